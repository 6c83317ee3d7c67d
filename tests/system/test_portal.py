"""Portal updates of the running controller against portal stubs on 127.0.0.1 (Python's
http.server): what reaches a portal, and what the PORTAL rows show for each kind of answer. The
pause between the update thread's passes is cut to one second (TORVANE_PORTAL_PERIOD)."""
import http.server
import os
import threading

import pytest

import tvsys

UNIT = 0x000100  # the last three bytes of the development root's eth0 address, 00:1e:c0:00:01:00


class PortalStub:
    """A portal on a free port answering every request with (status, body); self.requests holds
    (path, user agent) of each request."""

    def __init__(self, status=200, body=b""):
        self.status, self.body, self.requests = status, body, []
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                stub.requests.append((self.path, self.headers.get("User-Agent")))
                self.send_response(stub.status)
                self.send_header("Content-Length", str(len(stub.body)))
                self.end_headers()
                self.wfile.write(stub.body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def c():
    os.environ["TORVANE_PORTAL_PERIOD"] = "1"
    try:
        with tvsys.ready_controller(sid="config") as c:
            yield c
    finally:
        del os.environ["TORVANE_PORTAL_PERIOD"]


@pytest.fixture
def stubs():
    made = []

    def make(status=200, body=b""):
        made.append(PortalStub(status, body))
        return made[-1]
    yield make
    for s in made:
        s.close()


def new_portal(c, port, interval, server="127.0.0.1"):
    return tvsys.new(c, '{NEW PORTAL{Name="Stub";Server="%s";Port=%d;Type=0;Interval=%d;}}' % (server, port, interval))


def row(c, i):
    (r,) = tvsys.read(c, "PORTAL{i=%d;Status;ErrorCounter;LastUpdateEpoch;LastTryEpoch;}" % i)
    return r


def delete(c, i):
    assert tvsys.codes(tvsys.write(c, "{DELETE PORTAL(%d);}" % i)) == [0]


def passes(c, stubs, n):
    """Waits until the update thread has made n more passes: a portal that always fails is asked
    once in each."""
    marker = stubs(500)
    i = new_portal(c, marker.port, 60)
    tvsys.wait(lambda: len(marker.requests) >= n + 1)
    delete(c, i)


def test_an_update_reaches_the_portal_once_per_interval(c, stubs):
    stub = stubs(200)
    i = new_portal(c, stub.port, 3600)
    r = tvsys.wait(lambda: (lambda r: r if r["Status"] == 2 else None)(row(c, i)))
    assert stub.requests == [("/update_ip.php?id=%d" % UNIT, "vando/1.82")]
    assert r["ErrorCounter"] == 0 and r["LastUpdateEpoch"] > 0 and 0 < r["LastTryEpoch"] <= r["LastUpdateEpoch"]
    # Several passes later still one request: the next one is due in an hour.
    passes(c, stubs, 3)
    assert len(stub.requests) == 1
    delete(c, i)


@pytest.mark.parametrize("status,body,expected", [(403, b"", 4), (200, b"moved", 3), (500, b"", 3)])
def test_refusals_and_failures_count_and_are_tried_again(c, stubs, status, body, expected):
    stub = stubs(status, body)
    i = new_portal(c, stub.port, 60)
    r = tvsys.wait(lambda: (lambda r: r if r["ErrorCounter"] >= 2 else None)(row(c, i)))
    assert r["Status"] == expected and r["LastUpdateEpoch"] == 0
    assert len(stub.requests) >= 2
    # Once the portal answers as it should, the counter is cleared.
    stub.status, stub.body = 200, b""
    r = tvsys.wait(lambda: (lambda r: r if r["Status"] == 2 else None)(row(c, i)))
    assert r["ErrorCounter"] == 0
    delete(c, i)


def test_a_portal_switched_off_or_deleted_is_not_asked(c, stubs):
    stub = stubs(500)
    off = new_portal(c, stub.port, 0)
    on = new_portal(c, stub.port, 60)
    tvsys.wait(lambda: row(c, on)["ErrorCounter"] >= 1)
    assert row(c, off)["Status"] == 1
    delete(c, on)
    seen = len(stub.requests)
    passes(c, stubs, 3)
    assert len(stub.requests) <= seen + 1  # a request under way when the row went may still end
    assert all(p == "/update_ip.php?id=%d" % UNIT for p, _ in stub.requests)
    delete(c, off)


def test_nothing_listening_fails_without_stopping_the_thread(c, stubs):
    i = new_portal(c, tvsys.free_port(), 60)
    tvsys.wait(lambda: row(c, i)["ErrorCounter"] >= 2)
    assert row(c, i)["Status"] == 3
    stub = stubs(200)
    assert tvsys.codes(tvsys.write(c, "{EDIT PORTAL(%d){Port=%d;}}" % (i, stub.port))) == [0]
    tvsys.wait(lambda: row(c, i)["Status"] == 2)
    delete(c, i)
