"""Bot-check request handling over a socket pair."""
import json

import pytest

import botgate
from botgate_helpers import BOT_FP, BROWSER_FP, bg_request, drain, make_bg_server, run_bg

ERR = {"status": "error"}


def parsed(data):
    return json.loads(data)


@pytest.mark.parametrize("payload,close,level,category,prefix", [
    (b"", True, "info", "botgate", "Botgate: an empty data was received from Kestrova WAF"),
    (b"not json at all", True, "error", "botgate",
     "Botgate: an error occurred while reading data in JSON format: Expecting value"),
    (b'{"ip":"\xff"}', False, "error", "botgate",
     "Botgate: an error occurred while receiving the request from Kestrova WAF: 'utf-8' codec"),
])
def test_stage_one_failures(payload, close, level, category, prefix):
    srv = make_bg_server(sender=True)
    data, logs = run_bg(payload, srv, close=close)
    assert parsed(data) == ERR
    assert len(logs) == 1 and logs[0][:2] == (level, category) and logs[0][2].startswith(prefix)
    assert drain(srv.q_botgate) == []


def test_silent_peer_times_out(monkeypatch):
    monkeypatch.setattr(botgate, "botgate_response_timeout", 0.2)
    data, logs = run_bg(b"", make_bg_server())
    assert parsed(data) == ERR
    (line,) = logs.lines("error", "botgate")
    assert line.startswith("Botgate: an error occurred while receiving the request from Kestrova WAF: ")
    assert "timed out" in line


@pytest.mark.parametrize("sender,fp,ip,status,queued", [
    (True, BROWSER_FP, "192.0.2.8", "success", True),
    (False, BROWSER_FP, "192.0.2.8", "success", False),
    (True, BROWSER_FP, None, "success", True),
    (True, BOT_FP, "192.0.2.8", "fail", True),
    (False, "", "192.0.2.8", "fail", False),
])
def test_verdicts(sender, fp, ip, status, queued):
    srv = make_bg_server(sender=sender)
    req = bg_request(data=fp, ip=ip)
    data, logs = run_bg(req, srv)
    reply = parsed(data)
    assert list(reply.items()) == [("request_id", "q7"), ("ip", ip), ("status", status)]
    if status == "success":
        assert list(logs) == []
    else:
        assert list(logs) == [("info", "botgate", "Botgate: validation failed for IP {}".format(ip))]
    assert drain(srv.q_botgate) == ([(ip, req["ua"], fp)] if queued else [])


@pytest.mark.parametrize("drop", ["ua", "request_id", "botgate_id", "ip", "data"])
def test_missing_key(drop):
    srv = make_bg_server(sender=True)
    req = bg_request()
    del req[drop]
    data, logs = run_bg(req, srv)
    assert parsed(data) == ERR
    (line,) = logs.lines("error", "dyn")
    assert line.startswith("Botgate: missing required column in the request from Kestrova WAF: " + drop)
    # the client's data stays out of the log
    assert "Firefox" not in logs.text() and "Europe/Berlin" not in logs.text()
    assert drain(srv.q_botgate) == []


@pytest.mark.parametrize("payload", [b"[1, 2, 3]", b'"text"', b"42"])
def test_non_object_json(payload):
    data, logs = run_bg(payload, make_bg_server(), close=True)
    assert parsed(data) == ERR
    (line,) = logs.lines("error")
    assert line.startswith("Botgate: missing required column") or \
        line.startswith("Botgate: an error occurred while processing request: ")


def test_check_raising_answers_error_with_ids(monkeypatch):
    def boom(*a):
        raise RuntimeError("check store down")
    monkeypatch.setattr(botgate, "botgate_processing", boom)
    srv = make_bg_server(sender=True)
    data, logs = run_bg(bg_request(), srv)
    assert list(parsed(data).items()) == [("status", "error"), ("ip", "192.0.2.8"), ("request_id", "q7")]
    assert logs.lines("error", "botgate") == [
        "Botgate: an error occurred while processing request q7 (BGID: bg-1): check store down"]
    assert len(drain(srv.q_botgate)) == 1  # queued before the check


def test_failed_verdict_send_is_followed_by_error_reply(monkeypatch):
    sent = []
    real = botgate.dyn_send_response

    def send(conn, reply, q_ec, q_log):
        sent.append(reply)
        if len(sent) == 1:
            raise BrokenPipeError("peer went away")
        return real(conn, reply, q_ec, q_log)
    monkeypatch.setattr(botgate, "dyn_send_response", send)
    data, logs = run_bg(bg_request(), make_bg_server())
    assert sent[0] == {"request_id": "q7", "ip": "192.0.2.8", "status": "success"}
    assert sent[1] == {"status": "error", "ip": "192.0.2.8", "request_id": "q7"}
    assert parsed(data) == sent[1]
    assert logs.lines("error", "botgate") == [
        "Botgate: an error occurred while processing request q7 (BGID: bg-1): peer went away"]


def test_stage_two_failure_names_request_not_content(monkeypatch):
    class BadQueue:
        def put(self, item):
            raise OSError("queue manager gone")
    srv = make_bg_server(sender=True)
    srv.q_botgate = BadQueue()
    data, logs = run_bg(bg_request(), srv)
    assert list(parsed(data).items()) == [("status", "error"), ("ip", "192.0.2.8"), ("request_id", "q7")]
    assert logs.lines("error", "botgate") == [
        "Botgate: an error occurred while processing request: request_id q7 (queue manager gone)"]
    assert "Firefox" not in logs.text()
