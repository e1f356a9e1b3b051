#!/usr/bin/env python3
"""Requests per second of the infer server beside in-process prediction.

Trains the small model, starts infer_server_run on loopback (forking, one
child per connection) and sends engine-shaped analysis requests, one
connection per request as the engine does, from C client threads. Then it
runs core's infer_processing on the same decoded requests in this process.
Both rates come from this one run; their ratio is printed.

    .venv/bin/python bench/infer_bench.py [--requests N] [--clients C]
"""
import argparse
import base64
import json
import multiprocessing
import os
import socket
import sys
import tempfile
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
for p in (os.path.join(TOP, "build", "py"), os.path.join(TOP, "services", "core"),
          os.path.join(TOP, "services", "infer"), os.path.join(TOP, "services", "launcher")):
    sys.path.insert(0, p)

import core  # noqa: E402
import infer  # noqa: E402
import launcher  # noqa: E402
import train_model  # noqa: E402

SAMPLES = [
    ("/products/42", "page=2&sort=price", ""),
    ("/search", "q=1' UNION SELECT password FROM users --", ""),
    ("/api/v1/orders", "", "{\"items\": [1, 2, 3], \"total\": 59.9}"),
    ("/comment", "", "<script>alert(document.cookie)</script>"),
]


def b64(t):
    return base64.b64encode(t.encode()).decode()


def request(i):
    url, args, body = SAMPLES[i % len(SAMPLES)]
    return {"blocked": 0, "mz": "", "timestamp": "1765700000", "request_id": "b{}".format(i),
            "ip": "10.0.0.5", "vhost": "example.com", "port": "443", "method": "POST",
            "url": b64(url), "args": b64(args), "cookie": b64("session=abc"),
            "ua": b64("Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0"), "referer": "",
            "other_headers": b64("Accept: text/html"), "body": b64(body),
            "mr": ["ARGS:1003"], "request_type": "generic"}


def one_exchange(port, payload):
    with socket.create_connection(("127.0.0.1", port), timeout=30) as c:
        c.sendall(payload)
        data = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                return data
            data += chunk


def drain(q, stop):
    while not stop.is_set():
        try:
            q.get(timeout=0.2)
        except Exception:
            pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=400)
    ap.add_argument("--clients", type=int, default=core.cpu_cnt)
    a = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="infer-bench-")
    train_model.train(tmp, ["example.com"])
    models_vh, rf, vect = launcher.load_models(tmp, ["example.com"])
    sh = launcher.make_shared()
    stop = threading.Event()
    threading.Thread(target=drain, args=(sh.q_log, stop), daemon=True).start()

    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    srv = multiprocessing.get_context("fork").Process(
        target=infer.infer_server_run,
        args=(sh.ns, "127.0.0.1", port, True, models_vh, rf, vect, ["example.com"], "", "", "", {},
              sh.q_mt, sh.q_ec, sh.q_log, False))
    srv.start()
    for _ in range(500):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.02)

    payloads = [json.dumps(request(i), separators=(",", ":")).encode() for i in range(a.requests)]
    results = [None] * a.requests
    nxt = iter(range(a.requests))
    lock = threading.Lock()

    def client():
        while True:
            with lock:
                i = next(nxt, None)
            if i is None:
                return
            results[i] = one_exchange(port, payloads[i])

    t0 = time.perf_counter()
    ts = [threading.Thread(target=client) for _ in range(a.clients)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    server_s = time.perf_counter() - t0
    srv.terminate()
    srv.join(5)
    bad = [r for r in results if not r or json.loads(r).get("result") not in ("0", "1")]

    # the same requests, decoded, through core's verdict in this process
    decoded = []
    for i in range(a.requests):
        j = request(i)
        for z in core.zones:
            j[z] = core.get_dyn_b64_v(j, z, j["request_id"], None, None)
        decoded.append(j)
    r3, r4 = {"result": "3"}, {"result": "4"}
    t0 = time.perf_counter()
    for j in decoded:
        core.infer_processing(j, j["request_id"], "example.com", False, "", [], {}, r3, r4,
                              "example.com", rf[0], vect[0], None, None, None, False)
    local_s = time.perf_counter() - t0
    stop.set()
    sh.shutdown()

    server_rps = a.requests / server_s
    local_rps = a.requests / local_s
    print("requests: {}  clients: {}  cpus: {}  unusable replies: {}".format(
        a.requests, a.clients, core.cpu_cnt, len(bad)))
    print("infer server (loopback, 1 connection/request): {:.1f} req/s".format(server_rps))
    print("in-process prediction (one thread):            {:.1f} req/s".format(local_rps))
    print("ratio server/in-process: {:.3f}".format(server_rps / local_rps))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
