// quantize.js - a palette for pictures with more colours than a 4- or 8-bit
// page holds: median cut over the picture's colours, then Floyd-Steinberg
// error diffusion onto that palette. Pictures that fit are left alone, so the
// host's exact conversion handles them as the native tool does.
'use strict';

// Null when the picture has at most maxColours colours; else
// {indices: one byte per pixel, palette: red, green, blue triples}.
// `progress(rowsDone, rows)`, when given, is told of the diffusion's rows.
function quantizeIfNeeded(rgb, width, height, maxColours, progress = null) {
  const n = width * height;
  const counts = new Map();
  for (let i = 0; i < n; ++i) {
    const c = (rgb[3 * i] << 16) | (rgb[3 * i + 1] << 8) | rgb[3 * i + 2];
    counts.set(c, (counts.get(c) || 0) + 1);
  }
  if (counts.size <= maxColours) return null;
  const palette = medianCut(counts, maxColours);
  return { indices: diffuse(rgb, width, height, palette, progress), palette };
}

// Splits the colour cube, weighted by pixel counts, into at most `wanted`
// boxes, always the box with the widest channel range times its weight; each
// box's weighted mean is one palette colour.
function medianCut(counts, wanted) {
  const colours = Array.from(counts.keys());
  const weights = colours.map((c) => counts.get(c));
  const channel = (c, k) => (c >> (16 - 8 * k)) & 255;
  const box = (items) => {
    let best = -1, axis = 0, weight = 0;
    for (const i of items) weight += weights[i];
    for (let k = 0; k < 3; ++k) {
      let lo = 255, hi = 0;
      for (const i of items) {
        const v = channel(colours[i], k);
        if (v < lo) lo = v;
        if (v > hi) hi = v;
      }
      if (hi - lo > best) { best = hi - lo; axis = k; }
    }
    return { items, axis, range: best, score: best * weight, weight };
  };
  const boxes = [box(colours.map((_, i) => i))];
  while (boxes.length < wanted) {
    let pick = -1;
    for (let b = 0; b < boxes.length; ++b)
      if (boxes[b].range > 0 && (pick < 0 || boxes[b].score > boxes[pick].score)) pick = b;
    if (pick < 0) break;
    const { items, axis, weight } = boxes[pick];
    items.sort((a, b) => channel(colours[a], axis) - channel(colours[b], axis));
    let half = 0, cut = 0;
    while (cut < items.length - 1 && half + weights[items[cut]] <= weight / 2)
      half += weights[items[cut++]];
    if (cut === 0) cut = 1;
    boxes.splice(pick, 1, box(items.slice(0, cut)), box(items.slice(cut)));
  }
  const palette = new Uint8Array(boxes.length * 3);
  boxes.forEach((b, p) => {
    for (let k = 0; k < 3; ++k) {
      let sum = 0;
      for (const i of b.items) sum += channel(colours[i], k) * weights[i];
      palette[3 * p + k] = Math.round(sum / b.weight);
    }
  });
  return palette;
}

function nearest(palette, r, g, b) {
  let best = 0, bestD = Infinity;
  for (let p = 0; p < palette.length / 3; ++p) {
    const dr = palette[3 * p] - r, dg = palette[3 * p + 1] - g, db = palette[3 * p + 2] - b;
    const d = dr * dr + dg * dg + db * db;
    if (d < bestD) { bestD = d; best = p; }
  }
  return best;
}

function diffuse(rgb, width, height, palette, progress) {
  const indices = new Uint8Array(width * height);
  let cur = new Float32Array((width + 2) * 3);
  let next = new Float32Array((width + 2) * 3);
  const cache = new Map();
  for (let y = 0; y < height; ++y) {
    if (progress && y % 64 === 0) progress(y, height);
    for (let x = 0; x < width; ++x) {
      const i = y * width + x;
      const e = 3 * (x + 1);
      const want = [0, 1, 2].map((k) =>
        Math.min(255, Math.max(0, Math.round(rgb[3 * i + k] + cur[e + k]))));
      const key = (want[0] << 16) | (want[1] << 8) | want[2];
      let p = cache.get(key);
      if (p === undefined) {
        p = nearest(palette, want[0], want[1], want[2]);
        cache.set(key, p);
      }
      indices[i] = p;
      for (let k = 0; k < 3; ++k) {
        const err = want[k] - palette[3 * p + k];
        cur[e + 3 + k] += (err * 7) / 16;
        next[e - 3 + k] += (err * 3) / 16;
        next[e + k] += (err * 5) / 16;
        next[e + 3 + k] += err / 16;
      }
    }
    [cur, next] = [next, cur];
    next.fill(0);
  }
  return indices;
}

if (typeof module !== 'undefined') module.exports = { quantizeIfNeeded };
