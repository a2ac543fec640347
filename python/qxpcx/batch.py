"""Converts PCX and DCX files, page by page, on a Dask cluster.

    python3 -m qxpcx.batch SRC... -o OUTDIR --to png|tiff|pdf|pcx
        [--workers N] [--scheduler tcp://HOST:PORT] [--retries N]
        [--pages-per-task N] [--manifest FILE] [--progress | --no-progress]
        [--connect-timeout S] [--worker-wait S]

Every page of every source (a file, or a folder's *.pcx and *.dcx files) is
converted into OUTDIR/STEM.EXT for a file of one page and OUTDIR/STEM-N.EXT
(N zero-padded to the page count) for the pages of a file of several. Pages
are grouped into tasks of consecutive pages of one file (--pages-per-task,
by default about four tasks a worker, at most 64 pages each). By default
the tasks run on a local cluster of worker processes on this machine
(--workers, default the processor count, one thread each); --scheduler
runs them on an existing cluster, whose workers must import qxpcx and see
the files at the same paths.

Nothing is overwritten that should not be: before a cluster starts, the
run is refused (status 2) when two pages would be written to one output
name (album.dcx page 1 and album-1.pcx both make album-1.png), when an
output would replace one of the inputs (OUTDIR the source folder with --to
pcx), or when the manifest would be one of them.

PNG pages are written as `qxpcx export` writes them (the same bytes: the
library's rows filtered and compressed with libdeflate), PCX pages by the
module at the page's own depth, TIFF and PDF pages by the qxpcx tool's
exporters (`qxpcx export --page N`). Each output is written under a
hidden temporary name in OUTDIR and renamed when whole; the temporaries of
the run left by a worker that was killed are removed at its end. A worker
that dies mid-task costs only its tasks: the scheduler runs them again on
another worker. A task that raises is retried --retries times (default 2);
a page the module refuses, one past the pixel budget (qxpcx.MAX_PIXELS) and
a damaged page (one that `qxpcx check` finds damaged, in its words) are
listed as failed, not retried, in every format, as `qxpcx export` refuses
them.

The manifest (OUTDIR/manifest.json unless --manifest) lists every input,
page, output and result, with the result code and text of each failure.
It is written as pages finish ("complete": false, the pages not yet done
"pending"), and whole at the end, on Ctrl-C (the rest "cancelled", status
130) and on a failure of the cluster. An unreachable scheduler, and a
cluster left without workers for --worker-wait seconds, end the run with one
line. The exit status is 0 when every page was converted, 1 otherwise, 2 for
misuse (bad arguments, sources that hold no PCX or DCX file, outputs that
collide).
"""

import argparse
import json
import math
import os
import pickle
import shutil
import subprocess
import sys
import time

FORMATS = {"png": ".png", "tiff": ".tif", "pdf": ".pdf", "pcx": ".pcx"}

# The mark of a temporary output's name: ".NAME.qxpcx-batch-RUN-XXXXXXXX".
_TEMP_MARK = ".qxpcx-batch-"


class Refused(ValueError):
    """The run would overwrite what it should not, or cannot start: nothing
    was converted. ``problems`` holds one line for each reason."""

    def __init__(self, problems):
        super().__init__("; ".join(problems))
        self.problems = list(problems)


class Stopped(RuntimeError):
    """The run ended before its last page (the cluster lost, Ctrl-C);
    ``manifest`` is the manifest as written, the pages not done listed."""

    def __init__(self, message, manifest, status=1):
        super().__init__(message)
        self.manifest, self.status = manifest, status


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


def _temporary(output, run):
    """A new empty file beside ``output``, hidden, named for the run so
    that the run's end can remove one that a killed worker left."""
    folder, name = os.path.split(output)
    while True:
        path = os.path.join(folder, f".{name}{_TEMP_MARK}{run}-{os.urandom(4).hex()}")
        try:
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600))
            return path
        except FileExistsError:
            continue


def _publish(temp, output):
    """Gives the finished temporary file an ordinary new file's mode (not
    the 0600 it was made with), as the tool's outputs have, and renames it."""
    os.chmod(temp, 0o666 & ~_umask())
    os.replace(temp, output)


def _failure(entry, error):
    """The entry of a page the module, the budget or a file call refused."""
    import qxpcx

    if isinstance(error, qxpcx.Error):
        entry.update(result="failed", code=error.code, error=error.text)
    elif isinstance(error.__cause__, qxpcx.Error):
        entry.update(result="failed", code=error.__cause__.code, error=error.__cause__.text)
    else:
        entry.update(result="failed", code=None, error=f"{type(error).__name__}: {error}")
    return entry


def _write_page(doc, page, output, fmt, run):
    """Writes page ``page`` of the open document to ``output`` (PNG or
    PCX) through a temporary file; raises what refused it."""
    import qxpcx

    p = doc.page(page)
    limit = qxpcx.MAX_PIXELS
    if isinstance(limit, qxpcx._BadBudget):
        raise ValueError(str(limit))
    # The package's pixel budget, as to_numpy takes it: the library refuses
    # a page above it (QXPCX_E_LIMIT) before anything is allocated.
    doc._file.set_max_pixels(limit or 0)
    temp = _temporary(output, run)
    try:
        if fmt == "png" and hasattr(doc._file, "export_png"):
            with qxpcx._naming(doc.path, page):
                doc._file.export_png(page, os.fsencode(temp))
        elif fmt == "png":  # an extension built without libdeflate: Pillow writes it
            import qxpcx.pillow  # noqa: F401 - the module's reader for Image.open
            from PIL import Image

            with Image.open(doc.path) as im:
                im.seek(page - 1)
                im.save(temp, "PNG", dpi=im.info.get("dpi"), compress_level=3)
        else:
            qxpcx.save(temp, p)
        _publish(temp, output)
        temp = None
    finally:
        if temp:
            try:
                os.unlink(temp)
            except OSError:
                pass


def convert_page(source, page, output, fmt, tool=None, run="0"):
    """Converts one page; returns its manifest entry. Runs on a worker."""
    return _convert_group([(source, page, output)], fmt, tool, run)[0]


def _tool_page(tool, source, page, output):
    """Runs `qxpcx export --page` (a TIFF or PDF file holds every page the
    tool writes into it: one run a page); None, or the tool's failure."""
    # The tool takes -o as a pattern: a "%" of the name is written "%%".
    done = subprocess.run([tool, "export", "-q", source, "--page", str(page), "-o", output.replace("%", "%%")],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        return os.fsdecode(done.stderr).strip() or f"status {done.returncode}"
    return None


def _convert_group(items, fmt, tool, run):
    """Converts (source, page, output) items in turn, each source opened
    once; returns their manifest entries."""
    import qxpcx

    entries = [{"input": s, "page": p, "output": o, "result": "ok"} for s, p, o in items]
    if fmt in ("tiff", "pdf"):
        # The client's tool, or this worker's own where its path differs.
        if not (tool and os.access(tool, os.X_OK)):
            tool = find_tool()
        if not tool:
            for e in entries:
                e.update(result="failed", code=None,
                         error="the qxpcx tool, whose TIFF and PDF exporters this uses, is not found")
            return entries
        for entry, (source, page, output) in zip(entries, items):
            failed = _tool_page(tool, source, page, output)
            if failed is not None:
                entry.update(result="failed", code=None, error=failed)
        return entries
    doc = None
    try:
        for entry, (source, page, output) in zip(entries, items):
            try:
                if doc is None or doc.path != source:
                    if doc is not None:
                        doc.close()
                    doc = None
                    doc = qxpcx.open(source)
                _write_page(doc, page, output, fmt, run)
            except (qxpcx.Error, OSError, ValueError) as e:
                _failure(entry, e)
    finally:
        if doc is not None:
            doc.close()
    return entries


def convert_pages(convert, items, fmt, tool, run="0"):
    """Converts the pages of one task: ``items`` is the pickled list of
    (source, page, output); returns their manifest entries, pickled (file
    names that are not UTF-8 travel as they are). ``convert``, when given,
    converts each page as convert_page does (with the same arguments)."""
    items = pickle.loads(items)
    if convert is None:
        entries = _convert_group(items, fmt, tool, run)
    else:
        entries = [convert(source, page, output, fmt, tool, run) for source, page, output in items]
    return pickle.dumps(entries)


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


def _identity(path):
    try:
        st = os.stat(path)
        return st.st_dev, st.st_ino
    except OSError:
        return None


def _shown(path):
    """A path as a line may show it: a name that is not UTF-8 with its bytes escaped."""
    return os.fsencode(path).decode("utf-8", "backslashreplace")


def plan(files, outdir, fmt, manifest=None):
    """(entries of files that cannot be read, jobs (source, page, output) of
    the others, entries of their damaged pages by (source, page)); raises
    Refused when two pages would have one output, an output would replace
    an input, or ``manifest`` would be an input or an output."""
    import qxpcx

    failed, jobs, damaged = [], [], {}
    ext = FORMATS[fmt]
    outdir = os.path.abspath(outdir)
    inputs = {}
    for src in files:
        ident = _identity(src)
        if ident is not None:
            inputs.setdefault(ident, src)
    for src in dict.fromkeys(files):
        stem = os.path.splitext(os.path.basename(src))[0]
        try:
            with qxpcx.open(src) as doc:
                count = len(doc)
        except qxpcx.Error as e:
            failed.append({"input": src, "page": None, "output": None, "result": "failed",
                           "code": e.code, "error": e.text})
            continue
        # A damaged page is refused in the words of `qxpcx check`, as the
        # tool's export refuses it, whatever the format: not converted with
        # the rows its data lack, nor tried again.
        report = qxpcx.check(src)
        faults = {p["page"]: p["faults"] for p in report.get("pages", []) if not p["whole"]}
        width = len(str(count))
        for page in range(1, count + 1):
            name = f"{stem}{ext}" if count == 1 else f"{stem}-{page:0{width}d}{ext}"
            output = os.path.join(outdir, name)
            jobs.append((src, page, output))
            if page in faults:
                damaged[(src, page)] = {"input": src, "page": page, "output": output, "result": "failed",
                                        "code": None, "error": "damaged: " + "; ".join(faults[page])}
    problems = []
    writers = {}
    for src, page, output in jobs:
        key = os.path.normcase(output)
        if key in writers:
            first = writers[key]
            problems.append(f"{_shown(output)} would be written for both {_shown(first[0])} page {first[1]} "
                            f"and {_shown(src)} page {page}")
        else:
            writers[key] = (src, page)
        replaced = inputs.get(_identity(output))
        if replaced is not None:
            problems.append(f"{_shown(output)} would replace the input {_shown(replaced)} "
                            f"(written for {_shown(src)} page {page})")
    if manifest is not None:
        manifest = os.path.abspath(manifest)
        if os.path.normcase(manifest) in writers:
            problems.append(f"the manifest {_shown(manifest)} would be one of the outputs")
        if _identity(manifest) in inputs:
            problems.append(f"the manifest {_shown(manifest)} would replace the input "
                            f"{_shown(inputs[_identity(manifest)])}")
    if problems:
        raise Refused(problems)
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


class _Manifest:
    """The manifest document, written whole under a temporary name and
    renamed over the file: as pages finish (at most every half second),
    and at the end."""

    def __init__(self, path, fmt, files, failed, jobs):
        self.path = path
        self.fmt, self.files, self.failed, self.jobs = fmt, files, failed, jobs
        self.entries = {}
        self.written = 0.0
        self.started = time.monotonic()

    def document(self, rest="pending", complete=False):
        pages = []
        for src, page, output in self.jobs:
            entry = self.entries.get((src, page))
            if entry is None:
                entry = {"input": src, "page": page, "output": output, "result": rest}
            pages.append(entry)
        listed = self.failed + pages
        return {
            "format": self.fmt,
            "complete": complete,
            "inputs": self.files,
            "pages": listed,
            "converted": sum(e["result"] == "ok" for e in pages),
            "failed": [e for e in listed if e["result"] not in ("ok", "pending")],
            "seconds": round(time.monotonic() - self.started, 3),
        }

    def write(self, rest="pending", complete=False, now=False):
        doc = self.document(rest, complete)
        if self.path is None or not (now or time.monotonic() - self.written >= 0.5):
            return doc
        temp = f"{self.path}{_TEMP_MARK}manifest-{os.getpid()}"
        with open(temp, "w") as f:
            json.dump(doc, f, indent=1)
            f.write("\n")
        os.replace(temp, self.path)
        self.written = time.monotonic()
        return doc


def _sweep(outdir, run):
    """Removes the temporaries of the run that killed workers left."""
    mark = f"{_TEMP_MARK}{run}-"
    try:
        names = os.listdir(outdir)
    except OSError:
        return
    for name in names:
        if name.startswith(".") and mark in name:
            try:
                os.unlink(os.path.join(outdir, name))
            except OSError:
                pass


def _workers(client):
    try:
        return len(client.scheduler_info().get("workers", {}))
    except Exception:  # the scheduler gone: counted as none
        return 0


def _default_group(pages, workers):
    """About four tasks a worker, so that the last ones even the load out,
    and no more than 64 pages a task (a lost worker costs its task's)."""
    return max(1, min(64, math.ceil(pages / (max(workers, 1) * 4))))


def run(sources, outdir, fmt, client, retries=2, convert=None, progress=False, stream=sys.stderr,
        pages_per_task=None, manifest=None, worker_wait=60.0):
    """Converts every page of the sources on the client's cluster; returns the manifest.

    Each task converts ``pages_per_task`` consecutive pages of one file
    (None: about four tasks a worker, at most 64 pages each), by default
    each file opened once a task, or each page with ``convert`` (as
    :func:`convert_page`). ``manifest``, a path, is written as pages finish
    and whole at the end. Raises :class:`Refused` before anything is written
    when outputs collide or would replace an input, and :class:`Stopped`
    (the manifest written, the pages not done listed) on Ctrl-C or when the
    cluster has had no worker for ``worker_wait`` seconds.
    """
    from distributed import wait

    if fmt not in FORMATS:
        raise ValueError(f"unknown format {fmt!r}: {', '.join(FORMATS)}")
    if pages_per_task is not None and pages_per_task < 1:
        raise ValueError("pages_per_task must be at least 1")
    files = expand(sources)
    failed, jobs, damaged = plan(files, outdir, fmt, manifest)
    os.makedirs(outdir, exist_ok=True)
    tool = find_tool() if fmt in ("tiff", "pdf") else None
    record = _Manifest(manifest, fmt, files, failed, jobs)
    record.entries.update(damaged)
    run_id = os.urandom(4).hex()
    whole = [job for job in jobs if (job[0], job[1]) not in damaged]
    size = pages_per_task or _default_group(len(whole), _workers(client))
    groups = []
    for job in whole:  # consecutive pages of one file
        if groups and len(groups[-1]) < size and groups[-1][-1][0] == job[0]:
            groups[-1].append(job)
        else:
            groups.append([job])
    bar = _Progress(len(jobs), stream, progress)
    for _ in damaged:
        bar.step(False)
    futures = {}
    try:
        for n, items in enumerate(groups):
            f = client.submit(convert_pages, convert, pickle.dumps(items), fmt, tool, run_id, retries=retries,
                              pure=False, key=f"qxpcx-{run_id}-{n}")
            futures[f] = items
        pending = set(futures)
        lonely = None
        while pending:
            try:
                done, pending = wait(pending, timeout=0.5, return_when="FIRST_COMPLETED")
            except TimeoutError:  # none finished within the half second
                done = set()
            for f in done:
                items = futures[f]
                try:
                    entries = pickle.loads(f.result())
                except Exception as e:  # every attempt failed, or its workers all died
                    kind = type(e).__name__
                    why = "the workers running it died" if kind == "KilledWorker" else f"{kind}: {e}"
                    entries = [{"input": src, "page": page, "output": output, "result": "failed",
                                "code": None, "error": why} for src, page, output in items]
                for entry in entries:
                    record.entries[(entry["input"], entry["page"])] = entry
                    bar.step(entry["result"] == "ok")
            if done:
                lonely = None
                record.write()
            elif _workers(client):
                lonely = None
            elif lonely is None:
                lonely = time.monotonic()
            elif time.monotonic() - lonely >= worker_wait:
                bar.end()
                raise Stopped(f"the cluster has had no worker for {worker_wait:g} s: "
                              f"{sum(len(futures[f]) for f in pending)} pages not converted",
                              record.write("not converted", now=True))
    except KeyboardInterrupt:
        bar.end()
        client.cancel(list(futures))
        raise Stopped("interrupted: the pages not done are listed as cancelled",
                      record.write("cancelled", now=True), 130) from None
    finally:
        _sweep(os.path.abspath(outdir), run_id)
    bar.end()
    return record.write(complete=True, now=True)


# What a worker must import to convert pages.
_REQUIRED = "qxpcx._qxpcx"


def _worker_ready(module=_REQUIRED):
    """None when this worker imports ``module``, else why not. Runs on each
    worker of an existing cluster before the run."""
    import importlib

    try:
        importlib.import_module(module)
        return None
    except Exception as e:  # ImportError, or the extension's libraries missing
        return f"{type(e).__name__}: {e}"


def _unready_workers(client):
    """One line on the workers of the cluster that cannot import the
    package, or None: said once before the run, not once a page."""
    try:
        answers = client.run(_worker_ready, _REQUIRED)
    except Exception as e:
        return f"the workers cannot be asked whether they import qxpcx: {type(e).__name__}: {e}"
    bad = {worker: why for worker, why in answers.items() if why}
    if not bad:
        return None
    worker, why = next(iter(sorted(bad.items())))
    return (f"{len(bad)} of the cluster's {len(answers)} workers cannot import qxpcx ({worker}: {why}); "
            "install the package there (pip install the wheel: pip wheel ./python)")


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
    p.add_argument("--pages-per-task", type=int, default=None, metavar="N",
                   help="consecutive pages one task converts (default: about 4 tasks a worker, at most 64)")
    p.add_argument("--manifest", metavar="FILE", help="default: OUTDIR/manifest.json")
    p.add_argument("--progress", dest="progress", action="store_true", default=None,
                   help="a progress bar (the default when standard error is a terminal)")
    p.add_argument("--no-progress", dest="progress", action="store_false")
    p.add_argument("--connect-timeout", type=float, default=10.0, metavar="S",
                   help="seconds to reach the scheduler before giving up (default 10)")
    p.add_argument("--worker-wait", type=float, default=60.0, metavar="S",
                   help="seconds the cluster may have no worker before the run ends (default 60)")
    args = p.parse_args(argv)
    if args.workers < 1 or (args.pages_per_task is not None and args.pages_per_task < 1):
        p.error("--workers and --pages-per-task must be at least 1")
    if not args.scheduler and args.workers > 4 * _processors():
        p.error(f"--workers {args.workers}: a local cluster takes at most 4 workers a processor "
                f"({4 * _processors()} here)")
    if args.retries < 0:
        p.error("--retries must be 0 or more")
    if not (args.connect_timeout > 0 and args.worker_wait > 0):
        p.error("--connect-timeout and --worker-wait must be above 0 seconds")
    return args


def _say(line):
    print(f"qxpcx.batch: {line}", file=sys.stderr)


def _writable_manifest(path):
    """Why the manifest cannot be written at ``path``, or None: its folder
    must exist and be writable, and the name must not be a folder."""
    folder = os.path.dirname(os.path.abspath(path))
    if os.path.isdir(path):
        return f"{_shown(path)}: the manifest cannot be written: Is a directory"
    if not os.path.isdir(folder):
        return f"{_shown(path)}: the manifest cannot be written: No such file or directory"
    if not os.access(folder, os.W_OK | os.X_OK) or (os.path.exists(path) and not os.access(path, os.W_OK)):
        return f"{_shown(path)}: the manifest cannot be written: Permission denied"
    return None


def _summary(manifest, path):
    rate = manifest["converted"] / manifest["seconds"] if manifest["seconds"] else 0.0
    print(f"{manifest['converted']} pages converted, {len(manifest['failed'])} failed, "
          f"in {manifest['seconds']:.2f} s ({rate:.1f} pages/s); manifest {_shown(path)}", file=sys.stderr)
    for e in manifest["failed"]:
        where = _shown(e["input"]) if e["page"] is None else f"{_shown(e['input'])} page {e['page']}"
        code = f" ({e['code']})" if e.get("code") is not None else ""
        error = str(e["error"])
        named = f"{e['input']}: page {e['page']}: "
        if error.startswith(named):  # the library's words name the file and page already
            error = error[len(named):]
        print(f"failed: {where}: {_shown(error)}{code}", file=sys.stderr)


def main(argv=None):
    try:
        return _main(argv)
    except KeyboardInterrupt:  # before the run began, or while the cluster closed
        _say("interrupted")
        return 130


def _main(argv):
    args = _arguments(argv)

    # Everything that can be checked is, before a cluster is started for
    # nothing. Sources that hold no file to convert (folders without a *.pcx
    # or *.dcx file) are misuse, as `qxpcx export` without a FILE is: status
    # 2, and nothing written.
    files = expand(args.sources)
    if not files:
        _say(f"no PCX or DCX file in {' '.join(_shown(s) for s in args.sources)}")
        return 2
    path = args.manifest or os.path.join(args.output, "manifest.json")
    if os.path.exists(args.output) and not os.path.isdir(args.output):
        _say(f"{_shown(args.output)}: the folder cannot be made: File exists")
        return 1
    if args.manifest:
        why = _writable_manifest(path)
        if why:
            _say(why)
            return 2
    try:
        plan(files, args.output, args.to, path)
    except Refused as e:
        for problem in e.problems:
            _say(problem)
        _say("nothing was converted (outputs must not collide or replace an input: choose another -o)")
        return 2
    try:
        os.makedirs(args.output, exist_ok=True)
    except OSError as e:
        _say(f"{_shown(args.output)}: the folder cannot be made: {e.strerror}")
        return 1
    if not args.manifest:
        why = _writable_manifest(path)
        if why:
            _say(why)
            return 1

    from distributed import Client, LocalCluster

    progress = sys.stderr.isatty() if args.progress is None else args.progress
    cluster = None
    try:
        if args.scheduler:
            try:
                client = Client(args.scheduler, timeout=args.connect_timeout)
            except (OSError, TimeoutError) as e:
                _say(f"the scheduler {args.scheduler} cannot be reached within {args.connect_timeout:g} s: "
                     f"{str(e).splitlines()[0] if str(e) else type(e).__name__}")
                return 1
        else:
            cluster = LocalCluster(n_workers=args.workers, threads_per_worker=1, processes=True,
                                   host="127.0.0.1", dashboard_address="127.0.0.1:0")
            client = Client(cluster)
    except KeyboardInterrupt:
        if cluster is not None:
            cluster.close()
        _say("interrupted before the run began: nothing was converted")
        return 130
    if args.scheduler:
        unready = _unready_workers(client)
        if unready:
            client.close()
            _say(unready)
            return 1
    status = 0
    try:
        manifest = run(args.sources, args.output, args.to, client, retries=args.retries, progress=progress,
                       pages_per_task=args.pages_per_task, manifest=path, worker_wait=args.worker_wait)
    except Stopped as e:
        _say(f"{e}; manifest {_shown(path)}")
        manifest, status = e.manifest, e.status
    finally:
        client.close()
        if cluster is not None:
            cluster.close()
    if status:
        return status
    _summary(manifest, path)
    return 0 if not manifest["failed"] else 1


if __name__ == "__main__":
    # The package's copy of this module, so that the tasks pickle by name.
    from qxpcx.batch import main as _entry

    sys.exit(_entry())
