// app.js - the page: files in, thumbnails, the large view, exports and the
// DCX being assembled. All work is asked of the worker (worker.js); this
// thread only draws and keeps the lists.
'use strict';

const $ = (id) => document.getElementById(id);
// The worker comes as a string (worker-bundle.js), so that it starts from a
// file: address too, where a worker script cannot be fetched.
const worker = new Worker(URL.createObjectURL(
  new Blob([self.QXPCX_WORKER_SOURCE], { type: 'text/javascript' })));
const waiting = new Map();
let seq = 0;

// One request to the worker; resolves with its answer, reports progress.
function ask(op, args = {}, transfer = []) {
  const id = ++seq;
  return new Promise((resolve, reject) => {
    waiting.set(id, { resolve, reject });
    worker.postMessage({ op, seq: id, ...args }, transfer);
  });
}

// A worker that cannot start or dies fails every request waiting on it.
worker.onerror = (event) => {
  const message = `The page's worker stopped: ${event.message || 'it could not start'}`;
  for (const w of waiting.values()) w.reject(new Error(message));
  waiting.clear();
  setStatus(message, true);
};

worker.onmessage = (event) => {
  const msg = event.data;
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
async function work(label, fn) {
  ++busy;
  document.body.setAttribute('aria-busy', 'true');
  setStatus(label);
  try {
    const result = await fn();
    if (result?.status) finalStatus = result;
    return result;
  } catch (e) {
    setStatus(e.message, true);
    finalStatus = null;
    return undefined;
  } finally {
    if (--busy === 0) {
      $('progress').hidden = true;
      if (finalStatus) setStatus(finalStatus.status, !!finalStatus.error);
      else if (!$('status').classList.contains('error')) setStatus('Ready.');
      finalStatus = null;
      document.body.setAttribute('aria-busy', 'false');
      document.body.dataset.finished = Number(document.body.dataset.finished || 0) + 1;
    }
  }
}

// ---- Small helpers --------------------------------------------------------

function el(tag, props = {}, ...children) {
  const e = document.createElement(tag);
  Object.assign(e, props);
  for (const c of children) e.append(c);
  return e;
}

function thumbCanvas(bitmap) {
  const c = el('canvas', { width: bitmap.width, height: bitmap.height });
  c.getContext('2d').drawImage(bitmap, 0, 0);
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

// ---- The large view -------------------------------------------------------

// What the view shows: {kind: 'file', file, page} or {kind: 'dcx', page}.
let shown = null;

function describeRows(info) {
  const rows = [
    ['Size', `${info.width} x ${info.height} pixels`],
    ['Depth', `${info.bitsPerPixel} bit${info.bitsPerPixel === 1 ? '' : 's'} per pixel`],
    ['Planes', `${info.planes} of ${info.bitsPerPlane} bit${info.bitsPerPlane === 1 ? '' : 's'}`],
    ['Palette', info.bitsPerPixel === 24 ? 'none (true colour)' : `${info.colours} colours, ${info.palette}`],
    ['Resolution', `${info.xDpi} x ${info.yDpi} dpi`],
    ['Version', String(info.version)],
    ['Compression', info.compression],
    ['Image size', `${info.imageSize} bytes`],
  ];
  return rows;
}

async function showPage(target, title, info, card) {
  document.querySelectorAll('.card.chosen').forEach((c) => c.classList.remove('chosen'));
  if (card) card.classList.add('chosen');
  await work(`Decoding ${title}`, async () => {
    const args = target.kind === 'dcx' ? { assembly: true, page: target.page }
      : { file: target.file, page: target.page };
    const img = await ask('page', args);
    const canvas = $('view');
    canvas.width = img.width;
    canvas.height = img.height;
    canvas.getContext('2d').putImageData(new ImageData(img.rgba, img.width, img.height), 0, 0);
    // Small pages are shown enlarged by a whole factor, large ones fit the width.
    const room = canvas.parentElement.clientWidth - 2;
    const factor = Math.max(1, Math.min(8, Math.floor(room / img.width)));
    canvas.style.width = `${img.width * factor}px`;
    shown = target;
    $('view-title').textContent = title;
    const table = $('info');
    table.replaceChildren();
    for (const [k, v] of describeRows(info)) table.append(el('tr', {}, el('th', { textContent: k }), el('td', { textContent: v })));
    $('export-page').disabled = false;
    $('export-all').disabled = false;
  });
}

function clearView() {
  shown = null;
  const canvas = $('view');
  canvas.width = canvas.height = 0;
  $('view-title').textContent = 'No page chosen';
  $('info').replaceChildren();
  $('export-page').disabled = true;
  $('export-all').disabled = true;
}

// The shown page as a PNG file, or every page of its file in one ZIP file.
async function exportPng(all) {
  if (!shown) return;
  const isDcx = shown.kind === 'dcx';
  const source = isDcx ? { assembly: true } : { file: shown.file };
  const stem = isDcx ? 'assembly' : baseName(openFiles.get(shown.file).name);
  if (!all) {
    await work('Writing PNG', async () => {
      const answer = await ask('png', { ...source, page: shown.page });
      download(answer.blob, `${stem}-${shown.page}.png`);
    });
    return;
  }
  await work('Writing the ZIP file', async () => {
    const answer = await ask('zip', { ...source, stem });
    if (answer.written) download(answer.blob, `${stem}.zip`);
    const wrote = `${stem}.zip: ${answer.written} page${answer.written === 1 ? '' : 's'} as PNG files`;
    if (!answer.skipped.length) return { status: `${wrote}.` };
    return { status: `${answer.written ? wrote : `${stem}.zip not written`}; left out: ${answer.skipped.join('; ')}`, error: true };
  });
}

// ---- Opened PCX and DCX files ---------------------------------------------

const openFiles = new Map(); // worker's file id -> {name, pages}

function pageCard(label, page, onShow, extraButtons = []) {
  const card = el('li', { className: 'card' });
  if (page.thumb) {
    const c = thumbCanvas(page.thumb);
    c.title = `Show ${label}`;
    c.tabIndex = 0;
    c.setAttribute('role', 'button');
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
  if (page.info) card.append(el('div', { textContent: `${page.info.width} x ${page.info.height}, ${page.info.bitsPerPixel} bit` }));
  if (page.error) card.append(el('div', { className: 'error', textContent: page.error }));
  if (page.faults?.length) card.append(el('div', { className: 'error', textContent: `damaged: ${page.faults.join('; ')}` }));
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
  const box = el('div', { className: 'file' }, el('h3', { textContent: answer.name }));
  if (answer.error) box.append(el('p', { className: 'error', textContent: answer.error }));
  box.append(checkReport(answer.check));
  const list = el('ul', { className: 'thumbs' });
  for (const page of answer.pages) {
    const target = { kind: 'file', file: answer.id, page: page.page };
    const buttons = page.error ? [] : [el('button', {
      textContent: 'Add to DCX',
      onclick: () => editDcx([{ kind: 'add', source: { file: answer.id, page: page.page }, ...placement() }]),
    })];
    list.append(pageCard(`page ${page.page}`, page,
      (card) => page.error ? null : showPage(target, `${answer.name}, page ${page.page}`, page.info, card),
      buttons));
  }
  box.append(list);
  const files = $('files');
  files.querySelector('.hint')?.remove();
  files.append(box);
}

// ---- Pictures: saved as PCX, or added to the DCX --------------------------

async function openPicture(file) {
  const bytes = await file.arrayBuffer();
  const answer = await ask('picture', { name: file.name, mime: file.type || 'image/png', bytes }, [bytes]);
  const card = el('li', { className: 'card' }, thumbCanvas(answer.thumb),
    el('div', { textContent: answer.name }),
    el('div', { textContent: `${answer.width} x ${answer.height}` }),
    el('button', {
      textContent: 'Save as PCX',
      onclick: () => work(`Saving ${answer.name}`, async () => {
        const saved = await ask('savePcx', { picture: answer.id, depth: depth() });
        download(new Blob([saved.bytes], { type: 'image/x-pcx' }), `${baseName(answer.name)}.pcx`);
      }),
    }),
    el('button', {
      textContent: 'Add to DCX',
      onclick: () => editDcx([{ kind: 'add', source: { picture: answer.id }, depth: depth(), ...placement() }]),
    }));
  const pics = $('pictures');
  pics.querySelector('.hint')?.remove();
  let list = pics.querySelector('ul');
  if (!list) pics.append(list = el('ul', { className: 'thumbs' }));
  list.append(card);
}

// ---- The DCX being assembled ----------------------------------------------

let dcxPages = [];

// Where the next added page goes, from the mode and page number controls.
function placement() {
  const mode = $('dcx-mode').value;
  return mode === 'append' ? { mode } : { mode, at: Number($('dcx-at').value) };
}

async function editDcx(edits) {
  await work('Editing the DCX file', async () => {
    const state = await ask('assembly', { edits });
    dcxPages = state.pages;
    const list = $('dcx-pages');
    list.replaceChildren();
    const n = dcxPages.length;
    for (const page of dcxPages) {
      const p = page.page;
      const target = { kind: 'dcx', page: p };
      const buttons = [
        el('button', { textContent: '\u2190', title: 'Move earlier', disabled: p === 1,
          onclick: () => editDcx([{ kind: 'move', from: p, to: p - 1 }]) }),
        el('button', { textContent: '\u2192', title: 'Move later', disabled: p === n,
          onclick: () => editDcx([{ kind: 'move', from: p, to: p + 1 }]) }),
        el('button', { textContent: '\u2715', title: 'Delete the page',
          onclick: () => editDcx([{ kind: 'delete', page: p }]) }),
      ];
      list.append(pageCard(`page ${p}`, page,
        (card) => showPage(target, `DCX file, page ${p}`, page.info, card), buttons));
    }
    $('dcx-size').textContent = n ? `${n} page${n === 1 ? '' : 's'}`
      : 'No pages yet: add pictures or pages of open files.';
    $('dcx-download').disabled = n === 0;
    $('dcx-new').disabled = state.size === 0;
    // A page of the DCX file in the large view may have moved or gone.
    if (shown && shown.kind === 'dcx') clearView();
    if (state.editError) throw new Error(state.editError);
  });
}

// ---- Files in -------------------------------------------------------------

async function openFilesFrom(list) {
  const all = Array.from(list);
  await work('Opening files', async () => {
    for (const file of all) {
      const isPicture = /^image\/(png|jpeg)$/.test(file.type) || /\.(png|jpe?g)$/i.test(file.name);
      setStatus(`Opening ${file.name}`);
      try {
        await (isPicture ? openPicture(file) : openPcx(file));
      } catch (e) {
        throw new Error(`${file.name}: ${e.message}`);
      }
    }
  });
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
$('export-page').addEventListener('click', () => exportPng(false));
$('export-all').addEventListener('click', () => exportPng(true));
$('dcx-download').addEventListener('click', () => work('Writing the DCX file', async () => {
  const answer = await ask('dcxBytes');
  download(new Blob([answer.bytes], { type: 'image/x-dcx' }), 'assembly.dcx');
}));
$('dcx-new').addEventListener('click', () => editDcx([{ kind: 'new' }]));
