"""Extended-rule events on a real RabbitMQ node: a reporting block rule gives
one record on "api" with its id, a silent one gives none, and a
learning-mode rule reports while the request passes."""
import base64
import json
import time

import pika
import pytest

PROXY = "location / { proxy_pass {{upstream}}; }"


def conf(node, rules):
    return """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rmq_host 127.0.0.1;
    kwaf_rmq_port %d;
    kwaf_rmq_user %s;
    kwaf_rmq_password %s;
    kwaf_events on;
    %s
""" % (node.port, node.user, node.password, rules)


@pytest.fixture
def api(rabbitmq):
    creds = pika.PlainCredentials(rabbitmq.user, rabbitmq.password)
    conn = pika.BlockingConnection(pika.ConnectionParameters(
        "127.0.0.1", rabbitmq.port, "/", creds, connection_attempts=3, retry_delay=0.5))
    ch = conn.channel()
    ch.queue_declare("api", durable=True)
    ch.queue_purge("api")

    def get(expect, timeout=5.0):
        got, deadline = [], time.monotonic() + timeout
        while time.monotonic() < deadline and len(got) < expect:
            m = ch.basic_get("api", auto_ack=True)
            if m[0] is None:
                conn.sleep(0.05)
                continue
            got.append(json.loads(m[2]))
        if expect == 0:
            conn.sleep(0.5)
            m = ch.basic_get("api", auto_ack=True)
            if m[0] is not None:
                got.append(json.loads(m[2]))
        return got
    yield get
    conn.close()


def test_reporting_block_rule_sends_one_record(nginx_factory, upstream, rabbitmq, api):
    ng = nginx_factory(http=conf(rabbitmq, "kwaf_erl id=7 event url=wp-login;"), server=PROXY)
    assert ng.request("GET", "/wp-login.php?x=1")[0] == 403
    recs = api(1)
    assert len(recs) == 1, recs
    rec = recs[0]
    assert rec["rule_id"] == "7"
    assert rec["bt"] == "2"                  # extended rules report as kind 2
    assert rec["blocked"] == "true" and rec["lm"] == "false"
    assert base64.b64decode(rec["url"]).startswith(b"/wp-login.php")
    assert base64.b64decode(rec["mz"]) == b""


def test_silent_block_rule_sends_nothing(nginx_factory, upstream, rabbitmq, api):
    ng = nginx_factory(http=conf(rabbitmq, "kwaf_erl id=8 url=wp-login;"), server=PROXY)
    assert ng.request("GET", "/wp-login.php")[0] == 403
    assert api(0) == []


def test_learning_mode_rule_reports_and_passes(nginx_factory, upstream, rabbitmq, api):
    ng = nginx_factory(http=conf(rabbitmq, "kwaf_erl id=9 event lm url=wp-login;"),
                       server=PROXY)
    assert ng.request("GET", "/wp-login.php")[0] == 200
    recs = api(1)
    assert len(recs) == 1, recs
    assert (recs[0]["rule_id"], recs[0]["lm"], recs[0]["blocked"]) == ("9", "true", "false")
