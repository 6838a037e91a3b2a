"""Every reader on its example file and on broken files."""
import datetime as dt

import pytest

import relgrav
from conftest import FIELD, SYNTHETIC, HERE, write

CG5 = HERE / "data" / "cg5_sample.txt"
CSV = HERE / "data" / "plain.csv"


def test_burris_example_and_reduction():
    samples = relgrav.read_burris(FIELD / "Burris" / "B44_2017-12-05.txt")
    assert len(samples) == 708
    first = samples[0]
    assert (first.station, first.meter, first.value) == ("rg37", "B44", 2769.695)
    assert first.time == dt.datetime(2017, 12, 5, 15, 56, 20)
    readings = relgrav.reduce(samples, floor=0.005)
    r = readings[0]
    assert r["samples"] == 8 and r["station"] == "rg37"
    values = [s.value for s in samples[:8]]
    assert r["value"] == pytest.approx(sum(values) / 8)
    assert r["sd"] == 0.005                      # the scatter is below the floor
    assert relgrav.reduce(samples, floor=0.0)[0]["sd"] < 0.005
    assert len(relgrav.reduce(samples, keep_samples=True)) == 708


def test_burris_without_operator_and_comma_separated(tmp_path):
    p = write(tmp_path / "b.txt", "A,B7,2020/01/01,10:00:00,2000.5,1,2,3,4,5,6,0,100,30,-100\n"
                                  "A\tB7\t2020/01/01\t10:00:10\t2000.7\t1\t2\t3\t4\t5\t6\t0\t100\t30\t-100\n")
    s = relgrav.read_burris(p)
    assert [(x.station, x.meter, x.value) for x in s] == [("A", "B7", 2000.5), ("A", "B7", 2000.7)]
    assert relgrav.detect_format(p) == "burris"


def test_absolute_report_reduced_to_the_reading_height():
    a = relgrav.read_absolute(FIELD / "Absolute" / "rg57_2017-12-01.project.txt")
    assert a.station == "rg57" and a.date == dt.date(2017, 12, 1)
    assert (a.transfer_height, a.gradient) == (100.0, -3.0)
    # 979198408.69 µGal at 100 cm, -3 µGal/cm, carried down to the mark.
    assert a.gravity == pytest.approx((979198408.69 + 300.0) / 1000.0)
    assert a.sd == pytest.approx(0.01055)
    b = relgrav.read_absolute(FIELD / "Absolute" / "rg57_2017-12-01.project.txt", reading_height=20.0)
    assert a.gravity - b.gravity == pytest.approx(0.060)
    assert relgrav.detect_format(FIELD / "Absolute" / "rg57_2017-12-01.project.txt") == "absolute"


def test_cg5_example():
    s = relgrav.read_cg5(CG5)
    assert len(s) == 9 and s[0].meter == "4711" and s[0].station == "1"
    assert s[3].value == 3118.201 and s[3].sd == 0.010
    assert s[0].time == dt.datetime(2020, 6, 2, 8, 0, 0)
    assert [r["station"] for r in relgrav.reduce(s)] == ["1", "2", "3", "1"]
    assert relgrav.detect_format(CG5) == "cg5"


def test_cg6_example():
    path = FIELD / "CG-6" / "CG-6_TestData.dat"
    s = relgrav.read_cg6(path)
    assert s[0].station == "RMCL_1" and s[0].value == 2066.1898 and s[0].sd == 0.0128
    assert s[0].meter == "000000016050001"
    assert s[0].time == dt.datetime(2017, 4, 17, 15, 30, 55)
    assert relgrav.detect_format(path) == "cg6"
    assert relgrav.reduce(s)[0]["samples"] == 8


def test_cg6_tsoft_blocks(tmp_path):
    header = "/ CG-6 Gravity Survey\n/ Meter: 001\n/ Station: {name}\n/ Column Headers:\n" + "".join(
        f"/ {c}\n" for c in ["Year", "Month", "DayOfMonth", "Hour", "Minute", "Second", "MilliSec",
                             "Latitude(DD)", "Longitude(DD)", "Elevation(m)", "RawGravity(mGals)",
                             "CorrGravity(mGals)"]) + "/ \n"
    row = "2017  7 24  0  {m}  0   0 37.6 -106.6 1996.0 1570.84 {g}\n"
    p = write(tmp_path / "t.DAT", header.format(name="s1") + row.format(m=9, g=1578.47) + row.format(m=10, g=1578.48)
              + header.format(name="s2") + row.format(m=30, g=1577.01))
    s = relgrav.read_cg6(p)
    assert [(x.station, x.value) for x in s] == [("s1", 1578.47), ("s1", 1578.48), ("s2", 1577.01)]
    assert s[2].time == dt.datetime(2017, 7, 24, 0, 30, 0)


def test_plain_csv():
    s = relgrav.read_csv(CSV)
    assert len(s) == 7 and s[1].station == "B" and s[1].time == 0.5 and s[1].sd == 0.005
    assert relgrav.detect_format(CSV) == "csv"


def test_synthetic_files_read_as_burris():
    for k in range(1, 6):
        assert relgrav.detect_format(SYNTHETIC / f"Test{k}.txt") == "burris"


BURRIS_OK = "A abc B7 2020/01/01 10:00:00 2000.5 1 2 3 4 5 6 0 100 30 -100\n"


@pytest.mark.parametrize("reader, text, line, message", [
    ("burris", BURRIS_OK + "A abc B7 2020/01/01 10:00:10 20x0.5 1 2 3 4 5 6 0 100 30 -100\n", 2,
     "field reading: '20x0.5' is not a number"),
    ("burris", BURRIS_OK + "A abc B7 2020/13/01 10:00:10 2000.5 1 2 3 4 5 6 0 100 30 -100\n", 2,
     "field date/time: '2020/13/01 10:00:10' is not a date"),
    ("burris", BURRIS_OK + BURRIS_OK + "A abc B7 2020/01/01 10:00:10 2000.5\n", 3, "expected 15 or 16 fields"),
    ("burris", BURRIS_OK.replace("2000.5", "nan"), 1, "field reading: 'nan' is not a number"),
    ("cg5", "/ CG-5 SURVEY\n 1.0 1.0 0.0 2639.3 0.0x7 0.2 1.7 -2.33 0.054 60 6 05:57:01 41500.2 0.0 2013/09/15\n", 2,
     "field SD: '0.0x7'"),
    ("cg5", "/ CG-5 SURVEY\n 1.0 1.0 0.0 2639.3 0.007 0.2\n", 2, "expected 15 fields"),
    ("cg6", "/\t\tCG-6 Survey\n/Station\tDate\tTime\tCorrGrav\tLine\tStdDev\nS1\t2017-04-17\t15:30:55\tabc\t1\t0.01\n", 3,
     "field CorrGrav: 'abc'"),
    ("cg6", "/ CG-6\nS1 2017-04-17 15:30:55 2066.1\n", 2, "data line before the column header line"),
    ("csv", "station,meter,time,reading\nA,G,0.0,1000\nB,G,yesterday,1001\n", 3, "field time: 'yesterday'"),
    ("csv", "station,meter,time,reading,sd\nA,G,0.0,1000,-1\n", 2, "field sd: '-1' must be positive"),
    ("csv", "station,meter,time\nA,G,0.0\n", 1, "header has no column 'reading'"),
    ("csv", "station,meter,time,reading\nA,G,0.0\n", 2, "expected 4 fields, found 3"),
])
def test_broken_files_name_line_and_field(tmp_path, reader, text, line, message):
    p = write(tmp_path / "broken.txt", text)
    with pytest.raises(relgrav.SurveyFileError) as e:
        relgrav.read_file(p, reader)
    assert e.value.line == line
    assert str(e.value).startswith(f"{p}:{line}: ")
    assert message in str(e.value)


@pytest.mark.parametrize("drop, message", [
    ("Total Uncertainty:", "no 'Total Uncertainty' line"),
    ("Gravity:   ", "no 'Gravity' line"),
])
def test_broken_absolute_reports(tmp_path, drop, message):
    text = (FIELD / "Absolute" / "rg26_2017-12-01.project.txt").read_text(encoding="latin-1")
    lines = [l for l in text.splitlines() if not l.startswith(drop)]
    p = tmp_path / "r.txt"
    p.write_text("\n".join(lines), encoding="latin-1")
    with pytest.raises(relgrav.SurveyFileError, match=message):
        relgrav.read_absolute(p)


def test_absolute_report_with_a_bad_number_names_its_line(tmp_path):
    text = (FIELD / "Absolute" / "rg26_2017-12-01.project.txt").read_text(encoding="latin-1")
    lines = text.splitlines()
    k = next(i for i, l in enumerate(lines) if l.startswith("Gravity:"))
    lines[k] = "Gravity:   97919x7575.92 µGal"
    p = tmp_path / "r.txt"
    p.write_text("\n".join(lines), encoding="latin-1")
    with pytest.raises(relgrav.SurveyFileError) as e:
        relgrav.read_absolute(p)
    assert e.value.line == k + 1 and "field Gravity" in str(e.value)


def test_unrecognised_format(tmp_path):
    p = write(tmp_path / "x.txt", "hello world\n")
    with pytest.raises(relgrav.SurveyFileError, match="format not recognised"):
        relgrav.read_file(p)


def test_a_new_dial_setting_starts_a_new_drift_segment(tmp_path):
    # The meter's range dial is turned between two occupations: the reading
    # offset moves by about the dial step, so the readings after it get their own.
    line = "{st} abc B7 2020/01/01 {t} {v} {dial} 2 3 4 5 6 0 100 30 -100\n"
    rows = [("A", "10:00:00", 2000.50, 2650), ("B", "10:20:00", 2001.60, 2650),
            ("A", "10:40:00", 2098.20, 2750), ("B", "11:00:00", 2099.30, 2750), ("A", "11:20:00", 2098.21, 2750),
            ("B", "11:40:00", 2099.31, 2750), ("A", "12:00:00", 2098.22, 2750)]
    p = write(tmp_path / "b.txt", "".join(line.format(st=s, t=t, v=v, dial=d) for s, t, v, d in rows))
    survey = relgrav.load_survey([p], degree=2)
    assert list(survey.segments) == ["B7 2020-01-01", "B7 2020-01-01 (2)"]
    assert [sg.degree for sg in survey.segments.values()] == [1, 2]
    assert survey.notes == ["segment B7 2020-01-01: readings at 2 times only, drift degree lowered to 1"]
    survey.fix_station("A", 100.0)
    r = survey.adjust()
    assert r.stations["B"].gravity == pytest.approx(101.1, abs=0.01)
    assert r.notes[0].startswith("segment B7 2020-01-01:")


def test_station_coordinates_for_the_network_map(tmp_path):
    b = FIELD / "Burris" / "B44_2017-12-05.txt"
    s = relgrav.load_survey([b])
    assert s.coordinates["rg37"] == (35.142072, -106.669613)
    assert set(s.coordinates) == set(s.stations)
    # The CG-6 sample gives its four stations one position: the survey's, not a map of stations.
    assert relgrav.load_survey([FIELD / "CG-6" / "CG-6_TestData.dat"]).coordinates == {}
    # A position of 0, 0 is a file's blank, not a station in the Gulf of Guinea.
    p = write(tmp_path / "b.txt", "".join(
        f"{n} abc B1 2017/12/05 15:5{k}:20 2769.695 2800 0.482 -0.103 0.005 -0.033 -0.002 0 1600 {pos}\n"
        for k, (n, pos) in enumerate((("A", "0 0"), ("B", "35.1 -106.6"), ("A", "0 0")))))
    assert relgrav.load_survey([p]).coordinates == {"B": (35.1, -106.6)}


HEAD = "station,meter,time,reading,sd"
FULL = "station,meter,time,reading,sd,tide_mgal,height_m,latitude_deg,longitude_deg,elevation_m,pressure_hpa,line,keep"


@pytest.mark.parametrize("text, by_columns", [
    # Read a column at a time: the same samples as line by line.
    (f"{HEAD}\nA,G,2020-01-01T08:00:00,1000.5,0.01\nB,,2020-01-01 08:10:00,1001,\n", True),
    (f"# a comment\n\n{HEAD}\n\nA,G,8.0,1000.5,0.01\n# between\n ,  \nB,G, 8.25 ,-3e2,1e-3\n", True),
    (f"{FULL}\nA,G,2020-01-01T08:00:00,1000.5,0.01,0.1,1.2,35.1,-106.6,1500,850,L1,1\n"
     "B,G,2020-01-01T08:10:00,1001,,,,,,,,,0\n", True),
    (f"{HEAD}\nA , G,8.0, 1000,0.01\nB\u00a0,G,9.0,1000,\t0.01\n", True),   # blanks about the fields
    (f"{HEAD}\nA,G,2020-01-01T08:00:00Z,1000,0.01\nB,G,2020-01-01 08:10:00Z,1.5e3,.5\n", True),  # all in UTC
    (f"{HEAD}\nA,G,8.0,1000,0.01\n,,,,\nB,G,9.0,+1000.,0.01\n", True),       # a line of commas only
    (f"{HEAD}\nA,G,2020-01-01T08:00:00Z,1000,0.01\nB,G,2020-01-01T08:10:00,1000,0.01\n", False),
    (f"{HEAD}\nA,G,2020-01-01T08:00:00,1000,0.01\nB,G,2020-01-01T08:1O:00,1000,0.01\n", False),
    (f"{HEAD}\nA,G,8.0,1000,0.01\nB,G,9.0,1_000,0.01\n", False),
    (f"{HEAD}\nA,G,8.0,1000,0.01\nB,G,9.0,1e5e,0.01\n", False),
    (f"{HEAD}\nA,G,8.0,1000,0.01\nB,G,9.0,\u0661\u0662,0.01\n", False),
    (f"{HEAD}\nA,G,00010102,1000,0.01\n", False),        # eight digits: a date to fromisoformat
    (f"{HEAD}\nA,G,8.0,1000,0.01\nB,G,9.0,1000\n", False),
    # Read line by line: quotes, zones, fractions of a second, mixed kinds, anything refused.
    (f'{HEAD}\n"A, east",G,8.0,1000,0.01\n', False),
    (f"{HEAD}\nA,G,2020-01-01T08:00:00+01:00,1000,0.01\n", False),
    (f"{HEAD}\nA,G,2020-01-01T08:00:00.5,1000,0.01\n", False),
    (f"{HEAD}\nA,G,8.0,1000,0.01\nB,G,2020-01-01T08:00:00,1000,0.01\n", False),
    (f"{HEAD}\nA,G,8.0,1000,0.01\nB,G,9.0,1e400,0.01\n", False),
    (f"{HEAD}\nA,G,8.0,1000,0.01\nB,G,9.0,1000,0\n", False),
    (f"{HEAD}\nA,G,8.0,1000,0.01\n,G,9.0,1000,0.01\n", False),
])
def test_csv_by_columns_gives_what_line_by_line_gives(tmp_path, text, by_columns):
    from relgrav.readers.csvfile import _read_columns, _read_lines
    path = write(tmp_path / "s.csv", text)
    lines = relgrav.readers.open_text(path)
    fast = _read_columns(path, lines)
    assert (fast is not None) == by_columns
    try:
        slow = _read_lines(path, lines)
    except relgrav.InputFileError as exc:
        with pytest.raises(relgrav.InputFileError) as got:
            relgrav.read_csv(path)
        assert str(got.value) == str(exc)
    else:
        assert relgrav.read_csv(path) == slow
        if by_columns:
            assert fast.records() == slow


@pytest.mark.parametrize("options", [{}, {"keep_samples": True}, {"drop_first": 1}, {"max_rejected": 2},
                                     {"exclude": ["s.csv:3"]}])
@pytest.mark.parametrize("second", ["08:05", "08:40"])     # one occupation of two samples, or none
def test_a_csv_file_read_as_columns_gives_the_survey_its_records_give(tmp_path, monkeypatch, options, second):
    # Instrument heights (a correction to the reference height), a sample not kept, an sd not given
    # and an occupation of two samples or only of one each: every path of the reduction and
    # correction, by columns and by records, must make the same readings.
    from relgrav import load, pipeline
    from relgrav.plan import Plan
    from relgrav.readers.records import SampleColumns, sample_records
    path = write(tmp_path / "s.csv", "station,meter,time,reading,sd,height_m,keep\n"
                 f"A,G,2020-01-01T08:00:00,1000.0,0.01,0.21,1\nA,G,2020-01-01T{second}:00,1000.02,,0.21,1\n"
                 "B,G,2020-01-01T09:00:00,1002.5,0.02,,1\nB,G,2020-01-01T09:50:00,1002.6,0.02,0.3,0\n"
                 "C,G,2020-01-01T10:40:00,999.0,0.01,0.25,1\nA,G,2020-01-01T11:30:00,1000.1,0.01,0.21,1\n")
    monkeypatch.chdir(tmp_path)
    plan = Plan.from_options({"files": ["s.csv"], "drift_degree": 1, **options})
    assert isinstance(load.read_samples("s.csv"), SampleColumns)
    by_columns, _ = pipeline.read(plan)
    read = load.read_samples
    monkeypatch.setattr(load, "read_samples", lambda *a: sample_records(read(*a)))
    by_records, _ = pipeline.read(plan)
    assert [vars(r) for r in by_columns.readings] == [vars(r) for r in by_records.readings]
    assert by_columns.notes == by_records.notes and by_columns.reductions.stations == by_records.reductions.stations
    assert options == {"drop_first": 1} or by_columns.readings[0].value != 1000.0   # to the reference height


def test_the_collector_is_on_again_after_a_read_that_fails(tmp_path):
    import gc
    path = write(tmp_path / "s.csv", f"{HEAD}\nA,G,8.0,1000,0.01\nB,G,9.0,oops,0.01\n")
    with pytest.raises(relgrav.InputFileError, match=r"s\.csv:3: field reading"):
        relgrav.read_csv(path)
    assert gc.isenabled()
    gc.disable()
    try:
        relgrav.reduce(relgrav.read_csv(write(tmp_path / "t.csv", f"{HEAD}\nA,G,8.0,1000,0.01\n")))
        assert not gc.isenabled()          # left as the caller had it
    finally:
        gc.enable()


def test_occupations_of_one_sample_reduce_as_longer_ones_do():
    # A file of single samples takes a shortcut through the reduction; a file that also holds one
    # occupation of three samples does not.  The single samples must come out the same either way:
    # the sd floor, the scale and addition, a sample without sd, one not kept, one with too many
    # rejected cycles, one excluded.
    t0 = dt.datetime(2020, 1, 1, 8)
    rows = [("A", 0.004, True, None), ("B", None, True, 2), ("A", 0.02, False, None), ("C", 0.01, True, 9),
            ("B", 0.0, True, None), ("D", 0.003, True, None)]
    singles = [relgrav.Sample(st, "M", t0 + dt.timedelta(minutes=40 * k), 100.0 + k, sd, f"f:{k + 1}", keep=keep,
                              rejected=rej) for k, (st, sd, keep, rej) in enumerate(rows)]
    last = t0 + dt.timedelta(hours=10)
    longer = singles + [relgrav.Sample("E", "M", last + dt.timedelta(minutes=k), 200.0 + k, 0.01, f"f:{9 + k}")
                        for k in range(3)]
    options = dict(floor=0.005, factor=2.0, additive=0.001, max_rejected=5,
                   exclude=lambda s: "by hand" if s.station == "D" else "")
    fast, general = relgrav.reduce(singles, **options), relgrav.reduce(longer, **options)
    assert fast == general[:-1] and general[-1]["samples"] == 3
    assert [(r["station"], r["sd"], r["left_out"]) for r in fast] == [
        ("A", 2.0 * 0.004 + 0.001, ""), ("B", 0.005, ""), ("B", 0.005, ""), ("D", 2.0 * 0.003 + 0.001, "by hand")]
    # Every sample its own reading: the same records, sources and order.
    kept = relgrav.reduce(longer, keep_samples=True, **options)
    assert kept[:4] == fast and [r["source"] for r in kept[4:]] == ["f:9", "f:10", "f:11"]
