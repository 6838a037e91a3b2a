"""The commands that run many adjustments at once: ``relgrav crossval`` and ``relgrav batch``.

Both plan every output before anything runs (a clash is a usage error), send the
adjustments to the workers of an :class:`relgrav.executor.Execution`, and write
each output whole or not at all.
"""
from __future__ import annotations

import os
import sys
from typing import Any, Dict, List, Sequence, Tuple

from .errors import OutputError, RelgravError
from .plan import Plan, union_paths

__all__ = ["crossval_command", "batch_command", "batch_task", "EXIT_PASSED", "EXIT_ERROR", "EXIT_USAGE",
           "EXIT_FAILED"]

EXIT_PASSED, EXIT_ERROR, EXIT_USAGE, EXIT_FAILED = 0, 1, 2, 3

# Exit statuses of plans from the mildest to the worst: an error outranks a failed test.
_SEVERITY = (EXIT_PASSED, EXIT_FAILED, EXIT_ERROR)


def _usage(prog, command, words, exc):
    print(f"usage: {prog} {command} {words} (--help lists the options)\n{prog} {command}: error: {exc}",
          file=sys.stderr)
    return EXIT_USAGE


def crossval_command(plan: Plan, execution, prog="relgrav") -> int:
    """Run ``relgrav crossval``: every datum station left out in turn, the table printed and
    the outputs asked for written.

    Returns
    -------
    int
        0 no station flagged, 2 an output clashes with an input or another output, 3 a station's
        normalised difference is above its critical value.

    Raises
    ------
    relgrav.RelgravError, OSError
        An input cannot be read or a leave-out failed (exit status 1).
    """
    from .crossval import crossval, crossval_figure, crossval_table
    from .outputs import OutputPlan, figure_content
    try:
        out = OutputPlan(inputs=plan.inputs())
        report = out.add(plan.report, "report") if plan.report else None
        table = out.add(plan.csv, "table") if plan.csv else None
        figure = out.add_figure(plan.plot) if plan.plot else None
    except OutputError as exc:
        return _usage(prog, "crossval", "FILES... [options]", exc)
    cv = crossval(plan, execution)
    text = cv.report()
    contents: Dict[Any, Any] = {}
    if report is not None:
        contents[report] = text
    if table is not None:
        contents[table] = crossval_table(cv).to_csv()
    if figure is not None:
        contents[figure] = figure_content(crossval_figure(cv), out.format_of(figure) or "png", dpi=110)
    sys.stdout.write(text)
    sys.stdout.flush()
    out.commit(contents)
    for o in out.outputs:
        print(f"{o.kind} written to {o.requested}", file=sys.stderr, flush=True)
    return EXIT_PASSED if cv.passed else EXIT_FAILED


def check_batch_outputs(plans: Sequence[Plan]) -> None:
    """Refuse a batch whose outputs clash: an output of any plan that is a file any plan reads,
    or that another output (of the same or another plan) is.

    Raises
    ------
    relgrav.OutputError
    """
    from .pipeline import plan_outputs
    from .outputs import OutputPlan
    every = OutputPlan(inputs=union_paths(plans))
    for plan in plans:
        planned, _ = plan_outputs(plan)
        for o in planned.outputs:
            every.add(o.requested, o.kind)


def batch_task(plan: Plan) -> Tuple[int, str]:
    """Adjust one plan of a batch and write its outputs: the task of one plan.

    Returns
    -------
    (int, str)
        Its exit status as ``relgrav adjust`` gives it (0, 1, 2 or 3) and a line saying why.
    """
    from .pipeline import output_contents, plan_outputs, run
    try:
        planned = plan_outputs(plan)
        done = run(plan)
        out, contents = output_contents(done, planned)
        out.commit(contents)
    except OutputError as exc:
        return EXIT_USAGE, f"error: {exc}"
    except (RelgravError, OSError) as exc:
        return EXIT_ERROR, f"error: {exc}"
    if done.passed:
        return EXIT_PASSED, "passed"
    failures = [f for s in done.surveys for f in s.result.failures]
    return EXIT_FAILED, "adjusted, but failed: " + "; ".join(failures)[:300]


def batch_command(plans: List[Tuple[str, Plan]], execution, prog="relgrav") -> int:
    """Run ``relgrav batch``: every plan adjusted as ``relgrav adjust @FILE`` would, its outputs
    written where it says; one line per plan on stdout.

    Returns
    -------
    int
        2 when the outputs clash (nothing has run), else the worst of the plans' statuses
        (an error, then a failed test, then passed).
    """
    from .executor import run_all
    names = [name for name, _ in plans]
    # Absolute paths: a worker may run in another folder.
    resolved = [plan.resolved().replace(options_files=tuple(os.path.abspath(p) for p in plan.options_files))
                for _, plan in plans]
    try:
        check_batch_outputs(resolved)
    except OutputError as exc:
        return _usage(prog, "batch", "PLANS... [options]", exc)
    results = run_all(batch_task, resolved, names, execution, desc="plans")
    for name, (status, why) in zip(names, results):
        print(f"{name}: {why} (exit status {status})")
    sys.stdout.flush()
    return max((status for status, _ in results), key=lambda s: _SEVERITY.index(s) if s in _SEVERITY else 99)
