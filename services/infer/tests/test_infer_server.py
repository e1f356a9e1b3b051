"""infer_server_run as a process on loopback, with the trained model and the
launcher's Manager queues, answering engine-shaped requests."""
import json
import multiprocessing
import os
import queue
import socket
import sys
import time

import pytest

import infer
from infer_helpers import b64, engine_request, free_port, wait_listening

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "services", "launcher"))
import launcher  # noqa: E402

FORK = multiprocessing.get_context("fork")




def exchange(port, payload, timeout=10.0):
    """Like the engine: one connection, the whole object, no half-close,
    then read to the end of the stream."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(payload if isinstance(payload, bytes) else
                  json.dumps(payload, separators=(",", ":")).encode())
        data = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                return data
            data += chunk


def _serve(timeout, *args):
    infer.infer_response_timeout = timeout
    infer.infer_server_run(*args)


@pytest.fixture(scope="module")
def shared():
    sh = launcher.make_shared()
    yield sh
    sh.shutdown()


@pytest.fixture(scope="module")
def server(model_dir, shared):
    models_vh, rf, vect = launcher.load_models(model_dir, ["example.com", ".shop.test", "none.test"])
    assert models_vh == ["example.com", ".shop.test"]
    port = free_port()
    args = (shared.ns, "127.0.0.1", port, True, models_vh, rf, vect,
            ["example.com", ".shop.test", "*"], "http://mgmt/set_mt_data_uri", "", "", {},
            shared.q_mt, shared.q_ec, shared.q_log, True)
    p = FORK.Process(target=_serve, args=(1.0,) + args)
    p.start()
    wait_listening(port, p)
    yield port
    p.terminate()
    p.join(5)


def logs_until(q, needle, limit=5.0):
    seen = []
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            seen.append(q.get(timeout=0.1)["message"])
        except queue.Empty:
            continue
        if any(needle in m for m in seen):
            return seen
    raise AssertionError("no log line with {!r} in {}".format(needle, seen))


@pytest.mark.parametrize("rid,over,want", [
    ("e2e-clean", {}, {"request_id": "e2e-clean", "result": "0"}),
    ("e2e-sqli", {"args": b64("id=1' OR '1'='1' --")},
     {"request_id": "e2e-sqli", "result": "1", "mz": "ARGS"}),
    ("e2e-xss", {"vhost": "www.example.com", "body": b64("<script>alert(document.cookie)</script>"),
                 "method": "POST"},
     {"request_id": "e2e-xss", "result": "1", "mz": "BODY"}),
    ("e2e-shop", {"vhost": "a.shop.test", "url": b64("/../../etc/passwd")},
     {"request_id": "e2e-shop", "result": "1", "mz": "URL"}),
    # "*" matches but has no model: "no model"
    ("e2e-other", {"vhost": "other.org"}, {"request_id": "e2e-other", "result": "2"}),
    ("e2e-ws", {"request_type": "ws", "body": ""}, {"request_id": "e2e-ws", "result": "3"}),
    ("e2e-bad", {"cookie": "**not base64**"}, {"request_id": "e2e-bad", "result": "4"}),
])
def test_engine_requests(server, rid, over, want):
    data = exchange(server, engine_request(request_id=rid, **over))
    assert json.loads(data) == want


def test_empty_reply_for_request_without_id(server):
    req = engine_request()
    del req["request_id"]
    assert exchange(server, req) == b""


def test_children_log_through_the_manager_queue(server, shared):
    exchange(server, engine_request(request_id="e2e-log", mr=["ARGS:1003"]))
    seen = logs_until(shared.q_log, "Request e2e-log (example.com) received from Kestrova WAF (ARGS: 1003)")
    assert seen


def test_silent_peer_is_dropped(server, shared):
    t0 = time.monotonic()
    with socket.create_connection(("127.0.0.1", server), timeout=10) as c:
        assert c.recv(100) == b""  # the child gives up and closes
    assert time.monotonic() - t0 < 5
    logs_until(shared.q_log, "INFER: an error occurred while receiving request from Kestrova WAF: timed out")


def test_concurrent_connections_all_answered(server):
    socks = []
    for i in range(12):
        c = socket.create_connection(("127.0.0.1", server), timeout=10)
        c.sendall(json.dumps(engine_request(request_id="c{}".format(i))).encode())
        socks.append(c)
    for i, c in enumerate(socks):
        data = b""
        while True:
            chunk = c.recv(4096)
            if not chunk:
                break
            data += chunk
        c.close()
        assert json.loads(data) == {"request_id": "c{}".format(i), "result": "0"}


@pytest.mark.parametrize("n", [15, 17])
def test_wrong_argument_count_binds_nothing(n):
    port = free_port()
    args = [None] * n
    args[1:3] = ["127.0.0.1", port]
    with pytest.raises(TypeError):
        infer.infer_server_run(*args)
    s = socket.socket()
    s.bind(("127.0.0.1", port))
    s.close()


def test_server_settings_and_restart_on_same_port(shared):
    import core
    assert infer.Server.request_queue_size == core.cpu_cnt * 8
    assert infer.Server.max_children == core.cpu_cnt
    assert infer.Server.allow_reuse_address is True
    assert infer.Server.timeout == core.infer_response_timeout
    port = free_port()
    args = (shared.ns, "127.0.0.1", port, False, [], [], [], [], "u", "s", "a", {"h": 1},
            shared.q_mt, shared.q_ec, shared.q_log, False)
    for _ in range(2):
        # as the daemon does: start once the address can be bound (a child
        # of the previous server may still hold the listening socket)
        end = time.monotonic() + 5
        while not core.bind_socket("127.0.0.1", port, None, queue.Queue()):
            assert time.monotonic() < end
            time.sleep(0.02)
        p = FORK.Process(target=infer.infer_server_run, args=args)
        p.start()
        wait_listening(port, p)
        assert json.loads(exchange(port, engine_request())) == {"request_id": "r1", "result": "2"}
        p.terminate()
        p.join(5)
    srv = infer.Server(("127.0.0.1", 0), *args[:1], *args[3:])
    try:
        assert (srv.set_mt_data_url, srv.sys_proxy, srv.api_proxy, srv.headers) == ("u", "s", "a", {"h": 1})
    finally:
        srv.server_close()


@pytest.mark.parametrize("cpus,module,backlog", [
    (1, "infer", 8), (4, "infer", 32), (2, "botgate", 2048),
])
def test_backlog_and_children_follow_cpu_count(cpus, module, backlog):
    import subprocess
    env = dict(os.environ, KWAF_CPU_CNT=str(cpus),
               PYTHONPATH=os.pathsep.join([os.path.join(TOP, "build", "py"),
                                           os.path.join(TOP, "services", "core")]))
    out = subprocess.run(
        [sys.executable, "-c",
         "import {0}; print({0}.Server.request_queue_size, {0}.Server.max_children)".format(module)],
        env=env, capture_output=True, text=True, timeout=60, check=True).stdout.split()
    assert out == [str(backlog), str(cpus)]


def _serve_one_child(*args):
    infer.Server.max_children = 1
    infer.infer_server_run(*args)


def read_all(c):
    data = b""
    while True:
        chunk = c.recv(65536)
        if not chunk:
            return data
        data += chunk


def test_one_child_at_a_time(shared):
    port = free_port()
    args = (shared.ns, "127.0.0.1", port, False, [], [], [], [], "", "", "", {},
            shared.q_mt, shared.q_ec, shared.q_log, False)
    p = FORK.Process(target=_serve_one_child, args=args)
    p.start()
    try:
        wait_listening(port, p)
        time.sleep(0.2)  # let the probe's child end
        a = socket.create_connection(("127.0.0.1", port), timeout=10)
        time.sleep(0.1)  # a's child is forked before b arrives
        b = socket.create_connection(("127.0.0.1", port), timeout=10)
        b.sendall(json.dumps(engine_request(request_id="B")).encode())
        b.settimeout(0.5)
        with pytest.raises(socket.timeout):
            b.recv(100)  # waits in the backlog while a's child lives
        b.settimeout(10)
        a.sendall(json.dumps(engine_request(request_id="A")).encode())
        assert json.loads(read_all(a)) == {"request_id": "A", "result": "2"}
        assert json.loads(read_all(b)) == {"request_id": "B", "result": "2"}
        a.close()
        b.close()
    finally:
        p.terminate()
        p.join(5)
