"""Campaigns: the readings of one input split into surveys.

A monitoring campaign repeats a network; each repetition (a survey) is
adjusted on its own with its own datum.  The readings of an input are split
into surveys in one of three ways:

* by pause (the default): a new survey starts after a pause between two
  successive readings longer than ``pause_hours``;
* by explicit date ranges (:func:`periods_from_ranges`);
* by a campaign file (:func:`read_campaign_file`), one survey a line.

The default pause, :data:`DEFAULT_PAUSE_HOURS` = 24 h, sits between the
overnight pause of a survey that runs over two days and the days without
readings that separate surveys.  In the sample files the overnight pauses
of the two-day Burris surveys last 18.3 h to 20.1 h, while the CG-5 surveys of
2013-09-15, 09-19, 09-21 and 09-23 are parted by 34.4 h, 35.8 h and 83.1 h.
A full day without readings ends a survey; 24 h leaves about 4 h of margin
for a later start in the morning and 10 h before the shortest separating
pause.  (36 h would merge two of the CG-5 surveys.)

Campaign file format (plain text, UTF-8)::

    # name     from          to
    dec2017    2017-12-05    2017-12-06
    feb2018    2018-02-27    2018-02-28T23:00

One survey a line: its name, the first and the last day (or instant) of the
survey, separated by white space; a line that holds a comma is split at
commas instead (so an instant may then be written ``2018-02-28 23:00``).
Everything after ``#`` is a comment; empty lines are ignored.  A date
(``YYYY-MM-DD``) as ``from`` means the start of that day, as ``to`` the end
of that day, so ``to`` includes the whole day.  An instant
(``YYYY-MM-DDTHH:MM[:SS]``) is taken as it stands: ``from`` includes it,
``to`` excludes it, so that one survey may end where the next begins.
Periods may not overlap, and names must be unique.

Times are compared as given: the readers' times and the campaign file must be
on the same time scale (the sample files are in UTC).  Plain numbers are
accepted in place of datetimes and taken as hours.
"""
import bisect
import datetime as _dt
import operator
import re
from dataclasses import dataclass
from typing import Dict, List, Optional, Sequence

import numpy as np

from .errors import InputFileError, SurveyError
from .layout import _microseconds
from .readers.records import seconds_of_us

__all__ = ["DEFAULT_PAUSE_HOURS", "SurveyPeriod", "split_times", "survey_names", "read_campaign_file",
           "parse_campaign", "periods_from_ranges", "assign", "indices_by_survey"]

DEFAULT_PAUSE_HOURS = 24.0


@dataclass(frozen=True)
class SurveyPeriod:
    """One survey of a campaign: the readings from ``start`` (included) to
    ``end`` (excluded).

    Attributes
    ----------
    name : str
        The survey's name.
    start : datetime.datetime
        First instant of the survey.
    end : datetime.datetime
        First instant after the survey.
    """
    name: str
    start: _dt.datetime
    end: _dt.datetime

    def contains(self, t):
        """True when the time ``t`` lies in the period."""
        return self.start <= t < self.end


_tzinfo = operator.attrgetter("tzinfo")


def _as_times(times):
    """The times as a list of datetimes or of floats (hours)."""
    if isinstance(times, np.ndarray) and np.issubdtype(times.dtype, np.datetime64):
        return times.astype("datetime64[us]").tolist()
    out = list(times)
    if set(map(type, out)) == {_dt.datetime} and set(map(_tzinfo, out)) == {None}:
        # Plain datetimes, none with a zone (what the readers give): nothing to convert or compare.
        return out
    if all(isinstance(t, (int, float, np.integer, np.floating)) and not isinstance(t, bool) for t in out):
        return [float(t) for t in out]
    conv = []
    for i, t in enumerate(out):
        if isinstance(t, np.datetime64):
            t = t.astype("datetime64[us]").tolist()
        elif isinstance(t, _dt.date) and not isinstance(t, _dt.datetime):
            t = _dt.datetime(t.year, t.month, t.day)
        if not isinstance(t, _dt.datetime):
            raise SurveyError(f"reading {i}: time {t!r} is neither a datetime nor a number of hours")
        conv.append(t)
    aware = {t.tzinfo is not None and t.utcoffset() is not None for t in conv}
    if len(aware) > 1:
        raise SurveyError("times mix values with and without a time zone")
    return conv


def split_times(times, pause_hours=DEFAULT_PAUSE_HOURS):
    """Split readings into surveys at every pause longer than ``pause_hours``.

    Parameters
    ----------
    times : sequence of datetime.datetime, numpy datetime64 array, or floats
        The reading times, in any order (floats are hours).
    pause_hours : float
        Longest pause (h) between successive readings within one survey; a
        pause strictly longer starts a new survey.  Must be positive.

    Returns
    -------
    list of numpy.ndarray of int
        One array per survey, in time order, holding the indices of its
        readings into ``times`` in time order (readings at equal times keep
        their input order).  Every index occurs exactly once.
    """
    return split_times_us(times, None, pause_hours)


def split_times_us(times, times_us, pause_hours=DEFAULT_PAUSE_HOURS):
    """:func:`split_times` of `times` whose microseconds since 1970-01-01 are known already
    (`times_us`, int64, of every time; or None when unknown)."""
    if not pause_hours > 0.0:
        raise SurveyError(f"the pause that parts surveys must be positive, got {pause_hours!r} h")
    ts = _as_times(times)
    if not ts:
        return []
    us = times_us if times_us is not None else _microseconds(ts) if isinstance(ts[0], _dt.datetime) else None
    if us is not None:
        # Naive datetimes as whole microseconds: one stable sort, and the pauses as
        # timedelta.total_seconds() / 3600 gives them.
        order = np.argsort(us, kind="stable")
        seconds = seconds_of_us(np.diff(us[order]))
        if seconds is not None:
            pauses = seconds / 3600.0
            return np.split(order.astype(np.intp), (np.flatnonzero(pauses > pause_hours) + 1).tolist())
    # Time order, equal times in input order: readings mostly come in it already; hours without nan
    # sort the same as an array.
    if all(map(operator.le, ts[:-1], ts[1:])):
        order, in_order = list(range(len(ts))), ts
    elif isinstance(ts[0], float) and not np.isnan(ts).any():
        order = np.argsort(np.array(ts), kind="stable").tolist()
        in_order = [ts[i] for i in order]
    else:
        order = sorted(range(len(ts)), key=ts.__getitem__)
        in_order = [ts[i] for i in order]
    # The pause before each reading in time order (hours), all at once.
    steps = list(map(operator.sub, in_order[1:], in_order[:-1]))
    if isinstance(ts[0], float):
        pauses = np.array(steps, dtype=np.float64)
    else:
        pauses = np.fromiter(map(_dt.timedelta.total_seconds, steps), dtype=np.float64, count=len(steps)) / 3600.0
    return np.split(np.asarray(order, dtype=np.intp), (np.flatnonzero(pauses > pause_hours) + 1).tolist())


def survey_names(times, groups):
    """Names for surveys found by :func:`split_times`: the date of the first
    reading (``YYYY-MM-DD``), with ``-2``, ``-3``, ... for a second and third
    survey that starts on the same day.  Surveys timed in hours are named
    ``S1``, ``S2``, ...

    Returns
    -------
    list of str
    """
    ts = _as_times(times)
    names, seen = [], {}
    for k, g in enumerate(groups, 1):
        first = min(ts[i] for i in g)
        base = f"S{k}" if isinstance(first, float) else first.date().isoformat()
        seen[base] = seen.get(base, 0) + 1
        names.append(base if seen[base] == 1 else f"{base}-{seen[base]}")
    return names


_DATE = re.compile(r"^\d{4}-\d{2}-\d{2}$")


def _parse_bound(text, is_end):
    text = text.strip()
    if _DATE.match(text):
        try:
            day = _dt.datetime.strptime(text, "%Y-%m-%d")
        except ValueError:
            raise ValueError(f"{text!r} is not a date of the calendar") from None
        return day + _dt.timedelta(days=1) if is_end else day
    for fmt in ("%Y-%m-%dT%H:%M:%S", "%Y-%m-%dT%H:%M", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M"):
        try:
            return _dt.datetime.strptime(text, fmt)
        except ValueError:
            continue
    raise ValueError(f"{text!r} is not a date (YYYY-MM-DD) or an instant (YYYY-MM-DDTHH:MM[:SS])")


def _bound(value, is_end):
    if isinstance(value, str):
        return _parse_bound(value, is_end)
    if isinstance(value, _dt.datetime):
        return value
    if isinstance(value, _dt.date):
        day = _dt.datetime(value.year, value.month, value.day)
        return day + _dt.timedelta(days=1) if is_end else day
    raise ValueError(f"{value!r} is not a date or a datetime")


def _check_periods(periods, where):
    """Names unique, each period non-empty, no two overlapping."""
    seen = {}
    for k, p in enumerate(periods):
        if not p.name:
            raise where(k, "the survey has no name")
        if p.name in seen:
            raise where(k, f"survey name {p.name!r} is used twice")
        seen[p.name] = k
        if not p.end > p.start:
            raise where(k, f"survey {p.name!r} ends ({p.end}) before it starts ({p.start})")
    ordered = sorted(range(len(periods)), key=lambda k: periods[k].start)
    for a, b in zip(ordered, ordered[1:]):
        if periods[b].start < periods[a].end:
            raise where(b, f"survey {periods[b].name!r} overlaps survey {periods[a].name!r}")


def periods_from_ranges(ranges):
    """Survey periods from explicit ranges.

    Parameters
    ----------
    ranges : iterable of (name, from, to)
        ``from`` and ``to`` as datetime.date, datetime.datetime, or text in
        the campaign-file form; a date means its whole day (see the module
        notes).

    Returns
    -------
    list of SurveyPeriod
        In the order given.

    Raises
    ------
    SurveyError
        A bound that is not a date, an empty or overlapping period, or a
        name used twice.
    """
    periods = []
    for k, item in enumerate(ranges):
        try:
            name, start, end = item
        except (TypeError, ValueError):
            raise SurveyError(f"survey range {k + 1}: expected (name, from, to), got {item!r}") from None
        try:
            periods.append(SurveyPeriod(str(name), _bound(start, False), _bound(end, True)))
        except ValueError as exc:
            raise SurveyError(f"survey range {k + 1} ({name}): {exc}") from None

    def fail(k, message):
        return SurveyError(f"survey range {k + 1}: {message}")
    _check_periods(periods, fail)
    return periods


def parse_campaign(text, path="<campaign>"):
    """Survey periods from the text of a campaign file (format in the module
    notes); ``path`` names the source in messages.

    Returns
    -------
    list of SurveyPeriod
        In the order of the file.

    Raises
    ------
    InputFileError
        With the line and field of the first fault; also when the file
        names no survey.
    """
    periods, lines = [], []
    for lineno, raw in enumerate(text.splitlines(), 1):
        body = raw.split("#", 1)[0].strip()
        if not body:
            continue
        fields = [f.strip() for f in body.split(",")] if "," in body else body.split()
        if len(fields) != 3 or not all(fields):
            raise InputFileError(path, f"expected three fields (name, from, to), found {len(fields)}",
                                 line=lineno)
        name = fields[0]
        try:
            start = _parse_bound(fields[1], False)
        except ValueError as exc:
            raise InputFileError(path, str(exc), line=lineno, field="from") from None
        try:
            end = _parse_bound(fields[2], True)
        except ValueError as exc:
            raise InputFileError(path, str(exc), line=lineno, field="to") from None
        periods.append(SurveyPeriod(name, start, end))
        lines.append(lineno)
    if not periods:
        raise InputFileError(path, "the campaign file names no survey")

    def fail(k, message):
        return InputFileError(path, message, line=lines[k])
    _check_periods(periods, fail)
    return periods


def read_campaign_file(path):
    """Read a campaign file (format in the module notes).

    Parameters
    ----------
    path : str or os.PathLike

    Returns
    -------
    list of SurveyPeriod

    Raises
    ------
    InputFileError
        The file cannot be read, or a line is not of the format.
    """
    from .textinput import open_text
    try:
        lines = open_text(path).lines
    except InputFileError as exc:
        raise InputFileError(path, f"cannot read the campaign file: {exc.reason}") from None
    return parse_campaign("\n".join(lines), str(path))


def assign(times, periods: Sequence[SurveyPeriod], sources: Optional[Sequence[str]] = None) -> List[str]:
    """The survey of every reading.

    Parameters
    ----------
    times : sequence of datetime.datetime or numpy datetime64 array
        Reading times.
    periods : sequence of SurveyPeriod
        Non-overlapping periods (as the readers above return them).
    sources : sequence of str, optional
        A label per reading (such as ``file:line``) for the message.

    Returns
    -------
    list of str
        The name of the period that holds each reading.

    Raises
    ------
    SurveyError
        A reading lies outside every period; the message names the first
        such reading and its time.
    """
    ts = _as_times(times)
    if ts and isinstance(ts[0], float):
        raise SurveyError("survey periods need reading times as datetimes, not hours")
    ordered = sorted(periods, key=lambda p: p.start)
    starts = [p.start for p in ordered]
    labels = []
    for i, t in enumerate(ts):
        try:
            k = bisect.bisect_right(starts, t) - 1
        except TypeError:
            raise SurveyError("the reading times and the survey periods do not share a time zone "
                              "convention (one is aware, the other naive)") from None
        if k < 0 or not ordered[k].contains(t):
            who = sources[i] if sources is not None else f"reading {i + 1}"
            raise SurveyError(f"{who} at {t} lies in no survey of the campaign")
        labels.append(ordered[k].name)
    return labels


def indices_by_survey(labels, periods: Sequence[SurveyPeriod]):
    """Group readings by the labels of :func:`assign`.

    Returns
    -------
    dict of str to numpy.ndarray of int
        For every period in the order given, the indices of its readings
        (possibly empty).
    """
    out: Dict[str, List[int]] = {p.name: [] for p in periods}
    for i, name in enumerate(labels):
        out[name].append(i)
    return {k: np.asarray(v, dtype=np.intp) for k, v in out.items()}
