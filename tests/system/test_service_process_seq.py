"""The service process's sequences that outlive a restart, each in a root of its own: periodic
backups, a load file whose sequence goes on after the reboot it asks for, an upgrade packet with
its script and the exact status file, and the board duties (link LEDs and the pulse-counter
copy) through the root's fixture files."""

import json
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import tempfile
import time

import pytest

import tvsys
from test_service_process import (ServiceProcess, card, card_files, config_session, fake_log, hand_over, own_keys,
                                  progress_log, signed, targz, wait_gone, write)


def read_module_name(ctl):
    s = ctl.login("config", "tv-config")
    r = ctl.request(1, "SYSTEM{i>0;ModuleName;}", credential=s)
    return r.json()["SYSTEM"][0]["ModuleName"]


def test_periodic_backup_runs_once_per_slot():
    root = tvsys.make_root()
    ctl = tvsys.Controller(root)
    svc = None
    try:
        ctl.wait_ready()
        session = config_session(ctl)
        period = 21600
        # The slot began two seconds ago: due at the first pass.
        offset = max(0, int(time.time()) % period - 2)
        write(ctl, "{EDIT SYSTEM(1){PerBackupPeriod=%d;PerBackupOffset=%d;}}" % (period, offset), session)
        svc = ServiceProcess(root)
        tvsys.wait_until(lambda: card_files(root, r"vandoBaseBackup_.*\.tar\.gz"), 120, "periodic backup", svc.proc)
        assert svc.wait_result() == 0  # a periodic backup leaves the result as it was
        assert sum("Time to do periodic backup" in l for l in svc.log) == 1
        last = int(open(os.path.join(root, "usr/local/etc/lastPerBackup.txt")).read())
        assert abs(last - time.time()) < 120
        # Further passes in the same slot start nothing.
        for _ in range(3):
            assert svc.status(8) == 0
            time.sleep(1)
        assert len(card_files(root, r"vandoBaseBackup_.*")) == 1
        # A period of 0 stops them and forgets the time.
        write(ctl, "{EDIT SYSTEM(1){PerBackupPeriod=0;PerBackupOffset=0;}}", session)
    finally:
        if svc:
            svc.stop()
        ctl.stop()


def load_file(root, files, steps, key=0):
    """A load file: a gzip tar, a NUL, the sequence text, and the signature of key 0."""
    text = json.dumps({"Sequence": [{"Cmd": c, "Arg": a, "Status": 0} for c, a in steps], "Note": "kept"})
    return signed(targz(files) + b"\0" + text.encode(), root, key)


RUN_SCRIPT = b'printf "%s|" "$@" > "$TORVANE_ROOT/tmp/run-marker"\n'


def test_load_file_refusals_run_nothing():
    root = tvsys.make_root()
    own_keys(root)
    ctl = tvsys.Controller(root)
    svc = None
    try:
        ctl.wait_ready()
        svc = ServiceProcess(root)
        files = {"pb.txt": b'{EDIT SYSTEM(1){ModuleName="Loaded";}}', "run.sh": RUN_SCRIPT}
        cases = [
            ("wrongkey.load", load_file(root, files, [("PARBANK", "pb.txt")], key=2), "is not a valid load file"),
            ("nonul.load", signed(b"no sequence here", root, 0), "Sequence declaration not found in load file"),
            ("unknown.load", load_file(root, files, [("PARBANK", "pb.txt"), ("FORMAT", "all")]),
             "Unknown command 'FORMAT' with arguments 'all'"),
            ("missing.load", load_file(root, files, [("RUN", "run.sh x"), ("PARBANK", "absent.txt")]),
             "Script 'absent.txt' is not included in load file"),
            ("escape.load", load_file(root, files, [("RUN", "../../../bin/reboot")]),
             "Unable to read script name from arguments"),
            # Failures while executing are failures, not "Load done!".
            ("failrun.load", load_file(root, dict(files, **{"fail.sh": b"exit 3\n"}), [("RUN", "fail.sh")]),
             "Sequence RUN: Script 'fail.sh' failed: 3"),
            ("badpb.load", load_file(root, dict(files, **{"bad.txt": b"{EDIT SYSTEM(1){PerBackupPeriod=5;}}"}),
                                     [("PARBANK", "bad.txt")]),
             "Sequence PARBANK: Error in parameter bank script: '2'"),
        ]
        for name, data, message in cases:
            open(card(root, name), "wb").write(data)
            hand_over(root, "/mnt/backup/" + name)
            assert svc.status(13) == 0
            assert svc.wait_result() == -1, name
            assert message in progress_log(root), name
            os.unlink(card(root, name))
        # Nothing of any of them ran, and nothing of them stayed behind.
        assert read_module_name(ctl) != "Loaded"
        assert not os.path.exists(os.path.join(root, "tmp/run-marker"))
        assert not [n for n in os.listdir(card(root)) if n.startswith("load")]
        assert not os.path.exists(os.path.join(root, "usr/local/var/sequence.json"))
        assert "reboot" not in fake_log(root)
        assert "Load done!" not in progress_log(root)
    finally:
        if svc:
            svc.stop()
        ctl.stop()


def test_load_sequence_goes_on_after_the_reboot():
    root = tvsys.make_root()
    own_keys(root)
    ctl = tvsys.Controller(root)
    svc = None
    try:
        ctl.wait_ready()
        svc = ServiceProcess(root)
        files = {"pb.txt": b'{EDIT SYSTEM(1){ModuleName="Loaded";}}', "run.sh": RUN_SCRIPT}
        open(card(root, "job.load"), "wb").write(
            load_file(root, files, [("PARBANK", "pb.txt"), ("REBOOT", ""), ("RUN", "run.sh first 'two")]))
        hand_over(root, "/mnt/backup/job.load")
        assert svc.status(13) == 0
        wait_gone(ctl)
        tvsys.wait_until(lambda: "reboot\n" in fake_log(root), 60, "reboot")
        svc.stop()
        # What the restart finds: the two first steps done, the third analysed, the unpack folder.
        seq = json.load(open(os.path.join(root, "usr/local/var/sequence.json")))
        assert [s["Status"] for s in seq["Sequence"]] == [2, 2, 1] and seq["Note"] == "kept"
        unpack, load = open(os.path.join(root, "usr/local/var/loadInfo.txt")).read().split("\n")
        assert load.endswith("/mnt/backup/job.load") and os.path.isdir(unpack)
        assert not os.path.exists(os.path.join(root, "tmp/run-marker"))
        # The board comes up again: the rest of the sequence runs, and everything is cleaned up.
        ctl = tvsys.Controller(root)
        ctl.wait_ready()
        assert read_module_name(ctl) == "Loaded"
        svc = ServiceProcess(root)
        marker = os.path.join(root, "tmp/run-marker")
        # The clean-up comes before the last line of the progress log.
        tvsys.wait_until(lambda: os.path.exists(marker) and "i Load done!" in progress_log(root) and
                         not os.path.exists(os.path.join(root, "usr/local/var/loadInfo.txt")), 90, "finish", svc.proc)
        # The arguments arrive as words, not through a shell.
        assert open(marker).read() == "first|'two|"
        assert not os.path.exists(os.path.join(root, "usr/local/var/sequence.json"))
        assert not os.path.exists(unpack)
        assert progress_log(root).count("i Load done!") == 1
        assert fake_log(root).count("reboot\n") == 1
    finally:
        if svc:
            svc.stop()
        ctl.stop()


UNPACK_SH = """#!/bin/sh
# The platform's unpack script, as far as the service process can tell: unpacks the packet (its
# signature trailer cut off) beside itself and writes the result.
dir=$(dirname "$1")
if head -c -4 "$1" | tar -xzf - -C "$dir"; then echo 0 > "$0.res"; else echo 1 > "$0.res"; fi
"""

UPGRADE_SH = """#!/bin/sh
# A packet's upgrade script: "check" says whether it is needed, "execute" runs the (fake) board
# commands and reports its progress.
case "$1" in
check)
  echo "MSG checking"
  echo "EXIT"
  echo %(needed)d > "$0.res"
  ;;
execute)
  echo "MSG Writing the \\"root\\" file system"
  "$TORVANE_ROOT/bin/hwclock" --systohc
  echo "MSG Done"
  echo "EXIT"
  echo 0 > "$0.res"
  ;;
esac
"""


def status_text(index, steps):
    """The exact status file: steps are (progress, status or None, [substeps])."""
    names = ["UPGRADE_SERVP_UPLOADING", "UPGRADE_SERVP_UNPACKING", "UPGRADE_SERVP_UPGRADING",
             "UPGRADE_SERVP_REBOOTING"]
    parts = []
    for name, (progress, status, subs) in zip(names, steps):
        t = '{\n"Text": "%s",\n"Progress": %d,\n"Status": "%s"\n' % (name, progress, status or "N/A")
        if subs:
            t += ', "Substeps": [\n' + ",\n".join('{ "Text":"%s"\n}' % s for s in subs) + "]"
        parts.append(t + "}")
    return '{ \n"UpgradeIndex": %d,\n"UpgradeStatus": [\n' % index + ",\n".join(parts) + "] }\n"


def upgrade_status(root):
    return open(os.path.join(root, "usr/local/www/default/status/upgradeStatus.json")).read()


def test_upgrade_packet_with_its_script():
    root = tvsys.make_root()
    own_keys(root)
    with open(os.path.join(root, "usr/local/bin/unpack.sh"), "w") as f:
        f.write(UNPACK_SH)
    upload = os.path.join(root, "usr/local/www/default/upload/upgrade.tar.gz")
    ctl = tvsys.Controller(root)
    svc = None
    # Another local user's files, and the links to them that user puts in the shared /tmp.
    other = tempfile.mkdtemp(prefix="tvo.", dir="/tmp")
    victim = os.path.join(other, "victim")
    with open(victim, "w") as f:
        f.write("belongs to someone else")
    os.symlink(victim, os.path.join(root, "tmp/upgrade.log"))
    bystander = subprocess.Popen(["sleep", "600"])
    with open(os.path.join(other, "pid"), "w") as f:
        f.write(str(bystander.pid))
    os.symlink(os.path.join(other, "pid"), os.path.join(root, "tmp/startVandoApp.sh.pid"))

    def packet(needed, key=2):  # this board (2001) checks packets with key 2
        return signed(targz({"upgrade.sh": ((UPGRADE_SH % {"needed": needed}).encode(), 0o755)}), root, key)

    def index():
        return json.loads(upgrade_status(root))["UpgradeIndex"]

    try:
        ctl.wait_ready()
        svc = ServiceProcess(root)
        # Signed for another board: refused, the main program keeps running.
        open(upload, "wb").write(packet(1, key=0))
        assert svc.status(3) == 0
        tvsys.wait_until(lambda: "NotAnUpgradePacket" in upgrade_status(root), 60, "refused")
        assert svc.wait_result() == -1
        assert upgrade_status(root) == status_text(index(), [(100, "Done", []), (0, "NotAnUpgradePacket", []),
                                                               (0, None, []), (0, None, [])])
        # Not needed: the check says so, the working folder is emptied, the result is 0.
        open(upload, "wb").write(packet(0))
        assert svc.status(3) == 0
        assert svc.wait_result() == 0
        assert upgrade_status(root) == status_text(index(), [(100, "Done", []), (100, "Done", []),
                                                               (0, "UPGRADE_SERVP_UPTODATE", []), (0, None, [])])
        assert os.listdir(os.path.join(root, "usr/local/var/upgrade")) == []
        assert ctl.proc.poll() is None
        # The unpack script's log took the link's place; the file it pointed at is unchanged.
        assert open(victim).read() == "belongs to someone else"
        assert stat.S_ISREG(os.lstat(os.path.join(root, "tmp/upgrade.log")).st_mode)
        # Needed: the main program is stopped and the script runs the board's commands.
        first = index()
        open(upload, "wb").write(packet(1))
        assert svc.status(3) == 0
        wait_gone(ctl)
        done = status_text(index(), [(100, "Done", []), (100, "Done", []),
                                     (100, "Done", ['Writing the \\"root\\" file system']), (0, None, [])])
        tvsys.wait_until(lambda: upgrade_status(root) == done, 60, "upgrade done")
        assert index() != first
        assert "hwclock --systohc\n" in fake_log(root)
        # A pid file reached through a link does not choose the process that is killed.
        assert bystander.poll() is None
        assert svc.status(8) == 1  # it takes no further action until the board restarts
        svc.stop()
        # The next start completes the last step and clears the working folder.
        kept = index()
        svc = ServiceProcess(root, wait=False)
        # The status is written before the working folder is emptied: wait for both.
        tvsys.wait_until(lambda: '"Progress": 100,\n"Status": "Done"\n}] }' in upgrade_status(root) and
                         not os.listdir(os.path.join(root, "usr/local/var/upgrade")), 60, "rebooted")
        assert upgrade_status(root) == status_text(kept, [(100, "Done", []), (100, "Done", []),
                                                          (100, "Done", ['Writing the \\"root\\" file system']),
                                                          (100, "Done", [])])
        assert os.listdir(os.path.join(root, "usr/local/var/upgrade")) == []
    finally:
        if svc:
            svc.stop()
        ctl.stop()
        bystander.kill()
        bystander.wait()
        shutil.rmtree(other, ignore_errors=True)


def test_load_sequence_restores_a_backup_and_passes_an_upgrade_not_needed():
    """RESTORE registers the archive, restores it through the main program and deletes the row
    again; an UPGRADE whose packet is not needed lets the sequence go on; the last PARBANK runs on
    the restored configuration."""
    root = tvsys.make_root()
    own_keys(root)
    with open(os.path.join(root, "usr/local/bin/unpack.sh"), "w") as f:
        f.write(UNPACK_SH)
    ctl = tvsys.Controller(root)
    svc = None
    backups = os.path.join(root, "usr/local/www/default/files/backup")
    try:
        ctl.wait_ready()
        session = config_session(ctl)
        write(ctl, '{EDIT SYSTEM(1){ModuleName="Saved";}}', session)
        r = write(ctl, '{NEW FILERES{Name="saved";FileName="saved";Type=4;NoUpload=1;}}', session)
        saved_row = r.json()["RESULT"][0]["i"]
        write(ctl, '{CMD SYSTEM(1){Cmd="BackupAll";BackupFileRes=%d;}}' % saved_row, session)

        def backup_status():
            r = ctl.request(1, "SYSTEM{i>0;BackupStatus;}", credential=session)
            return r.json()["SYSTEM"][0]["BackupStatus"]

        tvsys.wait_until(lambda: backup_status() == 0 and os.path.exists(os.path.join(backups, "saved.tar.gz")),
                         120, "the backup")
        archive = open(os.path.join(backups, "saved.tar.gz"), "rb").read()
        write(ctl, '{EDIT SYSTEM(1){ModuleName="Changed";}}', session)
        packet = signed(targz({"upgrade.sh": ((UPGRADE_SH % {"needed": 0}).encode(), 0o755)}), root, 2)
        files = {"saved.tar.gz": archive, "up.tar.gz": packet,
                 "pb.txt": b'{NEW REGISTRY{Name="after-restore";FloatValue=1;}}'}
        open(card(root, "job.load"), "wb").write(
            load_file(root, files, [("RESTORE", "saved.tar.gz"), ("UPGRADE", "up.tar.gz"), ("PARBANK", "pb.txt")]))
        svc = ServiceProcess(root)
        hand_over(root, "/mnt/backup/job.load")
        assert svc.status(13) == 0
        assert svc.wait_result(timeout=300) == 0
        log = progress_log(root)
        assert log.count("i Load done!") == 1, log
        for step in ("RESTORE", "UPGRADE", "PARBANK"):
            assert "Executing command: %s" % step in log
        session = config_session(ctl)
        assert read_module_name(ctl) == "Saved"
        r = ctl.request(1, 'REGISTRY{i>0;Name;}', credential=session)
        assert [x["Name"] for x in r.json()["REGISTRY"]].count("after-restore") == 1
        # The restore's own archive row and its copy are gone again; the upgrade did not run.
        r = ctl.request(1, "FILERES{Type=4;i;Name;FileName;}", credential=session)
        assert not [x for x in r.json().get("FILERES", []) if x["Name"].startswith("loadRestore_")]
        # The archive the restore came from is still there: the delete did not take it by its old number.
        assert os.listdir(backups) == ["saved.tar.gz"]
        assert "UPGRADE_SERVP_UPTODATE" in open(
            os.path.join(root, "usr/local/www/default/status/upgradeStatus.json")).read()
        assert ctl.proc.poll() is None and "reboot" not in fake_log(root)
        assert not os.path.exists(os.path.join(root, "usr/local/var/sequence.json"))
        assert not [n for n in os.listdir(card(root)) if n.startswith("load")]
    finally:
        if svc:
            svc.stop()
        ctl.stop()


def link_board_root(counters):
    """A root for a board with link LEDs and pulse counters (3001), its devices as files below
    the root: eth0 up, eth1 down, both LEDs at 7. Gives the root and the LED and state files."""
    root = tvsys.make_root()
    with open(os.path.join(root, "usr/local/etc/hardware.conf"), "w") as f:
        f.write("[hardware]\nboard = vandoBaseR1\n")
    leds = {}
    for name in ("link", "link2"):
        os.makedirs(os.path.join(root, "sys/class/leds", name), exist_ok=True)
        leds[name] = os.path.join(root, "sys/class/leds", name, "brightness")
        open(leds[name], "w").write("7")
    state = {}
    for iface, text in (("eth0", "up\n"), ("eth1", "down\n")):
        os.makedirs(os.path.join(root, "sys/class/net", iface), exist_ok=True)
        state[iface] = os.path.join(root, "sys/class/net", iface, "operstate")
        open(state[iface], "w").write(text)
    open(os.path.join(root, "proc/vandoFreq"), "w").write(counters)
    return root, leds, state


def test_link_leds_and_pulse_counters_through_fixture_files():
    counters = "cnt1: 12 freq1: 0.5\ncnt2: 0 freq2: 0.0\n"
    root, leds, state = link_board_root(counters)

    def led(name):
        return open(leds[name]).read()

    svc = ServiceProcess(root, wait=False)  # no main program: only the board duties
    try:
        tvsys.wait_until(lambda: led("link") == "255" and led("link2") == "0", 30, "link LEDs", svc.proc)
        # A state other than "up" or "down" leaves the LED as it was; "down" switches it off.
        open(state["eth0"], "w").write("unknown\n")
        open(state["eth1"], "w").write("up\n")
        tvsys.wait_until(lambda: led("link2") == "255", 30, "link2 on", svc.proc)
        assert led("link") == "255"
        open(state["eth0"], "w").write("down\n")
        tvsys.wait_until(lambda: led("link") == "0", 30, "link off", svc.proc)
        # The counters are copied as the module publishes them, every 10 s.
        copy = os.path.join(root, "usr/local/var/vandoFreq.txt")
        tvsys.wait_until(lambda: os.path.exists(copy) and open(copy).read() == counters, 40, "counter copy", svc.proc)
        counters = counters.replace("12", "13")
        open(os.path.join(root, "proc/vandoFreq"), "w").write(counters)
        tvsys.wait_until(lambda: open(copy).read() == counters, 40, "second copy", svc.proc)
    finally:
        svc.stop()
    assert svc.proc.returncode == 0
    assert any("Joining threads" in l for l in svc.log) and any("Exiting" in l for l in svc.log)


def test_abort_report_names_the_board_threads():
    """SIGABRT makes the process list its threads before it ends. On a board with link LEDs the
    link-LED and counter-copy threads are named by the ids they logged at their start, each at a
    step of its loop; the main thread's id is the process's."""
    root, leds, _ = link_board_root("cnt1: 1 freq1: 0.0\n")
    svc = ServiceProcess(root, wait=False)  # no main program: the board threads start at once

    def started():
        got = {}
        for line in list(svc.log):
            m = re.search(r"(Link led|Loop Freq) thread ID: (\d+)", line)
            if m:
                got[m.group(1)] = int(m.group(2))
        return got

    try:
        tvsys.wait_until(lambda: len(started()) == 2, 30, "board threads", svc.proc)
        # eth0 is up: its LED lit shows the link-LED loop has made a pass.
        tvsys.wait_until(lambda: open(leds["link"]).read() == "255", 30, "link LED", svc.proc)
        svc.proc.send_signal(signal.SIGABRT)
        tvsys.wait_until(lambda: any("Exiting" in l for l in svc.log), 30, "end after SIGABRT")
        svc.proc.wait(30)
    finally:
        svc.stop()
    assert svc.proc.returncode == 0
    log = "\n".join(svc.log)
    report = re.findall(r"(\w+): +Id=(-?\d+), stack=(-?\d+)", log)
    assert [r[0] for r in report] == ["Main", "Link", "Freq", "10ms", "1s"], log
    report = {name: (int(tid), int(stage)) for name, tid, stage in report}
    ids = started()
    assert report["Main"][0] == svc.proc.pid
    assert report["Link"][0] == ids["Link led"] and report["Link"][1] in (1, 2, 3), report
    # The counters are copied every 10 s; between copies the stage is 1.
    assert report["Freq"][0] == ids["Loop Freq"] and report["Freq"][1] in (0, 1), report
    assert "Link led thread, exit" in log
