"""The REST API over HTTPS with the real main program: lighttpd with its TLS port and the root's
self-signed certificate, rest_api_fcgi, torvane_main and the simulated board in a throw-away root.
Collections and ID lists, PATCH of the writable fields, API keys of users at different levels,
refusals of plain HTTP and of bad keys, and the program's own socket in standalone mode."""
import json
import os
import socket
import subprocess

import pytest

import tvsys

REST = os.path.join(tvsys.BIN, "rest_api_fcgi")


def api_key(index, tail):
    return chr(ord("A") + (index & 15)) + chr(ord("a") + (index >> 4)) + tail


# Factory users: 1 view (25), 2 operator (50), 3 config (100).
KEYS = {level: api_key(i, c * 29 + "Q") for i, level, c in [(1, 25, "v"), (2, 50, "o"), (3, 100, "c")]}


class Rest:
    def __init__(self, root, port, tls_port):
        self.root, self.port, self.tls_port = root, port, tls_port
        self.ca = os.path.join(root, "usr/local/etc/cert/web.crt")

    def call(self, path, method="GET", body=None, key=KEYS[100], tls=True, headers=(), source="127.0.0.1"):
        """(status, body text) of one request made by curl, which checks the server's certificate,
        from the given loopback address."""
        url = ("https://127.0.0.1:%d" if tls else "http://127.0.0.1:%d") % (self.tls_port if tls else self.port)
        args = ["curl", "-sS", "--max-time", "60", "--cacert", self.ca, "-X", method, "-w", "\n%{http_code}",
                "--interface", source]
        if key is not None:
            args += ["-H", "Vando-Api-Key: " + key]
        if body is not None:
            args += ["-H", "Content-Type: application/json", "--data-binary", body]
        for h in headers:
            args += ["-H", h]
        r = subprocess.run(args + [url + path], capture_output=True, text=True, timeout=90)
        assert r.returncode == 0, r.stderr
        text, _, status = r.stdout.rpartition("\n")
        return int(status), text

    def get(self, path, **kw):
        status, text = self.call(path, **kw)
        assert status == 200, (path, status, text)
        return json.loads(text)


@pytest.fixture(scope="module")
def rest():
    port, tls_port = tvsys.free_port(), tvsys.free_port()
    env = dict(os.environ, TV_WEB_PORT=str(port), TV_WEB_TLS_PORT=str(tls_port), TV_BIN_DIR=tvsys.BIN)
    with tvsys.ready_controller(root_env=env, admin="config") as main:
        admin, root = main.admin, main.root

        def write(text):
            r = main.request(6, text, credential=admin)
            assert r.status == 200 and json.loads(r.text)["ExecErrors"] == 0, r
            return [it.get("i") for it in json.loads(r.text)["RESULT"]]

        for level, key in KEYS.items():
            write('{EDIT USER(%d){ApiKey="%s";}}' % ({25: 1, 50: 2, 100: 3}[level], key))
        s = Rest(root, port, tls_port)
        s.main, s.admin = main, admin
        s.param = write('{NEW CHANNEL{AppIndex=1;Identifier="setpoint";Type=2;Value=20;AccessLevel=50;}}')[0]
        s.chn = write('{NEW CHANNEL{AppIndex=1;Identifier="fan";MOAllowed=1;AccessLevel=50;}}')[0]
        s.guarded = write('{NEW CHANNEL{AppIndex=1;Identifier="locked";Type=2;AccessLevel=100;}}')[0]
        with tvsys.lighttpd(root, tls_port):
            yield s


def test_channels_and_parameters_are_disjoint_collections(rest):
    channels = rest.get("/api/v1/channel")
    params = rest.get("/api/v1/parameter")
    assert [c["Identifier"] for c in channels] == ["fan"]
    assert channels[0]["MOAllowed"] == 1 and "MOValue" in channels[0]
    assert sorted(p["Identifier"] for p in params) == ["locked", "setpoint"]
    assert set(params[0]) == {"i", "AppIndex", "Identifier", "Name", "Unit", "Value"}
    assert [a["Identifier"] for a in rest.get("/api/v1/application")] == ["Vando"]
    # An ID list only shows members; one instance of the other collection is not found.
    assert [p["i"] for p in rest.get("/api/v1/parameter/%d,%d" % (rest.param, rest.chn))] == [rest.param]
    assert rest.call("/api/v1/channel/%d" % rest.param) == (404, '"Not Found"')
    assert rest.get("/api/v1/channel/" + ",".join(map(str, range(1, 101)))) == channels


def test_alarm_and_io_collections_list_their_rows(rest):
    units = rest.get("/api/v1/iounit")
    assert [u["Identifier"] for u in units] == ["VandoBase30"]
    assert set(units[0]) == {"i", "Identifier", "RowNr", "Name", "Active", "ErrorState", "AlarmStatus"}
    io = rest.get("/api/v1/iochannel")
    assert io and all(c["ParentIOUnit"] == units[0]["i"] for c in io)
    assert rest.get("/api/v1/iochannel/%d" % io[0]["i"]) == io[:1]
    events = rest.get("/api/v1/alarm")  # the system events are alarms of their own types
    assert events and all(e["AlarmType"] in (3, 4, 5) for e in events)
    r = rest.main.request(6, '{NEW ALARM{AppIndex=1;ParentChn=%d;Identifier="TooWarm";AlarmPrio=2;}}' % rest.chn,
                          credential=rest.admin)
    assert r.status == 200 and json.loads(r.text)["ExecErrors"] == 0, r
    # System events may change state meanwhile: a new row is one with a new index.
    (alarm,) = [a for a in rest.get("/api/v1/alarm") if a["i"] not in {e["i"] for e in events}]
    assert (alarm["Identifier"], alarm["ParentChn"], alarm["AlarmPrio"]) == ("TooWarm", rest.chn, 2)
    assert rest.call("/api/v1/alarm/%d" % alarm["i"], "PATCH", '{"Value": 1}') == (400, '"Not mutable"')


@pytest.mark.parametrize("tail", ["/01", "/1,", "/1,,2", "/", "/" + ",".join(map(str, range(1, 102)))])
def test_bad_id_lists_are_refused(rest, tail):
    assert rest.call("/api/v1/parameter" + tail) == (400, '"Number of requested IDs is out of rage"')


def test_patch_writes_the_writable_fields_with_their_kinds(rest):
    assert rest.call("/api/v1/parameter/%d" % rest.param, "PATCH", '{"Value": 21.25}') == (204, "")
    assert rest.get("/api/v1/parameter/%d" % rest.param)[0]["Value"] == 21.25
    assert rest.call("/api/v1/parameter/%d" % rest.param, "PATCH", '{"Value": 22}') == (204, "")
    assert rest.call("/api/v1/channel/%d" % rest.chn, "PATCH", '{"MOActive": 1, "MOValue": 3.5}') == (204, "")
    fan = rest.get("/api/v1/channel/%d" % rest.chn)[0]
    assert (fan["MOActive"], fan["MOValue"]) == (1, 3.5)
    refusals = [
        ("/api/v1/channel/%d" % rest.chn, '{"MOActive": 1.0}', 400, "MOActive needs to be an integer"),
        ("/api/v1/channel/%d" % rest.chn, '{"MOValue": "3"}', 400, "MOValue needs to be a number"),
        ("/api/v1/parameter/%d" % rest.param, '{"Value": "21"}', 400, "Value needs to be a number"),
        ("/api/v1/parameter/%d" % rest.param, '{"Name": "x"}', 400, "Unexpected or read-only field Name in request"),
        ("/api/v1/parameter/%d" % rest.chn, '{"Value": 1}', 404, "Not Found"),
        ("/api/v1/parameter/%d,%d" % (rest.param, rest.chn), '{"Value": 1}', 400, "Unexpected IDs for PATCH"),
        ("/api/v1/application/1", '{"Value": 1}', 400, "Not mutable"),
        # Bodies that name nothing to change are the client's mistake, not a failure of the controller.
        ("/api/v1/parameter/%d" % rest.param, '{}', 400, "No field to change in request"),
        ("/api/v1/parameter/%d" % rest.param, '[1,2]', 400, "Payload must be a JSON object"),
        ("/api/v1/channel/%d" % rest.chn, '7', 400, "Payload must be a JSON object"),
    ]
    for path, body, status, message in refusals:
        assert rest.call(path, "PATCH", body) == (status, '"%s"' % message), (path, body)
    assert rest.get("/api/v1/parameter/%d" % rest.param)[0]["Value"] == 22


def test_keys_act_at_their_users_levels(rest):
    path = "/api/v1/parameter/%d" % rest.param
    assert rest.call(path, "PATCH", '{"Value": 5}', key=KEYS[25]) == (403, '"Permission denied"')
    assert rest.call(path, "PATCH", '{"Value": 6}', key=KEYS[50]) == (204, "")
    locked = "/api/v1/parameter/%d" % rest.guarded
    assert rest.call(locked, "PATCH", '{"Value": 7}', key=KEYS[50]) == (403, '"Permission denied"')
    assert rest.call(locked, "PATCH", '{"Value": 7}', key=KEYS[100]) == (204, "")
    assert rest.get(path, key=KEYS[25])[0]["Value"] == 6


def test_refused_requests(rest):
    assert rest.call("/api/v1/channel", tls=False) == (403, '"HTTPS is required"')
    assert rest.call("/api/v1/parameter/%d" % rest.param, "PATCH", '{"Value": 9}', tls=False) == \
        (403, '"HTTPS is required"')
    bad_key = (400, '"Missing or invalid Vando-Api-Key header"')
    assert rest.call("/api/v1/channel", key=None) == bad_key
    assert rest.call("/api/v1/channel", key=KEYS[100][:31]) == bad_key
    assert rest.call("/api/v1/channel", key=KEYS[100] + "Q") == bad_key
    assert rest.call("/api/v1/channel", key=KEYS[100][:31] + "X") == (401, '"Unauthorized"')
    assert rest.call("/api/v1/channels") == (400, '"Unexpected GET URI"')
    assert rest.call("/api/v1/channel", "DELETE") == (400, '"Unexpected request method"')
    assert rest.get("/api/v1/parameter/%d" % rest.param)[0]["Value"] != 9


def test_guessed_keys_are_refused_from_the_guessing_address(rest):
    """Five wrong keys for config's user from one address: from then on config's right key is
    refused from there, while it works from elsewhere and other users' keys work from there."""
    guesser = "127.0.0.2"
    for tail in "ABCDE":
        assert rest.call("/api/v1/channel", key=KEYS[100][:31] + tail, source=guesser) == (401, '"Unauthorized"')
    assert rest.call("/api/v1/channel", key=KEYS[100], source=guesser) == (401, '"Unauthorized"')
    rest.main.wait_log("Too many failed API keys of Da from 127.0.0.2")
    assert rest.get("/api/v1/application", key=KEYS[100])[0]["Identifier"] == "Vando"
    assert rest.get("/api/v1/application", key=KEYS[50], source=guesser)[0]["Identifier"] == "Vando"


def test_standalone_serves_its_own_socket(rest):
    env = dict(os.environ, TORVANE_ROOT=rest.root)
    bad = subprocess.run([REST, "--other"], env=env, capture_output=True, text=True, timeout=30)
    assert (bad.returncode, bad.stderr) == (1, "Usage: %s [--standalone]\n" % REST)
    sock = os.path.join(rest.root, "tmp/api-standalone.sock")
    proc = subprocess.Popen([REST, "--standalone"], env=env, stderr=subprocess.PIPE)
    try:
        tvsys.wait_until(lambda: tvsys.connects(socket.AF_UNIX, sock), 20, "standalone socket", proc)
        cgi = dict(os.environ, HTTPS="on", REQUEST_METHOD="GET", REQUEST_URI="/api/v1/parameter/%d" % rest.param,
                   REMOTE_ADDR="127.0.0.1", HTTP_VANDO_API_KEY=KEYS[50])
        r = subprocess.run(["cgi-fcgi", "-bind", "-connect", sock], env=cgi, capture_output=True, timeout=60)
        head, _, body = r.stdout.decode().partition("\r\n\r\n")
        assert head == "Content-Type: application/json"
        assert json.loads(body)[0]["Identifier"] == "setpoint"
    finally:
        tvsys.stop(proc)
