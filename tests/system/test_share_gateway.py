"""The share gateway on its own, run as a CGI program against a stand-in parameter bank written
from the message layout: what it sends for a request URI, and how it answers the bank's replies and
its own refusals."""

import os
import shutil
import socket
import struct
import subprocess
import tempfile
import threading

import pytest

import tvsys

GATEWAY = os.path.join(tvsys.BIN, "torvane_share_fcgi")


class FakeBank:
    """Answers every request on the root's parameter-bank socket with self.reply(body), a pair
    (status, reply body) or None to close without a reply; records (type, body) of each request."""

    def __init__(self, root):
        os.makedirs(os.path.join(root, "tmp"), exist_ok=True)
        self.path = os.path.join(root, tvsys.PB_SOCKET)
        self.requests = []
        self.reply = lambda body: (200, b"Status: 200\r\n\r\nok\0")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(4)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while len(data) < 64 or len(data) < 64 + struct.unpack_from("<I", data, 4)[0]:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                magic, length, rtype = struct.unpack_from("<III", data)
                assert magic == tvsys.PB_MAGIC
                body = data[64:64 + length]
                self.requests.append((rtype, body))
                answer = self.reply(body)
                if answer is None:
                    continue
                status, reply = answer
                conn.sendall(struct.pack("<III52x", tvsys.PB_MAGIC, len(reply) + 64, status) + reply)

    def close(self):
        self.sock.close()


@pytest.fixture
def bank():
    root = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
    b = FakeBank(root)
    b.root = root
    yield b
    b.close()
    shutil.rmtree(root, ignore_errors=True)


def gateway(bank, uri, share_path=True):
    """One request through the gateway as lighttpd hands it over: the program runs as a FastCGI
    server on a socket of its own (given as its standard input), cgi-fcgi is the web server."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TORVANE_ROOT": bank.root, "TORVANE_RT": "0"}
    for k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
        if k in os.environ:
            env[k] = os.environ[k]
    if share_path:
        env["FCGI_SHARE_PATH"] = "/share"
    path = os.path.join(bank.root, "tmp", "fcgi-share-%d.sock" % len(bank.requests))
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as listener:
        listener.bind(path)
        listener.listen(4)
        proc = subprocess.Popen([GATEWAY], env=env, stdin=listener.fileno(), stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
    try:
        cgi = {"PATH": env["PATH"], "REQUEST_METHOD": "GET"}
        if uri is not None:
            cgi["REQUEST_URI"] = uri
        r = subprocess.run(["cgi-fcgi", "-bind", "-connect", path], env=cgi, capture_output=True, timeout=60)
        return r.stdout
    finally:
        tvsys.stop(proc)
        os.unlink(path)


def error(status, text):
    return ("Status: %d\r\nCache-Control: no-cache, must-revalidate\r\nExpires: Sat, 01 Jan 2000 00:00:00 GMT\r\n"
            "Content-Type: text/html; charset=utf-8\r\n\r\nFcgi: %s!" % (status, text)).encode()


def test_request_text_and_the_answer_unchanged(bank):
    bank.reply = lambda body: (200, b"Status: 200\r\nContent-Type: text/plain\r\n\r\nT=1\r\n\0")
    assert gateway(bank, "/share/x.txt?v=196609&y=2&z") == b"Status: 200\r\nContent-Type: text/plain\r\n\r\nT=1\r\n"
    assert bank.requests == [(16, b"/share/x.txt?v=196609\0")]
    long = "/share/" + "a" * 193
    gateway(bank, long)
    assert bank.requests[-1] == (16, long[:128].encode() + b"\0")


@pytest.mark.parametrize("reply, status, text", [
    (lambda body: None, 500, "Internal error"),                                  # no reply at all
    (lambda body: (200, b"x" * 0x20001), 500, "Internal error"),                 # longer than the buffer
    (lambda body: (200, b""), 500, "Internal error"),                            # no body
])
def test_bank_failures(bank, reply, status, text):
    bank.reply = reply
    assert gateway(bank, "/share/x") == error(status, text)


def test_refusals_of_its_own(bank):
    assert gateway(bank, None) == error(400, "Argument REQUEST_URI is missing")
    assert gateway(bank, "/share/x", share_path=False) == error(500, "Setting SHARE_PATH is missing")
    assert bank.requests == []
