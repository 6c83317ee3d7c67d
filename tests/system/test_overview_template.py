"""Overview objects and show-resource definitions in application templates through the real main
program: an application with a page whose objects show a channel, an image, a link to the page and
presentation codes, a reference below an object, and channels with their display definitions, is
written as a template and restored below another application; the copies point at the restored
page, channels and a new image file resource, and the channels keep their definitions."""

import io
import os
import shutil
import tarfile

import pytest

import tvsys
from test_backup import codes, new_index, upload, wait_job, write
from test_presentation_template import restore, rows
from test_template import TEMPLATE_DIR, members, own_template_key, sign

PNG = b"\x89PNG\r\n\x1a\n-object-image"
MODE_LIST = "{'0':'Auto'},{'1':'Open'},{'2':'Closed'}"


@pytest.fixture(scope="module")
def plant():
    root = tvsys.make_root()
    own_template_key(root)
    c = tvsys.Controller(root)
    c.wait_ready()
    sid = c.login("config", "tv-config")
    try:
        c.sid = sid
        c.plant = new_index(write(c, sid, '{NEW APPLICATION{ParentApp=1;ScriptType=1;Name="Plant";Identifier="Plant";}}'))
        c.site = new_index(write(c, sid, '{NEW APPLICATION{ParentApp=1;ScriptType=1;Name="Site";Identifier="Site";}}'))
        c.temp = new_index(write(c, sid, '{NEW CHANNEL{AppIndex=%d;Identifier="Temp";Type=1;}}' % c.plant))
        c.mode = new_index(write(c, sid, '{NEW CHANNEL{AppIndex=%d;Identifier="Mode";Type=1;}}' % c.plant))
        assert codes(write(c, sid, '{EDIT SHOWRESDEF(CHANNEL(%d)){Type=5;List="%s";AccessLevel=60;}}'
                           % (c.mode, MODE_LIST))) == [0]
        c.image = upload(c, sid, "plan.png", 2, PNG)
        c.page = new_index(write(c, sid, '{NEW OVERVIEW{AppIndex=%d;Identifier="Ovw";}}' % c.plant))
        objs = [("T", "ResType=1;ResIndex=%d;Hint=\"temp\";" % c.temp),
                ("M", "ResType=2;ResIndex=%d;" % c.mode),
                ("Img", "ResType=102;ResIndex=%d;" % c.image),
                ("Link", "ResType=103;PropString=\"{'Type':3,'Target':%d}\";" % c.page),
                ("Code", "ResType=110;ResIndex=4;PropString=\"{'Color':'red'}\";"),
                ("Beyond", "ResType=150;")]  # codes above 115 stay out of templates
        c.objs = {}
        for name, values in objs:
            c.objs[name] = new_index(write(c, sid, '{NEW OVERVIEWOBJECT{ParentOverview=%d;Identifier="%s";%s}}'
                                           % (c.page, name, values)))
        assert codes(write(c, sid, '{NEW REFRES{ParentType=15;ParentIndex=%d;ResType=1;ResIndex=%d;PropType=5;'
                                   'PropString="{\'Color\':\'blue\'}";}}' % (c.objs["T"], c.mode))) == [0]
        c.row = new_index(write(c, sid, '{NEW FILERES{Name="ovplant";FileName="ovplant";Type=3;NoUpload=1;}}'))
        assert codes(write(c, sid, '{CMD APPLICATION(%d){Cmd="CREATE_TEMPLATE";TemplateIndex=%d;}}'
                           % (c.plant, c.row))) == [0]
        done = wait_job(c, sid, "BackupStatus")
        assert done["BackupResult"] == 0, done
        yield c
    finally:
        c.stop()
        shutil.rmtree(root, ignore_errors=True)


def test_template_text_carries_the_paths(plant):
    c = plant
    text = members(os.path.join(c.root, TEMPLATE_DIR, "ovplant.tar.gz"))["archive/app_data"].decode()
    assert 'ParentOverview="TEMPLATE_ROOT(Plant).OVERVIEW(Ovw)";' in text
    assert 'ResIndex="TEMPLATE_ROOT(Plant).CHANNEL(Temp)";' in text
    assert 'ParentIndex="TEMPLATE_ROOT(Plant).CHANNEL(Mode)";' in text
    assert "{'Type':3,'Target':'TEMPLATE_ROOT(Plant).OVERVIEW(Ovw)'}" in text
    assert 'ParentIndex="TEMPLATE_ROOT(Plant).OVERVIEW(Ovw).OVERVIEWOBJECT(T)";' in text
    assert text.count("TEMPLATE_NEW OVERVIEWOBJECT") == 5 and 'Identifier="Beyond"' not in text, text


def test_restore_below_another_application(plant):
    c = plant
    app = restore(c, c.row, "Copy")
    pages = {x["Identifier"]: i for i, x in rows(c, c.sid, "OVERVIEW", "AppIndex;Identifier").items() if x["AppIndex"] == app}
    chans = {x["Identifier"]: i for i, x in rows(c, c.sid, "CHANNEL", "AppIndex;Identifier").items() if x["AppIndex"] == app}
    assert set(pages) == {"Ovw"} and {"Temp", "Mode"} <= set(chans)
    got = {r["Identifier"]: dict(r, i=i) for i, r in
           rows(c, c.sid, "OVERVIEWOBJECT", "ParentOverview;Identifier;ResType;ResIndex;Hint;PropString").items()
           if r["ParentOverview"] == pages["Ovw"]}
    assert set(got) == {"T", "M", "Img", "Link", "Code"}
    assert (got["T"]["ResIndex"], got["T"]["Hint"]) == (chans["Temp"], "temp")
    assert got["M"]["ResIndex"] == chans["Mode"]
    assert got["Link"]["PropString"] == "{'Type':3,'Target':%d}" % pages["Ovw"]
    assert (got["Code"]["ResIndex"], got["Code"]["PropString"]) == (0, "{'Color':'red'}")
    # The image came back as a file resource of its own.
    assert got["Img"]["ResIndex"] not in (0, c.image)
    assert rows(c, c.sid, "FILERES", "Type")[got["Img"]["ResIndex"]]["Type"] == 2
    refs = [r for r in rows(c, c.sid, "REFRES", "ParentType;ParentIndex;ResType;ResIndex;PropString").values()
            if r["ParentType"] == 15 and r["ParentIndex"] == got["T"]["i"]]
    assert refs == [{"ParentType": 15, "ParentIndex": got["T"]["i"], "ResType": 1, "ResIndex": chans["Mode"],
                     "PropString": "{'Color':'blue'}"}]
    # Each restored channel has exactly one definition; Mode's is the one written in the template.
    defs = rows(c, c.sid, "SHOWRESDEF", "Type;List;ParentType;ParentIndex;AccessLevel").values()
    mode = [d for d in defs if d["ParentType"] == 1 and d["ParentIndex"] == chans["Mode"]]
    temp = [d for d in defs if d["ParentType"] == 1 and d["ParentIndex"] == chans["Temp"]]
    assert mode == [{"Type": 5, "List": MODE_LIST, "ParentType": 1, "ParentIndex": chans["Mode"], "AccessLevel": 60}]
    assert len(temp) == 1
    # The originals are untouched.
    assert rows(c, c.sid, "OVERVIEWOBJECT", "ParentOverview")[c.objs["T"]]["ParentOverview"] == c.page


def rewritten(c, change, name):
    """A template row made from the plant's archive with its text changed by change, signed with
    this controller's key."""
    path = os.path.join(c.root, TEMPLATE_DIR, "ovplant.tar.gz")
    data = open(path, "rb").read()
    got = members(path)
    got["archive/app_data"] = change(got["archive/app_data"].decode()).encode()
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w:gz") as t:
        for member, content in sorted(got.items()):
            info = tarfile.TarInfo(member)
            if content is None:
                info.type = tarfile.DIRTYPE
                info.mode = 0o755
                t.addfile(info)
            else:
                info.size = len(content)
                info.mode = 0o644
                t.addfile(info, io.BytesIO(content))
    trailer = data[data.index(b"\0", len(data) - 200):len(data) - 4]
    with open(os.path.join(c.root, "usr/local/www/default/upload/upload.bin"), "wb") as f:
        f.write(sign(raw.getvalue() + trailer, c.root))
    return new_index(write(c, c.sid, '{NEW FILERES{Name="%s";FileName="%s.tar.gz";Type=3;}}' % (name, name)))


def test_a_reference_written_before_its_type_is_resolved_all_the_same(plant):
    c = plant

    def swap(text):
        # In the object T the reference comes ahead of its type, and so does Mode's parent in its
        # definition.
        def move(text, keyword, key, line, behind):
            (item,) = [x for x in text.split("\n}\n}\n") if "NEW %s{" % keyword in x and key in x]
            assert line + "\n" in item and behind + "\n" in item, item
            return text.replace(item, item.replace(line + "\n", "").replace(behind + "\n", behind + "\n" + line + "\n"))

        path = '"TEMPLATE_ROOT(Plant).CHANNEL(%s)";'
        text = move(text, "OVERVIEWOBJECT", 'Identifier="T";', "ResType=1;", "ResIndex=" + path % "Temp")
        return move(text, "SHOWRESDEF", "CHANNEL(Mode)", "ParentType=1;", "ParentIndex=" + path % "Mode")

    app = restore(c, rewritten(c, swap, "swapped"), "Swapped")
    (page,) = [i for i, x in rows(c, c.sid, "OVERVIEW", "AppIndex").items() if x["AppIndex"] == app]
    chans = {x["Identifier"]: i for i, x in rows(c, c.sid, "CHANNEL", "AppIndex;Identifier").items() if x["AppIndex"] == app}
    (t,) = [r for r in rows(c, c.sid, "OVERVIEWOBJECT", "ParentOverview;Identifier;ResType;ResIndex").values()
            if r["ParentOverview"] == page and r["Identifier"] == "T"]
    assert (t["ResType"], t["ResIndex"]) == (1, chans["Temp"])
    mode = [d for d in rows(c, c.sid, "SHOWRESDEF", "List;ParentType;ParentIndex").values()
            if d["ParentType"] == 1 and d["ParentIndex"] == chans["Mode"]]
    assert mode == [{"List": MODE_LIST, "ParentType": 1, "ParentIndex": chans["Mode"]}]
