"""Modbus TCP connections in the running controller: a MODBUSTCP row made over the parameter-bank
socket connects to a Modbus TCP server (pymodbus on 127.0.0.1), a field-bus IO unit on the static
Modbus TCP motor reads its device's values through it into IO channels, with the row's address
offset on the wire; the server stopped shows as the row's reconnect state and the report of
failed reconnects, and the server started again brings the values back."""

import os
import socket
import threading
import time

import pytest

import tvsys
from tvsys import wait

# Only unit 105 exists: the device answers as slave 5 and the connection adds 100 on the wire.
SERVER = r"""
import sys
from pymodbus.server import StartTcpServer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
speed = int(sys.argv[2])
slave = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, [speed, 567, 0, 0]), zero_mode=True)
# Started again on its port while the old one's connection may still be in TIME_WAIT.
StartTcpServer(context=ModbusServerContext(slaves={105: slave}, single=False), address=("127.0.0.1", int(sys.argv[1])),
               allow_reuse_address=True)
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


class Bench(tvsys.Bench):
    def __init__(self):
        super().__init__()
        self.port = tvsys.free_port()
        self.server = tvsys.ModbusServer(SERVER, port=self.port)
        self.peers.append(self.server)

    def start_server(self, speed):
        self.server.start(self.port, speed)

    def stop_server(self):
        self.server.close()


@pytest.fixture(scope="module")
def bench():
    yield from tvsys.serve(Bench, pymodbus=True)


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


# User-defined registers of slave 7, reached over a connection of their own (a dynamic motor).
REGSERVER = tvsys.SERVER_REPORT + r"""
import sys
from pymodbus.server import StartTcpServer
from pymodbus.datastore import ModbusSequentialDataBlock, ModbusSlaveContext, ModbusServerContext
port, status = int(sys.argv[1]), sys.argv[2]
""" + tvsys.SLAVE7 + r"""
StartTcpServer(context=ModbusServerContext(slaves={7: slave}, single=False), address=("127.0.0.1", port),
               allow_reuse_address=True)
"""


class Relay:
    """A TCP relay on 127.0.0.1 in front of a server: it notes when each connection came in, can
    hold every answer back for a while (delay, in seconds), and closes a connection at once when
    the server cannot be reached."""

    def __init__(self, upstream):
        self.upstream = upstream
        self.delay = 0
        self.accepted = []
        self.running = True
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while self.running:
            try:
                client, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:  # closed
                break
            self.accepted.append(time.monotonic())
            try:
                server = socket.create_connection(("127.0.0.1", self.upstream), timeout=2)
            except OSError:
                client.close()
                continue
            threading.Thread(target=self._pipe, args=(client, server, 0), daemon=True).start()
            threading.Thread(target=self._pipe, args=(server, client, 1), daemon=True).start()

    def _pipe(self, src, dst, answers):
        src.settimeout(0.2)
        while self.running:
            try:
                data = src.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                break
            if not data:
                break
            if answers and self.delay:
                threading.Timer(self.delay, self._send, (dst, data)).start()
            else:
                self._send(dst, data)
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            s.close()

    @staticmethod
    def _send(dst, data):
        try:
            dst.sendall(data)
        except OSError:
            pass

    def close(self):
        self.running = False
        self.sock.close()


def test_user_registers_over_a_connection_of_their_own(bench):
    port = tvsys.free_port()
    status = os.path.join(bench.root, "tmp/regserver.json")
    server = tvsys.ModbusServer(REGSERVER, port=port, status=status).start(port, status)
    relay = Relay(port)
    bench.peers += [server, relay]
    row = bench.new("MODBUSTCP", 'Motor=0;IP="127.0.0.1";Port=%d;StartAdr=1;StopAdr=247;' % relay.port)
    (conn,) = bench.read("MODBUSTCP{i=%d;Motor;}" % row)
    motor = conn["Motor"]
    assert motor == 50 + row
    assert bench.read("COMMOTOR{i=%d;Type;Parent;}" % motor) == [{"i": motor, "Type": 3, "Parent": 2}]
    assert bench.codes('{CMD MODBUSTCP(%d){Cmd="RUN";}}' % row) == [0]
    wait(lambda: bench.read("MODBUSTCP{i=%d;Status;MotorStatus;}" % row) == [{"i": row, "Status": 0,
                                                                            "MotorStatus": 0}])

    unit = bench.new("IOUNIT", 'Name="Meter";Type=8;Motor=%d;ProtocolAddress=7;ProtocolTimeout=500;' % motor)
    assert bench.codes('{CMD IOUNIT(%d){Cmd="RUN";}}' % unit) == [0]
    # Reads into IO channels, writes from them, and an application passing a read value on to a
    # write-on-change register.
    work = tvsys.Slave7Registers(bench, unit, server.held)
    regs, chans = work.regs, work.chans
    assert bench.codes('{CMD APPLICATION(%d){Cmd="STOP";}}' % work.app) == [0]

    # Each register is handed over no sooner than its period after the last time.
    seen = {r: set() for r in regs}
    deadline = time.monotonic() + 8
    while time.monotonic() < deadline:
        for r in bench.read("MODBUSREGDEF{i=[%s];Timestamp;}" % ",".join(map(str, regs))):
            seen[r["i"]].add(r["Timestamp"])
        time.sleep(0.1)
    for (values, _), r in zip(tvsys.SLAVE7_READS, regs):
        period = int(values.split("UpdateSetting=")[1].split(";")[0])
        stamps = sorted(seen[r])
        assert len(stamps) >= 2 and all(b - a >= period for a, b in zip(stamps, stamps[1:])), (values, stamps)

    # The unit's answer time-out is the one its requests wait: answers 1.5 s late all miss 500 ms
    # and all arrive within 5 s.
    def answered():
        return bench.read("MODBUSREGDEF{i=%d;ReceiveOk;}" % regs[0])[0]["ReceiveOk"]
    relay.delay = 1.5
    wait(lambda: bench.read("IOUNIT{i=%d;AlarmStatus;}" % unit)[0]["AlarmStatus"] != 0)
    before = answered()
    time.sleep(3)
    assert answered() == before
    assert bench.codes("{EDIT IOUNIT(%d){ProtocolTimeout=5000;}}" % unit) == [0]
    wait(lambda: answered() >= before + 2, timeout=60)
    relay.delay = 0
    assert bench.codes("{EDIT IOUNIT(%d){ProtocolTimeout=500;}}" % unit) == [0]
    wait(lambda: bench.read("IOUNIT{i=%d;AlarmStatus;}" % unit) == [{"i": unit, "AlarmStatus": 0}], timeout=60)

    # The server goes: the unit fails, its registers hold unanswered requests, and the connection
    # is lost and tried again. A loss stamps the whole second of the monotonic clock it happened
    # in and the next try waits for two more, so tries are more than a second apart whatever the
    # machine's speed (in the running program they follow the ticks: two to three seconds).
    server.close()
    wait(lambda: bench.read("IOUNIT{i=%d;AlarmStatus;}" % unit) == [{"i": unit, "AlarmStatus": 2}], timeout=60)
    (reg,) = bench.read("MODBUSREGDEF{i=%d;Transmitted;ReceiveOk;}" % regs[0])
    assert reg["Transmitted"] > reg["ReceiveOk"]
    wait(lambda: bench.read("MODBUSTCP{i=%d;Status;}" % row)[0]["Status"] & 32, timeout=60)
    first = len(relay.accepted)
    wait(lambda: len(relay.accepted) >= first + 4, timeout=60)
    tries = relay.accepted[first:]
    assert all(b - a > 1 for a, b in zip(tries, tries[1:])), tries
    # ... and comes back: the connection is made again and values reach the IO channels again.
    assert bench.codes("{EDIT MODBUSREGDEF(%d){RawValue=0;}}" % regs[0]) == [0]
    server.start(port, status)
    wait(lambda: bench.read("IOCHANNEL{i=%d;Value;}" % chans[0]) == [{"i": chans[0], "Value": 123.4}], timeout=60)
    wait(lambda: bench.read("IOUNIT{i=%d;AlarmStatus;}" % unit) == [{"i": unit, "AlarmStatus": 0}], timeout=60)
    wait(lambda: bench.read("MODBUSTCP{i=%d;Status;}" % row) == [{"i": row, "Status": 0}])


def test_registers_of_a_server_that_went_away_go_on_until_they_fail(bench):
    port = tvsys.free_port()
    status = os.path.join(bench.root, "tmp/goneserver.json")
    server = tvsys.ModbusServer(REGSERVER, port=port, status=status).start(port, status)
    bench.peers.append(server)
    row = bench.new("MODBUSTCP", 'Motor=0;IP="127.0.0.1";Port=%d;StartAdr=1;StopAdr=247;' % port)
    motor = bench.read("MODBUSTCP{i=%d;Motor;}" % row)[0]["Motor"]
    assert bench.codes('{CMD MODBUSTCP(%d){Cmd="RUN";}}' % row) == [0]
    unit = bench.new("IOUNIT", 'Name="Gone";Type=8;Motor=%d;ProtocolAddress=7;ProtocolTimeout=500;' % motor)
    assert bench.codes('{CMD IOUNIT(%d){Cmd="RUN";}}' % unit) == [0]
    regs = [bench.new("MODBUSREGDEF", "ParentIOUnit=%d;Direction=1;%s" % (unit, values))
            for values, _ in tvsys.SLAVE7_READS[:2]]
    listed = "MODBUSREGDEF{i=[%s];Transmitted;ReceiveOk;AlarmStatus;}" % ",".join(map(str, regs))
    wait(lambda: all(r["ReceiveOk"] > 0 and r["AlarmStatus"] == 0 for r in bench.read(listed)))

    # The server stays away (every reconnect is refused). The unit fails after ten failed
    # exchanges, yet each register is still asked at its due time: the request fails at once on
    # the lost connection, its telegram comes back, and ten unanswered requests fail the register.
    server.close()
    wait(lambda: bench.read("IOUNIT{i=%d;AlarmStatus;}" % unit) == [{"i": unit, "AlarmStatus": 2}], timeout=60)
    wait(lambda: [r["AlarmStatus"] for r in bench.read(listed)] == [2, 2], timeout=120)
    sent = [r["Transmitted"] for r in bench.read(listed)]
    wait(lambda: all(r["Transmitted"] > s for r, s in zip(bench.read(listed), sent)), timeout=60)

    # Back again: the registers are answered and well once more.
    server.start(port, status)
    wait(lambda: [r["AlarmStatus"] for r in bench.read(listed)] == [0, 0], timeout=120)
