"""qxpcx.repair: the library's repair of a DCX directory, reported as
`qxpcx repair --json` reports it and written as the tool writes it; and
the 1-bit threshold of saves (qxpcx.set_threshold, save's threshold=)."""

import json
import os
import stat
import struct
import subprocess
import threading

import numpy as np
import pytest
from PIL import Image

import qxpcx
import qxpcx.pillow  # noqa: F401 - registers the plugin
from conftest import TOOL, sample


def _album():
    with open(sample("album.dcx"), "rb") as f:
        return bytearray(f.read())


def _offset(data, entry, value):
    struct.pack_into("<I", data, 4 * entry, value)
    return data


# (name, the damaged file's bytes, flags): each against the tool's report.
_DAMAGED = [
    ("an offset past the end", lambda: _offset(_album(), 2, 99999), {}),
    ("an offset inside the directory", lambda: _offset(_album(), 3, 8), {}),
    ("a page listed twice", lambda: _offset(_album(), 2, 24), {}),
    ("a cut last page", lambda: _album()[:-3000], {}),
    ("a cut last page, dropped", lambda: _album()[:-3000], {"drop_damaged": True}),
    ("the directory's list lost", lambda: _offset(_offset(_album(), 1, 0), 2, 0), {"scan": True}),
]


def _tool_report(path, flags):
    args = [TOOL, "repair", path, "--dry-run", "--json"]
    args += ["--scan"] * bool(flags.get("scan")) + ["--drop-damaged"] * bool(flags.get("drop_damaged"))
    done = subprocess.run(args, capture_output=True, text=True)
    assert done.returncode in (0, 3), done.stderr
    return json.loads(done.stdout), done.returncode


def _pages(path):
    with qxpcx.open(path) as doc:
        return [p.to_numpy("rgb", salvage=True).tobytes() for p in doc]


@pytest.mark.parametrize("what, damaged, flags", _DAMAGED, ids=[c[0] for c in _DAMAGED])
def test_repair_reports_and_writes_as_the_tool(work, what, damaged, flags):
    broken = os.path.join(work, "broken.dcx")
    with open(broken, "wb") as f:
        f.write(damaged())
    before = open(broken, "rb").read()
    planned = qxpcx.repair(broken, **flags)
    expected, status = _tool_report(broken, flags)
    whole = planned.pop("whole")
    assert planned == expected
    assert whole == (status == 0)
    out = os.path.join(work, "repaired.dcx")
    assert qxpcx.repair(broken, out, **flags)["output"] == out
    assert open(broken, "rb").read() == before  # never written
    assert os.path.getsize(out) == planned["size"]
    # The tool's repair writes the same file, and its pages load as they did.
    subprocess.run([TOOL, "repair", "-q", broken, "-o", os.path.join(work, "tool.dcx")] +
                   ["--scan"] * bool(flags.get("scan")) +
                   ["--drop-damaged"] * bool(flags.get("drop_damaged")), check=False)
    assert open(out, "rb").read() == open(os.path.join(work, "tool.dcx"), "rb").read()
    assert len(_pages(out)) == planned["pages"]
    assert qxpcx.check(out)["whole"] == whole


def test_repair_keeps_every_page_of_the_file(work):
    # Page 2 deleted: its bytes stay in the file, reported and not kept
    # unless scan=True, which brings it back after the listed pages.
    copy = os.path.join(work, "album.dcx")
    with open(copy, "wb") as f:
        f.write(_album())
    original = _pages(copy)
    qxpcx.delete_page(copy, 2)
    plain = qxpcx.repair(copy, os.path.join(work, "three.dcx"))
    assert [u["offset"] for u in plain["unkept"]] == [518] and plain["pages"] == 3
    assert _pages(os.path.join(work, "three.dcx")) == [original[0]] + original[2:]
    qxpcx.repair(copy, os.path.join(work, "four.dcx"), scan=True)
    assert _pages(os.path.join(work, "four.dcx")) == [original[0]] + original[2:] + [original[1]]


def test_repair_output_and_failures(work):
    broken = os.path.join(work, "broken.dcx")
    with open(broken, "wb") as f:
        f.write(_offset(_album(), 2, 99999))
    out = os.path.join(work, "out.dcx")
    # A file it replaces keeps its mode; a link to it is followed.
    with open(out, "wb") as f:
        f.write(b"old")
    os.chmod(out, 0o640)
    os.symlink(out, os.path.join(work, "link.dcx"))
    qxpcx.repair(broken, os.path.join(work, "link.dcx"))
    assert os.path.islink(os.path.join(work, "link.dcx"))
    assert stat.S_IMODE(os.stat(out).st_mode) == 0o640 and qxpcx.check(out)["whole"]
    # Never over the file itself, under any name.
    os.symlink(broken, os.path.join(work, "again.dcx"))
    before = open(broken, "rb").read()
    for same in (broken, os.path.join(work, "again.dcx")):
        with pytest.raises(ValueError, match="also the file to repair"):
            qxpcx.repair(broken, same)
    assert open(broken, "rb").read() == before
    # A pipe is written through, never renamed over; a folder is refused.
    fifo = os.path.join(work, "pipe")
    os.mkfifo(fifo)
    got = []
    reader = threading.Thread(target=lambda: got.append(open(fifo, "rb").read()), daemon=True)
    reader.start()
    qxpcx.repair(broken, fifo)
    reader.join(timeout=30)
    assert stat.S_ISFIFO(os.lstat(fifo).st_mode) and got == [open(out, "rb").read()]
    with pytest.raises(IsADirectoryError) as e:
        qxpcx.repair(broken, work)
    assert isinstance(e.value, qxpcx.Error)
    # Failures: the library's words, the system's errors as their subclasses,
    # and nothing left behind in the output's folder.
    listing = sorted(os.listdir(work))
    with pytest.raises(qxpcx.Error) as e:
        qxpcx.repair(sample("wheel-8bit.pcx"), os.path.join(work, "x.dcx"))
    assert e.value.name == "RESULT_NOT_MULTIPAGE" and "no directory to repair" in e.value.text
    with pytest.raises(qxpcx.Error) as e:
        qxpcx.repair(sample("README.md") if os.path.exists(sample("README.md")) else __file__,
                     os.path.join(work, "x.dcx"))
    assert e.value.name == "RESULT_BAD_FORMAT"
    with pytest.raises(FileNotFoundError) as e:
        qxpcx.repair(os.path.join(work, "missing.dcx"), os.path.join(work, "x.dcx"))
    assert isinstance(e.value, qxpcx.Error) and e.value.filename.endswith("missing.dcx")
    with pytest.raises(FileNotFoundError) as e:
        qxpcx.repair(broken, os.path.join(work, "no", "x.dcx"))
    assert isinstance(e.value, qxpcx.Error) and e.value.filename == os.path.join(work, "no", "x.dcx")
    assert sorted(os.listdir(work)) == listing


# ---- the 1-bit threshold ---------------------------------------------------

_RAMP = np.tile(np.arange(256, dtype=np.uint8), (8, 1))  # grey levels 0 to 255, 8 rows


def _saved_bits(path, picture, **kwargs):
    qxpcx.save(path, picture, bits=1, **kwargs)
    with qxpcx.open(path) as doc:
        return doc[0].to_numpy("rgb")[..., 0] // 255  # 1 for white


@pytest.fixture
def diffusion():
    """The process's way back to error diffusion after the test."""
    yield
    qxpcx.set_threshold(None)


def test_threshold_cuts_the_luminance(work, diffusion):
    cut = np.tile((np.arange(256) >= 100).astype(np.uint8), (8, 1))
    path = os.path.join(work, "ramp.pcx")
    diffused = _saved_bits(path, _RAMP)
    assert not np.array_equal(diffused, cut)  # dithered, not cut
    assert np.array_equal(_saved_bits(path, _RAMP, threshold=100), cut)
    # For that save alone: the next one diffuses again.
    assert np.array_equal(_saved_bits(path, _RAMP), diffused)
    for level in (0, 255):
        assert np.array_equal(_saved_bits(path, _RAMP, threshold=level),
                              np.tile((np.arange(256) >= level).astype(np.uint8), (8, 1)))
    # The process's setting, for every save after it, until None.
    qxpcx.set_threshold(100)
    assert np.array_equal(_saved_bits(path, _RAMP), cut)
    assert np.array_equal(_saved_bits(path, _RAMP, threshold=200),
                          np.tile((np.arange(256) >= 200).astype(np.uint8), (8, 1)))
    assert np.array_equal(_saved_bits(path, _RAMP), cut)
    qxpcx.set_threshold(None)
    assert np.array_equal(_saved_bits(path, _RAMP), diffused)
    # The Pillow plugin's save takes it too.
    Image.fromarray(_RAMP, "L").save(path, bits=1, threshold=100)
    with qxpcx.open(path) as doc:
        assert np.array_equal(doc[0].to_numpy("rgb")[..., 0] // 255, cut)


def test_threshold_is_the_tools(work):
    picture = os.path.join(work, "ramp.png")
    Image.fromarray(_RAMP, "L").save(picture)
    subprocess.run([TOOL, "import", "-q", picture, "--bpp", "1", "--threshold", "77", "-o",
                    os.path.join(work, "tool.pcx")], check=True)
    qxpcx.save(os.path.join(work, "package.pcx"), _RAMP, bits=1, threshold=77)
    with qxpcx.open(os.path.join(work, "tool.pcx")) as a, qxpcx.open(os.path.join(work, "package.pcx")) as b:
        assert np.array_equal(a[0].to_numpy("rgb"), b[0].to_numpy("rgb"))


@pytest.mark.parametrize("bad", [-1, 256, True, 1.5, "128"])
def test_threshold_values_are_refused(work, bad):
    with pytest.raises(ValueError, match="from 0 to 255"):
        qxpcx.set_threshold(bad)
    with pytest.raises(ValueError, match="from 0 to 255"):
        qxpcx.save(os.path.join(work, "x.pcx"), _RAMP, bits=1, threshold=bad)
    assert not os.path.exists(os.path.join(work, "x.pcx"))


def test_threshold_goes_with_one_bit(work):
    with pytest.raises(ValueError, match="bits=1"):
        qxpcx.save(os.path.join(work, "x.pcx"), _RAMP, bits=8, threshold=100)
    with pytest.raises(ValueError, match="bits=1"):
        qxpcx.save(os.path.join(work, "x.pcx"), _RAMP, threshold=100)  # its own depth is 8


def test_a_saves_threshold_reaches_no_other_thread(work):
    # Threads saving with and without a threshold at once: each file is as
    # its own save asked, never cut by another thread's level.
    path = os.path.join(work, "ref.pcx")
    diffused, cut = _saved_bits(path, _RAMP), _saved_bits(path, _RAMP, threshold=100)
    failures = []

    def run(n):
        mine = os.path.join(work, f"t{n}.pcx")
        for _ in range(15):
            got = _saved_bits(mine, _RAMP, **({"threshold": 100} if n % 2 else {}))
            if not np.array_equal(got, cut if n % 2 else diffused):
                failures.append(n)

    threads = [threading.Thread(target=run, args=(n,)) for n in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert failures == []


@pytest.mark.skipif(os.geteuid() != 0, reason="making another user's link takes root")
def test_repair_follows_no_other_users_link_in_a_shared_folder(work):
    broken = os.path.join(work, "broken.dcx")
    with open(broken, "wb") as f:
        f.write(_offset(_album(), 2, 99999))
    victim = os.path.join(work, "victim")
    with open(victim, "wb") as f:
        f.write(b"root's own")
    shared = os.path.join(work, "shared")
    os.mkdir(shared)
    os.chmod(shared, 0o1777)
    planted = os.path.join(shared, "out.dcx")
    os.symlink(victim, planted)
    os.lchown(planted, 65534, 65534)
    with pytest.raises(PermissionError, match="another user made in a shared folder") as e:
        qxpcx.repair(broken, planted)
    assert isinstance(e.value, qxpcx.Error)
    assert open(victim, "rb").read() == b"root's own" and os.path.islink(planted)
    # Nor is such a link to a folder on the way to the output, nor a file
    # or FIFO of hers there written (the output kept her file's mode 0666).
    private = os.path.join(work, "private")
    os.mkdir(private, 0o700)
    folder = os.path.join(shared, "dir")
    os.symlink(private, folder)
    os.lchown(folder, 65534, 65534)
    hers = os.path.join(shared, "hers.dcx")
    with open(hers, "wb") as f:
        f.write(b"hers")
    os.chmod(hers, 0o666)
    os.chown(hers, 65534, 65534)
    fifo = os.path.join(shared, "hers.fifo")
    os.mkfifo(fifo)
    os.chown(fifo, 65534, 65534)
    for output, refused in [(os.path.join(folder, "out.dcx"), folder), (hers, hers),
                            (fifo, fifo)]:
        with pytest.raises(PermissionError, match="another user made in a shared folder") as e:
            qxpcx.repair(broken, output)
        assert os.fsdecode(refused) in str(e.value)
    assert os.listdir(private) == [] and open(hers, "rb").read() == b"hers"
    # The user's own link there is followed.
    os.unlink(planted)
    os.symlink(victim, planted)
    qxpcx.repair(broken, planted)
    assert qxpcx.check(victim)["whole"]
