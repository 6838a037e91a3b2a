"""A review session: the survey options, the current exclusions, the latest
result and its document.  Every change re-adjusts; a change that cannot be
adjusted is refused and leaves the session as it was."""
import copy
import os
import shlex
import shutil
import tempfile
import threading

from ..errors import RelgravError, SurveyError
from . import paths
from ..cli import options_file_lines, survey_defaults
from .rules import parse_rule, format_rules

__all__ = ["ReviewSession", "ChangeRefused"]


class ChangeRefused(SurveyError):
    """A change request is malformed or the survey cannot be adjusted with it;
    the session keeps its previous state."""


# Options the page may change, with a check of each value.
def _positive(v):
    return isinstance(v, (int, float)) and not isinstance(v, bool) and v > 0 and v == v and v != float("inf")


_CHANGEABLE = {
    "drift_degree": lambda v: isinstance(v, int) and not isinstance(v, bool) and 0 <= v <= 3,
    "sd_floor": _positive,
    "alpha": lambda v: _positive(v) and v < 1,
    "global_alpha": lambda v: _positive(v) and v < 1,
    "test": lambda v: v in ("w", "tau"),
    "segment_gap": _positive,
    "tolerance": _positive,
    "max_iterations": lambda v: isinstance(v, int) and not isinstance(v, bool) and 1 <= v <= 1000,
    "keep_samples": lambda v: isinstance(v, bool),
    "scale": lambda v: v is None or (isinstance(v, list) and all(isinstance(m, str) and m for m in v)),
}

ROLES = ("absolute", "fixed", "left-out", "unused")


class ReviewSession:
    """Holds a survey under review.

    Parameters
    ----------
    options : dict
        The options of ``relgrav adjust`` by their long names with '_'
        (``files``, ``absolute``, ``fix``, ``leave_out``, ``drift_degree``,
        ``sd_floor`` in µGal, ...; see ``relgrav.cli.survey_defaults``).
    adjust : callable(options, exclusions) -> result
        Adjusts the survey; raises one of ``failures`` when it cannot.
    describe : callable(result, options, exclusions, baseline) -> dict
        The review document of a result.
    exporter : callable(result, folder, stem) -> list of paths, optional
        Writes the report, tables and figures into a folder.
    exclusions : iterable of str or Rule
        Rules in force at the start (e.g. from an exclusion file).
    failures : tuple of exception types
        What ``adjust`` raises for a survey that cannot be adjusted.

    The first adjustment happens here; its failure propagates.
    """

    def __init__(self, options, adjust, describe, exporter=None, exclusions=(), failures=(SurveyError,)):
        self._adjust, self._describe, self._exporter = adjust, describe, exporter
        self._failures = tuple(failures)
        self._lock = threading.RLock()
        self.options = {k: copy.deepcopy(options.get(k, v)) for k, v in survey_defaults().items()}
        if not self.options["files"]:
            raise SurveyError("a review needs at least one survey file")
        self.exclusions = []
        for r in exclusions:
            r = parse_rule(r) if isinstance(r, str) else r
            if r.text not in {x.text for x in self.exclusions}:
                self.exclusions.append(r)
        # The session holds the rules; the options keep only what is not a rule.
        self.options.update(exclude=[], exclude_file=[], reject_outliers=False)
        self.result = self._adjust(self.options, self.exclusions)
        self.baseline = self.result
        self.document = self._describe(self.result, self.options, self.exclusions, self.baseline)
        self._history = []

    @classmethod
    def for_survey(cls, options, exclusions=(), progress=None):
        """A session over the survey model (loading and adjusting by the adapter)."""
        from .document import SurveyAdapter, ADJUSTMENT_FAILURES
        a = SurveyAdapter(progress)
        return cls(options, a.adjust, a.document, a.export, exclusions, ADJUSTMENT_FAILURES)

    # --- changes -------------------------------------------------------------
    def change(self, request):
        """Apply one change and re-adjust; returns the new document.

        request is one of (JSON objects from the page)::

            {"toggle": RULE}          leave out, or put back, what RULE names
            {"include": RULE}         put back (remove the rule)
            {"rules": [RULE, ...]}    replace every rule
            {"options": {NAME: VALUE, ...}}   drift_degree, sd_floor, threshold, ...
            {"datum": {"station": NAME, "role": absolute|fixed|left-out|unused}}
            {"undo": true}            back to the state before the last change

        Raises
        ------
        ChangeRefused
            The request is malformed, or the survey cannot be adjusted with
            the change (the message says why); nothing changed.
        """
        if not isinstance(request, dict) or len(request) != 1:
            raise ChangeRefused("a change is an object with one member: toggle, include, rules, options, datum, undo")
        (what, value), = request.items()
        with self._lock:
            options, rules = copy.deepcopy(self.options), list(self.exclusions)
            if what == "undo":
                if not self._history:
                    raise ChangeRefused("nothing to undo")
                options, rules = self._history[-1]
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
                self._set_options(options, value)
            elif what == "datum":
                self._set_datum(options, value)
            else:
                raise ChangeRefused(f"unknown change {what!r}")
            try:
                result = self._adjust(options, rules)
            except self._failures as exc:
                raise ChangeRefused(f"not adjusted, nothing changed: {exc}") from exc
            document = self._describe(result, options, rules, self.baseline)
            if what == "undo":
                self._history.pop()
            else:
                self._history.append((self.options, self.exclusions))
            self.options, self.exclusions, self.result, self.document = options, rules, result, document
            return document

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
    def _set_options(options, value):
        if not isinstance(value, dict) or not value:
            raise ChangeRefused("options: expected an object of option names and values")
        for key, v in value.items():
            check = _CHANGEABLE.get(key)
            if check is None:
                raise ChangeRefused(f"option {key!r} cannot be changed from the page")
            if isinstance(v, float) and key in ("drift_degree", "max_iterations") and v == int(v):
                v = int(v)
            if not check(v):
                raise ChangeRefused(f"option {key}: {v!r} is not allowed")
            options[key] = v

    def _set_datum(self, options, value):
        if not isinstance(value, dict) or set(value) != {"station", "role"} or value["role"] not in ROLES:
            raise ChangeRefused("datum: expected {station: NAME, role: " + " | ".join(ROLES) + "}")
        name, role = value["station"], value["role"]
        entry = next((d for d in self.document.get("datum", ()) if d["station"] == name), None)
        if entry is None:
            raise ChangeRefused(f"datum: {name!r} has no absolute report or fixed value in this survey")
        fix = [f for f in options["fix"] if f[0] != name]
        absolute = [a for a in options["absolute"] if a != entry["report"]]
        if options["leave_out"] == name:
            options["leave_out"] = None
        if role == "fixed":
            fix.append([name, entry["gravity"]])
        elif role in ("absolute", "left-out"):
            if entry["report"] is None:
                raise ChangeRefused(f"datum: {name} has no absolute report; it can only be fixed or unused")
            absolute = [a for a in self._all_reports() if a in absolute or a == entry["report"]]
            if role == "left-out":
                options["leave_out"] = name
        options["fix"], options["absolute"] = fix, absolute

    def _all_reports(self):
        return [d["report"] for d in self.document.get("datum", ()) if d["report"]]

    # --- files ---------------------------------------------------------------
    def default_stem(self):
        base = os.path.splitext(os.path.basename(str(self.options["files"][0])))[0]
        stem = "".join(c if c.isalnum() or c in "._-" else "_" for c in base).lstrip(".") or "survey"
        return stem[:100] + ".review"

    def save(self, folder, stem=None, inputs=()):
        """Write the exclusion file and the options file into folder; returns
        their paths and the command that replays them as {"exclusions": ...,
        "options": ..., "command": ...}.  Neither may replace one of `inputs`."""
        stem = paths.check_stem(stem or self.default_stem())
        with self._lock:
            ex_name, opt_name = stem + ".exclusions.txt", stem + ".options.txt"
            paths.refuse_inputs([paths.output_path(folder, ex_name), paths.output_path(folder, opt_name)], inputs)
            ex = paths.write_text(folder, ex_name, format_rules(
                self.exclusions, ["relgrav exclusions: one rule a line (FILE:LINES, station=NAME, "
                                  "meter=NAME, segment=NAME, time=START/END)"]))
            lines = [f"# relgrav adjust options, one a line: relgrav adjust @{opt_name} --exclude-file {ex_name}"]
            lines += options_file_lines(self.options)
            opt = paths.write_text(folder, opt_name, "\n".join(lines) + "\n")
            command = f"relgrav adjust {shlex.quote('@' + opt)} --exclude-file {shlex.quote(ex)}"
            return {"exclusions": ex, "options": opt, "command": command}

    def export(self, folder, stem=None, inputs=()):
        """Report, tables and figures of the current result into folder; none
        of them may replace one of `inputs` (then nothing is written)."""
        if self._exporter is None:
            raise ChangeRefused("this session has no exporter")
        stem = paths.check_stem(stem or self.default_stem())
        with self._lock:
            tmp = tempfile.mkdtemp(prefix=".review-export-", dir=folder)
            try:
                written = self._exporter(self.result, tmp, stem)
                paths.refuse_inputs([paths.output_path(folder, os.path.basename(p)) for p in written], inputs)
                return [paths.move_into(folder, p) for p in written]
            finally:
                shutil.rmtree(tmp, ignore_errors=True)
