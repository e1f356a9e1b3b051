#!/usr/bin/env python3
"""Body inspection cost against body size, through the built nginx.

Starts nginx with inspection on and BODY rules in front of a module-free
nginx that answers 200 at once, then POSTs bodies of several shapes at two
sizes (N and 4N bytes) and prints, per shape, the best time of each size and
their ratio. A ratio near 4 means the cost grows with the size; near 16
would mean it grows with its square. Shapes are the hostile ones for a body
walker: multipart with thousands of tiny parts, multipart whose line breaks
are written as escape text (no line feed anywhere), a multipart field that
almost repeats the delimiter, and a long urlencoded body. A plain proxy of
the same bodies gives the fixed cost of moving the bytes.

    .venv/bin/python bench/body_bench.py [--size BYTES] [--rounds R]
"""
import argparse
import tempfile

from benchlib import size_scaling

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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, default=1 << 20)
    ap.add_argument("--rounds", type=int, default=5)
    args = ap.parse_args()

    tmp = tempfile.mkdtemp(prefix="body-bench-")
    size_scaling(tmp, args.size, args.rounds, COMMON, (("plain", ""), ("inspected", RULES)), SHAPES, 28,
                 "inspected/plain at 4N")


if __name__ == "__main__":
    main()
