"""Applications in the running main program: a script uploaded as a file resource, an application
made for it, compiled and run every second, with its channels read back over the socket; the run
commands (stop, run once, pause, debug runs with a breakpoint) and a compile error's message."""

import os
import re
import time

import pytest

import tvsys
from tvsys import codes, write

# Counts the seconds it runs; the breakpoint splits each run in two for debug runs.
COUNTER = """% Counts its runs.
APPLICATION Counter
OUTPUTS
  Ticks;
  Twice;

ROUTINE Main
BEGIN
  Ticks <- Ticks + 1;
  BREAKPOINT;
  Twice <- Ticks * 2;
END;

END APPLICATION;
"""

# The assignment lacks its expression on line 7.
BROKEN = """APPLICATION Broken
OUTPUTS
  Out;

ROUTINE Main
BEGIN
  Out <- ;
END;

END APPLICATION;
"""


@pytest.fixture(scope="module")
def ctl():
    with tvsys.ready_controller(sid="config") as c:
        yield c


def upload(c, name, text):
    """Stores a script the way the upload program does: the bytes as the upload file, then the
    NEW item that names them. The new file resource's index."""
    with open(os.path.join(c.root, "usr/local/www/default/upload/upload.bin"), "w") as f:
        f.write(text)
    answer = write(c, '{NEW FILERES{Name="%s";FileName="%s.ups";Type=0;}}' % (name, name))
    m = re.fullmatch(r'\{\n"ParseErrors" : 0,\n"VerifyErrors" : 0,\n"ExecErrors" : 0,\n"RESULT":\n\[\n'
                     r'\{\n"Code" :  0,\n"i" : (\d+)\n\}\n\]\n\}\n', answer)
    assert m, answer
    return int(m.group(1))


def new_app(c, name, script_res):
    answer = write(c, '{NEW APPLICATION{ParentApp=1;ScriptType=1;Name="%s";Identifier="%s";ScriptFileRes=%d;}}'
                   % (name, name, script_res))
    m = re.search(r'"Code" :  0,\n"i" : (\d+),\n"Identifier" : "%s"' % name, answer)
    assert m, answer
    return int(m.group(1))


def cmd(c, app, command):
    answer = write(c, '{CMD APPLICATION(%d){Cmd="%s";}}' % (app, command))
    got = codes(answer)
    assert len(got) == 1, answer
    return got[0]


def app_state(c, app):
    r = c.request(1, "APPLICATION{i=%d;Activate;RunStatus;ScriptStatus;Msg;}" % app, credential=c.sid)
    assert r.status == 200, r
    (row,) = r.json()["APPLICATION"]
    return row


def channels(c, app):
    r = c.request(1, "CHANNEL{AppIndex=%d;Identifier;Value;}" % app, credential=c.sid)
    assert r.status == 200, r
    return {ch["Identifier"]: ch["Value"] for ch in r.json()["CHANNEL"]}


def wait_for(what, timeout=10):
    return tvsys.wait(what, timeout, 0.1)


def cycles_pass(c, n):
    """Returns once n whole one-second cycles of the program ran after the call: the program logs
    "Tick k" as cycle k begins, so the line of cycle last + n + 1 closes the n-th cycle begun
    after the last tick line seen now (the one under way may have started before the call)."""
    last = c.tick_before(time.monotonic())
    wait_for(lambda: c.tick_before(time.monotonic()) >= last + n + 1, 30 + 2 * n)


def test_uploaded_script_runs_every_second(ctl):
    upload_bin = os.path.join(ctl.root, "usr/local/www/default/upload/upload.bin")
    # No waiting upload: the NEW item is refused before anything is stored.
    assert codes(write(ctl, '{NEW FILERES{Name="x";FileName="x.ups";Type=0;}}')) == [14]

    res = upload(ctl, "counter", COUNTER)
    assert not os.path.exists(upload_bin)
    stored = os.path.join(ctl.root, "usr/local/www/default/files/Applications/counter.ups")
    with open(stored) as f:
        assert f.read() == COUNTER
    app = new_app(ctl, "Counter", res)
    assert app_state(ctl, app) == {"i": app, "Activate": 0, "RunStatus": 0, "ScriptStatus": 4, "Msg": ""}

    # A plain compile does not make the channels the script declares; the automatic one does.
    assert cmd(ctl, app, "PARSE") == 6
    assert "Expected a Channel identifier declaration." in app_state(ctl, app)["Msg"]
    assert cmd(ctl, app, "PARSE_AUTO") == 0
    assert channels(ctl, app) == {"Ticks": 0, "Twice": 0}
    assert cmd(ctl, app, "PARSE") == 0
    assert app_state(ctl, app)["ScriptStatus"] == 4  # a good compile leaves it stopped

    before = ctl.tick_before(time.monotonic())
    assert cmd(ctl, app, "RUN") == 0
    seen = [channels(ctl, app)]
    deadline = time.monotonic() + 60
    while seen[-1]["Ticks"] < 5:
        assert time.monotonic() < deadline, seen
        time.sleep(0.2)
        seen.append(channels(ctl, app))
    end = time.monotonic()
    state = app_state(ctl, app)
    assert (state["Activate"], state["RunStatus"], state["ScriptStatus"]) == (2, 2, 0)
    ticks = [s["Ticks"] for s in seen]
    # One run a cycle: the count only grows, and there are no more runs than cycles the program
    # can have gone through since the command (the cycle it came in included); the breakpoint
    # is passed over.
    assert ticks == sorted(ticks), seen
    assert ticks[-1] <= ctl.tick_ceiling(end) - before + 1, (seen, before)
    assert all(s["Twice"] == 2 * s["Ticks"] for s in seen), seen
    assert cmd(ctl, app, "PARSE") == 1  # not while it runs

    # PAUSE keeps the values; RUN from there goes on counting without compiling again.
    assert cmd(ctl, app, "PAUSE") == 0
    frozen = channels(ctl, app)
    cycles_pass(ctl, 2)
    assert channels(ctl, app) == frozen
    assert app_state(ctl, app)["RunStatus"] == 1
    before = ctl.tick_before(time.monotonic())
    assert cmd(ctl, app, "RUN") == 0
    wait_for(lambda: channels(ctl, app)["Ticks"] > frozen["Ticks"], 30)
    got = channels(ctl, app)["Ticks"]
    assert got <= frozen["Ticks"] + ctl.tick_ceiling(time.monotonic()) - before + 1, (got, frozen)

    # STOP resets the channels; PAUSE is only for a running application.
    assert cmd(ctl, app, "STOP") == 0
    assert channels(ctl, app) == {"Ticks": 0, "Twice": 0}
    assert app_state(ctl, app)["ScriptStatus"] == 4
    cycles_pass(ctl, 2)
    assert channels(ctl, app) == {"Ticks": 0, "Twice": 0}
    assert cmd(ctl, app, "PAUSE") == 1

    # RUNONCE compiles the stopped application and runs it exactly once, then pauses it.
    assert cmd(ctl, app, "RUNONCE") == 0
    wait_for(lambda: app_state(ctl, app)["Activate"] == 1)
    cycles_pass(ctl, 2)
    assert channels(ctl, app) == {"Ticks": 1, "Twice": 2}
    assert app_state(ctl, app)["RunStatus"] == 1

    # RUNDEBUG stops at the breakpoint with its place in Msg; the next one goes on behind it.
    assert cmd(ctl, app, "RUNDEBUG") == 0
    state = wait_for(lambda: (lambda s: s["Activate"] == 1 and s)(app_state(ctl, app)))
    assert channels(ctl, app) == {"Ticks": 2, "Twice": 2}
    assert re.fullmatch(r".*counter\.ups line 10 col \d+ + Breakpoint hit\.", state["Msg"]), state["Msg"]
    assert state["RunStatus"] == 1
    assert cmd(ctl, app, "RUNDEBUG") == 0
    # The second run finishes the interrupted one, the third stops at the breakpoint again.
    wait_for(lambda: app_state(ctl, app)["Activate"] == 1)
    assert channels(ctl, app) == {"Ticks": 3, "Twice": 4}
    assert cmd(ctl, app, "STOP") == 0


def test_compile_error_reports_the_parser_message(ctl):
    app = new_app(ctl, "Broken", upload(ctl, "broken", BROKEN))
    assert cmd(ctl, app, "PARSE_AUTO") == 6
    state = app_state(ctl, app)
    assert (state["ScriptStatus"], state["Activate"], state["RunStatus"]) == (3, 0, 0)
    assert re.match(r".*/broken\.ups line 7 col \d+ .*Expected an expression!", state["Msg"]), state["Msg"]
    assert '"' not in state["Msg"]
    # RUN compiles again and gives the same answer; the application never starts.
    assert cmd(ctl, app, "RUN") == 6
    cycles_pass(ctl, 2)
    state = app_state(ctl, app)
    assert (state["ScriptStatus"], state["Activate"], state["RunStatus"]) == (3, 0, 0)


def test_missing_script_file(ctl):
    res = upload(ctl, "gone", COUNTER.replace("Counter", "Gone"))
    app = new_app(ctl, "Gone", res)
    os.unlink(os.path.join(ctl.root, "usr/local/www/default/files/Applications/gone.ups"))
    # Compiling finds no file, which is no compile error; running it is refused.
    assert cmd(ctl, app, "PARSE_AUTO") == 0
    assert cmd(ctl, app, "RUN") == 11
    state = app_state(ctl, app)
    assert (state["ScriptStatus"], state["Activate"], state["Msg"]) == (1, 0, "Missing file.")


@pytest.mark.parametrize("command, code", [("PARSE_AUTO", 6), ("RUN", 6), ("RUNONCE", 11)])
def test_failed_compile_leaves_nothing_declared(ctl, command, code):
    """The first compile makes the channels; the failing command's compile declares them again
    and must leave them deletable with the application."""
    name = "Failed" + command.replace("_", "")
    app = new_app(ctl, name, upload(ctl, name.lower(), BROKEN.replace("Broken", name)))
    assert cmd(ctl, app, "PARSE_AUTO") == 6
    assert "Out" in channels(ctl, app)
    assert cmd(ctl, app, command) == code
    got = codes(write(ctl, "{DELETE APPLICATION(%d);}" % app))
    assert got and all(c == 0 for c in got), got
    assert channels(ctl, app) == {}
