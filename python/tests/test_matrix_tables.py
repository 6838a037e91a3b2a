"""The covariance and correlation tables are written from the matrix; their CSV must be the one the
general table writes from the same rows, whatever the names, the values and the block size."""
import numpy as np
import pytest

from relgrav import tables
from relgrav.covariance import lower_triangle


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


NAMES = ["A", "=B", "C, east", 'say "D"', "E\nF", "-G", "H"]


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
])
def test_text_columns_are_written_as_the_csv_writer_writes_their_fields(texts):
    import csv
    import io
    rows = [(t, float(i)) for i, t in enumerate(texts)]
    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(["t", "v"])
    writer.writerows([tables._csv_cell(v) for v in r] for r in rows)
    assert tables.Table.from_columns("t", ["t", "v"], [list(texts), [r[1] for r in rows]]).to_csv() == out.getvalue()
