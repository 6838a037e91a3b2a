"""Plain CSV survey files."""
import csv
import datetime as _dt
from typing import List

from .._types import PathLike
from ..errors import InputFileError
from ._fields import (ELEVATION_RANGE, HOURS_RANGE, INSTRUMENT_HEIGHT_RANGE, LATITUDE_RANGE, LONGITUDE_RANGE,
                      PRESSURE_RANGE, READING_RANGE, SD_RANGE, TIDE_RANGE, field_error as _field_error,
                      number as _number)
from ._text import open_text
from .records import NOT_STATED, UTC, Sample

__all__ = ["read_csv", "CSV_COLUMNS"]

CSV_COLUMNS = ("station", "meter", "time", "reading", "sd")
# Optional columns, units in their names: the meter's tide correction (held by the reading), the
# instrument height above the mark, the position, the air pressure, the line or loop, a keep flag.
CSV_OPTIONAL = ("tide_mgal", "height_m", "latitude_deg", "longitude_deg", "elevation_m", "pressure_hpa",
                "line", "keep")
_SAMPLE_FIELD = {"tide_mgal": "tide", "height_m": "height_m", "latitude_deg": "latitude",
                 "longitude_deg": "longitude", "elevation_m": "elevation_m", "pressure_hpa": "pressure_hpa"}
_BOUNDS = {"tide_mgal": TIDE_RANGE, "height_m": INSTRUMENT_HEIGHT_RANGE, "latitude_deg": LATITUDE_RANGE,
           "longitude_deg": LONGITUDE_RANGE, "elevation_m": ELEVATION_RANGE, "pressure_hpa": PRESSURE_RANGE}


def read_csv(path: PathLike) -> List[Sample]:
    """Plain CSV with a header line naming at least station, meter, time (ISO
    date and time, or hours as a number) and reading (mGal); optional sd (mGal)
    and the columns of CSV_OPTIONAL.  Times with a zone (``+01:00``, ``Z``)
    are turned to UTC; times without one are of a clock not stated.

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
    rows: List[List[str]] = []
    for lineno, line in enumerate(lines, 1):
        # Line by line: a stray quote must not swallow the lines after it and shift every line number.
        try:
            rows.append(next(csv.reader([line]), []))
        except csv.Error as exc:
            raise InputFileError(path, f"not a CSV line: {exc}", lineno) from None
    header_at = next((i for i, r in enumerate(rows) if r and not r[0].startswith("#")), None)
    if header_at is None:
        raise InputFileError(path, "no header line")
    header = [h.strip().lower() for h in rows[header_at]]
    for need in CSV_COLUMNS[:4]:
        if need not in header:
            raise InputFileError(path, f"header has no column {need!r} (needs {', '.join(CSV_COLUMNS[:4])})", header_at + 1)
    samples = []
    zoned = None
    for i in range(header_at + 1, len(rows)):
        r, lineno = rows[i], i + 1
        if not r or not "".join(r).strip() or r[0].startswith("#"):
            continue
        if len(r) != len(header):
            raise InputFileError(path, f"expected {len(header)} fields, found {len(r)}", lineno)
        row = {h: v.strip() for h, v in zip(header, r)}
        if not row["station"]:
            raise _field_error(path, lineno, "station", "empty")
        text = row["time"]
        zone = NOT_STATED
        try:
            # fromisoformat takes any script's digits; a time is ASCII.
            t = (_dt.datetime.fromisoformat(text[:-1] + "+00:00" if text.endswith("Z") else text)
                 if text.isascii() else None)
        except ValueError:
            t = None
        if t is None:
            try:
                t = _number(path, lineno, "time", text, bounds=HOURS_RANGE)
            except InputFileError as exc:
                if "outside" in exc.reason or "too large" in exc.reason:
                    raise
                raise _field_error(path, lineno, "time", f"{text!r} is neither an ISO date and time "
                                   "nor a number of hours") from None
        else:
            # Times with and without a zone cannot be compared or subtracted.
            aware = t.utcoffset() is not None
            if zoned is None:
                zoned = (aware, lineno)
            elif aware != zoned[0]:
                raise _field_error(path, lineno, "time", f"{text!r} is {'zone-aware' if aware else 'naive'}, "
                                   f"line {zoned[1]} is {'zone-aware' if zoned[0] else 'naive'}: give every "
                                   "time with a zone or none")
            if aware:
                t, zone = t.astimezone(_dt.timezone.utc).replace(tzinfo=None), UTC
        v = _number(path, lineno, "reading", row["reading"], bounds=READING_RANGE)
        sd = None
        if row.get("sd"):
            sd = _number(path, lineno, "sd", row["sd"], maximum=SD_RANGE[1])
            if sd <= 0:
                raise _field_error(path, lineno, "sd", f"{row['sd']!r} must be positive")
        extra = {_SAMPLE_FIELD[c]: _number(path, lineno, c, row[c], bounds=_BOUNDS[c]) for c in _SAMPLE_FIELD
                 if row.get(c)}
        if "tide" in extra:
            extra["tide_applied"] = True
        if row.get("line"):
            extra["line"] = row["line"]
        if row.get("keep"):
            if row["keep"] not in ("0", "1"):
                raise InputFileError(path, f"field keep: {row['keep']!r} is neither 1 nor 0", lineno)
            extra["keep"] = row["keep"] == "1"
        samples.append(Sample(row["station"], row["meter"] or "meter", t, v, sd, f"{path}:{lineno}",
                              time_zone=zone, **extra))
    if not samples:
        raise InputFileError(path, "no readings found")
    kinds = {isinstance(s.time, _dt.datetime) for s in samples}
    if len(kinds) > 1:
        raise InputFileError(path, "field time: mixes dates and hours")
    return samples
