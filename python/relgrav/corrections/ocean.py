"""Ocean tide loading on gravity from the BLQ format of the loading services.

A BLQ file holds, per station, the amplitudes and Greenwich phase lags of 11
tidal constituents (M2 S2 N2 K2 K1 O1 P1 Q1 Mf Mm Ssa).  Only the gravity
form is read: the first amplitude row is gravity in the unit the header
declares, the first phase row its phase in degrees (lag positive).  The
displacement form (radial, west, south in metres) carries no gravity and is
refused.

Sign convention
---------------
:func:`ocean_loading` returns the **correction to add** to readings, in mGal.
The loading value is turned into the effect on observed (downward) gravity
with the header's statement "gravity is defined positive upwards" or
"... downwards": an upward-positive value lowers the reading, so the
correction is the value itself; a downward-positive value gives its negative.
"""
import re
from dataclasses import dataclass
from typing import Dict, Optional, Tuple

import numpy as np

from .._types import PathLike, Times
from ..errors import InputFileError
from ..textinput import open_text
from ._time import as_utc, centuries_1900, mean_longitudes, ut_hours
from .tide import unit_factor

__all__ = ["CONSTITUENTS", "OceanLoading", "read_blq", "ocean_loading"]

CONSTITUENTS = ("M2", "S2", "N2", "K2", "K1", "O1", "P1", "Q1", "Mf", "Mm", "Ssa")

# Doodson multipliers of (tau, s, h, p) and the phase offset in degrees that
# give Schwiderski's astronomical arguments, to which loading services refer
# their Greenwich phase lags.  tau is mean lunar time 15 UT + h - s.
_DOODSON = np.array([
    # tau   s   h   p  offset
    [2, 0, 0, 0, 0.0],     # M2
    [2, 2, -2, 0, 0.0],    # S2
    [2, -1, 0, 1, 0.0],    # N2
    [2, 2, 0, 0, 0.0],     # K2
    [1, 1, 0, 0, 90.0],    # K1
    [1, -1, 0, 0, -90.0],  # O1
    [1, 1, -2, 0, -90.0],  # P1
    [1, -2, 0, 1, -90.0],  # Q1
    [0, 2, 0, 0, 0.0],     # Mf
    [0, 1, 0, -1, 0.0],    # Mm
    [0, 0, 2, 0, 0.0],     # Ssa
])

# Nodal modulation over the 18.6-year cycle: f = f0 + f1 cos N (amplitude
# factor) and u = u1 sin N (phase, degrees), N the longitude of the Moon's
# ascending node; the usual first-order values of Doodson and Schureman.
_NODAL = np.array([
    # f0     f1      u1
    [1.000, -0.037, -2.1],   # M2
    [1.000, 0.000, 0.0],     # S2
    [1.000, -0.037, -2.1],   # N2
    [1.024, 0.286, -17.7],   # K2
    [1.006, 0.115, -8.9],    # K1
    [1.009, 0.187, 10.8],    # O1
    [1.000, 0.000, 0.0],     # P1
    [1.009, 0.187, 10.8],    # Q1
    [1.043, 0.414, -23.7],   # Mf
    [1.000, -0.130, 0.0],    # Mm
    [1.000, 0.000, 0.0],     # Ssa
])


@dataclass(frozen=True)
class OceanLoading:
    """Gravity loading constituents of one station.

    Attributes
    ----------
    station : str
    amplitude_mgal : numpy.ndarray, shape (11,)
        Amplitudes in mGal, in the order of :data:`CONSTITUENTS`.
    phase_deg : numpy.ndarray, shape (11,)
        Greenwich phase lags in degrees (lag positive).
    sign : float
        +1 when the file defines gravity positive upwards, -1 when downwards:
        the factor that turns the harmonic sum into a correction to add.
    """
    station: str
    amplitude_mgal: np.ndarray
    phase_deg: np.ndarray
    sign: float


_NUMBER_ROW = re.compile(r"^[\s+\-.0-9eE]+$")


def _numbers(text):
    if not _NUMBER_ROW.match(text):
        return None
    try:
        values = [float(x) for x in text.split()]
    except ValueError:
        return None
    return values if len(values) == len(CONSTITUENTS) else None


def read_blq(path: PathLike, positive: Optional[str] = None) -> Dict[str, "OceanLoading"]:
    """Read the gravity form of a BLQ ocean loading file.

    Parameters
    ----------
    path : str or path-like
    positive : {None, "up", "down"}
        Sign convention of the gravity values when the header does not state
        it ("Gravity is defined positive upwards/downwards"); a header that
        states it overrides nothing: a conflicting value is an error.

    Returns
    -------
    dict of str to OceanLoading
        Keyed by station name as written in the file.

    Raises
    ------
    InputFileError
        Displacement form, no gravity unit, no sign convention, a row count
        other than 2 or 6, a malformed number row or a duplicate station.
    """
    lines = open_text(path).lines

    header, blocks, current = [], [], None
    for lineno, line in enumerate(lines, 1):
        text = line.strip()
        if not text:
            continue
        if text.startswith("$$"):
            if current is None:
                header.append((lineno, text[2:].strip()))
            else:
                current["notes"].append(text[2:].strip())
            continue
        row = _numbers(text)
        if row is None:
            if len(text.split()) == len(CONSTITUENTS):
                raise InputFileError(path, "row of 11 values holds a non-number", line=lineno)
            current = {"name": text, "line": lineno, "rows": [], "notes": []}
            blocks.append(current)
        elif current is None:
            raise InputFileError(path, "number row before any station name", line=lineno)
        else:
            current["rows"].append((lineno, row))

    head = " ".join(t for _, t in header).lower()
    sign = _sign_from_header(path, head, positive)
    unit = _unit_from_header(path, head, header)
    scale = unit_factor(unit, path, field="AMPLITUDES")

    out = {}
    for b in blocks:
        notes = " ".join(b["notes"]).upper()
        nrows = len(b["rows"])
        if re.search(r"\bRADI\w*\s+TANG", notes) or (nrows == 6 and "TANGENTL" in head.upper()):
            raise InputFileError(path, "station block is the displacement form (radial, west, south); "
                                       "gravity loading needs the gravity form of the file",
                                 line=b["line"], field=b["name"])
        if nrows not in (2, 6):
            raise InputFileError(path, f"station {b['name']!r} has {nrows} rows of values; the gravity "
                                       "form has 2 (gravity) or 6 (gravity and two tilts)",
                                 line=b["line"], field=b["name"])
        if b["name"] in out:
            raise InputFileError(path, f"station {b['name']!r} appears twice", line=b["line"])
        amp = np.array(b["rows"][0][1]) * scale
        pha = np.array(b["rows"][nrows // 2][1])
        if (amp < 0).any():
            raise InputFileError(path, "negative amplitude", line=b["rows"][0][0], field=b["name"])
        out[b["name"]] = OceanLoading(b["name"], amp, pha, sign)
    if not out:
        raise InputFileError(path, "no station block found")
    return out


def _sign_from_header(path, head, positive):
    stated = None
    if re.search(r"positive\s+upward", head):
        stated = 1.0
    elif re.search(r"positive\s+downward", head):
        stated = -1.0
    given = {None: None, "up": 1.0, "down": -1.0}
    if positive not in given:
        raise ValueError(f"positive must be None, 'up' or 'down', not {positive!r}")
    if stated is not None and given[positive] is not None and stated != given[positive]:
        raise InputFileError(path, f"header defines gravity positive "
                                   f"{'upwards' if stated > 0 else 'downwards'}, not {positive}")
    if stated is None and given[positive] is None:
        raise InputFileError(path, "header does not say whether gravity is positive upwards or "
                                   "downwards; pass positive='up' or 'down'")
    return stated if stated is not None else given[positive]


def _unit_from_header(path, head, header):
    for lineno, text in header:
        m = re.match(r"amplitudes?\s*\(([^)]*)\)", text, re.IGNORECASE)
        if m:
            first = m.group(1).split("/")[0].strip()
            if first.lower() == "nm":  # "nm/s**2" split at its slash
                first = m.group(1).strip().split()[0]
            if first.lower() in ("m", "mm", "cm"):
                raise InputFileError(path, "amplitudes are displacements in metres (displacement form); "
                                           "gravity loading needs the gravity form of the file",
                                     line=lineno, field="AMPLITUDES")
            return first
    raise InputFileError(path, "header declares no amplitude unit ('AMPLITUDES (unit)')",
                         field="AMPLITUDES")


def astronomical_arguments(times_utc: Times) -> Tuple[np.ndarray, np.ndarray]:
    """Astronomical arguments of the 11 constituents, degrees, shape (n, 11), and the
    longitude of the moon's ascending node N, degrees, shape (n,)."""
    t = as_utc(times_utc)
    T = centuries_1900(t)
    s, h, p, N, _ = mean_longitudes(T)
    tau = 15.0 * ut_hours(t) + h - s
    angles = np.stack([tau, s, h, p], axis=1)
    return angles @ _DOODSON[:, :4].T + _DOODSON[:, 4], N


def ocean_loading(times_utc: Times, loading: "OceanLoading", nodal: bool = True) -> np.ndarray:
    """Ocean loading correction at UTC times.

    Parameters
    ----------
    times_utc : datetime, numpy.datetime64 or array of them
    loading : OceanLoading
        One station of :func:`read_blq`.
    nodal : bool
        Apply the 18.6-year nodal modulation of amplitude and phase (first
        order in the node longitude); without it the sum uses the mean
        amplitudes, which differs by up to about 4 % for M2 and 20 % for O1.

    Returns
    -------
    numpy.ndarray of float
        Correction to add to readings, mGal:
        ``sign * sum_k f_k A_k cos(V_k(t) + u_k - phi_k)``.

    Notes
    -----
    Constituent arguments V_k are Doodson's multiples of mean lunar time and
    the mean longitudes of the Moon, the Sun and the lunar perigee, with the
    phase offsets of Schwiderski's arguments (IERS Conventions 2010, chapter 7,
    section 7.1.2, and its routine for the 11 constituents).  The mean
    longitudes come from the same polynomials as the solid-earth tide.
    """
    V, N = astronomical_arguments(times_utc)
    phase = V - loading.phase_deg
    amp = np.broadcast_to(loading.amplitude_mgal, phase.shape)
    if nodal:
        Nr = np.radians(N)[:, None]
        amp = amp * (_NODAL[:, 0] + _NODAL[:, 1] * np.cos(Nr))
        phase = phase + _NODAL[:, 2] * np.sin(Nr)
    return loading.sign * np.sum(amp * np.cos(np.radians(phase)), axis=1)
