// worker.js - every decode, encode and file edit of the page, off the main
// thread. An opened file is held once, as the bytes the page handed over,
// and read through the library's reader (web/js_reader.cpp); the DCX file
// being assembled lives in the wasm program's in-memory file system, which
// the library's edits need. Nothing is sent anywhere. Requests are {op, seq, ...}; every answer carries the
// request's seq, and long work posts {type: 'progress'} on the way.
// It runs as one script with the wasm program (createQxpcx), the records'
// offsets and the library's constants (LAYOUT, QXPCX_OK, OP_*, LAYOUT_*,
// SAVE_*, LOAD_SALVAGE, E_*, ...: made by web/layout.cpp from the C header),
// the quantizer and the ZIP writer before it (web/bundle.mjs).
'use strict';

const ASSEMBLY = '/work/assembly.dcx';
const DOWNLOAD = '/work/download.dcx';

// The most pixels a picture may have, the library's default budget for a
// page (8192 x 8192), which its loads hold each open file to: a small file
// can declare a page of gigabytes.
function overBudget(width, height) {
  const pixels = width * height;
  return pixels > DEFAULT_MAX_PIXELS
    ? `${width} x ${height} is ${pixels} pixels, above the budget of ${DEFAULT_MAX_PIXELS}` : '';
}

let M = null;
// The binary is handed over, not fetched (web/bundle.mjs).
const ready = createQxpcx({
  wasmBinary: Uint8Array.from(atob(QXPCX_WASM), (c) => c.charCodeAt(0)),
}).then((m) => {
  M = m;
  M.FS.mkdir('/work');
  // The reader of the open files (web/js_reader.cpp): up to `count` bytes of
  // file `id` from `offset` copied to `at` in the wasm memory.
  M.qxwRead = (id, offset, at, count) => {
    const bytes = held.get(id);
    if (!bytes) return -1;
    const n = Math.max(0, Math.min(count, bytes.length - offset));
    M.HEAPU8.set(bytes.subarray(offset, offset + n), at);
    return n;
  };
});
// The bytes of each open file, by its id, from its open to its close.
const held = new Map();

// What a result means, in the library's words ("not a PCX or DCX page").
function resultText(code, op) {
  return M.UTF8ToString(M._qxpcx_strerror_op(code, op));
}

class Failure extends Error {}

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// Where an open file lives in the in-memory file system: a folder of its
// own, under its own name, so that the library's words, which name the file,
// name it as the person knows it once the folder is taken off.
const FOLDER = /\/work\/(\d+|unopened)\//g;
// The library calls a file opened from memory "memory" in its words: while
// one is read, the name the person knows it by.
let readingAs = '';
const REASONED = new Set([E_DAMAGED, E_LIMIT, QXPCX_BAD_FORMAT]);

function check(code, op, what) {
  if (code === QXPCX_OK) return;
  // A page the load refuses is named in the library's reason, in the words
  // of qxpcx check ("a.dcx: page 2: the data ends in row 22 of 45").
  const reason = REASONED.has(code) ? M.UTF8ToString(M._qxpcx_edit_reason()).replace(FOLDER, '')
    .replace(/^memory(?=: )/, readingAs || 'memory') : '';
  throw new Failure(reason || `${what}: ${resultText(code, op)}`);
}

// Scratch memory for one call: strings and blocks freed together.
class Scratch {
  constructor() { this.blocks = []; }
  alloc(size) {
    const p = M._malloc(Math.max(1, size));
    if (!p) throw new Failure('out of memory');
    M.HEAPU8.fill(0, p, p + size);
    this.blocks.push(p);
    return p;
  }
  str(s) {
    const n = M.lengthBytesUTF8(s) + 1;
    const p = this.alloc(n);
    M.stringToUTF8(s, p, n);
    return p;
  }
  bytes(u8) {
    const p = this.alloc(u8.length);
    M.HEAPU8.set(u8, p);
    return p;
  }
  free() { for (const p of this.blocks) M._free(p); this.blocks = []; }
}

function withScratch(fn) {
  const s = new Scratch();
  try { return fn(s); } finally { s.free(); }
}

// Reads and writes of wasm memory. Each takes the heap's view when it runs:
// the memory grows on allocation, and a view taken before that is detached
// (writes to it are lost, reads give 0).
const i32 = (p) => M.HEAP32[p >> 2];
const u32 = (p) => M.HEAPU32[p >> 2];
function setI32(p, v) { M.HEAP32[p >> 2] = v; }
function setU32(p, v) { M.HEAPU32[p >> 2] = v; }

// An open file of the embedding library, closed when `fn` returns.
function withFile(path, fn) {
  return withScratch((s) => {
    const at = s.alloc(4);
    const r = M._qxpcx_open(s.str(path), at);
    const file = u32(at);
    try {
      return fn(r, file, s);
    } finally {
      if (file) M._qxpcx_close(file);
    }
  });
}

// `fn` with an open file: a path of the in-memory file system (the DCX file
// being assembled), opened and closed around it, or an open file's record
// ({name, handle, result}), which stays open.
function withSource(source, fn) {
  if (typeof source === 'string') return withFile(source, fn);
  return withScratch((s) => {
    const was = readingAs;
    readingAs = source.name;
    try {
      return fn(source.handle ? QXPCX_OK : source.result, source.handle, s);
    } finally {
      readingAs = was;
    }
  });
}

function describe(file, page, s) {
  const L = LAYOUT.info;
  const p = s.alloc(L.size);
  const r = M._qxpcx_describe(file, page, p);
  if (r !== QXPCX_OK) return { result: r };
  return {
    result: r, width: i32(p + L.width), height: i32(p + L.height),
    bitsPerPixel: i32(p + L.bitsPerPixel), planes: i32(p + L.planes),
    bitsPerPlane: i32(p + L.bitsPerPlane), xDpi: i32(p + L.xDpi), yDpi: i32(p + L.yDpi),
    imageSize: u32(p + L.imageSize), version: i32(p + L.version),
    palette: M.UTF8ToString(M._qxpcx_palette_source_name(u32(p + L.paletteSource))),
    colours: u32(p + L.paletteCount), compression: M.UTF8ToString(p + L.compression),
    // Files past 4 GiB are not read here: the low word is the offset.
    offset: u32(p + L.pageOffset),
  };
}

// A loaded page: {width, height, rgba, damaged, rowsWhole} (a copy that owns
// its memory, for transfer). Strict, a damaged page is refused; salvaged,
// it comes as far as its data go (previews draw damaged pages so).
function loadRgba(file, page, salvage = true) {
  return withScratch((s) => {
    const at = s.alloc(4);
    check(M._qxpcx_load_image(file, page, LAYOUT_RGBA8 | (salvage ? LOAD_SALVAGE : 0), at),
      OP_LOAD, `page ${page}`);
    const img = u32(at);
    try {
      const L = LAYOUT.image;
      const width = i32(img + L.width), height = i32(img + L.height);
      const stride = u32(img + L.stride), pixels = u32(img + L.pixels);
      const rgba = new Uint8ClampedArray(width * height * 4);
      for (let y = 0; y < height; ++y)
        rgba.set(M.HEAPU8.subarray(pixels + y * stride, pixels + y * stride + width * 4), y * width * 4);
      return { width, height, rgba, damaged: u32(img + L.damaged) !== 0, rowsWhole: u32(img + L.rowsWhole) };
    } finally {
      M._qxpcx_image_free(img);
    }
  });
}

// Page `page` of the file at `path` as a PNG file: {blob, note}. Strict, a
// damaged page is refused in the words of qxpcx check; salvaged, it is
// written with the rows its data cover and the rest blank (black), as
// qxpcx export --salvage writes it, and `note` says so as its warning does.
async function pngOf(source, page, salvage = false, name = '') {
  const img = loadPath(source, page, salvage);
  let note = '';
  if (img.damaged) {
    const faults = typeof source === 'string' ? [] : pageFaults(source, page);
    const blank = Math.min(img.rowsWhole, img.height);
    img.rgba.fill(0, blank * img.width * 4);
    for (let i = blank * img.width * 4 + 3; i < img.rgba.length; i += 4) img.rgba[i] = 255;
    note = `${name}: page ${page}: salvaged (${faults.join('; ')})`
      + (blank < img.height ? `: rows ${blank + 1} to ${img.height} are blank` : '');
  }
  const canvas = new OffscreenCanvas(img.width, img.height);
  canvas.getContext('2d').putImageData(new ImageData(img.rgba, img.width, img.height), 0, 0);
  return { blob: await canvas.convertToBlob({ type: 'image/png' }), note };
}

function loadPath(source, page, salvage = true) {
  return withSource(source, (r, file) => {
    check(r, OP_INFO, typeof source === 'string' ? source : source.name);
    return loadRgba(file, page, salvage);
  });
}

function thumbnail(img, size) {
  const scale = Math.min(1, size / Math.max(img.width, img.height));
  const w = Math.max(1, Math.round(img.width * scale));
  const h = Math.max(1, Math.round(img.height * scale));
  const full = new OffscreenCanvas(img.width, img.height);
  full.getContext('2d').putImageData(new ImageData(img.rgba, img.width, img.height), 0, 0);
  const small = new OffscreenCanvas(w, h);
  const ctx = small.getContext('2d');
  ctx.imageSmoothingQuality = 'high';
  ctx.drawImage(full, 0, 0, w, h);
  return small.transferToImageBitmap();
}

const THUMB = 160;
const files = new Map(); // id -> {name, handle, result, check}
const pictures = new Map(); // id -> {name, width, height, rgb}

function progress(seq, done, total, label) {
  postMessage({ type: 'progress', seq, done, total, label });
}

// The file's integrity reading in the words of qxpcx check: {whole, pages:
// [{page, whole, faults}], directory_faults, notes}, or {error}. `source`
// a path or an open file.
function checkFile(source) {
  return withScratch((s) => {
    const p = typeof source === 'string' ? M._qxpcx_check(s.str(source)) : M._qxpcx_check_file(source.handle);
    if (!p) return { error: 'out of memory' };
    try {
      return JSON.parse(M.UTF8ToString(p));
    } finally {
      M._free(p);
    }
  });
}

// Every page of a file: its info, a thumbnail, or what is wrong with it, with
// what the integrity reading says of it.
// A page the module refuses is said to be damaged in the words of qxpcx
// check, when its reading finds why, as the tool says it.
function pagesOf(seq, path, label, cache = null) {
  const check = checkFile(path);
  return pagesChecked(seq, path, label, check, cache);
}

function pagesChecked(seq, path, label, check, cache = null) {
  // `code` a result, or the words of a failure.
  const why = (page, code) => {
    const facts = (check.pages || []).find((p) => p.page === page);
    if (facts && !facts.whole) return `page ${page}: ${facts.faults.join('; ')}`;
    return typeof code === 'string' ? code : `page ${page}: ${resultText(code, OP_INFO)}`;
  };
  return { ...pagesLoaded(seq, path, label, why, cache), check };
}

// Thumbnails of the DCX file's pages by what they are: where a page lies
// and its first bytes. The module never writes over a listed page's bytes
// (a replaced or moved page is written anew at the end), so an edit draws
// again only the pages it wrote; the rest keep their thumbnails.
let assemblyThumbs = new Map();

function pageKey(path, offset) {
  const head = new Uint8Array(256);
  const stream = M.FS.open(path, 'r');
  try {
    M.FS.read(stream, head, 0, head.length, offset);
  } finally {
    M.FS.close(stream);
  }
  let h = 0x811c9dc5;
  for (const b of head) h = Math.imul(h ^ b, 0x01000193);
  return `${offset}:${h >>> 0}`;
}

function pagesLoaded(seq, path, label, why, cache = null) {
  return withSource(path, (r, file, s) => {
    if (r !== QXPCX_OK) return { error: why(1, r), pages: [] };
    const count = M._qxpcx_page_count(file);
    const pages = [];
    const next = new Map();
    for (let p = 1; p <= count; ++p) {
      progress(seq, p - 1, count, `${label}: page ${p} of ${count}`);
      const info = describe(file, p, s);
      if (info.result !== QXPCX_OK) {
        pages.push({ page: p, error: why(p, info.result) });
        continue;
      }
      try {
        const key = cache ? pageKey(path, info.offset) : '';
        const thumb = (cache && cache.get(key)) || thumbnail(loadRgba(file, p), THUMB);
        if (cache) next.set(key, thumb);
        pages.push({ page: p, info, thumb });
      } catch (e) {
        if (!(e instanceof Failure)) throw e;
        pages.push({ page: p, info, error: why(p, e.message) });
      }
    }
    progress(seq, count, count, label);
    if (cache) assemblyThumbs = next;
    return { pages };
  });
}

// The thumbnails go over to the page, or are copied when they are kept.
function sendPages(seq, extra, result, keep = false) {
  const transfer = keep ? [] : result.pages.filter((p) => p.thumb).map((p) => p.thumb);
  postMessage({ type: 'done', seq, ...extra, ...result }, transfer);
}

// A picture's resolution as the qxpcx tool reads it: a PNG's pHYs chunk
// when it counts pixels per metre (rounded to dots per inch, at most
// 32767), a JPEG's JFIF density in dots per inch or per centimetre; [0, 0]
// (saved as 72 dpi) otherwise.
function pictureDpi(b) {
  const be16 = (i) => (b[i] << 8) | b[i + 1];
  const be32 = (i) => ((b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]) >>> 0;
  if (b.length > 8 && be32(0) === 0x89504e47) {
    for (let at = 8; at + 12 <= b.length;) {
      const length = be32(at), type = String.fromCharCode(...b.subarray(at + 4, at + 8));
      if (type === 'IDAT' || type === 'IEND' || length > b.length - at - 12) break;
      if (type === 'pHYs') {
        if (length !== 9 || b[at + 16] !== 1) break;
        const dpi = (ppm) => Math.min(Math.floor((ppm * 254 + 5000) / 10000), 32767);
        const x = dpi(be32(at + 8)), y = dpi(be32(at + 12));
        return x > 0 && y > 0 ? [x, y] : [0, 0];
      }
      at += 12 + length;
    }
  } else if (b.length > 4 && be16(0) === 0xffd8) {
    // The markers before the first scan; JFIF is an APP0 segment.
    for (let at = 2; at + 4 <= b.length && b[at] === 0xff;) {
      const marker = b[at + 1], length = be16(at + 2);
      if (marker === 0xda) break;
      if (marker === 0xe0 && length >= 14 && String.fromCharCode(...b.subarray(at + 4, at + 9)) === 'JFIF\0') {
        const unit = b[at + 11], x = be16(at + 12), y = be16(at + 14);
        if (x > 0 && y > 0 && unit === 1) return [x, y];
        if (x > 0 && y > 0 && unit === 2) return [Math.round(x * 2.54), Math.round(y * 2.54)];
        return [0, 0];
      }
      at += 2 + length;
    }
  }
  return [0, 0];
}

// A dropped PNG or JPEG as red, green, blue bytes, alpha composed over white
// on the stored values, rounded as the qxpcx tool rounds. The samples are
// taken without colour management and with alpha not premultiplied; Chromium's
// canvas gives them back as stored (the tests hold it to the tool's bytes),
// while a browser that keeps premultiplied samples may be 1 off at low alpha.
async function decodePicture(bytes, type) {
  const sixteen = await decodePng16(new Uint8Array(bytes));
  if (sixteen) {
    const [xDpi, yDpi] = pictureDpi(new Uint8Array(bytes));
    return { ...sixteen, xDpi, yDpi };
  }
  const bitmap = await createImageBitmap(new Blob([bytes], { type }), {
    colorSpaceConversion: 'none', premultiplyAlpha: 'none', imageOrientation: 'from-image',
  }).catch(() => { throw new Failure('not a picture this browser can read'); });
  const over = overBudget(bitmap.width, bitmap.height);
  if (over) {
    bitmap.close();
    throw new Failure(over);
  }
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(bitmap, 0, 0);
  const rgba = ctx.getImageData(0, 0, bitmap.width, bitmap.height).data;
  const [xDpi, yDpi] = pictureDpi(new Uint8Array(bytes));
  return { width: bitmap.width, height: bitmap.height, rgb: overWhite(rgba, 4, 3), xDpi, yDpi };
}

// Red, green, blue of 8-bit samples, `channels` a pixel (grey, grey and
// alpha, RGB, RGBA) with alpha at `alphaAt` when there is one, alpha
// composed over white as the tool rounds it.
function overWhite(samples, channels, alphaAt) {
  const n = samples.length / channels;
  const rgb = new Uint8Array(n * 3);
  const grey = channels < 3;
  for (let i = 0; i < n; ++i) {
    const a = alphaAt >= 0 ? samples[channels * i + alphaAt] : 255;
    for (let c = 0; c < 3; ++c) {
      const v = samples[channels * i + (grey ? 0 : c)];
      rgb[3 * i + c] = a === 255 ? v : Math.floor((v * a + 255 * (255 - a) + 127) / 255);
    }
  }
  return rgb;
}

// A PNG of 16-bit samples (non-interlaced, with no tRNS chunk) read here,
// each sample taken to 8 bits rounded as the tool's PNG reader rounds it,
// (v x 255 + 32767) / 65535, where the browser's decoder drops the low byte
// (1 off in many pixels); null for any other file, which the browser reads.
async function decodePng16(b) {
  const be32 = (i) => ((b[i] << 24) | (b[i + 1] << 16) | (b[i + 2] << 8) | b[i + 3]) >>> 0;
  if (b.length < 33 || be32(0) !== 0x89504e47 || be32(12) !== 0x49484452) return null;
  const width = be32(16), height = be32(20), depth = b[24], type = b[25], interlace = b[28];
  const channels = { 0: 1, 2: 3, 4: 2, 6: 4 }[type];
  if (depth !== 16 || !channels || interlace !== 0) return null;
  const over = overBudget(width, height);
  if (over) throw new Failure(over);
  const data = [];
  for (let at = 8; at + 12 <= b.length;) {
    const length = be32(at), kind = String.fromCharCode(...b.subarray(at + 4, at + 8));
    if (length > b.length - at - 12) throw new Failure('the PNG file is cut short');
    if (kind === 'tRNS') return null;
    if (kind === 'IDAT') data.push(b.subarray(at + 8, at + 8 + length));
    if (kind === 'IEND') break;
    at += 12 + length;
  }
  const inflated = new Uint8Array(await new Response(new Blob(data).stream()
    .pipeThrough(new DecompressionStream('deflate'))).arrayBuffer()
    .catch(() => { throw new Failure('the PNG file\'s data are damaged'); }));
  const pixel = channels * 2, row = width * pixel;
  if (inflated.length < (row + 1) * height) throw new Failure('the PNG file\'s data end early');
  const samples = new Uint8Array(width * height * channels);
  let prev = new Uint8Array(row), cur = new Uint8Array(row);
  for (let y = 0; y < height; ++y) {
    const filter = inflated[y * (row + 1)];
    const line = inflated.subarray(y * (row + 1) + 1, (y + 1) * (row + 1));
    for (let i = 0; i < row; ++i) {
      const a = i >= pixel ? cur[i - pixel] : 0, up = prev[i], c = i >= pixel ? prev[i - pixel] : 0;
      let p = 0;
      if (filter === 1) p = a;
      else if (filter === 2) p = up;
      else if (filter === 3) p = (a + up) >> 1;
      else if (filter === 4) {
        const pa = Math.abs(up - c), pb = Math.abs(a - c), pc = Math.abs(a + up - 2 * c);
        p = pa <= pb && pa <= pc ? a : pb <= pc ? up : c;
      } else if (filter !== 0) throw new Failure('the PNG file\'s data are damaged');
      cur[i] = (line[i] + p) & 255;
    }
    for (let i = 0; i < width * channels; ++i) {
      const v = (cur[2 * i] << 8) | cur[2 * i + 1];
      samples[y * width * channels + i] = Math.floor((v * 255 + 32767) / 65535);
    }
    [prev, cur] = [cur, prev];
  }
  return { width, height, rgb: overWhite(samples, channels, channels === 2 || channels === 4 ? channels - 1 : -1) };
}

function rgbToRgba(pic) {
  const n = pic.width * pic.height;
  const rgba = new Uint8ClampedArray(n * 4);
  for (let i = 0; i < n; ++i) {
    rgba[4 * i] = pic.rgb[3 * i];
    rgba[4 * i + 1] = pic.rgb[3 * i + 1];
    rgba[4 * i + 2] = pic.rgb[3 * i + 2];
    rgba[4 * i + 3] = 255;
  }
  return { width: pic.width, height: pic.height, rgba };
}

// The save mode and page of a placement: append, insert or replace at `at`.
function saveMode(mode) {
  return mode === 'insert' ? SAVE_INSERT : mode === 'replace' ? SAVE_REPLACE : SAVE_APPEND;
}

// Saves a picture at `depth` bits into `path`. A picture with more colours
// than a 4- or 8-bit page holds is quantized here first (median cut, then
// error diffusion), so the host's conversion sees a picture that fits.
function savePicture(path, pic, depth, mode, page, seq = 0) {
  let pixels = pic.rgb;
  let palette = null;
  if (depth === 4 || depth === 8) {
    // The diffusion is the long part of a large picture's save: its rows
    // are the progress.
    const q = quantizeIfNeeded(pic.rgb, pic.width, pic.height, 1 << depth, (done, rows) =>
      progress(seq, done, rows, `${pic.name}: fitting its colours to ${1 << depth}`));
    if (q) ({ indices: pixels, palette } = q);
  }
  return withScratch((s) => {
    const L = LAYOUT.image;
    // Every block first: an allocation can grow the wasm memory, which
    // detaches the views taken before it. The setters take the view afresh.
    const img = s.alloc(L.size);
    const at = s.bytes(pixels);
    const target = s.str(path);
    setI32(img + L.width, pic.width);
    setI32(img + L.height, pic.height);
    setI32(img + L.bitsPerPixel, palette ? 8 : 24);
    setU32(img + L.layout, palette ? LAYOUT_NATIVE : LAYOUT_RGB8);
    setU32(img + L.stride, pic.width * (palette ? 1 : 3));
    if (palette) {
      setU32(img + L.paletteCount, palette.length / 3);
      M.HEAPU8.set(palette, img + L.palette);
    }
    setU32(img + L.pixels, at);
    setI32(img + L.xDpi, pic.xDpi || 0);
    setI32(img + L.yDpi, pic.yDpi || 0);
    return M._qxpcx_save(target, img, depth, mode, page);
  });
}

function fileBytes(path) {
  return M.FS.readFile(path);
}

function unlinkIfThere(path) {
  try { M.FS.unlink(path); } catch (e) { /* not there */ }
}

function assemblyState(seq, editError) {
  const there = M.FS.analyzePath(ASSEMBLY).exists;
  if (!there) assemblyThumbs = new Map();
  const result = there ? pagesOf(seq, ASSEMBLY, 'DCX', assemblyThumbs) : { pages: [] };
  const size = there ? M.FS.stat(ASSEMBLY).size : 0;
  // The page keeps the file as it stands, outside this worker, to hand a
  // new worker after a stop (app.js).
  const snapshot = there ? new Blob([fileBytes(ASSEMBLY)]) : null;
  sendPages(seq, { size, editError, snapshot }, result, true);
}

// Page `page` of `from` saved into `to` at its own depth, as the qxpcx tool
// adds the pages of PCX and DCX files.
function copyPage(from, page, to, mode, at, what) {
  withSource(from, (r, file, s) => {
    check(r, OP_INFO, what);
    const p = s.alloc(4);
    check(M._qxpcx_load_image(file, page, LAYOUT_NATIVE, p), OP_LOAD, what);
    const img = u32(p);
    try {
      check(M._qxpcx_save(s.str(to), img, 0, mode, at), OP_SAVE, what);
    } finally {
      M._qxpcx_image_free(img);
    }
  });
}

// One page added to the DCX file: a picture at `depth`, or a page of an open
// file at its own depth; `mode` is append, insert or replace at page `at`.
function addToAssembly(source, depth, mode, at, seq) {
  const m = saveMode(mode);
  const page = m === SAVE_APPEND ? 0 : at;
  if (source.picture !== undefined) {
    const pic = pictures.get(source.picture);
    const d = depth || 24;
    check(savePicture(ASSEMBLY, pic, d, m, page, seq), OP_SAVE, `${pic.name}: saving it at ${plural(d, 'bit')}`);
  } else {
    const f = files.get(source.file);
    // Saved again, a damaged page's missing rows would pass for whole ones:
    // it is refused, in the words of qxpcx check, as qxpcx add refuses it.
    requireWhole(f, source.page);
    copyPage(f, source.page, ASSEMBLY, m, page, `${f.name}: page ${source.page}`);
  }
}

// What is wrong with page `page` of an open file, in qxpcx check's words; empty
// for a whole page.
function pageFaults(f, page) {
  if (f.check.error) return [f.check.error];
  const facts = (f.check.pages || []).find((p) => p.page === page);
  return facts && !facts.whole ? facts.faults : [];
}

function requireWhole(f, page) {
  const faults = pageFaults(f, page);
  if (faults.length) throw new Failure(`${f.name}: page ${page}: ${faults.join('; ')}`);
}

// The assembled file as it is downloaded: every listed page loaded and saved
// again at its own depth into a new file, as qxpcx compact writes it, so that
// nothing of a deleted or replaced page's bytes, nor the room that moves
// leave, comes along.
function compactAssembly(seq) {
  unlinkIfThere(DOWNLOAD);
  const count = withFile(ASSEMBLY, (r, file) => {
    check(r, OP_INFO, 'the DCX file');
    return M._qxpcx_page_count(file);
  });
  for (let p = 1; p <= count; ++p) {
    progress(seq, p - 1, count, `Writing the DCX file: page ${p} of ${count}`);
    copyPage(ASSEMBLY, p, DOWNLOAD, SAVE_APPEND | NO_JOURNAL, 0, `page ${p}`);
  }
  try {
    return fileBytes(DOWNLOAD);
  } finally {
    unlinkIfThere(DOWNLOAD);
  }
}

function deleteFromAssembly(page) {
  check(withScratch((s) => M._qxpcx_delete_page(s.str(ASSEMBLY), page)), OP_DELETE, `page ${page}`);
}

// Moves a page: it is copied out, deleted, and inserted at its new place.
function moveInAssembly(from, to) {
  const tmp = '/work/moving.pcx';
  unlinkIfThere(tmp);
  try {
    copyPage(ASSEMBLY, from, tmp, SAVE_NEW, 0, `page ${from}`);
    deleteFromAssembly(from);
    copyPage(tmp, 1, ASSEMBLY, SAVE_INSERT, to, `page ${from} to ${to}`);
  } finally {
    unlinkIfThere(tmp);
  }
}

// The fastest of `repeats` loads of page 1 at its own depth into one buffer,
// in milliseconds.
function timeLoad(path, repeats) {
  return withFile(path, (r, file, s) => {
    check(r, OP_INFO, path);
    const stride = s.alloc(4), size = s.alloc(8);
    check(M._qxpcx_load_size(file, 1, LAYOUT_NATIVE, stride, size), OP_LOAD, path);
    const bytes = u32(size);
    const buffer = s.alloc(bytes);
    let best = Infinity;
    for (let i = 0; i < repeats; ++i) {
      const start = performance.now();
      check(M._qxpcx_load(file, 1, LAYOUT_NATIVE, buffer, bytes, 0, 0), OP_LOAD, path);
      best = Math.min(best, performance.now() - start);
    }
    return best;
  });
}

// Opens the page's bytes of a PCX or DCX file as file `id`, holding them
// until its close: {name, handle, result, check}, handle 0 when the library
// cannot open them (result says why).
function openHeld(id, name, buffer) {
  const bytes = new Uint8Array(buffer);
  held.set(id, bytes);
  const f = withScratch((s) => {
    const at = s.alloc(4);
    const result = M._qxw_open_js(id, bytes.length, at);
    return { name, handle: result === QXPCX_OK ? u32(at) : 0, result };
  });
  if (f.handle) f.check = checkFile(f);
  else held.delete(id);
  files.set(id, f);
  return f;
}

// What the library says of a file that it cannot open, in the words it
// gives a path: read from the in-memory file system under its own name, in
// a folder of its own, and taken away again.
function pagesUnopened(seq, name, bytes) {
  const folder = '/work/unopened';
  const path = `${folder}/${name.replace(/[/\\]/g, '_') || 'file'}`;
  M.FS.mkdir(folder);
  try {
    M.FS.writeFile(path, new Uint8Array(bytes));
    return pagesOf(seq, path, name);
  } finally {
    unlinkIfThere(path);
    M.FS.rmdir(folder);
  }
}

// The fastest of `repeats` saves of page 1, loaded at its own depth, as a
// new PCX file, in milliseconds: the coder, with the in-memory file
// system's writes.
function timeSave(path, repeats) {
  const out = '/work/timing-out.pcx';
  return withFile(path, (r, file, s) => {
    check(r, OP_INFO, path);
    const at = s.alloc(4);
    check(M._qxpcx_load_image(file, 1, LAYOUT_NATIVE, at), OP_LOAD, path);
    const img = u32(at);
    const target = s.str(out);
    try {
      let best = Infinity;
      for (let i = 0; i < repeats; ++i) {
        unlinkIfThere(out);
        const start = performance.now();
        check(M._qxpcx_save(target, img, 0, SAVE_NEW, 0), OP_SAVE, out);
        best = Math.min(best, performance.now() - start);
      }
      return best;
    } finally {
      M._qxpcx_image_free(img);
      unlinkIfThere(out);
    }
  });
}

let nextId = 1;
// The DCX file before the last edit (null: there was none), for undo.
let undoBytes;

const ops = {
  async open(msg) {
    const id = nextId++;
    const f = openHeld(id, msg.name, msg.bytes);
    const result = f.handle ? pagesChecked(msg.seq, f, msg.name, f.check) : pagesUnopened(msg.seq, msg.name, msg.bytes);
    if (!f.handle) f.check = result.check;
    sendPages(msg.seq, { id, name: msg.name }, result);
  },
  async picture(msg) {
    const id = nextId++;
    const pic = await decodePicture(msg.bytes, msg.mime);
    pic.name = msg.name;
    pictures.set(id, pic);
    const thumb = thumbnail(rgbToRgba(pic), THUMB);
    postMessage({ type: 'done', seq: msg.seq, id, name: msg.name, width: pic.width,
      height: pic.height, thumb }, [thumb]);
  },
  async page(msg) {
    const img = loadPath(msg.assembly ? ASSEMBLY : files.get(msg.file), msg.page);
    postMessage({ type: 'done', seq: msg.seq, ...img }, [img.rgba.buffer]);
  },
  async png(msg) {
    const f = msg.assembly ? null : files.get(msg.file);
    // A damaged page is refused, naming its faults, as qxpcx export refuses
    // it, unless the person asks for it salvaged.
    if (f && !msg.salvage) requireWhole(f, msg.page);
    const { blob, note } = await pngOf(msg.assembly ? ASSEMBLY : f, msg.page, msg.salvage,
      f ? f.name : 'the DCX file');
    postMessage({ type: 'done', seq: msg.seq, blob, note });
  },
  // Every page as a PNG file in one ZIP file, named STEM-N.png with N padded
  // to the page count's digits as qxpcx export pads them. A page that is
  // damaged or cannot be loaded is left out and named in `skipped`, the
  // others are written, as export writes them.
  async zip(msg) {
    const f = msg.assembly ? null : files.get(msg.file);
    const path = msg.assembly ? ASSEMBLY : f;
    const count = withSource(path, (r, file) => {
      check(r, OP_INFO, msg.stem);
      return M._qxpcx_page_count(file);
    });
    const digits = String(count).length;
    const zip = new ZipWriter();
    const skipped = [], notes = [];
    for (let p = 1; p <= count; ++p) {
      progress(msg.seq, p - 1, count, `PNG of page ${p} of ${count}`);
      try {
        if (f && !msg.salvage) requireWhole(f, p);
        const { blob, note } = await pngOf(path, p, msg.salvage, f ? f.name : 'the DCX file');
        if (note) notes.push(note);
        zip.add(`${msg.stem}-${String(p).padStart(digits, '0')}.png`, new Uint8Array(await blob.arrayBuffer()));
      } catch (e) {
        if (!(e instanceof Failure)) throw e;
        skipped.push(e.message);
      }
    }
    progress(msg.seq, count, count, 'ZIP');
    postMessage({ type: 'done', seq: msg.seq, blob: zip.blob(), written: count - skipped.length, skipped, notes });
  },
  async savePcx(msg) {
    const pic = pictures.get(msg.picture);
    const path = '/work/picture.pcx';
    unlinkIfThere(path);
    try {
      check(savePicture(path, pic, msg.depth || 24, SAVE_NEW, 0, msg.seq), OP_SAVE,
        `${pic.name}: saving it at ${plural(msg.depth || 24, 'bit')}`);
      postMessage({ type: 'done', seq: msg.seq, bytes: fileBytes(path) });
    } finally {
      unlinkIfThere(path);
    }
  },
  // Drops an open file or picture and all the worker holds of it.
  async close(msg) {
    const f = files.get(msg.id);
    if (f?.handle) M._qxpcx_close(f.handle);
    held.delete(msg.id);
    files.delete(msg.id);
    pictures.delete(msg.id);
    postMessage({ type: 'done', seq: msg.seq });
  },
  // Puts the DCX file back as it was before the last request that edited it.
  async undo(msg) {
    if (undoBytes === undefined) throw new Failure('there is nothing to undo');
    if (undoBytes) M.FS.writeFile(ASSEMBLY, undoBytes);
    else unlinkIfThere(ASSEMBLY);
    assemblyThumbs = new Map();
    undoBytes = undefined;
    assemblyState(msg.seq, null);
  },
  async assembly(msg) {
    // The file's pages are sent back after a failed edit too: the edits
    // before it stand (and one undo takes back all of them).
    const edits = msg.edits || [];
    if (edits.length) undoBytes = M.FS.analyzePath(ASSEMBLY).exists ? fileBytes(ASSEMBLY) : null;
    let editError = null;
    try {
      for (let i = 0; i < edits.length; ++i) {
        const e = edits[i];
        progress(msg.seq, i, edits.length, `DCX: ${e.kind}`);
        if (e.kind === 'new') {
          unlinkIfThere(ASSEMBLY);
          assemblyThumbs = new Map();
        }
        else if (e.kind === 'add') addToAssembly(e.source, e.depth, e.mode || 'append', e.at, msg.seq);
        else if (e.kind === 'delete') deleteFromAssembly(e.page);
        else if (e.kind === 'move') moveInAssembly(e.from, e.to);
      }
    } catch (e) {
      if (!(e instanceof Failure)) throw e;
      editError = e.message;
    }
    assemblyState(msg.seq, editError);
  },
  // A new worker takes over from one stopped in the middle of a job
  // (app.js): the page's open files and pictures under their ids, the DCX
  // file as it stood and its undo (null: there was no file; undefined:
  // nothing to undo).
  async restore(msg) {
    for (const f of msg.files) openHeld(f.id, f.name, f.bytes);
    for (const p of msg.pictures) {
      const pic = await decodePicture(p.bytes, p.mime);
      pic.name = p.name;
      pictures.set(p.id, pic);
    }
    if (msg.assembly) M.FS.writeFile(ASSEMBLY, new Uint8Array(msg.assembly));
    undoBytes = msg.undo ? new Uint8Array(msg.undo) : msg.undo;
    nextId = Math.max(nextId, msg.nextId);
    postMessage({ type: 'done', seq: msg.seq });
  },
  async dcxBytes(msg) {
    const bytes = compactAssembly(msg.seq);
    postMessage({ type: 'done', seq: msg.seq, bytes }, [bytes.buffer]);
  },
  // For each file, the fastest of `repeats` loads of its page 1, in
  // milliseconds: through the embedding library as the page loads, and by the
  // module alone into one bitmap (timing.cpp); and of its saves.
  async timeLoads(msg) {
    const times = [];
    for (let i = 0; i < msg.files.length; ++i) {
      const path = `/work/timing-${i}.pcx`;
      M.FS.writeFile(path, new Uint8Array(msg.files[i]));
      try {
        const decode = withScratch((s) => M._qxw_time_decode(s.str(path), msg.repeats));
        if (decode < 0) throw new Failure(`${path}: the module's load failed`);
        times.push({ load: timeLoad(path, msg.repeats), decode, save: timeSave(path, msg.repeats) });
      } finally {
        M.FS.unlink(path);
      }
    }
    postMessage({ type: 'done', seq: msg.seq, times });
  },
};

onmessage = async (event) => {
  const msg = event.data;
  try {
    await ready;
    await ops[msg.op](msg);
  } catch (e) {
    postMessage({ type: 'error', seq: msg.seq, message: e instanceof Failure ? e.message : String(e) });
  }
};
