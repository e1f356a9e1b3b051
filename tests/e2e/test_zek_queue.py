"""Messages of the machine-learning core read from RabbitMQ queue "zek" by
the nginx worker (the host's `kwaf_zek_poll` timer and the engine's reader):
a ban applied to the rate-limit zone blocks the client, learning mode only
logs, malformed messages are logged, and the worker keeps serving."""
import base64
import json
import time

import pika
import pytest


def conf(node, extra=""):
    return """
    kwaf on;
    kwaf_rmq_host 127.0.0.1;
    kwaf_rmq_port %d;
    kwaf_rmq_user %s;
    kwaf_rmq_password %s;
    kwaf_limit rate=100r/s block_time=60;
    kwaf_zek_poll 100ms;
    %s
""" % (node.port, node.user, node.password, extra)


PROXY = "location / { proxy_pass {{upstream}}; }"


@pytest.fixture
def zek(rabbitmq):
    creds = pika.PlainCredentials(rabbitmq.user, rabbitmq.password)
    conn = pika.BlockingConnection(pika.ConnectionParameters(
        "127.0.0.1", rabbitmq.port, "/", creds, connection_attempts=3, retry_delay=0.5))
    ch = conn.channel()
    ch.queue_declare("zek", durable=True)
    ch.queue_purge("zek")

    def publish(*texts):
        for t in texts:
            ch.basic_publish("", "zek", t.encode() if isinstance(t, str) else t)
    publish.channel = ch
    yield publish
    conn.close()


def b64(s):
    return base64.b64encode(s.encode()).decode()


def ban(bt, ip, host="", mz="ARGS", url="/login"):
    return json.dumps({"bt": bt, "ip": ip, "mz": b64(mz), "vhost": host, "url": b64(url),
                       "request_id": "zr1", "port": "80"})


def test_ddos_ban_blocks_the_client(nginx_factory, upstream, rabbitmq, zek):
    ng = nginx_factory(http=conf(rabbitmq), server=PROXY)
    assert ng.request("GET", "/before")[0] == 200
    zek(ban("10", "127.0.0.1"))
    assert ng.wait_log(r"Kestrova WAF: DDoS attack was detected from IP 127\.0\.0\.1 and it was "
                       r"banned by Kestrova AI ZEK", timeout=5)
    assert not ng.log_lines(r"\(LM\)")
    status = ng.request("GET", "/after")[0]
    assert status == 403
    assert [r["path"] for r in upstream.requests] == ["/before"]
    # the queue was drained
    assert zek.channel.queue_declare("zek", durable=True, passive=True).method.message_count == 0


def test_learning_mode_and_malformed_messages(nginx_factory, upstream, rabbitmq, zek):
    ng = nginx_factory(http=conf(rabbitmq, "kwaf_lm_all on;"), server=PROXY)
    zek(ban("9", "127.0.0.1", "127.0.0.1", "URL", "/x"),
        "127.0.0.1,12,URL",
        "  {\"request_type\":\"captcha\"}  ")
    assert ng.wait_log(r"IP 127\.0\.0\.1 was not banned by Kestrova AI ZEK because host in LM "
                       r"mode \(kwaf_host_lm\)", timeout=5)
    assert ng.wait_log(r"IP 127\.0\.0\.1 was banned by Kestrova AI ZEK \(LM\)\. Flood in URL for "
                       r"127\.0\.0\.1/x")
    assert ng.wait_log(r'incorrect message "127\.0\.0\.1,12,URL" received from the RabbitMQ '
                       r'queue zek queue')
    # nothing was banned: the client still passes
    assert ng.request("GET", "/still")[0] == 200


def test_many_messages_are_read_in_bounded_ticks(nginx_factory, upstream, rabbitmq, zek):
    ng = nginx_factory(http=conf(rabbitmq), server=PROXY)
    zek(*[ban("7", "198.51.100.%d" % i, "a.test") for i in range(1, 251)])
    assert ng.wait_log(r"IP 198\.51\.100\.\d+ was banned by Kestrova AI ZEK\. Brute-force",
                       count=250, timeout=10)
    # a client not named in any message is served all along
    assert ng.request("GET", "/ok")[0] == 200
