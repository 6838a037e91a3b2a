"""Cross-validation of the datum: every absolute and fixed station left out in turn.

Each leave-out is a whole adjustment of the plan without that station in its datum;
its adjusted gravity is compared with its absolute (or fixed) value.  The difference
d = adjusted - absolute has the sd s = sqrt(s_adj² + s_abs²) (the two rest on different
measurements), and the normalised difference d / s is tested against the normal
quantile z(1 - alpha0/2) at the level of the test of each reading (``--alpha``).  The
sum of the squared normalised differences of n stations is compared with the bounds
of chi-square with n degrees of freedom at the global test's level (``--global-alpha``,
split over both bounds).

The leave-outs share nothing, so they run as separate tasks (:mod:`relgrav.executor`);
the table is made from their results in station order, so it is the same bit for bit
however many workers ran them.

Units: differences and sds in µGal; gravity in mGal.
"""
from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Any, List, Optional, Tuple

from .errors import DatumError
from .plan import Plan

__all__ = ["LeftOutRow", "LeaveOut", "Crossval", "read_input", "datum_stations", "leave_out_task", "crossval",
           "crossval_table", "crossval_document", "crossval_figure"]

#: The verdict of a station whose leave-out leaves its survey no datum.
CANNOT = "cannot be left out"


@dataclass(frozen=True)
class LeftOutRow:
    """One station left out of one survey.

    Attributes
    ----------
    survey : str or None
        The survey in a campaign; None for a run of one survey.
    station : str
    difference, adjusted_sd, absolute_sd, sd : float or None
        Adjusted minus absolute gravity, the sds of both and their combination, µGal;
        None when the station cannot be left out.
    note : str
        Why the station cannot be left out ("" when it can).
    """
    survey: Optional[str]
    station: str
    difference: Optional[float] = None
    adjusted_sd: Optional[float] = None
    absolute_sd: Optional[float] = None
    sd: Optional[float] = None
    note: str = ""

    @property
    def normalised(self) -> Optional[float]:
        """d / s, or None when the station cannot be left out (or s is 0)."""
        if self.difference is None or not self.sd:
            return None
        return self.difference / self.sd


@dataclass(frozen=True)
class Crossval:
    """A cross-validation of the datum.

    Attributes
    ----------
    plan : Plan
        The plan every leave-out was made from (its own ``leave_out`` ignored).
    rows : tuple of LeftOutRow
        In the order of the stations, each station's surveys in time order.
    critical : float
        Critical value of |d / s|, z(1 - alpha0/2).
    notes : tuple of str
    """
    plan: Plan
    rows: Tuple[LeftOutRow, ...]
    critical: float
    notes: Tuple[str, ...] = ()

    def verdict(self, row: LeftOutRow) -> str:
        """"passed", "flagged" (|d / s| above the critical value) or "cannot be left out"."""
        z = row.normalised
        if z is None:
            return CANNOT if row.note else "not evaluated"
        return "flagged" if abs(z) > self.critical else "passed"

    @property
    def passed(self) -> bool:
        """True when no row's normalised difference is above its critical value."""
        return not any(self.verdict(r) == "flagged" for r in self.rows)

    def chi_square(self):
        """(sum of (d / s)², degrees of freedom, lower bound, upper bound), or None without rows.

        The bounds are chi-square's quantiles at global_alpha / 2 and 1 - global_alpha / 2."""
        from .statistics import chi2_quantile
        z = [r.normalised for r in self.rows if r.normalised is not None]
        if not z:
            return None
        alpha = self.plan.global_alpha
        n = len(z)
        return (math.fsum(v * v for v in z), n, chi2_quantile(0.5 * alpha, n), chi2_quantile(1.0 - 0.5 * alpha, n))

    def rms(self) -> Optional[float]:
        """Root mean square of the normalised differences."""
        c = self.chi_square()
        return None if c is None else math.sqrt(c[0] / c[1])

    def report(self) -> str:
        """The table and its summary, as printed."""
        return crossval_report(self)


def read_input(plan: Plan) -> None:
    """Read and correct the input of a plan into this process's cache (the first task of a worker)."""
    from .pipeline import read_once
    read_once(plan)


def datum_stations(plan: Plan) -> List[str]:
    """The stations of the datum, each once: those with an absolute report that the readings
    visit, in the order of the reports, then the fixed ones.

    Raises
    ------
    relgrav.RelgravError, OSError
        The input cannot be read.
    """
    from .pipeline import read_once
    survey, _ = read_once(plan)
    visited = {r.station for r in survey.readings}
    names = [a.station for a in survey.absolutes if a.station in visited] + [name for name, _ in plan.fix]
    return list(dict.fromkeys(names))


@dataclass(frozen=True)
class LeaveOut:
    """The task of one leave-out: a plan and the station it leaves out.

    Attributes
    ----------
    plan : Plan
        For an absolute station, the plan with ``leave_out`` set; for a fixed one, the plan
        without that station's ``fix`` (the station is then adjusted as any other).
    station : str
    fixed : float or None
        The fixed value (mGal) the adjusted one is compared with; None for an absolute station.
    """
    plan: Plan
    station: str
    fixed: Optional[float] = None

    @classmethod
    def of(cls, plan: Plan, station: str) -> "LeaveOut":
        """The leave-out of `station` from `plan` (whose own ``leave_out`` is None)."""
        fixed = dict(plan.fix)
        if station in fixed:
            return cls(plan.replace(fix=tuple(f for f in plan.fix if f[0] != station)), station, fixed[station])
        return cls(plan.replace(leave_out=station), station)

    @property
    def label(self) -> str:
        return f"--leave-out {self.station}"


def leave_out_task(task: LeaveOut) -> List[LeftOutRow]:
    """Adjust a plan without one datum station and compare: the task of one leave-out.

    Returns
    -------
    list of LeftOutRow
        One per survey that had the station in its datum; a single row "cannot be left out"
        when the leave-out leaves a survey no datum.
    """
    from .pipeline import read_once, run
    try:
        done = run(task.plan, survey=read_once(task.plan))
    except DatumError as exc:
        return [LeftOutRow(None, task.station, note=str(exc))]
    rows = []
    for s in done.surveys:
        if task.fixed is not None:
            st = s.result.stations.get(task.station)
            if st is not None:
                d = (st.gravity - task.fixed) * 1000.0
                rows.append(LeftOutRow(s.name, task.station, d, st.sd * 1000.0, 0.0, st.sd * 1000.0))
            continue
        lo = s.result.left_out
        if lo is not None:
            rows.append(LeftOutRow(s.name, lo.station, lo.difference * 1000.0, lo.adjusted_sd * 1000.0,
                                   lo.absolute_sd * 1000.0, lo.difference_sd * 1000.0))
    return rows


def crossval(plan: Plan, execution=None) -> Crossval:
    """Leave out every datum station of a plan in turn and compare.

    Parameters
    ----------
    plan : Plan
        Its ``leave_out`` is ignored (noted).
    execution : relgrav.executor.Execution or None
        Where the leave-outs run; None runs them in this process.

    Returns
    -------
    Crossval

    Raises
    ------
    relgrav.RelgravError, OSError
        The input cannot be read, or a leave-out failed (named).
    """
    from .executor import Execution, Pool
    from .statistics import normal_quantile
    notes = []
    if plan.leave_out is not None:
        notes.append(f"--leave-out {plan.leave_out} is ignored: every datum station is left out in turn")
    # Absolute paths, so that a worker in another folder (or on another machine) reads the same files;
    # the options files were read into the plan here and are no input of the workers.
    base = plan.resolved().replace(leave_out=None, report=None, plot=None, csv=None, options_files=())
    # Each datum station has a report file of its own or is fixed: no more leave-outs than these.
    with Pool(execution or Execution(jobs=1), len(base.absolute) + len(base.fix)) as pool:
        # The workers start and read the input while this process reads it for the list of stations.
        pool.prepare(read_input, base)
        stations = datum_stations(base)
        tasks = [LeaveOut.of(base, name) for name in stations]
        results = pool.map(leave_out_task, tasks, [t.label for t in tasks], desc="leave-outs")
    rows = []
    for name, found in zip(stations, results):
        if not found:
            found = [LeftOutRow(None, name, note="no survey has an absolute value of it")]
        rows.extend(found)
    return Crossval(plan, tuple(rows), normal_quantile(1.0 - 0.5 * plan.alpha), tuple(notes))


def crossval_table(cv: Crossval):
    """The table of a cross-validation (µGal), as printed and written to CSV.

    Returns
    -------
    relgrav.tables.Table
    """
    from .tables import Table
    campaign = any(r.survey is not None for r in cv.rows)
    columns = (["survey"] if campaign else []) + ["station", "difference_ugal", "adjusted_sd_ugal",
                                                  "absolute_sd_ugal", "sd_ugal", "normalised", "verdict"]
    rows: List[List[Any]] = []
    for r in cv.rows:
        cells: List[Any] = [r.station, r.difference, r.adjusted_sd, r.absolute_sd, r.sd, r.normalised, cv.verdict(r)]
        rows.append(([r.survey or ""] if campaign else []) + cells)
    formats = {c: ".1f" for c in columns if c.endswith("_ugal")}
    formats["normalised"] = ".2f"
    return Table("Datum stations left out in turn (adjusted - absolute, µGal)", columns, rows, formats)


def crossval_report(cv: Crossval) -> str:
    """The printed cross-validation: the table, the rows that cannot be left out, the summary."""
    p = cv.plan
    n = len(set(r.station for r in cv.rows))
    lines = [f"Cross-validation of the datum: {n} station{'' if n == 1 else 's'} left out in turn",
             f"normalised difference d / s tested at alpha0 {p.alpha:g}: critical value {cv.critical:.2f}"]
    lines += list(cv.notes)
    lines += ["", str(crossval_table(cv)), ""]
    for r in cv.rows:
        if r.note:
            lines.append(f"{r.station}: {CANNOT}: {r.note}")
    c = cv.chi_square()
    if c is not None:
        chi2, n, low, high = c
        where = "below the lower bound" if chi2 < low else "above the upper bound" if chi2 > high else "within the bounds"
        lines.append(f"rms of the normalised differences {cv.rms():.2f}")
        lines.append(f"chi-square of the normalised differences {chi2:.2f} with {n} degrees of freedom, "
                     f"bounds {low:.2f} .. {high:.2f} (alpha {p.global_alpha:g}): {where}")
    flagged = [r.station + (f" ({r.survey})" if r.survey else "") for r in cv.rows if cv.verdict(r) == "flagged"]
    lines.append(f"flagged: {', '.join(flagged)}" if flagged else "no station flagged")
    return "\n".join(lines) + "\n"


def crossval_document(cv: Crossval) -> dict:
    """The cross-validation as the review page shows it (JSON: µGal, None where there is no value).

    Returns
    -------
    dict
        ``rows`` (survey, station, difference, adjusted_sd, absolute_sd, sd, normalised, verdict,
        note), ``critical``, ``chi_square`` (value, dof, low, high, or None), ``rms``, ``notes``
        and ``passed``.
    """
    rows = [dict(survey=r.survey, station=r.station, difference=r.difference, adjusted_sd=r.adjusted_sd,
                 absolute_sd=r.absolute_sd, sd=r.sd, normalised=r.normalised, verdict=cv.verdict(r), note=r.note)
            for r in cv.rows]
    c = cv.chi_square()
    return {"rows": rows, "critical": cv.critical, "rms": cv.rms(), "notes": list(cv.notes), "passed": cv.passed,
            "chi_square": None if c is None else dict(zip(("value", "dof", "low", "high"), c))}


def crossval_figure(cv: Crossval):
    """The normalised differences by station with the critical values.

    Returns
    -------
    matplotlib.figure.Figure
        Not registered with pyplot.
    """
    from .figures import new_figure
    fig = new_figure((8.0, 4.5))
    ax = fig.add_subplot(1, 1, 1)
    shown = [r for r in cv.rows if r.normalised is not None]
    labels = [r.station + (f"\n{r.survey}" if r.survey else "") for r in shown]
    values = [float(r.normalised) for r in shown if r.normalised is not None]
    colours = ["tab:red" if abs(v) > cv.critical else "tab:blue" for v in values]
    ax.bar(range(len(values)), values, color=colours)
    for k in (-cv.critical, cv.critical):
        ax.axhline(k, color="tab:red", linestyle="--", linewidth=1.0)
    ax.axhline(0.0, color="black", linewidth=0.8)
    ax.set_xticks(range(len(values)))
    ax.set_xticklabels(labels, rotation=90 if len(values) > 12 else 0)
    ax.set_ylabel("(adjusted - absolute) / sd")
    ax.set_title(f"Datum stations left out in turn (critical value ±{cv.critical:.2f})")
    return fig
