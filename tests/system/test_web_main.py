"""The whole web path with the real main program: lighttpd on 127.0.0.1, the FastCGI bridge and the
upload program, torvane_main and the simulated board in a throw-away root. Logins with the factory
users, reads and writes of registry entries, the request size limit, URL decoding, logout, and an
upload that becomes a file resource."""
import http.client
import json
import os
import subprocess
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

    def request(self, method, url, body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            h = {"User-Agent": AGENT}
            h.update(headers or {})
            conn.request(method, url, body=body, headers=h)
            r = conn.getresponse()
            return r.status, {k.lower(): v for k, v in r.getheaders() if k.lower() != "set-cookie"}, \
                r.msg.get_all("Set-Cookie") or [], r.read()
        finally:
            conn.close()

    def post(self, url, body, sid=None):
        headers = {"Content-Type": "application/x-www-form-urlencoded"}
        if sid:
            headers["Cookie"] = "lang=en; sessionid=" + sid
        return self.request("POST", url, body, headers)

    def login(self, user, password=None, extra=""):
        form = "username=%s&password=%s&lang=en%s" % (user, password or "tv-" + user, extra)
        return self.post("/login.fcgi", form)

    def session(self, user):
        status, headers, cookies, _ = self.login(user)
        assert status == 302 and "?login=" not in headers["location"], headers
        return cookies[0].split(";")[0][len("sessionid="):]

    def query(self, sid, text):
        """A read through the query string, as the browser sends it."""
        status, _, _, body = self.request("GET", "/streamer.fcgi?query=" + urllib.parse.quote(text),
                                          headers={"Cookie": "sessionid=" + sid})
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
    # The web server serves the stored file; the upload itself is gone.
    status, _, _, served = stack.request("GET", res["WebBaseDir"] + "webpic.png")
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
