import datetime as dt
import math

import numpy as np
import pytest

from relgrav.change import (AGAINST_FIRST, SUCCESSIVE, DatumValue, StationValues, change_table,
                            differences_to_reference, gravity_change, relative_change)
from relgrav.errors import SurveyError

ABS17 = DatumValue("rg57", "rg57_2017.txt")
ABS18 = DatumValue("rg57", "rg57_2018.txt")
W18 = DatumValue("W", "W_2018.txt")
U = 1e-6   # µGal² in mGal²


def campaign():
    # Given out of date order on purpose.
    c = StationValues("jun", dt.date(2018, 6, 1), ["rg57", "X", "Y", "Z"],
                      [1000.0, 1010.004, 1005.002, 990.0], [0.004, 0.006, 0.007, 0.009], [ABS18],
                      covariance=np.array([[16, 8, 4, 0], [8, 36, 6, 0], [4, 6, 49, 0], [0, 0, 0, 81]]) * U)
    a = StationValues("dec", dt.date(2017, 12, 5), ["rg57", "X", "Y"],
                      [1000.0, 1010.0, 1005.0], [0.005, 0.006, 0.007], [ABS17])
    b = StationValues("feb", dt.date(2018, 2, 27), ["X", "rg57"], [1010.010, 1000.003], [0.005, 0.004], [ABS18])
    d = StationValues("oct", dt.datetime(2018, 10, 1, 9), ["rg57", "X", "W"],
                      [1000.001, 1010.001, 980.0], [0.003, 0.005, 0.004], [ABS18, W18])
    return [c, a, b, d]


def test_change_table_by_hand():
    rows = gravity_change(campaign())
    got = {(r.station, r.from_survey, r.to_survey): r for r in rows}
    assert [(r.station, r.from_survey, r.to_survey, r.kind) for r in rows if r.station == "X"] == [
        ("X", "dec", "feb", AGAINST_FIRST), ("X", "dec", "jun", AGAINST_FIRST), ("X", "dec", "oct", AGAINST_FIRST),
        ("X", "feb", "jun", SUCCESSIVE), ("X", "jun", "oct", SUCCESSIVE)]
    assert not [r for r in rows if r.station in ("Z", "W")]            # in one survey only
    cases = [
        # station, from, to, change µGal, sd µGal, words in the basis
        ("X", "dec", "feb", 10.0, math.sqrt(36 + 25), "independent"),
        ("Y", "dec", "jun", 2.0, math.sqrt(49 + 49), "independent"),
        # Same single absolute value: relative parts only.  feb has no
        # covariance: 25 - 16; jun from its covariance: 36 + 16 - 2*8.
        ("X", "feb", "jun", -6.0, math.sqrt(9 + 36), "cancels"),
        ("rg57", "feb", "jun", -3.0, 0.0, "datum station"),
        # Shared in part: full sds in quadrature.
        ("X", "jun", "oct", -3.0, math.sqrt(36 + 25), "conservative"),
        ("rg57", "dec", "oct", 1.0, math.sqrt(25 + 9), "independent"),
    ]
    for station, a, b, change, sd, word in cases:
        r = got[(station, a, b)]
        assert r.change_ugal == pytest.approx(change, abs=1e-6)
        assert r.sd_ugal == pytest.approx(sd, abs=1e-9)
        assert word in r.basis
    assert "rg57 (rg57_2017.txt)" in got[("X", "dec", "feb")].basis
    text = str(change_table(rows))
    assert "change (µGal)" in text and "sd_ugal" in change_table(rows).to_csv().splitlines()[0]


def test_change_relative_to_a_reference_station_uses_the_covariance():
    c, a, b, d = campaign()
    a.covariance = np.diag([25.0, 36.0, 49.0]) * U
    a.covariance[0, 1] = a.covariance[1, 0] = 20.0 * U
    diffs = differences_to_reference(c, "rg57")
    assert [(x.station, round(x.difference_mgal, 6)) for x in diffs] == [("X", 10.004), ("Y", 5.002), ("Z", -10.0)]
    assert diffs[0].sd_ugal == pytest.approx(math.sqrt(36 + 16 - 16))
    assert diffs[1].sd_ugal == pytest.approx(math.sqrt(49 + 16 - 8))
    rows = relative_change([c, a], "rg57")
    x = [r for r in rows if r.station == "X"][0]
    # dec: var(X - rg57) = 36 + 25 - 40 = 21; jun: 36.
    assert (x.from_survey, x.to_survey) == ("dec", "jun")
    assert x.change_ugal == pytest.approx(4.0, abs=1e-6) and x.sd_ugal == pytest.approx(math.sqrt(21 + 36))
    assert "datum-free" in x.basis
    with pytest.raises(SurveyError, match="covariance"):
        relative_change([c, b], "rg57")
    with pytest.raises(SurveyError, match="no station 'Q'"):
        differences_to_reference(c, "Q")


@pytest.mark.parametrize("kwargs, message", [
    (dict(stations=["A", "A"], gravity=[1, 2], sd=[1, 1]), "twice"),
    (dict(stations=["A", "B"], gravity=[1], sd=[1, 1]), "values"),
    (dict(stations=["A"], gravity=[1], sd=[1], covariance=np.eye(2)), "covariance"),
])
def test_station_values_refuse_inconsistent_records(kwargs, message):
    with pytest.raises(SurveyError, match=message):
        StationValues("s", dt.date(2020, 1, 1), **kwargs)
    with pytest.raises(SurveyError, match="same name"):
        gravity_change([StationValues("s", dt.date(2020, 1, 1), ["A"], [1], [1])] * 2)
