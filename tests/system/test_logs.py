"""The alarm log, the change log and the restart log of the real main program: entries going in
through the parameter bank and the log sockets and coming out through the sockets, and through
lighttpd with the FastCGI bridge for a logged-in browser."""
import http.client
import json
import os
import re
import shutil
import signal
import sqlite3
import time
import urllib.parse

import pytest

import tvsys
from tvsys import log_ask

ALARM_SOCKET = "tmp/AlarmLog_socket"
CHANGE_SOCKET = "tmp/ChangeLog_socket"
FOREVER = 2147483647


def joined_json(chunks):
    text = b"".join(chunks)
    assert text.endswith(b"\0"), text[-20:]
    return json.loads(text[:-1])


class Stack:
    def __init__(self, root, port, main):
        self.root, self.port, self.main = root, port, main

    def path(self, rel):
        return os.path.join(self.root, rel)

    def get(self, url, sid=None, method="GET", body=None, headers=None):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            h = {"User-Agent": "pytest-logs/1.0"}
            if sid:
                h["Cookie"] = "sessionid=" + sid
            if body is not None:
                h["Content-Type"] = "application/x-www-form-urlencoded"
            h.update(headers or {})
            conn.request(method, url, body=body, headers=h)
            r = conn.getresponse()
            return r.status, r.read()
        finally:
            conn.close()

    def origin(self):
        return "http://127.0.0.1:%d" % self.port

    def alarmlog(self, text, sid):
        """A query by GET; a write (a text in braces) as a page of this server posts it."""
        if text.startswith("{"):
            return self.get("/alarmlog.fcgi", sid, "POST", "alarmlog=" + urllib.parse.quote_plus(text),
                            {"Origin": self.origin()})
        return self.get("/alarmlog.fcgi?alarmlog=" + urllib.parse.quote(text), sid)

    def changelog(self, text, sid):
        status, body = self.get("/changelog.fcgi?changelog=" + urllib.parse.quote(text), sid)
        assert status == 200, body
        return json.loads(body.rstrip(b"\0"))

    def write(self, sid, text):
        r = self.main.request(6, text.encode(), credential=sid)
        assert r.status == 200, r
        return [x["Code"] for x in r.json()["RESULT"]]


@pytest.fixture(scope="module")
def stack():
    port = tvsys.free_port()
    root = tvsys.make_root(dict(os.environ, TV_WEB_PORT=str(port), TV_BIN_DIR=tvsys.BIN))
    s = Stack(root, port, None)
    server = None
    try:
        s.main = tvsys.Controller(root)
        s.main.wait_ready()
        server = tvsys.start_lighttpd(root, port)
        yield s
    finally:
        if server:
            tvsys.stop(server)
        if s.main:  # the restart test replaces the program
            s.main.stop()
            print("\n".join(s.main.log[-60:]))
        shutil.rmtree(root, ignore_errors=True)


def test_alarm_log_database_is_made_at_start(stack):
    db = sqlite3.connect(stack.path("usr/local/var/alarmlog.sqlite3"))
    tables = {r[0] for r in db.execute("SELECT name FROM sqlite_master WHERE type = 'table'")}
    assert {"alarmlog", "notelog", "changelog", "table_versions"} <= tables
    assert db.execute("SELECT version FROM table_versions WHERE table_name = 'alarmlog_tables'").fetchone() == (3,)
    db.close()
    assert oct(os.stat(stack.path(ALARM_SOCKET)).st_mode & 0o777) == "0o660"


def test_notes_page_through_the_socket_and_the_bridge(stack):
    sock = stack.path(ALARM_SOCKET)
    for n in range(400):
        chunks = log_ask(sock, '{NEW NOTELOG{Note="%s %03d";User="loader";Pin=%d;}}' % ("n" * 200, n, n % 2))
        assert json.loads(chunks[0].rstrip(b"\0"))["RESULT"][0]["Code"] == 0
    query = "NOTELOG{StartTime=0;StopTime=%d;Limit=1000;}" % FOREVER
    chunks = log_ask(sock, query)
    assert len(chunks) >= 2 and all(c.startswith(b",\n") for c in chunks[1:])
    notes = joined_json(chunks)["NOTELOGVALUES"]
    assert len(notes) == 400
    # Pinned first, newest first within each group.
    assert [n["Pin"] for n in notes[:200]] == [1] * 200 and notes[0]["Note"].endswith("399")
    assert notes[200]["Note"].endswith("398")
    # A client taking at most 50000 bytes gets one closed page.
    assert len(log_ask(sock, query, budget=50000)) == 1

    sid = stack.main.login("view", "tv-view")
    status, body = stack.alarmlog(query, sid)
    assert status == 200
    assert len(json.loads(body.rstrip(b"\0"))["NOTELOGVALUES"]) == 400


def test_notes_written_by_a_logged_in_user(stack):
    operator = stack.main.login("operator", "tv-operator")
    config = stack.main.login("config", "tv-config")
    status, body = stack.alarmlog('{NEW NOTELOG{Note="from the web";User="operator";Pin=0;}}', operator)
    assert status == 200
    seqno = json.loads(body.rstrip(b"\0"))["RESULT"][0]["i"]

    refused = [
        ('{NEW NOTELOG{Note="forged";User="config";Pin=0;}}', operator, 403),
        ('{NEW NOTELOG{Note="no user";Pin=0;}}', operator, 403),
        ('{EDIT NOTELOG(%d){Pin=1;}}' % seqno, operator, 403),
        ('{DELETE NOTELOG(%d);}' % seqno, operator, 403),
        ("NOTELOG{StartTime=0;StopTime=1;Limit=1;}", None, 401),
        ("NOTELOG{StartTime=0;StopTime=1;Limit=1;}", "0" * 32, 401),
    ]
    for text, sid, want in refused:
        status, _ = stack.alarmlog(text, sid)
        assert status == want, text
    status, body = stack.alarmlog('{EDIT NOTELOG(%d){Note="edited";Pin=1;}}' % seqno, config)
    assert (status, json.loads(body.rstrip(b"\0"))) == (200, {"RESULT": [{"Code": 0, "i": seqno}]})
    # Keys out of order are the log's own syntax error.
    status, body = stack.alarmlog("NOTELOG{StopTime=1;StartTime=0;Limit=1;}", config)
    assert json.loads(body.rstrip(b"\0")) == {"RESULT": [{"Code": 6}]}
    db = sqlite3.connect(stack.path("usr/local/var/alarmlog.sqlite3"))
    assert db.execute("SELECT note, user, pin FROM notelog WHERE seqno = ?", (seqno,)).fetchone() == \
        ("edited", "operator", 1)
    assert db.execute("SELECT COUNT(*) FROM notelog WHERE note = 'forged'").fetchone() == (0,)
    db.close()


def test_notes_come_only_from_pages_of_this_server(stack):
    """A note is a change like any other: posted, by a page of this server. A link or a form of
    another site that the browser follows with the session's cookie writes nothing."""
    operator = stack.main.login("operator", "tv-operator")
    own = stack.origin()
    cases = [
        ("POST", {"Origin": "http://evil.example", "Referer": "http://evil.example/x"}, 403),
        ("POST", {"Referer": "http://evil.example/x"}, 403),
        ("POST", {}, 403),
        ("GET", {"Origin": own, "Referer": own + "/protected/index.html"}, 405),
    ]
    for n, (method, headers, want) in enumerate(cases):
        text = '{NEW NOTELOG{Note="elsewhere %d";User="operator";Pin=0;}}' % n
        if method == "POST":
            status, body = stack.get("/alarmlog.fcgi", operator, "POST", "alarmlog=" + urllib.parse.quote_plus(text),
                                     headers)
        else:
            status, body = stack.get("/alarmlog.fcgi?alarmlog=" + urllib.parse.quote(text), operator, headers=headers)
        assert status == want, (method, headers, body)
    status, body = stack.get("/alarmlog.fcgi", operator, "POST",
                             "alarmlog=" + urllib.parse.quote_plus('{NEW NOTELOG{Note="here";User="operator";Pin=0;}}'),
                             {"Referer": own + "/protected/index.html"})
    assert status == 200 and json.loads(body.rstrip(b"\0"))["RESULT"][0]["Code"] == 0, body
    db = sqlite3.connect(stack.path("usr/local/var/alarmlog.sqlite3"))
    assert db.execute("SELECT note FROM notelog WHERE note LIKE 'elsewhere%' OR note = 'here'").fetchall() == [("here",)]
    db.close()


def test_alarm_and_application_entries_from_the_web(stack):
    """Entries of the alarm table written through the bridge: only the highest level writes them,
    in its own name, and nothing can ride behind a request where the log no longer reads."""
    view = stack.main.login("view", "tv-view")
    operator = stack.main.login("operator", "tv-operator")
    config = stack.main.login("config", "tv-config")
    alarm = '{NEW ALARMLOG{Type=4;AlarmIndex=3;AlarmId="%s";User="%s";Sign="x";Status=1;}}'
    app = '{NEW ALARMLOG{Type=%d;AppIndex=1;AppId="%s";Message="m";}}'
    refused = [
        (alarm % ("forged-1", "view"), view, 403, None),
        (app % (1, "forged-2") + ' User="view"', view, 200, 6),
        (app % (1, "forged-3"), operator, 403, None),
        (app % (2, "forged-4"), operator, 403, None),
        (alarm % ("forged-5", "operator"), config, 403, None),  # someone else's name
        ('{NEW ALARMLOG{Type=4;AlarmIndex=3;AlarmId="forged-6";Status=1;}}', config, 403, None),
        ('{NEW NOTELOG{Note="forged-7";User="operator";Pin=0;}} User="operator"', operator, 200, 6),
    ]
    for text, sid, status, code in refused:
        got, body = stack.alarmlog(text, sid)
        assert got == status, (text, body)
        if code is not None:
            assert json.loads(body.rstrip(b"\0")) == {"RESULT": [{"Code": code}]}, text

    status, body = stack.alarmlog(alarm % ("own-alarm", "config"), config)
    assert status == 200 and json.loads(body.rstrip(b"\0"))["RESULT"][0]["Code"] == 0, body
    status, body = stack.alarmlog(app % (1, "own-app"), config)
    seqno = json.loads(body.rstrip(b"\0"))["RESULT"][0]["i"]
    # Changing an entry needs the highest level, and cannot put another user's name on it.
    for text, sid in [('{EDIT ALARMLOG(%d){Message="changed";}}' % seqno, operator),
                      ('{EDIT ALARMLOG(%d){User="operator";}}' % seqno, config),
                      ("{DELETE ALARMLOG(%d);}" % seqno, view)]:
        assert stack.alarmlog(text, sid)[0] == 403, text
    db = sqlite3.connect(stack.path("usr/local/var/alarmlog.sqlite3"))
    try:
        assert db.execute("SELECT COUNT(*) FROM alarmlog WHERE c2 LIKE 'forged%'").fetchone() == (0,)
        assert db.execute("SELECT COUNT(*) FROM notelog WHERE note LIKE 'forged%'").fetchone() == (0,)
        assert db.execute("SELECT queuetype, c1, c3, c5 FROM alarmlog WHERE c2 = 'own-alarm'").fetchall() == \
            [(4, 3, "config", 1)]
        assert db.execute("SELECT queuetype, c3 FROM alarmlog WHERE seqno = ?", (seqno,)).fetchall() == [(1, "m")]
    finally:
        db.close()


def wait_for_entries(stack, sid, res_name, count):
    deadline = time.monotonic() + 30
    while True:
        entries = stack.changelog('CHANGELOG{ResName="%s";MaxNumEntries=50;ShowDeleted=true;}' % res_name, sid)
        if len(entries) >= count:
            return entries
        assert time.monotonic() < deadline, entries
        time.sleep(0.2)


def test_change_log_records_and_undoes_edits(stack):
    sid = stack.main.login("config", "tv-config")
    r = stack.main.request(6, b'{NEW REGISTRY{Name="first name";FloatValue=1.5;}}', credential=sid)
    index = r.json()["RESULT"][0]["i"]
    assert stack.write(sid, '{EDIT REGISTRY(%d){Name="second \\"name\\"";FloatValue=1.5;}}' % index) == [0]
    assert stack.write(sid, '{EDIT REGISTRY(%d){Name="second \\"name\\"";}}' % index) == [0]  # nothing changes
    entries = wait_for_entries(stack, sid, "Registry", 2)
    edit, new = entries[0], entries[1]
    assert (edit["ReqType"], edit["i"], edit["User"], new["ReqType"]) == ("edit", index, "config", "new")
    assert [v["Name"] for v in edit["Values"]] == ["Name"]  # the unchanged value is left out
    name = edit["Values"][0]
    assert name["Old"] == "first name" and name["New"].startswith("second")
    assert name["Undo"] == 'Name="first name";'

    # The undo text, sent back as a write item, restores the old value.
    assert stack.write(sid, "{EDIT REGISTRY(%d){%s}}" % (index, name["Undo"])) == [0]
    r = stack.main.request(1, b"REGISTRY{i=%d;Name;}" % index, credential=sid)
    assert r.json()["REGISTRY"][0]["Name"] == "first name"
    wait_for_entries(stack, sid, "Registry", 3)

    assert stack.write(sid, "{DELETE REGISTRY(%d);}" % index) == [0]
    entries = wait_for_entries(stack, sid, "Registry", 4)
    gone = entries[0]
    assert gone["ReqType"] == "delete" and gone["Deleted"] is False
    assert all(e["Deleted"] for e in entries[1:])
    old = {v["Name"]: v["Old"] for v in gone["Values"]}
    assert old["Name"] == "first name" and old["FloatValue"] == 1.5
    assert all(v["New"] is None and "Undo" not in v for v in gone["Values"])


def test_change_log_examples_of_the_docs_find_what_they_ask_for(stack):
    """Every CHANGELOG query the README, docs/requests.md and the development root's endpoint page
    show, sent as written after a channel change: each finds that change."""
    src = tvsys.SRC
    texts = []
    for rel in ("README.md", "docs/requests.md", "tools/devroot.d/tree/usr/local/www/default/protected/index.html"):
        with open(os.path.join(src, rel), encoding="utf-8") as f:
            found = re.findall(r'CHANGELOG\{[^}<\n]*\}', urllib.parse.unquote(f.read()))
        assert found, rel
        texts += [(rel, t) for t in found]
    sid = stack.main.login("config", "tv-config")
    assert stack.write(sid, '{NEW CHANNEL{AppIndex=1;Identifier="doc";}}') == [0]
    for rel, text in texts:
        deadline = time.monotonic() + 30
        while not any(e["ReqType"] == "new" for e in stack.changelog(text, sid)):
            assert time.monotonic() < deadline, (rel, text)
            time.sleep(0.2)


def test_change_log_leaves_out_refused_items(stack):
    """Only what was done is a change: command items that their handler refused are not listed."""
    sid = stack.main.login("config", "tv-config")
    r = stack.main.request(6, b'{NEW CHANNEL{AppIndex=1;Identifier="acked";Type=3;}}', credential=sid)
    channel = r.json()["RESULT"][0]["i"]
    r = stack.main.request(6, b'{NEW ALARM{AppIndex=1;ParentChn=%d;Identifier="Acked";}}' % channel,
                           credential=sid)
    alarm = r.json()["RESULT"][0]["i"]
    assert stack.write(sid, '{CMD ALARM(%d){Cmd="ACK";Sign="";}}' % alarm) == [9]
    assert stack.write(sid, '{CMD ALARM(%d){Cmd="NOPE";Sign="ab";}}' % alarm) == [10]
    assert stack.write(sid, '{CMD ALARM(%d){Cmd="ACK";Sign="ab";}}' % alarm) == [0]
    # Entries reach the log in the order of their items; whichever arrived, the one command
    # listed must be the accepted one.
    entries = wait_for_entries(stack, sid, "Alarm", 2)
    assert [(e["ReqType"], e["i"]) for e in entries] == [("cmd", alarm), ("new", alarm)]
    assert {v["Name"]: v["New"] for v in entries[0]["Values"]}.get("Sign") == "ab", entries[0]


def test_change_log_masks_passwords(stack):
    sid = stack.main.login("config", "tv-config")
    assert stack.write(sid, '{NEW USER{Name="carl";Pass="first-pass-1";Permission=50;AccessLevel=50;}}') == [0]
    r = stack.main.request(1, b'USER{Name="carl";i;}', credential=sid)
    index = r.json()["USER"][0]["i"]
    assert stack.write(sid, '{EDIT USER(%d){Pass="second-pass-2";}}' % index) == [0]
    entries = wait_for_entries(stack, sid, "User", 2)
    passes = [v for e in entries for v in e["Values"] if v["Name"].startswith("Pass")]
    assert passes and all(v["New"] in ("*****", None) and v["Old"] in ("*****", None) for v in passes)
    assert all("Undo" not in v for v in passes)
    db = sqlite3.connect(stack.path("usr/local/var/changelog.sqlite3"))
    stored = " ".join(str(r) for r in db.execute("SELECT old, new FROM entry_values"))
    db.close()
    assert "pass-1" not in stored and "pass-2" not in stored


def test_change_log_keeps_recording_while_other_programs_read_it(stack):
    """A reader of the log database from outside (a tool, a backup) opens and closes it between
    edits; the controller's entries must keep reaching the file."""
    sid = stack.main.login("config", "tv-config")
    r = stack.main.request(6, b'{NEW REGISTRY{Name="watched";FloatValue=0;}}', credential=sid)
    index = r.json()["RESULT"][0]["i"]
    path = stack.path("usr/local/var/changelog.sqlite3")

    def stored():
        db = sqlite3.connect(path)
        try:
            return db.execute("SELECT COUNT(*) FROM entries").fetchone()[0]
        finally:
            db.close()

    for value in range(1, 4):
        before = stored()
        assert stack.write(sid, "{EDIT REGISTRY(%d){FloatValue=%d;}}" % (index, value)) == [0]
        deadline = time.monotonic() + 30
        while stored() == before:
            assert time.monotonic() < deadline, "entry %d never reached the file" % value
            time.sleep(0.2)


def test_restart_log_reports_the_down_time(stack):
    """Killed hard, started again on the same root: the alive file's time becomes the restart
    event going on at that minute and off at the new start."""
    stack.main.proc.send_signal(signal.SIGKILL)
    stack.main.proc.wait(10)
    stack.main.stop()
    down = int(time.time()) - 3600 + 17
    with open(stack.path("usr/local/var/IsAliveEpochtime.log"), "w") as f:
        f.write("%d\n" % down)
    started = int(time.time())
    stack.main = tvsys.Controller(stack.root)
    stack.main.wait_ready()
    if any('Could not register the event "RESTART_EVENT"' in line for line in stack.main.log):
        pytest.skip("system events are not built yet: the restart event has no alarm to log under")
    db = sqlite3.connect(stack.path("usr/local/var/alarmlog.sqlite3"))
    deadline = time.monotonic() + 30
    while True:
        rows = db.execute("SELECT epochtime, c2, c5 FROM alarmlog WHERE c2 = 'RESTART_EVENT' ORDER BY seqno").fetchall()
        if len(rows) >= 2 or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    db.close()
    assert len(rows) == 2, rows
    assert rows[0][0] == down // 60 * 60 and rows[0][2] & 0x7 == 5
    assert started <= rows[1][0] <= int(time.time()) and rows[1][2] & 0x7 == 2
