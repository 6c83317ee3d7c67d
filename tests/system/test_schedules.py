"""Time schedules in the running main program: schedules, rules, holiday lists, calendar dates and
settings through the socket with their checks, and an application whose script declares a
schedule and reads its state and time left every second."""

import os
import re

import pytest

import tvsys
from tvsys import codes, new, write

# Reads the schedule's state and its time left into channels each second.
READER = """APPLICATION Reader
CALENDARS
  office;
OUTPUTS
  on;
  left;
  left2;

ROUTINE Main
BEGIN
  on <- office;
  left <- office.TIMELEFT;
  left2 <- TIMELEFT(office);
END;

END APPLICATION;
"""

NEW_YEAR = '{"Items": [{"Name": "New Year", "Date": "2025-01-01", "Weekday": 7}]}'


@pytest.fixture(scope="module")
def ctl():
    with tvsys.ready_controller(sid="config", op="operator") as c:
        yield c


def read(c, text):
    r = c.request(1, text, credential=c.sid)
    assert r.status == 200, r
    return r.json()


def upload(c, name, kind, text):
    with open(os.path.join(c.root, "usr/local/www/default/upload/upload.bin"), "w") as f:
        f.write(text)
    return write(c, '{NEW FILERES{Name="%s";FileName="%s";Type=%d;}}' % (name, name, kind))


def application(c, name, script):
    answer = upload(c, name, 0, script)
    res = int(re.search(r'"i" : (\d+)', answer).group(1))
    answer = write(c, '{NEW APPLICATION{ParentApp=1;ScriptType=1;Name="%s";Identifier="%s";ScriptFileRes=%d;}}'
                   % (name, name, res))
    return int(re.search(r'"Code" :  0,\n"i" : (\d+)', answer).group(1))


def wait_for(what, timeout=20):
    return tvsys.wait(what, timeout, 0.1)


def test_requests_check_rules_lists_and_dates(ctl):
    app = application(ctl, "Plant", "APPLICATION Plant\nEND APPLICATION;\n")
    sched = new(ctl, "{NEW TIMESCHEDULE{AppIndex=%d;Name=\"Office\";}}" % app)
    p = "{NEW SCHEDULERULE{ParentSchedule=%d;" % sched
    cases = [
        (p + 'Type=1;Activate=1;StartTime="18:00:00";EndTime="06:00:00";WeekDays=127;}}', 26),
        (p + 'Type=5;Activate=1;PeriodTime=60;Duration=50;Delay=20;}}', 26),
        (p + 'Type=2;Activate=1;StartDate="0000-00-25";StartTime="00:00:00";EndDate="0000-00-05";'
             'EndTime="23:59:59";}}', 0),
        (p + 'StartDate="0000-02-29";}}', 0),
        (p + 'StartDate="2023-02-29";}}', 2),
        (p + 'WeekDays=128;}}', 2),
        ("{NEW SCHEDULERULE{Type=1;}}", 7),
        ("{NEW TIMESCHEDULE{Activate=1;}}", 7),
        ("{EDIT TIMESCHEDULE(%d){AppIndex=%d;}}" % (sched, app), 21),
        ("{EDIT TIMESCHEDULE(%d){HolidayIndex=11;}}" % sched, 2),
    ]
    for text, code in cases:
        assert codes(write(ctl, text)) == [code], text
    rules = read(ctl, "SCHEDULERULE{ParentSchedule=%d;Type;StartDate;EndDate;}" % sched)["SCHEDULERULE"]
    assert [(r["Type"], r["StartDate"], r["EndDate"]) for r in rules if r["Type"] == 2] == \
        [(2, "0000-00-25", "0000-01-05")]

    # Holiday lists come from files: a bad date refuses the upload, ten lists at most.
    assert codes(upload(ctl, "bad.json", 10, NEW_YEAR.replace("2025-01-01", "2025-1-1"))) == [6]
    assert codes(upload(ctl, "holidays-2025.json", 10, NEW_YEAR)) == [0]
    lists = read(ctl, "HOLIDAY{i>0;Name;ItemCount;Items;}")["HOLIDAY"]
    assert [(h["Name"], h["ItemCount"]) for h in lists] == [("holidays-2025", 1)]
    assert lists[0]["Items"] == [{"i": 1, "Name": "New Year", "Date": "2025-01-01", "Weekday": "7"}]
    for n in range(2, 11):
        assert codes(upload(ctl, "h%d.json" % n, 10, NEW_YEAR)) == [0]
    assert codes(upload(ctl, "h11.json", 10, NEW_YEAR)) == [1]
    assert codes(write(ctl, "{EDIT TIMESCHEDULE(%d){HolidayIndex=1;}}" % sched)) == [0]
    assert codes(write(ctl, "{DELETE HOLIDAY(1);}")) == [25]
    assert read(ctl, "HOLIDAY{i=1;Active;}")["HOLIDAY"] == [{"i": 1, "Active": 1}]

    # Calendar dates: NEW and DELETE need system level, EDIT does not.
    d = new(ctl, '{NEW CALENDARDATE{Name="Christmas";Date="2024-12-24";Type=8;}}')
    assert codes(write(ctl, '{NEW CALENDARDATE{Name="x";}}', ctl.op)) == [1]
    assert codes(write(ctl, '{EDIT CALENDARDATE(%d){Type=9;}}' % d, ctl.op)) == [0]
    assert read(ctl, "CALENDARDATE{i=%d;Name;Date;Type;}" % d)["CALENDARDATE"] == \
        [{"i": d, "Name": "Christmas", "Date": "2024-12-24", "Type": 9}]
    assert codes(write(ctl, '{EDIT CALENDARRES(1){Day8Name "Bridge";DAY8NAME{"en"="Bridge";}}}')) == [2]
    assert codes(write(ctl, '{EDIT CALENDARRES(1){Day9Name "Holiday";Options=3;}}')) == [0]
    assert codes(write(ctl, "{DELETE CALENDARRES(1);}")) == [1]
    row = read(ctl, "CALENDARRES{i=1;Options;AccessLevel;Day9Name;}")["CALENDARRES"][0]
    assert (row["Options"], row["AccessLevel"], row["Day9Name"]) == (3, 50, "Holiday")


def test_script_reads_state_and_time_left(ctl):
    app = application(ctl, "Reader", READER)
    assert codes(write(ctl, '{CMD APPLICATION(%d){Cmd="PARSE_AUTO";}}' % app)) == [0]
    sched = read(ctl, 'TIMESCHEDULE{AppIndex=%d;i;Identifier;Activate;Flags;}' % app)["TIMESCHEDULE"]
    assert [(s["Identifier"], s["Activate"]) for s in sched] == [("office", 0)]
    index = sched[0]["i"]
    # On for two seconds of every four, counted from the epoch: the state changes every two
    # seconds and the time left is 1 or 0.
    new(ctl, "{NEW SCHEDULERULE{ParentSchedule=%d;Type=5;Activate=1;PeriodTime=4;Duration=2;}}" % index)
    assert codes(write(ctl, "{EDIT TIMESCHEDULE(%d){Activate=1;}}" % index)) == [0]
    assert codes(write(ctl, '{CMD APPLICATION(%d){Cmd="RUN";}}' % app)) == [0]
    seen = set()

    def both():
        r = read(ctl, "CHANNEL{AppIndex=%d;Identifier;Value;}" % app)["CHANNEL"]
        v = {ch["Identifier"]: ch["Value"] for ch in r}
        assert v["left"] == v["left2"], v
        assert v["left"] in (0, 1), v
        seen.add(v["on"])
        return seen == {0, 1}
    wait_for(both)
    # Declared by the running script, which reads its time left.
    assert read(ctl, "TIMESCHEDULE{i=%d;Flags;}" % index)["TIMESCHEDULE"][0]["Flags"] == 0x21
    # Declared by the running script: the schedule cannot be deleted.
    assert codes(write(ctl, "{DELETE TIMESCHEDULE(%d);}" % index)) == [25, 25]


def test_clock_set_back_reevaluates():
    """With the wall clock moved (libfaketime, the monotonic clock left real) a weekly window is on
    at 10:30; set back to 09:00 the schedule is off at once with an hour left, where a rule that
    only waits for its next change point would stay on until 11:00."""
    with tvsys.ready_controller(clock_at=(2026, 6, 10, 10, 30, 0), sid="config") as c:
        clock = c.clock
        app = application(c, "Reader", READER)
        assert codes(write(c, '{CMD APPLICATION(%d){Cmd="PARSE_AUTO";}}' % app)) == [0]
        index = read(c, 'TIMESCHEDULE{AppIndex=%d;i;}' % app)["TIMESCHEDULE"][0]["i"]
        new(c, '{NEW SCHEDULERULE{ParentSchedule=%d;Type=1;Activate=1;StartTime="10:00:00";'
               'EndTime="11:00:00";WeekDays=127;}}' % index)
        assert codes(write(c, "{EDIT TIMESCHEDULE(%d){Activate=1;}}" % index)) == [0]
        assert codes(write(c, '{CMD APPLICATION(%d){Cmd="RUN";}}' % app)) == [0]

        def values():
            r = read(c, "CHANNEL{AppIndex=%d;Identifier;Value;}" % app)["CHANNEL"]
            return {ch["Identifier"]: ch["Value"] for ch in r}

        def state(on, until):
            """The schedule's state and its time left to the local hour:minute `until`."""
            v = values()
            left = clock.epoch(2026, 6, 10, *until, 0) - clock.now()
            return v["on"] == on and abs(v["left"] - left) < 30 and v
        assert wait_for(lambda: state(1, (11, 0)))
        clock.set_local(2026, 6, 10, 9, 0, 0)
        assert wait_for(lambda: state(0, (10, 0)))
