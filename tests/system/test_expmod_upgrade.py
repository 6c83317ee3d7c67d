"""Module firmware upgrades through the real main program: a module heard on the expansion bus
(tools/zebsim, whose bootloader keeps what it received) becomes an upgrade candidate once a
packet for its type is uploaded; RUN pauses the bus, loads the packet's files block by block
and runs the bus again. Packets are made here: tar.gz, manifest.json and the signature trailer
computed with the key the test writes into the root's settings file."""

import io
import json
import os
import secrets
import tarfile
import zlib

import pytest

import tvsys

SERIAL = 7001
TYPE = 64005


def make_packet(path, key, files, devtype=TYPE, crc_fix=None):
    """files: (name, id, data, version); crc_fix maps a name to the Crc32 the manifest claims."""
    manifest = {"DevType": devtype, "Files": [
        {"IOChannelName": "Firmware version", "Name": n, "Id": i, "Description": n, "Version": v,
         "Size": len(d), "Crc32": (crc_fix or {}).get(n, zlib.crc32(d))} for n, i, d, v in files]}
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as tar:
        for name, data in [("manifest.json", json.dumps(manifest).encode())] + [(n, d) for n, _, d, _ in files]:
            info = tarfile.TarInfo(name)
            info.size = len(data)
            tar.addfile(info, io.BytesIO(data))
    body = buf.getvalue()
    crc = zlib.crc32(key, zlib.crc32(body))
    with open(path, "wb") as f:
        f.write(body + crc.to_bytes(4, "little"))


class Rig(tvsys.Bench):
    def __init__(self):
        super().__init__(start=False)
        self.key = secrets.token_bytes(50)
        with open(os.path.join(self.root, "usr/local/etc/torvane/secrets.conf"), "a") as f:
            f.write("\nfilesignature.key5 = %s\n" % self.key.hex())
        self.sim = tvsys.ZebSim(self.root, ["--module", "%d:%d:3" % (SERIAL, TYPE)], timeout=10)
        self.peers.append(self.sim)
        self.packets = 0
        self.start()

    def upload_packet(self, files, **kw):
        self.packets += 1
        make_packet(os.path.join(self.root, "usr/local/www/default/upload/upload.bin"), self.key, files, **kw)
        name = "fw%d" % self.packets
        force = "Force=1;" if self.packets > 1 else ""
        assert self.codes('{NEW FILERES{Name="%s";FileName="%s.tar.gz";Type=12;%s}}' % (name, name, force)) == [0]

    def candidate(self, timeout=60):
        """The candidate of the simulated module once it can be upgraded."""
        found = []

        def ready():
            rows = self.read("EXPMODUPGRADE{i>0;i;DevType;DecSN;ComMotorIndex;Status;CanUpgrade;AlarmStatus;Files;}")
            found[:] = [r for r in rows if r["DecSN"] == SERIAL and r["CanUpgrade"] == 1]
            return bool(found)
        tvsys.wait_until(ready, timeout, "candidate of the simulated module", self.c.proc)
        return found[0]

    def bus_active(self):
        return self.read("COMMOTOR{i=1;Active;}")[0]["Active"]

    def upgrade(self, files, expect_ready=True, during=None, **kw):
        """Uploads a packet, runs the upgrade and waits for its thread to end; the candidate's
        status as the next read shows it."""
        self.upload_packet(files, **kw)
        c = self.candidate()
        assert c["DevType"] == TYPE and c["AlarmStatus"] == 0
        self.sim.cmd("boot reset")
        start = len(self.c.log)
        assert self.codes('{CMD EXPMODUPGRADE(%d){Cmd="RUN";}}' % c["i"]) == [0]
        assert self.bus_active() == 0  # paused while the bootloader has the line
        if during:
            during(c["i"])
        tvsys.wait_until(lambda: any("ExpModUpgradeMotor stopped" in l for l in self.c.log[start:]), 120,
                         "end of the upgrade", self.c.proc)
        log = self.c.log[start:]
        assert any("Upgrade ready!" in l for l in log) == expect_ready, "\n".join(log)
        try:
            tvsys.wait_until(lambda: self.bus_active() == 1, 30, "bus running again", self.c.proc)
        except AssertionError:
            raise AssertionError("bus not running again:\n" + "\n".join(self.c.log[start:]))
        (row,) = [r for r in self.read("EXPMODUPGRADE{i>0;i;Status;}") if r["i"] == c["i"]] or [{"Status": None}]
        return row["Status"], log, self.sim.cmd("boot")

@pytest.fixture(scope="module")
def rig():
    yield from tvsys.serve(Rig)


def test_one_file_goes_in_three_blocks_and_arrives_whole(rig):
    fw = os.urandom(300)
    status, log, boot = rig.upgrade([("fw.bin", 1, fw, 2.0)])
    assert status == 5, log
    reqs = boot["requests"]
    assert [(r["cmd"], r["seq"], r.get("flags"), r.get("len")) for r in reqs] == [
        (2, 0, None, None), (3, 1, 0, 128), (3, 2, 0, 128), (3, 3, 3, 44)]
    assert all(r["serial"] == SERIAL and r["type"] == TYPE and r["file"] == 1 for r in reqs)
    assert reqs[0]["size"] == 300 and reqs[0]["crc"] == zlib.crc32(fw)
    assert bytes.fromhex(boot["files"]["1"]["data"]) == fw


def test_two_files_each_with_a_start_and_the_last_file_flagged(rig):
    boot_img, fw = os.urandom(100), os.urandom(100)
    status, log, boot = rig.upgrade([("boot.bin", 0, boot_img, 1.0), ("fw.bin", 1, fw, 3.0)])
    assert status == 5, log
    assert [(r["cmd"], r["file"], r["seq"], r.get("flags")) for r in boot["requests"]] == [
        (2, 0, 0, None), (3, 0, 1, 1), (2, 1, 0, None), (3, 1, 1, 3)]
    assert bytes.fromhex(boot["files"]["0"]["data"]) == boot_img
    assert bytes.fromhex(boot["files"]["1"]["data"]) == fw


def test_silent_module_gets_four_attempts_then_the_upgrade_fails(rig):
    def silence(_):
        rig.sim.cmd("boot silent")
    try:
        status, log, boot = rig.upgrade([("fw.bin", 1, os.urandom(50), 4.0)], expect_ready=False, during=silence)
    finally:
        rig.sim.cmd("boot normal")
    assert status == -1
    assert [r["cmd"] for r in boot["requests"]] == [2, 2, 2, 2]
    assert any("Failed to send start command for file id 1 (-1)" in l for l in log), log


def test_stop_during_the_transfer_aborts_before_the_next_block(rig):
    def stop_after_first_block(index):
        rig.sim.cmd("boot hold 1")
        tvsys.wait_until(lambda: any(r["cmd"] == 3 for r in rig.sim.cmd("boot")["requests"]), 60,
                         "first block", rig.c.proc)
        assert rig.codes('{CMD EXPMODUPGRADE(%d){Cmd="STOP";}}' % index) == [0]
        rig.sim.cmd("boot release")
    status, log, boot = rig.upgrade([("fw.bin", 1, os.urandom(300), 5.0)], expect_ready=False,
                                    during=stop_after_first_block)
    assert status == -1
    assert any("Upgrade aborted" in l for l in log), log
    assert [r["seq"] for r in boot["requests"] if r["cmd"] == 3][-1] == 1  # nothing after the stop


def test_checksum_mismatch_sends_nothing(rig):
    status, log, boot = rig.upgrade([("fw.bin", 1, os.urandom(64), 6.0)], expect_ready=False,
                                    crc_fix={"fw.bin": 12345})
    assert status == -1
    assert boot["requests"] == []
    assert any("Invalid file checksum for file id 1, expected 3039" in l for l in log), log
