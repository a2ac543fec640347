"""The Python examples of the README and of docs/python.md, run as they
stand from a folder holding copies of the samples; the batch line from a
folder with samples/."""

import os
import re
import shutil
import subprocess
import sys
import textwrap

from conftest import SAMPLES, SOURCE


def _blocks(kind, page=os.path.join("docs", "python.md")):
    with open(os.path.join(SOURCE, page)) as f:
        text = f.read()
    blocks = re.findall(rf"<!-- {kind} -->\n(.*?)<!-- /{kind} -->", text, re.S)
    assert blocks, f"no {kind} block in {page}"
    return [textwrap.dedent(b) for b in blocks]


def _samples(folder):
    for name in os.listdir(SAMPLES):
        if name.endswith((".pcx", ".dcx")):
            shutil.copy(os.path.join(SAMPLES, name), folder)


def test_front_page_example(tmp_path):
    _samples(tmp_path)
    (code,) = _blocks("python-example", "README.md")
    done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, f"{code}\n{done.stderr}"
    lines = done.stdout.splitlines()
    assert [line.split()[0] for line in lines] == ["1", "2", "3", "4"], done.stdout
    assert lines[3].split()[1:4] == ["67", "45", "24"], done.stdout


def test_readme_examples(tmp_path):
    _samples(tmp_path)
    printed = []
    for code in _blocks("python-example"):
        done = subprocess.run([sys.executable, "-c", code], cwd=tmp_path, capture_output=True, text=True)
        assert done.returncode == 0, f"{code}\n{done.stderr}"
        printed.append(done.stdout)
    assert "-311 RESULT_NOT_MULTIPAGE" in printed[0] and printed[2].startswith("DCX 4\n")
    assert printed[1].startswith("5 its offset 99999 is past the end"), printed[1]
    for name in ("album-1.png", "album-4.png", "photo-4bit.pcx", "copy.dcx", "two.dcx", "grey.pcx",
                 "cut.pcx", "repaired.dcx"):
        assert (tmp_path / name).exists(), name


def test_readme_batch_line(tmp_path):
    shutil.copytree(SAMPLES, tmp_path / "samples")
    for line in _blocks("python-shell")[0].splitlines():
        args = line.split()
        assert args[0] == "/usr/bin/python3"
        done = subprocess.run([sys.executable] + args[1:] + ["--workers", "2"], cwd=tmp_path,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, done.stderr
    assert len([n for n in os.listdir(tmp_path / "build" / "samples-batch") if n.endswith(".png")]) == 9
