"""Short, one-screen views of a survey and of a result, for ``repr()`` and notebooks.

A result holds every reading, the unknowns and the packed cofactor matrix;
its view names the counts, the verdict of the global test, sigma0 and the
first stations with their adjusted gravity, and leaves the rest to
``result.report()`` and the tables.  Gravity is shown in mGal, standard
deviations and sigma0 in µGal.
"""
import html
import math
from typing import Any, Iterable, List, Sequence, Tuple

__all__ = ["survey_text", "survey_html", "result_text", "result_html", "campaign_text", "campaign_html"]

#: Stations shown before "... and N more".
SHOWN = 8


def _count(n: int, word: str) -> str:
    return f"{n} {word}{'' if n == 1 else 's'}"


def _more(total: int) -> str:
    return f"... and {total - SHOWN} more" if total > SHOWN else ""


def _html_table(head: Sequence[str], rows: Iterable[Sequence[str]]) -> str:
    cells = "".join(f"<th>{html.escape(h)}</th>" for h in head)
    body = "".join("<tr>" + "".join(f"<td>{html.escape(c)}</td>" for c in row) + "</tr>" for row in rows)
    return f"<table><thead><tr>{cells}</tr></thead><tbody>{body}</tbody></table>"


def _page(title: str, lines: Sequence[str], table: str, more: str) -> str:
    text = "".join(f"<div>{html.escape(line)}</div>" for line in lines)
    tail = f"<div>{html.escape(more)}</div>" if more else ""
    return f"<div><strong>{html.escape(title)}</strong>{text}{table}{tail}</div>"


# --- survey --------------------------------------------------------------------------------------

def _survey_head(survey: Any) -> Tuple[str, List[str]]:
    stations = survey.stations.values()
    absolute = sum(1 for s in stations if s.absolute is not None)
    fixed = sum(1 for s in stations if s.fixed is not None)
    left_out = sum(1 for r in survey.readings if getattr(r, "left_out", ""))
    title = (f"relgrav.Survey: {_count(len(survey.stations), 'station')} ({absolute} absolute, {fixed} fixed), "
             f"{_count(len(survey.meters), 'meter')}, {_count(len(survey.segments), 'drift segment')}, "
             f"{_count(len(survey.readings), 'reading')}")
    lines = [f"{left_out} readings left out"] if left_out else []
    if survey.warnings:
        lines.append(_count(len(survey.warnings), "warning") + f": {survey.warnings[0]}")
    return title, lines


def _survey_rows(survey: Any) -> List[Tuple[str, str, str]]:
    rows = []
    for station in list(survey.stations.values())[:SHOWN]:
        if station.fixed is not None:
            rows.append((station.name, "fixed", f"{station.fixed:.4f}"))
        elif station.absolute is not None:
            sd = f" ± {station.absolute_sd * 1000.0:.1f} µGal" if station.absolute_sd is not None else ""
            rows.append((station.name, "absolute", f"{station.absolute:.4f}{sd}"))
        else:
            rows.append((station.name, "relative", ""))
    return rows


def survey_text(survey: Any) -> str:
    """Counts of the survey and its first stations, as ``repr()`` shows them.

    Parameters
    ----------
    survey : relgrav.Survey

    Returns
    -------
    str
        A few lines; known gravity in mGal.
    """
    title, lines = _survey_head(survey)
    body = [f"  {name:<12} {kind:<9} {value}".rstrip() for name, kind, value in _survey_rows(survey)]
    more = _more(len(survey.stations))
    return "\n".join([f"<{title}>"] + [f"  {line}" for line in lines] + body + ([f"  {more}"] if more else []))


def survey_html(survey: Any) -> str:
    """The view of :func:`survey_text` as an HTML fragment for a notebook."""
    title, lines = _survey_head(survey)
    table = _html_table(("station", "kind", "known gravity [mGal]"), _survey_rows(survey))
    return _page(title, lines, table, _more(len(survey.stations)))


# --- adjustment result ---------------------------------------------------------------------------

def _micro(value: float) -> str:
    return "n/a" if value is None or not math.isfinite(value) else f"{value * 1000.0:.2f} µGal"


def _result_head(result: Any) -> Tuple[str, List[str]]:
    verdict = "passed" if result.passed else "failed"
    title = (f"relgrav.AdjustmentResult: {verdict}; {_count(result.n_readings, 'reading')}, "
             f"{_count(result.n_unknowns, 'unknown')}, redundancy {result.redundancy}, "
             f"{_count(result.iterations, 'iteration')}")
    test = result.global_test
    if test is not None and math.isfinite(test.lower):
        outcome = "failed" if result.global_failed else "passed"
        side = (", above" if test.side == "high" else ", below: a-priori sds pessimistic") if test.side else ""
        global_line = (f"global test {outcome} (statistic {test.statistic:.4g}, bounds "
                       f"{test.lower:.4g} to {test.upper:.4g} at alpha {test.alpha:g}{side})")
    else:
        global_line = "global test not evaluated"
    lines = [f"sigma0 {_micro(result.sigma0)} (a priori {_micro(result.unit_sd)}); {global_line}",
             f"{_count(sum(1 for r in result.readings if r.flagged), 'reading')} flagged, "
             f"{len(result.rejected)} refused by the library; test {result.test}, sd {result.sd_mode}"]
    if result.failures:
        lines.insert(0, "failed: " + "; ".join(result.failures))
    if result.left_out is not None:
        lo = result.left_out
        lines.append(f"left out {lo.station}: adjusted - absolute = {_micro(lo.difference)} "
                     f"± {_micro(lo.difference_sd)}")
    if result.warnings:
        lines.append(_count(len(result.warnings), "warning") + f": {result.warnings[0]}")
    return title, lines


def _result_rows(result: Any) -> List[Tuple[str, str, str, str]]:
    return [(s.station, s.kind, f"{s.gravity:.4f}", f"{s.sd * 1000.0:.1f}")
            for s in list(result.stations.values())[:SHOWN]]


def result_text(result: Any) -> str:
    """Counts, verdict, sigma0 and the first stations of a result, as ``repr()`` shows them.

    Parameters
    ----------
    result : relgrav.AdjustmentResult

    Returns
    -------
    str
        About a dozen lines: gravity in mGal, standard deviations and sigma0 in µGal.
    """
    title, lines = _result_head(result)
    body = [f"  {'station':<12} {'kind':<9} {'gravity [mGal]':>16} {'sd [µGal]':>10}"]
    body += [f"  {name:<12} {kind:<9} {g:>16} {sd:>10}" for name, kind, g, sd in _result_rows(result)]
    more = _more(len(result.stations))
    return "\n".join([f"<{title}>"] + [f"  {line}" for line in lines] + body + ([f"  {more}"] if more else []))


def result_html(result: Any) -> str:
    """The view of :func:`result_text` as an HTML fragment for a notebook."""
    title, lines = _result_head(result)
    table = _html_table(("station", "kind", "gravity [mGal]", "sd [µGal]"), _result_rows(result))
    return _page(title, lines, table, _more(len(result.stations)))


# --- campaign ------------------------------------------------------------------------------------

def _campaign_rows(campaign: Any) -> List[Tuple[str, str, str, str]]:
    rows = []
    for period, result in campaign.surveys[:SHOWN]:
        rows.append((str(getattr(period, "name", period)), "passed" if result.passed else "failed",
                     str(result.n_readings), _micro(result.sigma0)))
    return rows


def _campaign_title(campaign: Any) -> str:
    verdict = "passed" if campaign.passed else "failed"
    return (f"relgrav.CampaignResult: {verdict}; {_count(len(campaign.surveys), 'survey')}, "
            f"{_count(len(campaign.changes), 'station')} with a change, split by {campaign.split}")


def campaign_text(campaign: Any) -> str:
    """The surveys of a campaign with their verdicts, as ``repr()`` shows them.

    Parameters
    ----------
    campaign : relgrav.CampaignResult

    Returns
    -------
    str
        One line a survey: name, verdict, readings, sigma0 in µGal.
    """
    body = [f"  {'survey':<20} {'verdict':<7} {'readings':>8} {'sigma0':>12}"]
    body += [f"  {name:<20} {v:<7} {n:>8} {s:>12}" for name, v, n, s in _campaign_rows(campaign)]
    more = _more(len(campaign.surveys))
    return "\n".join([f"<{_campaign_title(campaign)}>"] + body + ([f"  {more}"] if more else []))


def campaign_html(campaign: Any) -> str:
    """The view of :func:`campaign_text` as an HTML fragment for a notebook."""
    table = _html_table(("survey", "verdict", "readings", "sigma0"), _campaign_rows(campaign))
    return _page(_campaign_title(campaign), [], table, _more(len(campaign.surveys)))
