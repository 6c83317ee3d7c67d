"""The Modbus slave of the running main program, with real masters: pymodbus over TCP on the
loopback address and mbpoll. Registers and coils mapped to channels, alarms and curves are read
and written in the data kinds of the map entries; gaps read 0; the quantity limits and exception
answers are those of the protocol; the maps and entries are kept through the parameter-bank
socket (built-in maps, refusals while a slave runs, placeholders when a bound channel goes); many
clients at once, a client that trickles bytes and malformed headers do not stop the service to a
well-behaved master."""

import os
import socket
import struct
import subprocess
import time

import pytest
from pymodbus.client import ModbusSerialClient, ModbusTcpClient

import tvsys


class Ctl(tvsys.Bench):
    """The controller, with a helper for Modbus map entries."""

    def entry(self, **kw):
        values = dict(AppIndex=1, MapIndex=1, ResSubType=1, ReadWrite=3, Scale=1.0)
        values.update(kw)
        return self.new("MODBUSMAPOBJ", "".join("%s=%s;" % kv for kv in values.items()))


def serve_ctl():
    """The body of a module fixture: a Ctl."""
    os.environ["TORVANE_MODBUS_BIND"] = "127.0.0.1"
    yield from tvsys.serve(Ctl)


@pytest.fixture(scope="module")
def ctl():
    yield from serve_ctl()


FLOAT, RFLOAT, RWORD, RINT, BYTE, WORD32, COIL = 12, 16, 5, 7, 2, 8, 15


@pytest.fixture(scope="module")
def slave(ctl):
    """A register map over channels and a curve, the TCP slave on a free loopback port."""
    chans = {}
    for name, value in [("f", 1.5), ("neg", -1), ("big", 70000), ("b", 200.7), ("w", 0), ("sw", 0), ("lim", 0)]:
        chans[name] = ctl.new("CHANNEL", 'AppIndex=1;Identifier="%s";Type=1;Value=%s;' % (name, value))
    ctl.write("{EDIT CHANNEL(%d){Validation=1;LowLimit=0;HighLimit=100;}}" % chans["lim"])
    curve = ctl.new("CURVE", 'AppIndex=1;Identifier="k";Points={[x=0;y=1.5;],[x=10;y=2.5;],[x=20;y=3.5;]};')
    e = {}
    e["f"] = ctl.entry(ResType=1, ResIndex=chans["f"], RegType=FLOAT, RegOffset=100, Size=2, Scale=10)
    e["rf"] = ctl.entry(ResType=1, ResIndex=chans["f"], RegType=RFLOAT, RegOffset=102, Size=2, Scale=10)
    e["rword"] = ctl.entry(ResType=1, ResIndex=chans["neg"], RegType=RWORD, RegOffset=104, Size=1)
    e["rint"] = ctl.entry(ResType=1, ResIndex=chans["neg"], RegType=RINT, RegOffset=105, Size=1)
    e["big"] = ctl.entry(ResType=1, ResIndex=chans["big"], RegType=RWORD, RegOffset=106, Size=1)
    e["byte"] = ctl.entry(ResType=1, ResIndex=chans["b"], RegType=BYTE, RegOffset=107, Size=1)
    e["w"] = ctl.entry(ResType=1, ResIndex=chans["w"], RegType=RWORD, RegOffset=108, Size=1)
    e["sw"] = ctl.entry(ResType=1, ResIndex=chans["sw"], RegType=WORD32, RegOffset=110, Size=2)
    e["lim"] = ctl.entry(ResType=1, ResIndex=chans["lim"], RegType=RWORD, RegOffset=112, Size=1)
    e["ro"] = ctl.entry(ResType=1, ResIndex=chans["w"], RegType=RWORD, RegOffset=113, Size=1, ReadWrite=1)
    e["curve"] = ctl.entry(ResType=4, ResSubType=33, ResIndex=curve, RegType=RFLOAT, RegOffset=200, Size=10)
    e["coil"] = ctl.entry(MapIndex=2, ResType=1, ResIndex=chans["w"], RegType=COIL, RegOffset=5, Size=1)
    port = tvsys.free_port()
    assert ctl.codes("{EDIT MODBUSSLAVE(1){TcpPort=%d;TcpRespTimeout=5;TcpActive=1;}}" % port) == [0]
    tvsys.wait_until(lambda: ctl.read("MODBUSSLAVE{i=1;TcpActivated;}")[0]["TcpActivated"] == 1, 10,
                     "the TCP slave to run")
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
    tvsys.wait_until(client.connect, 10, "a connection to the slave")
    yield dict(chans=chans, curve=curve, entries=e, port=port, client=client)
    client.close()


def raw(port, frame, want=True, timeout=5):
    """Sends one frame and returns the answer's bytes (b"" when none came in the time)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(frame)
        if not want:
            s.settimeout(1.5)
        try:
            head = s.recv(7)
            if len(head) < 7:
                return head
            (length,) = struct.unpack(">H", head[4:6])
            body = b""
            while len(body) < length - 1:
                chunk = s.recv(length - 1 - len(body))
                if not chunk:
                    break
                body += chunk
            return head + body
        except socket.timeout:
            return b""


def mbap(pdu, tid=1, unit=1):
    return struct.pack(">HHHB", tid, 0, len(pdu) + 1, unit) + pdu


def regs_bytes(rr):
    return b"".join(struct.pack(">H", r) for r in rr.registers)


def test_fresh_database_holds_the_built_in_maps_and_settings(ctl):
    maps = ctl.read("MODBUSMAP{i>0;Identifier;Type;Size;AccessLevel;}")
    assert [(m["i"], m["Identifier"], m["Type"], m["Size"], m["AccessLevel"]) for m in maps] == \
        [(1, "MMapRegs", 1, 65535, 255), (2, "MMapCoils", 0, 65535, 255)]
    (row,) = ctl.read("MODBUSSLAVE{i=1;Active;RtuActive;TcpActive;RtuRespTimeout;TcpRespTimeout;RtuVerboseBuffer;}")
    assert (row["Active"], row["RtuActive"], row["TcpActive"], row["RtuRespTimeout"], row["TcpRespTimeout"]) == \
        (1, 0, 0, 1, 1)
    assert row["RtuVerboseBuffer"] == "Verbose is off."


def test_data_kinds_read_as_the_table_gives_them(slave):
    c = slave["client"]
    rr = c.read_holding_registers(100, 14, slave=1)
    assert not rr.isError(), rr
    b = regs_bytes(rr)
    assert b[0:4] == bytes([0x00, 0x00, 0x70, 0x41])   # FLOAT 1.5 x 10
    assert b[4:8] == bytes([0x41, 0x70, 0x00, 0x00])   # RFLOAT
    assert b[8:10] == b"\x00\x00"                       # -1 saturates to 0 unsigned
    assert b[10:12] == b"\xff\xff"                      # RINT -1
    assert b[12:14] == b"\x11\x70"                      # 70000 keeps its low 16 bits
    assert b[14] == 200                                 # BYTE truncates 200.7
    rr = c.read_input_registers(104, 1, slave=1)        # input registers share the map
    assert rr.registers == [0]


def test_gaps_read_zero_and_a_curve_fills_its_points(slave):
    c = slave["client"]
    rr = c.read_holding_registers(95, 7, slave=1)
    assert rr.registers[:5] == [0] * 5
    assert regs_bytes(rr)[10:14] == bytes([0x00, 0x00, 0x70, 0x41])
    rr = c.read_holding_registers(200, 10, slave=1)
    ys = [struct.unpack(">f", regs_bytes(rr)[i:i + 4])[0] for i in (0, 4, 8)]
    assert ys == [1.5, 2.5, 3.5]
    assert rr.registers[6:] == [0, 0, 0, 0]


def test_writes_reach_the_channels(ctl, slave):
    c, ch = slave["client"], slave["chans"]
    assert not c.write_register(108, 1234, slave=1).isError()
    assert ctl.read("CHANNEL{i=%d;Value;}" % ch["w"])[0]["Value"] == 1234
    assert not c.write_registers(110, [0x5678, 0x1234], slave=1).isError()   # WORD32: b0 b1 b2 b3
    assert ctl.read("CHANNEL{i=%d;Value;}" % ch["sw"])[0]["Value"] == 0x34127856
    # Outside the channel's limits: refused by the channel, yet the master sees success.
    assert not c.write_register(112, 500, slave=1).isError()
    assert ctl.read("CHANNEL{i=%d;Value;}" % ch["lim"])[0]["Value"] == 0
    # A read-only entry ignores the write and answers success.
    assert not c.write_register(113, 7, slave=1).isError()
    assert ctl.read("CHANNEL{i=%d;Value;}" % ch["w"])[0]["Value"] == 1234
    # Coils: 0xFF00 sets, 0x0000 clears; the coil reads back packed.
    assert not c.write_coil(5, True, slave=1).isError()
    assert ctl.read("CHANNEL{i=%d;Value;}" % ch["w"])[0]["Value"] == 1
    assert c.read_coils(0, 9, slave=1).bits[:9] == [False] * 5 + [True] + [False] * 3


@pytest.mark.parametrize("pdu, code", [
    (struct.pack(">BHH", 1, 0, 2000), None), (struct.pack(">BHH", 1, 0, 2001), 3),
    (struct.pack(">BHH", 1, 0, 0), 3),
    (struct.pack(">BHH", 3, 0, 125), None), (struct.pack(">BHH", 3, 0, 126), 3),
    (struct.pack(">BHHB", 15, 0, 1969, 247) + bytes(247), 3),
    (struct.pack(">BHHB", 16, 0, 124, 246) + bytes(246), 3),
    (struct.pack(">BHHB", 16, 108, 2, 2) + bytes(2), 3),          # byte count disagrees
    (struct.pack(">BHH", 5, 5, 0x1234), 3),                       # not a coil value
    (struct.pack(">BHH", 3, 65535, 1), 3),                        # past the address space
    (struct.pack(">BHHBH", 16, 65535, 1, 2, 0), 2),               # a write that cannot be done
    (struct.pack(">BHHB", 23, 0, 1, 0) + struct.pack(">HHB", 0, 1, 2) + bytes(2), 1),
])
def test_quantity_limits_and_exceptions(slave, pdu, code):
    answer = raw(slave["port"], mbap(pdu, tid=0x0102, unit=7))
    assert answer[:2] == b"\x01\x02" and answer[6] == 7, answer   # transaction and unit echoed
    if code is None:
        assert answer[7] == pdu[0], answer
    else:
        assert answer[7:9] == bytes([pdu[0] | 0x80, code]), answer


def test_report_slave_id_and_an_unanswered_function_7(slave):
    answer = raw(slave["port"], mbap(b"\x11"))
    assert answer[7:] == b"\x11\x0e\xb4\xffMirelt 0.0.2"
    assert raw(slave["port"], mbap(b"\x07"), want=False) == b""


def test_mbpoll_reads_the_same_registers(slave):
    # mbpoll counts references from 1: 106 and 107 are the addresses 105 (RINT -1) and 106 (70000).
    out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(slave["port"]), "-a", "1", "-r", "106", "-c", "2",
                          "-t", "4", "-1", "127.0.0.1"], capture_output=True, text=True, timeout=30)
    values = [line.split(":", 1)[1].strip() for line in out.stdout.splitlines() if line.startswith("[10")]
    assert values == ["65535 (-1)", "4464"], out.stdout + out.stderr


def test_rtu_over_a_pseudo_terminal(ctl, slave):
    """The RTU slave on the field-bus port, reached through a pseudo-terminal pair."""
    link = tvsys.PtyLine(ctl.root, "ttymxc2", "tmp/mbmaster")
    master = link.line
    try:
        assert ctl.codes("{EDIT MODBUSSLAVE(1){RtuBaud=14400;}}") == [2]   # a rate the port does not know
        assert ctl.codes("{EDIT MODBUSSLAVE(1){RtuBaud=9600;RtuSlaveId=3;RtuRespTimeout=5;RtuActive=1;}}") == [0]
        tvsys.wait_until(lambda: ctl.read("MODBUSSLAVE{i=1;RtuActivated;}")[0]["RtuActivated"] == 1, 10,
                         "the RTU slave to run")
        assert ctl.codes("{EDIT MODBUSSLAVE(1){RtuBaud=19200;}}") == [2]   # a running slave's setting
        client = ModbusSerialClient(port=master, baudrate=9600, timeout=3)
        assert client.connect()
        try:
            rr = client.read_holding_registers(100, 4, slave=3)
            assert not rr.isError(), rr
            assert regs_bytes(rr) == bytes([0x00, 0x00, 0x70, 0x41, 0x41, 0x70, 0x00, 0x00])
            assert not client.write_register(108, 77, slave=3).isError()
            assert ctl.read("CHANNEL{i=%d;Value;}" % slave["chans"]["w"])[0]["Value"] == 77
            assert client.read_holding_registers(100, 1, slave=4).isError()   # another unit: no answer
        finally:
            client.close()
        out = subprocess.run(["mbpoll", "-m", "rtu", "-a", "3", "-b", "9600", "-P", "none", "-r", "106", "-c", "2",
                              "-t", "4", "-1", master], capture_output=True, text=True, timeout=30)
        values = [line.split(":", 1)[1].strip() for line in out.stdout.splitlines() if line.startswith("[10")]
        assert values == ["65535 (-1)", "4464"], out.stdout + out.stderr
        assert ctl.codes("{EDIT MODBUSSLAVE(1){RtuActive=0;}}") == [0]
        tvsys.wait_until(lambda: ctl.read("MODBUSSLAVE{i=1;RtuActivated;}")[0]["RtuActivated"] == 0, 15,
                         "the RTU slave to stop")
    finally:
        link.close()


def test_maps_refuse_changes_while_a_slave_runs(ctl, slave):
    assert ctl.codes("{NEW MODBUSMAP{AppIndex=1;Type=1;Size=10;}}") == [23]
    assert ctl.codes("{EDIT MODBUSMAPOBJ(%d){Scale=2;}}" % slave["entries"]["w"]) == [23]
    assert ctl.codes("{EDIT MODBUSSLAVE(1){TcpPort=%d;}}" % slave["port"]) == [2]   # a running slave's setting
    assert ctl.codes('{CMD MODBUSSLAVE(1){Cmd="GenerateMap";}}') == [23]
    assert ctl.codes('{CMD MODBUSSLAVE(1){Cmd="GenerateMapX";}}') == [10]


def test_robustness_many_clients_tricklers_and_bad_headers(slave):
    port, good = slave["port"], slave["client"]
    crowd = []
    for _ in range(200):
        try:
            crowd.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        except OSError:
            pass
    # A crowd of silent clients does not stop service to a master already talking to the slave;
    # the slave makes room by dropping clients it never served, so the crowd goes before the
    # trickler comes (else the trickler, never served either, may be the one dropped).
    rr = good.read_holding_registers(100, 2, slave=1)
    assert not rr.isError(), rr
    for s in crowd:
        s.close()
    trickler = socket.create_connection(("127.0.0.1", port), timeout=5)
    frame = mbap(struct.pack(">BHH", 3, 100, 2))
    bad = [mbap(b"\x03") + b"\xff" * 300, b"\x00" * 7 + b"\x10\x00\x00\x00\x7b\xff", b"\xff" * 64]
    for b_ in bad:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            try:
                s.sendall(b_)
            except OSError:
                pass  # the slave may drop a stream it cannot frame before all of it is sent
    for i in range(3):
        trickler.send(frame[i:i + 1])
        time.sleep(0.3)
        if not good.connected:
            good.connect()
        rr = good.read_holding_registers(100, 2, slave=1)
        assert not rr.isError(), rr
    trickler.sendall(frame[3:])
    trickler.settimeout(5)
    assert trickler.recv(64)[7] == 3   # the trickled request is served whole
    trickler.close()


def test_requests_sent_ahead_are_answered_in_order(slave):
    """Requests that arrive together are each answered, in order; one cut off at the end of what
    arrived is answered once its rest comes."""
    port = slave["port"]
    single = raw(port, mbap(struct.pack(">BHH", 3, 100, 2), tid=1))
    assert len(single) == 13 and single[7] == 3, single
    data = b"".join(mbap(struct.pack(">BHH", 3, 100, 2), tid=t) for t in (7, 8, 9))

    def answers(s, n):
        got = b""
        while len(got) < 13 * n:
            chunk = s.recv(13 * n - len(got))
            assert chunk, got
            got += chunk
        return [got[i:i + 13] for i in range(0, len(got), 13)]

    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(data[:-5])
        first = answers(s, 2)
        s.sendall(data[-5:])
        third = answers(s, 1)
    for tid, a in zip((7, 8, 9), first + third):
        assert a[:2] == struct.pack(">H", tid) and a[2:] == single[2:], a


def test_placeholder_when_a_bound_channel_goes_and_use_counts_balance(ctl, slave):
    assert ctl.codes("{EDIT MODBUSSLAVE(1){TcpActive=0;}}") == [0]
    tvsys.wait_until(lambda: ctl.read("MODBUSSLAVE{i=1;TcpActivated;}")[0]["TcpActivated"] == 0, 15,
                     "the TCP slave to stop")
    ch = ctl.new("CHANNEL", 'AppIndex=1;Identifier="gone";Type=1;')
    m = ctl.new("MODBUSMAP", "AppIndex=1;Type=1;Size=100;")
    assert ctl.read("MODBUSMAP{i=%d;Identifier;}" % m)[0]["Identifier"] == "MMap%d" % m
    e = ctl.entry(MapIndex=m, ResType=1, ResIndex=ch, RegType=RWORD, RegOffset=10, Size=2)
    assert ctl.codes("{DELETE CHANNEL(%d);}" % ch) == [0, 0, 0]  # with its map entry and display definition
    (row,) = ctl.read("MODBUSMAPOBJ{i=%d;ResType;ResIndex;RegType;RegOffset;Size;ReadWrite;}" % e)
    assert (row["ResType"], row["ResIndex"], row["RegType"], row["RegOffset"], row["Size"], row["ReadWrite"]) == \
        (110, 0, 7, 12, 0, 3)
    # Built-in maps cannot go or change; sizes outside 1..65535 are refused; a map cannot include itself.
    assert ctl.codes("{DELETE MODBUSMAP(1);}") == [5]
    assert ctl.codes("{EDIT MODBUSMAP(2){Size=5;}}") == [1]
    assert ctl.codes("{NEW MODBUSMAP{AppIndex=1;Type=1;Size=0;}}") == [2]
    assert ctl.codes("{NEW MODBUSMAP{AppIndex=1;Type=1;Size=65536;}}") == [2]
    assert ctl.codes("{NEW MODBUSMAPOBJ{AppIndex=1;MapIndex=%d;ResType=19;ResIndex=%d;RegOffset=50;Size=5;"
                     "ReadWrite=3;}}" % (m, m)) == [2]
    # Overlap with an entry already there, and a scale of 0.
    assert ctl.codes("{NEW MODBUSMAPOBJ{AppIndex=1;MapIndex=1;ResType=1;ResSubType=1;ResIndex=%d;RegType=5;"
                     "RegOffset=101;Size=1;ReadWrite=3;}}" % slave["chans"]["w"]) == [2]
    assert ctl.codes("{NEW MODBUSMAPOBJ{AppIndex=1;MapIndex=1;ResType=1;ResSubType=1;ResIndex=%d;RegType=5;"
                     "RegOffset=300;Size=1;ReadWrite=3;Scale=0;}}" % slave["chans"]["w"]) == [2]
    # A curve entry marks the curve; deleting the entry releases it.
    k = slave["curve"]
    assert ctl.codes("{DELETE MODBUSMAPOBJ(%d);}" % slave["entries"]["curve"]) == [0]
    assert ctl.codes("{EDIT CURVE(%d){Points={[x=0;y=1;],[x=1;y=2;]};}}" % k) == [0]
    # Deleting the map takes its entries along.
    assert ctl.codes("{DELETE MODBUSMAP(%d);}" % m) == [0, 0]


WATCH = """APPLICATION Watch
PARAMETERS
  Level;
CHANNELS
  Temp ALARMS High;
ROUTINE Main
BEGIN
  Temp <- Level;
END;
END APPLICATION;
"""


def test_alarm_fields_and_acknowledgement_by_the_slave(ctl, slave):
    """Runs after the TCP slave was switched off: the entries are made, then the slave is started."""
    with open(os.path.join(ctl.root, "usr/local/www/default/upload/upload.bin"), "w") as f:
        f.write(WATCH)
    res = ctl.new("FILERES", 'Name="Watch";FileName="Watch.ups";Type=0;')
    app = ctl.new("APPLICATION", 'ParentApp=1;ScriptType=1;Name="Watch";Identifier="Watch";ScriptFileRes=%d;' % res)
    assert ctl.codes('{CMD APPLICATION(%d){Cmd="PARSE_AUTO";}}' % app) == [0]
    (high,) = [a["i"] for a in ctl.read("ALARM{AppIndex=%d;i;Identifier;}" % app)]
    assert ctl.codes("{EDIT ALARM(%d){CondType=0;Limit1=10;Hysteresis=2;AlarmType=1;AlarmPrio=3;}}" % high) == [0]
    assert ctl.codes('{CMD APPLICATION(%d){Cmd="RUN";}}' % app) == [0]
    ctl.entry(MapIndex=2, ResType=3, ResSubType=17, ResIndex=high, RegType=COIL, RegOffset=20, Size=1)
    ctl.entry(ResType=3, ResSubType=24, ResIndex=high, RegType=RWORD, RegOffset=400, Size=1)
    ctl.entry(ResType=3, ResSubType=19, ResIndex=high, RegType=FLOAT, RegOffset=402, Size=2)
    port = tvsys.free_port()
    assert ctl.codes("{EDIT MODBUSSLAVE(1){TcpPort=%d;TcpActive=1;}}" % port) == [0]
    client = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
    tvsys.wait_until(client.connect, 10, "a connection to the slave")
    try:
        assert client.read_holding_registers(400, 1, slave=1).registers == [3]   # lowest set bit of mask 4
        assert regs_bytes(client.read_holding_registers(402, 2, slave=1)) == struct.pack("<f", 10)
        chans = {ch["Identifier"]: ch["i"] for ch in ctl.read("CHANNEL{AppIndex=%d;i;Identifier;}" % app)}
        assert ctl.codes("{EDIT CHANNEL(%d){Value=11;}}" % chans["Level"]) == [0]

        def alarm():
            return ctl.read("ALARM{i=%d;Value;ExpectAck;IsAck;AckSign;State;AlarmPrio;}" % high)[0]

        tvsys.wait_until(lambda: alarm()["Value"] == 1, 30, "the alarm to go on")
        assert ctl.codes("{EDIT CHANNEL(%d){Value=7;}}" % chans["Level"]) == [0]
        tvsys.wait_until(lambda: alarm()["State"] == 4, 30, "the alarm to wait for its acknowledgement")
        assert client.read_coils(20, 1, slave=1).bits[0] is True
        assert not client.write_coil(20, False, slave=1).isError()   # 0x0000 acknowledges too
        row = alarm()
        assert (row["IsAck"], row["AckSign"]) == (1, "MbSlave")
        assert not client.write_register(400, 1, slave=1).isError()
        assert alarm()["AlarmPrio"] == 1
        assert not client.write_register(400, 27, slave=1).isError()
        assert alarm()["AlarmPrio"] == 0
    finally:
        client.close()


def restart_tcp_slave(ctl):
    """Stops the TCP slave (maps can change only then), returns a function that starts it again on a
    new port and gives a connected client."""
    assert ctl.codes("{EDIT MODBUSSLAVE(1){TcpActive=0;}}") == [0]
    tvsys.wait_until(lambda: ctl.read("MODBUSSLAVE{i=1;TcpActivated;}")[0]["TcpActivated"] == 0, 15,
                     "the TCP slave to stop")

    def start():
        port = tvsys.free_port()
        assert ctl.codes("{EDIT MODBUSSLAVE(1){TcpPort=%d;TcpRespTimeout=5;TcpActive=1;}}" % port) == [0]
        client = ModbusTcpClient("127.0.0.1", port=port, timeout=10)
        tvsys.wait_until(client.connect, 10, "a connection to the slave")
        return port, client
    return start


def test_schedules_rules_and_io_channels_over_registers(ctl):
    start = restart_tcp_slave(ctl)
    sched = ctl.new("TIMESCHEDULE", 'AppIndex=1;Name="Office";')
    weekly = ctl.new("SCHEDULERULE", 'ParentSchedule=%d;Type=1;Activate=1;StartTime="08:00:00";'
                                     'EndTime="17:00:00";WeekDays=31;' % sched)
    periodic = ctl.new("SCHEDULERULE", "ParentSchedule=%d;Type=5;Activate=1;PeriodTime=86400;Duration=7200;"
                                       "Delay=600;" % sched)
    unit = ctl.new("IOUNIT", 'Name="Spare";Type=4;')
    io = ctl.new("IOCHANNEL", "ParentIOUnit=%d;ConnectionIO=0;Direction=1;MOAllowed=1;" % unit)
    ctl.entry(ResType=5, ResSubType=49, ResIndex=sched, RegType=RWORD, RegOffset=500, Size=1)
    ctl.entry(ResType=5, ResSubType=48, ResIndex=sched, RegType=RWORD, RegOffset=501, Size=1, ReadWrite=1)
    # Weekly rule: week days, start hour, start minute, start time, end time, status word.
    for offset, field in [(510, 65), (511, 66), (512, 67), (513, 128), (514, 129)]:
        ctl.entry(ResType=21, ResSubType=field, ResIndex=weekly, RegType=RWORD, RegOffset=offset, Size=1)
    ctl.entry(ResType=21, ResSubType=64, ResIndex=weekly, RegType=RWORD, RegOffset=515, Size=1, ReadWrite=1)
    # Periodic rule: days, hours, minutes and seconds of PeriodTime, Duration and Delay.
    for k in range(12):
        ctl.entry(ResType=21, ResSubType=96 + k, ResIndex=periodic, RegType=RWORD, RegOffset=520 + k, Size=1)
    ctl.entry(ResType=7, ResSubType=112, ResIndex=io, RegType=FLOAT, RegOffset=540, Size=2)
    ctl.entry(ResType=7, ResSubType=113, ResIndex=io, RegType=FLOAT, RegOffset=542, Size=2)
    ctl.entry(MapIndex=2, ResType=7, ResSubType=114, ResIndex=io, RegType=COIL, RegOffset=40, Size=1)
    port, c = start()
    try:
        def regs(address, count):
            rr = c.read_holding_registers(address, count, slave=1)
            assert not rr.isError(), rr
            return rr.registers

        assert regs(500, 2) == [0, 0]
        # Status word: Type 1, active, and bit 15 while the rule is on, which depends on the hour
        # the test runs at: it must agree with the rule's own Status, read on both sides of it.
        def rule_on():
            return ctl.read("SCHEDULERULE{i=%d;Status;}" % weekly)[0]["Status"]
        for _ in range(3):
            before = rule_on()
            got = regs(510, 6)
            if rule_on() == before:
                break
        assert got == [31, 8, 0, 800, 1700, 0x0001 | (0x8000 if before else 0)]
        assert regs(520, 12) == [1, 0, 0, 0, 0, 2, 0, 0, 0, 0, 10, 0]
        rule = "SCHEDULERULE{i=%d;StartTime;EndTime;WeekDays;PeriodTime;Duration;Delay;}"
        table = [
            # registers written, what the bank then holds, registers read back
            ((511, [9, 30]), (rule % weekly, dict(StartTime="09:30:00", EndTime="17:00:00")), (511, [9, 30, 930])),
            ((510, [0x1FF]), (rule % weekly, dict(WeekDays=127)), (510, [127])),
            # 24:00 is the end of the day; the end may not lie before the start
            ((513, [2400]), (rule % weekly, dict(StartTime="23:59:59", EndTime="23:59:59")),
             (511, [24, 0, 2400, 2400])),
            # PeriodTime 1 h below Duration 2 h + Delay 10 min: Duration follows, Delay goes
            ((520, [0, 1, 0, 0]), (rule % periodic, dict(PeriodTime=3600, Duration=3600, Delay=0)),
             (520, [0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0])),
            ((501, [1]), ("TIMESCHEDULE{i=%d;Status;}" % sched, dict(Status=0)), (501, [0])),   # read-only
            ((500, [1]), ("TIMESCHEDULE{i=%d;Activate;}" % sched, dict(Activate=1)), (500, [1])),
            ((542, [0x0000, 0x6040]), ("IOCHANNEL{i=%d;MOValue;MOActive;}" % io, dict(MOValue=3.5, MOActive=0)),
             (540, [0, 0, 0x0000, 0x6040])),
        ]
        for (address, values), (query, want), (back, read) in table:
            assert not c.write_registers(address, values, slave=1).isError(), address
            (row,) = ctl.read(query)
            assert {k: row[k] for k in want} == want, (address, row)
            assert regs(back, len(read)) == read, address
        # The override coil: the effective value becomes the manual one.
        assert not c.write_coil(40, True, slave=1).isError()
        assert ctl.read("IOCHANNEL{i=%d;MOActive;}" % io)[0]["MOActive"] == 1
        tvsys.wait_until(lambda: regs(540, 2) == [0x0000, 0x6040], 10, "the manual value to be read")
        assert c.read_coils(40, 1, slave=1).bits[0] is True
        # mbpoll reads the weekly rule's week days (references count from 1).
        out = subprocess.run(["mbpoll", "-m", "tcp", "-p", str(port), "-a", "1", "-r", "511", "-c", "1",
                              "-t", "4", "-1", "127.0.0.1"], capture_output=True, text=True, timeout=30)
        values = [line.split(":", 1)[1].strip() for line in out.stdout.splitlines() if line.startswith("[511]")]
        assert values == ["127"], out.stdout + out.stderr
    finally:
        c.close()
