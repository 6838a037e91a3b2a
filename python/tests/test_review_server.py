"""The review server refuses every request that does not come from its own page,
and never reads or writes outside its static folder and its output folder."""
import hashlib
import http.client
import json
import os
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import threading
from pathlib import Path

import pytest

from conftest import FIELD, TOP
from relgrav.review import ReviewSession, ReviewServer, server as review_server

ABS = FIELD / "Absolute"
MAIN_JOB = {"files": [str(FIELD / "Burris" / f"{m}_2017-12-05.txt") for m in ("B44", "B108")],
            "absolute": [str(ABS / f"{n}_2017-12-01.project.txt") for n in ("rg26", "rg36", "rg37", "rg57")],
            "leave_out": "rg57", "drift_degree": 3}


def digests(files):
    return {f: hashlib.sha256(Path(f).read_bytes()).hexdigest() for f in files}


@pytest.fixture(scope="module")
def running(tmp_path_factory):
    # The survey files and reports are copies in the output folder itself, as
    # when the page saves beside the first survey file (the default).
    out = tmp_path_factory.mktemp("review-out")
    job = dict(MAIN_JOB, files=[shutil.copy(f, out) for f in MAIN_JOB["files"]],
               absolute=[shutil.copy(f, out) for f in MAIN_JOB["absolute"]])
    log = []
    srv = ReviewServer(ReviewSession.for_survey(job), str(out), log=log.append).start()
    srv.test_log, srv.test_inputs = log, digests(job["files"] + job["absolute"])
    yield srv
    srv.stop()


def request(srv, method, path, headers=None, body=None, token=True, origin=True, version=False):
    """One request; a header given as a list is sent once for each value, a
    body as text or bytes is sent as it is, any other body as JSON.  With version,
    the document version of the answer too."""
    h = {}
    if token:
        h["X-Relgrav-Token"] = srv.token if token is True else token
    if origin and method == "POST":
        h["Origin"] = srv.origin
    if body is not None:
        h["Content-Type"] = "application/json"
        body = body if isinstance(body, (str, bytes)) else json.dumps(body)
        body = body.encode() if isinstance(body, str) else body
        h["Content-Length"] = str(len(body))
    h.update(headers or {})
    h.setdefault("Host", srv.host)
    conn = http.client.HTTPConnection("127.0.0.1", srv.port, timeout=10)
    try:
        conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
        for k, v in h.items():
            for one in v if isinstance(v, list) else [v]:
                if one is not None:
                    conn.putheader(k, one)
        conn.endheaders(body)
        res = conn.getresponse()
        if version:
            return res.status, res.read(), res.getheader("X-Relgrav-Version")
        return res.status, res.read()
    finally:
        conn.close()


def test_listens_on_loopback_only_and_serves_its_page(running):
    assert running.httpd.server_address[0] == "127.0.0.1"
    assert running.url.startswith(f"http://127.0.0.1:{running.port}/?token=")
    status, page = request(running, "GET", f"/?token={running.token}")
    assert status == 200 and b"/static/review.js" in page
    # The shell alone (a reload after the page took the token out of the
    # address) holds no data; the document still needs the token.
    status, shell = request(running, "GET", "/", token=False)
    assert status == 200 and shell == page and running.token.encode() not in shell
    status, body = request(running, "GET", "/api/document")
    doc = json.loads(body)
    assert status == 200 and doc["schema"] == "relgrav-review/2" and doc["left_out"]["station"] == "rg57"


# (case, method, path, header changes, body, send token, send origin, status)
DEEP = "[" * 100_000 + "]" * 100_000
REFUSED = [
    ("page with a wrong token", "GET", "/?token=guess", {}, None, False, True, 403),
    ("document without token", "GET", "/api/document", {}, None, False, True, 403),
    ("document with a wrong token", "GET", "/api/document", {}, None, "x" * 43, True, 403),
    ("other Host (DNS rebinding)", "GET", "/api/document", {"Host": "attacker.example:{port}"}, None, True, True, 421),
    ("Host localhost", "GET", "/api/document", {"Host": "localhost:{port}"}, None, True, True, 421),
    ("Host on another port", "GET", "/api/document", {"Host": "127.0.0.1:1"}, None, True, True, 421),
    ("two Host headers", "GET", "/api/document", {"Host": ["127.0.0.1:{port}", "attacker.example"]}, None, True, True,
     400),
    ("the right Host twice", "POST", "/api/change", {"Host": ["127.0.0.1:{port}"] * 2}, {"toggle": "station=rg23"},
     True, True, 400),
    ("GET with another Origin", "GET", "/api/document", {"Origin": "http://attacker.example"}, None, True, True, 403),
    ("cross-site fetch", "GET", "/api/document", {"Sec-Fetch-Site": "cross-site"}, None, True, True, 403),
    ("cross-site navigation to the document", "GET", "/api/document",
     {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate"}, None, True, True, 403),
    ("cross-site fetch of the page", "GET", "/", {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "cors"}, None,
     False, True, 403),
    ("cross-site page in a frame", "GET", "/", {"Sec-Fetch-Site": "cross-site", "Sec-Fetch-Mode": "navigate",
                                              "Sec-Fetch-Dest": "iframe"}, None, False, True, 403),
    ("change from another Origin", "POST", "/api/change", {"Origin": "http://127.0.0.1.attacker.example"},
     {"toggle": "station=rg23"}, True, True, 403),
    ("change without Origin", "POST", "/api/change", {}, {"toggle": "station=rg23"}, True, False, 403),
    ("change without token", "POST", "/api/change", {}, {"toggle": "station=rg23"}, False, True, 403),
    ("change with a wrong token", "POST", "/api/change", {}, {"toggle": "station=rg23"}, "nope", True, 403),
    ("change as a form post", "POST", "/api/change", {"Content-Type": "text/plain"}, {"toggle": "station=rg23"},
     True, True, 415),
    ("body not JSON", "POST", "/api/change", {}, '{"toggle": ', True, True, 400),
    ("body not UTF-8", "POST", "/api/change", {}, b'{"toggle": "\xff"}', True, True, 400),
    ("NaN", "POST", "/api/change", {}, '{"options": {"sd_floor": NaN}}', True, True, 400),
    ("Infinity", "POST", "/api/change", {}, '{"options": {"sd_floor": Infinity}}', True, True, 400),
    ("-Infinity", "POST", "/api/change", {}, '{"options": {"segment_gap": -Infinity}}', True, True, 400),
    ("1e400 overflows to inf", "POST", "/api/change", {}, '{"options": {"sd_floor": 1e400}}', True, True, 400),
    ("100 000 levels of nesting", "POST", "/api/change", {}, '{"rules": ' + DEEP + "}", True, True, 400),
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
    ("export over a survey file", "POST", "/api/export", {}, {"stem": "B44_2017-12-05"}, True, True, 409),
    ("export over an absolute report", "POST", "/api/export", {}, {"stem": "rg26_2017-12-01.project"},
     True, True, 409),
]


@pytest.mark.parametrize("case,method,path,headers,body,token,origin,status", REFUSED, ids=[c[0] for c in REFUSED])
def test_refusals(running, case, method, path, headers, body, token, origin, status):
    headers = {k: [x.format(port=running.port) for x in v] if isinstance(v, list) else v.format(port=running.port)
               for k, v in headers.items()}
    got, text = request(running, method, path, headers, body, token, origin)
    assert got == status, text
    assert json.loads(text)["error"]
    assert running.session.exclusions == [] and running.session.document["exclusions"] == []
    assert not list(Path(running.out_dir).parent.rglob("escaped*")) and not list(Path("/tmp").glob("escaped*"))
    assert digests(running.test_inputs) == running.test_inputs
    assert not [line for line in running.test_log if "Traceback" in line]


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


def test_crossval_is_made_on_request_with_the_page_rules(running):
    from relgrav.crossval import crossval
    request(running, "POST", "/api/change", body={"toggle": "station=rg23"})
    try:
        assert request(running, "GET", "/api/crossval")[0] == 405
        status, body = request(running, "POST", "/api/crossval", body={})
        cv = json.loads(body)
        alone = crossval(running.session.plan.replace(exclude=("station=rg23",)))
    finally:
        request(running, "POST", "/api/change", body={"undo": True})
    assert status == 200 and [r["station"] for r in cv["rows"]] == ["rg26", "rg36", "rg37", "rg57"]
    assert [r["difference"] for r in cv["rows"]] == [r.difference for r in alone.rows]
    assert cv["passed"] and cv["chi_square"]["dof"] == 4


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


def test_connections_wait_for_a_fixed_pool_with_a_timeout(tmp_path):
    log = []
    srv = ReviewServer(_StubSession(), str(tmp_path), timeout=2, log=log.append).start()
    idle = []
    try:
        assert srv.httpd.request_queue_size >= 64
        before = threading.active_count()
        idle = [socket.create_connection(("127.0.0.1", srv.port), timeout=10) for _ in range(30)]
        threading.Event().wait(0.5)  # the server accepts them meanwhile
        assert threading.active_count() == before
        # A client that sends nothing is dropped after the timeout, so every
        # idle connection ends by itself and the page is served again.
        for s in idle:
            assert s.recv(100) == b""
        assert request(srv, "GET", "/api/document") == (200, b'{"schema": "stub"}')
        assert any("timed out" in line for line in log)
        # A client that resets the connection in the middle of its body: one line, no traceback.
        log.clear()
        s = socket.create_connection(("127.0.0.1", srv.port), timeout=10)
        s.sendall(f"POST /api/change HTTP/1.1\r\nHost: {srv.host}\r\nOrigin: {srv.origin}\r\n"
                  f"X-Relgrav-Token: {srv.token}\r\nContent-Type: application/json\r\n"
                  "Content-Length: 1000\r\n\r\n{".encode())
        s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        s.close()
        for _ in range(100):
            if log:
                break
            threading.Event().wait(0.05)
        assert len(log) == 1 and "went away" in log[0] and "Traceback" not in log[0]
    finally:
        for s in idle:
            s.close()
        srv.stop()


class _Review:
    """`relgrav review` of the main job in a child process, its page's address
    read from its first line of output."""

    def __init__(self, tmp_path, env=None, *args):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "relgrav", "review", "@examples/main-job.options", "--out", str(tmp_path), *args],
            cwd=TOP, env=dict(os.environ, **(env or {})), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 60)
        line = self.proc.stdout.readline() if ready else ""
        assert "token=" in line, line
        self.url = line.split()[2]
        self.port, self.token = int(self.url.split(":")[2].split("/")[0]), self.url.split("token=")[1]

    def quit(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.request("POST", "/api/quit", body="{}", headers={
            "X-Relgrav-Token": self.token, "Content-Type": "application/json", "Origin": f"http://127.0.0.1:{self.port}"})
        assert conn.getresponse().status == 200

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(10)
        self.proc.stdout.close()
        self.proc.stderr.close()


def test_the_browser_gets_a_private_redirect_file_not_the_token(tmp_path):
    record = tmp_path / "browser-args.txt"
    fake = tmp_path / "fake-browser"
    fake.write_text(f"#!/bin/sh\nprintf '%s\\n' \"$@\" > '{record}'\n")
    fake.chmod(0o700)
    review = _Review(tmp_path, {"BROWSER": str(fake)})
    try:
        for _ in range(200):
            if record.exists():
                break
            threading.Event().wait(0.05)
        args = record.read_text().split()
        assert len(args) == 1 and review.token not in args[0] and args[0].startswith("file:///")
        opener = Path(args[0][len("file://"):])
        assert stat.S_IMODE(opener.stat().st_mode) == 0o600
        assert stat.S_IMODE(opener.parent.stat().st_mode) == 0o700
        assert f'content="0;url={review.url}"' in opener.read_text()
        review.quit()
        assert review.proc.wait(20) == 0
        assert not opener.parent.exists()
    finally:
        review.close()


def test_ctrl_c_stops_the_review_with_status_130(tmp_path):
    review = _Review(tmp_path, {}, "--no-browser")
    try:
        review.proc.send_signal(signal.SIGINT)
        assert review.proc.wait(20) == 130
        err = review.proc.stderr.read()
        assert "interrupted" in err and "Traceback" not in err
    finally:
        review.close()


@pytest.mark.parametrize("target,clash", [
    ("data/B44.txt", True),
    ("link/B44.txt", True),             # the output folder reached through a link
    ("data/../data/B44.txt", True),
    ("data/B44.txt.txt", False),
    ("other/B44.txt", False),
])
def test_an_output_is_compared_with_the_inputs_after_resolving_links(tmp_path, target, clash):
    from relgrav.review import paths
    (tmp_path / "data").mkdir()
    (tmp_path / "other").mkdir()
    (tmp_path / "data" / "B44.txt").write_text("survey")
    (tmp_path / "link").symlink_to(tmp_path / "data")
    inputs = [tmp_path / "data" / "B44.txt"]
    if clash:
        with pytest.raises(paths.OverwritesInput, match="B44.txt"):
            paths.refuse_inputs([str(tmp_path / target)], inputs)
    else:
        paths.refuse_inputs([str(tmp_path / target)], inputs)


def test_the_document_sent_after_changes_is_the_json_of_the_session_s_document(tmp_path):
    # The server keeps the text of the columns that a change leaves as they were; what it sends
    # must stay the plain JSON of the session's document whether a change keeps them (a reading
    # left out), rebuilds them (the samples kept apart: other readings) or is refused.
    srv = ReviewServer(ReviewSession.for_survey(MAIN_JOB), str(tmp_path), log=[].append).start()
    try:
        def sent():
            status, body = request(srv, "GET", "/api/document")
            assert status == 200
            return body
        assert sent() == json.dumps(srv.session.document, allow_nan=False).encode()
        rule = json.loads(sent())["readings"]["lines"][2]
        rule = f"{json.loads(sent())['readings']['rule_files'][0]}:{rule}"
        for change, status in (({"toggle": rule}, 200), ({"rules": ["meter=B44", "meter=B108"]}, 422),
                               ({"options": {"keep_samples": True}}, 200), ({"toggle": rule}, 200),
                               ({"undo": True}, 200), ({"options": {"keep_samples": False}}, 200)):
            got, body = request(srv, "POST", "/api/change", body=change)
            assert got == status, (change, body)
            expected = json.dumps(srv.session.document, allow_nan=False).encode()
            assert (body if status == 200 else sent()) == expected, change
        # The same changes asked for as differences from the version held: applied, each gives
        # the document; a version not held, or no number, brings the whole document.
        status, body, held = request(srv, "GET", "/api/document", version=True)
        document = json.loads(body)
        for change, base in (({"toggle": rule}, "held"), ({"options": {"keep_samples": True}}, "held"),
                             ({"toggle": rule}, "99"), ({"undo": True}, "held"), ({"undo": True}, "%C2%B2"),
                             ({"options": {"keep_samples": False}}, "held"), ({"toggle": rule}, "-1")):
            got, body, version = request(srv, "POST", "/api/change?base=" + (held if base == "held" else base),
                                         body=change, version=True)
            assert got == 200, (change, body)
            answer = json.loads(body)
            expected = json.dumps(srv.session.document, allow_nan=False)
            if base == "held":
                assert answer["base"] == int(held)
                document = _patched(document, answer)
            else:
                assert body == expected.encode()
                document = answer
            assert json.dumps(document) == expected, change
            held = version
    finally:
        srv.stop()


@pytest.mark.parametrize("document", [
    {}, {"a": []}, {"a": {"b": {"c": [1, 2.5, None, "é"]}}}, {"a": {1: "integer key", "b": True}},
    [1, {"a": 2}], "text", {"readings": {"x": [0.0, -0.0, 1e300, 5e-324], "y": {}}}])
def test_document_text_is_what_json_dumps_gives(document):
    from relgrav.review.jsontext import DocumentText, FixedColumn
    text = DocumentText()
    column = FixedColumn([1, -0.0, "ü", None, True, 2.5])
    for doc in (document, {"k": document, "c": column}, {"k": {"c": column, "d": document}}):
        for _ in range(2):
            assert text.dumps(doc) == json.dumps(doc, allow_nan=False)


def _patched(held, diff):
    """What the page makes of a difference: the members in order, changed ones replaced."""
    out = {}
    for k in diff["keys"]:
        if k in diff["set"]:
            out[k] = diff["set"][k]
        elif k in diff["objects"]:
            o = diff["objects"][k]
            out[k] = {}
            for c in o["keys"]:
                if c in o["patch"]:
                    out[k][c] = list(held[k][c])
                    for i, v in zip(o["patch"][c]["at"], o["patch"][c]["to"]):
                        out[k][c][i] = v
                else:
                    out[k][c] = o["set"][c] if c in o["set"] else held[k][c]
        elif k in diff["rows"]:
            p = diff["rows"][k]
            out[k] = list(held[k])
            for i, v in zip(p["at"], p["to"]):
                out[k][i] = v
            for i, fields in zip(p["fields_at"], p["fields"]):
                out[k][i] = {**out[k][i], **fields}
        else:
            out[k] = held[k]
    return out


_COLUMN = None


def _column():
    from relgrav.review.jsontext import FixedColumn
    global _COLUMN
    _COLUMN = _COLUMN or FixedColumn([1.5, None, "a"])
    return _COLUMN


@pytest.mark.parametrize("before, after", [
    ({"a": 1, "r": {"x": [1, 2], "c": "column"}}, {"a": 1, "r": {"x": [1, 3], "c": "column"}}),
    ({"a": 1, "b": [2]}, {"b": [2], "a": 1}),                                   # order only
    ({"a": 1, "r": {"x": 1, "y": 2}}, {"a": 1, "r": {"y": 2, "z": 3}}),          # a column gone, one new
    ({"a": {"x": 1}, "b": 2}, {"a": [1], "c": {"y": None}}),                     # object to list, new object
    ({"a": 1}, {"a": 1}),                                                        # nothing changed
    ({"r": {"x": "column"}}, {"r": {"x": "column", "y": [-0.0, 5e-324]}}),
    # Lists of numbers: the items that changed, when fewer than half did (-0.0 is not 0.0).
    ({"r": {"x": [1.5, None, 2, 0.0, 7]}}, {"r": {"x": [1.5, 3.25, 2, -0.0, 7]}}),
    ({"r": {"x": [1.5, None, 2]}}, {"r": {"x": [1.5, 3.0, 2, 4]}}),
    ({"r": {"x": ["a, b", "c"], "y": [[1], []]}}, {"r": {"x": ["a, b", "d"], "y": [[1], [2]]}}),
    # Number columns (tuples here) are compared by their bits: the same, a few items, most items,
    # another length, one that was a list.
    ({"r": {"x": (1.5, None, 2.0, 0.0, 7.0)}}, {"r": {"x": (1.5, None, 2.0, 0.0, 7.0)}}),
    ({"r": {"x": (1.5, None, 2.0, 0.0, 7.0)}}, {"r": {"x": (1.5, 3.25, 2.0, -0.0, 7.0)}}),
    ({"r": {"x": (1.5, None, 2.0)}}, {"r": {"x": (None, 3.0, 2.5)}}),
    ({"r": {"x": (1.5, None, 2.0)}}, {"r": {"x": (1.5, None, 2.0, 4.0)}}),
    ({"r": {"x": [1.5, None, 2, 8, 9]}}, {"r": {"x": (1.5, None, 2.0, 8.0, 9.0)}}),
    # Lists of objects: the members that changed (a number as a number of another type, -0.0 for
    # 0.0, a nested list), an object whose members changed names or order whole, the same
    # objects not at all, another length or most objects replaced the whole list.
    ({"s": [{"a": 1, "b": 0.0}, {"a": 2, "b": [1, 2]}, {"a": 3, "b": None}]},
     {"s": [{"a": 1, "b": -0.0}, {"a": 2.0, "b": [1, 2.0]}, {"a": 3, "b": None}]}),
    ({"s": [{"a": 1}, {"a": 2}, {"a": 3}]}, {"s": [{"a": 1}, {"b": 2}, {"a": 3}]}),
    ({"s": [{"a": 1, "b": 2}, {"a": 2}, {"a": 3}]}, {"s": [{"b": 2, "a": 1}, {"a": 2}, {"a": 3, "c": True}]}),
    ({"s": [{"a": "x", "b": {"c": [0.5]}}]}, {"s": [{"a": "x", "b": {"c": [0.5]}}]}),
    ({"s": [{"a": 1}, {"a": 2}]}, {"s": [{"a": 1}, {"a": 2}, {"a": 3}]}),
    ({"s": [{"a": 1}, {"a": 2}]}, {"s": [{"b": 1}, {"a": 2}]}),
    ({"s": [{"a": 1}], "t": [1]}, {"s": [1], "t": [{"a": 1}]}),
])
def test_a_difference_applied_to_the_document_held_gives_the_next_one(before, after):
    from relgrav.review.jsontext import DocumentText
    import numpy as np
    from relgrav.review.jsontext import NumberColumn
    numbers = lambda t: NumberColumn(np.array([np.nan if v is None else v for v in t], dtype=np.float64))
    swap = lambda d: {k: ({c: _column() if x == "column" else numbers(x) if isinstance(x, tuple) else x
                           for c, x in v.items()} if isinstance(v, dict) else v) for k, v in d.items()}
    before, after = swap(before), swap(after)
    text = DocumentText()
    sent = text.document(before)
    assert sent.text == json.dumps(before) and sent.version is not None
    held = json.loads(sent.text)
    diff = text.difference(after, sent.version)
    answer = json.loads(diff.text)
    assert answer["base"] == sent.version
    assert json.dumps(_patched(held, answer)) == json.dumps(after)
    # Only what changed is sent; the same document keeps its version.
    text_of = lambda v: json.dumps(v, default=str)
    for k in answer["set"]:
        assert k not in before or text_of(after[k]) != text_of(before[k])
    for k, o in answer["objects"].items():
        assert all(c not in before[k] or text_of(after[k][c]) != text_of(before[k][c]) for c in o["set"])
    assert (diff.version == sent.version) == (json.dumps(before) == json.dumps(after))
    for k, p in answer["rows"].items():
        # Members that kept their text are not sent; the objects replaced whole are few.
        assert all(text_of(v) != text_of(before[k][i].get(c)) for i, f in zip(p["fields_at"], p["fields"])
                   for c, v in f.items())
        assert 2 * len(p["at"]) < len(after[k]) and k not in answer["set"]
    patches = [c for o in answer["objects"].values() for c in o["patch"]]
    few = [{"r": {"x": [1.5, None, 2, 0.0, 7]}}, {"r": {"x": [1.5, None, 2.0, 0.0, 7.0]}}]
    assert patches == (["x"] if before in few and after != before else [])
    # A page holding another version, or none, receives the whole document.
    assert text.difference(before, diff.version + 1).text == json.dumps(before)
    assert text.difference(after, None).text == json.dumps(after)


@pytest.mark.parametrize("decimals", [0, 3, 5, 7])
def test_a_rounded_number_column_is_written_as_json_writes_its_list(decimals):
    # Written for the whole column at once: the same text as json.dumps, for values rounded to
    # the decimals given and for those that are not (tiny, huge, not finite, -0.0, unrounded).
    import numpy as np
    from relgrav.review.jsontext import NumberColumn, _dumps
    rng = np.random.default_rng(decimals)
    edge = [0.0, -0.0, 1e-4, -1e-4, 9.99e-5, 5e-5, 1e-5, 0.5, 1.0, -10.0, 99999.99999, 0.1 + 0.2, 2.5e-4,
            2.0 ** 51 / 10 ** decimals, 1e15, 1e16, 1e22, 5e-324, np.nan, np.inf, -np.inf]
    for values in (edge, rng.normal(0.0, 1.0, 500), rng.normal(0.0, 1e5, 500), rng.normal(0.0, 1e-3, 500),
                   rng.normal(0.0, 1.0, 20000)):
        a = np.round(np.concatenate([np.array(values, dtype=np.float64), rng.normal(0.0, 50.0, 200)]), decimals)
        for column in (a, np.where(np.arange(len(a)) % 9 == 4, a + 1e-9, a)):
            c = NumberColumn(column, decimals)
            assert _dumps(c) == json.dumps(list(c), allow_nan=False)
    assert _dumps(NumberColumn(np.zeros(0), decimals)) == "[]"

@pytest.mark.parametrize("before, after, sent_as", [
    ([[], ["a"], [], [], []], [[], ["a"], [], ["b"], []], "patch"),     # one item of five: that item
    ([[], ["a"], []], [["c"], [], ["d"]], "set"),                       # most items: the whole column
    ([[], []], [[], [], []], "set"),                                    # another length
    ([[], ["a"]], [[], ["a"]], None),                                   # the same: not sent
])
def test_an_item_column_goes_as_the_items_that_changed(before, after, sent_as):
    from relgrav.review.jsontext import DocumentText, ItemColumn
    doc = lambda items: {"a": 1, "r": {"x": ItemColumn(items), "n": 2}}  # noqa: E731
    text = DocumentText()
    sent = text.document(doc(before))
    assert sent.text == json.dumps(doc(before))
    diff = json.loads(text.difference(doc(after), sent.version).text)
    assert json.dumps(_patched(json.loads(sent.text), diff)) == json.dumps(doc(after))
    o = diff["objects"].get("r", {"set": {}, "patch": {}})
    assert [k for k in ("patch", "set") if "x" in o[k]] == ([sent_as] if sent_as else [])


@pytest.mark.parametrize("before, after, sent_as", [
    # The members that changed, by the object's place.
    ([{"a": 1, "b": 0.0}, {"a": 2, "b": [1, 2]}, {"a": 3, "b": None}],
     [{"a": 1, "b": -0.0}, {"a": 2, "b": [1, 2.0]}, {"a": 3, "b": None}],
     {"at": [], "to": [], "fields_at": [0, 1], "fields": [{"b": -0.0}, {"b": [1, 2.0]}]}),
    ([{"g": 1.25, "sd": 0.5, "w": 0.0}, {"g": 2.5, "sd": 0.5, "w": -0.0}, {"g": 3.0, "sd": 1.0, "w": 1.0}],
     [{"g": 1.25, "sd": 0.75, "w": 0.0}, {"g": 2.5, "sd": 0.5, "w": -0.0}, {"g": 3.0, "sd": 1.0, "w": 1}],
     {"at": [], "to": [], "fields_at": [0, 2], "fields": [{"sd": 0.75}, {"w": 1}]}),
    # An object whose members changed names or order: that object whole.
    ([{"a": 1, "b": 2}, {"a": 2}, {"a": 3}], [{"b": 2, "a": 1}, {"a": 2}, {"a": 3.0}],
     {"at": [0], "to": [{"b": 2, "a": 1}], "fields_at": [2], "fields": [{"a": 3.0}]}),
    ([{"a": 1}, {"a": 2}], [{"b": 1}, {"a": 2}], "set"),                # half the objects: the whole list
    ([{"a": 1}, {"a": 2}], [{"a": 1}, {"a": 2}, {"a": 3}], "set"),      # another length
    ([{"a": 1}, {"a": [2]}], [{"a": 1}, {"a": [2]}], None),             # the same: not sent
])
def test_a_list_of_objects_goes_as_the_objects_and_members_that_changed(before, after, sent_as):
    from relgrav.review.jsontext import DocumentText
    text = DocumentText()
    sent = text.document({"s": before, "n": 1})
    diff = text.difference({"s": after, "n": 1}, sent.version)
    answer = json.loads(diff.text)
    assert json.dumps(_patched(json.loads(sent.text), answer)) == json.dumps({"s": after, "n": 1})
    got = answer["rows"].get("s", "set" if "s" in answer["set"] else None)
    assert got == sent_as
    assert (diff.version == sent.version) == (sent_as is None)


def test_a_fixed_column_refuses_changes_and_a_non_finite_value_is_refused():
    from relgrav.review.jsontext import DocumentText, FixedColumn
    column = FixedColumn(["a", 1])
    for change in (lambda: column.append(2), lambda: column.__setitem__(0, "b"), lambda: column.sort(),
                   lambda: column.__delitem__(0), lambda: column.extend([3]), lambda: column.pop()):
        with pytest.raises(TypeError):
            change()
    with pytest.raises(TypeError):
        FixedColumn([[1]])
    assert column == ["a", 1]
    text = DocumentText()
    with pytest.raises(ValueError):
        text.dumps({"c": column, "x": float("nan")})
    assert text.dumps({"c": column}) == json.dumps({"c": column})
