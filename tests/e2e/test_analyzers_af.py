"""The API-firewall exchange through nginx with scripted peers: the check
request on the wire, each reply status and how unusable or missing replies
end."""
import hashlib
import json
import re

import pytest

from analyzer_peers import ScriptedPeer, refused_port, timed

PROXY = "location / { proxy_pass {{upstream}}; }"
HOST = "shop.test"
KEY_MD5 = hashlib.md5(HOST.encode()).hexdigest()

HTTP = """
    kwaf on;
    kwaf_zeq_score 1000;
    kwaf_zeq_addr 127.0.0.1:{{refused}};
    kwaf_af_addr {{af}};
    kwaf_openapi %s /api;
    kwaf_ext_timeout %%(timeout)s;
""" % HOST


def start(nginx_factory, af_addr, timeout="50s", extra=""):
    return nginx_factory(http=HTTP % {"timeout": timeout} + extra, server=PROXY,
                         values={"af": af_addr, "refused": refused_port()})


@pytest.fixture
def peers():
    made = []

    def make(script):
        p = ScriptedPeer(script, until="http")
        made.append(p)
        return p
    yield make
    for p in made:
        p.stop()


def sent_id(data):
    m = re.search(rb"\r\nx-kwaf-oa-request-id: ([^\r]*)\r\n", data)
    return m.group(1).decode() if m else ""


def answer(status, body=b"", rid=True, reason=b"X"):
    def script(data):
        head = b"HTTP/1.1 %d %s\r\ncontent-type: application/json\r\n" % (status, reason)
        if rid:
            head += b"x-kwaf-oa-request-id: " + (rid if isinstance(rid, bytes)
                                                 else sent_id(data).encode()) + b"\r\n"
        return head + b"content-length: %d\r\n\r\n" % len(body) + body
    return script


def get(ng, path, method="GET", body=None, headers=None, timeout=10):
    h = {"Host": HOST}
    h.update(headers or {})
    return ng.request(method, path, body=body, headers=h, timeout=timeout)


def test_conforming_request_passes_and_the_check_is_well_formed(nginx_factory, upstream, peers):
    peer = peers(answer(200, b"{}"))
    ng = start(nginx_factory, peer.addr)
    status, _, _ = get(ng, "/api/items?limit=5", method="POST", body=b'{"name":"a"}',
                       headers={"Content-Type": "application/json",
                                "x-kwaf-oa-request-id": "forged"})
    assert status == 200
    assert len(upstream.requests) == 1
    assert peer.count() == 1
    data = peer.seen[0]
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    assert lines[0] == b"POST /%s/api/items?limit=5 HTTP/1.1" % KEY_MD5.encode()
    assert lines.count(b"Content-Length: %d" % len(body)) == 1
    ids = [l for l in lines if l.lower().startswith(b"x-kwaf-oa-request-id:")]
    assert len(ids) == 1 and re.fullmatch(rb"x-kwaf-oa-request-id: [0-9a-f]{32}", ids[0])
    # nothing blocks, nothing is logged as a block
    assert not ng.log_lines(r"by Kestrova API Firewall")


@pytest.mark.parametrize("script, status, line", [
    (answer(422, b'{"zones":[{"name":"ARGS","value":"bGltaXQ="},'
                 b'{"name":"$HEADERS_VAR:X-Tenant","value":"dA=="}]}'), 403,
     r"has been blocked by Kestrova API Firewall in ARGS,X-Tenant"),
    (answer(405, rid=False), 403, r"has been blocked by Kestrova API Firewall in Method"),
    (answer(500, b"oops"), 200, None),
    (answer(422, b'{"zones":[]}'), 403, r"has been blocked by Kestrova API Firewall in (, client:|$)"),
])
def test_reply_statuses(nginx_factory, upstream, peers, script, status, line):
    peer = peers(script)
    ng = start(nginx_factory, peer.addr)
    got, _, _ = get(ng, "/api/items?limit=500")
    assert got == status
    assert peer.count() == 1
    if line:
        assert ng.log_lines(line)


def test_method_outside_the_list_is_blocked_without_an_exchange(nginx_factory, upstream, peers):
    peer = peers(answer(200))
    ng = start(nginx_factory, peer.addr)
    status, _, _ = get(ng, "/api/items", method="PROPFIND")
    assert status == 403
    assert peer.count() == 0
    assert ng.log_lines(r"has been blocked by Kestrova API Firewall in Method")


def test_paths_without_a_schema_are_not_checked(nginx_factory, upstream, peers):
    peer = peers(answer(422, b'{"zones":[]}'))
    ng = start(nginx_factory, peer.addr)
    assert get(ng, "/other")[0] == 200
    assert peer.count() == 0


@pytest.mark.parametrize("script", [
    answer(200, rid=False),                                   # no echoed id
    answer(422, b'{"zones":[{"name":"URL","value":"dg=="}]}', rid=b"someone-else"),
    lambda data: b"",                                          # closed without a word
], ids=["no-id", "422-wrong-id", "empty"])
def test_unusable_replies_end_in_state_5_after_the_limit(nginx_factory, upstream, peers, script):
    peer = peers(script)
    ng = start(nginx_factory, peer.addr, extra="kwaf_test_zeq_max_send_count 2;")
    (status, _, _), took = timed(lambda: get(ng, "/api/items", timeout=20))
    assert status == 403
    assert peer.count() == 2
    assert 0.8 < took < 6
    assert ng.log_lines(r"Kestrova API Firewall \(max attempts reached\)")
    assert ng.log_lines(r"has been blocked because timeout occurred while sending request to "
                        r"Kestrova API Firewall")
    # a mismatching 422 never counts as a schema block
    assert not ng.log_lines(r"has been blocked by Kestrova API Firewall in")


def test_silent_firewall_ends_at_the_reply_timer(nginx_factory, upstream, peers):
    peer = peers(lambda data: None)
    ng = start(nginx_factory, peer.addr, timeout="1s")
    (status, _, _), took = timed(lambda: get(ng, "/api/items", timeout=20))
    assert status == 403
    assert 0.9 < took < 5
    assert ng.log_lines(r"has been blocked because timeout occurred while waiting response "
                        r"from Kestrova API Firewall")


def test_refusing_firewall_ends_after_the_limit(nginx_factory, upstream):
    port = refused_port()
    ng = start(nginx_factory, "127.0.0.1:%d" % port, extra="kwaf_test_zeq_max_send_count 2;")
    status, _, _ = get(ng, "/api/items", timeout=20)
    assert status == 403
    assert ng.log_lines(r"unable to connect to Kestrova API Firewall while processing request "
                        r"[0-9a-f]{32} \(The target address was not listening")


def test_zeq_attack_abandons_a_pending_firewall_check(nginx_factory, upstream, peers):
    from analyzer_peers import zeq_reply
    af = peers(lambda data: None)                     # the firewall never answers
    zeq = ScriptedPeer(zeq_reply("1", "ARGS"), until="json")
    try:
        ng = nginx_factory(
            http="kwaf on; kwaf_zeq_score 0; kwaf_zeq_addr %s; kwaf_af_addr %s; "
                 "kwaf_openapi %s /api; kwaf_ext_timeout 20s;" % (zeq.addr, af.addr, HOST),
            server=PROXY)
        (status, _, _), took = timed(lambda: get(ng, "/api/items?q=1", timeout=20))
        assert status == 403
        assert took < 2                                # not the firewall's 20 s timer
        import time
        deadline = time.monotonic() + 5
        while not af.held and time.monotonic() < deadline:
            time.sleep(0.02)
        assert zeq.count() == 1 and af.count() == 1
        af.held[0].settimeout(5)
        assert af.held[0].recv(10) == b""              # the check was abandoned and closed
        assert ng.log_lines(r"has been blocked by Kestrova AI ZEQ in ARGS")
    finally:
        zeq.stop()
