#!/usr/bin/python3
"""Read-holding-registers rate of the Modbus TCP slave against a libmodbus register-array server.

Starts torvane_main (default: the release build) in a throw-away root beside the simulated board
and the expansion-module simulator (without an answering expansion bus the motor pauses on each bus
error, which would be measured instead of the slave), maps eight channels as FLOAT registers 0..15 of the register map, switches the TCP slave on at a
free loopback port, starts the reference (a plain libmodbus TCP server over a register array, a
process of its own: "modbus_pair serve") and runs modbus_pair, which measures interleaved pairs
with the same libmodbus client against both and prints min/median/max of rate(slave)/rate(array).

Run it by hand:  bench/modbus_slave.py [--bin build/release/bin] [--rounds 30] [--requests 2000]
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
                    help="folder with torvane_main and modbus_pair (default: the release build)")
    ap.add_argument("--rounds", type=int, default=30, help="interleaved pairs")
    ap.add_argument("--requests", type=int, default=2000, help="requests per side and pair")
    ap.add_argument("--hold", action="store_true",
                    help="print the process and the slave's port, and wait for Enter before stopping "
                         "(to measure the running program by other means, such as strace or perf)")
    args = ap.parse_args()

    os.environ["TV_BIN_DIR"] = os.path.abspath(args.bin)
    os.environ.setdefault("TV_SOURCE_DIR", SRC)
    os.environ["TORVANE_MODBUS_BIND"] = "127.0.0.1"
    sys.path.insert(0, os.path.join(SRC, "tests", "system"))
    import tvsys  # noqa: E402 - needs TV_BIN_DIR first

    root = tvsys.make_root()
    zebsim = subprocess.Popen([os.path.join(SRC, "tools", "zebsim"), "--root", root], stdout=subprocess.DEVNULL)
    tvsys.wait_until(lambda: os.path.lexists(os.path.join(root, "dev/ttymxc4")), 10, "the expansion-bus simulator")
    ctl = tvsys.Controller(root)
    try:
        ctl.wait_ready()
        sid = ctl.login("config", "tv-config")

        def write(text):
            r = ctl.request(6, text, credential=sid)
            assert r.status == 200 and r.text.count('"Code" :  0') == 1, (text, r)
            return int(r.text.split('"i" : ')[1].split()[0].rstrip(",")) if '"i" : ' in r.text else 0

        for k in range(8):
            ch = write('{NEW CHANNEL{AppIndex=1;Identifier="b%d";Type=1;Value=%d.5;}}' % (k, k))
            write("{NEW MODBUSMAPOBJ{AppIndex=1;MapIndex=1;ResType=1;ResSubType=1;ResIndex=%d;RegType=12;"
                  "RegOffset=%d;Size=2;ReadWrite=3;Scale=1;}}" % (ch, 2 * k))
        port = tvsys.free_port()
        write("{EDIT MODBUSSLAVE(1){TcpPort=%d;TcpRespTimeout=10;TcpActive=1;}}" % port)
        tvsys.wait_until(lambda: '"TcpActivated" : 1' in ctl.request(
            1, "MODBUSSLAVE{i=1;TcpActivated;}", credential=sid).text, 10, "the TCP slave")
        if args.hold:
            print("pid %d port %d" % (ctl.proc.pid, port), flush=True)
            input()
            return
        array = subprocess.Popen([os.path.join(args.bin, "modbus_pair"), "serve"], stdout=subprocess.PIPE, text=True)
        try:
            array_port = int(array.stdout.readline())
            subprocess.run([os.path.join(args.bin, "modbus_pair"), str(port), str(array_port), "0", "16",
                            str(args.rounds), str(args.requests)], check=True)
        finally:
            tvsys.stop(array)
    finally:
        ctl.stop()
        zebsim.terminate()
        zebsim.wait(timeout=10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
