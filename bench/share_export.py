#!/usr/bin/env python3
"""Exported values per second: the release torvane_main with an export share of 512 channel values
(the SHAREREF capacity), fetched over HTTP through lighttpd and the share gateway by a sequential
client for a fixed number of requests, in each representation. Prints the latency of one fetch
(min / median / max) and the values per second of the median.
Usage: bench/share_export.py [requests]   (builds the release programs first)"""
import http.client
import os
import shutil
import socket
import statistics
import subprocess
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BIN = os.path.join(TOP, "build", "release", "bin")
os.environ["TV_BIN_DIR"] = BIN
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
import tvsys  # noqa: E402

VALUES = 512  # two shares of 256: the SHAREREF capacity split between the two forms


def main():
    requests = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    subprocess.run(["cmake", "--preset", "release"], cwd=TOP, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "torvane_main", "torvane_mail",
                    "torvane_share_fcgi", "mod_torvane_auth", "torvane_fcgi"], cwd=TOP, check=True,
                   stdout=subprocess.DEVNULL)
    port, tls_port = tvsys.free_port(), tvsys.free_port()
    root = tvsys.make_root(dict(os.environ, TV_WEB_PORT=str(port), TV_WEB_TLS_PORT=str(tls_port)))
    main_prog = server = None
    try:
        main_prog = tvsys.Controller(root)
        main_prog.wait_ready()
        admin = main_prog.login("config", "tv-config")

        def write(text):
            r = main_prog.request(6, text, credential=admin, timeout=120)
            assert r.status == 200 and '"ExecErrors" : 0' in r.text, r
            return r.text

        text_share = 1 if '"i" : 1' in write('{NEW SHARE{Path="/share/bench.txt";Active=1;Name="Bench";}}') else None
        write('{NEW SHARE{Path="/share/bench.json";Service="SenMLREST";Active=1;Name="Bench";}}')
        assert text_share == 1
        made = 0
        while made < VALUES // 2:
            n = min(60, VALUES // 2 - made)
            write("{" + "".join('NEW CHANNEL{AppIndex=1;Unit="kW";Value=%d.25;}' % (made + i) for i in range(n)) + "}")
            made += n
        for share in (1, 2):
            for first in range(1, VALUES // 2 + 1, 40):
                write("{" + "".join('NEW SHAREREF{ShareIndex=%d;Type=1;RefId=%d;Name="Value%d";}' % (share, c, c)
                                    for c in range(first, min(first + 40, VALUES // 2 + 1))) + "}")
        server = tvsys.start_lighttpd(root, port)
        for path in ("/share/bench.txt", "/share/bench.json"):
            times = []
            for _ in range(requests):
                t0 = time.perf_counter()
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
                conn.request("GET", path)
                r = conn.getresponse()
                body = r.read()
                conn.close()
                times.append(time.perf_counter() - t0)
                assert r.status == 200 and body.count(b"Value") == VALUES // 2, (r.status, body[:200])
            med = statistics.median(times)
            print("%s: %d values per fetch, ms min %.2f / median %.2f / max %.2f" %
                  (path, VALUES // 2, min(times) * 1e3, med * 1e3, max(times) * 1e3))
            print("RATE share_export%s | values per second, sequential fetches of %d values | %.0f" %
                  (os.path.splitext(path)[1], VALUES // 2, VALUES // 2 / med), flush=True)
    finally:
        if server:
            tvsys.stop(server)
        if main_prog:
            main_prog.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
