"""Overview objects and show-resource definitions through the parameter-bank socket: the write
rules of each as a table of items and their codes, names and texts across a restart, the rows
going with their page, application, channel or IO channel, and a channel's value shown through
its definition."""

import sqlite3

import pytest

import tvsys


@pytest.fixture(scope="module")
def bench():
    yield from tvsys.serve(tvsys.Bench)


def app(bench, name):
    return bench.new("APPLICATION", 'ParentApp=1;ScriptType=1;Name="%s";Identifier="%s";' % (name, name))


def channel(bench, application, name):
    return bench.new("CHANNEL", 'AppIndex=%d;Identifier="%s";Type=1;' % (application, name))


def page(bench, application, name):
    return bench.new("OVERVIEW", 'AppIndex=%d;Identifier="%s";' % (application, name))


def objects(bench, where):
    return bench.read("OVERVIEWOBJECT{%s;i;Identifier;ParentOverview;ResType;ResIndex;Hint;PropString;AccessLevel;}"
                      % where)


def defs(bench, where):
    return bench.read("SHOWRESDEF{%s;i;Type;Decimals;List;ParentType;ParentIndex;AccessLevel;}" % where)


def test_object_items_get_their_codes(bench):
    a, b = app(bench, "Objects"), app(bench, "Elsewhere")
    p = page(bench, a, "Main")
    own, far = channel(bench, a, "Own"), channel(bench, b, "Far")
    root_page = page(bench, 1, "Root")
    (io,) = bench.read("IOCHANNEL{i>0;i;}")[:1]
    io = io["i"]
    ok = bench.new("OVERVIEWOBJECT", "ParentOverview=%d;ResType=1;ResIndex=%d;" % (p, own))
    cases = [
        ("{NEW OVERVIEWOBJECT{ParentOverview=%d;ResType=6;}}" % p, 2),              # alarm group
        ("{NEW OVERVIEWOBJECT{ParentOverview=%d;ResType=0;}}" % p, 2),
        ("{NEW OVERVIEWOBJECT{ParentOverview=%d;ResType=99;}}" % p, 2),
        ("{NEW OVERVIEWOBJECT{ParentOverview=%d;ResType=150;ResIndex=77;}}" % p, 0),  # the web side's code
        ("{NEW OVERVIEWOBJECT{ParentOverview=%d;ResType=1;ResIndex=%d;}}" % (p, far), 24),
        ("{NEW OVERVIEWOBJECT{ParentOverview=%d;ResType=1;ResIndex=0;}}" % p, 0),
        ("{NEW OVERVIEWOBJECT{ParentOverview=%d;ResType=2;ResIndex=%d;}}" % (p, own), 0),
        ("{NEW OVERVIEWOBJECT{ParentOverview=%d;ResType=7;ResIndex=%d;}}" % (root_page, io), 0),
        ("{NEW OVERVIEWOBJECT{ParentOverview=%d;ResType=7;ResIndex=%d;}}" % (p, io), 24),
        ("{NEW OVERVIEWOBJECT{ParentOverview=999;ResType=1;ResIndex=%d;}}" % own, 3),  # no page, no application
        ("{NEW OVERVIEWOBJECT{ResType=1;}}", 7),
        ("{NEW OVERVIEWOBJECT{ParentOverview=%d;}}" % p, 7),
        ("{NEW OVERVIEWOBJECT{ParentOverview=%d;ResType=1;i=5;}}" % p, 2),
        ("{NEW OVERVIEWOBJECT{}}", 3),
        ("{EDIT OVERVIEWOBJECT(%d){ResIndex=%d;}}" % (ok, far), 24),               # the kept ResType counts
        ("{EDIT OVERVIEWOBJECT(%d){ResType=4;}}" % ok, 24),                         # and the kept ResIndex
        ("{EDIT OVERVIEWOBJECT(%d){Hint=\"h\";WAccess=1;}}" % ok, 21),
        ("{EDIT OVERVIEWOBJECT(4097){Hint=\"h\";}}", 5),
        ("{DELETE OVERVIEWOBJECT(4000);}", 5),
        ("{CMD OVERVIEWOBJECT(%d){Hint=\"h\";}}" % ok, 22),
    ]
    got = [(text, bench.codes(text)) for text, _ in cases]
    assert got == [(text, [code]) for text, code in cases]
    assert objects(bench, "i=%d" % ok)[0]["ResIndex"] == own


def test_object_names_and_texts_survive_a_restart(bench):
    a = app(bench, "Names")
    p = page(bench, a, "P")
    first = bench.new("OVERVIEWOBJECT", "ParentOverview=%d;ResType=100;" % p)
    assert objects(bench, "i=%d" % first)[0]["Identifier"] == "OvOb%d" % first
    # The name the next object would get is taken on this page: a counter follows.
    bench.new("OVERVIEWOBJECT", 'ParentOverview=%d;ResType=100;Identifier="OvOb%d";' % (p, first + 2))
    auto = bench.new("OVERVIEWOBJECT", 'ParentOverview=%d;ResType=100;Identifier="";' % p)
    assert (auto, objects(bench, "i=%d" % auto)[0]["Identifier"]) == (first + 2, "OvOb%d_0" % (first + 2))
    long_name = "L" * 40
    texts = bench.new("OVERVIEWOBJECT", 'ParentOverview=%d;ResType=103;Identifier="%s";Hint="a \\"hint\\" {x};";'
                      "PropString=\"{'Type':3,'Target':%d}\";AccessLevel=60;" % (p, long_name, p))
    before = objects(bench, "ParentOverview=%d" % p)
    bench.restart()
    after = objects(bench, "ParentOverview=%d" % p)
    # The table keeps a long identifier whole; memory keeps 31 characters of it.
    assert [r for r in after if r["i"] == texts][0]["Identifier"] == "L" * 31
    assert [r for r in after if r["i"] != texts] == [r for r in before if r["i"] != texts]
    assert [r for r in after if r["i"] == texts][0]["Hint"] == 'a "hint" {x};'
    with sqlite3.connect("%s/usr/local/var/pbank.sqlite3" % bench.root) as db:
        assert db.execute("SELECT Identifier FROM OVERVIEWOBJECT WHERE i=?", (texts,)).fetchone() == (long_name,)


def test_objects_go_with_their_page_and_what_they_show(bench):
    a = app(bench, "Cascade")
    p, q = page(bench, a, "One"), page(bench, a, "Two")
    chn, kept = channel(bench, a, "Shown"), channel(bench, a, "Kept")
    image = bench.upload("pic.png", "png-bytes", 2)
    as1 = bench.new("OVERVIEWOBJECT", "ParentOverview=%d;ResType=1;ResIndex=%d;" % (p, chn))
    as2 = bench.new("OVERVIEWOBJECT", "ParentOverview=%d;ResType=2;ResIndex=%d;" % (q, chn))
    other = bench.new("OVERVIEWOBJECT", "ParentOverview=%d;ResType=1;ResIndex=%d;" % (q, kept))
    pic = bench.new("OVERVIEWOBJECT", "ParentOverview=%d;ResType=102;ResIndex=%d;" % (q, image))
    on_p = [bench.new("OVERVIEWOBJECT", "ParentOverview=%d;ResType=100;" % p) for _ in range(2)]
    # The channel takes both objects that show it (as 1 and as 2), and its display definition.
    answer = bench.write("{DELETE CHANNEL(%d);}" % chn)
    assert tvsys.codes(answer) == [0] * len(tvsys.codes(answer))
    assert objects(bench, "i=%d" % as1) == [] and objects(bench, "i=%d" % as2) == []
    assert defs(bench, "ParentType=1;ParentIndex=%d" % chn) == []
    # An image file resource goes alone.
    assert bench.codes("{DELETE FILERES(%d);}" % image) == [0]
    assert [r["i"] for r in objects(bench, "ParentOverview=%d" % q)] == [other, pic]
    # A page takes its objects, each ahead of the page itself.
    assert bench.codes("{DELETE OVERVIEW(%d);}" % p) == [0, 0, 0]
    assert objects(bench, "ParentOverview=%d" % p) == [] and on_p
    # The application takes its pages with their objects.
    bench.write("{DELETE APPLICATION(%d);}" % a)
    assert objects(bench, "ParentOverview=%d" % q) == []


def test_definition_items_get_their_codes(bench):
    a = app(bench, "Defs")
    chn = channel(bench, a, "Shown")
    (row,) = defs(bench, "ParentType=1;ParentIndex=%d" % chn)
    assert (row["Type"], row["Decimals"], row["AccessLevel"]) == (1, 1, 50)
    i = row["i"]
    free_chn = channel(bench, a, "Other")
    (other,) = defs(bench, "ParentType=1;ParentIndex=%d" % free_chn)
    cases = [
        ("{EDIT SHOWRESDEF(%d){List=\"{1,2}\";}}" % i, 7),                          # Type 1 needs Decimals
        ("{EDIT SHOWRESDEF(%d){Type=5;}}" % i, 7),
        ("{EDIT SHOWRESDEF(%d){Type=9;Decimals=1;}}" % i, 7),
        ("{EDIT SHOWRESDEF(%d){Type=5;List=\"{'0':'Auto'}, {'1':'On'}\";}}" % i, 2),
        ("{EDIT SHOWRESDEF(%d){Type=5;List=\"{'0':'%s'}\";}}" % (i, "x" * 31), 2),
        ("{EDIT SHOWRESDEF(%d){Type=5;List=\"{{0,'Auto'},{1,'On'}}\";}}" % i, 2),      # the older form
        ("{EDIT SHOWRESDEF(%d){Decimals=2;i=4;}}" % i, 2),
        ("{EDIT SHOWRESDEF(%d){Decimals=2;ParentIndex=%d;}}" % (i, free_chn), 2),     # has its own row
        ("{NEW SHOWRESDEF{Type=1;Decimals=1;ParentType=1;}}", 7),
        ("{NEW SHOWRESDEF{Type=1;Decimals=1;ParentIndex=%d;}}" % chn, 7),
        ("{NEW SHOWRESDEF{Type=1;Decimals=1;ParentType=1;ParentIndex=%d;}}" % chn, 4),  # a second row
        ("{NEW SHOWRESDEF{Type=1;Decimals=1;ParentType=1;ParentIndex=9999;}}", 4),
        ("{EDIT SHOWRESDEF(CHANNEL(9999)){Decimals=2;}}", 5),
        ("{EDIT SHOWRESDEF(10241){Decimals=2;}}", 5),
        ("{EDIT SHOWRESDEF(CHANNEL(%d)){Type=5;List=\"{'0':'%s'},{'1':'On'}\";}}" % (chn, "y" * 30), 0),
        ("{EDIT SHOWRESDEF(%d){Type=4;List=\"{1, 2.5,3}\";Decimals=1;AccessLevel=60;}}" % other["i"], 0),
    ]
    got = [(text, bench.codes(text)) for text, _ in cases]
    assert got == [(text, [code]) for text, code in cases]
    assert defs(bench, "i=%d" % i)[0]["List"] == "{'0':'%s'},{'1':'On'}" % ("y" * 30)
    # A deleted row may be made again for its parent, by NEW or RESTORE.
    assert bench.codes("{DELETE SHOWRESDEF(%d);}" % other["i"]) == [0]
    made = bench.new("SHOWRESDEF", "Type=2;Scientific=1;ParentType=1;ParentIndex=%d;" % free_chn)
    assert defs(bench, "i=%d" % made)[0]["Type"] == 2


def test_a_channel_value_is_shown_through_its_definition(bench):
    a = app(bench, "Shown")
    chn = channel(bench, a, "Mode")
    assert bench.codes("{EDIT SHOWRESDEF(CHANNEL(%d)){Type=5;List=\"{'0':'Auto'},{'1':'Open'},{'2':'Closed'}\";}}"
                       % chn) == [0]
    assert bench.codes("{EDIT CHANNEL(%d){Value=2;}}" % chn) == [0]
    tvsys.wait_until(lambda: bench.read("CHANNEL{i=%d;ShowResValue;}" % chn)[0]["ShowResValue"] == "Closed", 20,
                     "the channel shown through its list")
    assert bench.codes("{EDIT SHOWRESDEF(CHANNEL(%d)){Type=3;Base=16;Digits=4;}}" % chn) == [0]
    assert bench.codes("{EDIT CHANNEL(%d){Value=255.9;}}" % chn) == [0]
    tvsys.wait_until(lambda: bench.read("CHANNEL{i=%d;ShowResValue;}" % chn)[0]["ShowResValue"] == "00FF", 20,
                     "the channel shown in hexadecimal")
    # The definitions come back after a restart as they were written.
    before = defs(bench, "ParentType=1;ParentIndex=%d" % chn)
    bench.restart()
    assert defs(bench, "ParentType=1;ParentIndex=%d" % chn) == before
