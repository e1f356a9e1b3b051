"""Client messages of inspected WebSocket connections through the built nginx,
with a real WebSocket server and client and a real memcached: a message that
matches a BODY rule closes the connection with 1008 and the block line and
never reaches the server; fragmented and deflated messages are joined,
inflated and inspected; clean traffic keeps round-tripping byte-exact."""
import re
import zlib

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.extensions.permessage_deflate import ClientPerMessageDeflateFactory
from websockets.sync.client import connect

from ws_helpers import INSPECT_HTTP as RULES
from test_ws_proxy import RawUpgradeServer
from ws_helpers import RawWsClient, Recorder, frame, ws_location



@pytest.fixture
def recorder():
    rec = Recorder()
    yield rec
    rec.stop()


@pytest.fixture
def gate(nginx_factory, recorder, memcached):
    def start(http="", location=""):
        return nginx_factory(http=RULES + http, server=ws_location(location),
                             values={"wsport": recorder.port, "mcport": memcached.port})
    return start


def url(ng):
    return "ws://127.0.0.1:%d/ws/echo" % ng.port


def no_takeover():
    # one message, one deflate stream: what a per-message inflater can read
    return [ClientPerMessageDeflateFactory(client_no_context_takeover=True,
                                           server_no_context_takeover=True)]


# bytes of one fragment-store item
ITEM_MAX = 512000

BLOCK_LINE = re.compile(r"\[kwaf info signature\] Kestrova WAF: the request (\w+) blocked "
                        r"by rule ID 50010 in zone BODY")


def expect_block(ws, recorder, ng, before):
    with pytest.raises(ConnectionClosed) as info:
        ws.recv(timeout=10)
    rcvd = info.value.rcvd
    assert rcvd is not None and rcvd.code == 1008
    assert rcvd.reason == "request blocked"
    assert len(ng.wait_log(BLOCK_LINE.pattern, timeout=5)) == 1
    assert recorder.got == before
    return rcvd


@pytest.mark.parametrize("send", [
    pytest.param(lambda ws: ws.send("x=1 UNION SELECT pw"), id="text"),
    pytest.param(lambda ws: ws.send(b"id=1%20union%20select%20pw"), id="binary-escaped"),
    pytest.param(lambda ws: ws.send(iter(["a=1 uni", "on sel", "ect pw"])), id="fragmented"),
    pytest.param(lambda ws: ws.send(iter([b"q" * 600000, b"union select", b"!"])),
                 id="fragment-over-one-item"),
])
def test_matching_message_closes_with_1008_and_never_reaches_the_server(gate, recorder, send):
    ng = gate()
    with connect(url(ng), compression=None, max_size=None) as ws:
        ws.send("hello")
        assert ws.recv(timeout=10) == "hello"
        send(ws)
        expect_block(ws, recorder, ng, ["hello"])


def test_deflated_message_is_inflated_and_inspected(gate, recorder):
    ng = gate()
    with connect(url(ng), extensions=no_takeover(), compression=None, max_size=None) as ws:
        assert "permessage-deflate" in ws.response.headers.get("Sec-WebSocket-Extensions", "")
        clean = "padding " * 2000  # compresses well: several output doublings
        ws.send(clean)
        assert ws.recv(timeout=10) == clean
        ws.send("zzz " * 500 + "union select")
        expect_block(ws, recorder, ng, [clean])


def test_default_deflate_client_keeps_its_window_and_is_still_inspected(gate, recorder):
    # the 101 says what the server agreed to, nothing more; a client that
    # keeps its deflate window refers back to earlier messages, and the gate
    # reads them in the same stream as the server does
    ng = gate()
    with connect(url(ng), compression="deflate", max_size=None) as ws:
        ext = ws.response.headers.get("Sec-WebSocket-Extensions", "")
        assert "permessage-deflate" in ext and "client_no_context_takeover" not in ext
        first = "id=1 and then union select pw " * 3
        harmless = first.replace("union select", "union-select")
        ws.send(harmless)
        assert ws.recv(timeout=10) == harmless
        ws.send(first)
        expect_block(ws, recorder, ng, [harmless])


def test_uninspected_host_keeps_the_negotiated_extension(nginx_factory, recorder, memcached):
    ng = nginx_factory(http=RULES.replace("kwaf_ws_hosts *;", "kwaf_ws_hosts other.example;"),
                       server=ws_location(),
                       values={"wsport": recorder.port, "mcport": memcached.port})
    with connect(url(ng), compression="deflate") as ws:
        assert "client_no_context_takeover" not in ws.response.headers.get(
            "Sec-WebSocket-Extensions", "")
        ws.send("union select")
        assert ws.recv(timeout=10) == "union select"


@pytest.mark.parametrize("headers,reason", [
    ("add_header X-Id $request_id always; add_header X-Ip $remote_addr always;",
     "request {id} from 127.0.0.1 blocked"),
    ("add_header X-Ip $remote_addr always;", "request from 127.0.0.1 blocked"),
    ("add_header X-Id $request_id always;", "request {id} blocked"),
    # without "always" an entry does not count
    ("add_header X-Id $request_id; add_header X-Ip $remote_addr;", "request blocked"),
])
def test_reason_template_follows_add_header_always(gate, recorder, headers, reason):
    ng = gate(location=headers)
    with connect(url(ng), compression=None) as ws:
        ws.send("union select")
        with pytest.raises(ConnectionClosed) as info:
            ws.recv(timeout=10)
    lines = ng.wait_log(BLOCK_LINE.pattern, timeout=5)
    req_id = BLOCK_LINE.search(lines[0]).group(1)
    assert info.value.rcvd.code == 1008
    assert info.value.rcvd.reason == reason.format(id=req_id)
    assert recorder.got == []


def test_learning_mode_reports_and_relays(gate, recorder):
    ng = gate(http="kwaf_lm_hosts *;")
    with connect(url(ng), compression=None) as ws:
        ws.send("union select")
        assert ws.recv(timeout=10) == "union select"
    assert ng.wait_log(r"Kestrova WAF: the request \w+ blocked \(LM\) by rule ID 50010 "
                       r"in zone BODY", timeout=5)
    assert recorder.got == ["union select"]


def test_host_off_the_inspected_list_is_not_inspected(nginx_factory, recorder, memcached):
    ng = nginx_factory(http=RULES.replace("kwaf_ws_hosts *;", "kwaf_ws_hosts other.example;"),
                       server=ws_location(),
                       values={"wsport": recorder.port, "mcport": memcached.port})
    with connect(url(ng), compression=None) as ws:
        ws.send("union select")
        assert ws.recv(timeout=10) == "union select"
    assert not ng.log_lines(BLOCK_LINE.pattern)


@pytest.mark.parametrize("compression", [None, "deflate-no-takeover", "deflate"])
def test_clean_traffic_round_trips_byte_exact(gate, recorder, compression):
    ng = gate()
    ext = no_takeover() if compression == "deflate-no-takeover" else None
    binary = bytes(range(256))
    with connect(url(ng), extensions=ext, max_size=None,
                 compression="deflate" if compression == "deflate" else None) as ws:
        for n in (1, 125, 126, 65536, 1 << 20):
            msg = (binary * (n // 256 + 1))[:n]
            ws.send(msg)
            assert ws.recv(timeout=30) == msg
        parts = [b"a" * 70000, b"", b"b" * 3, b"c" * 700000]
        ws.send(iter(parts))
        assert ws.recv(timeout=30) == b"".join(parts)
        for i in range(200):
            ws.send("m%d" % i)
        assert [ws.recv(timeout=10) for _ in range(200)] == ["m%d" % i for i in range(200)]
    assert not ng.log_lines(r"Kestrova WAF: .*(Memcached|parsing the frame)")


def test_fragment_store_missing_is_logged_and_relayed(nginx_factory, recorder, free_port):
    ng = nginx_factory(http=RULES, server=ws_location(),
                       values={"wsport": recorder.port, "mcport": free_port()})
    # small fragments gather in the worker; one past an item's size needs the
    # store, and a store that cannot be reached lets the message go on
    big = "a" * (ITEM_MAX + 1)
    with connect(url(ng), compression=None, max_size=None) as ws:
        ws.send(iter([big, "union select"]))
        assert ws.recv(timeout=10) == big + "union select"
    assert ng.wait_log(r"Kestrova WAF: cannot store the frame in Memcached for request \w+: ",
                       timeout=5)


def test_silent_fragment_store_costs_a_bounded_wait(nginx_factory, recorder):
    # a store that accepts connections and never answers
    import socket
    import time
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    try:
        ng = nginx_factory(http=RULES, server=ws_location(),
                           values={"wsport": recorder.port, "mcport": silent.getsockname()[1]})
        with connect(url(ng), compression=None, max_size=None) as ws:
            for i in range(5):
                first = "frag%d " % i + "x" * ITEM_MAX  # past what gathers in the worker
                t0 = time.monotonic()
                ws.send(iter([first, "more", "end"]))
                assert ws.recv(timeout=10) == first + "moreend"
                # each store call is bounded by its loopback limits (100 ms),
                # and a failed server is skipped for a while afterwards
                assert time.monotonic() - t0 < 2.0
        assert ng.log_lines(r"Kestrova WAF: cannot store the frame in Memcached for request \w+")
    finally:
        silent.close()


def mc_get(port, key):
    """Value length of a memcached item (text protocol), None when missing."""
    import socket
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"get %s\r\n" % key.encode())
        data = b""
        while not data.endswith(b"END\r\n"):
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
    if not data.startswith(b"VALUE"):
        return None
    return int(data.split(b"\r\n", 1)[0].split()[3])


@pytest.mark.parametrize("sizes,items", [
    # item 1: the first fragment; items 2 to 4: the long one in 512000-byte pieces
    ([100, 1200000], {1: 100, 2: 512000, 3: 512000, 4: 176000, 5: None}),
    # small fragments gather in the worker and go as whole items: one of
    # 512000 bytes; the 188000 after it stay in the worker until the join
    ([1000] * 700, {1: 512000, 2: None}),
], ids=["long-fragment", "small-fragments"])
def test_fragments_are_stored_as_numbered_items_and_removed_after_the_join(
        gate, recorder, memcached, sizes, items):
    import time
    ng = gate(location="add_header X-Id $request_id always;")
    last = max(items)
    with connect(url(ng), compression=None, max_size=None) as ws:
        req_id = ws.response.headers["X-Id"]
        seen = {}

        def parts():
            for n in sizes:
                yield b"b" * n
            deadline = time.monotonic() + 5
            while (time.monotonic() < deadline
                   and mc_get(memcached.port, "%s_%d" % (req_id, last - 1)) is None):
                time.sleep(0.02)
            for n in items:
                seen[n] = mc_get(memcached.port, "%s_%d" % (req_id, n))
            yield b"union select"

        ws.send(parts())
        with pytest.raises(ConnectionClosed) as info:
            ws.recv(timeout=10)
    assert seen == items
    assert info.value.rcvd.code == 1008
    for n in items:
        assert mc_get(memcached.port, "%s_%d" % (req_id, n)) is None
    assert recorder.got == []


def test_message_note_and_block_event_on_the_broker(nginx_factory, recorder, memcached,
                                                      rabbitmq):
    import base64
    import json
    from test_events_rabbitmq import Queues
    q = Queues(rabbitmq)
    q.purge("api", "kwaf")
    try:
        broker = ("kwaf_rmq_host 127.0.0.1; kwaf_rmq_port %d; kwaf_rmq_user %s; "
                  "kwaf_rmq_password %s; kwaf_events on;"
                  % (rabbitmq.port, rabbitmq.user, rabbitmq.password))
        ng = nginx_factory(http=RULES + broker, server=ws_location(),
                           values={"wsport": recorder.port, "mcport": memcached.port})
        with connect(url(ng), compression=None) as ws:
            ws.send("hello there")
            assert ws.recv(timeout=10) == "hello there"
            notes = [json.loads(m) for m in q.get_all("kwaf", expect=1)]
            assert len(notes) == 1
            note = notes[0]
            assert note["request_type"] == "ws" and note["status_code"] == "0"
            assert base64.b64decode(note["body"]) == b"hello there"
            assert note["ip"] == "127.0.0.1"

            ws.send("then union select")
            with pytest.raises(ConnectionClosed):
                ws.recv(timeout=10)
        events = q.get_all("api", expect=1)
        assert len(events) == 1 and b"50010" in events[0]
        # a blocked message has no note (the upgrade request's own note comes
        # when the connection ends)
        late = [json.loads(m) for m in q.get_all("kwaf", expect=1, timeout=2)]
        assert [n["request_type"] for n in late] == ["generic"]
    finally:
        q.close()


def test_attack_right_behind_the_upgrade_request_is_blocked(gate, recorder):
    import socket
    ng = gate()
    payload = b"x union select y"
    key = b"\x01\x02\x03\x04"
    frame = bytes([0x81, 0x80 | len(payload)]) + key + bytes(
        b ^ key[i & 3] for i, b in enumerate(payload))
    s = socket.create_connection(("127.0.0.1", ng.port), timeout=10)
    try:
        s.sendall(b"GET /ws/echo HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                  b"Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                  b"Sec-WebSocket-Version: 13\r\n\r\n" + frame)
        data = b""
        while b"\r\n\r\n" not in data or len(data.split(b"\r\n\r\n", 1)[1]) < 2:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.1 101")
        while len(rest) < 2 + 17:
            chunk = s.recv(4096)
            if not chunk:
                break
            rest += chunk
        assert rest[:4] == b"\x88\x11\x03\xf0" and rest[4:19] == b"request blocked"
    finally:
        s.close()
    ng.wait_log(BLOCK_LINE.pattern)
    assert recorder.got == []


@pytest.mark.parametrize("answers", [True, False], ids=["client-answers", "client-silent"])
def test_close_handshake_ends_the_connection(nginx_factory, memcached, answers):
    # the gate's close frames go to both sides; the connection ends when both
    # answered, or by the close timer (5 s) when the client never does; the
    # upstream here echoes the close and keeps its side open
    echo = RawUpgradeServer()
    try:
        ng = nginx_factory(http=RULES, server=ws_location(),
                           values={"wsport": echo.port, "mcport": memcached.port})
        client = RawWsClient(ng.port, "/ws/close")
        try:
            client.send(frame(b"1 union select 2"))
            assert client.messages(1, answer_close=answers) == []
            assert client.closed == 1008
            if not answers:
                assert not client.ended(timeout=3)
            assert client.ended(timeout=10)
        finally:
            client.close()
        # the worker goes on serving
        other = RawWsClient(ng.port, "/ws/next")
        try:
            other.send(frame(b"hello", 0x82))
            assert other.messages(1) == [b"hello"]
        finally:
            other.close()
        assert not ng.log_lines(r"\[(alert|crit|emerg)\]")
    finally:
        echo.stop()
