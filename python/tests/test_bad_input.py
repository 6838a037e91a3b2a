"""Hostile and careless input files: every reader answers with readings or an
InputFileError naming file, line and field, never another exception and never
a silently different value."""
import math
import os
import tempfile
from pathlib import Path

import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st

import relgrav
from conftest import FIELD, HERE, write

B44 = FIELD / "Burris" / "B44_2017-12-05.txt"
CG5 = HERE / "data" / "cg5_sample.txt"
CG6 = FIELD / "CG-6" / "CG-6_TestData.dat"
CSV = HERE / "data" / "plain.csv"
RG26 = FIELD / "Absolute" / "rg26_2017-12-01.project.txt"
RG37 = FIELD / "Absolute" / "rg37_2017-12-01.project.txt"


def report_text(**changes):
    """The rg26 report with whole lines replaced: key -> the new text after 'Key:'."""
    lines = RG26.read_bytes().decode("latin-1").split("\n")
    done = set()
    for i, line in enumerate(lines):
        for key, value in changes.items():
            if key not in done and line.startswith(key + ":"):
                lines[i] = f"{key}: {value}"
                done.add(key)
    assert done == set(changes)
    return "\n".join(lines)


# ----------------------------------------------------------------------------------------------
# Byte-order marks and UTF-16

@pytest.mark.parametrize("path, fmt", [(B44, "burris"), (CG5, "cg5"), (CG6, "cg6"), (CSV, "csv")])
def test_a_byte_order_mark_changes_nothing(tmp_path, path, fmt):
    plain = relgrav.read_file(path)
    p = tmp_path / path.name
    p.write_bytes(b"\xef\xbb\xbf" + path.read_bytes())
    assert relgrav.detect_format(p) == fmt
    marked = relgrav.read_file(p)
    assert [(s.station, s.value, s.time) for s in marked] == [(s.station, s.value, s.time) for s in plain]


def test_bom_does_not_add_a_station_to_the_survey(tmp_path):
    p = tmp_path / "B44.txt"
    p.write_bytes(b"\xef\xbb\xbf" + B44.read_bytes())
    plain, marked = relgrav.load_survey([B44]), relgrav.load_survey([p])
    assert sorted(marked.stations) == sorted(plain.stations) and len(marked.readings) == len(plain.readings)
    assert not any(name.startswith("\ufeff") for name in marked.stations)


@pytest.mark.parametrize("codec", ["utf-16", "utf-16-le", "utf-16-be"])
def test_utf16_is_refused_by_name(tmp_path, codec):
    p = tmp_path / "b.txt"
    p.write_bytes(B44.read_text(encoding="utf-8").encode(codec))
    with pytest.raises(relgrav.InputFileError, match="UTF-16 text: save it as UTF-8"):
        relgrav.read_file(p, "burris")


# ----------------------------------------------------------------------------------------------
# Units of absolute reports

@pytest.mark.parametrize("gravity, gradient, mgal, ugal_per_cm", [
    ("979197575.92 µGal", "-3.000 µGal/cm", 979197.57592 + 0.300, -3.0),
    ("979197.57592 mGal", "-3.000 µGal/cm", 979197.57592 + 0.300, -3.0),
    ("979197575.92 uGal", "-0.003 mGal/cm", 979197.57592 + 0.300, -3.0),
    ("979197575.92 µGal", "-0.3 mGal/m", 979197.57592 + 0.300, -3.0),
])
def test_absolute_units_are_read_exactly(tmp_path, gravity, gradient, mgal, ugal_per_cm):
    p = tmp_path / "r.txt"
    p.write_text(report_text(Gravity=gravity, Gradient=gradient), encoding="utf-8")
    a = relgrav.read_absolute(p)           # carried 100 cm down to the mark
    assert a.gravity == pytest.approx(mgal, abs=1e-9)
    assert a.gradient == pytest.approx(ugal_per_cm, abs=1e-12)
    assert a.sd == pytest.approx(0.01055, abs=1e-12)


@pytest.mark.parametrize("key, value, message", [
    ("Gravity", "979197575.92 Gal", "has unit 'Gal'"),
    ("Gravity", "979197.57592 mgal", "has unit 'mgal'"),
    ("Gravity", "979197575.92", "has no unit"),
    ("Gradient", "-3.000 µGal/mm", "has unit 'µGal/mm'"),
    ("Gradient", "-3.000 µGal", "has unit 'µGal'"),
    ("Total Uncertainty", "10.55 nGal", "has unit 'nGal'"),
    ("Total Uncertainty", "0 µGal", "must be positive"),
    ("Transfer Height", "1.00 m", "expected a value in cm"),
    ("Gravity", "1e300 µGal", "outside"),
    ("Gradient", "nan µGal/cm", "not a number"),
])
def test_absolute_units_refused(tmp_path, key, value, message):
    p = tmp_path / "r.txt"
    p.write_text(report_text(**{key: value}), encoding="utf-8")
    with pytest.raises(relgrav.InputFileError, match=message) as e:
        relgrav.read_absolute(p)
    assert e.value.line is not None and e.value.field == key


# ----------------------------------------------------------------------------------------------
# Numbers, times and names that float() or the datetime module would take

BURRIS = "A abc B7 2020/01/01 10:00:00 {reading} {dial} 2 3 4 5 6 0 100 30 -100\n"
CSV_HEAD = "station,meter,time,reading,sd\n"
CG5_LINE = ("/ CG-5 SURVEY\n 1.0 {station} 0.0 {grav} {sd} 0.2 1.7 -2.33 0.054 60 6 05:57:01 41500.2 0.0 "
            "2013/09/15\n")
TSOFT = ("/ CG-6 Gravity Survey\n/ Station: s1\n/ Column Headers:\n"
         + "".join(f"/ {c}\n" for c in ["Year", "Month", "DayOfMonth", "Hour", "Minute", "Second", "MilliSec",
                                        "CorrGravity(mGals)"])
         + "/ \n{year} 7 24 0 9 0 0 {grav}\n")


def burris(reading="2000.5", dial="1"):
    return BURRIS.format(reading=reading, dial=dial)


@pytest.mark.parametrize("fmt, text, line, field, message", [
    ("burris", burris("1_000"), 1, "reading", "not a number"),
    ("burris", burris("١٠٠٠"), 1, "reading", "not a number"),
    ("burris", burris("1e300"), 1, "reading", "outside [-2000000.0, 2000000.0]"),
    ("burris", burris("1e400"), 1, "reading", "too large"),
    ("burris", burris(dial="inf"), 1, "dial", "not a number"),
    ("burris", BURRIS.replace("2020", "٢٠٢٠").format(reading="1", dial="1"), 1, "date/time", "not a date"),
    ("csv", CSV_HEAD + "A,G,inf,1000,0.005\n", 2, "time", "neither an ISO date and time nor a number"),
    ("csv", CSV_HEAD + "A,G,1e400,1000,0.005\n", 2, "time", "too large"),
    ("csv", CSV_HEAD + "A,G,1e300,1000,0.005\n", 2, "time", "outside [-1000000.0, 1000000.0]"),
    ("csv", CSV_HEAD + "A,G,0,1000,1e200\n", 2, "sd", "outside"),
    ("csv", CSV_HEAD + "A,G,0,1000,0\n", 2, "sd", "must be positive"),
    ("csv", CSV_HEAD + "A,G,2020-01-01T10:00:00+00:00,1000,0.005\nA,G,2020-01-01T11:00:00,1000,0.005\n", 3, "time",
     "naive, line 2 is zone-aware"),
    ("csv", CSV_HEAD + 'A,G,0,"1000\nB,G,1,1001,0.005\n', 2, None, "expected 5 fields"),
    ("cg5", CG5_LINE.format(station="1.0", grav="2639.3", sd="1e200"), 2, "SD", "outside [0.0, 1000.0]"),
    ("cg5", CG5_LINE.format(station="1.0", grav="inf", sd="0.01"), 2, "GRAV", "not a number"),
    ("cg6", "/\t\tCG-6 Survey\n/Station\tDate\tTime\tCorrGrav\tLine\tStdDev\n\t2017-04-17\t15:30:55\t2066.1\t1\t0.01\n",
     3, "Station", "empty"),
    ("cg6", TSOFT.format(year="1e300", grav="1578.47"), 13, "Year", "outside"),
    ("cg6", TSOFT.format(year="2017", grav="1e300"), 13, "CorrGravity(mGals)", "outside"),
])
def test_numbers_refused_with_file_line_and_field(tmp_path, fmt, text, line, field, message):
    p = write(tmp_path / "f.txt", text)
    with pytest.raises(relgrav.InputFileError) as e:
        relgrav.read_file(p, fmt)
    assert (e.value.path, e.value.line, e.value.field) == (str(p), line, field)
    assert message in str(e.value)


@pytest.mark.parametrize("station, name", [("nan", "nan"), ("inf", "inf"), ("1e400", "1e400"), ("1001.000", "1001"),
                                           ("12.5", "12.5")])
def test_cg5_station_field_is_a_name(tmp_path, station, name):
    p = write(tmp_path / "c.txt", CG5_LINE.format(station=station, grav="2639.3", sd="0.01"))
    assert relgrav.read_cg5(p)[0].station == name


def test_special_files_and_size_are_refused(tmp_path):
    with pytest.raises(relgrav.InputFileError, match="not a regular file"):
        relgrav.read_absolute("/dev/zero")
    fifo = tmp_path / "pipe"
    os.mkfifo(fifo)
    with pytest.raises(relgrav.InputFileError, match="FIFO"):
        relgrav.read_file(fifo)          # would wait for a writer for ever
    from relgrav.corrections import read_blq, read_stations, read_tide_csv, read_tsf
    for reader in (read_stations, read_blq, read_tide_csv, lambda p: read_tsf(p, kind="signal")):
        with pytest.raises(relgrav.InputFileError, match="not a regular file"):
            reader("/dev/zero")
    with pytest.raises(relgrav.InputFileError, match="larger than 10 bytes"):
        relgrav.readers.open_text(CSV, max_bytes=10)


# ----------------------------------------------------------------------------------------------
# Duplicates and clock jumps when a survey is loaded

def test_a_file_given_twice_is_refused(tmp_path):
    link = tmp_path / "again.txt"
    link.symlink_to(B44)
    for files in ([B44, B44], [B44, link]):
        with pytest.raises(relgrav.InputFileError, match="given twice") as e:
            relgrav.load_survey(files)
        assert e.value.path == str(files[1])


def test_two_absolute_reports_for_one_station_are_refused(tmp_path):
    p = tmp_path / "rg26_again.txt"
    p.write_text(report_text(Gravity="979197580.00 µGal"), encoding="utf-8")
    with pytest.raises(relgrav.InputFileError, match="second absolute value for station rg26") as e:
        relgrav.load_survey([B44], [RG26, p])
    assert (e.value.path, e.value.line, e.value.field) == (str(p), 12, "Name")
    assert f"{RG26}:12" in str(e.value)


def test_a_clock_set_back_is_a_warning_at_the_top_of_the_report(tmp_path):
    rows = [("A", "0.0"), ("B", "0.5"), ("A", "1.0"), ("B", "-9.0"), ("A", "1.5"), ("B", "2.0"), ("A", "2.5")]
    p = write(tmp_path / "s.csv", CSV_HEAD + "".join(f"{s},G,{t},{1000 + (s == 'B')},0.005\n" for s, t in rows))
    survey = relgrav.load_survey([p], keep_samples=True)
    assert survey.warnings == [f"{p}:5: meter G: time goes back by 10 h from the reading before (clock set back?)"]
    survey.fix_station("A", 1000.0)
    r = survey.adjust()
    assert r.warnings == survey.warnings
    lines = r.report().splitlines()
    # The verdict comes first; the warning stands among the verdict lines, before the counts.
    head = lines[2:lines.index("", 2)]
    assert head[0].startswith("verdict: FAILED") and f"warning: {survey.warnings[0]}" in head


# ----------------------------------------------------------------------------------------------
# Property: any bytes, and valid files with one field changed, give readings or an InputFileError

READERS = {"burris": relgrav.read_burris, "cg5": relgrav.read_cg5, "cg6": relgrav.read_cg6, "csv": relgrav.read_csv,
           "cfile": relgrav.read_cfile, "absolute": relgrav.read_absolute, "detect": relgrav.read_file}

# Valid files with named fields; the property replaces one of them.
TEMPLATES = {
    "burris": ("{station} abc {meter} {date} {time} {reading} {dial} 0.48 -0.1 0.005 -0.03 0 0 1600 35.1 -106.6\n"
               "rg1 abc B44 2017/12/05 16:00:00 2769.0 2800 0.48 -0.1 0.005 -0.03 0 0 1600 35.1 -106.6\n",
               dict(station="rg37", meter="B44", date="2017/12/05", time="15:56:20", reading="2769.695",
                    dial="2800")),
    "cg5": ("/ CG-5 SURVEY\n/ Instrument S/N: {sn}\n {line} {station} 0.0 {grav} {sd} 0.2 1.7 -2.33 0.054 60 6 "
            "{time} 41500.2 0.0 {date}\n 1.0 2.0 0.0 2640.1 0.010 0.2 1.7 -2.33 0.054 60 6 06:10:00 41500.3 0.0 "
            "2013/09/15\n",
            dict(sn="40231", line="1.0", station="1.0", grav="2639.3", sd="0.007", time="05:57:01",
                 date="2013/09/15")),
    "cg6": ("/\t\tCG-6 Survey\n/\t\tInstrument Serial Number:\t{sn}\n/Station\tDate\tTime\tCorrGrav\tLine\tStdDev\n"
            "{station}\t{date}\t{time}\t{grav}\t1\t{sd}\nS2\t2017-04-17\t15:40:55\t2066.5\t1\t0.0130\n",
            dict(sn="16050001", station="S1", date="2017-04-17", time="15:30:55", grav="2066.1898", sd="0.0128")),
    "tsoft": (TSOFT.replace("{year} 7 24 0 9 0 0 {grav}", "{year} {month} {day} {hour} {minute} {second} {ms} {grav}"),
              dict(year="2017", month="7", day="24", hour="0", minute="9", second="0", ms="0", grav="1578.47")),
    "csv": ("station,meter,time,reading,sd\n{station},{meter},{time},{reading},{sd}\nB,G1,2017-12-05T11:00:00,1001.0,0.005\n",
            dict(station="A", meter="G1", time="2017-12-05T10:00:00", reading="1000.0", sd="0.005")),
    "absolute": (report_text(Name="{name}", Gravity="{gravity}", Gradient="{gradient}",
                             **{"Transfer Height": "{height} cm", "Total Uncertainty": "{uncertainty}"}),
                 dict(name="rg26", gravity="979197575.92 µGal", gradient="-3.000 µGal/cm", height="100.00",
                      uncertainty="10.55 µGal")),
}
READER_OF = {"burris": "burris", "cg5": "cg5", "cg6": "cg6", "tsoft": "cg6", "csv": "csv", "absolute": "absolute"}
NASTY = ["", " ", "nan", "inf", "-inf", "1e400", "1e300", "-1e300", "1e200", "1e-300", "1_000", "١٢٣٤", "0x10",
         "\ufeff1", "2017-13-45", "25:61:61", "9999999999", "1e9999", ",", '"', "\t", "\n", "+", "-", ".", "µ"]


def fill(fmt, **changed):
    text, fields = TEMPLATES[fmt]
    for key, value in dict(fields, **changed).items():
        text = text.replace("{" + key + "}", value)
    return text


def check_read(reader, path):
    try:
        out = READERS[reader](path)
    except relgrav.InputFileError as exc:
        assert exc.path == str(path)
        return None
    records = out if isinstance(out, list) else [out]
    for r in records:
        value = r.value if isinstance(r, relgrav.Sample) else r.gravity
        assert math.isfinite(value)
        assert r.sd is None or (math.isfinite(r.sd) and r.sd >= 0)
        if isinstance(r, relgrav.Sample) and isinstance(r.time, float):
            assert math.isfinite(r.time)
    return out


@pytest.fixture(scope="module")
def scratch():
    with tempfile.TemporaryDirectory() as d:
        yield Path(d)


@pytest.mark.parametrize("fmt", list(TEMPLATES))
def test_templates_are_valid(scratch, fmt):
    p = scratch / f"valid_{fmt}.txt"
    p.write_text(fill(fmt), encoding="utf-8")
    assert check_read(READER_OF[fmt], p)


@settings(max_examples=150, deadline=None, database=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(reader=st.sampled_from(sorted(READERS)), data=st.binary(max_size=600))
@example(reader="burris", data=b"\xef\xbb\xbf" + B44.read_bytes()[:400])
@example(reader="csv", data="station,meter,time,reading\n".encode("utf-16"))
@example(reader="detect", data=b"\x00" * 64)
@example(reader="csv", data=b'station,meter,time,reading\n"A,G,1,2\n')
@example(reader="cg6", data=b"/Station x\nA\tB\tC\tD\tE\tF\n")
def test_arbitrary_bytes(scratch, reader, data):
    p = scratch / "bytes.txt"
    p.write_bytes(data)
    check_read(reader, p)


@settings(max_examples=400, deadline=None, database=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(fmt=st.sampled_from(sorted(TEMPLATES)), pick=st.integers(0, 7),
       value=st.one_of(st.sampled_from(NASTY), st.text(max_size=12),
                       st.floats(allow_nan=True, allow_infinity=True).map(repr)))
@example(fmt="burris", pick=0, value="\ufeffrg37")
@example(fmt="burris", pick=4, value="1_000")
@example(fmt="burris", pick=4, value="١٠٠٠")
@example(fmt="burris", pick=4, value="1e300")
@example(fmt="csv", pick=2, value="inf")
@example(fmt="csv", pick=2, value="1e400")
@example(fmt="csv", pick=2, value="2017-12-05T10:00:00+01:00")
@example(fmt="csv", pick=4, value="1e200")
@example(fmt="csv", pick=4, value="1e-300")
@example(fmt="cg5", pick=4, value="1e200")
@example(fmt="cg6", pick=1, value="")
@example(fmt="cg5", pick=2, value="nan")
@example(fmt="cg5", pick=2, value="inf")
@example(fmt="cg5", pick=2, value="1e400")
@example(fmt="tsoft", pick=0, value="1e300")
@example(fmt="absolute", pick=1, value="979197.57592 mGal")
@example(fmt="absolute", pick=2, value="-0.003 mGal/cm")
@example(fmt="absolute", pick=2, value="-3.000 Gal/cm")
def test_one_field_changed(scratch, fmt, pick, value):
    fields = list(TEMPLATES[fmt][1])
    key = fields[pick % len(fields)]
    p = scratch / "changed.txt"
    p.write_text(fill(fmt, **{key: value}), encoding="utf-8")
    check_read(READER_OF[fmt], p)
    check_read("detect", p)


# ----------------------------------------------------------------------------------------------
# Correction files: the same strict numbers

@pytest.mark.parametrize("which, text, line, field", [
    ("tsf", "2013 09 15 01 00 inf   300.0   1012.0", 22, "time"),
    ("tsf", "2013 09 15 01 00 1e400   300.0   1012.0", 22, "time"),
    ("tsf", "99999999999999999999 09 15 01 00 00   300.0   1012.0", 22, "time"),
    ("tsf", "2013 09 15 01 00 00   3_00.0   1012.0", 22, "Site:Model:Tide"),
    ("tide", "2013-09-15T00:00,1_000", 2, "correction_mGal"),
    ("tide", "2013-09-15T00:00,١٠", 2, "correction_mGal"),
    ("stations", "X,1_000", 2, "elevation_m"),
])
def test_correction_files_refuse_loose_numbers(tmp_path, which, text, line, field):
    from relgrav.corrections import read_stations, read_tide_csv, read_tsf
    from test_corrections import TSF
    if which == "tsf":
        lines = TSF.split("\n")
        k = next(i for i, l in enumerate(lines) if l.startswith("2013 09 15 01"))
        lines[k] = text
        p = write(tmp_path / "t.tsf", "\n".join(lines))
        assert k + 1 == line
        read = lambda: read_tsf(p, "Tide", kind="correction")     # noqa: E731
    elif which == "tide":
        p = write(tmp_path / "t.csv", "time,correction_mGal\n" + text + "\n")
        read = lambda: read_tide_csv(p)                            # noqa: E731
    else:
        p = write(tmp_path / "s.csv", "station,elevation_m\n" + text + "\n")
        read = lambda: read_stations(p)                            # noqa: E731
    with pytest.raises(relgrav.InputFileError) as e:
        read()
    assert (e.value.line, e.value.field) == (line, field)
