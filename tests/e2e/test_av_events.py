"""Anti-virus verdicts as security events on RabbitMQ: a signature found by
clamd or by the ICAP service gives one record of kind 4 named after the
threat; a scanner that never answers gives verdict 5 without the body."""
import base64
import json

import pytest

from analyzer_peers import ScriptedPeer
from kwaf_harness import EICAR, EICAR_THREAT
from test_events_rabbitmq import KEYS, Queues

PROXY = "location / { proxy_pass {{upstream}}; }"


def conf(node, scanner):
    return """
    kwaf on;
    kwaf_rmq_host 127.0.0.1;
    kwaf_rmq_port %d;
    kwaf_rmq_user %s;
    kwaf_rmq_password %s;
    kwaf_events on;
    %s
""" % (node.port, node.user, node.password, scanner)


@pytest.fixture
def queues(rabbitmq):
    q = Queues(rabbitmq)
    q.purge("api", "kwaf")
    yield q
    q.close()


def records(msgs):
    out = []
    for raw in msgs:
        rec = json.loads(raw.decode(), object_pairs_hook=list)
        assert [k for k, _ in rec] == KEYS
        out.append(dict(rec))
    return out


@pytest.mark.parametrize("scanner", ["clamd", "icap"])
def test_signature_gives_one_anti_virus_record(nginx_factory, upstream, rabbitmq, queues,
                                               request, scanner):
    server = request.getfixturevalue(scanner)
    line = ("kwaf_clam_addr 127.0.0.1:%d;" if scanner == "clamd"
            else "kwaf_icap_addr 127.0.0.1:%d; kwaf_icap_service /avscan;") % server.port
    ng = nginx_factory(http=conf(rabbitmq, line), server=PROXY)
    body = b"upload " + EICAR
    status, _, _ = ng.request("POST", "/upload", body=body,
                              headers={"Content-Type": "application/octet-stream"})
    assert status == 403
    recs = records(queues.get_all("api"))
    assert len(recs) == 1, recs
    rec = recs[0]
    assert (rec["bt"], rec["blocked"], rec["lm"], rec["rule_id"]) == ("4", "true", "false", "0")
    assert base64.b64decode(rec["description"]) == EICAR_THREAT.encode()
    assert base64.b64decode(rec["mz"]) == b"BODY"


class SilentClamd(ScriptedPeer):
    def _whole(self, data):
        return len(data) >= 18 and len(data) >= 18 + int.from_bytes(data[10:14], "big")


def test_silent_scanner_blocks_without_the_body(nginx_factory, upstream, rabbitmq, queues):
    peer = SilentClamd(lambda data: None, until=None)
    try:
        ng = nginx_factory(http=conf(rabbitmq, "kwaf_clam_addr %s; kwaf_clam_timeout 300ms;"
                                     % peer.addr), server=PROXY)
        status, _, _ = ng.request("POST", "/upload", body=b"secret payload",
                                  headers={"Content-Type": "application/octet-stream"})
        assert status == 403
        recs = records(queues.get_all("api"))
        assert len(recs) == 1, recs
        assert recs[0]["bt"] == "5"
        assert b"secret payload" not in base64.b64decode(recs[0]["body"] or "")
        assert b"ClamAV response timeout" in base64.b64decode(recs[0]["long_description"]
                                                              or recs[0]["description"] or "")
    finally:
        peer.stop()
