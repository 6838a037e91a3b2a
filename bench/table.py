#!/usr/bin/env python3
"""Markdown tables of benchmark runs (JSON from --benchmark_out).

usage: table.py SINGLE.json [THREADS.json]

SINGLE: a run of the default build with the OpenBLAS peers; THREADS: a run of
the RELGRAV_THREADS build.  Every ratio is taken within one run: the
inversion against each peer from SINGLE, the 8-thread speed-up from THREADS.
"""
import json
import re
import sys


def load(path):
    rows, other = {}, []
    for b in json.load(open(path))["benchmarks"]:
        if b.get("error_occurred"):
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        ms = b["real_time"] * scale
        m = re.match(r"([^/]+)/(definite|bordered)/(\d+)", b["name"])
        if m:
            rows.setdefault((m.group(2), int(m.group(3))), {})[m.group(1)] = (ms, b.get("Gflop"))
        else:
            other.append((b["name"].split("/real_time")[0], b.get("items_per_second"), b.get("Gflop")))
    return rows, other


single, other = load(sys.argv[1])
threads = load(sys.argv[2])[0] if len(sys.argv) > 2 else {}
peak = next((g for name, _, g in other if name == "MulAddPeak"), None)


def cell(entry, key):
    return f"{entry[key][0]:.1f}" if key in entry else "-"


def ratio(entry, a, b):
    return f"{entry[a][0] / entry[b][0]:.2f}" if a in entry and b in entry else "-"


print("| matrix | m | L2INVP ms | GFLOP/s | of peak | TAVLOE ms | dsptrf+dsptri ms | ratio | dsytrf+dsytri ms"
      " | ratio | 1 thread ms | 8 threads ms | speed-up |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for (matrix, m), e in sorted(single.items(), key=lambda k: (k[0][0] != "bordered", k[0][1])):
    g = e.get("Inversion", (0, None))[1]
    gflops = f"{g:.1f}" if g else "-"
    share = f"{100 * g / peak:.0f} %" if g and peak else "-"
    t = threads.get((matrix, m), {})
    print(f"| {matrix} | {m} | {cell(e, 'Inversion')} | {gflops} | {share} | {cell(e, 'Tavloe')}"
          f" | {cell(e, 'Dsptrf+Dsptri')} | {ratio(e, 'Inversion', 'Dsptrf+Dsptri')}"
          f" | {cell(e, 'Dsytrf+Dsytri')} | {ratio(e, 'Inversion', 'Dsytrf+Dsytri')}"
          f" | {cell(t, 'Inversion')} | {cell(t, 'InversionThreads8')} | {ratio(t, 'Inversion', 'InversionThreads8')} |")
print()
print("| benchmark | per second | per call |")
print("|---|---:|---:|")
for name, rate, g in other:
    if name == "MulAddPeak":
        print(f"| {name} (one core, AVX2 mul + add) | {g:.1f} GFLOP/s | - |")
    else:
        print(f"| {name} | {rate:.3g} | {1e9 / rate:.0f} ns |")
