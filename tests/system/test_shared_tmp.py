"""The files and sockets torvane_main makes in the root's /tmp, a folder every local user may
write: another user puts a link, or a second name of a file, at each name before the program
starts; the program's own writes (the SSH switch, the log limits' reset, its sockets) replace what
stands there and never change the file it points at."""

import os
import shutil
import stat
import tempfile

import tvsys

# Name in /tmp, how the other user took it.
PLANTED = [
    ("startSSH.txt", "symlink"),
    ("log_resetlimitcounters", "hardlink"),
    ("PBInterf_socket", "symlink"),
    ("AlarmLog_socket", "symlink"),
    ("ChangeLog_socket", "symlink"),
    ("DataLog_socket", "symlink"),
]


def test_planted_links_in_tmp_are_replaced_not_followed():
    # The victims lie outside the root, in a folder of the test's own; a second name must be on
    # the same file system as the root's /tmp.
    other = tempfile.mkdtemp(prefix="tvo.", dir="/tmp")
    victims = {}

    def plant(root):
        for name, how in PLANTED:
            victim = os.path.join(other, name)
            with open(victim, "w") as f:
                f.write("belongs to someone else")
            os.chmod(victim, 0o600)
            victims[name] = victim
            where = os.path.join(root, "tmp", name)
            if os.path.lexists(where):
                os.unlink(where)
            (os.symlink if how == "symlink" else os.link)(victim, where)

    try:
        with tvsys.ready_controller(prepare=plant, sid="config") as c:
            assert tvsys.codes(tvsys.write(c, "{EDIT SYSTEM(1){ssh=0;}}")) == [0]
            assert tvsys.codes(tvsys.write(c, '{CMD SYSTEM(1){Cmd="ResetLogLimitCounters";}}')) == [0]
            tmp = os.path.join(c.root, "tmp")
            for name, _ in PLANTED:
                st = os.stat(victims[name])
                assert (open(victims[name]).read(), stat.S_IMODE(st.st_mode), st.st_nlink) == \
                    ("belongs to someone else", 0o600, 1), name
                kind = os.lstat(os.path.join(tmp, name)).st_mode
                assert stat.S_ISSOCK(kind) if name.endswith("_socket") else stat.S_ISREG(kind), name
            assert open(os.path.join(tmp, "startSSH.txt")).read() == "0"
            assert open(os.path.join(tmp, "log_resetlimitcounters")).read().isdigit()
            # The sockets that took the links' places serve.
            assert c.request(1, "SYSTEM{i>0;ssh;}", credential=c.sid).json()["SYSTEM"][0]["ssh"] == 0
    finally:
        shutil.rmtree(other, ignore_errors=True)
