#!/usr/bin/env python3
"""A long run of the whole stack under a bounded mixed load, watching the
nginx worker for growth and for alert lines.

One nginx loads the host module and both gates (the WebSocket gate first, or
with --grpc-first the gRPC gate first), inspects with the generated signature
rules of the rate benches and one attack rule, publishes notes and events to
a RabbitMQ node (a consumer drains and counts them) and keeps WebSocket
fragments in memcached. Client processes send, at a fixed total rate split
evenly over the three kinds:

  HTTP     POST bodies (form, JSON, multipart, text; up to 16 KB) on
           keep-alive connections that are renewed now and then; some are
           attacks (answered 403)
  WS       messages echoed by a WebSocket server: some fragmented, some
           compressed (permessage-deflate on half of the connections), every
           connection closed after a few dozen messages (churn), some ended by
           an attack (closed 1008) and replaced
  gRPC     unary and client-streaming calls on channels that are closed and
           opened again now and then; some are attacks (PERMISSION_DENIED)

The load runs in phases with idle gaps between them; the clients let their
connections go at the end of each phase. Every --sample seconds
a line gives the worker's RSS and descriptors, units done (requests, messages
and calls), client errors, alert and crit lines of the error log, and the
notes and events that reached the broker. At the end each phase's RSS growth
per 10k units is printed. Exit status 1 on any alert (or worse) line, or when
the growth does not level off: the last phase may grow by no more than
--max-growth-kb per 10k units or half the first phase's rate (which includes
the warm-up), whichever is larger.

    .venv/bin/python bench/soak.py [--phases 3] [--phase-seconds 240]
        [--idle-seconds 60] [--rate 1500] [--sample 60] [--grpc-first]
        [--max-growth-kb 64] [--rules 300]
"""
import argparse
import http.client
import json
import multiprocessing as mp
import os
import random
import shutil
import socket
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
sys.path.insert(0, HERE)

from kwaf_harness import MODULES, Memcached, RabbitMQ, free_port, make_conf, wait_port  # noqa: E402
from benchlib import RATE_RESPONDER, Nginx, rules, start_responder  # noqa: E402
from test_events_rabbitmq import fd_count, worker_pid  # noqa: E402
from ws_helpers import ws_location  # noqa: E402

KINDS = ("http", "ws", "grpc")
ATTACK = b"1 union select 2"
ATTACK_EVERY = 50            # one unit in this many is an attack (HTTP, gRPC)
WS_ATTACK_EVERY = 10         # one WebSocket connection in this many ends with one

HTTP = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:99999" "SC:$SQL:8" "P:union select" "Z:ARGS|BODY";
    client_body_buffer_size 64k;
    keepalive_requests 1000000;
    kwaf_rmq_host 127.0.0.1;
    kwaf_rmq_port {{rmqport}};
    kwaf_rmq_user {{rmquser}};
    kwaf_rmq_password {{rmqpass}};
    kwaf_events on;
    kwaf_ws_hosts *;
    kwaf_ws_memcached 127.0.0.1:{{mcport}};
    upstream soak_http { server 127.0.0.1:{{uport}}; keepalive 16; }
    upstream soak_grpc { server 127.0.0.1:{{grpcup}}; keepalive 16; }
    server {
        listen 127.0.0.1:{{gport}} http2;
        location / { kwaf_grpc_pass grpc://soak_grpc; }
    }
"""

SERVER = """
    location / {
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_pass http://soak_http;
    }
""" + ws_location()

# a worker holding a connection at exit closes it by force after this
MAIN = "worker_shutdown_timeout 3s;\nworker_rlimit_nofile 8192;"


# ---- upstreams and the broker's consumer, each in a process of its own -----

def ws_echo_main(port, ready):
    from websockets.exceptions import ConnectionClosed
    from websockets.sync.server import serve

    def echo(ws):
        try:
            for msg in ws:
                ws.send(msg)
        except ConnectionClosed:
            pass

    with serve(echo, "127.0.0.1", port, ping_interval=None, compression="deflate",
               max_size=None) as server:
        ready.set()
        server.serve_forever()


def grpc_echo_main(port, ready):
    from concurrent import futures

    import grpc
    from grpc_upstream import SERVICE

    handlers = {
        "Unary": grpc.unary_unary_rpc_method_handler(lambda req, ctx: b"echo:" + req),
        "ClientStream": grpc.stream_unary_rpc_method_handler(
            lambda it, ctx: b"|".join(list(it))),
    }
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=16))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(SERVICE, handlers),))
    server.add_insecure_port("127.0.0.1:%d" % port)
    server.start()
    ready.set()
    server.wait_for_termination()


def consumer_main(node, counts, ready):
    """Takes every message off "kwaf" (notes) and "api" (events)."""
    import pika
    creds = pika.PlainCredentials(node["user"], node["password"])
    conn = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", node["port"], "/",
                                                             creds))
    ch = conn.channel()
    for i, queue in enumerate(("kwaf", "api")):
        ch.queue_declare(queue, durable=True)

        def got(ch, method, props, body, i=i):
            with counts[i].get_lock():
                counts[i].value += 1
        ch.basic_consume(queue, got, auto_ack=True)
    ready.set()
    ch.start_consuming()


def start_process(target, *args):
    ready = mp.Event()
    p = mp.Process(target=target, args=args + (ready,), daemon=True)
    p.start()
    if not ready.wait(30):
        raise SystemExit("%s did not start" % target.__name__)
    return p


# ---- the clients -------------------------------------------------------------

class Pace:
    """Units at `rate` a second while the phase runs; a client that falls
    behind by more than a second starts the schedule afresh (no bursts).
    count() adds a unit to the kind's done or errors; a client's first few
    errors are told on stderr."""

    def __init__(self, kind, rate, go, stop, done, errors):
        self.kind = kind
        self.gap = 1.0 / rate
        self.go = go
        self.stop = stop
        self.done = done
        self.errors = errors
        self.told = 0
        self.next = None

    def count(self, ok, why):
        counter = self.done if ok else self.errors
        with counter.get_lock():
            counter.value += 1
        if not ok and self.told < 5:
            self.told += 1
            print("soak: %s error: %s" % (self.kind, why), file=sys.stderr, flush=True)

    def units(self):
        """Yields True when the next unit is due, and False once at the end
        of each phase: the client lets its connections go, as an idle gap
        may outlast the server's timeouts. Ends with the run."""
        while not self.stop.is_set():
            if not self.go.is_set():
                yield False
                self.next = None
                while not self.go.is_set():
                    if self.stop.wait(0.1):
                        return
            now = time.monotonic()
            if self.next is None or now - self.next > 1.0:
                self.next = now
            if self.next > now:
                time.sleep(self.next - now)
            self.next += self.gap
            yield True


def http_body(rnd, n):
    """A request body of about n bytes: (content type, bytes)."""
    shape = rnd.randrange(4)
    if shape == 0:
        fields = "&".join("f%d=%s" % (i, "v" * 40) for i in range(max(1, n // 45)))
        return "application/x-www-form-urlencoded", fields.encode()
    if shape == 1:
        return "application/json", json.dumps({"items": ["x" * 30] * max(1, n // 34),
                                               "n": n}).encode()
    if shape == 2:
        b = "soakboundary"
        part = ("--%s\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nvalue\r\n"
                "--%s\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.txt\"\r\n"
                "Content-Type: text/plain\r\n\r\n%s\r\n--%s--\r\n") % (b, b, "t" * n, b)
        return "multipart/form-data; boundary=" + b, part.encode()
    return "text/plain", b"p" * n


def http_client(port, rate, go, stop, done, errors, seed):
    rnd = random.Random(seed)
    pace = Pace("http", rate, go, stop, done, errors)
    conn = None
    n = 0
    for due in pace.units():
        if not due:
            if conn is not None:
                conn.close()
                conn = None
            continue
        n += 1
        attack = n % ATTACK_EVERY == 0
        ctype, body = http_body(rnd, rnd.choice((100, 1000, 4000, 16000)))
        if attack:
            body = b"q=" + ATTACK.replace(b" ", b"%20") + b"&" + body[:200]
            ctype = "application/x-www-form-urlencoded"
        try:
            if conn is None:
                conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
            conn.request("POST", "/soak/%d" % n, body=body, headers={"Content-Type": ctype})
            r = conn.getresponse()
            r.read()
            ok = r.status == (403 if attack else 200)
            why = "status %d%s" % (r.status, " (attack)" if attack else "")
            if attack or r.getheader("connection", "").lower() == "close" or n % 500 == 0:
                conn.close()
                conn = None
        except (OSError, http.client.HTTPException) as e:
            ok, why = False, repr(e)
            conn = None
        pace.count(ok, why)


def ws_client(port, rate, go, stop, done, errors, seed):
    from ws_helpers import Compressor, RawWsClient, frame
    rnd = random.Random(seed)
    pace = Pace("ws", rate, go, stop, done, errors)
    c = None
    left = 0
    k = 0
    for due in pace.units():
        if not due:
            if c is not None:
                try:
                    c.send(frame(b"\x03\xe9", 0x88))
                except OSError:
                    pass
                c.close()
                c = None
            continue
        try:
            if c is None:
                k += 1
                offer = "permessage-deflate" if k % 2 else None
                c = RawWsClient(port, "/ws/soak", offer=offer, timeout=30)
                z = Compressor() if c.deflate else None
                left = rnd.randrange(20, 80)
            left -= 1
            if left == 0 and k % WS_ATTACK_EVERY == 0:
                c.send(frame(b"then " + ATTACK))
                c.messages(1)
                ok = c.closed == 1008
                why = "attack: closed %r" % c.closed
                c.close()
                c = None
            else:
                text = ("m%d " % left + "w" * rnd.choice((20, 200, 2000))).encode()
                shape = rnd.randrange(3)
                if shape and z is not None:
                    # compressed: in one frame or in two
                    data = z.message(text)
                    cut = len(data) // 2 if shape == 1 else len(data)
                    wire = frame(data[:cut], 0x41 if cut < len(data) else 0xC1)
                    if cut < len(data):
                        wire += frame(data[cut:], 0x80)
                elif shape:
                    thirds = [text[:len(text) // 3], text[len(text) // 3:2 * len(text) // 3],
                              text[2 * len(text) // 3:]]
                    wire = frame(thirds[0], 0x01) + frame(thirds[1], 0x00) + \
                        frame(thirds[2], 0x80)
                else:
                    wire = frame(text)
                c.send(wire)
                got = c.messages(1)
                ok = got == [text.decode()]
                why = "got %r (closed %r) for %d bytes, shape %d" % (
                    [g[:40] for g in got], c.closed, len(text), shape)
                if left == 0:
                    c.send(frame(b"\x03\xe8", 0x88))
                    c.close()
                    c = None
        except (OSError, EOFError, AssertionError) as e:
            ok, why = False, repr(e)
            if c is not None:
                c.close()
            c = None
        if not ok and c is not None and c.closed is not None:
            c.close()
            c = None
        pace.count(ok, why)


def grpc_client(port, rate, go, stop, done, errors, seed):
    import grpc
    from grpc_upstream import EchoClient
    rnd = random.Random(seed)
    pace = Pace("grpc", rate, go, stop, done, errors)
    client = None
    n = 0
    for due in pace.units():
        if not due:
            if client is not None:
                client.close()
                client = None
            continue
        n += 1
        attack = n % ATTACK_EVERY == 0
        if client is None:
            client = EchoClient(port)
        payload = b"\x0a" + b"g" * rnd.choice((20, 300, 3000))
        try:
            if attack:
                client.unary(b"\x0a\x10" + ATTACK, timeout=30)
                ok, why = False, "attack passed"
            elif n % 4 == 0:
                parts = [payload[:40], b"\x0apart", payload]
                ok = client.client_stream(iter(parts), timeout=30) == b"|".join(parts)
            else:
                ok = client.unary(payload, timeout=30) == b"echo:" + payload
            if not attack:
                why = "reply differs"
        except grpc.RpcError as e:
            ok = attack and e.code() == grpc.StatusCode.PERMISSION_DENIED
            why = "%s %s" % (e.code().name, e.details())
        if n % 200 == 0:
            client.close()
            client = None
        pace.count(ok, why)
    if client is not None:
        client.close()


# ---- the worker ---------------------------------------------------------------

def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


class LogWatch:
    """Counts alert and crit (or emerg) lines as the error log grows."""

    def __init__(self, path):
        self.path = path
        self.at = 0
        self.rest = b""
        self.alert = 0
        self.crit = 0
        self.first = []

    def update(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.at)
                data = f.read()
        except FileNotFoundError:
            return
        self.at += len(data)
        lines = (self.rest + data).split(b"\n")
        self.rest = lines.pop()
        for line in lines:
            if b" [alert] " in line:
                self.alert += 1
            elif b" [crit] " in line or b" [emerg] " in line:
                self.crit += 1
            else:
                continue
            if len(self.first) < 5:
                self.first.append(line.decode("utf-8", "replace"))


# ---- the run -------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--phases", type=int, default=3, help="load phases, at least 2")
    ap.add_argument("--phase-seconds", type=float, default=240)
    ap.add_argument("--idle-seconds", type=float, default=60)
    ap.add_argument("--rate", type=float, default=1500,
                    help="units (requests, messages, calls) a second, all kinds together")
    ap.add_argument("--clients", type=int, default=2, help="client processes per kind")
    ap.add_argument("--sample", type=float, default=60, help="seconds between report lines")
    ap.add_argument("--grpc-first", action="store_true",
                    help="load the gRPC gate before the WebSocket gate")
    ap.add_argument("--max-growth-kb", type=float, default=64,
                    help="RSS growth per 10k units the last phase may show in any case")
    ap.add_argument("--rules", type=int, default=300, help="generated signature rules")
    args = ap.parse_args()
    if args.phases < 2:
        ap.error("--phases: at least 2 (the first one warms up)")
    for b in ("memcached", RabbitMQ.SERVER):
        if shutil.which(b) is None:
            sys.exit("%s is missing" % b)

    work = tempfile.mkdtemp(prefix="soak-")
    os.chmod(work, 0o755)
    procs, started = [], []
    stop = mp.Event()
    go = mp.Event()
    node = RabbitMQ(os.path.join(work, "rabbitmq"))
    mc = Memcached()
    rc = 1
    try:
        node.start()
        mc.start()
        up, uport = start_responder(work, RATE_RESPONDER)
        started.append(up)
        wsport, grpcup = free_port(), free_port()
        procs.append(start_process(ws_echo_main, wsport))
        procs.append(start_process(grpc_echo_main, grpcup))
        counts = (mp.Value("q", 0), mp.Value("q", 0))
        procs.append(start_process(consumer_main, {"port": node.port, "user": node.user,
                                                   "password": node.password}, counts))

        host, ws, grpc_gate = MODULES
        order = (host, grpc_gate, ws) if args.grpc_first else (host, ws, grpc_gate)
        prefix = os.path.join(work, "nginx")
        port, gport = free_port(), free_port()
        conf = make_conf(prefix, port, http=HTTP + rules(args.rules), server=SERVER, main=MAIN,
                         modules=order, log_level="error",
                         values={"uport": uport, "wsport": wsport, "grpcup": grpcup,
                                 "gport": gport, "mcport": mc.port, "rmqport": node.port,
                                 "rmquser": node.user, "rmqpass": node.password})
        ng = Nginx(prefix, conf, port).start()
        started.append(ng)
        wait_port(gport)
        pid = worker_pid(ng)
        log = LogWatch(ng.error_log)

        done = {k: mp.Value("q", 0) for k in KINDS}
        errors = {k: mp.Value("q", 0) for k in KINDS}
        targets = {"http": (http_client, port), "ws": (ws_client, port),
                   "grpc": (grpc_client, gport)}
        per = args.rate / len(KINDS) / args.clients
        for kind in KINDS:
            fn, p = targets[kind]
            for i in range(args.clients):
                proc = mp.Process(target=fn, args=(p, per, go, stop, done[kind], errors[kind],
                                                   hash((kind, i)) & 0xffff), daemon=True)
                proc.start()
                procs.append(proc)

        def units():
            return sum(v.value for v in done.values())

        def errs():
            return sum(v.value for v in errors.values())

        print("soak: %s; %d rules; %.0f units/s over %d phases of %.0f s, %.0f s idle between; "
              "worker pid %d" % (" then ".join(m.replace("ngx_http_", "").replace("_module", "")
                                               for m in order), args.rules, args.rate,
                                 args.phases, args.phase_seconds, args.idle_seconds, pid))
        print("%7s %5s %8s %5s %9s %8s %8s %8s %6s %6s %5s %9s %8s" % (
            "time s", "state", "RSS kB", "fds", "units", "http", "ws", "grpc", "errors",
            "alert", "crit", "notes", "events"))
        t0 = time.monotonic()

        def report(state):
            log.update()
            print("%7.0f %5s %8d %5d %9d %8d %8d %8d %6d %6d %5d %9d %8d" % (
                time.monotonic() - t0, state, rss_kb(pid), fd_count(pid), units(),
                done["http"].value, done["ws"].value, done["grpc"].value, errs(), log.alert,
                log.crit, counts[0].value, counts[1].value), flush=True)

        def run_for(seconds, state):
            end = time.monotonic() + seconds
            while True:
                left = end - time.monotonic()
                if left <= 0:
                    return
                time.sleep(min(left, args.sample))
                if time.monotonic() < end - 0.5:
                    report(state)

        phases = []
        report("start")
        for ph in range(args.phases):
            before = (rss_kb(pid), units(), errs())
            started_at = time.monotonic()
            go.set()
            run_for(args.phase_seconds, "load")
            go.clear()
            took = time.monotonic() - started_at
            time.sleep(1)                      # calls in flight end
            after = (rss_kb(pid), units(), errs())
            report("end%d" % (ph + 1))
            idle = None
            if ph + 1 < args.phases:
                run_for(args.idle_seconds, "idle")
                idle = rss_kb(pid)
                report("idle")
            phases.append((before, after, took, idle))

        stop.set()
        log.update()
        print()
        print("%5s %9s %8s %10s %10s %14s %12s %7s" % ("phase", "units", "units/s", "RSS kB",
                                                        "RSS kB", "growth kB per", "idle after",
                                                        "errors"))
        print("%5s %9s %8s %10s %10s %14s %12s %7s" % ("", "", "", "at start", "at end",
                                                        "10k units", "kB", ""))
        growth = []
        for i, (before, after, took, idle) in enumerate(phases):
            n = after[1] - before[1]
            g = (after[0] - before[0]) * 10000.0 / n if n else 0.0
            growth.append(g)
            print("%5d %9d %8.0f %10d %10d %14.1f %12s %7d" % (
                i + 1, n, n / took, before[0], after[0], g,
                "%+d" % (idle - after[0]) if idle is not None else "-", after[2] - before[2]))
        limit = max(args.max_growth_kb, growth[0] / 2) if growth else 0
        levels = not growth or growth[-1] <= limit
        print("alert lines %d, crit lines %d; notes %d, events %d reached the broker"
              % (log.alert, log.crit, counts[0].value, counts[1].value))
        for line in log.first:
            print("  " + line)
        print("growth of the last phase %.1f kB per 10k units (at most %.1f): %s"
              % (growth[-1] if growth else 0, limit, "levels off" if levels else "GROWS"))
        rc = 0 if levels and log.alert == 0 and log.crit == 0 else 1
    finally:
        stop.set()
        for p in procs:
            p.join(5)
            if p.is_alive():
                p.terminate()
        for s in reversed(started):
            s.stop()
        mc.stop()
        node.stop()
        shutil.rmtree(work, ignore_errors=True)
    sys.exit(rc)


if __name__ == "__main__":
    main()
