"""External-device mails in the running controller: two expansion modules (tools/zebsim) bound to
IO units of type 6, an hourly EXTDEVMAIL over their device type, and an SMTP sink on 127.0.0.1
(aiosmtpd) that takes the mails: a mail at its send time with the modules' values and states,
and a send time that passes while the controller is off not caught up after its restart. How
late a send may still go out (a quarter of the period) is shown with a moved wall clock in
test_extdevmail_clock.py."""

import re
import time

import pytest

import tvsys

PERIOD = 3600


class Bench(tvsys.MailBench):
    """The controller with an SMTP sink (clock_at as for tvsys.MailBench) and the expansion-module
    simulator."""

    def __init__(self, clock_at=None):
        super().__init__(clock_at, start=False)
        self.sim = tvsys.ZebSim(self.root)
        self.peers.append(self.sim)
        self.start()

    def units_bound(self):
        units = [r["i"] for r in self.read("IOUNIT{Type=6;i>0;}")]
        tvsys.wait_until(lambda: all(self.read("IOUNIT{i=%d;AlarmStatus;}" % u)[0]["AlarmStatus"] == 0
                                     for u in units), 30, "the modules bound")
        return units

    def schedule(self, i, moment):
        """An hourly schedule whose send time is the given moment (within the next hour)."""
        assert self.codes("{EDIT EXTDEVMAIL(%d){ScheduleType = 0; PeriodOrDay = %d; DelayOrHour = %d;}}"
                          % (i, PERIOD, moment % PERIOD)) == [0]
        return self.read("EXTDEVMAIL{i = %d; NextMail;}" % i)[0]["NextMail"]

    def state(self, i):
        return self.read("EXTDEVMAIL{i = %d; Status; DeviceCount; LastMail; NextMail;}" % i)[0]

    def install(self):
        """A mail host, a recipient and the two expansion modules of one device type, bound; gives
        (recipient, device type, units)."""
        self.new('MAILHOST{Host = "127.0.0.1"; Port = %d; From = "plant@example.net"; Authenticate = 0;}'
                 % self.sink.port)
        rcpt = self.new('RECIPIENT{Address = "ops@example.net"; MsgType = 1; Active = 1; MailHost = 1;}')
        t = self.new("DEVTYPEDEF{Type=6;FileRes=%d;}" % self.upload("io.zeb", tvsys.zeb_io_module(), 8))
        assert self.codes('{CMD DEVTYPEDEF(%d){Cmd="PARSE";}}' % t) == [0]
        units = [self.new('IOUNIT{Name="Module %s";Type=6;DefIndex=%d;DecSN=%d;}' % (n, t, sn))
                 for n, sn in (("A", 1001), ("B", 1002))]
        assert self.units_bound() == units
        return rcpt, t, units


def bench_with_sink(clock_at=None):
    """The body of a module fixture: a Bench (clock_at as for tvsys.MailBench)."""
    yield from tvsys.serve(lambda: Bench(clock_at))


@pytest.fixture(scope="module")
def bench():
    yield from bench_with_sink(())


def body_rows(msg):
    lines = msg.get_content().replace("\r\n", "\n").rstrip("\n").split("\n")
    return lines, [line.split("\t") for line in lines[4:]]


def test_hourly_mail_with_the_modules_values(bench):
    b, clock = bench, bench.clock
    rcpt, t, units = b.install()
    # Far enough from the next full hour to place a send time before it.
    if clock.now() % PERIOD > PERIOD - 300:
        clock.shift(PERIOD - clock.now() % PERIOD + 60)

    i = b.new('EXTDEVMAIL{DevTypeID = "4450"; Language = "en"; ScheduleType = 0; PeriodOrDay = %d; '
              'DelayOrHour = 0; RcptList = [%d];}' % (PERIOD, rcpt))
    first = b.state(i)
    assert first["DeviceCount"] == 2 and first["LastMail"] == 0
    assert first["NextMail"] % PERIOD == 0 and 0 < first["NextMail"] - clock.now() <= PERIOD
    # Sent in the current hour: the send time is placed well ahead, and once it is set the
    # program's clock is moved on to a few seconds before it, however long the write took.
    target = int(clock.now()) + 120
    assert b.schedule(i, target) == target
    clock.shift(target - 5 - clock.now())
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
    b, clock = bench, bench.clock
    (i,) = [r["i"] for r in b.read("EXTDEVMAIL{i>0;}")]
    count = len(b.sink.mails)
    last = b.state(i)["LastMail"]
    # The send time is placed well ahead, and passes while the program is off: its clock is moved
    # on past it before it starts again.
    target = int(clock.now()) + 300
    if target % PERIOD > PERIOD - 40:
        clock.shift(45)
        target = int(clock.now()) + 300
    assert b.schedule(i, target) == target
    b.c.stop()
    assert clock.now() < target, "the controller took too long to stop"
    clock.shift(target + 2 - clock.now())
    b.restart()
    b.units_bound()
    tvsys.wait_until(lambda: b.state(i)["NextMail"] == target + PERIOD, 30, "the next period's send time")
    time.sleep(3)
    assert len(b.sink.mails) == count and b.state(i)["LastMail"] == last
