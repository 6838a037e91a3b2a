"""Figures of a survey and a campaign over plain inputs (names, arrays, rows).

The functions draw on a given matplotlib Axes or build a
:class:`matplotlib.figure.Figure` of their own without pyplot, so they work
under any backend and keep no global figure state.

Units: gravity in mGal, standard deviations in mGal unless named ``_ugal``,
changes in µGal, coordinates in degrees, times as datetimes or hours.
"""
import datetime as _dt
import functools
import math
from dataclasses import dataclass, field
from typing import Any, Dict, Iterable, List, Optional, Sequence, TYPE_CHECKING, Tuple

import numpy as np

from ._types import PathLike, TimeOrHours
from .layout import hours_since

if TYPE_CHECKING:
    from matplotlib.figure import Figure

__all__ = ["GapAxis", "compress_gaps", "apply_gap_axis", "network_map", "gravity_change_figure",
           "station_panel", "new_figure", "point_image", "STATION_LABELS"]


def new_figure(figsize: Tuple[float, float] = (8.0, 6.0)) -> "Figure":
    """A figure that is not registered with pyplot (closed by dropping it)."""
    from matplotlib.figure import Figure
    return Figure(figsize=figsize, constrained_layout=True)


def point_image(ax: Any, x: np.ndarray, y: np.ndarray, codes: np.ndarray, colours: Sequence[Any], size: float,
                zorder: float = 2.0) -> Any:
    """Many points drawn on `ax` as one image, made when the figure is drawn.

    Each point is a disc `size` points (1/72 in) across with its edge, in the colour its code
    picks, drawn in the order given (a later point covers an earlier one where they meet), so a
    million points cost a few array operations instead of a marker each.  In a vector file the
    image is embedded at the figure's resolution.

    Parameters
    ----------
    ax : matplotlib.axes.Axes
    x, y : numpy.ndarray
        Data coordinates; a point with a coordinate that is not finite is not drawn.
    codes : numpy.ndarray of int
        Index of each point's colour in `colours`.
    colours : sequence of matplotlib colours
    size : float
        Marker size, points.

    Returns
    -------
    matplotlib.artist.Artist
        The image, added to `ax` (its points extend the data limits).
    """
    artist = _point_image_class()(x, y, codes, colours, size)
    artist.set_zorder(zorder)
    ax.add_artist(artist)
    if artist.x.size:
        ax.update_datalim([(artist.x.min(), artist.y.min()), (artist.x.max(), artist.y.max())])
        ax.autoscale_view()
    return artist


@functools.lru_cache(maxsize=None)
def _point_image_class():
    """The artist of :func:`point_image` (matplotlib imported only when a figure is drawn)."""
    from matplotlib import artist as martist
    from matplotlib.colors import to_rgba_array

    class PointImage(martist.Artist):
        def __init__(self, x, y, codes, colours, size):
            super().__init__()
            x, y = np.asarray(x, dtype=float), np.asarray(y, dtype=float)
            finite = np.isfinite(x) & np.isfinite(y)
            every = bool(finite.all())
            self.x, self.y = (x, y) if every else (x[finite], y[finite])
            # The codes in the fewest bytes that hold them (one byte for up to 256 colours).
            codes = np.asarray(codes) if every else np.asarray(codes)[finite]
            self.codes = codes.astype(np.min_scalar_type(max(len(colours) - 1, 0)))
            # Each colour as one 32-bit word of its RGBA bytes, written into the image whole.
            rgba = np.round(to_rgba_array(list(colours)) * 255.0).astype(np.uint8) if len(colours) else \
                np.zeros((0, 4), np.uint8)
            self.words = np.ascontiguousarray(rgba).view(np.uint32).ravel()
            self.size = float(size)
            self._made = None         # the last image made: (placing, RGBA pixels)
            # Drawn at the figure's resolution in a vector file too.
            self.set_rasterized(True)

        @martist.allow_rasterization
        def draw(self, renderer):
            if not self.get_visible() or not self.x.size:
                return
            ax = self.axes
            box = ax.bbox
            left, bottom = int(math.floor(box.x0)), int(math.floor(box.y0))
            width, height = int(math.ceil(box.x1)) - left, int(math.ceil(box.y1)) - bottom
            if width <= 0 or height <= 0:
                return
            # The disc of a marker with its edge (1 point wide, as a plotted marker's) in whole pixels.
            r = max(renderer.points_to_pixels(self.size + 1.0) / 2.0, 0.5)
            # A figure with a layout is drawn twice when saved, the first time to place the Axes:
            # the image of the same placing is made once.
            corners = self.get_transform().transform([(0.0, 0.0), (1.0, 1.0)])
            key = (box.bounds, r, tuple(corners.ravel().tolist()))
            if self._made is not None and self._made[0] == key:
                self._draw_pixels(renderer, box, left, bottom, self._made[1])
                return
            reach = int(math.floor(r))
            di, dj = np.meshgrid(np.arange(-reach, reach + 1), np.arange(-reach, reach + 1))
            disc = di * di + dj * dj <= r * r + 1e-9
            # A frame of `reach` pixels round the image takes the discs of points at its edge.
            wide = width + 2 * reach
            xy = self.get_transform().transform(np.column_stack((self.x, self.y)))
            col = np.floor(xy[:, 0]).astype(np.int64) - left
            row = np.floor(xy[:, 1]).astype(np.int64) - bottom      # the renderer's rows run upwards
            inside = np.flatnonzero((col >= 0) & (col < width) & (row >= 0) & (row < height))
            centre = (row[inside] + reach) * wide + (col[inside] + reach)
            words = self.words[self.codes[inside]]
            image = np.zeros((height + 2 * reach) * wide, dtype=np.uint32)
            # Every pixel of each disc, point after point, so that a later point covers an earlier
            # one; in runs of points, a few megabytes at a time.
            offsets = (dj[disc] * wide + di[disc]).astype(np.int64)
            run = max(1, (1 << 19) // offsets.size)
            at = np.empty((run, offsets.size), dtype=np.int64)
            colour = np.empty((run, offsets.size), dtype=np.uint32)
            for k in range(0, centre.size, run):
                m = min(run, centre.size - k)
                np.add(centre[k:k + m, None], offsets, out=at[:m])
                colour[:m] = words[k:k + m, None]
                image[at[:m].ravel()] = colour[:m].ravel()
            pixels = image.reshape(height + 2 * reach, wide)[reach:reach + height, reach:reach + width]
            rgba = np.ascontiguousarray(pixels).view(np.uint8).reshape(height, width, 4)
            self._made = (key, rgba)
            self._draw_pixels(renderer, box, left, bottom, rgba)

        def _draw_pixels(self, renderer, box, left, bottom, rgba):
            gc = renderer.new_gc()
            gc.set_clip_rectangle(box)
            renderer.draw_image(gc, left, bottom, rgba)
            gc.restore()
            self.stale = False

    return PointImage


def _as_datetime64(times):
    """Times as a datetime64[us] array, or None when they are hours."""
    if isinstance(times, np.ndarray):
        return times.astype("datetime64[us]") if np.issubdtype(times.dtype, np.datetime64) else None
    times = list(times)
    if times and isinstance(times[0], _dt.datetime):
        return np.array(times, dtype="datetime64[us]")
    return None


def _hours_of(times):
    """Times as hours (floats) and the origin (a datetime, or None for hours)."""
    stamps = _as_datetime64(times)
    if stamps is None:
        return np.asarray(list(times) if not isinstance(times, np.ndarray) else times, dtype=float), None
    if stamps.size == 0:
        return np.zeros(0), None
    first = stamps.min()
    return (stamps - first) / np.timedelta64(3600_000_000, "us"), first.astype(_dt.datetime)


@dataclass
class GapAxis:
    """A time axis with the long pauses cut out.

    Attributes
    ----------
    x : numpy.ndarray
        Position of each input time, in hours of the compressed axis, in the
        order of the input.
    ticks : list of float
        Tick positions on the compressed axis.
    labels : list of str
        Their labels: date and time at the start of every piece, the time
        of day within a piece (hours for times given in hours).
    breaks : list of float
        Where a pause was cut out (the middle of each break).
    pieces : list of (float, float, float)
        Every piece as (first hour, last hour, position of its first hour),
        hours counted from the earliest time.
    origin : datetime.datetime or None
        The earliest time, or None when the times were hours.
    break_hours : float
        Width a cut pause keeps on the axis.
    """
    x: np.ndarray
    ticks: List[float]
    labels: List[str]
    breaks: List[float]
    pieces: List[Tuple[float, float, float]] = field(repr=False)
    origin: Optional[_dt.datetime] = None
    break_hours: float = 1.0

    def position(self, times: Sequence[TimeOrHours]) -> np.ndarray:
        """Positions on the compressed axis of further times (a drift curve,
        say), as an array of their shape.  Within a cut pause the position
        runs linearly across the break, so curves stay continuous."""
        return self._at(self.hours(times))

    def hours(self, times):
        """Hours of `times` since the origin (the times themselves when they are hours), as an array."""
        if self.origin is None:
            return np.asarray(times, dtype=float)
        stamps = _as_datetime64(times)
        if stamps is None:
            stamps = np.zeros(0, dtype="datetime64[us]")
        return (stamps - np.datetime64(self.origin, "us")) / np.timedelta64(3600_000_000, "us")

    def _at(self, h):
        """Positions of hours `h` (from the origin): each found among the pieces by binary search."""
        h = np.asarray(h, dtype=float)
        if not self.pieces:
            return np.full(h.shape, np.nan)
        t0, t1, x0 = (np.array(c, dtype=float) for c in zip(*self.pieces))
        # The first piece that ends at or after t (the last for a time after every piece).
        k = np.minimum(np.searchsorted(t1, h, side="left"), t1.size - 1)
        inside = (h >= t0[k]) | (k == 0)
        before = np.maximum(k - 1, 0)
        across = x0[before] + (t1[before] - t0[before]) + (h - t1[before]) / np.where(
            inside, 1.0, t0[k] - t1[before]) * self.break_hours
        return np.where(inside, x0[k] + (h - t0[k]), across)


def compress_gaps(times: Sequence[TimeOrHours], gap_hours: float = 4.0, break_hours: float = 1.0,
                  max_ticks: int = 12, origin: Optional[_dt.datetime] = None) -> GapAxis:
    """Cut the long pauses (nights) out of a time axis.

    Parameters
    ----------
    times : sequence of datetime.datetime, numpy datetime64 array, or floats (h)
    gap_hours : float
        A pause between successive times longer than this (h) is cut.
    break_hours : float
        Width (h) that a cut pause keeps on the axis, so the pieces stay
        apart.
    max_ticks : int
        About how many ticks to make in all.
    origin : datetime.datetime, optional
        When given, `times` are hours (floats) since this time, and the axis is dated as if they
        were the datetimes they stand for.

    Returns
    -------
    GapAxis
        Positions in hours on the compressed axis: the first time at 0, each
        piece at its true length, each cut pause ``break_hours`` wide.
    """
    if origin is None:
        h, origin = _hours_of(times)
    else:
        h = np.asarray(times, dtype=float)
        if h.size:
            earliest = float(h.min())
            h, origin = h - earliest, origin + _dt.timedelta(hours=earliest)
    if h.size == 0:
        return GapAxis(np.zeros(0), [], [], [], [], origin, break_hours)
    u = np.unique(h)
    cut = np.flatnonzero(np.diff(u) > gap_hours)
    first = np.concatenate(([u[0]], u[cut + 1]))
    last = np.concatenate((u[cut], [u[-1]]))
    # Each piece starts where the one before ended, one break further on.
    x0 = np.concatenate(([0.0], np.cumsum(last[:-1] - first[:-1] + break_hours)))
    pieces = [(float(a), float(b), float(x)) for a, b, x in zip(first, last, x0)]
    axis = GapAxis(np.zeros(0), [], [], [], pieces, origin, break_hours)
    axis.x = axis._at(h)
    axis.breaks = [p[2] - break_hours / 2.0 for p in pieces[1:]]

    span = sum(t1 - t0 for t0, t1, _ in pieces)
    room = max(max_ticks - len(pieces), 1)
    step = next((s for s in (0.25, 0.5, 1, 2, 3, 4, 6, 12, 24) if span / s <= room), 24.0 * math.ceil(span / 24.0 / room))
    for k, (t0, t1, px) in enumerate(pieces):
        axis.ticks.append(px)
        axis.labels.append(_label(origin, t0, True))
        # Whole steps of the clock (or of the hours) within the piece, none
        # crowding the dated tick at the start of this piece or the next.
        clock0 = _clock_hours(origin, t0)
        first = math.floor(clock0 / step + 1.0) * step
        t = t0 + (first - clock0)
        limit = pieces[k + 1][2] - px - 0.6 * step if k + 1 < len(pieces) else math.inf
        while t < t1 + 1e-9:
            if 0.3 * step < t - t0 < limit:
                axis.ticks.append(px + (t - t0))
                axis.labels.append(_label(origin, t, False))
            t += step
    return axis


def _clock_hours(origin, t):
    if origin is None:
        return t
    when = origin + _dt.timedelta(hours=t)
    return when.hour + when.minute / 60.0 + when.second / 3600.0 + when.microsecond / 3.6e9


def _label(origin, t, first):
    if origin is None:
        return f"{t:g} h"
    when = origin + _dt.timedelta(hours=t)
    return when.strftime("%m-%d %H:%M" if first else "%H:%M")


def apply_gap_axis(ax: Any, axis: GapAxis, xlabel: Optional[str] = None) -> None:
    """Put the ticks of a :class:`GapAxis` on an Axes and mark every cut
    pause with a dashed line."""
    ax.set_xticks(axis.ticks)
    ax.set_xticklabels(axis.labels, rotation=45, ha="right", fontsize=7)
    for b in axis.breaks:
        ax.axvline(b, color="grey", lw=0.8, ls=(0, (3, 3)))
    if xlabel is None:
        xlabel = "time (UTC), pauses cut out" if axis.origin is not None else "time (h), pauses cut out"
    ax.set_xlabel(xlabel)
    return ax


def _tie_names(t):
    if hasattr(t, "from_station"):
        return t.from_station, t.to_station
    a, b = t
    return a, b


def network_map(ax: Any, names: Sequence[str], lon: Sequence[Optional[float]], lat: Sequence[Optional[float]],
                ties: Iterable[Any] = (), datum: Iterable[str] = (), sd: Optional[Sequence[float]] = None,
                title: str = "Network") -> List[str]:
    """Map of the stations with the ties between them.

    Parameters
    ----------
    ax : matplotlib.axes.Axes
    names : sequence of str
    lon, lat : sequence of float
        Coordinates in degrees; None or NaN where a station has none.
    ties : iterable of (str, str) or of objects with ``from_station`` and
        ``to_station``
        Station pairs read in succession; a pair is drawn once.
    datum : iterable of str
        Stations the datum rests on (drawn as triangles).
    sd : sequence of float, optional
        Standard deviation of each station, mGal: symbol area grows with it.

    Returns
    -------
    list of str
        The stations without coordinates (also listed in a box on the map).
    """
    def num(v):
        return float("nan") if v is None else float(v)
    x = np.array([num(v) for v in lon])
    y = np.array([num(v) for v in lat])
    names = list(names)
    if not (len(names) == x.size == y.size):
        raise ValueError(f"{len(names)} names for {x.size} longitudes and {y.size} latitudes")
    have = np.isfinite(x) & np.isfinite(y)
    pos = {n: (x[k], y[k]) for k, n in enumerate(names) if have[k]}
    missing = [n for k, n in enumerate(names) if not have[k]]
    datum = set(datum)

    drawn = set()
    for t in ties:
        a, b = _tie_names(t)
        key = frozenset((a, b))
        if a in pos and b in pos and key not in drawn:
            drawn.add(key)
            ax.plot([pos[a][0], pos[b][0]], [pos[a][1], pos[b][1]], "-", color="0.6", lw=0.8, zorder=1)

    low = top = 0.0
    if sd is not None:
        s = np.asarray(sd, dtype=float) * 1000.0
        shown = s[have & np.isfinite(s)]
        if shown.size:
            low, top = float(shown.min()), float(shown.max())
        # The sds of a network differ by a few µGal at most: the area runs from the
        # smallest to the largest so that those differences show.
        span = top - low
        area = 15.0 + 165.0 * ((s - low) / span if span > 0 else np.zeros_like(s))
        area = np.where(np.isfinite(area), area, 15.0)
    else:
        area = np.full(len(names), 40.0)
    is_datum = np.array([n in datum for n in names], dtype=bool)
    # Datum stations have the smallest sds; their marker keeps a size that shows.
    area = np.where(is_datum, np.maximum(area, 90.0), area)
    for mask, marker, colour, label in ((have & ~is_datum, "o", "tab:blue", "station"),
                                        (have & is_datum, "^", "tab:red", "datum station")):
        if mask.any():
            ax.scatter(x[mask], y[mask], s=area[mask], marker=marker, color=colour, edgecolor="black",
                       linewidth=0.6, zorder=2, label=label)
    for n, (px, py) in pos.items():
        ax.annotate(n, (px, py), textcoords="offset points", xytext=(5, 4), fontsize=7)
    if pos:
        mean_lat = float(np.mean([p[1] for p in pos.values()]))
        ax.set_aspect(1.0 / max(math.cos(math.radians(mean_lat)), 1e-3), adjustable="datalim")
    if missing:
        ax.text(0.02, 0.02, "no coordinates:\n" + "\n".join(missing), transform=ax.transAxes, fontsize=7,
                va="bottom", ha="left", bbox=dict(boxstyle="round", facecolor="white", alpha=0.85))
    note = f"symbol area grows with sd, {low:.1f} to {top:.1f} µGal" if top > 0 else None
    ax.ticklabel_format(useOffset=False, style="plain")
    ax.set_xlabel("longitude (°)")
    ax.set_ylabel("latitude (°)")
    ax.set_title(title if note is None else f"{title}\n{note}", fontsize=9)
    if pos:
        ax.legend(loc="upper right", fontsize=7, markerscale=0.6)
    return missing


def gravity_change_figure(rows: Iterable[Any], path: Optional[PathLike] = None, kind: Optional[str] = "against first",
                          title: str = "Gravity change") -> "Figure":
    """Gravity change per station with error bars of one sd.

    Parameters
    ----------
    rows : iterable of change rows
        Objects with ``station``, ``from_survey``, ``to_survey``,
        ``change_ugal``, ``sd_ugal`` and ``kind`` (as the change table gives).
    path : str or os.PathLike, optional
        Where to save the figure (the format from the suffix).
    kind : str or None
        Rows of this kind only; None for all.

    Returns
    -------
    matplotlib.figure.Figure
        Stations along the axis, one series per survey pair, µGal.
    """
    rows = [r for r in rows if kind is None or r.kind == kind]
    stations = list(dict.fromkeys(r.station for r in rows))
    series = list(dict.fromkeys((r.from_survey, r.to_survey) for r in rows))
    fig = new_figure((max(6.0, 0.45 * len(stations) + 2.0), 4.5))
    ax = fig.add_subplot(1, 1, 1)
    where = {n: k for k, n in enumerate(stations)}
    width = 0.7 / max(len(series), 1)
    for j, pair in enumerate(series):
        rs = [r for r in rows if (r.from_survey, r.to_survey) == pair]
        xs = [where[r.station] - 0.35 + width * (j + 0.5) for r in rs]
        ax.errorbar(xs, [r.change_ugal for r in rs], yerr=[r.sd_ugal for r in rs], fmt="o", ms=4, capsize=3,
                    label=f"{pair[0]} to {pair[1]}")
    ax.axhline(0.0, color="grey", lw=0.8)
    ax.set_xticks(range(len(stations)))
    ax.set_xticklabels(stations, rotation=90, fontsize=7)
    ax.set_xlim(-0.6, max(len(stations) - 0.4, 0.6))
    ax.set_ylabel("change of gravity (µGal)")
    ax.set_title(title + (f" ({kind})" if kind else ""))
    if series:
        ax.legend(loc="best", fontsize=8)
    else:
        ax.text(0.5, 0.5, "no station in two surveys", transform=ax.transAxes, ha="center")
    if path is not None:
        fig.savefig(path, dpi=110)
    return fig


def _ordinal(n: int) -> str:
    """2nd, 3rd, 4th, 11th, 21st..."""
    suffix = "th" if 10 <= n % 100 <= 20 else {1: "st", 2: "nd", 3: "rd"}.get(n % 10, "th")
    return f"{n}{suffix}"


#: Most station names written along the axis of a station panel.
STATION_LABELS = 80


def station_panel(ax: Any, names: Sequence[str], gravity: Sequence[float], sd: Sequence[float],
                  absolute: Optional[Dict[str, Tuple[float, float]]] = None,
                  title: str = "Adjusted station gravity about the mean") -> float:
    """Station gravity in µGal about the mean, with error bars of one sd.

    Parameters
    ----------
    ax : matplotlib.axes.Axes
    names : sequence of str
    gravity, sd : sequence of float
        mGal.
    absolute : dict of str to (float, float), optional
        Absolute value and its sd (mGal) per station, drawn beside.

    Returns
    -------
    float
        The mean (mGal) the values are drawn about.
    """
    g = np.asarray(gravity, dtype=float)
    e = np.asarray(sd, dtype=float)
    mean = float(np.mean(g)) if g.size else 0.0
    xs = np.arange(len(names))
    many = len(names) > STATION_LABELS
    ax.errorbar(xs, (g - mean) * 1000.0, yerr=e * 1000.0, fmt="o", ms=2 if many else 4, capsize=0 if many else 3,
                label="adjusted")
    ab = [(k, absolute[n]) for k, n in enumerate(names) if absolute and n in absolute]
    if ab:
        ax.errorbar([k + 0.25 for k, _ in ab], [(v - mean) * 1000.0 for _, (v, _s) in ab],
                    yerr=[s * 1000.0 for _, (_v, s) in ab], fmt="s", ms=4, capsize=3, color="black",
                    label="absolute")
    # Every station named up to STATION_LABELS of them; beyond, every k-th, so that the names stay legible.
    step = -(-len(names) // STATION_LABELS) if many else 1
    ax.set_xticks(xs[::step])
    ax.set_xticklabels(list(names)[::step], rotation=90, fontsize=7)
    if many:
        ax.set_xlabel(f"{len(names)} stations, every {_ordinal(step)} named")
    ax.set_xlim(-0.6, max(len(names) - 0.4, 0.6))
    ax.set_ylabel(f"gravity − {mean:.3f} mGal (µGal)")
    ax.set_title(title)
    ax.legend(loc="best", fontsize=8)
    return mean
