"""The exceptions of relgrav: one tree under :class:`RelgravError`.

A caller that wants to report any failure of the package catches
``RelgravError``; the subclasses say which stage failed.
"""
from typing import Optional

__all__ = ["RelgravError", "LibraryNotFound", "LibraryVersionError", "BindingError", "AdjustmentError",
           "InputFileError", "SurveyError", "DatumError", "ConvergenceError", "OutputError",
           "StatisticsError", "OptionsFileError", "PlanError"]


class RelgravError(Exception):
    """Base of every exception that relgrav raises on purpose."""


class LibraryNotFound(RelgravError):
    """The shared library could not be found or is not a relgrav library.

    The message lists every place that was searched.
    """


class LibraryVersionError(LibraryNotFound):
    """The library found is of another release than the package.

    The message names the package's release and folder and the library's file
    and release.  The package's checks of lengths and codes are those of its
    own release, so it never calls a library of another one.
    """


class BindingError(RelgravError, ValueError):
    """An array or scalar handed to a routine does not fit its contract
    (dtype, length, contiguity, overlap)."""


class AdjustmentError(RelgravError):
    """The library refused a call.

    Attributes
    ----------
    code : int
        The library's error code.
    name : str
        Its symbolic name (``RELGRAV_E_...``).
    meaning : str
        Its one-line meaning from the public header.
    routine : str
        The routine that returned it.
    """

    def __init__(self, routine: str, code: int, name: str = "", meaning: str = "", detail: str = "") -> None:
        self.routine = routine
        self.code = int(code)
        self.name = name
        self.meaning = meaning
        text = f"{routine} returned {code}"
        if name:
            text += f" ({name})"
        if meaning:
            text += f": {meaning}"
        if detail:
            text += f"; {detail}"
        super().__init__(text)


class InputFileError(RelgravError, ValueError):
    """An input file cannot be read as the format it claims.

    Attributes
    ----------
    path : str
        The file as the user named it.
    line : int or None
        1-based line number, where one applies.
    field : str or None
        The field or column that is wrong, where one applies.
    """

    def __init__(self, path: object, message: str, line: Optional[int] = None, field: Optional[str] = None) -> None:
        self.path = str(path)
        self.line = line
        self.field = field
        self.reason = message
        where = self.path if line is None else f"{self.path}:{line}"
        if field:
            where += f" ({field})"
        super().__init__(f"{where}: {message}")


class SurveyError(RelgravError, ValueError):
    """The survey cannot be adjusted as given (the message says what is missing)."""


class DatumError(SurveyError):
    """The datum does not determine the network (no known station left,
    a known value for a station no reading names, too few for the scale)."""


class ConvergenceError(RelgravError):
    """The iteration did not bring the increments below the tolerance."""


class OutputError(RelgravError):
    """An output cannot be written as asked (it would overwrite an input or
    another output of the same run, or its format is unknown)."""


class StatisticsError(RelgravError, ValueError):
    """A test was asked with arguments it cannot use (negative sum of squares,
    a significance level outside (0, 1), a redundancy that is not an integer...)."""


class OptionsFileError(RelgravError, ValueError):
    """An exclusion rule or an exclusion file cannot be used (unknown kind of
    rule, a file or station that no input names, lines that are not numbers)."""


class PlanError(RelgravError, ValueError):
    """A run's options do not make a plan: an unknown option, a value out of its range or not
    one of its choices, or options that contradict each other (a usage error)."""


#: Former name of :class:`InputFileError`.
SurveyFileError = InputFileError
__all__.append("SurveyFileError")
