"""Reduction of the samples of an occupation to one reading."""
import datetime as _dt
import itertools
import operator
from typing import Any, Callable, Dict, List, Optional, Sequence

import numpy as np

from .records import Sample, SampleColumns, TimeColumn, sample_column, seconds_of_us, times_us_of
from .._collector import paused

__all__ = ["reduce", "Reduced", "reduce_columns"]

_KEEP = operator.attrgetter("keep")

#: The fields of a reduced reading, in the order reduce() gives them.
FIELDS = ("station", "meter", "time", "value", "sd", "samples", "source", "dial", "line", "rejected", "left_out")


class Reduced:
    """Reduced readings as columns: one list per field of FIELDS, one entry per reading (value and sd
    in mGal).  A million readings are carried from the reduction to the survey this way without a
    dict each."""

    def __init__(self, columns=None):
        self.columns: Dict[str, list] = columns if columns is not None else {f: [] for f in FIELDS}

    def __len__(self):
        return len(self.columns["station"])

    def __getitem__(self, field):
        return self.columns[field]

    def extend(self, other):
        """Append the readings of `other` (a Reduced)."""
        for f in FIELDS:
            self.columns[f].extend(other.columns[f])
        return self

    def rows(self):
        """The readings as dicts of FIELDS, as reduce() returns them."""
        return [dict(zip(FIELDS, row)) for row in zip(*(self.columns[f] for f in FIELDS))]

    @classmethod
    def from_rows(cls, rows):
        """Columns of dicts as reduce() returns them; dial, line, rejected and left_out may be missing."""
        rows = list(rows)
        return cls({f: [r[f] for r in rows] if f in FIELDS[:7] else [r.get(f, "" if f == "left_out" else None)
                                                                       for r in rows] for f in FIELDS})


def reduce(samples: Sequence[Sample], floor: float = 0.005, keep_samples: bool = False, max_gap_minutes: float = 30.0,
           drop_first: int = 0, max_rejected: Optional[int] = None, factor: float = 1.0, additive: float = 0.0,
           exclude: Optional[Callable[[Sample], str]] = None) -> List[Dict[str, Any]]:
    """Group consecutive samples of one meter at one station (an occupation) into
    one reading: the mean value at the mean time, with the standard deviation of
    the samples' scatter (not of their mean: successive samples of a meter are
    strongly correlated), never below floor (mGal): sd = max(floor, factor x
    scatter + additive), the scatter of a single sample being the sd the meter
    gives for it.  With keep_samples every sample stays a reading of its own.
    Samples that `exclude` names are left out of their occupation's mean; an
    occupation with none left becomes a left-out reading of all its samples.

    Samples that their file marks as not kept, the first `drop_first` samples
    of each occupation (the meter settling) and samples with more than
    `max_rejected` rejected cycles (CG-5 REJ) are left out; an occupation
    left with no sample gives no reading.

    Parameters
    ----------
    samples : list of Sample
    floor : float
        Smallest standard deviation of a reading, mGal.
    keep_samples : bool
    max_gap_minutes : float
        A longer pause between two samples ends the occupation.
    drop_first : int
        Samples left out at the start of every occupation.
    max_rejected : int or None
        Largest number of rejected cycles a sample may carry (no limit when None).
    factor : float
        Multiplies the scatter.
    additive : float
        Added to the scaled scatter, mGal.
    exclude : callable or None
        exclude(sample) gives why a sample is left out, or "" to keep it.

    Returns
    -------
    list of dict
        station, meter, time, value (mGal), sd (mGal), samples, source, dial, line, rejected (the
        largest REJ of its samples or None), left_out (reason or "").
    """
    return reduce_columns(samples, floor, keep_samples, max_gap_minutes, drop_first, max_rejected, factor,
                          additive, exclude).rows()


def reduce_columns(samples: Sequence[Sample], floor: float = 0.005, keep_samples: bool = False,
                   max_gap_minutes: float = 30.0, drop_first: int = 0, max_rejected: Optional[int] = None,
                   factor: float = 1.0, additive: float = 0.0,
                   exclude: Optional[Callable[[Sample], str]] = None) -> Reduced:
    """The readings of :func:`reduce` (same parameters) as columns; `samples` may be a
    SampleColumns.

    Returns
    -------
    Reduced
    """
    def why(s):
        return exclude(s) if exclude is not None else ""

    def usable(group):
        group = group[drop_first:]
        if max_rejected is None:
            return list(itertools.compress(group, map(_KEEP, group)))
        return [s for s in group if _usable(s.keep, s.rejected, max_rejected)]

    with paused():
        if isinstance(samples, SampleColumns) and (keep_samples or exclude is not None):
            samples = samples.records()       # a rule or a reading per sample asks sample by sample
        starts = _occupation_starts(samples, max_gap_minutes)
        if keep_samples or (drop_first == 0 and len(starts) == len(samples)):
            if isinstance(samples, SampleColumns):
                return _one_sample_each_of_columns(samples, max_rejected, floor, factor, additive)
            return _one_sample_each(samples, starts, keep_samples, usable, why, exclude, floor, factor, additive)
        if isinstance(samples, SampleColumns):
            samples = samples.records()
        out = Reduced()
        for a, b in zip(starts, starts[1:] + [len(samples)]):
            group = usable(samples[a:b])
            if group:
                for f, v in zip(FIELDS, _one_reading(group, why, floor, factor, additive)):
                    out.columns[f].append(v)
    return out


def _one_sample_each(samples, starts, keep_samples, usable, why, exclude, floor, factor, additive):
    """Readings of one sample each: every usable sample with keep_samples, else the occupations of one
    sample (the common case of a CSV file), each its value and time and its sd as the scatter."""
    if keep_samples:
        taken = [s for a, b in zip(starts, starts[1:] + [len(samples)]) for s in usable(samples[a:b])]
    else:
        taken = usable(samples)
    sd = _single_sds([s.sd or 0.0 for s in taken], floor, factor, additive)
    get = operator.attrgetter
    reasons = list(map(why, taken)) if exclude is not None else [""] * len(taken)
    if keep_samples:
        values = list(map(get("value"), taken))
    else:
        values = list(map(float, map(get("value"), taken)))
        reasons = [w if w else "" for w in reasons] if exclude is not None else reasons
    return Reduced({"station": list(map(get("station"), taken)), "meter": list(map(get("meter"), taken)),
                    "time": list(map(get("time"), taken)), "value": values, "sd": sd, "samples": [1] * len(taken),
                    "source": list(map(get("source"), taken)), "dial": list(map(get("dial"), taken)),
                    "line": list(map(get("line"), taken)), "rejected": list(map(get("rejected"), taken)),
                    "left_out": reasons})


def _usable(keep, rejected, max_rejected):
    """True when a sample its file keeps has no more than `max_rejected` rejected cycles."""
    return bool(keep) and (rejected is None or rejected <= max_rejected)


def _single_sds(given, floor, factor, additive):
    """The sds of readings of one sample each from the sds their samples give (0 for none),
    mGal: max(floor, factor x given + additive)."""
    scaled = factor * np.array(given, dtype=np.float64) + additive
    # max(scaled, floor) element by element: the floor only where it is greater.
    return np.where(floor > scaled, floor, scaled).tolist()


def _one_sample_each_of_columns(samples, max_rejected, floor, factor, additive):
    """What :func:`_one_sample_each` gives for the occupations of one sample each without
    keep_samples or exclusions, taken from the columns of a SampleColumns."""
    keep = samples.column("keep")
    usable = keep if max_rejected is None else \
        list(map(_usable, keep, samples.column("rejected"), itertools.repeat(max_rejected)))
    every = all(usable)

    def taken(name):
        column = samples.column(name)
        us = times_us_of(column)
        if us is not None:
            return TimeColumn(column, us) if every else \
                TimeColumn(itertools.compress(column, usable), us[np.array(usable, dtype=bool)])
        return list(column) if every else list(itertools.compress(column, usable))
    sd = _single_sds([sd or 0.0 for sd in taken("sd")], floor, factor, additive)
    values = list(map(float, taken("value")))
    return Reduced({"station": taken("station"), "meter": taken("meter"), "time": taken("time"), "value": values,
                    "sd": sd, "samples": [1] * len(values), "source": taken("source"), "dial": taken("dial"),
                    "line": taken("line"), "rejected": taken("rejected"), "left_out": [""] * len(values)})


def _one_reading(group, why, floor, factor, additive):
    """The fields of the reading of one occupation's usable samples, in the order of FIELDS: the mean
    value at the mean time, the sd of the samples' scatter (a single sample's sd its own)."""
    source = group[0].source if len(group) == 1 else f"{group[0].source}-{group[-1].source.rsplit(':', 1)[-1]}"
    kept = [s for s in group if not why(s)]
    reason = "" if kept else why(group[0])
    group = kept or group
    if len(group) == 1:
        s = group[0]
        return (s.station, s.meter, s.time, float(s.value), max(factor * (s.sd or 0.0) + additive, floor), 1,
                source, s.dial, s.line, s.rejected, reason)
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
    return (group[0].station, group[0].meter, mean_t, float(np.mean(vals)), max(factor * scatter + additive, floor),
            len(group), source, group[0].dial, group[0].line, _most_rejected(group), reason)


def _most_rejected(group):
    rej = [s.rejected for s in group if s.rejected is not None]
    return max(rej) if rej else None


def _occupation_starts(samples, max_gap_minutes):
    """Index of the first sample of each run of consecutive samples of one meter at one station, line
    and dial, a pause of more than `max_gap_minutes` ending a run: found for all pairs of neighbours at
    once."""
    if not len(samples):
        return []
    changed = np.zeros(len(samples) - 1, dtype=bool)
    for name in ("station", "meter", "dial", "line"):
        column = sample_column(samples, name)
        if column.count(None) != len(column):       # a dial or line that no sample has changes nothing
            changed |= np.array(list(map(operator.ne, column[1:], column[:-1])), dtype=bool)
    times = sample_column(samples, "time")
    us = times_us_of(times)
    seconds = seconds_of_us(np.diff(us)) if us is not None else None
    if seconds is not None:
        gap = seconds / 60.0
    elif isinstance(times[0], _dt.datetime):
        steps = list(map(operator.sub, times[1:], times[:-1]))
        gap = np.fromiter(map(_dt.timedelta.total_seconds, steps), dtype=np.float64, count=len(steps)) / 60.0
    else:
        gap = np.array(list(map(operator.sub, times[1:], times[:-1])), dtype=np.float64) * 60.0
    changed |= np.abs(gap) > max_gap_minutes
    return [0] + (np.flatnonzero(changed) + 1).tolist()
