"""One figure of an adjusted survey: residuals in time per meter, drift of
every segment with its readings (both on a time axis with the long pauses,
the nights, cut out), adjusted station gravity in µGal about the mean with
error bars, and the network map where the files give station coordinates.

The readings are taken into arrays a field at a time and grouped by segment
with one sort, so the figure costs O(n log n) in the readings.  A layer of many
points is one image made when the figure is drawn (a vector file stays small),
with smaller markers; the residuals of several meters are drawn in a shuffled
order so that every meter's colour shows where they overlap.  The drift curves
of all segments are one collection."""
import datetime as _dt
import math
from itertools import repeat
from typing import Optional, TYPE_CHECKING

import numpy as np

from ._types import PathLike
from .figures import apply_gap_axis, compress_gaps, network_map, new_figure, point_image, station_panel
from ._record_columns import reading_array, reading_column
from .layout import hours_since

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .results import AdjustmentResult

__all__ = ["plot_result", "GAP_HOURS", "SEGMENT_LEGEND"]

GAP_HOURS = 4.0       # a pause between readings longer than this is cut out of the time axis
SEGMENT_LEGEND = 12   # up to this many segments each has a colour and a legend entry; beyond, colours are per meter
_RASTER_POINTS = 5000  # a layer of more points than this is rasterised


def _marker_size(n):
    """Marker size (points) for a layer of n points: 4 for a field day, down to 1 for 10**5 and more."""
    return float(np.clip(4.0 - 1.5 * np.log10(max(n, 1) / 5000.0), 1.0, 4.0))


def _legend(ax, n, ncol=1):
    """A legend over n points: at the best place within the Axes for a field day; beyond, outside
    on the right, where it hides no point and no search for a free place (costly over 10**6 points)
    is made."""
    if n <= _RASTER_POINTS:
        ax.legend(loc="best", fontsize=8, ncol=ncol)
    else:
        ax.legend(loc="upper left", bbox_to_anchor=(1.01, 1.0), fontsize=8, ncol=ncol, borderaxespad=0.0)


class _Readings:
    """The readings in use as arrays, grouped by segment with one stable sort.

    Attributes
    ----------
    meter, segment : numpy.ndarray of int
        Index of each reading's meter and segment in `meters` and `segments`.
    residual, drift : numpy.ndarray
        mGal.
    hours : numpy.ndarray
        Since the first reading of the reading's segment, h.
    flagged : numpy.ndarray of bool
    times : numpy.ndarray
        Time of each reading in hours since `origin`, the earliest reading's datetime, or the
        times themselves in hours when the survey gives hours (`origin` None): the segment's
        start plus its hours.
    starts : numpy.ndarray
        Each segment's start on the scale of `times` (NaN for a segment without a start).
    """

    def __init__(self, result):
        self.meters = list(result.meters)
        self.segments = list(result.segments)
        where_meter = {m: k for k, m in enumerate(self.meters)}
        where_segment = {s: k for k, s in enumerate(self.segments)}
        segments = reading_column(result, "segment")
        n = len(segments)
        # A reading without a segment (a pseudo-reading) or left out has no residual or drift to draw.
        segment = np.fromiter(map(where_segment.get, segments, repeat(-1)), np.intp, n)
        left = np.fromiter(map(bool, reading_column(result, "left_out")), bool, n)
        keep = np.flatnonzero((segment >= 0) & ~left)
        self.segment = segment[keep]
        # A segment belongs to one meter, and so do its readings.
        segment_meter = np.array([where_meter[result.segments[s].meter] for s in self.segments], dtype=np.intp)
        self.meter = segment_meter[self.segment]
        self.residual = reading_array(result, "residual")[keep]
        self.drift = reading_array(result, "drift")[keep]
        self.hours = reading_array(result, "hours")[keep]
        self.flagged = np.fromiter(reading_column(result, "flagged"), bool, n)[keep]
        # Each reading's time is its segment's start plus its hours: arithmetic on a few hundred
        # starts instead of a million datetimes.
        starts = [result.segments[s].start for s in self.segments]
        known = [t for t in starts if t is not None]
        self.origin = known[0] if known and isinstance(known[0], _dt.datetime) else None
        self.starts = np.array([math.nan if t is None else hours_since(t, self.origin) if self.origin is not None
                                else float(t) for t in starts], dtype=float)
        self.times = self.starts[self.segment] + self.hours if self.segment.size else np.zeros(0)
        if self.origin is not None and self.times.size:
            # Counted from the earliest reading, which the time axis starts at.
            first = float(self.times.min())
            self.times, self.starts = self.times - first, self.starts - first
            self.origin += _dt.timedelta(hours=first)

    def __len__(self):
        return self.residual.size

    @staticmethod
    def sort(codes, count):
        """The readings by code 0..count-1 with one stable sort: their indices in that order, and
        where each code's readings begin (count + 1 bounds)."""
        order = np.argsort(codes, kind="stable")
        return order, np.searchsorted(codes[order], np.arange(count + 1))


def plot_result(result: "AdjustmentResult", path: Optional[PathLike] = None,
                title: str = "relgrav adjustment") -> "Figure":
    """Draw residuals, drift, station gravity and the network of a result.

    Parameters
    ----------
    result : relgrav.AdjustmentResult
    path : str or pathlib.Path, optional
        File to write (format from the suffix).
    title : str

    Returns
    -------
    matplotlib.figure.Figure
        Not registered with pyplot; it is freed when dropped.
    """
    rd = _Readings(result)
    coords = getattr(result, "coordinates", {}) or {}
    panels = 4 if coords else 3
    fig = new_figure((11, 4 * panels))
    fig.suptitle(title)
    axes = [fig.add_subplot(panels, 1, k + 1) for k in range(panels)]
    colours = _colours(len(rd.meters))
    axis = compress_gaps(rd.times, gap_hours=GAP_HOURS, origin=rd.origin)
    x = axis.x

    ax = axes[0]
    y = rd.residual * 1000.0
    if len(rd) > _RASTER_POINTS:
        # One image of all points.  Where several meters' readings overlap, the meter drawn last
        # would hide the others: the readings are drawn in a fixed shuffled order, so that the
        # colours on top mix as the meters' readings do.
        shuffled = np.random.default_rng(0).permutation(len(rd)) if len(rd.meters) > 1 else np.arange(len(rd))
        point_image(ax, x[shuffled], y[shuffled], rd.meter[shuffled], colours,
                    _marker_size(len(rd) / len(rd.meters)))
        for m, name in enumerate(rd.meters):
            ax.plot([], [], "o", ms=4, color=colours[m], label=name)       # the legend's entry
    else:
        by_meter, bounds = rd.sort(rd.meter, len(rd.meters))
        for m, name in enumerate(rd.meters):
            idx = by_meter[bounds[m]:bounds[m + 1]]
            ax.plot(x[idx], y[idx], "o", ms=_marker_size(idx.size), color=colours[m], label=name)
    fl = np.flatnonzero(rd.flagged)
    if fl.size:
        # Big crosses for the few of a field day, smaller ones for the many of a large survey.
        few = fl.size <= 50
        ax.plot(x[fl], y[fl], "x", ms=10 if few else 5, mew=2 if few else 1, color="red",
                label=f"flagged (|{result.test}| > {result.critical:.2f})" + ("" if few else f": {fl.size}"),
                rasterized=fl.size > _RASTER_POINTS)
    ax.axhline(0.0, color="grey", lw=0.8)
    ax.set_ylabel("residual (µGal)")
    ax.set_title("Residuals (modelled minus observed) against time")
    _legend(ax, len(rd), ncol=max(1, (len(rd.meters) + 1) // 12))
    apply_gap_axis(ax, axis, _time_label(result, axis))

    _drift_panel(axes[1], result, rd, axis, colours)
    apply_gap_axis(axes[1], axis, _time_label(result, axis))

    names = list(result.stations)
    absolute = {n: (s.absolute, s.absolute_sd) for n, s in result.stations.items()
                if s.absolute is not None and s.absolute_sd is not None}
    station_panel(axes[2], names, [result.stations[n].gravity for n in names],
                  [result.stations[n].sd for n in names], absolute,
                  title="Adjusted station gravity about the mean, error bars of one sd")
    # The sds are µGal against a spread of mGal: they get bars of their own on a second axis,
    # one outline of bars 0.6 wide for all stations.
    sds = np.array([result.stations[n].sd for n in names]) * 1000.0
    twin = axes[2].twinx()
    if sds.size:
        # One polygon of bars 0.6 wide; the limits are set below, so the outline's vertices are
        # not walked for them.
        from matplotlib.patches import Polygon
        left = np.arange(sds.size) - 0.3
        bx = np.column_stack((left, left, left + 0.6, left + 0.6)).ravel()
        by = np.column_stack((np.zeros(sds.size), sds, sds, np.zeros(sds.size))).ravel()
        twin.add_artist(Polygon(np.column_stack((bx, np.where(np.isfinite(by), by, 0.0))), closed=True,
                                facecolor="tab:blue", alpha=0.18, lw=0, transform=twin.transData))
    twin.set_ylabel("sd (µGal), shaded bars")
    twin.set_ylim(0.0, max(float(sds.max(initial=0.0)) * 3.0, 1.0))
    axes[2].set_zorder(twin.get_zorder() + 1)
    axes[2].patch.set_visible(False)
    if result.leave_out in result.stations:
        axes[2].annotate("left out", (names.index(result.leave_out), 0.0), xycoords=("data", "axes fraction"),
                         xytext=(0, 4), textcoords="offset points", fontsize=7, ha="center")

    if coords:
        ties = result.ties
        network_map(axes[3], names, [coords.get(n, (None, None))[1] for n in names],
                    [coords.get(n, (None, None))[0] for n in names], ties=ties, datum=result.layout.known,
                    sd=[result.stations[n].sd for n in names], title="Network (ties: stations read in succession)")
    if path is not None:
        fig.savefig(path, dpi=110)
    return fig


def _time_label(result, axis):
    """The time axis's label, with the clock the files state: UTC only when every file says so."""
    if axis.origin is None:
        return "time (h), pauses cut out"
    log = getattr(result, "reductions", None)
    zones = {z.strip() for _, _, text in (log.files if log is not None else ()) for z in text.split(",")}
    if zones == {"UTC"}:
        clock = "UTC"
    elif zones and all(z.startswith("not stated") for z in zones):
        clock = "clock not stated in the files"
    else:
        clock = "as the files give it"
    return f"time ({clock}), pauses cut out"


def _colours(n):
    """n distinct colours: the ten of the default cycle, twenty when more are needed (then repeating)."""
    import matplotlib.cm as cm
    palette = cm.tab10 if n <= 10 else cm.tab20
    return [palette(i % palette.N) for i in range(n)]


def _drift_panel(ax, result, rd, axis, colours):
    """Each segment's drift curve with its readings reduced by the adjusted station gravity.

    Up to SEGMENT_LEGEND segments each gets a colour and a legend entry; more are coloured by their
    meter with one legend entry per meter, the time axis telling the segments (days) apart.  The
    curves are one collection drawn over the readings.
    """
    from matplotlib.collections import LineCollection

    segments = [result.segments[name] for name in rd.segments]
    order, bounds = rd.sort(rd.segment, len(segments))
    count = np.diff(bounds)
    drawn = np.flatnonzero(count)
    own = len(segments) <= SEGMENT_LEGEND
    where_meter = {m: k for k, m in enumerate(rd.meters)}
    # The drift is the reading's change with time; the readings reduced by station gravity and
    # offset are the drift less the residual (modelled minus observed).
    points = (rd.drift - rd.residual) * 1000.0
    size = _marker_size(len(rd) / max(len(segments), 1) * (1 if own else len(segments) / max(len(rd.meters), 1)))
    if own:
        palette = _colours(len(segments))
        code = np.arange(len(segments))
    else:
        palette = colours
        code = np.array([where_meter[sg.meter] for sg in segments], dtype=np.intp)
    # Each curve runs over its segment's readings, from the segment's start to its last reading.
    span = np.zeros(len(segments))
    if drawn.size:
        span[drawn] = np.maximum(np.maximum.reduceat(rd.hours[order], bounds[drawn]), 1e-6)
    h = span[drawn, None] * np.linspace(0.0, 1.0, 200)
    curves = np.zeros(h.shape)
    for row, k in enumerate(drawn.tolist()):
        curves[row] = sum(c * h[row] ** (j + 1) for j, c in enumerate(segments[k].drift))
    xs = axis._at(h + rd.starts[drawn, None])
    ax.add_collection(LineCollection(np.stack((xs, curves * 1000.0), axis=-1), colors=[palette[c] for c in code[drawn]],
                                     linewidths=1.5 if own else 1.0, zorder=2.5))
    if len(rd) > _RASTER_POINTS:
        point_image(ax, axis.x[order], points[order], code[rd.segment[order]], palette, size)
    else:
        for k in drawn.tolist():
            idx = order[bounds[k]:bounds[k + 1]]
            ax.plot(axis.x[idx], points[idx], "o", ms=size, color=palette[code[k]])
    ax.autoscale_view()
    # The legend's entries: a segment each, or a meter each with its number of segments.
    if own:
        for k in drawn.tolist():
            ax.plot([], [], "-", color=palette[k], label=segments[k].segment)
    else:
        per_meter = np.bincount(code, minlength=len(rd.meters))
        for m in dict.fromkeys(code[drawn].tolist()):
            ax.plot([], [], "-", color=palette[m], lw=1.0, label=f"{rd.meters[m]} ({per_meter[m]} segments)")
    ax.set_ylabel("drift of the reading (µGal)")
    ax.set_title("Drift of every segment, with its readings reduced by the adjusted station gravity")
    if segments:
        labelled = len(drawn) if own else len(set(code[drawn].tolist()))
        _legend(ax, len(rd), ncol=1 if own else max(1, (labelled + 11) // 12))
