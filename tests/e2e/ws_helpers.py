"""What the WebSocket end-to-end tests share: the gate's proxy location, a
WebSocket server on 127.0.0.1 serving from a thread (and one that records
what it got), and a raw client that sends frames exactly as written."""
import os
import socket
import struct
import threading
import time
import zlib

from websockets.exceptions import ConnectionClosed
from websockets.sync.server import serve

# http-level lines of an inspected gate: every host, one BODY rule whose
# score blocks, the fragment store on {{mcport}}
INSPECT_HTTP = """
    kwaf on;
    kwaf_ws_hosts *;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:50010" "SC:$SQL:8" "P:union select" "Z:BODY";
    kwaf_ws_memcached 127.0.0.1:{{mcport}};
"""

WS_LOCATION = """
location /ws/ {
    proxy_http_version 1.1;
    proxy_set_header Upgrade $http_upgrade;
    proxy_set_header Connection "upgrade";
    %s
    kwaf_ws_proxy_pass http://127.0.0.1:{{wsport}};
}
"""


def ws_location(extra=""):
    """The /ws/ location through the gate to {{wsport}}, with extra directives."""
    return WS_LOCATION % extra


class ThreadedWsServer:
    """Serves each connection with self._handler(ws); options as serve()'s,
    those left out at its defaults."""

    def __init__(self, **options):
        self.server = serve(self._handler, "127.0.0.1", 0, ping_interval=None, **options)
        self.port = self.server.socket.getsockname()[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _handler(self, ws):
        raise NotImplementedError

    def stop(self):
        self.server.shutdown()


class Recorder(ThreadedWsServer):
    """Echo server (permessage-deflate accepted, no size limit) that keeps
    every message it got, in order."""

    def __init__(self):
        self.got = []
        self.lock = threading.Lock()
        self.served = self.ended = 0
        super().__init__(compression="deflate", max_size=None)

    def wait_for(self, want, timeout=5):
        """What it got once that is `want`, or by the timeout: a message
        the gate sent right ahead of a close frame may still be on its way."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                got = list(self.got)
            if got == want or time.monotonic() > deadline:
                return got
            time.sleep(0.02)

    def when_closed(self, timeout=10):
        """What it got once every connection it served has ended: nothing
        more can arrive then. Fails when one is still open at the timeout."""
        deadline = time.monotonic() + timeout
        while True:
            with self.lock:
                if self.served and self.ended == self.served:
                    return list(self.got)
            assert time.monotonic() < deadline, "a connection to the server is still open"
            time.sleep(0.02)

    def _handler(self, ws):
        with self.lock:
            self.served += 1
        try:
            for msg in ws:
                with self.lock:
                    self.got.append(msg)
                ws.send(msg)
        except ConnectionClosed:
            pass
        finally:
            with self.lock:
                self.ended += 1


class Compressor:
    """One side's permessage-deflate compressor (RFC 7692): with `takeover`
    it keeps its window from message to message, else each message starts
    afresh."""

    def __init__(self, takeover=True):
        self.takeover = takeover
        self.z = self._new()

    @staticmethod
    def _new():
        return zlib.compressobj(6, zlib.DEFLATED, -15, 8)

    def message(self, data):
        if not self.takeover:
            self.z = self._new()
        out = self.z.compress(data) + self.z.flush(zlib.Z_SYNC_FLUSH)
        assert out.endswith(b"\x00\x00\xff\xff")
        return out[:-4]


def frame(payload, first=0x81, masked=True):
    """One frame: the first byte (FIN, RSV, opcode), the length in its
    shortest form, then (masked, as a client sends) a key and the masked
    payload."""
    n = len(payload)
    bit = 0x80 if masked else 0
    if n < 126:
        head = struct.pack("!BB", first, bit | n)
    elif n < 65536:
        head = struct.pack("!BBH", first, bit | 126, n)
    else:
        head = struct.pack("!BBQ", first, bit | 127, n)
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i & 3] for i, b in enumerate(payload))


class RawWsClient:
    """A WebSocket client on a plain socket: it sends exactly the bytes it is
    given and reads what comes back -- data messages (inflated as the server
    compressed them) and the close frame."""

    KEY = "dGhlIHNhbXBsZSBub25jZQ=="

    def __init__(self, port, path, offer=None, timeout=10):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        lines = ["GET %s HTTP/1.1" % path, "Host: 127.0.0.1", "Upgrade: websocket",
                 "Connection: Upgrade", "Sec-WebSocket-Key: " + self.KEY,
                 "Sec-WebSocket-Version: 13"]
        if offer:
            lines.append("Sec-WebSocket-Extensions: " + offer)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("no upgrade: %r" % data)
            data += chunk
        head, self.buf = data.split(b"\r\n\r\n", 1)
        status, *fields = head.decode("latin-1").split("\r\n")
        assert status.startswith("HTTP/1.1 101"), status
        self.headers = {}
        for f in fields:
            k, _, v = f.partition(":")
            self.headers[k.strip().lower()] = v.strip()
        ext = self.headers.get("sec-websocket-extensions", "")
        self.deflate = "permessage-deflate" in ext
        self.server_resets = "server_no_context_takeover" in ext
        self.inflater = zlib.decompressobj(-15)
        self.closed = None

    def send(self, data):
        self.sock.sendall(data)

    def _read(self, n, deadline):
        while len(self.buf) < n:
            self.sock.settimeout(max(0.05, deadline - time.monotonic()))
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def _frame(self, deadline):
        b0, b1 = self._read(2, deadline)
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack("!H", self._read(2, deadline))[0]
        elif n == 127:
            n = struct.unpack("!Q", self._read(8, deadline))[0]
        key = self._read(4, deadline) if b1 & 0x80 else None
        payload = self._read(n, deadline)
        if key:
            payload = bytes(b ^ key[i & 3] for i, b in enumerate(payload))
        return b0, payload

    def messages(self, count, timeout=10, answer_close=True):
        """Up to `count` data messages (str for text), fewer when the server
        closed first: then `self.closed` is its close code (or -1 when the
        connection just ended); its close frame is answered unless told not
        to."""
        got, parts, first = [], [], None
        deadline = time.monotonic() + timeout
        while len(got) < count and self.closed is None:
            try:
                b0, payload = self._frame(deadline)
            except (EOFError, ConnectionError):
                self.closed = -1
                break
            except TimeoutError:
                break
            op = b0 & 0x0F
            if op == 0x8:
                self.closed = struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else 1005
                self.close_reason = payload[2:].decode("utf-8", "replace")
                try:
                    if answer_close:
                        self.send(frame(payload[:2], 0x88))
                except OSError:
                    pass
                break
            if op & 0x8:
                continue
            if op != 0:
                first, parts = b0, []
            parts.append(payload)
            if not b0 & 0x80:
                continue
            data = b"".join(parts)
            if first & 0x40:
                if self.server_resets:
                    self.inflater = zlib.decompressobj(-15)
                data = self.inflater.decompress(data + b"\x00\x00\xff\xff")
            got.append(data.decode("utf-8") if first & 0x0F == 1 else data)
        return got

    def ended(self, timeout):
        """Whether the server ended the connection within `timeout` seconds
        (what it still sent is dropped)."""
        deadline = time.monotonic() + timeout
        try:
            while time.monotonic() < deadline:
                self.sock.settimeout(max(0.05, deadline - time.monotonic()))
                if not self.sock.recv(65536):
                    return True
        except ConnectionError:
            return True
        except TimeoutError:
            pass
        return False

    def close(self):
        self.sock.close()
