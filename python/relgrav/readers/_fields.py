"""Parsing of the fields of a line, with errors that name file, line and field."""
import datetime as _dt
import math

from ..errors import InputFileError


def number(path, lineno, field, text):
    try:
        v = float(text)
    except ValueError:
        raise InputFileError(path, f"field {field}: {text!r} is not a number", lineno) from None
    if not math.isfinite(v):
        raise InputFileError(path, f"field {field}: {text!r} is not a finite number", lineno)
    return v


def date_time(path, lineno, field, date, time):
    text = f"{date} {time}"
    for fmt in ("%Y/%m/%d %H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y/%m/%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S.%f",
                "%Y-%m-%dT%H:%M:%S", "%Y/%m/%d %H:%M", "%Y-%m-%d %H:%M"):
        try:
            return _dt.datetime.strptime(text, fmt)
        except ValueError:
            continue
    raise InputFileError(path, f"field {field}: {text!r} is not a date and time (yyyy/mm/dd hh:mm:ss)", lineno)
