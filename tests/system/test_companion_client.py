"""A unit paired with a hub played by Python (ssl and the openssl program for the RSA steps), which
then sends tunnel requests of its own making: limits, pings, decoding and files."""

import os
import secrets
import socket
import ssl
import struct
import subprocess
import tempfile
import urllib.parse

import pytest

import tvsys
from tvsys import Controller, free_port, make_root, wait, wait_until

from test_companion import frame, read_frame, recv_exact, rsa_pair


def openssl(args, data):
    return subprocess.run(["openssl", "pkeyutl"] + args + ["-pkeyopt", "rsa_padding_mode:pkcs1"], input=data,
                          capture_output=True, check=True).stdout


class PyHub:
    """The hub's side of the handshake, written from the frame descriptions."""

    def __init__(self, d):
        self.dir = d
        self.cert = os.path.join(d, "hub.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=pyhub",
                        "-keyout", self.cert, "-out", self.cert, "-days", "1"], check=True, capture_output=True)
        self.priv, self.pub = rsa_pair(d)
        self.port = free_port()
        self.ls = socket.socket()
        self.ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.ls.bind(("127.0.0.1", self.port))
        self.ls.listen(4)
        self.ls.settimeout(120)
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(self.cert)

    def accept(self):
        conn, _ = self.ls.accept()
        s = self.ctx.wrap_socket(conn, server_side=True)
        s.settimeout(60)
        return s

    def pair(self, s, unit_accepts):
        cmd, hello = read_frame(s)
        assert cmd == 2
        flag, client_id, identity, version = hello.rstrip(b"\0").decode().split("\t")
        assert (flag, client_id, version) == ("0", "", "1.82") and "'ModuleName':" in identity
        s.sendall(frame(3, b"\0"))  # a pairing starts
        stored = self.pub.replace("\n", "|")
        s.sendall(frame(4, ("$PYHUB0000000000000001\t{'ModuleName':'PyHub'}\t1.82\t%s" % stored).encode() + b"\0"))
        unit_accepts()
        while True:
            cmd, payload = read_frame(s)
            if cmd != 3:
                break
            s.sendall(frame(3, b"\0"))
        assert cmd == 5
        unit_key = payload.rstrip(b"\0").decode().replace("|", "\n")
        key_file = os.path.join(self.dir, "unit.pub")
        with open(key_file, "w") as f:
            f.write(unit_key)
        challenge = secrets.token_bytes(100)
        cipher = openssl(["-encrypt", "-pubin", "-inkey", key_file], challenge)
        assert len(cipher) == 128
        s.sendall(frame(6, cipher + b"{'ModuleName':'PyHub'}\t1.82\0"))
        cmd, answer = read_frame(s)
        assert cmd == 7 and answer == challenge + b"\0" * 28
        s.sendall(frame(1, b"12\0"))
        cmd, theirs = read_frame(s)
        assert cmd == 8 and len(theirs) == 128
        s.sendall(frame(9, openssl(["-decrypt", "-inkey", self.priv], theirs).ljust(128, b"\0")))
        cmd, status = read_frame(s)
        assert (cmd, status) == (1, b"12\0")

    @staticmethod
    def request(s, kind, body, level=100, language="en", send_body=True):
        s.sendall(struct.pack("<iiiii", kind, len(body), level, 0, 0) + language.encode().ljust(64, b"\0"))
        if send_body:
            s.sendall(body)

    @staticmethod
    def replies(s):
        out = []
        while True:
            kind, length, _, status, more = struct.unpack("<iiiii", recv_exact(s, 20))
            mime = recv_exact(s, 64).split(b"\0")[0].decode()
            out.append((kind, status, more, mime, recv_exact(s, length) if length else b""))
            if not more:
                return out


SMUGGLED = b'{EDIT COMPANIONSERVER(9){Identifier="SMUGGLED";}}'


def smuggling(size):
    """A request text of size bytes that holds, in its first bytes, a whole request of its own
    (kind 2 at level 100, its text padded with NULs) and then zero headers (pings): a reader that
    stops after the outer header takes it for two more requests and some pings."""
    inner = SMUGGLED
    while (size - 84 - len(inner)) % 84:
        inner += b"\0"
    head = struct.pack("<iiiii", 2, len(inner), 100, 0, 0) + b"en".ljust(64, b"\0")
    body = head + inner
    return body + b"\0" * (size - len(body))


@pytest.fixture(scope="module")
def paired():
    root = make_root()
    c = Controller(root)
    c.wait_ready()
    sid = c.login("config", "tv-config")
    with tempfile.TemporaryDirectory() as d:
        hub = PyHub(d)
        idx = tvsys.new(c, '{NEW COMPANIONCLIENT{ServerUrl="127.0.0.1";ServerPort=%d;VerboseFlags=1;}}' % hub.port, sid)
        assert tvsys.codes(tvsys.write(c, '{CMD COMPANIONCLIENT(%d){Cmd="RUN";}}' % idx, sid)) == [0]
        s = hub.accept()

        def accept():
            wait(lambda: int(tvsys.read(c, "COMPANIONCLIENT{i=%d;Status;}" % idx, sid)[0]["Status"]) == 6, 30)
            assert tvsys.codes(tvsys.write(c, '{CMD COMPANIONCLIENT(%d){Cmd="PAIRING_ACCEPTED";}}' % idx, sid)) == [0]
        try:
            hub.pair(s, accept)
            wait(lambda: int(tvsys.read(c, "COMPANIONCLIENT{i=%d;Status;}" % idx, sid)[0]["Status"]) == 10, 30)
            (row,) = tvsys.read(c, "COMPANIONCLIENT{i=%d;ClientId;ServerInfo;}" % idx, sid)
            assert row["ClientId"] == "$PYHUB0000000000000001" and "PyHub" in row["ServerInfo"]
            yield c, s, root
        finally:
            s.close()
            c.stop()


def test_request_limits_and_pings(paired):
    c, s, _ = paired
    # Pings and kinds the unit does not know get no answer; the next request is served as usual.
    PyHub.request(s, 0, b"")
    PyHub.request(s, 6, b"")
    PyHub.request(s, 1, b"x" * 10241)
    assert PyHub.replies(s) == [(1, 400, 0, "", b"")]
    PyHub.request(s, 1, b"", send_body=False)
    assert PyHub.replies(s) == [(1, 400, 0, "", b"")]
    PyHub.request(s, 5, b"f" * 255)
    assert PyHub.replies(s) == [(5, 400, 0, "", b"")]
    query = urllib.parse.quote("SYSTEM{i=1;ModuleName;}").encode()
    # The longest request passes the link's limit and goes to the bank, whatever the bank says.
    PyHub.request(s, 1, query + b"+" * (10240 - len(query)))
    [(kind, _, more, _, _)] = PyHub.replies(s)
    assert (kind, more) == (1, 0)
    PyHub.request(s, 1, query)
    [(kind, status, more, _, body)] = PyHub.replies(s)
    assert (kind, status, more) == (1, 200, 0) and b"ModuleName" in body
    # The long request above was logged decoded too (its "+" as spaces): wait for this one's line.
    wait_until(lambda: any(line.endswith("Decoded request: SYSTEM{i=1;ModuleName;}") for line in list(c.log)), 60,
               "the decoded request", alive=c.proc)
    assert sum("SSL webrequest too big" in line for line in list(c.log)) == 1
    assert sum("SSL webrequest too small" in line for line in list(c.log)) == 1


def test_a_request_text_is_never_read_as_a_header(paired):
    """Request texts that hold a whole request of their own at level 100: whether the unit takes
    the text or refuses it, it reads all of it, and the hidden write never runs."""
    c, s, _ = paired
    query = urllib.parse.quote("SYSTEM{i=1;ModuleName;}").encode()
    cases = [
        (2, 10256, [(2, 400, 0, "", b"")]),  # over the limit: refused
        (5, 260, [(5, 400, 0, "", b"")]),    # a file name over its limit
        (7, 176, []),                        # a kind the unit does not know: no answer
        (2, 10240, None),                    # at the limit: one answer, the bank's to the whole text
    ]
    for kind, size, expected in cases:
        PyHub.request(s, kind, smuggling(size), level=25)
        if expected:
            assert PyHub.replies(s) == expected, (kind, size)
        elif expected is None:
            [(got, _, more, _, _)] = PyHub.replies(s)
            assert (got, more) == (1, 0)
        # The next answer on the link is the one to the next request.
        PyHub.request(s, 1, query)
        [(got, status, more, _, body)] = PyHub.replies(s)
        assert (got, status, more) == (1, 200, 0) and b"ModuleName" in body, (kind, size, body)
    (row,) = tvsys.read(c, "COMPANIONSERVER{i=9;Identifier;}", c.login("config", "tv-config"))
    assert row["Identifier"] == "CompanionServer9"


def test_files_stay_inside_the_files_folder_and_backups_need_the_top_level(paired):
    c, s, root = paired
    files = os.path.join(root, "usr/local/www/default/files")
    os.makedirs(os.path.join(files, "backup"), exist_ok=True)
    with open(os.path.join(files, "backup/b.tar.gz"), "wb") as f:
        f.write(b"secret backup")
    with open(os.path.join(files, "plain.txt"), "w") as f:
        f.write("hello")
    PyHub.request(s, 5, b"plain.txt?x=1")
    assert PyHub.replies(s) == [(5, 200, 0, "text/plain", b"hello")]
    PyHub.request(s, 5, b"%2E%2E/%2E%2E/www/default/files/plain.txt")
    assert PyHub.replies(s)[0][1] == 404
    PyHub.request(s, 5, b"backup/b.tar.gz", level=50)
    assert PyHub.replies(s)[0][1] == 404
    PyHub.request(s, 5, b"backup/b.tar.gz", level=100)
    assert PyHub.replies(s)[0][1:3] == (200, 0)


def test_data_log_requests_reach_the_socket_in_the_form_without_cgi_lines(paired):
    c, s, root = paired
    text = "DATALOG{lv=[1];StartEpoch=MIN;EndEpoch=MAX;}"
    direct = b"".join(tvsys.log_ask(os.path.join(root, "tmp/DataLog_socket"), text))
    assert b"\r\n\r\n" in direct
    PyHub.request(s, 3, urllib.parse.quote(text).encode())
    replies = PyHub.replies(s)
    assert all(r[:2] == (3, 200) for r in replies) and replies[-1][2] == 0
    body = b"".join(r[4] for r in replies)
    assert body.strip(b"\0") and b"\r\n\r\n" not in body
    assert body.strip(b"\0") in direct
