#!/usr/bin/env python3
"""Writes the hand-made seed programs of the fuzz corpus.

Each program is the byte form that harness.cpp decodes: an operation byte
(taken modulo 9) followed by that operation's argument bytes."""
import os

START, NEXT, READING, BURST, DATUM, SOLVE, ANALYSE, MODEL, REPLAY = range(9)
here = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def start(mode, g, o, s, d, packed=0, values=None):
    out = [START, 0 if mode == 0 else 8, g, o, s, d, packed]
    if mode == 1:
        out += values
    return out


def burst(stations, count, meter=None, scale=None, degree=None, drift=None, weight=None):
    out = [BURST, stations - 2, count - 1]
    if meter is not None:
        out.append(meter)
    if scale is not None:
        out += [1, scale]            # odd: with scale correction
    if degree is not None:
        out.append(degree)
    if drift is not None:
        out.append(drift)
    out.append(37)                   # noise
    out += [4, 0] if weight is None else [0, weight]
    return out


def reading(g, o, s, d, degree, fixed, time, value, weight):
    return [READING, g + 1, o + 1, s + 1, d + 1, degree + 1, fixed, time, value, weight]


def next_iteration():
    return [NEXT] + [0] * 16 + [1]


seeds = {
    "network-fixed-station": start(0, 5, 1, 0, 2) + burst(7, 24, 0, None, 1, 0) + [SOLVE]
    + [ANALYSE, 2, ANALYSE, 3, ANALYSE, 6, MODEL, 1] + [0] * 8 + next_iteration() + [REPLAY, SOLVE, ANALYSE, 3],
    "network-free-level-datum": start(0, 4, 1, 0, 1) + burst(4, 20, 0, None, 0, 0) + [DATUM, 0, SOLVE, ANALYSE, 2]
    + next_iteration() + [REPLAY, DATUM, 0, SOLVE],
    "network-free-scale-datum": start(1, 4, 1, 1, 1, 0, [40, 41, 43, 46, 0, 1, 0])
    + burst(4, 22, 0, 0, 0, 0) + [DATUM, 0, SOLVE, ANALYSE, 5],
    "weights-refused-and-accepted": start(0, 2, 1, 0, 1) + burst(4, 8, 0, None, 0, 0)
    + reading(1, 1, 0, 1, 1, 5, 2, 5, 1) + reading(1, 1, 0, 1, 1, 5, 2, 5, 2)
    + reading(1, 1, 0, 1, 1, 5, 2, 5, 3) + reading(1, 1, 0, 1, 1, 5, 2, 5, 4)
    + reading(1, 1, 0, 1, 1, 5, 2, 5, 5) + reading(1, 1, 0, 1, 1, 5, 2, 5, 6)
    + reading(1, 1, 0, 1, 1, 5, 2, 5, 7) + reading(1, 1, 0, 1, 1, 5, 2, 5, 8)
    + reading(1, 1, 0, 1, 1, 19, 2, 5, 0) + reading(1, 1, 0, 1, 1, 5, 20, 5, 0)
    + [SOLVE, ANALYSE, 9, 1, ANALYSE, 17, 5],
    "too-few-readings": start(0, 6, 1, 0, 1) + burst(6, 3, 0, None, 0, 0) + [SOLVE, SOLVE, READING],
    "as-many-constraints-as-unknowns": start(0, 1, 0, 1, 0) + [READING, 2, 1, 2, 1, 0, 5, 5, 5, 0] * 2
    + [DATUM, 0, SOLVE, START, 14],
    "calls-before-start": [READING, 1, 1, 1, 1, 1, 5, 5, 5, 0, DATUM, 0, SOLVE, ANALYSE, 0]
    + [0] * 10 + [MODEL, 0] + [0] * 8 + next_iteration() + start(0, 2, 1, 0, 0),
    "sizes-negative-and-modes": [START, 14, 1, 1, 1, 1, 0, START, 15, 0, 1, 1, 1, 1, 0]
    + [START, 0, 250, 1, 1, 1, 0, START, 0, 1, 1, 1, 249, 0] + start(0, 3, 1, 0, 1) + [READING],
    "packed-length-short": start(0, 5, 1, 0, 2, 4) + burst(7, 12, 0, None, 1, 0) + [SOLVE]
    + start(0, 5, 1, 0, 2, 7, ) + [0] + burst(7, 12, 0, None, 1, 0),
    # Gravity 2 starts as NaN, so every reading of it is refused (code 9), and
    # the level datum lists it: with a fixed station the datum row determines
    # it and NaN plus its increment is the right answer.
    "nan-unknown-fixed-by-datum": start(1, 3, 1, 0, 1, 0, [40, 19, 41, 0, 0])
    + burst(4, 16, 0, None, 0, 0) + [DATUM, 0, SOLVE, ANALYSE, 2],
    # A free network of two stations; gravity 3 starts as NaN, is listed in
    # the datum and observed by no reading: the bordered inversion answers 0
    # for the rank defect.
    "nan-unknown-free-unobserved": start(1, 3, 1, 0, 2, 0, [40, 41, 19, 0, 0, 0])
    + burst(2, 6, 0, None, 0, 0) + [DATUM, 0, SOLVE, ANALYSE, 2],
}

os.makedirs(here, exist_ok=True)
for name, program in seeds.items():
    with open(os.path.join(here, name), "wb") as f:
        f.write(bytes(b & 0xFF for b in program))
print(len(seeds), "seeds written to", here)
