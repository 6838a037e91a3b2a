"""Exclusion rules of a review.

An exclusion file holds one rule a line; ``#`` starts a comment:

    reading FILE:LINES     the reading (occupation) read from those lines of FILE
    station NAME           every reading at the station
    meter NAME             every reading of the meter
    segment NAME           every reading of the drift segment
    time FROM TO           every reading taken from FROM to TO (ISO date and
                           time, or hours for surveys timed in hours)

FILE is the survey file's name as the survey was loaded with it, or its base
name; LINES is one line number or a range ``FIRST-LAST``.  A reading rule
leaves out every reading whose lines lie inside the range.
"""
import datetime as _dt
import os
import re
from dataclasses import dataclass
from typing import Tuple

from ..errors import SurveyError

__all__ = ["Rule", "parse_rule", "parse_rules", "format_rules", "source_place", "matches"]

KINDS = ("reading", "station", "meter", "segment", "time")


@dataclass(frozen=True)
class Rule:
    """One exclusion rule.  ``text`` is its canonical line."""
    kind: str
    name: str = ""                      # station, meter or segment name; file of a reading rule
    lines: Tuple[int, int] = (0, 0)     # first and last line of a reading rule
    start: object = None                # datetime or hours of a time rule
    end: object = None

    @property
    def text(self):
        if self.kind == "reading":
            a, b = self.lines
            return f"reading {self.name}:{a}" + (f"-{b}" if b != a else "")
        if self.kind == "time":
            return f"time {_time_text(self.start)} {_time_text(self.end)}"
        return f"{self.kind} {self.name}"


def _time_text(t):
    return t.isoformat() if isinstance(t, _dt.datetime) else f"{t:g}"


def _time(text, rule):
    try:
        return _dt.datetime.fromisoformat(text)
    except ValueError:
        pass
    try:
        return float(text)
    except ValueError:
        raise SurveyError(f"exclusion {rule!r}: {text!r} is neither an ISO date and time nor hours") from None


_PLACE = re.compile(r"^(?P<file>.+):(?P<first>\d+)(?:-(?P<last>\d+))?$")


def source_place(source):
    """(file, first line, last line) of a reading's source ``FILE:LINE`` or
    ``FILE:FIRST-LAST``; None when it has no line numbers."""
    m = _PLACE.match(source or "")
    if not m:
        return None
    first = int(m.group("first"))
    last = int(m.group("last") or first)
    return m.group("file"), first, last


def parse_rule(line):
    """The Rule of one line, or None for a blank or comment line.

    Raises
    ------
    relgrav.errors.SurveyError
        The line is not a rule.
    """
    text = line.split("#", 1)[0].strip()
    if not text:
        return None
    kind, _, rest = text.partition(" ")
    rest = rest.strip()
    if kind not in KINDS or not rest:
        raise SurveyError(f"exclusion {text!r}: expected one of {', '.join(KINDS)} followed by what it leaves out")
    if kind == "reading":
        place = source_place(rest)
        if place is None or place[1] < 1 or place[2] < place[1]:
            raise SurveyError(f"exclusion {text!r}: expected FILE:LINE or FILE:FIRST-LAST")
        return Rule("reading", place[0], (place[1], place[2]))
    if kind == "time":
        parts = rest.split()
        if len(parts) != 2:
            raise SurveyError(f"exclusion {text!r}: expected time FROM TO")
        start, end = _time(parts[0], text), _time(parts[1], text)
        if type(start) is not type(end) or not start <= end:
            raise SurveyError(f"exclusion {text!r}: FROM must be of the same kind as TO and not after it")
        return Rule("time", start=start, end=end)
    return Rule(kind, rest)


def parse_rules(text):
    """Rules of an exclusion file's text, in order, without repeats."""
    out = []
    for number, line in enumerate(text.splitlines(), 1):
        try:
            rule = parse_rule(line)
        except SurveyError as exc:
            raise SurveyError(f"line {number}: {exc}") from None
        if rule is not None and rule not in out:
            out.append(rule)
    return out


def format_rules(rules, header=()):
    lines = [f"# {h}" for h in header] + [r.text for r in rules]
    return "\n".join(lines) + "\n"


def _same_file(rule_file, source_file):
    if rule_file == source_file:
        return True
    return os.path.basename(rule_file) == os.path.basename(source_file) and os.sep not in rule_file


def matches(rule, station, meter, segment, time, source):
    """Whether the rule leaves out a reading with these attributes."""
    if rule.kind == "station":
        return station == rule.name
    if rule.kind == "meter":
        return meter == rule.name
    if rule.kind == "segment":
        return segment == rule.name
    if rule.kind == "time":
        if isinstance(rule.start, _dt.datetime) != isinstance(time, _dt.datetime) or time is None:
            return False
        return rule.start <= time <= rule.end
    place = source_place(source)
    if place is None or not _same_file(rule.name, place[0]):
        return False
    return rule.lines[0] <= place[1] and place[2] <= rule.lines[1]
