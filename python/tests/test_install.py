"""cmake --install puts the package, with its copy of the library, under the prefix."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

BUILD = os.environ.get("RELGRAV_BUILD_DIR")


def installed_folder():
    """RELGRAV_PYTHON_INSTALL_DIR and CMAKE_INSTALL_PREFIX of the build."""
    cache = dict(line.split("=", 1) for line in (Path(BUILD) / "CMakeCache.txt").read_text().splitlines()
                 if "=" in line and not line.startswith(("#", "//")))
    return cache["RELGRAV_PYTHON_INSTALL_DIR:STRING"], cache["CMAKE_INSTALL_PREFIX:PATH"]


@pytest.mark.skipif(not BUILD, reason="needs RELGRAV_BUILD_DIR (set by ctest)")
def test_installed_package_finds_its_library(tmp_path):
    prefix = tmp_path / "prefix"
    p = subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix), "--component", "python"],
                       check=True, capture_output=True, text=True)
    folder, configured_prefix = installed_folder()
    site = prefix / folder
    assert (site / "relgrav" / "__init__.py").exists() and (site / "relgrav" / "review" / "static" / "review.js").exists()
    # A prefix of its own is not searched: the install says which PYTHONPATH finds the package.
    assert f"export PYTHONPATH={site}:$PYTHONPATH" in p.stdout
    env = {k: v for k, v in os.environ.items() if k not in ("RELGRAV_LIBRARY", "PYTHONPATH")}
    env["PYTHONPATH"] = str(site)
    code = ("import relgrav; print(relgrav.library_path()); print(relgrav.__version__); "
            "print(relgrav._binding.sweeps()._name)")
    p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    path, release, sweeps = p.stdout.split()
    # The host-side sweeps are installed beside the package's library and found there.
    assert Path(path).parent == site / "relgrav" == Path(sweeps).parent
    assert release == (site / "relgrav" / "_release.py").read_text().split('"')[-2]
    # Under the configured prefix the folder is one the interpreter searches (Debian: dist-packages).
    if Path(sys.executable).resolve().parent == Path("/usr/bin") and configured_prefix in ("/usr", "/usr/local"):
        p = subprocess.run([sys.executable, "-I", "-c", "import sys; print('\\n'.join(sys.path))"],
                           capture_output=True, text=True)
        assert f"{configured_prefix}/{folder}" in p.stdout.splitlines()
