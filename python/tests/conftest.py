"""What the package's tests share: the built tool and samples, the tool's
export as the reference picture, and a small writer of PCX pages of every
layout (its own run-length coder, apart from the module's)."""

import os
import struct
import subprocess

import numpy as np
import pytest
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.environ.get("QXPCX_SOURCE", os.path.normpath(os.path.join(HERE, "..", "..")))
SAMPLES = os.path.join(SOURCE, "samples")


def _required(name):
    value = os.environ.get(name)
    if not value:
        raise RuntimeError(f"{name} is not set: run these tests through ctest (make test)")
    return value


TOOL = _required("QXPCX_TOOL")
BUILD = _required("QXPCX_BUILD")


def sample(name):
    return os.path.join(SAMPLES, name)


def sample_pages():
    """(file, page) for every page of every sample."""
    import qxpcx

    out = []
    for name in sorted(os.listdir(SAMPLES)):
        if name.endswith((".pcx", ".dcx")):
            with qxpcx.open(sample(name)) as doc:
                out += [(sample(name), n) for n in range(1, len(doc) + 1)]
    return out


def export_rgb(path, page, folder):
    """The page as `qxpcx export` writes it to PNG, read back by Pillow's PNG reader."""
    out = os.path.join(folder, f"ref-{os.path.basename(path)}-{page}.png")
    # --salvage: the tool calls a missing 256-colour trailer damage, but
    # writes the page as loaded (status 3).
    done = subprocess.run([TOOL, "export", "-q", "--salvage", path, "--page", str(page), "-o", out])
    assert done.returncode in (0, 3), f"qxpcx export {path} --page {page}: status {done.returncode}"
    with Image.open(out) as im:
        return np.asarray(im.convert("RGB"))


def export_all(path, folder):
    """Every page as `qxpcx export --all` writes them, in page order."""
    os.makedirs(folder, exist_ok=True)
    subprocess.run([TOOL, "export", "-q", path, "--all", "-o", os.path.join(folder, "page.png")], check=True)
    return [os.path.join(folder, n) for n in sorted(os.listdir(folder))]


def rle(row):
    out = bytearray()
    i = 0
    while i < len(row):
        n = 1
        while i + n < len(row) and n < 63 and row[i + n] == row[i]:
            n += 1
        if n > 1 or row[i] >= 0xC0:
            out.append(0xC0 + n)
        out.append(row[i])
        i += n
    return bytes(out)


def pcx_bytes(planes_rows, width, bits, header_palette=b"", trailer=None, version=5, encoding=1,
              stride=None, dpi=(96, 96)):
    """A PCX page: planes_rows[y][plane] is the bytes of one plane-row."""
    nplanes = len(planes_rows[0])
    if stride is None:
        stride = max(len(r) for rows in planes_rows for r in rows)
        stride += stride & 1
    head = bytearray(128)
    head[0:4] = bytes([0x0A, version, encoding, bits])
    struct.pack_into("<HHHHHH", head, 4, 0, 0, width - 1, len(planes_rows) - 1, dpi[0], dpi[1])
    head[16 : 16 + len(header_palette)] = header_palette
    head[65] = nplanes
    struct.pack_into("<HH", head, 66, stride, 1)
    body = bytearray()
    for rows in planes_rows:
        for r in rows:
            r = r.ljust(stride, b"\0")
            body += rle(r) if encoding else r
    if trailer is not None:
        body += b"\x0c" + trailer
    return bytes(head + body)


def dcx_bytes(pages):
    """A DCX file of the pages' bytes, its directory as long as they need."""
    offsets, at = [], 4 + 4 * (len(pages) + 1)
    for p in pages:
        offsets.append(at)
        at += len(p)
    return struct.pack(f"<I{len(pages) + 1}I", 0x3ADE68B1, *offsets, 0) + b"".join(pages)


@pytest.fixture
def work(tmp_path):
    return str(tmp_path)


def pytest_configure(config):
    config.addinivalue_line("markers", "pip: builds and installs the package with pip (the test python_pip)")
