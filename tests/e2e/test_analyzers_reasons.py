"""How failed analyzer exchanges end, seen in the published event: the
state-5 record carries the exact reason of each way an exchange can fail."""
import base64
import json

import pytest

from analyzer_peers import ScriptedPeer, refused_port, zeq_reply
from test_analyzers_af import answer
from test_events_rabbitmq import Queues, record

PROXY = "location / { proxy_pass {{upstream}}; }"


def _garbage(data):
    return b"\x00not json"


def _af_conf(addr, extra):
    return ("kwaf_zeq_score 1000; kwaf_zeq_addr 127.0.0.1:%d; kwaf_af_addr %s; "
            "kwaf_openapi shop.test /api; %s" % (refused_port(), addr, extra))


CASES = [
    ("zeq silent", "json", lambda d: None, "kwaf_ext_timeout 1s;",
     "Kestrova AI ZEQ connection timeout"),
    ("zeq garbage", "json", _garbage, "kwaf_test_zeq_max_send_count 2;",
     "Incorrect response received from Kestrova AI ZEQ"),
    ("zeq wrong id", "json", zeq_reply("0", rid="ffffffffffffffffffffffffffffffff"), "",
     "Incorrect request ID received from Kestrova AI ZEQ"),
    ("zeq refused", None, None, "kwaf_test_zeq_max_send_count 1;",
     "Incorrect response received from Kestrova AI ZEQ"),
    ("firewall silent", "http", lambda d: None, "kwaf_ext_timeout 1s;",
     "Kestrova API Firewall connection timeout"),
    ("firewall without id", "http", answer(200, rid=False), "kwaf_test_zeq_max_send_count 2;",
     "Incorrect response received from Kestrova API Firewall"),
]


@pytest.fixture
def queues(rabbitmq):
    q = Queues(rabbitmq)
    q.purge("api", "kwaf")
    yield q
    q.close()


@pytest.mark.parametrize("what, until, script, extra, reason", CASES, ids=[c[0] for c in CASES])
def test_failed_exchange_event_carries_its_reason(nginx_factory, upstream, rabbitmq, queues,
                                                  what, until, script, extra, reason):
    peer = ScriptedPeer(script, until) if script else None
    addr = peer.addr if peer else "127.0.0.1:%d" % refused_port()
    try:
        broker = ("kwaf on; kwaf_events on; kwaf_rmq_host 127.0.0.1; kwaf_rmq_port %d; "
                  "kwaf_rmq_user %s; kwaf_rmq_password %s; "
                  % (rabbitmq.port, rabbitmq.user, rabbitmq.password))
        if what.startswith("zeq"):
            http = broker + "kwaf_zeq_score 0; kwaf_zeq_addr %s; %s" % (addr, extra)
        else:
            http = broker + _af_conf(addr, extra)
        ng = nginx_factory(http=http, server=PROXY)
        status, _, _ = ng.request("GET", "/api/items", headers={"Host": "shop.test"},
                                  timeout=20)
        assert status == 403
        recs = [record(m) for m in queues.get_all("api")]
        assert len(recs) == 1, recs
        assert base64.b64decode(recs[0]["description"]).decode() == reason
    finally:
        if peer:
            peer.stop()
