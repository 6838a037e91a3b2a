"""Reduction of readings along the vertical gradient, and the station file.

A reading taken with the sensor ``h`` metres above the mark is carried to the
reference height ``r`` (0 = the mark) by ``gradient * (r - h)``; with the
normal free-air gradient -0.3086 mGal/m a reading 0.2 m above the mark gains
0.0617 mGal at the mark.

Station file
------------
CSV with a header row; columns may come in any order, only ``station`` is
required, and an empty cell takes the default::

    station,instrument_height_m,gradient_mgal_per_m,reference_height_m,latitude_deg,longitude_deg,elevation_m
    RMCL_1,0.21,-0.2934,0,39.978928,-105.067955,1577.0
    B44,,,,35.142072,-106.669613,1600

=====================  ======================================  ==============
column                 meaning                                  default
=====================  ======================================  ==============
station                station name as the readings name it    (required)
instrument_height_m    sensor above the mark, m, when the      None (from the
                       reading file does not give it           readings)
gradient_mgal_per_m    vertical gradient, mGal/m                -0.3086
reference_height_m     height above the mark to reduce to, m   0
latitude_deg           latitude, degrees north                 None
longitude_deg          longitude, degrees east                 None
elevation_m            height above sea level, m               None
=====================  ======================================  ==============

Lines starting with '#' are comments.  Unknown columns are refused, so a
gradient written in another unit (``gradient_ugal_per_cm``) cannot pass as
mGal/m.
"""
import csv
import math
from dataclasses import dataclass
from typing import Any, Dict, Optional

import numpy as np

from .._types import FloatOrArray, PathLike
from ..errors import InputFileError
from ..textinput import open_text, parse_float

__all__ = ["FREE_AIR_GRADIENT", "Station", "height_correction", "reduce_to_height",
           "read_stations"]

FREE_AIR_GRADIENT = -0.3086  # mGal/m


def height_correction(instrument_height_m: FloatOrArray, gradient_mgal_per_m: FloatOrArray = FREE_AIR_GRADIENT,
                      reference_height_m: FloatOrArray = 0.0) -> np.ndarray:
    """Correction that carries a reading from the sensor height to a reference height.

    Parameters
    ----------
    instrument_height_m : float or array_like
        Sensor height above the mark, m.
    gradient_mgal_per_m : float or array_like
        Vertical gravity gradient, mGal/m (negative: gravity falls upwards).
    reference_height_m : float or array_like
        Height above the mark to reduce to, m (0: the mark).

    Returns
    -------
    numpy.ndarray of float
        mGal to add: ``gradient * (reference - instrument)``.
    """
    h = np.asarray(instrument_height_m, dtype=np.float64)
    return np.asarray(gradient_mgal_per_m, dtype=np.float64) * (
        np.asarray(reference_height_m, dtype=np.float64) - h)


def reduce_to_height(reading_mgal: FloatOrArray, instrument_height_m: FloatOrArray,
                     gradient_mgal_per_m: FloatOrArray = FREE_AIR_GRADIENT,
                     reference_height_m: FloatOrArray = 0.0) -> np.ndarray:
    """Reading reduced to the reference height, mGal (see :func:`height_correction`)."""
    return np.asarray(reading_mgal, dtype=np.float64) + height_correction(
        instrument_height_m, gradient_mgal_per_m, reference_height_m)


@dataclass(frozen=True)
class Station:
    """One row of the station file (units in the field names)."""
    station: str
    instrument_height_m: Optional[float] = None
    gradient_mgal_per_m: float = FREE_AIR_GRADIENT
    reference_height_m: float = 0.0
    latitude_deg: Optional[float] = None
    longitude_deg: Optional[float] = None
    elevation_m: Optional[float] = None
    given: tuple = ()             # the columns this row fills (the others took their defaults)


_COLUMNS = ("station", "instrument_height_m", "gradient_mgal_per_m", "reference_height_m",
            "latitude_deg", "longitude_deg", "elevation_m")
_LIMITS = {"latitude_deg": (-90.0, 90.0), "longitude_deg": (-360.0, 360.0),
           "instrument_height_m": (-10.0, 10.0), "gradient_mgal_per_m": (-10.0, 10.0)}


def read_stations(path: PathLike) -> Dict[str, "Station"]:
    """Read a station file.

    Returns
    -------
    dict of str to Station
        In file order.

    Raises
    ------
    InputFileError
        Missing ``station`` column, unknown or repeated column, wrong field
        count, a value that is not a finite number or out of range, or a
        station listed twice.
    """
    try:
        rows = [(k, r) for k, r in enumerate(csv.reader(open_text(path).lines), 1)
                if r and any(c.strip() for c in r) and not r[0].lstrip().startswith("#")]
    except csv.Error as exc:
        raise InputFileError(path, f"not CSV: {exc}") from None
    if not rows:
        raise InputFileError(path, "empty file")
    lineno, header = rows[0]
    names = [h.strip().lower() for h in header]
    for n in names:
        if n not in _COLUMNS:
            raise InputFileError(path, f"unknown column {n!r} (known: {', '.join(_COLUMNS)})",
                                 line=lineno, field=n)
    if len(set(names)) != len(names):
        raise InputFileError(path, "a column appears twice", line=lineno)
    if "station" not in names:
        raise InputFileError(path, "no 'station' column", line=lineno)
    out = {}
    for lineno, row in rows[1:]:
        if len(row) != len(names):
            raise InputFileError(path, f"expected {len(names)} fields, found {len(row)}", line=lineno)
        values: Dict[str, Any] = {}
        for n, cell in zip(names, row):
            cell = cell.strip()
            if n == "station":
                if not cell:
                    raise InputFileError(path, "empty station name", line=lineno, field=n)
                values[n] = cell
            elif cell:
                try:
                    v = parse_float(cell, path, lineno, n)
                except InputFileError:
                    v = math.nan
                lo, hi = _LIMITS.get(n, (-math.inf, math.inf))
                if not (math.isfinite(v) and lo <= v <= hi):
                    raise InputFileError(path, f"{cell!r} is not a number in [{lo}, {hi}]",
                                         line=lineno, field=n)
                values[n] = v
        if values["station"] in out:
            raise InputFileError(path, f"station {values['station']!r} listed twice", line=lineno,
                                 field="station")
        out[values["station"]] = Station(**values, given=tuple(n for n in values if n != "station"))
    return out
