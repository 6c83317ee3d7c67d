"""The field bus's Modbus TCP transport against a real Modbus TCP server (pymodbus): a device
definition's serial read telegram goes out as a Modbus TCP request with the unit offset applied,
the answer comes back as the device's values, and a server that goes away is seen as a lost
connection."""
import os
import socket
import subprocess
import sys
import time

import pytest

from tvsys import free_port

BIN = os.environ.get("TV_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/dev/bin"))

SERVER = r"""
import sys
from pymodbus.server import StartTcpServer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
slave = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [1234, 567, 0, 0]), zero_mode=True)
# Only unit 105 exists: the driver's slave 5 plus its offset of 100.
StartTcpServer(context=ModbusServerContext(slaves={105: slave}, single=False),
               address=("127.0.0.1", int(sys.argv[1])), allow_reuse_address=True)
"""




def wait_listening(port, proc):
    for _ in range(300):
        if proc.poll() is not None:
            return False
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.05)
    return False


def test_read_telegram_over_modbus_tcp_and_lost_server():
    pytest.importorskip("pymodbus")
    port = free_port()
    server = subprocess.Popen(["/usr/bin/python3", "-c", SERVER, str(port)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    driver = None
    try:
        assert wait_listening(port, server)
        env = dict(os.environ, TORVANE_RT="0", ASAN_OPTIONS="detect_leaks=0")
        driver = subprocess.Popen([os.path.join(BIN, "gfbi_driver"), str(port), "stop-between"],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        assert driver.stdout.readline().strip() == "connect=1"
        first = driver.stdout.readline().split()
        assert first == ["status=1", "interpreted=1", "size=9", "speed=1234", "flow=567", "state=1"]
        assert driver.stdout.readline().strip() == "waiting"
        server.terminate()
        server.wait(timeout=30)
        driver.stdin.write("go\n")
        driver.stdin.flush()
        second = dict(kv.split("=") for kv in driver.stdout.readline().split())
        assert second["status"] == "2"  # not answered
        assert second["state"] == "0"   # the connection was dropped
        assert driver.stdout.readline().strip() == "stopped=1"
        assert driver.wait(timeout=30) == 0
    finally:
        for p in (driver, server):
            if p and p.poll() is None:
                p.kill()
                p.wait(timeout=30)
