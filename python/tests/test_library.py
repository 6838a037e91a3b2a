"""Which library file the package loads, and arrays it refuses to hand over."""
import os
import shutil
import subprocess
import sys

import numpy as np
import pytest

import relgrav
from conftest import TOP

# A shared library that is not relgrav's: its constructor leaves a marker file,
# so a test sees whether it was ever loaded.
PLANTED_C = r"""
#include <stdio.h>
#include <stdlib.h>
__attribute__((constructor)) static void planted(void) {
    const char *path = getenv("PLANTED_MARKER");
    if (path) { FILE *f = fopen(path, "w"); if (f) { fputs("loaded\n", f); fclose(f); } }
}
int not_relgrav(void) { return 0; }
"""
LOAD = "import relgrav; print(relgrav.library_path())"


@pytest.fixture
def planted(tmp_path):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the planted library")
    src = tmp_path / "planted.c"
    src.write_text(PLANTED_C)
    lib = tmp_path / "planted.so"
    subprocess.run([cc, "-shared", "-fPIC", "-o", str(lib), str(src)], check=True)
    src.unlink()
    return lib


def copy_checkout(dest):
    """The package and the public header, as a checkout without any build."""
    shutil.copytree(TOP / "python" / "relgrav", dest / "python" / "relgrav",
                    ignore=shutil.ignore_patterns("__pycache__", "*.so*"))
    (dest / "include" / "relgrav").mkdir(parents=True)
    shutil.copy(TOP / "include" / "relgrav" / "relgrav.h", dest / "include" / "relgrav")
    shutil.copy(TOP / "CMakeLists.txt", dest)
    return dest / "python"


def load(pythonpath, cwd, marker, **env):
    e = {k: v for k, v in os.environ.items() if k != "RELGRAV_LIBRARY"}
    e.update(PYTHONPATH=str(pythonpath), PLANTED_MARKER=str(marker), **env)
    return subprocess.run([sys.executable, "-c", LOAD], env=e, cwd=cwd, capture_output=True, text=True)


def test_a_library_planted_beside_the_checkout_is_never_loaded(tmp_path, planted):
    # The checkout lies in a folder anyone could write to; the planted files lie
    # in that folder, in the checkout's python folder and in the current folder.
    python = copy_checkout(tmp_path / "checkout")
    cwd = tmp_path / "work"
    cwd.mkdir()
    for folder in (tmp_path, tmp_path / "checkout" / "python", cwd):
        for name in ("librelgrav.so.1", "librelgrav.so"):
            shutil.copy(planted, folder / name)
    marker = tmp_path / "marker"
    p = load(python, cwd, marker)
    assert p.returncode != 0 and "relgrav.errors.LibraryNotFound" in p.stderr
    assert "looked in" in p.stderr and "AttributeError" not in p.stderr
    assert not marker.exists()
    looked = p.stderr[p.stderr.index("looked in"):]
    assert f"{tmp_path}/librelgrav" not in looked and str(cwd) not in looked
    # In the checkout's own build folder the file is taken, and found not to be relgrav.
    (tmp_path / "checkout" / "build").mkdir()
    shutil.copy(planted, tmp_path / "checkout" / "build" / "librelgrav.so")
    p = load(python, cwd, marker)
    assert marker.exists()
    assert "LibraryNotFound" in p.stderr and "is not a relgrav library: it lacks TAVINI, TAVAVA" in p.stderr
    assert str(tmp_path / "checkout" / "build" / "librelgrav.so") in p.stderr
    assert "AttributeError" not in p.stderr


def test_relgrav_library_must_be_a_path_to_a_file(tmp_path):
    python = copy_checkout(tmp_path / "checkout")
    real = relgrav.library_path()
    shutil.copy(real, tmp_path / "librelgrav.so")
    p = load(python, tmp_path, tmp_path / "m", RELGRAV_LIBRARY="librelgrav.so")
    assert p.returncode != 0 and "is a bare name; give the path of the library file" in p.stderr
    p = load(python, tmp_path, tmp_path / "m", RELGRAV_LIBRARY=str(tmp_path))
    assert p.returncode != 0 and "which is not a file" in p.stderr
    p = load(python, tmp_path, tmp_path / "m", RELGRAV_LIBRARY="./librelgrav.so")
    assert p.returncode == 0 and p.stdout.strip() == str(tmp_path / "librelgrav.so")


def relabelled(real, dest, old, new):
    """A copy of the library whose identity text has `old` replaced by `new` (same length)."""
    data = real.read_bytes()
    assert len(old) == len(new) and data.count(old) == 1
    dest.write_bytes(data.replace(old, new))
    return dest


@pytest.mark.parametrize("old, new, says", [
    (b"version=" + relgrav.__version__.encode(), b"version=" + b"9" * len(relgrav.__version__),
     "release " + "9" * len(relgrav.__version__)),
    (b"relgrav-library-identity", b"relgrav-library-unmarked", "no release mark"),
])
def test_a_library_of_another_release_is_refused_naming_both(tmp_path, old, new, says):
    lib = relabelled(relgrav.library_path(), tmp_path / "librelgrav.so.1", old, new)
    env = {k: v for k, v in os.environ.items() if k != "RELGRAV_LIBRARY"}
    env.update(RELGRAV_LIBRARY=str(lib), PYTHONPATH=str(TOP / "python"))
    p = subprocess.run([sys.executable, "-m", "relgrav", "--version"], env=env, capture_output=True, text=True,
                       cwd=tmp_path)
    assert p.returncode == 1 and p.stdout == ""
    message = p.stderr
    assert message.startswith(f"relgrav: error: the relgrav package {relgrav.__version__} (")
    assert f"the library {lib} ({says}" in message and "Traceback" not in message
    p = subprocess.run([sys.executable, "-c", LOAD], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert "relgrav.errors.LibraryVersionError" in p.stderr


def test_overlapping_arrays_are_refused():
    with relgrav.library_lock:
        n = 3
        dp, x, rhs = np.zeros(n, np.int32), np.zeros(n), np.zeros(n)
        nm = np.zeros(relgrav.packed_length(n, 2))
        relgrav.tavini(0, 3, 0, 0, 0, dp, x, rhs, nm)
        d = (1, 0, 0, 0, 1, 0.0, 0.0)
        with pytest.raises(relgrav.BindingError, match="tavini: unknowns and rhs overlap"):
            relgrav.tavini(0, 3, 0, 0, 0, dp, x, x, nm)
        with pytest.raises(relgrav.BindingError, match="tavava: rhs and normal_matrix overlap"):
            relgrav.tavava(d, 1.0, 1.0, dp, x, nm[:n], nm)
        with pytest.raises(relgrav.BindingError, match="tavloe: increments and unknowns overlap"):
            relgrav.tavloe(nm, x, np.zeros(n), x, rhs, np.zeros(n + 2), np.zeros(n + 2, np.int32), dp)
        both = np.zeros(2 * n + 2)
        with pytest.raises(relgrav.BindingError, match="tavloe: std_devs and work overlap"):
            relgrav.tavloe(nm, np.zeros(n), both[:n], x, rhs, both[n - 1:], np.zeros(n + 2, np.int32), dp)
        with pytest.raises(relgrav.BindingError, match="tavres: coefficients and normal_matrix overlap"):
            relgrav.tavres(x, np.array([1, 2], np.int32), nm[-2:], nm)
        # Arrays only read may be one array.
        relgrav.tavava(d, 1.0, 1.0, dp, x, rhs, nm)
