#!/usr/bin/python3
"""One-row reads over the parameter-bank socket against a bare ping-pong server, as paired ratios.

Starts torvane_main (default: the release build) in a throw-away root beside the simulated board,
logs in as the factory config user, makes one registry entry and hands the socket, the session and
the read "REGISTRY{i=N;Name;}" to socket_pingpong, which measures interleaved pairs against its own
bare server with the same framing and prints min/median/max of rate(real)/rate(bare).

Run it by hand:  bench/socket_pingpong.py [--bin build/release/bin] [--rounds 30] [--requests 2000]
"""

import argparse
import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(SRC, "build", "release", "bin"),
                    help="folder with torvane_main and socket_pingpong (default: the release build)")
    ap.add_argument("--rounds", type=int, default=30, help="interleaved pairs")
    ap.add_argument("--requests", type=int, default=2000, help="requests per side and pair")
    ap.add_argument("--hold", action="store_true",
                    help="print the socket, session and request, and wait for Enter before stopping "
                         "(to measure the running program by other means, such as strace)")
    args = ap.parse_args()

    os.environ["TV_BIN_DIR"] = os.path.abspath(args.bin)
    os.environ.setdefault("TV_SOURCE_DIR", SRC)
    sys.path.insert(0, os.path.join(SRC, "tests", "system"))
    import tvsys  # noqa: E402 - needs TV_BIN_DIR first

    root = tvsys.make_root()
    ctl = tvsys.Controller(root)
    try:
        ctl.wait_ready()
        sid = ctl.login("config", "tv-config")
        r = ctl.request(6, '{NEW REGISTRY{Name="bench";FloatValue=0;StrValue="text";}}', credential=sid)
        assert r.status == 200 and '"Code" :  0' in r.text, r
        index = int(r.text.split('"i" : ')[1].split()[0])
        read = "REGISTRY{i=%d;Name;}" % index
        if args.hold:
            print("pid %d socket %s session %s request %s" % (ctl.proc.pid, ctl.path, sid, read), flush=True)
            input()
            return
        subprocess.run([os.path.join(args.bin, "socket_pingpong"), ctl.path, sid, read, str(args.rounds),
                        str(args.requests)], check=True)
    finally:
        ctl.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
