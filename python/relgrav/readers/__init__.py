"""Readers for survey files, one module per format.

Each reader returns :class:`Sample` records (or an :class:`Absolute` record
for an absolute-gravity report); :func:`reduce` turns the samples of one
station occupation into one reading.  Every error names the file, the line and
the field (:class:`relgrav.InputFileError`); a reader that fails returns
nothing.  Every reader opens its file through :func:`open_text`.
"""
from ._text import open_text
from .absolute import read_absolute
from .burris import read_burris
from .cg5 import read_cg5
from .cfile import read_cfile
from .cg6 import read_cg6
from .csvfile import CSV_COLUMNS, read_csv
from .detect import FORMATS, detect_format, read_file
from .records import LOCAL, NOT_STATED, UTC, Absolute, Sample
from .reduce import reduce

__all__ = ["Sample", "Absolute", "open_text", "read_burris", "read_cg5", "read_cg6", "read_cfile", "read_csv",
           "read_absolute", "read_file", "detect_format", "reduce", "FORMATS", "CSV_COLUMNS", "UTC", "LOCAL", "NOT_STATED"]
