"""Parsing of the fields of a line, with errors that name file, line and field.

Numbers are plain ASCII decimals (no ``1_000``, no other scripts' digits, no
nan or inf), each within a range that makes sense for its field (RANGES), so
that a typo or a corrupted line is an error and never a silently different
value or an overflow further on.
"""
import datetime as _dt

from ..errors import InputFileError
from ..textinput import parse_float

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
