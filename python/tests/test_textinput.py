import os
import socket

import pytest
from hypothesis import given, settings, strategies as st

from relgrav.errors import InputFileError
from relgrav.textinput import open_text, open_text_lines, parse_float, parse_unit_value


@pytest.mark.parametrize("data, lines, encoding", [
    (b"", [], "utf-8"),
    (b"a\nb", ["a", "b"], "utf-8"),
    (b"a\r\nb\r\n", ["a", "b"], "utf-8"),
    (b"a\rb\r", ["a", "b"], "utf-8"),
    (b"\n\n", ["", ""], "utf-8"),
    (b"\xef\xbb\xbfSTATION 1\n", ["STATION 1"], "utf-8"),
    (b"a\x0cb\x1ec\n", ["a\x0cb\x1ec"], "utf-8"),                       # not line breaks in files
    ("x\u2028y µGal\n".encode("utf-8"), ["x\u2028y µGal"], "utf-8"),
    ("Mühle près µGal\n".encode("latin-1"), ["Mühle près µGal"], "latin-1"),
])
def test_lines_and_decoding(tmp_path, data, lines, encoding):
    path = tmp_path / "in.txt"
    path.write_bytes(data)
    got = open_text(path)
    assert (got.lines, got.encoding) == (lines, encoding)
    assert got.had_bom == data.startswith(b"\xef\xbb\xbf")
    assert open_text_lines(str(path)) == lines


@pytest.mark.parametrize("data, message, line", [
    ("a\nb\n".encode("utf-16"), "UTF-16 text: save it as UTF-8", None),
    ("a\nb\n".encode("utf-16-le"), "UTF-16 text: save it as UTF-8", None),
    ("STATION 1 979.1\n".encode("utf-16-be"), "UTF-16 text: save it as UTF-8", None),
    ("a\n".encode("utf-32"), "UTF-32 text: save it as UTF-8", None),
    (b"line one\nline two\x00\n", "NUL byte", 2),
    (b"one\rtwo\r\nthree\x00", "NUL byte", 3),
    (b"\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR", "NUL byte", 3),
])
def test_refused_contents(tmp_path, data, message, line):
    path = tmp_path / "in.txt"
    path.write_bytes(data)
    with pytest.raises(InputFileError) as info:
        open_text_lines(path)
    assert message in str(info.value) and info.value.line == line
    assert info.value.path == str(path)


def _directory(tmp_path):
    return tmp_path


def _fifo(tmp_path):
    path = tmp_path / "pipe"
    os.mkfifo(path)
    return path


def _socket(tmp_path):
    path = tmp_path / "sock"
    with socket.socket(socket.AF_UNIX) as s:
        s.bind(str(path))
    return path


@pytest.mark.parametrize("make, message", [
    (_directory, "is a directory"),
    (_fifo, "is a FIFO"),
    (_socket, "is a socket"),
    (lambda tmp: "/dev/zero", "is a character device"),
    (lambda tmp: "/dev/null", "is a character device"),
    (lambda tmp: tmp / "missing.txt", "cannot open: No such file"),
])
def test_refused_files(tmp_path, make, message):
    path = make(tmp_path)
    with pytest.raises(InputFileError) as info:
        open_text_lines(path)   # must not block on the FIFO nor read /dev/zero forever
    assert message in str(info.value)


def test_size_cap(tmp_path):
    path = tmp_path / "big.txt"
    path.write_bytes(b"1\n" * 500)
    assert len(open_text_lines(path, max_bytes=1000)) == 500
    with pytest.raises(InputFileError, match="larger than 999 bytes"):
        open_text_lines(path, max_bytes=999)


@settings(max_examples=300, deadline=None, database=None)
@given(st.binary(max_size=300) | st.text(max_size=100).map(lambda t: t.encode("utf-16")))
def test_arbitrary_bytes_give_lines_or_input_file_error(tmp_path_factory, data):
    path = tmp_path_factory.mktemp("h") / "in.txt"
    path.write_bytes(data)
    try:
        lines = open_text_lines(path, max_bytes=200)
    except InputFileError:
        return
    assert isinstance(lines, list) and all(isinstance(x, str) for x in lines)
    assert not any(ch in x for x in lines for ch in "\r\n")


@pytest.mark.parametrize("text, value", [
    ("0", 0.0), ("-12", -12.0), ("+.5", 0.5), ("5.", 5.0), (" 2.5\t", 2.5), ("1.2e-3", 1.2e-3),
    ("1E+05", 1e5), ("979197.57592", 979197.57592), ("1e-400", 0.0),
])
def test_parse_float_accepts(text, value):
    assert parse_float(text, "f.txt", 3, "gravity") == value


@pytest.mark.parametrize("text", [
    "", "  ", "1_000", "\u0661\u0662", "\uff11\uff12", "\u00a01", "nan", "NaN", "inf", "-Infinity",
    "1e400", "-1e309", "0x10", "1,5", "1.2.3", "e5", "1e", "--1", "1 2", "1.5mGal",
])
def test_parse_float_refuses(text):
    with pytest.raises(InputFileError) as info:
        parse_float(text, "f.txt", 3, "gravity")
    assert str(info.value).startswith("f.txt:3 (gravity): ")
    assert (info.value.line, info.value.field) == (3, "gravity")


def test_parse_float_range():
    assert parse_float("4", "f", 1, "x", minimum=0, maximum=4) == 4.0
    with pytest.raises(InputFileError, match=r"outside \[0, 4\]"):
        parse_float("4.0001", "f", 1, "x", minimum=0, maximum=4)
    with pytest.raises(InputFileError, match=r"outside \[0, inf\]"):
        parse_float("-1", "f", 1, "x", minimum=0)


@pytest.mark.parametrize("text, kind, value", [
    ("979197.57592 mGal", "gravity", 979197.57592),
    ("979197.57592 µGal", "gravity", 979197.57592 / 1000),
    ("12.5 \u03bcGal", "gravity", 12.5 / 1000),
    ("-7uGal", "gravity", -7 / 1000),
    ("-3.086 mGal/m", "gradient", -3.086),
    ("-3.086 \u00b5Gal/cm", "gradient", -3.086 / 10),
    ("-308.6 uGal/cm", "gradient", -308.6 / 10),
    ("0.03 mGal/cm", "gradient", 0.03 * 100),
    ("300 µGal/m", "gradient", 300 / 1000),
])
def test_parse_unit_value_accepts(text, kind, value):
    assert parse_unit_value(text, "f.txt", 2, "g", kind=kind) == value   # exact, not approx


@pytest.mark.parametrize("text, kind, message", [
    ("5 mgal", "gravity", "has unit 'mgal'"),
    ("5 MGal", "gravity", "has unit 'MGal'"),
    ("5 Gal", "gravity", "accepted: mGal, µGal, uGal"),
    ("5 nm/s^2", "gravity", "has unit"),
    ("5", "gravity", "has no unit"),
    ("5 mGal m", "gravity", "not a number with a gravity unit"),
    ("5 µGal/cm", "gravity", "has unit"),
    ("5 mGal", "gradient", "has unit 'mGal'"),
    ("5 E", "gradient", "has unit"),
    ("1e400 mGal", "gravity", "too large"),
    ("nan mGal", "gravity", "not a number"),
    ("1_0 mGal", "gravity", "not a number"),
    ("\u0665 mGal", "gravity", "not a number"),
])
def test_parse_unit_value_refuses(text, kind, message):
    with pytest.raises(InputFileError, match=message):
        parse_unit_value(text, "f.txt", 2, "g", kind=kind)


def test_parse_unit_value_range_applies_to_converted_value():
    assert parse_unit_value("900 µGal", "f", 1, "g", maximum=1.0) == 0.9
    with pytest.raises(InputFileError, match=r"outside \[-inf, 1.0\] mGal"):
        parse_unit_value("1100 µGal", "f", 1, "g", maximum=1.0)
