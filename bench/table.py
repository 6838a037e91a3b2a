#!/usr/bin/env python3
"""Markdown table of a benchmark run (JSON from --benchmark_out): times of the
inversion, the solve and the OpenBLAS peers per matrix and order, with the
ratios of the inversion to each peer and, from a threads build, its speed-up."""
import json
import re
import sys

rows = {}
other = []
for path in sys.argv[1:]:
    for b in json.load(open(path))["benchmarks"]:
        if b.get("error_occurred"):
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        ms = b["real_time"] * scale
        m = re.match(r"([^/]+)/(definite|bordered)/(\d+)", b["name"])
        if m:
            rows.setdefault((m.group(2), int(m.group(3))), {})[m.group(1)] = (ms, b.get("Gflop"))
        else:
            other.append((b["name"].split("/real_time")[0], b.get("items_per_second"), ms))


def cell(entry, key):
    return f"{entry[key][0]:.1f}" if key in entry else "-"


def ratio(entry, a, b):
    return f"{entry[a][0] / entry[b][0]:.2f}" if a in entry and b in entry else "-"


print("| matrix | m | L2INVP ms | GFLOP/s | TAVLOE ms | dsptrf+dsptri ms | ratio | dsytrf+dsytri ms | ratio"
      " | 8 threads ms | speed-up |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
for (matrix, m), e in sorted(rows.items()):
    gflops = f"{e['Inversion'][1]:.1f}" if "Inversion" in e else "-"
    print(f"| {matrix} | {m} | {cell(e, 'Inversion')} | {gflops} | {cell(e, 'Tavloe')} | {cell(e, 'Dsptrf+Dsptri')}"
          f" | {ratio(e, 'Inversion', 'Dsptrf+Dsptri')} | {cell(e, 'Dsytrf+Dsytri')}"
          f" | {ratio(e, 'Inversion', 'Dsytrf+Dsytri')} | {cell(e, 'InversionThreads8')}"
          f" | {ratio(e, 'Inversion', 'InversionThreads8')} |")
if other:
    print()
    print("| benchmark | per second | time per call |")
    print("|---|---:|---:|")
    for name, rate, ms in other:
        print(f"| {name} | {rate:.3g} | {ms * 1e3:.1f} us |")
