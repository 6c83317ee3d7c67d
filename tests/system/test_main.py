"""The main program started for real in a throw-away root beside the simulated board: the
one-shot options, the start-up steps it logs, its PID and status files, the loaded mail library,
the one-second tick, requests over the real parameter-bank socket, and error mode when the board
stays silent."""

import importlib.machinery
import importlib.util
import json
import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from tvsys import BoardSim, wait_until

SRC = os.environ.get("TV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("TV_BIN_DIR", os.path.join(SRC, "build", "dev", "bin"))
MAIN = os.path.join(BIN, "torvane_main")
BOARDSIM = os.path.join(SRC, "tools", "boardsim")
DEVROOT = os.path.join(SRC, "tools", "devroot")


def load_pbquery():
    """tools/pbquery as a module: the same client a developer uses by hand."""
    loader = importlib.machinery.SourceFileLoader("pbquery", os.path.join(SRC, "tools", "pbquery"))
    spec = importlib.util.spec_from_loader("pbquery", loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module


pbquery = load_pbquery()


def make_root():
    root = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
    subprocess.run([DEVROOT, root], check=True, stdout=subprocess.DEVNULL)
    return root


def env_for(root):
    return dict(os.environ, TORVANE_ROOT=root, TORVANE_RT="0", TORVANE_LOG_STDOUT="1")


@pytest.mark.parametrize("args", [["-v"], ["--version"], ["-v", "-c"], ["--clear", "--version", "--bogus"]])
def test_version_answers_before_anything_else(args):
    root = make_root()
    try:
        out = subprocess.run([MAIN] + args, env=env_for(root), capture_output=True, text=True, timeout=30)
        assert out.returncode == 0
        assert out.stdout == "1.82\n"  # not a single log line: the log is never opened
        assert not os.listdir(os.path.join(root, "var/run"))
        assert os.path.getsize(os.path.join(root, "dev/i2c-0")) == 0  # the clear option did not run
    finally:
        shutil.rmtree(root, ignore_errors=True)


def test_help_wins_over_version():
    root = make_root()
    try:
        out = subprocess.run([MAIN, "-v", "-h"], env=env_for(root), capture_output=True, text=True, timeout=30)
        assert out.returncode == 0
        lines = out.stdout.splitlines()
        assert len(lines) == 3
        for short, long_, text in [("h", "help", "Show help"), ("v", "version", "Version"),
                                   ("c", "clear", "Clear all LED's and outputs")]:
            assert any(re.fullmatch(r"  -%s, --%s +%s" % (short, long_, re.escape(text)), l) for l in lines), lines
    finally:
        shutil.rmtree(root, ignore_errors=True)


def test_missing_feature_file_stops_even_the_clear_mode():
    root = make_root()
    try:
        os.remove(os.path.join(root, "usr/local/www/default/fcgi/features.json"))
        out = subprocess.run([MAIN, "-c"], env=env_for(root), capture_output=True, text=True, timeout=30)
        assert out.returncode == 1
        assert "Failed to initialize Features!" in out.stdout
        assert "Initializing HAL" not in out.stdout
    finally:
        shutil.rmtree(root, ignore_errors=True)


class Program:
    """torvane_main with its standard output read line by line."""

    def __init__(self, root):
        self.spawned = time.monotonic()  # before the program exists, so before any of its ticks
        self.proc = subprocess.Popen([MAIN], env=env_for(root), stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True, bufsize=1, cwd=root)
        self.lines = queue.Queue()
        self.seen = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put((time.monotonic(), line.rstrip("\n")))
        self.lines.put((time.monotonic(), None))

    def wait_for(self, pattern, timeout):
        """The first line (seen before or arriving within the time) that matches, with its time."""
        rx = re.compile(pattern)
        for t, line in self.seen:
            if rx.search(line):
                return t, line
        deadline = time.monotonic() + timeout
        while True:
            try:
                t, line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                raise AssertionError("no line matching %r; got:\n%s" % (pattern, "\n".join(l for _, l in self.seen)))
            if line is None:
                raise AssertionError("program ended (%s); got:\n%s" % (self.proc.poll(), "\n".join(l for _, l in self.seen)))
            self.seen.append((t, line))
            if rx.search(line):
                return t, line

    def drain(self):
        """Moves the lines that arrived meanwhile to the seen ones."""
        while True:
            try:
                t, line = self.lines.get_nowait()
            except queue.Empty:
                return
            if line is not None:
                self.seen.append((t, line))

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


def ticks_of(prog, pattern):
    """(time, tick number) of every tick line seen so far that matches."""
    rx = re.compile(pattern)
    return [(t, int(m.group(1))) for t, l in prog.seen for m in [rx.search(l)] if m]


def assert_never_early(prog, ticks, before=0):
    """The tick generator posts its k-th tick no sooner than k - 1 seconds after it started, which
    is after the program was spawned; ticks may come late on a busy machine, never early. before
    is the number of ticks the program used up before the counted ones."""
    for t, n in ticks:
        assert before + n <= t - prog.spawned + 1, (n, before, t - prog.spawned)


def start_with_board(faults=()):
    root = make_root()
    sim = BoardSim(root)
    for fault in faults:
        assert sim.cmd("fault " + fault).startswith("ok")
    return root, sim, Program(root)


def stop_all(root, sim, prog):
    prog.stop()
    sim.close()
    shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def running():
    root, sim, prog = start_with_board()
    try:
        yield root, prog
    finally:
        stop_all(root, sim, prog)


@pytest.fixture(scope="module")
def silent_board():
    root, sim, prog = start_with_board(["silence"])
    try:
        yield root, prog
    finally:
        stop_all(root, sim, prog)


def test_start_up_logs_its_steps_in_order(running):
    root, prog = running
    steps = [r"Ignoring SIGUSR1 and SIGUSR2 until ready",
             r'-----=  ".*torvane_main" v\. 1\.82 is attempting to start up  =-----',
             r"Starting WatchDog thread",
             r"^PBIN$",
             r"Appmotor thread ID: \d+",
             r"Registering watchdog 'appmotor'",
             r"Starting Pre measure loop",
             r"Starting main loop\."]
    times = [prog.wait_for(s, 60)[0] for s in steps]
    assert times == sorted(times)
    # The mail library was found next to the program and the spool made ready below the root.
    assert not any("Could not open lib" in l for _, l in prog.seen)
    assert not any("Measure was not initialized" in l or "Running in error mode" in l for _, l in prog.seen)
    for d in ["", "log_mail", "error_mail"]:
        assert os.path.isdir(os.path.join(root, "usr/local/var/mailqueue", d))


def test_pid_and_status_files(running):
    root, prog = running
    prog.wait_for(r"Starting main loop\.", 60)
    with open(os.path.join(root, "var/run/torvane_main.pid")) as f:
        assert f.read() == "%d\n" % prog.proc.pid
    # A second instance on the same root is refused before it opens a database or a socket.
    second = subprocess.run([MAIN], env=env_for(root), capture_output=True, text=True, timeout=60, cwd=root)
    assert second.returncode == 1, second.stdout
    assert "Another instance of torvane_main (pid %d) is running." % prog.proc.pid in second.stdout
    assert "Starting WatchDog thread" not in second.stdout
    assert prog.proc.poll() is None
    with open(os.path.join(root, "var/run/torvane_main.pid")) as f:
        assert f.read() == "%d\n" % prog.proc.pid
    # The status file follows the log line once the restart log has been written.
    status_file = os.path.join(root, "usr/local/www/default/status/PBStatus.json")
    wait_until(lambda: os.path.exists(status_file), 15, "PBStatus.json written", prog.proc)
    with open(status_file) as f:
        status = json.load(f)
    assert re.fullmatch(r"\d{8}_\d{6}", status["PBStatus"]["StartTime"])


def test_requests_are_answered_while_ticks_run_once_a_second(running):
    root, prog = running
    prog.wait_for(r"Starting main loop\.", 60)
    pre = int(re.search(r"after (\d+) ticks", prog.wait_for(r"after \d+ ticks", 5)[1]).group(1))
    prog.wait_for(r"Tick \d+$", 30)
    prog.drain()
    first, n_first = ticks_of(prog, r"Tick (\d+)$")[-1]
    # Requests go on until ten more ticks have come, however long a busy machine takes for them.
    while True:
        status, reply = pbquery.query(root, "REGISTRY{i>0;Name;FloatValue;}")
        assert status == 200, reply
        assert json.loads(reply) == {"REGISTRY": []}
        prog.drain()
        if ticks_of(prog, r"Tick (\d+)$")[-1][1] >= n_first + 10:
            break
        assert prog.proc.poll() is None and time.monotonic() - first < 120, "ticks stopped"
        time.sleep(0.2)
    # A refused login gets no session, and a read without one is refused.
    assert pbquery.login(root, "view", "wrong") is None
    assert pbquery.exchange(root, pbquery.READ, b"REGISTRY{i>0;Name;}")[0] == 401
    prog.drain()
    ticks = [(t, n) for t, n in ticks_of(prog, r"Tick (\d+)$") if t >= first]
    (t0, n0), (t1, n1) = ticks[0], ticks[-1]
    assert [n for _, n in ticks] == list(range(n0, n1 + 1))  # none lost while serving
    assert n1 - n0 >= 10
    assert_never_early(prog, ticks, pre)
    assert prog.proc.poll() is None


def test_silent_board_gives_error_mode_and_requests_are_still_served(silent_board):
    root, prog = silent_board
    t_thread, _ = prog.wait_for(r"Appmotor thread ID", 30)
    # The motor waits 20 s for the measurement, then gives up on it and keeps serving.
    t_err, _ = prog.wait_for(r"Measure was not initialized within 20 seconds", 120)
    assert t_err - prog.spawned >= 20
    t_mode, _ = prog.wait_for(r"^Running in error mode$", 30)
    # The ticks of the 20 s spent waiting were counted, not lost: they come first, back to back,
    # so that the count runs ahead of the seconds since error mode began. Had they been dropped,
    # tick 18 could not come before 17 s had passed.
    prog.wait_for(r"Tick 1 in error mode", 30)
    t18, _ = prog.wait_for(r"Tick 18 in error mode", 30)
    assert t18 - t_mode < 16
    status, reply = pbquery.query(root, "REGISTRY{i>0;Name;}")
    assert status == 200 and json.loads(reply) == {"REGISTRY": []}
    # Then one a second: no tick ahead of the generator's clock.
    prog.wait_for(r"Tick 29 in error mode", 60)
    prog.drain()
    ticks = ticks_of(prog, r"Tick (\d+) in error mode")
    assert [n for _, n in ticks] == list(range(1, ticks[-1][1] + 1))
    assert_never_early(prog, ticks)
    assert not any("Starting main loop." in l for _, l in prog.seen)
    assert prog.proc.poll() is None
