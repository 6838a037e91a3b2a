"""relgrav: least-squares adjustment of relative gravity surveys over the relgrav library.

Layers, each in its own module: the survey model (model), the frozen layout of
the unknowns and the observation records (layout), the iteration (driver)
through a pre-bound library session (session), typed results (results), and
presentations of a result (tables, report, plot).  Readers of survey files are
in the readers package; the checked one-function-per-routine binding is
``relgrav.tavini`` ... ``relgrav.tavana``.

The library holds one adjustment per process and is not re-entrant; every
call into it is serialised by ``library_lock`` (Survey.adjust holds it for a
whole adjustment).
"""
import sys as _sys

try:
    import numpy as _numpy  # noqa: F401  (every layer below works on numpy arrays)
except ImportError as _exc:
    raise ImportError(
        f"relgrav needs numpy, which the interpreter {_sys.executable} lacks ({_exc}).  Run relgrav with an "
        "interpreter that has it: on Debian /usr/bin/python3 after 'apt-get install python3-numpy python3-scipy', "
        "or a venv made with '/usr/bin/python3 -m venv --system-site-packages'; elsewhere install numpy "
        "into this interpreter's environment") from None

from . import codes
from ._binding import (library_lock, load_library, library_path, tavini, tavava, tavedu, tavres, tavloe, tavana,
                       packed_length)
from .codes import ERROR_CODES, READING_REJECTED
from .errors import (RelgravError, LibraryNotFound, LibraryVersionError, BindingError, AdjustmentError, InputFileError, SurveyError,
                     DatumError, ConvergenceError, OutputError, SurveyFileError, StatisticsError,
                     OptionsFileError)
from .model import Survey, Station, Meter, Segment, Reading
from .layout import Layout, Observation
from .results import (AdjustmentResult, Result, StationResult, MeterResult, SegmentResult, ReadingResult,
                      LeftOutResult)
from .readers import (Sample, Absolute, read_burris, read_cg5, read_cg6, read_cfile, read_csv, read_absolute,
                      read_file, detect_format, reduce)
from .load import load_survey, survey_from_readings
from .reductions import Reductions
from .tables import Table
from .campaign_run import CampaignResult, adjust_campaign
from . import corrections
from .corrections import (solid_tide, ocean_loading, OceanLoading, pressure_correction, height_correction,
                          reduce_to_height)
from .versions import show_versions
from ._version import package_version as _package_version

__version__ = _package_version()

__all__ = [
    # Reading survey files and building a survey
    "read_file", "read_burris", "read_cg5", "read_cg6", "read_cfile", "read_csv", "read_absolute",
    "detect_format", "reduce", "Sample", "Absolute", "load_survey", "survey_from_readings", "Reductions",
    # The survey model and its adjustment
    "Survey", "Station", "Meter", "Segment", "Reading", "Layout", "Observation",
    "adjust_campaign",
    # Results
    "AdjustmentResult", "Result", "StationResult", "MeterResult", "SegmentResult", "ReadingResult",
    "LeftOutResult", "CampaignResult", "Table",
    # Errors
    "RelgravError", "LibraryNotFound", "LibraryVersionError", "BindingError", "AdjustmentError",
    "InputFileError", "SurveyError", "DatumError", "ConvergenceError", "OutputError", "SurveyFileError",
    "StatisticsError", "OptionsFileError",
    # Corrections of the readings (the module holds the file readers of their series too)
    "corrections", "solid_tide", "ocean_loading", "OceanLoading", "pressure_correction", "height_correction",
    "reduce_to_height",
    # The library: its checked routines, its lock and its release
    "codes", "ERROR_CODES", "READING_REJECTED", "library_lock", "load_library", "library_path",
    "packed_length", "tavini", "tavava", "tavedu", "tavres", "tavloe", "tavana",
    "show_versions", "__version__",
]
