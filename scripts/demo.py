"""Brings up the whole inspection side on 127.0.0.1 and waits for Ctrl-C:

- nginx with the host stand-in and both gate modules: an inspected HTTP
  location (a small signature ruleset, the `infer` model server as its
  analyzer) in front of a demo HTTP upstream, a WebSocket location through
  kwaf_ws_proxy_pass to an echo server, and an HTTP/2 server whose calls go
  through kwaf_grpc_pass to a raw-bytes gRPC echo service;
- its local services: memcached (WebSocket fragment store), a RabbitMQ node
  with per-run credentials (security events), `infer` with a model trained
  at start by services/infer/train_model.py, and the API-firewall
  application kaf generates from a small OpenAPI document, under gunicorn.

Usage: .venv/bin/python scripts/demo.py [--port N] [--seconds S] [--dir DIR]

Every port is a free one unless --port fixes the HTTP one (a port that is
taken stops the demo before anything starts). The run directory (logs,
config, the RabbitMQ node, the run's own copy of the rules) is kept after
exit; its demo.json (mode 0600, it holds the broker password) lists what
runs where.
"""
import signal


class _Stop(SystemExit):
    """Ctrl-C or SIGTERM: stop what started, then exit 0.

    Not KeyboardInterrupt: CPython ends the process by SIGINT once a
    KeyboardInterrupt has left code run by exec() or eval() of a string
    (namedtuple and dataclass creation on import do that), even when the
    program caught it afterwards. A SystemExit, so that no `except
    Exception` swallows it and, before anything started, the script ends
    quietly with status 0."""


# Set by the first Ctrl-C or SIGTERM. The _Stop raised where the signal
# lands can be lost: in a __del__ or weakref callback that happens to run
# then, Python only prints it. The start-up looks here between its steps.
_stop_asked = False


def _on_stop(signum, frame):
    global _stop_asked
    _stop_asked = True
    # once: a second Ctrl-C while stopping must not cut the stop short
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, signal.SIG_IGN)
    raise _Stop()


def stop_if_asked():
    if _stop_asked:
        raise _Stop()


if __name__ == "__main__":
    # before the imports below: every moment of start-up is covered
    signal.signal(signal.SIGINT, _on_stop)
    signal.signal(signal.SIGTERM, _on_stop)

import argparse
import functools
import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
for _p in (os.path.join(TOP, "tests", "e2e"), os.path.join(TOP, "bench"),
           os.path.join(TOP, "build", "py"), os.path.join(TOP, "services", "core"),
           os.path.join(TOP, "services", "launcher"), os.path.join(TOP, "services", "infer")):
    if _p not in sys.path:
        sys.path.insert(0, _p)

from kwaf_harness import (DemoUpstream, Memcached, Nginx, RabbitMQ, free_port,  # noqa: E402
                          make_conf, wait_port)

# The virtual hosts the model is trained for: what curl and the clients
# below send as Host.
VHOSTS = ["127.0.0.1", "localhost"]

RULES_FILE = os.path.join(TOP, "scripts", "demo", "rules.conf")

# The API the API firewall checks requests of this host against.
SHOP = "shop.example.com"
SHOP_DOC = {
    "openapi": "3.0.3",
    "info": {"title": "Demo shop", "version": "1"},
    "paths": {
        "/items": {
            "get": {"parameters": [
                {"name": "limit", "in": "query", "schema": {"type": "integer", "maximum": 50}},
            ]},
            "post": {"requestBody": {"required": True, "content": {"application/json": {
                "schema": {"type": "object", "required": ["name"],
                           "properties": {"name": {"type": "string"},
                                          "price": {"type": "number", "minimum": 0}}}}}}},
        },
    },
}

DEMO_HTTP = """
    kwaf on;
    client_body_buffer_size 1m;
    large_client_header_buffers 8 64k;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    include {{rules}};

    # every request of a model host goes to the analyzer
    kwaf_zeq_score 0;
    kwaf_zeq_addr 127.0.0.1:{{inferport}};

    # requests of the shop host under /items are checked against its API
    kwaf_af_addr 127.0.0.1:{{kafport}};
    kwaf_openapi {{shop}} /items;

    kwaf_events on;
    kwaf_rmq_host 127.0.0.1;
    kwaf_rmq_port {{rmqport}};
    kwaf_rmq_user {{rmquser}};
    kwaf_rmq_password {{rmqpass}};

    kwaf_ws_hosts *;
    kwaf_ws_memcached 127.0.0.1:{{mcport}};

    server {
        listen 127.0.0.1:{{grpcport}} http2;
        location / {
            kwaf_grpc_pass grpc://127.0.0.1:{{grpcup}};
        }
    }
"""

DEMO_SERVER = """
        location / {
            proxy_pass {{upstream}};
        }

        location /ws/ {
            proxy_http_version 1.1;
            proxy_set_header Upgrade $http_upgrade;
            proxy_set_header Connection "upgrade";
            kwaf_ws_proxy_pass http://127.0.0.1:{{wsport}};
        }
"""

# a worker still holding a connection at exit closes it by force after this
DEMO_MAIN = "worker_shutdown_timeout 3s;"


class WsEcho:
    """WebSocket server on 127.0.0.1 that sends every message back."""

    def __init__(self):
        from websockets.sync.server import serve
        self.server = serve(self._handler, "127.0.0.1", 0, compression="deflate",
                            max_size=None, ping_interval=None)
        self.port = self.server.socket.getsockname()[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @staticmethod
    def _handler(ws):
        from websockets.exceptions import ConnectionClosed
        try:
            for msg in ws:
                ws.send(msg)
        except ConnectionClosed:
            pass

    def stop(self):
        self.server.shutdown()


def end_group(proc, timeout=10.0):
    """Stops what is left of the process group led by `proc` and waits until
    none of it runs (SIGTERM, then SIGKILL after `timeout`)."""
    end_pgroup(proc.pid, proc.poll, timeout)
    proc.wait()


def end_pgroup(pgid, reap, timeout=10.0):
    """end_group for group `pgid`, whose leader, a child of ours, `reap`
    collects once it has exited."""
    start = time.monotonic()
    try:
        while time.monotonic() - start < 2 * timeout:
            late = time.monotonic() - start > timeout
            os.killpg(pgid, signal.SIGKILL if late else signal.SIGTERM)
            reap()
            time.sleep(0.05)
        print("processes of group %d outlived SIGKILL" % pgid, file=sys.stderr)
    except ProcessLookupError:
        pass


def children():
    """Pids of this process's children (zombies too)."""
    found = []
    for task in os.listdir("/proc/self/task"):
        try:
            with open("/proc/self/task/%s/children" % task) as f:
                found += [int(pid) for pid in f.read().split()]
        except FileNotFoundError:  # a thread that has just ended
            pass
    return found


def reap(pid):
    """Collects child `pid` if it has exited."""
    try:
        os.waitpid(pid, os.WNOHANG)
    except ChildProcessError:
        pass


def stop_strays():
    """Stops the children no service object holds. A Ctrl-C inside
    subprocess.Popen, after the fork and before Popen returned, leaves one:
    it runs, but its object never got it. Every child here leads a session
    of its own, so its group goes with it."""
    for pid in children():
        end_pgroup(pid, functools.partial(reap, pid))


class ApiFirewall:
    """The API-firewall application that kaf generates from an OpenAPI
    document, under gunicorn (uvicorn workers) in a process group of its own."""

    def __init__(self, workdir, docs):
        self.workdir = os.path.join(workdir, "kaf")
        self.docs = docs
        self.port = free_port()
        self.log = os.path.join(self.workdir, "gunicorn.log")
        self.proc = None

    def start(self, timeout=60.0):
        import base64
        import queue
        import kaf
        os.makedirs(self.workdir, exist_ok=True)
        oa = os.path.join(self.workdir, "oa.json")
        with open(oa, "w") as f:
            json.dump({"schemas": [
                {"schema_name": host,
                 "schema": base64.b64encode(json.dumps(doc).encode()).decode("ascii")}
                for host, doc in self.docs.items()]}, f)
        # the demo runs the application itself: no system service to ask or restart
        saved = kaf.system_service_cmd
        kaf.system_service_cmd = lambda service, action, q_ec, q_log: 1
        try:
            kaf.api_generator(False, self.workdir, oa, os.path.join(self.workdir, "api.py"),
                              os.path.join(self.workdir, "schemas.json"), None, queue.Queue())
        finally:
            kaf.system_service_cmd = saved
        self._out = open(self.log, "wb")
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "gunicorn", "-k", "uvicorn.workers.UvicornWorker", "-w", "1",
             "-b", "127.0.0.1:%d" % self.port, "--chdir", self.workdir, "api:app"],
            stdout=self._out, stderr=subprocess.STDOUT, start_new_session=True)
        wait_port(self.port, timeout, self.proc)
        return self

    def stop(self):
        if self.proc is None:
            return
        end_group(self.proc)
        self._out.close()


class InferServer:
    """The model server in a process group of its own (this script with
    --infer-server): its log writer, its queue manager and the children it
    forks per connection all go with the group."""

    def __init__(self, workdir, model_dir, vhosts):
        self.workdir = workdir
        self.model_dir = model_dir
        self.vhosts = vhosts
        self.port = free_port()
        self.log = os.path.join(workdir, "infer.log")
        self.proc = None

    def start(self, timeout=60.0):
        self._out = open(os.path.join(self.workdir, "infer.out"), "w")
        cmd = [sys.executable, os.path.abspath(__file__), "--infer-server", self.model_dir,
               str(self.port), self.log] + self.vhosts
        self.proc = subprocess.Popen(cmd, stdout=self._out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        wait_port(self.port, timeout, self.proc)
        return self

    def stop(self, timeout=10.0):
        if self.proc is None:
            return
        # the leader first: it stops its log writer and manager in order
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                pass
        end_group(self.proc, timeout)
        self._out.close()


def run_infer_server(model_dir, port, log_file, vhosts):
    """Body of --infer-server: what the service launcher does for the
    server, on a port of our choice."""
    import multiprocessing
    import infer
    import launcher
    from core import q_log_processing
    from core import LOG_STOP
    ctx = multiprocessing.get_context("fork")
    sh = launcher.make_shared()
    writer = ctx.Process(target=q_log_processing, args=(log_file, sh.q_log), daemon=True)
    writer.start()
    server = None
    try:
        models_vh, rf, vect = launcher.load_models(model_dir, vhosts)
        if not models_vh:
            sys.exit("no model in %s for %s" % (model_dir, vhosts))
        # a process of its own, as the launcher runs it: this one already
        # talked to the manager, and the children the server forks per
        # connection must not share that manager connection
        server = ctx.Process(target=infer.infer_server_run, args=(
            sh.ns, "127.0.0.1", port, True, models_vh, rf, vect, list(vhosts), "", "", "", {},
            sh.q_mt, sh.q_ec, sh.q_log, False))
        server.start()
        server.join()
    except _Stop:
        pass
    finally:
        if server is not None and server.is_alive():
            server.terminate()
            server.join(5)
        # the writer keeps what was logged, then the manager goes
        try:
            sh.q_log.put(LOG_STOP)
            writer.join(5)
        except Exception:
            pass
        if writer.is_alive():
            writer.terminate()
        sh.shutdown()


class DemoError(Exception):
    """Something the user has to change before the demo can run."""


def port_free(port):
    """Whether nothing holds 127.0.0.1:port (as nginx binds it)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind(("127.0.0.1", port))
        except OSError:
            return False
    return True


def wait_own_nginx(ng, timeout=15.0):
    """Waits until the nginx just started is the one serving: its master
    writes its pid file once it holds its listening sockets. A port taken
    in the meantime makes it give up and exit instead."""
    pid_file = os.path.join(ng.prefix, "logs", "nginx.pid")
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if ng.proc.poll() is not None:
            break
        try:
            with open(pid_file) as f:
                if int(f.read().strip() or 0) == ng.proc.pid:
                    return
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    bind = [l for l in ng.read_log().splitlines() if "bind()" in l]
    raise DemoError("nginx could not take port %d on 127.0.0.1%s" % (
        ng.port, (": " + bind[-1]) if bind else ""))


def reload_command(prefix):
    """The shell command that makes the demo's nginx read its config again."""
    return "kill -HUP $(cat %s)" % shlex.quote(os.path.join(prefix, "logs", "nginx.pid"))


def commands(info):
    """Ready-to-paste commands for a shell, keyed by what they show."""
    py = shlex.quote(sys.executable)
    http = "http://127.0.0.1:%d" % info["http_port"]
    # double quotes inside, so each fits in single quotes for the shell
    ws = ('from websockets.sync.client import connect; '
          'c = connect("ws://127.0.0.1:%d/ws/echo"); c.send("hello through the gate"); '
          'print(c.recv()); c.close()' % info["http_port"])
    grpc_call = ('import grpc; ch = grpc.insecure_channel("127.0.0.1:%d"); '
                 'print(ch.unary_unary("/test.Echo/Unary")(b"hello", timeout=5))'
                 % info["grpc_port"])
    # a message that rule 50000 matches: the gate closes the connection
    ws_block = ('from websockets.sync.client import connect; '
                'c = connect("ws://127.0.0.1:%d/ws/echo"); c.send("1 union select 2"); '
                'exec("try: c.recv(timeout=5)\\nexcept Exception: '
                'print(\\"closed by the gate:\\", c.close_code, c.close_reason)")'
                % info["http_port"])
    # the same text as field 1 of a protocol-buffers message
    grpc_block = ('import grpc; ch = grpc.insecure_channel("127.0.0.1:%d"); '
                  'f = ch.unary_unary("/test.Echo/Unary").future(b"\\n\\x0eunion select 1"); '
                  'e = f.exception(); print(e.code(), e.details()) if e else print(f.result())'
                  % info["grpc_port"])
    events = ('import json, pika; s = json.load(open(%s)); '
              'c = pika.BlockingConnection(pika.ConnectionParameters("127.0.0.1", s["rmq_port"], '
              '"/", pika.PlainCredentials(s["rmq_user"], s["rmq_password"]))); '
              'm = c.channel().basic_get("api", auto_ack=True); print(m[2])'
              % json.dumps(info["state"]))
    return [
        # the demo model learnt from a few dozen strings: curl's default
        # "Accept: */*" looks like an attack to it
        ("passes (200 from the upstream; the model checks it too)",
         "curl -i -H 'Accept: text/html' '%s/products/42?page=2'" % http),
        ("blocked (403, rule 50000)",
         "curl -i '%s/search?q=1%%20union%%20select%%20password'" % http),
        ("blocked (403, rule 50002)",
         "curl -i '%s/download?file=../../etc/passwd'" % http),
        ("blocked by the model (403, no rule matches)",
         "curl -i -H 'Accept: text/html' '%s/search?id=1%%27%%20OR%%20%%271%%27%%3D%%271%%27%%20--'"
         % http),
        ("API firewall: passes (the request fits the shop's API)",
         "curl -i -H 'Accept: text/html' -H 'Host: %s' '%s/items?limit=5'" % (SHOP, http)),
        ("API firewall: blocked (403, limit above the API's maximum 50)",
         "curl -i -H 'Accept: text/html' -H 'Host: %s' '%s/items?limit=500'" % (SHOP, http)),
        ("WebSocket echo through kwaf_ws_proxy_pass", "%s -c %s" % (py, shlex.quote(ws))),
        ("WebSocket message with an attack (the gate closes with 1008)",
         "%s -c %s" % (py, shlex.quote(ws_block))),
        ("gRPC unary call through kwaf_grpc_pass", "%s -c %s" % (py, shlex.quote(grpc_call))),
        ("gRPC call carrying an attack (403: PERMISSION_DENIED)",
         "%s -c %s" % (py, shlex.quote(grpc_block))),
        ("one security event from the \"api\" queue", "%s -c %s" % (py, shlex.quote(events))),
    ]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0, help="HTTP listen port (default: a free one)")
    ap.add_argument("--seconds", type=float, default=0, help="stop after this long (0: on Ctrl-C)")
    ap.add_argument("--dir", default="", help="run directory (default: a new one under /tmp)")
    ap.add_argument("--infer-server", nargs="+", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.infer_server:
        model_dir, port, log_file, *vhosts = args.infer_server
        run_infer_server(model_dir, int(port), log_file, vhosts)
        return

    # a port of the user's choice that is taken: said before anything starts
    if args.port and not port_free(args.port):
        print("demo: port %d on 127.0.0.1 is already in use; choose another one with "
              "--port, or leave --port out to get a free one" % args.port, file=sys.stderr)
        sys.exit(2)

    if args.dir:
        os.makedirs(args.dir, mode=0o700, exist_ok=True)
        workdir = os.path.abspath(args.dir)
    else:
        workdir = tempfile.mkdtemp(prefix="kwaf-demo-")
    # the broker's files and nginx's config hold the per-run password
    for sub in ("rabbitmq", "nginx"):
        os.makedirs(os.path.join(workdir, sub), mode=0o700, exist_ok=True)
    started = []
    failed = None

    def start(what, obj):
        print("starting %s ..." % what, flush=True)
        started.append(obj)
        obj = obj.start() or obj
        stop_if_asked()
        return obj

    try:
        import train_model
        from grpc_upstream import EchoUpstream

        up = start("the demo HTTP upstream", DemoUpstream())
        ws = WsEcho()
        started.append(ws)
        grpc_up = start("the gRPC echo upstream", EchoUpstream())
        mc = start("memcached", Memcached())
        rmq = start("RabbitMQ (takes a few seconds)", RabbitMQ(os.path.join(workdir, "rabbitmq")))
        print("training the model ...", flush=True)
        model_dir = os.path.join(workdir, "models")
        train_model.train(model_dir, VHOSTS)
        stop_if_asked()
        inf = start("infer", InferServer(workdir, model_dir, VHOSTS))
        af = start("the API firewall (kaf application under gunicorn)",
                   ApiFirewall(workdir, {SHOP: SHOP_DOC}))

        port = args.port or free_port()
        grpc_port = free_port()
        prefix = os.path.join(workdir, "nginx")
        # the run's own copy of the rules, to edit and reload (an existing
        # copy in a reused run directory keeps its edits)
        rules = os.path.join(workdir, "rules.conf")
        if not os.path.exists(rules):
            shutil.copyfile(RULES_FILE, rules)
        values = {"upstream": up.url, "wsport": ws.port, "grpcport": grpc_port,
                  "grpcup": grpc_up.port, "mcport": mc.port, "inferport": inf.port,
                  "rmqport": rmq.port, "rmquser": rmq.user, "rmqpass": rmq.password,
                  "rules": rules, "kafport": af.port, "shop": SHOP}
        conf = make_conf(prefix, port, http=DEMO_HTTP, server=DEMO_SERVER, main=DEMO_MAIN,
                         values=values)
        ng = Nginx(prefix, conf, port)
        # the config carries the broker password
        os.chmod(ng.conf_path, 0o600)
        start("nginx", ng)
        wait_own_nginx(ng)
        wait_port(grpc_port)
        stop_if_asked()

        state = os.path.join(workdir, "demo.json")
        info = {
            "dir": workdir, "state": state, "http_port": port, "grpc_port": grpc_port,
            "upstream": up.url, "ws_upstream_port": ws.port, "grpc_upstream_port": grpc_up.port,
            "memcached_port": mc.port, "infer_port": inf.port, "rmq_port": rmq.port,
            "rmq_user": rmq.user, "rmq_password": rmq.password,
            "nginx_conf": ng.conf_path, "error_log": ng.error_log, "access_log": ng.access_log,
            "infer_log": inf.log, "rules": rules, "kaf_port": af.port, "kaf_log": af.log,
            "shop_host": SHOP,
            "epmd_port": rmq.epmd_port,
            "pids": {"nginx": ng.proc.pid, "memcached": mc.proc.pid, "rabbitmq": rmq.proc.pid,
                     "infer": inf.proc.pid, "kaf": af.proc.pid},
        }
        fd = os.open(state, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            json.dump(info, f, indent=2)

        print()
        print("What runs where (all on 127.0.0.1):")
        print("  nginx HTTP     http://127.0.0.1:%d/      -> demo upstream %s" % (port, up.url))
        print("  nginx WS       ws://127.0.0.1:%d/ws/     -> WebSocket echo on port %d"
              % (port, ws.port))
        print("  nginx gRPC     127.0.0.1:%d (h2c)        -> gRPC echo test.Echo on port %d"
              % (grpc_port, grpc_up.port))
        print("  infer          port %d (model analyzer of the HTTP location; hosts %s)"
              % (inf.port, ", ".join(VHOSTS)))
        print("  API firewall   port %d (kaf application; checks %s/items)" % (af.port, SHOP))
        print("  memcached      port %d (WebSocket fragment store)" % mc.port)
        print("  RabbitMQ       port %d, user %s (password in %s)" % (rmq.port, rmq.user, state))
        print()
        print("Try:")
        for what, cmd in commands(info):
            print("  # %s" % what)
            print("  %s" % cmd)
        print()
        print("Logs and events:")
        print("  nginx error log (block lines)  %s" % ng.error_log)
        print("  nginx access log               %s" % ng.access_log)
        print("  infer log                      %s" % inf.log)
        print("  API firewall log               %s" % af.log)
        print("  security events                RabbitMQ queue \"api\", request notes on \"kwaf\"")
        print("  nginx config                   %s" % ng.conf_path)
        print()
        print("Rules: this run's own copy; edit it, then have nginx reload it:")
        print("  %s" % rules)
        print("  %s" % reload_command(prefix))
        print("(a rule nginx refuses leaves the running rules in place; the error log "
              "says why)")
        print()
        print("ready (%s); Ctrl-C stops everything." % state, flush=True)

        deadline = time.monotonic() + args.seconds if args.seconds else None
        while deadline is None or time.monotonic() < deadline:
            stop_if_asked()
            time.sleep(0.2)
    except _Stop:
        pass
    except DemoError as e:
        failed = str(e)
    finally:
        # ignore a second Ctrl-C while stopping, so nothing is left behind
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        print("\nstopping ...", flush=True)
        for obj in reversed(started):
            try:
                obj.stop()
            except Exception as e:  # keep stopping the rest
                print("stopping %s: %s" % (type(obj).__name__, e), file=sys.stderr)
        stop_strays()
        print("stopped; logs are kept in %s" % workdir, flush=True)
    if failed:
        print("demo: %s" % failed, file=sys.stderr)
        sys.exit(2)


if __name__ == "__main__":
    main()
