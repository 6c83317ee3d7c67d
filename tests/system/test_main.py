"""The main program started for real in a throw-away root beside the simulated board: the
one-shot options, the start-up steps it logs, its PID file, the loaded mail library and the
one-second tick."""

import os
import queue
import re
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

SRC = os.environ.get("TV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("TV_BIN_DIR", os.path.join(SRC, "build", "dev", "bin"))
MAIN = os.path.join(BIN, "torvane_main")
BOARDSIM = os.path.join(SRC, "tools", "boardsim")
DEVROOT = os.path.join(SRC, "tools", "devroot")


def make_root():
    root = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
    subprocess.run([DEVROOT, root], check=True, stdout=subprocess.DEVNULL)
    # The parameter database is opened, never created: the board ships it, here it starts empty.
    open(os.path.join(root, "usr/local/var/pbank.sqlite3"), "a").close()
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

    def stop(self):
        self.proc.kill()
        self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def running():
    root = make_root()
    sim = subprocess.Popen([BOARDSIM, "--root", root], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.monotonic() + 10
    while not os.path.lexists(os.path.join(root, "dev/ttymxc5")):
        assert sim.poll() is None and time.monotonic() < deadline, "boardsim did not come up"
        time.sleep(0.02)
    prog = Program(root)
    try:
        yield root, prog
    finally:
        prog.stop()
        sim.terminate()
        try:
            sim.wait(timeout=5)
        except subprocess.TimeoutExpired:
            sim.kill()
        shutil.rmtree(root, ignore_errors=True)


def test_start_up_logs_its_steps_in_order(running):
    root, prog = running
    steps = [r"Ignoring SIGUSR1 and SIGUSR2 until ready",
             r'-----=  ".*torvane_main" v\. 1\.82 is attempting to start up  =-----',
             r"Starting WatchDog thread",
             r"^PBIN$",
             r"Appmotor thread ID: \d+",
             r"Registering watchdog 'appmotor'"]
    times = [prog.wait_for(s, 30)[0] for s in steps]
    assert times == sorted(times)
    # The mail library was found next to the program and the spool made ready below the root.
    assert not any("Could not open lib" in l for _, l in prog.seen)
    for d in ["", "log_mail", "error_mail"]:
        assert os.path.isdir(os.path.join(root, "usr/local/var/mailqueue", d))


def test_pid_file_names_the_process(running):
    root, prog = running
    prog.wait_for(r"^PBIN$", 30)
    with open(os.path.join(root, "var/run/torvane_main.pid")) as f:
        assert f.read() == "%d\n" % prog.proc.pid


def test_without_board_measurement_the_motor_runs_in_error_mode_and_ticks(running):
    root, prog = running
    t_thread, _ = prog.wait_for(r"Appmotor thread ID", 30)
    # The board measurement wrapper does not start the measurement yet: after 20 s the motor
    # gives up on it and keeps serving in error mode.
    t_err, _ = prog.wait_for(r"Measure was not initialized within 20 seconds", 40)
    assert 19 <= t_err - t_thread <= 30
    prog.wait_for(r"^Running in error mode$", 5)
    # The ticks of the 20 s spent waiting were counted, not lost: they come first, at once.
    t1, _ = prog.wait_for(r"Tick 1 in error mode", 5)
    t15, _ = prog.wait_for(r"Tick 15 in error mode", 5)
    assert t15 - t1 < 1.0
    # Then one a second.
    t25, _ = prog.wait_for(r"Tick 25 in error mode", 15)
    t29, _ = prog.wait_for(r"Tick 29 in error mode", 10)
    assert 3.0 <= t29 - t25 <= 5.5
    assert prog.proc.poll() is None
