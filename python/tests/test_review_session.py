"""Review session: exclusion rules, re-adjustment on a change, the files it
saves, and the document the page draws."""
import datetime as dt
import json

import pytest

from conftest import FIELD
import relgrav
from relgrav.cli import build_parser, main
from relgrav.errors import OutputError, SurveyError
from relgrav.review import ReviewSession, ChangeRefused, parse_rule, parse_rules, format_rules
from relgrav.review.rules import matches

ABS = FIELD / "Absolute"
B44 = FIELD / "Burris" / "B44_2017-12-05.txt"
MAIN_JOB = {"files": [str(B44), str(FIELD / "Burris" / "B108_2017-12-05.txt")],
            "absolute": [str(ABS / f"{n}_2017-12-01.project.txt") for n in ("rg26", "rg36", "rg37", "rg57")],
            "leave_out": "rg57", "drift_degree": 3}


@pytest.fixture
def session():
    return ReviewSession.for_survey(MAIN_JOB)


def direct_adjustment(drop=lambda r: False, **changes):
    """The main job adjusted without the review code: load, drop, adjust."""
    o = dict(MAIN_JOB, **changes)
    s = relgrav.load_survey(o["files"], o["absolute"], degree=o["drift_degree"], floor=0.005)
    s.readings = [r for r in s.readings if not drop(r)]
    return s.adjust(leave_out=o["leave_out"])


@pytest.mark.parametrize("line,canonical", [
    ("reading B44_2017-12-05.txt:474-482", "reading B44_2017-12-05.txt:474-482"),
    ("reading dir/B44.txt:12  # one sample", "reading dir/B44.txt:12"),
    ("reading C:/data/x.txt:3-3", "reading C:/data/x.txt:3"),
    ("station rg 23", "station rg 23"),
    ("meter B108", "meter B108"),
    ("segment B44 2017-12-06", "segment B44 2017-12-06"),
    ("time 2017-12-06T10:00 2017-12-06T11:30:00", "time 2017-12-06T10:00:00 2017-12-06T11:30:00"),
    ("time 1.5 2", "time 1.5 2"),
])
def test_rule_lines_round_trip(line, canonical):
    rule = parse_rule(line)
    assert rule.text == canonical and parse_rule(rule.text) == rule


@pytest.mark.parametrize("line", ["readings x:1", "reading x", "reading x:0", "reading x:9-3", "station",
                                  "time 2017-12-06T10:00", "time 3 1", "time 2017-12-06T10:00 5",
                                  "time noon night"])
def test_malformed_rules_are_refused(line):
    with pytest.raises(SurveyError):
        parse_rule(line)


def test_exclusion_file_keeps_order_skips_comments_and_repeats():
    text = format_rules([parse_rule("station rg23"), parse_rule("meter B108")], ["made by hand"])
    assert text.startswith("# made by hand\n")
    rules = parse_rules(text + "\n# comment\nstation rg23\n")
    assert [r.text for r in rules] == ["station rg23", "meter B108"]
    with pytest.raises(SurveyError, match="line 2"):
        parse_rules("station a\nbogus b\n")


@pytest.mark.parametrize("rule,source,time,hit", [
    ("reading B44.txt:10-20", "data/B44.txt:10-20", None, True),
    ("reading B44.txt:10-20", "data/B44.txt:12-15", None, True),
    ("reading B44.txt:10-20", "data/B44.txt:15-25", None, False),
    ("reading other/B44.txt:10-20", "data/B44.txt:10-20", None, False),
    ("reading data/B44.txt:10", "data/B44.txt:10", None, True),
    ("time 2017-12-06T10:00 2017-12-06T11:00", "f:1", dt.datetime(2017, 12, 6, 10, 30), True),
    ("time 2017-12-06T10:00 2017-12-06T11:00", "f:1", dt.datetime(2017, 12, 6, 11, 0, 1), False),
    ("time 1 2", "f:1", 1.5, True),
    ("time 1 2", "f:1", dt.datetime(2017, 12, 6, 1, 30), False),
])
def test_which_readings_a_rule_leaves_out(rule, source, time, hit):
    assert matches(parse_rule(rule), "rg1", "B44", "B44 day", time, source) is hit


def test_leaving_out_a_reading_gives_the_adjustment_without_it(session):
    doc = session.document
    assert doc["tests"]["outlier"]["verdict"] == "1 reading above 3.29"
    worst = next(r for r in doc["readings"] if r["id"] == doc["tests"]["outlier"]["worst"])
    assert worst["rule"] == "reading B44_2017-12-05.txt:499-508" and worst["station"] == "rg37"
    new = session.change({"toggle": worst["rule"]})
    ref = direct_adjustment(lambda r: r.source == worst["source"])
    got = {s["name"]: s["gravity"] for s in new["stations"]}
    assert got == {n: s.gravity for n, s in ref.stations.items()}
    assert new["left_out"]["difference_ugal"] == pytest.approx(ref.left_out.difference * 1000.0, abs=1e-9)
    gone = next(r for r in new["readings"] if r["id"] == worst["id"])
    assert gone["excluded_by"] == [worst["rule"]] and gone["residual_ugal"] is None
    assert new["summary"]["readings"] == doc["summary"]["readings"] - 1
    change = {c["station"]: c["change_ugal"] for c in new["changes"]}
    assert change["rg37"] == pytest.approx((ref.stations["rg37"].gravity
                                            - session.baseline.stations["rg37"].gravity) * 1000.0)
    # Toggling again puts it back: the first adjustment again.
    back = session.change({"toggle": worst["rule"]})
    assert [s["gravity"] for s in back["stations"]] == [s["gravity"] for s in doc["stations"]]


def test_a_whole_occupation_a_station_and_a_segment(session):
    doc = session.change({"toggle": "segment B108 2017-12-06"})
    seg = next(s for s in doc["segments"] if s["name"] == "B108 2017-12-06")
    assert seg["excluded"] and seg["curve"] == []
    ref = direct_adjustment(lambda r: r.segment == "B108 2017-12-06")
    assert {s["name"]: s["gravity"] for s in doc["stations"] if s["gravity"] is not None} == \
        {n: s.gravity for n, s in ref.stations.items()}
    doc = session.change({"toggle": "station rg23"})
    rg23 = next(s for s in doc["stations"] if s["name"] == "rg23")
    assert rg23["excluded"] and rg23["gravity"] is None and rg23["readings"] == 0
    assert all(r["excluded_by"] for r in doc["readings"] if r["station"] == "rg23")


@pytest.mark.parametrize("request_,message", [
    ({"rules": ["meter B44", "meter B108"]}, "no reading"),
    ({"toggle": "station rg57"}, "no reading of the station"),
    ({"options": {"drift_degree": 7}}, "not allowed"),
    ({"options": {"files": ["/etc/passwd"]}}, "cannot be changed"),
    ({"datum": {"station": "rg23", "role": "fixed"}}, "no absolute report"),
    ({"toggle": "reading nowhere"}, "FILE:LINE"),
    ({"undo": True}, "nothing to undo"),
    ({"toggle": "station rg23", "undo": True}, "one member"),
])
def test_a_refused_change_leaves_the_session_as_it_was(session, request_, message):
    before = json.dumps(session.document)
    with pytest.raises(ChangeRefused, match=message):
        session.change(request_)
    assert json.dumps(session.document) == before and session.exclusions == []


def test_datum_roles_and_options_re_adjust_and_undo(session):
    doc = session.change({"datum": {"station": "rg36", "role": "fixed"}})
    assert {d["station"]: d["role"] for d in doc["datum"]} == \
        {"rg26": "absolute", "rg36": "fixed", "rg37": "absolute", "rg57": "left-out"}
    rg36 = next(s for s in doc["stations"] if s["name"] == "rg36")
    assert rg36["kind"] == "fixed" and rg36["sd_ugal"] == 0.0
    doc = session.change({"datum": {"station": "rg57", "role": "absolute"}})
    assert doc["left_out"] is None and session.options["leave_out"] is None
    doc = session.change({"options": {"drift_degree": 1, "sd_floor": 8.0}})
    assert {s["degree"] for s in doc["segments"]} == {1} and doc["summary"]["unit_sd_ugal"] == pytest.approx(8.0)
    for _ in range(3):
        doc = session.change({"undo": True})
    assert doc["datum"] == ReviewSession.for_survey(MAIN_JOB).document["datum"]


def test_saved_files_replay_the_review(session, tmp_path):
    session.change({"toggle": "reading B44_2017-12-05.txt:474-482"})
    session.change({"datum": {"station": "rg36", "role": "fixed"}})
    saved = session.save(str(tmp_path))
    ex = open(saved["exclusions"], encoding="utf-8").read()
    assert ex.splitlines()[1:] == ["reading B44_2017-12-05.txt:474-482"]
    assert saved["command"] == f"relgrav adjust @{saved['options']} --exclude-file {saved['exclusions']}"
    args = build_parser().parse_args(["adjust", "@" + saved["options"]])
    assert args.files == MAIN_JOB["files"] and args.drift_degree == 3 and args.leave_out == "rg57"
    assert args.fix == [["rg36", repr(session.options["fix"][0][1])]]
    assert args.absolute == [a for a in MAIN_JOB["absolute"] if "rg36" not in a]
    # A session started from the saved rules and options shows the same result.
    opts = dict(MAIN_JOB, absolute=args.absolute, fix=[[n, float(v)] for n, v in args.fix])
    again = ReviewSession.for_survey(opts, parse_rules(ex))
    assert again.document["stations"] == session.document["stations"]


@pytest.mark.parametrize("stem", ["../up", "/abs/x", "a/b", ".hidden", "x" * 200, "a\0b", 7])
def test_output_names_stay_in_the_output_folder(session, tmp_path, stem):
    with pytest.raises(OutputError):
        session.save(str(tmp_path), stem)
    with pytest.raises(OutputError):
        session.export(str(tmp_path), stem)
    assert list(tmp_path.iterdir()) == []


def test_export_writes_what_adjust_writes(session, tmp_path, capsys):
    page, cli = tmp_path / "page", tmp_path / "cli"
    page.mkdir()
    cli.mkdir()
    written = session.export(str(page), "day1")
    assert main(["adjust", *MAIN_JOB["files"], "--absolute", *MAIN_JOB["absolute"], "--leave-out", "rg57",
                 "--drift-degree", "3", "--report", str(cli / "day1.txt"), "--plot", str(cli / "day1.png"),
                 "--csv", str(cli / "day1.csv")]) == 0
    capsys.readouterr()
    names = sorted(p.name for p in page.iterdir())
    assert names == sorted(p.name for p in cli.iterdir()) and {"day1.txt", "day1.png", "day1_readings.csv"} <= set(names)
    assert sorted(written) == sorted(str(page / n) for n in names)
    for n in names:
        if not n.endswith(".png"):
            assert (page / n).read_text(encoding="utf-8") == (cli / n).read_text(encoding="utf-8"), n


def test_document_is_json_and_carries_what_the_page_draws(session):
    doc = json.loads(json.dumps(session.document, allow_nan=False))
    stations = {s["name"]: s for s in doc["stations"]}
    assert all(s["lat"] is not None for s in stations.values())
    assert stations["rg37"]["max_w"] == pytest.approx(doc["tests"]["outlier"]["max_w"])
    g, o = doc["tests"]["global"], doc["tests"]["outlier"]
    assert g["passed"] is True and g["dof"] == 87
    assert (round(g["statistic"], 1), round(g["lower"], 1), round(g["upper"], 1)) == (96.9, 63.1, 114.7)
    assert (round(o["critical"], 2), round(o["tau_critical"], 2)) == (3.29, 3.22)
    worst = next(r for r in doc["readings"] if r["id"] == o["worst"])
    assert (round(worst["w"], 2), worst["verdict"], o["flagged"]) == (4.30, "flagged", [worst["id"]])
    assert worst["tau"] == pytest.approx(worst["w"] * doc["summary"]["unit_sd_ugal"] / doc["summary"]["sigma0_ugal"])
    assert doc["summary"]["sigma0_ugal"] == pytest.approx(5.28, abs=0.01)
    pairs = {(t["a"], t["b"]) for t in doc["ties"]}
    assert ("rg26", "rg37") in pairs and all(a < b for a, b in pairs)
    assert [s["name"] for s in doc["segments"]] == ["B44 2017-12-05", "B44 2017-12-06", "B108 2017-12-05",
                                                    "B108 2017-12-06"]
    assert sum(r["kind"] == "absolute" for r in doc["readings"]) == 3


def test_global_test_rejects_sds_that_are_too_small(session):
    doc = session.change({"options": {"sd_floor": 2.0}})
    g = doc["tests"]["global"]
    assert g["passed"] is False and g["statistic"] > g["upper"] and g["verdict"].startswith("rejected: the residuals are larger")


def test_an_occupation_rule_leaves_out_every_sample_of_the_occupation():
    s = ReviewSession.for_survey(dict(MAIN_JOB, keep_samples=True))
    first = s.document["readings"][0]
    assert first["rule"] == "reading B44_2017-12-05.txt:1" and first["occupation_rule"] == "reading B44_2017-12-05.txt:1-8"
    doc = s.change({"toggle": first["occupation_rule"]})
    gone = [r["source"] for r in doc["readings"] if r["excluded_by"]]
    assert gone == [f"{B44}:{n}" for n in range(1, 9)]
    assert doc["summary"]["readings"] == s.baseline.n_readings - 8
