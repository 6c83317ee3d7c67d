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


def cheap_digests(root):
    # New digests at a low cost: the slot-table tests log in some hundred times, each at the cost of
    # one slow digest.
    with open(os.path.join(root, "usr/local/etc/torvane/secrets.conf"), "a") as f:
        f.write("\npassword_hash_iterations = 1000\n")


@pytest.fixture(scope="module")
def ctl():
    with tvsys.ready_controller(prepare=cheap_digests, admin="config") as c:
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


def service_login(c):
    r = c.request(12, tvsys.login_body("", "", "127.0.0.1", ""))
    return r.body[:32].decode() if r.status == 200 else None


def new_user(c, name, password="user-pass-1", permission=50):
    r = c.request(6, '{NEW USER{Name="%s";Pass="%s";Permission=%d;AccessLevel=50;}}' % (name, password, permission),
                  credential=c.admin)
    m = re.search(r'"Code" :  0,\n"i" : (\d+)', r.text)
    assert r.status == 200 and m, r
    return int(m.group(1))


def test_no_user_fills_the_slot_table_and_the_kept_slots_stay_for_config_and_services(ctl):
    """127 logins of the factory viewer leave it its 32 newest sessions; logins below the
    configuration level stop short of the slots kept for it and for the controller's own programs;
    only when those are taken too is the table full, and nothing live is overwritten."""
    new_user(ctl, "ulla")
    new_user(ctl, "ulrik")
    views, sids, services = [], [], []
    try:
        for _ in range(127):
            views.append(tvsys.parse_login_reply(login(ctl, "view", "tv-view").body)[0])
        assert [check(ctl, s) for s in views[-33:]] == [401] + [200] * 32
        assert all(check(ctl, s) == 401 for s in views[:-33])
        sids += views[-32:]
        # config and the internal-service login are served at once.
        sids.append(ctl.login("config", "tv-config", ADDRESS))
        services.append(service_login(ctl))
        assert services[-1]

        # Other users below level 100 take what is left but the kept slots: 19 for the internal
        # service (one is in use now), 8 more for the configuration level.
        users = [("operator", "tv-operator"), ("ulla", "user-pass-1"), ("ulrik", "user-pass-1")]
        while True:
            r = login(ctl, *users[len(sids) % 3])
            if r.status != 200:
                break
            sids.append(tvsys.parse_login_reply(r.body)[0])
            assert len(sids) <= 128
        assert (r.status, r.body) == (401, REFUSED_LOGIN)
        ctl.wait_log("Max sessions of level 50 reached, 26 slots are kept.")
        for _ in range(8):
            sids.append(ctl.login("config", "tv-config", ADDRESS))
        assert login(ctl, "config", "tv-config").status == 401
        while len(services) < 19:
            services.append(service_login(ctl))
            assert services[-1]
        # Every slot is taken now: the admin's and ours.
        assert sorted(slot_of(s) for s in sids + services + [ctl.admin]) == list(range(128))
        assert login(ctl, "config", "tv-config").status == 401
        ctl.wait_log("Max sessions reached 128.")
        assert all(check(ctl, s) == 200 for s in sids[::7])
        assert all(check(ctl, s, address="127.0.0.1") == 200 for s in services)
    finally:
        for s in views + sids + services:
            logout(ctl, s)


def test_a_success_of_another_user_lifts_no_failed_count(ctl):
    """Four guesses at config's password, then the guesser's own view login, again and again:
    config is locked for that address from the fifth guess on, the viewer and other addresses
    are not."""
    guesser = "192.168.7.66"
    sids = []
    try:
        for _ in range(5):
            for i in range(4):
                assert login(ctl, "config", "guess-%d" % i, guesser).status == 401
            r = login(ctl, "view", "tv-view", guesser)
            assert r.status == 200
            sids.append(tvsys.parse_login_reply(r.body)[0])
        assert login(ctl, "config", "tv-config", guesser).status == 401
        ctl.wait_log("Too many failed logins of config from 192.168.7.66")
        sids.append(ctl.login("config", "tv-config", ADDRESS))
    finally:
        for s in sids:
            logout(ctl, s)


def test_a_password_change_ends_the_users_other_sessions(ctl):
    index = new_user(ctl, "dora", "dora-pass-1")
    mine, other = (ctl.login("dora", "dora-pass-1", ADDRESS) for _ in range(2))
    bystander = ctl.login("operator", "tv-operator", ADDRESS)
    r = ctl.request(6, '{EDIT USER(%d){Pass="dora-pass-2";}}' % index, credential=mine, address=ADDRESS)
    assert r.text == tvsys.write_result(items=[(0,)])
    assert check(ctl, other) == 401
    assert ctl.request(1, "USER{i=%d;Name;}" % index, credential=other, address=ADDRESS).status == 401
    assert check(ctl, mine) == 200 and check(ctl, bystander) == 200
    # Set by the administrator, the new password ends every session of the user.
    r = ctl.request(6, '{EDIT USER(%d){Pass="dora-pass-3";}}' % index, credential=ctl.admin)
    assert r.text == tvsys.write_result(items=[(0,)])
    assert check(ctl, mine) == 401
    assert check(ctl, ctl.admin, address="127.0.0.1") == 200 and check(ctl, bystander) == 200
    assert login(ctl, "dora", "dora-pass-2").status == 401
    assert logout(ctl, ctl.login("dora", "dora-pass-3", ADDRESS)) == 200
    assert logout(ctl, bystander) == 200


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

