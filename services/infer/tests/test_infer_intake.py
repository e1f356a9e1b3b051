"""Request intake of the infer handler: reception rows, first memory gate,
identity, rule-hit summary, key move and code replies."""
import pytest

import infer
from infer_helpers import b64, engine_request, make_server, run_handler

SECRET = "session=TOPSECRET-COOKIE"


@pytest.mark.parametrize("payload,close,level,prefix,absent", [
    # row E: nothing at all
    (b"", True, "info", "INFER: an empty data was received from Kestrova WAF", None),
    # row R: bytes that are not UTF-8
    (b'{"vhost":"\xff\xfe"}', False, "warn",
     "INFER: an error occurred while receiving request from Kestrova WAF: 'utf-8' codec can't decode", None),
    # row N: text that is not JSON; the text itself is not logged
    (SECRET.encode(), True, "warn",
     "INFER: an error occurred while processing request: data not in JSON format: 24 bytes", SECRET),
    # row I: JSON but not an object
    (b"[1, 2]", False, "error", "INFER: an error occurred while extracting vhost/request_id: ", None),
    # row I: no request id
    (b'{"vhost":"example.com"}', False, "error",
     "INFER: an error occurred while extracting vhost/request_id: 'request_id'", None),
])
def test_reception_rows_answer_empty(payload, close, level, prefix, absent):
    srv = make_server()
    reply, logs = run_handler(payload, srv, close=close)
    assert reply == ""
    hits = [m for lv, _, m in logs if m.startswith(prefix)]
    assert len(hits) == 1 and [lv for lv, _, m in logs if m.startswith(prefix)] == [level]
    if absent:
        assert absent not in logs.text()


def test_empty_data_makes_no_memory_check(monkeypatch):
    calls = []
    monkeypatch.setattr(infer, "check_available_memory", lambda *a: calls.append(a) or True)
    reply, logs = run_handler(b"", make_server(), close=True)
    assert reply == "" and calls == []


def test_parser_failure_logs_size_not_request(monkeypatch):
    # row J: is_json said yes but the parser refuses
    monkeypatch.setattr(infer, "is_json", lambda text: True)
    reply, logs = run_handler(b'{"cookie":"' + SECRET.encode() + b'"', make_server(), close=True)
    assert reply == ""
    lines = logs.lines("error", "dyn")
    assert len(lines) == 1
    assert lines[0].startswith("INFER: an error occurred while reading data in JSON format: ")
    assert lines[0].endswith("(36 bytes)")
    assert SECRET not in logs.text()


def test_silent_peer_times_out(monkeypatch):
    monkeypatch.setattr(infer, "infer_response_timeout", 0.2)
    reply, logs = run_handler(b"", make_server(), close=False)
    assert reply == ""
    (line,) = logs.lines("warn", "dyn")
    assert line.startswith("INFER: an error occurred while receiving request from Kestrova WAF: ")
    assert "timed out" in line


def test_trickled_object_is_one_request():
    # the object is complete though the peer keeps its side open
    reply, logs = run_handler(engine_request(), make_server(is_predicting=False))
    assert reply == {"request_id": "r1", "result": "2"}


@pytest.mark.parametrize("answers,checks,waits,reply,short_line", [
    ([True], 1, [], {"request_id": "r1", "result": "2"}, False),
    ([False, False, True], 3, [3, 3], {"request_id": "r1", "result": "2"}, False),
    ([False] * 5, 5, [3, 3, 3, 3], "", True),
])
def test_first_memory_gate(monkeypatch, no_sleep, answers, checks, waits, reply, short_line):
    calls = []
    it = iter(answers)
    monkeypatch.setattr(infer, "check_available_memory", lambda *a: calls.append(a) or next(it))
    srv = make_server(is_predicting=False)
    got, logs = run_handler(engine_request(), srv)
    assert got == reply
    assert len(calls) == checks and no_sleep == waits
    assert all(c == ("", srv.q_ec, srv.q_log) for c in calls)
    short = "INFER: not enough available memory to receive the request from Kestrova WAF"
    assert (logs.lines("error", "os") == [short]) is short_line


@pytest.mark.parametrize("mr,suffix,mr_error", [
    ("absent", "", False),
    (None, "", False),
    ([], "", False),
    (["", "ARGS:1003"], " (ARGS: 1003)", False),
    (["URL:1001,1002", "User-Agent:1010", "BODY:1200"],
     " (URL: 1001,1002; User-Agent: 1010; BODY: 1200)", False),
    (["url:7"], " (URL: 7)", False),
    (["ARGS1003"], "", True),
])
def test_rule_hit_summary(mr, suffix, mr_error):
    req = engine_request()
    if mr == "absent":
        del req["mr"]
    else:
        req["mr"] = mr
    reply, logs = run_handler(req, make_server(is_predicting=False))
    assert reply == {"request_id": "r1", "result": "2"}  # the request goes on
    assert logs.lines("info", "dyn") == [
        "Request r1 (example.com) received from Kestrova WAF" + suffix]
    errs = logs.lines("error", "dyn")
    if mr_error:
        assert len(errs) == 1 and errs[0].startswith("An error occurred while processing MR: ")
        assert errs[0].endswith("(['ARGS1003'])")
    else:
        assert errs == []


@pytest.mark.parametrize("rid", ["abc-123", 77, None])
def test_code_reply_echoes_request_id(rid):
    reply, _ = run_handler(engine_request(request_id=rid), make_server(is_predicting=False))
    assert list(reply.items()) == [("request_id", rid), ("result", "2")]


def test_blocked_moves_to_bt_and_zones_are_decoded(capture):
    srv = make_server(infervh_list=["example.com"], models_vh=["example.com"],
                      rf=[object()], vect=[object()])
    req = engine_request(blocked=1, bt=0, body=b64("a=1&b=2"))
    reply, _ = run_handler(req, srv)
    assert reply == {"request_id": "r1", "result": "0"}
    (args,) = capture
    assert len(args) == 16
    jdata = args[0]
    assert jdata["bt"] == 1 and "blocked" not in jdata
    assert jdata["url"] == "/index.html" and jdata["body"] == "a=1&b=2"
    assert jdata["cookie"] == "session=abc" and jdata["referer"] == ""
    # request_id, vhost, is_ws, ws_body_orign, b64wl, mt_data, resp3, resp4, infer_vhost
    assert args[1:6] == ("r1", "example.com", False, "", [])
    assert args[6] == {}
    assert args[7] == {"request_id": "r1", "result": "3"}
    assert args[8] == {"request_id": "r1", "result": "4"}
    assert args[9] == "example.com"
    assert args[10] is srv.rf[0] and args[11] is srv.vect[0]
    assert args[12:] == (srv.q_mt, srv.q_ec, srv.q_log, False)
