"""A session with the library for one adjustment: arrays allocated and checked
once, then every per-reading call made with addresses bound in advance.

The checked one-function-per-routine layer (``relgrav.tavava`` ...) spends
most of a call on the checks of its arguments; over a survey of 10**5
readings and a few iterations that is most of the time of an adjustment.  A
session owns every array the library touches, so their dtype, length and
contiguity are right by construction and are checked once, when the session
binds them; per reading it only hands over addresses.  TAVINI, TAVRES and
TAVLOE, called once an iteration, go through the checked layer.

A pass over the observations (TAVAVA, TAVEDU, TAVANA) is one call into the
host-side sweeps beside the library when they are there (``_binding.sweeps``),
which loop in C over the columns; otherwise the interpreter makes the same
calls, one per observation, with the same arguments in the same order.
Either way each call's code lands in its observation's slot and is read after
the pass, so the normal equations, the results and the codes are the same.

The caller holds ``relgrav.library_lock`` for the whole session.
"""
import ctypes
import math
from collections import deque
from itertools import repeat

import numpy as np

from . import _binding as lib
from .codes import READING_REJECTED
from .errors import BindingError
from .layout import observation_array

__all__ = ["Session"]

_INT_FIELDS = ("gravity_index", "offset_index", "scale_index", "drift_index", "drift_degree")
_REAL_FIELDS = ("fixed_gravity", "hours", "value", "weight")


class Session:
    """The library's arrays for one layout and its observations.

    Parameters
    ----------
    layout : relgrav.layout.Layout
    observations : sequence of relgrav.layout.Observation

    Attributes
    ----------
    unknowns, increments, std_devs : numpy.ndarray of float64
        Current unknowns (mGal, mGal/h^k, dimensionless scale), the last solve's
        increments and a-posteriori standard deviations.
    normal_matrix : numpy.ndarray of float64
        The packed normal matrix; after :meth:`solve`, its inverse.

    Raises
    ------
    BindingError
        A count or index does not fit the library's 32-bit integers.
    """

    def __init__(self, layout, observations):
        n = layout.n
        self.layout = layout
        self.m = m = len(observations)
        self.n_constraints = 1 if layout.free else 0
        for what, count in (("unknowns", n + 2), ("observations", m)):
            if count > lib.INT32_MAX:
                raise BindingError(f"{count} {what}: more than int32 can count")
        self.drift_powers = np.zeros(n, dtype=np.int32)
        self.unknowns = np.zeros(n)
        self.rhs = np.zeros(n)
        self.normal_matrix = np.zeros(lib.packed_length(n, self.n_constraints))
        if self.normal_matrix.shape[0] > lib.INT32_MAX:
            raise BindingError(f"{n} unknowns: the packed normal matrix is longer than int32 can count")
        self.increments = np.zeros(n)
        self.std_devs = np.zeros(n)
        self.work = np.zeros(n + 2)
        self.pivots = np.zeros(n + 2, dtype=np.int32)
        self.datum_list = layout.datum_list()
        self.coefficients = np.zeros(max(layout.n_gravity, 1))
        # One column per descriptor field; the library reads element k of each (and writes none:
        # a column the observations hold as float64 is passed as it is).
        self._ints = {f: observation_array(observations, f, np.int32)
                      for f in _INT_FIELDS} if m else {f: np.zeros(1, np.int32) for f in _INT_FIELDS}
        self._reals = {f: observation_array(observations, f, np.float64)
                       for f in _REAL_FIELDS} if m else {f: np.zeros(1) for f in _REAL_FIELDS}
        limits = {"gravity_index": layout.n_gravity, "offset_index": layout.n_offset,
                  "scale_index": layout.n_scale, "drift_index": layout.n_drift, "drift_degree": 3}
        for f, top in limits.items():
            col = self._ints[f]
            if m and (col.min() < 0 or col.max() > top):
                raise BindingError(f"observation field {f} outside 0..{top}")
        self.model_change = np.zeros(max(m, 1))
        self.analysis = np.zeros((max(m, 1), 6))
        self.analysis_codes = np.zeros(max(m, 1), dtype=np.int32)
        # The code of every call: each observation's call writes its own, read after the sweep.
        self.codes = np.zeros(max(m, 1), dtype=np.int32)
        self._tavava = lib._raw_function("TAVAVA", 14)
        self._tavedu = lib._raw_function("TAVEDU", 11)
        self._tavana = lib._raw_function("TAVANA", 19)
        self._sweeps = lib.sweeps()
        if self._sweeps is not None:
            self._address = {name: ctypes.cast(fn, ctypes.c_void_p).value
                             for name, fn in (("TAVAVA", self._tavava), ("TAVEDU", self._tavedu),
                                              ("TAVANA", self._tavana))}

    def _columns(self):
        """Per descriptor field, the address of its first element (integer fields, then real ones)."""
        return ([self._ints[f].ctypes.data for f in _INT_FIELDS],
                [self._reals[f].ctypes.data for f in _REAL_FIELDS])

    def _each(self, address, size):
        """The addresses of the m elements of `size` bytes from `address`, in observation order."""
        return range(address, address + size * self.m, size)

    def _sweep(self, call, *arguments):
        """Call `call` once per observation with the k-th element of every argument (ranges of
        addresses, or one address repeated); the loop runs in the interpreter's C code."""
        deque(map(call, *arguments), maxlen=0)

    def start(self, iteration):
        """TAVINI: mode 1 for the first iteration (approximate values in `unknowns`), 2 after.

        Parameters
        ----------
        iteration : int
            1-based iteration number.
        """
        lay = self.layout
        lib.tavini(1 if iteration == 1 else 2, lay.n_gravity, lay.n_offset, lay.n_scale, lay.n_drift,
                   self.drift_powers, self.unknowns, self.rhs, self.normal_matrix)

    def add_observations(self):
        """TAVAVA for every observation.

        Returns
        -------
        list of int
            Positions of the observations the library rejected (code 9).

        Raises
        ------
        AdjustmentError
            The library returned an error code other than 9.
        """
        ints, reals = self._columns()
        shared = [a.ctypes.data for a in (self.drift_powers, self.unknowns, self.rhs, self.normal_matrix)]
        codes = self.codes[: self.m]
        codes[:] = 0
        if self._sweeps is not None:
            self._sweeps.relgrav_sweep_readings(self._address["TAVAVA"], self.m, *ints, *reals, *shared,
                                                self.codes.ctypes.data)
        else:
            self._sweep(self._tavava, *(self._each(a, 4) for a in ints), *(self._each(a, 8) for a in reals),
                        *map(repeat, shared), self._code_addresses())
        # Every code but 9 locks the adjustment, so the first such code is the one to report.
        bad = codes[(codes != 0) & (codes != READING_REJECTED)]
        if bad.size:
            raise lib._error(int(bad[0]), "TAVAVA")
        return np.flatnonzero(codes).tolist()

    def _code_addresses(self):
        return self._each(self.codes.ctypes.data, 4)

    def add_datum_rows(self):
        """TAVRES over every gravity unknown (free network)."""
        lib.tavres(self.unknowns, self.datum_list, self.coefficients, self.normal_matrix)

    def solve(self):
        """TAVLOE: solve, update the unknowns and invert the normal matrix in place.

        Returns
        -------
        dict
            unknown_count, constraint_count, reading_count, sum_wvv (mGal²·weight), sigma0 (mGal).
        """
        self.increments[:] = 0.0
        return lib.tavloe(self.normal_matrix, self.increments, self.std_devs, self.unknowns, self.rhs, self.work,
                          self.pivots, self.drift_powers)

    def largest_model_change(self, initial):
        """Largest |TAVEDU| of the increments over every observation, and `initial`.

        Parameters
        ----------
        initial : float
            The largest change of an unknown taken into account, mGal.

        Returns
        -------
        float
            mGal.
        """
        ints, (fx, t, _, _) = self._columns()
        shared = [self.unknowns.ctypes.data, self.increments.ctypes.data]
        out = self.model_change.ctypes.data
        codes = self.codes[: self.m]
        codes[:] = 0
        if self._sweeps is not None:
            self._sweeps.relgrav_sweep_model_change(self._address["TAVEDU"], self.m, *ints, fx, t, *shared, out,
                                                    self.codes.ctypes.data)
        else:
            self._sweep(self._tavedu, *(self._each(a, 4) for a in ints), *(self._each(a, 8) for a in (fx, t)),
                        *map(repeat, shared), self._each(out, 8), self._code_addresses())
        bad = codes[codes != 0]
        if bad.size:
            raise lib._error(int(bad[0]), "TAVEDU")
        if math.isnan(initial) or not self.m:
            return initial
        changes = np.abs(self.model_change[: self.m])
        return max(initial, float(np.nanmax(changes))) if not np.isnan(changes).all() else initial

    def analyse(self):
        """TAVANA for every observation.

        Returns
        -------
        (numpy.ndarray, numpy.ndarray)
            Per observation the six values drift_sum, misclosure, redundancy,
            normalized_residual, estimated_error, gravity_effect (m x 6), and
            the codes (0, or 9 for a rejected weight).

        Raises
        ------
        AdjustmentError
            The library returned an error code other than 9.
        """
        ints, reals = self._columns()
        shared = [a.ctypes.data for a in (self.drift_powers, self.unknowns, self.normal_matrix)]
        out, codes = self.analysis.ctypes.data, self.analysis_codes.ctypes.data
        if self._sweeps is not None:
            self._sweeps.relgrav_sweep_analysis(self._address["TAVANA"], self.m, *ints, *reals, *shared, out, codes)
        else:
            # Row k of the m x 6 analysis holds the six outputs of observation k.
            rows = [self._each(out + 8 * j, 48) for j in range(6)]
            self._sweep(self._tavana, *(self._each(a, 4) for a in ints), *(self._each(a, 8) for a in reals),
                        *map(repeat, shared), *rows, self._each(codes, 4))
        codes = self.analysis_codes[: self.m]
        bad = codes[(codes != 0) & (codes != READING_REJECTED)]
        if bad.size:
            raise lib._error(int(bad[0]), "TAVANA")
        return self.analysis[: self.m], self.analysis_codes[: self.m]
