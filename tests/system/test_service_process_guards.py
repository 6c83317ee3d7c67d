"""What the service process does with files that could hurt the board, in one root with one
running controller: a load file far larger than the process is read in bounded memory, and an
upgrade packet whose check fails is refused before the main program is stopped."""

import json
import os
import zlib

import pytest

import tvsys
from test_service_process import (ServiceProcess, card, fake_log, hand_over, own_keys, progress_log, signed,
                                  signing_key, targz)
from test_service_process_seq import RUN_SCRIPT, UNPACK_SH, read_module_name, upgrade_status


@pytest.fixture(scope="module")
def root():
    r = tvsys.make_root()
    own_keys(r)
    with open(os.path.join(r, "usr/local/bin/unpack.sh"), "w") as f:
        f.write(UNPACK_SH)
    return r


@pytest.fixture(scope="module")
def ctl(root):
    c = tvsys.Controller(root)
    c.wait_ready()
    yield c
    c.stop()


@pytest.fixture(scope="module")
def svc(root, ctl):
    s = ServiceProcess(root)
    yield s
    s.stop()


def vm_hwm(proc):
    """The peak resident memory of a running process, in bytes."""
    with open("/proc/%d/status" % proc.pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmHWM")


def test_large_load_file_is_read_in_bounded_memory(root, ctl, svc):
    """The sequence at the end of a 256 MiB load file is found without the file being held in
    memory. The file is sparse, so it costs neither disk nor time to write."""
    size = 256 << 20
    path = card(root, "big.load")
    head = targz({"run.sh": RUN_SCRIPT})
    tail = b"\0" + json.dumps({"Sequence": [{"Cmd": "RUN", "Arg": "run.sh big", "Status": 0}]}).encode()
    gap = size - len(head) - len(tail) - 4
    crc = zlib.crc32(head)
    zeros = bytes(1 << 20)
    for _ in range(gap >> 20):
        crc = zlib.crc32(zeros, crc)
    crc = zlib.crc32(bytes(gap & ((1 << 20) - 1)), crc)
    crc = zlib.crc32(signing_key(root, 0), zlib.crc32(tail, crc)) & 0xFFFFFFFF
    try:
        with open(path, "wb") as f:
            f.write(head)
            f.seek(gap, os.SEEK_CUR)
            f.write(tail + crc.to_bytes(4, "little"))
        assert os.path.getsize(path) == size
        before = vm_hwm(svc.proc)
        hand_over(root, "/mnt/backup/big.load")
        assert svc.status(13) == 0
        assert svc.wait_result() == 0, progress_log(root)
        assert open(os.path.join(root, "tmp/run-marker")).read() == "big|"
        grown = vm_hwm(svc.proc) - before
        assert grown < size // 8, "the peak memory grew by %d MiB" % (grown >> 20)
    finally:
        os.unlink(path)


BROKEN_SH = """#!/bin/sh
# A packet whose check does not come to an answer; it says it is needed all the same.
echo "$1" >> "$TORVANE_ROOT/tmp/upgrade-runs"
echo 1 > "$0.res"
case "$1" in
check) echo "MSG checking"; %s ;;
*) echo "ERR execute ran"; echo "EXIT" ;;
esac
"""


@pytest.mark.parametrize("check, status", [('echo "ERR broken packet"', "broken packet"),
                                           ("exit 0", "ScriptTimeout")], ids=["error-line", "no-exit"])
def test_upgrade_whose_check_fails_is_refused_and_the_main_program_keeps_running(root, ctl, svc, check, status):
    upload = os.path.join(root, "usr/local/www/default/upload/upgrade.tar.gz")
    runs = os.path.join(root, "tmp/upgrade-runs")
    if os.path.exists(runs):
        os.unlink(runs)
    open(upload, "wb").write(signed(targz({"upgrade.sh": ((BROKEN_SH % check).encode(), 0o755)}), root, 2))
    assert svc.status(3) == 0
    tvsys.wait_until(lambda: svc.status(8) == 0 or ctl.proc.poll() is not None, 120, "upgrade ended", svc.proc)
    # The main program was not stopped, and the packet's execute run never started.
    assert ctl.proc.poll() is None
    assert svc.wait_result() == -1
    assert open(runs).read() == "check\n"
    assert "killall" not in fake_log(root)
    assert read_module_name(ctl)
    steps = json.loads(upgrade_status(root))["UpgradeStatus"]
    assert [(s["Progress"], s["Status"]) for s in steps] == [(100, "Done"), (100, "Done"), (0, status), (0, "N/A")]
    assert os.listdir(os.path.join(root, "usr/local/var/upgrade")) == []
