"""Exclusion rules and the options file of a review.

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

An options file holds one command-line option of ``relgrav adjust`` a line,
with its values, quoted as a POSIX shell would (the command line reads it as
``@FILE`` and splits each line with ``shlex.split``); the first line names the
survey files.
"""
import datetime as _dt
import os
import re
import shlex
from dataclasses import dataclass
from typing import Tuple

from ..errors import SurveyError

__all__ = ["Rule", "parse_rule", "parse_rules", "format_rules", "source_place", "options_to_lines",
           "OPTION_DEFAULTS"]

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


# --- options file ------------------------------------------------------------

# The options of a review with the values relgrav adjust takes when an option
# is not given; only options that differ from these are written.
OPTION_DEFAULTS = {
    "files": [], "absolute": [], "fix": [], "leave_out": None, "format": None, "drift_degree": 1,
    "scale": None, "sd_floor": 5.0, "keep_samples": False, "reading_height": 0.0, "segment_gap": 6.0,
    "threshold": 3.0, "tolerance": 1e-6, "max_iterations": 20,
}


def _flag(key):
    return "--" + key.replace("_", "-")


def options_to_lines(options):
    """Lines of an options file for ``relgrav adjust @FILE``: the survey files
    first, then one option with its values a line."""
    q = shlex.quote
    lines = [" ".join(q(str(f)) for f in options["files"])]
    if options.get("absolute"):
        lines.append("--absolute " + " ".join(q(str(a)) for a in options["absolute"]))
    for station, value in options.get("fix") or ():
        lines.append(f"--fix {q(station)} {float(value)!r}")
    for key in ("leave_out", "format", "drift_degree", "sd_floor", "reading_height", "segment_gap", "threshold",
                "tolerance", "max_iterations"):
        value = options.get(key, OPTION_DEFAULTS[key])
        if value is not None and value != OPTION_DEFAULTS[key]:
            lines.append(f"{_flag(key)} {q(str(value))}")
    if options.get("scale") is not None:
        lines.append(" ".join(["--scale"] + [q(m) for m in options["scale"]]))
    if options.get("keep_samples"):
        lines.append("--keep-samples")
    return lines
