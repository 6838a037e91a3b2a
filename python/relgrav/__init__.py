"""relgrav: least-squares adjustment of relative gravity surveys over the relgrav library.

The library holds one adjustment per process and is not re-entrant; every
call into it is serialised by ``library_lock`` (Survey.adjust holds it for a
whole adjustment).
"""
from ._binding import (AdjustmentError, BindingError, LibraryNotFound, library_lock, load_library,
                       library_path, tavini, tavava, tavedu, tavres, tavloe, tavana, packed_length,
                       ERROR_CODES, READING_REJECTED)
from .survey import Survey, SurveyError, ConvergenceError, Result
from .readers import (Sample, Absolute, SurveyFileError, read_burris, read_cg5, read_cg6, read_csv,
                      read_absolute, read_file, detect_format, reduce)
from .load import load_survey, survey_from_readings
from .tables import Table

__version__ = "1.0.0"
