// close-memory.mjs - what opening and closing files costs: the resident
// memory of Chromium's renderer processes (the page and its worker) before
// any file, at the most while 20 copies of a 10.8 MB DCX file (1700 x 1700
// noise at 24 bits) open, with them open, and after closing them all, first
// as the page leaves it and then after a garbage collection forced in the
// page and its worker (--expose-gc, for this measurement only: V8 collects
// an idle worker's heap only at its next allocations); then the same for one
// large file (4000 x 4000 noise, 60 MB). After make build and make web:
//     node web/test/close-memory.mjs
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { startServer } from './server.mjs';
import { encodePng } from './images.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'qxpcx-memory-'));
let seed = 1;
const noise = () => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff) >> 16) & 255;
fs.writeFileSync(path.join(tmp, 'noise.png'), encodePng(1700, 1700, () => [noise(), noise(), noise()]));
const files = [];
for (let i = 0; i < 20; ++i) {
  files.push(path.join(tmp, `noise-${i}.dcx`));
  execFileSync(path.join(root, 'build/qxpcx'), ['add', path.join(tmp, 'noise.png'), files[i], '--bpp', '24']);
}
fs.writeFileSync(path.join(tmp, 'large.png'), encodePng(4000, 4000, () => [noise(), noise(), noise()]));
const large = path.join(tmp, 'large.pcx');
execFileSync(path.join(root, 'build/qxpcx'), ['import', path.join(tmp, 'large.png'), '-o', large, '--bpp', '24']);

const server = await startServer(path.resolve(root, process.env.QXPCX_SITE || 'build-web/site'));
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || '/usr/bin/chromium', headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--js-flags=--expose-gc'],
});
const page = await browser.newPage();
await page.goto(`${server.url}/index.html`, { waitUntil: 'load' });

// The renderers' resident megabytes: every process below the browser's.
function renderers() {
  const rows = execFileSync('ps', ['-eo', 'pid=,ppid=,rss=,args='], { encoding: 'utf8' })
    .split('\n').map((l) => l.trim().split(/\s+/)).filter((r) => r.length > 3);
  const below = new Set([String(browser.process().pid)]);
  for (let grew = true; grew;) {
    grew = false;
    for (const r of rows) if (below.has(r[1]) && !below.has(r[0])) { below.add(r[0]); grew = true; }
  }
  return Math.round(rows.filter((r) => below.has(r[0]) && r.includes('--type=renderer'))
    .reduce((n, r) => n + Number(r[2]), 0) / 1024);
}

async function settled(action) {
  const n = await page.$eval('body', (b) => Number(b.dataset.finished || 0));
  await action();
  await page.waitForFunction((m) => Number(document.body.dataset.finished || 0) > m
    && document.body.getAttribute('aria-busy') === 'false', { timeout: 300000 }, n);
}

// The most the renderers held while `action` ran, sampled every 50 ms.
async function peak(action) {
  let most = renderers();
  const timer = setInterval(() => { most = Math.max(most, renderers()); }, 50);
  try {
    await action();
  } finally {
    clearInterval(timer);
  }
  return Math.max(most, renderers());
}

async function openAndClose(list, what) {
  console.log(`before: ${renderers()} MB`);
  const most = await peak(() => settled(async () => (await page.$('#choose')).uploadFile(...list)));
  console.log(`${what}: at the most while opening ${most} MB, open ${renderers()} MB`);
  for (const _ of list) await settled(async () => (await page.$('#files .file .file-head button:last-child')).click());
  await new Promise((r) => setTimeout(r, 2000));
  console.log(`all closed: ${renderers()} MB`);
  await page.evaluate(() => self.gc());
  for (const w of page.workers()) await w.evaluate(() => self.gc());
  await new Promise((r) => setTimeout(r, 2000));
  console.log(`all closed, after a collection: ${renderers()} MB`);
}

const mb = (f) => (fs.statSync(f).size / 1e6).toFixed(1);
await openAndClose(files, `20 files of ${mb(files[0])} MB`);
await openAndClose([large], `one file of ${mb(large)} MB`);
await browser.close();
await server.close();
fs.rmSync(tmp, { recursive: true, force: true });
