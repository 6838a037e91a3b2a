"""The records the readers return."""
import datetime as _dt
from dataclasses import dataclass
from typing import Optional
__all__ = ["Sample", "Absolute", "UTC", "LOCAL", "NOT_STATED"]

# What a file says about its clock.
UTC, LOCAL, NOT_STATED = "UTC", "local", "not stated"


@dataclass
class Sample:
    """One sample of a meter as a file holds it (value and sd in mGal; dial of a Burris meter).

    Besides the reading, a sample carries what its file says about it: the
    clock (``time_zone`` UTC, local with ``utc_offset_h`` hours ahead of UTC,
    or not stated), the meter's earth-tide correction and whether the value
    holds it (None: the file does not say), the instrument height above the
    mark (m), the position, the line or loop, the keep flag and the number of
    rejected cycles (CG-5 REJ).  None wherever the file carries nothing.
    """
    station: str
    meter: str
    time: _dt.datetime
    value: float                  # mGal, as the file gives it (earth tide as tide_applied says)
    sd: Optional[float] = None    # standard deviation the meter gives for the sample, mGal
    source: str = ""              # file:line
    dial: Optional[str] = None    # Burris range dial: a new setting changes the reading offset
    time_zone: str = NOT_STATED
    utc_offset_h: Optional[float] = None   # local time minus UTC, hours (time_zone local)
    tide: Optional[float] = None           # the meter's earth-tide correction, mGal (added to the reading)
    tide_applied: Optional[bool] = None
    ocean_load: Optional[float] = None     # the meter's ocean-loading correction the value holds, mGal
    height_m: Optional[float] = None       # instrument above the mark, m
    latitude: Optional[float] = None       # degrees north
    longitude: Optional[float] = None      # degrees east
    elevation_m: Optional[float] = None
    line: Optional[str] = None             # CG-5/CG-6 line, or the loop a file holds
    keep: bool = True
    rejected: Optional[int] = None         # CG-5 REJ: cycles rejected within the sample
    pressure_hpa: Optional[float] = None


@dataclass
class Absolute:
    """An absolute gravity value carried to the reading height (gravity and sd in mGal, heights in cm,
    gradient in µGal/cm)."""
    station: str
    gravity: float                # mGal at the relative meter's reading height
    sd: float                     # total uncertainty, mGal
    date: Optional[_dt.date]
    transfer_height: float        # cm
    gradient: float               # µGal/cm
    reading_height: float         # cm
    source: str = ""
    line: Optional[int] = None    # line of the station name in the report

