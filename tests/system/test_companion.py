"""Two controllers on loopback joined by the companion link: the hub invites, the unit connects,
both users decide the pairing, and the hub's tunnel socket then reaches the unit's parameter bank,
logs and files. Peers that are not controllers are played by Python's ssl module and the openssl
program: a client that claims a pairing it cannot prove, and a hub that shows another
certificate than the one the unit paired with."""

import os
import socket
import ssl
import struct
import subprocess
import tempfile
import threading
import time
import urllib.parse

import pytest

import tvsys
from tvsys import Controller, free_port, make_root, wait

TUNNEL_MAGIC = 0x436F6D70
FRAME_MAGIC = b"LSSC"


class Unit:
    """A controller with a session of the config user."""

    def __init__(self, root=None):
        self.root = root or make_root()
        self.start()

    def start(self):
        self.c = Controller(self.root)
        self.c.wait_ready()
        self.sid = self.c.login("config", "tv-config")

    def fresh(self):
        """The config session, logged in again when it has timed out (these tests wait long
        enough between requests for that)."""
        try:
            status = self.c.request(1, "SYSTEM{i=1;i;}", credential=self.sid).status
        except ConnectionResetError:  # the bank was busy with another request; ask once more
            time.sleep(0.5)
            status = self.c.request(1, "SYSTEM{i=1;i;}", credential=self.sid).status
        if status == 401:
            self.sid = self.c.login("config", "tv-config")
        return self.sid

    def write(self, text):
        return tvsys.write(self.c, text, self.fresh())

    def codes(self, text):
        return tvsys.codes(self.write(text))

    def read(self, text):
        return tvsys.read(self.c, text, self.fresh())

    def logged(self, text):
        return any(text in line for line in list(self.c.log))

    def stop(self):
        self.c.stop()


def tunnel(hub, slot, sid, path):
    """One request through the hub's tunnel socket of a slot (its path as text or bytes): a list of
    (status, more, mime, body)."""
    body = path if isinstance(path, bytes) else path.encode()
    request = struct.pack("<II", TUNNEL_MAGIC, 41 + len(body)) + sid.encode().ljust(33, b"\0") + body
    replies = []
    with socket.socket(socket.AF_UNIX) as s:
        s.settimeout(60)
        s.connect(os.path.join(hub.root, "tmp/comptunnel%02d" % slot))
        s.sendall(request)
        while True:
            head = recv_exact(s, 80)
            if head is None:
                return replies
            magic, length, status, more = struct.unpack("<IIII", head[:16])
            assert magic == TUNNEL_MAGIC
            mime = head[16:].split(b"\0")[0].decode()
            replies.append((status, more, mime, recv_exact(s, length) if length else b""))
            if not more:
                return replies


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def query(text):
    return urllib.parse.quote(text, safe="")


def server_row(hub, status=None):
    rows = hub.read("COMPANIONSERVER{i>0;i;Status;ClientId;ClientInfo;ClientPublicKey;MyPrivateKey;}")
    return [r for r in rows if status is None or int(r["Status"]) == status]


def client_row(unit, index=1):
    (row,) = unit.read("COMPANIONCLIENT{i=%d;Status;ClientId;ServerPublicKey;ServerInfo;MyPrivateKey;}" % index)
    return row


@pytest.fixture(scope="module")
def linked():
    """A hub and a unit paired through an invitation and the two users' decisions."""
    hub = Unit()
    unit = Unit()
    try:
        port = free_port()
        hub.write('{EDIT SYSTEM(1){ModuleName="Hub";}}')
        unit.write('{EDIT SYSTEM(1){ModuleName="Unit B";}}')
        assert hub.codes("{EDIT COMPANION(1){Port=%d;}}" % port) == [0]
        assert hub.codes('{CMD COMPANION(1){Cmd="INVITE";}}') == [0]
        wait(lambda: int(hub.read("COMPANION{i=1;Status;}")[0]["Status"]) == 2, 30)
        idx = tvsys.new(unit.c, '{NEW COMPANIONCLIENT{ServerUrl="127.0.0.1";ServerPort=%d;}}' % port, unit.fresh())
        assert unit.codes('{CMD COMPANIONCLIENT(%d){Cmd="RUN";}}' % idx) == [0]
        (row,) = wait(lambda: server_row(hub, 3), 60)
        slot = int(row["i"])
        assert row["ClientId"].startswith("$") and len(row["ClientId"]) == 23
        assert "'ModuleName':'Unit B'" in row["ClientInfo"] and "'ClientIp':'127.0.0.1'" in row["ClientInfo"]
        # A decision out of turn is refused: the unit has not been asked yet.
        assert unit.codes('{CMD COMPANIONCLIENT(%d){Cmd="PAIRING_ACCEPTED";}}' % idx) == [1]
        assert hub.codes('{CMD COMPANIONSERVER(%d){Cmd="PAIRING_REQUESTED";}}' % slot) == [0]
        wait(lambda: int(client_row(unit, idx)["Status"]) == 6, 30)
        assert "'ModuleName':'Hub'" in client_row(unit, idx)["ServerInfo"]
        assert unit.codes('{CMD COMPANIONCLIENT(%d){Cmd="PAIRING_ACCEPTED";}}' % idx) == [0]
        wait(lambda: int(client_row(unit, idx)["Status"]) == 10, 60)
        wait(lambda: server_row(hub, 10), 30)
        yield hub, unit, slot, idx, port
    finally:
        unit.stop()
        hub.stop()


def test_pairing_stores_both_keys_and_never_shows_a_private_one(linked):
    hub, unit, slot, idx, _ = linked
    crow = client_row(unit, idx)
    (srow,) = [r for r in server_row(hub) if int(r["i"]) == slot]
    assert crow["ClientId"] == srow["ClientId"]
    assert crow["ServerPublicKey"].startswith("-----BEGIN PUBLIC KEY-----|")
    assert srow["ClientPublicKey"].startswith("-----BEGIN PUBLIC KEY-----|")
    assert crow["MyPrivateKey"] == "" and srow["MyPrivateKey"] == ""
    assert os.path.exists(os.path.join(hub.root, "usr/local/etc/cert/companion.pem"))


def test_hub_reads_and_writes_the_unit_through_the_tunnel(linked):
    hub, unit, slot, _, _ = linked
    [(status, more, mime, body)] = tunnel(hub, slot, hub.fresh(), "/streamer.fcgi?query=" + query("SYSTEM{i=1;ModuleName;}"))
    assert (status, more, mime) == (200, 0, "application/json")
    assert b'"Unit B"' in body
    text = '{EDIT SYSTEM(1){ModuleName="Renamed B";}}'
    [(status, _, _, body)] = tunnel(hub, slot, hub.fresh(), "/streamer.fcgi?putpar=" + query(text))
    assert status == 200 and b'"Code" :  0' in body
    assert unit.read("SYSTEM{i=1;ModuleName;}")[0]["ModuleName"] == "Renamed B"
    unit.write('{EDIT SYSTEM(1){ModuleName="Unit B";}}')


def test_pbquery_reads_the_unit_through_the_link(linked):
    """The command a newcomer is shown: tools/pbquery on the hub with --link SLOT."""
    hub, unit, slot, _, _ = linked
    pbquery = os.path.join(os.environ["TV_SOURCE_DIR"], "tools", "pbquery")

    def run(*args):
        return subprocess.run(["/usr/bin/python3", pbquery, "--root", hub.root] + list(args),
                              capture_output=True, text=True, timeout=120)
    r = run("--link", str(slot), "SYSTEM{i=1;ModuleName;}")
    assert r.returncode == 0 and '"ModuleName" : "Unit B"' in r.stdout, r
    r = run("--link", str(slot), "--user", "view", "--password", "tv-view", "--write",
            '{EDIT SYSTEM(1){ModuleName="viewer was here";}}')
    assert '"Code" :  0' not in r.stdout
    assert unit.read("SYSTEM{i=1;ModuleName;}")[0]["ModuleName"] == "Unit B"
    r = run("--link", str(slot + 1), "SYSTEM{i=1;ModuleName;}")
    assert r.returncode == 1 and "no companion link in slot %d" % (slot + 1) in r.stderr, r


def test_tunnel_requests_are_bounded_by_the_browser_session(linked):
    hub, unit, slot, _, _ = linked
    # No valid session on the hub: answered there with 401, the unit never sees it.
    [(status, more, _, body)] = tunnel(hub, slot, "0" * 32, "/streamer.fcgi?query=" + query("SYSTEM{i=1;ModuleName;}"))
    assert (status, more, body) == (401, 0, b"")
    # A viewer on the hub stays a viewer on the unit.
    view = hub.c.login("view", "tv-view")
    text = '{EDIT SYSTEM(1){ModuleName="viewer was here";}}'
    [(status, _, _, body)] = tunnel(hub, slot, view, "/streamer.fcgi?putpar=" + query(text))
    assert b'"Code" :  0' not in body
    assert unit.read("SYSTEM{i=1;ModuleName;}")[0]["ModuleName"] == "Unit B"
    # The link goes on serving.
    [(status, _, _, body)] = tunnel(hub, slot, hub.fresh(), "/streamer.fcgi?query=" + query("SYSTEM{i=1;ModuleName;}"))
    assert status == 200 and b"Unit B" in body


def test_files_through_the_tunnel(linked):
    hub, unit, slot, _, _ = linked
    files = os.path.join(unit.root, "usr/local/www/default/files")
    os.makedirs(os.path.join(files, "images"), exist_ok=True)
    with open(os.path.join(files, "images/Logo.JPG"), "wb") as f:
        f.write(b"\xff\xd8jpeg bytes")
    with open(os.path.join(unit.root, "usr/local/www/default/secret.txt"), "w") as f:
        f.write("outside the files folder")
    [(status, more, mime, body)] = tunnel(hub, slot, hub.fresh(), "/file/images/Logo.JPG?v=3")
    assert (status, more, mime) == (200, 0, "image/jpeg")
    assert body == b"\xff\xd8jpeg bytes\0"  # the announced extra zero byte
    for name in ("images/%2e%2e/%2e%2e/secret.txt", "images/missing.png", "images"):
        [(status, _, _, body)] = tunnel(hub, slot, hub.fresh(), "/file/" + name)
        assert status == 404, name
    os.symlink(os.path.join(unit.root, "usr/local/www/default/secret.txt"), os.path.join(files, "link.txt"))
    [(status, _, _, _)] = tunnel(hub, slot, hub.fresh(), "/file/link.txt")
    assert status == 404


def test_alarm_log_through_the_tunnel(linked):
    hub, unit, slot, _, _ = linked
    sock = os.path.join(unit.root, "tmp/AlarmLog_socket")
    for n in range(3):
        tvsys.log_ask(sock, '{NEW NOTELOG{Note="through the link %d";User="loader";Pin=0;}}' % n)
    replies = tunnel(hub, slot, hub.fresh(), "/alarmlog.fcgi?alarmlog=" + query("NOTELOG{StartTime=0;StopTime=2000000000;Limit=100;}"))
    assert replies and all(r[0] == 200 for r in replies)
    assert replies[-1][1] == 0 and all(r[1] for r in replies[:-1])
    body = b"".join(r[3] for r in replies)
    assert all(b"through the link %d" % n in body for n in range(3))


# Peers that are not controllers -------------------------------------------------------------------

def frame(cmd, payload):
    return FRAME_MAGIC + struct.pack("<II", cmd, len(payload)) + payload


def read_frame(s):
    head = recv_exact(s, 12)
    if head is None:
        return None, None
    assert head[:4] == FRAME_MAGIC
    cmd, length = struct.unpack("<II", head[4:])
    return cmd, recv_exact(s, length)


def rsa_pair(d):
    priv = os.path.join(d, "k.pem")
    pub = os.path.join(d, "k.pub")
    subprocess.run(["openssl", "genrsa", "-traditional", "-out", priv, "1024"], check=True, capture_output=True)
    subprocess.run(["openssl", "rsa", "-in", priv, "-pubout", "-out", pub], check=True, capture_output=True)
    return priv, open(pub).read()


def test_forged_client_with_the_wrong_key_is_refused(linked):
    """A peer that knows the paired client's id (it travels in the hub's rows) but not its key."""
    hub, unit, slot, idx, port = linked
    client_id = client_row(unit, idx)["ClientId"]
    # The real unit keeps its link; the forger comes from the same address while it runs.
    unit.codes('{CMD COMPANIONCLIENT(%d){Cmd="STOP";}}' % idx)
    # The unit's thread sees the stop after the next header it reads: on an idle link that is the
    # hub's ping, sent after three idle waits of 10 s, so up to 40 s from now.
    wait(lambda: int(client_row(unit, idx)["Status"]) == 0, 70)
    wait(lambda: not server_row(hub, 10), 60)
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    with tempfile.TemporaryDirectory() as d:
        priv, _ = rsa_pair(d)
        with socket.create_connection(("127.0.0.1", port), timeout=30) as raw, ctx.wrap_socket(raw) as s:
            hello = "1\t%s\t{'ModuleName':'forger'}\t1.82" % client_id
            s.sendall(frame(2, hello.encode() + b"\0"))
            cmd, payload = read_frame(s)
            assert cmd == 6 and len(payload) >= 130  # the hub's challenge to the real client's key
            with open(os.path.join(d, "c.bin"), "wb") as f:
                f.write(payload[:128])
            # The forger's own key cannot open it; it answers what it can.
            r = subprocess.run(["openssl", "pkeyutl", "-decrypt", "-inkey", priv, "-in", os.path.join(d, "c.bin"),
                                "-pkeyopt", "rsa_padding_mode:pkcs1"], capture_output=True)
            guess = (r.stdout[:100] if r.returncode == 0 else b"\0" * 100).ljust(128, b"\0")
            s.sendall(frame(7, guess))
            cmd, payload = read_frame(s)
            assert cmd is None  # the hub closes without a word
    assert wait(lambda: hub.logged("Challenge response not accepted"), 30)
    assert not server_row(hub, 10)
    # The real unit is still welcome.
    unit.codes('{CMD COMPANIONCLIENT(%d){Cmd="RUN";}}' % idx)
    wait(lambda: int(client_row(unit, idx)["Status"]) == 10, 90)


def test_unit_reconnects_after_the_hub_restarts(linked):
    hub, unit, slot, idx, _ = linked
    wait(lambda: int(client_row(unit, idx)["Status"]) == 10, 90)
    hub.stop()
    wait(lambda: int(client_row(unit, idx)["Status"]) != 10, 60)
    hub.start()
    wait(lambda: int(client_row(unit, idx)["Status"]) == 10, 120)
    wait(lambda: server_row(hub, 10), 30)
    [(status, _, _, body)] = tunnel(hub, slot, hub.fresh(), "/streamer.fcgi?query=" + query("SYSTEM{i=1;ModuleName;}"))
    assert status == 200 and b"Unit B" in body


def test_unit_refuses_a_hub_with_another_certificate(linked):
    """After pairing, the unit talks only to the certificate it saw then."""
    hub, unit, slot, idx, port = linked
    hub.stop()
    wait(lambda: int(client_row(unit, idx)["Status"]) != 10, 60)
    with tempfile.TemporaryDirectory() as d:
        cert = os.path.join(d, "c.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=impostor",
                        "-keyout", cert, "-out", cert, "-days", "1"], check=True, capture_output=True)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert)
        got = []
        with socket.socket() as ls:
            ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            ls.bind(("127.0.0.1", port))
            ls.listen(4)
            ls.settimeout(120)
            conn, _ = ls.accept()
            with ctx.wrap_socket(conn, server_side=True) as s:
                s.settimeout(10)
                try:
                    got.append(s.recv(64))
                except (socket.timeout, ssl.SSLError, ConnectionError):
                    got.append(b"")
    assert got == [b""]  # no hello for an impostor
    assert wait(lambda: unit.logged("Server certificate differs from the one seen at pairing"), 30)
    hub.start()
    wait(lambda: int(client_row(unit, idx)["Status"]) == 10, 150)


def test_unknown_unit_without_invitation_is_turned_away_and_denial_ends_the_thread():
    hub = Unit()
    unit = Unit()
    try:
        port = free_port()
        assert hub.codes("{EDIT COMPANION(1){Port=%d;}}" % port) == [0]
        assert hub.codes('{CMD COMPANION(1){Cmd="RUN";}}') == [0]
        wait(lambda: int(hub.read("COMPANION{i=1;Status;}")[0]["Status"]) == 2, 30)
        idx = tvsys.new(unit.c, '{NEW COMPANIONCLIENT{ServerUrl="127.0.0.1";ServerPort=%d;}}' % port, unit.fresh())
        assert unit.codes('{CMD COMPANIONCLIENT(%d){Cmd="RUN";}}' % idx) == [0]
        # Status 8 from the hub: denied, and the thread ends leaving the outcome negated.
        wait(lambda: int(client_row(unit, idx)["Status"]) == -5, 60)
        assert unit.logged("Pairing denied (unknowns not accepted)")
        # With an invitation the hub's user may deny instead.
        assert hub.codes('{CMD COMPANION(1){Cmd="INVITE";}}') == [0]
        assert unit.codes('{CMD COMPANIONCLIENT(%d){Cmd="RUN";}}' % idx) == [0]
        (row,) = wait(lambda: server_row(hub, 3), 60)
        assert hub.codes('{CMD COMPANIONSERVER(%d){Cmd="PAIRING_DENIED";}}' % int(row["i"])) == [0]
        wait(lambda: int(client_row(unit, idx)["Status"]) == -5, 60)
        assert client_row(unit, idx)["ServerPublicKey"] == ""
    finally:
        unit.stop()
        hub.stop()
