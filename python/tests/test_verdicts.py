"""Verdicts of an adjustment: the global test, the tests of each reading, left-out readings,
the outlier rejection, the weights and calibration factors, warnings and the exit status."""
import os
import subprocess
import sys

import numpy as np
import pytest
from scipy import stats

import relgrav
from relgrav import driver, editing
from relgrav.errors import DatumError, OptionsFileError, StatisticsError
from relgrav import statistics

from conftest import FIELD, HERE, SYNTHETIC, write

ABS = FIELD / "Absolute"
B44 = FIELD / "Burris" / "B44_2017-12-05.txt"
B108 = FIELD / "Burris" / "B108_2017-12-05.txt"
MAIN_FILES = [B44, B108]
MAIN_ABS = [ABS / f"{n}_2017-12-01.project.txt" for n in ("rg26", "rg36", "rg37", "rg57")]


def run(*args, cwd=None):
    return subprocess.run([sys.executable, "-m", "relgrav", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, env=dict(os.environ, PYTHONPATH=str(HERE.parent)))


def main_survey():
    return relgrav.load_survey(MAIN_FILES, MAIN_ABS, degree=3)


def main_result(**kw):
    return main_survey().adjust(leave_out="rg57", **kw)


# --- the three defects ---------------------------------------------------------------------------

@pytest.mark.parametrize("args, message", [
    ([B44, "--absolute", ABS / "rg37_2017-12-01.project.txt", "--leave-out", "rg37"],
     "leaving out rg37 leaves no fixed or absolute station"),
    ([B44, "--fix", "rg3y", "979198"], "station rg3y is held fixed but no reading names it; nearest names: "),
    ([SYNTHETIC / "Test1.txt", "--fix", "sta1", "50", "--absolute", ABS / "rg37_2017-12-01.project.txt"],
     "station rg37 is given an absolute value"),
])
def test_a_datum_that_cannot_hold_is_an_error(args, message):
    p = run("adjust", *args)
    assert p.returncode == 1 and message in p.stderr and p.stdout == ""


def test_converged_nonsense_fails_first_and_exits_3():
    p = run("adjust", SYNTHETIC / "Test5.txt", "--fix", "sta1", "50", "--fix", "sta3", "45", "--scale",
            "--drift-degree", "1", "--sd-floor", "3")
    assert p.returncode == 3, p.stderr
    lines = p.stdout.splitlines()
    assert lines[2].startswith("verdict: FAILED: the global test fails (T = 14123921.16 above its upper bound 14.4); "
                               "12 readings flagged (largest: sta1, B44 2010-01-01 13:28:06, w 2529.02); "
                               "3 plausibility warnings")
    assert lines[3].startswith("global test: T = ") and "of chi-square(6) at alpha 5 %: FAILED" in lines[3]
    assert lines[5].startswith("warning: meter B44: calibration factor 20.9")
    assert any(l.startswith("warning: segment B44 2010-01-01: drift rate") for l in lines[5:8])


def test_a_datum_station_one_survey_of_a_campaign_missed_is_a_note():
    s = relgrav.load_survey([SYNTHETIC / "Test1.txt"])
    s.fix_station("sta1", 50.0)
    s.fix_station("elsewhere", 40.0)
    with pytest.raises(DatumError, match="elsewhere"):
        s.adjust()
    r = s.adjust(unread_datum="note")
    assert any("elsewhere" in n for n in r.notes)


# --- the main job --------------------------------------------------------------------------------

def test_main_job_fails_on_its_flagged_reading_and_its_report_starts_with_the_verdicts():
    r = main_result()
    gt = r.global_test
    assert gt.dof == 87 == r.redundancy and gt.passed and not r.passed
    assert (round(gt.lower, 1), round(gt.upper, 1)) == (63.1, 114.7)
    assert gt.statistic == pytest.approx(96.878, abs=1e-3)
    assert statistics.tau_critical(87) == pytest.approx(3.22, abs=5e-3)
    lines = r.report().splitlines()
    assert lines[2] == "verdict: FAILED: 1 reading flagged (rg37, B44 2017-12-06 18:03:48, w 4.30)"
    assert lines[3] == ("global test: T = sum((v/sd)^2) = 96.88 within [63.1, 114.7] of chi-square(87) "
                        "at alpha 5 %: passed")
    assert lines[4].startswith("w-test (a-priori sigma) of each reading at alpha0 0.1 %, critical value 3.29: "
                               "1 flagged")
    flagged = r.flagged
    assert [(f.station, str(f.time), round(f.statistic, 2)) for f in flagged] == \
        [("rg37", "2017-12-06 18:03:48", 4.30)]


def test_a_posteriori_sds_come_from_the_cofactor_and_front_end_sigma0():
    # Without datum rows the library's and the front end's sigma0 agree, so its standard deviations
    # (drift rows included, converted from (24 t)^j) must be those the front end forms from Q.
    s = main_survey()
    r = s.adjust(leave_out="rg57")
    assert r.sigma0 == pytest.approx(r.sigma0_library, rel=1e-14)
    a_priori = s.adjust(leave_out="rg57", sd_mode="a-priori")
    larger = s.adjust(leave_out="rg57", sd_mode="larger")
    assert a_priori.std_devs == pytest.approx(r.std_devs * r.unit_sd / r.sigma0, rel=1e-12)
    assert larger.std_devs == pytest.approx(r.std_devs, rel=1e-12)   # sigma0 5.28 > 5.00 µGal
    assert "standard deviations of the results: a-priori" in a_priori.report()


def test_library_and_front_end_sds_agree_where_the_redundancies_do():
    s = main_survey()
    r = s.adjust(leave_out="rg57")
    # sigma0 sqrt(Q_ii) in host units, against the library's own standard deviations.
    sd = driver._std_devs(r.cofactor, _drift_powers(r.layout), r.layout.n, r.sigma0)
    assert sd == pytest.approx(r.std_devs, rel=1e-12)
    lib = _library_std_devs(s)
    assert lib == pytest.approx(r.std_devs, rel=1e-10)


def _drift_powers(layout):
    p = np.zeros(layout.n, dtype=np.int32)
    for seg, sg in layout.segments.items():
        p[layout.drift_slice(seg)] = np.arange(1, sg.degree + 1)
    return p


def _library_std_devs(survey):
    captured = {}
    real = driver.build_result

    def spy(*a, **kw):
        captured["sd"] = kw["sd_library"]
        return real(*a, **kw)

    driver.build_result = spy
    try:
        survey.adjust(leave_out="rg57")
    finally:
        driver.build_result = real
    return captured["sd"]


def test_free_network_sigma0_divides_by_the_redundancy():
    s = relgrav.load_survey([SYNTHETIC / "Test2.txt"], floor=0.003)
    r = s.adjust()
    assert r.free_network and r.redundancy == r.dof_library + 1
    assert r.sigma0 == pytest.approx(np.sqrt(r.sum_wvv / r.redundancy), rel=1e-14)
    assert r.sigma0_library == pytest.approx(np.sqrt(r.sum_wvv / r.dof_library), rel=1e-14)


# --- independent computation on the synthetic surveys -------------------------------------------------

def _independent(survey, fixed, unit_sd, left_out=()):
    """Linear weighted least squares of reading = g - offset - d1 t (per segment) in numpy."""
    rs = survey.readings
    used = [i for i in range(len(rs)) if i not in left_out]
    names = [n for n in dict.fromkeys(r.station for r in rs) if n not in fixed]
    segs = list(dict.fromkeys(r.segment for r in rs))
    start = {g: min(r.time for r in rs if r.segment == g) for g in segs}
    A = np.zeros((len(rs), len(names) + 2 * len(segs)))
    y = np.array([r.value for r in rs])
    for i, r in enumerate(rs):
        if r.station in fixed:
            y[i] -= fixed[r.station]
        else:
            A[i, names.index(r.station)] = 1.0
        k = len(names) + 2 * segs.index(r.segment)
        A[i, k] = -1.0
        A[i, k + 1] = -(r.time - start[r.segment]).total_seconds() / 3600.0
    sd = np.array([r.sd for r in rs])
    W = np.diag(unit_sd ** 2 / sd[used] ** 2)
    Au, yu = A[used], y[used]
    Q = np.linalg.inv(Au.T @ W @ Au)
    x = Q @ Au.T @ W @ yu
    v = Au @ x - yu
    red = 1.0 - np.einsum("ij,jk,ik->i", Au, Q, Au) * np.diag(W)
    dof = len(used) - A.shape[1]
    T = float(np.sum((v / sd[used]) ** 2))
    sigma0 = unit_sd * np.sqrt(T / dof)
    with np.errstate(divide="ignore", invalid="ignore"):
        w = np.where(red > 1e-4, np.abs(v) / (sd[used] * np.sqrt(np.abs(red))), np.nan)
    pred = {}
    for i in left_out:
        l = A[i] @ x - y[i]
        pred[i] = abs(l) / (unit_sd * np.sqrt(sd[i] ** 2 / unit_sd ** 2 + A[i] @ Q @ A[i]))
    return T, dof, w, w * unit_sd / sigma0, sigma0, pred


@pytest.mark.parametrize("name", ["Test1.txt", "Test2.txt", "Test3.txt", "Test4.txt", "Test5.txt"])
def test_statistics_match_an_independent_computation(name):
    s = relgrav.load_survey([SYNTHETIC / name], floor=0.003)
    s.fix_station("sta1", 50.0)
    out = s.readings[3]
    out.left_out = "by hand"
    T, dof, w, tau, sigma0, pred = _independent(s, {"sta1": 50.0}, 0.003, left_out=(3,))
    for test, expected in (("w", w), ("tau", tau)):
        r = s.adjust(unit_sd=0.003, test=test)
        gt = r.global_test
        assert gt.dof == dof and f"{gt.statistic:.2f}" == f"{T:.2f}"
        assert f"{gt.lower:.2f} {gt.upper:.2f}" == \
            f"{stats.chi2.ppf(0.025, dof):.2f} {stats.chi2.ppf(0.975, dof):.2f}"
        assert gt.passed == (stats.chi2.ppf(0.025, dof) <= T <= stats.chi2.ppf(0.975, dof))
        in_use = [x for x in r.readings if not x.left_out]
        assert [f"{x.statistic:.2f}" for x in in_use] == [f"{e:.2f}" for e in expected]
        crit = stats.norm.ppf(1 - 0.0005) if test == "w" else \
            stats.t.ppf(1 - 0.0005, dof - 1) * np.sqrt(dof) / np.sqrt(dof - 1 + stats.t.ppf(1 - 0.0005, dof - 1) ** 2)
        assert f"{r.critical:.3f}" == f"{crit:.3f}"
        assert [x.verdict for x in in_use] == ["not controlled" if np.isnan(e) else "flagged" if e > crit
                                               else "passed" for e in expected]
        assert r.sigma0 == pytest.approx(sigma0, rel=1e-9)
        (left,) = r.left_out_readings
        scale = 1.0 if test == "w" else 0.003 / sigma0
        assert f"{left.statistic:.3f}" == f"{pred[3] * scale:.3f}"
        assert np.isnan(left.redundancy) and np.isnan(left.estimated_error)


def test_not_controlled_and_not_evaluated_readings():
    s = relgrav.Survey()
    s.add_segment("d", "G1", degree=0)
    for st, t, v in (("A", 0.0, 10.0), ("B", 1.0, 12.0), ("A", 2.0, 10.01), ("C", 3.0, 15.0)):
        s.add_reading(st, "d", t, v, 0.005)
    s.add_segment("e", "G2", degree=0)
    s.add_reading("A", "e", 0.0, 3.0, 0.005, left_out="by hand")
    s.fix_station("A", 100.0)
    r = s.adjust()
    by = {(x.station, x.segment): x for x in r.readings}
    # C is read once: its reading alone determines it.
    assert by[("C", "d")].verdict == "not controlled" and np.isnan(by[("C", "d")].statistic)
    # The left-out reading's segment has no unknowns left.
    assert by[("A", "e")].verdict == "not evaluated"


# --- outlier rejection --------------------------------------------------------------------------------

def test_reject_outliers_removes_the_largest_flagged_reading_each_step():
    s = main_survey()
    r = driver.reject_outliers(s, leave_out="rg57")
    assert [(m.station, str(m.time)) for m in r.removals][0] == ("rg37", "2017-12-06 18:03:48")
    assert round(r.removals[0].statistic, 2) == 4.30
    # Replay: at each step the removed reading had the largest statistic above the critical value.
    replay = main_survey()
    for m in r.removals:
        step = replay.adjust(leave_out="rg57")
        top = max((x for x in step.readings if x.kind == "reading" and not x.left_out), key=lambda x: x.statistic)
        assert (top.source, top.statistic) == (m.source, pytest.approx(m.statistic, rel=1e-12))
        assert top.statistic > step.critical
        replay.readings[top.index].left_out = "replayed"
    assert not [x for x in r.readings if x.kind == "reading" and not x.left_out and x.verdict == "flagged"]
    text = r.report()
    assert "Outlier rejection: 2 readings left out" in text
    assert "after the rejection, rg57: adjusted - absolute = " in text


def test_reject_outliers_stops_before_a_removal_the_datum_cannot_bear(monkeypatch):
    s = main_survey()
    real = driver.adjust
    calls = []

    def adjust(survey, **kw):
        calls.append(1)
        if len(calls) == 2:
            raise DatumError("these stations are not connected by readings to any fixed or absolute station")
        return real(survey, **kw)

    monkeypatch.setattr(driver, "adjust", adjust)
    r = driver.reject_outliers(s, leave_out="rg57")
    assert r.removals == [] and not any(x.left_out for x in s.readings)
    assert any(n.startswith("outlier rejection stopped before removing rg37") for n in r.notes)
    assert r.flagged and "not connected" in r.report()


def test_reject_outliers_keeps_to_its_maximum():
    r = driver.reject_outliers(main_survey(), max_removals=1, leave_out="rg57")
    assert len(r.removals) == 1
    assert any("stopped after 1 removals with 1 readings still flagged" in n for n in r.notes)


# --- editing ---------------------------------------------------------------------------------------

def test_exclusions_by_source_before_averaging(tmp_path):
    files = [str(B44)]
    rule = editing_rule("B44_2017-12-05.txt:499-501")
    exclude, check = editing.sample_filter([rule], files)
    part = relgrav.load_survey(files, exclude=exclude)
    check()
    whole = relgrav.load_survey(files)
    a = next(x for x in whole.readings if x.source.endswith(":499-508"))
    b = next(x for x in part.readings if x.source.endswith(":499-508"))
    samples = [smp for smp in relgrav.read_file(B44) if 502 <= int(smp.source.rsplit(":", 1)[1]) <= 508]
    assert (a.samples, b.samples) == (10, 7) and not b.left_out
    assert b.value == pytest.approx(np.mean([smp.value for smp in samples]), rel=1e-15)
    exclude, _ = editing.sample_filter([editing_rule(f"{B44}:499-508")], files)
    gone = relgrav.load_survey(files, exclude=exclude)
    c = next(x for x in gone.readings if x.source.endswith(":499-508"))
    assert c.left_out == f"excluded by {B44}:499-508" and c.samples == 10


def editing_rule(text):
    return editing.parse_rule(text)


@pytest.mark.parametrize("rule, message", [
    ("nofile.txt:3", "no input file is nofile.txt"),
    ("B44_2017-12-05.txt:90000-90002", "matches no sample"),
    ("station=rg3y", "no station rg3y; nearest names: "),
    ("colour=red", "expected FILE:LINES"),
    ("time=2017-12-06 12:00/2017-12-05 12:00", "run forward"),
])
def test_bad_exclusion_rules_are_errors(rule, message):
    p = run("adjust", B44, B108, "--absolute", *MAIN_ABS, "--exclude", rule)
    assert p.returncode == 1 and message in p.stderr, p.stderr


def test_exclusion_file_and_options_file_replay_a_run(tmp_path):
    rules = write(tmp_path / "rules.txt", "# edits of 2017-12-05\n\n"
                  "B44_2017-12-05.txt:499-508   # rg37 jump after transport\n"
                  "station=rg61\n"
                  "time=2017-12-06T20:00/2017-12-06T20:30  # traffic\n")
    direct = run("adjust", B44, B108, "--absolute", *MAIN_ABS, "--leave-out", "rg57", "--drift-degree", "3",
                 "--exclude-file", rules)
    assert direct.returncode == 0, direct.stderr
    opts = write(tmp_path / "run.opts", "adjust   # the main job, edited\n"
                 + "".join(f"{f}\n" for f in MAIN_FILES)
                 + "--absolute " + " ".join(str(a) for a in MAIN_ABS) + "\n"
                 "--leave-out rg57\n--drift-degree 3\n\n"
                 f"--exclude-file {rules}\n")
    replay = run(f"@{opts}")
    assert replay.returncode == 0, replay.stderr
    assert replay.stdout == direct.stdout
    rest = write(tmp_path / "rest.opts", opts.read_text(encoding="utf-8").split("\n", 1)[1])
    assert run("adjust", f"@{rest}").stdout == direct.stdout
    assert "B44_2017-12-05.txt:499-508  [" in direct.stdout and "# rg37 jump after transport" in direct.stdout
    assert "Left-out readings" in direct.stdout and "excluded by station=rg61" in direct.stdout


def test_station_meter_segment_rules():
    s = main_survey()
    rules = [editing_rule("meter=B108"), editing_rule("segment=B44 2017-12-06")]
    editing.apply_rules(s, rules)
    used = {x.segment for x in s.readings if not x.left_out}
    assert used == {"B44 2017-12-05"}
    with pytest.raises(OptionsFileError, match="no segment B44 2017-12-07"):
        editing.apply_rules(s, [editing_rule("segment=B44 2017-12-07")])


# --- weights and calibration factors ----------------------------------------------------------------

def test_reading_sd_from_floor_factor_scatter_and_additive():
    from relgrav.readers.records import Sample
    import datetime as dt
    t = dt.datetime(2020, 1, 1)
    samples = [Sample("A", "M", t + dt.timedelta(minutes=k), v, 0.004, f"f:{k + 1}") for k, v in
               enumerate((1.0, 1.01, 1.02))] + [Sample("B", "M", t + dt.timedelta(minutes=9), 2.0, 0.004, "f:4")]
    spread = float(np.std([1.0, 1.01, 1.02], ddof=1))
    for floor, factor, add, expect in ((0.005, 1.0, 0.0, (spread, 0.005)),
                                       (0.001, 2.0, 0.001, (2 * spread + 0.001, 2 * 0.004 + 0.001)),
                                       (0.05, 1.0, 0.0, (0.05, 0.05))):
        out = relgrav.reduce(samples, floor=floor, factor=factor, additive=add)
        assert [o["sd"] for o in out] == pytest.approx(list(expect), rel=1e-15)


def test_calibration_factor_fixed_given_or_estimated():
    base = relgrav.load_survey([SYNTHETIC / "Test3.txt"], floor=0.003)
    base.fix_station("sta1", 50.0)
    base.fix_station("sta3", 45.0)
    est = base.copy()
    est.add_meter("B44", estimate_scale=True)
    free = est.adjust()
    F = free.meters["B44"].factor
    assert free.meters["B44"].factor_kind == "estimated"
    assert F == pytest.approx(1.0 + free.meters["B44"].scale_correction, rel=1e-15)
    # Fixed: the readings times F; nothing left to estimate, and the stations agree with the estimate.
    fixed = base.copy()
    fixed.set_calibration("B44", F)
    a = fixed.adjust()
    assert a.meters["B44"].factor_kind == "fixed" and a.meters["B44"].factor == F
    for n in ("sta2", "sta4", "sta5"):
        assert a.stations[n].gravity == pytest.approx(free.stations[n].gravity, abs=1e-9)
    # Given with an sd: a pseudo-observation of 1/F.  A tiny sd holds it; a huge one leaves the estimate.
    tight = base.copy()
    tight.set_calibration("B44", 1.01, 1e-9)
    t = tight.adjust()
    assert t.meters["B44"].factor_kind == "given" and t.meters["B44"].factor == pytest.approx(1.01, abs=1e-8)
    loose = base.copy()
    loose.set_calibration("B44", 1.01, 1e3)
    assert loose.adjust().meters["B44"].factor == pytest.approx(F, rel=1e-8)
    # With the factor given, one known station suffices for the scale.
    single = relgrav.load_survey([SYNTHETIC / "Test3.txt"], floor=0.003)
    single.fix_station("sta1", 50.0)
    single.set_calibration("B44", F, 1e-4)
    assert single.adjust().meters["B44"].factor == pytest.approx(F, rel=1e-6)


@pytest.mark.parametrize("change, warning", [
    (lambda s: setattr(s.stations["rg26"], "date", __import__("datetime").date(2015, 6, 1)),
     "station rg26: its absolute value is dated 2015-06-01, 918 days from the survey, more than 365"),
    (lambda s: s.add_meter("B44", estimate_scale=True),
     "meter B44: its scale correction is estimated from known stations spanning 0.411 mGal, less than 10 mGal"),
])
def test_plausibility_warnings_fail_the_verdict(change, warning):
    s = main_survey()
    change(s)
    r = s.adjust(leave_out="rg57")
    assert warning in r.warnings and not r.passed
    assert f"warning: {warning}" in r.report().splitlines()[:8]


def test_calibration_on_the_command_line():
    p = run("adjust", SYNTHETIC / "Test3.txt", "--fix", "sta1", "50", "--sd-floor", "3", "--calibration", "B44",
            "0.97", "0.001", "--max-scale-change", "5")
    row = next(l for l in p.stdout.splitlines() if l.startswith("B44 "))
    assert row.split()[-1] == "given" and abs(float(row.split()[-3]) - 0.97) < 0.003, p.stdout
    p = run("adjust", SYNTHETIC / "Test3.txt", "--fix", "sta1", "50", "--calibration", "B4", "0.97")
    assert p.returncode == 2 and "no meter B4; nearest: B44" in p.stderr


def test_calibration_pseudo_observation_is_exact_in_the_reciprocal():
    # The record observes G / F0 of the model G / (1 + m): weight 1 and sd G sd_F / F0**2.
    lay = relgrav.Layout.of(_scaled_survey())
    ob = lay.calibration_observation("G1", 1.0004, 2e-4, 0.005)
    G = ob.fixed_gravity
    assert ob.weight == 1.0 and ob.value == G / 1.0004
    assert G * 2e-4 / 1.0004 ** 2 == pytest.approx(ob.sd, rel=1e-15)


def _scaled_survey():
    s = relgrav.Survey()
    s.add_meter("G1", estimate_scale=True)
    s.add_segment("d", "G1", degree=1)
    for st, t in (("A", 0.0), ("B", 1.0), ("A", 2.0)):
        s.add_reading(st, "d", t, 1.0, 0.005)
    return s


# --- exit status and options -------------------------------------------------------------------------

@pytest.mark.parametrize("args", [["--alpha", "2"], ["--test", "z"], ["--no-such-option"]])
def test_usage_errors_exit_2(args):
    p = run("adjust", SYNTHETIC / "Test1.txt", *args)
    assert p.returncode == 2 and "usage:" in p.stderr


def test_help_shows_defaults_and_exit_status():
    p = run("adjust", "--help")
    assert p.returncode == 0
    text = " ".join(p.stdout.split())
    for fragment in ("(default 0.001)", "(default 0.05)", "(default w)", "(default 5 µGal)",
                     "(default larger)", "(default upper)", "exit status: 0 adjusted and passed"):
        assert fragment in text


def test_statistics_error_is_one_of_the_tree():
    assert statistics.StatisticsError is StatisticsError and issubclass(StatisticsError, relgrav.RelgravError)
    with pytest.raises(StatisticsError):
        main_survey().adjust(leave_out="rg57", alpha0=1.5)


def test_the_verdict_says_how_many_flags_chance_alone_would_give():
    # 141 readings tested at 0.1 % give 0.14 by chance (not said); at 5 % about 7.
    r = main_result(alpha0=0.05)
    n = sum(1 for rd in r.readings if not rd.left_out and rd.verdict in ("flagged", "passed"))
    assert n == 141 and r.flags_by_chance == pytest.approx(7.05)
    verdict = r.report().splitlines()[2]
    assert f"{len(r.flagged_readings)} readings flagged, about 7 expected by chance (largest: " in verdict
    assert "expected by chance" not in main_result().report()
