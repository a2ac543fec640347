"""PCX and DCX for Pillow, read and written by the module.

    import qxpcx.pillow
    from PIL import Image
    with Image.open("album.dcx") as im:
        for n in range(im.n_frames):
            im.seek(n)
            im.convert("RGB").save(f"page-{n + 1}.png")
    im.save("page.pcx", bits=4)
    first.save("pages.dcx", save_all=True, append_images=[second, third])

Importing the module registers the formats "PCX" and "DCX" in place of
Pillow's own: ``Image.open`` reads every page the module reads (every DCX
page as a frame, ``n_frames``, ``seek`` and ``tell``); ``save`` writes a PCX
file at 1, 4, 8 or 24 bits (``bits=``, by default 1 for mode "1", 8 for
"L" and "P", 24 otherwise, and a page read here its own depth), and a DCX file with ``save_all=True`` (every
frame of the image, then of each of ``append_images``). ``dpi=(x, y)`` sets
the resolution, by default the image's own; ``threshold=`` (0 to 255, with
``bits=1``) cuts the luminance there in place of error diffusion.

Modes: 1-bit pages in black and white are "1", other palette pages "P",
8-bit pages with the grey ramp "L", 24-bit pages "RGB". ``info["dpi"]``
holds the resolution (absent when the header gives none: 0 or below),
``info["bits"]`` the page's depth.
"""

import os
import shutil
import tempfile

import numpy as np
from PIL import Image, ImageFile, ImagePalette, ImageSequence

import qxpcx

_DCX_MAGIC = b"\xb1\x68\xde\x3a"
_PCX_MANUFACTURER = 0x0A


def _accept(prefix):
    return prefix[:4] == _DCX_MAGIC or (len(prefix) > 0 and prefix[0] == _PCX_MANUFACTURER)


def _mode_of(page):
    """The Pillow mode of a page, and its palette when the mode has one."""
    if page.bits == 24:
        return "RGB", None
    palette = page.palette
    if page.bits == 1 and len(palette) == 2 and palette.tolist() == [[0, 0, 0], [255, 255, 255]]:
        return "1", None
    if page.bits == 8 and len(palette) == 256 and (palette == np.arange(256)[:, None]).all():
        return "L", None
    return "P", palette


class QxpcxImageFile(ImageFile.ImageFile):
    """A PCX file or the pages of a DCX file, loaded by the module."""

    format = "PCX"
    format_description = "PCX and DCX (qxpcx)"
    _close_exclusive_fp_after_loading = False

    def _open(self):
        path = self.filename if isinstance(self.filename, (str, bytes, os.PathLike)) else ""
        self._doc = None
        try:
            if path and os.path.isfile(path):
                # By name: the module holds the file itself, and lets it go
                # after each load (a later seek or load opens it again).
                self._path = path
                self._doc = qxpcx.open(path)
            else:
                # A file object: read where it is (its seek and readinto) as
                # the module asks, no copy made, until the image is closed.
                self._path = None
                self.fp.seek(0)
                if hasattr(self.fp, "readinto"):
                    self._doc = qxpcx.open(self.fp)
                else:
                    self._doc = qxpcx.open_bytes(self.fp.read(), getattr(self.fp, "name", "<stream>"))
            first = self._doc[0]
            self._bomb_check(first)
        except qxpcx.Error as e:
            if self._doc is not None:
                self._doc.close()
            # A read that failed is the system's error, as Pillow's own
            # readers let it through: not a file that no reader knows.
            if e.name == "QXPCX_E_IO":
                raise
            # Image.open turns this into UnidentifiedImageError (an OSError),
            # as it does for a file its own reader cannot read.
            raise SyntaxError(f"not a PCX or DCX file the module reads: {e}") from e
        if self._doc.is_dcx:
            self.format = "DCX"
        self._count = len(self._doc)
        self._frame = -1
        self._loaded = None
        self._set_page(first, 0)

    def _bomb_check(self, page):
        """Image.open's check of Image.MAX_IMAGE_PIXELS, for every frame: a
        warning past it, DecompressionBombError past twice it."""
        Image._decompression_bomb_check((page.width, page.height))

    def _document(self):
        """The open file, opened again by name when load() let it go (no
        descriptor is held between a load and the next seek or load)."""
        if getattr(self, "_closed", False):
            raise ValueError("Operation on closed image")  # Pillow's own words
        if self._doc is None:
            doc = qxpcx.open(self._path)
            if len(doc) != self._count:
                doc.close()
                raise OSError(f"{self._path}: the file changed since it was opened "
                              f"({self._count} pages then, {len(doc)} now)")
            self._doc = doc
        return self._doc

    def _set_page(self, page, frame):
        self._frame = frame
        self._page = page
        self.mode, palette = _mode_of(page)
        self._size = (page.width, page.height)
        self.palette = ImagePalette.raw("RGB", palette.tobytes()) if palette is not None else None
        # A resolution the header gives as 0 or below (65535 reads as -1) is
        # none: Pillow's writers cannot store it (PNG's raises).
        if min(page.dpi) > 0:
            self.info["dpi"] = page.dpi
        else:
            self.info.pop("dpi", None)
        self.info["bits"] = page.bits
        self.info["compression"] = page.info["compression"]
        self.tile = []
        self.im = None

    @property
    def n_frames(self):
        return self._count

    @property
    def is_animated(self):
        return self._count > 1

    def seek(self, frame):
        if not self._seek_check(frame):
            return
        # The frame's size is checked before the image moves to it, so that
        # a refused frame leaves the image at the one it was at.
        page = self._document()[frame]
        self._bomb_check(page)
        self._set_page(page, frame)

    def tell(self):
        return self._frame

    def load(self):
        if self._loaded != self._frame or self.im is None:
            page, doc = self._page, self._document()
            if page._document is not doc:
                page = self._page = doc[self._frame]
            if page.bits == 24:
                raw = "RGB"
            elif page.bits == 1:
                raw = "1" if self.mode == "1" else "P;1"
            else:
                raw = {4: "P;4", 8: self.mode}[page.bits]
            im = Image.core.new(self.mode, self.size)
            # The rows are decoded into the image a band at a time as the
            # module delivers them: no copy of the page is made beside it.
            stride = (self.size[0] * page.bits + 7) // 8
            decoder = Image._getdecoder(self.mode, "raw", (raw, stride, 1))
            decoder.setimage(im)
            band = max(1, (1 << 20) // max(stride, 1))
            whole = []
            try:
                # Pillow's MAX_IMAGE_PIXELS is the budget here (_bomb_check).
                self._doc._file.set_max_pixels(0)
                self._doc._file.load_bands(page.number, band, decoder.decode, whole)
            except qxpcx.Error as e:
                raise OSError(f"cannot load page {page.number} of {self._doc.path}: {e}") from e
            finally:
                decoder.cleanup()
            # The load says how far the data go: a cut file is refused as
            # Pillow's own readers refuse one, unless truncated images are
            # allowed.
            if whole[0] < page.height and not ImageFile.LOAD_TRUNCATED_IMAGES:
                raise OSError(f"image file is truncated (page {page.number} of {self._doc.path}: "
                              f"its data end in row {whole[0] + 1} of {page.height})")
            self.im = im
            if self.palette is not None:
                self.palette.dirty = 1
            self._loaded = self._frame
            # Nothing is held after a load, as after Pillow's own: a file
            # the module reads by name (not through Pillow's descriptor) is
            # opened again by a seek or load that needs it.
            if self._path:
                self._doc.close()
                self._doc = None
            if self._exclusive_fp and self.fp is not None:
                self.fp.close()
                self.fp = None
        return Image.Image.load(self)

    def verify(self):
        """Whether every page's data reach its last row, read from the coded
        bytes without decoding them (as ``Page.truncated``): OSError "image
        file is truncated" naming the first page cut short. As Pillow's own
        verify, called right after open; the image is opened again to load."""
        try:
            for frame in range(self._count):
                page = self._document()[frame]
                if page.truncated:
                    raise OSError(f"image file is truncated (page {page.number} of "
                                  f"{self._doc.path}: its data end before its last row)")
        except qxpcx.Error as e:
            raise OSError(f"cannot verify {self._doc.path}: {e}") from e
        super().verify()

    def _let_go(self):
        if getattr(self, "_doc", None) is not None:
            self._doc.close()
            self._doc = None

    def close(self):
        self._let_go()
        self._closed = True
        super().close()

    def __exit__(self, *args):
        # Pillow's own lets go of its descriptor alone here.
        self._let_go()
        return super().__exit__(*args)


def _bits_for(im, bits):
    if bits is not None:
        return int(bits)
    if isinstance(im, QxpcxImageFile):  # a page read here keeps its depth
        return im.info["bits"]
    if im.mode in qxpcx._WIDE_GREY:  # scaled to 8-bit grey by qxpcx.save
        return 8
    return {"1": 1, "L": 8, "P": 8}.get(im.mode, 24)


def _save_to(path, im, bits, page, dpi, threshold=None):
    # Alpha is composed over white by qxpcx.save, as the tool imports it,
    # 16-bit grey scaled as it scales it, and mode F refused.
    keep = im.mode in ("1", "L", "P", "RGB", "F") + qxpcx._WIDE_GREY or qxpcx._has_alpha(im)
    frame = im if keep else im.convert("RGB")
    qxpcx.save(path, frame, bits=_bits_for(frame, bits), page=page, dpi=dpi, threshold=threshold)


def _copy_into(path, fp):
    with open(path, "rb") as f:
        shutil.copyfileobj(f, fp)


def _write(fp, images, encoderinfo, dcx):
    bits = encoderinfo.get("bits")
    dpi = encoderinfo.get("dpi")
    threshold = encoderinfo.get("threshold")
    with tempfile.TemporaryDirectory(prefix="qxpcx-") as folder:
        path = os.path.join(folder, "out.dcx" if dcx else "out.pcx")
        for im in images:
            _save_to(path, im, bits, "append" if dcx else None, dpi, threshold)
        _copy_into(path, fp)


def _frames(im):
    """Every frame of im, leaving it at the frame it was at."""
    here = im.tell()
    try:
        for frame in ImageSequence.Iterator(im):
            yield frame
    finally:
        im.seek(here)


def _save_pcx(im, fp, filename):
    _write(fp, [im], im.encoderinfo, dcx=False)


def _save_dcx(im, fp, filename):
    _write(fp, [im], im.encoderinfo, dcx=True)


def _save_all_dcx(im, fp, filename):
    def pages():
        yield from _frames(im)
        for other in im.encoderinfo.get("append_images", []):
            yield from _frames(other)

    _write(fp, pages(), im.encoderinfo, dcx=True)


def register():
    """Registers PCX and DCX in place of Pillow's own (done on import)."""
    # Pillow's own plugins first, so that a later Image.init() cannot put
    # its PCX and DCX readers back over these.
    Image.init()
    for name in ("PCX", "DCX"):
        Image.register_open(name, QxpcxImageFile, _accept)
        Image.register_mime(name, "image/x-pcx" if name == "PCX" else "image/x-dcx")
    # Tried before the others: the module decides what it reads.
    for name in ("DCX", "PCX"):
        Image.ID.remove(name)
        Image.ID.insert(0, name)
    Image.register_save("PCX", _save_pcx)
    Image.register_save("DCX", _save_dcx)
    Image.register_save_all("DCX", _save_all_dcx)
    Image.register_extension("PCX", ".pcx")
    Image.register_extension("DCX", ".dcx")


register()
