"""Column tables that print aligned and export to CSV, and the tables of an adjustment result."""
import csv
import datetime as _dt
import io
import math
from pathlib import Path

import numpy as np

from ._collector import paused
from .covariance import lower_triangle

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
    """

    def __init__(self, title, columns, rows=(), formats=None):
        self.title = title
        self.columns = list(columns)
        self._rows = [tuple(r) for r in rows]
        self._cells = None
        self.formats = dict(formats or {})

    @classmethod
    def from_columns(cls, title, columns, cells, formats=None):
        """A table given a column at a time: a list, or a 1-d numpy array of floats, per column,
        all of one length.  A table of millions of cells is written without forming its rows.
        """
        table = cls(title, columns, (), formats)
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

    def __iter__(self):
        return iter(self.rows)

    def column(self, name):
        i = self.columns.index(name)
        return [r[i] for r in self.rows]

    def records(self):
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

    def __str__(self):
        cells = [[self._cell(c, v) for c, v in zip(self.columns, r)] for r in self.rows]
        widths = [max([len(c)] + [len(row[i]) for row in cells]) for i, c in enumerate(self.columns)]
        out = [self.title, "-" * len(self.title)] if self.title else []
        out.append("  ".join(c.rjust(w) if i else c.ljust(w) for i, (c, w) in enumerate(zip(self.columns, widths))))
        for row in cells:
            out.append("  ".join(v.rjust(w) if i else v.ljust(w) for i, (v, w) in enumerate(zip(row, widths))))
        return "\n".join(out)

    def _blocks(self):
        """The table in blocks of rows (about CSV_BLOCK cells each): (columns, rows) of each block,
        the columns as lists (None when the rows are not as wide as the header), the rows (None
        when the table was given by columns)."""
        step = max(1, CSV_BLOCK // max(len(self.columns), 1))
        n = len(self)
        for a in range(0, n, step):
            if self._rows is None:
                yield [_values(c[a:a + step]) for c in self._cells], None
            else:
                rows = self._rows[a:a + step]
                # Rows of another width than the header's are written as they are.
                yield ([list(c) for c in zip(*rows)] if set(map(len, rows)) == {len(self.columns)} else None), rows

    def to_csv(self, path=None):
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

    def _write_csv(self, out):
        writer = csv.writer(out, lineterminator="\n")
        writer.writerow(self.columns)
        width = len(self.columns)
        for block, rows in self._blocks():
            text = _csv_block(block) if width > 1 and block is not None else None
            if text is None:
                writer.writerows([_csv_cell(v) for v in r] for r in (rows if rows is not None else zip(*block)))
            else:
                out.write(text)


#: Cells converted at once when a table is written as CSV.
CSV_BLOCK = 1 << 18


def _values(column):
    """A column as Python values (floats of an array as Python floats)."""
    return column.tolist() if isinstance(column, np.ndarray) else column


def _csv_cell(v):
    """A value as its CSV field before quoting: empty for None, a float in full (repr)."""
    return "" if v is None else (repr(v) if isinstance(v, float) else v)


_NEEDS_QUOTES = (",", '"', "\r", "\n")


def _csv_block(block):
    """CSV lines of a block of rows given as columns of one length, as the csv writer writes them;
    None when a field would need quotes (or the columns differ in length)."""
    if len(set(map(len, block))) > 1:
        return None
    fields = []
    for col in block:
        kinds = set(map(type, col))
        if kinds == {float}:
            fields.append(list(map(repr, col)))      # a float's repr never needs quotes
            continue
        cells = col if kinds <= {str} else [str(c) for c in map(_csv_cell, col)]
        joined = "".join(cells)
        if any(q in joined for q in _NEEDS_QUOTES):
            return None
        fields.append(cells)
    if not fields or not fields[0]:
        return ""
    return "\n".join(map(",".join, zip(*fields))) + "\n"


def time_text(t):
    """A reading's time as the tables and the report print it: ISO 8601 with a space, or hours as given."""
    return t.isoformat(sep=" ") if isinstance(t, _dt.datetime) else t


def station_table(result):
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
        rows.append((st.station, st.kind, st.gravity, st.sd * 1000.0, st.absolute,
                     None if st.absolute_sd is None else st.absolute_sd * 1000.0, d))
    return Table("Stations (gravity in mGal, standard deviations and differences in µGal)",
                 ["station", "kind", "gravity", "sd", "absolute", "abs_sd", "adj-abs"], rows,
                 {"gravity": ".4f", "sd": ".1f", "absolute": ".4f", "abs_sd": ".1f", "adj-abs": ".1f"})


def meter_table(result):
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
    return Table("Meters (reading = (g - offset) * calibration - drift, calibration = 1/(1 + scale correction); "
                 "factor F: gravity difference = F x reading difference)",
                 ["meter", "scale", "scale_correction", "sd", "calibration", "calibration_sd", "factor",
                  "factor_sd", "factor_kind"], rows,
                 {"scale_correction": ".6f", "sd": ".6f", "calibration": ".6f", "calibration_sd": ".6f",
                  "factor": ".6f", "factor_sd": ".6f"})


def segment_table(result):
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
    return Table("Drift segments (offset mGal, sd µGal; drift d1 mGal/h, d2 mGal/h², d3 mGal/h³)",
                 ["segment", "meter", "start", "offset", "offset_sd", "d1", "d1_sd", "d2", "d2_sd", "d3", "d3_sd"],
                 rows, {"offset": ".4f", "offset_sd": ".1f", "d1": ".5f", "d1_sd": ".5f", "d2": ".6f",
                        "d2_sd": ".6f", "d3": ".7f", "d3_sd": ".7f"})


def reading_table(result, only_flagged=False, only_left_out=False):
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
    rows = []
    with paused():     # a row per reading
        for r in result.readings:
            if (only_flagged and not r.flagged) or (only_left_out and not r.left_out):
                continue
            rows.append((r.station, r.meter, r.segment, time_text(r.time), r.reading, r.sd * 1000.0,
                         r.residual * 1000.0, r.redundancy, r.normalized_residual,
                         r.estimated_error * 1000.0, r.gravity_effect * 1000.0, r.statistic, r.critical,
                         r.verdict, r.left_out or None, r.source))
    title = "Flagged readings" if only_flagged else "Left-out readings" if only_left_out else "Readings"
    test = "w" if result.test == "w" else "tau"
    return Table(f"{title} (reading mGal; sd, residual, estimated error, effect on gravity in µGal; "
                 f"{test}: the statistic of the {test} test against its critical value; a left-out reading's "
                 f"residual is its misclosure)",
                 ["station", "meter", "segment", "time", "reading", "sd", "residual", "redundancy",
                  "norm_res", "est_error", "g_effect", test, "critical", "verdict", "left_out", "source"], rows,
                 {"reading": ".4f", "sd": ".1f", "residual": ".1f", "redundancy": ".3f", "norm_res": ".2f",
                  "est_error": ".1f", "g_effect": ".1f", test: ".2f", "critical": ".2f"})


def tie_table(result):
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
                 {"difference (mGal)": ".4f", "sd (µGal)": ".1f"})


def correlation_table(result):
    """Correlation of the adjusted gravity of every pair of stations (dimensionless).

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    Table
    """
    sc = result.station_covariance
    return Table.from_columns("Correlations of the adjusted station gravities",
                              ["station a", "station b", "correlation (1)"],
                              lower_triangle(sc.stations, sc.correlation), {"correlation (1)": ".3f"})


def covariance_table(result):
    """The covariance matrix of the adjusted station gravities, one row a station, mGal².

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    Table
    """
    sc = result.station_covariance
    cov = np.asarray(sc.covariance, dtype=float)
    return Table.from_columns("Covariance of the adjusted station gravities (mGal²)",
                              ["station"] + [f"{n} (mGal²)" for n in sc.stations],
                              [list(sc.stations)] + list(cov.T))


def csv_tables(result):
    """The tables of a result as CSV files name them: (suffix, table), the station table first
    with suffix "" and the others as <stem>_<suffix>.

    Returns
    -------
    list of (str, Table)
    """
    return list(zip(CSV_SUFFIXES, (station_table(result), meter_table(result), segment_table(result),
                                   reading_table(result), tie_table(result), correlation_table(result),
                                   covariance_table(result))))


def csv_path(path, suffix):
    """<stem>_<suffix><ext> beside ``path`` (``path`` itself for an empty suffix)."""
    p = Path(path)
    return p if not suffix else p.with_name(f"{p.stem}_{suffix}{p.suffix or '.csv'}")


def write_csv(result, path):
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
    return [table.to_csv(csv_path(path, suffix)) for suffix, table in csv_tables(result)]
