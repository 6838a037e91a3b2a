#!/usr/bin/env python3
"""The review page on a large survey: 2000 stations read by 3 meters on 30 days
(99 900 readings, the survey of bench/python_survey.py) written as a CSV survey
file with station positions, one station fixed.

usage: RELGRAV_LIBRARY=build/librelgrav.so PYTHONPATH=python \\
       /usr/bin/python3 bench/review_large.py [--stations N] [--days N] [--repeats N]

Figures, in seconds:
  ready        ReviewSession and ReviewServer made (files read, adjusted, document built)
  document     GET /api/document until the whole JSON is read, and its size
  change       ReviewSession.change() for a reading, for the test (adjusting again
               without reading), and over HTTP: the whole document, and the difference from
               the version held (as the page asks)
and where headless Chromium, its driver and selenium are installed
(tools/packages/browser.txt):
  first draw   from opening the page to the page drawn from the document
  click        from a click on a reading (the reading table's first row) to the page drawn again,
               and of that the server's ReviewSession.change() (the rest is encoding the answer,
               the transfer, the page's parsing and drawing), and the size of the answer (what
               changed in the document since the page's version of it)
  page         the page's part of a click, as the page times it: the answer after the server's
               change (of that the server's encoding of the difference), the drawing (its parts),
               and from the drawing's start until the browser has painted it
The load of the machine (os.getloadavg) is printed with the figures.
"""
import argparse
import datetime as dt
import http.client
import json
import os
import shutil
import statistics
import sys
import tempfile
import time

import numpy as np

top = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(top, "python"))
sys.path.insert(0, os.path.join(top, "bench"))

START = dt.datetime(2024, 5, 1)


def write_survey(path, stations=2000, meters=3, days=30, per_segment=1110, seed=7):
    """The survey of python_survey.make_survey as a CSV survey file (times from START, mGal);
    returns the fixed station and its gravity."""
    rng = np.random.default_rng(seed)
    names = [f"S{k:04d}" for k in range(stations)]
    truth = dict(zip(names, 978000.0 + rng.uniform(0.0, 200.0, stations)))
    lat = dict(zip(names, 46.0 + rng.uniform(0.0, 2.0, stations)))
    lon = dict(zip(names, 7.0 + rng.uniform(0.0, 3.0, stations)))
    with open(path, "w", encoding="utf-8") as fh:
        fh.write("station,meter,time,reading,sd,latitude_deg,longitude_deg\n")
        for day in range(days):
            for m in range(meters):
                meter = f"G{m + 1}"
                first = ((day * meters + m) * (stations // (days * meters // 3 + 1))) % stations
                offset, drift = rng.uniform(-978100.0, -977900.0), rng.normal(0.0, 0.02)
                for k in range(per_segment):
                    j = (k + 1) // 2 if k % 2 else k // 2 - 1 if k else 0
                    name = names[(first + max(j, 0)) % stations]
                    h = 8.0 + 9.0 * k / per_segment
                    t = START + dt.timedelta(days=day, hours=h)
                    value = truth[name] + offset + drift * (h - 8.0) + rng.normal(0.0, 0.004)
                    fh.write(f"{name},{meter},{t.isoformat(timespec='seconds')},{value!r},0.005,"
                             f"{lat[name]:.6f},{lon[name]:.6f}\n")
    return names[0], truth[names[0]]


def post(srv, body, base=None):
    """The answer to a change, and the version of the document it brings."""
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=600)
    conn.request("POST", "/api/change" + ("" if base is None else f"?base={base}"), body=json.dumps(body), headers={
        "X-Relgrav-Token": srv.token, "Origin": srv.origin, "Content-Type": "application/json"})
    res = conn.getresponse()
    raw = res.read()
    conn.close()
    if res.status != 200:
        raise SystemExit(f"change refused: {res.status} {raw[:300]!r}")
    return json.loads(raw), res.getheader("X-Relgrav-Version")


def get_document(srv):
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=600)
    conn.request("GET", "/api/document", headers={"X-Relgrav-Token": srv.token})
    res = conn.getresponse()
    raw = res.read()
    conn.close()
    json.loads(raw)
    return len(raw)


def load():
    return "load %.1f %.1f %.1f" % os.getloadavg()


def browser_figures(srv, repeats):
    """First draw and click-to-redrawn in headless Chromium, in seconds."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import WebDriverWait
    profile = tempfile.mkdtemp(prefix="relgrav-bench-chromium-")
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-sync", f"--user-data-dir={profile}", "--window-size=1500,1400", "--disable-dev-shm-usage"):
        opts.add_argument(flag)
    if os.geteuid() == 0:
        opts.add_argument("--no-sandbox")
    drv = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
    server_times, sizes, encoding, parts = [], [], [], []
    change, difference = srv.session.change, srv.text.difference

    def timed(request):
        t = time.perf_counter()
        try:
            return change(request)
        finally:
            server_times.append(time.perf_counter() - t)
    def encoded(document, base):
        t = time.perf_counter()
        answer = difference(document, base)
        encoding.append(time.perf_counter() - t)
        sizes.append(len(answer.text.encode("utf-8")))
        return answer
    version = lambda: drv.find_element(By.TAG_NAME, "body").get_attribute("data-version")
    try:
        drv.set_page_load_timeout(600)
        t = time.perf_counter()
        drv.get(srv.url)
        WebDriverWait(drv, 600, poll_frequency=0.02).until(lambda d: version() == "1")
        first = time.perf_counter() - t
        drv.execute_script("window.relgravDrawTimes().painted = null;")
        clicks = []
        srv.session.change, srv.text.difference = timed, encoded
        for i in range(repeats):
            before = version()
            t = time.perf_counter()
            # The first row of the reading table: a click leaves the reading out, or puts it back.
            row = drv.find_element(By.CSS_SELECTOR, "#reading-table tbody tr")
            drv.execute_script("arguments[0].dispatchEvent(new MouseEvent('click', {bubbles: true}))", row)
            WebDriverWait(drv, 600, poll_frequency=0.02).until(lambda d: version() != before)
            clicks.append(time.perf_counter() - t)
            # The page's own times of this click, once it has painted (ms).
            WebDriverWait(drv, 60, poll_frequency=0.05).until(
                lambda d: d.execute_script("return window.relgravDrawTimes().painted !== null"))
            parts.append(drv.execute_script("const t = window.relgravDrawTimes(), p = Object.assign({}, t); "
                                            "t.painted = null; return p;"))
        errors = [e["message"] for e in drv.get_log("browser") if e["level"] == "SEVERE"]
        return first, clicks, server_times, sizes, errors, encoding, parts
    finally:
        del srv.session.change, srv.text.difference
        drv.quit()
        shutil.rmtree(profile, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--stations", type=int, default=2000)
    p.add_argument("--days", type=int, default=30)
    p.add_argument("--repeats", type=int, default=3)
    args = p.parse_args()
    from relgrav.review import ReviewSession, ReviewServer
    from relgrav.review.document import reading_rows
    work = tempfile.mkdtemp(prefix="relgrav-bench-review-")
    try:
        survey = os.path.join(work, "large.csv")
        fixed, value = write_survey(survey, stations=args.stations, days=args.days)
        print(f"survey file {os.path.getsize(survey) / 1e6:.1f} MB; {load()}")
        t = time.perf_counter()
        session = ReviewSession.for_survey({"files": [survey], "fix": [(fixed, value)]})
        srv = ReviewServer(session, work).start()
        ready = time.perf_counter() - t
        doc = session.document
        n = doc["summary"]["readings"]
        print(f"{n} readings, {len(doc['stations'])} stations, {len(doc['segments'])} segments")
        print(f"ready        {ready:8.2f} s   ({load()})")
        try:
            t = time.perf_counter()
            size = get_document(srv)
            print(f"document     {time.perf_counter() - t:8.2f} s   {size / 1e6:.1f} MB   ({load()})")
            rule = reading_rows(doc)[0]["rule"]
            for name, pair in (("reading", [{"toggle": rule}] * 2),
                               ("test", [{"options": {"test": "tau"}}, {"options": {"test": "w"}}])):
                direct, http_, diff = [], [], []
                for i in range(args.repeats):
                    t = time.perf_counter()
                    session.change(pair[i % 2])
                    direct.append(time.perf_counter() - t)
                for i in range(args.repeats + args.repeats % 2):
                    t = time.perf_counter()
                    _, version = post(srv, pair[i % 2])
                    http_.append(time.perf_counter() - t)
                for i in range(args.repeats + args.repeats % 2):
                    t = time.perf_counter()
                    _, version = post(srv, pair[i % 2], version)
                    diff.append(time.perf_counter() - t)
                print(f"change {name:8s} session {statistics.median(direct):6.2f} s, http {statistics.median(http_):6.2f} s, "
                      f"difference {statistics.median(diff):6.2f} s   ({load()})")
            try:
                import selenium  # noqa: F401
                have = shutil.which("chromium") and os.path.exists("/usr/bin/chromedriver")
            except ImportError:
                have = False
            if have:
                first, clicks, server, sizes, errors, encoding, parts = browser_figures(srv, args.repeats)
                print(f"first draw   {first:8.2f} s   ({load()})")
                print(f"click        {statistics.median(clicks):8.2f} s median of {len(clicks)} "
                      f"(min {min(clicks):.2f}, max {max(clicks):.2f}); server {statistics.median(server):.2f} s, "
                      f"page {statistics.median(c - s for c, s in zip(clicks, server)):.2f} s, answer "
                      f"{statistics.median(sizes) / 1e6:.1f} MB   ({load()})")
                med = lambda k: statistics.median(p[k] for p in parts) / 1000.0  # noqa: E731
                drawing = ("expand", "verdicts", "map", "residuals", "drifts", "tables", "rest")
                print(f"page         answer {statistics.median(p['answer'] / 1000.0 - s for p, s in zip(parts, server)):.2f} s "
                      f"after the change (encoding {statistics.median(encoding):.2f} s), drawing "
                      f"{statistics.median(sum(p[k] for k in drawing) for p in parts) / 1000.0:.2f} s ("
                      + ", ".join(f"{k} {med(k):.3f}" for k in drawing[:-1])
                      + f"), painted {med('painted'):.2f} s after the drawing's start   ({load()})")
                for e in errors:
                    print("browser error:", e)
            else:
                print("first draw, click: need chromium, chromium-driver and python3-selenium")
        finally:
            srv.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
