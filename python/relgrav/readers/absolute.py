"""Processing reports of absolute gravimeters."""
import datetime as _dt
import re

from ..errors import InputFileError
from ._fields import number as _number
from ._text import open_text
from .records import Absolute

__all__ = ["read_absolute"]


def read_absolute(path, reading_height=0.0):
    """Absolute-gravity processing report: station name, gravity (µGal) at the
    transfer height, total uncertainty, transfer height and vertical gradient.
    The value is carried to reading_height (cm above the mark, the relative
    meter's reading height) along the gradient and returned in mGal.

    Parameters
    ----------
    path : str or pathlib.Path
    reading_height : float
        cm above the mark.

    Returns
    -------
    Absolute

    Raises
    ------
    InputFileError
        A line the report needs is missing or its value is not a number in the expected unit.
    OSError
        The file cannot be read.
    """
    lines = open_text(path)
    found = {}
    section = ""
    for lineno, line in enumerate(lines, 1):
        text = line.strip()
        if text in ("Station Data", "Instrument Data", "Processing Results", "Gravity Corrections", "Uncertainties"):
            section = text
            continue
        m = re.match(r"([A-Za-z ]+):\s*(.*)$", text)
        if not m:
            continue
        key, rest = m.group(1).strip(), m.group(2)
        key = {("Name", "Station Data"): "name", ("Transfer Height", "Station Data"): "transfer",
               ("Gradient", "Station Data"): "gradient", ("Gravity", "Processing Results"): "gravity",
               ("Total Uncertainty", "Processing Results"): "uncertainty",
               ("Date", "Processing Results"): "date"}.get((key, section))
        if key and key not in found:
            found[key] = (lineno, rest.strip())
    for key, label in (("name", "Name"), ("gravity", "Gravity"), ("uncertainty", "Total Uncertainty"),
                       ("transfer", "Transfer Height"), ("gradient", "Gradient")):
        if key not in found:
            raise InputFileError(path, f"no {label!r} line (not an absolute-gravity processing report?)")

    def value(key, label, unit):
        lineno, rest = found[key]
        parts = rest.split()
        if not parts:
            raise InputFileError(path, f"field {label}: no value", lineno)
        if unit and (len(parts) < 2 or not parts[1].endswith(unit)):
            raise InputFileError(path, f"field {label}: expected a value in {unit}, found {rest!r}", lineno)
        return _number(path, lineno, label, parts[0])

    g = value("gravity", "Gravity", "Gal")
    u = value("uncertainty", "Total Uncertainty", "Gal")
    if u <= 0:
        raise InputFileError(path, "field Total Uncertainty: must be positive", found["uncertainty"][0])
    h = value("transfer", "Transfer Height", "cm")
    grad = value("gradient", "Gradient", "Gal/cm")
    date = None
    if "date" in found:
        try:
            date = _dt.datetime.strptime(found["date"][1], "%m/%d/%y").date()
        except ValueError:
            raise InputFileError(path, f"field Date: {found['date'][1]!r} is not mm/dd/yy", found["date"][0]) from None
    g_read = g + grad * (float(reading_height) - h)
    return Absolute(found["name"][1], g_read / 1000.0, u / 1000.0, date, h, grad, float(reading_height), str(path))
