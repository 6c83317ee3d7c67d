"""The expansion bus through its real master thread and motor (tests/tools/zeb_driver) against
the expansion-module simulator on a pseudo-terminal: modules found and bound, their values each
cycle, outputs acknowledged, a bad CRC counted, a silent module lost and its device taken over by
another module of the type. Times are read from the simulator's own clock, with wide margins."""

import json
import os
import socket
import subprocess
import tempfile
import time

import pytest

from tvsys import BIN, SRC

ZEBSIM = os.path.join(SRC, "tools", "zebsim")
DRIVER = os.path.join(BIN, "zeb_driver")
SEGMENT_MS = 20
DEFINITION = """
ZEBDEVICE IoModule
NAMED "IO module" TYPEID 4450
IS
PARAMETER
  Out1 : "Output 1" DEC1 ;
PUBLIC
  In1 : "Input 1" DEC2 ;
  In2 : "Input 2" ;
PRIVATE
  Raw ;
MESSAGE MAXSIZE 16
  Raw := BYTE[1] ;
  In1 := Raw * 256 + BYTE[2] ;
  In2 := BYTE[3] ;
ACKNOWLEDGE
  BYTE[0] := Out1 ;
  BYTE[1] := 7 ;
END ;
END ;
"""


class Sim:
    def __init__(self, root):
        self.proc = subprocess.Popen([ZEBSIM, "--root", root], stdout=subprocess.DEVNULL)
        path = os.path.join(root, "run/zebsim.sock")
        deadline = time.monotonic() + 10
        while True:
            assert self.proc.poll() is None, "zebsim ended at start"
            assert time.monotonic() < deadline, "zebsim did not come up"
            if os.path.exists(path) and os.path.lexists(os.path.join(root, "dev/ttymxc4")):
                s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                try:
                    s.connect(path)
                    break
                except ConnectionRefusedError:
                    s.close()
            time.sleep(0.02)
        s.settimeout(5)
        self.sock = s
        self.f = s.makefile("rwb")

    def cmd(self, line):
        self.f.write(line.encode() + b"\n")
        self.f.flush()
        reply = self.f.readline().decode().strip()
        assert reply.startswith("ok"), reply
        return json.loads(reply[3:]) if len(reply) > 3 else None

    def close(self):
        self.sock.close()
        self.proc.terminate()
        self.proc.wait(timeout=5)


class Driver:
    def __init__(self, root, definition, serials):
        env = dict(os.environ, TORVANE_ROOT=root, TORVANE_RT="0")
        self.proc = subprocess.Popen([DRIVER, definition, "12", str(SEGMENT_MS)] + [str(s) for s in serials],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env, text=True, bufsize=1)
        assert self.read() == {"started": 1}

    def read(self):
        line = self.proc.stdout.readline()
        assert line, "zeb_driver ended"
        return json.loads(line)

    def cmd(self, line):
        self.proc.stdin.write(line + "\n")
        return self.read()

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        assert self.read() == {"stopped": 1}
        assert self.proc.wait(timeout=30) == 0


@pytest.fixture
def bus():
    with tempfile.TemporaryDirectory(prefix="tv.", dir="/tmp") as root:
        definition = os.path.join(root, "io.zeb")
        with open(definition, "w") as f:
            f.write(DEFINITION)
        sim = Sim(root)
        drv = Driver(root, definition, [0, 0])
        try:
            yield sim, drv
        finally:
            try:
                drv.close()
            finally:
                sim.close()


def until(drv, check, cycles=12):
    """Runs bus cycles one by one until check() holds (a frame delayed on a loaded machine is only
    counted late, so a change may need a cycle more than the bus itself needs)."""
    for _ in range(cycles):
        if check():
            return True
        drv.cmd("cycles 1")
    return check()


def test_modules_bound_values_and_faults(bus):
    sim, drv = bus
    assert until(drv, lambda: all(drv.cmd(f"dev {i}")["status"] == 0 for i in (0, 1)))
    devices = [drv.cmd("dev 0"), drv.cmd("dev 1")]
    # Each module takes the first free device of its type; values arrive every cycle.
    assert sorted((d["serial"], d["in1"], d["in2"]) for d in devices) == [(1001, 100, 7), (1002, 200, 9)]
    assert all(d["status"] == 0 and d["bound"] == 1 for d in devices)
    first = 0 if devices[0]["serial"] == 1001 else 1

    # An output written for the module goes out in its acknowledgement.
    assert drv.cmd(f"param {first} 0 42") == {"set": 1}
    assert until(drv, lambda: sim.cmd("get 0")["last_ack"] == "2a07")
    sim.cmd("set 0 data 0101020b")
    assert until(drv, lambda: drv.cmd(f"dev {first}")["in1"] == 258)

    # Acknowledgements come inside the module's segment, by the simulator's clock.
    stats = sim.cmd("get stats")
    assert stats["segment_ms"] == SEGMENT_MS and stats["segments"] == 12
    assert len(stats["ack_ms"]) >= 8
    for t in stats["ack_ms"]:
        assert SEGMENT_MS - 5 <= t <= 3 * SEGMENT_MS + 100, stats["ack_ms"]

    # A bad CRC: not received, counted once as a CRC error.
    before = drv.cmd("master")
    sim.cmd("mode 1 badcrc 1")
    drv.cmd("cycles 2")
    after = drv.cmd("master")
    assert after["badCRC"] - before["badCRC"] == 1
    assert after["notReceived"] - before["notReceived"] == 1
    assert after["errors"] - before["errors"] == 1

    # A module that no device claims takes an idle instance and is listed.
    assert sim.cmd("add 3003 4450 3 03000509") == 2
    assert until(drv, lambda: drv.cmd("cycles 1")["unknown"] == 1)

    # The first module falls silent: answers missing, then lost (the exact count of cycles is a
    # unit test's, with an injected clock); then its device is taken by the unclaimed module of
    # the same type.
    sim.cmd("mode 0 silent")
    seen = []
    while not seen or seen[-1] != 2:
        assert len(seen) < 5, seen
        drv.cmd("cycles 1")
        seen.append(drv.cmd(f"dev {first}")["status"])
    assert seen == sorted(seen) and 1 in seen, seen
    assert until(drv, lambda: drv.cmd(f"dev {first}")["status"] == 0)
    d = drv.cmd(f"dev {first}")
    assert (d["serial"], d["in1"]) == (3003, 5)
    # The lost module is listed until its instance goes back to the pool, then nothing is.
    assert until(drv, lambda: drv.cmd("cycles 1")["unknown"] == 0)
