"""Scintrex CG-6 exports."""
import datetime as _dt
import re

from ..errors import InputFileError
from ._fields import READING_RANGE, SD_RANGE, date_time as _datetime, field_error as _field_error, number as _number
from ._text import open_text
from .records import Sample

__all__ = ["read_cg6"]

# Fields of the time in a TSoft-style line, with their ranges.
_TSOFT_TIME = (("Year", 1, 9999), ("Month", 1, 12), ("DayOfMonth", 1, 31), ("Hour", 0, 23), ("Minute", 0, 59),
               ("Second", 0, 59), ("MilliSec", 0, 999))


def read_cg6(path):
    """Scintrex CG-6 exports: the standard survey file (tab separated, header
    line '/Station Date Time CorrGrav ...') or the TSoft-style file (blocks
    headed '/ Station: NAME' with a '/ Column Headers:' list).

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
    lines = open_text(path)
    meter = "CG-6"
    samples = []
    columns = None
    tsoft_columns, in_headers, station = [], False, None
    for lineno, line in enumerate(lines, 1):
        text = line.strip()
        if text.startswith("/"):
            body = text[1:].strip()
            m = re.match(r"(Instrument Serial Number|Meter):\s*(\S+)", body)
            if m:
                meter = m.group(2)
            m = re.match(r"Station:\s*(\S+)", body)
            if m:
                station = m.group(1)
            if body.startswith("Station\t") or body.startswith("Station "):
                columns = re.split(r"\t+|\s+", body)
            if body.startswith("Column Headers:"):
                in_headers, tsoft_columns = True, []
            elif in_headers:
                if body:
                    tsoft_columns.append(body)
                else:
                    in_headers = False
            continue
        if not text:
            continue
        if columns:
            f = line.split("\t") if "\t" in line else line.split()
            if len(f) < 6:
                raise InputFileError(path, f"expected {len(columns)} fields (CG-6 format), found {len(f)}", lineno)
            row = dict(zip(columns, f))
            if not row["Station"].strip():
                raise _field_error(path, lineno, "Station", "empty")
            v = _number(path, lineno, "CorrGrav", row.get("CorrGrav", ""), bounds=READING_RANGE)
            sd = _number(path, lineno, "StdDev", row["StdDev"], bounds=SD_RANGE) if "StdDev" in row else None
            t = _datetime(path, lineno, "Date/Time", row.get("Date", ""), row.get("Time", ""))
            samples.append(Sample(row["Station"], meter, t, v, sd if sd and sd > 0 else None, f"{path}:{lineno}"))
        elif tsoft_columns:
            f = text.split()
            try:
                gi = tsoft_columns.index("CorrGravity(mGals)")
            except ValueError:
                raise InputFileError(path, "no CorrGravity(mGals) column in the column headers", lineno) from None
            if len(f) <= gi or len(f) < 7:
                raise InputFileError(path, f"expected at least {gi + 1} fields, found {len(f)}", lineno)
            y, mo, d, h, mi, s, ms = (_number(path, lineno, c, f[i], lo, hi) for i, (c, lo, hi) in
                                      enumerate(_TSOFT_TIME))
            try:
                t = _dt.datetime(int(y), int(mo), int(d), int(h), int(mi), int(s), int(ms) * 1000)
            except (ValueError, OverflowError) as exc:
                raise InputFileError(path, f"fields Year..MilliSec: {exc}", lineno) from None
            if station is None:
                raise InputFileError(path, "reading before any '/ Station:' line", lineno)
            v = _number(path, lineno, "CorrGravity(mGals)", f[gi], bounds=READING_RANGE)
            samples.append(Sample(station, meter, t, v, None, f"{path}:{lineno}"))
        else:
            raise InputFileError(path, "data line before the column header line", lineno)
    if not samples:
        raise InputFileError(path, "no readings found")
    return samples
