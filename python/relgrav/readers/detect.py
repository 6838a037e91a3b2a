"""Recognition of a file's format from its content, and reading by format."""
import re
from typing import List, Optional

from .._types import PathLike
from ..errors import InputFileError
from ._text import open_text
from .burris import read_burris
from .cfile import looks_like_cfile, read_cfile
from .cg5 import read_cg5
from .cg6 import read_cg6
from .csvfile import csv_columns, read_csv
from .records import Sample, sample_records

__all__ = ["FORMATS", "detect_format", "read_file"]

FORMATS = {"burris": read_burris, "cg5": read_cg5, "cg5c": read_cfile, "cg6": read_cg6, "csv": read_csv}


def detect_format(path: PathLike) -> str:
    """Name of the format of a survey file, recognised from its content.

    Parameters
    ----------
    path : str or pathlib.Path

    Returns
    -------
    str
        ``"burris"``, ``"cg5"``, ``"cg5c"``, ``"cg6"``, ``"csv"`` or ``"absolute"``.

    Raises
    ------
    InputFileError
        The content fits no format.
    """
    return _format_of(path, open_text(path))


def _format_of(path, lines):
    """The format of a file from its lines (see :func:`detect_format`)."""
    lines = lines[:80]
    head = "\n".join(lines)
    if "CG-5" in head and re.search(r"^/", head, re.M):
        return "cg5"
    if "CG-6" in head:
        return "cg6"
    if "Processing Report" in head or "Processing Results" in head:
        return "absolute"
    first = next((l for l in lines if l.strip() and not l.startswith("#")), "")
    low = [c.strip().lower() for c in first.split(",")]
    if "station" in low and "reading" in low:
        return "csv"
    if looks_like_cfile(first):
        return "cg5c"
    fields = [p for p in re.split(r"[,\t ]+", first.strip()) if p]
    if len(fields) in (15, 16):
        return "burris"
    raise InputFileError(path, "format not recognised (Burris, CG-5, CG-5 'c', CG-6, CSV); use --format")


def read_file(path: PathLike, fmt: Optional[str] = None) -> List[Sample]:
    """Samples of a survey file.

    Parameters
    ----------
    path : str or pathlib.Path
    fmt : str or None
        One of FORMATS; recognised from the content when None.

    Returns
    -------
    list of Sample

    Raises
    ------
    InputFileError
        Unknown format, or the file does not fit it.

    Examples
    --------
    A day of Burris readings (path from the top of the checkout):

    >>> import relgrav
    >>> samples = relgrav.read_file("examples/data/field/Burris/B44_2017-12-05.txt")
    >>> len(samples), samples[0].station, samples[0].meter, samples[0].value
    (708, 'rg37', 'B44', 2769.695)
    """
    return sample_records(read_samples(path, fmt))


def read_samples(path: PathLike, fmt: Optional[str] = None):
    """What :func:`read_file` reads, a CSV file read a column at a time as a SampleColumns (see
    :func:`relgrav.readers.records.sample_column`); any other file as a list of Sample."""
    if not fmt:
        lines = open_text(path)
        fmt = _format_of(path, lines)
        if fmt == "csv":
            # The lines read to recognise the format are the reader's: a file of a million lines is read once.
            return csv_columns(path, lines)
    if fmt == "csv":
        return csv_columns(path, open_text(path))
    if fmt not in FORMATS:
        hint = ("; an absolute-gravity report is a datum: give it after --absolute" if fmt == "absolute" else "")
        raise InputFileError(path, f"{fmt!r} is not a reading format ({', '.join(FORMATS)}){hint}")
    return FORMATS[fmt](path)
