"""High-level survey model: stations, gravimeters, drift segments and readings by name.

Units: gravity values, readings and their standard deviations in mGal; times
are datetimes or hours; the drift polynomial of a segment runs in hours from
the segment's first reading.

Weights.  The library gets relative weights, w = unit_sd**2 / sd**2 for a
reading with a-priori standard deviation sd, where unit_sd (the a-priori
standard deviation of unit weight) defaults to the median sd of the readings.
The weights then lie near 1 whatever unit the data are in, which keeps the
kernel's fixed singularity threshold and the datum rows well scaled.  The
a-posteriori standard deviations do not depend on unit_sd; normalised residuals
are reported in units of the a-priori standard deviation of each reading.
"""
import datetime as _dt
import math
from dataclasses import dataclass, field
from typing import Optional, List

import numpy as np

from . import _binding as lib
from .tables import Table

__all__ = ["Survey", "SurveyError", "ConvergenceError", "Result"]


class SurveyError(ValueError):
    """The survey cannot be adjusted as given (the message says what is missing)."""


class ConvergenceError(RuntimeError):
    """The iteration did not bring the increments below the tolerance."""


@dataclass
class Station:
    name: str
    fixed: Optional[float] = None          # exact known gravity, mGal
    absolute: Optional[float] = None       # absolute gravity, mGal
    absolute_sd: Optional[float] = None    # its standard deviation, mGal
    source: str = ""

    @property
    def kind(self):
        if self.fixed is not None:
            return "fixed"
        if self.absolute is not None:
            return "absolute"
        return "relative"


@dataclass
class Meter:
    name: str
    estimate_scale: bool = False


@dataclass
class Segment:
    name: str
    meter: str
    degree: int = 1
    start: object = None                   # datetime or hours of the first reading


@dataclass
class Reading:
    station: str
    segment: str
    time: object                           # datetime or hours
    value: float                           # mGal
    sd: float                              # a-priori standard deviation, mGal
    samples: int = 1
    source: str = ""                       # "file:line" for messages and reports


def _hours(t, start):
    if isinstance(t, _dt.datetime):
        return (t - start).total_seconds() / 3600.0
    return float(t) - float(start)


class Survey:
    """A relative-gravity survey filled by names; adjust() returns a Result."""

    def __init__(self):
        self.stations = {}
        self.meters = {}
        self.segments = {}
        self.readings: List[Reading] = []
        self.notes = []

    # --- filling ---------------------------------------------------------
    def add_station(self, name):
        return self.stations.setdefault(name, Station(name))

    def fix_station(self, name, gravity):
        st = self.add_station(name)
        st.fixed, st.absolute, st.absolute_sd = float(gravity), None, None
        return st

    def add_absolute(self, name, gravity, sd, source=""):
        if not sd > 0:
            raise SurveyError(f"absolute station {name}: standard deviation must be positive")
        st = self.add_station(name)
        st.fixed, st.absolute, st.absolute_sd, st.source = None, float(gravity), float(sd), source
        return st

    def add_meter(self, name, estimate_scale=False):
        m = self.meters.get(name)
        if m is None:
            m = self.meters[name] = Meter(name, estimate_scale)
        else:
            m.estimate_scale = bool(estimate_scale) or m.estimate_scale
        return m

    def add_segment(self, name, meter, degree=1):
        if not 0 <= int(degree) <= 3:
            raise SurveyError(f"segment {name}: drift degree must be 0 (no drift), 1, 2 or 3, not {degree}")
        if name in self.segments:
            raise SurveyError(f"segment {name} already exists")
        self.add_meter(meter)
        seg = self.segments[name] = Segment(name, meter, int(degree))
        return seg

    def add_reading(self, station, segment, time, value, sd, samples=1, source=""):
        if segment not in self.segments:
            raise SurveyError(f"reading at {station}: unknown segment {segment}")
        if not (math.isfinite(value) and sd > 0 and math.isfinite(sd)):
            raise SurveyError(f"{source or station}: reading and a positive standard deviation are needed")
        self.add_station(station)
        seg = self.segments[segment]
        if seg.start is None or (_hours(time, seg.start) < 0):
            seg.start = time
        r = Reading(station, segment, time, float(value), float(sd), int(samples), source)
        self.readings.append(r)
        return r

    def copy(self):
        import copy
        return copy.deepcopy(self)

    # --- adjustment ------------------------------------------------------
    def adjust(self, tolerance=1e-6, max_iterations=20, threshold=3.0, unit_sd=None,
               leave_out=None, progress=None):
        """Adjust the survey.

        tolerance: largest change (mGal) of any modelled reading or unknown
        value from the last iteration at which the iteration stops.
        threshold: readings whose normalised residual exceeds it are flagged.
        leave_out: name of an absolute station adjusted as an ordinary one;
        the result then compares its adjusted and absolute gravity.
        progress: callable(iteration, largest_change, sigma0) or None.
        """
        with lib.library_lock:
            return _Adjustment(self, tolerance, max_iterations, threshold, unit_sd, leave_out, progress).run()


class _Adjustment:
    def __init__(self, survey, tolerance, max_iterations, threshold, unit_sd, leave_out, progress):
        self.s = survey
        self.tol = float(tolerance)
        self.max_it = int(max_iterations)
        self.threshold = float(threshold)
        self.progress = progress
        self.leave_out = leave_out
        self.unit_sd = unit_sd
        self.notes = list(survey.notes)

    def _kind(self, st):
        if self.leave_out is not None and st.name == self.leave_out:
            return "relative"
        return st.kind

    def layout(self):
        s = self.s
        if not s.readings:
            raise SurveyError("the survey has no readings")
        if self.leave_out is not None:
            st = s.stations.get(self.leave_out)
            if st is None or st.absolute is None:
                raise SurveyError(f"--leave-out {self.leave_out}: not an absolute station of the survey")
        used = {}
        for r in s.readings:
            used.setdefault(r.station, None)
        for name, st in s.stations.items():
            if name not in used and st.kind != "relative":
                self.notes.append(f"station {name} has a known value but no readings; not used")
        self.station_names = list(used)
        self.gravity_index = {}
        for name in self.station_names:
            if self._kind(s.stations[name]) != "fixed":
                self.gravity_index[name] = len(self.gravity_index) + 1
        seg_used = {}
        for r in s.readings:
            seg_used.setdefault(r.segment, None)
        self.segment_names = list(seg_used)
        self.offset_index = {n: i + 1 for i, n in enumerate(self.segment_names)}
        meters = []
        for n in self.segment_names:
            m = s.segments[n].meter
            if m not in meters:
                meters.append(m)
        self.meter_names = meters
        self.scale_index = {}
        for m in meters:
            if s.meters[m].estimate_scale:
                self.scale_index[m] = len(self.scale_index) + 1
        self.drift_index = {}
        k = 1
        for n in self.segment_names:
            self.drift_index[n] = k if s.segments[n].degree else 0
            k += s.segments[n].degree
        self.ng, self.no, self.ns, self.nd = len(self.gravity_index), len(self.offset_index), len(self.scale_index), k - 1
        self.n = self.ng + self.no + self.ns + self.nd
        self.known = [n for n in self.station_names if self._kind(s.stations[n]) != "relative"]
        self.free = not self.known

    def check_datum(self):
        """Every connected part of the network tied to the datum; two known values per estimated scale."""
        s = self.s
        parent = {}

        def find(x):
            parent.setdefault(x, x)
            while parent[x] != x:
                parent[x] = parent[parent[x]]
                x = parent[x]
            return x

        for r in s.readings:
            a, b = find(("st", r.station)), find(("seg", r.segment))
            if a != b:
                parent[a] = b
        parts = {}
        for node in list(parent):
            parts.setdefault(find(node), []).append(node)
        known = set(self.known)
        untied = []
        for nodes in parts.values():
            stations = sorted(n for k, n in nodes if k == "st")
            if not known.intersection(stations):
                untied.append(stations)
        if self.free:
            if len(parts) > 1:
                raise SurveyError(
                    f"the network falls into {len(parts)} unconnected parts and has no fixed or absolute "
                    "station; a free network needs a single part: "
                    + "; ".join(", ".join(p) for p in sorted(untied)))
            if self.ns:
                raise SurveyError(
                    "scale corrections are estimated (meters " + ", ".join(self.scale_index)
                    + ") but the survey has no fixed or absolute station: two known values are needed")
            self.notes.append("free network: datum is the mean of the approximate station values")
        elif untied:
            raise SurveyError(
                "these stations are not connected by readings to any fixed or absolute station: "
                + "; ".join(", ".join(p) for p in sorted(untied)))
        for m in self.scale_index:
            reach = set()
            for nodes in parts.values():
                if any(k == "seg" and s.segments[n].meter == m for k, n in nodes):
                    reach.update(n for k, n in nodes if k == "st" and n in known)
            if len(reach) < 2:
                raise SurveyError(
                    f"meter {m}: its scale correction is estimated, which needs two known values (fixed or "
                    f"absolute stations) among the stations it reads; it has {len(reach)}"
                    + (f" ({', '.join(sorted(reach))})" if reach else ""))
        for seg in self.segment_names:
            sg = s.segments[seg]
            times = {_hours(r.time, sg.start) for r in s.readings if r.segment == seg}
            if len(times) < sg.degree + 1:
                raise SurveyError(
                    f"segment {seg}: its offset and drift of degree {sg.degree} need readings at "
                    f"{sg.degree + 1} different times at least; it has {len(times)}")
        n_obs = len(s.readings) + sum(1 for n in self.known if self._kind(s.stations[n]) == "absolute")
        if n_obs < self.n:
            raise SurveyError(f"{n_obs} readings cannot determine {self.n} unknowns")

    def observations(self):
        """(descriptor, reading, weight, label) for every reading and absolute pseudo-reading."""
        s = self.s
        sds = [r.sd for r in s.readings]
        absolute = [n for n in self.known if self._kind(s.stations[n]) == "absolute"]
        if self.unit_sd is None:
            self.unit_sd = float(np.median(sds))
        u2 = self.unit_sd ** 2
        obs = []
        for r in s.readings:
            st = s.stations[r.station]
            seg = s.segments[r.segment]
            gi = self.gravity_index.get(r.station, 0)
            fixed = st.fixed if gi == 0 else 0.0
            t = _hours(r.time, seg.start)
            desc = (gi, self.offset_index[r.segment], self.scale_index.get(seg.meter, 0),
                    self.drift_index[r.segment], max(seg.degree, 1), fixed, t)
            obs.append((desc, r.value, u2 / r.sd ** 2, r))
        for name in absolute:
            st = s.stations[name]
            desc = (self.gravity_index[name], 0, 0, 0, 1, 0.0, 0.0)
            obs.append((desc, st.absolute, u2 / st.absolute_sd ** 2, name))
        return obs

    def approximate(self, obs):
        """Approximate values: offsets and station values carried along the readings from the datum."""
        s = self.s
        x = np.zeros(self.n)
        g = {}
        for n in self.known:
            st = s.stations[n]
            g[n] = st.fixed if st.fixed is not None else st.absolute
        if not g:
            g[s.readings[0].station] = s.readings[0].value
        off = {}
        while True:
            changed = False
            for seg in self.segment_names:
                if seg in off:
                    continue
                ties = [g[r.station] - r.value for r in s.readings if r.segment == seg and r.station in g]
                if ties:
                    off[seg] = float(np.mean(ties))
                    changed = True
            for name in self.station_names:
                if name in g:
                    continue
                vals = [r.value + off[r.segment] for r in s.readings if r.station == name and r.segment in off]
                if vals:
                    g[name] = float(np.mean(vals))
                    changed = True
            if not changed:
                break
        for name, i in self.gravity_index.items():
            x[i - 1] = g.get(name, 0.0)
        for seg, i in self.offset_index.items():
            x[self.ng + i - 1] = off.get(seg, 0.0)
        return x

    def names(self):
        out = [f"gravity at {n}" for n in self.gravity_index]
        out += [f"offset of segment {n}" for n in self.offset_index]
        out += [f"scale correction of {m}" for m in self.scale_index]
        for seg in self.segment_names:
            out += [f"drift coefficient {j} of segment {seg}" for j in range(1, self.s.segments[seg].degree + 1)]
        return out

    def check_determined(self, std_devs, info, analysis):
        """A matrix that is singular in exact arithmetic can pass the inversion
        through rounding; it shows as a cofactor that is not positive (a zero
        standard deviation while sigma0 is positive) or a redundancy number
        outside 0..1."""
        bad = []
        if info["sigma0"] > 0.0:
            bad = [name for name, sd in zip(self.names(), std_devs) if not sd > 0.0]
        outside = [a for a in analysis if not -1e-6 <= a["redundancy"] <= 1.0 + 1e-6]
        if bad or outside:
            what = ", ".join(bad[:6]) + (" ..." if len(bad) > 6 else "")
            raise SurveyError(
                "the normal equations are singular: the readings do not determine every unknown"
                + (f" (not determined: {what})" if bad else " (redundancy numbers outside 0..1)"))

    def run(self):
        self.layout()
        self.check_datum()
        obs = self.observations()
        n = self.n
        unknowns = self.approximate(obs)
        drift_powers = np.zeros(n, dtype=np.int32)
        rhs = np.zeros(n)
        n_constraints = 1 if self.free else 0
        matrix = np.zeros(lib.packed_length(n, n_constraints))
        increments, std_devs = np.zeros(n), np.zeros(n)
        work, pivots = np.zeros(n + 2), np.zeros(n + 2, dtype=np.int32)
        grav_list = np.arange(1, self.ng + 1, dtype=np.int32)
        coefficients = np.zeros(max(self.ng, 1))
        change = math.inf
        rejected = []
        for iteration in range(1, self.max_it + 1):
            lib.tavini(1 if iteration == 1 else 2, self.ng, self.no, self.ns, self.nd,
                       drift_powers, unknowns, rhs, matrix)
            rejected = []
            for desc, value, weight, label in obs:
                if lib.tavava(desc, value, weight, drift_powers, unknowns, rhs, matrix) == lib.READING_REJECTED:
                    rejected.append(label)
            if self.free:
                lib.tavres(unknowns, grav_list, coefficients, matrix)
            increments[:] = 0.0
            try:
                info = lib.tavloe(matrix, increments, std_devs, unknowns, rhs, work, pivots, drift_powers)
            except lib.AdjustmentError as exc:
                if exc.code == 6:
                    raise SurveyError(
                        "the normal equations are singular: the readings do not determine every unknown "
                        "(a drift segment with too few distinct readings or revisits for its drift degree, "
                        f"or a station without a tie); {exc}") from exc
                raise
            change = float(np.max(np.abs(increments[: self.ng + self.no]), initial=0.0))
            for desc, value, weight, label in obs:
                change = max(change, abs(lib.tavedu(desc, unknowns, increments)))
            if self.progress:
                self.progress(iteration, change, info["sigma0"])
            if change < self.tol:
                break
        else:
            raise ConvergenceError(
                f"no convergence after {self.max_it} iterations: the largest change of a modelled reading "
                f"was still {change:.3g} mGal (tolerance {self.tol:g})")
        analysis = [lib.tavana(d, v, w, drift_powers, unknowns, matrix) for d, v, w, _ in obs]
        self.check_determined(std_devs, info, analysis)
        return Result(self, obs, unknowns.copy(), std_devs.copy(), info, iteration, analysis, rejected)


class Result:
    """Adjusted survey: station gravity, meters, drift segments, per-reading diagnostics."""

    def __init__(self, adj, obs, x, sd, info, iterations, analysis, rejected):
        s = adj.s
        self.survey = s
        self.iterations = iterations
        self.sigma0 = info["sigma0"]
        self.sum_wvv = info["sum_wvv"]
        self.unit_sd = adj.unit_sd
        self.n_readings = info["reading_count"]
        self.n_unknowns = info["unknown_count"]
        self.n_constraints = info["constraint_count"]
        # The library's degrees of freedom leave the datum rows out; the
        # redundancy of the adjustment counts them.
        self.dof_library = self.n_readings - self.n_unknowns
        self.redundancy = self.n_readings - self.n_unknowns + self.n_constraints
        self.threshold = adj.threshold
        self.notes = list(adj.notes)
        self.rejected = rejected
        self.free_network = adj.free
        self.leave_out = adj.leave_out
        self.x, self.sd = x, sd
        ng, no, ns = adj.ng, adj.no, adj.ns

        self.stations = {}
        for name in adj.station_names:
            st = s.stations[name]
            gi = adj.gravity_index.get(name)
            g, gsd = (st.fixed, 0.0) if gi is None else (x[gi - 1], sd[gi - 1])
            self.stations[name] = {"station": name, "kind": adj._kind(st), "gravity": float(g), "sd": float(gsd),
                                   "absolute": st.absolute, "absolute_sd": st.absolute_sd}
        self.meters = {}
        for m in adj.meter_names:
            i = adj.scale_index.get(m)
            if i is None:
                self.meters[m] = {"meter": m, "scale_correction": 0.0, "sd": 0.0, "calibration": 1.0,
                                  "calibration_sd": 0.0, "estimated": False}
            else:
                v, e = x[ng + no + i - 1], sd[ng + no + i - 1]
                self.meters[m] = {"meter": m, "scale_correction": float(v), "sd": float(e),
                                  "calibration": 1.0 / (1.0 + v), "calibration_sd": float(e / (1.0 + v) ** 2),
                                  "estimated": True}
        self.segments = {}
        for seg in adj.segment_names:
            sg = s.segments[seg]
            i0 = ng + no + ns + adj.drift_index[seg] - 1
            oi = ng + adj.offset_index[seg] - 1
            self.segments[seg] = {"segment": seg, "meter": sg.meter, "degree": sg.degree, "start": sg.start,
                                  "offset": float(x[oi]), "offset_sd": float(sd[oi]),
                                  "drift": [float(v) for v in x[i0:i0 + sg.degree]],
                                  "drift_sd": [float(v) for v in sd[i0:i0 + sg.degree]]}
        self.readings = []
        for (desc, value, weight, label), a in zip(obs, analysis):
            is_abs = not isinstance(label, Reading)
            a_priori = math.sqrt(adj.unit_sd ** 2 / weight)
            nr = a["normalized_residual"] / adj.unit_sd
            rec = {"station": label if is_abs else label.station,
                   "meter": "absolute" if is_abs else s.segments[label.segment].meter,
                   "segment": "" if is_abs else label.segment,
                   "time": None if is_abs else label.time, "hours": desc[6],
                   "reading": value, "sd": a_priori, "samples": 1 if is_abs else label.samples,
                   "drift": a["drift_sum"], "residual": a["misclosure"], "redundancy": a["redundancy"],
                   "normalized_residual": nr, "estimated_error": a["estimated_error"],
                   "gravity_effect": a["gravity_effect"], "flagged": bool(nr > adj.threshold),
                   "rejected": a["code"] == lib.READING_REJECTED,
                   "source": s.stations[label].source if is_abs else label.source}
            self.readings.append(rec)
        self.left_out = None
        if adj.leave_out is not None:
            st = self.stations[adj.leave_out]
            diff = st["gravity"] - st["absolute"]
            self.left_out = {"station": adj.leave_out, "adjusted": st["gravity"], "adjusted_sd": st["sd"],
                             "absolute": st["absolute"], "absolute_sd": st["absolute_sd"], "difference": diff,
                             "difference_sd": math.hypot(st["sd"], st["absolute_sd"])}

    @property
    def flagged(self):
        return [r for r in self.readings if r["flagged"]]

    # --- tables ------------------------------------------------------------
    def station_table(self):
        rows = []
        for st in self.stations.values():
            d = None if st["absolute"] is None else (st["gravity"] - st["absolute"]) * 1000.0
            rows.append((st["station"], st["kind"], st["gravity"], st["sd"] * 1000.0,
                         st["absolute"], None if st["absolute_sd"] is None else st["absolute_sd"] * 1000.0, d))
        return Table("Stations (gravity in mGal, standard deviations and differences in µGal)",
                     ["station", "kind", "gravity", "sd", "absolute", "abs_sd", "adj-abs"], rows,
                     {"gravity": ".4f", "sd": ".1f", "absolute": ".4f", "abs_sd": ".1f", "adj-abs": ".1f"})

    def meter_table(self):
        rows = [(m["meter"], "estimated" if m["estimated"] else "not estimated", m["scale_correction"], m["sd"],
                 m["calibration"], m["calibration_sd"]) for m in self.meters.values()]
        return Table("Meters (reading = (g - offset) * calibration - drift, calibration = 1/(1 + scale correction))",
                     ["meter", "scale", "scale_correction", "sd", "calibration", "calibration_sd"], rows,
                     {"scale_correction": ".6f", "sd": ".6f", "calibration": ".6f", "calibration_sd": ".6f"})

    def segment_table(self):
        rows = []
        for sg in self.segments.values():
            d = sg["drift"] + [None] * (3 - sg["degree"])
            e = sg["drift_sd"] + [None] * (3 - sg["degree"])
            start = sg["start"].isoformat(sep=" ") if isinstance(sg["start"], _dt.datetime) else sg["start"]
            rows.append((sg["segment"], sg["meter"], start, sg["offset"], sg["offset_sd"] * 1000.0,
                         d[0], e[0], d[1], e[1], d[2], e[2]))
        return Table("Drift segments (offset mGal, sd µGal; drift d1 mGal/h, d2 mGal/h², d3 mGal/h³)",
                     ["segment", "meter", "start", "offset", "offset_sd", "d1", "d1_sd", "d2", "d2_sd", "d3", "d3_sd"],
                     rows, {"offset": ".4f", "offset_sd": ".1f", "d1": ".5f", "d1_sd": ".5f", "d2": ".6f",
                            "d2_sd": ".6f", "d3": ".7f", "d3_sd": ".7f"})

    def reading_table(self, only_flagged=False):
        rows = []
        for r in self.readings:
            if only_flagged and not r["flagged"]:
                continue
            t = r["time"].isoformat(sep=" ") if isinstance(r["time"], _dt.datetime) else r["time"]
            rows.append((r["station"], r["meter"], r["segment"], t, r["reading"], r["sd"] * 1000.0,
                         r["residual"] * 1000.0, r["redundancy"], r["normalized_residual"],
                         r["estimated_error"] * 1000.0, r["gravity_effect"] * 1000.0, r["flagged"], r["source"]))
        title = "Flagged readings" if only_flagged else "Readings"
        return Table(f"{title} (reading mGal; sd, residual, estimated error, effect on gravity in µGal; "
                     f"flag: normalised residual above {self.threshold:g})",
                     ["station", "meter", "segment", "time", "reading", "sd", "residual", "redundancy",
                      "norm_res", "est_error", "g_effect", "flag", "source"], rows,
                     {"reading": ".4f", "sd": ".1f", "residual": ".1f", "redundancy": ".3f", "norm_res": ".2f",
                      "est_error": ".1f", "g_effect": ".1f"})

    def summary(self):
        lines = [f"iterations: {self.iterations}",
                 f"readings (with absolute pseudo-readings): {self.n_readings}, unknowns: {self.n_unknowns}, "
                 f"datum rows: {self.n_constraints}",
                 f"degrees of freedom (library: readings - unknowns): {self.dof_library}",
                 f"redundancy (readings - unknowns + datum rows): {self.redundancy}",
                 f"a-priori sd of unit weight: {self.unit_sd * 1000.0:.2f} µGal",
                 f"sigma0 (a-posteriori sd of unit weight): {self.sigma0 * 1000.0:.2f} µGal, "
                 f"a-posteriori / a-priori: {self.sigma0 / self.unit_sd:.3f}",
                 f"flagged readings (normalised residual > {self.threshold:g}): {len(self.flagged)}"]
        if self.rejected:
            lines.append(f"rejected readings (not finite or weight too small): {len(self.rejected)}")
        lines += [f"note: {n}" for n in self.notes]
        return "\n".join(lines)

    def left_out_text(self):
        lo = self.left_out
        if lo is None:
            return ""
        return (f"Left-out absolute station {lo['station']}:\n"
                f"  adjusted  {lo['adjusted']:.4f} mGal ± {lo['adjusted_sd'] * 1000.0:.1f} µGal\n"
                f"  absolute  {lo['absolute']:.4f} mGal ± {lo['absolute_sd'] * 1000.0:.1f} µGal\n"
                f"  adjusted - absolute = {lo['difference'] * 1000.0:+.1f} µGal "
                f"± {lo['difference_sd'] * 1000.0:.1f} µGal")

    def report(self):
        parts = ["relgrav adjustment report", "", self.summary(), "", str(self.station_table()), "",
                 str(self.meter_table()), "", str(self.segment_table()), "",
                 str(self.reading_table(only_flagged=True)) if self.flagged else "No flagged readings."]
        if self.left_out:
            parts += ["", self.left_out_text()]
        return "\n".join(parts) + "\n"

    def to_csv(self, path):
        """Write the station table to path and the other tables beside it (<stem>_meters.csv,
        <stem>_segments.csv, <stem>_readings.csv).  Returns the paths written."""
        from pathlib import Path
        p = Path(path)
        out = [self.station_table().to_csv(p)]
        for name, table in (("meters", self.meter_table()), ("segments", self.segment_table()),
                            ("readings", self.reading_table())):
            out.append(table.to_csv(p.with_name(f"{p.stem}_{name}{p.suffix or '.csv'}")))
        return out
