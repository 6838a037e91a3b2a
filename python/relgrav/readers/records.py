"""The records the readers return."""
import datetime as _dt
from dataclasses import dataclass
from typing import Optional

__all__ = ["Sample", "Absolute"]


@dataclass
class Sample:
    """One sample of a meter as a file holds it (value and sd in mGal; dial of a Burris meter)."""
    station: str
    meter: str
    time: _dt.datetime
    value: float                  # mGal, earth tide corrected
    sd: Optional[float] = None    # standard deviation the meter gives for the sample, mGal
    source: str = ""              # file:line
    dial: Optional[str] = None    # Burris range dial: a new setting changes the reading offset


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
