"""Pausing the cyclic garbage collector while records are built in bulk."""
import contextlib
import gc

__all__ = ["paused"]


@contextlib.contextmanager
def paused():
    """Pause the cyclic garbage collector while a million records are built.

    The records (samples, readings, their results and table rows) hold no reference cycles, but
    building a million of them makes the collector walk the whole growing heap several times over:
    more than half the time of reading such a file.  The collector is switched on again
    afterwards, if it was on.
    """
    was = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if was:
            gc.enable()
