"""What the bench scripts share: the end-to-end harness on the path, nginx
started in a temporary prefix (every bench starts its nginx as this module's
`Nginx`, which stops the bench when the configuration logs a refused rule),
a module-free nginx that answers 200 at once, keep-alive load from threads,
and the body-size scaling run."""
import http.client
import os
import random
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))

import kwaf_harness  # noqa: E402
from kwaf_harness import MODULES_DIR, free_port, make_conf  # noqa: E402

# What the engine logs for a rule of the configuration that it does not
# apply (an id out of range, a line it cannot parse).
REFUSED_RULE = re.compile(r"Kestrova WAF: (RL -?\d+ will not be applied|"
                          r"an error occurred while parsing rules)")


class Nginx(kwaf_harness.Nginx):
    """The harness's nginx for a bench: a configuration that logs a refused
    rule stops the bench, which would otherwise measure less than it says."""

    def start(self, timeout=10.0):
        super().start(timeout)
        refused = [line for line in self.read_log().splitlines() if REFUSED_RULE.search(line)]
        if refused:
            self.stop()
            raise SystemExit("%s: the configuration has a refused rule:\n%s"
                             % (self.conf_path, "\n".join(refused[:5])))
        return self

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


def start_responder(tmp, http=None):
    """The module-free upstream answering 200 "ok": (its Nginx, its port)."""
    uport = free_port()
    prefix = os.path.join(tmp, "up")
    ng = Nginx(prefix, make_conf(prefix, free_port(), modules=(), http=http or RESPONDER,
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


# ---- request rates beside plain proxy_pass, ours and ModSecurity's ----------

RATE_RESPONDER = """
    access_log off;
    keepalive_requests 1000000;
    server {
        listen 127.0.0.1:{{uport}};
        location / { return 200 "ok"; }
    }
"""

PROXY_HTTP = """
    access_log off;
    keepalive_requests 1000000;
    upstream up {
        server 127.0.0.1:{{uport}};
        keepalive 32;
    }
"""

PROXY_SERVER = """
    location / {
        proxy_http_version 1.1;
        proxy_set_header Connection "";
        proxy_pass http://up;
    }
"""

INSPECT = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
"""

WORDS = ["select", "union", "script", "alert", "onerror", "passwd", "eval", "exec",
         "insert", "drop", "sleep", "benchmark", "iframe", "cmd", "shell", "document",
         "cookie", "window", "concat", "char", "load_file", "outfile", "xp_", "waitfor"]

RULE_ZONES = ["URL|ARGS", "ARGS|BODY", "ARGS|HEADERS", "URL|ARGS|HEADERS|BODY", "HEADERS|BODY"]


def rules(n, regex_every=4, seed=7, zones=RULE_ZONES):
    """n signature rules with ids from 50000, spread over the zones; every
    regex_every-th one is a regular expression (0: none). No clean request
    of the benchmarks hits one, so every rule is tried on every value."""
    rnd = random.Random(seed)
    out = []
    for i in range(n):
        a, b = rnd.sample(WORDS, 2)
        tag = rnd.choice(["$SQL", "$XSS", "$RFI", "$EVADE", "$TRAVERSAL"])
        zone = zones[i % len(zones)]
        if regex_every and i % regex_every == regex_every - 1:
            pattern = '"PX:%s\\s*[(=]\\s*%s%d"' % (a, b, i)
        else:
            pattern = '"P:%s %s%d"' % (a, b, i)
        out.append('kwaf_rl "ID:%d" "SC:%s:%d" %s "Z:%s";' % (50000 + i, tag, rnd.choice([2, 4, 8]),
                                                              pattern, zone))
    return "\n".join(out)


def wrk(port, path, headers, seconds, connections, threads, script=None):
    """Requests per second of one wrk run; a non-2xx answer or a socket
    error fails it. `script`: a wrk Lua file (the request's method and body)."""
    cmd = ["wrk", "-t", str(threads), "-c", str(connections), "-d", "%ds" % seconds,
           "--timeout", "30s"]
    for k, v in headers:
        cmd += ["-H", "%s: %s" % (k, v)]
    if script:
        cmd += ["-s", script]
    cmd.append("http://127.0.0.1:%d%s" % (port, path))
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=seconds + 60).stdout
    m = re.search(r"Requests/sec:\s+([\d.]+)", out)
    if m is None or "Non-2xx" in out or "Socket errors" in out:
        raise RuntimeError("wrk run failed or got errors:\n" + out)
    return float(m.group(1))


# Debian's nginx runs the comparison peer: ModSecurity 3 with the core rule
# set, each figure a ratio to the same binary's plain proxy_pass
DEBIAN_NGINX = "/usr/sbin/nginx"
MODSEC_MODULE = "/usr/lib/nginx/modules/ngx_http_modsecurity_module.so"
CRS_SETUP = "/etc/modsecurity/crs/crs-setup.conf"
CRS_RULES = "/usr/share/modsecurity-crs/rules/*.conf"
UNICODE_MAP = "/etc/nginx/unicode.mapping"

# blocking mode, bodies parsed (JSON by its processor), no audit or status
# traffic; the rest as Debian's recommended settings
MODSEC_RULES = """
SecRuleEngine On
SecRequestBodyAccess On
SecRule REQUEST_HEADERS:Content-Type "^application/json" \\
    "id:'200001',phase:1,t:none,t:lowercase,pass,nolog,ctl:requestBodyProcessor=JSON"
SecRequestBodyLimit 13107200
SecRequestBodyNoFilesLimit 131072
SecRequestBodyLimitAction Reject
SecRequestBodyJsonDepthLimit 512
SecArgumentsLimit 1000
SecRule REQBODY_ERROR "!@eq 0" \\
    "id:'200002',phase:2,t:none,log,deny,status:400,msg:'Failed to parse request body.'"
SecPcreMatchLimit 1000
SecPcreMatchLimitRecursion 1000
SecResponseBodyAccess Off
SecTmpDir {tmp}
SecDataDir {tmp}
SecAuditEngine Off
SecArgumentSeparator &
SecCookieFormat 0
SecUnicodeMapFile {unicode} 20127
SecStatusEngine Off
Include {crs_setup}
Include {crs_rules}
"""


class DebianNginx(Nginx):
    """Debian's nginx binary in a prefix of its own (error log there too)."""

    def _cmd(self, *extra):
        return [DEBIAN_NGINX, "-e", self.error_log, "-p", self.prefix + "/",
                "-c", self.conf_path] + list(extra)


def modsec_available():
    return all(os.path.exists(p) for p in (DEBIAN_NGINX, MODSEC_MODULE, CRS_SETUP, UNICODE_MAP))


def wrk_script(work, name, method, body, content_type):
    """A wrk Lua file sending `body` with `method` (None: a plain GET)."""
    if method is None:
        return None
    data = os.path.join(work, name + ".body")
    with open(data, "wb") as f:
        f.write(body)
    script = os.path.join(work, name + ".lua")
    with open(script, "w") as f:
        f.write('wrk.method = "%s"\n' % method)
        f.write('local f = io.open("%s", "rb")\nwrk.body = f:read("*a")\nf:close()\n' % data)
        f.write('wrk.headers["Content-Type"] = "%s"\n' % content_type)
    return script


# every request names a host and says what it accepts, as browsers do (the
# core rule set scores requests by a numeric Host or a missing Accept)
BROWSER_HEADERS = [("Host", "bench.example"), ("Accept", "*/*"),
                   ("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) bench")]


class RateBench:
    """Proxies in front of one module-free responder, all on loopback, one
    worker each: the built nginx as plain proxy_pass, with inspection and
    the generated rules, and with inspection and no rules; Debian's nginx
    as plain proxy_pass and with ModSecurity 3 + the core rule set (when
    installed). `measure` drives each with wrk, best of rounds."""

    def __init__(self, work, inspected_http, modsec=True, http_extra="", main="", before=None,
                 pin=""):
        self.work = work
        self.inspected_http = inspected_http
        self.modsec = modsec and modsec_available()
        self.modsec_left_out = not modsec
        self.http_extra = http_extra
        self.main = pin + main
        self.pin = pin
        self.before = before
        self.started = []
        self.ports = {}

    def start(self):
        up, uport = start_responder(self.work, RATE_RESPONDER)
        self.started.append(up)
        ours = [("plain", ""), ("inspected", INSPECT + self.inspected_http), ("no rules", INSPECT)]
        if self.before:
            ours.append(("before", INSPECT + self.inspected_http))
        for name, extra in ours:
            prefix = os.path.join(self.work, name.replace(" ", "-"))
            port = free_port()
            conf = make_conf(prefix, port, http=PROXY_HTTP + self.http_extra + extra,
                             server=PROXY_SERVER, log_level="error", main=self.main,
                             values={"uport": uport})
            if name == "before":
                conf = conf.replace(MODULES_DIR + "/", os.path.abspath(self.before) + "/")
            ng = Nginx(prefix, conf, port)
            self.started.append(ng.start())
            self.ports[name] = port
        if self.modsec:
            for name, on in (("debian plain", False), ("modsecurity", True)):
                prefix = os.path.join(self.work, name.replace(" ", "-"))
                tmp = os.path.join(prefix, "modsec-tmp")
                os.makedirs(tmp, exist_ok=True)
                os.chmod(tmp, 0o1777)
                extra = ""
                if on:
                    rules_file = os.path.join(prefix, "modsec.conf")
                    with open(rules_file, "w") as f:
                        f.write(MODSEC_RULES.format(tmp=tmp, unicode=UNICODE_MAP, crs_setup=CRS_SETUP,
                                                    crs_rules=CRS_RULES))
                    extra = "modsecurity on;\nmodsecurity_rules_file %s;\n" % rules_file
                port = free_port()
                ng = DebianNginx(prefix, make_conf(prefix, port, modules=(),
                                                   main=self.pin + "load_module %s;" % MODSEC_MODULE,
                                                   http=PROXY_HTTP + self.http_extra + extra,
                                                   server=PROXY_SERVER, log_level="error",
                                                   values={"uport": uport}), port)
                self.started.append(ng.start())
                self.ports[name] = port
        return self

    def stop(self):
        for n in self.started:
            n.stop()

    def measure(self, cases, seconds, rounds, connections, threads):
        """cases: (label, method or None, path, headers, body, content type).
        Returns [(label, {server name: best requests per second})]."""
        results = []
        for n, (label, method, path, headers, body, ctype) in enumerate(cases):
            script = wrk_script(self.work, "case%d" % n, method, body, ctype)
            headers = BROWSER_HEADERS + list(headers)
            names = list(self.ports)
            for name in names:      # warm-up
                wrk(self.ports[name], path, headers, 1, connections, threads, script)
            best = {name: 0.0 for name in names}
            for rnd in range(rounds):
                # rotate who goes first, so drift in the machine's load does
                # not always favour the same server
                k = rnd % len(names)
                for name in names[k:] + names[:k]:
                    rate = wrk(self.ports[name], path, headers, seconds, connections, threads,
                               script)
                    best[name] = max(best[name], rate)
            results.append((label, best))
        return results

    def report(self, results, title):
        print(title)
        head = "%-28s %10s %10s %7s %12s" % ("request", "plain r/s", "ours r/s", "ours",
                                             "(no rules)")
        if self.before:
            head += " %8s" % "before"
        if self.modsec:
            head += " | %12s %10s %9s" % ("debian r/s", "modsec r/s", "modsec")
        print(head)
        for label, best in results:
            plain = best["plain"]
            line = "%-28s %10.0f %10.0f %7.3f %12.3f" % (label, plain, best["inspected"],
                                                         best["inspected"] / plain,
                                                         best["no rules"] / plain)
            if self.before:
                line += " %8.3f" % (best["before"] / plain)
            if self.modsec:
                dplain = best["debian plain"]
                line += " | %12.0f %10.0f %9.4f" % (dplain, best["modsecurity"],
                                                    best["modsecurity"] / dplain)
            print(line)
        if not self.modsec and not self.modsec_left_out:
            print("(no ModSecurity column: Debian's libnginx-mod-http-modsecurity and "
                  "modsecurity-crs are not installed)")


def rate_args(ap):
    """The options of the rate benchmarks."""
    ap.add_argument("--rules", type=int, default=300)
    ap.add_argument("--regex-every", type=int, default=4,
                    help="every Nth rule is a regular expression (0: none)")
    ap.add_argument("--seconds", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--connections", type=int, default=32)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--no-modsecurity", action="store_true",
                    help="leave out Debian's nginx and its ModSecurity column")
    ap.add_argument("--pcre-jit", action="store_true",
                    help="\"pcre_jit on\" in our nginx (rule expressions JIT-compiled)")
    ap.add_argument("--before", metavar="DIR",
                    help="also our inspection with the modules of DIR (another build), "
                         "in the column \"before\"")
    worker_cpu_arg(ap)


def worker_cpu_arg(ap):
    ap.add_argument("--worker-cpu", type=int, metavar="N",
                    help="run the measured nginx workers on CPU N alone and everything else "
                         "(load generator, upstream, broker) on the other CPUs, so that what "
                         "shares the machine does not take the measured worker's time")


def pin_worker_cpu(cpu):
    """With `cpu` set: moves this process (and so every child started from
    now on) off `cpu`, and returns the main-context line that puts an nginx's
    worker on it; without, returns ""."""
    if cpu is None:
        return ""
    others = os.sched_getaffinity(0) - {cpu}
    if not others:
        sys.exit("--worker-cpu needs another CPU for the rest of the bench")
    os.sched_setaffinity(0, others)
    return "worker_cpu_affinity %s;\n" % ("1" + "0" * cpu)


def run_rates(args, cases, what):
    """Starts a RateBench for the parsed rate_args, measures and prints."""
    if shutil.which("wrk") is None:
        sys.exit("wrk is missing (Debian package wrk)")
    work = tempfile.mkdtemp(prefix="rate-bench-")
    bench = RateBench(work, rules(args.rules, args.regex_every), not args.no_modsecurity,
                      http_extra=getattr(args, "http_extra", ""),
                      main="pcre_jit on;" if args.pcre_jit else "", before=args.before,
                      pin=pin_worker_cpu(args.worker_cpu))
    try:
        bench.start()
        results = bench.measure(cases, args.seconds, args.rounds, args.connections, args.threads)
        bench.report(results, "%s; %d signature rules (every %s a regex%s); wrk -t%d -c%d, "
                     "%d s x %d rounds (best round); ratios to plain proxy_pass on the same "
                     "binary" % (what, args.rules, args.regex_every or "none",
                                 ", pcre_jit on" if args.pcre_jit else "", args.threads,
                                 args.connections, args.seconds, args.rounds)
                     + ("; measured workers alone on CPU %d" % args.worker_cpu
                        if args.worker_cpu is not None else ""))
    finally:
        bench.stop()
        shutil.rmtree(work, ignore_errors=True)
