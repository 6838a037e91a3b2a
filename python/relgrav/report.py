"""The text report of an adjustment result."""
import math

from .reductions import report_section
from .tables import meter_table, reading_table, segment_table, station_table

__all__ = ["summary", "left_out_text", "covariance_text", "report"]

CORRELATION_MATRIX_LIMIT = 20   # stations up to which the report prints the whole correlation triangle


def summary(result):
    """Counts, degrees of freedom, sigma0 and notes as lines of text.

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    str
    """
    r = result
    lines = [f"iterations: {r.iterations}",
             f"readings (with absolute pseudo-readings): {r.n_readings}, unknowns: {r.n_unknowns}, "
             f"datum rows: {r.n_constraints}",
             f"degrees of freedom (library: readings - unknowns): {r.dof_library}",
             f"redundancy (readings - unknowns + datum rows): {r.redundancy}",
             f"a-priori sd of unit weight: {r.unit_sd * 1000.0:.2f} µGal",
             f"sigma0 (a-posteriori sd of unit weight): {r.sigma0 * 1000.0:.2f} µGal, "
             f"a-posteriori / a-priori: {r.sigma0 / r.unit_sd:.3f}",
             f"flagged readings (normalised residual > {r.threshold:g}): {len(r.flagged)}"]
    if r.rejected:
        lines.append(f"rejected readings (not finite or weight too small): {len(r.rejected)}")
    lines += [f"note: {n}" for n in r.notes]
    return "\n".join(lines)


def left_out_text(result):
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


def covariance_text(result, limit=CORRELATION_MATRIX_LIMIT):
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
            cells = " ".join(f"{round(100.0 * sc.correlation[keep[i], keep[j]]):4d}" for j in range(i))
            lines.append(f"  {n.ljust(width)} {cells}".rstrip())
    else:
        pairs = [(sc.correlation[keep[i], keep[j]], names[i], names[j])
                 for i in range(len(names)) for j in range(i)]
        pairs = sorted((p for p in pairs if math.isfinite(p[0])), key=lambda p: -abs(p[0]))[:limit]
        lines.append(f"Correlations of the adjusted gravities: the {len(pairs)} strongest of "
                     f"{len(names) * (len(names) - 1) // 2} pairs (all in the CSV table)")
        lines += [f"  {a}-{b}  {rho:+.3f}" for rho, a, b in pairs]
    return "\n".join(lines)


def report(result):
    """The whole report: summary, stations, meters, segments and flagged readings.

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    str
    """
    flagged = result.flagged
    parts = ["relgrav adjustment report", "", summary(result), "", str(station_table(result)), "",
             str(meter_table(result)), "", str(segment_table(result)), "",
             str(reading_table(result, only_flagged=True)) if flagged else "No flagged readings."]
    if result.left_out:
        parts += ["", left_out_text(result)]
    parts += report_section(result)
    parts += ["", covariance_text(result)]
    return "\n".join(parts) + "\n"
