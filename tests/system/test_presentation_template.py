"""Summaries, their rows, references and link texts in application templates through the real main
program: an application with summary pages, a channel row with a reference, an image row and links
is written as a template and restored below another application; its rows point at the restored
copies, links to pages of the template follow them, links that name this controller keep their
index and, in a template that another controller wrote, become -1."""

import os
import re
import shutil

import pytest

import tvsys
from test_backup import codes, new_index, system, upload, wait_job, wait_log, write
from test_template import TEMPLATE_DIR, members, own_template_key, upload_changed

PNG = b"\x89PNG\r\n\x1a\n-image-bytes"
# Property texts far longer than the request language's plain texts: they travel whole.
LONG = "{'Format':'%s'}" % ("f" * 8000)
LONG_LINK = "{'Type':2,'Target':%d,'Note':'" + "n" * 8000 + "'}"


def rows(c, sid, what, columns):
    r = c.request(1, "%s{i>0;i;%s;}" % (what, columns), credential=sid)
    assert r.status == 200, r
    return {x.pop("i"): x for x in r.json()[what]}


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
        c.chn = new_index(write(c, sid, '{NEW CHANNEL{AppIndex=%d;Identifier="Temp";Type=1;}}' % c.plant))
        c.image = upload(c, sid, "logo.png", 2, PNG)
        c.top = new_index(write(c, sid, '{NEW SUMMARY{AppIndex=%d;Identifier="Main";Visible=1;Name="Main";}}' % c.plant))
        c.child = new_index(write(c, sid, '{NEW SUMMARY{AppIndex=%d;Identifier="Detail";ParentSum=%d;}}'
                                  % (c.plant, c.top)))
        c.far = new_index(write(c, sid, '{NEW SUMMARY{AppIndex=%d;Identifier="Far";}}' % c.site))
        c.page = new_index(write(c, sid, '{NEW OVERVIEW{AppIndex=%d;Identifier="Ovw";}}' % c.plant))
        c.far_page = new_index(write(c, sid, '{NEW OVERVIEW{AppIndex=%d;Identifier="FarOvw";}}' % c.site))
        c.value_row = new_index(write(c, sid, '{NEW SUMMARYROW{ParentSum=%d;Identifier="T";ResType=1;ResIndex=%d;}}'
                                      % (c.top, c.chn)))
        assert codes(write(c, sid, '{NEW REFRES{ParentType=8;ParentIndex=%d;ResType=1;ResIndex=%d;PropType=5;'
                                   'PropString="{\'Color\':\'red\'}";}}' % (c.value_row, c.chn))) == [0]
        assert codes(write(c, sid, '{NEW SUMMARYROW{ParentSum=%d;Identifier="Img";ResType=102;ResIndex=%d;}}'
                           % (c.top, c.image))) == [0]
        links = [("Own", "{'Type':2,'Target':%d}" % c.child),
                 ("Far", "{'Type':2,'Target':%d}" % c.far),
                 ("Tunnel", "{'Type':2,'Target':5,'Tunnel':'3'}"),
                 ("File", "{'Type':4,'Target':%d}" % c.image),
                 ("None", "{'Type':2,'Target':-1}"),
                 ("Web", "{'Type':7,'Target':'x'}"),
                 ("Page", "{'Type':3,'Target':%d}" % c.page),
                 ("FarPage", "{'Type':3,'Target':%d}" % c.far_page),
                 ("LongLink", LONG_LINK % c.child)]
        for name, text in links:
            assert codes(write(c, sid, '{NEW SUMMARYROW{ParentSum=%d;Identifier="%s";ResType=103;PropString="%s";}}'
                               % (c.child, name, text))) == [0]
        assert codes(write(c, sid, '{NEW SUMMARYROW{ParentSum=%d;Identifier="Long";ResType=20;PropString="%s";}}'
                           % (c.top, LONG))) == [0]
        c.row = new_index(write(c, sid, '{NEW FILERES{Name="plant";FileName="plant";Type=3;NoUpload=1;}}'))
        assert codes(write(c, sid, '{CMD APPLICATION(%d){Cmd="CREATE_TEMPLATE";TemplateIndex=%d;}}'
                           % (c.plant, c.row))) == [0]
        done = wait_job(c, sid, "BackupStatus")
        assert done["BackupResult"] == 0, done
        yield c
    finally:
        c.stop()
        shutil.rmtree(root, ignore_errors=True)


def template_text(c):
    return members(os.path.join(c.root, TEMPLATE_DIR, "plant.tar.gz"))["archive/app_data"].decode()


def restore(c, row, name):
    before = rows(c, c.sid, "APPLICATION", "ParentApp")
    assert codes(write(c, c.sid, '{CMD APPLICATION(%d){Cmd="RESTORE_TEMPLATE";TemplateIndex=%d;NewAppName="%s";}}'
                       % (c.site, row, name))) == [0]
    tvsys.wait_until(lambda: system(c, c.sid, "RestoreStatus")["RestoreStatus"] == 0 and any(
        "Restore template from the" in l for l in c.log[-200:]), 60, "the end of the restore")
    state = system(c, c.sid, "TemplateAppIndex", "RestoreResult", "RestoreErrMsg")
    assert state["RestoreResult"] == 0, state
    (app,) = [i for i, a in rows(c, c.sid, "APPLICATION", "ParentApp").items() if i not in before]
    return app


def restored_rows(c, app):
    sums = {s["Identifier"]: i for i, s in rows(c, c.sid, "SUMMARY", "AppIndex;Identifier").items()
            if s["AppIndex"] == app}
    got = {r["Identifier"]: dict(r, i=i) for i, r in
           rows(c, c.sid, "SUMMARYROW", "ParentSum;Identifier;ResType;ResIndex;PropString").items()
           if r["ParentSum"] in sums.values()}
    return sums, got


def test_template_text_carries_paths_and_absolute_forms(plant):
    c = plant
    text = template_text(c)
    unit = re.search(r"VANDO\((\d+)\)\.SUMMARY\(%d\)" % c.far, text)
    assert unit, text
    assert 'ParentSum="TEMPLATE_ROOT(Plant).SUMMARY(Main)";' in text
    assert 'ResIndex="TEMPLATE_ROOT(Plant).CHANNEL(Temp)";' in text
    assert "'Target':'TEMPLATE_ROOT(Plant).SUMMARY(Detail)'" in text
    assert "{'Type':3,'Target':'TEMPLATE_ROOT(Plant).OVERVIEW(Ovw)'}" in text
    assert "{'Type':3,'Target':'VANDO(%s).OVERVIEW(%d)'}" % (unit.group(1), c.far_page) in text
    # Through a tunnel the target is the far controller's own index.
    assert "{'Type':2,'Target':5,'Tunnel':'VANDO(%s).TUNNEL(03)'}" % unit.group(1) in text
    assert "'Target':'VANDO(%s).FILERES(%d)'" % (unit.group(1), c.image) in text
    assert "{'Type':7,'Target':'x'}" in text and "{'Type':2,'Target':-1}" in text
    assert 'PropString="%s";' % LONG in text
    assert ('PropString="%s";' % LONG_LINK).replace("%d", "'TEMPLATE_ROOT(Plant).SUMMARY(Detail)'") in text
    # The other application's summary and the menu trees stay out.
    assert "SUMMARY(Far)" not in text and "ParentType=22" not in text


def test_restore_below_another_application(plant):
    c = plant
    app = restore(c, c.row, "Copy")
    sums, got = restored_rows(c, app)
    assert set(sums) == {"Main", "Detail"}
    chans = {x["Identifier"]: i for i, x in rows(c, c.sid, "CHANNEL", "AppIndex;Identifier").items() if x["AppIndex"] == app}
    assert got["T"]["ResIndex"] == chans["Temp"] and got["T"]["ParentSum"] == sums["Main"]
    # The image came back as a file resource of its own.
    assert got["Img"]["ResIndex"] not in (0, c.image)
    assert rows(c, c.sid, "FILERES", "Type")[got["Img"]["ResIndex"]]["Type"] == 2
    # Links: into the copy; to the same controller's other page and file by their indexes.
    assert got["Own"]["PropString"] == "{'Type':2,'Target':%d}" % sums["Detail"]
    assert got["Far"]["PropString"] == "{'Type':2,'Target':%d}" % c.far
    assert got["Tunnel"]["PropString"] == "{'Type':2,'Target':5,'Tunnel':'03'}"
    assert got["File"]["PropString"] == "{'Type':4,'Target':%d}" % c.image
    assert got["None"]["PropString"] == "{'Type':2,'Target':-1}"
    assert got["Web"]["PropString"] == "{'Type':7,'Target':'x'}"
    assert got["Long"]["PropString"] == LONG
    assert got["LongLink"]["PropString"] == LONG_LINK % sums["Detail"]
    pages = {x["Identifier"]: i for i, x in rows(c, c.sid, "OVERVIEW", "AppIndex;Identifier").items() if x["AppIndex"] == app}
    assert got["Page"]["PropString"] == "{'Type':3,'Target':%d}" % pages["Ovw"]
    assert got["FarPage"]["PropString"] == "{'Type':3,'Target':%d}" % c.far_page
    refs = [r for r in rows(c, c.sid, "REFRES", "ParentType;ParentIndex;ResType;ResIndex;PropString").values()
            if r["ParentIndex"] == got["T"]["i"]]
    assert refs == [{"ParentType": 8, "ParentIndex": got["T"]["i"], "ResType": 1, "ResIndex": chans["Temp"],
                     "PropString": "{'Color':'red'}"}]


def test_a_template_of_another_controller_loses_its_absolute_targets(plant):
    c = plant
    data = open(os.path.join(c.root, TEMPLATE_DIR, "plant.tar.gz"), "rb").read()
    got = members(os.path.join(c.root, TEMPLATE_DIR, "plant.tar.gz"))
    text = got["archive/app_data"].decode()
    unit = int(re.search(r"VANDO\((\d+)\)", text).group(1))
    got["archive/app_data"] = text.replace("VANDO(%d)" % unit, "VANDO(%d)" % (unit + 1)).encode()
    upload_changed(c, got, data)
    row = new_index(write(c, c.sid, '{NEW FILERES{Name="foreign";FileName="foreign.tar.gz";Type=3;}}'))
    app = restore(c, row, "Foreign")
    sums, got = restored_rows(c, app)
    assert got["Own"]["PropString"] == "{'Type':2,'Target':%d}" % sums["Detail"]
    assert got["Far"]["PropString"] == "{'Type':2,'Target':-1}"
    assert got["Tunnel"]["PropString"] == "{'Type':2,'Target':5,'Tunnel':'-1'}"
    assert got["File"]["PropString"] == "{'Type':4,'Target':-1}"
    assert got["FarPage"]["PropString"] == "{'Type':3,'Target':-1}"
