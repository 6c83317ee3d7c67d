"""The weather forecast end to end: the main program, its wall clock under the test's control, and a
forecast service on the loopback (Python's own HTTP server) that answers only a request carrying the
day's key header. Activation downloads at once; the next download falls at 15:00 local time of the
following day."""

import datetime
import hashlib
import http.server
import json
import os
import re
import threading
import zoneinfo

import tvsys

TZ = zoneinfo.ZoneInfo("Europe/Stockholm")
KEY = "k3y-secret"


class ForecastService:
    """Serves a forecast of 30 hourly entries from a given local time to a GET whose "Key" header
    is CustomerID:PrenID:md5(date:key) of the program's local date; anything else gets 403."""

    def __init__(self, clock):
        self.clock = clock
        self.requests = []
        self.start = None
        self.answer = None  # a body to answer with 200 instead of the forecast
        service = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                date = datetime.datetime.fromtimestamp(service.clock.now(), TZ).strftime("%Y-%m-%d")
                expected = "cust:pren:" + hashlib.md5(("%s:%s" % (date, KEY)).encode()).hexdigest()
                service.requests.append((self.path, self.headers.get("Key"), self.headers.get("Accept")))
                ok = self.headers.get("Key") == expected
                body = json.dumps(service.forecast() if ok else {"exception": "bad key"}).encode()
                if ok and service.answer is not None:
                    body = service.answer
                self.send_response(200 if ok else 403)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def url(self):
        return "http://127.0.0.1:%d/fc/" % self.server.server_address[1]

    def forecast(self):
        rows = []
        for h in range(30):
            t = self.start + datetime.timedelta(hours=h)
            rows.append([t.strftime("%Y-%m-%d %H:%M:%S"), 10.0 + h, 20.0 + h])
        return {"dataDescription": ["validDate", "ETprog", "outdoorTemp"], "data": rows}

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def brand(root):
    path = os.path.join(root, "usr/local/www/default/lang/lang_exceptions.json")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write('{"LANG": {"x": 1}, "VENDOR": "Tund"}')


def new(c, item):
    r = c.request(6, "{NEW %s}" % item, credential=c.sid)
    m = re.search(r'"Code" :  0,\n"i" : (\d+)', r.text)
    assert m, r.text
    return int(m.group(1))


def values(c):
    r = c.request(1, "SMHIFORECAST{i>0;Status;ForecastOK;ForecastCnt;LastUpdate;EqvTemp;AdjTemp;Logtext;}",
                  credential=c.sid)
    assert r.status == 200, r
    return json.loads(r.text)["SMHIFORECAST"][0]


def test_download_key_header_and_daily_schedule():
    with tvsys.ready_controller(prepare=brand, clock_at=(2026, 6, 1, 15, 2, 0), sid="config") as c:
        service = ForecastService(c.clock)
        service.start = datetime.datetime(2026, 6, 1, 15, 0, 0)
        try:
            asked = int(c.clock.now())
            r = c.request(6, '{EDIT SMHIFORECAST(1){Key = "%s"; CustomerID = "cust"; PrenID = "pren"; '
                             'LocationID = "loc"; ServiceURL = "%s"; Active = 1;}}' % (KEY, service.url()),
                          credential=c.sid)
            assert r.status == 200 and '"Code" :  0' in r.text, r.text

            tvsys.wait_until(lambda: values(c)["ForecastOK"] == 1 and values(c)["LastUpdate"] > 0, 60,
                             "the first forecast")
            seen = c.clock.now()
            path, key, accept = service.requests[0]
            assert path == "/fc/loc/ETfast/101"
            assert accept == "application/json"
            v = values(c)
            assert v["Status"] == 1 and v["ForecastCnt"] == 30 and v["EqvTemp"] == 10
            assert v["Logtext"] == "Forecast retrieved"
            # The program's own time of the download, between the change and its sight.
            assert asked <= v["LastUpdate"] <= seen, (asked, v["LastUpdate"], seen)
            assert values(c).get("Key", "") == ""
            stored = os.path.join(c.root, "usr/local/www/default/files/forecast/smhi.json")
            assert json.load(open(stored))["data"][0][0] == "2026-06-01 15:00:00"
            count = len(service.requests)

            # The forecast IO unit's input channels read the values of the current hour.
            unit = new(c, 'IOUNIT{Name="Forecast";Type=9;}')
            wanted = {0: -10.0, 1: 10.0, 2: 20.0, 3: 1.0, 5: 30.0, 10: 24.0, 20: 1.0, 0x7fffffff: 0.0}
            channels = {new(c, "IOCHANNEL{ParentIOUnit=%d;ConnectionIO=%d;Direction=1;}" % (unit, n)): n
                        for n in wanted}

            def channel_values():
                r = c.request(1, "IOCHANNEL{ParentIOUnit=%d;i>0;Value;}" % unit, credential=c.sid)
                return {channels[row["i"]]: row["Value"] for row in json.loads(r.text)["IOCHANNEL"]
                        if row["i"] in channels}
            tvsys.wait_until(lambda: channel_values() == wanted, 60, "the forecast channels")

            # Just before 15:00 the next day: the hour moves on, nothing is fetched.
            c.clock.set_local(2026, 6, 2, 14, 59, 30)
            tvsys.wait_until(lambda: values(c)["ForecastCnt"] == 30 - 23, 60, "the hour of 14:00")
            assert len(service.requests) == count

            # From 15:00 a new forecast is due; a new day means a new key header, which passes.
            service.start = datetime.datetime(2026, 6, 2, 15, 0, 0)
            c.clock.set_local(2026, 6, 2, 15, 0, 5)
            tvsys.wait_until(lambda: len(service.requests) > count, 60, "the daily download")
            tvsys.wait_until(lambda: values(c)["ForecastCnt"] == 30 and values(c)["EqvTemp"] == 10, 60,
                             "the new forecast in effect")
            assert values(c)["Status"] == 1
        finally:
            service.close()


def test_answers_without_a_forecast_keep_the_one_held():
    """A service that answers 200 with its exception, with a body that is no JSON or with nothing
    reports that, but the forecast already held stays in effect until a new one comes."""
    with tvsys.ready_controller(prepare=brand, clock_at=(2026, 6, 1, 15, 2, 0), sid="config") as c:
        service = ForecastService(c.clock)
        service.start = datetime.datetime(2026, 6, 1, 15, 0, 0)
        try:
            r = c.request(6, '{EDIT SMHIFORECAST(1){Key = "%s"; CustomerID = "cust"; PrenID = "pren"; '
                             'LocationID = "loc"; ServiceURL = "%s"; Active = 1;}}' % (KEY, service.url()),
                          credential=c.sid)
            assert r.status == 200 and '"Code" :  0' in r.text, r.text
            # The adjusted temperature follows the forecast in the resource's next second.
            tvsys.wait_until(lambda: values(c)["ForecastOK"] == 1 and values(c)["AdjTemp"] == -10, 60,
                             "the first forecast")
            assert values(c)["ForecastCnt"] == 30

            message = "m" * 200000
            cases = [
                # body, Status, Logtext
                (b'{"exception":"Service down"}', 6, "Service down"),
                (b"<html>Service Unavailable</html>", 5, "JSON syntax error in forecast response"),
                (b"", -1, "Forecast retrieved"),
                # A long message is the service's exception all the same, kept to its start.
                (json.dumps({"exception": message}).encode(), 6, message[:4095]),
            ]
            for k, (body, status, logtext) in enumerate(cases):
                service.answer = body
                count = len(service.requests)
                c.clock.set_local(2026, 6, 1, 15, 10 + k, 0)
                since = c.clock.epoch(2026, 6, 1, 15, 10 + k, 0)
                r = c.request(6, '{CMD SMHIFORECAST(1){Cmd = "Update";}}', credential=c.sid)
                assert '"Code" :  0' in r.text, r.text
                tvsys.wait_until(lambda: len(service.requests) > count, 60, "the download of %r" % body[:40])
                # The download completes (LastUpdate is written) and its outcome is reported.
                tvsys.wait_until(lambda: values(c)["LastUpdate"] >= since and
                                 (values(c)["Status"], values(c)["Logtext"]) == (status, logtext), 60,
                                 "the outcome of %r" % body[:40])
                v = values(c)
                assert (v["ForecastOK"], v["ForecastCnt"], v["EqvTemp"], v["AdjTemp"]) == (1, 30, 10, -10), \
                    (body[:40], v["ForecastOK"], v["AdjTemp"])
            stored = os.path.join(c.root, "usr/local/www/default/files/forecast/smhi.json")
            assert json.load(open(stored))["data"][0][0] == "2026-06-01 15:00:00"
        finally:
            service.close()
