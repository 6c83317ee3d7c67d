#!/usr/bin/python3
"""Read requests per second over the real parameter-bank socket.

Runs tests/tools/pbreadsrv (build it with the release preset first:
`cmake --preset release && cmake --build --preset release --target tv_pbreadsrv`) in a throw-away
root and sends it read requests of the REPLYRES test type, one connection per request as every
client does, from one client at a time (the server answers one request at a time anyway).

    bench/pb_reads.py [--bin build/release/bin] [--seconds 3]
"""

import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import time

MAGIC = 0x50424946
HERE = os.path.dirname(os.path.abspath(__file__))

CASES = [
    # (rows in the bank, request, rows expected in the reply)
    (1, b"REPLYRES{i=1;Name;Value;}", 1),
    (4096, b"REPLYRES{i=1;Name;Value;}", 1),
    (4096, b"REPLYRES{i=1;Name;Note;Level;}", 1),
    (4096, b"REPLYRES{i>0;Name;Value;}", 4096),
    (4096, b"REPLYRES{i>0;Name;Note;Level;}", 4096),
]


def ask(path, body):
    """One read request (type 1); gives the reply text."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(path)
        s.sendall(struct.pack("<III33s16s3x", MAGIC, len(body), 1, b"B" * 32, b"127.0.0.1") + body)
        chunks = []
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            chunks.append(chunk)
    data = b"".join(chunks)
    magic, length, status = struct.unpack_from("<III", data)
    if magic != MAGIC or status != 200 or length != len(data):
        raise RuntimeError("bad reply: status %d, length %d of %d" % (status, length, len(data)))
    return data[64:data.index(b"\0", 64)]


class Server:
    def __init__(self, binary, rows):
        self.root = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
        env = dict(os.environ, TORVANE_ROOT=self.root, TORVANE_RT="0")
        self.proc = subprocess.Popen([binary, str(rows)], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        if self.proc.stdout.readline().strip() != "READY":
            self.close()
            raise RuntimeError("the server did not start")
        self.path = os.path.join(self.root, "tmp/PBInterf_socket")

    def close(self):
        self.proc.terminate()
        self.proc.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)


def run(path, body, rows, seconds):
    got = json.loads(ask(path, body))["REPLYRES"]  # warm up and check the answer once
    if len(got) != rows:
        raise RuntimeError("%s: %d rows, expected %d" % (body.decode(), len(got), rows))
    n = size = 0
    t0 = time.perf_counter()
    while True:
        size += len(ask(path, body))
        n += 1
        elapsed = time.perf_counter() - t0
        if elapsed >= seconds:
            return n / elapsed, size / n


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(HERE, "..", "build", "release", "bin"))
    ap.add_argument("--seconds", type=float, default=3.0)
    args = ap.parse_args()
    binary = os.path.join(args.bin, "tv_pbreadsrv")
    servers = {}
    try:
        print("%-6s %-34s %10s %12s" % ("bank", "request", "req/s", "reply bytes"))
        for bank_rows, body, rows in CASES:
            if bank_rows not in servers:
                servers[bank_rows] = Server(binary, bank_rows)
            rate, size = run(servers[bank_rows].path, body, rows, args.seconds)
            print("%-6d %-34s %10.1f %12d" % (bank_rows, body.decode(), rate, size))
    finally:
        for s in servers.values():
            s.close()


if __name__ == "__main__":
    main()
