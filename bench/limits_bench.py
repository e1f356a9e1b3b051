#!/usr/bin/env python3
"""Requests per second through the request driver with and without a rate
limit, in one run.

Starts the built nginx twice on loopback with the same inspection settings
and generated ruleset as bench/driver_bench.py, the second one also with
`kwaf_limit` zones (a default zone and a domain zone) whose rate is far too
high to ban. Before measuring, a few blocked requests give the client a node
in the zone, so every measured request takes the zone mutex, finds the node
and judges its window. wrk drives both with clean GETs in alternating rounds;
the best round of each is printed with the ratio limited/unlimited.

    .venv/bin/python bench/limits_bench.py [--rules N] [--seconds S]
        [--rounds R] [--connections C] [--threads T]
"""
import argparse
import http.client
import os
import shutil
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from benchlib import (INSPECT, PROXY_HTTP, PROXY_SERVER, RATE_RESPONDER as RESPONDER,  # noqa: E402
                      Nginx, rules, wrk)
from kwaf_harness import free_port, make_conf  # noqa: E402

LIMITS = """
    kwaf_limit rate=100000000r/s block_time=60;
    kwaf_limit rate=100000000r/s block_time=60 domain=.example.com;
    kwaf_rl "ID:99990" "SC:$BENCH:8" "P:bench-block-me" "Z:ARGS";
"""
UNLIMITED = """
    kwaf_rl "ID:99990" "SC:$BENCH:8" "P:bench-block-me" "Z:ARGS";
"""


def blocked_requests(port, n=3):
    """A few requests the rule blocks: counted, so the client has a node in
    both zones."""
    for i in range(2 * n):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        conn.request("GET", "/?q=bench-block-me",
                     headers={"Host": "www.example.com"} if i % 2 else {})
        status = conn.getresponse().status
        conn.close()
        if status != 403:
            raise RuntimeError("the bench rule did not block (%d)" % status)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rules", type=int, default=300)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--threads", type=int, default=2)
    args = ap.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is missing (Debian package wrk)")

    work = tempfile.mkdtemp(prefix="limits-bench-")
    started = []
    try:
        uport = free_port()
        up_prefix = os.path.join(work, "up")
        started.append(Nginx(up_prefix, make_conf(up_prefix, free_port(), modules=(),
                                                  http=RESPONDER, log_level="error",
                                                  values={"uport": uport}), uport).start())
        ports = {}
        base = INSPECT + rules(args.rules)
        for name, extra in (("unlimited", UNLIMITED), ("limited", LIMITS)):
            prefix = os.path.join(work, name)
            port = free_port()
            ng = Nginx(prefix, make_conf(prefix, port, http=PROXY_HTTP + base + extra,
                                         server=PROXY_SERVER, log_level="error",
                                         values={"uport": uport}), port)
            started.append(ng.start())
            ports[name] = port
            blocked_requests(port)

        cases = [
            ("plain GET", "/index.html", []),
            ("GET, Host in zone", "/index.html", [("Host", "www.example.com")]),
        ]
        results = []
        for label, path, headers in cases:
            for port in ports.values():      # warm-up
                wrk(port, path, headers, 1, args.connections, args.threads)
            best = {name: 0.0 for name in ports}
            for _ in range(args.rounds):
                for name, port in ports.items():
                    rate = wrk(port, path, headers, args.seconds, args.connections, args.threads)
                    best[name] = max(best[name], rate)
            results.append((label, best["unlimited"], best["limited"]))

        print("rules: %d signature rules; kwaf_limit default and domain zones; wrk -t%d -c%d, "
              "%d s x %d rounds (best round)" % (args.rules, args.threads, args.connections,
                                                 args.seconds, args.rounds))
        print("%-20s %12s %12s %8s" % ("request", "unlimited", "limited", "ratio"))
        for label, plain, limited in results:
            print("%-20s %12.0f %12.0f %8.3f" % (label, plain, limited, limited / plain))
    finally:
        for n in started:
            n.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
