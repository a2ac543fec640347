"""The package as cmake --install puts it in place: found by the installed
interpreter path alone, its extension finding the libraries by its rpath."""

import glob
import os
import re
import shlex
import subprocess
import sys
import textwrap
import zipfile

import pytest

from conftest import BUILD, HERE, SOURCE


def test_installed_package(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix)], check=True, stdout=subprocess.DEVNULL)
    sites = glob.glob(str(prefix / "lib" / "python3*" / "*-packages"))
    assert len(sites) == 1, sites
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "QXPCX_TOOL", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = sites[0]
    line = "import qxpcx.pillow, PIL.Image as I; print(I.open('samples/album.dcx').n_frames)"
    done = subprocess.run([sys.executable, "-c", line], cwd=SOURCE, env=env, capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "4\n"), done.stderr
    # The installed package's extension and tool, not the build tree's.
    where = "import qxpcx, qxpcx._qxpcx as m, qxpcx.batch as b; print(m.__file__); print(b.find_tool())"
    done = subprocess.run([sys.executable, "-c", where], env=env, capture_output=True, text=True, check=True)
    module, tool = done.stdout.split()
    assert module.startswith(sites[0]) and tool == str(prefix / "bin" / "qxpcx")
    rpath = subprocess.run(["readelf", "-d", module], capture_output=True, text=True, check=True).stdout
    assert str(BUILD) not in rpath


def test_version_is_the_projects():
    import qxpcx

    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        project = re.search(r"project\(qxpcx VERSION (\S+)", f.read()).group(1)
    assert qxpcx.__version__ == project == qxpcx.version()


def test_stubs_match_the_package():
    """The stubs name what the package has, with its signatures."""
    pytest.importorskip("mypy")
    done = subprocess.run([sys.executable, "-m", "mypy.stubtest", "qxpcx", "--allowlist",
                           os.path.join(HERE, "stubtest-allowlist.txt")], capture_output=True, text=True, cwd=HERE)
    assert done.returncode == 0, done.stdout + done.stderr


@pytest.mark.pip
def test_pip_install_into_a_fresh_environment_then_the_readme_lines(tmp_path):
    """The pip lines of docs/python.md as they stand, into a new virtual environment
    (offline: --no-build-isolation, Debian's packages through
    --system-site-packages); then the installed distribution: its metadata,
    stubs, docstrings and a wheel for a cluster's workers."""
    with open(os.path.join(SOURCE, "docs", "python.md")) as f:
        block = re.search(r"<!-- python-pip -->\n(.*?)<!-- /python-pip -->", f.read(), re.S).group(1)
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "QXPCX_TOOL", "LD_LIBRARY_PATH")}
    env.setdefault("CMAKE_BUILD_PARALLEL_LEVEL", "3")
    env["QXPCX_PIP_BUILD"] = str(tmp_path / "pip-build")  # a build from nothing, none in the tree
    venv = tmp_path / "env"
    printed = ""
    for line in textwrap.dedent(block).splitlines():
        args = shlex.split(line.replace("~/qxpcx-env", str(venv)))
        if args[0] == "python3":
            args[0] = sys.executable  # Debian's, which runs the suite
        done = subprocess.run(args, cwd=SOURCE, env=env, capture_output=True, text=True)
        assert done.returncode == 0, f"{line}\n{done.stdout[-3000:]}\n{done.stderr[-3000:]}"
        printed = done.stdout
    assert printed == "4\n"
    python = str(venv / "bin" / "python")
    probe = textwrap.dedent("""
        import importlib.metadata as m, os, pydoc, qxpcx, qxpcx.batch as b, qxpcx._qxpcx as x
        print(m.version("qxpcx") == qxpcx.__version__)
        print(sorted(r.split()[0] for r in m.requires("qxpcx")))
        here = os.path.dirname(qxpcx.__file__)
        print(x.__file__.startswith(here), b.find_tool() == os.path.join(here, "qxpcx"))
        print(all(os.path.exists(os.path.join(here, n)) for n in ("py.typed", "__init__.pyi", "_qxpcx.pyi")))
        text = pydoc.render_doc(qxpcx, renderer=pydoc.plaintext)
        print(all(w in text for w in ("Saves a picture", "Opens a PCX or DCX file", "an OSError")))
    """)
    done = subprocess.run([python, "-c", probe], cwd=tmp_path, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split("\n")[:5] == ["True", "['Pillow', 'dask', 'distributed', 'numpy']", "True True", "True",
                                           "True"], done.stdout
    # The installed tool runs on the installed libraries: a TIFF page.
    done = subprocess.run([python, "-m", "qxpcx.batch", os.path.join(SOURCE, "samples", "album.dcx"), "-o",
                           str(tmp_path / "tiff"), "--to", "tiff", "--workers", "1"], cwd=tmp_path, env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    done = subprocess.run([python, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w",
                           str(tmp_path / "dist"), "./python"], cwd=SOURCE, env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr[-3000:]
    (wheel,) = (tmp_path / "dist").glob("qxpcx-*.whl")
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
    for name in ("qxpcx/py.typed", "qxpcx/qxpcx", "qxpcx/QXPCX10N.so", "qxpcx/libqxpcx_embed.so.1",
                 "qxpcx/__init__.pyi", "qxpcx/_where.py"):
        assert name in names, name
