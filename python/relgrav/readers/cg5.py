"""Scintrex CG-5 survey exports."""
import math
import re
from typing import Any, Dict, List

from .._types import PathLike
from ..errors import InputFileError
from ._fields import (COUNT_RANGE, ELEVATION_RANGE, LINE_RANGE, READING_RANGE, SD_RANGE, TIDE_RANGE,
                      date_time as _datetime, number as _number)
from ._text import open_text
from .records import LOCAL, NOT_STATED, UTC, Sample

__all__ = ["read_cg5"]

_NUMERIC = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


def _station_name(text):
    # The meter writes station numbers as decimals ("1001.0000"): a whole
    # number becomes its integer name; anything else stays the name as written.
    if not _NUMERIC.fullmatch(text):
        return text
    v = float(text)
    if not (math.isfinite(v) and v == int(v) and abs(v) < 1e15):
        return text
    return str(int(v))


def _header(path, lineno, text, head):
    """Clock, earth-tide option and position from the '/' header lines."""
    body = text[1:].strip()
    m = re.match(r"GMT DIFF\.?:\s*(\S+)", body)
    if m:
        off = _number(path, lineno, "GMT DIFF", m.group(1))
        head["zone"], head["offset"] = (UTC, 0.0) if off == 0 else (LOCAL, off)
    m = re.match(r"Tide Correction:\s*(\w+)", body)
    if m:
        head["tide"] = {"YES": True, "NO": False}.get(m.group(1).upper())
    m = re.match(r"(LAT|LONG):\s*(\S+)\s*([NSEW])", body)
    if m:
        v = _number(path, lineno, m.group(1), m.group(2)) * (-1.0 if m.group(3) in "SW" else 1.0)
        head["lat" if m.group(1) == "LAT" else "lon"] = v


def read_cg5(path: PathLike) -> List[Sample]:
    """Scintrex CG-5 survey export: header lines start with '/', data lines hold
    LINE STATION ALT GRAV SD TILTX TILTY TEMP TIDE DUR REJ TIME DEC.TIME+DATE TERRAIN DATE.
    The header gives the clock (GMT DIFF: 0 is UTC, else local time that many
    hours ahead of UTC), whether GRAV holds the tide (Tide Correction: YES/NO)
    and the survey's position (LAT, LONG).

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
    meter = "CG-5"
    samples = []
    # The header's clock zone (str), UTC offset in hours, meter-tide flag and position in degrees.
    head: Dict[str, Any] = {"zone": NOT_STATED, "offset": None, "tide": None, "lat": None, "lon": None}
    for lineno, line in enumerate(open_text(path), 1):
        text = line.strip()
        if text.startswith("/"):
            m = re.search(r"Instrument S/N:\s*(\S+)", text)
            if m:
                meter = m.group(1)
            _header(path, lineno, text, head)
            continue
        if not text or text.lower().startswith("line"):
            continue
        f = text.split()
        if len(f) != 15:
            raise InputFileError(path, f"expected 15 fields (CG-5 format), found {len(f)}", lineno)
        _number(path, lineno, "LINE", f[0], bounds=LINE_RANGE)
        alt = _number(path, lineno, "ALT", f[2], bounds=ELEVATION_RANGE)
        v = _number(path, lineno, "GRAV", f[3], bounds=READING_RANGE)
        sd = _number(path, lineno, "SD", f[4], bounds=SD_RANGE)
        tide = _number(path, lineno, "TIDE", f[8], bounds=TIDE_RANGE)
        rej = _number(path, lineno, "REJ", f[10], bounds=COUNT_RANGE)
        t = _datetime(path, lineno, "DATE/TIME", f[14], f[11])
        samples.append(Sample(_station_name(f[1]), meter, t, v, sd if sd > 0 else None, f"{path}:{lineno}",
                              time_zone=head["zone"], utc_offset_h=head["offset"], tide=tide,
                              tide_applied=head["tide"], latitude=head["lat"], longitude=head["lon"],
                              elevation_m=alt, line=_station_name(f[0]), rejected=int(rej)))
    if not samples:
        raise InputFileError(path, "no readings found")
    return samples
