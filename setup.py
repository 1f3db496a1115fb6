"""Builds the module `panelAuth` for the interpreter that runs the build,
with CMake; the metadata is in pyproject.toml.

Offline with Debian's packages: pip must use the setuptools and wheel already
installed (python3-setuptools, python3-wheel) instead of fetching them into an
isolated environment, hence --no-build-isolation. The C++ side needs only the
module's libraries (scripts/install-deps.sh main) and pybind11-dev, python3-dev.

    /usr/bin/python3 -m venv --system-site-packages /opt/panel-venv
    /opt/panel-venv/bin/pip install --no-build-isolation .
    # or, into Debian's own interpreter:
    # /usr/bin/python3 -m pip install --no-build-isolation --break-system-packages .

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
            # The extension needs the module only, not the command's libraries.
            "-DVARDO_MODULE_ONLY=ON",
        ]
        if shutil.which("ccache"):
            configure.append("-DCMAKE_CXX_COMPILER_LAUNCHER=ccache")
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

        # The type stubs: beside the module (read by editors) and as the
        # stub-only package panelAuth-stubs that type checkers look for.
        lib = os.path.dirname(os.path.abspath(target))
        stubs = os.path.join(lib, "panelAuth-stubs")
        os.makedirs(stubs, exist_ok=True)
        shutil.copyfile(os.path.join(ROOT, "python", "panelAuth.pyi"), os.path.join(lib, "panelAuth.pyi"))
        shutil.copyfile(os.path.join(ROOT, "python", "panelAuth.pyi"), os.path.join(stubs, "__init__.pyi"))
        shutil.copyfile(os.path.join(ROOT, "python", "py.typed"), os.path.join(stubs, "py.typed"))


# Metadata goes beside the build products, not into the source tree.
os.makedirs(os.path.join(ROOT, "build"), exist_ok=True)

setup(
    # Nothing to discover: the one module is the extension.
    packages=[],
    py_modules=[],
    ext_modules=[CMakeExtension("panelAuth")],
    cmdclass={"build_ext": CMakeBuild},
    options={"egg_info": {"egg_base": os.path.relpath(os.path.join(ROOT, "build"))}},
    zip_safe=False,
)
