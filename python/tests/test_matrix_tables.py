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
        if not _binding.has_host_text():
            assert not os.environ.get("RELGRAV_BUILD_DIR"), "no host-side object beside the built library"
            pytest.skip("no host-side object beside this library")
    else:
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
    if conversion != "compiled text":
        pytest.skip("the interpreter writes repr itself")
    values = _value_classes()[kind]
    lines = b"".join(_binding.csv_lines([("float", values), ("float", values[::-1])], values.size)).decode()
    assert lines.splitlines() == [f"{a},{b}" for a, b in zip(_reprs(values), _reprs(values[::-1]))]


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


def _host_lines(handle, rows, kinds, floats=(0,), strides=(1,), texts=(0,), lengths=(0,), starts=(0,),
                counts=(0,), indices=(0,), room=100):
    """relgrav_csv_lines on arrays of the given columns, into a buffer of room bytes (and 100 more
    that must stay as they are)."""
    text = np.full(room + 100, 7, dtype=np.uint8)
    arrays = [np.array(kinds, dtype=np.int32), np.array(floats, dtype=np.uint64), np.array(strides, dtype=np.int64),
              np.array(texts, dtype=np.uint64), np.array(lengths, dtype=np.int64), np.array(starts, dtype=np.uint64),
              np.array(counts, dtype=np.int64), np.array(indices, dtype=np.uint64)]
    length = handle.relgrav_csv_lines(rows, len(kinds), *(a.ctypes.data for a in arrays), text.ctypes.data, room)
    assert (text[room:] == 7).all()
    return length, text[:max(length, 0)].tobytes()


def test_the_compiled_lines_refuse_what_their_columns_or_buffer_cannot_hold(conversion):
    if conversion != "compiled text":
        pytest.skip("a check of the host-side object's arguments")
    handle = _binding.sweeps()
    values = np.array([1.5, -0.0])
    blob = np.frombuffer(b"ab\nc\n", dtype=np.uint8)
    starts = np.array([0, 3, 5], dtype=np.int64)
    index = np.array([1, 0, 2], dtype=np.int32)
    floats = dict(floats=(values.ctypes.data,))
    texts = dict(texts=(blob.ctypes.data,), lengths=(blob.size,), starts=(starts.ctypes.data,))
    assert _host_lines(handle, 2, [0], **floats) == (9, b"1.5\n-0.0\n")
    assert _host_lines(handle, 2, [1], **texts) == (5, b"ab\nc\n")
    indexed = dict(texts, counts=(2,), indices=(index.ctypes.data,))
    assert _host_lines(handle, 2, [2], **indexed) == (5, b"c\nab\n")
    for rows, kinds, given, room in [(-1, [0], floats, 100), (2, [3], floats, 100),   # rows, kind
                                     (2, [0], floats, 28),                            # no room for a second float
                                     (2, [1], texts, 4),
                                     (3, [2], indexed, 100),                          # index 2 of 2 fields
                                     (2, [1], dict(texts, lengths=(4,)), 100)]:       # a field past its texts
        assert _host_lines(handle, rows, kinds, **given, room=room)[0] == -1
    assert handle.relgrav_float_field_room(2) == 50 and handle.relgrav_float_field_room(2**62) == -1
