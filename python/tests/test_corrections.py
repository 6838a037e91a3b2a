import datetime as dt
from pathlib import Path

import numpy as np
import pytest

from conftest import FIELD, TOP, write
from relgrav.corrections import (heights, ocean, read_blq, ocean_loading,
                                 solid_tide, read_tsf, read_tide_csv, tide_at, read_stations,
                                 height_correction, reduce_to_height, pressure_correction,
                                 normal_pressure, read_pressure_csv, read_pressure_tsf, pressure_at)
from relgrav.errors import InputFileError

SHARED = TOP.parent / "shared" / "data"
CG5_FILE = SHARED / "gsadjust-field" / "CG-5" / "CG-5_TestData.txt"
BLQ_FILE = SHARED / "pygrav-testcase-2013" / "oceantidal.txt"


# --- tide columns of the meters' own files: times UTC, tide in mGal as added to the reading

def burris_tide(path):
    rows = []
    for line in Path(path).read_text().splitlines():
        f = line.split()
        if len(f) == 15:  # no operator field
            f.insert(1, "")
        if len(f) != 16:
            continue
        rows.append((dt.datetime.strptime(f[3] + " " + f[4], "%Y/%m/%d %H:%M:%S"),
                     float(f[8]), float(f[14]), float(f[15]), float(f[13])))
    return rows


def cg6_tide(path):
    rows = []
    for line in Path(path).read_text().splitlines():
        if not line.strip() or line.startswith("/"):
            continue
        f = line.split("\t")
        rows.append((dt.datetime.strptime(f[1] + " " + f[2], "%Y-%m-%d %H:%M:%S"),
                     float(f[11]), float(f[17]), float(f[18]), float(f[19])))
    return rows


def cg5_tide(path):
    # One survey position in the header (LAT 9.7 N, LONG 1.6 E, GMT DIFF 0).
    rows = []
    for line in Path(path).read_text().splitlines():
        f = line.split()
        if line.startswith("/") or len(f) != 15:
            continue
        rows.append((dt.datetime.strptime(f[14] + " " + f[11], "%Y/%m/%d %H:%M:%S"),
                     float(f[8]), 9.7, 1.6, 0.0))
    return rows


def tide_rms_ugal(rows, factor):
    t, col, lat, lon, h = zip(*rows)
    mine = solid_tide(list(t), np.array(lat), np.array(lon), np.array(h), factor)
    return float(np.sqrt(np.mean((mine - np.array(col)) ** 2))) * 1000.0


TIDE_FILES = [(burris_tide, FIELD / "Burris" / name, 1.20) for name in
              ("B44_2017-12-05.txt", "B44_2018-02-27.txt", "B108_2017-12-05.txt", "B108_2018-02-27.txt")]
TIDE_FILES += [(cg6_tide, FIELD / "CG-6" / "CG-6_TestData.dat", 1.16), (cg5_tide, CG5_FILE, 1.16)]


@pytest.mark.parametrize("reader,path,factor", TIDE_FILES, ids=[p.name for _, p, _ in TIDE_FILES])
def test_tide_matches_meter_columns(reader, path, factor):
    if not path.exists():
        pytest.skip(f"{path} not present")
    rows = reader(path)
    assert len(rows) > 40
    # The meters round to 1 µGal; a wrong sign, time zone or longitude sense gives tens of µGal.
    assert tide_rms_ugal(rows, factor) <= 1.0


def test_tide_times_scalars_and_zones_agree():
    naive = dt.datetime(2017, 12, 5, 16, 0, 0)
    aware = dt.datetime(2017, 12, 5, 9, 0, 0, tzinfo=dt.timezone(dt.timedelta(hours=-7)))
    values = [solid_tide(x, 35.14, -106.67, 1600.0) for x in
              (naive, aware, np.datetime64("2017-12-05T16:00:00"),
               np.array(["2017-12-05T16:00"], dtype="datetime64[m]"))]
    for v in values:
        assert v.shape == (1,) and v[0] == pytest.approx(values[0][0], abs=1e-12)
    # Off and scaling: the factor multiplies the rigid-earth value.
    assert solid_tide(naive, 35.14, -106.67, 1600.0, factor=0.0)[0] == 0.0
    assert solid_tide(naive, 35.14, -106.67, 1600.0, 1.2)[0] == pytest.approx(
        values[0][0] / 1.16 * 1.2, rel=1e-12)


def test_tide_range_over_a_month_is_plausible():
    t = np.arange("2017-12-01", "2018-01-01", np.timedelta64(10, "m"), dtype="datetime64[m]")
    g = solid_tide(t, 0.0, 0.0, 0.0, 1.16)
    # The equatorial tide spans a little under 0.3 mGal peak to peak.
    assert 0.2 < g.max() - g.min() < 0.33


TSF = """[TSF-file] v01.0

[TIMEFORMAT] DATETIME

[INCREMENT] 3600

[CHANNELS]
  Site:Model:Tide
  Site:Baro:Pressure

[UNITS]
  nm/s^2
  hPa

[UNDETVAL] 9999.999

[COMMENT]
  made up

[DATA]
2013 09 15 00 00 00   100.0   1010.0
2013 09 15 01 00 00   300.0   1012.0
2013 09 15 02 00 00  9999.999 1014.0
2013 09 15 03 00 00   500.0  9999.999
"""


@pytest.mark.parametrize("channel,kind,at,expected_mgal", [
    ("Tide", "correction", "2013-09-15T00:30", 0.0200),     # 200 nm/s^2 halfway
    (1, "signal", "2013-09-15T00:15", -0.0150),
    ("site:model:tide", "correction", "2013-09-15T01:00", 0.0300),
])
def test_tsf_tide(tmp, channel, kind, at, expected_mgal):
    path = write(tmp / "t.tsf", TSF)
    series = read_tsf(path, channel, kind=kind)
    assert np.isnan(series[1][2])
    got = tide_at(series, np.datetime64(at), source=str(path))
    assert got[0] == pytest.approx(expected_mgal, abs=1e-12)


@pytest.mark.parametrize("at,text", [
    ("2013-09-14T23:59", "outside the series"),
    ("2013-09-15T03:00:01", "outside the series"),
    ("2013-09-15T01:30", "undetermined"),
])
def test_tsf_interpolation_refuses(tmp, at, text):
    path = write(tmp / "t.tsf", TSF)
    with pytest.raises(InputFileError, match=text):
        tide_at(read_tsf(path, "Tide", kind="correction"), np.datetime64(at), str(path))


@pytest.mark.parametrize("edit,args,text,line", [
    (lambda s: s.replace("nm/s^2", "m/s"), ("Tide",), "not a gravity unit", None),
    (lambda s: s, (None,), "2 channels", None),
    (lambda s: s, (3,), "does not exist", None),
    (lambda s: s, ("Gravity",), "no channel", None),
    (lambda s: s.replace("300.0   1012.0", "300.0"), ("Tide",), "found 7 fields", 22),
    (lambda s: s.replace("2013 09 15 01", "2013 09 14 01"), ("Tide",), "do not increase", 22),
    (lambda s: s.replace("[UNITS]\n  nm/s^2\n", "[UNITS]\n"), ("Tide",), "2 channels, \\[UNITS\\] 1", None),
    (lambda s: s.replace("[TSF-file]", "[TSF]"), ("Tide",), "not a TSF file", 1),
])
def test_tsf_errors(tmp, edit, args, text, line):
    path = write(tmp / "t.tsf", edit(TSF))
    with pytest.raises(InputFileError, match=text) as err:
        read_tsf(path, *args, kind="correction")
    if line is not None:
        assert err.value.line == line


def test_tsf_pressure_channel(tmp):
    path = write(tmp / "t.tsf", TSF)
    series = read_pressure_tsf(path, "Pressure")
    assert pressure_at(series, np.datetime64("2013-09-15T01:30"))[0] == pytest.approx(1013.0)


@pytest.mark.parametrize("header,scale", [("correction_uGal", 1e-3), ("correction [µGal]", 1e-3),
                                          ("correction (mGal)", 1.0), ("correction_nm/s^2", 1e-4)])
def test_csv_tide_units(tmp, header, scale):
    path = write(tmp / "t.csv", f"# tide\ntime,{header}\n2013-09-15T00:00:00,10\n2013-09-15 00:10:00,20\n")
    series = read_tide_csv(path)
    got = tide_at(series, [dt.datetime(2013, 9, 15, 0, 5)])
    assert got[0] == pytest.approx(15.0 * scale, rel=1e-12)


@pytest.mark.parametrize("text,msg,line", [
    ("time,correction_m/s\n2013-09-15T00:00,1\n", "not a gravity unit", 1),
    ("time,correction\n2013-09-15T00:00,1\n", "with its unit", 1),
    ("time,correction_mGal\n2013-09-15T00:00,x\n", "not a number", 2),
    ("time,correction_mGal\n15/09/2013,1\n", "not ISO 8601", 2),
    ("time,correction_mGal\n2013-09-15T00:00,1\n2013-09-15T00:00,2\n", "do not increase", 3),
    ("time,correction_mGal\n2013-09-15T00:00,nan\n", "not finite", 2),
])
def test_csv_tide_errors(tmp, text, msg, line):
    path = write(tmp / "t.csv", text)
    with pytest.raises(InputFileError, match=msg) as err:
        read_tide_csv(path)
    assert err.value.line == line


# --- ocean loading

BLQ_HEAD = """$$ made-up gravity loading
$$ COLUMN ORDER:  M2  S2  N2  K2  K1  O1  P1  Q1  MF  MM SSA
$$ ROW ORDER:
$$ AMPLITUDES (uGal)
$$   GRAV
$$ PHASES (degrees)
$$   GRAV
$$ Gravity is defined positive upwards.
$$ END HEADER
"""


def blq_row(values):
    return " ".join(f"{v:8.3f}" for v in values) + "\n"


def one_constituent(name, amp, phase):
    a, p = [0.0] * 11, [0.0] * 11
    k = ocean.CONSTITUENTS.index(name)
    a[k], p[k] = amp, phase
    return "  TEST\n$$ TEST, GRAV lon/lat: 0 0 0\n" + blq_row(a) + blq_row(p)


@pytest.mark.parametrize("name,amp_ugal,phase,when,nodal,expected_mgal", [
    # S2's argument is 30 degrees per UT hour: 180 at 06:00; cos(180 - 30) * 10 µGal.
    ("S2", 10.0, 30.0, "2013-09-15T06:00", True, -0.010 * np.sqrt(3) / 2),
    ("S2", 10.0, 30.0, "2013-09-15T06:00", False, -0.010 * np.sqrt(3) / 2),
    # K1's argument is 15 UT + h + 90; at J2000.0 the Sun's mean longitude is 280.466 deg.
    ("K1", 5.0, 0.0, "2000-01-01T12:00", False, 0.005 * np.cos(np.radians(180 + 280.466 + 90))),
    # Ssa's argument is 2h: 2 * 280.466 deg at J2000.0, lag 60 deg.
    ("Ssa", 2.0, 60.0, "2000-01-01T12:00", False, 0.002 * np.cos(np.radians(2 * 280.466 - 60))),
    # M2's argument is 2 (15 UT + h - s); the Moon's mean longitude at J2000.0 is 218.3165 deg.
    ("M2", 10.0, 0.0, "2000-01-01T12:00", False,
     0.010 * np.cos(np.radians(2 * (180 + 280.4665 - 218.3165)))),
    # With the node at 125.045 deg: f = 1 - 0.037 cos N, u = -2.1 sin N degrees.
    ("M2", 10.0, 0.0, "2000-01-01T12:00", True,
     0.010 * (1 - 0.037 * np.cos(np.radians(125.045)))
     * np.cos(np.radians(2 * (180 + 280.4665 - 218.3165) - 2.1 * np.sin(np.radians(125.045))))),
])
def test_ocean_single_constituent(tmp, name, amp_ugal, phase, when, nodal, expected_mgal):
    path = write(tmp / "o.blq", BLQ_HEAD + one_constituent(name, amp_ugal, phase))
    st = read_blq(path)["TEST"]
    got = ocean_loading(np.datetime64(when), st, nodal=nodal)
    assert got[0] == pytest.approx(expected_mgal, abs=3e-7)


def test_ocean_argument_speeds():
    # Published constituent speeds, degrees per mean solar hour.
    speeds = dict(M2=28.9841042, S2=30.0, N2=28.4397295, K2=30.0821373, K1=15.0410686,
                  O1=13.9430356, P1=14.9589314, Q1=13.3986609, Mf=1.0980331, Mm=0.5443747,
                  Ssa=0.0821373)
    t0 = np.datetime64("2013-09-15T00:00")
    V, _ = ocean.astronomical_arguments(np.array([t0, t0 + np.timedelta64(10, "D")]))
    expected = np.array([speeds[c] for c in ocean.CONSTITUENTS]) * 240.0
    miss = (V[1] - V[0] - expected + 180.0) % 360.0 - 180.0
    assert np.abs(miss).max() < 1e-3


def test_ocean_sign_and_nodal(tmp):
    up = read_blq(write(tmp / "u.blq", BLQ_HEAD + one_constituent("O1", 4.0, 20.0)))["TEST"]
    down = read_blq(write(tmp / "d.blq", BLQ_HEAD.replace("upwards", "downwards")
                          + one_constituent("O1", 4.0, 20.0)))["TEST"]
    t = np.arange("2013-09-15", "2013-09-17", np.timedelta64(1, "h"), dtype="datetime64[h]")
    assert np.allclose(ocean_loading(t, up), -ocean_loading(t, down), atol=1e-15)
    # O1's nodal amplitude factor 1.009 + 0.187 cos N stays within 0.82..1.20.
    ratio = np.abs(ocean_loading(t, up)).max() / np.abs(ocean_loading(t, up, nodal=False)).max()
    assert 0.8 < ratio < 1.2 and abs(ratio - 1.0) > 0.01


@pytest.mark.parametrize("text,positive,msg", [
    (BLQ_HEAD.replace("AMPLITUDES (uGal)", "AMPLITUDES (m)") + one_constituent("M2", 1, 0), None,
     "displacement"),
    ("$$ AMPLITUDES (m)\n$$ RADIAL TANGENTL EW TANGENTL NS\n$$ positive upwards\n  ONSA\n"
     "$$ ONSA, RADI TANG lon/lat: 11.9 57.4 9.5\n" + blq_row([0.1] * 11) * 3 + blq_row([1] * 11) * 3,
     None, "displacement"),
    (BLQ_HEAD.replace("$$ Gravity is defined positive upwards.\n", "") + one_constituent("M2", 1, 0),
     None, "positive upwards or"),
    (BLQ_HEAD + one_constituent("M2", 1, 0), "down", "not down"),
    (BLQ_HEAD.replace("(uGal)", "(furlong)") + one_constituent("M2", 1, 0), None, "not a gravity unit"),
    (BLQ_HEAD + "  TEST\n" + blq_row([1] * 11) * 3, None, "3 rows"),
    (BLQ_HEAD + one_constituent("M2", 1, 0) * 2, None, "appears twice"),
    (BLQ_HEAD + "  TEST\n" + blq_row([1] * 10) + "1 2 3 4 5 6 7 8 9 10 x\n", None, "non-number"),
])
def test_blq_refused(tmp, text, positive, msg):
    with pytest.raises(InputFileError, match=msg):
        read_blq(write(tmp / "o.blq", text), positive=positive)


def test_blq_header_sign_may_be_given(tmp):
    text = BLQ_HEAD.replace("$$ Gravity is defined positive upwards.\n", "") + one_constituent("M2", 1, 0)
    assert read_blq(write(tmp / "o.blq", text), positive="down")["TEST"].sign == -1.0


def test_blq_of_the_shared_test_case_reads_in_place():
    if not BLQ_FILE.exists():
        pytest.skip("shared test-case folder absent")
    st = read_blq(BLQ_FILE)["1"]   # gravity + two tilts, mGal, positive upwards
    assert st.sign == 1.0
    assert st.amplitude_mgal[0] == pytest.approx(0.00195) and st.phase_deg[0] == -68.5
    assert st.amplitude_mgal[10] == pytest.approx(0.00005) and st.phase_deg[10] == 178.6
    g = ocean_loading(np.arange("2013-09-15", "2013-09-16", np.timedelta64(10, "m"), dtype="datetime64[m]"), st)
    # Bounded by the sum of (nodally modulated) amplitudes, about 4.4 µGal.
    assert 0.002 < np.abs(g).max() < 0.0046


# --- pressure

@pytest.mark.parametrize("p,H,a,expected_mgal", [
    (1013.25, 0.0, -0.3, 0.0),                        # normal pressure at sea level: nothing
    (1023.25, 0.0, -0.3, 0.003),                      # 10 hPa excess lowers g 3 µGal: add 3
    (1003.25, 0.0, -0.4, -0.004),
    (1013.25, 0.0, 0.0, 0.0),                         # off
    (954.0, 500.0, -0.3, 0.3 * (954.0 - 954.61) / 1000),  # pn(500 m) = 954.61 hPa
])
def test_pressure_correction(p, H, a, expected_mgal):
    assert pressure_correction(p, H, a) == pytest.approx(expected_mgal, abs=1e-6)


def test_normal_pressure_values():
    # Standard atmosphere table: 500 m 954.61 hPa, 1000 m 898.76 hPa, 2000 m 795.01 hPa.
    assert normal_pressure([0.0, 500.0, 1000.0, 2000.0]) == pytest.approx(
        [1013.25, 954.61, 898.76, 795.01], abs=0.07)


@pytest.mark.parametrize("unit,scale", [("hPa", 1.0), ("Pa", 0.01), ("mbar", 1.0), ("kPa", 10.0)])
def test_pressure_csv(tmp, unit, scale):
    path = write(tmp / "p.csv", f"time,pressure_{unit}\n2013-09-15T00:00,{1000/scale}\n"
                                f"2013-09-15T01:00,{1002/scale}\n")
    series = read_pressure_csv(path)
    got = pressure_correction(pressure_at(series, [np.datetime64("2013-09-15T00:30")]), 0.0)
    assert got[0] == pytest.approx(0.3 * (1001.0 - 1013.25) / 1000)


def test_pressure_csv_refuses_other_units(tmp):
    with pytest.raises(InputFileError, match="not a pressure unit"):
        read_pressure_csv(write(tmp / "p.csv", "time,pressure_inHg\n2013-09-15T00:00,29.9\n"))


# --- heights

@pytest.mark.parametrize("h,grad,ref,expected_mgal", [
    (0.2, -0.3086, 0.0, 0.06172),    # to the mark: add 0.2 m of free-air gradient
    (0.2, -0.25, 0.5, -0.075),       # up to 0.5 m above the mark
    (1.0, 0.0, 0.0, 0.0),            # off
])
def test_height_correction(h, grad, ref, expected_mgal):
    assert height_correction(h, grad, ref) == pytest.approx(expected_mgal, abs=1e-12)
    assert reduce_to_height(100.0, h, grad, ref) == pytest.approx(100.0 + expected_mgal, abs=1e-12)


def test_height_correction_vectorised():
    got = height_correction(np.array([0.0, 0.1, 0.3]), np.array([-0.3, -0.2, -0.3086]))
    assert got == pytest.approx([0.0, 0.02, 0.09258])


STATIONS = """# stations of a made-up survey
station,instrument_height_m,gradient_mgal_per_m,reference_height_m,latitude_deg,longitude_deg,elevation_m
RMCL_1,0.21,-0.2934,0,39.978928,-105.067955,1577.0
B44,,,,35.142072,-106.669613,1600
"""


def test_station_file(tmp):
    st = read_stations(write(tmp / "s.csv", STATIONS))
    assert list(st) == ["RMCL_1", "B44"]
    a, b = st["RMCL_1"], st["B44"]
    assert (a.instrument_height_m, a.gradient_mgal_per_m, a.elevation_m) == (0.21, -0.2934, 1577.0)
    assert b.instrument_height_m is None and b.gradient_mgal_per_m == heights.FREE_AIR_GRADIENT
    assert b.reference_height_m == 0.0 and b.longitude_deg == -106.669613
    only = read_stations(write(tmp / "o.csv", "station,gradient_mgal_per_m\nX,-0.28\n"))
    assert only["X"].latitude_deg is None and only["X"].gradient_mgal_per_m == -0.28


@pytest.mark.parametrize("text,msg,line,field", [
    ("station,gradient_ugal_per_cm\nX,-3\n", "unknown column", 1, "gradient_ugal_per_cm"),
    ("name,elevation_m\nX,1\n", "unknown column", 1, "name"),
    ("elevation_m\n1\n", "no 'station'", 1, None),
    ("station,elevation_m,elevation_m\nX,1,2\n", "twice", 1, None),
    ("station,latitude_deg\nX,91\n", "not a number", 2, "latitude_deg"),
    ("station,gradient_mgal_per_m\nX,abc\n", "not a number", 2, "gradient_mgal_per_m"),
    ("station,elevation_m\nX,inf\n", "not a number", 2, "elevation_m"),
    ("station,elevation_m\nX,1,2\n", "expected 2 fields", 2, None),
    ("station,elevation_m\nX,1\nX,2\n", "listed twice", 3, "station"),
    ("station,elevation_m\n,1\n", "empty station", 2, "station"),
])
def test_station_file_errors(tmp, text, msg, line, field):
    with pytest.raises(InputFileError, match=msg) as err:
        read_stations(write(tmp / "s.csv", text))
    assert (err.value.line, err.value.field) == (line, field)


def test_missing_file_is_an_input_error(tmp):
    for reader in (read_stations, read_blq, read_tide_csv, lambda p: read_tsf(p, kind="signal")):
        with pytest.raises(InputFileError, match="cannot open|cannot be read"):
            reader(tmp / "absent.txt")
