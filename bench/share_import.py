#!/usr/bin/env python3
"""Imported values per second between two release torvane_main programs: the first exports 512
channel values in two shares of 256 (the text form and SenML) through lighttpd and the share
gateway, as bench/share_export.py does; the second imports both, each share into 256 IO channels
of an IO unit of type 7, fetching every second (the shortest update interval). Prints, per form:

    RATE share_import<form> | values per second imported, counted by the unit's good receptions | N

over a window of some seconds (the interval bounds it at 256 per share), and the delay from a
value's change on the first controller to its arrival on the second (min / median / max, polled
every 20 ms, each change at a random point of the interval): the fetch interval's wait, one fetch,
parse and hand-over of 256 values, and the waits for the one-second cycles of both programs that
take a written value in and pass an imported one on, so up to about three seconds.
Usage: bench/share_import.py [window seconds] [delays]   (builds the release programs first)"""
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BIN = os.path.join(TOP, "build", "release", "bin")
os.environ["TV_BIN_DIR"] = BIN
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
import tvsys  # noqa: E402

PER_SHARE = 256
FORMS = ((".txt", "/share/bench.txt", "TorvaneShare"), (".json", "/share/bench.json", "SenMLREST"))


class Session:
    def __init__(self, program):
        self.p = program
        self.sid = program.login("config", "tv-config")

    def request(self, kind, text):
        r = self.p.request(kind, text, credential=self.sid, timeout=120)
        if r.status == 401:  # the session timed out during a long step
            self.sid = self.p.login("config", "tv-config")
            r = self.p.request(kind, text, credential=self.sid, timeout=120)
        assert r.status == 200, r
        return r.text

    def write(self, text):
        answer = self.request(6, text)
        assert '"ExecErrors" : 0' in answer and '"VerifyErrors" : 0' in answer, answer[:400]
        return [int(i) for i in re.findall(r'"i" : (\d+)', answer)]


def rows(session, text):
    (found,) = json.loads(session.request(1, text).rstrip("\0")).values()
    return found


def spread(values):
    return "min %.0f / median %.0f / max %.0f" % (min(values), statistics.median(values), max(values))


def main():
    window = float(sys.argv[1]) if len(sys.argv) > 1 else 10.0
    delays = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    subprocess.run(["cmake", "--preset", "release"], cwd=TOP, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "torvane_main", "torvane_mail",
                    "torvane_share_fcgi", "mod_torvane_auth", "torvane_fcgi"], cwd=TOP, check=True,
                   stdout=subprocess.DEVNULL)
    port = tvsys.free_port()
    roots, programs, server = [], [], None
    try:
        for web in (port, tvsys.free_port()):
            roots.append(tvsys.make_root(dict(os.environ, TV_WEB_PORT=str(web), TV_WEB_TLS_PORT=str(tvsys.free_port()))))
            programs.append(tvsys.Controller(roots[-1]))
        for p in programs:
            p.wait_ready()
        a, b = Session(programs[0]), Session(programs[1])
        # The exporting side: 256 channels, each in both shares under the name ValueN.
        shares = [a.write('{NEW SHARE{Path="%s";Service="%s";Active=1;Name="Bench";}}' % (path, service))[0]
                  for _, path, service in FORMS]
        chans = []
        while len(chans) < PER_SHARE:
            n = min(60, PER_SHARE - len(chans))
            chans += a.write("{" + "".join('NEW CHANNEL{AppIndex=1;Unit="kW";Value=%d.25;}' % (len(chans) + i)
                                           for i in range(n)) + "}")
        for share in shares:
            for k in range(0, PER_SHARE, 40):
                a.write("{" + "".join('NEW SHAREREF{ShareIndex=%d;Type=1;RefId=%d;Name="Value%d";}' % (share, c, c)
                                      for c in chans[k:k + 40]) + "}")
        server = tvsys.start_lighttpd(roots[0], port)
        # The importing side: per form a share fetching every second, its unit and 256 channels.
        units, marks = [], []
        for _, path, service in FORMS:
            (share,) = b.write('{NEW SHARE{Direction=1;Path="http://127.0.0.1:%d%s";Service="%s";UpdateInterval=1;}}'
                               % (port, path, service))
            (unit,) = b.write('{NEW IOUNIT{Identifier="From%d";Type=7;DefIndex=%d;}}' % (share, share))
            ios = []
            for k in range(0, PER_SHARE, 40):
                ios += b.write("{" + "".join('NEW IOCHANNEL{Identifier="s%dv%d";ParentIOUnit=%d;ConnectionIO=1;Direction=1;}'
                                             % (share, c, unit) for c in chans[k:k + 40]) + "}")
            for k in range(0, PER_SHARE, 40):
                b.write("{" + "".join('NEW SHAREREF{ShareIndex=%d;Type=7;RefId=%d;Name="Value%d";}' % (share, io, c)
                                      for io, c in zip(ios[k:k + 40], chans[k:k + 40])) + "}")
            b.write('{EDIT SHARE(%d){Active=1;}}' % share)
            units.append(unit)
            marks.append(ios[0])
        for io in marks:
            tvsys.wait_until(lambda: rows(b, "IOCHANNEL{i=%d;Value;}" % io)[0]["Value"] == 0.25, 60, "first import")

        def received(unit):
            return int(rows(b, "IOUNIT{i=%d;ReceiveOk;}" % unit)[0]["ReceiveOk"])

        before = [received(u) for u in units]
        t0 = time.monotonic()
        time.sleep(window)
        after = [received(u) for u in units]
        elapsed = time.monotonic() - t0
        # The delay from a change on the exporting side to its arrival, both forms at once.
        waits = {form: [] for form, _, _ in FORMS}
        phase = random.Random(7)
        for n in range(delays):
            # A change at a random point of the fetch interval, not just after the last arrival.
            time.sleep(phase.uniform(0, 1))
            value = 1000.5 + n
            a.write('{EDIT CHANNEL(%d){Value=%g;}}' % (chans[0], value))
            t = time.monotonic()
            pending = dict(zip((f for f, _, _ in FORMS), marks))
            while pending:
                assert time.monotonic() - t < 30, "no import of %g" % value
                for form, io in list(pending.items()):
                    if rows(b, "IOCHANNEL{i=%d;Value;}" % io)[0]["Value"] == value:
                        waits[form].append((time.monotonic() - t) * 1e3)
                        del pending[form]
                time.sleep(0.02)
        for (form, _, _), unit, b0, b1 in zip(FORMS, units, before, after):
            print("%s: %d good receptions of %d values in %.1f s; change to arrival, ms %s"
                  % (form, b1 - b0, PER_SHARE, elapsed, spread(waits[form])))
            print("RATE share_import%s | values per second imported by a share fetching every second, "
                  "%d values a fetch | %.0f" % (form, PER_SHARE, (b1 - b0) * PER_SHARE / elapsed), flush=True)
    finally:
        if server:
            tvsys.stop(server)
        for p in programs:
            p.stop()
        for r in roots:
            shutil.rmtree(r, ignore_errors=True)


if __name__ == "__main__":
    main()
