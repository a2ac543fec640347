"""qxpcx.batch on a local Dask cluster of 2 worker processes on loopback:
outputs equal to `qxpcx export`, every page listed, a killed worker's task
run again."""

import json
import os
import signal
import subprocess
import sys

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

    def dies_once(source, page, output, fmt, tool):
        # The first run of the victim's task kills its worker process mid-task.
        if page == victim and not os.path.exists(marker):
            open(marker, "w").close()
            os.kill(os.getpid(), signal.SIGKILL)
        return qxpcx.batch.convert_page(source, page, output, fmt, tool)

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
