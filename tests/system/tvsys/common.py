"""Where the tree, the programs and the shared fixtures are, and the waits and stops every part of
the system tests uses: bounded polling, a free port, whether a socket takes connections, ending a
started program."""

import importlib.machinery
import importlib.util
import os
import socket
import subprocess
import time

SRC = os.environ.get("TV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", "..", ".."))
BIN = os.environ.get("TV_BIN_DIR", os.path.join(SRC, "build", "dev", "bin"))
FIXTURES = os.path.join(SRC, "tests", "fixtures")


def fixture(name):
    """The text of a file of tests/fixtures (shared with the unit tests), e.g. "devices/pump.def"."""
    with open(os.path.join(FIXTURES, name), encoding="utf-8") as f:
        return f.read()


DEVROOT = os.path.join(SRC, "tools", "devroot")
PY = "/usr/bin/python3"


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on and that no test running beside this one
    got lately (scripts/free-port hands them out in turn)."""
    return _ports.free_port()


_ports_loader = importlib.machinery.SourceFileLoader("tv_free_port", os.path.join(SRC, "scripts", "free-port"))
_ports = importlib.util.module_from_spec(importlib.util.spec_from_loader("tv_free_port", _ports_loader))
_ports_loader.exec_module(_ports)


def wait_until(check, timeout, what, alive=None):
    """Polls check() until it is true; fails after timeout seconds, or at once when the process
    alive (a Popen) has ended."""
    deadline = time.monotonic() + timeout
    while not check():
        assert alive is None or alive.poll() is None, "%s: the program ended (%s)" % (what, alive.returncode)
        assert time.monotonic() < deadline, what
        time.sleep(0.05)


def wait(what, timeout=30, step=0.2):
    """Polls what() until it gives a true value and returns that value; fails after timeout s."""
    deadline = time.monotonic() + timeout
    while True:
        got = what()
        if got:
            return got
        assert time.monotonic() < deadline, "timed out"
        time.sleep(step)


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
