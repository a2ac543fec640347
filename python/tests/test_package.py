"""qxpcx: pages read as the tool exports them, saves and edits, errors."""

import errno
import fcntl
import os
import pickle
import re
import subprocess
import sys

import numpy as np
import pytest
from PIL import Image

import qxpcx
import qxpcx.pillow  # noqa: F401 - Image.open through the module
from conftest import TOOL, dcx_bytes, export_rgb, pcx_bytes, rle, sample, sample_pages

RNG = np.random.default_rng(18)


def _pack(values, bits):
    """Packs a row of values at 1, 2 or 4 bits, from the high bit."""
    per = 8 // bits
    values = list(values) + [0] * (-len(values) % per)
    out = bytearray()
    for i in range(0, len(values), per):
        b = 0
        for v in values[i : i + per]:
            b = (b << bits) | v
        out.append(b)
    return bytes(out)


def _palette16():
    return bytes(RNG.integers(0, 256, 48, dtype=np.uint8))


def _kinds():
    """Page kinds beyond the samples': name -> file bytes."""
    w, h = 13, 7
    idx = RNG.integers(0, 256, (h, w), dtype=np.uint8)
    trailer = bytes(RNG.integers(0, 256, 768, dtype=np.uint8))
    rgb = RNG.integers(0, 256, (h, w, 3), dtype=np.uint8)
    kinds = {
        # 8 bits without a trailer: the grey ramp.
        "grey-no-trailer": pcx_bytes([[bytes(r)] for r in idx], w, 8),
        # Rows stored as they stand (Encoding 0), with the trailer.
        "stored-rows": pcx_bytes([[bytes(r)] for r in idx], w, 8, trailer=trailer, encoding=0),
        # One plane of 2 bits: four colours of the header.
        "2-bit": pcx_bytes([[_pack(r % 4, 2)] for r in idx], w, 2, header_palette=_palette16()),
        # Four planes of 8 bits (red, green, blue, alpha): the 24-bit page.
        "4x8-rgba": pcx_bytes([[bytes(r[:, 0]), bytes(r[:, 1]), bytes(r[:, 2]), b"\x80" * w] for r in rgb], w, 8),
        # 1 bit in two colours of the header that are not black and white.
        "1-bit-coloured": pcx_bytes([[_pack(r % 2, 1)] for r in idx], w, 1,
                                    header_palette=bytes([200, 30, 40, 10, 20, 230])),
        # 4 bits in one plane at an odd width, and in four planes.
        "4-bit-odd": pcx_bytes([[_pack(r % 16, 4)] for r in idx], w, 4, header_palette=_palette16()),
        "4x1-planes": pcx_bytes([[_pack((r >> p) & 1, 1) for p in range(4)] for r in idx % 16], w, 1,
                                header_palette=_palette16()),
        # Version 2 (no palette information) at 24 bits, and a 24-bit page's
        # plane-rows longer than even rounding.
        "24-bit-version-2": pcx_bytes([[bytes(r[:, c]) for c in range(3)] for r in rgb], w, 8, version=2),
        "24-bit-long-rows": pcx_bytes([[bytes(r[:, c]) for c in range(3)] for r in rgb], w, 8, stride=w + 5),
    }
    for width in (1, 3):  # the widths Pillow's reader misreads
        narrow = RNG.integers(0, 256, (5, width, 3), dtype=np.uint8)
        kinds[f"24-bit-width-{width}"] = pcx_bytes([[bytes(r[:, c]) for c in range(3)] for r in narrow], width, 8)
    # A DCX file whose 8-bit pages have palettes of their own, and a 1-bit page.
    pages = [pcx_bytes([[bytes(r)] for r in RNG.integers(0, 256, (6, 9), dtype=np.uint8)], 9, 8,
                       trailer=bytes(RNG.integers(0, 256, 768, dtype=np.uint8))) for _ in range(2)]
    pages.append(kinds["1-bit-coloured"])
    kinds["dcx-mixed"] = dcx_bytes(pages)
    return kinds


KINDS = _kinds()


@pytest.fixture(scope="module")
def kind_files(tmp_path_factory):
    folder = tmp_path_factory.mktemp("kinds")
    paths = {}
    for name, data in KINDS.items():
        path = folder / (name + (".dcx" if data[:4] == b"\xb1\x68\xde\x3a" else ".pcx"))
        path.write_bytes(data)
        paths[name] = str(path)
    return paths


def _all_pages(kind_files):
    out = list(sample_pages())
    for path in kind_files.values():
        with qxpcx.open(path) as doc:
            out += [(path, n) for n in range(1, len(doc) + 1)]
    return out


def test_every_page_equals_the_tools_export(kind_files, work):
    """Every sample page and every page kind: the package's pixels (in both
    layouts) and the Pillow plugin's equal `qxpcx export`'s."""
    checked = 0
    for path, n in _all_pages(kind_files):
        ref = export_rgb(path, n, work)
        with qxpcx.open(path) as doc:
            page = doc.page(n)
            # As the export of the reference, --salvage: a grey ramp in place
            # of a missing trailer is damage.
            rgb = page.to_numpy("rgb", salvage=True)
            native = page.to_numpy(salvage=True)
            assert rgb.shape == (page.height, page.width, 3), (path, n)
            np.testing.assert_array_equal(rgb, ref, err_msg=f"{path} page {n}")
            np.testing.assert_array_equal(page.to_numpy("rgba", salvage=True)[..., :3], ref)
            if page.bits == 24:
                np.testing.assert_array_equal(native, ref)
            else:
                assert native.shape == (page.height, page.width)
                np.testing.assert_array_equal(page.palette[native], ref, err_msg=f"{path} page {n}")
        with Image.open(path) as im:
            im.seek(n - 1)
            assert im.size == (ref.shape[1], ref.shape[0])
            np.testing.assert_array_equal(np.asarray(im.convert("RGB")), ref, err_msg=f"Pillow {path} page {n}")
        checked += 1
    assert checked == 9 + len(KINDS) + 2


def test_page_facts():
    with qxpcx.open(sample("album.dcx")) as doc:
        assert doc.is_dcx and len(doc) == 4
        facts = [(p.width, p.height, p.bits, p.dpi, p.palette_source) for p in doc]
        assert [f[2] for f in facts] == [1, 4, 8, 24]
        assert facts[2][4] == "trailer-after-data" and doc[3].palette is None
        assert doc[2].palette.shape == (256, 3) and doc[1].palette.shape == (16, 3)
        assert doc[-1] is doc.page(4) and [p.number for p in doc[1:3]] == [2, 3]
        with pytest.raises(IndexError):
            doc.page(5)


@pytest.mark.parametrize("bits", [1, 4, 8, 24])
def test_save_round_trip_at_every_depth(work, bits):
    h, w = 9, 11
    path = os.path.join(work, f"p{bits}.pcx")
    if bits == 24:
        pixels = RNG.integers(0, 256, (h, w, 3), dtype=np.uint8)
        qxpcx.save(path, pixels, dpi=(204, 196))
    else:
        colours = RNG.integers(0, 256, (1 << bits, 3), dtype=np.uint8)
        pixels = RNG.integers(0, 1 << bits, (h, w), dtype=np.uint8)
        qxpcx.save(path, pixels, bits=bits, palette=colours, dpi=(204, 196))
    with qxpcx.open(path) as doc:
        page = doc[0]
        assert (page.bits, page.dpi) == (bits, (204, 196))
        expect = pixels if bits == 24 else colours[pixels]
        np.testing.assert_array_equal(page.to_numpy("rgb"), expect)
        # A page saved as it was loaded is the same page.
        again = os.path.join(work, f"again{bits}.pcx")
        qxpcx.save(again, page)
    with open(path, "rb") as a, open(again, "rb") as b:
        assert a.read() == b.read()


def test_save_pictures_of_every_kind(work):
    """Pillow images, grey and black-and-white arrays, alpha ignored."""
    rgb = RNG.integers(0, 256, (6, 5, 3), dtype=np.uint8)
    cases = [
        (Image.fromarray(rgb), None, 24, rgb),
        (np.dstack([rgb, np.full((6, 5), 7, np.uint8)]), None, 24, rgb),
        (rgb[..., 0], None, 8, np.repeat(rgb[..., :1], 3, axis=2)),
        (rgb[..., 0] > 127, None, 1, np.repeat((rgb[..., :1] > 127) * np.uint8(255), 3, axis=2)),
        (Image.fromarray(rgb[..., 0] > 127), None, 1, np.repeat((rgb[..., :1] > 127) * np.uint8(255), 3, axis=2)),
        (Image.fromarray(rgb).quantize(12), 4, 4, np.asarray(Image.fromarray(rgb).quantize(12).convert("RGB"))),
    ]
    for i, (picture, bits, depth, expect) in enumerate(cases):
        path = os.path.join(work, f"k{i}.pcx")
        qxpcx.save(path, picture, bits=bits)
        with qxpcx.open(path) as doc:
            assert doc[0].bits == depth, i
            np.testing.assert_array_equal(doc[0].to_numpy("rgb"), expect, err_msg=str(i))


def test_append_insert_replace_delete(work):
    path = os.path.join(work, "pages.dcx")
    pictures = [np.full((4, 6, 3), v, np.uint8) for v in (10, 20, 30, 40)]
    qxpcx.save(path, pictures[0], page="append")
    qxpcx.save(path, pictures[1], page="append")
    qxpcx.save(path, pictures[2], page=("insert", 1))
    qxpcx.save(path, pictures[3], page=("replace", 2))

    def firsts():
        with qxpcx.open(path) as doc:
            return [int(p.to_numpy()[0, 0, 0]) for p in doc]

    assert firsts() == [30, 40, 20]
    qxpcx.delete_page(path, 1)
    assert firsts() == [40, 20]
    qxpcx.delete_page(path, "last")
    assert firsts() == [40]


def test_reads_beside_appends_see_whole_pages(work):
    """Another process appends pages while this one opens and loads the file
    in a loop: every read sees whole pages of the file as it was opened, or
    fails as changed, and counts only grow."""
    path = os.path.join(work, "pages.dcx")
    picture = RNG.integers(0, 256, (240, 320, 3), dtype=np.uint8)
    np.save(os.path.join(work, "picture.npy"), picture)
    qxpcx.save(path, picture, page="append")
    appender = subprocess.Popen([sys.executable, "-c", (
        "import sys, numpy, qxpcx\n"
        "picture = numpy.load(sys.argv[2])\n"
        "for _ in range(30):\n"
        "    qxpcx.save(sys.argv[1], picture, page='append')\n"),
        path, os.path.join(work, "picture.npy")])
    last, faults = 1, []
    while appender.poll() is None and len(faults) < 5:
        try:
            with qxpcx.open(path) as doc:
                if len(doc) < last:
                    faults.append(f"{len(doc)} pages after {last}")
                last = max(last, len(doc))
                if not np.array_equal(doc[-1].to_numpy("rgb"), picture):
                    faults.append(f"page {len(doc)} is not whole")
        except qxpcx.Error as e:
            if e.name != "QXPCX_E_CHANGED":
                faults.append(f"page {last}: {e}")
    assert appender.wait() == 0
    assert faults == []
    with qxpcx.open(path) as doc:
        assert len(doc) == 31


def test_saves_beside_loads_of_other_threads(work):
    """Threads load the file in a loop while another saves into it: each save
    waits for the loads under way and is made, where the loads' hold of the
    file refused it ("another edit of the file is running")."""
    import threading

    path = os.path.join(work, "pages.dcx")
    picture = RNG.integers(0, 256, (60, 80, 3), dtype=np.uint8)
    qxpcx.save(path, picture, page="append")
    stop, faults = threading.Event(), []

    def load():
        while not stop.is_set():
            try:
                with qxpcx.open(path) as doc:
                    doc[0].to_numpy()
            except qxpcx.Error as e:
                # A save between the open and the load.
                if e.name != "QXPCX_E_CHANGED":
                    faults.append(f"load: {e}")

    loaders = [threading.Thread(target=load) for _ in range(2)]
    for t in loaders:
        t.start()
    try:
        for _ in range(20):
            try:
                qxpcx.save(path, picture, page="append")
            except qxpcx.Error as e:
                faults.append(f"save: {e}")
    finally:
        stop.set()
        for t in loaders:
            t.join()
    assert faults == []
    with qxpcx.open(path) as doc:
        assert len(doc) == 21


def test_replace_or_insert_past_the_end_is_refused(work):
    path = os.path.join(work, "pages.dcx")
    picture = np.full((4, 6, 3), 10, np.uint8)
    qxpcx.save(path, picture, page="append")
    qxpcx.save(path, picture, page="append")
    with open(path, "rb") as f:
        before = f.read()
    for page in (("replace", 3), ("insert", 4)):
        with pytest.raises(qxpcx.Error) as e:
            qxpcx.save(path, picture, page=page)
        assert e.value.name == "QXPCX_E_NO_SUCH_PAGE", page
    with open(path, "rb") as f:
        assert f.read() == before
    assert not os.path.exists(path + "-journal")


def test_errors_carry_the_result_code(work):
    text = os.path.join(work, "text.pcx")
    with open(text, "w") as f:
        f.write("not a picture")
    # A refused edit still journals and rolls back, which touches the file:
    # copies, not the samples that tests beside these hold open.
    copies = {}
    for name in ("wheel-8bit.pcx", "album.dcx"):
        copies[name] = os.path.join(work, name)
        with open(sample(name), "rb") as src, open(copies[name], "wb") as dst:
            dst.write(src.read())
    cases = [
        (lambda: qxpcx.open(text), 0, "RESULT_NOT_RECOGNISED"),
        (lambda: qxpcx.open(os.path.join(work, "missing.pcx")), -2003, "QXPCX_E_NO_FILE"),
        (lambda: qxpcx.delete_page(copies["wheel-8bit.pcx"], 1), -311, "RESULT_NOT_MULTIPAGE"),
        (lambda: qxpcx.delete_page(copies["album.dcx"], 9), -310, "RESULT_BAD_PAGE"),
        (lambda: qxpcx.save(os.path.join(work, "no", "such", "dir.pcx"), np.zeros((2, 2, 3), np.uint8)), -14,
         "RESULT_CREATE_FAILED"),
    ]
    for call, code, name in cases:
        with pytest.raises(qxpcx.Error) as e:
            call()
        assert (e.value.code, e.value.name) == (code, name)
        assert e.value.text and e.value.text in str(e.value)
        assert isinstance(e.value, OSError)
        # A worker's failure reaches a Dask client pickled, whole.
        again = pickle.loads(pickle.dumps(e.value))
        assert (type(again), again.code, again.text, again.errno) == (type(e.value), code, e.value.text, e.value.errno)
    # A file that is not there, or is a folder, is the OSError Python's own
    # open raises, its name in the text, and still a qxpcx.Error.
    missing = os.path.join(work, "missing.pcx")
    for call in (lambda: qxpcx.open(missing), lambda: qxpcx.delete_page(missing, 1),
                 lambda: qxpcx.save(os.path.join(work, "no", "dir.pcx"), np.zeros((2, 2), np.uint8))):
        with pytest.raises(FileNotFoundError) as e:
            call()
        assert isinstance(e.value, qxpcx.Error) and e.value.errno == errno.ENOENT
        assert e.value.filename in str(e.value)
    with pytest.raises(IsADirectoryError, match=re.escape(work)):
        qxpcx.open(work)
    # A NUL in a name is refused, as by Python's open, not taken as its end.
    for call in (lambda: qxpcx.open(sample("album.dcx") + "\0x"), lambda: qxpcx.delete_page(missing + "\0", 1),
                 lambda: qxpcx.save(missing + "\0.png", np.zeros((2, 2), np.uint8)), lambda: qxpcx.check("a\0")):
        with pytest.raises(ValueError, match="null byte"):
            call()
    assert not os.path.exists(missing)
    with pytest.raises(ValueError):
        qxpcx.save(os.path.join(work, "x.pcx"), np.zeros((2, 2, 3), np.uint8), bits=2)
    with pytest.raises(ValueError):
        qxpcx.save(os.path.join(work, "x.dcx"), np.zeros((2, 2, 3), np.uint8), page=("insert", 0))
    with pytest.raises(ValueError):  # an index with no colour
        qxpcx.save(os.path.join(work, "x.pcx"), np.full((2, 2), 2, np.uint8), palette=np.zeros((2, 3), np.uint8))
    # Pictures of no pixels, or of a shape the depth does not have, are
    # refused as such, not saved from a misread buffer.
    for pixels in (np.zeros((0, 0), np.uint8), np.zeros((0, 5, 3), np.uint8), np.zeros((3, 4, 3), bool),
                   np.zeros(5, bool)):
        with pytest.raises(ValueError):
            qxpcx.save(os.path.join(work, "x.pcx"), pixels)
        assert not os.path.exists(os.path.join(work, "x.pcx"))


def test_errors_say_which_page_and_why(work):
    """A page that cannot be read is named, iterating or loading; a save
    that fails at a file call gives the system's reason, as the tool does."""
    album = bytearray(open(sample("album.dcx"), "rb").read())
    second = int.from_bytes(album[8:12], "little")
    album[second] = 0  # page 2 no longer a PCX page
    bad = os.path.join(work, "bad.dcx")
    with open(bad, "wb") as f:
        f.write(album)
    with qxpcx.open(bad) as doc:
        with pytest.raises(qxpcx.Error) as e:
            list(doc)
        assert e.value.name == "RESULT_NOT_RECOGNISED"
        assert e.value.text.startswith(f"{bad}: page 2: ")
        assert f"{bad}: page 2: " in str(e.value)
    missing = os.path.join(work, "no", "such")
    for where, page, name in [("x.pcx", None, "RESULT_CREATE_FAILED"), ("x.dcx", "append", "QXPCX_E_NO_FILE")]:
        with pytest.raises(qxpcx.Error) as e:
            qxpcx.save(os.path.join(missing, where), np.zeros((2, 2, 3), np.uint8), page=page)
        assert e.value.name == name
        assert "No such file or directory" in e.value.text, e.value.text


def test_edits_say_why_and_waits_run_out(work):
    """An edit the library refuses says so in the library's words, naming the
    file and the fault; a wait for a file another holds runs out after
    set_wait's seconds as QXPCX_E_BUSY, and None waits again without limit."""
    album = bytearray(open(sample("album.dcx"), "rb").read())
    album[8:12] = album[4:8]  # page 2 listed at page 1's offset
    twice = os.path.join(work, "twice.dcx")
    with open(twice, "wb") as f:
        f.write(album)
    for call in (lambda: qxpcx.delete_page(twice, 1),
                 lambda: qxpcx.save(twice, np.zeros((2, 2), np.uint8), page="append")):
        with pytest.raises(qxpcx.Error) as e:
            call()
        assert e.value.name == "QXPCX_E_BAD_DIRECTORY"
        assert e.value.text == (f"{twice}: the DCX directory is damaged, and the file is not edited: "
                                "page 2: its offset 24 is page 1's too"), e.value.text
    assert open(twice, "rb").read() == album
    for bad in (-1, "1", True, float("nan")):
        with pytest.raises(ValueError):
            qxpcx.set_wait(bad)
    held = os.path.join(work, "held.dcx")
    with open(sample("album.dcx"), "rb") as src, open(held, "wb") as dst:
        dst.write(src.read())
    with open(held, "rb") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # as an editor of another process holds it
        try:
            qxpcx.set_wait(0.1)
            with pytest.raises(qxpcx.Error) as e:
                qxpcx.open(held)
            assert e.value.name == "QXPCX_E_BUSY"
        finally:
            qxpcx.set_wait(None)
    with qxpcx.open(held) as doc:
        assert len(doc) == 4


def test_paths_of_every_kind(work):
    """str, bytes and path objects name the same file, and a name that is not
    UTF-8 (as os.fsdecode gives it) works in every call."""
    import pathlib

    odd = os.path.join(os.fsencode(work), b"odd-\xff.dcx")
    with open(sample("album.dcx"), "rb") as f, open(odd, "wb") as g:
        g.write(f.read())
    for path in (odd, os.fsdecode(odd), pathlib.Path(os.fsdecode(odd))):
        with qxpcx.open(path) as doc:
            assert len(doc) == 4 and doc.path == os.fsdecode(odd)
            assert doc[0].to_numpy().shape == (41, 61)
        assert qxpcx.sniff(path) == "dcx" and qxpcx.check(path)["whole"]
    out = os.path.join(os.fsencode(work), b"out-\xfe.pcx")
    qxpcx.save(os.fsdecode(out), np.zeros((2, 3), np.uint8))
    qxpcx.save(out, np.zeros((2, 3), np.uint8), page="append")
    qxpcx.delete_page(out, 1)
    with qxpcx.open(out) as doc:
        assert len(doc) == 1
    missing = os.path.join(os.fsencode(work), b"missing-\xfe.pcx")
    assert qxpcx.check(missing)["error"].endswith("No such file or directory")
    with Image.open(os.fsdecode(odd)) as im:
        assert im.format == "DCX" and im.n_frames == 4


def test_pixel_budget(work, monkeypatch):
    """A header of a few bytes that claims 32768 x 32768 is refused before
    anything is allocated, as the tool refuses it; MAX_PIXELS (from
    QXPCX_MAX_PIXELS at import) moves the limit, 0 lifts it."""
    bomb = os.path.join(work, "bomb.pcx")
    with open(bomb, "wb") as f:
        f.write(pcx_bytes([[b"\0" * 4096]], 32768, 1)[:1024])
    with qxpcx.open(bomb) as doc:
        page = doc[0]
        assert (page.width, page.height) == (32768, 1)
    # The header's YMax says one row; make it claim 32768 rows.
    data = bytearray(open(bomb, "rb").read())
    data[10:12] = (32767).to_bytes(2, "little")
    open(bomb, "wb").write(bytes(data))
    with qxpcx.open(bomb) as doc:
        for layout in ("native", "rgb", "packed"):
            with pytest.raises(qxpcx.Error) as e:
                doc[0].to_numpy(layout)
            assert e.value.name == "QXPCX_E_LIMIT"
            assert "32768 x 32768 is 1073741824 pixels, above the budget of 67108864" in e.value.text
        with pytest.raises(qxpcx.Error):
            qxpcx.save(os.path.join(work, "copy.pcx"), doc[0])
    with qxpcx.open(sample("wheel-8bit.pcx")) as doc:
        page = doc[0]
        monkeypatch.setattr(qxpcx, "MAX_PIXELS", page.width * page.height - 1)
        with pytest.raises(qxpcx.Error):
            page.to_numpy()
        for limit in (page.width * page.height, 0, None):
            monkeypatch.setattr(qxpcx, "MAX_PIXELS", limit)
            assert page.to_numpy().shape == (page.height, page.width)
    read = "import qxpcx; print(qxpcx.MAX_PIXELS)"
    for value, want in (("", "67108864"), ("1000", "1000"), ("0", "0")):
        env = dict(os.environ, QXPCX_MAX_PIXELS=value)
        out = subprocess.run([sys.executable, "-c", read], env=env, capture_output=True, text=True)
        assert out.stdout.strip() == want, out.stderr
    # A value that is not a count fails the loads, not the import.
    env = dict(os.environ, QXPCX_MAX_PIXELS="lots")
    out = subprocess.run([sys.executable, "-c", "import qxpcx; print(qxpcx.sniff(%r))" % sample("album.dcx")],
                         env=env, capture_output=True, text=True)
    assert out.stdout.strip() == "dcx", out.stderr
    load = "import qxpcx; qxpcx.open(%r)[0].to_numpy()" % sample("album.dcx")
    out = subprocess.run([sys.executable, "-c", load], env=env, capture_output=True, text=True)
    assert out.returncode != 0 and "QXPCX_MAX_PIXELS must be a count" in out.stderr


_INDICES = np.array([[0, 1], [1, 0]], np.uint8)
_BAD_SAVES = [
    # (what, image, keyword arguments, exception, words of its text)
    ("float palette in 0..1", _INDICES, {"palette": np.array([[0.0, 0.5, 1.0], [1.0, 1.0, 1.0]])}, TypeError,
     "multiply by 255"),
    ("palette value 300", _INDICES, {"palette": [[300, 0, 0], [0, 0, 0]]}, ValueError, "300 is not"),
    ("palette value -1", _INDICES, {"palette": [[-1, 0, 0], [0, 0, 0]]}, ValueError, "-1 is not"),
    ("(n, 4) palette", _INDICES, {"palette": np.zeros((2, 4), np.uint8)}, ValueError, "alpha"),
    ("flat palette", _INDICES, {"palette": np.zeros(6, np.uint8)}, ValueError, "(count, 3)"),
    ("257 colours", _INDICES, {"palette": np.zeros((257, 3), np.uint8)}, ValueError, "1 to 256"),
    ("bool palette", _INDICES, {"palette": np.zeros((2, 3), bool)}, TypeError, "bool"),
    ("palette with colours", np.zeros((2, 2, 3), np.uint8), {"palette": np.zeros((2, 3), np.uint8)}, ValueError,
     "indices"),
    ("float pixels", np.full((2, 2), 0.5), {}, TypeError, "float64"),
    ("pixel value 256", np.full((2, 2, 3), 256, np.int64), {}, ValueError, "256 is not"),
    ("negative index", np.full((2, 2), -1, np.int16), {}, ValueError, "-1 is not"),
    ("mode F", Image.new("F", (2, 2), 0.5), {}, TypeError, "mode F"),
    ("mode I past 16 bits", Image.fromarray(np.full((2, 2), 70000, np.int32), "I"), {}, ValueError, "65535"),
    ("dpi (300,)", _INDICES, {"dpi": (300,)}, ValueError, "dpi"),
    ("dpi 0", _INDICES, {"dpi": 0}, ValueError, "dpi"),
    ("dpi -72", _INDICES, {"dpi": (-72, 72)}, ValueError, "dpi"),
    ("dpi nan", _INDICES, {"dpi": float("nan")}, ValueError, "dpi"),
    ("dpi 40000", _INDICES, {"dpi": 40000}, ValueError, "dpi"),
    ("dpi text", _INDICES, {"dpi": "300"}, ValueError, "dpi"),
    ("bits 8.0", _INDICES, {"bits": 8.0}, ValueError, "bits"),
    ("page (insert, 1.5)", _INDICES, {"page": ("insert", 1.5)}, ValueError, "page"),
]


@pytest.mark.parametrize("what, image, kwargs, kind, words", _BAD_SAVES, ids=[c[0] for c in _BAD_SAVES])
def test_bad_pictures_and_arguments_are_refused_never_cast(work, what, image, kwargs, kind, words):
    path = os.path.join(work, "x.pcx")
    with pytest.raises(kind, match=re.escape(words)):
        qxpcx.save(path, image, **kwargs)
    assert not os.path.exists(path)


def test_pictures_checked_not_cast(work):
    """Integer arrays of any dtype within 0 to 255 are saved as they are; a
    16-bit grey picture as `qxpcx import` makes the same 16-bit PNG."""
    path = os.path.join(work, "x.pcx")
    wide = np.arange(12, dtype=np.int64).reshape(3, 4) * 20
    qxpcx.save(path, wide, palette=np.repeat(np.arange(256), 3).reshape(256, 3))
    with qxpcx.open(path) as doc:
        np.testing.assert_array_equal(doc[0].to_numpy(), wide)
    qxpcx.save(path, np.zeros((2, 2), np.uint8), dpi=299.9994)
    with qxpcx.open(path) as doc:
        assert doc[0].dpi == (300, 300)
    grey16 = RNG.integers(0, 65536, (7, 9), dtype=np.uint16)
    grey16[0, :3] = (0, 128, 65535)
    png = os.path.join(work, "grey16.png")
    Image.fromarray(grey16).save(png)
    tool = os.path.join(work, "tool.pcx")
    subprocess.run([TOOL, "import", "-q", png, "-o", tool], check=True)
    expected = export_rgb(tool, 1, work)
    for mode_of in (lambda im: im, lambda im: Image.open(png)):  # "I;16", and "I" as Pillow opens the PNG
        picture = mode_of(Image.fromarray(grey16))
        assert picture.mode in ("I;16", "I")
        qxpcx.save(path, picture)
        np.testing.assert_array_equal(export_rgb(path, 1, work), expected, err_msg=picture.mode)


@pytest.mark.parametrize("planes, bits, known", [(1, 8, True), (3, 8, True), (2, 1, True), (2, 8, False),
                                                 (4, 2, False), (1, 24, False)])
def test_every_layout_gets_one_verdict(work, planes, bits, known):
    """Page 1 of a DCX file in each (planes, bits) pair: describe, to_numpy
    and check agree, as the tool and the C library do, and page 2 loads
    whatever page 1 is."""
    stride = (10 * bits + 7) // 8
    trailer = bytes(768) if planes * bits == 8 else None
    first = pcx_bytes([[b"\x21" * stride] * planes] * 4, 10, bits, trailer=trailer)
    path = os.path.join(work, "layout.dcx")
    with open(path, "wb") as f:
        f.write(dcx_bytes([first, pcx_bytes([[b"\x0f\x3c"]], 8, 1)]))
    assert qxpcx.check(path)["pages"][0]["whole"] == known
    with qxpcx.open(path) as doc:
        if known:
            assert doc[0].to_numpy("rgb").shape == (4, 10, 3)
        else:
            with pytest.raises(qxpcx.Error) as e:
                doc[0].to_numpy(salvage=True)
            assert e.value.name == "RESULT_BAD_FORMAT"
            assert f"page 1: {planes} plane" in e.value.text and "is no PCX layout" in e.value.text
        assert doc[1].to_numpy().shape == (1, 8)


def test_a_damaged_page_is_refused_unless_salvaged(work):
    """A page whose data end in its second row of 18000: to_numpy raises
    QXPCX_E_DAMAGED naming the row; salvage=True loads what is there."""
    rows = [[b"\xf0\x0f"]] + [[b"\0\0"]] * 17999
    whole = pcx_bytes(rows, 16, 1)
    path = os.path.join(work, "cut.pcx")
    with open(path, "wb") as f:
        f.write(whole[: 128 + len(rle(b"\xf0\x0f")) + 1])
    with qxpcx.open(path) as doc:
        with pytest.raises(qxpcx.Error) as e:
            doc[0].to_numpy()
        assert e.value.name == "QXPCX_E_DAMAGED"
        assert e.value.text == f"{path}: page 1: the data ends in row 2 of 18000"
        pixels = doc[0].to_numpy(salvage=True)
        assert pixels.shape == (18000, 16) and list(pixels[0, :8]) == [1, 1, 1, 1, 0, 0, 0, 0]
