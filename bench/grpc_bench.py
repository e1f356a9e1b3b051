#!/usr/bin/env python3
"""Unary gRPC calls per second through kwaf_grpc_pass beside stock grpc_pass.

One nginx with our modules proxies two ports to the same upstream, one with
kwaf_grpc_pass, one with grpc_pass; h2load drives unary calls at each in
alternating rounds and the ratio gate/stock is printed (best round of each).
A second nginx runs kwaf_grpc_pass with inspection on (`kwaf on` and a small
rule set over URL, ARGS, HEADERS and BODY; the calls are clean, so every one
is inspected and released): its ratio to stock is printed too, and the same
for calls whose message (1 KiB of text) comes gzip-compressed, so the
inspection inflates it.

The upstream is by default a second, module-free nginx that answers every call
with a canned gRPC reply and a grpc-status trailer (fast, so the proxies'
own cost shows); --python-upstream uses the grpcio echo server instead.

    .venv/bin/python bench/grpc_bench.py [--calls N] [--clients C]
        [--streams M] [--rounds R] [--python-upstream]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

from grpc_upstream import SERVICE, EchoClient, EchoUpstream  # noqa: E402
from kwaf_harness import free_port, make_conf, wait_port  # noqa: E402
from benchlib import Nginx  # noqa: E402

# a gRPC reply: empty message (5-byte prefix), then the trailers
RESPONDER = """
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:{{uport}} http2;
        location / {
            default_type application/grpc;
            add_trailer grpc-status 0;
            return 200 "hello";
        }
    }
"""

PROXIES = """
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:{{gport}} http2;
        location / { kwaf_grpc_pass grpc://127.0.0.1:{{uport}}; }
    }
    server {
        listen 127.0.0.1:{{sport}} http2;
        location / { grpc_pass grpc://127.0.0.1:{{uport}}; }
    }
"""

# inspection on; kept in its own nginx (with `kwaf on` the host stand-in
# also reads the bodies of the stock server's calls)
INSPECTED = """
    keepalive_requests 1000000;
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:70000" "SC:$SQL:8" "P:union select" "Z:URL|ARGS|HEADERS|BODY";
    kwaf_rl "ID:70001" "SC:$XSS:4" "P:<script" "Z:ARGS|BODY";
    kwaf_rl "ID:70002" "SC:$XSS:4" "P:alert(" "Z:ARGS|BODY";
    kwaf_rl "ID:70003" "SC:$TRAV:8" "P:../" "Z:URL|BODY";
    server {
        listen 127.0.0.1:{{iport}} http2;
        location / { kwaf_grpc_pass grpc://127.0.0.1:{{uport}}; }
    }
"""


def h2load(port, body_file, calls, clients, streams, headers=()):
    extra = [a for h in headers for a in ("-H", h)]
    out = subprocess.run(
        ["h2load", "-n", str(calls), "-c", str(clients), "-m", str(streams),
         "-d", body_file, "-H", "content-type: application/grpc", "-H", "te: trailers"]
        + extra + ["http://127.0.0.1:%d/%s/Unary" % (port, SERVICE)],
        capture_output=True, text=True, timeout=600).stdout
    rate = float(re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out).group(1))
    ok = int(re.search(r"status codes: (\d+) 2xx", out).group(1))
    if ok != calls:
        raise RuntimeError("only %d of %d calls got 2xx:\n%s" % (ok, calls, out))
    return rate


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--calls", type=int, default=20000)
    ap.add_argument("--clients", type=int, default=8)
    ap.add_argument("--streams", type=int, default=10)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--python-upstream", action="store_true")
    args = ap.parse_args()
    if shutil.which("h2load") is None:
        sys.exit("h2load is missing (Debian package nghttp2-client)")

    work = tempfile.mkdtemp(prefix="grpc-bench-")
    started = []
    python_up = None
    try:
        uport = free_port()
        if args.python_upstream:
            python_up = EchoUpstream(workers=32).start()
            uport = python_up.port
        else:
            up = Nginx(os.path.join(work, "up"),
                       make_conf(os.path.join(work, "up"), free_port(), modules=(),
                                 http=RESPONDER, log_level="error", values={"uport": uport}),
                       uport)
            started.append(up.start())

        gport, sport = free_port(), free_port()
        prefix = os.path.join(work, "proxy")
        ng = Nginx(prefix, make_conf(prefix, free_port(), http=PROXIES, log_level="error",
                                     values={"uport": uport, "gport": gport, "sport": sport}),
                   gport)
        started.append(ng.start())
        wait_port(sport)

        iport = free_port()
        iprefix = os.path.join(work, "inspected")
        ing = Nginx(iprefix, make_conf(iprefix, free_port(), http=INSPECTED, log_level="error",
                                       values={"uport": uport, "iport": iport}),
                    iport)
        started.append(ing.start())
        wait_port(iport)

        if python_up is not None:
            # both paths really carry calls before they are timed
            for port in (gport, sport, iport):
                client = EchoClient(port)
                assert client.unary(b"ping", timeout=10) == b"echo:ping"
                client.close()

        body = os.path.join(work, "call.bin")
        with open(body, "wb") as f:
            payload = b"\x0a\x05hello"
            f.write(b"\0" + len(payload).to_bytes(4, "big") + payload)

        packed = os.path.join(work, "call-gzip.bin")
        with open(packed, "wb") as f:
            text = b"an ordinary request text, nothing to see here " * 22
            payload = b"\x0a" + bytes([(len(text) & 0x7f) | 0x80, len(text) >> 7]) + text
            z = zlib.compressobj(6, zlib.DEFLATED, 31)
            data = z.compress(payload) + z.flush()
            f.write(b"\1" + len(data).to_bytes(4, "big") + data)
        gzip = ("grpc-encoding: gzip",)

        h2load(gport, body, 1000, args.clients, args.streams)   # warm-up
        h2load(sport, body, 1000, args.clients, args.streams)
        h2load(iport, body, 1000, args.clients, args.streams)
        h2load(iport, packed, 1000, args.clients, args.streams, gzip)
        gate, stock, inspected, inflated = [], [], [], []
        for _ in range(args.rounds):
            gate.append(h2load(gport, body, args.calls, args.clients, args.streams))
            stock.append(h2load(sport, body, args.calls, args.clients, args.streams))
            inspected.append(h2load(iport, body, args.calls, args.clients, args.streams))
            inflated.append(h2load(iport, packed, args.calls, args.clients, args.streams, gzip))

        print("upstream: %s" % ("grpcio echo server" if python_up else "nginx responder"))
        print("kwaf_grpc_pass calls/s: %s" % ", ".join("%.0f" % x for x in gate))
        print("grpc_pass      calls/s: %s" % ", ".join("%.0f" % x for x in stock))
        print("inspected      calls/s: %s" % ", ".join("%.0f" % x for x in inspected))
        print("inspected gzip calls/s: %s" % ", ".join("%.0f" % x for x in inflated))
        print("ratio (best gate / best stock): %.3f" % (max(gate) / max(stock)))
        print("ratio (best inspected / best stock): %.3f" % (max(inspected) / max(stock)))
        print("ratio (best inspected gzip / best stock): %.3f" % (max(inflated) / max(stock)))
    finally:
        for n in started:
            n.stop()
        if python_up is not None:
            python_up.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
