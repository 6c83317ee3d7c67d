"""Shared pieces of the system tests: four parts (protocol, clock, peers, controller) and what
they all use (common).

- common: where the tree, the programs and the shared fixtures (tests/fixtures) are; bounded
  waits, free ports, ending a started program;
- protocol: the parameter-bank socket's messages, the login, write answers, the log sockets;
- clock: a program's wall clock under the test's control;
- peers: the simulators and Debian programs the controller talks to;
- controller: torvane_main in a throw-away root, the benches and the request helpers.

Every name is also here, so that tests keep writing `import tvsys` and `from tvsys import X`."""

from .clock import FakeClock
from .common import BIN, DEVROOT, FIXTURES, PY, SRC, connects, fixture, free_port, stop, wait, wait_until
from .controller import (MAIN, PASS_ON, Bench, Controller, MailBench, make_root, new, query_db, read,
                         ready_controller, serve, write)
from .peers import (BOARDSIM, SERVER_REPORT, SLAVE7, SLAVE7_READS, ZEBSIM, BoardSim, ModbusServer, PtyLine,
                    RecordingSink, Slave7Registers, SmtpSink, ZebSim, check_login, lighttpd, need_pymodbus,
                    self_signed_cert, smtp_server, start_lighttpd, zeb_io_module)
from .protocol import (PB_MAGIC, PB_SOCKET, Reply, codes, log_ask, login_body, parse_login_reply, pb_exchange,
                       pb_header, pb_recv_reply, pb_request, request_as_nobody, write_result)

__all__ = [
    "FakeClock",
    "BIN", "DEVROOT", "FIXTURES", "PY", "SRC", "connects", "fixture", "free_port", "stop", "wait", "wait_until",
    "MAIN", "PASS_ON", "Bench", "Controller", "MailBench", "make_root", "new", "query_db", "read",
    "ready_controller", "serve", "write",
    "BOARDSIM", "SERVER_REPORT", "SLAVE7", "SLAVE7_READS", "ZEBSIM", "BoardSim", "ModbusServer", "PtyLine",
    "RecordingSink", "Slave7Registers", "SmtpSink", "ZebSim", "check_login", "lighttpd", "need_pymodbus",
    "self_signed_cert", "smtp_server", "start_lighttpd", "zeb_io_module",
    "PB_MAGIC", "PB_SOCKET", "Reply", "codes", "log_ask", "login_body", "parse_login_reply", "pb_exchange",
    "pb_header", "pb_recv_reply", "pb_request", "request_as_nobody", "write_result",
]
