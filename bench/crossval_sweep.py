#!/usr/bin/env python3
"""Speed-up of a cross-validation sweep: every absolute station of a national network left out
in turn, in one process, in local worker processes and on a Dask cluster of worker processes.

The network is the survey of bench/python_survey.py (2000 stations, 3 meters on 30 days, about
100 000 readings), written as a CSV survey file, with 50 absolute stations spread over it
(reports with 10 µGal sds, values off the truth by that noise).  Each leave-out is a whole
adjustment of it.  The CSV tables of every way are compared byte for byte.  Not run by ctest;
run it by hand on a quiet machine and state the load:

    RELGRAV_LIBRARY=build/librelgrav.so PYTHONPATH=python /usr/bin/python3 bench/crossval_sweep.py

Options: --workers 4 (local processes and cluster workers), --absolute 50, --stations 2000,
--days 30 (fewer for a quick look).  --threads-library build-threads/librelgrav.so (a build with
-DRELGRAV_THREADS=ON) also times the sweep on the same cores as fewer worker processes, each with
that many library threads (2 processes x 2 threads and 1 x 4 for --workers 4), against the worker
processes of one thread each: which of the two ``--jobs`` should default to.
"""
import argparse
import os
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from python_survey import make_survey  # noqa: E402


def write_network(folder, stations, days, absolute, seed=11):
    """The survey file and the absolute reports of the network; their paths."""
    import relgrav
    survey, truth = make_survey(relgrav, stations=stations, days=days)
    path = os.path.join(folder, "network.csv")
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("station,meter,time,reading,sd\n")
        for r in survey.readings:
            meter = survey.segments[r.segment].meter
            fh.write(f"{r.station},{meter},{r.time!r},{r.value!r},{r.sd!r}\n")
    rng = np.random.default_rng(seed)
    names = sorted(truth)
    reports = []
    for k in range(absolute):
        name = names[(k * len(names)) // absolute + len(names) // (2 * absolute)]
        value = (truth[name] + rng.normal(0.0, 0.010)) * 1000.0          # µGal
        report = os.path.join(folder, f"{name}.project.txt")
        text = (f"Station Data\nName: {name}\nTransfer Height: 0.00 cm\nGradient: -3.000 \u00b5Gal/cm\n\n"
                f"Processing Results\nGravity: {value:.2f} \u00b5Gal\nTotal Uncertainty: 10.00 \u00b5Gal\n")
        with open(report, "w", encoding="latin-1") as fh:
            fh.write(text)
        reports.append(report)
    return path, reports, len(survey.readings)


def load():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def timed(what, fn):
    start = time.perf_counter()
    out = fn()
    seconds = time.perf_counter() - start
    print(f"{what:<48} {seconds:8.1f} s   (load after: {load()})", flush=True)
    return out, seconds


def on_cluster(plan, workers, threads=1, library=None):
    """The sweep on a cluster of `workers` processes of `threads` library threads each, started
    beforehand (not timed); `library` is the library file the workers load."""
    from relgrav.crossval import crossval
    from relgrav.executor import Execution, local_cluster
    before = os.environ.get("RELGRAV_LIBRARY")
    if library is not None:
        os.environ["RELGRAV_LIBRARY"] = os.path.abspath(library)    # the workers inherit it
    try:
        cluster = local_cluster(workers, threads)
    finally:
        if library is not None and before is not None:
            os.environ["RELGRAV_LIBRARY"] = before
    try:
        what = f"sweep on a cluster of {workers} worker{'' if workers == 1 else 's'}" + (
            f" x {threads} threads" if library else "")
        return timed(what, lambda: crossval(plan, Execution(scheduler=cluster.scheduler_address)))
    finally:
        cluster.close()


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--workers", type=int, default=4)
    p.add_argument("--absolute", type=int, default=50)
    p.add_argument("--stations", type=int, default=2000)
    p.add_argument("--days", type=int, default=30)
    p.add_argument("--threads-library", metavar="LIBRARY", help="a library built with -DRELGRAV_THREADS=ON")
    args = p.parse_args()
    from relgrav.crossval import crossval, crossval_table
    from relgrav.executor import Execution
    from relgrav.plan import Plan

    print(f"load average before: {load()} on {os.cpu_count()} cores")
    with tempfile.TemporaryDirectory() as folder:
        (survey, reports, n), _ = timed("writing the network", lambda: write_network(
            folder, args.stations, args.days, args.absolute))
        print(f"{n} readings, {args.stations} stations, {len(reports)} absolute stations")
        plan = Plan.from_options({"files": [survey], "absolute": reports})
        runs = {}
        runs["serial"], serial = timed("sweep in one process", lambda: crossval(plan, Execution(jobs=1)))
        runs["local"], local = timed(f"sweep in {args.workers} local processes",
                                     lambda: crossval(plan, Execution(jobs=args.workers)))
        runs["cluster"], cluster = on_cluster(plan, args.workers)
        times = [("local processes", local, args.workers), ("cluster", cluster, args.workers)]
        if args.threads_library:
            threads = 2
            while threads <= args.workers:
                if args.workers % threads == 0:
                    procs = args.workers // threads
                    name = f"{procs} process{'' if procs == 1 else 'es'} x {threads} threads"
                    runs[name], seconds = on_cluster(plan, args.workers // threads, threads, args.threads_library)
                    times.append((name, seconds, args.workers))
                threads *= 2
    tables = {k: crossval_table(v).to_csv() for k, v in runs.items()}
    same = len(set(tables.values())) == 1
    print(f"tables byte-identical: {same}")
    for name, seconds, cores in times:
        s = serial / seconds
        print(f"speed-up, {name}: {s:.2f} on {cores} cores ({s / cores:.2f} of the cores)")
    print(f"load average after: {load()}")
    cv = runs["serial"]
    print(f"rms of the normalised differences {cv.rms():.2f}, flagged "
          f"{sum(cv.verdict(r) == 'flagged' for r in cv.rows)} of {len(cv.rows)}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
