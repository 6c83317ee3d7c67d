#!/usr/bin/python3
"""Backup and restore time of a full configuration in a real main program.

Starts torvane_main (default: the release build) in a throw-away root beside the simulated board,
fills it to the capacity of applications (511 beside the root, 512 in all) and of channels (4096,
eight per application and the rest on the last ones), then measures:
  - BackupAll: from the command to the archive being complete (BackupStatus back to 0);
  - RestoreAll of that archive onto the same controller: from the command to the end of the job
    (erase, every item, post-initialisation; RestoreStatus back to 0).

Run it by hand:  bench/backup_restore.py [--bin build/release/bin] [--rounds 3]
"""

import argparse
import os
import re
import shutil
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(HERE)
APPS = int(os.environ.get("BENCH_APPS", 511))
CHANNELS = 4096
BATCH = 8


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--bin", default=os.path.join(SRC, "build", "release", "bin"),
                    help="folder with torvane_main (default: the release build)")
    ap.add_argument("--rounds", type=int, default=3, help="backup and restore rounds")
    args = ap.parse_args()

    os.environ["TV_BIN_DIR"] = os.path.abspath(args.bin)
    os.environ.setdefault("TV_SOURCE_DIR", SRC)
    sys.path.insert(0, os.path.join(SRC, "tests", "system"))
    import tvsys  # noqa: E402 - needs TV_BIN_DIR first

    root = tvsys.make_root()
    ctl = tvsys.Controller(root)

    session = {}

    def login():
        session["sid"] = ctl.login("config", "tv-config")
        return session["sid"]

    def write(_, text):
        # A session ends after its lifetime; filling the configuration on a slow build outlasts it.
        r = ctl.request(6, text, credential=session["sid"], timeout=120)
        if r.status == 400 and b"Unknown put error" in r.body:
            r = ctl.request(6, text, credential=login(), timeout=120)
        assert r.status == 200, (r, text[:300])
        return r.text

    def codes(text):
        return [int(x) for x in re.findall(r'"Code" :  (-?\d+)', text)]

    def system(sid, *columns):
        r = ctl.request(1, "SYSTEM{i=1;%s;}" % ";".join(columns), credential=session["sid"])
        return r.json()["SYSTEM"][0]

    def timed(sid, word, row, status):
        t0 = time.perf_counter()
        got = codes(write(sid, '{CMD SYSTEM(1){Cmd="%s";BackupFileRes=%d;}}' % (word, row)))
        assert got == [0], (word, got)
        time.sleep(0.05)
        while system(sid, status)[status] != 0:
            time.sleep(0.02)
        return time.perf_counter() - t0

    try:
        print("starting %s ..." % tvsys.MAIN, flush=True)
        ctl.wait_ready()
        sid = login()
        for first in range(0, APPS, BATCH):
            items = "".join('NEW APPLICATION{ParentApp=1;ScriptType=1;Name="App %d";Identifier="A%d";}' % (k, k)
                            for k in range(first, min(first + BATCH, APPS)))
            assert set(codes(write(sid, "{" + items + "}"))) == {0}
        apps = [a["i"] for a in ctl.request(1, "APPLICATION{i>1;i;}", credential=login()).json()["APPLICATION"]]
        assert len(apps) == APPS, len(apps)
        owners = [apps[min(k // 8, APPS - 1)] for k in range(CHANNELS)]
        for first in range(0, CHANNELS, BATCH):
            items = "".join('NEW CHANNEL{AppIndex=%d;Identifier="c%d";Type=1;Unit="kW";Value=%d.5;}' % (owners[k], k, k)
                            for k in range(first, min(first + BATCH, CHANNELS)))
            assert set(codes(write(sid, "{" + items + "}"))) == {0}
        print("configuration: %d applications, %d channels" % (APPS + 1, CHANNELS), flush=True)
        backups, restores = [], []
        for n in range(args.rounds):
            name = "full%d" % n
            row = int(re.search(r'"i" : (\d+)', write(
                sid, '{NEW FILERES{Name="%s";FileName="%s";Type=4;NoUpload=1;}}' % (name, name))).group(1))
            backups.append(timed(sid, "BackupAll", row, "BackupStatus"))
            size = os.path.getsize(os.path.join(root, "usr/local/www/default/files/backup", name + ".tar.gz"))
            restores.append(timed(sid, "RestoreAll", row, "RestoreStatus"))
            state = system(sid, "RestoreResult", "RestoreErrMsg")
            assert state["RestoreResult"] == 0, state
            print("round %d: backup %.2f s (archive %d bytes), restore %.2f s" % (n + 1, backups[-1], size,
                                                                                  restores[-1]), flush=True)
        print("backup  of %d applications and %d channels: median %.2f s" % (APPS + 1, CHANNELS,
                                                                           sorted(backups)[len(backups) // 2]))
        print("restore of %d applications and %d channels: median %.2f s" % (APPS + 1, CHANNELS,
                                                                            sorted(restores)[len(restores) // 2]))
    finally:
        ctl.stop()
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
