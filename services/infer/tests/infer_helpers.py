"""Drives infer's request handler over a socket pair with the core stand-in."""
import json
import os
import queue
import sys
import types

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))  # train_model
sys.path.insert(0, os.path.join(HERE, "..", "..", "testlib"))

import infer  # noqa: E402
from handler_harness import (WATCHDOG_S, Logs, b64, drain_logs, engine_request,  # noqa: E402,F401
                             exchange, free_port, wait_listening)


def drain(q):
    return drain_logs(q)


def make_server(**over):
    s = types.SimpleNamespace(
        is_predicting=True, ns=types.SimpleNamespace(b64wl=[], mt_data={}),
        models_vh=[], rf=[], vect=[], infervh_list=[], set_mt_data_url="",
        sys_proxy="", api_proxy="", headers={}, q_mt=queue.Queue(),
        q_ec=queue.Queue(), q_log=queue.Queue(), debug=False)
    for k, v in over.items():
        setattr(s, k, v)
    return s


def run_handler(payload, server, close=False):
    """Sends payload (bytes, or a mapping sent as compact JSON), leaves the
    connection open unless close, runs one handler, returns (reply, logs);
    reply is "" for the empty reply, else the parsed object."""
    if not isinstance(payload, (bytes, bytearray)):
        payload = json.dumps(payload, separators=(",", ":")).encode()
    data = exchange(infer.RequestHandler, payload, server, close)
    reply = json.loads(data) if data else ""
    return reply, drain(server.q_log)


