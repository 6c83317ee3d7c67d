"""Modbus maps and their entries through a backup of the running program and its restore onto an
erased controller: the built-in maps stay as they are, a user map with its name and its entries
(a sub-map included in the register map, a channel and a curve bound) come back as they were, and
the restored entry marks its curve again, so the curve keeps its point count."""

import gzip
import io
import os
import shutil
import tarfile

import tvsys
from test_backup import BACKUP_DIR, backup_row, codes, dump, new_index, start, system, system_cmd, trailers, \
    wait_job, wait_log, write


def test_maps_and_entries_survive_backup_and_restore():
    root = tvsys.make_root()
    c, sid = start(root)
    other = None
    try:
        ch = new_index(write(c, sid, '{NEW CHANNEL{AppIndex=1;Identifier="m";Type=1;Value=4;}}'))
        curve = new_index(write(c, sid, "{NEW CURVE{AppIndex=1;Points={[x=0;y=1;],[x=1;y=2;]};}}"))
        sub = new_index(write(c, sid, '{NEW MODBUSMAP{AppIndex=1;Identifier="Pump";Type=1;Size=10;'
                                      'NAME{"en"="Pump registers";};}}'))
        entries = [
            "MapIndex=%d;ResType=1;ResSubType=1;ResIndex=%d;RegType=5;RegOffset=2;Size=1;ReadWrite=3;" % (sub, ch),
            "MapIndex=1;ResType=19;ResIndex=%d;RegOffset=1000;Size=10;ReadWrite=3;" % sub,
            "MapIndex=1;ResType=4;ResSubType=33;ResIndex=%d;RegType=16;RegOffset=20;Size=4;ReadWrite=3;Scale=2;" % curve,
        ]
        for e in entries:
            assert codes(write(c, sid, "{NEW MODBUSMAPOBJ{AppIndex=1;%s}}" % e)) == [0], e
        bk = backup_row(c, sid, "maps")
        assert system_cmd(c, sid, "BackupAll", BackupFileRes=bk) == 0
        done = wait_job(c, sid, "BackupStatus")
        assert done["BackupResult"] in (0, -1), done
        archive = os.path.join(root, BACKUP_DIR, "maps.tar.gz")
        with tarfile.open(fileobj=io.BytesIO(gzip.decompress(trailers(open(archive, "rb").read())[0]))) as t:
            text = t.extractfile("archive/backup_data").read().decode()
        assert "RESTORE MODBUSMAP(%d)" % sub in text and "Pump registers" in text
        assert text.count("RESTORE MODBUSMAPOBJ(") == 3
        c.stop()
        before = dump(os.path.join(root, "usr/local/var/pbank.sqlite3"))

        other = tvsys.make_root()
        shutil.copy(archive, os.path.join(other, BACKUP_DIR, "maps.tar.gz"))
        c, sid = start(other)
        assert system_cmd(c, sid, "RescanBackupFiles") == 0
        (row,) = [x for x in c.request(1, "FILERES{Type=4;i;FileName;}", credential=sid).json()["FILERES"]
                  if x["FileName"] == "maps.tar.gz"]
        assert system_cmd(c, sid, "RestoreAll", BackupFileRes=row["i"]) == 0
        wait_log(c, "Restore from the file 'maps.tar.gz' is done.", failure="Restore from the file 'maps.tar.gz' failed")
        tvsys.wait_until(lambda: system(c, sid, "RestoreStatus")["RestoreStatus"] == 0, 30, "the end of the restore")
        # The restored entry marks its curve: the point count may not change; the points may.
        assert codes(write(c, sid, "{EDIT CURVE(%d){Points={[x=0;y=1;],[x=1;y=2;],[x=2;y=3;]};}}" % curve)) == [29]
        assert codes(write(c, sid, "{EDIT CURVE(%d){Points={[x=0;y=3;],[x=1;y=4;]};}}" % curve)) == [0]
        assert codes(write(c, sid, "{EDIT CURVE(%d){Points={[x=0;y=1;],[x=1;y=2;]};}}" % curve)) == [0]
        c.stop()
        after = dump(os.path.join(other, "usr/local/var/pbank.sqlite3"))
        for table in ("MODBUSMAP", "MODBUSMAPOBJ", "LANGRES"):
            assert after[table] == before[table], table
    finally:
        c.stop()
        shutil.rmtree(root, ignore_errors=True)
        if other:
            shutil.rmtree(other, ignore_errors=True)
