"""`make demo` for real: scripts/demo.py as a subprocess, then traffic
through what it brought up (the inspected HTTP location with its model
analyzer, the WebSocket and gRPC gates, events on RabbitMQ), the commands
it prints run as printed, and nothing left running once it stops."""
import base64
import inspect
import json
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time

import grpc
import pika
import pytest
from websockets.exceptions import ConnectionClosedError
from websockets.sync.client import connect

from kwaf_harness import TOP
from test_events_rabbitmq import record

DEMO = os.path.join(TOP, "scripts", "demo.py")
ID = r"[0-9a-f]{32}"
# what the demo model takes for a plain browser request (see the demo's hint)
CLEAN = {"Accept": "text/html", "User-Agent": "Mozilla/5.0 Firefox/121.0"}


class DemoRun:
    """The demo script running in a process group of its own."""

    def __init__(self, workdir, seconds, env=None):
        self.workdir = str(workdir)
        self.proc = subprocess.Popen(
            [sys.executable, DEMO, "--seconds", str(seconds), "--dir", self.workdir],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True, env=env)
        self.out = ""
        self.info = None

    def read_until(self, pattern, timeout):
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        fd = self.proc.stdout.fileno()
        while not rx.search(self.out):
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError("no %r in the demo's output:\n%s" % (pattern, self.out))
            if select.select([fd], [], [], min(left, 0.5))[0]:
                chunk = os.read(fd, 65536)
                if not chunk:
                    raise RuntimeError("the demo exited (%s) before %r:\n%s"
                                       % (self.proc.wait(), pattern, self.out))
                self.out += chunk.decode(errors="replace")
        return rx.search(self.out)

    def wait_ready(self, timeout=120):
        m = self.read_until(r"^ready \((.+)\); Ctrl-C stops everything\.$", timeout)
        with open(m.group(1)) as f:
            self.info = json.load(f)
        return self

    def finish(self, timeout=90):
        """Waits for the exit; returns the exit status (output kept in `out`)."""
        rc = self.proc.wait(timeout)
        self.out += self.proc.stdout.read().decode(errors="replace")
        self.proc.stdout.close()
        return rc

    def kill(self):
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, signal.SIGKILL)
            self.proc.wait(10)
        self.proc.stdout.close()

    def commands(self):
        """The ready-to-paste commands under "Try:", by their comment."""
        block = self.out.split("\nTry:\n", 1)[1].split("\n\n", 1)[0]
        lines = [l.strip() for l in block.splitlines()]
        return {lines[i][2:]: lines[i + 1] for i in range(0, len(lines), 2)}


def request(port, path, headers, method="GET", body=None):
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=20)
    try:
        conn.request(method, path, body=body, headers=headers)
        resp = conn.getresponse()
        return resp.status, resp.read()
    finally:
        conn.close()


def log_lines(info, pattern):
    with open(info["error_log"], errors="replace") as f:
        return [l for l in f.read().splitlines() if re.search(pattern, l)]


def wait_log(info, pattern, timeout=10):
    deadline = time.monotonic() + timeout
    while not log_lines(info, pattern):
        if time.monotonic() > deadline:
            raise TimeoutError("no log line matching %r" % pattern)
        time.sleep(0.05)
    return log_lines(info, pattern)


class Events:
    """Reads the demo node's queues with its per-run credentials."""

    def __init__(self, info):
        creds = pika.PlainCredentials(info["rmq_user"], info["rmq_password"])
        self.conn = pika.BlockingConnection(pika.ConnectionParameters(
            "127.0.0.1", info["rmq_port"], "/", creds, connection_attempts=3, retry_delay=0.5))
        self.ch = self.conn.channel()
        self.seen = []

    def find(self, request_id, timeout=10):
        """The "api" record of this request (records of others are kept)."""
        deadline = time.monotonic() + timeout
        while True:
            for rec in self.seen:
                if base64.b64decode(rec["request_id"]).decode() == request_id:
                    return rec
            body = self.get("api")
            if body is not None:
                self.seen.append(record(body))
                continue
            if time.monotonic() > deadline:
                return None
            self.conn.sleep(0.05)

    def get(self, queue):
        """One message body of `queue`, or None (also while it is not
        declared yet: nginx declares it with its first message)."""
        try:
            m = self.ch.basic_get(queue, auto_ack=True)
        except pika.exceptions.ChannelClosedByBroker as e:
            if e.reply_code != 404:
                raise
            self.ch = self.conn.channel()
            return None
        return m[2] if m[0] is not None else None

    def close(self):
        # the broker may be gone already (the last tests stop the demo)
        try:
            self.conn.close()
        except pika.exceptions.AMQPError:
            pass


def still_running(info):
    """What of the demo still runs: process groups and listening ports."""
    left = []
    for name, pid in info["pids"].items():
        try:
            os.killpg(pid, 0)
            left.append("process group of %s (%d)" % (name, pid))
        except ProcessLookupError:
            pass
    for key in ("http_port", "grpc_port", "memcached_port", "infer_port", "rmq_port", "kaf_port",
                "epmd_port", "ws_upstream_port", "grpc_upstream_port"):
        try:
            socket.create_connection(("127.0.0.1", info[key]), timeout=1).close()
            left.append("%s %d" % (key, info[key]))
        except OSError:
            pass
    return left


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    run = DemoRun(tmp_path_factory.mktemp("demo"), seconds=600)
    try:
        run.wait_ready()
        yield run
    finally:
        if run.proc.poll() is None:
            run.proc.send_signal(signal.SIGINT)
            try:
                run.finish()
            except subprocess.TimeoutExpired:
                run.kill()


@pytest.fixture(scope="module")
def events(demo):
    ev = Events(demo.info)
    yield ev
    ev.close()


def test_clean_request_passes_the_model_to_the_upstream(demo, events):
    info = demo.info
    status, body = request(info["http_port"], "/products/42?page=2&demo=note", CLEAN)
    assert status == 200, body
    echo = json.loads(body)
    assert echo["path"] == "/products/42?page=2&demo=note"
    # the analyzer of the location saw it and let it go
    assert wait_log(info, r"has been unblocked by Kestrova AI ZEQ.*GET /products/42\?page=2")
    # and its note, with the upstream's status, is on queue "kwaf"
    deadline = time.monotonic() + 10
    notes = []
    while not notes and time.monotonic() < deadline:
        body = events.get("kwaf")
        if body is None:
            events.conn.sleep(0.05)
            continue
        note = json.loads(body)
        if base64.b64decode(note["args"]) == b"page=2&demo=note":
            notes.append(note)
    assert notes and notes[0]["status_code"] == "200", notes


@pytest.mark.parametrize("path, rule, zone", [
    ("/search?q=1%20union%20select%20password", 50000, "ARGS"),
    ("/a/union%20select", 50000, "URL"),
    ("/report?t=users;drop%20table%20users", 50001, "ARGS"),
    ("/download?file=../../etc/passwd", 50002, "ARGS"),
    ("/?q=%3Cscript%3Ealert(1)%3C/script%3E", 50003, "ARGS"),
    ("/go?next=javascript:alert(1)", 50004, "ARGS"),
    # a '+' is a blank to the application
    ("/search?q=1+union+select+2", 50000, "ARGS"),
    ("/report?t=users;drop+table+users", 50001, "ARGS"),
])
def test_attacks_get_403_a_block_line_and_an_api_event(demo, events, path, rule, zone):
    check_blocked(demo.info, events, "GET", path, None, rule, zone)


@pytest.mark.parametrize("path, body, rule", [
    ("/comment", b"name=x&q=1+union+select+2", 50000),
    ("/feedback", b"q=1%20union%20select%202", 50000),
    ("/notes", b"t=users;drop+table+users", 50001),
])
def test_form_body_attacks_get_403_a_block_line_and_an_api_event(demo, events, path, body,
                                                                 rule):
    check_blocked(demo.info, events, "POST", path, body, rule, "BODY")


def check_blocked(info, events, method, path, body, rule, zone):
    headers = dict(CLEAN, **{"Content-Type": "application/x-www-form-urlencoded"}) \
        if body else CLEAN
    status, _ = request(info["http_port"], path, headers, method, body)
    assert status == 403
    line = wait_log(info, r"blocked by rule ID %d in zone %s, .*%s %s " % (
        rule, zone, method, re.escape(path)))[-1]
    rid = re.search(r"Kestrova WAF: the request (%s) blocked by rule" % ID, line).group(1)
    rec = events.find(rid)
    assert rec is not None, "no \"api\" record for %s" % rid
    assert rec["blocked"] == "true"
    assert rec["rule_id"] == str(rule)
    assert base64.b64decode(rec["mz"]).decode().startswith(zone)


def test_model_blocks_what_no_rule_matches(demo, events):
    info = demo.info
    path = "/search?id=1%27%20OR%20%271%27%3D%271%27%20--"
    status, _ = request(info["http_port"], path, CLEAN)
    assert status == 403
    line = wait_log(info, r"has been blocked by Kestrova AI ZEQ in ARGS.*GET %s " % re.escape(path))[-1]
    rid = re.search(r"the request (%s) has been blocked" % ID, line).group(1)
    rec = events.find(rid)
    assert rec is not None and rec["blocked"] == "true"


@pytest.mark.parametrize("method, path, body, status, zone", [
    ("GET", "/items?limit=5", None, 200, None),
    ("GET", "/items?limit=500", None, 403, "ARGS"),
    ("POST", "/items", b'{"name": "pen", "price": 1.5}', 200, None),
    ("POST", "/items", b'{"name": "pen", "price": -3}', 403, "BODY"),
])
def test_api_firewall_checks_the_shop_host(demo, events, method, path, body, status, zone):
    import http.client
    info = demo.info
    conn = http.client.HTTPConnection("127.0.0.1", info["http_port"], timeout=30)
    try:
        conn.request(method, path, body=body, headers=dict(
            CLEAN, Host=info["shop_host"], **{"Content-Type": "application/json"}))
        resp = conn.getresponse()
        got, reply = resp.status, resp.read()
    finally:
        conn.close()
    assert got == status, reply
    if status == 200:
        assert json.loads(reply)["body"] == (body or b"").decode()
        return
    line = wait_log(info, r"has been blocked by Kestrova API Firewall in %s.*%s %s " % (
        zone, method, re.escape(path)))[-1]
    rid = re.search(r"the request (%s) has been blocked" % ID, line).group(1)
    rec = events.find(rid)
    assert rec is not None and rec["blocked"] == "true"


def test_websocket_messages_echo_through_the_gate(demo):
    info = demo.info
    with connect("ws://127.0.0.1:%d/ws/echo" % info["http_port"], open_timeout=20,
                 close_timeout=5) as ws:
        for msg in ("hello through the gate", b"\x00\x01binary\xff", "x" * 70000):
            ws.send(msg)
            assert ws.recv(timeout=20) == msg


def block_event(info, events, pattern):
    """The request id of the one block line matching `pattern`, after its
    "api" record is found."""
    lines = wait_log(info, pattern)
    assert len(lines) == 1, lines
    rid = re.search(r"the request (%s) blocked by rule" % ID, lines[0]).group(1)
    rec = events.find(rid)
    assert rec is not None, "no \"api\" record for %s" % rid
    assert rec["blocked"] == "true" and rec["rule_id"] == "50000"
    return rec


def test_websocket_attack_message_closes_the_connection(demo, events):
    info = demo.info
    with connect("ws://127.0.0.1:%d/ws/echo?attack" % info["http_port"], open_timeout=20,
                 close_timeout=5) as ws:
        ws.send("first")
        assert ws.recv(timeout=20) == "first"
        ws.send("id=1 union select 2")
        with pytest.raises(ConnectionClosedError):
            ws.recv(timeout=20)
        assert ws.close_code == 1008
    block_event(info, events, r"blocked by rule ID 50000 in zone BODY while proxying upgraded "
                              r"connection.*GET /ws/echo\?attack ")


def memcached_total_items(port):
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(b"stats\r\n")
        data = b""
        while not data.endswith(b"END\r\n"):
            data += s.recv(65536)
    return int(re.search(rb"STAT total_items (\d+)", data).group(1))


def test_fragmented_messages_are_joined_in_the_fragment_store(demo):
    info = demo.info
    before = memcached_total_items(info["memcached_port"])
    with connect("ws://127.0.0.1:%d/ws/echo?fragments" % info["http_port"], open_timeout=20,
                 close_timeout=5) as ws:
        # small parts gather in the worker; one past an item's size (512000
        # bytes) goes to the store
        padding = "x" * 512000
        ws.send(iter(["clean " + padding, "text in ", "three parts"]))
        assert ws.recv(timeout=20) == "clean " + padding + "text in three parts"
        # neither part alone matches rule 50000
        ws.send(iter(["id=1 uni", "on sel", "ect 2"]))
        with pytest.raises(ConnectionClosedError):
            ws.recv(timeout=20)
        assert ws.close_code == 1008
    # the long part went through the demo's memcached, as two items
    assert memcached_total_items(info["memcached_port"]) >= before + 2
    assert wait_log(info, r"blocked by rule ID 50000 in zone BODY while proxying upgraded "
                          r"connection.*GET /ws/echo\?fragments ")


def test_grpc_call_carrying_an_attack_is_denied(demo, events):
    info = demo.info
    text = b"x union select 1"
    with grpc.insecure_channel("127.0.0.1:%d" % info["grpc_port"]) as ch:
        call = ch.unary_unary("/test.Echo/Unary")
        with pytest.raises(grpc.RpcError) as e:
            call(b"\n" + bytes([len(text)]) + text, timeout=20,
                 metadata=(("x-demo-test", "grpc-attack"),))
        assert e.value.code() == grpc.StatusCode.PERMISSION_DENIED
        # the channel still works for clean calls
        assert call(b"after", timeout=20) == b"echo:after"
    rec = block_event(info, events, r"blocked by rule ID 50000 in zone BODY.*"
                                    r"POST /test\.Echo/Unary ")
    assert b"x-demo-test: grpc-attack" in base64.b64decode(rec["other_headers"])


def test_grpc_unary_call_returns_through_the_gate(demo):
    info = demo.info
    with grpc.insecure_channel("127.0.0.1:%d" % info["grpc_port"]) as ch:
        call = ch.unary_unary("/test.Echo/Unary")
        reply, c = call.with_call(b"hello", timeout=20)
        assert reply == b"echo:hello"
        assert dict(c.trailing_metadata()).get("x-trailer") == "t"
        with pytest.raises(grpc.RpcError) as e:
            call(b"fail", timeout=20)
        assert e.value.code() == grpc.StatusCode.NOT_FOUND


def test_printed_commands_work_as_printed(demo):
    cmds = demo.commands()
    expect = [
        ("passes", r"^HTTP/1\.1 200 "),
        ("blocked (403, rule 50000)", r"^HTTP/1\.1 403 "),
        ("blocked (403, rule 50002)", r"^HTTP/1\.1 403 "),
        ("blocked by the model", r"^HTTP/1\.1 403 "),
        ("API firewall: passes", r"^HTTP/1\.1 200 "),
        ("API firewall: blocked", r"^HTTP/1\.1 403 "),
        ("WebSocket echo", r"^hello through the gate$"),
        ("WebSocket message with an attack", r"^closed by the gate: 1008 request blocked$"),
        ("gRPC unary", r"^b'echo:hello'$"),
        ("gRPC call carrying an attack", r"^StatusCode\.PERMISSION_DENIED "),
        ("one security event", r'^b\'\{"request_id":"'),
    ]
    assert len(cmds) == len(expect), cmds
    for (prefix, pattern), (what, cmd) in zip(expect, cmds.items()):
        assert what.startswith(prefix), (what, prefix)
        r = subprocess.run(["bash", "-c", cmd], capture_output=True, text=True, timeout=60)
        assert r.returncode == 0, (cmd, r.stderr)
        assert re.search(pattern, r.stdout, re.M), (cmd, r.stdout)


def test_rules_are_a_copy_to_edit_and_reload_as_printed(demo):
    info = demo.info
    block = demo.out.split("\nRules: this run's own copy; edit it, then have nginx reload it:\n",
                           1)[1].split("\n\n", 1)[0].splitlines()
    rules, reload_cmd = block[0].strip(), block[1].strip()
    assert rules == info["rules"] == os.path.join(info["dir"], "rules.conf")
    with open(os.path.join(TOP, "scripts", "demo", "rules.conf")) as f:
        shipped = f.read()
    with open(rules) as f:
        assert f.read() == shipped
    path = "/search?q=demo-reload-marker"
    assert request(info["http_port"], path, CLEAN)[0] == 200

    with open(rules, "a") as f:
        f.write('kwaf_rl "ID:50090" "SC:$SQL:8" "DSC:added by hand" "P:demo-reload-marker" '
                '"Z:ARGS";\n')
    r = subprocess.run(["bash", "-c", reload_cmd], capture_output=True, text=True, timeout=30)
    assert r.returncode == 0, r.stderr
    # the old worker may still take a connection or two while it goes
    deadline = time.monotonic() + 20
    while request(info["http_port"], path, CLEAN)[0] != 403:
        assert time.monotonic() < deadline, "the new rule never blocked"
        time.sleep(0.1)
    assert wait_log(info, r"blocked by rule ID 50090 in zone ARGS, .*GET %s " % re.escape(path))
    # the shipped rules are not touched
    with open(os.path.join(TOP, "scripts", "demo", "rules.conf")) as f:
        assert f.read() == shipped


def test_secrets_are_not_shown_and_stay_private(demo):
    info = demo.info
    assert info["rmq_password"] not in demo.out
    for path in (info["state"], info["nginx_conf"], os.path.join(info["dir"], "rabbitmq"),
                 os.path.join(info["dir"], "nginx")):
        assert os.stat(path).st_mode & 0o077 == 0, path


def test_ctrl_c_stops_everything(demo):
    info = demo.info
    # all of it runs until now: 5 process groups and 9 listening ports
    assert len(still_running(info)) == 5 + 9
    demo.proc.send_signal(signal.SIGINT)
    assert demo.finish() == 0
    assert "stopped; logs are kept in %s" % info["dir"] in demo.out
    assert still_running(info) == []


def test_seconds_stops_it_on_its_own(tmp_path):
    run = DemoRun(tmp_path / "demo", seconds=1)
    try:
        run.wait_ready()
        assert run.finish(timeout=90) == 0
    finally:
        run.kill()
    assert "stopping ..." in run.out
    assert still_running(run.info) == []


def test_a_taken_port_stops_it_before_anything_starts(tmp_path):
    taken = socket.socket()
    taken.bind(("127.0.0.1", 0))
    taken.listen(1)
    port = taken.getsockname()[1]
    try:
        r = subprocess.run([sys.executable, DEMO, "--port", str(port), "--seconds", "600",
                            "--dir", str(tmp_path / "demo")], capture_output=True, text=True,
                           timeout=60)
    finally:
        taken.close()
    assert r.returncode == 2
    assert ("demo: port %d on 127.0.0.1 is already in use; choose another one with --port, "
            "or leave --port out to get a free one" % port) in r.stderr
    assert "starting" not in r.stdout and "ready" not in r.stdout


def descendants(pid):
    """Every process below `pid` right now (its children's children too)."""
    found, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            tasks = os.listdir("/proc/%d/task" % p)
        except (FileNotFoundError, ProcessLookupError):  # it has ended
            continue
        # one thread that ends meanwhile leaves the others' children listed
        for task in tasks:
            try:
                with open("/proc/%d/task/%s/children" % (p, task)) as f:
                    kids = [int(x) for x in f.read().split()]
            except (FileNotFoundError, ProcessLookupError):
                continue
            found += kids
            todo += kids
    return found


def alive(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split(") ", 1)[1][0] != "Z"
    except (FileNotFoundError, ProcessLookupError):
        return False


def test_ctrl_c_during_start_up_stops_what_started(tmp_path):
    run = DemoRun(tmp_path / "demo", seconds=600)
    try:
        run.read_until(r"^starting the API firewall", timeout=120)
        started = descendants(run.proc.pid)
        # at least memcached, the RabbitMQ node and the infer group by now
        assert len(started) >= 3, started
        run.proc.send_signal(signal.SIGINT)
        assert run.finish() == 0
    finally:
        run.kill()
    assert "ready (" not in run.out
    assert [p for p in started if alive(p)] == []


# Loaded by the demo alone (it takes PYTHONPATH and its own variables out of
# the environment its children inherit): sends the demo SIGINT at one moment
# of its start-up, after writing down the pid and name of every process
# below the demo then. It is written out with descendants() above.
SIGINT_HOOK = r"""
import os, signal, subprocess, sys

_at, _how = os.environ.pop("DEMO_SIGINT_AT").split(":")
_out = os.environ.pop("DEMO_SIGINT_OUT")
del os.environ["PYTHONPATH"]


def _name(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except (FileNotFoundError, ProcessLookupError):  # it has ended
        return None


# `named`: programs by pid, for a child Linux has not named yet (see
# _execute_child)
def _sigint(named=None):
    named = named or {}
    with open(_out, "w") as f:
        for pid in descendants(os.getpid()):
            name = named.get(pid) or _name(pid)
            if name:
                f.write("%d %s\n" % (pid, name))
    signal.raise_signal(signal.SIGINT)


class _OnImport:
    # before the module named `_at` is looked for
    def find_spec(self, name, path=None, target=None):
        if name == _at:
            sys.meta_path.remove(self)
            if _how == "exec":
                # where a namedtuple or a dataclass is made: in exec()
                exec("_sigint()", {"_sigint": _sigint})
            elif _how == "del":
                # in a finalizer, where Python only prints what it raises
                _Finalized()
            else:
                _sigint()
        return None


class _Finalized:
    def __del__(self):
        _sigint()


if _at == "memcached":
    # memcached runs, but subprocess.Popen has not returned it yet
    _spawn = subprocess.Popen._execute_child

    def _execute_child(self, args, *rest):
        _spawn(self, args, *rest)
        if os.path.basename(args[0]) == "memcached":
            # Popen returns once the exec has closed the child's copies of
            # our descriptors; Linux names the child after the new program
            # (/proc/PID/comm) only later, so it may still read "python"
            _sigint({self.pid: "memcached"})

    subprocess.Popen._execute_child = _execute_child
else:
    sys.meta_path.insert(0, _OnImport())
"""


@pytest.mark.parametrize("at, started", [
    # the demo's own imports: nothing has started
    ("kwaf_harness:import", set()),
    # memcached's start, cut inside subprocess.Popen
    ("memcached:spawn", {"memcached"}),
    # the API firewall's set-up, in code that exec() runs
    ("kaf:exec", {"memcached", "beam.smp", "python"}),
    # the same moment, in a finalizer that swallows the exception
    ("kaf:del", {"memcached", "beam.smp", "python"}),
])
def test_ctrl_c_at_each_moment_of_start_up(tmp_path, at, started):
    hook = tmp_path / "hook"
    hook.mkdir()
    (hook / "sitecustomize.py").write_text(SIGINT_HOOK + "\n\n" + inspect.getsource(descendants))
    seen = tmp_path / "seen"
    env = dict(os.environ, PYTHONPATH=str(hook), DEMO_SIGINT_AT=at, DEMO_SIGINT_OUT=str(seen))
    run = DemoRun(tmp_path / "demo", seconds=600, env=env)
    try:
        rc = run.finish(timeout=300)
    finally:
        run.kill()
    assert rc == 0, run.out
    # the signal came at that moment, with these running
    below = dict(line.split(" ", 1) for line in seen.read_text().splitlines())
    assert started <= set(below.values()), below
    assert "ready (" not in run.out, run.out
    if not at.endswith(":del"):
        assert "Traceback" not in run.out, run.out
    if started:
        assert "stopped; logs are kept in" in run.out
    else:
        assert "starting" not in run.out
    assert [p for p in below if alive(int(p))] == []
