"""Converts PCX and DCX files, page by page, on a Dask cluster.

    python3 -m qxpcx.batch SRC... -o OUTDIR --to png|tiff|pdf|pcx
        [--workers N] [--scheduler tcp://HOST:PORT] [--retries N]
        [--pages-per-task N] [--manifest FILE] [--progress | --no-progress]

Every page of every source (a file, or a folder's *.pcx and *.dcx files) is
one task (or --pages-per-task consecutive pages are), which writes
OUTDIR/STEM.EXT for a file of one page and OUTDIR/STEM-N.EXT (N
zero-padded to the page count) for the pages of a file of several. By default the tasks run on a local cluster of worker
processes on this machine (--workers, default the processor count, one
thread each); --scheduler runs them on an existing cluster, whose workers
must import qxpcx and see the files at the same paths.

PNG pages are written by Pillow from the module's pixels, with the page's
resolution; PCX pages by the module at the page's own depth; TIFF and PDF
pages by the qxpcx tool's exporters (`qxpcx export --page N`). Each output
is written under a temporary name and renamed when whole, so a task cut
short leaves nothing behind. A worker that dies mid-task costs only its
tasks: the scheduler runs them again on another worker. A task that raises
is retried --retries times (default 2); a page the module refuses is not
retried but listed as failed, and so is a damaged page (one that `qxpcx
check` finds damaged, in its words), in every format, as `qxpcx export`
refuses it.

The manifest (OUTDIR/manifest.json unless --manifest) lists every input,
page, output and result, with the result code and text of each failure;
the exit status is 0 when every page was converted, 1 otherwise, 2 for
misuse (sources that hold no PCX or DCX file among it).
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

FORMATS = {"png": ".png", "tiff": ".tif", "pdf": ".pdf", "pcx": ".pcx"}


def find_tool():
    """The qxpcx tool: $QXPCX_TOOL, the one installed beside the package, or on the PATH."""
    tool = os.environ.get("QXPCX_TOOL")
    if tool:
        return tool
    try:
        from qxpcx import _where

        tool = _where.TOOL
        if _where.RELATIVE:
            tool = os.path.normpath(os.path.join(os.path.dirname(_where.__file__), tool))
        if os.access(tool, os.X_OK):
            return tool
    except ImportError:
        pass
    return shutil.which("qxpcx")


def _temporary(output):
    folder, name = os.path.split(output)
    fd, path = tempfile.mkstemp(prefix=f".{name}.", suffix=os.path.splitext(name)[1], dir=folder)
    os.close(fd)
    return path


def _umask():
    """The process's file mode creation mask, read without setting it where
    the system says it (umask() sets it, which would race with threads)."""
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith("Umask:"):
                    return int(line.split()[1], 8)
    except (OSError, ValueError):
        pass
    mask = os.umask(0o022)
    os.umask(mask)
    return mask


def _publish(temp, output):
    """Gives the finished temporary file an ordinary new file's mode (not
    mkstemp's 0600), as the tool's outputs have, and renames it."""
    os.chmod(temp, 0o666 & ~_umask())
    os.replace(temp, output)


def convert_page(source, page, output, fmt, tool=None):
    """Converts one page; returns its manifest entry. Runs on a worker."""
    import qxpcx

    entry = {"input": source, "page": page, "output": output, "result": "ok"}
    temp = None
    try:
        if fmt in ("tiff", "pdf"):
            # The client's tool, or this worker's own where its path differs.
            if not (tool and os.access(tool, os.X_OK)):
                tool = find_tool()
            if not tool:
                raise RuntimeError("the qxpcx tool, whose TIFF and PDF exporters this uses, is not found")
            done = subprocess.run(
                # The tool takes -o as a pattern: a "%" of the name is written "%%".
                [tool, "export", "-q", source, "--page", str(page), "-o", output.replace("%", "%%")],
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
            )
            if done.returncode != 0:
                entry.update(result="failed", code=None, error=done.stderr.strip() or f"status {done.returncode}")
            return entry
        temp = _temporary(output)
        if fmt == "pcx":
            with qxpcx.open(source) as doc:
                qxpcx.save(temp, doc.page(page))
        else:
            import qxpcx.pillow  # noqa: F401 - the module's reader for Image.open
            from PIL import Image

            with Image.open(source) as im:
                im.seek(page - 1)
                im.load()
                im.save(temp, "PNG", dpi=im.info.get("dpi"), compress_level=3)
        _publish(temp, output)
        temp = None
    except qxpcx.Error as e:
        entry.update(result="failed", code=e.code, error=e.text)
    except OSError as e:
        # Pillow reports a page the module refused as an OSError from its cause.
        cause = e.__cause__
        if isinstance(cause, qxpcx.Error):
            entry.update(result="failed", code=cause.code, error=cause.text)
        else:
            raise
    finally:
        if temp:
            try:
                os.unlink(temp)
            except OSError:
                pass
    return entry


def convert_pages(convert, items, fmt, tool):
    """Converts the pages of one task in turn; returns their manifest entries."""
    return [convert(source, page, output, fmt, tool) for source, page, output in items]


def expand(sources):
    """The files named, with the *.pcx and *.dcx files of each folder named."""
    files = []
    for src in sources:
        if os.path.isdir(src):
            for name in sorted(os.listdir(src)):
                if name.lower().endswith((".pcx", ".dcx")) and os.path.isfile(os.path.join(src, name)):
                    files.append(os.path.join(src, name))
        else:
            files.append(src)
    return [os.path.abspath(f) for f in files]


def plan(files, outdir, fmt):
    """(entries of files that cannot be read, jobs (source, page, output) of
    the others, entries of their damaged pages by (source, page))."""
    import qxpcx

    failed, jobs, taken, damaged = [], [], {}, {}
    ext = FORMATS[fmt]
    for src in files:
        stem = os.path.splitext(os.path.basename(src))[0]
        if stem in taken:
            failed.append({"input": src, "page": None, "output": None, "result": "failed", "code": None,
                           "error": f"its outputs would be those of {taken[stem]}"})
            continue
        try:
            with qxpcx.open(src) as doc:
                count = len(doc)
        except qxpcx.Error as e:
            failed.append({"input": src, "page": None, "output": None, "result": "failed",
                           "code": e.code, "error": e.text})
            continue
        taken[stem] = src
        # A damaged page is refused in the words of `qxpcx check`, as the
        # tool's export refuses it, whatever the format: not converted with
        # the rows its data lack, nor tried again.
        report = qxpcx.check(src)
        faults = {p["page"]: p["faults"] for p in report.get("pages", []) if not p["whole"]}
        width = len(str(count))
        for page in range(1, count + 1):
            name = f"{stem}{ext}" if count == 1 else f"{stem}-{page:0{width}d}{ext}"
            output = os.path.join(os.path.abspath(outdir), name)
            jobs.append((src, page, output))
            if page in faults:
                damaged[(src, page)] = {"input": src, "page": page, "output": output, "result": "failed",
                                        "code": None, "error": "damaged: " + "; ".join(faults[page])}
    return failed, jobs, damaged


class _Progress:
    def __init__(self, total, stream, enabled):
        self.total, self.done, self.failed = total, 0, 0
        self.stream, self.enabled = stream, enabled and total > 0
        self.start = time.monotonic()

    def step(self, ok):
        self.done += 1
        self.failed += 0 if ok else 1
        if self.enabled:
            width = 30
            filled = width * self.done // self.total
            rate = self.done / max(time.monotonic() - self.start, 1e-9)
            bad = f", {self.failed} failed" if self.failed else ""
            self.stream.write(f"\r[{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total} pages"
                              f" ({rate:.0f}/s{bad})")
            self.stream.flush()

    def end(self):
        if self.enabled:
            self.stream.write("\n")
            self.stream.flush()


def run(sources, outdir, fmt, client, retries=2, convert=convert_page, progress=False, stream=sys.stderr,
        pages_per_task=1):
    """Converts every page of the sources on the client's cluster; returns the manifest.

    Each task converts ``pages_per_task`` consecutive pages with ``convert``
    (by default one page, so that a lost worker costs one page's work).
    """
    from distributed import as_completed

    if fmt not in FORMATS:
        raise ValueError(f"unknown format {fmt!r}: {', '.join(FORMATS)}")
    if pages_per_task < 1:
        raise ValueError("pages_per_task must be at least 1")
    os.makedirs(outdir, exist_ok=True)
    files = expand(sources)
    failed, jobs, damaged = plan(files, outdir, fmt)
    tool = find_tool() if fmt in ("tiff", "pdf") else None
    started = time.monotonic()
    futures = {}
    whole = [job for job in jobs if (job[0], job[1]) not in damaged]
    for at in range(0, len(whole), pages_per_task):
        items = whole[at : at + pages_per_task]
        f = client.submit(convert_pages, convert, items, fmt, tool, retries=retries, pure=False,
                          key=f"qxpcx-{os.path.basename(items[0][2])}-{os.urandom(4).hex()}")
        futures[f] = items
    bar = _Progress(len(jobs), stream, progress)
    entries = dict(damaged)
    for _ in damaged:
        bar.step(False)
    for f in as_completed(futures):
        items = futures[f]
        try:
            done = f.result()
        except Exception as e:  # a task that failed every attempt, or whose workers all died
            done = [{"input": src, "page": page, "output": output, "result": "failed", "code": None,
                     "error": f"{type(e).__name__}: {e}"} for src, page, output in items]
        for entry in done:
            entries[(entry["input"], entry["page"])] = entry
            bar.step(entry["result"] == "ok")
    bar.end()
    seconds = time.monotonic() - started
    pages = [entries[(src, page)] for src, page, _ in jobs]
    listed = failed + pages
    return {
        "format": fmt,
        "inputs": files,
        "pages": listed,
        "converted": sum(e["result"] == "ok" for e in pages),
        "failed": [e for e in listed if e["result"] != "ok"],
        "seconds": round(seconds, 3),
    }


def _processors():
    """The processors this process may run on (taskset, a container's
    cpuset), as the tool's -j counts them."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except (AttributeError, OSError):
        return os.cpu_count() or 1


def _arguments(argv):
    p = argparse.ArgumentParser(prog="python3 -m qxpcx.batch", description=__doc__.split("\n\n")[0])
    p.add_argument("sources", nargs="+", metavar="SRC", help="PCX or DCX files, or folders of them")
    p.add_argument("-o", "--output", required=True, metavar="OUTDIR", help="the folder of the outputs")
    p.add_argument("--to", required=True, choices=sorted(FORMATS), help="the output format")
    p.add_argument("--scheduler", metavar="tcp://HOST:PORT", help="an existing Dask cluster's scheduler")
    p.add_argument("--workers", type=int, default=_processors(),
                   help="worker processes of the local cluster (default: the processor count)")
    p.add_argument("--retries", type=int, default=2, help="runs again of a task that raised (default 2)")
    p.add_argument("--pages-per-task", type=int, default=1, metavar="N",
                   help="consecutive pages one task converts (default 1)")
    p.add_argument("--manifest", metavar="FILE", help="default: OUTDIR/manifest.json")
    p.add_argument("--progress", dest="progress", action="store_true", default=None,
                   help="a progress bar (the default when standard error is a terminal)")
    p.add_argument("--no-progress", dest="progress", action="store_false")
    args = p.parse_args(argv)
    if args.workers < 1 or args.pages_per_task < 1:
        p.error("--workers and --pages-per-task must be at least 1")
    return args


def main(argv=None):
    args = _arguments(argv)
    from distributed import Client, LocalCluster

    # Before a cluster is started for nothing. Sources that hold no file to
    # convert (folders without a *.pcx or *.dcx file) are misuse, as
    # `qxpcx export` without a FILE is: status 2, and nothing written.
    if not expand(args.sources):
        print(f"qxpcx.batch: no PCX or DCX file in {' '.join(args.sources)}", file=sys.stderr)
        return 2
    try:
        os.makedirs(args.output, exist_ok=True)
    except OSError as e:
        print(f"qxpcx.batch: {args.output}: the folder cannot be made: {e.strerror}", file=sys.stderr)
        return 1

    progress = sys.stderr.isatty() if args.progress is None else args.progress
    if args.scheduler:
        client, cluster = Client(args.scheduler), None
    else:
        cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                               host="127.0.0.1", dashboard_address="127.0.0.1:0")
        client = Client(cluster)
    try:
        manifest = run(args.sources, args.output, args.to, client, retries=args.retries, progress=progress,
                       pages_per_task=args.pages_per_task)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    path = args.manifest or os.path.join(args.output, "manifest.json")
    with open(path, "w") as f:
        json.dump(manifest, f, indent=1)
        f.write("\n")
    rate = manifest["converted"] / manifest["seconds"] if manifest["seconds"] else 0.0
    print(f"{manifest['converted']} pages converted, {len(manifest['failed'])} failed, "
          f"in {manifest['seconds']:.2f} s ({rate:.1f} pages/s); manifest {path}", file=sys.stderr)
    for e in manifest["failed"]:
        where = e["input"] if e["page"] is None else f"{e['input']} page {e['page']}"
        code = f" ({e['code']})" if e.get("code") is not None else ""
        print(f"failed: {where}: {e['error']}{code}", file=sys.stderr)
    return 0 if not manifest["failed"] else 1


if __name__ == "__main__":
    # The package's copy of this module, so that the tasks pickle by name.
    from qxpcx.batch import main as _main

    sys.exit(_main())
