"""Both gates in one nginx with events on, under HTTP requests, WebSocket
messages and gRPC calls at once: the worker's two broker connections are one
pair whichever module publishes, each socket watched once by the event loop
(no alert line), and every note and event reaches the broker. In either
order of loading the gates."""
import base64
import json
import os
import signal
import threading

import grpc
import pytest

from test_events_rabbitmq import broker_sockets, queues, worker_pid  # noqa: F401
from test_grpc_gate import MAIN, echo, gate_conf, pb_string  # noqa: F401
from test_ws_inspect import recorder  # noqa: F401
from grpc_upstream import EchoClient
from kwaf_harness import MODULES, wait_port
from ws_helpers import RawWsClient, frame, ws_location

HOST, WS, GRPC = MODULES
ORDERS = {"ws-first": (HOST, WS, GRPC), "grpc-first": (HOST, GRPC, WS)}

HTTP = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:61000" "SC:$SQL:8" "P:union select" "Z:ARGS|BODY";
    kwaf_rmq_host 127.0.0.1;
    kwaf_rmq_port {{rmqport}};
    kwaf_rmq_user {{rmquser}};
    kwaf_rmq_password {{rmqpass}};
    kwaf_events on;
    kwaf_ws_hosts *;
    kwaf_ws_memcached 127.0.0.1:{{mcport}};
"""

ROUNDS = 30          # clean requests, calls and messages of each kind
ATTACKS = 5          # blocked requests and calls of each kind
WS_CONNECTIONS = 2   # clean messages spread over these, then one attack


def http_traffic(ng, out):
    for i in range(ROUNDS):
        out.append(("http", ng.request("GET", "/shop?q=%d" % i)[0]))
    for i in range(ATTACKS):
        out.append(("http-attack", ng.request("GET", "/shop?q=%d%%20union%%20select" % i)[0]))


def grpc_status(client, message):
    try:
        client.unary(message, timeout=10)
        return "OK"
    except grpc.RpcError as e:
        return e.code().name


def grpc_traffic(gport, out):
    # one long channel, and channels that close after a call or two
    client = EchoClient(gport)
    try:
        for i in range(ROUNDS):
            out.append(("grpc", grpc_status(client, pb_string(b"hello %d" % i))))
            if i % 10 == 9:
                short = EchoClient(gport)
                out.append(("grpc-attack", grpc_status(short, pb_string(b"1 union select 2"))))
                short.close()
        for _ in range(ATTACKS - ROUNDS // 10):
            out.append(("grpc-attack", grpc_status(client, pb_string(b"x union select y"))))
    finally:
        client.close()


def ws_traffic(port, out):
    per = ROUNDS // WS_CONNECTIONS
    for k in range(WS_CONNECTIONS):
        c = RawWsClient(port, "/ws/")
        for i in range(per):
            c.send(frame(b"message %d.%d" % (k, i)))
            got = c.messages(1)
            out.append(("ws", got == ["message %d.%d" % (k, i)]))
        c.sock.close()
    c = RawWsClient(port, "/ws/")
    c.send(frame(b"then union select"))
    c.messages(1)
    out.append(("ws-attack", c.closed))
    c.sock.close()


@pytest.mark.parametrize("order", list(ORDERS))
def test_mixed_traffic_publishes_everything_without_alerts(nginx_factory, free_port, upstream,
                                                            echo, recorder, memcached,
                                                            rabbitmq, queues, order):
    gport = free_port()
    ng = nginx_factory(
        http=HTTP + gate_conf("kwaf_grpc_pass grpc://127.0.0.1:%d;" % echo.port),
        server="location / { proxy_pass {{upstream}}; }\n" + ws_location(),
        main=MAIN, modules=ORDERS[order],
        values={"gport": gport, "rmqport": rabbitmq.port, "rmquser": rabbitmq.user,
                "rmqpass": rabbitmq.password, "mcport": memcached.port,
                "wsport": recorder.port})
    wait_port(gport)

    out = []
    runs = [threading.Thread(target=http_traffic, args=(ng, out)),
            threading.Thread(target=grpc_traffic, args=(gport, out)),
            threading.Thread(target=ws_traffic, args=(ng.port, out))]
    for t in runs:
        t.start()
    for t in runs:
        t.join(120)
    seen = {}
    for kind, result in out:
        seen.setdefault(kind, []).append(result)
    assert seen == {"http": [200] * ROUNDS, "http-attack": [403] * ATTACKS,
                    "grpc": ["OK"] * ROUNDS, "grpc-attack": ["PERMISSION_DENIED"] * ATTACKS,
                    "ws": [True] * ROUNDS, "ws-attack": [1008]}

    # every module publishes on the worker's one pair of connections
    assert broker_sockets(worker_pid(ng), rabbitmq.port) == 2

    # a WebSocket upgrade request's own note comes when its connection ends
    want_notes = {"generic": ROUNDS + WS_CONNECTIONS + 1, "grpc": ROUNDS, "ws": ROUNDS}
    notes = [json.loads(m) for m in queues.get_all("kwaf", expect=sum(want_notes.values()))]
    kinds = {}
    for n in notes:
        kinds[n["request_type"]] = kinds.get(n["request_type"], 0) + 1
    assert kinds == want_notes
    events = [json.loads(m) for m in queues.get_all("api", expect=2 * ATTACKS + 1)]
    assert {e["rule_id"] for e in events} == {"61000"}
    types = sorted(base64.b64decode(e["request_type"]) for e in events)
    assert types == sorted([b"generic"] * ATTACKS + [b"grpc"] * ATTACKS + [b"ws"])

    # a graceful exit closes both connections; nothing at alert level or worse
    os.killpg(ng.proc.pid, signal.SIGQUIT)
    ng.proc.wait(15)
    bad = ng.log_lines(r"\[(alert|crit|emerg)\]|epoll_ctl|exited on signal")
    assert not bad, bad[:5]
