"""The SYSTEM resource through the real main program: every column read over the socket and checked
against the development root's fixtures, the secrets, the edits as a table of accepted and refused
values with the host commands each one records, the network and resolver files, the plain-HTTP
and SSH switches, the time update through the recorded tools and the upload counter. Where the
tests may make a network namespace, the program runs in one with links named eth0 and eth1, so
that its live addresses and default route are known."""

import os
import shutil
import sqlite3
import subprocess
import time

import pytest

import tvsys

COLUMNS = [
    "i", "EpochTime", "LocalTime", "UtcTime", "Timezone", "UseNTP", "NTPServer", "NTP1Server",
    "NTP2Server", "NTP3Server", "NTP4Server", "ProcessId", "ssh", "Http", "EthDefaultGateway",
    "Eth0Dhcp", "Eth0Mac", "Eth0Ip", "Eth0Netmask", "Eth0Gateway", "Eth0StaticIp", "Eth0StaticNetmask",
    "Eth0StaticGateway", "Eth1Dhcp", "Eth1Mac", "Eth1Ip", "Eth1Netmask", "Eth1StaticIp",
    "Eth1StaticNetmask", "Dns1", "Dns2", "Dns3", "StaticDns1", "StaticDns2", "StaticDns3",
    "StatLastAppMRunTime", "StatAvgAppMRunTime", "StatMinAppMRunTime", "StatMaxAppMRunTime",
    "StatTLeftAppMRunTime", "StatUserCpu", "StatNiceCpu", "StatSystemCpu", "StatIdleCpu",
    "StatIOWaitCpu", "StatIrqCpu", "StatSoftIrqCpu", "StatStealCpu", "StatGuestCpu", "StatGuestNiceCpu",
    "StatOneMinLoad", "StatFiveMinLoad", "StatFifteenMinLoad", "StatSQLiteMem", "StatMemActive",
    "StatMemMainBuffers", "StatMemCached", "StatMemInactive", "StatMemMainFree", "StatMemMainTotal",
    "StatUptime", "StatProgramUptime", "StatRootFsFree", "StatRootFsTot", "StatVandoFsFree",
    "StatVandoFsTot", "StatBackupFsFree", "StatBackupFsTot", "StatTmpFsFree", "StatTmpFsTot",
    "SWVersionAppVando", "SWVersionAppService", "SWVersionKernel", "SWVersionKernelUname",
    "SWVersionRescue", "SWVersionRootfs", "SWRelease", "HWVersion", "SerialNumber", "SysBackupPassword",
    "SysRestorePassword", "PerBackupPeriod", "PerBackupOffset", "BackupStatus", "RestoreStatus",
    "BackupResult", "RestoreResult", "FactoryRestored", "BackupErrMsg", "RestoreErrMsg",
    "TemplateAppIndex", "Cmd", "BackupFileRes", "ModuleName", "ModuleAddress", "ScriptKeywords",
    "ScriptReserved", "StartPageType", "StartPageIndex", "AlarmCntA", "AlarmCntB", "AlarmCntAll",
    "EventCnt", "AlarmEventCnt", "AlarmCntAck", "EventCntAck", "NoteChange", "ActiveMO",
    "ErrorModeStatus", "ScriptFormulaCheck", "ShowResDefClipBoard", "UploadCounter", "SetSessionIP",
    "MailProcStatus", "IsRemovingAllMails", "QueuedAlarmMails", "QueuedLogMails", "SysBackupFileName",
    "WAccess"
]
WRITE_ONLY = {"Cmd", "BackupFileRes", "SysBackupFileName"}

# Links like the board's, in a namespace of the program's own: dummy links, or a veth pair where
# the kernel has no dummy driver.
NETNS_SETUP = (
    "{ ip link add eth0 type dummy && ip link add eth1 type dummy || "
    "ip link add eth0 type veth peer name eth1; } 2>/dev/null && "
    "ip addr add 10.20.30.40/24 dev eth0 && ip addr add 192.168.142.1/24 dev eth1 && "
    "ip link set lo up && ip link set eth0 up && ip link set eth1 up && "
    "ip route add default via 10.20.30.1 dev eth0 onlink && exec \"$0\""
)


def netns_usable():
    if os.geteuid() != 0 or not shutil.which("unshare") or not shutil.which("ip"):
        return False
    probe = subprocess.run(["unshare", "-n", "sh", "-c", NETNS_SETUP, "true"], capture_output=True)
    return probe.returncode == 0


@pytest.fixture(scope="module")
def ctl():
    root = tvsys.make_root()
    netns = netns_usable()
    wrap = ["unshare", "-n", "sh", "-c", NETNS_SETUP] if netns else []
    c = tvsys.Controller(root, wrap=wrap)
    c.netns = netns
    try:
        c.wait_ready()
        c.sid = {name: c.login(name, "tv-" + name) for name in ("view", "operator", "config")}
        # The first time update runs two seconds after the settings were loaded, through the
        # recorded tools; the next one is due 12 h later, so the edits below record alone.
        tvsys.wait_until(lambda: any("System time updated from NTP server1: 'pool.ntp.org'" in l for l in c.log),
                         60, "the first time update")
        assert "ntpdate -s pool.ntp.org\nhwclock -w -u\n" in fake_log(c)
        yield c
    finally:
        c.stop()
        shutil.rmtree(root, ignore_errors=True)


def read(c, fields, user="config"):
    r = c.request(1, "SYSTEM{i>0;%s}" % "".join(f + ";" for f in fields), credential=c.sid[user])
    assert r.status == 200, r
    rows = r.json()["SYSTEM"]
    assert len(rows) == 1, r.text
    return rows[0]


def write_code(c, item, user="config"):
    r = c.request(6, "{%s}" % item, credential=c.sid[user])
    assert r.status == 200, r
    result = r.json()["RESULT"]
    assert len(result) == 1, r.text
    return result[0]["Code"]


def fake_log(c):
    path = os.path.join(c.root, "tmp/fake-commands.log")
    return open(path).read() if os.path.exists(path) else ""


def clear_fake_log(c):
    open(os.path.join(c.root, "tmp/fake-commands.log"), "w").close()


def root_file(c, path):
    full = os.path.join(c.root, path.lstrip("/"))
    return open(full).read() if os.path.exists(full) else None


def state(c):
    """Everything an edit may change: the stored row, the files it rewrites and the host commands."""
    db = sqlite3.connect(os.path.join(c.root, "usr/local/var/pbank.sqlite3"))
    try:
        row = db.execute("SELECT * FROM SYSTEM").fetchall()
    finally:
        db.close()
    files = [root_file(c, p) for p in ("/usr/local/etc/network/interfaces", "/usr/local/etc/resolv.conf",
                                       "/usr/local/var/system_persistent_settings.json", "/tmp/startSSH.txt")]
    return row, files, fake_log(c), os.path.islink(os.path.join(c.root, "usr/local/www/port80"))


def test_every_column_from_the_fixtures(ctl):
    # The statistics follow the one-second cycle: the first pass has read the fixtures.
    tvsys.wait_until(lambda: read(ctl, ["StatProgramUptime"])["StatProgramUptime"] >= 1, 30, "the first statistics")
    row = read(ctl, COLUMNS)
    # The write-only columns are not read back: the row holds every other column.
    assert sorted(row) == sorted(set(COLUMNS) - WRITE_ONLY)
    expected = {
        "i": 1, "ProcessId": ctl.proc.pid, "Timezone": "Europe/Stockholm", "UseNTP": 1,
        "NTPServer": "pool.ntp.org", "NTP1Server": "pool.ntp.org", "NTP2Server": "", "Http": 0,
        "Eth0Dhcp": 0, "Eth0Mac": "00:1e:c0:00:01:00", "Eth1Mac": "00:1e:c0:00:01:01",
        "Eth0StaticIp": "10.20.30.40", "Eth0StaticNetmask": "255.255.255.0", "Eth0StaticGateway": "10.20.30.1",
        "Eth1StaticIp": "192.168.142.1", "Eth1StaticNetmask": "255.255.255.0", "Dns1": "10.20.30.1", "Dns2": "",
        "StaticDns1": "10.20.30.1", "SWVersionAppVando": "1.82", "SWVersionKernel": "4.1.15#1",
        "SWVersionKernelUname": open(os.path.join(ctl.root, "proc/version")).read().rstrip("\n"),
        "SWVersionRescue": "torvane-rescue 1.3", "SWVersionRootfs": "rootfs 2019-06-03", "SWRelease": "2.4.0",
        "SerialNumber": "0000000012345678", "SysBackupPassword": "", "SysRestorePassword": "",
        "PerBackupPeriod": 0, "BackupStatus": 0, "BackupResult": -3, "RestoreResult": -1, "TemplateAppIndex": -1,
        "ModuleName": "Module name", "ModuleAddress": "Module address", "ScriptFormulaCheck": "",
        "SetSessionIP": "", "MailProcStatus": 1, "WAccess": 1,
        "StatUptime": 35341.52, "StatOneMinLoad": 0.2, "StatFifteenMinLoad": 0.12, "StatMemMainTotal": 1026860,
        "StatMemInactive": 120464, "StatMemCached": 190876,
    }
    for name, value in expected.items():
        assert row[name] == value, name
    assert row["StatVandoFsTot"] > 0 and row["StatTmpFsTot"] > 0 and row["StatProgramUptime"] >= 1
    assert row["UtcTime"].endswith(" UTC") and row["LocalTime"].endswith(" Local")
    assert abs(row["EpochTime"] - time.time()) < 60
    assert isinstance(row["ScriptKeywords"], list) and isinstance(row["ScriptReserved"], list)
    if ctl.netns:
        assert (row["Eth0Ip"], row["Eth0Netmask"], row["Eth0Gateway"], row["EthDefaultGateway"]) == (
            "10.20.30.40", "255.255.255.0", "10.20.30.1", "10.20.30.1")
        assert (row["Eth1Ip"], row["Eth1Netmask"]) == ("192.168.142.1", "255.255.255.0")
    # Only the system level may write.
    assert read(ctl, ["WAccess"], user="operator")["WAccess"] == 0


def test_background_restarts_reach_the_fakes(ctl):
    """Neither a web server nor a service process runs in the test root: the background loop's
    checks restart both, and each restart is exactly the recorded commands."""
    restarts = [
        ("/etc/init.d/lighttpd restart\n", "Web server might be down, trying to restart it"),
        ("killall torvane_service_process\ntorvane_service_process\n", "Restarting service process"),
    ]
    for commands, message in restarts:
        tvsys.wait_until(lambda: commands in fake_log(ctl), 60, commands.strip())
        ctl.wait_log(message)
    # The service process is tried four times, then given up; after that no check restarts
    # anything, and no edit of the table below does either: its rows list every recorded command.
    tvsys.wait_until(lambda: any("Unable to restart the service process" in l for l in ctl.log), 90, "giving up")
    assert fake_log(ctl).count("killall torvane_service_process\n") == 4
    assert fake_log(ctl).count("/etc/init.d/lighttpd restart\n") <= 2


def test_edits_accepted_and_refused(ctl):
    r = ctl.root
    ifupdown = "/sbin/ifdown eth0\n/sbin/ifup eth0\n"
    cases = [
        ('EDIT SYSTEM(1){EpochTime=946684799;}', "config", 2, None),
        ('EDIT SYSTEM(1){LocalTime="2024-01-15 10:00:00";}', "operator", 1, None),
        ('EDIT SYSTEM(1){LocalTime="99-01-15 10:00:00";}', "config", 2, None),
        ('EDIT SYSTEM(1){LocalTime="2024-01-15 10:00:00";}', "config", 0, "date -s 2024-01-15 10:00:00\nhwclock -w -u\n"),
        ('EDIT SYSTEM(1){Timezone="Europe/Stockholm;";}', "config", 2, None),
        ('EDIT SYSTEM(1){Timezone="UTC";}', "config", 0, ""),
        ('EDIT SYSTEM(1){Eth0Ip="10.1.2.256";Eth0Netmask="255.255.0.0";}', "config", 2, None),
        ('EDIT SYSTEM(1){Eth0Ip="192.168.142.20";}', "config", 2, None),
        ('EDIT SYSTEM(1){Eth0Ip="10.1.2.3";Eth0Netmask="255.255.0.0";Eth0Gateway="10.1.0.1";}', "config", 0, ifupdown),
        ('EDIT SYSTEM(1){Dns3="dns";}', "config", 2, None),
        ('EDIT SYSTEM(1){Dns2="9.9.9.9";}', "config", 0, ifupdown),
        ('EDIT SYSTEM(1){SysBackupPassword="seven77";}', "config", 8, None),
        ('EDIT SYSTEM(1){SysBackupPassword="%s";}' % ("x" * 100), "config", 8, None),
        ('EDIT SYSTEM(1){SysBackupPassword="backup-pw-1";}', "operator", 1, None),
        ('EDIT SYSTEM(1){SysBackupPassword="backup-pw-1";}', "config", 0, ""),
        ('EDIT SYSTEM(1){PerBackupPeriod=3600;}', "config", 2, None),
        ('EDIT SYSTEM(1){PerBackupOffset=30000;PerBackupPeriod=21600;}', "config", 2, None),
        ('EDIT SYSTEM(1){PerBackupPeriod=21600;PerBackupOffset=120;}', "config", 0, ""),
        ('EDIT SYSTEM(1){ModuleName="%s";}' % ("n" * 40), "config", 19, None),
        ('EDIT SYSTEM(1){ModuleName="%s";}' % ("n" * 39), "config", 0, ""),
        ('EDIT SYSTEM(1){ModuleAddress="Elsewhere";Http=2;}', "config", 2, None),
        ('EDIT SYSTEM(1){Http=1;}', "config", 0,
         "mv %s/usr/local/www/port80 %s/usr/local/www/port80_bak\nln -s %s/usr/local/www/default/ %s/usr/local/www/port80\n"
         % (r, r, r, r)),
        ('EDIT SYSTEM(1){ssh=1;}', "config", 0, ""),
        ('EDIT SYSTEM(1){NTPServer="old.example";}', "config", 2, None),
        ('EDIT SYSTEM(1){StaticDns1="1.1.1.1";}', "config", 21, None),
        ('EDIT SYSTEM(1){SetSessionIP="10.9.9.9";}', "operator", 1, None),
        ('CMD SYSTEM(1){BackupFileRes=2;}', "config", 13, None),
        ('CMD SYSTEM(1){Cmd="UploadCounter";Cmd="UploadCounter";}', "config", 1, None),
    ]
    for item, user, code, commands in cases:
        clear_fake_log(ctl)
        before = state(ctl)
        assert write_code(ctl, item, user) == code, (item, user)
        if code != 0:
            assert state(ctl) == before, item
        else:
            assert fake_log(ctl) == commands, item

    row = read(ctl, ["Timezone", "Eth0StaticIp", "Eth0StaticNetmask", "Eth0StaticGateway", "Dns2", "Http", "ssh",
                     "ModuleName", "PerBackupPeriod", "PerBackupOffset", "SysBackupPassword"])
    assert row == {"i": 1, "Timezone": "UTC", "Eth0StaticIp": "10.1.2.3", "Eth0StaticNetmask": "255.255.0.0",
                   "Eth0StaticGateway": "10.1.0.1", "Dns2": "9.9.9.9", "Http": 1, "ssh": 1, "ModuleName": "n" * 39,
                   "PerBackupPeriod": 21600, "PerBackupOffset": 120, "SysBackupPassword": "*" * 20}
    assert read(ctl, ["SysBackupPassword"], user="view")["SysBackupPassword"] == "*" * 20
    interfaces = root_file(ctl, "/usr/local/etc/network/interfaces")
    assert ("iface eth0 inet static\n\taddress 10.1.2.3\n\tnetmask 255.255.0.0\n\tgateway 10.1.0.1\n"
            "\tnetwork 10.1.0.0\n\tbroadcast 10.1.255.255\n") in interfaces
    assert interfaces.startswith("# The controller's network interfaces.\nauto lo\n")
    assert interfaces.count("iface eth1 inet static") == 1
    assert root_file(ctl, "/usr/local/etc/resolv.conf") == (
        "search local\nnameserver 10.20.30.1\nnameserver 9.9.9.9\nnameserver 0.0.0.0\n")
    assert root_file(ctl, "/tmp/startSSH.txt") == "1"
    assert os.readlink(os.path.join(r, "usr/local/www/port80")) == r + "/usr/local/www/default/"
    settings = os.path.join(r, "usr/local/var/system_persistent_settings.json")
    assert open(settings).read() == '{"SysBackupPassword": "backup-pw-1"}'
    assert os.stat(settings).st_mode & 0o777 == 0o600


def test_upload_counter(ctl):
    before = read(ctl, ["UploadCounter"])["UploadCounter"]
    assert write_code(ctl, 'CMD SYSTEM(1){Cmd="UploadCounter";}', "operator") == 1
    for _ in range(3):
        assert write_code(ctl, 'CMD SYSTEM(1){Cmd="UploadCounter";}') == 0
    assert read(ctl, ["UploadCounter"])["UploadCounter"] == before + 3
