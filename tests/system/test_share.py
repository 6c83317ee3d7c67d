"""Data sharing between a controller and independent peers on loopback: export shares fetched
through lighttpd and the share gateway and parsed back here, an import share polling a Python HTTP
server (values, counters, the alarm status after nine and ten failures in a row, a 404, an answer
that is too long), and subscriptions pushing to a Python HTTP server."""

import http.server
import json
import os
import re
import struct
import threading
import time
import urllib.error
import urllib.request

import pytest

import tvsys


class Peer:
    """A controller stand-in on loopback: GET serves self.body with self.status (and records the
    query it was asked with); PUT records the bodies and headers it was sent and answers
    self.put_status."""

    def __init__(self):
        self.status, self.body, self.put_status = 200, b"", 200
        self.queries, self.puts = [], []
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                peer.queries.append(self.path)
                body = peer.body
                self.send_response(peer.status)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_PUT(self):
                n = int(self.headers.get("Content-Length", "0"))
                peer.puts.append((self.path, dict(self.headers), self.rfile.read(n)))
                self.send_response(peer.put_status)
                self.send_header("Content-Length", "0")
                self.end_headers()

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture(scope="module")
def bench():
    port, tls_port = tvsys.free_port(), tvsys.free_port()
    env = dict(os.environ, TV_WEB_PORT=str(port), TV_WEB_TLS_PORT=str(tls_port), TV_BIN_DIR=tvsys.BIN)
    peer = Peer()
    try:
        with tvsys.ready_controller(root_env=env, sid="config") as c:
            c.port, c.peer = port, peer
            with tvsys.lighttpd(c.root, port):
                yield c
    finally:
        peer.close()


def write(c, text):
    answer = json.loads(tvsys.write(c, text))
    assert answer["ParseErrors"] == 0 and answer["VerifyErrors"] == 0 and answer["ExecErrors"] == 0, answer
    return [item.get("i") for item in answer["RESULT"]]


def codes(c, text):
    return [item["Code"] for item in json.loads(tvsys.write(c, text))["RESULT"]]


def read(c, keyword, index, columns):
    r = c.request(1, "%s{i=%d;%s}" % (keyword, index, "".join(col + ";" for col in columns)), credential=c.sid)
    assert r.status == 200, r
    (row,) = json.loads(r.text.rstrip("\0"))[keyword]
    return row


def fetch(c, path):
    try:
        with urllib.request.urlopen("http://127.0.0.1:%d%s" % (c.port, path), timeout=60) as r:
            return r.status, dict(r.headers), r.read()
    except urllib.error.HTTPError as e:
        return e.code, dict(e.headers), e.read()


def parse_text(body, charset="utf-8"):
    """The TorvaneShare text as its header lines and its entries, checked line by line."""
    lines = body.decode(charset).split("\r\n")
    assert lines[-1] == "" and lines[-2] == "EOF", lines
    head = dict(line.split("=", 1) for line in lines[:5])
    assert list(head) == ["SERIALNR", "IPADDRESS", "MODNAME", "MODTEXT", "EXTLINK"] and head["EXTLINK"] == ""
    return head, [tuple(line.split("=", 1)) for line in lines[5:-2]]


@pytest.fixture(scope="module")
def export(bench):
    c = bench
    temp = write(c, '{NEW CHANNEL{AppIndex=1;Identifier="temp";Unit="\u00b0C";Value=21.5;}}')[0]
    alarm_chn = write(c, '{NEW CHANNEL{AppIndex=1;Identifier="hot";Value=0;}}')[0]
    alarm = write(c, '{NEW ALARM{AppIndex=1;ParentChn=%d;Identifier="Hot";AlarmPrio=2;}}' % alarm_chn)[0]
    text = write(c, '{NEW SHARE{Path="/share/plain.txt";Active=1;Name="Plain";}}')[0]
    senml = write(c, '{NEW SHARE{Path="/share/senml";Service="SenMLREST";Active=1;Name="Sen/ML";}}')[0]
    for share in (text, senml):
        write(c, '{NEW SHAREREF{ShareIndex=%d;Type=1;RefId=%d;Name="Temp";}'
                 ' NEW SHAREREF{ShareIndex=%d;Type=3;RefId=%d;Name="Alarm";}'
                 ' NEW SHAREREF{ShareIndex=%d;Type=1;RefId=999;Name="Gone";}}' % (share, temp, share, alarm, share))
    return {"text": text, "senml": senml, "temp": temp}


def test_export_text_and_senml_parse_back(bench, export):
    status, headers, body = fetch(bench, "/share/plain.txt")
    assert status == 200 and headers["Content-Type"] == "text/plain; charset=utf-8"
    head, entries = parse_text(body)
    assert int(head["SERIALNR"]) >= 0
    assert entries == [("Temp", "21.500000 \u00b0C"), ("Alarm", "0.000000"), ("Gone", "0")]

    status, headers, body = fetch(bench, "/share/senml")
    assert status == 200 and headers["Content-Type"] == "application/senml+json; charset=utf-8"
    assert b"\n" not in body and b'":' in body and b'": ' not in body
    doc = json.loads(body)
    assert list(doc) == ["bt", "ver", "e", "bn"] and doc["ver"] == 1 and doc["bn"] == "Sen/ML"
    assert abs(doc["bt"] - time.time()) < 120
    assert doc["e"] == [{"n": "Temp", "u": "\u00b0C", "v": 21.5}, {"n": "Alarm", "u": "", "v": 0},
                        {"n": "Gone", "u": "", "v": 0}]


def test_export_latin1_for_units_of_the_first_byte_3(bench, export):
    status, headers, body = fetch(bench, "/share/plain.txt?v=%d&x=1" % (3 * 65536 + 1))
    assert status == 200 and headers["Content-Type"] == "text/plain; charset=iso8859-1"
    assert parse_text(body, "latin-1")[1][0] == ("Temp", "21.500000 \u00b0C")
    status, headers, _ = fetch(bench, "/share/plain.txt?v=%d" % (65536 + 1))
    assert headers["Content-Type"] == "text/plain; charset=utf-8"


@pytest.mark.parametrize("path, status, text", [
    ("/share/none", 404, "Parbank: Path not found or exportable!"),
    ("/share/PLAIN.txt", 404, "Parbank: Path not found or exportable!"),  # the lookup is exact
    ("/share/inactive", 404, "Parbank: Inactive!"),
])
def test_export_refusals(bench, export, path, status, text):
    if path == "/share/inactive":
        write(bench, '{NEW SHARE{Path="/share/inactive";Active=0;}}')
    got, _, body = fetch(bench, path)
    assert (got, body.decode()) == (status, text)


def test_share_rules_of_the_request_language(bench, export):
    c = bench
    # Export paths are unique without regard to case; an import may reuse one.
    assert codes(c, '{NEW SHARE{Path="/SHARE/Plain.TXT";}}') == [2]
    assert codes(c, '{NEW SHARE{Path="/share/plain.txt";Direction=1;}}') == [0]
    assert codes(c, '{NEW SHARE{AppIndex=2;Path="/x";}}') == [2]
    assert codes(c, '{NEW SHAREREF{ShareIndex=1;Type=4;Name="x";}}') == [2]
    # A key is one line of the text service.
    assert codes(c, '{NEW SHAREREF{ShareIndex=1;Name="a=b";}}') == [2]
    assert codes(c, '{NEW SHAREREF{ShareIndex=1;Name="a\rb";}}') == [2]
    assert codes(c, '{NEW SUBSCRIPTION{ShareIndex=1;MaxWait=5;Name="s";}}') == [7]


def test_import_sets_values_and_keeps_the_unit_counters(bench):
    c, peer = bench, bench.peer
    peer.status, peer.body = 200, b"SERIALNR=42\r\nIPADDRESS=x\r\nMODNAME=\r\nMODTEXT=\r\nEXTLINK=\r\nOut=12.5 kW\r\nEOF\r\n"
    share = write(c, '{NEW SHARE{Direction=1;Path="http://127.0.0.1:%d/peer.txt";UpdateInterval=1;Active=1;}}'
                  % peer.port)[0]
    unit = write(c, '{NEW IOUNIT{Identifier="Peer";Type=7;DefIndex=%d;}}' % share)[0]
    chn = write(c, '{NEW IOCHANNEL{Identifier="out";ParentIOUnit=%d;ConnectionIO=1;Direction=1;}}' % unit)[0]
    write(c, '{NEW SHAREREF{ShareIndex=%d;Type=7;RefId=%d;Name="Out";}}' % (share, chn))
    write(c, '{EDIT SHARE(%d){VerboseFlags=1;}}' % share)

    def unit_row():
        return read(c, "IOUNIT", unit, ["Transmitted", "Received", "ReceiveOk", "NotReceived", "Errors",
                                        "AlarmStatus"])

    tvsys.wait_until(lambda: read(c, "IOCHANNEL", chn, ["Value"])["Value"] == 12.5, 30, "imported value")
    tvsys.wait_until(lambda: unit_row()["ReceiveOk"] >= 1, 10, "a counted import")
    row = unit_row()
    assert row["AlarmStatus"] == 0 and row["Received"] == row["Transmitted"] >= row["ReceiveOk"]
    # The fetch carries this controller's unit number.
    assert re.fullmatch(r"/peer\.txt\?v=\d+", peer.queries[-1]), peer.queries

    # A 404 from now on: nine failures in a row leave the alarm status 1, the tenth sets 2 and marks
    # the imported channel invalid; the log names both numbers.
    peer.status = 404
    seen = set()

    def status_two():
        seen.add(unit_row()["AlarmStatus"])
        return 2 in seen
    tvsys.wait_until(status_two, 40, "alarm status 2")
    assert 1 in seen
    assert read(c, "IOCHANNEL", chn, ["State"])["State"] == 0
    c.wait_log("request failed (22, 404)")

    # Back to good data: status 0 again.
    peer.status = 200
    tvsys.wait_until(lambda: unit_row()["AlarmStatus"] == 0, 20, "alarm status 0")
    assert read(c, "IOCHANNEL", chn, ["State"])["State"] == 1

    # More than 131 070 bytes end the transfer with the write error.
    peer.body = b"SERIALNR=42\r\nEXTLINK=\r\nOut=1\r\n" + b"x" * 131100 + b"\r\nEOF\r\n"
    tvsys.wait_until(lambda: any(re.search(r"Share%d request failed \(23\)" % share, line) for line in c.log),
                     20, "write error 23")

    # Deactivating the share zeroes the counters and sets alarm status 3.
    peer.body = b"SERIALNR=42\r\nEXTLINK=\r\nOut=3\r\nEOF\r\n"
    write(c, '{EDIT SHARE(%d){Active=0;}}' % share)
    tvsys.wait_until(lambda: unit_row()["AlarmStatus"] == 3, 20, "alarm status 3")
    row = unit_row()
    assert (row["Transmitted"], row["Received"], row["ReceiveOk"]) == (0, 0, 0)


def test_an_import_row_takes_its_io_channel_along_unless_another_share_reads_it(bench):
    c = bench
    own, other = write(c, '{NEW SHARE{Direction=1;Path="http://127.0.0.1:1/a.txt";Name="Own";}'
                          ' NEW SHARE{Direction=1;Path="http://127.0.0.1:1/b.txt";Name="Other";}}')
    unit = write(c, '{NEW IOUNIT{Identifier="Cascade";Type=7;DefIndex=%d;}}' % own)[0]
    kept, gone = write(c, '{NEW IOCHANNEL{Identifier="kept";ParentIOUnit=%d;ConnectionIO=1;Direction=1;}'
                          ' NEW IOCHANNEL{Identifier="gone";ParentIOUnit=%d;ConnectionIO=1;Direction=1;}}'
                       % (unit, unit))
    rows = write(c, '{NEW SHAREREF{ShareIndex=%d;Type=7;RefId=%d;Name="Kept";}'
                    ' NEW SHAREREF{ShareIndex=%d;Type=7;RefId=%d;Name="Kept";}'
                    ' NEW SHAREREF{ShareIndex=%d;Type=7;RefId=%d;Name="Gone";}}' % (own, kept, other, kept, own, gone))

    def exists(index):
        r = c.request(1, "IOCHANNEL{i=%d;Identifier;}" % index, credential=c.sid)
        return bool(json.loads(r.text.rstrip("\0")).get("IOCHANNEL"))

    # Another share still reads the channel: the own share's row stays, and so does the channel.
    assert codes(c, '{DELETE SHAREREF(%d);}' % rows[0]) == [25]
    assert exists(kept)
    # The only reader goes: its channel on the share's unit goes with it; the other unit's row does not.
    # (the answer lists the channel's show-resource definition and the channel ahead of the row)
    assert codes(c, '{DELETE SHAREREF(%d);}' % rows[2]) == [0, 0, 0]
    assert not exists(gone) and exists(kept)
    assert codes(c, '{DELETE SHAREREF(%d);}' % rows[1]) == [0]
    assert exists(kept)
    assert codes(c, '{DELETE SHAREREF(%d);}' % rows[0]) == [0, 0, 0]
    assert not exists(kept)


def test_subscriptions_push_text_and_senml(bench, export):
    c, peer = bench, bench.peer
    base = "http://127.0.0.1:%d" % peer.port
    text_sub = write(c, '{NEW SUBSCRIPTION{ShareIndex=%d;MaxWait=1;Name="t";UserID=1;Handler="TorvaneShare";'
                        'TargetUri="%s/in/text";}}' % (export["text"], base))[0]
    json_sub = write(c, '{NEW SUBSCRIPTION{ShareIndex=%d;MaxWait=1;Name="j";UserID=1;Handler="SenMLREST";'
                        'TargetUri="%s/in/senml";}}' % (export["senml"], base))[0]

    def pushed(path):
        return [p for p in peer.puts if p[0] == path]
    tvsys.wait_until(lambda: pushed("/in/text") and pushed("/in/senml"), 20, "pushes of both subscriptions")
    _, headers, body = pushed("/in/text")[0]
    assert headers["Content-Type"] == "text/plain; charset=utf-8"
    assert parse_text(body)[1][0] == ("Temp", "21.500000 \u00b0C")
    _, headers, body = pushed("/in/senml")[0]
    assert headers["Content-Type"] == "application/senml+json; charset=utf-8"
    assert json.loads(body)["e"][0] == {"n": "Temp", "u": "\u00b0C", "v": 21.5}
    tvsys.wait_until(lambda: read(c, "SUBSCRIPTION", text_sub, ["TimestampOk"])["TimestampOk"] > 0, 10, "status")
    assert read(c, "SUBSCRIPTION", text_sub, ["Error"])["Error"] == 0

    # The receiver refuses: the subscription records 22. An import share as source records 94.
    peer.put_status = 404
    tvsys.wait_until(lambda: read(c, "SUBSCRIPTION", json_sub, ["Error"])["Error"] == 22, 20, "error 22")
    imp = write(c, '{NEW SHARE{Direction=1;Path="%s/never";}}' % base)[0]
    bad = write(c, '{NEW SUBSCRIPTION{ShareIndex=%d;MaxWait=1;Name="b";UserID=1;Handler="TorvaneShare";'
                   'TargetUri="%s/in/bad";}}' % (imp, base))[0]
    tvsys.wait_until(lambda: read(c, "SUBSCRIPTION", bad, ["Error"])["Error"] == 94, 20, "error 94")
    assert not pushed("/in/bad")
    # A status column is the controller's own.
    assert codes(c, '{EDIT SUBSCRIPTION(%d){Error=0;}}' % bad) == [21]
    peer.put_status = 200


def test_too_much_data_is_refused_in_both_forms(bench):
    c = bench
    name = "n" * 2000
    for service in ("TorvaneShare", "SenMLREST"):
        share = write(c, '{NEW SHARE{Path="/share/big-%s";Service="%s";Active=1;}}' % (service, service))[0]
        for _ in range(16):
            write(c, "{%s}" % "".join('NEW SHAREREF{ShareIndex=%d;Type=1;RefId=6000;Name="%s";}' % (share, name)
                                      for _ in range(4)))
        status, _, body = fetch(c, "/share/big-%s" % service)
        assert (status, body) == (500, b"Parbank: Too much data!")


def test_an_expired_subscription_stops_pushing_and_keeps_its_row(bench, export):
    c, peer = bench, bench.peer
    expires = int(time.time()) + 3
    sub = write(c, '{NEW SUBSCRIPTION{ShareIndex=%d;MaxWait=1;Name="e";UserID=1;Handler="TorvaneShare";'
                   'VerboseFlags=1;Expiration=%d;TargetUri="http://127.0.0.1:%d/in/expiring";}}'
                % (export["text"], expires, peer.port))[0]
    expired = "Subscription%d expired" % sub
    tvsys.wait_until(lambda: any(expired in line for line in c.log), 20, "the expiry")
    pushes = len([p for p in peer.puts if p[0] == "/in/expiring"])
    time.sleep(2.5)  # a pushing subscription would have pushed twice more by now
    assert len([p for p in peer.puts if p[0] == "/in/expiring"]) == pushes
    assert sum(expired in line for line in c.log) == 1
    assert read(c, "SUBSCRIPTION", sub, ["Expiration"])["Expiration"] == expires


def test_hand_overs_come_only_from_the_program_itself(bench, export):
    """Requests 15 and 17 carry a token of the exchange thread; another process gets code 94 for
    any token, the slot of an existing cache included."""
    for rtype in (15, 17):
        for token in (0, 1, 0x101, 0xFFFFFF01, export["text"]):
            r = bench.request(rtype, struct.pack("<I", token))
            assert (r.status, r.body) == (400, struct.pack("<i", 94)), (rtype, token)
        assert bench.request(rtype, b"\1\0").status == 400  # not 4 bytes


def test_two_controllers_share_values(bench, export):
    """A second controller imports the first one's exports through its web server, in both forms."""
    a = bench
    env = dict(os.environ, TV_WEB_PORT=str(tvsys.free_port()), TV_WEB_TLS_PORT=str(tvsys.free_port()),
               TV_BIN_DIR=tvsys.BIN)
    with tvsys.ready_controller(root_env=env, sid="config") as b:
        chans = {}
        for name, path, service in (("text", "/share/plain.txt", "TorvaneShare"), ("senml", "/share/senml", "SenMLREST")):
            share = write(b, '{NEW SHARE{Direction=1;Path="http://127.0.0.1:%d%s";Service="%s";UpdateInterval=1;'
                             'Active=1;}}' % (a.port, path, service))[0]
            unit = write(b, '{NEW IOUNIT{Identifier="From%s";Type=7;DefIndex=%d;}}' % (name, share))[0]
            chans[name] = write(b, '{NEW IOCHANNEL{Identifier="t%s";ParentIOUnit=%d;ConnectionIO=1;Direction=1;}}'
                                % (name, unit))[0]
            write(b, '{NEW SHAREREF{ShareIndex=%d;Type=7;RefId=%d;Name="Temp";}}' % (share, chans[name]))
        for name, chn in chans.items():
            tvsys.wait_until(lambda: read(b, "IOCHANNEL", chn, ["Value"])["Value"] == 21.5, 30, name)
        # A new value on the first controller reaches the second one.
        write(a, '{EDIT CHANNEL(%d){Value=-3.25;}}' % export["temp"])
        for name, chn in chans.items():
            tvsys.wait_until(lambda: read(b, "IOCHANNEL", chn, ["Value"])["Value"] == -3.25, 30, name)
    write(a, '{EDIT CHANNEL(%d){Value=21.5;}}' % export["temp"])


def test_senml_texts_are_escaped_once_both_ways(bench):
    """Names, units and the base name hold request escapes (a quote, a backslash, a slash): Python's
    JSON reader gets them back as the request meant them, and an import matches the name both in
    this controller's own export and in a document Python wrote (which escapes the umlaut as well)."""
    c, peer = bench, bench.peer
    name, req_name = 'Q"u\\o\u00e4', r'Q\"u\\o' + '\u00e4'
    chn = write(c, r'{NEW CHANNEL{AppIndex=1;Identifier="odd";Unit="\"k/W\\";Value=2.5;}}')[0]
    share = write(c, r'{NEW SHARE{Path="/share/odd";Service="SenMLREST";Active=1;Name="B\"n\\/";}}')[0]
    write(c, '{NEW SHAREREF{ShareIndex=%d;Type=1;RefId=%d;Name="%s";}}' % (share, chn, req_name))
    assert read(c, "CHANNEL", chn, ["Unit"])["Unit"] == '"k/W\\'
    status, _, body = fetch(c, "/share/odd")
    assert status == 200
    doc = json.loads(body)
    assert doc["bn"] == 'B"n\\/' and doc["e"] == [{"n": name, "u": '"k/W\\', "v": 2.5}]

    peer.body = json.dumps({"bt": 1, "ver": 1, "e": [{"n": "other", "v": 1}, {"n": name, "u": "", "v": -7.5}],
                            "bn": "py"}, separators=(",", ":")).encode()
    assert b"\\u00e4" in peer.body
    chans = []
    for source in ("http://127.0.0.1:%d/share/odd" % c.port, "http://127.0.0.1:%d/py.json" % peer.port):
        imp = write(c, '{NEW SHARE{Direction=1;Path="%s";Service="SenMLREST";UpdateInterval=1;Active=1;}}'
                    % source)[0]
        unit = write(c, '{NEW IOUNIT{Identifier="Odd%d";Type=7;DefIndex=%d;}}' % (imp, imp))[0]
        chans.append(write(c, '{NEW IOCHANNEL{Identifier="odd%d";ParentIOUnit=%d;ConnectionIO=1;Direction=1;}}'
                           % (imp, unit))[0])
        write(c, '{NEW SHAREREF{ShareIndex=%d;Type=7;RefId=%d;Name="%s";}}' % (imp, chans[-1], req_name))
    for chn, value in zip(chans, (2.5, -7.5)):
        tvsys.wait_until(lambda: read(c, "IOCHANNEL", chn, ["Value"])["Value"] == value, 30, "imported %s" % value)
