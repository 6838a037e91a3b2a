"""Build a Survey from survey files and absolute-gravity reports."""
import datetime as _dt
import os

from .errors import InputFileError

from .readers import read_absolute, read_file, reduce
from .model import Survey

__all__ = ["load_survey", "survey_from_readings"]


def survey_from_readings(readings, absolutes=(), degree=1, estimate_scale=(), survey=None, segment_gap=6.0):
    """Survey from reduced readings (dicts of reduce()) and Absolute records.

    A meter's readings form one drift segment until a pause of more than
    segment_gap hours (the night between two field days) or a new setting of
    its range dial (which moves the reading offset); a segment is named
    "<meter> <date of its first reading>" (or after the meter alone when the
    times are plain hours).  A segment whose readings cannot carry a drift of
    the given degree gets the highest degree they can (noted in the result).
    estimate_scale: names of the meters whose scale correction is estimated,
    or True for all.

    Parameters
    ----------
    readings : iterable of dict
        As reduce() returns them (value and sd in mGal).
    absolutes : iterable of Absolute
    degree : int
        Drift degree of every segment, 0..3.
    estimate_scale : iterable of str or True
    survey : Survey or None
        Filled in place when given.
    segment_gap : float
        Hours.

    Returns
    -------
    Survey

    Raises
    ------
    SurveyError
        A reading or absolute value the survey refuses.
    """
    s = survey or Survey()
    current, last, dial = {}, {}, {}
    for r in readings:
        t, m = r["time"], r["meter"]
        seg = current.get(m)
        if seg is not None:
            prev = last[m]
            gap = ((t - prev).total_seconds() / 3600.0 if isinstance(t, _dt.datetime) else t - prev)
            if gap < 0:
                # The data may be right (a clock reset, files out of order), but
                # the segments then follow the jump: say so where it is seen.
                s.warnings.append(f"{r['source']}: meter {m}: time goes back by {-gap:.3g} h "
                                  "from the reading before (clock set back?)")
            if abs(gap) > segment_gap or r.get("dial") != dial.get(m):
                seg = None
        if seg is None:
            seg = f"{m} {t.date().isoformat()}" if isinstance(t, _dt.datetime) else m
            k = 2
            base = seg
            while seg in s.segments:
                seg, k = f"{base} ({k})", k + 1
            s.add_segment(seg, m, degree)
            current[m] = seg
        last[m], dial[m] = t, r.get("dial")
        s.add_reading(r["station"], seg, t, r["value"], r["sd"], r["samples"], r["source"])
    times_of = {}
    for r in s.readings:
        times_of.setdefault(r.segment, set()).add(r.time)
    for name, sg in s.segments.items():
        times = times_of.get(name, set())
        if len(times) - 1 < sg.degree:
            sg.degree = len(times) - 1
            s.notes.append(f"segment {name}: readings at {len(times)} times only, drift degree lowered to {sg.degree}")
    for m in s.meters.values():
        if estimate_scale is True or m.name in (estimate_scale or ()):
            m.estimate_scale = True
    for a in absolutes:
        s.add_absolute(a.station, a.gravity, a.sd, f"{a.source}:{a.line}" if a.line else a.source)
    return s


def _refuse_repeated_files(paths):
    """A file named twice would count its readings twice."""
    seen = []
    for path in paths:
        try:
            st = os.stat(path)
        except OSError:
            continue                   # the reader reports it
        for other, other_st in seen:
            if (st.st_dev, st.st_ino) == (other_st.st_dev, other_st.st_ino):
                raise InputFileError(path, f"given twice (also as {other}): its readings would count twice")
        seen.append((path, st))


def load_survey(files, absolute_reports=(), fmt=None, degree=1, estimate_scale=(), floor=0.005,
                keep_samples=False, reading_height=0.0, segment_gap=6.0, progress=None):
    """Read survey files (format recognised from content unless fmt is given)
    and absolute reports; every file is read before anything is built, so an
    error in any of them leaves nothing half made.

    Parameters
    ----------
    files : sequence of path
    absolute_reports : sequence of path
    fmt : str or None
    degree : int
    estimate_scale : iterable of str or True
    floor : float
        Smallest sd of a reading, mGal.
    keep_samples : bool
    reading_height : float
        cm above the mark, for the absolute values.
    segment_gap : float
        Hours.
    progress : callable or None
        Called with a line of text per file.

    Returns
    -------
    Survey

    Raises
    ------
    InputFileError, SurveyError, OSError
    """
    _refuse_repeated_files(list(files) + list(absolute_reports))
    readings = []
    for path in files:
        samples = read_file(path, fmt)
        reduced = reduce(samples, floor=floor, keep_samples=keep_samples)
        if progress:
            progress(f"{path}: {len(samples)} samples, {len(reduced)} readings")
        readings += reduced
    absolutes = []
    by_station = {}
    for path in absolute_reports:
        a = read_absolute(path, reading_height)
        if a.station in by_station:
            first = by_station[a.station]
            raise InputFileError(path, f"field Name: a second absolute value for station {a.station}, "
                                 f"after {first.source}:{first.line}; give one report per station", a.line,
                                 "Name")
        by_station[a.station] = a
        if progress:
            progress(f"{path}: absolute gravity at {a.station}")
        absolutes.append(a)
    return survey_from_readings(readings, absolutes, degree, estimate_scale, segment_gap=segment_gap)
