// The page in headless Chromium, against the native tool: every sample page's
// pixels read back from the page's canvas, a DCX file assembled in the page
// byte for byte, and what the page says of damaged files.
//
// Environment: QXPCX_SITE (default build-web/site), QXPCX_TOOL (default
// build/qxpcx), QXPCX_SHOTS (where screenshots go, default build-web/shots),
// QXPCX_BROWSER (chromium, the default, or firefox), CHROMIUM (default
// /usr/bin/chromium), FIREFOX (default /usr/bin/firefox-esr).
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { startServer } from './server.mjs';
import { decodePng, encodePng, encodePng16Grey, readPpm } from './images.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const site = path.resolve(root, process.env.QXPCX_SITE || 'build-web/site');
const tool = path.resolve(root, process.env.QXPCX_TOOL || 'build/qxpcx');
const shots = path.resolve(root, process.env.QXPCX_SHOTS || 'build-web/shots');
const samples = path.join(root, 'samples');
const sampleFiles = fs.readdirSync(samples).filter((f) => /\.(pcx|dcx)$/.test(f)).sort();

let server, browser, page, tmp, downloads;
const firefox = process.env.QXPCX_BROWSER === 'firefox';

function qxpcx(...args) {
  return execFileSync(tool, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });
}

// The tool's failure line for a command that must fail.
function qxpcxFailure(...args) {
  try {
    qxpcx(...args);
  } catch (e) {
    return e.stderr.trim();
  }
  throw new Error(`qxpcx ${args.join(' ')} did not fail`);
}

before(async () => {
  assert.ok(fs.existsSync(path.join(site, 'worker-bundle.js')), `no wasm build in ${site} (make web)`);
  assert.ok(fs.existsSync(tool), `no native tool at ${tool} (make build)`);
  tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qxpcx-web-'));
  downloads = path.join(tmp, 'downloads');
  fs.mkdirSync(downloads);
  fs.mkdirSync(shots, { recursive: true });
  server = await startServer(site);
  browser = await puppeteer.launch(firefox ? {
    browser: 'firefox', executablePath: process.env.FIREFOX || '/usr/bin/firefox-esr', headless: true,
    extraPrefsFirefox: { 'browser.download.dir': downloads, 'browser.download.folderList': 2,
      'browser.download.useDownloadDir': true, 'browser.download.always_ask_before_handling_new_types': false },
  } : {
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
    downloadBehavior: { policy: 'allow', downloadPath: downloads },
  });
  page = await newPage();
  await page.goto(`${server.url}/index.html`, { waitUntil: 'load' });
});

// A new tab of its own (a new worker, its wasm memory not yet grown) that
// downloads into `downloads` and gathers its errors in `errors`.
async function newPage() {
  const tab = await browser.newPage();
  await tab.setViewport({ width: 1280, height: 900 });
  const errors = [];
  tab.on('pageerror', (e) => errors.push(e.message));
  tab.on('requestfailed', (r) => errors.push(`request failed: ${r.url()}`));
  tab.on('console', (m) => { if (/Content.Security.Policy/i.test(m.text())) errors.push(m.text()); });
  tab.on('request', (r) => {
    // The page reaches nothing but its own files.
    if (!r.url().startsWith(server.url) && !r.url().startsWith('blob:') && !r.url().startsWith('data:'))
      errors.push(`request outside the page: ${r.url()}`);
  });
  tab.errors = errors;
  return tab;
}

// Runs `fn` with `page` set to a fresh tab on the served page, then closes it.
async function inFreshPage(fn) {
  const served = page;
  page = await newPage();
  try {
    await page.goto(`${server.url}/index.html`, { waitUntil: 'load' });
    await page.bringToFront();
    await fn();
    assert.deepEqual(page.errors, []);
  } finally {
    await page.close();
    page = served;
    await page.bringToFront();
  }
}

after(async () => {
  if (page) assert.deepEqual(page.errors, []);
  await browser?.close();
  await server?.close();
  if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
});

async function openFiles(files) {
  await settled(async () => (await page.$('#choose')).uploadFile(...files));
}

// Drops the files on the page's drop area, as a drag from the desktop does.
async function dropFiles(files) {
  const items = files.map((f) => ({ name: path.basename(f), data: fs.readFileSync(f).toString('base64') }));
  await settled(() => page.$eval('#drop', (zone, list) => {
    const transfer = new DataTransfer();
    for (const { name, data } of list)
      transfer.items.add(new File([Uint8Array.from(atob(data), (c) => c.charCodeAt(0))], name));
    zone.dispatchEvent(new DragEvent('dragover', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
  }, items));
}

// Does `action` and waits until the page has finished the work it started:
// the body's data-finished count goes up and nothing is under way.
async function settled(action) {
  const before = await page.$eval('body', (b) => Number(b.dataset.finished || 0));
  await action();
  try {
    await page.waitForFunction((n) => Number(document.body.dataset.finished || 0) > n
      && document.body.getAttribute('aria-busy') === 'false', { timeout: 60000 }, before);
  } catch (e) {
    await page.screenshot({ path: path.join(shots, 'unsettled.png') });
    throw new Error(`${e.message}; the status reads: ${await statusText()} (unsettled.png)`);
  }
}

async function statusText() {
  return page.$eval('#status-text', (e) => e.textContent);
}

// The large view's pixels as red, green, blue bytes.
async function viewPixels() {
  const { width, height, data } = await page.$eval('#view', (c) => {
    const img = c.getContext('2d').getImageData(0, 0, c.width, c.height);
    let s = '';
    for (let i = 0; i < img.data.length; ++i) s += String.fromCharCode(img.data[i]);
    return { width: c.width, height: c.height, data: btoa(s) };
  });
  const rgba = Buffer.from(data, 'base64');
  const rgb = Buffer.alloc(width * height * 3);
  for (let i = 0; i < width * height; ++i) {
    assert.equal(rgba[4 * i + 3], 255, 'the view is opaque');
    rgba.copy(rgb, 3 * i, 4 * i, 4 * i + 3);
  }
  return { width, height, rgb };
}

function assertSamePixels(got, want, what) {
  assert.deepEqual([got.width, got.height], [want.width, want.height], `${what}: size`);
  for (let i = 0; i < want.rgb.length; i += 3) {
    if (got.rgb.compare(want.rgb, i, i + 3, i, i + 3) !== 0) {
      const x = (i / 3) % want.width, y = Math.floor(i / 3 / want.width);
      assert.fail(`${what}: pixel ${x}, ${y} is ${[...got.rgb.subarray(i, i + 3)]}, `
        + `the native export has ${[...want.rgb.subarray(i, i + 3)]}`);
    }
  }
}

// Clicks the thumbnail of page `n` in the card list `listSelector` and waits
// for the large view.
async function show(listSelector, n, title) {
  const cards = await page.$$(`${listSelector} > li`);
  const canvas = await cards[n - 1].$('canvas');
  await settled(() => canvas.click());
  assert.equal(await page.$eval('#view-title', (e) => e.textContent), title);
}

async function nextDownload(name, start) {
  const file = path.join(downloads, name);
  // Firefox makes the file under its name first, empty, and writes a .part
  // file beside it, moved over it once whole: taken when no .part is left
  // and its size held for one look.
  let size = -1;
  for (let i = 0; i < 300; ++i) {
    const now = fs.existsSync(file) && !fs.existsSync(`${file}.part`) ? fs.statSync(file) : null;
    const whole = now && now.size > 0 && now.size === size;
    size = now ? now.size : -1;
    if (whole && now.mtimeMs >= start) {
      // Taken away, so that the next download of that name keeps it.
      const bytes = fs.readFileSync(file);
      fs.unlinkSync(file);
      return bytes;
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no download ${name} (the folder has ${fs.readdirSync(downloads).join(', ') || 'nothing'})`);
}

// The assembled DCX file as the page downloads it.
async function downloadDcx() {
  const start = Date.now();
  await settled(() => page.click('#dcx-download'));
  return nextDownload('assembly.dcx', start - 1000);
}

// What qxpcx check --json says of a file: {whole, notes, ...}.
function checkJson(file) {
  try {
    return JSON.parse(qxpcx('check', '--json', file))[0];
  } catch (e) {
    if (e.stdout) return JSON.parse(e.stdout)[0];
    throw e;
  }
}

// A 5 x 7 font of the digits, one string of 7 rows of 5 bits each.
const DIGITS = ['01110100011001110101110011000101110', '00100011000010000100001000010001110',
  '01110100010000100010001000100011111', '11111000100010000010000011000101110',
  '00010001100101010010111110001000010', '11111100001111000001000011000101110',
  '00110010001000011110100011000101110', '11111000010001000100010000100001000',
  '01110100011000101110100011000101110', '01110100011000101111000010001001100'];

// A fax-like 1-bit page: lines of digits, each stroke `scale` pixels wide.
function textPage(width, height, scale) {
  return (x, y) => {
    const line = Math.floor(y / (10 * scale)), row = Math.floor((y % (10 * scale)) / scale) - 1;
    const col = Math.floor(x / scale) - 8, glyph = Math.floor(col / 6), bit = col % 6;
    if (row < 0 || row > 6 || col < 0 || bit > 4 || x >= width - 8 * scale) return [255, 255, 255];
    const d = DIGITS[(glyph + line) % 10];
    return d[row * 5 + bit] === '1' ? [0, 0, 0] : [255, 255, 255];
  };
}

// The picture reduced to `tw` x `th`, each pixel the mean of the source
// under it weighted by the area it covers: the reference for the fit view.
function areaAveraged(src, tw, th) {
  const out = Buffer.alloc(tw * th * 3);
  const sx = src.width / tw, sy = src.height / th;
  for (let y = 0; y < th; ++y) {
    const y0 = y * sy, y1 = (y + 1) * sy;
    for (let x = 0; x < tw; ++x) {
      const x0 = x * sx, x1 = (x + 1) * sx;
      const sum = [0, 0, 0];
      for (let v = Math.floor(y0); v < Math.ceil(y1); ++v) {
        const hy = Math.min(y1, v + 1) - Math.max(y0, v);
        for (let u = Math.floor(x0); u < Math.ceil(x1); ++u) {
          const a = hy * (Math.min(x1, u + 1) - Math.max(x0, u));
          for (let k = 0; k < 3; ++k) sum[k] += a * src.rgb[3 * (v * src.width + u) + k];
        }
      }
      for (let k = 0; k < 3; ++k) out[3 * (y * tw + x) + k] = Math.round(sum[k] / (sx * sy));
    }
  }
  return { width: tw, height: th, rgb: out };
}

// Clicks the button labelled `text` inside `scope` and waits for its work.
async function clickButton(scope, text) {
  const buttons = await scope.$$('button');
  for (const b of buttons) {
    if ((await b.evaluate((e) => e.textContent)) === text) return settled(() => b.click());
  }
  throw new Error(`no button ${text}`);
}

describe('the page in Chromium', () => {
  test('every page of every sample equals the native export, pixel for pixel', async () => {
    await openFiles(sampleFiles.map((f) => path.join(samples, f)));
    assert.equal(await statusText(), 'Ready.');
    const blocks = await page.$$('#files .file');
    assert.equal(blocks.length, sampleFiles.length);
    for (let f = 0; f < sampleFiles.length; ++f) {
      const name = sampleFiles[f];
      const count = (await blocks[f].$$('.thumbs > li')).length;
      const pages = JSON.parse(qxpcx('info', '--json', path.join(samples, name)))[0].page_list;
      assert.equal(count, pages.length, `${name}: pages`);
      for (let p = 1; p <= count; ++p) {
        await show(`#files .file:nth-child(${f + 1}) .thumbs`, p, `${name}, page ${p}`);
        const n = pages[p - 1];
        const info = await page.$$eval('#info tr', (rows) =>
          Object.fromEntries(rows.map((r) => [r.cells[0].textContent, r.cells[1].textContent])));
        assert.equal(info.Size, `${n.width} x ${n.height} pixels`, `${name} page ${p}`);
        assert.match(info.Depth, new RegExp(`^${n.bits_per_pixel} bits? per pixel$`), `${name} page ${p}`);
        assert.match(info.Planes, new RegExp(`^${n.planes} of ${n.bits_per_plane} bit`), `${name} page ${p}`);
        assert.equal(info.Resolution, `${n.x_dpi} x ${n.y_dpi} dpi`, `${name} page ${p}`);
        if (n.bits_per_pixel !== 24) assert.match(info.Palette, new RegExp(`, ${n.palette.replace(/[()]/g, '\\$&')}$`), `${name} page ${p}`);
        const out = path.join(tmp, `${path.parse(name).name}-${p}.ppm`);
        qxpcx('export', path.join(samples, name), '--page', String(p), '-o', out);
        const native = readPpm(fs.readFileSync(out));
        assertSamePixels(await viewPixels(), native, `${name} page ${p}`);
      }
    }
    await page.screenshot({ path: path.join(shots, 'samples.png') });
  });

  test('an exported PNG holds the page', async () => {
    const start = Date.now();
    await show('#files .file:nth-child(1) .thumbs', 2, `${sampleFiles[0]}, page 2`);
    await settled(() => page.click('#export-page'));
    const png = await nextDownload(`${path.parse(sampleFiles[0]).name}-2.png`, start - 1000);
    const file = path.join(tmp, 'exported.png');
    fs.writeFileSync(file, png);
    // The tool reads the browser's PNG back to the same pixels.
    qxpcx('import', file, '-o', path.join(tmp, 'exported.pcx'), '--bpp', '24');
    qxpcx('export', path.join(tmp, 'exported.pcx'), '-o', path.join(tmp, 'exported.ppm'));
    qxpcx('export', path.join(samples, sampleFiles[0]), '--page', '2', '-o', path.join(tmp, 'want.ppm'));
    assertSamePixels(readPpm(fs.readFileSync(path.join(tmp, 'exported.ppm'))),
      readPpm(fs.readFileSync(path.join(tmp, 'want.ppm'))), 'exported PNG');
  });

  test('a DCX file assembled in the page equals the one qxpcx add makes, byte for byte', async () => {
    // Three pictures: many colours (dithered to 1 bit), a few colours at an
    // odd width (8 bits), and one with alpha composed over white (24 bits).
    const pics = {
      'ramp.png': [67, 41, (x, y) => [x * 3, y * 6, (x * y) & 255]],
      'flags.png': [33, 20, (x, y) => (x < 11 ? [200, 16, 46] : x < 22 ? [255, 255, 255] : [0, 57, 166 - (y & 1)])],
      'shade.png': [40, 30, (x, y) => [x * 6, x * 6, y * 8, (x * 13 + y * 7) & 63], true],
    };
    // The shade at 300 dpi, which the page keeps as the tool does.
    for (const [name, [w, h, colour, alpha]] of Object.entries(pics))
      fs.writeFileSync(path.join(tmp, name), encodePng(w, h, colour, alpha, name === 'shade.png' ? 300 : 0));
    await openFiles(Object.keys(pics).map((n) => path.join(tmp, n)));
    const cards = await page.$$('#pictures .thumbs > li');
    assert.equal(cards.length, 3);

    const setDepth = (d) => page.select('#depth', String(d));
    const place = async (mode, at) => {
      await page.select('#dcx-mode', mode);
      await page.$eval('#dcx-at', (e, v) => { e.value = v; }, String(at ?? 1));
    };
    await place('append');
    await setDepth(1);
    await clickButton(cards[0], 'Add to DCX');
    await setDepth(8);
    await clickButton(cards[1], 'Add to DCX');
    await place('insert', 1);
    await setDepth(24);
    await clickButton(cards[2], 'Add to DCX');
    // Page 1 of wheel-8bit.pcx in place of page 2.
    await place('replace', 2);
    const wheel = sampleFiles.indexOf('wheel-8bit.pcx') + 1;
    await clickButton(await page.$(`#files .file:nth-child(${wheel})`), 'Add to DCX');
    let dcxCards = await page.$$('#dcx-pages > li');
    assert.equal(dcxCards.length, 3);
    await clickButton(dcxCards[2], '\u2715');
    assert.equal(await statusText(), 'Ready.');

    const made = await downloadDcx();

    const dcx = path.join(tmp, 'native.dcx');
    qxpcx('add', path.join(tmp, 'ramp.png'), dcx, '--bpp', '1');
    qxpcx('add', path.join(tmp, 'flags.png'), dcx, '--bpp', '8');
    qxpcx('add', path.join(tmp, 'shade.png'), dcx, '--insert', '1', '--bpp', '24');
    qxpcx('add', path.join(samples, 'wheel-8bit.pcx'), dcx, '--replace', '2');
    qxpcx('delete', dcx, '--page', '3');
    // The download holds the listed pages alone, as compact leaves them.
    qxpcx('compact', dcx);
    const native = fs.readFileSync(dcx);
    assert.equal(made.length, native.length, 'size');
    assert.ok(made.equals(native), 'the same bytes');

    // Moving page 1 later leaves its pixels as page 2.
    await show('#dcx-pages', 1, 'DCX file, page 1');
    const first = await viewPixels();
    dcxCards = await page.$$('#dcx-pages > li');
    const thumbs = () => page.$$eval('#dcx-pages canvas', (list) => list.map((c) => c.toDataURL()));
    const drawn = await thumbs();
    await clickButton(dcxCards[0], '\u2192');
    // The thumbnails kept across the edit follow their pages.
    assert.deepEqual(await thumbs(), [drawn[1], drawn[0]]);
    await show('#dcx-pages', 2, 'DCX file, page 2');
    assertSamePixels(await viewPixels(), first, 'the moved page');
    // A move does not grow the download.
    const moved = await downloadDcx();
    assert.equal(moved.length, made.length, 'the size after a move');
    // The picture for the README and docs/web.md: a sample page in the large view.
    await show(`#files .file:nth-child(${sampleFiles.indexOf('album.dcx') + 1}) .thumbs`, 4, 'album.dcx, page 4');
    await page.evaluate(() => window.scrollTo(0, 0));
    await page.screenshot({ path: path.join(shots, 'page.png') });
  });

  test('a many-colour picture saved at 4 and 8 bits fits the depth', async () => {
    const cards = await page.$$('#pictures .thumbs > li');
    for (const bits of [4, 8]) {
      await page.select('#depth', String(bits));
      const start = Date.now();
      await clickButton(cards[0], 'Save as PCX');
      const pcx = await nextDownload('ramp.pcx', start - 1000);
      const file = path.join(tmp, `ramp-${bits}.pcx`);
      fs.writeFileSync(file, pcx);
      const [info] = JSON.parse(qxpcx('info', '--json', file))[0].page_list;
      assert.equal(info.bits_per_pixel, bits);
      // Close to the picture: every pixel within a modest distance.
      qxpcx('export', file, '-o', file.replace('.pcx', '.ppm'));
      const got = readPpm(fs.readFileSync(file.replace('.pcx', '.ppm')));
      let total = 0;
      for (let y = 0; y < got.height; ++y) {
        for (let x = 0; x < got.width; ++x) {
          const want = [x * 3, y * 6, (x * y) & 255];
          for (let k = 0; k < 3; ++k) total += Math.abs(got.rgb[3 * (y * got.width + x) + k] - want[k]);
        }
      }
      const mean = total / (got.width * got.height * 3);
      assert.ok(mean < (bits === 4 ? 40 : 12), `${bits} bits: mean error ${mean}`);
    }
  });

  test('a JPEG picture saved as a 24-bit PCX keeps the pixels the browser decodes', async () => {
    // A JPEG made and decoded by the browser itself: the reference is its
    // own decode, on the page's thread.
    const { jpeg, rgb } = await page.evaluate(async () => {
      const c = new OffscreenCanvas(45, 29);
      const g = c.getContext('2d');
      const fill = g.createLinearGradient(0, 0, 45, 29);
      fill.addColorStop(0, '#c03010');
      fill.addColorStop(1, '#10a0f0');
      g.fillStyle = fill;
      g.fillRect(0, 0, 45, 29);
      g.fillStyle = '#ffffff';
      g.fillRect(10, 8, 12, 9);
      const blob = await c.convertToBlob({ type: 'image/jpeg', quality: 0.85 });
      const bitmap = await createImageBitmap(blob, { colorSpaceConversion: 'none', premultiplyAlpha: 'none' });
      const d = new OffscreenCanvas(bitmap.width, bitmap.height).getContext('2d');
      d.drawImage(bitmap, 0, 0);
      const px = d.getImageData(0, 0, bitmap.width, bitmap.height).data;
      const bin = (bytes) => { let t = ''; for (const b of bytes) t += String.fromCharCode(b); return btoa(t); };
      return { jpeg: bin(new Uint8Array(await blob.arrayBuffer())), rgb: bin(px.filter((_, i) => i % 4 !== 3)) };
    });
    const file = path.join(tmp, 'photo.jpg');
    fs.writeFileSync(file, Buffer.from(jpeg, 'base64'));
    await openFiles([file]);
    const cards = await page.$$('#pictures .thumbs > li');
    await page.select('#depth', '24');
    const start = Date.now();
    await clickButton(cards[cards.length - 1], 'Save as PCX');
    const pcx = path.join(tmp, 'photo.pcx');
    fs.writeFileSync(pcx, await nextDownload('photo.pcx', start - 1000));
    qxpcx('export', pcx, '-o', path.join(tmp, 'photo.ppm'));
    assertSamePixels(readPpm(fs.readFileSync(path.join(tmp, 'photo.ppm'))),
      { width: 45, height: 29, rgb: Buffer.from(rgb, 'base64') }, 'photo.jpg');
  });

  test('a JPEG is turned as its EXIF orientation says, as qxpcx import turns it', async () => {
    // A picture unlike itself under every turn and mirror, as a JPEG with
    // an EXIF orientation tag of each value.
    const png = path.join(tmp, 'turn.png');
    fs.writeFileSync(png, encodePng(48, 24, (x, y) => (x < 12 ? [230, 30, 30] : y < 8 ? [30, 30, 230] : [240, 240, 240])));
    qxpcx('import', png, '-o', path.join(tmp, 'turn.pcx'), '--bpp', '24');
    qxpcx('export', path.join(tmp, 'turn.pcx'), '-o', path.join(tmp, 'turn.jpg'), '--quality', '95');
    const jpeg = fs.readFileSync(path.join(tmp, 'turn.jpg'));
    const files = [];
    for (let o = 1; o <= 8; ++o) {
      const tiff = Buffer.from([0x49, 0x49, 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 1, 3, 0, 1, 0, 0, 0, o, 0, 0, 0, 0, 0, 0, 0]);
      const app1 = Buffer.concat([Buffer.from('Exif\0\0', 'latin1'), tiff]);
      const head = Buffer.from([0xff, 0xe1, (app1.length + 2) >> 8, (app1.length + 2) & 255]);
      const file = path.join(tmp, `turn-${o}.jpg`);
      fs.writeFileSync(file, Buffer.concat([jpeg.subarray(0, 2), head, app1, jpeg.subarray(2)]));
      files.push(file);
    }
    await inFreshPage(async () => {
      await openFiles(files);
      await page.select('#depth', '24');
      const cards = await page.$$('#pictures .thumbs > li');
      for (let o = 1; o <= 8; ++o) {
        const start = Date.now();
        await clickButton(cards[o - 1], 'Save as PCX');
        const made = path.join(tmp, `turn-${o}-page.pcx`);
        fs.writeFileSync(made, await nextDownload(`turn-${o}.pcx`, start - 1000));
        qxpcx('export', made, '-o', made.replace('.pcx', '.ppm'));
        const want = path.join(tmp, `turn-${o}-tool.pcx`);
        qxpcx('import', files[o - 1], '-o', want, '--bpp', '24');
        qxpcx('export', want, '-o', want.replace('.pcx', '.ppm'));
        const got = readPpm(fs.readFileSync(made.replace('.pcx', '.ppm')));
        const ref = readPpm(fs.readFileSync(want.replace('.pcx', '.ppm')));
        assertSamePixels(got, ref, `orientation ${o}`);
      }
    });
  });

  test('a 16-bit PNG is taken to 8 bits as qxpcx import rounds it', async () => {
    // Every 16-bit value once: 256 x 256 greys.
    const png = path.join(tmp, 'grey16.png');
    fs.writeFileSync(png, encodePng16Grey(256, 256, (x, y) => y * 256 + x));
    const want = path.join(tmp, 'grey16-tool.pcx');
    qxpcx('import', png, '-o', want, '--bpp', '24');
    qxpcx('export', want, '-o', want.replace('.pcx', '.ppm'));
    await inFreshPage(async () => {
      await openFiles([png]);
      await page.select('#depth', '24');
      const start = Date.now();
      await clickButton(await page.$('#pictures .thumbs > li'), 'Save as PCX');
      const made = path.join(tmp, 'grey16-page.pcx');
      fs.writeFileSync(made, await nextDownload('grey16.pcx', start - 1000));
      qxpcx('export', made, '-o', made.replace('.pcx', '.ppm'));
      assertSamePixels(readPpm(fs.readFileSync(made.replace('.pcx', '.ppm'))),
        readPpm(fs.readFileSync(want.replace('.pcx', '.ppm'))), 'grey16.png');
    });
  });

  test('a 50-page fax opens in the worker while the page goes on answering', async () => {
    // Text-like lines on white, at fax width.
    const png = path.join(tmp, 'fax.png');
    fs.writeFileSync(png, encodePng(1728, 1100, (x, y) =>
      ((y % 40 < 12) && ((x >> 3) % 7 !== 0) && x > 100 && x < 1600 ? [0, 0, 0] : [255, 255, 255])));
    const fax = path.join(tmp, 'fax.dcx');
    qxpcx('add', ...Array(50).fill(png), fax, '--bpp', '1');
    const before = (await page.$$('#files .file')).length;
    const input = await page.$('#choose');
    await input.uploadFile(fax);
    // While the worker decodes, the page's own thread answers and shows
    // progress: the bar takes several values before the work is done.
    const seen = new Set();
    for (;;) {
      const state = await page.evaluate(() => ({
        busy: document.body.getAttribute('aria-busy'),
        shown: !document.getElementById('progress').hidden,
        value: document.getElementById('progress').value,
        files: document.querySelectorAll('#files .file').length,
      }));
      if (state.busy === 'true' && state.shown) seen.add(state.value);
      if (state.busy === 'false' && state.files > before) break;
      await new Promise((r) => setTimeout(r, 5));
    }
    assert.ok(seen.size >= 3, `progress values seen: ${[...seen]}`);
    const cards = await page.$$('#files .file:last-child .thumbs > li');
    assert.equal(cards.length, 50);
    assert.equal(await page.$$eval('#files .file:last-child .error', (e) => e.length), 0);
  });

  test('Export all of a 100-page fax gives one ZIP of 100 PNG files equal to qxpcx export', async () => {
    // Each page its own: bars that spell its number in binary.
    const inputs = [];
    for (let n = 1; n <= 100; ++n) {
      const png = path.join(tmp, `fax-page-${n}.png`);
      fs.writeFileSync(png, encodePng(1728, 60, (x, y) =>
        (y > 10 && y < 50 && x >= 100 && x < 100 + 7 * 60 && (x - 100) % 60 < 40
          && (n >> Math.floor((x - 100) / 60)) & 1 ? [0, 0, 0] : [255, 255, 255])));
      inputs.push(png);
    }
    const fax = path.join(tmp, 'fax100.dcx');
    qxpcx('add', ...inputs, fax, '--bpp', '1');
    const native = path.join(tmp, 'fax100-native');
    fs.mkdirSync(native);
    qxpcx('export', fax, '--all', '-d', native, '--format', 'ppm');
    await inFreshPage(async () => {
      await openFiles([fax]);
      await show('#files .file:nth-child(1) .thumbs', 7, 'fax100.dcx, page 7');
      const start = Date.now();
      await settled(() => page.click('#export-all'));
      assert.equal(await statusText(), 'fax100.zip: 100 pages as PNG files.');
      const zip = path.join(tmp, 'fax100.zip');
      fs.writeFileSync(zip, await nextDownload('fax100.zip', start - 1000));
      // Python's zipfile reads it, CRCs and all.
      const out = path.join(tmp, 'fax100-zip');
      execFileSync('python3', ['-c', 'import sys, zipfile\n'
        + 'z = zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\nz.extractall(sys.argv[2])\n'
        + 'print("\\n".join(z.namelist()))', zip, out], { encoding: 'utf8' });
      const names = fs.readdirSync(out).sort();
      const want = fs.readdirSync(native).sort();
      assert.equal(names.length, 100);
      assert.deepEqual(names, want.map((n) => n.replace(/\.ppm$/, '.png')));
      for (const name of want) {
        assertSamePixels(decodePng(fs.readFileSync(path.join(out, name.replace(/\.ppm$/, '.png')))),
          readPpm(fs.readFileSync(path.join(native, name))), name);
      }
    });
  });

  test('Stop ends a long export or save at once; no download, and the files stay open', async () => {
    const faxPng = path.join(tmp, 'stop-fax.png');
    fs.writeFileSync(faxPng, encodePng(1728, 2200, (x, y) =>
      ((y % 40 < 12) && ((x >> 3) % 7 !== 0) && x > 100 && x < 1600 ? [0, 0, 0] : [255, 255, 255])));
    const fax = path.join(tmp, 'stop.dcx');
    qxpcx('add', ...Array(60).fill(faxPng), fax, '--bpp', '1');
    const native = path.join(tmp, 'stop-native');
    fs.mkdirSync(native);
    qxpcx('export', fax, '--page', '5', '-d', native, '--format', 'ppm');
    // 12 megapixels at 24 bits.
    const photo = path.join(tmp, 'stop-photo.png');
    fs.writeFileSync(photo, encodePng(4000, 3000, (x, y) => [(x * 7) & 255, (y * 3) & 255, (x ^ y) & 255]));
    const photoPcx = path.join(tmp, 'stop-photo-native.pcx');
    qxpcx('import', photo, '-o', photoPcx, '--bpp', '24');
    const state = () => page.evaluate(() => ({
      busy: document.body.getAttribute('aria-busy'), text: document.getElementById('status-text').textContent,
      stop: !document.getElementById('stop').hidden }));
    // Waits until the status line reads `pattern` while the page is busy.
    const whileBusy = async (pattern) => {
      for (let i = 0; i < 2000; ++i) {
        const now = await state();
        if (now.busy === 'true' && now.stop && pattern.test(now.text)) return;
        await new Promise((r) => setTimeout(r, 10));
      }
      throw new Error(`never busy with ${pattern}: ${await statusText()}`);
    };
    await inFreshPage(async () => {
      await openFiles([fax, photo]);
      assert.equal(await page.$eval('#stop', (b) => b.hidden), true, 'no Stop while idle');
      await page.select('#depth', '24');
      await clickButton(await page.$('#pictures .thumbs > li'), 'Add to DCX');
      await clickButton((await page.$$('#files .file:nth-child(1) .thumbs > li'))[1], 'Add to DCX');
      const dcx = await downloadDcx();
      await show('#files .file:nth-child(1) .thumbs', 3, 'stop.dcx, page 3');

      // Export all, stopped by its button part way; the bar had moved. The
      // worker doing it ends there.
      const start = Date.now();
      const ended = new Promise((resolve) => page.once('workerdestroyed', resolve));
      await settled(async () => {
        await page.click('#export-all');
        await whileBusy(/^PNG of page [3-9] of 60$/);
        await page.screenshot({ path: path.join(shots, 'stop-1280.png') });
        await page.click('#stop');
      });
      assert.match(await statusText(), /^Stopped: Writing the ZIP file\. Nothing of it was downloaded/);
      assert.equal(await page.$eval('#status', (e) => e.classList.contains('error')), false);
      await Promise.race([ended, new Promise((_, reject) =>
        setTimeout(() => reject(new Error('the stopped worker goes on')), 20000))]);

      // Stopped from the keyboard, Export all again: the Stop button is the
      // stop before the drop area in the tab order (its focus ring shown),
      // at a phone's width; saves of 12 megapixels at 8 and 24 bits, by the
      // button and by Escape.
      const save = async () => (await (await page.$('#pictures .thumbs > li')).$$('button'))[0].click();
      const saving = /^(Saving stop-photo\.png|stop-photo\.png: fitting its colours to 256)$/;
      for (const [how, depth, begin, busyWith, job] of [
        ['Enter', '24', () => page.click('#export-all'), /^PNG of page \d+ of 60$/, 'Writing the ZIP file'],
        ['click', '8', save, saving, 'Saving stop-photo.png'],
        ['Escape', '24', save, saving, 'Saving stop-photo.png']]) {
        await page.select('#depth', depth);
        if (how === 'Enter') await page.setViewport({ width: 390, height: 844, deviceScaleFactor: 2 });
        await settled(async () => {
          await begin();
          await whileBusy(busyWith);
          if (how === 'Enter') {
            await page.focus('#drop');
            await page.keyboard.down('Shift');
            await page.keyboard.press('Tab');
            await page.keyboard.up('Shift');
            assert.equal(await page.evaluate(() => document.activeElement.id), 'stop');
            // Firefox (WebDriver BiDi) draws no ring here after the mouse's
            // click on Stop above; reached by Tab in a fresh tab, it does.
            if (!firefox) assert.notEqual(await page.$eval('#stop', (b) => getComputedStyle(b).outlineStyle), 'none');
            const box = await page.$eval('#stop', (b) => b.getBoundingClientRect().right);
            assert.ok(box <= 390, `Stop reaches ${box} at 390 pixels`);
            // (Firefox's screenshot outlasts the export.)
            if (!firefox) await page.screenshot({ path: path.join(shots, 'stop-390-focus.png') });
          }
          if (how === 'click') await page.click('#stop');
          else await page.keyboard.press(how);
        });
        await page.setViewport({ width: 1280, height: 900 });
        assert.equal(await statusText(), `Stopped: ${job}. Nothing of it was downloaded; `
          + 'the open files and the DCX file are as they were.', how);
        // The status line, which says so, has the focus the button had.
        if (how === 'Enter') assert.equal(await page.evaluate(() => document.activeElement.id), 'status');
      }
      await page.select('#depth', '24');
      // Nothing was downloaded of the stopped jobs.
      await new Promise((r) => setTimeout(r, 1500));
      const late = fs.readdirSync(downloads).filter((n) => /^stop/.test(n)
        && fs.statSync(path.join(downloads, n)).mtimeMs >= start - 1000);
      assert.deepEqual(late, []);

      // The new worker has the open files, the picture and the DCX file.
      await show('#files .file:nth-child(1) .thumbs', 5, 'stop.dcx, page 5');
      await page.click('#zoom-100');
      assertSamePixels(await viewPixels(), readPpm(fs.readFileSync(path.join(native, fs.readdirSync(native)[0]))),
        'page 5 after the stop');
      assert.ok((await downloadDcx()).equals(dcx), 'the DCX file as before the stops');
      const again = Date.now();
      await clickButton(await page.$('#pictures .thumbs > li'), 'Save as PCX');
      assert.ok((await nextDownload('stop-photo.pcx', again - 1000)).equals(fs.readFileSync(photoPcx)),
        'the picture saved after the stops as qxpcx import saves it');
      await clickButton(page, 'Undo adding page 2 of stop.dcx');
      assert.equal((await page.$$('#dcx-pages > li')).length, 1);

      // A file removed from the disk since it was chosen cannot be handed
      // to the new worker: it is closed, and the status says so.
      const gone = path.join(tmp, 'stop-gone.pcx');
      fs.copyFileSync(path.join(samples, sampleFiles.find((f) => f.endsWith('.pcx'))), gone);
      await openFiles([gone]);
      fs.unlinkSync(gone);
      await settled(async () => {
        await page.click('#export-all');
        await whileBusy(/^PNG of page \d+ of 60$/);
        await page.click('#stop');
      });
      await page.waitForFunction(() => document.getElementById('status-text').textContent
        .endsWith(' Closed, as it cannot be read again: stop-gone.pcx.'));
      assert.deepEqual(await page.$$eval('#files .file h3', (h) => h.map((e) => e.textContent)), ['stop.dcx']);
    });
  });

  test('opened as a file: address, without a server, the page works the same', async () => {
    const served = page;
    page = await browser.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    try {
      await page.goto(`file://${path.join(site, 'index.html')}`, { waitUntil: 'load' });
      await openFiles([path.join(samples, 'album.dcx')]);
      const out = path.join(tmp, 'from-file.ppm');
      qxpcx('export', path.join(samples, 'album.dcx'), '--page', '3', '-o', out);
      await show('#files .file:nth-child(1) .thumbs', 3, 'album.dcx, page 3');
      assertSamePixels(await viewPixels(), readPpm(fs.readFileSync(out)), 'album.dcx page 3');
      assert.deepEqual(errors, []);
    } finally {
      await page.close();
      page = served;
    }
  });

  test('a page deleted from the DCX file leaves none of its bytes in the download', async () => {
    // The secret: a picture whose coded rows are long runs of literals.
    const secret = path.join(tmp, 'secret.png');
    fs.writeFileSync(secret, encodePng(90, 40, (x, y) => [(x * 37 + y * 11) & 255, (x * 5 + y * 101) & 255, 77]));
    const plain = path.join(tmp, 'plain.png');
    fs.writeFileSync(plain, encodePng(50, 30, (x, y) => [x * 4, 200, y * 8]));
    qxpcx('import', secret, '-o', path.join(tmp, 'secret.pcx'), '--bpp', '24');
    const coded = fs.readFileSync(path.join(tmp, 'secret.pcx')).subarray(128);
    await inFreshPage(async () => {
      await openFiles([plain, secret]);
      const cards = await page.$$('#pictures .thumbs > li');
      await page.select('#depth', '24');
      await clickButton(cards[0], 'Add to DCX');
      await clickButton(cards[1], 'Add to DCX');
      await clickButton(cards[0], 'Add to DCX');
      const before = await downloadDcx();
      assert.ok(before.indexOf(coded.subarray(0, 64)) > 0, 'the secret is in the file before');
      await clickButton((await page.$$('#dcx-pages > li'))[1], '\u2715');
      const made = await downloadDcx();
      assert.equal(made.indexOf(coded.subarray(0, 16)), -1, 'a piece of the secret page is in the download');
      const file = path.join(tmp, 'no-secret.dcx');
      fs.writeFileSync(file, made);
      const report = checkJson(file);
      assert.equal(report.whole, true);
      assert.deepEqual(report.notes ?? [], []);
      assert.equal(JSON.parse(qxpcx('info', '--json', file))[0].page_list.length, 2);

      // Undo takes the delete back; Start over asks first, and is undone too.
      await clickButton(page, 'Undo deleting page 2');
      assert.equal(await statusText(), 'Undone: deleting page 2.');
      assert.ok((await downloadDcx()).equals(before), 'the file as before the delete');
      assert.equal(await page.$eval('#dcx-undo', (b) => b.disabled), true);
      for (const answer of ['dismiss', 'accept']) {
        page.once('dialog', (d) => d[answer]());
        await page.click('#dcx-new');
        if (answer === 'accept') await page.waitForFunction(() => !document.querySelector('#dcx-pages > li'));
        assert.equal((await page.$$('#dcx-pages > li')).length, answer === 'dismiss' ? 3 : 0);
      }
      await clickButton(page, 'Undo starting over');
      assert.equal((await page.$$('#dcx-pages > li')).length, 3);
    });
  });

  test('a 1-bit text page at fit is area-averaged; 100% and the zoom steps show it whole', async () => {
    const png = path.join(tmp, 'text.png');
    fs.writeFileSync(png, encodePng(1728, 2200, textPage(1728, 2200, 3)));
    const file = path.join(tmp, 'text.pcx');
    qxpcx('import', png, '-o', file, '--bpp', '1');
    qxpcx('export', file, '-o', path.join(tmp, 'text.ppm'));
    const native = readPpm(fs.readFileSync(path.join(tmp, 'text.ppm')));
    await inFreshPage(async () => {
      await openFiles([file]);
      await show('#files .file:nth-child(1) .thumbs', 1, 'text.pcx, page 1');
      const view = await page.$eval('#view', (c) => ({ w: c.width, h: c.height,
        cssW: c.getBoundingClientRect().width, cssH: c.getBoundingClientRect().height,
        room: c.parentElement.clientHeight }));
      // The whole page in the view, drawn one canvas pixel to one screen pixel.
      assert.ok(view.w < 1728 && view.h < 2200 && view.h <= view.room, JSON.stringify(view));
      assert.ok(Math.abs(view.cssW - view.w) < 1 && Math.abs(view.cssH - view.h) < 1, JSON.stringify(view));
      const got = await viewPixels();
      const want = areaAveraged(native, got.width, got.height);
      let worst = 0;
      for (let i = 0; i < want.rgb.length; ++i) worst = Math.max(worst, Math.abs(got.rgb[i] - want.rgb[i]));
      assert.ok(worst <= 1, `the fit view is off the area-averaged page by up to ${worst}`);
      // 100%: the page's own pixels.
      await page.click('#zoom-100');
      assertSamePixels(await viewPixels(), native, 'text.pcx at 100%');
      assert.equal(await page.$eval('#zoom-level', (e) => e.textContent), '100%');
      // A step in from 100% repeats the pixels; a step out from it reduces.
      await page.click('#zoom-in');
      assert.deepEqual(await page.$eval('#view', (c) => [c.width, c.getBoundingClientRect().width]), [1728, 3456]);
      await page.click('#zoom-out');
      await page.click('#zoom-out');
      assert.equal(await page.$eval('#view', (c) => c.width), 1152);
      await page.click('#zoom-fit');
      assert.equal(await page.$eval('#view', (c) => c.width), got.width);
    });
  });

  test('the keyboard alone opens a file, turns its pages and exports one', async () => {
    await inFreshPage(async () => {
      // Tab from the top reaches the drop area and the file input itself.
      const reached = [];
      for (let i = 0; i < 10 && !reached.includes('drop'); ++i) {
        await page.keyboard.press('Tab');
        reached.push(await page.evaluate(() => document.activeElement.id));
      }
      assert.equal(reached.at(-1), 'drop', `focus went: ${reached}`);
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.id), 'choose');
      await page.keyboard.down('Shift');
      await page.keyboard.press('Tab');
      await page.keyboard.up('Shift');
      for (const key of ['Enter', ' ']) {
        assert.equal(await page.evaluate(() => document.activeElement.id), 'drop', `before ${key}`);
        // The chooser is intercepted from before the key, whose default
        // would open it at once.
        const choosing = page.waitForFileChooser({ timeout: 5000 });
        await page.evaluate(() => new Promise((r) => requestAnimationFrame(r)));
        await page.keyboard.press(key);
        const chooser = await choosing.catch((e) => { throw new Error(`${JSON.stringify(key)}: ${e.message}`); });
        if (key === ' ') await chooser.cancel();
        else await settled(() => chooser.accept([path.join(samples, 'album.dcx')]));
      }
      // To the first page's thumbnail, and into the view.
      for (let i = 0; i < 10; ++i) {
        await page.keyboard.press('Tab');
        if (await page.evaluate(() => document.activeElement.matches('#files .card canvas'))) break;
      }
      await settled(() => page.keyboard.press('Enter'));
      assert.equal(await page.$eval('#view-title', (e) => e.textContent), 'album.dcx, page 1');
      for (const [key, title] of [['ArrowRight', 'page 2'], ['PageDown', 'page 3'], ['ArrowLeft', 'page 2']]) {
        await settled(() => page.keyboard.press(key));
        assert.equal(await page.$eval('#view-title', (e) => e.textContent), `album.dcx, ${title}`);
      }
      await page.focus('#next-page');
      await page.keyboard.press('Tab');
      const named = [];
      for (let i = 0; i < 12 && (await page.evaluate(() => document.activeElement.id)) !== 'export-page'; ++i) {
        named.push(await page.evaluate(() => document.activeElement.getAttribute('aria-label')
          || document.activeElement.textContent.trim()));
        await page.keyboard.press('Tab');
      }
      assert.ok(named.every((n) => n), `a control without a name: ${JSON.stringify(named)}`);
      const start = Date.now();
      await settled(() => page.keyboard.press('Enter'));
      const png = path.join(tmp, 'keyboard.png');
      fs.writeFileSync(png, await nextDownload('album-2.png', start - 1000));
      qxpcx('export', path.join(samples, 'album.dcx'), '--page', '2', '-o', path.join(tmp, 'keyboard.ppm'));
      assertSamePixels(decodePng(fs.readFileSync(png)), readPpm(fs.readFileSync(path.join(tmp, 'keyboard.ppm'))),
        'the exported page 2');
      // Every button and field of the page has a name.
      const nameless = await page.$$eval('button, input, select, [tabindex], [role=button]', (list) => list
        .filter((e) => !(e.getAttribute('aria-label') || e.labels?.length || e.textContent.trim()))
        .map((e) => e.outerHTML.slice(0, 80)));
      assert.deepEqual(nameless, []);
    });
  });

  test('a page above the pixel budget is refused unloaded; a closed file leaves the view', async () => {
    // 16000 x 16000 at 1 bit in 1 MB: 2000 bytes of a row in 32 runs.
    const header = Buffer.alloc(128);
    header.set([10, 5, 1, 1]);
    header.writeUInt16LE(15999, 8);
    header.writeUInt16LE(15999, 10);
    header.writeUInt16LE(72, 12);
    header.writeUInt16LE(72, 14);
    header.set([255, 255, 255], 19);
    header[65] = 1;
    header.writeUInt16LE(2000, 66);
    header.writeUInt16LE(1, 68);
    const row = [];
    for (let left = 2000; left > 0; left -= 63) row.push(0xc0 | Math.min(63, left), 0xff);
    const big = path.join(tmp, 'big.pcx');
    fs.writeFileSync(big, Buffer.concat([header, Buffer.alloc(16000 * row.length).fill(Buffer.from(row))]));
    const refusal = qxpcxFailure('export', big, '-o', path.join(tmp, 'big.png'))
      .replace(/^qxpcx: /, '').replace(tmp + path.sep, '').replace(/ \(--max-pixels.*\)$/, '');
    // And a header whose bounds give no pixels: no size, the tool's words.
    const bars = Buffer.from(fs.readFileSync(path.join(samples, 'bars-4bit.pcx')));
    bars.writeUInt16LE(10, 4);
    bars.writeUInt16LE(8, 8);
    const empty = path.join(tmp, 'empty.pcx');
    fs.writeFileSync(empty, bars);
    await inFreshPage(async () => {
      await openFiles([big, path.join(samples, 'album.dcx'), empty]);
      const card = await page.$('#files .file:nth-child(1) .thumbs > li');
      assert.equal(await card.$eval('.error', (e) => e.textContent), refusal);
      assert.equal(await card.$('canvas'), null);
      const none = await page.$$eval('#files .file:nth-child(3) .thumbs > li > div', (d) => d.map((e) => e.textContent));
      assert.deepEqual(none, ['page 1', qxpcxFailure('export', empty, '-o', path.join(tmp, 'empty.png'))
        .replace(/^qxpcx: [^:]*: /, '')]);
      // All its pages added at once, as qxpcx add adds them.
      await clickButton(await page.$('#files .file:nth-child(2)'), 'Add all to DCX');
      const added = path.join(tmp, 'added-all.dcx');
      qxpcx('add', path.join(samples, 'album.dcx'), added);
      assert.ok((await downloadDcx()).equals(fs.readFileSync(added)), 'the pages qxpcx add adds');
      await show('#files .file:nth-child(2) .thumbs', 2, 'album.dcx, page 2');
      await clickButton(await page.$('#files .file:nth-child(2)'), 'Close');
      assert.equal(await page.$eval('#view-title', (e) => e.textContent), 'No page chosen');
      assert.equal((await page.$$('#files .file')).length, 2);
    });
  });

  test('a 3000 x 3000 picture saves at 24 bits the first time, in a fresh page', async () => {
    // Its 27 MB of pixels grow the wasm memory while the save is set up.
    const png = path.join(tmp, 'large.png');
    fs.writeFileSync(png, encodePng(3000, 3000, (x, y) => [x & 255, y & 255, (x ^ y) & 255]));
    const want = path.join(tmp, 'large-native.pcx');
    qxpcx('import', png, '-o', want, '--bpp', '24');
    await inFreshPage(async () => {
      await openFiles([png]);
      await page.select('#depth', '24');
      const start = Date.now();
      await clickButton(await page.$('#pictures .thumbs > li'), 'Save as PCX');
      assert.equal(await statusText(), 'Ready.');
      const made = await nextDownload('large.pcx', start - 1000);
      assert.ok(made.equals(fs.readFileSync(want)), 'the bytes qxpcx import writes');
      // At 8 bits its colours are fitted first, with progress on the way.
      await page.select('#depth', '8');
      const seen = new Set();
      const watching = setInterval(async () => {
        const state = await page.evaluate(() => ({ shown: !document.getElementById('progress').hidden,
          value: document.getElementById('progress').value, text: document.getElementById('status-text').textContent }))
          .catch(() => ({}));
        if (state.shown && /fitting its colours to 256/.test(state.text)) seen.add(state.value);
      }, 20);
      const again = Date.now();
      await clickButton(await page.$('#pictures .thumbs > li'), 'Save as PCX');
      clearInterval(watching);
      const eight = path.join(tmp, 'large-8.pcx');
      fs.writeFileSync(eight, await nextDownload('large.pcx', again - 1000));
      assert.equal(JSON.parse(qxpcx('info', '--json', eight))[0].page_list[0].bits_per_pixel, 8);
      assert.ok(seen.size >= 3, `progress values seen: ${[...seen]}`);
    });
  });

  test('damaged files: what qxpcx check says of each page, and the module refusal', async () => {
    const cut = path.join(tmp, 'cut.pcx');
    fs.writeFileSync(cut, fs.readFileSync(path.join(samples, 'bars-4bit.pcx')).subarray(0, 100));
    const short = path.join(tmp, 'short.pcx'); // the data ends early, the trailer is gone
    fs.writeFileSync(short, fs.readFileSync(path.join(samples, 'wheel-8bit.pcx')).subarray(0, 1500));
    const album = Buffer.from(fs.readFileSync(path.join(samples, 'album.dcx')));
    album.writeUInt32LE(album.length + 1000, 8); // page 2 past the end of the file
    const bad = path.join(tmp, 'bad-page.dcx');
    fs.writeFileSync(bad, album);
    const gradient = fs.readFileSync(path.join(samples, 'gradient-24bit.pcx'));
    const half = path.join(tmp, 'half.pcx'); // the data ends in row 22
    fs.writeFileSync(half, gradient.subarray(0, gradient.length >> 1));
    const files = [cut, short, bad, half];
    // A file that is no picture, among them: every file is tried, and each
    // that cannot be opened is named.
    const broken = path.join(tmp, 'broken.png');
    fs.writeFileSync(broken, Buffer.from('\x89PNG\r\n\x1a\n and no more', 'latin1'));
    await dropFiles([broken, ...files]);
    const toolSays = (...args) => qxpcxFailure(...args).replace(/^qxpcx: [^:]*: /, '');
    assert.equal(await statusText(), '2 of 5 files could not be opened: broken.png: not a picture this '
      + `browser can read; cut.pcx: ${toolSays('export', cut, '-o', path.join(tmp, 'cut.png'))}`);

    const blocks = (await page.$$('#files .file')).slice(-files.length);
    for (let i = 0; i < files.length; ++i) {
      // qxpcx check's lines but "ok", without the file name before them.
      let native;
      try {
        native = qxpcx('check', files[i]);
        assert.fail(`qxpcx check ${files[i]} finds nothing`);
      } catch (e) {
        native = e.stdout;
      }
      // The tool's hint names a command of its own (repair), not a finding.
      const want = native.split('\n').filter((l) => l && !l.endsWith(': ok') && !l.startsWith(`${files[i]}: hint: `))
        .map((l) => l.slice(files[i].length + 2));
      assert.ok(want.length > 0, native);
      const got = await blocks[i].$$eval('.check li', (items) => items.map((e) => e.textContent));
      assert.deepEqual(got, want, path.basename(files[i]));
    }

    // The module refuses the cut file and the page past the end; it loads
    // the short page, rows and all.
    assert.equal(await blocks[0].$eval('p.error', (e) => e.textContent),
      toolSays('export', cut, '-o', path.join(tmp, 'cut.png')));
    assert.equal((await blocks[1].$$('.thumbs > li canvas')).length, 1);
    const errors = await blocks[2].$$eval('.thumbs > li', (cards) =>
      cards.map((c) => c.querySelector('.error')?.textContent ?? null));
    assert.equal(errors.length, 4);
    assert.deepEqual(errors.map((e) => e === null), [true, false, true, true]);
    assert.equal(errors[1], toolSays('export', bad, '--page', '2', '-o', path.join(tmp, 'bad.png')));
    // The 8-bit page without its trailer and the page whose data end early
    // are shown as damaged, and refused for the DCX file as qxpcx add
    // refuses them, and for export as qxpcx export does.
    const pagesBefore = (await page.$$('#dcx-pages > li')).length;
    for (const [block, file, fault] of [[blocks[1], short, /^damaged: the 256-colour palette trailer is missing/],
      [blocks[3], half, /^damaged: the data ends in row 22 of 45$/]]) {
      const card = await block.$('.thumbs > li');
      assert.match(await card.$eval('.error', (e) => e.textContent), fault);
      const name = path.basename(file);
      await clickButton(card, 'Add to DCX');
      const refusal = qxpcxFailure('add', file, path.join(tmp, 'refused.dcx'));
      assert.equal(await statusText(), refusal.replace(/^qxpcx: /, '').replace(file, name));
      assert.equal((await page.$$('#dcx-pages > li')).length, pagesBefore);
      const index = await block.evaluate((e) => [...e.parentElement.children].indexOf(e) + 1);
      await show(`#files .file:nth-child(${index}) .thumbs`, 1, `${name}, page 1`);
      await settled(() => page.click('#export-page'));
      const exportRefusal = qxpcxFailure('export', file, '-o', path.join(tmp, 'refused.png'));
      assert.equal(await statusText(), exportRefusal.replace(/^qxpcx: /, '').replace(file, name));
      await settled(() => page.click('#export-all'));
      assert.equal(await statusText(), `${path.parse(name).name}.zip not written; left out: `
        + exportRefusal.replace(/^qxpcx: /, '').replace(file, name));
    }
    await blocks[0].evaluate((e) => e.scrollIntoView());
    await page.screenshot({ path: path.join(shots, 'damaged.png') });
  });
  test('asked to salvage, a page whose data end early is exported as qxpcx export --salvage writes it', async () => {
    const gradient = fs.readFileSync(path.join(samples, 'gradient-24bit.pcx'));
    const half = path.join(tmp, 'half.pcx');
    fs.writeFileSync(half, gradient.subarray(0, gradient.length >> 1));
    await inFreshPage(async () => {
      await openFiles([half]);
      await show('#files .file:nth-child(1) .thumbs', 1, 'half.pcx, page 1');
      assert.deepEqual(await page.$eval('#info tr', (r) => [r.cells[0].textContent, r.cells[1].textContent]),
        ['Damaged', 'the data ends in row 22 of 45']);
      // Refused at first, as qxpcx export refuses it.
      await settled(() => page.click('#export-page'));
      assert.match(await statusText(), /^half.pcx: page 1: the data ends in row 22 of 45$/);
      // Salvaged, it is what export --salvage writes, and the status says so
      // as its warning does.
      await page.click('#salvage');
      const start = Date.now();
      await settled(() => page.click('#export-page'));
      let warning;
      try {
        qxpcx('export', half, '--salvage', '-o', path.join(tmp, 'half-salvaged.ppm'));
        assert.fail('export --salvage warns of nothing');
      } catch (e) {
        assert.equal(e.status, 3);
        warning = e.stderr.trim().replace(/^qxpcx: warning: /, '').replace(half, 'half.pcx');
      }
      assert.equal(await statusText(), `${warning}.`);
      assertSamePixels(decodePng(await nextDownload('half-1.png', start - 1000)),
        readPpm(fs.readFileSync(path.join(tmp, 'half-salvaged.ppm'))), 'the salvaged page');
    });
  });

  test('at 1280 and 390 pixels wide, in light and dark, nothing is wider than the window', async () => {
    // The page as the suite left it: files, pictures, DCX pages, a page shown.
    await show('#files .file:nth-child(1) .thumbs', 3, `${sampleFiles[0]}, page 3`);
    for (const [width, height] of [[1280, 900], [390, 844]]) {
      // Firefox takes no emulated colour scheme from puppeteer (a CDP call).
      for (const scheme of firefox ? ['light'] : ['light', 'dark']) {
        await page.setViewport({ width, height, deviceScaleFactor: width < 600 ? 2 : 1 });
        if (!firefox) await page.emulateMediaFeatures([{ name: 'prefers-color-scheme', value: scheme }]);
        const wide = await page.evaluate(() => {
          // Elements that reach past the window, but for those inside a box
          // that scrolls or clips them (the view), and the hidden file input.
          const clipped = (e) => {
            for (let a = e.parentElement; a && a !== document.body; a = a.parentElement)
              if (getComputedStyle(a).overflowX !== 'visible') return true;
            return false;
          };
          return [...document.body.querySelectorAll('*')]
            .filter((e) => e.getBoundingClientRect().right > innerWidth + 0.5 && !clipped(e)
              && !e.classList.contains('visually-hidden'))
            .map((e) => `${e.tagName.toLowerCase()}#${e.id}.${e.className}: ${e.getBoundingClientRect().right}`)
            .concat(document.documentElement.scrollWidth > innerWidth
              ? [`the document is ${document.documentElement.scrollWidth} wide`] : []);
        });
        assert.deepEqual(wide, [], `${width} px, ${scheme}`);
        const background = await page.$eval('body', (b) => getComputedStyle(b).backgroundColor);
        const [r] = background.match(/\d+/g).map(Number);
        assert.ok(scheme === 'dark' ? r < 64 : r > 192, `${scheme}: the background is ${background}`);
        await page.screenshot({ path: path.join(shots, `layout-${width}-${scheme}.png`), fullPage: width < 600 });
      }
    }
    // The view in sight after a page is chosen low on a phone's page.
    const last = (await page.$$('#files .file')).length;
    await show(`#files .file:nth-child(${last}) .thumbs`, 1, 'half.pcx, page 1');
    const top = await page.$eval('#view-panel', (e) => e.getBoundingClientRect().top);
    assert.ok(top >= 0 && top < 200, `the view's top is at ${top}`);
    await page.screenshot({ path: path.join(shots, 'layout-390-view.png') });
    if (!firefox) await page.emulateMediaFeatures([]);
    await page.setViewport({ width: 1280, height: 900 });
  });
});
