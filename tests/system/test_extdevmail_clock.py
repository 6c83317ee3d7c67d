"""External-device mails under a moved wall clock (libfaketime, the monotonic clock left real): an
hourly mail over two expansion modules whose send time the clock jumps past by more than a quarter
of the period, once while the controller runs and once while it is off, is skipped and the next
period is mailed; a send time less than a quarter of the period behind still goes out."""

import pytest

import tvsys
from test_extdevmail import PERIOD, bench_with_sink

DAY = (2026, 6, 10)


@pytest.fixture(scope="module")
def clocked():
    yield from bench_with_sink((*DAY, 9, 40, 0))


def test_late_send_times_are_skipped_and_the_next_period_mailed(clocked):
    b, clock = clocked, clocked.clock
    rcpt, _, _ = b.install()
    i = b.new('EXTDEVMAIL{DevTypeID = "4450"; Language = "en"; ScheduleType = 0; PeriodOrDay = %d; '
              'DelayOrHour = 0; RcptList = [%d];}' % (PERIOD, rcpt))
    hour = lambda h: int(clock.epoch(*DAY, h, 0, 0))
    assert b.state(i)["NextMail"] == hour(10)

    def mailed(count, what):
        tvsys.wait_until(lambda: len(b.sink.mails) >= count, 60, what)
        assert len(b.sink.mails) == count, what

    # The clock jumps to 10:15:30 while the controller runs: the 10:00 mail is 930 s late, more than
    # a quarter of the hour, and is skipped; the check moves on to 11:00.
    clock.set_local(*DAY, 10, 15, 30)
    tvsys.wait_until(lambda: b.state(i)["NextMail"] == hour(11), 30, "the send time after the skipped one")
    assert b.state(i)["LastMail"] == 0
    clock.set_local(*DAY, 10, 59, 55)
    mailed(1, "the 11:00 mail")
    tvsys.wait_until(lambda: b.state(i)["LastMail"] >= hour(11), 10, "LastMail of the 11:00 mail")
    s = b.state(i)
    assert s["LastMail"] < hour(11) + PERIOD // 4 and s["NextMail"] == hour(12), s

    # 870 s behind the 12:00 send time is within the quarter: that mail still goes out.
    clock.set_local(*DAY, 12, 14, 30)
    mailed(2, "the late 12:00 mail")
    tvsys.wait_until(lambda: b.state(i)["NextMail"] == hour(13), 10, "the send time after 12:00")
    late = b.state(i)["LastMail"]
    assert late >= hour(12) + 870

    # Off across 13:00 and started again at 13:20: 13:00 is not caught up, 14:00 is mailed.
    b.c.stop()
    clock.set_local(*DAY, 13, 20, 0)
    b.restart()
    b.units_bound()
    tvsys.wait_until(lambda: b.state(i)["NextMail"] == hour(14), 30, "the send time after the restart")
    assert b.state(i)["LastMail"] == late
    clock.set_local(*DAY, 13, 59, 55)
    mailed(3, "the 14:00 mail")
    tvsys.wait_until(lambda: b.state(i)["NextMail"] == hour(15), 10, "the send time after 14:00")
    assert hour(14) <= b.state(i)["LastMail"] < hour(14) + PERIOD // 4
    assert all(m["To"] == "ops@example.net" for m in b.sink.mails)
