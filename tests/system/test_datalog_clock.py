"""The data log under a moved wall clock (libfaketime, the monotonic clock left real): month and
quarter hand-overs at 23:59:59 local time after the spring and autumn changes of daylight saving
time, and stored stamps that keep increasing when the clock is set back."""


import pytest

import test_datalog
import tvsys


class Log:
    def __init__(self, root):
        self.root = root

    def db(self, sql):
        return tvsys.query_db(self.root, test_datalog.DATALOG_DB, sql)

    def epochs(self, lv):
        """(epoch, value) of the rows of one logged value, read back over the data-log socket."""
        text, _ = test_datalog.log_request(self.root, "DATALOG{lv=%d;StartEpoch=MIN;EndEpoch=MAX;}" % lv)
        rows = test_datalog.json.loads(text.split("\r\n\r\n", 1)[1])["DATALOG"][str(lv)]
        return [(int(k), v) for r in rows for k, v in r.items()]


@pytest.fixture(scope="module")
def running():
    with tvsys.ready_controller(clock_at=(2026, 3, 31, 23, 0, 0)) as c:
        c.log_db = Log(c.root)
        yield c


def test_month_ends_and_clock_set_back(running):
    c, clock, log = running, running.clock, running.log_db
    sid = c.login("config", "tv-config")

    def write(text):
        r = c.request(6, text, credential=sid)
        assert r.status == 200, r
        (item,) = r.json()["RESULT"]
        assert item["Code"] == 0, (text, item)
        return item["i"]

    channel = write('{NEW CHANNEL{AppIndex=1;Identifier="meter";Value=7;}}')
    # Last value of the month and of the quarter, each handed over at the last second.
    monthly = write("{NEW LOGVALUE{ParentChn=%d;Type=0;Interval=100000001;Offset=49999999;}}" % channel)
    quarterly = write("{NEW LOGVALUE{ParentChn=%d;Type=0;Interval=100000003;Offset=49999999;}}" % channel)
    plain = write("{NEW LOGVALUE{ParentChn=%d;Type=0;Interval=1;Offset=0;}}" % channel)
    average = write("{NEW LOGVALUE{ParentChn=%d;Type=3;Interval=60;Offset=0;}}" % channel)
    tvsys.wait_until(lambda: len(log.db("SELECT lv_id FROM binding")) == 4, 20, "bindings")

    # The quarter began in winter time and ends in summer time.
    clock.align(c)
    clock.set_local(2026, 3, 31, 23, 59, 50)
    end_of_march = clock.epoch(2026, 3, 31, 23, 59, 59)
    tvsys.wait_until(lambda: log.epochs(quarterly) and log.epochs(monthly), 60, "March hand-over")
    assert log.epochs(quarterly) == [(end_of_march, 7)]
    assert log.epochs(monthly) == [(end_of_march, 7)]

    # An hour back: what is stored later still gets later stamps.
    ((b_index, column),) = log.db("SELECT b_index, column_nr FROM binding WHERE lv_id = %d" % plain)

    def stamps():
        return [t for (t,) in log.db("SELECT logstamp - (%d << 32) FROM log1 WHERE logstamp >= (%d << 32) AND "
                                     "logstamp < (%d << 32) AND col%d IS NOT NULL ORDER BY rowid"
                                     % (b_index, b_index, b_index + 1, column))]
    before = len(stamps())
    clock.shift(-3600)
    tvsys.wait_until(lambda: len(stamps()) >= before + 5, 60, "rows after the clock was set back")
    got = stamps()
    assert all(a < b for a, b in zip(got, got[1:])), got

    # The month of the autumn change ends at 23:59:59 winter time.
    clock.set_local(2026, 10, 31, 23, 59, 50)
    end_of_october = clock.epoch(2026, 10, 31, 23, 59, 59)
    tvsys.wait_until(lambda: (end_of_october, 7) in log.epochs(monthly), 60, "October hand-over")

    # An average is stored only for a minute of which at least half the seconds were sampled:
    # moving the clock on by 40 s leaves the minute 10:01 with too few samples.
    minute = lambda m: clock.epoch(2026, 11, 2, 10, m, 0)
    averages = lambda: dict(log.epochs(average))
    clock.set_local(2026, 11, 2, 10, 0, 10)
    tvsys.wait_until(lambda: minute(1) in averages(), 90, "the average of 10:00")
    clock.set_local(2026, 11, 2, 10, 1, 50)
    tvsys.wait_until(lambda: minute(3) in averages(), 150, "the average of 10:02")
    got = averages()
    assert got[minute(1)] == 7 and got[minute(3)] == 7 and minute(2) not in got, got
