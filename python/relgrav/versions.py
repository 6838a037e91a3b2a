"""Releases of the package, of the library it loaded and of what it runs on.

``relgrav --version`` prints :func:`version_text`; a report of a problem
includes :func:`show_versions`.  The library's release and its inversion
kernels are read from the library file, never by calling it.
"""
import importlib
import platform
import sys
from pathlib import Path
from typing import List, Optional, TextIO, Tuple

from ._binding import library_path
from ._identity import read_identity
from ._version import package_version
from .errors import LibraryNotFound, LibraryVersionError

__all__ = ["show_versions", "version_text"]

# The processor's flag (as Linux lists it) that each wide kernel needs.
_KERNEL_FLAGS = {"avx2": "avx2", "avx512": "avx512f"}


def _library_line(refuse_mismatch: bool) -> Tuple[str, Optional[Path]]:
    try:
        path = library_path()
    except LibraryVersionError:
        if refuse_mismatch:
            raise
        return f"library: refused ({sys.exc_info()[1]})", None
    except LibraryNotFound as exc:
        return f"library: not loaded ({str(exc).splitlines()[0]})", None
    identity = read_identity(path) or {}
    return f"library {identity.get('version', 'of unknown release')}: {path}", path


def version_text() -> str:
    """The package's release, the library file it loaded and that file's release.

    Returns
    -------
    str
        Two lines, e.g. ``relgrav 1.0.0`` and
        ``library 1.0.0: /usr/lib/python3/dist-packages/relgrav/librelgrav.so.1``.

    Raises
    ------
    LibraryVersionError
        The library found is of another release than the package.
    """
    return f"relgrav {package_version()}\n{_library_line(refuse_mismatch=True)[0]}"


def _processor_flags() -> Optional[set]:
    """Instruction-set flags of the first processor, as Linux lists them (None elsewhere)."""
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as f:
            for line in f:
                if line.startswith("flags"):
                    return set(line.partition(":")[2].split())
    except OSError:
        pass
    return None


def _kernels(path: Optional[Path]) -> str:
    identity = read_identity(path) if path is not None else None
    if not identity or "kernels" not in identity:
        return "unknown (no library loaded)"
    built = identity["kernels"].split(",")
    flags = _processor_flags()
    if flags is None:
        return f"{', '.join(built)} built in (processor not examined)"
    allowed = [k for k in built if k not in _KERNEL_FLAGS or _KERNEL_FLAGS[k] in flags]
    return f"{', '.join(allowed)} (built in: {', '.join(built)})"


def _module_version(name: str) -> str:
    try:
        module = importlib.import_module(name)
    except ImportError:
        return "not installed"
    return str(getattr(module, "__version__", "installed"))


def show_versions(file: Optional[TextIO] = None) -> None:
    """Print the releases a problem report needs.

    The package and its library (file and release), the interpreter, the
    platform, numpy, scipy, matplotlib and the optional dask (distributed)
    and tqdm, and the inversion kernels that this processor allows among
    those built into the library (the fastest one allowed is used).

    Parameters
    ----------
    file : file-like, optional
        Where to print; standard output by default.

    Examples
    --------
    >>> import relgrav
    >>> relgrav.show_versions()  # doctest: +ELLIPSIS
    relgrav ...
    library ...
    python ...
    numpy: ...
    scipy: ...
    matplotlib: ...
    kernels: baseline...
    """
    library, path = _library_line(refuse_mismatch=False)
    lines: List[str] = [f"relgrav {package_version()}", library,
                        f"python {platform.python_version()}: {sys.executable}",
                        f"platform: {platform.platform()} ({platform.machine()})"]
    for name in ("numpy", "scipy", "matplotlib", "distributed", "tqdm"):
        lines.append(f"{name}: {_module_version(name)}")
    lines.append(f"kernels: {_kernels(path)}")
    print("\n".join(lines), file=file if file is not None else sys.stdout)
