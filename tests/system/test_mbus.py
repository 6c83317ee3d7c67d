"""The M-Bus tools through the real main program: COMMOTOR commands over the parameter-bank
socket start the tools on the first field-bus port, where tools/mbussim plays three meters on a
pseudo-terminal; the result file shows each step, and the borrowed motor is paused and resumed.
The runs wait three times the line's reply time, so that a slow simulator is not taken for silence."""

import json
import os
import shutil
import subprocess
import time

import pytest

import tvsys

MBUSSIM = os.path.join(tvsys.SRC, "tools", "mbussim")
PORT1 = 2  # the COMMOTOR row of the first serial field bus (Type 1)
METERS = [
    {"primary": 1, "id": "12345678", "manufacturer": "TVA", "version": 1, "medium": 7, "baud": 9600},
    {"primary": 5, "id": "12345679", "manufacturer": "TVA", "version": 1, "medium": 7, "baud": 9600},
    {"primary": 7, "id": "87654321", "manufacturer": "TVB", "version": 2, "medium": 4, "baud": 9600,
     "telegrams": 3},
]


class MeterSim:
    def __init__(self, root):
        config = os.path.join(root, "tmp", "meters.json")
        with open(config, "w") as f:
            json.dump(METERS, f)
        self.proc = subprocess.Popen(["/usr/bin/python3", MBUSSIM, "--config", config, "--link",
                                      os.path.join(root, "dev", "ttymxc1")],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        assert self.proc.stdout.readline().startswith("READY ")

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def meter(self, i):
        return self.ask("state")["meters"][i]

    def close(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.close()
        self.proc.wait(timeout=10)


@pytest.fixture(scope="module")
def ctl():
    root = tvsys.make_root()
    meters = MeterSim(root)
    c = tvsys.Controller(root)
    try:
        c.wait_ready()
        c.sid = c.login("config", "tv-config")
        c.meters = meters
        yield c
    finally:
        c.stop()
        meters.close()
        shutil.rmtree(root, ignore_errors=True)


def command(c, cmd, row=PORT1):
    r = c.request(6, '{CMD COMMOTOR(%d){Cmd="%s";}}' % (row, cmd), credential=c.sid)
    assert r.status == 200, r
    return [item["Code"] for item in r.json()["RESULT"]]


def result(c, letter="1"):
    with open(os.path.join(c.root, "run", "torvane", "mbus-result-%s.json" % letter)) as f:
        return json.load(f)


def wait_done(c, timeout=240):
    deadline = time.monotonic() + timeout
    while True:
        doc = result(c)
        if not doc["state"]["running"]:
            return doc
        assert time.monotonic() < deadline, doc["state"]
        time.sleep(0.2)


def motor_lines(c, since):
    return [l for l in c.log[since:] if "ComMotor(%d)" % PORT1 in l]


def test_files_at_start(ctl):
    for letter in "12":
        doc = result(ctl, letter)
        assert doc["state"] == {"running": False, "command": {}, "commandStatus": 0, "baudrate": 0}
        assert doc["result"] == {"scanPrimary": [], "scanSecondary": [], "probe": []}


def test_primary_scan_over_every_address_then_readout(ctl):
    mark = len(ctl.log)
    assert command(ctl, "MBusScanPrimary=9600,3,0,250,3,1") == [0]
    seen = result(ctl)["state"]["command"]["scanPrimary"]
    assert seen["startAddress"] == 0 and seen["stopAddress"] == 250
    assert command(ctl, "MBusScanPrimary=9600,3,0,250,3,1") == [30]  # the port is busy
    doc = wait_done(ctl)
    assert doc["state"] == {"running": False, "command": {}, "commandStatus": 0, "baudrate": 9600}
    assert [r["address"] for r in doc["result"]["scanPrimary"]] == [1, 5, 7]
    probes = {p["address"]: p["data"] for p in doc["result"]["probe"]}
    assert set(probes) == {1, 5, 7}
    assert set(probes[1]) == {"telegram7b", "maybeTelegram5b"}
    assert probes[1]["telegram7b"]["hex"].startswith("68 19 19 68 08 01 72 78 56 34 12 C1 52 01 07 ")
    assert len(probes[7]["telegrams"]) == 3  # read out over three telegrams
    lines = motor_lines(ctl, mark)
    assert any("Pausing" in l for l in lines) and "Activating" in lines[-1]


def test_stop_ends_a_running_scan(ctl):
    assert command(ctl, "MBusScanPrimary=9600,3,0,250,3,0") == [0]
    deadline = time.monotonic() + 60
    while result(ctl)["state"]["command"].get("scanPrimary", {}).get("currentAddress", 0) < 10:
        assert time.monotonic() < deadline
        time.sleep(0.1)
    assert command(ctl, "MBusClearResult") == [30]
    assert command(ctl, "MBusStop") == [0]
    doc = wait_done(ctl)
    assert doc["state"]["commandStatus"] == 2
    assert [r["address"] for r in doc["result"]["scanPrimary"]] == [1, 5, 7]


def test_secondary_scan_resolves_collisions(ctl):
    assert command(ctl, "MBusScanSecondary=9600,3,0,FFFFFFFFFFFFFFFF,3,0") == [0]
    doc = wait_done(ctl)
    assert doc["state"]["commandStatus"] == 0
    assert [r["address"] for r in doc["result"]["scanSecondary"]] == [
        "1234567852C10107", "1234567952C10107", "8765432152C20204"]


def test_address_change_then_found_again(ctl):
    assert command(ctl, "MBusSetPrimaryAddress=9600,3,1,20,3,1") == [0]
    doc = wait_done(ctl)
    assert doc["state"]["commandStatus"] == 0
    assert ctl.meters.meter(0)["primary"] == 20
    assert [p["address"] for p in doc["result"]["probe"]] == [20]
    assert command(ctl, "MBusScanPrimary=9600,3,15,25,3,0") == [0]
    doc = wait_done(ctl)
    assert [r["address"] for r in doc["result"]["scanPrimary"]] == [20]


def test_baud_switch(ctl):
    assert command(ctl, "MBusSwitchBaudrate=9600,3,5,2400,3,1") == [0]
    doc = wait_done(ctl)
    assert doc["state"]["commandStatus"] == 0
    assert ctl.meters.meter(1)["baud"] == 2400
    probe = doc["result"]["probe"][-1]
    assert (probe["address"], probe["baudrate"]) == (5, 2400)
    assert command(ctl, "MBusScanPrimary=2400,3,4,6,3,0") == [0]
    doc = wait_done(ctl)
    assert doc["state"]["commandStatus"] == 0, "\n".join(ctl.log[-30:])
    assert [(r["address"], r["baudrate"]) for r in doc["result"]["scanPrimary"]] == [(5, 2400)]


def test_refused_commands(ctl):
    assert command(ctl, "MBusScanPrimary=9600,3,9,8,3,0") == [2]
    assert command(ctl, "MBusProbe=9600,3,5", row=4) == [2]  # Modbus TCP row
    assert command(ctl, "MBusScanPrimary=9600,3,0,8,2,0x") == [10]
