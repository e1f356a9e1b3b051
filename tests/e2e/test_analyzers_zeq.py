"""The machine-learning (zeq) exchange through nginx with scripted peers:
the request JSON the engine writes, each kind of reply and how it ends."""
import base64
import json
import re
import time

import pytest

from analyzer_peers import ScriptedPeer, refused_port, timed, zeq_json, zeq_reply

PROXY = "location / { proxy_pass {{upstream}}; }"

HTTP = """
    kwaf on;
    kwaf_zeq_score 0;
    kwaf_zeq_addr {{zeq}};
    kwaf_ext_timeout %(timeout)s;
"""


def start(nginx_factory, peer_addr, timeout="50s", extra="", server=PROXY, log_level="info"):
    return nginx_factory(http=HTTP % {"timeout": timeout} + extra, server=server,
                         values={"zeq": peer_addr}, log_level=log_level)


@pytest.fixture
def peers():
    made = []

    def make(script, until="json"):
        p = ScriptedPeer(script, until)
        made.append(p)
        return p
    yield make
    for p in made:
        p.stop()


def test_pass_reply_lets_the_request_through(nginx_factory, upstream, peers):
    peer = peers(zeq_reply("0"))
    ng = start(nginx_factory, peer.addr)
    status, _, _ = ng.request("GET", "/shop?q=1", headers={"User-Agent": "ua/1"})
    assert status == 200
    assert peer.count() == 1
    req = zeq_json(peer.seen[0])
    assert req["request_type"] == "generic"
    assert req["method"] == "GET"
    assert base64.b64decode(req["url"]) == b"/shop"
    assert base64.b64decode(req["args"]) == b"q=1"
    assert base64.b64decode(req["ua"]) == b"ua/1"
    assert ng.log_lines(r"has been unblocked by Kestrova AI ZEQ")


@pytest.mark.parametrize("result, mz, status, line", [
    ("1", "URL|$HEADERS_VAR:X-Token|User-Agent", 403,
     r"Kestrova WAF: the request [0-9a-f]{32} has been blocked by Kestrova AI ZEQ in "
     r"URL\|X-Token\|User-Agent"),
    ("4", None, 403,
     r"response code 4 \(error\) received from Kestrova AI ZEQ during processing the request "
     r"[0-9a-f]{32}, request blocked"),
    ("2", None, 200, r"response code 2 \(no models\) received from Kestrova AI ZEQ"),
    ("3", None, 200, r"response code 3 \(error\) received from Kestrova AI ZEQ"),
])
def test_final_replies(nginx_factory, upstream, peers, result, mz, status, line):
    peer = peers(zeq_reply(result, mz))
    ng = start(nginx_factory, peer.addr)
    got, _, _ = ng.request("GET", "/item")
    assert got == status
    assert peer.count() == 1                      # a usable reply is never repeated
    assert ng.log_lines(line)
    assert len(upstream.requests) == (1 if status == 200 else 0)


def test_wrong_request_id_blocks_without_repeating(nginx_factory, upstream, peers):
    peer = peers(zeq_reply("0", rid="0123456789abcdef0123456789abcdef"))
    ng = start(nginx_factory, peer.addr)
    status, _, _ = ng.request("GET", "/")
    assert status == 403
    assert peer.count() == 1
    sent = zeq_json(peer.seen[0])["request_id"]
    assert ng.log_lines(r"invalid request ID received from Kestrova AI ZEQ \(sent: %s, "
                        r"received: 0123456789abcdef0123456789abcdef\)" % sent)


def _garbage(data):
    return b"\x00not json at all"


def _result7(data):
    return json.dumps({"request_id": zeq_json(data)["request_id"], "result": "7"}).encode()


def _empty(data):
    return b""


def _oversized(data):
    rid = zeq_json(data)["request_id"]
    return json.dumps({"request_id": rid, "result": "0", "pad": "x" * 70000}).encode()


@pytest.mark.parametrize("script", [_garbage, _result7, _empty, _oversized],
                         ids=["garbage", "result-7", "empty", "oversized"])
def test_unusable_replies_are_repeated_up_to_the_limit(nginx_factory, upstream, peers, script):
    peer = peers(script)
    ng = start(nginx_factory, peer.addr, extra="kwaf_test_zeq_max_send_count 3;")
    (status, _, _), took = timed(lambda: ng.request("GET", "/", timeout=20))
    assert status == 403
    assert peer.count() == 3
    assert 1.8 < took < 8                          # two one-second waits between attempts
    rid = zeq_json(peer.seen[0])["request_id"]
    assert all(zeq_json(s)["request_id"] == rid for s in peer.seen)
    assert ng.log_lines(r"Kestrova WAF: the request %s has been blocked because timeout "
                        r"occurred while sending request to Kestrova AI ZEQ" % rid)
    assert upstream.requests == []


def test_oversized_reply_is_logged_and_ends(nginx_factory, upstream, peers):
    peer = peers(_oversized)
    ng = start(nginx_factory, peer.addr, extra="kwaf_test_zeq_max_send_count 1;")
    status, _, _ = ng.request("GET", "/", timeout=20)
    assert status == 403
    assert ng.log_lines(r"an error occurred while reading from the socket \(request "
                        r"[0-9a-f]{32} disappeared\)")
    assert ng.log_lines(r"from Kestrova AI ZEQ \(max attempts reached\)")


def test_silent_analyzer_ends_at_the_reply_timer(nginx_factory, upstream, peers):
    peer = peers(lambda data: None)
    ng = start(nginx_factory, peer.addr, timeout="1s")
    (status, _, _), took = timed(lambda: ng.request("GET", "/", timeout=20))
    assert status == 403
    assert 0.9 < took < 5
    assert peer.count() == 1
    assert ng.log_lines(r"the request [0-9a-f]{32} has been blocked because timeout occurred "
                        r"while waiting response from Kestrova AI ZEQ")


def test_refusing_analyzer_ends_after_the_limit(nginx_factory, upstream):
    port = refused_port()
    ng = start(nginx_factory, "127.0.0.1:%d" % port, extra="kwaf_test_zeq_max_send_count 2;")
    (status, _, _), took = timed(lambda: ng.request("GET", "/", timeout=20))
    assert status == 403
    assert 2.5 < took < 8                          # one 3000 ms wait after a refused connect
    assert ng.log_lines(r"Kestrova WAF: unable to connect to Kestrova AI ZEQ while processing "
                        r"request [0-9a-f]{32} \(The target address was not listening for "
                        r"connections or refused the connection request\)")
    assert ng.log_lines(r"has been blocked because timeout occurred while sending request to "
                        r"Kestrova AI ZEQ")


def test_request_json_is_valid_whatever_the_client_sends(nginx_factory, upstream, peers):
    peer = peers(zeq_reply("0"))
    ng = start(nginx_factory, peer.addr)
    # nginx takes quotes in a host name; header values may hold anything printable
    status, _, _ = ng.request("GET", "/x?a=%22%5C", headers={
        "Host": 'we"ird', "X-Q": 'v"\\', "Cookie": "c=1"})
    assert status == 200
    req = zeq_json(peer.seen[0])                   # raises on invalid JSON
    assert req["vhost"] == 'we"ird'
    assert base64.b64decode(req["cookie"]) == b"c=1"
    assert b'X-Q: v"\\' in base64.b64decode(req["other_headers"])
    assert base64.b64decode(req["args"]) == b"a=%22%5C"
    assert req["blocked"] == 0


def test_uninspected_location_is_not_stalled_by_a_silent_analyzer(nginx_factory, upstream,
                                                                   peers):
    import threading
    peer = peers(lambda data: None)
    ng = start(nginx_factory, peer.addr, timeout="6s",
               server=PROXY + ' location /plain { return 200 "plain"; }')
    held = []
    threads = [threading.Thread(target=lambda: held.append(ng.request("GET", "/", timeout=20)))
               for _ in range(3)]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 5
    while peer.count() < 3 and time.monotonic() < deadline:
        time.sleep(0.02)
    assert peer.count() == 3                       # three requests wait on the analyzer
    took = []
    for _ in range(30):
        (status, _, body), t = timed(lambda: ng.request("GET", "/plain"))
        assert status == 200 and body == b"plain"
        took.append(t)
    assert max(took) < 0.25, took
    assert not held                                # the inspected ones are still waiting
    for t in threads:
        t.join()
    assert [h[0] for h in held] == [403, 403, 403]


def test_client_leaving_closes_the_analyzer_connection_once(nginx_factory, upstream, peers):
    import socket
    peer = peers(lambda data: None)
    ng = start(nginx_factory, peer.addr, server=PROXY + ' location /plain { return 200 "p"; }')
    for _ in range(3):
        before = len(peer.held)
        c = socket.create_connection(("127.0.0.1", ng.port))
        c.sendall(b"GET / HTTP/1.1\r\nHost: a\r\n\r\n")
        deadline = time.monotonic() + 5
        while len(peer.held) == before and time.monotonic() < deadline:
            time.sleep(0.02)
        assert len(peer.held) == before + 1
        c.close()
        held = peer.held[-1]
        held.settimeout(5)
        assert held.recv(10) == b""              # the request's cleanup closed it
    assert ng.request("GET", "/plain")[0] == 200
    assert not ng.log_lines(r"\[alert\]|\[emerg\]|signal \d+")


def test_connect_that_never_completes_ends_at_the_connect_timer(nginx_factory, upstream):
    import socket
    # a listener whose accept queue is full: new connects stay pending
    lst = socket.socket()
    lst.bind(("127.0.0.1", 0))
    lst.listen(0)
    port = lst.getsockname()[1]
    fillers = []
    for _ in range(4):
        c = socket.socket()
        c.setblocking(False)
        c.connect_ex(("127.0.0.1", port))
        fillers.append(c)
    time.sleep(0.2)
    try:
        ng = start(nginx_factory, "127.0.0.1:%d" % port, extra="kwaf_test_zeq_max_send_count 1;",
                   server=PROXY + ' location /plain { return 200 "p"; }')
        import threading
        out = []
        t = threading.Thread(target=lambda: out.append(timed(lambda: ng.request("GET", "/",
                                                                                timeout=20))))
        t.start()
        time.sleep(0.5)
        (status, _, _), took = timed(lambda: ng.request("GET", "/plain"))
        assert status == 200 and took < 0.25          # the pending connect blocks nobody
        t.join()
        (status, _, _), took = out[0]
        assert status == 403
        assert 2.8 < took < 6
        assert ng.log_lines(r"unable to connect to Kestrova AI ZEQ while processing request "
                            r"[0-9a-f]{32} \(The attempt to connect timed out before a "
                            r"connection was made\)")
    finally:
        for c in fillers:
            c.close()
        lst.close()


def test_shutdown_ends_retries_at_once(nginx_factory, upstream, peers):
    import signal
    import threading
    peer = peers(_garbage)
    ng = start(nginx_factory, peer.addr)             # the default limit of 10 attempts
    out = []
    t = threading.Thread(target=lambda: out.append(timed(lambda: ng.request("GET", "/",
                                                                            timeout=20))))
    t.start()
    deadline = time.monotonic() + 5
    while peer.count() < 1 and time.monotonic() < deadline:
        time.sleep(0.01)
    time.sleep(0.1)
    ng.proc.send_signal(signal.SIGQUIT)               # graceful shutdown
    t.join(10)
    (status, _, _), took = out[0]
    assert status == 403
    assert took < 3
    assert peer.count() <= 2
    assert ng.log_lines(r"has been blocked because timeout occurred while sending request to "
                        r"Kestrova AI ZEQ")
