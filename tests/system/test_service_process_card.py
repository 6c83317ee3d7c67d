"""What the service process leaves of the unit and of the card when a card action cannot do all it
was asked: a restore of an archive that lacks parts of a backup, and a backup on a card too small
for the room every backup once asked for.

The small card is a real size-limited file system: the service process runs in a mount namespace
of its own where the root's card folder is a 64 MiB tmpfs, and the test reaches that card through
the process's /proc/PID/root. The namespace goes with the process, so nothing stays mounted."""

import os
import re
import sqlite3
import subprocess
import tempfile

import pytest

import tvsys
from test_service_process import (SIGNATURE, ServiceProcess, card, card_command, config_session, fake_log,
                                  progress_log, targz, wait_gone)

MiB = 1 << 20


@pytest.fixture()
def unit():
    """A root of its own with a main program that takes restore commands from its card row."""
    import shutil
    r = tvsys.make_root()
    started = []
    try:
        started.append(tvsys.Controller(r))
        started[0].wait_ready()
        started.append(ServiceProcess(r))
        yield r, started[0], started[1]
    finally:
        for p in reversed(started):
            p.stop()
        shutil.rmtree(r, ignore_errors=True)


def db_snapshot(path):
    """A consistent copy of a live database, as the bytes of a database file."""
    with tempfile.TemporaryDirectory() as d:
        copy = os.path.join(d, "copy.sqlite3")
        src = sqlite3.connect("file:%s?mode=ro" % path, uri=True)
        dst = sqlite3.connect(copy)
        with dst:
            src.backup(dst)
        src.close()
        dst.close()
        return open(copy, "rb").read()


def tree(path):
    return sorted(os.path.relpath(os.path.join(d, n), path) for d, _, names in os.walk(path) for n in names)


def test_restore_replaces_only_what_the_archive_brings(unit):
    root, ctl, svc = unit
    session = config_session(ctl)
    var = os.path.join(root, "usr/local/var")
    web = os.path.join(root, "usr/local/www/default/files")
    timezone = os.path.join(root, "usr/local/etc/timezone")
    open(timezone, "w").write("Europe/Stockholm\n")
    os.makedirs(os.path.join(web, "images"), exist_ok=True)
    open(os.path.join(web, "images/logo.txt"), "w").write("kept\n")
    dbs = ["pbank.sqlite3", "datalog.sqlite3", "alarmlog.sqlite3"]
    tvsys.wait_until(lambda: all(os.path.exists(os.path.join(var, n)) for n in dbs), 60, "databases")
    inodes = {n: os.stat(os.path.join(var, n)).st_ino for n in dbs}
    web_files = tree(web)

    # A backup-looking archive with the time zone alone gives the unit no configuration: refused
    # before anything is touched, and the main program keeps running.
    bare = "vandoBaseBackup_12345678_20300101_000000.tar.gz"
    open(card(root, bare), "wb").write(targz({"usr/local/etc/timezone": b"Asia/Tokyo\n"}) + SIGNATURE)
    assert card_command(ctl, session, 'Cmd="RestoreBackup";FileName="%s";' % bare) == -1
    assert "e The backup file '/mnt/backup/%s' holds no parameter database" % bare in progress_log(root)
    assert "Restore done!" not in progress_log(root)
    assert ctl.proc.poll() is None and "reboot" not in fake_log(root)
    assert {n: os.stat(os.path.join(var, n)).st_ino for n in dbs} == inodes
    assert open(timezone).read() == "Europe/Stockholm\n"
    assert tree(web) == web_files

    # With the parameter database it is restored; what it does not bring (the logs, the web files)
    # is kept as it was, not removed.
    pbank = db_snapshot(os.path.join(var, "pbank.sqlite3"))
    partial = "vandoBaseBackup_12345678_20300101_000001.tar.gz"
    open(card(root, partial), "wb").write(
        targz({"usr/local/var/pbank.sqlite3": pbank, "usr/local/etc/timezone": b"Asia/Tokyo\n"}) + SIGNATURE)
    r = ctl.request(6, '{CMD SDCARDRES(1){Cmd="RestoreBackup";FileName="%s";}}' % partial, credential=session)
    assert tvsys.codes(r.text) == [0], r.text
    wait_gone(ctl)
    assert svc.wait_result(timeout=200) == 0
    assert "i Restore done!" in progress_log(root) and "reboot\n" in fake_log(root)
    assert open(os.path.join(var, "pbank.sqlite3"), "rb").read() == pbank
    assert open(timezone).read() == "Asia/Tokyo\n"
    for n in ("datalog.sqlite3", "alarmlog.sqlite3"):
        assert os.stat(os.path.join(var, n)).st_ino == inodes[n], n
    assert tree(web) == web_files


# ---------------------------------------------------------------------------------------------
# A backup on a small card.

CARD_MIB = 64
MOUNT = 'mount -t tmpfs -o size=%dm,mode=0755 tvcard "$0" && exec "$1"' % CARD_MIB


def can_mount():
    if os.geteuid() != 0:
        return "needs root for a mount namespace with a tmpfs card"
    with tempfile.TemporaryDirectory() as d:
        try:
            p = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", MOUNT, d, "true"],
                               capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired) as e:
            return "no mount namespace here: %s" % e
        return None if p.returncode == 0 else "no tmpfs in a mount namespace here: %s" % p.stderr.strip()


@pytest.fixture(scope="module")
def small_card():
    """A unit whose service process sees a 64 MiB card; yields (root, service process, card path as
    the test reaches it). A 6 MiB web file that does not compress makes each backup about that
    big."""
    why = can_mount()
    if why:
        pytest.skip(why)
    import shutil
    r = tvsys.make_root()
    os.makedirs(os.path.join(r, "usr/local/www/default/files/video"), exist_ok=True)
    open(os.path.join(r, "usr/local/www/default/files/video/intro.bin"), "wb").write(os.urandom(6 * MiB))
    started = []
    try:
        started.append(tvsys.Controller(r))
        started[0].wait_ready()
        started.append(ServiceProcess(r, wrap=["unshare", "-m", "--propagation", "private", "sh", "-c", MOUNT,
                                               card(r)]))
        svc = started[1]
        seen = "/proc/%d/root%s" % (svc.proc.pid, card(r))
        assert os.statvfs(seen).f_blocks * os.statvfs(seen).f_frsize == CARD_MIB * MiB
        yield r, svc, seen
    finally:
        for p in reversed(started):
            p.stop()
        shutil.rmtree(r, ignore_errors=True)


def old(stamp, ending):
    return "vandoBaseBackup_00000001_%s%s" % (stamp, ending)


LEFTOVER = old("20200101_000000", ".tmp")
OLDEST = old("20200102_000000", ".tar.gz")
OLDER = old("20200103_000000", ".tar.gz.7z")
NEWEST = old("20200104_000000", ".tar.gz")


# (what the card holds besides a photo: name -> MiB, MiB the photo leaves free, result, the old
# backups left afterwards)
CASES = [
    # Enough room already: nothing old goes, not even the leftover.
    ({LEFTOVER: 1, OLDEST: 2, NEWEST: 2}, 20, 0, {LEFTOVER, OLDEST, NEWEST}),
    # The leftover and then the oldest archive go, and no more than that.
    ({LEFTOVER: 1, OLDEST: 8, OLDER: 8, NEWEST: 8}, 2, 0, {OLDER, NEWEST}),
    # Even all old backups but the newest would not give the room: none of them goes.
    ({OLDEST: 2, NEWEST: 2}, 1, -1, {OLDEST, NEWEST}),
]


@pytest.mark.parametrize("files, free, result, left", CASES)
def test_backup_on_a_small_card_deletes_only_what_it_needs(small_card, files, free, result, left):
    root, svc, seen = small_card
    for n in os.listdir(seen):
        os.unlink(os.path.join(seen, n))
    for n, size in files.items():
        open(os.path.join(seen, n), "wb").write(os.urandom(size * MiB))
    st = os.statvfs(seen)
    open(os.path.join(seen, "photo.jpg"), "wb").write(b"\xff" * (st.f_bavail * st.f_frsize - free * MiB))
    before = len(progress_log(root))

    assert svc.status(11) == 0
    assert svc.wait_result() == result
    names = set(os.listdir(seen))
    made = {n for n in names if re.fullmatch(r"vandoBaseBackup_\d{8}_\d{8}_\d{6}\.tar\.gz", n) and n not in files}
    assert names - made - {"photo.jpg", "KELO_VandoLog.txt"} == left
    log = progress_log(root)[before:]
    if result == 0:
        assert len(made) == 1 and "i Backup done!" in log, log
        data = open(os.path.join(seen, made.pop()), "rb").read()
        assert data.endswith(SIGNATURE) and len(data) > 6 * MiB
    else:
        assert not made and "e Not enough space on SD-card" in log, log
