"""Atmospheric pressure correction of gravity readings.

The air above a station attracts upwards: a pressure above normal lowers the
reading by about 0.3 µGal per hPa.  The effect on observed gravity is
``a * (p - pn(H))`` with the admittance ``a`` (µGal/hPa, negative); the
functions here return the **correction to add** to readings, its negative,
in mGal.
"""
from typing import Union

import numpy as np

from .._types import FloatOrArray, PathLike, Series, Times
from ..errors import InputFileError
from ._series import interpolate, read_csv_series, read_tsf_channel
from ..readers._fields import PRESSURE_RANGE
from ._time import as_utc

__all__ = ["normal_pressure", "pressure_correction", "read_pressure_tsf", "read_pressure_csv",
           "pressure_at", "ADMITTANCE_UGAL_PER_HPA"]

ADMITTANCE_UGAL_PER_HPA = -0.3

_TO_HPA = {"hpa": 1.0, "mbar": 1.0, "mb": 1.0, "pa": 0.01, "kpa": 10.0}


def normal_pressure(height_m: FloatOrArray) -> Union[float, np.ndarray]:
    """Normal pressure of the standard atmosphere at a height.

    Parameters
    ----------
    height_m : float or array_like
        Station height above sea level, m.

    Returns
    -------
    float or numpy.ndarray
        ``1013.25 * (1 - 0.0065 H / 288.15) ** 5.2559``, hPa.
    """
    H = np.asarray(height_m, dtype=np.float64)
    return 1013.25 * (1.0 - 0.0065 * H / 288.15) ** 5.2559


def pressure_correction(pressure_hpa: FloatOrArray, height_m: FloatOrArray,
                        admittance_ugal_per_hpa: float = ADMITTANCE_UGAL_PER_HPA) -> np.ndarray:
    """Correction for the atmospheric effect.

    Parameters
    ----------
    pressure_hpa : float or array_like
        Observed pressure at the readings, hPa.
    height_m : float or array_like
        Station height above sea level, m (sets the normal pressure).
    admittance_ugal_per_hpa : float
        Gravity change per hPa of pressure excess, µGal/hPa (-0.3 default).

    Returns
    -------
    numpy.ndarray of float
        Correction to add to readings, mGal: ``-a (p - pn(H)) / 1000``.
    """
    p = np.asarray(pressure_hpa, dtype=np.float64)
    return -admittance_ugal_per_hpa * (p - normal_pressure(height_m)) * 1e-3


def _to_hpa(unit, path):
    key = str(unit).strip().lower()
    if key not in _TO_HPA:
        raise InputFileError(path, f"unit {unit!r} is not a pressure unit (hPa, mbar, Pa, kPa)",
                             field="unit")
    return _TO_HPA[key]


def _plausible(path):
    """The check of each pressure value: within the range air pressure can have (hPa)."""
    low, high = PRESSURE_RANGE

    def check(value, unit):
        hpa = value * _to_hpa(unit, path)
        if not low < hpa <= high:
            return f"pressure {value:g} {unit} is outside {low:g}..{high:g} hPa"
        return None
    return check


def read_pressure_tsf(path: PathLike, channel: Union[None, int, str] = None) -> Series:
    """Pressure series from one channel of a TSoft TSF file.

    Parameters
    ----------
    path : str or path-like
    channel : None, int (counted from 1) or str (channel name)

    Returns
    -------
    times : numpy.ndarray of datetime64[ns]
        UTC.
    pressure : numpy.ndarray of float
        hPa; NaN at undetermined samples.
    """
    times, values, unit = read_tsf_channel(path, channel, _plausible(path))
    return times, values * _to_hpa(unit, path)


def read_pressure_csv(path: PathLike) -> Series:
    """Pressure series from a CSV file ``time,pressure_<unit>`` (hPa, mbar, Pa, kPa),
    times ISO 8601 UTC.

    Returns
    -------
    times : numpy.ndarray of datetime64[ns]
    pressure : numpy.ndarray of float
        hPa.
    """
    times, values, unit = read_csv_series(path, "pressure", _plausible(path))
    return times, values * _to_hpa(unit, path)


def pressure_at(series: Series, times_utc: Times, source: str = "<pressure series>") -> np.ndarray:
    """Pressure of a station's series at reading times, hPa, by linear interpolation.

    Raises
    ------
    InputFileError
        A reading time outside the series or next to an undetermined sample.
    """
    return interpolate(series[0], series[1], as_utc(times_utc), source)
