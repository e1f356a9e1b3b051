#!/usr/bin/env python3
"""Requests per second through the inspection with a rule set beside the
inspection with no rules and beside no inspection.

Three nginx instances with our modules serve the same small static file
on 127.0.0.1: "rules" (kwaf on, N signature rules on URL, ARGS and
HEADERS, a fifth of them regular expressions, plus a whitelist), "empty"
(kwaf on, no rules) and "off" (kwaf off). wrk drives clean requests that
carry a query string, a cookie and a user agent, in alternating rounds; the
best round of each is kept and the ratios rules/empty and rules/off are
printed. Every request passes: the rules are matched, none hits.

    .venv/bin/python bench/rules_bench.py [--rules N] [--seconds S]
        [--connections C] [--rounds R]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from kwaf_harness import free_port, make_conf  # noqa: E402
from benchlib import Nginx  # noqa: E402

PATH = "/static/page.html?user=alice&q=search+terms+here&page=2&sort=desc"
HEADERS = {
    "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) bench/1.0",
    "Cookie": "session=0123456789abcdef; theme=dark",
    "Accept": "text/html,application/xhtml+xml",
    "Referer": "http://bench.example/start",
}


def rule_lines(n):
    lines = []
    for i in range(n):
        rid = 50000 + i
        if i % 5 == 0:
            pattern = '"PX:(?:sel|upd)ect\\s+%d\\w+"' % i
        else:
            pattern = '"P:attack-pattern-%05d"' % i
        zone = ("ARGS", "URL|ARGS", "ARGS|HEADERS", "$HEADERS_VAR:User-Agent|ARGS")[i % 4]
        lines.append('kwaf_rl "ID:%d" "SC:$SQL:8" %s "Z:%s";' % (rid, pattern, zone))
    lines.append('kwaf_wl "ID:50001" "Z:$ARGS_VAR:debug";')
    return "\n".join(lines)


def start(prefix, http):
    port = free_port()
    os.makedirs(os.path.join(prefix, "html", "static"), exist_ok=True)
    with open(os.path.join(prefix, "html", "static", "page.html"), "w") as f:
        f.write("<html><body>bench</body></html>\n")
    server = "location / { root %s/html; }" % prefix
    conf = make_conf(prefix, port, http=http, server=server, log_level="error")
    return Nginx(prefix, conf, port).start()


def wrk(port, seconds, connections):
    args = ["wrk", "-t2", "-c%d" % connections, "-d%ds" % seconds]
    for k, v in HEADERS.items():
        args += ["-H", "%s: %s" % (k, v)]
    args.append("http://127.0.0.1:%d%s" % (port, PATH))
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    if non2xx:
        raise SystemExit("unexpected non-2xx replies on port %d (a rule hit?):\n%s" % (port, out))
    return float(m.group(1))


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--rules", type=int, default=400)
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=3)
    opt = ap.parse_args()
    if shutil.which("wrk") is None:
        raise SystemExit("wrk is not installed")

    base = "kwaf_rule_block_score 8;\nkwaf_total_block_score 8;\n"
    variants = {
        "rules": "kwaf on;\n" + base + rule_lines(opt.rules),
        "empty": "kwaf on;\n" + base,
        "off": "kwaf off;\n",
    }
    tmp = tempfile.mkdtemp(prefix="kwaf-rules-bench-")
    os.chmod(tmp, 0o755)   # the workers (maybe another user) read the file
    servers = {}
    try:
        for name, http in variants.items():
            servers[name] = start(os.path.join(tmp, name), http)
        best = {name: 0.0 for name in variants}
        for _ in range(opt.rounds):
            for name, ng in servers.items():
                best[name] = max(best[name], wrk(ng.port, opt.seconds, opt.connections))
        for name in variants:
            print("%-6s %10.0f requests/s" % (name, best[name]))
        print("rules/empty %.3f" % (best["rules"] / best["empty"]))
        print("rules/off   %.3f" % (best["rules"] / best["off"]))
    finally:
        for ng in servers.values():
            ng.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
