"""Build a Survey from survey files and absolute-gravity reports."""
import datetime as _dt
import difflib
import operator
import os

from .errors import InputFileError

import numpy as np

from .readers import read_absolute
from .readers.detect import read_samples
from .readers.records import sample_column, seconds_of_us, times_us_of
from .readers.reduce import Reduced, reduce_columns
from .errors import PlanError, SurveyError
from .layout import remember_times_us
from .model import Survey

__all__ = ["load_survey", "survey_from_readings"]


def survey_from_readings(readings, absolutes=(), degree=1, estimate_scale=(), survey=None, segment_gap=6.0,
                         segment_by=("gap",), tares=(), segment_degrees=None):
    """Survey from reduced readings (dicts of reduce()) and Absolute records.

    A meter's readings form one drift segment until a pause of more than
    segment_gap hours (the night between two field days) or a new setting of
    its range dial (which moves the reading offset); a segment is named
    "<meter> <date of its first reading>" (or after the meter alone when the
    times are plain hours).  With "line" in segment_by a new line or loop of
    the file starts a segment as well, with "day" a new date; without "gap" a
    pause does not.  A tare (meter, time) starts a new segment of that meter
    at its first reading from that time on.  A segment whose readings cannot
    carry a drift of the given degree gets the highest degree they can (noted
    in the result).
    estimate_scale: names of the meters whose scale correction is estimated,
    or True for all.

    Parameters
    ----------
    readings : iterable of dict, or relgrav.readers.reduce.Reduced
        As reduce() returns them, or as columns (value and sd in mGal).
    absolutes : iterable of Absolute
    degree : int
        Drift degree of every segment, 0..3.
    estimate_scale : iterable of str or True
    survey : Survey or None
        Filled in place when given.
    segment_gap : float
        Hours.
    segment_by : sequence of str
        Any of "gap", "line", "day".
    tares : sequence of (str, datetime or float)
        Meter and time of a new reading offset.
    segment_degrees : dict of str to int or None
        Drift degree of single segments (by name), over `degree`.

    Returns
    -------
    Survey

    Raises
    ------
    SurveyError
        A reading or absolute value the survey refuses, an unknown segment or
        a degree out of range in segment_degrees.
    """
    by = set(segment_by)
    unknown = by - {"gap", "line", "day"}
    if unknown:
        raise SurveyError(f"segments by {', '.join(sorted(unknown))}: not one of gap, line, day")
    tare_at = {}
    for m, t in tares:
        tare_at.setdefault(m, []).append(t)
    s = survey or Survey()
    cols = readings if isinstance(readings, Reduced) else Reduced.from_rows(readings)
    starts, warned = _segment_starts(cols, by, segment_gap, tare_at)
    s.warnings += [text for _, text in sorted(warned)]
    # Name the segments in the order they start: "<meter> <date>", or the meter alone for hours.
    name_of = []
    for k in starts.tolist():
        m, t = cols["meter"][k], cols["time"][k]
        seg = f"{m} {t.date().isoformat()}" if isinstance(t, _dt.datetime) else m
        n, base = 2, seg
        while seg in s.segments:
            seg, n = f"{base} ({n})", n + 1
        s.add_segment(seg, m, degree)
        name_of.append(seg)
    # Each reading's segment: the last one of its meter started at or before it.
    opened = np.zeros(len(cols), dtype=np.intp)
    opened[starts] = 1
    ordinal = np.cumsum(opened) - 1
    segment_of = np.empty(len(cols), dtype=np.intp)
    for idx in _by_meter(cols["meter"]).values():
        own = opened[idx].astype(bool)
        segment_of[idx] = ordinal[idx[own]][np.cumsum(own) - 1]
    first = len(s.readings)
    us = times_us_of(cols["time"])
    s._add_readings(cols["station"], list(map(name_of.__getitem__, segment_of.tolist())), cols["time"],
                    cols["value"], cols["sd"], cols["samples"], cols["source"], cols["left_out"],
                    numbered=(name_of, segment_of), times_us=us)
    if us is not None and not first:
        # The reader's microseconds of these very times: what the adjustment would convert them to.
        remember_times_us(s, cols["time"], us)
    for name, d in (segment_degrees or {}).items():
        if name not in s.segments:
            near = difflib.get_close_matches(name, list(s.segments), n=3, cutoff=0.4)
            raise PlanError(f"--segment-degree {name}: no such segment; "
                            + (f"nearest: {', '.join(near)}" if near else f"segments: {', '.join(s.segments)}"))
        if not 0 <= d <= 3:
            raise SurveyError(f"segment {name}: drift degree must be 0 (no drift), 1, 2 or 3, not {d}")
        s.segments[name].degree = d
    s.notes += s.lower_degrees()
    for m in s.meters.values():
        if estimate_scale is True or m.name in (estimate_scale or ()):
            m.estimate_scale = True
    for a in absolutes:
        s.add_absolute_report(a)
    return s


def _by_meter(meters):
    """Indices of the readings of each meter, in reading order, meters in the order they first appear."""
    code = {m: k for k, m in enumerate(dict.fromkeys(meters))}
    codes = np.fromiter(map(code.__getitem__, meters), dtype=np.intp, count=len(meters))
    return {m: np.flatnonzero(codes == k) for m, k in code.items()}


def _hours_between(earlier, later, steps_us=None):
    """later - earlier in hours, element by element (datetimes, or hours already); `steps_us`:
    the same differences of datetimes in microseconds (int64), when known."""
    seconds = seconds_of_us(steps_us) if steps_us is not None else None
    if seconds is not None:
        return seconds / 3600.0
    steps = list(map(operator.sub, later, earlier))
    if steps and isinstance(steps[0], _dt.timedelta):
        return np.fromiter(map(_dt.timedelta.total_seconds, steps), dtype=np.float64, count=len(steps)) / 3600.0
    return np.array(steps, dtype=np.float64)


def _segment_starts(cols, by, segment_gap, tare_at):
    """Indices of the readings that start a drift segment (in reading order), and the warnings of times
    that go back as (index, text).

    A meter's first reading starts a segment; a later one does after a pause of more than
    `segment_gap` hours ("gap" in `by`), a new dial setting, a new line ("line" in `by`), a new date
    ("day" in `by`) or a tare since the reading before.  Every pair of a meter's neighbouring readings
    is tested at once.
    """
    starts, warned = [], []
    times, sources = cols["time"], cols["source"]
    us = times_us_of(times)
    for m, idx in _by_meter(cols["meter"]).items():
        starts.append(idx[0])
        if len(idx) == 1:
            continue
        at = idx.tolist()
        pick = operator.itemgetter(*at)
        t = list(pick(times))
        prev, now = t[:-1], t[1:]
        gap = _hours_between(prev, now, None if us is None else np.diff(us[idx]))
        for j in np.flatnonzero(gap < 0).tolist():
            # The data may be right (a clock reset, files out of order), but
            # the segments then follow the jump: say so where it is seen.
            warned.append((at[j + 1], f"{sources[at[j + 1]]}: meter {m}: time goes back by {-gap[j]:.3g} h "
                                      "from the reading before (clock set back?)"))
        new = np.zeros(len(at) - 1, dtype=bool)
        if "gap" in by:
            new |= np.abs(gap) > segment_gap
        for field, always in (("dial", True), ("line", "line" in by)):
            if always:
                column = pick(cols[field])
                if column.count(None) != len(column):
                    new |= np.array(list(map(operator.ne, column[1:], column[:-1])), dtype=bool)
        if "day" in by and isinstance(t[0], _dt.datetime):
            day = [x.date() for x in t]
            new |= np.array(list(map(operator.ne, day[1:], day[:-1])), dtype=bool)
        for tare in tare_at.get(m, ()):
            rest = np.flatnonzero(~new).tolist()
            new[rest] |= np.array([_crosses(prev[j], now[j], tare) for j in rest], dtype=bool)
        starts.extend(idx[1:][new].tolist())
    return np.sort(np.array(starts, dtype=np.intp)), warned


def _sample_keys(samples):
    """(station, meter, time, reading) of each sample: a sample two files hold has the same key in both."""
    return zip(*(sample_column(samples, f) for f in ("station", "meter", "time", "value")))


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


def _crosses(prev, t, tare):
    """True when a tare at `tare` falls after the reading at `prev` and not after the one at `t`."""
    try:
        return prev < tare <= t
    except TypeError:
        raise SurveyError(f"tare at {tare}: times of readings and tares are of different kinds") from None


def _station_positions(samples):
    """Latitude and longitude of each station of one file, for the network map.  0, 0 is what a
    file writes for a position it does not know; one position for several stations is the
    survey's (a CG-5 header's), not the stations'."""
    found = {}
    latitudes = sample_column(samples, "latitude")
    if latitudes.count(None) == len(samples):
        return found            # a file without positions
    for station, latitude, longitude in zip(sample_column(samples, "station"), latitudes,
                                            sample_column(samples, "longitude")):
        if latitude is not None and longitude is not None and (latitude, longitude) != (0, 0):
            found.setdefault(station, (latitude, longitude))
    if len(found) > 1 and len(set(found.values())) == 1:
        return {}
    return found


def load_survey(files, absolute_reports=(), fmt=None, degree=1, estimate_scale=(), floor=0.005,
                keep_samples=False, reading_height=0.0, segment_gap=6.0, progress=None, reductions=None,
                segment_by=("gap",), tares=(), segment_degrees=None, drop_first=0, max_rejected=None,
                sd_factor=1.0, sd_additive=0.0, exclude=None):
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
        cm above the mark: without `reductions`, the height the absolute
        values are carried to; with them, the instrument height of readings
        whose file and station file give none (reductions.reading_height_m).
    segment_gap : float
        Hours.
    progress : callable or None
        Called with a line of text per file.
    reductions : relgrav.reductions.Reductions or None
        Corrections of the samples and the reference heights; readings and
        absolute values are reduced to the reference heights.  The survey's
        ``reductions`` keeps what was used.
    segment_by, tares, segment_degrees
        See :func:`survey_from_readings`.
    drop_first, max_rejected
        See :func:`relgrav.reduce`.
    sd_factor, sd_additive : float
        A reading's sd is max(floor, sd_factor x scatter + sd_additive) (additive in mGal).
    exclude : callable or None
        exclude(sample) gives why a sample is left out ("" to keep it); see reduce().

    Returns
    -------
    Survey

    Raises
    ------
    InputFileError, SurveyError, OSError

    Examples
    --------
    The main job of the examples: two Burris meters over a day, four absolute
    stations, cubic drift (paths from the top of the checkout).

    >>> import relgrav
    >>> field = "examples/data/field/"
    >>> survey = relgrav.load_survey(
    ...     [field + "Burris/B44_2017-12-05.txt", field + "Burris/B108_2017-12-05.txt"],
    ...     [field + f"Absolute/{name}_2017-12-01.project.txt" for name in ("rg26", "rg36", "rg37", "rg57")],
    ...     degree=3)
    >>> survey  # doctest: +ELLIPSIS
    <relgrav.Survey: 38 stations (4 absolute, 0 fixed), 2 meters, 4 drift segments, 138 readings>
      rg37         absolute  979198.2870 ± 10.6 µGal
    ...
      ... and 30 more
    >>> result = survey.adjust(leave_out="rg57")
    >>> result.passed, round(result.sigma0 * 1000.0, 1)      # sigma0 in µGal
    (False, 5.3)
    >>> result.failures
    ['1 reading flagged (rg37, B44 2017-12-06 18:03:48, w 4.30)']
    """
    _refuse_repeated_files(list(files) + list(absolute_reports))
    from .reductions import ReductionLog, absolute_at_reference, correct_samples
    log = ReductionLog() if reductions is not None else None
    at_mark = [read_absolute(path, 0.0) for path in absolute_reports] if reductions is not None else []
    readings = Reduced()
    notes, input_notes = [], []
    coordinates = {}
    seen = {}                  # (station, time, reading) of every sample read -> first file
    first_file = None          # the first file and its samples, their keys needed once a second comes
    for path in files:
        samples = read_samples(path, fmt)     # columns of a CSV file, Sample records of another
        twice = {}
        if first_file is None:
            first_file = (path, samples)
            keys = {}
        else:
            if first_file[1] is not None:
                seen = dict.fromkeys(_sample_keys(first_file[1]), first_file[0])
                first_file = (first_file[0], None)
            keys = dict.fromkeys(_sample_keys(samples), path)
        if seen.keys().isdisjoint(keys):
            seen.update(keys)
        else:
            for key in _sample_keys(samples):
                first = seen.setdefault(key, path)
                if first != path:
                    twice[first] = twice.get(first, 0) + 1
        for first, n in twice.items():
            input_notes.append(f"{path}: {n} sample{'s are' if n > 1 else ' is'} also in {first} (same station, "
                               "meter, time and reading): counted twice, which overstates the redundancy")
        if reductions is not None:
            samples = correct_samples(samples, reductions, path, at_mark, log)
        reduced = reduce_columns(samples, floor=floor, keep_samples=keep_samples, drop_first=drop_first,
                                 max_rejected=max_rejected, factor=sd_factor, additive=sd_additive,
                                 exclude=exclude)
        coordinates.update((n, c) for n, c in _station_positions(samples).items() if n not in coordinates)
        rej = [x for x in sample_column(samples, "rejected") if x is not None]
        left = len(samples) - sum(map(bool, sample_column(samples, "keep")))
        if rej and max(rej) > 0:
            over = sum(1 for x in rej if max_rejected is not None and x > max_rejected)
            notes.append(f"{path}: rejected cycles per sample (REJ) {min(rej)}..{max(rej)}, mean {np.mean(rej):.1f}"
                         + (f"; {over} samples above the limit {max_rejected} left out" if max_rejected is not None
                            else ""))
        if left:
            notes.append(f"{path}: {left} samples marked as not kept left out")
        if progress:
            progress(f"{path}: {len(samples)} samples, {len(reduced)} readings")
        readings = readings.extend(reduced) if len(readings) else reduced
    absolutes = []
    by_station = {}
    for path in absolute_reports:
        a = absolute_at_reference(path, reductions, log) if reductions is not None else read_absolute(path, reading_height)
        # Reports of one station at different dates are epochs of a campaign; two of one date contradict.
        first = by_station.get((a.station, a.date))
        if first is not None:
            raise InputFileError(path, f"field Name: a second absolute value for station {a.station}"
                                 + (f" on {a.date}" if a.date else "") + f", after {first.source}:{first.line}; "
                                 "give one report per station and date", a.line, "Name")
        by_station[(a.station, a.date)] = a
        if progress:
            progress(f"{path}: absolute gravity at {a.station}")
        absolutes.append(a)
    s = survey_from_readings(readings, absolutes, degree, estimate_scale, segment_gap=segment_gap,
                             segment_by=segment_by, tares=tares, segment_degrees=segment_degrees)
    s.notes += notes
    s.input_notes += input_notes
    s.reductions = log
    s.coordinates.update((n, c) for n, c in coordinates.items() if n in s.stations)
    s.absolutes = absolutes
    return s
