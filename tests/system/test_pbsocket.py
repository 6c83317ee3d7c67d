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


def serve(program, *args):
    """Runs a socket server in a throw-away root until the module's tests are done."""
    root = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
    os.makedirs(os.path.join(root, "tmp"))
    env = dict(os.environ, TORVANE_ROOT=root, TORVANE_RT="0", TV_PB_RECV_MS=str(RECV_MS))
    proc = subprocess.Popen([os.path.join(BIN, program)] + list(args), env=env,
                            stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "READY"
        yield {"root": root, "path": os.path.join(root, "tmp/PBInterf_socket"), "env": env, "proc": proc}
        assert proc.poll() is None, "the server ended"
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def server():
    yield from serve("tv_pbstub", "serve")


ROWS = 4096


@pytest.fixture(scope="module")
def bank():
    """The read dispatcher and reply builder answering, over REPLYRES instances 1..ROWS: i, Name
    ("Unit <i>") and Value (i / 2) in memory; Note ("note <i>") and Level (i % 7) only in the
    database."""
    yield from serve("tv_pbreadsrv", str(ROWS))


def connect(server):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(server["path"])
    return s


def exchange(server, raw):
    with connect(server) as s:
        s.sendall(raw)
        return recv_all(s)


def read_request(server, body, rtype=1, status=200, **kw):
    length, got, rest = parse_reply(exchange(server, header(len(body), rtype, **kw) + body))
    assert got == status, rest
    assert length == 64 + len(rest)
    # The text ends at its NUL; fixed replies pad their body with zero bytes after it.
    assert b"\0" in rest
    return json.loads(rest[:rest.index(b"\0")])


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


def test_request_without_the_magic_gets_the_bare_refusal_header(server):
    assert exchange(server, b"GET / HTTP/1.0\r\n" + bytes(48)) == struct.pack("<III", MAGIC, 0, 0) + bytes(52)


TOO_LONG = b'{"ERRORMSG" : "Request too long!"}\0'


def send_and_read(server, raw):
    """Sends as much of raw as the server takes and reads its whole answer: a refused client may
    find the connection closed before it has sent everything."""
    with connect(server) as s:
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
        return data


@pytest.mark.parametrize("raw", [
    header(10240 - 64 + 1, 1),                             # one byte over the buffer, header alone
    header(10240 - 68 + 1, 130, level=100),                # the same with the long header
    header(0xFFFFFFFF, 1),                                 # a length that would wrap
    header(12000, 6) + b"{" + b"x" * 11999,                # a whole write of 12 000 bytes
    header(1 << 20, 6) + b"z" * (1 << 20),                 # more than the socket buffers hold
], ids=["one-over", "long-header", "wrapping", "write-12000", "write-1MiB"])
def test_overlong_requests_get_an_error_status_never_an_empty_success(server, raw):
    length, status, rest = parse_reply(send_and_read(server, raw))
    assert (length, status, rest) == (64 + len(TOO_LONG), 400, TOO_LONG)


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


def bank_rows(bank, request):
    return read_request(bank, request, credential=b"S" * 32, address=b"10.0.0.7")["REPLYRES"]


def test_read_is_answered_in_json_from_memory_and_database(bank):
    assert bank_rows(bank, b"REPLYRES{i<=2;Name;Value;Note;Level;}") == [
        {"i": 1, "Name": "Unit 1", "Value": 0.5, "Note": "note 1", "Level": 1},
        {"i": 2, "Name": "Unit 2", "Value": 1.0, "Note": "note 2", "Level": 2},
    ]
    assert bank_rows(bank, b"REPLYRES{i=4096;Note;}") == [{"i": 4096, "Note": "note 4096"}]
    assert bank_rows(bank, b"REPLYRES{i>4096;Name;}") == []


@pytest.mark.parametrize("request_text", [b"REPLYRES{i>0;Name;Value;}", b"REPLYRES{i>0;Name;Note;Level;}"])
def test_every_row_comes_back_in_order(bank, request_text):
    rows = bank_rows(bank, request_text)
    assert [r["i"] for r in rows] == list(range(1, ROWS + 1))
    assert all(r["Name"] == "Unit %d" % r["i"] for r in rows)
    if "Note" in rows[0]:
        assert all((r["Note"], r["Level"]) == ("note %d" % r["i"], r["i"] % 7) for r in rows)


@pytest.mark.parametrize("condition, wanted", [
    ('Note LIKE "note 12%"', lambda i: str(i).startswith("12")),
    ('Note LIKE "note _"', lambda i: i < 10),                      # _ is exactly one character
    ('Note LIKE "Note%"', lambda i: False),                        # case matters
    ('i>=100;i<200;Note LIKE "%7"', lambda i: 100 <= i < 200 and i % 10 == 7),  # with a memory condition
])
def test_like_on_a_database_column_filters_the_rows(bank, condition, wanted):
    rows = bank_rows(bank, b"REPLYRES{%s;Name;}" % condition.encode())
    assert [(r["Name"], r["Note"]) for r in rows] == \
        [("Unit %d" % i, "note %d" % i) for i in range(1, ROWS + 1) if wanted(i)]


@pytest.mark.parametrize("request_text, message", [
    (b"NOSUCH{i>0;Name;}", "Error"),                             # no type takes it
    (b"REPLYRES{i>0;Colour;}", "Unknown keyword 'Colour' "),     # the type's parser says why
    (b'REPLYRES{"x;}', "Unknown keyword '\"' "),                 # quoted tokens stay inside the string
    (b"REPLYRES{\\;}", "Unknown keyword '\\' "),
])
def test_refused_reads_answer_an_error_object(bank, request_text, message):
    assert read_request(bank, request_text, status=400) == {"ERRORMSG": message}
