"""The peers the controller talks to, each independent of its code: the board simulator, serial
lines of pseudo-terminals (socat), Modbus servers of pymodbus and the registers of slave 7, the
expansion-bus simulator and its IO module, SMTP servers (aiosmtpd), certificates (openssl) and
lighttpd."""

import contextlib
import json
import os
import socket
import subprocess
import time

from .common import PY, SRC, connects, fixture, free_port, stop, wait, wait_until


BOARDSIM = os.path.join(SRC, "tools", "boardsim")


class BoardSim:
    """tools/boardsim running below a root, with its control socket connected."""

    def __init__(self, root, args=()):
        self.root = root
        self.proc = subprocess.Popen([BOARDSIM, "--root", root] + list(args), stdout=subprocess.DEVNULL)
        sock_path = os.path.join(root, "run/boardsim.sock")
        link = os.path.join(root, "dev/ttymxc5")
        deadline = time.monotonic() + 10
        while not (os.path.exists(sock_path) and os.path.lexists(link)):
            assert self.proc.poll() is None, "boardsim ended at start"
            assert time.monotonic() < deadline, "boardsim did not come up"
            time.sleep(0.02)
        # The socket file appears at bind(), a moment before the simulator listens.
        while True:
            self.ctl = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            self.ctl.settimeout(5)
            try:
                self.ctl.connect(sock_path)
                break
            except ConnectionRefusedError:
                self.ctl.close()
                assert time.monotonic() < deadline, "boardsim does not accept connections"
                time.sleep(0.02)
        self.ctl_file = self.ctl.makefile("rwb")

    def cmd(self, line):
        """One control line; returns the raw answer ("ok ..." or "error ...")."""
        self.ctl_file.write(line.encode() + b"\n")
        self.ctl_file.flush()
        reply = self.ctl_file.readline().decode().strip()
        assert reply, "control socket closed"
        return reply

    def get(self, what):
        reply = self.cmd("get " + what)
        assert reply.startswith("ok "), reply
        return json.loads(reply[3:])

    def close(self):
        self.ctl.close()
        stop(self.proc, 5)


class PtyLine:
    """A serial line of two pseudo-terminals joined by socat: the program's port (a name below the
    root's /dev) and the far end, at self.line below the root, for a peer to open."""

    def __init__(self, root, port, far):
        dev = os.path.join(root, "dev")
        os.makedirs(dev, exist_ok=True)
        self.line = os.path.join(root, far)
        self.proc = subprocess.Popen(["socat", "pty,raw,echo=0,link=%s/%s" % (dev, port),
                                      "pty,raw,echo=0,link=%s" % self.line],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: os.path.exists(self.line) and os.path.exists(os.path.join(dev, port)), 10, "pty pair")

    def close(self):
        stop(self.proc)


def need_pymodbus():
    """Skips the calling test or fixture where the servers' python3-pymodbus is missing."""
    import pytest
    if subprocess.run([PY, "-c", "import pymodbus"]).returncode != 0:
        pytest.skip("python3-pymodbus is not installed")


# The head of a server script that writes what it holds to a status file: report(path, held)
# rewrites the file from held() every 0.2 s in a thread of its own, replacing it whole so that a
# reader never sees half a file.
SERVER_REPORT = r"""
import json, os, threading, time
def report(path, held):
    def loop():
        while True:
            with open(path + ".tmp", "w") as f:
                json.dump(held(), f)
            os.replace(path + ".tmp", path)
            time.sleep(0.2)
    threading.Thread(target=loop, daemon=True).start()
"""


class ModbusServer:
    """A server script run by python3 -c, started (and started again) by start() with its
    arguments. It is ready once it listens on 127.0.0.1 at port, where a port is given, and once
    its status file exists, where one is given (the file is removed first, so a server started
    again must write it anew)."""

    def __init__(self, script, port=None, status=None):
        self.script, self.port, self.status = script, port, status
        self.proc = None

    def start(self, *args):
        if self.status and os.path.exists(self.status):
            os.remove(self.status)
        self.proc = subprocess.Popen([PY, "-c", self.script] + [str(a) for a in args],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.port:
            wait_until(lambda: connects(socket.AF_INET, ("127.0.0.1", self.port)), 30, "Modbus TCP server",
                       alive=self.proc)
        if self.status:
            wait_until(lambda: os.path.exists(self.status), 20, "Modbus server", alive=self.proc)
        return self

    def held(self):
        """What the server last wrote to its status file."""
        with open(self.status) as f:
            return json.load(f)

    def close(self):
        if self.proc:
            stop(self.proc)


# The part of a server script that makes the registers of slave 7 (after SERVER_REPORT and the
# pymodbus datastore imports, with status the path of its status file): the datastore slave.
SLAVE7 = r"""
hr = ModbusSequentialDataBlock(0, [1234] + [0] * 31)
ir = ModbusSequentialDataBlock(0, [0, 0, 0xFFFF, 0xFFF0] + [0] * 12)   # -16 as a big-endian 32-bit int
co = ModbusSequentialDataBlock(0, [0, 0, 0, 1] + [0] * 12)
di = ModbusSequentialDataBlock(0, [0, 1] + [0] * 14)
slave = ModbusSlaveContext(hr=hr, ir=ir, co=co, di=di, zero_mode=True)
report(status, lambda: {"hr": hr.getValues(0, 32), "co": [int(bool(x)) for x in co.getValues(0, 16)]})
"""


# (values of the row, IO channel value expected from the registers of SLAVE7)
SLAVE7_READS = [
    ("FunctionCode=3;RegAddress=0;RegType=5;Scale=10;UpdateSetting=1;", 123.4),
    ("FunctionCode=4;RegAddress=2;RegType=11;UpdateSetting=2;", -16),
    ("FunctionCode=1;RegAddress=3;UpdateSetting=1;", 1),
    ("FunctionCode=2;RegAddress=1;UpdateSetting=3;", 1),
]


class Slave7Registers:
    """Registers of every kind on the running Type 8 unit, shown at work against SLAVE7 (held()
    gives what the server holds): the reads of SLAVE7_READS into their input IO channels (regs,
    chans; expected is what the channels then read), two writes of what their output IO channels
    hold (32 bits into two registers at every due time, and a coil), and a write-on-change register
    (target) that the application PASS_ON (app, left running) feeds from the first read."""

    def __init__(self, bench, unit, held):
        self.regs = [bench.new("MODBUSREGDEF", "ParentIOUnit=%d;Direction=1;%s" % (unit, values))
                     for values, _ in SLAVE7_READS]
        self.chans = [bench.read("MODBUSREGDEF{i=%d;SiblingIOChn;}" % r)[0]["SiblingIOChn"] for r in self.regs]
        self.listed = "[%s]" % ",".join(map(str, self.chans))
        assert [row["Direction"] for row in bench.read("IOCHANNEL{i=%s;Direction;}" % self.listed)] == [1, 1, 1, 1]
        self.expected = [{"i": c, "Value": v} for c, (_, v) in zip(self.chans, SLAVE7_READS)]
        wait(lambda: bench.read("IOCHANNEL{i=%s;Value;}" % self.listed) == self.expected)

        for values, value in (("FunctionCode=16;RegAddress=20;RegType=11;Scale=2;", -2.5),
                              ("FunctionCode=5;RegAddress=4;", 1)):
            reg = bench.new("MODBUSREGDEF", "ParentIOUnit=%d;Direction=2;UpdateSetting=1;%s" % (unit, values))
            chan = bench.read("MODBUSREGDEF{i=%d;SiblingIOChn;}" % reg)[0]["SiblingIOChn"]
            assert bench.codes("{EDIT IOCHANNEL(%d){Value=%s;}}" % (chan, value)) == [0]
        wait(lambda: held()["hr"][20:22] == [0xFFFF, 0xFFFB] and held()["co"][4] == 1)

        self.target = bench.new("MODBUSREGDEF", "ParentIOUnit=%d;FunctionCode=6;RegAddress=10;RegType=5;"
                                                "Direction=3;UpdateSetting=1;" % unit)
        out = bench.read("MODBUSREGDEF{i=%d;SiblingIOChn;}" % self.target)[0]["SiblingIOChn"]
        assert bench.read("IOCHANNEL{i=%d;Direction;}" % out) == [{"i": out, "Direction": 0}]
        self.app = bench.pass_on(self.chans[0], out)
        wait(lambda: held()["hr"][10] == 123)


ZEBSIM = os.path.join(SRC, "tools", "zebsim")


def zeb_io_module(decimals=False):
    """The definition of an IO module of type 4450 that the simulator's default modules fit
    (tests/fixtures/devices/iomodule.zeb): In1 from bytes 1 and 2, In2 from byte 3, acknowledged
    with Out1 and a 7. With decimals, Out1 and In1 carry display formats (DEC1, DEC2)."""
    text = "\n" + fixture("devices/iomodule.zeb")
    return text if decimals else text.replace(" DEC1 ;", " ;").replace(" DEC2 ;", " ;")


class ZebSim:
    """tools/zebsim below a root with its control socket connected; args go to the simulator
    (without any, its two default modules: 1001 in segment 1 sending 01 00 64 07 and 1002 in
    segment 2 sending 02 00 c8 09)."""

    def __init__(self, root, args=(), timeout=5):
        """timeout: how long a control command may wait for its answer."""
        self.proc = subprocess.Popen([ZEBSIM, "--root", root] + list(args), stdout=subprocess.DEVNULL)
        path = os.path.join(root, "run/zebsim.sock")
        link = os.path.join(root, "dev/ttymxc4")
        # The socket file appears at bind(), a moment before the simulator listens.
        self.sock = None

        def connected():
            if not (os.path.exists(path) and os.path.lexists(link)):
                return False
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
            except ConnectionRefusedError:
                s.close()
                return False
            self.sock = s
            return True
        wait_until(connected, 10, "zebsim", alive=self.proc)
        self.sock.settimeout(timeout)
        self.f = self.sock.makefile("rwb")

    def cmd(self, line):
        """One control line, asserted to succeed; the JSON it answers, or None."""
        self.f.write(line.encode() + b"\n")
        self.f.flush()
        reply = self.f.readline().decode().strip()
        assert reply.startswith("ok"), reply
        return json.loads(reply[3:]) if len(reply) > 3 else None

    def close(self):
        self.sock.close()
        stop(self.proc)


def smtp_server(handler, port=None, **kwargs):
    """aiosmtpd started on 127.0.0.1 (at a free port unless one is given) with the handler; kwargs
    go to its Controller (tls_context, authenticator, ...). The caller stops it."""
    from aiosmtpd.controller import Controller as SmtpController
    server = SmtpController(handler, hostname="127.0.0.1", port=port or free_port(), ready_timeout=10, **kwargs)
    server.start()
    return server


class SmtpSink:
    """aiosmtpd on 127.0.0.1 at a free port (self.port); the mails it took, parsed, in self.mails."""

    def __init__(self):
        self.mails = []
        self.server = smtp_server(self)
        self.port = self.server.port

    async def handle_DATA(self, server, session, envelope):
        import email
        import email.policy
        self.mails.append(email.message_from_bytes(envelope.original_content, policy=email.policy.default))
        return "250 Message accepted"

    def close(self):
        self.server.stop()


class RecordingSink:
    """An SMTP handler that keeps every accepted mail as a dict (from, to, content, tls, login). It
    refuses recipients whose local part begins with "refused" (550) and, for now, those that begin
    with one of deferred (451). While hold is set, a mail's DATA is answered only once hold is
    cleared (and then refused); attempts counts the DATA phases begun."""

    def __init__(self, deferred=()):
        self.deferred = tuple(deferred)
        self.mails = []
        self.attempts = 0
        self.hold = False

    async def handle_RCPT(self, server, session, envelope, address, options):
        if address.startswith("refused"):
            return "550 5.1.1 No such user"
        if self.deferred and address.startswith(self.deferred):
            return "451 4.3.0 Try again later"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        import asyncio
        self.attempts += 1
        if self.hold:
            for _ in range(1200):
                if not self.hold:
                    break
                await asyncio.sleep(0.05)
            return "451 4.3.0 Interrupted"
        self.mails.append({"from": envelope.mail_from, "to": list(envelope.rcpt_tos),
                           "content": envelope.original_content,
                           "tls": server.transport.get_extra_info("ssl_object") is not None,
                           "login": session.auth_data if session.authenticated else None})
        return "250 Message accepted"


def check_login(server, session, envelope, mechanism, data):
    """The SMTP servers' authenticator: one user, alarm with the password s3cret."""
    from aiosmtpd.smtp import AuthResult
    ok = data.login == b"alarm" and data.password == b"s3cret"
    return AuthResult(success=ok, handled=False, auth_data=data.login)


def self_signed_cert(folder):
    """A certificate for 127.0.0.1 and localhost made by openssl in folder: a server TLS context
    that holds it, and its SHA-1 fingerprint as openssl prints it (hex pairs with colons)."""
    import ssl
    key, crt = os.path.join(folder, "key.pem"), os.path.join(folder, "cert.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
                    "-subj", "/CN=localhost", "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost",
                    "-keyout", key, "-out", crt], check=True, capture_output=True, timeout=60)
    fp = subprocess.run(["openssl", "x509", "-in", crt, "-noout", "-fingerprint", "-sha1"],
                        check=True, capture_output=True, text=True, timeout=30).stdout
    ctx = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    ctx.load_cert_chain(crt, key)
    return ctx, fp.strip().split("=", 1)[1]


def start_lighttpd(root, port):
    """Starts the root's lighttpd (its modules and the authentication module from the root, which
    finds the parameter-bank socket below the root) and waits until it takes connections on port."""
    env = dict(os.environ, TORVANE_RT="0", TORVANE_ROOT=root)
    env.pop("TORVANE_LOG_STDOUT", None)
    server = subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-m", os.path.join(root, "usr/local/lib/lighttpd"), "-f",
                               os.path.join(root, "usr/local/etc/lighttpd/lighttpd.conf")],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    wait_until(lambda: connects(socket.AF_INET, ("127.0.0.1", port)), 20, "lighttpd", server)
    return server


@contextlib.contextmanager
def lighttpd(root, port):
    """The root's lighttpd, as start_lighttpd starts it, stopped afterwards."""
    server = start_lighttpd(root, port)
    try:
        yield server
    finally:
        stop(server)
