"""The sample applications of examples/, each loaded into a running controller with the one command
the README gives (tools/loadexample), then driven from the simulated board the way a newcomer
would: the board input moves the board output, the schedule switches its output, the alarm goes on.
Also the helpful answers of tools/pbquery and the command client of tools/boardsim."""

import os
import shutil
import subprocess

import pytest

import tvsys

TOOLS = os.path.join(tvsys.SRC, "tools")


def tool(name, root, *args):
    return subprocess.run([tvsys.PY, os.path.join(TOOLS, name), "--root", root] + list(args),
                          capture_output=True, text=True, timeout=60)


@pytest.fixture(scope="module")
def bench():
    """A controller in a root with the English language file scripts/run puts there."""
    b = tvsys.Bench(start=False)
    try:
        shutil.copy(os.path.join(tvsys.SRC, "tools/devroot.d/lang/VandoFirm.lang"),
                    os.path.join(b.root, "usr/local/www/default/lang/VandoFirm.lang"))
        b.start()
        yield b
    finally:
        b.close()


def load(bench, name):
    out = tool("loadexample", bench.root, name)
    assert out.returncode == 0, out.stdout + out.stderr
    assert "runs:" in out.stdout
    (app,) = [r["i"] for r in bench.read("APPLICATION{i>0;Identifier;}") if r["Identifier"] == {
        "curve": "Curve", "schedule": "Lights", "alarm": "Frost"}[name]]
    return app


def board(bench, *command):
    """A control command through tools/boardsim's client, as a person types it."""
    out = tool("boardsim", bench.root, *command)
    assert out.returncode == 0 and out.stdout.startswith("ok"), out.stdout + out.stderr
    return out.stdout


def ao0(bench):
    return bench.c.sim.get("outputs")["ao"][0]


def test_curve_example_moves_the_output_with_the_input(bench):
    load(bench, "curve")
    board(bench, "set", "input", "ai0", "0")
    low_in = tvsys.wait(lambda: ao0(bench) if ao0(bench) > 100 else None, 30)
    board(bench, "set", "input", "ai0", "32768")  # about 7.5 V
    # The curve falls: a higher signal gives a lower output.
    tvsys.wait(lambda: 21 < ao0(bench) < low_in, 30)


def test_schedule_example_switches_its_output(bench):
    load(bench, "schedule")
    seen = set()

    def both():
        seen.add(bench.c.sim.get("outputs")["do"][0] != 0)
        return seen == {True, False}
    tvsys.wait(both, 60, 0.5)


def test_alarm_example_goes_on_above_its_limit(bench):
    # The development root of scripts/run has mail host 1; this bare root gets one (nothing listens).
    if not bench.read("MAILHOST{i=1;}"):
        assert bench.new("MAILHOST", 'Host="127.0.0.1";Port=%d;From="plant@example.net";' % tvsys.free_port()) == 1
    app = load(bench, "alarm")
    board(bench, "set", "input", "ai0", "32768")
    tvsys.wait(lambda: [r["Value"] for r in bench.read("ALARM{AppIndex=%d;Value;}" % app)] == [1], 30)


def test_loadexample_and_pbquery_explain_what_went_wrong(bench, tmp_path):
    cases = [
        # (tool, root, arguments, what stderr says)
        ("loadexample", bench.root, ["nosuch"], "no example 'nosuch'"),
        ("loadexample", str(tmp_path), ["curve"], "torvane_main is not running"),
        ("pbquery", str(tmp_path), ["CHANNEL{i>0;}"], "torvane_main is not running"),
        ("pbquery", bench.root, ["NOSUCHTYPE{i>0;}"], "status 400: Error"),
        ("pbquery", bench.root, ["--password", "wrong", "CHANNEL{i>0;}"], "refused (wrong user or password?)"),
        ("pbquery", bench.root, ["--new-api-key", "nosuch"], "there is no user 'nosuch'"),
        ("boardsim", str(tmp_path), ["get", "outputs"], "no simulator answers"),
    ]
    for name, root, args, says in cases:
        out = tool(name, root, *args)
        assert out.returncode != 0 and says in out.stderr, (name, args, out.stderr)
    listed = tool("pbquery", bench.root, "--types").stdout.splitlines()
    assert any(l.startswith("CURVE: i ") and " Points " in l for l in listed), listed


def test_english_texts_cover_every_key_asked_for(bench):
    # Runs last in this file: by now the examples made alarms, groups and mails.
    assert bench.read("IOUNIT{i=1;Name;}") == [{"i": 1, "Name": "Base board"}]
    assert [g["Name"] for g in bench.read("ALARMGROUP{i<=4;Name;}")] == \
        ["A alarms", "B alarms", "All alarms", "All events"]
    log = "\n".join(bench.c.log)
    assert "Missing Keyword" not in log and "Syntax error searching" not in log
