"""Campaigns end to end: surveys split from one input, each on its own datum, the change of gravity."""
import datetime as dt
import os
import subprocess
import sys
from types import SimpleNamespace

import pytest

import relgrav
from conftest import FIELD, HERE, TOP
from relgrav.campaign import periods_from_ranges
from relgrav.campaign_run import adjust_campaign, choose_absolutes, split_survey
from relgrav.errors import SurveyError

ABS = FIELD / "Absolute"
BURRIS = sorted((FIELD / "Burris").glob("*.txt"))
CG5 = TOP / ".." / "shared" / "data" / "gsadjust-field" / "CG-5" / "CG-5_TestData.txt"


def run(*args):
    return subprocess.run([sys.executable, "-m", "relgrav", *map(str, args)], capture_output=True, text=True,
                          env=dict(os.environ, PYTHONPATH=str(HERE.parent), MPLBACKEND="Agg"))


@pytest.fixture(scope="module")
def burris_campaign():
    survey = relgrav.load_survey(BURRIS, degree=3)
    absolutes = [relgrav.read_absolute(p) for p in sorted(ABS.glob("*.txt"))]
    return adjust_campaign(survey, absolutes, leave_out="rg57")


def test_rg57_change_adjusted_without_it_agrees_with_its_absolute_reports(burris_campaign):
    c = burris_campaign
    assert [p.name for p, _ in c.surveys] == ["2017-12-05", "2018-02-27"]
    # Each survey rests on the absolute reports of its own epoch, rg57 left out of both.
    dec, feb = (c.datums[n] for n in ("2017-12-05", "2018-02-27"))
    assert {d.station for d in dec} == {d.station for d in feb} == {"rg26", "rg36", "rg37"}
    assert all("2017-12-01" in d.value_id for d in dec) and all("2018-02-26" in d.value_id for d in feb)
    (lo,) = c.left_out
    assert (lo.station, lo.from_survey, lo.to_survey) == ("rg57", "2017-12-05", "2018-02-27")
    # The sds scaled by the larger of sigma0 and the a-priori sd: 2018-02-27's sigma0 of 2.3 µGal does not
    # shrink its datum below what three absolute values of ±10.6 µGal allow.
    assert lo.relative == pytest.approx(-1.6, abs=0.05) and lo.relative_sd == pytest.approx(9.8, abs=0.05)
    assert lo.absolute == pytest.approx(-0.3, abs=0.05) and lo.absolute_sd == pytest.approx(15.05, abs=0.1)
    assert abs(lo.relative - lo.absolute) <= 2.0 * (lo.relative_sd ** 2 + lo.absolute_sd ** 2) ** 0.5
    assert lo.agrees
    row = next(r for r in c.changes if r.station == "rg57")
    assert "independent datums" in row.basis
    # Every station read in both surveys has a change against the first; no successive rows with two surveys.
    both = set(c.surveys[0][1].stations) & set(c.surveys[1][1].stations)
    assert {r.station for r in c.changes} == both and {r.kind for r in c.changes} == {"against first"}
    text = c.report()
    assert "rg57 2017-12-05 to 2018-02-27: adjusted -1.6 ± 9.8, absolute -0.3 ± 15.0" in text
    assert "within 2 combined sds" in text


def test_a_campaign_shows_one_line_a_survey(burris_campaign):
    lines = repr(burris_campaign).splitlines()
    assert lines[0].startswith(f"<relgrav.CampaignResult: {'passed' if burris_campaign.passed else 'failed'}; "
                               "2 surveys, ")
    assert [line.split()[0] for line in lines[2:]] == ["2017-12-05", "2018-02-27"]
    assert burris_campaign._repr_html_().count("<tr>") == 3


def test_campaign_outputs_name_every_survey(burris_campaign, tmp_path):
    csvs = burris_campaign.csv_outputs(tmp_path / "camp.csv")
    names = {p.name for p in csvs}
    assert {"camp.csv", "camp_2017-12-05.csv", "camp_2018-02-27_ties.csv", "camp_2017-12-05_covariance.csv"} <= names
    head = csvs[tmp_path / "camp.csv"].splitlines()[0]
    assert "change_ugal" in head and "sd_ugal" in head and "basis" in head
    figs = burris_campaign.figures(tmp_path / "camp.png")
    assert {p.name for p in figs} == {"camp.png", "camp_2017-12-05.png", "camp_2018-02-27.png"}
    # The survey figure carries the network map: the files give coordinates.
    assert len(figs[tmp_path / "camp_2017-12-05.png"].axes) >= 4


def test_a_single_survey_input_runs_as_before(tmp_path):
    files = [FIELD / "Burris" / f"{m}_2017-12-05.txt" for m in ("B44", "B108")]
    reports = [ABS / f"{n}_2017-12-01.project.txt" for n in ("rg26", "rg36", "rg37", "rg57")]
    p = run("adjust", *files, "--absolute", *reports, "--leave-out", "rg57", "--drift-degree", "3")
    assert p.returncode == 3, p.stderr         # its flagged reading
    assert p.stdout.startswith("relgrav adjustment report") and "campaign" not in p.stdout
    direct = relgrav.load_survey(files, reports, degree=3).adjust(leave_out="rg57").report()
    assert p.stdout == direct
    # Naming the one survey makes it a campaign of one, with the same station values.
    p = run("adjust", *files, "--absolute", *reports, "--leave-out", "rg57", "--drift-degree", "3",
            "--survey", "dec", "2017-12-05", "2017-12-06")
    assert p.returncode == 3, p.stderr
    assert "1 surveys, split by the given survey periods" in p.stdout
    assert "the input holds one survey only" in p.stdout
    assert direct.split("Meters")[0].split("Stations")[1] in p.stdout


@pytest.mark.skipif(not CG5.exists(), reason="shared field data not present")
def test_cg5_sample_gives_four_surveys_through_the_command_line(tmp_path):
    p = run("adjust", CG5, "--csv", tmp_path / "cg5.csv")
    # Three of the four days fit better than their a-priori sds: a note, not a failure.
    assert p.returncode == 0, p.stdout
    assert "verdict: passed in every survey" in p.stdout and "the a-priori sds are pessimistic" in p.stdout
    assert "4 surveys, split at pauses longer than 24 h" in p.stdout
    for day in ("2013-09-15", "2013-09-19", "2013-09-21", "2013-09-23"):
        assert f"Survey {day}" in p.stdout and (tmp_path / f"cg5_{day}.csv").exists()
    # Free networks: their levels are arbitrary, the datum-free changes relative to a station are given.
    assert "Gravity change relative to 1 (µGal)" in p.stdout
    assert (tmp_path / "cg5_relative.csv").exists()
    # A longer pause limit merges surveys.
    p = run("adjust", CG5, "--survey-pause", "40")
    assert "2 surveys" in p.stdout


@pytest.mark.skipif(not CG5.exists(), reason="shared field data not present")
def test_cg5_split_by_the_api_and_by_ranges():
    survey = relgrav.load_survey([CG5])
    parts, how = split_survey(survey)
    assert [p.name for p, _ in parts] == ["2013-09-15", "2013-09-19", "2013-09-21", "2013-09-23"]
    assert sum(len(s.readings) for _, s in parts) == len(survey.readings)
    assert all(set(s.segments) <= set(survey.segments) for _, s in parts)
    c = adjust_campaign(survey, periods=periods_from_ranges([("a", "2013-09-15", "2013-09-19"),
                                                            ("b", "2013-09-20", "2013-09-23")]), reference="1")
    assert [p.name for p, _ in c.surveys] == ["a", "b"]
    assert c.relative_changes and all(r.station != "1" for r in c.relative_changes)
    with pytest.raises(SurveyError, match="lies in no survey"):
        adjust_campaign(survey, periods=periods_from_ranges([("a", "2013-09-15", "2013-09-19")]))


def A(station, date, g=100.0):
    return relgrav.Absolute(station, g, 0.01, date, 0.0, 0.0, 0.0, f"{station}_{date}.txt")


D = dt.date


@pytest.mark.parametrize("reports, span, chosen, note", [
    # Within the survey's days, then nearer, then the earlier on a tie.
    ([A("X", D(2018, 1, 1)), A("X", D(2018, 2, 27))], (D(2018, 2, 27), D(2018, 2, 28)), D(2018, 2, 27), None),
    ([A("X", D(2017, 12, 1)), A("X", D(2018, 2, 26))], (D(2017, 12, 5), D(2017, 12, 6)), D(2017, 12, 1), None),
    ([A("X", D(2018, 1, 1)), A("X", D(2018, 1, 5))], (D(2018, 1, 3), D(2018, 1, 3)), D(2018, 1, 1), None),
    ([A("X", None), A("X", D(2015, 1, 1))], (D(2018, 1, 3), D(2018, 1, 3)), D(2015, 1, 1), "days from the survey"),
    ([A("X", D(2018, 1, 1)), A("Y", D(2018, 1, 1))], (D(2018, 1, 1), D(2018, 1, 1)), D(2018, 1, 1),
     "Y was not visited"),
])
def test_each_survey_takes_the_nearest_absolute_report(reports, span, chosen, note):
    got, notes = choose_absolutes(reports, {"X"}, span)
    assert set(got) == {"X"} and got["X"].date == chosen
    several = [n for n in notes if "the nearest in time" in n]
    assert len(several) == (sum(a.station == "X" for a in reports) > 1)
    notes = [n for n in notes if n not in several]
    assert (note is None and not notes) or (note and any(note in n for n in notes))


def test_shared_datum_and_a_datum_station_one_survey_did_not_visit():
    # Two days of readings on A, B, C; a single absolute value at A serves both surveys,
    # and a second absolute station D is read on the first day only.
    s = relgrav.Survey()
    g = {"A": 100.0, "B": 100.5, "C": 99.8, "D": 100.2}
    for day, stations, change in ((1, "ABCADBA", 0.0), (5, "ABCACBA", 0.010)):
        seg = f"m day {day}"
        s.add_segment(seg, "m", 1)
        for k, n in enumerate(stations):
            t = dt.datetime(2020, 1, day, 8) + dt.timedelta(minutes=20 * k)
            s.add_reading(n, seg, t, g[n] + (change if n == "B" else 0.0) + 0.001 * k + 0.0002 * (-1) ** k, 0.005)
    absolutes = [A("A", D(2020, 1, 1), 100.0), A("D", D(2020, 1, 1), 100.2)]
    c = adjust_campaign(s, absolutes)
    first, second = (r for _, r in c.surveys)
    assert first.layout.known == ("A", "D") and second.layout.known == ("A",)
    assert any("absolute station D was not visited" in n for n in second.notes)
    rows = {r.station: r for r in c.changes}
    assert set(rows) == {"A", "B", "C"}
    assert rows["B"].change_ugal == pytest.approx(10.0, abs=1.5)
    # A shared in part (D only in the first): the common error is kept, and the table says so.
    assert "shared datum values A (A_2020-01-01.txt)" in rows["B"].basis and "conservative" in rows["B"].basis


def test_campaign_options_refuse_both_ranges_and_a_file(tmp_path):
    from relgrav.plan import Plan
    with pytest.raises(relgrav.PlanError, match="not both"):
        Plan.from_options({"survey": [["a", "2020-01-01", "2020-01-02"]], "campaign": str(tmp_path / "c")})
    p = run("adjust", *BURRIS, "--campaign", tmp_path / "none.txt")
    assert p.returncode != 0 and "campaign file" in p.stderr
