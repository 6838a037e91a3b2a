"""Review session: the rules the page makes, re-adjustment on a change, the
files it saves (replayed by relgrav adjust), and the document the page draws."""
import json
import math

import pytest

from conftest import FIELD
from relgrav import pipeline
from relgrav.cli import main, parse
from relgrav.editing import parse_rule
from relgrav.errors import OutputError
from relgrav.review.document import reading_rows
from relgrav.review import ReviewSession, ChangeRefused
from relgrav.review.rules import reading_rule

ABS = FIELD / "Absolute"
B44 = FIELD / "Burris" / "B44_2017-12-05.txt"
MAIN_ARGV = [str(B44), str(FIELD / "Burris" / "B108_2017-12-05.txt"), "--absolute",
             *[str(ABS / f"{n}_2017-12-01.project.txt") for n in ("rg26", "rg36", "rg37", "rg57")],
             "--leave-out", "rg57", "--drift-degree", "3"]
MAIN_JOB = parse(["review", *MAIN_ARGV])[1]


@pytest.fixture
def session():
    return ReviewSession.for_survey(MAIN_JOB)


def adjust_command_line(*extra):
    """The main job as relgrav adjust adjusts it, with extra options (--exclude ...)."""
    return pipeline.run(parse(["adjust", *MAIN_ARGV, *extra])[1]).result


@pytest.mark.parametrize("path,lines,files,rule", [
    ("data/B44.txt", (10, 20), ["data/B44.txt", "data/B108.txt"], "B44.txt:10-20"),
    ("data/B44.txt", (12, 12), ["data/B44.txt"], "B44.txt:12"),
    ("a/B44.txt", (3, 4), ["a/B44.txt", "b/B44.txt"], "a/B44.txt:3-4"),
])
def test_the_rule_of_a_reading_names_its_file_as_editing_finds_it(path, lines, files, rule):
    text = reading_rule(path, *lines, files)
    assert text == rule
    parsed = parse_rule(text)
    assert parsed.kind == "source" and parsed.lines == frozenset(range(lines[0], lines[1] + 1))


def test_leaving_out_a_reading_gives_what_adjust_gives(session):
    doc = session.document
    assert doc["tests"]["outlier"]["verdict"] == "1 reading above 3.29"
    worst = next(r for r in reading_rows(doc) if r["id"] == doc["tests"]["outlier"]["worst"])
    assert worst["rule"] == "B44_2017-12-05.txt:499-508" and worst["station"] == "rg37"
    new = session.change({"toggle": worst["rule"]})
    ref = adjust_command_line("--exclude", worst["rule"])
    assert {s["name"]: s["gravity"] for s in new["stations"]} == {n: s.gravity for n, s in ref.stations.items()}
    assert new["left_out"]["difference_ugal"] == pytest.approx(ref.left_out.difference * 1000.0, abs=1e-9)
    gone = next(r for r in reading_rows(new) if r["id"] == worst["id"])
    assert gone["excluded_by"] == [worst["rule"]] and gone["residual_ugal"] is None
    # Left out, it is tested as a predicted residual against the new network.
    lo = next(r for r in ref.readings if r.source == worst["source"])
    # The document keeps 1 nGal and 1e-5 of w.
    assert gone["predicted_ugal"] == pytest.approx(lo.residual * 1000.0, abs=5e-4)
    assert gone["w"] == pytest.approx(lo.statistic, abs=5e-6)
    assert new["summary"]["readings"] == doc["summary"]["readings"] - 1
    change = {c["station"]: c["change_ugal"] for c in new["changes"]}
    assert change["rg37"] == pytest.approx((ref.stations["rg37"].gravity
                                            - session.baseline.result.stations["rg37"].gravity) * 1000.0)
    # Toggling again puts it back: the first adjustment again.
    back = session.change({"toggle": worst["rule"]})
    assert [s["gravity"] for s in back["stations"]] == [s["gravity"] for s in doc["stations"]]


def test_a_station_and_a_segment(session):
    doc = session.change({"toggle": "segment=B108 2017-12-06"})
    seg = next(s for s in doc["segments"] if s["name"] == "B108 2017-12-06")
    assert seg["excluded"] and seg["curve"] == [] and seg["rule"] == "segment=B108 2017-12-06"
    ref = adjust_command_line("--exclude", "segment=B108 2017-12-06")
    assert {s["name"]: s["gravity"] for s in doc["stations"] if s["gravity"] is not None} == \
        {n: s.gravity for n, s in ref.stations.items()}
    doc = session.change({"toggle": "station=rg23"})
    rg23 = next(s for s in doc["stations"] if s["name"] == "rg23")
    assert rg23["excluded"] and rg23["gravity"] is None and rg23["readings"] == 0
    assert all(r["excluded_by"] for r in reading_rows(doc) if r["station"] == "rg23")


@pytest.mark.parametrize("request_,message", [
    ({"rules": ["meter=B44", "meter=B108"]}, "readings are left out"),
    ({"toggle": "station=rg57"}, "no reading of the station"),
    ({"toggle": "station=rg99"}, "no station rg99"),
    ({"options": {"drift_degree": 7}}, "--drift-degree 7: must be at least 0 and at most 3"),
    ({"options": {"files": ["/etc/passwd"]}}, "cannot be changed"),
    ({"datum": {"station": "rg23", "role": "fixed"}}, "no absolute report"),
    ({"toggle": "nowhere"}, "FILE:LINES"),
    ({"toggle": "B44_2017-12-05.txt:1  # a comment"}, "without a comment"),
    ({"undo": True}, "nothing to undo"),
    ({"toggle": "station=rg23", "undo": True}, "one member"),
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
    doc = session.change({"options": {"drift_degree": 1, "sd_floor": 8.0, "test": "tau"}})
    assert {s["degree"] for s in doc["segments"]} == {1} and doc["summary"]["unit_sd_ugal"] == pytest.approx(8.0)
    assert doc["tests"]["outlier"]["test"] == "tau"
    for _ in range(3):
        doc = session.change({"undo": True})
    assert doc["datum"] == ReviewSession.for_survey(MAIN_JOB).document["datum"]


def test_saved_files_replay_the_page_with_adjust_from_any_folder(session, tmp_path, capsys, monkeypatch):
    session.change({"toggle": "B44_2017-12-05.txt:499-508"})
    session.change({"toggle": "station=rg23"})
    session.change({"datum": {"station": "rg36", "role": "fixed"}})
    session.change({"options": {"sd_floor": 4.5}})
    saved = session.save(str(tmp_path))
    rules = [l for l in open(saved["exclusions"], encoding="utf-8").read().splitlines() if not l.startswith("#")]
    assert rules == ["B44_2017-12-05.txt:499-508", "station=rg23"]
    assert saved["command"] == f"relgrav adjust @{saved['options']}"
    page, cli, elsewhere = tmp_path / "page", tmp_path / "cli", tmp_path / "elsewhere"
    for d in (page, cli, elsewhere):
        d.mkdir()
    session.export(str(page), "t")
    monkeypatch.chdir(elsewhere)
    main(["adjust", "@" + saved["options"], "--csv", str(cli / "t.csv")])
    capsys.readouterr()
    tables = sorted(p.name for p in cli.iterdir())
    assert "t_readings.csv" in tables and tables == sorted(p.name for p in page.iterdir() if p.suffix == ".csv")
    for name in tables:
        assert (page / name).read_text(encoding="utf-8") == (cli / name).read_text(encoding="utf-8"), name
    # A session started from the saved files shows the same result.
    again = ReviewSession.for_survey(parse(["review", "@" + saved["options"]])[1])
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
    assert main(["adjust", *MAIN_ARGV, "--report", str(cli / "day1.txt"), "--plot", str(cli / "day1.png"),
                 "--csv", str(cli / "day1.csv")]) == 3     # the flagged reading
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
    assert (o["test"], round(o["critical"], 2)) == ("w", 3.29)
    worst = next(r for r in reading_rows(doc) if r["id"] == o["worst"])
    assert (round(worst["w"], 2), worst["verdict"], o["flagged"]) == (4.30, "flagged", [worst["id"]])
    assert doc["summary"]["sigma0_ugal"] == pytest.approx(5.28, abs=0.01)
    pairs = {(t["a"], t["b"]) for t in doc["ties"]}
    assert ("rg26", "rg37") in pairs and all(a < b for a, b in pairs)
    assert [s["name"] for s in doc["segments"]] == ["B44 2017-12-05", "B44 2017-12-06", "B108 2017-12-05",
                                                    "B108 2017-12-06"]
    assert sum(r["kind"] == "absolute" for r in reading_rows(doc)) == 3


def test_global_test_rejects_sds_that_are_too_small(session):
    doc = session.change({"options": {"sd_floor": 2.0}})
    g = doc["tests"]["global"]
    assert g["passed"] is False and g["statistic"] > g["upper"] and g["verdict"].startswith("rejected: the residuals are larger")


def test_an_occupation_rule_leaves_out_every_sample_of_the_occupation():
    s = ReviewSession.for_survey(MAIN_JOB.replace(keep_samples=True))
    first = reading_rows(s.document)[0]
    assert first["rule"] == "B44_2017-12-05.txt:1" and first["occupation_rule"] == "B44_2017-12-05.txt:1-8"
    doc = s.change({"toggle": first["occupation_rule"]})
    gone = [r["source"] for r in reading_rows(doc) if r["excluded_by"]]
    assert gone == [f"{B44}:{n}" for n in range(1, 9)]
    assert doc["summary"]["readings"] == s.baseline.result.n_readings - 8


@pytest.mark.parametrize("options,argv", [
    ({"segment_degree": [["B44 2017-12-05", 0], ["B108 2017-12-06", 1]]},
     ["--segment-degree", "B44 2017-12-05", "0", "--segment-degree", "B108 2017-12-06", "1"]),
    ({"scale": ["B108"]}, ["--scale", "B108"]),
    ({"scale": []}, ["--scale"]),
    ({"tide": "own", "utc_offset": -7.0}, ["--tide", "own", "--utc-offset", "-7"]),
    ({"segment_gap": 30.0}, ["--segment-gap", "30"]),
])
def test_the_page_s_options_adjust_as_the_command_line_does(session, options, argv):
    doc = session.change({"options": options})
    ref = adjust_command_line(*argv)
    assert {s["name"]: s["gravity"] for s in doc["stations"]} == {n: s.gravity for n, s in ref.stations.items()}
    assert {s["name"]: s["degree"] for s in doc["segments"]} == {n: s.degree for n, s in ref.segments.items()}
    assert {m["meter"]: m["estimated"] for m in doc["meters"]} == {n: m.estimated for n, m in ref.meters.items()}


@pytest.mark.parametrize("request_,message", [
    ({"options": {"tide": "own"}}, "--utc-offset"),
    ({"options": {"segment_degree": [["B44 2017-12-05", 4]]}}, "0 \\(no drift\\), 1, 2 or 3"),
    ({"position": {"station": "rg23", "lat": 91.0, "lon": 8.0}}, "latitude_deg"),
    ({"position": {"station": "rg23", "lat": 47.0, "lon": None}}, "both latitude and longitude"),
    ({"position": {"station": "nowhere", "lat": 47.0, "lon": 8.0}}, "no station"),
    ({"datum": {"station": "rg23", "role": "fixed", "gravity": "979198"}}, "number of mGal"),
    ({"datum": {"station": "rg23", "role": "absolute", "gravity": 979198.0}}, "expected"),
])
def test_a_refused_control_leaves_the_session_as_it_was(session, request_, message):
    before = json.dumps(session.document)
    with pytest.raises(ChangeRefused, match=message):
        session.change(request_)
    assert json.dumps(session.document) == before and session.plan == MAIN_JOB.replace(exclude=(), exclude_file=())


def test_a_known_value_holds_any_station_and_replays(session):
    g = next(s["gravity"] for s in session.document["stations"] if s["name"] == "rg23") + 0.005
    doc = session.change({"datum": {"station": "rg23", "role": "fixed", "gravity": g}})
    assert next(d for d in doc["datum"] if d["station"] == "rg23") == {
        "station": "rg23", "report": None, "gravity": g, "sd_ugal": 0.0, "role": "fixed", "date": None}
    ref = adjust_command_line("--fix", "rg23", repr(g))
    assert {s["name"]: s["gravity"] for s in doc["stations"]} == {n: s.gravity for n, s in ref.stations.items()}
    # An absolute station fixed at another value than its report's shows the value it is held at.
    doc = session.change({"datum": {"station": "rg36", "role": "fixed", "gravity": 979198.03}})
    assert next(d for d in doc["datum"] if d["station"] == "rg36")["gravity"] == 979198.03


def test_edited_positions_go_into_a_new_station_file_that_replays(tmp_path, capsys, monkeypatch):
    given = tmp_path / "given.csv"
    given.write_text("station,gradient_mgal_per_m,latitude_deg,longitude_deg\nrg23,-0.3,35.2,-106.6\nrg99,-0.3,,\n",
                     encoding="utf-8")
    before = given.read_bytes()
    s = ReviewSession.for_survey(MAIN_JOB.replace(stations=str(given), tide="own", utc_offset=-7.0))
    first = {x["name"]: x for x in s.document["stations"]}
    assert (first["rg23"]["lat"], first["rg23"]["lon"]) == (35.2, -106.6)
    doc = s.change({"position": {"station": "rg26", "lat": 35.0, "lon": -106.0}})
    rg26 = next(x for x in doc["stations"] if x["name"] == "rg26")
    assert (rg26["lat"], rg26["lon"]) == (35.0, -106.0)
    # The own tide is computed at the new position, so the gravity moves.
    assert rg26["gravity"] != first["rg26"]["gravity"]
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    saved = s.save(str(out))
    assert saved["stations"] == str(out / "B44_2017-12-05.review.stations.csv")
    assert given.read_bytes() == before
    text = (out / "B44_2017-12-05.review.stations.csv").read_text(encoding="utf-8").splitlines()
    assert text[0] == "station,gradient_mgal_per_m,latitude_deg,longitude_deg" and "rg26,,35.0,-106.0" in text
    assert "rg99,-0.3,," in text
    assert f"--stations {saved['stations']}" in open(saved["options"], encoding="utf-8").read()
    monkeypatch.chdir(elsewhere)
    replay = pipeline.run(parse(["adjust", "@" + saved["options"]])[1]).result
    assert {x["name"]: x["gravity"] for x in doc["stations"]} == {n: x.gravity for n, x in replay.stations.items()}
    # Back to the given file, which the next save names again.
    doc = s.change({"undo": True})
    assert s.plan.stations == str(given)
    assert s.save(str(out), "again")["stations"] is None
    s.close()
    assert not any(p.name.startswith("stations-") for p in tmp_path.rglob("*"))


@pytest.mark.parametrize("keep,rules,reads", [
    (False, ["B44_2017-12-05.txt:499-508"], 0),                     # a whole reading
    (False, ["B44_2017-12-05.txt:499-503"], 1),                     # some of its samples: its mean changes
    (False, ["B44_2017-12-05.txt:505", "B44_2017-12-05.txt:499-508", "station=rg23"], 0),   # the first rule of line 499 says why
    (True, ["B44_2017-12-05.txt:1-8", "meter=B108"], 0),            # an occupation of samples kept apart
])
def test_adjusting_again_what_was_read_gives_what_reading_again_gives(keep, rules, reads, monkeypatch):
    from relgrav.review import document
    plan = MAIN_JOB.replace(keep_samples=keep)
    s = ReviewSession.for_survey(plan)
    count = []
    real = document.pipeline.read
    monkeypatch.setattr(document.pipeline, "read", lambda *a, **k: count.append(1) or real(*a, **k))
    for change, options in (({"rules": rules}, {}), ({"options": {"test": "tau", "alpha": 0.01}}, {"test": "tau", "alpha": 0.01})):
        before = len(count)
        doc = s.change(change)
        read_again = len(count) - before
        fresh = pipeline.run(plan.replace(**options), rules=[parse_rule(r, "page") for r in rules]).result
        assert {x["name"]: x["gravity"] for x in doc["stations"] if x["gravity"] is not None} == \
            {n: x.gravity for n, x in fresh.stations.items()}
        shown = {r["source"]: (r["reading"], r["excluded_by"], r["w"]) for r in reading_rows(doc) if r["kind"] == "reading"}
        assert shown == {r.source: (round(r.reading, 6), [r.left_out[len("excluded by "):]] if r.left_out else [],
                                    round(r.statistic, 5) if math.isfinite(r.statistic) else None)
                         for r in fresh.readings if r.index >= 0}
        assert read_again == reads


def test_the_document_after_changes_is_the_document_of_a_session_begun_so():
    # Each change re-adjusts and redescribes; what the document keeps from one change to the
    # next (the columns of the readings' names, times and sources) must follow a re-read.
    s = ReviewSession.for_survey(MAIN_JOB)
    rule = reading_rows(s.document)[3]["rule"]
    # A floor of the sds changes the sds the document shows, and the readings' values stay.
    for change in ({"toggle": rule}, {"options": {"keep_samples": True}}, {"options": {"utc_offset": -6.0}},
                   {"options": {"keep_samples": False}}, {"options": {"sd_floor": 20.0}}, {"toggle": rule},
                   {"options": {"sd_floor": 5.0}}):
        doc = s.change(change)
        fresh = ReviewSession.for_survey(s.plan, exclusions=s.exclusions).document
        assert json.dumps({k: v for k, v in doc.items() if k != "changes"}, sort_keys=True) == \
            json.dumps({k: v for k, v in fresh.items() if k != "changes"}, sort_keys=True), change


@pytest.mark.parametrize("change", [None, {"toggle": "station=rg26"}, {"toggle": "segment=B44 2017-12-06"}])
def test_ties_and_drift_spans_follow_the_readings_in_use_in_time_order(session, change):
    doc = session.document if change is None else session.change(change)
    # Readings in use of each segment in time order (the survey's order among equal times).
    rows = [r for r in reading_rows(doc) if r["kind"] == "reading" and not r["excluded_by"]]
    ties, spans = {}, {}
    for seg in doc["segments"]:
        seq = sorted((r for r in rows if r["segment"] == seg["name"]), key=lambda r: r["t_hours"])
        if seq:
            spans[seg["name"]] = seq[-1]["t_hours"]
        for a, b in zip(seq, seq[1:]):
            if a["station"] != b["station"]:
                t = ties.setdefault(tuple(sorted((a["station"], b["station"]))), {"count": 0, "meters": []})
                t["count"] += 1
                if a["meter"] not in t["meters"]:
                    t["meters"].append(a["meter"])
    assert [((t["a"], t["b"]), t["count"], t["meters"]) for t in doc["ties"]] == \
        [(k, t["count"], t["meters"]) for k, t in ties.items()]
    for seg in doc["segments"]:
        if seg["curve"]:
            # The curve ends at the segment's last reading in use.
            assert seg["curve"][-1][0] == pytest.approx(spans.get(seg["name"], seg["start_hours"]), rel=1e-12)
        else:
            assert seg["excluded"]


def test_a_change_leaves_the_runs_before_it_as_they_were(session):
    # The adjusted survey of a change shares with the survey read the readings it does not
    # mark: no later change may alter what an earlier run (the baseline, one undone) left out.
    rule = reading_rows(session.document)[3]["rule"]
    left_out = lambda run: [(r.source, r.left_out) for r in run.surveys[0].survey.readings if r.left_out]  # noqa: E731
    runs = [(session.run, left_out(session.run))]
    for change in ({"toggle": rule}, {"toggle": "station=rg26"}, {"toggle": rule}, {"undo": True}):
        session.change(change)
        runs.append((session.run, left_out(session.run)))
    assert [left_out(run) for run, _ in runs] == [seen for _, seen in runs]
    # Nothing, the reading, the reading and the station's, the station's, and the undo.
    assert runs[0][1] == [] and len(runs[1][1]) == 1 and runs[4][1] == runs[2][1]
    assert len({tuple(seen) for _, seen in runs}) == 4
