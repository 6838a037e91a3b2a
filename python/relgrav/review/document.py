"""The adapter between the adjustment and the review page.

This module is the one place that knows how a survey is loaded and adjusted
and what an :class:`relgrav.AdjustmentResult` holds; the session and the
server know only the three callables of :class:`SurveyAdapter` and the review
document (a JSON object, ``docs/review.md``):

``adjust(plan, exclusions) -> relgrav.pipeline.Run``
    Runs the plan with the exclusion rules of :mod:`relgrav.editing` through
    the pipeline that ``relgrav adjust`` runs (:func:`relgrav.pipeline.run`),
    so that the command line replays the page exactly: an input of several
    surveys is those surveys.  The files are read once; later changes that
    only edit or adjust reuse what was read.  Raises a
    :class:`relgrav.RelgravError` when the survey cannot be adjusted so
    (``ADJUSTMENT_FAILURES``).
``document(run, survey, plan, exclusions, baseline) -> dict``
    The review document of one survey of a run (``survey`` its name, None for
    the first); ``baseline`` is the run that the gravity-change table compares
    with (the first adjustment of the session).
``export(result, folder, stem) -> [paths]``
    Writes the report, the CSV tables and the figure into ``folder``.

The verdicts are the result's own (the global test and the test of each
reading that the adjustment made).
"""
import bisect
import copy
import dataclasses
import datetime as _dt
import math
import operator
import os
from itertools import compress, count
from typing import NamedTuple

import numpy as np

from .. import editing, pipeline
from .._record_columns import reading_array, reading_column, reading_records
from ..plan import Plan
from ..errors import InputFileError, RelgravError
from ..statistics import Verdict
from . import stationfile
from .jsontext import FixedColumn, ItemColumn, NumberColumn
from .rules import named_rule, reading_rule, rule_of_reason, source_place

__all__ = ["SurveyAdapter", "ADJUSTMENT_FAILURES", "SCHEMA", "reading_rows"]

SCHEMA = "relgrav-review/2"

# What an adjustment of a changed survey may raise: the change is refused and
# the message shown.  A survey file that vanished or cannot be read is turned
# into an InputFileError on loading.
ADJUSTMENT_FAILURES = (RelgravError,)


# Options that only the adjustment, its tests and the split into surveys use: a change of them
# adjusts again what was read.  Every other option may change what the readers give.
_ADJUST_ONLY = ("tolerance", "max_iterations", "test", "alpha", "global_alpha", "sd_mode", "global_test",
                "reject_outliers", "max_removals", "max_scale_change", "max_drift_rate", "min_datum_range",
                "max_absolute_age", "fix", "leave_out", "survey", "campaign", "reference", "survey_pause",
                "report", "plot", "csv", "exclude", "exclude_file", "options_files")
_PLAN_DEFAULTS = Plan().defaults()


class _Line(NamedTuple):
    """One line of a survey file, as the sample filter of the rules sees a sample."""
    source: str


def _whole_readings_left_out(rules, files, places):
    """{index of a reading: why it is left out} for the readings of which source rules
    (``FILE:LINES``) name every line; None when a rule names some lines of a reading only.
    ``places`` holds the (file, first line, last line) of each reading's source (None where
    it has no lines).

    Raises
    ------
    relgrav.OptionsFileError
        A rule names no input file, or no line of a reading (as reading with the rules does).
    """
    exclude, check = editing.sample_filter(rules, files)
    if exclude is None:
        return {}
    named = sorted({n for r in rules if r.kind == "source" for n in r.lines})
    marks = {}
    for k, place in enumerate(places):
        if place is None:
            continue
        path, first, last = place
        i = bisect.bisect_left(named, first)
        if i == len(named) or named[i] > last:
            continue
        why = [exclude(_Line(f"{path}:{n}")) for n in range(first, last + 1)]
        if all(why):
            marks[k] = why[0]
        elif any(why):
            return None
    check()
    return marks


def _ugal(v):
    return None if v is None or not math.isfinite(v) else float(v) * 1000.0


def _num(v):
    return None if v is None or not math.isfinite(v) else float(v)


class SurveyAdapter:
    """Loads and adjusts a survey for a review session and describes results.

    Parameters
    ----------
    progress : callable(str) or None
        Receives a line for every file read, on the first loading.
    """

    def __init__(self, progress=None):
        self.progress = progress
        self._reports = {}          # report path -> Absolute, every report this adapter was given
        self._read = None           # (the plan as the readers see it, the survey they read without rules,
                                    #  the place in the files of each of its readings, why each is
                                    #  left out as read)
        self._fixed = None          # _FixedColumns of the readings last described
        self._values = None         # (the bits of their values and sds, those two columns)

    # --- adjusting -----------------------------------------------------------
    def adjust(self, plan, exclusions):
        """The plan run as ``relgrav adjust`` runs it, with these exclusion rules.

        Parameters
        ----------
        plan : relgrav.plan.Plan
        exclusions : list of relgrav.editing.Rule

        Returns
        -------
        relgrav.pipeline.Run

        Raises
        ------
        relgrav.RelgravError
            The survey cannot be loaded, edited or adjusted so.
        """
        rules = list(exclusions)
        try:
            done = self._run_reusing_read(plan, rules)
            if done is None:
                done = pipeline.run(plan, self.progress, rules=rules)
        except OSError as exc:
            raise InputFileError(exc.filename or "survey file", exc.strerror or str(exc)) from exc
        self.progress = None
        for s in done.surveys:
            for a in s.survey.absolutes:
                self._reports.setdefault(a.source, a)
        return done

    def _run_reusing_read(self, plan, rules):
        """The run of the plan from the survey read before, when only options that do not
        change what is read and rules that leave out whole readings differ; None when the
        files must be read again (a rule leaves out some samples of a reading: its mean changes).

        The survey read is kept without any rule.  A reading whose every line a rule names is
        the reading the files give, left out by the first such rule, as the reader makes it;
        station, meter, segment and time rules mark readings as they do after any reading.  The
        marks are taken off again after the run (the pipeline adjusts a copy).  The copy of one
        survey has copies of the readings marked and shares the others, which no run changes
        (nothing here rejects outliers).
        """
        key = plan.replace(**{n: _PLAN_DEFAULTS[n] for n in _ADJUST_ONLY})
        if self._read is None or self._read[0] != key:
            whole, _ = pipeline.read(plan, self.progress, rules=[])
            self._read = (key, whole, [source_place(r.source) for r in whole.readings],
                          tuple(map(_LEFT_OUT, whole.readings)))
        # Every run takes its marks off again: the readings are left out as the files left them.
        _, whole, places, saved = self._read
        marks = _whole_readings_left_out(rules, plan.files, places)
        if marks is None:
            return None
        notes = list(whole.notes)
        try:
            for k, reason in marks.items():
                whole.readings[k].left_out = reason
            editing.apply_rules(whole, rules)
            readings = None
            if not plan.reject_outliers:
                readings = list(whole.readings)
                for k in compress(count(), map(operator.ne, map(_LEFT_OUT, readings), saved)):
                    readings[k] = copy.copy(readings[k])
            return pipeline.run(plan, survey=(whole, rules, readings))
        finally:
            for r, reason in zip(whole.readings, saved):
                r.left_out = reason
            whole.notes = notes

    # --- the document --------------------------------------------------------
    def document(self, run, survey_name, plan, exclusions, baseline=None):
        """The review document of one survey of a run (``docs/review.md``).

        Parameters
        ----------
        run, baseline : relgrav.pipeline.Run
        survey_name : str or None
            The survey shown (None: the first).
        plan : relgrav.plan.Plan
        exclusions : list of relgrav.editing.Rule

        Returns
        -------
        dict
            Gravity in mGal, small quantities in µGal (keys ending ``_ugal``).
        """
        shown = next((s for s in run.surveys if survey_name is None or s.name == survey_name), run.surveys[0])
        base = None
        if baseline is not None:
            base = next((s.result for s in baseline.surveys if s.name == shown.name), None)
        doc = self._survey_document(shown.result, shown.survey, plan, exclusions, base)
        doc["surveys"] = [{"name": s.name, "readings": s.result.n_readings,
                           "passed": doc["summary"]["passed"] if s is shown else bool(s.result.passed),
                           "sigma0_ugal": _ugal(s.result.sigma0),
                           "start": s.period.start.isoformat() if s.period is not None
                           and isinstance(s.period.start, _dt.datetime) else None} for s in run.surveys]
        doc["survey"] = shown.name
        doc["campaign"] = None if run.campaign is None else _campaign(run.campaign)
        return doc

    def _fixed_columns(self, own, files):
        """The fixed columns of these readings (:class:`_OwnReadings`): those of the last
        document while its readings had the same names, times and sources, else made anew."""
        key = _fixed_key(own, files)
        if self._fixed is None or self._fixed.key != key:
            self._fixed = _fixed_columns(key, files)._replace(key=key)
        return self._fixed

    def _value_columns(self, own):
        """The reading and sd columns of these readings (:class:`_OwnReadings`): those of the
        last document while every value and sd has the same bits (a change of the leaving out
        keeps them; a correction, a floor of the sds or another reading make them anew)."""
        values, sds = own.numbers("reading"), own.numbers("sd")
        key = (values.tobytes(), sds.tobytes())
        if self._values is None or self._values[0] != key:
            ugal = 1000.0
            self._values = (key, {"reading": FixedColumn(_rounded(values.tolist(), _DECIMALS["reading"])),
                                  "sd_ugal": FixedColumn(_rounded([sd * ugal for sd in sds.tolist()],
                                                                  _DECIMALS["sd_ugal"]))})
        return self._values[1]

    def _survey_document(self, result, survey, plan, exclusions, baseline):
        options = plan.values()
        files = [str(f) for f in options["files"]]
        own = _OwnReadings(result)
        pseudo = own.pseudo
        fixed_part = self._fixed_columns(own, files)
        origin, dated = fixed_part.origin, fixed_part.dated

        def hours(t):
            return _hours(t, origin, dated)

        reasons = own.field("left_out")
        used = np.fromiter(map(operator.not_, reasons), bool, len(reasons))
        columns, tested = _reading_columns(own, fixed_part, self._value_columns(own), reasons, used)
        datum_readings = []
        for r in pseudo:
            rec = {"id": f"{r.kind} {r.station}" if r.kind == "absolute" else f"{r.kind} {r.meter}",
                   "kind": r.kind, "station": r.station, "meter": r.meter, "segment": "", "time": None,
                   "t_hours": None, "reading": r.reading, "sd_ugal": _ugal(r.sd), "samples": r.samples,
                   "source": r.source, "rule": None, "occupation_rule": None, "excluded_by": []}
            rec.update(_diagnostics(r, result.unit_sd))
            rec["drift_ugal"] = None
            datum_readings.append(rec)

        counts = dict(zip(columns["stations"], np.bincount(
            fixed_part.station, weights=used.astype(np.float64),
            minlength=len(columns["stations"])).astype(int).tolist()))
        for rec in datum_readings:
            counts[rec["station"]] = counts.get(rec["station"], 0) + 1
        excluded_rules = {r.text for r in exclusions}
        stations = []
        # The table of station names of the readings holds them in order of first appearance.
        names = list(result.stations) + [n for n in dict.fromkeys(list(columns["stations"]) +
                                                                  [r["station"] for r in datum_readings])
                                         if n not in result.stations]
        # The station file's position wins over the survey file's, as in the corrections.
        placed = dict(survey.coordinates)
        placed.update(stationfile.positions(plan.stations))
        for name in names:
            st = result.stations.get(name)
            summary = result.station_summary.get(name)
            lat, lon = placed.get(name, (None, None))
            rec = {"name": name, "kind": "excluded", "gravity": None, "sd_ugal": None, "absolute": None,
                   "absolute_sd_ugal": None, "adjusted_minus_absolute_ugal": None}
            if st is not None:
                rec.update(kind=st.kind, gravity=st.gravity, sd_ugal=_ugal(st.sd) if st.controlled else None,
                           controlled=st.controlled, absolute=st.absolute,
                           absolute_sd_ugal=_ugal(st.absolute_sd),
                           adjusted_minus_absolute_ugal=None if st.absolute is None
                           else _ugal(st.gravity - st.absolute))
            rule = named_rule("station", name)
            rec.update(lat=lat, lon=lon, max_w=_num(summary.largest) if summary else None,
                       flagged=summary.flagged if summary else 0, readings=counts.get(name, 0), rule=rule,
                       excluded=rule in excluded_rules)
            stations.append(rec)

        spans, ties = _spans_and_ties(fixed_part, used, list(survey.segments))
        segments = []
        for name, sg in survey.segments.items():
            s = result.segments.get(name)
            start_h = hours(sg.start)
            rules = {named_rule("segment", name), named_rule("meter", sg.meter)}
            rec = {"name": name, "meter": sg.meter, "degree": s.degree if s else sg.degree,
                   "start": sg.start.isoformat() if dated and sg.start is not None else None,
                   "start_hours": start_h,
                   "offset": s.offset if s else None, "offset_sd_ugal": _ugal(s.offset_sd) if s else None,
                   "drift": list(s.drift) if s else [], "drift_sd": list(s.drift_sd) if s else [],
                   "rule": named_rule("segment", name), "excluded": bool(rules & excluded_rules), "curve": []}
            if s is not None:
                span = spans(name, start_h)
                for k in range(61):
                    h = span * k / 60.0
                    rec["curve"].append([start_h + h, sum(c * h ** (j + 1) for j, c in enumerate(s.drift)) * 1000.0])
            segments.append(rec)


        datum = []
        fixed = {n: float(v) for n, v in options.get("fix") or ()}
        current = set(options.get("absolute") or ())
        for a in self._reports.values():
            if a.source not in {d["report"] for d in datum}:
                in_use = survey.stations.get(a.station)
                in_force = in_use is not None and in_use.absolute == a.gravity and in_use.absolute_sd == a.sd
                role = ("fixed" if a.station in fixed else "left-out" if options.get("leave_out") == a.station
                        and in_force else "absolute" if a.source in current and in_force else "unused")
                datum.append({"station": a.station, "report": str(a.source),
                              "gravity": fixed[a.station] if role == "fixed" else a.gravity,
                              "sd_ugal": _ugal(a.sd), "role": role, "date": str(a.date) if a.date else None})
        for name, value in fixed.items():
            if not any(d["station"] == name for d in datum):
                datum.append({"station": name, "report": None, "gravity": value, "sd_ugal": 0.0, "role": "fixed",
                              "date": None})

        changes = []
        if baseline is not None:
            for name in dict.fromkeys(list(baseline.stations) + list(result.stations)):
                b, c = baseline.stations.get(name), result.stations.get(name)
                changes.append({"station": name, "baseline": b.gravity if b else None,
                                "gravity": c.gravity if c else None,
                                "change_ugal": _ugal(c.gravity - b.gravity) if b and c else None,
                                "sd_ugal": _ugal(c.sd) if c else None})

        lo = result.left_out
        # The verdict looks at every reading: made once for the summary.
        failures = list(result.failures)
        return {
            "schema": SCHEMA,
            "title": ", ".join(os.path.basename(f) for f in files),
            "origin": origin.isoformat() if dated else None,
            "options": options,
            "exclusions": [r.text for r in exclusions],
            "summary": {"iterations": result.iterations, "readings": result.n_readings,
                        "unknowns": result.n_unknowns, "datum_rows": result.n_constraints,
                        "redundancy": result.redundancy, "sigma0_ugal": _ugal(result.sigma0),
                        "library_sigma0_ugal": _ugal(result.sigma0_library), "unit_sd_ugal": _ugal(result.unit_sd),
                        "notes": list(result.notes), "warnings": list(result.warnings),
                        "rejected": len(result.rejected), "passed": not failures, "failures": failures},
            "tests": {"global": _global(result),
                      "outlier": _outlier(result, fixed_part.key.source, pseudo, used, tested)},
            "left_out": None if lo is None else {
                "station": lo.station, "adjusted": lo.adjusted, "adjusted_sd_ugal": _ugal(lo.adjusted_sd),
                "absolute": lo.absolute, "absolute_sd_ugal": _ugal(lo.absolute_sd),
                "difference_ugal": _ugal(lo.difference), "difference_sd_ugal": _ugal(lo.difference_sd)},
            "stations": stations,
            "datum": datum,
            "meters": [dict(dataclasses.asdict(m), rule=named_rule("meter", m.meter))
                       for m in result.meters.values()],
            "segments": segments,
            "readings": columns,
            "datum_readings": datum_readings,
            "ties": ties,
            "changes": changes,
        }

    # --- exporting -----------------------------------------------------------
    def export(self, result, folder, stem):
        """Report, CSV tables and figure of the result, written into folder."""
        out = []
        report = os.path.join(folder, stem + ".txt")
        with open(report, "w", encoding="utf-8") as fh:
            fh.write(result.report())
        out.append(report)
        out += [str(p) for p in result.to_csv(os.path.join(folder, stem + ".csv"))]
        from ..plot import plot_result
        figure = os.path.join(folder, stem + ".png")
        plot_result(result, figure)
        out.append(figure)
        return out


def _campaign(c):
    """The gravity change across the surveys of a campaign, in µGal."""
    def rows(changes):
        return [{"station": r.station, "from": r.from_survey, "to": r.to_survey, "kind": r.kind,
                 "change_ugal": _num(r.change_ugal), "sd_ugal": _num(r.sd_ugal), "basis": r.basis}
                for r in changes]
    return {"split": c.split, "notes": list(c.notes), "changes": rows(c.changes), "reference": c.reference,
            "relative_changes": rows(c.relative_changes)}


def _diagnostics(r, unit_sd):
    """The per-reading fields of the document: of a reading in use its residual
    and analysis; of a left-out reading its misclosure at the adjusted unknowns
    (``predicted_ugal``) and the test of that predicted residual."""
    used = not r.left_out
    return {"residual_ugal": _ugal(r.residual) if used else None,
            "predicted_ugal": None if used else _ugal(r.residual),
            "redundancy": _num(r.redundancy) if used else None,
            "w": _num(r.statistic), "verdict": r.verdict,
            "estimated_error_ugal": _ugal(r.estimated_error) if used else None,
            "gravity_effect_ugal": _ugal(r.gravity_effect) if used else None,
            "drift_ugal": _ugal(r.drift) if used else None,
            "flagged": bool(r.flagged)}


def _global(result):
    g = result.global_test
    if g.verdict == Verdict.NOT_EVALUATED:
        text = "no redundancy: the global test cannot be made"
    elif g.passed:
        text = "accepted: the residuals agree with the a-priori standard deviations"
    elif g.side == "high":
        text = "rejected: the residuals are larger than the a-priori standard deviations allow"
    elif result.global_failed:
        text = "rejected: the residuals are smaller than the a-priori standard deviations let expect"
    else:
        text = ("accepted; note: the residuals are smaller than the a-priori standard deviations let expect "
                "(the a-priori sds are pessimistic)")
    return {"statistic": g.statistic, "dof": g.dof, "lower": _num(g.lower), "upper": _num(g.upper),
            "alpha": g.alpha, "sides": result.global_sides,
            "passed": None if g.verdict == Verdict.NOT_EVALUATED else not result.global_failed,
            "verdict": text, "sigma0": _num(g.sigma0), "variance_factor": _num(g.variance_factor)}


def _reading_id(r):
    """A reading's id in the document: its source; a datum row's kind and station (or meter)."""
    if r.index >= 0:
        return r.source
    return f"{r.kind} {r.station}" if r.kind == "absolute" else f"{r.kind} {r.meter}"


class _Tested(NamedTuple):
    """What the test of each reading made of the survey's readings, one item a reading."""
    statistic: np.ndarray       # NaN where none
    flagged: np.ndarray
    not_controlled: np.ndarray


def _outlier(result, own, pseudo, used, tested):
    """The test of each reading as the result made it, over the readings in use: the survey's
    readings, ``own`` their sources (``used`` in use, ``tested`` their test), then the datum's
    rows ``pseudo``."""
    unchecked = Verdict.NOT_CONTROLLED.value
    used = np.concatenate([used, np.array([not r.left_out for r in pseudo], dtype=bool)])
    statistic = np.concatenate([tested.statistic, np.array(
        [np.nan if r.statistic is None else r.statistic for r in pseudo], dtype=np.float64)])
    hit = np.concatenate([tested.flagged, np.array([bool(r.flagged) for r in pseudo], dtype=bool)])
    not_checked = np.concatenate([tested.not_controlled, np.array([r.verdict == unchecked for r in pseudo],
                                                                   dtype=bool)])

    def reading_id(k):
        return own[k] if k < len(own) else _reading_id(pseudo[k - len(own)])

    flagged = [reading_id(k) for k in np.flatnonzero(used & hit).tolist()]
    finite = used & np.isfinite(statistic)
    # The first reading of the largest statistic, as max() takes it.
    worst = int(np.argmax(np.where(finite, statistic, -np.inf))) if finite.any() else None
    not_controlled = int(np.count_nonzero(used & not_checked))
    crit = result.critical
    verdict = (f"no reading above {crit:.2f}" if not flagged else
               f"{len(flagged)} reading{'s' if len(flagged) != 1 else ''} above {crit:.2f}")
    if not_controlled:
        verdict += f", {not_controlled} not controlled"
    return {"test": result.test, "alpha0": result.alpha0, "critical": crit, "flagged": flagged,
            "passed": not flagged, "not_controlled": not_controlled,
            "max_w": float(statistic[worst]) if worst is not None else None,
            "worst": reading_id(worst) if worst is not None else None,
            "verdict": verdict}


# Decimals kept of each column of the readings: far below what the page shows or a test can tell,
# and a third of the text of every bit (µGal to 1 nGal, mGal to 1 nGal, hours to 0.4 ms).
_DECIMALS = {"t_hours": 7, "reading": 6, "sd_ugal": 3, "residual_ugal": 3, "predicted_ugal": 3, "redundancy": 5,
             "w": 5, "estimated_error_ugal": 3, "gravity_effect_ugal": 3, "drift_ugal": 3}

_LEFT_OUT = operator.attrgetter("left_out")


def _hours(t, origin, dated):
    """Hours from the survey's first reading (None for None)."""
    if t is None:
        return None
    return (t - origin).total_seconds() / 3600.0 if dated else float(t) - float(origin)


def _rounded(values, decimals, keep=None):
    """Each value rounded to `decimals`; None where it is None, not finite, or `keep` is False."""
    a = np.array([np.nan if v is None else v for v in values], dtype=np.float64)
    if keep is not None:
        a[~keep] = np.nan
    a = np.round(a, decimals)
    out = a.tolist()
    for k in np.flatnonzero(~np.isfinite(a)).tolist():
        out[k] = None
    return out


def _rounded_array(a, decimals, keep=None):
    """:func:`_rounded` of the values of an array (NaN for None), as a column that the server
    compares with the last one sent by its bits."""
    if keep is not None:
        a = np.where(keep, a, np.nan)
    return NumberColumn(np.round(a, decimals), decimals)


def _codes(values):
    """(the distinct values in order of appearance, the index of each value in them)."""
    table = {v: k for k, v in enumerate(dict.fromkeys(values))}
    return list(table), list(map(table.__getitem__, values))


class _FixedColumns(NamedTuple):
    """What the document holds of the readings that no change alters (their names, times, places
    in the files), kept while the readings are the same."""
    key: tuple
    origin: object
    dated: bool
    t_hours: list
    columns: dict
    station: np.ndarray         # index of each reading's station, meter and segment in their tables
    meter: np.ndarray
    segment: np.ndarray
    hours: np.ndarray           # the column t_hours (NaN for None)
    station_order: np.ndarray   # rank of each station of the table among the names sorted


def _fixed_columns(own, files):
    """The columns of the readings that depend only on their names, times and sources (``own``
    a :class:`_FixedKey`)."""
    times = own.time
    dated = bool(times) and isinstance(times[0], _dt.datetime)
    origin = min(times) if times else 0.0
    t_hours = [_hours(t, origin, dated) for t in times]
    c = {"count": len(times)}
    for table, field in (("stations", "station"), ("meters", "meter"), ("segments", "segment")):
        c[table], c[field] = _codes(getattr(own, field))
    places = [source_place(s) for s in own.source]
    c["files"], c["file"] = _codes([p[0] for p in places if p is not None])
    if any(p is None for p in places):
        k = iter(c["file"])
        c["file"] = [-1 if p is None else next(k) for p in places]
    # A file as the rules of its readings name it (by its name while that is unique).
    c["rule_files"] = [reading_rule(f, 1, 1, files).rsplit(":", 1)[0] for f in c["files"]]
    c["lines"] = [s if p is None else s[len(p[0]) + 1:] for s, p in zip(own.source, places)]
    c["occupation"] = _occupations(c, places)
    hours = np.round(np.array([np.nan if v is None else v for v in t_hours], dtype=np.float64),
                     _DECIMALS["t_hours"])
    c["t_hours"] = _rounded(t_hours, _DECIMALS["t_hours"])
    arrays = [np.array(c[name], dtype=np.intp) for name in ("station", "meter", "segment")]
    order = np.empty(len(c["stations"]), dtype=np.intp)
    order[sorted(range(len(c["stations"])), key=c["stations"].__getitem__)] = np.arange(len(c["stations"]))
    # Unchanged from one document to the next while the readings are the same: the server keeps
    # their JSON text.
    c = {k: FixedColumn(v) if isinstance(v, list) else v for k, v in c.items()}
    return _FixedColumns(None, origin, dated, t_hours, c, *arrays, hours, order)


class _FixedKey(NamedTuple):
    """What the fixed columns depend on: the files, and each reading's names, time and source
    (one list a field, in the survey's order)."""
    files: tuple
    station: list
    meter: list
    segment: list
    time: list
    source: list


def _fixed_key(own, files):
    """The :class:`_FixedKey` of the readings ``own`` (:class:`_OwnReadings`)."""
    return _FixedKey(tuple(files), *map(own.field, ("station", "meter", "segment", "time", "source")))


class _OwnReadings:
    """The survey's readings of a result (the records with an index into the survey) in the
    survey's order, read a field at a time from the result's columns without making a record
    per reading; and the datum's rows (the records without an index) as records.

    Parameters
    ----------
    result : relgrav.AdjustmentResult
    """

    def __init__(self, result):
        self._result = result
        index = np.array(reading_column(result, "index"), dtype=np.intp)
        mine = np.flatnonzero(index >= 0)
        mine = mine[np.argsort(index[mine], kind="stable")]
        self.n = len(mine)
        # The readings in use come first in the result, the left-out ones after them.
        self._order = None if np.array_equal(mine, np.arange(self.n)) else mine
        self._positions = None if self._order is None else self._order.tolist()
        self.pseudo = reading_records(result, np.flatnonzero(index < 0).tolist())

    def field(self, name):
        """Field ``name`` of each reading (a list)."""
        col = reading_column(self._result, name)
        return col[:self.n] if self._positions is None else list(map(col.__getitem__, self._positions))

    def numbers(self, name):
        """Field ``name`` of each reading as float64 (NaN for None)."""
        try:
            a = reading_array(self._result, name)
        except TypeError:
            # None among them: it becomes NaN, as in _rounded.
            a = np.array(reading_column(self._result, name), dtype=np.float64)
        return a[:self.n] if self._order is None else a[self._order]


def _reading_columns(own, fixed, values, reasons, used):
    """The survey's readings (:class:`_OwnReadings`) as the document's columns
    (``docs/review.md``): one list per field, names as indexes into lists of names, the source
    as its file and its lines; ``values`` holds the columns of the values (mGal) and sds (µGal)
    made by :meth:`SurveyAdapter._value_columns`, ``reasons`` why each reading is left out (""
    when used) and ``used`` that as a mask.

    Returns the columns and the :class:`_Tested` columns of the readings."""
    f = fixed.columns
    n = own.n
    field, numbers = own.field, own.numbers

    c = {"count": f["count"]}
    for table, name in (("stations", "station"), ("meters", "meter"), ("segments", "segment")):
        c[table], c[name] = f[table], f[name]
    # The columns a change alters in a few readings only go to the page as those readings' items.
    c["verdicts"], verdict = _codes(field("verdict"))
    c["verdict"] = ItemColumn(verdict)
    for name in ("files", "file", "rule_files", "lines", "occupation"):
        c[name] = f[name]
    c["samples"] = ItemColumn(field("samples"))
    flagged = np.array(field("flagged"), dtype=bool)
    c["flagged"] = ItemColumn(flagged.astype(int).tolist())
    # One empty list for every reading in use (the document's items are never changed), the rules
    # of each left-out one.
    excluded_by = [[]] * n
    for k in np.flatnonzero(~used).tolist():
        excluded_by[k] = _excluded_by(reasons[k])
    c["excluded_by"] = ItemColumn(excluded_by)
    ugal = 1000.0
    c["t_hours"] = f["t_hours"]
    c["reading"], c["sd_ugal"] = values["reading"], values["sd_ugal"]
    residual = numbers("residual") * ugal
    c["residual_ugal"] = _rounded_array(residual, _DECIMALS["residual_ugal"], used)
    c["predicted_ugal"] = _rounded_array(residual, _DECIMALS["predicted_ugal"], ~used)
    c["redundancy"] = _rounded_array(numbers("redundancy"), _DECIMALS["redundancy"], used)
    statistic = numbers("statistic")
    c["w"] = _rounded_array(statistic, _DECIMALS["w"])
    for name, attribute in (("estimated_error_ugal", "estimated_error"), ("gravity_effect_ugal", "gravity_effect"),
                            ("drift_ugal", "drift")):
        c[name] = _rounded_array(numbers(attribute) * ugal, _DECIMALS[name], used)
    unchecked = np.array([v == Verdict.NOT_CONTROLLED.value for v in c["verdicts"]], dtype=bool)
    return c, _Tested(statistic, flagged, unchecked[np.array(c["verdict"], dtype=np.intp)] if n
                      else np.zeros(0, dtype=bool))


def _spans_and_ties(fixed, used, segment_names):
    """The readings in use of each segment (of ``segment_names``, in that order) in time order
    (by their column t_hours, the survey's order among equal times): ``spans(name, start)``, the
    hours from ``start`` to the segment's last reading (0.0 for a segment without readings), and
    the ties, one for each pair of stations that follow one another in a segment, in order of
    their first pair, each with its count and its meters in order of their first pair."""
    rank = np.full(len(fixed.columns["segments"]), -1, dtype=np.intp)
    where = {name: k for k, name in enumerate(segment_names)}
    for k, name in enumerate(fixed.columns["segments"]):
        rank[k] = where.get(name, -1)
    seg_rank = rank[fixed.segment]
    pick = np.flatnonzero(used & (seg_rank >= 0))
    hours = fixed.hours[pick]
    order = pick[np.lexsort((hours, seg_rank[pick]))]
    seq_rank = seg_rank[order]
    last = {}
    if len(order):
        ends = np.flatnonzero(np.append(seq_rank[1:] != seq_rank[:-1], True))
        for end in ends.tolist():
            last[segment_names[seq_rank[end]]] = float(fixed.hours[order[end]])

    def spans(name, start):
        # The last of a segment in time order has the largest hours: the largest difference.
        return last[name] - start if name in last else 0.0

    a, b = order[:-1], order[1:]
    pair = np.flatnonzero((seq_rank[:-1] == seq_rank[1:]) & (fixed.station[a] != fixed.station[b]))
    sa, sb = fixed.station[a[pair]], fixed.station[b[pair]]
    first = fixed.station_order[sa] < fixed.station_order[sb]
    lo, hi = np.where(first, sa, sb), np.where(first, sb, sa)
    n_st, n_m = len(fixed.columns["stations"]), len(fixed.columns["meters"])
    key = lo * n_st + hi
    keys, at, tie, count = np.unique(key, return_index=True, return_inverse=True, return_counts=True)
    seen = np.argsort(at, kind="stable")       # the ties in order of their first pair
    place = np.empty(len(keys), dtype=np.intp)
    place[seen] = np.arange(len(keys))
    meter = fixed.meter[a[pair]]
    tm, tm_at = np.unique(place[tie] * n_m + meter, return_index=True)
    tm = tm[np.lexsort((tm_at, tm // n_m))]
    names, meters = fixed.columns["stations"], fixed.columns["meters"]
    ties = [{"a": names[k // n_st], "b": names[k % n_st], "count": c, "meters": []}
            for k, c in zip(keys[seen].tolist(), count[seen].tolist())]
    for t, m in zip((tm // n_m).tolist(), (tm % n_m).tolist()):
        ties[t]["meters"].append(meters[m])
    return spans, ties


def _excluded_by(why):
    """The rules that leave a reading out: the rule of its reason, else the reason itself."""
    rule = rule_of_reason(why)
    return [rule] if rule else [why]


def _occupations(c, places):
    """Successive readings of one segment at one station, in one file, are an occupation
    (samples kept apart by --keep-samples): the lines of each reading's whole occupation,
    None where they are its own."""
    n, k = c["count"], 0
    out = [None] * n
    seg, sta = c["segment"], c["station"]
    while k < n:
        j = k
        while j + 1 < n and seg[j + 1] == seg[k] and sta[j + 1] == sta[k]:
            j += 1
        first, last = places[k], places[j]
        if j > k and first and last and first[0] == last[0]:
            lines = f"{first[1]}-{last[2]}"
            for i in range(k, j + 1):
                out[i] = lines
        k = j + 1
    return out


def reading_rows(document):
    """The readings of a review document one dict a reading, as the page sees them: ``id``
    (the source), ``kind``, ``station``, ``meter``, ``segment``, ``time`` (ISO, None for a
    survey timed in hours), ``source``, ``rule`` and ``occupation_rule`` and every column, then
    the datum's own rows (``datum_readings``).

    Parameters
    ----------
    document : dict
        As :meth:`SurveyAdapter.document` makes it.

    Returns
    -------
    list of dict
    """
    c = document["readings"]
    origin = _dt.datetime.fromisoformat(document["origin"]) if document.get("origin") else None
    out = []
    for i in range(c["count"]):
        f = c["file"][i]
        source = c["lines"][i] if f < 0 else f"{c['files'][f]}:{c['lines'][i]}"
        rule = None if f < 0 else f"{c['rule_files'][f]}:{c['lines'][i]}"
        occupation = None if f < 0 else f"{c['rule_files'][f]}:{c['occupation'][i] or c['lines'][i]}"
        t = c["t_hours"][i]
        rec = {"id": source, "kind": "reading", "station": c["stations"][c["station"][i]],
               "meter": c["meters"][c["meter"][i]], "segment": c["segments"][c["segment"][i]],
               "time": None if origin is None or t is None else
               (origin + _dt.timedelta(milliseconds=round(t * 3.6e6))).isoformat(timespec="seconds"),
               "source": source, "rule": rule, "occupation_rule": occupation, "samples": c["samples"][i],
               "verdict": c["verdicts"][c["verdict"][i]], "flagged": bool(c["flagged"][i]),
               "excluded_by": c["excluded_by"][i]}
        for name in _DECIMALS:
            rec[name] = c[name][i]
        out.append(rec)
    return out + list(document.get("datum_readings", ()))
