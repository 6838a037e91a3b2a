"""Covariance of the adjusted unknowns, their correlations and the adjusted ties.

After the solve the library leaves in its packed normal matrix the inverse of
the bordered normal matrix; the leading block of order n (the number of
unknowns solved) is the cofactor matrix Q of the unknowns.  The packed form
holds a symmetric matrix as its lower triangle row by row: element (r, c),
c <= r, counted from 0, is at position r(r + 1)/2 + c.  The rows after the
leading block belong to the datum constraints and are never read here.

Covariance.  The library's weights are w = unit_sd**2 / sd**2, so the
covariance of the gravity, offset and scale unknowns is s**2 * Q, with s the
a-posteriori standard deviation of unit weight sigma0 (mGal, as the reported
standard deviations use) or, for the a-priori covariance, unit_sd (mGal).
A drift coefficient is reported in a rescaled time unit; give its factor in
``factors`` to carry its covariance over to the reported unit.
"""
from dataclasses import dataclass
from typing import List, Optional, Sequence, cast

import numpy as np
import numpy.typing as npt

from .errors import SurveyError
from .layout import observation_column
from ._record_columns import result_observations

from ._types import AdjustmentResult

__all__ = ["packed_position", "pack_symmetric", "unpack_block", "covariance_matrix", "correlation_matrix",
           "Correlation", "correlation_rows", "lower_triangle", "Tie", "observed_pairs", "AdjustedTie", "adjusted_ties",
           "difference_variance", "StationCovariance", "station_covariance", "result_ties"]


def packed_position(i: int, j: int) -> int:
    """Position (from 0) of element (i, j) (from 0) in the packed triangle."""
    r, c = (i, j) if i >= j else (j, i)
    return r * (r + 1) // 2 + c


def pack_symmetric(matrix: npt.ArrayLike) -> np.ndarray:
    """The packed form of a symmetric matrix: its lower triangle row by row.

    Parameters
    ----------
    matrix : array_like, shape (D, D)

    Returns
    -------
    numpy.ndarray of float, shape (D(D + 1)/2,)
    """
    m = np.asarray(matrix, dtype=float)
    if m.ndim != 2 or m.shape[0] != m.shape[1]:
        raise ValueError(f"a square matrix is needed, got shape {m.shape}")
    rows, cols = np.tril_indices(m.shape[0])
    return m[rows, cols].copy()


def unpack_block(packed: npt.ArrayLike, indices: Sequence[int], order: int) -> np.ndarray:
    """The dense cofactor block of the given unknowns from the packed inverse.

    Parameters
    ----------
    packed : array_like of float
        The library's normal matrix after the solve (at least
        order(order + 1)/2 elements).
    indices : sequence of int
        Unknowns (from 0), in the order wanted in the block; each below
        ``order``.
    order : int
        Order of the cofactor matrix: the number of unknowns solved (the
        highest unknown any reading names).  Rows at and after it hold the
        constraint part of the inverse.

    Returns
    -------
    numpy.ndarray, shape (len(indices), len(indices))
        Q[indices][:, indices], symmetric; in the units of the unknowns
        squared per unit weight.

    Raises
    ------
    SurveyError
        An index outside 0..order-1, or a packed array too short.
    """
    p = np.asarray(packed, dtype=float).ravel()
    order = int(order)
    if order < 0 or p.size < order * (order + 1) // 2:
        raise SurveyError(f"the packed matrix holds {p.size} elements, fewer than a triangle of order {order}")
    idx = np.asarray(indices, dtype=np.int64).ravel()
    bad = idx[(idx < 0) | (idx >= order)]
    if bad.size:
        raise SurveyError(f"unknown {int(bad[0])} is outside the cofactor block of order {order}")
    # Row by row: element (r, c), r >= c, of the packed lower triangle is at r(r + 1)/2 + c.  A
    # block of 2000 stations is gathered without the square index arrays of all its elements.
    start = idx * (idx + 1) // 2
    block = np.empty((idx.size, idx.size))
    for k, r in enumerate(idx.tolist()):
        block[k] = p[np.where(idx <= r, start[k] + idx, start + r)]
    return block


def covariance_matrix(cofactor: npt.ArrayLike, sigma0: Optional[float] = None, unit_sd: Optional[float] = None,
                      factors: Optional[npt.ArrayLike] = None) -> np.ndarray:
    """Covariance from a cofactor block.

    Parameters
    ----------
    cofactor : array_like, shape (m, m)
        Block of Q (:func:`unpack_block`).
    sigma0 : float, optional
        A-posteriori standard deviation of unit weight (mGal).
    unit_sd : float, optional
        A-priori standard deviation of unit weight (mGal); give exactly one
        of ``sigma0`` and ``unit_sd``.
    factors : array_like, shape (m,), optional
        Factor by which each unknown is converted to its reported unit
        (1 for gravity values).

    Returns
    -------
    numpy.ndarray, shape (m, m)
        Covariance, mGal**2 for gravity values.  With sigma0 = 0 (no
        redundancy) it is zero, as are the library's standard deviations.
    """
    if (sigma0 is None) == (unit_sd is None):
        raise ValueError("give exactly one of sigma0 (a-posteriori) and unit_sd (a-priori)")
    s = float(sigma0) if sigma0 is not None else float(cast(float, unit_sd))
    cov = s * s * np.asarray(cofactor, dtype=float)
    if factors is not None:
        f = np.asarray(factors, dtype=float)
        cov = cov * np.multiply.outer(f, f)
    return cov


def correlation_matrix(covariance: npt.ArrayLike) -> np.ndarray:
    """Correlation coefficients from a covariance (or cofactor) block.

    Returns
    -------
    numpy.ndarray
        rho_ij = C_ij / sqrt(C_ii C_jj); 1 on the diagonal.  Where either
        variance is not positive the coefficient is not defined and is NaN.
    """
    c = np.asarray(covariance, dtype=float)
    d = np.diag(c).copy()
    good = d > 0.0
    s = np.where(good, np.sqrt(np.where(good, d, 1.0)), np.nan)
    rho = c / np.multiply.outer(s, s)
    np.fill_diagonal(rho, np.where(good, 1.0, np.nan))
    return rho


@dataclass(frozen=True)
class Correlation:
    """Correlation of the adjusted gravity of two stations (dimensionless)."""
    station_a: str
    station_b: str
    correlation: float


def correlation_rows(names: Sequence[str], correlation: np.ndarray) -> List[Correlation]:
    """The strict lower triangle of a correlation matrix as rows, in the order
    (1, 0), (2, 0), (2, 1), ... of the names."""
    first, second, values = lower_triangle(names, correlation)
    return [Correlation(a, b, r) for a, b, r in zip(first, second, values.tolist())]


def lower_triangle(names: Sequence[str], matrix):
    """The strict lower triangle of a square matrix as three columns, in the order
    (1, 0), (2, 0), (2, 1), ... of the names: first names, second names (lists), values (an array)."""
    m = np.asarray(matrix, dtype=float)
    if m.shape != (len(names), len(names)):
        raise ValueError(f"{len(names)} names for a matrix of shape {m.shape}")
    i, j = np.tril_indices(len(names), -1)
    names = list(names)
    return [names[k] for k in i.tolist()], [names[k] for k in j.tolist()], m[i, j]


@dataclass(frozen=True)
class Tie:
    """A pair of stations read one after the other within a drift segment.

    ``count`` is how often the pair was read in succession, in either
    direction; the direction is that of the first time.
    """
    from_station: str
    to_station: str
    count: int


def observed_pairs(stations: Sequence[str], segments: Sequence[str]) -> List[Tie]:
    """The ties of a survey: station pairs read in succession within a segment.

    Parameters
    ----------
    stations : sequence of str
        Station of each reading, in the order read (time order).
    segments : sequence of str
        Drift segment of each reading.  A pair across a segment boundary
        is no tie: the segments' offsets and drifts are independent.

    Returns
    -------
    list of Tie
        In the order first observed.  Two successive readings at the same
        station make no tie.
    """
    if len(stations) != len(segments):
        raise ValueError(f"{len(stations)} stations for {len(segments)} segment labels")
    names, station = _numbered(stations)
    return _numbered_pairs(names, station, _numbered(segments)[1])


def _numbered_pairs(names: Sequence[str], station: np.ndarray, segment: np.ndarray) -> List[Tie]:
    """The ties of readings given by numbers (int64): station[k] a position in `names`, segment[k]
    any number that tells the segments apart, in the order read (see :func:`observed_pairs`)."""
    a, b = station[:-1], station[1:]
    step = np.flatnonzero((segment[:-1] == segment[1:]) & (a != b))
    a, b = a[step], b[step]
    # A pair in either direction is one tie: key it by its two stations in order of their numbers.
    key = np.minimum(a, b) * max(len(names), 1) + np.maximum(a, b)
    _, first, which = np.unique(key, return_index=True, return_inverse=True)
    count = np.bincount(which.ravel(), minlength=first.size)
    order = np.argsort(first, kind="stable")
    return [Tie(names[i], names[j], c) for i, j, c in
            zip(a[first[order]].tolist(), b[first[order]].tolist(), count[order].tolist())]


def _numbered(labels: Sequence[str]):
    """The distinct labels in order of first occurrence, and the number (int64) of each label."""
    number = {n: k for k, n in enumerate(dict.fromkeys(labels))}
    return list(number), np.fromiter(map(number.__getitem__, labels), np.int64, len(labels))


def difference_variance(covariance: np.ndarray, i, j):
    """Variance of x_j - x_i from a covariance: C_ii + C_jj - 2 C_ij (units of C).

    With arrays of positions `i` and `j`, the variance of every pair (numpy.ndarray); with two
    positions, a float.
    """
    c = np.asarray(covariance, dtype=float)
    v = c[i, i] + c[j, j] - 2.0 * c[i, j]
    return float(v) if np.ndim(v) == 0 else v


@dataclass(frozen=True)
class AdjustedTie:
    """The adjusted gravity difference of a tie.

    Attributes
    ----------
    from_station, to_station : str
    difference_mgal : float
        g(to) - g(from), mGal.
    sd_ugal : float
        Its standard deviation from the covariance, µGal.
    count : int
        Times the pair was read in succession.
    """
    from_station: str
    to_station: str
    difference_mgal: float
    sd_ugal: float
    count: int


def adjusted_ties(names: Sequence[str], gravity: npt.ArrayLike, covariance: np.ndarray,
                  ties: Sequence[Tie]) -> List[AdjustedTie]:
    """Adjusted differences of the observed ties with their standard deviations.

    Parameters
    ----------
    names : sequence of str
        Stations in the order of ``gravity`` and ``covariance``.
    gravity : array_like
        Adjusted station gravity, mGal.
    covariance : array_like
        Their covariance, mGal**2.
    ties : sequence of Tie
        From :func:`observed_pairs`.

    Returns
    -------
    list of AdjustedTie
        sd = sqrt(C_ff + C_tt - 2 C_ft) (rounding can make the variance a
        tiny negative number: it is reported as 0).

    Raises
    ------
    SurveyError
        A tie names a station not in ``names``.
    """
    pos = {n: k for k, n in enumerate(names)}
    g = np.asarray(gravity, dtype=float)
    c = np.asarray(covariance, dtype=float)
    i = np.fromiter((pos.get(t.from_station, -1) for t in ties), np.int64, len(ties))
    j = np.fromiter((pos.get(t.to_station, -1) for t in ties), np.int64, len(ties))
    bad = np.flatnonzero((i < 0) | (j < 0))
    if bad.size:
        t = ties[int(bad[0])]
        missing = t.from_station if t.from_station not in pos else t.to_station
        raise SurveyError(f"tie {t.from_station}-{t.to_station}: station {missing!r} "
                          "has no adjusted value")
    var = difference_variance(c, i, j)
    sd = np.sqrt(np.where(0.0 > var, 0.0, var)) * 1000.0     # max(var, 0.0): a NaN stays NaN
    return [AdjustedTie(t.from_station, t.to_station, d, e, t.count)
            for t, d, e in zip(ties, (g[j] - g[i]).tolist(), sd.tolist())]


@dataclass(frozen=True)
class StationCovariance:
    """Covariance of the adjusted station gravities of one result.

    Attributes
    ----------
    stations : tuple of str
        In the order of the result's stations (every station read, fixed ones included).
    covariance : numpy.ndarray, shape (n, n)
        s**2 times the cofactor block, mGal**2, with s the scale of the reported standard deviations
        (``AdjustmentResult.sd_scale``); a fixed station has a zero row and column.
    correlation : numpy.ndarray, shape (n, n)
        Dimensionless; NaN in the rows of a station without variance (fixed, or no redundancy).
    """
    stations: tuple
    covariance: np.ndarray
    correlation: np.ndarray

    def rows(self) -> List[Correlation]:
        """The strict lower triangle of the correlation as rows."""
        return correlation_rows(self.stations, self.correlation)


def station_covariance(result: "AdjustmentResult") -> StationCovariance:
    """The covariance block of the station gravities of an adjustment.

    Parameters
    ----------
    result : relgrav.AdjustmentResult
        Its layout gives the positions of the gravity unknowns, its packed
        cofactor (the inverse the library left) the values.

    Returns
    -------
    StationCovariance
    """
    layout = result.layout
    names = tuple(result.stations)
    where = [layout.gravity_position(n) for n in names]
    estimated = [k for k, i in enumerate(where) if i is not None]
    q = unpack_block(result.cofactor, [cast(int, where[k]) for k in estimated], layout.n)
    cov = np.zeros((len(names), len(names)))
    if estimated:
        # Scaled as the reported standard deviations are (the result's sd mode).
        # Row by row into the rows and columns of the estimated stations (fixed ones stay zero).
        columns = np.asarray(estimated)
        for k, row in zip(estimated, covariance_matrix(q, sigma0=result.sd_scale)):
            cov[k, columns] = row
    return StationCovariance(names, cov, correlation_matrix(cov))


def result_ties(result: "AdjustmentResult") -> List[AdjustedTie]:
    """Adjusted ties of an adjustment: the station pairs read in succession
    within each drift segment (readings of a segment taken in time order),
    with the adjusted difference and its sd from the station covariance."""
    obs = result_observations(result)
    # Every label numbered once over all observations (numbers in order of first occurrence), so
    # that the rest is integer arrays; a pseudo-reading's segment "" is no segment.
    labels, number = _numbered(observation_column(obs, "segment"))
    used = np.flatnonzero(np.array([bool(sg) for sg in labels], dtype=bool)[number]) if labels else \
        np.zeros(0, np.intp)
    number = number[used]
    hours = np.fromiter(observation_column(obs, "hours"), np.float64, len(obs))[used]
    # Segments in order of first observation, each one's readings in time order (stable: ties
    # in time keep the order of the observations).
    order = np.argsort(hours, kind="stable")
    order = order[np.argsort(number[order], kind="stable")]
    names, station = _numbered(observation_column(obs, "station"))
    picked = used[order]
    sc = result.station_covariance
    gravity = [result.stations[n].gravity for n in sc.stations]
    return adjusted_ties(sc.stations, gravity, sc.covariance, _numbered_pairs(names, station[picked], number[order]))
