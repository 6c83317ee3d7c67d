"""The whole web path with the real main program: lighttpd on 127.0.0.1, the FastCGI bridge and the
upload program, torvane_main and the simulated board in a throw-away root. Logins with the factory
users, reads and writes of registry entries, the request size limit, URL decoding, logout, an
upload that becomes a file resource, and what a hostile client gets: sessions used from another
address, changes without a page of this server behind them, files without a session, and a flood of
connections that never send their bodies."""
import http.client
import json
import os
import pwd
import select
import socket
import subprocess
import threading
import urllib.parse

import pytest

import tvsys

VERSION = "3.1"
AGENT = "pytest-web-main/1.0"
UPLOAD = "usr/local/www/default/upload/upload.bin"
PERMISSION = {"view": 25, "operator": 50, "config": 100}


class Stack:
    def __init__(self, root, port):
        self.root, self.port = root, port

    def path(self, rel):
        return os.path.join(self.root, rel)

    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    def request(self, method, url, body=None, headers=None, source="127.0.0.1"):
        """One request from the source address; a POST comes from a page of this server, as a
        browser sends it, unless headers say otherwise (None drops a header)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60, source_address=(source, 0))
        try:
            h = {"User-Agent": AGENT}
            if method == "POST":
                h["Origin"] = self.origin()
            h.update(headers or {})
            h = {k: v for k, v in h.items() if v is not None}
            conn.request(method, url, body=body, headers=h)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders() if k.lower() != "set-cookie"}, \
                r.msg.get_all("Set-Cookie") or [], r.read()
        finally:
            conn.close()

    def post(self, url, body, sid=None, headers=None, source="127.0.0.1"):
        h = {"Content-Type": "application/x-www-form-urlencoded"}
        if sid:
            h["Cookie"] = "lang=en; sessionid=" + sid
        h.update(headers or {})
        return self.request("POST", url, body, h, source)

    def login(self, user, password=None, extra=""):
        form = "username=%s&password=%s&lang=en%s" % (user, password or "tv-" + user, extra)
        return self.post("/login.fcgi", form)

    def session(self, user):
        status, headers, cookies, _ = self.login(user)
        assert status == 302 and "?login=" not in headers["location"], headers
        return cookies[0].split(";")[0][len("sessionid="):]

    def query(self, sid, text, source="127.0.0.1"):
        """A read through the query string, as the browser sends it."""
        status, _, _, body = self.request("GET", "/streamer.fcgi?query=" + urllib.parse.quote(text),
                                          headers={"Cookie": "sessionid=" + sid}, source=source)
        return status, body

    def write(self, sid, text, raw=False):
        """A write in a form body; raw sends the text as it is, without URL encoding."""
        status, _, _, body = self.post("/streamer.fcgi", "putpar=" + (text if raw else urllib.parse.quote_plus(text)),
                                       sid)
        return status, body

    def registry(self, sid):
        status, body = self.query(sid, "REGISTRY{i>0;Name;FloatValue;StrValue;Type;AccessLevel;}")
        assert status == 200, body
        return {e["i"]: e for e in json.loads(body).get("REGISTRY", [])}


def codes(body):
    return [r["Code"] for r in json.loads(body)["RESULT"]]


@pytest.fixture(scope="module")
def stack():
    port = tvsys.free_port()
    env = dict(os.environ, TV_WEB_PORT=str(port), TV_BIN_DIR=tvsys.BIN)

    def release(root):
        with open(os.path.join(root, "usr/local/etc/versions/vando_release.txt"), "w") as f:
            f.write(VERSION + "\nbuild 9\n")
    with tvsys.ready_controller(prepare=release, root_env=env) as main, tvsys.lighttpd(main.root, port):
        yield Stack(main.root, port)


# Login ----------------------------------------------------------------------------------------

@pytest.mark.parametrize("user", sorted(PERMISSION))
def test_factory_login_sets_the_session_and_goes_to_the_versioned_page(stack, user):
    status, headers, cookies, _ = stack.login(user)
    assert status == 302
    assert headers["location"] == "/protected/index.html?v=" + VERSION
    assert headers["x-ask-and-wait"] == "0"
    sid = cookies[0].split(";")[0][len("sessionid="):]
    assert len(sid) == 32 and cookies[0] == "sessionid=%s; HttpOnly; SameSite=Strict" % sid
    assert cookies[1:] == ["lang=en;", "username=%s;" % user, "permission=%d;" % PERMISSION[user],
                           "canackalarm=%d;" % (PERMISSION[user] > 25), "limitview=0;"]
    # The session is the main program's: a read under it is answered.
    assert stack.query(sid, "REGISTRY{i>0;Cnt;}")[0] == 200


@pytest.mark.parametrize("user, password, extra, location", [
    ("config", "wrong", "", "/login.html?login=error"),
    ("nobody", "tv-config", "", "/login.html?login=error"),
    ("config", None, "&location=%2Fpages%2Fa.html", "/pages/a.html?v=" + VERSION),
    ("config", None, "&location=http%3A%2F%2Fevil.example%2F", "/protected/index.html?v=" + VERSION),
    ("config", None, "&location=+%2F%2Fevil.example%2Fx", "/protected/index.html?v=" + VERSION),
])
def test_login_outcomes(stack, user, password, extra, location):
    status, headers, cookies, _ = stack.login(user, password, extra)
    assert (status, headers["location"]) == (302, location)
    assert bool(cookies) == ("login=error" not in location)


# Reads and writes -----------------------------------------------------------------------------

def test_new_registry_entry_reads_back_with_url_decoding(stack):
    sid = stack.session("config")
    # Sent unencoded: '+' is a blank and %41 an 'A' once the bridge decodes the form.
    status, body = stack.write(sid, '{NEW REGISTRY {Name="webraw";StrValue="a+b%41";}}', raw=True)
    assert status == 200 and codes(body) == [0]
    raw_index = json.loads(body)["RESULT"][0]["i"]
    # Sent encoded, the same text arrives as it is.
    status, body = stack.write(sid, '{NEW REGISTRY {Name="webenc";FloatValue=3.5;StrValue="a+b%41";}}')
    assert status == 200 and codes(body) == [0]
    enc_index = json.loads(body)["RESULT"][0]["i"]
    entries = stack.registry(sid)
    assert entries[raw_index] == {"i": raw_index, "Name": "webraw", "FloatValue": 0, "StrValue": "a bA",
                                  "Type": 50, "AccessLevel": 50}
    assert entries[enc_index]["StrValue"] == "a+b%41" and entries[enc_index]["FloatValue"] == 3.5


@pytest.mark.parametrize("user, verb, code", [
    # Creating needs level 100; editing needs the entry's level (50).
    ("operator", "NEW", 1), ("view", "NEW", 1),
    ("operator", "EDIT", 0), ("view", "EDIT", 1),
])
def test_writes_carry_the_session_users_level(stack, user, verb, code):
    admin = stack.session("config")
    status, body = stack.write(admin, '{NEW REGISTRY {Name="lvl";FloatValue=1;}}')
    index = json.loads(body)["RESULT"][0]["i"]
    sid = stack.session(user)
    text = '{NEW REGISTRY {Name="by%s";}}' % user if verb == "NEW" else '{EDIT REGISTRY(%d) {FloatValue=7;}}' % index
    status, body = stack.write(sid, text)
    assert status == 200 and codes(body) == [code]
    assert stack.registry(admin)[index]["FloatValue"] == (7 if verb == "EDIT" and code == 0 else 1)


@pytest.mark.parametrize("name, size, status", [
    # The longest text the main program takes: its socket holds 10240 bytes with the 64-byte header.
    ("query", 10240 - 64, 200),
    # Longer ones the bridge refuses itself: the main program would refuse them unread.
    ("query", 10240 - 63, 413), ("query", 10240, 413),
    ("query", 10241, 413), ("putpar", 10241, 413),
])
def test_request_text_limit(stack, name, size, status):
    sid = stack.session("config")
    # A valid read padded with encoded blanks: the limit counts the text as received.
    text = "REGISTRY{i>0;Cnt;}" if name == "query" else '{NEW REGISTRY {Name="big";}}'
    st, _, _, body = stack.post("/streamer.fcgi", "%s=%s%s" % (name, text, "+" * (size - len(text))), sid)
    assert st == status, body
    if status == 413:
        assert body == b"Input to long."
    else:
        assert "Cnt" in json.loads(body)["REGISTRY"][0]
    # Nothing of a refused write reached the main program.
    assert not any(e["Name"] == "big" for e in stack.registry(sid).values())


def test_logout_ends_only_that_session(stack):
    sid, other = stack.session("config"), stack.session("config")
    assert stack.query(sid, "REGISTRY{i>0;Cnt;}")[0] == 200
    status, _, _, body = stack.post("/streamer.fcgi", "logout=1", sid)
    assert (status, body) == (200, b"Logged out!")
    assert stack.query(sid, "REGISTRY{i>0;Cnt;}") == (401, b'{"ERRORMSG" : "Error"}')
    assert stack.write(sid, '{NEW REGISTRY {Name="afterlogout";}}') == (400, b'{"ERRORMSG" : "Unknown put error!"}')
    assert stack.query(other, "REGISTRY{i>0;Cnt;}")[0] == 200
    assert not any(e["Name"] == "afterlogout" for e in stack.registry(other).values())


# Upload ---------------------------------------------------------------------------------------

def curl_upload(stack, sid, putpar, path):
    out = subprocess.run(["curl", "-s", "-i", "--max-time", "60", "-H", "Cookie: sessionid=" + sid,
                          "-H", "Origin: " + stack.origin(),
                          "--form-string", "putpar=" + putpar, "-F", "userfile=@%s" % path,
                          "http://127.0.0.1:%d/upload.fcgi" % stack.port], capture_output=True, timeout=70)
    assert out.returncode == 0, out.stderr
    head, _, body = out.stdout.partition(b"\r\n\r\n")
    return int(head.split()[1]), body


def test_upload_becomes_a_file_resource(stack, tmp_path):
    sid = stack.session("config")
    # More than one write block of the upload program.
    content = os.urandom(300 * 1024)
    src = tmp_path / "picture.png"
    src.write_bytes(content)
    status, body = curl_upload(stack, sid, '{NEW FILERES {Type=2;Name="pic";FileName="webpic.png";}}', src)
    assert status == 200 and codes(body) == [0], body
    index = json.loads(body)["RESULT"][0]["i"]
    status, body = stack.query(sid, "FILERES{i>0;Name;Type;FileName;FileSize;WebBaseDir;}")
    res = next(r for r in json.loads(body)["FILERES"] if r["i"] == index)
    assert (res["Name"], res["Type"], res["FileName"], res["FileSize"]) == ("pic", 2, "webpic.png", len(content))
    # The web server serves the stored file to the session; the upload itself is gone.
    status, _, _, served = stack.request("GET", res["WebBaseDir"] + "webpic.png", headers={"Cookie": "sessionid=" + sid})
    assert status == 200 and served == content
    assert not os.path.lexists(stack.path(UPLOAD))


@pytest.mark.parametrize("user, ended, answer", [
    ("config", True, (401, b'{"ERRORMSG" : "No session."}')),
    ("operator", False, (403, b'{"ERRORMSG" : "Access level too low."}')),
])
def test_upload_under_an_ended_or_lower_session_leaves_nothing(stack, tmp_path, user, ended, answer):
    sid = stack.session(user)
    if ended:
        stack.post("/streamer.fcgi", "logout=1", sid)
    src = tmp_path / "late.png"
    src.write_bytes(b"late")
    status, body = curl_upload(stack, sid, '{NEW FILERES {Type=2;Name="late";FileName="late.png";}}', src)
    assert (status, body) == answer
    assert not os.path.lexists(stack.path(UPLOAD))
    assert not os.path.lexists(stack.path("usr/local/www/default/files/images/late.png"))


# Restores ---------------------------------------------------------------------------------------

def test_every_restore_start_needs_the_system_level(stack, tmp_path):
    """A restore replaces the whole configuration: below level 100 none of its starters (the SYSTEM
    commands, the template restore, a restore command sent with an upload) may start one."""
    admin = stack.session("config")
    status, body = stack.write(admin, '{NEW FILERES {Type=4;Name="lvl";FileName="lvl";NoUpload=1;}}')
    backup = json.loads(body)["RESULT"][0]["i"]
    status, body = stack.write(admin, '{CMD SYSTEM(1) {Cmd="BackupAll";BackupFileRes=%d;}}' % backup)
    assert codes(body) == [0], body

    def job(sid):
        status, body = stack.query(sid, "SYSTEM{i=1;BackupStatus;RestoreStatus;RestoreResult;}")
        return json.loads(body)["SYSTEM"][0]
    tvsys.wait_until(lambda: job(admin)["BackupStatus"] == 0, 120, "the end of the backup")
    before = job(admin)
    src = tmp_path / "any.bin"
    src.write_bytes(b"x")
    starts = ['{CMD SYSTEM(1) {Cmd="%s";BackupFileRes=%d;}}' % (word, backup)
              for word in ("RestoreAll", "RestoreCalendarDates", "RestoreCalendarRes")]
    starts.append('{CMD APPLICATION(1) {Cmd="RESTORE_TEMPLATE";TemplateIndex=%d;NewAppName="copy";}}' % backup)
    for user in ("operator", "view"):
        sid = stack.session(user)
        for text in starts:
            status, body = stack.write(sid, text)
            assert status == 200 and codes(body) == [1], (user, text, body)
            # The upload program refuses a session below the system level before the form.
            status, body = curl_upload(stack, sid, text, src)
            assert status == 403 and b"Access level too low." in body, (user, text, body)
    assert job(admin) == before and before["RestoreStatus"] == 0
    # The same archive is one the system level may restore: the refusal was the level's.
    status, body = stack.query(admin, "FILERES{i=%d;Status;}" % backup)
    assert json.loads(body)["FILERES"][0]["Status"] == 1


# Hostile clients --------------------------------------------------------------------------------

def as_nobody(action):
    """What action() returns, or the exception it raised, run in a child that is the user nobody."""
    import pickle
    nobody = pwd.getpwnam("nobody")
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(rfd)
            os.setgroups([])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            try:
                out = action()
            except Exception as e:  # noqa: BLE001 - reported to the parent
                out = type(e).__name__
            os.write(wfd, pickle.dumps(out))
        finally:
            os._exit(0)
    os.close(wfd)
    with os.fdopen(rfd, "rb") as f:
        data = f.read()
    os.waitpid(pid, 0)
    return pickle.loads(data)


def test_a_password_in_a_query_string_logs_no_one_in_and_stays_private(stack):
    url = "/login.fcgi?username=config&password=tv-config&lang=en"
    status, headers, cookies, _ = stack.request("GET", url, headers={"Origin": stack.origin()})
    assert (status, headers["location"], cookies) == (302, "/login.html?login=error", [])
    # The web server's log holds the line; no other user of the machine reads it.
    access = stack.path("var/log/lighttpd-access.log")
    tvsys.wait_until(lambda: "password=tv-config" in open(access).read(), 30, "the access log line")
    assert as_nobody(lambda: open(access).read()) == "PermissionError"


def test_a_session_works_only_from_the_address_that_logged_in(stack):
    sid = stack.session("config")
    text = "REGISTRY{i>0;Cnt;}"
    assert stack.query(sid, text)[0] == 200
    assert stack.query(sid, text, source="127.0.0.2") == (401, b'{"ERRORMSG" : "Error"}')
    status, _, _, body = stack.post("/streamer.fcgi", "putpar=" + urllib.parse.quote_plus(
        '{NEW REGISTRY {Name="fromafar";}}'), sid, source="127.0.0.2")
    assert status == 400, body
    # The stranger's use did not end the session for its owner.
    assert stack.query(sid, text)[0] == 200
    assert not any(e["Name"] == "fromafar" for e in stack.registry(sid).values())


@pytest.mark.parametrize("change", ["login", "write", "logout"])
@pytest.mark.parametrize("method, headers, allowed", [
    ("POST", {"Origin": "http://evil.example", "Referer": "http://evil.example/page"}, False),
    ("POST", {"Origin": "null"}, False),
    ("POST", {"Origin": None}, False),                               # neither header
    ("POST", {"Origin": None, "Referer": "{own}/protected/index.html"}, True),
    ("GET", {"Origin": "{own}", "Referer": "{own}/protected/index.html"}, False),
])
def test_changes_come_only_by_post_from_pages_of_this_server(stack, change, method, headers, allowed):
    """A page of another site can make the browser send a form or follow a link to this server,
    with its cookie; a request that carries no sign of its page cannot be told from one. Neither
    logs in, writes or logs out."""
    h = {k: v.format(own=stack.origin()) if v else v for k, v in headers.items()}
    sid = stack.session("config")
    name = "csrf%s%s%d" % (change, method, len(h))
    form = {"login": "username=operator&password=tv-operator&lang=en",
            "write": "putpar=" + urllib.parse.quote_plus('{NEW REGISTRY {Name="%s";}}' % name),
            "logout": "logout=1"}[change]
    url = "/login.fcgi" if change == "login" else "/streamer.fcgi"
    if method == "POST":
        status, resp, cookies, _ = stack.post(url, form, sid, h)
    else:
        status, resp, cookies, _ = stack.request("GET", url + "?" + form, headers=dict(h, Cookie="sessionid=" + sid))
    if change == "login":
        assert bool(cookies) == allowed, (status, resp)
    elif change == "write":
        assert any(e["Name"] == name for e in stack.registry(sid).values()) == allowed
    else:
        assert (stack.query(sid, "REGISTRY{i>0;Cnt;}")[0] == 401) == allowed


@pytest.mark.parametrize("path", ["files/Applications/x.ups", "files/images/p.png", "files/templates/t.txt",
                                  "files/sensordefs/s.txt"])
def test_every_file_resource_needs_a_session(stack, path):
    with open(stack.path("usr/local/www/default/" + path), "w") as f:
        f.write("the unit's own")
    for cookie in ({}, {"Cookie": "sessionid=" + "0" * 32}):
        status, headers, _, body = stack.request("GET", "/" + path, headers=cookie)
        assert (status, headers.get("location")) == (307, "/login.html"), body
    status, _, _, body = stack.request("GET", "/" + path, headers={"Cookie": "sessionid=" + stack.session("view")})
    assert (status, body) == (200, b"the unit's own")


def held_requests(port, source, count, url="/streamer.fcgi"):
    """count connections from source, each sending a POST's header and 2 of the 100 body bytes it
    announces, and then nothing."""
    socks = []
    for _ in range(count):
        s = socket.create_connection(("127.0.0.1", port), timeout=30, source_address=(source, 0))
        s.sendall(("POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: http://127.0.0.1:%d\r\n"
                   "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100\r\n\r\npu"
                   % (url, port, port)).encode())
        socks.append(s)
    return socks


def test_one_address_cannot_hold_every_connection(stack):
    # Each of the two worker processes keeps at most 32 of one address: of 80, at least 16 are
    # refused at once.
    socks = held_requests(stack.port, "127.0.0.3", 80)
    try:
        answered = {}

        def refused_enough():
            ready, _, _ = select.select([s for s in socks if s not in answered], [], [], 1)
            for s in ready:
                answered[s] = s.recv(4096)
            return len(answered) >= 16
        tvsys.wait_until(refused_enough, 60, "refusals of the connections past the limit")
        assert all(reply.startswith(b"HTTP/1.1 503 ") for reply in answered.values()), answered
        # Other clients are served meanwhile.
        status, _, _, _ = stack.request("GET", "/login.html")
        assert status == 200
    finally:
        for s in socks:
            s.close()


def test_a_trickling_upload_holds_no_other(stack, tmp_path):
    sid = stack.session("config")
    boundary = "----tricklingupload42"
    head = ("--%s\r\nContent-Disposition: form-data; name=\"putpar\"\r\n\r\n"
            "{NEW FILERES {Type=2;Name=\"slow\";FileName=\"slow.png\";}}\r\n--%s\r\n"
            "Content-Disposition: form-data; name=\"userfile\"; filename=\"slow.png\"\r\n"
            "Content-Type: application/octet-stream\r\n\r\n" % (boundary, boundary)).encode()
    length = len(head) + 100000
    slow = socket.create_connection(("127.0.0.1", stack.port), timeout=30)
    slow.sendall(("POST /upload.fcgi HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nOrigin: %s\r\nCookie: sessionid=%s\r\n"
                  "Content-Type: multipart/form-data; boundary=%s\r\nContent-Length: %d\r\n\r\n"
                  % (stack.port, stack.origin(), sid, boundary, length)).encode() + head + b"x")
    # A byte now and then, so that the web server's idle limit does not end it while the test runs.
    done = threading.Event()

    def trickle():
        for _ in range(60):
            if done.wait(2):
                return
            slow.sendall(b"x")
    feeder = threading.Thread(target=trickle, daemon=True)
    feeder.start()
    try:
        src = tmp_path / "quick.png"
        src.write_bytes(b"quick")
        status, body = curl_upload(stack, sid, '{NEW FILERES {Type=2;Name="quick";FileName="quick.png";}}', src)
        assert status == 200 and codes(body) == [0], body
        # The slow one is still on its way, unanswered.
        slow.setblocking(False)
        with pytest.raises(BlockingIOError):
            slow.recv(1)
    finally:
        done.set()
        feeder.join()
        slow.close()
    upload_dir = os.path.dirname(stack.path(UPLOAD))
    tvsys.wait_until(lambda: not os.listdir(upload_dir), 60, "the slow upload's file to go")
