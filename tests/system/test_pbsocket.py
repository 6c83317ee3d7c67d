"""The parameter-bank socket as any client sees it: a Python client, written from the message
layout alone, talks to the real server (tv_pbstub) over its Unix socket."""

import json
import os
import shutil
import socket
import stat
import struct
import subprocess
import tempfile
import time

import pytest

MAGIC = 0x50424946
BIN = os.environ.get("TV_BIN_DIR", "")
RECV_MS = 500


def header(length, rtype, credential=b"", address=b"", level=None):
    h = struct.pack("<III33s16s3x", MAGIC, length, rtype, credential, address)
    assert len(h) == 64
    if rtype >= 128:
        h += struct.pack("<I", 0 if level is None else level)
    return h


def recv_all(sock):
    data = b""
    while True:
        chunk = sock.recv(65536)
        if not chunk:
            return data
        data += chunk


def parse_reply(data):
    magic, length, status = struct.unpack_from("<III", data)
    assert magic == MAGIC
    assert data[12:64] == bytes(52)  # credential, address and reserved are zero in replies
    return length, status, data[64:]


@pytest.fixture(scope="module")
def server():
    root = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
    os.makedirs(os.path.join(root, "tmp"))
    env = dict(os.environ, TORVANE_ROOT=root, TORVANE_RT="0", TV_PB_RECV_MS=str(RECV_MS))
    proc = subprocess.Popen([os.path.join(BIN, "tv_pbstub"), "serve"], env=env,
                            stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "READY"
        yield {"root": root, "path": os.path.join(root, "tmp/PBInterf_socket"), "env": env, "proc": proc}
        assert proc.poll() is None, "the server ended"
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


def connect(server):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(server["path"])
    return s


def exchange(server, raw):
    with connect(server) as s:
        s.sendall(raw)
        return recv_all(s)


def read_request(server, body, rtype=1, **kw):
    length, status, rest = parse_reply(exchange(server, header(len(body), rtype, **kw) + body))
    assert status == 200
    assert length == 64 + len(rest)
    assert rest.endswith(b"\0")
    return json.loads(rest[:-1])


def test_socket_file_is_not_open_to_everyone(server):
    mode = stat.S_IMODE(os.stat(server["path"]).st_mode)
    assert mode == 0o660


def test_read_request_is_handed_over_with_the_callers_credentials(server):
    got = read_request(server, b"SYSTEM{i>0;ProcessId;}", credential=b"A" * 32, address=b"192.168.1.20")
    assert got["type"] == 1
    assert got["body"] == "SYSTEM{i>0;ProcessId;}"
    assert got["credential"] == "A" * 32
    assert got["address"] == "192.168.1.20"
    assert (got["pid"], got["uid"]) == (os.getpid(), os.getuid())


def test_long_header_carries_the_access_level_and_moves_the_body(server):
    got = read_request(server, b"CHANNEL{i>0;}", rtype=129, level=75)
    assert (got["type"], got["body"], got["level"]) == (129, "CHANNEL{i>0;}", 75)


def test_empty_request_and_empty_reply(server):
    assert read_request(server, b"")["body"] == ""
    length, status, rest = parse_reply(exchange(server, header(5, 1) + b"EMPTY"))
    assert (length, status, rest) == (64, 200, b"")


@pytest.mark.parametrize("raw", [
    b"GET / HTTP/1.0\r\n" + bytes(48),                     # not our magic
    header(10240 - 64 + 1, 1),                             # one byte over the buffer
    header(10240 - 68 + 1, 130, level=100),                # the same with the long header
    header(0xFFFFFFFF, 1),                                 # a length that would wrap
])
def test_refused_requests_get_the_bare_refusal_header(server, raw):
    assert exchange(server, raw) == struct.pack("<III", MAGIC, 0, 0) + bytes(52)


def test_largest_request_is_served(server):
    body = b"x" * (10240 - 68)
    assert read_request(server, body, rtype=129)["body"] == body.decode()


def test_no_close_client_reads_the_header_then_the_rest(server):
    out = subprocess.run([os.path.join(BIN, "tv_pbstub"), "nc-client", "BIG"], env=server["env"],
                         capture_output=True, text=True, timeout=30)
    assert out.returncode == 0, out.stdout + out.stderr
    assert out.stdout.strip() == "status=200 length=%d rest=%s" % (64 + 301, "b" * 300)


@pytest.mark.parametrize("stall", [b"", header(20, 1)[:30], header(20, 1) + b"half"])
def test_stalled_client_is_dropped_and_the_next_is_served(server, stall):
    with connect(server) as quiet:
        quiet.sendall(stall)
        t0 = time.monotonic()
        got = read_request(server, b"after")
        waited = time.monotonic() - t0
        assert got["body"] == "after"
        assert waited < RECV_MS / 1000 + 5
        # The stalled client got nothing and was closed.
        assert recv_all(quiet) == b""
