"""What the verdict of a gRPC call publishes on a real RabbitMQ node: the
security event on "api" and the request note on "kwaf"."""
import base64
import json

import pytest

from test_events_rabbitmq import Queues, record  # noqa: F401  (bench/ path set there too)
from test_grpc_gate import (MAIN, gate_conf, grpc_message, h2_call, pb_string, quit_cleanly,
                            unary_status)
from grpc_upstream import SERVICE  # noqa: E402
from grpc_upstream import EchoUpstream  # noqa: E402
from kwaf_harness import wait_port  # noqa: E402

RULES = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:61000" "SC:$SQL:8" "DSC:union attempt" "P:union select" "Z:BODY";
    kwaf_rl "ID:61002" "SC:$XSS:4" "P:<script" "Z:BODY";
    kwaf_rl "ID:61003" "SC:$XSS:4" "P:alert(" "Z:BODY";
    kwaf_rmq_host 127.0.0.1;
    kwaf_rmq_port %d;
    kwaf_rmq_user %s;
    kwaf_rmq_password %s;
    kwaf_events on;
"""


@pytest.fixture
def queues(rabbitmq):
    q = Queues(rabbitmq)
    q.purge("api", "kwaf")
    yield q
    q.close()


@pytest.fixture
def echo():
    up = EchoUpstream().start()
    yield up
    up.stop()


def start(nginx_factory, free_port, echo, rabbitmq, extra=""):
    gport = free_port()
    http = RULES % (rabbitmq.port, rabbitmq.user, rabbitmq.password) + extra + \
        gate_conf("kwaf_grpc_pass grpc://127.0.0.1:%d;" % echo.port)
    ng = nginx_factory(http=http, main=MAIN, values={"gport": gport})
    wait_port(gport)
    return ng, gport


def test_rule_block_publishes_its_event_and_no_note(nginx_factory, free_port, echo, rabbitmq,
                                                    queues):
    ng, gport = start(nginx_factory, free_port, echo, rabbitmq)
    assert unary_status(gport, pb_string(b"1 union select 2")) == "PERMISSION_DENIED"
    events = [record(m) for m in queues.get_all("api", expect=1)]
    assert len(events) == 1
    ev = events[0]
    assert base64.b64decode(ev["request_type"]) == b"grpc"
    assert ev["rule_id"] == "61000"
    assert base64.b64decode(ev["body"]) == b"1 union select 2"
    assert base64.b64decode(ev["method"]) == b"POST"
    assert queues.get_all("kwaf", expect=1, timeout=0.5) == []
    assert echo.calls == 0
    quit_cleanly(ng)


def test_clean_call_publishes_the_note(nginx_factory, free_port, echo, rabbitmq, queues):
    ng, gport = start(nginx_factory, free_port, echo, rabbitmq)
    assert unary_status(gport, pb_string(b"hello there")) == "OK"
    notes = queues.get_all("kwaf", expect=1)
    assert len(notes) == 1
    note = json.loads(notes[0])
    assert note["request_type"] == "grpc"
    assert note["status_code"] == "0"
    assert note["lm"] == ""
    assert base64.b64decode(note["body"]) == b"hello there"
    assert queues.get_all("api", expect=1, timeout=0.5) == []
    quit_cleanly(ng)


def test_learning_mode_block_is_reported_not_enforced(nginx_factory, free_port, echo,
                                                      rabbitmq, queues):
    ng, gport = start(nginx_factory, free_port, echo, rabbitmq, extra="kwaf_lm_all on;")
    assert unary_status(gport, pb_string(b"<script>") + pb_string(b"alert(1)", 2)) == "OK"
    events = [record(m) for m in queues.get_all("api", expect=2)]
    assert sorted(e["rule_id"] for e in events) == ["61002", "61003"]
    notes = [json.loads(n) for n in queues.get_all("kwaf", expect=1)]
    assert len(notes) == 1 and notes[0]["lm"] == "7|8|9|10" and notes[0]["blocked"] == 1
    assert echo.calls == 1
    quit_cleanly(ng)


def test_unreadable_message_publishes_a_body_error_event(nginx_factory, free_port, echo,
                                                          rabbitmq, queues):
    """A message in an encoding the upstream cannot read either is refused
    and reported as a body error (kind 15) with the reason."""
    ng, gport = start(nginx_factory, free_port, echo, rabbitmq)
    message = pb_string(b"hello there")
    status = h2_call(gport, "/%s/Unary" % SERVICE, [b"\x01" + grpc_message(message)[1:]],
                     headers=[("grpc-encoding", "br")])[0]
    assert status == "403"
    events = [record(m) for m in queues.get_all("api", expect=1)]
    assert len(events) == 1
    assert events[0]["bt"] == "15"
    assert base64.b64decode(events[0]["description"]) == \
        b'gRPC message encoding "br" cannot be read'
    assert queues.get_all("kwaf", expect=1, timeout=0.5) == []
    assert echo.calls == 0
    quit_cleanly(ng)
