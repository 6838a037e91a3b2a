"""The command line never loses a file and never ends in a traceback: options
checked when parsed, outputs checked before the run and written whole after
it, an interrupt answered with one line."""
import os
import shutil
import signal
import subprocess
import sys
import time

import pytest

from conftest import FIELD, HERE
from relgrav.tables import CSV_SUFFIXES, csv_path

CSV = HERE / "data" / "plain.csv"
B44 = FIELD / "Burris" / "B44_2017-12-05.txt"
B108 = FIELD / "Burris" / "B108_2017-12-05.txt"
ABS = FIELD / "Absolute"
ENV = dict(os.environ, PYTHONPATH=str(HERE.parent), MPLBACKEND="Agg")


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "relgrav", "adjust", *map(str, args)], capture_output=True,
                          text=True, cwd=cwd, env=ENV)


def snapshot(folder):
    return {p.name: p.read_bytes() for p in sorted(folder.iterdir()) if p.is_file()}


@pytest.mark.parametrize("option", [
    ["--sd-floor", "0"], ["--sd-floor", "-5"], ["--sd-floor", "nan"], ["--sd-floor", "1e400"],
    ["--segment-gap", "nan"], ["--segment-gap", "0"], ["--threshold", "nan"], ["--threshold", "-1"],
    ["--reading-height", "nan"], ["--reading-height", "1e300"], ["--tolerance", "0"], ["--tolerance", "inf"],
    ["--max-iterations", "0"], ["--max-iterations", "2.5"], ["--fix", "A", "nan"], ["--fix", "A", "1_000"],
    ["--fix", "A", "1000", "--fix", "A", "1001"], ["--drift-degree", "7"], ["--utc-offset", "nan"],
    ["--tide-factor", "0"], ["--admittance", "inf"], ["--reference-height", "1e400"], ["--drop-first", "-1"],
    ["--max-rejected", "x"], ["--survey-pause", "nan"],
])
def test_options_are_checked_when_parsed(option):
    p = run(CSV, "--fix", "B", "1002", *option)
    assert p.returncode == 2, p.stderr
    assert "Traceback" not in p.stderr and option[0] in p.stderr and p.stdout == ""


def test_option_ranges_are_said():
    p = run(CSV, "--sd-floor", "0")
    assert "--sd-floor 0: must be at least 0.001 and at most 100000 µGal" in p.stderr


@pytest.mark.parametrize("make, args, named", [
    # an output is an input
    (lambda d: None, lambda d: [d / "in.csv", "--report", d / "in.csv"], ["in.csv"]),
    (lambda d: shutil.copy(CSV, d / "X_readings.csv"), lambda d: [d / "X_readings.csv", "--csv", d / "X.csv"],
     ["X_readings.csv"]),
    (lambda d: shutil.copy(ABS / "rg26_2017-12-01.project.txt", d / "rg26.txt"),
     lambda d: [d / "in.csv", "--absolute", d / "rg26.txt", "--report", d / "rg26.txt"], ["rg26.txt"]),
    (lambda d: (d / "link.txt").symlink_to(d / "in.csv"), lambda d: [d / "in.csv", "--report", d / "link.txt"],
     ["link.txt", "in.csv"]),
    (lambda d: os.link(d / "in.csv", d / "hard.png"), lambda d: [d / "in.csv", "--plot", d / "hard.png"],
     ["hard.png", "in.csv"]),
    # two outputs are one file
    (lambda d: None, lambda d: [d / "in.csv", "--report", d / "out_readings.csv", "--csv", d / "out.csv"],
     ["table output", "report output", "out_readings.csv"]),
    (lambda d: None, lambda d: [d / "in.csv", "--report", d / "same.png", "--plot", d / "same.png"],
     ["same.png"]),
    (lambda d: None, lambda d: [d / "in.csv", "--report", d / "fig.png", "--plot", d / "fig"], ["fig.png"]),
    # a figure format matplotlib cannot write, found before the report is written
    (lambda d: None, lambda d: [d / "in.csv", "--report", d / "r.txt", "--plot", d / "out.txt"], ["out.txt"]),
])
def test_output_clashes_are_refused_before_anything_is_written(tmp_path, make, args, named):
    shutil.copy(CSV, tmp_path / "in.csv")
    make(tmp_path)
    before = snapshot(tmp_path)
    p = run(*args(tmp_path), "--fix", "A", "1000")
    assert p.returncode == 2, p.stderr
    assert "Traceback" not in p.stderr and p.stdout == ""
    for name in named:
        assert name in p.stderr
    assert snapshot(tmp_path) == before


def test_plot_without_extension_says_the_path_written(tmp_path):
    p = run(CSV, "--fix", "A", "1000", "--plot", tmp_path / "network")
    assert p.returncode == 0, p.stderr    # adjusted; the exact fit is a note on pessimistic sds
    assert f"figure written to {tmp_path / 'network.png'}" in p.stderr
    assert (tmp_path / "network.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert not (tmp_path / "network").exists()


def test_fix_and_absolute_for_one_station_is_refused():
    report = ABS / "rg26_2017-12-01.project.txt"
    p = run(B44, "--absolute", report, "--fix", "rg26", "979197.9")
    assert p.returncode == 1 and "Traceback" not in p.stderr
    assert f"{report}:12: station rg26 has an absolute value here and --fix rg26 979198" in p.stderr


def test_same_file_twice_is_an_input_error():
    p = run(CSV, CSV, "--fix", "A", "1000")
    assert p.returncode == 1 and f"{CSV}: given twice" in p.stderr and "Traceback" not in p.stderr


def test_ctrl_c_exits_130_with_one_line_and_leaves_old_outputs(tmp_path):
    out = {name: tmp_path / name for name in ("r.txt", "t.csv", "t_readings.csv", "f.png")}
    for path in out.values():
        path.write_text("old\n")
    args = [B44, B108, "--absolute", *[ABS / f"{n}_2017-12-01.project.txt" for n in ("rg26", "rg36", "rg37")],
            "--drift-degree", "3", "--report", out["r.txt"], "--csv", out["t.csv"], "--plot", out["f.png"]]
    proc = subprocess.Popen([sys.executable, "-m", "relgrav", "adjust", *map(str, args)], env=ENV,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = proc.stderr.readline()           # the first file has been read: the run is under way
    assert "samples" in first
    proc.send_signal(signal.SIGINT)
    stdout, rest = proc.communicate(timeout=60)
    assert proc.returncode == 130, first + rest
    assert rest.splitlines()[-1] == "relgrav: interrupted; every output file is as before or complete"
    assert "Traceback" not in rest
    for path in out.values():
        assert path.read_text() == "old\n"
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted(out)     # no temporary files left


# The real command line, run `count` times in one process; the figure is a
# small one (drawing the full figure takes most of a run, writing it is the test).
WORKER = """
import sys
import matplotlib.figure
import relgrav.plot
from relgrav.cli import main

def small_figure(result, path=None, title=""):
    fig = matplotlib.figure.Figure(figsize=(1.5, 1.5), dpi=50)
    fig.add_subplot().plot([s.gravity for s in result.stations.values()])
    return fig

relgrav.plot.plot_result = small_figure
for _ in range(int(sys.argv[1])):
    # plain.csv fits exactly, so the global test fails low: adjusted, status 3.
    if main(sys.argv[2:]) not in (0, 3):
        sys.exit(1)
"""


def worker(count, fix, folder, **kw):
    outs = ["--report", folder / "r.txt", "--csv", folder / "t.csv", "--plot", folder / "f.png"]
    return subprocess.Popen([sys.executable, "-c", WORKER, str(count), "adjust", str(CSV), *fix, *map(str, outs)],
                            env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, **kw)


def test_two_runs_writing_the_same_outputs_concurrently(tmp_path):
    # Runs A and B differ in their datum, so each output tells which run wrote it.
    runs = {"A": ["--fix", "A", "1000"], "B": ["--fix", "A", "2000"]}
    names = ["r.txt", "f.png"] + [csv_path("t.csv", suffix).name for suffix in CSV_SUFFIXES]
    expected = {}
    for key, fix in runs.items():
        ref = tmp_path / f"ref{key}"
        ref.mkdir()
        w = worker(1, fix, ref)
        assert w.wait() == 0, w.stderr.read()
        expected[key] = {n: (ref / n).read_bytes() for n in names}
    # The meter table does not depend on the datum; the others tell the runs apart.
    assert {n for n in names if expected["A"][n] != expected["B"][n]} >= {"r.txt", "t.csv", "f.png"}
    shared = tmp_path / "shared"
    shared.mkdir()
    workers = [worker(20, fix, shared) for fix in runs.values()]
    seen = 0
    while any(w.poll() is None for w in workers):
        for n in names:
            try:
                content = (shared / n).read_bytes()
            except FileNotFoundError:
                continue
            assert content in (expected["A"][n], expected["B"][n]), f"{n} is not whole or mixes two runs"
            seen += 1
        time.sleep(0.002)
    for w in workers:
        assert w.wait() == 0, w.stderr.read()
    final = snapshot(shared)
    assert sorted(final) == sorted(names)      # no temporary files left
    for n in names:
        assert final[n] in (expected["A"][n], expected["B"][n])
    assert seen > 0
