"""Command line: relgrav adjust FILES... [options] (also python3 -m relgrav)."""
import argparse
import io
import shlex
import sys

from . import campaign_run, driver, editing
from . import options as opt
from .errors import DatumError, OutputError, RelgravError
from .reductions import add_options, load_options

#: Exit status: input, datum or adjustment error; usage error; adjusted but failed; interrupted.
EXIT_ERROR, EXIT_USAGE, EXIT_FAILED, EXIT_INTERRUPTED = 1, 2, 3, 130

EXIT_STATUS = """exit status: 0 adjusted and passed; 1 an error in the input, the datum or the adjustment (the
library's code named when it refused); 2 a usage error (also an output that clashes with an input or another
output); 3 adjusted, but the global test failed or a plausibility warning was raised; 130 interrupted.
'relgrav adjust @FILE' reads options from FILE, one option and its values a line ('#' comments)."""


class _Parser(argparse.ArgumentParser):
    """Reads an options file (@FILE) as one option with its values a line, '#' starting a comment."""

    def convert_arg_line_to_args(self, arg_line):
        return shlex.split(arg_line, comments=True)


def _progress(text):
    print(text, file=sys.stderr, flush=True)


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
    sub = p.add_subparsers(dest="command", required=True)
    a = sub.add_parser("adjust", help="read survey files, adjust and report", epilog=EXIT_STATUS,
                       formatter_class=argparse.ArgumentDefaultsHelpFormatter)
    a.add_argument("files", nargs="+", metavar="FILES", help="survey files (Burris, CG-5, CG-6 or CSV)")
    a.add_argument("--absolute", nargs="+", default=[], metavar="REPORTS", help="absolute-gravity processing reports (datum)")
    a.add_argument("--fix", nargs=2, action=opt.FixAction, value_type=opt.real(-2.0e6, 2.0e6, unit="mGal"),
                   default=[], metavar=("STATION", "MGAL"),
                   help="hold a station at a known gravity value (mGal); may be repeated")
    a.add_argument("--format", choices=["burris", "cg5", "cg5c", "cg6", "csv"], help="format of all FILES (none: recognised from the content)")
    a.add_argument("--report", metavar="OUT.txt", help="write the report to this file as well")
    a.add_argument("--plot", metavar="OUT.png", help="write the figure")
    a.add_argument("--csv", metavar="OUT.csv", help="write the station table (and the other tables beside it)")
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
    campaign_run.add_options(a)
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
    return campaign_run.run_from_args(args, survey, _progress,
                                      exclusions=[r.describe() for r in rules])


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
    from .load import load_survey
    plan, out = planned or plan_outputs(args)
    scale = () if args.scale is None else (True if args.scale == [] else args.scale)
    rules = editing.rules_from_args(args)
    exclude, check_rules = editing.sample_filter(rules, args.files)
    survey = load_survey(args.files, args.absolute, fmt=args.format, degree=args.drift_degree,
                         estimate_scale=scale, floor=args.sd_floor / 1000.0, keep_samples=args.keep_samples,
                         reading_height=args.reading_height, segment_gap=args.segment_gap, progress=_progress,
                         sd_factor=args.sd_factor, sd_additive=args.sd_add / 1000.0, exclude=exclude,
                         **load_options(args))
    check_rules()
    editing.apply_rules(survey, rules)
    driver.apply_calibrations(survey, args.calibration)
    for name, value in args.fix:
        st = survey.stations.get(name)
        if st is not None and st.absolute is not None:
            raise DatumError(f"{st.source}: station {name} has an absolute value here and --fix {name} {value:g} "
                             "as well; give one of them")
        survey.fix_station(name, value)
    campaign = _campaign(args, survey, rules)
    if campaign is not None:
        return 0 if campaign.passed else EXIT_FAILED
    _progress(f"{len(survey.readings)} readings, {len(survey.stations)} stations, {len(survey.segments)} drift segments")

    def it(i, change, sigma0):
        _progress(f"iteration {i}: largest change {change * 1000.0:.3g} µGal, sigma0 {sigma0 * 1000.0:.2f} µGal")

    options = dict(driver.options_from_args(args), tolerance=args.tolerance, max_iterations=args.max_iterations,
                   leave_out=args.leave_out, progress=it, exclusions=[r.describe() for r in rules])
    if args.reject_outliers:
        result = driver.reject_outliers(survey, args.max_removals, _progress, **options)
    else:
        result = survey.adjust(**options)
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
    """The figure, drawn and encoded in memory: a failure here leaves every output untouched."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from .plot import plot_result
    fig = plot_result(result)
    try:
        buf = io.BytesIO()
        fig.savefig(buf, format=fmt, dpi=110)
        return buf.getvalue()
    finally:
        plt.close(fig)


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
