"""The simulated measurement microcontroller, driven as the controller would drive it:
frames through the pseudo-terminal, settings through the control socket."""

import os
import select
import struct
import tempfile
import time
import tty

import pytest

from tvsys import BoardSim


def crc16(data):
    # Table-driven on purpose: the simulator computes it bit by bit.
    table = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
        table.append(c)
    crc = 0xFFFF
    for b in data:
        crc = (crc >> 8) ^ table[(crc ^ b) & 0xFF]
    return crc


def request(mtype, payload=b""):
    body = bytes([0x01, 0xFE, ord(mtype), len(payload) + 6]) + payload
    return body + struct.pack("<H", crc16(body))


def crc_ok(frame):
    return len(frame) >= 3 and crc16(frame[:-2]) == struct.unpack("<H", frame[-2:])[0]


class Sim(BoardSim):
    """The simulator, plus the far side of its pseudo-terminal as the controller sees it."""

    def __init__(self, root):
        super().__init__(root)
        self.tty = os.open(os.path.join(root, "dev/ttymxc5"), os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        tty.setraw(self.tty)

    def exchange(self, frame, quiet=0.08, limit=1.0):
        """Sends a frame and collects the answer until the line stays quiet."""
        os.write(self.tty, frame)
        got = b""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            wait = quiet if got else min(0.3, deadline - time.monotonic())
            r, _, _ = select.select([self.tty], [], [], wait)
            if not r:
                break
            got += os.read(self.tty, 512)
        return got

    def close(self):
        os.close(self.tty)
        super().close()


@pytest.fixture
def sim():
    with tempfile.TemporaryDirectory(prefix="tv.", dir="/tmp") as root:
        # The reset line as the development root leaves it: a plain file, high.
        value = os.path.join(root, "sys/class/gpio/gpio10/value")
        os.makedirs(os.path.dirname(value))
        with open(value, "w") as f:
            f.write("1")
        s = Sim(root)
        try:
            yield s
        finally:
            s.close()
        assert not os.path.lexists(os.path.join(root, "dev/ttymxc5")), "link left behind"
        with open(value) as f:
            assert f.read() == "1"


STATUS_OK = b"\x01\xfe\x41\x0a\x06\x14\x03\x00"


def test_status_measure_and_output_frames(sim):
    assert crc16(b"123456789") == 0x4B37
    assert sim.exchange(request("A")) == STATUS_OK + struct.pack("<H", crc16(STATUS_OK))

    # Raw readings by input-table index and by name land at their offsets.
    for line in ("set input 2 40960", "set input 13 0x1234", "set input 21 -1.5",
                 "set input counter4 0x0102030405060708", "set input 33 990",
                 "set input status 7", "set input 37 255"):
        assert sim.cmd(line) == "ok", line
    reply = sim.exchange(request("B", b"\x01"))
    assert len(reply) == 102 and reply[:5] == b"\x01\xfe\x42\x66\x06" and crc_ok(reply)
    data = reply[5:-2]
    assert struct.unpack_from("<H", data, 68 + 4)[0] == 40960
    assert struct.unpack_from("<H", data, 80 + 2)[0] == 0x1234
    assert struct.unpack_from("<f", data, 8 + 8)[0] == -1.5
    assert struct.unpack_from("<Q", data, 28 + 32)[0] == 0x0102030405060708
    assert struct.unpack_from("<4H", data, 84) == (0xFFFF, 0xFFFF, 990, 0xFFFF)
    assert (data[2], data[94]) == (7, 255)
    for bad in ("set input 38 1", "set input ti0 70000", "set input di0 x", "frobnicate"):
        assert sim.cmd(bad).startswith("error"), bad

    # Outputs: LEDs 1,2,0,3; counter reset asked for input 1 with mode 5.
    payload = bytearray(20)
    payload[0] = 0b11001001
    payload[1:4] = b"\x01\x00\xff"
    struct.pack_into("<4H", payload, 4, 21, 990, 1023, 500)
    payload[13] = 0xA1 | (5 << 1)
    payload[17], payload[18:20] = 9, b"\x00\x01"
    reply = sim.exchange(request("C", bytes(payload)))
    assert reply == b"\x01\xfe\x43\x07\x06" + struct.pack("<H", crc16(b"\x01\xfe\x43\x07\x06"))
    out = sim.get("outputs")
    assert out["leds"] == [1, 2, 0, 3] and sim.get("leds") == [1, 2, 0, 3]
    assert (out["do"], out["ao"], out["out19"], out["ai_mode"]) == ([1, 0, 255], [21, 990, 1023, 500], 9, [0, 1])
    assert out["counter_reset"] == [0, 1, 0, 0, 0] and out["di_mode"][1] == 5
    assert sim.get("inputs")["counter1"] == 0


def check_fault(name, reply):
    full = len(STATUS_OK) + 2
    return {
        "silence": reply == b"",
        "nak": len(reply) == full and reply[4] == 0x15 and crc_ok(reply),
        "badack": len(reply) == full and reply[4] == 0x07 and crc_ok(reply),
        "short": len(reply) == full - 1 and reply[3] == full,
        "long": len(reply) == full + 1 and reply[3] == full,
        "extra": len(reply) == full + 1 and reply[3] == full + 1 and crc_ok(reply),
        "crc": len(reply) == full and reply[:8] == STATUS_OK and not crc_ok(reply),
        "type": len(reply) == full and reply[2] != 0x41 and crc_ok(reply),
        "swtype": reply[5:7] == b"\x15\x03" and crc_ok(reply),
        "swversion": reply[5:7] == b"\x14\x02" and crc_ok(reply),
    }[name]


@pytest.mark.parametrize("name", ["silence", "nak", "badack", "short", "long", "extra",
                                  "crc", "type", "swtype", "swversion"])
def test_fault_hits_counted_replies_only(sim, name):
    assert sim.cmd(f"fault {name} 2") == "ok"
    for _ in range(2):
        reply = sim.exchange(request("A"))
        assert check_fault(name, reply), reply.hex()
    assert sim.exchange(request("A"))[:8] == STATUS_OK


def test_fault_for_one_type_until_cleared(sim):
    assert sim.cmd("fault nak B") == "ok"
    assert sim.exchange(request("A"))[:8] == STATUS_OK
    for _ in range(3):
        assert sim.exchange(request("B", b"\x01"))[4] == 0x15
    assert sim.cmd("clear") == "ok"
    assert sim.exchange(request("B", b"\x01"))[4] == 0x06


def test_sensor_fault_replaces_one_reading_until_ok(sim):
    assert sim.cmd("set input ti2 40000") == "ok"

    def readings():
        data = sim.exchange(request("B", b"\x01"))[5:-2]
        return [struct.unpack_from("<H", data, 68 + 2 * i)[0] for i in range(6)]
    for state, raw in (("open", 0xFFFF), ("short", 0), ("ok", 40000)):
        assert sim.cmd("sensor 2 " + state) == "ok"
        got = readings()
        assert got[2] == raw and got[:2] == [44151, 44151] and got[3:] == [44151] * 3, (state, got)
    assert sim.get("input ti2") == 40000  # the set reading is kept under the fault
    for bad in ("sensor 6 open", "sensor 1 loose", "sensor x ok", "sensor 1"):
        assert sim.cmd(bad).startswith("error"), bad


def test_bad_requests(sim):
    bad_crc = bytearray(request("A"))
    bad_crc[-1] ^= 0x01
    assert sim.exchange(bytes(bad_crc)) == b""
    # Garbage before a frame does not hide it.
    assert sim.exchange(b"\x55\x01\x00" + request("A"))[:8] == STATUS_OK
    for frame in (request("Z"), request("B"), request("C", b"\x00" * 19)):
        reply = sim.exchange(frame)
        assert len(reply) == 7 and reply[4] == 0x15 and reply[2] == frame[2] and crc_ok(reply)
    assert sim.get("stats")["crc_errors"] == 1


def test_reset_line_silences_and_restarts(sim):
    payload = bytes([0xFF]) + bytes(19)
    sim.exchange(request("C", payload))
    assert sim.get("leds") == [3, 3, 3, 3]
    # Driven the way the controller drives a sysfs value file.
    gpio = os.open(os.path.join(sim.root, "sys/class/gpio/gpio10/value"), os.O_RDWR)

    def level(v):
        try:
            os.lseek(gpio, 0, os.SEEK_SET)
        except OSError:
            pass
        os.write(gpio, v)

    try:
        level(b"0")
        time.sleep(0.05)
        assert sim.exchange(request("A")) == b""
        level(b"1")
        # Still booting right after the release, answering after the boot time.
        assert sim.exchange(request("A"), limit=0.02) == b""
        time.sleep(0.2)
        assert sim.exchange(request("A"))[:8] == STATUS_OK
        # A pulse shorter than a poll is still seen.
        level(b"0")
        level(b"1")
        time.sleep(0.2)
    finally:
        os.close(gpio)
    stats = sim.get("stats")
    assert stats["resets"] == 2 and not stats["in_reset"]
    assert sim.get("leds") == [0, 0, 0, 0]
