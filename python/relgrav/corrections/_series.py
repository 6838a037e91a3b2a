"""Time series files (TSoft TSF and two-column CSV) and their interpolation
onto reading times.  Values come back in the file's unit; the callers convert."""
import csv
import re

import numpy as np

from ..errors import InputFileError
from ..textinput import open_text, parse_float

_TSF_SECTION = re.compile(r"^\s*\[([A-Z-]+)\]\s*(.*)$")


def _read_lines(path):
    # Regular files only, size capped, byte-order mark dropped: as every text input.
    return open_text(path).lines


def _pick_channel(path, names, channel):
    if channel is None:
        if len(names) != 1:
            raise InputFileError(path, f"{len(names)} channels ({', '.join(names)}); choose one",
                                 field="channel")
        return 0
    if isinstance(channel, (int, np.integer)) and not isinstance(channel, bool):
        if not 1 <= channel <= len(names):
            raise InputFileError(path, f"channel {channel} does not exist (1..{len(names)})",
                                 field="channel")
        return int(channel) - 1
    want = str(channel).strip().lower()
    hits = [k for k, n in enumerate(names)
            if n.strip().lower() == want or n.split(":")[-1].strip().lower() == want]
    if len(hits) != 1:
        what = "no channel" if not hits else "several channels"
        raise InputFileError(path, f"{what} named {channel!r} among {', '.join(names)}",
                             field="channel")
    return hits[0]


def read_tsf_channel(path, channel=None, check=None):
    """One channel of a TSoft TSF file.

    Parameters
    ----------
    path : str or path-like
    channel : None, int or str
        None when the file has one channel; an int counts the channels of the
        [CHANNELS] list from 1 (as TSoft numbers them); a str matches either
        the whole ``Location:Instrument:Channel`` name or its last part,
        ignoring case.

    Returns
    -------
    times : numpy.ndarray of datetime64[ns]
    values : numpy.ndarray of float
        NaN where the file holds the undetermined value.
    unit : str
        The channel's entry of [UNITS].
    """
    lines = _read_lines(path)
    if not lines or not lines[0].lstrip().upper().startswith("[TSF-FILE]"):
        raise InputFileError(path, "not a TSF file (first line is not [TSF-file])", line=1)
    section, sections = None, {}
    data_start = None
    for k, line in enumerate(lines):
        m = _TSF_SECTION.match(line)
        if m:
            section = m.group(1).upper()
            sections.setdefault(section, [])
            if m.group(2).strip():
                sections[section].append((k + 1, m.group(2).strip()))
            if section == "DATA":
                data_start = k + 1
                break
            continue
        if section and line.strip():
            sections[section].append((k + 1, line.strip()))
    for need in ("CHANNELS", "UNITS"):
        if not sections.get(need):
            raise InputFileError(path, f"section [{need}] is missing or empty")
    if data_start is None:
        raise InputFileError(path, "section [DATA] is missing")
    names = [text for _, text in sections["CHANNELS"]]
    units = [text for _, text in sections["UNITS"]]
    if len(units) != len(names):
        raise InputFileError(path, f"[CHANNELS] lists {len(names)} channels, [UNITS] {len(units)} units",
                             line=sections["UNITS"][0][0], field="UNITS")
    undet = None
    if sections.get("UNDETVAL"):
        lineno, text = sections["UNDETVAL"][0]
        try:
            undet = float(text.split()[0])
        except ValueError:
            raise InputFileError(path, f"undetermined value {text!r} is not a number",
                                 line=lineno, field="UNDETVAL") from None
    col = _pick_channel(path, names, channel)

    times, values = [], []
    for k in range(data_start, len(lines)):
        text = lines[k].strip()
        if not text:
            continue
        if text.startswith("["):
            break
        f = text.split()
        if len(f) != 6 + len(names):
            raise InputFileError(path, f"expected 6 date/time fields and {len(names)} values, "
                                       f"found {len(f)} fields", line=k + 1)
        try:
            if not all(re.fullmatch(r"[0-9]{1,4}", x) for x in f[:5]):
                raise ValueError
            y, mo, d, hh, mi = (int(x) for x in f[:5])
            sec = parse_float(f[5], path, k + 1, "time", minimum=0.0, maximum=61.0)
            stamp = np.datetime64(f"{y:04d}-{mo:02d}-{d:02d}T{hh:02d}:{mi:02d}", "ns")
        except (ValueError, OverflowError, InputFileError):
            raise InputFileError(path, "date/time is not 'yyyy mm dd hh mm ss'", line=k + 1,
                                 field="time") from None
        try:
            v = parse_float(f[6 + col], path, k + 1, names[col])
        except InputFileError:
            raise InputFileError(path, f"value {f[6 + col]!r} is not a number", line=k + 1,
                                 field=names[col]) from None
        if undet is not None and v == undet:
            v = np.nan
        elif check is not None:
            _checked(check, v, units[col], path, k + 1, names[col])
        times.append(stamp + np.timedelta64(int(round(sec * 1e9)), "ns"))
        values.append(v)
        _check_order(path, times, k + 1)
    if not times:
        raise InputFileError(path, "no data rows after [DATA]")
    return np.array(times, dtype="datetime64[ns]"), np.array(values, dtype=np.float64), units[col]


def _checked(check, value, unit, path, lineno, field):
    """Refuse a value the reader's own check refuses (a pressure outside what air can have)."""
    why = check(value, unit)
    if why:
        raise InputFileError(path, why, line=lineno, field=field)


def _check_order(path, times, lineno):
    if len(times) > 1 and times[-1] <= times[-2]:
        raise InputFileError(path, "times do not increase", line=lineno, field="time")


_UNIT_IN_NAME = re.compile(r"^(.*?)\s*(?:\[(.+)\]|\((.+)\)|_([^_]+))\s*$")


def read_csv_series(path, name, check=None):
    """A two-column CSV series with a header row.

    The header names the columns ``time`` and ``<name>`` with its unit, as
    ``<name>_<unit>``, ``<name> [<unit>]`` or ``<name> (<unit>)``, e.g.
    ``time,correction_uGal``.  Times are ISO 8601 UTC
    (``2013-09-15T05:57:01`` or with a space).  Lines starting with '#' are
    comments.

    Returns
    -------
    times : numpy.ndarray of datetime64[ns]
    values : numpy.ndarray of float
    unit : str
    """
    lines = _read_lines(path)
    rows = [(k + 1, row) for k, row in
            enumerate(csv.reader(line for line in lines))
            if row and any(c.strip() for c in row) and not row[0].lstrip().startswith("#")]
    if not rows:
        raise InputFileError(path, "empty file")
    lineno, header = rows[0]
    header = [h.strip() for h in header]
    if len(header) != 2 or header[0].lower() != "time":
        raise InputFileError(path, f"header must be 'time,{name}_<unit>'", line=lineno)
    m = _UNIT_IN_NAME.match(header[1])
    if not m or m.group(1).strip().lower() != name:
        raise InputFileError(path, f"second column must be named '{name}' with its unit, "
                                   f"e.g. '{name}_mGal'", line=lineno, field=header[1])
    unit = next(g for g in m.groups()[1:] if g)
    times, values = [], []
    for lineno, row in rows[1:]:
        if len(row) != 2:
            raise InputFileError(path, f"expected 2 fields, found {len(row)}", line=lineno)
        try:
            t = np.datetime64(row[0].strip().replace(" ", "T").rstrip("Z"), "ns")
        except ValueError:
            raise InputFileError(path, f"time {row[0]!r} is not ISO 8601", line=lineno,
                                 field="time") from None
        try:
            v = parse_float(row[1], path, lineno, header[1])
        except InputFileError:
            try:
                v = float(row[1])
            except ValueError:
                v = 0.0
            what = "value is not finite" if not np.isfinite(v) else f"value {row[1]!r} is not a number"
            raise InputFileError(path, what, line=lineno, field=header[1]) from None
        if not np.isfinite(v):
            raise InputFileError(path, "value is not finite", line=lineno, field=header[1])
        if check is not None:
            _checked(check, v, unit, path, lineno, header[1])
        times.append(t)
        values.append(v)
        _check_order(path, times, lineno)
    if not times:
        raise InputFileError(path, "no data rows")
    return np.array(times, dtype="datetime64[ns]"), np.array(values, dtype=np.float64), unit


def interpolate(series_times, series_values, times, source="<series>"):
    """Linear interpolation of a series onto reading times.

    Parameters
    ----------
    series_times : numpy.ndarray of datetime64, increasing
    series_values : numpy.ndarray of float
        NaN marks undetermined samples.
    times : numpy.ndarray of datetime64[ns]
    source : str
        Named in the error message (the series' file).

    Returns
    -------
    numpy.ndarray of float

    Raises
    ------
    InputFileError
        When a time lies outside the series or next to an undetermined sample.
    """
    st = np.asarray(series_times).astype("datetime64[ns]")
    sv = np.asarray(series_values, dtype=np.float64)
    t = np.asarray(times).astype("datetime64[ns]")
    if st.size == 0:
        raise InputFileError(source, "the series is empty")
    outside = (t < st[0]) | (t > st[-1])
    if outside.any():
        k = int(np.argmax(outside))
        raise InputFileError(source, f"reading time {t[k]} lies outside the series "
                                     f"({st[0]} .. {st[-1]})", field="time")
    x0 = st[0]
    out = np.interp((t - x0).astype(np.float64), (st - x0).astype(np.float64), sv)
    bad = np.isnan(out)
    if bad.any():
        k = int(np.argmax(bad))
        raise InputFileError(source, f"reading time {t[k]} falls next to an undetermined value "
                                     "of the series", field="time")
    return out
