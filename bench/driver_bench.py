#!/usr/bin/env python3
"""Requests per second through the request driver beside a plain proxy_pass.

Starts the built nginx twice in one run on loopback: once as a plain
proxy_pass, once with inspection on and a generated ruleset of signature
rules (URL, ARGS and HEADERS; plain and regular-expression patterns), both in
front of the same module-free nginx that answers 200 at once. wrk drives each
with a plain GET, a GET with 50 arguments and a GET with 50 headers in
alternating rounds; the best round of each is printed with the ratio
inspected/plain (a third nginx with inspection on and no rules shows the
fixed cost). Requests are clean, so every rule is tried and none blocks.

    .venv/bin/python bench/driver_bench.py [--rules N] [--seconds S]
        [--rounds R] [--connections C] [--threads T] [--pcre-jit]
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from kwaf_harness import Nginx, free_port, make_conf  # noqa: E402

RESPONDER = """
    access_log off;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:{{uport}};
        location / { return 200 "ok"; }
    }
"""

PROXY_HTTP = """
    access_log off;
    keepalive_requests 1000000;
    upstream up {
        server 127.0.0.1:{{uport}};
        keepalive 32;
    }
"""

PROXY_SERVER = """
    location / {
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_pass http://up;
    }
"""

INSPECT = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
"""

WORDS = ["select", "union", "script", "alert", "onerror", "passwd", "eval", "exec",
         "insert", "drop", "sleep", "benchmark", "iframe", "cmd", "shell", "document",
         "cookie", "window", "concat", "char", "load_file", "outfile", "xp_", "waitfor"]


def rules(n, regex_every=5, seed=7):
    """n signature rules with ids from 50000; every regex_every-th one is a
    regular expression (0: none)."""
    rnd = random.Random(seed)
    zones = ["URL|ARGS", "ARGS", "ARGS|HEADERS", "URL|ARGS|HEADERS", "HEADERS"]
    out = []
    for i in range(n):
        a, b = rnd.sample(WORDS, 2)
        tag = rnd.choice(["$SQL", "$XSS", "$RFI", "$EVADE", "$TRAVERSAL"])
        zone = zones[i % len(zones)]
        if regex_every and i % regex_every == regex_every - 1:
            pattern = '"PX:%s\\s*[(=]\\s*%s%d"' % (a, b, i)
        else:
            pattern = '"P:%s %s%d"' % (a, b, i)
        out.append('kwaf_rl "ID:%d" "SC:%s:%d" %s "Z:%s";' % (50000 + i, tag, rnd.choice([2, 4, 8]),
                                                              pattern, zone))
    return "\n".join(out)


def wrk(port, path, headers, seconds, connections, threads):
    cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds]
    for k, v in headers:
        cmd += ["-H", "%s: %s" % (k, v)]
    cmd.append("http://127.0.0.1:%d%s" % (port, path))
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if m is None or "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("wrk run failed or got errors:\n" + out)
    return float(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--rules", type=int, default=300)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--connections", type=int, default=16)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--regex-every", type=int, default=5,
                    help="every Nth rule is a regular expression (0: none)")
    ap.add_argument("--pcre-jit", action="store_true",
                    help="\"pcre_jit on\" in every nginx (rule expressions JIT-compiled)")
    args = ap.parse_args()
    if shutil.which("wrk") is None:
        sys.exit("wrk is missing (Debian package wrk)")

    work = tempfile.mkdtemp(prefix="driver-bench-")
    started = []
    try:
        uport = free_port()
        up_prefix = os.path.join(work, "up")
        started.append(Nginx(up_prefix, make_conf(up_prefix, free_port(), modules=(),
                                                  http=RESPONDER, log_level="error",
                                                  values={"uport": uport}), uport).start())

        ports = {}
        inspected = INSPECT + rules(args.rules, args.regex_every)
        # inspection without rules shows the fixed cost per request
        for name, extra in (("plain", ""), ("inspected", inspected), ("no rules", INSPECT)):
            prefix = os.path.join(work, name.replace(" ", "-"))
            port = free_port()
            ng = Nginx(prefix, make_conf(prefix, port, http=PROXY_HTTP + extra,
                                         server=PROXY_SERVER, log_level="error",
                                         main="pcre_jit on;" if args.pcre_jit else "",
                                         values={"uport": uport}), port)
            started.append(ng.start())
            ports[name] = port

        cases = [
            ("plain GET", "/index.html", []),
            ("GET, 50 arguments",
             "/search?" + "&".join("arg%d=value%d" % (i, i) for i in range(50)), []),
            ("GET, 50 headers", "/index.html",
             [("X-Header-%d" % i, "value number %d" % i) for i in range(50)]),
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
            results.append((label, best["plain"], best["inspected"], best["no rules"]))

        print("rules: %d signature rules (every %s a regex%s); wrk -t%d -c%d, %d s x %d rounds "
              "(best round)" % (args.rules, args.regex_every or "none",
                                ", pcre_jit on" if args.pcre_jit else "", args.threads,
                                args.connections, args.seconds, args.rounds))
        print("%-20s %12s %12s %8s   %s" % ("request", "plain r/s", "inspected", "ratio",
                                            "(inspection without rules: r/s, ratio)"))
        for label, plain, inspected, bare in results:
            print("%-20s %12.0f %12.0f %8.3f   (%.0f, %.3f)"
                  % (label, plain, inspected, inspected / plain, bare, bare / plain))
    finally:
        for n in started:
            n.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
