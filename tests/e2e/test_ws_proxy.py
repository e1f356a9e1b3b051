"""WebSocket connections and plain HTTP through `kwaf_ws_proxy_pass`, with a
real WebSocket server and client (the `websockets` package) on loopback."""
import os
import socket
import ssl
import subprocess
import threading
import time

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect
from websockets.sync.server import serve

WS_LOCATION = """
location /ws/ {
    proxy_http_version 1.1;
    proxy_set_header Upgrade $http_upgrade;
    proxy_set_header Connection "upgrade";
    %s
    kwaf_ws_proxy_pass http://127.0.0.1:{{wsport}};
}
"""


class WsServer:
    """A WebSocket server on 127.0.0.1 whose behaviour follows the path:
    /ws/echo echoes each message, /ws/frag echoes it in three fragments,
    /ws/silent never sends anything, /ws/burst sends "N SIZE" messages on
    request, /ws/close closes with 4001 after the first message. Close codes seen from clients land in `closes`."""

    def __init__(self, compression="deflate", ssl_context=None):
        self.closes = []
        self.server = serve(self._handler, "127.0.0.1", 0, compression=compression,
                            max_size=None, ping_interval=None, ssl=ssl_context)
        self.port = self.server.socket.getsockname()[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _handler(self, ws):
        path = ws.request.path
        try:
            if path == "/ws/echo":
                for msg in ws:
                    ws.send(msg)
            elif path == "/ws/frag":
                for msg in ws:
                    k = max(1, len(msg) // 3)
                    ws.send(iter([msg[:k], msg[k:2 * k], msg[2 * k:]]))
            elif path == "/ws/silent":
                ws.recv()
            elif path == "/ws/burst":
                # on request, a burst far larger than every buffer on the way
                n, size = (int(x) for x in ws.recv().split())
                for i in range(n):
                    ws.send(bytes([i & 0xff]) * size)
                ws.recv()
            elif path == "/ws/close":
                ws.recv()
                ws.close(4001, "bye now")
        except ConnectionClosed:
            pass
        self.closes.append((ws.close_code, ws.close_reason))

    def stop(self):
        self.server.shutdown()


@pytest.fixture
def ws_server():
    srv = WsServer()
    yield srv
    srv.stop()


@pytest.fixture
def gate(nginx_factory, ws_server):
    def start(extra="", log_level="info", http=""):
        return nginx_factory(server=WS_LOCATION % extra, log_level=log_level, http=http,
                             values={"wsport": ws_server.port})
    return start


def ws_url(ng, path):
    return "ws://127.0.0.1:%d%s" % (ng.port, path)


def payloads():
    binary = bytes(range(256))
    text = "".join(chr(c) for c in range(0x20, 0x7f)) + "\t\n\u00e9\u0416\u4e2d\U0001f600"
    return binary, text


def scaled(unit, n):
    return (unit * (n // len(unit) + 1))[:n]


SIZES = [1, 125, 126, 65535, 65536, 1 << 20, 5 * (1 << 20) + 7]


@pytest.mark.parametrize("compression", [None, "deflate"])
@pytest.mark.parametrize("path", ["/ws/echo", "/ws/frag"])
def test_messages_round_trip_byte_exact(gate, compression, path):
    ng = gate()
    binary, text = payloads()
    with connect(ws_url(ng, path), compression=compression, max_size=None,
                 open_timeout=5, close_timeout=5) as ws:
        ext = ws.response.headers.get("Sec-WebSocket-Extensions", "")
        assert ("permessage-deflate" in ext) == (compression == "deflate")
        for n in SIZES:
            for msg in (scaled(binary, n), scaled(text, n)):
                ws.send(msg)
                got = ws.recv(timeout=30)
                assert type(got) is type(msg) and got == msg, (n, type(msg))
        # fragmented from the client side as well
        parts = [scaled(binary, 70000), b"", scaled(binary, 3), scaled(binary, 1 << 20)]
        ws.send(iter(parts))
        assert ws.recv(timeout=30) == b"".join(parts)
        tparts = [text, text * 100, "z"]
        ws.send(iter(tparts))
        assert ws.recv(timeout=30) == "".join(tparts)


def test_many_small_messages_keep_order(gate):
    ng = gate()
    with connect(ws_url(ng, "/ws/echo"), compression=None) as ws:
        for i in range(2000):
            ws.send(b"%d" % i)
        got = [ws.recv(timeout=10) for _ in range(2000)]
    assert got == [str(i) for i in range(2000)] or got == [b"%d" % i for i in range(2000)]


def test_slow_client_gets_every_byte_of_a_burst(gate):
    ng = gate("proxy_buffer_size 4k;")
    with connect(ws_url(ng, "/ws/burst"), compression=None, max_size=None,
                 max_queue=1) as ws:
        ws.send("64 131072")
        time.sleep(1.0)  # the relay has to hold back while nobody reads
        for i in range(64):
            got = ws.recv(timeout=10)
            assert got == bytes([i]) * 131072, i
        ws.send("done")


def test_ping_and_close_handshake_pass(gate, ws_server):
    ng = gate()
    ws = connect(ws_url(ng, "/ws/echo"), compression=None)
    pong = ws.ping(b"are-you-there")
    assert pong.wait(5), "no pong through the gate"
    ws.close(4002, "client done")
    assert ws.close_code == 4002
    deadline = time.monotonic() + 5
    while not ws_server.closes and time.monotonic() < deadline:
        time.sleep(0.02)
    assert ws_server.closes == [(4002, "client done")]

    # and the other way: the server starts the close
    with connect(ws_url(ng, "/ws/close"), compression=None) as ws:
        ws.send("hi")
        with pytest.raises(ConnectionClosed):
            ws.recv(timeout=5)
        assert ws.close_code == 4001 and ws.close_reason == "bye now"


def test_silent_upstream_times_out(gate):
    ng = gate("proxy_read_timeout 1s;")
    with connect(ws_url(ng, "/ws/silent"), compression=None) as ws:
        t0 = time.monotonic()
        with pytest.raises(ConnectionClosed):
            ws.recv(timeout=10)
        waited = time.monotonic() - t0
    assert 0.8 < waited < 5
    ng.wait_log(r"upstream timed out .* while proxying upgraded connection")


# connections of hosts on kwaf_ws_hosts go through the inspection hooks
INSPECTED = "kwaf_ws_hosts *;"


def test_hooks_see_every_read_and_bytes_still_flow(gate):
    ng = gate(log_level="debug", http=INSPECTED)
    with connect(ws_url(ng, "/ws/echo"), compression=None) as ws:
        ws.send(b"x" * 100)
        assert ws.recv(timeout=5) == b"x" * 100
    # a masked 100-byte frame is 106 bytes, the unmasked echo 102
    ng.wait_log(r"kwaf ws context created, upgrade:1")
    ng.wait_log(r"kwaf ws client bytes: 106\b")
    ng.wait_log(r"kwaf ws upstream bytes: 102\b")
    ng.wait_log(r'kwaf ws upstream header "Upgrade: websocket"')


def raw_upgrade(port, path, upgrade, extra=b""):
    """Sends an upgrade request (plus `extra` in the same write) and returns
    the socket and the response head."""
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    req = ("GET %s HTTP/1.1\r\nHost: x\r\nUpgrade: %s\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
           % (path, upgrade)).encode()
    s.sendall(req + extra)
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            break
        head += chunk
    return s, head


def test_bytes_behind_the_upgrade_request_pass_the_hook(gate):
    ng = gate(log_level="debug", http=INSPECTED)
    frame = bytes([0x81, 0x85, 1, 2, 3, 4]) + bytes(b ^ k for b, k in zip(b"hello", b"\1\2\3\4\1"))
    s, head = raw_upgrade(ng.port, "/ws/echo", "websocket", frame)
    try:
        assert head.startswith(b"HTTP/1.1 101"), head
        echo = head.split(b"\r\n\r\n", 1)[1]
        while len(echo) < 7:
            echo += s.recv(4096)
        assert echo[:7] == b"\x81\x05hello"
    finally:
        s.close()
    ng.wait_log(r"kwaf ws client bytes: 11\b")


class RawUpgradeServer:
    """Answers any request with 101 for whatever Upgrade was asked, then echoes raw bytes."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(8)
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
        while b"\r\n\r\n" not in data:
            chunk = c.recv(4096)
            if not chunk:
                return
            data += chunk
        up = [l.split(b":", 1)[1].strip() for l in data.split(b"\r\n") if l.lower().startswith(b"upgrade:")]
        c.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: " + (up[0] if up else b"x")
                  + b"\r\nConnection: upgrade\r\n\r\n")
        while True:
            chunk = c.recv(65536)
            if not chunk:
                break
            c.sendall(chunk)
        c.close()

    def stop(self):
        # wakes the accept() above; a bare close() would leave it listening
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


@pytest.mark.parametrize("upgrade,inspected", [
    ("websocket", True), ("WebSocket", True), ("foo, websocket", True),
    ("h2c", False), ("websocketx", False), ("foo", False),
])
def test_only_websocket_upgrades_are_inspected(nginx_factory, upgrade, inspected):
    raw = RawUpgradeServer()
    try:
        ng = nginx_factory(server=WS_LOCATION % "", log_level="debug", http=INSPECTED,
                           values={"wsport": raw.port})
        s, head = raw_upgrade(ng.port, "/ws/raw", upgrade)
        try:
            assert head.startswith(b"HTTP/1.1 101"), head
            s.sendall(b"ping-bytes")
            got = b""
            while len(got) < 10:
                got += s.recv(100)
            assert got == b"ping-bytes"
        finally:
            s.close()
        ng.wait_log(r"kwaf ws context created, upgrade:%d" % int(inspected))
        time.sleep(0.1)
        assert bool(ng.log_lines(r"kwaf ws client bytes: 10\b")) == inspected
    finally:
        raw.stop()


def test_limit_except_block_is_handled_by_the_gate(nginx_factory, upstream):
    ng = nginx_factory(server="""
        location /api/ {
            kwaf_ws_proxy_pass {{upstream}};
            limit_except GET { allow 127.0.0.1; }
        }
        location /plain/ {
            proxy_pass {{upstream}};
        }
    """, log_level="debug")
    for method, path in (("POST", "/api/x"), ("GET", "/api/y"), ("POST", "/plain/z")):
        status, _, _ = ng.request(method, path, body=b"abc" if method == "POST" else None)
        assert status == 200
    assert [r["path"] for r in upstream.requests] == ["/api/x", "/api/y", "/plain/z"]
    # a context per gate request (both methods), none for the stock location
    ng.wait_log(r"kwaf ws context created, upgrade:0", count=2)
    time.sleep(0.1)
    assert len(ng.log_lines(r"kwaf ws context created")) == 2


@pytest.fixture
def tls_files(tmp_path):
    key, crt = str(tmp_path / "up.key"), str(tmp_path / "up.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                    "-out", crt, "-days", "2", "-subj", "/CN=ws-up.test",
                    "-addext", "subjectAltName=DNS:ws-up.test"],
                   check=True, capture_output=True)
    other = str(tmp_path / "other.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                    "-keyout", str(tmp_path / "other.key"), "-out", other, "-days", "2",
                    "-subj", "/CN=other.test"], check=True, capture_output=True)
    return key, crt, other


@pytest.mark.parametrize("scheme", ["https", "HTTPS"])
def test_tls_upstream_round_trip(nginx_factory, tls_files, scheme):
    key, crt, _ = tls_files
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    srv = WsServer(ssl_context=ctx)
    srv_port = srv.port
    try:
        ng = nginx_factory(server="""
            location /ws/ {
                proxy_http_version 1.1;
                proxy_set_header Upgrade $http_upgrade;
                proxy_set_header Connection "upgrade";
                proxy_ssl_verify on;
                proxy_ssl_name ws-up.test;
                proxy_ssl_trusted_certificate {{crt}};
                kwaf_ws_proxy_pass %s://127.0.0.1:{{tport}};
            }
        """ % scheme, values={"crt": crt, "tport": srv_port})
        binary, text = payloads()
        with connect(ws_url(ng, "/ws/echo"), max_size=None) as ws:
            for msg in (scaled(binary, 300000), scaled(text, 5000), b"\0"):
                ws.send(msg)
                assert ws.recv(timeout=10) == msg
    finally:
        srv.stop()


def test_tls_upstream_settings_apply(nginx_factory, tls_files):
    key, crt, other = tls_files
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(crt, key)
    srv = WsServer(ssl_context=ctx)
    srv_port = srv.port
    try:
        # trusting another certificate: the upstream's is refused
        ng = nginx_factory(server="""
            location /ws/ {
                proxy_http_version 1.1;
                proxy_set_header Upgrade $http_upgrade;
                proxy_set_header Connection "upgrade";
                proxy_ssl_verify on;
                proxy_ssl_name ws-up.test;
                proxy_ssl_trusted_certificate {{other}};
                kwaf_ws_proxy_pass https://127.0.0.1:{{tport}};
            }
        """, values={"other": other, "tport": srv_port})
        with pytest.raises(Exception) as exc:
            connect(ws_url(ng, "/ws/echo"), open_timeout=5)
        assert "502" in str(exc.value)
        ng.wait_log(r"upstream SSL certificate verify error")
    finally:
        srv.stop()


def test_tls_client_side_round_trip(nginx_factory, ws_server, tls_files, free_port):
    key, crt, _ = tls_files
    sport = free_port()
    ng = nginx_factory(http="""
        server {
            listen 127.0.0.1:{{sport}} ssl;
            ssl_certificate {{crt}};
            ssl_certificate_key {{key}};
            %s
        }
    """ % (WS_LOCATION % ""), values={"sport": sport, "crt": crt, "key": key,
                                      "wsport": ws_server.port})
    cctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    cctx.load_verify_locations(crt)
    cctx.check_hostname = False
    binary, text = payloads()
    with connect("wss://127.0.0.1:%d/ws/frag" % sport, ssl=cctx, max_size=None,
                 compression=None) as ws:
        for msg in (scaled(binary, 1 << 20), scaled(text, 70000), b"\x00\xff"):
            ws.send(msg)
            assert ws.recv(timeout=10) == msg
