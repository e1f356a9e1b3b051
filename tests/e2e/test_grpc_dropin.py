"""kwaf_grpc_pass as a drop-in for grpc_pass: one table of legal and hostile
call shapes, each made through stock grpc_pass, through kwaf_grpc_pass with
the call not inspected, and through kwaf_grpc_pass inspected. Stock and
uninspected give the same result; inspected gives it too, except for the
calls the inspection blocks, each of which has its log line and none of
whose messages reaches the upstream."""
import re
import socketserver
import threading
import time
import zlib

import grpc
import h2.config
import h2.connection
import h2.events
import pytest

from test_grpc_gate import (MAIN, call_bidi_ping_pong, call_client_stream, call_server_first,
                            call_server_stream, call_unary, gate_conf, grpc_message, h2_call,
                            normalised, pb_string, quit_cleanly, start_pair, without_date)
from test_grpc_inspect import start
from grpc_upstream import SERVICE, EchoClient, EchoUpstream  # noqa: E402
from kwaf_harness import wait_port  # noqa: E402

ATTACK = pb_string(b"1 union select 2")
# long enough that grpcio compresses it
LONG_ATTACK = pb_string(b"1 union select 2 from users " * 4)
LONG_CLEAN = pb_string(b"an ordinary request text " * 4)

BLOCK_LINE = r"Kestrova WAF: (the )?request [0-9a-f]{32} (has been )?blocked"


def prefix(n, flag=0):
    return bytes([flag]) + n.to_bytes(4, "big")


def grpcio(fn, arg, **kw):
    def call(port):
        client = EchoClient(port)
        try:
            return normalised(fn(client, arg, **kw) if kw else fn(client, arg))
        except grpc.RpcError as e:
            return (e.code().name,)
        finally:
            client.close()
    return call


def compressed_unary(message, compression):
    def call(client, arg):
        reply, c = client.unary.with_call(arg, timeout=10, compression=compression)
        return ("OK", [reply], dict(c.initial_metadata()), dict(c.trailing_metadata()))
    return grpcio(call, message)


def raw(method, chunks, headers=()):
    def call(port):
        return h2_call(port, "/%s/%s" % (SERVICE, method), chunks, headers=headers)
    return call


def snappy_message():
    # a message with the compressed flag, in an encoding nobody here reads
    data = zlib.compress(ATTACK)
    return prefix(len(data), 1) + data


def unknown_method(port):
    channel = grpc.insecure_channel("127.0.0.1:%d" % port)
    try:
        channel.unary_unary("/%s/Nope" % SERVICE)(pb_string(b"hello"), timeout=10)
        return ("OK",)
    except grpc.RpcError as e:
        return (e.code().name, e.details())
    finally:
        channel.close()


ECHO = {"x-initial": "i"}, {"x-trailer": "t"}

# name, call(port) -> result, result through stock (None: whatever the
# upstream answers), blocked when inspected
CASES = [
    ("unary", grpcio(call_unary, pb_string(b"hello")),
     ("OK", [b"echo:" + pb_string(b"hello")]) + ECHO, False),
    ("server streaming", grpcio(call_server_stream, b"3"),
     ("OK", [b"part0", b"part1", b"part2"], {"x-trailer": "t"}), False),
    ("client streaming", grpcio(call_client_stream, [b"a", b"bb"]),
     ("OK", [b"a|bb"], {"x-trailer": "t"}), False),
    ("bidi streaming", grpcio(call_bidi_ping_pong, [b"1", b"2"]),
     ("OK", [b"echo:1", b"echo:2"]), False),
    ("client stream of zero messages", grpcio(call_client_stream, []),
     ("OK", [b""], {"x-trailer": "t"}), False),
    ("bidi stream whose server speaks first", grpcio(call_server_first, [b"1", b"2"]),
     ("OK", [b"ready", b"echo:1", b"echo:2"]), False),
    ("a method the upstream does not have", unknown_method,
     ("UNIMPLEMENTED", "Method not found!"), False),
    ("END_STREAM on HEADERS", raw("Unary", []), None, False),
    ("1-byte body", raw("Unary", [b"\0"]), None, False),
    ("2-byte body", raw("Unary", [b"\0\0"]), None, False),
    ("3-byte body", raw("ClientStream", [b"\0\0\0"]), None, False),
    ("4-byte body", raw("Unary", [b"\0\0\0\0"]), None, False),
    ("two messages in one frame, the second an attack",
     raw("ClientStream", [prefix(0) + prefix(len(ATTACK)) + ATTACK]),
     ("200", grpc_message(b"|" + ATTACK), {"grpc-status": "0", "grpc-message": "",
                                           "x-trailer": "t"}), True),
    ("two messages, the second's length byte 0x11 (one more than sent)",
     raw("ClientStream", [prefix(0) + prefix(17) + pb_string(b"union select 1")]), None, True),
    ("gzip-compressed attack", compressed_unary(LONG_ATTACK, grpc.Compression.Gzip),
     ("OK", [b"echo:" + LONG_ATTACK]) + ECHO, True),
    ("deflate-compressed attack", compressed_unary(LONG_ATTACK, grpc.Compression.Deflate),
     ("OK", [b"echo:" + LONG_ATTACK]) + ECHO, True),
    ("gzip-compressed clean message", compressed_unary(LONG_CLEAN, grpc.Compression.Gzip),
     ("OK", [b"echo:" + LONG_CLEAN]) + ECHO, False),
    ("an encoding nobody reads", raw("Unary", [snappy_message()], [("grpc-encoding", "snappy")]),
     None, True),
    ("attack in a unary call", grpcio(call_unary, ATTACK), ("OK", [b"echo:" + ATTACK]) + ECHO,
     True),
    ("attack after the server spoke first", grpcio(call_server_first, [ATTACK]),
     ("OK", [b"ready", b"echo:" + ATTACK]), True),
]

def is_blocked(result):
    """What a blocked call looks like to its client: 403 (PERMISSION_DENIED)
    before the response began, a reset stream after."""
    return result[0] in ("403", "PERMISSION_DENIED") or result == ("INTERNAL", [b"ready"])


@pytest.fixture
def upstreams():
    ups = [EchoUpstream().start(), EchoUpstream().start()]
    yield ups
    for up in ups:
        up.stop()


def test_call_shapes_through_stock_uninspected_and_inspected(nginx_factory, free_port,
                                                               upstreams):
    plain, watched = upstreams
    ng, gport, sport = start_pair(nginx_factory, free_port, "grpc://127.0.0.1:%d" % plain.port)
    ing, iport = start(nginx_factory, free_port, watched)

    for name, call, want, blocked in CASES:
        stock = call(sport)
        uninspected = call(gport)
        lines = len(ing.log_lines(BLOCK_LINE))
        inspected = call(iport)

        if want is not None:
            assert stock == want, name
        assert without_date(uninspected) == without_date(stock), name
        if blocked:
            assert is_blocked(inspected), (name, inspected)
            assert len(ing.log_lines(BLOCK_LINE)) > lines, name
        else:
            assert without_date(inspected) == without_date(stock), name
            assert len(ing.log_lines(BLOCK_LINE)) == lines, name

    assert not ng.log_lines(r"Kestrova WAF")
    assert ing.log_lines(r'has been blocked \(gRPC message encoding "snappy" cannot be read\)')
    quit_cleanly(ng)
    quit_cleanly(ing)
    # not one blocked message reached the upstream behind the inspection
    time.sleep(0.3)
    seen = [m for calls in watched.requests.values() for messages in calls for m in messages]
    assert seen and not [m for m in seen if b"union select" in m], seen


# --------------------------------------------- HEADERS before the body --

class H2Upstream:
    """A plain HTTP/2 server on 127.0.0.1 that notes when each stream's
    HEADERS and DATA arrive, and answers a stream once it ends with one empty
    gRPC message and grpc-status 0."""

    def __init__(self):
        self.events = []
        self.connections = 0
        self.headers_seen = threading.Event()
        outer = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                outer._serve(self.request)

        self.server = socketserver.ThreadingTCPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def _serve(self, s):
        self.connections += 1
        conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=False))
        conn.initiate_connection()
        s.sendall(conn.data_to_send())
        try:
            while True:
                data = s.recv(65536)
                if not data:
                    return
                for ev in conn.receive_data(data):
                    if isinstance(ev, h2.events.RequestReceived):
                        self.events.append("HEADERS")
                        self.headers_seen.set()
                    elif isinstance(ev, h2.events.DataReceived):
                        self.events.append(("DATA", ev.data))
                        conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
                    elif isinstance(ev, h2.events.StreamEnded):
                        self._answer(conn, ev.stream_id)
                s.sendall(conn.data_to_send())
        except OSError:
            pass

    @staticmethod
    def _answer(conn, sid):
        conn.send_headers(sid, [(":status", "200"), ("content-type", "application/grpc")])
        conn.send_data(sid, grpc_message(b""))
        conn.send_headers(sid, [("grpc-status", "0")], end_stream=True)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def test_headers_reach_the_upstream_before_the_body_is_sent(nginx_factory, free_port):
    """The client sends HEADERS and waits: the upstream must see them before
    the client sends its first body byte. So for a call not inspected (as
    through stock grpc_pass), and for an inspected call whose checks that
    need no message passed."""
    up = H2Upstream()
    try:
        ng, gport, sport = start_pair(nginx_factory, free_port, "grpc://127.0.0.1:%d" % up.port)
        ing, iport = start(nginx_factory, free_port, up)
        body = grpc_message(pb_string(b"hello"))
        for name, port in (("stock", sport), ("uninspected", gport), ("inspected", iport)):
            up.events.clear()
            up.headers_seen.clear()
            waited = []
            result = h2_call(port, "/%s/Unary" % SERVICE, [body],
                             before_body=lambda: waited.append(up.headers_seen.wait(5)))
            assert waited == [True], name
            assert result == ("200", grpc_message(b""), {"grpc-status": "0"}), name
            assert up.events == ["HEADERS", ("DATA", body)], name
        quit_cleanly(ng)
        quit_cleanly(ing)
    finally:
        up.stop()


HEADER_SCORE = ('kwaf_rl "ID:61010" "SC:$XSS:4" "P:<script" "Z:HEADERS";\n'
                'kwaf_rl "ID:61012" "SC:$XSS:4" "P:alert(" "Z:HEADERS";\n')


@pytest.mark.parametrize("extra, value, line", [
    # a rule block in a header
    ("", "drop table", r"blocked by rule ID 61001 in zone X-q"),
    # a total score of two header rules that nothing could take back
    (HEADER_SCORE, "<script>alert(1)", r"contains rule ID 61012 in zone X-q"),
    # the client's address
    ("kwaf_ip_blacklist 127.0.0.1;", "fine", r"request [0-9a-f]{32} blocked \(IP in BL\)"),
])
def test_calls_blocked_before_their_messages_never_reach_the_upstream(
        nginx_factory, free_port, extra, value, line):
    """A call blocked on its address, URL or headers reaches the upstream not
    at all: no connection, no byte."""
    up = H2Upstream()
    try:
        ing, iport = start(nginx_factory, free_port, up, extra=extra)
        waited = []
        result = h2_call(iport, "/%s/Unary" % SERVICE, [grpc_message(pb_string(b"hello"))],
                         headers=[("x-q", value)],
                         before_body=lambda: waited.append(up.headers_seen.wait(0.5)))
        assert waited == [False]
        assert result[0] == "403"
        assert (up.connections, up.events) == (0, [])
        assert ing.log_lines(line)
        quit_cleanly(ing)
    finally:
        up.stop()


def test_call_its_headers_left_undecided_is_held_whole(nginx_factory, free_port):
    """Headers that leave a total score standing next to one that
    learning-mode hits completed (the engine's learning-only score mark):
    the verdict may still release the call, so its preface and HEADERS are
    held with the body until then; released, all of it goes upstream."""
    up = H2Upstream()
    try:
        extra = HEADER_SCORE + ('kwaf_rl "ID:61013" "SC:$XSS:4" "P:onload" "Z:HEADERS";\n'
                                'kwaf_lm "ID:61013" "Z:HEADERS";\n')
        ing, iport = start(nginx_factory, free_port, up, extra=extra)
        body = grpc_message(pb_string(b"hello"))
        waited = []
        result = h2_call(iport, "/%s/Unary" % SERVICE, [body],
                         headers=[("x-a", "<script>alert(1)"), ("x-b", "<script onload")],
                         before_body=lambda: waited.append(up.headers_seen.wait(0.5)))
        assert waited == [False]
        assert result == ("200", grpc_message(b""), {"grpc-status": "0"})
        assert up.events == ["HEADERS", ("DATA", body)]
        assert ing.log_lines(r"contains \(LM\) rule ID 61013 in zone X-b")
        quit_cleanly(ing)
    finally:
        up.stop()
