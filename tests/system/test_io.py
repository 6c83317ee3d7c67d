"""IO units, IO channels and connections in the running main program with the simulated board:
the base-board unit made at the first start, a board input scaled and converted on its way
through a connection into an application, the application's result on a board output that the
simulator records, manual override and default values, and the write rules with their result
codes."""

import json
import os
import re
import sqlite3
import time

import pytest

import tvsys
from tvsys import log_ask


class Ctl(tvsys.Bench):
    def read(self, text):
        rows = super().read(text)
        if "{i=" in text:  # the rows of named indexes, without the index itself
            rows = [{k: v for k, v in row.items() if k != "i"} for row in rows]
        return rows

    def wait(self, what, timeout=20):
        return tvsys.wait(what, timeout)


@pytest.fixture(scope="module")
def ctl():
    yield from tvsys.serve(Ctl)


def board_channel(ctl, direction, connection):
    (row,) = ctl.read("IOCHANNEL{ParentIOUnit=1;Direction=%d;ConnectionIO=%d;i>0;}" % (direction, connection))
    return row["i"]


def board_names(root):
    """The default names of the board IO definition file: 38 inputs, then 20 outputs."""
    with open(os.path.join(root, "usr/local/www/default/lang/VandoBaseIO.def"), encoding="utf-8") as f:
        text = "".join(line for line in f if not line.startswith("%"))
    names = re.findall(r'^\s*\w+\s*:\s*"([^"]*)"', text, re.M)
    assert len(names) == 58
    return {"inputs": names[:38], "outputs": names[38:]}


def test_first_start_makes_the_base_unit_once(ctl):
    assert ctl.read("IOUNIT{i>0;Identifier;Type;Active;AlarmStatus;ErrorState;}") == [
        {"i": 1, "Identifier": "VandoBase30", "Type": 0, "Active": 1, "AlarmStatus": 0, "ErrorState": 0}]
    rows = ctl.read("IOCHANNEL{i>0;Identifier;Direction;ConnectionIO;MOAllowed;ParentIOUnit;}")
    # Outputs first, then inputs, then the unit's status channel.
    assert [(r["Direction"], r["ConnectionIO"]) for r in rows] == \
        [(0, c) for c in range(20)] + [(1, c) for c in range(38)] + [(1, 2147483647)]
    # The board's channels are named from its IO definition file, in the same order.
    names = board_names(ctl.root)
    assert [r["Identifier"] for r in rows] == names["outputs"] + names["inputs"] + ["IOUNIT_STATUS"]
    assert names["outputs"][0] == "Analog output 1" and names["inputs"][-1] == "DO3 Manually overriden"
    assert [r["i"] for r in rows] == list(range(1, 60))
    assert {r["ParentIOUnit"] for r in rows} == {1}
    assert [r["MOAllowed"] for r in rows[18:22]] == [1, 1, 0, 0]  # inputs are not overridable
    (status,) = ctl.read("IOCHANNEL{Identifier=\"IOUNIT_STATUS\";Value;}")
    assert status["Value"] == 0

    ctl.restart()
    assert len(ctl.read("IOUNIT{i>0;}")) == 1
    again = ctl.read("IOCHANNEL{i>0;Identifier;}")
    assert [r["Identifier"] for r in again] == [r["Identifier"] for r in rows]


def test_board_input_through_an_application_to_a_board_output(ctl):
    sim = ctl.c.sim
    inp = board_channel(ctl, 1, 14)   # digital input 0, passed on as its raw count
    out = board_channel(ctl, 0, 0)    # analog output 0 in volts
    assert ctl.codes('{EDIT IOCHANNEL(%d){Scale=2;Offset=1;ScriptFormula="x+5.5";}}' % inp) == [0]
    assert ctl.read("IOCHANNEL{i=%d;ScriptFormulaStatus;}" % inp) == [{"ScriptFormulaStatus": 1}]
    assert sim.cmd("set input di0 4").startswith("ok")

    app, chans = ctl.pass_app()

    # In the wrong direction a connection is refused; the right ones are taken.
    assert ctl.codes("{NEW CONNECTION{SourceType=7;SourceIndex=%d;TargetType=1;TargetIndex=%d;}}"
                     % (out, chans["In"])) == [2]
    ctl.new("CONNECTION", "SourceType=7;SourceIndex=%d;TargetType=1;TargetIndex=%d;" % (inp, chans["In"]))
    ctl.new("CONNECTION", "SourceType=1;SourceIndex=%d;TargetType=7;TargetIndex=%d;" % (chans["Out"], out))
    assert ctl.read("IOCHANNEL{i=[%d,%d];UseFlags;}" % (inp, out)) == [{"UseFlags": 2}] * 2
    assert ctl.codes('{CMD APPLICATION(%d){Cmd="RUN";}}' % app) == [0]

    # 4 * 2 - 1 = 7, and the formula adds 5.5: 12.5 V reach the analog output.
    ctl.wait(lambda: sim.get("outputs")["ao"][0] == 990)
    assert ctl.read("CHANNEL{i=%d;Value;}" % chans["In"]) == [{"Value": 12.5}]
    assert ctl.read("IOCHANNEL{i=%d;Value;RawValue;State;}" % out) == [{"Value": 12.5, "RawValue": 12.5, "State": 1}]

    # A manual override of 0 V replaces what goes to the board and what the channel shows, while
    # the application goes on computing its own value.
    assert ctl.codes("{EDIT IOCHANNEL(%d){MOValue=0;MOActive=1;}}" % out) == [0]
    ctl.wait(lambda: sim.get("outputs")["ao"][0] == 21)
    assert ctl.read("IOCHANNEL{i=%d;Value;RawValue;MOActive;}" % out) == \
        [{"Value": 0, "RawValue": 0, "MOActive": 1}]
    assert ctl.read("CHANNEL{i=%d;Value;}" % chans["Out"]) == [{"Value": 12.5}]
    assert ctl.codes("{EDIT IOCHANNEL(%d){MOActive=0;}}" % out) == [0]
    ctl.wait(lambda: sim.get("outputs")["ao"][0] == 990)

    # A new input value travels the whole way.
    assert sim.cmd("set input di0 2").startswith("ok")
    ctl.wait(lambda: ctl.read("IOCHANNEL{i=%d;Value;}" % out) == [{"Value": 8.5}])

    # Connected channels cannot go, nor can the unit that owns them. A DELETE lists the items of
    # what would go along first (the connection, the display definition) and its own item last;
    # one refusal keeps all of them.
    assert ctl.codes("{DELETE IOCHANNEL(%d);}" % inp) == [0, 0, 25]
    assert ctl.read("SHOWRESDEF{ParentType=7;ParentIndex=%d;i;}" % inp) != []
    assert ctl.read("CONNECTION{SourceIndex=%d;i>0;}" % inp) != []
    assert ctl.codes('{CMD IOUNIT(1){Cmd="ISDELETABLE";}}') == [25]
    assert ctl.codes('{CMD APPLICATION(%d){Cmd="STOP";}}' % app) == [0]


def test_a_failed_unit_gives_the_default_value(ctl):
    # A unit without bus never runs: its channels read as failed and show their default value.
    unit = ctl.new("IOUNIT", 'Name="Spare";Type=4;')
    assert ctl.read("IOUNIT{i=%d;Active;AlarmStatus;}" % unit) == [{"Active": 0, "AlarmStatus": 3}]
    with_default = ctl.new("IOCHANNEL", "ParentIOUnit=%d;ConnectionIO=0;Direction=1;DefaultOnError=1;"
                                         "DefaultValue=3.5;" % unit)
    without = ctl.new("IOCHANNEL", "ParentIOUnit=%d;ConnectionIO=1;Direction=1;DefaultValue=3.5;" % unit)
    ctl.wait(lambda: ctl.read("IOCHANNEL{i=%d;Value;}" % with_default) == [{"Value": 3.5}])
    assert ctl.read("IOCHANNEL{i=[%d,%d];Value;State;}" % (with_default, without)) == \
        [{"Value": 3.5, "State": 0}, {"Value": 0, "State": 0}]


def test_board_faults_keep_the_reading_not_the_default(ctl):
    """A board input never fails a read: the measurement keeps its table when the link fails, and
    the microcontroller reports a broken sensor as a reading plus a sensor status. So a board
    channel with DefaultOnError keeps reading (State 1) and never shows its DefaultValue; the
    status channel beside it tells the fault."""
    sim = ctl.c.sim
    temp, status = board_channel(ctl, 1, 0), board_channel(ctl, 1, 6)
    assert ctl.codes("{EDIT IOCHANNEL(%d){DefaultOnError=1;DefaultValue=-99;}}" % temp) == [0]

    def reading():
        (row,) = ctl.read("IOCHANNEL{i=%d;Value;State;}" % temp)
        assert row["State"] == 1 and row["Value"] != -99, row
        return row["Value"]

    def sensor():
        return ctl.read("IOCHANNEL{i=%d;Value;}" % status)[0]["Value"]
    ctl.wait(lambda: sensor() == 0)
    normal = reading()
    assert sim.cmd("sensor 0 open") == "ok"
    ctl.wait(lambda: sensor() == 2)  # "Open"
    assert reading() > normal
    assert sim.cmd("sensor 0 ok") == "ok"
    ctl.wait(lambda: sensor() == 0 and reading() == normal)

    # Three measurements go unanswered while the reading changes: the channel holds the last
    # measured value through them, then takes the new one.
    faulted = sim.get("stats")["faulted"]
    assert sim.cmd("fault silence 3 B") == "ok"
    assert sim.cmd("set input ti0 40000") == "ok"
    seen = set()
    while sim.get("stats")["faulted"] < faulted + 3:
        seen.add(reading())
        time.sleep(0.2)
    changed = ctl.wait(lambda: reading() != normal and reading())
    assert seen <= {normal, changed}
    assert sim.cmd("set input ti0 44151") == "ok"


VERIFY_CASES = [
    # IO channels
    ("NEW IOCHANNEL{ParentIOUnit=1;Direction=1;}", 7),
    ("NEW IOCHANNEL{ParentIOUnit=1;ConnectionIO=0;Direction=3;}", 7),
    ("NEW IOCHANNEL{ParentIOUnit=77;ConnectionIO=0;Direction=1;}", 2),
    ("NEW IOCHANNEL{ParentIOUnit=1;ConnectionIO=0;Direction=2;Scale=0;}", 2),
    ('NEW IOCHANNEL{Identifier="IOUNIT_STATUS";ParentIOUnit=1;ConnectionIO=0;Direction=2;}', 2),
    ("NEW IOCHANNEL{ParentIOUnit=1;ConnectionIO=0;Direction=2;UseFlags=2;}", 21),
    ('CMD IOCHANNEL(1){Cmd="X";}', 3),
    # connections
    ("NEW CONNECTION{SourceType=7;SourceIndex=21;TargetType=7;}", 7),
    ("NEW CONNECTION{SourceType=7;SourceId=\"x\";SourceIndex=21;TargetType=7;TargetIndex=2;}", 21),
    ("NEW CONNECTION{SourceType=7;SourceIndex=21;TargetType=7;TargetIndex=22;}", 2),   # input as target
    ("NEW CONNECTION{SourceType=7;SourceIndex=3;TargetType=7;TargetIndex=4;}", 2),     # output as source
    ("NEW CONNECTION{SourceType=3;SourceIndex=4000;TargetType=7;TargetIndex=4;}", 2),  # no such alarm
    ("NEW CONNECTION{SourceType=7;SourceIndex=21;TargetType=6;TargetIndex=1;}", 2),    # group as target
    # IO units
    ('NEW IOUNIT{Name="b";Type=0;}', 1),
    ('NEW IOUNIT{Name="b";Type=11;}', 2),
    ('NEW IOUNIT{Name="b";Type=1;}', 7),
    ('NEW IOUNIT{Name="b";Type=1;DefIndex=1;Baudrate=9600;PreMsgDelay=4166;}', 2),
    ('NEW IOUNIT{Name="b";Type=1;DefIndex=1;Baudrate=0;PreMsgDelay=5000;}', 2),
    ('NEW IOUNIT{Name="b";Type=1;DefIndex=1;ChrGapTimeout=3;}', 2),
    ('NEW IOUNIT{Name="b";Type=1;DefIndex=1;ChrGapTimeout=33;}', 2),
    ('NEW IOUNIT{Name="b";Type=4;Motor=3;}', 2),
    ('NEW IOUNIT{Name="b";Type=4;ProtocolAddress=256;}', 2),
    ('NEW IOUNIT{Name="b";Type=4;Active=1;}', 21),
    # The bus engine is not there to attach a device to: verified, but not created.
    ('NEW IOUNIT{Name="b";Type=1;DefIndex=1;Baudrate=9600;PreMsgDelay=4167;ChrGapTimeout=4;}', 4),
    ("DELETE IOUNIT(1);", 25),
    ('CMD IOUNIT(1){Cmd="STOP";}', 1),
    ('CMD IOUNIT(1){Cmd="REBOOT";}', 10),
    ("EDIT IOUNIT(1){Type=5;}", 2),
]


@pytest.mark.parametrize("text,code", VERIFY_CASES)
def test_write_rules(ctl, text, code):
    assert ctl.codes("{%s}" % text)[-1] == code


def test_one_connection_per_target_and_scaled_values(ctl):
    unit = ctl.new("IOUNIT", 'Name="Calc";Type=5;')
    scaled = ctl.new("IOCHANNEL", "ParentIOUnit=%d;ConnectionIO=0;Direction=2;" % unit)
    feed = ctl.new("IOCHANNEL", "ParentIOUnit=%d;ConnectionIO=1;Direction=2;" % unit)
    sink = ctl.new("IOCHANNEL", "ParentIOUnit=%d;ConnectionIO=2;Direction=2;" % unit)
    first = ctl.new("CONNECTION", "SourceType=7;SourceIndex=%d;TargetType=7;TargetIndex=%d;" % (feed, scaled))
    # One connection per target, whatever its source.
    assert ctl.codes("{NEW CONNECTION{SourceType=7;SourceIndex=21;TargetType=7;TargetIndex=%d;}}" % scaled) == [2]
    # A scaled value that is fed cannot feed as well.
    assert ctl.codes("{NEW CONNECTION{SourceType=7;SourceIndex=%d;TargetType=7;TargetIndex=%d;}}"
                     % (scaled, sink)) == [2]
    # Its edit to an input direction would contradict the connection that feeds it.
    assert ctl.codes("{EDIT IOCHANNEL(%d){Direction=1;}}" % scaled) == [25]
    assert ctl.codes('{EDIT CONNECTION(%d){Identifier="Renamed";}}' % first) == [0]
    assert ctl.read("CONNECTION{i=%d;Identifier;SourceIndex;TargetIndex;TargetId;TargetParentType;}" % first) == [
        {"Identifier": "Renamed", "SourceIndex": feed, "TargetIndex": scaled,
         "TargetId": "IOChn%d" % scaled, "TargetParentType": 10}]

    # The unit goes with its channels once nothing is connected to them.
    assert ctl.codes("{DELETE IOUNIT(%d);}" % unit)[-1] == 25
    assert ctl.codes("{DELETE CONNECTION(%d);}" % first) == [0]
    assert ctl.read("IOCHANNEL{i=[%d,%d];UseFlags;}" % (feed, scaled)) == [{"UseFlags": 0}] * 2
    got = ctl.codes("{DELETE IOUNIT(%d);}" % unit)
    # status channel, three channels, each with its display definition, and the unit
    assert got == [0] * len(got) and len(got) == 9
    assert ctl.read("SHOWRESDEF{ParentType=7;ParentIndex=%d;i;}" % feed) == []
    assert ctl.read("IOCHANNEL{ParentIOUnit=%d;i>0;}" % unit) == []
    assert ctl.read("IOUNIT{i=%d;}" % unit) == []


def change_entries(ctl, res_name, index, count, newest):
    """The change-log entries of one instance, newest first, asked of the change log's own socket
    until there are count of them and the newest is of the kind given (an earlier instance in the
    same slot left entries of its own)."""
    path = os.path.join(ctl.root, "tmp/ChangeLog_socket")
    text = 'CHANGELOG{ResName="%s";MaxNumEntries=50;}' % res_name

    def entries():
        body = b"".join(log_ask(path, text)).rstrip(b"\0")
        found = [e for e in json.loads(body.split(b"\r\n\r\n", 1)[1]) if e["i"] == index]
        return len(found) >= count and found[0]["ReqType"] == newest and found
    return ctl.wait(entries, timeout=30)


def test_edits_of_units_and_channels_reach_the_change_log(ctl):
    unit = ctl.new("IOUNIT", 'Name="Logged";Type=5;')
    chan = ctl.new("IOCHANNEL", "ParentIOUnit=%d;ConnectionIO=0;Direction=2;" % unit)
    assert ctl.codes("{EDIT IOCHANNEL(%d){Offset=2.5;}}" % chan) == [0]
    assert ctl.codes("{EDIT IOUNIT(%d){RowNr=7;}}" % unit) == [0]
    # The channel's entry names its unit as parent; its NEW leaves none. The unit logs its NEW too.
    edit = change_entries(ctl, "IOChannel", chan, 1, "edit")[0]
    assert (edit["ReqType"], edit["ParentResName"], edit["ParentResIndex"]) == ("edit", "IOUnit", unit)
    assert [(v["Name"], v["Old"], v["New"]) for v in edit["Values"]] == [("Offset", 0, 2.5)]
    units = change_entries(ctl, "IOUnit", unit, 2, "edit")
    assert [e["ReqType"] for e in units[:2]] == ["edit", "new"]  # newest first
    assert [(v["Name"], v["Old"], v["New"]) for v in units[0]["Values"]] == [("RowNr", 0, 7)]
