"""Command line: relgrav adjust|review FILES... [options] (also python3 -m relgrav)."""
import argparse
import copy
import io
import shlex
import sys

from . import campaign_run, driver, editing
from . import options as opt
from .errors import DatumError, OutputError, RelgravError, SurveyError
from .reductions import add_options, load_options

#: Exit status: input, datum or adjustment error; usage error; adjusted but failed; interrupted.
EXIT_ERROR, EXIT_USAGE, EXIT_FAILED, EXIT_INTERRUPTED = 1, 2, 3, 130

EXIT_STATUS = """exit status: 0 adjusted and passed; 1 an error in the input, the datum or the adjustment (the
library's code named when it refused); 2 a usage error (also an output that clashes with an input or another
output); 3 adjusted, but the global test failed or a plausibility warning was raised; 130 interrupted.
'relgrav adjust @FILE' reads options from FILE, one option and its values a line ('#' comments)."""


class _Parser(argparse.ArgumentParser):
    """Reads an options file (@FILE) as one option with its values a line, split as a POSIX shell
    splits it (quotes keep words together), '#' starting a comment."""

    def convert_arg_line_to_args(self, arg_line):
        return shlex.split(arg_line, comments=True)


class _VersionAction(argparse.Action):
    """--version: the package's release, the library file it loads and that file's release."""

    def __init__(self, option_strings, dest=argparse.SUPPRESS, default=argparse.SUPPRESS, help=None):
        super().__init__(option_strings, dest=dest, default=default, nargs=0, help=help)

    def __call__(self, parser, namespace, values, option_string=None):
        from .versions import version_text
        print(version_text())
        parser.exit(0)


def _progress(text):
    print(text, file=sys.stderr, flush=True)


def survey_options():
    """The options of a survey and its adjustment, shared by ``adjust`` and ``review``.

    Returns
    -------
    argparse.ArgumentParser
        A parent parser (no help of its own) for ``add_parser(parents=[...])``.
    """
    a = argparse.ArgumentParser(add_help=False)
    a.add_argument("files", nargs="+", metavar="FILES", help="survey files (Burris, CG-5, CG-6 or CSV)")
    a.add_argument("--absolute", nargs="+", default=[], metavar="REPORTS", help="absolute-gravity processing reports (datum)")
    a.add_argument("--fix", nargs=2, action=opt.FixAction, value_type=opt.real(-2.0e6, 2.0e6, unit="mGal"),
                   default=[], metavar=("STATION", "MGAL"),
                   help="hold a station at a known gravity value (mGal); may be repeated")
    a.add_argument("--format", choices=["burris", "cg5", "cg5c", "cg6", "csv"], help="format of all FILES (none: recognised from the content)")
    a.add_argument("--leave-out", metavar="STATION", help="adjust without this absolute station and compare")
    a.add_argument("--drift-degree", type=int, default=1, choices=[0, 1, 2, 3],
                   help="degree of every segment's drift polynomial (0: offset only)")
    a.add_argument("--scale", nargs="*", metavar="METER", help="estimate the scale correction of these meters (all when none named)")
    a.add_argument("--sd-floor", type=opt.real(0.001, 1.0e5, unit="µGal"), default=5.0, metavar="µGAL", help="smallest standard deviation of a reading")
    a.add_argument("--keep-samples", action="store_true", help="keep every sample as a reading instead of one per occupation")
    a.add_argument("--reading-height", type=opt.real(-1.0e3, 1.0e3, unit="cm"), default=0.0, metavar="CM",
                   help="instrument height above the mark of readings whose file and station file give none (default 0)")
    a.add_argument("--segment-gap", type=opt.positive(1.0e5, unit="h"), default=6.0, metavar="HOURS", help="pause that starts a new drift segment")
    a.add_argument("--tolerance", type=opt.positive(1.0e3, unit="mGal"), default=1e-6, metavar="MGAL", help="iteration stops below this change")
    a.add_argument("--max-iterations", type=opt.integer(1, 1000), default=20, help="give up after this many iterations")
    driver.add_options(a)
    editing.add_options(a)
    add_options(a)
    return a


def survey_defaults():
    """Every survey option by its ``dest`` with the value it takes when not given.

    Returns
    -------
    dict
        ``files`` is ``[]``.
    """
    out = {a.dest: copy.deepcopy(a.default) for a in survey_options()._actions}
    out["files"] = []
    return out


def _word(value):
    # repr keeps every bit of a float through the text.
    return shlex.quote(repr(value) if isinstance(value, float) else str(value))


def options_file_lines(values):
    """The lines of an options file that ``relgrav adjust @FILE`` reads back
    as the given survey options: the survey files first, then one option a
    line with its values, only those that differ from their defaults.

    Parameters
    ----------
    values : dict
        Survey options by ``dest`` (as :func:`survey_defaults`).

    Returns
    -------
    list of str
    """
    lines = [" ".join(_word(f) for f in values["files"])]
    for action in survey_options()._actions:
        if not action.option_strings:
            continue
        value = values.get(action.dest, action.default)
        if value == action.default:
            continue
        flag = action.option_strings[-1]
        if isinstance(action, argparse._StoreTrueAction):
            lines.append(flag)
        elif isinstance(action, (argparse._AppendAction, opt.FixAction)):
            for item in value:
                items = item if action.nargs is not None else [item]
                lines.append(" ".join([flag] + [_word(v) for v in items]))
        elif action.nargs in ("+", "*"):
            lines.append(" ".join([flag] + [_word(v) for v in value]))
        else:
            lines.append(f"{flag} {_word(value)}")
    return lines


def build_parser(prog="relgrav"):
    """The argument parser of the command line.

    Parameters
    ----------
    prog : str
        Name shown in the usage line.

    Returns
    -------
    argparse.ArgumentParser
    """
    p = _Parser(prog=prog, description="Least-squares adjustment of relative gravity surveys", epilog=EXIT_STATUS,
                fromfile_prefix_chars="@")
    p.add_argument("--version", action=_VersionAction,
                   help="print the release of relgrav and of the library it loads, and the library's file")
    sub = p.add_subparsers(dest="command", required=True)
    common = survey_options()
    a = sub.add_parser("adjust", parents=[common], help="read survey files, adjust and report", epilog=EXIT_STATUS,
                       formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    a.add_argument("--report", metavar="OUT.txt", help="write the report to this file as well")
    a.add_argument("--plot", metavar="OUT.png", help="write the figure")
    a.add_argument("--csv", metavar="OUT.csv", help="write the station table (and the other tables beside it)")
    campaign_run.add_options(a)
    r = sub.add_parser("review", parents=[common], help="review the survey in the browser: leave out, adjust again",
                       formatter_class=argparse.ArgumentDefaultsHelpFormatter,
                       description="Adjust the survey and serve a review page on 127.0.0.1 until Ctrl-C or the "
                                   "page's Quit. The page starts from the rules of --exclude and --exclude-file "
                                   "and saves an exclusion file and an options file that relgrav adjust replays.")
    r.add_argument("--out", metavar="DIR", help="folder for the saved and exported files "
                                                "(none: the first survey file's folder)")
    r.add_argument("--port", type=opt.integer(0, 65535), default=0, help="port on 127.0.0.1 (0: a free one)")
    r.add_argument("--no-browser", action="store_true", help="print the page's address, do not open a browser")
    return p


def input_files(args):
    """Every file ``relgrav adjust`` reads: survey files, absolute reports and the files of the options."""
    files = list(args.files) + list(args.absolute)
    for name in ("campaign", "tide_file", "ocean_loading", "stations"):
        if getattr(args, name, None):
            files.append(getattr(args, name))
    for item in getattr(args, "pressure_series", None) or ():
        files.append(item.split("=", 1)[-1])
    return files


def _campaign(args, survey, rules):
    """Adjust a campaign of several surveys, or return None for a single survey."""
    return campaign_run.run_from_args(args, survey, _progress, inputs=input_files(args),
                                      exclusions=[r.describe() for r in rules])


def load_from_args(args, rules, progress=None):
    """Read the survey that the survey options describe and leave out what the rules name
    (without ``--fix``).

    Parameters
    ----------
    args : argparse.Namespace
        The options of :func:`survey_options`.
    rules : sequence of relgrav.editing.Rule
    progress : callable(str) or None

    Returns
    -------
    relgrav.Survey

    Raises
    ------
    relgrav.RelgravError, OSError
    """
    from .load import load_survey
    scale = () if args.scale is None else (True if args.scale == [] else args.scale)
    exclude, check_rules = editing.sample_filter(rules, args.files)
    survey = load_survey(args.files, args.absolute, fmt=args.format, degree=args.drift_degree,
                         estimate_scale=scale, floor=args.sd_floor / 1000.0, keep_samples=args.keep_samples,
                         reading_height=args.reading_height, segment_gap=args.segment_gap, progress=progress,
                         sd_factor=args.sd_factor, sd_additive=args.sd_add / 1000.0, exclude=exclude,
                         **load_options(args))
    check_rules()
    editing.apply_rules(survey, rules)
    driver.apply_calibrations(survey, args.calibration)
    return survey


def fix_stations(survey, fix):
    """Hold the stations of ``--fix`` (pairs of name and mGal) at their values.

    Raises
    ------
    DatumError
        A station has an absolute value in the survey as well.
    SurveyError
        A value is not a number.
    """
    for name, value in fix:
        try:
            value = float(value)
        except ValueError:
            raise SurveyError(f"--fix {name} {value}: {value!r} is not a number") from None
        st = survey.stations.get(name)
        if st is not None and st.absolute is not None:
            raise DatumError(f"{st.source}: station {name} has an absolute value here and --fix {name} {value:g} "
                             "as well; give one of them")
        survey.fix_station(name, value)


def adjust_from_args(args, survey, rules, progress=None, log=None):
    """Adjust a survey with the adjustment options (and ``--reject-outliers``).

    Parameters
    ----------
    args : argparse.Namespace
    survey : relgrav.Survey
    rules : sequence of relgrav.editing.Rule
        Listed in the report.
    progress : callable or None
        As for :meth:`relgrav.Survey.adjust`.
    log : callable(str) or None
        Receives the steps of the outlier rejection.

    Returns
    -------
    relgrav.AdjustmentResult
    """
    options = dict(driver.options_from_args(args), tolerance=args.tolerance, max_iterations=args.max_iterations,
                   leave_out=args.leave_out, progress=progress, exclusions=[r.describe() for r in rules])
    if args.reject_outliers:
        return driver.reject_outliers(survey, args.max_removals, log, **options)
    return survey.adjust(**options)


def plan_outputs(args):
    """Plan every output of ``relgrav adjust`` before anything is read or written.

    Parameters
    ----------
    args : argparse.Namespace

    Returns
    -------
    (OutputPlan, dict)
        The plan, and the planned paths by role: "report", "tables" (by suffix), "figure".

    Raises
    ------
    OutputError
        An output is an input or another output, or the figure format is unknown.
    """
    from .outputs import OutputPlan
    from .tables import CSV_SUFFIXES, csv_path
    plan = OutputPlan(inputs=input_files(args))
    planned = {"report": None, "tables": {}, "figure": None}
    if args.report:
        planned["report"] = plan.add(args.report, "report")
    if args.csv:
        planned["tables"] = {suffix: plan.add(csv_path(args.csv, suffix), "table") for suffix in CSV_SUFFIXES}
    if args.plot:
        planned["figure"] = plan.add_figure(args.plot)
    return plan, planned


def _requested(plan, path):
    return next(o.requested for o in plan.outputs if o.path == path)


def adjust_command(args, planned=None):
    """Run ``relgrav adjust``: read, adjust, write the report and the outputs asked for.

    Every output is planned (and a clash refused) first, and written only after
    the adjustment and the figure have succeeded, each whole or not at all.

    Parameters
    ----------
    args : argparse.Namespace
    planned : (OutputPlan, dict) or None
        As :func:`plan_outputs` returns it; made here when None.

    Returns
    -------
    int
        Exit status 0 (passed) or 3 (the global test failed or a plausibility warning).
    """
    plan, out = planned or plan_outputs(args)
    rules = editing.rules_from_args(args)
    survey = load_from_args(args, rules, _progress)
    fix_stations(survey, args.fix)
    campaign = _campaign(args, survey, rules)
    if campaign is not None:
        return 0 if campaign.passed else EXIT_FAILED
    _progress(f"{len(survey.readings)} readings, {len(survey.stations)} stations, {len(survey.segments)} drift segments")

    def it(i, change, sigma0):
        _progress(f"iteration {i}: largest change {change * 1000.0:.3g} µGal, sigma0 {sigma0 * 1000.0:.2f} µGal")

    result = adjust_from_args(args, survey, rules, it, _progress)
    text = result.report()
    contents = {}
    if out["report"] is not None:
        contents[out["report"]] = text
    if out["tables"]:
        from .tables import csv_tables
        for suffix, table in csv_tables(result):
            contents[out["tables"][suffix]] = table.to_csv()
    if out["figure"] is not None:
        contents[out["figure"]] = _figure_bytes(result, plan.format_of(out["figure"]))
    sys.stdout.write(text)
    sys.stdout.flush()
    plan.commit(contents)
    for o in plan.outputs:
        _progress(f"{o.kind} written to {o.requested}")
    return 0 if result.passed else EXIT_FAILED


def _figure_bytes(result, fmt):
    """The figure, drawn and encoded in memory before anything is printed or written."""
    from .outputs import figure_content
    from .plot import plot_result
    buf = io.BytesIO()
    figure_content(plot_result(result), fmt, dpi=110)(buf)
    return buf.getvalue()


def main(argv=None, prog="relgrav"):
    """Entry point of the command line.

    Parameters
    ----------
    argv : list of str, optional
        Arguments (sys.argv[1:] when None).
    prog : str
        Name for the usage line.

    Returns
    -------
    int
        0 adjusted and passed; 1 an error in an input file, the datum or the adjustment; 2 a usage
        error (also an output that clashes with an input or another output); 3 adjusted, but the
        global test failed or a plausibility warning was raised; 130 interrupted (Ctrl-C).  The
        message goes to stderr.
    """
    try:
        parser = build_parser(prog)
        args = parser.parse_args(argv)
        if args.command == "review":
            from .review import run_review
            return run_review(args, progress=_progress)
        try:
            planned = plan_outputs(args)
        except OutputError as exc:
            parser.error(str(exc))
        return adjust_command(args, planned)
    except KeyboardInterrupt:
        print("relgrav: interrupted; every output file is as before or complete", file=sys.stderr)
        return EXIT_INTERRUPTED
    except (RelgravError, OSError) as exc:
        print(f"relgrav: error: {exc}", file=sys.stderr)
        return EXIT_ERROR
