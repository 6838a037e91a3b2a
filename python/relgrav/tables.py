"""Column tables that print aligned and export to CSV, and the tables of an adjustment result."""
import csv
import datetime as _dt
import io
import math
import operator
from operator import attrgetter
from pathlib import Path
from typing import Any, BinaryIO, Callable, Dict, Iterable, Iterator, List, Optional, Sequence, Tuple, Union

from . import _binding
from ._record_columns import reading_array, reading_column, reading_records, reading_times_us
from ._types import AdjustmentResult, PathLike

import numpy as np

from .covariance import lower_triangle
from .layout import _microseconds

__all__ = ["Table", "station_table", "meter_table", "segment_table", "reading_table", "tie_table",
           "correlation_table", "covariance_table", "csv_tables", "write_csv", "CSV_SUFFIXES"]

#: The names csv_tables gives its tables, in its order ("" for the station table).
CSV_SUFFIXES = ("", "meters", "segments", "readings", "ties", "correlations", "covariance")


class Table:
    """Rows of named columns.

    Parameters
    ----------
    title : str
    columns : sequence of str
    rows : iterable of sequences
    formats : dict of str to str, optional
        Print format of a column (``".4f"``); CSV keeps full precision.
    csv_columns : sequence of str, optional
        The CSV header: the names with their units (``gravity_mgal``, ``sd_ugal``); the printed
        table's names when None.

    CSV: full precision, a missing value (None or NaN) an empty field, and a text field that a
    spreadsheet would evaluate as a formula (one starting with ``=``, ``+``, ``-``, ``@``, a tab or a
    carriage return) written inert behind an apostrophe.
    """

    def __init__(self, title: str, columns: Sequence[str], rows: Iterable[Sequence[Any]] = (),
                 formats: Optional[Dict[str, str]] = None, csv_columns: Optional[Sequence[str]] = None) -> None:
        self.title = title
        self.columns = list(columns)
        self.csv_columns = list(csv_columns) if csv_columns is not None else None
        self._rows = [tuple(r) for r in rows]
        self._cells = None
        self.formats = dict(formats or {})

    @classmethod
    def from_columns(cls, title, columns, cells, formats=None, csv_columns=None):
        """A table given a column at a time: a list, or a 1-d numpy array of floats, per column,
        all of one length.  A table of millions of cells is written without forming its rows.
        """
        table = cls(title, columns, (), formats, csv_columns)
        table._rows = None
        table._cells = [c if isinstance(c, np.ndarray) else list(c) for c in cells]
        return table

    @property
    def rows(self):
        """The rows, as tuples (of Python values, also for columns given as arrays)."""
        if self._rows is None:
            self._rows = list(zip(*(_values(c) for c in self._cells))) if self._cells else []
        return self._rows

    @rows.setter
    def rows(self, rows):
        self._rows = [tuple(r) for r in rows]
        self._cells = None

    def __len__(self):
        return len(self._cells[0]) if self._rows is None and self._cells else len(self.rows)

    def __iter__(self) -> Iterator[Tuple[Any, ...]]:
        return iter(self.rows)

    def column(self, name: str) -> List[Any]:
        """The values of column `name`, one a row."""
        i = self.columns.index(name)
        return [r[i] for r in self.rows]

    def records(self) -> List[Dict[str, Any]]:
        """The rows as dicts of column name to value."""
        return [dict(zip(self.columns, r)) for r in self.rows]

    def _cell(self, column, value):
        if value is None or (isinstance(value, float) and math.isnan(value)):
            return "-"
        if isinstance(value, bool):
            return "*" if value else ""
        fmt = self.formats.get(column)
        if fmt and isinstance(value, (int, float)):
            return format(value, fmt)
        return str(value)

    def __str__(self) -> str:
        cells = [[self._cell(c, v) for c, v in zip(self.columns, r)] for r in self.rows]
        widths = [max([len(c)] + [len(row[i]) for row in cells]) for i, c in enumerate(self.columns)]
        out = [self.title, "-" * len(self.title)] if self.title else []
        out.append("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(self.columns, widths))))
        for row in cells:
            out.append("  ".join(v.rjust(w) if i else v.ljust(w) for i, (v, w) in enumerate(zip(row, widths))))
        return "\n".join(out)

    def _blocks(self):
        """The table in blocks of rows (about CSV_BLOCK cells each): (columns, rows) of each block,
        the columns as lists or arrays (None when the rows are not as wide as the header), the rows
        (None when the table was given by columns)."""
        step = max(1, CSV_BLOCK // max(len(self.columns), 1))
        n = len(self)
        for a in range(0, n, step):
            if self._rows is None:
                yield [c[a:a + step] for c in self._cells], None
            else:
                rows = self._rows[a:a + step]
                # Rows of another width than the header's are written as they are.
                yield ([list(c) for c in zip(*rows)] if set(map(len, rows)) == {len(self.columns)} else None), rows

    def to_csv(self, path: Optional[PathLike] = None) -> Union[str, PathLike]:
        """Write the table as CSV (full precision) to path, or return the text when path is None.

        Written a block of rows at a time, each column of a block converted with one map; a block
        with a field that needs quotes goes through the csv writer, which quotes it.
        """
        if path is None:
            out = io.StringIO()
            self._write_csv(out)
            return out.getvalue()
        with open(path, "w", encoding="utf-8", newline="") as fh:
            self._write_csv(fh)
        return path

    def csv_content(self) -> Callable[[BinaryIO], None]:
        """The CSV as a content callable of :meth:`relgrav.outputs.OutputPlan.commit`: it writes the
        table into the binary stream it is given, a block at a time, so that the whole text of a
        large table is never held at once."""
        def write(stream: BinaryIO) -> None:
            text = io.TextIOWrapper(stream, encoding="utf-8", newline="")
            try:
                self._write_csv(text)
                text.flush()
            finally:
                text.detach()
        return write

    def _write_csv(self, out):
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow([_inert(c) for c in (self.csv_columns or self.columns)])
        width = len(self.columns)
        for block, rows in self._blocks():
            text = _csv_block(block) if width > 1 and block is not None else None
            if text is None:
                writer.writerows([_csv_cell(v) for v in r] for r in (rows if rows is not None else zip(*block)))
            else:
                _emit(out, text)


#: Cells converted at once when a table is written as CSV.
CSV_BLOCK = 1 << 18


def _values(column):
    """A column as Python values (floats of an array as Python floats)."""
    return column.tolist() if isinstance(column, np.ndarray) else column


def _csv_cell(v):
    """A value as its CSV field before quoting: empty for None and NaN, a float in full (repr), a
    text that a spreadsheet would evaluate made inert."""
    if v is None:
        return ""
    if isinstance(v, float):
        return _float_cell(v)
    return _inert(v) if isinstance(v, str) else v


def _float_cell(v):
    return "" if v != v else repr(v)


_FORMULA_START = ("=", "+", "-", "@", "\t", "\r")


def _inert(text):
    """A text field as a spreadsheet shows it and does not run: a leading apostrophe before a
    field that it would read as a formula."""
    return "'" + text if text.startswith(_FORMULA_START) else text


_NEEDS_QUOTES = (",", '"', "\r", "\n")


def _csv_block(block):
    """CSV lines of a block of rows given as columns of one length, as the csv writer writes them
    (str, or UTF-8 bytes when the host-side object wrote them); None when a field would need quotes
    (or the columns differ in length)."""
    if len(set(map(len, block))) > 1:
        return None
    if not block or not len(block[0]):
        return ""
    # Each column as ("float", values) or ("text", its fields, their text one a line or None).
    prepared: List[Tuple[str, Any, Optional[str]]] = []
    for col in block:
        if isinstance(col, np.ndarray) and col.dtype.kind == "f":
            prepared.append(("float", col, None))
            continue
        col = _values(col)
        kinds = set(map(type, col))
        if kinds == {float}:
            prepared.append(("float", col, None))       # a float's repr never needs quotes
            continue
        if kinds <= {str}:
            # The column's fields searched at once in its text, one field a line: a field that needs
            # quotes holds one of them or a newline of its own; a field that begins like a formula
            # starts the text or follows a newline.
            joined = "\n".join(col)
            if any(q in joined for q in _NEEDS_QUOTES if q != "\n") or joined.count("\n") != max(len(col) - 1, 0):
                return None
            inert = joined.startswith(_FORMULA_START) or any("\n" + c in joined for c in _FORMULA_START)
            prepared.append(("text", list(map(_inert, col)), None) if inert else ("text", col, joined))
            continue
        if kinds == {type(None)}:
            cells = [""] * len(col)             # a column with nothing in it: every field empty
        else:
            cells = [str(c) for c in map(_csv_cell, col)]
            if any(q in "".join(cells) for q in _NEEDS_QUOTES):
                return None
        prepared.append(("text", cells, None))
    if _binding.has_host_text():
        columns = [("float", col) if kind == "float" else _text_column(col, joined) for kind, col, joined in prepared]
        return b"".join(_binding.csv_lines(columns, len(block[0])) or ())
    fields: List[List[str]] = []
    seen: List[Tuple[np.ndarray, List[str]]] = []
    for kind, col, _ in prepared:
        fields.append(_float_column(_values(col), seen) if kind == "float" else col)
    return "\n".join(map(",".join, zip(*fields))) + "\n"


def _text_column(fields, joined=None):
    """A column of text fields (none holding a newline) as the host-side CSV writer takes it: the
    fields one a line in UTF-8 and where each starts.  ``joined``: the fields' text one a line,
    when at hand."""
    if joined is None:
        joined = "\n".join(fields)
    data = (joined + "\n").encode("utf-8") if fields else b""
    ends = np.flatnonzero(np.frombuffer(data, dtype=np.uint8) == 10)
    return ("text", data, np.concatenate(([0], ends + 1)))


def _named_fields(fields):
    """The text fields of names (which may hold a newline when quoted) as indexed fields of the
    host-side CSV writer: their UTF-8 one a line and where each starts."""
    encoded = [f.encode("utf-8") for f in fields]
    starts = np.zeros(len(encoded) + 1, dtype=np.int64)
    starts[1:] = np.cumsum([len(e) + 1 for e in encoded])
    return b"".join(e + b"\n" for e in encoded), starts


class _MatrixTable(Table):
    """A table of a station matrix, kept as the matrix: ``"rows"``, a row per station (its name, then
    its row of the matrix), or ``"pairs"``, a row per pair of the strict lower triangle (both names,
    the value).  The rows as Python tuples are formed only when asked for; the CSV is written from
    the matrix, each station's field made once, a block of the matrix's values converted at a time.
    """

    def __init__(self, title, columns, names, matrix, layout, formats=None, csv_columns=None):
        super().__init__(title, columns, (), formats, csv_columns)
        self._rows = None
        self._names = list(names)
        self._matrix = np.asarray(matrix, dtype=float)
        if self._matrix.shape != (len(self._names),) * 2:
            raise ValueError(f"{len(self._names)} names for a matrix of shape {self._matrix.shape}")
        self._layout = layout

    @property
    def rows(self):
        if self._rows is None:
            if self._layout == "pairs":
                first, second, values = lower_triangle(self._names, self._matrix)
                self._rows = list(zip(first, second, values.tolist()))
            else:
                self._rows = [(n,) + tuple(r) for n, r in zip(self._names, self._matrix.tolist())]
        return self._rows

    @rows.setter
    def rows(self, rows):
        self._rows = [tuple(r) for r in rows]
        self._matrix = None

    def __len__(self):
        if self._matrix is None:
            return len(self._rows)
        n = len(self._names)
        return n * (n - 1) // 2 if self._layout == "pairs" else n

    def _write_csv(self, out):
        if self._matrix is None:      # rows set by hand: a table like any other
            return super()._write_csv(out)
        csv.writer(out, lineterminator="\n").writerow([_inert(c) for c in (self.csv_columns or self.columns)])
        fields = _text_fields(self._names)
        lines = _pair_lines if self._layout == "pairs" else _matrix_lines
        for text in lines(fields, self._matrix):
            _emit(out, text)


def _emit(out, text):
    """Write lines into a text stream: text as it is, UTF-8 bytes past its encoder into the binary
    stream beneath it (after what the encoder holds), or decoded where there is none."""
    if isinstance(text, str):
        out.write(text)
    elif isinstance(out, io.TextIOWrapper):
        out.flush()
        out.buffer.write(text)
    else:
        out.write(text.decode("utf-8"))


def _text_fields(texts):
    """Text values as CSV fields, as the csv writer writes them: made inert, and quoted where a
    field holds a separator, a quote or a line break."""
    cells = [_inert(t) for t in texts]
    quoted = []
    for c in cells:
        if any(q in c for q in _NEEDS_QUOTES):
            buf = io.StringIO()
            csv.writer(buf, lineterminator="\n").writerow([c, ""])     # the field, then an empty one
            c = buf.getvalue()[:-2]
        quoted.append(c)
    return quoted


def _float_column(col, seen=None):
    """The fields of a list of floats (:func:`_float_cell` of each), each value that repeats converted
    once: a constant critical value, the sds of one meter, zero effects.  Values are told apart by
    their bits, so that -0.0 and 0.0 (equal as numbers) keep their own fields.  ``seen`` (a list)
    holds the columns of the block converted so far: a column with the same bits as one of them
    (the w statistic and the normalised residual under the w-test) takes its fields."""
    n = len(col)
    if n < 64:
        return list(map(_float_cell, col))
    bits = np.array(col, dtype=np.float64).view(np.int64)
    for earlier, fields in seen or ():
        if np.array_equal(earlier, bits):
            return fields
    probe = bits[::max(1, n // 256)]
    if 4 * len(np.unique(probe)) <= len(probe):
        distinct, where = np.unique(bits, return_inverse=True)
        fields = _float_fields(distinct.view(np.float64))[where].tolist()
    else:
        fields = _float_fields(bits.view(np.float64)).tolist()
    if seen is not None:
        seen.append((bits, fields))
    return fields


def _float_fields(values):
    """The CSV fields of an array of floats, as an object array of its shape (:func:`_float_cell`
    of each value)."""
    flat = values.ravel()
    cells = np.empty(flat.size, dtype=object)
    if flat.size:
        cells[:] = _float_list(flat)
    return cells.reshape(values.shape)


def _float_list(flat):
    """The fields of a one-dimensional array of floats as a list."""
    # A float's repr is its field unless it is NaN (a station no reading controls), whose field is empty.
    return ["" if v != v else repr(v) for v in flat.tolist()]


def _matrix_lines(fields, matrix):
    """CSV lines "field,m[i,0],...,m[i,n-1]" of a square matrix, in blocks of about CSV_BLOCK values
    (str, or UTF-8 bytes from the host-side object).

    A covariance matrix is symmetric to the bit (element (i, j) and (j, i) are one cofactor times the
    same factors), so each value off the diagonal is converted once: the matrix is taken a block of
    columns of its lower triangle at a time, whose rows below the block give the later rows their
    leading fields and, transposed, give the block's own rows their trailing ones.  A matrix that is
    not symmetric to the bit is converted row by row in full.
    """
    m = np.ascontiguousarray(matrix, dtype=float)
    n = m.shape[0]
    step = max(1, CSV_BLOCK // max(n, 1))
    if n and _binding.has_host_text():
        # Written in compiled code, a row at a time: no value needs converting twice.
        blob, starts = _named_fields(fields)
        columns = [("indexed", blob, starts, np.arange(n, dtype=np.int32))] + [("float", m[:, j]) for j in range(n)]
        yield from _binding.csv_lines(columns, n) or ()
        return
    bits = m.view(np.uint64)
    if not np.array_equal(bits, bits.T):
        for a in range(0, n, step):
            rows = _float_fields(m[a:a + step]).tolist()
            yield "".join(f"{f},{','.join(r)}\n" for f, r in zip(fields[a:a + step], rows))
        return
    leading = [[f] for f in fields]         # the fields of each row converted so far
    for a in range(0, n, step):
        b = min(a + step, n)
        block = _float_fields(m[a:, a:b])
        below = block[b - a:]
        for r, text in zip(range(b, n), map(",".join, below.tolist())):
            leading[r].append(text)
        own = list(map(",".join, block[:b - a].tolist()))
        trailing = list(map(",".join, below.T.tolist())) if b < n else [None] * (b - a)
        lines = []
        for k, r in enumerate(range(a, b)):
            parts = leading[r]
            parts.append(own[k])
            if trailing[k] is not None:
                parts.append(trailing[k])
            leading[r] = []
            lines.append(",".join(parts))
        yield "\n".join(lines) + "\n"


def _pair_lines(fields, matrix):
    """CSV lines "field i,field j,m[i,j]" of the strict lower triangle of a square matrix, row by
    row of the triangle, in blocks of about CSV_BLOCK values (str, or UTF-8 bytes from the host-side
    object)."""
    m = np.asarray(matrix, dtype=float)
    n = m.shape[0]
    if n > 1 and _binding.has_host_text():
        # Station i's field, then j's and the value, for each j below i.
        blob, starts = _named_fields(fields)
        for _, _, row, column in _triangle_blocks(n):
            row, column = row.astype(np.int32), column.astype(np.int32)
            yield from _binding.csv_lines([("indexed", blob, starts, row), ("indexed", blob, starts, column),
                                           ("float", m[row, column])], row.size) or ()
        return
    second = [f + "," for f in fields]
    for i, j, row, column in _triangle_blocks(n):
        values = _float_list(m[row, column])
        lines, at = [], 0
        for r in range(i, j):
            first = fields[r] + ","
            lines.append(first + ("\n" + first).join(map(operator.add, second[:r], values[at:at + r])))
            at += r
        yield "\n".join(lines) + "\n"


def _triangle_blocks(n):
    """The strict lower triangle of order n in blocks of whole rows, about CSV_BLOCK values each:
    (i, j, row, column) of rows i .. j-1, with the row and the column of each value in row order."""
    i = 1
    while i < n:
        j = min(n, i + max(1, CSV_BLOCK // i))
        lengths = np.arange(i, j)
        row = np.repeat(lengths, lengths)
        column = np.arange(row.size) - np.repeat(np.cumsum(lengths) - lengths, lengths)
        yield i, j, row, column
        i = j


def close_to_critical(statistic, critical):
    """True when a statistic and its critical value agree to two decimals but not to three: then
    they are printed with three, so that the digits that decide are shown."""
    return (statistic is not None and critical is not None and math.isfinite(statistic)
            and math.isfinite(critical) and abs(abs(statistic) - critical) < 0.01)


def time_text(t: Any) -> Any:
    """A reading's time as the tables and the report print it: ISO 8601 with a space, or hours as given."""
    return t.isoformat(sep=" ") if isinstance(t, _dt.datetime) else t


def time_texts(times: Sequence[Any]) -> List[Any]:
    """:func:`time_text` of each time (a column of datetimes written without a call a time)."""
    if set(map(type, times)) == {_dt.datetime}:
        us = _microseconds(times)
        return iso_texts(us) if us is not None else [t.isoformat(sep=" ") for t in times]
    return list(map(time_text, times))


def _any_close_to_critical(statistics, criticals) -> bool:
    """True when :func:`close_to_critical` holds for a statistic and its critical value (floats);
    the same comparisons made on the whole columns."""
    try:
        stat = np.asarray(statistics, dtype=np.float64)
        crit = np.asarray(criticals, dtype=np.float64)
    except (TypeError, ValueError):
        return any(map(close_to_critical, statistics, criticals))
    if stat.shape != crit.shape or stat.ndim != 1 or \
            any(not isinstance(c, np.ndarray) and None in c for c in (statistics, criticals)):
        return any(map(close_to_critical, statistics, criticals))
    with np.errstate(invalid="ignore"):
        return bool((np.isfinite(stat) & np.isfinite(crit) & (np.abs(np.abs(stat) - crit) < 0.01)).any())


def _reading_time_texts(times: Sequence[Any], times_us: Optional[np.ndarray]) -> List[Any]:
    """:func:`time_texts` of a column of reading times whose first ``len(times_us)`` entries are
    naive datetimes given also as microseconds since 1970-01-01 (`times_us`, or None)."""
    if times_us is None or not len(times_us):
        return time_texts(times)
    head = len(times_us)
    return iso_texts(times_us) + time_texts(times[head:]) if head < len(times) else iso_texts(times_us)


#: Times whose ISO text is made at once.
_ISO_BLOCK = 1 << 17


def iso_texts(times_us: np.ndarray) -> List[str]:
    """Naive times given as microseconds since 1970-01-01 (int64, years 1 to 9999) as
    ``datetime.isoformat(sep=" ")`` writes them: "YYYY-MM-DD hh:mm:ss", and ".ffffff" when the
    microseconds are not 0.  The digits of the whole column are made at once."""
    us = np.asarray(times_us, dtype=np.int64)
    if us.size > _ISO_BLOCK:
        # A block at a time: the characters of one block held at once.
        out: List[str] = []
        for a in range(0, us.size, _ISO_BLOCK):
            out += iso_texts(us[a:a + _ISO_BLOCK])
        return out
    n = us.size
    if not n:
        return []
    days, rest = np.divmod(us, 86_400_000_000)
    # The civil date of a day count (days since 1970-01-01) in the proleptic Gregorian calendar,
    # by eras of 400 years (146097 days) that begin on 1 March.
    z = (days + 719468).astype(np.int32)
    era = z // 146097
    doe = z - era * 146097                                           # day of the era, 0..146096
    yoe = (doe - doe // 1460 + doe // 36524 - doe // 146096) // 365  # year of the era, 0..399
    doy = doe - (365 * yoe + yoe // 4 - yoe // 100)                  # day of the year from 1 March
    mp = (5 * doy + 2) // 153                                        # month from March, 0..11
    day = doy - (153 * mp + 2) // 5 + 1
    month = mp + np.where(mp < 10, 3, -9)
    year = yoe + era * 400 + (month <= 2)
    seconds, micro = np.divmod(rest, 1_000_000)
    seconds, micro = seconds.astype(np.int32), micro.astype(np.int32)
    hour, seconds = np.divmod(seconds, 3600)
    minute, second = np.divmod(seconds, 60)
    # The characters a column at a time (27 a line: 26 of the text and a newline), then read by lines.
    chars = np.empty((27, n), dtype=np.uint8)

    def put(at, value, width):
        for k in range(width - 1, -1, -1):
            value, digit = np.divmod(value, 10)
            np.add(digit, ord("0"), out=chars[at + k], casting="unsafe")

    put(0, year, 4)
    put(5, month, 2)
    put(8, day, 2)
    put(11, hour, 2)
    put(14, minute, 2)
    put(17, second, 2)
    put(20, micro, 6)
    for at, c in ((4, "-"), (7, "-"), (10, " "), (13, ":"), (16, ":"), (19, "."), (26, "\n")):
        chars[at] = ord(c)
    whole = micro == 0
    chars[19, whole] = ord("\n")              # a whole second ends before the fraction
    keep = np.ones((n, 27), dtype=bool)
    keep[whole, 20:] = False
    text = np.ascontiguousarray(chars.T)[keep].tobytes().decode("ascii")
    out = text.split("\n")
    out.pop()
    return out


def station_table(result: "AdjustmentResult") -> Table:
    """Adjusted stations: gravity (mGal), standard deviations and adjusted minus absolute (µGal).

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    Table
    """
    rows = []
    for st in result.stations.values():
        d = None if st.absolute is None else (st.gravity - st.absolute) * 1000.0
        rows.append((st.station, st.kind, st.gravity, st.sd * 1000.0 if st.controlled else "not controlled", st.absolute,
                     None if st.absolute_sd is None else st.absolute_sd * 1000.0, d))
    return Table("Stations (gravity in mGal, standard deviations and differences in µGal)",
                 ["station", "kind", "gravity", "sd", "absolute", "abs_sd", "adj-abs"], rows,
                 {"gravity": ".4f", "sd": ".1f", "absolute": ".4f", "abs_sd": ".1f", "adj-abs": ".1f"},
                 ["station", "kind", "gravity_mgal", "sd_ugal", "absolute_mgal", "absolute_sd_ugal",
                  "adjusted_minus_absolute_ugal"])


def meter_table(result: "AdjustmentResult") -> Table:
    """Scale correction and calibration factor of every meter (dimensionless).

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    Table
    """
    rows = [(m.meter, "estimated" if m.estimated else "not estimated", m.scale_correction, m.sd,
             m.calibration, m.calibration_sd, m.factor, m.factor_sd, m.factor_kind) for m in result.meters.values()]
    return Table("Meters (reading = (g - offset) * calibration + drift, calibration = 1/(1 + scale correction); "
                 "factor F: gravity difference = F x reading difference)",
                 ["meter", "scale", "scale_correction", "sd", "calibration", "calibration_sd", "factor",
                  "factor_sd", "factor_kind"], rows,
                 {"scale_correction": ".6f", "sd": ".6f", "calibration": ".6f", "calibration_sd": ".6f",
                  "factor": ".6f", "factor_sd": ".6f"},
                 ["meter", "scale", "scale_correction", "scale_correction_sd", "calibration", "calibration_sd",
                  "factor", "factor_sd", "factor_kind"])


def segment_table(result: "AdjustmentResult") -> Table:
    """Offset (mGal, sd µGal) and drift coefficients (mGal/h^k) of every segment.

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    Table
    """
    rows = []
    for sg in result.segments.values():
        d = list(sg.drift) + [None] * (3 - sg.degree)
        e = list(sg.drift_sd) + [None] * (3 - sg.degree)
        rows.append((sg.segment, sg.meter, time_text(sg.start), sg.offset, sg.offset_sd * 1000.0,
                     d[0], e[0], d[1], e[1], d[2], e[2]))
    return Table("Drift segments (offset mGal, sd µGal; drift, the reading's change with time: d1 mGal/h, "
                 "d2 mGal/h², d3 mGal/h³)",
                 ["segment", "meter", "start", "offset", "offset_sd", "d1", "d1_sd", "d2", "d2_sd", "d3", "d3_sd"],
                 rows, {"offset": ".4f", "offset_sd": ".1f", "d1": ".5f", "d1_sd": ".5f", "d2": ".6f",
                        "d2_sd": ".6f", "d3": ".7f", "d3_sd": ".7f"},
                 ["segment", "meter", "start", "offset_mgal", "offset_sd_ugal", "drift_mgal_per_h",
                  "drift_sd_mgal_per_h", "drift2_mgal_per_h2", "drift2_sd_mgal_per_h2", "drift3_mgal_per_h3",
                  "drift3_sd_mgal_per_h3"])


def reading_table(result: "AdjustmentResult", only_flagged: bool = False, only_left_out: bool = False) -> Table:
    """Every reading (or the flagged ones, or the left-out ones) with its diagnostics and test.

    Parameters
    ----------
    result : relgrav.AdjustmentResult
    only_flagged, only_left_out : bool

    Returns
    -------
    Table
        Reading in mGal; sd, residual, estimated error and effect on gravity in µGal.
    """
    times_us = None
    if only_flagged or only_left_out:
        # Few records: made, and read a field at a time.
        flagged, left_out = reading_column(result, "flagged"), reading_column(result, "left_out")
        keep = [k for k in range(len(flagged))
                if not ((only_flagged and not flagged[k]) or (only_left_out and not left_out[k]))]
        readings = reading_records(result, keep)

        def column(name):
            return list(map(attrgetter(name), readings))

        def in_ugal(name):
            return np.fromiter(map(attrgetter(name), readings), np.float64, len(readings)) * 1000.0
        floats = column
    else:
        # Every record: read from the result's columns (the records need not be made).
        times_us = reading_times_us(result)

        def column(name):
            return reading_column(result, name)

        def in_ugal(name):
            return reading_array(result, name) * 1000.0

        def floats(name):
            # A float field as an array: written to CSV as the list of its values would be.
            return reading_array(result, name)
    # Built a column at a time; the µGal columns are the mGal values times 1000, element by element.
    field = {f: column(f) for f in ("station", "meter", "segment", "time", "reading", "critical", "verdict",
                                    "left_out", "source")}
    field.update((f, floats(f)) for f in ("redundancy", "normalized_residual", "statistic"))
    cells = [field["station"], field["meter"], field["segment"], _reading_time_texts(field["time"], times_us),
             field["reading"], in_ugal("sd"), in_ugal("residual"), field["redundancy"], field["normalized_residual"],
             in_ugal("estimated_error"), in_ugal("gravity_effect"), field["statistic"], field["critical"],
             field["verdict"], [text or None for text in field["left_out"]], field["source"]]
    title = "Flagged readings" if only_flagged else "Left-out readings" if only_left_out else "Readings"
    test = "w" if result.test == "w" else "tau"
    digits = ".3f" if _any_close_to_critical(field["statistic"], field["critical"]) else ".2f"
    return Table.from_columns(f"{title} (reading mGal; sd, residual, estimated error, effect on gravity in µGal; "
                 f"{test}: the statistic of the {test} test against its critical value; a left-out reading's "
                 f"residual is its misclosure)",
                 ["station", "meter", "segment", "time", "reading", "sd", "residual", "redundancy",
                  "norm_res", "est_error", "g_effect", test, "critical", "verdict", "left_out", "source"], cells,
                 {"reading": ".4f", "sd": ".1f", "residual": ".1f", "redundancy": ".3f", "norm_res": ".2f",
                  "est_error": ".1f", "g_effect": ".1f", test: digits, "critical": digits},
                 ["station", "meter", "segment", "time", "reading_mgal", "sd_ugal", "residual_ugal", "redundancy",
                  "normalized_residual", "estimated_error_ugal", "gravity_effect_ugal", test, "critical",
                  "verdict", "left_out", "source"])


def tie_table(result: "AdjustmentResult") -> Table:
    """Adjusted ties: every station pair read in succession, with its adjusted difference and sd.

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    Table
        Difference g(to) - g(from) in mGal, its sd in µGal.
    """
    rows = [(t.from_station, t.to_station, t.count, t.difference_mgal, t.sd_ugal) for t in result.ties]
    return Table("Adjusted ties (station pairs read in succession; difference g(to) - g(from))",
                 ["from", "to", "times read", "difference (mGal)", "sd (µGal)"], rows,
                 {"difference (mGal)": ".4f", "sd (µGal)": ".1f"},
                 ["from", "to", "times_read", "difference_mgal", "sd_ugal"])


def correlation_table(result: "AdjustmentResult") -> Table:
    """Correlation of the adjusted gravity of every pair of stations (dimensionless).

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    Table
        A row per pair (1, 0), (2, 0), (2, 1), ... of the stations.
    """
    sc = result.station_covariance
    return _MatrixTable("Correlations of the adjusted station gravities",
                        ["station a", "station b", "correlation (1)"], sc.stations, sc.correlation, "pairs",
                        {"correlation (1)": ".3f"}, ["station_a", "station_b", "correlation"])


def covariance_table(result: "AdjustmentResult") -> Table:
    """The covariance matrix of the adjusted station gravities, one row a station, mGal².

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    Table
    """
    sc = result.station_covariance
    return _MatrixTable("Covariance of the adjusted station gravities (mGal²)",
                        ["station"] + [f"{n} (mGal²)" for n in sc.stations], sc.stations, sc.covariance, "rows",
                        csv_columns=["station"] + [f"{n}_mgal2" for n in sc.stations])


def csv_tables(result: "AdjustmentResult") -> List[Tuple[str, Table]]:
    """The tables of a result as CSV files name them: (suffix, table), the station table first
    with suffix "" and the others as <stem>_<suffix>.

    Returns
    -------
    list of (str, Table)
    """
    return list(zip(CSV_SUFFIXES, (station_table(result), meter_table(result), segment_table(result),
                                   reading_table(result), tie_table(result), correlation_table(result),
                                   covariance_table(result))))


def csv_path(path: PathLike, suffix: str) -> Path:
    """<stem>_<suffix><ext> beside ``path`` (``path`` itself for an empty suffix)."""
    p = Path(path)
    return p if not suffix else p.with_name(f"{p.stem}_{suffix}{p.suffix or '.csv'}")


def write_csv(result: "AdjustmentResult", path: PathLike) -> List[Path]:
    """Write the station table to `path` and the other tables beside it.

    Parameters
    ----------
    result : relgrav.AdjustmentResult
    path : str or pathlib.Path
        The station table; the others go to <stem>_meters.csv, <stem>_segments.csv, <stem>_readings.csv,
        <stem>_ties.csv, <stem>_correlations.csv and <stem>_covariance.csv.

    Returns
    -------
    list of pathlib.Path
        The files written.

    Raises
    ------
    OSError
        A file cannot be written.
    """
    written = []
    for suffix, table in csv_tables(result):
        target = csv_path(path, suffix)
        table.to_csv(target)
        written.append(target)
    return written
