#!/usr/bin/env python3
"""Write a synthetic survey as one plain CSV file, for the front-end benchmark.

2000 stations, 3 meters up to 100 000 readings and 10 meters above, 30 field
days of 9 hours; one drift segment per meter and day (the nights cut the
segments), the stations read in the order s0 s1 s0 s2 s1 s3 ... so that every
station is read twice in a segment and each line is an occupation of its own.
Readings are true gravity plus a per-segment offset, a quadratic drift in hours
and white noise of 5 µGal; every line gives an sd of 5 µGal.  The first three
stations are the ones the benchmark holds fixed (``--fix``); their true values
are written to ``<csv>.fix``, one ``STATION MGAL`` a line.

usage: front_end_survey.py READINGS OUT.csv [--seed N]
"""
import argparse
import datetime as _dt
import sys

import numpy as np

STATIONS = 2000
DAYS = 30
FIXED = 3


def meters_for(readings):
    """Number of meters of a survey of this size."""
    return 3 if readings <= 100_000 else 10


def write_survey(readings, path, seed=11):
    """Write the survey; returns the true gravity of every station (mGal), by name.

    Parameters
    ----------
    readings : int
        Lines of data (rounded down to whole segments).
    path : str
    seed : int

    Returns
    -------
    dict of str to float
    """
    rng = np.random.default_rng(seed)
    names = np.array([f"S{k:04d}" for k in range(STATIONS)])
    truth = 978000.0 + rng.uniform(0.0, 200.0, STATIONS)
    meters = meters_for(readings)
    per = readings // (meters * DAYS)
    k = np.arange(per)
    # s0 s1 s0 s2 s1 s3 s2 ...: position j of line k in the walk along the stations.
    j = np.where(k % 2 == 1, (k + 1) // 2, np.maximum(k // 2 - 1, 0))
    origin = np.datetime64("2026-03-02T08:00:00")
    with open(path, "w", encoding="ascii", newline="") as fh:
        fh.write("station,meter,time,reading,sd\n")
        for day in range(DAYS):
            for m in range(meters):
                first = ((day * meters + m) * 37) % STATIONS
                station = (first + j) % STATIONS
                hours = 9.0 * k / per
                offset = rng.uniform(-978100.0, -977900.0)
                d1, d2 = rng.normal(0.0, 0.02), rng.normal(0.0, 0.002)
                value = truth[station] + offset + d1 * hours + d2 * hours ** 2 + rng.normal(0.0, 0.005, per)
                when = origin + np.timedelta64(day, "D") + (hours * 3.6e9).astype("timedelta64[us]")
                text = np.datetime_as_string(when.astype("datetime64[s]"), unit="s")
                meter = f"G{m + 1}"
                fh.write("".join(f"{names[s]},{meter},{t},{v:.4f},0.005\n"
                                 for s, t, v in zip(station, text, value)))
    with open(f"{path}.fix", "w", encoding="ascii") as fh:
        fh.write("".join(f"{names[i]} {truth[i]:.4f}\n" for i in range(FIXED)))
    return dict(zip(names.tolist(), truth.tolist()))


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("readings", type=int)
    p.add_argument("out")
    p.add_argument("--seed", type=int, default=11)
    args = p.parse_args(argv)
    write_survey(args.readings, args.out, args.seed)
    return 0


if __name__ == "__main__":
    sys.exit(main())
