#!/usr/bin/python3
"""The one-second cycle of torvane_main (release build) at a plant's size, built through the
parameter-bank socket: 511 applications, each a PI step over 8 channels, in a chain (each one's
input from the one before), every set point from an input IO channel of the board, and the first
outputs to output IO channels of the board: 1028 connections. With --connections N more
channel-to-channel connections between neighbouring applications are added up to N (at most the
table's 4096). Then, for --seconds (30), the CPU time of the appmotor thread and of the whole
process each second (from /proc/PID/task/*/schedstat); prints min/median/max in ms per second.

Usage: bench/tick_plant.py [--connections N] [--seconds S]   (TV_BIN_DIR: default build/release/bin)
"""

import argparse
import glob
import os
import re
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
os.environ.setdefault("TV_SOURCE_DIR", SRC)
os.environ.setdefault("TV_BIN_DIR", os.path.join(SRC, "build", "release", "bin"))
os.environ.setdefault("TORVANE_RT", "0")
sys.path.insert(0, os.path.join(SRC, "tests", "system"))
import tvsys  # noqa: E402

APPS = 511
PI = """APPLICATION PiStep
INPUTS
  In;
  Sp;
OUTPUTS
  Out;
CHANNELS
  Err;
  Acc;
  Kp;
  Ki;
  Lim;
ROUTINE Main
BEGIN
  Err <- Sp - In;
  Acc <- Acc + Ki * Err;
  IF Acc > Lim THEN
    Acc <- Lim;
  ENDIF;
  Out <- Kp * Err + Acc;
END;
END APPLICATION;
"""
# The channels of one application a later connection may feed (targets are unique), in order.
EXTRA_TARGETS = ["Err", "Acc", "Kp", "Ki", "Lim"]


def batched(bench, items, size=64):
    """Writes the items (VERB TYPE{...} texts) in requests of size items; every code must be 0."""
    for k in range(0, len(items), size):
        got = bench.codes("{%s}" % "".join(items[k:k + size]))
        assert got == [0] * len(items[k:k + size]), got


def note(text):
    print("%s %s" % (time.strftime("%H:%M:%S"), text), file=sys.stderr, flush=True)


def build(bench, connections):
    note("building")
    res = bench.upload("pi.ups", PI, 0)
    batched(bench, ['NEW APPLICATION{ParentApp=1;ScriptType=1;Name="PI";Identifier="PI%d";ScriptFileRes=%d;}'
                    % (n, res) for n in range(APPS)])
    apps = sorted(r["i"] for r in bench.read("APPLICATION{ParentApp=1;i>0;}"))
    assert len(apps) == APPS, len(apps)
    note("applications made")
    batched(bench, ['CMD APPLICATION(%d){Cmd="PARSE_AUTO";}' % a for a in apps], 16)
    note("applications compiled")
    chans = {}
    for r in bench.read("CHANNEL{i>0;AppIndex;Identifier;}"):
        chans[(r["AppIndex"], r["Identifier"])] = r["i"]
    io = bench.read("IOCHANNEL{ParentIOUnit=1;i>0;Direction;}")
    inputs = [r["i"] for r in io if r["Direction"] == 1]
    outputs = [r["i"] for r in io if r["Direction"] == 0]
    con = "NEW CONNECTION{SourceType=%d;SourceIndex=%d;TargetType=%d;TargetIndex=%d;}"
    items = []
    for k, a in enumerate(apps):
        items.append(con % (7, inputs[k % len(inputs)], 1, chans[(a, "Sp")]))
        if k:
            items.append(con % (1, chans[(apps[k - 1], "Out")], 1, chans[(a, "In")]))
    for k in range(1028 - len(items)):
        items.append(con % (1, chans[(apps[k], "Out")], 7, outputs[k % len(outputs)]))
    for name in EXTRA_TARGETS:
        for k in range(1, APPS):
            if len(items) >= connections:
                break
            items.append(con % (1, chans[(apps[k - 1], name)], 1, chans[(apps[k], name)]))
    batched(bench, items)
    note("connections made")
    batched(bench, ['CMD APPLICATION(%d){Cmd="RUN";}' % a for a in apps])
    return len(items)


def cpu_ns(pid):
    """(appmotor thread's, whole process's) time on a CPU so far, in ns."""
    app = total = 0
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            with open(task + "/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(task + "/comm") as f:
                name = f.read().strip()
        except OSError:
            continue
        total += ns
        if name == "appmotor":
            app += ns
    return app, total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--connections", type=int, default=1028)
    ap.add_argument("--seconds", type=int, default=30)
    args = ap.parse_args()
    bench = tvsys.Bench()
    try:
        made = build(bench, min(args.connections, 4096))
        time.sleep(5)  # the compile and the first seconds settle
        pid = bench.c.proc.pid
        app_ms, total_ms = [], []
        last, t0 = cpu_ns(pid), time.monotonic()
        for k in range(1, args.seconds + 1):
            time.sleep(max(0.0, t0 + k - time.monotonic()))
            now = cpu_ns(pid)
            app_ms.append((now[0] - last[0]) / 1e6)
            total_ms.append((now[1] - last[1]) / 1e6)
            last = now
        load = open("/proc/loadavg").read().split()[0]
        for name, v in (("appmotor thread", app_ms), ("whole process", total_ms)):
            print("TICK %s: %d connections, %d apps, CPU ms/s over %d s: min %.2f median %.2f mean %.2f max %.2f "
                  "(schedstat per second, load %s)" % (name, made, APPS, len(v), min(v), statistics.median(v),
                                                       statistics.mean(v), max(v), load))
    finally:
        bench.close()


if __name__ == "__main__":
    main()
