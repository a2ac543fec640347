// zip.js - a ZIP file of stored entries, for "Export all": the pages' PNG
// files are deflated already, so they are stored as they are, each with its
// CRC-32. Names are UTF-8 (flag bit 11). A file past what the format's 32-bit
// fields hold (4 GiB, 65535 entries) is refused: ZIP64 is not written.
'use strict';

const ZIP_CRC = new Int32Array(256).map((_, n) => {
  let c = n;
  for (let k = 0; k < 8; ++k) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c;
});

function zipCrc32(bytes) {
  let c = -1;
  for (let i = 0; i < bytes.length; ++i) c = ZIP_CRC[(c ^ bytes[i]) & 255] ^ (c >>> 8);
  return (c ^ -1) >>> 0;
}

class ZipWriter {
  constructor() {
    this.parts = [];
    this.central = [];
    this.offset = 0;
    const now = new Date();
    // MS-DOS time and date, local time, in 2-second steps.
    this.time = (now.getHours() << 11) | (now.getMinutes() << 5) | (now.getSeconds() >> 1);
    this.date = (Math.max(0, now.getFullYear() - 1980) << 9) | ((now.getMonth() + 1) << 5) | now.getDate();
  }

  // The fields both headers share: version needed, flags, method, time,
  // date, CRC-32, sizes, name length.
  common(view, at, crc, size, nameLength) {
    view.setUint16(at, 20, true);
    view.setUint16(at + 2, 0x0800, true);
    view.setUint16(at + 4, 0, true);
    view.setUint16(at + 6, this.time, true);
    view.setUint16(at + 8, this.date, true);
    view.setUint32(at + 10, crc, true);
    view.setUint32(at + 14, size, true);
    view.setUint32(at + 18, size, true);
    view.setUint16(at + 22, nameLength, true);
  }

  add(name, bytes) {
    const nameBytes = new TextEncoder().encode(name);
    if (this.central.length === 0xffff || this.offset + 30 + nameBytes.length + bytes.length > 0xffffffff)
      throw new Error('too much for one ZIP file (4 GiB, 65535 files)');
    const crc = zipCrc32(bytes);
    const local = new Uint8Array(30 + nameBytes.length);
    const lv = new DataView(local.buffer);
    lv.setUint32(0, 0x04034b50, true);
    this.common(lv, 4, crc, bytes.length, nameBytes.length);
    local.set(nameBytes, 30);
    const entry = new Uint8Array(46 + nameBytes.length);
    const cv = new DataView(entry.buffer);
    cv.setUint32(0, 0x02014b50, true);
    cv.setUint16(4, 20, true); // made by: version 2.0
    this.common(cv, 6, crc, bytes.length, nameBytes.length);
    cv.setUint32(42, this.offset, true);
    entry.set(nameBytes, 46);
    this.parts.push(local, bytes);
    this.central.push(entry);
    this.offset += local.length + bytes.length;
  }

  blob() {
    const size = this.central.reduce((n, e) => n + e.length, 0);
    if (this.offset + size > 0xffffffff) throw new Error('too much for one ZIP file (4 GiB)');
    const end = new Uint8Array(22);
    const ev = new DataView(end.buffer);
    ev.setUint32(0, 0x06054b50, true);
    ev.setUint16(8, this.central.length, true);
    ev.setUint16(10, this.central.length, true);
    ev.setUint32(12, size, true);
    ev.setUint32(16, this.offset, true);
    return new Blob([...this.parts, ...this.central, end], { type: 'application/zip' });
  }
}
