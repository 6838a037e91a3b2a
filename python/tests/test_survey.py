"""The survey model: datum checks, iteration, diagnostics and results."""
import dataclasses
import datetime as dt
import math
import pickle
import threading

import numpy as np
import pytest

import relgrav

G = {"A": 100.0, "B": 102.5, "C": 98.75, "D": 101.2}


def loop(survey, segment, meter, order, start=0.0, drift=0.02, offset=-50.0, cal=1.0, errors=None, degree=1, sd=0.005):
    survey.add_segment(segment, meter, degree)
    rng = np.random.default_rng(len(order) + len(segment))
    for k, name in enumerate(order):
        t = start + 0.4 * k
        value = cal * (G[name] - offset) + drift * (t - start) + rng.normal(0.0, 0.002)
        value += (errors or {}).get(k, 0.0)
        survey.add_reading(name, segment, t, value, sd, source=f"{segment}:{k}")


def test_fixed_datum_recovers_a_network_and_flags_a_blunder():
    s = relgrav.Survey()
    loop(s, "day1", "G1", "ABCDABCDA", errors={5: 0.060})
    loop(s, "day2", "G1", "ADCBADCBA", start=24.0)
    s.fix_station("A", G["A"])
    r = s.adjust()
    worst = max(r.readings, key=lambda q: q.normalized_residual)
    assert worst.source == "day1:5" and worst.flagged
    assert all(f.segment == "day1" for f in r.flagged)
    f = worst
    assert f.estimated_error == pytest.approx(0.060, abs=0.02)
    assert f.normalized_residual > 3.0
    assert all(0.0 <= q.redundancy <= 1.0 for q in r.readings)
    assert r.dof_library == r.redundancy == 18 - (3 + 2 + 2)
    assert r.n_constraints == 0 and r.iterations <= 3


def test_absolute_stations_are_weighted_pseudo_readings():
    s = relgrav.Survey()
    loop(s, "d", "G1", "ABCDABCDA")
    s.add_absolute("A", G["A"] + 0.004, 0.010)
    s.add_absolute("C", G["C"] - 0.004, 0.010)
    r = s.adjust()
    assert r.n_readings == 11 and r.n_unknowns == 4 + 1 + 1
    pseudo = [q for q in r.readings if q.meter == "absolute"]
    assert [q.station for q in pseudo] == ["A", "C"]
    for name in "ABCD":
        assert r.stations[name].gravity == pytest.approx(G[name], abs=0.01)


def test_leave_out_compares_adjusted_and_absolute():
    s = relgrav.Survey()
    loop(s, "d", "G1", "ABCDABCDA")
    s.add_absolute("A", G["A"], 0.010)
    s.add_absolute("B", G["B"] + 0.030, 0.010)
    r = s.adjust(leave_out="B")
    lo = r.left_out
    assert lo.station == "B" and r.stations["B"].kind == "relative"
    assert lo.difference == pytest.approx(-0.030, abs=0.01)
    assert lo.difference_sd == pytest.approx(math.hypot(lo.adjusted_sd, 0.010))
    assert "adjusted - absolute" in r.report()
    with pytest.raises(relgrav.SurveyError, match="not an absolute station"):
        s.adjust(leave_out="C")
    s.readings = [q for q in s.readings if q.station != "B"]
    with pytest.raises(relgrav.DatumError, match="no reading"):
        s.adjust(leave_out="B")


def test_free_network_uses_the_datum_rows():
    s = relgrav.Survey()
    loop(s, "d", "G1", "ABCDABCDA")
    r = s.adjust()
    assert r.free_network and r.n_constraints == 1
    assert r.redundancy == r.dof_library + 1
    g = {k: v.gravity for k, v in r.stations.items()}
    assert g["B"] - g["A"] == pytest.approx(G["B"] - G["A"], abs=0.01)
    assert g["C"] - g["A"] == pytest.approx(G["C"] - G["A"], abs=0.01)


@pytest.mark.parametrize("build, message", [
    # Two loops that share no station, only one tied to the datum.
    (lambda s: (loop(s, "a", "G1", "ABA"), loop(s, "b", "G2", "CDCD"), s.fix_station("A", 100.0)),
     "not connected by readings to any fixed or absolute station: C, D"),
    (lambda s: (loop(s, "a", "G1", "ABA"), loop(s, "b", "G2", "CDCD")), "unconnected parts"),
    (lambda s: (loop(s, "a", "G1", "ABCABC"), s.add_meter("G1", True), s.fix_station("A", 100.0)),
     "meter G1: its scale correction is estimated, which needs two known values"),
    (lambda s: (loop(s, "a", "G1", "ABCABC"), s.add_meter("G1", True)), "no fixed or absolute station"),
    (lambda s: None, "no readings"),
    (lambda s: (loop(s, "a", "G1", "AB"), s.fix_station("A", 100.0)), "2 readings cannot determine 3 unknowns"),
])
def test_datum_checks_before_any_call(build, message):
    s = relgrav.Survey()
    build(s)
    with pytest.raises(relgrav.SurveyError, match=message):
        s.adjust()


def test_undetermined_drift_is_reported_as_a_survey_error():
    s = relgrav.Survey()
    # Degree 3 drift in a segment that never revisits a station.
    loop(s, "a", "G1", "ABC", degree=3)
    loop(s, "b", "G1", "ABCDABCD", start=30.0)
    s.fix_station("A", 100.0)
    with pytest.raises(relgrav.SurveyError, match="segment a: its offset and drift of degree 3 need readings at 4"):
        s.adjust()


def test_scale_iteration_converges_and_caps():
    s = relgrav.Survey()
    loop(s, "a", "G1", "ABCDABCDA", cal=1.02)
    s.add_meter("G1", estimate_scale=True)
    s.fix_station("A", G["A"])
    s.fix_station("C", G["C"])
    r = s.adjust()
    assert r.meters["G1"].calibration == pytest.approx(1.02, abs=3e-3)
    assert r.iterations >= 2
    with pytest.raises(relgrav.ConvergenceError, match="no convergence after 1 iterations"):
        s.adjust(max_iterations=1)


def test_datetime_times_and_hours_from_the_segment_start():
    s = relgrav.Survey()
    s.add_segment("d", "G1", 1)
    t0 = dt.datetime(2020, 1, 1, 8, 0, 0)
    for k, name in enumerate("ABAB"):
        s.add_reading(name, "d", t0 + dt.timedelta(hours=k), G[name] + 0.01 * k, 0.005)
    s.fix_station("A", G["A"])
    r = s.adjust()
    assert [q.hours for q in r.readings] == [0.0, 1.0, 2.0, 3.0]
    assert r.segments["d"].drift[0] == pytest.approx(0.01)     # the readings rise


def test_tables_print_and_export(tmp_path):
    s = relgrav.Survey()
    loop(s, "d", "G1", "ABCDABCDA")
    s.fix_station("A", G["A"])
    r = s.adjust()
    text = str(r.station_table())
    assert "station" in text and "B" in text
    paths = r.to_csv(tmp_path / "out.csv")
    assert [p.name for p in paths] == ["out.csv", "out_meters.csv", "out_segments.csv", "out_readings.csv",
                                       "out_ties.csv", "out_correlations.csv", "out_covariance.csv"]
    lines = (tmp_path / "out_readings.csv").read_text().splitlines()
    assert lines[0].startswith("station,meter,segment,time,reading") and len(lines) == 10
    # CSV keeps full precision.
    row = (tmp_path / "out.csv").read_text().splitlines()[2].split(",")
    assert float(row[2]) == r.stations[row[0]].gravity


@pytest.mark.parametrize("rows", [
    [("A", 1.5, None, 3), ("B", float("nan"), True, -0.0), ("C", 1e-20, "x y", 2.5e16)],
    [("A, east", 1.0, 2, 3.0)],                        # a field that needs quotes
    [('say "A"', 1.0, 2, 3.0), ("B\nC", 0.1, 2, 3.0)],
    [],
])
def test_tables_by_columns_write_what_the_csv_writer_writes(rows):
    import csv
    import io
    from relgrav.tables import Table
    columns = ["name", "value (mGal)", "x", "y"]
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    writer.writerow(columns)
    # A missing value (None, NaN) is an empty field.
    writer.writerows([["" if v is None or v != v else repr(v) if isinstance(v, float) else v for v in r]
                      for r in rows])
    by_rows = Table("t", columns, rows)
    by_columns = Table.from_columns("t", columns, [list(c) for c in zip(*rows)] if rows else [[]] * 4)
    assert by_rows.to_csv() == by_columns.to_csv() == buf.getvalue()
    assert by_columns.rows == by_rows.rows and len(by_columns) == len(rows)
    assert str(by_columns) == str(by_rows)


def test_station_squared_tables_hold_the_matrices(tmp_path):
    from relgrav.tables import correlation_table, covariance_table
    s = relgrav.Survey()
    loop(s, "d", "G1", "ABCDABCDA")
    s.fix_station("A", G["A"])
    r = s.adjust()
    sc = r.station_covariance
    cov = covariance_table(r)
    assert [row[0] for row in cov.rows] == list(sc.stations)
    assert [list(row[1:]) for row in cov.rows] == sc.covariance.tolist()
    pairs = correlation_table(r).rows
    assert repr(pairs) == repr([(c.station_a, c.station_b, c.correlation) for c in sc.rows()])   # NaN beside A
    assert [p[:2] for p in pairs[:3]] == [(sc.stations[1], sc.stations[0]), (sc.stations[2], sc.stations[0]),
                                          (sc.stations[2], sc.stations[1])]


def test_adjustments_from_threads_are_serialised():
    def make(shift):
        s = relgrav.Survey()
        loop(s, "d", "G1", "ABCDABCDA")
        s.fix_station("A", G["A"] + shift)
        return s

    expected = {k: make(k).adjust().stations["B"].gravity for k in range(4)}
    got = {}

    def work(k):
        for _ in range(5):
            got[k] = make(k).adjust().stations["B"].gravity

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert got == expected


def test_singular_design_passed_by_rounding_is_caught():
    # D is read only in one segment whose cubic drift can absorb it: the matrix
    # is singular, but rounding lets the inversion through; the zero cofactors
    # give it away and the result is refused instead of returned.
    s = relgrav.Survey()
    s.add_segment("a", "G1", 3)
    for k, name in enumerate("ADDD"):
        s.add_reading(name, "a", 0.4 * k, G[name] + 50.0, 0.005)
    loop(s, "b", "G1", "ABCABCABC", start=30.0)
    s.fix_station("A", G["A"])
    with pytest.raises(relgrav.SurveyError, match="not determined: gravity at D"):
        s.adjust()


def test_segment_without_drift():
    s = relgrav.Survey()
    loop(s, "a", "G1", "ABCDABCDA")
    s.add_segment("one", "G1", degree=0)
    s.add_reading("B", "one", 5.0, 150.0, 0.005)
    s.fix_station("A", G["A"])
    r = s.adjust()
    assert r.segments["one"].drift == () and r.segments["one"].offset == pytest.approx(G["B"] - 150.0, abs=0.01)
    assert [q.redundancy for q in r.readings if q.segment == "one"] == [pytest.approx(0.0, abs=1e-9)]
    with pytest.raises(relgrav.SurveyError, match="drift degree must be 0"):
        s.add_segment("bad", "G1", degree=4)


def test_approximate_values_walk_round_by_round_from_the_datum():
    # A chain of segments, each tying the last station of the one before to new
    # ones, so the values reach the far end only after several rounds; the walk
    # must give what a full scan of every reading in every round gives.
    from relgrav.driver import approximate
    from relgrav.layout import Layout

    s = relgrav.Survey()
    rng = np.random.default_rng(3)
    names = [f"P{k}" for k in range(11)]
    for k in range(0, 10, 2):
        seg = f"s{k}"
        s.add_segment(seg, "G1", 1)
        for j, name in enumerate([names[k + 2], names[k], names[k + 1], names[k + 2], names[k + 1]]):
            s.add_reading(name, seg, 0.3 * j, 1000.0 + k + rng.normal(0.0, 0.1), 0.005)
    s.fix_station("P0", 50.0)
    layout = Layout.of(s)

    g, off = {"P0": 50.0}, {}
    while True:
        changed = False
        for seg in layout.segments:
            ties = [g[r.station] - r.value for r in s.readings if r.segment == seg and r.station in g]
            if seg not in off and ties:
                off[seg], changed = float(np.mean(ties)), True
        for name in layout.stations:
            vals = [r.value + off[r.segment] for r in s.readings if r.station == name and r.segment in off]
            if name not in g and vals:
                g[name], changed = float(np.mean(vals)), True
        if not changed:
            break
    x = approximate(s, layout)
    assert [x[layout.gravity_position(n)] for n in layout.estimated] == [g[n] for n in layout.estimated]
    assert [x[layout.offset_position(n)] for n in layout.segments] == [off[n] for n in layout.segments]
    assert len(g) == 11


def _scaled_loop():
    """A loop read by a meter whose scale is estimated, one station fixed and one absolute."""
    s = relgrav.Survey()
    loop(s, "d", "G1", "ABCDABCDA", cal=1.01)
    s.add_meter("G1", estimate_scale=True)
    s.fix_station("A", G["A"])
    s.add_absolute("C", G["C"], 0.010)
    return s


def test_result_keeps_what_a_covariance_needs():
    s = _scaled_loop()
    r = s.adjust()
    n = r.layout.n
    assert r.layout.names()[: 3] == ["gravity at B", "gravity at C", "gravity at D"]
    # The packed lower triangle of the inverse: sigma0 times the root of its
    # diagonal is the sd of each gravity, offset and scale unknown (the drift
    # rows are in the library's own units of (24 t)^j).
    m = n - r.layout.n_drift
    diagonal = r.cofactor[[i * (i + 1) // 2 + i for i in range(m)]]
    assert r.std_devs[:m] == pytest.approx(max(r.sigma0, r.unit_sd) * np.sqrt(diagonal), rel=1e-12)
    assert r.sd_scale == max(r.sigma0, r.unit_sd)
    assert r.stations["B"].sd == r.std_devs[r.layout.gravity_position("B")]
    assert len(r.observations) == len(r.readings) == 10 and r.observations[-1].kind == "absolute"
    assert r.sum_wvv == pytest.approx(r.sigma0 ** 2 * r.dof_library)


def test_observation_columns_are_the_fields_of_their_records():
    # Readings, an absolute value and a calibration joined on as the adjustment joins it: every
    # column is its field of every record, also after a round trip through pickle.
    from relgrav.layout import Layout, Observation, Observations, observation_column
    s = _scaled_loop()
    layout = Layout.of(s)
    records, unit_sd = layout.observations(s)
    joined = records + (layout.calibration_observation("G1", 1.01, 1e-4, unit_sd),)
    assert [o.kind for o in joined] == ["reading"] * 9 + ["absolute", "calibration"]
    for obs in (records, joined, pickle.loads(pickle.dumps(joined))):
        assert isinstance(obs, Observations)
        for f in dataclasses.fields(Observation):
            assert observation_column(obs, f.name) == [getattr(o, f.name) for o in obs], f.name
    assert type(s.adjust().observations) is tuple        # the result keeps the records alone


def test_tables_written_in_blocks_keep_rows_of_another_width(monkeypatch):
    import csv
    import io
    from relgrav import tables
    monkeypatch.setattr(tables, "CSV_BLOCK", 6)          # two rows of three a block
    rows = [("A", 1.0, 2), ("B", 0.5, None), ("C", 2.5), ("D", 1.0, 2, "x"), ("E, F", 1.0, 3), ("G", 1e300, 4)]
    buf = io.StringIO()
    writer = csv.writer(buf, lineterminator="\n")
    writer.writerow(["a", "b", "c"])
    # A missing value (None, NaN) is an empty field.
    writer.writerows([["" if v is None or v != v else repr(v) if isinstance(v, float) else v for v in r]
                      for r in rows])
    assert tables.Table("t", ["a", "b", "c"], rows).to_csv() == buf.getvalue()
    by_columns = tables.Table.from_columns("t", ["a", "b"], [["A", "B", "C"], np.array([1.0, -0.0, 2.5])])
    assert by_columns.to_csv() == "a,b\nA,1.0\nB,-0.0\nC,2.5\n"
    assert by_columns.rows == [("A", 1.0), ("B", -0.0), ("C", 2.5)] and type(by_columns.rows[0][1]) is float


def test_segments_of_interleaved_meters_follow_each_meter_alone():
    # Two meters read in turn: each meter's pauses, clock jumps and dial settings start its own
    # segments, whatever the other meter does in between; names that would repeat get a number.
    t0 = dt.datetime(2020, 5, 1, 8)
    rows = [("A", "G", 0.6, None), ("B", "H", 0.1, None), ("B", "G", 1.0, None), ("A", "H", 8.0, None),
            ("A", "G", 0.5, None), ("C", "H", 8.5, "2"), ("C", "G", 9.0, None), ("A", "H", 9.5, "2")]
    readings = [{"station": st, "meter": m, "time": t0 + dt.timedelta(hours=h), "value": 10.0 + k, "sd": 0.01,
                 "samples": 1, "source": f"f:{k + 2}", "dial": dial}
                for k, (st, m, h, dial) in enumerate(rows)]
    s = relgrav.survey_from_readings(readings, degree=1)
    assert list(s.segments) == ["G 2020-05-01", "H 2020-05-01", "H 2020-05-01 (2)", "H 2020-05-01 (3)",
                                "G 2020-05-01 (2)"]
    assert [r.segment for r in s.readings] == ["G 2020-05-01", "H 2020-05-01", "G 2020-05-01", "H 2020-05-01 (2)",
                                                "G 2020-05-01", "H 2020-05-01 (3)", "G 2020-05-01 (2)",
                                                "H 2020-05-01 (3)"]
    assert s.warnings == ["f:6: meter G: time goes back by 0.5 h from the reading before (clock set back?)"]
    # A segment starts at its earliest reading, not its first.
    assert s.segments["G 2020-05-01"].start == t0 + dt.timedelta(minutes=30)
    assert [r.station for r in s.readings] == [row[0] for row in rows] and list(s.stations) == ["A", "B", "C"]


@pytest.mark.parametrize("bad,message", [
    ([(2, "segments", "X")], "reading at B: unknown segment X"),
    ([(1, "sds", 0.0), (2, "segments", "X")], "f:1: reading and a positive standard deviation are needed"),
    ([(2, "values", math.inf), (1, "sources", "")], "f:2: reading and a positive standard deviation are needed"),
    ([(1, "sds", math.nan), (1, "sources", "")], "A: reading and a positive standard deviation are needed"),
])
def test_columns_of_readings_name_the_first_refused_and_add_none(bad, message):
    columns = {"stations": ["A", "A", "B"], "segments": ["S"] * 3, "times": [0.0, 1.0, 2.0],
               "values": [1.0, 2.0, 3.0], "sds": [0.01] * 3, "samples": [1] * 3,
               "sources": ["f:0", "f:1", "f:2"], "left_out": [""] * 3}
    for k, field, value in bad:
        columns[field][k] = value
    s = relgrav.Survey()
    s.add_segment("S", "M")
    with pytest.raises(relgrav.SurveyError, match=f"^{message}$"):
        s.add_readings(**columns)
    assert s.readings == [] and s.stations == {} and s.segments["S"].start is None
@pytest.mark.parametrize("change", [
    lambda s: setattr(s.readings[5], "left_out", "excluded by hand"),
    lambda s: s.fix_station("B", G["B"]),
    lambda s: s.add_absolute("C", G["C"], 0.010),
    lambda s: s.add_meter("G1", estimate_scale=True),
    lambda s: s.set_calibration("G1", 1.001),
    lambda s: setattr(s.segments["day2"], "degree", 2),
    lambda s: s.notes.append("a note of the copy"),
    lambda s: s.clear_datum(),
], ids=["left-out", "fixed", "absolute", "scale", "calibration", "degree", "note", "datum cleared"])
@pytest.mark.parametrize("make", [lambda s: s.copy(), lambda s: s.part(s.readings)], ids=["copy", "part"])
def test_a_copy_changed_leaves_the_original_and_its_results_as_they_were(change, make):
    s = relgrav.Survey()
    loop(s, "day1", "G1", "ABCDABCDA")
    loop(s, "day2", "G1", "ADCBADCBA", start=24.0)
    s.fix_station("A", G["A"])
    s.add_absolute("D", G["D"], 0.010)
    before = s.adjust().report()
    twin = make(s)
    assert twin.adjust().report() == before
    change(twin)
    assert twin.adjust().report() != before
    assert s.adjust().report() == before
