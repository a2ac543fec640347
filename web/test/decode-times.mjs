// The time to decode the benchmark's four 8000 x 6000 pages in Chromium
// (the wasm build, in the page's worker) and natively, side by side, as a
// Markdown table. Each figure is the fastest of REPEATS loads of the page at
// its own depth: by the module alone into one bitmap allocated beforehand
// (decode), and through the embedding library's qxpcx_load into one caller
// buffer, as the page loads; and the fastest of REPEATS saves of the page,
// loaded at its own depth, as a new PCX file in the worker's in-memory file
// system (qxpcx_save).
//
//     node web/test/decode-times.mjs [REPEATS]
// Environment as for browser.test.mjs, and QXPCX_DECODE_TIMES (default
// build/bench/qxpcx_decode_times).
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { startServer } from './server.mjs';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const site = path.resolve(root, process.env.QXPCX_SITE || 'build-web/site');
const native = path.resolve(root, process.env.QXPCX_DECODE_TIMES || 'build/bench/qxpcx_decode_times');
const repeats = Number(process.argv[2] || 5);

const folder = fs.mkdtempSync(path.join(fs.existsSync('/dev/shm') ? '/dev/shm' : os.tmpdir(), 'qxpcx-times-'));
let server, browser;
try {
  const lines = execFileSync(native, [folder, String(repeats)], { encoding: 'utf8' }).trim().split('\n');
  const pages = lines.map((l) => {
    const [kind, file, load, decode] = l.split(' ');
    return { kind, name: path.basename(file), native: { load: Number(load), decode: Number(decode) },
      bytes: fs.statSync(file).size };
  });
  server = await startServer(site, { '/bench/': folder });
  browser = await puppeteer.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
  });
  const page = await browser.newPage();
  // The page's policy lets it fetch nothing; the benchmark's pages are
  // fetched from the server's /bench/ all the same.
  await page.setBypassCSP(true);
  await page.goto(`${server.url}/index.html`, { waitUntil: 'load' });
  for (const p of pages) {
    p.browser = await page.evaluate(async (name, n) => {
      const bytes = await (await fetch(`/bench/${name}`)).arrayBuffer();
      const answer = await ask('timeLoads', { files: [bytes], repeats: n }, [bytes]);
      return answer.times[0];
    }, p.name, repeats);
  }
  const version = await browser.version();
  const f = (v, w) => v.toFixed(1).padStart(w);
  console.log(`8000 x 6000 pages, fastest of ${repeats} loads, ms (${version}; ${os.cpus()[0].model})`);
  console.log('');
  console.log('| page | coded MB | decode: native | decode: Chromium | ratio | qxpcx_load: native | qxpcx_load: Chromium | qxpcx_save: Chromium |');
  console.log('|---|---:|---:|---:|---:|---:|---:|---:|');
  for (const p of pages) {
    console.log(`| ${p.kind} | ${f(p.bytes / 1e6, 0)} | ${f(p.native.decode, 0)} | ${f(p.browser.decode, 0)} | `
      + `${(p.browser.decode / p.native.decode).toFixed(2)} | ${f(p.native.load, 0)} | ${f(p.browser.load, 0)} | `
      + `${f(p.browser.save, 0)} |`);
  }
} finally {
  await browser?.close();
  await server?.close();
  fs.rmSync(folder, { recursive: true, force: true });
}
