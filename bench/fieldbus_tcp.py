#!/usr/bin/python3
"""Telegrams per second of one field-bus motor against a pymodbus Modbus TCP server on loopback:
starts the server (unit 105, the motor's address 5 plus its offset of 100), runs
build/<preset>/bin/fieldbus_tcp for a few seconds and prints its figure."""
import os
import socket
import subprocess
import sys
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BIN = os.environ.get("TV_BIN_DIR", os.path.join(TOP, "build/release/bin"))
SERVER = r"""
import sys
from pymodbus.server import StartTcpServer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
slave = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [1234, 567, 0, 0]), zero_mode=True)
StartTcpServer(context=ModbusServerContext(slaves={105: slave}, single=False), address=("127.0.0.1", int(sys.argv[1])))
"""


def main():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    server = subprocess.Popen(["/usr/bin/python3", "-c", SERVER, str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(300):
            try:
                socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
                break
            except OSError:
                time.sleep(0.05)
        env = dict(os.environ, TORVANE_RT="0", ASAN_OPTIONS="detect_leaks=0")
        args = [os.path.join(BIN, "fieldbus_tcp"), str(port)] + sys.argv[1:]
        return subprocess.run(args, env=env, timeout=120).returncode
    finally:
        server.terminate()
        server.wait(timeout=10)


if __name__ == "__main__":
    sys.exit(main())
