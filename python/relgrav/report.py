"""The text report of an adjustment result."""
from .reductions import report_section
from .tables import meter_table, reading_table, segment_table, station_table

__all__ = ["summary", "left_out_text", "report"]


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
    return "\n".join(parts) + "\n"
