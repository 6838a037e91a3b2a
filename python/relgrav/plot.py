"""One figure of an adjusted survey: residuals in time per meter, drift of
every segment with its readings, adjusted station gravity with error bars."""
import datetime as _dt

import numpy as np


def plot_result(result, path=None, title="relgrav adjustment"):
    """Draw residuals, drift and station gravity of a result.

    Parameters
    ----------
    result : relgrav.AdjustmentResult
    path : str or pathlib.Path, optional
        PNG file to write (the Agg back end is used then).
    title : str

    Returns
    -------
    matplotlib.figure.Figure
    """
    import matplotlib
    if path is not None:
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(3, 1, figsize=(11, 12), constrained_layout=True)
    fig.suptitle(title)
    readings = [r for r in result.readings if r.segment]
    meters = list(result.meters)
    colours = {m: plt.cm.tab10(i % 10) for i, m in enumerate(meters)}

    ax = axes[0]
    for m in meters:
        rs = [r for r in readings if r.meter == m]
        t = [r.time for r in rs]
        v = [r.residual * 1000.0 for r in rs]
        ax.plot(t, v, "o", ms=4, color=colours[m], label=m)
        ft = [r.time for r in rs if r.flagged]
        fv = [r.residual * 1000.0 for r in rs if r.flagged]
        if ft:
            ax.plot(ft, fv, "x", ms=10, mew=2, color="red")
    if any(r.flagged for r in readings):
        ax.plot([], [], "x", color="red", mew=2, label=f"flagged ({result.test} > {result.critical:.2f})")
    ax.axhline(0.0, color="grey", lw=0.8)
    ax.set_ylabel("residual (µGal)")
    ax.set_title("Residuals (modelled minus observed) against time")
    ax.legend(loc="best", fontsize=8)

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
        if isinstance(start, _dt.datetime):
            tx = [start + _dt.timedelta(hours=float(x)) for x in h]
            px = [r.time for r in rs]
        else:
            tx, px = h + float(start), hours + float(start)
        line, = ax.plot(tx, curve * 1000.0, "-", label=name)
        ax.plot(px, points * 1000.0, "o", ms=4, color=line.get_color())
    ax.set_ylabel("drift of the reading (µGal)")
    ax.set_title("Drift of every segment, with its readings reduced by the adjusted station gravity")
    ax.legend(loc="best", fontsize=8)

    ax = axes[2]
    names = list(result.stations)
    g = np.array([result.stations[n].gravity for n in names])
    e = np.array([result.stations[n].sd for n in names]) * 1000.0
    ref = float(np.round(g.mean(), 0))
    xs = np.arange(len(names))
    # Standard deviations are micro-Gal against a range of milli-Gal: they get
    # bars of their own on a second axis besides the (true-size) error bars.
    twin = ax.twinx()
    twin.bar(xs, e, width=0.6, color="tab:blue", alpha=0.18, label="sd (right axis)")
    twin.set_ylabel("standard deviation (µGal)")
    twin.set_ylim(0.0, max(float(e.max()) * 3.0, 1.0))
    ax.set_zorder(twin.get_zorder() + 1)
    ax.patch.set_visible(False)
    ax.errorbar(xs, g - ref, yerr=e / 1000.0, fmt="o", ms=4, capsize=3, label="adjusted")
    ab = [(i, result.stations[n]) for i, n in enumerate(names) if result.stations[n].absolute is not None]
    if ab:
        ax.errorbar([i + 0.25 for i, _ in ab], [s.absolute - ref for _, s in ab],
                    yerr=[s.absolute_sd for _, s in ab], fmt="s", ms=4, capsize=3,
                    color="black", label="absolute")
        for i, s in ab:
            if s.kind == "relative":
                ax.annotate("left out", (i, s.gravity - ref), textcoords="offset points", xytext=(6, 6), fontsize=7)
    ax.set_xticks(xs)
    ax.set_xticklabels(names, rotation=90, fontsize=7)
    ax.set_ylabel(f"gravity - {ref:.0f} (mGal)")
    ax.set_title("Adjusted station gravity with standard deviations")
    h1, l1 = ax.get_legend_handles_labels()
    h2, l2 = twin.get_legend_handles_labels()
    ax.legend(h1 + h2, l1 + l2, loc="best", fontsize=8)
    if path is not None:
        fig.savefig(path, dpi=110)
        plt.close(fig)
    return fig
