"""Shared pieces of the system tests: where the tree and the programs are, and the board
simulator with its control socket."""

import contextlib
import json
import os
import re
import socket
import struct
import subprocess
import tempfile
import threading
import time

SRC = os.environ.get("TV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("TV_BIN_DIR", os.path.join(SRC, "build", "dev", "bin"))
FIXTURES = os.path.join(SRC, "tests", "fixtures")


def fixture(name):
    """The text of a file of tests/fixtures (shared with the unit tests), e.g. "devices/pump.def"."""
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return f.read()


BOARDSIM = os.path.join(SRC, "tools", "boardsim")
DEVROOT = os.path.join(SRC, "tools", "devroot")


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


# ---------------------------------------------------------------------------------------------
# Parameter-bank socket client, written from the message layout alone.

PB_MAGIC = 0x50424946
PB_SOCKET = "tmp/PBInterf_socket"  # below the root
MAIN = os.path.join(BIN, "torvane_main")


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


def pb_request(path, rtype, body=b"", credential=b"", address=b"", level=None, timeout=30):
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


def make_root(env=None):
    """A throw-away root with the development tree and an empty parameter database; env is the
    environment of tools/devroot (TV_WEB_PORT, TV_BIN_DIR)."""
    root = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
    subprocess.run([DEVROOT, root], check=True, stdout=subprocess.DEVNULL, env=env)
    db = os.path.join(root, "usr/local/var/pbank.sqlite3")
    if not os.path.exists(db):
        open(db, "a").close()
    return root


class Controller:
    """torvane_main running in a root (with the simulated board unless board=False); its output
    is collected in self.log."""

    started = []  # every controller of this test process; a failed test's report shows their logs

    def __init__(self, root, board=True, wrap=()):
        """wrap: a command line the program is started through (it must exec its last word)."""
        Controller.started.append(self)
        self.root = root
        self.sim = BoardSim(root) if board else None
        self.path = os.path.join(root, PB_SOCKET)
        self.log = []
        self.log_times = []  # arrival time (monotonic) of each line of self.log
        env = dict(os.environ, TORVANE_ROOT=root, TORVANE_RT="0", TORVANE_LOG_STDOUT="1")
        self.spawned = time.monotonic()  # before the program exists, so before any of its ticks
        self.proc = subprocess.Popen(list(wrap) + [MAIN], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True, bufsize=1, cwd=root)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.log_times.append(time.monotonic())
            self.log.append(line.rstrip("\n"))

    # Where a test must place something in the one-second cycle, it brackets the cycle's number
    # between two bounds that hold however late log lines arrive: a "Tick n" line that arrived
    # before a moment was written before it, and no tick is ever early.

    def tick_before(self, moment):
        """The number of the last "Tick n" line that arrived before the moment (the program was
        at that cycle or a later one then); 0 when none had arrived."""
        last = 0
        for t, line in zip(list(self.log_times), list(self.log)):
            if t > moment:
                break
            m = re.search(r"Tick (\d+)$", line)
            if m:
                last = int(m.group(1))
        return last

    def tick_ceiling(self, moment):
        """The highest cycle number the program can have reached by the moment: its tick generator
        posts the k-th tick no sooner than k - 1 s after it started, after the program was spawned,
        and the pre-measurement loop used up the first ones."""
        pre = next((int(m.group(1)) for line in list(self.log)
                    for m in [re.search(r"(?:Pre measure loop done|point\(s\)) after (\d+) ticks", line)] if m), 0)
        return int(moment - self.spawned) + 1 - pre

    def request(self, rtype, body=b"", credential=b"", address=b"", level=None, timeout=30):
        return pb_request(self.path, rtype, body, credential, address, level, timeout)

    def login(self, name, password, address="127.0.0.1", language="en"):
        """A session id for a web login, asserted to succeed."""
        r = self.request(3, login_body(name, password, address, language))
        assert r.status == 200, (r, name)
        return parse_login_reply(r.body)[0]

    def wait_ready(self, timeout=90):
        """Waits until logins are served. Requests that come in before the main loop runs wait
        for it (without a board the program starts its error mode after about 20 s), and logins
        are refused until it runs."""
        deadline = time.monotonic() + timeout
        while True:
            assert self.proc.poll() is None, "torvane_main ended:\n" + "\n".join(self.log[-40:])
            try:
                r = self.request(3, login_body("view", "tv-view"), timeout=max(1, deadline - time.monotonic()))
                if r.status == 200:
                    self.request(4, credential=parse_login_reply(r.body)[0])
                    return
            except (FileNotFoundError, ConnectionRefusedError, socket.timeout):
                pass
            assert time.monotonic() < deadline, "no login served:\n" + "\n".join(self.log[-40:])
            time.sleep(0.2)

    def stop(self):
        stop(self.proc, 15)
        if self.sim:
            self.sim.close()
            self.sim = None


class FakeClock:
    """The wall clock of a program started through wrap(): libfaketime shifts CLOCK_REALTIME by an
    offset read from a file on every call, and leaves the monotonic clock (ticks, time-outs) real.
    set_local() moves the program's clock to a local time of tz; the clock runs on from there."""

    LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketimeMT.so.1"

    def __init__(self, root, tz="Europe/Stockholm"):
        self.tz = tz
        self.path = os.path.join(root, "faketime.rc")
        self.offset = 0
        self._write()

    def _write(self):
        tmp = self.path + ".tmp"
        with open(tmp, "w") as f:
            f.write("%+.6f\n" % self.offset)
        os.replace(tmp, self.path)

    def wrap(self):
        return ["env", "LD_PRELOAD=" + self.LIB, "FAKETIME_TIMESTAMP_FILE=" + self.path, "FAKETIME_NO_CACHE=1",
                "FAKETIME_DONT_FAKE_MONOTONIC=1", "TZ=" + self.tz,
                "ASAN_OPTIONS=" + ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "verify_asan_link_order=0"]))]

    def epoch(self, *local):
        """Seconds since the epoch of a local time (year, month, day, hour, minute, second) in tz."""
        import datetime
        import zoneinfo
        return datetime.datetime(*local, tzinfo=zoneinfo.ZoneInfo(self.tz)).timestamp()

    def align(self, controller):
        """Shifts the program's wall clock by a fraction of a second so that its ticks (one a
        second on the monotonic clock) fall in the middle of its wall-clock seconds: a tick held up
        by less than half a second still sees the second it was meant for."""
        skew = time.time() - time.monotonic()

        def logged():
            return [(t, int(m.group(1))) for t, line in zip(list(controller.log_times), list(controller.log))
                    for m in [re.search(r"Tick (\d+)$", line)] if m]
        # The tick generator keeps the phase it started with, so any logged tick will do.
        wait_until(logged, 60, "a logged tick")
        ticks = logged()
        # A line arrives after its tick, so the earliest arrival bounds the ticks' phase best.
        base = min(t + skew - n for t, n in ticks)
        self.phase = (0.5 - base) % 1.0
        self.offset = round(self.offset - self.phase) + self.phase
        self._write()

    def set_local(self, *local):
        phase = getattr(self, "phase", 0.0)
        self.offset = round(self.epoch(*local) - time.time() - phase) + phase
        self._write()

    def shift(self, seconds):
        self.offset += seconds
        self._write()

    def now(self):
        """The program's wall clock now."""
        return time.time() + self.offset


def request_as_nobody(path, rtype, body=b"", credential=b"", address=b""):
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


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on at the moment."""
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout, what, alive=None):
    """Polls check() until it is true; fails after timeout seconds, or at once when the process
    alive (a Popen) has ended."""
    deadline = time.monotonic() + timeout
    while not check():
        assert alive is None or alive.poll() is None, "%s: the program ended (%s)" % (what, alive.returncode)
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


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


def connects(family, address):
    """Whether a stream socket at address accepts a connection now."""
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.settimeout(1)
        try:
            s.connect(address)
            return True
        except OSError:
            return False


def stop(proc, timeout=10):
    """Ends a started program: SIGTERM, then SIGKILL when it does not end in time."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout)


# ---------------------------------------------------------------------------------------------
# What the field-bus and IO tests share: a controller with a session and the request helpers,
# a serial line of two pseudo-terminals, Modbus servers of pymodbus, and a small application that
# passes its input on to its output.

PY = "/usr/bin/python3"

PASS_ON = """APPLICATION Pass
INPUTS
  In;
OUTPUTS
  Out;
ROUTINE Main
BEGIN
  Out <- In;
END;
END APPLICATION;
"""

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


def wait(what, timeout=30, step=0.2):
    """Polls what() until it gives a true value and returns that value; fails after timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        got = what()
        if got:
            return got
        assert time.monotonic() < deadline, "timed out"
        time.sleep(step)


def need_pymodbus():
    """Skips the calling test or fixture where the servers' python3-pymodbus is missing."""
    import pytest
    if subprocess.run([PY, "-c", "import pymodbus"]).returncode != 0:
        pytest.skip("python3-pymodbus is not installed")


def serve(make, pymodbus=False):
    """The body of a module fixture: yields make() and closes what it made afterwards, also when
    the test failed. With pymodbus, the fixture is skipped where python3-pymodbus is missing."""
    if pymodbus:
        need_pymodbus()
    made = None
    try:
        made = make()
        yield made
    finally:
        if made:
            made.close()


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


class Bench:
    """torvane_main in a fresh root with a session of the config user, and the request helpers the
    tests share. A test that needs peers before the program starts passes start=False, starts them
    (adding them to self.peers, which close() ends in reverse order) and then calls start()."""

    def __init__(self, start=True, root=None, wrap=()):
        """wrap: as for Controller (a FakeClock's wrap(), say), used at every start."""
        self.root = root or make_root()
        self.wrap = wrap
        self.peers = []
        self.c = None
        if start:
            self.start()

    def start(self):
        self.c = Controller(self.root, wrap=self.wrap)
        self.c.wait_ready()
        self.sid = self.c.login("config", "tv-config")

    def restart(self):
        self.c.stop()
        self.start()

    def write(self, text):
        return write(self.c, text, self.sid)

    def codes(self, text):
        return codes(self.write(text))

    def new(self, kind, values=None):
        """The index of a new item of type kind with values; kind alone is the whole item text
        (KIND{values})."""
        return new(self.c, "{NEW %s}" % kind if values is None else "{NEW %s{%s}}" % (kind, values), self.sid)

    def read(self, text):
        return read(self.c, text, self.sid)

    def upload(self, name, text, kind):
        with open("%s/usr/local/www/default/upload/upload.bin" % self.root, "w") as f:
            f.write(text)
        return self.new("FILERES", 'Name="%s";FileName="%s";Type=%d;' % (name, name, kind))

    def pass_app(self):
        """The application PASS_ON made and parsed; its index and its channels by identifier."""
        res = self.upload("pass.ups", PASS_ON, 0)
        app = self.new("APPLICATION", 'ParentApp=1;ScriptType=1;Name="Pass";Identifier="Pass";ScriptFileRes=%d;' % res)
        assert self.codes('{CMD APPLICATION(%d){Cmd="PARSE_AUTO";}}' % app) == [0]
        return app, {r["Identifier"]: r["i"] for r in self.read("CHANNEL{AppIndex=%d;i>0;Identifier;}" % app)}

    def pass_on(self, source, target):
        """Runs the application PASS_ON with its input fed from IO channel source and its output
        feeding IO channel target; returns the application's index."""
        app, chans = self.pass_app()
        self.new("CONNECTION", "SourceType=7;SourceIndex=%d;TargetType=1;TargetIndex=%d;" % (source, chans["In"]))
        self.new("CONNECTION", "SourceType=1;SourceIndex=%d;TargetType=7;TargetIndex=%d;" % (chans["Out"], target))
        assert self.codes('{CMD APPLICATION(%d){Cmd="RUN";}}' % app) == [0]
        return app

    def close(self):
        try:
            if self.c:
                self.c.stop()
        finally:
            for peer in reversed(self.peers):
                peer.close()
            import shutil
            shutil.rmtree(self.root, ignore_errors=True)


# ---------------------------------------------------------------------------------------------
# User-defined Modbus registers (IO units of Type 8) against a server holding the registers of
# slave 7 below, over a serial line or Modbus TCP alike.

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


# ---------------------------------------------------------------------------------------------
# The expansion bus: tools/zebsim on a pseudo-terminal at ROOT/dev/ttymxc4, and the definition
# of the IO module its two default modules stand for.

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


# ---------------------------------------------------------------------------------------------
# Mail: an SMTP server on 127.0.0.1 that keeps what it takes.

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


class MailBench(Bench):
    """A Bench whose mails an SMTP sink on 127.0.0.1 takes (self.sink). With clock_at (a local time
    as year, month, day, hour, minute, second) the program's wall clock is a FakeClock (self.clock)
    that starts there; clock_at=() gives a FakeClock that starts at the real time. With
    start=False the caller starts more peers, then calls start()."""

    def __init__(self, clock_at=None, start=True):
        root = make_root()
        self.clock = None
        if clock_at is not None:
            self.clock = FakeClock(root)
        if clock_at:
            self.clock.set_local(*clock_at)
        super().__init__(start=False, root=root, wrap=self.clock.wrap() if self.clock else ())
        self.sink = SmtpSink()
        self.peers.append(self.sink)
        if start:
            self.start()


# ---------------------------------------------------------------------------------------------
# Requests of a test's own: a controller made ready in a fresh root, and the write and read
# helpers for one with a session (sid, by default its attribute c.sid).

@contextlib.contextmanager
def ready_controller(prepare=None, clock_at=None, root_env=None, **sessions):
    """torvane_main ready in a fresh root, with the simulated board; stopped and its root removed
    afterwards, also when the test failed (the end of its output is printed then, which pytest
    shows for a failed test). root_env is the environment of tools/devroot (see make_root);
    prepare(root) runs before the program starts (settings files, say). With clock_at (a local
    time as year, month, day, hour, minute, second) the program's wall clock is a FakeClock
    (c.clock) that starts there. sessions name attributes for factory users, each logged in with
    its factory password: sid="config" sets c.sid."""
    import shutil
    root = make_root(root_env)
    c = None
    try:
        if prepare:
            prepare(root)
        clock = None
        if clock_at:
            clock = FakeClock(root)
            clock.set_local(*clock_at)
        c = Controller(root, wrap=clock.wrap() if clock else ())
        c.clock = clock
        c.wait_ready()
        for attribute, user in sessions.items():
            setattr(c, attribute, c.login(user, "tv-" + user))
        yield c
    finally:
        if c:
            c.stop()
            print("\n".join(c.log[-60:]))
        shutil.rmtree(root, ignore_errors=True)


@contextlib.contextmanager
def lighttpd(root, port):
    """The root's lighttpd, as start_lighttpd starts it, stopped afterwards."""
    server = start_lighttpd(root, port)
    try:
        yield server
    finally:
        stop(server)


def write(c, text, sid=None):
    """The text of the answer to a write request, asserted to come with status 200."""
    r = c.request(6, text, credential=sid or c.sid)
    assert r.status == 200, r
    return r.text


def codes(answer):
    """The result code of every item of a write answer."""
    return [int(x) for x in re.findall(r'"Code" :  (-?\d+)', answer)]


def new(c, text, sid=None):
    """The index a write of one NEW item gives, asserted to succeed."""
    answer = write(c, text, sid)
    m = re.search(r'"Code" :  0,\n"i" : (\d+)', answer)
    assert m, answer
    return int(m.group(1))


def read(c, text, sid=None):
    """The rows of the one resource a read request names."""
    r = c.request(1, text, credential=sid or c.sid)
    assert r.status == 200, r
    (rows,) = r.json().values()
    return rows


# ---------------------------------------------------------------------------------------------
# The log sockets (alarm, change, note and data log) answer in chunks of a common framing.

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


# ---------------------------------------------------------------------------------------------
# SMTP servers that show what a mail sender met: what they took, with or without TLS and login.

def smtp_server(handler, port=None, **kwargs):
    """aiosmtpd started on 127.0.0.1 (at a free port unless one is given) with the handler; kwargs
    go to its Controller (tls_context, authenticator, ...). The caller stops it."""
    from aiosmtpd.controller import Controller as SmtpController
    server = SmtpController(handler, hostname="127.0.0.1", port=port or free_port(), ready_timeout=10, **kwargs)
    server.start()
    return server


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


def query_db(root, path, sql, timeout=10):
    """The rows of one query on a database below the root (path relative to it), opened read-only."""
    import sqlite3
    con = sqlite3.connect("file:%s?mode=ro" % os.path.join(root, path), uri=True, timeout=timeout)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()
