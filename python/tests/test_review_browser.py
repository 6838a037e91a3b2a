"""The review page in a real browser (Debian's headless Chromium through
selenium): it loads the main job's survey, shows the verdicts and the map, a
click on a reading leaves it out and the page then shows the adjustment
without that reading, and the saved exclusion file lists it.  A screenshot of
each state is kept in $RELGRAV_ARTEFACTS (or the test's temporary folder), and
review-main-job.png is the picture of the README (docs/review-main-job.png)."""
import os
import shutil
import subprocess
import tempfile
from pathlib import Path

import pytest

from conftest import FIELD, TOP
import relgrav
from relgrav.review.document import reading_rows
from relgrav.review import ReviewSession, ReviewServer
from relgrav.statistics import w_test

DRIVER = "/usr/bin/chromedriver"
BROWSER = shutil.which("chromium")
try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
    missing = [] if BROWSER and os.path.exists(DRIVER) else ["chromium / chromium-driver"]
except ImportError:
    missing = ["python3-selenium"]

pytestmark = pytest.mark.skipif(
    bool(missing), reason=f"needs {', '.join(missing)} (Debian packages of tools/packages/browser.txt)")

# The main job as the README's command names it, from the top of the repository.
REL = FIELD.relative_to(TOP)
MAIN_JOB = {"files": [str(REL / "Burris" / f"{m}_2017-12-05.txt") for m in ("B44", "B108")],
            "absolute": [str(REL / "Absolute" / f"{n}_2017-12-01.project.txt") for n in ("rg26", "rg36", "rg37", "rg57")],
            "leave_out": "rg57", "drift_degree": 3}


@pytest.fixture
def artefacts(tmp_path):
    folder = Path(os.environ.get("RELGRAV_ARTEFACTS") or tmp_path / "artefacts")
    folder.mkdir(parents=True, exist_ok=True)
    return folder


@pytest.fixture
def browser():
    profile = tempfile.mkdtemp(prefix="relgrav-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = BROWSER
    for flag in ("--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--window-size=1500,1400", "--lang=en", "--disable-dev-shm-usage"):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    drv = webdriver.Chrome(service=Service(DRIVER), options=opts)
    try:
        yield drv
    finally:
        drv.quit()
        shutil.rmtree(profile, ignore_errors=True)


def shot(drv, folder, name):
    height = drv.execute_script("return document.body.scrollHeight")
    drv.set_window_size(1500, min(height + 40, 4000))
    drv.save_screenshot(str(folder / f"review-{name}.png"))
    drv.set_window_size(1500, 1400)


def readme_picture(drv, path):
    """The page's top as the README shows it: verdicts, map and residuals with a
    reading's tooltip."""
    drv.set_window_size(1500, 1240)
    drv.save_screenshot(str(path))
    drv.set_window_size(1500, 1400)


# The residual ticks of each meter's plot: [text, height] of each.
RESIDUAL_TICKS = """
return [...document.querySelectorAll('svg.residual-plot')].map(s =>
  [...s.querySelectorAll('text.tick')].filter(t => t.getAttribute('text-anchor') === 'end' && t.textContent !== 'left out')
    .map(t => [t.textContent, t.getAttribute('y')]));"""


def wait_version(drv, n):
    WebDriverWait(drv, 20).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-version") == str(n))


def station_gravity(drv, name):
    row = drv.find_element(By.CSS_SELECTOR, f"#station-table tr[data-id='{name}']")
    return row.find_elements(By.TAG_NAME, "td")[2].text


def test_leave_out_a_reading_in_the_page(browser, tmp_path, artefacts, monkeypatch):
    monkeypatch.chdir(TOP)
    out = tmp_path / "out"
    out.mkdir()
    srv = ReviewServer(ReviewSession.for_survey(MAIN_JOB), str(out)).start()
    # Whether each change was answered as a difference.
    kinds, difference = [], srv.text.difference

    def recorded(document, base):
        answer = difference(document, base)
        kinds.append(answer.text.startswith('{"base": '))
        return answer
    monkeypatch.setattr(srv.text, "difference", recorded)
    try:
        browser.get(srv.url)
        wait_version(browser, 1)
        # The token is taken out of the address bar once the page has it.
        assert srv.token not in browser.current_url
        assert not browser.find_element(By.ID, "undo").is_enabled()
        assert not browser.find_element(By.ID, "redo").is_enabled()
        assert "Global test passed" in browser.find_element(By.ID, "verdict-global").text
        assert "Outlier test: 1 reading above 3.29" in browser.find_element(By.ID, "verdict-outlier").text
        assert "Left-out rg57: -8.0 ± 12.6 µGal" in browser.find_element(By.ID, "verdict-leftout").text
        stations = browser.find_elements(By.CSS_SELECTOR, "#map g.station")
        assert len(stations) == len(srv.session.document["stations"]) == 38
        assert len(browser.find_elements(By.CSS_SELECTOR, "#map line")) >= len(srv.session.document["ties"])
        assert len(browser.find_elements(By.CSS_SELECTOR, "svg.residual-plot")) == 2
        assert browser.find_element(By.ID, "no-coords").get_attribute("hidden") is not None
        errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"]
        assert errors == []

        worst = srv.session.document["tests"]["outlier"]["worst"]
        point = browser.find_element(By.CSS_SELECTOR, f"svg.residual-plot [data-id='{worst}']")
        ActionChains(browser).move_to_element(point).perform()
        tip = browser.find_element(By.ID, "tooltip")
        WebDriverWait(browser, 5).until(lambda d: tip.is_displayed())
        for field in ("B44_2017-12-05.txt:499-508", "residual", "redundancy", "w (normalised residual)",
                      "estimated error", "effect on gravity"):
            assert field in tip.text
        readme_picture(browser, artefacts / "review-main-job.png")
        shot(browser, artefacts, "1-loaded")

        body = browser.find_element(By.CSS_SELECTOR, "#reading-table tbody")
        browser.find_element(By.CSS_SELECTOR, f"svg.residual-plot [data-id='{worst}']").click()
        wait_version(browser, 2)
        # The same rows: the table's body is kept and its cells written where they changed.
        assert browser.find_element(By.CSS_SELECTOR, "#reading-table tbody") == body
        ref = relgrav.load_survey(MAIN_JOB["files"], MAIN_JOB["absolute"], degree=3, floor=0.005)
        ref.readings = [r for r in ref.readings if r.source != worst]
        ref = ref.adjust(leave_out="rg57")
        lo = ref.left_out
        assert browser.find_element(By.ID, "verdict-leftout").text.startswith(
            f"Left-out rg57: {lo.difference * 1000:+.1f} ± {lo.difference_sd * 1000:.1f} µGal")
        for name in ("rg37", "rg23", "rg57"):
            assert station_gravity(browser, name) == f"{ref.stations[name].gravity:.4f}"
        # Without the worst reading another one (B44 at rg61) rises above the critical value.
        w = w_test([r.normalized_residual for r in ref.readings], 1.0, [r.redundancy for r in ref.readings])
        flagged = [r.source for r, f in zip(ref.readings, w.flagged) if f]
        assert worst not in flagged and len(flagged) == 1
        assert "1 reading above 3.29" in browser.find_element(By.ID, "verdict-outlier").text
        shown = browser.find_elements(By.CSS_SELECTOR, "svg.residual-plot circle[r='8']")
        assert len(shown) == len(flagged)
        # The list of what is left out names the reading by station, meter and time.
        assert browser.find_element(By.ID, "exclusion-list").text.startswith("rg37 · B44 · 2017-12-06 18:03:48")
        row = browser.find_element(By.CSS_SELECTOR, f"#reading-table tr[data-id='{worst}']")
        assert "excluded" in row.get_attribute("class")
        assert row.find_elements(By.TAG_NAME, "td")[-1].text == "B44_2017-12-05.txt:499-508"
        assert browser.find_element(By.ID, "undo").is_enabled()
        # Hollow means left out, in the residual and the drift plots alike.
        hollow = browser.execute_script("""
            return [...document.querySelectorAll('#residuals [data-id], #drifts [data-id]')].map(e => {
              const c = e.tagName === 'circle' ? e : e.querySelector('circle:last-child');
              return [e.getAttribute('data-id'), ['#fff', '#ffffff', 'none'].includes(c.getAttribute('fill'))];
            });""")
        assert {i for i, h in hollow if h} == {worst}
        # Only B44's plot has a left-out reading; both keep one residual scale.
        ticks = browser.execute_script(RESIDUAL_TICKS)
        assert ticks[0] == ticks[1]
        shot(browser, artefacts, "2-reading-left-out")

        browser.find_element(By.ID, "save").click()
        WebDriverWait(browser, 10).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-saved"))
        saved = out / "B44_2017-12-05.review.exclusions.txt"
        assert [l for l in saved.read_text(encoding="utf-8").splitlines() if not l.startswith("#")] == \
            ["B44_2017-12-05.txt:499-508"]
        assert "relgrav adjust @" in browser.find_element(By.ID, "status").text

        # The left-out reading is drawn hollow on the time axis; a click puts it back.
        browser.find_element(By.CSS_SELECTOR, f"svg.residual-plot [data-id='{worst}']").click()
        wait_version(browser, 3)
        assert browser.find_element(By.ID, "exclusion-list").text.startswith("nothing")
        assert "1 reading above 3.29" in browser.find_element(By.ID, "verdict-outlier").text
        shot(browser, artefacts, "3-put-back")
        # Undo leaves the reading out again, Redo puts it back again.
        assert not browser.find_element(By.ID, "redo").is_enabled()
        browser.find_element(By.ID, "undo").click()
        wait_version(browser, 4)
        assert srv.session.exclusions[0].text == "B44_2017-12-05.txt:499-508"
        browser.find_element(By.ID, "redo").click()
        wait_version(browser, 5)
        assert srv.session.exclusions == [] and not browser.find_element(By.ID, "redo").is_enabled()

        # The datum stations left out in turn, on request; a change makes the table stale.
        browser.find_element(By.ID, "crossval-run").click()
        WebDriverWait(browser, 20).until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#crossval-table tbody tr")) == 4)
        rg57 = browser.find_elements(By.CSS_SELECTOR, "#crossval-table tbody tr")[-1].text
        assert rg57.startswith("rg57 -8.0") and "passed" in rg57

        # Sorting a table, and a datum change from its select.
        browser.find_element(By.CSS_SELECTOR, "#station-table th[data-key='max_w']").click()
        first = browser.find_element(By.CSS_SELECTOR, "#station-table tbody tr")
        assert first.get_attribute("data-id") == "rg37"
        Select(browser.find_element(By.CSS_SELECTOR, "#datum-table select[data-station='rg36']")).select_by_value("fixed")
        wait_version(browser, 6)
        assert station_gravity(browser, "rg36") == f"{srv.session.document['datum'][1]['gravity']:.4f}"
        assert browser.find_element(By.CSS_SELECTOR, "#station-table tbody tr").get_attribute("data-id") == "rg37"
        assert not browser.find_elements(By.CSS_SELECTOR, "#crossval-table tbody tr")
        assert "changed" in browser.find_element(By.ID, "crossval-summary").text
        shot(browser, artefacts, "4-rg36-fixed")

        # The tau test instead of the w-test: the verdict follows the result's test.
        Select(browser.find_element(By.ID, "opt-test")).select_by_value("tau")
        browser.find_element(By.ID, "apply-options").click()
        wait_version(browser, 7)
        o = srv.session.document["tests"]["outlier"]
        assert o["test"] == "tau" and srv.session.result.test == "tau"
        assert f"tau test: tau > {o['critical']:.2f}" in browser.find_element(By.ID, "verdict-outlier").text

        # Every change since the first draw came as a difference from the document held, and
        # the document the page made of them is a freshly loaded one, member order and all.
        assert kinds and all(kinds)
        same = browser.execute_async_script("""
            const done = arguments[0], token = sessionStorage.getItem('relgrav-token');
            fetch('/api/document', {headers: {'X-Relgrav-Token': token}}).then(r => r.text())
              .then(t => done([JSON.stringify(window.relgravDocument()) === JSON.stringify(JSON.parse(t)),
                               t.length])).catch(e => done([String(e), 0]));""")
        assert same == [True, len(srv.text.dumps(srv.session.document))]
        # The tables whose cells were written in place read as those of a page drawn afresh.
        tables = "return ['reading-table', 'change-table'].map(t => document.getElementById(t).tBodies[0].innerHTML);"
        patched_tables, page = browser.execute_script(tables), browser.current_window_handle
        browser.switch_to.new_window("tab")
        browser.get(srv.url)
        wait_version(browser, 1)
        assert browser.execute_script(tables) == patched_tables
        browser.close()
        browser.switch_to.window(page)

        # The datum and the test have changed since the save: Quit asks first.
        browser.find_element(By.ID, "quit").click()
        WebDriverWait(browser, 5).until(lambda d: d.switch_to.alert).dismiss()
        assert not srv.stopped.wait(0.5) and browser.find_element(By.ID, "quit").is_enabled()
        browser.find_element(By.ID, "quit").click()
        WebDriverWait(browser, 5).until(lambda d: d.switch_to.alert).accept()
        assert srv.stopped.wait(10)
        assert all((artefacts / f"review-{n}.png").stat().st_size > 10000
                   for n in ("1-loaded", "2-reading-left-out", "3-put-back", "4-rg36-fixed", "main-job"))
    finally:
        if not srv.stopped.is_set():
            srv.stop()


# Boxes of the visible station names on the map, the marks' centres, the scale
# bar (its length in px and its label), in screen px.
MAP_STATE = """
const box = r => [r.left, r.top, r.right, r.bottom];
const labels = {}, marks = {};
for (const g of document.querySelectorAll('#map g.station')) {
  const t = g.querySelector('text'), m = g.querySelector('.mark').getBoundingClientRect();
  marks[g.dataset.station] = [(m.left + m.right) / 2, (m.top + m.bottom) / 2];
  if (t && getComputedStyle(t).display !== 'none') labels[g.dataset.station] = box(t.getBoundingClientRect());
}
const bar = document.querySelector('#map g.scalebar');
return {labels: labels, marks: marks, bar_px: bar.querySelector('path').getBoundingClientRect().width,
        bar_text: bar.querySelector('text').textContent};
"""


def overlapping(boxes):
    names = sorted(boxes)
    return [(a, b) for i, a in enumerate(names) for b in names[i + 1:]
            if boxes[a][0] < boxes[b][2] - 1 and boxes[b][0] < boxes[a][2] - 1
            and boxes[a][1] < boxes[b][3] - 1 and boxes[b][1] < boxes[a][3] - 1]


def metres(a, b):
    import math
    (la1, lo1), (la2, lo2) = [(math.radians(p["lat"]), math.radians(p["lon"])) for p in (a, b)]
    h = math.sin((la2 - la1) / 2) ** 2 + math.cos(la1) * math.cos(la2) * math.sin((lo2 - lo1) / 2) ** 2
    return 2 * 6371e3 * math.asin(math.sqrt(h))


def test_the_map_and_the_plots_read_true(browser, tmp_path, artefacts, monkeypatch):
    monkeypatch.chdir(TOP)
    srv = ReviewServer(ReviewSession.for_survey(MAIN_JOB), str(tmp_path)).start()
    try:
        browser.get(srv.url)
        wait_version(browser, 1)
        # A reload finds the token the page kept.
        browser.refresh()
        wait_version(browser, 1)
        assert browser.find_elements(By.CSS_SELECTOR, "#map g.station")
        stations = {s["name"]: s for s in srv.session.document["stations"]}
        mapped = browser.find_element(By.ID, "map")
        for steps in (0, 6):
            for _ in range(steps):
                browser.execute_script("""
                    const r = arguments[0].getBoundingClientRect();
                    arguments[0].dispatchEvent(new WheelEvent('wheel', {deltaY: -100, bubbles: true, cancelable: true,
                      clientX: r.left + r.width / 2, clientY: r.top + r.height / 2}));""", mapped)
            state = browser.execute_script(MAP_STATE)
            # The datum stations are named; no two names cover each other.
            assert {"rg26", "rg36", "rg37", "rg57"} <= set(state["labels"]), (steps, sorted(state["labels"]))
            assert overlapping(state["labels"]) == [], steps
            # The scale bar against the ground: metres per px from the two
            # farthest stations both in view.
            marks = state["marks"]
            a, b = max(((a, b) for a in marks for b in marks if a < b),
                       key=lambda p: (marks[p[0]][0] - marks[p[1]][0]) ** 2 + (marks[p[0]][1] - marks[p[1]][1]) ** 2
                       if all(0 < marks[n][0] < 1500 and 0 < marks[n][1] < 1400 for n in p) else -1)
            px = ((marks[a][0] - marks[b][0]) ** 2 + (marks[a][1] - marks[b][1]) ** 2) ** 0.5
            value, unit = state["bar_text"].split()
            bar_m = float(value) * (1000 if unit == "km" else 1)
            assert state["bar_px"] * metres(stations[a], stations[b]) / px == pytest.approx(bar_m, rel=0.03), steps
        shot(browser, artefacts, "5-map-zoomed")

        # The legend's marks are the map's: the left-out absolute station as drawn.
        legend, rg57 = browser.execute_script("""
            const attrs = e => ['fill', 'stroke', 'stroke-dasharray'].map(a => e.getAttribute(a));
            const item = [...document.querySelectorAll('#map-legend .item')].find(i => i.textContent === 'absolute left out');
            return [attrs(item.querySelector('.mark')), attrs(document.querySelector('#map g[data-station="rg57"] .mark'))];""")
        assert legend == rg57 and legend[0] == "#ffffff"

        # One residual scale for both meters: the same tick at the same height.
        ticks = browser.execute_script(RESIDUAL_TICKS)
        assert len(ticks) == 2 and ticks[0] == ticks[1]
        # Time labels do not run into each other at a cut of the axis.
        times = browser.execute_script("""
            return [...document.querySelectorAll('svg.residual-plot')].map(s =>
              [...s.querySelectorAll('text.time-tick')].map(t => { const r = t.getBoundingClientRect(); return [r.left, r.right]; }));""")
        for plot in times:
            assert all(b[0] > a[1] + 2 for a, b in zip(plot, plot[1:])), plot

        # Every control shows its whole text; drift degree 0 is offered and taken.
        cut = browser.execute_script("""
            const probe = document.createElement('span');
            document.body.appendChild(probe);
            const out = [];
            for (const sel of document.querySelectorAll('#options-form select')) {
              probe.style.font = getComputedStyle(sel).font;
              probe.textContent = sel.options[sel.selectedIndex].text;
              if (probe.offsetWidth + 24 > sel.clientWidth) out.push(probe.textContent);
            }
            probe.remove();
            return out;""")
        assert cut == []
        Select(browser.find_element(By.ID, "opt-drift_degree")).select_by_value("0")
        browser.find_element(By.ID, "apply-options").click()
        wait_version(browser, 2)
        assert srv.session.options["drift_degree"] == 0
        assert {s["degree"] for s in srv.session.document["segments"]} == {0}

        # At 1024 x 768 the sticky header leaves the page most of the screen.
        browser.set_window_size(1024, 768)
        WebDriverWait(browser, 5).until(lambda d: d.execute_script("return innerWidth") == 1024)
        top, inner = browser.execute_script("return [document.getElementById('top').offsetHeight, innerHeight]")
        assert top <= 0.2 * inner, (top, inner)
        browser.save_screenshot(str(artefacts / "review-6-small-screen.png"))
    finally:
        srv.stop()


@pytest.mark.skipif(not shutil.which("pdftoppm"), reason="needs poppler-utils (tools/packages/browser.txt)")
def test_the_printed_page_is_a_report(browser, tmp_path, artefacts, monkeypatch):
    """Chromium's own print of the page, opened as relgrav opens it: through the redirect file.
    The print starts once the page has drawn (a print on a timer alone is blank on a busy machine)."""
    import base64
    from relgrav.review.server import redirect_file
    monkeypatch.chdir(TOP)
    srv = ReviewServer(ReviewSession.for_survey(MAIN_JOB), str(tmp_path)).start()
    opener = redirect_file(srv.url)
    pdf = tmp_path / "review.pdf"
    try:
        browser.get(Path(opener).as_uri())
        wait_version(browser, 1)
        printed = browser.execute_cdp_cmd("Page.printToPDF", {"displayHeaderFooter": False, "preferCSSPageSize": True})
        pdf.write_bytes(base64.b64decode(printed["data"]))
    finally:
        srv.stop()
        shutil.rmtree(os.path.dirname(opener), ignore_errors=True)
    text = subprocess.run(["pdftotext", "-layout", str(pdf), "-"], capture_output=True, text=True, check=True).stdout
    for part in ("Global test passed", "Outlier test: 1 reading above 3.29", "Left-out rg57", "Network",
                 "Residuals against time", "Drift of each segment", "Stations", "Readings"):
        assert part in text, part
    for control in ("Save exclusions", "Export report", "Apply", "only flagged"):
        assert control not in text, control
    # The tables print in full, not as far as their scroll boxes reach.
    readings = [r for r in reading_rows(srv.session.document) if r["rule"]]
    assert readings[-1]["rule"] in text and readings[0]["rule"] in text
    subprocess.run(["pdftoppm", "-png", "-r", "80", "-f", "1", "-l", "1", "-singlefile", str(pdf),
                    str(artefacts / "review-print-page-1")], check=True, timeout=60)
    assert (artefacts / "review-print-page-1.png").stat().st_size > 10000


def test_an_input_of_two_surveys_is_reviewed_as_those_surveys(browser, tmp_path, artefacts, monkeypatch):
    from relgrav import pipeline
    from relgrav.cli import parse
    monkeypatch.chdir(TOP)
    argv = [str(p) for p in sorted((REL / "Burris").glob("*.txt"))] + [
        "--absolute", *map(str, sorted((REL / "Absolute").glob("*.txt"))), "--leave-out", "rg57", "--drift-degree", "3"]
    plan = parse(["review", *argv])[1]
    srv = ReviewServer(ReviewSession.for_survey(plan), str(tmp_path)).start()
    try:
        browser.get(srv.url)
        wait_version(browser, 1)
        select = Select(browser.find_element(By.ID, "survey-select"))
        assert [o.text.split(" ")[0] for o in select.options] == ["2017-12-05", "2018-02-27"]
        assert browser.find_element(By.ID, "campaign-panel").is_displayed()
        rows = browser.find_elements(By.CSS_SELECTOR, "#campaign-table tbody tr")
        assert any(r.get_attribute("data-id").startswith("rg57 2017-12-05 2018-02-27") for r in rows)
        select.select_by_value("2018-02-27")
        wait_version(browser, 2)
        alone = pipeline.run(parse(["adjust", *argv])[1]).surveys[1].result
        name = next(n for n, st in alone.stations.items() if st.kind == "relative")
        assert station_gravity(browser, name) == f"{alone.stations[name].gravity:.4f}"
        shot(browser, artefacts, "campaign-2018-02-27")
        # The change over time: each station drawn is 0 at its first survey and its change since at the next.
        first = [r for r in srv.session.document["campaign"]["changes"] if r["kind"] == "against first"]
        drawn = lambda: [g.get_attribute("data-station") for g in browser.find_elements(By.CSS_SELECTOR, "#campaign-chart g.change-series")]
        assert len(drawn()) == min(6, len(first))
        rest = next(r for r in first if r["station"] not in drawn())
        click(browser, browser.find_element(By.CSS_SELECTOR, f"#campaign-table tr[data-id='{rest['station']} {rest['from']} {rest['to']}']"))
        assert rest["station"] in drawn()
        mark = browser.find_element(By.CSS_SELECTOR, f"#campaign-chart g[data-station='{rest['station']}'] circle:last-of-type")
        browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", mark)
        ActionChains(browser).move_to_element(mark).perform()
        WebDriverWait(browser, 5).until(lambda d: d.find_element(By.ID, "tooltip").is_displayed())
        assert f"{rest['change_ugal']:+.1f} ± {rest['sd_ugal']:.1f} µGal" in browser.find_element(By.ID, "tooltip").text
    finally:
        srv.stop()


def click(drv, element):
    """Click an element in the middle of the window, clear of the sticky header."""
    drv.execute_script("arguments[0].scrollIntoView({block: 'center'})", element)
    element.click()


def enter(drv, css, value):
    field = drv.find_element(By.CSS_SELECTOR, css)
    drv.execute_script("arguments[0].scrollIntoView({block: 'center'})", field)
    field.clear()
    field.send_keys(value)
    return field


def test_the_controls_and_the_station_table_replay_with_adjust_from_another_folder(browser, tmp_path, artefacts,
                                                                                  monkeypatch):
    import csv
    import sys
    monkeypatch.chdir(TOP)
    out, elsewhere = tmp_path / "out", tmp_path / "elsewhere"
    out.mkdir()
    elsewhere.mkdir()
    srv = ReviewServer(ReviewSession.for_survey(MAIN_JOB), str(out)).start()
    try:
        browser.get(srv.url)
        wait_version(browser, 1)
        # One segment's own drift degree, from the select above its plot.
        Select(browser.find_element(By.CSS_SELECTOR, "#drifts select[data-segment='B108 2017-12-06']")).select_by_value("1")
        wait_version(browser, 2)
        assert srv.session.plan.segment_degree == (("B108 2017-12-06", 1),)
        assert "(degree 1)" in browser.find_element(By.CSS_SELECTOR, "#drifts svg[data-segment='B108 2017-12-06']").text
        # Scale of one meter, the computed tide on the files' clock, a segment gap.
        click(browser, browser.find_element(By.CSS_SELECTOR, "#opt-scale input[data-meter='B44']"))
        Select(browser.find_element(By.ID, "opt-tide")).select_by_value("own")
        enter(browser, "#opt-utc_offset", "-7")
        enter(browser, "#opt-segment_gap", "8")
        click(browser, browser.find_element(By.ID, "apply-options"))
        wait_version(browser, 3)
        p = srv.session.plan
        assert (p.scale, p.tide, p.utc_offset, p.segment_gap) == (("B44",), "own", -7.0, 8.0)
        assert {m["meter"]: m["estimated"] for m in srv.session.document["meters"]} == {"B44": True, "B108": False}
        assert browser.find_element(By.CSS_SELECTOR, "#opt-scale input[data-meter='B44']").is_selected()
        # The computed tide without a clock is refused with the reason, and nothing changes.
        enter(browser, "#opt-utc_offset", "")
        click(browser, browser.find_element(By.ID, "apply-options"))
        WebDriverWait(browser, 20).until(lambda d: "--utc-offset" in d.find_element(By.ID, "status").text)
        assert srv.session.plan.utc_offset == -7.0
        # A known value holds rg23; a new position moves rg26 on the map.
        rg23 = next(s for s in srv.session.document["stations"] if s["name"] == "rg23")["gravity"] + 0.003
        enter(browser, "#station-table tr[data-id='rg23'] input[aria-label='known value of rg23']", f"{rg23:.6f}\n")
        wait_version(browser, 4)
        assert Select(browser.find_element(By.CSS_SELECTOR, "#datum-table select[data-station='rg23']")) \
            .first_selected_option.text == "fixed"
        assert station_gravity(browser, "rg23") == f"{round(rg23, 6):.4f}"
        x0 = browser.find_element(By.CSS_SELECTOR, "#map g[data-station='rg26']").get_attribute("data-x")
        enter(browser, "#station-table tr[data-id='rg26'] input[aria-label='latitude of rg26']", "35.13")
        enter(browser, "#station-table tr[data-id='rg26'] input[aria-label='longitude of rg26']", "-106.60\n")
        wait_version(browser, 5)
        rg26 = next(s for s in srv.session.document["stations"] if s["name"] == "rg26")
        assert (rg26["lat"], rg26["lon"]) == (35.13, -106.6)
        assert browser.find_element(By.CSS_SELECTOR, "#map g[data-station='rg26']").get_attribute("data-x") != x0
        shot(browser, artefacts, "7-controls")

        click(browser, browser.find_element(By.ID, "save"))
        WebDriverWait(browser, 10).until(lambda d: d.find_element(By.TAG_NAME, "body").get_attribute("data-saved"))
        stations_file = out / "B44_2017-12-05.review.stations.csv"
        assert "rg26,35.13,-106.6" in stations_file.read_text(encoding="utf-8").splitlines()
        options = out / "B44_2017-12-05.review.options.txt"
        assert f"--stations {stations_file}" in options.read_text(encoding="utf-8")
        # The saved files, replayed by relgrav adjust from another folder, give the page's station table.
        env = dict(os.environ, PYTHONPATH=str(TOP / "python"))
        done = subprocess.run([sys.executable, "-m", "relgrav", "adjust", f"@{options}", "--csv", "t.csv"],
                              cwd=elsewhere, env=env, capture_output=True, text=True, timeout=120)
        assert done.returncode in (0, 3), done.stderr
        with open(elsewhere / "t.csv", encoding="utf-8", newline="") as fh:
            rows = list(csv.reader(fh))
        g = next(k for k, h in enumerate(rows[0]) if h.startswith("gravity"))
        replayed = {r[0]: f"{float(r[g]):.4f}" for r in rows[1:]}
        shown = {tr.get_attribute("data-id"): tr.find_elements(By.TAG_NAME, "td")[2].text
                 for tr in browser.find_elements(By.CSS_SELECTOR, "#station-table tbody tr")}
        assert replayed == {n: v for n, v in shown.items() if v != "–"} and len(replayed) == 38
    finally:
        srv.stop()


def test_a_long_reading_table_is_paged(browser, tmp_path, monkeypatch):
    monkeypatch.chdir(TOP)
    srv = ReviewServer(ReviewSession.for_survey(dict(MAIN_JOB, keep_samples=True)), str(tmp_path)).start()
    try:
        browser.get(srv.url)
        wait_version(browser, 1)
        readings = reading_rows(srv.session.document)
        rows = lambda: browser.find_elements(By.CSS_SELECTOR, "#reading-table tbody tr")
        pager = browser.find_element(By.ID, "reading-pager")
        assert len(rows()) == 400 and f"rows 1–400 of {len(readings)}" in pager.text
        click(browser, pager.find_element(By.CSS_SELECTOR, "button[data-page='1']"))
        assert rows()[0].get_attribute("data-id") == readings[400]["id"]
        # A click on the second page leaves the sample out and the table stays on that page.
        click(browser, rows()[0])
        wait_version(browser, 2)
        assert srv.session.exclusions[0].text == readings[400]["rule"]
        assert rows()[0].get_attribute("data-id") == readings[400]["id"] and "excluded" in rows()[0].get_attribute("class")
        click(browser, pager.find_element(By.CSS_SELECTOR, "button[data-page='0']"))
        assert rows()[0].get_attribute("data-id") == readings[0]["id"]
    finally:
        srv.stop()


def _synthetic_server(tmp_path, **size):
    """A started server on the bench's synthetic survey of the given size, one station fixed, and the
    survey file."""
    import sys
    sys.path.insert(0, str(TOP / "bench"))
    from review_large import write_survey
    survey = tmp_path / "synthetic.csv"
    fixed, value = write_survey(survey, **size)
    return ReviewServer(ReviewSession.for_survey({"files": [str(survey)], "fix": [(fixed, value)]}),
                        str(tmp_path)).start(), survey


def test_every_long_table_is_paged(browser, tmp_path):
    # 450 stations: the station table and the table of gravity changes both page
    # through all of them, and a page on is the next 400 rows' first.
    srv, _ = _synthetic_server(tmp_path, stations=450, days=1, per_segment=520)
    try:
        browser.get(srv.url)
        wait_version(browser, 1)
        doc = srv.session.document
        for table, key, rows in (("station", "name", doc["stations"]), ("change", "station", doc["changes"])):
            assert len(rows) == 450
            pager = browser.find_element(By.ID, f"{table}-pager")
            body = f"#{table}-table tbody tr"
            assert len(browser.find_elements(By.CSS_SELECTOR, body)) == 400 and "rows 1–400 of 450" in pager.text
            click(browser, pager.find_element(By.CSS_SELECTOR, "button[data-page='1']"))
            shown = browser.find_elements(By.CSS_SELECTOR, body)
            assert len(shown) == 50 and shown[0].get_attribute("data-id") == rows[400][key]
    finally:
        srv.stop()


# The middle of the first mark painted on a plot's canvas, in client px: the topmost opaque
# pixel, moved 3 px towards its mark's centre.
FIRST_MARK = """
const c = arguments[0], d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
for (let i = 3; i < d.length; i += 4) {
  if (d[i] < 200) continue;
  const k = (i - 3) / 4, r = c.getBoundingClientRect();
  return [r.left + (k % c.width) * r.width / c.width, r.top + (Math.floor(k / c.width) + 3 * devicePixelRatio) * r.height / c.height];
}
return null;"""
COMMONEST_OPAQUE = """
const c = arguments[0], d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data, n = new Map();
for (let i = 0; i < d.length; i += 4) if (d[i + 3] === 255) { const k = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2]; n.set(k, (n.get(k) || 0) + 1); }
const [k] = [...n].sort((a, b) => b[1] - a[1])[0];
return [k >> 16, (k >> 8) & 255, k & 255];"""
POINTER = """
const [x, y, kind] = arguments;
const target = document.elementFromPoint(x, y);
target.dispatchEvent(new MouseEvent(kind, {bubbles: true, clientX: x, clientY: y}));
return target.tagName;"""


def test_a_large_survey_is_painted_and_its_marks_still_answer(browser, tmp_path):
    srv, survey = _synthetic_server(tmp_path, stations=60, days=5, per_segment=250)
    try:
        browser.get(srv.url)
        wait_version(browser, 1)
        # 3750 readings: painted, one canvas a residual plot, no SVG mark.
        assert browser.find_elements(By.CSS_SELECTOR, "#residuals .pt, #drifts .pt") == []
        assert len(browser.find_elements(By.CSS_SELECTOR, "#residuals canvas.marks")) == 3
        # 15 segments: a drift plot is drawn when it comes near the window.
        plots = browser.find_elements(By.CSS_SELECTOR, "#drifts .drift-plot")
        assert len(plots) == 15 and not plots[-1].find_elements(By.TAG_NAME, "svg")
        browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", plots[-1])
        WebDriverWait(browser, 5).until(lambda d: plots[-1].find_elements(By.CSS_SELECTOR, "svg[data-segment]"))
        # The marks are painted in their meter's colour: the most frequent opaque
        # pixel of the first plot is the first meter's, channel for channel.
        canvas = browser.find_element(By.CSS_SELECTOR, "#residuals canvas.marks")
        assert browser.execute_script(COMMONEST_OPAQUE, canvas) == [0x1f, 0x5f, 0xa8]
        # Hovering a painted mark names its reading; a click there leaves that reading out.
        browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", canvas)
        x, y = browser.execute_script(FIRST_MARK, canvas)
        assert browser.execute_script(POINTER, x, y, "mousemove") == "svg"
        tip = browser.find_element(By.ID, "tooltip")
        assert tip.is_displayed()
        source = tip.find_element(By.CSS_SELECTOR, ".src").text
        assert source.startswith(str(survey) + ":")
        browser.execute_script(POINTER, x, y, "click")
        wait_version(browser, 2)
        assert [r.text for r in srv.session.exclusions] == [survey.name + ":" + source.rsplit(":", 1)[1]]
    finally:
        srv.stop()


# What the map, the plots and their legends draw: each station's mark and its visible name,
# the ties, each residual plot's SVG and painted pixels, and each drift plot drawn (by segment).
DRAWN = """
const shown = e => getComputedStyle(e).display !== 'none';
const pixels = w => [...w.querySelectorAll('canvas')].map(c => c.toDataURL());
const drifts = {};
for (const cell of document.querySelectorAll('#drifts .drift-cell')) {
  const sel = cell.querySelector('select'), plot = cell.querySelector('.drift-plot');
  drifts[sel.dataset.segment] = [sel.value, plot.querySelector('svg') ? [plot.innerHTML, pixels(plot)] : null];
}
return {
  stations: [...document.querySelectorAll('#map g.station')].map(g => [g.dataset.station, g.getAttribute('transform'),
    [...g.children].filter(c => c.tagName !== 'text').map(c => c.outerHTML).join(''),
    [...g.querySelectorAll('text')].filter(shown).map(t => [t.textContent, t.getAttribute('x'), t.getAttribute('y'),
                                                             t.getAttribute('text-anchor')])]),
  ties: document.querySelector('#map g.view > g').innerHTML,
  legends: ['map-legend', 'residual-legend', 'no-coords'].map(id => document.getElementById(id).innerHTML),
  residuals: [...document.querySelectorAll('#residuals .plot-wrap')].map(w => [w.querySelector('svg').outerHTML, pixels(w)]),
  drifts: drifts};"""


def drawn_at_drifts(drv):
    # What is drawn once the drift plots are scrolled to the top of the window.  Past a dozen
    # segments a plot is drawn when it comes into view, on a later frame (never while the tab is
    # hidden), so this waits for a drawn plot and two more frames before it reads the page.
    drv.execute_script("arguments[0].scrollIntoView({block: 'start'})", drv.find_element(By.ID, "drifts"))
    WebDriverWait(drv, 10).until(lambda d: d.find_elements(By.CSS_SELECTOR, "#drifts svg[data-segment]"))
    drv.execute_async_script("const done = arguments[0];"
                             "requestAnimationFrame(() => requestAnimationFrame(() => done()));")
    return drv.execute_script(DRAWN)


@pytest.mark.parametrize("survey", ["main job", "painted"])
def test_a_click_draws_what_a_fresh_tab_draws(browser, tmp_path, monkeypatch, survey):
    # A click redraws only what changed: after each of these the map, the plots and the
    # legends are those of the same document drawn in a fresh tab.  The first leaves a reading
    # out (the plots make room for the left-out strip), the second another one (the axes are
    # kept, the marks painted again), the third puts the first back.
    monkeypatch.chdir(TOP)
    if survey == "main job":
        srv = ReviewServer(ReviewSession.for_survey(MAIN_JOB), str(tmp_path)).start()
    else:
        srv, _ = _synthetic_server(tmp_path, stations=60, days=5, per_segment=250)
    try:
        browser.get(srv.url)
        wait_version(browser, 1)
        page = browser.current_window_handle
        for version, row in ((2, 0), (3, 1), (4, 0)):
            click(browser, browser.find_elements(By.CSS_SELECTOR, "#reading-table tbody tr")[row])
            wait_version(browser, version)
            patched = drawn_at_drifts(browser)
            browser.switch_to.new_window("tab")
            browser.get(srv.url)
            wait_version(browser, 1)
            fresh = drawn_at_drifts(browser)
            browser.close()
            browser.switch_to.window(page)
            assert len(srv.session.exclusions) == (1 if version != 3 else 2)
            common = [k for k in fresh["drifts"] if fresh["drifts"][k][1] and patched["drifts"][k][1]]
            assert common, version
            assert {k: patched["drifts"][k] for k in common} == {k: fresh["drifts"][k] for k in common}, version
            assert [v[0] for v in patched["drifts"].values()] == [v[0] for v in fresh["drifts"].values()]
            del patched["drifts"], fresh["drifts"]
            assert patched == fresh, version
    finally:
        srv.stop()
