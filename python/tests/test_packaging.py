"""pip installs a working package that carries its own library, and the code
table of the package is the header's."""
import os
import pydoc
import re
import shutil
import subprocess
import sys
import urllib.error
import urllib.request
import zipfile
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


def test_pydoc_lists_the_public_api():
    assert all(hasattr(relgrav, name) for name in relgrav.__all__)
    page = pydoc.plain(pydoc.render_doc(relgrav))
    for shown in ("CLASSES", "class Survey(", "class AdjustmentResult(", "class RelgravError(", "load_survey(",
                  "read_file(", "solid_tide(", "show_versions(", "VERSION"):
        assert shown in page, shown


def test_an_interpreter_without_numpy_is_named_with_the_fix():
    code = "import sys; sys.modules['numpy'] = None; import relgrav"
    env = dict(os.environ, PYTHONPATH=str(TOP / "python"))
    p = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env)
    last = p.stderr.strip().splitlines()[-1]
    assert p.returncode == 1 and last.startswith(f"ImportError: relgrav needs numpy, which the interpreter "
                                                 f"{sys.executable} lacks")
    assert "apt-get install python3-numpy" in last and "--system-site-packages" in last


def copy_checkout(dest):
    """The sources as a fresh clone has them: no build folders, caches or egg-info."""
    def ignore(folder, names):
        skip = {n for n in names if n in ("__pycache__", ".git") or n.endswith(".egg-info")}
        if Path(folder).resolve() in (TOP, TOP / "python"):
            skip |= {n for n in names if n.startswith("build")}
        return skip
    shutil.copytree(TOP, dest, ignore=ignore, symlinks=True)
    return dest


def main_job(dest):
    """The main job's survey files and options, laid out as at the top of a checkout."""
    options = (TOP / "examples" / "main-job.options").read_text(encoding="utf-8")
    for word in options.split():
        if word.startswith("examples/"):
            (dest / word).parent.mkdir(parents=True, exist_ok=True)
            shutil.copy(TOP / word, dest / word)
    (dest / "main-job.options").write_text(options, encoding="utf-8")


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=20) as answer:
            return answer.status, answer.read()
    except urllib.error.HTTPError as exc:
        return exc.code, b""


@pytest.mark.skipif(not SYSTEM_PYTHON.exists() or not shutil.which("cmake"),
                    reason="needs Debian's /usr/bin/python3 and CMake")
def test_the_wheel_in_a_fresh_venv_gives_a_working_command_and_page(tmp_path):
    src = copy_checkout(tmp_path / "src")
    venv = tmp_path / "venv"
    env = {k: v for k, v in os.environ.items() if k not in ("RELGRAV_LIBRARY", "PYTHONPATH", "PIP_INDEX_URL")}
    env["PIP_DISABLE_PIP_VERSION_CHECK"] = "1"
    subprocess.run([str(SYSTEM_PYTHON), "-m", "venv", "--system-site-packages", str(venv)], check=True, env=env)
    pip = [str(venv / "bin" / "pip"), "--no-cache-dir"]
    p = subprocess.run(pip + ["wheel", "--no-index", "--no-build-isolation", "--no-deps", "-w", str(tmp_path / "dist"),
                              str(src / "python")], capture_output=True, text=True, env=env, cwd=tmp_path)
    assert p.returncode == 0, p.stdout[-3000:] + p.stderr[-3000:]
    (wheel,) = (tmp_path / "dist").glob("*.whl")
    # Pure Python over ctypes: one wheel per platform for every Python 3.
    assert re.fullmatch(r"relgrav-(\d+\.\d+\.\d+)-py3-none-linux_\w+\.whl", wheel.name), wheel.name
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
    for served in ("index.html", "review.js", "review.css"):
        assert f"relgrav/review/static/{served}" in names
    assert {"relgrav/py.typed", "relgrav/librelgrav.so.1", "relgrav/librelgrav_sweeps.so", "relgrav/_release.py"} <= names
    p = subprocess.run(pip + ["install", "--no-index", "--no-deps", str(wheel)], capture_output=True, text=True,
                       env=env, cwd=tmp_path)
    assert p.returncode == 0, p.stdout[-3000:] + p.stderr[-3000:]
    shutil.rmtree(src)
    work = tmp_path / "elsewhere"
    work.mkdir()
    relgrav_command = str(venv / "bin" / "relgrav")

    p = subprocess.run([relgrav_command, "--version"], capture_output=True, text=True, env=env, cwd=work)
    assert p.returncode == 0, p.stderr
    release = wheel.name.split("-")[1]
    first, second = p.stdout.splitlines()
    assert first == f"relgrav {release}"
    assert second.startswith(f"library {release}: {venv}/lib/") and second.endswith("/relgrav/librelgrav.so.1")

    # The installed package sweeps the observations through the host-side loops beside its library.
    p = subprocess.run([str(venv / "bin" / "python"), "-c", "import relgrav; print(relgrav._binding.sweeps()._name)"],
                       capture_output=True, text=True, env=env, cwd=work)
    assert p.returncode == 0 and p.stdout.strip().endswith("/relgrav/librelgrav_sweeps.so"), p.stdout + p.stderr

    main_job(work)
    p = subprocess.run([relgrav_command, "adjust", "@main-job.options"], capture_output=True, text=True, env=env,
                       cwd=work)
    assert p.returncode in (0, 3), p.stderr
    assert "rg57" in p.stdout

    shutil.copy(SYNTHETIC / "Test3.txt", work / "survey.txt")
    p = subprocess.run([relgrav_command, "adjust", "survey.txt", "--fix", "sta1", "50", "--fix", "sta3",
                        "45", "--scale", "--sd-floor", "3", "--max-scale-change", "5", "--min-datum-range", "5"],
                       capture_output=True, text=True, env=env, cwd=work)
    assert p.returncode == 0, p.stderr
    row = next(l for l in p.stdout.splitlines() if l.startswith("B44"))
    assert abs(float(row.split()[4]) - 1.03) < 0.003

    review = subprocess.Popen([relgrav_command, "review", "--no-browser", "@main-job.options"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env, cwd=work)
    try:
        line = review.stdout.readline()
        assert line.startswith("review page: http://127.0.0.1:"), line + review.stderr.read()
        url = line.split()[2]
        status, page = get(url)
        assert status == 200 and b"review.js" in page
        origin = url.split("/?")[0]
        for served in ("review.js", "review.css"):
            status, body = get(f"{origin}/static/{served}")
            assert status == 200 and body
    finally:
        review.terminate()
        review.wait(timeout=20)

    p = subprocess.run([str(venv / "bin" / "python"), "-m", "relgrav", "--help"], capture_output=True, text=True,
                       env=env, cwd=work)
    assert p.stdout.startswith("usage: python3 -m relgrav ")
