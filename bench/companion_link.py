#!/usr/bin/python3
"""The companion link between two release torvane_main programs on loopback, paired as two users
would pair them (tools/companion-pair).

Reads: one-row reads of the unit by the hub, through the hub's tunnel socket and the link, against
the same read on the unit's own parameter-bank socket, in interleaved pairs (bench/paired.py); each
contender is a batch of sequential reads with a session held, and the ratio is link / own time.
Set-up: from the RUN command of the unit's client row to its status 10 (connected), polled every
10 ms on the unit's socket, over a few set-ups after a STOP.

    bench/companion_link.py [--bin build/release/bin] [--rounds 30] [--batch 20] [--setups 5]
"""

import argparse
import importlib.machinery
import importlib.util
import os
import shutil
import statistics
import sys
import time
import urllib.parse

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
READ = "SYSTEM{i=1;ModuleName;}"


def load_tool(name):
    loader = importlib.machinery.SourceFileLoader(name.replace("-", "_"), os.path.join(SRC, "tools", name))
    module = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
    loader.exec_module(module)
    return module


def spread(values):
    return "min %.2f / median %.2f / max %.2f" % (min(values), statistics.median(values), max(values))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(SRC, "build", "release", "bin"))
    ap.add_argument("--rounds", type=int, default=30)
    ap.add_argument("--batch", type=int, default=20)
    ap.add_argument("--setups", type=int, default=5)
    args = ap.parse_args()
    os.environ["TV_BIN_DIR"] = os.path.abspath(args.bin)
    os.environ.setdefault("TV_SOURCE_DIR", SRC)
    os.environ.setdefault("TORVANE_RT", "0")
    sys.path.insert(0, os.path.join(SRC, "tests", "system"))
    sys.path.insert(0, HERE)
    import paired  # noqa: E402
    import tvsys  # noqa: E402 - needs TV_BIN_DIR first

    pbquery = load_tool("pbquery")
    pairing = load_tool("companion-pair")
    roots, programs = [], []
    try:
        for _ in range(2):
            env = dict(os.environ, TV_WEB_PORT=str(tvsys.free_port()), TV_WEB_TLS_PORT=str(tvsys.free_port()))
            roots.append(tvsys.make_root(env))
            programs.append(tvsys.Controller(roots[-1]))
        for p in programs:
            p.wait_ready()
        hub_root, unit_root = roots
        hub, unit = (pairing.Controller(r, "config", "tv-config") for r in roots)
        slot, idx = pairing.pair(hub, unit, tvsys.free_port())

        hub_sid = programs[0].login("config", "tv-config")
        unit_sid = programs[1].login("config", "tv-config")
        path = "/streamer.fcgi?query=" + urllib.parse.quote(READ, safe="")

        def own():
            t0 = time.perf_counter()
            for _ in range(args.batch):
                r = programs[1].request(1, READ, credential=unit_sid)
                assert r.status == 200 and b"ModuleName" in r.body, r
            return time.perf_counter() - t0

        def link():
            t0 = time.perf_counter()
            for _ in range(args.batch):
                status, body = pbquery.tunnel_exchange(hub_root, slot, hub_sid.encode(), path)
                assert status == 200 and b"ModuleName" in body, (status, body[:200])
            return time.perf_counter() - t0

        figures = paired.rounds({"link": link, "own": own}, args.rounds)
        per_read = {k: [t * 1e3 / args.batch for t in v] for k, v in figures.items()}
        print("one-row read through the link, ms per read: %s" % spread(per_read["link"]))
        print("one-row read on the unit's own socket, ms per read: %s" % spread(per_read["own"]))
        paired.report("companion_read", "time of %d one-row reads of the unit by the hub through the link "
                      "/ the same reads on the unit's own socket" % args.batch,
                      paired.ratios(figures["link"], figures["own"]))

        def client_status():
            return int(tvsys.read(programs[1], "COMPANIONCLIENT{i=%d;Status;}" % idx, unit_sid)[0]["Status"])

        def server_connected():
            rows = tvsys.read(programs[0], "COMPANIONSERVER{i=%d;Status;}" % slot, hub_sid)
            return int(rows[0]["Status"]) == 10

        setups = []
        for _ in range(args.setups):
            assert tvsys.codes(tvsys.write(programs[1], '{CMD COMPANIONCLIENT(%d){Cmd="STOP";}}' % idx,
                                           unit_sid)) == [0]
            tvsys.wait(lambda: client_status() == 0, 60)
            tvsys.wait(lambda: not server_connected(), 120)
            t0 = time.perf_counter()
            assert tvsys.codes(tvsys.write(programs[1], '{CMD COMPANIONCLIENT(%d){Cmd="RUN";}}' % idx,
                                           unit_sid)) == [0]
            deadline = time.monotonic() + 120
            while client_status() != 10:
                assert time.monotonic() < deadline, "the link did not come back"
                time.sleep(0.01)
            setups.append((time.perf_counter() - t0) * 1e3)
        print("companion link set-up (RUN of the client row to status 10), ms over %d set-ups: %s"
              % (len(setups), spread(setups)), flush=True)
    finally:
        for p in programs:
            p.stop()
        for r in roots:
            shutil.rmtree(r, ignore_errors=True)


if __name__ == "__main__":
    main()
