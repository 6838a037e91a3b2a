"""Corrections and height reductions of the samples, segmenting options, and their command-line options.

Every sample of a file goes through :func:`correct_samples` before the
samples of an occupation are averaged: the earth tide as chosen for its file
(the meter's own, the own Longman tide, or a series from a file), the ocean
loading, the air pressure and the reduction along the vertical gradient from
the instrument height to the station's reference height.  Absolute values are
carried to the same reference height (:func:`absolute_at_reference`).  What
was used is kept in a :class:`ReductionLog` that the report states.
"""
import dataclasses
import datetime as _dt
import os
from dataclasses import dataclass, field
from typing import Dict, Optional

import numpy as np

from .corrections import (FREE_AIR_GRADIENT, height_correction, ocean_loading, pressure_at, pressure_correction,
                          read_blq, read_pressure_csv, read_pressure_tsf, read_stations, read_tide_csv, read_tsf,
                          solid_tide, tide_at)
from .errors import SurveyError
from .plan import TIDE_CHOICES
from .readers import UTC, read_absolute
from .readers.records import SampleColumns, sample_column

__all__ = ["Reductions", "ReductionLog", "StationHeights", "correct_samples", "absolute_at_reference",
           "load_options", "report_section", "TIDE_CHOICES"]


@dataclass
class Reductions:
    """What is done to the samples before they are averaged (units in the names).

    Attributes
    ----------
    tide : str
        ``meter`` (the meter's correction as the file holds it), ``own``
        (Longman's tide at `tide_factor`) or ``file`` (`tide_series`).
    tide_for : dict of str to str
        The choice for single files (path as given), over `tide`.
    tide_factor : float
        Gravimetric factor of the own tide.
    tide_series : tuple or None
        (times, corrections in mGal), as :func:`relgrav.corrections.read_tide_csv` returns.
    utc_offset_h : float or None
        Local time minus UTC, hours, for files whose clock is not stated.
    meter_tide_applied : bool or None
        Whether the readings hold the meter's tide, for files that do not say.
    ocean : dict or None
        BLQ stations (:func:`relgrav.corrections.read_blq`); ``ocean_map``
        names the BLQ station of a survey station (``*`` for all others).
    pressure : str
        ``off``, ``column`` (the files' pressure column) or ``series`` (`pressure_series`, per station or ``*``).
    stations : dict of str to relgrav.corrections.Station
        The station file.
    reading_height_m : float
        Instrument height of readings whose file carries none and whose station the station file gives none.
    reference_height_m : float
        Height above the mark everything is reduced to, where the station file gives none.
    """
    tide: str = "meter"
    tide_for: Dict[str, str] = field(default_factory=dict)
    tide_factor: float = 1.16
    tide_series: Optional[tuple] = None
    tide_source: str = ""
    utc_offset_h: Optional[float] = None
    meter_tide_applied: Optional[bool] = None
    ocean: Optional[dict] = None
    ocean_map: Dict[str, str] = field(default_factory=dict)
    ocean_source: str = ""
    pressure: str = "off"
    pressure_series: Dict[str, tuple] = field(default_factory=dict)
    admittance_ugal_per_hpa: float = -0.3
    stations: Dict[str, object] = field(default_factory=dict)
    station_source: str = ""
    reading_height_m: float = 0.0
    reference_height_m: float = 0.0

    def tide_choice(self, path):
        choice = self.tide_for.get(_key(path), self.tide)
        if choice not in TIDE_CHOICES:
            raise SurveyError(f"{path}: earth tide choice {choice!r} is none of {', '.join(TIDE_CHOICES)}")
        if choice == "file" and self.tide_series is None:
            raise SurveyError(f"{path}: earth tide from a file asked for, but no tide series given")
        return choice

    def reference(self, station):
        st = self.stations.get(station)
        if st is not None and "reference_height_m" in st.given:
            return st.reference_height_m
        return self.reference_height_m


@dataclass
class StationHeights:
    """Heights and gradient used at one station (m, mGal/m)."""
    station: str
    heights_m: tuple
    gradient: float
    gradient_source: str
    reference_m: float


@dataclass
class ReductionLog:
    """What :func:`correct_samples` and :func:`absolute_at_reference` did, for the report."""
    files: list = field(default_factory=list)          # (path, tide choice, clock)
    stations: Dict[str, StationHeights] = field(default_factory=dict)
    ocean: str = ""
    pressure: str = ""
    lines: list = field(default_factory=list)

    @property
    def active(self):
        """True when anything moved a reading: a tide other than the meter's, ocean, pressure, a height."""
        return (any(choice != "meter" for _, choice, _ in self.files) or bool(self.ocean or self.pressure)
                or any(any(h != 0 for h in s.heights_m) or s.reference_m != 0 for s in self.stations.values()))


def _gradients(red, absolutes):
    """Vertical gradient (mGal/m) and its source per station: station file, absolute report, normal."""
    out = {a.station: (a.gradient * 0.1, f"absolute report {a.source}") for a in absolutes}
    for name, st in red.stations.items():
        if "gradient_mgal_per_m" in st.given:
            out[name] = (st.gradient_mgal_per_m, f"station file {red.station_source}")
    return out


def _utc_times(samples, red, path):
    """Reading times as UTC datetime64, from each sample's clock."""
    out = []
    for s in samples:
        if not isinstance(s.time, _dt.datetime):
            raise SurveyError(f"{path}: times are plain hours; tide, ocean loading and pressure need dates")
        if s.time_zone == UTC:
            off = 0.0
        elif s.utc_offset_h is not None:
            off = s.utc_offset_h
        elif red.utc_offset_h is not None:
            off = red.utc_offset_h
        else:
            raise SurveyError(f"{path}: the file does not state whether its times are UTC or local "
                              "(give --utc-offset HOURS, 0 for UTC)")
        out.append(np.datetime64(s.time - _dt.timedelta(hours=off), "ns"))
    return np.array(out, dtype="datetime64[ns]")


def _clock(time_zone, utc_offset_h, red):
    """How a file's clock is read: UTC, local with its offset, or not stated (and taken as `red` says)."""
    if time_zone == UTC:
        return UTC
    if utc_offset_h is not None:
        return f"{time_zone} (UTC{utc_offset_h:+g} h)"
    if red is not None and red.utc_offset_h is not None:
        return f"{time_zone}, taken as UTC{red.utc_offset_h:+g} h"
    return time_zone


def _position(s, red, path):
    """Latitude, longitude and height above sea level: the station file's where it gives them (a CG-5 file
    has one position for the whole survey), else the file's."""
    st = red.stations.get(s.station)

    def pick(column, own):
        return getattr(st, column) if st is not None and column in st.given else own
    return pick("latitude_deg", s.latitude), pick("longitude_deg", s.longitude), pick("elevation_m", s.elevation_m)


def correct_samples(samples, red, path, absolutes=(), log=None):
    """The samples of one file with the corrections of `red` applied to their values.

    Parameters
    ----------
    samples : list of Sample, or relgrav.readers.records.SampleColumns
    red : Reductions
    path : str
        The file, for the tide choice and in messages.
    absolutes : sequence of Absolute
        Read at the mark (for their gradients).
    log : ReductionLog or None
        Filled with what was used.

    Returns
    -------
    list of Sample, or SampleColumns
        New records (columns for columns); value in mGal at the station's reference height.

    Raises
    ------
    SurveyError
        A correction lacks what it needs (the clock, a position, the meter's tide, a pressure).
    InputFileError
        A reading time outside a series.
    """
    if not samples:
        return []
    log = log if log is not None else ReductionLog()
    choice = red.tide_choice(path)
    need_time = choice != "meter" or red.ocean is not None or red.pressure != "off"
    if need_time and isinstance(samples, SampleColumns):
        samples = samples.records()       # the corrections in time go sample by sample
    # The clock is a property of a sample's zone and offset: stated once per kind, not per sample.
    zones_given, offsets_given = sample_column(samples, "time_zone"), sample_column(samples, "utc_offset_h")
    zone_of, offset_of = set(zones_given), set(offsets_given)
    kinds = ([(zone_of.pop(), offset_of.pop())] if len(zone_of) == len(offset_of) == 1 else
             set(zip(zones_given, offsets_given)))
    zones = sorted({_clock(zone, offset, red if need_time else None) for zone, offset in kinds})
    log.files.append((str(path), choice, ", ".join(zones)))
    delta = np.zeros(len(samples))
    t_utc = _utc_times(samples, red, path) if need_time else None
    # Positions only where a correction needs them (the own tide, the pressure).
    pos = [_position(s, red, path) for s in samples] if choice == "own" or red.pressure != "off" else []
    if choice != "meter":
        for s in samples:
            applied = s.tide_applied if s.tide_applied is not None else red.meter_tide_applied
            if applied is None:
                raise SurveyError(f"{s.source}: the file does not say whether its readings hold the meter's "
                                  "earth tide (give --meter-tide-applied yes or no)")
            if applied and s.tide is None:
                raise SurveyError(f"{s.source}: the readings hold the meter's tide but the file gives no "
                                  "tide column to remove it")
        delta -= np.array([s.tide if (s.tide_applied if s.tide_applied is not None else red.meter_tide_applied)
                           else 0.0 for s in samples])
        if choice == "own":
            missing = [s.source for s, (la, lo, _) in zip(samples, pos) if la is None or lo is None]
            if missing:
                raise SurveyError(f"{missing[0]}: the own tide needs the station's latitude and longitude "
                                  "(from the file or the station file)")
            delta += solid_tide(t_utc, np.array([p[0] for p in pos]), np.array([p[1] for p in pos]),
                                np.array([p[2] or 0.0 for p in pos]), red.tide_factor)
        else:
            delta += tide_at(red.tide_series, t_utc, red.tide_source)
    if red.ocean is not None:
        log.ocean = log.ocean or f"ocean loading from {red.ocean_source}"
        # A meter that applied its own loading (CG-6) has it taken out first, so it is not counted twice.
        delta -= np.array([s.ocean_load or 0.0 for s in samples])
        at_station: Dict[str, list] = {}
        for k, s in enumerate(samples):
            at_station.setdefault(s.station, []).append(k)
        for name, idx in at_station.items():
            blq = red.ocean_map.get(name, red.ocean_map.get("*", name))
            if blq not in red.ocean:
                raise SurveyError(f"station {name}: no ocean loading station {blq!r} in {red.ocean_source} "
                                  "(map it with --ocean-station STATION=BLQNAME)")
            delta[idx] += ocean_loading(t_utc[idx], red.ocean[blq])
    if red.pressure != "off":
        log.pressure = log.pressure or (f"air pressure ({red.pressure}), admittance "
                                        f"{red.admittance_ugal_per_hpa:g} µGal/hPa")
        for k, s in enumerate(samples):
            H = pos[k][2]
            if H is None:
                raise SurveyError(f"{s.source}: the pressure correction needs the station's height above sea level")
            if red.pressure == "column":
                if s.pressure_hpa is None:
                    raise SurveyError(f"{s.source}: no pressure in the file's pressure column")
                p = s.pressure_hpa
            else:
                series = red.pressure_series.get(s.station, red.pressure_series.get("*"))
                if series is None:
                    raise SurveyError(f"station {s.station}: no pressure series")
                p = pressure_at(series[:2], t_utc[k:k + 1], series[2])[0]
            delta[k] += pressure_correction(p, H, red.admittance_ugal_per_hpa)[()]
    delta += _height_corrections(samples, red, _gradients(red, absolutes), log)
    if isinstance(samples, SampleColumns):
        if not delta.any():
            return samples
        return samples.with_values([v + d if d != 0 else v for v, d in zip(samples.column("value"), delta.tolist())])
    if not delta.any():
        return list(samples)
    return [dataclasses.replace(s, value=s.value + d) if d != 0 else s for s, d in zip(samples, delta.tolist())]


def _height_corrections(samples, red, grads, log):
    """Correction of every sample from its instrument height to its station's reference height, mGal,
    and the heights, gradient and reference of each station in the log.

    The instrument height is the sample's own, else the station file's, else the default reading
    height; gradient and reference height are the station's.  The corrections are one elementwise
    ``gradient * (reference - height)`` over the whole file.
    """
    names = sample_column(samples, "station")
    given = sample_column(samples, "height_m")
    # The stations in order of first sample, and each sample's station by number.
    number = {n: k for k, n in enumerate(dict.fromkeys(names))}
    code = np.fromiter(map(number.__getitem__, names), np.intp, len(names))
    default, gradient, source, reference = {}, {}, {}, {}
    for name in number:
        st = red.stations.get(name)
        default[name] = (st.instrument_height_m if st is not None and st.instrument_height_m is not None
                         else red.reading_height_m)
        gradient[name], source[name] = grads.get(name, (FREE_AIR_GRADIENT, "normal free-air"))
        reference[name] = red.reference(name)
    if given.count(None) == len(given):
        # No sample gives its height (a file without the column): each station's default.
        heights = _by_station(default, code)
        used = default.items()
    else:
        listed = [h if h is not None else default[n] for n, h in zip(names, given)]
        heights = np.array(listed, dtype=np.float64)
        used = dict.fromkeys(zip(names, listed))
    # Each station's heights in the order they first appear (a dict keeps one of equal values, as the
    # log's tuple does).
    for name, h in used:
        g, src = gradient[name], source[name]
        sh = log.stations.get(name)
        if sh is None:
            log.stations[name] = StationHeights(name, (h,), g, src, reference[name])
        elif h not in sh.heights_m:
            sh.heights_m = tuple(sorted(sh.heights_m + (h,)))
    return height_correction(heights, _by_station(gradient, code), _by_station(reference, code))


def _by_station(values, code):
    """Each sample's value of its station (float64): `values` a dict by station in the order the
    stations are numbered, `code` the number of every sample's station."""
    return np.array(list(values.values()), dtype=np.float64)[code]


def absolute_at_reference(path, red, log=None):
    """An absolute report carried to its station's reference height.

    Parameters
    ----------
    path : str
    red : Reductions
    log : ReductionLog or None

    Returns
    -------
    Absolute
    """
    name = read_absolute(path, 0.0).station
    ref = red.reference(name)
    a = read_absolute(path, ref * 100.0)
    if log is not None and name not in log.stations:
        grad = _gradients(red, [a]).get(name)
        log.stations[name] = StationHeights(name, (), grad[0], grad[1], ref)
    return a


def report_section(result):
    """Lines of the report that state the corrections, heights and gradients used ([] when nothing moved a
    reading).

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    list of str
    """
    log = getattr(result, "reductions", None)
    if log is None or not log.active:
        return []
    out = ["", "Corrections and heights"]
    for path, choice, zone in log.files:
        out.append(f"  {path}: earth tide {choice}, clock {zone}")
    out += [f"  {x}" for x in (log.ocean, log.pressure) if x]
    out.append(f"  {'station':<12} {'instrument height m':>20} {'gradient mGal/m':>16} {'reference m':>12}  gradient from")
    for s in sorted(log.stations.values(), key=lambda s: s.station):
        hs = "-" if not s.heights_m else (f"{s.heights_m[0]:.3f}" if len(s.heights_m) == 1
                                          else f"{s.heights_m[0]:.3f}..{s.heights_m[-1]:.3f}")
        out.append(f"  {s.station:<12} {hs:>20} {s.gradient:>16.4f} {s.reference_m:>12.3f}  {s.gradient_source}")
    return out


def load_options(plan):
    """Keyword arguments of :func:`relgrav.load_survey` for the corrections, heights, loops and samples
    of a plan.

    Parameters
    ----------
    plan : relgrav.plan.Plan

    Raises
    ------
    SurveyError, InputFileError
    """
    red = Reductions(tide=plan.tide, tide_for={_key(f): c for f, c in plan.tide_for}, tide_factor=plan.tide_factor,
                     utc_offset_h=plan.utc_offset, admittance_ugal_per_hpa=plan.admittance,
                     reading_height_m=plan.reading_height / 100.0, reference_height_m=plan.reference_height,
                     pressure=plan.pressure, meter_tide_applied=plan.meter_tide_applied)
    if plan.tide_file:
        red.tide_series, red.tide_source = _tide_series(plan.tide_file, plan.tide_channel, plan.tide_file_holds)
    if plan.ocean_loading:
        red.ocean, red.ocean_source = read_blq(plan.ocean_loading, plan.blq_positive), plan.ocean_loading
        red.ocean_map = dict(x.split("=", 1) for x in plan.ocean_station)
    if plan.pressure_series:
        red.pressure = "series"
        for x in plan.pressure_series:
            name, path = x.split("=", 1)
            red.pressure_series[name] = _pressure_series(path) + (path,)
    if plan.stations:
        red.stations, red.station_source = read_stations(plan.stations), plan.stations
    return {"reductions": red, "segment_by": tuple(plan.segment_by),
            "tares": [(m, _dt.datetime.fromisoformat(t)) for m, t in plan.tare],
            "segment_degrees": dict(plan.segment_degree), "drop_first": plan.drop_first,
            "max_rejected": plan.max_rejected}


def _key(path):
    """A file as the tide choice knows it: its absolute path, however it was spelt."""
    return os.path.abspath(str(path))


def _is_tsf(path):
    with open(path, "r", encoding="utf-8", errors="replace") as fh:
        return fh.read(4096).lstrip().upper().startswith("[TSF-FILE]")


def _tide_series(path, channel, holds):
    if _is_tsf(path):
        ch = int(channel) if channel and channel.isdigit() else channel
        return read_tsf(path, ch, kind=holds), path
    return read_tide_csv(path), path


def _pressure_series(path):
    return read_pressure_tsf(path) if _is_tsf(path) else read_pressure_csv(path)
