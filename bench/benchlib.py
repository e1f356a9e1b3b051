"""What the bench scripts share: the end-to-end harness on the path, nginx
started in a temporary prefix, a module-free nginx that answers 200 at once,
keep-alive load from threads, and the body-size scaling run."""
import http.client
import os
import sys
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))

from kwaf_harness import Nginx, free_port, make_conf  # noqa: E402

RESPONDER = """
    access_log off;
    client_max_body_size 64m;
    server {
        listen 127.0.0.1:{{uport}};
        location / { return 200 "ok"; }
    }
"""


def start_nginx(tmp, name, http, server):
    prefix = os.path.join(tmp, name)
    port = free_port()
    ng = Nginx(prefix, make_conf(prefix, port, http=http, server=server, log_level="error"),
               port)
    ng.start()
    return ng


def start_responder(tmp):
    """The module-free upstream answering 200 "ok": (its Nginx, its port)."""
    uport = free_port()
    prefix = os.path.join(tmp, "up")
    ng = Nginx(prefix, make_conf(prefix, free_port(), modules=(), http=RESPONDER,
                                 log_level="error", values={"uport": uport}), uport).start()
    return ng, uport


def keepalive_rate(port, total, clients, request, ok, timeout):
    """total requests over `clients` keep-alive connections; returns per second.

    request(k, i) gives client k's i-th request as (method, path, body,
    headers); a status outside `ok` fails the run."""
    per = total // clients
    errors = []

    def run(k):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        try:
            for i in range(per):
                method, path, body, headers = request(k, i)
                c.request(method, path, body=body, headers=headers)
                r = c.getresponse()
                r.read()
                if r.status not in ok:
                    errors.append(r.status)
                if r.getheader("connection", "").lower() == "close":
                    c.close()
                    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
        finally:
            c.close()

    threads = [threading.Thread(target=run, args=(k,)) for k in range(clients)]
    t0 = time.monotonic()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    took = time.monotonic() - t0
    if errors:
        raise RuntimeError("unexpected statuses: %s" % sorted(set(errors)))
    return per * clients / took


def post_time(port, ctype, body):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
    t0 = time.perf_counter()
    conn.request("POST", "/", body=body, headers={"Content-Type": ctype})
    resp = conn.getresponse()
    resp.read()
    dt = time.perf_counter() - t0
    conn.close()
    if resp.status != 200:
        raise SystemExit("unexpected status %d" % resp.status)
    return dt


def best(port, ctype, body, rounds):
    return min(post_time(port, ctype, body) for _ in range(rounds))


def size_scaling(tmp, size, rounds, http, variants, shapes, width, against):
    """Two nginx proxies to the responder, the baseline variants[0] and the
    measured variants[1] ((name, extra http text) each); per shape
    (label, make(size) -> (content type, body)) prints the measured best
    time at N and 4N bytes, their ratio and the measured against the
    baseline at 4N."""
    servers = []
    try:
        up, uport = start_responder(tmp)
        servers.append(up)
        ports = {}
        for name, extra in variants:
            port = free_port()
            prefix = os.path.join(tmp, name)
            server = "location / { proxy_pass http://127.0.0.1:%d; }" % uport
            servers.append(Nginx(prefix, make_conf(prefix, port, http=http + extra,
                                                   server=server, log_level="error"),
                                 port).start())
            ports[name] = port
        base, measured = ports[variants[0][0]], ports[variants[1][0]]

        print(("%-" + str(width) + "s %10s %10s %7s   %s")
              % ("shape", "N s", "4N s", "4N/N", against))
        for label, make in shapes:
            ctype, small = make(size)
            _, large = make(4 * size)
            t_small = best(measured, ctype, small, rounds)
            t_large = best(measured, ctype, large, rounds)
            t_base = best(base, ctype, large, rounds)
            print(("%-" + str(width) + "s %10.4f %10.4f %7.2f   %.2f")
                  % (label, t_small, t_large, t_large / t_small, t_large / t_base))
    finally:
        for s in servers:
            s.stop()
