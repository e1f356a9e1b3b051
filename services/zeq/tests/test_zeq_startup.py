"""Start-up of zeq.main: order and log lines, working tree, include file,
process and thread argument lists, kwaf.conf and its failures."""
import os
import socket

import pytest

from zeq_harness import STOPPED, Daemon, machine_uuid

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def local_ip():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.connect(("10.254.254.254", 1))
        return s.getsockname()[0]
    except OSError:
        return "127.0.0.1"
    finally:
        s.close()


ZEQ_DIRS = ["infer", "conf/global", "conf/global/db", "kaf", "conf/openapi", "infer/db"]
NGINX_DIRS = ["conf/nginx", "conf/nginx/snippets", "conf/nginx/ssl",
              "conf/nginx/ssl/dhparam", "conf/nginx/ssl/certs", "conf/nginx/ssl/private"]
ZEQ_FILES = ["infer/db/crprl.db", "infer/db/b64wl.db", "infer/db/vhosts_list.db",
             "kaf/kaf.py", "kaf/logging.conf", "kaf/api.py", "kaf/schemas.json",
             "conf/openapi/openapi_schemas.json", "infer/mt.json",
             "conf/global/db/cc.db", "conf/global/db/wl.db", "conf/global/db/bl.db",
             "conf/global/db/erl.db", "conf/global/db/rprl.db",
             "conf/global/db/settings.db", "conf/global/db/openapi.db",
             "conf/global/db/b64wl.db", "conf/global/db/zeq_host.db"]
NGINX_FILES = ["conf/global/nginx-inc.conf", "conf/nginx/nginx.conf",
               "conf/nginx/vhost.conf", "conf/nginx/upstream.conf"]


def test_fresh_start_order_tree_and_arguments(daemon):
    d = daemon
    d.configure()
    d.write("infer/mt.json", '{"k": [1, 2]}')
    d.write("infer/db/b64wl.db", "YQ==\nYg==\n")
    assert d.run(passes=0) is STOPPED

    uuid = machine_uuid()
    headers = {"User-Agent": "Kestrova AI ZEQ Service ({})".format(uuid)}
    p = d.ports
    msgs = d.messages()
    assert msgs[0] == "START"
    order = ["START", "Reading configuration",
             "Kestrova WAF API Base URL: {}".format(d.api.url),
             "Botgate inspection running on 127.0.0.1:{}".format(p["botgate"]),
             "MGMT Service Interface running on 127.0.0.1:{}".format(p["mgmt"]),
             "INFER inspection running on 127.0.0.1:{}".format(p["infer"])]
    assert [m for m in msgs if m in order] == order
    assert not [l for l in d.logs() if l[0] in ("error", "fatal")]

    # the working tree, conf/global/db included: nothing asked for a restart
    for rel in ZEQ_DIRS + NGINX_DIRS:
        assert os.path.isdir(d.path(rel)), rel
    for rel in ZEQ_FILES + NGINX_FILES:
        assert os.path.isfile(d.path(rel)), rel
    assert "zeq_main restart" not in d.service_calls()
    for never in ("conf/global/db/tor.db", "conf/global/db/proxy.db",
                  "conf/global/db/crawler.db", "conf/global/db/crprl.db",
                  "conf/global/kwaf.conf.tmp", "ca.crt"):
        assert not os.path.exists(d.path(never)), never

    # the include file, byte for byte
    base = d.conf_base_dir
    with open(d.path("conf/global/nginx-inc.conf"), "rb") as f:
        assert f.read() == ("include {0}/conf/nginx/nginx.conf;\n"
                            "include {0}/conf/nginx/vhost.conf;\n"
                            "include {0}/conf/nginx/upstream.conf;".format(base)).encode()

    # namespace: MT data and base64 whitelist loaded
    assert d.ns.mt_data == {"k": [1, 2]}
    assert d.ns.b64wl == ["YQ==", "Yg=="]

    # processes, in order, with their argument tuples
    assert [n for n, _ in d.procs] == ["q_log_processing", "botgate_server_run",
                                       "mgmt_server_run", "log_and_event_collector",
                                       "infer_server_run"]
    qe, ql = d.q_ec, d.q_log
    assert d.proc("q_log_processing") == ("/var/log/kwaf/zeq.log", ql)
    assert d.proc("botgate_server_run") == ("127.0.0.1", p["botgate"], False, d.q_botgate, qe, ql)
    assert d.proc("mgmt_server_run") == ("127.0.0.1", p["mgmt"], "token-1", {}, headers, qe, ql, False)
    assert d.proc("log_and_event_collector") == (
        d.api.url + "/set_event", local_ip(), uuid, headers, {}, qe, ql, False)
    inf = d.proc("infer_server_run")
    assert inf == (d.ns, "127.0.0.1", p["infer"], False, [], [], [], [],
                   d.api.url + "/set_mt_data_uri", {}, {}, headers, d.q_mt, qe, ql, False)
    assert inf[3] is False

    # five feed threads, in order
    db = base + "/conf/global/db"
    assert d.threads == [
        ("cc_data_update", (db + "/cc.db", db, "token-1", {}, headers, qe, ql)),
        ("geoprx_get", (db + "/tor.db", db + "/proxy.db", db, "token-1", {}, headers, qe, ql)),
        ("geocrwl_get", (db + "/crawler.db", db, "token-1", {}, headers, qe, ql)),
        ("b64wl_get", (base + "/infer/db/b64wl.db", db + "/b64wl.db", db, {}, headers, qe, ql)),
        ("crprl_get", (db + "/crprl.db", db, {}, headers, qe, ql)),
    ]

    # management API: authorization, host list, one monitoring report
    st = d.api.state
    assert st.paths() == ["/auth", "/v2/get_vhosts_list", "/v1/set_agent_monitoring"]
    assert all(r[4].get("User-Agent") == headers["User-Agent"] for r in st.requests)
    # the API firewall: configured with its address, then brought up
    with open(d.path("kaf/kaf.py")) as f:
        assert 'bind = "127.0.0.1:{}"'.format(p["api"]) in f.read()
    # start_kaf last: the service is down here, so it is brought up once
    calls = d.service_calls()
    assert calls[-2:] == ["api_firewall status", "api_firewall restart"]
    assert set(calls) == {"api_firewall status", "api_firewall restart"}


def test_web_server_outside_nginx_family(tmp_path, monkeypatch, api):
    d = Daemon(tmp_path, monkeypatch, api, web="apache2", nginx=False)
    d.configure()
    api.state.hashes["/nginx/get_nginx_hash"] = "h"
    assert d.run(passes=11) is STOPPED
    for rel in ZEQ_DIRS + ZEQ_FILES:
        assert os.path.exists(d.path(rel)), rel
    for rel in NGINX_DIRS + NGINX_FILES:
        assert not os.path.exists(d.path(rel)), rel
    assert not [p for p in api.state.paths() if p.startswith("/nginx/")]
    # the synchronisation pass made seven artefact calls
    assert len([p for p in api.state.paths()
                if p.endswith("_hash") and p != "/get_mt_fp_hash"]) == 7


def test_unwritable_files_restart_once_each_and_start_up_goes_on(daemon):
    d = daemon
    d.configure()
    # infer/db taken by a plain file: its directory and its files cannot be made
    d.write("infer/db", "")
    assert d.run(passes=0) is STOPPED
    fatal = [l for l in d.logs() if l[0] == "fatal"]
    bad = ["crprl.db", "b64wl.db", "vhosts_list.db", "crprl.db", "b64wl.db"]
    assert [l[1] for l in fatal] == ["os"] * 5
    for line, name in zip(fatal, bad):
        assert line[2].startswith("An error occurred while creating file {}/infer/db/{}: "
                                  .format(d.conf_base_dir, name))
    assert d.service_calls().count("zeq_main restart") == 5
    assert d.messages().count("Kestrova AI ZEQ will be restarted") == 5
    assert [s for _, s in d.sleeps].count(5) == 10
    # every other file was still created and start-up reached the servers
    assert os.path.isfile(d.path("conf/global/db/wl.db"))
    assert "infer_server_run" in [n for n, _ in d.procs]


def test_include_file_replaced_and_failure_restarts(daemon):
    d = daemon
    d.configure()
    d.write("conf/global/nginx-inc.conf", "# old\ninclude /elsewhere.conf;\n")
    assert d.run(passes=0) is STOPPED
    with open(d.path("conf/global/nginx-inc.conf")) as f:
        text = f.read()
    assert text.count("include ") == 3 and text.endswith("upstream.conf;")
    assert "old" not in text


def test_include_file_that_cannot_be_written(daemon):
    d = daemon
    d.configure()
    os.makedirs(d.path("conf/global/nginx-inc.conf"))
    assert d.run(passes=0) is STOPPED
    fatal = [l for l in d.logs() if l[0] == "fatal"]
    assert len(fatal) == 1
    assert fatal[0][2].startswith("An error occurred while creating file {}/conf/global/nginx-inc.conf: "
                                  .format(d.conf_base_dir))
    assert d.service_calls().count("zeq_main restart") == 1
    msgs = d.messages()
    i = msgs.index(fatal[0][2])
    assert msgs[i + 1] == "Kestrova AI ZEQ will be restarted"
    # start-up goes on to the servers
    assert "INFER inspection running on 127.0.0.1:{}".format(d.ports["infer"]) in msgs


# kwaf.conf: (text, expected api_url or None for the fatal path, sys proxy, api proxy)
def _kwaf_cases(url):
    return [
        ("kwaf_api_conf host={};\n".format(url), url, {}, {}),
        ("   kwaf_api_conf host={};\n".format(url), url, {}, {}),
        ("#kwaf_api_conf host={};\n".format(url), None, None, None),
        ("  # kwaf_api_conf host={};\n".format(url), None, None, None),
        ("kwaf_api_conf host=none;\n", None, None, None),
        ("kwaf_api_conf\n", None, None, None),
        ("x kwaf_api_conf host={};\n".format(url), None, None, None),
        # later line wins part by part
        ("kwaf_api_conf host=http://127.0.0.9:1 sys=10.0.0.1:3128;\n"
         "kwaf_api_conf host={};\n".format(url), url, "http://10.0.0.1:3128", {}),
        # an explicit proxy directive overrides kwaf_api_conf wherever it stands
        ("kwaf_sys_proxy 10.0.0.2:8080;\n"
         "kwaf_api_conf host={} sys=10.0.0.1:3128;\n".format(url), url, "http://10.0.0.2:8080", {}),
        ("kwaf_api_conf host={};\nkwaf_api_proxy 10.0.0.3:8080\n".format(url), url, {}, {}),
        ("kwaf_api_conf host={};\nkwaf_api_proxy none;\n".format(url), url, {}, {}),
    ]


@pytest.mark.parametrize("case", range(11))
def test_kwaf_conf(daemon, monkeypatch, case):
    d = daemon
    text, url, sys_p, api_p = _kwaf_cases(d.api.url)[case]
    d.configure(kwaf_conf=text)
    if isinstance(sys_p, str):
        # proxies are only recorded: the authorization goes direct
        monkeypatch.delenv("KWAF_AUTH_URL")
    r = d.run(passes=0)
    if url is None:
        assert r is False
        fatal = [l for l in d.logs() if l[0] == "fatal"]
        assert fatal == [("fatal", "settings", "Kestrova WAF API URL is not set in {}"
                          .format(d.conf_base_dir + "/conf/global/kwaf.conf"))]
        assert d.messages()[-1] == "Kestrova AI ZEQ will be restarted"
        assert d.service_calls() == ["zeq_main restart"]
        assert [s for _, s in d.sleeps] == [5]
        assert [n for n, _ in d.procs] == ["q_log_processing"]
        return
    assert r is STOPPED
    inf = d.proc("infer_server_run")
    assert inf[8] == url + "/set_mt_data_uri"
    want_sys = {"http": sys_p, "https": sys_p} if isinstance(sys_p, str) else sys_p
    assert inf[9] == want_sys and inf[10] == api_p
    assert d.proc("mgmt_server_run")[3] == want_sys


def test_kwaf_conf_waited_for(daemon):
    d = daemon
    d.configure()
    waits = d.withhold_kwaf_conf(2)
    assert d.run(passes=0) is STOPPED
    assert d.logs().count(("error", "setting", "File not found: {}".format(
        d.conf_base_dir + "/conf/global/kwaf.conf"))) == 2
    assert waits == [10, 10]
    assert "infer_server_run" in [n for n, _ in d.procs]


def test_credentials_never_logged(daemon, monkeypatch):
    d = daemon
    user_url = d.api.url.replace("http://", "http://admin:s3cret@")
    d.configure(kwaf_conf="kwaf_api_conf host={};\n"
                          "kwaf_api_proxy http://puser:pw0rd@127.0.0.1:9;\n"
                          "kwaf_sys_proxy joe:hunter2@127.0.0.1:8;\n".format(user_url))
    monkeypatch.delenv("KWAF_AUTH_URL")
    assert d.run(passes=0) is STOPPED
    text = "\n".join(d.messages())
    for secret in ("s3cret", "pw0rd", "hunter2", "admin", "puser", "joe:"):
        assert secret not in text
    assert "Kestrova WAF API Base URL: {}".format(d.api.url) in d.messages()
    assert "API proxy server: http://127.0.0.1:9" in d.messages()
    assert "System proxy server: http://127.0.0.1:8" in d.messages()
    # the values themselves reach the servers unchanged
    assert d.proc("infer_server_run")[10] == {"http": "http://puser:pw0rd@127.0.0.1:9",
                                              "https": "http://puser:pw0rd@127.0.0.1:9"}


def test_start_up_steps_in_order(daemon):
    d = daemon
    d.configure(zeq_conf=d.default_zeq_conf("botgate_api_sender = on\n"))
    assert d.run(passes=0) is STOPPED
    p = d.ports
    ev = [e for e in d.events if e != ("call", "create_directory")]
    kaf = [e for e in ev if e[0] == "log" and e[1].startswith(("File ", "Kestrova API Firewall"))]
    ev = [e for e in ev if e not in kaf]
    assert ev == [
        ("proc", "q_log_processing"), ("log", "START"),
        ("log", "Reading configuration"), ("log", "Sending botgate data to API is active"),
        ("log", "Kestrova WAF API Base URL: {}".format(d.api.url)),
        ("call", "get_auth"), ("call", "mt_data_load"),
        ("proc", "botgate_server_run"),
        ("log", "Botgate inspection running on 127.0.0.1:{}".format(p["botgate"])),
        ("proc", "mgmt_server_run"),
        ("log", "MGMT Service Interface running on 127.0.0.1:{}".format(p["mgmt"])),
        ("call", "create_kaf"), ("call", "api_generator"), ("call", "start_kaf"),
        ("proc", "log_and_event_collector"), ("proc", "botgate_queue_processing"),
        ("call", "vhosts_list_get"), ("call", "vhosts_list_load"),
        ("proc", "infer_server_run"),
        ("log", "INFER inspection running on 127.0.0.1:{}".format(p["infer"])),
        ("thread", "cc_data_update"), ("thread", "geoprx_get"), ("thread", "geocrwl_get"),
        ("thread", "b64wl_get"), ("thread", "crprl_get"),
        ("call", "b64wl_load"), ("call", "amd_processing"),
    ]
    # the directories are made before zeq.conf is read, conf/global/db among them
    dirs = [i for i, e in enumerate(d.events) if e == ("call", "create_directory")]
    assert len(dirs) == 12
    assert max(dirs) < d.events.index(("log", "Reading configuration"))
