"""Builds and installs the module `panelAuth` for the interpreter that runs
this script, with CMake.

Offline with Debian's packages: there is deliberately no pyproject.toml, so
pip builds with the setuptools and wheel already installed (python3-setuptools,
python3-wheel) instead of fetching them into an isolated environment. The C++
side needs what scripts/install-deps.sh installs.

    /usr/bin/python3 -m venv --system-site-packages /opt/panel-venv
    /opt/panel-venv/bin/pip install .
    # or, into Debian's own interpreter: /usr/bin/python3 -m pip install --break-system-packages .

The module imports the host's modules `public` and `pluginAuth` (and
optionally `VardoPanel`); they are the panel's, not part of this package.
"""
import glob
import os
import shutil
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


class CMakeExtension(Extension):
    def __init__(self, name):
        super().__init__(name, sources=[])


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.join(os.path.abspath(self.build_temp), "cmake")
        os.makedirs(build_dir, exist_ok=True)
        configure = [
            "cmake", "-S", ROOT, "-B", build_dir,
            "-DCMAKE_BUILD_TYPE=Release",
            "-DPython_EXECUTABLE=" + sys.executable,
            "-DVARDO_PYTHON=ON", "-DVARDO_TESTS=OFF", "-DVARDO_BENCH=OFF",
        ]
        if shutil.which("ninja"):
            configure += ["-G", "Ninja"]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", "2")
        subprocess.run(["cmake", "--build", build_dir, "--target", "vardo_python", "-j", jobs], check=True)

        built = glob.glob(os.path.join(build_dir, "python", "lib", "panelAuth*"))
        if len(built) != 1:
            raise RuntimeError("the CMake build left no single panelAuth module: %r" % built)
        target = self.get_ext_fullpath(ext.name)
        os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
        shutil.copyfile(built[0], target)


# Metadata goes beside the build products, not into the source tree.
os.makedirs(os.path.join(ROOT, "build"), exist_ok=True)

setup(
    name="vardo-panelauth",
    version="0.1.0",
    description="The Vardo panel's commerce client, as a module of the panel's Python runtime",
    python_requires=">=3.8",
    ext_modules=[CMakeExtension("panelAuth")],
    cmdclass={"build_ext": CMakeBuild},
    options={"egg_info": {"egg_base": os.path.relpath(os.path.join(ROOT, "build"))}},
    zip_safe=False,
)
