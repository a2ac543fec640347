"""Builds the extension qxpcx._qxpcx with the project's CMake, for pip.

    pip install --no-build-isolation ./python      # offline, Debian's setuptools, wheel and pybind11
    pip wheel --no-build-isolation --no-deps -w dist ./python

CMake (the repository's CMakeLists.txt, one folder up) builds the extension,
the embedding library, the stand-in kernel, the module QXPCX10N and the
qxpcx tool (for TIFF and PDF) into a build folder of setuptools'; they are
copied into the package beside the extension, which finds them by its
rpath ($ORIGIN), as the embedding library finds the module beside itself
and the tool its libraries. CMAKE_BUILD_PARALLEL_LEVEL sets the build's
jobs (default: the processors), QXPCX_CMAKE_ARGS adds arguments to the
configuration, and QXPCX_PIP_BUILD the folder of setuptools' build and
metadata (default: build/ and the package's folder here).
"""

import os
import shlex
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)

# What the package carries beside its Python files: the extension's
# libraries as the build names them, and the tool.
LIBRARIES = ["libqxpcx_embed.so.1", "QXKRN10N.so", "QXPCX10N.so"]
TOOL = "qxpcx"


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        if not os.path.exists(os.path.join(ROOT, "CMakeLists.txt")):
            raise RuntimeError(f"the project's CMakeLists.txt is not in {ROOT}: build from the repository")
        build = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        os.makedirs(build, exist_ok=True)
        configure = ["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     f"-DPython3_EXECUTABLE={sys.executable}", "-DQXPCX_PYTHON_WHEEL=ON"]
        configure += shlex.split(os.environ.get("QXPCX_CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        jobs = [] if os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") else ["-j", str(os.cpu_count() or 1)]
        subprocess.run(["cmake", "--build", build, *jobs, "--target", "qxpcx_python", "QXPCX10N", TOOL],
                       check=True)
        made = os.path.join(build, "python", "qxpcx")
        extension = [n for n in os.listdir(made) if n.startswith("_qxpcx.") and n.endswith(".so")]
        if len(extension) != 1:
            raise RuntimeError(f"the build made no one extension in {made}: {extension}")
        target = os.path.dirname(os.path.abspath(self.get_ext_fullpath(ext.name)))
        os.makedirs(target, exist_ok=True)
        shutil.copy2(os.path.join(made, extension[0]), self.get_ext_fullpath(ext.name))
        for name in LIBRARIES + [TOOL]:
            shutil.copy2(os.path.join(build, name), os.path.join(target, name))
        # Where batch finds the tool: beside the package's files.
        with open(os.path.join(target, "_where.py"), "w") as f:
            f.write(f"TOOL = {TOOL!r}\nRELATIVE = True\n")


# setuptools' build and metadata folders: elsewhere when QXPCX_PIP_BUILD
# names one (a build from nothing, the source tree left as it is).
_BASE = os.environ.get("QXPCX_PIP_BUILD")
_OPTIONS = {"build": {"build_base": os.path.join(_BASE, "build")}, "egg_info": {"egg_base": _BASE}} if _BASE else {}
if _BASE:
    os.makedirs(_BASE, exist_ok=True)

setup(
    options=_OPTIONS,
    ext_modules=[Extension("qxpcx._qxpcx", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    package_data={"qxpcx": ["py.typed", "*.pyi"] + LIBRARIES + [TOOL, "_where.py"]},
)
