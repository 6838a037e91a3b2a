"""The iteration: datum checks, approximate values, Gauss-Newton iterations
through a library session, and the analysis of every reading at the end."""
import copy as _copy
import dataclasses
import datetime as _dt
import difflib
import math
from collections import defaultdict
from dataclasses import dataclass
import operator
from itertools import compress
from operator import attrgetter

import numpy as np

from . import _binding as lib
from ._collector import paused
from . import statistics as st
from .codes import E_SINGULAR, READING_REJECTED
from .covariance import packed_position
from .errors import AdjustmentError, ConvergenceError, DatumError, PlanError, SurveyError
from .layout import Layout, observation_array, observation_column
from .plan import GLOBAL_TESTS, SD_MODES, TESTS
from .results import Removal, build_result
from .session import Session

__all__ = ["adjust", "check_datum", "approximate", "reject_outliers", "apply_calibrations", "Limits", "TESTS",
           "SD_MODES", "TIME_SCALE"]
#: The library's drift unknowns are coefficients of (TIME_SCALE t)^j, t in hours.
TIME_SCALE = 24.0


@dataclass(frozen=True)
class Limits:
    """Limits of the plausibility checks; a result beyond one carries a warning.

    Attributes
    ----------
    scale_correction : float
        Largest plausible |calibration factor / reference - 1| of a meter (reference 1, or
        the factor given with its sd), dimensionless (0.01 = 1 %).
    drift_rate : float
        Largest plausible drift rate of a segment over its readings, mGal/day.
    datum_range : float
        Smallest range of known gravity among the stations of a meter whose scale is
        estimated from them, mGal.
    absolute_age : float
        Largest plausible time between an absolute measurement and the survey, days.
    """
    scale_correction: float = 0.01
    drift_rate: float = 5.0
    datum_range: float = 10.0
    absolute_age: float = 365.0


def check_datum(survey, layout, observations, notes, calibrated=(), known_given=False, numbered=None):
    """Refuse a survey whose datum or design cannot determine the unknowns.

    Every connected part of the network must reach a known station (or, with
    none known, the network must be one part), each estimated scale needs two
    known values among the stations its meter reads, and each segment readings
    at degree + 1 distinct times.

    Parameters
    ----------
    survey : relgrav.Survey
    layout : relgrav.layout.Layout
    observations : sequence of relgrav.layout.Observation
    notes : list of str
        Receives the note on a free network.
    calibrated : collection of str
        Meters whose scale correction has a calibration observation (no known values needed).
    known_given : bool
        The survey has fixed or absolute stations: it may not be adjusted as a free network.
    numbered : tuple or None
        What :func:`_reading_numbers` gives for the survey's readings, when the caller has it;
        `observations` then begin with those readings, in order.

    Raises
    ------
    DatumError
        The datum does not tie every part, or the scale of a meter.
    SurveyError
        A segment or the whole survey has too few readings.
    """
    readings = survey.readings
    (station_number, station_of), (segment_number, segment_of) = numbered or _reading_numbers(readings)
    # Union-find over the stations (nodes 0..S-1) and segments (S..) that a reading joins,
    # each distinct pair once.
    n_st = len(station_number)
    pairs = np.unique(station_of.astype(np.int64) * max(len(segment_number), 1) + segment_of)
    n_nodes = n_st + len(segment_number)
    label = _components(n_nodes, pairs // max(len(segment_number), 1), pairs % max(len(segment_number), 1) + n_st)
    nodes = [("st", n) for n in station_number] + [("seg", n) for n in segment_number]
    parts = {}
    for part, node in zip(label.tolist(), nodes):
        parts.setdefault(part, []).append(node)
    known = set(layout.known)
    untied = []
    for nodes in parts.values():
        stations = sorted(n for k, n in nodes if k == "st")
        if not known.intersection(stations):
            untied.append(stations)
    if layout.free and known_given:
        if layout.left_out is not None:
            raise DatumError(
                f"leaving out {layout.left_out} leaves no fixed or absolute station among the readings "
                "in use: the network would be free and its gravity values meaningless")
        raise DatumError("no fixed or absolute station is left among the readings in use "
                         "(their readings are all left out)")
    if layout.free:
        if len(parts) > 1:
            raise DatumError(
                f"the network falls into {len(parts)} unconnected parts and has no fixed or absolute "
                "station; a free network needs a single part: "
                + "; ".join(", ".join(p) for p in sorted(untied)))
        if layout.n_scale:
            raise DatumError(
                "scale corrections are estimated (meters " + ", ".join(layout.scaled)
                + ") but the survey has no fixed or absolute station: two known values are needed")
        notes.append("free network: datum is the mean of the approximate station values")
    elif untied:
        raise DatumError(
            "these stations are not connected by readings to any fixed or absolute station: "
            + "; ".join(", ".join(p) for p in sorted(untied)))
    for m in layout.scaled:
        if m in calibrated:
            continue
        reach = set()
        for nodes in parts.values():
            if any(k == "seg" and layout.segments[n].meter == m for k, n in nodes):
                reach.update(n for k, n in nodes if k == "st" and n in known)
        if len(reach) < 2:
            raise DatumError(
                f"meter {m}: its scale correction is estimated, which needs two known values (fixed or "
                f"absolute stations) among the stations it reads; it has {len(reach)}"
                + (f" ({', '.join(sorted(reach))})" if reach else ""))
    # Only the readings' records have a segment: the hours of each, by the readings' numbering.
    hours = _hours_by_segment(observations, segments=(segment_number, segment_of)) if numbered else \
        _hours_by_segment(observations)
    for seg, sg in layout.segments.items():
        distinct = len(set(hours[seg].tolist())) if seg in hours else 0
        if distinct < sg.degree + 1:
            raise SurveyError(
                f"segment {seg}: its offset and drift of degree {sg.degree} need readings at "
                f"{sg.degree + 1} different times at least; it has {distinct}")
    n_obs = len(observations)
    if n_obs < layout.n:
        fixes = []
        if layout.n_drift:
            fixes.append(f"fewer drift terms (--drift-degree or --segment-degree; {layout.n_drift} now)")
        if layout.n_scale:
            fixes.append("fewer scale corrections estimated (--scale)")
        fixes.append("another datum station (--fix STATION MGAL or an --absolute report)" if layout.free or
                     known_given else "a datum station (--fix STATION MGAL or an --absolute report)")
        fixes.append("more readings")
        raise SurveyError(f"{n_obs} readings cannot determine {layout.n} unknowns ({layout.n_gravity} gravity "
                          f"values, {layout.n_offset} offsets, {layout.n_drift} drift terms, {layout.n_scale} "
                          f"scales); what would make them determinable: " + ", or ".join(fixes))


def _components(n, first, second):
    """The connected part of each of nodes 0..n-1 joined by the edges (first[k], second[k]): an
    array of n part numbers, equal for the nodes of one part."""
    from scipy.sparse import coo_matrix
    from scipy.sparse.csgraph import connected_components
    graph = coo_matrix((np.ones(len(first), dtype=np.int8), (first, second)), shape=(n, n))
    return connected_components(graph, directed=False)[1]


def _numbers(names):
    """Number names in order of first occurrence: (dict of name to its number, numpy.ndarray
    of the number of every position)."""
    number = {n: k for k, n in enumerate(dict.fromkeys(names))}
    return number, np.fromiter(map(number.__getitem__, names), np.intp, len(names))


def _reading_numbers(readings):
    """The stations and the segments of `readings` numbered as :func:`_numbers` numbers them:
    ((station numbers, station of every reading), (segment numbers, segment of every reading))."""
    return _numbers(list(map(attrgetter("station"), readings))), _numbers(list(map(attrgetter("segment"), readings)))


def _observation_numbers(layout, observations, readings):
    """What :func:`_reading_numbers` gives for `readings`, from the codes of the observations made
    of them (the layout numbers the stations and the segments in order of first reading, as
    _numbers does); None when the observations have none."""
    codes = getattr(observations, "codes", None)
    if codes is None or len(codes[0]) != len(readings):
        return None
    return (({n: k for k, n in enumerate(layout.stations)}, codes[0]),
            ({n: k for k, n in enumerate(layout.segments)}, codes[1]))


def _groups(names, numbered=None):
    """Group positions by name: (dict of name to its number, in order of first occurrence;
    numpy.ndarray of the number of every position; list, per number, of the positions with
    that name in increasing order).  `numbered`: what _numbers gives for `names`, when known."""
    number, code = numbered if numbered is not None else _numbers(names)
    order = np.argsort(code, kind="stable")
    ends = np.cumsum(np.bincount(code, minlength=len(number))).tolist()
    return number, code, [order[(ends[k - 1] if k else 0):ends[k]] for k in range(len(number))]


def _hours_by_segment(observations, readings_only=False, segments=None):
    """The times (hours since the segment's start) of the observations of each segment, in the
    order of the observations: dict of segment name to numpy.ndarray of float64.  `segments`:
    what _numbers gives for the segments of the first observations (the readings' records, which
    alone have one), when known."""
    if readings_only:
        keep = list(map("reading".__eq__, observation_column(observations, "kind")))
        names = list(compress(observation_column(observations, "segment"), keep))
        hours = observation_array(observations, "hours", np.float64)[np.array(keep, dtype=bool)]
        number, _, positions = _groups(names)
        return {n: hours[positions[k]] for n, k in number.items()}
    number, _, positions = _groups(None, segments) if segments is not None else \
        _groups(observation_column(observations, "segment"))
    hours = observation_array(observations, "hours", np.float64)
    return {n: hours[positions[k]] for n, k in number.items()}


def _mean(values):
    """The mean of a non-empty float64 array, as numpy.mean makes it (numpy's sum of the values,
    divided by their count), without its checks and conversions: it is taken for every station
    and segment of a survey."""
    if not len(values):
        return float(np.mean(values))
    return float(np.add.reduce(values, axis=None) / len(values))


def approximate(survey, layout, numbered=None):
    """Approximate values: offsets and station gravity carried along the readings from the datum.

    Round by round, every segment not yet placed that reads a station of known
    value gets the mean offset of those readings, then every station not yet
    placed that a placed segment reads gets the mean of its offset-corrected
    readings.  A segment or station can only become placeable through a
    neighbour placed in the round before, so each is looked at once per
    newly placed neighbour: the time is linear in the readings.  Without a
    known station, the first reading's station starts at its reading.

    Parameters
    ----------
    survey : relgrav.Survey
    layout : relgrav.layout.Layout
    numbered : tuple or None
        What :func:`_reading_numbers` gives for the survey's readings, when the caller has it.

    Returns
    -------
    numpy.ndarray of float64
        The vector of unknowns with gravity (mGal) and offsets (mGal) filled in, zero elsewhere.
    """
    readings = survey.readings
    stations, segments = numbered or _reading_numbers(readings)
    station_number, station_of, at_station = _groups(None, stations)
    segment_number, segment_of, in_segment = _groups(None, segments)
    value = np.array(list(map(attrgetter("value"), readings)), dtype=np.float64)
    station_names, segment_names = list(station_number), list(segment_number)
    # Gravity (mGal) of the stations placed so far and offset (mGal) of the segments placed, by number.
    g, placed = np.zeros(len(station_names)), np.zeros(len(station_names), bool)
    off, set_off = np.zeros(len(segment_names)), np.zeros(len(segment_names), bool)
    new_stations = []
    for n in layout.known:
        st, k = layout.stations[n], station_number[n]
        g[k] = st.fixed if st.fixed is not None else st.absolute
        new_stations.append(k)
    if not new_stations:
        k = station_number[readings[0].station]
        g[k] = readings[0].value
        new_stations.append(k)
    placed[new_stations] = True

    def first_seen(numbers, done):
        # The numbers not yet done, once each, in the order first met.
        numbers = numbers[~done[numbers]]
        unique, first = np.unique(numbers, return_index=True)
        return unique[np.argsort(first, kind="stable")].tolist()

    while True:
        reached = segment_of[np.concatenate([at_station[k] for k in new_stations])] if new_stations else \
            np.zeros(0, np.intp)
        new_segments = first_seen(reached, set_off)
        for s in new_segments:
            own = in_segment[s]
            own = own[placed[station_of[own]]]
            off[s] = _mean(g[station_of[own]] - value[own])
        set_off[new_segments] = True
        reached = station_of[np.concatenate([in_segment[s] for s in new_segments])] if new_segments else \
            np.zeros(0, np.intp)
        new_stations = first_seen(reached, placed)
        for k in new_stations:
            own = at_station[k]
            own = own[set_off[segment_of[own]]]
            g[k] = _mean(value[own] + off[segment_of[own]])
        placed[new_stations] = True
        if not new_segments and not new_stations:
            break
    x = np.zeros(layout.n)
    for name in layout.estimated:
        k = station_number.get(name)
        x[layout.gravity_position(name)] = g[k] if k is not None and placed[k] else 0.0
    for seg in layout.segments:
        k = segment_number.get(seg)
        x[layout.offset_position(seg)] = off[k] if k is not None and set_off[k] else 0.0
    return x


def _check_determined(layout, std_devs, sigma0, redundancy):
    """A matrix that is singular in exact arithmetic can pass the inversion
    through rounding; it shows as a cofactor that is not positive (a zero
    standard deviation while sigma0 is positive) or a redundancy number
    outside 0..1."""
    bad = []
    if sigma0 > 0.0:
        bad = [name for name, sd in zip(layout.names(), std_devs) if not sd > 0.0]
    outside = np.any(~((redundancy >= -1e-6) & (redundancy <= 1.0 + 1e-6)))
    if bad or outside:
        what = ", ".join(bad[:6]) + (" ..." if len(bad) > 6 else "")
        raise SurveyError(
            "the normal equations are singular: the readings do not determine every unknown"
            + (f" (not determined: {what})" if bad else " (redundancy numbers outside 0..1)"))


def check_known_stations(survey):
    """Refuse a fixed or absolute station that no reading names (a typo, or a report of another survey).

    Parameters
    ----------
    survey : relgrav.Survey

    Raises
    ------
    DatumError
        Naming the station and the nearest station names that readings do name.
    """
    named = dict.fromkeys(map(attrgetter("station"), survey.readings))
    for name, station in survey.stations.items():
        if station.kind == "relative" or name in named:
            continue
        near = difflib.get_close_matches(name, list(named), n=3, cutoff=0.5)
        what = "held fixed" if station.kind == "fixed" else f"given an absolute value ({station.source or 'report'})"
        raise DatumError(f"station {name} is {what} but no reading names it"
                         + (f"; nearest names: {', '.join(near)}" if near else ""))


def _active(survey):
    """The survey as the adjustment sees it: a shallow view whose readings are those in use, with
    the readings of a meter of fixed calibration factor multiplied by it, and meters whose factor
    has an sd estimated.  Returns the view and every reading (left-out ones too) as scaled."""
    view = _copy.copy(survey)
    view.meters = {n: dataclasses.replace(m, estimate_scale=m.estimate_scale or (
        m.factor is not None and m.factor_sd is not None)) for n, m in survey.meters.items()}
    fixed = {n: m.factor for n, m in survey.meters.items() if m.factor is not None and m.factor_sd is None}
    everything = survey.readings
    if fixed:
        meter_of = {n: sg.meter for n, sg in survey.segments.items()}
        everything = []
        for r in survey.readings:
            f = fixed.get(meter_of[r.segment])
            everything.append(r if f is None else dataclasses.replace(r, value=r.value * f, sd=r.sd * f))
    view.readings = list(compress(everything, map(operator.not_, map(attrgetter("left_out"), everything))))
    return view, everything


def _std_devs(cofactor, drift_powers, n, scale):
    """scale * sqrt(Q_ii) in the host's units (drift rows from the library's (24 t)^j units)."""
    q = cofactor[[packed_position(i, i) for i in range(n)]].astype(np.float64)
    host = q * (TIME_SCALE ** (2 * drift_powers[:n].astype(np.float64)))
    return scale * np.sqrt(np.maximum(host, 0.0))


def _warnings(survey, layout, observations, x, calibrated, limits, numbered=None):
    """The plausibility warnings of an adjustment.  `numbered`: what :func:`_reading_numbers` gives
    for the survey's readings, when the caller has it; `observations` then begin with those readings."""
    out = []
    for m in layout.meters:
        meter = survey.meters[m]
        i = layout.scale_position(m)
        if i is None:
            continue
        reference = meter.factor if m in calibrated else 1.0
        change = (1.0 + x[i]) / reference - 1.0
        if abs(change) > limits.scale_correction:
            out.append(f"meter {m}: calibration factor {1.0 + x[i]:.6f} differs from {reference:g} by "
                       f"{change * 100:+.3g} %, more than {limits.scale_correction * 100:g} %")
        if m not in calibrated:
            known = {st for st, mt, kind in zip(observation_column(observations, "station"),
                                                observation_column(observations, "meter"),
                                                observation_column(observations, "kind"))
                     if mt == m and kind == "reading"}
            values = [layout.stations[n].fixed if layout.stations[n].fixed is not None
                      else layout.stations[n].absolute for n in known if n in layout.known]
            span = max(values) - min(values) if values else 0.0
            if span < limits.datum_range:
                out.append(f"meter {m}: its scale correction is estimated from known stations spanning "
                           f"{span:.3f} mGal, less than {limits.datum_range:g} mGal")
    hours = _hours_by_segment(observations, segments=numbered[1]) if numbered else \
        _hours_by_segment(observations, readings_only=True)
    for seg, sg in layout.segments.items():
        if not sg.degree:
            continue
        d = x[layout.drift_slice(seg)]
        t = hours.get(seg, np.zeros(0))
        rate = sum(j * d[j - 1] * t ** (j - 1) for j in range(1, sg.degree + 1))
        worst = float(np.max(np.abs(rate))) * 24.0 if t.size else 0.0
        if worst > limits.drift_rate:
            out.append(f"segment {seg}: drift rate up to {worst:.3g} mGal/day over its readings, more than "
                       f"{limits.drift_rate:g} mGal/day")
    dated = [name for name in layout.stations if survey.stations[name].absolute is not None
             and isinstance(survey.stations[name].date, _dt.date)]
    # The survey's first and last day, looked for only when an absolute value carries a date.
    dates = sorted({t.date() for t in map(attrgetter("time"), survey.readings)
                    if isinstance(t, _dt.datetime)}) if dated else []
    if dates:
        for name in dated:
            station = survey.stations[name]
            day = station.date.date() if isinstance(station.date, _dt.datetime) else station.date
            gap = min(abs((day - d).days) for d in (dates[0], dates[-1]))
            if dates[0] <= day <= dates[-1]:
                gap = 0
            if gap > limits.absolute_age:
                out.append(f"station {name}: its absolute value is dated {day.isoformat()}, {gap} days from the "
                           f"survey, more than {limits.absolute_age:g}")
    return out


def adjust(survey, tolerance=1e-6, max_iterations=20, unit_sd=None, leave_out=None, progress=None,
           alpha=0.05, alpha0=0.001, test="w", sd_mode="larger", limits=None, exclusions=(),
           unread_datum="error", timings=None, global_test="upper"):
    """Adjust a survey, test it and analyse every reading; see :meth:`relgrav.Survey.adjust`.

    Parameters
    ----------
    alpha : float
        Significance level of the global (chi-square) test of the variance factor.
    alpha0 : float
        Significance level of the test of each reading.
    test : str
        ``"w"`` (w-test, a-priori sigma) or ``"tau"`` (Pope's tau test, a-posteriori sigma0).
    sd_mode : str
        Standard deviations of the results: ``"larger"`` (the larger of sigma0 and unit_sd: a small
        sigma0 does not shrink the datum's uncertainty below what the a-priori sds allow; the
        default), ``"a-posteriori"`` (sigma0 sqrt(Q_ii)) or ``"a-priori"`` (unit_sd sqrt(Q_ii)).
    limits : Limits or None
        Limits of the plausibility checks.
    exclusions : sequence of str
        The exclusion rules applied to the survey, carried into the result for the report.
    unread_datum : str
        A fixed or absolute station that no reading names: ``"error"`` (a typo, or a report of
        another survey) or ``"note"`` (a survey of a campaign that did not visit it).
    timings : dict or None
        When given, receives the seconds spent in each phase (layout, approximate,
        readings, solve, model, analysis, result).
    global_test : str
        ``"upper"`` (the default): the global test fails only when T is above its upper bound;
        T below the lower bound says the a-priori sds are pessimistic, which makes no value
        wrong (the sds are scaled by the larger of sigma0 and the a-priori sd).
        ``"two-sided"``: T below the lower bound fails too.

    Returns
    -------
    relgrav.AdjustmentResult
    """
    # The observation and result records hold no reference cycles; the cyclic collector would
    # walk the growing heap again and again while a million of them are built.
    with paused():
        return _adjust(survey, tolerance, max_iterations, unit_sd, leave_out, progress, alpha, alpha0, test,
                       sd_mode, limits, exclusions, unread_datum, timings, global_test)


def _adjust(survey, tolerance, max_iterations, unit_sd, leave_out, progress, alpha, alpha0, test, sd_mode,
            limits, exclusions, unread_datum, timings, global_test):
    import time
    clock = time.perf_counter
    spent = timings if timings is not None else {}

    def phase(name, t0):
        spent[name] = spent.get(name, 0.0) + clock() - t0
        return clock()

    if test not in TESTS:
        raise SurveyError(f"test {test!r}: choose one of {', '.join(TESTS)}")
    if sd_mode not in SD_MODES:
        raise SurveyError(f"sd mode {sd_mode!r}: choose one of {', '.join(SD_MODES)}")
    if global_test not in GLOBAL_TESTS:
        raise SurveyError(f"global test {global_test!r}: choose one of {', '.join(GLOBAL_TESTS)}")
    alpha, alpha0 = st._check_probability(alpha, "alpha"), st._check_probability(alpha0, "alpha0")
    limits = limits or Limits()
    t = clock()
    tol, max_it = float(tolerance), int(max_iterations)
    if not survey.readings:
        raise SurveyError("the survey has no readings")
    if unread_datum == "error":
        check_known_stations(survey)
    active, everything = _active(survey)
    if not active.readings:
        raise SurveyError(f"all {len(survey.readings)} readings are left out")
    layout = Layout.of(active, leave_out)
    notes = list(survey.notes) + list(layout.notes)
    observations, unit_sd = layout.observations(active, unit_sd)
    calibrated = {m: active.meters[m] for m in layout.scaled if active.meters[m].factor_sd is not None}
    observations = observations + tuple(layout.calibration_observation(m, mt.factor, mt.factor_sd, unit_sd)
                                        for m, mt in calibrated.items())
    known_given = any(s.kind != "relative" for s in survey.stations.values())
    numbered = _observation_numbers(layout, observations, active.readings) or _reading_numbers(active.readings)
    check_datum(active, layout, observations, notes, calibrated, known_given, numbered)
    used = list(map(operator.not_, map(attrgetter("left_out"), everything)))
    left = [(k, layout.observation_of(everything[k], unit_sd, survey.stations[everything[k].station].fixed))
            for k in compress(range(len(everything)), map(operator.not_, used))]
    in_use = list(compress(range(len(everything)), used))
    t = phase("layout", t)
    x0 = approximate(active, layout, numbered)
    for m, mt in calibrated.items():
        x0[layout.scale_position(m)] = mt.factor - 1.0
    t = phase("approximate", t)
    with lib.library_lock:
        session = Session(layout, observations)
        session.unknowns[:] = x0
        change = math.inf
        rejected = []
        for iteration in range(1, max_it + 1):
            session.start(iteration)
            rejected = session.add_observations()
            if layout.free:
                session.add_datum_rows()
            t = phase("readings", t)
            try:
                info = session.solve()
            except AdjustmentError as exc:
                if exc.code == E_SINGULAR:
                    raise SurveyError(
                        "the normal equations are singular: the readings do not determine every unknown "
                        "(a drift segment with too few distinct readings or revisits for its drift degree, "
                        f"or a station without a tie); {exc}") from exc
                raise
            t = phase("solve", t)
            inc = session.increments
            change = float(np.max(np.abs(inc[layout.gravity_and_offset_slice]), initial=0.0))
            change = session.largest_model_change(change)
            t = phase("model", t)
            if progress:
                progress(iteration, change, info["sigma0"])
            if change < tol:
                break
        else:
            raise ConvergenceError(
                f"no convergence after {max_it} iterations: the largest change of a modelled reading "
                f"was still {change:.3g} mGal (tolerance {tol:g})")
        # The session ends with this adjustment and nothing else holds its arrays: the result takes
        # them as they are (a copy of a national survey's 20 MB inverse and its analysis is a tenth
        # of a second of fresh memory on a virtual machine).
        analysis, codes = session.analyse()
        _check_determined(layout, session.std_devs, info["sigma0"], analysis[:, 2])
        # Left-out readings: their misclosure at the final unknowns is a predicted residual.  The
        # layout placed them, so every index lies within the unknowns the readings in use name and
        # TAVANA cannot refuse the row (which would lock the adjustment).
        left_rows = np.full((len(left), 6), np.nan)
        limits_of = (layout.n_gravity, layout.n_offset, layout.n_scale, layout.n_drift)
        for k, (_, ob) in enumerate(left):
            if ob is None or not all(0 <= i <= top for i, top in zip(
                    (ob.gravity_index, ob.offset_index, ob.scale_index, ob.drift_index), limits_of)):
                continue
            a = lib.tavana(ob.descriptor, ob.value, ob.weight, session.drift_powers, session.unknowns,
                           session.normal_matrix)
            if a["code"] == 0:
                left_rows[k, :3] = a["drift_sum"], a["misclosure"], a["redundancy"]
        x, cofactor, powers = session.unknowns, session.normal_matrix, session.drift_powers
        sd_library = session.std_devs
        del session
    t = phase("analysis", t)
    r = info["reading_count"] - info["unknown_count"] + info["constraint_count"]
    gt = st.global_test(info["sum_wvv"], unit_sd, max(r, 0), alpha)
    sigma0 = gt.sigma0
    scale = {"a-posteriori": sigma0, "a-priori": unit_sd,
             "larger": max(sigma0, unit_sd) if math.isfinite(sigma0) else unit_sd}[sd_mode]
    if not math.isfinite(scale):
        scale = unit_sd
        notes.append("no redundancy: the standard deviations are a-priori")
    sd = _std_devs(cofactor, powers, layout.n, scale)
    n_in = len(observations)
    weights = np.concatenate([observation_array(observations, "weight", np.float64),
                              np.array([ob.weight if ob else 1.0 for _, ob in left], dtype=np.float64)])
    nr = np.concatenate([analysis[:, 3], st.predicted_residual_statistic(left_rows[:, 1], weights[n_in:],
                                                                        left_rows[:, 2])])
    red = np.concatenate([analysis[:, 2], np.full(len(left), np.nan)])
    mask = np.concatenate([np.zeros(n_in, bool), np.ones(len(left), bool)])
    nr[:n_in][codes == READING_REJECTED] = np.nan
    if test == "w":
        rt = st.w_test(nr, unit_sd, red, alpha0, left_out=mask)
    elif r >= 2 and sigma0 > 0:
        rt = st.tau_test(nr, sigma0, r, red, alpha0, left_out=mask)
    else:
        rt = st.ReadingTest("tau", np.full(nr.shape, np.nan), math.nan, alpha0,
                            np.full(nr.shape, st.Verdict.NOT_EVALUATED.value, dtype=object))
        notes.append(f"the tau test needs a redundancy of 2 and sigma0 > 0 (redundancy {r})")
    # What the readers noticed (a clock set back, say) and the plausibility of the result.
    warnings = list(getattr(survey, "warnings", ())) + _warnings(active, layout, observations, x, calibrated, limits,
                                                                 numbered)
    result = build_result(layout, observations, x, sd, cofactor, info, iteration, analysis, codes,
                          [observations[i] for i in rejected], unit_sd, notes,
                          left=[(everything[k], k, ob, row) for (k, ob), row in zip(left, left_rows)],
                          in_use=in_use, global_test=gt,
                          reading_test=rt, sd_mode=sd_mode, warnings=warnings, exclusions=list(exclusions),
                          factors={n: (m.factor, m.factor_sd) for n, m in survey.meters.items()},
                          segment_meters={n: sg.meter for n, sg in survey.segments.items()},
                          global_sides=global_test, sd_scale=scale,
                          sigma0_library=info["sigma0"], sd_library=sd_library,
                          reductions=getattr(survey, "reductions", None),
                          input_notes=getattr(survey, "input_notes", None) or (),
                          coordinates={n: c for n, c in getattr(survey, "coordinates", {}).items()
                                       if n in layout.stations})
    phase("result", t)
    return result


def reject_outliers(survey, max_removals=10, log=None, **options):
    """Adjust, leave out the reading with the largest statistic above its critical value, and repeat.

    The survey is changed in place: each removed reading gets its ``left_out`` reason.  The loop
    stops when no reading is flagged, after `max_removals` removals, or before a removal that would
    leave an unknown undetermined or no datum (the previous result is kept, with a note).
    Absolute and calibration pseudo-readings are never removed.

    Parameters
    ----------
    survey : relgrav.Survey
    max_removals : int
    log : callable or None
        Called with a line of text per step.
    **options
        As for :func:`adjust`.

    Returns
    -------
    relgrav.AdjustmentResult
        The last adjustment; its ``removals`` list every step.
    """
    result = adjust(survey, **options)
    removals = []
    while True:
        candidates = [(rr.statistic, k) for k, rr in enumerate(result.readings)
                      if rr.kind == "reading" and not rr.left_out and rr.verdict == st.Verdict.FLAGGED.value]
        if not candidates:
            break
        if len(removals) >= max_removals:
            result.notes.append(f"outlier rejection stopped after {max_removals} removals with "
                                f"{len(candidates)} readings still flagged")
            break
        stat, k = max(candidates)
        rr = result.readings[k]
        reading = survey.readings[rr.index]
        step = len(removals) + 1
        reading.left_out = f"removed at step {step} ({result.test} {stat:.3f} > {result.critical:.3f})"
        try:
            nxt = adjust(survey, **options)
        except (SurveyError, ConvergenceError) as exc:
            reading.left_out = ""
            result.notes.append(f"outlier rejection stopped before removing {rr.station} {rr.source} "
                                f"({result.test} {stat:.2f}): {exc}")
            break
        removals.append(Removal(step, rr.station, rr.meter, rr.time, rr.source, result.test, float(stat),
                                float(result.critical)))
        if log:
            log(f"step {step}: left out {rr.station} {rr.meter} {rr.source} ({result.test} {stat:.3f} > "
                f"{result.critical:.3f})")
        result = nxt
    return dataclasses.replace(result, removals=removals)


def apply_calibrations(survey, calibrations):
    """Give meters their known calibration factors.

    Parameters
    ----------
    survey : relgrav.Survey
    calibrations : sequence of (str, float, float or None)
        Meter, factor F (dimensionless) and its sd (None holds F fixed).

    Raises
    ------
    PlanError
        A meter the survey does not have (a usage error).
    """
    for meter, factor, sd in calibrations:
        if meter not in survey.meters:
            near = difflib.get_close_matches(meter, list(survey.meters), n=3, cutoff=0.4)
            raise PlanError(f"--calibration {meter}: no meter {meter}"
                            + (f"; nearest: {', '.join(near)}" if near else ""))
        survey.set_calibration(meter, factor, sd)
