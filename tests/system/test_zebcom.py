"""The expansion bus through its real master thread and motor (tests/tools/zeb_driver) against
the expansion-module simulator on a pseudo-terminal: modules found and bound, their values each
cycle, outputs acknowledged, a bad CRC counted, a silent module lost and its device taken over by
another module of the type. Times are read from the simulator's own clock, with wide margins."""

import json
import os
import subprocess
import tempfile

import pytest

from tvsys import BIN, ZebSim, zeb_io_module

DRIVER = os.path.join(BIN, "zeb_driver")
SEGMENT_MS = 20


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
            f.write(zeb_io_module(decimals=True))
        sim = ZebSim(root)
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

    # Acknowledgements come inside the module's segment, by the simulator's clock. A frame that a
    # loaded machine lets arrive late is not acknowledged, so the cycles run on until eight are.
    assert until(drv, lambda: len(sim.cmd("get stats")["ack_ms"]) >= 8)
    stats = sim.cmd("get stats")
    assert stats["segment_ms"] == SEGMENT_MS and stats["segments"] == 12
    assert len(stats["ack_ms"]) >= 8
    for t in stats["ack_ms"]:
        assert SEGMENT_MS - 5 <= t <= 3 * SEGMENT_MS + 100, stats["ack_ms"]

    # A bad CRC: not received, counted once as a CRC error. On a loaded machine another frame of
    # the two cycles may come outside its segment or not at all, an error of its own: the two
    # cycles are run again until every other frame came in its time (three of the four).
    for _ in range(10):
        before = drv.cmd("master")
        sim.cmd("mode 1 badcrc 1")
        drv.cmd("cycles 2")
        after = drv.cmd("master")
        delta = {k: after[k] - before[k] for k in after}
        if delta["received"] == 3 and delta["badSegment"] == delta["badSegmentTime"] == 0:
            break
    assert delta["badCRC"] == 1, delta
    assert delta["notReceived"] == 1, delta
    assert delta["errors"] == 1, delta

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
