"""One plan, one pipeline: every option that changes numbers means the same on every way in.

For each option, the station values (and their sds) of the 2017-12-05 Burris survey agree to 1e-9 mGal between
``adjust`` on that survey alone, the same survey as part of the two-survey campaign, the review
page's document for that survey, and ``adjust`` replaying the page's saved files from another
folder."""
import ast
from pathlib import Path

import pytest

from conftest import FIELD, HERE, write
from relgrav import pipeline
from relgrav.cli import main, parse
from relgrav.review import ReviewSession

ABS = FIELD / "Absolute"
BURRIS = FIELD / "Burris"
DEC = [BURRIS / f"{m}_2017-12-05.txt" for m in ("B44", "B108")]
BOTH = DEC + [BURRIS / f"{m}_2018-02-27.txt" for m in ("B44", "B108")]
DEC_ABS = sorted(ABS.glob("*_2017-12-01.project.txt"))
ALL_ABS = sorted(ABS.glob("*.project.txt"))
BASE = ["--leave-out", "rg57", "--drift-degree", "3"]
STATION_FILE = "station,reference_height_m,gradient_mgal_per_m\nrg38,0.50,-0.2900\nrg61,0.10,\n"

CASES = {
    "exclusion by station": ["--exclude", "station=rg61"],
    "exclusion by meter": ["--exclude", "meter=B108"],
    "exclusion by file lines": ["--exclude", "B44_2017-12-05.txt:499-508"],
    "exclusion by time": ["--exclude", "time=2017-12-06T18:00/2017-12-06T19:30"],
    "calibration held": ["--calibration", "B44", "1.0004"],
    "calibration weighted": ["--calibration", "B44", "1.0004", "0.0002"],
    "leave-out": ["--leave-out", "rg36"],
    "fixed station": ["--fix", "rg38", "979198.0630"],
    "drift degree of a segment": ["--segment-degree", "B44 2017-12-06", "1"],
    "own tide": ["--tide", "own", "--utc-offset", "0"],
    "station file": ["--stations", "{stations}"],
    "sd mode": ["--sd-mode", "a-priori"],      # sigma0 5.28 µGal is above the a-priori 5: the default scales by it
}


def _words(extra, tmp_path):
    stations = write(tmp_path / "heights.csv", STATION_FILE)
    return [w.format(stations=stations) for w in extra]


def _values(stations):
    return {n: s.gravity for n, s in stations.items()}


def _sds(stations):
    """sd in µGal of the values a reading controls (the others say "not controlled")."""
    return {n: s.sd * 1000.0 for n, s in stations.items() if s.controlled}


def _dec(run):
    return next(s for s in run.surveys if s.name in (None, "2017-12-05"))


@pytest.mark.parametrize("case", list(CASES))
def test_an_option_means_the_same_on_every_way_in(case, tmp_path, monkeypatch, capsys):
    extra = _words(CASES[case], tmp_path)
    alone = pipeline.run(parse(["adjust", *map(str, DEC), "--absolute", *map(str, DEC_ABS), *BASE, *extra])[1])
    assert alone.campaign is None
    reference = _values(alone.result.stations)
    sds = _sds(alone.result.stations)

    plan = parse(["review", *map(str, BOTH), "--absolute", *map(str, ALL_ABS), *BASE, *extra])[1]
    campaign = pipeline.run(plan)
    assert [s.name for s in campaign.surveys] == ["2017-12-05", "2018-02-27"]
    part = _values(_dec(campaign).result.stations)
    part_sds = _sds(_dec(campaign).result.stations)

    session = ReviewSession.for_survey(plan)
    doc = session.change({"survey": "2017-12-05"})
    assert doc["survey"] == "2017-12-05" and [s["name"] for s in doc["surveys"]] == ["2017-12-05", "2018-02-27"]
    page = {s["name"]: s["gravity"] for s in doc["stations"] if s["gravity"] is not None}
    page_sds = {s["name"]: s["sd_ugal"] for s in doc["stations"] if s["sd_ugal"] is not None}

    saved = session.save(str(tmp_path))
    elsewhere = tmp_path / "elsewhere"
    elsewhere.mkdir()
    monkeypatch.chdir(elsewhere)
    replayed = _dec(pipeline.run(parse(["adjust", "@" + saved["options"]])[1])).result.stations
    replay, replay_sds = _values(replayed), _sds(replayed)

    assert set(reference) == set(part) == set(page) == set(replay)
    for name, g in reference.items():
        for way, values, sd in (("campaign", part, part_sds), ("page", page, page_sds), ("replay", replay, replay_sds)):
            assert values[name] == pytest.approx(g, abs=1e-9), (way, name)
    for way, sd in (("campaign", part_sds), ("page", page_sds), ("replay", replay_sds)):
        assert set(sd) == set(sds), way
        for name, expected in sds.items():
            # The page rounds to 1 nGal.
            assert sd[name] == pytest.approx(expected, abs=1e-3 if way == "page" else 1e-9), (way, name)
    # The option changed the numbers (it is not silently dropped): the values, or their sds.
    plain = pipeline.run(parse(["adjust", *map(str, DEC), "--absolute", *map(str, DEC_ABS), *BASE])[1])
    common = [n for n in reference if n in plain.result.stations]
    assert set(plain.result.stations) != set(reference) or any(
        abs(plain.result.stations[n].gravity - reference[n]) > 1e-7
        or abs(plain.result.stations[n].sd * 1000.0 - sds.get(n, 0.0)) > 1e-6 for n in common)


def test_a_survey_given_reports_of_two_dates_takes_the_nearest_and_says_so():
    run = pipeline.run(parse(["adjust", *map(str, DEC), "--absolute", *map(str, ALL_ABS), *BASE])[1])
    only = pipeline.run(parse(["adjust", *map(str, DEC), "--absolute", *map(str, DEC_ABS), *BASE])[1])
    assert _values(run.result.stations) == _values(only.result.stations)
    notes = [n for n in run.result.notes if "reports" in n]
    assert len(notes) == 4 and all("of 2017-12-01, is used" in n for n in notes)


def test_readings_of_a_segment_left_out_keep_their_meter():
    run = pipeline.run(parse(["adjust", *map(str, DEC), "--absolute", *map(str, DEC_ABS), *BASE,
                              "--exclude", "segment=B108 2017-12-06"])[1])
    gone = [r for r in run.result.readings if r.segment == "B108 2017-12-06"]
    assert gone and {r.meter for r in gone} == {"B108"} and all(r.left_out for r in gone)


# --- options files ------------------------------------------------------------------------------

def _adjust(*args):
    return main(["adjust", *map(str, args)])


@pytest.mark.parametrize("files,first,message", [
    ({"a.txt": "@b.txt\n", "b.txt": "@a.txt\n"}, "a.txt", "includes itself: a.txt -> b.txt -> a.txt"),
    ({"a.txt": "@a.txt\n"}, "a.txt", "includes itself"),
    ({"a.txt": "s.txt --leave-out 'rg57\n"}, "a.txt", "a.txt:1: a single quote is not closed"),
    ({"a.txt": 's.txt\n--leave-out "rg57\n'}, "a.txt", "a.txt:2: a double quote is not closed"),
    ({"a.txt": "x" * 70000 + "\n"}, "a.txt", "a.txt:1: a line of 70000 characters"),
    ({"a.txt": "s.txt\x00\n"}, "a.txt", "NUL byte"),
    ({f"{k}.txt": f"@{k + 1}.txt\n" for k in range(12)}, "0.txt", "nested deeper than 8"),
])
def test_options_files_refused_with_a_usage_error(tmp_path, monkeypatch, capsys, files, first, message):
    monkeypatch.chdir(tmp_path)
    for name, text in files.items():
        Path(name).write_text(text, encoding="utf-8")
    assert _adjust(f"@{first}") == 2
    err = capsys.readouterr().err
    assert message in err and "Traceback" not in err


def test_nested_options_files_and_outputs_onto_any_input_refused(tmp_path, monkeypatch, capsys):
    monkeypatch.chdir(tmp_path)
    write(tmp_path / "inner.txt", "--drift-degree 3\n")
    write(tmp_path / "o.txt", " ".join(map(str, DEC)) + "\n--absolute " + " ".join(map(str, DEC_ABS))
          + "\n--leave-out rg57\n@inner.txt\n")
    write(tmp_path / "ex.txt", "station=rg61\n")
    plan = parse(["adjust", "@o.txt"])[1]
    assert plan.drift_degree == 3 and plan.options_files == ("o.txt", "inner.txt")
    for output in (["--report", "o.txt"], ["--report", "inner.txt"], ["--csv", "ex.txt"], ["--plot", "ex.png"]):
        before = {p: p.read_bytes() for p in tmp_path.iterdir()}
        status = _adjust("@o.txt", "--exclude-file", "ex.txt", *output)
        if output[1] == "ex.png":
            assert status in (0, 3)
            continue
        assert status == 2, output
        assert "is the input" in capsys.readouterr().err
        assert {p: p.read_bytes() for p in tmp_path.iterdir()} == before


def test_an_exclusion_file_is_read_as_survey_files_are(tmp_path, capsys):
    bad = tmp_path / "ex.txt"
    bad.write_bytes("station=rg61\n".encode("utf-16"))
    assert _adjust(*DEC, "--absolute", *DEC_ABS, *BASE, "--exclude-file", bad) == 1
    assert "UTF-16" in capsys.readouterr().err
    bom = write(tmp_path / "bom.txt", "\ufeffstation=rg61\n")
    assert _adjust(*DEC, "--absolute", *DEC_ABS, *BASE, "--exclude-file", bom) in (0, 3)


# --- the package's import graph --------------------------------------------------------------

def _imports(path, package):
    """Modules of the package a module imports, at any depth of its body (imports inside
    functions and those for type checkers only count: each is a layer naming another)."""
    tree = ast.parse(path.read_text(encoding="utf-8"))
    rel = path.relative_to(package.parent).with_suffix("")
    parts = list(rel.parts)
    if parts[-1] == "__init__":
        parts = parts[:-1]
    here = parts if path.name == "__init__.py" else parts[:-1]
    out = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom):
            if node.level:
                base = here[:len(here) - node.level + 1]
                target = base + (node.module.split(".") if node.module else [])
            elif node.module and node.module.split(".")[0] == package.name:
                target = node.module.split(".")
            else:
                continue
            names = [target + [a.name] for a in node.names]
            out.update(".".join(n) for n in names)
            if node.module:
                out.add(".".join(target))
        elif isinstance(node, ast.Import):
            out.update(a.name for a in node.names if a.name.split(".")[0] == package.name)
    return out


def test_the_package_has_no_import_cycle():
    package = HERE.parent / "relgrav"
    modules = {}
    for path in package.rglob("*.py"):
        rel = path.relative_to(package.parent).with_suffix("")
        name = ".".join(rel.parts[:-1] if rel.name == "__init__" else rel.parts)
        modules[name] = path
    graph = {m: {i for i in _imports(p, package) if i in modules and i != m} for m, p in modules.items()}
    # A package's __init__ only gathers its modules: an edge into a package is an edge to what
    # it re-exports, so the cycle check follows modules, not packages importing their children.
    for m in graph:
        graph[m] = {i for i in graph[m] if not m.startswith(i + ".")}
    state, stack = {}, []

    def visit(m):
        state[m] = "open"
        stack.append(m)
        for n in sorted(graph[m]):
            if state.get(n) == "open":
                raise AssertionError("import cycle: " + " -> ".join(stack[stack.index(n):] + [n]))
            if n not in state:
                visit(n)
        stack.pop()
        state[m] = "done"

    for m in sorted(graph):
        if m not in state:
            visit(m)
