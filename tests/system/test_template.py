"""Application templates through the real main program: a main application with a sub-application,
their scripts, a channel and a curve is written as a template with CREATE_TEMPLATE; the template is
restored with RESTORE_TEMPLATE below another application under a new name, where identifiers,
parents, file names and references point at the new rows. A template whose fifth item fails takes
the half-restored root away again with everything it brought."""

import gzip
import io
import os
import re
import shutil
import tarfile
import zlib

import pytest

import tvsys
from test_backup import codes, trailers, new_index, system, upload, wait_job, wait_log, write

TEMPLATE_DIR = "usr/local/www/default/files/templates"
APP_DIR = "usr/local/www/default/files/Applications"

PLANT = """% The plant: runs its pump.
APPLICATION Plant
OUTPUTS
  Level;
ROUTINE Main
BEGIN
  Level <- Level + 1;
END;
END APPLICATION;
"""

PUMP = """% The pump of the plant.
APPLICATION Pump
OUTPUTS
  Speed;
ROUTINE Main
BEGIN
  Speed <- 2;
END;
END APPLICATION;
"""


SECRETS = "usr/local/etc/torvane/secrets.conf"


def own_template_key(root):
    """Gives the test root a template signing key of its own, as an installation may."""
    with open(os.path.join(root, SECRETS), "a") as f:
        f.write("filesignature.key0 = %s\n" % os.urandom(50).hex())


def sign(data, root):
    """The file signature of a template (key 0) over data, as the controller appends it."""
    keys = {}
    with open(os.path.join(root, SECRETS)) as f:
        for line in f:
            if "=" in line and not line.lstrip().startswith("#"):
                k, v = line.split("=", 1)
                keys[k.strip()] = v.strip()
    key = bytes.fromhex(keys["filesignature.key0"])
    crc = zlib.crc32(key, zlib.crc32(data)) & 0xFFFFFFFF
    return data + crc.to_bytes(4, "little")


def apps(c, sid):
    r = c.request(1, "APPLICATION{i>0;i;Identifier;ParentApp;ScriptFileRes;GraphFileRes;Name;}", credential=sid)
    return {a["i"]: a for a in r.json()["APPLICATION"]}


def files(c, sid):
    r = c.request(1, "FILERES{i>0;i;Type;FileName;Name;}", credential=sid)
    return {f["i"]: f for f in r.json()["FILERES"]}


def listing(c):
    top = os.path.join(c.root, APP_DIR)
    return sorted(os.path.relpath(os.path.join(d, n), top) for d, _, names in os.walk(top) for n in names)


@pytest.fixture(scope="module")
def plant():
    root = tvsys.make_root()
    own_template_key(root)
    c = tvsys.Controller(root)
    c.wait_ready()
    sid = c.login("config", "tv-config")
    try:
        plant_script = upload(c, sid, "plant.ups", 0, PLANT.encode())
        pump_script = upload(c, sid, "pump.ups", 0, PUMP.encode())
        c.plant = new_index(write(c, sid, '{NEW APPLICATION{ParentApp=1;ScriptType=1;Name="Plant";Identifier="Plant";'
                                          'ScriptFileRes=%d;}}' % plant_script))
        c.pump = new_index(write(c, sid, '{NEW APPLICATION{ParentApp=%d;ScriptType=1;Name="Pump";Identifier="Pump";'
                                         'ScriptFileRes=%d;}}' % (c.plant, pump_script)))
        assert codes(write(c, sid, "{NEW CURVE{AppIndex=%d;Identifier=\"Head\";Points={[x=0;y=0;],[x=10;y=5;]};}}"
                           % c.pump)) == [0]
        assert codes(write(c, sid, '{NEW LOGVIEW{AppIndex=%d;Identifier="Trend";Language="en";Name=%s;}}'
                           % (c.pump, VIEW_NAME))) == [0]
        assert codes(write(c, sid, '{NEW OVERVIEW{AppIndex=%d;Identifier="Panel";Visible=1;NAME={"en"=%s;};}}'
                           % (c.pump, VIEW_NAME))) == [0]
        c.site = new_index(write(c, sid, '{NEW APPLICATION{ParentApp=1;ScriptType=1;Name="Site";Identifier="Site";}}'))
        c.row = new_index(write(c, sid, '{NEW FILERES{Name="plant";FileName="plant";Type=3;NoUpload=1;'
                                        'Description="Plant with pump";}}'))
        assert codes(write(c, sid, '{CMD APPLICATION(%d){Cmd="CREATE_TEMPLATE";TemplateIndex=%d;}}'
                           % (c.plant, c.row))) == [0]
        done = wait_job(c, sid, "BackupStatus")
        assert done["BackupResult"] == 0, done
        c.sid = sid
        yield c
    finally:
        c.stop()
        shutil.rmtree(root, ignore_errors=True)


# A log view name with a quote, braces, a backslash and letters outside ASCII: as written, and as read.
VIEW_NAME = '"Pump \\"trend\\" {\\\\} \u00c5\u00e4"'
VIEW_TEXT = 'Pump "trend" {\\} \u00c5\u00e4'


def members(path):
    packed = trailers(open(path, "rb").read())[0]
    with tarfile.open(fileobj=io.BytesIO(gzip.decompress(packed))) as t:
        return {m.name: (t.extractfile(m).read() if m.isfile() else None) for m in t.getmembers()}


def test_template_archive_holds_the_subtree_with_template_paths(plant):
    c, sid = plant, plant.sid
    assert files(c, sid)[c.row]["FileName"] == "plant.tar.gz"
    got = members(os.path.join(c.root, TEMPLATE_DIR, "plant.tar.gz"))
    text = got["archive/app_data"].decode()
    assert re.match(r"TEMPLATE v1\.14 \S+ \S+ UTC \{\n\{\nTEMPLATE_NEW APPLICATION\{\nIdentifier=\"TEMPLATE_ROOT\(Plant\)\";"
                    r"\nParentApp=\"TEMPLATE_ROOT_PARENT\";", text), text[:300]
    assert 'ParentApp="TEMPLATE_ROOT(Plant)";' in text
    assert 'AppIndex="TEMPLATE_ROOT(Plant).APPLICATION(Pump)";' in text
    assert re.search(r'TEMPLATE_NEW OVERVIEW\{\n[^}]*AppIndex="TEMPLATE_ROOT\(Plant\)\.APPLICATION\(Pump\)";', text), text
    assert '"FileName"="TEMPLATE_ROOT(Plant)/Pump/pump.ups";' in text
    assert text.rstrip().endswith('TEMPLATE_EDIT APPLICATION("TEMPLATE_ROOT(Plant)"){\nName="Plant";\n}\n}\n}')
    assert got["archive/TEMPLATE_ROOT(Plant)/plant.ups"].decode() == PLANT
    assert got["archive/TEMPLATE_ROOT(Plant)/Pump/pump.ups"].decode() == PUMP
    # Nothing that does not belong to the application: not the other main application, no users.
    assert "Site" not in text and "USER" not in text


def test_restore_below_another_application_remaps_names_and_references(plant):
    c, sid = plant, plant.sid
    before = apps(c, sid)
    assert codes(write(c, sid, '{CMD APPLICATION(%d){Cmd="RESTORE_TEMPLATE";TemplateIndex=%d;NewAppName="Copy";}}'
                       % (c.site, c.row))) == [0]
    wait_log(c, "Restore template from the file 'plant.tar.gz' is done.", failure="Restore template from the")
    tvsys.wait_until(lambda: system(c, sid, "RestoreStatus")["RestoreStatus"] == 0, 30, "the end of the restore")
    state = system(c, sid, "TemplateAppIndex", "RestoreResult", "RestoreErrMsg")
    assert state["RestoreResult"] == 0, state
    after = apps(c, sid)
    (root,) = [i for i in after if i not in before and after[i]["ParentApp"] == c.site]
    assert state["TemplateAppIndex"] == root
    assert after[root]["Name"] == "Copy" and after[root]["Identifier"] == "App%d" % root
    (pump,) = [i for i in after if i not in before and after[i]["ParentApp"] == root]
    assert after[pump]["Identifier"] == "Pump" and after[pump]["Name"] == "Pump"
    # The files came back below the new applications, with new rows.
    rows = files(c, sid)
    root_id = after[root]["Identifier"]
    assert rows[after[root]["ScriptFileRes"]]["FileName"] == "Site/%s/plant.ups" % root_id
    assert rows[after[pump]["ScriptFileRes"]]["FileName"] == "Site/%s/Pump/pump.ups" % root_id
    with open(os.path.join(c.root, APP_DIR, "Site", root_id, "Pump", "pump.ups")) as f:
        assert f.read() == PUMP
    curves = c.request(1, "CURVE{i>0;Identifier;AppIndex;}", credential=sid).json()["CURVE"]
    assert sorted(x["AppIndex"] for x in curves if x["Identifier"] == "Head") == sorted([c.pump, pump])
    # The log view came along with its name.
    views = c.request(1, "LOGVIEW{i>0;Identifier;AppIndex;Name;}", credential=sid).json()["LOGVIEW"]
    assert sorted((x["AppIndex"], x["Name"]) for x in views if x["Identifier"] == "Trend") == sorted(
        [(c.pump, VIEW_TEXT), (pump, VIEW_TEXT)]), views
    # So did the overview page, on the new pump with its title and flag.
    pages = c.request(1, "OVERVIEW{i>0;Identifier;AppIndex;Visible;Name;}", credential=sid).json()["OVERVIEW"]
    assert sorted((x["AppIndex"], x["Identifier"], x["Visible"], x["Name"]) for x in pages) == sorted(
        [(c.pump, "Panel", 1, VIEW_TEXT), (pump, "Panel", 1, VIEW_TEXT)]), pages
    # The original stays as it was, and the working folder is gone.
    assert {i: before[i] for i in before} == {i: after[i] for i in before}
    assert not os.path.exists(os.path.join(c.root, TEMPLATE_DIR, "archive"))


def upload_changed(c, got, data):
    """Packs the members got again, with the original archive data's description trailer, signs it
    with the root's template key and puts it where the next NEW FILERES takes it."""
    raw = io.BytesIO()
    with tarfile.open(fileobj=raw, mode="w:gz") as t:
        for name, content in sorted(got.items()):
            info = tarfile.TarInfo(name)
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


def test_a_failing_item_removes_the_half_restored_root(plant):
    c, sid = plant, plant.sid
    data = open(os.path.join(c.root, TEMPLATE_DIR, "plant.tar.gz"), "rb").read()
    got = members(os.path.join(c.root, TEMPLATE_DIR, "plant.tar.gz"))
    text = got["archive/app_data"].decode()
    # The curve names an application that the template does not hold: its item fails after both
    # applications and their files were created.
    text = re.sub(r"TEMPLATE_NEW CURVE\{[^}]*", lambda m: m.group(0).replace(
        "TEMPLATE_ROOT(Plant).APPLICATION(Pump)", "TEMPLATE_ROOT(Plant).APPLICATION(Nope)"), text)
    got["archive/app_data"] = text.encode()
    upload_changed(c, got, data)
    row = new_index(write(c, sid, '{NEW FILERES{Name="broken";FileName="broken.tar.gz";Type=3;}}'))
    before_apps, before_files, before_listing = apps(c, sid), files(c, sid), listing(c)
    assert codes(write(c, sid, '{CMD APPLICATION(%d){Cmd="RESTORE_TEMPLATE";TemplateIndex=%d;NewAppName="Bad";}}'
                       % (c.site, row))) == [0]
    wait_log(c, "Restore template from the 'broken.tar.gz' failed!")
    wait_log(c, "is removed.")
    tvsys.wait_until(lambda: system(c, sid, "RestoreStatus")["RestoreStatus"] == 0, 30, "the end of the restore")
    state = system(c, sid, "TemplateAppIndex", "RestoreResult", "RestoreErrMsg")
    assert state["TemplateAppIndex"] == -1 and state["RestoreResult"] == -1, state
    assert "Creating CURVE returned error" in state["RestoreErrMsg"], state
    c.wait_log("Removing the created root application")
    assert apps(c, sid) == before_apps
    assert files(c, sid) == before_files
    assert listing(c) == before_listing


def test_template_commands_are_refused_as_the_application_type_says(plant):
    c, sid = plant, plant.sid
    cases = [
        ('{CMD APPLICATION(1){Cmd="CREATE_TEMPLATE";TemplateIndex=%d;}}' % c.row, 5),  # the root
        ('{CMD APPLICATION(%d){Cmd="CREATE_TEMPLATE";TemplateIndex=%d;}}' % (c.plant, c.row), 5),  # made already
        ('{CMD APPLICATION(%d){Cmd="CREATE_TEMPLATE";TemplateIndex=%d;NewAppName="x";}}' % (c.plant, c.row), 6),
        ('{CMD APPLICATION(%d){Cmd="RESTORE_TEMPLATE";TemplateIndex=%d;}}' % (c.site, c.row), 6),  # no name
        ('{CMD APPLICATION(%d){Cmd="RESTORE_TEMPLATE";NewAppName="x";}}' % c.site, 13),
        ('{CMD APPLICATION(%d){Cmd="RESTORE_TEMPLATE";TemplateIndex=9999;NewAppName="x";}}' % c.site, 5),
    ]
    for text, code in cases:
        assert codes(write(c, sid, text)) == [code], text
