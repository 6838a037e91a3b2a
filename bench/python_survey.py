#!/usr/bin/env python3
"""Time of each phase of a large survey adjusted through the Python package.

A survey of 2000 stations read by 3 meters on 30 days (one drift segment per
meter and day, about 1110 readings each: 99 900 readings) is generated with
known gravity, offsets, drift and noise, adjusted, and the seconds of every
phase are printed.  Not run by ctest; run it by hand on a quiet machine:

    RELGRAV_LIBRARY=build/librelgrav.so PYTHONPATH=python /usr/bin/python3 bench/python_survey.py
"""
import argparse
import sys
import time

import numpy as np


def make_survey(relgrav, stations=2000, meters=3, days=30, per_segment=1110, seed=7):
    """The generated survey and the true gravity of its stations (mGal)."""
    rng = np.random.default_rng(seed)
    names = [f"S{k:04d}" for k in range(stations)]
    truth = dict(zip(names, 978000.0 + rng.uniform(0.0, 200.0, stations)))
    s = relgrav.Survey()
    window = per_segment // 2 + 1
    for day in range(days):
        for m in range(meters):
            meter = f"G{m + 1}"
            seg = f"{meter} day {day + 1}"
            s.add_segment(seg, meter, 1)
            first = ((day * meters + m) * (stations // (days * meters // 3 + 1))) % stations
            offset, drift = rng.uniform(-978100.0, -977900.0), rng.normal(0.0, 0.02)
            for k in range(per_segment):
                # s0 s1 s0 s2 s1 s3 s2 ...: every station read twice in the segment.
                j = (k + 1) // 2 if k % 2 else k // 2 - 1 if k else 0
                name = names[(first + max(j, 0)) % stations]
                t = 24.0 * day + 8.0 + 9.0 * k / per_segment
                value = truth[name] + offset + drift * (t - 24.0 * day - 8.0) + rng.normal(0.0, 0.004)
                s.add_reading(name, seg, t, value, 0.005, source=f"{seg}:{k}")
    s.fix_station(names[0], truth[names[0]])
    s.add_absolute(names[stations // 2], truth[names[stations // 2]], 0.010)
    return s, truth


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--stations", type=int, default=2000)
    p.add_argument("--days", type=int, default=30)
    args = p.parse_args()
    import relgrav
    from relgrav.driver import adjust

    t0 = time.perf_counter()
    survey, truth = make_survey(relgrav, stations=args.stations, days=args.days)
    t1 = time.perf_counter()
    print(f"generated {len(survey.readings)} readings, {len(survey.stations)} stations, "
          f"{len(survey.segments)} segments in {t1 - t0:.2f} s (library {relgrav.library_path()})")
    phases = {}
    start = time.perf_counter()
    result = adjust(survey, timings=phases)
    total = time.perf_counter() - start
    print(f"{'phase':<12} {'seconds':>8}")
    for name, seconds in phases.items():
        print(f"{name:<12} {seconds:8.3f}")
    print(f"{'adjust()':<12} {total:8.3f}")
    worst = max(abs(st.gravity - truth[n]) for n, st in result.stations.items())
    print(f"iterations {result.iterations}, unknowns {result.n_unknowns}, sigma0 {result.sigma0 * 1000:.2f} µGal, "
          f"largest error of a station {worst * 1000:.1f} µGal")
    return 0


if __name__ == "__main__":
    sys.exit(main())
