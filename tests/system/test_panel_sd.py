"""The panel's SD-card windows read by the simulated panel (tools/panelsim): the card is the
folder mnt/backup below the root, the service process is played by the peer of test_sdcard.
Each window lists every file of the card sorted by bytes, marks the files its command takes, and
ends with the end entry; the status record carries the card's busy flag and last result. The
panel follows the card: a file deleted from the panel, a removed card and an empty card."""

import json
import os
import signal

import pytest

from test_sdcard import ServiceProcessPeer, card, put
from tvsys.common import wait
from tvsys.controller import Bench
from tvsys.panel import PanelSim

FILES = ["b.tar", "A.tar", "a.tar", "job.load", "pack.tar.gz", 'we"ird.tar.gz']
SORTED = ["A.tar", "a.tar", "b.tar", "job.load", "pack.tar.gz", 'we"ird.tar.gz']


@pytest.fixture()
def bench():
    b = Bench(start=False)
    try:
        for name in FILES:
            put(card(b.root, name))
        os.mkdir(card(b.root, "folder.load"))  # not a file: never listed
        b.sp = ServiceProcessPeer(b.root)
        b.peers.append(b.sp)
        b.sim = PanelSim(b.root, ["--interval", "0.5"])
        b.peers.append(b.sim)
        b.start()
        b.sp.pid = b.c.proc.pid
        yield b
    finally:
        b.close()


def sd(sim, window=""):
    """The status record and the window's list, or None while the controller refuses the read (a
    list being rebuilt under a card change)."""
    reply = sim.line(("sd " + window).strip())
    return json.loads(reply[3:]) if reply.startswith("ok ") else None


def listed(sim, window, names, timeout=60):
    """Waits until the window lists exactly names; gives the window."""
    def probe():
        got = sd(sim, window)
        return got if got and [f["name"] for f in got["files"]] == names else None
    return wait(probe, timeout)


def test_windows_list_the_card_sorted_with_the_files_their_command_takes(bench):
    sim = bench.sim
    # Which files each window's command takes: every file to delete, backups to restore, load
    # files to load; no file is known to be an upgrade packet.
    takes = {
        "delete": (224, set(SORTED)),
        "restore": (225, {"pack.tar.gz", 'we"ird.tar.gz'}),
        "load": (226, {"job.load"}),
        "upgrade": (227, set()),
    }
    listed(sim, "delete", SORTED)
    for window, (item_type, taken) in takes.items():
        got = sim.cmd("sd " + window)
        assert [f["name"] for f in got["files"]] == SORTED, window
        assert {f["type"] for f in got["files"]} == {item_type}, window
        assert {f["name"] for f in got["files"] if f["takes"]} == taken, window
        assert got["count"] == len(SORTED) + 1, window
        assert not got["busy"] and got["result"] == 0
    # Past the end entry there is nothing to read.
    assert sim.line("read 0xDFF7").startswith("error")
    assert sim.cmd("sd") == {"type": 228, "busy": False, "result": 0}


def test_a_file_deleted_from_the_panel_leaves_its_list(bench):
    sim, sp = bench.sim, bench.sp
    listed(sim, "delete", SORTED)
    sp.hold = True
    at = 0xDFF0 + SORTED.index('we"ird.tar.gz')
    sim.cmd("write %#x 224 3" % at)
    wait(lambda: sp.hand_over and (sd(sim) or {}).get("busy"), 60)
    # The name reaches the service process whole, quote and all.
    assert sp.hand_over == ['/mnt/backup/we"ird.tar.gz'] and 14 in sp.received
    assert sim.cmd("sd delete")["files"][0]["busy"]
    sp.release()
    got = listed(sim, "delete", [n for n in SORTED if n != 'we"ird.tar.gz'])
    assert got["count"] == len(SORTED)
    assert not os.path.exists(card(bench.root, 'we"ird.tar.gz'))
    wait(lambda: sd(sim) == {"type": 228, "busy": False, "result": 0}, 60)


def test_a_removed_card_and_an_empty_card_give_the_end_entry_alone(bench):
    sim, pid = bench.sim, bench.c.proc.pid
    listed(sim, "load", SORTED)
    os.kill(pid, signal.SIGUSR1)  # removed
    assert listed(sim, "load", [])["count"] == 1
    assert sim.line("read 0xDFE1").startswith("error")

    put(card(bench.root, "new.load"))
    os.kill(pid, signal.SIGUSR2)  # inserted, with a file more
    got = listed(sim, "load", sorted(SORTED + ["new.load"]))
    assert {f["name"] for f in got["files"] if f["takes"]} == {"job.load", "new.load"}

    for name in os.listdir(card(bench.root)):
        if name != "folder.load":
            os.unlink(card(bench.root, name))
    os.kill(pid, signal.SIGUSR2)  # the card changed: nothing but a folder on it
    assert listed(sim, "delete", [])["count"] == 1
