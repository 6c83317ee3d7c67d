"""The mail library against a real SMTP server on 127.0.0.1 (aiosmtpd)."""
import json
import os
import socket
import subprocess
import threading
import time

import pytest

import tvsys

BIN = os.environ.get("TV_BIN_DIR", os.path.join(os.path.dirname(__file__), "../../build/dev/bin"))
DRIVER = os.path.join(BIN, "mail_lib_driver")
LIB = os.path.normpath(os.path.join(BIN, "..", "lib", "libtorvane_mail.so"))

# What the mail queue does with an alarm mail's result code: a code is
# permanent when the queue drops the mail at once.
PERMANENT = {65, 66, 68, 70, 77, 78, 0x10001, 0x10003, 0x20001, 0x20002, 0x20003,
             0x20005, 0x40003, 0x40005, 0x40006}


def classify(code):
    if code == 0:
        return "sent"
    return "permanent" if code in PERMANENT else "temporary"


def run_driver(*args, timeout=40):
    out = subprocess.run([DRIVER, LIB, *args], capture_output=True, text=True, timeout=timeout)
    assert out.returncode == 0, out.stderr
    res = {}
    for line in out.stdout.splitlines():
        key, _, value = line.partition("=")
        res[key] = value
    return res


@pytest.fixture(scope="module")
def cert(tmp_path_factory):
    ctx, sha1 = tvsys.self_signed_cert(str(tmp_path_factory.mktemp("cert")))
    return {"ctx": ctx, "sha1": sha1}


def start(**kwargs):
    sink = tvsys.RecordingSink(deferred=["later"])
    return sink, tvsys.smtp_server(sink, **kwargs)


@pytest.fixture(scope="module")
def plain():
    sink, ctl = start()
    yield sink, ctl.port
    ctl.stop()


@pytest.fixture(scope="module")
def starttls(cert):
    sink, ctl = start(tls_context=cert["ctx"], require_starttls=True, auth_required=True,
                      authenticator=tvsys.check_login)
    yield sink, ctl.port
    ctl.stop()


@pytest.fixture(scope="module")
def smtps(cert):
    sink, ctl = start(ssl_context=cert["ctx"])
    yield sink, ctl.port
    ctl.stop()


@pytest.fixture
def mail(tmp_path):
    """Writes the three spool files; returns their paths."""
    def write(recipients, header, body):
        paths = []
        for name, text in (("rcpt", recipients), ("header", header), ("body", body)):
            p = tmp_path / name
            p.write_bytes(text.encode())
            paths.append(str(p))
        return paths
    return write


HEADER = "To: ops@example.org\nSubject: Boiler alarm\nBcc: boss@example.org\n\n"


def send(port, files, **account):
    args = [f"Host=127.0.0.1", f"Port={port}", "From=Torvane <ctrl@example.org>"]
    args += [f"{k}={v}" for k, v in account.items()]
    return run_driver("send", *args, *files)


def test_plain_mail_is_sent_with_a_clean_header(plain, mail):
    sink, port = plain
    header = "To: ops@example.org\nSubject: Pump\x1b[2J\r\nX-Injected: yes\x07 stop\nBcc: boss@example.org\n\n"
    body = "Line one\n.leading dot\nbare cr\rend"
    res = send(port, mail("ops@example.org\n\n  second@example.org \n", header, body))
    assert int(res["result"]) == 0, res
    m = sink.mails[-1]
    assert m["from"] == "ctrl@example.org"
    assert m["to"] == ["ops@example.org", "second@example.org"]
    assert not m["tls"]
    text = m["content"]
    head, _, sent_body = text.partition(b"\r\n\r\n")
    # Control characters cannot end a header line or start a new one; Bcc is not sent.
    assert head.split(b"\r\n") == [b"To: ops@example.org", b"Subject: Pump[2J",
                                   b"X-Injected: yes stop"]
    assert sent_body == b"Line one\r\n.leading dot\r\nbare cr\r\nend\r\n"


@pytest.mark.parametrize("account,expect", [
    ({"Tls": 1, "TlsNoCertCheck": 1, "Auth": "", "UserName": "alarm", "Password": "s3cret"}, 0),
    ({"Tls": 1, "Auth": "", "UserName": "alarm", "Password": "s3cret"}, 0x40005),
    ({"Tls": 1, "Auth": "", "UserName": "alarm", "Password": "s3cret", "TlsSha1Fingerprint": "SHA1"}, 0),
    ({"Tls": 1, "Auth": "", "UserName": "alarm", "Password": "s3cret",
      "TlsSha1Fingerprint": ":".join(["AB"] * 20)}, 0x40005),
    ({"Tls": 1, "TlsNoCertCheck": 1, "Auth": "", "UserName": "alarm", "Password": "wrong"}, 0x40003),
    ({"Tls": 0, "Auth": "", "UserName": "alarm", "Password": "s3cret"}, 0x40006),
], ids=["login", "untrusted-cert", "pinned-cert", "wrong-pin", "wrong-password", "login-without-tls"])
def test_starttls_with_login(starttls, cert, mail, account, expect):
    sink, port = starttls
    if account.get("TlsSha1Fingerprint") == "SHA1":
        account["TlsSha1Fingerprint"] = cert["sha1"].lower()
    before = len(sink.mails)
    res = send(port, mail("ops@example.org\n", HEADER, "Body\n"), **account)
    assert int(res["result"]) == expect, res
    if expect == 0:
        assert sink.mails[-1]["tls"] and sink.mails[-1]["login"] == b"alarm"
    else:
        assert classify(expect) == "permanent" and len(sink.mails) == before


def test_smtps_mail_is_sent(smtps, mail):
    sink, port = smtps
    res = send(port, mail("ops@example.org\n", HEADER, "Body\n"), Tls=1, TlsNoStartTls=1, TlsNoCertCheck=1)
    assert int(res["result"]) == 0, res
    assert sink.mails[-1]["tls"]


@pytest.fixture
def silent_port():
    """A listener that accepts connections and never says a word."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    yield s.getsockname()[1]
    s.close()


@pytest.fixture
def busy_port():
    """A server that turns every connection away at once with 421 (too many connections)."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(4)
    s.settimeout(0.2)
    running = [True]

    def serve():
        while running[0]:
            try:
                c, _ = s.accept()
            except socket.timeout:
                continue
            except OSError:
                break
            with c:
                c.sendall(b"421 4.7.0 Too many connections, try again soon\r\n")
    t = threading.Thread(target=serve, daemon=True)
    t.start()
    yield s.getsockname()[1]
    running[0] = False
    t.join()
    s.close()


def test_a_busy_server_gives_the_code_of_a_short_rest(busy_port, mail):
    # 0x10006: the mail queue keeps the mail and rests the host 5 s instead of 30.
    res = send(busy_port, mail("ops@example.org\n", HEADER, "Body\n"), NetTimeout=5)
    assert int(res["result"]) == 0x10006, res
    assert "421" in res["text"]


@pytest.mark.parametrize("case,recipients,expect", [
    ("refused-recipient", "refused@example.org\n", "permanent"),
    ("one-of-two-refused", "refused@example.org\nops@example.org\n", "sent"),
    ("recipient-later", "later@example.org\n", "temporary"),
    ("malformed-recipient", "ops@example.org\r\nDATA\n", "permanent"),
    ("unreachable", "ops@example.org\n", "temporary"),
    ("time-out", "ops@example.org\n", "temporary"),
])
def test_failures_classify(plain, silent_port, mail, case, recipients, expect):
    sink, port = plain
    if case == "unreachable":
        port = tvsys.free_port()
    elif case == "time-out":
        port = silent_port
    before = len(sink.mails)
    t0 = time.monotonic()
    res = send(port, mail(recipients, HEADER, "Body\n"), NetTimeout=2)
    code = int(res["result"])
    assert classify(code) == expect, res
    assert time.monotonic() - t0 < 15
    if expect == "sent":
        assert sink.mails[-1]["to"] == ["ops@example.org"]
    else:
        assert len(sink.mails) == before and res["text"] != "Unknown error"


@pytest.mark.parametrize("server,account,tls,nostarttls,errclass", [
    ("starttls", {"Tls": 0, "TlsNoCertCheck": 1}, 1, 0, "sent"),
    ("starttls", {"Tls": 1}, 1, 0, "permanent"),
    ("smtps", {"Tls": 0, "TlsNoCertCheck": 1}, 1, 1, "sent"),
    ("plain", {"Tls": 1, "TlsNoCertCheck": 1}, 0, 0, "sent"),
    ("unreachable", {"Tls": 0}, 0, 0, "temporary"),
], ids=["upgrade-to-starttls", "untrusted-cert", "find-smtps", "fall-back-to-plain", "unreachable"])
def test_serverinfo(request, cert, server, account, tls, nostarttls, errclass):
    port = tvsys.free_port() if server == "unreachable" else request.getfixturevalue(server)[1]
    args = [f"Host=127.0.0.1", f"Port={port}", "NetTimeout=5"] + [f"{k}={v}" for k, v in account.items()]
    res = run_driver("info", *args)
    info = json.loads(res["msg"])
    assert classify(int(res["errcode"])) == errclass, res
    assert int(res["result"]) == int(res["errcode"])
    assert (int(res["tls"]), int(res["nostarttls"])) == (tls, nostarttls), res
    assert info["Attempts"], info
    if errclass == "sent":
        assert info["Greeting"].startswith("220") and isinstance(info["Capabilities"], list)
    else:
        assert info["Error"]
    if server == "starttls" and errclass == "sent":
        assert "PLAIN" in info["Auth"]
    if server == "starttls":
        assert info["Certificate"]["Sha1Fingerprint"] == cert["sha1"]
        assert info["Certificate"]["Trusted"] is (errclass == "sent" and account.get("TlsNoCertCheck") != 1)


def test_helpers():
    home = os.environ["HOME"]
    assert run_driver("tilde", "~/spool/")["path"] == home + "/spool/"
    assert run_driver("tilde", "/usr/local/var/mailqueue/")["path"] == "/usr/local/var/mailqueue/"
    assert run_driver("tilde", "~no-such-user-here/x")["null"] == "1"
    assert run_driver("sanitize", "No such file\x1b[31m\r\nforged line")["text"] == \
        "No such file?[31m??forged line"
    texts = {c: run_driver("text", str(c))["text"] for c in (0, 68, 0x20002, 0x30002, 0x40003)}
    assert len(set(texts.values())) == len(texts) and "Unknown error" not in texts.values()
    assert run_driver("text", "12345")["text"] == "Unknown error"


SPOOL_DRIVER = os.path.join(BIN, "mail_spool_driver")


def test_log_mail_with_attachment_through_the_spool(plain, tmp_path):
    """A log mail with its CSV attachment, written by the spool writer and delivered by the
    queue's attempt through the library: what the server receives decodes back to the texts."""
    import email
    import email.policy
    sink, port = plain
    body = "Loggdata för vecka 50 från värmecentralen.\n" + "Rad med många tecken: " + "å" * 40 + "\n"
    csv = "Tid;Temp ute;Temp inne\n" + "".join("2026-12-14 %02d:00;-%d,5;21,%d\n" % (h, h, h) for h in range(24))
    (tmp_path / "body").write_text(body)
    (tmp_path / "csv").write_text(csv)
    (tmp_path / "spool").mkdir()
    before = len(sink.mails)
    out = subprocess.run([SPOOL_DRIVER, LIB, str(port), str(tmp_path / "spool"), "ops@example.org",
                          "Loggdata vecka 50 – värme", str(tmp_path / "body"), str(tmp_path / "csv")],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == 0 and out.stdout.strip() == "result=0", (out.stdout, out.stderr)
    assert len(sink.mails) == before + 1
    raw = sink.mails[-1]["content"]
    msg = email.message_from_bytes(raw, policy=email.policy.default)
    assert msg["Subject"] == "Loggdata vecka 50 – värme"
    assert msg.get_content_type() == "multipart/mixed"
    text, attachment = list(msg.iter_parts())
    assert text["Content-Transfer-Encoding"] == "quoted-printable"
    # The line break before a boundary belongs to the boundary (RFC 2046).
    assert text.get_content().replace("\r\n", "\n") == body.rstrip("\n")
    assert attachment.get_filename() == "logdata.csv"
    assert attachment.get_content_type() == "text/csv"
    assert attachment.get_payload(decode=True) == csv.encode()
    assert all(len(line) <= 76 for line in raw.split(b"\r\n")), raw
    assert not os.listdir(tmp_path / "spool" / "log_mail"), "the driver removes what it spooled"
