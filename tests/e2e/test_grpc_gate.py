"""kwaf_grpc_pass end to end: real grpcio clients and servers on loopback,
calls through the gate compared with the same calls through stock grpc_pass.
Calls the inspection does not cover (`kwaf off`) are the stock module's;
inspected calls (`kwaf on`) pass the gate's checks and hold."""
import os
import queue
import signal
import socket
import sys
import threading
import time

import grpc
import h2.config
import h2.connection
import h2.events
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "bench"))
from grpc_upstream import SERVICE, EchoClient, EchoUpstream, self_signed_cert  # noqa: E402

from kwaf_harness import MODULES_DIR, wait_port  # noqa: E402

# inspection on: every call through a gate is covered
INSPECT = "kwaf on;\n"
# the host stand-in's switch that gives every covered gRPC call a rule
# verdict before the gate's checks
BLOCK_SWITCH = INSPECT + "kwaf_test_grpc_block on;"
# one BODY rule that blocks on its own
BODY_RULE = INSPECT + """
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:61100" "SC:$SQL:8" "P:union select" "Z:BODY";
"""

GATE_SERVER = """
    server {{
        listen 127.0.0.1:{{{{gport}}}} http2;
        location / {{
            {body}
        }}
    }}
"""


def gate_conf(body, port_name="gport"):
    return GATE_SERVER.format(body=body).replace("{{gport}}", "{{%s}}" % port_name)


@pytest.fixture
def echo():
    up = EchoUpstream().start()
    yield up
    up.stop()


# a worker that still holds a request at a graceful exit closes it by force
# after this and logs an alert for every socket left open
MAIN = "worker_shutdown_timeout 3s;"


def pb_string(text, field=1):
    """One length-delimited protocol-buffers field."""
    assert len(text) < 128
    return bytes([(field << 3) | 2, len(text)]) + text


def start_gate(nginx_factory, free_port, upstream_url, http_extra=INSPECT, location=""):
    """nginx whose one kwaf_grpc_pass server is inspected (`kwaf on`)."""
    gport = free_port()
    http = http_extra + gate_conf("kwaf_grpc_pass %s; %s" % (upstream_url, location))
    ng = nginx_factory(http=http, main=MAIN, values={"gport": gport})
    wait_port(gport)
    return ng, gport


def start_pair(nginx_factory, free_port, upstream_url, http_extra=""):
    """nginx with a kwaf_grpc_pass server and a stock grpc_pass server, the
    inspection off: the gate covers nothing there."""
    gport, sport = free_port(), free_port()
    http = http_extra + gate_conf("kwaf_grpc_pass %s;" % upstream_url) + \
        gate_conf("grpc_pass %s;" % upstream_url, "sport")
    ng = nginx_factory(http=http, main=MAIN, values={"gport": gport, "sport": sport})
    wait_port(gport)
    wait_port(sport)
    return ng, gport, sport


def quit_cleanly(ng):
    """Graceful exit: every request must have been released (a leaked
    reference keeps its connection until the shutdown timeout, then shows up
    as an "open socket ... left" alert); no alert or worse in the log."""
    os.killpg(ng.proc.pid, signal.SIGQUIT)
    ng.proc.wait(15)
    bad = ng.log_lines(r"\[(alert|crit|emerg)\]|signal \d+ \(core dumped\)|exited on signal")
    assert not bad, bad


# ------------------------------------------------------------ the calls --

def call_unary(client, message):
    try:
        reply, call = client.unary.with_call(message, timeout=10)
        return ("OK", [reply], dict(call.initial_metadata()), dict(call.trailing_metadata()))
    except grpc.RpcError as e:
        return (e.code().name, e.details(), dict(e.initial_metadata() or ()),
                dict(e.trailing_metadata() or ()))


def unary_status(port, message):
    """One unary call on a channel of its own: "OK" or the status code name."""
    client = EchoClient(port)
    try:
        client.unary(message, timeout=10)
        return "OK"
    except grpc.RpcError as e:
        return e.code().name
    finally:
        client.close()


def queued(q):
    """The request stream of a call whose messages the test puts on `q` as
    replies come; None ends it."""
    while True:
        m = q.get()
        if m is None:
            return
        yield m


def call_server_stream(client, message):
    it = client.server_stream(message, timeout=10)
    replies = list(it)
    return (it.code().name, replies, dict(it.trailing_metadata()))


def call_client_stream(client, messages):
    reply, call = client.client_stream.with_call(iter(messages), timeout=10)
    return (call.code().name, [reply], dict(call.trailing_metadata()))


def call_bidi_ping_pong(client, messages):
    """Sends each message only after the reply to the previous one came back:
    a proxy that held the stream to its end would hang here (timeout)."""
    q = queue.Queue()
    q.put(messages[0])
    it = client.bidi(queued(q), timeout=10)
    replies = []
    for i, reply in enumerate(it):
        replies.append(reply)
        q.put(messages[i + 1] if i + 1 < len(messages) else None)
    return (it.code().name, replies)


def strip(meta):
    """Only the application's own metadata: the proxies add their own headers."""
    return {k: v for k, v in meta.items() if k.startswith("x-")}


CALLS = [
    # name, function, argument, expected result
    ("unary", call_unary, b"hello",
     ("OK", [b"echo:hello"], {"x-initial": "i"}, {"x-trailer": "t"})),
    ("unary-error", call_unary, b"fail",
     ("NOT_FOUND", "no such thing", {"x-initial": "i"}, {"x-trailer": "t"})),
    ("unary-empty-message", call_unary, b"",
     ("OK", [b"echo:"], {"x-initial": "i"}, {"x-trailer": "t"})),
    ("unary-large-message", call_unary, b"x" * 300000,
     ("OK", [b"echo:" + b"x" * 300000], {"x-initial": "i"}, {"x-trailer": "t"})),
    ("server-stream", call_server_stream, b"3",
     ("OK", [b"part0", b"part1", b"part2"], {"x-trailer": "t"})),
    ("client-stream", call_client_stream, [b"a", b"bb", b"ccc"],
     ("OK", [b"a|bb|ccc"], {"x-trailer": "t"})),
    ("bidi-ping-pong", call_bidi_ping_pong, [b"1", b"2", b"3"],
     ("OK", [b"echo:1", b"echo:2", b"echo:3"])),
]


def without_date(result):
    return tuple({k: v for k, v in x.items() if k != "date"} if isinstance(x, dict) else x
                 for x in result)


def normalised(result):
    return tuple(strip(x) if isinstance(x, dict) else x for x in result)


def test_calls_pass_as_through_stock_grpc_pass(nginx_factory, free_port, echo):
    ng, gport, sport = start_pair(nginx_factory, free_port, "grpc://127.0.0.1:%d" % echo.port)
    gate, stock = EchoClient(gport), EchoClient(sport)
    try:
        for name, fn, arg, want in CALLS:
            through_gate = fn(gate, arg)
            through_stock = fn(stock, arg)
            assert normalised(through_gate) == want, name
            # every header and trailer the client sees, the clock aside
            assert without_date(through_gate) == without_date(through_stock), name
    finally:
        gate.close()
        stock.close()
    # each call reached the upstream once per proxy
    assert echo.calls == 2 * len(CALLS)
    assert echo.requests["ClientStream"] == [[b"a", b"bb", b"ccc"]] * 2
    quit_cleanly(ng)


def test_unreachable_upstream(nginx_factory, free_port):
    dead = "grpc://127.0.0.1:%d" % free_port()
    ng, gport, sport = start_pair(nginx_factory, free_port, dead)
    ing, iport = start_gate(nginx_factory, free_port, dead)
    clients = [EchoClient(p) for p in (gport, sport, iport)]
    try:
        for fn, arg in ((call_unary, b"u"), (call_server_stream, b"2")):
            results = []
            for client in clients:
                try:
                    results.append(fn(client, arg)[0])
                except grpc.RpcError as e:
                    results.append(e.code().name)
            assert results == ["UNAVAILABLE"] * 3, fn.__name__
    finally:
        for c in clients:
            c.close()
    for n in (ng, ing):
        assert n.log_lines(r"connect\(\) failed \(111: Connection refused\)")
        quit_cleanly(n)


def test_grpcs_upstream(nginx_factory, free_port, tmp_path):
    up = EchoUpstream(tls=self_signed_cert(str(tmp_path))).start()
    try:
        ng, gport = start_gate(nginx_factory, free_port, "grpcs://127.0.0.1:%d" % up.port)
        client = EchoClient(gport)
        try:
            assert normalised(call_unary(client, b"tls")) == \
                ("OK", [b"echo:tls"], {"x-initial": "i"}, {"x-trailer": "t"})
            assert normalised(call_client_stream(client, [b"p", b"q"])) == \
                ("OK", [b"p|q"], {"x-trailer": "t"})
        finally:
            client.close()
        assert up.calls == 2
    finally:
        up.stop()


def test_stock_grpc_settings_apply(nginx_factory, free_port, tmp_path):
    """grpc_* directives of a gate location keep their stock meaning."""
    key, cert = self_signed_cert(str(tmp_path))
    up = EchoUpstream(tls=(key, cert)).start()
    try:
        ports = {"gport": free_port(), "vport": free_port()}
        # no session reuse: a resumed session skips the verification
        common = "grpc_set_header x-added yes; grpc_ssl_verify on; grpc_ssl_name 127.0.0.1; " \
            "grpc_ssl_session_reuse off;"
        http = gate_conf("kwaf_grpc_pass grpcs://127.0.0.1:%d; %s "
                         "grpc_ssl_trusted_certificate %s/cert.pem;" % (up.port, common, tmp_path)) + \
            gate_conf("kwaf_grpc_pass grpcs://127.0.0.1:%d; %s "
                      "grpc_ssl_trusted_certificate /etc/ssl/certs/ca-certificates.crt;"
                      % (up.port, common), "vport")
        ng = nginx_factory(http=INSPECT + http, main=MAIN, values=ports)
        wait_port(ports["vport"])
        trusted, untrusted = EchoClient(ports["gport"]), EchoClient(ports["vport"])
        try:
            assert trusted.unary(b"s", timeout=10) == b"echo:s"
            with pytest.raises(grpc.RpcError) as e:
                untrusted.unary(b"s", timeout=10)
            assert e.value.code() == grpc.StatusCode.UNAVAILABLE    # 502: not verified
        finally:
            trusted.close()
            untrusted.close()
        assert ng.wait_log(r"upstream SSL certificate verify error")
        assert up.calls == 1
        assert up.metadata[0].get("x-added") == "yes"
        quit_cleanly(ng)
    finally:
        up.stop()


def test_variable_url_and_if_block(nginx_factory, free_port, tmp_path):
    """The URL may hold variables (scheme chosen per request) and an `if`
    block may carry its own kwaf_grpc_pass."""
    plain = EchoUpstream().start()
    tls = EchoUpstream(tls=self_signed_cert(str(tmp_path))).start()
    try:
        gport = free_port()
        body = ('set $target "grpcs://127.0.0.1:%d"; kwaf_grpc_pass $target; '
                'if ($http_x_route = "plain") { kwaf_grpc_pass grpc://127.0.0.1:%d; }'
                % (tls.port, plain.port))
        ng = nginx_factory(http=INSPECT + "kwaf_test_grpc_block off;" + gate_conf(body),
                           main=MAIN, values={"gport": gport})
        wait_port(gport)
        client = EchoClient(gport)
        try:
            assert client.unary(b"v", timeout=10) == b"echo:v"
            assert client.unary(b"w", timeout=10, metadata=(("x-route", "plain"),)) == b"echo:w"
        finally:
            client.close()
        assert (tls.calls, plain.calls) == (1, 1)
        quit_cleanly(ng)
    finally:
        plain.stop()
        tls.stop()


# ------------------------------------------------------------- blocking --

# what a gRPC client reports when it takes a NO_ERROR reset before the
# reply's end
RESET_FIRST = {("INTERNAL", "Received RST_STREAM with error code 0"),
               ("UNKNOWN", "Stream removed")}


def test_blocked_calls_never_reach_the_upstream(nginx_factory, free_port, echo):
    ng, gport = start_gate(nginx_factory, free_port, "grpc://127.0.0.1:%d" % echo.port,
                           http_extra=BLOCK_SWITCH)
    client = EchoClient(gport)
    try:
        for name, fn, arg, _ in CALLS:
            try:
                code = fn(client, arg)[0]
            except grpc.RpcError as e:
                code = e.code().name
                # A call whose request nginx has not read to its end when
                # the reply ends is reset then with NO_ERROR (RFC 9113 8.1,
                # as stock nginx does). A gRPC client may act on the reset
                # before the reply's end: it reports the reset, or fails
                # the writes it still had. The order on the wire is checked
                # below.
                if (code, e.details()) in RESET_FIRST:
                    continue
            assert code == "PERMISSION_DENIED", name
    finally:
        client.close()
    status, _, _ = h2_call(gport, "/%s/Unary" % SERVICE, [])
    assert status == "403"
    for _ in range(3):
        assert open_call_frames(gport, "/%s/Unary" % SERVICE) == [
            "reply 403", "data, end", "end", "reset NO_ERROR"]
    quit_cleanly(ng)
    assert echo.messages == 0


def test_limit_except_block_is_inspected(nginx_factory, free_port, echo):
    """Calls that fall into a limit_except block of a gate location still pass
    the gate; the stock handler there would send them upstream uninspected."""
    gport = free_port()
    body = "kwaf_grpc_pass grpc://127.0.0.1:%d; limit_except GET { allow all; }" % echo.port
    ng = nginx_factory(http=BLOCK_SWITCH + gate_conf(body), main=MAIN, values={"gport": gport})
    wait_port(gport)
    client = EchoClient(gport)
    try:
        with pytest.raises(grpc.RpcError) as e:
            client.unary(b"x", timeout=10)
        assert e.value.code() == grpc.StatusCode.PERMISSION_DENIED
    finally:
        client.close()
    assert echo.calls == 0
    quit_cleanly(ng)


def test_limit_except_block_passes_when_clean(nginx_factory, free_port, echo):
    gport = free_port()
    body = "kwaf_grpc_pass grpc://127.0.0.1:%d; limit_except GET { allow all; }" % echo.port
    ng = nginx_factory(http=INSPECT + gate_conf(body), main=MAIN, values={"gport": gport})
    wait_port(gport)
    client = EchoClient(gport)
    try:
        assert client.unary(b"le", timeout=10) == b"echo:le"
    finally:
        client.close()
    assert echo.calls == 1
    quit_cleanly(ng)


def test_client_gives_up_while_held(nginx_factory, free_port, echo):
    """A stream whose client opens it and cancels before its first message:
    no message of it reaches the upstream, and the held request is freed."""
    ng, gport = start_gate(nginx_factory, free_port, "grpc://127.0.0.1:%d" % echo.port)
    client = EchoClient(gport)
    try:
        never = threading.Event()

        def requests():
            never.wait(10)
            return
            yield

        it = client.bidi(requests(), timeout=10)
        time.sleep(0.3)                  # the HEADERS went ahead, DATA is held
        it.cancel()
        never.set()
        with pytest.raises(grpc.RpcError) as e:
            list(it)
        assert e.value.code() == grpc.StatusCode.CANCELLED
        assert client.unary(b"after", timeout=10) == b"echo:after"
    finally:
        client.close()
    quit_cleanly(ng)
    deadline = time.monotonic() + 5
    while "Bidi" not in echo.requests and time.monotonic() < deadline:
        time.sleep(0.05)                # the upstream learns of the reset
    assert echo.requests["Bidi"] == [[]]
    assert echo.requests["Unary"] == [[b"after"]]


def test_keepalive_upstream_connection(nginx_factory, free_port, echo):
    """Calls after the first reuse the upstream connection (new stream ids in
    the held HEADERS block) through the gate as through the stock proxy."""
    up = "upstream echo_up { server 127.0.0.1:%d; keepalive 4; }\n" % echo.port
    ng, gport, sport = start_pair(nginx_factory, free_port, "grpc://echo_up", http_extra=up)
    ing, iport = start_gate(nginx_factory, free_port, "grpc://echo_up", http_extra=INSPECT + up)
    gate, stock, inspected = EchoClient(gport), EchoClient(sport), EchoClient(iport)
    try:
        for i in range(4):
            m = b"k%d" % i
            assert normalised(call_unary(gate, m)) == normalised(call_unary(stock, m)) == \
                normalised(call_unary(inspected, m)) == \
                ("OK", [b"echo:" + m], {"x-initial": "i"}, {"x-trailer": "t"})
            for client in (gate, inspected):
                assert normalised(call_client_stream(client, [m, m])) == \
                    ("OK", [m + b"|" + m], {"x-trailer": "t"})
    finally:
        for c in (gate, stock, inspected):
            c.close()
    quit_cleanly(ng)
    quit_cleanly(ing)
    assert echo.calls == 20


# ------------------------------------------- a verdict that comes later --

# the host stand-in's switch that keeps each call waiting for a simulated
# analyzer exchange, which then ends through the gate's kwaf_grpc_resume
WAIT_SWITCH = "kwaf_test_grpc_wait 200ms;"
# one call of each kind
KINDS = [c for c in CALLS if c[0] in ("unary", "server-stream", "client-stream", "bidi-ping-pong")]


def test_calls_released_after_a_wait(nginx_factory, free_port, echo):
    ng, gport = start_gate(nginx_factory, free_port, "grpc://127.0.0.1:%d" % echo.port,
                           http_extra=INSPECT + WAIT_SWITCH)
    gate = EchoClient(gport)
    try:
        future = gate.unary.future(b"held", timeout=10)
        time.sleep(0.05)
        assert echo.calls == 0          # still held: no message has reached the upstream
        assert future.result() == b"echo:held"
        for name, fn, arg, want in KINDS:
            assert normalised(fn(gate, arg)) == want, name
    finally:
        gate.close()
    status, body, trailers = h2_call(gport, "/%s/Unary" % SERVICE, [])   # no body
    assert status == "200" and trailers.get("grpc-status") not in (None, "0")
    quit_cleanly(ng)
    assert echo.calls == 1 + len(KINDS)


def test_call_cancelled_during_a_wait(nginx_factory, free_port, echo):
    """The client goes away while its call waits for the verdict: the held
    request is freed (no verdict arrives for it) and its message never goes
    upstream."""
    ng, gport = start_gate(nginx_factory, free_port, "grpc://127.0.0.1:%d" % echo.port,
                           http_extra=INSPECT + WAIT_SWITCH)
    client = EchoClient(gport)
    try:
        future = client.unary.future(b"gone", timeout=10)
        time.sleep(0.05)
        future.cancel()
        time.sleep(0.3)                 # past the simulated exchange
        assert client.unary(b"next", timeout=10) == b"echo:next"
    finally:
        client.close()
    quit_cleanly(ng)
    assert echo.requests["Unary"] == [[b"next"]]


def call_server_first(client, messages):
    """A bidi call whose server speaks first: the client sends nothing before
    the server's first reply, then one message per reply. Returns the status
    and the replies seen, whatever ends the call."""
    q = queue.Queue()
    it = client.server_first(queued(q), timeout=10)
    replies = []
    try:
        for reply in it:
            replies.append(reply)
            q.put(messages[len(replies) - 1] if len(replies) <= len(messages) else None)
        return (it.code().name, replies)
    except grpc.RpcError as e:
        return (e.code().name, replies)
    finally:
        q.put(None)


def test_calls_blocked_after_a_wait(nginx_factory, free_port, echo):
    """A message that the verdict after the wait blocks never reaches the
    upstream. Calls whose response has not begun get 403 (PERMISSION_DENIED);
    a stream whose server spoke first is reset (its HEADERS went ahead, its
    upstream stream is reset too)."""
    ng, gport = start_gate(nginx_factory, free_port, "grpc://127.0.0.1:%d" % echo.port,
                           http_extra=BODY_RULE + WAIT_SWITCH)
    client = EchoClient(gport)
    attack = pb_string(b"1 union select 2")
    try:
        for name, fn, arg in (("unary", call_unary, attack),
                              ("server-stream", call_server_stream, attack),
                              ("client-stream", call_client_stream, [attack]),
                              ("bidi", call_bidi_ping_pong, [attack])):
            try:
                code = fn(client, arg)[0]
            except grpc.RpcError as e:
                code = e.code().name
            assert code == "PERMISSION_DENIED", name
        assert call_server_first(client, [attack]) == ("INTERNAL", [b"ready"])
    finally:
        client.close()
    assert len(ng.log_lines(r"Kestrova WAF: the request [0-9a-f]{32} blocked by rule ID 61100 "
                            r"in zone BODY")) == 5
    quit_cleanly(ng)
    time.sleep(0.3)                     # the upstream learns of the resets
    # no message of any of them: streams the upstream saw start ended empty
    assert all(m == [] for calls in echo.requests.values() for m in calls), echo.requests


# ------------------------------------------- raw HTTP/2: frames we choose --

def grpc_message(payload):
    return b"\0" + len(payload).to_bytes(4, "big") + payload


def h2_open(port, path, timeout, headers=(), end_stream=False):
    """A connection with one gRPC call's HEADERS sent: (socket, connection,
    stream id)."""
    sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    conn = h2.connection.H2Connection(h2.config.H2Configuration(client_side=True))
    conn.initiate_connection()
    sid = conn.get_next_available_stream_id()
    conn.send_headers(sid, [(":method", "POST"), (":scheme", "http"), (":path", path),
                            (":authority", "127.0.0.1"), ("content-type", "application/grpc"),
                            ("te", "trailers")] + list(headers), end_stream=end_stream)
    sock.sendall(conn.data_to_send())
    return sock, conn, sid


def open_call_frames(port, path, timeout=10.0):
    """What comes back for a gRPC call whose request stays open after one
    message: its stream's events in order, until a reset or the end."""
    sock, conn, sid = h2_open(port, path, timeout)
    conn.send_data(sid, grpc_message(b"hi"))
    sock.sendall(conn.data_to_send())
    seen = []
    try:
        while not seen or not seen[-1].startswith("reset"):
            raw = sock.recv(65536)
            if not raw:
                break
            for ev in conn.receive_data(raw):
                if getattr(ev, "stream_id", None) != sid:
                    continue
                if isinstance(ev, h2.events.ResponseReceived):
                    seen.append("reply " + dict(ev.headers)[b":status"].decode())
                elif isinstance(ev, h2.events.DataReceived):
                    seen.append("data, end" if ev.stream_ended else "data")
                elif isinstance(ev, h2.events.StreamEnded):
                    seen.append("end")
                elif isinstance(ev, h2.events.StreamReset):
                    seen.append("reset " + ev.error_code.name)
            sock.sendall(conn.data_to_send())
    finally:
        sock.close()
    return seen


def h2_call(port, path, chunks, gap=0.0, timeout=10.0, headers=(), before_body=None):
    """One gRPC call with the request body sent as the given DATA frames (no
    body at all when `chunks` is empty) and any extra request `headers`;
    `before_body()` runs between the HEADERS and the first DATA frame.
    Returns (:status, body, trailers), the trailers including the grpc-*
    fields of a trailers-only reply."""
    sock, conn, sid = h2_open(port, path, timeout, headers, end_stream=not chunks)
    if before_body is not None:
        before_body()
    for i, chunk in enumerate(chunks):
        if gap:
            time.sleep(gap)
        conn.send_data(sid, chunk, end_stream=(i == len(chunks) - 1))
        sock.sendall(conn.data_to_send())
    status, body, trailers, ended = None, b"", {}, False
    try:
        while not ended:
            raw = sock.recv(65536)
            if not raw:
                break
            for ev in conn.receive_data(raw):
                if isinstance(ev, h2.events.ResponseReceived) and ev.stream_id == sid:
                    headers = {k.decode(): v.decode() for k, v in ev.headers}
                    status = headers[":status"]
                    # a trailers-only reply carries grpc-status here
                    trailers.update((k, v) for k, v in headers.items() if k.startswith("grpc-"))
                elif isinstance(ev, h2.events.DataReceived) and ev.stream_id == sid:
                    body += ev.data
                    conn.acknowledge_received_data(ev.flow_controlled_length, sid)
                elif isinstance(ev, h2.events.TrailersReceived) and ev.stream_id == sid:
                    trailers = {k.decode(): v.decode() for k, v in ev.headers}
                elif isinstance(ev, (h2.events.StreamEnded, h2.events.StreamReset)) \
                        and ev.stream_id == sid:
                    ended = True
            sock.sendall(conn.data_to_send())
    finally:
        sock.close()
    return status, body, trailers


def test_body_split_over_many_frames_and_body_less_call(nginx_factory, free_port, echo):
    stock_ng, _, sport = start_pair(nginx_factory, free_port, "grpc://127.0.0.1:%d" % echo.port)
    ng, gport = start_gate(nginx_factory, free_port, "grpc://127.0.0.1:%d" % echo.port)
    path = "/%s/Unary" % SERVICE
    msg = grpc_message(b"hello")
    # the 5-byte prefix itself split: 1-byte frames, read by nginx one by one
    status, body, trailers = h2_call(gport, path, [msg[i:i + 1] for i in range(len(msg))],
                                     gap=0.02)
    assert (status, body, trailers.get("grpc-status")) == ("200", grpc_message(b"echo:hello"), "0")
    assert echo.requests["Unary"] == [[b"hello"]]

    # no body at all: settled exactly as the stock proxy settles it
    through_gate = h2_call(gport, path, [])
    through_stock = h2_call(sport, path, [])
    assert through_gate[0] == "200" and through_gate[2].get("grpc-status") not in (None, "0")
    assert (through_gate[0], through_gate[2].get("grpc-status")) == \
        (through_stock[0], through_stock[2].get("grpc-status"))

    # client streaming with each message in its own frame, spread out
    cs = "/%s/ClientStream" % SERVICE
    frames = [grpc_message(m) for m in (b"x", b"yy", b"zzz")]
    status, body, trailers = h2_call(gport, cs, frames, gap=0.02)
    assert (status, body, trailers.get("grpc-status")) == ("200", grpc_message(b"x|yy|zzz"), "0")
    quit_cleanly(ng)
    quit_cleanly(stock_ng)


# -------------------------------------------------------- configuration --

CONFIGS = [
    # location body, nginx -t passes, text expected in the output
    ("kwaf_grpc_pass grpcs://127.0.0.1:1; kwaf_grpc_pass grpc://127.0.0.1:1;", False,
     '"kwaf_grpc_pass" directive is duplicate'),
    ("grpc_pass grpc://127.0.0.1:1; kwaf_grpc_pass grpc://127.0.0.1:1;", False,
     '"kwaf_grpc_pass" directive is duplicate'),
    ("kwaf_grpc_pass grpc://127.0.0.1:1; grpc_pass grpc://127.0.0.1:1;", False,
     '"grpc_pass" directive is duplicate'),
    ("limit_except GET { kwaf_grpc_pass grpc://127.0.0.1:1; }", False,
     '"kwaf_grpc_pass" directive is not allowed here'),
    ("kwaf_grpc_pass grpc://127.0.0.1:1 extra;", False,
     'invalid number of arguments in "kwaf_grpc_pass"'),
    ("kwaf_grpc_pass grpc://127.0.0.1:99999;", False, "invalid port"),
    ("kwaf_grpc_pass grpcs://127.0.0.1:1;", True, ""),
    ("kwaf_grpc_pass 127.0.0.1:1;", True, ""),
    ("kwaf_grpc_pass unix:/tmp/kwaf-grpc-test.sock;", True, ""),
    ("kwaf_grpc_pass grpc://$host:1;", True, ""),
    ("if ($arg_x) { kwaf_grpc_pass grpc://127.0.0.1:1; }", True, ""),
]


def test_location_with_trailing_slash_redirects(nginx_factory):
    ng = nginx_factory(server="location /g/ { kwaf_grpc_pass grpc://127.0.0.1:1; }")
    status, headers, _ = ng.request("GET", "/g")
    assert status == 301
    assert {k.lower(): v for k, v in headers.items()}["location"].endswith("/g/")


def test_directive_configurations(nginx_factory):
    for body, ok, text in CONFIGS:
        ng = nginx_factory(server="location /g/ { %s }" % body, start=False)
        passed, out = ng.test_config()
        assert passed == ok, (body, out)
        assert text in out, (body, out)


def test_module_keeps_nginx_upstream_end_its_own():
    """The gate ends upstream requests through what nginx gives modules
    (u->cleanup, ngx_http_finalize_request): it defines no function under
    nginx's own upstream finalizer's name."""
    import subprocess
    out = subprocess.run(["nm", "-D", "--defined-only",
                          os.path.join(MODULES_DIR, "ngx_http_grpcgate_module.so")],
                         capture_output=True, text=True, check=True).stdout
    names = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert "ngx_http_grpcgate_body_output_filter" in names
    assert not {n for n in names if n.startswith("ngx_http_upstream_")}, names
