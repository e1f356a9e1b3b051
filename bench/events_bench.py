#!/usr/bin/env python3
"""Requests per second with security events and request notes published to
a RabbitMQ node on loopback, beside the same nginx configuration with no
broker (events and notes off), as ratios within one run.

Two request kinds are measured: blocked requests (each makes one event
record on "api") and passing requests (each makes one request note on
"kwaf" when it ends). One nginx with our modules serves both settings on two
ports; a module-free nginx answers upstream. h2load (HTTP/1.1) drives each
port in alternating rounds over 32 connections by default, as wrk -c32 does
in the other rate benches, and the best round of each is compared.

    .venv/bin/python bench/events_bench.py [--requests N] [--clients C] [--rounds R]
        [--worker-cpu N] [--broker-cpus LIST]

The broker's node stores every record the measured nginx sends, one per
request at up to 100 000 requests a second, and takes about one CPU to do it.
On a machine shared with the load generator and the upstream, that time comes
out of theirs, and the rate falls for reasons that are not the worker's.
--broker-cpus gives the node CPUs of its own, as a broker on another host
would have.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from kwaf_harness import MODULES_DIR, RabbitMQ, free_port, make_conf  # noqa: E402
from benchlib import Nginx, pin_worker_cpu, worker_cpu_arg  # noqa: E402

RESPONDER = 'location / { return 200 "ok"; }'

WAF = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:50000" "SC:$SQL:8" "P:union select" "Z:URL|ARGS|HEADERS";
    keepalive_requests 1000000;
    %s
"""
PROXY = "location / { proxy_pass http://127.0.0.1:{{uport}}; }"

BROKER = """
    kwaf_rmq_host 127.0.0.1;
    kwaf_rmq_port %d;
    kwaf_rmq_user %s;
    kwaf_rmq_password %s;
    kwaf_events on;
"""

LOST = r"interacting with RabbitMQ (\w+) queue"

PATHS = {"blocked": "/item?q=1%20union%20select%202", "passing": "/item?q=plain"}


def h2load(port, path, requests, clients):
    out = subprocess.run(["h2load", "--h1", "-n", str(requests), "-c", str(clients),
                          "http://127.0.0.1:%d%s" % (port, path)],
                         capture_output=True, text=True, timeout=600).stdout
    m = re.search(r"finished in [\d.]+\w+, ([\d.]+) req/s", out)
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done", out)
    if not m or not done or int(done.group(1)) != requests:
        raise RuntimeError("h2load failed:\n" + out)
    return float(m.group(1))


def worker_cpu(ng):
    """CPU seconds the nginx's worker has used (user and system)."""
    out = subprocess.run(["pgrep", "-P", str(ng.proc.pid)], capture_output=True,
                         text=True).stdout
    with open("/proc/%d/stat" % int(out.split()[0])) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def start_nginx(tmp, name, http, server, values, port, modules=None, main=""):
    prefix = os.path.join(tmp, name)
    text = make_conf(prefix, port, http=http, server=server, values=values, main=main)
    if modules:
        text = text.replace(MODULES_DIR + "/", modules + "/")
    return Nginx(prefix, text, port).start()


class Stand:
    """The broker node, the module-free upstream and the nginx instances of
    the bench, all under `tmp`."""

    def __init__(self, tmp, pin="", broker_cpus=None):
        self.tmp = tmp
        self.pin = pin
        self.broker_cpus = broker_cpus
        self.node = RabbitMQ(os.path.join(tmp, "rabbitmq"))
        self.started = []
        self.uport = None

    def start(self):
        if self.broker_cpus:
            # the node's processes take the affinity they are started with;
            # everything started after it keeps off its CPUs
            rest = os.sched_getaffinity(0) - self.broker_cpus
            if not rest:
                sys.exit("--broker-cpus needs other CPUs for the rest of the bench")
            os.sched_setaffinity(0, self.broker_cpus)
            try:
                self.node.start()
            finally:
                os.sched_setaffinity(0, rest)
        else:
            self.node.start()
        self.uport = free_port()
        self.started.append(start_nginx(self.tmp, "upstream", "keepalive_requests 1000000;",
                                        RESPONDER, {"uport": self.uport}, self.uport))
        return self

    def nginx(self, name, events, modules=None):
        """One inspecting nginx, with events and notes published or not:
        its values (port "wport", the nginx "ng")."""
        v = {"uport": self.uport, "wport": free_port()}
        broker = BROKER % (self.node.port, self.node.user, self.node.password) if events else ""
        v["ng"] = start_nginx(self.tmp, name, WAF % broker, PROXY, v, v["wport"],
                              modules=modules, main=self.pin)
        self.started.append(v["ng"])
        return v

    def settle(self):
        """Waits until the node has stored all it was sent, then empties its
        queues, so that the next run meets an idle broker and not one still
        storing the last run's records."""
        last = None
        while True:
            now = self.node.ctl("list_queues", "-q", "--no-table-headers", "name", "messages")
            if now == last:
                break
            last = now
            time.sleep(0.2)
        for line in now.splitlines():
            name = line.split()[0] if line.strip() else ""
            if name in ("api", "kwaf"):
                self.node.ctl("purge_queue", name)

    def stop(self):
        for ng in self.started:
            ng.stop()
        self.node.stop()


def h2load_for(port, path, seconds, clients=32):
    """bench/profile_bench.py's load: h2load for a time."""
    subprocess.run(["h2load", "--h1", "-D", str(seconds), "-c", str(clients),
                    "http://127.0.0.1:%d%s" % (port, path)],
                   capture_output=True, timeout=seconds + 60)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--requests", type=int, default=5000)
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--before", metavar="DIR",
                    help="also measure events on with another build's modules (a directory "
                         "with the three .so files), in the same rounds")
    ap.add_argument("--broker-cpus", metavar="LIST",
                    help="run the broker's node on these CPUs alone (e.g. 6,7)")
    worker_cpu_arg(ap)
    args = ap.parse_args()
    broker_cpus = None
    if args.broker_cpus:
        broker_cpus = {int(c) for c in args.broker_cpus.split(",")}
        if args.worker_cpu in broker_cpus:
            sys.exit("--broker-cpus must leave out the worker's CPU")
    if not shutil.which("h2load"):
        sys.exit("h2load is needed (Debian package nghttp2-client)")

    tmp = tempfile.mkdtemp(prefix="events_bench.")
    stand = Stand(tmp, pin_worker_cpu(args.worker_cpu), broker_cpus)
    try:
        stand.start()
        on = stand.nginx("events_on", True)
        off = stand.nginx("events_off", False)
        settings = [("on", on), ("off", off)]
        if args.before:
            settings.append(("before", stand.nginx("events_before", True,
                                                   modules=os.path.abspath(args.before))))

        best = {}
        least = {}
        for rnd in range(args.rounds):
            for kind, path in PATHS.items():
                # rotate who goes first
                k = rnd % len(settings)
                for label, v in settings[k:] + settings[:k]:
                    cpu = worker_cpu(v["ng"])
                    rps = h2load(v["wport"], path, args.requests, args.clients)
                    key = (kind, label)
                    best[key] = max(best.get(key, 0.0), rps)
                    # the worker's own CPU time per request: what the broker's
                    # node takes of a shared machine does not count in it
                    cpu = (worker_cpu(v["ng"]) - cpu) / args.requests
                    least[key] = min(least.get(key, cpu), cpu)
                    if label != "off":
                        stand.settle()
        for kind in PATHS:
            r_on, r_off = best[(kind, "on")], best[(kind, "off")]
            c_on, c_off = least[(kind, "on")], least[(kind, "off")]
            print("%-8s events on %9.0f req/s   off %9.0f req/s   ratio on/off %.3f"
                  "   worker CPU per request on %.1f us off %.1f us, off/on %.3f"
                  % (kind, r_on, r_off, r_on / r_off, c_on * 1e6, c_off * 1e6, c_off / c_on))
            if args.before:
                r_b, c_b = best[(kind, "before")], least[(kind, "before")]
                print("%-8s before    %9.0f req/s                       ratio on/off %.3f"
                      "   worker CPU per request    %.1f us            off/on %.3f"
                      % (kind, r_b, r_b / r_off, c_b * 1e6, c_off / c_b))
        # a broker that does not keep up fills the socket: what finds no room
        # is lost, with a log line each, and the rate measured includes that
        made = args.rounds * args.requests
        for label, v in settings:
            if label == "off":
                continue
            lost = Counter(re.search(LOST, line).group(1) for line in v["ng"].log_lines(LOST))
            print("%-8s failed publications, a log line each: %d of %d records on "
                  "\"api\" (blocked), %d of %d on \"kwaf\" (passing)"
                  % (label, lost["api"], made, lost["kwaf"], made))
    finally:
        stand.stop()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
