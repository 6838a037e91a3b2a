"""The frozen layout of an adjustment: which unknowns there are, in which
order, and the observation records that name them.

The unknowns are numbered in four groups, as the library expects: the gravity
of every station that is not fixed, the reading offset of every drift segment,
the scale correction of every meter whose scale is estimated, and the drift
coefficients of every segment (degree of the segment many, in powers 1..degree).
This module is the only place that turns a station, segment or meter into the
position of its unknown; everything else asks the layout.
"""
import math
import operator
import datetime as _dt
from itertools import repeat
from dataclasses import dataclass, fields
from operator import attrgetter
from types import MappingProxyType
from collections.abc import Sequence
from typing import Any, Dict, List, Mapping, Optional, Tuple, cast

import numpy as np

from ._types import TimeOrHours
from .errors import DatumError, SurveyError
from .readers.records import seconds_of_us

__all__ = ["Layout", "Observation", "Observations", "observation_column", "observation_array", "StationSpec", "SegmentSpec", "hours_since"]


def _weights(u2, sds):
    """Relative weights u2 / sd**2 of an array of sds (mGal), u2 = unit_sd**2 (mGal²).

    Products, not powers, and no division by an sd whose square underflows (or is
    NaN): the weight is then inf, which the library refuses (code 9) as it refuses
    a weight that is too small.
    """
    ss = np.asarray(sds, dtype=np.float64)
    ss = ss * ss
    return np.divide(u2, ss, out=np.full(ss.shape, math.inf), where=ss > 0.0)


def hours_since(t: TimeOrHours, start: TimeOrHours) -> float:
    """Time from `start` to `t` in hours.

    Parameters
    ----------
    t, start : datetime.datetime or float
        Two datetimes, or two times in hours.

    Returns
    -------
    float
        t - start, hours.
    """
    if isinstance(t, _dt.datetime) and isinstance(start, _dt.datetime):
        return (t - start).total_seconds() / 3600.0
    if isinstance(t, _dt.datetime) or isinstance(start, _dt.datetime):
        raise TypeError(f"a datetime and a time in hours cannot be subtracted: {t!r}, {start!r}")
    return float(t) - float(start)


@dataclass(frozen=True)

class StationSpec:
    """A station as the adjustment treats it.

    Attributes
    ----------
    name : str
    kind : str
        ``"fixed"``, ``"absolute"`` or ``"relative"`` (a left-out absolute station is relative).
    fixed : float or None
        Exact known gravity, mGal.
    absolute, absolute_sd : float or None
        Absolute gravity and its standard deviation, mGal (kept for a left-out station too).
    source : str
        Where the absolute value came from.
    """
    name: str
    kind: str
    fixed: Optional[float]
    absolute: Optional[float]
    absolute_sd: Optional[float]
    source: str = ""


@dataclass(frozen=True)
class SegmentSpec:
    """A drift segment: its meter, drift degree (0..3) and first time (datetime or hours)."""
    name: str
    meter: str
    degree: int
    start: TimeOrHours


@dataclass
class Observation:
    """One reading or absolute pseudo-reading as the library sees it, with its names.

    Treat it as read-only; it is not a frozen dataclass only because a survey
    of 10**5 readings makes 10**5 of them and frozen construction costs five times as much.

    Attributes
    ----------
    kind : str
        ``"reading"`` or ``"absolute"``.
    station, segment, meter : str
        Names; an absolute pseudo-reading has segment ``""`` and meter ``"absolute"``.
    time : datetime.datetime, float or None
        Time of the reading (None for a pseudo-reading).
    hours : float
        Time since the segment's first reading, hours (0 for a pseudo-reading).
    value : float
        The reading or the absolute gravity, mGal.
    sd : float
        A-priori standard deviation, mGal.
    weight : float
        Relative weight unit_sd**2 / sd**2.
    samples : int
        Samples averaged into the reading.
    source : str
        ``file:line`` of the reading, or the absolute report.
    gravity_index, offset_index, scale_index, drift_index, drift_degree : int
        The 1-based positions within their groups that the library takes (0: none).
    fixed_gravity : float
        Known gravity of a fixed station (gravity_index 0), mGal.
    """
    kind: str
    station: str
    segment: str
    meter: str
    time: object
    hours: float
    value: float
    sd: float
    weight: float
    samples: int
    source: str
    gravity_index: int
    offset_index: int
    scale_index: int
    drift_index: int
    drift_degree: int
    fixed_gravity: float

    @property
    def descriptor(self) -> Tuple[int, int, int, int, int, float, float]:
        """The tuple (gravityIndex, offsetIndex, scaleIndex, driftIndex, driftDegree, fixedGravity, time)
        that the one-function-per-routine layer takes."""
        return (self.gravity_index, self.offset_index, self.scale_index, self.drift_index, self.drift_degree,
                self.fixed_gravity, self.hours)


@dataclass(frozen=True)
class Layout:
    """Numbering of the unknowns of one adjustment of a survey.

    Build it with :meth:`Layout.of`; it does not change afterwards.

    Attributes
    ----------
    stations : Mapping[str, StationSpec]
        Stations that readings name, in order of their first reading.
    segments : Mapping[str, SegmentSpec]
        Segments that hold readings, in order of their first reading.
    meters : tuple of str
        Meters of those segments, in order of first use.
    estimated : tuple of str
        Stations with a gravity unknown (all but the fixed ones), in the order of their unknowns.
    scaled : tuple of str
        Meters whose scale correction is an unknown.
    left_out : str or None
        Absolute station adjusted as a relative one.
    notes : tuple of str
        Remarks made while laying out (known stations without readings).
    """
    stations: Mapping[str, StationSpec]
    segments: Mapping[str, SegmentSpec]
    meters: Tuple[str, ...]
    estimated: Tuple[str, ...]
    scaled: Tuple[str, ...]
    left_out: Optional[str]
    notes: Tuple[str, ...]
    _gravity: Mapping[str, int]
    _scale: Mapping[str, int]
    _drift: Mapping[str, int]
    _offset: Mapping[str, int]

    # --- construction ------------------------------------------------------
    @classmethod
    def of(cls, survey: Any, leave_out: Optional[str] = None) -> "Layout":
        """Lay out the unknowns of a survey.

        Parameters
        ----------
        survey : relgrav.Survey
        leave_out : str or None
            Name of an absolute station to adjust as an ordinary one.

        Returns
        -------
        Layout

        Raises
        ------
        SurveyError
            The survey has no readings, or `leave_out` is not an absolute station of it.
        DatumError
            No reading of `leave_out` is left (its readings were all left out).
        """
        if not survey.readings:
            raise SurveyError("the survey has no readings")
        if leave_out is not None:
            st = survey.stations.get(leave_out)
            if st is None or st.absolute is None:
                raise SurveyError(f"--leave-out {leave_out}: not an absolute station of the survey")
        used_stations: Dict[str, None] = {r.station: None for r in survey.readings}
        used_segments: Dict[str, None] = {r.segment: None for r in survey.readings}
        if leave_out is not None and leave_out not in used_stations:
            raise DatumError(f"--leave-out {leave_out}: no reading of the station is left to adjust it")
        notes = [f"station {name} has a known value but no readings; not used"
                 for name, st in survey.stations.items() if name not in used_stations and st.kind != "relative"]
        stations = {}
        for name in used_stations:
            st = survey.stations[name]
            kind = "relative" if name == leave_out else st.kind
            stations[name] = StationSpec(name, kind, st.fixed, st.absolute, st.absolute_sd, st.source)
        segments = {n: SegmentSpec(n, survey.segments[n].meter, survey.segments[n].degree, survey.segments[n].start)
                    for n in used_segments}
        meters = tuple(dict.fromkeys(sg.meter for sg in segments.values()))
        estimated = tuple(n for n, st in stations.items() if st.kind != "fixed")
        scaled = tuple(m for m in meters if survey.meters[m].estimate_scale)
        gravity = {n: i for i, n in enumerate(estimated)}
        offset = {n: i for i, n in enumerate(segments)}
        scale = {m: i for i, m in enumerate(scaled)}
        drift, k = {}, 0
        for n, sg in segments.items():
            drift[n] = k
            k += sg.degree
        frozen = MappingProxyType
        return cls(frozen(stations), frozen(segments), meters, estimated, scaled, leave_out, tuple(notes),
                   frozen(gravity), frozen(scale), frozen(drift), frozen(offset))

    def __reduce__(self):
        # A mapping proxy does not pickle: a layout goes to and from a worker process as plain
        # dicts and is frozen again there.
        values = tuple(dict(v) if isinstance(v, MappingProxyType) else v
                       for v in (getattr(self, f.name) for f in fields(self)))
        return _frozen_layout, values

    # --- sizes ---------------------------------------------------------------
    @property
    def n_gravity(self) -> int:
        return len(self.estimated)

    @property
    def n_offset(self) -> int:
        return len(self.segments)

    @property
    def n_scale(self) -> int:
        return len(self.scaled)

    @property
    def n_drift(self) -> int:
        return sum(sg.degree for sg in self.segments.values())

    @property
    def n(self) -> int:
        """Number of unknowns."""
        return self.n_gravity + self.n_offset + self.n_scale + self.n_drift

    @property
    def known(self) -> Tuple[str, ...]:
        """Stations whose gravity the datum gives (fixed or absolute), in layout order."""
        return tuple(n for n, st in self.stations.items() if st.kind != "relative")

    @property
    def absolute(self) -> Tuple[str, ...]:
        """Stations that get an absolute pseudo-reading."""
        return tuple(n for n, st in self.stations.items() if st.kind == "absolute")

    @property
    def free(self) -> bool:
        """True when no station is known: the datum is then the mean of the approximate values."""
        return not self.known

    # --- positions of unknowns (0-based, into the vector of unknowns) ----------
    @property
    def gravity_slice(self) -> slice:
        return slice(0, self.n_gravity)

    @property
    def offset_slice(self) -> slice:
        return slice(self.n_gravity, self.n_gravity + self.n_offset)

    @property
    def gravity_and_offset_slice(self) -> slice:
        """The gravity and offset unknowns together (the iteration watches their increments)."""
        return slice(0, self.n_gravity + self.n_offset)

    @property
    def scale_slice(self) -> slice:
        s = self.n_gravity + self.n_offset
        return slice(s, s + self.n_scale)

    def gravity_position(self, station: str) -> Optional[int]:
        """Position of the gravity unknown of `station`, or None for a fixed station."""
        i = self._gravity.get(station)
        return None if i is None else i

    def offset_position(self, segment: str) -> int:
        """Position of the offset unknown of `segment`."""
        return self.n_gravity + self._offset[segment]

    def scale_position(self, meter: str) -> Optional[int]:
        """Position of the scale unknown of `meter`, or None when its scale is not estimated."""
        i = self._scale.get(meter)
        return None if i is None else self.n_gravity + self.n_offset + i

    def drift_slice(self, segment: str) -> slice:
        """Positions of the drift coefficients (powers 1..degree) of `segment`."""
        s = self.n_gravity + self.n_offset + self.n_scale + self._drift[segment]
        return slice(s, s + self.segments[segment].degree)

    def datum_list(self) -> np.ndarray:
        """1-based indices of the gravity unknowns, for the datum rows of a free network (int32)."""
        return np.arange(1, self.n_gravity + 1, dtype=np.int32)

    def names(self) -> List[str]:
        """Name of every unknown, in order.

        Returns
        -------
        list of str
        """
        out = [f"gravity at {n}" for n in self.estimated]
        out += [f"offset of segment {n}" for n in self.segments]
        out += [f"scale correction of {m}" for m in self.scaled]
        for seg, sg in self.segments.items():
            out += [f"drift coefficient {j} of segment {seg}" for j in range(1, sg.degree + 1)]
        return out

    def name(self, i: int) -> str:
        """Name of the unknown at 0-based position `i`."""
        return self.names()[i]

    # --- observations ----------------------------------------------------------
    def observations(self, survey: Any, unit_sd: Optional[float] = None) -> Tuple[Tuple["Observation", ...], float]:
        """Observation records for every reading, then every absolute pseudo-reading.

        Parameters
        ----------
        survey : relgrav.Survey
            The survey this layout was made of.
        unit_sd : float or None
            A-priori standard deviation of unit weight, mGal; the median sd of the readings when None.

        Returns
        -------
        (tuple of Observation, float)
            The records and the unit_sd used.
        """
        readings = survey.readings
        column = {"station": [r.station for r in readings], "segment": [r.segment for r in readings],
                  "time": [r.time for r in readings], "value": [r.value for r in readings],
                  "sd": [r.sd for r in readings], "samples": [r.samples for r in readings],
                  "source": [r.source for r in readings]}
        if unit_sd is None:
            unit_sd = float(np.median(column["sd"]))
        u2 = unit_sd * unit_sd
        # What a reading's record takes from its segment and its station, looked up once each.
        per_segment = {}
        for n, seg in self.segments.items():
            si = self._scale.get(seg.meter)
            per_segment[n] = (seg.meter, seg.start, isinstance(seg.start, _dt.datetime), self._offset[n] + 1,
                              0 if si is None else si + 1, self._drift[n] + 1 if seg.degree else 0,
                              max(seg.degree, 1))
        per_station = {}
        for n, st in self.stations.items():
            gi = self._gravity.get(n)
            if gi is None:
                assert st.fixed is not None  # a station without a gravity unknown is a fixed one
                per_station[n] = (0, st.fixed)
            else:
                per_station[n] = (gi + 1, 0.0)
        # Each reading's segment and station by number, and what it takes from them picked by
        # those numbers (object arrays: the very values, of their own types).
        segment_code = _codes(column["segment"], per_segment)
        station_code = _codes(column["station"], per_station)
        segment_values = _value_columns(per_segment.values())
        station_values = _value_columns(per_station.values())
        of_segment = [v[segment_code] for v in segment_values[:3]]
        fixed_at = station_values[1][station_code]
        # Every segment of the layout has readings: all of them start at a datetime, or not.
        by_datetime = all(taken[2] for taken in per_segment.values())
        times_us = survey_times_us(survey, column["time"]) if by_datetime else None
        hours = None
        if times_us is not None:
            starts_us = _microseconds([seg.start for seg in self.segments.values()])
            if starts_us is not None:
                hours = _hours_from_microseconds(times_us, starts_us, segment_code)
        if hours is None:
            hours = np.array([(t - s).total_seconds() / 3600.0 if d else float(t) - s
                              for t, s, d in zip(column["time"], of_segment[1].tolist(), of_segment[2].tolist())],
                             dtype=np.float64)
        # The fields of the readings' records as columns, in the order of Observation's fields: the
        # numbers the library takes as arrays, the rest as lists of the very values.
        # The unknowns' numbers: each segment's and station's once, then picked for every reading.
        indices = [_index_column(v)[code] for v, code in
                   ((station_values[0], station_code), *((v, segment_code) for v in segment_values[3:]))]
        fields = [["reading"] * len(readings), column["station"], column["segment"], of_segment[0].tolist(),
                  column["time"], hours, column["value"], column["sd"], _weights(u2, column["sd"]),
                  column["samples"], column["source"], indices[0], *indices[1:], fixed_at.tolist()]
        pseudo = []
        for name in self.absolute:
            st = self.stations[name]
            assert st.absolute is not None and st.absolute_sd is not None  # what makes it absolute
            pseudo.append(Observation("absolute", name, "", "absolute", None, 0.0, st.absolute, st.absolute_sd,
                                      float(_weights(u2, [st.absolute_sd])[0]), 1, st.source,
                                      self._gravity[name] + 1, 0, 0, 0, 1, 0.0))
        return Observations(dict(zip(OBSERVATION_FIELDS, fields)), len(readings), times_us,
                            (station_code, segment_code)) + tuple(pseudo), unit_sd

    def observation_of(self, reading: Any, unit_sd: float, fixed: Optional[float] = None) -> Optional["Observation"]:
        """The record of a reading that is not part of the adjustment (left out), placed in this layout.

        Parameters
        ----------
        reading : relgrav.model.Reading
        unit_sd : float
            A-priori standard deviation of unit weight, mGal.
        fixed : float or None
            Known gravity of the reading's station when no reading in use names it, mGal.

        Returns
        -------
        Observation or None
            None when the reading's segment has no unknowns here, or its station neither an
            unknown nor a known value: the adjusted network then says nothing about the reading.
        """
        seg = self.segments.get(reading.segment)
        if seg is None:
            return None
        if reading.station in self.stations:
            gi = self._gravity.get(reading.station)
            known = self.stations[reading.station].fixed
            assert gi is not None or known is not None  # a station without a gravity unknown is a fixed one
            g = 0.0 if gi is not None else cast(float, known)
        elif fixed is not None:
            gi, g = None, float(fixed)
        else:
            return None
        si = self._scale.get(seg.meter)
        hours = hours_since(reading.time, seg.start)
        return Observation("reading", reading.station, reading.segment, seg.meter, reading.time, hours,
                           reading.value, reading.sd, unit_sd ** 2 / reading.sd ** 2, reading.samples,
                           reading.source, 0 if gi is None else gi + 1, self._offset[reading.segment] + 1,
                           0 if si is None else si + 1, self._drift[reading.segment] + 1 if seg.degree else 0,
                           max(seg.degree, 1), g)

    def calibration_observation(self, meter: str, factor: float, factor_sd: float, unit_sd: float) -> "Observation":
        """A weighted observation of a meter's scale correction from a known calibration factor.

        With m the scale correction, the reading model (g - o) / (1 + m) of a reading with a known
        gravity G and no offset or drift is G / (1 + m), an exact function of 1 / F = 1 / (1 + m).
        The record observes G / F0; to first order its sd G sd_F / F0**2 is that of F, and G is
        chosen as unit_sd F0**2 / sd_F so that its weight is exactly 1.

        Parameters
        ----------
        meter : str
            A meter whose scale correction is an unknown.
        factor, factor_sd : float
            F0 and its standard deviation, dimensionless.
        unit_sd : float
            mGal.

        Returns
        -------
        Observation
        """
        g = unit_sd * factor * factor / factor_sd
        return Observation("calibration", "", "", meter, None, 0.0, g / factor, unit_sd, 1.0, 1,
                           f"calibration factor {factor:g} ± {factor_sd:g}", 0, 0, self._scale[meter] + 1, 0, 1, g)


#: The fields of Observation in order.
OBSERVATION_FIELDS = tuple(f.name for f in fields(Observation))


class Observations(Sequence):
    """The observation records of an adjustment (a sequence of Observation) kept as the columns
    they are made of: ``columns[name]`` holds field `name` of every record, so that a million
    records are read a field at a time, and a record is made only when it is asked for (once: the
    same object is given again).  The columns are shared with whoever reads them: read them, do not
    change them (nor the records).  A column is a list of the values, or an array (int64 or
    float64) of a field the library takes as a number; :func:`observation_column` gives it as a
    list and :func:`observation_array` as an array.

    ``times_us``: when every reading's time is a naive datetime, the times of the first
    ``len(times_us)`` records (the readings') as microseconds since 1970-01-01 (int64); else None.

    ``codes``: (station, segment) of the first records (the readings'), each as the position of
    the name among the layout's stations or segments (intp arrays); None when not known.

    Parameters
    ----------
    columns : dict of str to list or numpy.ndarray
        Every field of Observation, each of length `n`.
    n : int
        How many records.
    times_us, codes
        As the attributes.
    made : dict of int to Observation, optional
        Records already made, by position.
    """
    columns: Dict[str, Any]
    times_us: Optional[np.ndarray]
    codes: Optional[Tuple[np.ndarray, np.ndarray]]

    def __init__(self, columns, n, times_us=None, codes=None, made=None):
        self.columns, self._n, self.times_us, self.codes = columns, n, times_us, codes
        self._made: Dict[int, Observation] = dict(made or {})

    def __len__(self) -> int:
        return self._n

    def __getitem__(self, k):
        if isinstance(k, slice):
            return tuple(map(self._record, range(*k.indices(self._n))))
        k = operator.index(k)
        if k < 0:
            k += self._n
        if not 0 <= k < self._n:
            raise IndexError("observation index out of range")
        return self._record(k)

    def _record(self, k: int) -> "Observation":
        got = self._made.get(k)
        if got is None:
            got = self._made[k] = Observation(*(
                col[k].item() if isinstance(col, np.ndarray) else col[k]
                for col in map(self.columns.__getitem__, OBSERVATION_FIELDS)))
        return got

    def __iter__(self):
        return iter(self.records())

    def records(self) -> Tuple["Observation", ...]:
        """Every record, those already made among them (a tuple)."""
        columns = list(map(self.columns.__getitem__, OBSERVATION_FIELDS))
        out: List[Observation] = []
        # A block of records at a time: only one block's lists of the arrays' values are held.
        for a in range(0, self._n, _RECORD_BLOCK):
            b = min(a + _RECORD_BLOCK, self._n)
            out.extend(map(Observation, *(c[a:b].tolist() if isinstance(c, np.ndarray) else c[a:b]
                                          for c in columns)))
        for k, ob in self._made.items():
            out[k] = ob
        return tuple(out)

    def __add__(self, other):
        """These records, then those of `other` (a tuple of Observation), with their columns."""
        other = tuple(other)
        if not other:
            return self
        columns = {}
        for f, col in self.columns.items():
            values = list(map(attrgetter(f), other))
            columns[f] = np.concatenate([col, np.array(values, dtype=col.dtype)]) if isinstance(col, np.ndarray) \
                else col + values
        made = dict(self._made)
        made.update(zip(range(self._n, self._n + len(other)), other))
        return Observations(columns, self._n + len(other), self.times_us, self.codes, made)


_RECORD_BLOCK = 1 << 16


_EPOCH = _dt.datetime(1970, 1, 1)
_MICROSECOND = _dt.timedelta(microseconds=1)


def _microseconds(times) -> Optional[np.ndarray]:
    """Naive datetimes as microseconds since 1970-01-01 (int64, exact); None when one of them is
    not a naive ``datetime.datetime`` (an aware one, a subclass, hours)."""
    if set(map(type, times)) != {_dt.datetime} or set(map(attrgetter("tzinfo"), times)) != {None}:
        return None
    return np.fromiter(map(operator.floordiv, map(operator.sub, times, repeat(_EPOCH)), repeat(_MICROSECOND)),
                       np.int64, len(times))


def survey_times_us(survey: Any, times: List[Any]) -> Optional[np.ndarray]:
    """:func:`_microseconds` of `times` (the times of `survey`'s readings, in order), remembered on
    the survey: a second caller with the same time objects in the same places (the check that
    a survey splits into several, then its adjustment) takes the array made for the first.

    A datetime is immutable, so an array made of the same objects, place by place, is the array
    of these times; a reading given a new time, or readings added, removed or reordered, fail
    the check and are converted afresh.  The array is read-only: it is shared.

    Parameters
    ----------
    survey : relgrav.Survey
    times : list of datetime.datetime or float
        Reading times.

    Returns
    -------
    numpy.ndarray of int64 or None
        Microseconds since 1970-01-01; None when a time is not a naive datetime.
    """
    memo = getattr(survey, "_times_us", None)
    if memo is not None and len(memo[0]) == len(times) and all(map(operator.is_, memo[0], times)):
        return memo[1]
    us = _microseconds(times)
    if us is not None:
        us.flags.writeable = False
    survey._times_us = (tuple(times), us)
    return us


def remember_times_us(survey: Any, times: List[Any], us: np.ndarray) -> None:
    """Have :func:`survey_times_us` take `us` for `times` (the times of every reading of `survey`,
    in order, as naive datetimes; `us` the same in microseconds since 1970-01-01, int64) without
    converting them again."""
    us = np.asarray(us, dtype=np.int64)
    if len(us) != len(times):
        raise ValueError(f"{len(times)} times and {len(us)} microseconds")
    if us.flags.writeable:           # shared with every caller: a copy that nobody changes
        us = us.copy()
        us.flags.writeable = False
    survey._times_us = (tuple(times), us)


def _codes(names, numbered) -> np.ndarray:
    """The position of each of `names` among the keys of `numbered` (a dict), as intp."""
    number = {n: k for k, n in enumerate(numbered)}
    codes = np.fromiter(map(number.__getitem__, names), np.intp, len(names))
    codes.flags.writeable = False     # shared by whoever reads the observations
    return codes


def _value_columns(rows) -> List[np.ndarray]:
    """Tuples of equal length as columns: one object array per place."""
    rows = list(rows)
    table = np.empty((len(rows), len(rows[0]) if rows else 0), dtype=object)
    for k, row in enumerate(rows):
        table[k, :] = row
    return [table[:, j] for j in range(table.shape[1])]


def _index_column(values) -> np.ndarray:
    """A column of non-negative Python ints (an object array) as int64."""
    return values.astype(np.int64) if values.size else np.zeros(0, np.int64)


def _hours_from_microseconds(times_us, starts_us, segment_code) -> Optional[np.ndarray]:
    """Hours from each reading's segment start, from times in microseconds: (t - start) / 10**6 / 3600,
    as timedelta.total_seconds() / 3600 gives them (:func:`seconds_of_us`).  `segment_code`: the
    position of each reading's segment among `starts_us` (intp).  None when a difference is too
    large to be exact."""
    seconds = seconds_of_us(times_us - starts_us[segment_code])
    return None if seconds is None else seconds / 3600.0


def observation_column(observations, name: str) -> list:
    """Field `name` of every record of `observations` (a sequence of Observation), in order, as a
    list: the column an Observations holds, or one read record by record.  Read it, do not change it."""
    columns = getattr(observations, "columns", None)
    if columns is not None and name in columns:
        col = columns[name]
        return col.tolist() if isinstance(col, np.ndarray) else col
    return list(map(attrgetter(name), observations))


def observation_array(observations, name: str, dtype) -> np.ndarray:
    """Field `name` (a number) of every record of `observations` as an array of `dtype`: the array
    an Observations holds (converted when its type differs), or one made of the values.  Read it,
    do not change it."""
    columns = getattr(observations, "columns", None)
    col = columns.get(name) if columns is not None else None
    if isinstance(col, np.ndarray):
        return col.astype(dtype, copy=False)
    return np.fromiter(observation_column(observations, name), dtype, len(observations))


def _frozen_layout(*values):
    """A layout from the values of its fields in order, its mappings frozen (unpickling)."""
    return Layout(*(MappingProxyType(v) if isinstance(v, dict) else v for v in values))
