#!/usr/bin/env python3
"""Latency of a REST GET of the whole channel collection over HTTPS: the release torvane_main with
4096 channels (the type's capacity), lighttpd with its TLS port and rest_api_fcgi, in a throw-away
root. A bounded run: a fixed number of sequential requests, then wrk for a fixed time when present.
Usage: bench/rest_channels.py [requests] [wrk-seconds]   (builds the release programs first)"""
import http.client
import os
import shutil
import ssl
import statistics
import subprocess
import sys
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
BIN = os.path.join(TOP, "build", "release", "bin")
os.environ["TV_BIN_DIR"] = BIN
sys.path.insert(0, os.path.join(TOP, "tests", "system"))
import tvsys  # noqa: E402

CHANNELS = 4096
KEY = "Dacc" + "b" * 27 + "Q"  # user 3 (config)


def main():
    requests = int(sys.argv[1]) if len(sys.argv) > 1 else 30
    wrk_seconds = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    subprocess.run(["cmake", "--preset", "release"], cwd=TOP, check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "torvane_main", "torvane_mail",
                    "rest_api_fcgi"], cwd=TOP, check=True, stdout=subprocess.DEVNULL)
    port, tls_port = tvsys.free_port(), tvsys.free_port()
    root = tvsys.make_root(dict(os.environ, TV_WEB_PORT=str(port), TV_WEB_TLS_PORT=str(tls_port)))
    main_prog = server = None
    try:
        main_prog = tvsys.Controller(root)
        main_prog.wait_ready()
        admin = main_prog.login("config", "tv-config")
        assert main_prog.request(6, '{EDIT USER(3){ApiKey="%s";}}' % KEY, credential=admin).status == 200
        made = 0
        while made < CHANNELS:
            n = min(120, CHANNELS - made)  # one request stays below 10240 bytes
            text = "{" + "".join('NEW CHANNEL{AppIndex=1;Unit="kW";Value=%d.25;MOAllowed=1;}' % (made + i)
                                 for i in range(n)) + "}"
            r = main_prog.request(6, text, credential=admin, timeout=120)
            assert r.status == 200 and '"ExecErrors" : 0' in r.text, r
            made += n
        env = dict(os.environ, TORVANE_ROOT=root)
        env.pop("TORVANE_LOG_STDOUT", None)
        server = subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-m", os.path.join(root, "usr/local/lib/lighttpd"), "-f",
                                   os.path.join(root, "usr/local/etc/lighttpd/lighttpd.conf")],
                                  env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        import socket
        tvsys.wait_until(lambda: tvsys.connects(socket.AF_INET, ("127.0.0.1", tls_port)), 20, "lighttpd", server)
        ctx = ssl.create_default_context(cafile=os.path.join(root, "usr/local/etc/cert/web.crt"))
        times, size = [], 0
        for _ in range(requests):
            conn = http.client.HTTPSConnection("127.0.0.1", tls_port, context=ctx, timeout=120)
            t0 = time.perf_counter()
            conn.request("GET", "/api/v1/channel", headers={"Vando-Api-Key": KEY})
            r = conn.getresponse()
            body = r.read()
            times.append(time.perf_counter() - t0)
            conn.close()
            assert r.status == 200, (r.status, body[:200])
            size = len(body)
        times.sort()
        print("GET /api/v1/channel, %d channels, %d bytes, %d requests (new TLS connection each):"
              % (CHANNELS, size, requests))
        print("  min %.1f ms  median %.1f ms  p90 %.1f ms  max %.1f ms"
              % (times[0] * 1e3, statistics.median(times) * 1e3, times[int(0.9 * (len(times) - 1))] * 1e3,
                 times[-1] * 1e3))
        if shutil.which("wrk") and wrk_seconds > 0:
            subprocess.run(["wrk", "-t1", "-c1", "-d%ds" % wrk_seconds, "--latency", "-H", "Vando-Api-Key: " + KEY,
                            "https://127.0.0.1:%d/api/v1/channel" % tls_port], timeout=wrk_seconds + 60)
    finally:
        if server:
            tvsys.stop(server)
        if main_prog:
            main_prog.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
