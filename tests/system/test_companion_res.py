"""The companion link's three resource types through the real parameter-bank socket: the listener's
settings row COMPANION, the client rows COMPANIONCLIENT and the server rows COMPANIONSERVER. Their
write rules and levels, the pairing commands outside a pairing, and the private keys, which no read,
condition or backup gives away (a restore then brings the rows back without them)."""

import io
import os
import re
import tarfile
import time
import zlib

import pytest

import tvsys
from tvsys import codes, new, read, write

BACKUP_DIR = "usr/local/www/default/files/backup"
KEY = "-----BEGIN RSA PRIVATE KEY-----|c2VjcmV0LWtleS1ieXRlcw==|-----END RSA PRIVATE KEY-----|"


@pytest.fixture(scope="module")
def c():
    with tvsys.ready_controller(sid="config", op="operator") as ctl:
        yield ctl


def edit(c, text, sid=None):
    return codes(write(c, text, sid))


def test_fresh_rows(c):
    assert read(c, "COMPANION{i>0;Active;Status;Port;StartPageSetting;}") == [
        {"i": 1, "Active": 0, "Status": 0, "Port": 7503, "StartPageSetting": 0}]
    servers = read(c, "COMPANIONSERVER{i>0;Identifier;Name;Active;AccessLevel;Status;ClientId;}")
    assert [(s["i"], s["Identifier"], s["Name"], s["Active"], s["AccessLevel"]) for s in servers] == [
        (i, "CompanionServer%d" % i, "CompanionServer%d" % i, 1, 100) for i in range(1, 11)]
    assert read(c, "COMPANIONCLIENT{i>0;Cnt;}") == [{"Cnt": "0"}]


@pytest.mark.parametrize("values,code", [
    ("Port=80;", 2), ("Port=443;", 2), ("Port=502;", 2), ("Port=22;", 2), ("Port=0;", 2), ("Port=65536;", 2),
    ("Port=65535;", 0), ("Port=7503;", 0), ("StartPageSetting=4;", 0),
    ("Active=1;", 21), ("Status=2;", 21), ("WAccess=1;", 21), ("i=1;", 2),
])
def test_companion_edits(c, values, code):
    assert edit(c, "{EDIT COMPANION(1){%s}}" % values) == [code]


def test_companion_verbs_levels_and_commands(c):
    assert edit(c, "{NEW COMPANION{Port=7600;}}") == [1]
    assert edit(c, "{DELETE COMPANION(1);}") == [1]
    assert edit(c, "{EDIT COMPANION(1){Port=7600;}}", c.op) == [1]
    assert edit(c, '{CMD COMPANION(1){Cmd="INVITE";}}', c.op) == [1]
    assert edit(c, '{CMD COMPANION(1){Cmd="DANCE";}}') == [10]
    assert edit(c, '{CMD COMPANION(1){Port=7600;Cmd="RUN";}}') == [10]
    # Closing an invitation that is not open changes nothing.
    assert edit(c, '{CMD COMPANION(1){Cmd="UNINVITE";}}') == [0]
    assert read(c, "COMPANION{i=1;Active;}") == [{"i": 1, "Active": 0}]
    assert read(c, "COMPANION{i=1;WAccess;}") == [{"i": 1, "WAccess": 1}]
    assert read(c, "COMPANION{i=1;WAccess;}", c.op) == [{"i": 1, "WAccess": 0}]


def test_client_rows(c):
    first = new(c, '{NEW COMPANIONCLIENT{ServerUrl="127.0.0.1";}}')
    (row,) = read(c, "COMPANIONCLIENT{i=%d;Identifier;Name;Active;ServerPort;AccessLevel;}" % first)
    assert row == {"i": first, "Identifier": "CompanionClient%d" % first, "Name": "CompanionClient%d" % first, "Active": 0,
                   "ServerPort": 7503, "AccessLevel": 100}
    second = new(c, '{NEW COMPANIONCLIENT{Identifier="hub-b";ServerUrl="hub.example";}}')
    cases = [
        ('{EDIT COMPANIONCLIENT(%d){Identifier="hub-b";}}' % second, 0),
        ('{EDIT COMPANIONCLIENT(%d){Identifier="hub-b";}}' % first, 2),
        ('{NEW COMPANIONCLIENT{Identifier="hub-b";}}', 2),
        ('{EDIT COMPANIONCLIENT(%d){Identifier="%s";}}' % (first, "x" * 32), 2),
        ("{EDIT COMPANIONCLIENT(%d){Active=1;}}" % first, 21),
        ('{EDIT COMPANIONCLIENT(%d){ServerInfo="x";}}' % first, 21),
        ("{EDIT COMPANIONCLIENT(%d){ServerPort=443;}}" % first, 2),
        ("{EDIT COMPANIONCLIENT(%d){ServerPort=8443;}}" % first, 0),
        ('{EDIT COMPANIONCLIENT(%d){ServerUrl="%s";}}' % (first, "h" * 256), 2),
        ('{EDIT COMPANIONCLIENT(%d){Name="a";NAME={"en"="b";};}}' % first, 2),
        ("{EDIT COMPANIONCLIENT(%d){Flags=1;}}" % first, 1),
        ('{EDIT COMPANIONCLIENT(%d){ClientId="$0A";}}' % first, 0),
        ('{EDIT COMPANIONCLIENT(%d){ClientId="$0A";}}' % second, 2),
        ('{CMD COMPANIONCLIENT(%d){Cmd="PAIRING_ACCEPTED";}}' % first, 1),
        ('{CMD COMPANIONCLIENT(%d){Cmd="PAIRING_DENIED";}}' % first, 1),
        ('{CMD COMPANIONCLIENT(%d){Cmd="JUMP";}}' % first, 10),
        ('{EDIT COMPANIONCLIENT(%d){ServerUrl="x";}}' % first, 0),
    ]
    for text, code in cases:
        assert edit(c, text) == [code], text
    # The row's own level guards it; only level 100 makes and removes rows.
    assert edit(c, '{EDIT COMPANIONCLIENT(%d){ServerUrl="y";}}' % first, c.op) == [1]
    assert edit(c, "{EDIT COMPANIONCLIENT(%d){AccessLevel=50;}}" % first) == [0]
    assert edit(c, '{EDIT COMPANIONCLIENT(%d){ServerUrl="y";}}' % first, c.op) == [0]
    assert edit(c, '{NEW COMPANIONCLIENT{ServerUrl="z";}}', c.op) == [1]
    assert edit(c, "{DELETE COMPANIONCLIENT(%d);}" % first, c.op) == [1]
    assert edit(c, "{DELETE COMPANIONCLIENT(%d);}" % first) == [0]
    assert edit(c, "{DELETE COMPANIONCLIENT(%d);}" % second) == [0]
    assert read(c, "COMPANIONCLIENT{i>0;Cnt;}") == [{"Cnt": "0"}]


def test_server_rows(c):
    cases = [
        ("{DELETE COMPANIONSERVER(9);}", 25),
        ("{EDIT COMPANIONSERVER(9){Active=2;}}", 2),
        ("{EDIT COMPANIONSERVER(9){Active=0;}}", 0),
        ('{EDIT COMPANIONSERVER(9){ClientId="$0B";}}', 0),
        ('{EDIT COMPANIONSERVER(8){ClientId="$0B";}}', 2),
        ('{EDIT COMPANIONSERVER(8){Identifier="CompanionServer9";}}', 2),
        ('{EDIT COMPANIONSERVER(8){ClientInfo="x";}}', 21),
        ('{CMD COMPANIONSERVER(8){Cmd="PAIRING_REQUESTED";}}', 1),
        ('{CMD COMPANIONSERVER(8){Cmd="PAIRING_DENIED";}}', 1),
        ('{CMD COMPANIONSERVER(8){Cmd="INVITE";}}', 10),
        ("{NEW COMPANIONSERVER{Active=1;}}", 4),  # all ten slots are taken
    ]
    for text, code in cases:
        assert edit(c, text) == [code], text
    assert edit(c, "{DELETE COMPANIONSERVER(9);}", c.op) == [1]
    assert edit(c, "{DELETE COMPANIONSERVER(9);}") == [0]
    assert edit(c, '{NEW COMPANIONSERVER{Identifier="back";}}') == [0]
    (row,) = read(c, "COMPANIONSERVER{i=9;Identifier;Active;ClientId;}")
    assert row == {"i": 9, "Identifier": "back", "Active": 1, "ClientId": ""}


def backup_text(c):
    bk = new(c, '{NEW FILERES{Name="cmp";FileName="cmp";Type=4;NoUpload=1;Description="keys";}}')
    assert edit(c, '{CMD SYSTEM(1){Cmd="BackupAll";BackupFileRes=%d;}}' % bk) == [0]
    tvsys.wait_until(lambda: read(c, "SYSTEM{i=1;BackupStatus;}")[0]["BackupStatus"] == 0, 120, "the backup")
    data = open(os.path.join(c.root, BACKUP_DIR, "cmp.tar.gz"), "rb").read()
    tar = zlib.decompressobj(wbits=31).decompress(data)  # the archive, without the trailers behind it
    with tarfile.open(fileobj=io.BytesIO(tar)) as t:
        return bk, t.extractfile("archive/backup_data").read().decode()


def test_private_keys_stay_on_the_unit(c):
    client = new(c, '{NEW COMPANIONCLIENT{Identifier="keys";ServerUrl="hub";MyPublicKey="pub-c";MyPrivateKey="%s";}}'
                 % KEY)
    assert edit(c, '{EDIT COMPANIONSERVER(3){MyPublicKey="pub-s";MyPrivateKey="%s";ClientPublicKey="peer";}}'
                % KEY) == [0]
    # Stored for the link, never read back, not even as a condition.
    db = "usr/local/var/pbank.sqlite3"
    assert tvsys.query_db(c.root, db, "SELECT MyPrivateKey FROM COMPANIONCLIENT WHERE i=%d" % client) == [(KEY,)]
    assert read(c, "COMPANIONCLIENT{i=%d;MyPublicKey;MyPrivateKey;}" % client) == [
        {"i": client, "MyPublicKey": "pub-c", "MyPrivateKey": ""}]
    assert read(c, "COMPANIONSERVER{i=3;MyPrivateKey;}") == [{"i": 3, "MyPrivateKey": ""}]
    r = c.request(1, 'COMPANIONSERVER{MyPrivateKey="%s";i;}' % KEY, credential=c.sid)
    assert r.status == 400, r
    # Backups leave the private keys out; a restore brings the rows back without them.
    bk, text = backup_text(c)
    assert "RESTORE COMPANIONCLIENT" in text and "RESTORE COMPANIONSERVER" in text and "RESTORE COMPANION(" in text
    assert "MyPrivateKey" not in text and "c2VjcmV0" not in text
    assert 'MyPublicKey="pub-s"' in text and 'ClientPublicKey="peer"' in text
    assert edit(c, '{CMD SYSTEM(1){Cmd="RestoreAll";BackupFileRes=%d;}}' % bk) == [0]
    tvsys.wait_until(lambda: read(c, "SYSTEM{i=1;RestoreStatus;}")[0]["RestoreStatus"] == 0, 120, "the restore")
    assert tvsys.query_db(c.root, db, "SELECT Identifier, MyPublicKey, MyPrivateKey FROM COMPANIONCLIENT") == [
        ("keys", "pub-c", "")]
    assert tvsys.query_db(c.root, db, "SELECT MyPublicKey, ClientPublicKey, MyPrivateKey FROM COMPANIONSERVER "
                                      "WHERE i=3") == [("pub-s", "peer", "")]
    # No change-log entry carries a key.
    rows = tvsys.query_db(c.root, "usr/local/var/changelog.sqlite3", "SELECT * FROM entry_values")
    assert not any("c2VjcmV0" in repr(r) for r in rows)


def service_login_body(language="sv"):
    """The body of a local service login (type 12): only the client address and language are filled."""
    body = bytearray(92)
    body[66:75] = b"127.0.0.1"
    body[82:82 + len(language)] = language.encode()
    return bytes(body)


def test_internal_sessions_only_for_the_controllers_own_user(c):
    browser = c.login("operator", "tv-operator")  # a fresh one: a restore before may have ended others
    r = c.request(12, service_login_body(), address="127.0.0.1")
    assert r.status == 200, r
    service = r.body[:32].decode()
    # The caller picks the level a request runs at (type + 128) ...
    r = c.request(129, "COMPANION{i=1;WAccess;}", credential=service, address="127.0.0.1", level=100)
    assert r.status == 200 and r.json()["COMPANION"] == [{"i": 1, "WAccess": 1}], r
    r = c.request(134, "{EDIT COMPANION(1){StartPageSetting=2;}}", credential=service, address="127.0.0.1", level=50)
    assert r.status == 200 and codes(r.text) == [1], r
    # ... and the tunnel asks for a browser session's level and language (type 14).
    r = c.request(14, credential=browser, address="127.0.0.1")
    assert r.status == 200 and r.body[4:7] == b"en\0", r
    level = int.from_bytes(r.body[:4], "little")
    assert 0 < level < 100
    assert c.request(14, credential="no-such-session", address="127.0.0.1").status == 401
    # Another user's process gets none of it, whatever it knows.
    for rtype, body, credential in [(12, service_login_body(), ""),
                                    (129, "COMPANION{i=1;Port;}", service),
                                    (134, "{EDIT COMPANION(1){Port=7777;}}", service),
                                    (14, b"", browser)]:
        r = tvsys.request_as_nobody(c.path, rtype, body, credential, "127.0.0.1")
        assert isinstance(r, tvsys.Reply), r
        assert r.status == 401, (rtype, r)
    assert read(c, "COMPANION{i=1;Port;StartPageSetting;}")[0]["Port"] != 7777
