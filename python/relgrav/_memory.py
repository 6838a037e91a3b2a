"""How the command line asks the kernel for the memory of its arrays."""
import os

__all__ = ["advise_small_pages"]


def advise_small_pages() -> bool:
    """Stop numpy from advising huge pages for its large arrays, unless NUMPY_MADVISE_HUGEPAGE says.

    numpy asks for transparent huge pages on every array of 4 MiB and more.  On virtual machines
    whose host backs guest memory page by page, the first touch of such an array costs some 12 ms
    per MiB instead of 0.6: a 2000-station covariance block (32 MB) then takes 0.4 s to fill, and
    a report of a national network seconds.  The run's arrays are used once, in order, so the
    larger pages gain little elsewhere.  A user who sets NUMPY_MADVISE_HUGEPAGE keeps numpy's
    own choice.

    Returns
    -------
    bool
        True when the advice was switched off here.
    """
    if "NUMPY_MADVISE_HUGEPAGE" in os.environ:
        return False
    try:
        from numpy.core import multiarray
    except ImportError:                 # a numpy that moved its core
        return False
    switch = getattr(multiarray, "_set_madvise_hugepage", None)
    if switch is None:
        return False
    switch(False)
    return True
