#!/usr/bin/env python3
"""What a flood of tiny fragments on one WebSocket connection costs the other
connections of the same nginx worker, in one run.

One nginx (one worker) with kwaf_ws_proxy_pass inspecting every client
message, the fragment store in a real memcached, and a raw echo upstream. A
prober opens a connection through the gate, sends a short message and times
until the echo is back (upgrade request, message, echo), over and over: first alone, then while a flooder connection sends messages of 50,000
one-byte fragments each (7-byte masked frames) as fast as the worker takes
them. Printed: the prober's times (median, 99th percentile, worst) alone and
during the flood, the flood's fragments per second, and the worst time during
the flood against the 50 ms another connection's request may take.

    .venv/bin/python bench/ws_flood_bench.py [--fragments N] [--messages M]
        [--buffer SIZE]
"""
import argparse
import multiprocessing as mp
import os
import socket
import struct
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from kwaf_harness import Memcached, free_port, make_conf, wait_port  # noqa: E402
from benchlib import Nginx  # noqa: E402
from ws_bench import handshake, start_upstream  # noqa: E402
from ws_helpers import INSPECT_HTTP, ws_location  # noqa: E402

KEY = b"\x11\x22\x33\x44"


def frame(payload, first):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", first, 0x80 | n)
    else:
        head = struct.pack("!BBH", first, 0x80 | 126, n)
    return head + KEY + bytes(b ^ KEY[i & 3] for i, b in enumerate(payload))


def connect(port):
    return handshake(port, "/ws/flood")


def recv_exact(s, n):
    buf = bytearray()
    while len(buf) < n:
        chunk = s.recv(min(1 << 20, n - len(buf)))
        if not chunk:
            raise SystemExit("connection closed")
        buf += chunk
    return bytes(buf)


def flooder(port, fragments, messages, started, done):
    s = connect(port)
    body = b"".join(frame(b"a", 0x01 if i == 0 else 0x00) for i in range(fragments - 1))
    body += frame(b"a", 0x80)
    # the upstream echoes the bytes as they came: read them back meanwhile
    reader = threading.Thread(target=recv_exact, args=(s, len(body) * messages), daemon=True)
    reader.start()
    started.set()
    t0 = time.perf_counter()
    for _ in range(messages):
        s.sendall(body)
    reader.join()
    done.put((fragments * messages) / (time.perf_counter() - t0))
    s.close()


def probe(port, stop, out):
    """Another client's requests, one after the other: each opens its own
    connection (the upgrade request), sends a short message and times until
    its echo is back."""
    msg = frame(b"ping " * 10, 0x81)
    times = []
    while not stop.is_set():
        t0 = time.perf_counter()
        s = connect(port)
        s.sendall(msg)
        recv_exact(s, len(msg))
        times.append(time.perf_counter() - t0)
        s.close()
        time.sleep(0.001)
    out.extend(times)


def attack_check(port, fragments):
    """One flood message whose one-byte fragments spell an attack at its end:
    the gate inspects it whole and closes (1008)."""
    s = connect(port)
    text = b"a" * (fragments - 12) + b"union select"
    s.sendall(b"".join(frame(text[i:i + 1], 0x01 if i == 0 else 0x00)
                       for i in range(len(text))) + frame(b"", 0x80))
    s.settimeout(30)
    data = b""
    try:
        while True:
            chunk = s.recv(1 << 20)
            if not chunk:
                break
            data += chunk
            at = data.find(b"\x88")
            if at >= 0 and len(data) >= at + 4:
                break
    except socket.timeout:
        pass
    s.close()
    at = data.find(b"\x88")
    if at < 0 or len(data) < at + 4:
        raise SystemExit("the gate did not close the attack")
    return "closed with %d" % struct.unpack("!H", data[at + 2:at + 4])[0]


def stats(times):
    t = sorted(times)
    return (t[len(t) // 2] * 1000, t[min(len(t) - 1, int(len(t) * 0.99))] * 1000, t[-1] * 1000)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--fragments", type=int, default=50000)
    ap.add_argument("--messages", type=int, default=100)
    ap.add_argument("--buffer", default="", help="proxy_buffer_size of the gate location")
    args = ap.parse_args()

    up, uport = start_upstream()
    mc = Memcached().start()

    prefix = tempfile.mkdtemp(prefix="ws-flood-")
    port = free_port()
    extra = "proxy_buffer_size %s;" % args.buffer if args.buffer else ""
    conf = make_conf(prefix, port, http=INSPECT_HTTP, server=ws_location(extra),
                     log_level="error", values={"wsport": uport, "mcport": mc.port})
    ng = Nginx(prefix, conf, port).start()
    try:
        wait_port(uport)
        alone = []
        stop = threading.Event()
        t = threading.Thread(target=probe, args=(port, stop, alone))
        t.start()
        time.sleep(1.0)
        stop.set()
        t.join()

        during = []
        stop = threading.Event()
        started, done = mp.Event(), mp.Queue()
        f = mp.Process(target=flooder, args=(port, args.fragments, args.messages, started, done))
        f.start()
        started.wait(10)
        t = threading.Thread(target=probe, args=(port, stop, during))
        t.start()
        rate = done.get(timeout=600)
        stop.set()
        t.join()
        f.join()

        (a50, a99, amax), (d50, d99, dmax) = stats(alone), stats(during)
        print("another request        median ms   p99 ms   worst ms   samples")
        print("alone                 %9.2f %8.2f %10.2f %9d" % (a50, a99, amax, len(alone)))
        print("during the flood      %9.2f %8.2f %10.2f %9d" % (d50, d99, dmax, len(during)))
        print("flood: %d messages of %d one-byte fragments, %.0f fragments/s"
              % (args.messages, args.fragments, rate))
        print("worst during the flood / 50 ms: %.3f (below 1: every probe answered in time)"
              % (dmax / 50.0))
        if ng.log_lines(r"Kestrova WAF: "):
            print("note: the gate logged:", ng.log_lines(r"Kestrova WAF: ")[:3])
        print("the same flood spelling an attack: %s" % attack_check(port, args.fragments))
    finally:
        ng.stop()
        mc.stop()
        up.terminate()


if __name__ == "__main__":
    main()
