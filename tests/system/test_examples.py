"""The sample applications of examples/, each loaded into a running controller with the one command
the README gives (tools/loadexample), then driven from the simulated board the way a newcomer
would: the board input moves the board output, the schedule switches its output, the alarm goes on.
Also the helpful answers of tools/pbquery and the command client of tools/boardsim."""

import json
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
    # A write with a failed item: the reply still comes out, each failed item is named on stderr
    # with its code and what it lacks, and the exit status tells a script that it failed.
    out = tool("pbquery", bench.root, "--write", '{NEW REGISTRY{Name="fine";} NEW LOGVALUE{Interval=10;}}')
    assert out.returncode == 2 and '"RESULT"' in out.stdout, (out.stdout, out.stderr)
    assert out.stderr.splitlines() == [
        "pbquery: item 2 (NEW LOGVALUE): code 7: a value a new item needs is missing; a new LOGVALUE needs "
        "ParentChn, Interval and Offset (the second of the interval it is taken at, e.g. 0)"], out.stderr
    out = tool("pbquery", bench.root, "--write", '{NEW REGISTRY{Name="fine";}}')
    assert out.returncode == 0 and out.stderr == "", out.stderr
    listed = tool("pbquery", bench.root, "--types").stdout.splitlines()
    assert any(l.startswith("CURVE: i ") and " Points " in l for l in listed), listed


def test_every_tool_says_what_it_is_on_help():
    """--help of each tool: exit 0, and besides the usage and option lines a sentence of what the
    tool is (not another program's help)."""
    for name in sorted(os.listdir(TOOLS)):
        path = os.path.join(TOOLS, name)
        if not (os.path.isfile(path) and os.access(path, os.X_OK)):
            continue
        out = subprocess.run([path, "--help"], capture_output=True, text=True, timeout=30)
        assert out.returncode == 0, (name, out.stdout, out.stderr)
        about = [l for l in out.stdout.splitlines()
                 if l.strip() and not l[0].isspace() and not l.lower().startswith(("usage", "options"))]
        assert about and name in out.stdout.splitlines()[0], (name, out.stdout)


def types_listed(root, tool_path=None):
    """tools/pbquery --types as {type: (columns, rest of its line)}, and the lines of columns that
    are accepted but not shown, as {type: columns}."""
    cmd = [tvsys.PY, tool_path or os.path.join(TOOLS, "pbquery"), "--root", root, "--types"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    listed, hidden, last = {}, {}, None
    for line in out.stdout.splitlines():
        if line.startswith(" "):
            hidden[last] = line.split(":", 1)[1].split()
            continue
        last, rest = line.split(": ", 1)
        columns, _, note = rest.partition("   (")
        listed[last] = (columns.split(), note)
    return listed, hidden


def test_pbquery_types_lists_the_columns_the_controller_answers(bench, tmp_path):
    # Runs after the examples: channels exist, share templates do not.
    listed, hidden = types_listed(bench.root)
    stored = [r[1] for r in tvsys.query_db(bench.root, "usr/local/var/pbank.sqlite3", 'PRAGMA table_info("CHANNEL")')]
    channel, note = listed["CHANNEL"]
    # Computed columns come with the stored ones, from a row's answer.
    assert {"TrueValue", "ShowResValue"} <= set(channel) - set(stored) and set(stored) <= set(channel)
    assert channel[0] == "i" and "Value" in channel and "Cnt" in channel and note == ""
    columns, note = listed["SHARETEMPLATE"]
    assert columns[0] == "i" and "Head" in columns and note.startswith("no row yet")
    # Write-only columns are accepted by reads but never answered.
    assert {"Cmd", "FileName", "SysRestorePassword"} <= set(hidden["SDCARDRES"])
    assert "SysRestorePassword" not in listed["SDCARDRES"][0]

    # A tool beside a tree whose column table names a column this program does not have, and
    # that holds only one type: the unknown name is dropped, the other types come from the
    # settings database.
    src = tmp_path / "torvane_main" / "src" / "resources" / "core"
    src.mkdir(parents=True)
    (src / "ResourceTypes.def").write_text("RES_TYPE(CHANNEL,         Channel,              1,    2,    1,      30)\n")
    (src / "Channel.cpp").write_text(
        'const ColumnDef t[] = {\n    PB_Column(C_I, "i", 0),\n    PB_Column(C_T, "TrueValue", 0),\n'
        '    PB_Column(C_X, "NoSuchColumn", 0),\n};\nconst ResourceTypeDesc Channel_Type = {\n'
        '    .Keyword = "CHANNEL",\n    .Columns = t,\n};\n')
    (tmp_path / "tools").mkdir()
    shutil.copy(os.path.join(TOOLS, "pbquery"), tmp_path / "tools" / "pbquery")
    listed, _ = types_listed(bench.root, str(tmp_path / "tools" / "pbquery"))
    channel = listed["CHANNEL"][0]
    assert "TrueValue" in channel and "NoSuchColumn" not in channel and set(stored) <= set(channel)
    assert "ShowResValue" not in channel  # no candidate names it
    assert "Head" in listed["SHARETEMPLATE"][0]


def doc_block(path, heading):
    """The indented lines of the first code block after a heading of a document."""
    with open(os.path.join(tvsys.SRC, path), encoding="utf-8") as f:
        text = f.read()
    after = text[text.index(heading + "\n"):]
    return [l.strip() for l in after.split("\n\n    ", 1)[1].split("\n\n", 1)[0].splitlines()]


def test_backup_and_logged_value_as_the_docs_write_them(bench):
    """The backup and logged-value steps of docs/requests.md typed into tools/pbquery as written,
    on a controller whose files all belong to the examples' applications."""
    def pbquery(text, write=False):
        out = tool("pbquery", bench.root, *(["--write"] if write else []), text)
        assert out.returncode == 0, (text, out.stdout, out.stderr)
        return json.loads(out.stdout)

    new, backup, state, _restore, _restored = doc_block("docs/requests.md", "### Backup and restore")
    (made,) = pbquery(new, True)["RESULT"]
    assert made["Code"] == 0
    assert [r["Code"] for r in pbquery(backup.replace("=N;", "=%d;" % made["i"]), True)["RESULT"]] == [0]
    row = tvsys.wait(lambda: (lambda r: r if r["BackupStatus"] == 0 else None)(pbquery(state)["SYSTEM"][0]), 120, 0.2)
    assert row["BackupResult"] == 0 and row["BackupErrMsg"] == "", row
    archive = os.path.join(bench.root, "usr/local/www/default/files/backup/nightly.tar.gz")
    assert os.path.getsize(archive) > 0

    logged, _read = doc_block("docs/requests.md", "### Logged values")
    channel = bench.read("CHANNEL{i>0;}")[0]["i"]
    (made,) = pbquery(logged.replace("=CH;", "=%d;" % channel), True)["RESULT"]
    assert made["Code"] == 0 and made["i"] > 0, made


def test_english_texts_cover_every_key_asked_for(bench):
    # Runs last in this file: by now the examples made alarms, groups and mails.
    assert bench.read("IOUNIT{i=1;Name;}") == [{"i": 1, "Name": "Base board"}]
    assert [g["Name"] for g in bench.read("ALARMGROUP{i<=4;Name;}")] == \
        ["A alarms", "B alarms", "All alarms", "All events"]
    log = "\n".join(bench.c.log)
    assert "Missing Keyword" not in log and "Syntax error searching" not in log
