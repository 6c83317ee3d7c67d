"""The expansion bus in the running controller: a module definition compiled as a device type, IO
units of type 6 created over the parameter-bank socket, two simulated modules (tools/zebsim on a
pseudo-terminal at ROOT/dev/ttymxc4) found and bound to them, their values in IO channels each
second, an output an application writes acknowledged by the module, a bad CRC counted, a module
nobody claims listed, a silent module lost and a replaced module bound again once its unit names
the new serial number. The bus's own timing is left to tests/system/test_zebcom.py and the unit
tests; here only what the controller shows through its resources is checked."""

import time

import pytest

import tvsys

DEFINITION = tvsys.zeb_io_module()


class Bench(tvsys.Bench):
    def __init__(self):
        super().__init__(start=False)
        self.sim = tvsys.ZebSim(self.root)
        self.peers.append(self.sim)
        self.start()

    def unit(self, i, *columns):
        (row,) = self.read("IOUNIT{i=%d;%s;}" % (i, ";".join(columns)))
        return row


@pytest.fixture(scope="module")
def bench():
    yield from tvsys.serve(Bench)


def wait(what, timeout=30):
    return tvsys.wait(what, timeout, step=0.1)


def test_modules_bound_to_units_with_values_and_outputs(bench):
    assert bench.read("COMMOTOR{i=1;Type;Activated;}") == [{"i": 1, "Type": 6, "Activated": 1}]
    t = bench.new("DEVTYPEDEF", "Type=6;FileRes=%d;" % bench.upload("io.zeb", DEFINITION, 8))
    assert bench.codes('{CMD DEVTYPEDEF(%d){Cmd="PARSE";}}' % t) == [0]
    # One unit names its module by serial number in decimal, the other in hexadecimal.
    first = bench.new("IOUNIT", 'Name="Module A";Type=6;DefIndex=%d;DecSN=1001;' % t)
    second = bench.new("IOUNIT", 'Name="Module B";Type=6;DefIndex=%d;HexSN="000003ea";' % t)
    assert bench.unit(second, "DecSN", "PermanentSN", "PermanentType", "DevType", "Active") == {
        "i": second, "DecSN": 1002, "PermanentSN": 1, "PermanentType": 1, "DevType": 4450, "Active": 1}
    wait(lambda: all(bench.unit(u, "AlarmStatus")["AlarmStatus"] == 0 for u in (first, second)))
    assert bench.read("DEVTYPEDEF{i=%d;Name;TypeID;UsageCnt;}" % t) == [
        {"i": t, "Name": "IO module", "TypeID": "4450", "UsageCnt": 2}]
    assert bench.unit(first, "NoOfTelegrams", "HexSN") == {"i": first, "NoOfTelegrams": 1, "HexSN": "000003e9"}
    (motor,) = bench.read("COMMOTOR{i=1;UsedDevs;NewDevs;DevDefs;NotConnectedTelegrams;}")
    assert motor == {"i": 1, "UsedDevs": 2, "NewDevs": 0, "DevDefs": 1, "NotConnectedTelegrams": []}

    chans = {}
    for u in (first, second):
        chans[u] = [bench.new("IOCHANNEL", "ParentIOUnit=%d;ConnectionIO=%d;Direction=1;" % (u, k)) for k in (0, 1)]
    values = lambda u: [r["Value"] for r in bench.read("IOCHANNEL{i=[%d,%d];Value;}" % tuple(chans[first if u == 0 else second]))]
    wait(lambda: values(0) == [100, 7] and values(1) == [200, 9])
    # A new value from the module is in its channel within a cycle or two.
    bench.sim.cmd("set 0 data 0101020b")
    wait(lambda: values(0) == [258, 11])

    # An application passes the first module's input on to its output, which the module's
    # acknowledgement carries back: 258 = 0x102 goes out as its low byte.
    out = bench.new("IOCHANNEL", "ParentIOUnit=%d;ConnectionIO=0;Direction=0;" % first)
    app = bench.pass_on(chans[first][0], out)
    bench.sim.cmd("set 0 data 0100410b")
    wait(lambda: bench.sim.cmd("get 0")["last_ack"] == "4107")
    assert bench.codes('{CMD APPLICATION(%d){Cmd="STOP";}}' % app) == [0]


def test_bad_crc_unknown_module_loss_and_replacement(bench):
    (first, second) = [r["i"] for r in bench.read("IOUNIT{Type=6;i>0;}")]
    counters = "NotReceived;BadCRC;Errors;"
    before = bench.read("COMMOTOR{i=1;%s}" % counters)[0]
    unit_before = bench.unit(second, "NotReceived", "BadCRC")
    # One frame of the second module with a broken CRC: not received, a CRC error, an error.
    bench.sim.cmd("mode 1 badcrc 1")
    wait(lambda: bench.read("COMMOTOR{i=1;BadCRC;}")[0]["BadCRC"] > before["BadCRC"])
    time.sleep(1.5)  # the cycle after it is a good one again
    after = bench.read("COMMOTOR{i=1;%s}" % counters)[0]
    # At least that frame: on a loaded machine a frame cut by a late read can fail its CRC too.
    assert after["BadCRC"] - before["BadCRC"] >= 1
    assert after["NotReceived"] - before["NotReceived"] >= 1
    assert after["Errors"] - before["Errors"] >= 1
    # A frame that fails its CRC names no module for sure: its device misses a frame (the unit's
    # counters follow the motor's, a cycle or more later on a loaded machine).
    def missed():
        u = bench.unit(second, "NotReceived", "BadCRC")
        return u if u["NotReceived"] - unit_before["NotReceived"] >= 1 else None
    unit_after = wait(missed)
    assert unit_after["BadCRC"] == unit_before["BadCRC"]

    # The unit keeps its module: it answers again once good frames come, and is never lost between.
    # (On a loaded machine the good frames may come a few cycles late.)
    def answering():
        status = bench.unit(second, "AlarmStatus")["AlarmStatus"]
        assert status != 2, "the unit lost its module"
        return status == 0
    wait(answering)

    # A module that no unit names is heard and listed, not bound.
    assert bench.sim.cmd("add 3003 4450 3 03000509") == 2
    unknown = wait(lambda: bench.read("COMMOTOR{i=1;NotConnectedTelegrams;}")[0]["NotConnectedTelegrams"])
    assert [(m["i"], m["DecSN"], m["HexSN"], m["Type"], m["PermanentType"]) for m in unknown] == [
        (1, "3003", "00000bbb", 4450, 0)]
    assert bench.read("COMMOTOR{i=1;UsedDevs;}") == [{"i": 1, "UsedDevs": 2}]

    # The first module falls silent: its unit's status goes from answering to answers missing to
    # not identified (the exact number of cycles is a unit test's; here the order is checked). On a
    # loaded machine a frame that came late may show as an answer missing for a moment, so the
    # silence starts once the unit answers again.
    wait(lambda: bench.unit(first, "AlarmStatus")["AlarmStatus"] == 0)
    bench.sim.cmd("mode 0 silent")
    seen = []
    deadline = time.monotonic() + 30
    while not seen or seen[-1] != 2:
        assert time.monotonic() < deadline, seen
        s = bench.unit(first, "AlarmStatus")["AlarmStatus"]
        if not seen or seen[-1] != s:
            seen.append(s)
        time.sleep(0.05)
    assert seen == [0, 1, 2], seen
    # Its unit names serial 1001 for good: module 3003 of the same type does not take its place.
    time.sleep(2)
    assert bench.unit(first, "AlarmStatus", "DecSN") == {"i": first, "AlarmStatus": 2, "DecSN": 1001}

    # The module is replaced by one with another serial number: not bound while the unit names
    # the old one (the serial number is permanent), bound once the unit is given the new one.
    bench.sim.cmd("set 0 serial 5005")
    bench.sim.cmd("mode 0 normal")
    listed = lambda: sorted(m["DecSN"] for m in bench.read("COMMOTOR{i=1;NotConnectedTelegrams;}")[0]["NotConnectedTelegrams"])
    wait(lambda: listed() == ["3003", "5005"])
    assert bench.unit(first, "AlarmStatus")["AlarmStatus"] == 2
    assert bench.codes("{EDIT IOUNIT(%d){DecSN=5005;}}" % first) == [0]
    wait(lambda: bench.unit(first, "AlarmStatus")["AlarmStatus"] == 0)
    assert bench.unit(first, "DecSN", "HexSN", "PermanentSN") == {"i": first, "DecSN": 5005, "HexSN": "0000138d",
                                                                  "PermanentSN": 1}
    wait(lambda: listed() == ["3003"])
    (channel,) = [r["i"] for r in bench.read("IOCHANNEL{ParentIOUnit=%d;ConnectionIO=0;Direction=1;i>0;}" % first)]
    assert bench.read("IOCHANNEL{i=%d;Value;}" % channel) == [{"i": channel, "Value": 65}]


def test_units_bound_again_after_a_restart(bench):
    (first, second) = [r["i"] for r in bench.read("IOUNIT{Type=6;i>0;}")]
    bench.restart()
    wait(lambda: all(bench.unit(u, "AlarmStatus")["AlarmStatus"] == 0 for u in (first, second)))
    assert [bench.unit(u, "DecSN", "Active") for u in (first, second)] == [
        {"i": first, "DecSN": 5005, "Active": 1}, {"i": second, "DecSN": 1002, "Active": 1}]
    unknown = wait(lambda: bench.read("COMMOTOR{i=1;NotConnectedTelegrams;}")[0]["NotConnectedTelegrams"])
    assert [m["DecSN"] for m in unknown] == ["3003"]
