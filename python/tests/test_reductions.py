import datetime as dt
import math

import numpy as np
import pytest

import relgrav
from conftest import FIELD, TOP, write
from relgrav.cli import main
from relgrav.corrections import read_stations, solid_tide
from relgrav.readers import NOT_STATED, UTC
from relgrav import corrections
from relgrav.reductions import Reductions, absolute_at_reference, correct_samples

SHARED = TOP.parent / "shared" / "data"
PYGRAV = SHARED / "pygrav-testcase-2013" / "preprocessed"
CG5_FILE = SHARED / "gsadjust-field" / "CG-5" / "CG-5_TestData.txt"
BLQ = """$$ made-up gravity loading
$$ AMPLITUDES (uGal)
$$ Gravity is defined positive upwards.
$$ END HEADER
  TEST
  0.0 10.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0
  0.0 30.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0 0.0
"""

# Two readings at A and B, 2013-09-15 06:00 UTC; the meter's tide (0.040 mGal) is in the reading.
SURVEY = ("station,meter,time,reading,tide_mgal,height_m,latitude_deg,longitude_deg,elevation_m,pressure_hpa\n"
          "A,M,2013-09-15T06:00:00Z,100.000,0.040,{h},9.7,1.6,0,1023.25\n"
          "B,M,2013-09-15T06:00:00Z,101.000,0.040,{h},9.7,1.6,0,1023.25\n")


def load(tmp, h="", red=None, **extra):
    path = write(tmp / "s.csv", SURVEY.format(h=h))
    s = relgrav.load_survey([path], reductions=red or Reductions(**extra), degree=0)
    return np.array([r.value for r in s.readings]) - np.array([100.0, 101.0]), s


def at_six():
    return np.datetime64("2013-09-15T06:00")


# Each correction off, on, and from a file: (case, height column, options, files, expected change in mGal)
CASES = [
    ("tide off (meter's)", "", {}, {}, 0.0),
    ("tide own", "", {"tide": "own"}, {},
     lambda: -0.040 + solid_tide(at_six(), 9.7, 1.6, 0.0, 1.16)[0]),
    # A series of 10 and 30 µGal around the reading: 20 µGal in place of the meter's 40.
    ("tide file", "", {"tide": "file"}, {"tide": "time,correction_uGal\n2013-09-15T05:00,10\n2013-09-15T07:00,30\n"},
     -0.020),
    # S2 of 10 µGal lagging 30 degrees, argument 180 degrees at 06:00 UT: 10 cos 150 µGal.
    ("ocean from BLQ", "", {"ocean_map": {"*": "TEST"}}, {"ocean": BLQ}, -0.010 * math.sqrt(3) / 2),
    # 10 hPa above normal at sea level with -0.3 µGal/hPa: +3 µGal.
    ("pressure column", "", {"pressure": "column"}, {}, 0.003),
    ("pressure series", "", {"pressure": "series"}, {"pressure": "time,pressure_hPa\n2013-09-15T05:00,1003.25\n"
                                                                 "2013-09-15T07:00,1003.25\n"}, -0.003),
    ("heights off", "", {}, {}, 0.0),
    # 0.2 m above the mark along -0.3086 mGal/m: +61.72 µGal at the mark.
    ("height from the reading file", "0.2", {}, {}, 0.06172),
    ("height from --reading-height", "", {"reading_height_m": 0.2}, {}, 0.06172),
    # Station file: 0.5 m sensor, gradient -0.25 mGal/m, reduced to 0.1 m: +0.1 mGal (it overrides --reading-height).
    ("height from the station file", "", {"reading_height_m": 0.2},
     {"stations": "station,instrument_height_m,gradient_mgal_per_m,reference_height_m\nA,0.5,-0.25,0.1\nB,0.5,-0.25,0.1\n"},
     0.1),
]


@pytest.mark.parametrize("case,h,options,files,expected", CASES, ids=[c[0] for c in CASES])
def test_each_correction_off_on_and_from_a_file(tmp, case, h, options, files, expected):
    red = Reductions(**options)
    if "tide" in files:
        red.tide_series = corrections.read_tide_csv(write(tmp / "t.csv", files["tide"]))
    if "ocean" in files:
        red.ocean = corrections.read_blq(write(tmp / "o.blq", files["ocean"]))
    if "pressure" in files:
        red.pressure_series = {"*": corrections.read_pressure_csv(write(tmp / "p.csv", files["pressure"]))
                               + ("p.csv",)}
    if "stations" in files:
        red.stations = read_stations(write(tmp / "st.csv", files["stations"]))
    got, s = load(tmp, h, red)
    want = expected() if callable(expected) else expected
    assert got == pytest.approx([want, want], abs=1e-9)
    assert s.reductions.active == (want != 0.0)


def test_report_states_heights_and_gradients(tmp):
    path = write(tmp / "s.csv", "station,meter,time,reading,sd,height_m\n"
                 "A,M,1,100.0,0.01,0.2\nB,M,2,101.0,0.01,0.3\nA,M,3,100.0,0.01,0.2\nB,M,4,101.01,0.01,0.3\n")
    s = relgrav.load_survey([path], reductions=Reductions(reference_height_m=0.1), degree=1)
    s.fix_station("A", 100.0)
    text = s.adjust().report()
    assert "Corrections and heights" in text
    assert "normal free-air" in text and "0.200" in text and "0.300" in text and "-0.3086" in text
    path = write(tmp / "p.csv", "station,meter,time,reading,sd\nA,M,1,100.0,0.01\nB,M,2,101.0,0.01\n"
                 "A,M,3,100.0,0.01\nB,M,4,101.01,0.01\n")
    plain = relgrav.load_survey([path], reductions=Reductions(), degree=1)
    plain.fix_station("A", 100.0)
    assert "Corrections and heights" not in plain.adjust().report()


def test_heights_per_sample_from_the_sample_the_station_file_or_the_default(tmp):
    # A: own heights (two of them, one repeated, in an unsorted order), else the station file's 0.5 m;
    # B: no station row, so the default 0.2 m; C: the station file's gradient and reference height.
    red = Reductions(reading_height_m=0.2, stations=read_stations(write(
        tmp / "st.csv", "station,instrument_height_m,gradient_mgal_per_m,reference_height_m\n"
        "A,0.5,,\nC,,-0.25,0.1\n")))
    t = dt.datetime(2020, 1, 1)
    heights = [("A", 0.3), ("B", None), ("A", None), ("C", None), ("A", 0.3), ("A", 0.1)]
    samples = [relgrav.Sample(n, "M", t, 10.0, height_m=h) for n, h in heights]
    log = relgrav.reductions.ReductionLog()
    out = correct_samples(samples, red, "x", (), log)
    used = [0.3, 0.2, 0.5, 0.2, 0.3, 0.1]
    grad = [-0.3086, -0.3086, -0.3086, -0.25, -0.3086, -0.3086]
    ref = [0.0, 0.0, 0.0, 0.1, 0.0, 0.0]
    assert [s.value for s in out] == [10.0 + g * (r - h) for g, r, h in zip(grad, ref, used)]
    assert list(log.stations) == ["A", "B", "C"]
    assert [log.stations[n].heights_m for n in "ABC"] == [(0.1, 0.3, 0.5), (0.2,), (0.2,)]
    assert (log.stations["C"].gradient, log.stations["C"].reference_m) == (-0.25, 0.1)


def test_absolute_values_carried_to_the_reference_height(tmp):
    path = FIELD / "Absolute" / "rg57_2017-12-01.project.txt"
    at_mark = relgrav.read_absolute(path, 0.0)
    red = Reductions(reference_height_m=0.5)
    a = absolute_at_reference(path, red)
    assert a.gravity - at_mark.gravity == pytest.approx(at_mark.gradient * 50.0 / 1000.0, abs=1e-9)
    # The reading at the mark of a meter 0.5 m up meets the absolute value carried there: same gradient.
    sample = relgrav.Sample("rg57", "M", dt.datetime(2017, 12, 5), 10.0, height_m=0.0)
    out = correct_samples([sample], red, "x", [at_mark])
    assert out[0].value - 10.0 == pytest.approx(at_mark.gradient * 0.1 * 0.5, abs=1e-12)


def test_clock_must_be_known_for_the_own_tide():
    s = relgrav.Sample("A", "M", dt.datetime(2013, 9, 15, 7), 100.0, tide=0.04, tide_applied=True,
                       latitude=9.7, longitude=1.6, elevation_m=0.0)
    assert s.time_zone == NOT_STATED
    with pytest.raises(relgrav.SurveyError, match="--utc-offset"):
        correct_samples([s], Reductions(tide="own"), "f.txt")
    # Local time one hour ahead of UTC: the tide of 06:00 UTC.
    got = correct_samples([s], Reductions(tide="own", utc_offset_h=1.0), "f.txt")[0].value
    assert got == pytest.approx(100.0 - 0.04 + solid_tide(at_six(), 9.7, 1.6, 0.0)[0], abs=1e-12)


def test_meter_tide_removed_only_where_the_file_says(tmp):
    base = dict(time_zone=UTC, latitude=9.7, longitude=1.6, tide=0.04)
    own = Reductions(tide="own")
    mine = solid_tide(at_six(), 9.7, 1.6, 0.0)[0]
    t = dt.datetime(2013, 9, 15, 6)
    applied = correct_samples([relgrav.Sample("A", "M", t, 100.0, tide_applied=True, **base)], own, "f")[0]
    not_applied = correct_samples([relgrav.Sample("A", "M", t, 100.0, tide_applied=False, **base)], own, "f")[0]
    assert (applied.value, not_applied.value) == pytest.approx((100.0 - 0.04 + mine, 100.0 + mine), abs=1e-12)
    silent = relgrav.Sample("A", "M", t, 100.0, **base)
    with pytest.raises(relgrav.SurveyError, match="--meter-tide-applied"):
        correct_samples([silent], own, "f")
    red = Reductions(tide="own", meter_tide_applied=True)
    assert correct_samples([silent], red, "f")[0].value == pytest.approx(applied.value, abs=1e-12)


@pytest.mark.parametrize("path,zone,applied,has_height,has_position", [
    (FIELD / "Burris" / "B44_2017-12-05.txt", NOT_STATED, True, True, True),
    (FIELD / "CG-6" / "CG-6_TestData.dat", NOT_STATED, True, True, True),
    (CG5_FILE, UTC, True, False, True),
])
def test_readers_record_clock_tide_height_and_position(path, zone, applied, has_height, has_position):
    if not path.exists():
        pytest.skip("shared data absent")
    s = relgrav.read_file(path)
    first = s[0]
    assert (first.time_zone, first.tide_applied) == (zone, applied)
    assert all(x.tide is not None for x in s)
    assert (first.height_m is not None) == has_height
    assert (first.latitude is not None and first.longitude is not None) == has_position


CFILE = ("     1 2639.321 0.009  60    1\t0.1\t1.8\t-2.32\t0.040\t258\t339.000 150913 053922   0  0.000  -0.0060    0\n"
         "     1 2639.323 0.007  60    9\t0.1\t1.8\t-2.32\t0.041\t258\t340.000 150913 054031   0  0.000  -0.0050    1\n"
         "     1 2639.325 0.010  60    0\t0.1\t1.7\t-2.32\t0.042\t258\t341.000 150913 054137   0  0.000  -0.0050    1\n"
         "     1 2639.327 0.007  60    3\t0.1\t1.8\t-2.32\t0.043\t258\t342.000 150913 054243   0  0.000  -0.0040    1\n"
         "    16 2641.452 0.009  60    4\t0.8\t1.0\t-2.27\t0.093\t258\t406.000 150913 064644   0  0.000   2.1250    1\n")


@pytest.mark.parametrize("options,values", [
    ({}, [(2639.323 + 2639.325 + 2639.327) / 3, 2641.452]),                  # the keep flag
    ({"drop_first": 2}, [(2639.325 + 2639.327) / 2]),                      # then the first two of each
    ({"max_rejected": 5}, [(2639.325 + 2639.327) / 2, 2641.452]),          # REJ 9 left out
])
def test_cfile_keep_flag_rejections_and_first_samples(tmp, options, values):
    path = write(tmp / "fn111c13.258.txt", CFILE)
    assert relgrav.detect_format(path) == "cg5c"
    samples = relgrav.read_file(path)
    assert [x.keep for x in samples] == [False, True, True, True, True]
    assert samples[0].time == dt.datetime(2013, 9, 15, 5, 39, 22) and samples[0].line == path.name
    got = relgrav.reduce(samples, **options)
    assert [r["value"] for r in got] == pytest.approx(values, abs=1e-9)


def test_segments_by_line_day_tare_and_degree(tmp):
    rows = ["station,meter,time,reading,sd,line"]
    for k, (t, line) in enumerate([("2013-09-15T06:00", 1), ("2013-09-15T07:00", 1), ("2013-09-15T08:00", 2),
                                   ("2013-09-15T09:00", 2), ("2013-09-16T06:00", 2), ("2013-09-16T07:00", 2),
                                   ("2013-09-16T08:00", 2)]):
        rows.append(f"{'AB'[k % 2]},M,{t},{100 + k % 2},0.01,{line}")
    path = write(tmp / "l.csv", "\n".join(rows) + "\n")

    def segments(**kw):
        s = relgrav.load_survey([path], reductions=Reductions(), degree=1, **kw)
        return [len([r for r in s.readings if r.segment == n]) for n in s.segments], s

    assert segments()[0] == [4, 3]                                      # the night's pause
    assert segments(segment_by=("line",))[0] == [2, 5]
    assert segments(segment_by=("line", "day"))[0] == [2, 2, 3]
    assert segments(segment_by=(), tares=[("M", dt.datetime(2013, 9, 15, 8, 30))])[0] == [3, 4]
    counts, s = segments(segment_degrees={"M 2013-09-16": 0})
    assert s.segments["M 2013-09-16"].degree == 0 and s.segments["M 2013-09-15"].degree == 1
    with pytest.raises(relgrav.PlanError, match="no such segment"):
        segments(segment_degrees={"nope": 0})


def test_drift_degree_zero_from_the_command_line(tmp, capsys):
    path = write(tmp / "z.csv", "station,meter,time,reading,sd\nA,M,1,100.0,0.01\nB,M,2,101.0,0.01\n"
                 "A,M,3,100.002,0.01\nB,M,4,101.001,0.01\n")
    # Four readings fit to 1 µGal against sds of 10 µGal: T below the lower bound is a note, not a failure.
    assert main(["adjust", str(path), "--fix", "A", "100", "--drift-degree", "0"]) == 0
    out = capsys.readouterr().out
    # Offset only: B is the mean of the two differences 1.000 and 0.999.
    assert "100.9995" in out and "d1" in out


def lsresults(day):
    path = next((PYGRAV / day).glob("LSresults_tot_*.dat"))
    final = path.read_text().split("Final results")[1].split("Drift values")[0]
    return {f[0]: (float(f[1]), float(f[2])) for f in (l.split() for l in final.splitlines())
            if len(f) == 3 and f[0].isdigit()}


@pytest.mark.parametrize("day,within", [("2013-09-15", 1.0), ("2013-09-19", 2.0), ("2013-09-21", 2.0),
                                        ("2013-09-23", 2.0)])
def test_pygrav_cfiles_agree_with_its_least_squares_results(day, within):
    if not PYGRAV.exists():
        pytest.skip("shared data absent")
    files = sorted((PYGRAV / day).glob("fn*c13.*.txt"))
    s = relgrav.load_survey(files, segment_by=("line",), degree=1)
    assert len(s.segments) == len(files) == 4              # one loop per file
    s.add_absolute("1", 0.0, 0.001)                         # as the test case's tunnel.abs
    r = s.adjust()
    ref = lsresults(day)
    assert len(ref) == 15 and set(ref) <= set(r.stations)
    z = {n: (r.stations[n].gravity - g) / math.hypot(r.stations[n].sd, sd) for n, (g, sd) in ref.items()}
    assert max(abs(v) for v in z.values()) <= within, z


def test_meter_ocean_load_replaced_not_doubled(tmp):
    path = SHARED / "gsadjust-field" / "CG-6" / "CG-6_TsoftFormat.DAT"
    if not path.exists():
        pytest.skip("shared data absent")
    samples = relgrav.read_file(path)
    first = samples[0]
    assert first.tide_applied is True and first.ocean_load == pytest.approx(-0.001842616)
    assert first.height_m is not None and first.latitude == pytest.approx(37.6316348)
    blq = corrections.read_blq(write(tmp / "o.blq", BLQ))
    red = Reductions(ocean=blq, ocean_map={"*": "TEST"}, utc_offset_h=0.0)
    got = correct_samples([first], red, "f")[0].value
    t = np.datetime64(first.time, "ns")
    assert got == pytest.approx(first.value - first.ocean_load + corrections.ocean_loading(t, blq["TEST"])[0]
                                + corrections.height_correction(first.height_m)[()], abs=1e-12)


CLI_SURVEY = ("station,meter,time,reading,sd\n" + "".join(
    f"{'AB'[k % 2]},M,2013-09-15T{6 + k:02d}:00:00,{100 + k % 2 + 0.001 * k},0.01\n" for k in range(6)))


@pytest.mark.parametrize("extra,status,text", [
    (["--tide", "file", "--tide-file", "{t}", "--meter-tide-applied", "no", "--utc-offset", "0",
      "--ocean-loading", "{o}", "--ocean-station", "*=TEST", "--pressure-series", "*={p}", "--stations", "{s}",
      "--tare", "M", "2013-09-15T09:30", "--drift-degree", "0"], 0, "earth tide file, clock not stated, taken as UTC+0 h"),
    (["--tide", "own", "--meter-tide-applied", "no"], 1, "--utc-offset"),
    (["--tide", "own", "--meter-tide-applied", "no", "--utc-offset", "0"], 1, "latitude and longitude"),
    (["--tide-for", "{c}", "moon"], 2, "choose one of meter, own, file"),
    (["--ocean-loading", "{o}", "--utc-offset", "0"], 1, "--ocean-station"),
    (["--segment-degree", "nope", "1"], 2, "no such segment"),
])
def test_command_line_options(tmp, capsys, extra, status, text):
    files = {"c": write(tmp / "s.csv", CLI_SURVEY),
             "t": write(tmp / "t.csv", "time,correction_mGal\n2013-09-15T00:00,0.01\n2013-09-16T00:00,0.03\n"),
             "o": write(tmp / "o.blq", BLQ),
             "p": write(tmp / "p.csv", "time,pressure_hPa\n2013-09-15T00:00,1000\n2013-09-16T00:00,1010\n"),
             "s": write(tmp / "st.csv", "station,elevation_m,reference_height_m\nA,100,0.1\nB,120,0.1\n")}
    args = ["adjust", str(files["c"]), "--fix", "A", "100"] + [x.format(**files) for x in extra]
    assert main(args) == status
    out = capsys.readouterr()
    assert text in (out.out if status == 0 else out.err)
    if status == 0:
        assert "ocean loading from" in out.out and "air pressure (series)" in out.out
        assert "M 2013-09-15 (2)" in out.out         # the tare's new offset


def test_station_file_position_over_the_files(tmp):
    red = Reductions(tide="own", stations=read_stations(write(tmp / "s.csv", "station,latitude_deg,longitude_deg\n"
                                                                              "A,45,7\n")))
    s = relgrav.Sample("A", "M", dt.datetime(2013, 9, 15, 6), 100.0, time_zone=UTC, tide=0.0, tide_applied=True,
                       latitude=9.7, longitude=1.6)
    got = correct_samples([s], red, "f")[0].value
    assert got == pytest.approx(100.0 + solid_tide(at_six(), 45.0, 7.0, 0.0)[0], abs=1e-12)
