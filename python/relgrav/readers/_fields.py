"""Parsing of the fields of a line, with errors that name file, line and field.

Numbers are plain ASCII decimals (no ``1_000``, no other scripts' digits, no
nan or inf), each within a range that makes sense for its field (RANGES), so
that a typo or a corrupted line is an error and never a silently different
value or an overflow further on.
"""
import datetime as _dt
import re

import numpy as np

from ..errors import InputFileError
from ..textinput import _NUMBER, parse_float

#: (minimum, maximum) of the fields the readers parse.
READING_RANGE = (-2.0e6, 2.0e6)     # mGal: twice the gravity at the Earth's surface either way
SD_RANGE = (0.0, 1.0e3)             # mGal; 0 where a meter writes it for "not given"
HOURS_RANGE = (-1.0e6, 1.0e6)       # times given as hours: some 114 years either way
DIAL_RANGE = (-1.0e6, 1.0e6)        # Burris range dial, counter units
LINE_RANGE = (-1.0e9, 1.0e9)        # CG-5 survey line number
HEIGHT_RANGE = (-1.0e4, 1.0e4)      # cm above the mark
GRADIENT_RANGE = (-1.0e2, 1.0e2)    # µGal/cm: normal gradient -3.086, anomalies within a few times that
TIDE_RANGE = (-10.0, 10.0)          # mGal: the earth tide stays within 0.3
INSTRUMENT_HEIGHT_RANGE = (-100.0, 100.0)   # m
ELEVATION_RANGE = (-1.2e4, 1.0e4)   # m
LATITUDE_RANGE = (-90.0, 90.0)      # degrees
LONGITUDE_RANGE = (-360.0, 360.0)   # degrees
COUNT_RANGE = (0.0, 1.0e9)          # counts such as rejected cycles
PRESSURE_RANGE = (0.0, 2.0e3)       # hPa


def field_error(path, lineno, field, reason):
    """InputFileError "FILE:LINE: field NAME: reason" with `field` set."""
    err = InputFileError(path, f"field {field}: {reason}", lineno)
    err.field = field
    return err


def number(path, lineno, field, text, minimum=None, maximum=None, bounds=None):
    """A finite ASCII decimal number within [minimum, maximum] (or `bounds`)."""
    if bounds is not None:
        minimum, maximum = bounds
    try:
        return parse_float(text, path, lineno, field, minimum=minimum, maximum=maximum)
    except InputFileError as exc:
        raise field_error(path, lineno, field, exc.reason) from None


def date_time(path, lineno, field, date, time):
    text = f"{date} {time}"
    # strptime takes any script's digits; a date is ASCII.
    for fmt in () if not text.isascii() else ("%Y/%m/%d %H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y/%m/%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S.%f",
                "%Y-%m-%dT%H:%M:%S", "%Y/%m/%d %H:%M", "%Y-%m-%d %H:%M"):
        try:
            return _dt.datetime.strptime(text, fmt)
        except ValueError:
            continue
    raise field_error(path, lineno, field, f"{text!r} is not a date and time (yyyy/mm/dd hh:mm:ss)")


# A whole column screened at once: every field a number that `number` accepts (the same pattern),
# each followed by a newline.  Fields were stripped of blanks already.
_NUMBER_COLUMN = re.compile(f"(?:{_NUMBER.pattern}\n)*")
# A naive ISO date and time to the second, the form instruments and scripts write most.
_ISO_COLUMN = re.compile(r"(?:[0-9]{4}-[0-9]{2}-[0-9]{2}[T ][0-9]{2}:[0-9]{2}:[0-9]{2}\n)*")


def numbers(fields, minimum=None, maximum=None, bounds=None):
    """Every field of a column as a number, if `number` would accept each of them.

    Parameters
    ----------
    fields : sequence of str
        Stripped fields.
    minimum, maximum : float, optional
        Inclusive bounds (or `bounds`).

    Returns
    -------
    numpy.ndarray or None
        The values; None when any field would be refused, the caller then reading line by line
        to name the first one.
    """
    if bounds is not None:
        minimum, maximum = bounds
    if not _NUMBER_COLUMN.fullmatch("\n".join(fields) + "\n" if fields else ""):
        return None
    values = np.fromiter(map(float, fields), dtype=float, count=len(fields))
    ok = np.isfinite(values)
    if minimum is not None:
        ok &= values >= minimum
    if maximum is not None:
        ok &= values <= maximum
    return values if ok.all() else None


def iso_times(fields):
    """Every field of a column as a naive datetime, if each is ``YYYY-MM-DD[T ]hh:mm:ss`` of a
    real date and time; None otherwise (the caller then reads line by line)."""
    if not fields or not _ISO_COLUMN.fullmatch("\n".join(fields) + "\n"):
        return None
    try:
        stamps = np.array(fields, dtype="datetime64[s]")
    except ValueError:
        return None
    # datetime64 runs to year 0, datetime from year 1.
    if stamps.min() < np.datetime64("0001-01-01T00:00:00"):
        return None
    return stamps.tolist()


# Eight digits are a date to datetime.fromisoformat (YYYYMMDD), which a time field tries first.
_EIGHT_DIGITS = re.compile(r"^[0-9]{8}$", re.MULTILINE)


def hours_column(fields):
    """Every field of a time column as hours (HOURS_RANGE), if each is a number and none reads as
    a date; None otherwise."""
    if _EIGHT_DIGITS.search("\n".join(fields)):
        return None
    return numbers(fields, bounds=HOURS_RANGE)
