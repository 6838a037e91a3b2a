"""Processing reports of absolute gravimeters."""
import datetime as _dt
import re

from .._types import PathLike
from ..errors import InputFileError
from ..textinput import parse_unit_value
from ._fields import GRADIENT_RANGE, HEIGHT_RANGE, READING_RANGE, field_error as _field_error, number as _number
from ._text import open_text
from .records import Absolute

__all__ = ["read_absolute"]


def read_absolute(path: PathLike, reading_height: float = 0.0) -> Absolute:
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

    def value(key, label, kind, bounds):
        # The unit is matched exactly: a value in mGal read as µGal is off by a factor of 1000.
        lineno, rest = found[key]
        if kind == "cm":
            parts = rest.split()
            if len(parts) != 2 or parts[1] != "cm":
                raise _field_error(path, lineno, label, f"expected a value in cm, found {rest!r}")
            return _number(path, lineno, label, parts[0], bounds=bounds)
        try:
            return parse_unit_value(rest, path, lineno, label, kind=kind, minimum=bounds[0], maximum=bounds[1])
        except InputFileError as exc:
            raise _field_error(path, lineno, label, exc.reason) from None

    g = value("gravity", "Gravity", "gravity", (0.0, READING_RANGE[1]))                  # mGal
    u = value("uncertainty", "Total Uncertainty", "gravity", (0.0, 1.0e3))                # mGal
    if u <= 0:
        raise _field_error(path, found["uncertainty"][0], "Total Uncertainty", "must be positive")
    h = value("transfer", "Transfer Height", "cm", HEIGHT_RANGE)                          # cm
    grad = value("gradient", "Gradient", "gradient", (GRADIENT_RANGE[0] / 10.0, GRADIENT_RANGE[1] / 10.0))  # mGal/m
    date = None
    if "date" in found:
        try:
            date = _dt.datetime.strptime(found["date"][1], "%m/%d/%y").date()
        except ValueError:
            raise InputFileError(path, f"field Date: {found['date'][1]!r} is not mm/dd/yy", found["date"][0]) from None
    # mGal/m times m: the value carried from the transfer height to the reading height.
    g_read = g + grad * ((float(reading_height) - h) / 100.0)
    return Absolute(found["name"][1], g_read, u, date, h, grad * 10.0, float(reading_height), str(path),
                    found["name"][0])
