"""Batch throughput: qxpcx.batch on N local workers against `qxpcx export
-j N` on the same N processors, and against plain loops on one.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/throughput.py \\
        [--pages 1000] [--workers 2,8] [--pages-per-task auto,64] [--to png] [--kind fax|photo] [--runs 3]

Makes a DCX file of --pages pages (fax: 1-bit 1728 x 2200 pages at 204 x
196 dpi, each with its own lines and blocks of black; photo: 24-bit 640 x
480). For each worker count N the process is pinned to N of the
processors it may run on (the scheduler, the client and the workers
inherit it), and every figure is the median of --runs runs, in pages per
second over the whole conversion:

- `qxpcx export FILE --all -d OUT -j N`, the process's wall time;
- qxpcx.batch.run on a local cluster of N workers (started and warmed up
  before, not counted), from the plan to the last result;
- on one of the processors, a plain loop of Pillow (Image.open, seek,
  save as PNG at compress_level 3, as the batch wrote them before) and a
  plain loop of the package (each page's PNG written by the library).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time

import numpy as np


def make_file(path, pages, kind):
    import qxpcx

    rng = np.random.default_rng(1000)
    for n in range(pages):
        if kind == "fax":
            page = np.ones((2200, 1728), np.uint8)
            for _ in range(60):  # lines of "text": short black runs
                y, x = int(rng.integers(100, 2100)), int(rng.integers(100, 1400))
                page[y : y + 18, x : x + int(rng.integers(20, 300))] = rng.integers(0, 2, (18, 1)).astype(np.uint8)
            qxpcx.save(path, page, bits=1, palette=np.array([[0, 0, 0], [255, 255, 255]], np.uint8),
                       page="append", dpi=(204, 196))
        else:
            y, x = np.mgrid[0:480, 0:640]
            rgb = np.dstack([(x + n) % 256, (y * 2) % 256, (x ^ y) % 256]).astype(np.uint8)
            qxpcx.save(path, rgb, page="append")


def _median_rate(pages, runs, once):
    """Pages per second of the median of `runs` timings of once()."""
    times = []
    for _ in range(runs):
        t = time.monotonic()
        once()
        times.append(time.monotonic() - t)
    return pages / statistics.median(times)


def _fresh(folder):
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)


def _tool(source, out, jobs):
    from qxpcx.batch import find_tool

    _fresh(out)
    subprocess.run([find_tool(), "export", "-q", source, "--all", "-d", out, "-j", str(jobs)], check=True)


def _pillow_loop(source, out, pages):
    import qxpcx.pillow  # noqa: F401
    from PIL import Image

    _fresh(out)
    with Image.open(source) as im:
        for n in range(pages):
            im.seek(n)
            im.save(os.path.join(out, f"page-{n + 1}.png"), dpi=im.info.get("dpi"), compress_level=3)


def _package_loop(source, out, pages):
    import qxpcx

    _fresh(out)
    with qxpcx.open(source) as doc:
        for n in range(1, pages + 1):
            doc._file.export_png(n, os.fsencode(os.path.join(out, f"page-{n}.png")))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pages", type=int, default=1000)
    p.add_argument("--workers", default="2,8")
    p.add_argument("--pages-per-task", default="auto,64")
    p.add_argument("--to", default="png")
    p.add_argument("--kind", default="fax", choices=["fax", "photo"])
    p.add_argument("--runs", type=int, default=3)
    args = p.parse_args()

    from distributed import Client, LocalCluster

    import qxpcx.batch

    allowed = sorted(os.sched_getaffinity(0))
    folder = tempfile.mkdtemp(prefix="qxpcx-bench-")
    try:
        source = os.path.join(folder, "pages.dcx")
        t = time.monotonic()
        make_file(source, args.pages, args.kind)
        print(f"{args.pages} {args.kind} pages, {os.path.getsize(source) / 1e6:.1f} MB, made in "
              f"{time.monotonic() - t:.1f} s; to {args.to}; {len(allowed)} processors allowed; "
              f"load average {os.getloadavg()[0]:.1f}", flush=True)
        out = os.path.join(folder, "out")
        os.sched_setaffinity(0, allowed[:1])
        loops = {
            "plain loop, Pillow": _median_rate(args.pages, args.runs, lambda: _pillow_loop(source, out, args.pages)),
            "plain loop, the package": _median_rate(args.pages, args.runs,
                                                    lambda: _package_loop(source, out, args.pages)),
        }
        for name, rate in loops.items():
            print(f"1 processor, {name}: {rate:.0f} pages/s", flush=True)
        for workers in (int(w) for w in args.workers.split(",")):
            os.sched_setaffinity(0, allowed[:workers])
            tool = _median_rate(args.pages, args.runs, lambda: _tool(source, out, workers))
            print(f"{workers} processors, qxpcx export -j {workers}: {tool:.0f} pages/s", flush=True)
            cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                   dashboard_address="127.0.0.1:0")
            with Client(cluster) as client:
                qxpcx.batch.run([source], out, args.to, client)  # warm-up: imports on every worker
                for size in args.pages_per_task.split(","):
                    per = None if size == "auto" else int(size)

                    def once():
                        _fresh(out)
                        manifest = qxpcx.batch.run([source], out, args.to, client, pages_per_task=per)
                        assert manifest["converted"] == args.pages, manifest["failed"][:3]

                    rate = _median_rate(args.pages, args.runs, once)
                    print(f"{workers} processors, qxpcx.batch on {workers} workers, {size} pages a task: "
                          f"{rate:.0f} pages/s, {rate / tool:.2f} x the tool, "
                          f"{rate / (loops['plain loop, Pillow'] * workers):.1f} x the Pillow loop x {workers}",
                          flush=True)
            cluster.close()
            os.sched_setaffinity(0, allowed)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
