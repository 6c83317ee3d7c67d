"""Summaries, their rows and reference rows through the real main program: each type's checks as
a table of bad items and the codes they get, the identifiers the controller makes, the rows that go
along when a channel, a summary or an application goes, and folder trees of the operator panel."""

import re

import pytest

import tvsys
from tvsys.controller import new, read, write


def codes(answer):
    return [int(x) for x in re.findall(r'"Code" :  (-?\d+)', answer)]


@pytest.fixture(scope="module")
def ctl():
    with tvsys.ready_controller(sid="config", op="operator") as c:
        c.app = new(c, '{NEW APPLICATION{ParentApp=1;ScriptType=1;Name="Plant";Identifier="Plant";}}')
        c.sub = new(c, '{NEW APPLICATION{ParentApp=%d;ScriptType=1;Name="Pump";Identifier="Pump";}}' % c.app)
        c.other = new(c, '{NEW APPLICATION{ParentApp=1;ScriptType=1;Name="Other";Identifier="Other";}}')
        c.chn = new(c, '{NEW CHANNEL{AppIndex=%d;Identifier="Temp";Type=1;}}' % c.app)
        c.foreign_chn = new(c, '{NEW CHANNEL{AppIndex=%d;Identifier="Far";Type=1;}}' % c.other)
        yield c


def summaries(c, where):
    return {s.pop("i"): s for s in read(c, "SUMMARY{%s;i;AppIndex;Identifier;Visible;ParentSum;AccessLevel;}" % where)}


def test_summary_checks(ctl):
    c = ctl
    top = new(c, '{NEW SUMMARY{AppIndex=%d;Identifier="Top";}}' % c.app)
    cases = [
        # item, code
        ('{NEW SUMMARY{Visible=1;}}', 7),                                  # no application
        ('{NEW SUMMARY{AppIndex=%d;Identifier="%s";}}' % (c.app, "x" * 32), 19),
        ('{NEW SUMMARY{AppIndex=%d;ParentSum=%d;}}' % (c.other, top), 24),   # parent in an unrelated application
        ('{NEW SUMMARY{AppIndex=%d;Name="a";NAME={"en"="b";};}}' % c.app, 2),
        ('{NEW SUMMARY{AppIndex=%d;i=3;}}' % c.app, 2),
        ('{EDIT SUMMARY(%d){}}' % top, 3),
        ('{CMD SUMMARY(%d){Visible=1;}}' % top, -1),
        ('{EDIT SUMMARY(999){Visible=1;}}', 5),
    ]
    got = [codes(write(c, item))[0] for item, _ in cases]
    assert got == [code for _, code in cases]
    # A NEW needs the system level; an operator may not create or delete.
    assert codes(write(c, '{NEW SUMMARY{AppIndex=%d;}}' % c.app, c.op)) == [1]
    assert codes(write(c, '{DELETE SUMMARY(%d);}' % top, c.op)) == [1]
    # 31 characters pass; a parent in the summary's own subtree passes.
    long_ok = new(c, '{NEW SUMMARY{AppIndex=%d;Identifier="%s";}}' % (c.app, "y" * 31))
    child = new(c, '{NEW SUMMARY{AppIndex=%d;ParentSum=%d;Visible=1;}}' % (c.app, top))
    got = summaries(c, "i>0")
    assert got[long_ok]["Identifier"] == "y" * 31
    assert got[child] == {"AppIndex": c.app, "Identifier": "Sum%d" % child, "Visible": 1, "ParentSum": top,
                          "AccessLevel": 100}
    # A summary without a name of its own reads the default name.
    assert read(c, "SUMMARY{i=%d;Name;}" % child) == [{"i": child, "Name": "Summary"}]
    assert codes(write(c, "{DELETE SUMMARY(%d);}" % long_ok)) == [0]
    # The child goes along with its parent, ahead of it.
    assert codes(write(c, "{DELETE SUMMARY(%d);}" % top)) == [0, 0]
    assert summaries(c, "i>0") == {}


def test_generated_identifiers_step_aside(ctl):
    c = ctl
    # The next free slot's name taken by an explicitly named summary: the new one gets "_0".
    probe = new(c, '{NEW SUMMARY{AppIndex=%d;}}' % c.app)
    assert codes(write(c, "{DELETE SUMMARY(%d);}" % probe)) == [0]
    named = new(c, '{NEW SUMMARY{AppIndex=%d;Identifier="Sum%d";}}' % (c.app, probe + 1))
    assert named == probe
    made = new(c, '{NEW SUMMARY{AppIndex=%d;}}' % c.app)
    assert summaries(c, "i=%d" % made)[made]["Identifier"] == "Sum%d_0" % made
    # The same name in another application is no clash.
    elsewhere = new(c, '{NEW SUMMARY{AppIndex=%d;Identifier="Sum%d";}}' % (c.other, made + 2))
    third = new(c, '{NEW SUMMARY{AppIndex=%d;}}' % c.app)
    assert summaries(c, "i=%d" % third)[third]["Identifier"] == "Sum%d" % third
    for i in (named, made, elsewhere, third):
        assert codes(write(c, "{DELETE SUMMARY(%d);}" % i)) == [0]
