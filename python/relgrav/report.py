"""The text report of an adjustment result: the verdicts and warnings first, then the details."""
import math
from typing import List

import numpy as np

from ._record_columns import reading_array, reading_column, reading_records
from .reductions import report_section
from .tables import close_to_critical, meter_table, reading_table, segment_table, station_table, time_text

from ._types import AdjustmentResult
from .tables import Table

__all__ = ["verdict_lines", "summary", "left_out_text", "removals_text", "station_summary_table",
           "covariance_text", "report"]

CORRELATION_MATRIX_LIMIT = 20   # stations up to which the report prints the whole correlation triangle


def _percent(p):
    return f"{p * 100:g} %"


def _near_critical(result, critical) -> bool:
    """True when the statistic of one of the result's readings is close to `critical` (close_to_critical).

    The statistics are screened all at once by the same test in floating point, and only the few
    it finds are asked, so that a million readings are not a million calls (nor a million records).
    """
    try:
        stat = reading_array(result, "statistic")
    except (TypeError, ValueError):         # a statistic that is not a number: ask each
        return any(close_to_critical(s, critical) for s in reading_column(result, "statistic"))
    with np.errstate(invalid="ignore"):
        near = np.flatnonzero(np.abs(np.abs(stat) - float(critical)) < 0.01) if critical is not None else []
    return any(close_to_critical(rd.statistic, critical) for rd in reading_records(result, np.asarray(near).tolist()))


def verdict_lines(result: "AdjustmentResult") -> List[str]:
    """The verdict of the adjustment, its tests and the plausibility warnings, as lines of text.

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    list of str
    """
    return _verdict_lines(result, result.left_out_readings)


def _verdict_lines(result, left) -> List[str]:
    """verdict_lines, with the readings left out (`left`) already picked."""
    r = result
    gt = r.global_test
    failures = r.failures
    if failures:
        first = "FAILED: " + "; ".join(failures)
    elif r.redundancy <= 0:
        first = "passed, but nothing is tested: the redundancy is 0, so no reading and no sd is controlled"
    else:
        first = "passed"
    lines = ["verdict: " + first]
    if gt is not None:
        if gt.verdict.value == "not evaluated":
            lines.append("global test: not evaluated (no redundancy)")
        else:
            where = "within" if gt.passed else ("below" if gt.side == "low" else "above")
            ratio = f"sigma0 / a-priori = {math.sqrt(gt.variance_factor):.3g}"
            if gt.passed:
                outcome = "passed"
            elif r.global_failed:
                outcome = "FAILED, " + ratio + (" (a-priori sds too optimistic, or gross errors)" if gt.side == "high"
                                                else " (a-priori sds too pessimistic)")
            else:
                outcome = (f"passed (only T above {gt.upper:.1f} fails); note: the a-priori sds are pessimistic, "
                           + ratio)
            lines.append(f"global test: T = sum((v/sd)^2) = {gt.statistic:.2f} {where} [{gt.lower:.1f}, {gt.upper:.1f}] "
                         f"of chi-square({gt.dof}) at alpha {_percent(gt.alpha)}: " + outcome)
    counts = r._verdicts_in_use          # what the verdict above counted
    left_flagged = sum(rd.verdict == "flagged" for rd in left)
    name = "w-test (a-priori sigma)" if r.test == "w" else "tau test (a-posteriori sigma0)"
    near = _near_critical(r, r.critical)
    crit = f"critical value {r.critical:.{3 if near else 2}f}" if math.isfinite(r.critical) else "not evaluated"
    lines.append(f"{name} of each reading at alpha0 {_percent(r.alpha0)}, {crit}: "
                 f"{counts.get('flagged', 0)} flagged, {counts.get('passed', 0)} passed, "
                 f"{counts.get('not controlled', 0)} not controlled, {counts.get('not evaluated', 0)} not evaluated"
                 + (f"; {len(left)} left out, {left_flagged} of them flagged by their predicted residual"
                    if left else ""))
    lines += [f"warning: {w}" for w in r.warnings]
    lines += [f"note: {n}" for n in r.input_notes]
    return lines


def summary(result: "AdjustmentResult") -> str:
    """Counts, degrees of freedom, sigma0 and notes as lines of text.

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    str
    """
    r = result
    ratio = r.sigma0 / r.unit_sd

    def ugal(v, digits=2):
        return f"{v * 1000.0:.{digits}f} µGal" if math.isfinite(v) else "undefined"
    lines = [f"iterations: {r.iterations}",
             f"readings (with pseudo-readings): {r.n_readings}, unknowns: {r.n_unknowns}, "
             f"datum rows: {r.n_constraints}",
             f"redundancy (readings - unknowns + datum rows): {r.redundancy}",
             f"a-priori sd of unit weight: {r.unit_sd * 1000.0:.2f} µGal",
             f"sigma0 (a-posteriori sd of unit weight, over the redundancy): {ugal(r.sigma0)}, "
             f"a-posteriori / a-priori: " + (f"{ratio:.3f}" if math.isfinite(ratio) else "undefined"),
             f"library's sigma0 (over readings - unknowns = {r.dof_library}): "
             + (ugal(r.sigma0_library) if r.dof_library > 0 else "undefined"),
             f"standard deviations of the results: {r.sd_mode}"
             + {"a-posteriori": " (scaled by sigma0)", "a-priori": " (scaled by the a-priori sd of unit weight)",
                "larger": " (scaled by the larger of sigma0 and the a-priori sd)"}.get(r.sd_mode, "")]
    if r.rejected:
        lines.append(f"rejected readings (not finite or weight too small): {len(r.rejected)}")
    lines += [f"note: {n}" for n in r.notes]
    if r.exclusions:
        lines.append("exclusion rules:")
        lines += [f"  {e}" for e in r.exclusions]
    return "\n".join(lines)


def removals_text(result: "AdjustmentResult") -> str:
    """The steps of an outlier rejection ("" when none), with a left-out station's difference after it.

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    str
    """
    if not result.removals:
        return ""
    lines = [f"Outlier rejection: {len(result.removals)} readings left out"]
    for m in result.removals:
        lines.append(f"  step {m.step}: {m.station} {m.meter} {time_text(m.time)} {m.source}: {m.test} {m.statistic:.3f} "
                     f"> {m.critical:.3f}")
    lo = result.left_out
    if lo is not None:
        lines.append(f"  after the rejection, {lo.station}: adjusted - absolute = {lo.difference * 1000.0:+.1f} µGal "
                     f"± {lo.difference_sd * 1000.0:.1f} µGal")
    return "\n".join(lines)


def station_summary_table(result: "AdjustmentResult") -> "Table":
    """The tests of every station's readings: largest statistic, readings flagged, sd (µGal), readings left out.

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    relgrav.tables.Table
    """
    from .tables import Table
    rows = [(s.station, s.largest, s.flagged, s.sd * 1000.0, s.left_out) for s in result.station_summary.values()]
    return Table(f"Tests by station (largest {result.test} statistic, readings flagged, sd in µGal, readings left out)",
                 ["station", "largest", "flagged", "sd", "left_out"], rows, {"largest": ".2f", "sd": ".1f"})


def left_out_text(result: "AdjustmentResult") -> str:
    """The comparison of a left-out absolute station ("" when none), µGal.

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    str
    """
    lo = result.left_out
    if lo is None:
        return ""
    return (f"Left-out absolute station {lo.station}:\n"
            f"  adjusted  {lo.adjusted:.4f} mGal ± {lo.adjusted_sd * 1000.0:.1f} µGal\n"
            f"  absolute  {lo.absolute:.4f} mGal ± {lo.absolute_sd * 1000.0:.1f} µGal\n"
            f"  adjusted - absolute = {lo.difference * 1000.0:+.1f} µGal "
            f"± {lo.difference_sd * 1000.0:.1f} µGal")


def covariance_text(result: "AdjustmentResult", limit: int = CORRELATION_MATRIX_LIMIT) -> str:
    """The compact section on ties and correlations: one line per adjusted tie, and the
    correlations of the adjusted gravities as a triangle in percent (up to `limit` stations)
    or as the `limit` strongest pairs.  The CSV tables hold them in full.

    Parameters
    ----------
    result : relgrav.AdjustmentResult
    limit : int

    Returns
    -------
    str
    """
    ties = result.ties
    lines = [f"Adjusted ties: g(to) - g(from) in mGal ± sd in µGal, (n) times read in succession; {len(ties)} ties"]
    cells = [f"{t.from_station}-{t.to_station} ({t.count}) {t.difference_mgal:+.4f} ± {t.sd_ugal:.1f}" for t in ties]
    width = max((len(c) for c in cells), default=0)
    for k in range(0, len(cells), 3):
        lines.append("  " + "   ".join(c.ljust(width) for c in cells[k:k + 3]).rstrip())
    sc = result.station_covariance
    keep = [k for k, n in enumerate(sc.stations) if sc.covariance[k, k] > 0.0]
    names = [sc.stations[k] for k in keep]
    lines.append("")
    if len(names) < 2:
        lines.append("Correlations of the adjusted gravities: fewer than two stations with a variance")
    elif len(names) <= limit:
        width = max(len(n) for n in names)
        lines.append("Correlations of the adjusted gravities (percent; lower triangle)")
        for i, n in enumerate(names):
            row = " ".join(f"{round(100.0 * sc.correlation[keep[i], keep[j]]):4d}" for j in range(i))
            lines.append(f"  {n.ljust(width)} {row}".rstrip())
    else:
        # The strongest of n(n-1)/2 pairs without sorting them all: the pairs at least as strong as
        # the limit-th by partition, then those few in order (ties in triangle order, as a stable sort).
        rows, cols = np.tril_indices(len(names), -1)
        rho = sc.correlation[np.asarray(keep)[rows], np.asarray(keep)[cols]]
        finite = np.flatnonzero(np.isfinite(rho))
        strength = -np.abs(rho[finite])
        if finite.size > limit:
            kth = np.partition(strength, limit - 1)[limit - 1]
            finite = finite[strength <= kth]          # every pair as strong as the limit-th, ties too
        take = finite[np.lexsort((finite, -np.abs(rho[finite])))][:limit]
        pairs = [(float(rho[k]), names[rows[k]], names[cols[k]]) for k in take]
        lines.append(f"Correlations of the adjusted gravities: the {len(pairs)} strongest of "
                     f"{len(names) * (len(names) - 1) // 2} pairs (all in the CSV table)")
        lines += [f"  {a}-{b}  {rho:+.3f}" for rho, a, b in pairs]
    return "\n".join(lines)


def report(result: "AdjustmentResult") -> str:
    """The whole report: verdicts and warnings, summary, stations, tests by station, meters, segments,
    flagged and left-out readings, the steps of an outlier rejection and a left-out station.

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    str
    """
    flagged = result.flagged
    left = result.left_out_readings
    parts = ["relgrav adjustment report", ""] + _verdict_lines(result, left) + ["", summary(result), "",
             str(station_table(result)), "", str(station_summary_table(result)), "",
             str(meter_table(result)), "", str(segment_table(result)), "",
             str(reading_table(result, only_flagged=True)) if flagged else "No flagged readings."]
    if left:
        parts += ["", str(reading_table(result, only_left_out=True))]
    if result.removals:
        parts += ["", removals_text(result)]
    if result.left_out:
        parts += ["", left_out_text(result)]
    parts += report_section(result)
    parts += ["", covariance_text(result)]
    return "\n".join(parts) + "\n"
