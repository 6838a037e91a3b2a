"""The iteration: datum checks, approximate values, Gauss-Newton iterations
through a library session, and the analysis of every reading at the end."""
import math
from collections import defaultdict

import numpy as np

from . import _binding as lib
from .codes import E_SINGULAR
from .errors import AdjustmentError, ConvergenceError, DatumError, SurveyError
from .layout import Layout
from .results import build_result
from .session import Session

__all__ = ["adjust", "check_datum", "approximate"]


def check_datum(survey, layout, observations, notes):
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

    Raises
    ------
    DatumError
        The datum does not tie every part, or the scale of a meter.
    SurveyError
        A segment or the whole survey has too few readings.
    """
    parent = {}

    def find(x):
        parent.setdefault(x, x)
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for station, segment in dict.fromkeys((r.station, r.segment) for r in survey.readings):
        a, b = find(("st", station)), find(("seg", segment))
        if a != b:
            parent[a] = b
    parts = {}
    for node in list(parent):
        parts.setdefault(find(node), []).append(node)
    known = set(layout.known)
    untied = []
    for nodes in parts.values():
        stations = sorted(n for k, n in nodes if k == "st")
        if not known.intersection(stations):
            untied.append(stations)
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
        reach = set()
        for nodes in parts.values():
            if any(k == "seg" and layout.segments[n].meter == m for k, n in nodes):
                reach.update(n for k, n in nodes if k == "st" and n in known)
        if len(reach) < 2:
            raise DatumError(
                f"meter {m}: its scale correction is estimated, which needs two known values (fixed or "
                f"absolute stations) among the stations it reads; it has {len(reach)}"
                + (f" ({', '.join(sorted(reach))})" if reach else ""))
    times = defaultdict(set)
    for ob in observations:
        times[ob.segment].add(ob.hours)
    for seg, sg in layout.segments.items():
        if len(times[seg]) < sg.degree + 1:
            raise SurveyError(
                f"segment {seg}: its offset and drift of degree {sg.degree} need readings at "
                f"{sg.degree + 1} different times at least; it has {len(times[seg])}")
    n_obs = len(survey.readings) + len(layout.absolute)
    if n_obs < layout.n:
        raise SurveyError(f"{n_obs} readings cannot determine {layout.n} unknowns")


def approximate(survey, layout):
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

    Returns
    -------
    numpy.ndarray of float64
        The vector of unknowns with gravity (mGal) and offsets (mGal) filled in, zero elsewhere.
    """
    by_segment, by_station = defaultdict(list), defaultdict(list)
    for r in survey.readings:
        by_segment[r.segment].append(r)
        by_station[r.station].append(r)
    g = {}
    for n in layout.known:
        st = layout.stations[n]
        g[n] = st.fixed if st.fixed is not None else st.absolute
    if not g:
        g[survey.readings[0].station] = survey.readings[0].value
    off = {}
    new_stations = list(g)
    while True:
        candidates = dict.fromkeys(r.segment for n in new_stations for r in by_station[n] if r.segment not in off)
        new_segments = []
        for seg in candidates:
            ties = [g[r.station] - r.value for r in by_segment[seg] if r.station in g]
            off[seg] = float(np.mean(ties))
            new_segments.append(seg)
        candidates = dict.fromkeys(r.station for s in new_segments for r in by_segment[s] if r.station not in g)
        new_stations = []
        for name in candidates:
            vals = [r.value + off[r.segment] for r in by_station[name] if r.segment in off]
            g[name] = float(np.mean(vals))
            new_stations.append(name)
        if not new_segments and not new_stations:
            break
    x = np.zeros(layout.n)
    for name in layout.estimated:
        x[layout.gravity_position(name)] = g.get(name, 0.0)
    for seg in layout.segments:
        x[layout.offset_position(seg)] = off.get(seg, 0.0)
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


def adjust(survey, tolerance=1e-6, max_iterations=20, threshold=3.0, unit_sd=None, leave_out=None,
           progress=None, timings=None):
    """Adjust a survey; see :meth:`relgrav.Survey.adjust` for the parameters.

    Parameters
    ----------
    timings : dict or None
        When given, receives the seconds spent in each phase (layout, approximate,
        readings, solve, model, analysis, result).

    Returns
    -------
    relgrav.AdjustmentResult
    """
    import time
    clock = time.perf_counter
    spent = timings if timings is not None else {}

    def phase(name, t0):
        spent[name] = spent.get(name, 0.0) + clock() - t0
        return clock()

    t = clock()
    tol, max_it = float(tolerance), int(max_iterations)
    layout = Layout.of(survey, leave_out)
    notes = list(survey.notes) + list(layout.notes)
    observations, unit_sd = layout.observations(survey, unit_sd)
    check_datum(survey, layout, observations, notes)
    t = phase("layout", t)
    x0 = approximate(survey, layout)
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
        analysis, codes = session.analyse()
        analysis, codes = analysis.copy(), codes.copy()
        t = phase("analysis", t)
        _check_determined(layout, session.std_devs, info["sigma0"], analysis[:, 2])
        result = build_result(layout, observations, session.unknowns.copy(), session.std_devs.copy(),
                              session.normal_matrix.copy(), info, iteration, analysis, codes,
                              [observations[i] for i in rejected], unit_sd, threshold, notes)
    result.warnings.extend(getattr(survey, "warnings", ()))
    phase("result", t)
    return result
