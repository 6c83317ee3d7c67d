"""Channels and curves through the real main program and its parameter-bank socket: every channel
type created, read, edited and deleted, the checks of channel writes with their result codes,
generated identifiers, a retained value written back on the channels' own second of the 30-second
round and found again after a restart, and curves with their point lists."""

import os
import re
import shutil
import struct
import time

import pytest

import tvsys

DB = "usr/local/var/pbank.sqlite3"
KEEP_SCRIPT = ("APPLICATION Keep\nPARAMETERS\n p;\nCHANNELS\n r;\n"
               "ROUTINE Main\nBEGIN\n r <- p;\nEND;\nEND APPLICATION;\n")


class Ctl:
    def __init__(self, root):
        self.root = root
        self.start()

    def start(self):
        self.c = tvsys.Controller(self.root)
        self.c.wait_ready()
        self.admin = self.c.login("config", "tv-config")

    def write(self, text, credential=None):
        r = self.c.request(6, text, credential=credential or self.admin)
        assert r.status == 200, r
        return r.json()

    def codes(self, text, credential=None):
        return [item["Code"] for item in self.write(text, credential)["RESULT"]]

    def new(self, kind, values):
        res = self.write("{NEW %s{%s}}" % (kind, values))["RESULT"]
        assert [it["Code"] for it in res] == [0], res
        return res[0]["i"]

    def read(self, text):
        r = self.c.request(1, text, credential=self.admin)
        assert r.status == 200, r
        (rows,) = r.json().values()
        return rows

    def db(self, sql):
        return tvsys.query_db(self.root, DB, sql, timeout=5)


@pytest.fixture(scope="module")
def ctl():
    root = tvsys.make_root()
    holder = None
    try:
        holder = Ctl(root)
        yield holder
    finally:
        if holder:
            holder.c.stop()
        shutil.rmtree(root, ignore_errors=True)


def test_every_type_is_created_read_edited_and_deleted(ctl):
    made = {}
    for t in range(5):
        res = ctl.write('{NEW CHANNEL{AppIndex=1;Identifier="kind%d";Type=%d;Unit="kW";Value=%d.5;}}' % (t, t, t))
        (item,) = res["RESULT"]
        assert (item["Code"], item["Identifier"]) == (0, "kind%d" % t), res
        made[t] = item["i"]
    rows = ctl.read("CHANNEL{i=[%s];Identifier;Type;Unit;Dec;Value;AccessLevel;MODuration;MOActive;WAccess;}"
                    % ",".join(map(str, made.values())))
    assert rows == [{"i": made[t], "Identifier": "kind%d" % t, "Type": t, "Unit": "kW", "Dec": 1,
                     "Value": t + 0.5, "AccessLevel": 50, "MODuration": 2147483647, "MOActive": 0,
                     "WAccess": 1} for t in range(5)]
    # The stored columns are in the row; the defaults were added to it.
    assert ctl.db("SELECT Type, Unit, Dec, Value, MODuration, AccessLevel FROM CHANNEL WHERE i = %d" % made[2]) \
        == [(2, "kW", 1, 2.5, 2147483647, 50)]

    for t, i in made.items():
        assert ctl.codes('{EDIT CHANNEL(%d){Unit="m3";Value=-%d;Dec=3;}}' % (i, t)) == [0]
    rows = ctl.read("CHANNEL{i=[%s];Unit;Value;Dec;}" % ",".join(map(str, made.values())))
    assert [(r["Unit"], r["Value"], r["Dec"]) for r in rows] == [("m3", -t, 3) for t in range(5)]
    assert ctl.db("SELECT Unit, Value, Dec FROM CHANNEL WHERE i = %d" % made[4]) == [("m3", -4.0, 3)]

    assert ctl.codes("".join("{DELETE CHANNEL(%d);}" % i for i in made.values()).replace("}{", "")) == [0] * 10  # each with its display definition
    assert ctl.read("CHANNEL{i=[%s];Type;}" % ",".join(map(str, made.values()))) == []
    assert ctl.db("SELECT count(*) FROM CHANNEL WHERE i IN (%s)" % ",".join(map(str, made.values()))) == [(0,)]
    # A freed index is given out again, lowest first.
    assert ctl.new("CHANNEL", "AppIndex=1;") == min(made.values())
    ctl.codes("{DELETE CHANNEL(%d);}" % min(made.values()))


@pytest.fixture(scope="module")
def three(ctl):
    """An internal channel, a parameter and a checked channel (limits 0..20, value 5)."""
    internal = ctl.new("CHANNEL", 'AppIndex=1;Identifier="internal";')
    param = ctl.new("CHANNEL", 'AppIndex=1;Identifier="param";Type=2;')
    checked = ctl.new("CHANNEL", 'AppIndex=1;Identifier="checked";Validation=1;LowLimit=0;HighLimit=20;Value=5;')
    guarded = ctl.new("CHANNEL", 'AppIndex=1;Identifier="guarded";AccessLevel=100;')
    return dict(internal=internal, param=param, checked=checked, guarded=guarded)


VERIFY_CASES = [
    # (write, result codes in order)
    ("NEW CHANNEL{Identifier=\"noapp\";}", [7]),
    ("NEW CHANNEL{AppIndex=99;}", [2]),
    ("NEW CHANNEL{AppIndex=1;Type=5;}", [1]),
    ("NEW CHANNEL{AppIndex=1;Type=-1;}", [1]),
    ("NEW CHANNEL{AppIndex=1;LowLimit=3;HighLimit=2;}", [2]),
    ("NEW CHANNEL{AppIndex=1;Validation=1;LowLimit=0;HighLimit=10;Value=10.5;}", [2]),
    ("NEW CHANNEL{AppIndex=1;Flags=1;}", [21]),
    ("EDIT CHANNEL(<internal>){Type=1;} EDIT CHANNEL(<internal>){Type=0;}", [0, 0]),
    ("EDIT CHANNEL(<internal>){Type=3;}", [1]),
    ("EDIT CHANNEL(<param>){Type=1;} EDIT CHANNEL(<param>){Type=0;}", [1, 1]),
    ("EDIT CHANNEL(<param>){Type=2;}", [0]),
    ("EDIT CHANNEL(<checked>){LowLimit=10;}", [2]),      # the current value 5 would fall outside
    ("EDIT CHANNEL(<checked>){HighLimit=-1;}", [2]),
    ("EDIT CHANNEL(<checked>){Value=20.5;}", [2]),
    ("EDIT CHANNEL(<checked>){Value=20;} EDIT CHANNEL(<checked>){Value=5;}", [0, 0]),
    ("EDIT CHANNEL(<checked>){Validation=0;Value=99;} EDIT CHANNEL(<checked>){Value=5;Validation=1;}", [0, 0]),
    ("EDIT CHANNEL(<internal>){Flags=1;}", [21]),
    ("EDIT CHANNEL(<internal>){i=7;}", [2]),
    ("EDIT CHANNEL(<internal>){}", [3]),
    ("EDIT CHANNEL(4097){Value=1;}", [5]),
    ("EDIT CHANNEL(<free>){Value=1;}", [5]),
    ("DELETE CHANNEL(<free>);", [5]),
    ("CMD CHANNEL(<internal>){Value=1;}", [22]),
]


@pytest.mark.parametrize("text,codes", VERIFY_CASES, ids=[c[0][:60] for c in VERIFY_CASES])
def test_verify_rules_and_result_codes(ctl, three, text, codes):
    free = max(three.values()) + 50
    before = ctl.read("CHANNEL{i=[%s];Type;Value;LowLimit;HighLimit;Validation;Flags;}"
                      % ",".join(map(str, three.values())))
    names = dict(three, free=free)
    res = ctl.write("{%s}" % re.sub(r"<(\w+)>", lambda m: str(names[m.group(1)]), text))
    assert [it["Code"] for it in res["RESULT"]] == codes, res
    # Refused items change nothing; the cases that pass leave the channels as they found them.
    after = ctl.read("CHANNEL{i=[%s];Type;Value;LowLimit;HighLimit;Validation;Flags;}"
                     % ",".join(map(str, three.values())))
    assert after == before


def test_access_levels_of_writes(ctl, three):
    op = ctl.c.login("operator", "tv-operator")
    assert ctl.codes("{NEW CHANNEL{AppIndex=1;}}", op) == [1]
    assert ctl.codes("{DELETE CHANNEL(%d);}" % three["internal"], op) == [1, 1]  # and its display definition
    assert ctl.codes("{EDIT CHANNEL(%d){Value=1;}}" % three["guarded"], op) == [1]
    assert ctl.codes("{EDIT CHANNEL(%d){Value=1;}}" % three["internal"], op) == [0]
    ctl.c.request(4, credential=op)
    assert ctl.read("CHANNEL{i=%d;Value;}" % three["internal"]) == [{"i": three["internal"], "Value": 1.0}]


def test_generated_identifiers_avoid_those_of_the_same_application(ctl):
    top = max([r["i"] for r in ctl.read("CHANNEL{i>0;Type;}")] + [0])
    n = top + 1
    assert ctl.new("CHANNEL", 'AppIndex=1;Identifier="Chn%d";' % (n + 2)) == n
    assert ctl.new("CHANNEL", 'AppIndex=1;Identifier="Chn%d_0";' % (n + 2)) == n + 1
    res = ctl.write("{NEW CHANNEL{AppIndex=1;} NEW CHANNEL{AppIndex=1;}}")["RESULT"]
    assert [(it["Code"], it["i"], it["Identifier"]) for it in res] == [
        (0, n + 2, "Chn%d_1" % (n + 2)), (0, n + 3, "Chn%d" % (n + 3))]
    ids = ctl.read("CHANNEL{i>%d;Identifier;}" % top)
    assert [r["Identifier"] for r in ids] == ["Chn%d" % (n + 2), "Chn%d_0" % (n + 2), "Chn%d_1" % (n + 2),
                                              "Chn%d" % (n + 3)]


def wait_db(ctl, sql, want, timeout, since):
    """Polls the database until the query gives want: (start of the last poll that did not see it
    yet, or since when none, end of the first one that did), or None. since is a moment before
    which the value cannot have been written."""
    deadline = time.monotonic() + timeout
    before = since
    while time.monotonic() < deadline:
        start = time.monotonic()
        if ctl.db(sql) == want:
            return before, time.monotonic()
        before = start
        time.sleep(0.05)
    return None


CURVE_CASES = [
    # (values of a NEW item, result code)
    ("AppIndex=1;Points={[x=1;y=0;],[x=1;y=2;]};", 2),             # the same x twice
    ("AppIndex=1;Points={[x=1;y=0;]};", 2),                        # a single point
    ("AppIndex=1;Points={[x=-1;y=0;],[x=1;y=0;]};", 2),            # x below MinX
    ("AppIndex=1;MaxY=5;Points={[x=0;y=0;],[x=1;y=6;]};", 2),      # y above MaxY
    ("AppIndex=1;Points={[x=0;x=1;],[x=1;y=0;]};", 2),             # a coordinate twice
    ("AppIndex=1;Points={[x=0;],[x=1;y=0;]};", 2),                 # a coordinate missing
    ("AppIndex=1;Points={[]};", 2),                                # an empty list
    ("AppIndex=1;", 7),
    ("Points={[x=0;y=0;],[x=1;y=0;]};", 7),
    ("AppIndex=1;PointCount=2;Points={[x=0;y=0;],[x=1;y=0;]};", 21),
    ("AppIndex=1;PointDecimals=11;Points={[x=0;y=0;],[x=1;y=0;]};", 2),
    ("AppIndex=1;Flags=1;Points={[x=0;y=0;],[x=1;y=0;]};", 21),
]


@pytest.mark.parametrize("values,code", CURVE_CASES, ids=[c[0][:50] for c in CURVE_CASES])
def test_curve_writes_refused(ctl, values, code):
    before = ctl.db("SELECT count(*) FROM CURVE")
    assert ctl.codes("{NEW CURVE{%s}}" % values) == [code]
    assert ctl.db("SELECT count(*) FROM CURVE") == before


def test_curve_points_are_sorted_stored_and_read_rounded(ctl):
    i = ctl.new("CURVE", 'AppIndex=1;Identifier="heat";PointDecimals=2;'
                         'Points={[y=2.345;x=20;],[x=-5;y=1.005;],[x=0.125;y=-7;]};MinX=-10;')
    rows = ctl.read("CURVE{i=%d;Identifier;PointCount;Points{x;y;};}" % i)
    assert rows == [{"i": i, "Identifier": "heat", "PointCount": 3,
                     "Points": [{"x": -5.0, "y": 1.0}, {"x": 0.13, "y": -7.0}, {"x": 20.0, "y": 2.35}]}]
    (blob,) = ctl.db("SELECT Points FROM CURVE WHERE i = %d" % i)[0]
    assert struct.unpack("<6d", blob) == (-5, 1.005, 0.125, -7, 20, 2.345)
    assert ctl.read("CURVE{i=%d;Points{y;};}" % i)[0]["Points"] == [{"y": 1.0}, {"y": -7.0}, {"y": 2.35}]

    assert ctl.codes("{EDIT CURVE(%d){PointDecimals=-1;Points={[x=15;y=-25;],[x=0;y=2.5;]};}}" % i) == [0]
    assert ctl.read("CURVE{i=%d;Points{x;y;};}" % i)[0]["Points"] == [{"x": 0.0, "y": 0.0}, {"x": 20.0, "y": -30.0}]
    assert ctl.codes("{EDIT CURVE(%d){PointDecimals=0;}}" % i) == [0]
    assert ctl.read("CURVE{i=%d;Points{y;};}" % i)[0]["Points"] == [{"y": 3.0}, {"y": -25.0}]
    # A point list outside a narrowed rectangle is refused and the curve stays as it was.
    assert ctl.codes("{EDIT CURVE(%d){MaxX=10;}}" % i) == [2]
    assert ctl.codes("{EDIT CURVE(%d){Points={};}}" % i) == [2]
    assert ctl.read("CURVE{i=%d;PointCount;MaxX;}" % i) == [{"i": i, "PointCount": 2, "MaxX": 1000.0}]


def test_retained_value_is_written_back_on_its_second_and_kept_over_a_restart(ctl, three):
    upload = os.path.join(ctl.root, "usr/local/www/default/upload/upload.bin")
    with open(upload, "w") as f:
        f.write(KEEP_SCRIPT)
    fres = ctl.new("FILERES", 'Name="keep";FileName="keep.ups";Type=0;')
    app = ctl.new("APPLICATION", 'ParentApp=1;ScriptType=1;Identifier="Keep";Name="Keep";ScriptFileRes=%d;' % fres)
    assert ctl.codes('{CMD APPLICATION(%d){Cmd="PARSE_AUTO";}}' % app) == [0]
    chans = {c["Identifier"]: c["i"] for c in ctl.read("CHANNEL{i>0;AppIndex;Identifier;}") if c["AppIndex"] == app}
    p, r = chans["p"], chans["r"]
    assert ctl.codes("{EDIT CHANNEL(%d){Type=1;}}" % r) == [0]
    assert ctl.codes('{CMD APPLICATION(%d){Cmd="RUN";}}' % app) == [0]
    curve = ctl.new("CURVE", 'AppIndex=1;Points={[x=0;y=1;],[x=5;y=2;]};')

    # The parameter is stored by its write; the script copies it to the retained channel, whose
    # change waits for the channels' write-back second.
    edited = time.monotonic()
    assert ctl.codes("{EDIT CHANNEL(%d){Value=42.5;}}" % p) == [0]
    assert ctl.db("SELECT Value FROM CHANNEL WHERE i = %d" % p) == [(42.5,)]
    deadline = time.monotonic() + 30
    while ctl.read("CHANNEL{i=%d;Value;}" % r)[0]["Value"] != 42.5:
        assert time.monotonic() < deadline, "the script did not copy the value"
        time.sleep(0.1)
    seen = wait_db(ctl, "SELECT Value FROM CHANNEL WHERE i = %d" % r, [(42.5,)], 60, edited)
    assert seen is not None, "no write-back within 60 s"
    # The cycle that wrote lies between the last tick logged before the value was still missing
    # and the highest cycle the program can have reached when it was there.
    low, high = ctl.c.tick_before(seen[0]), ctl.c.tick_ceiling(seen[1])
    assert [k for k in range(max(low, 1), high + 1) if k % 30 == 0], (low, high)
    time.sleep(1.5)  # past the write-back second

    assert ctl.codes('{CMD APPLICATION(%d){Cmd="STOP";}}' % app) == [0]
    internal = three["internal"]
    assert ctl.codes("{EDIT CHANNEL(%d){Value=7;}}" % internal) == [0]
    assert ctl.db("SELECT Value FROM CHANNEL WHERE i = %d" % internal) == [(7.0,)]
    ctl.c.proc.kill()
    ctl.c.proc.wait(timeout=10)
    ctl.c.stop()
    ctl.start()
    rows = ctl.read("CHANNEL{i=[%d,%d];Type;Value;MOActive;}" % (p, r))
    assert rows == [{"i": p, "Type": 2, "Value": 42.5, "MOActive": 0}, {"i": r, "Type": 1, "Value": 42.5, "MOActive": 0}]
    # Only retained channels and parameters come back with their value.
    assert ctl.read("CHANNEL{i=%d;Value;}" % internal) == [{"i": internal, "Value": 0.0}]
    assert ctl.read("CURVE{i=%d;Points{x;y;};}" % curve)[0]["Points"] == [{"x": 0.0, "y": 1.0}, {"x": 5.0, "y": 2.0}]
