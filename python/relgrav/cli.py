"""Command line: relgrav adjust FILES... [options] (also python3 -m relgrav)."""
import argparse
import shlex
import sys

from . import campaign_run, driver, editing
from .errors import RelgravError, SurveyError
from .load import load_survey
from .reductions import add_options, load_options

EXIT_STATUS = """exit status: 0 adjusted and passed; 1 an error in the input, the datum or the adjustment (the
library's code named when it refused); 2 a usage error; 3 adjusted, but the global test failed or a
plausibility warning was raised.  'relgrav adjust @FILE' reads options from FILE, one option and its
values a line ('#' comments)."""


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
    a.add_argument("--fix", nargs=2, action="append", default=[], metavar=("STATION", "MGAL"),
                   help="hold a station at a known gravity value (mGal); may be repeated")
    a.add_argument("--format", choices=["burris", "cg5", "cg5c", "cg6", "csv"], help="format of all FILES (none: recognised from the content)")
    a.add_argument("--report", metavar="OUT.txt", help="write the report to this file as well")
    a.add_argument("--plot", metavar="OUT.png", help="write the figure")
    a.add_argument("--csv", metavar="OUT.csv", help="write the station table (and the other tables beside it)")
    a.add_argument("--leave-out", metavar="STATION", help="adjust without this absolute station and compare")
    a.add_argument("--drift-degree", type=int, default=1, choices=[0, 1, 2, 3],
                   help="degree of every segment's drift polynomial (0: offset only)")
    a.add_argument("--scale", nargs="*", metavar="METER", help="estimate the scale correction of these meters (all when none named)")
    a.add_argument("--sd-floor", type=float, default=5.0, metavar="µGAL", help="smallest standard deviation of a reading")
    a.add_argument("--keep-samples", action="store_true", help="keep every sample as a reading instead of one per occupation")
    a.add_argument("--reading-height", type=float, default=0.0, metavar="CM",
                   help="instrument height above the mark of readings whose file and station file give none (default 0)")
    a.add_argument("--segment-gap", type=float, default=6.0, metavar="HOURS", help="pause that starts a new drift segment")
    a.add_argument("--tolerance", type=float, default=1e-6, metavar="MGAL", help="iteration stops below this change")
    a.add_argument("--max-iterations", type=int, default=20, help="give up after this many iterations")
    driver.add_options(a)
    editing.add_options(a)
    add_options(a)
    campaign_run.add_options(a)
    return p


def _campaign(args, survey, rules):
    """Adjust a campaign of several surveys, or return None for a single survey."""
    return campaign_run.run_from_args(args, survey, _progress,
                                      exclusions=[r.describe() for r in rules])


def adjust_command(args):
    """Run ``relgrav adjust``: read, adjust, write the report and the outputs asked for.

    Parameters
    ----------
    args : argparse.Namespace

    Returns
    -------
    int
        Exit status 0 (passed) or 3 (the global test failed or a plausibility warning).
    """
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
        try:
            survey.fix_station(name, float(value))
        except ValueError:
            raise SurveyError(f"--fix {name} {value}: {value!r} is not a number") from None
    campaign = _campaign(args, survey, rules)
    if campaign is not None:
        return 0 if campaign.passed else 3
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
    sys.stdout.write(text)
    if args.report:
        with open(args.report, "w", encoding="utf-8") as fh:
            fh.write(text)
        _progress(f"report written to {args.report}")
    if args.csv:
        for p in result.to_csv(args.csv):
            _progress(f"table written to {p}")
    if args.plot:
        from .plot import plot_result
        plot_result(result, args.plot)
        _progress(f"figure written to {args.plot}")
    return 0 if result.passed else 3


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
        0 adjusted and passed; 1 an error in the input, the datum or the adjustment (the message goes
        to stderr); 2 a usage error (argparse exits with it); 3 adjusted, but the global test failed
        or a plausibility warning was raised.
    """
    args = build_parser(prog).parse_args(argv)
    try:
        return adjust_command(args)
    except (RelgravError, OSError) as exc:
        print(f"relgrav: error: {exc}", file=sys.stderr)
        return 1
