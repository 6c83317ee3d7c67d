"""The external download behind the real lighttpd of a development root: only for a logged-in
browser; addresses of this unit and its networks refused unless the web server's setting allows
them; then, against a text server on 127.0.0.1, the text passed on, a Latin-1 share text turned into
UTF-8, the "&_=" tail cut and the length limit."""
import http.client
import http.server
import os
import shutil
import socket
import threading

import pytest

import tvsys

LATIN = b"SERIALNR=196608\nName=V\xe4rmev\xe4xlare\nT=21.5\n"  # 196608: 3 in the serial's third byte
OTHER = b"SERIALNR=131072\nName=V\xe4rmev\xe4xlare\n"


class TextServer:
    def __init__(self):
        self.paths = []
        srv = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                srv.paths.append(self.path)
                body = {"/latin": LATIN, "/other": OTHER}.get(self.path.split("?")[0], b"plain text\n")
                status = 404 if self.path.startswith("/missing") else 200
                self.send_response(status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.port, path)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Stack:
    def __init__(self):
        self.port = tvsys.free_port()
        self.root = tvsys.make_root(dict(os.environ, TV_WEB_PORT=str(self.port), TV_BIN_DIR=tvsys.BIN))
        self.main = self.web = None
        self.text = TextServer()

    def start_web(self, allow_local):
        if self.web:
            tvsys.stop(self.web)
        conf = os.path.join(self.root, "usr/local/etc/lighttpd/lighttpd.conf")
        with open(conf) as f:
            text = f.read()
        text = text.replace('"FCGI_EXTDOWNLOAD_ALLOW_LOCAL" => "%d"' % (1 - allow_local),
                            '"FCGI_EXTDOWNLOAD_ALLOW_LOCAL" => "%d"' % allow_local)
        with open(conf, "w") as f:
            f.write(text)
        self.web = tvsys.start_lighttpd(self.root, self.port)

    def get(self, query, cookie=True):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request("GET", "/extdownload.fcgi?" + query,
                         headers={"Cookie": "sessionid=" + self.sid} if cookie else {})
            r = conn.getresponse()
            return r.status, r.getheader("Location"), r.read()
        finally:
            conn.close()

    def login(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request("POST", "/login.fcgi", "username=operator&password=tv-operator&lang=en",
                         {"Content-Type": "application/x-www-form-urlencoded", "User-Agent": "pytest-ext",
                          "Origin": "http://127.0.0.1:%d" % self.port})
            r = conn.getresponse()
            r.read()
            return r.getheader("Set-Cookie").split(";")[0][len("sessionid="):]
        finally:
            conn.close()

    def close(self):
        if self.web:
            tvsys.stop(self.web)
        if self.main:
            self.main.stop()
        self.text.close()
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture(scope="module")
def stack():
    s = Stack()
    try:
        s.main = tvsys.Controller(s.root)
        s.main.wait_ready()
        s.start_web(0)
        s.sid = s.login()
        yield s
    finally:
        s.close()


def local_name():
    """A name other than localhost that resolves to a loopback address, or None."""
    name = socket.gethostname()
    try:
        return name if socket.gethostbyname(name).startswith("127.") and name != "localhost" else None
    except OSError:
        return None


def test_only_a_logged_in_browser_gets_through(stack):
    assert stack.get(stack.text.url("/plain"), cookie=False) == (307, "/login.html", b"")
    assert stack.text.paths == []


def test_local_addresses_are_refused_by_default(stack):
    refused = b"EXTDOWNLOAD-ERROR: address refused."
    for url in [stack.text.url("/plain"), "http://localhost:%d/plain" % stack.text.port,
                "http://10.0.0.1/", "http://169.254.169.254/latest/meta-data",
                "https://192.168.1.1/"]:
        status, _, body = stack.get(url)
        assert (status, body) == (403, refused), url
    name = local_name()
    if name:  # a name is refused where it resolves, after the answer has begun
        status, _, body = stack.get("http://%s:%d/plain" % (name, stack.text.port))
        assert (status, body) == (200, b"EXTDOWNLOAD-ERROR: CURL:[7]\n")
    assert stack.text.paths == []


def test_other_schemes_fail_in_the_fetch(stack):
    for url in ["ftp://example.com/x", "file:///etc/passwd", "gopher://example.com/"]:
        status, _, body = stack.get(url)
        assert (status, body) == (200, b"EXTDOWNLOAD-ERROR: CURL:[1]\n"), url


def test_allowed_local_fetches_pass_the_text_on(stack):
    stack.start_web(1)
    try:
        assert stack.get(stack.text.url("/plain")) == (200, None, b"plain text\n")
        assert stack.get(stack.text.url("/latin") + "&_=1712345678")[2] == LATIN.decode("latin-1").encode("utf-8")
        assert stack.text.paths[-1] == "/latin"
        assert stack.get(stack.text.url("/other"))[2] == OTHER
        # An error page of the server is passed on as it is.
        assert stack.get(stack.text.url("/missing")) == (200, None, b"plain text\n")
        # 1999 characters are fetched, 2000 are too many.
        base = stack.text.url("/long?")
        status, _, body = stack.get(base + "a" * (1999 - len(base)))
        assert (status, body) == (200, b"plain text\n")
        assert stack.text.paths[-1] == "/long?" + "a" * (1999 - len(base))
        status, _, body = stack.get(base + "a" * (2000 - len(base)))
        assert (status, body) == (414, b"EXTDOWNLOAD-ERROR: url to long. Max len is 2000 ")
        # Nothing listens: the fetch fails after the answer has begun.
        status, _, body = stack.get("http://127.0.0.1:%d/" % tvsys.free_port())
        assert (status, body) == (200, b"EXTDOWNLOAD-ERROR: CURL:[7]\n")
    finally:
        stack.start_web(0)
