"""What used to be accepted silently: each bad option value is a usage error (exit 2) naming the
option, each bad value in a side file an input error (exit 1) naming its line and field, and each
likely slip in the input a note with the verdict that changes neither the verdict nor the exit status."""
import pytest

import relgrav

from conftest import FIELD, write
from relgrav.cli import main

SURVEY = ("station,meter,time,reading,sd\n" + "".join(
    f"{'AB'[k % 2]},M,2013-09-15T{6 + k:02d}:00:00,{100 + k % 2 + 0.001 * k},0.01\n" for k in range(6)))
HEIGHTS = "station,elevation_m\nA,100\nB,120\n"
C_LINE = "1 5000.123 0.01 60 0 1 1 0.1 0.01 258 0.5 {date} 120000 0 0 0 1\n"


def _files(tmp_path):
    return {"s": write(tmp_path / "s.csv", SURVEY),
            "h": write(tmp_path / "h.csv", HEIGHTS),
            "neg": write(tmp_path / "neg.csv", "time,pressure_hPa\n2013-09-15T00:00,1000\n2013-09-16T00:00,-5\n"),
            "huge": write(tmp_path / "huge.csv", "time,pressure_hPa\n2013-09-15T00:00,1e30\n2013-09-16T00:00,1000\n"),
            "extra": write(tmp_path / "extra.csv", "station,elevation_m\nA,100\nB,120\nQ,50\n"),
            "case": write(tmp_path / "case.csv", SURVEY + "a,M,2013-09-15T13:00:00,100.0,0.01\n"),
            # A loop that starts with the last sample of the one before (a junction read twice).
            "copy": write(tmp_path / "copy.csv", "station,meter,time,reading,sd\n" + SURVEY.splitlines()[-1]
                          + "\nA,M,2013-09-15T12:00:00,100.012,0.01\nB,M,2013-09-15T13:00:00,101.013,0.01\n"),
            "c": write(tmp_path / "c.txt", C_LINE.format(date="321399"))}


@pytest.mark.parametrize("args,status,said", [
    # Option values: usage errors naming the option.
    (["{s}", "--fix", "A", "100", "--sd-factor", "-1"], 2, "--sd-factor -1: must be above 0"),
    (["{s}", "--fix", "A", "100", "--sd-factor", "nan"], 2, "argument --sd-factor: 'nan' is not a number"),
    (["{s}", "--fix", "A", "100", "--sd-add", "-5"], 2, "--sd-add -5: must be at least 0"),
    (["{s}", "--fix", "A", "100", "--max-removals", "-3"], 2, "--max-removals -3: must be at least 0"),
    (["{s}", "--fix", "A", "100", "--scale", "NOPE"], 2, "--scale NOPE: no meter NOPE"),
    (["{s}", "--fix", "A", "100", "--tare", "N", "2013-09-15T09:00"], 2, "--tare N: no meter N"),
    (["{s}", "--fix", "A", "100", "--sd-mode", "bigger"], 2, "--sd-mode bigger: choose one of"),
    # Side files: the line and the field.
    (["{s}", "--fix", "A", "100", "--stations", "{h}", "--pressure-series", "*={neg}"], 1,
     "neg.csv:3 (pressure_hPa): pressure -5 hPa is outside 0..2000 hPa"),
    (["{s}", "--fix", "A", "100", "--stations", "{h}", "--pressure-series", "*={huge}"], 1,
     "huge.csv:2 (pressure_hPa): pressure 1e+30 hPa is outside"),
    (["{c}"], 1, "c.txt:1: field date: 321399 is not a date ddmmyy (day 32, month 13)"),
    # Slips: notes with the verdict.
    (["{s}", "--fix", "A", "100", "--stations", "{extra}"], 0, "note: the station file"),
    (["{case}", "--fix", "A", "100"], 0, "note: station names that differ only in case: A, a"),
    (["{s}", "{copy}", "--fix", "A", "100"], 0, "copy.csv: 1 sample is also in"),
])
def test_what_was_accepted_silently(tmp_path, capsys, args, status, said):
    files = _files(tmp_path)
    assert main(["adjust", *[a.format(**files) for a in args]]) == status
    out = capsys.readouterr()
    text = out.out if status == 0 else out.err
    assert said in text and "Traceback" not in out.err
    if status == 0:
        head = text.splitlines()[:12]
        assert any(said in line for line in head), "a note belongs with the verdict"


def test_samples_repeated_across_three_files_each_named_with_the_file_that_held_them_first(tmp_path):
    head = "station,meter,time,reading,sd\n"
    rows = [f"{st},G,2013-09-15T0{k}:00:00,{100 + k}.0,0.01\n" for k, st in enumerate("ABABAB")]
    a = write(tmp_path / "a.csv", head + "".join(rows[:3]))
    b = write(tmp_path / "b.csv", head + rows[0] + "".join(rows[3:5]))
    c = write(tmp_path / "c.csv", head + rows[1] + rows[3] + rows[4] + rows[5])
    notes = relgrav.load_survey([a, b, c]).input_notes
    assert [n.split(" (")[0] for n in notes] == [f"{b}: 1 sample is also in {a}", f"{c}: 1 sample is also in {a}",
                                                 f"{c}: 2 samples are also in {b}"]


def test_a_sum_of_squares_a_rounding_below_zero_is_zero(capsys):
    # The CG-6 sample held at one station: no redundancy, and the library's sum a rounding below 0.
    assert main(["adjust", str(FIELD / "CG-6" / "CG-6_TestData.dat"), "--fix", "RMCL_1", "1000"]) == 0
    out = capsys.readouterr().out
    assert "verdict: passed, but nothing is tested: the redundancy is 0" in out
    assert "library's sigma0 (over readings - unknowns = 0): undefined" in out


@pytest.mark.parametrize("args,said", [
    ([str(FIELD / "CG-6" / "CG-6_TestData.dat")], "what would make them determinable: fewer drift terms"),
    ([str(FIELD / "Absolute" / "rg26_2017-12-01.project.txt")], "give it after --absolute"),
])
def test_errors_say_what_would_mend_them(capsys, args, said):
    assert main(["adjust", *args]) == 1
    assert said in capsys.readouterr().err


def test_csv_headers_carry_units_and_formula_cells_are_inert(tmp_path, capsys):
    """A station named like a spreadsheet formula is written inert in every CSV table that names it."""
    formula = "=cmd|' /C calc'!A0"
    survey = write(tmp_path / "f.csv", SURVEY.replace("B,", f'"{formula}",'))
    assert main(["adjust", str(survey), "--fix", "A", "100", "--csv", str(tmp_path / "t.csv")]) in (0, 3)
    capsys.readouterr()
    tables = {p.name: p.read_text(encoding="utf-8") for p in tmp_path.glob("t*.csv")}
    assert tables["t.csv"].splitlines()[0] == ("station,kind,gravity_mgal,sd_ugal,absolute_mgal,absolute_sd_ugal,"
                                               "adjusted_minus_absolute_ugal")
    assert "offset_mgal,offset_sd_ugal,drift_mgal_per_h" in tables["t_segments.csv"].splitlines()[0]
    assert "reading_mgal,sd_ugal,residual_ugal" in tables["t_readings.csv"].splitlines()[0]
    named = [n for n, text in tables.items() if "cmd|" in text]
    assert len(named) >= 4
    import csv
    import io
    for name in named:
        for row in csv.reader(io.StringIO(tables[name])):
            assert not any(cell.startswith(("=", "+", "@")) for cell in row), (name, row)
            assert any(cell == "'" + formula or cell == "'" + formula + "_mgal2" for cell in row) or \
                "cmd|" not in ",".join(row)
    # Missing values are empty fields, never "nan".
    assert all("nan" not in text.lower().split(",") for text in tables.values())


def test_a_statistic_near_its_critical_value_is_printed_with_the_digits_that_decide(capsys, monkeypatch):
    from scipy.stats import norm
    from conftest import TOP
    monkeypatch.chdir(TOP)
    # The main job's worst reading has w = 4.305; a critical value 0.007 below it.
    alpha0 = 2.0 * norm.sf(4.2985)
    assert main(["adjust", f"@{TOP / 'examples' / 'main-job.options'}", "--alpha", repr(alpha0)]) == 3
    out = capsys.readouterr().out
    assert "critical value 4.298" in out and out.splitlines()[2].endswith("w 4.305)")
    assert "4.305     4.298  flagged" in out
