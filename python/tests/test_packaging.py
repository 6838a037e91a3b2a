"""pip installs a working package that carries its own library, and the code
table of the package is the header's."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import relgrav
from conftest import HERE, SYNTHETIC, TOP

SYSTEM_PYTHON = Path("/usr/bin/python3")


def header_codes():
    """code -> (name, comment) of every RELGRAV_E_ define in the public header."""
    text = (TOP / "include" / "relgrav" / "relgrav.h").read_text(encoding="utf-8")
    out = {}
    for m in re.finditer(r"#define\s+(RELGRAV_E_\w+)\s+(\d+)[ \t]*(/\*(.*?)\*/)?", text, re.S):
        comment = " ".join(m.group(4).split()) if m.group(4) else None
        out[int(m.group(2))] = (m.group(1), comment)
    return out


def test_error_codes_are_those_of_the_header():
    header = header_codes()
    assert set(relgrav.ERROR_CODES) == set(header)
    for code, (name, meaning) in relgrav.ERROR_CODES.items():
        assert header[code][0] == name
        assert getattr(relgrav.codes, name[len("RELGRAV_"):]) == code
        if header[code][1] is not None:
            assert meaning == header[code][1], name


def copy_checkout(dest):
    """The sources as a fresh clone has them: no build folders, caches or egg-info."""
    def ignore(folder, names):
        skip = {n for n in names if n in ("__pycache__", ".git") or n.endswith(".egg-info")}
        if Path(folder).resolve() in (TOP, TOP / "python"):
            skip |= {n for n in names if n.startswith("build")}
        return skip
    shutil.copytree(TOP, dest, ignore=ignore, symlinks=True)
    return dest


@pytest.mark.skipif(not SYSTEM_PYTHON.exists() or not shutil.which("cmake"),
                    reason="needs Debian's /usr/bin/python3 and CMake")
def test_pip_install_in_a_venv_gives_a_working_command(tmp_path):
    src = copy_checkout(tmp_path / "src")
    venv = tmp_path / "venv"
    env = {k: v for k, v in os.environ.items() if k not in ("RELGRAV_LIBRARY", "PYTHONPATH", "PIP_INDEX_URL")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    subprocess.run([str(SYSTEM_PYTHON), "-m", "venv", "--system-site-packages", str(venv)], check=True, env=env)
    p = subprocess.run([str(venv / "bin" / "pip"), "install", "--no-index", "--no-build-isolation",
                        str(src / "python")], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert p.returncode == 0, p.stdout[-3000:] + p.stderr[-3000:]
    work = tmp_path / "elsewhere"
    work.mkdir()
    shutil.copy(SYNTHETIC / "Test3.txt", work / "survey.txt")
    shutil.rmtree(src)
    p = subprocess.run([str(venv / "bin" / "relgrav"), "--help"], capture_output=True, text=True, env=env, cwd=work)
    assert p.returncode == 0 and p.stdout.startswith("usage: relgrav ")
    p = subprocess.run([str(venv / "bin" / "relgrav"), "adjust", "survey.txt", "--fix", "sta1", "50", "--fix", "sta3",
                        "45", "--scale", "--sd-floor", "3", "--max-scale-change", "5", "--min-datum-range", "5"],
                       capture_output=True, text=True, env=env, cwd=work)
    assert p.returncode == 0, p.stderr
    row = next(l for l in p.stdout.splitlines() if l.startswith("B44"))
    assert abs(float(row.split()[4]) - 1.03) < 0.003
    code = "import relgrav; print(relgrav.library_path())"
    p = subprocess.run([str(venv / "bin" / "python"), "-c", code], capture_output=True, text=True, env=env, cwd=work)
    assert p.returncode == 0, p.stderr
    assert Path(p.stdout.strip()).parent.parent.parent.parent.parent == venv
    p = subprocess.run([str(venv / "bin" / "python"), "-m", "relgrav", "--help"], capture_output=True, text=True,
                       env=env, cwd=work)
    assert p.stdout.startswith("usage: python3 -m relgrav ")
