#!/usr/bin/python3
"""An SD-card backup by the service process of the tick benchmark's largest configuration (511
applications, 4096 connections), against `7z a` of the same files run by hand.

Builds the configuration in a throw-away root with torvane_main (release build), starts
torvane_service_process beside it, sets a backup password and asks for backups over the service
process's socket (request 11, then 8 and 9 until done), timing each from the request to the
result. Then runs `7z a -t7z -p... -mhe=on` over the same files (the three databases, copied
consistently first with sqlite3's .backup, the web files and the settings files) and times it too.
Prints the time and size of both and their ratio.

Usage: bench/service_backup.py [--rounds 3] [--connections 4096]   (TV_BIN_DIR: default build/release/bin)
"""

import argparse
import os
import shutil
import sqlite3
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
os.environ.setdefault("TV_SOURCE_DIR", SRC)
os.environ.setdefault("TV_BIN_DIR", os.path.join(SRC, "build", "release", "bin"))
os.environ.setdefault("TORVANE_RT", "0")
sys.path.insert(0, os.path.join(SRC, "tests", "system"))
sys.path.insert(0, HERE)
import tick_plant  # noqa: E402
import tvsys  # noqa: E402
from test_service_process import ServiceProcess  # noqa: E402

PASSWORD = "bench-Backup-pw"
FILES = ["usr/local/www/default/files", "usr/local/www/default/public", "usr/local/etc/network/interfaces",
         "usr/local/etc/resolv.conf", "usr/local/etc/localtime", "usr/local/etc/timezone",
         "usr/local/var/system_persistent_settings.json"]
DATABASES = ["usr/local/var/pbank.sqlite3", "usr/local/var/datalog.sqlite3", "usr/local/var/alarmlog.sqlite3"]


def by_hand(root, out):
    """`7z a` of the backup's files as someone would run it: its time in s and the archive's size."""
    stage = os.path.join(root, "tmp/byhand")
    shutil.rmtree(stage, ignore_errors=True)
    os.makedirs(stage)
    start = time.monotonic()
    paths = []
    for db in DATABASES:
        src = os.path.join(root, db)
        if os.path.exists(src):
            copy = os.path.join(stage, os.path.basename(db))
            with sqlite3.connect(src) as a, sqlite3.connect(copy) as b:
                a.backup(b)
            paths.append(copy)
    paths += [os.path.join(root, f) for f in FILES if os.path.lexists(os.path.join(root, f))]
    if os.path.exists(out):
        os.unlink(out)
    subprocess.run(["7z", "a", "-t7z", "-p" + PASSWORD, "-mhe=on", "-y", out] + paths, check=True,
                   stdout=subprocess.DEVNULL)
    return time.monotonic() - start, os.path.getsize(out)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--connections", type=int, default=4096)
    args = ap.parse_args()
    bench = tvsys.Bench()
    svc = None
    try:
        tick_plant.build(bench, min(args.connections, 4096))
        bench.write('{EDIT SYSTEM(1){SysBackupPassword="%s";}}' % PASSWORD)
        root = bench.root
        svc = ServiceProcess(root)
        card = os.path.join(root, "mnt/backup")
        ours, hand = [], []
        for _ in range(args.rounds):
            for n in os.listdir(card):
                if n.startswith("vandoBaseBackup_"):
                    os.unlink(os.path.join(card, n))
            t0 = time.monotonic()
            assert svc.status(11) == 0
            assert svc.wait_result(timeout=3600) == 0
            made = [n for n in os.listdir(card) if n.endswith(".tar.gz.7z")]
            assert len(made) == 1, made
            ours.append((time.monotonic() - t0, os.path.getsize(os.path.join(card, made[0]))))
            hand.append(by_hand(root, os.path.join(root, "tmp/byhand.7z")))
        best = min(ours)
        best_hand = min(hand)
        print("SERVICE BACKUP: %d connections, %d apps, best of %d: service process %.2f s %d bytes "
              "(a request-to-result time: its 1 s passes included), 7z a by hand %.2f s %d bytes; "
              "time ratio %.2f, size ratio %.2f"
              % (args.connections, tick_plant.APPS, args.rounds, best[0], best[1], best_hand[0], best_hand[1],
                 best[0] / best_hand[0], best[1] / best_hand[1]))
    finally:
        if svc:
            svc.stop()
        bench.close()


if __name__ == "__main__":
    main()
