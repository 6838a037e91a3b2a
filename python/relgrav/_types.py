"""Names of the types that the public functions' annotations share."""
import datetime as _dt
import os
from typing import TYPE_CHECKING, Any, Tuple, Union

if TYPE_CHECKING:  # only the annotations name numpy: importing it here would slow the command line's help
    import numpy as np
    import numpy.typing as npt

#: A file named by a string or a path object.
PathLike = Union[str, "os.PathLike[str]"]

#: Instants: a datetime, a numpy.datetime64 or an array of them (UTC).
Times = Any

#: A float or an array of floats that broadcasts against the times.
FloatOrArray = Union[float, "npt.ArrayLike"]

#: A series read from a file: times (datetime64[ns], UTC) and values.
Series = Tuple["np.ndarray", "np.ndarray"]

#: A reading's time: a datetime, or hours from an origin of the caller's.
TimeOrHours = Union[_dt.datetime, float]

#: An adjusted survey (relgrav.AdjustmentResult) as the layers below the results see it: the
#: covariance, the tables and the report read a result, and the result module builds on them,
#: so they name it by this alias rather than by importing it back.
AdjustmentResult = Any
