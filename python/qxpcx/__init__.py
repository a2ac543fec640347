"""PCX and DCX files: open, read pages into NumPy arrays, save, delete pages.

    import qxpcx
    with qxpcx.open("album.dcx") as doc:
        for page in doc:
            print(page.number, page.width, page.height, page.bits, page.dpi)
            pixels = page.to_numpy()          # palette indices, or RGB at 24 bits
        qxpcx.save("copy.dcx", doc[1], page="append")   # while the file is open

Runs on the filter module QXPCX10N through the embedding library
qxpcx_embed. Every failure raises :class:`qxpcx.Error` (an OSError) with the
result code; :mod:`qxpcx.pillow` registers PCX and DCX with Pillow, and
:mod:`qxpcx.batch` converts files page by page on a Dask cluster.
"""

import errno as _errno
import json as _json
import math as _math
import numbers as _numbers
import os as _os
import stat as _stat

import numpy as _np

from qxpcx._errors import Error, file_error as _file_error
from qxpcx._version import __version__
from qxpcx import _qxpcx

__all__ = [
    "__version__", "Error", "Document", "Page", "open", "open_bytes", "save", "delete_page", "check", "sniff",
    "version", "set_wait", "set_threshold", "repair",
    "MAX_PIXELS",
]


class _BadBudget(str):
    """QXPCX_MAX_PIXELS when it is not a count: loads fail with its text, as
    the tool's commands that load pages fail, while the rest works."""


def _budget_of_environment():
    """QXPCX_MAX_PIXELS as the library parses it for the tool too (decimal
    digits alone; 0: no limit), else the library's default, 67108864."""
    text = _os.environ.get("QXPCX_MAX_PIXELS", "")
    if not text:
        return _qxpcx.DEFAULT_MAX_PIXELS
    pixels = _qxpcx.parse_max_pixels(text)
    if pixels is None:
        return _BadBudget(f"QXPCX_MAX_PIXELS must be a count of pixels (0 for no limit), not {text!r}")
    return pixels


# The most pixels a page may declare before to_numpy (and save of a Page)
# refuses it (QXPCX_E_LIMIT, from the library), before anything is
# allocated: a header of a few bytes can claim 32768 x 32768. As the tool's
# --max-pixels: QXPCX_MAX_PIXELS when the package is imported, else 67108864
# (8192 x 8192); 0 or None for no limit.
MAX_PIXELS = _budget_of_environment()

# What qxpcx_describe's palette_source values mean, in the library's keys.
PALETTE_SOURCES = {source: _qxpcx.palette_source_key(source) for source in range(8)}

# The failures of a file that cannot be opened (QXPCX_E_NO_FILE,
# RESULT_OPEN_FAILED): raised as FileNotFoundError, PermissionError, ...
_FILE_FAILURES = (-2003, -10)


def _opening(call, path, *args):
    """call(native path, *args), its failure to open the file raised as the
    system's reason makes it (FileNotFoundError with the file's name)."""
    try:
        return call(_native(path), *args)
    except Error as e:
        if e.code in _FILE_FAILURES:
            raise _file_error(e, _native(path)) from None
        raise

_LAYOUTS = {"native": _qxpcx.LAYOUT_NATIVE, "rgb": _qxpcx.LAYOUT_RGB8, "rgba": _qxpcx.LAYOUT_RGBA8}


def set_wait(seconds):
    """How long this process's calls wait for a file that another process or
    thread is editing (or, for an edit, reading): ``seconds``, 0 not at all,
    None (the default) for as long as it takes. A wait that runs out raises
    the Error QXPCX_E_BUSY, naming the file. The setting is the process's,
    as the library keeps it, and holds for every thread."""
    if seconds is None:
        _qxpcx.set_wait(-1)
        return
    if isinstance(seconds, bool) or not isinstance(seconds, _numbers.Real) or not seconds >= 0:
        raise ValueError(f"seconds must be a number of seconds from 0, or None, not {seconds!r}")
    _qxpcx.set_wait(int(min(float(seconds) * 1000, 2**31 - 1)))


def _level_of(level, what="level"):
    """A 1-bit threshold: an integer from 0 to 255, or None."""
    if level is None:
        return None
    if isinstance(level, bool) or not isinstance(level, _numbers.Integral) or not 0 <= level <= 255:
        raise ValueError(f"{what} must be a luminance from 0 to 255, or None, not {level!r}")
    return int(level)


def set_threshold(level):
    """How this process's saves make 1-bit pages (``bits=1``) of pictures
    that are not black and white, as ``qxpcx import --bpp 1`` does:
    ``level`` from 0 to 255 cuts the luminance there (a pixel below it
    black, the others white), which keeps text and line art clean; None
    (the default) diffuses the error (Floyd-Steinberg), which suits photos.
    A picture of two colours keeps them either way. The setting is the
    process's, as the library keeps it, and holds for every thread; a save's
    own ``threshold=`` holds for that save alone."""
    level = _level_of(level)
    _qxpcx.set_threshold(-1 if level is None else level)


def version():
    """The embedding library's version, "1.0.0"."""
    return _qxpcx.version()


def _native(path):
    """The path as the system's bytes: a str (whatever its encoding, as
    os.fsdecode gives names that are not UTF-8), bytes or a path object. A
    NUL in it is refused, as Python's own open refuses it: the library would
    take the name to end there (a.pcx\0.png is a.pcx)."""
    native = _os.fsencode(path)
    if b"\0" in native:
        raise ValueError(f"embedded null byte in the file name {path!r}")
    return native


def check(path):
    """Whether every page of the file is whole, read from its bytes without
    loading a page, in the words of ``qxpcx check``: a dict of ``whole``,
    ``pages`` (each with ``page``, ``whole`` and ``faults``),
    ``directory_faults`` and ``notes``, or of ``error`` alone when the file
    cannot be read."""
    return _json.loads(_qxpcx.check(_native(path)).decode("utf-8", "surrogateescape"))


def sniff(path):
    """"pcx" or "dcx" as the file's first bytes say, else None."""
    return {1: "pcx", 2: "dcx"}.get(_qxpcx.sniff(_native(path)))


class _naming:
    """Raises a failure of the calls inside as the same Error whose text
    names the file and the page ("album.dcx: page 3: not a PCX or DCX
    page"), as the tool names them."""

    def __init__(self, path, number):
        self.where = f"{path}: page {number}"
        # What the library calls a page of bytes or of a file object.
        self.unnamed = f"memory: page {number}: "

    def __enter__(self):
        return self

    def __exit__(self, kind, error, trace):
        if isinstance(error, Error) and not error.text.startswith(self.where):
            text = error.text
            if text.startswith(self.unnamed):
                text = text[len(self.unnamed):]
            raise Error(error.code, f"{self.where}: {text}", error.name or "") from None
        return False


class Page:
    """One page of an open file; pixels are read by :meth:`to_numpy`.

    ``number`` counts from 1; ``width`` and ``height`` are pixels, ``bits``
    the depth a load delivers (1, 4, 8 or 24), ``dpi`` (x, y) as the header
    gives it, ``info`` every field the library describes (planes, version,
    encoding, offsets, compression).
    """

    def __init__(self, document, number, info):
        self._document = document
        self.number = number
        self.info = info
        self.width = info["width"]
        self.height = info["height"]
        self.bits = info["bits"]
        self.dpi = info["dpi"]
        self._palette = None

    @property
    def palette(self):
        """(count, 3) uint8 red, green, blue as the loader gives them; None at 24 bits."""
        if self.bits == 24:
            return None
        if self._palette is None:
            self._palette = self._document._file.palette(self.number)
            self._palette.setflags(write=False)
        return self._palette

    @property
    def truncated(self):
        """True when the page's coded data end before its last row (a file
        cut short): :meth:`to_numpy` refuses it, and loads it with
        ``salvage=True``, the rows past the cut as the module leaves them, as
        ``qxpcx export --salvage`` writes them."""
        return not self._document._file.data_extent(self.number)[2]

    @property
    def palette_source(self):
        """Where the colours come from, in the library's keys: "trailer",
        "grey-ramp", "header-16", ... (:data:`PALETTE_SOURCES`)."""
        return PALETTE_SOURCES.get(self.info["palette_source"], "unknown")

    def to_numpy(self, layout="native", salvage=False):
        """The pixels as a new uint8 array.

        ``"native"``: (height, width) palette indices at 1, 4 and 8 bits,
        (height, width, 3) red, green, blue at 24 bits. ``"rgb"`` and
        ``"rgba"``: (height, width, 3 or 4) colours for every depth. The
        library loads 8- and 24-bit pages and the colour layouts straight
        into the array; 1- and 4-bit indices are unpacked into it from each
        row as it is loaded. ``"packed"``: the 1- and 4-bit rows as loaded,
        (height, bytes).

        A damaged page (one that :func:`check` calls damaged: its data end
        early, an 8-bit page lacks its palette trailer) raises Error
        QXPCX_E_DAMAGED naming the row where its data end, unless
        ``salvage``, which loads it as far as its data go, as ``qxpcx export
        --salvage`` does. A page of more pixels than MAX_PIXELS raises
        QXPCX_E_LIMIT before anything is allocated.
        """
        limit = MAX_PIXELS
        if isinstance(limit, _BadBudget):
            raise ValueError(str(limit))
        return self._pixels(layout, salvage, limit or 0)[0]

    def _pixels(self, layout, salvage=True, budget=0):
        """The pixels, whether the page is damaged and how many rows its data
        cover in full, in one load under ``budget`` (0: none; the Pillow
        plugin's loads, which Pillow's own MAX_IMAGE_PIXELS governs)."""
        packed = layout == "packed"
        try:
            code = _qxpcx.LAYOUT_NATIVE if packed else _LAYOUTS[layout]
        except KeyError:
            raise ValueError(f"unknown layout {layout!r}: native, rgb, rgba or packed") from None
        with _naming(self._document.path, self.number):
            self._document._file.set_max_pixels(budget)
            if code == _qxpcx.LAYOUT_NATIVE and not packed and self.bits in (1, 4):
                # Indices unpacked from each row as it is loaded.
                return self._document._file.load_indices(self.number, salvage)
            return self._document._file.load_ex(self.number, code, salvage)

    def __repr__(self):
        return f"<qxpcx.Page {self.number} of {self._document.path!r}: {self.width} x {self.height}, {self.bits} bits>"


class Document:
    """An open PCX or DCX file: a sequence of its pages (``doc[0]`` is page 1)."""

    def __init__(self, path, _file=None):
        self.path = _os.fsdecode(path) if _file is None else path
        self._file = _opening(_qxpcx.File, path) if _file is None else _file
        self._pages = {}

    @property
    def is_dcx(self):
        """True when the file is a DCX file (begins with its directory's magic number)."""
        return self._file.is_dcx

    def __len__(self):
        """The page count, made when the file was opened."""
        return self._file.page_count

    def page(self, number):
        """Page ``number``, counted from 1."""
        if not 1 <= number <= len(self):
            raise IndexError(f"{self.path} has no page {number} (it has {len(self)})")
        if number not in self._pages:
            with _naming(self.path, number):
                info = self._file.describe(number)
            self._pages[number] = Page(self, number, info)
        return self._pages[number]

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self.page(i + 1) for i in range(*index.indices(len(self)))]
        if index < 0:
            index += len(self)
        if not 0 <= index < len(self):
            raise IndexError(f"{self.path} has {len(self)} pages")
        return self.page(index + 1)

    def __iter__(self):
        for n in range(1, len(self) + 1):
            yield self.page(n)

    def close(self):
        """Lets the file go; its pages can no longer be loaded."""
        self._file.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def __repr__(self):
        return f"<qxpcx.Document {self.path!r}: {len(self)} pages>"


def open(path):  # noqa: A001 - the package's own open, as in PIL.Image.open
    """Opens a PCX or DCX file and counts its pages: a path, or a file object
    open for reading in binary (seek and readinto), which is read where it
    is, as the pages are, and stays open until the document is closed; one
    that cannot seek (a pipe, sys.stdin.buffer) is read whole first."""
    if hasattr(path, "readinto") and hasattr(path, "seek"):
        name = getattr(path, "name", "<stream>")
        # A pipe (sys.stdin.buffer) cannot be read where it is: its bytes are.
        if hasattr(path, "seekable") and not path.seekable():
            return open_bytes(path.read(), str(name))
        return Document(name, _qxpcx.File.from_reader(path))
    return Document(path)


def open_bytes(data, name="<bytes>"):
    """Opens the bytes of a PCX or DCX file (bytes, bytearray, memoryview),
    copied, with no file between; ``name`` is what errors call it."""
    return Document(name, _qxpcx.File.from_bytes(data))


_GREY = _np.repeat(_np.arange(256, dtype=_np.uint8), 3).reshape(256, 3)
_BLACK_WHITE = _np.array([[0, 0, 0], [255, 255, 255]], _np.uint8)


def _has_alpha(image):
    return (image.mode in ("RGBA", "RGBa", "LA", "La", "PA")
            or (image.mode in ("L", "P", "RGB") and "transparency" in image.info)
            or (image.mode == "P" and image.palette.mode == "RGBA"))


def _composed(values, alpha):
    """Colours over white on their stored (sRGB) values, as the tool composes
    a picture's alpha when it imports it (blue at alpha 40 gives 215, 215, 255)."""
    v = values.astype(_np.uint32)
    a = alpha.astype(_np.uint32)
    return ((v * a + 255 * (255 - a) + 127) // 255).astype(_np.uint8)


def _over_white(image, dpi):
    """(pixels, palette, own bits, dpi) of a Pillow image with transparency."""
    if image.mode == "P" and image.palette.mode == "RGB":
        # Transparent palette entries: the entries composed, the indices kept.
        indices = _np.asarray(image, _np.uint8)
        colours = _np.frombuffer(bytes(image.getpalette("RGB")), _np.uint8).reshape(-1, 3)
        colours = colours[: max(int(indices.max()) + 1 if indices.size else 1, 1)]
        alpha = _np.full(len(colours), 255, _np.uint8)
        transparency = image.info["transparency"]
        if isinstance(transparency, int):
            if transparency < len(alpha):
                alpha[transparency] = 0
        else:
            given = _np.frombuffer(bytes(transparency), _np.uint8)[: len(alpha)]
            alpha[: len(given)] = given
        return indices, _composed(colours, alpha[:, None]), 8, dpi
    if image.mode in ("L", "LA", "La"):
        la = _np.asarray(image.convert("LA"), _np.uint8)
        return _composed(la[..., 0], la[..., 1]), _GREY, 8, dpi
    rgba = _np.asarray(image.convert("RGBA"), _np.uint8)
    return _composed(rgba[..., :3], rgba[..., 3:]), None, 24, dpi


def _bytes_of(values, what):
    """``values`` as uint8 when every one is an integer from 0 to 255;
    refused otherwise, never wrapped or truncated (300 is not 44, 0.5 not 0)."""
    values = _np.asarray(values)
    if values.dtype.kind == "b" or values.dtype.kind not in "ui":
        hint = ""
        if values.dtype.kind == "f":
            hint = " (floats from 0 to 1: multiply by 255 and round first)"
        raise TypeError(f"{what} must be integers from 0 to 255, not {values.dtype}{hint}")
    if values.size and values.dtype != _np.uint8:
        low, high = int(values.min()), int(values.max())
        if low < 0 or high > 255:
            raise ValueError(f"{what} must be integers from 0 to 255: {low if low < 0 else high} is not")
    return values.astype(_np.uint8, copy=False)


def _palette_of(palette):
    """A palette given with indices: (count, 3) integers from 0 to 255."""
    colours = _bytes_of(palette, "palette values")
    if colours.ndim != 2 or colours.shape[1] != 3 or not 1 <= colours.shape[0] <= 256:
        alpha = " (an alpha column is not taken: compose it, or pass palette[:, :3])" if (
            colours.ndim == 2 and colours.shape[1] == 4) else ""
        raise ValueError(f"the palette must be (count, 3) red, green, blue with 1 to 256 colours, "
                         f"not of shape {colours.shape}{alpha}")
    return colours


def _dpi_of(dpi, given=True):
    """(x, y) whole dots per inch from 1 to 32767, or None for none. A dpi
    given to save that is not one is refused; a picture's own (a header's
    0, a PNG's odd pHYs) is dropped as none."""
    if dpi is None:
        return None
    pair = (dpi, dpi) if isinstance(dpi, _numbers.Real) else dpi
    try:
        x, y = pair
        values = tuple(float(d) for d in (x, y) if isinstance(d, _numbers.Real) and not isinstance(d, bool))
    except (TypeError, ValueError):
        values = ()
    if len(values) == 2 and all(_math.isfinite(d) and 1 <= round(d) <= 32767 for d in values):
        return tuple(int(round(d)) for d in values)
    if given:
        raise ValueError(f"dpi must be a number or an (x, y) pair of numbers from 1 to 32767, not {dpi!r}")
    return None


# Pillow's modes of 16-bit grey, and of 32-bit integers.
_WIDE_GREY = ("I;16", "I;16L", "I;16B", "I;16N", "I")


def _grey_of_wide(image):
    """A 16-bit grey picture (Pillow's "I;16", or "I" as Pillow opens a
    16-bit PNG) as 8-bit grey, scaled as ``qxpcx import`` scales 16-bit
    samples: round(v * 255 / 65535). "I" values outside 0 to 65535 are refused."""
    values = _np.asarray(image).astype(_np.int64)
    if values.size and (int(values.min()) < 0 or int(values.max()) > 65535):
        raise ValueError(f"a mode {image.mode} picture's values must be from 0 to 65535 (16-bit grey) "
                         f"to be saved; this one's are {int(values.min())} to {int(values.max())}")
    return ((values * 255 + 32767) // 65535).astype(_np.uint8)


def _picture(image, palette, dpi):
    """(pixels, palette, own bits, dpi) of a Page, a Pillow image or an array."""
    dpi = _dpi_of(dpi)
    is_pillow = hasattr(image, "getpalette") and hasattr(image, "mode")
    if palette is not None and (isinstance(image, Page) or is_pillow):
        raise ValueError("a palette goes with an array of indices; a page or a Pillow image has its own")
    if isinstance(image, Page):
        own = _dpi_of(image.dpi, given=False)
        if image.bits == 24:
            return image.to_numpy(), None, 24, dpi or own
        return image.to_numpy(), image.palette, image.bits, dpi or own
    if is_pillow:
        if dpi is None and "dpi" in image.info:
            dpi = _dpi_of(image.info["dpi"], given=False)
        if _has_alpha(image):
            return _over_white(image, dpi)
        mode = image.mode
        if mode == "1":
            return _np.asarray(image.convert("L"), _np.uint8) // 255, _BLACK_WHITE, 1, dpi
        if mode == "L":
            return _np.asarray(image, _np.uint8), _GREY, 8, dpi
        if mode in _WIDE_GREY:
            return _grey_of_wide(image), _GREY, 8, dpi
        if mode == "F":
            raise TypeError("a mode F (floating point) picture is not saved: scale it to L or I;16 first")
        if mode == "P" and image.palette.mode == "RGB":
            indices = _np.asarray(image, _np.uint8)
            colours = _np.frombuffer(bytes(image.getpalette("RGB")), _np.uint8).reshape(-1, 3)
            used = int(indices.max()) + 1 if indices.size else 1
            colours = colours[: max(used, 1)]
            return indices, colours, 8, dpi
        return _np.asarray(image.convert("RGB"), _np.uint8), None, 24, dpi
    pixels = _np.asarray(image)
    if pixels.dtype == _np.bool_:
        if pixels.ndim != 2:
            raise ValueError("black and white pixels must be a (height, width) bool array")
        if palette is not None:
            raise ValueError("a bool array is black and white: it takes no palette")
        return pixels.astype(_np.uint8), _BLACK_WHITE, 1, dpi
    if pixels.ndim == 2:
        pixels = _bytes_of(pixels, "pixels")
        if palette is None:
            return pixels, _GREY, 8, dpi
        return pixels, _palette_of(palette), 8, dpi
    if pixels.ndim == 3 and pixels.shape[2] in (3, 4):
        if palette is not None:
            raise ValueError("a palette goes with (height, width) indices, not (height, width, "
                             f"{pixels.shape[2]}) colours")
        return _bytes_of(pixels, "pixels"), None, 24, dpi
    raise ValueError("pixels must be (height, width) indices or (height, width, 3 or 4) colours, "
                     f"not of shape {pixels.shape}")


def _mode(page):
    if page is None:
        return _qxpcx.SAVE_NEW, 0
    if page == "append":
        return _qxpcx.SAVE_APPEND, 0
    if (isinstance(page, tuple) and len(page) == 2 and page[0] in ("insert", "replace")
            and isinstance(page[1], _numbers.Integral) and not isinstance(page[1], bool)):
        number = int(page[1])
        if number < 1:
            raise ValueError("page numbers count from 1")
        return (_qxpcx.SAVE_INSERT if page[0] == "insert" else _qxpcx.SAVE_REPLACE), number
    raise ValueError(f"page must be None, 'append', ('insert', N) or ('replace', N), not {page!r}")


def save(path, image, bits=None, page=None, *, palette=None, dpi=None, threshold=None):
    """Saves a picture as a PCX file or as a page of a DCX file.

    ``image``: a :class:`Page`, a Pillow image, or an array of integers
    from 0 to 255 (any integer dtype; values outside, floats and other
    kinds are refused, never wrapped or cast): (height, width) palette
    indices with ``palette`` ((count, 3) integers from 0 to 255, 1 to 256
    colours; none: grey levels), a bool array for black and white, or
    (height, width, 3 or 4) red, green, blue (alpha ignored). A Pillow
    image's transparency (alpha, or a transparent palette entry or colour)
    is composed over white, as ``qxpcx import`` composes it; a 16-bit grey
    image (mode "I;16", or "I" as Pillow opens a 16-bit PNG, values 0 to
    65535) is scaled to 8 bits as ``qxpcx import`` scales it; mode "F" is
    refused. ``bits``: 1, 4, 8 or
    24, by default the picture's own depth (a page's, 1 for black and
    white, 8 for indices, 24 for colours); a picture with more colours than
    the depth holds is quantized. ``page``: None, a new PCX file in place of
    any file of the name; ``"append"``, a new last page (a PCX file becomes
    a DCX file); ``("insert", N)`` or ``("replace", N)``. ``dpi``: a
    number or (x, y), from 1 to 32767 (others are refused), by default the
    picture's own, else 72. ``threshold``: with ``bits=1``, the luminance
    from 0 to 255 below which a pixel is black, for this save alone (by
    default the process's way, :func:`set_threshold`: error diffusion
    unless set). Other saves from other threads wait while such a save
    runs, since the library keeps one setting for the process.
    """
    threshold = _level_of(threshold, "threshold")
    pixels, colours, own, dpi = _picture(image, palette, dpi)
    if pixels.shape[0] == 0 or pixels.shape[1] == 0:
        raise ValueError(f"a picture of {pixels.shape[1]} x {pixels.shape[0]} pixels has none to save")
    mode, number = _mode(page)
    if bits is None:
        bits = own
    if isinstance(bits, bool) or not isinstance(bits, _numbers.Integral) or bits not in (1, 4, 8, 24):
        raise ValueError(f"bits must be 1, 4, 8 or 24, not {bits!r}")
    if threshold is not None and bits != 1:
        raise ValueError(f"a threshold makes 1-bit pages: give bits=1, not {bits!r}")
    xdpi, ydpi = dpi or (0, 0)
    pixels = _np.ascontiguousarray(pixels, _np.uint8)
    if colours is not None:
        colours = _np.ascontiguousarray(colours, _np.uint8)
        if pixels.size and int(pixels.max()) >= len(colours):
            raise ValueError(f"an index of {int(pixels.max())} has no colour in a palette of {len(colours)}")
    if threshold is None:
        _qxpcx.save(_native(path), pixels, colours, bits, xdpi, ydpi, mode, number)
    else:
        _qxpcx.save(_native(path), pixels, colours, bits, xdpi, ydpi, mode, number, threshold)


def delete_page(path, page):
    """Removes page ``page`` (from 1, or ``"last"``) from a DCX file's directory."""
    if page == "last":
        number = _qxpcx.LAST_PAGE
    elif isinstance(page, _numbers.Integral) and not isinstance(page, bool) and page >= 1:
        number = int(page)
    else:
        raise ValueError(f'page must be a page number from 1, or "last", not {page!r}')
    _opening(_qxpcx.delete_page, path, number)


def _repair_report(path, output, pages, size, items):
    """The report of a repair, as ``qxpcx repair --json`` gives it."""
    report = {"file": _os.fsdecode(path), "output": None if output is None else _os.fsdecode(output),
              "pages": pages, "size": size, "kept": [], "dropped": [], "unkept": [], "notes": []}
    for kind, number, entry, slot, whole, offset, count, words in items:
        words = _os.fsdecode(words)
        if kind == _qxpcx.REPAIR_KEPT:
            report["kept"].append({"page": number, "entry": entry, "in_place_of": slot, "offset": offset,
                                   "bytes": count, "whole": whole, "faults": words})
        elif kind == _qxpcx.REPAIR_DROPPED:
            report["dropped"].append({"entry": entry, "offset": offset, "reason": words})
        elif kind == _qxpcx.REPAIR_UNKEPT:
            report["unkept"].append({"offset": offset, "bytes": count, "whole": whole, "faults": words})
        else:
            report["notes"].append(words)
    report["whole"] = all(page["whole"] for page in report["kept"])
    return report


def _renamed(error, temp, output):
    """``error`` with the temporary file's name in its text as the output's."""
    shown, given = _os.fsdecode(temp), _os.fsdecode(output)
    if not isinstance(error, Error) or shown not in error.text:
        return error
    from qxpcx._errors import _rebuilt
    return _rebuilt(type(error), error.code, error.text.replace(shown, given), error.name or "",
                    error.errno, given if error.filename == shown else error.filename)



def _shared_by_another(at, st):
    """Whether ``at`` (lstat ``st``) was made by another user in a shared
    sticky folder (one that all may write, such as /tmp), who is neither
    this process's user nor the folder's owner."""
    folder = _os.path.dirname(at) or (b"." if isinstance(at, bytes) else ".")
    inside = _os.stat(folder)
    shared = inside.st_mode & _stat.S_ISVTX and inside.st_mode & _stat.S_IWOTH
    return bool(shared) and st.st_uid not in (_os.geteuid(), inside.st_uid)


def _refused(at, what):
    from qxpcx._errors import of_errno
    return of_errno(-14, f"{_os.fsdecode(at)}: {what} that another user made in a shared folder "
                    "(sticky, writable by all) is not " +
                    ("followed" if what == "a symbolic link" else "written"),
                    _qxpcx.result_name(-14) or "", _errno.EACCES, at)


def _followed(name):
    """``name`` with its symbolic links followed, as the library follows an
    output's: a link that another user made in a shared sticky folder (one
    that all may write, such as /tmp), at the name or at a folder on its
    way, is refused (PermissionError, a qxpcx.Error), as the kernel's
    protected_symlinks refuses it to open(); so is a file or FIFO of
    another user's there, which the output would keep as hers to read."""
    sep = b"/" if isinstance(name, bytes) else "/"
    rest = [p for p in name.split(sep) if p]
    done = sep if name.startswith(sep) else name[:0]
    links = 0
    while rest:
        part = rest.pop(0)
        if part == (b"." if isinstance(part, bytes) else "."):
            continue
        at = _os.path.join(done, part) if done else part
        try:
            st = _os.lstat(at)
        except OSError:
            break
        if not _stat.S_ISLNK(st.st_mode):
            done = at
            continue
        if _shared_by_another(at, st):
            raise _refused(at, "a symbolic link")
        links += 1
        if links > 40:
            break
        to = _os.readlink(at)
        if _os.path.isabs(to):
            done = sep
        rest[:0] = [p for p in to.split(sep) if p]
    real = _os.path.realpath(name)
    try:
        st = _os.stat(real)
    except OSError:
        return real
    if (_stat.S_ISREG(st.st_mode) or _stat.S_ISFIFO(st.st_mode)) and _shared_by_another(real, st):
        raise _refused(real, "a file" if _stat.S_ISREG(st.st_mode) else "a FIFO")
    return real

def repair(path, output=None, *, scan=False, drop_damaged=False):
    """Writes to ``output`` a new DCX file whose directory is rebuilt from
    the pages found in the DCX file at ``path``, each page's bytes copied as
    they are, as ``qxpcx repair`` does: for a directory lost or zeroed,
    offsets past the end or inside the directory, pages listed out of order
    or twice, a directory without its terminator, a cut last page. ``path``
    is never written; ``output`` (not ``path`` itself, under any name) is
    written under a temporary name beside it and renamed over it when whole,
    keeping the mode of a file it replaces (a pipe or a device is written
    through, as the tool writes to one). ``output=None`` plans the repair
    and writes nothing.

    The pages kept are the directory's entries that still stand for a page;
    where none stands, every page a scan finds; where some are lost, the
    pages found in the bytes no listed page takes fill their places only
    when they are exactly as many (a deleted page's bytes stay in the file
    and would come back). ``scan=True`` keeps every page found;
    ``drop_damaged=True`` leaves out pages that are not whole (a cut last
    page), which are kept by default.

    Returns the report as ``qxpcx repair --json`` prints it, a dict of
    ``file``, ``output``, ``pages`` and ``size`` of the new file, ``kept``
    (each ``page``, ``entry``, ``in_place_of``, ``offset``, ``bytes``,
    ``whole``, ``faults``), ``dropped`` (``entry``, ``offset``,
    ``reason``), ``unkept`` (``offset``, ``bytes``, ``whole``, ``faults``)
    and ``notes``, and ``whole``: False when a damaged page was kept. A
    PCX file raises Error RESULT_NOT_MULTIPAGE (nothing to repair), a file
    where no page is found RESULT_BAD_FORMAT, a failed read QXPCX_E_IO with
    the system's reason, a missing file FileNotFoundError.
    """
    flags = (_qxpcx.REPAIR_SCAN if scan else 0) | (_qxpcx.REPAIR_DROP_DAMAGED if drop_damaged else 0)
    source = _native(path)
    if output is None:
        return _repair_report(path, None, *_opening(_qxpcx.repair, path, None, flags))
    target = _followed(_native(output))
    try:
        same = _os.path.samefile(source, target)
    except OSError:
        same = False
    if same or _os.path.abspath(source) == target:
        raise ValueError(f"{_os.fsdecode(output)} is also the file to repair ({_os.fsdecode(path)}); "
                         "write to another file")
    folder, name = _os.path.split(target)
    try:
        mode = _os.stat(target).st_mode
    except OSError:
        mode = None
    if mode is not None and _stat.S_ISDIR(mode):
        from qxpcx._errors import of_errno
        shown = _os.fsdecode(output)
        raise of_errno(-14, f"the file could not be created: {shown}: {_os.strerror(_errno.EISDIR)}",
                       _qxpcx.result_name(-14) or "", _errno.EISDIR, _native(output))
    if mode is not None and not _stat.S_ISREG(mode):
        # A pipe or a device is written through, as the tool writes to one:
        # nothing is renamed over it.
        return _repair_report(path, output, *_opening(_qxpcx.repair, path, target, flags))
    kept_mode = mode & 0o7777 if mode is not None else None
    try:
        fd, temp = _made_beside(folder or b".", name)
    except OSError as e:
        from qxpcx._errors import of_errno
        shown = _os.fsdecode(output)
        raise of_errno(-14, f"the file could not be created: {shown}: {_os.strerror(e.errno or 0)}",
                       _qxpcx.result_name(-14) or "", e.errno or 0, _native(output)) from None
    try:
        if kept_mode is not None:
            _os.fchmod(fd, kept_mode & 0o777)
        try:
            found = _opening(_qxpcx.repair, path, temp, flags)
        except Error as e:
            raise _renamed(e, temp, output) from None
        _os.replace(temp, target)
        temp = None
    finally:
        _os.close(fd)
        if temp is not None:
            try:
                _os.unlink(temp)
            except OSError:
                pass
    return _repair_report(path, output, *found)


def _made_beside(folder, name):
    """A new empty file in ``folder`` under a hidden name of its own, made
    by the umask (0666 masked, as the tool's outputs): (descriptor, name)."""
    for _ in range(100):
        temp = _os.path.join(folder, b"." + name + b"." + _os.urandom(6).hex().encode() + b".tmp")
        try:
            return _os.open(temp, _os.O_WRONLY | _os.O_CREAT | _os.O_EXCL | _os.O_CLOEXEC, 0o666), temp
        except FileExistsError:
            continue
    raise FileExistsError(f"{_os.fsdecode(folder)}: no temporary name could be made")
