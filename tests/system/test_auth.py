"""The authentication module inside the real lighttpd of the development root (loaded with -m):
protected pages need a live session of the client, backups and the SD card's files one of the
backup level, everything else is sent to the login page; the activity hook's messages; and a main
program that does not answer."""
import http.client
import os
import shutil
import signal
import sys

import pytest

import tvsys

sys.path.insert(0, os.path.join(tvsys.SRC, "tests/tools"))
import webstub  # noqa: E402

PAGE = "/protected/index.html"
BACKUP = "/files/backup/backup_1.tar.gz"
ACTIVITY = b'{CMD SYSTEM(1){Cmd="UploadCounter";}}\0'


class Web:
    def __init__(self, root, port):
        self.root, self.port, self.server = root, port, None

    def path(self, rel):
        return os.path.join(self.root, rel)

    def start(self):
        # The module finds the parameter-bank socket below the root, as every program does.
        self.server = tvsys.start_lighttpd(self.root, self.port)

    def get(self, url, cookie=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
        try:
            conn.request("GET", url, headers={"Cookie": cookie} if cookie else {})
            r = conn.getresponse()
            return r.status, r.getheader("Location"), r.read()
        finally:
            conn.close()

    def login(self, user):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request("POST", "/login.fcgi", "username=%s&password=tv-%s&lang=en" % (user, user),
                         {"Content-Type": "application/x-www-form-urlencoded", "User-Agent": "pytest-auth",
                          "Origin": "http://127.0.0.1:%d" % self.port})
            r = conn.getresponse()
            r.read()
            assert r.status == 302 and "?login=" not in r.getheader("Location")
            return r.getheader("Set-Cookie").split(";")[0][len("sessionid="):]
        finally:
            conn.close()

    def logout(self, sid):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request("POST", "/streamer.fcgi", "logout=1",
                         {"Content-Type": "application/x-www-form-urlencoded", "Cookie": "sessionid=" + sid,
                          "Origin": "http://127.0.0.1:%d" % self.port})
            assert conn.getresponse().status == 200
        finally:
            conn.close()

    def stop(self):
        if self.server:
            tvsys.stop(self.server)


def make_web():
    port = tvsys.free_port()
    root = tvsys.make_root(dict(os.environ, TV_WEB_PORT=str(port), TV_BIN_DIR=tvsys.BIN))
    web = Web(root, port)
    with open(web.path("usr/local/www/default/protected/index.html"), "w") as f:
        f.write("protected page\n")
    with open(web.path("usr/local/www/default" + BACKUP), "wb") as f:
        f.write(b"digests inside")
    return web


@pytest.fixture(scope="module")
def stack():
    web = make_web()
    main = None
    try:
        main = tvsys.Controller(web.root)
        main.wait_ready()
        web.start()
        web.main = main
        yield web
    finally:
        web.stop()
        if main:
            main.stop()
            print("\n".join(main.log[-40:]))
        shutil.rmtree(web.root, ignore_errors=True)


def assert_to_login(answer):
    status, location, body = answer
    assert (status, location, body) == (307, "/login.html", b"")


@pytest.mark.parametrize("cookie", [
    None,
    "lang=en",
    "sessionid=" + "0123456789abcdef" * 2,  # well-formed, never issued
    "sessionid=" + "a" * 33,
    "sessionid=%30%31",
])
def test_protected_page_without_a_live_session_goes_to_the_login_page(stack, cookie):
    assert_to_login(stack.get(PAGE, cookie))
    assert_to_login(stack.get(BACKUP, cookie))
    assert_to_login(stack.get("/files/sdcard/", cookie))


def upload_counter(stack):
    admin = stack.main.login("config", "tv-config")
    r = stack.main.request(1, "SYSTEM{i>0;UploadCounter;}", credential=admin)
    assert r.status == 200, r
    return r.json()["SYSTEM"][0]["UploadCounter"]


def test_a_login_through_the_bridge_opens_the_pages_until_logout(stack):
    assert stack.get("/login.html")[0] == 200  # not protected
    sid = stack.login("view")
    assert stack.get(PAGE, "lang=en; sessionid=" + sid) == (200, None, b"protected page\n")
    # Every page served under the guard is reported as activity; the main program counts it for a
    # user with the right to upload (config), not for a viewer.
    before = upload_counter(stack)
    assert stack.get(PAGE, "sessionid=" + sid)[0] == 200
    config = stack.login("config")
    for _ in range(3):
        assert stack.get(PAGE, "sessionid=" + config)[0] == 200
    assert upload_counter(stack) == before + 3
    stack.logout(config)
    # Only a cookie of exactly that name counts.
    assert_to_login(stack.get(PAGE, "xsessionid=" + sid))
    assert_to_login(stack.get(PAGE, "sessionid=" + sid + "0"))
    stack.logout(sid)
    assert_to_login(stack.get(PAGE, "sessionid=" + sid))


def test_backups_and_the_card_need_the_backup_level(stack):
    # A backup holds every user's password digest and the mail accounts' passwords: a live session
    # below the level that makes backups is sent to the login page there, whatever the spelling of
    # the path, and keeps its other pages.
    card = os.path.join(stack.path("usr/local/www/default/files/sdcard"), "card.tar.gz")
    with open(card, "wb") as f:
        f.write(b"card copy")
    sids = {user: stack.login(user) for user in ("view", "operator", "config")}
    try:
        for user in ("view", "operator"):
            cookie = "sessionid=" + sids[user]
            for url in (BACKUP, "/files/sdcard/card.tar.gz", "/files/backup/", "/files/sdcard",
                        "/files//backup/backup_1.tar.gz", "/files/%62ackup/backup_1.tar.gz",
                        "/protected/../files/backup/backup_1.tar.gz", "/files/./sdcard/card.tar.gz"):
                assert_to_login(stack.get(url, cookie))
            assert stack.get(PAGE, cookie) == (200, None, b"protected page\n")
        cookie = "sessionid=" + sids["config"]
        assert stack.get(BACKUP, cookie) == (200, None, b"digests inside")
        assert stack.get("/files/sdcard/card.tar.gz", cookie) == (200, None, b"card copy")
    finally:
        for sid in sids.values():
            stack.logout(sid)


def stopped(pid):
    """Whether the kernel shows the process as stopped (state T in /proc/PID/stat)."""
    with open("/proc/%d/stat" % pid) as f:
        return f.read().rsplit(")", 1)[1].split()[0] == "T"


def test_a_stopped_main_program_fails_closed(stack):
    sid = stack.login("operator")
    assert stack.get(PAGE, "sessionid=" + sid)[0] == 200
    stack.main.proc.send_signal(signal.SIGSTOP)
    try:
        tvsys.wait_until(lambda: stopped(stack.main.proc.pid), 20, "torvane_main stopped")
        # The module gives up on the silent main program after its time-out and redirects.
        assert_to_login(stack.get(PAGE, "sessionid=" + sid))
    finally:
        stack.main.proc.send_signal(signal.SIGCONT)
    assert stack.get(PAGE, "sessionid=" + sid)[0] == 200


# The messages, seen by a recording parameter bank --------------------------------------------

@pytest.fixture
def stubbed():
    web = make_web()
    pb = webstub.PBStub(web.root)
    pb.sessions.add(webstub.SESSION)
    try:
        web.start()
        web.pb = pb
        yield web
    finally:
        web.stop()
        pb.stop()
        shutil.rmtree(web.root, ignore_errors=True)


def test_activity_hook_counts_and_refreshes_after_the_check(stubbed):
    assert stubbed.get(PAGE, "sessionid=" + webstub.SESSION)[0] == 200
    seen = [(r["type"], r["credential"], r["client"], r["body"]) for r in stubbed.pb.requests]
    assert seen == [(5, webstub.SESSION, "127.0.0.1", b""),
                    (6, webstub.SESSION, "127.0.0.1", ACTIVITY),
                    (5, webstub.SESSION, "127.0.0.1", b"")]
    # Outside the protected folders the module is off: no message at all.
    del stubbed.pb.requests[:]
    assert stubbed.get("/login.html", "sessionid=" + webstub.SESSION)[0] == 200
    assert stubbed.pb.requests == []
    # A refused session is redirected before any activity is reported.
    assert_to_login(stubbed.get(PAGE, "sessionid=" + "S" * 32))
    assert [r["type"] for r in stubbed.pb.requests] == [5]
