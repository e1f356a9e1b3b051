"""Scripted analyzer peers on 127.0.0.1 for the analyzer exchange tests.

A peer accepts connections, reads what the engine writes and answers as its
`script` says; every exchange it saw is kept in `seen` (bytes received).
"""
import json
import socket
import threading
import time


class ScriptedPeer:
    """script(raw_request_bytes) -> bytes to answer, or None to stay silent.

    `until` tells when a request is whole: "json" (one JSON object) or "http"
    (headers and Content-Length body)."""

    def __init__(self, script, until="json"):
        self.script = script
        self.until = until
        self.seen = []
        self.lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.held = []
        self.accepted = 0
        self.errors = []
        self.stopped = False
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @property
    def addr(self):
        return "127.0.0.1:%d" % self.port

    def count(self):
        with self.lock:
            return len(self.seen)

    def _whole(self, data):
        if self.until == "json":
            try:
                json.JSONDecoder().raw_decode(data.decode("utf-8", "replace").lstrip())
                return True
            except ValueError:
                return False
        head, sep, body = data.partition(b"\r\n\r\n")
        if not sep:
            return False
        for line in head.split(b"\r\n")[1:]:
            k, _, v = line.partition(b":")
            if k.strip().lower() == b"content-length":
                return len(body) >= int(v.strip())
        return True

    def _serve(self):
        while not self.stopped:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        data = b""
        conn.settimeout(10)
        try:
            while not self._whole(data):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
        except OSError as e:
            self.errors.append(repr(e))
        with self.lock:
            self.seen.append(data)
        answer = self.script(data)
        if answer is None:
            self.held.append(conn)          # silent: keep it open, never answer
            return
        try:
            conn.sendall(answer)
        except OSError:
            pass
        conn.close()

    def stop(self):
        self.stopped = True
        # wake the accept() first: a listener closed under a blocked accept
        # would keep its port and go on taking connections
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()
        self.thread.join(5)
        for c in self.held:
            c.close()


def zeq_json(data):
    return json.loads(data.decode("utf-8"))


def zeq_reply(result, mz=None, rid=None):
    """A script answering every zeq request with `result` (and `mz`)."""
    def script(data):
        req = zeq_json(data)
        out = {"request_id": rid if rid is not None else req["request_id"], "result": result}
        if mz is not None:
            out["mz"] = mz
        return json.dumps(out).encode()
    return script


def refused_port():
    """A port on 127.0.0.1 where connects are refused."""
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def timed(fn):
    t0 = time.monotonic()
    out = fn()
    return out, time.monotonic() - t0
