"""Inspection of gRPC calls through kwaf_grpc_pass: the message text of the
protocol-buffers fields meets the BODY rules, the request meets the URL,
ARGS and HEADERS rules, and a blocked call never reaches the upstream."""
import base64
import os
import re
import time
import zlib

import grpc
import pytest

# (test_grpc_gate puts bench/ on the path for the upstream)
from test_grpc_gate import (CALLS, MAIN, gate_conf, grpc_message, h2_call, normalised,
                            pb_string, quit_cleanly, without_date)
from grpc_upstream import SERVICE, EchoClient, EchoUpstream  # noqa: E402
from kwaf_harness import wait_port  # noqa: E402

ID = r"[0-9a-f]{32}"

RULES = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:61000" "SC:$SQL:8" "P:union select" "Z:BODY";
    kwaf_rl "ID:61001" "SC:$SQL:8" "P:drop table" "Z:HEADERS";
    kwaf_rl "ID:61002" "SC:$XSS:4" "P:<script" "Z:BODY";
    kwaf_rl "ID:61003" "SC:$XSS:4" "P:alert(" "Z:BODY";
"""


@pytest.fixture
def echo():
    up = EchoUpstream().start()
    yield up
    up.stop()


# the host stand-in's test knobs set the engine copy of the first gate
# loaded: runs that turn one for the gRPC gate load that gate alone
GRPC_ONLY = ("ngx_http_waf_module", "ngx_http_grpcgate_module")


def start(nginx_factory, free_port, echo, extra="", **kw):
    """nginx with inspection and a kwaf_grpc_pass server."""
    gport = free_port()
    rules = RULES.replace("kwaf on;", "kwaf off;") if "kwaf off;" in extra else RULES
    http = rules + extra.replace("kwaf off;", "") + \
        gate_conf("kwaf_grpc_pass grpc://127.0.0.1:%d;" % echo.port)
    ng = nginx_factory(http=http, main=MAIN, values={"gport": gport}, **kw)
    wait_port(gport)
    return ng, gport


def start_stock(nginx_factory, free_port, echo):
    """A plain nginx with stock grpc_pass, the reference for clean calls."""
    sport = free_port()
    ng = nginx_factory(http=gate_conf("grpc_pass grpc://127.0.0.1:%d;" % echo.port, "sport"),
                       main=MAIN, values={"sport": sport})
    wait_port(sport)
    return ng, sport


def kwaf_lines(ng, what=r"(blocked|contains)"):
    """The rule lines (or others of category "signature" by `what`), the
    request id replaced with ID."""
    return [re.sub(ID, "ID", re.search(r"(\[kwaf .*?)( while [a-z ]+)?(, client: .*)?$", l).group(1))
            for l in ng.log_lines(r"\[kwaf info signature\] Kestrova WAF: the request \S+ "
                                  + what)]


# nginx's default client_body_buffer_size: the hold's default window
DEFAULT_WINDOW = 2 * os.sysconf("SC_PAGESIZE")


def unary_code(client, message, metadata=None):
    try:
        client.unary(message, timeout=10, metadata=metadata)
        return "OK"
    except grpc.RpcError as e:
        return e.code().name


def test_body_rule_blocks_before_the_upstream(nginx_factory, free_port, echo):
    ng, gport = start(nginx_factory, free_port, echo,
                      extra="log_format up '$status $upstream_status'; "
                            "access_log logs/up.log up;")
    client = EchoClient(gport)
    try:
        # the string field's payload is the text; the other fields are not
        assert unary_code(client, pb_string(b"1 union select 2") + b"\x10\x01") == \
            "PERMISSION_DENIED"
        # two fields, two rules of one tag adding up to the total score
        assert unary_code(client, pb_string(b"<script>") + pb_string(b"alert(1)", 2)) == \
            "PERMISSION_DENIED"
    finally:
        client.close()
    assert echo.calls == 0
    assert kwaf_lines(ng) == [
        "[kwaf info signature] Kestrova WAF: the request ID blocked by rule ID 61000 in zone BODY",
        "[kwaf info signature] Kestrova WAF: the request ID contains rule ID 61002 in zone BODY",
        "[kwaf info signature] Kestrova WAF: the request ID contains rule ID 61003 in zone BODY",
    ]
    quit_cleanly(ng)
    # 403 to the client; the upstream side ended with 499, nothing sent
    with open(os.path.join(ng.prefix, "logs", "up.log")) as f:
        assert f.read().splitlines() == ["403 499", "403 499"]


def test_rule_text_split_over_frames_is_found(nginx_factory, free_port, echo):
    ng, gport = start(nginx_factory, free_port, echo)
    msg = grpc_message(pb_string(b"x union select y"))
    status, _, _ = h2_call(gport, "/%s/Unary" % SERVICE,
                           [msg[i:i + 3] for i in range(0, len(msg), 3)], gap=0.02)
    assert status == "403"
    assert echo.calls == 0
    quit_cleanly(ng)


def test_header_zone_blocks_and_body_is_not_reached(nginx_factory, free_port, echo):
    ng, gport = start(nginx_factory, free_port, echo)
    client = EchoClient(gport)
    try:
        assert unary_code(client, pb_string(b"union select"),
                          metadata=[("x-q", "drop table")]) == "PERMISSION_DENIED"
    finally:
        client.close()
    assert echo.calls == 0
    assert kwaf_lines(ng) == [
        "[kwaf info signature] Kestrova WAF: the request ID blocked by rule ID 61001 in zone X-q"]
    quit_cleanly(ng)


def test_binary_metadata_is_matched_decoded(nginx_factory, free_port, echo):
    """A "-bin" header is base64 on the wire and the service reads the bytes
    it stands for: the header zone matches those."""
    ng, gport = start(nginx_factory, free_port, echo)
    client = EchoClient(gport)
    try:
        # the client encodes the value (without padding) as gRPC does
        assert unary_code(client, pb_string(b"hello"),
                          metadata=[("x-note-bin", b"1; drop table users")]) == \
            "PERMISSION_DENIED"
        assert echo.calls == 0
        clean = b"\x00\xff binary \x01 note"
        assert unary_code(client, pb_string(b"hello"), metadata=[("x-note-bin", clean)]) == "OK"
        assert echo.metadata[-1]["x-note-bin"] == clean
    finally:
        client.close()
    assert kwaf_lines(ng) == [
        "[kwaf info signature] Kestrova WAF: the request ID blocked by rule ID 61001 in zone "
        "X-note-bin"]
    # padded, unpadded and values of one name joined with "," are read alike;
    # the same text in a header of another name is no base64 to the service
    attack = base64.b64encode(b"1; drop table users").decode()
    path, msg = "/%s/Unary" % SERVICE, grpc_message(pb_string(b"hello"))
    for headers, status in [
        ([("x-note-bin", attack)], "403"),
        ([("x-note-bin", attack.rstrip("="))], "403"),
        ([("x-note-bin", "QUJD," + attack)], "403"),
        ([("x-note-bin", "QUJD=="), ("x-other-bin", "")], "200"),
        ([("x-note", attack)], "200"),
    ]:
        assert h2_call(gport, path, [msg], headers=headers)[0] == status, headers
    quit_cleanly(ng)


@pytest.mark.parametrize("lm", [False, True])
def test_binary_metadata_that_is_not_base64_is_refused(nginx_factory, free_port, echo, lm):
    """What a gRPC server refuses (it resets the stream before the service
    sees the call) the gate refuses; learning mode relays it."""
    ng, gport = start(nginx_factory, free_port, echo, extra="kwaf_lm_all on;" if lm else "")
    path, msg = "/%s/Unary" % SERVICE, grpc_message(pb_string(b"hello"))
    for value in ["QUJD RA", "QUJD!", "QQ=A", "QUJDR", "QUJD-_"]:
        status = h2_call(gport, path, [msg], headers=[("x-note-bin", value)])[0]
        assert (status == "403") != lm, (value, status)
        assert ng.log_lines(r"\[kwaf info parsing\] Kestrova WAF: the request %s has been "
                            r"blocked%s \(gRPC metadata \"x-note-bin\" cannot be read: not "
                            r"base64\)" % (ID, re.escape(" (LM)") if lm else ""))
    assert echo.metadata == []
    quit_cleanly(ng)


def test_short_bodies_are_decided_and_answered_as_through_stock(nginx_factory, free_port,
                                                                echo):
    """A body that ends inside the first prefix gives no text: it is
    inspected on what the call has, released, and the upstream answers it as
    it answers through stock grpc_pass. An empty message is inspected as an
    empty text."""
    ng, gport = start(nginx_factory, free_port, echo)
    stock_ng, sport = start_stock(nginx_factory, free_port, echo)
    path = "/%s/Unary" % SERVICE
    for body in [b"\x00" * n for n in range(1, 6)]:
        through_gate = h2_call(gport, path, [body])
        through_stock = h2_call(sport, path, [body])
        assert through_gate == through_stock, body
        assert through_gate[0] == "200", body
    assert echo.requests["Unary"] == [[b""], [b""]]      # the 5-byte body, both ways
    assert not ng.log_lines(r"Kestrova WAF: .*blocked")
    quit_cleanly(ng)
    quit_cleanly(stock_ng)


def test_clean_calls_pass_as_through_stock_grpc_pass(nginx_factory, free_port, echo):
    ng, gport = start(nginx_factory, free_port, echo)
    stock_ng, sport = start_stock(nginx_factory, free_port, echo)
    gate, stock = EchoClient(gport), EchoClient(sport)
    calls = CALLS + [("unary-protobuf", CALLS[0][1], pb_string(b"select * from t"), None)]
    try:
        for name, fn, arg, want in calls:
            through_gate = fn(gate, arg)
            through_stock = fn(stock, arg)
            if want is not None:
                assert normalised(through_gate) == want, name
            assert without_date(through_gate) == without_date(through_stock), name
    finally:
        gate.close()
        stock.close()
    assert echo.calls == 2 * len(calls)
    assert kwaf_lines(ng) == []
    # the large message went upstream past the window, uninspected there
    assert kwaf_lines(ng, "carries") == [
        "[kwaf info signature] Kestrova WAF: the request ID carries a gRPC message of 300005 "
        "bytes, larger than the inspection window of %d bytes" % DEFAULT_WINDOW]
    quit_cleanly(ng)
    quit_cleanly(stock_ng)


@pytest.mark.parametrize("extra, code, line", [
    # inspection is off: the call is not looked at
    ("kwaf off;", "OK", None),
    # the rule is whitelisted in BODY
    ('kwaf_wl "ID:61000" "Z:BODY";', "OK", None),
    # learning mode: recorded, not blocked
    ("kwaf_lm_all on;", "OK",
     "[kwaf info signature] Kestrova WAF: the request ID blocked (LM) by rule ID 61000 in zone BODY"),
    # the whole server's host is whitelisted
    ("kwaf_wl_hosts 127.0.0.1;", "OK", None),
])
def test_calls_let_through(nginx_factory, free_port, echo, extra, code, line):
    ng, gport = start(nginx_factory, free_port, echo, extra=extra)
    client = EchoClient(gport)
    try:
        assert unary_code(client, pb_string(b"1 union select 2")) == code
    finally:
        client.close()
    assert echo.calls == 1
    assert kwaf_lines(ng) == ([line] if line else [])
    quit_cleanly(ng)


def gzip_message(payload, corrupt=False):
    z = zlib.compressobj(9, zlib.DEFLATED, 31)
    data = bytearray(z.compress(payload) + z.flush())
    if corrupt:
        data[-8] ^= 0x55                # the trailer's CRC
    return b"\x01" + len(data).to_bytes(4, "big") + bytes(data)


@pytest.mark.parametrize("lm", [False, True])
def test_unreadable_messages_are_refused_or_relayed_in_learning_mode(nginx_factory, free_port,
                                                                    echo, lm):
    """What the upstream could not read either is refused with a line that
    says why (naming an unknown encoding); learning mode relays it."""
    ng, gport = start(nginx_factory, free_port, echo, extra="kwaf_lm_all on;" if lm else "")
    clean = pb_string(b"nothing to see")
    cases = [
        ([("grpc-encoding", "snappy")], gzip_message(clean),
         'gRPC message encoding "snappy" cannot be read'),
        ([("grpc-encoding", "gzip")], gzip_message(clean, corrupt=True),
         "gRPC message 1 cannot be read: corrupt gzip data"),
        ([], gzip_message(clean), "gRPC message 1 cannot be read: the compressed flag without "
                                  "an encoding"),
        ([("grpc-encoding", "gzip")], grpc_message(clean) + b"\x02" + grpc_message(clean)[1:],
         "gRPC message 2 cannot be read: a flag byte other than 0 or 1"),
    ]
    for headers, body, why in cases:
        status = h2_call(gport, "/%s/Unary" % SERVICE, [body], headers=headers)[0]
        assert (status == "403") != lm, (why, status)
        assert ng.log_lines(r"\[kwaf info parsing\] Kestrova WAF: the request %s has been "
                            r"blocked%s \(%s\)" % (ID, re.escape(" (LM)") if lm else "",
                                                    re.escape(why))), why
    quit_cleanly(ng)


# ------------------------------------------------------ the zeq analyzer --

from analyzer_peers import ScriptedPeer, refused_port, zeq_json, zeq_reply  # noqa: E402

ZEQ = """
    kwaf_zeq_score 0;
    kwaf_zeq_addr %s;
"""


@pytest.fixture
def peers():
    made = []

    def make(script):
        p = ScriptedPeer(script)
        made.append(p)
        return p
    yield make
    for p in made:
        p.stop()


def test_zeq_pass_reply_releases_every_kind_of_call(nginx_factory, free_port, echo, peers):
    peer = peers(zeq_reply("0"))
    ng, gport = start(nginx_factory, free_port, echo, extra=ZEQ % peer.addr)
    client = EchoClient(gport)
    calls = [c for c in CALLS if c[0] != "unary-large-message"]
    try:
        for name, fn, arg, want in calls:
            assert normalised(fn(client, arg)) == want, name
        assert normalised(calls[0][1](client, pb_string(b"clean text"))) == \
            ("OK", [b"echo:" + pb_string(b"clean text")], {"x-initial": "i"}, {"x-trailer": "t"})
    finally:
        client.close()
    assert echo.calls == len(calls) + 1
    # one analysis per call, the message text as its body
    assert peer.count() == len(calls) + 1
    req = zeq_json(peer.seen[-1])
    assert req["request_type"] == "grpc"
    assert req["method"] == "POST"
    assert base64.b64decode(req["url"]) == ("/%s/Unary" % SERVICE).encode()
    assert base64.b64decode(req["body"]) == b"clean text"
    assert req["mr"] is None
    quit_cleanly(ng)


def test_zeq_attack_reply_blocks(nginx_factory, free_port, echo, peers):
    peer = peers(zeq_reply("1", "BODY"))
    ng, gport = start(nginx_factory, free_port, echo, extra=ZEQ % peer.addr)
    client = EchoClient(gport)
    try:
        assert unary_code(client, pb_string(b"odd text")) == "PERMISSION_DENIED"
        assert call_client_stream_code(client, [pb_string(b"a"), pb_string(b"b")]) == \
            "PERMISSION_DENIED"
    finally:
        client.close()
    # the client stream's HEADERS went ahead; none of its messages did
    assert echo.messages == 0
    assert peer.count() == 2
    assert len(ng.log_lines(r"Kestrova WAF: the request [0-9a-f]{32} has been blocked by "
                            r"Kestrova AI ZEQ in BODY")) == 2
    quit_cleanly(ng)


def test_unreachable_zeq_is_retried_on_a_timer_then_blocks(nginx_factory, free_port, echo):
    port = refused_port()
    ng, gport = start(nginx_factory, free_port, echo,
                      extra=ZEQ % ("127.0.0.1:%d" % port) + "kwaf_test_zeq_max_send_count 2;",
                      modules=GRPC_ONLY)
    client = EchoClient(gport)
    t0 = time.monotonic()
    try:
        assert unary_code(client, pb_string(b"text")) == "PERMISSION_DENIED"
    finally:
        client.close()
    took = time.monotonic() - t0
    assert 2.5 < took < 9, took            # one retry 3000 ms after the first try
    assert echo.calls == 0
    assert ng.log_lines(r"unable to connect to Kestrova AI ZEQ while processing request "
                        r"[0-9a-f]{32} \(")
    assert ng.log_lines(r"the request [0-9a-f]{32} has been blocked because timeout occurred "
                        r"while waiting response from Kestrova AI ZEQ")
    quit_cleanly(ng)


# A call whose message reaches the total block score is asked about at the
# zeq analyzer, as a plain request with that text is: the reply decides both
# alike, and the line the reply logs says what came of them.
@pytest.mark.parametrize("result, mz, code, status, line", [
    ("0", None, "OK", 200,
     r"Kestrova WAF: the request [0-9a-f]{32} has been unblocked by Kestrova AI ZEQ"),
    ("1", "BODY", "PERMISSION_DENIED", 403,
     r"Kestrova WAF: the request [0-9a-f]{32} has been blocked by Kestrova AI ZEQ in BODY"),
])
def test_zeq_reply_decides_a_score_block_as_for_a_request(nginx_factory, free_port, echo,
                                                          upstream, peers, result, mz, code,
                                                          status, line):
    peer = peers(zeq_reply(result, mz))
    ng, gport = start(nginx_factory, free_port, echo, extra=ZEQ % peer.addr,
                      server="location / { proxy_pass {{upstream}}; }")
    text = b"<script>alert(1)"          # two $XSS rules of 4: the total score
    client = EchoClient(gport)
    try:
        assert unary_code(client, pb_string(text)) == code
    finally:
        client.close()
    got, _, _ = ng.request("POST", "/form", body=text, headers={"Content-Type": "text/plain"})
    assert got == status
    assert peer.count() == 2
    assert echo.calls == (1 if code == "OK" else 0)
    assert len(upstream.requests) == (1 if status == 200 else 0)
    assert len(ng.log_lines(line)) == 2
    # the call and the request reached the score before the analyzer was asked
    assert len(ng.log_lines(r"the request [0-9a-f]{32} contains rule ID 6100[23] in zone "
                            r"BODY")) >= 2
    quit_cleanly(ng)


def test_client_wait_is_not_counted_as_inspection_time(nginx_factory, free_port, echo):
    # Calls whose clients hold their first message well past the slow-
    # inspection threshold: the headers are inspected on arrival, the message
    # later, and only the inspection itself is timed.
    from concurrent.futures import ThreadPoolExecutor
    ng, gport = start(nginx_factory, free_port, echo)
    path = "/%s/Unary" % SERVICE
    msg = grpc_message(pb_string(b"hello"))

    def held_call(_):
        return h2_call(gport, path, [msg], before_body=lambda: time.sleep(0.8))[0]

    with ThreadPoolExecutor(8) as pool:
        assert list(pool.map(held_call, range(16))) == ["200"] * 16
    assert echo.requests["Unary"] == [[pb_string(b"hello")]] * 16
    assert ng.log_lines(r"long request processing") == []
    quit_cleanly(ng)


def call_client_stream_code(client, messages):
    try:
        client.client_stream(iter(messages), timeout=10)
        return "OK"
    except grpc.RpcError as e:
        return e.code().name


def test_blacklisted_client_is_refused(nginx_factory, free_port, echo):
    ng, gport = start(nginx_factory, free_port, echo, extra="kwaf_ip_blacklist 127.0.0.1;")
    client = EchoClient(gport)
    try:
        assert unary_code(client, pb_string(b"clean")) == "PERMISSION_DENIED"
    finally:
        client.close()
    assert echo.calls == 0
    assert ng.log_lines(r"\[kwaf info autoban\] Kestrova WAF: request [0-9a-f]{32} blocked "
                        r"\(IP in BL\)")
    quit_cleanly(ng)
