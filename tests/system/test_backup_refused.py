"""Backup archives that the running controller must refuse, each re-signed with the test root's own
backup key so that only the fault under test stands in the way: a newer program version and
hostile member paths leave the configuration as it was; a full restore that fails at its fifth item
puts back the configuration in force before it, and one of a single type puts that type back. A second
backup command while a backup runs answers 11."""

import gzip
import io
import os
import re
import shutil
import sqlite3
import tarfile
import zlib

import pytest

import tvsys
from test_backup import (BACKUP_DIR, COUNTER, backup_row, codes, dump, new_index, system, system_cmd, trailers, upload,
                         wait_job, wait_log, write)

SECRETS = "usr/local/etc/torvane/secrets.conf"


def own_keys(root):
    """Backup (2) and template (0) signing keys of the test root's own."""
    with open(os.path.join(root, SECRETS), "a") as f:
        for k in (0, 2):
            f.write("filesignature.key%d = %s\n" % (k, os.urandom(50).hex()))


def key(root, index):
    with open(os.path.join(root, SECRETS)) as f:
        for line in f:
            k, _, v = line.partition("=")
            if k.strip() == "filesignature.key%d" % index:
                return bytes.fromhex(v.strip())
    raise KeyError(index)


def repack(root, original, members, kind=2):
    """original's trailers around a new gzip tar of members [(TarInfo, bytes or None)], signed."""
    packed, description, crc, _ = trailers(original)
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w:gz") as t:
        for info, content in members:
            t.addfile(info, io.BytesIO(content) if content is not None else None)
    body = raw.getvalue() + original[len(packed):-4]
    return body + (zlib.crc32(key(root, kind), zlib.crc32(body)) & 0xFFFFFFFF).to_bytes(4, "little")


def read_members(data):
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(trailers(data)[0]))) as t:
        return [(m, t.extractfile(m).read() if m.isfile() else None) for m in t.getmembers()]


def file_member(name, content):
    info = tarfile.TarInfo(name)
    info.size = len(content)
    info.mode = 0o644
    return info, content


def replaced(members, name, content):
    return [file_member(name, content) if m.name == name else (m, c) for m, c in members]


@pytest.fixture(scope="module")
def controller():
    root = tvsys.make_root()
    own_keys(root)
    c = tvsys.Controller(root)
    c.wait_ready()
    sid = c.login("config", "tv-config")
    try:
        assert codes(write(c, sid, '{NEW REGISTRY{Name="first";FloatValue=1.5;}}')) == [0]
        assert codes(write(c, sid, '{NEW REGISTRY{Name="second";FloatValue=2.5;}}')) == [0]
        assert codes(write(c, sid, '{NEW USER{Name="carl";Pass="first-pass-1";Permission=50;AccessLevel=50;}}')) == [0]
        script = upload(c, sid, "counter.ups", 0, COUNTER.encode())
        c.app = new_index(write(c, sid, '{NEW APPLICATION{ParentApp=1;ScriptType=1;Name="Counter";'
                                        'Identifier="Counter";ScriptFileRes=%d;}}' % script))
        assert codes(write(c, sid, '{CMD APPLICATION(%d){Cmd="PARSE_AUTO";}}' % c.app)) == [0]
        assert codes(write(c, sid, "{NEW CURVE{AppIndex=%d;Points={[x=0;y=0;],[x=10;y=5;]};}}" % c.app)) == [0]
        bk = backup_row(c, sid, "good", "Good one")
        assert system_cmd(c, sid, "BackupAll", BackupFileRes=bk) == 0
        done = wait_job(c, sid, "BackupStatus")
        assert done["BackupResult"] in (0, -1), done
        c.good = open(os.path.join(root, BACKUP_DIR, "good.tar.gz"), "rb").read()
        c.sid = sid
        c.db = os.path.join(root, "usr/local/var/pbank.sqlite3")
        yield c
    finally:
        c.stop()
        shutil.rmtree(root, ignore_errors=True)


def restore(c, name, data):
    """Puts data into the backup folder as name.tar.gz, rescans, and runs RestoreAll to its end."""
    with open(os.path.join(c.root, BACKUP_DIR, name + ".tar.gz"), "wb") as f:
        f.write(data)
    assert system_cmd(c, c.sid, "RescanBackupFiles") == 0
    rows = c.request(1, "FILERES{Type=4;i;FileName;}", credential=c.sid).json()["FILERES"]
    (row,) = [r for r in rows if r["FileName"] == name + ".tar.gz"]
    assert system_cmd(c, c.sid, "RestoreAll", BackupFileRes=row["i"]) == 0, name
    wait_log(c, "Restore from the file '%s.tar.gz' failed!!." % name,
             failure="Restore from the file '%s.tar.gz' is done." % name)
    tvsys.wait_until(lambda: system(c, c.sid, "RestoreStatus")["RestoreStatus"] == 0, 120, "the end of the restore")
    return system(c, c.sid, "RestoreResult", "RestoreErrMsg")


def without_archives(d):
    d = dict(d)
    d.pop("FILERES", None)  # the rescans add rows for the archives put there
    return d


def test_newer_version_and_hostile_paths_change_nothing(controller):
    c = controller
    members = read_members(c.good)
    versions = dict((m.name, data) for m, data in members)["archive/versions"]
    newer = re.sub(rb"SWVersionAppVando: [0-9.]+", b"SWVersionAppVando: 99.00", versions)
    escape = "archive/" + "../" * 12 + "tmp/escaped_by_dots"
    link = tarfile.TarInfo("archive/images/outside")
    link.type = tarfile.SYMTYPE
    link.linkname = "/" + c.root.strip("/") + "/usr/local/etc"
    cases = {
        "newer": (replaced(members, "archive/versions", newer), "made in a newer vando"),
        "dots": (members + [file_member(escape, b"x")], "Failed to unpack"),
        "absolute": (members + [file_member(os.path.join(c.root, "escaped_absolute"), b"x")], "Failed to unpack"),
        "link": (members + [(link, None)], "Failed to unpack"),
    }
    before = without_archives(dump(c.db))
    for name, (content, reason) in cases.items():
        state = restore(c, name, repack(c.root, c.good, content))
        assert state["RestoreResult"] == -1 and reason in state["RestoreErrMsg"], (name, state)
        assert without_archives(dump(c.db)) == before, name
    assert not os.path.exists("/tmp/escaped_by_dots")
    assert not os.path.exists(os.path.join(c.root, "escaped_absolute"))
    # The controller still works: the application runs.
    assert codes(write(c, c.sid, '{CMD APPLICATION(%d){Cmd="RUN";}}' % c.app)) == [0]


def test_a_second_backup_while_one_runs_is_refused(controller):
    c = controller
    first = backup_row(c, c.sid, "busy1")
    second = backup_row(c, c.sid, "busy2")
    # Both commands in one request: the first backup's thread cannot get a row before the request
    # is done, so the second command meets it running whatever the machine's speed.
    answer = write(c, c.sid, '{CMD SYSTEM(1){Cmd="BackupAll";BackupFileRes=%d;}'
                             'CMD SYSTEM(1){Cmd="BackupAll";BackupFileRes=%d;}}' % (first, second))
    assert codes(answer) == [0, 11], answer
    done = wait_job(c, c.sid, "BackupStatus")
    assert done["BackupResult"] in (0, -1), done
    rows = {r["i"]: r for r in c.request(1, "FILERES{Type=4;i;Status;}", credential=c.sid).json()["FILERES"]}
    assert rows[first]["Status"] == 1 and rows[second]["Status"] == 0


def files(root):
    """Path and content of every file of the rows (the backup folder aside)."""
    top = os.path.join(root, "usr/local/www/default/files")
    out = {}
    for d, dirs, names in os.walk(top):
        dirs[:] = [x for x in dirs if os.path.relpath(os.path.join(d, x), top) != "backup"]
        for n in names:
            p = os.path.join(d, n)
            out[os.path.relpath(p, top)] = open(p, "rb").read()
    return out


# What the controller holds in memory, read through the bank.
READS = ["REGISTRY{i>0;Name;FloatValue;}", "USER{i>0;Name;AccessLevel;}", "FILERES{i>0;Name;FileName;Type;Status;}",
         "APPLICATION{i>0;Name;Identifier;ParentApp;ScriptFileRes;ScriptStatus;Activate;}",
         "CHANNEL{i>0;Name;AppIndex;}", "CURVE{i>0;AppIndex;}"]


def memory(c):
    out = {}
    for q in READS:
        r = c.request(1, q, credential=c.sid)
        assert r.status == 200, (q, r)
        out[q] = r.json()
    return out


def ticks(c):
    rows = c.request(1, "CHANNEL{AppIndex=%d;Name;Value;}" % c.app, credential=c.sid).json()["CHANNEL"]
    (row,) = [r for r in rows if r["Name"] == "Ticks"]
    return row["Value"]


@pytest.mark.parametrize("fault", ["syntax", "refused"])
def test_a_restore_failing_at_its_fifth_item_puts_the_configuration_back(controller, fault):
    c = controller
    members = read_members(c.good)
    text = dict((m.name, data) for m, data in members)["archive/backup_data"].decode()
    items = [(m.start(), m.group(1), int(m.group(2))) for m in re.finditer(r"\{\nRESTORE (\w+)\((\d+)\)\{\n", text)]
    assert len(items) > 5
    at, keyword, index = items[4]
    header = "RESTORE %s(%d){" % (keyword, index)
    # A damaged item the reader cannot cut out, or one the bank refuses (its slot does not exist).
    wrong = "%dx" % index if fault == "syntax" else "99999"
    broken = text[:at] + text[at:].replace(header, "RESTORE %s(%s){" % (keyword, wrong), 1)
    name = "fifth_" + fault
    with open(os.path.join(c.root, BACKUP_DIR, name + ".tar.gz"), "wb") as f:
        f.write(repack(c.root, c.good, replaced(members, "archive/backup_data", broken.encode())))
    assert system_cmd(c, c.sid, "RescanBackupFiles") == 0
    (row,) = [r for r in c.request(1, "FILERES{Type=4;i;FileName;}", credential=c.sid).json()["FILERES"]
              if r["FileName"] == name + ".tar.gz"]
    # The application runs before the restore.
    assert codes(write(c, c.sid, '{CMD APPLICATION(%d){Cmd="RUN";}}' % c.app)) == [0]
    first = ticks(c)
    tvsys.wait_until(lambda: ticks(c) > first, 30, "the application's first runs")
    db, mem, stored = dump(c.db, archives=True), memory(c), files(c.root)

    assert system_cmd(c, c.sid, "RestoreAll", BackupFileRes=row["i"]) == 0
    wait_log(c, "Restore from the file '%s.tar.gz' failed!!." % name,
             failure="Restore from the file '%s.tar.gz' is done." % name)
    tvsys.wait_until(lambda: system(c, c.sid, "RestoreStatus")["RestoreStatus"] == 0, 120, "the end of the restore")
    state = system(c, c.sid, "RestoreResult", "RestoreErrMsg")
    assert state["RestoreResult"] == -1, state
    if fault == "syntax":
        assert "error in the backupfile" in state["RestoreErrMsg"], state
    else:
        assert "%s(99999) returned error" % keyword in state["RestoreErrMsg"], state
    # Every row as before, the archives' own included; the rows' files; what memory holds.
    assert dump(c.db, archives=True) == db
    assert files(c.root) == stored
    assert memory(c) == mem
    c.wait_log("The configuration before the restore is back.")
    # The application runs again as it did before the restore.
    again = ticks(c)
    tvsys.wait_until(lambda: ticks(c) > again, 60, "the application's runs after the restore")
    # The program takes a restore of the good archive afterwards.
    state = restore_good(c)
    assert state["RestoreResult"] == 0, state


def restore_good(c):
    rows = c.request(1, "FILERES{Type=4;i;FileName;}", credential=c.sid).json()["FILERES"]
    if not any(r["FileName"] == "good.tar.gz" for r in rows):
        assert system_cmd(c, c.sid, "RescanBackupFiles") == 0
        rows = c.request(1, "FILERES{Type=4;i;FileName;}", credential=c.sid).json()["FILERES"]
    (row,) = [r for r in rows if r["FileName"] == "good.tar.gz"]
    assert system_cmd(c, c.sid, "RestoreAll", BackupFileRes=row["i"]) == 0
    wait_log(c, "Restore from the file 'good.tar.gz' is done.", failure="Restore from the file 'good.tar.gz' failed")
    tvsys.wait_until(lambda: system(c, c.sid, "RestoreStatus")["RestoreStatus"] == 0, 120, "the end of the restore")
    return system(c, c.sid, "RestoreResult", "RestoreErrMsg")


def test_a_failed_restore_of_one_type_puts_that_type_back(controller):
    c = controller
    for day in ("2024-12-24", "2024-12-25", "2024-12-26"):
        assert codes(write(c, c.sid, '{NEW CALENDARDATE{Name="d%s";Date="%s";Type=8;}}' % (day[-2:], day))) == [0]
    bk = backup_row(c, c.sid, "dates")
    assert system_cmd(c, c.sid, "BackupCalendarDates", BackupFileRes=bk) == 0
    done = wait_job(c, c.sid, "BackupStatus")
    assert done["BackupResult"] in (0, -1), done
    data = open(os.path.join(c.root, BACKUP_DIR, "dates.tar.gz"), "rb").read()
    members = read_members(data)
    text = dict((m.name, d) for m, d in members)["archive/CalendarDates"].decode()
    items = [(m.start(), int(m.group(1))) for m in re.finditer(r"\{\nRESTORE CALENDARDATE\((\d+)\)\{\n", text)]
    assert len(items) == 3, text
    at, index = items[1]
    broken = text[:at] + text[at:].replace("CALENDARDATE(%d){" % index, "CALENDARDATE(%dx){" % index, 1)
    with open(os.path.join(c.root, BACKUP_DIR, "dates2.tar.gz"), "wb") as f:
        f.write(repack(c.root, data, replaced(members, "archive/CalendarDates", broken.encode())))
    assert system_cmd(c, c.sid, "RescanBackupFiles") == 0
    (row,) = [r for r in c.request(1, "FILERES{Type=4;i;FileName;}", credential=c.sid).json()["FILERES"]
              if r["FileName"] == "dates2.tar.gz"]
    db = dump(c.db, archives=True)
    dates = c.request(1, "CALENDARDATE{i>0;Name;Date;Type;}", credential=c.sid).json()
    assert system_cmd(c, c.sid, "RestoreCalendarDates", BackupFileRes=row["i"]) == 0
    wait_log(c, "Restore from the file 'dates2.tar.gz' failed!!.", failure="Restore from the file 'dates2.tar.gz' is done.")
    tvsys.wait_until(lambda: system(c, c.sid, "RestoreStatus")["RestoreStatus"] == 0, 120, "the end of the restore")
    state = system(c, c.sid, "RestoreResult", "RestoreErrMsg")
    assert state["RestoreResult"] == -1 and "error in the backupfile" in state["RestoreErrMsg"], state
    assert dump(c.db, archives=True) == db
    assert c.request(1, "CALENDARDATE{i>0;Name;Date;Type;}", credential=c.sid).json() == dates
