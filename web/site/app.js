// app.js - the page: files in, thumbnails, the large view, exports and the
// DCX being assembled. All work with files is asked of the worker
// (worker.js); this thread draws, keeps the lists and answers the keyboard.
'use strict';

const $ = (id) => document.getElementById(id);
// The worker comes as a string (worker-bundle.js), so that it starts from a
// file: address too, where a worker script cannot be fetched.
const workerUrl = URL.createObjectURL(new Blob([self.QXPCX_WORKER_SOURCE], { type: 'text/javascript' }));
let worker = null;
const waiting = new Map();
let seq = 0;
// While a new worker takes over after a stop: the promise of its restore,
// which every later request waits for; `generation` counts the stops, and
// a request that waited through a further stop fails with it.
let restoring = null;
let generation = 0;
let stoppedError = null;

function startWorker() {
  worker = new Worker(workerUrl);
  const mine = worker;
  // A worker that cannot start or dies fails every request waiting on it.
  worker.onerror = (event) => {
    if (mine !== worker) return;
    const message = `The page's worker stopped: ${event.message || 'it could not start'}`;
    for (const w of waiting.values()) w.reject(new Error(message));
    waiting.clear();
    setStatus(message, true);
  };
  worker.onmessage = (event) => {
    const msg = event.data;
    if (mine !== worker) return;
    if (msg.type === 'progress') {
      showProgress(msg.done, msg.total, msg.label);
      return;
    }
    const w = waiting.get(msg.seq);
    if (!w) return;
    waiting.delete(msg.seq);
    if (msg.type === 'error') w.reject(new Error(msg.message));
    else w.resolve(msg);
  };
}
startWorker();

function post(op, args, transfer) {
  const id = ++seq;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    worker.postMessage({ op, seq: id, ...args }, transfer);
  });
}

// One request to the worker; resolves with its answer, reports progress.
function ask(op, args = {}, transfer = []) {
  if (!restoring) return post(op, args, transfer);
  const mine = generation;
  return restoring.then(() => {
    if (mine !== generation) throw stoppedError;
    return post(op, args, transfer);
  });
}

// ---- Status line and progress bar -----------------------------------------

let busy = 0;
function showProgress(done, total, label) {
  const bar = $('progress');
  bar.hidden = false;
  bar.max = Math.max(1, total);
  bar.value = done;
  setStatus(label);
}

function setStatus(text, error = false) {
  $('status-text').textContent = text;
  $('status').classList.toggle('error', error);
}

// Runs one piece of work with the status line and progress bar. While any
// runs, the body is aria-busy; data-finished counts the times it went idle.
// The status then reads what `fn` returned ({status, error}), its failure,
// or "Ready.".
let finalStatus = null;
// What the outermost work under way is called, for the status after a stop.
let jobLabel = '';
async function work(label, fn) {
  if (++busy === 1) jobLabel = label;
  document.body.setAttribute('aria-busy', 'true');
  $('stop').hidden = false;
  setStatus(label);
  try {
    const result = await fn();
    if (result?.status) finalStatus = result;
    return result;
  } catch (e) {
    if (e.stopped) finalStatus = { status: e.message };
    else {
      setStatus(e.message, true);
      finalStatus = null;
    }
    return undefined;
  } finally {
    if (--busy === 0) {
      $('progress').hidden = true;
      $('stop').hidden = true;
      if (finalStatus) setStatus(finalStatus.status, !!finalStatus.error);
      else if (!$('status').classList.contains('error')) setStatus('Ready.');
      finalStatus = null;
      document.body.setAttribute('aria-busy', 'false');
      document.body.dataset.finished = Number(document.body.dataset.finished || 0) + 1;
    }
  }
}

// ---- Stopping a job ---------------------------------------------------------

// Stop ends the work under way at once: the worker is ended in the middle of
// its job, and a new one is handed what the page holds (each open file's
// bytes and each picture, read again from the files the person chose, and
// the DCX file as it stood before the job), so that the open files and the
// DCX file stay as they were. Nothing the stopped job was writing is
// downloaded: downloads begin only once a job's answer has come.
const sources = { files: new Map(), pictures: new Map() }; // id -> {name, file, mime}
// The DCX file as the worker last reported it (a Blob, or null: no file),
// and as it was before the last edit, for its undo (undefined: none).
const assemblySnap = { now: null, undo: undefined };

function stop() {
  if (!busy) return;
  worker.terminate();
  const mine = ++generation;
  const stopped = Object.assign(new Error(`Stopped: ${jobLabel}. Nothing of it was downloaded; `
    + 'the open files and the DCX file are as they were.'), { stopped: true });
  stoppedError = stopped;
  for (const w of waiting.values()) w.reject(stopped);
  waiting.clear();
  // The button goes; the status line, which announces the stop, takes the
  // focus it had.
  const hadFocus = document.activeElement === $('stop');
  $('stop').hidden = true;
  if (hadFocus) $('status').focus();
  // A stop while a restore runs (a job waiting for it) begins it again.
  startWorker();
  restoring = restore().catch((e) => {
    if (mine === generation) setStatus(`The open files could not be restored: ${e.message}`, true);
  }).finally(() => {
    if (mine === generation) restoring = null;
  });
}

// A file that cannot be read again (removed or changed since it was
// chosen) is closed, and the status names it.
async function restore() {
  const files = [], pictures = [], transfer = [], lost = [];
  let last = 0;
  for (const [kind, list] of [['files', files], ['pictures', pictures]]) {
    for (const [id, f] of [...sources[kind]]) {
      last = Math.max(last, id);
      try {
        const bytes = await f.file.arrayBuffer();
        list.push({ id, name: f.name, mime: f.mime, bytes });
        transfer.push(bytes);
      } catch (e) {
        lost.push(f.name);
        f.drop();
        sources[kind].delete(id);
      }
    }
  }
  const assembly = assemblySnap.now ? await assemblySnap.now.arrayBuffer() : null;
  const undo = assemblySnap.undo ? await assemblySnap.undo.arrayBuffer() : assemblySnap.undo;
  await post('restore', { files, pictures, assembly, undo, nextId: last + 1 }, transfer);
  if (lost.length) {
    setStatus(`${$('status-text').textContent} Closed, as ${lost.length === 1 ? 'it' : 'they'} cannot `
      + `be read again: ${lost.join(', ')}.`, true);
  }
}

$('stop').addEventListener('click', stop);
// Enter and Space stop on the key's press: Firefox, driven by WebDriver,
// gave the button no click for an Enter while a job ran.
$('stop').addEventListener('keydown', (e) => {
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    stop();
  }
});

// ---- Small helpers --------------------------------------------------------

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  const { label, ...rest } = props;
  Object.assign(e, rest);
  if (label) e.setAttribute('aria-label', label);
  for (const c of children) e.append(c);
  return e;
}

// A thumbnail's canvas; the bitmap's memory is given back once drawn.
function thumbCanvas(bitmap) {
  const c = el('canvas', { width: bitmap.width, height: bitmap.height });
  c.getContext('2d').drawImage(bitmap, 0, 0);
  bitmap.close();
  return c;
}

function download(blob, name) {
  const a = el('a', { href: URL.createObjectURL(blob), download: name });
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

function baseName(name) {
  return name.replace(/\.[^.]*$/, '');
}

function depth() {
  return Number($('depth').value);
}

const plural = (n, word) => `${n} ${word}${n === 1 ? '' : 's'}`;

// ---- The large view -------------------------------------------------------

// What the view shows: {kind: 'file', file, page} or {kind: 'dcx', page};
// `image` is its pixels at full size ({width, height, rgba}).
let shown = null;
let image = null;
// 'fit', or the scale: 1 is 100%, one pixel of the page to one CSS pixel.
let zoom = 'fit';
const ZOOM_STEPS = [1 / 16, 1 / 8, 1 / 4, 1 / 3, 1 / 2, 2 / 3, 1, 2, 3, 4, 6, 8, 16];

function describeRows(info) {
  return [
    ['Size', `${info.width} x ${info.height} pixels`],
    ['Depth', `${info.bitsPerPixel} bit${info.bitsPerPixel === 1 ? '' : 's'} per pixel`],
    ['Planes', `${info.planes} of ${info.bitsPerPlane} bit${info.bitsPerPlane === 1 ? '' : 's'}`],
    ['Palette', info.bitsPerPixel === 24 ? 'none (true colour)' : `${info.colours} colours, ${info.palette}`],
    ['Resolution', `${info.xDpi} x ${info.yDpi} dpi`],
    ['Version', String(info.version)],
    ['Compression', info.compression],
    ['Image size', `${info.imageSize} bytes`],
  ];
}

// The scale that shows the whole page in the view: small pages enlarged by
// a whole factor (up to 8), large ones reduced to fit both ways.
function fitScale() {
  // The view's box within its border, scroll bars or not: a view that
  // scrolled at the last zoom does not once the page fits.
  const wrap = $('view-wrap');
  const w = wrap.offsetWidth - 4, h = wrap.offsetHeight - 4;
  const s = Math.min(w / image.width, h / image.height);
  return s >= 1 ? Math.max(1, Math.min(8, Math.floor(s))) : Math.max(s, 1 / 64);
}

// The page reduced to `tw` x `th` pixels, each the mean of the page's pixels
// under it, weighted by the part of each that it covers. Shrinking by
// dropping pixels (image-rendering: pixelated) loses strokes of 1-bit text:
// "0123456789" read "0123450789".
function areaAverage(src, tw, th) {
  const { width: w, height: h, rgba } = src;
  // For each column of the result, the source columns it covers and how much.
  const spans = (n, t) => {
    const out = [];
    const step = n / t;
    for (let i = 0; i < t; ++i) {
      const a = i * step, b = (i + 1) * step;
      const parts = [];
      for (let k = Math.floor(a); k < Math.min(n, Math.ceil(b)); ++k) {
        const weight = (Math.min(b, k + 1) - Math.max(a, k)) / step;
        if (weight > 0) parts.push(k, weight);
      }
      out.push(parts);
    }
    return out;
  };
  const cols = spans(w, tw), rows = spans(h, th);
  const out = new Uint8ClampedArray(tw * th * 4);
  const line = new Float64Array(tw * 4);
  const acc = new Float64Array(tw * 4);
  for (let y = 0; y < th; ++y) {
    acc.fill(0);
    const r = rows[y];
    for (let j = 0; j < r.length; j += 2) {
      const base = r[j] * w * 4, wy = r[j + 1];
      line.fill(0);
      for (let x = 0; x < tw; ++x) {
        const c = cols[x];
        let r0 = 0, g0 = 0, b0 = 0, a0 = 0;
        for (let i = 0; i < c.length; i += 2) {
          const at = base + c[i] * 4, wx = c[i + 1];
          r0 += rgba[at] * wx;
          g0 += rgba[at + 1] * wx;
          b0 += rgba[at + 2] * wx;
          a0 += rgba[at + 3] * wx;
        }
        line[4 * x] = r0;
        line[4 * x + 1] = g0;
        line[4 * x + 2] = b0;
        line[4 * x + 3] = a0;
      }
      for (let i = 0; i < acc.length; ++i) acc[i] += line[i] * wy;
    }
    for (let i = 0; i < acc.length; ++i) out[y * tw * 4 + i] = Math.round(acc[i]);
  }
  return new ImageData(out, tw, th);
}

// Draws the shown page at the current zoom. Enlarged, the canvas holds the
// page and the browser repeats its pixels (image-rendering: pixelated);
// reduced, it holds the page area-averaged to the screen's pixels, shown
// one to one.
function render() {
  const canvas = $('view');
  if (!image) return;
  const scale = zoom === 'fit' ? fitScale() : zoom;
  const dpr = window.devicePixelRatio || 1;
  const tw = Math.max(1, Math.round(image.width * scale * dpr));
  const th = Math.max(1, Math.round(image.height * scale * dpr));
  const reduced = tw < image.width || th < image.height;
  const pixels = reduced ? areaAverage(image, tw, th)
    : new ImageData(image.rgba, image.width, image.height);
  canvas.width = pixels.width;
  canvas.height = pixels.height;
  canvas.getContext('2d').putImageData(pixels, 0, 0);
  canvas.style.width = `${(reduced ? tw : image.width * scale * dpr) / dpr}px`;
  canvas.style.height = `${(reduced ? th : image.height * scale * dpr) / dpr}px`;
  canvas.classList.toggle('reduced', reduced);
  const percent = `${Math.round(scale * 1000) / 10}%`;
  $('zoom-level').textContent = zoom === 'fit' ? `Fit (${percent})` : percent;
  $('zoom-fit').setAttribute('aria-pressed', String(zoom === 'fit'));
  $('zoom-100').setAttribute('aria-pressed', String(zoom === 1));
}

function setZoom(z) {
  if (!image) return;
  zoom = z;
  render();
}

// One step in or out from the scale now shown.
function zoomStep(direction) {
  if (!image) return;
  const now = zoom === 'fit' ? fitScale() : zoom;
  const next = direction > 0 ? ZOOM_STEPS.find((s) => s > now + 1e-9)
    : [...ZOOM_STEPS].reverse().find((s) => s < now - 1e-9);
  if (next) setZoom(next);
}

// The pages the shown page can be turned to: those of its file that load.
function shownList() {
  if (!shown) return [];
  return shown.kind === 'dcx' ? dcxPages : openFiles.get(shown.file)?.pages || [];
}

function turnPage(direction) {
  if (!shown) return;
  const list = shownList().filter((p) => !p.error);
  const at = list.findIndex((p) => p.page === shown.page);
  const next = list[at + direction];
  if (next) next.show();
}

function updateTurns() {
  const list = shownList().filter((p) => !p.error);
  const at = shown ? list.findIndex((p) => p.page === shown.page) : -1;
  $('prev-page').disabled = at <= 0;
  $('next-page').disabled = at < 0 || at >= list.length - 1;
}

// `faults`: what the integrity reading finds wrong with the page, shown
// with its facts (the view draws a damaged page as far as its data go).
async function showPage(target, title, info, card, faults = []) {
  document.querySelectorAll('.card.chosen').forEach((c) => c.classList.remove('chosen'));
  if (card) card.classList.add('chosen');
  await work(`Decoding ${title}`, async () => {
    const args = target.kind === 'dcx' ? { assembly: true, page: target.page }
      : { file: target.file, page: target.page };
    const img = await ask('page', args);
    image = img;
    shown = target;
    $('view-title').textContent = title;
    $('view').setAttribute('aria-label', `${title}: ${info.width} x ${info.height} pixels`);
    render();
    const table = $('info');
    table.replaceChildren();
    const rows = describeRows(info);
    if (faults.length) rows.unshift(['Damaged', faults.join('; ')]);
    for (const [k, v] of rows) table.append(el('tr', {}, el('th', { textContent: k }), el('td', { textContent: v })));
    table.querySelector('tr')?.classList.toggle('error', faults.length > 0);
    for (const id of ['export-page', 'export-all', 'zoom-fit', 'zoom-100', 'zoom-in', 'zoom-out']) $(id).disabled = false;
    updateTurns();
    // The view in sight: on a narrow screen it is below the lists.
    const box = $('view-panel').getBoundingClientRect();
    if (box.top < 0 || (box.bottom > window.innerHeight && box.top > window.innerHeight / 3))
      $('view-panel').scrollIntoView({ block: 'start' });
  });
}

function clearView() {
  shown = null;
  image = null;
  const canvas = $('view');
  canvas.width = canvas.height = 0;
  canvas.style.width = canvas.style.height = '';
  canvas.removeAttribute('aria-label');
  $('view-title').textContent = 'No page chosen';
  $('zoom-level').textContent = '';
  $('info').replaceChildren();
  for (const id of ['export-page', 'export-all', 'zoom-fit', 'zoom-100', 'zoom-in', 'zoom-out',
    'prev-page', 'next-page']) $(id).disabled = true;
}

// The shown page as a PNG file, or every page of its file in one ZIP file.
async function exportPng(all) {
  if (!shown) return;
  const isDcx = shown.kind === 'dcx';
  const source = isDcx ? { assembly: true } : { file: shown.file };
  const stem = isDcx ? 'assembly' : baseName(openFiles.get(shown.file).name);
  const salvage = $('salvage').checked;
  if (!all) {
    await work('Writing PNG', async () => {
      const answer = await ask('png', { ...source, page: shown.page, salvage });
      download(answer.blob, `${stem}-${shown.page}.png`);
      return answer.note ? { status: `${answer.note}.` } : undefined;
    });
    return;
  }
  await work('Writing the ZIP file', async () => {
    const answer = await ask('zip', { ...source, stem, salvage });
    if (answer.written) download(answer.blob, `${stem}.zip`);
    const wrote = `${stem}.zip: ${plural(answer.written, 'page')} as PNG files`
      + (answer.notes.length ? `; ${answer.notes.join('; ')}` : '');
    if (!answer.skipped.length) return { status: `${wrote}.` };
    return { status: `${answer.written ? wrote : `${stem}.zip not written`}; left out: ${answer.skipped.join('; ')}`, error: true };
  });
}

// ---- Opened PCX and DCX files ---------------------------------------------

const openFiles = new Map(); // worker's file id -> {name, pages}

function pageCard(label, page, onShow, extraButtons = []) {
  const card = el('li', { className: 'card' });
  page.show = () => onShow(card);
  if (page.thumb) {
    const c = thumbCanvas(page.thumb);
    delete page.thumb;
    c.tabIndex = 0;
    c.setAttribute('role', 'button');
    c.setAttribute('aria-label', `Show ${label}`);
    c.title = `Show ${label}`;
    c.addEventListener('click', () => onShow(card));
    c.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' || e.key === ' ') {
        e.preventDefault();
        onShow(card);
      }
    });
    card.append(c);
  }
  card.append(el('div', { textContent: label }));
  // A header whose bounds give no pixels has no size to show: its error says so.
  if (page.info && page.info.width > 0 && page.info.height > 0)
    card.append(el('div', { textContent: `${page.info.width} x ${page.info.height}, ${page.info.bitsPerPixel} bit` }));
  if (page.error) card.append(el('div', { className: 'error', textContent: page.error }));
  if (page.faults?.length && !page.error) card.append(el('div', { className: 'error', textContent: `damaged: ${page.faults.join('; ')}` }));
  for (const b of extraButtons) card.append(b);
  return card;
}

// What the integrity reading says of a file, as qxpcx check says it: one
// line per damaged page, then the directory's damage and notes.
function checkReport(check) {
  const list = el('ul', { className: 'check' });
  if (!check) return list;
  if (check.error) list.append(el('li', { className: 'error', textContent: `check: ${check.error}` }));
  for (const p of check.pages || []) {
    if (!p.whole) list.append(el('li', { className: 'error', textContent: `page ${p.page}: damaged: ${p.faults.join('; ')}` }));
  }
  for (const d of check.directory_faults || []) list.append(el('li', { className: 'error', textContent: `damaged: ${d}` }));
  for (const n of check.notes || []) list.append(el('li', { className: 'note', textContent: `note: ${n}` }));
  return list;
}

// A file's box in the Files panel, with its Close button: closing drops
// what the page and the worker hold of it.
function fileBox(name, id) {
  const close = el('button', { textContent: 'Close', label: `Close ${name}`, className: 'close' });
  const box = el('div', { className: 'file' },
    el('div', { className: 'file-head' }, el('h3', { textContent: name }), close));
  // What the page holds of it, let go.
  const drop = () => {
    if (id !== undefined) {
      openFiles.delete(id);
      sources.files.delete(id);
      if (shown?.kind === 'file' && shown.file === id) clearView();
    }
    box.remove();
    if (!$('files').querySelector('.file')) $('files').append(filesHint);
  };
  close.onclick = () => work(`Closing ${name}`, async () => {
    if (id !== undefined) await ask('close', { id });
    drop();
  });
  box.drop = drop;
  const files = $('files');
  files.querySelector('.hint')?.remove();
  files.append(box);
  return box;
}
const filesHint = document.querySelector('#files .hint');

async function openPcx(file) {
  const bytes = await file.arrayBuffer();
  const answer = await ask('open', { name: file.name, bytes }, [bytes]);
  // Each page's faults in the integrity reading: shown on its card, and the
  // worker refuses the page for adding and exporting.
  for (const page of answer.pages) {
    const facts = (answer.check?.pages || []).find((p) => p.page === page.page);
    page.faults = facts && !facts.whole ? facts.faults : [];
  }
  openFiles.set(answer.id, { name: answer.name, pages: answer.pages });
  if (!answer.error) sources.files.set(answer.id, { name: answer.name, file, drop: () => box.drop() });
  const box = fileBox(answer.name, answer.id);
  // Every page of the file in one edit, in order, as qxpcx add adds a DCX
  // file's pages; a damaged page stops it there (Undo takes it all back).
  const loadable = answer.pages.filter((p) => !p.error);
  if (loadable.length > 1) {
    box.querySelector('.file-head').insertBefore(el('button', {
      textContent: 'Add all to DCX',
      label: `Add all pages of ${answer.name} to the DCX file`,
      onclick: () => editDcx(loadable.map((p, i) => ({
        kind: 'add', source: { file: answer.id, page: p.page },
        ...(i === 0 ? placement() : placement().mode === 'append' ? { mode: 'append' }
          : { mode: 'insert', at: placement().at + i }),
      })), `adding the pages of ${answer.name}`),
    }), box.querySelector('.file-head h3').nextSibling);
  }
  if (answer.error) box.append(el('p', { className: 'error', textContent: answer.error }));
  box.append(checkReport(answer.check));
  const list = el('ul', { className: 'thumbs' });
  for (const page of answer.pages) {
    const target = { kind: 'file', file: answer.id, page: page.page };
    const buttons = page.error ? [] : [el('button', {
      textContent: 'Add to DCX',
      label: `Add page ${page.page} of ${answer.name} to the DCX file`,
      onclick: () => editDcx([{ kind: 'add', source: { file: answer.id, page: page.page }, ...placement() }],
        `adding page ${page.page} of ${answer.name}`),
    })];
    list.append(pageCard(`page ${page.page}`, page,
      (card) => page.error ? null : showPage(target, `${answer.name}, page ${page.page}`, page.info, card,
        page.faults),
      buttons));
  }
  box.append(list);
  if (answer.error) throw Object.assign(new Error(answer.error), { shown: true });
}

// ---- Pictures: saved as PCX, or added to the DCX --------------------------

async function openPicture(file) {
  const bytes = await file.arrayBuffer();
  const mime = file.type || 'image/png';
  const answer = await ask('picture', { name: file.name, mime, bytes }, [bytes]);
  sources.pictures.set(answer.id, { name: answer.name, file, mime, drop: () => card.remove() });
  const card = el('li', { className: 'card' }, thumbCanvas(answer.thumb),
    el('div', { textContent: answer.name }),
    el('div', { textContent: `${answer.width} x ${answer.height}` }),
    el('button', {
      textContent: 'Save as PCX',
      label: `Save ${answer.name} as PCX`,
      onclick: () => work(`Saving ${answer.name}`, async () => {
        const saved = await ask('savePcx', { picture: answer.id, depth: depth() });
        download(new Blob([saved.bytes], { type: 'image/x-pcx' }), `${baseName(answer.name)}.pcx`);
      }),
    }),
    el('button', {
      textContent: 'Add to DCX',
      label: `Add ${answer.name} to the DCX file`,
      onclick: () => editDcx([{ kind: 'add', source: { picture: answer.id }, depth: depth(), ...placement() }],
        `adding ${answer.name}`),
    }),
    el('button', {
      textContent: 'Remove',
      label: `Remove ${answer.name}`,
      onclick: () => work(`Removing ${answer.name}`, async () => {
        await ask('close', { id: answer.id });
        sources.pictures.delete(answer.id);
        card.remove();
      }),
    }));
  const pics = $('pictures');
  pics.querySelector('.hint')?.remove();
  let list = pics.querySelector('ul');
  if (!list) pics.append(list = el('ul', { className: 'thumbs' }));
  list.append(card);
}

// ---- The DCX being assembled ----------------------------------------------

let dcxPages = [];
// Counts the edits begun: a card's buttons act only on the file they were
// drawn from, so that the second click of a double click on a page's delete
// does not delete the page that took its place.
let dcxVersion = 0;
let undoLabel = null;

// Where the next added page goes, from the mode and page number controls.
function placement() {
  const mode = $('dcx-mode').value;
  return mode === 'append' ? { mode } : { mode, at: Number($('dcx-at').value) };
}

function drawDcx(state) {
  dcxPages = state.pages;
  const list = $('dcx-pages');
  list.replaceChildren();
  const n = dcxPages.length;
  const version = dcxVersion;
  const edit = (edits, what) => () => { if (version === dcxVersion) editDcx(edits, what); };
  for (const page of dcxPages) {
    const p = page.page;
    const target = { kind: 'dcx', page: p };
    const buttons = [
      el('button', { textContent: '\u2190', title: 'Move earlier', label: `Move page ${p} earlier`,
        disabled: p === 1, onclick: edit([{ kind: 'move', from: p, to: p - 1 }], `moving page ${p}`) }),
      el('button', { textContent: '\u2192', title: 'Move later', label: `Move page ${p} later`,
        disabled: p === n, onclick: edit([{ kind: 'move', from: p, to: p + 1 }], `moving page ${p}`) }),
      el('button', { textContent: '\u2715', title: 'Delete the page', label: `Delete page ${p}`,
        onclick: edit([{ kind: 'delete', page: p }], `deleting page ${p}`) }),
    ];
    list.append(pageCard(`page ${p}`, page,
      (card) => showPage(target, `DCX file, page ${p}`, page.info, card), buttons));
  }
  $('dcx-size').textContent = n ? plural(n, 'page') : 'No pages yet: add pictures or pages of open files.';
  $('dcx-download').disabled = n === 0;
  $('dcx-new').disabled = n === 0;
  $('dcx-undo').disabled = !undoLabel;
  $('dcx-undo').textContent = undoLabel ? `Undo ${undoLabel}` : 'Undo';
  // A page of the DCX file in the large view may have moved or gone.
  if (shown && shown.kind === 'dcx') clearView();
}

async function editDcx(edits, what) {
  ++dcxVersion;
  await work('Editing the DCX file', async () => {
    const state = await ask('assembly', { edits });
    assemblySnap.undo = assemblySnap.now;
    assemblySnap.now = state.snapshot;
    undoLabel = what;
    drawDcx(state);
    if (state.editError) throw new Error(state.editError);
  });
}

async function undoDcx() {
  if (!undoLabel) return;
  ++dcxVersion;
  await work(`Undoing ${undoLabel}`, async () => {
    const was = undoLabel;
    const state = await ask('undo');
    assemblySnap.now = state.snapshot;
    assemblySnap.undo = undefined;
    undoLabel = null;
    drawDcx(state);
    return { status: `Undone: ${was}.` };
  });
}

// ---- Files in -------------------------------------------------------------

// Every file is tried; each that fails is named, with its reason, in the
// Files panel and in the status.
async function openFilesFrom(list) {
  const all = Array.from(list);
  await work('Opening files', async () => {
    const failed = [];
    for (const file of all) {
      const isPicture = /^image\/(png|jpeg)$/.test(file.type) || /\.(png|jpe?g)$/i.test(file.name);
      setStatus(`Opening ${file.name}`);
      try {
        await (isPicture ? openPicture(file) : openPcx(file));
      } catch (e) {
        // A stop ends the opening: the files not yet open are not tried.
        if (e.stopped) throw e;
        failed.push(`${file.name}: ${e.message}`);
        if (!e.shown) fileBox(file.name).append(el('p', { className: 'error', textContent: e.message }));
      }
    }
    if (!failed.length) return undefined;
    const head = all.length === 1 ? '' : `${failed.length} of ${all.length} files could not be opened: `;
    return { status: head + failed.join('; '), error: true };
  });
}

function chooseFiles() {
  $('choose').click();
}

$('choose').addEventListener('change', (e) => {
  openFilesFrom(e.target.files).then(() => { e.target.value = ''; });
});
const drop = $('drop');
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  openFilesFrom(e.dataTransfer.files);
});
drop.addEventListener('keydown', (e) => {
  if (e.target === drop && (e.key === 'Enter' || e.key === ' ')) {
    e.preventDefault();
    chooseFiles();
  }
});
$('export-page').addEventListener('click', () => exportPng(false));
$('export-all').addEventListener('click', () => exportPng(true));
$('prev-page').addEventListener('click', () => turnPage(-1));
$('next-page').addEventListener('click', () => turnPage(1));
$('zoom-fit').addEventListener('click', () => setZoom('fit'));
$('zoom-100').addEventListener('click', () => setZoom(1));
$('zoom-in').addEventListener('click', () => zoomStep(1));
$('zoom-out').addEventListener('click', () => zoomStep(-1));
$('dcx-download').addEventListener('click', () => work('Writing the DCX file', async () => {
  const answer = await ask('dcxBytes');
  download(new Blob([answer.bytes], { type: 'image/x-dcx' }), 'assembly.dcx');
}));
$('dcx-undo').addEventListener('click', undoDcx);
$('dcx-new').addEventListener('click', () => {
  if (!window.confirm(`Start over? The DCX file's ${plural(dcxPages.length, 'page')} are dropped `
    + '(Undo brings them back).')) return;
  editDcx([{ kind: 'new' }], 'starting over');
});
// The view follows the window's size while it fits the page.
window.addEventListener('resize', () => { if (zoom === 'fit') render(); });

// Keys for the view, anywhere but in a field: Left and Right arrows (or
// Page Up and Page Down) turn pages, + and - zoom, 0 is 100%, F fits. In the
// view itself, when it scrolls sideways, the arrows scroll it.
document.addEventListener('keydown', (e) => {
  // Escape stops the work under way, from anywhere.
  if (e.key === 'Escape' && busy) {
    e.preventDefault();
    stop();
    return;
  }
  if (e.ctrlKey || e.metaKey || e.altKey || !shown) return;
  const t = e.target;
  if (t.closest && t.closest('input, select, textarea')) return;
  const wrap = $('view-wrap');
  const scrolls = wrap.contains(t) && wrap.scrollWidth > wrap.clientWidth;
  const keys = {
    ArrowLeft: scrolls ? null : () => turnPage(-1),
    ArrowRight: scrolls ? null : () => turnPage(1),
    PageUp: () => turnPage(-1),
    PageDown: () => turnPage(1),
    '+': () => zoomStep(1),
    '=': () => zoomStep(1),
    '-': () => zoomStep(-1),
    0: () => setZoom(1),
    f: () => setZoom('fit'),
  };
  const act = keys[e.key];
  if (!act) return;
  e.preventDefault();
  act();
});
