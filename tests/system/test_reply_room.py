"""Read replies as a hostile user shapes them: a value that prints larger than the room left in
the reply, and texts from an uploaded file that JSON cannot hold raw."""

import json

import pytest

import tvsys

FULL_NAME = "N" * 31  # the longest name a holiday item may have


def holidays(names):
    """A holiday file (bytes) with one item per name (bytes)."""
    items = [b'{"Name": "%s", "Date": "2025-01-%02d", "Weekday": 7}' % (n, k % 28 + 1) for k, n in enumerate(names)]
    return b'{"Items": [%s]}' % b", ".join(items)


def upload(bench, name, data):
    with open("%s/usr/local/www/default/upload/upload.bin" % bench.root, "wb") as f:
        f.write(data)
    assert bench.new("FILERES", 'Name="%s";FileName="%s";Type=10;' % (name, name)) > 0
    (row,) = [h for h in bench.read("HOLIDAY{i>0;Name;}") if h["Name"] == name[:-len(".json")]]
    return row["i"]


@pytest.fixture(scope="module")
def bench():
    b = tvsys.Bench()
    try:
        yield b
    finally:
        b.close()


def test_a_value_larger_than_the_room_left_refuses_the_reply(bench):
    # 1024 items of the longest name print about 95 KB each time the list is selected; selected
    # 25 times the reply needs more than its whole output buffer.
    index = upload(bench, "big.json", holidays([FULL_NAME.encode()] * 1024))
    once = bench.read("HOLIDAY{i=%d;Items;}" % index)[0]["Items"]
    assert len(once) == 1024 and once[-1] == {"i": 1024, "Name": FULL_NAME, "Date": "2025-01-16", "Weekday": "7"}

    for mode in (1, 2):
        r = bench.c.request(mode, "HOLIDAY{i=%d;%s}" % (index, "Items;" * 25), credential=bench.sid)
        assert (r.status, r.json()) == (400, {"ERRORMSG": "Error"}), r  # as any reply that outgrows its buffer
        assert bench.c.proc.poll() is None
    # The controller goes on answering, and a reply that fits is whole again.
    assert bench.read("HOLIDAY{i=%d;Items;Items;}" % index)[0]["Items"] == once


def test_texts_from_a_file_print_as_valid_json(bench):
    # The file reader keeps every byte up to the closing quote: a trailing backslash would escape
    # the reply's quote; raw control characters and broken UTF-8 are no JSON either.
    names = [b"ends in \\", b"tab\there", b"bell\x07", b"bad \xff byte", "ok \u00e9".encode()]
    index = upload(bench, "odd.json", holidays(names))
    items = bench.read("HOLIDAY{i=%d;Items;}" % index)[0]["Items"]
    assert [it["Name"] for it in items] == ["ends in \\", "tab\there", "bell\x07", "bad \ufffd byte", "ok \u00e9"]
    flat = bench.c.request(2, "HOLIDAY{i=%d;Items;}" % index, credential=bench.sid)
    assert flat.status == 200, flat
    number, printed = flat.text.rstrip().rstrip(";").split(", ", 1)  # the selected i, then the list
    assert (int(number), json.loads(printed)) == (index, items)
