"""The synthetic surveys recover their known truth.

Readings were generated as calibration × (g + 2500 mGal) + drift + 3 µGal noise;
the model here is (g - offset) / (1 + m) - drift, so calibration = 1 / (1 + m).
"""
import csv

import pytest

import relgrav
from conftest import SYNTHETIC

TRUTH = {"sta1": 50.0, "sta2": 48.0, "sta3": 45.0, "sta4": 48.5, "sta5": 46.0}
NOISE = 0.003


def truth_table():
    rows = list(csv.DictReader(open(SYNTHETIC / "truth_from_xlsx.csv", encoding="utf-8")))
    cal = {}
    for r in rows:
        if r["parameter"].startswith("Calibration"):
            cal.setdefault(r["test"], []).append(float(r["value"]))
        if r["parameter"] == "true_g":
            assert TRUTH[r["station_or_item"]] == float(r["value"])
    return cal


def adjust(test, fixed, scale, degree=1):
    s = relgrav.load_survey([SYNTHETIC / f"Test{test}.txt"], floor=NOISE, degree=degree, estimate_scale=scale)
    for name in fixed:
        s.fix_station(name, TRUTH[name])
    return s.adjust()


@pytest.mark.parametrize("test, fixed, scale", [
    (1, ["sta1"], False),
    (2, ["sta1"], False),
    (3, ["sta1", "sta3"], True),
    (4, ["sta1", "sta3"], True),
])
def test_station_gravity_within_the_noise(test, fixed, scale):
    r = adjust(test, fixed, scale)
    for name, st in r.stations.items():
        err = st.gravity - TRUTH[name]
        if name in fixed:
            assert err == 0.0
        else:
            # Within three standard deviations, and the sds are of the noise's size.
            assert abs(err) < 3.0 * st.sd + 1e-4, (name, err, st.sd)
            assert 0.3 * NOISE < st.sd < 3.0 * NOISE
    # The a-posteriori sd of unit weight matches the generating noise.
    assert 0.5 < r.sigma0 / NOISE < 2.0


@pytest.mark.parametrize("test", [3, 4])
def test_calibration_recovered_where_two_known_values_determine_it(test):
    r = adjust(test, ["sta1", "sta3"], True)
    expected = truth_table()[f"Test{test}"]
    got = [m.calibration for m in r.meters.values()]
    sds = [m.calibration_sd for m in r.meters.values()]
    assert len(got) == len(expected)
    for g, e, sd in zip(got, expected, sds):
        assert abs(g - e) < 3.0 * sd and sd < 1e-3


def test_linear_drift_recovered():
    r = adjust(2, ["sta1"], False)
    (seg,) = r.segments.values()
    # reading = ... + 0.01 mGal/h · t, and the model subtracts the drift.
    # Readings rising 0.01 mGal/h: the drift (the reading's change with time) is +0.01 mGal/h.
    assert seg.drift[0] == pytest.approx(0.01, abs=3.0 * seg.drift_sd[0])


def test_drift_no_polynomial_follows_is_shown_by_sigma0():
    # Test5's drift rises 18 mGal in two hours and falls again; no cubic follows it,
    # and the adjustment says so through sigma0 far above the noise.
    r = adjust(5, ["sta1", "sta3"], True, degree=3)
    assert r.sigma0 / NOISE > 50.0


def test_scale_needs_two_known_values():
    with pytest.raises(relgrav.SurveyError, match="two known values"):
        adjust(3, ["sta1"], True)
