"""The SD-card row against a service process played by this test: commands written through the
parameter-bank socket reach the service process as its command codes, with the card path in the
hand-over file; the card is the folder mnt/backup below the root, mounted by the root's
proc/mounts, and its removal and insertion are the signals the platform sends."""

import json
import os
import signal
import socket
import struct
import threading
import time

import pytest

import tvsys
from tvsys.controller import ready_controller


class ServiceProcessPeer:
    """Answers the service process's socket as the service process does: one 8-byte request and
    one 24-byte answer per connection. Commands 3 and 11 to 14 start an action that stays busy until
    release() (or at once with hold=False); 14 deletes the named card file, 11 writes a backup,
    3 (the upgrade) does nothing more."""

    def __init__(self, root):
        self.root = root
        self.path = os.path.join(root, "tmp/serviceProcessSocket")
        self.received = []
        self.hand_over = []
        self.busy = False
        self.last = 0
        self.hold = False
        self.released = threading.Event()
        self.pid = None
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(self.path)
        self.sock.listen(8)
        self.running = True
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while self.running:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                data = b""
                while len(data) < 8:
                    chunk = conn.recv(8 - len(data))
                    if not chunk:
                        break
                    data += chunk
                if len(data) < 8:
                    continue
                _, code = struct.unpack("<ii", data)
                status, text = self._answer(code)
                raw = text.encode()[:15]
                conn.sendall(struct.pack("<Ii16s", len(raw) + 1 if raw else 0, status, raw))

    def _answer(self, code):
        self.received.append(code)
        if code == 1:
            return 0, ""
        if code == 2:
            return 0, "1.0.0"
        if code == 8:
            return (1 if self.busy else 0), ""
        if code == 9:
            return self.last, ""
        if code in (3, 11, 12, 13, 14):
            if self.busy:
                return 1, ""
            if code in (12, 13, 14):
                with open(os.path.join(self.root, "usr/local/var/file_with_filename.txt")) as f:
                    self.hand_over.append(f.read())
            self.busy = True
            self.last = -4
            threading.Thread(target=self._act, args=(code,), daemon=True).start()
            return 0, ""
        return 2, ""

    def _act(self, code):
        if self.hold:
            self.released.wait(120)
        if code == 11:
            open(os.path.join(self.root, "mnt/backup/vandoBaseBackup_00000001_x.tar.gz"), "wb").write(b"b")
        if code == 14:
            os.unlink(os.path.join(self.root, self.hand_over[-1].lstrip("/")))
        self.last = 0
        self.busy = False
        if code in (11, 14) and self.pid:
            os.kill(self.pid, signal.SIGUSR2)  # the card changed

    def release(self):
        self.released.set()

    def close(self):
        self.running = False
        self.sock.close()
        if os.path.exists(self.path):
            os.unlink(self.path)


COLUMNS = ["Running", "Available", "Busy", "CmdResult", "Freespace", "Writable", "LoadFiles", "FileListUpdated",
           "Files", "AccessLevel", "WAccess"]


def card(root, name=""):
    return os.path.join(root, "mnt/backup", name)


def put(path, data=b"x"):
    with open(path, "wb") as f:
        f.write(data)


def row(c):
    (r,) = tvsys.read(c, "SDCARDRES{i>0;%s}" % "".join(f + ";" for f in COLUMNS))
    return r


def files(c):
    f = row(c)["Files"]
    return f if isinstance(f, list) else json.loads(f)


def code(c, values):
    answer = tvsys.write(c, "{CMD SDCARDRES(1){%s}}" % values)
    (got,) = tvsys.codes(answer)
    return got


def settled(c, check, what, timeout=60):
    """Waits, with bounded polling, until the row fulfils check; gives the row."""
    found = {}

    def ok():
        found["row"] = row(c)
        return check(found["row"])
    tvsys.wait_until(ok, timeout, what, c.proc)
    return found["row"]


@pytest.fixture()
def sd():
    peer = {}

    def prepare(root):
        put(card(root, "job.load"), b"load")
        put(card(root, "old.tar.gz.7z"), b"12345")
        put(card(root, "notes.txt"), b"ab")
        put(card(root, 'we"ird\\name.tar.gz'), b"q")
        put(card(root, "tab\there.txt"), b"t")
        os.mkdir(card(root, "folder.load"))
        put(os.path.join(root, "usr/local/var/outside.load"), b"keep")
        peer["sp"] = ServiceProcessPeer(root)

    with ready_controller(prepare, sid="config") as c:
        c.sp = peer["sp"]
        c.sp.pid = c.proc.pid
        try:
            settled(c, lambda r: r["Available"] == 1 and r["LoadFiles"] == 1, "first file list")
            yield c
        finally:
            c.sp.close()


def test_files_list_the_card_with_types_and_escaped_names(sd):
    got = {f["FileName"]: (f["Size"], f["FileType"]) for f in files(sd)}
    # A folder is no file; names with a quote, a backslash or a tab come back whole.
    assert got == {"job.load": (4, 8), "old.tar.gz.7z": (5, 4), "notes.txt": (2, 1),
                   'we"ird\\name.tar.gz': (1, 4), "tab\there.txt": (1, 1)}
    r = row(sd)
    assert r["Writable"] == 1 and r["Freespace"] > 0 and r["Running"] == 0 and r["Busy"] == 0


def test_commands_reach_the_service_process_with_the_card_path(sd):
    sp = sd.sp
    assert code(sd, 'Cmd="Load";FileName="job.load";') == 0
    settled(sd, lambda r: r["CmdResult"] == 0 and r["Running"] == 0, "load done")
    assert sp.hand_over[-1] == "/mnt/backup/job.load" and 13 in sp.received

    assert code(sd, 'Cmd="RestoreBackup";FileName="/mnt/backup/old.tar.gz.7z";SysRestorePassword="secret-99";') == 0
    settled(sd, lambda r: r["CmdResult"] == 0 and r["Running"] == 0, "restore done")
    assert sp.hand_over[-1] == "/mnt/backup/old.tar.gz.7z" and 12 in sp.received

    before = row(sd)["FileListUpdated"]
    assert code(sd, 'Cmd="DeleteFile";FileName="notes.txt";') == 0
    settled(sd, lambda r: r["CmdResult"] == 0 and r["Running"] == 0 and r["FileListUpdated"] != before,
            "delete done and list rebuilt")
    assert not os.path.exists(card(sd.root, "notes.txt"))
    assert "notes.txt" not in [f["FileName"] for f in files(sd)]

    assert code(sd, 'Cmd="MakeBackup";') == 0
    settled(sd, lambda r: r["CmdResult"] == 0 and r["Running"] == 0 and r["Busy"] == 0, "backup done")
    settled(sd, lambda r: any(f["FileName"].startswith("vandoBaseBackup_") for f in files(sd)), "backup listed")
    assert 11 in sp.received


def test_refusals_leave_the_card_alone(sd):
    sp = sd.sp
    cases = [
        ('Cmd="RestoreBackup";FileName="job.load";', 15),
        ('Cmd="RestoreBackup";FileName="none.tar.gz";', 14),
        ('Cmd="RestoreBackup";', 13),
        ('Cmd="Load";FileName="notes.txt";', 15),
        ('Cmd="Load";FileName="../../usr/local/var/outside.load";', 14),
        ('Cmd="DeleteFile";FileName="../../usr/local/var/outside.load";', 14),
        ('Cmd="DeleteFile";FileName="/usr/local/var/outside.load";', 14),
        ('Cmd="DeleteFile";FileName="/mnt/backup/../../usr/local/var/outside.load";', 14),
        ('Cmd="DeleteFile";FileName="folder.load";', 14),
        ('Cmd="Format";FileName="job.load";', 10),
        ('Cmd="Load";FileName="job.load";SysRestorePassword="x";Cmd="Load";', 1),
        ('Cmd="Load";FileName="a";SysRestorePassword="b";AccessLevel=1;', 2),
        ('Cmd="Load";SysRestorePassword="x";', 13),
        ('FileName="job.load";', 13),
        ('Running=1;', 21),
        ('WAccess=1;', 21),
    ]
    got = [(values, code(sd, values)) for values, _ in cases]
    assert got == cases
    assert os.path.exists(os.path.join(sd.root, "usr/local/var/outside.load"))
    assert not any(c in sp.received for c in (12, 13, 14))
    for verb in ("EDIT", "DELETE"):
        answer = tvsys.write(sd, "{%s SDCARDRES(1){Cmd=\"MakeBackup\";}}" % verb if verb == "EDIT"
                             else "{DELETE SDCARDRES(1);}")
        assert tvsys.codes(answer) == [1], answer
    operator = sd.login("operator", "tv-operator")
    answer = tvsys.write(sd, '{CMD SDCARDRES(1){Cmd="CheckIfBusy";}}', operator)
    assert tvsys.codes(answer) == [1], answer


def test_a_second_command_while_one_runs_is_busy(sd):
    sp = sd.sp
    sp.hold = True
    assert code(sd, 'Cmd="Load";FileName="job.load";') == 0
    settled(sd, lambda r: r["Running"] == 1 and r["CmdResult"] == -4, "load running")
    assert code(sd, 'Cmd="MakeBackup";') == 11
    assert code(sd, 'Cmd="CheckIfBusy";') == 11
    sp.release()
    settled(sd, lambda r: r["Running"] == 0 and r["CmdResult"] == 0 and r["Busy"] == 0, "load done")
    assert code(sd, 'Cmd="CheckIfBusy";') == 0
    settled(sd, lambda r: r["CmdResult"] == 0, "busy check done")
    assert sp.received.count(11) == 0


def test_removal_empties_the_list_and_insertion_rebuilds_it(sd):
    before = row(sd)["FileListUpdated"]
    os.kill(sd.proc.pid, signal.SIGUSR1)
    # The row says the card is gone as soon as it is; the emptied list is counted a moment later.
    r = settled(sd, lambda r: r["Available"] == 0 and r["FileListUpdated"] != before, "card removed")
    assert files(sd) == [] and r["Freespace"] == 0 and r["Writable"] == 0 and r["LoadFiles"] == 0
    put(card(sd.root, "second.load"))
    os.kill(sd.proc.pid, signal.SIGUSR2)
    settled(sd, lambda r: r["Available"] == 1 and r["LoadFiles"] == 2, "card inserted")
    assert "second.load" in [f["FileName"] for f in files(sd)]


def test_service_process_down(sd):
    sd.sp.close()
    # A command on a file ends without reaching anybody, still queued by its result, and lets the
    # next one in.
    assert code(sd, 'Cmd="Load";FileName="job.load";') == 0
    settled(sd, lambda r: r["Running"] == 0 and r["Busy"] == 0 and r["CmdResult"] == -5
            and "Could not run load sd file command!" in "\n".join(sd.log), "load given up")
    assert code(sd, 'Cmd="CheckIfBusy";') == 0
    settled(sd, lambda r: r["CmdResult"] == 3 and r["Busy"] == 1, "no answer")
    # Taken to be busy until it answers again.
    assert code(sd, 'Cmd="MakeBackup";') == 11
    assert os.path.exists(card(sd.root, "job.load"))


def test_system_commands_use_the_card_thread(sd):
    upload = os.path.join(sd.root, "usr/local/www/default/upload/upload.bin")
    put(upload, b"backup-bytes")
    assert tvsys.codes(tvsys.write(sd, '{CMD SYSTEM(1){Cmd="SysBackupFile";SysBackupFileName="copy.bin";}}')) == [0]
    settled(sd, lambda r: r["CmdResult"] == 0 and "copy.bin" in [f["FileName"] for f in files(sd)], "copy listed")
    assert open(card(sd.root, "copy.bin"), "rb").read() == b"backup-bytes"

    put(upload, b"upgrade")
    assert tvsys.codes(tvsys.write(sd, '{CMD SYSTEM(1){Cmd="Upgrade";}}')) == [0]
    settled(sd, lambda r: r["CmdResult"] == 0 and r["Running"] == 0 and r["Busy"] == 0, "upgrade handed over")
    assert 3 in sd.sp.received
    assert open(os.path.join(sd.root, "usr/local/www/default/upload/upgrade.tar.gz"), "rb").read() == b"upgrade"
