"""scripts/run with the programs of this build: on a port other than the default one the main
program's web-server check reaches the web server it started, so nothing asks for a restart or a
reboot, and every gateway program of the web server answers; a root where programs still listen is
refused, and so is a program folder that lacks one of the programs a root starts; stale socket
files go before the start and the run's own ones after Ctrl-C. A load file's reboot is carried
through: the service process outlives the main program, and the reboot starts both again. A
program that ends is named with the last lines of its log."""

import http.client
import os
import re
import shutil
import signal
import socket
import stat
import subprocess
import tempfile
import threading

from test_service_process import card, fake_log, progress_log
from test_service_process_seq import load_file
from tvsys import BIN, SRC, codes, free_port, login_body, parse_login_reply, pb_request, wait_until, PB_SOCKET

RUN = os.path.join(SRC, "scripts", "run")


def sockets_below(root):
    found = []
    for d, _, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            if stat.S_ISSOCK(os.lstat(p).st_mode):
                found.append(p)
    return found


def read(path):
    try:
        with open(path, errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


def http_get(port, path, sid=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("GET", path, headers={"Cookie": "sessionid=" + sid} if sid else {})
        r = conn.getresponse()
        return r.status, r.read()
    finally:
        conn.close()


def browser_login(port):
    """A browser's login through the web server: its session id."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
    try:
        conn.request("POST", "/login.fcgi", "username=operator&password=tv-operator&lang=en",
                     {"Content-Type": "application/x-www-form-urlencoded", "User-Agent": "pytest-run",
                      "Origin": "http://127.0.0.1:%d" % port})
        r = conn.getresponse()
        r.read()
        cookie = r.getheader("Set-Cookie")
        assert cookie and cookie.startswith("sessionid="), (r.status, cookie)
        return cookie.split(";")[0][len("sessionid="):]
    finally:
        conn.close()


def test_run_on_another_port_keeps_the_web_check_happy_and_cleans_up():
    root = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
    os.makedirs(os.path.join(root, "tmp"))
    stale = os.path.join(root, "tmp", "left-over.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.bind(stale)  # the file outlives the socket, as after a crash
    busy = os.path.join(root, "tmp", "busy.sock")
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(busy)
    listener.listen(1)
    port = free_port()
    # The web check every second instead of every 30: its three tries before giving up take seconds.
    env = dict(os.environ, TORVANE_WEB_CHECK_PERIOD="1")
    env.pop("TV_WEB_PORT", None)
    env.pop("TORVANE_WEB_PORT", None)
    # A root where some program still listens is refused, and nothing of it is removed.
    refused = subprocess.run([RUN, "--root", root, "--port", str(port), "--bin", BIN], env=env, capture_output=True,
                             text=True, timeout=120)
    listener.close()
    assert refused.returncode == 1 and "is in use" in refused.stderr and busy in refused.stderr, refused
    assert os.path.exists(stale) and os.path.exists(busy)
    assert not os.path.exists(os.path.join(root, "usr"))  # the root was not even built
    proc = subprocess.Popen([RUN, "--root", root, "--port", str(port), "--bin", BIN], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    out = []
    threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True).start()
    log = os.path.join(root, "tmp/torvane_main.log")
    access = os.path.join(root, "var/log/lighttpd-access.log")
    fakes = os.path.join(root, "tmp/fake-commands.log")
    try:
        wait_until(lambda: any("logins are served now" in l for l in out), 300, "main loop started", proc)
        assert not os.path.exists(stale) and not os.path.exists(busy)
        assert "http://127.0.0.1:%d/" % port in "".join(out)
        # A second run on the same root is refused and leaves the live sockets in place.
        live = sockets_below(root)
        assert os.path.join(root, PB_SOCKET) in live
        assert os.path.join(root, "tmp/serviceProcessSocket") in live
        second = subprocess.run([RUN, "--root", root, "--port", str(free_port()), "--bin", BIN], env=env,
                                capture_output=True, text=True, timeout=120)
        assert second.returncode == 1 and "is in use" in second.stderr, second
        assert sockets_below(root) == live
        r = pb_request(os.path.join(root, PB_SOCKET), 3, login_body("view", "tv-view"))
        assert r.status == 200, r
        pb_request(os.path.join(root, PB_SOCKET), 4, credential=parse_login_reply(r.body)[0])

        # The background loop's first check asks the web server this run started for its page.
        checks = lambda: re.findall(r'"GET /index\.html HTTP/1\.\d" (\d+)', read(access))  # noqa: E731
        wait_until(checks, 120, "web check reached the web server", proc)
        ticks = lambda: [int(n) for n in re.findall(r"Tick (\d+)$", read(log), re.M)]  # noqa: E731
        wait_until(ticks, 30, "ticks logged", proc)
        # Well past the third check, where a failing one gives up and leaves the watchdog unfed.
        past = ticks()[-1] + 10
        wait_until(lambda: ticks()[-1] >= past, 120, "ten more ticks", proc)
        assert set(checks()) == {"200"}, read(access)
        text = read(log)
        assert "Could not get http://127.0.0.1/index.html" not in text
        assert "Using the watchdog to reboot the system" not in text
        commands = read(fakes).splitlines()
        assert not [c for c in commands if c.split()[0] in ("reboot", "/etc/init.d/lighttpd")], commands
        # The main program's checks found the service process the run started: none restarted it.
        assert not [c for c in commands if "torvane_service_process" in c], commands
        assert "Restarting service process" not in text
        assert proc.poll() is None

        # Every gateway program the web server starts was there to start: the external download
        # refuses this unit's own address itself, and the share path reaches the main program.
        sid = browser_login(port)
        assert http_get(port, "/extdownload.fcgi?http://127.0.0.1:1/", sid) == (
            403, b"EXTDOWNLOAD-ERROR: address refused.")
        status, body = http_get(port, "/share.txt")
        assert status not in (500, 502, 503, 504), (status, body)

        # Ctrl-C stops everything and leaves no socket file behind.
        proc.send_signal(signal.SIGINT)
        proc.wait(timeout=60)
        assert sockets_below(root) == []
        assert not os.path.lexists(os.path.join(root, "dev/ttymxc5"))
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGTERM)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)
        subprocess.run(["rm", "-rf", root], check=False)


ALARM_APP = """APPLICATION Boiler
PARAMETERS
  Level;
CHANNELS
  Temp ALARMS High;
ROUTINE Main
BEGIN
  Temp <- Level;
END;
END APPLICATION;
"""


def test_run_starts_a_mail_sink_that_an_alarm_mail_reaches():
    root = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
    env = dict(os.environ)
    env.pop("TV_WEB_PORT", None)
    env.pop("TORVANE_WEB_PORT", None)
    proc = subprocess.Popen([RUN, "--root", root, "--port", str(free_port()), "--bin", BIN], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    out = []
    threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True).start()
    sock = os.path.join(root, PB_SOCKET)
    try:
        wait_until(lambda: any("logins are served now" in l for l in out), 300, "main loop started", proc)
        (line,) = [l for l in out if l.startswith("Mail sink:")]
        m = re.search(r"smtp://127\.0\.0\.1:(\d+); every mail is kept as a file in (\S+)$", line.strip())
        assert m, line
        sink_port, box = int(m.group(1)), m.group(2)
        assert box == os.path.join(os.path.realpath(root), "tmp/mail/new")
        wait_until(lambda: any("Mail host 1 sends to the mail sink." in l for l in out), 300, "the mail host", proc)

        r = pb_request(sock, 3, login_body("config", "tv-config"))
        assert r.status == 200, r
        sid = parse_login_reply(r.body)[0]

        def read(text):
            r = pb_request(sock, 1, text, credential=sid)
            assert r.status == 200, r
            (rows,) = r.json().values()
            return rows

        def write(text):
            r = pb_request(sock, 6, text, credential=sid)
            assert r.status == 200, r
            return r.text

        def new(text):
            answer = write(text)
            found = re.search(r'"Code" :  0,\n"i" : (\d+)', answer)
            assert found, (text, answer)
            return int(found.group(1))

        def codes(text):
            return [int(c) for c in re.findall(r'"Code" :  (-?\d+)', write(text))]

        assert read("MAILHOST{i>0;Host;Port;}") == [{"i": 1, "Host": "127.0.0.1", "Port": sink_port}]
        rcpt = new('{NEW RECIPIENT{Address = "ops@example.net"; MsgType = 1; Active = 1; MailHost = 1;}}')
        with open(os.path.join(root, "usr/local/www/default/upload/upload.bin"), "w") as f:
            f.write(ALARM_APP)
        res = new('{NEW FILERES{Name="Boiler";FileName="Boiler.ups";Type=0;}}')
        app = new('{NEW APPLICATION{ParentApp=1;ScriptType=1;Name="Boiler";Identifier="Boiler";ScriptFileRes=%d;}}'
                  % res)
        assert codes('{CMD APPLICATION(%d){Cmd="PARSE_AUTO";}}' % app) == [0]
        (high,) = [a["i"] for a in read("ALARM{AppIndex=%d;i;Identifier;}" % app) if a["Identifier"] == "High"]
        assert codes('{EDIT ALARM(%d){CondType=0;Limit1=10;AlarmType=0;Name="Boiler too hot";}}' % high) == [0]
        new('{NEW ALARMGROUP{AppIndex=%d;Identifier="Boiler";Language="en";SelAlarmList=[%d];RcptList=[%d];'
            'AlarmOffSendMsg=0;IsAckSendMsg=0;}}' % (app, high, rcpt))
        assert codes('{CMD APPLICATION(%d){Cmd="RUN";}}' % app) == [0]
        (level,) = [c["i"] for c in read("CHANNEL{AppIndex=%d;i;Identifier;}" % app) if c["Identifier"] == "Level"]
        assert codes("{EDIT CHANNEL(%d){Value=11;}}" % level) == [0]

        def mails():
            found = []
            for name in os.listdir(box) if os.path.isdir(box) else []:
                with open(os.path.join(box, name), "rb") as f:
                    found.append(f.read())
            return found
        wait_until(lambda: any(b"Boiler too hot" in m for m in mails()), 120, "the alarm mail in the sink", proc)
        (mail,) = mails()
        assert b"ops@example.net" in mail
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)
        subprocess.run(["rm", "-rf", root], check=False)



def start_run(root, port, bin_dir=BIN):
    """scripts/run on root and port in a session of its own; its output is collected in the list."""
    env = dict(os.environ)
    env.pop("TV_WEB_PORT", None)
    env.pop("TORVANE_WEB_PORT", None)
    proc = subprocess.Popen([RUN, "--root", root, "--port", str(port), "--bin", bin_dir], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, start_new_session=True)
    out = []
    threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True).start()
    return proc, out


def end_run(proc):
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait(timeout=10)


def test_run_refuses_a_program_folder_that_lacks_a_program_the_root_starts():
    work = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
    try:
        # The dev build's programs, all but the share gateway the web server starts.
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        for name in os.listdir(BIN):
            if name != "torvane_share_fcgi":
                os.symlink(os.path.join(BIN, name), os.path.join(bin_dir, name))
        os.symlink(os.path.join(BIN, "..", "lib"), os.path.join(work, "lib"))
        root = os.path.join(work, "root")
        proc, out = start_run(root, free_port(), bin_dir)
        try:
            proc.wait(timeout=60)
        finally:
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)
        text = "".join(out)
        assert proc.returncode == 1, text
        (named,) = [l for l in out if "lacks programs" in l]
        assert named.split(": ")[-1].split() == ["torvane_share_fcgi"], text
        assert not os.path.exists(root)  # nothing was built or started
    finally:
        shutil.rmtree(work, ignore_errors=True)


# One log line: its local time, a rate prefix perhaps, the source file, ">", the function.
SOURCE = re.compile(r"^(?:\d{4}-\d\d-\d\d \d\d:\d\d:\d\d )?(?:[<>]?\d+/[hd]: )?(\S+?)>[^\s>]*\(\):\d+: ", re.M)


def find_pid(*words):
    """The process whose command line holds every word."""
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    args = f.read().decode(errors="replace").split("\0")
            except OSError:
                continue
            if all(w in args for w in words):
                return int(entry)
    raise AssertionError("no process with %s" % (words,))


def test_a_load_files_reboot_starts_the_controller_again():
    """The service process waits for the main loop without an error and outlives the main program
    its load file stops; the reboot it then asks for starts both again, and the rest of the load
    runs on the new main program."""
    root = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
    # A load-file signature key of the root's own (tools/devroot keeps a settings file it finds).
    settings = os.path.join(root, "usr/local/etc/torvane")
    os.makedirs(settings)
    shutil.copy(os.path.join(SRC, "tools/devroot.d/secrets.conf"), settings)
    with open(os.path.join(settings, "secrets.conf"), "a") as f:
        f.write("filesignature.key0 = %s\n" % os.urandom(50).hex())
    proc, out = start_run(root, free_port())
    sock = os.path.join(root, PB_SOCKET)
    main_log = os.path.join(root, "tmp/torvane_main.log")
    sp_log = os.path.join(root, "tmp/torvane_service_process.log")

    def told(text):
        return sum(text in line for line in out)

    def session():
        r = pb_request(sock, 3, login_body("config", "tv-config"))
        assert r.status == 200, r
        return parse_login_reply(r.body)[0]
    try:
        wait_until(lambda: told("logins are served now") == 1, 300, "main loop started", proc)
        # The service process waited for the main loop with one line, then logged in at once.
        wait_until(lambda: "1s Loop thread ID" in read(sp_log), 120, "the service process's loops", proc)
        text = read(sp_log)
        assert text.count("Waiting for the main program to serve logins") <= 1, text
        for error in ("AskandWait failed", "Wrong answer from parbank", "No login to the parameter bank",
                      "Unable to get periodic backup data"):
            assert error not in text, text

        with open(card(root, "job.load"), "wb") as f:
            f.write(load_file(root, {"pb.txt": b'{EDIT SYSTEM(1){ModuleName="After reboot";}}'},
                              [("REBOOT", ""), ("PARBANK", "pb.txt")]))
        r = pb_request(sock, 6, '{CMD SDCARDRES(1){Cmd="Load";FileName="/mnt/backup/job.load";}}',
                       credential=session())
        assert r.status == 200 and codes(r.text) == [0], r
        wait_until(lambda: "i Load done!" in progress_log(root), 300, "the load done after the reboot", proc)
        wait_until(lambda: told("logins are served now") == 2, 300, "main loop started again", proc)
        assert len(re.findall(r"^reboot$", fake_log(root), re.M)) == 1, fake_log(root)
        # The main program's end was told with its log's last lines, then the reboot.
        joined = "".join(out)
        ended = joined.index("torvane_main ended")
        assert "Trying to kill vando application" in read(sp_log)
        assert ended < joined.index("Reboot asked for") < joined.rindex("logins are served now"), joined
        (at,) = [i for i, line in enumerate(out) if line.startswith("torvane_main ended")]
        assert out[at + 1].startswith("  ") and out[at + 1][2:] in read(main_log), out[at:at + 3]
        assert read(main_log).count("is attempting to start up") == 2
        r = pb_request(sock, 1, "SYSTEM{i>0;ModuleName;}", credential=session())
        assert r.json()["SYSTEM"][0]["ModuleName"] == "After reboot", r
        assert not os.path.exists(os.path.join(root, "usr/local/var/loadInfo.txt"))
        assert not os.path.exists(os.path.join(root, "usr/local/var/sequence.json"))

        # Every log line names its source file by its path below the tree's top.
        names = set(SOURCE.findall(read(main_log) + read(sp_log)))
        assert {"lib/hal/src/HAL.cpp", "torvane_service_process/src/SpPBUtils.cpp"} <= names, names
        assert not [n for n in names if not os.path.isfile(os.path.join(SRC, n))], names

        # Any other program that ends stops the run, named with the last lines of its log.
        with open(os.path.join(root, "tmp/panelsim.log"), "a") as f:
            f.write("last words of the panel\n")
        os.kill(find_pid("tools/panelsim", "--root", root), signal.SIGKILL)
        proc.wait(timeout=60)
        joined = "".join(out)
        assert proc.returncode == 1, joined
        assert "The panel simulator ended (exit status 137)" in joined, joined
        assert "  last words of the panel" in joined and "A program ended; stopping the rest." in joined
        assert sockets_below(root) == []
    finally:
        end_run(proc)
        subprocess.run(["rm", "-rf", root], check=False)
def test_companion_demo_shows_that_the_link_answered():
    """scripts/run --companion as its output tells a newcomer to try it: the read through the link
    names the unit, the same read on the hub's socket the hub."""
    import shlex
    base = tempfile.mkdtemp(prefix="tv.", dir="/tmp")
    root = os.path.join(base, "r")
    env = dict(os.environ)
    for k in ("TV_WEB_PORT", "TORVANE_WEB_PORT", "TORVANE_ROOT"):
        env.pop(k, None)
    proc = subprocess.Popen([RUN, "--root", root, "--port", str(free_port()), "--tls-port", str(free_port()),
                             "--bin", BIN, "--companion"], cwd=SRC, env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True, start_new_session=True)
    out = []
    threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True).start()
    try:
        wait_until(lambda: any(l.startswith(("Companion link:", "The companion link could not")) for l in out),
                   400, "the companion link", proc)
        text = "".join(out)
        assert "Companion link:" in text, text
        (link,) = [l.strip() for l in out if "tools/pbquery" in l and " --link " in l and "ModuleName" in l]

        def run(line):
            words = shlex.split(line)
            got = subprocess.run([os.path.join(SRC, words[0])] + words[1:], cwd=SRC, capture_output=True, text=True,
                                 timeout=120)
            assert got.returncode == 0, (line, got.stdout, got.stderr)
            return re.search(r'"ModuleName" *: *"([^"]*)"', got.stdout).group(1)

        hub = "tools/pbquery --root %s 'SYSTEM{i=1;ModuleName;}'" % root
        unit = "tools/pbquery --root %s2 'SYSTEM{i=1;ModuleName;}'" % root
        assert (run(link), run(unit), run(hub)) == ("Unit", "Unit", "Hub")
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGINT)
            try:
                proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait(timeout=10)
        subprocess.run(["rm", "-rf", base], check=False)
