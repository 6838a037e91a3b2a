"""Plain CSV survey files."""
import csv
import dataclasses
import datetime as _dt
import operator
import re
from typing import List

from .._types import PathLike
from ..errors import InputFileError
from ._fields import (ELEVATION_RANGE, HOURS_RANGE, INSTRUMENT_HEIGHT_RANGE, LATITUDE_RANGE, LONGITUDE_RANGE,
                      PRESSURE_RANGE, READING_RANGE, SD_RANGE, TIDE_RANGE, field_error as _field_error,
                      hours_column, iso_times, number as _number, numbers)
from ._text import open_text
from .._collector import paused
from .records import NOT_STATED, UTC, Sample, SampleColumns, sample_records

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
    return csv_samples(path, open_text(path))


def csv_samples(path, lines):
    """The samples of the lines of a CSV file (see :func:`read_csv`), `path` naming it in messages."""
    return sample_records(csv_columns(path, lines))


def csv_columns(path, lines):
    """What :func:`csv_samples` reads, as a SampleColumns when the file is read a column at a time
    (a list of Sample when it is read line by line)."""
    with paused():
        return _read_columns(path, lines) or _read_lines(path, lines)


def _header(path, rows):
    """Index of the header row and its column names; refuses a file without the needed columns."""
    header_at = next((i for i, r in enumerate(rows) if r and not r[0].startswith("#")), None)
    if header_at is None:
        raise InputFileError(path, "no header line")
    header = [h.strip().lower() for h in rows[header_at]]
    for need in CSV_COLUMNS[:4]:
        if need not in header:
            raise InputFileError(path, f"header has no column {need!r} (needs {', '.join(CSV_COLUMNS[:4])})", header_at + 1)
    return header_at, header


# A line that is skipped: empty once its commas are taken away, or a comment.
_SKIPPED = re.compile(r"^(?:#|(?:[^\S\n]|,)*$)", re.MULTILINE)
_BLANK = re.compile(r"[^\S\n]")
# The whitespace short of the newline that str.strip takes away, in ASCII: looked for one by one (a
# fast scan each); a text that is not ASCII is searched with _BLANK.
_ASCII_BLANKS = " \t\r\x0b\x0c\x1c\x1d\x1e\x1f"
_COMMAS = operator.methodcaller("count", ",")
_UTC_MARK = operator.methodcaller("endswith", "Z")


def _has_blank(text):
    """True when `text` holds whitespace other than its newlines."""
    if text.isascii():
        return any(c in text for c in _ASCII_BLANKS)
    return _BLANK.search(text) is not None


def _skips_a_line(text, commas, bare):
    """True when a line of `text` is a comment or empty once its commas are taken away, given that
    every line has `commas` commas (at least one) and, when `bare`, no blank."""
    if text.startswith("#") or "\n#" in text:
        return True
    if not bare:
        return _SKIPPED.search(text) is not None
    only = "," * commas
    return f"\n{text}\n".find(f"\n{only}\n") >= 0


def _read_columns(path, lines):
    """The samples of a file read a column at a time, or None when any line or field is not of
    the plain kind this path takes (quotes, a time with a zone other than Z or not to the second,
    a field the strict rules refuse): the file is then read line by line, which names the first
    bad line."""
    header_at = next((i for i, line in enumerate(lines) if line and not line.startswith("#")), None)
    if header_at is None:
        return None
    data = lines[header_at + 1:]
    text = "\n".join(data)
    if '"' in text or any('"' in line for line in lines[:len(lines) - len(data)]):
        return None
    # Without quotes a CSV line is its text split at the commas (an empty line no field at all).
    _, header = _header(path, [line.split(",") if line else [] for line in lines[:header_at + 1]])
    width = len(header)
    # str.strip as the line by line reading strips every field; most files have no blank to strip.
    bare = not _has_blank(text)
    if set(map(_COMMAS, data)) == {width - 1} and not _skips_a_line(text, width - 1, bare):
        # Every line a row of data: the fields of all of them from one split.
        flat = text.replace("\n", ",").split(",")
        cells = [flat[k::width] for k in range(width)]
        linenos = range(header_at + 2, header_at + 2 + len(data))
    else:
        kept = [(i, r) for i, r in enumerate((line.split(",") if line else [] for line in data), header_at + 2)
                if "".join(r).strip() and not r[0].startswith("#")]
        if not kept or any(len(r) != width for _, r in kept):
            return None
        cells = list(zip(*(r for _, r in kept)))
        linenos = [n for n, _ in kept]
    if not linenos:
        return None
    columns = {h: (col if isinstance(col, list) else list(col)) if bare else [v.strip() for v in col]
               for h, col in zip(header, cells)}
    stations, meters = columns["station"], columns["meter"]
    if not all(stations):
        return None
    zone = NOT_STATED
    times = iso_times(columns["time"])
    if times is None and all(map(_UTC_MARK, columns["time"])):
        # Every time in UTC (``Z``): the same clock throughout, the times as they stand.
        times, zone = iso_times([v[:-1] for v in columns["time"]]), UTC
    if times is None:
        hours = hours_column(columns["time"])
        if hours is None:
            return None
        times = hours.tolist()
    values = numbers(columns["reading"], bounds=READING_RANGE)
    if values is None:
        return None
    optional = {}
    for name in ("sd",) + tuple(_SAMPLE_FIELD):
        col = columns.get(name)
        if col is None or not any(col):
            continue
        every = all(col)             # the common case: the column filled on every line
        given = range(len(col)) if every else [k for k, v in enumerate(col) if v]
        fields = col if every else [col[k] for k in given]
        got = numbers(fields, maximum=SD_RANGE[1]) if name == "sd" else numbers(fields, bounds=_BOUNDS[name])
        if got is None or (name == "sd" and (got <= 0).any()):
            return None
        if every:
            optional[name] = got.tolist()
            continue
        full = [None] * len(col)
        for k, v in zip(given, got.tolist()):
            full[k] = v
        optional[name] = full
    keep = columns.get("keep")
    if keep is not None and not set(keep) <= {"", "0", "1"}:
        return None
    where = f"{path}:"
    given = {"station": stations, "meter": [m or "meter" for m in meters] if "" in meters else meters,
             "time": times, "value": values.tolist(), "source": list(map(where.__add__, map(str, linenos)))}
    given.update((_SAMPLE_FIELD.get(c, c), col) for c, col in optional.items())
    if "tide" in given:
        given["tide_applied"] = [None if t is None else True for t in given["tide"]]
    if "line" in columns:
        given["line"] = [v or None for v in columns["line"]]
    if keep is not None:
        given["keep"] = [v != "0" for v in keep]
    # What the file does not give is the same for every sample: Sample's default, the clock stated.
    constant = {f.name: f.default for f in dataclasses.fields(Sample) if f.name not in given}
    constant["time_zone"] = zone
    return SampleColumns(len(stations), given, constant)


def _read_lines(path, lines):
    """The samples of a file read line by line, each field by the strict rules."""
    rows = []
    for lineno, line in enumerate(lines, 1):
        # Line by line: a stray quote must not swallow the lines after it and shift every line number.
        try:
            rows.append(next(csv.reader([line]), []))
        except csv.Error as exc:
            raise InputFileError(path, f"not a CSV line: {exc}", lineno) from None
    header_at, header = _header(path, rows)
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
