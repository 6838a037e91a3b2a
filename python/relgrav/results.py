"""Typed results of an adjustment, built only from the layout and the solution.

Units: gravity, offsets, readings, residuals and their standard deviations in
mGal; drift coefficients in mGal/h^k; scale corrections and calibration
factors dimensionless.  Tables, the report, CSV files and the figure are
functions of an :class:`AdjustmentResult` (modules tables, report, plot).
"""
import math
from dataclasses import dataclass, field
from functools import cached_property
from typing import Dict, List, Optional, Tuple

import numpy as np

from .codes import READING_REJECTED

__all__ = ["StationResult", "MeterResult", "SegmentResult", "ReadingResult", "LeftOutResult",
           "AdjustmentResult", "Result", "build_result"]


@dataclass(frozen=True)
class StationResult:
    """Adjusted gravity of a station.

    Attributes
    ----------
    station : str
    kind : str
        ``"fixed"``, ``"absolute"`` or ``"relative"``.
    gravity, sd : float
        Adjusted gravity and its a-posteriori standard deviation, mGal (sd 0 for a fixed station).
    absolute, absolute_sd : float or None
        The absolute value and its standard deviation, mGal.
    """
    station: str
    kind: str
    gravity: float
    sd: float
    absolute: Optional[float]
    absolute_sd: Optional[float]


@dataclass(frozen=True)
class MeterResult:
    """Scale of a meter: reading = (g - offset) * calibration - drift, calibration = 1 / (1 + scale_correction).

    Attributes
    ----------
    meter : str
    scale_correction, sd : float
        Dimensionless; 0 when not estimated.
    calibration, calibration_sd : float
        Dimensionless.
    estimated : bool
    """
    meter: str
    scale_correction: float
    sd: float
    calibration: float
    calibration_sd: float
    estimated: bool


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
        Coefficients of powers 1..degree, mGal/h^k.
    """
    segment: str
    meter: str
    degree: int
    start: object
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
        Modelled drift at the reading, mGal.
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
        Normalised residual above the threshold.
    rejected : bool
        The library refused the reading (weight too small or not finite).
    source : str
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
        A-posteriori standard deviation of unit weight, mGal.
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
    threshold : float
    notes : list of str
    rejected : list of relgrav.layout.Observation
        Observations the library refused in the last iteration.
    free_network : bool
    leave_out : str or None
    coordinates : dict of str to (float, float)
        Latitude and longitude (degrees) of the stations whose files give them.
    station_covariance : relgrav.covariance.StationCovariance
        Covariance (mGal²) and correlation of the adjusted station gravities, built on first use.
    ties : list of relgrav.covariance.AdjustedTie
        Every observed station pair with its adjusted difference and sd, built on first use.
    """
    stations: Dict[str, StationResult]
    meters: Dict[str, MeterResult]
    segments: Dict[str, SegmentResult]
    readings: List[ReadingResult]
    left_out: Optional[LeftOutResult]
    layout: object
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
    threshold: float
    notes: List[str] = field(default_factory=list)
    rejected: list = field(default_factory=list)
    reductions: object = None     # relgrav.reductions.ReductionLog: corrections and heights used
    coordinates: Dict[str, Tuple[float, float]] = field(default_factory=dict)

    @property
    def dof_library(self):
        return self.n_readings - self.n_unknowns

    @property
    def redundancy(self):
        return self.n_readings - self.n_unknowns + self.n_constraints

    @property
    def free_network(self):
        return self.layout.free

    @property
    def leave_out(self):
        return self.layout.left_out

    @property
    def flagged(self):
        """Readings whose normalised residual exceeds the threshold."""
        return [r for r in self.readings if r.flagged]

    @cached_property
    def station_covariance(self):
        from .covariance import station_covariance
        return station_covariance(self)

    @cached_property
    def ties(self):
        from .covariance import result_ties
        return result_ties(self)

    # The presentations are functions of the result; these are shortcuts.
    def station_table(self):
        from .tables import station_table
        return station_table(self)

    def meter_table(self):
        from .tables import meter_table
        return meter_table(self)

    def segment_table(self):
        from .tables import segment_table
        return segment_table(self)

    def reading_table(self, only_flagged=False):
        from .tables import reading_table
        return reading_table(self, only_flagged)

    def summary(self):
        from .report import summary
        return summary(self)

    def left_out_text(self):
        from .report import left_out_text
        return left_out_text(self)

    def report(self):
        from .report import report
        return report(self)

    def to_csv(self, path):
        from .tables import write_csv
        return write_csv(self, path)


Result = AdjustmentResult


def build_result(layout, observations, x, sd, cofactor, info, iterations, analysis, codes, rejected, unit_sd,
                 threshold, notes):
    """Assemble the typed records of an adjustment.

    Parameters
    ----------
    layout : relgrav.layout.Layout
    observations : tuple of relgrav.layout.Observation
    x, sd : numpy.ndarray
        Final unknowns and their standard deviations.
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
    unit_sd, threshold : float
    notes : list of str

    Returns
    -------
    AdjustmentResult
    """
    stations = {}
    for name, st in layout.stations.items():
        i = layout.gravity_position(name)
        g, gsd = (st.fixed, 0.0) if i is None else (x[i], sd[i])
        stations[name] = StationResult(name, st.kind, float(g), float(gsd), st.absolute, st.absolute_sd)
    meters = {}
    for m in layout.meters:
        i = layout.scale_position(m)
        if i is None:
            meters[m] = MeterResult(m, 0.0, 0.0, 1.0, 0.0, False)
        else:
            v, e = x[i], sd[i]
            meters[m] = MeterResult(m, float(v), float(e), 1.0 / (1.0 + v), float(e / (1.0 + v) ** 2), True)
    segments = {}
    for seg, sg in layout.segments.items():
        o, d = layout.offset_position(seg), layout.drift_slice(seg)
        segments[seg] = SegmentResult(seg, sg.meter, sg.degree, sg.start, float(x[o]), float(sd[o]),
                                      tuple(float(v) for v in x[d]), tuple(float(v) for v in sd[d]))
    weights = np.array([ob.weight for ob in observations], dtype=np.float64)
    a_priori = np.sqrt(unit_sd ** 2 / weights).tolist()
    nr_all = analysis[:, 3] / unit_sd
    flagged = (nr_all > threshold).tolist()
    rejected_codes = (codes == READING_REJECTED).tolist()
    readings = [ReadingResult(ob.station, ob.meter, ob.segment, ob.time, ob.hours, ob.value, sd_, ob.samples,
                              a[0], a[1], a[2], nr, a[4], a[5], fl, rj, ob.source)
                for ob, a, sd_, nr, fl, rj in zip(observations, analysis.tolist(), a_priori, nr_all.tolist(),
                                                 flagged, rejected_codes)]
    left_out = None
    if layout.left_out is not None:
        st = stations[layout.left_out]
        left_out = LeftOutResult(st.station, st.gravity, st.sd, st.absolute, st.absolute_sd,
                                 st.gravity - st.absolute, math.hypot(st.sd, st.absolute_sd))
    return AdjustmentResult(stations, meters, segments, readings, left_out, layout, observations, x, sd, cofactor,
                            iterations, info["sigma0"], info["sum_wvv"], unit_sd, info["reading_count"],
                            info["unknown_count"], info["constraint_count"], float(threshold), list(notes),
                            list(rejected))
