"""WebSocket messages handed to the machine-learning inspection server: the
real `infer` server with a small trained model, a real WebSocket server and
client. A message waits for its verdict before the upstream sees it; an
attack closes the connection with 1008; later messages wait behind an
earlier one and arrive in order; a silent analyzer ends the connection."""
import multiprocessing
import os
import socket
import sys
import threading
import time

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

from kwaf_harness import TOP, free_port, wait_port
from ws_helpers import WS_LOCATION as LOCATION
from ws_helpers import Recorder

sys.path.insert(0, os.path.join(TOP, "services", "launcher"))
sys.path.insert(0, os.path.join(TOP, "services", "infer"))
import infer  # noqa: E402
import launcher  # noqa: E402
import train_model  # noqa: E402

FORK = multiprocessing.get_context("fork")
VHOST = "127.0.0.1"

# Messages reach the analyzer through their score (every test message holds
# an "e"); the upgrade request scores nothing and is not sent, so its random
# Sec-WebSocket-Key never meets the model.
RULES = """
    kwaf on;
    kwaf_ws_hosts *;
    kwaf_zeq_score 4;
    kwaf_total_block_score 100;
    kwaf_rule_block_score 100;
    kwaf_rl "ID:50030" "SC:$SQL:4" "P:e" "Z:BODY";
    kwaf_zeq_addr 127.0.0.1:{{zeqport}};
    kwaf_ws_memcached 127.0.0.1:{{mcport}};
"""

ATTACK = "' UNION SELECT password FROM users --"
CLEAN = ["Hello, I would like to know more about your pricing.",
         "Thanks for the quick delivery!", "q=running+shoes", "page=2&sort=price"]


@pytest.fixture(autouse=True)
def fixed_handshake_key(monkeypatch):
    """The upgrade request must score nothing here; a random
    Sec-WebSocket-Key now and then decodes to text the header re-inspection
    sends to the analyzer, so every handshake uses the key of RFC 6455."""
    import websockets.client
    monkeypatch.setattr(websockets.client, "generate_key", lambda: "dGhlIHNhbXBsZSBub25jZQ==")


@pytest.fixture(scope="module")
def infer_port(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("models"))
    train_model.train(d, [VHOST])
    shared = launcher.make_shared()
    models_vh, rf, vect = launcher.load_models(d, [VHOST])
    port = free_port()
    args = (shared.ns, "127.0.0.1", port, True, models_vh, rf, vect, [VHOST],
            "http://mgmt/set_mt_data_uri", "", "", {}, shared.q_mt, shared.q_ec, shared.q_log,
            False)
    p = FORK.Process(target=infer.infer_server_run, args=args)
    p.start()
    wait_port(port, timeout=20)
    yield port
    p.terminate()
    p.join(5)
    shared.shutdown()


class SlowAnalyzer:
    """A zeq peer that holds each reply until released, then answers pass;
    the real server's reply format, delayed so ordering can be watched."""

    def __init__(self, real_port, mute=False):
        self.real = real_port
        self.mute = mute  # never answers
        self.gate = threading.Event()
        self.seen = 0
        self.lock = threading.Lock()
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(c,), daemon=True).start()

    def _serve(self, c):
        data = b""
        while not data.rstrip().endswith(b"}"):
            chunk = c.recv(65536)
            if not chunk:
                break
            data += chunk
        with self.lock:
            self.seen += 1
        self.gate.wait(20)
        if self.mute:
            c.close()
            return
        with socket.create_connection(("127.0.0.1", self.real)) as s:
            s.sendall(data)
            reply = b""
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                reply += chunk
        c.sendall(reply)
        c.close()

    def stop(self):
        self.gate.set()
        self.sock.close()


@pytest.fixture
def recorder():
    rec = Recorder()
    yield rec
    rec.stop()


def gate_conf(nginx_factory, recorder, memcached, zeq_port, http=""):
    return nginx_factory(http=RULES + http, server=LOCATION % "",
                         values={"wsport": recorder.port, "mcport": memcached.port,
                                 "zeqport": zeq_port})


def url(ng):
    return "ws://%s:%d/ws/echo" % (VHOST, ng.port)


def test_clean_messages_reach_the_server_after_the_verdict(nginx_factory, recorder, memcached,
                                                           infer_port):
    ng = gate_conf(nginx_factory, recorder, memcached, infer_port)
    with connect(url(ng), compression=None) as ws:
        for text in CLEAN:
            ws.send(text)
            assert ws.recv(timeout=15) == text
    assert recorder.got == CLEAN
    # each message went to the analyzer and was let through by it
    assert len(ng.wait_log(r"has been unblocked by Kestrova AI ZEQ", count=len(CLEAN),
                           timeout=10)) == len(CLEAN)


def test_attack_message_closes_with_1008_and_never_reaches_the_server(nginx_factory, recorder,
                                                                       memcached, infer_port):
    ng = gate_conf(nginx_factory, recorder, memcached, infer_port)
    with connect(url(ng), compression=None) as ws:
        ws.send(CLEAN[0])
        assert ws.recv(timeout=15) == CLEAN[0]
        ws.send(ATTACK)
        with pytest.raises(ConnectionClosed) as info:
            ws.recv(timeout=15)
    rcvd = info.value.rcvd
    assert rcvd is not None and rcvd.code == 1008
    assert ng.wait_log(r"has been blocked by Kestrova AI ZEQ in BODY", timeout=10)
    time.sleep(0.3)
    assert recorder.got == [CLEAN[0]]


def test_waiting_messages_keep_their_order(nginx_factory, recorder, memcached, infer_port):
    slow = SlowAnalyzer(infer_port)
    try:
        ng = gate_conf(nginx_factory, recorder, memcached, slow.port)
        with connect(url(ng), compression=None) as ws:
            for text in CLEAN:
                ws.send(text)
            ws.ping()
            # nothing reaches the server while the verdicts are held back
            time.sleep(0.5)
            assert recorder.got == []
            slow.gate.set()
            got = [ws.recv(timeout=15) for _ in CLEAN]
        assert got == CLEAN
        assert recorder.got == CLEAN
    finally:
        slow.stop()


def test_refusing_analyzer_blocks_after_ten_attempts(nginx_factory, recorder, memcached,
                                                     infer_port):
    # nothing listens on the analyzer's port: a retry every 3 s, ten in all
    ng = gate_conf(nginx_factory, recorder, memcached, free_port())
    with connect(url(ng), compression=None) as ws:
        ws.send(CLEAN[0])
        start = time.monotonic()
        with pytest.raises(ConnectionClosed) as info:
            ws.recv(timeout=45)
        spent = time.monotonic() - start
    rcvd = info.value.rcvd
    assert rcvd is not None and rcvd.code == 1008
    assert 25 <= spent <= 40, spent
    assert ng.wait_log(r"Kestrova WAF: the request \w+ has been blocked because timeout "
                       r"occurred while waiting response from Kestrova AI ZEQ")
    assert ng.log_lines(r"unable to connect to Kestrova AI ZEQ while processing request")
    assert recorder.got == []


def test_attack_in_a_burst_stops_everything_behind_it(nginx_factory, recorder, memcached,
                                                      infer_port):
    ng = gate_conf(nginx_factory, recorder, memcached, infer_port)
    with connect(url(ng), compression=None) as ws:
        ws.send(CLEAN[0])
        ws.send(ATTACK)
        ws.send(CLEAN[1])
        echoed = []
        with pytest.raises(ConnectionClosed) as info:
            while True:
                echoed.append(ws.recv(timeout=15))
    assert info.value.rcvd is not None and info.value.rcvd.code == 1008
    # The three verdicts come in any order: the first message reaches the
    # server only when its pass came before the attack's block (and its echo
    # may still lose the race against the close). Nothing behind the attack
    # ever does.
    time.sleep(0.3)
    assert recorder.got in ([], [CLEAN[0]])
    assert echoed in ([], [CLEAN[0]])
    if echoed:
        assert recorder.got == [CLEAN[0]]


def test_silent_analyzer_closes_when_the_reply_time_is_up(nginx_factory, recorder, memcached,
                                                          infer_port):
    peer = SlowAnalyzer(infer_port, mute=True)
    try:
        ng = gate_conf(nginx_factory, recorder, memcached, peer.port,
                       http="kwaf_ext_timeout 1500ms;")
        with connect(url(ng), compression=None) as ws:
            ws.send(CLEAN[0])
            start = time.monotonic()
            with pytest.raises(ConnectionClosed) as info:
                ws.recv(timeout=15)
            spent = time.monotonic() - start
        assert info.value.rcvd is not None and info.value.rcvd.code == 1008
        assert 1.0 <= spent <= 6, spent
        assert ng.wait_log(r"has been blocked because timeout occurred while waiting response "
                           r"from Kestrova AI ZEQ")
        assert recorder.got == []
    finally:
        peer.stop()


def test_past_one_hundred_waiting_a_message_is_decided_by_the_rules(nginx_factory, recorder,
                                                                     memcached, infer_port):
    slow = SlowAnalyzer(infer_port)
    try:
        ng = gate_conf(nginx_factory, recorder, memcached, slow.port)
        texts = ["e%03d" % i for i in range(101)]
        with connect(url(ng), compression=None) as ws:
            for t in texts:
                ws.send(t)
            assert ng.wait_log(r"Kestrova WAF: too much messages waiting for Kestrova AI ZEQ "
                               r"response for request \w+", timeout=10)
            # the last one needs no verdict, but it stays behind the waiting ones
            time.sleep(0.3)
            assert recorder.got == []
            slow.gate.set()
            got = [ws.recv(timeout=30) for _ in texts]
        assert got == texts
        assert recorder.got == texts
        assert len(ng.log_lines(r"too much messages waiting for Kestrova AI ZEQ")) == 1
    finally:
        slow.stop()


def test_scored_message_is_logged_before_it_goes_to_the_analyzer(nginx_factory, recorder,
                                                                  memcached, infer_port):
    ng = gate_conf(nginx_factory, recorder, memcached, infer_port,
                   http='kwaf_rl "ID:50020" "SC:$SQL:4" "P:pricing" "Z:BODY";')
    with connect(url(ng), compression=None) as ws:
        ws.send(CLEAN[0])  # holds "pricing": scored, not blocked
        assert ws.recv(timeout=15) == CLEAN[0]
    assert ng.wait_log(r"Kestrova WAF: the request \w+ contains rule ID 50020 in zone BODY "
                       r"and will be sent to Kestrova AI ZEQ")
    assert recorder.got == [CLEAN[0]]
