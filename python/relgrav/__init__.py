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
from . import codes
from ._binding import (library_lock, load_library, library_path, tavini, tavava, tavedu, tavres, tavloe, tavana,
                       packed_length)
from .codes import ERROR_CODES, READING_REJECTED
from .errors import (RelgravError, LibraryNotFound, BindingError, AdjustmentError, InputFileError, SurveyError,
                     DatumError, ConvergenceError, OutputError, SurveyFileError, StatisticsError,
                     OptionsFileError, PlanError)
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

__version__ = "1.0.0"
