"""Changes made on the simulated panel (tools/panelsim) arriving in the parameter bank, read back
through the socket: channel values written from a summary page, a schedule rule created, edited
and deleted from the panel, an active alarm acknowledged; and a menu build that the configuration
changes under, which is thrown away and built again.

The controller runs with TORVANE_OPMENU_BUILD_HOLD naming a file under the root: while that file
exists, a build that has made its tree waits before it looks for changes made meanwhile, so the
test changes the configuration inside a build without racing it."""

import os
import struct

import pytest

from tvsys.common import wait
from tvsys.controller import Bench
from tvsys.panel import PanelSim


def version(sim):
    return sim.cmd("status")["menu_version"]


def names(entries):
    return [e["strings"][0] if e.get("strings") else None for e in entries]


def entry(entries, name):
    (e,) = [e for e in entries if e.get("strings") and e["strings"][0] == name]
    return e


def summary_rows(sim, app_name, summary_name):
    """The rows of a summary of an application of the main menu, or None while not built."""
    top = sim.cmd("menu 1")
    if app_name not in names(top):
        return None
    sums = sim.cmd("menu %d" % entry(top, app_name)["first_register"])
    if summary_name not in names(sums):
        return None
    return [e for e in sim.cmd("menu %d" % entry(sums, summary_name)["first_register"]) if "type" in e]


@pytest.fixture(scope="module")
def bench():
    b = Bench(start=False)
    b.hold = os.path.join(b.root, "run", "opmenu-build.hold")
    b.wrap = ("env", "TORVANE_OPMENU_BUILD_HOLD=" + b.hold)
    sim = PanelSim(b.root, ["--interval", "0.5"])
    b.peers.append(sim)
    b.start()
    b.sim = sim
    # The controller answers once its first tree is in use; until then the panel hears nothing.
    wait(lambda: sim.line("status").startswith("ok") and version(sim) >= 1, 90)

    app = b.new("APPLICATION", 'ParentApp=1;ScriptType=1;Name="Edits";Identifier="Edits";')
    chan = lambda ident: b.new("CHANNEL", 'AppIndex=%d;Identifier="%s";Name="%s";Type=1;' % (app, ident, ident))
    b.ch = {k: chan(k) for k in ("Sp", "Meas", "Sett")}
    b.sched = b.new("TIMESCHEDULE", 'AppIndex=%d;Identifier="Week";Name="Week";' % app)
    s = b.new("SUMMARY", 'AppIndex=%d;Identifier="Edit";Visible=1;Name="Edit page";' % app)
    row = lambda nr, values: b.new("SUMMARYROW", "ParentSum=%d;RowNr=%d;%s" % (s, nr, values))
    row(1, "ResType=2;ResIndex=%d;" % b.ch["Sp"])      # a set point: writable
    row(2, "ResType=1;ResIndex=%d;" % b.ch["Meas"])    # a value without a format: read only
    row(3, 'ResType=1;ResIndex=%d;PropString="{\\"Format\\":\\"set\\"}";' % b.ch["Sett"])
    row(4, "ResType=5;ResIndex=%d;" % b.sched)
    b.rows = wait(lambda: summary_rows(sim, "Edits", "Edit page"), 60)
    yield b
    b.c.stop()
    sim.close()


def value(bench, kind, index, field="Value"):
    return bench.read("%s{i=%d;%s;}" % (kind, index, field))[0][field]


def test_channel_values_written_from_the_panel(bench):
    sim = bench.sim
    sp, meas, sett = [e["register"] for e in bench.rows[:3]]
    assert [e["type"] for e in bench.rows[:4]] == [2, 1, 1, 5]
    assert [bool(e["flags"] & 2) for e in bench.rows[:3]] == [True, False, True]
    cases = [  # register, channel, text written, accepted
        (sp, "Sp", "21.5", True),
        (sett, "Sett", "-3.125", True),
        (meas, "Meas", "7", False),              # not writable on the panel
        (sp, "Sp", "nan", False),                # not a number the bank can hold
        (sp, "Sp", "inf", False),
    ]
    for reg, name, text, accepted in cases:
        before = value(bench, "CHANNEL", bench.ch[name])
        reply = sim.line("set %d %s" % (reg, text))
        if accepted:
            assert reply.startswith("ok"), (name, text, reply)
            assert value(bench, "CHANNEL", bench.ch[name]) == float(text)
            # The panel reads the new value back on its line.
            assert sim.cmd("read %d" % reg)["doubles"][0] == float(text)
        else:
            assert reply == "error exception 0", (name, text, reply)
            assert value(bench, "CHANNEL", bench.ch[name]) == before
    # A write whose item type is not the entry's is refused before anything is sent.
    data = struct.pack("<d", 99.0).hex()
    assert sim.line("write %d 1 2 %s" % (sp, data)) == "error exception 0"
    assert value(bench, "CHANNEL", bench.ch["Sp"]) == 21.5


def rules(bench):
    return bench.read("SCHEDULERULE{ParentSchedule=%d;i;Type;Activate;ActiveState;WeekDays;StartTime;EndTime;}"
                      % bench.sched)


def test_schedule_rule_created_edited_and_deleted_from_the_panel(bench):
    sim = bench.sim
    sched = bench.rows[3]
    lines = sim.cmd("menu %d" % sched["first_register"])
    create = lines[0]
    assert create["type"] == 217 and create["flags"] & 3 == 3
    reg = create["register"]
    assert rules(bench) == []

    week = "Activate=1 ActiveState=1 StartTime=06:30:00 EndTime=17:45:00 WeekDays=31"
    assert sim.line("rule %d 1 %s" % (reg, week)) == "ok"
    (made,) = rules(bench)
    assert {k: made[k] for k in made if k not in ("i", "ParentSchedule")} == {
        "Type": 1, "Activate": 1, "ActiveState": 1, "WeekDays": 31, "StartTime": "06:30:00", "EndTime": "17:45:00"}
    # The entry is the new rule now, and the next create-rule entry is offered.
    got = sim.cmd("read %d" % reg)
    assert got["type"] == 21 and got["flags"] & 0x23 == 0x23
    assert sim.cmd("read %d" % (reg + 1))["type"] == 217 and sim.cmd("read %d" % (reg + 1))["flags"] & 1

    # Edited on the panel: the same rule, its new end time.
    assert sim.line("rule %d 1 %s" % (reg, week.replace("17:45:00", "18:00:00"))) == "ok"
    assert rules(bench) == [dict(made, EndTime="18:00:00")]
    # A rule type the panel does not know is refused before anything is sent.
    assert sim.line("rule %d 9 %s" % (reg, week)) == "error exception 0"

    # Deleted on the panel: gone from the bank; the create-rule entry moves up to its register.
    assert sim.line("delete %d" % reg) == "ok"
    assert rules(bench) == []
    assert sim.cmd("read %d" % reg)["type"] == 217


def test_alarm_acknowledged_from_the_panel(bench):
    sim = bench.sim
    # An alarm on the input of a running application, raised and let go again.
    app, chans = bench.pass_app()
    alarm = bench.new("ALARM", "AppIndex=%d;ParentChn=%d;CondType=0;Limit1=10;Hysteresis=0.5;AlarmType=1;"
                      "AlarmPrio=3;" % (app, chans["In"]))
    assert bench.codes('{CMD APPLICATION(%d){Cmd="RUN";}}' % app) == [0]
    assert bench.codes("{EDIT CHANNEL(%d){Value=11;}}" % chans["In"]) == [0]
    wait(lambda: value(bench, "ALARM", alarm) == 1, 60)
    assert bench.codes("{EDIT CHANNEL(%d){Value=0;}}" % chans["In"]) == [0]
    # Gone, but waiting for its acknowledgement.
    wait(lambda: bench.read("ALARM{i=%d;ExpectAck;IsAck;}" % alarm)[0] == {"i": alarm, "ExpectAck": 1, "IsAck": 0}, 60)

    def listed():
        for e in sim.cmd("menu 0xF000"):
            if e.get("type") == 212 and e["strings"][0] and e["flags"] & 2:
                return e
        return None
    e = wait(listed, 30)
    assert sim.line("ack %d op7" % e["register"]) == "ok"
    row = bench.read("ALARM{i=%d;ExpectAck;IsAck;AckSign;Value;}" % alarm)[0]
    assert (row["IsAck"], row["AckSign"]) == (1, "op7")
    # A second acknowledgement of the same entry sends nothing and still succeeds.
    assert sim.line("ack %d other" % e["register"]) == "ok"
    assert bench.read("ALARM{i=%d;AckSign;}" % alarm)[0]["AckSign"] == "op7"


def test_a_change_during_a_build_makes_it_start_again(bench):
    b, sim = bench, bench.sim
    log_at = len(b.c.log)
    held = lambda: sum("Build held while" in line for line in b.c.log[log_at:])
    wait(lambda: summary_rows(sim, "Edits", "Edit page") is not None, 30)
    open(b.hold, "w").close()
    try:
        app = b.new("APPLICATION", 'ParentApp=1;ScriptType=1;Name="Before";Identifier="Before";')
        b.new("SUMMARY", 'AppIndex=%d;Identifier="B";Visible=1;Name="B";' % app)
        wait(lambda: held() >= 1, 60)  # a build is waiting to be switched in; none switches meanwhile
        v0 = version(sim)
        app2 = b.new("APPLICATION", 'ParentApp=1;ScriptType=1;Name="During";Identifier="During";')
        b.new("SUMMARY", 'AppIndex=%d;Identifier="D";Visible=1;Name="D";' % app2)
        assert version(sim) == v0
    finally:
        os.unlink(b.hold)

    # The build that was held is thrown away: the first tree switched in after it already holds
    # the change made while it ran.
    def switched():
        v = version(sim)
        if v == v0:
            return None
        top = names(sim.cmd("menu 1"))
        return (v, top) if version(sim) == v else None
    v, top = wait(switched, 60)
    assert v == v0 + 1
    assert "Before" in top and "During" in top



def static_pages(sim):
    """The sub-menus of the static menu file's top-level items, by name: what they hold."""
    top = sim.cmd("menu 1")
    return {e["strings"][0]: names(sim.cmd("menu %d" % e["first_register"]))
            for e in top if e.get("type") == 106 and 0 < e["first_register"] < 0x8000}


def test_a_long_page_keeps_every_entry_of_the_tree(bench):
    """A schedule's lines close with an end line of their own, and their list needs one end entry
    more in the register table: twenty of them are more than the table's spare entries. The lists
    flattened last (the static menus behind the built part) must still be whole."""
    b, sim = bench, bench.sim
    before = static_pages(sim)
    assert before and all(before.values())
    app = b.new("APPLICATION", 'ParentApp=1;ScriptType=1;Name="Many";Identifier="Many";')
    s = b.new("SUMMARY", 'AppIndex=%d;Identifier="Many";Visible=1;Name="Many schedules";' % app)
    items = []
    for k in range(20):
        sched = b.new("TIMESCHEDULE", 'AppIndex=%d;Identifier="S%d";Name="S%d";' % (app, k, k))
        items.append("NEW SUMMARYROW{ParentSum=%d;RowNr=%d;ResType=5;ResIndex=%d;}" % (s, k + 1, sched))
    assert b.codes("{%s}" % "".join(items)) == [0] * 20
    rows = wait(lambda: (lambda r: r if r and len(r) == 20 else None)(summary_rows(sim, "Many", "Many schedules")), 60)
    assert [e["strings"][0] for e in rows] == ["S%d" % k for k in range(20)]
    for e in rows:
        lines = sim.cmd("menu %d" % e["first_register"])
        assert [x["type"] for x in lines] == [217] * 4, (e["strings"][0], lines)
    assert static_pages(sim) == before
