"""The main loop on a fake clock: task intervals, the hourly refresh, the
synchronisation groups and the MT data forwarding."""
import json
import time as _time

import pytest

import zeq
from zeq_harness import STOPPED, Q

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def tagged(d):
    d.api.state.tag = lambda: d.passes


def passes_of(d, path, method=None):
    return [r[3] for r in d.api.state.requests
            if r[1] == path and (method is None or r[0] == method)]


@pytest.mark.parametrize("delay,advance,passes,syncs", [
    (0, None, 34, [11, 22, 33]),
    (5, None, 34, [16, 32]),
    # interval 0: a pass runs the sync whenever the clock moved on
    (-10, lambda k: k % 2, 6, [1, 3, 5]),
    # below 0: every pass
    (-11, lambda k: k % 2, 6, [1, 2, 3, 4, 5, 6]),
    # clock set back: nothing until it has caught up again
    (0, lambda k: -20 if k == 1 else 1, 34, [32]),
])
def test_synchronisation_interval(daemon, delay, advance, passes, syncs):
    d = daemon
    d.configure(zeq_conf=d.default_zeq_conf("settings_upd_delay = {}\n".format(delay)))
    d.advance = advance
    tagged(d)
    assert d.run(passes=passes) is STOPPED
    assert passes_of(d, "/get_dyn_wl_hash") == syncs
    # each synchronisation pass also runs the MT stage and the host list check
    assert passes_of(d, "/get_mt_fp_hash") == syncs
    assert passes_of(d, "/v2/get_vhosts_list") == [0] + syncs


def test_agent_monitoring_after_more_than_30_seconds(daemon):
    d = daemon
    d.configure()
    tagged(d)
    assert d.run(passes=62) is STOPPED
    # one report at the end of start-up, then passes 31 and 62 (not 30, 61)
    assert passes_of(d, "/v1/set_agent_monitoring") == [0, 31, 62]
    bodies = [json.loads(r[2]) for r in d.api.state.requests
              if r[1] == "/v1/set_agent_monitoring"]
    assert all(b["uuid"] == d.proc("log_and_event_collector")[2] for b in bodies)


def test_clock_jump_runs_each_task_once(daemon):
    d = daemon
    d.configure()
    d.advance = lambda k: 5000 if k == 1 else 1
    tagged(d)
    assert d.run(passes=3) is STOPPED
    assert passes_of(d, "/v1/set_agent_monitoring") == [0, 1]
    assert passes_of(d, "/auth") == [0, 1]
    assert passes_of(d, "/get_dyn_wl_hash") == [1]


def test_hourly_refresh(daemon):
    d = daemon
    d.configure()
    d.api.state.feeds = {"cc": {"cc.db": "cc-data"}, "geoprx": {"tor.db": "t", "proxy.db": "p"},
                         "geocrwl": {"crawler.db": "c"}, "b64wl": {"b64wl.db": "QQ==\n"},
                         "crprl": {"crprl.db": "r"}}
    d.advance = lambda k: 3600 if k == 1 else 1
    tagged(d)
    assert d.run(passes=3) is STOPPED
    # 3600 s do not trigger it, 3601 s do; feeds run in order in the main thread
    assert passes_of(d, "/auth") == [0, 2]
    feeds = [r[1] for r in d.api.state.requests if r[1].startswith("/feed/")]
    assert feeds == ["/feed/cc", "/feed/geoprx", "/feed/geocrwl", "/feed/b64wl", "/feed/crprl"]
    assert set(passes_of(d, "/feed/cc") + passes_of(d, "/feed/crprl")) == {2}
    assert d.ns.b64wl == ["QQ=="]
    for rel, text in (("conf/global/db/cc.db", "cc-data"), ("conf/global/db/tor.db", "t"),
                      ("conf/global/db/proxy.db", "p"), ("conf/global/db/crawler.db", "c"),
                      ("conf/global/db/crprl.db", "r"), ("infer/db/b64wl.db", "QQ==\n")):
        assert open(d.path(rel)).read() == text, rel
    assert "zeq_main restart" not in d.service_calls()
    assert not [l for l in d.logs() if l[1] == "auth"]


def test_changed_token_restarts_then_refreshes_feeds(daemon):
    d = daemon
    d.configure()
    d.api.state.feeds = {"b64wl": {"b64wl.db": "Qg==\n"}}
    d.advance = lambda k: 3601 if k == 1 else 1
    tagged(d)

    def on_sleep(n):
        if d.started:
            d.api.state.geo_token = "token-2"
    d.on_sleep = on_sleep
    assert d.run(passes=1) is STOPPED
    msgs = d.messages()
    i = msgs.index("The data received from the authentication server has changed")
    assert d.logs()[i] == ("warn", "auth", msgs[i])
    assert msgs[i + 1] == "Kestrova AI ZEQ will be restarted"
    assert d.service_calls().count("zeq_main restart") == 1
    assert [s for p, s in d.sleeps if p == 1 and s == 5] == [5, 5]
    # the same pass went on with the feeds after the restart command, still
    # with the token of the start-up
    assert passes_of(d, "/feed/crprl") == [1]
    feeds = [r for r in d.api.state.requests if r[1] in ("/feed/cc", "/feed/geoprx", "/feed/geocrwl")]
    assert [r[4].get("X-Geo-Token") for r in feeds] == ["token-1"] * 3
    assert d.ns.b64wl == ["Qg=="]


def test_authorization_timeout_and_error(daemon, monkeypatch):
    d = daemon
    d.configure()
    d.advance = lambda k: 3601 if k in (1, 2) else 1
    real = zeq.func_timeout
    # the 60 s limit shortened; the daemon still passes 60
    limits = []

    def short_limit(timeout, func, args=()):
        limits.append(timeout)
        return real(0.2, func, args=args)
    monkeypatch.setattr(zeq, "func_timeout", short_limit)
    calls = []

    def get_auth(*args):
        calls.append(args)
        if len(calls) == 1:
            _time.sleep(2)
        return {"no token": 1}
    # started daemon first: the start-up authorization must answer
    orig = zeq.get_auth

    def switching(*args):
        return get_auth(*args) if d.started else orig(*args)
    monkeypatch.setattr(zeq, "get_auth", switching)
    tagged(d)
    assert d.run(passes=2) is STOPPED
    auth = [l for l in d.logs() if l[1] == "auth"]
    assert auth[0] == ("error", "auth", "A timeout occurred during the authentication process")
    assert auth[1] == ("error", "auth", "An error occurred during the authentication process: 'geo_token'")
    assert len(auth) == 2 and limits == [60, 60]
    assert passes_of(d, "/feed/cc") == [1, 2]
    assert calls[0] == (d.conf_base_dir + "/ca.crt", d.proc("mgmt_server_run")[4], {}, d.q_ec, d.q_log)


ART = {  # artefact -> (hash path, data path)
    "dyn_wl": ("/get_dyn_wl_hash", "/v2/get_dyn_wl"),
    "dyn_bl": ("/get_dyn_bl_hash", "/v2/get_dyn_bl"),
    "dyn_erl": ("/get_dyn_erl_hash", "/v2/get_dyn_erl"),
    "dyn_rprl": ("/get_dyn_rprl_hash", "/v1/get_dyn_rprl"),
    "dyn_settings": ("/get_dyn_settings_hash", "/v2/get_dyn_settings"),
    "url": ("/get_openapi_url_hash", "/get_openapi_url"),
    "schemas": ("/get_openapi_schemas_hash", "/get_openapi_schemas"),
    "nginx": ("/nginx/get_nginx_hash", "/nginx/get_nginx"),
    "snippets": ("/nginx/get_snippets_hash", "/nginx/get_snippets"),
    "upstream": ("/nginx/get_upstream_hash", "/nginx/get_upstream"),
    "dhparam": ("/nginx/get_dhparam_hash", "/nginx/secure/get_dhparam"),
    "certificate": ("/nginx/get_certificate_hash", "/nginx/secure/get_certificate"),
    "vhost": ("/nginx/get_vhost_hash", "/nginx/get_vhost"),
}
ORDER = ["dyn_wl", "dyn_bl", "dyn_erl", "dyn_rprl", "dyn_settings", "url", "schemas",
         "nginx", "snippets", "upstream", "dhparam", "certificate", "vhost"]
DIR_ARTEFACTS = {"snippets", "dhparam", "certificate"}


def serve(api, name, action, h="h1"):
    hp, dp = ART[name]
    api.state.hashes[hp] = h
    if name in DIR_ARTEFACTS:
        api.state.data[dp] = {"action": action, "files": {name + ".conf": name + "-" + h}}
    else:
        api.state.data[dp] = {"action": action, "content": name + "-" + h}


@pytest.mark.parametrize("replies,web_calls", [
    ({}, []),
    # "restart" outranks a later lighter action
    ({"dyn_bl": "restart", "dyn_settings": "reload"}, ["nginx restart"]),
    # else the last non-empty action of the group
    ({"dyn_wl": "reload", "dyn_erl": "", "dyn_rprl": "graceful"}, ["nginx graceful"]),
    # a new hash with an empty action: stored, no web-server call
    ({"dyn_wl": "", "url": ""}, []),
    # one call per group, never carried into the next group
    ({"dyn_wl": "reload", "schemas": "restart", "nginx": "reload", "vhost": "reload"},
     ["nginx reload", "nginx restart", "nginx reload"]),
    ({"nginx": "reload", "certificate": "restart", "upstream": "reload"}, ["nginx restart"]),
])
def test_synchronisation_groups(daemon, replies, web_calls):
    d = daemon
    d.configure()
    for name, action in replies.items():
        serve(d.api, name, action)
    tagged(d)
    assert d.run(passes=22) is STOPPED
    st = d.api.state
    # the hash endpoints are asked in order, in both synchronisation passes
    hashes = [r[1] for r in st.requests if r[1] in {v[0] for v in ART.values()}]
    assert hashes == [ART[n][0] for n in ORDER] * 2
    # content fetched once per changed artefact: the new hash was kept
    data = [r[1] for r in st.requests if r[1] in {v[1] for v in ART.values()}]
    assert data == [ART[n][1] for n in ORDER if n in replies]
    calls = [c for c in d.service_calls() if not c.startswith("api_firewall")]
    assert calls == web_calls
    # the group calls stand before the API firewall step when they close the
    # settings or OpenAPI groups
    all_calls = d.service_calls()
    if "schemas" in replies:
        i = all_calls.index("nginx restart")
        assert all_calls[i + 1].startswith("api_firewall")
    for name in replies:
        if name == "dyn_wl":
            assert open(d.path("conf/global/db/wl.db")).read() == "dyn_wl-h1"
        if name == "certificate":
            assert open(d.path("conf/nginx/ssl/certs/certificate.conf")).read() == "certificate-h1"
        if name == "vhost":
            assert open(d.path("conf/nginx/vhost.conf")).read() == "vhost-h1"


def test_changed_hash_fetched_again_and_false_reply_asked_again(daemon):
    d = daemon
    d.configure()
    serve(d.api, "dyn_wl", "reload", h="h1")
    tagged(d)

    def on_sleep(n):
        if d.passes == 15:
            serve(d.api, "dyn_wl", "restart", h="h2")
    d.on_sleep = on_sleep
    assert d.run(passes=22) is STOPPED
    assert passes_of(d, "/v2/get_dyn_wl") == [11, 22]
    assert open(d.path("conf/global/db/wl.db")).read() == "dyn_wl-h2"
    assert [c for c in d.service_calls() if c.startswith("nginx")] == ["nginx reload", "nginx restart"]


def test_api_generator_and_start_kaf_every_pass(daemon, monkeypatch):
    d = daemon
    d.configure()
    seen = []
    real_gen, real_start = zeq.api_generator, zeq.start_kaf

    def gen(*a):
        seen.append(("api_generator", a))
        return real_gen(*a)

    def start(*a):
        seen.append(("start_kaf", a))
        return real_start(*a)
    monkeypatch.setattr(zeq, "api_generator", gen)
    monkeypatch.setattr(zeq, "start_kaf", start)
    assert d.run(passes=22) is STOPPED
    b = d.conf_base_dir
    gen_args = (b + "/kaf", b + "/conf/openapi/openapi_schemas.json", b + "/kaf/api.py",
                b + "/kaf/schemas.json", d.q_ec, d.q_log)
    assert [s[0] for s in seen] == ["api_generator", "start_kaf"] * 3
    assert seen[0][1][1:] == gen_args and seen[0][1][0] is True
    assert seen[2][1] == (False,) + gen_args and seen[4][1] == (False,) + gen_args
    assert seen[1][1] == (d.q_ec, d.q_log)


def test_mt_data_forwarding(daemon):
    d = daemon
    d.configure()
    d.run_threads = {"mt_data_send"}
    d.api.state.mt_hash = "m1"
    d.api.state.mt_data = {"model": "x"}
    recs = [{"n": 1}, {"n": 2}, {"n": 3}]
    for r in recs:
        d.q_mt.put(r)
    tagged(d)

    def on_sleep(n):
        if d.passes == 12:
            d.q_mt.put({"n": 4})
    d.on_sleep = on_sleep
    assert d.run(passes=33) is STOPPED
    sends = [r for r in d.api.state.requests if r[1] == "/set_mt_data_uri"]
    assert [json.loads(r[2]) for r in sends] == [recs, [{"n": 4}]]
    assert [r[3] for r in sends] == [11, 22]
    # third sync pass: queue empty, no thread
    assert [n for n, _ in d.threads].count("mt_data_send") == 2
    assert passes_of(d, "/get_mt_data_uri") == [11]      # hash kept after that
    assert passes_of(d, "/get_mt_fp_hash") == [11, 22, 33]
    assert d.ns.mt_data == {"model": "x"}
    assert json.load(open(d.path("infer/mt.json"))) == {"model": "x"}
    args = dict(d.threads)["mt_data_send"]
    headers = d.proc("mgmt_server_run")[4]
    assert args[1:] == (d.api.url + "/set_mt_data_uri", "token-1", {}, {}, headers,
                        d.q_ec, d.q_log, False)


def test_mt_queue_failures(daemon, monkeypatch):
    d = daemon
    d.configure()

    class Flaky(Q):
        n = 0

        def get(self):
            self.n += 1
            item = super().get()
            if self.n == 2:
                raise EOFError("broken record")
            return item
    d.q_mt = Flaky([{"n": 1}, {"n": 2}, {"n": 3}])
    assert d.run(passes=11) is STOPPED
    assert ("error", "api",
            "An error occurred while receiving data from Kestrova WAF MT queue: broken record") in d.logs()
    sent = [a[0] for n, a in d.threads if n == "mt_data_send"]
    assert sent == [[{"n": 1}, {"n": 3}]]


def test_mt_data_get_failure_leaves_the_queue(daemon, monkeypatch):
    d = daemon
    d.configure()

    def boom(*a):
        raise OSError("Too many open files")
    monkeypatch.setattr(zeq, "mt_data_get", boom)
    d.q_mt.put({"n": 1})
    assert d.run(passes=11) is STOPPED
    assert ("error", "infer", "An error occurred while processing MT data: Too many open files") in d.logs()
    # not the model stage: a fatal text here restarts nothing
    assert "zeq_main restart" not in d.service_calls()
    assert not d.q_mt.empty()
    # the pass went on with the host list check
    assert d.api.state.paths().count("/v2/get_vhosts_list") == 2


def test_debug_line_for_model_answers(daemon):
    d = daemon
    d.api.state.vhosts = ["a.com"]
    d.configure(zeq_conf=d.default_zeq_conf("debug = true\n"))
    assert d.run(passes=11) is STOPPED
    assert ("debug", "api", "Request data from {}/get_models_uri: <Response [304]>"
            .format(d.api.url)) in d.logs()


@pytest.mark.parametrize("which,wait", [("botgate", 1), ("mgmt", 3), ("infer", 3)])
def test_busy_address_is_waited_for_silently(daemon, which, wait):
    import socket
    d = daemon
    d.configure()
    busy = socket.socket()
    busy.bind(("127.0.0.1", d.ports[which]))
    busy.listen(1)
    seen = {}

    def on_sleep(n):
        if n == wait and not d.started:
            seen.setdefault("waits", 0)
            seen["waits"] += 1
            if seen["waits"] == 3:
                seen["calls"] = list(d.service_calls())
                seen["procs"] = [p for p, _ in d.procs]
                seen["threads"] = list(d.threads)
                busy.close()
    d.on_sleep = on_sleep
    try:
        assert d.run(passes=0) is STOPPED
    finally:
        busy.close()
    assert seen["waits"] == 3
    target = {"botgate": "botgate_server_run", "mgmt": "mgmt_server_run",
              "infer": "infer_server_run"}[which]
    # nothing after the waiting step had run while the address was busy
    assert target not in seen["procs"]
    if which != "infer":
        assert seen["calls"] == []
    else:
        # no feed thread before the server started
        assert seen["threads"] == [] and "log_and_event_collector" in seen["procs"]
        assert len(d.threads) == 5
    assert target in [p for p, _ in d.procs]
    zeq_lines = [m for m in d.messages() if "running on" in m]
    assert len(zeq_lines) == 3


@pytest.mark.parametrize("status,calls", [
    # running: only the generator's own change at start-up restarts it
    ("0", ["api_firewall status", "api_firewall restart", "api_firewall status",
           "api_firewall status"]),
    # stopped: start_kaf brings it up at start-up and in the pass
    ("3", ["api_firewall status", "api_firewall status", "api_firewall restart",
           "api_firewall status", "api_firewall restart"]),
])
def test_api_firewall_restarted_only_when_not_running(daemon, monkeypatch, status, calls):
    d = daemon
    d.configure()
    monkeypatch.setenv("SERVICE_KAF_STATUS", status)
    assert d.run(passes=11) is STOPPED
    assert d.service_calls() == calls


def test_timers_count_from_the_start_of_main(daemon):
    """A start-up that took 40 s (kwaf.conf waited for) runs the monitoring
    report and the synchronisation in the very first pass."""
    d = daemon
    d.configure()
    d.withhold_kwaf_conf(4)
    tagged(d)
    assert d.run(passes=2) is STOPPED
    assert passes_of(d, "/v1/set_agent_monitoring") == [0, 1]
    assert passes_of(d, "/get_dyn_wl_hash") == [1]
