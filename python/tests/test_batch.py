"""qxpcx.batch on a local Dask cluster of 2 worker processes on loopback:
outputs equal to `qxpcx export`, every page listed, a killed worker's task
run again."""

import _thread
import json
import os
import signal
import socket
import subprocess
import sys
import threading
import time

import numpy as np
import pytest
from distributed import Client, LocalCluster
from PIL import Image

import qxpcx
import qxpcx.batch
from conftest import SAMPLES, TOOL, dcx_bytes, export_all, sample

RNG = np.random.default_rng(4)
PAGES = 240


@pytest.fixture(scope="module")
def client():
    cluster = LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                           dashboard_address="127.0.0.1:0")
    with Client(cluster) as c:
        yield c
    cluster.close()


@pytest.fixture(scope="module")
def many(tmp_path_factory):
    """A DCX file of PAGES pages at every depth and of many sizes."""
    path = str(tmp_path_factory.mktemp("many") / "many.dcx")
    for n in range(PAGES):
        h, w = 8 + n % 13, 5 + n % 17
        bits = (1, 4, 8, 24)[n % 4]
        if bits == 24:
            qxpcx.save(path, RNG.integers(0, 256, (h, w, 3), dtype=np.uint8), page="append", dpi=(100 + n, 72))
        else:
            colours = RNG.integers(0, 256, (1 << bits, 3), dtype=np.uint8)
            pixels = RNG.integers(0, 1 << bits, (h, w), dtype=np.uint8)
            qxpcx.save(path, pixels, bits=bits, palette=colours, page="append", dpi=(100 + n, 72))
    return path


def _png(path):
    with Image.open(path) as im:
        return np.asarray(im.convert("RGB")), tuple(round(d) for d in im.info.get("dpi", (0, 0)))


def _by_page(manifest):
    return {(e["input"], e["page"]): e for e in manifest["pages"]}


def test_pages_to_png_equal_the_tools_export(client, many, work):
    out = os.path.join(work, "png")
    manifest = qxpcx.batch.run([many, SAMPLES], out, "png", client)
    assert manifest["failed"] == [] and manifest["converted"] == PAGES + 9
    assert len(manifest["pages"]) == PAGES + 9
    entries = _by_page(manifest)
    for src in [many] + sorted(os.path.join(SAMPLES, n) for n in os.listdir(SAMPLES) if n.endswith((".pcx", ".dcx"))):
        refs = export_all(src, os.path.join(work, "ref", os.path.basename(src)))
        for page, ref in enumerate(refs, 1):
            output = entries[(src, page)]["output"]
            got, want = _png(output), _png(ref)
            np.testing.assert_array_equal(got[0], want[0], err_msg=output)
            assert got[1] == want[1], output
    assert sorted(os.listdir(out))[:3] == ["album-1.png", "album-2.png", "album-3.png"]
    assert os.path.basename(entries[(many, 7)]["output"]) == "many-007.png"


def test_pages_to_pcx_tiff_and_pdf(client, work):
    album = sample("album.dcx")
    manifest = qxpcx.batch.run([album], os.path.join(work, "pcx"), "pcx", client)
    assert manifest["converted"] == 4
    with qxpcx.open(album) as doc:
        for e, page in zip(manifest["pages"], doc):
            with qxpcx.open(e["output"]) as copy:
                assert copy[0].bits == page.bits
                np.testing.assert_array_equal(copy[0].to_numpy("rgb"), page.to_numpy("rgb"))
    # TIFF and PDF pages are the tool's own, byte for byte.
    for fmt, ext in (("tiff", ".tif"), ("pdf", ".pdf")):
        manifest = qxpcx.batch.run([album], os.path.join(work, fmt), fmt, client)
        assert manifest["converted"] == 4
        for e in manifest["pages"]:
            assert e["output"].endswith(f"album-{e['page']}{ext}")
            ref = os.path.join(work, f"ref-{e['page']}{ext}")
            subprocess.run([TOOL, "export", "-q", album, "--page", str(e["page"]), "-o", ref], check=True)
            with open(ref, "rb") as a, open(e["output"], "rb") as b:
                assert a.read() == b.read(), e["output"]


@pytest.mark.parametrize("fmt", ["png", "pcx", "tiff"])
def test_outputs_have_an_ordinary_new_files_mode(client, work, fmt):
    """As the tool's outputs: 0666 less the umask (the workers', started
    with this process's), not the 0600 of a temporary file."""
    mask = os.umask(0)
    os.umask(mask)
    manifest = qxpcx.batch.run([sample("album.dcx")], os.path.join(work, fmt), fmt, client)
    assert manifest["converted"] == 4
    for e in manifest["pages"]:
        assert os.stat(e["output"]).st_mode & 0o777 == 0o666 & ~mask, e["output"]


def test_a_killed_worker_costs_only_its_task(client, many, work):
    marker = os.path.join(work, "killed")
    victim = 5

    def dies_once(source, page, output, fmt, tool, run):
        # The first run of the victim's task kills its worker process mid-task,
        # its output's temporary file made.
        if page == victim and not os.path.exists(marker):
            open(marker, "w").close()
            qxpcx.batch._temporary(output, run)
            os.kill(os.getpid(), signal.SIGKILL)
        return qxpcx.batch.convert_page(source, page, output, fmt, tool, run)

    out = os.path.join(work, "killed-run")
    # Three pages a task: the victim's two neighbours are converted again too.
    manifest = qxpcx.batch.run([many], out, "png", client, convert=dies_once, pages_per_task=3)
    assert os.path.exists(marker)
    assert manifest["failed"] == [] and manifest["converted"] == PAGES
    refs = export_all(many, os.path.join(work, "ref"))
    got = _by_page(manifest)[(many, victim)]["output"]
    np.testing.assert_array_equal(_png(got)[0], _png(refs[victim - 1])[0])
    assert not [n for n in os.listdir(out) if n.startswith(".")]  # no temporary left


def test_failures_are_listed(client, work):
    junk = os.path.join(work, "junk.pcx")
    with open(junk, "wb") as f:
        f.write(b"\x0anot really")
    with open(sample("wheel-8bit.pcx"), "rb") as f:
        good = f.read()
    broken = os.path.join(work, "broken.dcx")
    data = bytearray(dcx_bytes([good, good]))
    data[8:12] = (len(data) + 1000).to_bytes(4, "little")  # page 2 past the end
    with open(broken, "wb") as f:
        f.write(data)
    manifest = qxpcx.batch.run([junk, broken, sample("bars-4bit.pcx")], os.path.join(work, "out"), "png", client)
    results = [(os.path.basename(e["input"]), e["page"], e["result"]) for e in manifest["pages"]]
    assert results == [("junk.pcx", None, "failed"), ("broken.dcx", 1, "ok"), ("broken.dcx", 2, "failed"),
                       ("bars-4bit.pcx", 1, "ok")]
    assert len(manifest["failed"]) == 2
    assert isinstance(manifest["failed"][0]["code"], int) and manifest["failed"][0]["error"]
    # The page past the end is named as `qxpcx check` names it.
    assert "past the end" in manifest["failed"][1]["error"]


@pytest.mark.parametrize("fmt", ["png", "pcx", "tiff"])
def test_a_damaged_page_is_refused_in_every_format_as_the_tool_refuses_it(client, work, fmt):
    """A page cut short is listed as failed in the words of `qxpcx check`,
    not converted with the rows it lacks; the tool's export refuses it the
    same way."""
    with open(sample("gradient-24bit.pcx"), "rb") as f:
        whole = f.read()
    cut = os.path.join(work, "cut.pcx")
    with open(cut, "wb") as f:
        f.write(whole[: len(whole) // 2])
    out = os.path.join(work, "out")
    manifest = qxpcx.batch.run([cut, sample("bars-4bit.pcx")], out, fmt, client)
    results = [(os.path.basename(e["input"]), e["result"]) for e in manifest["pages"]]
    assert results == [("cut.pcx", "failed"), ("bars-4bit.pcx", "ok")]
    checked = subprocess.run([TOOL, "check", cut], capture_output=True, text=True)
    words = checked.stdout.strip().split("page 1: ", 1)[1]
    assert manifest["failed"][0]["error"] == words
    assert not os.path.exists(os.path.join(out, "cut" + qxpcx.batch.FORMATS[fmt]))
    exported = subprocess.run([TOOL, "export", "-q", cut, "-o", os.path.join(work, "x.png")])
    assert exported.returncode == 1


def test_command_line_on_an_existing_cluster(client, work):
    out = os.path.join(work, "cli")
    done = subprocess.run(
        [sys.executable, "-m", "qxpcx.batch", SAMPLES, "-o", out, "--to", "pcx", "--progress",
         "--scheduler", client.scheduler.address], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert "9/9 pages" in done.stderr
    with open(os.path.join(out, "manifest.json")) as f:
        manifest = json.load(f)
    assert manifest["converted"] == 9 and manifest["failed"] == []
    done = subprocess.run([sys.executable, "-m", "qxpcx.batch", os.path.join(work, "none.pcx"), "-o", out,
                           "--to", "png", "--scheduler", client.scheduler.address],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and "failed: " in done.stderr
    # An output folder that cannot be made: one line that says why.
    done = subprocess.run([sys.executable, "-m", "qxpcx.batch", SAMPLES, "-o", os.path.join(out, "manifest.json"),
                           "--to", "png", "--scheduler", client.scheduler.address],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 1 and "Traceback" not in done.stderr, done.stderr
    assert done.stderr.strip().endswith("manifest.json: the folder cannot be made: File exists"), done.stderr


def test_default_workers_are_the_processors_allowed():
    """Under a processor mask (taskset, a container's cpuset) the local
    cluster has a worker per processor allowed, as the tool's -j counts."""
    first = min(os.sched_getaffinity(0))
    code = (f"import os; os.sched_setaffinity(0, {{{first}}}); import qxpcx.batch as b; "
            "print(b._arguments(['in.pcx', '-o', 'out', '--to', 'png']).workers)")
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert done.stdout.strip() == "1"


def test_sources_without_a_file_are_misuse_as_the_tools_export_without_one(work, capsys):
    """A folder without a PCX or DCX file gives the batch nothing to do: status
    2 and nothing written, as `qxpcx export` without a FILE is misuse."""
    empty = os.path.join(work, "empty")
    os.makedirs(empty)
    with open(os.path.join(empty, "notes.txt"), "w") as f:
        f.write("no pictures here")
    out = os.path.join(work, "out")
    assert qxpcx.batch.main([empty, "-o", out, "--to", "png"]) == 2
    assert "no PCX or DCX file in " + empty in capsys.readouterr().err
    assert not os.path.exists(out)
    tool = subprocess.run([TOOL, "export", "-d", out], capture_output=True, text=True)
    assert tool.returncode == 2


def _contents(folder):
    """Every file of the folder by its name (bytes), with its bytes."""
    out = {}
    for name in os.listdir(os.fsencode(folder)):
        with open(os.path.join(os.fsencode(folder), name), "rb") as f:
            out[name] = f.read()
    return out


def _batch(*args, timeout=120):
    return subprocess.run([sys.executable, "-m", "qxpcx.batch", *args], capture_output=True, timeout=timeout)


def test_nothing_is_overwritten_and_any_name_works(client, work):
    """A folder with two inputs that make one output name (album.dcx page 1
    and album-1.pcx), a name that is not UTF-8, converted into itself: the
    runs that would overwrite are refused before anything is written, each
    collision named; the one that can run converts every page, the odd
    name's too, and replaces no input."""
    folder = os.fsencode(os.path.join(work, "in"))
    os.makedirs(folder)
    for name, source in ((b"album.dcx", "album.dcx"), (b"album-1.pcx", "bars-4bit.pcx"),
                         (b"caf\xe9.pcx", "wheel-8bit.pcx")):
        with open(sample(source), "rb") as f, open(os.path.join(folder, name), "wb") as out:
            out.write(f.read())
    before = _contents(folder)
    address = client.scheduler.address
    # Into the source folder as PCX: album-1.pcx is written twice and replaces
    # an input, as does café.pcx.
    done = _batch(folder, "-o", folder, "--to", "pcx", "--scheduler", address)
    lines = done.stderr.decode("utf-8", "replace").splitlines()
    assert done.returncode == 2, done.stderr
    assert any("album-1.pcx would be written for both" in line for line in lines), lines
    assert any("caf\\xe9.pcx would replace the input" in line for line in lines), lines
    assert "Traceback" not in done.stderr.decode("utf-8", "replace")
    # As PNG elsewhere: album-1.png is the collision.
    out = os.path.join(work, "out")
    done = _batch(folder, "-o", out, "--to", "png", "--scheduler", address)
    assert done.returncode == 2 and b"album-1.png would be written for both" in done.stderr, done.stderr
    assert not os.path.exists(out)
    assert _contents(folder) == before
    # The collision gone, PNG into the source folder: every page converted.
    os.unlink(os.path.join(folder, b"album-1.pcx"))
    del before[b"album-1.pcx"]
    done = _batch(folder, "-o", folder, "--to", "png", "--scheduler", address)
    assert done.returncode == 0, done.stderr
    after = _contents(folder)
    assert {n: after[n] for n in before} == before
    assert sorted(set(after) - set(before)) == [b"album-1.png", b"album-2.png", b"album-3.png", b"album-4.png",
                                                 b"caf\xe9.png", b"manifest.json"]
    with open(os.path.join(folder, b"manifest.json")) as f:
        manifest = json.load(f)
    assert manifest["complete"] and manifest["converted"] == 5 and manifest["failed"] == []
    odd = [e for e in manifest["pages"] if os.fsencode(e["input"]).endswith(b"caf\xe9.pcx")]
    assert os.fsencode(odd[0]["output"]) == os.path.join(folder, b"caf\xe9.png")
    np.testing.assert_array_equal(_png(os.path.join(folder, b"caf\xe9.png"))[0],
                                  _png(export_all(sample("wheel-8bit.pcx"), os.path.join(work, "ref"))[0])[0])


def test_arguments_and_clusters_that_cannot_serve_fail_with_one_line(client, work):
    """A manifest that cannot be written, or would replace an input, is
    refused before the run; an unreachable scheduler and a cluster without
    workers end it with one line, the manifest listing the pages not done."""
    out = os.path.join(work, "out")
    album = sample("album.dcx")
    for manifest, words in ((os.path.join(work, "no", "such", "m.json"), "No such file or directory"),
                            (album, "would replace the input")):
        done = _batch(album, "-o", out, "--to", "png", "--manifest", manifest, "--scheduler", client.scheduler.address)
        assert done.returncode == 2 and words in done.stderr.decode(), done.stderr
        assert not os.path.exists(out)
    with socket.socket() as s:  # a port where nothing listens
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    done = _batch(album, "-o", out, "--to", "png", "--scheduler", f"tcp://127.0.0.1:{port}", "--connect-timeout", "1")
    text = done.stderr.decode().strip()
    assert done.returncode == 1 and "cannot be reached" in text and len(text.splitlines()) == 1, text
    bare = LocalCluster(n_workers=0, host="127.0.0.1", dashboard_address="127.0.0.1:0")
    try:
        done = _batch(album, "-o", out, "--to", "png", "--scheduler", bare.scheduler_address, "--worker-wait", "1")
    finally:
        bare.close()
    text = done.stderr.decode().strip()
    assert done.returncode == 1 and "no worker" in text and len(text.splitlines()) == 1, text
    with open(os.path.join(out, "manifest.json")) as f:
        manifest = json.load(f)
    assert not manifest["complete"] and [e["result"] for e in manifest["pages"]] == ["not converted"] * 4
    assert os.listdir(out) == ["manifest.json"]


def test_the_manifest_is_written_as_pages_finish_and_whole_on_ctrl_c(client, many, work):
    out = os.path.join(work, "out")
    manifest = os.path.join(work, "manifest.json")

    def slow(source, page, output, fmt, tool, run):
        time.sleep(0.03)
        return qxpcx.batch.convert_page(source, page, output, fmt, tool, run)

    def interrupt_when_some_are_listed():
        give_up = time.monotonic() + 60  # a guard against a hang, not a measure
        while time.monotonic() < give_up:
            try:
                with open(manifest) as f:
                    if sum(e["result"] == "ok" for e in json.load(f)["pages"]) >= 10:
                        break
            except (OSError, ValueError):
                pass
            time.sleep(0.05)
        _thread.interrupt_main()

    watcher = threading.Thread(target=interrupt_when_some_are_listed, daemon=True)
    watcher.start()
    with pytest.raises(qxpcx.batch.Stopped) as stopped:
        qxpcx.batch.run([many], out, "png", client, convert=slow, pages_per_task=2, manifest=manifest)
    watcher.join()
    with open(manifest) as f:
        written = json.load(f)
    assert written == stopped.value.manifest and not written["complete"]
    results = [e["result"] for e in written["pages"]]
    assert len(results) == PAGES and set(results) == {"ok", "cancelled"}, set(results)
    for e in written["pages"]:
        assert os.path.exists(e["output"]) == (e["result"] == "ok") or e["result"] == "cancelled"
    client.cancel([])  # the client still serves
    assert qxpcx.batch.run([sample("bars-4bit.pcx")], out, "png", client)["converted"] == 1


def test_workers_that_cannot_import_the_package_are_said_once(client, work, monkeypatch, capsys):
    """Before the run, one line for a cluster whose workers lack the package,
    not a failure for each page."""
    monkeypatch.setattr(qxpcx.batch, "_REQUIRED", "qxpcx_not_installed_here")
    out = os.path.join(work, "out")
    assert qxpcx.batch.main([sample("album.dcx"), "-o", out, "--to", "png", "--scheduler",
                             client.scheduler.address]) == 1
    lines = capsys.readouterr().err.strip().splitlines()
    assert len(lines) == 1 and "2 of the cluster's 2 workers cannot import qxpcx" in lines[0], lines
    assert "qxpcx_not_installed_here" in lines[0]
    assert os.listdir(out) == []
