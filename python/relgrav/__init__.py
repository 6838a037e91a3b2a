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
import importlib
import importlib.util
import sys as _sys

# Every layer below works on numpy arrays.  Its presence is checked here without importing it (numpy
# alone takes about 0.1 s), so that the command line's help and usage errors stay quick.
if importlib.util.find_spec("numpy") is None:
    raise ImportError(
        f"relgrav needs numpy, which the interpreter {_sys.executable} lacks.  Run relgrav with an "
        "interpreter that has it: on Debian /usr/bin/python3 after 'apt-get install python3-numpy python3-scipy', "
        "or a venv made with '/usr/bin/python3 -m venv --system-site-packages'; elsewhere install numpy "
        "into this interpreter's environment") from None

from ._version import package_version as _package_version

# Every public name and the module that defines it.  They are imported on first use (PEP 562), so
# that ``import relgrav`` and the command line's help do not load the whole package and what it
# draws on (numpy's linear algebra, scipy.stats, matplotlib) before they are needed.
_WHERE = {
    "codes": None, "readers": None, "tables": None, "covariance": None, "statistics": None, "corrections": None,
    "library_lock": "_binding", "load_library": "_binding", "library_path": "_binding", "tavini": "_binding",
    "tavava": "_binding", "tavedu": "_binding", "tavres": "_binding", "tavloe": "_binding", "tavana": "_binding",
    "packed_length": "_binding",
    "ERROR_CODES": "codes", "READING_REJECTED": "codes",
    "RelgravError": "errors", "LibraryNotFound": "errors", "LibraryVersionError": "errors",
    "BindingError": "errors", "AdjustmentError": "errors",
    "InputFileError": "errors", "SurveyError": "errors", "DatumError": "errors", "ConvergenceError": "errors",
    "OutputError": "errors", "SurveyFileError": "errors", "StatisticsError": "errors",
    "OptionsFileError": "errors", "PlanError": "errors",
    "Plan": "plan", "run": "pipeline", "Run": "pipeline",
    "Survey": "model", "Station": "model", "Meter": "model", "Segment": "model", "Reading": "model",
    "Layout": "layout", "Observation": "layout",
    "AdjustmentResult": "results", "Result": "results", "StationResult": "results", "MeterResult": "results",
    "SegmentResult": "results", "ReadingResult": "results", "LeftOutResult": "results",
    "Sample": "readers", "Absolute": "readers", "read_burris": "readers", "read_cg5": "readers",
    "read_cg6": "readers", "read_cfile": "readers", "read_csv": "readers", "read_absolute": "readers",
    "read_file": "readers", "detect_format": "readers", "reduce": "readers",
    "load_survey": "load", "survey_from_readings": "load",
    "Reductions": "reductions",
    "Table": "tables",
    "CampaignResult": "campaign_run", "adjust_campaign": "campaign_run",
    "solid_tide": "corrections", "ocean_loading": "corrections", "OceanLoading": "corrections",
    "pressure_correction": "corrections", "height_correction": "corrections", "reduce_to_height": "corrections",
    "show_versions": "versions",
}

__version__ = _package_version()

__all__ = [
    # A run: its plan and the pipeline every way in runs
    "Plan", "run", "Run",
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
    "StatisticsError", "OptionsFileError", "PlanError",
    # Corrections of the readings (the module holds the file readers of their series too)
    "corrections", "solid_tide", "ocean_loading", "OceanLoading", "pressure_correction", "height_correction",
    "reduce_to_height",
    # The library: its checked routines, its lock and its release
    "codes", "ERROR_CODES", "READING_REJECTED", "library_lock", "load_library", "library_path",
    "packed_length", "tavini", "tavava", "tavedu", "tavres", "tavloe", "tavana",
    "show_versions", "__version__",
]


def __getattr__(name):
    module = _WHERE.get(name)
    try:
        value = importlib.import_module(f"{__name__}.{module or name}")
    except ModuleNotFoundError as exc:
        if name in _WHERE or exc.name != f"{__name__}.{name}":
            raise
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}") from None
    if module is not None:
        value = getattr(value, name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(_WHERE))
