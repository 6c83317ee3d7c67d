"""The board measurement thread against the simulated measurement microcontroller: readings set
in the simulator arrive converted in the input table, the output table and LEDs arrive in the
simulator's records, and injected faults show their log text, counters and recovery."""

import json
import os
import queue
import shutil
import subprocess
import tempfile
import threading
import time

import pytest

from tvsys import BIN, DEVROOT, BoardSim
DRIVER = os.path.join(BIN, "measure_driver")

CAL_FILE = "usr/local/var/vb20Cal.ini"
VERSION_FILE = "usr/local/etc/versions/version_mcu.txt"


class Sim(BoardSim):
    """The simulator and its control socket; commands must succeed."""

    def cmd(self, line):
        reply = super().cmd(line)
        assert reply.startswith("ok"), f"{line}: {reply}"
        return reply[3:]

    def get(self, what):
        return json.loads(self.cmd("get " + what))


class Driver:
    """The measurement thread in the test driver; log lines come on its standard output."""

    def __init__(self, root):
        env = dict(os.environ, TORVANE_ROOT=root, TORVANE_RT="0", TORVANE_LOG_STDOUT="1")
        self.proc = subprocess.Popen([DRIVER], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     env=env, text=True, bufsize=1)
        self.lines = queue.Queue()
        self.log = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.started = self._answer(10)

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))
        self.lines.put(None)

    def _answer(self, timeout):
        deadline = time.monotonic() + timeout
        while True:
            line = self.lines.get(timeout=max(0.01, deadline - time.monotonic()))
            assert line is not None, "driver ended"
            if line.startswith("= "):
                return line[2:]
            self.log.append(line)

    def __call__(self, line, timeout=10):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self._answer(timeout)

    def num(self, line):
        return int(self(line))

    def run(self, command, limit=0):
        """Posts a command and waits for its cycle event; (cycles, inputs events)."""
        words = self(f"run {command} {limit}").split()
        return int(words[1]), int(words[3])

    def inputs(self):
        return [float(v) for v in self("inputs").split()]

    def logged(self, text, timeout=3):
        """Lines that hold the text, once at least one is there (log lines may trail answers)."""
        deadline = time.monotonic() + timeout
        while True:
            found = [l for l in self.log if text in l]
            if found or time.monotonic() > deadline:
                return found
            try:
                line = self.lines.get(timeout=0.05)
            except queue.Empty:
                continue
            if line is not None:
                self.log.append(line)

    def close(self):
        try:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            self.proc.wait(timeout=5)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait(timeout=5)


class Board:
    """A test root with the simulator; start() runs the driver once the simulator is set."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
        self.sim = None
        self.drv = None

    def setup(self, sim_args=(), mcu_debug=False):
        # The simulator first: it makes the reset line a pipe, so no pulse is missed.
        self.sim = Sim(self.root, list(sim_args))
        subprocess.run([DEVROOT, self.root], check=True, stdout=subprocess.DEVNULL)
        if mcu_debug:
            path = os.path.join(self.root, "usr/local/www/default/fcgi/features.json")
            with open(path) as f:
                text = f.read()
            assert '"MCUDEBUG": 0' in text
            with open(path, "w") as f:
                f.write(text.replace('"MCUDEBUG": 0', '"MCUDEBUG": 1'))
        return self.sim

    def start(self, up=True):
        self.drv = Driver(self.root)
        assert self.drv.started == "started 0 hal 0", self.drv.log
        if up:
            assert self.drv("up 10") == "1", "\n".join(self.drv.log)
        return self.drv

    def file(self, rel):
        with open(os.path.join(self.root, rel)) as f:
            return f.read()

    def close(self):
        if self.drv:
            self.drv.close()
        if self.sim:
            self.sim.close()
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture
def board():
    b = Board()
    try:
        yield b
    finally:
        b.close()


@pytest.fixture
def up(board):
    """A board whose link is up; returns (simulator, driver)."""
    sim = board.setup()
    return sim, board.start()


def test_start_resets_checks_and_switches_outputs_off(board):
    sim = board.setup()
    drv = board.start()
    assert board.file(VERSION_FILE) == "20.03"
    assert board.file(CAL_FILE) == "1.000000 0.000000\n" * 15
    assert drv.logged("Calibration file not found. Writing default values")
    assert drv.logged("Restarting MCU")
    assert any(l.startswith("Starting measure thread...") for l in drv.log)
    stats = sim.get("stats")
    # A status reply that comes too late on a busy machine is a failed read, logged, and asked
    # again: every status request beyond the first stands for one logged failure.
    failed = [l for l in drv.log if any(e in l for e in ("Frame error", "Checksum error", "Data error"))]
    assert stats["resets"] == 1 and stats["A"] == 1 + len(failed), (stats, failed)
    out = sim.get("outputs")
    assert out["frames"] == 1 and out["ao"] == [21] * 4 and out["do"] == [0, 0, 0]
    assert drv("state") == "5" and drv.num("hwerr") == 0


def test_stop_releases_the_reset_line(board, up):
    sim, drv = up
    direction = "sys/class/gpio/gpio10/direction"
    assert board.file(direction) == "out"
    assert drv("stop", timeout=40) == "stopped"
    assert drv.logged("Stoping thread 'measure'!")
    assert drv.logged("Unregistering watchdog 'measure'")
    assert not drv.logged("Unable to stop thread", timeout=0)
    assert board.file(direction) == "in"


def test_mcu_debug_leaves_the_reset_line_alone(board):
    sim = board.setup(mcu_debug=True)
    drv = board.start()
    assert drv.logged("Restarting MCU not done (MCU debug active)")
    assert sim.get("stats")["resets"] == 0


def test_readings_arrive_converted(up):
    sim, drv = up
    for line in ("ti0 44151", "ti1 100", "ti2 65535", "ti3 30000", "ai0 32768", "ai1 32768",
                 "di0 9", "difloat1 -2.5", "counter2 1099511627777", "byte0 7", "voltage 195",
                 "ao0 65535", "ao1 500", "extra0 170", "extra2 204", "status 90"):
        sim.cmd("set input " + line)
    assert drv("set 7 0") == "1"  # analog input 0 in volts
    assert drv("set 8 1") == "1"  # analog input 1 in milliamperes
    assert drv.run(1) == (1, 1)
    v = drv.inputs()
    assert v[0] == pytest.approx(1077.905, abs=1e-3)
    assert v[6:10] == [0, 1, 2, 0]
    assert v[12] == pytest.approx(7.509333, abs=1e-6)
    assert v[13] == pytest.approx(31.954610, abs=1e-6)
    assert v[14] == 9 and v[20] == -2.5 and v[26] == 1099511627777
    assert v[29] == 7 and v[30] == pytest.approx(23.973529, abs=1e-6)
    assert v[31] == -1 and v[32] == pytest.approx(4.936193, abs=1e-6)
    assert v[35:38] == [170, 0, 204]
    assert drv.num("status") == 90

    # Raw measurement: readings unconverted, the status byte as before.
    sim.cmd("set input status 1")
    assert drv.run(2) == (1, 1)
    v = drv.inputs()
    assert v[0] == 44151 and v[12] == 32768 and v[30] == 195 and v[7] == 1
    assert drv.num("status") == 90


def test_outputs_and_leds_reach_the_board(up):
    sim, drv = up
    for i, value in ((0, 12.5), (1, 0), (2, -3), (3, 5), (4, 300), (5, 1), (6, 7.9), (7, 1),
                     (10, 1), (14, 3), (15, 9), (19, 255)):
        assert drv(f"set {i} {value}") == "1"
    assert drv("led 2 3") == "1"
    assert drv("leds 0 1 1 2 3 0") == "1"
    assert drv("leds 0 3 4 1 1 1") == "0"  # LED 4 does not exist: nothing changes
    assert drv.run(3) == (1, 0)
    out = sim.get("outputs")
    assert out["leds"] == [1, 2, 3, 0]
    assert out["ao"] == [990, 21, 21, 506]
    assert out["do"] == [44, 1, 7] and out["out19"] == 255 and out["ai_mode"] == [1, 0]
    assert out["di_mode"] == [3, 1, 0, 0, 0] and out["counter_reset"] == [0, 1, 0, 0, 0]

    # Switched off: analog outputs at 0 V and outputs 4..6 at 0, the rest as it was. Once is enough.
    frames = out["frames"]
    assert drv.run(4) == (1, 0)
    out = sim.get("outputs")
    assert out["frames"] == frames + 1
    assert out["ao"] == [21] * 4 and out["do"] == [0, 0, 0] and out["out19"] == 255
    assert drv.run(4) == (1, 0)
    assert sim.get("outputs")["frames"] == frames + 1
    assert drv.run(3) == (1, 0)
    assert drv.run(4) == (1, 0)
    assert sim.get("outputs")["frames"] == frames + 3


def test_counter_reset_is_asked_until_the_counter_reads_zero(up):
    sim, drv = up
    sim.cmd("set input counter1 77")
    assert drv.num("reset 5") == -1
    assert drv.num("reset 1") == 0
    assert drv.run(1) == (1, 1)  # still 77: the reset stays asked for
    assert drv.run(3) == (1, 0)
    assert sim.get("outputs")["counter_reset"] == [0, 1, 0, 0, 0]
    assert sim.cmd("get input counter1") == "0"
    assert drv.run(1) == (1, 1)
    assert drv.inputs()[25] == 0
    assert drv.run(3) == (1, 0)
    assert sim.get("outputs")["counter_reset"] == [0] * 5


def test_rate_limited_measure(up):
    sim, drv = up
    before = sim.get("stats")["B"]
    drv("post 1 1")
    drv("post 1 1")  # within 1.5 s of the first: dropped
    assert drv("wait 2 1") == "cycles 1 inputs 1"
    assert sim.get("stats")["B"] == before + 1
    # Without the limit both count; posts that meet before the thread wakes run the command once
    # and still give one cycle event each.
    drv("post 1 0")
    drv("post 1 0")
    assert drv("wait 2 3").split()[1] == "2"
    assert sim.get("stats")["B"] in (before + 2, before + 3)


@pytest.mark.parametrize("fault,text", [
    ("short", "Frame error. Frame is to short. Received 101 bytes, expected 102"),
    ("silence", "Frame error. Frame is to short. Received 0 bytes, expected 102"),
    ("long", "Frame error. Expected 102 bytes, got 103"),
    ("type", "Frame error. Unexpected message type. Expected B, got C"),
    ("crc", "Checksum error. Expected 0x"),
    ("nak", "Data error. NAK received"),
    ("badack", "Data error. Expected ACK or NAK, got 0x07"),
])
def test_bad_reply_keeps_the_table_and_recovers(up, fault, text):
    sim, drv = up
    sim.cmd("set input di0 1")
    assert drv.run(1) == (1, 1)
    sim.cmd("set input di0 2")
    sim.cmd(f"fault {fault} 1 B")
    assert drv.run(1) == (1, 1)
    assert drv.logged(text), drv.log
    assert drv.inputs()[14] == 1
    assert drv.run(1) == (1, 1)
    assert drv.inputs()[14] == 2
    assert drv.num("trouble") == 0 and drv.num("hwerr") == 0


def test_reply_with_counted_extra_byte_is_taken(up):
    sim, drv = up
    sim.cmd("set input di0 3")
    sim.cmd("fault extra 1 B")
    assert drv.run(1) == (1, 1)
    assert drv.inputs()[14] == 3
    assert not [l for l in drv.log if "Frame error" in l or "Data error" in l]


def test_failures_in_a_row_raise_link_trouble_then_hardware_errors(up):
    sim, drv = up
    sim.cmd("fault silence B")
    seen = []
    for _ in range(12):
        assert drv.run(1) == (1, 1)
        seen.append((drv.num("trouble"), drv.num("hwerr")))
    assert seen == [(0, 0)] * 5 + [(1, 0)] * 5 + [(0, 1), (0, 2)]
    assert len(drv.logged("More than 5 measures in a row failed.")) == 5
    assert len(drv.logged("More than 10 measures in a row failed. Time to stop.")) == 2
    assert drv.logged("Time to stop measure.")
    # An output command counts as a further command while the failures stand.
    assert drv.run(3) == (1, 0)
    assert drv.num("hwerr") == 3
    sim.cmd("clear")
    assert drv.run(1) == (1, 1)
    assert drv.run(1) == (1, 1)
    assert (drv.num("trouble"), drv.num("hwerr")) == (0, 3)


@pytest.mark.parametrize("args,version,text", [
    (["--sw-version", "2"], "20.02", "Unexpected software version for MCU. Expected 3, got 2"),
    (["--sw-type", "21"], "21.03", "Unexpected software type for MCU. Expected 20, got 21"),
])
def test_wrong_software_stops_the_link(board, args, version, text):
    sim = board.setup(args)
    drv = board.start(up=False)
    assert drv.logged(text, timeout=5), drv.log
    assert board.file(VERSION_FILE) == version
    assert drv("up 0.5") == "0"
    assert drv.num("hwerr") == 1
    # No command is handled and no event posted.
    assert drv("run 1 0") == "cycles 0 inputs 0"
    assert sim.get("stats")["B"] == 0 and sim.get("outputs")["frames"] == 0


def test_silent_board_is_asked_ten_times(board):
    sim = board.setup()
    sim.cmd("fault silence A")
    drv = board.start(up=False)
    assert drv.logged("Unable to read status from MCU. -1", timeout=10), drv.log
    assert len(drv.logged("Frame is to short. Received 0 bytes, expected 10")) == 10
    assert sim.get("stats")["A"] == 10
    assert drv("state") == "0" and drv.num("hwerr") == 1
