"""tools/panelsim, the simulated operator panel, below a root with its control socket connected."""

import json
import os
import socket
import subprocess

from .common import SRC, stop, wait_until

PANELSIM = os.path.join(SRC, "tools", "panelsim")


class PanelSim:
    """args go to the simulator (e.g. "--no-poll"); timeout: how long a control command may
    wait for its answer (a tree walk reads many registers)."""

    def __init__(self, root, args=(), timeout=60):
        self.proc = subprocess.Popen([PANELSIM, "--root", root] + list(args), stdout=subprocess.DEVNULL)
        path = os.path.join(root, "run/panelsim.sock")
        link = os.path.join(root, "dev/ttymxc3")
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
        wait_until(connected, 10, "panelsim", alive=self.proc)
        self.sock.settimeout(timeout)
        self.f = self.sock.makefile("rwb")

    def line(self, line):
        """One control line; its reply line as it stands."""
        self.f.write(line.encode() + b"\n")
        self.f.flush()
        return self.f.readline().decode().strip()

    def cmd(self, line):
        """One control line, asserted to succeed; the JSON it answers, or None."""
        reply = self.line(line)
        assert reply.startswith("ok"), "%s: %s" % (line, reply)
        return json.loads(reply[3:]) if len(reply) > 3 else None

    def raw(self, hexframe, *opts):
        """A raw frame; the reply frame as bytes, or None when the controller stayed silent."""
        reply = self.line(" ".join(("raw", hexframe) + opts))
        assert reply.startswith("ok "), reply
        return None if reply[3:] == "none" else bytes.fromhex(reply[3:])

    def close(self):
        self.sock.close()
        stop(self.proc)
