"""External-device mails in the running controller: two expansion modules (tools/zebsim) bound to
IO units of type 6, an hourly EXTDEVMAIL over their device type, and an SMTP sink on 127.0.0.1
(aiosmtpd) that takes the mails: a mail at its send time with the modules' values and states,
and a send time that passes while the controller is off not caught up after its restart. How
late a send may still go out (a quarter of the period) is shown with a moved wall clock in
test_extdevmail_clock.py."""

import contextlib
import email
import email.policy
import re
import shutil
import socket
import time

import pytest

import tvsys
from test_zebcom_main import DEFINITION, Sim

PERIOD = 3600


class Sink:
    def __init__(self):
        self.mails = []

    async def handle_DATA(self, server, session, envelope):
        self.mails.append(email.message_from_bytes(envelope.original_content, policy=email.policy.default))
        return "250 Message accepted"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Bench:
    def __init__(self, smtp_port, clock_at=None):
        """With clock_at (a local time as year, month, day, hour, minute, second) the program's wall
        clock is a tvsys.FakeClock (self.clock) that starts there."""
        self.root = tvsys.make_root()
        self.smtp_port = smtp_port
        self.clock = None
        if clock_at:
            self.clock = tvsys.FakeClock(self.root)
            self.clock.set_local(*clock_at)
        self.sim = Sim(self.root)
        self.c = tvsys.Controller(self.root, wrap=self.wrap())
        self.c.wait_ready()
        self.login()

    def wrap(self):
        return self.clock.wrap() if self.clock else ()

    def restart(self):
        self.c.stop()
        self.c = tvsys.Controller(self.root, wrap=self.wrap())
        self.c.wait_ready()
        self.login()

    def login(self):
        self.sid = self.c.login("config", "tv-config")

    def request(self, rtype, text):
        r = self.c.request(rtype, text, credential=self.sid)
        assert r.status == 200, r
        return r

    def write(self, text):
        r = self.request(6, text)
        return r.json()["RESULT"]

    def new(self, text):
        (item,) = self.write("{NEW %s}" % text)
        assert item["Code"] == 0, (text, item)
        return item["i"]

    def read(self, text):
        r = self.request(1, text)
        (rows,) = r.json().values()
        return rows

    def units_bound(self):
        units = [r["i"] for r in self.read("IOUNIT{Type=6;i>0;}")]
        tvsys.wait_until(lambda: all(self.read("IOUNIT{i=%d;AlarmStatus;}" % u)[0]["AlarmStatus"] == 0
                                     for u in units), 30, "the modules bound")
        return units

    def schedule(self, i, moment):
        """An hourly schedule whose send time is the given moment (within the next hour)."""
        codes = [it["Code"] for it in self.write("{EDIT EXTDEVMAIL(%d){ScheduleType = 0; PeriodOrDay = %d; "
                                                 "DelayOrHour = %d;}}" % (i, PERIOD, moment % PERIOD))]
        assert codes == [0]
        return self.read("EXTDEVMAIL{i = %d; NextMail;}" % i)[0]["NextMail"]

    def state(self, i):
        return self.read("EXTDEVMAIL{i = %d; Status; DeviceCount; LastMail; NextMail;}" % i)[0]

    def upload(self, name, text, kind):
        with open("%s/usr/local/www/default/upload/upload.bin" % self.root, "w") as f:
            f.write(text)
        return self.new('FILERES{Name="%s";FileName="%s";Type=%d;}' % (name, name, kind))

    def install(self):
        """A mail host, a recipient and the two expansion modules of one device type, bound; gives
        (recipient, device type, units)."""
        self.new('MAILHOST{Host = "127.0.0.1"; Port = %d; From = "plant@example.net"; Authenticate = 0;}'
                 % self.smtp_port)
        rcpt = self.new('RECIPIENT{Address = "ops@example.net"; MsgType = 1; Active = 1; MailHost = 1;}')
        t = self.new("DEVTYPEDEF{Type=6;FileRes=%d;}" % self.upload("io.zeb", DEFINITION, 8))
        assert [i["Code"] for i in self.write('{CMD DEVTYPEDEF(%d){Cmd="PARSE";}}' % t)] == [0]
        units = [self.new('IOUNIT{Name="Module %s";Type=6;DefIndex=%d;DecSN=%d;}' % (n, t, sn))
                 for n, sn in (("A", 1001), ("B", 1002))]
        assert self.units_bound() == units
        return rcpt, t, units

    def close(self):
        try:
            self.c.stop()
        finally:
            self.sim.close()
            shutil.rmtree(self.root, ignore_errors=True)


@contextlib.contextmanager
def bench_with_sink(clock_at=None):
    """A Bench whose mails an SMTP sink on 127.0.0.1 takes (b.sink); clock_at as for Bench."""
    from aiosmtpd.controller import Controller as SmtpController
    sink = Sink()
    smtp = SmtpController(sink, hostname="127.0.0.1", port=free_port())
    smtp.start()
    b = None
    try:
        b = Bench(smtp.port, clock_at)
        b.sink = sink
        yield b
    finally:
        if b:
            b.close()
        smtp.stop()


@pytest.fixture(scope="module")
def bench():
    with bench_with_sink() as b:
        yield b


def body_rows(msg):
    lines = msg.get_content().replace("\r\n", "\n").rstrip("\n").split("\n")
    return lines, [line.split("\t") for line in lines[4:]]


def test_hourly_mail_with_the_modules_values(bench):
    b = bench
    rcpt, t, units = b.install()

    i = b.new('EXTDEVMAIL{DevTypeID = "4450"; Language = "en"; ScheduleType = 0; PeriodOrDay = %d; '
              'DelayOrHour = 0; RcptList = [%d];}' % (PERIOD, rcpt))
    first = b.state(i)
    assert first["DeviceCount"] == 2 and first["LastMail"] == 0
    assert first["NextMail"] % PERIOD == 0 and 0 < first["NextMail"] - time.time() <= PERIOD
    # Sent in the current hour, a few seconds from now.
    target = int(time.time()) + 8
    if target % PERIOD > PERIOD - 20:
        time.sleep(25)  # too close to the full hour to place a send time in this one
        target = int(time.time()) + 8
    assert b.schedule(i, target) == target
    tvsys.wait_until(lambda: len(b.sink.mails) == 1, 30, "the hourly mail")
    tvsys.wait_until(lambda: b.state(i)["LastMail"] >= target, 10, "LastMail of the mail")
    after = b.state(i)
    assert after["NextMail"] == target + PERIOD and after["Status"] == 0
    msg = b.sink.mails[0]
    assert msg["To"] == "ops@example.net"
    assert re.fullmatch(r".* %d, IO module, 1" % t, str(msg["Subject"])), msg["Subject"]
    lines, rows = body_rows(msg)
    assert lines[2] == "10, IO module, 4450", lines
    header = lines[3].split("\t")
    assert header[0] == "000" and len(header) == 6 and header[4:] == ["Input 1 ()", "Input 2 ()"], header
    assert [(r[0], r[1], r[3], r[4], r[5]) for r in rows] == [
        ("%03d" % units[0], "Module A", "(OK)", "100.000000", "7.000000"),
        ("%03d" % units[1], "Module B", "(OK)", "200.000000", "9.000000")], rows
    assert all(re.fullmatch(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", r[2]) for r in rows), rows
    time.sleep(2)
    assert len(b.sink.mails) == 1


def test_a_send_time_missed_while_off_is_not_caught_up(bench):
    b = bench
    (i,) = [r["i"] for r in b.read("EXTDEVMAIL{i>0;}")]
    count = len(b.sink.mails)
    last = b.state(i)["LastMail"]
    target = int(time.time()) + 30
    if target % PERIOD > PERIOD - 40:
        time.sleep(45)
        target = int(time.time()) + 30
    assert b.schedule(i, target) == target
    b.c.stop()
    assert time.time() < target, "the controller took too long to stop"
    while time.time() < target + 2:
        time.sleep(0.2)
    b.restart()
    b.units_bound()
    tvsys.wait_until(lambda: b.state(i)["NextMail"] == target + PERIOD, 30, "the next period's send time")
    time.sleep(3)
    assert len(b.sink.mails) == count and b.state(i)["LastMail"] == last
