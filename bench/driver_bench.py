#!/usr/bin/env python3
"""Requests per second through the request driver beside a plain proxy_pass,
with ModSecurity 3 and its core rule set beside Debian's nginx, in one run.

Starts, each with one worker in front of the same module-free nginx that
answers 200 at once: the built nginx as plain proxy_pass, with inspection on
and a generated ruleset of signature rules (URL, ARGS, HEADERS and BODY;
plain and regular-expression patterns), and with inspection on and no rules
(the fixed cost); Debian's nginx as plain proxy_pass and with ModSecurity 3 +
CRS (Debian's packages, when installed). wrk drives each with a GET with 3
arguments, one with 50 arguments and one with 50 headers, in rotating
rounds; the best round of each is printed with the ratio to the plain
proxy_pass of the same binary. Requests are clean, so every rule is tried
and none blocks. bench/body_bench.py measures bodies the same way.

    .venv/bin/python bench/driver_bench.py [--rules N] [--regex-every K]
        [--seconds S] [--rounds R] [--connections C] [--threads T]
        [--no-modsecurity] [--pcre-jit] [--worker-cpu N]
"""
import argparse

from benchlib import rate_args, run_rates

CASES = [
    ("GET, 3 arguments", None, "/search?q=shoes&page=2&sort=price", [], b"", ""),
    ("GET, 50 arguments", None,
     "/search?" + "&".join("arg%d=value%d" % (i, i) for i in range(50)), [], b"", ""),
    ("GET, 50 headers", None, "/index.html",
     [("X-Header-%d" % i, "value number %d" % i) for i in range(50)], b"", ""),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    rate_args(ap)
    args = ap.parse_args()
    run_rates(args, CASES, "GET requests")


if __name__ == "__main__":
    main()
