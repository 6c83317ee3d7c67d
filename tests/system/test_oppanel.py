"""The operator panel's settings through the real main program: the language, the code stored only
in its encoded form and read back as "****", the access level, and restores that must carry both
the language and the code."""

import pytest

import tvsys
from tvsys.controller import query_db, read, write
from tvsys.protocol import codes

DEFAULT_CODE = "2580"  # the development root's oppanel.default_password


@pytest.fixture(scope="module")
def ctl():
    with tvsys.ready_controller(sid="config", view="view") as c:
        yield c


def panel(c, sid=None):
    (row,) = read(c, "OPPANEL{i>0;Language;Password;FirmwareVersion;Connected;LastCommTime;CRCerrors;"
                     "AccessLevel;WAccess;Flags;}", sid)
    return row


def stored(c):
    return query_db(c.root, "usr/local/var/pbank.sqlite3", "SELECT Language, Password FROM OPPANEL WHERE i=1")[0]


def edit(c, values, sid=None):
    return codes(write(c, "{EDIT OPPANEL(1){%s}}" % values, sid))


def test_the_default_row_and_the_live_columns(ctl):
    row = panel(ctl)
    assert row == {"i": 1, "Language": "sv", "Password": "****", "FirmwareVersion": -1.0, "Connected": 0,
                   "LastCommTime": "", "CRCerrors": 0, "AccessLevel": 100, "WAccess": 1, "Flags": 0}
    language, code = stored(ctl)
    assert language == "sv"
    assert code.startswith("$") and DEFAULT_CODE not in code


def test_codes_are_stored_encoded_and_never_shown(ctl):
    before = stored(ctl)[1]
    assert edit(ctl, 'Password="1234";') == [0]
    after = stored(ctl)[1]
    assert after.startswith("$") and after != before and "1234" not in after
    assert panel(ctl)["Password"] == "****"
    # The same code again is encoded anew: nothing tells two equal codes apart.
    assert edit(ctl, 'Password="1234";') == [0]
    assert stored(ctl)[1] != after
    # "****" as read keeps the code; only the language changes.
    kept = stored(ctl)[1]
    assert edit(ctl, 'Password="****";Language="en";') == [0]
    assert stored(ctl) == ("en", kept)
    assert panel(ctl)["Language"] == "en"
    for bad, code in (("123", 2), ("12a4", 2), ("12345", 19), ("x" * 25, 19)):
        assert edit(ctl, 'Password="%s";' % bad) == [code], bad
    assert stored(ctl)[1] == kept
    assert not [line for line in ctl.log if "1234" in line]


def test_an_empty_code_reads_empty(ctl):
    assert edit(ctl, 'Password="";') == [0]
    assert panel(ctl)["Password"] == ""
    assert stored(ctl)[1] == ""
    assert edit(ctl, 'Password="2468";') == [0]
    assert panel(ctl)["Password"] == "****"


def test_access_level_and_columns_nobody_writes(ctl):
    assert edit(ctl, "AccessLevel=50;") == [1]
    assert edit(ctl, "FirmwareVersion=2.5;") == [21]
    assert edit(ctl, "i=1;") == [1]
    # A user below the row's level may read but not change it.
    assert panel(ctl, ctl.view)["WAccess"] == 0
    assert edit(ctl, 'Language="de";', ctl.view) == [1]
    assert codes(write(ctl, "{NEW OPPANEL{Language=\"de\";}}")) == [1]
    assert codes(write(ctl, "{DELETE OPPANEL(1);}")) == [1]


# ---- backups and restores: restore items come only from a system restore

@pytest.fixture(scope="module")
def restorer():
    import os
    import shutil
    from test_backup_refused import own_keys
    root = tvsys.make_root()
    own_keys(root)
    c = tvsys.Controller(root)
    try:
        c.wait_ready()
        c.sid = c.login("config", "tv-config")
        yield c
    finally:
        c.stop()
        shutil.rmtree(root, ignore_errors=True)


def run_restore(c, name, data):
    import os
    from test_backup import BACKUP_DIR, system, system_cmd, wait_log
    with open(os.path.join(c.root, BACKUP_DIR, name + ".tar.gz"), "wb") as f:
        f.write(data)
    assert system_cmd(c, c.sid, "RescanBackupFiles") == 0
    (row,) = [r for r in read(c, "FILERES{Type=4;i;FileName;}") if r["FileName"] == name + ".tar.gz"]
    # The previous restore's thread may still be finishing (it restarts the panel's threads
    # after its status shows done): such a start is refused with 11 until it has ended.
    import time
    deadline = time.monotonic() + 60
    while (rc := system_cmd(c, c.sid, "RestoreAll", BackupFileRes=row["i"])) == 11 and time.monotonic() < deadline:
        time.sleep(0.2)
    assert rc == 0
    wait_log(c, "Restore from the file '%s.tar.gz'" % name)
    tvsys.wait_until(lambda: system(c, c.sid, "RestoreStatus")["RestoreStatus"] == 0, 120, "the end of the restore")
    return system(c, c.sid, "RestoreResult", "RestoreErrMsg")


def test_a_backup_carries_the_code_encoded_and_a_restore_without_it_is_refused(restorer):
    import os
    import re
    from test_backup import BACKUP_DIR, backup_row, system_cmd, wait_job
    from test_backup_refused import read_members, repack, replaced
    c = restorer
    assert edit(c, 'Language="en";Password="1357";') == [0]
    encoded = stored(c)[1]
    bk = backup_row(c, c.sid, "panel")
    assert system_cmd(c, c.sid, "BackupAll", BackupFileRes=bk) == 0
    assert wait_job(c, c.sid, "BackupStatus")["BackupResult"] in (0, -1)
    good = open(os.path.join(c.root, BACKUP_DIR, "panel.tar.gz"), "rb").read()
    members = read_members(good)
    text = dict((m.name, data) for m, data in members)["archive/backup_data"].decode()
    item = re.search(r"RESTORE OPPANEL\(1\)\{\n(.*?)\}", text, re.S)
    assert item, text[:2000]
    assert 'Password="%s";' % encoded in item.group(1)
    assert "1357" not in text

    # The code and language come back as they were backed up.
    assert edit(c, 'Language="sv";Password="2468";') == [0]
    state = run_restore(c, "again", good)
    assert state["RestoreResult"] == 0, state
    assert stored(c) == ("en", encoded)
    assert panel(c)["Password"] == "****"

    # An archive whose panel item lost its code is refused, and the configuration stays.
    broken = text.replace(item.group(0), item.group(0).replace('Password="%s";\n' % encoded, ""), 1)
    assert broken != text
    state = run_restore(c, "nocode", repack(c.root, good, replaced(members, "archive/backup_data", broken.encode())))
    assert state["RestoreResult"] == -1, state
    assert "OPPANEL(1)" in state["RestoreErrMsg"], state
    assert re.search(r'Code\\?"\s*:\s*7', state["RestoreErrMsg"]), state
    assert stored(c) == ("en", encoded)
