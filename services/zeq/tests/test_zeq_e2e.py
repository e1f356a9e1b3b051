"""End to end: the stand-in launcher runs zeq.main against the fake
management API. The daemon brings up the real infer and botgate servers on
their configured ports and, through the service command stand-in, the
generated API-firewall application under gunicorn; engine-shaped requests
are then answered by the servers the daemon started.

The launcher runs in a private mount namespace with a temporary file system
on /var/log, so the daemon's fixed log path stays off the machine's logs;
the configuration root lies below the test directory (KWAF_ETC_ROOT)."""
import base64
import json
import os
import signal
import socket
import subprocess
import sys
import time

import pytest

from zeq_harness import BIN, free_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testlib"))
from handler_harness import b64, engine_request  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(os.path.dirname(HERE)))
VENV_BIN = os.path.dirname(sys.executable)


def _ready():
    try:
        if subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode != 0:
            return False
    except OSError:
        return False
    return os.path.exists(os.path.join(VENV_BIN, "gunicorn"))


pytestmark = [pytest.mark.skipif(not _ready(), reason="needs mount namespaces and gunicorn"),
              pytest.mark.filterwarnings("ignore::DeprecationWarning")]


def exchange(port, obj, timeout=20):
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as c:
        c.sendall(json.dumps(obj, separators=(",", ":")).encode())
        data = b""
        while True:
            chunk = c.recv(65536)
            if not chunk:
                return data
            data += chunk


def wait_port(port, proc, limit=60.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        assert proc.poll() is None, proc.stderr.read().decode()
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return
        except OSError:
            time.sleep(0.1)
    raise AssertionError("port {} never listened".format(port))


@pytest.fixture
def running(tmp_path, api):
    sys.path.insert(0, os.path.join(TOP, "services", "infer"))
    import train_model
    etc = tmp_path / "etc"
    root = etc / "nginx" / "kwaf"
    ports = {k: free_port() for k in ("infer", "api", "mgmt", "botgate")}
    (root / "conf" / "global").mkdir(parents=True)
    (root / "zeq.conf").write_text(
        "[main]\ninfer_socket = 127.0.0.1:{infer}\napi_socket = 127.0.0.1:{api}\n"
        "mgmt_socket = 127.0.0.1:{mgmt}\nbotgate_socket = 127.0.0.1:{botgate}\n"
        # a synchronisation pass every second keeps the test short
        "settings_upd_delay = -10\n".format(**ports))
    (root / "conf" / "global" / "kwaf.conf").write_text(
        "kwaf_api_conf host={};\n".format(api.url))
    train_model.train(str(root / "infer"), ["example.com"])
    api.state.vhosts = ["example.com"]
    api.state.hashes["/get_dyn_wl_hash"] = "w1"
    api.state.data["/v2/get_dyn_wl"] = {"action": "reload", "content": "WL wl:1001 \"mz:ARGS\";\n"}
    env = {k: v for k, v in os.environ.items() if not k.startswith(("KWAF_", "SERVICE_"))}
    env.update({
        "PYTHONPATH": os.pathsep.join([os.path.join(TOP, "build", "py"),
                                       os.path.join(TOP, "services", "core"),
                                       os.path.join(TOP, "services", "mgmt")]),
        "PATH": BIN + os.pathsep + VENV_BIN + os.pathsep + env.get("PATH", ""),
        "KWAF_ETC_ROOT": str(etc),
        "KWAF_AUTH_URL": api.url + "/auth",
        "SERVICE_RECORD": str(tmp_path / "service.calls"),
        "SERVICE_KAF_DIR": str(root / "kaf"),
        "SERVICE_GUNICORN": os.path.join(VENV_BIN, "gunicorn"),
        "MGMT_RECORD": str(tmp_path / "mgmt.calls"),
    })
    proc = subprocess.Popen(
        ["unshare", "-m", "sh", "-c",
         'mount --make-rprivate / && mount -t tmpfs tmpfs /var/log && exec "$@"', "sh",
         sys.executable, os.path.join(TOP, "services", "launcher", "launcher.py")],
        env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
    try:
        yield proc, ports, root, tmp_path, api
    finally:
        # the launcher, its processes and the API firewall share one group
        try:
            os.killpg(proc.pid, signal.SIGTERM)
        except OSError:
            pass
        end = time.monotonic() + 15
        while time.monotonic() < end:
            proc.poll()     # reap the launcher, or it stays in the group
            try:
                os.killpg(proc.pid, 0)
            except OSError:
                break
            time.sleep(0.1)
        else:
            try:
                os.killpg(proc.pid, signal.SIGKILL)
            except OSError:
                pass
        proc.wait(10)


def running_api(running):
    return running[4]


def test_daemon_brings_up_the_servers(running):
    proc, ports, root, tmp, _ = running
    wait_port(ports["botgate"], proc)
    wait_port(ports["infer"], proc)
    wait_port(ports["api"], proc)

    # the machine-learning server the daemon started, with the model it loaded
    clean = json.loads(exchange(ports["infer"], engine_request(request_id="z-clean")))
    assert clean == {"request_id": "z-clean", "result": "0"}
    attack = json.loads(exchange(ports["infer"], engine_request(
        request_id="z-sqli", args=b64("id=1' OR '1'='1' --"))))
    assert attack == {"request_id": "z-sqli", "result": "1", "mz": "ARGS"}
    other = json.loads(exchange(ports["infer"], engine_request(request_id="z-o", vhost="other.org")))
    assert other["request_id"] == "z-o" and other["result"] != "1"

    # the bot-check server answers one JSON object per connection
    reply = exchange(ports["botgate"], {"request_id": "q1", "botgate_id": "bg-1",
                                        "ip": "192.0.2.8", "ua": "Mozilla/5.0", "data": "{}"})
    assert isinstance(json.loads(reply), dict)

    # the generated API-firewall application answers HTTP under gunicorn
    with socket.create_connection(("127.0.0.1", ports["api"]), timeout=10) as c:
        c.sendall(b"GET /nothing HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
        head = c.recv(4096)
    assert head.startswith(b"HTTP/1.1 ")

    # the management stand-in got its arguments; the log went to the
    # namespace's own /var/log
    deadline = time.monotonic() + 10
    while not (tmp / "mgmt.calls").exists() and time.monotonic() < deadline:
        time.sleep(0.1)
    rec = json.loads((tmp / "mgmt.calls").read_text().splitlines()[0])
    assert (rec["host"], rec["port"], rec["geo_token"]) == ("127.0.0.1", ports["mgmt"], "token-1")
    log = "/proc/{}/root/var/log/kwaf/zeq.log".format(proc.pid)
    deadline = time.monotonic() + 10
    text = ""
    while time.monotonic() < deadline:
        text = open(log).read() if os.path.exists(log) else ""
        if "INFER inspection running on" in text:
            break
        time.sleep(0.1)
    lines = text.splitlines()
    assert lines[0].endswith(" info os START")
    assert "INFER inspection running on 127.0.0.1:{}".format(ports["infer"]) in text
    assert not os.path.exists("/var/log/kwaf/zeq.log") or "127.0.0.1:{}".format(ports["infer"]) \
        not in open("/var/log/kwaf/zeq.log").read()
    calls = (tmp / "service.calls").read_text().splitlines()
    assert "api_firewall restart" in calls

    # the main loop synchronises: the rule list for the engine is written and
    # the web server gets one reload; the model inventory goes out
    wl = root / "conf" / "global" / "db" / "wl.db"
    deadline = time.monotonic() + 30
    def model_posts():
        return [r for r in running_api(running).state.requests if r[1] == "/get_models_uri"]

    # the model inventory goes out after the artefact groups of the same pass
    while time.monotonic() < deadline:
        if (wl.read_text() and "nginx reload" in (tmp / "service.calls").read_text()
                and model_posts()):
            break
        time.sleep(0.2)
    assert wl.read_text() == "WL wl:1001 \"mz:ARGS\";\n"
    calls = (tmp / "service.calls").read_text().splitlines()
    assert calls.count("nginx reload") == 1
    assert "zeq_main restart" not in calls
    posts = model_posts()
    assert posts
    inv = json.loads(base64.b64decode(posts[0][2]))
    assert set(inv) == {"example.com_rf.infer", "example.com_vect.infer"}
