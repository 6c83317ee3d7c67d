"""Files and requests nested far deeper than any real one, sent as a hostile user would: the main
program answers its parse error and goes on serving; nothing of the refused file stays behind."""
import json
import os

import tvsys
from test_web_main import UPLOAD, codes, curl_upload, stack  # noqa: F401 (stack is a fixture)

DEPTH = 200000


def test_deep_sensor_definition_upload_is_refused_and_the_controller_goes_on(stack, tmp_path):
    sid = stack.session("config")
    src = tmp_path / "deep.json"
    src.write_text('{"IDENTIFIER":"x","X":' + "[" * DEPTH + "]" * DEPTH + "}")
    status, body = curl_upload(stack, sid, '{NEW FILERES {Type=5;Name="deep";FileName="deep.json";}}', src)
    # 6: the content does not parse.
    assert status == 200 and codes(body) == [6], body
    assert not os.path.lexists(stack.path(UPLOAD))
    status, body = stack.query(sid, "FILERES{i>0;Name;}SENSORTYPEDEF{i>0;Identifier;}")
    assert status == 200, body
    answer = json.loads(body)
    assert all(r["Name"] != "deep" for r in answer.get("FILERES", []))
    assert all(r["Identifier"] != "x" for r in answer.get("SENSORTYPEDEF", []))
    # A good definition is still taken afterwards.
    src.write_text('{"IDENTIFIER":"lin","FROMUNIT":"V","TOUNIT":"C","TABLE":[[0,0],[10,100]]}')
    status, body = curl_upload(stack, sid, '{NEW FILERES {Type=5;Name="lin";FileName="lin.json";}}', src)
    assert status == 200 and codes(body) == [0], body
