"""Socket framing of the inspection servers and the settings they read at
import: processor count and per-connection receive time-outs."""
import json
import os
import socket
import time

from .log import log_processing

__all__ = ["cpu_cnt", "infer_response_timeout", "botgate_response_timeout",
           "kw_socket_receiver", "dyn_send_response", "bind_socket",
           "is_json", "json_object_end"]


def _env_number(name, default, cast):
    try:
        v = cast(os.environ.get(name, default))
        return v if v > 0 else default
    except (TypeError, ValueError):
        return default


cpu_cnt = _env_number("KWAF_CPU_CNT", os.cpu_count() or 1, int)
# The engine waits 50 s for the machine-learning reply and 20 rounds of
# 0.5 s for a bot check; a silent peer is not waited for longer than that.
infer_response_timeout = _env_number("KWAF_INFER_RESPONSE_TIMEOUT", 50.0, float)
botgate_response_timeout = _env_number("KWAF_BOTGATE_RESPONSE_TIMEOUT", 10.0, float)

_RECV_CHUNK = 65536


class _ObjectScanner:
    """Finds the end of the first JSON object or array in a byte stream fed
    in pieces, tracking strings and escapes so braces inside texts do not
    count. Linear in the input, whatever the chunking."""

    def __init__(self):
        self.depth = 0
        self.in_str = False
        self.esc = False
        self.started = False
        self.pos = 0
        self.dead = False

    def feed(self, buf):
        """Scans buf from where the last call stopped; returns the index
        just past the closing bracket, or -1 while incomplete."""
        if self.dead:
            return -1
        i, n = self.pos, len(buf)
        depth, in_str, esc, started = self.depth, self.in_str, self.esc, self.started
        while i < n:
            c = buf[i]
            if in_str:
                if esc:
                    esc = False
                elif c == 0x5C:
                    esc = True
                elif c == 0x22:
                    in_str = False
            elif c == 0x22:
                if not started:
                    # a bare text is not an object; wait for the peer to close
                    self.dead = True
                    return -1
                in_str = True
            elif c in (0x7B, 0x5B):
                depth += 1
                started = True
            elif c in (0x7D, 0x5D):
                depth -= 1
                if started and depth == 0:
                    self.pos = i + 1
                    return i + 1
            elif not started and c not in (0x20, 0x09, 0x0A, 0x0D):
                self.dead = True
                return -1
            i += 1
        self.pos, self.depth, self.in_str, self.esc, self.started = i, depth, in_str, esc, started
        return -1


def json_object_end(buf):
    """Index just past the first complete JSON object/array of buf, or -1."""
    return _ObjectScanner().feed(buf)


def kw_socket_receiver(sock, timeout=None):
    """Bytes of one request. Returns as soon as one complete JSON object
    has arrived (the engine neither closes nor half-closes its side), or
    at end of stream with whatever came. The socket's own time-out, or
    `timeout`, bounds the whole reception, not each read, so a peer that
    trickles bytes cannot hold the child either; on expiry socket.timeout
    is raised."""
    own = sock.gettimeout()
    if timeout is None:
        timeout = own
    deadline = None if timeout is None else time.monotonic() + timeout
    buf = bytearray()
    scan = _ObjectScanner()
    try:
        while True:
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise socket.timeout("timed out after {} s waiting for the request".format(timeout))
                sock.settimeout(left)
            chunk = sock.recv(_RECV_CHUNK)
            if not chunk:
                return bytes(buf)
            buf += chunk
            end = scan.feed(buf)
            if end >= 0:
                return bytes(buf[:end])
    finally:
        # the reply is written under the connection's own time-out, not
        # what is left of the reception's
        sock.settimeout(own)


def dyn_send_response(sock, reply, q_ec, q_log):
    """Writes one reply. A mapping goes as one compact JSON object; the
    empty reply writes nothing, so the peer sees only the end of stream.
    A failed send raises: callers decide on a fallback reply."""
    if isinstance(reply, (bytes, bytearray)):
        data = bytes(reply)
    elif isinstance(reply, str):
        data = reply.encode("utf-8")
    else:
        data = json.dumps(reply, separators=(",", ":"), ensure_ascii=False).encode("utf-8")
    if data:
        sock.sendall(data)
    return True


def bind_socket(host, port, q_ec, q_log):
    """True when (host, port) can be bound now (address reuse on, as the
    servers bind it)."""
    s = None
    try:
        s = socket.socket(socket.AF_INET6 if ":" in str(host) else socket.AF_INET,
                          socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((host, int(port)))
        return True
    except Exception as e:
        log_processing(q_ec, q_log, "warn", "os",
                       "An error occurred while binding {}:{}: {}".format(host, port, e))
        return False
    finally:
        if s is not None:
            s.close()


def is_json(text):
    """True when text parses as JSON."""
    try:
        json.loads(text)
        return True
    except Exception:
        return False
