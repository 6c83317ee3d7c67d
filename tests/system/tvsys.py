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
