"""The command line end to end."""
import os
import subprocess
import sys

import pytest

from conftest import FIELD, SYNTHETIC, HERE, write

ABS = FIELD / "Absolute"


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "relgrav", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, env=dict(os.environ, PYTHONPATH=str(HERE.parent)))


def test_real_survey_with_a_left_out_station(tmp_path):
    out = tmp_path / "report.txt"
    png = tmp_path / "survey.png"
    csv = tmp_path / "survey.csv"
    p = run("adjust", FIELD / "Burris" / "B44_2017-12-05.txt", FIELD / "Burris" / "B108_2017-12-05.txt",
            "--absolute", *[ABS / f"{n}_2017-12-01.project.txt" for n in ("rg26", "rg36", "rg37", "rg57")],
            "--leave-out", "rg57", "--drift-degree", "3", "--report", out, "--plot", png, "--csv", csv)
    assert p.returncode == 0, p.stderr
    assert "iteration 1:" in p.stderr and "708 samples" in p.stderr
    assert "Left-out absolute station rg57" in p.stdout and "adjusted - absolute" in p.stdout
    assert out.read_text(encoding="utf-8") == p.stdout
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
    assert (tmp_path / "survey_readings.csv").exists()
    line = next(l for l in p.stdout.splitlines() if "adjusted - absolute" in l)
    diff = float(line.split("=")[1].split()[0])
    # The left-out station agrees with its absolute value within the combined uncertainty.
    assert abs(diff) < 25.0


def test_synthetic_with_fixed_stations_and_scale():
    p = run("adjust", SYNTHETIC / "Test3.txt", "--fix", "sta1", "50", "--fix", "sta3", "45", "--scale",
            "--sd-floor", "3")
    assert p.returncode == 0, p.stderr
    row = next(l for l in p.stdout.splitlines() if l.startswith("B44"))
    assert abs(float(row.split()[4]) - 1.03) < 0.003


def test_input_error_names_file_and_line_and_writes_nothing(tmp_path):
    bad = write(tmp_path / "bad.txt", (SYNTHETIC / "Test1.txt").read_text().replace("2545.001", "25x5.001", 1))
    png = tmp_path / "no.png"
    p = run("adjust", bad, "--plot", png)
    assert p.returncode == 1
    assert f"{bad}:3: field reading: '25x5.001' is not a number" in p.stderr
    assert not png.exists() and p.stdout == ""


def test_datum_problem_is_a_clear_error():
    p = run("adjust", SYNTHETIC / "Test3.txt", "--fix", "sta1", "50", "--scale", "B44")
    assert p.returncode == 1 and "meter B44" in p.stderr and "two known values" in p.stderr


def test_format_override_and_csv_input():
    p = run("adjust", HERE / "data" / "plain.csv", "--format", "csv", "--fix", "A", "1000")
    assert p.returncode == 0, p.stderr
    assert "Stations" in p.stdout
    p = run("adjust", HERE / "data" / "plain.csv", "--format", "cg5")
    assert p.returncode == 1 and "plain.csv:" in p.stderr
