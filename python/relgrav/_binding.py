"""Low-level binding: one function per exported routine of the relgrav library.

Every function checks dtypes, contiguity and lengths of the numpy arrays it is
given before the library sees them, so the library never reads or writes
outside a host array.  Every error code but 9 raises AdjustmentError; code 9
(reading rejected) is returned so that the adjustment can go on.

The library keeps one adjustment per process in static storage and is not
re-entrant.  Each function takes ``library_lock`` for the call; a caller that
runs a whole adjustment through these functions holds the lock around it
(``with relgrav.library_lock: ...``) so that no other thread interleaves.
"""
import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Any, Dict, Iterator, Optional, Tuple

import numpy as np

from .codes import ERROR_CODES, READING_REJECTED, describe
from ._identity import read_identity
from ._version import package_version
from .errors import AdjustmentError, BindingError, LibraryNotFound, LibraryVersionError

__all__ = [
    "AdjustmentError", "BindingError", "LibraryNotFound", "library_lock", "load_library",
    "library_path", "tavini", "tavava", "tavedu", "tavres", "tavloe", "tavana",
    "packed_length", "ERROR_CODES", "READING_REJECTED",
]

INT32_MAX = 2147483647

#: A reading's descriptor: gravity, offset, scale and drift indices (1-based, 0 for none), drift degree,
#: fixed gravity (mGal) and time (hours).
Descriptor = Tuple[int, int, int, int, int, float, float]


def _error(code, routine, detail=""):
    name, meaning = describe(code)
    return AdjustmentError(routine, code, name, meaning, detail)


library_lock = threading.RLock()

_library: Optional[ctypes.CDLL] = None
_library_path: Optional[Path] = None
# Group sizes of the adjustment the library currently holds, as last accepted
# by TAVINI mode 0 or 1; the array checks are made against them.
_sizes: Dict[str, Optional[int]] = {"n": None, "packed": None}


def _candidates():
    """(description, path) pairs in the order in which the library is looked for."""
    names = ["relgrav.dll"] if os.name == "nt" else ["librelgrav.so.1", "librelgrav.so"]
    if sys.platform == "darwin":
        names = ["librelgrav.1.dylib", "librelgrav.dylib"]
    here = Path(__file__).resolve().parent
    places = []
    env = os.environ.get("RELGRAV_LIBRARY")
    if env:
        places.append(("RELGRAV_LIBRARY", Path(env)))
    # Only folders that belong to this package: its own folder, the lib folder
    # of the prefix it is installed in, the build folders of the checkout it
    # lies in.  Never a parent of a checkout nor the current folder: anyone
    # may write there (a checkout in the system's temporary folder), and a
    # library loaded runs its code.
    for name in names:
        places.append(("package folder", here / name))
    if here.parent.name in ("site-packages", "dist-packages"):
        # <prefix>/lib/pythonX.Y/site-packages, <prefix>/lib/python3/dist-packages, <prefix>/Lib/site-packages
        for up in (here.parent.parent, here.parent.parent.parent):
            if up.name.lower() in ("lib", "lib64", "lib32"):
                for name in names:
                    places.append(("installation prefix", up / name))
                break
    top = here.parent.parent
    if here.parent.name == "python" and (top / "include" / "relgrav" / "relgrav.h").is_file():
        builds = [top / "build"] + sorted(p for p in top.glob("build*") if p.name != "build" and p.is_dir())
        for build in builds:
            for name in names:
                places.append(("build tree", build / name))
    else:
        places.append(("build tree", "none: the package does not lie in a source checkout"))
    return places


def load_library() -> ctypes.CDLL:
    """Load the shared library once.

    Returns
    -------
    ctypes.CDLL
        The handle (``WinDLL`` on 32-bit Windows).

    Raises
    ------
    LibraryNotFound
        No library in any of the places searched (the message lists them),
        ``RELGRAV_LIBRARY`` names a file that does not exist, or the file cannot be loaded.
    LibraryVersionError
        The library's file says it is of another release than the package
        (a LibraryNotFound too); the message names both.
    """
    global _library, _library_path
    with library_lock:
        if _library is not None:
            return _library
        looked = []
        for what, path in _candidates():
            looked.append(f"{what}: {path}")
            if what == "RELGRAV_LIBRARY":
                raw = os.environ.get("RELGRAV_LIBRARY", "")
                if os.sep not in raw and not (os.altsep and os.altsep in raw):
                    # A bare name would go to the loader's own search, not to this file.
                    raise LibraryNotFound(f"RELGRAV_LIBRARY={path} is a bare name; give the path of the "
                                          "library file (e.g. /opt/relgrav/lib/librelgrav.so)")
                if not path.is_file():
                    raise LibraryNotFound(f"RELGRAV_LIBRARY names {path}, which is not a file")
                path = path.resolve()
            if isinstance(path, Path) and path.is_file():
                try:
                    if os.name == "nt" and ctypes.sizeof(ctypes.c_void_p) == 4:
                        lib = ctypes.WinDLL(str(path))  # type: ignore[attr-defined]  # Windows only
                    else:
                        lib = ctypes.CDLL(str(path))
                except OSError as exc:
                    raise LibraryNotFound(f"cannot load {path}: {exc}") from exc
                try:
                    _declare(lib)
                except AttributeError:
                    missing = [n for n in _SIGNATURES if not _has_symbol(lib, n)]
                    raise LibraryNotFound(f"{path} ({what}) is not a relgrav library: it lacks "
                                          f"{', '.join(missing)}") from None
                _check_release(path)
                _library, _library_path = lib, path
                return lib
        raise LibraryNotFound("relgrav shared library not found; looked in:\n  " + "\n  ".join(looked)
                              + "\nset RELGRAV_LIBRARY to the path of librelgrav.so (or relgrav.dll)")


def _check_release(path):
    """Refuse a library whose release, read from its file, is not the package's."""
    identity = read_identity(path)
    ours = package_version()
    theirs = identity["version"] if identity else None
    if theirs != ours:
        found = f"release {theirs}" if theirs else "no release mark (built before the mark was added)"
        raise LibraryVersionError(
            f"the relgrav package {ours} ({Path(__file__).resolve().parent}) and the library {path} "
            f"({found}) do not match; build and install both from the same checkout, or set "
            "RELGRAV_LIBRARY to the library of this release")


def library_path() -> Path:
    """Path of the loaded shared library (loading it first).

    Returns
    -------
    pathlib.Path

    Raises
    ------
    LibraryNotFound
    """
    load_library()
    assert _library_path is not None  # set by load_library, or it raised
    return _library_path


_P_I = ctypes.POINTER(ctypes.c_int32)
_P_D = ctypes.POINTER(ctypes.c_double)
_SIGNATURES = {
    "TAVINI": [_P_I] * 6 + [_P_I, _P_D, _P_D, _P_D, _P_I],
    "TAVAVA": [_P_I] * 5 + [_P_D] * 4 + [_P_I, _P_D, _P_D, _P_D, _P_I],
    "TAVEDU": [_P_I] * 5 + [_P_D] * 5 + [_P_I],
    "TAVLOE": [_P_I] * 3 + [_P_D] * 6 + [_P_I, _P_I, _P_D, _P_D, _P_I, _P_I],
    "TAVRES": [_P_I, _P_D, _P_I, _P_D, _P_D, _P_I],
    "TAVANA": [_P_I] * 5 + [_P_D] * 4 + [_P_I, _P_D, _P_D] + [_P_D] * 6 + [_P_I],
}


def _has_symbol(lib, name):
    decorated = os.name == "nt" and ctypes.sizeof(ctypes.c_void_p) == 4
    try:
        getattr(lib, f"_{name}@{4 * len(_SIGNATURES[name])}" if decorated else name)
    except AttributeError:
        return False
    return True


def _declare(lib):
    decorated = os.name == "nt" and ctypes.sizeof(ctypes.c_void_p) == 4
    for name, argtypes in _SIGNATURES.items():
        symbol = f"_{name}@{4 * len(argtypes)}" if decorated else name
        fn = getattr(lib, symbol)
        fn.argtypes = argtypes
        fn.restype = None
        setattr(lib, "rg_" + name, fn)


def _raw_function(name, n_args):
    """The routine `name` as a ctypes function of `n_args` plain addresses.

    Only for callers that have checked their arrays themselves (the session):
    a call then costs the conversion of a few integers and nothing else.
    """
    lib = load_library()
    decorated = os.name == "nt" and ctypes.sizeof(ctypes.c_void_p) == 4
    factory = ctypes.WINFUNCTYPE if decorated else ctypes.CFUNCTYPE
    symbol = f"_{name}@{4 * n_args}" if decorated else name
    return factory(None, *([ctypes.c_void_p] * n_args))((symbol, lib))


# The host-side sweeps (one call per pass over the observations), looked for
# beside the loaded library; False until looked for, None when absent.
_SWEEPS_INTERFACE = 2
_sweeps: Any = False


def _sweeps_names():
    if os.name == "nt":
        return []
    return ["librelgrav_sweeps.dylib"] if sys.platform == "darwin" else ["librelgrav_sweeps.so"]


def sweeps() -> Optional[ctypes.CDLL]:
    """The host-side sweeps that lie beside the loaded library, or None.

    The object (built with the library, shipped beside it in the package) has
    one function per pass over the observations; each calls the library's
    routine, whose address it is given, once per observation and writes each
    call's code into its slot.  A library of the user's own build, or a
    platform on which it is not built (Windows), has none beside it: the
    session then loops in the interpreter, with the same calls and results.

    Returns
    -------
    ctypes.CDLL or None
        With the argument types of ``relgrav_sweep_readings``,
        ``relgrav_sweep_model_change``, ``relgrav_sweep_analysis`` and of the
        tables' text, ``relgrav_csv_lines`` and ``relgrav_float_field_room``,
        declared.
    """
    global _sweeps
    with library_lock:
        if _sweeps is not False:
            return _sweeps
        folder = library_path().parent
        found = None
        for name in _sweeps_names():
            path = folder / name
            if not path.is_file():
                continue
            try:
                handle = ctypes.CDLL(str(path))
                handle.relgrav_sweeps_interface.restype = ctypes.c_int32
                handle.relgrav_sweeps_interface.argtypes = []
                if handle.relgrav_sweeps_interface() != _SWEEPS_INTERFACE:
                    continue
                for routine, n_args in (("relgrav_sweep_readings", 14), ("relgrav_sweep_model_change", 11),
                                        ("relgrav_sweep_analysis", 14)):
                    fn = getattr(handle, routine)
                    # The routine's address, the observation count, then the routine's arguments
                    # (the six outputs of the analysis as one m x 6 array).
                    fn.argtypes = [ctypes.c_void_p, ctypes.c_int32] + [ctypes.c_void_p] * n_args
                    fn.restype = None
                handle.relgrav_float_field_room.argtypes = [ctypes.c_int64]
                handle.relgrav_float_field_room.restype = ctypes.c_int64
                handle.relgrav_csv_lines.argtypes = [ctypes.c_int64, ctypes.c_int32] + [ctypes.c_void_p] * 8 + [
                    ctypes.c_void_p, ctypes.c_int64]
                handle.relgrav_csv_lines.restype = ctypes.c_int64
            except (OSError, AttributeError):
                continue
            found = handle
            break
        _sweeps = found
        return found


def _host_text():
    """The host-side object when it lies beside a library that loads, else None."""
    try:
        return sweeps()
    except (LibraryNotFound, LibraryVersionError, OSError):
        return None


def has_host_text() -> bool:
    """True when the host-side object beside the loaded library writes the tables' text
    (:func:`csv_lines`)."""
    return _host_text() is not None


# Cells written per call of the host-side CSV lines (about), and the text's buffer of each
# thread (a buffer kept, not made afresh per call: first writes to new memory are dear).
_CSV_CELLS = 1 << 18
_text_buffers = threading.local()


def _text_buffer(room):
    """This thread's text buffer, of at least room bytes."""
    buffer = getattr(_text_buffers, "text", None)
    if buffer is None or buffer.size < room:
        buffer = _text_buffers.text = np.empty(room, dtype=np.uint8)
    return buffer


_CSV_KINDS = {"float": 0, "text": 1, "indexed": 2}


def csv_lines(columns: list, rows: int) -> Optional[Iterator[str]]:
    """CSV lines of columns given as arrays and texts, from the host-side object, or None.

    Parameters
    ----------
    columns : list of tuples
        One a column, its fields in row order: ``("float", values)`` (a
        one-dimensional float64 array, any stride; each value written as
        the shortest text that reads back to it, as ``repr`` writes it, empty
        for NaN), ``("text", blob, starts)`` (a bytes
        blob of the fields each followed by one byte, ``starts`` the int64
        offsets of the rows' fields, rows + 1 of them) or ``("indexed",
        blob, starts, index)`` (the fields as for text, one per distinct
        value, and an int32 array of the row's field).  Text fields are
        written as they are (quoting is the caller's).
    rows : int

    Returns
    -------
    iterator of bytes or None
        The lines in UTF-8, a block of rows at a time, each line ended by a
        newline; None when no host-side object lies beside a loaded library.
    """
    handle = _host_text()
    if handle is None:
        return None
    return _csv_blocks(handle, columns, rows)


def _strided(values, dtype):
    """A one-dimensional array of dtype whose stride is a positive whole number of elements."""
    values = np.asarray(values, dtype=dtype)
    if values.ndim != 1:
        raise ValueError("a CSV column's values are one-dimensional")
    if values.strides[0] <= 0 or values.strides[0] % values.itemsize:
        values = np.ascontiguousarray(values)
    return values


def _csv_blocks(handle, columns, rows):
    n = len(columns)
    kinds = np.array([_CSV_KINDS[c[0]] for c in columns], dtype=np.int32)
    values = [_strided(c[1], np.float64) if c[0] == "float" else None for c in columns]
    index = [_strided(c[3], np.int32) if c[0] == "indexed" else None for c in columns]
    blobs = [np.frombuffer(c[1], dtype=np.uint8) if c[0] != "float" else None for c in columns]
    starts = [np.ascontiguousarray(c[2], dtype=np.int64) if c[0] != "float" else None for c in columns]
    for c, v, i, s in zip(columns, values, index, starts):
        if (v is not None and len(v) != rows) or (i is not None and len(i) != rows) or (
                c[0] == "text" and len(s) != rows + 1) or (c[0] == "indexed" and len(s) < 1):
            raise ValueError(f"a CSV column of {rows} rows given as {c[0]} of another length")
    # The array (values or indices) a row steps through, and its step in elements.
    stepped = [v if v is not None else i for v, i in zip(values, index)]
    strides = np.array([a.strides[0] // a.itemsize if a is not None else 0 for a in stepped], dtype=np.int64)
    lengths = np.array([b.size if b is not None else 0 for b in blobs], dtype=np.int64)
    texts = np.array([b.ctypes.data if b is not None else 0 for b in blobs], dtype=np.uint64)
    counts = np.array([len(s) - 1 if s is not None else 0 for s in starts], dtype=np.int64)
    longest = [int(np.diff(s).max()) if s is not None and len(s) > 1 else 0 for s in starts]
    step = max(1, _CSV_CELLS // n)
    for a in range(0, rows, step):
        b = min(rows, a + step)
        room = 0
        for c, s, most in zip(columns, starts, longest):
            room += (handle.relgrav_float_field_room(b - a) if c[0] == "float" else
                     int(s[b] - s[a]) if c[0] == "text" else most * (b - a))
        buffer = _text_buffer(room)
        first_values = np.array([v.ctypes.data + a * v.strides[0] if v is not None else 0 for v in values],
                                dtype=np.uint64)
        first_index = np.array([i.ctypes.data + a * i.strides[0] if i is not None else 0 for i in index],
                               dtype=np.uint64)
        first_start = np.array([0 if s is None else s.ctypes.data + 8 * a if c[0] == "text" else s.ctypes.data
                                for c, s in zip(columns, starts)], dtype=np.uint64)
        length = handle.relgrav_csv_lines(b - a, n, kinds.ctypes.data, first_values.ctypes.data, strides.ctypes.data,
                                          texts.ctypes.data, lengths.ctypes.data, first_start.ctypes.data,
                                          counts.ctypes.data, first_index.ctypes.data, buffer.ctypes.data, buffer.size)
        if length < 0:
            raise BindingError(f"the CSV lines of rows {a} to {b - 1} do not fit their columns or their buffer")
        yield buffer[:length].tobytes()


def packed_length(n_named: int, n_constraints: int = 2) -> int:
    """Doubles needed for the packed normal matrix.

    Parameters
    ----------
    n_named : int
        Number of unknowns.
    n_constraints : int
        Datum rows (0, 1 or 2).

    Returns
    -------
    int
        (n + c)(n + c + 1) / 2.
    """
    d = int(n_named) + int(n_constraints)
    return d * (d + 1) // 2


def _i(value):
    value = int(value)
    if not -INT32_MAX - 1 <= value <= INT32_MAX:
        raise BindingError(f"integer argument {value} does not fit in int32")
    return ctypes.c_int32(value)


def _d(value):
    return ctypes.c_double(float(value))


def _array(arr, name, dtype, length, writeable):
    if not isinstance(arr, np.ndarray):
        raise BindingError(f"{name} must be a numpy array of {np.dtype(dtype).name}")
    if arr.dtype != np.dtype(dtype):
        raise BindingError(f"{name} must have dtype {np.dtype(dtype).name}, not {arr.dtype}")
    if arr.ndim != 1 or not arr.flags["C_CONTIGUOUS"]:
        raise BindingError(f"{name} must be a one-dimensional contiguous array")
    if writeable and not arr.flags["WRITEABLE"]:
        raise BindingError(f"{name} must be writeable")
    if length is not None and arr.shape[0] < length:
        raise BindingError(f"{name} has {arr.shape[0]} elements, needs at least {length}")
    ptype = _P_I if np.dtype(dtype) == np.int32 else _P_D
    if arr.shape[0] == 0:
        # The library never touches an element here, but needs a valid address.
        arr = np.zeros(1, dtype=dtype)
    return arr.ctypes.data_as(ptype), arr


def _disjoint(routine, *named):
    """Refuse arrays of one call that share memory where the routine writes.

    Each item is (name, array, written).  The library reads and writes its
    arrays as separate; one array given twice (increments as unknowns, say)
    returns code 0 with wrong values.
    """
    for i, (name_a, a, written_a) in enumerate(named):
        for name_b, b, written_b in named[i + 1:]:
            if (written_a or written_b) and np.shares_memory(a, b):
                raise BindingError(f"{routine}: {name_a} and {name_b} overlap in memory; "
                                   "give each its own array")


def _matrix(arr):
    """The packed matrix must be at least as long as the packedLength given to TAVINI."""
    return _array(arr, "normal_matrix", np.float64, _sizes["packed"], True)


def _n():
    n = _sizes["n"]
    if n is None:
        raise BindingError("no adjustment started: call tavini with mode 0 or 1 first")
    return n


def _check(code, routine):
    code = int(code)
    if code != 0 and code != READING_REJECTED:
        raise _error(code, routine)
    return code


def tavini(mode: int, n_gravity: int, n_offset: int, n_scale: int, n_drift: int, drift_powers: np.ndarray,
           unknowns: np.ndarray, rhs: np.ndarray, normal_matrix: np.ndarray) -> int:
    """TAVINI: start an adjustment (mode 0 or 1) or the next iteration (mode 2).

    Parameters
    ----------
    mode : int
        0: unknowns zero; 1: unknowns hold approximate values; 2: next iteration.
    n_gravity, n_offset, n_scale, n_drift : int
        Sizes of the four groups of unknowns.
    drift_powers : numpy.ndarray of int32, length n
    unknowns, rhs : numpy.ndarray of float64, length n
        Unknowns (mGal, mGal/h^k, dimensionless) and the right-hand side.
    normal_matrix : numpy.ndarray of float64
        Packed; its length is the packedLength given to the library, so it cannot write beyond it.

    Returns
    -------
    int
        0.

    Raises
    ------
    BindingError
        An array of the wrong dtype, shape or length, or a count beyond int32.
    AdjustmentError
        The library returned an error code.
    """
    lib = load_library()
    with library_lock:
        mode = int(mode)
        if mode == 2:
            n = _n()
        else:
            sizes = [int(v) for v in (n_gravity, n_offset, n_scale, n_drift)]
            n = sum(max(v, 0) for v in sizes)
            if n > INT32_MAX:
                raise BindingError("more unknowns than int32 can count")
        pm, normal_matrix = _array(normal_matrix, "normal_matrix", np.float64, None, True)
        if normal_matrix.shape[0] > INT32_MAX:
            raise BindingError("normal_matrix longer than int32 can count")
        if normal_matrix.shape[0] < packed_length(n, 0):
            raise BindingError(f"normal_matrix has {normal_matrix.shape[0]} elements; {n} unknowns need at least "
                               f"{packed_length(n, 0)}, and {packed_length(n, 2)} with both datum rows")
        pd, drift_powers = _array(drift_powers, "drift_powers", np.int32, n, True)
        pu, unknowns = _array(unknowns, "unknowns", np.float64, n, True)
        pr, rhs = _array(rhs, "rhs", np.float64, n, True)
        _disjoint("tavini", ("normal_matrix", normal_matrix, True), ("drift_powers", drift_powers, True),
                  ("unknowns", unknowns, True), ("rhs", rhs, True))
        code = ctypes.c_int32(-1)
        lib.rg_TAVINI(ctypes.byref(_i(mode)), ctypes.byref(_i(n_gravity)), ctypes.byref(_i(n_offset)),
                      ctypes.byref(_i(n_scale)), ctypes.byref(_i(n_drift)),
                      ctypes.byref(_i(normal_matrix.shape[0])), pd, pu, pr, pm, ctypes.byref(code))
        if code.value != 0:
            if mode != 2:
                _sizes["n"] = _sizes["packed"] = None
            raise _error(code.value, "TAVINI")
        _sizes["n"] = n
        _sizes["packed"] = normal_matrix.shape[0]
        return 0


def _descriptor(d):
    g, o, s, di, deg, fixed, t = d
    return [_i(g), _i(o), _i(s), _i(di), _i(deg), _d(fixed), _d(t)]


def tavava(descriptor: Descriptor, reading: float, weight: float, drift_powers: np.ndarray, unknowns: np.ndarray,
           rhs: np.ndarray, normal_matrix: np.ndarray) -> int:
    """TAVAVA: add one reading to the normal equations.

    Parameters
    ----------
    descriptor : tuple
        (gravityIndex, offsetIndex, scaleIndex, driftIndex, driftDegree, fixedGravity mGal, time hours).
    reading : float
        mGal.
    weight : float
        Relative weight.
    drift_powers, unknowns, rhs, normal_matrix : numpy.ndarray
        The arrays given to :func:`tavini`.

    Returns
    -------
    int
        0, or 9 when the reading was rejected (the adjustment goes on).

    Raises
    ------
    BindingError, AdjustmentError
    """
    lib = load_library()
    with library_lock:
        n = _n()
        pd, drift_powers = _array(drift_powers, "drift_powers", np.int32, n, True)
        pu, unknowns = _array(unknowns, "unknowns", np.float64, n, False)
        pr, rhs = _array(rhs, "rhs", np.float64, n, True)
        pm, normal_matrix = _matrix(normal_matrix)
        _disjoint("tavava", ("drift_powers", drift_powers, True), ("unknowns", unknowns, False),
                  ("rhs", rhs, True), ("normal_matrix", normal_matrix, True))
        args = _descriptor(descriptor) + [_d(reading), _d(weight)]
        code = ctypes.c_int32(-1)
        lib.rg_TAVAVA(*[ctypes.byref(a) for a in args], pd, pu, pr, pm, ctypes.byref(code))
        return _check(code.value, "TAVAVA")


def tavedu(descriptor: Descriptor, unknowns: np.ndarray, vector: np.ndarray) -> float:
    """TAVEDU: first-order change of the modelled reading for a change of the unknowns.

    Parameters
    ----------
    descriptor : tuple
        As for :func:`tavava`.
    unknowns, vector : numpy.ndarray of float64, length n
        The unknowns and their change.

    Returns
    -------
    float
        Change of the modelled reading, mGal.

    Raises
    ------
    BindingError, AdjustmentError
    """
    lib = load_library()
    with library_lock:
        n = _n()
        pu, unknowns = _array(unknowns, "unknowns", np.float64, n, False)
        pv, vector = _array(vector, "vector", np.float64, n, False)
        result = ctypes.c_double(0.0)
        code = ctypes.c_int32(-1)
        args = _descriptor(descriptor)
        lib.rg_TAVEDU(*[ctypes.byref(a) for a in args], pu, pv, ctypes.byref(result), ctypes.byref(code))
        _check(code.value, "TAVEDU")
        return result.value


def tavres(unknowns: np.ndarray, index_list: np.ndarray, coefficients: np.ndarray, normal_matrix: np.ndarray) -> int:
    """TAVRES: add the datum row of a free network over the unknowns in `index_list`.

    Parameters
    ----------
    unknowns : numpy.ndarray of float64, length n
    index_list : numpy.ndarray of int32
        1-based indices of the unknowns the row holds.
    coefficients : numpy.ndarray of float64, as long as index_list
        Written by the library.
    normal_matrix : numpy.ndarray of float64

    Returns
    -------
    int
        0.

    Raises
    ------
    BindingError, AdjustmentError
    """
    lib = load_library()
    with library_lock:
        n = _n()
        pu, unknowns = _array(unknowns, "unknowns", np.float64, n, False)
        pi, index_list = _array(index_list, "index_list", np.int32, None, False)
        m = index_list.shape[0]
        pc, coefficients = _array(coefficients, "coefficients", np.float64, m, True)
        pm, normal_matrix = _matrix(normal_matrix)
        if m > 0 and (index_list.min() < 1 or index_list.max() > n):
            raise BindingError(f"index_list entries must lie in 1..{n}")
        _disjoint("tavres", ("unknowns", unknowns, False), ("index_list", index_list, False),
                  ("coefficients", coefficients, True), ("normal_matrix", normal_matrix, True))
        code = ctypes.c_int32(-1)
        lib.rg_TAVRES(ctypes.byref(_i(m)), pu, pi, pc, pm, ctypes.byref(code))
        return _check(code.value, "TAVRES")


def tavloe(normal_matrix: np.ndarray, increments: np.ndarray, std_devs: np.ndarray, unknowns: np.ndarray,
           rhs: np.ndarray, work: np.ndarray, pivot_used: np.ndarray, drift_powers: np.ndarray) -> Dict[str, Any]:
    """TAVLOE: solve, update the unknowns and invert the normal matrix in place.

    Parameters
    ----------
    normal_matrix, increments, std_devs, unknowns, rhs, work : numpy.ndarray of float64
        work needs n + 2 elements, the others n (normal_matrix its packed length).
    pivot_used : numpy.ndarray of int32, length n + 2
    drift_powers : numpy.ndarray of int32, length n

    Returns
    -------
    dict
        unknown_count, constraint_count, reading_count (int), sum_wvv, sigma0 (mGal).

    Raises
    ------
    BindingError
    AdjustmentError
        Code 6 (singular) names the step at which the inversion stopped.
    """
    lib = load_library()
    with library_lock:
        n = _n()
        pm, normal_matrix = _matrix(normal_matrix)
        pinc, increments = _array(increments, "increments", np.float64, n, True)
        psd, std_devs = _array(std_devs, "std_devs", np.float64, n, True)
        pu, unknowns = _array(unknowns, "unknowns", np.float64, n, True)
        pr, rhs = _array(rhs, "rhs", np.float64, n, False)
        # unknownCount + constraintCount never exceeds n + 2.
        pw, work = _array(work, "work", np.float64, n + 2, True)
        pp, pivot_used = _array(pivot_used, "pivot_used", np.int32, n + 2, True)
        pd, drift_powers = _array(drift_powers, "drift_powers", np.int32, n, False)
        _disjoint("tavloe", ("normal_matrix", normal_matrix, True), ("increments", increments, True),
                  ("std_devs", std_devs, True), ("unknowns", unknowns, True), ("rhs", rhs, False),
                  ("work", work, True), ("pivot_used", pivot_used, True), ("drift_powers", drift_powers, False))
        counts = [ctypes.c_int32(0) for _ in range(3)]
        sum_wvv, sigma0 = ctypes.c_double(0.0), ctypes.c_double(0.0)
        code, step = ctypes.c_int32(-1), ctypes.c_int32(0)
        lib.rg_TAVLOE(*[ctypes.byref(c) for c in counts], pm, pinc, psd, pu, pr, pw, pp, pd,
                      ctypes.byref(sum_wvv), ctypes.byref(sigma0), ctypes.byref(code), ctypes.byref(step))
        if code.value != 0:
            detail = f"inversion stopped at step {step.value}" if code.value == 6 else ""
            raise _error(code.value, "TAVLOE", detail)
        return {"unknown_count": counts[0].value, "constraint_count": counts[1].value,
                "reading_count": counts[2].value, "sum_wvv": sum_wvv.value, "sigma0": sigma0.value}


def tavana(descriptor: Descriptor, reading: float, weight: float, drift_powers: np.ndarray, unknowns: np.ndarray,
           normal_matrix: np.ndarray) -> Dict[str, Any]:
    """TAVANA: analyse one reading after the solve.

    Parameters
    ----------
    descriptor : tuple
        As for :func:`tavava`.
    reading, weight : float
    drift_powers, unknowns, normal_matrix : numpy.ndarray

    Returns
    -------
    dict
        drift_sum, misclosure, estimated_error, gravity_effect (mGal), redundancy, normalized_residual
        (in units of the sd of unit weight) and code (0, or 9 for a rejected weight).

    Raises
    ------
    BindingError, AdjustmentError
    """
    lib = load_library()
    with library_lock:
        n = _n()
        pd, drift_powers = _array(drift_powers, "drift_powers", np.int32, n, True)
        pu, unknowns = _array(unknowns, "unknowns", np.float64, n, False)
        pm, normal_matrix = _array(normal_matrix, "normal_matrix", np.float64, _sizes["packed"], False)
        _disjoint("tavana", ("drift_powers", drift_powers, True), ("unknowns", unknowns, False),
                  ("normal_matrix", normal_matrix, False))
        outs = [ctypes.c_double(0.0) for _ in range(6)]
        stored = ctypes.c_int32(-1)
        args = _descriptor(descriptor) + [_d(reading), _d(weight)]
        lib.rg_TAVANA(*[ctypes.byref(a) for a in args], pd, pu, pm,
                      *[ctypes.byref(o) for o in outs], ctypes.byref(stored))
        code = _check(stored.value, "TAVANA")
        keys = ("drift_sum", "misclosure", "redundancy", "normalized_residual", "estimated_error", "gravity_effect")
        result = {k: o.value for k, o in zip(keys, outs)}
        result["code"] = code
        return result
