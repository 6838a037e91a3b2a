"""The adapter between the adjustment and the review page.

This module is the one place that knows how a survey is loaded and adjusted
and what an :class:`relgrav.AdjustmentResult` holds; the session and the
server know only the three callables of :class:`SurveyAdapter` and the review
document (a JSON object, ``docs/review.md``):

``adjust(options, exclusions) -> AdjustmentResult``
    Loads the survey of ``options`` (cached while the loading options stay the
    same), leaves out the readings that the exclusion rules name, applies the
    datum of ``options`` and adjusts.  Raises a :class:`relgrav.RelgravError`
    when the survey cannot be adjusted so (``ADJUSTMENT_FAILURES``).
``document(result, options, exclusions, baseline) -> dict``
    The review document of a result; ``baseline`` is the result that the
    gravity-change table compares with (the first adjustment of the session).
``export(result, folder, stem) -> [paths]``
    Writes the report, the CSV tables and the figure into ``folder``.

The global and outlier tests are those of :mod:`relgrav.statistics`.
"""
import argparse
import dataclasses
import datetime as _dt
import math
import os

from .. import statistics
from ..errors import InputFileError, RelgravError, SurveyError
from ..cli import adjust_from_args, fix_stations, load_from_args, survey_defaults
from .rules import Rule, matches, source_place

__all__ = ["SurveyAdapter", "ADJUSTMENT_FAILURES", "SCHEMA"]

SCHEMA = "relgrav-review/1"

# What an adjustment of a changed survey may raise: the change is refused and
# the message shown.  A survey file that vanished or cannot be read is turned
# into an InputFileError on loading.
ADJUSTMENT_FAILURES = (RelgravError,)

# Significance of the global test and of the test of one reading.
GLOBAL_ALPHA = 0.05
READING_ALPHA = 0.001

# Options that do not change what is loaded: the survey is read again only
# when one of the others changes.
_ADJUST_KEYS = ("fix", "leave_out", "threshold", "tolerance", "max_iterations")
DEFAULTS = survey_defaults()


def _ugal(v):
    return None if v is None else float(v) * 1000.0


def _num(v):
    return None if v is None or not math.isfinite(v) else float(v)


class SurveyAdapter:
    """Loads and adjusts a survey for a review session and describes results.

    Parameters
    ----------
    progress : callable(str) or None
        Receives a line for every file read.
    """

    def __init__(self, progress=None):
        self.progress = progress
        self._key = None
        self._survey = None
        self._reports = {}          # report path -> (station, gravity, sd), every report this adapter was given
        self._files = []

    # --- adjusting -----------------------------------------------------------
    def _load(self, options):
        o = {k: options.get(k, v) for k, v in DEFAULTS.items() if k not in _ADJUST_KEYS}
        key = repr(sorted(o.items()))
        if key != self._key:
            try:
                survey = load_from_args(argparse.Namespace(**o), self.progress)
            except OSError as exc:
                raise InputFileError(exc.filename or "survey file", exc.strerror or str(exc)) from exc
            self._survey, self._key = survey, key
            # The datum table keeps every report it was given, with its value as
            # last loaded (carried to the reference height as the adjustment has it).
            for a in survey.absolutes:
                self._reports[a.source] = (a.station, a.gravity, a.sd)
            self._files = [str(f) for f in o["files"]]
        return self._survey

    def _excluded_by(self, reading, segments, exclusions):
        seg = segments[reading.segment]
        return [r.text for r in exclusions
                if matches(r, reading.station, seg.meter, reading.segment, reading.time, reading.source)]

    def adjust(self, options, exclusions):
        """Adjusted survey with the exclusions left out.

        Returns
        -------
        relgrav.AdjustmentResult

        Raises
        ------
        relgrav.RelgravError
            The survey cannot be loaded or adjusted so.
        """
        survey = self._load(options).copy()
        fix_stations(survey, options.get("fix") or ())
        survey.readings = [r for r in survey.readings if not self._excluded_by(r, survey.segments, exclusions)]
        if not survey.readings:
            raise SurveyError("the exclusions leave no reading to adjust")
        return adjust_from_args(argparse.Namespace(**{k: options.get(k, v) for k, v in DEFAULTS.items()}), survey)

    # --- the document --------------------------------------------------------
    def reading_rule(self, source):
        """Exclusion rule text of one reading: the file by its base name while
        that names one survey file."""
        place = source_place(source)
        if place is None:
            return None
        path, a, b = place
        files = [os.path.basename(p) for p in self._files]
        name = os.path.basename(path) if files.count(os.path.basename(path)) == 1 else path
        return Rule("reading", name, (a, b)).text

    def document(self, result, options, exclusions, baseline=None):
        """The review document of a result (``docs/review.md``).

        Parameters
        ----------
        result, baseline : relgrav.AdjustmentResult
        options : dict
        exclusions : list of Rule

        Returns
        -------
        dict
            Gravity in mGal, small quantities in µGal (keys ending ``_ugal``).
        """
        survey = self._load(options)
        times = [r.time for r in survey.readings]
        dated = bool(times) and isinstance(times[0], _dt.datetime)
        origin = min(times) if times else 0.0

        def hours(t):
            if t is None:
                return None
            return (t - origin).total_seconds() / 3600.0 if dated else float(t) - float(origin)

        tests, per_reading = _tests(result)
        adjusted = {r.source: (r, per_reading[i]) for i, r in enumerate(result.readings) if r.segment}
        readings, occupation = [], None
        for i, rd in enumerate(survey.readings):
            seg = survey.segments[rd.segment]
            by = self._excluded_by(rd, survey.segments, exclusions)
            key = (rd.segment, rd.station)
            if occupation is None or occupation["key"] != key:
                occupation = {"key": key, "members": []}
            occupation["members"].append(i)
            rec = {"id": rd.source, "kind": "reading", "station": rd.station, "meter": seg.meter,
                   "segment": rd.segment, "time": rd.time.isoformat() if dated else None,
                   "t_hours": hours(rd.time), "reading": rd.value, "sd_ugal": _ugal(rd.sd), "samples": rd.samples,
                   "source": rd.source, "rule": self.reading_rule(rd.source), "excluded_by": by,
                   "occupation_rule": None}
            rec.update(_diagnostics(*adjusted[rd.source]) if rd.source in adjusted and not by else _diagnostics())
            rec["_occupation"] = occupation
            readings.append(rec)
        for rec in readings:
            occ = rec.pop("_occupation")
            first = source_place(survey.readings[occ["members"][0]].source)
            last = source_place(survey.readings[occ["members"][-1]].source)
            if first and last and first[0] == last[0]:
                rec["occupation_rule"] = self.reading_rule(f"{first[0]}:{first[1]}-{last[2]}")
        for i, r in enumerate(result.readings):
            if not r.segment:
                rec = {"id": f"absolute {r.station}", "kind": "absolute", "station": r.station,
                       "meter": "absolute", "segment": "", "time": None, "t_hours": None, "reading": r.reading,
                       "sd_ugal": _ugal(r.sd), "samples": 1, "source": r.source, "rule": None,
                       "occupation_rule": None, "excluded_by": []}
                rec.update(_diagnostics(r, per_reading[i]))
                rec["drift_ugal"] = None
                readings.append(rec)

        worst, counts = {}, {}
        for rec in readings:
            counts[rec["station"]] = counts.get(rec["station"], 0) + (0 if rec["excluded_by"] else 1)
            if rec["w"] is not None:
                worst[rec["station"]] = max(worst.get(rec["station"], 0.0), abs(rec["w"]))
        excluded_rules = {r.text for r in exclusions}
        stations = []
        names = list(result.stations) + [n for n in dict.fromkeys(r.station for r in survey.readings)
                                         if n not in result.stations]
        for name in names:
            st = result.stations.get(name)
            lat, lon = survey.coordinates.get(name, (None, None))
            rec = {"name": name, "kind": "excluded", "gravity": None, "sd_ugal": None, "absolute": None,
                   "absolute_sd_ugal": None, "adjusted_minus_absolute_ugal": None}
            if st is not None:
                rec.update(kind=st.kind, gravity=st.gravity, sd_ugal=_ugal(st.sd), absolute=st.absolute,
                           absolute_sd_ugal=_ugal(st.absolute_sd),
                           adjusted_minus_absolute_ugal=None if st.absolute is None
                           else _ugal(st.gravity - st.absolute))
            rule = Rule("station", name).text
            rec.update(lat=lat, lon=lon, max_w=worst.get(name), readings=counts.get(name, 0), rule=rule,
                       excluded=rule in excluded_rules)
            stations.append(rec)

        segments = []
        for name, sg in survey.segments.items():
            s = result.segments.get(name)
            start_h = hours(sg.start)
            own = [r for r in readings if r["segment"] == name]
            rec = {"name": name, "meter": sg.meter, "degree": s.degree if s else sg.degree,
                   "start": sg.start.isoformat() if dated else None, "start_hours": start_h,
                   "offset": s.offset if s else None, "offset_sd_ugal": _ugal(s.offset_sd) if s else None,
                   "drift": list(s.drift) if s else [], "drift_sd": list(s.drift_sd) if s else [],
                   "rule": Rule("segment", name).text,
                   "excluded": bool({Rule("segment", name).text, Rule("meter", sg.meter).text} & excluded_rules),
                   "curve": [], "points": []}
            if s is not None:
                used = [r for r in own if r["residual_ugal"] is not None]
                span = max((r["t_hours"] - start_h for r in used), default=0.0)
                for k in range(61):
                    h = span * k / 60.0
                    rec["curve"].append([start_h + h, -sum(c * h ** (j + 1) for j, c in enumerate(s.drift)) * 1000.0])
                rec["points"] = [[r["id"], r["t_hours"], -(r["drift_ugal"] + r["residual_ugal"])] for r in used]
            segments.append(rec)

        ties = {}
        for name in survey.segments:
            seq = sorted((r for r in readings if r["segment"] == name and not r["excluded_by"]),
                         key=lambda r: r["t_hours"])
            for a, b in zip(seq, seq[1:]):
                if a["station"] != b["station"]:
                    key = tuple(sorted((a["station"], b["station"])))
                    t = ties.setdefault(key, {"a": key[0], "b": key[1], "count": 0, "meters": []})
                    t["count"] += 1
                    if a["meter"] not in t["meters"]:
                        t["meters"].append(a["meter"])

        datum = []
        fixed = {n: float(v) for n, v in options.get("fix") or ()}
        current = set(options.get("absolute") or ())
        for path, (station, gravity, sd) in self._reports.items():
            role = ("fixed" if station in fixed else "left-out" if options.get("leave_out") == station
                    else "absolute" if path in current else "unused")
            datum.append({"station": station, "report": str(path), "gravity": gravity, "sd_ugal": _ugal(sd),
                          "role": role})
        for name, value in fixed.items():
            if not any(d["station"] == name for d in datum):
                datum.append({"station": name, "report": None, "gravity": value, "sd_ugal": 0.0, "role": "fixed"})

        changes = []
        if baseline is not None:
            for name in dict.fromkeys(list(baseline.stations) + list(result.stations)):
                b, c = baseline.stations.get(name), result.stations.get(name)
                changes.append({"station": name, "baseline": b.gravity if b else None,
                                "gravity": c.gravity if c else None,
                                "change_ugal": _ugal(c.gravity - b.gravity) if b and c else None,
                                "sd_ugal": _ugal(c.sd) if c else None})

        lo = result.left_out
        return {
            "schema": SCHEMA,
            "title": ", ".join(os.path.basename(str(f)) for f in options["files"]),
            "origin": origin.isoformat() if dated else None,
            "options": {k: options.get(k, v) for k, v in DEFAULTS.items()},
            "exclusions": [r.text for r in exclusions],
            "summary": {"iterations": result.iterations, "readings": result.n_readings,
                        "unknowns": result.n_unknowns, "datum_rows": result.n_constraints,
                        "redundancy": result.redundancy, "sigma0_ugal": _ugal(tests["global"]["sigma0"]),
                        "library_sigma0_ugal": _ugal(result.sigma0), "unit_sd_ugal": _ugal(result.unit_sd),
                        "threshold": result.threshold, "notes": list(result.notes),
                        "rejected": len(result.rejected)},
            "tests": tests,
            "left_out": None if lo is None else {
                "station": lo.station, "adjusted": lo.adjusted, "adjusted_sd_ugal": _ugal(lo.adjusted_sd),
                "absolute": lo.absolute, "absolute_sd_ugal": _ugal(lo.absolute_sd),
                "difference_ugal": _ugal(lo.difference), "difference_sd_ugal": _ugal(lo.difference_sd)},
            "stations": stations,
            "datum": datum,
            "meters": [dict(dataclasses.asdict(m), rule=Rule("meter", m.meter).text) for m in result.meters.values()],
            "segments": segments,
            "readings": readings,
            "ties": list(ties.values()),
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


_NO_DIAGNOSTICS = {"residual_ugal": None, "redundancy": None, "w": None, "tau": None, "verdict": None,
                   "estimated_error_ugal": None, "gravity_effect_ugal": None, "drift_ugal": None, "flagged": False}


def _diagnostics(r=None, test=None):
    """The per-reading fields of a used reading (r a ReadingResult, test its
    (w, tau, verdict)), or the empty ones of a reading left out."""
    if r is None:
        return dict(_NO_DIAGNOSTICS)
    w, tau, verdict = test
    return {"residual_ugal": _ugal(r.residual), "redundancy": _num(r.redundancy), "w": w, "tau": tau,
            "verdict": verdict, "estimated_error_ugal": _ugal(r.estimated_error),
            "gravity_effect_ugal": _ugal(r.gravity_effect), "drift_ugal": _ugal(r.drift),
            "flagged": verdict == statistics.Verdict.FLAGGED.value}


def _tests(result):
    """The global test and the w and tau tests of every reading of a result.

    Returns
    -------
    (dict, list)
        The document's ``tests`` and, per reading of the result, (w, tau,
        verdict of the w-test); w signed as the normalised residual, None
        where the reading is not controlled.
    """
    g = statistics.global_test(result.sum_wvv, result.unit_sd, result.redundancy, GLOBAL_ALPHA)
    if g.verdict == statistics.Verdict.NOT_EVALUATED:
        text = "no redundancy: the global test cannot be made"
    elif g.passed:
        text = "accepted: the residuals agree with the a-priori standard deviations"
    elif g.side == "high":
        text = "rejected: the residuals are larger than the a-priori standard deviations allow"
    else:
        text = "rejected: the residuals are smaller than the a-priori standard deviations let expect"
    evaluated = g.verdict != statistics.Verdict.NOT_EVALUATED
    global_ = {"statistic": g.statistic, "dof": g.dof, "lower": _num(g.lower), "upper": _num(g.upper),
               "alpha": g.alpha, "passed": g.passed if evaluated else None, "verdict": text,
               "sigma0": _num(g.sigma0), "variance_factor": _num(g.variance_factor)}

    # The result's normalised residuals are already in units of each reading's
    # a-priori sd, so the tests get 1 as the unit and sigma0 / unit_sd as sigma0.
    nr = [r.normalized_residual for r in result.readings]
    red = [r.redundancy for r in result.readings]
    w = statistics.w_test(nr, 1.0, red, READING_ALPHA)
    tau_critical, tau = None, [None] * len(nr)
    if g.dof >= 2 and g.sigma0 > 0.0:
        t = statistics.tau_test(nr, g.sigma0 / result.unit_sd, g.dof, red, READING_ALPHA)
        tau_critical, tau = t.critical, [_num(v) for v in t.statistic.tolist()]
    per_reading = []
    for k, r in enumerate(result.readings):
        stat = _num(float(w.statistic[k]))
        per_reading.append((None if stat is None else math.copysign(stat, r.normalized_residual), tau[k],
                            str(w.verdict[k])))
    ids = [r.source if r.segment else f"absolute {r.station}" for r in result.readings]
    flagged = [ids[k] for k in range(len(ids)) if w.flagged[k]]
    not_controlled = sum(v == statistics.Verdict.NOT_CONTROLLED.value for v in w.verdict.tolist())
    finite = [k for k in range(len(ids)) if per_reading[k][0] is not None]
    worst = max(finite, key=lambda k: abs(per_reading[k][0]), default=None)
    crit = w.critical
    verdict = (f"no reading above {crit:.2f}" if not flagged else
               f"{len(flagged)} reading{'s' if len(flagged) != 1 else ''} above {crit:.2f}")
    if not_controlled:
        verdict += f", {not_controlled} not controlled"
    outlier = {"test": "w", "alpha0": w.alpha0, "critical": crit, "tau_critical": tau_critical,
               "flagged": flagged, "passed": not flagged, "not_controlled": not_controlled,
               "max_w": None if worst is None else abs(per_reading[worst][0]),
               "worst": None if worst is None else ids[worst], "verdict": verdict}
    return {"global": global_, "outlier": outlier}, per_reading
