"""qxpcx.pillow: Image.open, seek and save through the module, and the
pages Pillow's own PCX and DCX readers get wrong."""

import errno
import gc
import io
import os
import subprocess

import numpy as np
import pytest
from PIL import DcxImagePlugin, Image, ImageFile, PcxImagePlugin

import qxpcx
import qxpcx.pillow  # noqa: F401
from conftest import TOOL, dcx_bytes, export_rgb, pcx_bytes, sample

RNG = np.random.default_rng(1818)


def _rgb(im):
    return np.asarray(im.convert("RGB"))


def _own_reader_rgb(cls, path, frame=0):
    """What Pillow's own reader makes of the page."""
    im = cls(path)
    im.seek(frame)
    return _rgb(im)


def test_dcx_pages_with_their_own_palettes(work):
    path = os.path.join(work, "palettes.dcx")
    for _ in range(3):
        colours = RNG.integers(0, 256, (256, 3), dtype=np.uint8)
        qxpcx.save(path, RNG.integers(0, 256, (10, 12), dtype=np.uint8), palette=colours, page="append")
    with Image.open(path) as im:
        assert (im.format, im.n_frames, im.mode) == ("DCX", 3, "P")
        for frame in range(3):
            im.seek(frame)
            assert im.tell() == frame
            ref = export_rgb(path, frame + 1, work)
            np.testing.assert_array_equal(_rgb(im), ref)
            # Pillow's reader takes the pixels and the palette from elsewhere.
            assert not np.array_equal(_own_reader_rgb(DcxImagePlugin.DcxImageFile, path, frame), ref)


@pytest.mark.parametrize("width", [1, 3])
def test_narrow_24_bit_pages(work, width):
    rgb = RNG.integers(0, 256, (6, width, 3), dtype=np.uint8)
    path = os.path.join(work, f"narrow{width}.pcx")
    with open(path, "wb") as f:
        f.write(pcx_bytes([[bytes(r[:, c]) for c in range(3)] for r in rgb], width, 8))
    with Image.open(path) as im:
        assert (im.mode, im.size) == ("RGB", (width, 6))
        np.testing.assert_array_equal(_rgb(im), rgb)
    np.testing.assert_array_equal(export_rgb(path, 1, work), rgb)
    assert not np.array_equal(_own_reader_rgb(PcxImagePlugin.PcxImageFile, path), rgb)
    # And as the module writes them.
    qxpcx.save(path, rgb)
    with Image.open(path) as im:
        np.testing.assert_array_equal(_rgb(im), rgb)


def test_modes_frames_and_file_objects():
    with Image.open(sample("album.dcx")) as im:
        modes = []
        for frame in range(im.n_frames):
            im.seek(frame)
            modes.append((im.mode, im.info["bits"], im.info["dpi"]))
        assert modes == [("1", 1, (96, 96)), ("P", 4, (96, 96)), ("P", 8, (96, 96)), ("RGB", 24, (96, 96))]
        assert im.is_animated
        with pytest.raises(EOFError):
            im.seek(4)
        last = _rgb(im)
    with open(sample("album.dcx"), "rb") as f:
        with Image.open(io.BytesIO(f.read())) as im:
            im.seek(3)
            np.testing.assert_array_equal(_rgb(im), last)
    grey = np.arange(48, dtype=np.uint8).reshape(6, 8) * 5
    buffer = io.BytesIO()
    Image.fromarray(grey).save(buffer, "PCX")
    with Image.open(io.BytesIO(buffer.getvalue())) as im:
        assert im.mode == "L" and not im.is_animated
        np.testing.assert_array_equal(np.asarray(im), grey)


@pytest.mark.parametrize("bits", [1, 4, 8, 24])
def test_save_at_every_depth(work, bits):
    rgb = RNG.integers(0, 256, (7, 9, 3), dtype=np.uint8)
    picture = {
        1: Image.fromarray(rgb[..., 0] > 100),
        4: Image.fromarray(rgb).quantize(16),
        8: Image.fromarray(rgb).quantize(200),
        24: Image.fromarray(rgb),
    }[bits]
    path = os.path.join(work, f"s{bits}.pcx")
    picture.save(path, bits=bits, dpi=(150, 150))
    with qxpcx.open(path) as doc:
        assert (doc[0].bits, doc[0].dpi) == (bits, (150, 150))
    with Image.open(path) as im:
        np.testing.assert_array_equal(_rgb(im), _rgb(picture))


def test_save_all_writes_dcx(work):
    rgb = RNG.integers(0, 256, (5, 7, 3), dtype=np.uint8)
    pictures = [Image.fromarray(rgb), Image.fromarray(rgb[..., 1]), Image.fromarray(rgb).quantize(9),
                Image.fromarray(rgb[..., 2] > 128).convert("1")]
    path = os.path.join(work, "all.dcx")
    pictures[0].save(path, save_all=True, append_images=pictures[1:])
    with Image.open(path) as im:
        assert im.format == "DCX" and im.n_frames == 4
        for frame, picture in enumerate(pictures):
            im.seek(frame)
            np.testing.assert_array_equal(_rgb(im), _rgb(picture))
    with qxpcx.open(path) as doc:
        assert [p.bits for p in doc] == [24, 8, 8, 1]
    # Every frame of an opened DCX image, saved again, at the same depths.
    again = os.path.join(work, "again.dcx")
    with Image.open(sample("album.dcx")) as album:
        album.save(again, save_all=True)
        assert album.tell() == 0
    with qxpcx.open(again) as copy, qxpcx.open(sample("album.dcx")) as original:
        assert [p.bits for p in copy] == [p.bits for p in original]
        for a, b in zip(copy, original):
            np.testing.assert_array_equal(a.to_numpy("rgb"), b.to_numpy("rgb"))


def test_what_the_module_refuses_is_not_opened(work):
    path = os.path.join(work, "bad.pcx")
    with open(path, "wb") as f:
        f.write(b"\x0a\x05\x01\x08" + b"\xff" * 60)
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(path)


def test_transparent_pictures_are_composed_over_white_as_the_tool_imports_them(work):
    """A picture with alpha saved through the package or the plugin has the
    pixels `qxpcx import` gives the same PNG file: alpha over white."""
    rgba = RNG.integers(0, 256, (6, 11, 4), dtype=np.uint8)
    rgba[0, :, 3] = 0
    rgba[1, :, 3] = 40
    palette = Image.fromarray(rgba[..., :3]).quantize(12)
    palette.info["transparency"] = bytes(RNG.integers(0, 256, 12, dtype=np.uint8))
    grey_keyed = Image.fromarray(rgba[..., 0])
    grey_keyed.info["transparency"] = int(rgba[2, 3, 0])
    pictures = {
        "rgba": Image.fromarray(rgba, "RGBA"),
        "la": Image.fromarray(rgba[..., [0, 3]], "LA"),
        "palette-alpha": palette,
        "grey-keyed": grey_keyed,
    }
    for name, picture in pictures.items():
        png = os.path.join(work, f"{name}.png")
        picture.save(png)
        tool = os.path.join(work, f"{name}-tool.pcx")
        subprocess.run([TOOL, "import", "-q", png, "-o", tool, "--bpp", "24"], check=True)
        expected = export_rgb(tool, 1, work)
        with Image.open(png) as im:
            plugin = os.path.join(work, f"{name}-plugin.pcx")
            im.save(plugin, bits=24)
            package = os.path.join(work, f"{name}-package.pcx")
            qxpcx.save(package, im, bits=24)
        for made in (plugin, package):
            np.testing.assert_array_equal(export_rgb(made, 1, work), expected, err_msg=f"{name}: {made}")


def test_a_cut_file_is_refused_as_pillows_own_reader_refuses_it(work, monkeypatch):
    """A page whose data end before its last row raises OSError on load, as
    Pillow's own PCX reader does, unless ImageFile.LOAD_TRUNCATED_IMAGES;
    ``Page.truncated`` says so. Coded and stored rows, cut at several lengths."""
    rgb = RNG.integers(0, 256, (9, 7, 3), dtype=np.uint8)
    coded = pcx_bytes([[bytes(r[:, c]) for c in range(3)] for r in rgb], 7, 8)
    stored = pcx_bytes([[bytes(r[:, 0])] for r in rgb], 7, 8, encoding=0)
    for name, whole in (("coded", coded), ("stored", stored)):
        for length in (129, 140, len(whole) - 1, len(whole)):
            path = os.path.join(work, f"{name}-{length}.pcx")
            with open(path, "wb") as f:
                f.write(whole[:length])
            cut = length < len(whole)
            with qxpcx.open(path) as doc:
                assert doc[0].truncated == cut, (name, length)
            with Image.open(path) as im:
                if cut:
                    with pytest.raises(OSError, match="truncated"):
                        im.load()
                    with pytest.raises(OSError):
                        PcxImagePlugin.PcxImageFile(path).load()
                else:
                    im.load()
            monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", True)
            with Image.open(path) as im:
                im.load()
            monkeypatch.setattr(ImageFile, "LOAD_TRUNCATED_IMAGES", False)


def test_a_header_without_a_resolution_gives_no_dpi(work):
    """0, or 65535 (read as -1), is no resolution: info has no "dpi", so that
    a PNG can be saved with dpi=im.info.get("dpi"), as Pillow's writers
    cannot store a negative one."""
    grey = RNG.integers(0, 256, (3, 5), dtype=np.uint8)
    for dpi in ((0, 0), (65535, 1), (300, 0)):
        path = os.path.join(work, f"dpi-{dpi[0]}-{dpi[1]}.pcx")
        with open(path, "wb") as f:
            f.write(pcx_bytes([[bytes(r)] for r in grey], 5, 8, trailer=bytes(range(256)) * 3, dpi=dpi))
        with Image.open(path) as im:
            assert "dpi" not in im.info, dpi
            im.save(os.path.join(work, "out.png"), dpi=im.info.get("dpi"))
    path = os.path.join(work, "dpi-ok.pcx")
    with open(path, "wb") as f:
        f.write(pcx_bytes([[bytes(r)] for r in grey], 5, 8, trailer=bytes(range(256)) * 3, dpi=(204, 196)))
    with Image.open(path) as im:
        assert im.info["dpi"] == (204, 196)


def _page(width, height):
    grey = RNG.integers(0, 256, (height, width), dtype=np.uint8)
    return pcx_bytes([[bytes(r)] for r in grey], width, 8, trailer=bytes(range(256)) * 3)


def test_failures_are_the_exceptions_pillows_own_readers_raise(work, monkeypatch):
    """What code written for Pillow catches: a missing file is
    FileNotFoundError and one the module does not read UnidentifiedImageError
    at open (both OSError), a page that cannot be read OSError at seek, a
    frame past Image.MAX_IMAGE_PIXELS DecompressionBombWarning and past twice
    it DecompressionBombError, at open and at every seek, leaving the image
    at its frame."""
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", 100)
    files = {
        "junk.pcx": b"\x0a\x05\x01\x08" + b"\xff" * 60,
        "bad-page-2.dcx": dcx_bytes([_page(5, 4), b"\x0a\x05\x01\x08" + b"\xff" * 60]),
        "big-page-1.pcx": _page(30, 10),
        "big-page-2.dcx": dcx_bytes([_page(5, 4), _page(12, 10), _page(30, 10)]),
    }
    for name, data in files.items():
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    at = lambda name: os.path.join(work, name)  # noqa: E731
    with pytest.raises(FileNotFoundError, match="missing.pcx"):
        Image.open(at("missing.pcx"))
    with pytest.raises(Image.UnidentifiedImageError):
        Image.open(at("junk.pcx"))
    with pytest.raises(Image.DecompressionBombError):
        Image.open(at("big-page-1.pcx"))
    with Image.open(at("bad-page-2.dcx")) as im:
        with pytest.raises(OSError, match="page 2"):
            im.seek(1)
        assert im.tell() == 0
    with Image.open(at("big-page-2.dcx")) as im:
        with pytest.warns(Image.DecompressionBombWarning):
            im.seek(1)
        assert im.size == (12, 10)
        with pytest.raises(Image.DecompressionBombError):
            im.seek(2)
        assert (im.tell(), im.size) == (1, (12, 10))
        im.load()
        with pytest.raises(EOFError):
            im.seek(3)
    monkeypatch.setattr(Image, "MAX_IMAGE_PIXELS", None)
    with Image.open(at("big-page-2.dcx")) as im:
        im.seek(2)
        assert im.size == (30, 10)


def _descriptors():
    gc.collect()  # images of earlier tests let go
    return len(os.listdir("/proc/self/fd"))


def test_no_descriptor_is_held_after_load(work):
    """As after a load by Pillow's own PCX reader: hundreds of loaded images
    open at once, each page of a DCX still reached by seek, and the pixels
    the same after the file was let go."""
    before = _descriptors()
    images = []
    for n in range(300):
        im = Image.open(sample("album.dcx" if n % 2 else "wheel-8bit.pcx"))
        im.load()
        images.append(im)
    assert _descriptors() == before
    album = images[1]
    album.seek(3)
    assert _descriptors() - before <= 1
    np.testing.assert_array_equal(_rgb(album), export_rgb(sample("album.dcx"), 4, work))
    assert _descriptors() == before
    for im in images:
        im.close()


def test_a_load_makes_no_copy_of_the_page(work):
    """The rows go into Pillow's image a band at a time: no page-sized
    buffer of NumPy's or Python's beside it (tracemalloc sees both; Pillow's
    own image memory it does not)."""
    import tracemalloc

    rgb = RNG.integers(0, 256, (1500, 1000, 3), dtype=np.uint8)
    path = os.path.join(work, "large.pcx")
    qxpcx.save(path, rgb)
    with Image.open(path) as im:
        tracemalloc.start()
        im.load()
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        np.testing.assert_array_equal(_rgb(im), rgb)
    assert peak < rgb.nbytes // 4, peak


def test_save_scales_16_bit_grey_and_checks_dpi(work):
    """Image.save takes a 16-bit grey image as qxpcx.save does (not as
    convert("RGB"), which clips it to white) and refuses a bad dpi."""
    grey16 = (np.arange(40, dtype=np.uint16) * 1600).reshape(5, 8)
    path = os.path.join(work, "grey.pcx")
    Image.fromarray(grey16).save(path)
    with Image.open(path) as im:
        assert im.mode == "L"
        np.testing.assert_array_equal(np.asarray(im), (grey16.astype(np.int64) * 255 + 32767) // 65535)
    with pytest.raises(ValueError, match="dpi"):
        Image.fromarray(grey16).save(os.path.join(work, "bad.pcx"), dpi=(300,))


def test_file_objects_are_read_where_they_are(work, monkeypatch):
    """An open file or a BytesIO is read through its own seek and readinto:
    no copy of it is made in a temporary file, every frame loads as from
    the name, and a `with` block lets the file go."""
    import tempfile

    spool = os.path.join(work, "tmp")
    os.makedirs(spool)
    monkeypatch.setattr(tempfile, "tempdir", spool)
    path = sample("album.dcx")
    with open(path, "rb") as f:
        data = f.read()
    expected = []
    with Image.open(path) as im:
        for n in range(im.n_frames):
            im.seek(n)
            expected.append(_rgb(im))
    with open(path, "rb") as f, Image.open(f) as from_file, Image.open(io.BytesIO(data)) as from_bytes:
        for im in (from_file, from_bytes):
            assert (im.format, im.n_frames) == ("DCX", 4)
            for n in range(4):
                im.seek(n)
                np.testing.assert_array_equal(_rgb(im), expected[n])
    assert os.listdir(spool) == []
    before = _descriptors()
    with Image.open(path) as im:
        assert im.size
    assert _descriptors() == before
    # Closed, as Pillow's own: no seek or load opens the file again.
    im = Image.open(path)
    im.close()
    for call in (lambda: im.seek(1), im.load):
        with pytest.raises(ValueError, match="closed image"):
            call()


class _FailingAfter(io.BytesIO):
    """A stream whose reads (readinto) past `at` fail with EIO."""

    def __init__(self, data, at):
        super().__init__(data)
        self.at = at

    def readinto(self, buffer):
        if self.tell() + len(buffer) > self.at:
            raise OSError(errno.EIO, "Input/output error")
        return super().readinto(buffer)


@pytest.mark.parametrize("at", [10, 200])
def test_a_failed_read_at_open_is_the_systems_error(at):
    """Image.open of a file whose read fails raises that OSError, not
    UnidentifiedImageError, which says no reader knows the file."""
    data = open(sample("album.dcx"), "rb").read()
    with pytest.raises(OSError) as e:
        Image.open(_FailingAfter(data, at))
    assert not isinstance(e.value, Image.UnidentifiedImageError)
    assert "Input/output error" in str(e.value)


def test_verify_finds_a_page_cut_short():
    """verify() reads every page's coded data without decoding them: a file
    cut in any page raises OSError "truncated", a whole one passes (it
    passed whatever the file held)."""
    data = open(sample("album.dcx"), "rb").read()
    with Image.open(io.BytesIO(data)) as im:
        im.verify()
    for length in (700, len(data) - 1):
        with Image.open(io.BytesIO(data[:length])) as im:
            with pytest.raises(OSError, match="truncated"):
                im.verify()
    # Page 4 past the end: no page there at all.
    with Image.open(io.BytesIO(data[:3000])) as im:
        with pytest.raises(OSError, match="page 4"):
            im.verify()
