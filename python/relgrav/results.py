"""Typed results of an adjustment, built only from the layout and the solution.

Units: gravity, offsets, readings, residuals and their standard deviations in
mGal; drift coefficients in mGal/h^k; scale corrections and calibration
factors dimensionless.  Tables, the report, CSV files and the figure are
functions of an :class:`AdjustmentResult` (modules tables, report, plot).
"""
import dataclasses
import math
import threading
from collections import Counter
from dataclasses import dataclass, field
from functools import cached_property
from itertools import chain, compress, repeat
from operator import and_, attrgetter, not_ as _NOT
from pathlib import Path
from typing import TYPE_CHECKING, Dict, List, Optional, Tuple

import numpy as np

from ._types import PathLike, TimeOrHours
from ._collector import paused
from .codes import READING_REJECTED
from .layout import OBSERVATION_FIELDS, Observations, observation_array, observation_column
from ._record_columns import reading_column, reading_records


if TYPE_CHECKING:  # names of the annotations only: these modules import this one
    from .covariance import AdjustedTie, StationCovariance
    from .layout import Layout
    from .statistics import GlobalTest
    from .tables import Table

__all__ = ["StationResult", "MeterResult", "SegmentResult", "ReadingResult", "LeftOutResult", "StationSummary",
           "Removal", "AdjustmentResult", "Result", "build_result"]


@dataclass(frozen=True)
class StationResult:
    """Adjusted gravity of a station.

    Attributes
    ----------
    station : str
    kind : str
        ``"fixed"``, ``"absolute"`` or ``"relative"``.
    gravity, sd : float
        Adjusted gravity and its standard deviation (scaled as the sd mode says), mGal (sd 0 for
        a fixed station).
    absolute, absolute_sd : float or None
        The absolute value and its standard deviation, mGal.
    controlled : bool
        False when no reading that determines the value is controlled by the others (redundancy
        0, or every reading at the station with a redundancy number of about 0): its sd then
        follows from the a-priori sds alone and no test could show it wrong.
    """
    station: str
    kind: str
    gravity: float
    sd: float
    absolute: Optional[float]
    absolute_sd: Optional[float]
    controlled: bool = True


@dataclass(frozen=True)
class MeterResult:
    """Scale of a meter: reading = (g - offset) * calibration + drift, calibration = 1 / (1 + scale_correction).

    Attributes
    ----------
    meter : str
    scale_correction, sd : float
        Dimensionless; 0 when not estimated.
    calibration, calibration_sd : float
        Dimensionless.
    estimated : bool
    factor, factor_sd : float
        The calibration factor F used (gravity difference = F x reading difference) and its sd.
    factor_kind : str
        ``"fixed"`` (given, readings multiplied by it), ``"given"`` (given with an sd, a weighted
        observation of the scale unknown), ``"estimated"`` (from the known stations alone),
        ``"fixed and estimated"`` (a fixed factor times an estimated correction) or ``"none"`` (1).
    """
    meter: str
    scale_correction: float
    sd: float
    calibration: float
    calibration_sd: float
    estimated: bool
    factor: float = 1.0
    factor_sd: float = 0.0
    factor_kind: str = "none"


@dataclass(frozen=True)
class SegmentResult:
    """Offset and drift of a segment.

    Attributes
    ----------
    segment, meter : str
    degree : int
    start : datetime.datetime or float
        First reading's time; the drift runs in hours from it.
    offset, offset_sd : float
        mGal.
    drift, drift_sd : tuple of float
        Coefficients of powers 1..degree, mGal/h^k, of the drift: the change of the meter's
        reading with time (positive when the readings rise).
    """
    segment: str
    meter: str
    degree: int
    start: TimeOrHours
    offset: float
    offset_sd: float
    drift: Tuple[float, ...]
    drift_sd: Tuple[float, ...]


@dataclass
class ReadingResult:
    """Diagnostics of one reading or absolute pseudo-reading (not frozen, like the
    observation records, for the cost of building 10**5 of them).

    Attributes
    ----------
    station, meter, segment : str
    time : datetime.datetime, float or None
    hours : float
        Since the segment's first reading.
    reading, sd : float
        The reading and its a-priori standard deviation, mGal.
    samples : int
    drift : float
        Drift at the reading, mGal: the change of the meter's reading since the segment's first
        reading that the drift polynomial gives (positive when the readings rise).
    residual : float
        Modelled minus observed, mGal.
    redundancy : float
        Redundancy number, 0..1.
    normalized_residual : float
        In units of the reading's a-priori standard deviation.
    estimated_error : float
        Estimated gross error of the reading, mGal.
    gravity_effect : float
        Effect of that error on the adjusted gravity, mGal.
    flagged : bool
        The test of the reading flags it (verdict ``"flagged"``).
    rejected : bool
        The library refused the reading (weight too small or not finite).
    source : str
    kind : str
        ``"reading"``, ``"absolute"`` or ``"calibration"`` (pseudo-readings).
    statistic : float
        The test statistic (|w| or tau, dimensionless); NaN when not evaluated or not controlled.
    critical : float
        Its critical value.
    verdict : str
        ``"passed"``, ``"flagged"``, ``"not controlled"`` (redundancy <= 1e-4) or ``"not evaluated"``.
    left_out : str
        Why the reading is left out ("" when used).  A left-out reading's residual is its misclosure
        at the adjusted unknowns and its statistic the normalised predicted residual; its redundancy,
        normalised residual, estimated error and effect on gravity are NaN.
    index : int
        Position of the reading in the survey's readings (-1 for a pseudo-reading).
    """
    station: str
    meter: str
    segment: str
    time: object
    hours: float
    reading: float
    sd: float
    samples: int
    drift: float
    residual: float
    redundancy: float
    normalized_residual: float
    estimated_error: float
    gravity_effect: float
    flagged: bool
    rejected: bool
    source: str
    kind: str = "reading"
    statistic: float = math.nan
    critical: float = math.nan
    verdict: str = "not evaluated"
    left_out: str = ""
    index: int = -1


@dataclass(frozen=True)
class LeftOutResult:
    """Adjusted and absolute gravity of a left-out absolute station, mGal."""
    station: str
    adjusted: float
    adjusted_sd: float
    absolute: float
    absolute_sd: float
    difference: float
    difference_sd: float


@dataclass(frozen=True)
class StationSummary:
    """The tests of a station's readings.

    Attributes
    ----------
    station : str
    largest : float
        Largest test statistic among its readings (NaN when none is evaluated).
    flagged : int
        Readings of it flagged.
    sd : float
        Standard deviation of its adjusted gravity, mGal.
    left_out : int
        Readings of it left out.
    """
    station: str
    largest: float
    flagged: int
    sd: float
    left_out: int


@dataclass(frozen=True)
class Removal:
    """One step of the outlier rejection: the reading left out and its statistic (dimensionless)."""
    step: int
    station: str
    meter: str
    time: object
    source: str
    test: str
    statistic: float
    critical: float


@dataclass(frozen=True)
class AdjustmentResult:
    """An adjusted survey.

    Attributes
    ----------
    stations, meters, segments : dict
        StationResult, MeterResult and SegmentResult by name, in layout order.
    readings : list of ReadingResult
        Every observation in the order of the observation records.
    left_out : LeftOutResult or None
    layout : relgrav.layout.Layout
    observations : tuple of relgrav.layout.Observation
    unknowns, std_devs : numpy.ndarray
        Final unknowns and their a-posteriori standard deviations (units of each unknown).
    cofactor : numpy.ndarray
        The packed lower triangle of the inverse of the normal matrix after the last solve, as the
        library left it: for gravity, offset and scale unknowns their cofactors, times sigma0**2 their
        covariance (the drift rows are in the library's own units, coefficients of (24 t)^j with t in hours).
    iterations : int
    sigma0 : float
        A-posteriori standard deviation of unit weight sqrt(sum_wvv / redundancy), mGal (NaN at
        redundancy 0); the one used for the tau test and the a-posteriori standard deviations.
    sigma0_library : float
        The library's sqrt(sum_wvv / (readings - unknowns)), mGal.
    sum_wvv : float
        Weighted sum of squared residuals.
    unit_sd : float
        A-priori standard deviation of unit weight, mGal.
    n_readings, n_unknowns, n_constraints : int
        As counted by the library (readings include absolute pseudo-readings).
    dof_library : int
        Readings minus unknowns (the library's degrees of freedom, without the datum rows).
    redundancy : int
        Readings minus unknowns plus datum rows.
    critical : float
        Critical value of the test of each reading.
    notes : list of str
    warnings : list of str
        What may be wrong with the data or the run; the report shows them first.
    rejected : list of relgrav.layout.Observation
        Observations the library refused in the last iteration.
    global_test : relgrav.statistics.GlobalTest
    test : str
        ``"w"`` or ``"tau"``.
    alpha0 : float
        Significance level of the test of each reading.
    sd_mode : str
        ``"a-posteriori"``, ``"a-priori"`` or ``"larger"``: how the standard deviations are scaled.
    station_summary : dict of str to StationSummary
    exclusions : list of str
        The exclusion rules applied (for the report).
    removals : list of Removal
        The steps of an outlier rejection.
    free_network : bool
    leave_out : str or None
    coordinates : dict of str to (float, float)
        Latitude and longitude (degrees) of the stations whose files give them.
    station_covariance : relgrav.covariance.StationCovariance
        Covariance (mGal²) and correlation of the adjusted station gravities, built on first use.
    ties : list of relgrav.covariance.AdjustedTie
        Every observed station pair with its adjusted difference and sd, built on first use.
    input_notes : list of str
        What may be a slip in the input (station names that differ only in case, samples two
        files both hold, station-file rows no reading names); the report says them with the
        verdict, which they do not change.
    sd_scale : float
        The standard deviation of unit weight that scales every reported sd and covariance, mGal:
        sigma0, the a-priori unit sd or the larger of the two, as ``sd_mode`` says.
    global_sides : str
        ``"upper"``: the global test fails only when T is above its upper bound (T below the
        lower bound means pessimistic a-priori sds, a note); ``"two-sided"``: below fails too.
    failures : list of str
        What failed: the global test, readings in use flagged by the test of each reading,
        plausibility warnings; empty when the survey passed.
    passed : bool
        Nothing failed.

    Examples
    --------
    ``repr()`` shows the counts, the verdict, sigma0 and the first stations;
    ``report()`` and the tables show everything.

    >>> import relgrav
    >>> survey = relgrav.Survey()
    >>> _ = survey.fix_station("A", 980000.0)
    >>> _ = survey.add_segment("day1", "B44", degree=1)
    >>> for hours, station, value in [(0, "A", 10.000), (1, "B", 12.503), (2, "A", 10.002),
    ...                               (3, "B", 12.506), (4, "A", 10.004)]:
    ...     _ = survey.add_reading(station, "day1", float(hours), value, sd=0.0005)
    >>> result = survey.adjust()
    >>> result  # doctest: +NORMALIZE_WHITESPACE
    <relgrav.AdjustmentResult: passed; 5 readings, 3 unknowns, redundancy 2, 2 iterations>
      sigma0 0.45 µGal (a priori 0.50 µGal); global test passed (statistic 1.6, bounds 0.05064 to 7.378 at alpha 0.05)
      0 readings flagged, 0 refused by the library; test w, sd larger
      station      kind        gravity [mGal]  sd [µGal]
      A            fixed          980000.0000        0.0
      B            relative       980002.5025        0.5
    >>> result.stations["B"].sd * 1000.0 < 1.0               # µGal
    True
    """
    stations: Dict[str, StationResult]
    meters: Dict[str, MeterResult]
    segments: Dict[str, SegmentResult]
    readings: List[ReadingResult]
    left_out: Optional[LeftOutResult]
    layout: "Layout"
    observations: tuple
    unknowns: np.ndarray
    std_devs: np.ndarray
    cofactor: np.ndarray
    iterations: int
    sigma0: float
    sum_wvv: float
    unit_sd: float
    n_readings: int
    n_unknowns: int
    n_constraints: int
    critical: float
    notes: List[str] = field(default_factory=list)
    rejected: list = field(default_factory=list)
    global_test: Optional["GlobalTest"] = None
    test: str = "w"
    alpha0: float = 0.001
    sd_mode: str = "a-posteriori"
    warnings: List[str] = field(default_factory=list)
    station_summary: Dict[str, StationSummary] = field(default_factory=dict)
    exclusions: List[str] = field(default_factory=list)
    removals: List[Removal] = field(default_factory=list)
    sigma0_library: float = math.nan
    reductions: object = None     # relgrav.reductions.ReductionLog: corrections and heights used
    coordinates: Dict[str, Tuple[float, float]] = field(default_factory=dict)
    global_sides: str = "upper"
    sd_scale: float = math.nan
    input_notes: List[str] = field(default_factory=list)

    @property
    def threshold(self) -> float:
        """Critical value of the test of each reading (former name)."""
        return self.critical

    @property
    def passed(self) -> bool:
        return not self.failures

    @property
    def global_failed(self):
        """True when the global test fails: T above its upper bound (or below its lower bound
        with ``global_sides`` "two-sided")."""
        gt = self.global_test
        return (gt is not None and gt.verdict.value == "flagged"
                and (gt.side == "high" or self.global_sides == "two-sided"))

    @property
    def flagged_readings(self):
        """Readings and pseudo-readings in use that the test of each reading flags, largest statistic first."""
        hit = compress(range(self._n_records), map(and_, map("flagged".__eq__, reading_column(self, "verdict")),
                                                  map(_NOT, reading_column(self, "left_out"))))
        return sorted(reading_records(self, hit), key=lambda r: -r.statistic)

    @property
    def failures(self):
        out = []
        gt = self.global_test
        if self.global_failed:
            where = "above its upper bound" if gt.side == "high" else "below its lower bound"
            out.append(f"the global test fails (T = {gt.statistic:.2f} {where} {gt.upper if gt.side == 'high' else gt.lower:.1f})")
        flagged = self.flagged_readings
        if flagged:
            from .tables import time_text
            w = flagged[0]
            when = time_text(w.time)
            when = when[:19] if isinstance(when, str) else "" if when is None else f"{when:g} h"
            from .tables import close_to_critical
            stat = f"{self.test} {w.statistic:.{3 if close_to_critical(w.statistic, self.critical) else 2}f}"
            what = f"{w.station}, {w.meter} {when}, {stat}" if w.kind == "reading" else \
                f"{w.kind} {w.station or w.meter}, {stat}"
            chance = self.flags_by_chance
            by_chance = f", about {chance:.0f} expected by chance" if chance >= 1 else ""
            out.append(f"1 reading flagged{by_chance} ({what})" if len(flagged) == 1 else
                       f"{len(flagged)} readings flagged{by_chance} (largest: {what})")
        if self.warnings:
            out.append(f"{len(self.warnings)} plausibility warning{'s' if len(self.warnings) > 1 else ''}")
        return out

    @property
    def flags_by_chance(self) -> float:
        """How many readings the test of each reading flags on average when every reading is sound:
        alpha0 times the readings it tests.  At 100 000 readings and alpha0 0.1 % about 100 are
        flagged by chance alone, which the verdict says beside the number flagged."""
        return self.alpha0 * (self._verdicts_in_use["flagged"] + self._verdicts_in_use["passed"])

    @cached_property
    def _verdicts_in_use(self) -> "Counter[str]":
        """How many readings in use have each verdict."""
        return Counter(compress(reading_column(self, "verdict"), map(_NOT, reading_column(self, "left_out"))))

    @property
    def _n_records(self) -> int:
        """How many records ``readings`` holds (without making them)."""
        columns = self.__dict__.get("_reading_columns")
        return columns.n if columns is not None and "readings" not in self.__dict__ else len(self.readings)

    @property
    def left_out_readings(self) -> List[ReadingResult]:
        """Readings left out of the adjustment."""
        return reading_records(self, compress(range(self._n_records), reading_column(self, "left_out")))

    @property
    def dof_library(self) -> int:
        return self.n_readings - self.n_unknowns

    @property
    def redundancy(self) -> int:
        return self.n_readings - self.n_unknowns + self.n_constraints

    @property
    def free_network(self) -> bool:
        return self.layout.free

    @property
    def leave_out(self) -> Optional[str]:
        return self.layout.left_out

    @property
    def flagged(self) -> List[ReadingResult]:
        """Readings whose test flags them."""
        return reading_records(self, compress(range(self._n_records), reading_column(self, "flagged")))

    if not TYPE_CHECKING:
        def __getattr__(self, name):
            # The records of the readings and of the observations are made from their columns when
            # first asked for.
            kept = _LAZY.get(name)
            if kept is None:
                raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
            state = self.__dict__
            with _MAKING:
                if name not in state:
                    columns = state.get(kept)
                    if columns is None:
                        raise AttributeError(f"{type(self).__name__!r} object has no attribute {name!r}")
                    object.__setattr__(self, name, columns.records())
                    # The records now hold every value; the columns would be a second copy.
                    object.__delattr__(self, kept)
            return state[name]

    @cached_property
    def station_covariance(self) -> "StationCovariance":
        from .covariance import station_covariance
        return station_covariance(self)

    @cached_property
    def ties(self) -> List["AdjustedTie"]:
        from .covariance import result_ties
        return result_ties(self)

    # The presentations are functions of the result; these are shortcuts.
    def station_table(self) -> "Table":
        from .tables import station_table
        return station_table(self)

    def meter_table(self) -> "Table":
        from .tables import meter_table
        return meter_table(self)

    def segment_table(self) -> "Table":
        from .tables import segment_table
        return segment_table(self)

    def reading_table(self, only_flagged: bool = False) -> "Table":
        from .tables import reading_table
        return reading_table(self, only_flagged)

    def summary(self) -> str:
        from .report import summary
        return summary(self)

    def left_out_text(self) -> str:
        from .report import left_out_text
        return left_out_text(self)

    def report(self) -> str:
        from .report import report
        return report(self)

    def to_csv(self, path: PathLike) -> List[Path]:
        from .tables import write_csv
        return write_csv(self, path)

    def __repr__(self) -> str:
        from .summaries import result_text
        return result_text(self)

    def _repr_html_(self) -> str:
        from .summaries import result_html
        return result_html(self)


Result = AdjustmentResult

#: The fields of the observations that the records of the readings are made of.
RECORD_COLUMNS = ("station", "meter", "segment", "time", "hours", "value", "samples", "source", "kind")

_MAKING = threading.Lock()

#: The fields made when first read, and the private attribute of the columns they are made of.
_LAZY = {"readings": "_reading_columns", "observations": "_observation_columns"}

#: The fields of ReadingResult in order.
READING_FIELDS = tuple(f.name for f in dataclasses.fields(ReadingResult))


_RECORD_BLOCK = 1 << 16


class _ReadingColumns:
    """The fields of a result's reading records as columns, the records made only when asked for.

    The records in use (one per observation) are kept as columns: lists shared with the
    observations, arrays of the analysis, constants; the left-out ones (few) as records.

    Parameters
    ----------
    columns : dict of str to list, numpy.ndarray or (value,)
        Every field of ReadingResult over the records in use: a list or a 1-d array (floats or
        bools) of one length, or a 1-tuple holding the value of every record.
    n_in : int
        Records in use.
    left : list of ReadingResult
        The left-out records, after those in use.
    times_us : numpy.ndarray or None
        Times of the first ``len(times_us)`` records in microseconds since 1970-01-01, when every
        reading's time is a naive datetime.
    """

    def __init__(self, columns, n_in, left, times_us=None):
        self.columns, self.n_in, self.left, self.times_us = columns, n_in, left, times_us
        self.n = n_in + len(left)
        self.made: Dict[int, ReadingResult] = {}

    def _in_use(self, name):
        col = self.columns[name]
        if isinstance(col, tuple):
            return [col[0]] * self.n_in
        return col.tolist() if isinstance(col, np.ndarray) else col

    def column(self, name) -> list:
        """Field `name` of every record, as the records hold it (a list)."""
        col = self._in_use(name)
        return col + [getattr(r, name) for r in self.left] if self.left else col

    def array(self, name) -> np.ndarray:
        """Field `name` (a float field) of every record as a float64 array."""
        col = self.columns[name]
        head = np.full(self.n_in, col[0], dtype=np.float64) if isinstance(col, tuple) else \
            np.asarray(col, dtype=np.float64)
        if not self.left:
            return head
        return np.concatenate([head, np.array([getattr(r, name) for r in self.left], dtype=np.float64)])

    def record(self, k) -> ReadingResult:
        """Record `k` (made once)."""
        if k >= self.n_in:
            return self.left[k - self.n_in]
        got = self.made.get(k)
        if got is None:
            values = []
            for f in READING_FIELDS:
                col = self.columns[f]
                values.append(col[0] if isinstance(col, tuple) else
                              col[k].item() if isinstance(col, np.ndarray) else col[k])
            got = self.made[k] = ReadingResult(*values)
        return got

    def records(self) -> List[ReadingResult]:
        """Every record, those already made among them."""
        columns = [self.columns[f] for f in READING_FIELDS]
        out: List[ReadingResult] = []
        # A block of records at a time: only one block's lists of values are held beside the records.
        with paused():
            for a in range(0, self.n_in, _RECORD_BLOCK):
                b = min(a + _RECORD_BLOCK, self.n_in)
                out.extend(map(ReadingResult, *(repeat(c[0], b - a) if isinstance(c, tuple) else
                                                c[a:b].tolist() if isinstance(c, np.ndarray) else c[a:b]
                                                for c in columns)))
        for k, r in self.made.items():
            out[k] = r
        return out + self.left


def _numbered_stations(in_use, left, layout=None, codes=None, n_read=0):
    """The stations of the records in use and then of the left-out ones (lists of str) numbered in
    order of first record: (the names in that order, the number of every record's, intp).

    `codes`: the observations' (station, segment) codes of their first `n_read` records, the
    readings', when known.  The layout numbers its stations in order of first reading, so those
    numbers are these for the readings, and only the records after them are looked up.
    """
    if codes is None or not n_read or len(codes[0]) != n_read:
        number = {n: k for k, n in enumerate(dict.fromkeys(chain(in_use, left)))}
        return list(number), np.fromiter(map(number.__getitem__, chain(in_use, left)), np.intp,
                                         len(in_use) + len(left))
    number = {n: k for k, n in enumerate(layout.stations)}
    rest = list(chain(in_use[n_read:], left))
    for name in rest:
        number.setdefault(name, len(number))
    tail = np.fromiter(map(number.__getitem__, rest), np.intp, len(rest))
    return list(number), np.concatenate([np.asarray(codes[0], dtype=np.intp), tail])


def _named(names, codes) -> set:
    """The set of the names whose numbers are among `codes` (intp)."""
    return set(map(names.__getitem__, np.unique(codes).tolist()))


def _largest_statistics(names, code, statistic):
    """The largest finite test statistic (dimensionless) of each station's records, the first of
    equal ones: dict of station name to float, for the stations with a finite statistic.

    Parameters
    ----------
    names : list of str
        The stations, by number.
    code : numpy.ndarray of intp
        The number of every record's station.
    statistic : sequence of float
        Statistic of every record (NaN when not evaluated).
    """
    stat = np.asarray(statistic, dtype=np.float64)
    finite = np.isfinite(stat)
    code, stat = code[finite], stat[finite]
    if not code.size:
        return {}
    # Grouped by station (an integer sort), then the largest of each group: the statistics are
    # |w| or tau, never -0.0, so the largest is the value of the first of equal ones.
    order = np.argsort(code, kind="stable")
    code, stat = code[order], stat[order]
    first = np.flatnonzero(np.concatenate(([True], code[1:] != code[:-1])))
    return dict(zip([names[k] for k in code[first].tolist()], np.maximum.reduceat(stat, first).tolist()))


def build_result(layout, observations, x, sd, cofactor, info, iterations, analysis, codes, rejected, unit_sd,
                 notes, left=(), in_use=None, global_test=None, reading_test=None, sd_mode="a-posteriori",
                 warnings=(), exclusions=(), factors=None, sigma0_library=math.nan, sd_library=None,
                 segment_meters=None, global_sides="upper", sd_scale=math.nan, reductions=None, input_notes=(),
                 coordinates=None):
    """Assemble the typed records of an adjustment.

    Parameters
    ----------
    layout : relgrav.layout.Layout
    observations : tuple of relgrav.layout.Observation
        The observations in use: readings, absolute and calibration pseudo-readings.
    x, sd : numpy.ndarray
        Final unknowns and their standard deviations (as `sd_mode` scales them).
    cofactor : numpy.ndarray
        Packed inverse of the normal matrix.
    info : dict
        What TAVLOE returned in the last iteration.
    iterations : int
    analysis : numpy.ndarray
        m x 6: drift_sum, misclosure, redundancy, normalized_residual, estimated_error, gravity_effect.
    codes : numpy.ndarray
        TAVANA's code per observation.
    rejected : list of Observation
    unit_sd : float
    notes : list of str
    left : sequence of (Reading, int, Observation or None, numpy.ndarray)
        Left-out readings, their position in the survey, their record (None: not evaluated) and
        TAVANA's drift_sum, misclosure and redundancy for them.
    in_use : sequence of int
        Positions in the survey of the readings in use, in the order of their observations.
    global_test : relgrav.statistics.GlobalTest
    reading_test : relgrav.statistics.ReadingTest
        Over the observations in use, then the left-out readings.
    sd_mode : str
    warnings, exclusions : sequence of str
    factors : dict of str to (float or None, float or None)
        Calibration factor and its sd given per meter.
    sigma0_library : float
    sd_library : numpy.ndarray or None
        The library's standard deviations (kept for the record; not used).
    segment_meters : dict of str to str or None
        The meter of every segment of the survey, left-out ones too.
    global_sides : str
        ``"upper"`` or ``"two-sided"``: which side of the global test fails.
    sd_scale : float
        The unit sd that scales `sd`, mGal.
    reductions, input_notes, coordinates
        As the result's fields of these names.

    Returns
    -------
    AdjustmentResult
    """
    factors = factors or {}
    stations = {}
    for name, st in layout.stations.items():
        i = layout.gravity_position(name)
        g, gsd = (st.fixed, 0.0) if i is None else (x[i], sd[i])
        stations[name] = StationResult(name, st.kind, float(g), float(gsd), st.absolute, st.absolute_sd)
    meters = {}
    for m in layout.meters:
        i = layout.scale_position(m)
        f0, f0_sd = factors.get(m, (None, None))
        if i is None:
            kind = "none" if f0 is None else "fixed"
            meters[m] = MeterResult(m, 0.0, 0.0, 1.0, 0.0, False, 1.0 if f0 is None else f0, 0.0, kind)
        else:
            v, e = float(x[i]), float(sd[i])
            if f0 is None:
                f, fe, kind = 1.0 + v, e, "estimated"
            elif f0_sd is None:
                f, fe, kind = f0 * (1.0 + v), f0 * e, "fixed and estimated"
            else:
                f, fe, kind = 1.0 + v, e, "given"
            meters[m] = MeterResult(m, v, e, 1.0 / (1.0 + v), e / (1.0 + v) ** 2, True, f, fe, kind)
    segments = {}
    for seg, sg in layout.segments.items():
        o, d = layout.offset_position(seg), layout.drift_slice(seg)
        # The model subtracts its drift polynomial from the reading; the drift reported is the
        # reading's change, the polynomial with the opposite sign.
        segments[seg] = SegmentResult(seg, sg.meter, sg.degree, sg.start, float(x[o]), float(sd[o]),
                                      tuple(-float(v) for v in x[d]), tuple(float(v) for v in sd[d]))
    weights = observation_array(observations, "weight", np.float64)
    n_in = len(observations)
    n_all = n_in + len(left)
    if reading_test is None:
        stat, verdict, critical = np.full(n_all, math.nan), ["not evaluated"] * n_all, math.nan
    else:
        stat, verdict, critical = np.asarray(reading_test.statistic, dtype=np.float64), list(reading_test.verdict), \
            reading_test.critical
    positions = list(in_use) if in_use is not None else list(range(n_in))
    # The records of the readings in use as columns: lists the observations hold, arrays of the
    # analysis; a record is made only when asked for (results.reading_column reads the columns).
    column = {f: observation_column(observations, f) for f in RECORD_COLUMNS if f != "hours"}
    column["hours"] = observation_array(observations, "hours", np.float64)
    kinds = column["kind"]
    rejected_codes = codes == READING_REJECTED
    verdicts = ["not evaluated" if rj else v for rj, v in zip(rejected_codes.tolist(), verdict)] \
        if rejected_codes.any() else verdict[:n_in]
    n_read = kinds.count("reading")
    # The readings' records come first (then the pseudo-readings): their positions in the survey.
    index = positions[:n_read] + [-1] * (n_in - n_read) if "reading" not in kinds[n_read:] else \
        [positions[k] if kind == "reading" else -1 for k, kind in enumerate(kinds)]
    in_use_columns = {
        "station": column["station"], "meter": column["meter"], "segment": column["segment"],
        "time": column["time"], "hours": column["hours"], "reading": column["value"],
        "sd": np.sqrt(unit_sd ** 2 / weights), "samples": column["samples"],
        # The model subtracts the drift sum; the drift reported is the reading's change.
        "drift": -analysis[:, 0], "residual": analysis[:, 1], "redundancy": analysis[:, 2],
        "normalized_residual": analysis[:, 3] / unit_sd, "estimated_error": analysis[:, 4],
        "gravity_effect": analysis[:, 5], "flagged": list(map("flagged".__eq__, verdicts)),
        "rejected": rejected_codes, "source": column["source"], "kind": kinds, "statistic": stat[:n_in],
        "critical": (critical,), "verdict": verdicts, "left_out": ("",), "index": index}
    nan = math.nan
    left_records = []
    for j, (rd, pos, ob, row) in enumerate(left):
        k = n_in + j
        meter = ob.meter if ob is not None else layout.segments[rd.segment].meter \
            if rd.segment in layout.segments else (segment_meters or {}).get(rd.segment, "")
        hours = ob.hours if ob is not None else nan
        left_records.append(ReadingResult(rd.station, meter, rd.segment, rd.time, hours, rd.value, rd.sd,
                                          rd.samples, -float(row[0]), float(row[1]), nan, nan, nan, nan,
                                          verdict[k] == "flagged", False, rd.source, "reading", float(stat[k]),
                                          critical, verdict[k], rd.left_out, pos))
    times_us = getattr(observations, "times_us", None)
    records = _ReadingColumns(in_use_columns, n_in, left_records, times_us)
    redundancy = info["reading_count"] - info["unknown_count"] + info["constraint_count"]
    # Every record's station by number, in order of first record (the readings in use are the
    # first n_in; the left-out ones follow): the per-station questions are then integer arrays.
    names = [r.station for r in left_records]
    everyone, code = _numbered_stations(column["station"], names, layout, getattr(observations, "codes", None),
                                        n_read if "reading" not in kinds[n_read:] else 0)
    # A station is controlled when a reading or absolute value of it in use is.
    counted = np.fromiter(map(frozenset(("reading", "absolute")).__contains__, kinds), bool, n_in)
    seen = _named(everyone, code[:n_in][counted])
    controlled = _named(everyone, code[:n_in][counted & np.fromiter(map("not controlled".__ne__, verdicts), bool,
                                                                     n_in)]) if redundancy > 0 else set()
    for name, st in stations.items():
        if st.kind != "fixed" and not (name in controlled if name in seen else redundancy > 0):
            stations[name] = dataclasses.replace(st, controlled=False)
    largest = _largest_statistics(everyone, code, stat)
    summary = {name: [largest.get(name, nan), 0, 0] for name in layout.stations}
    hit = np.concatenate([np.array(in_use_columns["flagged"], dtype=bool),
                          np.array([verdict[k] == "flagged" for k in range(n_in, n_in + len(left))], dtype=bool)])
    flagged_count = np.bincount(code[hit], minlength=len(everyone))
    for k in np.flatnonzero(flagged_count).tolist():
        if everyone[k] in summary:
            summary[everyone[k]][1] = int(flagged_count[k])
    for name, count in Counter(compress(names, [bool(r.left_out) for r in left_records])).items():
        if name in summary:
            summary[name][2] = count
    station_summary = {n: StationSummary(n, v[0], v[1], stations[n].sd, v[2]) for n, v in summary.items()}
    left_out = None
    if layout.left_out is not None:
        st = stations[layout.left_out]
        left_out = LeftOutResult(st.station, st.gravity, st.sd, st.absolute, st.absolute_sd,
                                 st.gravity - st.absolute, math.hypot(st.sd, st.absolute_sd))
    sigma0 = global_test.sigma0 if global_test is not None else info["sigma0"]
    result = AdjustmentResult(stations, meters, segments, [], left_out, layout, (), x, sd,
                            cofactor, iterations, sigma0, info["sum_wvv"], unit_sd, info["reading_count"],
                            info["unknown_count"], info["constraint_count"], float(critical), list(notes),
                            list(rejected), global_test=global_test,
                            test=reading_test.name if reading_test else "w",
                            alpha0=reading_test.alpha0 if reading_test else 0.001, sd_mode=sd_mode,
                            warnings=list(warnings), station_summary=station_summary,
                            exclusions=list(exclusions), removals=[], sigma0_library=float(sigma0_library),
                            global_sides=global_sides, sd_scale=float(sd_scale), reductions=reductions,
                            input_notes=list(input_notes), coordinates=dict(coordinates or {}))
    # The records are made from the columns when ``readings`` and ``observations`` are first read
    # (the observations' columns are shared with the readings' records).
    object.__delattr__(result, "readings")
    object.__setattr__(result, "_reading_columns", records)
    object.__delattr__(result, "observations")
    object.__setattr__(result, "_observation_columns", _as_observations(observations))
    return result


def _as_observations(observations):
    """`observations` as an Observations (columns, records made when asked for)."""
    if isinstance(observations, Observations):
        return observations
    records = tuple(observations)
    columns = {f: [getattr(o, f) for o in records] for f in OBSERVATION_FIELDS}
    return Observations(columns, len(records), made=dict(enumerate(records)))
