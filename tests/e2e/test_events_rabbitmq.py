"""Security events and request notes through the built nginx and a real
RabbitMQ node: the 25-key record on "api", durable queues, learning mode,
oversized client texts, a broker that goes away and comes back, and brokers
that cannot be reached or never answer."""
import base64
import json
import os
import re
import signal
import socket
import threading
import time

import pika
import pytest

PROXY = "location / { proxy_pass {{upstream}}; }"
KEYS = ["request_id", "ip", "vhost", "url", "param", "mz", "method", "ua", "referer",
        "other_headers", "body", "cookie", "timestamp", "rule_id", "lm", "bt", "description",
        "group_id", "blocked", "long_description", "request_type", "port", "uuid",
        "response_headers", "response_body"]
ATTACK = "/shop/item?q=1%20union%20select%202"


def waf_conf(port, user, password, extra=""):
    return """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:50000" "SC:$SQL:8" "DSC:union attempt" "P:union select" "Z:URL|ARGS|HEADERS";
    kwaf_rmq_host 127.0.0.1;
    kwaf_rmq_port %d;
    kwaf_rmq_user %s;
    kwaf_rmq_password %s;
    kwaf_events on;
    large_client_header_buffers 8 128k;
    %s
""" % (port, user, password, extra)


class Queues:
    """A pika connection to the test node for reading and purging queues."""

    def __init__(self, node):
        creds = pika.PlainCredentials(node.user, node.password)
        self.params = pika.ConnectionParameters("127.0.0.1", node.port, "/", creds,
                                                connection_attempts=3, retry_delay=0.5)
        self.conn = pika.BlockingConnection(self.params)
        self.ch = self.conn.channel()

    def get_all(self, queue, expect=1, timeout=10.0, settle=0.3):
        """Messages of `queue` once at least `expect` arrived (then waits
        `settle` s for strays) or the timeout passed."""
        got = []
        deadline = time.monotonic() + timeout
        settle_until = None
        while True:
            try:
                m = self.ch.basic_get(queue, auto_ack=True)
            except pika.exceptions.ChannelClosedByBroker as e:
                if e.reply_code != 404:
                    raise
                self.ch = self.conn.channel()   # not declared yet
                m = (None,)
            if m[0] is not None:
                got.append(m[2])
                continue
            now = time.monotonic()
            if len(got) >= expect:
                if settle_until is None:
                    settle_until = now + settle
                elif now >= settle_until:
                    return got
            elif now >= deadline:
                return got
            self.conn.sleep(0.05)

    def purge(self, *queues):
        for q in queues:
            try:
                self.ch.queue_purge(q)
            except pika.exceptions.ChannelClosedByBroker:
                self.ch = self.conn.channel()

    def close(self):
        try:
            self.conn.close()
        except Exception:
            pass


@pytest.fixture
def queues(rabbitmq):
    q = Queues(rabbitmq)
    q.purge("api", "kwaf")
    yield q
    q.close()


def b64(v):
    return base64.b64decode(v, validate=True)


def record(raw):
    """Parses one record and checks its shape: 25 keys in order, no blank."""
    text = raw.decode()
    assert ", " not in text and not text.startswith("{ ")
    rec = json.loads(text, object_pairs_hook=list)
    assert [k for k, _ in rec] == KEYS
    return dict(rec)


def worker_pid(ng, timeout=5):
    with open(os.path.join(ng.prefix, "logs", "nginx.pid")) as f:
        master = int(f.read())
    # the master may still be starting its worker
    deadline = time.monotonic() + timeout
    while True:
        with open("/proc/%d/task/%d/children" % (master, master)) as f:
            kids = [int(x) for x in f.read().split()]
        if kids or time.monotonic() > deadline:
            break
        time.sleep(0.05)
    assert len(kids) == 1, kids
    return kids[0]


def fd_count(pid):
    return len(os.listdir("/proc/%d/fd" % pid))


def settled_fd_count(pid, limit, timeout=3.0):
    """The worker's descriptor count once it is at most `limit` (client and
    upstream connections close a moment after their replies), or the last
    count seen when the timeout passes."""
    deadline = time.monotonic() + timeout
    n = fd_count(pid)
    while n > limit and time.monotonic() < deadline:
        time.sleep(0.05)
        n = fd_count(pid)
    return n


def broker_sockets(pid, port):
    """The worker's TCP sockets whose peer is 127.0.0.1:port."""
    inodes = set()
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if link.startswith("socket:["):
            inodes.add(link[8:-1])
    n = 0
    with open("/proc/%d/net/tcp" % pid) as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if int(cols[2].split(":")[1], 16) == port and cols[9] in inodes:
                n += 1
    return n


def test_blocked_request_gives_one_record_with_sent_values(nginx_factory, upstream, rabbitmq,
                                                           queues):
    ng = nginx_factory(http=waf_conf(rabbitmq.port, rabbitmq.user, rabbitmq.password),
                       server=PROXY)
    status, _, _ = ng.request("GET", ATTACK, headers={
        "Host": "shop.example", "User-Agent": "probe/1.0", "Referer": "http://ref.example/p",
        "X-Trace": "abc", "Cookie": "sid=42; theme=dark"})
    assert status == 403
    msgs = queues.get_all("api")
    assert len(msgs) == 1, msgs
    rec = record(msgs[0])
    assert b64(rec["ip"]) == b"127.0.0.1"
    assert b64(rec["vhost"]) == b"shop.example"
    assert b64(rec["url"]).startswith(b"/shop/item")
    assert b64(rec["param"]) == b"q=1%20union%20select%202"
    assert b64(rec["method"]) == b"GET"
    assert b64(rec["ua"]) == b"probe/1.0"
    assert b64(rec["referer"]) == b"http://ref.example/p"
    assert b"X-Trace: abc\r\n" in b64(rec["other_headers"])
    assert b"User-Agent" not in b64(rec["other_headers"])
    assert b"Cookie" not in b64(rec["other_headers"])
    assert b64(rec["cookie"]) == b"sid=42; theme=dark"
    assert b64(rec["mz"]) == b"ARGS"
    assert (rec["rule_id"], rec["bt"], rec["blocked"], rec["lm"]) == ("50000", "2", "true",
                                                                      "false")
    assert rec["request_type"] == "Z2VuZXJpYw=="
    assert abs(int(rec["timestamp"]) - time.time()) < 60
    assert rec["port"] is None and rec["uuid"] is None
    assert msgs[0].endswith(b',"response_body":""}')
    # a rule block sends no request note
    assert queues.get_all("kwaf", expect=1, timeout=0.5) == []
    listed = rabbitmq.ctl("list_queues", "name", "durable", "--no-table-headers", "--quiet")
    assert ("api", "true") in [tuple(l.split()) for l in listed.strip().splitlines()], listed


def test_passing_request_sends_its_note_with_the_status(nginx_factory, upstream, rabbitmq,
                                                        queues):
    ng = nginx_factory(http=waf_conf(rabbitmq.port, rabbitmq.user, rabbitmq.password),
                       server=PROXY)
    sent = {"User-Agent": "ua/9", "Referer": "http://ref.example/n", "Cookie": "s=1",
            "X-Note": "x"}
    assert ng.request("GET", "/shop/item?q=plain", headers={"Host": 'sh"op', **sent})[0] == 200
    upstream.status = 404
    assert ng.request("GET", "/gone")[0] == 404
    notes = queues.get_all("kwaf", expect=2)
    assert len(notes) == 2, notes
    assert queues.get_all("api", timeout=0.5) == []
    first, second = notes
    assert first.startswith(b"\n{") and first.endswith(b',"status_code":"200"}')
    assert second.endswith(b',"status_code":"404"}')
    note = json.loads(first)
    assert note["vhost"] == 'sh"op'
    assert note["method"] == "GET"
    for key, want in (("url", b"/shop/item"), ("args", b"q=plain"), ("ua", b"ua/9"),
                      ("referer", b"http://ref.example/n"), ("cookie", b"s=1")):
        assert base64.b64decode(note[key]) == want, key
    other = base64.b64decode(note["other_headers"])
    assert b"X-Note: x\r\n" in other and b"ua/9" not in other and b"s=1" not in other, other
    assert note["request_type"] == "generic"

    listed = rabbitmq.ctl("list_queues", "name", "durable", "--no-table-headers", "--quiet")
    durable = dict(l.split() for l in listed.strip().splitlines())
    for q in ("kwaf", "log", "zek", "stats"):
        assert durable.get(q) == "true", listed


def read_to_close(s, timeout=10):
    s.settimeout(timeout)
    chunks = []
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return b"".join(chunks)
        chunks.append(chunk)


def test_requests_of_one_turn_are_all_published_in_order(nginx_factory, upstream, rabbitmq,
                                                         queues):
    """Publications due in one event-loop turn go out together: many blocked
    requests arriving at once each give their record, and pipelined passing
    requests give their notes in the order they were served."""
    ng = nginx_factory(http=waf_conf(rabbitmq.port, rabbitmq.user, rabbitmq.password),
                       server=PROXY)
    n = 40
    socks = [socket.create_connection(("127.0.0.1", ng.port)) for _ in range(n)]
    for i, s in enumerate(socks):
        s.sendall(b"GET /shop/item?q=1%%20union%%20select%%20%d HTTP/1.1\r\nHost: a\r\n"
                  b"Connection: close\r\n\r\n" % i)
    for s in socks:
        reply = read_to_close(s)
        assert reply.startswith(b"HTTP/1.1 403"), reply[:80]
        s.close()
    msgs = queues.get_all("api", expect=n)
    params = sorted(b64(record(m)["param"]) for m in msgs)
    assert params == sorted(b"q=1%%20union%%20select%%20%d" % i for i in range(n))

    # pipelined on one connection: served, and noted, one after another
    with socket.create_connection(("127.0.0.1", ng.port)) as s:
        s.sendall(b"".join(b"GET /shop/item?q=plain&n=%d HTTP/1.1\r\nHost: a\r\n\r\n" % i
                           for i in range(n - 1))
                  + b"GET /shop/item?q=plain&n=%d HTTP/1.1\r\nHost: a\r\n"
                    b"Connection: close\r\n\r\n" % (n - 1))
        reply = read_to_close(s)
    assert reply.count(b"HTTP/1.1 200") == n
    notes = queues.get_all("kwaf", expect=n)
    args = [base64.b64decode(json.loads(m)["args"]) for m in notes]
    assert args == [b"q=plain&n=%d" % i for i in range(n)]


def test_learning_mode_passes_and_reports(nginx_factory, upstream, rabbitmq, queues):
    ng = nginx_factory(http=waf_conf(rabbitmq.port, rabbitmq.user, rabbitmq.password,
                                     "kwaf_lm_all on;"), server=PROXY)
    status, _, _ = ng.request("GET", ATTACK)
    assert status == 200
    assert len(upstream.requests) == 1
    assert ng.wait_log(r"Kestrova WAF: .*\(LM\)")
    msgs = queues.get_all("api")
    assert len(msgs) == 1, msgs
    rec = record(msgs[0])
    assert (rec["bt"], rec["lm"], rec["blocked"], rec["rule_id"]) == ("2", "true", "false",
                                                                      "50000")


def test_oversized_client_texts_keep_records_valid(nginx_factory, upstream, rabbitmq, queues):
    ng = nginx_factory(http=waf_conf(rabbitmq.port, rabbitmq.user, rabbitmq.password),
                       server=PROXY)
    host = "h" * 4000 + ".example"
    path = "/" + "u" * 70000 + "?q=union%20select&" + "a" * 60000
    long_name = "X-" + "N" * 6000
    status, _, _ = ng.request("GET", path, headers={"Host": host, long_name: "v",
                                                    "User-Agent": "U" * 20000})
    assert status == 403
    msgs = queues.get_all("api")
    assert len(msgs) == 1
    rec = record(msgs[0])
    vhost = b64(rec["vhost"])
    assert 1000 < len(vhost) and host.encode().startswith(vhost)
    url = b64(rec["url"])
    assert 30000 < len(url) < 50000 and path.encode().startswith(url)
    assert b64(rec["ua"]) == b"U" * 20000
    assert (long_name + ": v\r\n").encode() in b64(rec["other_headers"])


def test_broker_restart_under_traffic(nginx_factory, upstream, rabbitmq, queues):
    ng = nginx_factory(http=waf_conf(rabbitmq.port, rabbitmq.user, rabbitmq.password),
                       server=PROXY)
    assert ng.request("GET", ATTACK)[0] == 403
    assert len(queues.get_all("api")) == 1
    queues.close()
    pid = worker_pid(ng)
    before = fd_count(pid)

    statuses = []
    stop = threading.Event()

    def traffic():
        while not stop.is_set():
            statuses.append(ng.request("GET", ATTACK, timeout=10)[0])
            statuses.append(ng.request("GET", "/shop/item?q=plain", timeout=10)[0])

    t = threading.Thread(target=traffic)
    t.start()
    try:
        time.sleep(0.5)
        rabbitmq.ctl("stop_app")
        time.sleep(2.0)
        during = broker_sockets(pid, rabbitmq.port)
        rabbitmq.ctl("start_app")
        rabbitmq.ctl("await_startup")
        time.sleep(2.0)
    finally:
        stop.set()
        t.join(30)
    assert len(statuses) > 20
    assert set(statuses[0::2]) == {403}, statuses
    assert set(statuses[1::2]) == {200}, statuses
    # no socket kept per failed publication while the broker is away
    assert during <= 1, during

    q = Queues(rabbitmq)
    sent = {"api": statuses.count(403), "kwaf": statuses.count(200)}
    got = {"api": 0, "kwaf": 0}
    try:
        # publication resumes once the retry gap after the last failure ends
        # (records on "api" for blocks, notes on "kwaf" for passing requests)
        for queue, path, status in (("api", ATTACK, 403), ("kwaf", "/shop/item?q=plain", 200)):
            deadline = time.monotonic() + 20
            resumed = []
            while not resumed and time.monotonic() < deadline:
                got[queue] += len(q.get_all(queue, expect=0, timeout=0, settle=0))
                assert ng.request("GET", path)[0] == status
                sent[queue] += 1
                resumed = q.get_all(queue, timeout=0.5)
                got[queue] += len(resumed)
            assert resumed, "nothing on %s after the broker came back" % queue
        for _ in range(3):
            assert ng.request("GET", ATTACK)[0] == 403
        msgs = q.get_all("api", expect=3)
        assert len(msgs) == 3
        for m in msgs:
            record(m)
    finally:
        q.close()
    # the event connection was open before; the note connection may be now
    assert broker_sockets(pid, rabbitmq.port) <= 2
    assert settled_fd_count(pid, before + 1) <= before + 1

    # what was lost while the broker was away is told per queue, with the
    # number, once the connection is tried again; nothing is counted twice
    for queue in ("api", "kwaf"):
        lost = [int(m) for m in re.findall(
            r"\[kwaf error rabbitmq\] Kestrova WAF: (\d+) messages for the RabbitMQ %s queue "
            r"have been lost \(not published\)" % queue, ng.read_log())]
        assert lost and all(n > 0 for n in lost), (queue, lost)
        assert sum(lost) + got[queue] <= sent[queue], (queue, lost, got, sent)


def test_unreachable_broker_logs_throttled_and_keeps_verdicts(nginx_factory, upstream,
                                                             free_port):
    ng = nginx_factory(http=waf_conf(free_port(), "u", "p"), server=PROXY)
    pid = worker_pid(ng)
    # the worker's own descriptors once it has served both kinds of request
    assert ng.request("GET", ATTACK)[0] == 403
    assert ng.request("GET", "/x")[0] == 200
    time.sleep(0.3)
    before = fd_count(pid)
    start = time.monotonic()
    for _ in range(9):
        assert ng.request("GET", ATTACK)[0] == 403
        assert ng.request("GET", "/x")[0] == 200
    assert time.monotonic() - start < 10
    # one line per connection (events and notes) in 15 s, however many tries
    assert len(ng.log_lines(r"Kestrova WAF: unable to connect to the RabbitMQ")) == 2
    assert settled_fd_count(pid, before) == before


def test_lost_publications_are_reported_once_per_back_off(nginx_factory, upstream,
                                                         free_port):
    """Nothing is kept for later when the broker is away: each lost record
    and note is counted, and the counts are logged, one line per queue, when
    the back-off period ends and a connect is tried again."""
    ng = nginx_factory(http=waf_conf(free_port(), "u", "p"), server=PROXY)
    lost = r"Kestrova WAF: (\d+) messages for the RabbitMQ (\w+) queue have been lost"

    def burst(n):
        start = time.monotonic()
        for _ in range(n):
            assert ng.request("GET", ATTACK)[0] == 403
            assert ng.request("GET", "/x")[0] == 200
        # all within one back-off period (the first one is 1 s)
        assert time.monotonic() - start < 0.9

    def told(count):
        # a passing request's note goes out after its reply: waited for
        return sorted(re.search(lost, l).groups() for l in ng.wait_log(lost, count=count))

    burst(10)
    time.sleep(0.3)
    assert ng.log_lines(lost) == []       # counted, not yet told
    time.sleep(1.0)
    burst(1)                              # the period is over: one line per queue
    assert told(2) == [("10", "api"), ("10", "kwaf")]
    assert all("[kwaf error rabbitmq]" in l for l in ng.log_lines(lost))
    # the next period (2 s) counts what the reporting tries lost too
    burst(4)
    time.sleep(2.2)
    burst(1)
    assert told(4) == [("10", "api"), ("10", "kwaf"), ("5", "api"), ("5", "kwaf")]
    time.sleep(0.3)
    assert len(ng.log_lines(lost)) == 4


def test_silent_broker_is_given_bounded_time(nginx_factory, upstream):
    """A peer that accepts and never speaks: the handshake is cut short, the
    verdict stands, and the next requests do not wait for it again."""
    srv = socket.socket()
    srv.bind(("127.0.0.1", 0))
    srv.listen(64)
    held = []
    stop = threading.Event()

    def accept():
        srv.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(srv.accept()[0])
            except socket.timeout:
                pass

    t = threading.Thread(target=accept)
    t.start()
    try:
        ng = nginx_factory(http=waf_conf(srv.getsockname()[1], "u", "p"), server=PROXY)
        t0 = time.monotonic()
        assert ng.request("GET", ATTACK)[0] == 403
        first = time.monotonic() - t0
        assert first < 3.0
        t0 = time.monotonic()
        for _ in range(5):
            assert ng.request("GET", ATTACK)[0] == 403
        assert time.monotonic() - t0 < 1.0
        assert ng.wait_log(r"Kestrova WAF: RabbitMQ authentication failed: ")
    finally:
        stop.set()
        t.join(5)
        for c in held:
            c.close()
        srv.close()


def test_record_above_25_mb_is_published_then_connection_rebuilt(nginx_factory, upstream,
                                                                 rabbitmq, queues):
    ng = nginx_factory(http=waf_conf(rabbitmq.port, rabbitmq.user, rabbitmq.password,
                                     "client_max_body_size 64m; client_body_buffer_size 64m;"),
                       server=PROXY)
    body = b"a=" + b"x" * 30000000
    status = ng.request("POST", ATTACK, body=body, timeout=60,
                        headers={"Content-Type": "application/x-www-form-urlencoded"})[0]
    assert status == 403
    msgs = queues.get_all("api", timeout=20)
    assert len(msgs) == 1
    rec = record(msgs[0])
    assert len(msgs[0]) > 25000000
    assert b64(rec["body"]) == body
    pid = worker_pid(ng)
    assert broker_sockets(pid, rabbitmq.port) == 0     # closed after the big one
    assert ng.request("GET", ATTACK)[0] == 403
    assert broker_sockets(pid, rabbitmq.port) == 1     # a fresh connection
    assert len(queues.get_all("api")) == 1


SCORE_RULES = """
    kwaf_rl "ID:50001" "SC:$XSS:4" "P:<script" "Z:ARGS";
    kwaf_rl "ID:50002" "SC:$XSS:4" "P:alert(" "Z:ARGS";
"""


@pytest.mark.parametrize("lm, status, blocked", [(False, 403, "true"), (True, 200, "false")])
def test_total_score_events_and_note(nginx_factory, upstream, rabbitmq, queues, lm, status,
                                     blocked):
    """Two hits of one score tag reach the total block score: one kind-1
    event per hit and the request note with the final status; in learning
    mode the request passes and the same reports carry the mark."""
    ng = nginx_factory(http=waf_conf(rabbitmq.port, rabbitmq.user, rabbitmq.password,
                                     SCORE_RULES + ("kwaf_lm_all on;" if lm else "")),
                       server=PROXY)
    assert ng.request("GET", "/p?a=%3Cscript&b=alert(1)")[0] == status
    events = [record(m) for m in queues.get_all("api", expect=2)]
    assert sorted(e["rule_id"] for e in events) == ["50001", "50002"]
    for e in events:
        assert (e["bt"], e["blocked"], e["lm"]) == ("1", blocked, "true" if lm else "false")
        assert b64(e["mz"]) == b"ARGS"
    notes = queues.get_all("kwaf")
    assert len(notes) == 1
    assert notes[0].endswith(b',"status_code":"%d"}' % status)
    if lm:
        assert ng.wait_log(r"Kestrova WAF: .*\(LM\)")


@pytest.mark.parametrize("path, status, queue", [(ATTACK, 403, "api"), ("/x", 200, "kwaf")])
def test_broker_that_stops_reading_does_not_hold_the_worker(nginx_factory, upstream, rabbitmq,
                                                            queues, path, status, queue):
    """A memory alarm makes the broker stop reading from publishers: events
    (blocked requests) and notes (passing ones, with their bodies) that no
    longer fit in the socket's send buffer are dropped and logged instead of
    waiting, and publication resumes when the alarm clears."""
    ng = nginx_factory(http=waf_conf(rabbitmq.port, rabbitmq.user, rabbitmq.password,
                                     "client_max_body_size 64m; client_body_buffer_size 64m;"),
                       server=PROXY)
    assert ng.request("GET", path)[0] == status
    body = b"a=" + b"x" * 200000
    rabbitmq.ctl("set_vm_memory_high_watermark", "0")
    try:
        t0 = time.monotonic()
        for _ in range(80):     # well beyond what the socket buffers hold
            assert ng.request("POST", path, body=body, timeout=5, headers={
                "Content-Type": "application/x-www-form-urlencoded"})[0] == status
        assert time.monotonic() - t0 < 20
        assert ng.log_lines(r"Kestrova WAF: an error occurred while interacting with "
                            r"RabbitMQ %s queue \(" % queue)
    finally:
        rabbitmq.ctl("set_vm_memory_high_watermark", "0.4")
    q = Queues(rabbitmq)
    try:
        q.purge(queue)
        deadline = time.monotonic() + 20
        resumed = []
        while not resumed and time.monotonic() < deadline:
            assert ng.request("GET", path)[0] == status
            resumed = q.get_all(queue, timeout=0.5)
        assert resumed, "nothing published after the alarm cleared"
    finally:
        q.close()


def test_connections_the_broker_closes_are_noticed_by_the_next_publication(
        nginx_factory, upstream, rabbitmq, queues):
    """The broker closes the worker's connections between requests (a close
    method, then the socket): the next record and note find them closed and
    go out on new ones, none lost. Repeated, so that connections opened
    after a close are watched as the first were; at a graceful stop no
    socket of the broker is left behind."""
    ng = nginx_factory(http=waf_conf(rabbitmq.port, rabbitmq.user, rabbitmq.password),
                       server=PROXY)
    pid = worker_pid(ng)
    queues.close()
    for rnd in range(3):
        # two turns apart: the connections are open and looked at once
        for _ in range(2):
            assert ng.request("GET", ATTACK)[0] == 403
            assert ng.request("GET", "/shop/item?q=plain")[0] == 200
        q = Queues(rabbitmq)
        try:
            assert len(q.get_all("api", expect=2)) == 2, rnd
            assert len(q.get_all("kwaf", expect=2)) == 2, rnd
        finally:
            q.close()
        rabbitmq.ctl("close_all_connections", "closed by the test")
        time.sleep(0.5)
        assert ng.request("GET", ATTACK)[0] == 403
        assert ng.request("GET", "/shop/item?q=plain")[0] == 200
        q = Queues(rabbitmq)
        try:
            assert len(q.get_all("api", expect=1)) == 1, (rnd, ng.read_log()[-2000:])
            assert len(q.get_all("kwaf", expect=1)) == 1, (rnd, ng.read_log()[-2000:])
        finally:
            q.close()
    assert "have been lost" not in ng.read_log()
    assert broker_sockets(pid, rabbitmq.port) <= 2
    os.kill(ng.proc.pid, signal.SIGQUIT)
    ng.proc.wait(10)
    assert "open socket" not in ng.read_log(), ng.read_log()[-2000:]
