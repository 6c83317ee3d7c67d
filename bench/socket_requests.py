#!/usr/bin/python3
"""Requests per second over the parameter-bank socket of a real main program.

Starts torvane_main (default: the release build) in a throw-away root beside the simulated board,
logs in as the factory config user and then, one connection per request as every client does,
measures:
  - writes: one EDIT of a registry entry per request;
  - reads from memory: one registry entry, columns kept in memory;
  - reads through the reply thread: the same entry with its database-only text.

Run it by hand:  bench/socket_requests.py [--bin build/release/bin] [--seconds 5]
"""

import argparse
import os
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)


def rate(name, seconds, send):
    """Runs send() for the given time; prints and returns requests per second."""
    send()  # warm-up
    n = 0
    t0 = time.perf_counter()
    while True:
        send()
        n += 1
        elapsed = time.perf_counter() - t0
        if elapsed >= seconds:
            break
    per_second = n / elapsed
    print("%-34s %8.0f requests/s  (%d in %.2f s, %.3f ms each)" % (name, per_second, n, elapsed,
                                                                     1000 * elapsed / n))
    return per_second


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(SRC, "build", "release", "bin"),
                    help="folder with torvane_main (default: the release build)")
    ap.add_argument("--seconds", type=float, default=5.0, help="time per measurement")
    ap.add_argument("--no-board", action="store_true", help="run without the simulated board")
    args = ap.parse_args()

    os.environ["TV_BIN_DIR"] = os.path.abspath(args.bin)
    os.environ.setdefault("TV_SOURCE_DIR", SRC)
    sys.path.insert(0, os.path.join(SRC, "tests", "system"))
    import tvsys  # noqa: E402 - needs TV_BIN_DIR first

    root = tvsys.make_root()
    ctl = tvsys.Controller(root, board=not args.no_board)
    try:
        print("starting %s ..." % tvsys.MAIN, flush=True)
        ctl.wait_ready()
        sid = ctl.login("config", "tv-config")
        r = ctl.request(6, '{NEW REGISTRY{Name="bench";FloatValue=0;StrValue="text";}}', credential=sid)
        assert r.status == 200 and '"Code" :  0' in r.text, r
        index = int(r.text.split('"i" : ')[1].split()[0])

        counter = [0]

        def edit():
            counter[0] += 1
            r = ctl.request(6, "{EDIT REGISTRY(%d){FloatValue=%d;}}" % (index, counter[0]), credential=sid)
            assert r.status == 200 and '"ExecErrors" : 0' in r.text, r

        def read_memory():
            r = ctl.request(1, "REGISTRY{i=%d;Name;FloatValue;Type;}" % index, credential=sid)
            assert r.status == 200, r

        def read_database():
            r = ctl.request(1, "REGISTRY{i=%d;Name;StrValue;}" % index, credential=sid)
            assert r.status == 200, r

        rate("write (one registry EDIT)", args.seconds, edit)
        rate("read (from memory)", args.seconds, read_memory)
        rate("read (through the reply thread)", args.seconds, read_database)
    finally:
        ctl.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
