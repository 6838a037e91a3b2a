"""cmake --install puts the package, with its copy of the library, under the prefix."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

BUILD = os.environ.get("RELGRAV_BUILD_DIR")


@pytest.mark.skipif(not BUILD, reason="needs RELGRAV_BUILD_DIR (set by ctest)")
def test_installed_package_finds_its_library(tmp_path):
    prefix = tmp_path / "prefix"
    subprocess.run(["cmake", "--install", BUILD, "--prefix", str(prefix), "--component", "python"],
                   check=True, capture_output=True)
    site = prefix / "lib" / "python3" / "site-packages"
    assert (site / "relgrav" / "__init__.py").exists()
    env = {k: v for k, v in os.environ.items() if k not in ("RELGRAV_LIBRARY", "PYTHONPATH")}
    env["PYTHONPATH"] = str(site)
    code = "import relgrav; print(relgrav.library_path())"
    p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert p.returncode == 0, p.stderr
    assert Path(p.stdout.strip()).parent == site / "relgrav"
