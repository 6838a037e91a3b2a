#!/usr/bin/env python3
"""The benchmark's peer: the same adjustment written directly with scipy.sparse.

Reads the CSV of front_end_survey.py, forms one drift segment per meter and
day, and adjusts station gravity, each segment's offset and its drift
polynomial of the given degree in hours from the segment's first reading, by
weighted least squares (weights 1/sd², the three stations of ``<csv>.fix``
held).  The normal equations are built sparse and solved with spsolve; the
standard deviations come from the dense inverse of the normal matrix scaled by
the a-posteriori sigma0.  Writes ``station,gravity,sd`` (mGal, µGal) to OUT.

With ``--check RELGRAV.csv`` it compares its stations with the station table
of ``relgrav adjust --csv`` and exits 1 when gravity or sd differ by more
than ``--tolerance`` µGal.

usage: scipy_peer.py SURVEY.csv OUT.csv [--degree 2] [--check RELGRAV.csv]
"""
import argparse
import csv
import sys

import numpy as np


def adjust(path, fix_path, degree):
    """Station names, adjusted gravity (mGal) and sd (mGal) of the survey in `path`."""
    import scipy.sparse as sp
    import scipy.sparse.linalg as spla

    data = np.genfromtxt(path, delimiter=",", names=True, dtype=None, encoding="ascii")
    station, meter = data["station"], data["meter"]
    time = data["time"].astype("datetime64[s]")
    value, sd = data["reading"].astype(float), data["sd"].astype(float)
    fixed = dict(line.split() for line in open(fix_path, encoding="ascii"))

    # Segments: a meter's readings until a pause of more than 6 h.
    order = np.lexsort((time, meter))
    station, meter, time, value, sd = station[order], meter[order], time[order], value[order], sd[order]
    step = np.diff(time).astype("timedelta64[s]").astype(float) / 3600.0
    new = np.concatenate(([True], (meter[1:] != meter[:-1]) | (step > 6.0)))
    segment = np.cumsum(new) - 1
    start = time[new][segment]
    hours = (time - start).astype("timedelta64[s]").astype(float) / 3600.0

    names, index = np.unique(station, return_inverse=True)
    held = np.array([n in fixed for n in names])
    known = np.array([float(fixed[n]) if n in fixed else 0.0 for n in names])
    free = np.cumsum(~held) - 1
    n_free = int((~held).sum())
    n_seg = int(segment[-1]) + 1
    per = degree + 1
    n = n_free + per * n_seg

    # reading = g(station) + offset(segment) + sum_k d_k(segment) h^k
    rows = np.arange(value.size)
    y = value - np.where(held[index], known[index], 0.0)
    cols = [np.where(held[index], -1, free[index])]
    vals = [np.ones(value.size)]
    for k in range(per):
        cols.append(n_free + per * segment + k)
        vals.append(hours ** k)
    cols, vals = np.concatenate(cols), np.concatenate(vals)
    r = np.tile(rows, per + 1)
    keep = cols >= 0
    a = sp.csr_matrix((vals[keep], (r[keep], cols[keep])), shape=(value.size, n))
    w = sp.diags(1.0 / sd ** 2)
    normal = (a.T @ w @ a).tocsc()
    solve = spla.factorized(normal)
    x = solve(a.T @ (y / sd ** 2))
    # One step of iterative refinement: gravity and offsets are both near 978 000 mGal and
    # cancel, so the first solve of the normal equations keeps only about 1e-5 mGal.
    x += solve(a.T @ ((y - a @ x) / sd ** 2))
    v = a @ x - y
    dof = value.size - n
    sigma0 = float(np.sqrt(np.sum(v ** 2 / sd ** 2) / dof))
    inverse = np.linalg.inv(normal.toarray())
    gravity = known.copy()
    gravity[~held] = x[:n_free]
    sds = np.zeros(names.size)
    # Scaled as relgrav's default sd mode scales them: by the larger of sigma0 and the a-priori sd
    # of unit weight (1 here, with weights 1 / sd**2).
    sds[~held] = max(sigma0, 1.0) * np.sqrt(np.diag(inverse)[:n_free])
    return names, gravity, sds


def compare(names, gravity, sds, relgrav_csv):
    """Largest difference of gravity and of sd (µGal) against relgrav's station table."""
    theirs = {row["station"]: row for row in csv.DictReader(open(relgrav_csv, encoding="utf-8"))}
    dg = max(abs(g - float(theirs[n]["gravity_mgal"])) * 1000.0 for n, g in zip(names, gravity))
    ds = max(abs(s * 1000.0 - float(theirs[n]["sd_ugal"])) for n, s in zip(names, sds))
    return dg, ds


def main(argv=None):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("survey")
    p.add_argument("out")
    p.add_argument("--degree", type=int, default=2)
    p.add_argument("--check", metavar="RELGRAV.csv")
    p.add_argument("--tolerance", type=float, default=1e-3, help="µGal")
    args = p.parse_args(argv)
    names, gravity, sds = adjust(args.survey, f"{args.survey}.fix", args.degree)
    with open(args.out, "w", encoding="ascii") as fh:
        fh.write("station,gravity,sd\n")
        fh.write("".join(f"{n},{g!r},{s * 1000.0!r}\n" for n, g, s in zip(names, gravity, sds)))
    if args.check:
        dg, ds = compare(names, gravity, sds, args.check)
        print(f"against relgrav: gravity within {dg:.2g} µGal, sd within {ds:.2g} µGal")
        return 0 if max(dg, ds) <= args.tolerance else 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
