"""start_kaf against a recording `service` command put first on PATH, and
the argument binding of the module's functions."""
import os
import queue

import pytest

import core
import kaf
from generator_helpers import drain

# The recording command: one line per call with its arguments, exit status
# from the file status.<action> (0 when missing). With the file
# vanish.<action> present it deletes itself, so the next call cannot run it.
SERVICE = """#!/bin/sh
d=${0%/*}
printf '%s\\n' "$*" >> "$d/calls"
[ -e "$d/vanish.$2" ] && /bin/rm -f "$0"
if [ -e "$d/status.$2" ]; then read s < "$d/status.$2"; exit "$s"; fi
exit 0
"""


class Service:
    def __init__(self, d):
        self.dir = d
        self.path = os.path.join(d, "service")
        with open(self.path, "w") as f:
            f.write(SERVICE)
        os.chmod(self.path, 0o755)

    def status(self, action, code):
        with open(os.path.join(self.dir, "status." + action), "w") as f:
            f.write(str(code))

    def vanish_after(self, action):
        open(os.path.join(self.dir, "vanish." + action), "w").close()

    def calls(self):
        p = os.path.join(self.dir, "calls")
        if not os.path.exists(p):
            return []
        with open(p) as f:
            return f.read().splitlines()


@pytest.fixture
def service(tmp_path, monkeypatch):
    d = tmp_path / "bin"
    d.mkdir()
    # only the recording command is reachable: the machine's own service
    # command must never run from a test
    monkeypatch.setenv("PATH", str(d))
    return Service(str(d))


def start():
    q = queue.SimpleQueue()
    assert kaf.start_kaf(None, q) is None
    return drain(q)


NOT_RUNNING = [("warn", "openapi", "Kestrova API Firewall not running"),
               ("info", "openapi", "Kestrova API Firewall: service restarting")]


def test_running_service_is_left_alone(service):
    assert start() == []
    assert service.calls() == ["api_firewall status"]


@pytest.mark.parametrize("code", [1, 3, 4, 255])
def test_stopped_service_is_restarted(service, code):
    service.status("status", code)
    # a failing restart is not start_kaf's to report
    service.status("restart", 1)
    assert start() == NOT_RUNNING
    assert service.calls() == ["api_firewall status", "api_firewall restart"]


def test_status_query_that_raises_is_logged_without_restart(tmp_path,
                                                            monkeypatch):
    empty = tmp_path / "empty"
    empty.mkdir()
    monkeypatch.setenv("PATH", str(empty))
    logs = start()
    assert len(logs) == 1
    level, cat, msg = logs[0]
    assert (level, cat) == ("error", "openapi")
    assert msg.startswith("An error occurred while receiving the status of "
                          "Kestrova API Firewall: ")
    assert "service" in msg


def test_restart_that_raises_is_logged_after_the_two_lines(service):
    service.status("status", 3)
    service.vanish_after("status")
    logs = start()
    assert logs[:2] == NOT_RUNNING
    assert len(logs) == 3
    assert logs[2][:2] == ("error", "openapi")
    assert logs[2][2].startswith("An error occurred while receiving the status "
                                 "of Kestrova API Firewall: ")
    assert service.calls() == ["api_firewall status"]


def test_service_command_gets_an_argument_list(service, tmp_path):
    # A name with shell syntax reaches the command as one argument and runs
    # nothing.
    marker = tmp_path / "injected"
    name = "api_firewall; touch {} #".format(marker)
    assert core.system_service_cmd(name, "status", None, None) == 0
    assert not marker.exists()
    assert service.calls() == [name + " status"]
    service.status("status", 3)
    assert core.system_service_cmd("api_firewall", "status", None, None) == 3


def test_module_globals_in_order():
    # private helpers (leading "_") are not part of the module's names
    names = [n for n in vars(kaf) if not n.startswith("_")]
    assert names == [
        "hashlib", "json", "jsonref", "os", "re", "shutil", "deepcopy",
        "b64d", "get_md5", "idna_vhost_list_normalization", "log_processing",
        "system_service_cmd", "oa_methods", "start_kaf", "create_kaf",
        "api_generator", "oa_k2lower", "oa_migration", "oa_schema_processing",
        "oa_schemas_processing"]
    assert kaf.oa_methods == ["get", "put", "post", "delete", "options",
                              "head", "patch", "trace"]
    assert "GET" not in kaf.oa_methods
    for n in ("create_kaf", "start_kaf", "api_generator"):
        assert callable(getattr(kaf, n))
    assert kaf.log_processing is core.log_processing
    assert kaf.system_service_cmd is core.system_service_cmd


PARAMS = {
    "start_kaf": ["q_ec", "q_log"],
    "create_kaf": ["kaf_fname", "kaf_log_fname", "api_server_host",
                   "api_server_port", "q_ec", "q_log"],
    "oa_k2lower": ["data", "q_ec", "q_log"],
    "oa_migration": ["lvl", "schema_name", "data", "q_ec", "q_log"],
    "oa_schema_processing": ["schema_name", "schema", "q_ec", "q_log"],
    "oa_schemas_processing": ["kaf_dir", "data", "q_ec", "q_log"],
}


def binding_cases():
    for fn, params in PARAMS.items():
        n = len(params)
        count = "{}() takes exactly {} positional argument{} ({{}} given)".format(
            fn, n, "s" if n != 1 else "")
        yield fn, [0] * (n - 1), {}, count.format(n - 1)
        yield fn, [0] * (n + 1), {}, count.format(n + 1)
        yield fn, [0] * (n + 1), {"q_log": 0}, count.format(n + 1)
        yield fn, [0] * n, {"bogus": 1}, \
            "{}() got an unexpected keyword argument 'bogus'".format(fn)
        yield fn, [0] * n, {params[0]: 1}, \
            "{}() got multiple values for keyword argument '{}'".format(
                fn, params[0])
        # keywords leave the second-to-last parameter unbound: the count is
        # its position
        kw = {params[-1]: 0}
        yield fn, [0] * (n - 2), kw, count.format(n - 2)


@pytest.mark.parametrize("fn,args,kwargs,message", list(binding_cases()))
def test_wrong_binding_raises_type_error(tmp_path, fn, args, kwargs, message):
    with pytest.raises(TypeError) as e:
        getattr(kaf, fn)(*args, **kwargs)
    assert str(e.value) == message


def test_wrong_binding_writes_nothing(tmp_path):
    with pytest.raises(TypeError):
        kaf.create_kaf(str(tmp_path / "kaf.py"), str(tmp_path / "l.conf"),
                       "127.0.0.1", 5102, None)
    with pytest.raises(TypeError, match="keywords must be strings"):
        kaf.create_kaf(str(tmp_path / "kaf.py"), **{1: 2})
    assert os.listdir(tmp_path) == []


def test_keywords_in_any_order_bind_by_name(tmp_path):
    q = queue.SimpleQueue()
    log_fname = str(tmp_path / "l.conf")
    changed = kaf.create_kaf(q_log=q, q_ec=None, api_server_port=81,
                             api_server_host="h", kaf_log_fname=log_fname,
                             kaf_fname=str(tmp_path / "k.py"))
    assert changed is True
    with open(tmp_path / "k.py") as f:
        text = f.read()
    assert 'bind = "h:81"' in text
    assert "logconfig = '{}'".format(log_fname) in text
