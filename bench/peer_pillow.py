#!/usr/bin/python3
"""Pillow's PCX codec as a peer of qxpcx_bench, run by it once per case.

    peer_pillow.py check|"time OP" KIND PCX RAW SAVED WIDTH HEIGHT DEPTH ROWBYTES REPS ENCODE

RAW holds the page as the bench made it (ROWBYTES a row, DEPTH bits a pixel).
`check` decodes PCX and compares its pixels with RAW, then codes RAW into
SAVED for the bench to load back. `time OP` times one case (OP: decode from
memory, load from the file, encode into memory, save to the file) and prints

    RESULT name peak_kib rate rate ...

with one rate (MB/s of the page's decoded bytes) per repetition, and the
peak RSS the case added to the process, in KiB. ENCODE is 0 for pages whose
save has no peer. A failed check exits with status 1.
"""

import io
import re
import sys
import time

from PIL import Image

RAW_MODES = {24: ("RGB", "RGB"), 8: ("P", "P"), 4: ("P", "P;4"), 1: ("1", "1")}
MIN_SECONDS = 0.5  # each repetition, as Google Benchmark's default


def status_kib(field):
    with open("/proc/self/status") as f:
        return int(re.search(field + r":\s+(\d+)", f.read()).group(1))


def reset_peak():
    # Writing 5 resets the high-water mark (VmHWM) to the current RSS.
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def expected_image(raw, width, height, depth, row_bytes):
    data_bytes = (width * depth + 7) // 8
    rows = b"".join(raw[y * row_bytes:y * row_bytes + data_bytes] for y in range(height))
    mode, raw_mode = RAW_MODES[depth]
    return Image.frombytes(mode, (width, height), rows, "raw", raw_mode)


def time_case(fn, decoded_bytes, reps):
    reset_peak()
    start_rss = status_kib("VmRSS")
    rates = []
    for _ in range(reps):
        iterations, began = 0, time.perf_counter()
        while True:
            fn()
            iterations += 1
            elapsed = time.perf_counter() - began
            if elapsed >= MIN_SECONDS:
                break
        rates.append(decoded_bytes * iterations / elapsed / 1e6)
    return status_kib("VmHWM") - start_rss, rates


def main(argv):
    what = argv[1]
    op = None
    if what == "time":
        op = argv[2]
        del argv[2]
    kind, pcx, raw_path, saved = argv[2:6]
    width, height, depth, row_bytes, reps = (int(v) for v in argv[6:11])
    encode = argv[11] != "0"
    with open(raw_path, "rb") as f:
        raw = f.read()
    with open(pcx, "rb") as f:
        data = f.read()
    page = expected_image(raw, width, height, depth, row_bytes)
    if depth == 8:
        page.putpalette(data[-768:])
    decoded_bytes = (width * depth + 7) // 8 * height

    if what == "check":
        decoded = Image.open(io.BytesIO(data))
        decoded.load()
        if decoded.size != page.size or decoded.tobytes() != page.tobytes():
            print("Pillow does not decode the page as made", file=sys.stderr)
            return 1
        if encode:
            page.save(saved, "PCX")
        return 0

    def decode_memory():
        Image.open(io.BytesIO(data)).load()

    def decode_file():
        Image.open(pcx).load()

    def encode_memory():
        page.save(io.BytesIO(), "PCX")

    def encode_file():
        page.save(saved, "PCX")

    cases = {"decode": decode_memory, "load": decode_file}
    if encode:
        cases.update({"encode": encode_memory, "save": encode_file})
    if op not in cases:
        print("no case %s for this page" % op, file=sys.stderr)
        return 2
    peak, rates = time_case(cases[op], decoded_bytes, reps)
    print("RESULT %s/%s/pillow %d %s" % (op, kind, peak, " ".join("%.3f" % r for r in rates)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
