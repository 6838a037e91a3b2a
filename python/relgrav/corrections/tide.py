"""Solid-earth tide: computed from the Moon and the Sun, or read from a series.

Sign convention
---------------
Every function here returns the **correction to add** to an observed reading,
in mGal.  It equals the upward vertical tidal acceleration times the gravimetric
factor: when the Moon is overhead the tide pulls the mass upwards, the meter
reads less, and the correction is positive.  This is the sense of the tide
columns that CG-5, CG-6 and Burris meters write (their readings already hold
the correction, reading = raw + correction).
"""
import re
from typing import Optional, Union

import numpy as np

from .._types import FloatOrArray, PathLike, Series, Times
from ..errors import InputFileError
from ..textinput import GRAVITY_UNITS
from ._series import interpolate, read_csv_series, read_tsf_channel
from ._time import as_utc, centuries_1900, mean_longitudes, ut_hours

__all__ = ["solid_tide", "read_tsf", "read_tide_csv", "tide_at", "unit_factor"]

# Longman's constants (cgs): gravitational constant, masses of the Moon and
# the Sun, eccentricity of the lunar orbit, ratio of the mean motions of Sun
# and Moon, mean distances of Moon and Sun, equatorial radius, inclination of
# the lunar orbit to the ecliptic.
_MU = 6.670e-8
_M_MOON = 7.3537e25
_M_SUN = 1.993e33
_E_MOON = 0.05490
_M_RATIO = 0.074804
_C_MOON = 3.84402e10
_C_SUN = 1.495e13
_A_EARTH = 6.378270e8
_I_MOON = np.radians(5.145)

# Tide and loading files spell gravity units freely: the units of the readers
# in any letter case, and the SI unit nm/s^2.
UNIT_TO_MGAL = {**{unit.lower(): m / d for unit, (m, d) in GRAVITY_UNITS.items()},
                **{unit: 1e-4 for unit in ("nm/s^2", "nm/s**2", "nm/s2", "nms-2", "nm s-2")}}


def unit_factor(unit: str, path: object = "<unit>", line: Optional[int] = None, field: Optional[str] = None) -> float:
    """Factor that converts a value in ``unit`` to mGal.

    Accepts mGal, µGal (also written uGal) and nm/s^2, in any letter case.
    Any other unit raises :class:`~relgrav.errors.InputFileError`.
    """
    key = re.sub(r"\s+", " ", str(unit).strip().lower())
    if key in UNIT_TO_MGAL:
        return UNIT_TO_MGAL[key]
    raise InputFileError(path, f"unit {unit!r} is not a gravity unit (mGal, µGal, uGal, nm/s^2)",
                         line=line, field=field)


def solid_tide(times_utc: Times, latitude_deg: FloatOrArray, longitude_deg: FloatOrArray, height_m: FloatOrArray = 0.0,
               factor: float = 1.16) -> np.ndarray:
    """Solid-earth tide correction from Longman's closed formulas.

    Parameters
    ----------
    times_utc : datetime, numpy.datetime64 or array of them
        Instants of the readings, UTC (naive values are taken as UTC).
    latitude_deg, longitude_deg : float or array_like
        Geodetic latitude and longitude of the station in degrees, longitude
        east positive; arrays broadcast against the times.
    height_m : float or array_like
        Station height in metres (above the ellipsoid or sea level; the
        difference is far below a µGal).
    factor : float
        Gravimetric factor that scales the rigid-earth tide to the elastic
        earth (1.16 as CG-5 and CG-6 software use; Burris software uses 1.20).

    Returns
    -------
    numpy.ndarray of float, shape (n,)
        Correction to add to the observed readings, mGal (positive when the
        tide lowers gravity).

    Notes
    -----
    I. M. Longman (1959), Formulas for computing the tidal accelerations due
    to the Moon and the Sun, J. Geophys. Res. 64(12), 2351-2355.  The Moon
    enters through its zenith angle and distance, each from the mean orbital
    elements with the leading terms of the lunar inequalities (elliptic term,
    evection, variation); the Sun through its zenith angle and distance from
    the mean elements and the equation of centre.  The Moon's acceleration
    keeps the degree-2 and degree-3 terms, the Sun's the degree-2 term.
    Times are used as UT in the hour angle and in the mean elements alike;
    the difference between UT and ephemeris time moves the result by far
    less than a µGal.
    """
    t = as_utc(times_utc)
    T = centuries_1900(t)
    hours = ut_hours(t)
    phi = np.radians(np.asarray(latitude_deg, dtype=np.float64))
    lam = np.asarray(longitude_deg, dtype=np.float64)
    H = np.asarray(height_m, dtype=np.float64) * 100.0

    s, h, p, N, p1 = (np.radians(x) for x in mean_longitudes(T))
    e1 = 0.01675104 - 0.0000418 * T - 0.000000126 * T * T
    omega = np.radians(23.452294 - 0.0130125 * T)

    # Inclination of the lunar orbit to the equator and the position of its
    # ascending intersection with the equator.
    cos_I = np.cos(omega) * np.cos(_I_MOON) - np.sin(omega) * np.sin(_I_MOON) * np.cos(N)
    sin_I = np.sqrt(1.0 - cos_I * cos_I)
    nu = np.arcsin(np.sin(_I_MOON) * np.sin(N) / sin_I)
    cos_alpha = np.cos(N) * np.cos(nu) + np.sin(N) * np.sin(nu) * np.cos(omega)
    sin_alpha = np.sin(omega) * np.sin(N) / sin_I
    alpha = 2.0 * np.arctan(sin_alpha / (1.0 + cos_alpha))
    xi = N - alpha

    # Longitude of the Moon in its orbit, counted from that intersection.
    e, m = _E_MOON, _M_RATIO
    l_moon = (s - xi + 2.0 * e * np.sin(s - p) + 1.25 * e * e * np.sin(2.0 * (s - p))
              + 3.75 * m * e * np.sin(s - 2.0 * h + p) + 1.375 * m * m * np.sin(2.0 * (s - h)))
    l_sun = h + 2.0 * e1 * np.sin(h - p1)

    # Hour angle of the mean Sun west of the station; right ascensions of the
    # meridian from the lunar intersection and from the equinox.
    t_ang = np.radians(15.0 * (hours - 12.0) + lam)
    chi = t_ang + h - nu
    chi1 = t_ang + h

    cos_th = (np.sin(phi) * sin_I * np.sin(l_moon)
              + np.cos(phi) * (np.cos(np.arccos(cos_I) / 2.0) ** 2 * np.cos(l_moon - chi)
                               + np.sin(np.arccos(cos_I) / 2.0) ** 2 * np.cos(l_moon + chi)))
    cos_ph = (np.sin(phi) * np.sin(omega) * np.sin(l_sun)
              + np.cos(phi) * (np.cos(omega / 2.0) ** 2 * np.cos(l_sun - chi1)
                               + np.sin(omega / 2.0) ** 2 * np.cos(l_sun + chi1)))

    a1 = 1.0 / (_C_MOON * (1.0 - e * e))
    a1s = 1.0 / (_C_SUN * (1.0 - e1 * e1))
    inv_d = (1.0 / _C_MOON + a1 * e * np.cos(s - p) + a1 * e * e * np.cos(2.0 * (s - p))
             + 1.875 * a1 * m * e * np.cos(s - 2.0 * h + p) + a1 * m * m * np.cos(2.0 * (s - h)))
    inv_D = 1.0 / _C_SUN + a1s * e1 * np.cos(h - p1)

    C = np.sqrt(1.0 / (1.0 + 0.006738 * np.sin(phi) ** 2))
    r = C * _A_EARTH + H

    g_moon = (_MU * _M_MOON * r * inv_d ** 3 * (3.0 * cos_th ** 2 - 1.0)
              + 1.5 * _MU * _M_MOON * r * r * inv_d ** 4 * (5.0 * cos_th ** 3 - 3.0 * cos_th))
    g_sun = _MU * _M_SUN * r * inv_D ** 3 * (3.0 * cos_ph ** 2 - 1.0)
    # gal -> mGal
    return factor * (g_moon + g_sun) * 1000.0


def read_tsf(path: PathLike, channel: Union[None, int, str] = None, *, kind: str) -> Series:
    """Tide series from one channel of a TSoft TSF file.

    Parameters
    ----------
    path : str or path-like
    channel : None, int or str
        See :func:`relgrav.corrections._series.read_tsf_channel` (None for a
        one-channel file, an int counted from 1, or the channel's name).
    kind : {"signal", "correction"}
        What the channel holds: ``"signal"``, the tidal variation of observed
        gravity (as tide predictions give it; the correction is its negative),
        or ``"correction"``, values to add to readings.  TSF files do not say,
        so the caller must.

    Returns
    -------
    times : numpy.ndarray of datetime64[ns]
        UTC.
    corrections : numpy.ndarray of float
        Correction to add to readings, mGal; NaN at undetermined samples.

    Raises
    ------
    InputFileError
        Malformed file, missing channel, or a unit other than mGal, µGal
        (uGal) or nm/s^2.
    """
    sign = _kind_sign(kind)
    times, values, unit = read_tsf_channel(path, channel)
    return times, sign * values * unit_factor(unit, path, field="UNITS")


def read_tide_csv(path: PathLike) -> Series:
    """Tide correction series from a CSV file ``time,correction_<unit>``.

    The header row names the columns ``time`` and ``correction`` with the
    unit (``correction_mGal``, ``correction [µGal]``, ``correction (nm/s^2)``);
    times are ISO 8601 UTC; values are corrections to add to readings.

    Returns
    -------
    times : numpy.ndarray of datetime64[ns]
    corrections : numpy.ndarray of float
        mGal.
    """
    times, values, unit = read_csv_series(path, "correction")
    return times, values * unit_factor(unit, path, line=1, field="correction")


def tide_at(series: Series, times_utc: Times, source: str = "<tide series>") -> np.ndarray:
    """Tide correction of a series at reading times, by linear interpolation.

    Parameters
    ----------
    series : tuple (times, corrections)
        As returned by :func:`read_tsf` or :func:`read_tide_csv`.
    times_utc : datetime, numpy.datetime64 or array of them
    source : str
        The series' file, named in errors.

    Returns
    -------
    numpy.ndarray of float
        mGal to add to the readings.

    Raises
    ------
    InputFileError
        A reading time outside the series or next to an undetermined sample.
    """
    return interpolate(series[0], series[1], as_utc(times_utc), source)


def _kind_sign(kind):
    if kind == "signal":
        return -1.0
    if kind == "correction":
        return 1.0
    raise ValueError(f"kind must be 'signal' or 'correction', not {kind!r}")
