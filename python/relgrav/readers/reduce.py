"""Reduction of the samples of an occupation to one reading."""
import datetime as _dt
from typing import Any, Callable, Dict, List, Optional, Sequence

import numpy as np

from .records import Sample
from .._collector import paused

__all__ = ["reduce"]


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
    def why(s):
        return exclude(s) if exclude is not None else ""

    out = []

    def usable(group):
        return [s for s in group[drop_first:]
                if s.keep and (max_rejected is None or s.rejected is None or s.rejected <= max_rejected)]

    def close(group):
        group = usable(group)
        if not group:
            return
        source = group[0].source if len(group) == 1 else f"{group[0].source}-{group[-1].source.rsplit(':', 1)[-1]}"
        kept = [s for s in group if not why(s)]
        reason = "" if kept else why(group[0])
        group = kept or group
        if len(group) == 1:
            # One sample (the common case of a CSV file): its value and time, its sd as the scatter.
            s = group[0]
            out.append({"station": s.station, "meter": s.meter, "time": s.time, "value": float(s.value),
                        "sd": max(factor * (s.sd or 0.0) + additive, floor), "samples": 1, "source": source,
                        "dial": s.dial, "line": s.line, "rejected": s.rejected, "left_out": reason})
            return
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
        out.append({"station": group[0].station, "meter": group[0].meter, "time": mean_t,
                    "value": float(np.mean(vals)), "sd": max(factor * scatter + additive, floor),
                    "samples": len(group), "source": source, "dial": group[0].dial, "line": group[0].line,
                    "rejected": _most_rejected(group), "left_out": reason})

    with paused():
        if keep_samples:
            for s in (s for g in _occupations(samples, max_gap_minutes) for s in usable(g)):
                out.append({"station": s.station, "meter": s.meter, "time": s.time, "value": s.value,
                            "sd": max(factor * (s.sd or 0.0) + additive, floor), "samples": 1,
                            "source": s.source, "dial": s.dial, "line": s.line, "rejected": s.rejected,
                            "left_out": why(s)})
            return out
        for g in _occupations(samples, max_gap_minutes):
            close(g)
    return out


def _most_rejected(group):
    rej = [s.rejected for s in group if s.rejected is not None]
    return max(rej) if rej else None


def _occupations(samples, max_gap_minutes):
    """Runs of consecutive samples of one meter at one station, line and dial."""
    out = []
    group = []
    for s in samples:
        if group:
            last = group[-1]
            gap = ((s.time - last.time).total_seconds() / 60.0 if isinstance(s.time, _dt.datetime)
                   else (s.time - last.time) * 60.0)
            if (s.station != last.station or s.meter != last.meter or s.dial != last.dial
                    or s.line != last.line or abs(gap) > max_gap_minutes):
                out.append(group)
                group = []
        group.append(s)
    if group:
        out.append(group)
    return out
