"""Alarm mails through the running controller to SMTP servers on 127.0.0.1 (aiosmtpd): an alarm
of an application script goes on, its alarm group spools one mail per mail host with that host's
recipients, and the queue thread delivers them through the mail library. The servers show what
each mail host meets: a plain server that refuses one recipient, a STARTTLS server with login
(trusted by the pinned fingerprint, refused without it under the certificate check, refused for
a wrong password), and a server that is down at first. Then the controller is killed while a
server holds a mail in its DATA phase and started again: the mail goes out once, and a badly
named spool file is set aside."""

import email
import email.policy
import glob
import os
import re
import shutil
import sqlite3
import time

import pytest

import tvsys

SCRIPT = """APPLICATION Boiler
PARAMETERS
  Level;
CHANNELS
  Temp ALARMS High, Over;
ROUTINE Main
BEGIN
  Temp <- Level;
END;
END APPLICATION;
"""

# Long enough, with its escapes, that its body line needs a soft line break.
ALARM_NAME = "Pannvärme för hög i kärlet på plan två"
MODULE_NAME = "Värmecentral Å"
MODULE_ADDRESS = "Storgatan 1, hus B"


def smtp(port=None, **kwargs):
    sink = tvsys.RecordingSink()
    return sink, tvsys.smtp_server(sink, port, **kwargs)


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    tls, sha1 = tvsys.self_signed_cert(str(tmp_path_factory.mktemp("cert")))

    servers = []
    plain, c = smtp()
    servers.append(c)
    secure, c = smtp(tls_context=tls, require_starttls=True, auth_required=True, authenticator=tvsys.check_login)
    servers.append(c)
    slow, c = smtp()
    servers.append(c)
    root = tvsys.make_root()
    ctl = tvsys.Controller(root)
    e = type("Env", (), {})()
    e.root, e.ctl, e.plain, e.secure, e.slow = root, ctl, plain, secure, slow
    e.ports = {"plain": servers[0].port, "secure": servers[1].port, "slow": servers[2].port,
               "down": tvsys.free_port()}
    e.sha1 = sha1
    e.servers = servers
    try:
        ctl.wait_ready()
        e.sid = ctl.login("config", "tv-config")
        yield e
    finally:
        e.ctl.stop()
        for s in e.servers:
            s.stop()
        shutil.rmtree(root, ignore_errors=True)


def write(e, text):
    r = e.ctl.request(6, text, credential=e.sid)
    assert r.status == 200, r
    return r.text


def codes(answer):
    return [int(x) for x in re.findall(r'"Code" :  (-?\d+)', answer)]


def new(e, text):
    answer = write(e, text)
    m = re.search(r'"Code" :  0,\n"i" : (\d+)', answer)
    assert m, (text, answer)
    return int(m.group(1))


def read(e, text):
    r = e.ctl.request(1, text, credential=e.sid)
    assert r.status == 200, r
    (rows,) = r.json().values()
    return rows


def wait_for(what, timeout, why):
    deadline = time.monotonic() + timeout
    while True:
        got = what()
        if got:
            return got
        assert time.monotonic() < deadline, "timed out waiting for " + why
        time.sleep(0.1)


def email_error(e):
    (row,) = read(e, 'ALARM{Identifier="EMAIL_ERROR";Value;}')
    return row["Value"]


def spooled(e):
    return sorted(glob.glob(os.path.join(e.root, "usr/local/var/mailqueue/mail_*.queued")))


def upload_app(e, name, text):
    with open(os.path.join(e.root, "usr/local/www/default/upload/upload.bin"), "w") as f:
        f.write(text)
    res = new(e, '{NEW FILERES{Name="%s";FileName="%s.ups";Type=0;}}' % (name, name))
    return new(e, '{NEW APPLICATION{ParentApp=1;ScriptType=1;Name="%s";Identifier="%s";ScriptFileRes=%d;}}'
               % (name, name, res))


def host(e, port, **extra):
    values = {"Host": '"127.0.0.1"', "Port": port, "From": '"Plant <plant@example.net>"', "NetTimeout": 10}
    values.update(extra)
    return new(e, "{NEW MAILHOST{%s}}" % "".join("%s = %s;" % kv for kv in values.items()))


def recipient(e, address, mailhost):
    return new(e, '{NEW RECIPIENT{Address = "%s"; MsgType = 1; Active = 1; MailHost = %d;}}' % (address, mailhost))


def by_recipient(sink, address):
    return [m for m in sink.mails if address in m["to"]]


@pytest.fixture(scope="module")
def boiler():
    """What the first test set up and the second uses."""
    return {}


def test_alarm_mail_of_a_group_per_mail_host(env, boiler):
    e = env
    assert codes(write(e, '{EDIT SYSTEM(1){ModuleName="%s";ModuleAddress="%s";}}' % (MODULE_NAME, MODULE_ADDRESS))) == [0]
    plain = host(e, e.ports["plain"])
    pinned = host(e, e.ports["secure"], Tls=1, TlsSha1Fingerprint='"%s"' % e.sha1, Authenticate=1,
                  UserName='"alarm"', Password='"s3cret"')
    unpinned = host(e, e.ports["secure"], Tls=1, Authenticate=1, UserName='"alarm"', Password='"s3cret"')
    badpw = host(e, e.ports["secure"], Tls=1, TlsSha1Fingerprint='"%s"' % e.sha1, Authenticate=1,
                 UserName='"alarm"', Password='"wrong"')
    down = host(e, e.ports["down"])
    rcpts = [recipient(e, "ops@example.net", plain), recipient(e, "refused@example.net", plain),
             recipient(e, "boss@example.net", plain), recipient(e, "tls@example.net", pinned),
             recipient(e, "untrusted@example.net", unpinned), recipient(e, "badpw@example.net", badpw),
             recipient(e, "later@example.net", down)]

    app = upload_app(e, "Boiler", SCRIPT)
    assert codes(write(e, '{CMD APPLICATION(%d){Cmd="PARSE_AUTO";}}' % app)) == [0]
    alarms = {a["Identifier"]: a["i"] for a in read(e, "ALARM{AppIndex=%d;i;Identifier;}" % app)}
    high = alarms["High"]
    boiler.update(app=app, alarms=alarms)
    assert codes(write(e, '{EDIT ALARM(%d){CondType=0;Limit1=10;AlarmType=0;Name="%s";}}' % (high, ALARM_NAME))) == [0]
    assert codes(write(e, '{EDIT ALARM(%d){CondType=0;Limit1=50;AlarmType=0;Name="Over";}}' % alarms["Over"])) == [0]
    new(e, '{NEW ALARMGROUP{AppIndex=%d;Identifier="Boiler";Language="en";SelAlarmList=[%d];RcptList=[%s];'
        'AlarmOffSendMsg=0;IsAckSendMsg=0;}}' % (app, high, ",".join(map(str, rcpts))))
    assert codes(write(e, '{CMD APPLICATION(%d){Cmd="RUN";}}' % app)) == [0]

    # The nested alarm list of the application and of the channel.
    (row,) = read(e, "APPLICATION{i=%d;ALARM{i;Identifier;}}" % app)
    assert sorted(a["Identifier"] for a in row["ALARM"]) == ["High", "Over"]
    chans = {c["Identifier"]: c["i"] for c in read(e, "CHANNEL{AppIndex=%d;i;Identifier;}" % app)}
    (row,) = read(e, "CHANNEL{i=%d;ALARM{Identifier;}}" % chans["Temp"])
    assert sorted(a["Identifier"] for a in row["ALARM"]) == ["High", "Over"]

    assert email_error(e) == 0
    assert codes(write(e, "{EDIT CHANNEL(%d){Value=11;}}" % chans["Level"])) == [0]
    boiler["level"] = chans["Level"]

    # One mail for the three recipients of the plain host; the server refuses one of them.
    (mail,) = wait_for(lambda: by_recipient(e.plain, "ops@example.net"), 60, "the plain host's mail")
    assert mail["to"] == ["ops@example.net", "boss@example.net"]
    head, _, body = mail["content"].partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    to = lines.index(b"To: ops@example.net,")
    assert lines[to + 1:to + 3] == [b"\trefused@example.net,", b"\tboss@example.net"]
    subject = [l for l in lines if l.startswith(b"Subject: ")][0]
    assert subject.startswith(b"Subject: =?UTF-8?Q?") and subject.endswith(b"?=")
    assert b"=C3=A4" in subject  # the a with diaeresis of the alarm name
    assert all(len(l) <= 76 for l in body.split(b"\r\n")) and b"=\r\n" in body, body
    msg = email.message_from_bytes(mail["content"], policy=email.policy.default)
    assert ALARM_NAME in str(msg["Subject"])
    assert msg["Content-Transfer-Encoding"] == "quoted-printable"
    assert msg.get_content_charset() == "utf-8"
    text = msg.get_content().splitlines()
    # The default body: module name and address, the MAC address, ..., the web address.
    assert text[0] == "%s, %s" % (MODULE_NAME, MODULE_ADDRESS), text
    assert re.fullmatch(r"([0-9A-F]{2}-){5}[0-9A-F]{2}", text[1]), text
    assert re.fullmatch(r"https?://[0-9.]+/index\.html", text[-1]), text
    assert any(ALARM_NAME in line for line in text), text

    # Over STARTTLS with the login, trusted by the pinned fingerprint.
    (mail,) = wait_for(lambda: by_recipient(e.secure, "tls@example.net"), 60, "the pinned host's mail")
    assert mail["tls"] and mail["login"] == b"alarm"

    # Without the pin the certificate check refuses the server's certificate; a wrong password
    # is refused at the login. Both are permanent: the mails are dropped, and EMAIL_ERROR is on
    # while the mail of the host whose server is down waits in the spool.
    wait_for(lambda: sum("Removing the mail from the queue!" in l for l in e.ctl.log) >= 2, 60, "two drops")
    assert not by_recipient(e.secure, "untrusted@example.net") and not by_recipient(e.secure, "badpw@example.net")
    wait_for(lambda: any("Leaving it in the queue for a retry later." in l for l in e.ctl.log), 60, "a retry")
    wait_for(lambda: email_error(e) == 1, 10, "EMAIL_ERROR on")
    assert len(spooled(e)) == 1, "only the mail of the host that is down stays spooled"

    # The server comes up: the mail goes out after the host's rest, and EMAIL_ERROR goes off.
    sink, server = smtp(port=e.ports["down"])
    e.servers.append(server)
    wait_for(lambda: by_recipient(sink, "later@example.net"), 60, "the mail of the host that was down")
    wait_for(lambda: email_error(e) == 0, 30, "EMAIL_ERROR off")
    wait_for(lambda: not spooled(e), 10, "an empty spool")
    assert len(sink.mails) == 1


def test_kill_during_sending_loses_no_mail_and_sends_it_once(env, boiler):
    e = env
    slow = host(e, e.ports["slow"])
    r = recipient(e, "night@example.net", slow)
    new(e, '{NEW ALARMGROUP{AppIndex=%d;Identifier="Night";Language="en";SelAlarmList=[%d];RcptList=[%d];'
        'AlarmOffSendMsg=0;IsAckSendMsg=0;}}' % (boiler["app"], boiler["alarms"]["Over"], r))
    e.slow.hold = True
    assert codes(write(e, "{EDIT CHANNEL(%d){Value=60;}}" % boiler["level"])) == [0]
    wait_for(lambda: e.slow.attempts == 1, 60, "the mail in its DATA phase")
    assert len(spooled(e)) == 1

    # The alarm's state reaches the database a moment after its mail is spooled; killed before
    # that, the program would find the alarm off at its start and rightly send a second mail.
    def stored_alarm_value():
        con = sqlite3.connect("file:%s?mode=ro" % os.path.join(e.root, "usr/local/var/pbank.sqlite3"), uri=True)
        try:
            row = con.execute("SELECT Value FROM ALARM WHERE i = %d" % boiler["alarms"]["Over"]).fetchone()
            return row and row[0] == 1
        finally:
            con.close()
    wait_for(stored_alarm_value, 60, "the alarm's state in the database")
    e.ctl.proc.kill()
    e.ctl.proc.wait(timeout=10)
    e.ctl.stop()

    # A spool file whose name the rebuild cannot read is set aside, not a reason to stop.
    spool = os.path.join(e.root, "usr/local/var/mailqueue")
    for ext in ("queued", "mailhost", "body", "header", "recipients"):
        with open(os.path.join(spool, "corrupt." + ext), "w") as f:
            f.write("index=%d\nidentifier=x\n" % slow if ext == "mailhost" else "x\n")
    for sock in glob.glob(os.path.join(e.root, "tmp", "*socket*")):
        os.unlink(sock)
    e.slow.hold = False

    e.ctl = tvsys.Controller(e.root)
    e.ctl.wait_ready()
    e.sid = e.ctl.login("config", "tv-config")
    (mail,) = wait_for(lambda: by_recipient(e.slow, "night@example.net"), 60, "the mail after the restart")
    assert "Over" in str(email.message_from_bytes(mail["content"], policy=email.policy.default)["Subject"])
    wait_for(lambda: not spooled(e), 10, "an empty spool")
    assert os.path.exists(os.path.join(spool, "corrupt.queued.bad"))
    assert any("corrupted filename" in l for l in e.ctl.log)
    assert e.slow.attempts == 2 and len(e.slow.mails) == 1


def test_server_information_through_the_socket(env):
    """GET_SERVER_INFO of a mail host runs in the background; its result reads back as JSON."""
    e = env
    h = host(e, e.ports["secure"], Tls=0, TlsNoCertCheck=1)
    assert codes(write(e, '{CMD MAILHOST(%d){Cmd="GET_SERVER_INFO";}}' % h)) == [0]

    def done():
        (row,) = read(e, "MAILHOST{i=%d;SrvInfStatus;SrvInfErrCode;SrvInfMsg;SrvInfConf;}" % h)
        return row if row["SrvInfMsg"] != [] and row["SrvInfErrCode"] != -1 else None
    row = wait_for(done, 60, "the server information")
    assert row["SrvInfErrCode"] == 0, row
    info = row["SrvInfMsg"]
    assert info["Greeting"].startswith("220") and info["Tls"] == 1 and "PLAIN" in info["Auth"], info
    assert info["Certificate"]["Sha1Fingerprint"] == e.sha1
    assert row["SrvInfConf"], row  # the server wants STARTTLS: the working Tls differs
