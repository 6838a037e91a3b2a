"""The records the readers return."""
import datetime as _dt
from dataclasses import dataclass, fields
from itertools import repeat
from operator import attrgetter
from typing import Any, Dict, List, Optional, Sequence

import numpy as np
__all__ = ["Sample", "SampleColumns", "TimeColumn", "sample_column", "sample_records", "times_us_of", "Absolute",
           "UTC", "LOCAL", "NOT_STATED"]

# What a file says about its clock.
UTC, LOCAL, NOT_STATED = "UTC", "local", "not stated"


@dataclass
class Sample:
    """One sample of a meter as a file holds it (value and sd in mGal; dial of a Burris meter).

    Besides the reading, a sample carries what its file says about it: the
    clock (``time_zone`` UTC, local with ``utc_offset_h`` hours ahead of UTC,
    or not stated), the meter's earth-tide correction and whether the value
    holds it (None: the file does not say), the instrument height above the
    mark (m), the position, the line or loop, the keep flag and the number of
    rejected cycles (CG-5 REJ).  None wherever the file carries nothing.
    """
    station: str
    meter: str
    time: _dt.datetime
    value: float                  # mGal, as the file gives it (earth tide as tide_applied says)
    sd: Optional[float] = None    # standard deviation the meter gives for the sample, mGal
    source: str = ""              # file:line
    dial: Optional[str] = None    # Burris range dial: a new setting changes the reading offset
    time_zone: str = NOT_STATED
    utc_offset_h: Optional[float] = None   # local time minus UTC, hours (time_zone local)
    tide: Optional[float] = None           # the meter's earth-tide correction, mGal (added to the reading)
    tide_applied: Optional[bool] = None
    ocean_load: Optional[float] = None     # the meter's ocean-loading correction the value holds, mGal
    height_m: Optional[float] = None       # instrument above the mark, m
    latitude: Optional[float] = None       # degrees north
    longitude: Optional[float] = None      # degrees east
    elevation_m: Optional[float] = None
    line: Optional[str] = None             # CG-5/CG-6 line, or the loop a file holds
    keep: bool = True
    rejected: Optional[int] = None         # CG-5 REJ: cycles rejected within the sample
    pressure_hpa: Optional[float] = None


@dataclass
class Absolute:
    """An absolute gravity value carried to the reading height (gravity and sd in mGal, heights in cm,
    gradient in µGal/cm)."""
    station: str
    gravity: float                # mGal at the relative meter's reading height
    sd: float                     # total uncertainty, mGal
    date: Optional[_dt.date]
    transfer_height: float        # cm
    gradient: float               # µGal/cm
    reading_height: float         # cm
    source: str = ""
    line: Optional[int] = None    # line of the station name in the report


_SAMPLE_FIELDS = tuple(f.name for f in fields(Sample))


class TimeColumn(list):
    """A column of naive datetimes (a list) that also holds them as microseconds since 1970-01-01
    (``us``, a read-only int64 array, element k the time of element k), as the reader that parsed
    them had them: the steps between times and the hours since a segment's start are then whole
    arrays of integers, not a timedelta per reading.  A copy of the list is a plain list again.

    Parameters
    ----------
    times : iterable of datetime.datetime
        Naive datetimes.
    us : numpy.ndarray of int64
        The same times in microseconds, one per time.
    """
    us: np.ndarray

    def __init__(self, times, us):
        super().__init__(times)
        if len(us) != len(self):
            raise ValueError(f"time column: {len(self)} times and {len(us)} microseconds")
        self.us = us
        self.us.flags.writeable = False

    def __reduce__(self):
        return TimeColumn, (list(self), self.us)


def seconds_of_us(steps_us: np.ndarray) -> Optional[np.ndarray]:
    """Time differences given in whole microseconds (int64) as seconds (float64), as
    ``timedelta.total_seconds()`` gives them: an integer below 2**53 is exact as a float, and its
    division by 10**6 is correctly rounded in both.  None when a difference is too large for that."""
    if steps_us.size and np.abs(steps_us).max() >= 2 ** 53:
        return None
    return steps_us.astype(np.float64) / 1e6


def times_us_of(column) -> Optional[np.ndarray]:
    """The microseconds of a TimeColumn (int64), or None for any other column."""
    return column.us if isinstance(column, TimeColumn) and len(column.us) == len(column) else None


class SampleColumns:
    """The samples of a file as columns, one per field of Sample: a file of a million lines goes
    to its readings without a Sample each.  A field the file does not give is one value for all
    (None, the clock it states, keep); the records are made only when asked for.

    Parameters
    ----------
    n : int
        Number of samples.
    columns : dict of str to list
        The fields that vary, each with one entry per sample.
    constant : dict of str to object
        Every other field: its value, the same for every sample.
    """

    def __init__(self, n: int, columns: Dict[str, list], constant: Dict[str, Any]):
        missing = set(_SAMPLE_FIELDS) - columns.keys() - constant.keys()
        if missing or any(len(c) != n for c in columns.values()):
            raise ValueError(f"sample columns: {n} samples, fields missing {sorted(missing)} or of another length")
        self.n, self.columns, self.constant = n, columns, constant
        self._records: Optional[List[Sample]] = None

    def __len__(self) -> int:
        return self.n

    def column(self, name: str) -> list:
        """Field `name` of every sample (shared: read it, do not change it)."""
        got = self.columns.get(name)
        return got if got is not None else [self.constant[name]] * self.n

    def records(self) -> List[Sample]:
        """The samples as Sample records (made once, then the same list; a list of its own to the caller)."""
        if self._records is None:
            self._records = list(map(Sample, *(self.columns[f] if f in self.columns else repeat(self.constant[f])
                                                for f in _SAMPLE_FIELDS)))
        return list(self._records)

    def with_values(self, values: list) -> "SampleColumns":
        """The same samples with other values (mGal), one per sample."""
        return SampleColumns(self.n, {**self.columns, "value": values}, self.constant)


def sample_column(samples: Sequence, name: str) -> list:
    """Field `name` of every sample of `samples` (a SampleColumns or a sequence of Sample), in order.
    Read it, do not change it."""
    if isinstance(samples, SampleColumns):
        return samples.column(name)
    return list(map(attrgetter(name), samples))


def sample_records(samples: Sequence) -> List[Sample]:
    """`samples` as a list of Sample records."""
    return samples.records() if isinstance(samples, SampleColumns) else list(samples)
