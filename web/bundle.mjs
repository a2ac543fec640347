// bundle.mjs - the page's worker as one script: the wasm program (with its
// binary inline), the records' layout (layout.cpp), the quantizer, the
// ZIP writer and the worker's own code, handed to the page
// as a string that it starts as a worker from a blob. The page then needs no
// request of its own, so it works from a file: address as from a server.
//
//     node bundle.mjs OUT.js qxpcx.js qxpcx-layout.js quantize.js zip.js worker.js
import fs from 'node:fs';

const [out, ...parts] = process.argv.slice(2);
const source = parts.map((p) => fs.readFileSync(p, 'utf8')).join('\n;\n');
fs.writeFileSync(out, `// Made by web/bundle.mjs from ${parts.map((p) => p.split('/').pop()).join(', ')}.\n`
  + `self.QXPCX_WORKER_SOURCE = ${JSON.stringify(source)};\n`);
