"""Object type definitions through the parameter-bank socket: a row names a component file, PARSE
loads it and the row shows the outcome; the write rules as a table of bad items and their codes;
the rows and their loads after a restart."""

import os

import pytest

import tvsys

VALVE = """TYPEDEF OBJECT Valve NAMED VALVE_T IS
  PARAMETER Kvs; Stroke;
  PUBLIC Position; Command; Alarm;
  PRIVATE Last;
END;
"""

# A member name may occur once in the whole definition.
TWICE = """TYPEDEF OBJECT Pump NAMED PUMP_T IS
  PARAMETER Speed;
  PUBLIC Speed;
  PRIVATE x;
END;
"""

COLUMNS = "i;Name;FileRes;ScriptStatus;Msg;NrParameter;NrPublic;NrPrivate;AccessLevel;UsageCnt;Flags;TypeID;"


@pytest.fixture(scope="module")
def bench():
    yield from tvsys.serve(tvsys.Bench)


def row(bench, index):
    (r,) = bench.read("OBJECTTYPEDEF{i=%d;%s}" % (index, COLUMNS))
    return r


def counts(r):
    return (r["ScriptStatus"], r["NrParameter"], r["NrPublic"], r["NrPrivate"])


def test_parse_loads_the_definition_and_shows_the_reader_messages(bench):
    good = bench.upload("valve.cmp", VALVE, 6)
    bad = bench.upload("pump.cmp", TWICE, 6)
    a = bench.new("OBJECTTYPEDEF", 'Name="Valve";FileRes=%d;' % good)
    b = bench.new("OBJECTTYPEDEF", 'Name="Pump";FileRes=%d;' % bad)
    # A new row waits for PARSE.
    assert counts(row(bench, a)) == (4, 0, 0, 0)
    assert row(bench, a)["AccessLevel"] == 100

    assert bench.codes('{CMD OBJECTTYPEDEF(%d){Cmd="PARSE";}}' % a) == [0]
    assert counts(row(bench, a)) == (0, 2, 3, 1)
    assert bench.codes('{CMD OBJECTTYPEDEF(%d){Cmd="PARSE";}}' % b) == [6]
    r = row(bench, b)
    assert counts(r) == (3, 0, 0, 0)
    assert "Name already in use." in r["Msg"] and '"' not in r["Msg"]

    # The file goes: the next load says so and keeps what was loaded before.
    os.remove(os.path.join(bench.root, "usr/local/www/default/files/components/valve.cmp"))
    assert bench.codes('{CMD OBJECTTYPEDEF(%d){Cmd="PARSE";}}' % a) == [6]
    r = row(bench, a)
    assert counts(r) == (1, 2, 3, 1) and r["Msg"] == "Missing file."


def test_bad_items_get_their_codes(bench):
    res = bench.upload("v2.cmp", VALVE, 6)
    idx = bench.new("OBJECTTYPEDEF", 'Name="V2";FileRes=%d;' % res)
    cases = [
        ('{NEW OBJECTTYPEDEF{Name="x";}}', 7),                        # no file resource
        ('{NEW OBJECTTYPEDEF{FileRes=%d;}}' % res, 7),                # no name
        ('{NEW OBJECTTYPEDEF{i=9;Name="x";FileRes=%d;}}' % res, 2),   # the index is not written
        ('{NEW OBJECTTYPEDEF{Name="x";FileRes=%d;Flags=1;}}' % res, 21),
        ('{NEW OBJECTTYPEDEF{}}', 3),                                 # no values
        ('{EDIT OBJECTTYPEDEF(%d){FileRes=%d;}}' % (idx, res), 1),    # the file is chosen once
        ('{EDIT OBJECTTYPEDEF(%d){Cmd="PARSE";}}' % idx, 2),          # a command outside CMD
        ('{CMD OBJECTTYPEDEF(%d){Cmd="PARSE";Name="y";}}' % idx, 2),  # a command with company
        ('{CMD OBJECTTYPEDEF(%d){Cmd="parse";}}' % idx, 10),
        ('{CMD OBJECTTYPEDEF(%d){Cmd="PARSEX";}}' % idx, 10),
        ('{CMD OBJECTTYPEDEF(%d){Name="y";}}' % idx, 10),             # no Cmd first
        ('{CMD OBJECTTYPEDEF(300){Cmd="PARSE";}}', 5),
        ('{EDIT OBJECTTYPEDEF(255){Name="y";}}', 5),
    ]
    got = [(text, bench.codes(text)) for text, _ in cases]
    assert got == [(text, [code]) for text, code in cases]
    # An EDIT of what may change is taken.
    assert bench.codes('{EDIT OBJECTTYPEDEF(%d){Name="renamed";AccessLevel=50;}}' % idx) == [0]
    assert row(bench, idx)["Name"] == "renamed" and row(bench, idx)["AccessLevel"] == 50


def test_rows_load_at_start_and_go_with_delete(bench):
    res = bench.upload("v3.cmp", VALVE, 6)
    idx = bench.new("OBJECTTYPEDEF", 'Name="V3";FileRes=%d;AccessLevel=60;' % res)
    bench.restart()
    r = row(bench, idx)
    assert counts(r) == (0, 2, 3, 1) and (r["Name"], r["FileRes"], r["AccessLevel"]) == ("V3", res, 60)

    assert bench.codes("{DELETE OBJECTTYPEDEF(%d);}" % idx) == [0]
    assert bench.read("OBJECTTYPEDEF{i=%d;i;}" % idx) == []
    bench.restart()
    assert bench.read("OBJECTTYPEDEF{i=%d;i;}" % idx) == []
