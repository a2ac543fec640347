// page-times.mjs - the times a person waits in the page for open, edit and
// save, beside the qxpcx tool's for the same work, on this machine:
//   open: a 60-page fax (1728 x 2200, 1 bit) until every thumbnail shows,
//         against qxpcx info, check and export --all (to PBM);
//   edit: deleting page 1 of that fax assembled in the page, until the DCX
//         panel shows the pages again, against qxpcx delete;
//   save: an 8000 x 6000 photograph saved as PCX at 24 and 8 bits, until
//         the download, against qxpcx import --bpp.
// Wall-clock milliseconds, one run each (the page's include the browser's
// work on its thread). Run after make build and make web:
//     node web/test/page-times.mjs
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { startServer } from './server.mjs';
import { encodePng } from './images.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const site = path.join(root, 'build-web/site');
const tool = path.join(root, 'build/qxpcx');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qxpcx-times-'));
const downloads = path.join(tmp, 'downloads');
fs.mkdirSync(downloads);

function timed(fn) {
  const start = performance.now();
  fn();
  return performance.now() - start;
}
const run = (...args) => execFileSync(tool, args, { stdio: ['ignore', 'ignore', 'ignore'] });
const runQuiet = (...args) => timed(() => { try { run(...args); } catch (e) { /* a status of its own */ } });

// The pictures: fax lines of text-like strokes, and a photograph-like field
// of smooth colour with fine texture.
const faxPng = path.join(tmp, 'fax.png');
fs.writeFileSync(faxPng, encodePng(1728, 2200, (x, y) =>
  ((y % 40 < 12) && ((x * 7 + (y >> 3) * 13) % 11 > 3) && x > 100 && x < 1600 ? [0, 0, 0] : [255, 255, 255])));
const fax = path.join(tmp, 'fax.dcx');
run('add', ...Array(60).fill(faxPng), fax, '--bpp', '1');
const photoPng = path.join(tmp, 'photo.png');
fs.writeFileSync(photoPng, encodePng(8000, 6000, (x, y) =>
  [(x >> 5) + ((x * y) & 7), (y >> 5) + ((x ^ y) & 7), ((x + y) >> 6) + ((x * 3 + y) & 15)]));

const server = await startServer(site);
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  downloadBehavior: { policy: 'allow', downloadPath: downloads },
  protocolTimeout: 600000,
});
const page = await browser.newPage();
await page.setViewport({ width: 1280, height: 900 });
await page.goto(`${server.url}/index.html`, { waitUntil: 'load' });

async function settled(action) {
  const before = await page.$eval('body', (b) => Number(b.dataset.finished || 0));
  const start = performance.now();
  await action();
  await page.waitForFunction((n) => Number(document.body.dataset.finished || 0) > n
    && document.body.getAttribute('aria-busy') === 'false', { timeout: 600000, polling: 20 }, before);
  return performance.now() - start;
}

async function clickButton(scope, text) {
  for (const b of await scope.$$('button'))
    if ((await b.evaluate((e) => e.textContent)) === text) return settled(() => b.click());
  throw new Error(`no button ${text}`);
}

const rows = [];
rows.push(['open: 60-page fax', await settled(async () => (await page.$('#choose')).uploadFile(fax)),
  `info ${runQuiet('info', fax).toFixed(0)}, check ${runQuiet('check', fax).toFixed(0)}, `
  + `export --all ${runQuiet('export', fax, '--all', '-d', tmp, '--format', 'pbm').toFixed(0)}`]);

// The fax assembled in the page: every page added in one request.
await settled(() => page.evaluate(() => editDcx(Array.from({ length: 60 }, (_, i) =>
  ({ kind: 'add', source: { file: [...openFiles.keys()][0], page: i + 1 }, mode: 'append' })), 'adding')));
const copy = path.join(tmp, 'edit.dcx');
fs.copyFileSync(fax, copy);
rows.push(['edit: delete page 1 of 60', await clickButton((await page.$$('#dcx-pages > li'))[0], '\u2715'),
  `delete ${runQuiet('delete', copy, '--page', '1').toFixed(0)}`]);

await settled(async () => (await page.$('#choose')).uploadFile(photoPng));
const card = await page.$('#pictures .thumbs > li');
for (const bits of [24, 8]) {
  await page.select('#depth', String(bits));
  const ms = await clickButton(card, 'Save as PCX');
  rows.push([`save: 8000 x 6000 photo at ${bits} bits`, ms,
    `import --bpp ${bits} ${runQuiet('import', photoPng, '-o', path.join(tmp, `p${bits}.pcx`), '--bpp', String(bits)).toFixed(0)}`]);
}

console.log('| work | page (ms) | qxpcx (ms) |\n|---|---:|---|');
for (const [what, ms, native] of rows) console.log(`| ${what} | ${ms.toFixed(0)} | ${native} |`);
await browser.close();
await server.close();
fs.rmSync(tmp, { recursive: true, force: true });
