"""The hub's companion listener under a peer that connects and says nothing: other peers still
complete their TLS handshake and link, one address holds only a few handshakes at a time, and the
listener keeps its socket. The peers are Python's ssl module and plain sockets; the peers' time for
their handshake is set long, so that the idle connections are certainly still open while the
other peer links."""

import socket
import ssl
import struct

import tvsys
from tvsys import free_port, ready_controller, wait

FRAME_MAGIC = b"LSSC"
HOSTILE = 12        # idle connections from one address
PER_ADDRESS = 4     # handshakes the hub runs at once for one address


def frame(cmd, payload):
    return FRAME_MAGIC + struct.pack("<II", cmd, len(payload)) + payload


def recv_exact(s, n):
    data = b""
    while len(data) < n:
        chunk = s.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(s):
    head = recv_exact(s, 12)
    if head is None:
        return None, None
    assert head[:4] == FRAME_MAGIC
    cmd, length = struct.unpack("<II", head[4:])
    return cmd, recv_exact(s, length)


def client_context():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    return ctx


def hello(port, source, name):
    """A unit that is not paired yet, from the source address: the TLS handshake and its hello.
    The connection and the hub's first frame (command, payload)."""
    raw = socket.create_connection(("127.0.0.1", port), timeout=60, source_address=(source, 0))
    try:
        s = client_context().wrap_socket(raw)
    except BaseException:
        raw.close()
        raise
    try:
        s.sendall(frame(2, ("0\t\t{'ModuleName':'%s'}\t1.82" % name).encode() + b"\0"))
        return s, read_frame(s)
    except BaseException:
        s.close()
        raise


def closed_by_peer(s):
    """Whether the hub has closed this idle connection (without waiting)."""
    s.setblocking(False)
    try:
        return s.recv(1) == b""
    except BlockingIOError:
        return False
    except ConnectionError:
        return True


def server_rows(c, status):
    rows = tvsys.read(c, "COMPANIONSERVER{i>0;i;Status;ClientInfo;}", c.sid)
    return [r for r in rows if int(r["Status"]) == status]


def test_idle_connections_hold_neither_the_listener_nor_other_peers(monkeypatch):
    monkeypatch.setenv("TORVANE_COMPANION_HANDSHAKE_MS", "90000")
    with ready_controller(sid="config") as c:
        port = free_port()
        assert tvsys.codes(tvsys.write(c, "{EDIT COMPANION(1){Port=%d;}}" % port, c.sid)) == [0]
        assert tvsys.codes(tvsys.write(c, '{CMD COMPANION(1){Cmd="INVITE";}}', c.sid)) == [0]
        wait(lambda: any("Waiting for incoming connections..." in line for line in list(c.log)), 30)
        idle = [socket.create_connection(("127.0.0.1", port), timeout=10, source_address=("127.0.0.1", 0))
                for _ in range(HOSTILE)]
        try:
            # A unit from another address gets through the TLS handshake and is offered a pairing
            # (a keep-alive) while the idle connections wait before it.
            peer, (cmd, _) = hello(port, "127.0.0.2", "Peer")
            with peer:
                assert cmd == 3
                (row,) = wait(lambda: server_rows(c, 3), 30)
            assert "'ModuleName':'Peer'" in row["ClientInfo"] and "'ClientIp':'127.0.0.2'" in row["ClientInfo"]
            # The listener took the idle ones first: those past the bound of their address were
            # closed as they came, the others are still waiting for their TLS handshake.
            closed = [closed_by_peer(s) for s in idle]
            assert closed.count(False) == PER_ADDRESS and closed.count(True) == HOSTILE - PER_ADDRESS
            assert sum("127.0.0.1 refused: too many handshakes from this address" in line
                       for line in list(c.log)) == 1
        finally:
            for s in idle:
                s.close()
        # Their handshakes end with them, and the address may connect again.
        cmd, payload = wait(lambda: _try_hello(port, "127.0.0.1"), 60)
        assert cmd in (1, 3), (cmd, payload)
        # The listener never lost its socket.
        log = list(c.log)
        assert sum("Waiting for incoming connections..." in line for line in log) == 1
        assert not any("Could not accept client socket" in line or "Could not select listening socket" in line
                       for line in log)
        assert int(tvsys.read(c, "COMPANION{i=1;Status;}", c.sid)[0]["Status"]) == 2


def _try_hello(port, source):
    try:
        s, (cmd, payload) = hello(port, source, "Again")
    except (ssl.SSLError, ConnectionError, socket.timeout):
        return None
    s.close()
    return (cmd, payload) if cmd else None
