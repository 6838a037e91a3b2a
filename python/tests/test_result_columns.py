"""The reading records of a result kept as columns: the records made on first use, the same as
records made at once; the readings table and its times written from the columns."""
import dataclasses
import datetime as dt
import io
import pickle

import numpy as np
import pytest

import relgrav
from relgrav._record_columns import reading_array, reading_column, reading_records
from relgrav.layout import _microseconds
from relgrav.results import READING_FIELDS
from relgrav.tables import iso_texts, reading_table

START = dt.datetime(2023, 6, 1, 8, 0, 0)


def _survey(times=None, left_out_at=()):
    """Two meters' loops A-B-C with one reading far off, times as given (datetimes or hours)."""
    s = relgrav.Survey()
    s.fix_station("A", 980000.0)
    s.add_segment("d1", "M1", degree=1)
    values = {"A": 10.000, "B": 12.503, "C": 11.250}
    loop = ["A", "B", "C", "A", "B", "C", "A", "B", "C", "A"]
    for k, station in enumerate(loop):
        t = times[k] if times is not None else START + dt.timedelta(minutes=20 * k, microseconds=7 * (k % 2))
        value = values[station] + 0.002 * k / 9 + (0.05 if k == 4 else 0.0)
        s.add_reading(station, "d1", t, value, sd=0.005, left_out="by hand" if k in left_out_at else "")
    return s


def _lazy(result):
    return "readings" not in result.__dict__


def test_records_made_on_first_use_equal_the_columns_and_keep_the_ones_handed_out(monkeypatch):
    import relgrav.results
    monkeypatch.setattr(relgrav.results, "_RECORD_BLOCK", 4)     # made in blocks across their bounds
    result = _survey(left_out_at=(8,)).adjust()
    assert _lazy(result)
    columns = {f: reading_column(result, f) for f in READING_FIELDS}
    flagged, left = result.flagged_readings, result.left_out_readings
    early = reading_records(result, [0, 3])
    assert flagged and _lazy(result)          # the verdict and the selections made no records
    assert [r.source for r in left] == [columns["source"][-1]] and left[0].left_out == "by hand"
    records = result.readings
    assert not _lazy(result)
    assert records[0] is early[0] and records[3] is early[1]
    for f in READING_FIELDS:
        got = [getattr(r, f) for r in records]
        assert list(map(type, got)) == list(map(type, columns[f])), f
        assert got == columns[f] or np.array_equal(np.array(got, float), np.array(columns[f], float),
                                                   equal_nan=True), f
    assert flagged == [r for r in sorted(records, key=lambda r: -r.statistic) if r.verdict == "flagged"
                       and not r.left_out]
    # Read from the records once they are made.
    assert reading_column(result, "station") == [r.station for r in records]
    assert np.array_equal(reading_array(result, "residual"), [r.residual for r in records])


@pytest.mark.parametrize("times", [None, [0.25 * k for k in range(10)]])     # datetimes, hours
def test_observation_records_made_on_first_use_equal_those_placed_one_by_one(monkeypatch, times):
    import relgrav.layout
    from relgrav.tables import csv_tables
    monkeypatch.setattr(relgrav.layout, "_RECORD_BLOCK", 4)      # made in blocks across their bounds
    s = _survey(times)
    s.add_absolute("C", 980001.25, 0.01, "report")
    result = s.adjust()
    result.report(), result.ties, [t.to_csv() for _, t in csv_tables(result)]
    assert "observations" not in result.__dict__          # what the command line writes made none
    records = result.observations
    assert type(records) is tuple and result.observations is records
    assert [o.kind for o in records] == ["reading"] * 10 + ["absolute"]
    for reading, got in zip(s.readings, records):
        want = result.layout.observation_of(reading, result.unit_sd)
        for f in dataclasses.fields(got):
            a, b = getattr(got, f.name), getattr(want, f.name)
            assert type(a) is type(b) and (a == b if f.name != "weight" else a == pytest.approx(b, rel=1e-15)), f.name
    again = pickle.loads(pickle.dumps(s.adjust()))
    assert again.observations == records


@pytest.mark.parametrize("made", [False, True])
def test_a_result_pickles_and_compares_with_its_records_made_or_not(made):
    result = _survey().adjust()
    if made:
        result.readings
    again = pickle.loads(pickle.dumps(result))
    assert _lazy(again) == (not made)
    assert again.readings == result.readings and again.failures == result.failures


@pytest.mark.parametrize("times", [
    None,                                                                  # naive datetimes with microseconds
    [START.replace(tzinfo=dt.timezone(dt.timedelta(hours=2))) + dt.timedelta(minutes=20 * k) for k in range(10)],
    [0.25 * k for k in range(10)],                                         # hours
])
def test_the_readings_table_is_the_same_from_columns_as_from_records(times):
    result = _survey(times, left_out_at=(2,)).adjust()
    from_columns = reading_table(result)
    text = from_columns.to_csv()
    result.readings                                           # the records made: read from them
    assert reading_table(result).to_csv() == text
    assert str(reading_table(result)) == str(from_columns)
    expected = [t.isoformat(sep=" ") if isinstance(t, dt.datetime) else t for t in (r.time for r in result.readings)]
    assert from_columns.column("time") == expected


def test_iso_texts_match_isoformat_over_the_calendar(monkeypatch):
    import relgrav.tables
    monkeypatch.setattr(relgrav.tables, "_ISO_BLOCK", 300)      # in blocks across their bounds
    times = [dt.datetime(1, 1, 1), dt.datetime(9999, 12, 31, 23, 59, 59, 999999), dt.datetime(1970, 1, 1),
             dt.datetime(1969, 12, 31, 23, 59, 59, 999999), dt.datetime(1600, 2, 29, 1, 2, 3, 4),
             dt.datetime(1900, 2, 28, 12), dt.datetime(2000, 2, 29), dt.datetime(2024, 3, 1, 0, 0, 0, 500000)]
    rng = np.random.default_rng(5)
    days = rng.integers(0, 3652058, 2000).tolist()
    micro = rng.integers(0, 86_400_000_000, 2000).tolist()
    times += [dt.datetime(1, 1, 1) + dt.timedelta(days=d, microseconds=u if k % 3 else u // 1_000_000 * 1_000_000)
              for k, (d, u) in enumerate(zip(days, micro))]
    us = _microseconds(times)
    assert us is not None
    assert iso_texts(us) == [t.isoformat(sep=" ") for t in times]
    assert iso_texts(np.zeros(0, np.int64)) == []


@pytest.mark.parametrize("times", [[START, START.replace(tzinfo=dt.timezone.utc)], [START, 1.0], [1.0, 2.0]])
def test_microseconds_only_of_naive_datetimes(times):
    assert _microseconds(times) is None


def test_hours_from_microseconds_equal_the_timedelta_hours():
    times = [START + dt.timedelta(seconds=37.123457 * k) for k in range(10)]
    s = _survey(times)
    obs, _ = s.adjust().layout.observations(s)
    start = s.segments["d1"].start
    assert [ob.hours for ob in obs[:10]] == [(t - start).total_seconds() / 3600.0 for t in times]
    assert obs.times_us is not None and list(obs.times_us) == list(_microseconds(times))
    out = io.StringIO()
    out.write(reading_table(s.adjust()).to_csv())
    assert times[3].isoformat(sep=" ") in out.getvalue()


def test_remembered_reading_times_follow_a_changed_reading():
    from relgrav.layout import survey_times_us
    s = _survey()
    first = survey_times_us(s, [r.time for r in s.readings])
    assert survey_times_us(s, [r.time for r in s.readings]) is first and not first.flags.writeable
    twin = s.copy()                              # shares the remembered times and the time objects
    twin.readings[3].time += dt.timedelta(minutes=5)
    twin.readings[5].station = "B"
    twin.add_reading("B", "d1", START + dt.timedelta(hours=4), 12.504, sd=0.005)
    fresh = _survey([r.time for r in twin.readings])
    fresh.readings[5].station = "B"
    fresh.add_reading("B", "d1", START + dt.timedelta(hours=4), 12.504, sd=0.005)
    a, b = twin.adjust(), fresh.adjust()
    assert [r.residual for r in a.readings] == [r.residual for r in b.readings]
    assert [r.hours for r in a.observations] == [r.hours for r in b.observations]
    changed = [r.time for r in twin.readings]
    assert list(survey_times_us(twin, changed)) == list(_microseconds(changed))
    assert survey_times_us(s, [r.time for r in s.readings]) is first


def test_the_answer_whether_a_survey_parts_in_several_follows_the_pause_and_the_times():
    from relgrav.pipeline import is_campaign
    from relgrav.plan import Plan
    s = _survey()                                   # a reading every 20 minutes
    # Asked again and again of one survey, as a review asks on every change.
    for pause_h, several in ((0.25, True), (1.0, False), (0.25, True), (1.0, False)):
        assert is_campaign(Plan(survey_pause=pause_h), s) is several
    s.readings[-1].time += dt.timedelta(hours=2)
    assert is_campaign(Plan(survey_pause=1.0), s) is True


@pytest.mark.parametrize("steps_min", [
    [0, 30, -20, 0, 600, 361, 360, -1000],      # out of order, equal times, pauses of 6 h and just over
    [1, 2, 3],
])
def test_split_times_of_naive_datetimes_as_sorting_by_time_gives_it(steps_min):
    from relgrav.campaign import split_times
    times, t = [], START
    for m in steps_min:
        t += dt.timedelta(minutes=m, microseconds=3)
        times.append(t)
    order = sorted(range(len(times)), key=times.__getitem__)
    cuts = [k for k in range(1, len(order))
            if (times[order[k]] - times[order[k - 1]]).total_seconds() / 3600.0 > 6.0]
    expected = [order[a:b] for a, b in zip([0] + cuts, cuts + [len(order)])]
    assert [g.tolist() for g in split_times(times, 6.0)] == expected


def test_numbers_from_the_layout_codes_equal_those_of_the_readings():
    from relgrav.driver import _observation_numbers, _reading_numbers
    s = _survey()
    s.add_segment("d2", "M1", degree=0)
    for k, station in enumerate(["C", "B", "A", "C"]):
        s.add_reading(station, "d2", START + dt.timedelta(hours=5, minutes=10 * k), 11.0 + k, sd=0.005)
    s.readings.insert(2, s.readings.pop())          # a segment's readings need not be together
    layout = relgrav.layout.Layout.of(s)
    observations, _ = layout.observations(s)
    got, want = _observation_numbers(layout, observations, s.readings), _reading_numbers(s.readings)
    for (number, code), (number0, code0) in zip(got, want):
        assert list(number.items()) == list(number0.items()) and code.tolist() == code0.tolist()
    # The result's station numbers of its records (an absolute pseudo-reading, then a station only a
    # left-out reading names) from the codes, as numbering the names gives them.
    from relgrav.layout import observation_column
    from relgrav.results import _numbered_stations
    s.add_absolute("B", 980002.5, 0.01, "report")
    layout = relgrav.layout.Layout.of(s)
    observations, _ = layout.observations(s)
    in_use = observation_column(observations, "station")
    got = _numbered_stations(in_use, ["Z", "A"], layout, observations.codes, len(s.readings))
    want = _numbered_stations(in_use, ["Z", "A"])
    assert got[0] == want[0] == ["A", "B", "C", "Z"] and got[1].tolist() == want[1].tolist()


def test_times_the_reader_kept_in_microseconds_split_and_time_as_datetimes_do(tmp_path, monkeypatch):
    # A pause within an occupation, a night between segments and a clock set back: the reader's
    # microseconds give the occupations, segments, warnings and hours that the datetimes give.
    import importlib
    import relgrav.load
    times = ["2023-06-01T08:00:00", "2023-06-01T08:10:00", "2023-06-01T08:20:00", "2023-06-01T09:10:00",
             "2023-06-01T09:20:00", "2023-06-01T09:15:00", "2023-06-02T08:00:00", "2023-06-02T08:30:00",
             "2023-06-02T09:00:00"]
    stations = ["A", "B", "A", "A", "B", "A", "A", "B", "A"]
    path = tmp_path / "s.csv"
    path.write_text("station,meter,time,reading,sd\n" + "".join(
        f"{s},G1,{t},{10.0 + 2.5 * (s == 'B') + 0.001 * k:.4f},0.005\n" for k, (s, t) in enumerate(zip(stations, times))))

    def loaded():
        s = relgrav.load_survey([str(path)])
        remembered = "_times_us" in s.__dict__        # the reader's microseconds taken as they are
        s.fix_station("A", 980000.0)
        r = s.adjust()
        return ([(n, g.start) for n, g in s.segments.items()], s.warnings, [(x.station, x.segment, x.time)
                for x in s.readings], reading_column(r, "hours"), remembered)

    kept = loaded()
    for module in (relgrav.load, importlib.import_module("relgrav.readers.reduce")):
        monkeypatch.setattr(module, "times_us_of", lambda column: None)
    converted = loaded()
    assert kept[:4] == converted[:4] and kept[4] and not converted[4]
    assert len(kept[0]) == 2 and "time goes back" in kept[1][0] and len(kept[2]) == 9
