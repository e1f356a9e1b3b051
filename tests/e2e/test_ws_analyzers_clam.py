"""WebSocket messages scanned by a real clamd (directly, or through a real
ICAP service) before they reach the server: a clean message is relayed once
the scanner said so, a message carrying the test signature closes the
connection with 1008 and never reaches the server, and a message handed to
clamd and to the machine-learning server goes only when both let it pass."""
import time

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

from kwaf_harness import EICAR, EICAR_THREAT
from test_ws_analyzers_zeq import CLEAN, SlowAnalyzer, gate_conf, infer_port, url  # noqa: F401
from ws_helpers import Recorder

CLAM = "kwaf_clam_addr 127.0.0.1:{{clamport}}; kwaf_clam_timeout 5s;"


@pytest.fixture
def recorder():
    rec = Recorder()
    yield rec
    rec.stop()


def clam_gate(nginx_factory, recorder, memcached, clamd, zeq_port, zeq=False, av=CLAM,
              icap_port=0):
    # with `zeq`, every message (each holds an "e") also scores its way to
    # the machine-learning analyzer
    return nginx_factory(
        http="""
            kwaf on;
            kwaf_ws_hosts *;
            kwaf_zeq_score %d;
            kwaf_total_block_score 100;
            kwaf_rule_block_score 100;
            kwaf_rl "ID:50030" "SC:$SQL:4" "P:e" "Z:BODY";
            kwaf_zeq_addr 127.0.0.1:{{zeqport}};
            kwaf_ws_memcached 127.0.0.1:{{mcport}};
        """ % (4 if zeq else 1000) + av,
        server="""
        location /ws/ {
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection "upgrade";
            kwaf_ws_proxy_pass http://127.0.0.1:{{wsport}};
        }""",
        values={"wsport": recorder.port, "mcport": memcached.port, "zeqport": zeq_port,
                "clamport": clamd.port, "icapport": icap_port})


def test_clean_messages_pass_after_the_scan_and_a_signature_closes(nginx_factory, recorder,
                                                                    memcached, clamd,
                                                                    infer_port):
    ng = clam_gate(nginx_factory, recorder, memcached, clamd, infer_port)
    with connect(url(ng), compression=None, max_size=None) as ws:
        for text in CLEAN[:2]:
            ws.send(text)
            assert ws.recv(timeout=15) == text
        assert len(ng.wait_log(r"sent to ClamAV for processing", count=2)) >= 2
        ws.send(b"hello " + EICAR + b" world")
        with pytest.raises(ConnectionClosed) as info:
            ws.recv(timeout=15)
    assert info.value.rcvd is not None and info.value.rcvd.code == 1008
    assert ng.wait_log(EICAR_THREAT.replace(".", r"\."), timeout=10)
    time.sleep(0.3)
    assert recorder.got == CLEAN[:2]


def test_clean_scan_waits_for_the_analyzer_verdict_too(nginx_factory, recorder, memcached,
                                                       clamd, infer_port):
    slow = SlowAnalyzer(infer_port)
    try:
        ng = clam_gate(nginx_factory, recorder, memcached, clamd, slow.port, zeq=True)
        with connect(url(ng), compression=None) as ws:
            ws.send(CLEAN[0])
            # clamd has answered clean, the machine-learning verdict is held back
            assert ng.wait_log(r"sent to ClamAV for processing")
            time.sleep(0.8)
            assert recorder.got == []
            slow.gate.set()
            assert ws.recv(timeout=15) == CLEAN[0]
        assert recorder.got == [CLEAN[0]]
    finally:
        slow.stop()


ICAP = "kwaf_icap_addr 127.0.0.1:{{icapport}}; kwaf_icap_service /avscan;"


def test_icap_scan_relays_clean_messages_and_closes_on_a_signature(nginx_factory, recorder,
                                                                   memcached, clamd, icap,
                                                                   infer_port):
    ng = clam_gate(nginx_factory, recorder, memcached, clamd, infer_port, av=ICAP,
                   icap_port=icap.port)
    with connect(url(ng), compression=None, max_size=None) as ws:
        ws.send(CLEAN[0])
        assert ws.recv(timeout=15) == CLEAN[0]
        big = "clean text " * 300  # past the preview: the rest follows the 100 Continue
        ws.send(big)
        assert ws.recv(timeout=15) == big
        assert ng.wait_log(r"has not been blocked by ICAP AV interface", count=2)
        ws.send(b"hello " + EICAR + b" world")
        with pytest.raises(ConnectionClosed) as info:
            ws.recv(timeout=15)
    assert info.value.rcvd is not None and info.value.rcvd.code == 1008
    assert ng.wait_log(r"has been blocked by ICAP AV interface", timeout=10)
    time.sleep(0.3)
    assert recorder.got == [CLEAN[0], big]


@pytest.mark.parametrize("lm", [False, True], ids=["blocks", "learning-mode-relays"])
def test_silent_clamd_blocks_or_relays_in_learning_mode(nginx_factory, recorder, memcached,
                                                        clamd, infer_port, lm):
    from test_av_exchanges import ClamPeer
    silent = ClamPeer(lambda data: None)
    try:
        ng = clam_gate(nginx_factory, recorder, memcached, clamd, infer_port,
                       av="kwaf_clam_addr %s; kwaf_clam_timeout 500ms;%s"
                       % (silent.addr, " kwaf_lm_all on;" if lm else ""))
        with connect(url(ng), compression=None) as ws:
            ws.send(CLEAN[0])
            if lm:
                assert ws.recv(timeout=15) == CLEAN[0]
            else:
                with pytest.raises(ConnectionClosed) as info:
                    ws.recv(timeout=15)
                assert info.value.rcvd is not None and info.value.rcvd.code == 1008
        assert ng.wait_log(r"because timeout occurred while waiting response from ClamAV")
        time.sleep(0.3)
        assert recorder.got == ([CLEAN[0]] if lm else [])
    finally:
        silent.stop()
