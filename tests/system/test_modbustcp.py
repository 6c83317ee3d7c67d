"""Modbus TCP connections in the running controller: a MODBUSTCP row made over the parameter-bank
socket connects to a Modbus TCP server (pymodbus on 127.0.0.1), a field-bus IO unit on the static
Modbus TCP motor reads its device's values through it into IO channels, with the row's address
offset on the wire; the server stopped shows as the row's reconnect state and the report of
failed reconnects, and the server started again brings the values back."""

import os
import re
import shutil
import subprocess
import time

import pytest

import tvsys

PY = "/usr/bin/python3"

# Only unit 105 exists: the device answers as slave 5 and the connection adds 100 on the wire.
SERVER = r"""
import sys
from pymodbus.server import StartTcpServer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
speed = int(sys.argv[2])
slave = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [speed, 567, 0, 0]), zero_mode=True)
StartTcpServer(context=ModbusServerContext(slaves={105: slave}, single=False), address=("127.0.0.1", int(sys.argv[1])))
"""

PUMP = """DEVICETYPE TcpPump NAMED "TcpPump" TYPEID 4712 IS
PARAMETER
PUBLIC Speed : "Speed" [ "rpm" ] INT ; Flow : "Flow" ;
PRIVATE
BAUDRATE 9600 ;
CHECKSUM MODBUS SWAPPED ;
TELEGRAM Read NAMED "Read" IS
  QUESTION BYTE[0] := 5 ; DATA[1] := HEX(03) ; RWORD[2] := 0 ; RWORD[4] := 2 ;
  ANSWER SIZE 9 DATA[0] = HEX(05) ; DATA[1] = HEX(03) ; Speed := RWORD[3] ; Flow := RWORD[5] ;
  TIMEOUT 1000
END ;
END ;
"""


class Bench:
    def __init__(self):
        self.root = tvsys.make_root()
        self.port = tvsys.free_port()
        self.server = None
        self.c = tvsys.Controller(self.root)
        self.c.wait_ready()
        self.sid = self.c.login("config", "tv-config")

    def start_server(self, speed):
        self.server = subprocess.Popen([PY, "-c", SERVER, str(self.port), str(speed)],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tvsys.wait_until(lambda: tvsys.connects(tvsys.socket.AF_INET, ("127.0.0.1", self.port)), 30,
                         "Modbus TCP server", alive=self.server)

    def stop_server(self):
        tvsys.stop(self.server)
        self.server = None

    def write(self, text):
        r = self.c.request(6, text, credential=self.sid)
        assert r.status == 200, r
        return r.text

    def codes(self, text):
        return [int(x) for x in re.findall(r'"Code" :  (-?\d+)', self.write(text))]

    def new(self, kind, values):
        answer = self.write("{NEW %s{%s}}" % (kind, values))
        m = re.search(r'"Code" :  0,\n"i" : (\d+)', answer)
        assert m, answer
        return int(m.group(1))

    def read(self, text):
        r = self.c.request(1, text, credential=self.sid)
        assert r.status == 200, r
        (rows,) = r.json().values()
        return rows

    def upload(self, name, text, kind):
        with open("%s/usr/local/www/default/upload/upload.bin" % self.root, "w") as f:
            f.write(text)
        return self.new("FILERES", 'Name="%s";FileName="%s";Type=%d;' % (name, name, kind))

    def close(self):
        self.c.stop()
        if self.server:
            tvsys.stop(self.server)
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture(scope="module")
def bench():
    if subprocess.run([PY, "-c", "import pymodbus"]).returncode != 0:
        pytest.skip("python3-pymodbus is not installed")
    b = None
    try:
        b = Bench()
        yield b
    finally:
        if b:
            b.close()


def wait(what, timeout=30):
    deadline = time.monotonic() + timeout
    while True:
        got = what()
        if got:
            return got
        assert time.monotonic() < deadline, "timed out"
        time.sleep(0.2)


def test_connection_carries_a_device_through_a_lost_server(bench):
    bench.start_server(1234)
    # The row is refused where its addresses would leave the unit range on the wire.
    assert bench.codes('{NEW MODBUSTCP{Motor=4;IP="127.0.0.1";Port=%d;StartAdr=1;StopAdr=10;AdrOffset=250;}}'
                       % bench.port) == [2]
    row = bench.new("MODBUSTCP", 'Motor=4;IP="127.0.0.1";Port=%d;StartAdr=1;StopAdr=10;AdrOffset=100;Name="Pumps";'
                    % bench.port)
    assert bench.read("MODBUSTCP{i=%d;Identifier;Name;Motor;Active;ThreadStatus;MaxIndex;}" % row) == [
        {"i": row, "Identifier": "ModbusTcp%d" % row, "Name": "Pumps", "Motor": 4, "Active": 0, "ThreadStatus": 1,
         "MaxIndex": 50}]
    assert bench.codes('{CMD MODBUSTCP(%d){Cmd="RUN";}}' % row) == [0]
    wait(lambda: bench.read("MODBUSTCP{i=%d;Status;MotorStatus;}" % row) == [{"i": row, "Status": 0,
                                                                            "MotorStatus": 0}])
    # While the connection is active its address stays as it is.
    assert bench.codes("{EDIT MODBUSTCP(%d){Port=1;}}" % row) == [1]

    pump = bench.upload("tcppump.def", PUMP, 8)
    t = bench.new("DEVTYPEDEF", "Type=1;FileRes=%d;" % pump)
    assert bench.codes('{CMD DEVTYPEDEF(%d){Cmd="PARSE";}}' % t) == [0]
    unit = bench.new("IOUNIT", 'Name="TcpPump";Type=3;DefIndex=%d;' % t)
    assert bench.read("IOUNIT{i=%d;Motor;}" % unit) == [{"i": unit, "Motor": 4}]
    assert bench.codes("{EDIT IOUNIT(%d){TelegramTimeouts=[1];}}" % unit) == [0]
    assert bench.codes('{CMD IOUNIT(%d){Cmd="RUN";}}' % unit) == [0]
    speed = bench.new("IOCHANNEL", "ParentIOUnit=%d;ConnectionIO=0;Direction=1;" % unit)
    flow = bench.new("IOCHANNEL", "ParentIOUnit=%d;ConnectionIO=1;Direction=1;" % unit)
    wait(lambda: bench.read("IOCHANNEL{i=[%d,%d];Value;}" % (speed, flow)) ==
         [{"i": speed, "Value": 1234}, {"i": flow, "Value": 567}])

    # The server goes: the lost socket is reconnected every two seconds or so, and the failures
    # are reported once every fourteen attempts.
    bench.stop_server()
    wait(lambda: bench.read("MODBUSTCP{i=%d;Status;}" % row)[0]["Status"] & 32, timeout=60)
    report = "Failed to reconnect to socket at index %d. MbTcp id[1-10]." % row
    wait(lambda: any(report in line for line in bench.c.log), timeout=150)
    assert bench.read("MODBUSTCP{i=%d;Active;}" % row) == [{"i": row, "Active": 1}]

    # Back again, with new values: the connection comes back by itself.
    bench.start_server(4321)
    wait(lambda: bench.read("IOCHANNEL{i=%d;Value;}" % speed) == [{"i": speed, "Value": 4321}], timeout=60)
    wait(lambda: bench.read("MODBUSTCP{i=%d;Status;}" % row) == [{"i": row, "Status": 0}])

    # Stopped, the row lets its socket go and settles; only then may it be deleted.
    assert bench.codes("{DELETE MODBUSTCP(%d);}" % row) == [1]
    assert bench.codes('{CMD MODBUSTCP(%d){Cmd="STOP";}}' % row) == [0]
    wait(lambda: bench.read("MODBUSTCP{i=%d;Status;}" % row) == [{"i": row, "Status": 34}])
    assert bench.codes("{EDIT MODBUSTCP(%d){Port=%d;}}" % (row, bench.port + 1)) == [0]
    assert bench.codes("{DELETE MODBUSTCP(%d);}" % row) == [0]
    wait(lambda: bench.read("MODBUSTCP{i>0;Cnt;}") in ([], [{"Cnt": 0}], [{"Cnt": "0"}]))
