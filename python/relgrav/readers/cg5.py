"""Scintrex CG-5 survey exports."""
import math
import re

from ..errors import InputFileError
from ._fields import LINE_RANGE, READING_RANGE, SD_RANGE, date_time as _datetime, number as _number
from ._text import open_text
from .records import Sample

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


def read_cg5(path):
    """Scintrex CG-5 survey export: header lines start with '/', data lines hold
    LINE STATION ALT GRAV SD TILTX TILTY TEMP TIDE DUR REJ TIME DEC.TIME+DATE TERRAIN DATE.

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
    for lineno, line in enumerate(open_text(path), 1):
        text = line.strip()
        if text.startswith("/"):
            m = re.search(r"Instrument S/N:\s*(\S+)", text)
            if m:
                meter = m.group(1)
            continue
        if not text or text.lower().startswith("line"):
            continue
        f = text.split()
        if len(f) != 15:
            raise InputFileError(path, f"expected 15 fields (CG-5 format), found {len(f)}", lineno)
        _number(path, lineno, "LINE", f[0], bounds=LINE_RANGE)
        v = _number(path, lineno, "GRAV", f[3], bounds=READING_RANGE)
        sd = _number(path, lineno, "SD", f[4], bounds=SD_RANGE)
        t = _datetime(path, lineno, "DATE/TIME", f[14], f[11])
        samples.append(Sample(_station_name(f[1]), meter, t, v, sd if sd > 0 else None, f"{path}:{lineno}"))
    if not samples:
        raise InputFileError(path, "no readings found")
    return samples
