"""The fields of a result's reading records read a column at a time.

An adjustment's result keeps the fields of its reading records as columns and makes the records
(a million of them for a national survey) only when ``result.readings`` is first read; the tables,
the verdict and the review read the columns without making them.  These functions read a result
whose records are made (or any object with a ``readings`` list) the same way.  The observation
records (``result.observations``) are kept and made the same way.
"""
from operator import attrgetter
from typing import Any, List, Optional

import numpy as np

__all__ = ["reading_column", "reading_array", "reading_records", "reading_times_us", "result_observations"]


def _columns(result) -> Any:
    """The result's columns while its records are not made; None otherwise."""
    state = getattr(result, "__dict__", {})
    return None if "readings" in state else state.get("_reading_columns")


def reading_column(result, name: str) -> list:
    """Field `name` of every record of ``result.readings``, without making the records when they
    are not made yet.  Read it, do not change it."""
    columns = _columns(result)
    if columns is None:
        return list(map(attrgetter(name), result.readings))
    return columns.column(name)


def reading_array(result, name: str) -> np.ndarray:
    """Field `name` (a float field) of every record of ``result.readings`` as a float64 array."""
    columns = _columns(result)
    if columns is None:
        return np.fromiter(map(attrgetter(name), result.readings), np.float64, len(result.readings))
    return columns.array(name)


def reading_records(result, positions) -> List[Any]:
    """The records of ``result.readings`` at `positions` (an iterable of int), making only those."""
    columns = _columns(result)
    if columns is None:
        return list(map(result.readings.__getitem__, positions))
    return list(map(columns.record, positions))


def reading_times_us(result) -> Optional[np.ndarray]:
    """The times of the first records of ``result.readings`` in microseconds since 1970-01-01 (int64)
    when the columns know them (every reading's time a naive datetime, records not yet made); else None."""
    columns = _columns(result)
    return None if columns is None else columns.times_us


def result_observations(result) -> Any:
    """The result's observations without making their records: the columns they are made of (a
    relgrav.layout.Observations, read with observation_column) while ``result.observations`` is
    not made yet; else the records."""
    state = getattr(result, "__dict__", {})
    kept = None if "observations" in state else state.get("_observation_columns")
    return result.observations if kept is None else kept
