"""Many independent runs at once: in this process, in local worker processes, or on a
Dask cluster.

A sweep of leave-outs, a batch of plans or the surveys of a monitoring programme are
whole adjustments that share nothing: each task is one call ``fn(item)`` on one plan,
and the results come back in the order of the items whatever order the workers finish
in.  The library keeps its state per process, so every worker process adjusts on its
own; the scheduling, the restarting of a worker that dies and the retrying of its
task are Dask's (``distributed``).  A task whose worker dies more often than the
scheduler allows fails the run with the task named; no result is ever missing
silently.

The local workers listen on 127.0.0.1 only.  Each one runs the library on
``threads`` threads (``RELGRAV_NUM_THREADS`` of a threaded build; the default build
has one), so that N workers keep N cores busy without oversubscribing them.
"""
from __future__ import annotations

import logging
import os
import sys
import uuid
from dataclasses import dataclass
from typing import Any, Callable, List, Optional, Sequence

from .errors import RelgravError

__all__ = ["Execution", "TaskFailed", "Pool", "usable_cores", "run_all", "local_cluster"]

# A bar is shown only for runs that last longer than this (seconds), and only on a terminal.
PROGRESS_DELAY = 3.0


class TaskFailed(RelgravError):
    """A task could not be run: its worker died more often than the scheduler allows."""


def usable_cores() -> int:
    """The processors this process may run on (a container or taskset may allow fewer than the
    machine has)."""
    try:
        return max(1, len(os.sched_getaffinity(0)))
    except (AttributeError, OSError):
        return max(1, os.cpu_count() or 1)


@dataclass(frozen=True)
class Execution:
    """Where the tasks of a run go.

    Attributes
    ----------
    jobs : int or None
        Local worker processes; None for :func:`usable_cores`; 1 runs every task in this
        process, one after the other.
    scheduler : str or None
        Address of a running Dask scheduler (``tcp://host:8786``); over `jobs` when given.
    threads : int
        Library threads in each local worker process.
    progress : bool
        Show a progress bar on stderr (only when stderr is a terminal and the run lasts longer
        than a few seconds).
    """
    jobs: Optional[int] = None
    scheduler: Optional[str] = None
    threads: int = 1
    progress: bool = True

    def __post_init__(self):
        if self.jobs is not None and not 1 <= self.jobs <= 4096:
            raise RelgravError(f"--jobs {self.jobs}: give 1 to 4096 worker processes")
        if self.scheduler is not None and not self.scheduler.strip():
            raise RelgravError("--scheduler: no address given")

    def workers(self, tasks: int) -> int:
        """Local worker processes for a run of `tasks` tasks (never more than the tasks)."""
        return max(1, min(tasks, self.jobs or usable_cores()))

    def serial(self, tasks: int) -> bool:
        """True when the tasks run in this process."""
        return self.scheduler is None and self.workers(tasks) == 1


class _NoBar:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False

    def update(self, n):
        pass


def _bar(total, desc, enabled):
    if not (enabled and sys.stderr.isatty()):
        return _NoBar()
    try:
        from tqdm import tqdm
    except ImportError:         # the bar is a convenience; without tqdm the run is silent
        return _NoBar()
    return tqdm(total=total, desc=desc, unit="run", file=sys.stderr, delay=PROGRESS_DELAY, leave=False)


def run_all(fn: Callable, items: Sequence, labels: Sequence[str], execution: Execution = Execution(),
            desc: str = "adjusting") -> List:
    """``[fn(item) for item in items]``, the calls spread over the workers of `execution`.

    Parameters
    ----------
    fn : callable
        A module-level function (the workers import it by name); each call is one task.
    items : sequence
        Picklable arguments, one per task (plans).
    labels : sequence of str
        What each task is, for the progress bar and for the message of a task that fails.
    execution : Execution
    desc : str
        The progress bar's label.

    Returns
    -------
    list
        The results in the order of `items`.

    Raises
    ------
    TaskFailed
        A task's worker died more often than the scheduler allows (the task is named).
    Exception
        The first exception a task raised, in the order of the items, as the task raised it.
    """
    items = list(items)
    with Pool(execution, len(items)) as pool:
        return pool.map(fn, items, labels, desc)


class Pool:
    """The workers of one run, opened once for all its tasks: none (the tasks run in this process),
    a local cluster started here, or a client of a running scheduler.

    Opening the pool before the run knows its tasks lets the workers start, and read the run's
    input (:meth:`prepare`), while this process reads it too.

    Parameters
    ----------
    execution : Execution
    tasks : int
        The most tasks the run will have; no more local workers than these are started.

    Examples
    --------
    >>> with Pool(Execution(jobs=1), 3) as pool:
    ...     pool.map(abs, [-1, 2, -3], ["a", "b", "c"])
    [1, 2, 3]
    """

    def __init__(self, execution: Execution, tasks: int):
        self.execution = execution
        self.tasks = max(1, tasks)
        self._cluster: Any = None
        self._client: Any = None
        self._warm: List = []

    def __enter__(self) -> "Pool":
        if self.execution.serial(self.tasks):
            return self
        try:
            from distributed import Client
        except ImportError:
            raise RelgravError("adjusting in worker processes needs Dask's distributed (Debian: python3-distributed); "
                               "--jobs 1 adjusts in this process") from None
        if self.execution.scheduler is None:
            self._cluster = local_cluster(self.execution.workers(self.tasks), self.execution.threads)
        try:
            self._client = Client(self._cluster if self._cluster is not None else self.execution.scheduler)
        except BaseException:
            self.__exit__()
            raise
        return self

    def __exit__(self, *exc):
        client, cluster, self._client, self._cluster, self._warm = self._client, self._cluster, None, None, []
        try:
            if client is not None:
                client.close()
        finally:
            if cluster is not None:
                cluster.close()
        return False

    def prepare(self, fn: Callable, item) -> None:
        """Run ``fn(item)`` once on every worker now, without waiting: the first task of each, such
        as reading an input every task needs (into a cache of the worker process).  Its result and
        any error are dropped; a later task that needs what it made makes it again.  Nothing is done
        when the tasks run in this process."""
        if self._client is None:
            return
        run_id = uuid.uuid4().hex[:12]
        for k, address in enumerate(self._client.scheduler_info()["workers"]):
            self._warm.append(self._client.submit(_quietly, fn, item, key=f"relgrav-prepare-{run_id}-{k}",
                                                  workers=[address], allow_other_workers=True, pure=False))

    def map(self, fn: Callable, items: Sequence, labels: Sequence[str], desc: str = "adjusting") -> List:
        """``[fn(item) for item in items]`` on the pool's workers (:func:`run_all`)."""
        items, labels = list(items), list(labels)
        if len(items) != len(labels):
            raise ValueError("one label per item")
        if not items:
            return []
        with _bar(len(items), desc, self.execution.progress) as bar:
            if self._client is None:
                out = []
                for item in items:
                    out.append(fn(item))
                    bar.update(1)
                return out
            return _gather(self._client, fn, items, labels, bar)


def _quietly(fn, item):
    try:
        fn(item)
    except Exception:       # the task that needs it meets the same error and reports it
        pass


def local_cluster(workers: int, threads: int = 1):
    """A Dask cluster of worker processes on this machine, reachable from it only.

    The scheduler, the workers, their nannies and their HTTP (health and dashboard) servers all
    listen on 127.0.0.1, on ports the system chooses.

    Parameters
    ----------
    workers : int
        Worker processes, one task at a time each.
    threads : int
        Library threads in each worker.

    Returns
    -------
    distributed.LocalCluster
        Close it when done.
    """
    from distributed import LocalCluster
    loopback = "127.0.0.1"
    return LocalCluster(n_workers=workers, threads_per_worker=1, processes=True, host=loopback,
                        dashboard_address=f"{loopback}:0", worker_dashboard_address=f"{loopback}:0",
                        silence_logs=logging.ERROR, env={"RELGRAV_NUM_THREADS": str(threads)})


def _gather(client, fn, items, labels, bar):
    from distributed import as_completed
    from distributed.scheduler import KilledWorker
    run_id = uuid.uuid4().hex[:12]
    keys = [f"relgrav-{run_id}-{k}" for k in range(len(items))]
    futures = client.map(fn, items, key=keys, pure=False)
    for _ in as_completed(futures):
        bar.update(1)
    results = []
    for future, label in zip(futures, labels):
        try:
            results.append(future.result())
        except KilledWorker as exc:
            raise TaskFailed(f"{label}: its worker died while adjusting it, more often than the scheduler "
                             f"retries ({exc})") from None
    return results
