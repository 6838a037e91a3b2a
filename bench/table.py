#!/usr/bin/env python3
"""Markdown tables of benchmark runs (JSON from --benchmark_out).

usage: table.py SINGLE.json [THREADS.json [LONG.json ...]]

SINGLE: a run of the default build on one core, with the OpenBLAS peers on one
thread; THREADS: a run of the RELGRAV_THREADS build on several cores, with the
peers on as many threads and the loaded-machine cases; LONG: further one-thread
runs of the inversion at large orders with order 4000 beside them.  Every
ratio is taken within one run.
"""
import json
import re
import sys


# Memory bandwidth runs (Bandwidth/copy/threads), GB/s read and written.
BANDWIDTH = {}


def bandwidth_rows():
    if not BANDWIDTH:
        return
    print()
    print("| memory, 16 bytes per element and pass | GB/s |")
    print("|---|---:|")
    for name, gb in BANDWIDTH.items():
        _, copy, threads = name.split("/")[:3]
        how = "copied" if copy == "1" else "in place (x + 1)"
        who = "one core" if threads == "1" else "all cores"
        print(f"| {who}, {how} | {gb:.1f} |")


def load(path):
    data = json.load(open(path))
    rows, other = {}, {}
    for b in data["benchmarks"]:
        if b.get("error_occurred"):
            continue
        scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
        ms = b["real_time"] * scale
        m = re.match(r"([^/]+)/(definite|bordered)/(\d+)", b["name"])
        if m:
            peaks = {k: b[k] for k in ("peak256", "peak512") if k in b}
            rows.setdefault((m.group(2), int(m.group(3))), {})[m.group(1)] = (ms, b.get("Gflop"), peaks)
        elif "GB" in b:
            BANDWIDTH[b["name"].split("/real_time")[0]] = b["GB"]
        else:
            other[b["name"].split("/real_time")[0]] = (b.get("items_per_second"), b.get("Gflop"))
    return data.get("context", {}), rows, other


def ms(entry, key):
    return f"{entry[key][0]:.1f}" if key in entry else "-"


def ratio(entry, a, b):
    return f"{entry[a][0] / entry[b][0]:.2f}" if a in entry and b in entry else "-"


def rate(entry, key):
    g = entry.get(key, (0, None))[1]
    return f"{g:.1f}" if g else "-"


def share(entry, key, peak, beside=None):
    """GFLOP/s of entry[key] as a share of the peak measured beside it (the
    counter `beside`, taken on the same core in the same seconds) or, for a
    run without it, of the run's own peak benchmark."""
    if key not in entry:
        return "-"
    g = entry[key][1]
    own = entry[key][2].get(beside) if beside and len(entry[key]) > 2 else None
    peak = own or peak
    return f"{100 * g / peak:.0f} %" if g and peak else "-"


def ordered(rows):
    return sorted(rows.items(), key=lambda k: (k[0][0] != "bordered", k[0][1]))


def machine(context):
    return (f"{context.get('processor', '?')}, {context.get('cores_allowed', '?')} cores allowed, "
            f"AVX-512: {context.get('avx512', '?')}")


context, single, other = load(sys.argv[1])
# The peak of the kernels the run used: separate multiplies and adds of their
# width, measured beside each inversion (or once in the run).
wide = context.get("kernels", "AVX-512" if "avx512f" in context.get("avx512", "") else "AVX2") == "AVX-512"
peak = other.get("MulAddPeak512" if wide else "MulAddPeak", (None, None))[1]
beside = "peak512" if wide else "peak256"
print(f"One core ({machine(context)}, {context.get('kernels', 'widest')} kernels):")
print()
print("| matrix | m | L2INVP ms | GFLOP/s | of peak | TAVLOE ms | TAVLOE of peak | peak beside GFLOP/s"
      " | dsptrf+dsptri ms | ratio | dsytrf+dsytri ms | ratio | dpotrf+dpotri ms | TAVLOE ratio |")
print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")


def beside_rate(e):
    values = [e[k][2][beside] for k in ("Inversion", "Tavloe") if k in e and beside in e[k][2]]
    return f"{max(values):.1f}" if values else "-"


for (matrix, m), e in ordered(single):
    print(f"| {matrix} | {m} | {ms(e, 'Inversion')} | {rate(e, 'Inversion')} | {share(e, 'Inversion', peak, beside)}"
          f" | {ms(e, 'Tavloe')} | {share(e, 'Tavloe', peak, beside)} | {beside_rate(e)}"
          f" | {ms(e, 'Dsptrf+Dsptri')} | {ratio(e, 'Inversion', 'Dsptrf+Dsptri')}"
          f" | {ms(e, 'Dsytrf+Dsytri')} | {ratio(e, 'Inversion', 'Dsytrf+Dsytri')}"
          f" | {ms(e, 'Dpotrf+Dpotri')} | {ratio(e, 'Tavloe', 'Dpotrf+Dpotri')} |")
print()
print("| benchmark | per second | per call |")
print("|---|---:|---:|")
PEAKS = {
    "MulAddPeak": "one core, AVX2 mul + add",
    "FusedPeak": "one core, AVX2 fused multiply-add",
    "MulAddPeak512": "one core, AVX-512 mul + add",
    "FusedPeak512": "one core, AVX-512 fused multiply-add",
    "MulAddPeakAllCores": "all cores at once, AVX2 mul + add",
    "FusedPeakAllCores": "all cores at once, AVX2 fused multiply-add",
    "MulAddPeak512AllCores": "all cores at once, AVX-512 mul + add",
    "FusedPeak512AllCores": "all cores at once, AVX-512 fused multiply-add",
}


def peak_rows(other):
    for name, (items, g) in other.items():
        if name in PEAKS:
            print(f"| {name} ({PEAKS[name]}) | {g:.1f} GFLOP/s | - |")
        elif items:
            print(f"| {name} | {items:.3g} | {1e9 / items:.0f} ns |")


TILE_SHAPES = {0: "8 × 24", 1: "4 × 48", 2: "6 × 32", 3: "8 × 16", 4: "16 × 8 (the sweep's)", 5: "12 × 16"}
TILE_FACTORS = {48: "first level", 480: "second level", 4032: "third level"}
TILE_ROWS = {0: "along the factors", 1: "the same lines", 2: "third level"}


def tile_rows(path):
    """The TileAlone runs of a file (the median of repetitions where there are
    several): GFLOP/s, the share of the peak loop run in alternation with it,
    and that peak."""
    found = {}
    for b in json.load(open(path))["benchmarks"]:
        m = re.match(r"TileAlone/(\d+)/(\d+)/(\d+)/(\d+)/real_time(_median)?$", b["name"])
        if not m or b.get("error_occurred") or b.get("aggregate_name", "median") != "median":
            continue
        key = tuple(int(g) for g in m.groups()[:4])
        if m.group(5) or key not in found:
            found[key] = b
    if not found:
        return
    print()
    print("The AVX-512 sweep tile alone, 96 steps; share of the peak loop run in alternation:")
    print()
    print("| tile | factors from | rows from | GFLOP/s | of peak | peak GFLOP/s |")
    print("|---|---|---|---:|---:|---:|")
    for (shape, columns, event, rows_from), b in sorted(found.items()):
        tile = TILE_SHAPES.get(shape, str(shape)) + (", one pivot column per tile" if event else "")
        print(f"| {tile} | {TILE_FACTORS.get(columns, columns)} | {TILE_ROWS.get(rows_from, rows_from)}"
              f" | {b['Gflop']:.1f} | {100 * b['ofPeak']:.0f} % | {b['peak512']:.1f} |")


peak_rows(other)
tile_rows(sys.argv[1])

if len(sys.argv) > 2:
    context, threads, threads_other = load(sys.argv[2])
    all_peak = threads_other.get("MulAddPeak512AllCores", (None, None))[1]
    print()
    print(f"All cores ({machine(context)}); ratio = relgrav's time / the peer's on as many threads; loaded ="
          " while spinning threads occupy half the cores:")
    print()
    print("| matrix | m | 1 thread ms | all cores ms | speed-up | GFLOP/s | of all-core peak | dsytrf+dsytri ms"
          " | ratio | dpotrf+dpotri ms | ratio | loaded ms | slow-down | dsytrf+dsytri loaded ms | ratio |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for (matrix, m), e in ordered(threads):
        if "InversionAllCores" not in e:
            continue
        print(f"| {matrix} | {m} | {ms(e, 'Inversion')} | {ms(e, 'InversionAllCores')}"
              f" | {ratio(e, 'Inversion', 'InversionAllCores')} | {rate(e, 'InversionAllCores')}"
              f" | {share(e, 'InversionAllCores', all_peak)} | {ms(e, 'Dsytrf+DsytriAllCores')} | {ratio(e, 'InversionAllCores', 'Dsytrf+DsytriAllCores')}"
              f" | {ms(e, 'Dpotrf+DpotriAllCores')} | {ratio(e, 'InversionAllCores', 'Dpotrf+DpotriAllCores')}"
              f" | {ms(e, 'InversionLoaded')} | {ratio(e, 'InversionLoaded', 'InversionAllCores')}"
              f" | {ms(e, 'Dsytrf+DsytriLoaded')} | {ratio(e, 'InversionLoaded', 'Dsytrf+DsytriLoaded')} |")
    if any(name in PEAKS for name in threads_other):
        print()
        print("| benchmark | per second | per call |")
        print("|---|---:|---:|")
        peak_rows({k: v for k, v in threads_other.items() if k in PEAKS})
    bandwidth_rows()
    loads = [("Quarter", "a quarter"), ("", "half"), ("AllButOne", "all but one")]
    if any(("InversionOneLoaded" + k) in e for e in threads.values() for k, _ in loads):
        print()
        print("Loaded: one thread and all cores while spinning threads occupy part of the cores; speed-up ="
              " one thread's time / all cores' time under the same load:")
        print()
        print("| matrix | m | " + " | ".join(f"{n} busy: 1 thread ms | all cores ms | speed-up" for _, n in loads) + " |")
        print("|---|---:|" + "---:|---:|---:|" * len(loads))
        for (matrix, m), e in ordered(threads):
            if not any(("InversionOneLoaded" + k) in e for k, _ in loads):
                continue
            cells = [f"{ms(e, 'InversionOneLoaded' + k)} | {ms(e, 'InversionLoaded' + k)}"
                     f" | {ratio(e, 'InversionOneLoaded' + k, 'InversionLoaded' + k)}" for k, _ in loads]
            print(f"| {matrix} | {m} | " + " | ".join(cells) + " |")

for path in sys.argv[3:]:
    context, rows, other = load(path)
    base = rows.get(("bordered", 4000), {}).get("Inversion", (0, None))[1]
    print()
    print(f"One core, large orders ({machine(context)}); rate against order 4000 of the same run:")
    print()
    print("| matrix | m | L2INVP s | GFLOP/s | of order 4000 |")
    print("|---|---:|---:|---:|---:|")
    for (matrix, m), e in ordered(rows):
        if "Inversion" in e:
            g = e["Inversion"][1]
            print(f"| {matrix} | {m} | {e['Inversion'][0] / 1e3:.1f} | {g:.1f}"
                  f" | {100 * g / base:.0f} % |" if base else f"| {matrix} | {m} | - | - | - |")
