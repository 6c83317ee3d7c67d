"""The panel's menus made of the configuration, read by the simulated panel (tools/panelsim) on
ROOT/dev/ttymxc3 after the configuration was made through the parameter-bank socket: an
application opening to its sub-application and its summary, summary rows of every kind the
controller can show without show-resource definitions (header, text area, alarm, curve, time
schedule, links), a panel root made of reference resources, and the panel's own lists (active
alarms, alarm log, manual overrides)."""

import struct

import pytest

from tvsys.common import wait
from tvsys.controller import Bench, query_db
from tvsys.panel import PanelSim


@pytest.fixture(scope="module")
def bench():
    b = Bench(start=False)
    sim = PanelSim(b.root, ["--interval", "0.5"])
    b.peers.append(sim)
    b.start()
    b.sim = sim
    wait(lambda: sim.cmd("status")["menu_version"] >= 1, 60)
    yield b
    b.c.stop()
    sim.close()


def names(entries):
    return [e["strings"][0] if e.get("strings") else None for e in entries]


def version(sim):
    return sim.cmd("status")["menu_version"]


def rebuilt(bench, before, check, timeout=60):
    """Waits for a menu switch after `before` whose top menu passes check; returns that menu."""
    sim = bench.sim

    def probe():
        if version(sim) <= before:
            return None
        top = sim.cmd("menu 1")
        return top if check(top) else None
    return wait(probe, timeout)


def entry(entries, name):
    (e,) = [e for e in entries if e.get("strings") and e["strings"][0] == name]
    return e


def test_application_and_summary_menus(bench):
    b, sim = bench, bench.sim
    v0 = version(sim)
    plant = b.new("APPLICATION", 'ParentApp=1;ScriptType=1;Name="Plant";Identifier="Plant";')
    pump = b.new("APPLICATION", 'ParentApp=%d;ScriptType=1;Name="Pump";Identifier="Pump";' % plant)
    # No visible summary in its subtree: never shown.
    b.new("APPLICATION", 'ParentApp=1;ScriptType=1;Name="Empty";Identifier="Empty";')
    hidden = b.new("SUMMARY", 'AppIndex=%d;Identifier="Hidden";Visible=0;Name="Hidden";' % pump)
    main = b.new("SUMMARY", 'AppIndex=%d;Identifier="Main";Visible=1;Name="Main";' % pump)
    b.new("SUMMARY", 'AppIndex=%d;Identifier="Later";Visible=0;Name="Later";' % pump)
    other = b.new("SUMMARY", 'AppIndex=%d;Identifier="Other";Visible=1;Name="Other";' % plant)
    b.new("SUMMARY", 'AppIndex=%d;ParentSum=%d;Identifier="Chained";Visible=1;Name="Chained";' % (pump, main))
    linked = b.new("SUMMARY", 'AppIndex=%d;Identifier="Linked";Visible=1;Name="Linked";' % pump)

    curve = b.new("CURVE", "AppIndex=%d;Points={[x=0;y=0;],[x=5;y=1;],[x=10;y=5;]};" % pump)
    sched = b.new("TIMESCHEDULE", 'AppIndex=%d;Identifier="Week";Name="Week";' % pump)
    row = lambda values: b.new("SUMMARYROW", "ParentSum=%d;%s" % (main, values))
    # Rows out of index order by RowNr; equal RowNr keep index order.
    row("RowNr=5;ResType=100;ResIndex=0;PropString=\"{'Header':'Second'}\";")
    row("RowNr=1;ResType=100;ResIndex=0;PropString=\"{'Header':'First'}\";")
    row("RowNr=5;ResType=101;ResIndex=0;Hint=\"Some words\";")
    row("RowNr=6;ResType=101;ResIndex=0;")                      # no hint: hidden
    row("RowNr=7;ResType=100;ResIndex=1;PropString=\"{'Header':'Bad'}\";")  # wrong index: left out
    row("RowNr=8;ResType=4;ResIndex=%d;" % curve)
    row("RowNr=9;ResType=5;ResIndex=%d;" % sched)
    row("RowNr=10;ResType=20;ResIndex=%d;PropString=\"{'Alias':'To other'}\";" % linked)
    row("RowNr=11;ResType=20;ResIndex=%d;" % main)               # a link to itself: dropped
    # A row shown only while a channel is 1 (a rule from a reference resource, no line of its own);
    # a reference of property type 111 is ignored.
    chn = b.new("CHANNEL", 'AppIndex=%d;Identifier="Gate";Type=1;' % pump)
    gated = row("RowNr=12;ResType=100;ResIndex=0;PropString=\"{'Header':'Gated'}\";")
    b.new("REFRES", "ParentType=8;ParentIndex=%d;ResType=1;ResIndex=%d;PropType=111;" % (gated, chn))
    b.new("REFRES", "ParentType=8;ParentIndex=%d;ResType=1;ResIndex=%d;PropType=107;"
          "PropString=\"{'cond':'==','val':'1'}\";" % (gated, chn))
    b.new("SUMMARYROW", "ParentSum=%d;RowNr=1;ResType=100;ResIndex=0;PropString=\"{'Header':'Over there'}\";"
          % linked)
    b.new("SUMMARYROW", "ParentSum=%d;RowNr=2;ResType=20;ResIndex=%d;" % (linked, main))  # back up the chain

    top = rebuilt(b, v0, lambda t: "Plant" in names(t))
    assert "Empty" not in names(top)
    plant_e = entry(top, "Plant")
    assert plant_e["type"] == 106 or plant_e["first_register"] > 0
    # Plant: its sub-application first, then its own visible summary.
    inside = sim.cmd("menu %d" % plant_e["first_register"])
    assert names(inside)[:2] == ["Pump", "Other"]
    # Pump: the invisible first summary, the visible one after it; not the later invisible one,
    # not the chained one.
    sums = sim.cmd("menu %d" % entry(inside, "Pump")["first_register"])
    assert names(sums)[:3] == ["Hidden", "Main", "Linked"] and "Later" not in names(sums) and "Chained" not in names(sums)
    assert hidden < main

    rows = sim.cmd("menu %d" % entry(sums, "Main")["first_register"])
    shown = [e for e in rows if e["type"] != 203]
    assert names(shown)[:3] == ["First", "Second", "Some words"]
    assert "Bad" not in names(shown)
    (gate,) = [e for e in rows if e["strings"] and e["strings"][0] == "Gated"]
    assert gate["flags"] & 1 == 0  # the rule holds the row hidden while the channel is 0
    assert gate["first_register"] == 0  # no line of its own from either reference
    text_areas = [e for e in shown if e["type"] == 101]
    assert [bool(e["flags"] & 1) for e in text_areas] == [True, False]
    link = entry(shown, "To other")
    assert link["type"] == 20 and len([e for e in shown if e["type"] == 20]) == 1
    # The linked summary's rows one level down; its link back to Main is dropped.
    linked = sim.cmd("menu %d" % link["first_register"])
    assert [n for n in names(linked) if n] == ["Over there"]

    # The curve: short header, axis header, X, Y, coordinates header, P1..P3, the create-point
    # button, then the spare lines (item type 203, which the panel reads as the list's end).
    crv = [e for e in shown if e["type"] == 4][0]
    lines = sim.cmd("menu %d" % crv["first_register"])
    types = [e["type"] for e in lines]
    assert types[:9] == [100, 100, 202, 202, 100, 202, 202, 202, 218], types
    assert names(lines)[5:8] == ["P1", "P2", "P3"]
    assert names(lines)[2].startswith("X: ") and names(lines)[3].startswith("Y: ")
    # The schedule without rules: a visible create-rule button, three hidden ones.
    sch = [e for e in shown if e["type"] == 5][0]
    assert sch["strings"][0] == "Week"
    buttons = [e for e in sim.cmd("menu %d" % sch["first_register"]) if e["type"] == 217]
    assert [e["flags"] & 3 for e in buttons][:1] == [3]
    assert all(e["flags"] & 1 == 0 for e in buttons[1:])


def test_a_long_text_area_shows_its_start_and_reads_whole_in_blocks(bench):
    b, sim = bench, bench.sim
    v0 = version(sim)
    app = b.new("APPLICATION", 'ParentApp=1;ScriptType=1;Name="Notes";Identifier="Notes";')
    summary = b.new("SUMMARY", 'AppIndex=%d;Identifier="Notes";Visible=1;Name="Notes";' % app)
    hint = "\u00e4" * 200 + " end"  # 404 bytes; byte 255 lies inside a character
    b.new("SUMMARYROW", 'ParentSum=%d;RowNr=1;ResType=101;ResIndex=0;Hint="%s";' % (summary, hint))
    top = rebuilt(b, v0, lambda t: "Notes" in names(t))
    sums = sim.cmd("menu %d" % entry(top, "Notes")["first_register"])
    rows = sim.cmd("menu %d" % entry(sums, "Notes")["first_register"])
    (area,) = [e for e in rows if e.get("type") == 101]
    assert area["strings"][0] == "\u00e4" * 127 and area["flags"] & 0x11 == 0x11
    assert sim.cmd("text %d" % area["register"]) == hint


def test_reference_resource_root(bench):
    b, sim = bench, bench.sim
    v0 = version(sim)
    s = b.new("SUMMARY", 'AppIndex=1;Identifier="Panel";Visible=1;Name="Panel page";')
    b.new("SUMMARYROW", "ParentSum=%d;RowNr=1;ResType=100;ResIndex=0;PropString=\"{'Header':'On the page'}\";" % s)
    root = b.new("REFRES", "ParentType=115;ParentIndex=0;ResType=114;ResIndex=0;")
    b.new("REFRES", "ParentType=22;ParentIndex=%d;ResType=20;ResIndex=%d;PropType=5;" % (root, s))
    folder = b.new("REFRES", "ParentType=22;ParentIndex=%d;ResType=112;ResIndex=0;PropType=2;PropString=\"Folder\";"
                   % root)
    assert folder > root
    top = rebuilt(b, v0, lambda t: "Panel page" in names(t))
    shown = [n for n in names(top) if n in ("Folder", "Panel page")]
    assert shown == ["Folder", "Panel page"]  # ordered by PropType
    page = sim.cmd("menu %d" % entry(top, "Panel page")["first_register"])
    assert "On the page" in names(page)


def test_panel_lists(bench):
    sim = bench.sim
    # The active alarms (here the events the board raises), newest first, then the end entry.
    active = sim.cmd("menu 0xF000")
    assert all(e["type"] == 212 for e in active)
    times = [bytes.fromhex(e["value"])[:19].decode() for e in active]
    assert times == sorted(times, reverse=True)
    assert sim.cmd("read %d" % (0xF000 + len(active)))["type"] == 203
    # The alarm log: its newest alarm entries (at most 50), each with a name, then the end entry.
    def logged():
        (n,) = query_db(bench.root, "usr/local/var/alarmlog.sqlite3",
                        "SELECT COUNT(*) FROM (SELECT 1 FROM alarmlog WHERE queuetype & 4 > 0 LIMIT 50)")[0]
        log = sim.cmd("menu 0xE000")
        return log if len(log) == n else None
    log = wait(logged, 30)
    assert all(e["type"] == 213 and e["strings"][0] for e in log)
    assert sim.cmd("read %d" % (0xE000 + len(log)))["type"] == 203
    # No override active: 0xA000 is the end entry, 0xA001 does not exist.
    assert sim.cmd("read 0xA000")["type"] == 203
    assert sim.line("read 0xA001").startswith("error")


def edit_page(sim, reg):
    """The manual-override edit page of reg (function 4): record fields and strings."""
    reply = sim.raw(struct.pack(">BBHH", 0xAA, 4, reg, 1016).hex())
    assert reply is not None and reply[1] == 4, reply
    data = reply[6:-2]
    strings = data[61:].split(b"\0")[:10]
    return {"type": struct.unpack_from("<H", data, 0)[0], "flags": struct.unpack_from("<I", data, 2)[0],
            "values": struct.unpack_from("<ddd", data, 6), "active": data[35],
            "timer": struct.unpack_from("<i", data, 36)[0], "strings": [s.decode() for s in strings]}


def test_manual_overrides_and_the_io_channel_list(bench):
    b, sim = bench, bench.sim
    # The available tree starts with the IO units that own overridable IO channels.
    available = sim.cmd("menu 0xB000")
    units = [e for e in available if e["type"] == 233]
    assert units and units[0]["first_register"] > 0xB000 + len(available)
    channels = sim.cmd("menu %d" % units[0]["first_register"])
    assert channels and all(e["type"] == 234 for e in channels)
    rows = b.read("IOCHANNEL{i>0;Name;MOAllowed;}")
    allowed = [r for r in rows if r["MOAllowed"] == 1]
    assert channels[0]["strings"][0] == allowed[0]["Name"]

    # One IO channel in override: the active window lists it, then the end entry.
    target = allowed[0]["i"]
    assert b.codes("{EDIT IOCHANNEL(%d){MOValue=0;MODuration=600;MOActive=1;}}" % target) == [0]
    first = wait(lambda: (lambda e: e if e["type"] == 230 else None)(sim.cmd("read 0xA000")), 30)
    assert first["strings"][0] == allowed[0]["Name"] and first["strings"][4]  # "in override" text
    assert sim.cmd("read 0xA001")["type"] == 203
    assert sim.line("read 0xA002").startswith("error")
    # The edit page: the IO channel's show-resource definition (made with it) gives the display
    # format, so the page carries the values (flag 0x1), the override active and its texts.
    page = edit_page(sim, 0xA000)
    assert page["type"] == 230 and page["flags"] & 1 == 1
    assert page["values"][1] == 0.0 and page["values"][2] == 0.0 and page["active"] == 1
    assert page["strings"][0] and all(page["strings"][3:9]) and page["strings"][9] == ""

    # The panel ends the override with a write of the record (active byte 35, value at 14).
    value = bytearray(52)
    struct.pack_into("<d", value, 8, 2.5)
    value[29] = 0
    assert sim.line("write 0xA000 230 3 %s" % value.hex()).startswith("ok")
    assert b.read("IOCHANNEL{i=%d;MOActive;MOValue;}" % target) == [{"i": target, "MOActive": 0, "MOValue": 2.5}]
    wait(lambda: sim.cmd("read 0xA000")["type"] == 203, 30)

    # The IO-channel list: units first, each opening to its channels with name and unit.
    io_units = sim.cmd("menu 0x8000")
    assert io_units and all(e["type"] == 106 for e in io_units)
    io_channels = sim.cmd("menu %d" % io_units[0]["first_register"])
    assert io_channels and all(e["type"] == 236 for e in io_channels)
    names_all = {r["Name"] for r in rows}
    assert all(e["strings"][0] in names_all for e in io_channels)
