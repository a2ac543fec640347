"""The package as cmake --install puts it in place: found by the installed
interpreter path alone, its extension finding the libraries by its rpath."""

import glob
import os
import subprocess
import sys

from conftest import BUILD, SOURCE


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
