"""The one pipeline that every way in runs: a plan is read and corrected, split
into its surveys (one survey is a campaign of one), edited by its rules and
calibrations, adjusted and tested, and turned into results and outputs.

``relgrav adjust``, the review page and every replay of a saved plan call
:func:`run`; so a plan gives the same numbers whichever way it came in.

Examples
--------
>>> from relgrav.plan import Plan
>>> plan = Plan.from_options({"files": ["B44.txt"], "drift_degree": 3})   # doctest: +SKIP
>>> run(plan).passed                                                       # doctest: +SKIP
True
"""
from __future__ import annotations

import difflib
import io
import os
import threading
from contextlib import contextmanager
from dataclasses import dataclass
from operator import attrgetter
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Optional, Tuple

from . import editing
from .campaign import SurveyPeriod, split_times_us
from .campaign_run import adjust_campaign, adjust_part, assign_datum, campaign_periods, split_survey
from .driver import Limits, apply_calibrations, reject_outliers
from .errors import PlanError
from .layout import survey_times_us
from .plan import Plan

if TYPE_CHECKING:
    from .campaign_run import CampaignResult
    from .model import Survey
    from .results import AdjustmentResult

__all__ = ["Run", "SurveyRun", "SurveyTask", "read", "read_once", "run", "read_task", "survey_task", "adjust_survey",
           "plan_outputs", "output_contents", "limits_of"]


@dataclass(frozen=True)
class SurveyRun:
    """One adjusted survey of a run.

    Attributes
    ----------
    name : str or None
        The survey's name in a campaign; None for a run of one survey.
    period : relgrav.campaign.SurveyPeriod or None
    survey : relgrav.Survey
        The survey as adjusted (its datum, marks and calibrations).
    result : relgrav.AdjustmentResult
    """
    name: Optional[str]
    period: Optional[SurveyPeriod]
    survey: "Survey"
    result: "AdjustmentResult"


@dataclass(frozen=True)
class Run:
    """A plan, run.

    Attributes
    ----------
    plan : relgrav.plan.Plan
    surveys : tuple of SurveyRun
        In time order; one for a single survey.
    campaign : relgrav.CampaignResult or None
        The surveys and the change of gravity between them, for an input of several surveys.
    rules : tuple of relgrav.editing.Rule
        The exclusion rules applied.
    """
    plan: Plan
    surveys: Tuple[SurveyRun, ...]
    campaign: Optional["CampaignResult"] = None
    rules: tuple = ()

    @property
    def passed(self) -> bool:
        """True when every survey passed its tests and raised no plausibility warning."""
        return all(s.result.passed for s in self.surveys)

    @property
    def result(self):
        """The result of a run of one survey (the first survey's in a campaign)."""
        return self.surveys[0].result

    def report(self) -> str:
        """The text report: a survey's own, or the campaign's (made once: the command line both
        prints it and writes it to the report file)."""
        text = self.__dict__.get("_report")
        if text is None:
            text = self.campaign.report() if self.campaign is not None else self.result.report()
            self.__dict__["_report"] = text      # beside the frozen fields: not one of them
        return text


def limits_of(plan: Plan) -> Limits:
    """The plausibility limits of a plan in the units the checks use."""
    return Limits(plan.max_scale_change / 100.0, plan.max_drift_rate, plan.min_datum_range, plan.max_absolute_age)


def read(plan: Plan, progress: Optional[Callable[[str], None]] = None, rules=None):
    """Read and correct every input of a plan, and apply its rules and calibrations.

    Parameters
    ----------
    plan : Plan
    progress : callable(str) or None
    rules : sequence of relgrav.editing.Rule or None
        The exclusion rules; by default the plan's (``exclude`` and ``exclude_file``).

    Returns
    -------
    (relgrav.Survey, list of relgrav.editing.Rule)
        Every reading of the input with its marks, the meters with their calibrations.

    Raises
    ------
    relgrav.RelgravError, OSError
    """
    from .load import load_survey
    from .reductions import load_options
    rules = editing.plan_rules(plan) if rules is None else list(rules)
    scale = () if plan.scale is None else (True if plan.scale == () else list(plan.scale))
    exclude, check_rules = editing.sample_filter(rules, plan.files)
    loading = load_options(plan)
    survey = load_survey(list(plan.files), list(plan.absolute), fmt=plan.format, degree=plan.drift_degree,
                         estimate_scale=scale, floor=plan.sd_floor / 1000.0, keep_samples=plan.keep_samples,
                         reading_height=plan.reading_height, segment_gap=plan.segment_gap, progress=progress,
                         sd_factor=plan.sd_factor, sd_additive=plan.sd_add / 1000.0, exclude=exclude,
                         **loading)
    check_rules()
    _check_names(plan, survey)
    editing.apply_rules(survey, rules)
    apply_calibrations(survey, plan.calibration)
    survey.input_notes = input_notes(plan, survey, loading["reductions"].stations)
    return survey, rules


# The input this process read last, with the plan (but for its datum), the folder and the state of
# the files it was read from: the tasks of one run (leave-outs, the surveys of a campaign) share
# their input, so a worker process reads it once however many of them it runs.  One input is kept.
_last_read: list = [None, None]


def read_once(plan: Plan):
    """What :func:`read` gives for `plan`, read again only when the plan (but for its datum), the
    current folder, or the size or time of one of its files has changed.

    The survey returned is shared by every call: use it as :func:`run` does (each survey adjusted
    is a copy or a part of it).
    """
    # The options files were read into the plan already: the read does not open them again.
    base = plan.replace(leave_out=None, fix=(), options_files=())
    key = (os.getcwd(), base, tuple((os.stat(p).st_mtime_ns, os.stat(p).st_size) for p in base.inputs()))
    if _last_read[0] != key:
        _last_read[:] = [None, None]
        _last_read[:] = [key, read(base)]
    return _last_read[1]


_folder_lock = threading.Lock()


@contextmanager
def _in_folder(folder: str):
    """Run in `folder`, where the relative paths of a plan sent from there start; one task at a
    time in a process (the folder is the process's)."""
    with _folder_lock:
        here = os.getcwd()
        if os.path.realpath(here) == os.path.realpath(folder):
            yield
            return
        try:
            os.chdir(folder)
        except OSError as exc:
            from .errors import RelgravError
            raise RelgravError(f"the plan's paths start from the folder {folder}, which this worker cannot "
                               f"enter ({exc.strerror})") from None
        try:
            yield
        finally:
            os.chdir(here)


@dataclass(frozen=True)
class SurveyTask:
    """The task of one survey of a campaign: the plan, where its relative paths start, and which
    survey.

    Attributes
    ----------
    plan : Plan
        As given (its paths as written, so that the results name the files as a run in this
        process does); its options files already read into it.
    folder : str
        The folder the plan's relative paths start from (absolute).
    index : int
        The survey's place among the campaign's surveys in time order.
    name : str
        The survey's name.
    """
    plan: Plan
    folder: str
    index: int
    name: str


def _campaign_adjust(plan: Plan, rules, parts: list, log):
    """The adjustment of one survey of a campaign run from `plan`; the survey adjusted goes to `parts`."""
    def adjust(s, lo):
        parts.append(s)
        return adjust_survey(plan, s, rules, lo, campaign=True, log=log)
    return adjust


def read_task(task: SurveyTask) -> None:
    """Read and correct the input of a task's plan into this process's cache (a worker's first task)."""
    with _in_folder(task.folder):
        read_once(task.plan)


def survey_task(task: SurveyTask):
    """Read a plan's input (once a process), split it into its surveys and adjust one of them, as a
    run in one process adjusts it: the task of one survey of a campaign.

    Returns
    -------
    (relgrav.Survey, relgrav.AdjustmentResult, list of str)
        The survey as adjusted, its result, and the progress lines of its adjustment.

    Raises
    ------
    relgrav.RelgravError, OSError
    """
    plan = task.plan
    lines: List[str] = []
    parts: List["Survey"] = []
    with _in_folder(task.folder):
        whole, rules = read_once(plan)
        surveys, _ = split_survey(whole, campaign_periods(plan.survey, plan.campaign), plan.survey_pause)
        if not (0 <= task.index < len(surveys) and surveys[task.index][0].name == task.name):
            from .errors import SurveyError
            raise SurveyError(f"survey {task.name}: the input the worker read splits into other surveys "
                              f"({', '.join(p.name for p, _ in surveys)}); did a file change during the run?")
        period, s = surveys[task.index]
        result = adjust_part(period, s, whole.absolutes, plan.fix, plan.leave_out,
                             _campaign_adjust(plan, rules, parts, lines.append), lines.append)
    return s, result, lines


def _nearest(name, names):
    near = difflib.get_close_matches(name, sorted(names), n=3, cutoff=0.4)
    return f"; nearest: {', '.join(near)}" if near else f"; the survey has {', '.join(sorted(names))}"


def _check_names(plan: Plan, survey):
    """Refuse an option that names a meter the survey does not have (a usage error)."""
    meters = set(survey.meters)
    named = [("--scale", m) for m in plan.scale or ()] + [("--tare", m) for m, _ in plan.tare] + \
        [("--calibration", m) for m, _, _ in plan.calibration]
    for flag, meter in named:
        if meter not in meters:
            raise PlanError(f"{flag} {meter}: no meter {meter}{_nearest(meter, meters)}")


def input_notes(plan: Plan, survey, station_file=()) -> List[str]:
    """What may be a slip in the input, said in the report's first lines without changing the
    verdict: station names that differ only in case, station-file rows for stations no
    reading names, and samples that two input files both hold."""
    notes = list(getattr(survey, "input_notes", ()))
    read = dict.fromkeys(map(attrgetter("station"), survey.readings))
    by_case: Dict[str, List[str]] = {}
    for name in read:
        by_case.setdefault(name.casefold(), []).append(name)
    for names in by_case.values():
        if len(names) > 1:
            notes.append(f"station names that differ only in case: {', '.join(names)} (one station, or two?)")
    unknown = [n for n in station_file if n not in survey.stations]
    if unknown:
        notes.append(f"the station file {plan.stations} lists stations no reading names: "
                     + ", ".join(unknown[:10]) + (" ..." if len(unknown) > 10 else ""))
    return notes


def adjust_survey(plan: Plan, survey, rules, leave_out=None, campaign=False, iteration=None, log=None):
    """Adjust one survey of a plan, with the plan's tests, weights, limits and outlier rejection.

    Parameters
    ----------
    plan : Plan
    survey : relgrav.Survey
        With its datum.
    rules : sequence of relgrav.editing.Rule
        Listed in the report.
    leave_out : str or None
    campaign : bool
        The survey is one of several: a datum station it does not visit is a note.
    iteration : callable or None
        As ``progress`` of :meth:`relgrav.Survey.adjust`.
    log : callable(str) or None
        Receives the steps of the outlier rejection.

    Returns
    -------
    relgrav.AdjustmentResult
    """
    options = dict(tolerance=plan.tolerance, max_iterations=plan.max_iterations, leave_out=leave_out,
                   progress=iteration, exclusions=[r.describe() for r in rules], alpha=plan.global_alpha,
                   alpha0=plan.alpha, test=plan.test, sd_mode=plan.sd_mode, global_test=plan.global_test,
                   limits=limits_of(plan),
                   unread_datum="note" if campaign else "error")
    if plan.reject_outliers:
        return reject_outliers(survey, plan.max_removals, log, **options)
    return survey.adjust(**options)


def is_campaign(plan: Plan, survey) -> bool:
    """True when the plan names survey periods or the readings fall into several surveys."""
    if campaign_periods(plan.survey, plan.campaign) is not None:
        return True
    times = list(map(attrgetter("time"), survey.readings))
    us = survey_times_us(survey, times)
    # The answer for these times (the very array remembered for them) and this pause is the
    # answer again: a survey under review is asked on every change.
    memo = getattr(survey, "_several_surveys", None)
    if us is not None and memo is not None and memo[0] is us and memo[1] == plan.survey_pause:
        return memo[2]
    several = len(split_times_us(times, us, plan.survey_pause)) > 1
    if us is not None:
        survey._several_surveys = (us, plan.survey_pause, several)
    return several


def run(plan: Plan, progress: Optional[Callable[[str], None]] = None, iteration=None, survey=None,
        rules=None, execution=None) -> Run:
    """Run a plan: read, split, edit, adjust and test.

    Parameters
    ----------
    plan : Plan
    progress : callable(str) or None
        Receives a line per file read, per survey and per step of the outlier rejection.
    iteration : callable or None
        Called as iteration(i, largest_change_mGal, sigma0_mGal) in each iteration.
    survey : (relgrav.Survey, list of Rule) or (relgrav.Survey, list of Rule, readings) or None
        What :func:`read` returned for this plan, to adjust again without reading; the run
        adjusts a copy of the survey (with these readings, when given: see
        :meth:`relgrav.Survey.copy`).
    rules : sequence of relgrav.editing.Rule or None
        The exclusion rules in place of the plan's.
    execution : relgrav.executor.Execution or None
        Where the surveys of a campaign are adjusted, one task a survey; None, or a run given
        `survey` or `rules`, adjusts them here.  The workers are started, and read the plan's
        input themselves, while this process reads it.  The run is the same bit for bit wherever
        its surveys were adjusted.

    Returns
    -------
    Run

    Raises
    ------
    relgrav.RelgravError, OSError
    """
    if execution is None or survey is not None or rules is not None or execution.serial(2):
        return _run(plan, progress, iteration, survey, rules, None)
    from .executor import Pool, usable_cores
    # The workers start and read the input while this process reads it (a single survey is then
    # adjusted here all the same).
    with Pool(execution, execution.jobs or usable_cores()) as pool:
        pool.prepare(read_task, SurveyTask(plan.replace(options_files=()), os.getcwd(), -1, ""))
        return _run(plan, progress, iteration, None, None, pool)


def _run(plan: Plan, progress, iteration, survey, rules, pool) -> Run:
    whole, rules = survey[:2] if survey is not None else read(plan, progress, rules)
    if not whole.readings:
        from .errors import SurveyError
        raise SurveyError("the survey has no readings")
    if not is_campaign(plan, whole):
        s = whole.copy(*survey[2:]) if survey is not None else whole
        lo = assign_datum(s, s.absolutes, plan.fix, plan.leave_out, campaign=False)
        if progress:
            progress(f"{len(s.readings)} readings, {len(s.stations)} stations, {len(s.segments)} drift segments")
        result = adjust_survey(plan, s, rules, lo, iteration=iteration, log=progress)
        return Run(plan, (SurveyRun(None, None, s, result),), None, tuple(rules))
    parts: List["Survey"] = []
    adjust = _campaign_adjust(plan, rules, parts, progress)

    def on_workers(surveys):
        folder = os.getcwd()
        tasks = [SurveyTask(plan.replace(options_files=()), folder, k, period.name)
                 for k, (period, _) in enumerate(surveys)]
        results = []
        for s, result, lines in pool.map(survey_task, tasks, [f"survey {t.name}" for t in tasks], desc="surveys"):
            parts.append(s)
            for line in lines if progress else ():
                progress(line)
            results.append(result)
        return results

    c = adjust_campaign(whole, None, campaign_periods(plan.survey, plan.campaign), plan.survey_pause,
                        plan.leave_out, reference=plan.reference, progress=progress, fix=plan.fix, adjust=adjust,
                        adjust_parts=None if pool is None else on_workers)
    runs = tuple(SurveyRun(period.name, period, s, result) for (period, result), s in zip(c.surveys, parts))
    return Run(plan, runs, c, tuple(rules))


def plan_outputs(plan: Plan):
    """Plan the outputs of a run of one survey before anything is read or written.

    Returns
    -------
    (relgrav.outputs.OutputPlan, dict)
        The plan, and the planned paths by role: "report", "tables" (by suffix), "figure".

    Raises
    ------
    relgrav.OutputError
        An output is an input (any file the plan reads) or another output, or the figure format
        is unknown.
    """
    from .outputs import OutputPlan
    from .tables import CSV_SUFFIXES, csv_path
    out = OutputPlan(inputs=plan.inputs())
    planned: Dict[str, Any] = {"report": None, "tables": {}, "figure": None}
    if plan.report:
        planned["report"] = out.add(plan.report, "report")
    if plan.csv:
        planned["tables"] = {suffix: out.add(csv_path(plan.csv, suffix), "table") for suffix in CSV_SUFFIXES}
    if plan.plot:
        planned["figure"] = out.add_figure(plan.plot)
    return out, planned


def output_contents(done: Run, planned):
    """Every output of a run, drawn and encoded in memory, by path.

    Parameters
    ----------
    done : Run
    planned : (OutputPlan, dict)
        As :func:`plan_outputs` made it for a run of one survey.  A campaign's outputs are
        named after its surveys, so they are planned here, in a plan of their own.

    Returns
    -------
    (relgrav.outputs.OutputPlan, dict)
        The plan to commit, and the content of every output by its planned path.

    Raises
    ------
    relgrav.OutputError
        A campaign's output is an input or another output.
    """
    from .outputs import OutputPlan, figure_content
    out, paths = planned
    plan = done.plan
    contents = {}
    if done.campaign is not None:
        c = done.campaign
        out = OutputPlan(inputs=plan.inputs())
        report = out.add(plan.report, "report") if plan.report else None
        if plan.csv:
            for p, text in c.csv_outputs(plan.csv).items():
                contents[out.add(p, "table")] = text
        if plan.plot:
            for p, fig in c.figures(plan.plot).items():
                key = out.add_figure(p)
                contents[key] = figure_content(fig, out.format_of(key), dpi=110)
        if report is not None:
            contents[report] = done.report()
        return out, contents
    result = done.result
    if paths["report"] is not None:
        contents[paths["report"]] = done.report()
    if paths["tables"]:
        from .tables import csv_tables
        for suffix, table in csv_tables(result):
            contents[paths["tables"][suffix]] = table.csv_content()
    if paths["figure"] is not None:
        contents[paths["figure"]] = figure_bytes(result, out.format_of(paths["figure"]))
    return out, contents


def figure_bytes(result, fmt):
    """The figure of a result, drawn and encoded in memory."""
    from .outputs import figure_content
    from .plot import plot_result
    buf = io.BytesIO()
    figure_content(plot_result(result), fmt, dpi=110)(buf)
    return buf.getvalue()
