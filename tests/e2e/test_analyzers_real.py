"""The analyzer exchanges through nginx with the real peers: the `infer`
server (a small trained model, the stand-in `core`, started as its launcher
would) and the generated API-firewall application under gunicorn."""
import multiprocessing
import re
import os
import sys

import pytest

from kwaf_harness import TOP, free_port, wait_port

sys.path.insert(0, os.path.join(TOP, "services", "launcher"))
sys.path.insert(0, os.path.join(TOP, "services", "infer"))
import infer  # noqa: E402
import launcher  # noqa: E402
import train_model  # noqa: E402
from test_kaf_app_gunicorn import DOC, HOST as SHOP, start_app, stop  # noqa: E402

FORK = multiprocessing.get_context("fork")
PROXY = "location / { proxy_pass {{upstream}}; }"


@pytest.fixture(scope="module")
def infer_server(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("models"))
    train_model.train(d, ["example.com"])
    shared = launcher.make_shared()
    models_vh, rf, vect = launcher.load_models(d, ["example.com"])
    port = free_port()
    args = (shared.ns, "127.0.0.1", port, True, models_vh, rf, vect, ["example.com"],
            "http://mgmt/set_mt_data_uri", "", "", {}, shared.q_mt, shared.q_ec, shared.q_log,
            False)
    p = FORK.Process(target=infer.infer_server_run, args=args)
    p.start()
    wait_port(port, timeout=20)
    yield port
    p.terminate()
    p.join(5)
    shared.shutdown()


@pytest.fixture(scope="module")
def shop_app(tmp_path_factory):
    proc, port, _ = start_app(tmp_path_factory.mktemp("shop"), {SHOP: DOC})
    yield port
    stop(proc)


@pytest.mark.parametrize("path, status, line", [
    ("/products/42?page=2", 200, r"has been unblocked by Kestrova AI ZEQ"),
    ("/search?id=1%27%20OR%20%271%27%3D%271%27%20--", 403,
     r"Kestrova WAF: the request [0-9a-f]{32} has been blocked by Kestrova AI ZEQ in ARGS"),
    ("/x/%3Cscript%3Ealert(1)%3C/script%3E", 403, r"has been blocked by Kestrova AI ZEQ in URL"),
])
def test_model_verdicts(nginx_factory, upstream, infer_server, path, status, line):
    ng = nginx_factory(http="kwaf on; kwaf_zeq_score 0; kwaf_zeq_addr 127.0.0.1:%d;"
                       % infer_server, server=PROXY)
    got, _, _ = ng.request("GET", path, headers={"Host": "example.com",
                                                 "User-Agent": "Mozilla/5.0 Firefox/121.0"})
    assert got == status
    assert ng.wait_log(line)
    assert len(upstream.requests) == (1 if status == 200 else 0)


@pytest.mark.parametrize("method, path, headers, body, status, zone", [
    ("GET", "/items?limit=5", {"X-Tenant": "acme"}, None, 200, None),
    ("GET", "/items?limit=500", {"X-Tenant": "acme"}, None, 403, "ARGS"),
    ("GET", "/items", {"X-Tenant": "ACME-1"}, None, 403, "HEADERS"),
    ("POST", "/items", {"Content-Type": "application/json"}, b'{"name": "pen", "price": 1.5}',
     200, None),
    ("POST", "/items", {"Content-Type": "application/json"}, b'{"name": "pen", "price": -3}',
     403, "BODY"),
])
def test_schema_verdicts(nginx_factory, upstream, shop_app, method, path, headers, body,
                         status, zone):
    ng = nginx_factory(
        http="kwaf on; kwaf_zeq_score 1000; kwaf_zeq_addr 127.0.0.1:%d; "
             "kwaf_af_addr 127.0.0.1:%d; kwaf_openapi %s /items;"
        % (free_port(), shop_app, SHOP), server=PROXY)
    h = {"Host": SHOP}
    h.update(headers)
    got, _, _ = ng.request(method, path, body=body, headers=h, timeout=20)
    assert got == status
    blocks = ng.log_lines(r"has been blocked by Kestrova API Firewall in")
    if zone:
        assert blocks and blocks[0].split(" in ", 1)[1].startswith(zone), blocks
    else:
        assert not blocks
        assert len(upstream.requests) == 1


def test_model_block_and_schema_block_give_events(nginx_factory, upstream, infer_server,
                                                  shop_app, rabbitmq):
    import base64
    from test_events_rabbitmq import Queues, record
    q = Queues(rabbitmq)
    q.purge("api", "kwaf")
    try:
        ng = nginx_factory(
            http="kwaf on; kwaf_zeq_score 0; kwaf_zeq_addr 127.0.0.1:%d; "
                 "kwaf_af_addr 127.0.0.1:%d; kwaf_openapi %s /items; kwaf_events on; "
                 "kwaf_rmq_host 127.0.0.1; kwaf_rmq_port %d; kwaf_rmq_user %s; "
                 "kwaf_rmq_password %s;"
            % (infer_server, shop_app, SHOP, rabbitmq.port, rabbitmq.user, rabbitmq.password),
            server=PROXY)
        status, _, _ = ng.request("GET", "/search?id=1%27%20OR%20%271%27%3D%271%27%20--",
                                  headers={"Host": "example.com"})
        assert status == 403
        rid = re.search(r"the request ([0-9a-f]{32}) has been blocked by Kestrova AI ZEQ",
                        ng.wait_log(r"blocked by Kestrova AI ZEQ")[0]).group(1)
        recs = [record(m) for m in q.get_all("api")]
        assert [base64.b64decode(r["request_id"]).decode() for r in recs] == [rid]
        assert b"ARGS" in base64.b64decode(recs[0]["mz"])

        status, _, _ = ng.request("GET", "/items?limit=500", headers={"Host": SHOP,
                                                                      "X-Tenant": "acme"})
        assert status == 403
        recs = [record(m) for m in q.get_all("api")]
        assert len(recs) == 1
        assert base64.b64decode(recs[0]["mz"]).startswith(b"ARGS")
    finally:
        q.close()
