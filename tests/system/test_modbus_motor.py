"""The Modbus slave against an application motor that cannot answer, and SIGINT.

The motor is made busy by stopping its thread alone with ptrace (a traced thread stops by itself,
the other threads of the program go on), the way a long step of its cycle would hold it. A master
then gets exception 6 when its slave's response time-out runs out; an access that the motor
performs only after the slave's reply deadline is not answered at all. SIGINT while the TCP slave
runs ends the program with status 2."""

import ctypes
import os
import re
import signal
import socket
import struct
import threading
import time

import pytest
from pymodbus.client import ModbusSerialClient

import tvsys
from test_modbus import mbap, raw, serve_ctl

LIBC = ctypes.CDLL(None, use_errno=True)
LIBC.ptrace.argtypes = [ctypes.c_long, ctypes.c_long, ctypes.c_void_p, ctypes.c_void_p]
PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207
WALL = 0x40000000


@pytest.fixture(scope="module")
def ctl():
    yield from serve_ctl()


class FrozenMotor:
    """Stops the application motor's thread until thaw()."""

    def __init__(self, ctl):
        (tid,) = {int(m.group(1)) for line in ctl.c.log for m in [re.search(r"Appmotor thread ID: (\d+)", line)] if m}
        self.tid = tid
        for request in (PTRACE_SEIZE, PTRACE_INTERRUPT):
            assert LIBC.ptrace(request, tid, None, None) == 0, os.strerror(ctypes.get_errno())
        os.waitpid(tid, WALL)

    def thaw(self):
        if self.tid:
            assert LIBC.ptrace(PTRACE_DETACH, self.tid, None, None) == 0, os.strerror(ctypes.get_errno())
            self.tid = None


def read_pdu(address=0, count=1):
    return struct.pack(">BHH", 3, address, count)


def test_a_busy_motor_gives_exception_6_and_a_late_access_no_answer(ctl):
    ch = ctl.new("CHANNEL", 'AppIndex=1;Identifier="busy";Type=1;Value=2;')
    ctl.entry(ResType=1, ResIndex=ch, RegType=5, RegOffset=0, Size=1)
    link = tvsys.PtyLine(ctl.root, "ttymxc2", "tmp/mbmaster")
    master = link.line
    tcp = tvsys.free_port()
    frozen = None
    try:
        # RTU waits up to 10 s for the motor, TCP 2 s.
        assert ctl.codes("{EDIT MODBUSSLAVE(1){RtuBaud=9600;RtuRespTimeout=10;RtuActive=1;"
                         "TcpPort=%d;TcpRespTimeout=2;TcpActive=1;}}" % tcp) == [0]
        tvsys.wait_until(lambda: ctl.read("MODBUSSLAVE{i=1;RtuActivated;TcpActivated;}")[0] ==
                         {"i": 1, "RtuActivated": 1, "TcpActivated": 1}, 10, "both slaves to run")
        # Each slave thread under its own name (the kernel keeps 15 characters of it); a thread
        # names itself as it registers, a moment after the slave counts as activated.
        def threads():
            names = set()
            for task in os.listdir("/proc/%d/task" % ctl.c.proc.pid):
                try:
                    with open("/proc/%d/task/%s/comm" % (ctl.c.proc.pid, task)) as f:
                        names.add(f.read().strip())
                except FileNotFoundError:  # a thread that ended meanwhile
                    pass
            return names

        tvsys.wait_until(lambda: {"modbus_rtu_slav", "modbus_tcp_slav"} <= threads(), 10, "the named slave threads")
        assert raw(tcp, mbap(read_pdu()))[7:] == b"\x03\x02\x00\x02"
        rtu = ModbusSerialClient(port=master, baudrate=9600, timeout=20)
        assert rtu.connect()

        # A motor stopped in the middle of writing a log line would hold up the slave's own log
        # line as well: such a stop is let go and made again.
        for _ in range(3):
            frozen = FrozenMotor(ctl)
            answer = raw(tcp, mbap(read_pdu()), timeout=6)[7:]
            if answer == b"\x83\x06":
                break
            frozen.thaw()
            time.sleep(0.3)
        assert answer == b"\x83\x06"
        tvsys.wait_until(lambda: any("Exit with answer: 408." in line for line in ctl.c.log), 10, "the time-out logged")

        # The RTU master's access waits for the motor (10 s); a TCP request that comes behind it
        # waits for its turn past its own 2 s deadline, so when the motor goes on it is performed
        # but not answered.
        got = {}
        rtu_thread = threading.Thread(target=lambda: got.update(rtu=rtu.read_holding_registers(0, 1, slave=1)))
        rtu_thread.start()
        time.sleep(1)
        with socket.create_connection(("127.0.0.1", tcp), timeout=10) as late:
            late.sendall(mbap(read_pdu(), tid=0x4242))
            time.sleep(3)
            frozen.thaw()
            rtu_thread.join(timeout=20)
            assert got["rtu"].registers == [2], got
            late.settimeout(4)
            with pytest.raises(socket.timeout):
                late.recv(64)
            # The connection stays and its next request is answered.
            late.sendall(mbap(read_pdu(), tid=0x4343))
            late.settimeout(10)
            assert late.recv(64) == mbap(b"\x03\x02\x00\x02", tid=0x4343)
        rtu.close()
        assert ctl.codes("{EDIT MODBUSSLAVE(1){RtuActive=0;}}") == [0]
        tvsys.wait_until(lambda: ctl.read("MODBUSSLAVE{i=1;RtuActivated;}")[0]["RtuActivated"] == 0, 15,
                         "the RTU slave to stop")
    finally:
        if frozen:
            frozen.thaw()
        link.close()


def test_sigint_while_the_tcp_slave_runs_ends_the_program_with_status_2(ctl):
    assert ctl.read("MODBUSSLAVE{i=1;TcpActivated;}")[0]["TcpActivated"] == 1
    ctl.c.proc.send_signal(signal.SIGINT)
    assert ctl.c.proc.wait(timeout=30) == 2
    tvsys.wait_until(lambda: any("SIGINT detected." in line for line in ctl.c.log), 10, "the SIGINT message")
