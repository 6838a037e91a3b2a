"""The review page in a real browser (Debian's headless Chromium through
selenium): it loads the main job's survey, shows the verdicts and the map, a
click on a reading leaves it out and the page then shows the adjustment
without that reading, and the saved exclusion file lists it.  A screenshot of
each state is kept in $RELGRAV_ARTEFACTS (or the test's temporary folder), and
review-main-job.png is the picture of the README (docs/review-main-job.png)."""
import os
import shutil
import tempfile
from pathlib import Path

import pytest

from conftest import FIELD, TOP
import relgrav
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

        browser.find_element(By.CSS_SELECTOR, f"svg.residual-plot [data-id='{worst}']").click()
        wait_version(browser, 2)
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

        # Sorting a table, and a datum change from its select.
        browser.find_element(By.CSS_SELECTOR, "#station-table th[data-key='max_w']").click()
        first = browser.find_element(By.CSS_SELECTOR, "#station-table tbody tr")
        assert first.get_attribute("data-id") == "rg37"
        Select(browser.find_element(By.CSS_SELECTOR, "#datum-table select[data-station='rg36']")).select_by_value("fixed")
        wait_version(browser, 6)
        assert station_gravity(browser, "rg36") == f"{srv.session.document['datum'][1]['gravity']:.4f}"
        assert browser.find_element(By.CSS_SELECTOR, "#station-table tbody tr").get_attribute("data-id") == "rg37"
        shot(browser, artefacts, "4-rg36-fixed")

        # The tau test instead of the w-test: the verdict follows the result's test.
        Select(browser.find_element(By.ID, "opt-test")).select_by_value("tau")
        browser.find_element(By.ID, "apply-options").click()
        wait_version(browser, 7)
        o = srv.session.document["tests"]["outlier"]
        assert o["test"] == "tau" and srv.session.result.test == "tau"
        assert f"tau test: tau > {o['critical']:.2f}" in browser.find_element(By.ID, "verdict-outlier").text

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
