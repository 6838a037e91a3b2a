"""The command line end to end."""
import json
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
    assert p.returncode == 3, p.stderr      # adjusted; one reading flagged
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
            "--sd-floor", "3", "--max-scale-change", "5", "--min-datum-range", "5")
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
    # The readings fit exactly: T = 0 lies below the chi-square bounds, a note (two-sided: a failure).
    assert p.returncode == 0, p.stderr
    assert "verdict: passed" in p.stdout and "the a-priori sds are pessimistic" in p.stdout
    p = run("adjust", HERE / "data" / "plain.csv", "--format", "csv", "--fix", "A", "1000", "--global-test", "two-sided")
    assert p.returncode == 3 and "verdict: FAILED: the global test fails (T = 0.00 below its lower bound" in p.stdout
    assert "Stations" in p.stdout
    p = run("adjust", HERE / "data" / "plain.csv", "--format", "cg5")
    assert p.returncode == 1 and "plain.csv:" in p.stderr


def test_review_takes_the_survey_options_of_adjust():
    from relgrav.cli import build_parser, survey_options
    sub = next(a for a in build_parser()._actions if a.dest == "command").choices

    def options(parser):
        return {s for a in parser._actions for s in a.option_strings}
    survey = options(survey_options())
    assert {"--absolute", "--fix", "--leave-out", "--drift-degree", "--sd-floor", "--tide", "--stations"} <= survey
    assert survey <= options(sub["adjust"]) and {"--report", "--plot", "--csv"} <= options(sub["adjust"]) - survey
    assert {"--exclude", "--exclude-file", "--alpha", "--test"} <= survey
    assert options(sub["review"]) - survey == {"-h", "--help", "--out", "--port", "--no-browser"}
    from relgrav.cli import parse
    command, plan, server = parse(["review", "a.txt", "--drift-degree", "3", "--no-browser", "--port", "8123"])
    assert (command, plan.files, plan.drift_degree, server) == (
        "review", ("a.txt",), 3, {"out": None, "port": 8123, "no_browser": True})
    for bad in ("-1", "65536", "http"):
        with pytest.raises(SystemExit):
            parse(["review", "a.txt", "--port", bad])


def test_options_file_lines_are_split_as_a_shell_splits_them(tmp_path):
    from relgrav.cli import parse
    opts = write(tmp_path / "o.txt", "# replay\n'my survey.txt' other.txt\n--fix 'rg 1' 979198.5  # held\n"
                                     "--leave-out \"rg 57\"\n\n--drift-degree 3\n")
    plan = parse(["adjust", f"@{opts}", "--sd-floor", "4"])[1]
    assert plan.files == ("my survey.txt", "other.txt") and plan.fix == (("rg 1", 979198.5),)
    assert (plan.leave_out, plan.drift_degree, plan.sd_floor) == ("rg 57", 3, 4.0)
    assert plan.options_files == (str(opts),)


def test_review_command_serves_until_the_page_quits(tmp_path):
    import http.client
    import re
    files = [FIELD / "Burris" / "B44_2017-12-05.txt", "--absolute", ABS / "rg37_2017-12-01.project.txt"]
    proc = subprocess.Popen([sys.executable, "-m", "relgrav", "review", *map(str, files), "--no-browser",
                             "--out", str(tmp_path)], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                            env=dict(os.environ, PYTHONPATH=str(HERE.parent)))
    try:
        line = proc.stdout.readline()
        m = re.search(r"http://127\.0\.0\.1:(\d+)/\?token=(\S+)", line)
        assert m, line + proc.stderr.read()
        port, token = int(m.group(1)), m.group(2)
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/api/document", headers={"X-Relgrav-Token": token})
        doc = json.loads(conn.getresponse().read())
        assert doc["options"]["files"] == [str(files[0])] and doc["tests"]["global"]["dof"] > 0
        conn.request("POST", "/api/quit", body="{}", headers={"X-Relgrav-Token": token, "Content-Type":
                                                              "application/json", "Origin": f"http://127.0.0.1:{port}"})
        assert conn.getresponse().status == 200
        conn.close()
        assert proc.wait(20) == 0
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("extra,message", [(["--exclude-file", "none.txt"], "none.txt"),
                                           (["--exclude", "station=rg99"], "no station rg99"),
                                           (["--reject-outliers"], "--reject-outliers is for relgrav adjust")])
def test_review_refuses_what_it_cannot_start_from(tmp_path, extra, message):
    p = run("review", FIELD / "Burris" / "B44_2017-12-05.txt", "--no-browser", *extra, cwd=tmp_path)
    assert p.returncode == 1 and message in p.stderr and p.stdout == ""


@pytest.mark.parametrize("argv", [
    ["a b.txt", "c.txt"],
    ["s.txt", "--fix", "rg 1", "979198.12345678901", "--fix", "rg2", "1e3", "--scale", "--keep-samples",
     "--drift-degree", "0", "--leave-out", "rg57", "--sd-floor", "0.1"],
    ["s.txt", "--absolute", "x y.project.txt", "z.txt", "--scale", "B44", "B 108", "--tide", "own",
     "--tide-for", "s.txt", "meter", "--ocean-station", "*=STA", "--segment-by", "line", "day",
     "--tare", "B44", "2017-12-06T10:00", "--utc-offset", "-5.5", "--admittance", "-0.25"],
])
def test_options_file_replays_the_survey_options(tmp_path, argv):
    from relgrav.cli import parse
    plan = parse(["review", *argv])[1]
    opts = write(tmp_path / "o.txt", "\n".join(plan.options_file_lines()) + "\n")
    again = parse(["adjust", f"@{opts}"])[1]
    assert again == plan


def test_figure_of_a_survey_with_readings_left_out(tmp_path):
    png = tmp_path / "x.png"
    p = run("adjust", FIELD / "Burris" / "B44_2017-12-05.txt", "--absolute", ABS / "rg37_2017-12-01.project.txt",
            "--exclude", "station=rg23", "--plot", png)
    assert p.returncode in (0, 3), p.stderr
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@pytest.mark.parametrize("argv, status", [(["--help"], 0), (["adjust", "--help"], 0), (["review", "--help"], 0),
                                          (["adjust"], 2), (["adjust", "x.csv", "--drift-degree", "7"], 2),
                                          (["nonsense"], 2)])
def test_help_and_usage_errors_load_no_numerical_stack(argv, status):
    # Printing help or refusing the command line must not wait for the numerical stack to load.
    probe = ("import sys, runpy\n"
             f"sys.argv = ['relgrav', *{argv!r}]\n"
             "try:\n    runpy.run_module('relgrav', run_name='__main__')\n"
             "except SystemExit as exc:\n    code = exc.code\n"
             "heavy = sorted({m.split('.')[0] for m in sys.modules} & {'numpy', 'scipy', 'matplotlib'})\n"
             "print('LOADED', code, ','.join(heavy), file=sys.stderr)\n")
    proc = subprocess.run([sys.executable, "-c", probe], capture_output=True, text=True, env=dict(os.environ))
    assert proc.stderr.splitlines()[-1] == f"LOADED {status} ", proc.stderr


def test_huge_page_advice_is_off_unless_the_user_chose(monkeypatch):
    from numpy.core import multiarray
    from relgrav._memory import advise_small_pages
    before = multiarray._get_madvise_hugepage()
    try:
        monkeypatch.setenv("NUMPY_MADVISE_HUGEPAGE", "1")
        multiarray._set_madvise_hugepage(True)
        assert not advise_small_pages() and multiarray._get_madvise_hugepage()
        monkeypatch.delenv("NUMPY_MADVISE_HUGEPAGE")
        assert advise_small_pages() and not multiarray._get_madvise_hugepage()
    finally:
        multiarray._set_madvise_hugepage(before)
