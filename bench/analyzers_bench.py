#!/usr/bin/env python3
"""Analyzer exchanges: cost of the machine-learning exchange and stall-freedom.

1. Requests per second through nginx with every request sent to the real
   infer server on loopback (trained small model), beside plain proxying by
   the same nginx build without inspection; the ratio is printed.
2. Latency of requests to an uninspected location (one worker) while
   inspected requests wait on an analyzer that never answers, beside the
   same location with nothing waiting: p50/p99 and their ratio.

    .venv/bin/python bench/analyzers_bench.py [--requests N] [--clients C]
"""
import argparse
import http.client
import multiprocessing
import os
import socket
import sys
import tempfile
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
for p in (os.path.join(TOP, "build", "py"), os.path.join(TOP, "services", "core"),
          os.path.join(TOP, "services", "infer"), os.path.join(TOP, "services", "launcher"),
          os.path.join(TOP, "tests", "e2e")):
    sys.path.insert(0, p)

import infer  # noqa: E402
import launcher  # noqa: E402
import train_model  # noqa: E402
from kwaf_harness import DemoUpstream, free_port, wait_port  # noqa: E402
from benchlib import keepalive_rate, start_nginx  # noqa: E402

PATHS = ["/products/42?page=2", "/search?q=running+shoes", "/api/v1/orders/17",
         "/search?id=1%27%20OR%20%271%27%3D%271"]


def hammer(port, total, clients):
    """total requests over `clients` keep-alive connections; returns rps."""
    return keepalive_rate(
        port, total, clients,
        lambda k, i: ("GET", PATHS[(k + i) % len(PATHS)], None, {"Host": "example.com"}),
        (200, 403), 60)


def latencies(port, n):
    out = []
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for _ in range(n):
        t0 = time.perf_counter()
        c.request("GET", "/plain")
        r = c.getresponse()
        r.read()
        out.append(time.perf_counter() - t0)
    c.close()
    out.sort()
    return out[len(out) // 2], out[int(len(out) * 0.99) - 1]


class Silent:
    """Accepts and reads, never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(256)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                c, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(c)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=800)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--waiting", type=int, default=50)
    a = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="analyzers-bench-")
    up = DemoUpstream().start()
    proxy = "location / { proxy_pass %s; } location /plain { return 200 \"p\"; }" % up.url

    # the infer server as its launcher starts it
    mdir = os.path.join(tmp, "models")
    train_model.train(mdir, ["example.com"])
    shared = launcher.make_shared()
    models_vh, rf, vect = launcher.load_models(mdir, ["example.com"])
    iport = free_port()
    proc = multiprocessing.get_context("fork").Process(
        target=infer.infer_server_run,
        args=(shared.ns, "127.0.0.1", iport, True, models_vh, rf, vect, ["example.com"],
              "http://mgmt/set_mt_data_uri", "", "", {}, shared.q_mt, shared.q_ec,
              shared.q_log, False))
    proc.start()
    wait_port(iport, timeout=30)

    started = []
    try:
        plain = start_nginx(tmp, "plain", "", proxy)
        ml = start_nginx(tmp, "ml", "kwaf on; kwaf_zeq_score 0; kwaf_zeq_addr 127.0.0.1:%d;"
                         % iport, proxy)
        started += [plain, ml]
        hammer(plain.port, 80, 4)                     # warm up both
        hammer(ml.port, 80, 4)
        rps_plain = hammer(plain.port, a.requests, a.clients)
        rps_ml = hammer(ml.port, a.requests, a.clients)
        print("plain proxying:            %8.1f req/s" % rps_plain)
        print("ML exchange on (infer):    %8.1f req/s" % rps_ml)
        print("ratio ML / plain:          %8.3f" % (rps_ml / rps_plain))

        silent = Silent()
        st = start_nginx(tmp, "silent", "kwaf on; kwaf_zeq_score 0; kwaf_zeq_addr 127.0.0.1:%d;"
                         " kwaf_ext_timeout 60s;" % silent.port, proxy)
        started.append(st)
        latencies(st.port, 200)
        base50, base99 = latencies(st.port, 2000)
        waiters = []
        for _ in range(a.waiting):
            c = socket.create_connection(("127.0.0.1", st.port))
            c.sendall(b"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n")
            waiters.append(c)
        deadline = time.monotonic() + 10
        while len(silent.conns) < a.waiting and time.monotonic() < deadline:
            time.sleep(0.01)
        busy50, busy99 = latencies(st.port, 2000)
        print("uninspected, nothing waiting:       p50 %6.3f ms  p99 %6.3f ms"
              % (base50 * 1e3, base99 * 1e3))
        print("uninspected, %3d on silent analyzer: p50 %6.3f ms  p99 %6.3f ms  (waiting: %d)"
              % (a.waiting, busy50 * 1e3, busy99 * 1e3, len(silent.conns)))
        print("ratio p99 busy / idle:     %8.3f" % (busy99 / base99))
        for c in waiters:
            c.close()
    finally:
        for ng in started:
            ng.stop()
        proc.terminate()
        proc.join(5)
        shared.shutdown()
        up.stop()


if __name__ == "__main__":
    main()
