#!/usr/bin/python3
"""Requests per second over the parameter-bank socket of the real main program.

Starts torvane_main (release build) in a throw-away root beside the simulated board, logs in as the
factory config user, fills the registry (1024 entries, each with a number kept in memory and a text
kept only in the database) and runs tv_pbload - a compiled client, one connection per request as
every client of the bank does, one request at a time - for each case below. Prints one line per
figure:

    RATE pb_<case> | <method> | <requests/s>

    bench/pb_reads.py [--bin build/release/bin] [--seconds 3]
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
ENTRIES = 1024  # the registry's capacity

# (name, request type, text with %(i)d for one entry, what it measures)
CASES = [
    ("read_one_memory", 1, "REGISTRY{i=%(i)d;Name;FloatValue;}", "one entry, columns held in memory"),
    ("read_one_database", 1, "REGISTRY{i=%(i)d;Name;StrValue;}", "one entry, a column read through the reply thread"),
    ("read_all_memory", 1, "REGISTRY{i>0;Name;FloatValue;}", "%d entries, columns held in memory" % ENTRIES),
    ("read_all_database", 1, "REGISTRY{i>0;Name;StrValue;}",
     "%d entries, a column read through the reply thread" % ENTRIES),
    ("write_one", 6, "{EDIT REGISTRY(%(i)d){FloatValue=1.5;}}", "one EDIT of an entry's number"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(SRC, "build", "release", "bin"))
    ap.add_argument("--seconds", type=float, default=3.0)
    args = ap.parse_args()
    os.environ["TV_BIN_DIR"] = os.path.abspath(args.bin)
    os.environ.setdefault("TV_SOURCE_DIR", SRC)
    os.environ.setdefault("TORVANE_RT", "0")
    sys.path.insert(0, os.path.join(SRC, "tests", "system"))
    import tvsys  # noqa: E402 - needs TV_BIN_DIR first

    bench = tvsys.Bench()
    try:
        for k in range(0, ENTRIES, 64):
            items = ['NEW REGISTRY{Name="r%d";FloatValue=%d;StrValue="text of entry %d";}' % (n, n, n)
                     for n in range(k, k + 64)]
            assert bench.codes("{%s}" % "".join(items)) == [0] * 64
        index = sorted(r["i"] for r in bench.read("REGISTRY{i>0;}"))[ENTRIES // 2]
        for name, kind, text, what in CASES:
            run = subprocess.run([os.path.join(args.bin, "tv_pbload"), "%g" % args.seconds, "1", bench.sid,
                                  text % {"i": index}, str(kind)], capture_output=True, text=True,
                                 timeout=args.seconds + 60, env=dict(os.environ, TORVANE_ROOT=bench.root))
            if run.returncode != 0:
                sys.exit("tv_pbload failed: %s%s" % (run.stdout, run.stderr))
            rate = float(run.stdout.split()[1])
            print("RATE pb_%s | %s, tv_pbload (compiled client, one connection per request, one at a time) "
                  "against torvane_main over %g s | %.0f requests/s" % (name, what, args.seconds, rate), flush=True)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
