#!/usr/bin/env python3
"""Latency of the review page's edits: the time from a change request to the
new document, on the main job's survey (B44 and B108 of 2017-12-05, rg26, rg36
and rg37 as datum, rg57 left out, cubic drift).

usage: RELGRAV_LIBRARY=build/librelgrav.so PYTHONPATH=python \\
       /usr/bin/python3 bench/review_latency.py [REPEATS]

Three figures for each kind of change, in milliseconds (median, min, max):
  session   ReviewSession.change() alone (re-adjust and build the document)
  http      POST /api/change to the running server until the whole JSON
            document is read and parsed, as the page receives it
and the size of the document.  Each request toggles, so the survey goes back
and forth between two states and every request re-adjusts.  Where headless
Chromium, its driver and selenium are installed (tools/packages/browser.txt),
the last line is the time from a click on the flagged reading in the page to
the page redrawn from the new result (click-to-result).
"""
import http.client
import json
import os
import statistics
import sys
import tempfile
import time

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "python"))

from relgrav.review import ReviewSession, ReviewServer  # noqa: E402
from relgrav.review.document import reading_rows  # noqa: E402

FIELD = os.path.join(top, "examples", "data", "field")
MAIN_JOB = {"files": [os.path.join(FIELD, "Burris", f"{m}_2017-12-05.txt") for m in ("B44", "B108")],
            "absolute": [os.path.join(FIELD, "Absolute", f"{n}_2017-12-01.project.txt")
                         for n in ("rg26", "rg36", "rg37", "rg57")],
            "leave_out": "rg57", "drift_degree": 3}
CHANGES = [
    ("one reading", lambda doc: [{"toggle": reading_rows(doc)[0]["rule"]}] * 2),
    ("one station", lambda doc: [{"toggle": "station=rg23"}] * 2),
    ("drift degree", lambda doc: [{"options": {"drift_degree": 2}}, {"options": {"drift_degree": 3}}]),
    ("datum", lambda doc: [{"datum": {"station": "rg36", "role": "fixed"}},
                           {"datum": {"station": "rg36", "role": "absolute"}}]),
]


def post(srv, body):
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=30)
    data = json.dumps(body)
    conn.request("POST", "/api/change", body=data, headers={
        "X-Relgrav-Token": srv.token, "Origin": srv.origin, "Content-Type": "application/json"})
    res = conn.getresponse()
    raw = res.read()
    conn.close()
    if res.status != 200:
        raise SystemExit(f"change refused: {res.status} {raw[:200]!r}")
    json.loads(raw)
    return len(raw)


def figures(times):
    ms = [t * 1000.0 for t in times]
    return f"{statistics.median(ms):8.1f} {min(ms):8.1f} {max(ms):8.1f}"


def main():
    repeats = int(sys.argv[1]) if len(sys.argv) > 1 else 20
    session = ReviewSession.for_survey(MAIN_JOB)
    print(f"main job: {session.document['readings']['count']} readings, {len(session.document['stations'])} stations; "
          f"{repeats} requests per change")
    print(f"{'change':14s} {'':9s}{'median':>8s} {'min':>8s} {'max':>8s}  (ms)")
    with tempfile.TemporaryDirectory() as out:
        srv = ReviewServer(session, out).start()
        try:
            for name, make in CHANGES:
                pair = make(session.document)
                direct, over_http, size = [], [], 0
                for i in range(repeats):
                    t = time.perf_counter()
                    session.change(pair[i % 2])
                    direct.append(time.perf_counter() - t)
                if repeats % 2:
                    session.change(pair[1])
                for i in range(repeats):
                    t = time.perf_counter()
                    size = post(srv, pair[i % 2])
                    over_http.append(time.perf_counter() - t)
                if repeats % 2:
                    post(srv, pair[1])
                print(f"{name:14s} session  {figures(direct)}")
                print(f"{'':14s} http     {figures(over_http)}   document {size / 1024:.0f} KiB")
            browser_line = click_to_result(srv, repeats)
            if browser_line:
                print(browser_line)
        finally:
            srv.stop()


# Clicks the reading and resolves once the page has drawn the new result (its
# body's data-version changes at the end of every redraw).
_CLICK = """
const [id, done] = arguments;
const before = document.body.dataset.version;
const t0 = performance.now();
const watch = new MutationObserver(() => {
  if (document.body.dataset.version !== before) { watch.disconnect(); done(performance.now() - t0); }
});
watch.observe(document.body, {attributes: true});
document.querySelector("svg.residual-plot [data-id='" + CSS.escape(id) + "']")
  .dispatchEvent(new MouseEvent("click", {bubbles: true}));
"""


def click_to_result(srv, repeats):
    """Median, min and max click-to-result time in the browser (a line of text), or None without one."""
    import shutil
    try:
        from selenium import webdriver
        from selenium.webdriver.chrome.service import Service
        from selenium.webdriver.support.ui import WebDriverWait
    except ImportError:
        return None
    browser = shutil.which("chromium")
    if not browser or not os.path.exists("/usr/bin/chromedriver"):
        return None
    profile = tempfile.mkdtemp(prefix="relgrav-bench-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = browser
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", f"--user-data-dir={profile}",
                 "--window-size=1500,1400", "--disable-dev-shm-usage"):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    try:
        drv.set_script_timeout(30)
        drv.get(srv.url)
        WebDriverWait(drv, 30).until(lambda d: d.execute_script("return document.body.dataset.version") == "1")
        worst = srv.session.document["tests"]["outlier"]["worst"]
        times = [drv.execute_async_script(_CLICK, worst) / 1000.0 for _ in range(repeats)]
        return f"{'one reading':14s} browser  {figures(times)}   click on the page to the page redrawn"
    finally:
        drv.quit()
        shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    main()
