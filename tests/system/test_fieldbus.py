"""A field-bus device on the running controller: a device definition uploaded and compiled as a
device type, an IO unit on the first serial field bus talking over a pseudo-terminal to a Modbus
RTU device (pymodbus), its values read into IO channels each second, a value an application
writes reaching the device, and the device's failure once it stops answering. Also the
communication motors' commands and their refusals."""

import os
import subprocess

import pytest

import tvsys
from tvsys import wait

DEVICE = tvsys.SERVER_REPORT + r"""
import sys
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
port, status = sys.argv[1], sys.argv[2]
block = ModbusSequentialDataBlock(0, [1234, 567] + [0] * 14)
slave = ModbusSlaveContext(hr=block, zero_mode=True)
report(status, lambda: block.getValues(0, 16))
StartSerialServer(context=ModbusServerContext(slaves={5: slave}, single=False), framer=ModbusRtuFramer,
                  port=port, baudrate=9600, timeout=0.01)
"""

# The pump of the field-bus unit tests as well: Read takes Speed and Flow from registers 0 and 1,
# Write puts Setpoint into register 7.
PUMP = tvsys.fixture("devices/pump.def")


class Bench(tvsys.Bench):
    def __init__(self):
        super().__init__(start=False)
        self.status = os.path.join(self.root, "tmp/device.json")
        # The first field bus's port and the device's end of the same line.
        self.pty = tvsys.PtyLine(self.root, "ttymxc1", "tmp/fbdevice")
        self.device = tvsys.ModbusServer(DEVICE, status=self.status).start(self.pty.line, self.status)
        self.peers += [self.pty, self.device]
        self.start()

    def registers(self):
        return self.device.held()


@pytest.fixture(scope="module")
def bench():
    yield from tvsys.serve(Bench, pymodbus=True)


def test_device_types_parse_with_their_outcome(bench):
    pump = bench.upload("pump.def", PUMP, 8)
    bad = bench.upload("bad.def", "DEVICETYPE \"quoted\" oops", 8)
    t = bench.new("DEVTYPEDEF", "Type=1;FileRes=%d;" % pump)
    assert bench.read("DEVTYPEDEF{i=%d;GFBIMotor;ScriptStatus;}" % t) == [{"i": t, "GFBIMotor": 2, "ScriptStatus": 4}]
    assert bench.codes('{CMD DEVTYPEDEF(%d){Cmd="PARSE";}}' % t) == [0]
    assert bench.read("DEVTYPEDEF{i=%d;Name;TypeID;ScriptStatus;BaudRate;TelegramCnt;UsageCnt;}" % t) == [
        {"i": t, "Name": "Pump, 4711", "TypeID": "4711", "ScriptStatus": 0, "BaudRate": 9600, "TelegramCnt": 2,
         "UsageCnt": 0}]
    # The same type id twice: refused on PARSE, the definition kept and the message in the row.
    twin = bench.new("DEVTYPEDEF", "Type=1;FileRes=%d;" % bench.upload("twin.def", PUMP, 8))
    assert bench.codes('{CMD DEVTYPEDEF(%d){Cmd="PARSE";}}' % twin) == [6]
    assert bench.read("DEVTYPEDEF{i=%d;ScriptStatus;Msg;}" % twin) == [
        {"i": twin, "ScriptStatus": 3, "Msg": "Device with TypeId 4711 already exist."}]
    # At start both load, with a warning: older configurations may hold such pairs.
    bench.restart()
    assert bench.read("DEVTYPEDEF{i=[%d,%d];ScriptStatus;}" % (t, twin)) == [
        {"i": t, "ScriptStatus": 0}, {"i": twin, "ScriptStatus": 0}]
    bench.c.wait_log("Device with TypeId 4711 already exist (allowed")
    assert bench.codes("{DELETE DEVTYPEDEF(%d);}" % twin) == [0]
    # A compiler message with double quotes reads back with apostrophes.
    broken = bench.new("DEVTYPEDEF", "Type=1;FileRes=%d;" % bad)
    assert bench.codes('{CMD DEVTYPEDEF(%d){Cmd="PARSE";}}' % broken) == [6]
    (row,) = bench.read("DEVTYPEDEF{i=%d;ScriptStatus;Msg;}" % broken)
    assert row["ScriptStatus"] == 3 and row["Msg"] and '"' not in row["Msg"]
    # A type whose file is gone (a file in use cannot be deleted through the bank).
    os.remove("%s/usr/local/www/default/files/comdefs/bad.def" % bench.root)
    assert bench.codes('{CMD DEVTYPEDEF(%d){Cmd="PARSE";}}' % broken) == [6]
    assert bench.read("DEVTYPEDEF{i=%d;ScriptStatus;Msg;}" % broken) == [
        {"i": broken, "ScriptStatus": 1, "Msg": "Missing file."}]
    # NEW must name the Type and the file only.
    assert bench.codes("{NEW DEVTYPEDEF{Type=1;FileRes=%d;GFBIMotor=2;}}" % pump) == [7]
    assert bench.codes("{DELETE DEVTYPEDEF(%d);}" % broken) == [0]


def test_device_values_reach_io_channels_and_back(bench):
    (t,) = [r["i"] for r in bench.read("DEVTYPEDEF{TypeID=\"4711\";i>0;}")]
    unit = bench.new("IOUNIT", 'Name="Pump";Type=1;DefIndex=%d;' % t)
    (row,) = bench.read("IOUNIT{i=%d;Motor;Baudrate;NoOfTelegrams;MsgTimeouts;Active;}" % unit)
    assert row == {"i": unit, "Motor": 2, "Baudrate": 9600, "NoOfTelegrams": 2, "MsgTimeouts": [300, 300], "Active": 0}
    assert bench.codes("{EDIT IOUNIT(%d){TelegramTimeouts=[1,1];}}" % unit) == [0]
    assert bench.codes('{CMD IOUNIT(%d){Cmd="RUN";}}' % unit) == [0]
    speed = bench.new("IOCHANNEL", "ParentIOUnit=%d;ConnectionIO=0;Direction=1;" % unit)
    flow = bench.new("IOCHANNEL", "ParentIOUnit=%d;ConnectionIO=1;Direction=1;" % unit)
    setpoint = bench.new("IOCHANNEL", "ParentIOUnit=%d;ConnectionIO=1;Direction=0;" % unit)
    wait(lambda: bench.read("IOCHANNEL{i=[%d,%d];Value;}" % (speed, flow)) ==
         [{"i": speed, "Value": 1234}, {"i": flow, "Value": 567}])
    assert bench.read("DEVTYPEDEF{i=%d;UsageCnt;}" % t) == [{"i": t, "UsageCnt": 1}]
    # PARSE while a device uses the type is refused and leaves the definition in place.
    assert bench.codes('{CMD DEVTYPEDEF(%d){Cmd="PARSE";}}' % t) == [6]
    assert bench.read("DEVTYPEDEF{i=%d;ScriptStatus;Msg;}" % t) == [{"i": t, "ScriptStatus": 0, "Msg": "Remove error."}]
    assert bench.codes("{DELETE DEVTYPEDEF(%d);}" % t) == [1]

    # An application passes the speed on to the set point, which the write telegram carries.
    app = bench.pass_on(speed, setpoint)
    wait(lambda: bench.registers()[7] == 1234)

    (stats,) = bench.read("IOUNIT{i=%d;AlarmStatus;ReceiveOk;Received;Transmitted;}" % unit)
    assert stats["AlarmStatus"] == 0 and stats["ReceiveOk"] == 1 and stats["Received"] > 0
    # The engine's own counters of each telegram, under the names the definition gives them.
    def telegrams():
        return bench.read("IOUNIT{i=%d;TelegramStats;}" % unit)[0]["TelegramStats"]
    wait(lambda: [(t["i"], t["Name"], t["Received"] > 0, t["Status"]) for t in telegrams()] ==
         [(1, "Read", True, 1), (2, "Write", True, 1)])
    assert all(t["Transmitted"] >= t["Received"] and t["Timestamp"] > 0 for t in telegrams())
    (motor,) = bench.read("COMMOTOR{i=2;Activated;UsedDevs;DevDefs;NotConnectedTelegrams;}")
    assert motor == {"i": 2, "Activated": 1, "UsedDevs": 1, "DevDefs": 1, "NotConnectedTelegrams": []}

    # The device goes silent: ten failed exchanges make it failed, and its inputs with it.
    bench.device.close()
    wait(lambda: bench.read("IOUNIT{i=%d;AlarmStatus;}" % unit) == [{"i": unit, "AlarmStatus": 2}], timeout=60)
    (after,) = bench.read("IOUNIT{i=%d;ReceiveOk;Timeout;}" % unit)
    assert after["ReceiveOk"] == 0 and after["Timeout"] >= 10
    (read_stats, _) = telegrams()
    assert read_stats["Timeout"] > 0 and read_stats["Status"] == 2  # 2: no answer
    assert bench.codes('{CMD APPLICATION(%d){Cmd="STOP";}}' % app) == [0]


COMMANDS = [
    # (request, codes)
    ('{CMD COMMOTOR(5){Cmd="RUN";}}', [34]),            # the expansion bus holds the port
    ('{CMD COMMOTOR(2){Cmd="RUN";}}', [30]),            # already running
    ('{EDIT COMMOTOR(2){Active=0;}}', [21]),
    ('{EDIT COMMOTOR(2){Activated=0;}}', [21]),
    ('{EDIT COMMOTOR(2){Type=2;}}', [2]),
    ('{EDIT COMMOTOR(2){Type=1;}}', [0]),
    ('{EDIT COMMOTOR(3){Parent=2;}}', [2]),
    ('{CMD COMMOTOR(2){Cmd="X";}}', [10]),
    ('{CMD COMMOTOR(2){Cmd="MBusProbe=2400,1,12345678901234567";}}', [10]),
    ('{EDIT COMMOTOR(1){Segments=200;}}', [2]),
    ('{NEW COMMOTOR{Type=1;}}', [1]),
    ('{DELETE COMMOTOR(2);}', [1]),
    ('{CMD COMMOTOR(77){Cmd="RUN";}}', [5]),
]


def test_communication_motor_commands(bench):
    rows = bench.read("COMMOTOR{i>0;Type;Parent;Active;}")
    assert rows == [{"i": 1, "Type": 6, "Parent": -1, "Active": 1}, {"i": 2, "Type": 1, "Parent": -1, "Active": 1},
                    {"i": 3, "Type": 2, "Parent": 2, "Active": 1}, {"i": 4, "Type": 3, "Parent": 2, "Active": 1},
                    {"i": 5, "Type": 10, "Parent": 2, "Active": 0}]
    for request, codes in COMMANDS:
        assert bench.codes(request) == codes, request
    assert bench.read("COMMOTOR{i=2;VerboseBuffer;}") == [{"i": 2, "VerboseBuffer": "N/A"}]
    # PAUSE stops the motor and keeps Active in the database; STOP and RUN store it.
    db = os.path.join(bench.root, "usr/local/var/pbank.sqlite3")

    def stored():
        out = subprocess.run(["sqlite3", db, "SELECT Active FROM COMMOTOR WHERE i=2"], capture_output=True, text=True)
        return out.stdout.strip()

    assert bench.codes('{CMD COMMOTOR(2){Cmd="PAUSE";}}') == [0]
    assert bench.read("COMMOTOR{i=2;Active;Activated;}") == [{"i": 2, "Active": 0, "Activated": 0}]
    assert stored() == "1"
    assert bench.codes('{CMD COMMOTOR(2){Cmd="STOP";}}') == [31]  # not running
    assert bench.codes('{CMD COMMOTOR(2){Cmd="RUN";}}') == [0]
    assert bench.codes('{CMD COMMOTOR(2){Cmd="STOP";}}') == [0]
    assert stored() == "0"
    assert bench.codes('{CMD COMMOTOR(2){Cmd="RUN";}}') == [0]
    assert stored() == "1"
