"""CG-5 'c' files: the samples of one loop as a CG-5 dump lists them, with a keep flag."""
import calendar
import os
import re
from typing import List

from .._types import PathLike
from ..errors import InputFileError
from ._fields import COUNT_RANGE, READING_RANGE, SD_RANGE, TIDE_RANGE, date_time as _datetime, number as _number
from ._text import open_text
from .cg5 import _station_name
from .records import NOT_STATED, Sample

__all__ = ["read_cfile", "looks_like_cfile"]

_FIELDS = 17
_STAMP = re.compile(r"^\d{6}$")


def looks_like_cfile(line: str) -> bool:
    """True when a line has the 17 fields of a 'c' file with a ddmmyy date and an hhmmss time."""
    f = line.split()
    return len(f) == _FIELDS and bool(_STAMP.match(f[11]) and _STAMP.match(f[12])) and f[16] in ("0", "1")


def read_cfile(path: PathLike) -> List[Sample]:
    """A CG-5 'c' file: one loop, one sample a line of 17 fields separated by blanks:
    station, gravity (mGal), SD (mGal), duration (s), rejected cycles, tilt x, tilt y, temperature,
    tide correction (mGal), day of the year, decimal time, date ddmmyy, time hhmmss, three fields
    not used, keep flag (1 kept, 0 left out of the station's mean).

    The file is taken as one loop (``line`` = the file's name); it does not
    state its clock, nor whether the gravity holds the tide, nor the meter
    (named ``CG-5``).

    Parameters
    ----------
    path : str or pathlib.Path

    Returns
    -------
    list of Sample

    Raises
    ------
    InputFileError
        A line or field that does not fit the format, or no readings at all.
    OSError
        The file cannot be read.
    """
    loop = os.path.basename(str(path))
    samples = []
    for lineno, line in enumerate(open_text(path), 1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        f = text.split()
        if len(f) != _FIELDS:
            raise InputFileError(path, f"expected {_FIELDS} fields (CG-5 'c' file), found {len(f)}", lineno)
        v = _number(path, lineno, "gravity", f[1], bounds=READING_RANGE)
        sd = _number(path, lineno, "SD", f[2], bounds=SD_RANGE)
        rej = _number(path, lineno, "rejected", f[4], bounds=COUNT_RANGE)
        tide = _number(path, lineno, "tide", f[8], bounds=TIDE_RANGE)
        d, hm = f[11], f[12]
        if not (_STAMP.match(d) and _STAMP.match(hm)):
            raise InputFileError(path, f"field date/time: {d} {hm} is not ddmmyy hhmmss", lineno)
        day, month = int(d[0:2]), int(d[2:4])
        if not (1 <= month <= 12 and 1 <= day <= calendar.monthrange(2000 + int(d[4:6]), month)[1]):
            raise InputFileError(path, f"field date: {d} is not a date ddmmyy (day {day}, month {month})", lineno)
        t = _datetime(path, lineno, "date/time", f"20{d[4:6]}/{d[2:4]}/{d[0:2]}", f"{hm[0:2]}:{hm[2:4]}:{hm[4:6]}")
        if f[16] not in ("0", "1"):
            raise InputFileError(path, f"field keep: {f[16]!r} is neither 1 nor 0", lineno)
        samples.append(Sample(_station_name(f[0]), "CG-5", t, v, sd if sd > 0 else None, f"{path}:{lineno}",
                              time_zone=NOT_STATED, tide=tide, tide_applied=None, line=loop,
                              keep=f[16] == "1", rejected=int(rej)))
    if not samples:
        raise InputFileError(path, "no readings found")
    return samples
