"""Log mails through the running controller: a channel logged once a second, two log views over it
set up through the parameter socket (one mailing a CSV attachment every minute, one a test mail
with the data in the body), the mails taken by an SMTP sink on 127.0.0.1 (aiosmtpd) and parsed,
the recipients' log-until times in the parameter database, and a restart after which the next
mail carries on where the last one ended."""

import json
import re
import time
from datetime import datetime

import pytest

import tvsys
from test_datalog import log_request

PBANK = "usr/local/var/pbank.sqlite3"
STAMP = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$")


class Plant(tvsys.MailBench):
    """The controller with an SMTP sink (clock_at as for tvsys.MailBench); self.port is the sink's."""

    @property
    def port(self):
        return self.sink.port

    def pbank(self, sql):
        return tvsys.query_db(self.root, PBANK, sql)

    def close(self):
        if self.c:
            self.c.stop()
            print("\n".join(self.c.log[-80:]))
        super().close()


def plant_with_sink(clock_at=None):
    """The body of a module fixture: a Plant (clock_at as for tvsys.MailBench)."""
    yield from tvsys.serve(lambda: Plant(clock_at))


@pytest.fixture(scope="module")
def plant():
    yield from plant_with_sink()


def subject_time(msg):
    m = re.fullmatch(r"VANDO DATALOG \((\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\)", str(msg["Subject"]))
    assert m, msg["Subject"]
    return datetime.strptime(m.group(1), "%Y-%m-%d %H:%M:%S")


def csv_of(msg):
    parts = [p for p in msg.walk() if p.get_filename() == "logdata.csv"]
    assert len(parts) == 1, [p.get_content_type() for p in msg.walk()]
    return parts[0].get_content().replace("\r\n", "\n")


def data_rows(lines, sep):
    rows = []
    for line in lines:
        stamp, *values = line.split(sep)
        assert STAMP.match(stamp), line
        rows.append((datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S"), values))
    return rows


def test_log_views_mail_csv_and_body_and_carry_on_after_a_restart(plant):
    p = plant
    p.new('MAILHOST{Host = "127.0.0.1"; Port = %d; From = "plant@example.net"; Authenticate = 0;}' % p.port)
    rcpt = p.new('RECIPIENT{Address = "ops@example.net"; MsgType = 1; Active = 1; MailHost = 1;}')
    channel = p.new('CHANNEL{AppIndex = 1; Identifier = "flow"; Unit = "l/s"; Value = 1;}')
    value = p.new("LOGVALUE{ParentChn = %d; Interval = 1; Offset = 0;}" % channel)
    # The values and recipients of a view are checked against the view's application.
    csv_view = p.new('LOGVIEW{AppIndex = 1; Language = "en"; Type = 2; SendInterval = 60; SendFormat = 1;}')
    assert p.codes('{NEW LOGVIEWRES{ParentIndex = %d; ResType = 2; ResIndex = %d;}}'
                                       % (csv_view, value)) == [2]
    assert p.codes('{NEW LOGVIEWRCPT{ParentIndex = %d;}}' % csv_view) == [7]
    p.new("LOGVIEWRES{ParentIndex = %d; ResType = 11; ResIndex = %d;}" % (csv_view, value))
    p.new("LOGVIEWRCPT{ParentIndex = %d; ParentRcpt = %d;}" % (csv_view, rcpt))
    def logged(v):
        text, _ = log_request(p.root, "DATALOG{lv=%d;StartEpoch=MIN;EndEpoch=MAX;}" % value)
        rows = json.loads(text.split("\r\n\r\n", 1)[1])["DATALOG"][str(value)]
        return v in [list(r.values())[0] for r in rows]

    # Each value stays until the log holds it, however slowly the seconds pass.
    for v in (2.5, 4.25, 10):
        assert p.codes("{EDIT CHANNEL(%d){Value = %s;}}" % (channel, v)) == [0]
        tvsys.wait_until(lambda: logged(v), 150, "%s logged" % v)

    # A second view sends a test mail (at second 30) with the data in the body, and nothing else:
    # its SendInterval of 100000000 never becomes due.
    body_view = p.new('LOGVIEW{AppIndex = 1; Language = "en"; Type = 2; SendInterval = 100000000; SendFormat = 0;}')
    p.new("LOGVIEWRES{ParentIndex = %d; ResType = 11; ResIndex = %d;}" % (body_view, value))
    p.new("LOGVIEWRCPT{ParentIndex = %d; ParentRcpt = %d;}" % (body_view, rcpt))
    assert p.codes("{EDIT LOGVIEW(%d){SendTestFrom = 0;}}" % body_view) == [0]
    active = p.read("LOGVIEW{i = %d; SendTestActive;}" % body_view)[0]["SendTestActive"]
    assert active == 1

    def mails(kind):
        return [m for m in list(p.sink.mails) if m.is_multipart() == (kind == "csv")]

    def checked_csv_values(msg):
        until = subject_time(msg)
        assert until.second == 0, "a regular mail covers the log up to a full minute"
        lines = csv_of(msg).splitlines()
        header = lines[0].split(";")
        assert header[0] == "LOG_EMAIL_CSV_TIMESTAMP" and len(header) == 2 and "flow" in header[1], lines[0]
        rows = data_rows(lines[1:], ";")
        assert all(t <= until for t, _ in rows), (until, rows[-3:])
        return {v for _, (v,) in rows}

    # The values may be split between the mails of two minutes; together they hold each one,
    # as decimals without trailing zeros: 2.5, 4.25 and 10 as written.
    def csv_values():
        return set().union(*[checked_csv_values(m) for m in mails("csv")])

    tvsys.wait_until(lambda: {"2.5", "4.25", "10"} <= csv_values() and len(mails("body")) >= 1, 210,
                     "CSV mails holding every value, and a body mail")

    test = mails("body")[0]
    text = test.get_content().replace("\r\n", "\n")
    assert "LOG_EMAIL_BODY_CHANNEL_UNIT\tl/s\n" in text, text
    body_rows = data_rows(text.split("LOG_EMAIL_BODY_CHANNEL_UNIT\tl/s\n", 1)[1].strip().splitlines(), "\t")
    assert {"2.5", "4.25", "10"} <= {v for _, (v,) in body_rows}

    # The outcome is booked at the next second 0 (30 for the test): the test run ends, the
    # recipient's log-until time reaches the mail's end and is written back within 30 s.
    tvsys.wait_until(lambda: p.read("LOGVIEW{i = %d; SendTestActive;}" % body_view)[0]["SendTestActive"] == 0,
                     90, "the end of the test run")
    stored = lambda: p.pbank("SELECT LogUntil FROM LOGVIEWRCPT WHERE ParentIndex = %d" % csv_view)[0][0]
    tvsys.wait_until(lambda: stored() > 0, 120, "the written-back log-until time")
    mailed_until = stored()
    assert mailed_until % 60 == 0

    # After a restart the next mail starts after what was mailed before it.
    count = len(mails("csv"))
    p.restart()
    assert p.codes("{EDIT CHANNEL(%d){Value = 7.125;}}" % channel) == [0]
    tvsys.wait_until(lambda: len(mails("csv")) > count, 150, "a mail after the restart")
    later = [m for m in mails("csv")[count:]]
    for m in later:
        rows = data_rows(csv_of(m).splitlines()[1:], ";")
        assert all(t.timestamp() > mailed_until for t, _ in rows), (mailed_until, rows[:3])
    assert all(m["To"] == "ops@example.net" for m in p.sink.mails)


def test_external_device_mails_through_the_socket(plant):
    p = plant
    rcpt = p.new('RECIPIENT{Address = "dev@example.net"; MsgType = 1; Active = 1; MailHost = 0;}')
    base = 'EXTDEVMAIL{DevTypeID = "PUMP1"; '
    codes = lambda text: p.codes("{NEW %s}" % text)
    assert codes(base + "ScheduleType = 0; PeriodOrDay = 1800; DelayOrHour = 0;}") == [2]
    assert codes(base + "ScheduleType = 0; PeriodOrDay = 3600;}") == [7]
    assert codes(base + "ScheduleType = 0; PeriodOrDay = 3600; DelayOrHour = 0; RcptList = [999];}") == [5]
    i = p.new(base + "ScheduleType = 0; PeriodOrDay = 86400; DelayOrHour = 28800; RcptList = [%d];}" % rcpt)
    (mail,) = p.read("EXTDEVMAIL{i = %d; Identifier; RcptList; NextMail; Status;}" % i)
    assert mail["Identifier"] == "EDM%d" % i and mail["RcptList"] == [rcpt]
    # The next send is 08:00 local time, today or tomorrow.
    nxt = datetime.fromtimestamp(mail["NextMail"])
    assert (nxt.hour, nxt.minute) == (8, 0) and 0 < mail["NextMail"] - time.time() <= 86400
    assert p.codes("{EDIT EXTDEVMAIL(%d){NextMail = 5;}}" % i) == [21]
    # No device of that type exists here: nothing to report, and a test mail says it sent nothing.
    tvsys.wait_until(lambda: p.read("EXTDEVMAIL{i = %d; Status;}" % i)[0]["Status"] == 2, 10,
                     "the status of a mail without devices")
    assert p.codes('{CMD EXTDEVMAIL(%d){Cmd = "TEST_MSG";}}' % i) == [11]
    # Deleting the recipient takes it out of the mail's list.
    assert all(code == 0 for code in p.codes("{DELETE RECIPIENT(%d);}" % rcpt))
    assert p.read("EXTDEVMAIL{i = %d; RcptList;}" % i)[0]["RcptList"] == []
