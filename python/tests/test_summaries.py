"""repr() and the notebook view of a survey and a result: one screen, the counts, verdict and sigma0."""
import pytest

import relgrav
from conftest import FIELD


@pytest.fixture(scope="module")
def main_job():
    survey = relgrav.load_survey([FIELD / "Burris" / "B44_2017-12-05.txt", FIELD / "Burris" / "B108_2017-12-05.txt"],
                                 [FIELD / "Absolute" / f"{n}_2017-12-01.project.txt"
                                  for n in ("rg26", "rg36", "rg37", "rg57")], degree=3)
    return survey, survey.adjust(leave_out="rg57")


def test_the_main_job_result_fits_one_screen_and_says_what_matters(main_job):
    _, result = main_job
    text = repr(result)
    lines = text.splitlines()
    assert len(text) < 2000 and len(lines) <= 20 and max(map(len, lines)) <= 120
    assert lines[0].startswith(f"<relgrav.AdjustmentResult: {'passed' if result.passed else 'failed'}; "
                               f"{result.n_readings} readings, {result.n_unknowns} unknowns, "
                               f"redundancy {result.redundancy}")
    assert lines[1] == "  failed: 1 reading flagged (rg37, B44 2017-12-06 18:03:48, w 4.30)"
    assert f"sigma0 {result.sigma0 * 1000.0:.2f} µGal" in lines[2]
    assert "left out rg57: adjusted - absolute = " in text
    shown = [line.split()[0] for line in lines if line.startswith("  rg")]
    assert shown == list(result.stations)[:8]
    first = result.stations[shown[0]]
    assert f"{first.gravity:.4f}" in text and f"{first.sd * 1000.0:.1f}" in text
    assert lines[-1].strip() == f"... and {len(result.stations) - 8} more"
    page = result._repr_html_()
    assert len(page) < 4000 and page.count("<tr>") == 1 + 8 and "sigma0" in page


def test_the_survey_view_counts_what_was_read(main_job):
    survey, _ = main_job
    text = repr(survey)
    assert text.startswith("<relgrav.Survey: 38 stations (4 absolute, 0 fixed), 2 meters, 4 drift segments, "
                           f"{len(survey.readings)} readings>")
    assert len(text.splitlines()) <= 12 and "0x" not in text
    assert "<table>" in survey._repr_html_()


def test_names_from_a_file_are_escaped_in_the_notebook_view():
    survey = relgrav.Survey()
    survey.fix_station("<img src=x onerror=alert(1)>", 980000.0)
    survey.add_segment("s", "B&1")
    page = survey._repr_html_()
    assert "<img" not in page and "&lt;img src=x onerror=alert(1)&gt;" in page
    assert repr(survey).startswith("<relgrav.Survey: 1 station (0 absolute, 1 fixed), 1 meter, 1 drift segment, "
                                   "0 readings>")
