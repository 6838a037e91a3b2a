"""The exclusion rules that the page makes, in the form of :mod:`relgrav.editing`.

The grammar, the parsing and what a rule leaves out are editing's; this
module only writes the rule of a thing the page shows (a reading, an
occupation, a station, a meter, a segment) and the exclusion file.
"""
import os
import re

from ..editing import parse_rule

__all__ = ["reading_rule", "named_rule", "source_place", "format_rules", "rule_of_reason", "parse_rule"]

_PLACE = re.compile(r"^(?P<file>.+):(?P<first>\d+)(?:-(?P<last>\d+))?$")


def source_place(source):
    """(file, first line, last line) of a reading's source ``FILE:LINE`` or
    ``FILE:FIRST-LAST``; None when it has no line numbers."""
    m = _PLACE.match(source or "")
    if not m:
        return None
    first = int(m.group("first"))
    return m.group("file"), first, int(m.group("last") or first)


def reading_rule(path, first, last, files):
    """The rule that leaves out the samples of lines first..last of a survey
    file: the file by its name while that names one of `files`, else as given.

    Returns
    -------
    str
    """
    name = os.path.basename(path)
    if [os.path.basename(str(f)) for f in files].count(name) != 1 or "/" in name or os.sep in name:
        name = path
    return f"{name}:{first}" + (f"-{last}" if last != first else "")


def named_rule(kind, name):
    """The rule that leaves out every reading of a station, meter or segment."""
    return f"{kind}={name}"


def rule_of_reason(reason):
    """The rule text of a reading's ``left_out`` reason, or None when a rule did not leave it out."""
    prefix = "excluded by "
    return reason[len(prefix):] if reason.startswith(prefix) else None


def format_rules(rules, header=()):
    """An exclusion file's text: header comments, then one rule a line with its comment."""
    lines = [f"# {h}" for h in header]
    lines += [r.text + (f"  # {r.comment}" if r.comment else "") for r in rules]
    return "\n".join(lines) + "\n"
