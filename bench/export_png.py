#!/usr/bin/python3
"""qxpcx export, PCX to PNG, against ImageMagick, GraphicsMagick and Pillow.

    bench/export_png.py BUILD [ROUNDS [CPU]]

Writes the benchmark's four 8000 x 6000 pages as PCX files (BUILD's
qxpcx_decode_times), then runs each program on each page ROUNDS times (5
unless given), in interleaved rounds, every run pinned to processor CPU (13
unless given) and given one thread, in /dev/shm. Every PNG written is
checked: it must hold the page's pixels, as Pillow reads them from the PCX
file (ImageMagick's reading of 1-bit pages, inverted, is reported as such). Prints, per page and program, the best and median wall time of a whole
run (start to exit), the spread ((slowest - fastest) / median), the output's
size and the process's peak RSS; then our median against the fastest peer's
best, and our size against ImageMagick's.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from PIL import Image

PAGES = ["photo", "document", "fax", "drawing"]
ONE_THREAD = {"MAGICK_THREAD_LIMIT": "1", "OMP_NUM_THREADS": "1"}
# ImageMagick's own program, not whatever "convert" comes first on PATH (a
# wrapper script there would be timed with it).
IMAGEMAGICK = "/usr/bin/convert" if os.access("/usr/bin/convert", os.X_OK) else "convert"


def programs(build):
    pillow = "import sys; from PIL import Image; Image.open(sys.argv[1]).save(sys.argv[2])"
    return [
        ("qxpcx", lambda i, o: [os.path.join(build, "qxpcx"), "export", i, "-o", o]),
        ("imagemagick", lambda i, o: [IMAGEMAGICK, i, o]),
        ("graphicsmagick", lambda i, o: ["gm", "convert", i, o]),
        ("pillow", lambda i, o: ["/usr/bin/python3", "-c", pillow, i, o]),
    ]


def run_once(argv, cpu, folder):
    """Wall time of one whole run, and its peak RSS in KiB. GNU time reports
    the peak: a child forked from this process would count this process's
    memory in its own high-water mark."""
    env = dict(os.environ, **ONE_THREAD)
    report = os.path.join(folder, "time.txt")
    began = time.perf_counter()
    done = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", report, "taskset", "-c", str(cpu)] +
                          argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - began
    if done.returncode != 0:
        raise SystemExit("%s failed: %s" % (" ".join(argv), done.stderr.decode().strip()))
    with open(report) as f:
        return elapsed, int(f.read().split()[-1])


def pixels_held(pcx, png):
    """'same', 'inverted' (ImageMagick's reading of 1-bit pages) or None."""
    want, got = Image.open(pcx).convert("RGB"), Image.open(png).convert("RGB")
    if want.size != got.size:
        return None
    if want.tobytes() == got.tobytes():
        return "same"
    if bytes(255 - b for b in want.tobytes()[:4096]) == got.tobytes()[:4096]:
        inverted = Image.eval(want, lambda v: 255 - v)
        if inverted.tobytes() == got.tobytes():
            return "inverted"
    return None


def main(argv):
    build = argv[1] if len(argv) > 1 else "build"
    rounds = int(argv[2]) if len(argv) > 2 else 5
    cpu = int(argv[3]) if len(argv) > 3 else 13
    folder = tempfile.mkdtemp(prefix="qxpcx-export-", dir="/dev/shm")
    try:
        subprocess.run([os.path.join(build, "bench", "qxpcx_decode_times"), folder, "1"],
                       check=True, stdout=subprocess.DEVNULL)
        figures = {}
        progs = programs(build)
        for page in PAGES:
            pcx = os.path.join(folder, page + ".pcx")
            for name, command in progs:
                out = os.path.join(folder, "%s-%s.png" % (page, name))
                run_once(command(pcx, out), cpu, folder)
                held = pixels_held(pcx, out)
                if held is None:
                    raise SystemExit("%s: %s's PNG does not hold the page" % (page, name))
                if held != "same":
                    print("%s: %s's PNG holds the page %s" % (page, name, held))
                figures[(page, name)] = {"times": [], "size": os.path.getsize(out), "rss": 0}
            for _ in range(rounds):
                for name, command in progs:
                    out = os.path.join(folder, "%s-%s.png" % (page, name))
                    t, rss = run_once(command(pcx, out), cpu, folder)
                    f = figures[(page, name)]
                    f["times"].append(t)
                    f["rss"] = max(f["rss"], rss)
        print("%-9s %-15s %9s %9s %7s %12s %10s" %
              ("page", "program", "best s", "median s", "spread", "PNG bytes", "peak MiB"))
        for page in PAGES:
            for name, _ in progs:
                f = figures[(page, name)]
                t = f["times"]
                med = statistics.median(t)
                print("%-9s %-15s %9.3f %9.3f %6.1f%% %12d %10.1f" %
                      (page, name, min(t), med, 100 * (max(t) - min(t)) / med, f["size"],
                       f["rss"] / 1024))
        print("\nqxpcx's median against the fastest peer's best, and its size against"
              " ImageMagick's:")
        for page in PAGES:
            ours = statistics.median(figures[(page, "qxpcx")]["times"])
            peer, best = min(((n, min(figures[(page, n)]["times"])) for n, _ in progs[1:]),
                             key=lambda p: p[1])
            size = figures[(page, "qxpcx")]["size"] / figures[(page, "imagemagick")]["size"]
            print("  %-9s %.2fx faster than %s; size %.3f of ImageMagick's" %
                  (page, best / ours, peer, size))
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
