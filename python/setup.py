"""Build of the relgrav package: the shared library is compiled with CMake and
placed inside the package, so an installed package carries its own library.

The library's sources come from the checkout this folder belongs to, or, in
an sdist, from its ``library`` folder (the sdist carries them).  The package
itself is pure Python over ctypes, with no CPython extension: the wheel is
tagged ``py3-none-<platform>`` and serves every Python 3 on that platform.
The release number is the CMake project's, read from the library's sources.
"""
import os
import runpy
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.command.sdist import sdist
from setuptools.dist import Distribution

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools before 70 takes it from the wheel package
    from wheel.bdist_wheel import bdist_wheel

HERE = Path(__file__).resolve().parent
if sys.platform == "win32":
    LIBRARY_NAMES = ["relgrav.dll"]
elif sys.platform == "darwin":
    LIBRARY_NAMES = ["librelgrav.1.dylib", "librelgrav.dylib"]
else:
    LIBRARY_NAMES = ["librelgrav.so.1", "librelgrav.so"]
# The host-side sweeps over the observations, shipped beside the library (not built on Windows,
# where the package loops in the interpreter).
SWEEPS_NAME = {"win32": None, "darwin": "librelgrav_sweeps.dylib"}.get(sys.platform, "librelgrav_sweeps.so")
# What of the checkout builds the library (and nothing else): carried by the sdist.
LIBRARY_SOURCES = ["CMakeLists.txt", "LICENSE", "cmake", "include", "lsq", "adjust", "bindings/python"]
SOURCE_SUFFIXES = {".txt", ".cmake", ".map", ".h", ".in", ".cpp", ".c", ""}


def is_library_tree(top):
    return (top / "CMakeLists.txt").is_file() and (top / "include" / "relgrav" / "relgrav.h").is_file()


def library_sources():
    """The folder whose CMake project builds the library: the checkout, else the sdist's copy."""
    for top in (HERE.parent, HERE / "library"):
        if is_library_tree(top):
            return top
    sys.exit(f"relgrav: neither {HERE.parent} nor {HERE / 'library'} holds the library's sources; the package is "
             "built from the python folder of a source checkout or from an sdist")


def release():
    """The CMake project's version, read by the package's own reader of it."""
    reader = runpy.run_path(str(HERE / "relgrav" / "_version.py"))
    found = reader["project_version"](library_sources() / "CMakeLists.txt")
    if found is None:
        sys.exit(f"relgrav: {library_sources() / 'CMakeLists.txt'} names no project version")
    return found


class PlatformDistribution(Distribution):
    """A distribution with a compiled library inside: the wheel is for one platform."""

    def has_ext_modules(self):
        return True


class PlatformWheel(bdist_wheel):
    """One wheel per platform for every Python 3: the library is loaded through ctypes."""

    def get_tag(self):
        _, _, platform = super().get_tag()
        return "py3", "none", platform


class BuildWithLibrary(build_py):
    """build_py, then the release module, the shared library and its sweeps built with CMake, into the package."""

    def run(self):
        super().run()
        target = Path(self.build_lib) / "relgrav"
        target.mkdir(parents=True, exist_ok=True)
        template = (HERE / "_release.py.in").read_text(encoding="utf-8")
        (target / "_release.py").write_text(template.replace("@PROJECT_VERSION@", release()), encoding="utf-8")
        library, sweeps = self.build_library()
        shutil.copyfile(library, target / LIBRARY_NAMES[0])
        if sweeps is not None:
            shutil.copyfile(sweeps, target / SWEEPS_NAME)

    def build_library(self):
        """Paths of the built library and of its sweeps (None where they are not built)."""
        top = library_sources()
        cmake = shutil.which("cmake")
        if cmake is None:
            sys.exit("relgrav: building the package compiles the shared library and needs CMake 3.25 or later "
                     "and a C++17 compiler; on Debian: apt-get install cmake g++ (ninja-build optional)")
        build = Path(self.get_finalized_command("build").build_temp).resolve() / "library"
        configure = [cmake, "-S", str(top), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DRELGRAV_BUILD_TESTS=OFF", "-DRELGRAV_BUILD_EXAMPLES=OFF",
                     # The sweep of the inversion on the cores the process may use: the same bits as
                     # on one thread, two to three times faster from 2000 unknowns on (one thread
                     # where the platform has no worker threads).
                     "-DRELGRAV_THREADS=ON"]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 6)))
        targets = ["relgrav"] + (["relgrav_sweeps"] if SWEEPS_NAME else [])
        for command in (configure, [cmake, "--build", str(build), "--target", *targets, "-j", jobs]):
            self.announce(" ".join(command), 2)
            done = subprocess.run(command)
            if done.returncode != 0:
                sys.exit(f"relgrav: building the shared library failed ({' '.join(command)}); CMake 3.25 or "
                         "later and a C++17 compiler are needed (on Debian: apt-get install cmake g++)")
        library = next((found[0].resolve() for found in (sorted(build.rglob(name)) for name in LIBRARY_NAMES)
                        if found), None)
        if library is None:
            sys.exit(f"relgrav: the build in {build} made no {' or '.join(LIBRARY_NAMES)}")
        sweeps = sorted(build.rglob(SWEEPS_NAME)) if SWEEPS_NAME else [None]
        if not sweeps:
            sys.exit(f"relgrav: the build in {build} made no {SWEEPS_NAME}")
        return library, sweeps[0]


class SdistWithLibrary(sdist):
    """An sdist that carries the library's sources in ``library/``, so that it builds on its own."""

    def make_release_tree(self, base_dir, files):
        super().make_release_tree(base_dir, files)
        top = library_sources()
        dest = Path(base_dir) / "library"
        for name in LIBRARY_SOURCES:
            source = top / name
            if source.is_file():
                dest.mkdir(parents=True, exist_ok=True)
                shutil.copyfile(source, dest / name)
                continue
            for path in sorted(source.rglob("*")):
                if path.is_file() and path.suffix in SOURCE_SUFFIXES and "__pycache__" not in path.parts:
                    (dest / path.relative_to(top)).parent.mkdir(parents=True, exist_ok=True)
                    shutil.copyfile(path, dest / path.relative_to(top))


setup(version=release(), distclass=PlatformDistribution,
      cmdclass={"build_py": BuildWithLibrary, "bdist_wheel": PlatformWheel, "sdist": SdistWithLibrary})
