"""A mail host's stored password goes only where a user of the level that gives hosts their
credentials sends it. An operator (the hosts' own level) may edit a host, but not point one that
holds a password at another server (address, port, TLS settings) and then have a test mail carry
the password there; with a password of its own it may. Two aiosmtpd servers on 127.0.0.1 with
STARTTLS and login: the trusted one, pinned by its certificate's fingerprint, and the operator's,
which records every login it is offered."""

import time

import pytest

import tvsys
from tvsys import codes, read, write


@pytest.fixture(scope="module")
def env(tmp_path_factory):
    trusted_tls, sha1 = tvsys.self_signed_cert(str(tmp_path_factory.mktemp("trusted")))
    rogue_tls, _ = tvsys.self_signed_cert(str(tmp_path_factory.mktemp("rogue")))
    e = type("Env", (), {})()
    e.sha1, e.trusted, e.rogue, e.logins = sha1, tvsys.RecordingSink(), tvsys.RecordingSink(), []

    def record(server, session, envelope, mechanism, data):
        from aiosmtpd.smtp import AuthResult
        e.logins.append((data.login, data.password))
        return AuthResult(success=True, handled=False, auth_data=data.login)

    servers = []
    try:
        servers.append(tvsys.smtp_server(e.trusted, tls_context=trusted_tls, require_starttls=True,
                                         auth_required=True, authenticator=tvsys.check_login))
        servers.append(tvsys.smtp_server(e.rogue, tls_context=rogue_tls, require_starttls=True,
                                         auth_required=True, authenticator=record))
        e.trusted_port, e.rogue_port = servers[0].port, servers[1].port
        with tvsys.ready_controller(sid="config", op="operator") as c:
            e.c = c
            yield e
    finally:
        for s in servers:
            s.stop()


def wait_for(check, timeout, what):
    deadline = time.monotonic() + timeout
    while True:
        got = check()
        if got:
            return got
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.1)


def send_test_mail(e, host, sink):
    """Sends the host's test mail as the operator and waits until the sink has it and the host
    shows it sent; reading the send state once the test has run frees the test slot."""
    before = len(sink.mails)
    answer = write(e.c, '{CMD MAILHOST(%d){Cmd="TEST_MSG";TestRecipient="ops@example.net";}}' % host, e.c.op)
    assert codes(answer) == [0], answer
    wait_for(lambda: len(sink.mails) > before, 60, "the test mail at the server")
    def sent():
        (row,) = read(e.c, "MAILHOST{i=%d;TestMsgRunStat;TestMsgSendStat;}" % host)
        return row["TestMsgRunStat"] == 0 and row["TestMsgSendStat"] == 0
    wait_for(sent, 60, "the test mail sent")


def test_a_lower_level_cannot_send_the_stored_password_elsewhere(env):
    e = env
    host = tvsys.new(e.c, '{NEW MAILHOST{Host="127.0.0.1";Port=%d;From="Plant <plant@example.net>";NetTimeout=10;'
                          'Tls=1;TlsSha1Fingerprint="%s";Authenticate=1;UserName="alarm";Password="s3cret";}}'
                     % (e.trusted_port, e.sha1))

    def edit(values, sid):
        return codes(write(e.c, "{EDIT MAILHOST(%d){%s}}" % (host, values), sid))

    for values in ['Port=%d;Tls=1;TlsNoCertCheck=1;TlsSha1Fingerprint="";' % e.rogue_port,  # the whole move
                   "Port=%d;" % e.rogue_port,
                   'Host="localhost";',
                   "TlsNoCertCheck=1;",
                   'TlsSha1Fingerprint="";',
                   "Tls=0;",
                   "TlsNoStartTls=1;",
                   'TlsPriorities="NORMAL";',
                   'Port=%d;Password="************";' % e.rogue_port]:  # the mask keeps the stored one
        assert edit(values, e.c.op) == [1], values
    # What does not move the password stays the operator's: other settings, and the destination
    # written again unchanged (a form sends every field).
    assert edit('From="Heating <heat@example.net>";Host="127.0.0.1";Port=%d;Tls=1;TlsNoCertCheck=0;'
                % e.trusted_port, e.c.op) == [0]
    send_test_mail(e, host, e.trusted)
    assert [m["login"] for m in e.trusted.mails] == [b"alarm"]
    assert e.logins == [] and e.rogue.mails == []

    # With a password of its own the operator may move the host: the stored one does not leave.
    assert edit('Port=%d;TlsNoCertCheck=1;TlsSha1Fingerprint="";Password="op-own";' % e.rogue_port, e.c.op) == [0]
    send_test_mail(e, host, e.rogue)
    assert e.logins == [(b"alarm", b"op-own")] and len(e.rogue.mails) == 1
    # The level that gives hosts their credentials moves a host with a password as it likes.
    assert edit('Port=%d;TlsNoCertCheck=0;TlsSha1Fingerprint="%s";' % (e.trusted_port, e.sha1), e.c.sid) == [0]
