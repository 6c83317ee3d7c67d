"""The registry end to end through the real main program: writes and their exact answers, reads
from memory and through the reply thread, the maintenance requests and who may send them, and the
entries after a restart on the same database."""

import re
import time

import pytest

import tvsys

WRITE_ERROR = b'{"ERRORMSG" : "Unknown put error!"}'
READ_ERROR = b'{"ERRORMSG" : "Error"}'


@pytest.fixture(scope="module")
def ctl():
    with tvsys.ready_controller() as c:
        c.sid = {name: c.login(name, "tv-" + name) for name in ("view", "operator", "config")}
        c.regtype = registry_type(c)
        yield c


def registry_type(c):
    """The registry's resource type number, found by asking the table check of each number in
    turn: it logs the keyword of the type it checks."""
    for n in range(64):
        r = c.request(9, "CHECK_TABLES_REQ(%d)" % n)
        if r.status != 9:
            break
        deadline = time.monotonic() + 5
        while time.monotonic() < deadline:
            if any(re.search(r"Checking table for resource %d 'REGISTRY'!" % n, l) for l in c.log):
                return n
            if any(re.search(r"Checking table for resource %d\b" % n, l) for l in c.log):
                break
            time.sleep(0.02)
    raise AssertionError("no resource type answers to REGISTRY")


def write(c, text, user="config"):
    r = c.request(6, text, credential=c.sid[user])
    assert r.status == 200, r
    assert r.body.endswith(b"\0") and r.body.count(b"\0") == 1
    return r.text


def read(c, text, user="config", rtype=1):
    r = c.request(rtype, text, credential=c.sid[user])
    assert r.status == 200, r
    assert r.body.endswith(b"\0")
    return r


def new_entry(c, values):
    answer = write(c, "{NEW REGISTRY{%s}}" % values)
    m = re.fullmatch(r'\{\n"ParseErrors" : 0,\n"VerifyErrors" : 0,\n"ExecErrors" : 0,\n"RESULT":\n\[\n'
                     r'\{\n"Code" :  0,\n"i" : (\d+)\n\}\n\]\n\}\n', answer)
    assert m, answer
    return int(m.group(1))


def entries(c, where="i>0"):
    """Every entry the condition selects, by index, with all columns (StrValue from the database)."""
    got = read(c, "REGISTRY{%s;Name;FloatValue;StrValue;Type;AccessLevel;}" % where).json()["REGISTRY"]
    return {e.pop("i"): e for e in got}


def test_new_edit_delete_answer_exactly(ctl):
    i = new_entry(ctl, 'Name="lamp";FloatValue=2.5;StrValue="on \\"now\\"";')
    j = new_entry(ctl, 'Name="fan";')
    assert j > i
    assert entries(ctl, "i=%d" % i)[i] == {"Name": "lamp", "FloatValue": 2.5, "StrValue": 'on "now"',
                                           "Type": 50, "AccessLevel": 50}
    assert entries(ctl, "i=%d" % j)[j] == {"Name": "fan", "FloatValue": 0, "StrValue": "",
                                           "Type": 50, "AccessLevel": 50}

    # Two items in one request, each answered in order; an edit by a level-50 user of a level-50 entry.
    assert write(ctl, '{EDIT REGISTRY(%d){FloatValue=-1e3;StrValue="x";}EDIT REGISTRY(%d){Type=7;}}' % (i, j),
                 "operator") == tvsys.write_result(items=[(0,), (0,)])
    assert entries(ctl, "i=[%d,%d]" % (i, j)) == {
        i: {"Name": "lamp", "FloatValue": -1000.0, "StrValue": "x", "Type": 50, "AccessLevel": 50},
        j: {"Name": "fan", "FloatValue": 0, "StrValue": "", "Type": 7, "AccessLevel": 50}}

    assert write(ctl, "{DELETE REGISTRY(%d);}" % j) == tvsys.write_result(items=[(0,)])
    assert list(entries(ctl, "i=[%d,%d]" % (i, j))) == [i]
    # The freed slot is the first free one again.
    assert new_entry(ctl, 'Name="fan2";') == j


@pytest.mark.parametrize("user,text,result", [
    # NEW without a name is refused in the verify step.
    ("config", '{NEW REGISTRY{FloatValue=1;}}', tvsys.write_result(verify=1, items=[(7, 0)])),
    # A value for the index column.
    ("config", '{NEW REGISTRY{i=5;Name="n";}}', tvsys.write_result(verify=1, items=[(2, 0)])),
    # NEW and DELETE need level 100.
    ("operator", '{NEW REGISTRY{Name="n";}}', tvsys.write_result(verify=1, items=[(1, 0)])),
    ("operator", '{DELETE REGISTRY(%(i)d);}', tvsys.write_result(verify=1, items=[(1,)])),
    # A level-25 user cannot edit a level-50 entry; a later good item is not executed either.
    ("view", '{EDIT REGISTRY(%(i)d){FloatValue=9;}}', tvsys.write_result(verify=1, items=[(1,)])),
    # A bad index in the first item: nothing is verified or executed, both items are listed.
    ("config", '{EDIT REGISTRY(1025){FloatValue=9;}EDIT REGISTRY(%(i)d){FloatValue=9;}}',
     tvsys.write_result(parse=1, items=[(5,), (0,)])),
    ("config", '{DELETE REGISTRY(%(free)d);EDIT REGISTRY(%(i)d){FloatValue=9;}}',
     tvsys.write_result(parse=1, items=[(5,), (0,)])),
])
def test_refused_items_change_nothing(ctl, user, text, result):
    i = new_entry(ctl, 'Name="guard";FloatValue=3;')
    free = max(entries(ctl)) + 1
    before = entries(ctl)
    assert write(ctl, text % {"i": i, "free": free}, user) == result
    assert entries(ctl) == before


def test_entry_access_level_decides_edits_and_waccess(ctl):
    i = new_entry(ctl, 'Name="secure";AccessLevel=100;')
    assert write(ctl, "{EDIT REGISTRY(%d){FloatValue=1;}}" % i, "operator") == \
        tvsys.write_result(verify=1, items=[(1,)])
    assert write(ctl, "{EDIT REGISTRY(%d){FloatValue=1;}}" % i, "config") == tvsys.write_result(items=[(0,)])
    for user, waccess in [("operator", 0), ("config", 1)]:
        assert read(ctl, "REGISTRY{i=%d;WAccess;}" % i, user).json() == {"REGISTRY": [{"i": i, "WAccess": waccess}]}


def test_read_layouts(ctl):
    i = new_entry(ctl, 'Name="layout";FloatValue=0.25;StrValue="s v";')
    # From memory, in the object layout.
    assert read(ctl, "REGISTRY{i=%d;Name;FloatValue;}" % i).body == \
        b'{\n"REGISTRY":\n[\n{\n"i" : %d,\n"Name" : "layout",\n"FloatValue" : 0.250000\n}\n]\n}\n\0' % i
    # With a database-only column the reply comes through the reply thread; flat layout too.
    assert read(ctl, 'REGISTRY{i=%d;Name;StrValue;}' % i, rtype=2).body == b'%d, "layout", "s v";\n\0' % i
    assert read(ctl, 'REGISTRY{*i=%d;StrValue;}' % i).json() == {"REGISTRY": [{"StrValue": "s v"}]}
    # Nothing selected, and the count.
    assert read(ctl, "REGISTRY{i>1024;Name;}").body == b'{\n"REGISTRY":\n[\n\n]\n}\n\0'
    count = len(entries(ctl))
    assert read(ctl, "REGISTRY{i>0;Name;Cnt;}").json() == {"REGISTRY": [{"Cnt": str(count)}]}


def test_refused_sessions_and_malformed_requests(ctl):
    bogus = "Aa" + "x" * 30
    r = ctl.request(1, "REGISTRY{i>0;Name;}", credential=bogus)
    assert (r.status, r.body) == (401, READ_ERROR.ljust(30, b"\0"))
    r = ctl.request(6, '{NEW REGISTRY{Name="n";}}', credential=bogus)
    assert (r.status, r.body) == (400, WRITE_ERROR.ljust(50, b"\0"))
    for text in ["{}", 'NEW REGISTRY{Name="n";}', '{NEW NOSUCHTYPE{Name="n";}}']:
        r = ctl.request(6, text, credential=ctl.sid["config"])
        assert (r.status, r.body) == (400, WRITE_ERROR.ljust(50, b"\0")), text
    r = ctl.request(1, "REGISTRY{i>0;Bogus;}", credential=ctl.sid["config"])
    assert (r.status, r.json()) == (400, {"ERRORMSG": "Unknown keyword 'Bogus' "})


def test_maintenance_requests(ctl):
    t = ctl.regtype
    i = new_entry(ctl, 'Name="backup me";FloatValue=4;StrValue="kept";')
    r = ctl.request(7, "RESOURCE(%d,%d)" % (t, i))
    assert r.status == 7 and r.body.endswith(b"\0") and r.body.count(b"\0") == 1, r
    assert "backup me" in r.text and "kept" in r.text
    assert ctl.request(9, "CHECK_TABLES_REQ(-1)").body == b"\0"
    assert (ctl.request(10, "POST_INIT_REQ(-1)").status, ctl.request(10, "POST_INIT_REQ(%d)" % t).status) == (10, 10)

    for rtype, body, text in [
        (8, "ERASE_REQ(99)", "Resource index is out of range 'ERASE_REQ(99)'!"),
        (9, "CHECK_TABLES_REQ(x)", "Unknown resource index 'x'!"),
        (7, "RESOURCE(%d,0)" % t, "Unknown backup command 'RESOURCE(%d,0)'!" % t),
        (10, "POST_INIT_REQ(%d" % t, "Unknown post init error!"),
    ]:
        r = ctl.request(rtype, body)
        assert r.status == 400 and r.body.endswith(b"\0"), r
        assert r.json() == {"ERRORMSG": text}

    assert entries(ctl)
    r = ctl.request(8, "ERASE_REQ(%d)" % t)
    assert (r.status, r.body) == (8, b"\0")
    assert entries(ctl) == {}
    assert read(ctl, "REGISTRY{i>0;Cnt;}").json() == {"REGISTRY": [{"Cnt": "0"}]}


def test_maintenance_refused_to_another_user(ctl):
    t = ctl.regtype
    i = new_entry(ctl, 'Name="stays";')
    before = entries(ctl)
    for rtype, body in [(7, "RESOURCE(%d,%d)" % (t, i)), (8, "ERASE_REQ(%d)" % t), (8, "ERASE_REQ(-1)"),
                        (9, "CHECK_TABLES_REQ(-1)"), (10, "POST_INIT_REQ(-1)")]:
        r = tvsys.request_as_nobody(ctl.path, rtype, body)
        assert isinstance(r, tvsys.Reply), r
        assert r.status == 401, (body, r)
    assert entries(ctl) == before
    # The same session reads work for that process: only the maintenance requests are the owner's.
    r = tvsys.request_as_nobody(ctl.path, 1, "REGISTRY{i=%d;Name;}" % i, ctl.sid["config"])
    assert (r.status, r.text) == (200, '{\n"REGISTRY":\n[\n{\n"i" : %d,\n"Name" : "stays"\n}\n]\n}\n' % i)


def test_entries_survive_a_restart(ctl):
    new_entry(ctl, 'Name="a";FloatValue=1.5;StrValue="first";Type=3;AccessLevel=100;')
    gap = new_entry(ctl, 'Name="b";')
    new_entry(ctl, 'Name="c";FloatValue=-7;')
    assert write(ctl, "{DELETE REGISTRY(%d);}" % gap) == tvsys.write_result(items=[(0,)])
    before = entries(ctl)
    assert len(before) >= 2 and gap not in before

    ctl.stop()
    again = tvsys.Controller(ctl.root)
    try:
        again.wait_ready()
        again.sid = {"config": again.login("config", "tv-config")}
        assert entries(again) == before
        # The gap is the first free slot after the restart too.
        assert new_entry(again, 'Name="d";') == min(set(range(1, 1026)) - set(before))
    finally:
        again.stop()
