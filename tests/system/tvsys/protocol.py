"""The controller's messages as a peer writes them, from the message layout alone: the
parameter-bank socket's requests and replies, the login body and answer, the exact text of a
write answer, a request from another user, and the log sockets' chunked answers."""

import json
import os
import re
import socket
import struct

PB_MAGIC = 0x50424946
PB_SOCKET = "tmp/PBInterf_socket"  # below the root


def pb_header(length, rtype, credential=b"", address=b"", level=None):
    """Request header: magic, body length, type, credential (33), client address (16), three
    reserved bytes; the access-level word follows for types of 128 and more."""
    if isinstance(credential, str):
        credential = credential.encode()
    if isinstance(address, str):
        address = address.encode()
    h = struct.pack("<III33s16s3x", PB_MAGIC, length, rtype, credential, address)
    if rtype >= 128:
        h += struct.pack("<I", 0 if level is None else level)
    return h


class Reply:
    """One answer: status and body (the body as sent, terminating NUL included)."""

    def __init__(self, status, body):
        self.status = status
        self.body = body

    @property
    def text(self):
        """The body as text, without its terminating NUL (and NUL padding)."""
        return self.body.split(b"\0", 1)[0].decode()

    def json(self):
        return json.loads(self.text)

    def __repr__(self):
        return "Reply(%d, %r)" % (self.status, self.body[:200])


def pb_recv_reply(sock):
    """Reads one reply: a 64-byte header (magic, body length + 64, status, zeros) and its body."""
    data = b""
    while True:
        if len(data) >= 64:
            magic, length, status = struct.unpack_from("<III", data)
            assert magic == PB_MAGIC, data[:64]
            if len(data) >= max(length, 64):
                break
        chunk = sock.recv(1 << 20)
        if not chunk:
            break
        data += chunk
    assert len(data) >= 64, "short reply: %r" % data
    magic, length, status = struct.unpack_from("<III", data)
    assert data[12:64] == bytes(52), "reply header carries more than magic, length and status"
    body = data[64:]
    assert len(body) == max(length - 64, 0), (length, len(body))
    return Reply(status, body)


def pb_exchange(path, raw, timeout=30):
    """Connects to the socket at path, sends raw bytes and reads one reply."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(timeout)
        s.connect(path)
        s.sendall(raw)
        return pb_recv_reply(s)


def pb_request(path, rtype, body=b"", credential=b"", address="127.0.0.1", level=None, timeout=30):
    """One request; by default from 127.0.0.1, the address the logins of these helpers give, from
    which alone the main program honours their sessions."""
    if isinstance(body, str):
        body = body.encode()
    return pb_exchange(path, pb_header(len(body), rtype, credential, address, level) + body, timeout)


def login_body(name, password, address="127.0.0.1", language="en", browser="pytest"):
    """Login body: name (33), password (33), client address (16), language (10), browser text."""
    return (struct.pack("33s33s16s10s", name.encode(), password.encode(), address.encode(), language.encode())
            + browser.encode() + b"\0")


def parse_login_reply(body):
    """(session id, Permission, CanAckAlarm, LimitView) of a 48-byte login answer."""
    assert len(body) == 48, body
    sid = body[:32].decode()
    assert body[32:36] == bytes(4)
    return (sid,) + struct.unpack_from("<iii", body, 36)


def write_result(parse=0, verify=0, exec_=0, items=()):
    """The exact text of a write answer; items are (code,) or (code, index) for NEW items, or
    (code, index, identifier)."""
    parts = []
    for it in items:
        if len(it) == 1:
            parts.append('{\n"Code" :  %i\n}' % it)
        elif len(it) == 2:
            parts.append('{\n"Code" :  %i,\n"i" : %i\n}' % it)
        else:
            parts.append('{\n"Code" :  %i,\n"i" : %i,\n"Identifier" : "%s"\n}' % it)
    return ('{\n"ParseErrors" : %i,\n"VerifyErrors" : %i,\n"ExecErrors" : %i,\n"RESULT":\n[\n'
            % (parse, verify, exec_)) + ",\n".join(parts) + "\n]\n}\n"


def codes(answer):
    """The result code of every item of a write answer."""
    return [int(x) for x in re.findall(r'"Code" :  (-?\d+)', answer)]


def request_as_nobody(path, rtype, body=b"", credential=b"", address="127.0.0.1"):
    """Sends one request from a forked child that has dropped to the user nobody, keeping only the
    socket file's group as a supplementary group (the file is not open to others). Returns the
    Reply, or the text of the error that stopped the child (for example a refused connect)."""
    import pickle
    import pwd
    nobody = pwd.getpwnam("nobody")
    sock_gid = os.stat(path).st_gid
    # Let the child reach the socket: every folder above it must be searchable by its group
    # (which the child keeps) and by others.
    d = os.path.dirname(path)
    while d not in ("/", ""):
        mode = os.stat(d).st_mode
        if mode & 0o011 != 0o011:
            os.chmod(d, (mode & 0o7777) | 0o011)
        d = os.path.dirname(d)
    rfd, wfd = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.close(rfd)
            os.setgroups([sock_gid])
            os.setgid(nobody.pw_gid)
            os.setuid(nobody.pw_uid)
            try:
                r = pb_request(path, rtype, body, credential, address)
                out = (r.status, r.body)
            except Exception as e:  # noqa: BLE001 - reported to the parent
                out = repr(e)
            os.write(wfd, pickle.dumps(out))
        finally:
            os._exit(0)
    os.close(wfd)
    data = b""
    while True:
        chunk = os.read(rfd, 1 << 20)
        if not chunk:
            break
        data += chunk
    os.close(rfd)
    os.waitpid(pid, 0)
    out = pickle.loads(data)
    return Reply(*out) if isinstance(out, tuple) else out


def log_ask(path, text, budget=0x800000):
    """One request on a log socket: the chunks of the answer as they came."""
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(30)
        s.connect(path)
        body = text.encode() + b"\0"
        s.sendall(struct.pack("<III", len(body), budget, 0) + body)
        chunks = []
        while True:
            header = b""
            while len(header) < 12:
                part = s.recv(12 - len(header))
                assert part, "log socket closed inside a header"
                header += part
            length, _, flags = struct.unpack("<III", header)
            data = b""
            while len(data) < length:
                part = s.recv(length - len(data))
                assert part, "log socket closed inside a chunk"
                data += part
            chunks.append(data)
            if length == 0 or not flags & 0xff:
                return chunks
