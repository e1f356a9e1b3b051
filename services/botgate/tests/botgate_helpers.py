"""Drives botgate's request handler over a socket pair with the core stand-in."""
import json
import os
import queue
import sys
import types

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testlib"))

import botgate  # noqa: E402
from handler_harness import (WATCHDOG_S, Logs, drain, drain_logs, exchange, free_port,  # noqa: E402,F401
                             wait_listening)


def make_bg_server(sender=False):
    return types.SimpleNamespace(botgate_api_sender_en=sender, q_botgate=queue.Queue(),
                                 q_ec=queue.Queue(), q_log=queue.Queue())


def run_bg(payload, server, close=False):
    if not isinstance(payload, (bytes, bytearray)):
        payload = json.dumps(payload).encode()
    data = exchange(botgate.RequestHandler, payload, server, close)
    return data, drain_logs(server.q_log)


BROWSER_FP = json.dumps({"userAgent": "Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0",
                         "webdriver": False, "screen": [1920, 1080], "tz": "Europe/Berlin"})
BOT_FP = json.dumps({"userAgent": "Mozilla/5.0 HeadlessChrome/120.0", "webdriver": True})


def bg_request(**over):
    r = {"request_id": "q7", "botgate_id": "bg-1", "ip": "192.0.2.8",
         "ua": "Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0", "data": BROWSER_FP}
    r.update(over)
    return r
