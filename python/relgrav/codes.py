"""The library's return codes as named constants, with the one-line meaning of each.

The names, values and meanings are those of ``include/relgrav/relgrav.h``; a
test reads the header and compares, so the two stay the same.
"""
from typing import Tuple

__all__ = ["OK", "ERROR_CODES", "READING_REJECTED", "describe"] + [
    "E_MODE", "E_NOT_SOLVED_ITERATION", "E_STATE_READINGS", "E_STATE_SOLVE", "E_TOO_FEW_READINGS",
    "E_SINGULAR", "E_STATE_MODEL", "E_STATE_ANALYSIS", "E_READING_REJECTED", "E_NEGATIVE_NGRAVITY",
    "E_NEGATIVE_NOFFSET", "E_NEGATIVE_NSCALE", "E_NEGATIVE_NDRIFT", "E_ROW_REFUSED", "E_GRAVITY_INDEX",
    "E_OFFSET_INDEX", "E_SCALE_INDEX", "E_DRIFT_INDEX", "E_CONSTRAINTS", "E_DRIFT_DEGREE"]

OK = 0
E_MODE = 1
E_NOT_SOLVED_ITERATION = 2
E_STATE_READINGS = 3
E_STATE_SOLVE = 4
E_TOO_FEW_READINGS = 5
E_SINGULAR = 6
E_STATE_MODEL = 7
E_STATE_ANALYSIS = 8
E_READING_REJECTED = 9
E_NEGATIVE_NGRAVITY = 11
E_NEGATIVE_NOFFSET = 12
E_NEGATIVE_NSCALE = 13
E_NEGATIVE_NDRIFT = 14
E_ROW_REFUSED = 15
E_GRAVITY_INDEX = 16
E_OFFSET_INDEX = 17
E_SCALE_INDEX = 18
E_DRIFT_INDEX = 19
E_CONSTRAINTS = 20
E_DRIFT_DEGREE = 21

READING_REJECTED = E_READING_REJECTED

#: code -> (name in the header, one-line meaning)
ERROR_CODES = {
    E_MODE: ("RELGRAV_E_MODE", "TAVINI: mode is not 0, 1 or 2"),
    E_NOT_SOLVED_ITERATION: ("RELGRAV_E_NOT_SOLVED_ITERATION", "TAVINI mode 2 while not solved"),
    E_STATE_READINGS: ("RELGRAV_E_STATE_READINGS", "TAVAVA not after TAVINI/TAVAVA; TAVRES not after TAVAVA"),
    E_STATE_SOLVE: ("RELGRAV_E_STATE_SOLVE", "TAVLOE not after TAVAVA or TAVRES"),
    E_TOO_FEW_READINGS: ("RELGRAV_E_TOO_FEW_READINGS", "TAVLOE: fewer readings than unknowns"),
    E_SINGULAR: ("RELGRAV_E_SINGULAR", "TAVLOE: normal matrix singular; failStep tells the step"),
    E_STATE_MODEL: ("RELGRAV_E_STATE_MODEL", "TAVEDU before the solve"),
    E_STATE_ANALYSIS: ("RELGRAV_E_STATE_ANALYSIS", "TAVANA before the solve"),
    E_READING_REJECTED: ("RELGRAV_E_READING_REJECTED",
                         "reading rejected, adjustment goes on: weight below 1e-20 or a value that is not finite"),
    E_NEGATIVE_NGRAVITY: ("RELGRAV_E_NEGATIVE_NGRAVITY", "TAVINI: nGravity < 0"),
    E_NEGATIVE_NOFFSET: ("RELGRAV_E_NEGATIVE_NOFFSET", "TAVINI: nOffset < 0"),
    E_NEGATIVE_NSCALE: ("RELGRAV_E_NEGATIVE_NSCALE", "TAVINI: nScale < 0"),
    E_NEGATIVE_NDRIFT: ("RELGRAV_E_NEGATIVE_NDRIFT", "TAVINI: nDrift < 0"),
    E_ROW_REFUSED: ("RELGRAV_E_ROW_REFUSED", "a row names an unknown that does not fit packedLength or "
                    "that no reading named, or an empty datum list"),
    E_GRAVITY_INDEX: ("RELGRAV_E_GRAVITY_INDEX", "gravityIndex outside 0..nGravity"),
    E_OFFSET_INDEX: ("RELGRAV_E_OFFSET_INDEX", "offsetIndex outside 0..nOffset"),
    E_SCALE_INDEX: ("RELGRAV_E_SCALE_INDEX", "scaleIndex outside 0..nScale"),
    E_DRIFT_INDEX: ("RELGRAV_E_DRIFT_INDEX", "driftIndex outside 0..nDrift"),
    E_CONSTRAINTS: ("RELGRAV_E_CONSTRAINTS", "no room for a datum row, or as many datum rows as unknowns"),
    E_DRIFT_DEGREE: ("RELGRAV_E_DRIFT_DEGREE", "driftDegree outside 1..3 or beyond nDrift"),
}


def describe(code: int) -> Tuple[str, str]:
    """Name and meaning of a return code.

    Parameters
    ----------
    code : int
        A code returned by a library routine.

    Returns
    -------
    (str, str)
        The header's name (``RELGRAV_E_...``) and its one-line meaning;
        ``("RELGRAV_E_UNKNOWN", "unknown error code")`` for a code the header does not define.
    """
    return ERROR_CODES.get(int(code), ("RELGRAV_E_UNKNOWN", "unknown error code"))
