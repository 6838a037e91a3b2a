"""Types of command-line option values, checked when the options are parsed.

Each function here makes an ``argparse`` type: it turns the text of an option
into a value or raises ``argparse.ArgumentTypeError``, which argparse reports
as a usage error (exit status 2) naming the option.  Numbers are read as
plain ASCII decimals (``1_000``, other scripts' digits, ``nan`` and ``inf``
are refused, as in the input files), then checked against their range.

    parser.add_argument("--sd-floor", type=options.real(minimum=0.001, maximum=1e5, unit="µGal"))
"""
import argparse
import math
import re

__all__ = ["real", "positive", "non_negative", "integer", "FixAction", "parse_number"]

_NUMBER = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


def parse_number(text):
    """A finite number written in plain ASCII decimal or exponent form.

    Raises
    ------
    argparse.ArgumentTypeError
    """
    body = text.strip()
    if not _NUMBER.fullmatch(body):
        raise argparse.ArgumentTypeError(f"{text!r} is not a number")
    value = float(body)
    if not math.isfinite(value):
        raise argparse.ArgumentTypeError(f"{text!r} is too large for a number")
    return value


def _range_text(minimum, maximum, open_low, unit):
    low = "" if minimum is None else (f"above {minimum:g}" if open_low else f"at least {minimum:g}")
    high = "" if maximum is None else f"at most {maximum:g}"
    text = " and ".join(p for p in (low, high) if p)
    return text + (f" {unit}" if unit and text else "")


def real(minimum=None, maximum=None, open_low=False, unit=""):
    """Type of a finite real option within [minimum, maximum].

    Parameters
    ----------
    minimum, maximum : float or None
        Bounds, inclusive (the lower one exclusive with `open_low`).
    open_low : bool
    unit : str
        For the message.

    Returns
    -------
    callable
        str -> float, raising argparse.ArgumentTypeError.
    """
    def convert(text):
        value = parse_number(text)
        low_bad = minimum is not None and (value <= minimum if open_low else value < minimum)
        if low_bad or (maximum is not None and value > maximum):
            raise argparse.ArgumentTypeError(f"{text!r}: must be {_range_text(minimum, maximum, open_low, unit)}")
        return value
    convert.__name__ = "number"
    return convert


def positive(maximum=None, unit=""):
    """Type of a finite option above 0 (and at most `maximum`)."""
    return real(0.0, maximum, open_low=True, unit=unit)


def non_negative(maximum=None, unit=""):
    """Type of a finite option of 0 or more (and at most `maximum`)."""
    return real(0.0, maximum, unit=unit)


def integer(minimum=None, maximum=None):
    """Type of a whole-number option within [minimum, maximum]."""
    def convert(text):
        body = text.strip()
        if not re.fullmatch(r"[+-]?[0-9]+", body):
            raise argparse.ArgumentTypeError(f"{text!r} is not a whole number")
        value = int(body)
        if (minimum is not None and value < minimum) or (maximum is not None and value > maximum):
            raise argparse.ArgumentTypeError(f"{text!r}: must be {_range_text(minimum, maximum, False, '')}")
        return value
    convert.__name__ = "whole number"
    return convert


class FixAction(argparse.Action):
    """``--fix NAME VALUE``, repeatable: a list of (name, value) with the value
    checked by ``value_type`` and a station named twice refused."""

    def __init__(self, option_strings, dest, value_type=None, **kwargs):
        kwargs.setdefault("nargs", 2)
        super().__init__(option_strings, dest, **kwargs)
        self.value_type = value_type or real()

    def __call__(self, parser, namespace, values, option_string=None):
        name, text = values
        try:
            value = self.value_type(text)
        except argparse.ArgumentTypeError as exc:
            parser.error(f"argument {option_string}: {name} {exc}")
        items = list(getattr(namespace, self.dest, None) or [])
        if any(n == name for n, _ in items):
            parser.error(f"argument {option_string}: station {name} is given twice")
        items.append((name, value))
        setattr(namespace, self.dest, items)
