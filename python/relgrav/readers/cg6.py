"""Scintrex CG-6 exports."""
import datetime as _dt
import re
from typing import List

from .._types import PathLike
from ..errors import InputFileError
from ._fields import (ELEVATION_RANGE, HEIGHT_RANGE, INSTRUMENT_HEIGHT_RANGE, LATITUDE_RANGE, LONGITUDE_RANGE,
                      READING_RANGE, SD_RANGE, TIDE_RANGE, date_time as _datetime, field_error as _field_error,
                      number as _number)
from ._text import open_text
from .records import NOT_STATED, Sample

__all__ = ["read_cg6"]

# Fields of the time in a TSoft-style line, with their ranges.
_TSOFT_TIME = (("Year", 1, 9999), ("Month", 1, 12), ("DayOfMonth", 1, 31), ("Hour", 0, 23), ("Minute", 0, 59),
               ("Second", 0, 59), ("MilliSec", 0, 999))
# Ranges of the optional columns of both exports.
_OPTIONAL_BOUNDS = {"TideCorr": TIDE_RANGE, "InstrHeight": INSTRUMENT_HEIGHT_RANGE, "LatUser": LATITUDE_RANGE,
                    "LonUser": LONGITUDE_RANGE, "ElevUser": ELEVATION_RANGE, "TidalCorr(mGals)": TIDE_RANGE,
                    "InstHeight(cm)": HEIGHT_RANGE, "Latitude(DD)": LATITUDE_RANGE, "Longitude(DD)": LONGITUDE_RANGE,
                    "Elevation(m)": ELEVATION_RANGE, "LoadCorr(mGals)": TIDE_RANGE}


def _optional(path, lineno, field, text):
    """A number, or None for an absent or '--' field."""
    if text is None or text.strip() in ("", "--"):
        return None
    return _number(path, lineno, field, text, bounds=_OPTIONAL_BOUNDS.get(field))


def _tide_flag(columns, flags):
    """Whether CorrGrav holds the tide, from the corrections flags ('11011' read as drift, temperature,
    unused, tide, tilt as the column's name lists them)."""
    name = next((c for c in columns if c.startswith("Corrections[")), None)
    if name is None or flags is None:
        return None
    order = name[len("Corrections["):].rstrip("]").split("-")
    if "tide" not in order or len(flags.strip()) != len(order):
        return None
    return {"1": True, "0": False}.get(flags.strip()[order.index("tide")])


def read_cg6(path: PathLike) -> List[Sample]:
    """Scintrex CG-6 exports: the standard survey file (tab separated, header
    line '/Station Date Time CorrGrav ...') or the TSoft-style file (blocks
    headed '/ Station: NAME' with a '/ Column Headers:' list).  The tide column
    and whether CorrGrav holds it (the corrections flags; the TSoft header's
    'Tidal Correction'), the instrument height (m; cm in the TSoft file) and
    the position are kept; neither form states its clock.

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
    tsoft_columns: List[str] = []
    in_headers, station = False, None
    tsoft_tide, tsoft_load, line_no = None, None, None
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
            m = re.match(r"Line:\s*(\S+)", body)
            if m:
                line_no = m.group(1)
            m = re.match(r"(Tidal|Ocean Load) Correction:\s*(\w+)", body)
            if m:
                on = {"enabled": True, "disabled": False}.get(m.group(2).lower())
                if m.group(1) == "Tidal":
                    tsoft_tide = on
                else:
                    tsoft_load = on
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
            opt = {k: _optional(path, lineno, c, row.get(c)) for k, c in
                   (("tide", "TideCorr"), ("height_m", "InstrHeight"), ("latitude", "LatUser"),
                    ("longitude", "LonUser"), ("elevation_m", "ElevUser"))}
            flags = next((row[c] for c in row if c.startswith("Corrections[")), None)
            samples.append(Sample(row["Station"], meter, t, v, sd if sd and sd > 0 else None, f"{path}:{lineno}",
                                  time_zone=NOT_STATED, tide_applied=_tide_flag(columns, flags),
                                  line=row.get("Line"), **opt))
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
            col = dict(zip(tsoft_columns, f))
            opt = {k: _optional(path, lineno, c, col.get(c)) for k, c in
                   (("tide", "TidalCorr(mGals)"), ("height_m", "InstHeight(cm)"), ("latitude", "Latitude(DD)"),
                    ("longitude", "Longitude(DD)"), ("elevation_m", "Elevation(m)"))}
            if opt["height_m"] is not None:
                opt["height_m"] /= 100.0
            if tsoft_load:
                opt["ocean_load"] = _optional(path, lineno, "LoadCorr(mGals)", col.get("LoadCorr(mGals)"))
            samples.append(Sample(station, meter, t, v, None, f"{path}:{lineno}", time_zone=NOT_STATED,
                                  tide_applied=tsoft_tide, line=line_no, **opt))
        else:
            raise InputFileError(path, "data line before the column header line", lineno)
    if not samples:
        raise InputFileError(path, "no readings found")
    return samples
