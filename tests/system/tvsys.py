"""Shared pieces of the system tests: where the tree and the programs are, and the board
simulator with its control socket."""

import json
import os
import socket
import subprocess
import time

SRC = os.environ.get("TV_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BIN = os.environ.get("TV_BIN_DIR", os.path.join(SRC, "build", "dev", "bin"))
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
        self.proc.terminate()
        try:
            self.proc.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait(timeout=5)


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
