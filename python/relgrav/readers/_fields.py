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
from ..textinput import parse_float
from .records import TimeColumn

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


# A whole column screened at once: made only of the characters of a number, every field of it is
# one that `number` accepts exactly when float() takes it (float's decimal grammar over these
# characters is that of a number field; inf, nan, underscores and other scripts' digits are left out).
_NUMBER_CHARACTERS = re.compile(r"[0-9+\-.eE\n]*")
# A naive ISO date and time to the second, the form instruments and scripts write most:
# YYYY-MM-DD[T ]hh:mm:ss, the places of its digits and separators.
_ISO_LENGTH = 19
_ISO_DIGITS = np.array([0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18])
_ISO_SEPARATORS = ((4, b"-"), (7, b"-"), (10, b"T "), (13, b":"), (16, b":"), (19, b"\n"))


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
    if not _NUMBER_CHARACTERS.fullmatch("\n".join(fields)):
        return None
    try:
        values = np.fromiter(map(float, fields), dtype=float, count=len(fields))
    except ValueError:
        return None
    ok = np.isfinite(values)
    if minimum is not None:
        ok &= values >= minimum
    if maximum is not None:
        ok &= values <= maximum
    return values if ok.all() else None


def iso_times(fields):
    """Every field of a column as a naive datetime, if each is ``YYYY-MM-DD[T ]hh:mm:ss`` of a
    real date and time (a TimeColumn, which has them in microseconds too); None otherwise (the
    caller then reads line by line)."""
    if not fields:
        return None
    text = "\n".join(fields) + "\n"
    if not text.isascii() or len(text) != (_ISO_LENGTH + 1) * len(fields):
        return None
    # Every line of the same length: the column as a table of characters, checked place by place.
    chars = np.frombuffer(text.encode("ascii"), dtype=np.uint8).reshape(len(fields), _ISO_LENGTH + 1)
    digits = chars[:, _ISO_DIGITS]
    if not ((digits >= ord("0")) & (digits <= ord("9"))).all():
        return None
    for at, allowed in _ISO_SEPARATORS:
        if not np.isin(chars[:, at], np.frombuffer(allowed, dtype=np.uint8)).all():
            return None
    try:
        stamps = np.array(fields, dtype="datetime64[s]")
    except ValueError:
        return None
    # datetime64 runs to year 0, datetime from year 1.
    if stamps.min() < np.datetime64("0001-01-01T00:00:00"):
        return None
    return TimeColumn(stamps.tolist(), stamps.astype("datetime64[us]").view(np.int64))


# Eight digits are a date to datetime.fromisoformat (YYYYMMDD), which a time field tries first.
_EIGHT_DIGITS = re.compile(r"^[0-9]{8}$", re.MULTILINE)


def hours_column(fields):
    """Every field of a time column as hours (HOURS_RANGE), if each is a number and none reads as
    a date; None otherwise."""
    if _EIGHT_DIGITS.search("\n".join(fields)):
        return None
    return numbers(fields, bounds=HOURS_RANGE)
