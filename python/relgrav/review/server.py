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
- POST bodies are JSON (``Content-Type: application/json``).

Files are served from the package's static folder only (see paths.py).
"""
import hmac
import json
import os
import secrets
import sys
import threading
import webbrowser
from http import HTTPStatus
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

from ..errors import OutputError, RelgravError
from . import paths
from .session import ChangeRefused

__all__ = ["ReviewServer", "serve", "STATIC"]

STATIC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "static")
MAX_BODY = 1 << 20
_TYPES = {".html": "text/html; charset=utf-8", ".js": "text/javascript; charset=utf-8",
          ".css": "text/css; charset=utf-8", ".svg": "image/svg+xml", ".png": "image/png"}
_POST = ("/api/change", "/api/save", "/api/export", "/api/quit")
_SECURITY_HEADERS = {
    "Content-Security-Policy": "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
                               "connect-src 'self'; form-action 'none'; frame-ancestors 'none'; base-uri 'none'",
    "X-Content-Type-Options": "nosniff",
    # The token is in the page's URL: never send it on.
    "Referrer-Policy": "no-referrer",
    "Cache-Control": "no-store",
    "X-Frame-Options": "DENY",
}


class _Handler(BaseHTTPRequestHandler):
    server_version = "relgrav-review"
    sys_version = ""

    def log_message(self, fmt, *args):
        if self.server.review.verbose:
            sys.stderr.write("review: " + (fmt % args) + "\n")

    # --- responses -------------------------------------------------------------
    def _send(self, status, body, ctype="application/json; charset=utf-8"):
        if isinstance(body, bytes):
            data = body
        else:
            try:
                data = json.dumps(body, allow_nan=False).encode("utf-8")
            except ValueError:
                # JSON has no NaN or infinity; the page could not read such a document.
                status, ctype = HTTPStatus.INTERNAL_SERVER_ERROR, "application/json; charset=utf-8"
                data = b'{"error": "the result holds a value that is not a finite number"}'

        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        for k, v in _SECURITY_HEADERS.items():
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def _refuse(self, status, why):
        self._send(status, {"error": why})

    # --- checks ----------------------------------------------------------------
    def _from_page(self, need_origin):
        rv = self.server.review
        if self.headers.get("Host") != rv.host:
            self._refuse(HTTPStatus.MISDIRECTED_REQUEST, "wrong Host header")
            return False
        origin = self.headers.get("Origin")
        if (origin is not None or need_origin) and origin != rv.origin:
            self._refuse(HTTPStatus.FORBIDDEN, "request from another origin")
            return False
        site = self.headers.get("Sec-Fetch-Site")
        if site is not None and site not in ("same-origin", "none"):
            self._refuse(HTTPStatus.FORBIDDEN, "request from another site")
            return False
        return True

    def _token_ok(self, given):
        return isinstance(given, str) and hmac.compare_digest(given.encode(), self.server.review.token.encode())

    # --- methods -----------------------------------------------------------------
    def do_GET(self):
        url = urlsplit(self.path)
        if not self._from_page(need_origin=False):
            return
        if url.path in _POST:
            self._refuse(HTTPStatus.METHOD_NOT_ALLOWED, "this endpoint changes state: POST only")
            return
        if url.path in ("/", "/index.html"):
            if not self._token_ok(parse_qs(url.query).get("token", [None])[0]):
                self._refuse(HTTPStatus.FORBIDDEN, "no valid token in the page's URL")
                return
            self._file("index.html")
            return
        if url.path == "/api/document":
            if not self._token_ok(self.headers.get("X-Relgrav-Token")):
                self._refuse(HTTPStatus.FORBIDDEN, "no valid token")
                return
            self._send(HTTPStatus.OK, self.server.review.session.document)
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
            body = json.loads(self.rfile.read(length) or b"{}")
        except ValueError:
            self._refuse(HTTPStatus.BAD_REQUEST, "body is not JSON")
            return
        rv = self.server.review
        try:
            if url.path == "/api/change":
                self._send(HTTPStatus.OK, rv.session.change(body))
            elif url.path == "/api/save":
                self._send(HTTPStatus.OK, {"saved": rv.session.save(rv.out_dir, _stem(body))})
            elif url.path == "/api/export":
                self._send(HTTPStatus.OK, {"exported": rv.session.export(rv.out_dir, _stem(body))})
            else:
                self._send(HTTPStatus.OK, {"stopping": True})
                rv.stop_soon()
        except RelgravError as exc:
            self._refuse(HTTPStatus.UNPROCESSABLE_ENTITY, str(exc))
        except OSError as exc:
            self._refuse(HTTPStatus.INTERNAL_SERVER_ERROR, f"cannot write: {exc}")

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


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = False


class ReviewServer:
    """The review server of one session, on 127.0.0.1 at `port` (0: a free one).

    Attributes
    ----------
    url : str
        The page's address with the session token; only this URL opens it.
    """

    def __init__(self, session, out_dir, port=0, verbose=False):
        if not os.path.isdir(out_dir):
            raise OutputError(f"{out_dir}: output folder does not exist")
        self.session = session
        self.out_dir = os.path.realpath(out_dir)
        self.verbose = verbose
        self.token = secrets.token_urlsafe(32)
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
    """
    if out_dir is None:
        out_dir = os.path.dirname(os.path.abspath(str(session.options["files"][0])))
    server = ReviewServer(session, out_dir, port)
    (announce or (lambda url: print(f"review page: {url}  (Ctrl-C to stop)", flush=True)))(server.url)
    if open_browser:
        webbrowser.open(server.url)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return server
