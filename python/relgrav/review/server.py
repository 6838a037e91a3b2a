"""The local review server: one page, its JSON API, nothing else.

It listens on 127.0.0.1 only.  A request is served only when it comes from the
page the server handed out:

- the Host header is exactly ``127.0.0.1:PORT`` (a page of another site that
  has its name resolve to 127.0.0.1 sends its own name: DNS rebinding);
- an Origin header, where one is sent, is ``http://127.0.0.1:PORT``; requests
  that change anything are POSTs and must send it;
- the page itself is served only with the session token in its URL, and every
  API request carries that token in the ``X-Relgrav-Token`` header (a custom
  header also makes any cross-site browser request a preflight, which is
  refused);
- POST bodies are JSON (``Content-Type: application/json``) of finite numbers
  and bounded nesting; anything else is answered 400.

The page's shell (index.html) holds no survey data and is served without the
token, so that a reload works after the page has taken the token out of the
address bar; the document and every action need the token.  The browser is
opened through a redirect file that only the user can read, so the token is
never on a command line.

Connections are served by a fixed pool of threads, each socket with a
timeout; a client that goes away is logged in one line.

Files are served from the package's static folder only (see paths.py), and
nothing is written over a file the review reads.
"""
import hmac
import html
import json
import math
import os
import queue
import secrets
import shutil
import sys
import tempfile
import threading
import traceback
import webbrowser
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, HTTPServer
from pathlib import Path
from urllib.parse import urlsplit, parse_qs

from .._collector import paused
from ..errors import OutputError, RelgravError
from . import paths
from .jsontext import DocumentText, Encoded
from .session import ChangeRefused

__all__ = ["ReviewServer", "serve", "STATIC", "parse_body", "session_inputs", "redirect_file"]

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
MAX_BODY = 1 << 20
_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
          ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png"}
_POST = ("/api/change", "/api/save", "/api/export", "/api/crossval", "/api/quit")
_SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                               "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'",
    "X-Content-Type-Options": "nosniff",
    # The token is in the page's URL: never send it on.
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
    "X-Frame-Options": "DENY",
}


def _finite(text):
    value = float(text)
    if not math.isfinite(value):
        raise ValueError(f"{text} overflows: not a finite number")
    return value


def _not_a_number(name):
    raise ValueError(f"{name} is not a number")


def parse_body(raw):
    """The JSON value of a request body (bytes): finite numbers only (no NaN,
    Infinity, or a literal like 1e400 that overflows); an empty body is {}.

    Raises
    ------
    ValueError
        Not UTF-8 JSON, a non-finite number, or nested too deep to read.
    """
    try:
        return json.loads(raw.decode("utf-8") if raw else "{}", parse_float=_finite, parse_constant=_not_a_number)
    except RecursionError:
        raise ValueError("nested too deep") from None


class _Handler(BaseHTTPRequestHandler):
    server_version = "relgrav-review"
    sys_version = ""

    def setup(self):
        # Seconds a socket may wait on the client, for every read and write.
        self.timeout = self.server.review.timeout
        super().setup()

    def log_message(self, fmt, *args):
        if self.server.review.verbose:
            self.server.review.log("review: " + (fmt % args))

    def log_error(self, fmt, *args):
        self.server.review.log("review: " + (fmt % args))

    # --- responses -------------------------------------------------------------
    def _send(self, status, body, ctype="application/json; charset=utf-8"):
        version = None
        if isinstance(body, bytes):
            data = body
        elif isinstance(body, Encoded):
            data, version = body.text.encode("utf-8"), body.version
        else:
            try:
                data = self.server.review.text.dumps(body).encode("utf-8")
            except ValueError:
                # JSON has no NaN or infinity; the page could not read such a document.
                status, ctype = HTTPStatus.INTERNAL_SERVER_ERROR, "application/json; charset=utf-8"
                data = b'{"error": "the result holds a value that is not a finite number"}'

        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        if version is not None:
            self.send_header("X-Relgrav-Version", str(version))
        for k, v in _SECURITY_HEADERS.items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _document(self, encode):
        """Send a document encoded by ``encode(DocumentText)`` with its version."""
        try:
            answer = encode(self.server.review.text)
        except ValueError:
            # JSON has no NaN or infinity; the page could not read such a document.
            self._send(HTTPStatus.INTERNAL_SERVER_ERROR,
                       b'{"error": "the result holds a value that is not a finite number"}')
            return
        self._send(HTTPStatus.OK, answer)

    def _refuse(self, status, why):
        self._send(status, {"error": why})

    # --- checks ----------------------------------------------------------------
    def _from_page(self, need_origin, page=False):
        """Host, Origin and Sec-Fetch-Site checks.  The browser opens the page
        from the redirect file, a navigation that it calls cross-site: the
        page's shell (page=True) is served to a top-level navigation from
        anywhere, since it holds no data and may not be framed."""
        rv = self.server.review
        if len(self.headers.get_all("Host") or ()) != 1:
            self._refuse(HTTPStatus.BAD_REQUEST, "expected exactly one Host header")
            return False
        if self.headers.get("Host") != rv.host:
            self._refuse(HTTPStatus.MISDIRECTED_REQUEST, "wrong Host header")
            return False
        origin = self.headers.get("Origin")
        if (origin is not None or need_origin) and origin != rv.origin:
            self._refuse(HTTPStatus.FORBIDDEN, "request from another origin")
            return False
        site = self.headers.get("Sec-Fetch-Site")
        navigation = page and self.headers.get("Sec-Fetch-Mode") == "navigate" \
            and self.headers.get("Sec-Fetch-Dest", "document") == "document"
        if site is not None and site not in ("same-origin", "none") and not navigation:
            self._refuse(HTTPStatus.FORBIDDEN, "request from another site")
            return False
        return True

    def _token_ok(self, given):
        return isinstance(given, str) and hmac.compare_digest(given.encode(), self.server.review.token.encode())

    # --- methods -----------------------------------------------------------------
    def do_GET(self):
        url = urlsplit(self.path)
        if not self._from_page(need_origin=False, page=url.path in ("/", "/index.html")):
            return
        if url.path in _POST:
            self._refuse(HTTPStatus.METHOD_NOT_ALLOWED, "this endpoint changes state: POST only")
            return
        if url.path in ("/", "/index.html"):
            # The shell holds no data.  With a token it must be the right one:
            # a stale address is told so instead of showing an empty page.
            given = parse_qs(url.query).get("token")
            if given is not None and not self._token_ok(given[0]):
                self._refuse(HTTPStatus.FORBIDDEN, "no valid token in the page's URL")
                return
            self._file("index.html")
            return
        if url.path == "/api/document":
            if not self._token_ok(self.headers.get("X-Relgrav-Token")):
                self._refuse(HTTPStatus.FORBIDDEN, "no valid token")
                return
            self._document(lambda text: text.document(self.server.review.session.document))
            return
        if url.path.startswith("/static/"):
            self._file(url.path[len("/static/"):])
            return
        self._refuse(HTTPStatus.NOT_FOUND, "not found")

    do_HEAD = do_GET

    def _file(self, name):
        path = paths.static_file(STATIC, name)
        if path is None:
            self._refuse(HTTPStatus.NOT_FOUND, "not found")
            return
        with open(path, "rb") as fh:
            data = fh.read()
        self._send(HTTPStatus.OK, data, _TYPES.get(os.path.splitext(path)[1], "application/octet-stream"))

    def do_POST(self):
        url = urlsplit(self.path)
        if not self._from_page(need_origin=True):
            return
        if url.path not in _POST:
            self._refuse(HTTPStatus.NOT_FOUND, "not found")
            return
        if not self._token_ok(self.headers.get("X-Relgrav-Token")):
            self._refuse(HTTPStatus.FORBIDDEN, "no valid token")
            return
        if (self.headers.get("Content-Type") or "").split(";")[0].strip() != "application/json":
            self._refuse(HTTPStatus.UNSUPPORTED_MEDIA_TYPE, "expected application/json")
            return
        try:
            length = int(self.headers.get("Content-Length") or "0")
        except ValueError:
            length = -1
        if not 0 <= length <= MAX_BODY:
            self._refuse(HTTPStatus.REQUEST_ENTITY_TOO_LARGE, "body missing or too large")
            return
        try:
            body = parse_body(self.rfile.read(length))
        except ValueError as exc:
            self._refuse(HTTPStatus.BAD_REQUEST, f"body is not JSON of finite numbers: {exc}")
            return
        rv = self.server.review
        if url.path == "/api/change":
            # The collector is paused until the answer is sent and the replaced run freed after
            # it: both walk the records of a whole run, and the page need not wait for that.
            with paused():
                try:
                    self._post(url, body)
                finally:
                    release = getattr(rv.session, "release", None)
                    if release is not None:
                        release()
        else:
            self._post(url, body)

    def _post(self, url, body):
        rv = self.server.review
        try:
            if url.path == "/api/change":
                document = rv.session.change(body)
                # A page that holds the document last sent receives what changed in it.
                base = parse_qs(url.query).get("base", [None])[0]
                base = int(base) if base and base.isascii() and base.isdigit() and len(base) < 19 else None
                answer = lambda text: text.difference(document, base)  # noqa: E731
            elif url.path == "/api/save":
                answer = {"saved": rv.session.save(rv.out_dir, _stem(body), inputs=rv.inputs)}
            elif url.path == "/api/export":
                answer = {"exported": rv.session.export(rv.out_dir, _stem(body), inputs=rv.inputs)}
            elif url.path == "/api/crossval":
                answer = rv.session.crossval()
            else:
                answer = {"stopping": True}
        except paths.OverwritesInput as exc:
            self._refuse(HTTPStatus.CONFLICT, str(exc))
            return
        except RelgravError as exc:
            self._refuse(HTTPStatus.UNPROCESSABLE_ENTITY, str(exc))
            return
        except OSError as exc:
            self._refuse(HTTPStatus.INTERNAL_SERVER_ERROR, f"cannot write: {exc}")
            return
        except Exception:
            rv.log("review: failed on " + url.path + ":\n" + traceback.format_exc().rstrip())
            self._refuse(HTTPStatus.INTERNAL_SERVER_ERROR, "internal error; the server's log has the details")
            return
        if callable(answer):
            self._document(answer)
        else:
            self._send(HTTPStatus.OK, answer)
        if url.path == "/api/quit":
            rv.stop_soon()

    def do_OPTIONS(self):
        # No cross-origin access is granted, so no preflight succeeds.
        self._refuse(HTTPStatus.FORBIDDEN, "cross-origin requests are not served")

    def _unsupported(self):
        self._refuse(HTTPStatus.METHOD_NOT_ALLOWED, "method not allowed")

    do_PUT = do_DELETE = do_PATCH = _unsupported


def _stem(body):
    if not isinstance(body, dict):
        raise ChangeRefused("expected a JSON object")
    return body.get("stem")


class _Server(HTTPServer):
    """HTTP server whose connections wait in a bounded queue for a fixed pool
    of threads; a connection that finds the queue full is answered 503."""
    allow_reuse_address = False
    request_queue_size = 64  # listen backlog
    workers = 8
    waiting = 32

    def __init__(self, address, handler):
        super().__init__(address, handler)
        self._closed = False
        self._queue = queue.Queue(maxsize=self.waiting)
        self._threads = [threading.Thread(target=self._work, name=f"relgrav-review-{i}", daemon=True)
                         for i in range(self.workers)]
        for t in self._threads:
            t.start()

    def process_request(self, request, client_address):
        try:
            self._queue.put_nowait((request, client_address))
        except queue.Full:
            try:
                request.sendall(b"HTTP/1.0 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            except OSError:
                pass
            self.shutdown_request(request)

    def _work(self):
        while True:
            item = self._queue.get()
            if item is None:
                return
            request, client_address = item
            try:
                self.finish_request(request, client_address)
            except Exception:
                self.handle_error(request, client_address)
            finally:
                self.shutdown_request(request)

    def handle_error(self, request, client_address):
        exc = sys.exc_info()[1]
        where = f"{client_address[0]}:{client_address[1]}"
        if isinstance(exc, (ConnectionError, TimeoutError)):
            self.review.log(f"review: client {where} went away ({type(exc).__name__})")
        else:
            self.review.log(f"review: error serving {where}:\n" + traceback.format_exc().rstrip())

    def server_close(self):
        if self._closed:
            return
        self._closed = True
        super().server_close()
        while True:
            try:
                item = self._queue.get_nowait()
            except queue.Empty:
                break
            if item is not None:
                self.shutdown_request(item[0])
        for _ in self._threads:
            try:
                self._queue.put(None, timeout=1)
            except queue.Full:
                break


class ReviewServer:
    """The review server of one session, on 127.0.0.1 at `port` (0: a free one).

    Parameters
    ----------
    session : ReviewSession
    out_dir : str
        Folder that saves and exports go into.
    port : int
        0 picks a free port.
    verbose : bool
        Log every request.
    inputs : iterable of path-like or None
        Files no save or export may replace; by default those the session's
        options read (:func:`session_inputs`).
    timeout : float
        Seconds a connection may keep a socket waiting.
    log : callable(str) or None
        Receives the server's log lines (default: standard error).

    Attributes
    ----------
    url : str
        The page's address with the session token.
    """

    def __init__(self, session, out_dir, port=0, verbose=False, inputs=None, timeout=15, log=None):
        if not os.path.isdir(out_dir):
            raise OutputError(f"{out_dir}: output folder does not exist")
        self.session = session
        self.out_dir = os.path.realpath(out_dir)
        self.verbose = verbose
        self.inputs = tuple(session_inputs(session) if inputs is None else inputs)
        self.timeout = timeout
        self.log = log or (lambda line: print(line, file=sys.stderr, flush=True))
        self.token = secrets.token_urlsafe(32)
        self.text = DocumentText()
        self.httpd = _Server(("127.0.0.1", int(port)), _Handler)
        self.httpd.review = self
        self.port = self.httpd.server_address[1]
        self.host = f"127.0.0.1:{self.port}"
        self.origin = f"http://{self.host}"
        self.url = f"{self.origin}/?token={self.token}"
        self._thread = None
        self.stopped = threading.Event()

    def serve_forever(self):
        try:
            self.httpd.serve_forever(poll_interval=0.2)
        finally:
            self.httpd.server_close()
            self.stopped.set()

    def start(self):
        """Serve from a background thread (tests, benchmarks)."""
        self._thread = threading.Thread(target=self.serve_forever, name="relgrav-review", daemon=True)
        self._thread.start()
        return self

    def stop_soon(self):
        # shutdown() waits for the serving loop, which runs the caller: from another thread.
        threading.Thread(target=self.httpd.shutdown, daemon=True).start()

    def stop(self):
        self.httpd.shutdown()
        if self._thread is not None:
            self._thread.join(5)
        getattr(self.session, "close", lambda: None)()


def session_inputs(session):
    """Every file a review session reads (survey files, absolute reports, side, options and
    exclusion files), as its plan names them; none for a session that does not say."""
    inputs = getattr(session, "inputs", None)
    return [str(f) for f in inputs()] if callable(inputs) else []


_REDIRECT = """<!DOCTYPE html>
<html lang="en"><head><meta charset="utf-8">
<meta http-equiv="refresh" content="0;url={url}">
<title>relgrav review</title></head>
<body><p>Opening <a href="{url}">the review page</a>.</p></body></html>
"""


def redirect_file(url):
    """Write a page that sends the browser on to url, readable by the user only.

    Returns
    -------
    str
        The file's path, in a new private temporary folder (mode 0700; the
        file 0600).  The caller removes the folder.
    """
    folder = tempfile.mkdtemp(prefix="relgrav-review-")
    path = os.path.join(folder, "open.html")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as fh:
        fh.write(_REDIRECT.format(url=html.escape(url, quote=True)))
    return path


def serve(session, port=0, open_browser=True, out_dir=None, announce=None):
    """Serve the review page of a session until Ctrl-C or the page's Quit.

    Parameters
    ----------
    session : ReviewSession
    port : int
        0 picks a free port.
    open_browser : bool
        Open the page in the default browser.
    out_dir : str or None
        Where the exclusion, options and exported files go; by default the
        folder of the first survey file.
    announce : callable(str) or None
        Receives the page's address (default: printed on standard output).

    Raises
    ------
    KeyboardInterrupt
        On Ctrl-C, once the server is closed (the command exits 130).

    The browser is given a redirect file (see :func:`redirect_file`), never
    the address with its token: a command line is visible to every user.
    """
    if out_dir is None:
        out_dir = os.path.dirname(os.path.abspath(str(session.options["files"][0])))
    server = ReviewServer(session, out_dir, port)
    (announce or (lambda url: print(f"review page: {url}  (Ctrl-C to stop)", flush=True)))(server.url)
    opener = None
    try:
        if open_browser:
            opener = redirect_file(server.url)
            if not webbrowser.open(Path(opener).as_uri()):
                print(f"relgrav: no browser found; open {opener} or the address above", file=sys.stderr, flush=True)
        server.serve_forever()
    finally:
        server.httpd.server_close()
        getattr(session, "close", lambda: None)()
        if opener is not None:
            shutil.rmtree(os.path.dirname(opener), ignore_errors=True)
    return server
