#!/usr/bin/env python3
"""Where an inspected request's time goes: perf on the nginx worker under the
load of one benchmark row.

Starts the built nginx with inspection on and the generated rules of the
rate benchmarks (bench/benchlib.py) in front of a module-free responder (for
the WebSocket rows: an echo upstream, as bench/ws_bench.py), drives it with
the row's load and records the worker with `perf record -g`, then prints the
symbols with the most samples of their own (and, with --callers, the call
chains into the top ones, unwound from DWARF data). --modules profiles another build of the modules
(a directory with the three .so files), for before/after comparisons. The
worker's memory follows: its peak resident size (VmHWM) and what it holds
after the load (VmRSS), and their growth over the size it had before.

    .venv/bin/python bench/profile_bench.py ROW [--seconds S] [--modules DIR]
        [--top N] [--callers] [--children] [--keep FILE] [--rules N] [--plain]

ROW: get3, get50, headers50, form4k, json4k, form4k-short, form8k, form64k, json8k, json64k,
ws64, ws4k, ws64k, events-blocked, events-passing (the body rows: bench/body_bench.py's;
the events rows: bench/events_bench.py's nginx with events and notes published to a
RabbitMQ node, driven by h2load)
"""
import argparse
import multiprocessing as mp
import os
import shutil
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from benchlib import (BROWSER_HEADERS, INSPECT, PROXY_HTTP, PROXY_SERVER, RATE_RESPONDER,  # noqa: E402
                      Nginx, rules, start_responder, wrk, wrk_script)
from kwaf_harness import MODULES_DIR, free_port, make_conf, wait_port  # noqa: E402

import body_bench  # noqa: E402
import driver_bench  # noqa: E402
import events_bench  # noqa: E402
import ws_bench  # noqa: E402

ROWS = {
    "get3": driver_bench.CASES[0], "get50": driver_bench.CASES[1],
    "headers50": driver_bench.CASES[2], "form4k": body_bench.CASES[0],
    "json4k": body_bench.CASES[1], "form4k-short": body_bench.CASES[2],
    "form8k": body_bench.CASES[3], "form64k": body_bench.CASES[4], "json8k": body_bench.CASES[5],
    "json64k": body_bench.CASES[6], "ws64": 64, "ws4k": 4096, "ws64k": 65536,
    "events-blocked": events_bench.PATHS["blocked"], "events-passing": events_bench.PATHS["passing"],
}


def worker_pid(master):
    out = subprocess.run(["pgrep", "-P", str(master)], capture_output=True, text=True).stdout
    return int(out.split()[0])


def memory_kb(pid):
    """The worker's peak and current resident sizes in kB."""
    out = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmHWM", "VmRSS"):
                out[key] = int(value.split()[0])
    return out["VmHWM"], out["VmRSS"]


def record(pid, seconds, data):
    # DWARF unwinding: libc and nginx keep no frame pointers
    return subprocess.Popen(["perf", "record", "-F", "999", "--call-graph", "dwarf,16384", "-q",
                             "-o", data, "-p", str(pid), "--", "sleep", str(seconds)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("row", choices=sorted(ROWS))
    ap.add_argument("--events-off", action="store_true",
                    help="events rows: the same nginx with events and notes off (no broker)")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--modules", default=MODULES_DIR)
    ap.add_argument("--top", type=int, default=25)
    ap.add_argument("--callers", action="store_true")
    ap.add_argument("--keep", metavar="FILE", help="keep the perf data in FILE")
    ap.add_argument("--children", action="store_true",
                    help="also the functions by the samples under them (own and callees')")
    ap.add_argument("--callers-limit", type=float, default=3,
                    help="--callers: call chains of symbols with at least this share (%%)")
    ap.add_argument("--rules", type=int, default=300)
    ap.add_argument("--plain", action="store_true",
                    help="GET and body rows: the same binary as plain proxy_pass, to set beside")
    args = ap.parse_args()
    if args.plain and args.row.startswith(("ws", "events")):
        sys.exit("--plain: GET and body rows only")
    if shutil.which("perf") is None:
        sys.exit("perf is missing (Debian package linux-perf)")
    profile(args)


def profile(args):
    work = tempfile.mkdtemp(prefix="profile-bench-")
    started = []
    up = None
    ws = args.row.startswith("ws")
    events = args.row.startswith("events")
    try:
        if events:
            stand = events_bench.Stand(work).start()
            started.append(stand)
            v = stand.nginx("inspected", not args.events_off,
                             modules=os.path.abspath(args.modules))
            ng, port = v["ng"], v["wport"]
        elif ws:
            uport = free_port()
            ready = mp.Event()
            up = mp.Process(target=ws_bench.upstream_main, args=(uport, ready), daemon=True)
            up.start()
            ready.wait(10)
        else:
            responder, uport = start_responder(work, RATE_RESPONDER)
            started.append(responder)
        if not events:
            prefix = os.path.join(work, "inspected")
            port = free_port()
            if ws:
                http = ws_bench.HTTP + rules(args.rules)
                server = ws_bench.LOCATIONS
            else:
                http = (PROXY_HTTP + body_bench.RATE_HTTP
                        + ("" if args.plain else INSPECT + rules(args.rules)))
                server = PROXY_SERVER
            conf = make_conf(prefix, port, http=http, server=server, log_level="error",
                             values={"uport": uport})
            conf = conf.replace(MODULES_DIR + "/", os.path.abspath(args.modules) + "/")
            ng = Nginx(prefix, conf, port).start()
            started.append(ng)
        if ws:
            wait_port(uport)
        pid = worker_pid(ng.proc.pid)
        start_peak, start_rss = memory_kb(pid)
        data = os.path.join(work, "perf.data")

        if events:
            load = threading.Thread(target=events_bench.h2load_for,
                                    args=(port, ROWS[args.row], args.seconds + 2))
        elif ws:
            size = ROWS[args.row]
            load = threading.Thread(target=ws_bench.measure,
                                    args=(port, "/gate/bench", size, 4, args.seconds + 2, False,
                                          "inspect"))
        else:
            label, method, path, headers, body, ctype = ROWS[args.row]
            script = wrk_script(work, "row", method, body, ctype)
            load = threading.Thread(target=wrk, args=(port, path, BROWSER_HEADERS + headers,
                                                      args.seconds + 2, 32, 2, script))
        load.start()
        perf = record(pid, args.seconds, data)
        perf.wait()
        load.join()
        peak, rss = memory_kb(pid)
        if args.keep:
            shutil.copyfile(data, args.keep)

        report = ["perf", "report", "-i", data, "--no-children", "--stdio", "-g", "none",
                  "--percent-limit", "0.5", "--sort", "symbol"]
        out = subprocess.run(report, capture_output=True, text=True).stdout
        lines = [l for l in out.splitlines() if l.strip() and not l.startswith("#")]
        print("row %s, %s, modules %s" % (args.row, "the events bench's one rule" if events
                                            else "plain proxy_pass" if args.plain
                                            else "%d rules" % args.rules, args.modules))
        print("\n".join(lines[:args.top]))
        print("worker memory: peak %d kB (+%d kB under the load), %d kB after it (+%d kB)"
              % (peak, peak - start_peak, rss, rss - start_rss))
        if args.children:
            out = subprocess.run(["perf", "report", "-i", data, "--children", "--stdio",
                                  "-g", "none", "--percent-limit", "1", "--sort", "symbol"],
                                 capture_output=True, text=True).stdout
            lines = [l for l in out.splitlines() if l.strip() and not l.startswith("#")]
            print("with callees:")
            print("\n".join(lines[:args.top]))
        if args.callers:
            out = subprocess.run(["perf", "report", "-i", data, "--no-children", "--stdio",
                                  "-G", "--percent-limit", str(args.callers_limit), "--sort", "symbol",
                                  "--max-stack", "12"],
                                 capture_output=True, text=True).stdout
            print(out[:20000])
    finally:
        for n in started:
            n.stop()
        shutil.rmtree(work, ignore_errors=True)
        if up is not None:
            up.terminate()


if __name__ == "__main__":
    main()
