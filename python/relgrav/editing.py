"""Editing a survey without touching its files: rules that leave readings out.

A rule names what to leave out:

``FILE:LINES``
    samples of a survey file, by line (``B44.txt:499-508``, ``B44.txt:12,14-16``), as the report
    prints a reading's source.  FILE is the path as given on the command line or, when unique among
    the inputs, its file name.  The samples are removed before their occupation is averaged; an
    occupation with no sample left becomes a left-out reading.
``station=NAME``, ``meter=NAME``, ``segment=NAME``
    every reading of a station, a meter or a drift segment.
``time=START/END``
    every reading from START to END inclusive (ISO dates and times, or hours for surveys timed in
    hours).

A left-out reading stays in the result, tested against the adjusted network.  An exclusion file
holds one rule a line; ``#`` starts a comment, which the report lists with the rule.
"""
import datetime as _dt
import difflib
import os
from dataclasses import dataclass
from typing import FrozenSet, Optional

from .errors import OptionsFileError

__all__ = ["Rule", "parse_rule", "read_rules", "plan_rules", "sample_filter", "apply_rules"]

_NAMED = ("station", "meter", "segment", "time")


@dataclass(frozen=True)
class Rule:
    """One exclusion rule.

    Attributes
    ----------
    kind : str
        ``"source"``, ``"station"``, ``"meter"``, ``"segment"`` or ``"time"``.
    text : str
        The rule as written.
    comment : str
    origin : str
        ``--exclude`` or ``FILE:LINE`` of the exclusion file.
    name : str or None
        Station, meter or segment name.
    path : str or None
        File of a source rule.
    lines : frozenset of int
        Lines of a source rule.
    start, end : datetime.datetime or float or None
        Window of a time rule.
    """
    kind: str
    text: str
    comment: str = ""
    origin: str = "--exclude"
    name: Optional[str] = None
    path: Optional[str] = None
    lines: FrozenSet[int] = frozenset()
    start: object = None
    end: object = None

    def describe(self):
        """The rule, its origin and comment, as the report lists it."""
        return f"{self.text}  [{self.origin}]" + (f"  # {self.comment}" if self.comment else "")


def _time(text, where):
    text = text.strip()
    try:
        return float(text)
    except ValueError:
        pass
    try:
        return _dt.datetime.fromisoformat(text)
    except ValueError:
        raise OptionsFileError(f"{where}: {text!r} is neither an ISO date and time nor a number of hours") from None


def _lines(text, where):
    out = set()
    for part in text.split(","):
        a, _, b = part.strip().partition("-")
        try:
            lo, hi = int(a), int(b or a)
        except ValueError:
            raise OptionsFileError(f"{where}: {part.strip()!r} is not a line or a range of lines") from None
        if lo < 1 or hi < lo or hi - lo > 10 ** 7:
            raise OptionsFileError(f"{where}: lines {part.strip()!r} are not an increasing range from 1")
        out.update(range(lo, hi + 1))
    return frozenset(out)


def parse_rule(text, origin="--exclude", comment=""):
    """Parse one rule.

    Parameters
    ----------
    text : str
    origin : str
        Where the rule came from, for messages.
    comment : str

    Returns
    -------
    Rule

    Raises
    ------
    OptionsFileError
        The rule is not of a known form.
    """
    text = text.strip()
    where = f"{origin}: exclusion rule {text!r}"
    key, eq, value = text.partition("=")
    if eq and key.strip() in _NAMED:
        key, value = key.strip(), value.strip()
        if not value:
            raise OptionsFileError(f"{where}: no {key} named")
        if key == "time":
            a, slash, b = value.partition("/")
            if not slash:
                raise OptionsFileError(f"{where}: a time window is START/END")
            start, end = _time(a, where), _time(b, where)
            if type(start) is not type(end) or end < start:
                raise OptionsFileError(f"{where}: the window must run forward, both ends dated or both in hours")
            return Rule("time", text, comment, origin, start=start, end=end)
        return Rule(key, text, comment, origin, name=value)
    path, colon, lines = text.rpartition(":")
    if not colon or not path:
        raise OptionsFileError(f"{where}: expected FILE:LINES, station=NAME, meter=NAME, segment=NAME "
                               "or time=START/END")
    return Rule("source", text, comment, origin, path=path, lines=_lines(lines, where))


def read_rules(path):
    """Read an exclusion file: one rule a line, ``#`` comments, blank lines skipped.

    The file is read through the guarded text reader, so a BOM, UTF-16, NUL bytes and binary
    data are answered as for survey files.

    Parameters
    ----------
    path : str

    Returns
    -------
    list of Rule

    Raises
    ------
    OptionsFileError, InputFileError
    """
    from .textinput import open_text
    rules = []
    for k, line in enumerate(open_text(path).lines, 1):
        body, _, comment = line.partition("#")
        if body.strip():
            rules.append(parse_rule(body, f"{path}:{k}", comment.strip()))
    return rules


def plan_rules(plan):
    """The rules of a plan's ``exclude`` texts and ``exclude_file`` files, in that order.

    Parameters
    ----------
    plan : relgrav.plan.Plan

    Returns
    -------
    list of Rule
    """
    rules = [parse_rule(t) for t in plan.exclude]
    for path in plan.exclude_file:
        rules += read_rules(path)
    return rules


def sample_filter(rules, files):
    """The test that `reduce` applies to each sample for the source rules.

    Parameters
    ----------
    rules : sequence of Rule
    files : sequence of str
        The survey files as given.

    Returns
    -------
    (callable or None, callable)
        exclude(sample) -> reason ("" to keep), or None without source rules; and check(), which
        raises OptionsFileError for a source rule that matched no sample.

    Raises
    ------
    OptionsFileError
        A rule's FILE names no input, or a file name that is not unique.
    """
    given = [str(f) for f in files]
    wanted = {}
    for rule in rules:
        if rule.kind != "source":
            continue
        hits = [f for f in given if f == rule.path or os.path.abspath(f) == os.path.abspath(rule.path)]
        if not hits and os.sep not in rule.path and "/" not in rule.path:
            hits = [f for f in given if os.path.basename(f) == rule.path]
            if len(set(hits)) > 1:
                raise OptionsFileError(f"{rule.origin}: exclusion rule {rule.text!r}: file name {rule.path} is "
                                       f"not unique among the inputs ({', '.join(sorted(set(hits)))}); give the path")
        if not hits:
            raise OptionsFileError(f"{rule.origin}: exclusion rule {rule.text!r}: no input file is {rule.path}")
        for f in set(hits):
            wanted.setdefault(f, []).append(rule)
    used = set()
    if not wanted:
        return None, lambda: None

    def exclude(sample):
        path, _, line = sample.source.rpartition(":")
        for rule in wanted.get(path, ()):
            try:
                if int(line) in rule.lines:
                    used.add(rule)
                    return f"excluded by {rule.text}"
            except ValueError:
                return ""
        return ""

    def check():
        for rs in wanted.values():
            for rule in rs:
                if rule not in used:
                    raise OptionsFileError(f"{rule.origin}: exclusion rule {rule.text!r} matches no sample")

    return exclude, check


def _name_check(rule, names):
    if rule.name in names:
        return
    near = difflib.get_close_matches(rule.name, list(names), n=3, cutoff=0.5)
    raise OptionsFileError(f"{rule.origin}: exclusion rule {rule.text!r}: no {rule.kind} {rule.name}"
                           + (f"; nearest names: {', '.join(near)}" if near else ""))


def apply_rules(survey, rules):
    """Leave out the readings that station, meter, segment and time rules name.

    Parameters
    ----------
    survey : relgrav.Survey
        Changed in place: each reading named gets its ``left_out`` reason (unless it has one).
    rules : sequence of Rule

    Returns
    -------
    int
        Readings newly left out.

    Raises
    ------
    OptionsFileError
        A rule names a station, meter or segment the survey does not have.
    """
    count = 0
    meter_of = {n: sg.meter for n, sg in survey.segments.items()}
    for rule in rules:
        if rule.kind == "source":
            continue
        if rule.kind == "station":
            _name_check(rule, {r.station for r in survey.readings})
            hit = [r for r in survey.readings if r.station == rule.name]
        elif rule.kind == "meter":
            _name_check(rule, set(meter_of.values()))
            hit = [r for r in survey.readings if meter_of[r.segment] == rule.name]
        elif rule.kind == "segment":
            _name_check(rule, set(meter_of))
            hit = [r for r in survey.readings if r.segment == rule.name]
        else:
            hit = [r for r in survey.readings
                   if type(r.time) is type(rule.start) and rule.start <= r.time <= rule.end]
            if not hit:
                survey.notes.append(f"exclusion rule {rule.text} ({rule.origin}) matches no reading")
        for r in hit:
            if not r.left_out:
                r.left_out = f"excluded by {rule.text}"
                count += 1
    return count
