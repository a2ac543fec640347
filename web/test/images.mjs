// Pictures for the tests: a PNG writer for made-up RGB pictures, and a
// reader of the binary PPM files the native tool exports.
import zlib from 'node:zlib';

const CRC = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});

function crc32(buf) {
  let c = -1;
  for (const b of buf) c = CRC[(c ^ b) & 255] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

// An 8-bit PNG whose pixel x, y is colour(x, y): [r, g, b] (an RGB file),
// or [r, g, b, a] when `alpha` (an RGBA file).
export function encodePng(width, height, colour, alpha = false) {
  const channels = alpha ? 4 : 3;
  const raw = Buffer.alloc((width * channels + 1) * height);
  for (let y = 0; y < height; ++y) {
    for (let x = 0; x < width; ++x) {
      const at = y * (width * channels + 1) + 1 + channels * x;
      colour(x, y).forEach((v, k) => { raw[at + k] = v & 255; });
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, alpha ? 6 : 2, 0, 0, 0], 8);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// {width, height, rgb} of a P6 file with maximum 255.
export function readPpm(buf) {
  const text = buf.subarray(0, 64).toString('latin1');
  const m = text.match(/^P6\s+(\d+)\s+(\d+)\s+255\s/);
  if (!m) throw new Error('not a P6 file of 8-bit samples');
  const width = Number(m[1]), height = Number(m[2]);
  return { width, height, rgb: buf.subarray(m[0].length, m[0].length + width * height * 3) };
}
