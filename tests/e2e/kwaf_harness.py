"""Helpers for end-to-end tests through the built nginx (see conftest.py).

Everything listens on 127.0.0.1 on free ports and lives in temporary
directories; nothing here needs root or touches the system's services.
"""
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NGINX_BIN = os.path.join(TOP, "build", "nginx-1.22.1", "objs", "nginx")
# KWAF_E2E_SAN=1 (make test-e2e-san): the modules built under ASan+UBSan,
# loaded with the sanitizer runtime preloaded into nginx
SAN = os.environ.get("KWAF_E2E_SAN") == "1"
MODULES_DIR = os.path.join(TOP, "build", "modules-san" if SAN else "modules")
# the host module first: the gate modules' engines resolve its services at load
MODULES = ("ngx_http_waf_module", "ngx_http_wsgate_module", "ngx_http_grpcgate_module")


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on right now."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fixed_port():
    """A free TCP port below the kernel's ephemeral range, for a server that
    is stopped and started again on the same port: no client socket can take
    it as its source port in between (a free_port() port can be taken so)."""
    import random
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        low = 32768
    first = 10000 if low > 11000 else 1024
    for _ in range(200):
        port = random.randrange(first, low)
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
                s.bind(("127.0.0.1", port))
            return port
        except OSError:
            continue
    return free_port()


def wait_port(port, timeout=10.0, proc=None):
    """Waits until 127.0.0.1:port accepts a connection."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("process exited with %s before listening" % proc.returncode)
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        except OSError:
            time.sleep(0.02)
    raise TimeoutError("nothing listens on 127.0.0.1:%d" % port)


CONF_TEMPLATE = """\
{load_modules}
{main}
daemon off;
master_process on;
worker_processes 1;
error_log {prefix}/logs/error.log {log_level};
pid {prefix}/logs/nginx.pid;

events {{
    worker_connections 512;
}}

http {{
    access_log {prefix}/logs/access.log;
    client_body_temp_path {prefix}/tmp/body;
    proxy_temp_path {prefix}/tmp/proxy;
    fastcgi_temp_path {prefix}/tmp/fastcgi;
    uwsgi_temp_path {prefix}/tmp/uwsgi;
    scgi_temp_path {prefix}/tmp/scgi;

{http}

    server {{
        listen 127.0.0.1:{port};
{server}
    }}
}}
"""


def substitute(text, values):
    """Replaces {{name}} tokens (nginx itself uses single braces)."""
    def repl(m):
        key = m.group(1)
        if key not in values:
            raise KeyError("no value for {{%s}} in the nginx config snippet" % key)
        return str(values[key])
    return re.sub(r"\{\{(\w+)\}\}", repl, text)


class NginxError(RuntimeError):
    pass


_san_dir = None


def san_log_dir():
    """Where nginx processes write sanitizer reports (san runs). The worker
    runs as an unprivileged user that can reach neither the root-owned
    prefix nor pytest's private temporary tree, so the reports go to a
    directory of their own under /tmp that it may write."""
    global _san_dir
    if _san_dir is None:
        import atexit
        import tempfile
        _san_dir = tempfile.mkdtemp(prefix="kwaf-san-")
        os.chmod(_san_dir, 0o1777)
        atexit.register(shutil.rmtree, _san_dir, True)
    return _san_dir


class Nginx:
    """A running nginx (master + one worker) in its own prefix directory.

    Attributes: port, prefix, conf_path, error_log, access_log.
    """

    def __init__(self, prefix, conf_text, port):
        self.prefix = str(prefix)
        self.port = port
        self.conf_path = os.path.join(self.prefix, "conf", "nginx.conf")
        self.error_log = os.path.join(self.prefix, "logs", "error.log")
        self.access_log = os.path.join(self.prefix, "logs", "access.log")
        for d in ("conf", "logs", "tmp"):
            os.makedirs(os.path.join(self.prefix, d), exist_ok=True)
        with open(self.conf_path, "w") as f:
            f.write(conf_text)
        self.proc = None

    def _cmd(self, *extra):
        return [NGINX_BIN, "-p", self.prefix + "/", "-c", self.conf_path] + list(extra)

    def env(self):
        """The environment nginx runs in (with the sanitizer runtime in
        san runs): for anything that starts this nginx's binary too."""
        return self._env()

    def _env(self):
        env = dict(os.environ)
        if SAN:
            rt = subprocess.run(["clang", "-print-file-name=libclang_rt.asan-x86_64.so"],
                                capture_output=True, text=True).stdout.strip()
            env["LD_PRELOAD"] = rt
            env["ASAN_OPTIONS"] = ("detect_leaks=0:abort_on_error=1:log_path=%s"
                                   % os.path.join(san_log_dir(), self._san_tag + "asan"))
            env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1:log_path=%s" % (
                os.path.join(san_log_dir(), self._san_tag + "ubsan"))
        return env

    @property
    def _san_tag(self):
        # one prefix per nginx instance in the shared report directory
        tag = self.__dict__.get("_san_tag_text")
        if tag is None:
            import uuid
            tag = self.__dict__["_san_tag_text"] = uuid.uuid4().hex + "-"
        return tag

    def sanitizer_reports(self):
        """Texts of ASan/UBSan reports written by this nginx (san runs)."""
        out = []
        for logs, tag in ((os.path.join(self.prefix, "logs"), ""),
                          (_san_dir, self._san_tag)):
            if not logs or not os.path.isdir(logs):
                continue
            for name in sorted(os.listdir(logs)):
                if name.startswith((tag + "asan.", tag + "ubsan.")):
                    with open(os.path.join(logs, name), errors="replace") as f:
                        out.append(f.read())
        return out

    def test_config(self):
        """Runs `nginx -t`; returns (ok, output)."""
        r = subprocess.run(self._cmd("-t"), capture_output=True, text=True, timeout=60,
                           env=self._env())
        return r.returncode == 0, r.stderr + r.stdout

    def start(self, timeout=10.0):
        ok, out = self.test_config()
        if not ok:
            raise NginxError("nginx -t failed:\n" + out)
        self._stderr = open(os.path.join(self.prefix, "logs", "stderr.log"), "w")
        self.proc = subprocess.Popen(self._cmd(), stdout=self._stderr, stderr=subprocess.STDOUT,
                                     start_new_session=True, env=self._env())
        try:
            wait_port(self.port, timeout, self.proc)
        except Exception:
            self.stop()
            raise NginxError("nginx did not start:\n" + self.read_log()[-4000:])
        return self

    def read_log(self):
        """The whole error log so far."""
        try:
            with open(self.error_log, errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def log_lines(self, pattern):
        """Error-log lines that match the regular expression `pattern`."""
        rx = re.compile(pattern)
        return [l for l in self.read_log().splitlines() if rx.search(l)]

    def wait_log(self, pattern, timeout=5.0, count=1):
        """Waits until at least `count` error-log lines match; returns them."""
        deadline = time.monotonic() + timeout
        while True:
            found = self.log_lines(pattern)
            if len(found) >= count:
                return found
            if time.monotonic() > deadline:
                raise TimeoutError("no %d log line(s) matching %r in %s" % (count, pattern, self.error_log))
            time.sleep(0.02)

    def reload(self, conf_text=None, timeout=10.0):
        """Writes a new config (if given) and reloads; waits for the new worker."""
        if conf_text is not None:
            with open(self.conf_path, "w") as f:
                f.write(conf_text)
        ok, out = self.test_config()
        if not ok:
            raise NginxError("nginx -t failed:\n" + out)
        before = len(self.log_lines(r"start worker process \d+"))
        os.kill(self.proc.pid, signal.SIGHUP)
        self.wait_log(r"start worker process \d+", timeout, before + 1)

    def request(self, method="GET", path="/", body=None, headers=None, timeout=10.0):
        """One HTTP/1.1 request; returns (status, headers dict, body bytes)."""
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            conn.request(method, path, body=body, headers=headers or {})
            resp = conn.getresponse()
            data = resp.read()
            return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
        finally:
            conn.close()

    def stop(self, timeout=10.0):
        if self.proc is None or self.proc.poll() is not None:
            return
        try:
            os.killpg(self.proc.pid, signal.SIGTERM)
            self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(timeout)
        except ProcessLookupError:
            pass
        finally:
            self._stderr.close()


def make_conf(prefix, port, http="", server="", main="", modules=MODULES,
              log_level="info", values=None):
    """Renders the nginx.conf text. `values` feeds {{name}} tokens of the
    snippets; {{port}} and {{prefix}} are always there."""
    vals = {"port": port, "prefix": prefix}
    vals.update(values or {})
    load = "\n".join("load_module %s/%s.so;" % (MODULES_DIR, m) for m in modules)
    return CONF_TEMPLATE.format(load_modules=load, main=substitute(main, vals),
                                prefix=prefix, log_level=log_level, port=port,
                                http=substitute(http, vals), server=substitute(server, vals))


class DemoUpstream:
    """A tiny HTTP server on 127.0.0.1 that answers every request with a JSON
    echo of it ({"method", "path", "headers", "body"}) and records it in
    `requests` (a list of those dicts). `status` sets the reply code."""

    def __init__(self):
        self.requests = []
        self.status = 200
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def _any(self):
                n = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(n) if n else b""
                rec = {"method": self.command, "path": self.path,
                       "headers": {k.lower(): v for k, v in self.headers.items()},
                       "body": body.decode("latin-1")}
                outer.requests.append(rec)
                data = json.dumps(rec).encode()
                self.send_response(outer.status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = do_OPTIONS = _any

            def log_message(self, *args):
                pass

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:%d" % self.port
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


def have_binary(name):
    return shutil.which(name) is not None


class Memcached:
    """memcached on a free 127.0.0.1 port (TCP only), stopped by stop()."""

    def __init__(self, port=None):
        self.port = port or free_port()
        self.proc = None

    def start(self, timeout=10.0):
        cmd = [shutil.which("memcached") or "/usr/bin/memcached", "-l", "127.0.0.1",
               "-p", str(self.port), "-U", "0", "-m", "64"]
        if os.geteuid() == 0:
            cmd += ["-u", "root"]
        self.proc = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        wait_port(self.port, timeout, self.proc)
        return self

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(10)


class RabbitMQ:
    """A RabbitMQ node of its own: free ports on 127.0.0.1, data and logs in
    `workdir`, its own epmd port, and a per-run user and password (`user`,
    `password`, `port`, `vhost` "/"). `ctl(*args)` runs rabbitmqctl against it."""

    SERVER = "/usr/lib/rabbitmq/bin/rabbitmq-server"
    CTL = "/usr/lib/rabbitmq/bin/rabbitmqctl"

    def __init__(self, workdir):
        import secrets
        self.workdir = str(workdir)
        # restarted by tests (stop_app/start_app) on the same port
        self.port = fixed_port()
        self.dist_port = free_port()
        self.epmd_port = free_port()
        self.user = "kwaf_" + secrets.token_hex(4)
        self.password = secrets.token_hex(16)
        self.vhost = "/"
        self.node = "kwaf_%s@localhost" % secrets.token_hex(4)
        self.proc = None

    def _env(self):
        env = dict(os.environ)
        w = self.workdir
        env.update({
            "HOME": w,
            "RABBITMQ_NODENAME": self.node,
            "RABBITMQ_NODE_IP_ADDRESS": "127.0.0.1",
            "RABBITMQ_NODE_PORT": str(self.port),
            "RABBITMQ_DIST_PORT": str(self.dist_port),
            "ERL_EPMD_ADDRESS": "127.0.0.1",
            "ERL_EPMD_PORT": str(self.epmd_port),
            "RABBITMQ_MNESIA_BASE": os.path.join(w, "mnesia"),
            "RABBITMQ_LOG_BASE": os.path.join(w, "log"),
            "RABBITMQ_PID_FILE": os.path.join(w, "rabbit.pid"),
            "RABBITMQ_ENABLED_PLUGINS_FILE": os.path.join(w, "enabled_plugins"),
            "RABBITMQ_CONFIG_FILE": os.path.join(w, "rabbitmq"),
            "RABBITMQ_ADVANCED_CONFIG_FILE": os.path.join(w, "advanced.config"),
        })
        return env

    def start(self, timeout=60.0):
        os.makedirs(self.workdir, exist_ok=True)
        with open(os.path.join(self.workdir, "enabled_plugins"), "w") as f:
            f.write("[].\n")
        with open(os.path.join(self.workdir, "rabbitmq.conf"), "w") as f:
            f.write("listeners.tcp.default = 127.0.0.1:%d\n" % self.port)
            f.write("default_user = %s\ndefault_pass = %s\n" % (self.user, self.password))
            f.write("default_vhost = /\ndefault_permissions.configure = .*\n"
                    "default_permissions.read = .*\ndefault_permissions.write = .*\n")
        self._out = open(os.path.join(self.workdir, "server.out"), "w")
        self.proc = subprocess.Popen([self.SERVER], env=self._env(), stdout=self._out,
                                     stderr=subprocess.STDOUT, start_new_session=True)
        wait_port(self.port, timeout, self.proc)
        self.ctl("await_startup")
        return self

    def ctl(self, *args, timeout=60):
        r = subprocess.run([self.CTL, "-n", self.node] + list(args), env=self._env(),
                           capture_output=True, text=True, timeout=timeout)
        if r.returncode != 0:
            raise RuntimeError("rabbitmqctl %s failed: %s" % (" ".join(args), r.stderr))
        return r.stdout

    def stop(self):
        if self.proc and self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, signal.SIGTERM)
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait(10)
            except ProcessLookupError:
                pass
        if self.proc:
            self._out.close()
        # the node's own epmd (started on its private port)
        subprocess.run(["epmd", "-port", str(self.epmd_port), "-kill"],
                       capture_output=True, timeout=10)


# The EICAR test text; the fixtures' signature database detects it.
EICAR = b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*"
EICAR_THREAT = "Kwaf.Test.Eicar.UNOFFICIAL"


class Clamd:
    """clamd on a free 127.0.0.1 port with a signature database of our own
    (no download): it finds EICAR (threat name EICAR_THREAT) and any extra
    `signatures` given as {name: bytes}. Also listens on the local socket
    `socket_path` (for the ICAP fixture)."""

    def __init__(self, workdir, signatures=None):
        self.workdir = str(workdir)
        self.port = free_port()
        self.socket_path = os.path.join(self.workdir, "clamd.sock")
        self.signatures = {"Kwaf.Test.Eicar": EICAR}
        self.signatures.update(signatures or {})
        self.proc = None

    def start(self, timeout=60.0):
        db = os.path.join(self.workdir, "db")
        os.makedirs(db, exist_ok=True)
        with open(os.path.join(db, "kwaf.ndb"), "w") as f:
            for name, data in self.signatures.items():
                f.write("%s:0:*:%s\n" % (name, data.hex()))
        conf = os.path.join(self.workdir, "clamd.conf")
        with open(conf, "w") as f:
            f.write("TCPSocket %d\nTCPAddr 127.0.0.1\nLocalSocket %s\nDatabaseDirectory %s\n"
                    "Foreground yes\nLogFile %s\nPidFile %s\n"
                    % (self.port, self.socket_path, db, os.path.join(self.workdir, "clamd.log"),
                       os.path.join(self.workdir, "clamd.pid")))
        if os.geteuid() == 0:
            with open(conf, "a") as f:
                f.write("User root\n")
        self._out = open(os.path.join(self.workdir, "clamd.out"), "w")
        self.proc = subprocess.Popen([shutil.which("clamd") or "/usr/sbin/clamd", "-c", conf],
                                     stdout=self._out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        wait_port(self.port, timeout, self.proc)
        return self

    def scan(self, data):
        """zINSTREAM of `data`; returns clamd's reply text."""
        import struct
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(b"zINSTREAM\0" + struct.pack(">I", len(data)) + data + struct.pack(">I", 0))
            out = b""
            while not out.endswith(b"\0"):
                chunk = s.recv(4096)
                if not chunk:
                    break
                out += chunk
        return out.rstrip(b"\0").decode()

    def stop(self):
        _stop_group(self.proc)
        if self.proc:
            self._out.close()


class IcapServer:
    """c-icap on a free 127.0.0.1 port whose service `avscan` (RESPMOD,
    allow204) scans through the given Clamd fixture. `url` is the service
    URL, e.g. icap://127.0.0.1:PORT/avscan."""

    def __init__(self, workdir, clamd):
        self.workdir = str(workdir)
        self.clamd = clamd
        self.port = free_port()
        self.service = "avscan"
        self.url = "icap://127.0.0.1:%d/%s" % (self.port, self.service)
        self.proc = None

    def start(self, timeout=30.0):
        os.makedirs(self.workdir, exist_ok=True)
        w = self.workdir
        conf = os.path.join(w, "c-icap.conf")
        with open(conf, "w") as f:
            f.write("\n".join([
                "PidFile %s/c-icap.pid" % w,
                "CommandsSocket %s/c-icap.ctl" % w,
                "Timeout 30",
                "StartServers 1", "MaxServers 2", "MinSpareThreads 2", "MaxSpareThreads 4",
                "ThreadsPerChild 4",
                "Port 127.0.0.1:%d" % self.port,
                "TmpDir %s" % w,
                "DebugLevel 1",
                "ModulesDir /usr/lib/x86_64-linux-gnu/c_icap",
                "ServicesDir /usr/lib/x86_64-linux-gnu/c_icap",
                "TemplateDir /usr/share/c_icap/templates/",
                "TemplateDefaultLanguage en",
                "LoadMagicFile /etc/c-icap/c-icap.magic",
                "ServerLog %s/server.log" % w,
                "AccessLog %s/access.log" % w,
                "Module common clamd_mod.so",
                "clamd_mod.ClamdSocket %s" % self.clamd.socket_path,
                "Service antivirus_module virus_scan.so",
                "ServiceAlias %s virus_scan?allow204=on&sizelimit=off&mode=simple" % self.service,
                "virus_scan.ScanFileTypes TEXT DATA EXECUTABLE ARCHIVE GIF JPEG MSOFFICE",
                "virus_scan.MaxObjectSize 5M",
                "virus_scan.DefaultEngine clamd",
                "",
            ]))
        self._out = open(os.path.join(w, "c-icap.out"), "w")
        self.proc = subprocess.Popen([shutil.which("c-icap") or "/usr/bin/c-icap", "-N", "-f", conf],
                                     stdout=self._out, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        wait_port(self.port, timeout, self.proc)
        return self

    def respmod(self, data, content_type="application/octet-stream"):
        """One RESPMOD of a response carrying `data`; returns the reply head
        (status line and ICAP headers) as text."""
        hdr = (b"HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n"
               % (content_type.encode(), len(data)))
        body = b"%x\r\n%s\r\n0\r\n\r\n" % (len(data), data)
        req = (b"RESPMOD %s ICAP/1.0\r\nHost: 127.0.0.1\r\nAllow: 204\r\n"
               b"Encapsulated: res-hdr=0, res-body=%d\r\n\r\n" % (self.url.encode(), len(hdr))) + hdr + body
        with socket.create_connection(("127.0.0.1", self.port), timeout=10) as s:
            s.sendall(req)
            out = b""
            while b"\r\n\r\n" not in out:
                chunk = s.recv(65536)
                if not chunk:
                    break
                out += chunk
        return out.split(b"\r\n\r\n", 1)[0].decode("latin-1")

    def stop(self):
        _stop_group(self.proc)
        if self.proc:
            self._out.close()


def _stop_group(proc, timeout=15):
    if proc is None or proc.poll() is not None:
        return
    try:
        os.killpg(proc.pid, signal.SIGTERM)
        proc.wait(timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait(timeout)
    except ProcessLookupError:
        pass


def ipv6_loopback():
    """Whether this machine can bind ::1 (tests over IPv6 skip otherwise)."""
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False
