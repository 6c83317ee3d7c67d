"""User-defined Modbus registers on the running controller: an IO unit of Type 8 on the first
serial field bus, talking over a pseudo-terminal to a Modbus RTU server (pymodbus) at slave address
7, with registers of several kinds (function codes 1, 2, 3, 4, 5, 6 and 16) read into their IO
channels at their periods and written from their raw values; an application that passes a read
value on to a write-on-change register which the server then holds; and the server going away
(register and unit errors) and coming back (values again)."""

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
""" + tvsys.SLAVE7 + r"""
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


def test_registers_read_written_and_recovered(bench):
    unit = bench.new("IOUNIT", 'Name="Meter";Type=8;Motor=2;ProtocolAddress=7;ProtocolTimeout=500;')
    assert bench.codes('{CMD IOUNIT(%d){Cmd="RUN";}}' % unit) == [0]
    # Reads into IO channels, writes from them, and an application passing a read value on to a
    # write-on-change register.
    work = tvsys.Slave7Registers(bench, unit, bench.held)
    regs, chans, expected, target, app = work.regs, work.chans, work.expected, work.target, work.app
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
    wait(lambda: bench.read("IOCHANNEL{i=%s;Value;}" % work.listed) == expected, timeout=60)

    # A register alone cannot be deleted; its IO channel takes it along.
    assert bench.codes("{DELETE MODBUSREGDEF(%d);}" % regs[3]) == [25]
    assert bench.codes("{DELETE IOCHANNEL(%d);}" % chans[3]) == [0, 0, 0]  # with its display definition
    assert bench.read("MODBUSREGDEF{i=%d;Identifier;}" % regs[3]) == []
