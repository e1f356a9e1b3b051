"""What the service handler tests share: a request handler run over a socket
pair with the core stand-in's queues, the log records it queued, a server
process's free loopback port and start-up wait, and analysis requests as the
engine writes them."""
import base64
import queue
import socket
import threading
import time

WATCHDOG_S = 5.0


class Logs(list):
    """(level, category, message) records, in the order they were queued."""

    def lines(self, level=None, category=None):
        return [m for (lv, cat, m) in self
                if (level is None or lv == level) and (category is None or cat == category)]

    def text(self):
        return "\n".join(m for _, _, m in self)


def drain(q):
    """Everything queued on q so far, in order."""
    out = []
    while True:
        try:
            out.append(q.get_nowait())
        except queue.Empty:
            return out


def drain_logs(q):
    return Logs((r["level"], r["category"], r["message"]) for r in drain(q))


def exchange(handler, payload, server, close=False):
    """Sends the bytes payload, leaves the connection open unless close, runs
    handler(sock, address, server) once; returns all it wrote back."""
    a, b = socket.socketpair()
    try:
        b.sendall(payload)
        if close:
            b.shutdown(socket.SHUT_WR)
        # a handler that never gives up would hang the run: end the peer
        # after a while so the test fails instead
        watchdog = threading.Timer(WATCHDOG_S, lambda: b.shutdown(socket.SHUT_RDWR))
        watchdog.start()
        try:
            handler(a, ("127.0.0.1", 0), server)
        finally:
            watchdog.cancel()
        a.close()
        b.settimeout(5)
        data = b""
        while True:
            chunk = b.recv(65536)
            if not chunk:
                break
            data += chunk
    finally:
        a.close()
        b.close()
    return data


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_listening(port, proc, limit=10.0):
    """Until something accepts on the port; fails once proc ends or after limit s."""
    end = time.monotonic() + limit
    while time.monotonic() < end:
        assert proc.is_alive(), "server process ended"
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise AssertionError("server did not listen")


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


def engine_request(**over):
    """An analysis request as the engine writes it (keys in its order)."""
    r = {"blocked": 0, "mz": "", "timestamp": "1765700000", "request_id": "r1",
         "ip": "10.0.0.5", "vhost": "example.com", "port": "443", "method": "GET",
         "url": b64("/index.html"), "args": b64("page=2"), "cookie": b64("session=abc"),
         "ua": b64("Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0"), "referer": "",
         "other_headers": b64("Accept: text/html"), "body": "", "mr": None,
         "request_type": "generic"}
    r.update(over)
    return r
