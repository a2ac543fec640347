"""Batch throughput: pages per second of qxpcx.batch on local clusters.

    PYTHONPATH=build/python /usr/bin/python3 python/bench/throughput.py \\
        [--pages 1000] [--workers 1,2,4,8] [--pages-per-task 1,8] [--to png] [--kind fax|photo]

Makes a DCX file of --pages pages (fax: 1-bit 1728 x 2200 pages at 204 x
196 dpi, each with its own lines and blocks of black; photo: 24-bit 640 x
480), then converts it on a local cluster of each worker count, with tasks
of each size, after a warm-up run, and prints the pages per second from the first task submitted
to the last result (the cluster's start is not counted).
"""

import argparse
import os
import shutil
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


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--pages", type=int, default=1000)
    p.add_argument("--workers", default="1,2,4,8")
    p.add_argument("--pages-per-task", default="1,8")
    p.add_argument("--to", default="png")
    p.add_argument("--kind", default="fax", choices=["fax", "photo"])
    args = p.parse_args()

    from distributed import Client, LocalCluster

    import qxpcx.batch

    folder = tempfile.mkdtemp(prefix="qxpcx-bench-")
    try:
        source = os.path.join(folder, "pages.dcx")
        t = time.monotonic()
        make_file(source, args.pages, args.kind)
        print(f"{args.pages} {args.kind} pages, {os.path.getsize(source) / 1e6:.1f} MB, made in "
              f"{time.monotonic() - t:.1f} s; to {args.to}; {os.cpu_count()} processors")
        for workers in (int(w) for w in args.workers.split(",")):
            cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host="127.0.0.1",
                                   dashboard_address="127.0.0.1:0")
            with Client(cluster) as client:
                out = os.path.join(folder, f"out-{workers}")
                qxpcx.batch.run([source], out, args.to, client)  # warm-up: imports on every worker
                shutil.rmtree(out)
                for size in (int(n) for n in args.pages_per_task.split(",")):
                    manifest = qxpcx.batch.run([source], out, args.to, client, pages_per_task=size)
                    shutil.rmtree(out)
                    assert not manifest["failed"], manifest["failed"][:3]
                    rate = manifest["converted"] / manifest["seconds"]
                    print(f"{workers} workers, {size} pages a task: {manifest['converted']} pages in "
                          f"{manifest['seconds']:.2f} s, {rate:.0f} pages/s", flush=True)
            cluster.close()
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
