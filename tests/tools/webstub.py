#!/usr/bin/python3
"""Stand-ins for the main program's sockets as the web gateway programs see them, written from the
message layout alone: the parameter-bank socket (64-byte header, little-endian, then the body) and
a log-database socket (12-byte framing). Also a small FastCGI client for talking to a gateway
program's socket directly, the way the web server does.

Run alone (``webstub.py ROOT``) it serves the parameter-bank socket below ROOT until stopped."""
import os
import socket
import struct
import sys
import threading

MAGIC = 0x50424946
SESSION = "S" * 31 + "1"   # the one session the stub hands out
USERS = {"admin": "secret", "a bA": "pw"}


def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        part = conn.recv(n - len(data))
        if not part:
            raise EOFError("peer closed after %d of %d bytes" % (len(data), n))
        data += part
    return data


def cstr(raw):
    return raw.split(b"\0", 1)[0].decode("latin-1")


class UnixServer:
    """One request per connection, served one after the other on a thread."""

    def __init__(self, path):
        self.path = path
        if os.path.exists(path):
            os.unlink(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(16)
        self.sock.settimeout(0.2)
        self.stopping = False
        self.thread = threading.Thread(target=self._loop, daemon=True)
        self.thread.start()

    def _loop(self):
        while not self.stopping:
            try:
                conn, _ = self.sock.accept()
            except (socket.timeout, OSError):
                continue
            with conn:
                conn.settimeout(10)
                try:
                    self.serve(conn)
                except (EOFError, OSError):
                    pass

    def stop(self):
        self.stopping = True
        self.thread.join(5)
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)


class PBStub(UnixServer):
    """The parameter bank: logins of USERS get SESSION; reads and writes under it are answered
    with small JSON texts and recorded. on_write(request) runs while a write is being served."""

    def __init__(self, root, on_write=None):
        self.requests = []
        self.sessions = set()
        self.on_write = on_write
        self.permission = 100  # the level of the logged-in user
        super().__init__(os.path.join(root, "tmp/PBInterf_socket"))

    def serve(self, conn):
        raw = recv_exact(conn, 64)
        magic, length, rtype = struct.unpack_from("<III", raw)
        req = {"magic": magic, "length": length, "type": rtype,
               "credential": cstr(raw[12:45]), "client": cstr(raw[45:61]), "tail": raw[61:64]}
        if rtype >= 128:
            req["access"] = struct.unpack("<I", recv_exact(conn, 4))[0]
        req["body"] = recv_exact(conn, length) if length else b""
        self.requests.append(req)
        status, body = self.answer(req)
        conn.sendall(struct.pack("<III", MAGIC, len(body) + 64, status) + bytes(52) + body)

    def answer(self, req):
        rtype, sid, body = req["type"], req["credential"], req["body"]
        if rtype == 3:
            user, pw = cstr(body[0:33]), cstr(body[33:66])
            req["login"] = {"user": user, "password": pw, "client": cstr(body[66:82]),
                            "lang": cstr(body[82:92]), "agent": body[92:]}
            if USERS.get(user) != pw:
                return 401, bytes(48)
            self.sessions.add(SESSION)
            return 200, SESSION.encode() + struct.pack("<Iiii", 0, 100, 1, 0)
        if rtype == 4:
            self.sessions.discard(sid)
            return 200, b""
        if rtype == 5:
            return (200 if sid in self.sessions else 401), b""
        if rtype == 1:
            if sid not in self.sessions:
                return 401, b'{"ERRORMSG" : "Error"}'
            if body.startswith(b"USER{RequestingUser=1;"):
                return 200, b'{\n"USER":\n[\n{\n"Name" : "admin",\n"Permission" : %d\n}\n]\n}\n' % self.permission
            return 200, b'{\n"SYSTEM":\n[\n{\n"ProcessId" : 4242\n}\n]\n}\n'
        if rtype == 6:
            if sid not in self.sessions:
                return 400, b'{"ERRORMSG" : "Unknown put error!"}'
            if self.on_write:
                self.on_write(req)
            return 200, b'{"ParseErrors":0,"VerifyErrors":0,"ExecErrors":0,"RESULT":[{"Code":0}]}'
        return 400, b'{"ERRORMSG" : "Error"}'


class LogStub(UnixServer):
    """A log-database socket: answers each request text with `answer(text)` in two chunks."""

    def __init__(self, path, answer):
        self.requests = []
        self.answer = answer
        super().__init__(path)

    def serve(self, conn):
        length, capacity, _ = struct.unpack("<III", recv_exact(conn, 12))
        text = recv_exact(conn, length)
        self.requests.append({"text": text, "capacity": capacity})
        data = self.answer(text.rstrip(b"\0").decode())
        half = len(data) // 2
        for chunk, more in ((data[:half], 1), (data[half:], 1), (b"", 0)):
            conn.sendall(struct.pack("<III", len(chunk), capacity, more) + chunk)


# FastCGI client -------------------------------------------------------------------------------

def _record(rtype, content, request_id=1):
    return struct.pack(">BBHHBx", 1, rtype, request_id, len(content), 0) + content


def _pair(name, value):
    def size(n):
        return bytes([n]) if n < 128 else struct.pack(">I", n | 0x80000000)
    name, value = name.encode(), value.encode()
    return size(len(name)) + size(len(value)) + name + value


def fcgi_request(path, params, stdin=b"", timeout=20):
    """One responder request on a FastCGI socket. Returns (status, headers dict, body bytes)."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        out = _record(1, struct.pack(">HB5x", 1, 0))
        body = b"".join(_pair(k, v) for k, v in params.items())
        out += _record(4, body) + _record(4, b"")
        for i in range(0, len(stdin), 65535):
            out += _record(5, stdin[i:i + 65535])
        out += _record(5, b"")
        s.sendall(out)
        raw, data = b"", b""
        while True:
            part = s.recv(65536)
            if not part:
                break
            raw += part
        while len(raw) >= 8:
            _, rtype, _, clen, plen = struct.unpack(">BBHHB", raw[:7])
            if rtype == 6:
                data += raw[8:8 + clen]
            raw = raw[8 + clen + plen:]
    head, _, content = data.partition(b"\r\n\r\n")
    headers = {}
    for line in head.decode("latin-1").split("\r\n"):
        k, _, v = line.partition(":")
        headers.setdefault(k.strip().lower(), v.strip())
    status = int(headers.get("status", "200").split()[0])
    return status, headers, content


if __name__ == "__main__":
    stub = PBStub(sys.argv[1])
    try:
        threading.Event().wait()
    except KeyboardInterrupt:
        stub.stop()
