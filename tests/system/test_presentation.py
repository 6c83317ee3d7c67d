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
    # A summary may not become its own parent, nor close a ring through its descendants.
    grandchild = new(c, '{NEW SUMMARY{AppIndex=%d;ParentSum=%d;}}' % (c.app, child))
    rings = ['{EDIT SUMMARY(%d){ParentSum=%d;}}' % (top, top),
             '{EDIT SUMMARY(%d){ParentSum=%d;}}' % (top, child),
             '{EDIT SUMMARY(%d){ParentSum=%d;}}' % (top, grandchild)]
    assert [codes(write(c, item))[0] for item in rings] == [5, 5, 5]
    assert summaries(c, "i=%d" % top)[top]["ParentSum"] == 0
    # A summary may still move below another one of its tree.
    assert codes(write(c, '{EDIT SUMMARY(%d){ParentSum=%d;}}' % (grandchild, top))) == [0]
    # A summary without a name of its own reads the default name.
    assert read(c, "SUMMARY{i=%d;Name;}" % child) == [{"i": child, "Name": "Summary"}]
    assert codes(write(c, "{DELETE SUMMARY(%d);}" % long_ok)) == [0]
    # The children go along with their parent, ahead of it.
    assert codes(write(c, "{DELETE SUMMARY(%d);}" % top)) == [0, 0, 0]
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


def rows(c, where):
    return {r.pop("i"): r for r in read(c, "SUMMARYROW{%s;i;Identifier;ParentSum;RowNr;ResType;ResIndex;Hint;PropString;}"
                                        % where)}


def test_summary_row_checks_and_defaults(ctl):
    c = ctl
    s = new(c, '{NEW SUMMARY{AppIndex=%d;}}' % c.app)
    cases = [
        ('{NEW SUMMARYROW{ResType=1;}}', 7),                                   # no summary
        ('{NEW SUMMARYROW{ParentSum=%d;}}' % s, 7),                            # no type
        ('{NEW SUMMARYROW{ParentSum=%d;ResType=114;}}' % s, 2),
        ('{NEW SUMMARYROW{ParentSum=%d;ResType=50;}}' % s, 2),
        ('{NEW SUMMARYROW{ParentSum=%d;ResType=1;ResIndex=%d;}}' % (s, c.foreign_chn), 24),
        ('{NEW SUMMARYROW{ParentSum=%d;ResType=20;ResIndex=%d;}}' % (s, 250), 24),  # a free summary slot
        ('{NEW SUMMARYROW{ParentSum=%d;ResType=1;ResIndex=16000;}}' % s, 24),  # the template marker is no pass
        ('{NEW SUMMARYROW{ParentSum=%d;ResType=1;Identifier="%s";}}' % (s, "r" * 32), 19),
        ('{NEW SUMMARYROW{ParentSum=%d;ResType=1;i=4;}}' % s, 2),
        ('{CMD SUMMARYROW(1){RowNr=1;}}', 5),
    ]
    assert [codes(write(c, item))[0] for item, _ in cases] == [code for _, code in cases]
    value = new(c, '{NEW SUMMARYROW{ParentSum=%d;ResType=1;ResIndex=%d;PropString="";}}' % (s, c.chn))
    setter = new(c, '{NEW SUMMARYROW{ParentSum=%d;ResType=2;ResIndex=%d;}}' % (s, c.chn))
    page = new(c, '{NEW SUMMARYROW{ParentSum=%d;ResType=20;}}' % s)
    link = new(c, '{NEW SUMMARYROW{ParentSum=%d;ResType=103;ResIndex=5;Hint="go";'
                  'PropString="{\'Type\':2,\'Target\':%d}";}}' % (s, s))
    got = rows(c, "ParentSum=%d" % s)
    assert got[value]["PropString"] == "{'Format':'%n %v %u'}"
    assert got[setter]["PropString"] == "{'Format':'set'}"
    assert got[page]["PropString"] == "" and got[page]["Identifier"] == "SRow%d" % page
    assert got[link]["ResIndex"] == 0 and got[link]["Hint"] == "go"
    # An EDIT that makes a row a link drops its index too.
    assert codes(write(c, "{EDIT SUMMARYROW(%d){ResType=103;ResIndex=7;}}" % page)) == [0]
    assert rows(c, "i=%d" % page)[page]["ResIndex"] == 0
    assert codes(write(c, "{CMD SUMMARYROW(%d){RowNr=1;}}" % page)) == [-1]
    assert codes(write(c, "{DELETE SUMMARY(%d);}" % s)) == [0, 0, 0, 0, 0]
    assert rows(c, "i>0") == {}


def test_a_deleted_channel_takes_the_rows_that_show_it(ctl):
    c = ctl
    chn = new(c, '{NEW CHANNEL{AppIndex=%d;Identifier="Gone";Type=2;}}' % c.app)
    s = new(c, '{NEW SUMMARY{AppIndex=%d;}}' % c.app)
    shown = new(c, '{NEW SUMMARYROW{ParentSum=%d;ResType=1;ResIndex=%d;}}' % (s, chn))
    as_set = new(c, '{NEW SUMMARYROW{ParentSum=%d;ResType=2;ResIndex=%d;}}' % (s, chn))
    kept = new(c, '{NEW SUMMARYROW{ParentSum=%d;ResType=1;ResIndex=%d;}}' % (s, c.chn))
    # The two rows, the channel's display definition and the channel itself.
    assert codes(write(c, "{DELETE CHANNEL(%d);}" % chn)) == [0, 0, 0, 0]
    assert set(rows(c, "ParentSum=%d" % s)) == {kept}
    assert shown not in rows(c, "i>0") and as_set not in rows(c, "i>0")
    assert codes(write(c, "{DELETE SUMMARY(%d);}" % s)) == [0, 0]
    # An application takes its summaries, their children and their rows along.
    tmp = new(c, '{NEW APPLICATION{ParentApp=1;ScriptType=1;Name="Tmp";Identifier="Tmp";}}')
    top = new(c, '{NEW SUMMARY{AppIndex=%d;}}' % tmp)
    child = new(c, '{NEW SUMMARY{AppIndex=%d;ParentSum=%d;}}' % (tmp, top))
    new(c, '{NEW SUMMARYROW{ParentSum=%d;ResType=20;ResIndex=%d;}}' % (child, top))
    answer = codes(write(c, "{DELETE APPLICATION(%d);}" % tmp))
    assert answer and set(answer) == {0}
    assert summaries(c, "AppIndex=%d" % tmp) == {} and rows(c, "i>0") == {}


def refres(c, where="i>0"):
    return {r.pop("i"): r for r in read(c, "REFRES{%s;i;ParentType;ParentIndex;ResType;ResIndex;PropType;PropString;}"
                                        % where)}


def test_reference_rows_of_a_summary_row(ctl):
    c = ctl
    s = new(c, '{NEW SUMMARY{AppIndex=%d;}}' % c.app)
    row = new(c, '{NEW SUMMARYROW{ParentSum=%d;ResType=1;ResIndex=%d;}}' % (s, c.chn))
    cases = [
        ('{NEW REFRES{ParentType=8;ParentIndex=%d;ResType=1;ResIndex=%d;}}' % (row, c.foreign_chn), 24),
        ('{NEW REFRES{ParentType=8;ParentIndex=%d;ResType=102;ResIndex=1000;}}' % row, 5),   # no such image
        ('{NEW REFRES{ParentType=8;ParentIndex=%d;ResType=50;}}' % row, 2),
        ('{NEW REFRES{ParentType=9;ParentIndex=%d;ResType=1;}}' % row, 2),
        ('{NEW REFRES{ParentType=8;ParentIndex=4000;ResType=1;}}', 3),                       # no such row
        ('{NEW REFRES{ParentType=8;ResType=1;}}', 7),
        ('{NEW REFRES{ParentType=8;ParentIndex=%d;ResType=1;i=2;}}' % row, 2),
    ]
    assert [codes(write(c, item))[0] for item, _ in cases] == [code for _, code in cases]
    mine = new(c, '{NEW REFRES{ParentType=8;ParentIndex=%d;ResType=1;ResIndex=%d;PropType=111;'
                  'PropString="{\'Alarm\':3}";}}' % (row, c.chn))
    free_code = new(c, '{NEW REFRES{ParentType=8;ParentIndex=%d;ResType=109;ResIndex=77;}}' % row)
    assert refres(c, "i=%d" % mine)[mine] == {"ParentType": 8, "ParentIndex": row, "ResType": 1, "ResIndex": c.chn,
                                              "PropType": 111, "PropString": "{'Alarm':3}"}
    # The summary takes its row and the row's references along, references first.
    assert codes(write(c, "{DELETE SUMMARY(%d);}" % s)) == [0, 0, 0, 0]
    assert mine not in refres(c) and free_code not in refres(c)


def test_panel_trees(ctl):
    c = ctl
    s = new(c, '{NEW SUMMARY{AppIndex=%d;}}' % c.app)
    root = new(c, '{NEW REFRES{ParentType=113;ParentIndex=0;ResType=112;ResIndex=0;}}')
    assert codes(write(c, '{NEW REFRES{ParentType=113;ParentIndex=0;ResType=114;ResIndex=0;}}')) == [2]
    folder = new(c, '{NEW REFRES{ParentType=22;ParentIndex=%d;ResType=112;ResIndex=0;PropString="Heat";}}' % root)
    sub = new(c, '{NEW REFRES{ParentType=22;ParentIndex=%d;ResType=112;ResIndex=0;}}' % folder)
    entry = new(c, '{NEW REFRES{ParentType=22;ParentIndex=%d;ResType=20;ResIndex=%d;}}' % (sub, s))
    empty = new(c, '{NEW REFRES{ParentType=22;ParentIndex=%d;ResType=20;ResIndex=0;}}' % sub)
    # A folder whose chain ends at a row that is no root, and entries naming what is not there.
    cases = [
        ('{NEW REFRES{ParentType=22;ParentIndex=%d;ResType=20;ResIndex=250;}}' % sub, 5),   # free summary slot
        ('{NEW REFRES{ParentType=22;ParentIndex=%d;ResType=112;ResIndex=0;}}' % entry, 5),  # an entry is no folder
        ('{NEW REFRES{ParentType=22;ParentIndex=%d;ResType=1;ResIndex=3;}}' % sub, 5),
        ('{NEW REFRES{ParentType=22;ParentIndex=4090;ResType=112;ResIndex=0;}}', 5),
        # A folder hung below its own sub-folder would close a ring.
        ('{EDIT REFRES(%d){ParentIndex=%d;}}' % (folder, sub), 5),
        ('{EDIT REFRES(%d){ParentIndex=%d;}}' % (folder, folder), 5),
    ]
    assert [codes(write(c, item))[0] for item, _ in cases] == [code for _, code in cases]
    assert refres(c, "i=%d" % folder)[folder]["ParentIndex"] == root
    # A deleted summary takes the entry that names it; a deleted folder its whole subtree, deepest first.
    assert codes(write(c, "{DELETE SUMMARY(%d);}" % s)) == [0, 0]
    assert entry not in refres(c)
    assert codes(write(c, "{DELETE REFRES(%d);}" % folder)) == [0, 0, 0]
    assert set(refres(c)) & {folder, sub, empty} == set()
    assert codes(write(c, "{DELETE REFRES(%d);}" % root)) == [0]


def prop(c, kind, i):
    (row,) = read(c, "%s{i=%d;PropString;}" % (kind, i))
    return row["PropString"]


def test_property_texts_as_long_as_a_request_carries(ctl):
    c = ctl
    s = new(c, '{NEW SUMMARY{AppIndex=%d;}}' % c.app)
    row = new(c, '{NEW SUMMARYROW{ParentSum=%d;ResType=1;ResIndex=%d;}}' % (s, c.chn))
    page = new(c, '{NEW OVERVIEW{AppIndex=%d;}}' % c.app)
    long_text = "{'Format':'%s'}" % ("f" * 9000)
    made = {
        "SUMMARYROW": new(c, '{NEW SUMMARYROW{ParentSum=%d;ResType=20;PropString="%s";}}' % (s, long_text)),
        "REFRES": new(c, '{NEW REFRES{ParentType=8;ParentIndex=%d;ResType=1;ResIndex=%d;PropString="%s";}}'
                      % (row, c.chn, long_text)),
        "OVERVIEWOBJECT": new(c, '{NEW OVERVIEWOBJECT{ParentOverview=%d;ResType=100;PropString="%s";}}'
                              % (page, long_text)),
    }
    for kind, i in made.items():
        assert prop(c, kind, i) == long_text, kind
    # A line break written raw is kept as its escape, two characters: 5120 of them are the most a
    # text holds, one more is refused with code 19 and leaves the stored text as it was.
    for kind, i in made.items():
        assert codes(write(c, '{EDIT %s(%d){PropString="%s";}}' % (kind, i, "\n" * 5121))) == [19], kind
        assert prop(c, kind, i) == long_text, kind
        assert codes(write(c, '{EDIT %s(%d){PropString="%s";}}' % (kind, i, "\n" * 5120))) == [0], kind
        assert prop(c, kind, i) == "\n" * 5120, kind
    assert codes(write(c, "{DELETE OVERVIEW(%d);}" % page))[-1] == 0
    assert codes(write(c, "{DELETE SUMMARY(%d);}" % s))[-1] == 0
