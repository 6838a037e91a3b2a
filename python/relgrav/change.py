"""Gravity change between the surveys of a campaign.

Every survey is adjusted on its own with its own datum; its station values
come here as a :class:`StationValues` record.  For every station in two or
more surveys the change is given against the first survey that holds it and
between successive surveys that hold it.

Standard deviation of a change g_B - g_A at a station
-----------------------------------------------------
Each adjusted value is a relative part (the network's differences) plus the
level that the datum gives the whole survey.

* Independent datums (the two surveys share no datum value): the two values
  are independent and the sds combine in quadrature,
  sd = sqrt(sd_A**2 + sd_B**2).
* The same single datum value (both surveys rest on one and the same
  absolute or fixed value at one station r, and on nothing else): the value
  at r carries the datum's error into every station of both surveys alike,
  and it cancels in the change.  With one datum value the adjusted value at
  r is that value itself, independent of the network's differences, so the
  relative part of station s has the variance
  var(g_s - g_r) = C_ss + C_rr - 2 C_sr = sd_s**2 - sd_r**2.
  The covariance is used where the record carries one, the difference of the
  squared sds otherwise; the change's sd is the quadrature of the two
  relative parts.  The change at r itself is 0 by construction.
* Shared in part, or several shared values: how much of the common error
  cancels depends on each network's geometry and weights and cannot be told
  from the station values.  The sd is then the quadrature of the full sds,
  which leaves the common error in (conservative, since a common datum error
  moves the stations of both surveys the same way), and the note says so.

A change relative to a reference station within each survey,
(g_s - g_ref)_B - (g_s - g_ref)_A, needs no datum at all; its variance in one
survey is C_ss + C_rr - 2 C_sr from that survey's covariance
(:func:`relative_change`).

Units: station values and their sds in mGal, covariances in mGal**2, changes
and their sds in µGal.
"""
import datetime as _dt
import math
from dataclasses import dataclass
from typing import List, Optional, Sequence, TYPE_CHECKING

import numpy as np

from .errors import SurveyError

if TYPE_CHECKING:
    from .tables import Table

__all__ = ["DatumValue", "StationValues", "ChangeRow", "DifferenceRow", "gravity_change",
           "differences_to_reference", "relative_change", "change_table", "AGAINST_FIRST", "SUCCESSIVE"]

AGAINST_FIRST = "against first"
SUCCESSIVE = "successive"


@dataclass(frozen=True)
class DatumValue:
    """One value a survey's datum rests on.

    Attributes
    ----------
    station : str
        The station the value is given for.
    value_id : str
        What identifies the value itself: the absolute report (file and
        date) or ``"fixed"``.  Two surveys share a datum value when both the
        station and the id agree.
    """
    station: str
    value_id: str

    def __str__(self):
        return f"{self.station} ({self.value_id})"


@dataclass
class StationValues:
    """The adjusted station values of one survey.

    Attributes
    ----------
    survey : str
        The survey's name.
    date : datetime.date or datetime.datetime
        When it was made (its first reading); orders the surveys.
    stations : sequence of str
        Station names.
    gravity : numpy.ndarray
        Adjusted gravity, mGal.
    sd : numpy.ndarray
        Its standard deviation, mGal.
    datum : sequence of DatumValue
        The values the survey's datum rests on.  Empty for a free network
        (the change then only has meaning relative to a reference station).
    covariance : numpy.ndarray, optional
        Covariance of the station gravities, mGal**2, rows in the order of
        ``stations``.
    """
    survey: str
    date: object
    stations: Sequence[str]
    gravity: np.ndarray
    sd: np.ndarray
    datum: Sequence[DatumValue] = ()
    covariance: Optional[np.ndarray] = None

    def __post_init__(self):
        self.stations = tuple(self.stations)
        self.gravity = np.asarray(self.gravity, dtype=float)
        self.sd = np.asarray(self.sd, dtype=float)
        self.datum = tuple(self.datum)
        n = len(self.stations)
        if len(set(self.stations)) != n:
            raise SurveyError(f"survey {self.survey}: a station is listed twice")
        if self.gravity.shape != (n,) or self.sd.shape != (n,):
            raise SurveyError(f"survey {self.survey}: {n} stations but {self.gravity.size} values "
                              f"and {self.sd.size} sds")
        if self.covariance is not None:
            self.covariance = np.asarray(self.covariance, dtype=float)
            if self.covariance.shape != (n, n):
                raise SurveyError(f"survey {self.survey}: covariance of shape {self.covariance.shape} "
                                  f"for {n} stations")
        self._pos = {s: k for k, s in enumerate(self.stations)}

    def index(self, station: str) -> Optional[int]:
        """Position of a station, or None."""
        return self._pos.get(station)

    def relative_variance(self, station: str, reference: str) -> float:
        """var(g_station - g_reference), mGal**2: from the covariance where
        there is one, else sd_s**2 - sd_r**2 (valid when ``reference`` is the
        only datum value), never below 0."""
        i, r = self._pos[station], self._pos[reference]
        if self.covariance is not None:
            c = self.covariance
            v = c[i, i] + c[r, r] - 2.0 * c[i, r]
        else:
            v = self.sd[i] ** 2 - self.sd[r] ** 2
        return max(float(v), 0.0)


@dataclass(frozen=True)
class ChangeRow:
    """The change of gravity at a station between two surveys.

    Attributes
    ----------
    station : str
    from_survey, to_survey : str
    from_date, to_date : date or datetime
    change_ugal : float
        g(to) - g(from), µGal.
    sd_ugal : float
        Its standard deviation, µGal.
    kind : str
        ``"against first"`` (from the first survey that holds the station)
        or ``"successive"`` (from the survey before); a pair appears once, so
        the step from the first to the second survey is an "against first"
        row.
    basis : str
        Which datums the two values rest on and how the sd was formed.
    """
    station: str
    from_survey: str
    to_survey: str
    from_date: object
    to_date: object
    change_ugal: float
    sd_ugal: float
    kind: str
    basis: str


def _datum_text(v: StationValues):
    return ", ".join(str(d) for d in v.datum) if v.datum else "no datum value (free network)"


def _pair(a: StationValues, b: StationValues, station, kind) -> ChangeRow:
    i, j = a.index(station), b.index(station)
    change = (b.gravity[j] - a.gravity[i]) * 1000.0
    shared = set(a.datum) & set(b.datum)
    if not shared:
        var = float(a.sd[i] ** 2 + b.sd[j] ** 2)
        basis = (f"independent datums: {a.survey} on {_datum_text(a)}, {b.survey} on {_datum_text(b)}; "
                 "sds in quadrature")
    elif len(set(a.datum)) == 1 and set(a.datum) == set(b.datum) and \
            a.index(a.datum[0].station) is not None and b.index(a.datum[0].station) is not None:
        ref = a.datum[0].station
        var = a.relative_variance(station, ref) + b.relative_variance(station, ref)
        how = "covariance" if a.covariance is not None and b.covariance is not None else "sd of the datum station"
        basis = (f"same datum value {a.datum[0]} in both: its error cancels; "
                 f"sd of the relative parts (from the {how})")
        if station == ref:
            basis += "; datum station, no change observed"
    else:
        var = float(a.sd[i] ** 2 + b.sd[j] ** 2)
        basis = (f"shared datum values {', '.join(sorted(str(d) for d in shared))} "
                 f"({a.survey} on {_datum_text(a)}, {b.survey} on {_datum_text(b)}): "
                 "common error not removed, sds in quadrature (conservative)")
    return ChangeRow(station, a.survey, b.survey, a.date, b.date, float(change),
                     float(math.sqrt(max(var, 0.0)) * 1000.0), kind, basis)


def _ordered(surveys: Sequence[StationValues]):
    names = [s.survey for s in surveys]
    if len(set(names)) != len(names):
        raise SurveyError("two surveys of the campaign have the same name")
    return sorted(surveys, key=lambda s: _sort_key(s.date))


def _sort_key(d):
    if isinstance(d, _dt.datetime):
        return d.replace(tzinfo=None) if d.tzinfo is None else d.astimezone(_dt.timezone.utc).replace(tzinfo=None)
    if isinstance(d, _dt.date):
        return _dt.datetime(d.year, d.month, d.day)
    raise SurveyError(f"survey date {d!r} is not a date")


def _station_order(surveys):
    out, seen = [], set()
    for s in surveys:
        for name in s.stations:
            if name not in seen:
                seen.add(name)
                out.append(name)
    return out


def _pairs_of(surveys, station):
    holding = [s for s in surveys if s.index(station) is not None]
    pairs = [(holding[0], b, AGAINST_FIRST) for b in holding[1:]]
    pairs += [(a, b, SUCCESSIVE) for a, b in zip(holding[1:], holding[2:])]
    return pairs


def gravity_change(surveys: Sequence[StationValues]) -> List[ChangeRow]:
    """The gravity change table of a campaign.

    Parameters
    ----------
    surveys : sequence of StationValues
        One record per survey, in any order (they are ordered by date; equal
        dates keep the order given).

    Returns
    -------
    list of ChangeRow
        For every station in two or more surveys (in order of first
        appearance), first its changes against the first survey that holds
        it, then those between successive surveys from the second on.  See
        the module notes for the sd.
    """
    ordered = _ordered(surveys)
    rows = []
    for station in _station_order(ordered):
        for a, b, kind in _pairs_of(ordered, station):
            rows.append(_pair(a, b, station, kind))
    return rows


@dataclass(frozen=True)
class DifferenceRow:
    """A station's gravity relative to a reference station in one survey.

    Attributes
    ----------
    survey, station, reference : str
    difference_mgal : float
        g(station) - g(reference), mGal.
    sd_ugal : float
        sqrt(C_ss + C_rr - 2 C_sr), µGal.
    """
    survey: str
    station: str
    reference: str
    difference_mgal: float
    sd_ugal: float


def _need_covariance(v: StationValues, reference):
    if v.covariance is None:
        raise SurveyError(f"survey {v.survey}: differences to a reference station need the covariance "
                          "of the station values")
    if v.index(reference) is None:
        raise SurveyError(f"survey {v.survey} has no station {reference!r} to refer to")


def differences_to_reference(values: StationValues, reference: str) -> List[DifferenceRow]:
    """Every station's gravity relative to ``reference`` within one survey,
    with its sd from the covariance (the datum's error is common to both
    and drops out).

    Raises
    ------
    SurveyError
        The record has no covariance or no such station.
    """
    _need_covariance(values, reference)
    r = values.index(reference)
    c = values.covariance
    assert c is not None  # checked by _need_covariance
    rows = []
    for k, name in enumerate(values.stations):
        if k == r:
            continue
        var = c[k, k] + c[r, r] - 2.0 * c[k, r]
        rows.append(DifferenceRow(values.survey, name, reference, float(values.gravity[k] - values.gravity[r]),
                                  float(math.sqrt(max(var, 0.0)) * 1000.0)))
    return rows


def relative_change(surveys: Sequence[StationValues], reference: str) -> List[ChangeRow]:
    """Change of each station relative to a reference station.

    The change of g_s - g_ref between two surveys, with the sd in quadrature
    of the two surveys' sd of that difference (each from its covariance).
    It does not depend on either datum, so it also serves free networks.
    Pairs as in :func:`gravity_change`, over the surveys that hold both the
    station and the reference.

    Raises
    ------
    SurveyError
        A survey lacks the covariance or the reference station.
    """
    ordered = _ordered(surveys)
    for v in ordered:
        _need_covariance(v, reference)
    diffs = {v.survey: {d.station: d for d in differences_to_reference(v, reference)} for v in ordered}
    rows = []
    for station in _station_order(ordered):
        if station == reference:
            continue
        for a, b, kind in _pairs_of(ordered, station):
            da, db = diffs[a.survey][station], diffs[b.survey][station]
            rows.append(ChangeRow(station, a.survey, b.survey, a.date, b.date,
                                  float((db.difference_mgal - da.difference_mgal) * 1000.0),
                                  float(math.hypot(da.sd_ugal, db.sd_ugal)), kind,
                                  f"relative to {reference} within each survey (datum-free); "
                                  "sds from each survey's covariance, in quadrature"))
    return rows


def change_table(rows: Sequence[ChangeRow], title: str = "Gravity change") -> "Table":
    """The rows as a printable and CSV-exportable table, units in the headers."""
    from .tables import Table

    def when(d):
        return d.isoformat() if hasattr(d, "isoformat") else str(d)
    return Table(title, ["station", "from survey", "from date", "to survey", "to date", "change (µGal)",
                         "sd (µGal)", "kind", "basis"],
                 [(r.station, r.from_survey, when(r.from_date), r.to_survey, when(r.to_date), r.change_ugal,
                   r.sd_ugal, r.kind, r.basis) for r in rows],
                 formats={"change (µGal)": ".1f", "sd (µGal)": ".1f"},
                 csv_columns=["station", "from_survey", "from_date", "to_survey", "to_date", "change_ugal",
                              "sd_ugal", "kind", "basis"])
