"""Readers for survey files.  Each reader returns samples; reduce() turns the
samples of one station occupation into one reading.

Every error names the file, the line and the field; a reader that fails
returns nothing (it raises SurveyFileError before anything is kept).
"""
import csv
import datetime as _dt
import math
import re
from dataclasses import dataclass
from pathlib import Path
from typing import Optional, List

import numpy as np

__all__ = ["Sample", "Absolute", "SurveyFileError", "read_burris", "read_cg5", "read_cg6", "read_csv",
           "read_absolute", "read_file", "detect_format", "reduce", "FORMATS", "CSV_COLUMNS"]


class SurveyFileError(ValueError):
    """A survey file cannot be read; the message names file, line and field."""

    def __init__(self, path, line, message):
        self.path, self.line = str(path), line
        where = f"{path}:{line}" if line else str(path)
        super().__init__(f"{where}: {message}")


@dataclass
class Sample:
    station: str
    meter: str
    time: _dt.datetime
    value: float                  # mGal, earth tide corrected
    sd: Optional[float] = None    # standard deviation the meter gives for the sample, mGal
    source: str = ""              # file:line
    dial: Optional[str] = None    # Burris range dial: a new setting changes the reading offset


@dataclass
class Absolute:
    station: str
    gravity: float                # mGal at the relative meter's reading height
    sd: float                     # total uncertainty, mGal
    date: Optional[_dt.date]
    transfer_height: float        # cm
    gradient: float               # µGal/cm
    reading_height: float         # cm
    source: str = ""


def _lines(path):
    # Reports from absolute meters are written in Latin-1 (the µ sign).
    with open(path, "r", encoding="utf-8", errors="strict") as fh:
        try:
            return fh.read().splitlines()
        except UnicodeDecodeError:
            pass
    with open(path, "r", encoding="latin-1") as fh:
        return fh.read().splitlines()


def _number(path, lineno, field, text):
    try:
        v = float(text)
    except ValueError:
        raise SurveyFileError(path, lineno, f"field {field}: {text!r} is not a number") from None
    if not math.isfinite(v):
        raise SurveyFileError(path, lineno, f"field {field}: {text!r} is not a finite number")
    return v


def _datetime(path, lineno, field, date, time):
    text = f"{date} {time}"
    for fmt in ("%Y/%m/%d %H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y/%m/%d %H:%M:%S.%f", "%Y-%m-%d %H:%M:%S.%f",
                "%Y-%m-%dT%H:%M:%S", "%Y/%m/%d %H:%M", "%Y-%m-%d %H:%M"):
        try:
            return _dt.datetime.strptime(text, fmt)
        except ValueError:
            continue
    raise SurveyFileError(path, lineno, f"field {field}: {text!r} is not a date and time (yyyy/mm/dd hh:mm:ss)")


def read_burris(path):
    """Burris text format: one sample a line, separated by spaces, tabs or commas:
    station [operator] meter date time reading dial feedback tide tilt unused unused
    height elevation latitude longitude (reading in mGal, earth tide applied)."""
    samples = []
    for lineno, line in enumerate(_lines(path), 1):
        text = line.strip()
        if not text or text.startswith("#"):
            continue
        f = [p for p in re.split(r"[,\t ]+", text) if p != ""]
        if len(f) == 16:
            station, meter, date, time, reading, dial = f[0], f[2], f[3], f[4], f[5], f[6]
        elif len(f) == 15:
            station, meter, date, time, reading, dial = f[0], f[1], f[2], f[3], f[4], f[5]
        else:
            raise SurveyFileError(path, lineno, f"expected 15 or 16 fields (Burris format), found {len(f)}")
        t = _datetime(path, lineno, "date/time", date, time)
        v = _number(path, lineno, "reading", reading)
        _number(path, lineno, "dial", dial)
        samples.append(Sample(station, meter, t, v, None, f"{path}:{lineno}", dial))
    if not samples:
        raise SurveyFileError(path, 0, "no readings found")
    return samples


def _station_name(text):
    try:
        v = float(text)
    except ValueError:
        return text
    return str(int(v)) if v == int(v) else text


def read_cg5(path):
    """Scintrex CG-5 survey export: header lines start with '/', data lines hold
    LINE STATION ALT GRAV SD TILTX TILTY TEMP TIDE DUR REJ TIME DEC.TIME+DATE TERRAIN DATE."""
    meter = "CG-5"
    samples = []
    for lineno, line in enumerate(_lines(path), 1):
        text = line.strip()
        if text.startswith("/"):
            m = re.search(r"Instrument S/N:\s*(\S+)", text)
            if m:
                meter = m.group(1)
            continue
        if not text or text.lower().startswith("line"):
            continue
        f = text.split()
        if len(f) != 15:
            raise SurveyFileError(path, lineno, f"expected 15 fields (CG-5 format), found {len(f)}")
        _number(path, lineno, "LINE", f[0])
        v = _number(path, lineno, "GRAV", f[3])
        sd = _number(path, lineno, "SD", f[4])
        t = _datetime(path, lineno, "DATE/TIME", f[14], f[11])
        samples.append(Sample(_station_name(f[1]), meter, t, v, sd if sd > 0 else None, f"{path}:{lineno}"))
    if not samples:
        raise SurveyFileError(path, 0, "no readings found")
    return samples


def read_cg6(path):
    """Scintrex CG-6 exports: the standard survey file (tab separated, header
    line '/Station Date Time CorrGrav ...') or the TSoft-style file (blocks
    headed '/ Station: NAME' with a '/ Column Headers:' list)."""
    lines = _lines(path)
    meter = "CG-6"
    samples = []
    columns = None
    tsoft_columns, in_headers, station = [], False, None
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
                raise SurveyFileError(path, lineno, f"expected {len(columns)} fields (CG-6 format), found {len(f)}")
            row = dict(zip(columns, f))
            v = _number(path, lineno, "CorrGrav", row.get("CorrGrav", ""))
            sd = _number(path, lineno, "StdDev", row["StdDev"]) if "StdDev" in row else None
            t = _datetime(path, lineno, "Date/Time", row.get("Date", ""), row.get("Time", ""))
            samples.append(Sample(row["Station"], meter, t, v, sd if sd and sd > 0 else None, f"{path}:{lineno}"))
        elif tsoft_columns:
            f = text.split()
            try:
                gi = tsoft_columns.index("CorrGravity(mGals)")
            except ValueError:
                raise SurveyFileError(path, lineno, "no CorrGravity(mGals) column in the column headers") from None
            if len(f) <= gi or len(f) < 7:
                raise SurveyFileError(path, lineno, f"expected at least {gi + 1} fields, found {len(f)}")
            y, mo, d, h, mi, s, ms = (_number(path, lineno, c, f[i]) for i, c in
                                      enumerate(("Year", "Month", "DayOfMonth", "Hour", "Minute", "Second", "MilliSec")))
            try:
                t = _dt.datetime(int(y), int(mo), int(d), int(h), int(mi), int(s), int(ms) * 1000)
            except ValueError as exc:
                raise SurveyFileError(path, lineno, f"fields Year..MilliSec: {exc}") from None
            if station is None:
                raise SurveyFileError(path, lineno, "reading before any '/ Station:' line")
            v = _number(path, lineno, "CorrGravity(mGals)", f[gi])
            samples.append(Sample(station, meter, t, v, None, f"{path}:{lineno}"))
        else:
            raise SurveyFileError(path, lineno, "data line before the column header line")
    if not samples:
        raise SurveyFileError(path, 0, "no readings found")
    return samples


CSV_COLUMNS = ("station", "meter", "time", "reading", "sd")


def read_csv(path):
    """Plain CSV with a header line naming at least station, meter, time (ISO
    date and time, or hours as a number) and reading (mGal); optional sd (mGal)."""
    lines = _lines(path)
    rows = list(csv.reader(lines))
    header_at = next((i for i, r in enumerate(rows) if r and not r[0].startswith("#")), None)
    if header_at is None:
        raise SurveyFileError(path, 0, "no header line")
    header = [h.strip().lower() for h in rows[header_at]]
    for need in CSV_COLUMNS[:4]:
        if need not in header:
            raise SurveyFileError(path, header_at + 1, f"header has no column {need!r} (needs {', '.join(CSV_COLUMNS[:4])})")
    samples = []
    for i in range(header_at + 1, len(rows)):
        r, lineno = rows[i], i + 1
        if not r or not "".join(r).strip() or r[0].startswith("#"):
            continue
        if len(r) != len(header):
            raise SurveyFileError(path, lineno, f"expected {len(header)} fields, found {len(r)}")
        row = {h: v.strip() for h, v in zip(header, r)}
        if not row["station"]:
            raise SurveyFileError(path, lineno, "field station: empty")
        text = row["time"]
        try:
            t = _dt.datetime.fromisoformat(text)
        except ValueError:
            try:
                t = float(text)
            except ValueError:
                raise SurveyFileError(path, lineno, f"field time: {text!r} is neither an ISO date and time "
                                      "nor a number of hours") from None
        v = _number(path, lineno, "reading", row["reading"])
        sd = None
        if row.get("sd"):
            sd = _number(path, lineno, "sd", row["sd"])
            if sd <= 0:
                raise SurveyFileError(path, lineno, f"field sd: {row['sd']!r} must be positive")
        samples.append(Sample(row["station"], row["meter"] or "meter", t, v, sd, f"{path}:{lineno}"))
    if not samples:
        raise SurveyFileError(path, 0, "no readings found")
    kinds = {isinstance(s.time, _dt.datetime) for s in samples}
    if len(kinds) > 1:
        raise SurveyFileError(path, 0, "field time: mixes dates and hours")
    return samples


def read_absolute(path, reading_height=0.0):
    """Absolute-gravity processing report: station name, gravity (µGal) at the
    transfer height, total uncertainty, transfer height and vertical gradient.
    The value is carried to reading_height (cm above the mark, the relative
    meter's reading height) along the gradient and returned in mGal."""
    lines = _lines(path)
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
            raise SurveyFileError(path, 0, f"no {label!r} line (not an absolute-gravity processing report?)")

    def value(key, label, unit):
        lineno, rest = found[key]
        parts = rest.split()
        if not parts:
            raise SurveyFileError(path, lineno, f"field {label}: no value")
        if unit and (len(parts) < 2 or not parts[1].endswith(unit)):
            raise SurveyFileError(path, lineno, f"field {label}: expected a value in {unit}, found {rest!r}")
        return _number(path, lineno, label, parts[0])

    g = value("gravity", "Gravity", "Gal")
    u = value("uncertainty", "Total Uncertainty", "Gal")
    if u <= 0:
        raise SurveyFileError(path, found["uncertainty"][0], "field Total Uncertainty: must be positive")
    h = value("transfer", "Transfer Height", "cm")
    grad = value("gradient", "Gradient", "Gal/cm")
    date = None
    if "date" in found:
        try:
            date = _dt.datetime.strptime(found["date"][1], "%m/%d/%y").date()
        except ValueError:
            raise SurveyFileError(path, found["date"][0], f"field Date: {found['date'][1]!r} is not mm/dd/yy") from None
    g_read = g + grad * (float(reading_height) - h)
    return Absolute(found["name"][1], g_read / 1000.0, u / 1000.0, date, h, grad, float(reading_height), str(path))


FORMATS = {"burris": read_burris, "cg5": read_cg5, "cg6": read_cg6, "csv": read_csv}


def detect_format(path):
    """Name of the format of a survey file, recognised from its content."""
    lines = _lines(path)[:80]
    head = "\n".join(lines)
    if "CG-5" in head and re.search(r"^/", head, re.M):
        return "cg5"
    if "CG-6" in head:
        return "cg6"
    if "Processing Report" in head or "Processing Results" in head:
        return "absolute"
    first = next((l for l in lines if l.strip() and not l.startswith("#")), "")
    low = [c.strip().lower() for c in first.split(",")]
    if "station" in low and "reading" in low:
        return "csv"
    fields = [p for p in re.split(r"[,\t ]+", first.strip()) if p]
    if len(fields) in (15, 16):
        return "burris"
    raise SurveyFileError(path, 0, "format not recognised (Burris, CG-5, CG-6, CSV); use --format")


def read_file(path, fmt=None):
    fmt = fmt or detect_format(path)
    if fmt not in FORMATS:
        raise SurveyFileError(path, 0, f"{fmt!r} is not a reading format ({', '.join(FORMATS)})")
    return FORMATS[fmt](path)


def reduce(samples, floor=0.005, keep_samples=False, max_gap_minutes=30.0):
    """Group consecutive samples of one meter at one station (an occupation) into
    one reading: the mean value at the mean time, with the standard deviation of
    the samples' scatter (not of their mean: successive samples of a meter are
    strongly correlated), never below floor (mGal).  With keep_samples every
    sample stays a reading of its own, with its own sd or the floor.

    Returns dicts with station, meter, time, value, sd, samples, source."""
    out = []

    def close(group):
        vals = np.array([s.value for s in group])
        times = [s.time for s in group]
        if isinstance(times[0], _dt.datetime):
            t0 = times[0]
            mean_t = t0 + _dt.timedelta(seconds=float(np.mean([(t - t0).total_seconds() for t in times])))
        else:
            mean_t = float(np.mean(times))
        scatter = float(np.std(vals, ddof=1)) if len(vals) > 1 else 0.0
        given = [s.sd for s in group if s.sd]
        if len(vals) == 1 and given:
            scatter = given[0]
        src = group[0].source if len(group) == 1 else f"{group[0].source}-{group[-1].source.rsplit(':', 1)[-1]}"
        out.append({"station": group[0].station, "meter": group[0].meter, "time": mean_t,
                    "value": float(np.mean(vals)), "sd": max(scatter, floor), "samples": len(group), "source": src,
                    "dial": group[0].dial})

    if keep_samples:
        for s in samples:
            out.append({"station": s.station, "meter": s.meter, "time": s.time, "value": s.value,
                        "sd": max(s.sd or 0.0, floor), "samples": 1, "source": s.source, "dial": s.dial})
        return out
    group = []
    for s in samples:
        if group:
            last = group[-1]
            gap = ((s.time - last.time).total_seconds() / 60.0 if isinstance(s.time, _dt.datetime)
                   else (s.time - last.time) * 60.0)
            if (s.station != last.station or s.meter != last.meter or s.dial != last.dial
                    or abs(gap) > max_gap_minutes):
                close(group)
                group = []
        group.append(s)
    if group:
        close(group)
    return out
