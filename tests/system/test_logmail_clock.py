"""Log mails under a moved wall clock (libfaketime, the monotonic clock left real): a regular mail
is asked for at second 0 and covers the log up to the full minute before it, a test mail is asked
for at second 30, a mail that went out is booked on the recipient row and in the database as soon
as it is known, and across a restart right after the delivery no part of the log is mailed twice. What is asserted is what the controller records: the mails'
subjects, Date headers and data rows, and the recipient row read through the socket."""

import email.utils
import json

import pytest

import tvsys
from test_datalog import log_request
from test_logmail import csv_of, data_rows, plant_with_sink, subject_time

DAY = (2026, 6, 10)


@pytest.fixture(scope="module")
def plant():
    yield from plant_with_sink((*DAY, 10, 0, 0))


def sent_at(msg):
    return email.utils.parsedate_to_datetime(msg["Date"]).timestamp()


def test_regular_mails_at_second_0_tests_at_second_30_and_no_period_twice(plant):
    p, clock = plant, plant.clock
    local = lambda d: clock.epoch(*d.timetuple()[:6])
    at = lambda h, m, s: int(clock.epoch(*DAY, h, m, s))

    def on_to_second(s):
        """Moves the program's clock on to second s of its current minute (not back)."""
        ahead = s - int(clock.now()) % 60
        if ahead > 1:
            clock.shift(ahead)

    p.new('MAILHOST{Host = "127.0.0.1"; Port = %d; From = "plant@example.net"; Authenticate = 0;}' % p.port)
    rcpt = p.new('RECIPIENT{Address = "ops@example.net"; MsgType = 1; Active = 1; MailHost = 1;}')
    # Retained, so that the restarted program starts from the stored 2.5 (a plain channel starts
    # from 0) and every row of the log holds it.
    channel = p.new('CHANNEL{AppIndex = 1; Identifier = "flow"; Unit = "l/s"; Type = 1; Value = 2.5;}')
    value = p.new("LOGVALUE{ParentChn = %d; Interval = 1; Offset = 0;}" % channel)
    # An hourly view (due for every full hour, asked for at one minute past it) with a CSV
    # attachment, and one that only sends test mails, with the data in the body.
    views = {}
    for kind, interval, fmt in (("csv", 3600, 1), ("body", 100000000, 0)):
        views[kind] = p.new('LOGVIEW{AppIndex = 1; Language = "en"; Type = 2; SendInterval = %d; SendFormat = %d;}'
                            % (interval, fmt))
        p.new("LOGVIEWRES{ParentIndex = %d; ResType = 11; ResIndex = %d;}" % (views[kind], value))
        p.new("LOGVIEWRCPT{ParentIndex = %d; ParentRcpt = %d;}" % (views[kind], rcpt))
    row = p.read("LOGVIEWRCPT{ParentIndex = %d; i;}" % views["csv"])[0]["i"]
    # The test run below mails the log up to the moment it is asked for, and a run with nothing
    # to mail sends nothing: the log holds a row before the clock moves on.
    def logged():
        text, _ = log_request(p.root, "DATALOG{lv=%d;StartEpoch=MIN;EndEpoch=MAX;}" % value)
        return json.loads(text.split("\r\n\r\n", 1)[1])["DATALOG"].get(str(value))
    tvsys.wait_until(logged, 90, "a logged row")
    clock.align(p.c)

    def mails(kind):
        return [m for m in list(p.sink.mails) if m.is_multipart() == (kind == "csv")]

    # A test run started at second 20 is mailed from second 30 on, not at once.
    clock.set_local(*DAY, 10, 5, 20)
    started = int(clock.now())
    assert p.codes("{EDIT LOGVIEW(%d){SendTestFrom = 0;}}" % views["body"]) == [0]
    first30 = started + (30 - started % 60) % 60
    tvsys.wait_until(lambda: mails("body"), 90, "the test mail")
    assert sent_at(mails("body")[0]) >= first30, (mails("body")[0]["Date"], first30)

    def check_regular():
        """Every regular mail covers the log up to its full hour and leaves no sooner than the
        second 0 a minute after it; no row is in two mails. Gives the end of the last one."""
        seen, last_until = set(), 0
        for m in sorted(mails("csv"), key=subject_time):
            until = local(subject_time(m))
            assert until % 3600 == 0 and sent_at(m) >= until + 60, (m["Subject"], m["Date"])
            stamps = [local(t) for t, _ in data_rows(csv_of(m).splitlines()[1:], ";")]
            assert stamps and all(last_until < t <= until for t in stamps), (last_until, until, stamps[:3])
            assert not seen & set(stamps)
            seen |= set(stamps)
            last_until = until
        return last_until

    def booked():
        return p.read("LOGVIEWRCPT{i = %d; LastSent; LogUntil;}" % row)[0]

    # The 11:00 mail is asked for at 11:01:00; its outcome is booked on the recipient row in the
    # second it is known, and written to the database with the booking (the mail module forgets
    # delivered log mails at start-up). The log has a gap from 10:05 on: the subject still names
    # 11:00:00.
    clock.set_local(*DAY, 11, 0, 50)
    tvsys.wait_until(lambda: mails("csv"), 90, "the 11:00 mail")
    assert check_regular() == at(11, 0, 0)
    stored = lambda: p.pbank("SELECT LogUntil FROM LOGVIEWRCPT WHERE i = %d" % row)[0][0]
    tvsys.wait_until(lambda: booked()["LogUntil"] == at(11, 0, 0), 90, "the booked mail")
    assert stored() == at(11, 0, 0)
    b = booked()
    assert b["LastSent"] >= sent_at(mails("csv")[0]), b

    # Started again at once, within the minute of the delivery: the 12:00 mail carries on after
    # 11:00:00, and nothing is mailed twice.
    p.restart()
    assert booked()["LogUntil"] == at(11, 0, 0)
    clock.set_local(*DAY, 12, 0, 50)
    tvsys.wait_until(lambda: len(mails("csv")) == 2, 90, "the 12:00 mail")
    assert check_regular() == at(12, 0, 0)
    rows = data_rows(csv_of(sorted(mails("csv"), key=subject_time)[1]).splitlines()[1:], ";")
    assert local(rows[0][0]) > at(11, 0, 0) and {v for _, (v,) in rows} == {"2.5"}
    on_to_second(55)
    tvsys.wait_until(lambda: booked()["LogUntil"] == at(12, 0, 0), 90, "the booked 12:00 mail")
    assert len(mails("csv")) == 2
