"""Documents from bytes and from file objects read as the file on disk does;
a failed read is an error, and a file changed after it was opened is
refused, never mixed."""

import errno
import io
import os
import shutil
import subprocess
import threading

import numpy as np
import pytest

import qxpcx
from conftest import TOOL, sample


def _everything(doc):
    return [(p.width, p.height, p.bits, None if p.palette is None else p.palette.tobytes(),
             p.to_numpy().tobytes(),
             p.to_numpy("rgb").tobytes()) for p in doc]


@pytest.mark.parametrize("name", ["album.dcx", "bars-4planes.pcx", "bilevel-1bit.pcx",
                                  "wheel-8bit.pcx", "gradient-24bit.pcx"])
def test_bytes_and_file_objects_read_as_the_file(name):
    with qxpcx.open(sample(name)) as doc:
        expected = _everything(doc)
    data = open(sample(name), "rb").read()
    for source in (lambda: qxpcx.open_bytes(data), lambda: qxpcx.open_bytes(bytearray(data)),
                   lambda: qxpcx.open(io.BytesIO(data)), lambda: qxpcx.open(open(sample(name), "rb"))):
        with source() as doc:
            assert _everything(doc) == expected


def test_a_pipe_is_read_as_its_bytes():
    data = open(sample("album.dcx"), "rb").read()
    with qxpcx.open(sample("album.dcx")) as doc:
        expected = _everything(doc)
    reader, writer = os.pipe()
    with os.fdopen(writer, "wb") as w:
        w.write(data)
    with os.fdopen(reader, "rb") as r, qxpcx.open(r) as doc:
        assert _everything(doc) == expected


def test_bytes_are_copied_and_errors_are_named():
    data = bytearray(open(sample("wheel-8bit.pcx"), "rb").read())
    with qxpcx.open(sample("wheel-8bit.pcx")) as doc:
        expected = doc[0].to_numpy()
    doc = qxpcx.open_bytes(data, name="wheel")
    data[200:] = bytes(len(data) - 200)  # the caller's buffer changes afterwards
    assert np.array_equal(doc[0].to_numpy(), expected)
    with pytest.raises(qxpcx.Error) as e:
        qxpcx.open_bytes(b"not a picture")
    assert e.value.name == "RESULT_NOT_RECOGNISED"


class _Failing(io.BytesIO):
    """A stream whose reads past an offset fail with EIO."""

    def __init__(self, data, past):
        super().__init__(data)
        self.past = past

    def readinto(self, buffer):
        if self.tell() + len(buffer) > self.past:
            raise OSError(errno.EIO, "Input/output error")
        return super().readinto(buffer)


def test_a_failed_read_is_an_error():
    data = open(sample("album.dcx"), "rb").read()
    with qxpcx.open(sample("album.dcx")) as doc:
        expected = _everything(doc)
    failures = 0
    for past in range(4200, len(data), len(data) // 23):
        stream = _Failing(data, len(data))
        with qxpcx.open(stream) as doc:
            stream.past = past
            try:
                got = _everything(doc)
            except qxpcx.Error as e:
                assert e.name == "QXPCX_E_IO", e
                assert "Input/output error" in str(e)
                failures += 1
                continue
            assert got == expected
    assert failures > 0


def test_a_document_never_mixes_versions(tmp_path):
    """Opened before an insert, a replace or a delete, a document reads its
    old pages or raises "changed"."""
    album = str(tmp_path / "album.dcx")
    changes = [
        [TOOL, "add", sample("wheel-8bit.pcx"), album, "--insert", "1"],
        [TOOL, "delete", album, "--page", "1"],
        None,  # another file renamed over it
    ]
    for change in changes:
        shutil.copy(sample("album.dcx"), album)
        with qxpcx.open(album) as doc:
            first = doc[0].to_numpy()
            if change:
                subprocess.run(change, check=True)
            else:
                other = str(tmp_path / "other.dcx")
                shutil.copy(sample("album.dcx"), other)
                os.replace(other, album)
            for n in range(len(doc)):
                with pytest.raises(qxpcx.Error) as e:
                    doc[n].to_numpy("rgb")
                assert e.value.name == "QXPCX_E_CHANGED"
                assert "changed since it was opened" in str(e.value)
        assert np.array_equal(first, qxpcx.open(sample("album.dcx"))[0].to_numpy())


class _Counting(io.BytesIO):
    """A stream that counts the bytes read from it."""

    def __init__(self, data):
        super().__init__(data)
        self.read_bytes = 0

    def readinto(self, buffer):
        n = super().readinto(buffer)
        self.read_bytes += n or 0
        return n


@pytest.mark.parametrize("bits", [1, 4, 24])
def test_a_load_reads_the_page_once(work, bits):
    """to_numpy reads an opened page's data once, the library's check of
    the page taken from the load's own reads (and a header, a directory, a
    trailer besides, each read a buffer of up to 64 KiB); the Pillow
    plugin's load, row by row, twice (the check, then the rows). The package
    read them five times, the plugin three."""
    from PIL import Image
    import qxpcx.pillow  # noqa: F401

    rng = np.random.default_rng(bits)
    path = os.path.join(work, "noise.pcx")
    shape = (1000, 1000, 3) if bits == 24 else (2000, 4001)
    picture = rng.integers(0, 256 if bits == 24 else 1 << bits, shape, dtype=np.uint8)
    qxpcx.save(path, picture, bits=bits,
               palette=None if bits == 24 else np.arange(3 << bits).reshape(-1, 3) % 256)
    data = open(path, "rb").read()
    stream = _Counting(data)
    with qxpcx.open(stream) as doc:
        pixels = doc[0].to_numpy()
    assert stream.read_bytes <= len(data) + 4 * 65536, (stream.read_bytes, len(data))
    assert np.array_equal(pixels, picture) and pixels.flags.c_contiguous
    stream = _Counting(data)
    with Image.open(stream) as im:
        im.load()
        assert im.size == shape[1::-1]
    assert stream.read_bytes <= 2 * len(data) + 4 * 65536, (stream.read_bytes, len(data))


class _Gated(io.BytesIO):
    """A stream whose first read of the page's data waits to be let go."""

    def __init__(self, data, at):
        super().__init__(data)
        self.at = at
        self.entered = threading.Event()
        self.go = threading.Event()

    def readinto(self, buffer):
        if self.tell() >= self.at and not self.entered.is_set():
            self.entered.set()
            self.go.wait(30)
        return super().readinto(buffer)


def test_a_close_waits_for_a_load_on_another_thread():
    """Closing a document while another thread loads one of its pages waits
    for the load (which read freed memory), and later loads are refused."""
    data = open(sample("gradient-24bit.pcx"), "rb").read()
    expected = qxpcx.open(sample("gradient-24bit.pcx"))[0].to_numpy()
    stream = _Gated(data, 128)
    doc = qxpcx.open(stream)
    page = doc[0]
    got = []
    loader = threading.Thread(target=lambda: got.append(page.to_numpy()))
    loader.start()
    assert stream.entered.wait(30)
    closer = threading.Thread(target=doc.close)
    closer.start()
    closer.join(0.2)
    assert closer.is_alive()  # waiting for the load
    stream.go.set()
    loader.join(30)
    closer.join(30)
    assert not closer.is_alive()
    assert len(got) == 1 and np.array_equal(got[0], expected)
    with pytest.raises(ValueError, match="closed"):
        page.to_numpy()


class _Lying(io.BytesIO):
    """A stream whose reads past the directory raise an OSError of the
    number given (none, 0, negative), or that keeps the views it is given."""

    def __init__(self, data, number=None, keep=False):
        super().__init__(data)
        self.number = number
        self.kept = [] if keep else None

    def readinto(self, buffer):
        if self.kept is not None:
            self.kept.append(buffer)
        elif self.tell() > 30:
            raise OSError(self.number, "failed")
        return super().readinto(buffer)


@pytest.mark.parametrize("number", [None, 0, -5, 1 << 20])
def test_a_stream_error_of_any_number_is_an_io_error(number):
    """A number that is no system error's is EIO: -5 was taken for 5 bytes
    read, 0 for the end of the file."""
    with qxpcx.open(_Lying(open(sample("album.dcx"), "rb").read(), number)) as doc:
        with pytest.raises(qxpcx.Error) as e:
            doc[0].to_numpy()
    assert e.value.name == "QXPCX_E_IO"


def test_a_stream_cannot_write_into_a_view_after_its_read():
    stream = _Lying(open(sample("album.dcx"), "rb").read(), keep=True)
    with qxpcx.open(stream) as doc:
        doc[0].to_numpy()
    assert stream.kept
    for view in stream.kept:
        with pytest.raises(ValueError):
            view[0:1] = b"x"


def test_a_damaged_page_of_bytes_is_named_once():
    data = open(sample("album.dcx"), "rb").read()
    cut = data[:700]  # page 2's data end early; page 1 is whole
    with qxpcx.open_bytes(cut, "cut.dcx") as doc:
        with pytest.raises(qxpcx.Error) as e:
            doc[1].to_numpy()
    assert e.value.name == "QXPCX_E_DAMAGED"
    assert str(e.value).startswith("cut.dcx: page 2: the data ends in row "), e.value
    assert "memory" not in str(e.value)


def test_a_file_that_cannot_be_opened_says_why():
    """No descriptor left: the open raises the system's reason and names the
    file (it said "the file could not be opened"), and describes no page as
    one of no depth."""
    import resource

    doc = qxpcx.open(sample("album.dcx"))
    was = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(was[0], 256), was[1]))
    held = []
    try:
        while True:
            held.append(os.open(os.devnull, os.O_RDONLY))
    except OSError as e:
        assert e.errno == errno.EMFILE
    try:
        with pytest.raises(OSError) as opened:
            qxpcx.open(sample("wheel-8bit.pcx"))
        with pytest.raises(qxpcx.Error) as described:
            doc[0]
    finally:
        for fd in held:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, was)
    assert opened.value.errno == errno.EMFILE
    assert "wheel-8bit.pcx: Too many open files" in str(opened.value)
    assert described.value.name == "RESULT_OPEN_FAILED", described.value
    assert doc[0].bits == 1
    doc.close()
