"""The station file the review page writes: the run's own station file (if it
has one) with the positions edited on the page.

A position is a station's latitude and longitude in degrees; the station file
is read by :func:`relgrav.corrections.read_stations`, and its position wins
over the survey file's wherever the row gives it (the own earth tide and the
network map use it).  Only columns a row gives are written; an empty cell is
a column the row leaves at its default.
"""
import csv
import io
import math

from ..corrections.heights import _COLUMNS, _LIMITS, read_stations
from ..errors import SurveyError

__all__ = ["rows_of", "with_position", "text_of", "positions"]


def rows_of(path):
    """The rows of a station file as ``{station: {column: value}}`` (only the columns each
    row gives; latitude and longitude in degrees).  ``{}`` without a file."""
    if not path:
        return {}
    return {name: {c: getattr(st, c) for c in st.given} for name, st in read_stations(path).items()}


def with_position(rows, station, lat, lon):
    """The rows with one station's position set (both None: the row gives no position).

    Parameters
    ----------
    rows : dict
        As :func:`rows_of` returns.
    station : str
    lat, lon : float or None
        Degrees north and east.

    Raises
    ------
    relgrav.SurveyError
        A position half given, not a finite number, or out of range.
    """
    if (lat is None) != (lon is None):
        raise SurveyError(f"station {station}: give both latitude and longitude, or neither")
    out = {k: dict(v) for k, v in rows.items()}
    row = out.setdefault(station, {})
    for column, value in (("latitude_deg", lat), ("longitude_deg", lon)):
        if value is None:
            row.pop(column, None)
            continue
        low, high = _LIMITS[column]
        if isinstance(value, bool) or not isinstance(value, (int, float)) or not math.isfinite(value) \
                or not low <= value <= high:
            raise SurveyError(f"station {station}: {column} {value!r} is not a number in [{low:g}, {high:g}] degrees")
        row[column] = float(value)
    if not row:
        del out[station]
    return out


def text_of(rows):
    """The station file of these rows (CSV, a header of the columns used, ``repr`` of every
    number so that it reads back to the same bits)."""
    used = [c for c in _COLUMNS[1:] if any(c in r for r in rows.values())]
    buf = io.StringIO()
    w = csv.writer(buf, lineterminator="\n")
    w.writerow(["station"] + used)
    for name, row in rows.items():
        w.writerow([name] + [repr(row[c]) if c in row else "" for c in used])
    return buf.getvalue()


def positions(path):
    """``{station: (lat, lon)}`` of the rows of a station file that give both (degrees)."""
    return {n: (r["latitude_deg"], r["longitude_deg"]) for n, r in rows_of(path).items()
            if "latitude_deg" in r and "longitude_deg" in r}
