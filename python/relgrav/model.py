"""The survey model: stations, gravimeters, drift segments and readings by name.

Units: gravity values, readings and their standard deviations in mGal; times
are datetimes or hours; the drift polynomial of a segment runs in hours from
the segment's first reading.

Weights.  The library gets relative weights, w = unit_sd**2 / sd**2 for a
reading with a-priori standard deviation sd, where unit_sd (the a-priori
standard deviation of unit weight) defaults to the median sd of the readings.
The weights then lie near 1 whatever unit the data are in, which keeps the
kernel's fixed singularity threshold and the datum rows well scaled.  The
a-posteriori standard deviations do not depend on unit_sd; normalised residuals
are reported in units of the a-priori standard deviation of each reading.
"""
import math
from dataclasses import dataclass
from operator import attrgetter
from typing import List, Optional

import numpy as np

from .errors import SurveyError
from .layout import hours_since

__all__ = ["Survey", "Station", "Meter", "Segment", "Reading"]


@dataclass
class Station:
    """A gravity station.

    Attributes
    ----------
    name : str
    fixed : float or None
        Exact known gravity, mGal.
    absolute, absolute_sd : float or None
        Absolute gravity and its standard deviation, mGal.
    source : str
        Where the absolute value came from.
    date : datetime.date or None
        Date of the absolute measurement.
    """
    name: str
    fixed: Optional[float] = None
    absolute: Optional[float] = None
    absolute_sd: Optional[float] = None
    source: str = ""
    date: object = None

    @property
    def kind(self):
        """``"fixed"``, ``"absolute"`` or ``"relative"``."""
        if self.fixed is not None:
            return "fixed"
        if self.absolute is not None:
            return "absolute"
        return "relative"


@dataclass
class Meter:
    """A relative gravimeter.

    Attributes
    ----------
    name : str
    estimate_scale : bool
        Its scale correction is an unknown.
    factor : float or None
        Known calibration factor F (gravity difference = F x reading difference), dimensionless.
    factor_sd : float or None
        Standard deviation of `factor`; None holds the factor fixed (the readings are multiplied
        by it), a positive value makes it a weighted observation of the scale unknown.
    """
    name: str
    estimate_scale: bool = False
    factor: Optional[float] = None
    factor_sd: Optional[float] = None


@dataclass
class Segment:
    """Readings of one meter that share a reading offset and a drift polynomial.

    Attributes
    ----------
    name, meter : str
    degree : int
        Degree of the drift polynomial, 0 (offset only) to 3.
    start : datetime.datetime or float or None
        Time of the first reading (datetime or hours); the drift runs in hours from it.
    """
    name: str
    meter: str
    degree: int = 1
    start: object = None


@dataclass
class Reading:
    """One reading of a meter at a station.

    Attributes
    ----------
    station, segment : str
    time : datetime.datetime or float
        Datetime or hours.
    value : float
        The reading, mGal.
    sd : float
        Its a-priori standard deviation, mGal.
    samples : int
        Samples averaged into it.
    source : str
        ``file:line`` for messages and reports.
    left_out : str
        Why the reading is left out of the adjustment ("" when it is used); a left-out
        reading is tested against the adjusted network but does not shape it.
    """
    station: str
    segment: str
    time: object
    value: float
    sd: float
    samples: int = 1
    source: str = ""
    left_out: str = ""


def _twin(obj):
    """A new object of obj's class with the same attribute values (shared, not copied)."""
    twin = object.__new__(type(obj))
    twin.__dict__.update(obj.__dict__)
    return twin


class Survey:
    """A relative-gravity survey filled by names; :meth:`adjust` returns an AdjustmentResult.

    Attributes
    ----------
    stations : dict of str to Station
    meters : dict of str to Meter
    segments : dict of str to Segment
    readings : list of Reading
    notes : list of str
        Remarks made while the survey was built, carried into the result.
    warnings : list of str
        What may be wrong with the data (a clock set back), shown first in the report.
    input_notes : list of str
        What may be a slip in the input (names that differ only in case, samples in two files),
        shown with the verdict; they change neither the verdict nor the exit status.
    coordinates : dict of str to (float, float)
        Latitude and longitude (degrees) of the stations whose files give them.
    absolutes : list of relgrav.readers.Absolute
        The absolute reports :func:`relgrav.load_survey` read, of every epoch.
    """

    def __init__(self):
        self.stations = {}
        self.meters = {}
        self.segments = {}
        self.readings: List[Reading] = []
        self.notes = []
        self.warnings = []
        self.coordinates = {}
        self.absolutes = []      # every absolute report read, all epochs (a campaign picks per survey)
        self.reductions = None   # relgrav.reductions.ReductionLog of load_survey, for the report
        self.input_notes = []     # what may be a slip in the input, said first in the report

    def __repr__(self) -> str:
        from .summaries import survey_text
        return survey_text(self)

    def _repr_html_(self) -> str:
        from .summaries import survey_html
        return survey_html(self)

    def add_station(self, name):
        """The station `name`, created as a relative station if new.

        Returns
        -------
        Station
        """
        return self.stations.setdefault(name, Station(name))

    def fix_station(self, name, gravity):
        """Hold `name` at an exact known gravity.

        Parameters
        ----------
        name : str
        gravity : float
            mGal.

        Returns
        -------
        Station
        """
        st = self.add_station(name)
        st.fixed, st.absolute, st.absolute_sd = float(gravity), None, None
        return st

    def add_absolute(self, name, gravity, sd, source="", date=None):
        """Give `name` an absolute gravity value, adjusted as a weighted pseudo-reading.

        Parameters
        ----------
        name : str
        gravity, sd : float
            Absolute gravity and its standard deviation, mGal.
        source : str
        date : datetime.date or None
            Date of the absolute measurement (checked against the survey's dates).

        Returns
        -------
        Station

        Raises
        ------
        SurveyError
            `sd` is not positive.
        """
        if not sd > 0:
            raise SurveyError(f"absolute station {name}: standard deviation must be positive")
        st = self.add_station(name)
        st.fixed, st.absolute, st.absolute_sd, st.source = None, float(gravity), float(sd), source
        st.date = date
        return st

    def add_meter(self, name, estimate_scale=False):
        """The meter `name`, created if new; `estimate_scale` True switches its scale estimate on.

        Returns
        -------
        Meter
        """
        m = self.meters.get(name)
        if m is None:
            m = self.meters[name] = Meter(name, estimate_scale)
        else:
            m.estimate_scale = bool(estimate_scale) or m.estimate_scale
        return m

    def set_calibration(self, meter, factor, sd=None):
        """Give `meter` a known calibration factor F (gravity difference = F x reading difference).

        Parameters
        ----------
        meter : str
        factor : float
            Dimensionless, positive.
        sd : float or None
            None holds F fixed: the meter's readings and their sds are multiplied by F.  A positive
            sd estimates the scale correction with F as a weighted observation of it.

        Returns
        -------
        Meter

        Raises
        ------
        SurveyError
            F not positive and finite, or sd not positive.
        """
        if not (math.isfinite(factor) and factor > 0):
            raise SurveyError(f"meter {meter}: calibration factor must be positive, not {factor}")
        if sd is not None and not (math.isfinite(sd) and sd > 0):
            raise SurveyError(f"meter {meter}: standard deviation of the calibration factor must be positive")
        m = self.add_meter(meter)
        m.factor, m.factor_sd = float(factor), None if sd is None else float(sd)
        return m

    def add_segment(self, name, meter, degree=1):
        """A new drift segment of `meter`.

        Parameters
        ----------
        name, meter : str
        degree : int
            0 (offset only), 1, 2 or 3.

        Returns
        -------
        Segment

        Raises
        ------
        SurveyError
            The degree is out of range or the segment exists.
        """
        if not 0 <= int(degree) <= 3:
            raise SurveyError(f"segment {name}: drift degree must be 0 (no drift), 1, 2 or 3, not {degree}")
        if name in self.segments:
            raise SurveyError(f"segment {name} already exists")
        self.add_meter(meter)
        seg = self.segments[name] = Segment(name, meter, int(degree))
        return seg

    def add_reading(self, station, segment, time, value, sd, samples=1, source="", left_out=""):
        """Add a reading of `segment`'s meter at `station`.

        Parameters
        ----------
        station, segment : str
        time : datetime.datetime or float
            Datetime or hours.
        value, sd : float
            Reading and its a-priori standard deviation, mGal.
        samples : int
        source : str
        left_out : str
            Why the reading is left out ("" to use it).

        Returns
        -------
        Reading

        Raises
        ------
        SurveyError
            Unknown segment, a value that is not finite or an sd that is not positive.
        """
        self.add_readings([station], [segment], [time], [value], [sd], [samples], [source], [left_out])
        return self.readings[-1]

    def add_readings(self, stations, segments, times, values, sds, samples, sources, left_out):
        """Add readings given as columns, one entry per reading, as :meth:`add_reading` adds one.

        The whole columns are checked before anything is added, and the first reading refused is
        named; each segment starts at its earliest reading.

        Parameters
        ----------
        stations, segments : sequence of str
        times : sequence of datetime.datetime or float
            Datetimes or hours.
        values, sds : sequence of float
            Readings and their a-priori standard deviations, mGal.
        samples : sequence of int
        sources, left_out : sequence of str

        Raises
        ------
        SurveyError
            Unknown segment, a value that is not finite or an sd that is not positive.
        """
        self._add_readings(stations, segments, times, values, sds, samples, sources, left_out)

    def _add_readings(self, stations, segments, times, values, sds, samples, sources, left_out, numbered=None,
                      times_us=None):
        """:meth:`add_readings`, with what the caller knows already: `numbered` = (names, code), the
        segment of reading k being names[code[k]] (an intp array), and `times_us`, the times (naive
        datetimes) in microseconds since 1970-01-01 (int64)."""
        n = len(stations)
        value, sd = _numbers(values, n), _numbers(sds, n)
        known = self.segments
        distinct = numbered[0] if numbered is not None else segments
        unknown = [k for k, g in enumerate(segments) if g not in known] if not set(distinct) <= known.keys() else []
        refused = np.flatnonzero(~(np.isfinite(value) & (sd > 0) & np.isfinite(sd)))
        first = min(unknown[:1] + refused[:1].tolist(), default=None)
        if first is not None:
            if unknown and unknown[0] == first:
                raise SurveyError(f"reading at {stations[first]}: unknown segment {segments[first]}")
            raise SurveyError(f"{sources[first] or stations[first]}: reading and a positive standard deviation "
                              "are needed")
        for name in dict.fromkeys(stations):
            self.add_station(name)
        # The earliest time of each segment (the first of equal ones), over its start so far.
        if numbered is not None:
            code, codes = numbered
        else:
            code = list(dict.fromkeys(segments))
            number = {g: k for k, g in enumerate(code)}
            codes = np.fromiter(map(number.__getitem__, segments), dtype=np.intp, count=n)
        order = np.argsort(codes, kind="stable")
        bounds = np.searchsorted(codes[order], np.arange(len(code) + 1)).tolist()
        sorted_us = None if times_us is None else times_us[order]
        times = list(times)
        for g, a, b in zip(code, bounds[:-1], bounds[1:]):
            if a == b:
                continue
            seg = known[g]
            if sorted_us is not None:
                t = times[order[a + int(np.argmin(sorted_us[a:b]))]]   # the first of the earliest
            else:
                t = min(map(times.__getitem__, order[a:b].tolist()))
            if seg.start is None or hours_since(t, seg.start) < 0:
                seg.start = t
        # Counts as int and reasons as str (columns of those already are taken as they are).
        counts = samples if set(map(type, samples)) == {int} else map(int, samples)
        reasons = left_out if set(map(type, left_out)) == {str} else map(str, left_out)
        self.readings.extend(map(Reading, stations, segments, times, value.tolist(), sd.tolist(), counts,
                                 sources, reasons))

    def copy(self, readings=None):
        """A copy of the survey that can be changed without changing this one.

        What a change edits is copied: every station (its datum), meter (calibration, scale
        choice), segment (drift degree, start) and reading (why it is left out) is a new object,
        and the dicts and lists that hold them and the notes are new.  What nothing edits once
        the files are read is shared: the values inside those objects (names, times, numbers,
        all immutable), the absolute reports and the log of reductions.

        Parameters
        ----------
        readings : sequence of Reading, optional
            The copy's readings as the caller made them (its own copies of those it changes,
            this survey's of the others, which then nothing may change); by default a copy of
            each of this survey's.

        Returns
        -------
        Survey
        """
        s = _twin(self)
        s.stations = {n: _twin(st) for n, st in self.stations.items()}
        s.meters = {n: _twin(m) for n, m in self.meters.items()}
        s.segments = {n: _twin(sg) for n, sg in self.segments.items()}
        s.readings = [_twin(r) for r in self.readings] if readings is None else list(readings)
        s.notes, s.warnings, s.input_notes = list(self.notes), list(self.warnings), list(self.input_notes)
        s.coordinates = dict(self.coordinates)
        s.absolutes = list(self.absolutes)
        s.reductions = self.reductions
        return s

    def add_absolute_report(self, report):
        """Give a station the value of an absolute report (a relgrav.readers.Absolute).

        Returns
        -------
        Station
        """
        source = f"{report.source}:{report.line}" if getattr(report, "line", None) else report.source
        return self.add_absolute(report.station, report.gravity, report.sd, source, report.date)

    def clear_datum(self):
        """Make every absolute station relative (fixed stations stay fixed)."""
        for st in self.stations.values():
            if st.absolute is not None:
                st.absolute = st.absolute_sd = None
                st.source, st.date = "", None

    def part(self, readings):
        """A survey of some of these readings, with everything that goes with them.

        Every reading keeps its marks (why it is left out, samples, source); every meter its
        calibration factor and scale choice; the stations read keep their fixed or absolute
        values; positions, reductions, the absolute reports of every epoch, and the notes and
        warnings that concern the segments and readings kept come along.  A segment whose part
        has too few reading times for its drift degree gets the highest degree they carry
        (noted).

        Parameters
        ----------
        readings : iterable of Reading
            Readings of this survey, in the order the part keeps them.

        Returns
        -------
        Survey
        """
        s = Survey()
        for r in readings:
            if r.segment not in s.segments:
                sg = self.segments[r.segment]
                if sg.meter not in s.meters:
                    s.meters[sg.meter] = _twin(self.meters[sg.meter])
                s.segments[sg.name] = Segment(sg.name, sg.meter, sg.degree)
            if r.station not in s.stations:
                s.stations[r.station] = _twin(self.stations[r.station])
            seg = s.segments[r.segment]
            if seg.start is None or hours_since(r.time, seg.start) < 0:
                seg.start = r.time
            s.readings.append(_twin(r))
        own = set(s.segments)
        others = set(self.segments) - own
        s.notes = [n for n in self.notes if not any(seg in n for seg in others) or any(seg in n for seg in own)]
        # A warning about a reading goes with it; others go to every part.
        mine, every = {r.source for r in s.readings}, {r.source for r in self.readings}
        s.warnings = [w for w in self.warnings if w.split(": ", 1)[0] in mine or w.split(": ", 1)[0] not in every]
        s.coordinates = {n: c for n, c in self.coordinates.items() if n in s.stations}
        s.absolutes = list(self.absolutes)
        s.reductions = self.reductions
        s.input_notes = list(self.input_notes)
        s.notes += s.lower_degrees(" in this survey")
        return s

    def lower_degrees(self, where=""):
        """Lower the drift degree of every segment whose readings are at too few times to carry it.

        Returns
        -------
        list of str
            A note for each segment changed.
        """
        # Each segment's readings in order, their distinct times counted only as far as the degree
        # needs (a segment of ten thousand readings is decided by its first few).
        readings = self.readings
        names = list(map(attrgetter("segment"), readings))
        code = {g: k for k, g in enumerate(dict.fromkeys(names))}
        codes = np.fromiter(map(code.__getitem__, names), dtype=np.intp, count=len(names))
        order = np.argsort(codes, kind="stable")
        bounds = np.searchsorted(codes[order], np.arange(len(code) + 1)).tolist()
        notes = []
        for name, sg in self.segments.items():
            times = set()
            k = code.get(name)
            if k is not None:
                for i in order[bounds[k]:bounds[k + 1]].tolist():
                    times.add(readings[i].time)
                    if len(times) > sg.degree:
                        break
            if len(times) - 1 < sg.degree:
                sg.degree = len(times) - 1
                notes.append(f"segment {name}: readings at {len(times)} times only{where}, drift degree "
                             f"lowered to {sg.degree}")
        return notes

    def adjust(self, tolerance=1e-6, max_iterations=20, unit_sd=None, leave_out=None, progress=None, **options):
        """Adjust the survey by least squares, test it and analyse every reading.

        Parameters
        ----------
        tolerance : float
            mGal: the iteration stops when no modelled reading and no gravity or
            offset unknown changes by as much from the last iteration.
        max_iterations : int
        unit_sd : float or None
            A-priori standard deviation of unit weight, mGal (median sd of the readings in use when None).
        leave_out : str or None
            An absolute station adjusted as an ordinary one; the result compares
            its adjusted and absolute gravity.
        progress : callable or None
            Called as progress(iteration, largest_change_mGal, sigma0_mGal).
        **options
            alpha (global test, 0.05), alpha0 (test of each reading, 0.001), test ("w" or "tau"),
            sd_mode ("a-posteriori", "a-priori", "larger"), limits (a relgrav.driver.Limits);
            see :func:`relgrav.driver.adjust`.

        Returns
        -------
        relgrav.AdjustmentResult

        Raises
        ------
        SurveyError, DatumError
            The survey cannot be adjusted as given.
        ConvergenceError
            No convergence within `max_iterations`.
        AdjustmentError
            The library refused a call.

        Examples
        --------
        A loop A-B-A-B-A of one meter over four hours, A held at 980000 mGal
        and the readings given in hours:

        >>> import relgrav
        >>> survey = relgrav.Survey()
        >>> _ = survey.fix_station("A", 980000.0)
        >>> _ = survey.add_segment("day1", "B44", degree=1)
        >>> for hours, station, value in [(0, "A", 10.000), (1, "B", 12.503), (2, "A", 10.002),
        ...                               (3, "B", 12.506), (4, "A", 10.004)]:
        ...     _ = survey.add_reading(station, "day1", float(hours), value, sd=0.0005)
        >>> result = survey.adjust()
        >>> result.passed, round(result.stations["B"].gravity, 4), result.redundancy
        (True, 980002.5025, 2)
        """
        from .driver import adjust
        return adjust(self, tolerance=tolerance, max_iterations=max_iterations, unit_sd=unit_sd,
                      leave_out=leave_out, progress=progress, **options)


def _numbers(column, n):
    """A column of reading values or sds as float64 (mGal); a column of text is refused."""
    got = np.asarray(column)
    if got.dtype.kind not in "biufO" or got.shape != (n,):
        raise TypeError("reading values and standard deviations must be numbers, one per reading")
    return got.astype(np.float64)
