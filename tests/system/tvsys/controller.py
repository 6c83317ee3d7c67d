"""torvane_main in a throw-away root: the root made by tools/devroot, the running program with
its log, the benches that add a session and peers, a controller made ready for one test, and the
write and read helpers for a session."""

import contextlib
import os
import re
import socket
import subprocess
import tempfile
import threading
import time

from .clock import FakeClock
from .common import BIN, DEVROOT, stop, wait_until
from .peers import BoardSim, SmtpSink, need_pymodbus
from .protocol import PB_SOCKET, codes, login_body, parse_login_reply, pb_request


MAIN = os.path.join(BIN, "torvane_main")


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

    def request(self, rtype, body=b"", credential=b"", address="127.0.0.1", level=None, timeout=30):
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

    def wait_log(self, text, timeout=60):
        """The lines holding the text, once one has arrived: the program's output reaches the
        test some time after the replies it sent, later still on a busy machine."""
        wait_until(lambda: any(text in line for line in list(self.log)), timeout, "a log line with %r" % text,
                   alive=self.proc)
        return [line for line in list(self.log) if text in line]

    def stop(self):
        stop(self.proc, 15)
        if self.sim:
            self.sim.close()
            self.sim = None


# A small application that passes its input on to its output (Bench.pass_app, Bench.pass_on).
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


def write(c, text, sid=None):
    """The text of the answer to a write request, asserted to come with status 200."""
    r = c.request(6, text, credential=sid or c.sid)
    assert r.status == 200, r
    return r.text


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


def query_db(root, path, sql, timeout=10):
    """The rows of one query on a database below the root (path relative to it), opened read-only."""
    import sqlite3
    con = sqlite3.connect("file:%s?mode=ro" % os.path.join(root, path), uri=True, timeout=timeout)
    try:
        return con.execute(sql).fetchall()
    finally:
        con.close()
