"""The service process against the running controller: its socket as the main program and a
stranger reach it, backups to the card folder (plain and 7z with a password), a restore of one,
periodic backups, load files whose sequence survives a restart, an upgrade packet with its
script, and the board duties through the root's fixture files.

The card is the folder mnt/backup below the root; "reboot" and "killall" are the root's
recording fakes, so a reboot shows as a line in tmp/fake-commands.log, after which the test
starts the programs again as the board would."""

import io
import json
import os
import re
import signal
import socket
import sqlite3
import struct
import subprocess
import tarfile
import threading
import time
import zlib

import pytest

import tvsys

SP = os.path.join(tvsys.BIN, "torvane_service_process")
SIGNATURE = b"SystemBackupVB20" + b"TorvaneSysBackupSig"


class ServiceProcess:
    """torvane_service_process running in a root; its output is collected in self.log."""

    def __init__(self, root, wait=True, wrap=()):
        """wrap: a command line the program is started through (it must exec its last word)."""
        self.root = root
        env = dict(os.environ, TORVANE_ROOT=root, TORVANE_RT="0", TORVANE_LOG_STDOUT="1")
        self.proc = subprocess.Popen(list(wrap) + [SP], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                                     bufsize=1, cwd=root)
        self.log = []
        threading.Thread(target=self._read, daemon=True).start()
        self.path = os.path.join(root, "tmp/serviceProcessSocket")
        if wait:
            tvsys.wait_until(lambda: self.ask(1, timeout=2) is not None, 60, "service process socket", self.proc)

    def _read(self):
        for line in self.proc.stdout:
            self.log.append(line.rstrip("\n"))

    def ask(self, code, raw=None, timeout=5):
        """(text length, status, text) of one request, or None when no answer came."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(timeout)
            try:
                s.connect(self.path)
                s.sendall(raw if raw is not None else struct.pack("<ii", 0, code))
                data = b""
                while len(data) < 24:
                    chunk = s.recv(24 - len(data))
                    if not chunk:
                        break
                    data += chunk
            except (OSError, socket.timeout):
                return None
        if len(data) < 24:
            return None
        length, status = struct.unpack_from("<Ii", data)
        return length, status, data[8:24].split(b"\0", 1)[0].decode()

    def status(self, code):
        got = self.ask(code)
        assert got is not None, "no answer to %d" % code
        return got[1]

    def wait_result(self, timeout=120):
        """Waits until the action asked for has ended; its result (code 9)."""
        deadline = time.monotonic() + timeout
        while True:
            assert self.proc.poll() is None, "service process ended:\n" + "\n".join(self.log[-40:])
            if self.status(8) == 0:
                return self.status(9)
            assert time.monotonic() < deadline, "action did not end:\n" + "\n".join(self.log[-40:])
            time.sleep(0.3)

    def stop(self):
        tvsys.stop(self.proc, 15)


def card(root, *parts):
    return os.path.join(root, "mnt/backup", *parts)


def card_files(root, pattern):
    return sorted(n for n in os.listdir(card(root)) if re.fullmatch(pattern, n))


def progress_log(root):
    path = os.path.join(root, "usr/local/www/default/status/SDCardLog.txt")
    return open(path).read() if os.path.exists(path) else ""


def fake_log(root):
    path = os.path.join(root, "tmp/fake-commands.log")
    return open(path).read() if os.path.exists(path) else ""


def hand_over(root, path):
    with open(os.path.join(root, "usr/local/var/file_with_filename.txt"), "w") as f:
        f.write(path)


def write(ctl, text, session):
    r = ctl.request(6, text, credential=session)
    assert r.status == 200 and '"ExecErrors" : 0' in r.text, r
    return r


def signing_key(root, index):
    with open(os.path.join(root, "usr/local/etc/torvane/secrets.conf")) as f:
        for line in f:
            k, _, v = line.partition("=")
            if k.strip() == "filesignature.key%d" % index:
                return bytes.fromhex(v.strip())
    raise AssertionError("no key %d" % index)


def own_keys(root):
    """Gives the root file-signature keys of its own (load files use 0, this board's packets 2)."""
    with open(os.path.join(root, "usr/local/etc/torvane/secrets.conf"), "a") as f:
        for k in (0, 2, 3):
            f.write("filesignature.key%d = %s\n" % (k, os.urandom(50).hex()))


def signed(data, root, index):
    crc = zlib.crc32(signing_key(root, index), zlib.crc32(data)) & 0xFFFFFFFF
    return data + crc.to_bytes(4, "little")


def targz(files):
    """A gzip-compressed tar archive of {name: bytes or (bytes, mode)}."""
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data in files.items():
            mode = 0o644
            if isinstance(data, tuple):
                data, mode = data
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = mode
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def tar_names(data):
    with tarfile.open(fileobj=io.BytesIO(data), mode="r:gz") as t:
        return {m.name: m for m in t.getmembers()}, t


def wait_gone(ctl, timeout=150):
    """The main program stops on the service process's restart command; the root has no restart
    script, so it stays down."""
    tvsys.wait_until(lambda: ctl.proc.poll() is not None, timeout, "main program stopped")
    if ctl.sim:
        ctl.sim.close()
        ctl.sim = None


@pytest.fixture(scope="module")
def root():
    r = tvsys.make_root()
    own_keys(r)
    # A web file and the time-zone file go into every backup.
    os.makedirs(os.path.join(r, "usr/local/www/default/files/images"), exist_ok=True)
    with open(os.path.join(r, "usr/local/www/default/files/images/logo.txt"), "w") as f:
        f.write("kept\n")
    with open(os.path.join(r, "usr/local/etc/timezone"), "w") as f:
        f.write("Europe/Stockholm\n")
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


def config_session(ctl):
    return ctl.login("config", "tv-config")


# ---------------------------------------------------------------------------------------------


def test_socket_answers_and_refuses(root, svc):
    # Version with its text, the alive check without one, unknown codes with 2.
    assert svc.ask(2) == (5, 0, "1.29")
    assert svc.ask(1) == (0, 0, "")
    assert [svc.status(c) for c in (4, 5, 6, 7, 15, -1)] == [2] * 6
    assert svc.ask(8) == (0, 0, "") and svc.ask(10) == (0, 0, "")
    # A short request and code 0 get no answer at all.
    assert svc.ask(0, raw=struct.pack("<i", 11), timeout=2) is None
    assert svc.ask(0, timeout=2) is None
    # Only the controller's own user reaches the socket.
    assert os.stat(svc.path).st_mode & 0o777 == 0o600
    if os.geteuid() == 0:
        out = tvsys.request_as_nobody(svc.path, 1)
        assert isinstance(out, str) and "Permission" in out, out
    assert svc.proc.poll() is None


def test_commanded_backup_plain(root, ctl, svc):
    before = set(card_files(root, r".*"))
    assert svc.status(11) == 0
    # While it runs a second request is refused as busy, and the result says running.
    assert svc.status(11) == 1
    assert svc.status(9) in (-4, 0)
    assert svc.wait_result() == 0
    made = [n for n in card_files(root, r"vandoBaseBackup_\d{8}_\d{8}_\d{6}\.tar\.gz") if n not in before]
    assert len(made) == 1, card_files(root, r".*")
    data = open(card(root, made[0]), "rb").read()
    assert data.endswith(SIGNATURE)
    members, _ = tar_names(data[:-35])
    assert "usr/local/var/pbank.sqlite3" in members
    assert "usr/local/www/default/files/images/logo.txt" in members
    assert members["usr/local/etc/localtime"].issym()
    # The backup password lies in clear in the settings file: not in an unencrypted backup.
    assert "usr/local/var/system_persistent_settings.json" not in members
    assert not any(n.startswith("/") or ".." in n for n in members)
    # The database is a consistent copy, not the raw file: it opens and has the users.
    with tarfile.open(fileobj=io.BytesIO(data[:-35]), mode="r:gz") as t:
        db = t.extractfile("usr/local/var/pbank.sqlite3").read()
    path = os.path.join(root, "tmp/check.sqlite3")
    open(path, "wb").write(db)
    with sqlite3.connect(path) as c:
        assert c.execute("SELECT COUNT(*) FROM USER").fetchone()[0] >= 3
    log = progress_log(root)
    assert "i Preparing backup" in log and "i Backup done!" in log
    assert not os.listdir(os.path.join(root, "usr/local/tmp/")) or \
        not any(n.endswith(".tar.gz") for n in os.listdir(os.path.join(root, "usr/local/tmp/")))


def test_encrypted_backup_takes_password_through_stdin(root, ctl, svc):
    session = config_session(ctl)
    password = "card-Pw-%d" % os.getpid()
    write(ctl, '{EDIT SYSTEM(1){SysBackupPassword="%s";}}' % password, session)
    try:
        before = set(card_files(root, r".*"))
        assert svc.status(11) == 0
        assert svc.wait_result() == 0
        made = [n for n in card_files(root, r"vandoBaseBackup_\d{8}_\d{8}_\d{6}\.tar\.gz\.7z") if n not in before]
        assert len(made) == 1
        out = os.path.join(root, "tmp/unpacked")
        os.makedirs(out, exist_ok=True)
        # The 7z archive holds the one archive, its names encrypted too.
        listing = subprocess.run(["7z", "l", "-p" + password, card(root, made[0])], capture_output=True, text=True)
        assert listing.returncode == 0, listing.stdout
        assert made[0][:-3] in listing.stdout
        assert subprocess.run(["7z", "l", "-pwrong", card(root, made[0])], capture_output=True).returncode != 0
        assert subprocess.run(["7z", "x", "-y", "-p" + password, "-o" + out, card(root, made[0])],
                              capture_output=True).returncode == 0
        inner = open(os.path.join(out, made[0][:-3]), "rb").read()
        assert inner.endswith(SIGNATURE)
        members, _ = tar_names(inner[:-35])
        assert "usr/local/var/system_persistent_settings.json" in members
        # The password went nowhere but the tool's input: not into a log or a command line.
        for text in ("\n".join(svc.log), fake_log(root), progress_log(root),
                     open(os.path.join(root, "tmp/7z.log")).read()):
            assert password not in text
        # No unencrypted archive stays behind.
        assert not any(n.endswith(".tar.gz") for n in os.listdir(os.path.join(root, "usr/local/tmp")))
    finally:
        write(ctl, '{EDIT SYSTEM(1){SysBackupPassword="";}}', session)


@pytest.mark.parametrize("line, why", [
    ("/usr/local/var/pbank.sqlite3", "outside the card"),
    ("/mnt/backup/../../usr/local/var/pbank.sqlite3", "leaves the card"),
    ("/mnt/backup/missing.tar.gz", "missing"),
])
def test_restore_refuses_names_off_the_card(root, ctl, svc, line, why):
    hand_over(root, line)
    assert svc.status(12) == 0
    assert svc.wait_result() == -1, why
    assert ctl.proc.poll() is None
    assert os.path.exists(os.path.join(root, "usr/local/var/pbank.sqlite3"))


def test_restore_refuses_foreign_and_encrypted_without_password(root, ctl, svc):
    # A gzip tar without the trailer is not one of our backups.
    foreign = card(root, "vandoBaseBackup_00000001_20200101_000000.tar.gz")
    open(foreign, "wb").write(targz({"usr/local/var/pbank.sqlite3": b"x"}) + b"SystemBackupVB2X" + b"x" * 19)
    hand_over(root, "/mnt/backup/" + os.path.basename(foreign))
    assert svc.status(12) == 0
    assert svc.wait_result() == -8
    assert "is not suited for this module" in progress_log(root)
    # An encrypted one while no restore password is set.
    enc = card(root, "vandoBaseBackup_00000001_20200101_000001.tar.gz.7z")
    open(enc, "wb").write(b"7z")
    hand_over(root, "/mnt/backup/" + os.path.basename(enc))
    assert svc.status(12) == 0
    assert svc.wait_result() == -7
    assert "e Missing restore password" in progress_log(root)
    assert ctl.proc.poll() is None
    # Deleting a card file: gone, and the main program told; a missing one fails.
    hand_over(root, "/mnt/backup/" + os.path.basename(enc))
    assert svc.status(14) == 0
    assert svc.wait_result() == 0
    assert not os.path.exists(enc)
    assert svc.status(14) == 0
    assert svc.wait_result() == -1
    os.unlink(foreign)


def test_restore_of_a_backup_replaces_and_reboots(root, ctl, svc):
    """Last in this module: the restore stops the main program and 'reboots' the board."""
    session = config_session(ctl)
    write(ctl, '{EDIT SYSTEM(1){ModuleName="Before restore";}}', session)
    before = set(card_files(root, r".*"))
    assert svc.status(11) == 0
    assert svc.wait_result() == 0
    made = [n for n in card_files(root, r"vandoBaseBackup_.*\.tar\.gz") if n not in before]
    assert len(made) == 1
    # Changes after the backup, which the restore must undo.
    write(ctl, '{EDIT SYSTEM(1){ModuleName="After backup";}}', session)
    images = os.path.join(root, "usr/local/www/default/files/images")
    open(os.path.join(images, "after.txt"), "w").write("new\n")
    os.unlink(os.path.join(images, "logo.txt"))
    hand_over(root, "/mnt/backup/" + made[0])
    assert svc.status(12) == 0
    wait_gone(ctl)
    assert svc.wait_result(timeout=200) == 0
    assert "reboot\n" in fake_log(root)
    assert "i Restore done!" in progress_log(root)
    assert sorted(os.listdir(images)) == ["logo.txt"]
    assert not os.path.exists(os.path.join(root, "usr/local/restore_staging"))
    # The board comes up again on the restored configuration.
    svc.stop()
    again = tvsys.Controller(root)
    try:
        again.wait_ready()
        s = again.login("config", "tv-config")
        r = again.request(1, "SYSTEM{i>0;ModuleName;}", credential=s)
        assert r.json()["SYSTEM"][0]["ModuleName"] == "Before restore", r
    finally:
        again.stop()


# ---------------------------------------------------------------------------------------------
# The whole chain as a user drives it: the main program's card row sends the commands, the
# restore password goes from the command to the system row, and the service process reads it
# from there to decrypt the backup.


def card_row(ctl, session):
    r = ctl.request(1, "SDCARDRES{i>0;Running;Busy;CmdResult;}", credential=session)
    assert r.status == 200, r
    return r.json()["SDCARDRES"][0]


def card_command(ctl, session, values, timeout=180):
    """Writes one command to the card row and waits until the row reports its outcome: the
    service process's result of the last operation."""
    r = write(ctl, "{CMD SDCARDRES(1){%s}}" % values, session)
    assert tvsys.codes(r.text) == [0], r.text
    found = {}

    def ended():
        found["row"] = card_row(ctl, session)
        return found["row"]["Running"] == 0 and found["row"]["CmdResult"] not in (-5, -4)
    tvsys.wait_until(ended, timeout, "card command %s ended" % values, ctl.proc)
    return found["row"]["CmdResult"]


def module_name(ctl, session):
    r = ctl.request(1, "SYSTEM{i>0;ModuleName;}", credential=session)
    assert r.status == 200, r
    return r.json()["SYSTEM"][0]["ModuleName"]


@pytest.fixture()
def own_root():
    """A root of its own for a restore that ends the main program, with the programs of both sides
    started; the test starts the main program again after the 'reboot'."""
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


def test_encrypted_backup_restored_through_the_card_row(own_root):
    root, ctl, svc = own_root
    session = config_session(ctl)
    password = "card-Pw-%d" % os.getpid()
    write(ctl, '{EDIT SYSTEM(1){ModuleName="Before restore";SysBackupPassword="%s";}}' % password, session)
    assert card_command(ctl, session, 'Cmd="MakeBackup";') == 0
    (made,) = card_files(root, r"vandoBaseBackup_\d{8}_\d{8}_\d{6}\.tar\.gz\.7z")
    # Changes after the backup, which the restore must undo: the name in the parameter database
    # and the backup password in the settings file that only an encrypted backup carries.
    write(ctl, '{EDIT SYSTEM(1){ModuleName="After backup";SysBackupPassword="";}}', session)

    # A wrong password is told apart by the decryption; a short one and none by their form. Each
    # leaves the system untouched and running.
    for given, message in [('SysRestorePassword="wrong-%s";' % password, "e Could not decrypt backup file"),
                           ('SysRestorePassword="short";', "e Invalid restore password"),
                           ("", "e Missing restore password")]:
        before = len(progress_log(root))
        values = 'Cmd="RestoreBackup";FileName="%s";%s' % (made, given)
        assert card_command(ctl, session, values) == -7, given
        assert message in progress_log(root)[before:], progress_log(root)[before:]
        assert ctl.proc.poll() is None and module_name(ctl, session) == "After backup"
    assert not os.listdir(os.path.join(root, "usr/local/tmp")), "decrypted leftovers"

    r = write(ctl, '{CMD SDCARDRES(1){Cmd="RestoreBackup";FileName="/mnt/backup/%s";SysRestorePassword="%s";}}'
              % (made, password), session)
    assert tvsys.codes(r.text) == [0], r.text
    wait_gone(ctl)
    assert svc.wait_result(timeout=200) == 0
    assert "reboot\n" in fake_log(root)
    assert "i Restore done!" in progress_log(root)
    for text in ("\n".join(svc.log), "\n".join(ctl.log), fake_log(root), progress_log(root)):
        assert password not in text
    svc.stop()
    # The board comes up again on the restored configuration, the backup password included.
    again = tvsys.Controller(root)
    try:
        again.wait_ready()
        s = again.login("config", "tv-config")
        assert module_name(again, s) == "Before restore"
        with open(os.path.join(root, "usr/local/var/system_persistent_settings.json")) as f:
            assert json.load(f)["SysBackupPassword"] == password
    finally:
        again.stop()
