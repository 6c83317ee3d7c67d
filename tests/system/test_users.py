"""Logins, sessions and API keys through the real main program: session ids, the level a session
reads at, refused logins, the full slot table, logout and session checks, API-key reads and writes,
and the internal-service login of local processes."""

import hashlib
import os
import re
import sqlite3
import struct

import pytest

import tvsys

FACTORY = [("view", "tv-view", 25), ("operator", "tv-operator", 50), ("config", "tv-config", 100)]
ADDRESS = "192.168.7.20"
ID_RX = re.compile(r"[A-P][a-h][A-Za-z0-9_-]{30}")
REFUSED_LOGIN = bytes(48)


@pytest.fixture(scope="module")
def ctl():
    with tvsys.ready_controller(admin="config") as c:
        yield c


def slot_of(sid):
    assert ID_RX.fullmatch(sid), sid
    return (ord(sid[0]) - ord("A")) | ((ord(sid[1]) - ord("a")) << 4)


def login(c, name, password, address=ADDRESS):
    return c.request(3, tvsys.login_body(name, password, address))


def check(c, sid, address=ADDRESS, body=b""):
    return c.request(5, body, credential=sid, address=address).status


def logout(c, sid):
    return c.request(4, credential=sid).status


def new_registry(c, access_level):
    r = c.request(6, '{NEW REGISTRY{Name="lvl%d";AccessLevel=%d;}}' % (access_level, access_level),
                  credential=c.admin)
    m = re.search(r'"Code" :  0,\n"i" : (\d+)', r.text)
    assert r.status == 200 and m, r
    return int(m.group(1))


def waccess(c, rtype, credential, entries, address="127.0.0.1"):
    """WAccess of the given registry entries as the credential reads them from the address."""
    r = c.request(rtype, "REGISTRY{i=[%s];WAccess;}" % ",".join(map(str, entries)), credential=credential,
                  address=address)
    assert r.status == 200, r
    return [e["WAccess"] for e in r.json()["REGISTRY"]]


def test_factory_logins_give_slot_coded_ids_and_read_at_their_level(ctl):
    low, mid, high = (new_registry(ctl, lvl) for lvl in (25, 50, 100))
    for name, password, level in FACTORY:
        r = login(ctl, name, password)
        assert r.status == 200, r
        sid, permission, can_ack, limit_view = tvsys.parse_login_reply(r.body)
        assert (permission, can_ack, limit_view) == (level, 1 if level > 25 else 0, 0)
        assert 0 <= slot_of(sid) < 128
        # The session reads with the user's level: it may change entries up to that level.
        assert waccess(ctl, 1, sid, [low, mid, high], ADDRESS) == [1, int(level >= 50), int(level >= 100)]
        assert logout(ctl, sid) == 200


def test_ids_name_their_slots_and_differ(ctl):
    sids = [tvsys.parse_login_reply(login(ctl, "view", "tv-view").body)[0] for _ in range(20)]
    slots = [slot_of(s) for s in sids]
    assert len(set(slots)) == 20 and len(set(s[2:] for s in sids)) == 20
    # Slots 16 and up give a second character past 'a'.
    assert any(s >= 16 for s in slots)
    for s in sids:
        assert logout(ctl, s) == 200


@pytest.mark.parametrize("name,password", [
    ("config", "tv-view"),       # wrong password
    ("config", ""),              # empty password
    ("nobody", "tv-config"),     # unknown user
    ("Config", "tv-config"),     # names are compared exactly
])
def test_refused_login_answers_zeros_and_takes_no_slot(ctl, name, password):
    probe = tvsys.parse_login_reply(login(ctl, "view", "tv-view").body)[0]
    assert logout(ctl, probe) == 200
    r = login(ctl, name, password)
    assert (r.status, r.body) == (401, REFUSED_LOGIN)
    # The slot the probe had is still the first free one, and the other sessions live on.
    again = tvsys.parse_login_reply(login(ctl, "view", "tv-view").body)[0]
    assert slot_of(again) == slot_of(probe)
    assert check(ctl, again) == 200 and logout(ctl, again) == 200
    assert ctl.request(1, "REGISTRY{i>0;Cnt;}", credential=ctl.admin).status == 200


def test_full_slot_table_refuses_and_keeps_every_session(ctl):
    sids = []
    try:
        while True:
            r = login(ctl, "operator", "tv-operator")
            if r.status != 200:
                break
            sids.append(tvsys.parse_login_reply(r.body)[0])
            assert len(sids) <= 128
        assert (r.status, r.body) == (401, REFUSED_LOGIN)
        # Every slot is taken now: the admin's and ours.
        assert sorted(slot_of(s) for s in sids + [ctl.admin]) == list(range(128))
        # The log line reaches us through the program's output a moment later.
        tvsys.wait_until(lambda: any("Max sessions reached 128." in l for l in ctl.log), 10, "Max sessions line")
        assert login(ctl, "config", "tv-config").status == 401
        assert all(check(ctl, s) == 200 for s in sids[::17])
        # One logout frees exactly that slot for the next login.
        freed = sids.pop(5)
        assert logout(ctl, freed) == 200
        r = login(ctl, "view", "tv-view")
        assert r.status == 200
        sids.append(tvsys.parse_login_reply(r.body)[0])
        assert slot_of(sids[-1]) == slot_of(freed)
    finally:
        for s in sids:
            logout(ctl, s)


def test_logout_and_session_check(ctl):
    sid = tvsys.parse_login_reply(login(ctl, "operator", "tv-operator").body)[0]
    other = sid[:2] + ("A" if sid[2] != "A" else "B") + sid[3:]
    # A check from another address, with a body, or with a wrong id is refused and ends nothing.
    for args in [dict(address="192.168.7.21"), dict(address=ADDRESS + " "), dict(body=b"x")]:
        assert check(ctl, sid, **args) == 401, args
    assert check(ctl, other) == 401
    assert logout(ctl, other) == 401
    assert ctl.request(4, b"x", credential=sid).status == 401
    # A live session's check answers its access level (the web server keeps the backups from
    # sessions below the backup level with it).
    r = ctl.request(5, credential=sid, address=ADDRESS)
    assert (r.status, r.body) == (200, struct.pack("<I", 50))
    r = ctl.request(5, credential=ctl.admin, address="127.0.0.1")
    assert (r.status, r.body) == (200, struct.pack("<I", 100))
    assert ctl.request(1, "REGISTRY{i>0;Cnt;}", credential=sid, address=ADDRESS).status == 200
    # Reads and writes, like checks, come only from the login's address.
    for address in ("192.168.7.21", "", "127.0.0.1"):
        assert ctl.request(1, "REGISTRY{i>0;Cnt;}", credential=sid, address=address).status == 401, address
        assert ctl.request(6, '{NEW REGISTRY{Name="elsewhere";}}', credential=sid, address=address).status != 200
    # Logout ends the session for checks, reads and a second logout.
    assert logout(ctl, sid) == 200
    assert check(ctl, sid) == 401
    assert logout(ctl, sid) == 401
    r = ctl.request(1, "REGISTRY{i>0;Cnt;}", credential=sid, address=ADDRESS)
    assert (r.status, r.body) == (401, b'{"ERRORMSG" : "Error"}'.ljust(30, b"\0"))


def api_key(index, tail):
    return chr(ord("A") + (index & 15)) + chr(ord("a") + (index >> 4)) + tail


def test_api_key_reads_and_writes(ctl):
    key = api_key(2, "k" * 29 + "Z")  # the operator, user 2
    r = ctl.request(6, '{EDIT USER(2){ApiKey="%s";}}' % key, credential=ctl.admin)
    assert r.text == tvsys.write_result(items=[(0,)])
    # Only the key's digest is kept, in the database and on reads.
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(ctl.root, "usr/local/var/pbank.sqlite3"), uri=True)
    try:
        stored = db.execute("SELECT ApiKey FROM USER WHERE i = 2").fetchone()[0]
    finally:
        db.close()
    assert stored == hashlib.sha512(key.encode()).hexdigest().upper()
    r = ctl.request(1, "USER{i=2;ApiKey;}", credential=ctl.admin)
    assert r.json() == {"USER": [{"i": 2, "ApiKey": "*" * 32}]}

    mid, high = new_registry(ctl, 50), new_registry(ctl, 100)
    # Reads and writes with the key run at the operator's level.
    assert waccess(ctl, 18, key, [mid, high]) == [1, 0]
    r = ctl.request(19, "{EDIT REGISTRY(%d){FloatValue=5;}EDIT REGISTRY(%d){FloatValue=5;}}" % (mid, high),
                    credential=key)
    assert r.text == tvsys.write_result(verify=1, items=[(0,), (1,)])
    r = ctl.request(19, "{EDIT REGISTRY(%d){FloatValue=5;}}" % mid, credential=key)
    assert r.text == tvsys.write_result(items=[(0,)])
    r = ctl.request(18, "REGISTRY{i=%d;FloatValue;}" % mid, credential=key)
    assert r.json() == {"REGISTRY": [{"i": mid, "FloatValue": 5.0}]}
    # A key cannot change users: it has no live session.
    r = ctl.request(19, "{EDIT USER(2){LimitView=1;}}", credential=key)
    assert r.text == tvsys.write_result(verify=1, items=[(3,)])

    for bad in [key[:-1] + "Y", key[:-1], key + "Z", api_key(3, key[2:]), api_key(0, key[2:]),
                api_key(200, key[2:]), "!" + key[1:]]:
        r = ctl.request(18, "REGISTRY{i>0;Cnt;}", credential=bad)
        assert (r.status, r.body) == (401, b'{"ERRORMSG" : "Error"}'.ljust(30, b"\0")), bad
        r = ctl.request(19, "{EDIT REGISTRY(%d){FloatValue=6;}}" % mid, credential=bad)
        assert (r.status, r.body) == (401, b'{"ERRORMSG" : "Unknown put error!"}'.ljust(50, b"\0")), bad
    # A key is no session id, and a session id is no key.
    assert ctl.request(1, "REGISTRY{i>0;Cnt;}", credential=key).status == 401
    assert ctl.request(18, "REGISTRY{i>0;Cnt;}", credential=ctl.admin).status == 401

    # Removing the key refuses it from then on.
    r = ctl.request(6, '{EDIT USER(2){ApiKey="";}}', credential=ctl.admin)
    assert r.text == tvsys.write_result(items=[(0,)])
    assert ctl.request(18, "REGISTRY{i>0;Cnt;}", credential=key).status == 401


def test_internal_service_login_is_for_local_processes_of_the_owner(ctl):
    body = tvsys.login_body("", "", "127.0.0.1", "")
    r = ctl.request(12, body)
    assert r.status == 200 and len(r.body) == 33 and r.body[32] == 0, r
    sid = r.body[:32].decode()
    slot_of(sid)
    assert ctl.request(1, "REGISTRY{i>0;Cnt;}", credential=sid).status == 200
    assert logout(ctl, sid) == 200

    assert ctl.request(12, tvsys.login_body("", "", "127.0.0.1 ", "")).status == 401
    assert ctl.request(12, tvsys.login_body("", "", ADDRESS, "")).status == 401
    r = tvsys.request_as_nobody(ctl.path, 12, body)
    assert isinstance(r, tvsys.Reply), r
    assert (r.status, r.body) == (401, b"")
    # A web login works from any local process: its password is its proof.
    r = tvsys.request_as_nobody(ctl.path, 3, tvsys.login_body("view", "tv-view", ADDRESS))
    assert r.status == 200
    assert logout(ctl, tvsys.parse_login_reply(r.body)[0]) == 200

