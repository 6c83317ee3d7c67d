"""Mail through the running controller: a mail host and a recipient set up through the parameter
socket, a test mail spooled, sent by the queue thread through the mail library to an SMTP sink on
127.0.0.1 (aiosmtpd), and what the sink received."""

import email
import email.policy
import json
import os
import re
import time

import pytest

import tvsys
from tvsys import write


@pytest.fixture(scope="module")
def ctl():
    sink = tvsys.RecordingSink()
    smtp = tvsys.smtp_server(sink)
    try:
        with tvsys.ready_controller(sid="config") as c:
            c.sink = sink
            c.smtp_port = smtp.port
            yield c
    finally:
        smtp.stop()


def read(c, text):
    r = c.request(1, text, credential=c.sid)
    assert r.status == 200, r
    return r.text.rstrip("\0")


def wait_for(check, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        v = check()
        if v:
            return v
        time.sleep(0.1)
    raise AssertionError("timed out waiting for " + what)


def test_test_mail_from_a_recipient_reaches_the_server(ctl):
    out = write(ctl, '{NEW MAILHOST{Host = "127.0.0.1"; Port = %d; From = "Plant <plant@example.net>"; '
                     'Authenticate = 1; UserName = "u"; Password = "s3cret pw";}}' % ctl.smtp_port)
    assert '"Code" :  0' in out, out
    # The password is kept encoded and never read back.
    hosts = json.loads(read(ctl, "MAILHOST{i=1;Identifier;Password;SrvInfMsg;}"))["MAILHOST"]
    assert hosts[0]["Password"] == "************"
    assert hosts[0]["SrvInfMsg"] == []
    assert re.fullmatch(r"Mhst1_[A-Z]{4}", hosts[0]["Identifier"])
    assert not any("s3cret pw" in line for line in ctl.log)
    # The sink takes no login: drop it again so that the mail can go.
    out = write(ctl, '{EDIT MAILHOST(1){Authenticate = 0;}}')
    assert '"Code" :  0' in out, out

    # A recipient address must be one plain address.
    out = write(ctl, '{NEW RECIPIENT{Address = "ops@example.net\\r\\nBcc: x@example.net"; MsgType = 1; MailHost = 1;}}')
    assert '"Code" :  2' in out, out
    out = write(ctl, '{NEW RECIPIENT{Address = "ops@example.net"; MsgType = 1; Active = 1; MailHost = 1;}}')
    assert '"Code" :  0' in out, out

    out = write(ctl, '{CMD RECIPIENT(1){Cmd = "TEST_MSG";}}')
    assert '"Code" :  0' in out, out
    mail = wait_for(lambda: ctl.sink.mails and ctl.sink.mails[0], 60, "the test mail at the sink")
    assert mail["to"] == ["ops@example.net"]
    msg = email.message_from_bytes(mail["content"], policy=email.policy.default)
    assert msg["Subject"] == "Test mail"
    assert msg["To"] == "ops@example.net"
    assert msg["X-Mailer"] == "Mirelt Torvane SMTP Mailer"
    assert re.fullmatch(r"<\d{8}\.\d{6}\.[0-9A-F]{16}@example\.net>", msg["Message-ID"]), msg["Message-ID"]
    assert msg.get_content().strip() == "Test mail"

    # The outcome shows in the recipient's test columns; asking ends the test for its owner.
    def outcome():
        r = json.loads(read(ctl, "RECIPIENT{i=1;TestSendStat;TestSendResult;TestMsgSendResultMsg;}"))["RECIPIENT"][0]
        return r if r["TestSendStat"] == 0 else None
    r = wait_for(outcome, 20, "a sent test")
    assert r["TestSendResult"] == 0 and r["TestMsgSendResultMsg"] == ""
    spool = os.path.join(ctl.root, "usr/local/var/mailqueue")
    # The queue thread removes a sent mail's files after the outcome has reached the recipient row.
    wait_for(lambda: not [f for f in os.listdir(spool) if f.startswith("mail_")], 20,
             "a sent test to leave no spool files")
