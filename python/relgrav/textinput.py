"""Opening text input files and parsing their numbers, shared by every reader.

:func:`open_text_lines` turns a file the user named into a list of lines, or
refuses it with :class:`~relgrav.errors.InputFileError`: only regular files
are read (a FIFO, a device such as ``/dev/zero`` or a directory would block
or never end), at most ``max_bytes`` of them, and text in UTF-16/32 or with
NUL bytes is refused by name rather than turned into garbage.

Decoding: strict UTF-8 first (a UTF-8 byte-order mark is dropped).  A file
that is not valid UTF-8 is decoded as Latin-1 as a whole.  Instrument dumps
are ASCII; what is not is almost always a station name or a remark typed on
an older Windows machine in a legacy 8-bit code page, where Latin-1 gives the
intended letters (é, ü, ø, µ) instead of a refusal.  The numbers the readers
parse are ASCII either way, and :attr:`TextFile.encoding` tells the caller
which decoding was used so that it can warn.

:func:`parse_float` and :func:`parse_unit_value` accept only plain ASCII
decimal numbers, so a typo is an error with file, line and field instead of
a silently different value.
"""
from __future__ import annotations

import math
import os
import re
import stat
from dataclasses import dataclass
from typing import List, Optional

from ._types import PathLike
from .errors import InputFileError

__all__ = ["TextFile", "open_text", "open_text_lines", "parse_float", "parse_unit_value",
           "DEFAULT_MAX_BYTES", "GRAVITY_UNITS", "GRADIENT_UNITS"]

#: Largest input file read by default (bytes); field files are a few MB at most.
DEFAULT_MAX_BYTES = 64 * 1024 * 1024

_SNIFF = 4096


@dataclass(frozen=True)
class TextFile:
    """The decoded lines of a text file.

    Attributes
    ----------
    path : str
        The file as the user named it.
    lines : list of str
        Line ``n`` (1-based) is ``lines[n - 1]``, without its line ending
        (``\\n``, ``\\r\\n`` or ``\\r``).
    encoding : str
        "utf-8" or "latin-1".
    had_bom : bool
        Whether a UTF-8 byte-order mark was dropped.
    """

    path: str
    lines: list
    encoding: str
    had_bom: bool


def _kind(mode):
    if stat.S_ISDIR(mode):
        return "a directory"
    if stat.S_ISFIFO(mode):
        return "a FIFO (named pipe)"
    if stat.S_ISCHR(mode):
        return "a character device"
    if stat.S_ISBLK(mode):
        return "a block device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "not a regular file"


def _read_bytes(path, max_bytes):
    name = str(path)
    try:
        before = os.stat(path)
    except OSError as exc:
        raise InputFileError(name, f"cannot open: {exc.strerror or exc}") from None
    if not stat.S_ISREG(before.st_mode):
        raise InputFileError(name, f"is {_kind(before.st_mode)}, not a regular file")
    # O_NONBLOCK: should the name have been swapped for a FIFO since the stat,
    # opening it must not wait for a writer; fstat below refuses it.
    flags = os.O_RDONLY | getattr(os, "O_NONBLOCK", 0) | getattr(os, "O_NOCTTY", 0) \
        | getattr(os, "O_CLOEXEC", 0) | getattr(os, "O_BINARY", 0)
    try:
        fd = os.open(path, flags)
    except OSError as exc:
        raise InputFileError(name, f"cannot open: {exc.strerror or exc}") from None
    try:
        after = os.fstat(fd)
        if not stat.S_ISREG(after.st_mode):
            raise InputFileError(name, f"is {_kind(after.st_mode)}, not a regular file")
        chunks = []
        total = 0
        while total <= max_bytes:
            try:
                chunk = os.read(fd, min(max_bytes + 1 - total, 1 << 20))
            except OSError as exc:
                raise InputFileError(name, f"cannot read: {exc.strerror or exc}") from None
            if not chunk:
                break
            chunks.append(chunk)
            total += len(chunk)
        if total > max_bytes:
            raise InputFileError(name, f"is larger than {max_bytes} bytes; not read")
        return b"".join(chunks)
    finally:
        os.close(fd)


def _wide_text(data):
    """Name the encoding if ``data`` looks like UTF-16 or UTF-32, else None."""
    if data.startswith((b"\xff\xfe\x00\x00", b"\x00\x00\xfe\xff")):
        return "UTF-32"
    if data.startswith((b"\xff\xfe", b"\xfe\xff")):
        return "UTF-16"
    head = data[:_SNIFF]
    pairs = len(head) // 2
    if pairs >= 2:
        even = head[0::2][:pairs]
        odd = head[1::2][:pairs]
        # ASCII text in UTF-16 has a NUL in every other byte and hardly any in the others.
        for zeros, others in ((even.count(0), odd.count(0)), (odd.count(0), even.count(0))):
            if zeros >= 0.9 * pairs and others <= 0.1 * pairs:
                return "UTF-16"
    return None


def _split_lines(text):
    # Only the three line endings files use; str.splitlines would also split
    # at form feeds, U+2028 and the like and shift the line numbers.
    lines = text.replace("\r\n", "\n").replace("\r", "\n").split("\n")
    if lines and lines[-1] == "":
        lines.pop()
    return lines


def open_text(path: PathLike, max_bytes: int = DEFAULT_MAX_BYTES) -> "TextFile":
    """Read a text input file.

    Parameters
    ----------
    path : str or os.PathLike
        The file.
    max_bytes : int, optional
        Largest size read (bytes, default 64 MiB); a larger file is refused.

    Returns
    -------
    TextFile

    Raises
    ------
    InputFileError
        The file is missing or unreadable, not a regular file, too large,
        UTF-16/UTF-32 text, or holds NUL bytes (binary data).
    """
    if isinstance(max_bytes, bool) or not isinstance(max_bytes, int) or max_bytes < 0:
        raise ValueError(f"max_bytes must be a non-negative int, got {max_bytes!r}")
    name = str(path)
    data = _read_bytes(path, max_bytes)
    wide = _wide_text(data)
    if wide:
        raise InputFileError(name, f"{wide} text: save it as UTF-8")
    had_bom = data.startswith(b"\xef\xbb\xbf")
    if had_bom:
        data = data[3:]
    nul = data.find(b"\x00")
    if nul >= 0:
        before = data[:nul].replace(b"\r\n", b"\n")
        line = before.count(b"\n") + before.count(b"\r") + 1
        raise InputFileError(name, "holds a NUL byte: binary data, not text", line=line)
    try:
        text = data.decode("utf-8")
        encoding = "utf-8"
    except UnicodeDecodeError:
        text = data.decode("latin-1")
        encoding = "latin-1"
    return TextFile(name, _split_lines(text), encoding, had_bom)


def open_text_lines(path: PathLike, max_bytes: int = DEFAULT_MAX_BYTES) -> List[str]:
    """Lines of a text input file: ``lines[n - 1]`` is line ``n``.

    See :func:`open_text` for the parameters and the refusals.

    Returns
    -------
    list of str
    """
    return open_text(path, max_bytes).lines


# ----------------------------------------------------------------------------------------------
# Numbers
# ----------------------------------------------------------------------------------------------

_NUMBER = re.compile(r"[+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")
_NUMBER_THEN_UNIT = re.compile(r"([+-]?(?:[0-9]+(?:\.[0-9]*)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?)"
                               r"[ \t]*(\S*)")
_BLANKS = " \t"

# Unit -> (multiplier, divisor) to the base unit.  Conversions by an integer
# multiplication or division are correctly rounded, unlike multiplying by 1e-3.
#: Gravity units accepted by :func:`parse_unit_value`, converted to mGal.
GRAVITY_UNITS = {"mGal": (1, 1), "µGal": (1, 1000), "μGal": (1, 1000), "uGal": (1, 1000)}
#: Vertical gradient units accepted by :func:`parse_unit_value`, converted to mGal/m.
GRADIENT_UNITS = {
    "mGal/m": (1, 1), "mGal/cm": (100, 1),
    "µGal/m": (1, 1000), "μGal/m": (1, 1000), "uGal/m": (1, 1000),
    "µGal/cm": (1, 10), "μGal/cm": (1, 10), "uGal/cm": (1, 10),
}
_UNIT_SETS = {"gravity": (GRAVITY_UNITS, "mGal"), "gradient": (GRADIENT_UNITS, "mGal/m")}


def _shown(text):
    shown = text if len(text) <= 40 else text[:37] + "..."
    return repr(shown)


def _finite(value, raw, path, line, field, minimum, maximum, unit=""):
    if not math.isfinite(value):
        raise InputFileError(path, f"{_shown(raw)} is too large for a number", line, field)
    if (minimum is not None and value < minimum) or (maximum is not None and value > maximum):
        low = "-inf" if minimum is None else repr(minimum)
        high = "inf" if maximum is None else repr(maximum)
        raise InputFileError(path, f"{_shown(raw)} is outside [{low}, {high}]{unit}", line, field)
    return value


def parse_float(text: str, path: object, line: Optional[int] = None, field: Optional[str] = None, *,
                minimum: Optional[float] = None, maximum: Optional[float] = None) -> float:
    """Parse a number written in plain ASCII decimal or exponent form.

    Accepted: an optional sign, digits with an optional decimal point, an
    optional exponent (``-12``, ``0.5``, ``.5``, ``5.``, ``1.2e-3``), with
    blanks (space, tab) around.  Refused: digit separators (``1_000``),
    non-ASCII digits, ``nan``, ``inf``, hexadecimal, and values that overflow
    to infinity (``1e400``).

    Parameters
    ----------
    text : str
        The field as read.
    path : str
        File, for the error message.
    line : int, optional
        1-based line number, for the error message.
    field : str, optional
        Field name, for the error message.
    minimum, maximum : float, optional
        Inclusive bounds the value must lie within.

    Returns
    -------
    float

    Raises
    ------
    InputFileError
        The text is not such a number, or is outside the bounds.
    """
    raw = text
    body = text.strip(_BLANKS)
    if not _NUMBER.fullmatch(body):
        what = "an empty field" if not body else f"{_shown(raw)} is not a number"
        raise InputFileError(path, f"{what} where a number is expected", line, field)
    return _finite(float(body), raw, path, line, field, minimum, maximum)


def parse_unit_value(text: str, path: object, line: Optional[int] = None, field: Optional[str] = None, *,
                     kind: str = "gravity", minimum: Optional[float] = None, maximum: Optional[float] = None) -> float:
    """Parse a number followed by its unit, converted to the base unit.

    ``kind="gravity"`` accepts mGal, µGal and uGal (either mu: U+00B5 or
    U+03BC) and returns mGal; ``kind="gradient"`` accepts mGal/m, mGal/cm,
    µGal/m and µGal/cm (also with "u") and returns mGal/m.  Units are
    matched exactly, case included ("MGAL" or "mgal" are refused: in SI the
    case of a prefix matters).  The unit may follow the number with or
    without blanks: ``979197.57592 mGal``, ``-3.086uGal/cm``.

    Parameters
    ----------
    text : str
        The field as read.
    path, line, field
        As for :func:`parse_float`.
    kind : {"gravity", "gradient"}
        Which units are accepted.
    minimum, maximum : float, optional
        Inclusive bounds on the converted value (mGal or mGal/m).

    Returns
    -------
    float
        The value in mGal (gravity) or mGal/m (gradient).

    Raises
    ------
    InputFileError
        The number is malformed, the unit is missing or not one of the
        accepted units, or the value is outside the bounds.
    """
    if kind not in _UNIT_SETS:
        raise ValueError(f"kind must be 'gravity' or 'gradient', got {kind!r}")
    units, base = _UNIT_SETS[kind]
    raw = text
    body = text.strip(_BLANKS)
    m = _NUMBER_THEN_UNIT.fullmatch(body)
    if not m:
        raise InputFileError(path, f"{_shown(raw)} is not a number with a {kind} unit", line,
                             field)
    number, unit = m.group(1), m.group(2)
    if unit not in units:
        accepted = ", ".join(u for u in units if "μ" not in u)
        what = "has no unit" if not unit else f"has unit {unit!r}"
        raise InputFileError(path, f"{_shown(raw)} {what}; accepted: {accepted}", line, field)
    multiplier, divisor = units[unit]
    value = float(number)
    if not math.isfinite(value):
        raise InputFileError(path, f"{_shown(raw)} is too large for a number", line, field)
    if multiplier != 1:
        value = value * multiplier
    if divisor != 1:
        value = value / divisor
    return _finite(value, raw, path, line, field, minimum, maximum, f" {base}")
