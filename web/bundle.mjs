// bundle.mjs - the page's worker as one script: the wasm program's runtime
// and its binary (as base64 text, QXPCX_WASM), the records' layout
// (layout.cpp), the quantizer, the ZIP writer and the worker's own code,
// handed to the page as a string that it starts as a worker from a blob.
// The page then needs no request of its own, so it works from a file:
// address as from a server.
//
//     node bundle.mjs OUT.js qxpcx.js qxpcx.wasm qxpcx-layout.js quantize.js zip.js worker.js
import fs from 'node:fs';

const [out, ...parts] = process.argv.slice(2);
const source = parts.map((p) => (p.endsWith('.wasm')
  ? `const QXPCX_WASM = '${fs.readFileSync(p).toString('base64')}';`
  : fs.readFileSync(p, 'utf8'))).join('\n;\n');
fs.writeFileSync(out, `// Made by web/bundle.mjs from ${parts.map((p) => p.split('/').pop()).join(', ')}.\n`
  + `self.QXPCX_WORKER_SOURCE = ${JSON.stringify(source)};\n`);
