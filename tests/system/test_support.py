"""Remote support of the running controller: the SUPPORT commands carried out by the background
loop against a support-server stub (HTTPS on 127.0.0.1 with a certificate made for the test) and
the root's recording fakes for ping, dropbearkey, dbclient and killall; support.json for the web
interface."""
import http.server
import json
import os
import shutil
import ssl
import stat
import tempfile
import threading
import urllib.parse

import pytest

import tvsys

CASE = "case 'one'; $(reboot) `reboot` & x|y"
MAC = "00:1e:c0:00:01:00"
HOST_KEY = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHRlc3Qga2V5IG9mIHRoZSBzdXBwb3J0IHN0dWI"


class SupportStub:
    """The support server: answers getConnectionInfo with "status key web ssh user"; the key flag
    turns 2 after key_after further getConnectionInfo requests once setConnectionInfo came."""

    def __init__(self, folder):
        self.posts = []
        self.reset()
        stub = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                n = int(self.headers.get("Content-Length", "0"))
                fields = {k: v[0] for k, v in urllib.parse.parse_qs(self.rfile.read(n).decode(),
                                                                     keep_blank_values=True).items()}
                stub.posts.append((self.path, fields))
                body = stub.answer(fields).encode()
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        ctx, _ = tvsys.self_signed_cert(folder)
        self.ca_file = os.path.join(folder, "cert.pem")
        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.socket = ctx.wrap_socket(self.server.socket, server_side=True)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def reset(self, status="1", web="4443", ssh="2222", user="tech", key_after=0):
        self.status, self.web, self.ssh, self.user, self.key_after = status, web, ssh, user, key_after
        self.key_set = None
        self.posts = []

    def answer(self, fields):
        if fields.get("action") == "setConnectionInfo":
            self.key_set = 0
            return "OK"
        key = "1"
        if self.key_set is not None:
            self.key_set += 1
            if self.key_set > self.key_after:
                key = "2"
        return "%s %s %s %s %s\n" % (self.status, key, self.web, self.ssh, self.user)

    def actions(self):
        return [f.get("action") for _, f in self.posts]

    def close(self):
        self.server.shutdown()
        self.server.server_close()


def wait(what, timeout=90):
    """The background loop carries commands out between its slow checks: waits are generous."""
    return tvsys.wait(what, timeout=timeout)


def fake(root, name, body):
    path = os.path.join(root, "bin", name)
    if os.path.lexists(path):
        os.unlink(path)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body)
    os.chmod(path, 0o755)


@pytest.fixture(scope="module")
def env():
    folder = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
    stub = SupportStub(folder)

    def prepare(root):
        with open(os.path.join(root, "usr/local/etc/torvane/secrets.conf"), "a") as f:
            f.write("support.server = 127.0.0.1:%d\nsupport.ca_file = %s\nsupport.ping_address = 192.0.2.7\n"
                    "support.ssh_host_key = %s\n" % (stub.port, stub.ca_file, HOST_KEY))
        # The key tool prints a public line among others, as the real one does.
        log = os.path.join(root, "tmp/fake-commands.log")
        fake(root, "dropbearkey", 'printf "dropbearkey %%s\\n" "$*" >> %s\n'
                                  'case "$1" in -y) printf "Public key portion is:\\nssh-rsa AAAAB3Nza unit@x\\n'
                                  'Fingerprint: sha1!! 00\\n";; esac\n' % log)
    try:
        with tvsys.ready_controller(prepare=prepare, sid="config", op="operator", view="view") as c:
            c.stub = stub
            yield c
    finally:
        stub.close()
        shutil.rmtree(folder, ignore_errors=True)


def state(c):
    (r,) = tvsys.read(c, "SUPPORT{i=1;TestStatusT1;TestStatusT2;ConnectionStatus;ConnectionId;}")
    return r


def cmd(c, word, sid=None):
    return tvsys.codes(tvsys.write(c, '{CMD SUPPORT(1){Cmd="%s";}}' % word, sid))


def fake_log(c):
    try:
        with open(os.path.join(c.root, "tmp/fake-commands.log")) as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def probe_lines(c):
    try:
        with open(os.path.join(c.root, "tmp/probe.log")) as f:
            return len(f.read().splitlines())
    except FileNotFoundError:
        return 0


def script(c):
    return os.path.join(c.root, "usr/local/etc/init.d/S99support")


def set_case(c, case=CASE):
    quoted = case.replace("\\", "\\\\").replace('"', '\\"')
    assert tvsys.codes(tvsys.write(c, '{EDIT SUPPORT(1){ConnectionId="%s";}}' % quoted)) == [0]


def test_the_test_runs_ping_and_curl_and_reports_their_statuses(env):
    c = env
    go = os.path.join(c.root, "tmp/ping-go")
    fake(c.root, "ping", 'echo "ping $*" >> %s/tmp/probe.log\nn=0\nwhile [ ! -e %s ] && [ $n -lt 600 ]; do '
                         'sleep 0.1; n=$((n+1)); done\necho "4 packets transmitted"\nexit 0\n' % (c.root, go))
    fake(c.root, "curl", 'echo "curl $*" >> %s/tmp/probe.log\necho "connect refused" >&2\nexit 7\n' % c.root)
    try:
        assert cmd(c, "TEST", c.view) == [1]
        assert cmd(c, "TEST", c.op) == [0]
        wait(lambda: state(c)["TestStatusT1"] == -1)
        assert state(c)["TestStatusT2"] == -1
        open(go, "w").close()
        r = wait(lambda: (lambda r: r if r["TestStatusT2"] != -1 else None)(state(c)))
        assert (r["TestStatusT1"], r["TestStatusT2"]) == (0, 7 * 256)
        with open(os.path.join(c.root, "tmp/probe.log")) as f:
            assert f.read().splitlines() == ["ping -c 4 192.0.2.7",
                                             "curl --connect-timeout 10 -v -s 127.0.0.1:%d/test.txt" % c.stub.port]
        c.wait_log("connect refused")
    finally:
        os.unlink(os.path.join(c.root, "bin/curl"))
        os.symlink(shutil.which("curl"), os.path.join(c.root, "bin/curl"))


def test_connect_registers_the_case_installs_the_key_and_opens_the_tunnel(env):
    c = env
    c.stub.reset(key_after=9)  # the key shows as installed at the tenth attempt
    set_case(c)
    assert cmd(c, "CONNECT", c.view) == [1]
    assert cmd(c, "CONNECT", c.op) == [0]
    wait(lambda: any(line.startswith("dbclient ") for line in fake_log(c)))
    actions = c.stub.actions()
    assert actions == ["getConnectionInfo", "setConnectionInfo"] + ["getConnectionInfo"] * 10
    for path, fields in c.stub.posts:
        assert path == "/vando/vando.php"
        assert fields["support_id"] == CASE  # the case id reaches the server as it was typed
    assert c.stub.posts[0][1]["mac"] == MAC
    assert c.stub.posts[1][1]["ak"] == "ssh-rsa AAAAB3Nza unit@x"
    (line,) = [line for line in fake_log(c) if line.startswith("dbclient ")]
    assert line.split() == ["dbclient", "-T", "-f", "-N", "-K", "10", "-R", "4443:localhost:443", "-R",
                            "2222:localhost:22", "-L", "8000:localhost:80", "-i",
                            os.path.join(c.root, "usr/local/var/ssh/id_rsa"), "tech@127.0.0.1"]
    with open(os.path.join(c.root, "usr/local/var/ssh/.ssh/known_hosts")) as f:
        assert f.read() == "127.0.0.1 %s\n" % HOST_KEY
    assert not any("reboot" in line for line in fake_log(c))
    assert os.stat(script(c)).st_mode & 0o777 == 0o755
    # No tunnel client runs in the root: no tunnel. One that runs shows as up.
    wait(lambda: state(c)["ConnectionStatus"] == 0)
    proc = os.path.join(c.root, "proc/4242")
    os.makedirs(proc)
    with open(os.path.join(proc, "stat"), "w") as f:
        f.write("4242 (dbclient) S 1 1 1\n")
    try:
        wait(lambda: state(c)["ConnectionStatus"] == 2)
        assert cmd(c, "DISCONNECT", c.op) == [0]
        wait(lambda: "killall dbclient" in fake_log(c))
        wait(lambda: not os.path.exists(script(c)))
    finally:
        shutil.rmtree(proc)
    wait(lambda: state(c)["ConnectionStatus"] == 0)


@pytest.mark.parametrize("answer", [dict(web="99999"), dict(ssh="22;reboot"), dict(user="-oProxyCommand=x"),
                                    dict(user="tech$(reboot)")])
def test_values_from_the_server_are_checked_before_they_are_used(env, answer):
    c = env
    c.stub.reset(**answer)
    before = len([line for line in fake_log(c) if line.startswith("dbclient ")])
    set_case(c, "case-2")
    assert cmd(c, "CONNECT", c.op) == [0]
    # The status is 1 from before the script's first request until a check after its end.
    wait(lambda: c.stub.actions())
    wait(lambda: state(c)["ConnectionStatus"] == 0)
    assert c.stub.actions() == ["getConnectionInfo"]
    assert len([line for line in fake_log(c) if line.startswith("dbclient ")]) == before
    assert not any("reboot" in line for line in fake_log(c))


def test_a_key_never_installed_opens_no_tunnel(env):
    c = env
    c.stub.reset(key_after=100)
    before = len([line for line in fake_log(c) if line.startswith("dbclient ")])
    set_case(c, "case-4")
    assert cmd(c, "CONNECT", c.op) == [0]
    wait(lambda: len(c.stub.actions()) == 12)
    wait(lambda: state(c)["ConnectionStatus"] == 0)
    assert c.stub.actions() == ["getConnectionInfo", "setConnectionInfo"] + ["getConnectionInfo"] * 10
    assert len([line for line in fake_log(c) if line.startswith("dbclient ")]) == before
    # The script stays: at the next boot it tries again.
    assert os.stat(script(c)).st_mode & 0o777 == 0o755


def test_a_closed_case_makes_the_script_inert(env):
    c = env
    c.stub.reset(status="0")
    set_case(c, "case-3")
    assert cmd(c, "CONNECT", c.op) == [0]
    wait(lambda: state(c)["ConnectionStatus"] == -2)
    assert stat.S_IMODE(os.stat(script(c)).st_mode) == 0o444
    assert c.stub.actions() == ["getConnectionInfo"]
    # The state stays until the next command: still there after the loop has run a test (the
    # ping fake notes each run) in a later pass.
    probes = probe_lines(c)
    assert cmd(c, "TEST", c.op) == [0]
    wait(lambda: probe_lines(c) > probes)
    assert state(c)["ConnectionStatus"] == -2
    assert cmd(c, "DISCONNECT", c.op) == [0]
    wait(lambda: state(c)["ConnectionStatus"] == 0)


def test_connect_without_a_mac_address_is_an_error(env):
    c = env
    address = os.path.join(c.root, "sys/class/net/eth0/address")
    os.rename(address, address + ".away")
    try:
        assert cmd(c, "CONNECT", c.op) == [0]
        wait(lambda: state(c)["ConnectionStatus"] == -1)
    finally:
        os.rename(address + ".away", address)
    assert cmd(c, "DISCONNECT", c.op) == [0]
    wait(lambda: state(c)["ConnectionStatus"] == 0)


def test_support_json_follows_the_row_and_stays_valid(env):
    c = env
    company = 'Acme "Heat" \\ Co \'s'
    text = company.replace("\\", "\\\\").replace('"', '\\"')
    assert tvsys.codes(tvsys.write(c, '{EDIT SUPPORT(1){Company="%s";}}' % text, c.op)) == [1]
    assert tvsys.codes(tvsys.write(c, '{EDIT SUPPORT(1){Company="%s";Phone="123";}}' % text)) == [0]
    path = os.path.join(c.root, "usr/local/www/default/support.json")

    def written():
        try:
            with open(path) as f:
                data = json.load(f)
        except (FileNotFoundError, ValueError):
            return None
        return data if data.get("Company") == company else None
    data = wait(written)
    assert list(data)[:8] == ["i", "Company", "Name", "Phone", "Email", "Url", "Note", "FileRes"]
    assert len(data) == 16 and data["i"] == 1 and data["Phone"] == "123"
    assert isinstance(data["ConnectionStatus"], int)
