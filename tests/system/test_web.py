"""The web gateway programs behind a real lighttpd on 127.0.0.1, in a throw-away root, with a
stand-in for the main program's sockets: what the browser gets back, and what reaches the main
program (header and text) for logins, queries, writes, logouts, log requests and uploads."""
import http.client
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

import pytest

SRC = os.environ.get("TV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "../.."))
BIN = os.environ.get("TV_BIN_DIR", os.path.join(SRC, "build/dev/bin"))
sys.path.insert(0, os.path.join(SRC, "tests/tools"))
import webstub  # noqa: E402
from tvsys import free_port  # noqa: E402

SID = webstub.SESSION
# What a browser sends with a form of a page of this server.
SAME_ORIGIN = {"HTTP_HOST": "127.0.0.1:8080", "HTTP_ORIGIN": "http://127.0.0.1:8080"}
UPLOAD = "usr/local/www/default/upload/upload.bin"
AGENT = "pytest-agent/1.0"




class Web:
    def __init__(self, root, port, pb, datalog, server):
        self.root, self.port, self.pb, self.datalog, self.server = root, port, pb, datalog, server
        self.writes = []  # what the main program would find while a write runs

    def path(self, rel):
        return os.path.join(self.root, rel)

    def request(self, method, url, body=None, headers=None):
        """A POST comes from a page of this server, as a browser sends it, unless headers say
        otherwise (None drops a header)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        h = {"User-Agent": AGENT}
        if method == "POST":
            h["Origin"] = "http://127.0.0.1:%d" % self.port
        h.update(headers or {})
        h = {k: v for k, v in h.items() if v is not None}
        conn.request(method, url, body=body, headers=h)
        r = conn.getresponse()
        out = (r.status, r.getheaders(), r.read())
        conn.close()
        return out

    def post_form(self, url, fields, cookie=None, raw=None):
        body = raw if raw is not None else urllib.parse.urlencode(fields)
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if cookie is not None:
            headers["Cookie"] = cookie
        return self.request("POST", url, body, headers)

    def fcgi(self, name, params, stdin=b""):
        """Straight to a gateway program's socket, as the web server would call it."""
        return webstub.fcgi_request(self.path("tmp/fcgi-%s.sock-0" % name), params, stdin)


@pytest.fixture(scope="module")
def web():
    root = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
    port = free_port()
    env = dict(os.environ, TV_WEB_PORT=str(port), TV_BIN_DIR=BIN)
    subprocess.run([os.path.join(SRC, "tools/devroot"), root], env=env, check=True,
                   capture_output=True, timeout=60)
    with open(os.path.join(root, "usr/local/etc/versions/vando_release.txt"), "w") as f:
        f.write("2.0\nbuild 17\n")
    web = Web(root, port, None, None, None)

    def on_write(req):
        p = web.path(UPLOAD)
        data = open(p, "rb").read() if os.path.exists(p) else None
        web.writes.append({"body": req["body"], "file": data,
                           "mode": os.stat(p).st_mode & 0o777 if data is not None else None})

    web.pb = webstub.PBStub(root, on_write)
    web.datalog = webstub.LogStub(os.path.join(root, "tmp/DataLog_socket"),
                                  lambda text: ("Content-type: text/csv\r\n\r\n" + text + ";1;2\n").encode())
    env = dict(os.environ, TORVANE_RT="0")
    env.pop("TORVANE_LOG_STDOUT", None)
    web.server = subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-m", os.path.join(root, "usr/local/lib/lighttpd"), "-f",
                                   os.path.join(root, "usr/local/etc/lighttpd/lighttpd.conf")],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    deadline = time.monotonic() + 20
    while True:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            break
        except OSError:
            assert web.server.poll() is None, open(os.path.join(root, "var/log/lighttpd-error.log")).read()
            assert time.monotonic() < deadline, "lighttpd did not start"
            time.sleep(0.1)
    yield web
    web.server.terminate()
    try:
        web.server.wait(10)
    except subprocess.TimeoutExpired:
        web.server.kill()
        web.server.wait(5)
    web.pb.stop()
    web.datalog.stop()
    shutil.rmtree(root, ignore_errors=True)


def writes_since(web, n):
    return [r for r in web.pb.requests[n:] if r["type"] == 6]


def login(web):
    status, _, _ = web.post_form("/login.fcgi", {"username": "admin", "password": "secret", "lang": "en"})
    assert status == 302 and SID in web.pb.sessions


def last_request(web, before):
    new = web.pb.requests[before:]
    assert len(new) == 1, new
    return new[0]


def cookies(headers):
    return [v for k, v in headers if k.lower() == "set-cookie"]


def header(headers, name):
    return next((v for k, v in headers if k.lower() == name.lower()), None)


# Login ----------------------------------------------------------------------------------------

def test_login_sends_the_form_and_sets_the_session_cookie(web):
    n = len(web.pb.requests)
    # "a+b%41" is the user "a bA" once decoded.
    status, headers, _ = web.post_form("/login.fcgi", None, raw="username=a+b%41&password=pw&lang=sv")
    assert status == 302
    req = last_request(web, n)
    assert req["magic"] == webstub.MAGIC and req["type"] == 3
    assert req["length"] == 93 + len(AGENT) == len(req["body"])
    assert req["credential"] == "" and req["client"] == "127.0.0.1"
    assert req["login"] == {"user": "a bA", "password": "pw", "client": "127.0.0.1", "lang": "sv",
                            "agent": AGENT.encode() + b"\0"}
    assert cookies(headers) == ["sessionid=%s; HttpOnly; SameSite=Strict" % SID, "lang=sv;", "username=a bA;",
                                "permission=100;", "canackalarm=1;", "limitview=0;"]
    assert header(headers, "Location") == "/protected/index.html?v=2.0"
    assert header(headers, "X-Ask-And-Wait") == "0"


@pytest.mark.parametrize("form, location, asked", [
    # Refused by the main program, or not even asked because the form is incomplete.
    ("username=admin&password=wrong&lang=sv", "/login.html?login=error", True),
    ("username=admin&password=secret&lang=s", "/login.html?login=error", False),
    ("username=admin&lang=sv", "/login.html?login=error", False),
    # Where a login may lead: a page of this server, never another host.
    ("username=admin&password=secret&lang=en&location=%2Fpages%2Fa.html", "/pages/a.html?v=2.0", True),
    ("username=admin&password=secret&lang=en&location=http%3A%2F%2Fevil.example%2F", "/protected/index.html?v=2.0", True),
    ("username=admin&password=secret&lang=en&location=%2F%2Fevil.example%2Fx", "/protected/index.html?v=2.0", True),
    ("username=admin&password=secret&lang=en&location=%2Fa%0D%0ASet-Cookie:x=1", "/protected/index.html?v=2.0", True),
    ("username=admin&password=secret&lang=en&location=+%2F%2Fevil.example%2Fx", "/protected/index.html?v=2.0", True),
    ("username=admin&password=secret&lang=en&location=http:evil.example", "/protected/index.html?v=2.0", True),
    # A logout in the login program is not one.
    ("logout=1", "/login.html?login=error", False),
])
def test_login_redirects(web, form, location, asked):
    n = len(web.pb.requests)
    status, headers, _ = web.post_form("/login.fcgi", None, raw=form, cookie="sessionid=" + SID)
    assert status == 302
    assert header(headers, "Location") == location
    assert len(web.pb.requests) - n == (1 if asked else 0)
    assert all(not c.startswith("x=") for c in cookies(headers))


@pytest.mark.parametrize("https, attributes", [("on", "; Secure; HttpOnly; SameSite=Strict"),
                                                 ("off", "; HttpOnly; SameSite=Strict")])
def test_session_cookie_is_secure_over_https(web, https, attributes):
    form = b"username=admin&password=secret&lang=en"
    status, headers, _ = web.fcgi("login", {
        "REQUEST_METHOD": "POST", "CONTENT_LENGTH": str(len(form)), "HTTP_HOST": "ctl", "HTTP_ORIGIN": "https://ctl",
        "HTTP_USER_AGENT": AGENT, "REMOTE_ADDR": "10.1.2.3", "HTTPS": https}, form)
    assert status == 302
    assert headers["set-cookie"] == "sessionid=" + SID + attributes
    assert web.pb.requests[-1]["login"]["client"] == "10.1.2.3"


# Queries, writes, logout ----------------------------------------------------------------------

def test_query_and_write_reach_the_main_program(web):
    login(web)
    cookie = {"Cookie": "lang=en; sessionid=" + SID}
    n = len(web.pb.requests)
    status, headers, body = web.request("GET", "/streamer.fcgi?query=" + urllib.parse.quote("SYSTEM{i>0;ProcessId;}"),
                                        headers=cookie)
    assert (status, header(headers, "X-Ask-And-Wait")) == (200, "0")
    assert header(headers, "Content-type") == "application/json"
    assert b'"ProcessId" : 4242' in body
    req = last_request(web, n)
    assert (req["type"], req["credential"], req["client"]) == (1, SID, "127.0.0.1")
    assert req["body"] == b"SYSTEM{i>0;ProcessId;}" and req["length"] == len(req["body"])

    write = '{EDIT SMHIFORECAST(1){LastUpdate = 17;}}'
    status, headers, body = web.post_form("/streamer.fcgi", {"putpar": write}, cookie=cookie["Cookie"])
    assert status == 200 and b'"RESULT"' in body
    req = last_request(web, n + 1)
    assert (req["type"], req["credential"], req["client"], req["body"]) == (6, SID, "127.0.0.1", write.encode())


@pytest.mark.parametrize("cookie, form, status, credential", [
    # The id is cut after 32 characters; a short one is sent as it is and the main program refuses it.
    ("sessionid=" + SID + "EXTRA678", "query=X", 200, SID),
    ("sessionid=shortid123", "query=X", 401, "shortid123"),
    # Without a session or a text there is nothing to ask.
    (None, "query=X", 400, None),
    ("sessionid=" + SID, "lang=en", 400, None),
    # An encoded zero byte ends the text.
    ("sessionid=" + SID, "query=AB%zzCD", 200, SID),
])
def test_query_session_and_input_cases(web, cookie, form, status, credential):
    n = len(web.pb.requests)
    st, _, body = web.post_form("/streamer.fcgi", None, raw=form, cookie=cookie)
    assert st == status, body
    if credential is None:
        assert len(web.pb.requests) == n and b"No input data." in body
    else:
        req = last_request(web, n)
        assert req["credential"] == credential
        assert req["body"] == (b"AB" if "%zz" in form else b"X")


@pytest.mark.parametrize("name, size, status", [
    # The main program's socket takes 10240 bytes with the 64-byte header.
    ("query", 10240 - 64, 200), ("query", 10240 - 63, 413), ("putpar", 10240 - 63, 413),
    ("query", 10240, 413), ("query", 10241, 413), ("putpar", 10241, 413),
    ("datalog", 10241, 413), ("changelog", 10241, 413), ("alarmlog", 10241, 413),
])
def test_request_text_limit(web, name, size, status):
    n = len(web.pb.requests)
    st, _, body = web.post_form("/streamer.fcgi", None, raw="%s=%s" % (name, "Q" * size),
                                cookie="sessionid=" + SID)
    assert st == status
    if status == 413:
        assert body == b"Input to long." and len(web.pb.requests) == n
    else:
        assert len(last_request(web, n)["body"]) == size


@pytest.mark.parametrize("length, stdin", [
    (None, b""),                  # a query: nothing but the input's end record follows the parameters
    ("7", b"query=X"),            # a body read in full
    ("7", b"query=X&" + b"x" * 300000),  # more input than announced, left unread when the answer goes
    ("70", b"query=X"),           # a body shorter than announced
])
def test_bridge_answers_whole_records_whatever_input_is_left(web, length, stdin):
    """Straight on a bridge's socket, as the web server talks to it: the answer arrives whole and
    ends with the end-of-request record, with no reset of the connection, and the bridge goes on to
    the next request."""
    params = {"REQUEST_METHOD": "POST" if length else "GET", "HTTP_COOKIE": "sessionid=" + SID}
    if length:
        params["CONTENT_LENGTH"] = length
    else:
        params["QUERY_STRING"] = "query=X"
    out = webstub._record(1, struct.pack(">HB5x", 1, 0)) + webstub._record(4, b"".join(
        webstub._pair(k, v) for k, v in params.items())) + webstub._record(4, b"")
    out += b"".join(webstub._record(5, stdin[i:i + 65535]) for i in range(0, len(stdin), 65535))
    out += webstub._record(5, b"")
    for _ in range(2):
        n = len(web.pb.requests)
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(20)
            s.connect(web.path("tmp/fcgi-streamer.sock-0"))
            s.sendall(out)
            raw = b""
            while part := s.recv(65536):
                raw += part
        types, data = [], b""
        while len(raw) >= 8:
            _, rtype, _, clen, plen = struct.unpack(">BBHHB", raw[:7])
            types.append(rtype)
            data += raw[8:8 + clen] if rtype == 6 else b""
            raw = raw[8 + clen + plen:]
        assert raw == b"" and types[-1] == 3, types
        assert data.startswith(b"Status: 200\r\n") and last_request(web, n)["body"] == b"X", data


@pytest.mark.parametrize("headers, status", [
    ({"Origin": "http://evil.example"}, 403),
    ({"Origin": None}, 403),  # neither header: nothing shows a page of this server sent it
    ({"Origin": "http://127.0.0.1:{port}", "Referer": "http://127.0.0.1:{port}/protected/index.html"}, 200),
])
def test_writes_from_pages_of_other_sites_are_refused(web, headers, status):
    n = len(web.pb.requests)
    h = {"Content-Type": "application/x-www-form-urlencoded", "Cookie": "sessionid=" + SID}
    h.update({k: v and v.format(port=web.port) for k, v in headers.items()})
    st, _, body = web.request("POST", "/streamer.fcgi", urllib.parse.urlencode({"putpar": "{CMD X}"}), h)
    assert st == status, body
    assert len(web.pb.requests) - n == (1 if status == 200 else 0)


def test_logout(web):
    n = len(web.pb.requests)
    status, _, body = web.post_form("/streamer.fcgi", {"logout": "1"}, cookie="sessionid=" + SID)
    assert (status, body) == (200, b"Logged out!")
    req = last_request(web, n)
    assert (req["type"], req["length"], req["credential"], req["body"]) == (4, 0, SID, b"")
    status, _, body = web.post_form("/streamer.fcgi", {"logout": "1"})
    assert (status, body) == (500, b"Missing cookie!")
    assert len(web.pb.requests) == n + 1


def test_data_log_request_and_logout_in_log_mode(web):
    before = len(web.datalog.requests)
    # The logs answer only a live session of this client.
    for cookie in ({}, {"Cookie": "sessionid=" + "0" * 32}):
        status, _, body = web.request("GET", "/datalog.fcgi?datalog=DATALOG+x", headers=cookie)
        assert (status, body) == (401, b'{"ERRORMSG" : "No session."}')
    status, _, _ = web.request("GET", "/changelog.fcgi?changelog=CHANGELOG%7B%7D")
    assert status == 401 and len(web.datalog.requests) == before
    web.pb.sessions.add(SID)
    status, headers, body = web.request("GET", "/datalog.fcgi?datalog=DATALOG+x",
                                        headers={"Cookie": "sessionid=" + SID})
    assert status == 200 and header(headers, "Content-type") == "text/csv"
    assert body == b"DATALOG x;1;2\n"
    assert web.datalog.requests[before]["text"] == b"DATALOG x\0"
    assert web.datalog.requests[before]["capacity"] == 0x800000
    # A logout in a query string is none: the log request is answered.
    n = len(web.pb.requests)
    status, _, body = web.request("GET", "/datalog.fcgi?logout=1&datalog=DATALOG",
                                  headers={"Cookie": "sessionid=" + SID})
    assert (status, body) == (200, b"DATALOG;1;2\n")
    assert 4 not in [r["type"] for r in web.pb.requests[n:]]
    # A posted one comes before the log request.
    n = len(web.pb.requests)
    status, _, body = web.post_form("/datalog.fcgi", {"logout": "1", "datalog": "DATALOG"}, cookie="sessionid=" + SID)
    assert (status, body) == (200, b"Logged out!")
    assert web.pb.requests[n]["type"] == 4 and len(web.datalog.requests) == before + 2


# Upload ---------------------------------------------------------------------------------------

def form_body(boundary, putpar, content, closing=None):
    b = boundary.encode()
    head = (b"--" + b + b"\r\nContent-Disposition: form-data; name=\"putpar\"\r\n\r\n" + putpar.encode() +
            b"\r\n--" + b + b"\r\nContent-Disposition: form-data; name=\"userfile\"; filename=\"f.bin\"\r\n"
            b"Content-Type: application/octet-stream\r\n\r\n")
    return head + content + (closing if closing is not None else b"\r\n--" + b + b"--\r\n")


@pytest.mark.parametrize("putpar_arg, sent, size", [
    ("{NEW FILERES {Type=2;Name=\"pic\";}}", "{NEW FILERES {Type=2;Name=\"pic\";}} ", 1000),
    # Two lines are joined by a blank; a file bigger than one write block.
    ("{EDIT FILERES(3)\r\n{Name=\"b\";}}", "{EDIT FILERES(3) {Name=\"b\";}} ", 300 * 1024),
    # More than any other request may bring.
    ("{NEW FILERES {Type=4;Name=\"bk\";}}", "{NEW FILERES {Type=4;Name=\"bk\";}} ", 3 << 20),
])
def test_upload_with_curl(web, tmp_path, putpar_arg, sent, size):
    # Bytes that look like form lines must come through untouched.
    content = (os.urandom(size // 2) + b"\r\n--------------------------x--\r\n" + os.urandom(size // 2))
    src = tmp_path / "data.bin"
    src.write_bytes(content)
    # A link planted where the upload goes must not be followed.
    login(web)
    victim = web.path("tmp/victim")
    open(victim, "w").write("keep")
    os.symlink(victim, web.path(UPLOAD))
    n = len(web.writes)
    # (Without the interim "100 Continue" curl asks for before a big body.)
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "30", "-H", "Cookie: sessionid=" + SID, "-H", "Expect:",
                          "-H", "Origin: http://127.0.0.1:%d" % web.port,
                          "--form-string", "putpar=" + putpar_arg, "-F", "userfile=@%s" % src,
                          "http://127.0.0.1:%d/upload.fcgi" % web.port],
                         capture_output=True, timeout=40)
    assert out.returncode == 0, out.stderr
    assert out.stdout.startswith(b"HTTP/1.1 200"), out.stdout[:300]
    assert b"X-Ask-And-Wait: 0" in out.stdout and b'"RESULT"' in out.stdout
    w = web.writes[n]
    assert w["body"] == sent.encode() and w["file"] == content and w["mode"] == 0o644
    assert open(victim).read() == "keep"
    assert not os.path.lexists(web.path(UPLOAD))


BOUNDARY = "tvBoundary0123456789"
GOOD = form_body(BOUNDARY, "{CMD X}", b"0123456789")


@pytest.mark.parametrize("params, stdin, status, message", [
    ({"CONTENT_TYPE": "multipart/form-data; boundary=otherBoundary99"}, GOOD, 400, "Could not find first boundary."),
    ({}, form_body(BOUNDARY, "{CMD X}", b"0123456789", b"\r\n--" + b"x" * 20 + b"--\r\n"), 400,
     "Could not find last boundary."),
    ({"CONTENT_LENGTH": str(len(GOOD) + 100)}, GOOD, 400, "Not all bytes were received from standard input."),
    # The declared length ends the form after its first line.
    ({"CONTENT_LENGTH": str(len(BOUNDARY) + 4)}, GOOD, 400, "Form ends before the file."),
    ({"CONTENT_LENGTH": "251658241"}, b"", 413, "File to big."),
    ({"CONTENT_TYPE": "multipart/form-data; boundary=123456789"},
     form_body("123456789", "{CMD X}", b"data"), 400, "Boundary to short."),
    ({"CONTENT_TYPE": "application/x-www-form-urlencoded"}, GOOD, 400, "Wrong content type."),
    ({"HTTP_COOKIE": "lang=sv"}, GOOD, 401, "No cookie."),
    ({"HTTP_COOKIE": "xsessionid=" + SID}, GOOD, 401, "No cookie."),
    ({"HTTP_HOST": "127.0.0.1:8080", "HTTP_ORIGIN": "http://evil.example"}, GOOD, 403, "Cross-origin write refused."),
    ({"HTTP_ORIGIN": ""}, GOOD, 403, "Cross-origin write refused."),
    ({}, form_body(BOUNDARY, "x" * 300 + "\r\n" + "y" * 300 + "\r\n" + "z" * 300 + "\r\n" + "w" * 300, b"1"),
     400, "Value of putpar to long."),
])
def test_refused_uploads_leave_nothing(web, params, stdin, status, message):
    base = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "multipart/form-data; boundary=" + BOUNDARY,
            "CONTENT_LENGTH": str(len(stdin)), "HTTP_COOKIE": "sessionid=" + SID, **SAME_ORIGIN}
    base.update(params)
    n = len(web.pb.requests)
    st, _, body = web.fcgi("upload", base, stdin)
    assert (st, body) == (status, ('{"ERRORMSG" : "%s"}' % message).encode())
    assert writes_since(web, n) == []
    assert not os.path.lexists(web.path(UPLOAD))


def test_upload_with_wrong_boundary_through_the_web_server(web):
    n = len(web.pb.requests)
    status, _, body = web.request("POST", "/upload.fcgi", form_body("someOtherBoundary", "{CMD X}", b"abc"),
                                  {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY,
                                   "Cookie": "sessionid=" + SID})
    assert (status, body) == (400, b'{"ERRORMSG" : "Could not find first boundary."}')
    assert writes_since(web, n) == [] and not os.path.lexists(web.path(UPLOAD))


@pytest.mark.parametrize("cookie, permission, status, message", [
    ("sessionid=" + "0" * 32, 100, 401, "No session."),
    ("sessionid=" + SID, 50, 403, "Access level too low."),
])
def test_upload_needs_a_live_session_of_the_highest_level(web, cookie, permission, status, message):
    login(web)
    web.pb.permission = permission
    n = len(web.pb.requests)
    try:
        got, _, body = web.request("POST", "/upload.fcgi", form_body(BOUNDARY, "{CMD X}", os.urandom(2 << 20)),
                                   {"Content-Type": "multipart/form-data; boundary=" + BOUNDARY, "Cookie": cookie})
    finally:
        web.pb.permission = 100
    assert (got, body) == (status, ('{"ERRORMSG" : "%s"}' % message).encode())
    assert writes_since(web, n) == [] and not os.path.lexists(web.path(UPLOAD))


def test_upload_refuses_a_stranger_before_reading_the_form(web):
    """The program answers a made-up session while the form is still on its way: it has read
    none of it, so it has stored none of it."""
    params = {"REQUEST_METHOD": "POST", "CONTENT_TYPE": "multipart/form-data; boundary=" + BOUNDARY,
              "CONTENT_LENGTH": str(100 << 20), "HTTP_COOKIE": "sessionid=" + "0" * 32, **SAME_ORIGIN}
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(web.path("tmp/fcgi-upload.sock-0"))
        pairs = b"".join(webstub._pair(k, v) for k, v in params.items())
        s.sendall(webstub._record(1, struct.pack(">HB5x", 1, 0)) + webstub._record(4, pairs) + webstub._record(4, b"")
                  + webstub._record(5, GOOD[:1000]))
        raw, out = b"", b""
        while True:  # up to the end of the request; the input is never finished
            part = s.recv(65536)
            assert part, "connection closed without an answer"
            raw += part
            while len(raw) >= 8 and len(raw) >= 8 + struct.unpack(">H", raw[4:6])[0] + raw[6]:
                rtype, clen, plen = raw[1], struct.unpack(">H", raw[4:6])[0], raw[6]
                if rtype == 6:
                    out += raw[8:8 + clen]
                raw = raw[8 + clen + plen:]
                if rtype == 3:
                    break
            else:
                continue
            break
    assert out.endswith(b'{"ERRORMSG" : "No session."}') and b"Status: 401" in out, out
    assert not os.path.lexists(web.path(UPLOAD))


def lighttpd_body_files(web):
    """The files in which lighttpd keeps request bodies it has taken but not handed on."""
    return [n for n in os.listdir(web.path("tmp")) if n.startswith("lighttpd-upload-")]


@pytest.mark.parametrize("cookie, message", [
    ("sessionid=" + "0" * 32, "No session."),
    (None, "No cookie."),
])
def test_stranger_upload_is_refused_while_its_body_is_on_its_way(web, cookie, message):
    """The web server streams the upload program's body to it: the program's refusal comes back
    while the stranger is still sending (before, the web server took the whole announced body into
    its temporary folder first), and from then on nothing of that body stays on disk, although the
    stranger goes on sending."""
    total = 200 << 20  # announced; far less is ever sent
    head = ("POST /upload.fcgi HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://127.0.0.1\r\nContent-Length: %d\r\n"
            "Content-Type: multipart/form-data; boundary=%s\r\n%s\r\n"
            % (total, BOUNDARY, "Cookie: %s\r\n" % cookie if cookie else "")).encode()
    n = len(web.pb.requests)
    piece = os.urandom(64 << 10)
    s = socket.create_connection(("127.0.0.1", web.port), timeout=30)

    def send():
        try:
            s.sendall(head + GOOD[:200])
            for _ in range((64 << 20) // len(piece)):
                s.sendall(piece)
        except OSError:
            pass  # closed by the web server or by the test

    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    try:
        data = b""
        while not data.endswith(b"}"):
            try:
                part = s.recv(65536)
            except (ConnectionResetError, TimeoutError):
                break
            if not part:
                break
            data += part
        # What the web server had taken of the body before the answer goes with the request.
        deadline = time.monotonic() + 30
        while lighttpd_body_files(web) and time.monotonic() < deadline:
            time.sleep(0.02)
        left_behind = lighttpd_body_files(web)
    finally:
        s.shutdown(socket.SHUT_RDWR)
        s.close()
        sender.join(30)
    assert data.startswith(b"HTTP/1.1 401") and data.endswith(('{"ERRORMSG" : "%s"}' % message).encode()), data[:300]
    assert left_behind == []
    assert writes_since(web, n) == [] and not os.path.lexists(web.path(UPLOAD))


def raw_http(web, head):
    """One request sent exactly as written (no path clean-up by a client library): status and body."""
    with socket.create_connection(("127.0.0.1", web.port), timeout=30) as s:
        s.sendall(head.encode())
        data = b""
        while True:
            part = s.recv(65536)
            if not part:
                break
            data += part
    status_line, _, rest = data.partition(b"\r\n")
    return int(status_line.split()[1]), rest.partition(b"\r\n\r\n")[2]


@pytest.mark.parametrize("path", [
    "/upload/upload.bin", "/upload/upgrade.tar.gz", "/upload/", "/upload", "//upload/upload.bin",
    "/./upload/upload.bin", "/files/../upload/upload.bin", "/%75pload/upload%2ebin",
])
def test_upload_folder_is_not_served(web, path):
    os.makedirs(web.path("usr/local/www/default/upload"), exist_ok=True)
    for name in ("upload.bin", "upgrade.tar.gz"):
        with open(web.path("usr/local/www/default/upload/" + name), "wb") as f:
            f.write(b"SECRET backup bytes")
    try:
        status, body = raw_http(web, "GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-9\r\n"
                                     "Connection: close\r\n\r\n" % path)
    finally:
        for name in ("upload.bin", "upgrade.tar.gz"):
            os.unlink(web.path("usr/local/www/default/upload/" + name))
    assert status == 403 and b"SECRET" not in body, (status, body)


@pytest.mark.parametrize("path, length", [
    ("/streamer.fcgi", (1 << 20) + 1), ("/login.fcgi", (1 << 20) + 1), ("/login.html", (1 << 20) + 1),
    ("/upload.fcgi/x", (1 << 20) + 1), ("/upload.fcgi", 0xF000000 + 1),
])
def test_request_bodies_are_bounded_before_they_are_read(web, path, length):
    # Only the head is sent: the web server must refuse on the announced length alone.
    status, _ = raw_http(web, "POST %s HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: %d\r\n"
                              "Content-Type: multipart/form-data; boundary=%s\r\nConnection: close\r\n\r\n"
                              % (path, length, BOUNDARY))
    assert status == 413


# Against the real socket server (last: it takes the stand-in's place for a moment) ------------

def test_query_reaches_the_real_socket_server(web):
    web.pb.stop()
    env = dict(os.environ, TORVANE_ROOT=web.root, TORVANE_RT="0")
    server = subprocess.Popen([os.path.join(BIN, "tv_pbstub"), "serve"], env=env, stdout=subprocess.PIPE, text=True)
    try:
        assert server.stdout.readline().strip() == "READY"
        status, headers, body = web.request("GET", "/streamer.fcgi?query=" + urllib.parse.quote("SYSTEM{i>0;}"),
                                            headers={"Cookie": "sessionid=" + SID})
        assert (status, header(headers, "X-Ask-And-Wait")) == (200, "0")
        echo = json.loads(body)
        assert (echo["type"], echo["body"], echo["credential"], echo["address"]) == (1, "SYSTEM{i>0;}", SID, "127.0.0.1")
    finally:
        server.terminate()
        server.wait(10)
        web.pb = webstub.PBStub(web.root, web.pb.on_write)
