#!/usr/bin/python3
"""Interop suite: this module against independent PCX/DCX readers and writers.

Both directions run twice: through the suite's driver (tests/interop/
driver.cpp: the entry points with an exact conversion) and through the qxpcx
tool (PNG in and out, the host's conversions).

Written here, read there: pictures at 1, 4, 8 and 24 bits, odd and even
widths, are saved by the module as PCX files and as the pages of one DCX file;
every peer that reads the kind decodes them and must give the picture saved,
unless a row of KNOWN_PEER_FAULTS names what that peer does instead.

Written there, read here: every peer that writes PCX or DCX writes the same
pictures at every depth it offers; the module loads each page, and its pixels
must equal the decode that at least two peers agree on, unless a row of
MODULE_RULES names a layout that the module reads by its own rules.

Every row of either table is checked on each run: the peer (or the module)
must still do what the row says, and at least two other peers must read the
same file the way the row calls right. A row that no longer holds fails the
run, so the tables cannot hide a change.

VARIANTS: files made from the module's own (other versions, bytes after the
trailer, longer plane-rows, ...) and what each peer does with them; they
back docs/formats.md's section on peer disagreements and are checked the same way.

Usage: interop.py BUILD_DIR [--keep DIR]
"""

import io
import os
import shutil
import struct
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

from PIL import Image

# ---- Pictures ----------------------------------------------------------------

HEIGHT = 23
WIDTHS = (3, 37, 128)  # 37: every depth pads its plane-rows; 128: none does, runs pass 63
WIDE_KINDS = ("bw1", "c16", "c256", "rgb24")


class Picture:
    """A paletted (1, 4, 8 bits) or RGB (24 bits) picture, pixel by pixel."""

    def __init__(self, name, width, bits, palette, pixels):
        self.name, self.width, self.height, self.bits = name, width, HEIGHT, bits
        self.palette = palette  # list of (r, g, b); empty for 24 bits
        self.pixels = pixels  # row-major: palette indices, or (r, g, b)

    def rgb(self):
        if self.bits == 24:
            return list(self.pixels)
        return [self.palette[i] for i in self.pixels]

    def qxr(self):
        """The driver's raw form: header, palette, packed rows top first."""
        out = bytearray(b"QXR1" + struct.pack("<4i", self.width, self.height, self.bits,
                                              len(self.palette)))
        for c in self.palette:
            out += bytes(c)
        for y in range(self.height):
            row = self.pixels[y * self.width:(y + 1) * self.width]
            if self.bits == 24:
                out += bytes(v for p in row for v in p)
                continue
            per = 8 // self.bits
            for x in range(0, self.width, per):
                byte = 0
                for k in range(per):
                    v = row[x + k] if x + k < self.width else 0
                    byte |= v << (8 - self.bits * (k + 1))
                out.append(byte)
        return bytes(out)

    def png(self, path):
        """The same picture as a PNG for the peers' writers: 1-bit black and
        white pictures as mode 1, grey ones as L, others as P or RGB."""
        if self.bits == 24:
            im = Image.new("RGB", (self.width, self.height))
            im.putdata(self.pixels)
        elif self.palette == [(0, 0, 0), (255, 255, 255)]:
            im = Image.new("1", (self.width, self.height))
            im.putdata([255 * i for i in self.pixels])
        elif self.palette == [(i, i, i) for i in range(256)]:
            im = Image.new("L", (self.width, self.height))
            im.putdata(self.pixels)
        else:
            im = Image.new("P", (self.width, self.height))
            flat = [v for c in self.palette for v in c]
            im.putpalette(flat + [0] * (768 - len(flat)))
            im.putdata(self.pixels)
        im.save(path)


def pattern(width, x, y, colours):
    """Runs longer than 63 in the top row, short runs and single pixels
    below; for 256 colours every value from 0xC0 up occurs."""
    if y == 0:
        return 0 if x < width - 3 else (x % colours)
    if y % 3 == 1:
        return (x // 4 + y) % colours
    return (x * 7 + y * 13 + (x * y) % 5) % colours


def pictures():
    pics = []
    for w in WIDTHS:
        def idx(colours):
            return [pattern(w, x, y, colours) for y in range(HEIGHT) for x in range(w)]

        pics.append(Picture(f"bw1_{w}", w, 1, [(0, 0, 0), (255, 255, 255)], idx(2)))
        # White, black: the module stores it inverted with the palette black, white.
        pics.append(Picture(f"wb1_{w}", w, 1, [(255, 255, 255), (0, 0, 0)], idx(2)))
        pal16 = [((i * 53) % 256, (i * 97 + 30) % 256, (255 - i * 16) % 256) for i in range(16)]
        pics.append(Picture(f"c16_{w}", w, 4, pal16, idx(16)))
        # Few colours, which other writers store in 2 or 3 planes or in 2 bits.
        pics.append(Picture(f"c4_{w}", w, 4, pal16[:4], idx(4)))
        pics.append(Picture(f"c8_{w}", w, 4, pal16[8:16], idx(8)))
        pal256 = [(i, (i * 7) % 256, 255 - i) for i in range(256)]
        pics.append(Picture(f"c256_{w}", w, 8, pal256, idx(256)))
        pics.append(Picture(f"grey8_{w}", w, 8, [(i, i, i) for i in range(256)], idx(256)))
        rgb = [((x * 9 + (y == 0) * 200) % 256, (y * 13) % 256, ((x ^ y) * 7) % 256)
               for y in range(HEIGHT) for x in range(w)]
        pics.append(Picture(f"rgb24_{w}", w, 24, [], rgb))
    # One wide page a depth: plane-rows of hundreds of bytes, XMax 640.
    return pics + [
        Picture(f"{p.name.split('_')[0]}_641", 641, p.bits, p.palette,
                [pattern(641, x, y, len(p.palette)) for y in range(HEIGHT) for x in range(641)]
                if p.palette else
                [((x * 3) % 256, (x * y) % 256, (y * 11) % 256) for y in range(HEIGHT)
                 for x in range(641)])
        for p in pics if p.width == WIDTHS[-1] and p.name.split("_")[0] in WIDE_KINDS]


# ---- Peers -------------------------------------------------------------------


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=60, **kw)


def first_line(cmd):
    try:
        r = run(cmd)
        return (r.stdout or r.stderr).decode(errors="replace").splitlines()[0]
    except (OSError, IndexError):
        return None


def peer_versions():
    def word_after(line, key):
        if not line or key not in line:
            return None
        return line.split(key, 1)[1].split()[0]

    netpbm = run(["dpkg-query", "-W", "-f=${Version}", "netpbm"]).stdout.decode() or None
    return {
        "im": word_after(first_line(["convert", "-version"]), "ImageMagick"),
        "gm": word_after(first_line(["gm", "version"]), "GraphicsMagick"),
        "pil": Image.__version__,
        "ff": word_after(first_line(["ffmpeg", "-version"]), "version"),
        "nb": netpbm,
    }


PEER_NAMES = {"im": "ImageMagick", "gm": "GraphicsMagick", "pil": "Pillow", "ff": "ffmpeg",
              "nb": "netpbm"}
READERS = ("im", "gm", "pil", "ff", "nb")
DCX_READERS = ("im", "gm", "pil")
# Peers that refuse every page stored without run-length coding (Encoding 0).
STORED_REFUSERS = ("pil", "nb")


def decode(peer, path, page):
    """The peer's decode of one page as an RGB image, or None when it
    refuses the file. `page` counts from 0."""
    if peer == "pil":
        try:
            with Image.open(path) as im:
                im.seek(page)
                return im.convert("RGB")
        except Exception:  # a refusal, whatever the plugin raises
            return None
    if peer in ("im", "gm"):
        cmd = (["gm", "convert"] if peer == "gm" else ["convert"]) + [
            f"{path}[{page}]", "-depth", "8", "ppm:-"]
    elif peer == "ff":
        cmd = ["ffmpeg", "-v", "error", "-i", path, "-frames:v", "1", "-f", "image2pipe",
               "-c:v", "ppm", "-pix_fmt", "rgb24", "-"]
    else:
        cmd = ["pcxtoppm", path]
    r = run(cmd)
    if r.returncode != 0 or not r.stdout:
        return None
    try:
        return Image.open(io.BytesIO(r.stdout)).convert("RGB")
    except Exception:
        return None


POOL = ThreadPoolExecutor(max_workers=16)
CASES = ThreadPoolExecutor(max_workers=min(8, 2 * (os.cpu_count() or 1)))


def decode_all(readers, path, page):
    """Every reader's decode of one page, the peers running side by side."""
    return dict(zip(readers, POOL.map(lambda p: decode(p, path, page), readers)))


def decode_pages(readers, path, page):
    """decode_all, and for a DCX page also ffmpeg's and netpbm's decode of
    the page cut out as a PCX file (they read no DCX files)."""
    decodes = decode_all(readers, path, page)
    if readers == DCX_READERS:
        alone = f"{path}.page{page + 1}.pcx"
        with open(alone, "wb") as f:
            f.write(page_bytes(path, page))
        decodes.update(decode_all(("ff", "nb"), alone, 0))
    return decodes


# ---- The module, through the driver -------------------------------------------


class Module:
    """The module's entry points, called by the suite's own driver with an
    exact conversion."""
    name = "module"

    def __init__(self, build):
        self.exe = os.path.join(build, "tests", "interop", "qxpcx_interop")
        if not os.access(self.exe, os.X_OK):
            sys.exit(f"interop: {self.exe} is missing; build first (make build)")

    def save(self, pic, out, *flags):
        src = out + ".qxr"
        with open(src, "wb") as f:
            f.write(pic.qxr())
        r = run([self.exe, "save", src, out, *flags])
        if r.returncode != 0:
            raise RuntimeError(f"module save of {pic.name}: {r.stderr.decode().strip()}")

    def delete(self, path, page):
        r = run([self.exe, "delete", path, str(page)])
        if r.returncode != 0:
            raise RuntimeError(f"module delete of page {page}: {r.stderr.decode().strip()}")

    def load(self, path, page):
        """Size and RGB pixels of page `page` (from 1), None when the module
        refuses."""
        out = path + f".{page}.qxr"
        r = run([self.exe, "load", path, str(page), out])
        if r.returncode != 0:
            return None
        with open(out, "rb") as f:
            data = f.read()
        w, h, bits, colours = struct.unpack_from("<4i", data, 4)
        at = 20
        pal = [tuple(data[at + 3 * i:at + 3 * i + 3]) for i in range(colours)]
        at += 3 * colours
        row_bytes = (w * bits + 7) // 8
        pixels = []
        for y in range(h):
            row = data[at + y * row_bytes:at + (y + 1) * row_bytes]
            if bits == 24:
                pixels += [tuple(row[3 * x:3 * x + 3]) for x in range(w)]
                continue
            per = 8 // bits
            for x in range(w):
                v = (row[x // per] >> (8 - bits * (x % per + 1))) & ((1 << bits) - 1)
                pixels.append(pal[v] if v < len(pal) else (0, 0, 0))
        return (w, h), pixels


class Tool:
    """The same through the qxpcx tool, its PNG input and output and the
    host's conversions."""
    name = "tool"

    def __init__(self, build):
        self.exe = os.path.join(build, "qxpcx")
        if not os.access(self.exe, os.X_OK):
            sys.exit(f"interop: {self.exe} is missing; build first (make build)")

    def save(self, pic, out, *flags):
        src = out + f".{pic.name}.png"
        pic.png(src)
        bpp = ["--bpp", str(pic.bits)]
        if flags:
            argv = ["add", src, out] + [f for f in flags if f != "--append"] + bpp
        else:
            argv = ["import", src, "-o", out] + bpp
        self.run(argv)

    def delete(self, path, page):
        self.run(["delete", path, "--page", "last" if page == -1 else str(page)])

    def run(self, argv):
        r = run([self.exe] + argv)
        if r.returncode != 0:
            raise RuntimeError(f"qxpcx {' '.join(argv)}: {r.stderr.decode().strip()}")

    def load(self, path, page):
        """The page as export writes it, None when export or info (which
        must describe the page) refuses."""
        out = path + f".{page}.png"
        r = run([self.exe, "export", path, "--page", str(page), "-o", out])
        if r.returncode != 0:
            return None
        described = run([self.exe, "info", path])
        if described.returncode != 0 or f"page {page}: ".encode() not in described.stdout:
            return None
        with Image.open(out) as im:
            rgb = im.convert("RGB")
            return rgb.size, list(rgb.getdata())


# ---- Comparison ----------------------------------------------------------------


def compare(expected_size, expected, got):
    """'ok', 'refused', or what differs, with the first differing x, y."""
    if got is None:
        return "refused"
    size, pixels = (got.size, list(got.getdata())) if isinstance(got, Image.Image) else got
    if size != expected_size:
        return f"size {size[0]}x{size[1]}"
    diffs = [i for i, (a, b) in enumerate(zip(expected, pixels)) if a != b]
    if not diffs:
        return "ok"
    i = diffs[0]
    w = size[0]
    return f"{len(diffs)} pixels differ, first at {i % w},{i // w}: {pixels[i]} for {expected[i]}"


def inverted(rgb):
    return [(255 - r, 255 - g, 255 - b) for r, g, b in rgb]


# ---- The tables ------------------------------------------------------------------
#
# KNOWN_PEER_FAULTS: a peer that reads a file written here otherwise than the
# picture saved. `applies` picks the cases (a dict: pic, dcx); `does` checks the
# peer's decode against what the row says it does. Each row is backed on every
# run by two other peers that read the same file as saved.

KNOWN_PEER_FAULTS = [
    {
        "peer": "im", "version": "6.9.11-60",
        "applies": lambda c: c["pic"].bits == 1,
        "what": "reads every 1-bit page inverted: pixel 0 white, 1 black, whatever the "
                "header colours say (black, white here)",
        "does": lambda c, got: compare(c["size"], inverted(c["rgb"]), got) == "ok",
    },
    {
        "peer": "pil", "version": "9.4.0",
        "applies": lambda c: c["pic"].bits == 4,
        "what": "refuses pages of 1 plane of 4 bits (\"unknown PCX mode\"); it reads 16 "
                "colours only as 4 planes of 1 bit",
        "does": lambda c, got: got is None,
    },
    {
        "peer": "pil", "version": "9.4.0",
        "applies": lambda c: c["pic"].bits == 24 and c["pic"].width in (1, 3),
        "what": "reads 24-bit pages 1 or 3 pixels wide as if their plane-rows had no "
                "padding byte, so green and blue come from the wrong bytes (from 5 pixels "
                "up it follows PlaneBytesPerLine)",
        "does": lambda c, got: got is not None and compare(c["size"], c["rgb"], got) != "ok",
    },
    {
        "peer": "pil", "version": "9.4.0",
        "applies": lambda c: c["dcx"] and c["pic"].bits == 8,
        "what": "reads every 8-bit DCX page from the wrong place: its pixels from file "
                "offset 128 (inside the DCX directory), its palette from the last 769 bytes "
                "of the file; the 641-pixel page it refuses (\"buffer overrun\")",
        "does": lambda c, got: compare(c["size"], c["rgb"], got) != "ok",
    },
]

# MODULE_RULES: files written elsewhere whose layout the module reads by its
# own rules, differently from the peers that agree on them. `applies` looks at
# the page header; each row is checked: the module must differ from a decode
# that two peers agree on, and give the same pixels as the peer named `like`.

MODULE_RULES = [
    {
        "applies": lambda h: h["planes"] == 1 and h["bits"] == 1 and
        h["colours"] == bytes.fromhex("ffffff000000"),
        "like": "nb",
        "what": "1-bit pages whose header colours are white, black: the module shows 0 as "
                "white, as netpbm does; GraphicsMagick, Pillow and ffmpeg ignore the header "
                "colours, and GraphicsMagick writes white, black pictures so that they "
                "show them right",
    },
]


# ---- Written here, read there ------------------------------------------------------


def written_here(module, pics, work, versions, report):
    cases = []
    for pic in pics:
        path = os.path.join(work, f"here_{module.name}_{pic.name}.pcx")
        module.save(pic, path)
        cases.append({"file": path, "page": 0, "dcx": False, "pic": pic, "readers": READERS})
    dcx = os.path.join(work, f"here_{module.name}.dcx")
    for i, pic in enumerate(pics):
        module.save(pic, dcx, "--append")
        cases.append({"file": dcx, "page": i, "dcx": True, "pic": pic, "readers": DCX_READERS})
    # A DCX file edited in place: pages out of file order, and the bytes of a
    # replaced and of a deleted page left behind, unlisted.
    edited = os.path.join(work, f"here_{module.name}_edited.dcx")
    by_name = {p.name: p for p in pics}
    pages = [by_name[n] for n in ("rgb24_37", "c4_37", "c16_128", "bw1_128", "grey8_128")]
    for pic in pages:
        module.save(pic, edited, "--append")
    module.save(by_name["grey8_37"], edited, "--insert", "2")
    pages.insert(1, by_name["grey8_37"])
    module.save(by_name["c256_37"], edited, "--replace", "3")
    pages[2] = by_name["c256_37"]
    module.delete(edited, 4)
    del pages[3]
    module.delete(edited, -1)
    pages.pop()
    for i, pic in enumerate(pages):
        cases.append({"file": edited, "page": i, "dcx": True, "pic": pic, "readers": DCX_READERS})

    in_parallel(cases, lambda case, rep: check_here(case, versions, rep), report)


def check_here(case, versions, report):
    pic = case["pic"]
    case["size"], case["rgb"] = (pic.width, pic.height), pic.rgb()
    label = os.path.basename(case["file"]) + (f"[{case['page'] + 1}]" if case["dcx"] else "")
    results = decode_pages(case["readers"], case["file"], case["page"])
    verdicts = {p: compare(case["size"], case["rgb"], got) for p, got in results.items()}
    for peer, verdict in verdicts.items():
        if verdict == "ok":
            report.ok(f"here  {label:24} {peer}")
            continue
        fault = next((f for f in KNOWN_PEER_FAULTS if f["peer"] == peer and f["applies"](case)),
                     None)
        if fault is None:
            report.fail(f"here  {label:24} {peer}: {verdict}")
            continue
        backers = [p for p, v in verdicts.items() if p != peer and v == "ok"]
        if fault["version"] != versions[peer]:
            report.fail(f"here  {label:24} {peer}: {verdict}; the known fault is recorded "
                        f"for {PEER_NAMES[peer]} {fault['version']}, this is {versions[peer]}")
        elif not fault["does"](case, results[peer]):
            report.fail(f"here  {label:24} {peer}: {verdict}, which is not what the table "
                        f"says it does ({fault['what']})")
        elif len(backers) < 2:
            report.fail(f"here  {label:24} {peer}: {verdict}; the known fault lacks two "
                        f"other peers reading the file as saved (only {backers})")
        else:
            fault.setdefault("seen", []).append(label)
            report.known(f"here  {label:24} {peer}: known fault, backed by "
                         f"{', '.join(backers)}")
    for fault in KNOWN_PEER_FAULTS:
        if fault["peer"] in verdicts and verdicts[fault["peer"]] == "ok" and \
                fault["applies"](case) and fault["version"] == versions[fault["peer"]]:
            report.fail(f"here  {label:24} {fault['peer']}: reads the file as saved, "
                        f"but the table says it {fault['what']}")


# ---- Written there, read here --------------------------------------------------------


def pnm(src, out):
    """The picture as PNM for netpbm's writer, beside its output."""
    path = out + ".pnm"
    with open(path, "wb") as f:
        f.write(run(["pngtopnm", src]).stdout)
    return path


def with_alpha(write):
    """The writer given the picture with an alpha channel that runs from 0
    to 255 across it (ImageMagick and GraphicsMagick then write 4 planes of
    8 bits: red, green, blue, alpha)."""
    def save(src, out):
        rgba = out + ".rgba.png"
        with Image.open(src) as im:
            im = im.convert("RGBA")
            im.putalpha(Image.frombytes("L", im.size, bytes(
                (x * 17 + y * 50) % 256 for y in range(im.height) for x in range(im.width))))
            im.save(rgba)
        write(rgba, out)
    return save


def pil_save(mode):
    def save(src, out):
        with Image.open(src) as im:
            im.convert(mode).save(out) if mode else im.save(out)
    return save


def cmd(*argv):
    """A writer that runs a command line; SRC and OUT are replaced, PNM by
    the picture in PNM form."""
    def write(src, out):
        args = [{"SRC": src, "OUT": out}.get(a, a) for a in argv]
        if "PNM" in args:
            with open(pnm(src, out), "rb") as f, open(out, "wb") as o:
                r = run([a for a in args if a not in ("PNM", ">", out)], stdin=f)
                o.write(r.stdout)
            return
        run(args)
    return write


# Each writer: peer, label, which pictures it is given (by their depth), and
# how it writes one file. Every depth that each peer offers is here.
PCX_WRITERS = [
    ("im", "default", (1, 4, 8, 24), cmd("convert", "SRC", "OUT")),
    ("im", "truecolor", (8,), cmd("convert", "SRC", "-type", "TrueColor", "OUT")),
    ("gm", "rle", (1, 4, 8, 24), cmd("gm", "convert", "SRC", "-compress", "RLE", "OUT")),
    ("im", "alpha", (24,), with_alpha(cmd("convert", "SRC", "OUT"))),
    ("im", "none", (1, 4, 8, 24), cmd("convert", "SRC", "-compress", "none", "OUT")),
    ("gm", "default", (1, 4, 8, 24), cmd("gm", "convert", "SRC", "OUT")),
    ("gm", "none", (1, 4, 8, 24), cmd("gm", "convert", "SRC", "-compress", "none", "OUT")),
    ("gm", "alpha", (24,), with_alpha(cmd("gm", "convert", "SRC", "-compress", "RLE", "OUT"))),
    ("gm", "alpha-default", (24,), with_alpha(cmd("gm", "convert", "SRC", "OUT"))),
    ("pil", "1", (1,), pil_save("1")),
    ("pil", "L", (8,), pil_save("L")),
    ("pil", "P", (4, 8), pil_save(None)),
    ("pil", "RGB", (24,), pil_save("RGB")),
    ("ff", "monob", (1,), cmd("ffmpeg", "-v", "error", "-y", "-i", "SRC", "-pix_fmt", "monob",
                               "OUT")),
    ("ff", "gray", (8,), cmd("ffmpeg", "-v", "error", "-y", "-i", "SRC", "-pix_fmt", "gray",
                             "OUT")),
    ("ff", "pal8", (4, 8), cmd("ffmpeg", "-v", "error", "-y", "-i", "SRC", "-pix_fmt", "pal8",
                               "OUT")),
    ("ff", "rgb24", (24,), cmd("ffmpeg", "-v", "error", "-y", "-i", "SRC", "-pix_fmt", "rgb24",
                               "OUT")),
    # 8-bit pages with ffmpeg's fixed 3-3-2 and 1-2-1 palettes.
    ("ff", "rgb8", (24,), cmd("ffmpeg", "-v", "error", "-y", "-i", "SRC", "-pix_fmt", "rgb8",
                              "OUT")),
    ("ff", "bgr4_byte", (24,), cmd("ffmpeg", "-v", "error", "-y", "-i", "SRC", "-pix_fmt",
                                   "bgr4_byte", "OUT")),
    ("nb", "default", (1, 4, 8, 24), cmd("ppmtopcx", "PNM", ">", "OUT")),
    ("nb", "packed", (1, 4), cmd("ppmtopcx", "-packed", "PNM", ">", "OUT")),
    ("nb", "planes2", (1,), cmd("ppmtopcx", "-planes=2", "PNM", ">", "OUT")),
    ("nb", "planes3", (1,), cmd("ppmtopcx", "-planes=3", "PNM", ">", "OUT")),
    ("nb", "planes4", (1, 4), cmd("ppmtopcx", "-planes=4", "PNM", ">", "OUT")),
    ("nb", "8bit", (1, 4, 8), cmd("ppmtopcx", "-8bit", "PNM", ">", "OUT")),
    ("nb", "24bit", (8, 24), cmd("ppmtopcx", "-24bit", "PNM", ">", "OUT")),
]

def gm_mixed(chosen, out):
    """GraphicsMagick's default DCX of mixed sources: page 1 from a
    run-length coded PCX file keeps that coding, the PNG pages after it are
    written without (Encoding 0)."""
    first = out + ".page1.pcx"
    run(["gm", "convert", chosen[0], "-compress", "RLE", first])
    run(["gm", "convert", first] + chosen[1:] + [out])


DCX_WRITERS = [
    ("im", "dcx", lambda chosen, out: run(["convert"] + chosen + [out])),
    ("im", "dcx-none", lambda chosen, out: run(["convert", "-compress", "none"] + chosen + [out])),
    ("gm", "dcx", lambda chosen, out: run(["gm", "convert", "-compress", "RLE"] + chosen + [out])),
    ("gm", "dcx-mixed", gm_mixed),
]


def page_bytes(path, page):
    """The bytes of one page: the whole file, or a DCX page from its offset
    to the next larger listed offset or the end of the file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:4] != b"\xb1\x68\xde\x3a":
        return data
    offsets = []
    for i in range(1, 1024):
        o = struct.unpack_from("<I", data, 4 * i)[0]
        if o == 0:
            break
        offsets.append(o)
    at = offsets[page]
    return data[at:min([o for o in offsets if o > at] + [len(data)])]


def page_header(path, page):
    h = page_bytes(path, page)[:128]
    return {"encoding": h[2], "bits": h[3], "planes": h[65], "version": h[1],
            "colours": h[16:22]}


def consensus(decodes):
    """The decode that most peers give, when at least two give it."""
    groups = []
    for peer, got in decodes.items():
        if got is None:
            continue
        key = (got.size, got.tobytes())
        for g in groups:
            if g[0] == key:
                g[1].append(peer)
                break
        else:
            groups.append((key, [peer]))
    groups.sort(key=lambda g: -len(g[1]))
    if not groups or len(groups[0][1]) < 2:
        return None, []
    (size, raw), peers = groups[0]
    return (size, list(Image.frombytes("RGB", size, raw).getdata())), peers


def check_loaded(modules, path, page, readers, label, report):
    decodes = decode_pages(readers, path, page)
    agreed, backers = consensus(decodes)
    if agreed is None:
        report.fail(f"there {label:32} no two peers agree on the pixels: "
                    f"{ {p: (g.size if g else None) for p, g in decodes.items()} }")
        return
    header = page_header(path, page)
    label += " (v{version} {planes}x{bits} enc{encoding})".format(**header)
    for module in modules:
        check_module(module, path, page, (agreed, backers, decodes), header, label, report)


def check_module(module, path, page, peers, header, label, report):
    agreed, backers, decodes = peers
    loaded = module.load(path, page + 1)
    verdict = compare(agreed[0], agreed[1], loaded)
    label = f"{module.name:6} {label}"
    rule = next((r for r in MODULE_RULES if r["applies"](header)), None)
    like = rule and rule.get("like")
    if like in STORED_REFUSERS and header["encoding"] == 0 and decodes.get(like) is None:
        like = None  # the row is then backed by the consensus alone
    if like and (decodes.get(like) is None or
                 compare(decodes[like].size, list(decodes[like].getdata()), loaded) != "ok"):
        report.fail(f"there {label:32} differs from {like}, which the table says it reads "
                    f"like: {rule['what']}")
        return
    if rule is None:
        if verdict == "ok":
            report.ok(f"there {label:32} = {', '.join(backers)}")
        else:
            report.fail(f"there {label:32} {verdict} (peers {', '.join(backers)})")
    elif verdict == "ok":
        report.fail(f"there {label:32} reads it as {', '.join(backers)} do, but the "
                    f"table says: {rule['what']}")
    else:
        rule.setdefault("seen", []).append(label)
        report.known(f"there {label:32} rule ({rule['what'][:40]}...), "
                     f"peers {', '.join(backers)}")


def written_there(modules, pics, work, report):
    src = {}
    for pic in pics:
        src[pic.name] = os.path.join(work, f"src_{pic.name}.png")
        pic.png(src[pic.name])
    writes, checks = [], []  # (what the peer runs), (path, page, readers, label)
    for peer, label, depths, write in PCX_WRITERS:
        for pic in pics:
            if pic.bits in depths:
                out = os.path.join(work, f"there_{peer}_{label}_{pic.name}.pcx")
                writes.append(lambda write=write, pic=pic, out=out: write(src[pic.name], out))
                checks.append((out, 0, READERS, f"{peer}-{label} {pic.name}"))
    for peer, label, make in DCX_WRITERS:
        for w in WIDTHS:
            chosen = [src[p.name] for p in pics if p.width == w]
            out = os.path.join(work, f"there_{peer}_{label}_{w}.dcx")
            writes.append(lambda make=make, chosen=chosen, out=out: make(chosen, out))
            checks += [(out, page, DCX_READERS, f"{peer}-{label} {os.path.basename(out)}"
                        f"[{page + 1}]") for page in range(len(chosen))]
    list(CASES.map(lambda write: write(), writes))

    def check(item, rep):
        path, page, readers, label = item
        if not os.path.exists(path) or os.path.getsize(path) < 128:
            rep.fail(f"there {label}: the peer wrote no file")
        else:
            check_loaded(modules, path, page, readers, label, rep)
    in_parallel(checks, check, report)


# ---- Variants behind docs/formats.md -------------------------------------------------
#
# docs/formats.md's section on peer disagreements also speaks of files this module
# does not write. Each claim is a file made from one of the module's own and
# what each peer and this module do with it: "ok" reads it as saved,
# "refused" refuses it, "bad" refuses it or gives other pixels. ImageMagick
# is left out of 1-bit cases (it inverts them).


def recoded(data, pic, plane_bytes):
    """The module's 1- or 8-bit page of `pic` with its rows padded to
    `plane_bytes` bytes, every byte coded as a count-1 pair."""
    header = bytearray(data[:128])
    struct.pack_into("<h", header, 66, plane_bytes)
    raw = pic.qxr()[20 + 3 * len(pic.palette):]
    row_bytes = (pic.width * pic.bits + 7) // 8
    body = bytearray()
    for y in range(pic.height):
        row = raw[y * row_bytes:(y + 1) * row_bytes] + b"\0" * (plane_bytes - row_bytes)
        body += b"".join(bytes((0xC1, v)) for v in row)
    return bytes(header + body) + (data[-769:] if pic.bits == 8 else b"")


def patched(change):
    """A maker of the module's file for the picture, then changed."""
    def make(module, pic, path, pics):
        module.save(pic, path)
        with open(path, "rb") as f:
            data = change(f.read(), pic)
        with open(path, "wb") as f:
            f.write(data)
    return make


def before_deleted_page(module, pic, path, pics):
    """A DCX file whose page 1 is the picture, followed in the file by the
    bytes of a deleted page."""
    module.save(pic, path, "--append")
    module.save(pics["rgb24_37"], path, "--append")
    module.delete(path, 2)


VARIANTS = [
    ("version 4, 8 bits", "c256_37", patched(lambda d, p: d[:1] + b"\4" + d[2:]),
     {"im": "bad", "gm": "bad", "pil": "bad", "ff": "ok", "nb": "ok", "module": "ok"}),
    ("version 4, 24 bits", "rgb24_37", patched(lambda d, p: d[:1] + b"\4" + d[2:]),
     {"im": "ok", "gm": "ok", "pil": "bad", "ff": "ok", "nb": "ok", "module": "ok"}),
    ("a second trailer after the first", "c256_37",
     patched(lambda d, p: d + b"\x0c" + bytes(255 - v for v in d[-768:])),
     {"im": "ok", "gm": "ok", "pil": "bad", "ff": "bad", "nb": "ok", "module": "bad"}),
    ("100 zero bytes after the trailer", "c256_37", patched(lambda d, p: d + bytes(100)),
     {"im": "ok", "gm": "ok", "pil": "bad", "ff": "refused", "nb": "ok", "module": "bad"}),
    ("8 bits, DCX page before a deleted page", "c256_37", before_deleted_page,
     {"im": "ok", "gm": "ok", "module": "ok"}),
    ("8 bits, plane-row 4 bytes longer", "c256_37", patched(lambda d, p: recoded(d, p, 42)),
     {"im": "ok", "gm": "ok", "pil": "bad", "ff": "ok", "nb": "ok", "module": "ok"}),
    ("1 bit, even plane-row 1 byte longer", "bw1_128", patched(lambda d, p: recoded(d, p, 17)),
     {"gm": "ok", "pil": "bad", "ff": "ok", "nb": "ok", "module": "ok"}),
    ("1 bit, red and blue header colours", "rb1_37", patched(lambda d, p: d),
     {"gm": "bad", "pil": "bad", "ff": "bad", "nb": "ok", "module": "ok"}),
]


def variants(module, pics, work, report):
    by_name = {p.name: p for p in pics}
    by_name["rb1_37"] = Picture("rb1_37", 37, 1, [(255, 0, 0), (0, 0, 255)],
                                by_name["bw1_37"].pixels)
    for n, (label, name, make, expected) in enumerate(VARIANTS):
        pic = by_name[name]
        path = os.path.join(work, f"variant{n}_{name}.pcx")
        make(module, pic, path, by_name)
        results = decode_all(tuple(p for p in expected if p != "module"), path, 0)
        results["module"] = module.load(path, 1)
        for peer, want in expected.items():
            verdict = compare((pic.width, pic.height), pic.rgb(), results[peer])
            got = verdict if verdict in ("ok", want) else "bad"
            line = f"readme {label:40} {peer}: {got}"
            report.ok(line) if got == want else report.fail(line + ", docs/formats.md says " + want)


# ---- Running -----------------------------------------------------------------------


class Report:
    def __init__(self):
        self.counts = {"ok": 0, "known": 0, "fail": 0}
        self.failures = []

    def ok(self, line):
        self.counts["ok"] += 1
        if os.environ.get("INTEROP_VERBOSE"):
            print("ok    " + line)

    def known(self, line):
        self.counts["known"] += 1
        print("known " + line)

    def fail(self, line):
        self.counts["fail"] += 1
        self.failures.append(line)
        print("FAIL  " + line)


class Collector:
    """What one case reports, kept to be replayed in the cases' order."""

    def __init__(self):
        self.lines = []

    def __getattr__(self, kind):
        return lambda line: self.lines.append((kind, line))


def in_parallel(items, check, report):
    """check(item, collector) for every item, side by side; the collected
    lines then go to the report in the items' order."""
    def one(item):
        collector = Collector()
        check(item, collector)
        return collector
    for collector in list(CASES.map(one, items)):
        for kind, line in collector.lines:
            getattr(report, kind)(line)


def main():
    args = sys.argv[1:]
    if not args:
        sys.exit(__doc__)
    modules = (Module(args[0]), Tool(args[0]))
    keep = args[args.index("--keep") + 1] if "--keep" in args else None
    versions = peer_versions()
    missing = [PEER_NAMES[p] for p, v in versions.items() if not v]
    if missing:
        sys.exit(f"interop: peers missing: {', '.join(missing)} (scripts/deps.sh peers)")
    print("peers: " + ", ".join(f"{PEER_NAMES[p]} {v}" for p, v in versions.items()))

    work = keep or tempfile.mkdtemp(prefix="qxpcx-interop-")
    os.makedirs(work, exist_ok=True)
    report = Report()
    pics = pictures()
    try:
        for module in modules:
            written_here(module, pics, work, versions, report)
        written_there(modules, pics, work, report)
        variants(modules[0], pics, work, report)
    finally:
        if not keep:
            shutil.rmtree(work, ignore_errors=True)

    for table, name in ((KNOWN_PEER_FAULTS, "known peer fault"), (MODULE_RULES, "module rule")):
        for row in table:
            who = f"{PEER_NAMES[row['peer']]} {row['version']}: " if "peer" in row else ""
            line = f"{name}: {who}{row['what']} -- met {len(row.get('seen', []))} times"
            # A row that no file backs has no place in the table.
            report.fail(line) if not row.get("seen") else print(line)
    c = report.counts
    print(f"interop: {c['ok']} agree, {c['known']} known differences, {c['fail']} failures")
    return 1 if c["fail"] else 0


if __name__ == "__main__":
    sys.exit(main())
