"""Statistical tests on an adjusted gravity network.

Three tests a geodesist runs on a least-squares adjustment:

* the global (chi-square) test of the variance factor,
* Baarda's w-test of each reading's normalised residual, with the a-priori
  standard deviation of unit weight,
* Pope's tau test, the same residual scaled with the a-posteriori ``sigma0``.

Weights are relative to the a-priori standard deviation of unit weight
``unit_sd`` (mGal): a reading of standard deviation ``s`` has weight
``unit_sd**2 / s**2``, so ``sum_wvv / unit_sd**2 = sum((v / s)**2)``.

Critical values come from :mod:`scipy.stats` when it is installed.  Without
it, the ``*_approx`` functions below are used; each starts from a classical
closed-form approximation and refines it with Newton steps on an exact
distribution function, so the fallback agrees with scipy to about 1e-9
relative over the table exercised by the tests (chi-square and normal about
1e-13, Student t 2e-9 in the far tail ``p = 1 - 1e-7``; see each function and
``python/tests/test_statistics.py``).
"""
from __future__ import annotations

import enum
import math
from dataclasses import dataclass
from typing import Optional

import numpy as np
import numpy.typing as npt

from .errors import StatisticsError

# Optional: exact quantiles from scipy.stats, imported on the first quantile asked for (importing it
# takes longer than printing the command line's help).  None: scipy is not there (or a test put
# the fallback in its place).
_NOT_LOADED = object()
_scipy_stats = _NOT_LOADED


def _scipy():
    """scipy.stats, or None without scipy."""
    global _scipy_stats
    if _scipy_stats is _NOT_LOADED:
        try:
            from scipy import stats
        except ImportError:  # pragma: no cover - exercised by monkeypatching in the tests
            stats = None
        _scipy_stats = stats
    return _scipy_stats

__all__ = ["StatisticsError", "Verdict", "GlobalTest", "ReadingTest", "global_test", "w_test",
           "tau_test", "tau_critical", "predicted_residual_statistic", "normal_quantile",
           "chi2_quantile", "student_quantile", "normal_quantile_approx", "chi2_quantile_approx",
           "student_quantile_approx", "NOT_CONTROLLED_REDUNDANCY"]

#: A reading whose redundancy number is at most this is not controlled by the others.
NOT_CONTROLLED_REDUNDANCY = 1e-4


class Verdict(str, enum.Enum):
    """Outcome of a test on one reading."""

    PASSED = "passed"
    FLAGGED = "flagged"
    NOT_CONTROLLED = "not controlled"
    NOT_EVALUATED = "not evaluated"

    def __str__(self):
        return self.value


# ----------------------------------------------------------------------------------------------
# Quantiles
# ----------------------------------------------------------------------------------------------

def _check_probability(p, name="p"):
    p = float(p)
    if not 0.0 < p < 1.0:
        raise StatisticsError(f"{name} must lie strictly between 0 and 1, got {p!r}")
    return p


def _check_dof(dof, name="degrees of freedom", minimum=1):
    if isinstance(dof, bool) or not isinstance(dof, (int, np.integer)):
        if isinstance(dof, (float, np.floating)) and float(dof).is_integer():
            dof = int(dof)
        else:
            raise StatisticsError(f"{name} must be an integer, got {dof!r}")
    dof = int(dof)
    if dof < minimum:
        raise StatisticsError(f"{name} must be at least {minimum}, got {dof}")
    return dof


# Rational approximation of the normal quantile (Acklam), relative error below 1.2e-9 before
# the refinement step.
_NA = (-3.969683028665376e+01, 2.209460984245205e+02, -2.759285104469687e+02,
       1.383577518672690e+02, -3.066479806614716e+01, 2.506628277459239e+00)
_NB = (-5.447609879822406e+01, 1.615858368580409e+02, -1.556989798598866e+02,
       6.680131188771972e+01, -1.328068155288572e+01)
_NC = (-7.784894002430293e-03, -3.223964580411365e-01, -2.400758277161838e+00,
       -2.549732539343734e+00, 4.374664141464968e+00, 2.938163982698783e+00)
_ND = (7.784695709041462e-03, 3.224671290700398e-01, 2.445134137142996e+00,
       3.754408661907416e+00)


def _poly(coefficients, x):
    acc = 0.0
    for c in coefficients:
        acc = acc * x + c
    return acc


def normal_quantile_approx(p: float) -> float:
    """Standard normal quantile without scipy.

    Acklam's rational approximation (relative error < 1.2e-9) followed by one
    Halley step on ``erfc``; the result is within a few units in the last
    place of the exact quantile for ``1e-300 < p < 1 - 1e-16``.

    Parameters
    ----------
    p : float
        Probability, 0 < p < 1.

    Returns
    -------
    float
        ``z`` with ``P(Z <= z) = p``.
    """
    p = _check_probability(p)
    low = 0.02425
    if p < low:
        q = math.sqrt(-2.0 * math.log(p))
        x = _poly(_NC, q) / (_poly(_ND, q) * q + 1.0)
    elif p <= 1.0 - low:
        q = p - 0.5
        r = q * q
        x = _poly(_NA, r) * q / (_poly(_NB, r) * r + 1.0)
    else:
        q = math.sqrt(-2.0 * math.log1p(-p))
        x = -_poly(_NC, q) / (_poly(_ND, q) * q + 1.0)
    # Halley step; the error term is taken on the nearer tail to avoid cancellation.
    if x <= 0.0:
        e = 0.5 * math.erfc(-x / math.sqrt(2.0)) - p
    else:
        e = (1.0 - p) - 0.5 * math.erfc(x / math.sqrt(2.0))
    u = e * math.sqrt(2.0 * math.pi) * math.exp(0.5 * x * x)
    return x - u / (1.0 + 0.5 * x * u)


def _gamma_lower_regularised(a, x):
    """P(a, x) by its power series (used below x = a + 1)."""
    if x <= 0.0:
        return 0.0
    if x >= a + 1.0:
        return 1.0 - _gamma_upper_regularised(a, x)
    term = 1.0 / a
    total = term
    n = a
    for _ in range(100000):
        n += 1.0
        term *= x / n
        total += term
        if abs(term) < abs(total) * 1e-17:
            break
    return total * math.exp(a * math.log(x) - x - math.lgamma(a))


def _gamma_upper_regularised(a, x):
    """Q(a, x) by the Lentz continued fraction (used above x = a + 1)."""
    if x < a + 1.0:
        return 1.0 - _gamma_lower_regularised(a, x)
    tiny = 1e-300
    b = x + 1.0 - a
    c = 1.0 / tiny
    d = 1.0 / b
    h = d
    for i in range(1, 100000):
        an = -i * (i - a)
        b += 2.0
        d = an * d + b
        d = tiny if abs(d) < tiny else d
        c = b + an / c
        c = tiny if abs(c) < tiny else c
        d = 1.0 / d
        delta = d * c
        h *= delta
        if abs(delta - 1.0) < 1e-16:
            break
    return math.exp(a * math.log(x) - x - math.lgamma(a)) * h


def chi2_quantile_approx(p: float, dof: int) -> float:
    """Chi-square quantile without scipy.

    Starts from the Wilson-Hilferty cube-root normal approximation (poor for
    small ``dof`` in the tails) and refines it with Newton steps on the
    regularised incomplete gamma function, evaluated by its series below
    ``a + 1`` and by a continued fraction above, on the tail that is
    smaller so that ``p`` near 1 keeps its accuracy.  Exact in practice for
    every dof >= 1 (relative error about 1e-12 in the tests).

    Parameters
    ----------
    p : float
        Probability, 0 < p < 1.
    dof : int
        Degrees of freedom, >= 1.

    Returns
    -------
    float
        ``x`` with ``P(chi2(dof) <= x) = p``.
    """
    p = _check_probability(p)
    k = _check_dof(dof)
    a = 0.5 * k
    z = normal_quantile_approx(p)
    h = 2.0 / (9.0 * k)
    x = k * max(1.0 - h + z * math.sqrt(h), 0.05) ** 3
    if k <= 2:
        # Closed forms: chi2(2) is exponential; chi2(1) starts from the normal.
        x = -2.0 * math.log1p(-p) if k == 2 else max(x, normal_quantile_approx(0.5 + 0.5 * p) ** 2)
    log_norm = -math.lgamma(a) - a * math.log(2.0)
    upper = p > 0.5
    target = 1.0 - p if upper else p
    for _ in range(200):
        if upper:
            value = _gamma_upper_regularised(a, 0.5 * x)
            f = target - value
        else:
            value = _gamma_lower_regularised(a, 0.5 * x)
            f = value - target
        density = math.exp(log_norm + (a - 1.0) * math.log(x) - 0.5 * x)
        if density <= 0.0:
            break
        step = f / density
        new = x - step
        if new <= 0.0:
            new = 0.5 * x
        if abs(new - x) <= 1e-15 * x:
            x = new
            break
        x = new
    return x


def _student_two_sided_cdf(t, nu):
    """P(|T| <= t) for integer nu (closed-form trigonometric series)."""
    theta = math.atan(t / math.sqrt(nu))
    s, c = math.sin(theta), math.cos(theta)
    c2 = c * c
    if nu % 2 == 1:
        if nu == 1:
            return 2.0 * theta / math.pi
        term = 1.0
        total = 1.0
        for j in range(1, (nu - 1) // 2):
            term *= c2 * (2 * j) / (2 * j + 1)
            total += term
        return 2.0 / math.pi * (theta + s * c * total)
    term = 1.0
    total = 1.0
    for j in range(1, nu // 2):
        term *= c2 * (2 * j - 1) / (2 * j)
        total += term
    return s * total


def _student_two_sided_tail(t, nu):
    """P(|T| > t); the upper tail through 1 - A is accurate to ~1e-16 absolute,
    ample for the significance levels of gross-error tests."""
    return 1.0 - _student_two_sided_cdf(t, nu)


def student_quantile_approx(p: float, dof: int) -> float:
    """Student t quantile without scipy, for p > 0.5.

    Cornish-Fisher expansion in 1/dof up to the fourth order term, refined by
    Newton steps on the exact closed-form distribution function of Student's
    t for integer dof (the trigonometric series).  Beyond 1000 dof the
    expansion alone is used (its error is then below 2e-12).  The series
    loses relative accuracy in the far tail (the tail is 1 minus a sum):
    about 1e-13 at p = 0.9995, 1e-10 at p = 1 - 1e-6, 2e-9 at p = 1 - 1e-7.

    Parameters
    ----------
    p : float
        Probability, 0.5 < p < 1 (upper quantiles; use symmetry for others).
    dof : int
        Degrees of freedom, >= 1.

    Returns
    -------
    float
        ``t`` with ``P(T <= t) = p``.
    """
    p = _check_probability(p)
    nu = _check_dof(dof)
    if p <= 0.5:
        if p == 0.5:
            return 0.0
        return -student_quantile_approx(1.0 - p, nu)
    z = normal_quantile_approx(p)
    z2 = z * z
    t = (z + z * (z2 + 1.0) / (4.0 * nu)
         + z * ((5.0 * z2 + 16.0) * z2 + 3.0) / (96.0 * nu ** 2)
         + z * (((3.0 * z2 + 19.0) * z2 + 17.0) * z2 - 15.0) / (384.0 * nu ** 3)
         + z * ((((79.0 * z2 + 776.0) * z2 + 1482.0) * z2 - 1920.0) * z2 - 945.0)
         / (92160.0 * nu ** 4))
    if nu == 1:
        return 1.0 / math.tan(math.pi * (1.0 - p))
    if nu == 2:
        q = 4.0 * p * (1.0 - p)
        return (2.0 * p - 1.0) * math.sqrt(2.0 / q)
    if nu > 1000:
        return t
    tail = 2.0 * (1.0 - p)
    log_c = math.lgamma(0.5 * (nu + 1)) - math.lgamma(0.5 * nu) - 0.5 * math.log(nu * math.pi)
    t = max(t, 1e-3)
    for _ in range(200):
        f = _student_two_sided_tail(t, nu) - tail
        density = 2.0 * math.exp(log_c - 0.5 * (nu + 1) * math.log1p(t * t / nu))
        new = t + f / density
        if new <= 0.0:
            new = 0.5 * t
        if abs(new - t) <= 1e-15 * t:
            t = new
            break
        t = new
    return t


def normal_quantile(p: float) -> float:
    """Standard normal quantile (scipy if installed, else :func:`normal_quantile_approx`)."""
    p = _check_probability(p)
    stats = _scipy()
    if stats is not None:
        return float(stats.norm.ppf(p))
    return normal_quantile_approx(p)


def chi2_quantile(p: float, dof: int) -> float:
    """Chi-square quantile (scipy if installed, else :func:`chi2_quantile_approx`)."""
    p = _check_probability(p)
    dof = _check_dof(dof)
    stats = _scipy()
    if stats is not None:
        return float(stats.chi2.ppf(p, dof))
    return chi2_quantile_approx(p, dof)


def student_quantile(p: float, dof: int) -> float:
    """Student t quantile (scipy if installed, else :func:`student_quantile_approx`)."""
    p = _check_probability(p)
    dof = _check_dof(dof)
    stats = _scipy()
    if stats is not None:
        return float(stats.t.ppf(p, dof))
    return student_quantile_approx(p, dof)


# ----------------------------------------------------------------------------------------------
# Global test
# ----------------------------------------------------------------------------------------------

@dataclass(frozen=True)
class GlobalTest:
    """Two-sided chi-square test of the variance factor.

    Attributes
    ----------
    statistic : float
        ``sum_wvv / unit_sd**2``, i.e. ``sum((v/s)**2)`` (dimensionless).
    dof : int
        Redundancy of the adjustment: readings - unknowns + datum rows.
    lower, upper : float
        Critical values ``chi2(alpha/2, dof)`` and ``chi2(1 - alpha/2, dof)``;
        NaN when the test is not evaluated.
    alpha : float
        Significance level.
    passed : bool
        ``lower <= statistic <= upper``; False when not evaluated.
    verdict : Verdict
        PASSED, FLAGGED, or NOT_EVALUATED (no redundancy).
    sigma0 : float
        A-posteriori standard deviation of unit weight ``sqrt(sum_wvv / dof)`` (mGal);
        NaN when ``dof`` is 0.
    unit_sd : float
        A-priori standard deviation of unit weight (mGal).
    variance_factor : float
        ``sigma0**2 / unit_sd**2`` (dimensionless, expected 1).
    side : str
        "low" or "high" when flagged ("" otherwise): a factor too low means the
        a-priori standard deviations are pessimistic, too high that they are
        optimistic or that the readings hold gross errors.
    """

    statistic: float
    dof: int
    lower: float
    upper: float
    alpha: float
    passed: bool
    verdict: Verdict
    sigma0: float
    unit_sd: float
    variance_factor: float
    side: str = ""


def _check_positive(value, name):
    value = float(value)
    if not math.isfinite(value) or value <= 0.0:
        raise StatisticsError(f"{name} must be a finite positive number, got {value!r}")
    return value


def global_test(sum_wvv: float, unit_sd: float, redundancy: int, alpha: float = 0.05) -> GlobalTest:
    """Global test of the variance factor of an adjustment.

    Parameters
    ----------
    sum_wvv : float
        Weighted sum of squared residuals (mGal^2, weights relative to ``unit_sd``).
    unit_sd : float
        A-priori standard deviation of unit weight (mGal), > 0.
    redundancy : int
        Degrees of freedom r = readings - unknowns + datum rows, >= 0.
    alpha : float, optional
        Significance level of the two-sided test (default 0.05).

    Returns
    -------
    GlobalTest

    Raises
    ------
    StatisticsError
        When an argument is out of its domain.
    """
    sum_wvv = float(sum_wvv)
    # The library forms the sum by its own updates: at (near) zero redundancy it may come out a
    # rounding below zero.  That is zero; a clearly negative sum is a fault.
    if math.isfinite(sum_wvv) and sum_wvv < 0.0 and -sum_wvv <= 1e-9 * float(unit_sd) ** 2:
        sum_wvv = 0.0
    if not math.isfinite(sum_wvv) or sum_wvv < 0.0:
        raise StatisticsError(f"the weighted sum of squares must be finite and >= 0, got {sum_wvv!r}")
    unit_sd = _check_positive(unit_sd, "the a-priori standard deviation of unit weight")
    alpha = _check_probability(alpha, "alpha")
    r = _check_dof(redundancy, "the redundancy", minimum=0)
    statistic = sum_wvv / (unit_sd * unit_sd)
    if r == 0:
        nan = float("nan")
        return GlobalTest(statistic, 0, nan, nan, alpha, False, Verdict.NOT_EVALUATED, nan,
                          unit_sd, nan)
    lower = chi2_quantile(0.5 * alpha, r)
    upper = chi2_quantile(1.0 - 0.5 * alpha, r)
    passed = lower <= statistic <= upper
    side = "" if passed else ("low" if statistic < lower else "high")
    sigma0 = math.sqrt(sum_wvv / r)
    return GlobalTest(statistic, r, lower, upper, alpha, passed,
                      Verdict.PASSED if passed else Verdict.FLAGGED, sigma0, unit_sd,
                      statistic / r, side)


# ----------------------------------------------------------------------------------------------
# Tests on each reading
# ----------------------------------------------------------------------------------------------

@dataclass(frozen=True)
class ReadingTest:
    """A test applied to every reading.

    Attributes
    ----------
    name : str
        "w" or "tau".
    statistic : numpy.ndarray of float
        |w| (dimensionless) or tau (dimensionless); NaN where not evaluated.
    critical : float
        Critical value the statistic is compared with.
    alpha0 : float
        Significance level of the test on one reading.
    verdict : numpy.ndarray of str
        One of the :class:`Verdict` values per reading.
    """

    name: str
    statistic: np.ndarray
    critical: float
    alpha0: float
    verdict: np.ndarray

    @property
    def flagged(self) -> np.ndarray:
        """Boolean mask of the flagged readings."""
        return self.verdict == Verdict.FLAGGED.value


def predicted_residual_statistic(misclosure: npt.ArrayLike, weight: npt.ArrayLike,
                                 redundancy: npt.ArrayLike) -> np.ndarray:
    """Normalised predicted residual of readings left out of the adjustment.

    A left-out reading contributes nothing, so its misclosure ``l`` at the
    adjusted unknowns is a predicted residual with cofactor ``1/w + a'Qa``.
    The analysis returns ``redundancy = 1 - w*a'Qa``, hence
    ``a'Qa = (1 - redundancy)/w``.

    Parameters
    ----------
    misclosure : array_like
        Misclosure of each left-out reading at the adjusted unknowns (mGal).
    weight : array_like
        Its weight (relative to the unit weight), > 0.
    redundancy : array_like
        The redundancy number the analysis returned for it.

    Returns
    -------
    numpy.ndarray
        ``|l| / sqrt(1/w + a'Qa)`` (mGal), comparable with a normalised
        residual; NaN where the weight is not positive or the cofactor is not
        positive and finite.
    """
    l = np.asarray(misclosure, dtype=float)
    w = np.asarray(weight, dtype=float)
    red = np.asarray(redundancy, dtype=float)
    with np.errstate(divide="ignore", invalid="ignore"):
        aqa = (1.0 - red) / w
        cofactor = 1.0 / w + aqa
        good = (w > 0.0) & np.isfinite(cofactor) & (cofactor > 0.0)
        out = np.where(good, np.abs(l) / np.sqrt(np.where(good, cofactor, 1.0)), np.nan)
    return out


def _verdicts(statistic, critical, redundancy, left_out):
    stat = np.asarray(statistic, dtype=float)
    red = np.broadcast_to(np.asarray(redundancy, dtype=float), stat.shape)
    lo = np.zeros(stat.shape, bool) if left_out is None else \
        np.broadcast_to(np.asarray(left_out, dtype=bool), stat.shape)
    verdict = np.full(stat.shape, Verdict.PASSED.value, dtype=object)
    verdict[stat > critical] = Verdict.FLAGGED.value
    # NaN redundancy compares False with everything, so it counts as not controlled.
    controlled = lo | (red > NOT_CONTROLLED_REDUNDANCY)
    verdict[~controlled] = Verdict.NOT_CONTROLLED.value
    verdict[controlled & ~np.isfinite(stat)] = Verdict.NOT_EVALUATED.value
    stat = np.where(controlled & np.isfinite(stat), stat, np.nan)
    return stat, verdict


def w_test(normalised_residual: npt.ArrayLike, unit_sd: float, redundancy: npt.ArrayLike, alpha0: float = 0.001,
           left_out: Optional[npt.ArrayLike] = None) -> ReadingTest:
    """Baarda's w-test of every reading.

    Parameters
    ----------
    normalised_residual : array_like
        ``|v| / sqrt(q_vv)`` of each reading (mGal), as the reading analysis
        returns it; for a left-out reading the value of
        :func:`predicted_residual_statistic`.  NaN marks a reading not tested.
    unit_sd : float
        A-priori standard deviation of unit weight (mGal).
    redundancy : array_like
        Redundancy number of each reading.  A reading (not left out) with
        redundancy <= 1e-4 is not controlled by the others.
    alpha0 : float, optional
        Significance level for one reading (default 0.001, critical value 3.29).
    left_out : array_like of bool, optional
        Readings left out of the adjustment; their redundancy is not checked.

    Returns
    -------
    ReadingTest
        ``statistic = |w| = normalised_residual / unit_sd`` against
        ``z(1 - alpha0/2)``.
    """
    unit_sd = _check_positive(unit_sd, "the a-priori standard deviation of unit weight")
    alpha0 = _check_probability(alpha0, "alpha0")
    critical = normal_quantile(1.0 - 0.5 * alpha0)
    w = np.abs(np.asarray(normalised_residual, dtype=float)) / unit_sd
    stat, verdict = _verdicts(w, critical, redundancy, left_out)
    return ReadingTest("w", stat, critical, alpha0, verdict)


def tau_critical(redundancy: int, alpha0: float = 0.001) -> float:
    """Critical value of Pope's tau distribution.

    ``tau_c = t * sqrt(r) / sqrt(r - 1 + t**2)`` with ``t`` the two-sided
    Student quantile at ``alpha0`` with ``r - 1`` degrees of freedom.

    Parameters
    ----------
    redundancy : int
        Redundancy r of the adjustment, >= 2.
    alpha0 : float, optional
        Significance level for one reading (default 0.001).

    Returns
    -------
    float
        The critical value (dimensionless); about 3.22 for r = 87.
    """
    r = _check_dof(redundancy, "the redundancy", minimum=2)
    alpha0 = _check_probability(alpha0, "alpha0")
    t = student_quantile(1.0 - 0.5 * alpha0, r - 1)
    return t * math.sqrt(r) / math.sqrt(r - 1 + t * t)


def tau_test(normalised_residual: npt.ArrayLike, sigma0: float, redundancy_total: int, redundancy: npt.ArrayLike,
             alpha0: float = 0.001, left_out: Optional[npt.ArrayLike] = None) -> ReadingTest:
    """Pope's tau test of every reading.

    Parameters
    ----------
    normalised_residual : array_like
        As for :func:`w_test` (mGal).
    sigma0 : float
        A-posteriori standard deviation of unit weight (mGal), > 0
        (:attr:`GlobalTest.sigma0`).
    redundancy_total : int
        Redundancy r of the adjustment, >= 2.
    redundancy : array_like
        Redundancy number of each reading.
    alpha0 : float, optional
        Significance level for one reading (default 0.001).
    left_out : array_like of bool, optional
        Readings left out of the adjustment.

    Returns
    -------
    ReadingTest
        ``statistic = tau = |w| * unit_sd / sigma0 = normalised_residual / sigma0``
        against :func:`tau_critical`.
    """
    sigma0 = _check_positive(sigma0, "sigma0")
    critical = tau_critical(redundancy_total, alpha0)
    tau = np.abs(np.asarray(normalised_residual, dtype=float)) / sigma0
    stat, verdict = _verdicts(tau, critical, redundancy, left_out)
    return ReadingTest("tau", stat, critical, float(alpha0), verdict)
