"""The package's release number, which is the project's (CMake) version.

A built package (a wheel, or ``cmake --install``) carries the number in the
generated module ``_release``; a package imported straight from a source
checkout reads it from the checkout's top ``CMakeLists.txt``.  The build of
the package (setup.py) loads this file on its own to learn the number, so it
imports nothing outside the standard library.
"""
import re
from pathlib import Path
from typing import Optional

_PROJECT = re.compile(r"project\(\s*relgrav\s+VERSION\s+(\d+\.\d+\.\d+)\b", re.S)


def project_version(cmakelists: Path) -> Optional[str]:
    """The release number written in a relgrav ``CMakeLists.txt``.

    Parameters
    ----------
    cmakelists : pathlib.Path
        The top ``CMakeLists.txt`` of the library's sources.

    Returns
    -------
    str or None
        ``"major.minor.patch"``, or None when the file is missing or names no
        relgrav project version.
    """
    try:
        text = cmakelists.read_text(encoding="utf-8")
    except OSError:
        return None
    m = _PROJECT.search(text)
    return m.group(1) if m else None


def package_version() -> str:
    """The release of this package: the built-in number, else the checkout's.

    Returns
    -------
    str
        ``"major.minor.patch"``, or ``"unknown"`` for a bare copy of the
        package folder that is neither built nor inside a checkout.
    """
    try:
        from ._release import VERSION  # type: ignore
        return str(VERSION)
    except ImportError:
        pass
    found = project_version(Path(__file__).resolve().parent.parent.parent / "CMakeLists.txt")
    return found or "unknown"
