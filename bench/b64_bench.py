#!/usr/bin/env python3
"""Base64 and UTF-16 re-inspection cost against body size, through the
built nginx.

Starts nginx with BODY rules and base64 re-inspection on, and the same with
it off, in front of a module-free nginx that answers 200 at once, then POSTs
bodies of several shapes at two sizes (N and 4N bytes) and prints, per
shape, the best time of each size, their ratio (near 4: the cost grows with
the size; near 16: with its square) and the cost against re-inspection off
at 4N. Shapes: a form body of thousands of short base64 pairs, a JSON body
of thousands of base64 string values, one base64 value as the whole body,
and a form body full of \\u00XX escapes.

    .venv/bin/python bench/b64_bench.py [--size BYTES] [--rounds R]
"""
import argparse
import base64
import json
import tempfile

from benchlib import size_scaling

COMMON = """
    access_log off;
    client_body_buffer_size 64m;
    client_max_body_size 64m;
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:50010" "SC:$SQL:8" "P:union select" "Z:BODY";
    kwaf_rl "ID:50011" "SC:$XSS:8" "PX:<scr[i]pt" "Z:BODY";
"""

B64_ON = "kwaf_b64 on;"


def b64(text):
    return base64.b64encode(text.encode()).decode()


def form_pairs(size):
    pair = ("k=%s&" % b64("hello world")).encode()
    return "application/x-www-form-urlencoded", pair * max(1, size // len(pair))


def json_values(size):
    one = '"k%d":"' + b64("hello world") + '",'
    n = max(1, size // len(one % 100000))
    return "application/json", ("{" + "".join(one % i for i in range(n)) + '"z":1}').encode()


def whole_value(size):
    return "text/plain", b64("hello world " * max(1, size // 16)).encode()


def utf16_form(size):
    pair = b"k=\\u0041\\u0042\\u0043&"
    return "application/x-www-form-urlencoded", pair * max(1, size // len(pair))


SHAPES = [("form, base64 pairs", form_pairs), ("JSON, base64 values", json_values),
          ("whole body base64", whole_value), ("form, UTF-16 escapes", utf16_form)]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1 << 18)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="b64-bench-")
    size_scaling(tmp, args.size, args.rounds, COMMON, (("off", ""), ("on", B64_ON)), SHAPES, 24,
                 "on/off at 4N")


if __name__ == "__main__":
    main()
