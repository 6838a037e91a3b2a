"""Review a survey in the browser: a local server, one page, re-adjustment on
every change.

Entry point for the command line: :func:`run_review` takes the plan of
``relgrav review`` (the survey options of ``relgrav adjust``, its rules of
``--exclude`` and ``--exclude-file`` to start from) and the server's options
(``out``, ``port``, ``no_browser``) and serves until Ctrl-C or the page's Quit.
"""
from .rules import parse_rule, format_rules
from .session import ReviewSession, ChangeRefused
from .server import ReviewServer, serve

__all__ = ["ReviewSession", "ChangeRefused", "ReviewServer", "serve", "run_review", "parse_rule", "format_rules"]


def run_review(plan, progress=None, announce=None, out=None, port=0, no_browser=False):
    """``relgrav review``: load, adjust, serve the page until it is closed.

    Parameters
    ----------
    plan : relgrav.plan.Plan
        The run to review; its exclusion rules are the ones to start from.
    progress : callable(str) or None
        Receives a line for every file read.
    announce : callable(str) or None
        Receives the page's address (default: printed).
    out : str or None
        Folder of the saved and exported files (default the first survey file's folder).
    port : int
        Port on 127.0.0.1 (0: a free one).
    no_browser : bool
        Print the address instead of opening a browser.

    Returns
    -------
    int
        0 once the server has stopped.
    """
    session = ReviewSession.for_survey(plan, (), progress)
    serve(session, port=port or 0, open_browser=not no_browser, out_dir=out, announce=announce)
    return 0
