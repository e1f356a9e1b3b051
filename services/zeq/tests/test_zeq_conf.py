"""zeq.conf: defaults, address keys, switches and rejected files."""
import pytest

from zeq_harness import STOPPED

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")

DEFAULTS = {"infer": ("127.0.0.1", 5101), "api": ("127.0.0.1", 5102),
            "mgmt": ("127.0.0.1", 5103), "botgate": ("127.0.0.1", 5104),
            "debug": False, "sender": False}

# (zeq.conf text with {infer}/{api}/{mgmt}/{botgate} free ports, changes
#  against DEFAULTS, log lines expected (level, category, message prefix))
CASES = {
    "section only": ("[main]\n", {}, []),
    "file missing": (None, {}, []),
    "Main is another section": ("[Main]\ndebug = yes\ninfer_socket = 127.0.0.1:{infer}\n", {}, []),
    "infer_socket wins over tcp_socket": (
        "[main]\ntcp_socket = 127.0.0.5:{api}\ninfer_socket = 127.0.0.6:{infer}\n",
        {"infer": ("127.0.0.6", "{infer}")}, []),
    "tcp_socket alone": ("[main]\ntcp_socket = 127.0.0.5:{infer}\n",
                         {"infer": ("127.0.0.5", "{infer}")}, []),
    "no colon is ignored": ("[main]\napi_socket = 5999\n", {}, []),
    "empty host": ("[main]\nmgmt_socket = :{mgmt}\n", {"mgmt": ("", "{mgmt}")}, []),
    "fields after the second": ("[main]\nmgmt_socket = 127.0.0.4:{mgmt}:2\n",
                                {"mgmt": ("127.0.0.4", "{mgmt}")}, []),
    "bad port keeps the new host": (
        "[main]\nbotgate_socket = 127.0.0.3:abc\n", {"botgate": ("127.0.0.3", 5104)},
        [("error", "network", "An error occurred while processing botgate_socket settings from ")]),
    "DEFAULT section counts": ("[DEFAULT]\ndebug = on\n[main]\n", {"debug": True}, []),
    "keys are case-insensitive": ("[main]\nDEBUG = yes\n", {"debug": True}, []),
    "sender on": ("[main]\nbotgate_api_sender = TRUE\n", {"sender": True},
                  [("info", "botgate", "Sending botgate data to API is active")]),
    "delay 30": ("[main]\nsettings_upd_delay = 30\n", {},
                 [("info", "settings", "Additional delay when updating settings: 30")]),
    "delay not a number": ("[main]\nsettings_upd_delay = soon\n", {},
                           [("error", "settings",
                             "An error occurred while processing settings_upd_delay from ")]),
    "api address": ("[main]\napi_socket = 127.0.0.7:{api}\n", {"api": ("127.0.0.7", "{api}")}, []),
}


def _port(v, ports):
    return int(v.format(**ports)) if isinstance(v, str) else v


def _observed(d):
    bg = d.proc("botgate_server_run")
    mg = d.proc("mgmt_server_run")
    inf = d.proc("infer_server_run")
    with open(d.path("kaf/kaf.py")) as f:
        kaf = f.read()
    api = [l for l in kaf.splitlines() if l.startswith("bind = ")][0]
    host, port = api[len('bind = "'):-1].rsplit(":", 1)
    assert mg[7] is inf[15]
    return {"infer": (inf[1], inf[2]), "api": (host, int(port)), "mgmt": (mg[0], mg[1]),
            "botgate": (bg[0], bg[1]), "debug": inf[15], "sender": bg[2]}


@pytest.mark.parametrize("name", sorted(CASES))
def test_zeq_conf_table(daemon, name):
    d = daemon
    text, changes, lines = CASES[name]
    d.configure(zeq_conf="" if text is None else text.format(**d.ports))
    if text is None:
        import os
        os.remove(d.path("zeq.conf"))
    assert d.run(passes=0) is STOPPED
    want = dict(DEFAULTS)
    for k, v in changes.items():
        want[k] = (v[0], _port(v[1], d.ports)) if isinstance(v, tuple) else v
    assert _observed(d) == want
    logs = [l for l in d.logs() if l[1] in ("settings", "network", "botgate", "os")
            and not l[2].startswith(("Kestrova WAF API", "Botgate inspection", "MGMT Service",
                                     "INFER inspection", "File ", "START", "Reading"))]
    assert len(logs) == len(lines), logs
    for got, (level, cat, prefix) in zip(logs, lines):
        assert got[0] == level and got[1] == cat and got[2].startswith(prefix), got
    n_procs = 6 if want["sender"] else 5
    assert len(d.procs) == n_procs
    if want["sender"]:
        assert d.proc("botgate_queue_processing") == (
            d.api.url + "/v1/set_botgate", d.q_botgate,
            d.proc("mgmt_server_run")[4], {}, d.q_ec, d.q_log)


@pytest.mark.parametrize("text,message", [
    ("[main]\ndebug = 1\ndebug = 0\n", "An error occurred while reading configuration file {}: "),
    ("debug = 1\n[main]\n", "An error occurred while reading configuration file {}: "),
    ("[main]\ndebug\n", "An error occurred while reading configuration file {}: "),
    ("[main]\nbotgate_api_sender = maybe\n", "Configuration file {} is not correct: "),
])
def test_rejected_zeq_conf_returns_false(daemon, text, message):
    d = daemon
    d.configure(zeq_conf=text)
    assert d.run(passes=0) is False
    conf = d.conf_base_dir + "/zeq.conf"
    last = d.logs()[-1]
    assert last[0] == "error" and last[2].startswith(message.format(conf))
    if "not correct" in message:
        assert last[1] == "settings" and last[2].endswith(":")
    else:
        assert last[1] == "os"
    assert [n for n, _ in d.procs] == ["q_log_processing"]
    assert d.api.state.requests == []


def test_debug_that_is_no_boolean_ends_main(daemon):
    d = daemon
    d.configure(zeq_conf="[main]\ndebug = maybe\n")
    with pytest.raises(ValueError):
        d.run(passes=0)
    assert [n for n, _ in d.procs] == ["q_log_processing"]
