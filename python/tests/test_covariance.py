import math

import numpy as np
import pytest

import relgrav
from relgrav import session as session_module
from relgrav.covariance import (Tie, adjusted_ties, correlation_matrix, correlation_rows, covariance_matrix,
                                observed_pairs, pack_symmetric, packed_position, unpack_block)
from relgrav.errors import SurveyError


def test_packed_layout_is_the_lower_triangle_row_by_row():
    m = np.array([[1.0, 2.0, 4.0], [2.0, 3.0, 5.0], [4.0, 5.0, 6.0]])
    assert pack_symmetric(m).tolist() == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
    assert [packed_position(i, j) for i, j in [(0, 0), (1, 0), (0, 1), (2, 1), (2, 2), (9, 3)]] == [0, 1, 1, 4, 5, 48]


def test_unpack_reads_the_leading_block_of_a_bordered_inverse():
    # A free network of four stations, one datum row (sum of the values) as border.
    rng = np.random.default_rng(3)
    a = rng.normal(size=(12, 4))
    a -= a.mean(axis=1, keepdims=True)           # differences only: singular normal matrix
    n = a.T @ a
    bordered = np.zeros((5, 5))
    bordered[:4, :4] = n
    bordered[4, :4] = bordered[:4, 4] = 1.0
    inverse = np.linalg.inv(bordered)
    inverse = np.tril(inverse) + np.tril(inverse, -1).T   # the packed form keeps the lower triangle
    packed = np.concatenate([pack_symmetric(inverse), np.full(3, 99.0)])   # spare tail as the host allocates
    block = unpack_block(packed, [3, 0, 2], order=4)
    np.testing.assert_allclose(block, inverse[np.ix_([3, 0, 2], [3, 0, 2])], rtol=0, atol=0)
    np.testing.assert_allclose(unpack_block(packed, range(4), 4) @ n @ unpack_block(packed, range(4), 4),
                               unpack_block(packed, range(4), 4), atol=1e-12)
    with pytest.raises(SurveyError, match="outside"):
        unpack_block(packed, [4], order=4)       # the constraint row is not a cofactor
    with pytest.raises(SurveyError, match="fewer"):
        unpack_block(packed[:9], [0], order=4)


def test_covariance_correlation_and_ties_by_hand():
    q = np.array([[4.0, 3.0, -1.0, 0.0], [3.0, 9.0, 0.0, 0.0], [-1.0, 0.0, 1.0, 0.0], [0.0, 0.0, 0.0, 0.0]])
    cov = covariance_matrix(q, sigma0=0.002)
    np.testing.assert_allclose(cov, q * 4e-6)
    np.testing.assert_allclose(covariance_matrix(q, unit_sd=0.5, factors=[1, 1, 2, 1])[2, 2], 1.0)
    with pytest.raises(ValueError):
        covariance_matrix(q)
    rho = correlation_matrix(cov)
    np.testing.assert_allclose(rho[:3, :3], [[1, 0.5, -0.5], [0.5, 1, 0], [-0.5, 0, 1]], atol=1e-15)
    assert np.isnan(rho[3]).all()                # zero variance: no coefficient
    rows = correlation_rows("ABCD", rho)
    assert [(r.station_a, r.station_b) for r in rows][:3] == [("B", "A"), ("C", "A"), ("C", "B")]
    assert rows[0].correlation == pytest.approx(0.5)

    ties = observed_pairs(["A", "B", "B", "C", "A", "B", "C", "D"], ["s1"] * 6 + ["s2"] * 2)
    # A-B twice (B-B is a repeat, B|C crosses no boundary, B-C after the switch to s2 is not a tie).
    assert ties == [Tie("A", "B", 2), Tie("B", "C", 1), Tie("C", "A", 1), Tie("C", "D", 1)]
    g = np.array([10.0, 12.5, 9.0, 11.0])
    adj = adjusted_ties("ABCD", g, cov, ties)
    # var(gB - gA) = (4 + 9 - 2*3) * 4e-6 mGal^2; var(gA - gC) = (4 + 1 + 2) * 4e-6
    assert adj[0].difference_mgal == pytest.approx(2.5) and adj[0].sd_ugal == pytest.approx(2.0 * math.sqrt(7.0))
    assert adj[2].difference_mgal == pytest.approx(1.0) and adj[2].sd_ugal == pytest.approx(2.0 * math.sqrt(7.0))
    assert adj[1].sd_ugal == pytest.approx(2.0 * math.sqrt(10.0)) and adj[0].count == 2
    with pytest.raises(SurveyError, match="'E'"):
        adjusted_ties("ABCD", g, cov, [Tie("A", "E", 1)])


G = {"A": 100.0, "B": 102.5, "C": 98.75, "D": 101.2}


@pytest.mark.parametrize("datum", ["fixed", "free"])
def test_library_inverse_gives_its_own_standard_deviations(monkeypatch, datum):
    seen = {}
    real = session_module.lib.tavloe

    def keep(matrix, *args):
        info = real(matrix, *args)
        seen["matrix"], seen["info"] = matrix, info
        return info
    monkeypatch.setattr(session_module.lib, "tavloe", keep)
    s = relgrav.Survey()
    s.add_segment("d", "G1", 1)
    rng = np.random.default_rng(5)
    for k, name in enumerate("ABCDBADCA"):
        s.add_reading(name, "d", 0.4 * k, G[name] + 0.01 * 0.4 * k + rng.normal(0.0, 0.003), 0.005)
    if datum == "fixed":
        s.fix_station("A", G["A"])
    r = s.adjust(sd_mode="a-posteriori")
    names = [n for n in r.stations if r.stations[n].kind == "relative"]
    q = unpack_block(seen["matrix"], [r.layout.gravity_position(n) for n in names], seen["info"]["unknown_count"])
    cov = covariance_matrix(q, sigma0=r.sigma0)
    np.testing.assert_allclose(np.sqrt(np.diag(cov)), [r.stations[n].sd for n in names], rtol=1e-12)
    if datum == "free":
        # The datum row fixes the sum of the values: it has no variance.
        assert abs(cov.sum()) < 1e-12 * np.trace(cov)


def test_result_exposes_station_covariance_ties_and_their_tables(tmp):
    s = relgrav.Survey()
    s.add_segment("d", "G1", 1)
    rng = np.random.default_rng(7)
    order = "ABCDBADCA"
    for k, name in enumerate(order):
        s.add_reading(name, "d", 0.4 * k, G[name] + 0.01 * 0.4 * k + rng.normal(0.0, 0.003), 0.005)
    s.fix_station("A", G["A"])
    r = s.adjust()
    sc = r.station_covariance
    assert sc.stations == tuple(r.stations)
    a = sc.stations.index("A")
    # A fixed station carries no variance; the others their own sds.
    assert not sc.covariance[a].any() and np.isnan(sc.correlation[a]).all()
    np.testing.assert_allclose(np.sqrt(np.diag(sc.covariance)), [r.stations[n].sd for n in sc.stations], rtol=1e-12)
    pairs = {(t.from_station, t.to_station): t for t in r.ties}
    assert set(pairs) == {("A", "B"), ("B", "C"), ("C", "D"), ("D", "B"), ("A", "D"), ("C", "A")}
    assert pairs[("A", "B")].count == 2 and pairs[("C", "D")].count == 2
    t = pairs[("D", "B")]
    i, j = sc.stations.index("D"), sc.stations.index("B")
    assert t.difference_mgal == pytest.approx(r.stations["B"].gravity - r.stations["D"].gravity)
    c = sc.covariance
    assert t.sd_ugal == pytest.approx(1000.0 * math.sqrt(c[i, i] + c[j, j] - 2 * c[i, j]))
    # Tied to the fixed station, the tie's sd is the other station's own sd.
    assert pairs[("A", "B")].sd_ugal == pytest.approx(1000.0 * r.stations["B"].sd)
    written = r.to_csv(tmp / "net.csv")
    names = {p.name for p in written}
    assert {"net_ties.csv", "net_correlations.csv", "net_covariance.csv"} <= names
    head = (tmp / "net_ties.csv").read_text(encoding="utf-8").splitlines()[0]
    assert head == "from,to,times_read,difference_mgal,sd_ugal"
    text = r.report()
    assert "Adjusted ties" in text and "Correlations of the adjusted gravities (percent" in text
