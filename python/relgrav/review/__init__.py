"""Review a survey in the browser: a local server, one page, re-adjustment on
every change.

Entry point for the command line: :func:`run_review` takes the parsed
arguments of ``relgrav review`` (the survey options of ``relgrav adjust``, with
the rules of ``--exclude`` and ``--exclude-file`` to start from, plus ``out``,
``no_browser`` and ``port``) and serves until Ctrl-C or the page's Quit.
"""
from ..errors import SurveyError
from .rules import parse_rule, format_rules
from .session import ReviewSession, ChangeRefused
from .server import ReviewServer, serve

__all__ = ["ReviewSession", "ChangeRefused", "ReviewServer", "serve", "run_review", "options_from_args",
           "parse_rule", "format_rules"]


def options_from_args(args):
    """Review options from an argparse namespace of ``relgrav review`` (or
    ``adjust``): every survey option by its ``dest``, files as text and the
    values of ``--fix`` as numbers."""
    from ..cli import survey_defaults
    options = {k: getattr(args, k, v) for k, v in survey_defaults().items()}
    options["files"] = [str(f) for f in options["files"]]
    options["absolute"] = [str(a) for a in options["absolute"] or []]
    fix = []
    for name, value in options["fix"] or []:
        try:
            fix.append([name, float(value)])
        except ValueError:
            raise SurveyError(f"--fix {name} {value}: {value!r} is not a number") from None
    options["fix"] = fix
    return options


def run_review(args, progress=None, announce=None):
    """``relgrav review``: load, adjust, serve the page until it is closed.

    Parameters
    ----------
    args : argparse.Namespace
        The survey options of ``relgrav adjust`` (``exclude`` and
        ``exclude_file``: the rules to start from) and ``out`` (output folder,
        default the first survey file's folder), ``no_browser`` and ``port``
        (0: a free one).
    progress : callable(str) or None
        Receives a line for every file read.
    announce : callable(str) or None
        Receives the page's address (default: printed).

    Returns
    -------
    int
        0 once the server has stopped.
    """
    from ..editing import rules_from_args
    if getattr(args, "reject_outliers", False):
        raise SurveyError("--reject-outliers is for relgrav adjust: the page leaves readings out one by one")
    rules = rules_from_args(args)
    session = ReviewSession.for_survey(options_from_args(args), rules, progress)
    serve(session, port=getattr(args, "port", 0) or 0, open_browser=not getattr(args, "no_browser", False),
          out_dir=getattr(args, "out", None), announce=announce)
    return 0
