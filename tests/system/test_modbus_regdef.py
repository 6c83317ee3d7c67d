"""User-defined Modbus registers on the running controller: an IO unit of Type 8 on the first
serial field bus, talking over a pseudo-terminal to a Modbus RTU server (pymodbus) at slave address
7, with registers of several kinds (function codes 1, 2, 3, 4, 5, 6 and 16) read into their IO
channels at their periods and written from their raw values; an application that passes a read
value on to a write-on-change register which the server then holds; and the server going away
(register and unit errors) and coming back (values again)."""

import json
import os

import pytest

import tvsys
from tvsys import wait

SERVER = tvsys.SERVER_REPORT + r"""
import sys
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
port, status = sys.argv[1], sys.argv[2]
hr = ModbusSequentialDataBlock(0, [1234] + [0] * 31)
ir = ModbusSequentialDataBlock(0, [0, 0, 0xFFFF, 0xFFF0] + [0] * 12)   # -16 as a big-endian 32-bit int
co = ModbusSequentialDataBlock(0, [0, 0, 0, 1] + [0] * 12)
di = ModbusSequentialDataBlock(0, [0, 1] + [0] * 14)
slave = ModbusSlaveContext(hr=hr, ir=ir, co=co, di=di, zero_mode=True)
report(status, lambda: {"hr": hr.getValues(0, 32), "co": [int(bool(x)) for x in co.getValues(0, 16)]})
StartSerialServer(context=ModbusServerContext(slaves={7: slave}, single=False), framer=ModbusRtuFramer,
                  port=port, baudrate=19200, timeout=0.01)
"""


class Bench(tvsys.Bench):
    def __init__(self):
        super().__init__(start=False)
        self.status = os.path.join(self.root, "tmp/server.json")
        self.pty = tvsys.PtyLine(self.root, "ttymxc1", "tmp/mbline")
        self.server = tvsys.ModbusServer(SERVER, status=self.status)
        self.peers += [self.pty, self.server]
        self.start_server()
        self.start()

    def start_server(self):
        self.server.start(self.pty.line, self.status)

    def stop_server(self):
        self.server.close()

    def held(self):
        return self.server.held()


@pytest.fixture(scope="module")
def bench():
    yield from tvsys.serve(Bench, pymodbus=True)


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
    app = bench.pass_on(chans[0], out)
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
    bench.restart()
    assert bench.read("MODBUSREGDEF{i=%d;Identifier;Scale;}" % regs[0]) == [
        {"i": regs[0], "Identifier": "RegDef%d" % regs[0], "Scale": 10}]
    wait(lambda: bench.read("MODBUSREGDEF{i=%d;ReceiveOk;}" % regs[1])[0]["ReceiveOk"] >= 1, timeout=60)
    wait(lambda: bench.read("IOCHANNEL{i=%s;Value;}" % json.dumps(chans).replace(" ", "")) == expected, timeout=60)

    # A register alone cannot be deleted; its IO channel takes it along.
    assert bench.codes("{DELETE MODBUSREGDEF(%d);}" % regs[3]) == [25]
    assert bench.codes("{DELETE IOCHANNEL(%d);}" % chans[3]) == [0, 0]
    assert bench.read("MODBUSREGDEF{i=%d;Identifier;}" % regs[3]) == []
