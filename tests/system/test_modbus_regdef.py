"""User-defined Modbus registers on the running controller: an IO unit of Type 8 on the first
serial field bus, talking over a pseudo-terminal to a Modbus RTU server (pymodbus) at slave address
7, with registers of several kinds (function codes 1, 2, 3, 4, 5, 6 and 16) read into their IO
channels at their periods and written from their raw values; an application that passes a read
value on to a write-on-change register which the server then holds; and the server going away
(register and unit errors) and coming back (values again)."""

import json
import os
import re
import shutil
import subprocess
import time

import pytest

import tvsys

PY = "/usr/bin/python3"

SERVER = r"""
import json, os, sys, threading, time
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
port, status = sys.argv[1], sys.argv[2]
hr = ModbusSequentialDataBlock(0, [1234] + [0] * 31)
ir = ModbusSequentialDataBlock(0, [0, 0, 0xFFFF, 0xFFF0] + [0] * 12)   # -16 as a big-endian 32-bit int
co = ModbusSequentialDataBlock(0, [0, 0, 0, 1] + [0] * 12)
di = ModbusSequentialDataBlock(0, [0, 1] + [0] * 14)
slave = ModbusSlaveContext(hr=hr, ir=ir, co=co, di=di, zero_mode=True)
def report():
    while True:
        with open(status + ".tmp", "w") as f:
            json.dump({"hr": hr.getValues(0, 32), "co": [int(bool(x)) for x in co.getValues(0, 16)]}, f)
        os.replace(status + ".tmp", status)
        time.sleep(0.2)
threading.Thread(target=report, daemon=True).start()
StartSerialServer(context=ModbusServerContext(slaves={7: slave}, single=False), framer=ModbusRtuFramer,
                  port=port, baudrate=19200, timeout=0.01)
"""

PASS_ON = """APPLICATION Pass
INPUTS
  In;
OUTPUTS
  Out;
ROUTINE Main
BEGIN
  Out <- In;
END;
END APPLICATION;
"""


class Bench:
    def __init__(self):
        self.root = tvsys.make_root()
        self.status = os.path.join(self.root, "tmp/server.json")
        dev = os.path.join(self.root, "dev")
        os.makedirs(dev, exist_ok=True)
        self.line = os.path.join(self.root, "tmp/mbline")
        self.socat = subprocess.Popen(["socat", "pty,raw,echo=0,link=%s/ttymxc1" % dev,
                                       "pty,raw,echo=0,link=%s" % self.line],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tvsys.wait_until(lambda: os.path.exists(self.line) and os.path.exists(dev + "/ttymxc1"), 10, "pty pair")
        self.server = None
        self.start_server()
        self.c = tvsys.Controller(self.root)
        self.c.wait_ready()
        self.sid = self.c.login("config", "tv-config")

    def start_server(self):
        if os.path.exists(self.status):
            os.remove(self.status)
        self.server = subprocess.Popen([PY, "-c", SERVER, self.line, self.status],
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        tvsys.wait_until(lambda: os.path.exists(self.status), 20, "Modbus server", alive=self.server)

    def stop_server(self):
        self.server.terminate()
        self.server.wait(timeout=10)

    def held(self):
        with open(self.status) as f:
            return json.load(f)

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
        for p in (self.server, self.socat):
            if p and p.poll() is None:
                p.terminate()
                p.wait(timeout=10)
        shutil.rmtree(self.root, ignore_errors=True)


@pytest.fixture(scope="module")
def bench():
    pytest.importorskip("pymodbus")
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


# (values of the row, IO channel value expected from the server's registers)
READS = [
    ("FunctionCode=3;RegAddress=0;RegType=5;Scale=10;UpdateSetting=1;", 123.4),
    ("FunctionCode=4;RegAddress=2;RegType=11;UpdateSetting=2;", -16),
    ("FunctionCode=1;RegAddress=3;UpdateSetting=1;", 1),
    ("FunctionCode=2;RegAddress=1;UpdateSetting=3;", 1),
]


def test_registers_read_written_and_recovered(bench):
    unit = bench.new("IOUNIT", 'Name="Meter";Type=8;Motor=2;ProtocolAddress=7;ProtocolTimeout=500;')
    assert bench.codes('{CMD IOUNIT(%d){Cmd="RUN";}}' % unit) == [0]
    regs = [bench.new("MODBUSREGDEF", "ParentIOUnit=%d;Direction=1;%s" % (unit, values)) for values, _ in READS]
    chans = [bench.read("MODBUSREGDEF{i=%d;SiblingIOChn;}" % r)[0]["SiblingIOChn"] for r in regs]
    assert [row["Direction"] for row in bench.read("IOCHANNEL{i=%s;Direction;}" % json.dumps(chans).replace(" ", ""))] \
        == [1, 1, 1, 1]
    expected = [{"i": c, "Value": v} for c, (_, v) in zip(chans, READS)]
    wait(lambda: bench.read("IOCHANNEL{i=%s;Value;}" % json.dumps(chans).replace(" ", "")) == expected)

    # Writes, of what their output IO channels hold: a 32-bit value into two registers at every due
    # time, and a coil.
    for values, value in (("FunctionCode=16;RegAddress=20;RegType=11;Scale=2;", -2.5),
                          ("FunctionCode=5;RegAddress=4;", 1)):
        reg = bench.new("MODBUSREGDEF", "ParentIOUnit=%d;Direction=2;UpdateSetting=1;%s" % (unit, values))
        chan = bench.read("MODBUSREGDEF{i=%d;SiblingIOChn;}" % reg)[0]["SiblingIOChn"]
        assert bench.codes("{EDIT IOCHANNEL(%d){Value=%s;}}" % (chan, value)) == [0]
    wait(lambda: bench.held()["hr"][20:22] == [0xFFFF, 0xFFFB] and bench.held()["co"][4] == 1)

    # An application passes the scaled read value to a write-on-change register.
    target = bench.new("MODBUSREGDEF", "ParentIOUnit=%d;FunctionCode=6;RegAddress=10;RegType=5;Direction=3;"
                                       "UpdateSetting=1;" % unit)
    out = bench.read("MODBUSREGDEF{i=%d;SiblingIOChn;}" % target)[0]["SiblingIOChn"]
    assert bench.read("IOCHANNEL{i=%d;Direction;}" % out) == [{"i": out, "Direction": 0}]
    res = bench.upload("pass.ups", PASS_ON, 0)
    app = bench.new("APPLICATION", 'ParentApp=1;ScriptType=1;Name="Pass";Identifier="Pass";ScriptFileRes=%d;' % res)
    assert bench.codes('{CMD APPLICATION(%d){Cmd="PARSE_AUTO";}}' % app) == [0]
    appchans = {r["Identifier"]: r["i"] for r in bench.read("CHANNEL{AppIndex=%d;i>0;Identifier;}" % app)}
    bench.new("CONNECTION", "SourceType=7;SourceIndex=%d;TargetType=1;TargetIndex=%d;" % (chans[0], appchans["In"]))
    bench.new("CONNECTION", "SourceType=1;SourceIndex=%d;TargetType=7;TargetIndex=%d;" % (appchans["Out"], out))
    assert bench.codes('{CMD APPLICATION(%d){Cmd="RUN";}}' % app) == [0]
    wait(lambda: bench.held()["hr"][10] == 123)
    # The value stays the same: the register is written once and then left alone.
    sent = wait(lambda: [r for r in bench.read("MODBUSREGDEF{i=%d;Transmitted;ReceiveOk;}" % target)
                         if r["ReceiveOk"] == r["Transmitted"]])[0]
    first = bench.read("MODBUSREGDEF{i=%d;Transmitted;}" % regs[0])[0]["Transmitted"]
    wait(lambda: bench.read("MODBUSREGDEF{i=%d;Transmitted;}" % regs[0])[0]["Transmitted"] >= first + 3)
    assert bench.read("MODBUSREGDEF{i=%d;Transmitted;ReceiveOk;}" % target)[0] == sent

    # The server goes away: every register counts its unanswered requests and the unit fails.
    bench.stop_server()
    wait(lambda: bench.read("MODBUSREGDEF{i=%d;AlarmStatus;}" % regs[0]) == [{"i": regs[0], "AlarmStatus": 2}],
         timeout=60)
    wait(lambda: bench.read("IOUNIT{i=%d;AlarmStatus;}" % unit) == [{"i": unit, "AlarmStatus": 2}], timeout=60)
    (row,) = bench.read("MODBUSREGDEF{i=%d;Transmitted;ReceiveOk;Timeout;}" % regs[0])
    assert row["Timeout"] >= 10 and row["Transmitted"] - row["ReceiveOk"] >= row["Timeout"]
    # ... and comes back: its values reach the IO channels again.
    assert bench.codes("{EDIT MODBUSREGDEF(%d){RawValue=0;}}" % regs[0]) == [0]
    bench.start_server()
    wait(lambda: bench.read("IOCHANNEL{i=%d;Value;}" % chans[0]) == [{"i": chans[0], "Value": 123.4}], timeout=60)
    wait(lambda: bench.read("MODBUSREGDEF{i=%d;AlarmStatus;}" % regs[0]) == [{"i": regs[0], "AlarmStatus": 0}],
         timeout=60)
    assert bench.codes('{CMD APPLICATION(%d){Cmd="STOP";}}' % app) == [0]

    # After a restart the unit compiles its device type again and the rows come back from the table,
    # their counters from zero.
    bench.c.stop()
    bench.c = tvsys.Controller(bench.root)
    bench.c.wait_ready()
    bench.sid = bench.c.login("config", "tv-config")
    assert bench.read("MODBUSREGDEF{i=%d;Identifier;Scale;}" % regs[0]) == [
        {"i": regs[0], "Identifier": "RegDef%d" % regs[0], "Scale": 10}]
    wait(lambda: bench.read("MODBUSREGDEF{i=%d;ReceiveOk;}" % regs[1])[0]["ReceiveOk"] >= 1, timeout=60)
    wait(lambda: bench.read("IOCHANNEL{i=%s;Value;}" % json.dumps(chans).replace(" ", "")) == expected, timeout=60)

    # A register alone cannot be deleted; its IO channel takes it along.
    assert bench.codes("{DELETE MODBUSREGDEF(%d);}" % regs[3]) == [25]
    assert bench.codes("{DELETE IOCHANNEL(%d);}" % chans[3]) == [0, 0]
    assert bench.read("MODBUSREGDEF{i=%d;Identifier;}" % regs[3]) == []
