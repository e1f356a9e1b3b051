#!/usr/bin/env python3
"""Anti-virus exchanges: cost of scanning request bodies.

Uploads per second through nginx with every body scanned by a real clamd
(zINSTREAM) and by a real c-icap (RESPMOD with preview, scanning through the
same clamd), beside plain proxying by the same nginx build without
inspection; for each body size the ratios to plain proxying are printed.

    .venv/bin/python bench/av_bench.py [--requests N] [--clients C]
"""
import argparse
import os
import shutil
import sys
import tempfile

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))

from kwaf_harness import Clamd, DemoUpstream, IcapServer  # noqa: E402
from benchlib import keepalive_rate, start_nginx  # noqa: E402

PROXY = "location / { proxy_pass %s; }"


def hammer(port, body, total, clients):
    """total uploads over `clients` keep-alive connections; returns per second."""
    return keepalive_rate(
        port, total, clients,
        lambda k, i: ("POST", "/upload", body, {"Content-Type": "application/octet-stream"}),
        (200,), 120)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=400)
    ap.add_argument("--clients", type=int, default=8)
    a = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="av-bench-")
    up = DemoUpstream().start()
    clamd = Clamd(os.path.join(tmp, "clamd"))
    os.makedirs(clamd.workdir)
    clamd.start()
    icap = IcapServer(os.path.join(tmp, "icap"), clamd)
    os.makedirs(icap.workdir, exist_ok=True)
    icap.start()
    server = PROXY % up.url
    body_conf = "client_body_buffer_size 1m; client_max_body_size 4m;\n"
    plain = start_nginx(tmp, "plain", body_conf, server)
    clam = start_nginx(tmp, "clam", body_conf + "kwaf on; kwaf_clam_addr 127.0.0.1:%d;"
                       % clamd.port, server)
    ic = start_nginx(tmp, "icap", body_conf + "kwaf on; kwaf_icap_addr 127.0.0.1:%d; "
                     "kwaf_icap_service /avscan;" % icap.port, server)
    try:
        print("%8s %12s %12s %12s %8s %8s" % ("body", "plain/s", "clamd/s", "icap/s",
                                              "clamd", "icap"))
        for size in (512, 16 * 1024, 256 * 1024):
            body = bytes((i * 7) % 251 for i in range(size))
            n = max(a.clients, a.requests if size < 100000 else a.requests // 4)
            hammer(plain.port, body, a.clients, a.clients)        # warm-up
            p = hammer(plain.port, body, n, a.clients)
            c = hammer(clam.port, body, n, a.clients)
            i = hammer(ic.port, body, n, a.clients)
            print("%8d %12.0f %12.0f %12.0f %8.2f %8.2f" % (size, p, c, i, c / p, i / p))
    finally:
        for ng in (plain, clam, ic):
            ng.stop()
        icap.stop()
        clamd.stop()
        up.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
