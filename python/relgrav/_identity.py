"""What a relgrav library file says about itself, read from the file.

The library keeps a line of text that is not exported and that nothing calls:
its release, binary interface number and the inversion kernels built into it.
Reading it from the file needs no call into the library, so a library of
another release is recognised before any of its routines runs.
"""
from pathlib import Path
from typing import Dict, Optional

_MARK = b"\0relgrav-library-identity "


def read_identity(path: Path) -> Optional[Dict[str, str]]:
    """The identity text of a library file as a mapping.

    Parameters
    ----------
    path : pathlib.Path
        The shared library file.

    Returns
    -------
    dict or None
        ``{"version": "1.0.0", "abi": "1", "kernels": "baseline,avx2"}``, or
        None when the file carries no identity (a library built before it was
        added, or not a relgrav library) or cannot be read.
    """
    try:
        data = Path(path).read_bytes()
    except OSError:
        return None
    at = data.find(_MARK)
    if at < 0:
        return None
    start = at + len(_MARK)
    end = data.find(b"\0", start, start + 512)
    if end < 0:
        return None
    fields = {}
    for word in data[start:end].decode("ascii", "replace").split():
        key, _, value = word.partition("=")
        fields[key] = value
    return fields if "version" in fields else None
