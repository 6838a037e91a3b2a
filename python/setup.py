"""Build of the relgrav package: the shared library is compiled with CMake
from the source checkout this folder belongs to and placed inside the
package, so an installed package carries its own library.  The wheel is
therefore specific to the platform it was built on."""
import os
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = Path(__file__).resolve().parent
TOP = HERE.parent
if sys.platform == "win32":
    LIBRARY_NAMES = ["relgrav.dll"]
elif sys.platform == "darwin":
    LIBRARY_NAMES = ["librelgrav.1.dylib", "librelgrav.dylib"]
else:
    LIBRARY_NAMES = ["librelgrav.so.1", "librelgrav.so"]


class PlatformDistribution(Distribution):
    """A distribution with a compiled library inside: the wheel gets a platform tag."""

    def has_ext_modules(self):
        return True


class BuildWithLibrary(build_py):
    """build_py, then the shared library built with CMake and copied into the package."""

    def run(self):
        super().run()
        library = self.build_library()
        target = Path(self.build_lib) / "relgrav"
        target.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(library, target / LIBRARY_NAMES[0])

    def build_library(self):
        if not (TOP / "CMakeLists.txt").is_file() or not (TOP / "include" / "relgrav" / "relgrav.h").is_file():
            sys.exit(f"relgrav: {TOP} is not a relgrav source checkout; the package is built from the python "
                     "folder of a checkout, which holds the library's sources")
        cmake = shutil.which("cmake")
        if cmake is None:
            sys.exit("relgrav: building the package compiles the shared library and needs CMake 3.25 or later "
                     "and a C++17 compiler; on Debian: apt-get install cmake g++ (ninja-build optional)")
        build = Path(self.get_finalized_command("build").build_temp).resolve() / "library"
        configure = [cmake, "-S", str(TOP), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                     "-DRELGRAV_BUILD_TESTS=OFF", "-DRELGRAV_BUILD_EXAMPLES=OFF"]
        if shutil.which("ninja") and not (build / "CMakeCache.txt").exists():
            configure += ["-G", "Ninja"]
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(min(os.cpu_count() or 1, 6)))
        for command in (configure, [cmake, "--build", str(build), "--target", "relgrav", "-j", jobs]):
            self.announce(" ".join(command), 2)
            done = subprocess.run(command)
            if done.returncode != 0:
                sys.exit(f"relgrav: building the shared library failed ({' '.join(command)}); CMake 3.25 or "
                         "later and a C++17 compiler are needed (on Debian: apt-get install cmake g++)")
        for name in LIBRARY_NAMES:
            found = sorted(build.rglob(name))
            if found:
                return found[0].resolve()
        sys.exit(f"relgrav: the build in {build} made no {' or '.join(LIBRARY_NAMES)}")


setup(distclass=PlatformDistribution, cmdclass={"build_py": BuildWithLibrary})
