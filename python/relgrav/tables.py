"""Column tables that print aligned and export to CSV, and the tables of an adjustment result."""
import csv
import datetime as _dt
import io
import math
from pathlib import Path
from typing import Any, Dict, Iterable, Iterator, List, Optional, Sequence, TYPE_CHECKING, Tuple, Union

from ._types import PathLike

if TYPE_CHECKING:
    from .results import AdjustmentResult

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

    def __init__(self, title: str, columns: Sequence[str], rows: Iterable[Sequence[Any]] = (),
                 formats: Optional[Dict[str, str]] = None) -> None:
        self.title = title
        self.columns = list(columns)
        self.rows = [tuple(r) for r in rows]
        self.formats = dict(formats or {})

    def __len__(self) -> int:
        return len(self.rows)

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

    def to_csv(self, path: Optional[PathLike] = None) -> Union[str, PathLike]:
        """Write the table as CSV (full precision) to path, or return the text when path is None."""
        buf = io.StringIO()
        writer = csv.writer(buf, lineterminator="\n")
        writer.writerow(self.columns)
        for r in self.rows:
            writer.writerow(["" if v is None else (repr(v) if isinstance(v, float) else v) for v in r])
        text = buf.getvalue()
        if path is None:
            return text
        with open(path, "w", encoding="utf-8", newline="") as fh:
            fh.write(text)
        return path


def time_text(t: Any) -> Any:
    """A reading's time as the tables and the report print it: ISO 8601 with a space, or hours as given."""
    return t.isoformat(sep=" ") if isinstance(t, _dt.datetime) else t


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
        rows.append((st.station, st.kind, st.gravity, st.sd * 1000.0, st.absolute,
                     None if st.absolute_sd is None else st.absolute_sd * 1000.0, d))
    return Table("Stations (gravity in mGal, standard deviations and differences in µGal)",
                 ["station", "kind", "gravity", "sd", "absolute", "abs_sd", "adj-abs"], rows,
                 {"gravity": ".4f", "sd": ".1f", "absolute": ".4f", "abs_sd": ".1f", "adj-abs": ".1f"})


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
    return Table("Meters (reading = (g - offset) * calibration - drift, calibration = 1/(1 + scale correction); "
                 "factor F: gravity difference = F x reading difference)",
                 ["meter", "scale", "scale_correction", "sd", "calibration", "calibration_sd", "factor",
                  "factor_sd", "factor_kind"], rows,
                 {"scale_correction": ".6f", "sd": ".6f", "calibration": ".6f", "calibration_sd": ".6f",
                  "factor": ".6f", "factor_sd": ".6f"})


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
    return Table("Drift segments (offset mGal, sd µGal; drift d1 mGal/h, d2 mGal/h², d3 mGal/h³)",
                 ["segment", "meter", "start", "offset", "offset_sd", "d1", "d1_sd", "d2", "d2_sd", "d3", "d3_sd"],
                 rows, {"offset": ".4f", "offset_sd": ".1f", "d1": ".5f", "d1_sd": ".5f", "d2": ".6f",
                        "d2_sd": ".6f", "d3": ".7f", "d3_sd": ".7f"})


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
    rows = []
    for r in result.readings:
        if (only_flagged and not r.flagged) or (only_left_out and not r.left_out):
            continue
        rows.append((r.station, r.meter, r.segment, time_text(r.time), r.reading, r.sd * 1000.0,
                     r.residual * 1000.0, r.redundancy, r.normalized_residual,
                     r.estimated_error * 1000.0, r.gravity_effect * 1000.0, r.statistic, r.critical, r.verdict,
                     r.left_out or None, r.source))
    title = "Flagged readings" if only_flagged else "Left-out readings" if only_left_out else "Readings"
    test = "w" if result.test == "w" else "tau"
    return Table(f"{title} (reading mGal; sd, residual, estimated error, effect on gravity in µGal; "
                 f"{test}: the statistic of the {test} test against its critical value; a left-out reading's "
                 f"residual is its misclosure)",
                 ["station", "meter", "segment", "time", "reading", "sd", "residual", "redundancy",
                  "norm_res", "est_error", "g_effect", test, "critical", "verdict", "left_out", "source"], rows,
                 {"reading": ".4f", "sd": ".1f", "residual": ".1f", "redundancy": ".3f", "norm_res": ".2f",
                  "est_error": ".1f", "g_effect": ".1f", test: ".2f", "critical": ".2f"})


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
                 {"difference (mGal)": ".4f", "sd (µGal)": ".1f"})


def correlation_table(result: "AdjustmentResult") -> Table:
    """Correlation of the adjusted gravity of every pair of stations (dimensionless).

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    Table
    """
    rows = [(c.station_a, c.station_b, c.correlation) for c in result.station_covariance.rows()]
    return Table("Correlations of the adjusted station gravities",
                 ["station a", "station b", "correlation (1)"], rows, {"correlation (1)": ".3f"})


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
    rows = [(n,) + tuple(float(v) for v in row) for n, row in zip(sc.stations, sc.covariance)]
    return Table("Covariance of the adjusted station gravities (mGal²)",
                 ["station"] + [f"{n} (mGal²)" for n in sc.stations], rows)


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
