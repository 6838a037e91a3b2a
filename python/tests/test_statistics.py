import math

import numpy as np
import pytest
from scipy import stats

from relgrav import statistics as S
from relgrav.errors import RelgravError


@pytest.fixture(params=["scipy", "fallback"])
def backend(request, monkeypatch):
    if request.param == "fallback":
        monkeypatch.setattr(S, "_scipy_stats", None)
    return request.param


def test_main_job_figures(backend):
    g = S.global_test(sum_wvv=87.0 * 0.0004, unit_sd=0.02, redundancy=87)
    assert (round(g.lower, 1), round(g.upper, 1)) == (63.1, 114.7)
    assert g.passed and g.verdict == "passed" and g.sigma0 == pytest.approx(0.02)
    assert round(S.normal_quantile(0.9995), 2) == 3.29
    assert S.w_test([0.0], 0.02, [0.5]).critical == pytest.approx(3.2905, abs=1e-4)
    assert round(S.tau_critical(87, 0.001), 2) == 3.22


@pytest.mark.parametrize("sum_wvv, unit_sd, r, alpha, verdict, side", [
    (0.0321, 0.02, 87, 0.05, "passed", ""),
    (0.0100, 0.02, 87, 0.05, "flagged", "low"),     # a-priori sigmas pessimistic
    (0.0600, 0.02, 87, 0.05, "flagged", "high"),    # optimistic, or gross errors
    (2.5e-5, 0.005, 1, 0.05, "passed", ""),
    (1.0e-8, 0.005, 1, 0.05, "flagged", "low"),
    (0.0180, 0.010, 150, 0.01, "passed", ""),
    (0.0, 0.01, 3, 0.05, "flagged", "low"),
])
def test_global_test_against_scipy(backend, sum_wvv, unit_sd, r, alpha, verdict, side):
    g = S.global_test(sum_wvv, unit_sd, r, alpha)
    statistic = sum_wvv / unit_sd ** 2
    lower, upper = stats.chi2.ppf([alpha / 2, 1 - alpha / 2], r)
    assert g.statistic == pytest.approx(statistic, rel=1e-14)
    assert (g.lower, g.upper) == pytest.approx((lower, upper), rel=1e-10)
    assert g.passed == (lower <= statistic <= upper) == (verdict == "passed")
    assert (g.verdict, g.side, g.dof, g.alpha) == (verdict, side, r, alpha)
    assert g.sigma0 == pytest.approx(math.sqrt(sum_wvv / r), rel=1e-14)
    assert g.variance_factor == pytest.approx(statistic / r, rel=1e-14)


def test_global_test_without_redundancy_is_never_passed():
    g = S.global_test(0.0, 0.01, 0)
    assert g.verdict == "not evaluated" and not g.passed
    assert math.isnan(g.sigma0) and math.isnan(g.lower)


@pytest.mark.parametrize("args", [
    (-1.0, 0.01, 5), (math.nan, 0.01, 5), (math.inf, 0.01, 5), (1.0, 0.0, 5), (1.0, -0.01, 5),
    (1.0, math.nan, 5), (1.0, 0.01, -1), (1.0, 0.01, 2.5), (1.0, 0.01, True), (1.0, 0.01, "5"),
    (1.0, 0.01, 5, 0.0), (1.0, 0.01, 5, 1.0), (1.0, 0.01, 5, math.nan),
])
def test_global_test_refuses_bad_arguments(args):
    with pytest.raises(S.StatisticsError) as info:
        S.global_test(*args)
    assert isinstance(info.value, RelgravError)


def _worst(dist, cases):
    # Relative error of each quantile, measured through scipy's distribution
    # function (scipy's own t.ppf is off by up to 2e-9 for 5 to 8 dof):
    # dq / q = (P(q) - p) / (pdf(q) * q), on the smaller tail.
    worst = 0.0
    for q, p, args in cases:
        miss = dist.cdf(q, *args) - p if p < 0.5 else p - 1.0 + dist.sf(q, *args)
        worst = max(worst, abs(miss) / (dist.pdf(q, *args) * abs(q)))
    return worst


def test_fallback_quantiles_against_scipy():
    probs = [1e-6, 5e-4, 0.005, 0.025, 0.05, 0.3, 0.7, 0.95, 0.975, 0.995, 0.9995, 1 - 1e-6]
    z = _worst(stats.norm, ((S.normal_quantile_approx(p), p, ())
                            for p in probs + [1e-300, 1e-20, 0.02425, 0.97575, 1 - 1e-12]))
    chi = _worst(stats.chi2, ((S.chi2_quantile_approx(p, k), p, (k,)) for p in probs + [0.5]
                              for k in [1, 2, 3, 4, 5, 7, 10, 20, 50, 87, 100, 300, 1000, 10000,
                                        100000]))
    upper = [p for p in probs if p > 0.5] + [0.55, 0.9, 0.99995]
    dofs = [1, 2, 3, 4, 5, 6, 7, 8, 10, 15, 30, 50, 86, 100, 250, 1000, 1001, 10 ** 6]
    t = _worst(stats.t, ((S.student_quantile_approx(p, k), p, (k,)) for p in upper for k in dofs))
    t_far = _worst(stats.t, ((S.student_quantile_approx(1 - 1e-7, k), 1 - 1e-7, (k,))
                             for k in dofs))
    assert S.normal_quantile_approx(0.5) == 0.0
    assert S.student_quantile_approx(0.5, 7) == 0.0
    assert S.student_quantile_approx(0.025, 7) == -S.student_quantile_approx(0.975, 7)
    # Worst errors seen: normal 3e-16, chi-square 5e-13, t 1e-10 (2e-9 at p = 1 - 1e-7).
    assert z < 1e-14 and chi < 1e-12 and t < 1e-10 and t_far < 1e-8, (z, chi, t, t_far)


def test_reading_tests_verdicts_and_values(backend):
    unit_sd, sigma0, r_total, alpha0 = 0.01, 0.013, 40, 0.001
    nr = np.array([0.010, 0.050, 0.030, np.nan, 0.036, 0.045, 0.0, 0.035])
    red = np.array([0.60, 0.50, 5e-5, 0.40, -0.80, 1e-4, 0.2, np.nan])
    left = np.array([False, False, False, False, True, False, False, False])
    w = S.w_test(nr, unit_sd, red, alpha0, left_out=left)
    tau = S.tau_test(nr, sigma0, r_total, red, alpha0, left_out=left)
    z = stats.norm.ppf(1 - alpha0 / 2)
    t = stats.t.ppf(1 - alpha0 / 2, r_total - 1)
    tau_c = t * math.sqrt(r_total) / math.sqrt(r_total - 1 + t * t)
    assert w.critical == pytest.approx(z, rel=1e-12)
    assert tau.critical == pytest.approx(tau_c, rel=1e-8)
    assert list(w.verdict) == ["passed", "flagged", "not controlled", "not evaluated", "flagged",
                               "not controlled", "passed", "not controlled"]
    # sigma0 > unit_sd: the tau test is the milder one here.
    assert list(tau.verdict) == ["passed", "flagged", "not controlled", "not evaluated", "passed",
                                 "not controlled", "passed", "not controlled"]
    assert list(w.flagged) == [False, True, False, False, True, False, False, False]
    ok = np.array([0, 1, 4, 6])
    np.testing.assert_allclose(w.statistic[ok], nr[ok] / unit_sd, rtol=1e-15)
    np.testing.assert_allclose(tau.statistic[ok], nr[ok] / sigma0, rtol=1e-15)
    assert np.isnan(np.delete(w.statistic, ok)).all()


def test_tau_needs_two_redundant_readings():
    with pytest.raises(S.StatisticsError):
        S.tau_critical(1)
    # tau is bounded by sqrt(r); with r = 2 the critical value sits just below it.
    assert S.tau_critical(2, 0.001) == pytest.approx(math.sqrt(2.0) * (1 - 0.5 / 636.6 ** 2), rel=1e-7)


def test_predicted_residual_matches_normalised_residual_of_the_included_reading():
    # Leave-one-out identity: the w statistic of a reading from the adjustment
    # that includes it equals the one from its prediction by the others.
    rng = np.random.default_rng(7)
    a = rng.normal(size=(12, 4))
    weight = rng.uniform(0.5, 3.0, 12)
    obs = a @ np.array([1.0, -2.0, 0.5, 3.0]) + rng.normal(scale=0.01, size=12)
    obs[5] += 0.2
    q = np.linalg.inv(a.T @ (weight[:, None] * a))
    v = obs - a @ (q @ a.T @ (weight * obs))
    red_in = 1.0 - weight * np.einsum("ij,jk,ik->i", a, q, a)
    normalised = np.sqrt(weight) * np.abs(v) / np.sqrt(red_in)
    for i in range(12):
        keep = np.arange(12) != i
        q_out = np.linalg.inv(a[keep].T @ (weight[keep, None] * a[keep]))
        x_out = q_out @ a[keep].T @ (weight[keep] * obs[keep])
        misclosure = obs[i] - a[i] @ x_out
        red_out = 1.0 - weight[i] * (a[i] @ q_out @ a[i])
        got = S.predicted_residual_statistic([misclosure], [weight[i]], [red_out])
        assert got[0] == pytest.approx(normalised[i], rel=1e-9)


def test_predicted_residual_undefined_cases_are_nan():
    got = S.predicted_residual_statistic([0.1, 0.1, 0.1, 0.1], [0.0, -1.0, 1.0, 1.0],
                                         [0.5, 0.5, np.inf, 2.5])
    assert np.isnan(got).all()
