"""Burris gravimeter text files."""
import re
from typing import List

from .._types import PathLike
from ..errors import InputFileError
from ._fields import (DIAL_RANGE, ELEVATION_RANGE, INSTRUMENT_HEIGHT_RANGE, LATITUDE_RANGE, LONGITUDE_RANGE,
                      READING_RANGE, TIDE_RANGE, date_time as _datetime, number as _number)
from ._text import open_text
from .records import Sample

__all__ = ["read_burris"]


def read_burris(path: PathLike) -> List[Sample]:
    """Burris text format: one sample a line, separated by spaces, tabs or commas:
    station [operator] meter date time reading dial feedback tide tilt unused unused
    height elevation latitude longitude (reading in mGal, earth tide applied;
    instrument height in m; the clock is not stated).

    Parameters
    ----------
    path : str or pathlib.Path

    Returns
    -------
    list of Sample
        One per line of data; value in mGal, time a datetime (or hours in a CSV file).

    Raises
    ------
    InputFileError
        A line or field that does not fit the format, or no readings at all.
    OSError
        The file cannot be read.
    """
    samples = []
    for lineno, line in enumerate(open_text(path), 1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        f = [p for p in re.split(r"[,\t ]+", text) if p != ""]
        if len(f) == 15:
            f.insert(1, "")
        elif len(f) != 16:
            raise InputFileError(path, f"expected 15 or 16 fields (Burris format), found {len(f)}", lineno)
        station, meter, date, time, reading, dial = f[0], f[2], f[3], f[4], f[5], f[6]
        t = _datetime(path, lineno, "date/time", date, time)
        v = _number(path, lineno, "reading", reading, bounds=READING_RANGE)
        _number(path, lineno, "dial", dial, bounds=DIAL_RANGE)
        tide = _number(path, lineno, "tide", f[8], bounds=TIDE_RANGE)
        height, elev, lat, lon = (_number(path, lineno, name, f[k], bounds=b) for name, k, b in
                                  (("height", 12, INSTRUMENT_HEIGHT_RANGE), ("elevation", 13, ELEVATION_RANGE),
                                   ("latitude", 14, LATITUDE_RANGE), ("longitude", 15, LONGITUDE_RANGE)))
        samples.append(Sample(station, meter, t, v, None, f"{path}:{lineno}", dial, tide=tide, tide_applied=True,
                              height_m=height, latitude=lat, longitude=lon, elevation_m=elev))
    if not samples:
        raise InputFileError(path, "no readings found")
    return samples
