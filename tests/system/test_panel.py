"""The operator panel in the running controller against the simulated panel (tools/panelsim) on
the panel line ROOT/dev/ttymxc3: the status record after the panel is heard, the static menus
and their numbering, an edit from the panel arriving in the parameter bank, a hostile text
refused, the firmware file read in blocks, the panel's settings showing the line, and the
exception replies."""

import hashlib
import json
import os
import shutil
import struct

import pytest

from tvsys.common import SRC, wait
from tvsys.controller import Bench
from tvsys.panel import PanelSim

FIRMWARE = "usr/local/lib/firmware/oppanel/KestoOP.prg"


def firmware_file(root):
    """1300 bytes whose version word (a load address at offset 748) points at 1.25."""
    data = bytearray(os.urandom(1300))
    struct.pack_into("<I", data, 748, 0x8FE00 + 1000)
    struct.pack_into("<f", data, 1000, 1.25)
    path = os.path.join(root, FIRMWARE)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    return bytes(data)


@pytest.fixture(scope="module")
def bench():
    b = Bench(start=False)
    fw = firmware_file(b.root)
    # The development root's translations: English, and Swedish for a few of the panel's words.
    shutil.copy(os.path.join(SRC, "tools/devroot.d/lang/VandoFirm.lang"),
                os.path.join(b.root, "usr/local/www/default/lang/VandoFirm.lang"))
    sim = PanelSim(b.root, ["--interval", "0.5"])
    b.peers.append(sim)
    b.start()
    b.sim, b.fw = sim, fw
    yield b
    b.c.stop()
    sim.close()


def crc(data):
    c = 0xFFFF
    for x in data:
        c ^= x
        for _ in range(8):
            c = (c >> 1) ^ 0xA001 if c & 1 else c >> 1
    return c


def exception_code(sim, frame):
    reply = sim.raw(frame.hex())
    assert reply is not None and reply[1] == frame[1] | 0x80 and reply[2:4] == b"\x00\x06", reply
    assert struct.unpack("<H", reply[-2:])[0] == crc(reply[:-2])
    return reply[4]


def test_status_record_and_static_menus(bench):
    sim = bench.sim
    status = wait(lambda: (lambda s: s if s["menu_version"] >= 1 else None)(sim.cmd("status")), 60)
    assert status["type"] == 216 and status["firmware"] == 1.25
    assert status["password_set"] is False  # the panel code never travels on the line
    # Exactly one of the two event bits, no alarm bits.
    assert status["flags"] & 0xFC000000 in (0x04000000, 0x08000000)

    # The pre-menu's items first, at registers 1, 2, 3 and their end entry; the special lists'
    # sub-menus point at their register ranges.
    top = sim.cmd("menu 1")
    assert [e["type"] for e in top[:3]] == [106, 106, 106]
    assert [e["first_register"] for e in top[:2]] == [0xF000, 0xE000]
    for e in top:
        assert all("\\xff" not in s for s in e["strings"][:2]), e  # keywords expanded
        assert len(e["strings"]) == 10
    assert top[0]["strings"][0] and top[0]["strings"][0] != top[1]["strings"][0]
    # The manual-override sub-menu's items lie behind every top-level item (depth first).
    sub = sim.cmd("menu %d" % top[2]["first_register"])
    assert [e["first_register"] for e in sub] == [0xA000, 0xB000]
    assert top[2]["first_register"] > len(top) + 1


def find_item(sim, item_type, name_part=None):
    for lst in sim.cmd("tree"):
        for e in lst["entries"]:
            if e.get("type") == item_type and (name_part is None or name_part in e["strings"][0]):
                return e
    raise AssertionError("no item of type %d" % item_type)


def test_edit_from_the_panel_and_a_hostile_text(bench):
    sim = bench.sim
    item = find_item(sim, 215)  # the panel code
    reg = item["register"]
    sim.cmd("set %d 4711" % reg)
    # Stored encoded; the parameter bank never shows it.
    assert bench.read("OPPANEL{i=1;Password;}") == [{"i": 1, "Password": "****"}]
    # A text that tries to end the value and add a request of its own stays one (refused) value.
    reply = sim.line('set %d 12";}}{EDIT OPPANEL(1){Password="9999' % reg)
    assert reply == "error exception 0", reply
    reply = sim.line("set %d 12\t4" % reg)
    assert reply == "error exception 0", reply
    # Function 16 fails on every register; function 2 is the write.
    frame = struct.pack(">BBHH", 0xAA, 16, reg, 1) + bytes(61)
    assert exception_code(sim, frame) == 0


def test_values_in_the_reply_layout(bench):
    sim = bench.sim
    # An INTEGER item: its value, MIN_VALUE and MAX_VALUE as little-endian 32-bit words from byte 6.
    item = find_item(sim, 208)
    slave = bench.read("MODBUSSLAVE{i=1;RtuSlaveId;}")[0]["RtuSlaveId"]
    assert struct.unpack_from("<iii", bytes.fromhex(item["value"]), 0) == (slave, 1, 247)
    # An IPv4 item: the four numbers of the address as four bytes.
    ip = find_item(sim, 201)
    text = bench.read("SYSTEM{i=1;Eth0Ip;}")[0]["Eth0Ip"]
    if text:
        assert list(bytes.fromhex(ip["value"])[:4]) == [int(x) for x in text.split(".")]


def test_panelsim_client_prints_entries_decoded_by_their_type(bench):
    """tools/panelsim menu and tree as a person types them: one line per entry, its value read the
    way its item type fills the value area (an integer as the integer, a sub-menu as the register
    of its list), never another type's bytes taken as a double."""
    import re
    import subprocess

    def client(*words):
        out = subprocess.run(["/usr/bin/python3", os.path.join(SRC, "tools/panelsim"), "--root", bench.root]
                             + list(words), capture_output=True, text=True, timeout=120)
        assert out.returncode == 0, out.stdout + out.stderr
        return out.stdout.splitlines()

    top = bench.sim.cmd("menu 1")
    lines = client("menu")
    assert lines[0] == "ok" and len(lines) == len(top) + 1, lines
    assert lines[1].split()[:2] == [str(top[0]["register"]), "sub-menu"], lines[1]
    assert lines[1].split("= ")[1].startswith("list at %d " % top[0]["first_register"]), lines[1]
    slave = bench.read("MODBUSSLAVE{i=1;RtuSlaveId;}")[0]["RtuSlaveId"]
    tree = client("tree")
    integer = [l for l in tree if re.match(r"\s+%d\s+integer\s" % find_item(bench.sim, 208)["register"], l)]
    assert len(integer) == 1 and "= %d " % slave in integer[0], integer
    assert not [l for l in tree if re.search(r"\de-\d\d\d\b", l)], tree
    assert client("--json", "menu")[0].startswith("ok [{"), "the JSON line stays available"


def test_firmware_blocks(bench):
    sim = bench.sim
    got = sim.cmd("firmware")
    assert got == {"size": 1300, "sha256": hashlib.sha256(bench.fw).hexdigest(), "blocks": 3}
    assert sim.cmd("firmware 2") == bench.fw[1024:].hex()
    assert sim.cmd("firmware 3") == ""  # past the end: an empty block, still a success
    assert exception_code(sim, struct.pack(">BBHH", 0xAA, 1, 0xFF01, 16)) == 0


def test_exceptions_and_line_status(bench):
    sim = bench.sim
    assert exception_code(sim, struct.pack(">BBHH", 0xAA, 1, 0, 16)) == 0       # register 0
    assert exception_code(sim, struct.pack(">BBHH", 0xAA, 1, 0x7000, 16)) == 0  # not found
    assert exception_code(sim, struct.pack(">BBHH", 0xAA, 1, 0xFF00, 5)) == 4   # size too small
    assert exception_code(sim, struct.pack(">BBHH", 0xAA, 1, 0xFF00, 1024)) == 4
    assert exception_code(sim, struct.pack(">BBHHH", 0xAA, 5, 0xFF01, 7, 0)) == 4
    assert exception_code(sim, bytes([0xAA, 3])) == 3
    before = bench.read("OPPANEL{i=1;CRCerrors;}")[0]["CRCerrors"]
    assert sim.raw(struct.pack(">BBHH", 0xAA, 1, 0xFF00, 16).hex(), "badcrc", "timeout=1") is None
    row = bench.read("OPPANEL{i=1;Connected;CRCerrors;}")[0]
    assert row["Connected"] == 1 and row["CRCerrors"] == before + 1


def test_the_language_pick_list(bench):
    """The static menus' language item shows the panel's language as its place in the item's list
    and stores the language code of the entry chosen; a language without texts is refused."""
    sim = bench.sim
    language = lambda: bench.read("OPPANEL{i=1;Language;}")[0]["Language"]
    pick = lambda e: struct.unpack_from("<i", bytes.fromhex(e["value"]))[0]
    assert language() == "sv"
    item = find_item(sim, 210)
    reg = item["register"]
    assert (item["strings"][0], item["strings"][2], pick(item)) == ("Spr\u00e5k", "sv,en", 0)

    sim.cmd("set %d 1" % reg)
    assert language() == "en"
    item = wait(lambda: (lambda e: e if e["strings"][0] == "Language" else None)(sim.cmd("read %d" % reg)), 60)
    assert pick(item) == 1
    # No third entry: refused, and the language stays.
    assert sim.line("set %d 2" % reg) == "error exception 0"
    assert language() == "en"

    # The parameter bank takes only languages the panel has texts in, and the one it has.
    for bad in ("1", "de", ""):
        assert bench.codes('{EDIT OPPANEL(1){Language="%s";}}' % bad) == [2], bad
    assert bench.codes('{EDIT OPPANEL(1){Language="en";}}') == [0]
    assert language() == "en"
    sim.cmd("set %d 0" % reg)
    assert language() == "sv"
    wait(lambda: sim.cmd("read %d" % reg)["strings"][0] == "Spr\u00e5k", 60)  # the menus in Swedish again


def test_a_restore_stops_and_restarts_the_panel(bench):
    """Last in this file: the restore ends every other session and rebuilds the menus."""
    from test_backup import backup_row, system, system_cmd, wait_job
    from tvsys.controller import read
    c, sid, sim = bench.c, bench.sid, bench.sim
    names = lambda entries: [e.get("strings", [None])[0] for e in entries]
    before = names(sim.cmd("menu 1"))
    bk = backup_row(c, sid, "panel")
    assert system_cmd(c, sid, "BackupAll", BackupFileRes=bk) == 0
    assert wait_job(c, sid, "BackupStatus")["BackupResult"] in (0, -1)
    assert system_cmd(c, sid, "RescanBackupFiles") == 0
    (row,) = [r for r in read(c, "FILERES{Type=4;i;FileName;}", sid) if r["FileName"] == "panel.tar.gz"]
    start = len(c.log)
    assert system_cmd(c, sid, "RestoreAll", BackupFileRes=row["i"]) == 0

    def logged(text):
        return any(text in line for line in list(c.log)[start:])
    # Both threads stop before the restore and start again after it, the serial one within one
    # response time-out of its stop request.
    wait(lambda: logged("Communication motor is stopped!"), 120)
    wait(lambda: logged("All motors is starting up!"), 120)
    wait(lambda: system(c, sid, "RestoreStatus")["RestoreStatus"] == 0, 120)
    stop_lines = [l for l in list(c.log)[start:] if "Stopping all op menu motors" in l]
    assert len(stop_lines) == 1
    # The panel is served again, with the same static menus.
    wait(lambda: (lambda r: r.startswith("ok") and names(json.loads(r[3:])) == before)(sim.line("menu 1")), 60)
