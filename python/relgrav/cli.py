"""Command line: relgrav adjust|review|crossval FILES... [options], relgrav batch PLANS...
(also python3 -m relgrav).

The parser here only turns text into values; what the values mean and which
ones are allowed is the plan's (:mod:`relgrav.plan`), and what is done with
them the pipeline's (:mod:`relgrav.pipeline`).
"""
import argparse
import sys

from . import optionsfile
from .errors import OutputError, PlanError, RelgravError
from .plan import FORMATS, GLOBAL_TESTS, SD_MODES, SEGMENT_BY, TESTS, TIDE_CHOICES, Plan, parse_number

#: Exit status: input, datum or adjustment error; usage error; adjusted but failed; interrupted.
EXIT_ERROR, EXIT_USAGE, EXIT_FAILED, EXIT_INTERRUPTED = 1, 2, 3, 130

EXIT_STATUS = """exit status: 0 adjusted and passed; 1 an error in the input, the datum or the adjustment (the
library's code named when it refused); 2 a usage error (also an output that clashes with an input or another
output); 3 adjusted, but the global test failed or a plausibility warning was raised; 130 interrupted.
'relgrav adjust @FILE' reads options from FILE, one option and its values a line ('#' comments); paths in it
are taken from the current folder (the options files the review page saves hold absolute paths)."""

_DEFAULTS = Plan().defaults()
# Options of a run that are not the plan's: the review page's server.
_SERVER = ("out", "port", "no_browser")
# Options of where the adjustments run (adjust, crossval and batch), not the plan's either: they
# change no result.
_EXECUTION = ("jobs", "scheduler")

CROSSVAL_STATUS = """exit status: 0 no station flagged; 1 an error in the input; 2 a usage error; 3 a station's
normalised difference (adjusted - absolute) / sd is above its critical value; 130 interrupted."""

BATCH_STATUS = """exit status: the worst of the plans' (1 an error, then 3 adjusted but failed, then 0); 2 a
usage error in any plan, or an output of one plan that is a file of another, before anything runs."""


def _number(text):
    try:
        return parse_number(text)
    except PlanError as exc:
        raise argparse.ArgumentTypeError(str(exc)) from None


_number.__name__ = "number"


def _whole(text):
    body = text.strip()
    if not body.lstrip("+-").isdigit() or not body.isascii():
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number")
    return int(body)


_whole.__name__ = "whole number"


def _d(name, unit=""):
    """The default of a plan option, for its help text."""
    v = _DEFAULTS[name]
    text = f" (default {v:g}{' ' + unit if unit else ''})" if isinstance(v, float) else f" (default {v})"
    return text.replace("%", "%%")


def _one_of(choices):
    return "|".join(choices)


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
        A parent parser (no help of its own); every option's default is the plan's.
    """
    a = argparse.ArgumentParser(add_help=False, argument_default=argparse.SUPPRESS)
    a.add_argument("files", nargs="+", metavar="FILES", help="survey files (Burris, CG-5, CG-6 or CSV)")
    a.add_argument("--absolute", nargs="+", metavar="REPORTS", help="absolute-gravity processing reports (datum)")
    a.add_argument("--fix", nargs=2, action="append", metavar=("STATION", "MGAL"),
                   help="hold a station at a known gravity value (mGal); may be repeated")
    a.add_argument("--format", metavar=_one_of(FORMATS), help="format of all FILES (none: recognised from the content)")
    a.add_argument("--leave-out", metavar="STATION", help="adjust without this absolute station and compare")
    a.add_argument("--drift-degree", type=_whole, metavar="0..3",
                   help="degree of every segment's drift polynomial (0: offset only)" + _d("drift_degree"))
    a.add_argument("--scale", nargs="*", metavar="METER", help="estimate the scale correction of these meters (all when none named)")
    a.add_argument("--sd-floor", type=_number, metavar="µGAL", help="smallest standard deviation of a reading" + _d("sd_floor", "µGal"))
    a.add_argument("--keep-samples", action="store_true", help="keep every sample as a reading instead of one per occupation")
    a.add_argument("--reading-height", type=_number, metavar="CM",
                   help="instrument height above the mark of readings whose file and station file give none" + _d("reading_height", "cm"))
    a.add_argument("--segment-gap", type=_number, metavar="HOURS", help="pause that starts a new drift segment" + _d("segment_gap", "h"))
    a.add_argument("--tolerance", type=_number, metavar="MGAL", help="iteration stops below this change" + _d("tolerance", "mGal"))
    a.add_argument("--max-iterations", type=_whole, metavar="N", help="give up after this many iterations" + _d("max_iterations"))

    g = a.add_argument_group("tests and weights")
    g.add_argument("--test", metavar=_one_of(TESTS),
                   help="test of each reading: w (a-priori sigma) or tau (a-posteriori sigma0)" + _d("test"))
    g.add_argument("--alpha", type=_number, metavar="ALPHA0", help="significance level of the test of each reading" + _d("alpha"))
    g.add_argument("--global-alpha", type=_number, metavar="ALPHA",
                   help="significance level of the global (chi-square) test, split over its two bounds"
                        + _d("global_alpha"))
    g.add_argument("--global-test", metavar=_one_of(GLOBAL_TESTS),
                   help="which side of the global test fails: 'upper' (T above its upper bound: residuals larger "
                        "than the a-priori sds allow, or gross errors) or 'two-sided' (also T below its lower bound, "
                        "which only says the a-priori sds are pessimistic; with the default --sd-mode larger no "
                        "value's sd is made smaller by it)" + _d("global_test"))
    g.add_argument("--sd-factor", type=_number, metavar="F",
                   help="a reading's sd is max(floor, F x sample scatter + additive term)" + _d("sd_factor"))
    g.add_argument("--sd-add", type=_number, metavar="µGAL", help="additive term of a reading's sd" + _d("sd_add", "µGal"))
    g.add_argument("--sd-mode", metavar=_one_of(SD_MODES),
                   help="standard deviations of the results: scaled by sigma0, by the a-priori sd of "
                        "unit weight, or by the larger of the two" + _d("sd_mode"))
    g.add_argument("--calibration", nargs="+", action="append", metavar=("METER", "F"),
                   help="known calibration factor F of a meter (gravity difference = F x reading "
                        "difference): 'METER F' holds it fixed, 'METER F SD' weights it by its sd; may be repeated")
    g.add_argument("--reject-outliers", action="store_true",
                   help="leave out the reading with the largest statistic above its critical value, "
                        "adjust again, and repeat until none is left")
    g.add_argument("--max-removals", type=_whole, metavar="N", help="most readings --reject-outliers leaves out" + _d("max_removals"))
    g.add_argument("--max-scale-change", type=_number, metavar="PERCENT",
                   help="warn when a meter's calibration factor differs more from 1 (or from its given factor)"
                        + _d("max_scale_change", "%"))
    g.add_argument("--max-drift-rate", type=_number, metavar="MGAL_PER_DAY",
                   help="warn when a segment's drift rate exceeds this at one of its readings" + _d("max_drift_rate"))
    g.add_argument("--min-datum-range", type=_number, metavar="MGAL",
                   help="warn when a scale correction is estimated from known stations spanning less" + _d("min_datum_range"))
    g.add_argument("--max-absolute-age", type=_number, metavar="DAYS",
                   help="warn when an absolute value is dated further from the survey" + _d("max_absolute_age"))

    g = a.add_argument_group("exclusions")
    g.add_argument("--exclude", action="append", metavar="RULE",
                   help="leave readings out: FILE:LINES (samples, before averaging), station=NAME, "
                        "meter=NAME, segment=NAME or time=START/END; may be repeated")
    g.add_argument("--exclude-file", action="append", metavar="FILE",
                   help="read exclusion rules from FILE, one a line, '#' starts a comment")

    g = a.add_argument_group("corrections and heights")
    g.add_argument("--tide", metavar=_one_of(TIDE_CHOICES),
                   help="earth tide: the meter's correction, the own Longman tide, or --tide-file" + _d("tide"))
    g.add_argument("--tide-for", nargs=2, action="append", metavar=("FILE", "CHOICE"),
                   help="earth tide choice for one input file; may be repeated")
    g.add_argument("--tide-factor", type=_number, help="gravimetric factor of the own tide" + _d("tide_factor"))
    g.add_argument("--tide-file", metavar="TSF|CSV", help="tide series: CSV time,correction_<unit> or TSoft TSF")
    g.add_argument("--tide-channel", metavar="NAME|N", help="channel of a TSF tide file")
    g.add_argument("--tide-file-holds", metavar="correction|signal",
                   help="a TSF channel holds the correction to add or the tidal signal" + _d("tide_file_holds"))
    g.add_argument("--utc-offset", type=_number, metavar="HOURS",
                   help="local time minus UTC of files that do not state their clock (0: UTC)")
    g.add_argument("--meter-tide-applied", metavar="yes|no",
                   help="whether the readings hold the meter's tide, for files that do not say")
    g.add_argument("--ocean-loading", metavar="BLQ", help="ocean loading from the gravity form of a BLQ file")
    g.add_argument("--ocean-station", action="append", metavar="STATION=BLQNAME",
                   help="BLQ station of a survey station (* for all); may be repeated")
    g.add_argument("--blq-positive", metavar="up|down", help="sign of the BLQ values where its header is silent")
    g.add_argument("--pressure", metavar="off|column",
                   help="air pressure correction from the files' pressure column" + _d("pressure"))
    g.add_argument("--pressure-series", action="append", metavar="STATION=FILE",
                   help="pressure series of a station (* for all), CSV time,pressure_hPa or TSF; may be repeated")
    g.add_argument("--admittance", type=_number, metavar="µGAL/HPA", help="pressure admittance" + _d("admittance", "µGal/hPa"))
    g.add_argument("--stations", metavar="FILE", help="station file: instrument heights, gradients, reference heights, positions")
    g.add_argument("--reference-height", type=_number, metavar="M",
                   help="height above the mark that readings and absolute values are reduced to (0: the mark)"
                        + _d("reference_height", "m"))

    g = a.add_argument_group("loops and samples")
    g.add_argument("--segment-by", nargs="+", metavar=_one_of(SEGMENT_BY),
                   help="what starts a new drift segment besides a Burris dial change (default gap)")
    g.add_argument("--tare", nargs=2, action="append", metavar=("METER", "TIME"),
                   help="a new reading offset of METER from TIME (ISO) on; may be repeated")
    g.add_argument("--segment-degree", nargs=2, action="append", metavar=("SEGMENT", "DEGREE"),
                   help="drift degree 0..3 of one segment; may be repeated")
    g.add_argument("--drop-first", type=_whole, metavar="N", help="leave out the first N samples of each occupation" + _d("drop_first"))
    g.add_argument("--max-rejected", type=_whole, metavar="N", help="leave out samples with more than N rejected cycles (CG-5 REJ)")

    g = a.add_argument_group("campaigns", "several surveys in one input, each adjusted on its own datum")
    g.add_argument("--survey", nargs=3, action="append", metavar=("NAME", "FROM", "TO"),
                   help="a survey from FROM to TO (YYYY-MM-DD: whole days, or YYYY-MM-DDTHH:MM); may be repeated")
    g.add_argument("--campaign", metavar="FILE", help="the surveys from a campaign file (name from to, a line)")
    g.add_argument("--reference", metavar="STATION",
                   help="also give every station's change relative to this station (datum-free)")
    g.add_argument("--survey-pause", type=_number, metavar="HOURS",
                   help="a pause longer than this starts a new survey" + _d("survey_pause", "h"))
    return a


class _Parser(argparse.ArgumentParser):
    """A usage error prints one usage line and the error (the options are in --help)."""

    def error(self, message):
        last = self.prog.split()[-1]
        words = ("FILES... [options]" if last in ("adjust", "review", "crossval") else "PLANS... [options]"
                 if last == "batch" else "adjust|review|crossval FILES... | batch PLANS...")
        self.exit(EXIT_USAGE, f"usage: {self.prog} {words} (--help lists the options)\n"
                              f"{self.prog}: error: {message}\n")


def build_parser(prog="relgrav"):
    """The argument parser of the command line (``@FILE`` arguments are expanded before it).

    Parameters
    ----------
    prog : str
        Name shown in the usage line.

    Returns
    -------
    argparse.ArgumentParser
    """
    p = _Parser(prog=prog, description="Least-squares adjustment of relative gravity surveys", epilog=EXIT_STATUS)
    p.add_argument("--version", action=_VersionAction,
                   help="print the release of relgrav and of the library it loads, and the library's file")
    sub = p.add_subparsers(dest="command", required=True, parser_class=_Parser)
    p.commands = sub.choices
    common = survey_options()
    a = sub.add_parser("adjust", parents=[common], help="read survey files, adjust and report", epilog=EXIT_STATUS,
                       argument_default=argparse.SUPPRESS)
    _output_options(a, "the station table (and the other tables beside it)")
    _execution_options(a, "the surveys of a campaign, one task a survey (a single survey is adjusted in this "
                          "process)", "1, in this process")
    r = sub.add_parser("review", parents=[common], help="review the survey in the browser: leave out, adjust again",
                       argument_default=argparse.SUPPRESS,
                       description="Adjust the survey and serve a review page on 127.0.0.1 until Ctrl-C or the "
                                   "page's Quit. The page starts from the rules of --exclude and --exclude-file "
                                   "and saves an exclusion file and an options file that relgrav adjust replays.")
    r.add_argument("--out", metavar="DIR", help="folder for the saved and exported files "
                                                "(none: the first survey file's folder)")
    r.add_argument("--port", type=_whole, default=0, help="port on 127.0.0.1 (0: a free one)")
    r.add_argument("--no-browser", action="store_true", default=False,
                   help="print the page's address, do not open a browser")
    c = sub.add_parser("crossval", parents=[common], argument_default=argparse.SUPPRESS, epilog=CROSSVAL_STATUS,
                       help="leave out every absolute and fixed station in turn and compare",
                       description="Adjust the survey once for every absolute and fixed station, that station "
                                   "left out of the datum, and compare its adjusted value with its own (a "
                                   "--leave-out given is ignored).")
    _output_options(c, "the table of the stations left out")
    _execution_options(c)
    b = sub.add_parser("batch", argument_default=argparse.SUPPRESS, epilog=BATCH_STATUS,
                       help="run many options files (plans) at once, each as relgrav adjust @FILE",
                       description="Run every plan as 'relgrav adjust @FILE' would, each on a worker; every "
                                   "plan's outputs are checked against every plan's files first.")
    b.add_argument("plans", nargs="+", metavar="PLANS", help="options files, one plan each")
    _execution_options(b)
    return p


def _output_options(parser, table):
    g = parser.add_argument_group("outputs")
    g.add_argument("--report", metavar="OUT.txt", help="write the report to this file as well")
    g.add_argument("--plot", metavar="OUT.png", help="write the figure")
    g.add_argument("--csv", metavar="OUT.csv", help=f"write {table}")


def _execution_options(parser, what="each adjustment is one task",
                       default="the cores this process may use; 1: in this process"):
    g = parser.add_argument_group("execution", f"{what}; the results are the same bit for bit wherever and on "
                                               "how many workers they ran")
    g.add_argument("--jobs", type=_whole, metavar="N",
                   help=f"adjust in N local worker processes (default: {default})")
    g.add_argument("--scheduler", metavar="ADDRESS",
                   help="send the adjustments to the Dask scheduler at ADDRESS (tcp://HOST:8786) instead")


def parse(argv, prog="relgrav"):
    """The command, its plan and the server options of a command line.

    Parameters
    ----------
    argv : sequence of str
        Arguments, ``@FILE`` ones expanded here (nested files too).
    prog : str

    Returns
    -------
    (str, relgrav.plan.Plan, dict)
        ``"adjust"``, ``"review"``, ``"crossval"`` or ``"batch"``, the plan (None for a batch), and
        ``out``, ``port``, ``no_browser`` of a review; ``execution`` (a relgrav.executor.Execution)
        of an adjust, a crossval or a batch, and a batch's ``plans`` as (options file, plan) pairs.

    Raises
    ------
    SystemExit
        With status 2 on a usage error (an option the parser or the plan refuses).
    """
    parser = build_parser(prog)
    try:
        words, read = optionsfile.expand(list(argv))
    except RelgravError as exc:
        parser.error(str(exc))
    values = vars(parser.parse_args(words))
    command = values.pop("command")
    server = {k: values.pop(k) for k in _SERVER + _EXECUTION if k in values}
    if command in ("adjust", "crossval", "batch"):
        from .executor import Execution
        if command == "adjust":
            server.setdefault("jobs", 1)
        try:
            server = {"execution": Execution(**server)}
        except RelgravError as exc:
            parser.commands[command].error(str(exc))
    if command == "batch":
        server["plans"] = []
        for path in values.pop("plans"):
            try:
                server["plans"].append((path, plan_from_options_file(path)))
            except SystemExit:
                print(f"{prog} batch: the plan {path} is refused (above); nothing has run", file=sys.stderr)
                raise
        return command, None, server
    if command == "review":
        server = {"out": server.get("out"), "port": server.get("port", 0),
                  "no_browser": server.get("no_browser", False)}
        if not 0 <= server["port"] <= 65535:
            parser.commands[command].error(f"argument --port: {server['port']} is not a port 0..65535")
    try:
        plan = Plan.from_options(values, options_files=read)
    except PlanError as exc:
        parser.commands[command].error(str(exc))
    return command, plan, server


def plan_from_options_file(path):
    """The plan an options file holds (``relgrav adjust @FILE``; paths as the file gives them).

    Raises
    ------
    SystemExit
        On a usage error (status 2).
    """
    return parse(["adjust", "@" + str(path)])[1]


def adjust_command(plan, planned=None, execution=None):
    """Run ``relgrav adjust``: read, adjust, write the report and the outputs asked for.

    Every output is planned (and a clash refused) first, and written only after
    the adjustment and the figure have succeeded, each whole or not at all.

    Parameters
    ----------
    plan : relgrav.plan.Plan
    planned : (OutputPlan, dict) or None
        As :func:`relgrav.pipeline.plan_outputs` returns it; made here when None.
    execution : relgrav.executor.Execution or None
        Where the surveys of a campaign are adjusted; None: in this process.

    Returns
    -------
    int
        Exit status 0 (passed) or 3 (the global test failed or a plausibility warning).
    """
    from . import pipeline
    planned = planned or pipeline.plan_outputs(plan)

    def it(i, change, sigma0):
        _progress(f"iteration {i}: largest change {change * 1000.0:.3g} µGal, sigma0 {sigma0 * 1000.0:.2f} µGal")

    # The records of a run hold no reference cycles; the cyclic collector would walk the growing
    # heap again and again while a million of them are built.
    from ._collector import paused
    with paused():
        done = pipeline.run(plan, _progress, it, execution=execution)
    out, contents = pipeline.output_contents(done, planned)
    sys.stdout.write(done.report())
    sys.stdout.flush()
    out.commit(contents)
    for o in out.outputs:
        _progress(f"{o.kind} written to {o.requested}")
    return 0 if done.passed else EXIT_FAILED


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
    command = "adjust"
    try:
        try:
            command, plan, server = parse(sys.argv[1:] if argv is None else argv, prog)
        except SystemExit as exc:       # a usage error, or --help
            return exc.code if isinstance(exc.code, int) else EXIT_USAGE
        from ._memory import advise_small_pages
        advise_small_pages()
        if command == "review":
            from .review import run_review
            return run_review(plan, progress=_progress, **server)
        if command in ("crossval", "batch"):
            from . import fanout
            if command == "batch":
                return fanout.batch_command(server["plans"], server["execution"], prog)
            return fanout.crossval_command(plan, server["execution"], prog)
        from .pipeline import plan_outputs
        try:
            planned = plan_outputs(plan)
        except OutputError as exc:
            print(f"usage: {prog} adjust FILES... [options] (--help lists the options)\n"
                  f"{prog} adjust: error: {exc}", file=sys.stderr)
            return EXIT_USAGE
        return adjust_command(plan, planned, server["execution"])
    except KeyboardInterrupt:
        print("relgrav: interrupted; every output file is as before or complete", file=sys.stderr)
        return EXIT_INTERRUPTED
    except PlanError as exc:           # an option that names what the input does not have
        print(f"usage: {prog} {command} FILES... [options] (--help lists the options)\n"
              f"{prog} {command}: error: {exc}", file=sys.stderr)
        return EXIT_USAGE
    except (RelgravError, OSError) as exc:
        print(f"relgrav: error: {exc}", file=sys.stderr)
        return EXIT_ERROR
