"""The review server refuses every request that does not come from its own page,
and never reads or writes outside its static folder and its output folder."""
import http.client
import json
import os
from pathlib import Path

import pytest

from conftest import FIELD
from relgrav.review import ReviewSession, ReviewServer, server as review_server

ABS = FIELD / "Absolute"
MAIN_JOB = {"files": [str(FIELD / "Burris" / f"{m}_2017-12-05.txt") for m in ("B44", "B108")],
            "absolute": [str(ABS / f"{n}_2017-12-01.project.txt") for n in ("rg26", "rg36", "rg37", "rg57")],
            "leave_out": "rg57", "drift_degree": 3}


@pytest.fixture(scope="module")
def running(tmp_path_factory):
    out = tmp_path_factory.mktemp("review-out")
    srv = ReviewServer(ReviewSession.for_survey(MAIN_JOB), str(out)).start()
    yield srv
    srv.stop()


def request(srv, method, path, headers=None, body=None, token=True, origin=True):
    h = {}
    if token:
        h["X-Relgrav-Token"] = srv.token if token is True else token
    if origin and method == "POST":
        h["Origin"] = srv.origin
    if body is not None:
        h["Content-Type"] = "application/json"
        body = json.dumps(body)
    h.update(headers or {})
    h = {k: v for k, v in h.items() if v is not None}
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    try:
        conn.request(method, path, body=body, headers=h)
        res = conn.getresponse()
        return res.status, res.read()
    finally:
        conn.close()


def test_listens_on_loopback_only_and_serves_its_page(running):
    assert running.httpd.server_address[0] == "127.0.0.1"
    assert running.url.startswith(f"http://127.0.0.1:{running.port}/?token=")
    status, page = request(running, "GET", f"/?token={running.token}")
    assert status == 200 and b"/static/review.js" in page
    status, body = request(running, "GET", "/api/document")
    doc = json.loads(body)
    assert status == 200 and doc["schema"] == "relgrav-review/1" and doc["left_out"]["station"] == "rg57"


# (case, method, path, header changes, body, send token, send origin, status)
REFUSED = [
    ("page without token", "GET", "/", {}, None, False, True, 403),
    ("page with a wrong token", "GET", "/?token=guess", {}, None, False, True, 403),
    ("document without token", "GET", "/api/document", {}, None, False, True, 403),
    ("document with a wrong token", "GET", "/api/document", {}, None, "x" * 43, True, 403),
    ("other Host (DNS rebinding)", "GET", "/api/document", {"Host": "attacker.example:{port}"}, None, True, True, 421),
    ("Host localhost", "GET", "/api/document", {"Host": "localhost:{port}"}, None, True, True, 421),
    ("Host on another port", "GET", "/api/document", {"Host": "127.0.0.1:1"}, None, True, True, 421),
    ("GET with another Origin", "GET", "/api/document", {"Origin": "http://attacker.example"}, None, True, True, 403),
    ("cross-site fetch", "GET", "/api/document", {"Sec-Fetch-Site": "cross-site"}, None, True, True, 403),
    ("change from another Origin", "POST", "/api/change", {"Origin": "http://127.0.0.1.attacker.example"},
     {"toggle": "station=rg23"}, True, True, 403),
    ("change without Origin", "POST", "/api/change", {}, {"toggle": "station=rg23"}, True, False, 403),
    ("change without token", "POST", "/api/change", {}, {"toggle": "station=rg23"}, False, True, 403),
    ("change with a wrong token", "POST", "/api/change", {}, {"toggle": "station=rg23"}, "nope", True, 403),
    ("change as a form post", "POST", "/api/change", {"Content-Type": "text/plain"}, {"toggle": "station=rg23"},
     True, True, 415),
    ("GET on change", "GET", "/api/change?toggle=station%3Drg23", {}, None, True, True, 405),
    ("GET on save", "GET", "/api/save", {}, None, True, True, 405),
    ("GET on export", "GET", "/api/export", {}, None, True, True, 405),
    ("GET on quit", "GET", "/api/quit", {}, None, True, True, 405),
    ("preflight", "OPTIONS", "/api/change", {"Origin": "http://attacker.example"}, None, False, False, 403),
    ("static ..", "GET", "/static/../session.py", {}, None, True, True, 404),
    ("static encoded ..", "GET", "/static/%2e%2e/session.py", {}, None, True, True, 404),
    ("static encoded slash", "GET", "/static/..%2fsession.py", {}, None, True, True, 404),
    ("static absolute", "GET", "/static/%2fetc%2fpasswd", {}, None, True, True, 404),
    ("static double slash", "GET", "/static//etc/passwd", {}, None, True, True, 404),
    ("static backslash", "GET", "/static/..%5csession.py", {}, None, True, True, 404),
    ("static hidden", "GET", "/static/.review.js", {}, None, True, True, 404),
    ("other path", "GET", "/session.py", {}, None, True, True, 404),
    ("save into ..", "POST", "/api/save", {}, {"stem": "../escaped"}, True, True, 422),
    ("save to an absolute path", "POST", "/api/save", {}, {"stem": "/tmp/escaped"}, True, True, 422),
    ("export into ..", "POST", "/api/export", {}, {"stem": ".."}, True, True, 422),
]


@pytest.mark.parametrize("case,method,path,headers,body,token,origin,status", REFUSED, ids=[c[0] for c in REFUSED])
def test_refusals(running, case, method, path, headers, body, token, origin, status):
    headers = {k: v.format(port=running.port) for k, v in headers.items()}
    got, text = request(running, method, path, headers, body, token, origin)
    assert got == status, text
    assert running.session.exclusions == [] and running.session.document["exclusions"] == []
    assert not list(Path(running.out_dir).parent.rglob("escaped*")) and not list(Path("/tmp").glob("escaped*"))


def test_the_page_can_change_save_and_undo(running):
    status, body = request(running, "POST", "/api/change", body={"toggle": "station=rg23"})
    assert status == 200 and json.loads(body)["exclusions"] == ["station=rg23"]
    status, body = request(running, "POST", "/api/save", body={})
    saved = json.loads(body)["saved"]
    assert status == 200 and os.path.dirname(saved["exclusions"]) == running.out_dir
    assert "station=rg23" in open(saved["exclusions"], encoding="utf-8").read()
    status, body = request(running, "POST", "/api/change", body={"undo": True})
    assert status == 200 and json.loads(body)["exclusions"] == []
    # A change the survey cannot take is answered with the reason; nothing changes.
    status, body = request(running, "POST", "/api/change", body={"rules": ["meter=B44", "meter=B108"]})
    assert status == 422 and "nothing changed" in json.loads(body)["error"]
    assert running.session.exclusions == []


def test_static_symlink_out_of_the_folder_is_not_followed(tmp_path, monkeypatch):
    static = tmp_path / "static"
    static.mkdir()
    (static / "index.html").write_text("<p>page</p>")
    secret = tmp_path / "secret.txt"
    secret.write_text("not for the page")
    (static / "link.txt").symlink_to(secret)
    monkeypatch.setattr(review_server, "STATIC", str(static))
    srv = ReviewServer(_StubSession(), str(tmp_path)).start()
    try:
        assert request(srv, "GET", "/static/link.txt")[0] == 404
        assert request(srv, "GET", "/static/index.html") == (200, b"<p>page</p>")
    finally:
        srv.stop()


def test_save_does_not_write_through_a_symlink(tmp_path):
    session = ReviewSession.for_survey(MAIN_JOB)
    outside = tmp_path / "outside.txt"
    outside.write_text("keep")
    out = tmp_path / "out"
    out.mkdir()
    (out / "x.exclusions.txt").symlink_to(outside)
    with pytest.raises(Exception, match="link"):
        session.save(str(out), "x")
    assert outside.read_text() == "keep" and not (out / "x.options.txt").exists()


def test_quit_stops_the_server(tmp_path):
    srv = ReviewServer(_StubSession(), str(tmp_path)).start()
    assert request(srv, "POST", "/api/quit", body={})[0] == 200
    assert srv.stopped.wait(5)


class _StubSession:
    document = {"schema": "stub"}
    exclusions = []
    options = {"files": ["x"]}


def test_run_review_serves_until_the_page_quits(tmp_path):
    import threading
    from relgrav.cli import parse
    from relgrav.review import run_review
    rules = tmp_path / "start.exclusions.txt"
    rules.write_text("# from an earlier review\nstation=rg23\n")
    _, plan, server = parse(["review", *MAIN_JOB["files"], "--absolute", *MAIN_JOB["absolute"],
                                      "--leave-out", "rg57", "--drift-degree", "3", "--no-browser",
                                      "--out", str(tmp_path), "--exclude-file", str(rules)])
    urls, done = [], threading.Event()
    worker = threading.Thread(target=lambda: (run_review(plan, announce=urls.append, **server), done.set()), daemon=True)
    worker.start()
    for _ in range(100):
        if urls:
            break
        done.wait(0.05)
    url = urls[0]
    port, token = int(url.split(":")[2].split("/")[0]), url.split("token=")[1]
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/api/document", headers={"X-Relgrav-Token": token})
    assert json.loads(conn.getresponse().read())["exclusions"] == ["station=rg23"]
    conn.request("POST", "/api/quit", body="{}", headers={"X-Relgrav-Token": token, "Content-Type": "application/json",
                                                          "Origin": f"http://127.0.0.1:{port}"})
    assert conn.getresponse().status == 200
    assert done.wait(10)
