"""Overview pages through the parameter-bank socket: the write rules as a table of bad items and
their codes, generated names, titles in several languages, and the pages going with their
application (and only with it)."""

import pytest

import tvsys


@pytest.fixture(scope="module")
def bench():
    yield from tvsys.serve(tvsys.Bench)


def app(bench, name, parent=1):
    return bench.new("APPLICATION", 'ParentApp=%d;ScriptType=1;Name="%s";Identifier="%s";' % (parent, name, name))


def page(bench, values):
    return bench.new("OVERVIEW", values)


def pages(bench, where):
    return bench.read("OVERVIEW{%s;i;AppIndex;Identifier;Visible;AccessLevel;}" % where)


def test_bad_items_get_their_codes(bench):
    a = app(bench, "Codes")
    p = page(bench, 'AppIndex=%d;Identifier="Hall";' % a)
    q = page(bench, 'AppIndex=%d;Identifier="Roof";' % a)
    cases = [
        ('{NEW OVERVIEW{Identifier="x";}}', 7),                           # no application
        ('{NEW OVERVIEW{AppIndex=%d;Identifier="";}}' % a, 2),
        ('{NEW OVERVIEW{AppIndex=%d;Identifier="%s";}}' % (a, "x" * 33), 19),
        ('{NEW OVERVIEW{AppIndex=%d;i=5;}}' % a, 2),
        ('{NEW OVERVIEW{AppIndex=%d;Name="a";NAME={"en"="b";};}}' % a, 2),
        ('{NEW OVERVIEW{AppIndex=%d;Identifier="Hall";}}' % a, 20),      # taken in the application
        ('{EDIT OVERVIEW(%d){Identifier="Hall";}}' % q, 20),             # also by an edit
        ('{EDIT OVERVIEW(%d){Identifier="%s";}}' % (q, "y" * 33), 19),
        ('{EDIT OVERVIEW(300){Visible=1;}}', 5),
        ('{DELETE OVERVIEW(255);}', 5),
        ('{NEW OVERVIEW{}}', 3),
    ]
    got = [(text, bench.codes(text)) for text, _ in cases]
    assert got == [(text, [code]) for text, code in cases]
    # A page may keep its own name, and the same name may serve in another application.
    assert bench.codes('{EDIT OVERVIEW(%d){Identifier="Hall";Visible=1;}}' % p) == [0]
    assert page(bench, 'AppIndex=%d;Identifier="Hall";' % app(bench, "Other")) > 0


def test_generated_names_titles_and_restart(bench):
    a = app(bench, "Names")
    first = page(bench, "AppIndex=%d;" % a)
    assert pages(bench, "i=%d" % first)[0]["Identifier"] == "Oview%d" % first
    # The name the next page would get is taken in this application: a counter follows.
    nxt = first + 1
    page(bench, 'AppIndex=%d;Identifier="Oview%d";' % (a, nxt + 1))
    taken = page(bench, 'AppIndex=%d;Identifier="Oview%d";' % (a, nxt + 2))
    assert taken == nxt + 1
    auto = page(bench, "AppIndex=%d;" % a)
    assert (auto, pages(bench, "i=%d" % auto)[0]["Identifier"]) == (nxt + 2, "Oview%d_0" % (nxt + 2))

    titled = page(bench, 'AppIndex=%d;Identifier="T";Visible=1;AccessLevel=60;NAME={"en"="Plant";"sv"="Anläggning";};' % a)
    (row,) = bench.read("OVERVIEW{i=%d;Name;NAME;}" % titled)
    assert row["Name"] == "Plant" and row["NAME"] == {"en": "Plant", "sv": "Anläggning"}
    before = pages(bench, "AppIndex=%d" % a)
    bench.restart()
    assert pages(bench, "AppIndex=%d" % a) == before


def test_pages_go_with_their_application_only(bench):
    parent = app(bench, "Parent")
    child = app(bench, "Child", parent)
    own = [page(bench, "AppIndex=%d;" % parent) for _ in range(2)]
    kept = page(bench, "AppIndex=%d;" % child)
    # Deleting the child takes its page; deleting the parent then takes the rest.
    assert bench.codes("{DELETE APPLICATION(%d);}" % child) == [0, 0]
    assert pages(bench, "i=%d" % kept) == []
    assert [r["i"] for r in pages(bench, "AppIndex=%d" % parent)] == own
    assert bench.codes("{DELETE APPLICATION(%d);}" % parent) == [0, 0, 0]
    assert pages(bench, "AppIndex=%d" % parent) == []
