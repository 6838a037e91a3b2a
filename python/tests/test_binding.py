"""The low-level binding: a full iteration, and its refusals before the library is called."""
import os
import subprocess
import sys

import numpy as np
import pytest

import relgrav
from relgrav import _binding as b
from relgrav.codes import E_STATE_ANALYSIS, E_STATE_MODEL, E_STATE_READINGS


def arrays(n, constraints=0):
    return (np.zeros(n, dtype=np.int32), np.zeros(n), np.zeros(n), np.zeros(b.packed_length(n, constraints)))


def test_one_iteration_through_the_six_routines():
    # Two stations, one offset: readings 1.0 at A (fixed 10.0) and 3.0 at B.
    with relgrav.library_lock:
        dp, x, rhs, nm = arrays(2)
        relgrav.tavini(0, 1, 1, 0, 0, dp, x, rhs, nm)
        readings = [((0, 1, 0, 0, 1, 10.0, 0.0), 1.0), ((1, 1, 0, 0, 1, 0.0, 0.0), 3.0),
                    ((0, 1, 0, 0, 1, 10.0, 1.0), 1.1)]
        for desc, r in readings:
            assert relgrav.tavava(desc, r, 1.0, dp, x, rhs, nm) == 0
        inc, sd, work, piv = np.zeros(2), np.zeros(2), np.zeros(4), np.zeros(4, dtype=np.int32)
        info = relgrav.tavloe(nm, inc, sd, x, rhs, work, piv, dp)
        assert info["unknown_count"] == 2 and info["reading_count"] == 3
        assert x[1] == pytest.approx(10.0 - 1.05)
        assert x[0] == pytest.approx(3.0 + x[1])
        a = relgrav.tavana(readings[0][0], 1.0, 1.0, dp, x, nm)
        assert a["code"] == 0 and a["misclosure"] == pytest.approx(0.05)
        assert 0.0 < a["redundancy"] < 1.0
        assert relgrav.tavedu(readings[1][0], x, np.array([1.0, 0.0])) == pytest.approx(1.0)


def test_code_9_is_returned_and_the_adjustment_goes_on():
    with relgrav.library_lock:
        dp, x, rhs, nm = arrays(1)
        relgrav.tavini(0, 1, 0, 0, 0, dp, x, rhs, nm)
        assert relgrav.tavava((1, 0, 0, 0, 1, 0.0, 0.0), 5.0, 0.0, dp, x, rhs, nm) == relgrav.READING_REJECTED
        assert relgrav.tavava((1, 0, 0, 0, 1, 0.0, 0.0), float("nan"), 1.0, dp, x, rhs, nm) == 9
        assert relgrav.tavava((1, 0, 0, 0, 1, 0.0, 0.0), 5.0, 1.0, dp, x, rhs, nm) == 0


def test_library_errors_raise_with_code_name_and_meaning():
    with relgrav.library_lock:
        dp, x, rhs, nm = arrays(2)
        relgrav.tavini(0, 1, 0, 0, 0, dp, x, rhs, nm)
        with pytest.raises(relgrav.AdjustmentError) as e:
            relgrav.tavava((2, 0, 0, 0, 1, 0.0, 0.0), 1.0, 1.0, dp, x, rhs, nm)
        assert e.value.code == 16 and e.value.name == "RELGRAV_E_GRAVITY_INDEX"
        assert "gravityIndex" in e.value.meaning and "16" in str(e.value)
        # The error is stored until a new adjustment starts.
        with pytest.raises(relgrav.AdjustmentError) as e:
            relgrav.tavava((1, 0, 0, 0, 1, 0.0, 0.0), 1.0, 1.0, dp, x, rhs, nm)
        assert e.value.code == 16
        with pytest.raises(relgrav.AdjustmentError) as e:
            relgrav.tavini(5, 0, 0, 0, 0, dp, x, rhs, nm)
        assert e.value.code == 1
        relgrav.tavini(0, 1, 0, 0, 0, dp, x, rhs, nm)
        with pytest.raises(relgrav.AdjustmentError) as e:
            relgrav.tavloe(nm, np.zeros(1), np.zeros(1), x, rhs, np.zeros(3), np.zeros(3, np.int32), dp)
        assert e.value.code == 4


def test_singular_solve_reports_the_step():
    with relgrav.library_lock:
        dp, x, rhs, nm = arrays(2)
        relgrav.tavini(0, 2, 0, 0, 0, dp, x, rhs, nm)
        for _ in range(2):
            relgrav.tavava((2, 0, 0, 0, 1, 0.0, 0.0), 1.0, 1.0, dp, x, rhs, nm)
        with pytest.raises(relgrav.AdjustmentError) as e:
            relgrav.tavloe(nm, np.zeros(2), np.zeros(2), x, rhs, np.zeros(4), np.zeros(4, np.int32), dp)
        assert e.value.code == 6 and "step" in str(e.value)


@pytest.mark.parametrize("change, message", [
    (lambda a: a.update(x=np.zeros(3, dtype=np.float32)), "dtype float64"),
    (lambda a: a.update(dp=np.zeros(3, dtype=np.int64)), "dtype int32"),
    (lambda a: a.update(x=np.zeros(6)[::2]), "contiguous"),
    (lambda a: a.update(x=np.zeros((3, 1))), "one-dimensional"),
    (lambda a: a.update(rhs=np.zeros(2)), "needs at least 3"),
    (lambda a: a.update(x=[0.0, 0.0, 0.0]), "numpy array"),
    (lambda a: a.update(nm=np.zeros(5)), "3 unknowns need at least 6, and 15 with both datum rows"),
])
def test_arrays_are_checked_before_the_call(change, message):
    a = dict(zip(("dp", "x", "rhs", "nm"), arrays(3)))
    change(a)
    with pytest.raises(relgrav.BindingError, match=message):
        relgrav.tavini(0, 1, 1, 1, 0, a["dp"], a["x"], a["rhs"], a["nm"])


def test_arrays_of_later_calls_are_checked_against_the_started_adjustment():
    with relgrav.library_lock:
        dp, x, rhs, nm = arrays(3)
        relgrav.tavini(0, 3, 0, 0, 0, dp, x, rhs, nm)
        with pytest.raises(relgrav.BindingError, match="needs at least 3"):
            relgrav.tavava((1, 0, 0, 0, 1, 0.0, 0.0), 1.0, 1.0, dp, np.zeros(2), rhs, nm)
        # A packed matrix shorter than the one TAVINI was given would be overrun.
        with pytest.raises(relgrav.BindingError, match="normal_matrix"):
            relgrav.tavava((1, 0, 0, 0, 1, 0.0, 0.0), 1.0, 1.0, dp, x, rhs, nm[:3].copy())
        ro = x.copy()
        ro.flags.writeable = False
        with pytest.raises(relgrav.BindingError, match="writeable"):
            relgrav.tavloe(nm, np.zeros(3), np.zeros(3), ro, rhs, np.zeros(5), np.zeros(5, np.int32), dp)
        with pytest.raises(relgrav.BindingError, match="work"):
            relgrav.tavloe(nm, np.zeros(3), np.zeros(3), x, rhs, np.zeros(3), np.zeros(5, np.int32), dp)
        with pytest.raises(relgrav.BindingError, match="index_list"):
            relgrav.tavres(x, np.array([1, 4], dtype=np.int32), np.zeros(2), nm)
        with pytest.raises(relgrav.BindingError, match="int32"):
            relgrav.tavava((2 ** 31, 0, 0, 0, 1, 0.0, 0.0), 1.0, 1.0, dp, x, rhs, nm)


def test_missing_library_names_every_place_looked_at(tmp_path):
    env = dict(os.environ, RELGRAV_LIBRARY=str(tmp_path / "nowhere.so"),
               PYTHONPATH=os.path.dirname(os.path.dirname(relgrav.__file__)))
    code = "import relgrav; relgrav.load_library()"
    p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert p.returncode != 0 and "nowhere.so" in p.stderr and "not a file" in p.stderr
    # Without the variable and outside any build tree: the list of places.
    pkg = tmp_path / "site"
    import shutil
    shutil.copytree(os.path.dirname(relgrav.__file__), pkg / "relgrav")
    env = {k: v for k, v in os.environ.items() if k != "RELGRAV_LIBRARY"}
    env["PYTHONPATH"] = str(pkg)
    p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, cwd=tmp_path)
    assert p.returncode != 0
    assert "looked in" in p.stderr and "package folder" in p.stderr and "build tree" in p.stderr
    assert "RELGRAV_LIBRARY" in p.stderr


@pytest.fixture(params=["host sweeps", "interpreter loop"])
def sweep_path(request, monkeypatch):
    """A session's passes through the host-side sweeps beside the library, or through the interpreter's loop."""
    found = b.sweeps()
    if request.param == "host sweeps":
        if found is None:
            # The project's builds make them beside the library; a library of the user's own build may lack them.
            assert not os.environ.get("RELGRAV_BUILD_DIR"), "no host-side sweeps beside the built library"
            pytest.skip("no host-side sweeps beside this library")
    else:
        monkeypatch.setattr(b, "_sweeps", None)
    return request.param


def test_the_session_calls_as_the_checked_functions_do(sweep_path):
    # One iteration of a network with a scale, cubic drift and a rejected
    # reading, once through the pre-bound session and once through the checked
    # functions: the same bits everywhere.
    from relgrav.driver import approximate
    from relgrav.layout import Layout
    from relgrav.session import Session

    s = relgrav.Survey()
    s.add_segment("a", "G1", 3)
    s.add_segment("b", "G2", 1)
    for k, (name, seg) in enumerate([("A", "a"), ("B", "a"), ("C", "a"), ("A", "a"), ("B", "a"), ("C", "a"),
                                     ("B", "b"), ("C", "b"), ("B", "b"), ("A", "b")]):
        s.add_reading(name, seg, 0.5 * k, 1000.0 + {"A": 0.0, "B": 1.5, "C": 2.25}[name] + 0.01 * k, 0.005)
    s.add_meter("G1", True)
    s.fix_station("A", 10.0)
    s.add_absolute("C", 12.25, 0.01)
    layout = Layout.of(s)
    obs, _ = layout.observations(s)
    obs = list(obs)
    obs[3].weight = 0.0                     # rejected by the library
    x0 = approximate(s, layout)
    with relgrav.library_lock:
        session = Session(layout, obs)
        assert (session._sweeps is None) == (sweep_path == "interpreter loop")
        session.unknowns[:] = x0
        session.start(1)
        rejected = session.add_observations()
        info = session.solve()
        change = session.largest_model_change(0.0)
        analysis, codes = session.analyse()
        got = (session.unknowns.copy(), session.std_devs.copy(), session.normal_matrix.copy(), analysis.copy(),
               codes.copy(), info)

        n = layout.n
        dp, x, rhs = np.zeros(n, np.int32), x0.copy(), np.zeros(n)
        nm = np.zeros(b.packed_length(n, 0))
        relgrav.tavini(1, layout.n_gravity, layout.n_offset, layout.n_scale, layout.n_drift, dp, x, rhs, nm)
        codes_in = [relgrav.tavava(o.descriptor, o.value, o.weight, dp, x, rhs, nm) for o in obs]
        inc, sd = np.zeros(n), np.zeros(n)
        info2 = relgrav.tavloe(nm, inc, sd, x, rhs, np.zeros(n + 2), np.zeros(n + 2, np.int32), dp)
        change2 = max([0.0] + [abs(relgrav.tavedu(o.descriptor, x, inc)) for o in obs])
        rows = [relgrav.tavana(o.descriptor, o.value, o.weight, dp, x, nm) for o in obs]
    assert rejected == [3] and codes_in[3] == relgrav.READING_REJECTED
    assert got[0].tobytes() == x.tobytes() and got[1].tobytes() == sd.tobytes()
    assert got[2].tobytes() == nm.tobytes() and got[5] == info2 and change == change2
    keys = ("drift_sum", "misclosure", "redundancy", "normalized_residual", "estimated_error", "gravity_effect")
    assert got[3].tolist() == [[r[k] for k in keys] for r in rows]
    assert got[4].tolist() == [r["code"] for r in rows]


@pytest.mark.parametrize("steps, routine, code", [
    (("start", "model"), "TAVEDU", E_STATE_MODEL),              # model change before the solve
    (("start", "readings", "solve", "readings"), "TAVAVA", E_STATE_READINGS),  # after the solve
    (("start", "analyse"), "TAVANA", E_STATE_ANALYSIS),          # analysis before the solve
])
def test_a_session_sweep_raises_the_code_that_locks_the_adjustment(steps, routine, code, sweep_path):
    # The library is called for every observation and the codes read after the sweep: the error
    # is the locking code (not the rejection of one reading, 9), named with its routine.
    from relgrav.driver import approximate
    from relgrav.layout import Layout
    from relgrav.session import Session

    s = relgrav.Survey()
    s.add_segment("a", "G1", 1)
    for k, name in enumerate("ABABA"):
        s.add_reading(name, "a", float(k), 1000.0 + (1.5 if name == "B" else 0.0) + 0.01 * k, 0.005)
    s.fix_station("A", 10.0)
    layout = Layout.of(s)
    obs, _ = layout.observations(s)
    obs = list(obs)
    obs[1].weight = 0.0                     # rejected (9) before the locking code of the others
    with relgrav.library_lock:
        session = Session(layout, obs)
        session.unknowns[:] = approximate(s, layout)
        do = {"start": lambda: session.start(1), "readings": session.add_observations, "solve": session.solve,
              "model": lambda: session.largest_model_change(0.0), "analyse": session.analyse}
        for step in steps[:-1]:
            do[step]()
        with pytest.raises(relgrav.AdjustmentError) as caught:
            do[steps[-1]]()
        slots = (session.analysis_codes if routine == "TAVANA" else session.codes)[:5].tolist()
        session.start(1)                    # mode 1 unlocks the library for the next adjustment
    assert caught.value.code == code and routine in str(caught.value)
    # Every observation was called, each leaving the locking code in its own slot.
    assert slots == [code] * 5
