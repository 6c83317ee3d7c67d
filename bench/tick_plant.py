#!/usr/bin/python3
"""The one-second cycle of torvane_main (release build) at a plant's size, built through the
parameter-bank socket beside the simulated board, the expansion-bus simulator and lighttpd: 511
applications, each a PI step over 8 channels (4088 channels), in a chain (each one's input from the
one before), every set point from an input IO channel of the board and the first outputs to output
IO channels of the board: 1028 connections; 128 alarms on the applications' errors, 128 weekly
schedules with one rule each, 1024 channels logged every second. With --connections N more
channel-to-channel connections between neighbouring applications are added up to N (at most 3578
here: see EXTRA_TARGETS). Then, for --seconds (30), the CPU time of the appmotor thread and of
the whole process each second (from /proc/PID/task/*/schedstat); prints min/median/mean/max in ms
per second, one TICK line each, with the load average at the end of the run. Counted are the
threads of torvane_main only: not the peers (board and expansion-bus simulators, lighttpd), nor
the short-lived commands the controller starts (their time is their own process's), nor the service
process and the syslog daemon the board runs beside the controller (the daemon started for the run
when none listens). --threads
adds each thread's figures and how often it went to sleep of its own accord per second.

A third TICK line, the wake floor, is read in the same seconds from bench/wake_floor.cpp run beside
the controller: one thread for each of the controller's threads that went to sleep in the 5 s
before the measurement, each waking as often as that one did and doing nothing else. It is what
the controller's wake-ups alone cost on this machine (timer wake-ups only: the controller's threads
also wake each other, which costs the waking side too).

Every run measures the steady tick: it waits --settle seconds (default 65) after the start, or
after the build of the plant, so that neither the build's aftermath nor the first minute's debug
lines (let through until their call site's hourly limit) are measured. With --root DIR the plant
is built there once and reused by later runs (the controller restarts on it).

Usage: bench/tick_plant.py [--connections N] [--seconds S] [--threads] [--series] [--root DIR [--settle S]]
       (TV_BIN_DIR: default build/release/bin)
"""

import argparse
import glob
import os
import statistics
import subprocess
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
ALARMS = 128
SCHEDULES = 128
LOGGED = 1024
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
# The channels of one application a later connection may feed, in order. A channel takes one
# connection at most and an application's outputs take none, so with the In and Sp channels fed
# already the plant tops out at 3578 connections (the channel table is full at 4096 channels, the
# connection table would hold 4096).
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
    # Alarms on the first applications' errors, each with its limit, hysteresis and priority;
    # some of them go on and off as the chain settles.
    batched(bench, ["NEW ALARM{AppIndex=%d;ParentChn=%d;CondType=0;Limit1=%d;Hysteresis=0.5;AlarmType=1;"
                    "AlarmPrio=3;}" % (a, chans[(a, "Err")], k % 8) for k, a in enumerate(apps[:ALARMS])])
    note("alarms made")
    # One weekly schedule per application of the first ones, each with one rule, switched on.
    batched(bench, ['NEW TIMESCHEDULE{AppIndex=%d;Name="S%d";}' % (a, k)
                    for k, a in enumerate(apps[:SCHEDULES])])
    scheds = sorted(r["i"] for r in bench.read("TIMESCHEDULE{i>0;}"))
    assert len(scheds) == SCHEDULES, len(scheds)
    batched(bench, ['NEW SCHEDULERULE{ParentSchedule=%d;Type=1;Activate=1;StartTime="06:00:00";'
                    'EndTime="18:00:00";WeekDays=31;}' % s for s in scheds])
    batched(bench, ["EDIT TIMESCHEDULE(%d){Activate=1;}" % s for s in scheds])
    note("schedules made")
    # Every value logged once a second: the outputs, errors and sums of the first applications.
    logged = [chans[(a, name)] for name in ("Out", "Err", "Acc") for a in apps][:LOGGED]
    batched(bench, ["NEW LOGVALUE{ParentChn=%d;Type=0;Interval=1;Offset=0;}" % c for c in logged])
    note("logged values made")
    batched(bench, ['CMD APPLICATION(%d){Cmd="RUN";}' % a for a in apps])
    return len(items)


def sleeps(task):
    """How often the thread (its /proc/PID/task/TID folder) went to sleep of its own accord so far."""
    with open(task + "/status") as f:
        for row in f:
            if row.startswith("voluntary_ctxt_switches:"):
                return int(row.split()[1])
    return 0


def cpu_ns(pid, wakeups=None):
    """Time on a CPU so far, in ns, per thread name (threads of one name added up); with a dict
    for wakeups, also each name's count of times it went to sleep of its own accord."""
    per = {}
    for task in glob.glob("/proc/%d/task/*" % pid):
        try:
            with open(task + "/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(task + "/comm") as f:
                name = f.read().strip()
            if wakeups is not None:
                wakeups[name] = wakeups.get(name, 0) + sleeps(task)
        except OSError:
            continue  # a thread that ended between the listing and the read
        per[name] = per.get(name, 0) + ns
    return per


def sleep_rates(pid, seconds):
    """Each thread's sleeps of its own accord per second over a window of the given seconds,
    highest first (threads that did not sleep left out)."""
    def counts():
        got = {}
        for task in glob.glob("/proc/%d/task/*" % pid):
            try:
                got[task] = sleeps(task)
            except OSError:
                continue  # a thread that ended between the listing and the read
        return got
    before = counts()
    time.sleep(seconds)
    after = counts()
    return sorted(((after[t] - before[t]) / seconds for t in after if after[t] > before.get(t, after[t])),
                  reverse=True)


def wake_floor(rates):
    """bench/wake_floor.cpp with one thread per rate: what waking up that often costs here."""
    return subprocess.Popen([os.path.join(tvsys.BIN, "wake_floor")] + ["%.3f" % r for r in rates],
                            stdout=subprocess.DEVNULL)


def measure(pid, seconds, floor_pid):
    """CPU ms per second of each thread name and of the whole process, one figure per second;
    each thread name's sleeps per second over the whole run; and the floor process's CPU ms per
    second, read in the same moments."""
    per, total, floor = {}, [], []
    woke0 = {}
    last, t0 = cpu_ns(pid, woke0), time.monotonic()
    floor_last = sum(cpu_ns(floor_pid).values())
    woke1 = {}
    for k in range(1, seconds + 1):
        time.sleep(max(0.0, t0 + k - time.monotonic()))
        now = cpu_ns(pid, woke1 if k == seconds else None)
        floor_now = sum(cpu_ns(floor_pid).values())
        for name in set(now) | set(last):
            per.setdefault(name, []).append((now.get(name, 0) - last.get(name, 0)) / 1e6)
        total.append((sum(now.values()) - sum(last.values())) / 1e6)
        floor.append((floor_now - floor_last) / 1e6)
        last, floor_last = now, floor_now
    wakeups = {name: (woke1.get(name, 0) - woke0.get(name, 0)) / seconds for name in woke1}
    return per, total, wakeups, floor


def line(name, what, v, load):
    return ("TICK %s: %s, CPU ms/s over %d s: min %.2f median %.2f mean %.2f max %.2f (schedstat per second, "
            "load %s)" % (name, what, len(v), min(v), statistics.median(v), statistics.mean(v), max(v), load))


def plant_text(made):
    return ("%d connections, %d apps, %d alarms, %d schedules, %d logged values"
            % (made, APPS, ALARMS, SCHEDULES, LOGGED) if made else "empty configuration")


def syslog_daemon(root):
    """The syslog daemon the board runs beside the controller: when nothing listens on /dev/log,
    Debian's busybox syslogd is started for the run (its file in the root), else None. Without a
    daemon every line would go to the console, on a virtual machine an emulated serial port whose
    interrupts (each byte traps to the host) are charged to whichever thread they interrupt."""
    import socket
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    try:
        s.connect("/dev/log")
        return None
    except OSError:
        pass
    finally:
        s.close()
    daemon = subprocess.Popen(["busybox", "syslogd", "-n", "-O", os.path.join(root, "var/log/messages")],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    tvsys.wait_until(lambda: os.path.exists("/dev/log"), 10, "syslogd", daemon)
    return Syslogd(daemon)


def service_process(root):
    """The service process, which the controller's background loop asks every few seconds whether
    it runs (and restarts through the shell when it does not), started in the root as on the board."""
    env = dict(os.environ, TORVANE_ROOT=root, TORVANE_RT="0")
    env.pop("TORVANE_LOG_STDOUT", None)
    proc = subprocess.Popen([os.path.join(tvsys.BIN, "torvane_service_process")], env=env, cwd=root,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    sock = os.path.join(root, "tmp/serviceProcessSocket")
    tvsys.wait_until(lambda: os.path.exists(sock), 30, "service process", proc)
    return Stopper(proc)


class Stopper:
    """A started program as a peer of the bench: ended at close()."""

    def __init__(self, proc):
        self.proc = proc

    def close(self):
        tvsys.stop(self.proc)


class Syslogd(Stopper):
    """The bench's own syslog daemon: stopped at close(), its socket removed."""

    def close(self):
        super().close()
        try:
            os.unlink("/dev/log")
        except OSError:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--connections", type=int, default=1028)
    ap.add_argument("--seconds", type=int, default=30)
    ap.add_argument("--empty", action="store_true", help="measure the controller with nothing configured")
    ap.add_argument("--threads", action="store_true",
                    help="also print each thread's figures (CPU ms/s and voluntary sleeps per second)")
    ap.add_argument("--series", action="store_true", help="also print every second's figures")
    ap.add_argument("--root", help="keep the plant in this root (made and built once, then reused)")
    ap.add_argument("--settle", type=int, help="seconds from the start (or the end of the build) to the "
                    "measurement (default 65)")
    ap.add_argument("--hold", action="store_true",
                    help="print the process id and wait for Enter before measuring (to profile it)")
    args = ap.parse_args()
    # A root of its own (or the kept one) with the peers a controller has: the simulated board,
    # the expansion-bus simulator, the syslog daemon, and the service process and web server the
    # background loop checks. Without them the controller logs bus errors every second, restarts
    # the web server and the service process, and writes its log lines to the console: a different
    # tick.
    root = args.root
    if root and os.path.exists(os.path.join(root, "plant-port")):
        port = int(open(os.path.join(root, "plant-port")).read())
    else:
        port = tvsys.free_port()
        env = dict(os.environ, TV_WEB_PORT=str(port), TV_BIN_DIR=tvsys.BIN)
        if root:
            subprocess.run([tvsys.DEVROOT, root], check=True, stdout=subprocess.DEVNULL, env=env)
            open(os.path.join(root, "usr/local/var/pbank.sqlite3"), "a").close()
            with open(os.path.join(root, "plant-port"), "w") as f:
                f.write("%d\n" % port)
        else:
            root = tvsys.make_root(env)
    os.environ["TORVANE_WEB_PORT"] = str(port)
    marker = os.path.join(root, "plant-built")
    bench = tvsys.Bench(start=False, root=root)
    os.makedirs(os.path.join(root, "var/log"), exist_ok=True)
    daemon = syslog_daemon(root)
    if daemon:
        bench.peers.append(daemon)
    bench.peers.append(service_process(root))
    bench.peers.append(tvsys.ZebSim(root))
    bench.peers.append(Stopper(tvsys.start_lighttpd(root, port)))
    bench.start()
    try:
        # The steady tick: the first minute after the start or the build (the compile's aftermath,
        # the debug lines let through until their hourly limit) is not measured.
        settle = 65
        if args.empty:
            made = 0
        elif args.root and os.path.exists(marker):
            made = int(open(marker).read())
        else:
            made = build(bench, min(args.connections, 4096))
            if args.root:
                with open(marker, "w") as f:
                    f.write("%d\n" % made)
        time.sleep(settle if args.settle is None else args.settle)
        pid = bench.c.proc.pid
        if args.hold:
            print("pid %d" % pid, flush=True)
            input()
        # The floor's threads wake as often as the controller's did just before the measurement.
        rates = sleep_rates(pid, 5)
        floor = wake_floor(rates)
        try:
            per, total, wakeups, floor_total = measure(pid, args.seconds, floor.pid)
        finally:
            tvsys.stop(floor)
        load = open("/proc/loadavg").read().split()[0]
        print(line("appmotor thread", plant_text(made), per.get("appmotor", [0.0]), load))
        print(line("whole process", plant_text(made), total, load))
        print(line("wake floor", "beside the %s: %d threads that only sleep and wake as often as the controller's "
                   "(%.1f wake-ups/s in all)" % (plant_text(made), len(rates), sum(rates)), floor_total, load),
              flush=True)
        if args.series:
            for k, t in enumerate(total):
                top = sorted(((v[k], name) for name, v in per.items()), reverse=True)[:3]
                print("  second %2d: %7.2f ms (%s)" % (k + 1, t, ", ".join("%s %.2f" % (n, v) for v, n in top)))
        if args.threads:
            for name, v in sorted(per.items(), key=lambda kv: -statistics.mean(kv[1])):
                if max(v) > 0:
                    print("  %-16s median %7.2f mean %7.2f max %7.2f  sleeps/s %6.1f"
                          % (name, statistics.median(v), statistics.mean(v), max(v), wakeups.get(name, 0)))
    finally:
        if args.root:
            bench.root = "/nonexistent"  # the root stays for the next run
        bench.close()


if __name__ == "__main__":
    main()
