#!/usr/bin/env python3
"""WebSocket messages and bytes per second through kwaf_ws_proxy_pass beside
stock proxy_pass, in one run.

One nginx with our modules has two locations onto the same upstream, one with
kwaf_ws_proxy_pass, one with proxy_pass (both with the usual upgrade headers).
The gate is measured twice: as a plain relay (host "bench", not on
kwaf_ws_hosts) and inspecting every client message (host "inspect", on
kwaf_ws_hosts) against the generated signature rules of the rate benchmarks
(bench/benchlib.py; those of the BODY zone apply), none of which matches.
The upstream answers the handshake and then echoes raw bytes (asyncio, its own
process). Client processes open connections, send masked frames and read the
echo back: one message in flight at a time (size 64, "1") and in batches of
about 256 KiB (every size). Rounds rotate the order; the best round of each
is kept, and the gate/stock and inspected/stock ratios are printed for every
message size.

    .venv/bin/python bench/ws_bench.py [--conns C] [--seconds S] [--rounds R]
        [--sizes 64,4096,65536] [--rules N] [--regex-every K] [--before DIR]
        [--worker-cpu N]

--before DIR also measures the inspecting gate of another build of the
modules (a directory with the three .so files) in a second nginx, in the
same rounds, as the column "before".
"""
import argparse
import multiprocessing as mp
import os
import socket
import struct
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from kwaf_harness import MODULES_DIR, free_port, make_conf, wait_port  # noqa: E402

sys.path.insert(0, HERE)
from benchlib import Nginx, pin_worker_cpu, rules, worker_cpu_arg  # noqa: E402

# inspection of the host "inspect" only; no rule matches the payload
HTTP = """
    kwaf on;
    kwaf_ws_hosts inspect;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:99999" "SC:$SQL:8" "P:union select" "Z:BODY";
"""

LOCATIONS = """
    location /stock/ {
        proxy_http_version 1.1;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection "upgrade";
        proxy_buffer_size 64k;
        proxy_buffers 4 64k;
        proxy_pass http://127.0.0.1:{{uport}};
    }
    location /gate/ {
        proxy_http_version 1.1;
        proxy_set_header Upgrade $http_upgrade;
        proxy_set_header Connection "upgrade";
        proxy_buffer_size 64k;
        proxy_buffers 4 64k;
        kwaf_ws_proxy_pass http://127.0.0.1:{{uport}};
    }
"""


def upstream_main(port, ready):
    import asyncio

    class Echo(asyncio.Protocol):
        def connection_made(self, transport):
            self.t = transport
            self.head = b""
            self.up = False

        def data_received(self, data):
            if self.up:
                self.t.write(data)
                return
            self.head += data
            if b"\r\n\r\n" in self.head:
                rest = self.head.split(b"\r\n\r\n", 1)[1]
                self.t.write(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                             b"Connection: Upgrade\r\nSec-WebSocket-Accept: x\r\n\r\n")
                self.up = True
                if rest:
                    self.t.write(rest)

    async def run():
        srv = await asyncio.get_running_loop().create_server(Echo, "127.0.0.1", port, backlog=256)
        ready.set()
        async with srv:
            await srv.serve_forever()

    asyncio.run(run())


def start_upstream():
    """The raw echo upstream in a process of its own: (process, port)."""
    uport = free_port()
    ready = mp.Event()
    up = mp.Process(target=upstream_main, args=(uport, ready), daemon=True)
    up.start()
    ready.wait(10)
    return up, uport


def frame(payload):
    key = b"\x11\x22\x33\x44"
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x82, 0x80 | n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x82, 0x80 | 126, n)
    else:
        head = struct.pack("!BBQ", 0x82, 0x80 | 127, n)
    masked = bytes(b ^ key[i & 3] for i, b in enumerate(payload))
    return head + key + masked


def handshake(port, path, host="bench"):
    """A connection upgraded to WebSocket through nginx on `port`."""
    s = socket.create_connection(("127.0.0.1", port))
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    s.sendall(("GET %s HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n"
               % (path, host)).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("handshake failed")
        head += chunk
    if not head.startswith(b"HTTP/1.1 101"):
        raise SystemExit("no upgrade: %r" % head[:80])
    return s


def client_main(port, path, size, seconds, single, out, host="bench"):
    s = handshake(port, path, host)
    one = frame(bytes(range(256)) * (size // 256) + bytes(size % 256))
    per_batch = 1 if single else max(1, (256 * 1024) // len(one))
    batch = one * per_batch
    buf = bytearray(len(batch))
    view = memoryview(buf)
    msgs = 0
    t0 = time.perf_counter()
    deadline = t0 + seconds
    while time.perf_counter() < deadline:
        s.sendall(batch)
        got = 0
        while got < len(batch):
            n = s.recv_into(view[got:])
            if n == 0:
                raise SystemExit("connection closed")
            got += n
        if buf != batch:
            raise SystemExit("echo differs")
        msgs += per_batch
    elapsed = time.perf_counter() - t0
    s.close()
    out.put((msgs, msgs * size, elapsed))


def measure(port, path, size, conns, seconds, single, host="bench"):
    out = mp.Queue()
    procs = [mp.Process(target=client_main, args=(port, path, size, seconds, single, out, host))
             for _ in range(conns)]
    for p in procs:
        p.start()
    results = [out.get(timeout=seconds + 60) for _ in procs]
    for p in procs:
        p.join()
    elapsed = max(r[2] for r in results)
    return sum(r[0] for r in results) / elapsed, sum(r[1] for r in results) / elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--conns", type=int, default=4)
    ap.add_argument("--seconds", type=float, default=2.0)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--sizes", default="64,4096,65536")
    ap.add_argument("--rules", type=int, default=300, help="generated signature rules")
    ap.add_argument("--regex-every", type=int, default=4,
                    help="every Nth rule is a regular expression (0: none)")
    ap.add_argument("--before", metavar="DIR",
                    help="also the inspecting gate with the modules of DIR (another build)")
    worker_cpu_arg(ap)
    args = ap.parse_args()

    pin = pin_worker_cpu(args.worker_cpu)
    up, uport = start_upstream()

    servers = {}
    try:
        for name, modules in (("ours", None), ("before", args.before)):
            if name == "before" and modules is None:
                continue
            prefix = tempfile.mkdtemp(prefix="ws-bench-")
            port = free_port()
            conf = make_conf(prefix, port, http=HTTP + rules(args.rules, args.regex_every),
                             server=LOCATIONS, log_level="error", main=pin,
                             values={"uport": uport})
            conf = conf.replace("worker_processes 1;",
                                "worker_processes 1;\nworker_rlimit_nofile 4096;")
            if modules:
                conf = conf.replace(MODULES_DIR + "/", os.path.abspath(modules) + "/")
            servers[name] = Nginx(prefix, conf, port).start()
        port = servers["ours"].port
        wait_port(uport)
        print("%d generated signature rules (every %s a regex) beside one BODY rule%s"
              % (args.rules, args.regex_every or "none",
                 "; measured workers alone on CPU %d" % args.worker_cpu
                 if args.worker_cpu is not None else ""))
        head = ("size  in flight | stock msg/s | gate msg/s | inspect msg/s | stock MB/s | "
                "gate MB/s | inspect MB/s | gate/stock | inspect/stock")
        modes = [("stock", port, "/stock/bench", "bench"), ("gate", port, "/gate/bench", "bench"),
                 ("inspect", port, "/gate/bench", "inspect")]
        if "before" in servers:
            head += " | before/stock"
            modes.append(("before", servers["before"].port, "/gate/bench", "inspect"))
        print(head)
        scenarios = [(64, True)] + [(int(x), False) for x in args.sizes.split(",")]
        for size, single in scenarios:
            best = {mode[0]: (0, 0) for mode in modes}
            for rnd in range(args.rounds):
                # rotate which goes first, so drift in the machine's load
                # does not always favour the same side
                k = rnd % len(modes)
                for name, p, path, host in modes[k:] + modes[:k]:
                    m, b = measure(p, path, size, args.conns, args.seconds, single, host)
                    if m > best[name][0]:
                        best[name] = (m, b)
            (sm, sb), (gm, gb), (im, ib) = best["stock"], best["gate"], best["inspect"]
            line = ("%5d %9s | %11.0f | %10.0f | %13.0f | %10.1f | %9.1f | %12.1f | %10.3f | %.3f"
                    % (size, "1" if single else "256 KiB", sm, gm, im, sb / 1e6, gb / 1e6,
                       ib / 1e6, gm / sm, im / sm))
            if "before" in best:
                line += " | %.3f" % (best["before"][0] / sm)
            print(line)
    finally:
        for ng in servers.values():
            ng.stop()
        up.terminate()


if __name__ == "__main__":
    main()
