import datetime as dt

import numpy as np
import pytest

from relgrav.change import DatumValue, StationValues, gravity_change
from relgrav.covariance import Tie
from relgrav.figures import (apply_gap_axis, compress_gaps, gravity_change_figure, network_map, new_figure,
                             station_panel)

PNG = b"\x89PNG\r\n\x1a\n"


def test_compress_gaps_by_hand_in_hours():
    axis = compress_gaps([23.5, 0.0, 1.0, 2.0, 22.0, 1.0], gap_hours=4.0, break_hours=1.0)
    # Pieces 0..2 h and 22..23.5 h; the 20 h pause keeps 1 h.
    np.testing.assert_allclose(axis.x, [4.5, 0.0, 1.0, 2.0, 3.0, 1.0])
    assert axis.breaks == [2.5]
    np.testing.assert_allclose(axis.position([0.5, 12.0, 22.0, 23.0]), [0.5, 2.5, 3.0, 4.0])
    # 3.5 h of data, two pieces: ticks every half hour.
    np.testing.assert_allclose(axis.ticks, [0.0, 0.5, 1.0, 1.5, 2.0, 3.0, 3.5, 4.0, 4.5])
    assert axis.labels[:2] == ["0 h", "0.5 h"] and axis.labels[5:7] == ["22 h", "22.5 h"]
    assert compress_gaps([0.0, 5.0], gap_hours=5.0).breaks == []      # a pause of exactly the limit stays


def test_compress_gaps_with_datetimes_labels_the_clock():
    t0 = dt.datetime(2017, 12, 5, 16, 10)
    times = [t0, t0 + dt.timedelta(hours=3, minutes=50), dt.datetime(2017, 12, 6, 16, 0),
             dt.datetime(2017, 12, 6, 19, 30), dt.datetime(2017, 12, 6, 23, 0)]
    axis = compress_gaps(np.array(times, dtype="datetime64[s]"), gap_hours=4.0, break_hours=0.5)
    end1 = 3.0 + 50 / 60
    np.testing.assert_allclose(axis.x, [0.0, end1, end1 + 0.5, end1 + 4.0, end1 + 7.5])
    assert axis.labels[0] == "12-05 16:10"
    start2 = axis.ticks.index(axis.x[2])
    assert axis.labels[start2] == "12-06 16:00"
    assert all(len(lbl) == 5 and lbl[2] == ":" for k, lbl in enumerate(axis.labels) if k not in (0, start2))
    assert axis.labels[1] in ("17:00", "18:00")      # whole hours of the clock
    assert len(axis.ticks) <= 12


def test_figures_write_png(tmp):
    names = ["A", "B", "C", "D", "E"]
    fig = new_figure()
    ax = fig.add_subplot(2, 2, 1)
    missing = network_map(ax, names, [11.0, 11.02, None, 11.05, 11.01], [47.0, 47.01, 47.2, float("nan"), 47.03],
                          ties=[("A", "B"), Tie("B", "E", 2), ("E", "A"), ("B", "C")], datum=["A"],
                          sd=[0.002, 0.004, 0.006, 0.003, 0.005])
    assert missing == ["C", "D"]
    assert "no coordinates:\nC\nD" in [t.get_text() for t in ax.texts]
    assert len(ax.lines) == 3                     # the tie to C has no end to draw to
    ax = fig.add_subplot(2, 2, 2)
    times = [0.0, 0.5, 1.0, 20.0, 20.5]
    axis = compress_gaps(times)
    ax.plot(axis.x, [1, 2, 1, 3, 2], "o")
    apply_gap_axis(ax, axis)
    ax = fig.add_subplot(2, 2, 3)
    mean = station_panel(ax, names, [100.0, 100.004, 99.998, 100.001, 99.997], [0.002] * 5,
                         absolute={"A": (100.001, 0.005)})
    assert mean == pytest.approx(100.0)
    path = tmp / "panels.png"
    fig.savefig(path)
    assert path.read_bytes()[:8] == PNG

    a = StationValues("dec", dt.date(2017, 12, 5), names, [100, 101, 102, 103, 104], [0.005] * 5,
                      [DatumValue("A", "a1")])
    b = StationValues("feb", dt.date(2018, 2, 27), names[:4], [100.001, 101.01, 101.995, 103], [0.006] * 4,
                      [DatumValue("A", "a2")])
    c = StationValues("jun", dt.date(2018, 6, 27), names[1:], [101.0, 102.0, 103.002, 104.01], [0.004] * 4,
                      [DatumValue("B", "b1")])
    path = tmp / "change.png"
    fig = gravity_change_figure(gravity_change([a, b, c]), path)
    assert path.read_bytes()[:8] == PNG
    assert len(fig.axes[0].get_xticklabels()) == 5


@pytest.mark.parametrize("dated", [False, True])
def test_result_figure_cuts_the_night_and_maps_the_network(tmp, dated):
    import datetime as dt
    import relgrav
    from relgrav.plot import plot_result
    s = relgrav.Survey()
    g = {"A": 100.0, "B": 100.4, "C": 99.7}
    for day in (0, 1):
        seg = f"m {day}"
        s.add_segment(seg, "m", 1)
        for k, n in enumerate("ABCABCA"):
            h = 24.0 * day + 8.0 + 0.5 * k
            t = dt.datetime(2020, 1, 1) + dt.timedelta(hours=h) if dated else h
            s.add_reading(n, seg, t, g[n] + 0.002 * k + 0.001 * (-1) ** k, 0.005)
    s.fix_station("A", 100.0)
    if dated:
        s.coordinates = {"A": (35.0, -106.0), "B": (35.01, -106.0), "C": (35.0, -106.01)}
    r = s.adjust()
    fig = plot_result(r, tmp / "r.png")
    assert (tmp / "r.png").read_bytes()[:4] == b"\x89PNG"
    residuals, drift, stations = fig.axes[:3]
    # One dashed break for the night; the two days sit 3 h + 1 h apart on the axis, not 24 h.
    breaks = [l for l in residuals.get_lines() if l.get_linestyle() not in ("None", "-")]
    assert len(breaks) == 1
    xs = np.concatenate([l.get_xdata() for l in residuals.get_lines() if l.get_linestyle() == "None"])
    assert xs.max() - xs.min() == pytest.approx(3.0 + 1.0 + 3.0)
    # Station values in µGal about their mean.
    ys = stations.containers[0].lines[0].get_ydata()
    assert np.mean(ys) == pytest.approx(0.0, abs=1e-6) and np.ptp(ys) > 500.0
    assert any("Network" in ax.get_title() for ax in fig.axes) == dated


def test_gap_positions_agree_with_a_walk_along_the_pieces():
    # Times inside pieces, in the cut pauses, at the edges and beyond both ends.
    axis = compress_gaps([0.0, 1.0, 2.0, 10.0, 11.0, 30.0, 30.5], gap_hours=4.0, break_hours=1.0)

    def walk(t):
        for k, (t0, t1, x0) in enumerate(axis.pieces):
            if t <= t1 or k == len(axis.pieces) - 1:
                if t >= t0 or k == 0:
                    return x0 + (t - t0)
                p0, p1, px = axis.pieces[k - 1]
                return px + (p1 - p0) + (t - p1) / (t0 - p1) * axis.break_hours

    times = [-1.0, 0.0, 1.5, 2.0, 6.0, 10.0, 10.5, 11.0, 20.0, 30.0, 30.5, 40.0]
    np.testing.assert_allclose(axis.position(times), [walk(t) for t in times])
    np.testing.assert_allclose(axis.position(np.reshape(times, (3, 4))), np.reshape([walk(t) for t in times], (3, 4)))


def test_figure_of_many_segments_and_stations_stays_readable(tmp, recwarn):
    import relgrav
    from relgrav.plot import SEGMENT_LEGEND, plot_result
    from relgrav.figures import STATION_LABELS
    rng = np.random.default_rng(3)
    stations = [f"P{k:03d}" for k in range(2 * STATION_LABELS + 10)]
    truth = dict(zip(stations, 100.0 + rng.uniform(0.0, 50.0, len(stations))))
    s = relgrav.Survey()
    for day in range(50):
        for meter in ("G1", "G2"):
            seg = f"{meter} {day}"
            s.add_segment(seg, meter, 1)
            walk = [stations[(4 * day + j) % len(stations)] for j in (0, 1, 0, 2, 1, 3, 2, 4, 3, 4)]
            for k, n in enumerate(walk):
                s.add_reading(n, seg, dt.datetime(2021, 3, 1, 8) + dt.timedelta(days=day, minutes=20 * k),
                              truth[n] + 0.01 * k + rng.normal(0.0, 0.003), 0.005)
    s.fix_station(stations[0], truth[stations[0]])
    fig = plot_result(s.adjust(), tmp / "many.png")
    assert len(s.segments) > SEGMENT_LEGEND
    residuals, drift, panel = fig.axes[:3]
    # A legend entry per meter, not per segment; every segment still has its curve.
    assert [t.get_text() for t in drift.get_legend().get_texts()] == ["G1 (50 segments)", "G2 (50 segments)"]
    from matplotlib.collections import LineCollection
    curves, = [c for c in drift.collections if isinstance(c, LineCollection)]
    assert len(curves.get_segments()) == 100
    named = [t.get_text() for t in panel.get_xticklabels()]
    assert len(named) <= STATION_LABELS and named[:2] == [stations[0], stations[3]]
    assert panel.get_xlabel() == f"{len(stations)} stations, every 3rd named"
    assert not [w for w in recwarn if "layout" in str(w.message)]


def test_overlapping_readings_of_several_meters_are_drawn_once_each_in_a_mixed_order(tmp, monkeypatch):
    import relgrav
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from matplotlib.colors import to_rgba
    from relgrav import plot
    monkeypatch.setattr(plot, "_RASTER_POINTS", 20)
    s = relgrav.Survey()
    for meter, shift in (("G1", 0.0), ("G2", 0.1)):
        s.add_segment(meter, meter, 1)
        for k in range(30):
            s.add_reading("ABC"[k % 3], meter, dt.datetime(2021, 3, 1, 8) + dt.timedelta(minutes=10 * k + shift),
                          100.0 + 0.3 * (k % 3) + 0.001 * k + 0.0001 * (-1) ** k, 0.005)
    s.fix_station("A", 100.0)
    r = s.adjust()
    fig = plot.plot_result(r)
    residuals = fig.axes[0]
    assert [t.get_text() for t in residuals.get_legend().get_texts()][:2] == ["G1", "G2"]
    image, = [a for a in residuals.get_children() if type(a).__name__ == "PointImage"]
    assert image.get_rasterized()
    # Drawn in a shuffled order, the meters take turns on top.
    assert np.count_nonzero(np.diff(image.codes)) > 10
    for m, meter in enumerate(("G1", "G2")):
        want = sorted(rd.residual * 1000.0 for rd in r.readings if rd.meter == meter)
        assert sorted(image.y[image.codes == m]) == pytest.approx(want)      # every reading once, in its meter's colour
    # The drawn picture holds both meters' colours.
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    pixels = np.asarray(canvas.buffer_rgba()).reshape(-1, 4)
    for colour in (image.words[0], image.words[1]):
        rgba = np.frombuffer(np.uint32(colour).tobytes(), np.uint8)
        assert np.all(pixels == rgba, axis=1).sum() > 20
    entry, = [line for line in residuals.get_lines() if line.get_label() == "G1"]      # the legend's
    assert tuple(np.frombuffer(np.uint32(image.words[0]).tobytes(), np.uint8)) == \
        tuple(round(255 * v) for v in to_rgba(entry.get_color()))


def test_point_image_puts_a_later_point_over_an_earlier_one():
    from matplotlib.backends.backend_agg import FigureCanvasAgg
    from relgrav.figures import point_image
    fig = new_figure((3.0, 2.0))
    ax = fig.add_subplot(1, 1, 1)
    # A red point, a blue one a pixel to its right over it, a red one apart, one not finite.
    dx = 1.0 / 200.0
    point_image(ax, np.array([0.0, dx, 1.0, np.nan]), np.array([0.0, 0.0, 1.0, 0.5]), np.array([0, 1, 0, 1]),
                ["red", "blue"], 4.0)
    canvas = FigureCanvasAgg(fig)
    canvas.draw()
    pixels = np.asarray(canvas.buffer_rgba())

    def at(x, y):
        px, py = ax.transData.transform((x, y))
        return tuple(pixels[pixels.shape[0] - 1 - int(np.floor(py)), int(np.floor(px))][:3])

    assert at(0.0, 0.0) == (0, 0, 255)          # the red point's centre lies under the blue disc
    assert at(1.0, 1.0) == (255, 0, 0)
    assert ax.get_xlim()[0] < 0.0 and ax.get_xlim()[1] > 1.0       # the points widen the limits


