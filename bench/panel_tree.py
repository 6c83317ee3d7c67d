#!/usr/bin/python3
"""The operator panel's full menu-tree build over the largest plant of bench/tick_plant.py (its
builder, with every connection the plant takes), with the simulated panel (tools/panelsim) on the
panel line: what the panel shows of that plant is one visible summary for each of the first 256
applications (the summary table's size) holding 4096 summary rows in all (the row table's size):
every channel of its application as a value and as a set point, and for the first 128 the alarm and
the weekly schedule (with its rule and create-rule lines) in place of two set points.

Method: after the first full tree is in use, --builds times (default 7): rename one summary through
the parameter-bank socket (the change marks the menus dirty, so the build thread starts at once),
then ask the panel for its status record (0xFF00) through panelsim's control socket until the menu
version changes: the wall time from the edit's answer to the switch, resolved to about one status
read. Between builds the script waits 5 s (the build thread rests 3 s after a switch). Alongside, the
CPU time of the build thread and of the application-motor thread (/proc/PID/task/*/schedstat) over
each build, the status poll's answer time as panelsim measures it on the line (its 0.5 s poll, during
the builds and at rest), and the answer time of a read of one channel entry of the tree (a value the
serial thread fetches from the parameter bank). Everything is held against the one-second tick and
the panel's reply deadline (3 s less 20 ms).

The motor's CPU is also taken second by second (by the monotonic clock), during the builds and in
the rests between them, beside the count of missed ticks ("Missed a TickEvent" in the log): the
build's requests may cost the motor at most 50 ms in any second, and the tick must not slip.

Prints two SPAN lines (wall and CPU time of one job in the running controller) and a TICK line (the
motor's CPU per second during builds and at rest) with the load average.
Usage: bench/panel_tree.py [--builds N] (TV_BIN_DIR: default build/release/bin)
"""

import argparse
import json
import os
import statistics
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tick_plant  # noqa: E402  (sets the environment and the path of tvsys)
from tick_plant import Stopper, batched, note, tvsys  # noqa: E402
from tvsys.panel import PanelSim  # noqa: E402

SUMMARIES = 256


def panel_pages(bench):
    """One visible summary per application of the first 256, with its rows; the number of rows."""
    apps = sorted(r["i"] for r in bench.read("APPLICATION{ParentApp=1;i>0;}"))
    chans = {}
    for r in bench.read("CHANNEL{i>0;AppIndex;}"):
        chans.setdefault(r["AppIndex"], []).append(r["i"])
    alarms = {r["AppIndex"]: r["i"] for r in bench.read("ALARM{i>0;AppIndex;}")}
    scheds = {r["AppIndex"]: r["i"] for r in bench.read("TIMESCHEDULE{i>0;AppIndex;}")}
    batched(bench, ['NEW SUMMARY{AppIndex=%d;Identifier="P%d";Visible=1;Name="Page %d";}' % (a, k, k)
                    for k, a in enumerate(apps[:SUMMARIES])])
    sums = {r["AppIndex"]: r["i"] for r in bench.read("SUMMARY{i>0;AppIndex;}")}
    rows = []
    for k, a in enumerate(apps[:SUMMARIES]):
        own = sorted(chans[a])
        # A page shows only its own application's resources: each channel as a value and as a set
        # point, the alarm and the schedule in place of two set points where the application has them.
        mine = [(1, c) for c in own] + [(2, c) for c in own]
        if a in alarms and a in scheds:
            mine = mine[:-2] + [(3, alarms[a]), (5, scheds[a])]
        rows += ["NEW SUMMARYROW{ParentSum=%d;RowNr=%d;ResType=%d;ResIndex=%d;}" % (sums[a], n + 1, t, i)
                 for n, (t, i) in enumerate(mine)]
    batched(bench, rows)
    return len(rows)


def thread_ms(pid, name):
    return tick_plant.cpu_ns(pid).get(name, 0) / 1e6


def stats(v):
    if not v:
        return "none"
    return "min %.1f median %.1f max %.1f" % (min(v), statistics.median(v), max(v))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--builds", type=int, default=7)
    args = ap.parse_args()
    port = tvsys.free_port()
    root = tvsys.make_root(dict(os.environ, TV_WEB_PORT=str(port), TV_BIN_DIR=tvsys.BIN))
    os.environ["TORVANE_WEB_PORT"] = str(port)
    bench = tvsys.Bench(start=False, root=root)
    bench.peers.append(tvsys.ZebSim(root))
    bench.peers.append(Stopper(tvsys.start_lighttpd(root, port)))
    sim = PanelSim(root, ["--interval", "0.5"], timeout=600)
    bench.peers.append(sim)
    bench.start()
    try:
        made = tick_plant.build(bench, 4096)
        rows = panel_pages(bench)
        note("panel pages made: %d rows" % rows)
        pid = bench.c.proc.pid

        def version():
            return sim.cmd("status")["menu_version"]

        def full_tree():
            top = sim.cmd("menu 1")
            return top if sum(1 for e in top if e.get("strings", [""])[0] == "PI") == SUMMARIES else None
        top = tvsys.wait(full_tree, 900, 1.0)
        note("first full tree in use")
        # The tree's size, read by the panel: the applications, their pages, the rows of each page and
        # the lines of each schedule (end entries not counted).
        nodes = len(top)
        first_row = None
        v_walk = version()
        kinds = {}
        for app in [e for e in top if e.get("strings", [""])[0] == "PI"]:
            assert app["type"] == 9 and app["first_register"] > 0, app  # every list is in the table
            pages = [e for e in sim.cmd("menu %d" % app["first_register"]) if "type" in e]
            nodes += len(pages)
            for p in pages:
                assert p["type"] == 20 and p["first_register"] > 0, p
                lines = [e for e in sim.cmd("menu %d" % p["first_register"]) if "type" in e]
                nodes += len(lines)
                for e in lines:
                    kinds[e["type"]] = kinds.get(e["type"], 0) + 1
                    if e["type"] == 5:  # a schedule's lines
                        nodes += len(sim.cmd("menu %d" % e["first_register"]))
                first_row = first_row or next((e["register"] for e in lines if e.get("type") == 1), None)
        assert version() == v_walk, "the tree was rebuilt during the walk"
        note("tree walked: %d entries; page lines by item type %s" % (nodes, json.dumps(kinds, sort_keys=True)))

        walls, build_cpu, motor_cpu, motor_rest, reads, rest_polls, build_polls = [], [], [], [], [], [], []

        def polls_since(before):
            st = sim.cmd("stats")
            return st["poll_ms"][-max(0, min(200, st["polls"] - before["polls"])):] if st["polls"] > before["polls"] \
                else [], st
        summary = bench.read('SUMMARY{Identifier="P0";i;}')[0]["i"]
        unasked = 0  # switches nobody asked for during the rests (none expected)
        def motor_seconds(until):
            """The motor's CPU ms in each second (by the monotonic clock) while until() is false."""
            out, t, c = [], time.monotonic(), thread_ms(pid, "appmotor")
            while not until():
                time.sleep(0.05)
                now = time.monotonic()
                if now - t >= 1.0:
                    cpu = thread_ms(pid, "appmotor")
                    out.append((cpu - c) / (now - t))
                    t, c = now, cpu
            return out

        def missed():
            return sum(1 for line in list(bench.c.log) if "Missed a TickEvent" in line)
        missed_rest, missed_build = 0, 0
        rest_seconds, build_seconds = [], []
        for k in range(args.builds):
            v_rest, st, t_rest, cpu_rest = version(), sim.cmd("stats"), time.monotonic(), thread_ms(pid, "appmotor")
            m0 = missed()
            t_end = t_rest + 5
            rest_seconds += motor_seconds(lambda: time.monotonic() >= t_end)
            motor_rest.append((thread_ms(pid, "appmotor") - cpu_rest) / (time.monotonic() - t_rest))
            missed_rest += missed() - m0
            got, st = polls_since(st)
            rest_polls += got
            t = time.monotonic()
            assert sim.cmd("read %d" % first_row)["type"] == 1
            reads.append((time.monotonic() - t) * 1000)
            v0 = version()
            unasked += v0 - v_rest
            m0 = missed()
            cpu0 = (thread_ms(pid, "opmenu_build"), thread_ms(pid, "appmotor"))
            assert bench.codes('{EDIT SUMMARY(%d){Name="Page 0 (%d)";}}' % (summary, k)) == [0]
            t0 = time.monotonic()

            def switched():
                assert time.monotonic() - t0 < 600, "no switch within 600 s"
                return version() != v0
            build_seconds += motor_seconds(switched)
            walls.append((time.monotonic() - t0) * 1000)
            build_cpu.append(thread_ms(pid, "opmenu_build") - cpu0[0])
            motor_cpu.append((thread_ms(pid, "appmotor") - cpu0[1]) / (walls[-1] / 1000))
            missed_build += missed() - m0
            got, st = polls_since(st)
            build_polls += got
            note("build %d: %.0f ms, motor CPU ms in its seconds: %s" % (
                k + 1, walls[-1], " ".join("%.1f" % x for x in build_seconds[-30:])))
        load = open("/proc/loadavg").read().split()[0]
        plant = "%d connections, 511 apps, %d panel pages, %d rows, %d tree entries" % (made, SUMMARIES, rows, nodes)
        print("SPAN panel tree build: %s, %d builds: wall ms from the change to the switch %s; build thread "
              "CPU ms %s; appmotor CPU ms/s during a build %s, at rest %s (tick budget 1000 ms/s; %d unasked "
              "switches; load %s)"
              % (plant, len(walls), stats(walls), stats(build_cpu), stats(motor_cpu), stats(motor_rest), unasked, load))
        print("SPAN panel answers: status poll 0xFF00 over the line, ms: at rest %s, during builds %s; a channel "
              "entry read through the control socket, ms: %s (reply deadline 2980 ms; load %s)"
              % (stats(rest_polls), stats(build_polls), stats(reads), load), flush=True)
        print("TICK panel tree build, appmotor CPU ms in each second: during builds %s (%d seconds), at rest %s "
              "(%d seconds); missed ticks during builds %d, at rest %d (budget of the build's requests 50 ms/s; "
              "load %s)" % (stats(build_seconds), len(build_seconds), stats(rest_seconds), len(rest_seconds),
                            missed_build, missed_rest, load), flush=True)
    finally:
        bench.close()


if __name__ == "__main__":
    main()
