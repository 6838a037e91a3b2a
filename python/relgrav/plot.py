"""One figure of an adjusted survey: residuals in time per meter, drift of
every segment with its readings (both on a time axis with the long pauses,
the nights, cut out), adjusted station gravity in µGal about the mean with
error bars, and the network map where the files give station coordinates."""
import datetime as _dt
from typing import Optional, TYPE_CHECKING

import numpy as np

from ._types import PathLike
from .figures import apply_gap_axis, compress_gaps, network_map, new_figure, station_panel

if TYPE_CHECKING:
    from matplotlib.figure import Figure

    from .results import AdjustmentResult

__all__ = ["plot_result", "GAP_HOURS"]

GAP_HOURS = 4.0   # a pause between readings longer than this is cut out of the time axis


def _times(rs):
    return [r.time for r in rs]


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

    # The readings in use; a left-out one has no residual or drift to draw.
    readings = [r for r in result.readings if r.segment and not r.left_out]
    coords = getattr(result, "coordinates", {}) or {}
    panels = 4 if coords else 3
    fig = new_figure((11, 4 * panels))
    fig.suptitle(title)
    axes = [fig.add_subplot(panels, 1, k + 1) for k in range(panels)]
    meters = list(result.meters)
    colours = {m: cm.tab10(i % 10) for i, m in enumerate(meters)}
    axis = compress_gaps(_times(readings), gap_hours=GAP_HOURS)

    def where(times):
        return axis.position(times) if len(times) else np.zeros(0)

    ax = axes[0]
    for m in meters:
        rs = [r for r in readings if r.meter == m]
        ax.plot(where(_times(rs)), [r.residual * 1000.0 for r in rs], "o", ms=4, color=colours[m], label=m)
        fl = [r for r in rs if r.flagged]
        if fl:
            ax.plot(where(_times(fl)), [r.residual * 1000.0 for r in fl], "x", ms=10, mew=2, color="red")
    if any(r.flagged for r in readings):
        ax.plot([], [], "x", color="red", mew=2, label=f"flagged ({result.test} > {result.critical:.2f})")
    ax.axhline(0.0, color="grey", lw=0.8)
    ax.set_ylabel("residual (µGal)")
    ax.set_title("Residuals (modelled minus observed) against time")
    ax.legend(loc="best", fontsize=8)
    apply_gap_axis(ax, axis)

    ax = axes[1]
    for name, sg in result.segments.items():
        rs = [r for r in readings if r.segment == name]
        if not rs:
            continue
        hours = np.array([r.hours for r in rs])
        # Change of the meter's reading from drift: minus the drift polynomial.
        h = np.linspace(0.0, max(hours.max(), 1e-6), 200)
        curve = -sum(c * h ** (j + 1) for j, c in enumerate(sg.drift))
        points = np.array([-(r.drift + r.residual) for r in rs])
        start = sg.start
        if isinstance(start, _dt.datetime):   # readings with dates: so is each segment's start
            tx = [start + _dt.timedelta(hours=float(x)) for x in h]
        else:
            tx = list(h + float(start))
        line, = ax.plot(where(tx), curve * 1000.0, "-", label=name)
        ax.plot(where(_times(rs)), points * 1000.0, "o", ms=4, color=line.get_color())
    ax.set_ylabel("drift of the reading (µGal)")
    ax.set_title("Drift of every segment, with its readings reduced by the adjusted station gravity")
    ax.legend(loc="best", fontsize=8)
    apply_gap_axis(ax, axis)

    names = list(result.stations)
    absolute = {n: (s.absolute, s.absolute_sd) for n, s in result.stations.items()
                if s.absolute is not None and s.absolute_sd is not None}
    station_panel(axes[2], names, [result.stations[n].gravity for n in names],
                  [result.stations[n].sd for n in names], absolute,
                  title="Adjusted station gravity about the mean, error bars of one sd")
    # The sds are µGal against a spread of mGal: they get bars of their own on a second axis.
    sds = np.array([result.stations[n].sd for n in names]) * 1000.0
    twin = axes[2].twinx()
    twin.bar(np.arange(len(names)), sds, width=0.6, color="tab:blue", alpha=0.18)
    twin.set_ylabel("sd (µGal), shaded bars")
    twin.set_ylim(0.0, max(float(sds.max(initial=0.0)) * 3.0, 1.0))
    axes[2].set_zorder(twin.get_zorder() + 1)
    axes[2].patch.set_visible(False)
    for k, n in enumerate(names):
        if n == result.leave_out:
            axes[2].annotate("left out", (k, 0.0), xycoords=("data", "axes fraction"), xytext=(0, 4),
                             textcoords="offset points", fontsize=7, ha="center")

    if coords:
        ties = result.ties
        network_map(axes[3], names, [coords.get(n, (None, None))[1] for n in names],
                    [coords.get(n, (None, None))[0] for n in names], ties=ties, datum=result.layout.known,
                    sd=[result.stations[n].sd for n in names], title="Network (ties: stations read in succession)")
    if path is not None:
        fig.savefig(path, dpi=110)
    return fig
