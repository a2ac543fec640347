// worker.js - every decode, encode and file edit of the page, off the main
// thread. The files live in the wasm program's in-memory file system; nothing
// is sent anywhere. Requests are {op, seq, ...}; every answer carries the
// request's seq, and long work posts {type: 'progress'} on the way.
'use strict';
importScripts('qxpcx.js', 'quantize.js');

const RESULT_SUCCESS = 1;
const SAVEFLAG_APPEND_PAGE = 0x4;
const PAGEFLAG_REPLACE = 0x4000;
const PAGEFLAG_INSERT = 0x8000;
const ASSEMBLY = '/work/assembly.dcx';

// The module's result codes, with what each means for the call it came from.
const RESULTS = {
  1: ['RESULT_SUCCESS', 'success'],
  0: ['RESULT_NOT_RECOGNISED', 'not a PCX or DCX page'],
  '-1': ['RESULT_NO_MEMORY', 'not enough memory, or the page is too large'],
  '-4': ['RESULT_SEEK_FAILED', 'a seek in the file failed'],
  '-5': ['RESULT_WRITE_FAILED', 'the file could not be written, or the DCX directory is full'],
  '-7': ['RESULT_READ_FAILED', 'the file could not be read'],
  '-8': ['RESULT_NO_FILE_NAME', 'no file name'],
  '-9': ['RESULT_BAD_FORMAT', 'not a PCX page, or its header is short'],
  '-10': ['RESULT_OPEN_FAILED', 'the file could not be opened'],
  '-14': ['RESULT_CREATE_FAILED', 'the file could not be created'],
  '-27': ['RESULT_BAD_BITS_PER_PIXEL', 'bits per pixel not supported'],
  '-310': ['RESULT_BAD_PAGE', 'no such page'],
  '-311': ['RESULT_NOT_MULTIPAGE', 'not a DCX file of two or more pages'],
};

let M = null;
const ready = createQxpcx().then((m) => {
  M = m;
  M.FS.mkdir('/work');
});

function resultText(code) {
  const known = RESULTS[code];
  if (known) return `${known[0]} (${code}): ${known[1]}`;
  const host = M._qxw_host_text(code);
  return host ? `host result ${code}: ${M.UTF8ToString(host)}` : `result ${code}`;
}

class Failure extends Error {}

function check(code, what) {
  if (code !== RESULT_SUCCESS) throw new Failure(`${what}: ${resultText(code)}`);
}

// Scratch memory for one call: strings and blocks freed together.
class Scratch {
  constructor() { this.blocks = []; }
  alloc(size) {
    const p = M._qxw_malloc(size);
    if (!p) throw new Failure('out of memory');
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
  i32(n) { return this.alloc(4 * n); }
  free() { for (const p of this.blocks) M._qxw_free(p); this.blocks = []; }
}

function withScratch(fn) {
  const s = new Scratch();
  try { return fn(s); } finally { s.free(); }
}

function pageCount(path) {
  return withScratch((s) => {
    const out = s.i32(1);
    const r = M._qxw_page_count(s.str(path), out);
    return { result: r, count: M.HEAP32[out >> 2] };
  });
}

function describe(path, page) {
  return withScratch((s) => {
    const out = s.i32(9);
    const r = M._qxw_describe(s.str(path), page, out);
    if (r !== RESULT_SUCCESS) return { result: r };
    const v = M.HEAP32.subarray(out >> 2, (out >> 2) + 9);
    return {
      result: r, width: v[0], height: v[1], bitsPerPixel: v[2], planes: v[3], bitsPerPlane: v[4],
      xDpi: v[5], yDpi: v[6], imageSize: v[7] >>> 0,
    };
  });
}

// The page as RGBA bytes (a copy that owns its memory, for transfer).
function loadRgba(path, page) {
  return withScratch((s) => {
    const at = s.i32(1);
    const out = s.i32(4);
    const r = M._qxw_load_rgba(s.str(path), page, at, out);
    const p = M.HEAPU32[at >> 2];
    if (p) s.blocks.push(p);
    check(r, `page ${page}`);
    const v = M.HEAP32.subarray(out >> 2, (out >> 2) + 4);
    const width = v[0], height = v[1];
    const rgba = new Uint8ClampedArray(M.HEAPU8.slice(p, p + width * height * 4).buffer);
    return { width, height, bitsPerPixel: v[2], colours: v[3], rgba };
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
const files = new Map(); // id -> {name, path}
const pictures = new Map(); // id -> {name, width, height, rgb}

function progress(seq, done, total, label) {
  postMessage({ type: 'progress', seq, done, total, label });
}

// Every page of a file: its info, a thumbnail, or what is wrong with it.
function pagesOf(seq, path, label) {
  const counted = pageCount(path);
  if (counted.result !== RESULT_SUCCESS) {
    return { error: `the file cannot be read: ${resultText(counted.result)}`, pages: [] };
  }
  const pages = [];
  for (let p = 1; p <= counted.count; ++p) {
    progress(seq, p - 1, counted.count, `${label}: page ${p} of ${counted.count}`);
    const info = describe(path, p);
    if (info.result !== RESULT_SUCCESS) {
      pages.push({ page: p, error: `page ${p}: ${resultText(info.result)}` });
      continue;
    }
    try {
      const img = loadRgba(path, p);
      info.colours = img.colours;
      pages.push({ page: p, info, thumb: thumbnail(img, THUMB) });
    } catch (e) {
      pages.push({ page: p, info, error: e.message });
    }
  }
  progress(seq, counted.count, counted.count, label);
  return { pages };
}

function sendPages(seq, extra, result) {
  const transfer = result.pages.filter((p) => p.thumb).map((p) => p.thumb);
  postMessage({ type: 'done', seq, ...extra, ...result }, transfer);
}

// A dropped PNG or JPEG as red, green, blue bytes, composed over white.
async function decodePicture(bytes, type) {
  const bitmap = await createImageBitmap(new Blob([bytes], { type }), {
    colorSpaceConversion: 'none', premultiplyAlpha: 'none',
  });
  const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  ctx.drawImage(bitmap, 0, 0);
  const rgba = ctx.getImageData(0, 0, bitmap.width, bitmap.height, { colorSpace: 'srgb' }).data;
  const n = bitmap.width * bitmap.height;
  const rgb = new Uint8Array(n * 3);
  for (let i = 0; i < n; ++i) {
    const a = rgba[4 * i + 3];
    for (let c = 0; c < 3; ++c) {
      const v = rgba[4 * i + c];
      rgb[3 * i + c] = a === 255 ? v : Math.round((v * a + 255 * (255 - a)) / 255);
    }
  }
  return { width: bitmap.width, height: bitmap.height, rgb };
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

// Saves a picture at `depth` bits into `path`. A picture with more colours
// than a 4- or 8-bit page holds is quantized here first (median cut, then
// error diffusion), so the module's host sees a picture that fits.
function savePicture(path, pic, depth, pageFlags, pageNumber, saveFlags) {
  let pixels = pic.rgb;
  let palette = null;
  if (depth === 4 || depth === 8) {
    const q = quantizeIfNeeded(pic.rgb, pic.width, pic.height, 1 << depth);
    if (q) ({ indices: pixels, palette } = q);
  }
  return withScratch((s) => M._qxw_save(
    s.str(path), s.bytes(pixels), pic.width, pic.height,
    palette ? s.bytes(palette) : 0, palette ? palette.length / 3 : 0, depth,
    pageFlags, pageNumber, saveFlags));
}

function fileBytes(path) {
  return M.FS.readFile(path);
}

function unlinkIfThere(path) {
  try { M.FS.unlink(path); } catch (e) { /* not there */ }
}

function assemblyState(seq, editError) {
  const there = M.FS.analyzePath(ASSEMBLY).exists;
  const result = there ? pagesOf(seq, ASSEMBLY, 'DCX') : { pages: [] };
  const size = there ? fileBytes(ASSEMBLY).length : 0;
  sendPages(seq, { size, editError }, result);
}

// One page added to the DCX file: a picture at `depth`, or a page of an open
// file at its own depth; `mode` is append, insert or replace at page `at`.
function addToAssembly(source, depth, mode, at) {
  const flags = mode === 'insert' ? PAGEFLAG_INSERT : mode === 'replace' ? PAGEFLAG_REPLACE : 0;
  const pageNumber = flags ? at : 0;
  const saveFlags = flags ? 0 : SAVEFLAG_APPEND_PAGE;
  if (source.picture !== undefined) {
    const pic = pictures.get(source.picture);
    const d = depth || 24;
    check(savePicture(ASSEMBLY, pic, d, flags, pageNumber, saveFlags),
      `${pic.name}: saving it at ${d} bits`);
  } else {
    const f = files.get(source.file);
    check(withScratch((s) => M._qxw_copy_page(s.str(f.path), source.page, s.str(ASSEMBLY),
      flags, pageNumber, saveFlags)), `${f.name}: page ${source.page}`);
  }
}

function deleteFromAssembly(page) {
  check(withScratch((s) => M._qxw_delete_page(s.str(ASSEMBLY), page)), `page ${page}`);
}

// Moves a page: it is copied out, deleted, and inserted at its new place.
function moveInAssembly(from, to) {
  const tmp = '/work/moving.pcx';
  unlinkIfThere(tmp);
  try {
    check(withScratch((s) => M._qxw_copy_page(s.str(ASSEMBLY), from, s.str(tmp), 0, 0, 0)),
      `page ${from}`);
    deleteFromAssembly(from);
    check(withScratch((s) => M._qxw_copy_page(s.str(tmp), 1, s.str(ASSEMBLY), PAGEFLAG_INSERT,
      to, 0)), `page ${from} to ${to}`);
  } finally {
    unlinkIfThere(tmp);
  }
}

let nextId = 1;

const ops = {
  async open(msg) {
    const id = nextId++;
    const path = `/work/file-${id}`;
    M.FS.writeFile(path, new Uint8Array(msg.bytes));
    files.set(id, { name: msg.name, path });
    sendPages(msg.seq, { id, name: msg.name }, pagesOf(msg.seq, path, msg.name));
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
    const path = msg.assembly ? ASSEMBLY : files.get(msg.file).path;
    const img = loadRgba(path, msg.page);
    postMessage({ type: 'done', seq: msg.seq, ...img }, [img.rgba.buffer]);
  },
  async png(msg) {
    const path = msg.assembly ? ASSEMBLY : files.get(msg.file).path;
    const list = msg.pages;
    const blobs = [];
    for (let i = 0; i < list.length; ++i) {
      progress(msg.seq, i, list.length, `PNG of page ${list[i]}`);
      const img = loadRgba(path, list[i]);
      const canvas = new OffscreenCanvas(img.width, img.height);
      canvas.getContext('2d').putImageData(new ImageData(img.rgba, img.width, img.height), 0, 0);
      blobs.push(await canvas.convertToBlob({ type: 'image/png' }));
    }
    progress(msg.seq, list.length, list.length, 'PNG');
    postMessage({ type: 'done', seq: msg.seq, blobs });
  },
  async savePcx(msg) {
    const pic = pictures.get(msg.picture);
    const path = '/work/picture.pcx';
    unlinkIfThere(path);
    try {
      check(savePicture(path, pic, msg.depth || 24, 0, 0, 0),
        `${pic.name}: saving it at ${msg.depth || 24} bits`);
      postMessage({ type: 'done', seq: msg.seq, bytes: fileBytes(path) });
    } finally {
      unlinkIfThere(path);
    }
  },
  async assembly(msg) {
    // The file's pages are sent back after a failed edit too: the edits
    // before it stand.
    const edits = msg.edits || [];
    let editError = null;
    try {
      for (let i = 0; i < edits.length; ++i) {
        const e = edits[i];
        progress(msg.seq, i, edits.length, `DCX: ${e.kind}`);
        if (e.kind === 'new') unlinkIfThere(ASSEMBLY);
        else if (e.kind === 'add') addToAssembly(e.source, e.depth, e.mode || 'append', e.at);
        else if (e.kind === 'delete') deleteFromAssembly(e.page);
        else if (e.kind === 'move') moveInAssembly(e.from, e.to);
      }
    } catch (e) {
      if (!(e instanceof Failure)) throw e;
      editError = e.message;
    }
    assemblyState(msg.seq, editError);
  },
  async dcxBytes(msg) {
    postMessage({ type: 'done', seq: msg.seq, bytes: fileBytes(ASSEMBLY) });
  },
  // The fastest of `repeats` decodes of each page, in milliseconds.
  async timeLoads(msg) {
    const times = [];
    for (let i = 0; i < msg.files.length; ++i) {
      const path = `/work/timing-${i}.pcx`;
      M.FS.writeFile(path, new Uint8Array(msg.files[i]));
      times.push(withScratch((s) => M._qxw_time_load(s.str(path), 1, msg.repeats)));
      M.FS.unlink(path);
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
