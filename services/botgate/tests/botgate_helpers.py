"""Drives botgate's request handler over a socket pair with the core stand-in."""
import json
import queue
import socket
import threading
import types

import botgate


class Logs(list):
    def lines(self, level=None, category=None):
        return [m for (lv, cat, m) in self
                if (level is None or lv == level) and (category is None or cat == category)]

    def text(self):
        return "\n".join(m for _, _, m in self)


WATCHDOG_S = 5.0


def drain(q):
    out = []
    while True:
        try:
            out.append(q.get_nowait())
        except queue.Empty:
            return out


def make_bg_server(sender=False):
    return types.SimpleNamespace(botgate_api_sender_en=sender, q_botgate=queue.Queue(),
                                 q_ec=queue.Queue(), q_log=queue.Queue())


def run_bg(payload, server, close=False):
    a, b = socket.socketpair()
    try:
        if not isinstance(payload, (bytes, bytearray)):
            payload = json.dumps(payload).encode()
        b.sendall(payload)
        if close:
            b.shutdown(socket.SHUT_WR)
        # a handler that never gives up would hang the run: end the peer
        # after a while so the test fails instead
        watchdog = threading.Timer(WATCHDOG_S, lambda: b.shutdown(socket.SHUT_RDWR))
        watchdog.start()
        try:
            botgate.RequestHandler(a, ("127.0.0.1", 0), server)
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
    logs = Logs((r["level"], r["category"], r["message"]) for r in drain(server.q_log))
    return data, logs


BROWSER_FP = json.dumps({"userAgent": "Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0",
                         "webdriver": False, "screen": [1920, 1080], "tz": "Europe/Berlin"})
BOT_FP = json.dumps({"userAgent": "Mozilla/5.0 HeadlessChrome/120.0", "webdriver": True})


def bg_request(**over):
    r = {"request_id": "q7", "botgate_id": "bg-1", "ip": "192.0.2.8",
         "ua": "Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0", "data": BROWSER_FP}
    r.update(over)
    return r
