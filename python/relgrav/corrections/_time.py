"""Time handling shared by the correction modules: UTC instants as numpy
datetime64 and the astronomical mean longitudes of the Moon and the Sun."""
import datetime as _dt

import numpy as np

# Julian centuries are counted from Greenwich mean noon of 1899 December 31
# (JD 2415020.0), the epoch of the classical lunar and solar theories.
_EPOCH_1900 = np.datetime64("1899-12-31T12:00:00", "ns")
_NS_PER_CENTURY = 36525.0 * 86400.0e9


def as_utc(times):
    """UTC instants as a 1-d ``datetime64[ns]`` array.

    Parameters
    ----------
    times : datetime, numpy.datetime64, str or a sequence of them
        Naive values are taken as UTC; aware ``datetime`` values are converted.

    Returns
    -------
    numpy.ndarray of datetime64[ns], shape (n,)
    """
    if isinstance(times, (_dt.datetime, np.datetime64, str)):
        times = [times]
    if isinstance(times, np.ndarray) and np.issubdtype(times.dtype, np.datetime64):
        return np.atleast_1d(times).astype("datetime64[ns]")
    out = []
    for t in times:
        if isinstance(t, _dt.datetime) and t.tzinfo is not None:
            t = t.astimezone(_dt.timezone.utc).replace(tzinfo=None)
        out.append(np.datetime64(t, "ns"))
    return np.array(out, dtype="datetime64[ns]")


def centuries_1900(t_ns):
    """Julian centuries since JD 2415020.0 for a ``datetime64[ns]`` array."""
    return (t_ns - _EPOCH_1900).astype(np.float64) / _NS_PER_CENTURY


def ut_hours(t_ns):
    """Hours of the UTC day, 0 <= h < 24."""
    day = t_ns.astype("datetime64[D]")
    return (t_ns - day).astype(np.float64) / 3.6e12


def mean_longitudes(T):
    """Mean elements of the lunar and solar orbits in degrees.

    Parameters
    ----------
    T : numpy.ndarray
        Julian centuries since JD 2415020.0.

    Returns
    -------
    s, h, p, N, p1 : numpy.ndarray
        Mean longitude of the Moon, mean longitude of the Sun, longitude of
        the lunar perigee, longitude of the Moon's ascending node and
        longitude of the solar perigee (degrees, not reduced to 0-360).

    Notes
    -----
    The polynomials are those tabulated by Longman (1959) after Brown's
    lunar theory and Newcomb's solar theory.
    """
    s = 270.434164 + (481267.8831 + (-0.001133 + 0.0000019 * T) * T) * T
    h = 279.696678 + (36000.768925 + 0.0003025 * T) * T
    p = 334.329556 + (4069.0347 + (-0.010325 - 0.0000125 * T) * T) * T
    N = 259.183275 + (-1934.1420 + (0.002078 + 0.0000022 * T) * T) * T
    p1 = 281.220833 + (1.719175 + (0.000453 + 0.000003 * T) * T) * T
    return s, h, p, N, p1
