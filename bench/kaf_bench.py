#!/usr/bin/env python3
"""API-firewall check requests per second: the generated application beside
a minimal ASGI application that validates the same requests with
validators built once at start; then what single large requests cost the
application's worker.

Both run under gunicorn with uvicorn workers (same worker count) on
127.0.0.1. A client with C concurrent connections sends engine-shaped check
requests (one per connection, read until the server closes) in alternating
rounds; the best round of each is compared and the ratio generated/minimal
printed. The request mix holds passing and refused requests in every zone.

The costs part runs the application alone with one worker and sends, one at
a time: 1,000 and 4,000 repeated keys of a style-form list in the query
(8 KB and 32 KB of URL), a 1 MB form body of keys 32 bracket levels deep
below an object that takes any members, and a 1 MB form body of plain
keys. For each it prints the worker's CPU time (user and system, from
/proc) and how far the worker's resident memory rose above where it stood,
and the ratio of the deep keys to the plain keys, all within one run.
--kaf names the directory of another build of the kaf module (build/py of
an older tree) to measure the application that one generates.

    .venv/bin/python bench/kaf_bench.py [--seconds S] [--clients C]
        [--workers W] [--rounds R] [--costs-only | --no-costs] [--kaf DIR]
"""
import argparse
import asyncio
import base64
import json
import os
import queue
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(HERE)


def arguments():
    ap = argparse.ArgumentParser()
    ap.add_argument("--seconds", type=float, default=3.0)
    ap.add_argument("--clients", type=int, default=32)
    ap.add_argument("--workers", type=int, default=1)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--kaf", default=os.path.join(TOP, "build", "py"),
                    help="directory of the kaf build to generate with")
    only = ap.add_mutually_exclusive_group()
    only.add_argument("--costs-only", action="store_true")
    only.add_argument("--no-costs", action="store_true")
    return ap.parse_args()


ARGS = arguments()
sys.path[:0] = [os.path.abspath(ARGS.kaf),
                os.path.join(TOP, "services", "core"),
                os.path.join(TOP, "tests", "e2e")]

import kaf  # noqa: E402
from kwaf_harness import free_port, wait_port  # noqa: E402

HOST = "bench.example"
DOC = {
    "openapi": "3.0.3",
    "info": {"title": "Bench", "version": "1"},
    "paths": {
        "/items": {
            "get": {"parameters": [
                {"name": "limit", "in": "query",
                 "schema": {"type": "integer", "maximum": 50}},
                {"name": "X-Tenant", "in": "header", "required": True,
                 "schema": {"type": "string", "pattern": "^[a-z]+$"}},
            ]},
            "post": {"requestBody": {"required": True, "content": {
                "application/json": {"schema": {
                    "type": "object", "required": ["name"],
                    "properties": {"name": {"type": "string"},
                                   "price": {"type": "number",
                                             "minimum": 0}}}}}}},
        },
        "/items/{itemId}": {
            "get": {"parameters": [
                {"name": "itemId", "in": "path", "required": True,
                 "schema": {"type": "integer"}},
            ]},
        },
        "/bulk": {
            "get": {"parameters": [
                {"name": "plain", "in": "query", "schema": {
                    "type": "array", "items": {"type": "string"}}},
            ]},
            "post": {"requestBody": {"content": {
                "application/x-www-form-urlencoded": {"schema": {
                    "type": "object",
                    "properties": {"meta": {"type": "object"}}}}}}},
        },
    },
}

# The minimal application: the same checks with prebuilt validators.
MINIMAL = r'''
import json
from urllib.parse import parse_qsl
from openapi_schema_validator import OAS31Validator, oas31_format_checker

def _v(schema):
    return OAS31Validator(schema, format_checker=oas31_format_checker)

ARGS = _v({"type": "object", "properties": {"limit": {"type": "integer", "maximum": 50}}})
HDRS = _v({"type": "object", "required": ["x-tenant"],
           "properties": {"x-tenant": {"type": "string", "pattern": "^[a-z]+$"}}})
BODY = _v({"type": "object", "required": ["name"],
           "properties": {"name": {"type": "string"},
                          "price": {"type": "number", "minimum": 0}}})
ITEM = _v({"type": "integer"})
PREFIX = "/%s"


def _int(v):
    try:
        return int(v)
    except ValueError:
        return v


async def app(scope, receive, send):
    body = b""
    while True:
        m = await receive()
        body += m.get("body", b"")
        if not m.get("more_body"):
            break
    headers = {k.decode("latin-1"): v.decode("latin-1")
               for k, v in scope["headers"]}
    rid = headers.get("x-kwaf-oa-request-id", "None")
    path = scope["path"][len(PREFIX):]
    method = scope["method"]
    err = None
    status = 200
    if path == "/items" and method == "GET":
        q = {k: _int(v) for k, v in parse_qsl(scope["query_string"].decode())}
        err = next(ARGS.iter_errors(q), None) or next(HDRS.iter_errors(headers), None)
    elif path == "/items" and method == "POST":
        try:
            doc = json.loads(body)
        except ValueError:
            doc = None
        err = next(BODY.iter_errors(doc), None)
    elif path.startswith("/items/") and method == "GET":
        err = next(ITEM.iter_errors(_int(path[7:])), None)
    else:
        status = 405
    if err is not None:
        status = 422
    out = (json.dumps({"zones": [{"name": "X", "value": err.message}]})
           if err is not None else "null").encode()
    await send({"type": "http.response.start", "status": status,
                "headers": [(b"content-type", b"application/json"),
                            (b"x-kwaf-oa-request-id", rid.encode("latin-1")),
                            (b"connection", b"close")]})
    await send({"type": "http.response.body", "body": out})
'''


def check_request(digest, method, uri, headers=(), body=b""):
    """A check request as the engine writes it."""
    lines = ["%s /%s%s HTTP/1.1" % (method, digest, uri), "Host: " + HOST]
    lines += ["%s: %s" % h for h in headers]
    if body:
        lines.append("Content-Length: %d" % len(body))
    lines.append("x-kwaf-oa-request-id: 1234")
    return ("\r\n".join(lines) + "\r\n\r\n").encode() + body


def requests(digest):
    def req(*a):
        return check_request(digest, *a)
    t = [("X-Tenant", "acme"), ("User-Agent", "bench/1"),
         ("Accept", "*/*")]
    js = [("Content-Type", "application/json")]
    return [
        req("GET", "/items?limit=5", t),
        req("GET", "/items?limit=500", t),
        req("GET", "/items?limit=5", [("X-Tenant", "ACME")]),
        req("GET", "/items/42"),
        req("GET", "/items/abc"),
        req("POST", "/items", js, b'{"name": "pen", "price": 2}'),
        req("POST", "/items", js, b'{"name": 1, "price": -2}'),
    ]


async def one(port, raw):
    r, w = await asyncio.open_connection("127.0.0.1", port)
    w.write(raw)
    await w.drain()
    data = await r.read()
    w.close()
    return data[9:12]


async def drive(port, reqs, seconds, clients):
    done = 0
    bad = 0
    stop_at = time.monotonic() + seconds

    async def worker(i):
        nonlocal done, bad
        k = i
        while time.monotonic() < stop_at:
            st = await one(port, reqs[k % len(reqs)])
            k += 1
            done += 1
            if st not in (b"200", b"422"):
                bad += 1

    t0 = time.monotonic()
    await asyncio.gather(*[worker(i) for i in range(clients)])
    return done / (time.monotonic() - t0), bad


def serve(workdir, module, workers, timeout=30):
    port = free_port()
    proc = subprocess.Popen(
        [sys.executable, "-m", "gunicorn", "-k",
         "uvicorn.workers.UvicornWorker", "-w", str(workers), "-b",
         "127.0.0.1:%d" % port, "--timeout", str(timeout), "--chdir",
         workdir, module + ":app"],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(port, timeout=30, proc=proc)
    return proc, port


def filled(make, size):
    """Keys make(i) joined by "&" until the text holds `size` bytes."""
    out = []
    n = 0
    i = 0
    while n < size:
        k = make(i)
        out.append(k)
        n += len(k) + 1
        i += 1
    return "&".join(out), i


def cost_requests(digest):
    form = [("Content-Type", "application/x-www-form-urlencoded")]
    deep, ndeep = filled(lambda i: "meta[k%d]" % i + "[k]" * 31 + "=v",
                         1 << 20)
    plain, nplain = filled(lambda i: "k%d=v" % i, 1 << 20)

    def req(*a):
        return check_request(digest, *a)
    return [
        ("1,000 repeated query keys",
         req("GET", "/bulk?" + "&".join(["plain=v"] * 1000))),
        ("4,000 repeated query keys",
         req("GET", "/bulk?" + "&".join(["plain=v"] * 4000))),
        ("1 MB of 32-level keys (%d)" % ndeep,
         req("POST", "/bulk", form, deep.encode())),
        ("1 MB of plain keys (%d)" % nplain,
         req("POST", "/bulk", form, plain.encode())),
    ]


def worker_of(master):
    """The pid of the one worker gunicorn's master started."""
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        for p in os.listdir("/proc"):
            if not p.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % p) as f:
                    stat = f.read()
            except OSError:
                continue
            if int(stat.rsplit(")", 1)[1].split()[1]) == master:
                return int(p)
        time.sleep(0.1)
    sys.exit("no worker of gunicorn %d" % master)


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def memory_kb(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


def costs(d, digest):
    proc, port = serve(d, "api", 1, timeout=900)
    try:
        pid = worker_of(proc.pid)
        # the worker's first request builds what every later one finds
        asyncio.run(one(port, check_request(digest, "GET", "/bulk?plain=v")))
        got = {}
        for name, raw in cost_requests(digest):
            with open("/proc/%d/clear_refs" % pid, "w") as f:
                f.write("5")
            rss = memory_kb(pid, "VmRSS")
            cpu = cpu_seconds(pid)
            status = asyncio.run(one(port, raw)).decode() or "none"
            cpu = cpu_seconds(pid) - cpu
            peak = (memory_kb(pid, "VmHWM") - rss) / 1024
            got[name.split(" (")[0]] = (cpu, peak)
            print("worker time %-36s %8.3f s  memory +%6.1f MB  reply %s"
                  % (name, cpu, peak, status))
        deep = got["1 MB of 32-level keys"]
        plain = got["1 MB of plain keys"]
        print("32-level keys / plain keys, 1 MB each: time %.2f, memory %.2f"
              % (deep[0] / max(plain[0], 1e-9), deep[1] / max(plain[1], 1e-9)))
    finally:
        proc.terminate()
        proc.wait(10)


def main():
    a = ARGS
    with tempfile.TemporaryDirectory() as d:
        oa = os.path.join(d, "oa.json")
        with open(oa, "w") as f:
            json.dump({"schemas": [{"schema_name": HOST, "schema":
                                    base64.b64encode(json.dumps(DOC).encode())
                                    .decode()}]}, f)
        kaf.system_service_cmd = lambda *x: 1
        kaf.api_generator(False, d, oa, os.path.join(d, "api.py"),
                          os.path.join(d, "schemas.json"), None,
                          queue.Queue())
        digest = kaf.get_md5(HOST, None, None)
        print("kaf build: %s" % os.path.dirname(os.path.abspath(
            kaf.__file__)))
        if not a.no_costs:
            costs(d, digest)
        if a.costs_only:
            return
        with open(os.path.join(d, "minimal.py"), "w") as f:
            f.write(MINIMAL % digest)
        reqs = requests(digest)
        procs = []
        try:
            gen, gport = serve(d, "api", a.workers)
            procs.append(gen)
            mini, mport = serve(d, "minimal", a.workers)
            procs.append(mini)
            best = {"generated": 0.0, "minimal": 0.0}
            for r in range(a.rounds):
                for name, port in (("generated", gport), ("minimal", mport)):
                    rate, bad = asyncio.run(drive(port, reqs, a.seconds,
                                                  a.clients))
                    if bad:
                        sys.exit("%s: %d replies neither 200 nor 422"
                                 % (name, bad))
                    best[name] = max(best[name], rate)
                    print("round %d %-9s %8.0f req/s" % (r + 1, name, rate))
        finally:
            for p in procs:
                p.terminate()
                p.wait(10)
    print("generated app: %.0f req/s" % best["generated"])
    print("minimal app (prebuilt validators): %.0f req/s" % best["minimal"])
    print("ratio generated/minimal: %.3f" % (best["generated"]
                                             / best["minimal"]))


if __name__ == "__main__":
    main()
