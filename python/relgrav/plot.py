"""One figure of an adjusted survey: residuals in time per meter, drift of
every segment with its readings (both on a time axis with the long pauses,
the nights, cut out), adjusted station gravity in µGal about the mean with
error bars, and the network map where the files give station coordinates.

The readings are taken into arrays once and grouped by segment with one sort,
so the figure costs O(n log n) in the readings; layers of many points are
rasterised (a vector file stays small; consecutive rasterised layers share
one image) and drawn with smaller markers, and the residuals of several meters
are drawn in mixed rounds so that every meter's colour shows where they
overlap."""
import datetime as _dt
from itertools import compress, repeat
from operator import and_, attrgetter, floordiv, not_, sub
from typing import Optional, TYPE_CHECKING

import numpy as np

from ._types import PathLike
from .figures import apply_gap_axis, compress_gaps, network_map, new_figure, station_panel

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .results import AdjustmentResult

__all__ = ["plot_result", "GAP_HOURS", "SEGMENT_LEGEND"]

GAP_HOURS = 4.0       # a pause between readings longer than this is cut out of the time axis
SEGMENT_LEGEND = 12   # up to this many segments each has a colour and a legend entry; beyond, colours are per meter
_RASTER_POINTS = 5000  # a layer of more points than this is rasterised
_LAYERS = 64          # rounds in which the overlapping readings of several meters are drawn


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


_MICROSECOND = _dt.timedelta(microseconds=1)


def _datetime64(times):
    """Reading times as a datetime64[us] array when they are datetimes (exact: whole microseconds
    since the first, counted by datetime arithmetic, which is faster than numpy's conversion of
    each datetime), else as they are."""
    if not times or not isinstance(times[0], _dt.datetime):
        return list(times)
    first = times[0]
    if first.tzinfo is not None:         # numpy's own conversion decides how a clock zone is read
        return np.array(times, dtype="datetime64[us]")
    try:
        steps = np.fromiter(map(floordiv, map(sub, times, repeat(first)), repeat(_MICROSECOND)),
                            dtype=np.int64, count=len(times))
    except TypeError:        # a time that is no datetime
        return np.array(times, dtype="datetime64[us]")
    return np.datetime64(first, "us") + steps.astype("timedelta64[us]")


class _Readings:
    """The readings in use as arrays, grouped by segment with one stable sort.

    Attributes
    ----------
    times : numpy.ndarray of datetime64[us], or list of float
        Times of the readings (hours when the survey gives hours), in the order of the result.
    meter, segment : numpy.ndarray of int
        Index of each reading's meter and segment in `meters` and `segments`.
    residual, drift : numpy.ndarray
        mGal.
    hours : numpy.ndarray
        Since the first reading of the reading's segment, h.
    flagged : numpy.ndarray of bool
    """

    def __init__(self, result):
        # A left-out reading has no residual or drift to draw.
        readings = result.readings
        rs = list(compress(readings, map(and_, map(bool, map(attrgetter("segment"), readings)),
                                         map(not_, map(attrgetter("left_out"), readings)))))
        self.meters = list(result.meters)
        self.segments = list(result.segments)
        where_meter = {m: k for k, m in enumerate(self.meters)}
        where_segment = {s: k for k, s in enumerate(self.segments)}
        # A field at a time over the readings (a map of attrgetter, faster than transposing
        # tuples of all fields); each column then goes to numpy whole.
        meter, segment, residual, drift, hours, flagged, times = (
            list(map(attrgetter(name), rs)) for name in ("meter", "segment", "residual", "drift", "hours",
                                                         "flagged", "time"))
        self.times = _datetime64(times)
        self.meter = np.fromiter(map(where_meter.__getitem__, meter), dtype=np.intp, count=len(rs))
        self.segment = np.fromiter(map(where_segment.__getitem__, segment), dtype=np.intp, count=len(rs))
        self.residual = np.array(residual, dtype=float)
        self.drift = np.array(drift, dtype=float)
        self.hours = np.array(hours, dtype=float)
        self.flagged = np.array(flagged, dtype=bool)
        self.dated = bool(rs) and isinstance(rs[0].time, _dt.datetime)

    def __len__(self):
        return self.residual.size

    @staticmethod
    def groups(codes, count):
        """Indices of the readings of each code 0..count-1, in their order: one sort for all."""
        order = np.argsort(codes, kind="stable")
        bounds = np.searchsorted(codes[order], np.arange(count + 1))
        return [order[bounds[k]:bounds[k + 1]] for k in range(count)]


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
    import matplotlib.cm as cm

    rd = _Readings(result)
    coords = getattr(result, "coordinates", {}) or {}
    panels = 4 if coords else 3
    fig = new_figure((11, 4 * panels))
    fig.suptitle(title)
    axes = [fig.add_subplot(panels, 1, k + 1) for k in range(panels)]
    colours = [cm.tab10(i % 10) for i in range(len(rd.meters))]
    axis = compress_gaps(rd.times, gap_hours=GAP_HOURS)
    x = axis.x
    by_meter = rd.groups(rd.meter, len(rd.meters))

    ax = axes[0]
    if len(rd) > _RASTER_POINTS and len(rd.meters) > 1:
        # Many readings of several meters overlap, and the meter drawn last would hide the others:
        # the readings are dealt in a fixed shuffled order into _LAYERS rounds, each round drawing
        # every meter's share, so that the colours on top mix as the meters' readings do.
        order = np.random.default_rng(0).permutation(len(rd))
        rounds = np.array_split(order, _LAYERS)
        ms = _marker_size(len(rd) / len(rd.meters))
        for k, part in enumerate(rounds):
            part = part[np.argsort(rd.meter[part], kind="stable")]
            bounds = np.searchsorted(rd.meter[part], np.arange(len(rd.meters) + 1))
            for m, name in enumerate(rd.meters):
                idx = part[bounds[m]:bounds[m + 1]]
                ax.plot(x[idx], rd.residual[idx] * 1000.0, "o", ms=ms, color=colours[m],
                        label=name if k == 0 else None, rasterized=True)
    else:
        for m, (name, idx) in enumerate(zip(rd.meters, by_meter)):
            ax.plot(x[idx], rd.residual[idx] * 1000.0, "o", ms=_marker_size(idx.size), color=colours[m],
                    label=name, rasterized=idx.size > _RASTER_POINTS)
    fl = np.flatnonzero(rd.flagged)
    if fl.size:
        # Big crosses for the few of a field day, smaller ones for the many of a large survey.
        few = fl.size <= 50
        ax.plot(x[fl], rd.residual[fl] * 1000.0, "x", ms=10 if few else 5, mew=2 if few else 1, color="red",
                label=f"flagged ({result.test} > {result.critical:.2f})" + ("" if few else f": {fl.size}"),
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
        edges = np.column_stack((np.arange(sds.size) - 0.3, np.arange(sds.size) + 0.3)).ravel()
        heights = np.column_stack((sds, np.zeros(sds.size))).ravel()[:-1]
        twin.stairs(heights, edges, fill=True, color="tab:blue", alpha=0.18, lw=0)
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


def _drift_panel(ax, result, rd, axis, colours):
    """Each segment's drift curve with its readings reduced by the adjusted station gravity.

    Up to SEGMENT_LEGEND segments each gets a colour and a legend entry; more are coloured by their
    meter with one legend entry per meter, the time axis telling the segments (days) apart.
    """
    segments = [result.segments[name] for name in rd.segments]
    by_segment = rd.groups(rd.segment, len(segments))
    own = len(segments) <= SEGMENT_LEGEND
    where_meter = {m: k for k, m in enumerate(rd.meters)}
    # The drift is the reading's change with time; the readings reduced by station gravity and
    # offset are the drift less the residual (modelled minus observed).
    points = (rd.drift - rd.residual) * 1000.0
    size = _marker_size(len(rd) / max(len(segments), 1) * (1 if own else len(segments) / max(len(rd.meters), 1)))
    starts = axis.hours([sg.start for sg in segments]) if segments else np.zeros(0)
    labelled = set()
    for sg, idx, start in zip(segments, by_segment, starts):
        if not idx.size:
            continue
        span = max(float(rd.hours[idx].max()), 1e-6)
        h = np.linspace(0.0, span, 200)
        curve = sum(c * h ** (j + 1) for j, c in enumerate(sg.drift))
        if own:
            line, = ax.plot(axis._at(h + start), curve * 1000.0, "-", label=sg.segment)
            colour = line.get_color()
        else:
            m = where_meter[sg.meter]
            colour = colours[m]
            label = None if m in labelled else f"{sg.meter} ({sum(s.meter == sg.meter for s in segments)} segments)"
            labelled.add(m)
            ax.plot(axis._at(h + start), curve * 1000.0, "-", color=colour, lw=1.0, label=label)
        ax.plot(axis.x[idx], points[idx], "o", ms=size, color=colour, rasterized=idx.size > _RASTER_POINTS)
    ax.set_ylabel("drift of the reading (µGal)")
    ax.set_title("Drift of every segment, with its readings reduced by the adjusted station gravity")
    if segments:
        _legend(ax, len(rd), ncol=1 if own else max(1, (len(labelled) + 11) // 12))

