"""botgate_server_run as a process on loopback with the launcher's queues."""
import json
import multiprocessing
import os
import queue
import socket
import sys

import pytest

import botgate
from botgate_helpers import BOT_FP, bg_request, free_port, wait_listening

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", ".."))
sys.path.insert(0, os.path.join(TOP, "services", "launcher"))
import launcher  # noqa: E402

FORK = multiprocessing.get_context("fork")


def start(shared, sender):
    port = free_port()
    p = FORK.Process(target=botgate.botgate_server_run,
                     args=("127.0.0.1", port, sender, shared.q_botgate, shared.q_ec, shared.q_log))
    p.start()
    wait_listening(port, p)
    return p, port


def exchange(port, payload):
    with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
        c.sendall(json.dumps(payload).encode())
        data = b""
        while True:
            chunk = c.recv(4096)
            if not chunk:
                return json.loads(data)
            data += chunk


@pytest.fixture(scope="module")
def shared():
    sh = launcher.make_shared()
    yield sh
    sh.shutdown()


@pytest.mark.parametrize("sender", [True, False])
def test_success_and_fail_replies(shared, sender):
    p, port = start(shared, sender)
    try:
        ok = exchange(port, bg_request(request_id="s1", ip="198.51.100.4"))
        bad = exchange(port, bg_request(request_id="s2", ip="198.51.100.5", data=BOT_FP))
        err = exchange(port, {"request_id": "s3"})
    finally:
        p.terminate()
        p.join(5)
    assert ok == {"request_id": "s1", "ip": "198.51.100.4", "status": "success"}
    assert bad == {"request_id": "s2", "ip": "198.51.100.5", "status": "fail"}
    assert err == {"status": "error"}
    entries = []
    while True:
        try:
            entries.append(shared.q_botgate.get(timeout=0.3))
        except queue.Empty:
            break
    if sender:
        assert sorted(e[0] for e in entries) == ["198.51.100.4", "198.51.100.5"]
    else:
        assert entries == []
    msgs = []
    while True:
        try:
            msgs.append(shared.q_log.get(timeout=0.3)["message"])
        except queue.Empty:
            break
    assert "Botgate: validation failed for IP 198.51.100.5" in msgs


@pytest.mark.parametrize("n", [5, 7])
def test_wrong_argument_count(n):
    with pytest.raises(TypeError):
        botgate.botgate_server_run(*(["127.0.0.1", free_port()] + [None] * (n - 2)))


def test_server_settings():
    import core
    assert botgate.Server.request_queue_size == core.cpu_cnt * 1024
    assert botgate.Server.max_children == core.cpu_cnt
    assert botgate.Server.timeout == core.botgate_response_timeout
    assert botgate.Server.allow_reuse_address is True
