#!/usr/bin/python3
"""make_inputs.py DIR - the inputs of the conversion benchmark: DIR/fax-NN.pbm,
25 fax pages (1728 x 1143, lines of word-like blocks), and DIR/art-NNN.ppm,
200 pictures of 800 x 600 (gradients and shapes), as raw PBM and PPM."""
import os
import random
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
rnd = random.Random(17)

W, H = 1728, 1143
for n in range(25):
    rows = [bytearray(W // 8) for _ in range(H)]
    y = 60
    while y < H - 60:
        x = 80 + rnd.randrange(40)
        while x < W - 120:
            word = rnd.randrange(24, 140)
            for yy in range(y, y + 18):
                r = rows[yy]
                for xx in range(x, min(x + word, W - 80)):
                    if (xx * 7 + yy * 3 + n) % 5:  # letters, not solid bars
                        r[xx >> 3] |= 0x80 >> (xx & 7)
            x += word + 14
        y += 30 + rnd.randrange(8)
    with open(os.path.join(out, "fax-%02d.pbm" % n), "wb") as f:
        f.write(b"P4\n%d %d\n" % (W, H))
        for r in rows:
            f.write(bytes(r))

AW, AH = 800, 600
for n in range(200):
    a, b, c = rnd.randrange(256), rnd.randrange(256), rnd.randrange(256)
    cx, cy, rad = rnd.randrange(AW), rnd.randrange(AH), rnd.randrange(60, 250)
    pixels = bytearray(AW * AH * 3)
    i = 0
    for y in range(AH):
        for x in range(AW):
            dx, dy = x - cx, y - cy
            if dx * dx + dy * dy < rad * rad:
                pixels[i:i + 3] = bytes((c, a, b))
            else:
                pixels[i:i + 3] = bytes(((a + x // 4) & 255, (b + y // 3) & 255, (c + (x + y) // 8) & 255))
            i += 3
    with open(os.path.join(out, "art-%03d.ppm" % n), "wb") as f:
        f.write(b"P6\n%d %d\n255\n" % (AW, AH))
        f.write(pixels)
