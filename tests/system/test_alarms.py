"""Alarms, events and alarm groups in the running main program: an application script declares
an alarm under its channel, the alarm goes on when the channel crosses its limit, is acknowledged
over the parameter-bank socket by a user with the right to acknowledge and refused to one without
it, and the script reads the alarm's state and settings; alarms are created, edited and deleted
with their result codes; system events take only their block and access level; alarm groups
select by priority and list, and the four default groups are protected."""

import os
import re
import sqlite3

import pytest

import tvsys
from tvsys import codes, read, write

SCRIPT = """APPLICATION Watch
PARAMETERS
  Level;
CHANNELS
  Temp ALARMS High, Low;
OUTPUTS
  Seen;
  SeenLimit;
  SeenPrio;
ROUTINE Main
BEGIN
  Temp <- Level;
  Seen <- Temp.High;
  SeenLimit <- Temp.High.LIMIT;
  SeenPrio <- Temp.High.PRIO;
END;
END APPLICATION;
"""


@pytest.fixture(scope="module")
def ctl():
    with tvsys.ready_controller(sid="config", op="operator", view="view") as c:
        yield c


def wait_for(what, timeout=60):
    return tvsys.wait(what, timeout, 0.1)


def upload_app(c, name, text):
    with open(os.path.join(c.root, "usr/local/www/default/upload/upload.bin"), "w") as f:
        f.write(text)
    answer = write(c, '{NEW FILERES{Name="%s";FileName="%s.ups";Type=0;}}' % (name, name))
    res = int(re.search(r'"i" : (\d+)', answer).group(1))
    answer = write(c, '{NEW APPLICATION{ParentApp=1;ScriptType=1;Name="%s";Identifier="%s";ScriptFileRes=%d;}}'
                   % (name, name, res))
    m = re.search(r'"Code" :  0,\n"i" : (\d+)', answer)
    assert m, answer
    return int(m.group(1))


def test_script_alarm_goes_on_is_acknowledged_and_read_by_the_script(ctl):
    app = upload_app(ctl, "Watch", SCRIPT)
    assert codes(write(ctl, '{CMD APPLICATION(%d){Cmd="PARSE_AUTO";}}' % app)) == [0]
    alarms = {a["Identifier"]: a["i"] for a in read(ctl, "ALARM{AppIndex=%d;i;Identifier;}" % app)}
    assert set(alarms) == {"High", "Low"}, alarms
    high = alarms["High"]
    assert codes(write(ctl, "{EDIT ALARM(%d){CondType=0;Limit1=10;Hysteresis=2;AlarmType=1;AlarmPrio=3;}}"
                       % high)) == [0]
    assert codes(write(ctl, '{CMD APPLICATION(%d){Cmd="RUN";}}' % app)) == [0]
    assert [a["Flags"] for a in read(ctl, "ALARM{AppIndex=%d;Flags;}" % app)] == [1, 1]
    assert codes(write(ctl, "{DELETE ALARM(%d);}" % high)) == [25]  # declared by the running script
    chans = {ch["Identifier"]: ch["i"] for ch in read(ctl, "CHANNEL{AppIndex=%d;i;Identifier;}" % app)}

    def outputs():
        return {ch["Identifier"]: ch["Value"] for ch in read(ctl, "CHANNEL{AppIndex=%d;Identifier;Value;}" % app)}

    def alarm():
        (row,) = read(ctl, "ALARM{i=%d;Value;ExpectAck;IsAck;AckSign;State;}" % high)
        return row

    assert codes(write(ctl, "{EDIT CHANNEL(%d){Value=11;}}" % chans["Level"])) == [0]
    wait_for(lambda: alarm()["Value"] == 1)
    got = wait_for(lambda: outputs() if outputs()["Seen"] == 1 else None)
    assert (got["SeenLimit"], got["SeenPrio"]) == (10, 4)  # PRIO reads the mask: class C is 4

    # Below the limit but inside the hysteresis the alarm stays on; below it, it waits for
    # the acknowledgement.
    assert codes(write(ctl, "{EDIT CHANNEL(%d){Value=7;}}" % chans["Level"])) == [0]
    wait_for(lambda: alarm()["State"] == 4)
    assert alarm()["Value"] == 1
    ack = '{CMD ALARM(%d){Cmd="ACK";Sign="op1";}}' % high
    assert codes(write(ctl, ack, ctl.view)) == [1]  # no right to acknowledge
    assert codes(write(ctl, ack, ctl.op)) == [0]
    row = wait_for(lambda: alarm() if alarm()["Value"] == 0 else None)
    assert (row["ExpectAck"], row["IsAck"], row["AckSign"]) == (0, 1, "op1")
    wait_for(lambda: outputs()["Seen"] == 0)
    assert codes(write(ctl, '{CMD APPLICATION(%d){Cmd="STOP";}}' % app)) == [0]

    # The alarm log holds the alarm's entries, the acknowledgement with its sign among them.
    def logged():
        con = sqlite3.connect(os.path.join(ctl.root, "usr/local/var/alarmlog.sqlite3"))
        try:
            return [r for r in con.execute("SELECT * FROM alarmlog").fetchall() if "High" in r]
        finally:
            con.close()
    rows = wait_for(lambda: logged() if any("op1" in r for r in logged()) else None)
    assert len(rows) >= 2, rows


def test_alarm_requests_and_result_codes(ctl):
    (chan,) = read(ctl, "CHANNEL{Identifier=\"Temp\";i;}")
    c = chan["i"]
    (app,) = read(ctl, "APPLICATION{Identifier=\"Watch\";i;}")
    a = app["i"]
    answer = write(ctl, '{NEW ALARM{AppIndex=%d;ParentChn=%d;Identifier="Extra";AlarmPrio=1;}}' % (a, c))
    assert codes(answer) == [0], answer
    extra = int(re.search(r'"i" : (\d+)', answer).group(1))
    cases = [
        ("{NEW ALARM{AppIndex=%d;}}" % a, [7]),
        ("{NEW ALARM{AppIndex=%d;ParentChn=%d;AlarmType=4;}}" % (a, c), [2]),
        ("{NEW ALARM{AppIndex=%d;ParentChn=%d;AlarmPrio=27;}}" % (a, c), [2]),
        ("{EDIT ALARM(%d){Value=1;}}" % extra, [21]),
        ("{EDIT ALARM(%d){Limit1=5;FilterOn=2;}}" % extra, [0]),
        ('{CMD ALARM(%d){Sign="x";Cmd="ACK";}}' % extra, [10]),
        ('{CMD ALARM(%d){Cmd="ACK";Sign="";}}' % extra, [9]),
        ("{EDIT ALARM(4096){Limit1=1;}}", [5]),
    ]
    for text, want in cases:
        assert codes(write(ctl, text)) == want, text
    assert codes(write(ctl, "{NEW ALARM{AppIndex=%d;ParentChn=%d;}}" % (a, c), ctl.op)) == [1]
    (row,) = read(ctl, "ALARM{i=%d;Limit1;FilterOn;AlarmPrio;}" % extra)
    assert (row["Limit1"], row["FilterOn"], row["AlarmPrio"]) == (5, 2, 1)
    assert codes(write(ctl, "{DELETE ALARM(%d);}" % extra)) == [0]
    assert read(ctl, "ALARM{i=%d;Identifier;}" % extra) == []


def test_events_take_only_their_block_and_access_level(ctl):
    events = {e["Identifier"]: e for e in read(ctl, "ALARM{i<=64;Identifier;AlarmType;AlarmPrio;Blocked;}")}
    assert {"DB_ERROR_EVENT", "HW_ERROR", "SENSOR_DIR_MISSING"} <= set(events), events
    hw = events["HW_ERROR"]
    assert (hw["AlarmType"], hw["AlarmPrio"]) == (3, 28)  # errors class
    i = hw["i"]
    assert codes(write(ctl, "{EDIT ALARM(%d){Limit1=1;}}" % i)) == [1]
    assert codes(write(ctl, "{EDIT ALARM(%d){Blocked=1;AccessLevel=60;}}" % i)) == [0]
    assert codes(write(ctl, "{DELETE ALARM(%d);}" % i)) == [1]
    (row,) = read(ctl, "ALARM{i=%d;Blocked;AccessLevel;}" % i)
    assert (row["Blocked"], row["AccessLevel"]) == (1, 60)
    assert codes(write(ctl, "{EDIT ALARM(%d){Blocked=0;AccessLevel=50;}}" % i)) == [0]


def test_alarm_groups_select_by_priority_and_list(ctl):
    groups = {g["i"]: g for g in read(ctl, "ALARMGROUP{i<=4;Identifier;AlarmPrioMask;}")}
    assert [groups[i]["Identifier"] for i in (1, 2, 3, 4)] == ["AAlarms", "BAlarms", "AllAlarms", "AllEvents"]
    assert groups[4]["AlarmPrioMask"] == [27, 28]
    assert codes(write(ctl, "{EDIT ALARMGROUP(1){AlarmPrioMask=[2];}}")) == [1]
    assert codes(write(ctl, "{DELETE ALARMGROUP(3);}")) == [5]
    assert codes(write(ctl, '{NEW ALARMGROUP{AppIndex=1;Identifier="g";}}')) == [7]  # no Language

    (app,) = read(ctl, "APPLICATION{Identifier=\"Watch\";i;}")
    alarms = {a["Identifier"]: a["i"] for a in read(ctl, "ALARM{AppIndex=%d;i;Identifier;}" % app["i"])}
    answer = write(ctl, '{NEW ALARMGROUP{AppIndex=%d;Identifier="C";Language="en";AlarmPrioMask=[3];'
                        'SelAlarmList=[%d];}}' % (app["i"], alarms["Low"]))
    assert codes(answer) == [0], answer
    g = int(re.search(r'"i" : (\d+)', answer).group(1))
    assert g >= 9
    want = sorted([alarms["High"], alarms["Low"]])  # High by its class C, Low by the list
    row = wait_for(lambda: [r for r in read(ctl, "ALARMGROUP{i=%d;InclAlarmList;InclAlarmCount;Value;}" % g)
                            if r["InclAlarmList"] == want])
    assert row[0]["InclAlarmCount"] == 2
    assert codes(write(ctl, "{DELETE ALARMGROUP(%d);}" % g)) == [0]


# The alarm's condition holds from the start: the channel reads 0, below the limit.
QUIET = """APPLICATION Quiet
CHANNELS
  Level ALARMS Under;
OUTPUTS
  Copy;
ROUTINE Main
BEGIN
  Copy <- Level;
END;
END APPLICATION;
"""


def test_alarms_of_a_compiled_application_wait_for_its_start(ctl):
    app = upload_app(ctl, "Quiet", QUIET)
    assert codes(write(ctl, '{CMD APPLICATION(%d){Cmd="PARSE_AUTO";}}' % app)) == [0]
    (alarm,) = read(ctl, "ALARM{AppIndex=%d;i;Identifier;Blocked;}" % app)
    assert alarm["Identifier"] == "Under" and alarm["Blocked"] & 4, alarm  # application not running
    under = alarm["i"]
    assert codes(write(ctl, "{EDIT ALARM(%d){CondType=1;Limit1=5;AlarmPrio=3;}}" % under)) == [0]

    def uptime():
        return read(ctl, "SYSTEM{i>0;StatProgramUptime;}")[0]["StatProgramUptime"]

    def value():
        return read(ctl, "ALARM{i=%d;Value;}" % under)[0]["Value"]

    def logged():
        con = sqlite3.connect(os.path.join(ctl.root, "usr/local/var/alarmlog.sqlite3"))
        try:
            return [r for r in con.execute("SELECT * FROM alarmlog").fetchall() if "Under" in r]
        finally:
            con.close()

    # Several one-second cycles pass with the condition true: the alarm stays off and unlogged.
    start = uptime()
    wait_for(lambda: uptime() >= start + 3)
    assert value() == 0
    assert logged() == []
    # Started, the application's alarms are evaluated.
    assert codes(write(ctl, '{CMD APPLICATION(%d){Cmd="RUN";}}' % app)) == [0]
    assert read(ctl, "ALARM{i=%d;Blocked;}" % under)[0]["Blocked"] == 0
    wait_for(lambda: value() == 1)
    wait_for(logged)
    assert codes(write(ctl, '{CMD APPLICATION(%d){Cmd="STOP";}}' % app)) == [0]
