#!/usr/bin/env python3
"""Body inspection through the built nginx: requests per second of bodies
of 4 KB to 64 KB beside a plain proxy_pass (with ModSecurity 3 + CRS beside
Debian's nginx), and with --scaling the cost against body size.

Rates (the default): the servers of bench/driver_bench.py, the same
generated ruleset, wrk POSTing a 4 KB url-encoded form and a 4 KB JSON
document, then ordinary forms of short escaped fields
(field0=value%20number%200&...) of 4 KB, 8 KB and 64 KB and JSON
documents of short records of 8 KB and 64 KB; clean bodies, so every BODY
rule is tried and none blocks.

Scaling (--scaling): nginx with inspection on and BODY rules in front of a
module-free nginx that answers 200 at once; bodies of several shapes at two
sizes (N and 4N bytes), per shape the best time of each size and their
ratio. A ratio near 4 means the cost grows with the size; near 16 would mean
it grows with its square. Shapes are the hostile ones for a body walker:
multipart with thousands of tiny parts, multipart whose line breaks are
written as escape text (no line feed anywhere), a multipart field that
almost repeats the delimiter, and a long urlencoded body. A plain proxy of
the same bodies gives the fixed cost of moving the bytes.

    .venv/bin/python bench/body_bench.py [--rules N] [--seconds S]
        [--rounds R] [--connections C] [--threads T] [--no-modsecurity]
        [--worker-cpu N]
    .venv/bin/python bench/body_bench.py --scaling [--size BYTES] [--rounds R]
"""
import argparse
import json
import tempfile

from benchlib import rate_args, run_rates, size_scaling

COMMON = """
    access_log off;
    client_body_buffer_size 64m;
    client_max_body_size 64m;
"""

RULES = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:50010" "SC:$SQL:8" "P:union select" "Z:BODY";
    kwaf_rl "ID:50011" "SC:$XSS:8" "PX:<scr[i]pt" "Z:BODY";
"""

B = "b0undary-0123456789"
MP = "multipart/form-data; boundary=" + B


def tiny_parts(size):
    part = ("--%s\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nv\r\n" % B).encode()
    return MP, part * max(1, size // len(part)) + ("--%s--\r\n" % B).encode()


def escaped_breaks(size):
    part = ("--%s\\x0D\\x0AContent-Disposition: form-data; name=\"f\"\\x0D\\x0A\\x0D\\x0Av"
            "\\x0D\\x0A" % B).encode()
    return MP, part * max(1, size // len(part)) + ("--%s--" % B).encode()


def near_delimiters(size):
    almost = ("--" + B[:-1] + "x").encode()
    head = ("--%s\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" % B).encode()
    return MP, head + almost * max(1, size // len(almost)) + ("\r\n--%s--\r\n" % B).encode()


def urlencoded(size):
    pair = b"k=abcdefghij&"
    return "application/x-www-form-urlencoded", pair * max(1, size // len(pair))


SHAPES = [("multipart, tiny parts", tiny_parts), ("multipart, escaped breaks", escaped_breaks),
          ("multipart, near delimiters", near_delimiters), ("urlencoded", urlencoded)]


def form_4k():
    """A 4 KB url-encoded form of ordinary fields (escapes included)."""
    out, i = [], 0
    while len("&".join(out)) < 4096 - 40:
        out.append("field%d=some+plain+value+%%2F+number+%d" % (i, i))
        i += 1
    return "&".join(out).encode()


def json_4k():
    """A 4 KB JSON document of ordinary records."""
    items, i = [], 0
    while len(json.dumps({"items": items})) < 4096 - 90:
        items.append({"id": i, "name": "item number %d" % i, "tags": ["red", "small"],
                      "price": 10.5 + i})
        i += 1
    return json.dumps({"items": items}).encode()


def short_fields(size):
    """An ordinary form of exactly `size` bytes: short fields with escaped
    blanks (the last value padded to the size)."""
    out, i = "", 0
    while True:
        field = "%sfield%d=value%%20number%%20%d" % ("&" if i else "", i, i)
        if len(out) + len(field) > size:
            break
        out += field
        i += 1
    return (out + "x" * (size - len(out))).encode()


def json_items(size):
    """An ordinary JSON document of at most `size` bytes (its records
    filling it): {"items":[{"id":0,"name":"item name 0","tags":["a","b"]},...]}."""
    items, text = [], '{"items":[]}'
    while True:
        items.append('{"id":%d,"name":"item name %d","tags":["a","b"]}' % (len(items), len(items)))
        longer = '{"items":[%s]}' % ",".join(items)
        if len(longer) > size:
            return text.encode()
        text = longer


# every server of the rate rows keeps bodies up to 64 KB in memory, not in
# a temporary file
RATE_HTTP = """
    client_body_buffer_size 128k;
"""

FORM = "application/x-www-form-urlencoded"
CASES = [
    ("POST, 4 KB url-encoded form", "POST", "/submit", [], form_4k(), FORM),
    ("POST, 4 KB JSON", "POST", "/api/items", [], json_4k(), "application/json"),
    # past 4 KB the text is scanned for long base64 data, which ordinary
    # bodies never hold
    ("POST, 4 KB form, short", "POST", "/submit", [], short_fields(4096), FORM),
    ("POST, 8 KB form, short", "POST", "/submit", [], short_fields(8192), FORM),
    ("POST, 64 KB form, short", "POST", "/submit", [], short_fields(65536), FORM),
    ("POST, 8 KB JSON, items", "POST", "/api/items", [], json_items(8192), "application/json"),
    ("POST, 64 KB JSON, items", "POST", "/api/items", [], json_items(65536),
     "application/json"),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    rate_args(ap)
    ap.add_argument("--scaling", action="store_true", help="body size scaling instead of rates")
    ap.add_argument("--size", type=int, default=1 << 20, help="--scaling: the smaller size")
    args = ap.parse_args()

    if args.scaling:
        tmp = tempfile.mkdtemp(prefix="body-bench-")
        size_scaling(tmp, args.size, args.rounds, COMMON, (("plain", ""), ("inspected", RULES)),
                     SHAPES, 28, "inspected/plain at 4N")
        return
    args.http_extra = RATE_HTTP
    run_rates(args, CASES, "bodies of 4 KB to 64 KB")


if __name__ == "__main__":
    main()
