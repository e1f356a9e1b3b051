"""Drives zeq.main in the test process: a fake clock (time and sleep), process
and thread recorders, a configuration root below a temporary directory, the
recording service command first on PATH and the fake management API.

The recorders stand in for process creation only, so the daemon's argument
lists can be checked without starting servers; everything the daemon calls
in its own process (core stand-in, kaf, HTTP, files, the service command)
runs for real."""
import collections
import hashlib
import os
import socket
import types

import zeq

HERE = os.path.dirname(os.path.abspath(__file__))
BIN = os.path.join(HERE, "bin")


class StopDaemon(BaseException):
    """Ends the endless loop; not an ordinary exception, so no guard of the
    daemon catches it."""


STOPPED = object()


class Q:
    """Queue with the methods the daemon and core use."""

    def __init__(self, items=()):
        self.items = collections.deque(items)

    def put(self, item):
        self.items.append(item)

    def get(self):
        return self.items.popleft()

    def empty(self):
        return not self.items


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def machine_uuid():
    with open("/etc/machine-id", "r") as f:
        return hashlib.md5(f.read().encode("utf-8")).hexdigest()


class Daemon:
    def __init__(self, tmp_path, monkeypatch, api, web="nginx", nginx=True):
        self.tmp = str(tmp_path)
        self.mp = monkeypatch
        self.api = api
        self.web_server = "../" + self.tmp.lstrip("/") + "/" + web
        self.conf_base_dir = "/etc/" + self.web_server + "/kwaf"
        self.root = os.path.join(self.tmp, web, "kwaf")
        self.nginx_web_servers = ["nginx", self.web_server] if nginx else ["nginx"]
        self.now = 1_000_000.25
        self.start_time = int(self.now)
        self.passes = 0
        self.max_passes = 0
        self.advance = None
        self.sleeps = []
        self.procs = []
        self.threads = []
        self.events = []            # ("proc"|"thread"|"log"|"call", name) in order
        self.run_threads = set()
        self.ns = types.SimpleNamespace()
        self.q_mt, self.q_ec, self.q_log, self.q_botgate = Q(), Q(), Q(), Q()
        self.service_record = os.path.join(self.tmp, "service.calls")
        self.mgmt_record = os.path.join(self.tmp, "mgmt.calls")
        self.ports = {k: free_port() for k in ("infer", "api", "mgmt", "botgate")}
        self.started = False
        self.on_sleep = None        # called with the seconds of each wait
        self.max_waits = 200        # bound on waits outside the loop's pace
        self._install()

    # --- stand-ins ---------------------------------------------------------
    def _time(self):
        return self.now

    def _sleep(self, n):
        if self.on_sleep:
            self.on_sleep(n)
        if n == 1 and self.started:
            self.passes += 1
            if self.passes > self.max_passes:
                raise StopDaemon()
            step = self.advance(self.passes) if self.advance else 1
            self.sleeps.append((self.passes, n))
            self.now += step
            return
        self.sleeps.append((self.passes, n))
        self.now += n
        if sum(1 for p, _ in self.sleeps if p == self.passes) > self.max_waits:
            raise StopDaemon()

    def _install(self):
        h = self

        class FakeProcess:
            def __init__(self, target=None, args=()):
                self.name = target.__name__
                h.procs.append((self.name, tuple(args)))

            def start(self):
                h.events.append(("proc", self.name))

        class FakeThread:
            def __init__(self, target=None, args=()):
                self.target, self.args = target, tuple(args)
                h.threads.append((target.__name__, self.args))

            def start(self):
                h.events.append(("thread", self.target.__name__))
                if self.target.__name__ in h.run_threads:
                    self.target(*self.args)

        mp = self.mp
        mp.setattr(zeq, "time", self._time)
        mp.setattr(zeq, "sleep", self._sleep)
        mp.setattr(zeq, "Process", FakeProcess)
        mp.setattr(zeq, "Thread", FakeThread)
        mp.setattr(zeq, "web_server", self.web_server)
        mp.setattr(zeq, "nginx_web_servers", self.nginx_web_servers)
        mp.setenv("PATH", BIN + os.pathsep + os.environ.get("PATH", ""))
        mp.setenv("SERVICE_RECORD", self.service_record)
        mp.setenv("MGMT_RECORD", self.mgmt_record)
        mp.setenv("KWAF_AUTH_URL", self.api.url + "/auth")
        mp.setenv("KWAF_FEED_URL", self.api.url + "/feed")
        # start-up is over once the machine-learning server has been started
        orig = zeq.log_processing

        def log_processing(q_ec, q_log, level, category, message):
            h.events.append(("log", str(message)))
            if str(message).startswith("INFER inspection running on"):
                h.started = True
            return orig(q_ec, q_log, level, category, message)
        mp.setattr(zeq, "log_processing", log_processing)
        # in-process calls whose place in the order matters
        for name in ("create_kaf", "api_generator", "start_kaf", "mt_data_load",
                     "vhosts_list_get", "vhosts_list_load", "b64wl_load", "amd_processing",
                     "get_auth", "create_directory"):
            mp.setattr(zeq, name, self._traced(name, getattr(zeq, name)))

    def _traced(self, name, func):
        def call(*args):
            self.events.append(("call", name))
            return func(*args)
        return call

    # --- files -------------------------------------------------------------
    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, rel, text):
        p = self.path(rel)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "w") as f:
            f.write(text)
        return p

    def default_zeq_conf(self, extra=""):
        return ("[main]\ninfer_socket = 127.0.0.1:{infer}\napi_socket = 127.0.0.1:{api}\n"
                "mgmt_socket = 127.0.0.1:{mgmt}\nbotgate_socket = 127.0.0.1:{botgate}\n"
                .format(**self.ports) + extra)

    def configure(self, zeq_conf=None, kwaf_conf=None):
        self.write("zeq.conf", self.default_zeq_conf() if zeq_conf is None else zeq_conf)
        self.write("conf/global/kwaf.conf",
                   "kwaf_api_conf host={};\n".format(self.api.url) if kwaf_conf is None else kwaf_conf)

    def withhold_kwaf_conf(self, waits):
        """Removes kwaf.conf and writes it back during the `waits`-th 10 s wait
        for it; returns the list the 10 s waits are counted in."""
        conf = self.path("conf/global/kwaf.conf")
        with open(conf) as f:
            text = f.read()
        os.remove(conf)
        seen = []

        def on_sleep(n):
            if n == 10:
                seen.append(n)
                if len(seen) == waits:
                    with open(conf, "w") as f:
                        f.write(text)
        self.on_sleep = on_sleep
        return seen

    # --- running -----------------------------------------------------------
    def run(self, passes=0):
        self.max_passes = passes
        try:
            return zeq.main(self.ns, self.q_mt, self.q_ec, self.q_log, self.q_botgate)
        except StopDaemon:
            return STOPPED

    def logs(self):
        return [(r["level"], r["category"], r["message"]) for r in self.q_log.items]

    def messages(self):
        return [r["message"] for r in self.q_log.items]

    def service_calls(self):
        if not os.path.exists(self.service_record):
            return []
        with open(self.service_record) as f:
            return [l.rstrip("\n") for l in f]

    def proc(self, name):
        found = [a for n, a in self.procs if n == name]
        assert len(found) == 1, (name, self.procs)
        return found[0]
