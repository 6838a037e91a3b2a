"""The covariance and correlation tables are written from the matrix; their CSV must be the one the
general table writes from the same rows, whatever the names, the values and the block size.  A float's
field is its repr, whether the compiled text beside the library or the interpreter converts it."""
import io
import os

import numpy as np
import pytest

from relgrav import _binding, tables
from relgrav.covariance import lower_triangle


@pytest.fixture(autouse=True, params=["compiled text", "interpreter text"])
def conversion(request, monkeypatch):
    """Every test of this file with the floats converted by the host-side object, and without it."""
    if request.param == "compiled text":
        if _binding.float_text(np.ones(1)) is None:
            assert not os.environ.get("RELGRAV_BUILD_DIR"), "no host-side object beside the built library"
            pytest.skip("no host-side object beside this library")
    else:
        monkeypatch.setattr(_binding, "float_text", lambda values, per_line=1: None)
        monkeypatch.setattr(_binding, "csv_lines", lambda columns, rows: None)
        monkeypatch.setattr(_binding, "has_host_text", lambda: False)
    return request.param


def _reprs(values):
    return ["" if v != v else repr(v) for v in values.tolist()]


def _value_classes():
    rng = np.random.default_rng(11)
    twos = np.ldexp(1.0, np.arange(-1074, 1024))
    return {
        "any bits": rng.integers(0, 2**64, size=200_000, dtype=np.uint64).view(np.float64),
        "powers of two and their neighbours": np.concatenate([twos, np.nextafter(twos, 0), np.nextafter(twos, np.inf)]),
        "powers of ten": 10.0 ** np.arange(-323, 309),
        "where the layout turns": np.array([1e16, 9999999999999998.0, 1e-4, 0.00009999999999999999, 1e-5,
                                            1e15, 123.0, 0.1, 5e-324, -5e-324, 1.7976931348623157e308]),
        "signs and specials": np.array([0.0, -0.0, np.inf, -np.inf, np.nan, -np.nan, 1.0, -1.0]),
        "gravity and sds": np.round(978000.0 + rng.standard_normal(50_000) * 100, 4),
        "covariances": rng.standard_normal(50_000) * 1e-6,
        "whole numbers": np.arange(-20_000.0, 20_000.0),
    }


@pytest.mark.parametrize("kind", list(_value_classes()))
def test_a_float_field_is_its_repr(conversion, kind):
    values = _value_classes()[kind]
    assert list(tables._float_fields(values)) == _reprs(values)
    if conversion == "compiled text" and values.size >= 1000:
        # Lines of seven fields from a block of rows, the last line short.
        rows = _binding.float_text(values[:1000].reshape(100, 10), per_line=7).splitlines()
        assert [len(r.split(",")) for r in rows] == [7] * 142 + [6]
        assert ",".join(rows).split(",") == _reprs(values[:1000])


def _symmetric(n, seed=3):
    rng = np.random.default_rng(seed)
    m = rng.standard_normal((n, n)) * 1e-6
    return m + m.T


def _with_specials(m):
    m = m.copy()
    if m.shape[0] > 2:
        m[1, :] = m[:, 1] = np.nan          # a station without a variance
        m[2, 0] = m[0, 2] = -0.0
        m[0, 0] = 1e300
    return m


def _skewed(m):
    m = m.copy()
    if m.shape[0] > 1:
        m[0, 1] = np.nextafter(m[0, 1], 1.0)   # one bit off symmetry
    return m


NAMES = ["A", "=B", "C, east", 'say "D"', "E\nF", "-G", "Höhe"]


@pytest.mark.parametrize("block", [1, 6, 20, 1 << 18])
@pytest.mark.parametrize("n", [0, 1, 2, 7])
@pytest.mark.parametrize("shape", [lambda m: m, _with_specials, _skewed])
def test_matrix_tables_write_what_the_general_table_writes(monkeypatch, block, n, shape):
    monkeypatch.setattr(tables, "CSV_BLOCK", block)
    names = NAMES[:n]
    m = shape(_symmetric(n))
    square = tables._MatrixTable("t", ["station"] + names, names, m, "rows")
    general = tables.Table.from_columns("t", ["station"] + names, [list(names)] + list(m.T))
    assert square.to_csv() == general.to_csv()
    assert repr(square.rows) == repr(general.rows) and len(square) == n
    pairs = tables._MatrixTable("t", ["a", "b", "r"], names, m, "pairs")
    general = tables.Table.from_columns("t", ["a", "b", "r"], lower_triangle(names, m))
    assert pairs.to_csv() == general.to_csv()
    assert repr(pairs.rows) == repr(general.rows) and len(pairs) == n * (n - 1) // 2
    written = io.BytesIO()                 # as a run's output is written: into a binary stream
    pairs.csv_content()(written)
    assert written.getvalue() == general.to_csv().encode("utf-8")


def test_matrix_table_with_rows_set_by_hand_is_a_plain_table():
    t = tables._MatrixTable("t", ["station", "A"], ["A"], np.ones((1, 1)), "rows")
    t.rows = [("B", 2.0)]
    assert t.to_csv() == "station,A\nB,2.0\n" and len(t) == 1


@pytest.mark.parametrize("values", [
    [3.2905267314919255] * 300,                                   # a constant column
    [0.0, -0.0, float("nan"), 5.0, float("inf"), -float("inf")] * 50,   # few values, signed zeros, NaN
    [float(i) for i in range(300)],                                # no repeats
    [1.0] * 10,                                                    # too short to look for repeats
])
def test_a_column_of_repeated_floats_is_written_as_cell_by_cell(values):
    expected = [tables._csv_cell(v) for v in values]
    assert tables._float_column(values) == expected
    table = tables.Table.from_columns("t", ["a", "b"], [values, list(range(len(values)))])
    assert table.to_csv().splitlines()[1:] == [f"{e},{i}" for i, e in enumerate(expected)]


def test_a_column_with_the_bits_of_an_earlier_one_is_written_as_its_own():
    a = [float(i) / 7 for i in range(300)]
    c = [-0.0] + a[1:]                       # equal to a as numbers, not in the bits of its first value
    table = tables.Table.from_columns("t", ["a", "b", "c"], [a, list(a), c])
    lines = table.to_csv().splitlines()[1:]
    assert lines == [",".join(tables._csv_cell(v) for v in row) for row in zip(a, a, c)]
    assert lines[0] == "0.0,0.0,-0.0"


@pytest.mark.parametrize("texts", [
    ["a", "b", "c"], ["=1+1", "b", "c"], ["a", "-2", "c"], ["a", "b", "@x"], ["a", "\tb", "c"],
    ["a", "b,c", "d"], ["a", 'say "x"', "d"], ["a", "b\nc", "d"], ["a", "b\r", "d"], ["a", "", "=c"], [],
    ["x=1", "a-b", "c@d"],                                       # formula characters inside a field
    ["Zürich", "Mëtsovo", "Ålesund"],
])
def test_text_columns_are_written_as_the_csv_writer_writes_their_fields(texts):
    import csv
    rows = [(t, float(i)) for i, t in enumerate(texts)]
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["t", "v"])
    writer.writerows([tables._csv_cell(v) for v in r] for r in rows)
    table = tables.Table.from_columns("t", ["t", "v"], [list(texts), [r[1] for r in rows]])
    assert table.to_csv() == out.getvalue()
    written = io.BytesIO()
    table.csv_content()(written)
    assert written.getvalue() == out.getvalue().encode("utf-8")


@pytest.mark.parametrize("count, per_line, room", [(-1, 1, 100), (2, 0, 100), (2, 1, 49), (2**62, 1, 2**62)])
def test_the_compiled_text_refuses_what_its_buffer_cannot_hold(conversion, count, per_line, room):
    if conversion != "compiled text":
        pytest.skip("a check of the host-side object's arguments")
    handle = _binding.sweeps()
    values, text = np.ones(2), np.full(100, 7, dtype=np.uint8)
    assert handle.relgrav_float_fields(values.ctypes.data, count, per_line, text.ctypes.data, room) == -1
    assert (text == 7).all()
    assert handle.relgrav_float_field_room(2) == 50
