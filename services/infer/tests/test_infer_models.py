"""WebSocket zones, model choice by virtual host and the verdict stage of
the infer handler."""
import types

import pytest

import infer
from infer_helpers import b64, engine_request, make_server, run_handler

D = "example.com"
R2 = {"request_id": "r1", "result": "2"}
R3 = {"request_id": "r1", "result": "3"}
R4 = {"request_id": "r1", "result": "4"}
R0 = {"request_id": "r1", "result": "0"}


class DeadNamespace:
    def __getattr__(self, name):
        raise ConnectionRefusedError("namespace manager gone")


# ---- request zones and WebSocket messages ---------------------------------

def test_websocket_message_keeps_url_and_body_only(capture):
    srv = make_server(infervh_list=[D], models_vh=[D], rf=[{}], vect=[{}])
    body = b64("hello over ws")
    req = engine_request(request_type="WS", body=body, args=b64("x=1"))
    del req["referer"]
    reply, _ = run_handler(req, srv)
    assert reply == R0
    (args,) = capture
    jdata = args[0]
    assert jdata["url"] == "/index.html" and jdata["body"] == "hello over ws"
    for z in ("args", "cookie", "ua", "referer", "other_headers"):
        assert jdata[z] == ""
    assert args[3] is True and args[4] == body


@pytest.mark.parametrize("rt", [None, 5, "generic", "grpc", "wss"])
def test_other_request_types_are_normal(capture, rt):
    srv = make_server(infervh_list=[D], models_vh=[D], rf=[{}], vect=[{}])
    reply, _ = run_handler(engine_request(request_type=rt), srv)
    assert reply == R0
    (args,) = capture
    assert args[3] is False and args[4] == ""
    assert args[0]["cookie"] == "session=abc"


@pytest.mark.parametrize("body", ["", None, "absent"])
def test_websocket_empty_body_answers_3_before_namespace(body):
    req = engine_request(request_type="ws")
    if body == "absent":
        del req["body"]
    else:
        req["body"] = body
    srv = make_server(ns=DeadNamespace(), infervh_list=[D], models_vh=[D])
    reply, logs = run_handler(req, srv)
    assert reply == R3
    assert logs.lines("error", "dyn") == [
        "An error occurred while processing WebSocket data from request r1: empty body"]


@pytest.mark.parametrize("zone,value,name", [
    ("args", "%%%not-base64", "ARGS"),
    ("cookie", "YWJj=ZGVm", "Cookie"),
    ("url", 12, "URL"),
])
def test_undecodable_zone_answers_4(capture, zone, value, name):
    srv = make_server(infervh_list=[D], models_vh=[D], rf=[{}], vect=[{}])
    reply, logs = run_handler(engine_request(**{zone: value}), srv)
    assert reply == R4 and capture == []
    (line,) = logs.lines("error", "dyn")
    assert line.startswith("An error occurred while extracting {} from request r1: ".format(name))


def test_unreachable_namespace_is_row_z():
    reply, logs = run_handler(engine_request(), make_server(ns=DeadNamespace()))
    assert reply == ""
    (line,) = logs.lines("error", "infer")
    assert line == "INFER: an error occurred while processing data: namespace manager gone"


def test_whitelist_and_mt_data_are_copied(capture):
    ns = types.SimpleNamespace(b64wl=["YQ=="], mt_data={D: ["/"]})
    srv = make_server(ns=ns, infervh_list=[D], models_vh=[D], rf=[{}], vect=[{}])
    run_handler(engine_request(), srv)
    (args,) = capture
    assert args[5] == ["YQ=="] and args[5] is not ns.b64wl
    assert args[6] == {D: ["/"]} and args[6] is not ns.mt_data


# ---- model choice ----------------------------------------------------------

@pytest.mark.parametrize("patterns,models,host,chosen,seen_as", [
    ([D], [D], "www." + D, D, D),
    ([D, "www." + D], [D, "www." + D], "www." + D, "www." + D, "www." + D),
    (["." + D], ["." + D], D, "." + D, D),
    (["." + D], ["." + D], "a." + D, "." + D, "a." + D),
    (["." + D], ["." + D], "a." + D + ".other", "." + D, "a." + D + ".other"),
    (["." + D], ["." + D], "other.org", None, None),
    (["*." + D], ["*." + D], "a." + D, "*." + D, "a." + D),
    (["*." + D], ["*." + D], D, None, None),
    (["*." + D], ["*." + D], "www." + D, None, None),
    (["a." + D, "*"], ["*"], "a." + D, None, None),
    (["*"], ["*"], "anything.org", "*", "anything.org"),
    (["shop." + D], ["shop." + D], "shop.www." + D, "shop." + D, "shop." + D),
    (["www." + D], ["www." + D], D, None, None),
    (["other.org", D], [D], D, D, D),
])
def test_pattern_table(capture, patterns, models, host, chosen, seen_as):
    srv = make_server(infervh_list=patterns, models_vh=models,
                      rf=[{"n": i} for i in range(len(models))],
                      vect=[{"n": i} for i in range(len(models))], debug=True)
    reply, logs = run_handler(engine_request(vhost=host), srv)
    if chosen is None:
        assert reply == R2 and capture == []
        assert logs.lines("info", "infer") == [
            "No models was applied: request r1, server: {}".format(host),
            "Request r1 ({}) processing result: no models".format(host)]
    else:
        assert reply == R0
        (args,) = capture
        assert args[9] == chosen and args[2] == seen_as
        assert args[10] == {"n": models.index(chosen)}
        assert "Models {} was applied: request r1, server: {}".format(chosen, seen_as) in \
            logs.lines("debug", "infer")


def test_prediction_off_answers_2_without_search(capture):
    srv = make_server(is_predicting=False, infervh_list=["*"], models_vh=["*"], rf=[{}], vect=[{}])
    reply, logs = run_handler(engine_request(vhost="www." + D), srv)
    assert reply == R2 and capture == []
    assert logs.lines("info", "infer") == ["Request r1 (www.example.com) processing result: no models"]


def test_debug_off_writes_no_choice_line(capture):
    srv = make_server(infervh_list=[D], models_vh=[D], rf=[{}], vect=[{}])
    reply, logs = run_handler(engine_request(), srv)
    assert reply == R0 and len(capture) == 1
    assert logs.lines("debug") == [] and logs.lines(category="infer") == []


def test_non_text_pattern_is_a_preprocessing_error(capture):
    srv = make_server(infervh_list=[5, D], models_vh=[D], rf=[{}], vect=[{}])
    reply, logs = run_handler(engine_request(), srv)
    assert reply == R2 and capture == []
    (line,) = logs.lines("error", "infer")
    assert line.startswith("INFER: an error occurred while preprocessing request r1: ")


# ---- verdict stage -----------------------------------------------------------

def test_uri_zone_key_becomes_url(capture):
    rf = {"uri": "U", "url": "old", "body": "B"}
    vect = {"args": "A"}
    srv = make_server(infervh_list=[D], models_vh=[D], rf=[rf], vect=[vect])
    reply, logs = run_handler(engine_request(), srv)
    assert reply == R0
    (args,) = capture
    assert args[10] == {"url": "U", "body": "B"} and args[11] == {"args": "A"}
    assert logs.lines("error") == []


def test_first_position_of_a_repeated_model_is_used(capture):
    srv = make_server(infervh_list=[D], models_vh=["x", D, D], rf=["rx", "r1", "r2"],
                      vect=["vx", "v1", "v2"])
    run_handler(engine_request(), srv)
    (args,) = capture
    assert (args[10], args[11]) == ("r1", "v1")


@pytest.mark.parametrize("answers,checks,waits,reply", [
    ([False] * 4, 4, [10, 10, 10, 10], R4),
    ([False, False, False, True], 4, [10, 10, 10], R0),
    ([True], 1, [], R0),
])
def test_second_memory_gate(monkeypatch, no_sleep, capture, answers, checks, waits, reply):
    calls = []
    it = iter(answers)

    def check(*a):
        calls.append(a)
        return True if a[0] == "" else next(it)
    monkeypatch.setattr(infer, "check_available_memory", check)
    srv = make_server(infervh_list=[D], models_vh=[D], rf=[{}], vect=[{}])
    got, logs = run_handler(engine_request(), srv)
    gate = [c for c in calls if c[0] == "r1"]
    assert got == reply and len(gate) == checks and no_sleep == waits
    assert len(capture) == (1 if reply == R0 else 0)
    assert logs.lines("error") == []


@pytest.mark.parametrize("result", [None, {}, ""])
def test_empty_verdict_answers_4(monkeypatch, result):
    monkeypatch.setattr(infer, "infer_processing", lambda *a: result)
    srv = make_server(infervh_list=[D], models_vh=[D], rf=[{}], vect=[{}])
    reply, logs = run_handler(engine_request(), srv)
    assert reply == R4
    assert logs.lines("error", "infer") == [
        "INFER: an empty data has been received from queue while processing request r1 "
        "(example.com) by behavioral model"]


def test_verdict_may_be_a_code_reply(monkeypatch):
    monkeypatch.setattr(infer, "infer_processing", lambda *a: a[7])
    srv = make_server(infervh_list=[D], models_vh=[D], rf=[{}], vect=[{}])
    reply, _ = run_handler(engine_request(), srv)
    assert reply == R3


def _boom(*a):
    raise RuntimeError("model exploded")


@pytest.mark.parametrize("patch,line_start", [
    # core's verdict raises: the memory figure goes into the line
    ({"infer_processing": _boom, "get_available_memory": lambda *a: 1234},
     "INFER: an error occurred while submitting request r1 (1234 MB memory available): model exploded"),
    # the memory figure cannot be had either: still "4", not "2"
    ({"infer_processing": _boom, "get_available_memory": _boom},
     "INFER: an error occurred while submitting request r1 (unknown MB memory available): model exploded"),
    # the second memory gate raising is a verdict-stage failure too
    ({"check_available_memory": lambda i, *a: True if i == "" else _boom(),
      "get_available_memory": lambda *a: 7},
     "INFER: an error occurred while submitting request r1 (7 MB memory available): model exploded"),
])
def test_verdict_stage_failures_answer_4(monkeypatch, patch, line_start):
    for k, v in patch.items():
        monkeypatch.setattr(infer, k, v)
    srv = make_server(infervh_list=[D], models_vh=[D], rf=[{}], vect=[{}])
    reply, logs = run_handler(engine_request(), srv)
    assert reply == R4
    assert logs.lines("error", "infer") == [line_start]


def test_missing_model_list_answers_4(capture):
    # the chosen pattern has no model object at its position
    srv = make_server(infervh_list=[D], models_vh=[D], rf=[], vect=[])
    reply, logs = run_handler(engine_request(), srv)
    assert reply == R4 and capture == []
    (line,) = logs.lines("error", "infer")
    assert line.startswith("INFER: an error occurred while submitting request r1 (")


# ---- the real models ----------------------------------------------------------

@pytest.mark.parametrize("over,result,mz", [
    ({}, "0", None),
    ({"args": b64("id=1' UNION SELECT password FROM users --")}, "1", "ARGS"),
    ({"url": b64("/../../../../etc/passwd"), "body": b64("<script>alert(document.cookie)</script>")},
     "1", "URL|BODY"),
])
def test_trained_model_verdicts(model, over, result, mz):
    rf, vect = model
    srv = make_server(infervh_list=[D], models_vh=[D], rf=[rf], vect=[vect])
    reply, _ = run_handler(engine_request(**over), srv)
    assert reply["request_id"] == "r1" and reply["result"] == result
    assert reply.get("mz") == mz


def test_trained_model_websocket_attack_returns_body(model):
    rf, vect = model
    body = b64("<img src=x onerror=alert(document.cookie)>")
    srv = make_server(infervh_list=[D], models_vh=[D], rf=[rf], vect=[vect])
    reply, _ = run_handler(engine_request(request_type="ws", body=body,
                                          cookie=b64("' OR 1=1 --")), srv)
    assert reply == {"request_id": "r1", "result": "1", "mz": "BODY", "body": body}
