"""The operator panel's frame layer (tests/tools/panel_link_driver) against the simulated panel
(tools/panelsim) on a pseudo-terminal: request lengths by function code, size bounds, the reply
layouts, exceptions, CRC errors, skipped stray bytes and a reply that missed its deadline."""

import os
import select
import struct
import subprocess

import pytest

from tvsys.common import BIN
from tvsys.controller import make_root
from tvsys.panel import PanelSim


def crc(data):
    c = 0xFFFF
    for b in data:
        c ^= b
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return c


def framed(b):
    return bytes(b) + struct.pack("<H", crc(b))


def read_req(fn, reg, size):
    return struct.pack(">BBHH", 0xAA, fn, reg, size).hex()


@pytest.fixture
def link():
    root = make_root()
    sim = PanelSim(root, ["--no-poll", "--reply-timeout", "5"])
    drv = subprocess.Popen([os.path.join(BIN, "panel_link_driver")], stdin=subprocess.PIPE,
                           stdout=subprocess.PIPE, env=dict(os.environ, TORVANE_ROOT=root))
    assert driver_says(drv, "ready mode 1 byte_timeout 435\n")
    yield sim, drv
    drv.stdin.close()
    drv.wait(10)
    sim.close()


def driver_says(drv, text, timeout=5):
    """Whether the driver printed a line holding text within timeout seconds."""
    fd = drv.stdout.fileno()
    seen = b""
    while select.select([fd], [], [], timeout)[0]:
        chunk = os.read(fd, 4096)
        if not chunk:
            break
        seen += chunk
        if text.encode() in seen:
            return True
    return False


def exception(fn, code):
    return framed(bytes([0xAA, fn | 0x80, 0x00, 0x06, code]))


def test_reads_and_size_bounds(link):
    sim, _ = link
    for size in (6, 1023):
        assert sim.raw(read_req(1, 1, size)) == framed(bytes([0xAA, 1, 0, 1, 0, 17]) + b"0123456789")
    for fn in (4, 17):
        assert sim.raw(read_req(fn, 1, 6))[1] == fn | 0x80  # the callback serves function 1 only
    for size in (5, 1024, 0):
        assert sim.raw(read_req(1, 1, size)) == exception(1, 4)
    # The callback's own code, and code 0 for a result that is neither 1 nor negative.
    assert sim.raw(read_req(1, 2, 6)) == exception(1, 2)
    assert sim.raw(read_req(1, 3, 6)) == exception(1, 0)


def test_block_reads(link):
    sim, _ = link
    assert sim.raw(struct.pack(">BBHHH", 0xAA, 5, 5, 7, 3).hex()) == exception(5, 4)
    reply = sim.raw(struct.pack(">BBHHH", 0xAA, 5, 5, 8, 0x0102).hex())
    assert reply == framed(bytes([0xAA, 5, 0, 5, 0, 11, 1, 2, 1, 2]))


def test_write_is_69_bytes_whatever_its_size(link):
    sim, _ = link
    data = bytes(range(61))
    for size in (1, 0, 0xFFFF):
        reply = sim.raw((struct.pack(">BBHH", 0xAA, 2, 6, size) + data).hex())
        assert reply == framed(bytes([0xAA, 2, 0, 6, 0, 7]))
    assert sim.raw(read_req(1, 6, 6))[6:-2] == data


def test_unknown_function_and_modbus_request(link):
    sim, drv = link
    assert sim.raw("aa03") == exception(3, 3)
    # An ordinary Modbus request for function 3: only its first four bytes form our frame, whose
    # CRC fails; nothing answers, and the next good frame is answered.
    assert sim.raw(struct.pack(">BBHH", 0xAA, 3, 0, 1).hex(), "timeout=0.5") is None
    assert sim.raw(read_req(1, 1, 6))[6:-2] == b"0123456789"
    assert driver_says(drv, "error Invalid CRC crc 1")


def test_bad_crc_stray_bytes_and_late_reply(link):
    sim, drv = link
    assert sim.raw(read_req(1, 1, 6), "badcrc", "timeout=0.5") is None
    assert sim.raw(read_req(1, 1, 6))[6:-2] == b"0123456789"
    assert driver_says(drv, "error Invalid CRC crc 1")
    # Bytes before the address within one byte time-out are skipped.
    assert sim.raw("0102" + framed(bytes.fromhex(read_req(1, 1, 6))).hex(), "nocrc")[6:-2] == b"0123456789"
    # The callback handles register 4 only after the deadline: no reply at all.
    assert sim.raw(read_req(1, 4, 6), "timeout=0.5") is None
    assert sim.raw(read_req(1, 1, 6))[6:-2] == b"0123456789"
    stats = sim.cmd("stats")
    assert stats["bad_crc"] == 0 and stats["stray_bytes"] == 0
