"""A review session: the survey options, the current exclusions, the latest
result and its document.  Every change re-adjusts; a change that cannot be
adjusted is refused and leaves the session as it was."""
import os
import shlex
import shutil
import tempfile
import threading

from .._collector import paused
from ..errors import PlanError, RelgravError, SurveyError
from ..plan import Plan
from . import paths, stationfile
from .rules import parse_rule, format_rules

__all__ = ["ReviewSession", "ChangeRefused"]


class ChangeRefused(SurveyError):
    """A change request is malformed or the survey cannot be adjusted with it;
    the session keeps its previous state."""


# Options the page may change; the plan checks their values as it checks every way in.
CHANGEABLE = ("drift_degree", "sd_floor", "alpha", "global_alpha", "test", "segment_gap", "tolerance",
              "max_iterations", "keep_samples", "scale", "segment_degree", "tide", "utc_offset")

ROLES = ("absolute", "fixed", "left-out", "unused")


class ReviewSession:
    """Holds a survey under review.

    Parameters
    ----------
    plan : relgrav.plan.Plan
        The run under review.  Its exclusion rules (``exclude``, ``exclude_file``) are the
        rules in force at the start; the session keeps the rules itself from then on.
    adjust : callable(plan, exclusions) -> relgrav.pipeline.Run
        Runs the plan with these rules; raises one of ``failures`` when it cannot.
    describe : callable(run, survey, plan, exclusions, baseline) -> dict
        The review document of one survey of a run (``survey`` its name, None for the first).
    exporter : callable(result, folder, stem) -> list of paths, optional
        Writes the report, tables and figures into a folder.
    exclusions : iterable of str or Rule
        Further rules in force at the start.
    failures : tuple of exception types
        What ``adjust`` raises for a survey that cannot be adjusted.
    inputs : callable() -> list of paths, optional
        Every file the run reads; no saved or exported file may be one of them.

    The first adjustment happens here; its failure propagates.
    """

    def __init__(self, plan, adjust, describe, exporter=None, exclusions=(), failures=(SurveyError,), inputs=None):
        self._adjust, self._describe, self._exporter = adjust, describe, exporter
        self._failures = tuple(failures)
        self._lock = threading.RLock()
        if not isinstance(plan, Plan):
            plan = Plan.from_options(plan)
        if not plan.files:
            raise SurveyError("a review needs at least one survey file")
        if plan.reject_outliers:
            raise SurveyError("--reject-outliers is for relgrav adjust: the page leaves readings out one by one")
        from ..editing import plan_rules
        self.exclusions = []
        for r in list(plan_rules(plan)) + list(exclusions):
            r = parse_rule(r) if isinstance(r, str) else r
            if r.text not in {x.text for x in self.exclusions}:
                self.exclusions.append(r)
        # The session holds the rules; the plan keeps only what is not a rule, and the files it
        # was read from stay inputs that nothing may overwrite.
        self._given_inputs = list(plan.inputs())
        # Positions edited on the page go into station files of this session's own folder,
        # one file per state, so that undo and redo find each state's file as it was.
        self._work = None
        self._written = 0
        self.plan = plan.replace(exclude=(), exclude_file=())
        with paused():
            self.run = self._adjust(self.plan, self.exclusions)
            self.baseline = self.run
            self.selected = None
            self.document = self._describe(self.run, self.selected, self.plan, self.exclusions, self.baseline)
        self._history = []
        self._future = []
        self._spent = []

    @property
    def options(self):
        """Every option of the plan by name (a copy)."""
        return self.plan.values()

    @property
    def result(self):
        """The result of the survey on the page."""
        return self._survey_run(self.selected).result

    def _survey_run(self, name):
        for s in self.run.surveys:
            if name is None or s.name == name:
                return s
        raise ChangeRefused(f"no survey {name!r}: the surveys are {', '.join(str(s.name) for s in self.run.surveys)}")

    def inputs(self):
        """Every file the run reads (survey files, absolute reports, side, options and exclusion files)."""
        return list(dict.fromkeys(self._given_inputs + self.plan.inputs()))

    def crossval(self):
        """Every datum station of the page's plan and rules left out in turn: the document of
        :func:`relgrav.crossval.crossval_document`.  Computed on request only (one adjustment per
        station); a change waits for it."""
        from ..crossval import crossval, crossval_document
        with self._lock:
            plan = self.plan.replace(exclude=tuple(r.text for r in self.exclusions), leave_out=None)
            return crossval_document(crossval(plan))

    @classmethod
    def for_survey(cls, plan, exclusions=(), progress=None):
        """A session over the survey model (loading and adjusting by the adapter)."""
        from .document import SurveyAdapter, ADJUSTMENT_FAILURES
        a = SurveyAdapter(progress)
        return cls(plan, a.adjust, a.document, a.export, exclusions, ADJUSTMENT_FAILURES)

    # --- changes -------------------------------------------------------------
    def change(self, request):
        """Apply one change and re-adjust; returns the new document.

        request is one of (JSON objects from the page)::

            {"toggle": RULE}          leave out, or put back, what RULE names
            {"include": RULE}         put back (remove the rule)
            {"rules": [RULE, ...]}    replace every rule
            {"options": {NAME: VALUE, ...}}   drift_degree, sd_floor, threshold, ...
            {"datum": {"station": NAME, "role": absolute|fixed|left-out|unused}}
            {"datum": {"station": NAME, "role": "fixed", "gravity": MGAL}}   held at this known value
            {"position": {"station": NAME, "lat": DEG, "lon": DEG}}   (null, null: the survey file's)
            {"survey": NAME}          show another survey of the input (no re-adjustment)
            {"undo": true}            back to the state before the last change
            {"redo": true}            the change undone last, again

        Raises
        ------
        ChangeRefused
            The request is malformed, or the survey cannot be adjusted with
            the change (the message says why); nothing changed.
        """
        if not isinstance(request, dict) or len(request) != 1:
            raise ChangeRefused("a change is an object with one member: toggle, include, rules, options, datum, "
                                "survey, undo, redo")
        (what, value), = request.items()
        with self._lock:
            self.release()
            if what == "survey":
                if value is not None and not isinstance(value, str):
                    raise ChangeRefused("survey: expected the name of a survey")
                self._survey_run(value)
                self.document = self._describe(self.run, value, self.plan, self.exclusions, self.baseline)
                self.selected = value
                return self.document
            plan, rules = self.plan, list(self.exclusions)
            if what == "undo":
                if not self._history:
                    raise ChangeRefused("nothing to undo")
                plan, rules = self._history[-1]
            elif what == "redo":
                if not self._future:
                    raise ChangeRefused("nothing to redo")
                plan, rules = self._future[-1]
            elif what in ("toggle", "include"):
                rule = self._rule(value)
                same = [r for r in rules if r.text == rule.text]
                if same:
                    rules.remove(same[0])
                elif what == "toggle":
                    rules.append(rule)
            elif what == "rules":
                if not isinstance(value, list):
                    raise ChangeRefused("rules: expected a list of exclusion lines")
                rules = []
                for v in value:
                    r = self._rule(v)
                    if r.text not in {x.text for x in rules}:
                        rules.append(r)
            elif what == "options":
                plan = self._set_options(plan, value)
            elif what == "datum":
                plan = self._set_datum(plan, value)
            elif what == "position":
                plan = self._set_position(plan, value)
            else:
                raise ChangeRefused(f"unknown change {what!r}")
            # The run and its document are records by the hundred thousand without reference
            # cycles: the cyclic collector would walk the whole heap (the survey read, the last
            # run) again and again while they are built.
            with paused():
                try:
                    run = self._adjust(plan, rules)
                except self._failures as exc:
                    raise ChangeRefused(f"not adjusted, nothing changed: {exc}") from exc
                selected = self.selected if any(s.name == self.selected for s in run.surveys) else None
                document = self._describe(run, selected, plan, rules, self.baseline)
            if what == "undo":
                self._future.append((self.plan, self.exclusions))
                self._history.pop()
            elif what == "redo":
                self._history.append((self.plan, self.exclusions))
                self._future.pop()
            else:
                self._history.append((self.plan, self.exclusions))
                self._future = []
            # The run and document replaced are records by the hundred thousand: freeing them is
            # left to release(), which the server calls once the answer is sent.
            self._spent.append((self.run, self.document))
            self.plan, self.exclusions, self.run, self.document = plan, rules, run, document
            self.selected = selected
            return document

    def release(self):
        """Free the runs and documents that the changes since the last call replaced (a change
        frees them itself when nothing called this since the change before)."""
        with self._lock:
            spent, self._spent = self._spent, []
        del spent

    @staticmethod
    def _rule(text):
        if not isinstance(text, str) or "\n" in text or "#" in text:
            raise ChangeRefused("an exclusion rule is one line of text without a comment")
        if not text.strip():
            raise ChangeRefused("empty exclusion rule")
        try:
            return parse_rule(text, "page")
        except RelgravError as exc:
            raise ChangeRefused(str(exc)) from None

    @staticmethod
    def _set_options(plan, value):
        if not isinstance(value, dict) or not value:
            raise ChangeRefused("options: expected an object of option names and values")
        for key in value:
            if key not in CHANGEABLE:
                raise ChangeRefused(f"option {key!r} cannot be changed from the page")
        try:
            return plan.replace(**value)
        except (PlanError, TypeError) as exc:
            raise ChangeRefused(f"options: {exc}") from None

    def _set_datum(self, plan, value):
        if not isinstance(value, dict) or not {"station", "role"} <= set(value) <= {"station", "role", "gravity"} \
                or value["role"] not in ROLES or ("gravity" in value and value["role"] != "fixed"):
            raise ChangeRefused("datum: expected {station: NAME, role: " + " | ".join(ROLES) + "}, or "
                                "{station: NAME, role: fixed, gravity: MGAL}")
        name, role = value["station"], value["role"]
        entries = [d for d in self.document.get("datum", ()) if d["station"] == name]
        if "gravity" in value:
            # A known value: any station of the survey may be held at it.
            if not any(s["name"] == name for s in self.document.get("stations", ())):
                raise ChangeRefused(f"datum: no station {name!r} in this survey")
            g = value["gravity"]
            if isinstance(g, bool) or not isinstance(g, (int, float)):
                raise ChangeRefused(f"datum: the known value of {name} is a number of mGal, not {g!r}")
            entries = [{"station": name, "gravity": float(g), "report": None}] + entries
        if not entries:
            raise ChangeRefused(f"datum: {name!r} has no absolute report or fixed value in this survey")
        entry = entries[0]
        reports = [d["report"] for d in entries if d["report"]]
        fix = [f for f in plan.fix if f[0] != name]
        absolute = [a for a in plan.absolute if a not in reports]
        leave_out = None if plan.leave_out == name else plan.leave_out
        if role == "fixed":
            fix.append((name, entry["gravity"]))
        elif role in ("absolute", "left-out"):
            if not reports:
                raise ChangeRefused(f"datum: {name} has no absolute report; it can only be fixed or unused")
            absolute = [a for a in self._all_reports() if a in absolute or a in reports]
            if role == "left-out":
                leave_out = name
        try:
            return plan.replace(fix=tuple(fix), absolute=tuple(absolute), leave_out=leave_out)
        except PlanError as exc:
            raise ChangeRefused(f"datum: {exc}") from None

    def _set_position(self, plan, value):
        if not isinstance(value, dict) or set(value) != {"station", "lat", "lon"} \
                or not isinstance(value["station"], str):
            raise ChangeRefused("position: expected {station: NAME, lat: DEG, lon: DEG}")
        name = value["station"]
        if not any(s["name"] == name for s in self.document.get("stations", ())):
            raise ChangeRefused(f"position: no station {name!r} in this survey")
        try:
            rows = stationfile.with_position(stationfile.rows_of(plan.stations), name, value["lat"], value["lon"])
        except RelgravError as exc:
            raise ChangeRefused(f"position: {exc}") from None
        if self._work is None:
            self._work = tempfile.mkdtemp(prefix="relgrav-review-stations-")
        self._written += 1
        path = os.path.join(self._work, f"stations-{self._written}.csv")
        with open(path, "x", encoding="utf-8") as fh:
            fh.write(stationfile.text_of(rows))
        return plan.replace(stations=path)

    def _edited_stations(self):
        """True when the plan's station file is one this session wrote."""
        return self._work is not None and bool(self.plan.stations) and \
            os.path.dirname(self.plan.stations) == self._work

    def close(self):
        """Remove the station files this session wrote for its own runs."""
        if self._work is not None:
            shutil.rmtree(self._work, ignore_errors=True)
            self._work = None

    def _all_reports(self):
        return list(dict.fromkeys(d["report"] for d in self.document.get("datum", ()) if d["report"]))

    # --- files ---------------------------------------------------------------
    def default_stem(self):
        base = os.path.splitext(os.path.basename(str(self.plan.files[0])))[0]
        stem = "".join(c if c.isalnum() or c in "._-" else "_" for c in base).lstrip(".") or "survey"
        return stem[:100] + ".review"

    def save(self, folder, stem=None, inputs=()):
        """Write the exclusion file and the options file into folder, and the station file
        when positions were edited; returns their paths and the command that replays them as
        {"exclusions": ..., "options": ..., "stations": ... or None, "command": ...}.  The
        options file holds absolute paths and names the exclusion and station files, so it
        replays from any folder.  No file may replace one of the run's inputs or of `inputs`."""
        stem = paths.check_stem(stem or self.default_stem())
        with self._lock:
            ex_name, opt_name, st_name = stem + ".exclusions.txt", stem + ".options.txt", stem + ".stations.csv"
            edited = self._edited_stations()
            names = [ex_name, opt_name] + ([st_name] if edited else [])
            every = [i for i in self.inputs() + list(inputs) if not (edited and i == self.plan.stations)]
            paths.refuse_inputs([paths.output_path(folder, n) for n in names], every)
            ex = paths.write_text(folder, ex_name, format_rules(
                self.exclusions, ["relgrav exclusions: one rule a line (FILE:LINES, station=NAME, "
                                  "meter=NAME, segment=NAME, time=START/END)"]))
            saved = self.plan.replace(exclude_file=(os.path.abspath(ex),) if self.exclusions else ())
            st = None
            if edited:
                with open(self.plan.stations, encoding="utf-8") as fh:
                    st = paths.write_text(folder, st_name, fh.read())
                saved = saved.replace(stations=os.path.abspath(st))
            opt = paths.write_text(folder, opt_name, saved.options_file_text())
            command = f"relgrav adjust {shlex.quote('@' + os.path.abspath(opt))}"
            return {"exclusions": ex, "options": opt, "stations": st, "command": command}

    def export(self, folder, stem=None, inputs=()):
        """Report, tables and figures of the current result into folder; none
        of them may replace one of the run's inputs or of `inputs` (then nothing is written)."""
        if self._exporter is None:
            raise ChangeRefused("this session has no exporter")
        stem = paths.check_stem(stem or self.default_stem())
        with self._lock:
            from ..tables import CSV_SUFFIXES, csv_path
            names = [stem + ".txt", stem + ".png"] + [os.path.basename(csv_path(stem + ".csv", s)) for s in CSV_SUFFIXES]
            every = self.inputs() + list(inputs)
            paths.refuse_inputs([paths.output_path(folder, n) for n in names], every)
            tmp = tempfile.mkdtemp(prefix=".review-export-", dir=folder)
            try:
                written = self._exporter(self.result, tmp, stem)
                paths.refuse_inputs([paths.output_path(folder, os.path.basename(p)) for p in written], every)
                return [paths.move_into(folder, p) for p in written]
            finally:
                shutil.rmtree(tmp, ignore_errors=True)
