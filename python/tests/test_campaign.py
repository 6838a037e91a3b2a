import datetime as dt
from pathlib import Path

import numpy as np
import pytest

from conftest import FIELD, TOP, write
from relgrav.campaign import (DEFAULT_PAUSE_HOURS, SurveyPeriod, assign, indices_by_survey, parse_campaign,
                              periods_from_ranges, read_campaign_file, split_times, survey_names)
from relgrav.errors import InputFileError, SurveyError
from relgrav.readers import read_file

CG5 = TOP / ".." / "shared" / "data" / "gsadjust-field" / "CG-5" / "CG-5_TestData.txt"


def T(text):
    return dt.datetime.fromisoformat(text)


def test_split_at_pauses_longer_than_the_limit_in_time_order():
    times = [T("2020-01-02 08:00"), T("2020-01-01 08:00"), T("2020-01-01 20:00"),
             T("2020-01-03 09:00"), T("2020-01-02 08:00")]
    # Pauses: 12 h, 12 h, 0 h, 25 h.  Readings at equal times keep input order.
    groups = split_times(times)
    assert [g.tolist() for g in groups] == [[1, 2, 0, 4], [3]]
    assert survey_names(times, groups) == ["2020-01-01", "2020-01-03"]
    # A pause of exactly the limit stays in the survey.
    assert len(split_times(times, pause_hours=25.0)) == 1
    assert [g.tolist() for g in split_times(times, pause_hours=12.0)] == [[1, 2, 0, 4], [3]]
    assert [g.tolist() for g in split_times(times, pause_hours=11.9)] == [[1], [2], [0, 4], [3]]
    assert [g.tolist() for g in split_times(np.array(times, dtype="datetime64[s]"))] == [[1, 2, 0, 4], [3]]
    assert [g.tolist() for g in split_times([0.0, 1.0, 30.0])] == [[0, 1], [2]]
    # Hours out of order, equal ones (0 and -0 too) in input order.
    assert [g.tolist() for g in split_times([5.0, 0.0, 30.0, -0.0, 5.0])] == [[1, 3, 0, 4], [2]]
    assert split_times([]) == []
    with pytest.raises(SurveyError):
        split_times(times, pause_hours=0.0)
    with pytest.raises(SurveyError, match="time zone"):
        split_times([T("2020-01-01 08:00"), T("2020-01-01 09:00+00:00")])


def test_same_day_surveys_get_distinct_names():
    times = [T("2020-01-01 00:30"), T("2020-01-01 23:00")]
    groups = split_times(times, pause_hours=6.0)
    assert survey_names(times, groups) == ["2020-01-01", "2020-01-01-2"]


def test_default_pause_keeps_two_day_burris_surveys_whole():
    files = sorted((FIELD / "Burris").glob("*_2017-12-05.txt")) + sorted((FIELD / "Burris").glob("*_2018-02-27.txt"))
    assert len(files) == 4
    times = [s.time for f in files for s in read_file(f)]
    groups = split_times(times, DEFAULT_PAUSE_HOURS)
    assert survey_names(times, groups) == ["2017-12-05", "2018-02-27"]
    for f in files:
        assert len(split_times([s.time for s in read_file(f)])) == 1


@pytest.mark.skipif(not CG5.exists(), reason="shared field data not present")
def test_default_pause_splits_the_cg5_sample_into_its_days():
    times = [s.time for s in read_file(CG5)]
    groups = split_times(times)
    assert survey_names(times, groups) == ["2013-09-15", "2013-09-19", "2013-09-21", "2013-09-23"]
    assert sum(len(g) for g in groups) == len(times)


def test_campaign_file_periods_and_assignment(tmp):
    path = write(tmp / "campaign.txt",
                 "# name  from  to\n"
                 "\n"
                 "dec  2017-12-05  2017-12-06   # two days\n"
                 "feb, 2018-02-27 12:00, 2018-02-28T23:00\n")
    periods = read_campaign_file(path)
    assert periods == [SurveyPeriod("dec", T("2017-12-05"), T("2017-12-07")),
                       SurveyPeriod("feb", T("2018-02-27 12:00"), T("2018-02-28 23:00"))]
    times = [T("2018-02-28 22:59:59"), T("2017-12-05 00:00"), T("2017-12-06 23:59:59"), T("2018-02-27 12:00")]
    labels = assign(times, periods)
    assert labels == ["feb", "dec", "dec", "feb"]
    assert {k: v.tolist() for k, v in indices_by_survey(labels, periods).items()} == {"dec": [1, 2], "feb": [0, 3]}
    # The end of an instant-bounded period is excluded, the day after a date is outside.
    for t in (T("2018-02-28 23:00"), T("2017-12-07 00:00"), T("2017-12-04 23:59")):
        with pytest.raises(SurveyError, match="b.txt:7 at"):
            assign([T("2017-12-05 10:00"), t], periods, sources=["b.txt:6", "b.txt:7"])
    assert read_campaign_file(path) == periods_from_ranges(
        [("dec", dt.date(2017, 12, 5), "2017-12-06"), ("feb", T("2018-02-27 12:00"), "2018-02-28T23:00")])


@pytest.mark.parametrize("text, line, field, message", [
    ("a 2017-12-05\n", 1, None, "three fields"),
    ("# c\na 2017-12-05 2017-12-06 x\n", 2, None, "three fields"),
    ("a 2017-13-05 2017-12-06\n", 1, "from", "not a date of the calendar"),
    ("a 2017-12-05 tomorrow\n", 1, "to", "not a date"),
    ("a 2017-12-06 2017-12-05\n", 1, None, "ends"),
    ("a 2017-12-05 2017-12-06\nb 2017-12-06T12:00 2017-12-08\n", 2, None, "overlaps survey 'a'"),
    ("a 2017-12-05 2017-12-06\na 2018-12-05 2018-12-06\n", 2, None, "used twice"),
    ("# nothing\n\n", None, None, "no survey"),
])
def test_campaign_file_faults_name_line_and_field(text, line, field, message):
    with pytest.raises(InputFileError, match=message) as err:
        parse_campaign(text, "c.txt")
    assert (err.value.path, err.value.line, err.value.field) == ("c.txt", line, field)


def test_adjacent_periods_and_bad_ranges():
    periods = periods_from_ranges([("a", "2020-01-01", "2020-01-01T12:00"), ("b", "2020-01-01T12:00", "2020-01-01")])
    assert assign([T("2020-01-01 11:59"), T("2020-01-01 12:00")], periods) == ["a", "b"]
    with pytest.raises(SurveyError, match="range 2"):
        periods_from_ranges([("a", "2020-01-01", "2020-01-02"), ("b", "2020-01-02", 5)])
    with pytest.raises(SurveyError, match="hours"):
        assign([1.0], periods)
    with pytest.raises(InputFileError):
        read_campaign_file(Path("/nonexistent/campaign.txt"))
