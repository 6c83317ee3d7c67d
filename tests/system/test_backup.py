"""Backups and restores through the real main program: a configuration (users, registry rows, file
resources, a holiday list, an application with its script, its channels, a curve, a log view with a
logged value, a mail host with a password, a user Modbus unit with a register, an overview page with
an object, a display definition, awkward texts in all of them) is backed up with the SYSTEM
command BackupAll; the archive is checked with bsdtar and its trailers are read byte by byte; it is
then restored with RestoreAll onto a second, erased controller, whose parameter database must equal
the first one's afterwards. Refused archives leave the configuration as it was."""

import gzip
import hashlib
import io
import json
import os
import re
import shutil
import sqlite3
import struct
import subprocess
import tarfile
import time
import zlib

import pytest

import tvsys

COUNTER = """% Counts its runs.
APPLICATION Counter
OUTPUTS
  Ticks;

ROUTINE Main
BEGIN
  Ticks <- Ticks + 1;
END;

END APPLICATION;
"""

BACKUP_DIR = "usr/local/www/default/files/backup"
LOAD_SEQUENCE = b'{"Sequence": [{"Cmd": "RESTORE", "Arg": "","Status": 0}]}'
# Columns that the running program changes on its own: they are not part of a configuration.
RUNTIME = {"Value", "Counter", "LastLogin", "LastActive", "RunStatus", "ScriptStatus", "Msg", "CompiledSize",
           "Activate", "TrueValue", "ReadNoteTime",
           # alarm states: the restore's own event fires while it runs
           "PrevValue", "AlarmTime", "IsAck", "AckSign", "AckTime", "LogMsgFlag", "PrevLogMsgFlag", "State"}


def write(c, sid, text):
    r = c.request(6, text, credential=sid)
    assert r.status == 200, r
    return r.text


def codes(answer):
    return [int(x) for x in re.findall(r'"Code" :  (-?\d+)', answer)]


def new_index(answer):
    m = re.search(r'"Code" :  0,\n"i" : (\d+)', answer)
    assert m, answer
    return int(m.group(1))


def system(c, sid, *columns):
    r = c.request(1, "SYSTEM{i=1;%s;}" % ";".join(columns), credential=sid)
    assert r.status == 200, r
    (row,) = r.json()["SYSTEM"]
    return row


def system_cmd(c, sid, word, **values):
    extra = "".join("%s=%s;" % (k, v) for k, v in values.items())
    got = codes(write(c, sid, '{CMD SYSTEM(1){Cmd="%s";%s}}' % (word, extra)))
    assert len(got) == 1
    return got[0]


def upload(c, sid, name, kind, data):
    with open(os.path.join(c.root, "usr/local/www/default/upload/upload.bin"), "wb") as f:
        f.write(data)
    return new_index(write(c, sid, '{NEW FILERES{Name="%s";FileName="%s";Type=%d;}}' % (name.split(".")[0], name, kind)))


def backup_row(c, sid, name, description=""):
    return new_index(write(c, sid, '{NEW FILERES{Name="%s";FileName="%s";Type=4;NoUpload=1;Description="%s";}}'
                           % (name, name, description)))


def wait_job(c, sid, column, timeout=120):
    deadline = time.monotonic() + timeout
    while True:
        row = system(c, sid, "BackupStatus", "BackupResult", "BackupErrMsg", "RestoreResult", "RestoreErrMsg")
        if row["BackupStatus"] == 0:
            return row
        assert time.monotonic() < deadline, row
        time.sleep(0.2)


def wait_log(c, text, timeout=120, failure=None):
    deadline = time.monotonic() + timeout
    while not any(text in line for line in list(c.log)):
        failed = failure and any(failure in line for line in list(c.log))
        assert not failed and c.proc.poll() is None and time.monotonic() < deadline, "\n".join(
            l for l in c.log if re.search(r"System(Restore|Backup)|BackupReader|ParBank|FileRes|Appmotor\.cpp|Restore", l))[-8000:]
        time.sleep(0.1)


PASSWORDS = ("tv-view", "tv-operator", "tv-config", "first-pass-1")


def password_of(digest):
    """The password of PASSWORDS that a salted digest holds ("$pbkdf2-sha512$count$salt$key", in
    hexadecimal), checked with Python's own PBKDF2; any other digest as it is."""
    m = re.fullmatch(r"\$pbkdf2-sha512\$(\d+)\$([0-9A-F]{32})\$([0-9A-F]{64})", digest or "")
    if not m:
        return digest
    for p in PASSWORDS:
        if hashlib.pbkdf2_hmac("sha512", p.encode(), bytes.fromhex(m.group(2)), int(m.group(1)), 32).hex().upper() \
                == m.group(3):
            return "password " + p
    return "unknown password"


def dump(db, archives=False):
    """Every table's rows without run-time columns, the backup archives' own rows left out unless
    archives is set."""
    con = sqlite3.connect(db)
    out = {}
    for (table,) in con.execute("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"):
        cols = [r[1] for r in con.execute("PRAGMA table_info(%s)" % table) if r[1] not in RUNTIME]
        if table == "LANGRES":
            cols.remove("i")  # the strings' own row numbers are the table's business
        rows = con.execute("SELECT %s FROM %s" % (",".join('"%s"' % c for c in cols), table)).fetchall()
        # An empty list is stored as NULL by its first write and as an empty blob by a restore.
        rows = [tuple(None if v == b"" else v for v in r) for r in rows]
        # A column that a table upgrade added holds NULL in the rows made before it; a restore
        # writes the column's default there.
        if "Flags" in cols:
            f = cols.index("Flags")
            rows = [r[:f] + (0 if r[f] is None else r[f],) + r[f + 1:] for r in rows]
        if table == "FILERES" and not archives:
            rows = [r for r in rows if r[cols.index("Type")] != 4]
        if table == "USER":
            # A salted digest differs on every unit that made it (a restore keeps the built-in
            # users it finds): what counts is the password it holds.
            h = cols.index("PassHash")
            rows = [r[:h] + (password_of(r[h]),) + r[h + 1:] for r in rows]
        out[table] = (cols, sorted(rows, key=repr))
    con.close()
    return out


def start(root):
    c = tvsys.Controller(root)
    c.wait_ready()
    return c, c.login("config", "tv-config")


def trailers(data):
    """(tar.gz part, description, stored crc, load sequence, signature) of an archive."""
    signature = data[-4:]
    body = data[:-4]
    assert body.endswith(LOAD_SEQUENCE)
    body = body[:-len(LOAD_SEQUENCE)]
    assert body[-1] == 0
    body = body[:-1]
    crc = struct.unpack("<I", body[-4:])[0]
    body = body[:-4]
    assert body[-1] == 0
    start = body.rindex(b"\0", 0, len(body) - 1)
    return body[:start], body[start + 1:-1], crc, signature


# A text in the request language with quotes, braces, a semicolon, a backslash and letters outside
# ASCII.
AWKWARD = '"q\\"u{o}te;\\\\ \u00c5\u00e4\u00f6 \u00df \u20ac"'


def awkward_rows(c, sid, view, chn):
    """A row of each type whose rows the in-process round trip cannot make (they need the data
    log, the mail module or a running user Modbus unit), its texts awkward: a logged value of the
    channel chn shown in the log view, a mail host with a stored password, and a register of a user
    Modbus unit on a Modbus TCP gateway that nobody answers."""
    value = new_index(write(c, sid, "{NEW LOGVALUE{ParentChn=%d;Identifier=%s;Type=0;Interval=60;Offset=0;}}"
                            % (chn, AWKWARD)))
    assert codes(write(c, sid, "{NEW LOGVIEWRES{ParentIndex=%d;ResType=11;ResIndex=%d;PropString=%s;}}"
                       % (view, value, AWKWARD))) == [0]
    assert codes(write(c, sid, '{NEW MAILHOST{Name=%s;Host="127.0.0.1";Port=2525;From=%s;MailDomain=%s;'
                               'Authenticate=1;UserName=%s;Password=%s;NtlmDomain=%s;TlsPriorities=%s;}}'
                       % ((AWKWARD,) * 7))) == [0]
    assert codes(write(c, sid, '{NEW MODBUSTCP{Motor=4;Identifier="Gw";Name=%s;IP="127.0.0.1";Port=1;'
                               'StartAdr=1;StopAdr=10;}}' % AWKWARD)) == [0]
    unit = new_index(write(c, sid, '{NEW IOUNIT{Identifier="Meter";Name=%s;Type=8;Motor=4;ProtocolAddress=7;}}'
                           % AWKWARD))
    assert codes(write(c, sid, "{NEW MODBUSREGDEF{ParentIOUnit=%d;Identifier=%s;Direction=1;FunctionCode=3;"
                               "RegAddress=2;RegType=5;Scale=21.123456789012344;}}" % (unit, AWKWARD))) == [0]


@pytest.fixture(scope="module")
def original():
    root = tvsys.make_root()
    c, sid = start(root)
    try:
        assert codes(write(c, sid, '{NEW REGISTRY{Name="a \\"quoted\\" {name}";FloatValue=21.123456789012344;}}')) == [0]
        assert codes(write(c, sid, '{NEW USER{Name="carl";Pass="first-pass-1";Permission=50;AccessLevel=50;}}')) == [0]
        script = upload(c, sid, "counter.ups", 0, COUNTER.encode())
        # A holiday list, its day's name awkward (an upload refuses a name with a double quote).
        upload(c, sid, "holidays-2026.json", 10, json.dumps(
            {"Items": [{"Name": 'u{o}te;\\ \u00c5\u00e4\u00f6 \u00df \u20ac', "Date": "2026-01-01",
                        "Weekday": 7}]}, ensure_ascii=False).encode())
        upload(c, sid, "logo.png", 2, b"\x89PNG-bytes")
        app = new_index(write(c, sid, '{NEW APPLICATION{ParentApp=1;ScriptType=1;Name="Counter";Identifier="Counter";'
                                      'ScriptFileRes=%d;}}' % script))
        assert codes(write(c, sid, '{CMD APPLICATION(%d){Cmd="PARSE_AUTO";}}' % app)) == [0]
        assert codes(write(c, sid, "{NEW CURVE{AppIndex=%d;Points={[x=0;y=0;],[x=10;y=5;]};}}" % app)) == [0]
        # A log view (whose items come before most other types') and a named parameter.
        view = new_index(write(c, sid, '{NEW LOGVIEW{AppIndex=%d;Identifier="Trend";Language="en";'
                                       'Name="Trend \\"a\\" {\\\\} \u00c5";}}' % app))
        chn = new_index(write(c, sid, '{NEW CHANNEL{AppIndex=%d;Identifier="Setpoint";Type=2;Name="Set {\u00e4}";'
                                      'Value=0.1234567890123456;}}' % app))
        awkward_rows(c, sid, view, chn)
        # An overview page with an object that shows the channel, and the channel's display
        # definition with a value-text list.
        page = new_index(write(c, sid, '{NEW OVERVIEW{AppIndex=%d;Identifier="Ovw";}}' % app))
        assert codes(write(c, sid, "{NEW OVERVIEWOBJECT{ParentOverview=%d;ResType=1;ResIndex=%d;Hint=%s;PropString=%s;}}"
                           % (page, chn, AWKWARD, AWKWARD))) == [0]
        assert codes(write(c, sid, "{EDIT SHOWRESDEF(CHANNEL(%d)){Type=5;List=\"{'0':'Auto'},{'1':'On \\\"x\\\"'}\";}}"
                           % chn)) == [0]
        bk = backup_row(c, sid, "full1", "Before the swap")
        assert system_cmd(c, sid, "BackupAll", BackupFileRes=bk) == 0
        done = wait_job(c, sid, "BackupStatus")
        assert done["BackupResult"] in (0, -1), done
        # A second backup into an archive row that is complete already is refused.
        assert system_cmd(c, sid, "BackupAll", BackupFileRes=bk) == 5
        c.app = app
        c.sid = sid
        yield c
    finally:
        c.stop()
        shutil.rmtree(root, ignore_errors=True)


def test_archive_layout(original):
    path = os.path.join(original.root, BACKUP_DIR, "full1.tar.gz")
    listing = subprocess.run(["bsdtar", "-tzf", path], capture_output=True, text=True, check=True).stdout.split()
    assert "archive/backup_data" in listing and "archive/versions" in listing
    assert "archive/Applications/counter.ups" in listing and "archive/images/logo.png" in listing
    data = open(path, "rb").read()
    tar, description, crc, _ = trailers(data)
    assert description == b"Before the swap" and crc == zlib.crc32(description)
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(tar))) as t:
        text = t.extractfile("archive/backup_data").read().decode()
        versions = t.extractfile("archive/versions").read().decode()
    assert re.match(r"BACKUP v1\.00 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d UTC \{\nERASE ALL FOR RESTORE;\n\{\nRESTORE "
                    r"APPLICATION\(", text), text[:200]
    assert text.endswith("}\n}\n")
    # The user made with a password travels with its salted digest.
    assert re.search(r'Name="carl";\nPassHash="\$pbkdf2-sha512\$\d+\$[0-9A-F]{32}\$[0-9A-F]{64}";', text), text
    assert versions.startswith("SWVersionAppVando: 1.82\n")


@pytest.fixture(scope="module")
def restored(original):
    before = dump(os.path.join(original.root, "usr/local/var/pbank.sqlite3"))
    archive = os.path.join(original.root, BACKUP_DIR, "full1.tar.gz")
    root = tvsys.make_root()
    shutil.copy(archive, os.path.join(root, BACKUP_DIR, "full1.tar.gz"))
    c, sid = start(root)
    try:
        assert system_cmd(c, sid, "RescanBackupFiles") == 0
        r = c.request(1, 'FILERES{Type=4;i;FileName;Status;}', credential=sid)
        (row,) = [x for x in r.json()["FILERES"] if x["FileName"] == "full1.tar.gz"]
        assert row["Status"] == 1
        assert system_cmd(c, sid, "RestoreAll", BackupFileRes=row["i"]) == 0
        wait_log(c, "Restore from the file 'full1.tar.gz' is done.", failure="Restore from the file 'full1.tar.gz' failed")
        tvsys.wait_until(lambda: system(c, sid, "RestoreStatus")["RestoreStatus"] == 0, 30, "the end of the restore")
        c.sid = sid
        c.before = before
        c.backup_index = row["i"]
        c.app = original.app
        c.original = original
        yield c
    finally:
        c.stop()
        shutil.rmtree(root, ignore_errors=True)


def test_restore_onto_an_erased_controller_gives_the_same_database(restored):
    row = system(restored, restored.sid, "RestoreResult", "RestoreErrMsg", "RestoreStatus")
    assert row["RestoreResult"] == 0 and row["RestoreStatus"] == 0, row
    # The restored application compiles from its restored script and runs.
    app = restored.app
    assert codes(write(restored, restored.sid, '{CMD APPLICATION(%d){Cmd="RUN";}}' % app)) == [0]

    def ticks():
        r = restored.request(1, "CHANNEL{AppIndex=%d;Identifier;Value;}" % app, credential=restored.sid)
        return {ch["Identifier"]: ch["Value"] for ch in r.json()["CHANNEL"]}.get("Ticks", 0) >= 2
    tvsys.wait_until(ticks, 30, "the restored application running")
    # Holiday lists live in their files and in memory: the restored one reads as the original.
    def holidays(c):
        r = c.request(1, "HOLIDAY{i>0;Name;ItemCount;Items;}", credential=c.sid)
        assert r.status == 200, r
        return r.json()["HOLIDAY"]
    lists = holidays(restored.original)
    assert [i["Name"] for l in lists for i in l["Items"]] == ["u{o}te;\\ \u00c5\u00e4\u00f6 \u00df \u20ac"], lists
    assert holidays(restored) == lists
    restored.stop()
    after = dump(os.path.join(restored.root, "usr/local/var/pbank.sqlite3"))
    assert sorted(after) == sorted(restored.before)
    # The rows of awkward_rows with their texts, and the mail host's stored (scrambled) password.
    for table in ("LOGVALUE", "LOGVIEWRES", "MAILHOST", "MODBUSREGDEF"):
        assert any("u{o}te;" in repr(r) and "\u00c5\u00e4\u00f6" in "".join(map(str, r))
                   for r in restored.before[table][1]), table
    cols, (host,) = restored.before["MAILHOST"]
    assert host[cols.index("Password")] not in (None, "", AWKWARD.strip('"')), host
    for table in restored.before:
        assert after[table] == restored.before[table], table
    cols, users = after["USER"]
    assert [u[cols.index("PassHash")] for u in users if u[cols.index("Name")] == "carl"] == ["password first-pass-1"]
    with open(os.path.join(restored.root, "usr/local/www/default/files/Applications/counter.ups")) as f:
        assert f.read() == COUNTER


def damaged(data):
    """Archives that must be refused: a flipped byte inside the packed data, and the archive cut
    in its middle."""
    flipped = bytearray(data)
    flipped[len(data) // 3] ^= 0x40
    return {"flipped": bytes(flipped), "truncated": data[:len(data) // 2]}


def test_refused_archives_leave_the_configuration_unchanged(original):
    c, sid = original, original.sid
    db = os.path.join(c.root, "usr/local/var/pbank.sqlite3")
    data = open(os.path.join(c.root, BACKUP_DIR, "full1.tar.gz"), "rb").read()
    for name, content in damaged(data).items():
        with open(os.path.join(c.root, BACKUP_DIR, name + ".tar.gz"), "wb") as f:
            f.write(content)
    assert system_cmd(c, sid, "RescanBackupFiles") == 0
    rows = c.request(1, "FILERES{Type=4;i;FileName;}", credential=sid).json()["FILERES"]
    before = dump(db)
    for name in damaged(data):
        (row,) = [r for r in rows if r["FileName"] == name + ".tar.gz"]
        assert system_cmd(c, sid, "RestoreAll", BackupFileRes=row["i"]) == 11, name
        state = system(c, sid, "RestoreResult", "RestoreErrMsg", "RestoreStatus")
        assert state["RestoreResult"] == -1 and state["RestoreStatus"] == 0, state
        assert "is not intended for VandoBase20" in state["RestoreErrMsg"], state
        assert dump(db) == before, name
    # A restore needs a finished backup archive; a backup a fresh row of the backup kind.
    assert system_cmd(c, sid, "RestoreAll", BackupFileRes=9999) == 5
    assert system_cmd(c, sid, "BackupAll", BackupFileRes=9999) == 5
