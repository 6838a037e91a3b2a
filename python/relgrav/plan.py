"""The plan of a run: one typed, immutable record of everything a run means.

A plan names the inputs with their roles (survey files, absolute reports,
side files, options and exclusion files), the datum, the corrections and
reductions, the segmenting, the weights, the tests and their levels, the
exclusion rules, the calibration factors, the survey periods and the outputs.
The command line, an options file and the review page each build a plan by
one constructor; every way in checks it by the one validation here, so a
value means the same whichever way it came in.  :mod:`relgrav.pipeline` runs
a plan.

Units are those of the options: µGal for ``sd_floor`` and ``sd_add``, cm for
``reading_height``, hours for ``segment_gap`` and ``survey_pause``, mGal for
``fix`` values and ``tolerance``, m for ``reference_height``, µGal/hPa for
``admittance``, percent for ``max_scale_change``, mGal/day for
``max_drift_rate``, mGal for ``min_datum_range``, days for
``max_absolute_age``.

Examples
--------
>>> p = Plan.from_options({"files": ["a.txt"], "drift_degree": 2})
>>> p.drift_degree, p.replace(drift_degree=3).drift_degree
(2, 3)
"""
from __future__ import annotations

import dataclasses
import datetime as _dt
import difflib
import math
import os
import re
import shlex
from dataclasses import dataclass, field, fields
from typing import Any, Dict, Iterable, List, Mapping, Optional, Tuple

from .errors import PlanError

__all__ = ["Plan", "parse_number", "FORMATS", "TESTS", "SD_MODES", "GLOBAL_TESTS", "TIDE_CHOICES", "SEGMENT_BY", "PATH_OPTIONS",
           "FLAGS"]

FORMATS = ("burris", "cg5", "cg5c", "cg6", "csv")
#: Tests of each reading: the w-test (a-priori sigma) and Pope's tau test (a-posteriori sigma0).
TESTS = ("w", "tau")
#: Ways to scale the standard deviations of the results: by sigma0, by the a-priori unit sd,
#: or by the larger of the two.
SD_MODES = ("larger", "a-posteriori", "a-priori")
#: Which side of the global test fails: above the upper bound only, or outside either bound.
GLOBAL_TESTS = ("upper", "two-sided")
TIDE_CHOICES = ("meter", "own", "file")
SEGMENT_BY = ("gap", "line", "day")
TIDE_FILE_HOLDS = ("correction", "signal")

# Options whose values name files, and options whose STATION=FILE or FILE CHOICE values do.
PATH_OPTIONS = ("files", "absolute", "exclude_file", "tide_file", "ocean_loading", "stations", "campaign")


@dataclass(frozen=True)
class Plan:
    """Everything a run means.  Build one with :meth:`from_options`; change one with :meth:`replace`.

    The field names are those of the command line's options (``--drift-degree`` is
    ``drift_degree``); ``files`` are the survey files.  Lists are tuples.
    """
    files: Tuple[str, ...] = ()
    absolute: Tuple[str, ...] = ()
    format: Optional[str] = None
    fix: Tuple[Tuple[str, float], ...] = ()
    leave_out: Optional[str] = None
    drift_degree: int = 1
    scale: Optional[Tuple[str, ...]] = None
    sd_floor: float = 5.0
    keep_samples: bool = False
    reading_height: float = 0.0
    segment_gap: float = 6.0
    tolerance: float = 1e-6
    max_iterations: int = 20
    # tests and weights
    test: str = "w"
    alpha: float = 0.001
    global_alpha: float = 0.05
    sd_factor: float = 1.0
    sd_add: float = 0.0
    sd_mode: str = "larger"
    global_test: str = "upper"
    calibration: Tuple[Tuple[str, float, Optional[float]], ...] = ()
    reject_outliers: bool = False
    max_removals: int = 10
    max_scale_change: float = 1.0
    max_drift_rate: float = 5.0
    min_datum_range: float = 10.0
    max_absolute_age: float = 365.0
    # exclusions
    exclude: Tuple[str, ...] = ()
    exclude_file: Tuple[str, ...] = ()
    # corrections and heights
    tide: str = "meter"
    tide_for: Tuple[Tuple[str, str], ...] = ()
    tide_factor: float = 1.16
    tide_file: Optional[str] = None
    tide_channel: Optional[str] = None
    tide_file_holds: str = "correction"
    utc_offset: Optional[float] = None
    meter_tide_applied: Optional[bool] = None
    ocean_loading: Optional[str] = None
    ocean_station: Tuple[str, ...] = ()
    blq_positive: Optional[str] = None
    pressure: str = "off"
    pressure_series: Tuple[str, ...] = ()
    admittance: float = -0.3
    stations: Optional[str] = None
    reference_height: float = 0.0
    # loops and samples
    segment_by: Tuple[str, ...] = ("gap",)
    tare: Tuple[Tuple[str, str], ...] = ()
    segment_degree: Tuple[Tuple[str, int], ...] = ()
    drop_first: int = 0
    max_rejected: Optional[int] = None
    # campaigns
    survey: Tuple[Tuple[str, str, str], ...] = ()
    campaign: Optional[str] = None
    reference: Optional[str] = None
    survey_pause: float = 24.0
    # outputs
    report: Optional[str] = None
    plot: Optional[str] = None
    csv: Optional[str] = None
    # files the options were read from (inputs of the run: never an output)
    options_files: Tuple[str, ...] = field(default=(), compare=False)

    def __post_init__(self):
        for f in fields(self):
            object.__setattr__(self, f.name, _normalise(f.name, getattr(self, f.name)))
        _validate(self)

    # --- construction --------------------------------------------------------
    @classmethod
    def from_options(cls, values: Mapping[str, Any], **extra) -> "Plan":
        """A plan from option values by name (a parsed command line, the page's JSON).

        Parameters
        ----------
        values : mapping
            Option values by field name; a name missing takes its default.  Values may be
            lists where the plan keeps tuples.
        **extra
            Further values, over `values`.

        Raises
        ------
        relgrav.PlanError
            An unknown name, or a value out of its range or not one of its choices.
        """
        merged = dict(values)
        merged.update(extra)
        names = {f.name for f in fields(cls)}
        unknown = [k for k in merged if k not in names]
        if unknown:
            near = difflib.get_close_matches(unknown[0], sorted(names), n=3, cutoff=0.5)
            raise PlanError(f"unknown option {unknown[0]!r}" + (f"; nearest names: {', '.join(near)}" if near else ""))
        return cls(**merged)

    def replace(self, **changes) -> "Plan":
        """A copy with some values changed, validated as any plan."""
        return dataclasses.replace(self, **changes)

    def defaults(self) -> Dict[str, Any]:
        """Every option with its default value."""
        return {f.name: _default(f) for f in fields(self)}

    def values(self) -> Dict[str, Any]:
        """Every option by name with its value (tuples as they are)."""
        return {f.name: getattr(self, f.name) for f in fields(self)}

    # --- what a run reads ----------------------------------------------------
    def inputs(self) -> List[str]:
        """Every file the run reads: survey files, absolute reports, side files, options and
        exclusion files.  No output may be one of them."""
        out = list(self.files) + list(self.absolute) + list(self.exclude_file) + list(self.options_files)
        for name in ("campaign", "tide_file", "ocean_loading", "stations"):
            if getattr(self, name):
                out.append(getattr(self, name))
        out += [item.split("=", 1)[-1] for item in self.pressure_series]
        return out

    # --- writing back --------------------------------------------------------
    def resolved(self, folder: Optional[str] = None) -> "Plan":
        """The plan with every path absolute (relative ones taken from `folder`, default the
        current folder), so that it replays from anywhere."""
        base = os.path.abspath(folder or os.getcwd())

        def full(p):
            return p if p is None else os.path.normpath(os.path.join(base, os.path.expanduser(p)))
        changes = {n: (tuple(full(p) for p in getattr(self, n)) if isinstance(getattr(self, n), tuple)
                       else full(getattr(self, n))) for n in PATH_OPTIONS}
        changes["tide_for"] = tuple((full(f), c) for f, c in self.tide_for)
        changes["pressure_series"] = tuple(
            f"{s}={full(p)}" for s, _, p in (x.partition("=") for x in self.pressure_series))
        changes["exclude"] = tuple(_resolve_rule(r, base) for r in self.exclude)
        for n in ("report", "plot", "csv"):
            changes[n] = full(getattr(self, n))
        return self.replace(**changes)

    def options_file_lines(self, outputs: bool = True) -> List[str]:
        """The plan as the lines of an options file (``relgrav adjust @FILE``): the survey files
        first, then one option a line, only those that differ from their defaults.

        Parameters
        ----------
        outputs : bool
            Include ``--report``, ``--plot`` and ``--csv``.
        """
        lines = [" ".join(_word(f) for f in self.files)]
        for f in fields(self):
            if f.name in ("files", "options_files") or (not outputs and f.name in ("report", "plot", "csv")):
                continue
            value = getattr(self, f.name)
            if value == _default(f):
                continue
            flag = FLAGS[f.name]
            if isinstance(value, bool):
                lines.append(flag if value else "")
                if f.name == "meter_tide_applied":
                    lines[-1] = f"{flag} {'yes' if value else 'no'}"
            elif f.name in _REPEATED_PAIRS or f.name in _REPEATED:
                for item in value:
                    items = item if isinstance(item, tuple) else (item,)
                    lines.append(" ".join([flag] + [_word(v) for v in items if v is not None]))
            elif isinstance(value, tuple):
                lines.append(" ".join([flag] + [_word(v) for v in value]))
            else:
                lines.append(f"{flag} {_word(value)}")
        return [line for line in lines if line]

    def options_file_text(self, folder: Optional[str] = None, outputs: bool = False) -> str:
        """The options file that replays this plan from any folder (every path absolute)."""
        head = ["# relgrav options, one a line; every path is absolute, so this file replays from any",
                "# folder: relgrav adjust @THIS_FILE"]
        return "\n".join(head + self.resolved(folder).options_file_lines(outputs)) + "\n"


#: The command-line flag of every option.
FLAGS = {f.name: "--" + f.name.replace("_", "-") for f in fields(Plan)}

# Options that are repeated, one item a line, each a tuple of words.
_REPEATED_PAIRS = ("fix", "calibration", "tide_for", "tare", "segment_degree", "survey")
# Options that are repeated with one word each.
_REPEATED = ("exclude", "exclude_file", "ocean_station", "pressure_series")


def _default(f):
    return f.default


def _word(value):
    # repr keeps every bit of a float through the text.
    return shlex.quote(repr(value) if isinstance(value, float) else str(value))


def _resolve_rule(text, base):
    """A FILE:LINES rule with a relative path made absolute (a bare file name stays: it names an
    input by its name)."""
    from .editing import parse_rule
    rule = parse_rule(text)
    if rule.kind != "source" or ("/" not in rule.path and os.sep not in rule.path):
        return text
    return os.path.normpath(os.path.join(base, rule.path)) + text[len(rule.path):]


# --- normalising: lists to tuples, numbers from the page to their types ----------------------

def _tuple_of_str(name, value):
    if value is None:
        return ()
    if isinstance(value, (str, bytes)):
        value = [value]
    try:
        items = tuple(value)
    except TypeError:
        raise PlanError(f"{FLAGS[name]}: expected a list, not {value!r}") from None
    for v in items:
        if not isinstance(v, str):
            raise PlanError(f"{FLAGS[name]}: {v!r} is not text")
    return items


def _number(name, value, integer=False):
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise PlanError(f"{FLAGS[name]}: {value!r} is not a number")
    if isinstance(value, float) and not math.isfinite(value):
        raise PlanError(f"{FLAGS[name]}: {value!r} is not a finite number")
    if integer:
        if isinstance(value, float):
            if value != int(value):
                raise PlanError(f"{FLAGS[name]}: {value!r} is not a whole number")
            value = int(value)
        return value
    return float(value)


_NUMBER = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


def parse_number(text: str) -> float:
    """A finite number written in plain ASCII decimal or exponent form, as in the input files
    (``1_000``, other scripts' digits, ``nan`` and ``inf`` are refused).

    Raises
    ------
    relgrav.PlanError
    """
    body = text.strip()
    if not _NUMBER.fullmatch(body):
        raise PlanError(f"{text!r} is not a number")
    value = float(body)
    if not math.isfinite(value):
        raise PlanError(f"{text!r} is too large for a number")
    return value


def _parse_real(name, text, what):
    if isinstance(text, (int, float)) and not isinstance(text, bool):
        return _number(name, text)
    try:
        return parse_number(str(text))
    except PlanError as exc:
        raise PlanError(f"{FLAGS[name]}: {what} {exc}") from None


_INTEGERS = ("drift_degree", "max_iterations", "max_removals", "drop_first", "max_rejected")
_REALS = ("sd_floor", "reading_height", "segment_gap", "tolerance", "alpha", "global_alpha", "sd_factor", "sd_add",
          "max_scale_change", "max_drift_rate", "min_datum_range", "max_absolute_age", "tide_factor", "utc_offset",
          "admittance", "reference_height", "survey_pause")
_TEXTS = ("format", "leave_out", "test", "sd_mode", "global_test", "tide", "tide_file", "tide_channel", "tide_file_holds",
          "ocean_loading", "blq_positive", "pressure", "stations", "campaign", "reference", "report", "plot", "csv")


def _normalise(name, value):
    if name in _INTEGERS or name in _REALS:
        if value is None and name in ("max_rejected", "utc_offset"):
            return None
        return _number(name, value, integer=name in _INTEGERS)
    if name in ("keep_samples", "reject_outliers"):
        if not isinstance(value, bool):
            raise PlanError(f"{FLAGS[name]}: {value!r} is not true or false")
        return value
    if name == "meter_tide_applied":
        if value is None or isinstance(value, bool):
            return value
        if isinstance(value, str) and value.lower() in ("yes", "no"):
            return value.lower() == "yes"
        raise PlanError(f"--meter-tide-applied takes yes or no, not {value!r}")
    if name in _TEXTS:
        if value is None:
            return None
        if not isinstance(value, str):
            raise PlanError(f"{FLAGS[name]}: {value!r} is not text")
        return value
    if name in ("files", "absolute", "exclude", "exclude_file", "ocean_station", "pressure_series", "segment_by",
                "options_files"):
        return _tuple_of_str(name, value)
    if name == "scale":
        return None if value is None else _tuple_of_str(name, value)
    if name == "fix":
        out = []
        for item in value or ():
            if len(item) != 2:
                raise PlanError(f"--fix: give STATION MGAL, not {item!r}")
            station, v = item
            out.append((str(station), _parse_real(name, v, f"{station}")))
        return tuple(out)
    if name == "calibration":
        out = []
        for item in value or ():
            item = tuple(item)
            if len(item) == 3 and item[2] is None:
                item = item[:2]
            if len(item) not in (2, 3):
                raise PlanError(f"--calibration {' '.join(map(str, item))}: give METER F or METER F SD")
            words = " ".join(map(str, item))
            nums = [_parse_real(name, v, f"{words}:") for v in item[1:]]
            out.append((str(item[0]), nums[0], nums[1] if len(nums) > 1 else None))
        return tuple(out)
    if name in ("tide_for", "tare"):
        out = []
        for item in value or ():
            if len(item) != 2:
                raise PlanError(f"{FLAGS[name]}: expected two words, not {item!r}")
            out.append((str(item[0]), str(item[1])))
        return tuple(out)
    if name == "segment_degree":
        out = []
        for item in value or ():
            if len(item) != 2:
                raise PlanError(f"--segment-degree: give SEGMENT DEGREE, not {item!r}")
            seg, d = item
            if isinstance(d, str):
                if not d.strip().lstrip("+-").isdigit() or not d.strip().isascii():
                    raise PlanError(f"--segment-degree {seg} {d}: the degree is a whole number 0..3")
                d = int(d)
            out.append((str(seg), _number(name, d, integer=True)))
        return tuple(out)
    if name == "survey":
        out = []
        for item in value or ():
            if len(item) != 3:
                raise PlanError(f"--survey: give NAME FROM TO, not {item!r}")
            out.append(tuple(str(v) for v in item))
        return tuple(out)
    raise PlanError(f"unknown option {name!r}")


# --- validation: every range and choice, whatever the way in -------------------------------

# name -> (minimum, maximum, open below, unit)
_RANGES = {
    "drift_degree": (0, 3, False, ""),
    "sd_floor": (0.001, 1.0e5, False, "µGal"),
    "reading_height": (-1.0e3, 1.0e3, False, "cm"),
    "segment_gap": (0.0, 1.0e5, True, "h"),
    "tolerance": (0.0, 1.0e3, True, "mGal"),
    "max_iterations": (1, 1000, False, ""),
    "alpha": (0.0, 1.0, True, ""),
    "global_alpha": (0.0, 1.0, True, ""),
    "sd_factor": (0.0, 1.0e6, True, ""),
    "sd_add": (0.0, 1.0e6, False, "µGal"),
    "max_removals": (0, 100000, False, ""),
    "max_scale_change": (0.0, 100.0, True, "%"),
    "max_drift_rate": (0.0, 1.0e6, True, "mGal/day"),
    "min_datum_range": (0.0, 1.0e6, False, "mGal"),
    "max_absolute_age": (0.0, 1.0e6, False, "days"),
    "tide_factor": (0.0, 10.0, True, ""),
    "utc_offset": (-24.0, 24.0, False, "h"),
    "admittance": (-10.0, 10.0, False, "µGal/hPa"),
    "reference_height": (-100.0, 100.0, False, "m"),
    "drop_first": (0, 1000000, False, ""),
    "max_rejected": (0, 1000000000, False, ""),
    "survey_pause": (0.0, 1.0e6, True, "h"),
}

_CHOICES = {"format": FORMATS, "test": TESTS, "sd_mode": SD_MODES, "global_test": GLOBAL_TESTS, "tide": TIDE_CHOICES,
            "tide_file_holds": TIDE_FILE_HOLDS, "blq_positive": ("up", "down"), "pressure": ("off", "column")}


# Probabilities: both ends open.
_OPEN_HIGH = ("alpha", "global_alpha")


def _range_text(low, high, open_low, unit, name=""):
    text = (f"above {low:g}" if open_low else f"at least {low:g}") + (
        f" and below {high:g}" if name in _OPEN_HIGH else f" and at most {high:g}")
    return text + (f" {unit}" if unit else "")


def _choice(flag, value, choices):
    if value not in choices:
        near = difflib.get_close_matches(str(value), choices, n=3, cutoff=0.3)
        raise PlanError(f"{flag} {value}: choose one of {', '.join(choices)}"
                        + (f" (nearest: {', '.join(near)})" if near else ""))


def _validate(p: Plan):
    for name, (low, high, open_low, unit) in _RANGES.items():
        v = getattr(p, name)
        if v is None:
            continue
        if (v <= low if open_low else v < low) or (v >= high if name in _OPEN_HIGH else v > high):
            raise PlanError(f"{FLAGS[name]} {v:g}: must be {_range_text(low, high, open_low, unit, name)}")
    for name, choices in _CHOICES.items():
        v = getattr(p, name)
        if v is not None:
            _choice(FLAGS[name], v, choices)
    for station, value in p.fix:
        if not -2.0e6 <= value <= 2.0e6:
            raise PlanError(f"--fix {station} {value:g}: must be at least -2e+06 and at most 2e+06 mGal")
    names = [s for s, _ in p.fix]
    twice = sorted({s for s in names if names.count(s) > 1})
    if twice:
        raise PlanError(f"--fix: station {twice[0]} is given twice")
    for meter, factor, sd in p.calibration:
        if not factor > 0:
            raise PlanError(f"--calibration {meter} {factor:g}: the factor must be positive")
        if sd is not None and not sd > 0:
            raise PlanError(f"--calibration {meter} {factor:g} {sd:g}: the sd must be positive")
    meters = [m for m, _, _ in p.calibration]
    twice = sorted({m for m in meters if meters.count(m) > 1})
    if twice:
        raise PlanError(f"--calibration: meter {twice[0]} is given twice")
    for f, c in p.tide_for:
        _choice(f"--tide-for {f}", c, TIDE_CHOICES)
    for by in p.segment_by:
        _choice("--segment-by", by, SEGMENT_BY)
    for seg, d in p.segment_degree:
        if not 0 <= d <= 3:
            raise PlanError(f"--segment-degree {seg} {d}: the degree is 0 (no drift), 1, 2 or 3")
    for meter, text in p.tare:
        try:
            _dt.datetime.fromisoformat(text)
        except ValueError:
            raise PlanError(f"--tare {meter} {text}: {text!r} is not an ISO date and time") from None
    for option in ("ocean_station", "pressure_series"):
        for item in getattr(p, option):
            name, sep, value = item.partition("=")
            if not sep or not name or not value:
                raise PlanError(f"{FLAGS[option]} takes STATION=VALUE, not {item!r}")
    if p.survey and p.campaign:
        raise PlanError("give the surveys either by --survey or by --campaign, not both")
    if p.tide == "file" and not p.tide_file and not p.tide_for:
        raise PlanError("--tide file needs --tide-file")
    if p.leave_out is not None and not p.leave_out.strip():
        raise PlanError("--leave-out: no station named")


def union_paths(plans: Iterable[Plan]) -> List[str]:
    """Every input of several plans (a batch), in order, each once."""
    return list(dict.fromkeys(p for plan in plans for p in plan.inputs()))
