"""The data log through the real main program: logged values of every type created over the
parameter-bank socket and filled once a second from a channel, their rows checked in the data-log
database with SQLite and against a reference query, and read back over the data-log socket and
through lighttpd and the FastCGI bridge as JSON and as a table."""

import http.client
import json
import os
import shutil
import time
import urllib.parse

import pytest

import tvsys

DATALOG_DB = "usr/local/var/datalog.sqlite3"
DATALOG_SOCKET = "tmp/DataLog_socket"

# (Type, Interval, Offset, extra values)
TYPES = {
    "plain": (0, 1, 0, ""),
    "min": (1, 2, 0, ""),
    "max": (2, 2, 0, ""),
    "avg": (3, 2, 0, ""),
    "sum": (4, 2, 0, ""),
    "smart": (1000, 1, 0, ""),
    "change": (2000, 0, 0, "ChangeOffset=0.5;"),
    "aggregated": (3000, 1, 0, ""),
}


def log_request(root, text, capacity=0x800000):
    """One exchange on the data-log socket: the answer's chunks back to back, and their count."""
    chunks = tvsys.log_ask(os.path.join(root, DATALOG_SOCKET), text, capacity)
    return b"".join(chunks).rstrip(b"\0").decode(), len(chunks)


class Stack:
    def __init__(self, root, port):
        self.root, self.port = root, port
        self.c = tvsys.Controller(root)
        self.c.wait_ready()
        self.admin = self.c.login("config", "tv-config")
        self.server = None

    def write(self, text):
        r = self.c.request(6, text, credential=self.admin)
        assert r.status == 200, r
        return r.json()["RESULT"]

    def db(self, sql):
        return tvsys.query_db(self.root, DATALOG_DB, sql)

    def web(self, url, sid):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=60)
        try:
            conn.request("GET", url, headers={"Cookie": "sessionid=" + sid, "User-Agent": "pytest-datalog"})
            r = conn.getresponse()
            return r.status, r.read().decode()
        finally:
            conn.close()


@pytest.fixture(scope="module")
def stack():
    port = tvsys.free_port()
    root = tvsys.make_root(dict(os.environ, TV_WEB_PORT=str(port), TV_BIN_DIR=tvsys.BIN))
    s = None
    try:
        s = Stack(root, port)
        yield s
    finally:
        if s:
            if s.server:
                tvsys.stop(s.server)
            s.c.stop()
            print("\n".join(s.c.log[-60:]))
        shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="module")
def logged(stack):
    """A channel whose value steps 1, 2, 4, 4.2, 5, 8, ... once a second, logged by every type."""
    (item,) = stack.write('{NEW CHANNEL{AppIndex=1;Identifier="meter";Value=1;}}')
    channel = item["i"]
    ids = {}
    for name, (typ, interval, offset, extra) in TYPES.items():
        (item,) = stack.write("{NEW LOGVALUE{ParentChn=%d;Type=%d;Interval=%d;Offset=%d;%s}}"
                              % (channel, typ, interval, offset, extra))
        assert item["Code"] == 0, (name, item)
        ids[name] = item["i"]
    # The bindings are made by the update thread from its queue.
    tvsys.wait_until(lambda: len(stack.db("SELECT lv_id FROM binding")) == len(TYPES), 20, "bindings")

    def seconds_at(value):
        return sum(v == value for _, v in column_rows(stack, ids["plain"]))

    # Each value stays until the one-second log holds it for one more second, however slowly the
    # seconds pass.
    tvsys.wait_until(lambda: seconds_at(1) > 0, 60, "1 logged")
    for value in [2, 4, 4.2, 5, 8, 8, 9.5, 12]:
        before = seconds_at(value)
        assert [it["Code"] for it in stack.write("{EDIT CHANNEL(%d){Value=%s;}}" % (channel, value))] == [0]
        tvsys.wait_until(lambda: seconds_at(value) > before, 60, "%s logged" % value)
    tvsys.wait_until(lambda: stack.db("SELECT COUNT(*) FROM change_log")[0][0] >= 6, 20, "change rows")
    return channel, ids


def column_rows(stack, lv_id):
    """The stored (logtimestamp, value) rows of one logged value, by the reference query."""
    ((db_nr, b_index, column, valid_from),) = stack.db(
        "SELECT db_nr, b_index, column_nr, valid_from FROM binding WHERE lv_id = %d" % lv_id)
    table = {1: "log1", 2: "log2", 3: "log3", 50: "change_log", 100: "smart_log"}[db_nr]
    return stack.db("SELECT logstamp - (%d << 32), col%d FROM %s WHERE logstamp >= (%d << 32) + %d AND "
                    "logstamp < (%d << 32) AND col%d IS NOT NULL ORDER BY logstamp"
                    % (b_index, column, table, b_index, valid_from, b_index + 1, column))


def test_every_type_is_bound_and_filled_from_the_channel(stack, logged):
    _, ids = logged
    bindings = {lv: (db_nr, agg) for lv, db_nr, agg in stack.db("SELECT lv_id, db_nr, is_aggregated FROM binding")}
    assert bindings[ids["plain"]] == (1, 0)
    assert bindings[ids["smart"]] == (100, 0)
    assert bindings[ids["change"]] == (50, 0)
    assert bindings[ids["aggregated"]] == (1, 1)
    plain = [v for _, v in column_rows(stack, ids["plain"])]
    assert {2.0, 4.0, 4.2, 5.0, 8.0, 9.5} <= set(plain)
    # The plain log holds one row for each pass of the one-second cycle, stamped with the pass's
    # second: rising, never a second twice. A pass that starts late (a loaded machine, or a tick
    # dropped while the cycle waited for the buses) leaves its second out, so gaps are allowed,
    # but not a log that missed most of its seconds.
    stamps = [t for t, _ in column_rows(stack, ids["plain"])]
    assert stamps == sorted(set(stamps)), stamps
    assert 2 * len(stamps) > stamps[-1] - stamps[0] + 1, stamps
    # 4.2 is no change against 4 with a threshold of 0.5.
    changes = [v for _, v in column_rows(stack, ids["change"])]
    assert 4.2 not in changes and {2.0, 4.0, 5.0, 8.0, 9.5} <= set(changes)
    # Two-second folds: each hand-over folds the channel's values of its own and the second before.
    seconds = dict(column_rows(stack, ids["plain"]))
    for name, fold in [("min", min), ("max", max), ("sum", sum), ("avg", lambda p: sum(p) / 2)]:
        checked = 0
        for t, v in column_rows(stack, ids[name]):
            if t - 1 in seconds and t in seconds:
                assert v == pytest.approx(fold([seconds[t - 1], seconds[t]])), (name, t)
                checked += 1
        assert checked >= 2, name
    # Counted up to a second both have stored: the log goes on adding seconds between the reads.
    smart, plain = column_rows(stack, ids["smart"]), column_rows(stack, ids["plain"])
    end = min(smart[-1][0], plain[-1][0])
    assert len([t for t, _ in smart if t <= end]) == len([t for t, _ in plain if t <= end])


def settled(stack, *lvs):
    """The last second that every one of the logged values has stored. The log goes on adding
    seconds while a request reads one value after the other; read up to this second, the values
    (and two requests) cover the same seconds however slowly the reads go."""
    text, _ = log_request(stack.root, "DATALOG{lv=[%s];StartEpoch=MIN;EndEpoch=MAX;}" % ",".join(map(str, lvs)))
    answer = json.loads(text.split("\r\n\r\n", 1)[1])["DATALOG"]
    return min(int(next(iter(answer[str(lv)][-1]))) for lv in lvs)


def test_socket_answers_json_and_table_that_parse(stack, logged):
    _, ids = logged
    plain, agg = ids["plain"], ids["aggregated"]
    end = settled(stack, plain, agg)
    text, _ = log_request(stack.root, "DATALOG{lv=[%d,%d,4000];StartEpoch=MIN;EndEpoch=%d;}" % (plain, agg, end))
    head, body = text.split("\r\n\r\n", 1)
    assert head == "Content-Type: text/plain; charset=utf-8"
    answer = json.loads(body)["DATALOG"]
    assert answer[str(4000)] == []
    values = [list(r.values())[0] for r in answer[str(plain)]]
    diffs = [list(r.values())[0] for r in answer[str(agg)]]
    # The aggregated value answers the increase since the row before (the first row has none).
    assert len(diffs) == len(values) - 1
    assert diffs == pytest.approx([b - a for a, b in zip(values, values[1:])])
    # Two ids logged at the same second share one table row.
    text, _ = log_request(stack.root, "datalog{lv=[%d,%d];StartEpoch=MIN;EndEpoch=%d;OutputFormat=TABLE;}"
                          % (plain, agg, end))
    rows = [line.split(";") for line in text.strip("\n").split("\n")]
    assert all(len(r) == 3 for r in rows)
    assert rows[0][2] == "" and all(r[2] != "" for r in rows[1:])
    # Local date and time instead of epoch seconds.
    text, _ = log_request(stack.root, "datalog{lv=%d;StartEpoch=MIN;EndEpoch=MAX;OutputFormat=TABLE;"
                          "TimeFormat=TIMESTAMP;MaxNumRows=2;}" % plain)
    lines = text.strip("\n").split("\n")
    assert len(lines) == 2 and all(time.strptime(line.split(";")[0], "%Y-%m-%d %H:%M:%S") for line in lines)


def test_reads_through_lighttpd_and_the_bridge(stack, logged):
    _, ids = logged
    stack.server = tvsys.start_lighttpd(stack.root, stack.port)
    sid = stack.admin
    end = settled(stack, ids["plain"], ids["smart"])
    query = "DATALOG{lv=[%d,%d];StartEpoch=MIN;EndEpoch=%d;}" % (ids["plain"], ids["smart"], end)
    status, body = stack.web("/datalog.fcgi?datalog=" + urllib.parse.quote(query), sid)
    assert status == 200, body
    answer = json.loads(body)["DATALOG"]
    assert len(answer[str(ids["plain"])]) == len(answer[str(ids["smart"])]) > 5
    query = "DATALOGFILE{lv=%d;StartEpoch=MIN;EndEpoch=%d;OutputFormat=TABLE;}" % (ids["plain"], end)
    status, body = stack.web("/datalog.fcgi?datalog=" + urllib.parse.quote(query), sid)
    assert status == 200 and body.count("\n") == len(answer[str(ids["plain"])]), body
