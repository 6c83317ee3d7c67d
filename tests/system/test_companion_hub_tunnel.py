"""A hub whose paired unit is played by Python (ssl and the openssl program for the RSA steps): what a
local program writes into the hub's tunnel socket, and what of it reaches the unit over the link."""

import os
import secrets
import socket
import ssl
import struct
import tempfile
import threading

import pytest

import tvsys
from tvsys import wait

from test_companion import Unit, frame, query, read_frame, recv_exact, rsa_pair, server_row, tunnel
from test_companion_client import openssl, smuggling


class PyUnit:
    """The unit's side of the pairing and of the tunnel, written from the frame descriptions. Every
    tunnel request it reads is kept; each is answered with one reply naming what it got."""

    def __init__(self, d, port):
        self.dir = d
        self.priv, self.pub = rsa_pair(d)
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        self.s = ctx.wrap_socket(wait(lambda: self.connect(port), 30))
        self.seen = []
        self.lock = threading.Lock()

    @staticmethod
    def connect(port):
        """A connection to the hub's listener, None while it does not listen yet."""
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=60)
        except ConnectionRefusedError:
            return None

    def pair(self, hub_decides):
        s = self.s
        s.sendall(frame(2, b"0\t\t{'ModuleName':'PyUnit'}\t1.82\0"))
        cmd, _ = read_frame(s)
        assert cmd == 3  # a pairing starts
        hub_decides()
        while cmd == 3:
            cmd, payload = read_frame(s)
        assert cmd == 4
        _, _, _, hub_key = payload.rstrip(b"\0").decode().split("\t")
        hub_pub = os.path.join(self.dir, "hub.pub")
        with open(hub_pub, "w") as f:
            f.write(hub_key.replace("|", "\n"))
        s.sendall(frame(5, self.pub.replace("\n", "|").encode() + b"\0"))
        cmd, payload = read_frame(s)
        assert cmd == 6
        plain = openssl(["-decrypt", "-inkey", self.priv], payload[:128])
        s.sendall(frame(7, plain.ljust(128, b"\0")))
        assert read_frame(s) == (1, b"12\0")
        challenge = secrets.token_bytes(100)
        s.sendall(frame(8, openssl(["-encrypt", "-pubin", "-inkey", hub_pub], challenge)))
        cmd, answer = read_frame(s)
        assert cmd == 9 and answer[:100] == challenge
        s.sendall(frame(1, b"12\0"))

    def serve(self):
        s = self.s
        s.settimeout(None)
        while True:
            head = recv_exact(s, 84)
            if head is None:
                return
            kind, length, level, _, _ = struct.unpack("<iiiii", head[:20])
            if kind == 0:
                continue  # the hub's ping
            body = recv_exact(s, length) if length > 0 else b""
            with self.lock:
                self.seen.append((kind, level, body))
            answer = b"kind=%d level=%d length=%d" % (kind, level, length)
            s.sendall(struct.pack("<iiiii", kind, len(answer), 0, 200, 0) + b"\0" * 64 + answer)

    def requests(self):
        with self.lock:
            return list(self.seen)


@pytest.fixture(scope="module")
def hub_and_pyunit():
    hub = Unit()
    try:
        port = tvsys.free_port()
        assert hub.codes("{EDIT COMPANION(1){Port=%d;}}" % port) == [0]
        assert hub.codes('{CMD COMPANION(1){Cmd="INVITE";}}') == [0]
        wait(lambda: int(hub.read("COMPANION{i=1;Status;}")[0]["Status"]) == 2, 30)
        with tempfile.TemporaryDirectory() as d:
            unit = PyUnit(d, port)
            slot = []

            def decide():
                (row,) = wait(lambda: server_row(hub, 3), 60)
                slot.append(int(row["i"]))
                assert hub.codes('{CMD COMPANIONSERVER(%d){Cmd="PAIRING_REQUESTED";}}' % slot[0]) == [0]
            unit.pair(decide)
            wait(lambda: server_row(hub, 10), 30)
            wait(lambda: os.path.exists(os.path.join(hub.root, "tmp/comptunnel%02d" % slot[0])), 30)
            server = threading.Thread(target=unit.serve, daemon=True)
            server.start()
            try:
                yield hub, unit, slot[0]
            finally:
                unit.s.close()
    finally:
        hub.stop()


def test_an_oversized_request_never_reaches_the_link(hub_and_pyunit):
    """A viewer's write request whose text is longer than the unit takes and holds a request of its
    own at level 100: the hub answers it, and the unit only ever sees the viewer's requests, whole,
    at the viewer's level."""
    hub, unit, slot = hub_and_pyunit
    view = hub.c.login("view", "tv-view")
    putpar = b"/streamer.fcgi?putpar="
    over = putpar + smuggling(10256)
    assert 41 + len(over) == 10319
    assert tunnel(hub, slot, view, over) == [(400, 0, "application/json", b"")]
    # Just under the limit the same kind of text goes through whole, as one request's text.
    under = smuggling(10240)
    assert tunnel(hub, slot, view, putpar + under) == [(200, 0, "application/json", b"kind=2 level=25 length=10240")]
    text = query("SYSTEM{i=1;ModuleName;}").encode()
    assert tunnel(hub, slot, view, b"/streamer.fcgi?query=" + text) == [
        (200, 0, "application/json", b"kind=1 level=25 length=%d" % len(text))]
    assert unit.requests() == [(2, 25, under), (1, 25, text)]
