"""Adjustment of a campaign: the surveys of one input, each adjusted on its own
datum, and the change of gravity between them.

The readings of a survey model (as :func:`relgrav.load_survey` builds it, with
every reduction applied) are split into surveys (:mod:`relgrav.campaign`: at
pauses longer than ``pause_hours``, 24 h by default, or by given periods).
Each survey gets its own :class:`relgrav.Survey` with the segments, meters and
stations its readings use, and its own datum:

* Absolute values.  For every station a survey visits, the survey takes, among
  the absolute reports of that station, the one whose date is nearest to the
  survey (0 days when the date lies within the survey's first to last
  reading day; the earlier report on a tie; a report without a date only when
  the station has no dated one).  Reports taken at each epoch of a campaign
  thus go to their own survey, and a station measured absolutely only once
  serves every survey, which the change table then reports as a shared datum
  value.  A report more than :data:`FAR_DAYS` days from its survey is noted.
  A station with reports that a survey did not visit is a note on that survey.
* Fixed values (``--fix``) hold in every survey that visits the station.
* A left-out station (``leave_out``) is left out of every survey where it has
  an absolute value; the campaign compares its adjusted change of gravity
  with the change between its absolute values.

A segment that a period boundary cuts keeps its name in each survey; where
its part has too few readings for its drift degree, the degree is lowered
and noted, as when the survey was built.

Units: gravity in mGal, changes and their sds in µGal.
"""
import datetime as _dt
import math
import re
from operator import attrgetter
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Dict, List, Optional, Tuple

from .campaign import (DEFAULT_PAUSE_HOURS, SurveyPeriod, assign, periods_from_ranges, read_campaign_file,
                       split_times, survey_names)
from .change import AGAINST_FIRST, DatumValue, StationValues, change_table, gravity_change, relative_change
from .errors import DatumError, SurveyError

if TYPE_CHECKING:
    from .results import AdjustmentResult

__all__ = ["FAR_DAYS", "CampaignResult", "LeftOutChange", "split_survey", "survey_span", "choose_absolutes",
           "assign_datum", "adjust_campaign", "adjust_part", "combine", "campaign_periods"]

FAR_DAYS = 30


@dataclass(frozen=True)
class LeftOutChange:
    """The change at a left-out absolute station, adjusted beside absolute (µGal).

    Attributes
    ----------
    station, from_survey, to_survey : str
    relative, relative_sd : float
        Change of the adjusted gravity (the station left out of both
        datums) and its sd.
    absolute, absolute_sd : float
        Change between the station's two absolute values and its sd (in quadrature).
    difference, difference_sd : float
        relative - absolute and the two sds in quadrature (the two changes
        rest on different measurements).
    """
    station: str
    from_survey: str
    to_survey: str
    relative: float
    relative_sd: float
    absolute: float
    absolute_sd: float
    difference: float
    difference_sd: float

    @property
    def agrees(self):
        """True when the two changes agree within two combined sds."""
        return abs(self.difference) <= 2.0 * self.difference_sd


@dataclass(frozen=True)
class CampaignResult:
    """An adjusted campaign.

    Attributes
    ----------
    surveys : list of (SurveyPeriod, AdjustmentResult)
        In time order.
    datums : dict of str to tuple of DatumValue
        What each survey's datum rests on, by survey name.
    values : list of StationValues
        The station values of every survey (with their covariance) that
        the change table is made of.
    changes : list of relgrav.change.ChangeRow
        For every station in two or more surveys.
    left_out : list of LeftOutChange
    split : str
        How the surveys were found.
    notes : list of str
        Remarks on the campaign as a whole.
    reference : str or None
        Station the relative changes refer to.
    relative_changes : list of relgrav.change.ChangeRow
        Changes of g - g(reference) within each survey (datum-free, from each survey's covariance);
        made when a reference is given, or when a survey is a free network.
    """
    surveys: List[Tuple[SurveyPeriod, "AdjustmentResult"]]
    datums: Dict[str, tuple]
    values: List[StationValues]
    changes: list
    left_out: List[LeftOutChange]
    split: str
    notes: List[str] = field(default_factory=list)
    reference: Optional[str] = None
    relative_changes: list = field(default_factory=list)

    @property
    def passed(self):
        """True when every survey passed (see :attr:`relgrav.AdjustmentResult.failures`)."""
        return all(result.passed for _, result in self.surveys)

    def change_table(self):
        """The gravity-change table (units in the column headers)."""
        return change_table(self.changes)

    def report(self):
        """The campaign report: the surveys, each survey's own report, the change table."""
        return campaign_report(self)

    def __repr__(self) -> str:
        from .summaries import campaign_text
        return campaign_text(self)

    def _repr_html_(self) -> str:
        from .summaries import campaign_html
        return campaign_html(self)

    def csv_outputs(self, path):
        """Every CSV table of the campaign as {path: text}: the change table at ``path``,
        each survey's tables beside it as <stem>_<survey>.csv and <stem>_<survey>_<table>.csv."""
        from .tables import csv_path, csv_tables
        p = Path(path)
        out = {p: self.change_table().to_csv()}
        if self.relative_changes:
            out[p.with_name(f"{p.stem}_relative{p.suffix or '.csv'}")] = change_table(
                self.relative_changes, f"Gravity change relative to {self.reference}").to_csv()
        for period, result in self.surveys:
            base = p.with_name(f"{p.stem}_{safe_name(period.name)}{p.suffix or '.csv'}")
            for suffix, table in csv_tables(result):
                out[csv_path(base, suffix)] = table.to_csv()
        return out

    def figures(self, path):
        """Every figure of the campaign as {path: Figure}: the gravity change at ``path``, the change
        relative to the reference station (where made) as <stem>_relative<ext>, each survey's figure
        beside it as <stem>_<survey><ext>."""
        from .figures import gravity_change_figure
        from .plot import plot_result
        p = Path(path)
        out = {p: gravity_change_figure(self.changes, kind=AGAINST_FIRST,
                                        title="Gravity change against the first survey")}
        if self.relative_changes:
            out[p.with_name(f"{p.stem}_relative{p.suffix}")] = gravity_change_figure(
                self.relative_changes, kind=AGAINST_FIRST, title=f"Gravity change relative to {self.reference}")
        for period, result in self.surveys:
            out[p.with_name(f"{p.stem}_{safe_name(period.name)}{p.suffix}")] = plot_result(
                result, title=f"relgrav adjustment, survey {period.name}")
        return out


def safe_name(name):
    """A survey name as a part of a file name: letters, digits, '.', '-' and '_' only."""
    return re.sub(r"[^A-Za-z0-9._-]", "_", name).strip(".") or "survey"


def _day(t):
    return t.date() if isinstance(t, _dt.datetime) else t


def _days_from(period_days, date):
    """Days from a date to the span (first day, last day) of a survey; 0 within."""
    first, last = period_days
    if date < first:
        return (first - date).days
    if date > last:
        return (date - last).days
    return 0


def choose_absolutes(absolutes, visited, span, keep_unvisited=False):
    """The absolute report each visited station takes in one survey.

    Parameters
    ----------
    absolutes : sequence of relgrav.readers.Absolute
    visited : collection of str
        Stations the survey's readings visit.
    span : (datetime.date, datetime.date) or None
        First and last day of the survey's readings; None when its times are hours
        (a station then takes its last report).
    keep_unvisited : bool
        Give stations the survey does not visit their report too (instead of a note).

    Returns
    -------
    (dict of str to Absolute, list of str)
        The report per station, and notes (a station with reports of several dates, reports
        far from the survey, stations not visited).
    """
    by_station = {}
    for a in absolutes:
        by_station.setdefault(a.station, []).append(a)
    chosen, notes = {}, []
    for station, reports in by_station.items():
        if station not in visited and not keep_unvisited:
            notes.append(f"absolute station {station} was not visited in this survey; its value is not used")
            continue
        dated = [a for a in reports if a.date is not None]
        if span is None or not dated:
            chosen[station] = reports[-1]
            continue
        best = min(dated, key=lambda a: (_days_from(span, a.date), a.date))
        days = _days_from(span, best.date)
        if len(reports) > 1:
            notes.append(f"absolute station {station}: {len(reports)} reports ("
                         + ", ".join(str(a.date) for a in reports) + f"); the nearest in time, of {best.date}, "
                         "is used")
        if days > FAR_DAYS:
            notes.append(f"absolute station {station}: the nearest report ({best.date}) is {days} days "
                         "from the survey")
        chosen[station] = best
    return chosen, notes


def _periods(times, periods, pause_hours):
    """Survey periods and the survey of every reading."""
    if periods is not None:
        periods = list(periods)
        return periods, assign(times, periods), "by the given survey periods"
    groups = split_times(times, pause_hours)
    names = survey_names(times, groups)
    labels = [None] * len(times)
    found = []
    for name, g in zip(names, groups):
        ts = [times[i] for i in g]
        first, last = min(ts), max(ts)
        end = last + (_dt.timedelta(microseconds=1) if isinstance(last, _dt.datetime) else 1e-9)
        found.append(SurveyPeriod(name, first, end))
        for i in g:
            labels[i] = name
    return found, labels, f"at pauses longer than {pause_hours:g} h"


def split_survey(survey, periods=None, pause_hours=DEFAULT_PAUSE_HOURS):
    """Split a survey's readings into the surveys of a campaign.

    Parameters
    ----------
    survey : relgrav.Survey
        Every reading of the input.  Each part is made by :meth:`relgrav.Survey.part`, so it
        keeps every reading's marks (left-out readings stay left out), every meter's
        calibration and scale choice, positions and reductions; absolute values are not
        carried over (each survey takes its own, :func:`assign_datum`), fixed values are,
        to the surveys that visit the station.
    periods : sequence of SurveyPeriod, optional
        The surveys; by default a new survey starts after a pause longer than
        ``pause_hours``.
    pause_hours : float

    Returns
    -------
    (list of (SurveyPeriod, Survey), str)
        The surveys that hold readings, in time order, and how they were
        found.  A given period without readings is left out.

    Raises
    ------
    SurveyError
        A reading outside every given period, or a pause that is not positive.
    """
    times = [r.time for r in survey.readings]
    if not times:
        raise SurveyError("the survey has no readings")
    found, labels, how = _periods(times, periods, pause_hours)
    members = {p.name: [] for p in found}
    for r, name in zip(survey.readings, labels):
        members[name].append(r)
    out = []
    for p in sorted(found, key=lambda q: q.start):
        if not members[p.name]:
            continue
        s = survey.part(members[p.name])
        s.clear_datum()
        for name, st in survey.stations.items():
            if st.fixed is not None and name not in s.stations:
                s.notes.append(f"fixed station {name} was not visited in this survey; its value is not used")
        out.append((p, s))
    return out, how


def survey_span(survey):
    """First and last day of a survey's readings, or None when its times are hours."""
    if not survey.readings or not isinstance(survey.readings[0].time, _dt.datetime):
        return None
    times = list(map(attrgetter("time"), survey.readings))
    if set(map(type, times)) == {_dt.datetime} and set(map(attrgetter("tzinfo"), times)) == {None}:
        # Naive times: the date of the earliest and the latest (the date rises with the time).
        return min(times).date(), max(times).date()
    days = [t.date() for t in times]
    return min(days), max(days)


def assign_datum(survey, absolutes, fix=(), leave_out=None, campaign=True):
    """Give one survey its datum: for each station the absolute report nearest in time, and the
    fixed values.  A campaign's survey and a survey adjusted alone take their datum by this one
    rule.

    Parameters
    ----------
    survey : relgrav.Survey
        Changed in place; its absolute values are replaced by the chosen ones.
    absolutes : sequence of relgrav.readers.Absolute
        Reports of every epoch.
    fix : sequence of (str, float)
        Stations held at a value, mGal.
    leave_out : str or None
        Absolute station to leave out.
    campaign : bool
        The survey is one of a campaign: a fixed or absolute station it does not visit is a note
        (adjusted alone, it stays in the survey, where the adjustment refuses it as a typo), and
        a left-out station without an absolute value here is a note.

    Returns
    -------
    str or None
        The station to leave out of this survey.

    Raises
    ------
    DatumError
        A station both fixed and given an absolute value.
    """
    visited = {r.station for r in survey.readings}
    chosen, notes = choose_absolutes(absolutes, visited, survey_span(survey), keep_unvisited=not campaign)
    if not campaign:
        notes = [n for n in notes if "days from the survey" not in n]
    survey.clear_datum()
    for a in chosen.values():
        held = survey.stations.get(a.station)
        if held is None or held.fixed is None:      # a station held fixed keeps its value
            survey.add_absolute_report(a)
    survey.notes += notes
    for name, value in fix:
        st = survey.stations.get(name)
        if st is None and campaign:
            survey.notes.append(f"fixed station {name} was not visited in this survey; its value is not used")
            continue
        if st is not None and st.absolute is not None:
            raise DatumError(f"{st.source}: station {name} has an absolute value here and --fix {name} {value:g} "
                             "as well; give one of them")
        survey.fix_station(name, value)
    if leave_out is not None and campaign and (leave_out not in survey.stations
                                               or survey.stations[leave_out].absolute is None):
        survey.notes.append(f"--leave-out {leave_out}: no absolute value in this survey, nothing left out")
        return None
    return leave_out


def _datum_of(result):
    values = []
    for name in result.layout.known:
        st = result.layout.stations[name]
        if st.kind == "fixed":
            values.append(DatumValue(name, f"fixed {st.fixed:.6f} mGal"))
        else:
            values.append(DatumValue(name, Path(st.source).name if st.source else f"{st.absolute:.6f} mGal"))
    return tuple(values)


def _values_of(period, result, datum):
    names = list(result.stations)
    sc = result.station_covariance
    return StationValues(period.name, period.start, names, [result.stations[n].gravity for n in names],
                         [result.stations[n].sd for n in names], datum, sc.covariance)


def adjust_campaign(survey, absolutes=None, periods=None, pause_hours=DEFAULT_PAUSE_HOURS, leave_out=None,
                    tolerance=1e-6, max_iterations=20, unit_sd=None, reference=None,
                    progress=None, fix=(), adjust=None, adjust_parts=None, **options):
    """Adjust every survey of a campaign on its own datum and tabulate the change of gravity.

    Parameters
    ----------
    survey : relgrav.Survey
        All readings of the input (see :func:`split_survey`), with their marks and the meters'
        calibrations.
    absolutes : sequence of relgrav.readers.Absolute, optional
        Absolute reports of every epoch; each survey takes the nearest report
        of each station it visits (module notes).  By default the reports
        that :func:`relgrav.load_survey` read (``survey.absolutes``), reduced
        as it reduced them.
    periods : sequence of SurveyPeriod, optional
        The surveys; by default split at pauses longer than ``pause_hours`` (h).
    pause_hours : float
    leave_out : str, optional
        Absolute station left out of every survey where it has a value.
    tolerance, max_iterations, unit_sd
        As for :meth:`relgrav.Survey.adjust`.
    reference : str, optional
        Station to which the relative changes refer.  When a survey is a
        free network (its datum the mean of approximate values, so its level
        is arbitrary) and none is given, the first station of the first
        survey that every survey visits.
    progress : callable, optional
        Called with a line of text per survey.
    fix : sequence of (str, float)
        Stations held at a value (mGal) in every survey that visits them.
    adjust : callable(Survey, str or None) -> AdjustmentResult, optional
        Adjusts one survey with its left-out station; by default
        :meth:`relgrav.Survey.adjust` with the options here.
    adjust_parts : callable(list of (SurveyPeriod, Survey)) -> list of AdjustmentResult, optional
        Adjusts every survey, each as :func:`adjust_part` does, and gives the results in the
        order of the surveys (elsewhere, on workers); by default each in turn here.
    **options
        Further keyword arguments of :meth:`relgrav.Survey.adjust` (tests,
        their levels, the sd mode, plausibility limits, exclusions), the same
        for every survey.

    Returns
    -------
    CampaignResult

    Raises
    ------
    SurveyError, DatumError, ConvergenceError, AdjustmentError
        As the adjustment of any survey raises them; the message names the survey.
    """
    if absolutes is None:
        absolutes = getattr(survey, "absolutes", ())
    if adjust is None:
        def adjust(s, lo):
            return s.adjust(tolerance=tolerance, max_iterations=max_iterations, unit_sd=unit_sd, leave_out=lo,
                            unread_datum="note", **options)
    parts, how = split_survey(survey, periods, pause_hours)
    if adjust_parts is None:
        results = [adjust_part(period, s, absolutes, fix, leave_out, adjust, progress) for period, s in parts]
    else:
        results = adjust_parts(parts)
    return combine([(period, result) for (period, _), result in zip(parts, results)], how, leave_out, reference)


def adjust_part(period, survey, absolutes, fix, leave_out, adjust, progress=None):
    """Give one survey of a campaign its datum and adjust it.

    Parameters
    ----------
    period : SurveyPeriod
    survey : relgrav.Survey
        The survey as :func:`split_survey` made it; its datum is set here, in place.
    absolutes, fix, leave_out
        As for :func:`adjust_campaign`.
    adjust : callable(Survey, str or None) -> AdjustmentResult
    progress : callable(str) or None
        Receives the survey's line.

    Returns
    -------
    AdjustmentResult

    Raises
    ------
    SurveyError, DatumError, ConvergenceError, AdjustmentError
        As `adjust` raises them; the message names the survey.
    """
    lo = assign_datum(survey, absolutes, fix, leave_out, campaign=True)
    if progress:
        progress(f"survey {period.name}: {len(survey.readings)} readings, {len(survey.stations)} stations, "
                 f"{len(survey.segments)} drift segments")
    try:
        return adjust(survey, lo)
    except SurveyError as exc:
        raise type(exc)(f"survey {period.name}: {exc}") from exc


def combine(runs, how, leave_out=None, reference=None):
    """The campaign of adjusted surveys: their datums, station values and the change of gravity.

    Parameters
    ----------
    runs : list of (SurveyPeriod, AdjustmentResult)
        In time order.
    how : str
        How the surveys were found.
    leave_out, reference : str or None
        As for :func:`adjust_campaign`.

    Returns
    -------
    CampaignResult
    """
    datums, values = {}, []
    for period, result in runs:
        datum = _datum_of(result)
        datums[period.name] = datum
        values.append(_values_of(period, result, datum))
    changes = gravity_change(values)
    notes = [] if len(runs) > 1 else ["the input holds one survey only: no change of gravity"]
    free = [p.name for p, r in runs if r.free_network]
    if free:
        # A free network's level is the mean of approximate values, not gravity: a change of it
        # would be a change of meter level with an sd that means nothing.
        changes = []
        notes.append("free networks (" + ", ".join(free) + "): their level is arbitrary, so no change of gravity "
                     "is given, only changes relative to a station (the relative changes)")
        if reference is None:
            common = [n for n in values[0].stations if all(v.index(n) is not None for v in values)]
            reference = common[0] if common else None
            if reference is None:
                notes.append("no station is in every survey: no reference for relative changes")
    left = _left_out_changes(runs, changes, leave_out) if leave_out else []
    relative = []
    if reference is not None and len(runs) > 1:
        missing = [v.survey for v in values if v.index(reference) is None]
        if missing:
            raise SurveyError(f"reference station {reference} is not in the surveys {', '.join(missing)}")
        relative = relative_change(values, reference)
    return CampaignResult(runs, datums, values, changes, left, how, notes, reference, relative)


def _left_out_changes(runs, changes, station):
    by_name = {p.name: r for p, r in runs}
    out = []
    for row in changes:
        if row.station != station:
            continue
        a, b = by_name[row.from_survey], by_name[row.to_survey]
        if a.left_out is None or b.left_out is None:
            continue
        ab = (b.left_out.absolute - a.left_out.absolute) * 1000.0
        ab_sd = math.hypot(a.left_out.absolute_sd, b.left_out.absolute_sd) * 1000.0
        out.append(LeftOutChange(station, row.from_survey, row.to_survey, row.change_ugal, row.sd_ugal, ab, ab_sd,
                                 row.change_ugal - ab, math.hypot(row.sd_ugal, ab_sd)))
    return out


def campaign_report(c: CampaignResult):
    """The text report of a campaign.

    Returns
    -------
    str
    """
    failed = [(period.name, result.failures) for period, result in c.surveys if not result.passed]
    verdict = (f"verdict: FAILED in {len(failed)} of {len(c.surveys)} surveys: "
               + "; ".join(f"{name}: {', '.join(why)}" for name, why in failed)
               if failed else "verdict: passed in every survey")
    lines = ["relgrav campaign report", "", verdict, "",
             f"{len(c.surveys)} surveys, split {c.split}"]
    for period, result in c.surveys:
        datum = ", ".join(str(d) for d in c.datums[period.name]) or "free network"
        lines.append(f"  {period.name}: {len(result.readings)} readings from {_when(period.start)}, "
                     f"sigma0 {result.sigma0 * 1000.0:.2f} µGal, {'passed' if result.passed else 'FAILED'}; "
                     f"datum {datum}")
    lines += [f"note: {n}" for n in c.notes]
    for period, result in c.surveys:
        title = f"Survey {period.name}"
        lines += ["", "=" * len(title), title, "=" * len(title), result.report().rstrip("\n")]
    lines += ["", _change_text(c.changes, "Gravity change between surveys (µGal)")]
    if c.relative_changes:
        lines += ["", _change_text(c.relative_changes, f"Gravity change relative to {c.reference} (µGal)")]
    if c.left_out:
        lines += ["", "Left-out absolute station: change adjusted without it beside the change of its "
                      "absolute values (µGal)"]
        for lo in c.left_out:
            lines.append(f"  {lo.station} {lo.from_survey} to {lo.to_survey}: adjusted {lo.relative:+.1f} ± "
                         f"{lo.relative_sd:.1f}, absolute {lo.absolute:+.1f} ± {lo.absolute_sd:.1f}, "
                         f"difference {lo.difference:+.1f} ± {lo.difference_sd:.1f} "
                         f"({'within' if lo.agrees else 'outside'} 2 combined sds)")
    return "\n".join(lines) + "\n"


def _when(t):
    return t.isoformat(sep=" ", timespec="minutes") if isinstance(t, _dt.datetime) else f"{t:g} h"


def _change_text(changes, title):
    from .tables import Table
    if not changes:
        return f"{title}: no station is in two surveys."
    bases = list(dict.fromkeys(r.basis for r in changes))
    rows = [(r.station, r.from_survey, r.to_survey, r.kind, r.change_ugal, r.sd_ugal, bases.index(r.basis) + 1)
            for r in changes]
    table = Table(title,
                  ["station", "from", "to", "kind", "change (µGal)", "sd (µGal)", "basis"], rows,
                  {"change (µGal)": "+.1f", "sd (µGal)": ".1f"})
    return str(table) + "\n" + "\n".join(f"  basis {k}: {b}" for k, b in enumerate(bases, 1))


def campaign_periods(survey_ranges=(), campaign_file=None):
    """The survey periods that ``--survey`` ranges or a campaign file name, or None for the split at
    pauses.

    Parameters
    ----------
    survey_ranges : sequence of (str, str, str)
        Name, first and last day (or instant).
    campaign_file : str or None

    Returns
    -------
    list of SurveyPeriod or None
    """
    if campaign_file:
        return read_campaign_file(campaign_file)
    if survey_ranges:
        return periods_from_ranges([list(r) for r in survey_ranges])
    return None
