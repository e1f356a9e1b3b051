"""Crawler check through the built nginx: a client whose User-Agent names a
crawler and whose address resolves back and forth to a name of the crawler's
domains is a verified crawler, so its blocked requests are not counted
towards a ban. The lookups go through nginx's resolver to a small DNS server
of the test on 127.0.0.1."""
import socket
import struct
import threading
import time

import pytest

RULES = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:50000" "SC:$SQL:8" "P:union select" "Z:URL|ARGS";
    kwaf_limit rate=1r/m block_time=60;
    kwaf_bot_ua SearchBot search.test;
"""
PROXY = "location / { proxy_pass {{upstream}}; }"
BAD = "/?q=union%20select"


class DnsServer:
    """Answers PTR and A questions from two tables; anything else gets an
    empty answer. Counts the questions it was asked."""

    def __init__(self, ptr, a):
        self.ptr, self.a = ptr, a
        self.asked = []
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    @staticmethod
    def _name(data, off):
        labels = []
        while data[off]:
            n = data[off]
            labels.append(data[off + 1:off + 1 + n].decode())
            off += 1 + n
        return ".".join(labels), off + 1

    @staticmethod
    def _encode(name):
        out = b""
        for label in name.rstrip(".").split("."):
            out += bytes([len(label)]) + label.encode()
        return out + b"\0"

    def _serve(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(512)
            except socket.timeout:
                continue
            qid, _, qd = struct.unpack("!HHH", data[:6])
            qname, off = self._name(data, 12)
            qtype, qclass = struct.unpack("!HH", data[off:off + 4])
            question = data[12:off + 4]
            self.asked.append((qname.lower(), qtype))
            answers = b""
            count = 0
            if qtype == 12 and qname.lower() in self.ptr:
                rdata = self._encode(self.ptr[qname.lower()])
                answers = struct.pack("!HHHIH", 0xC00C, 12, 1, 60, len(rdata)) + rdata
                count = 1
            elif qtype == 1 and qname.lower() in self.a:
                rdata = socket.inet_aton(self.a[qname.lower()])
                answers = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + rdata
                count = 1
            header = struct.pack("!HHHHHH", qid, 0x8180, 1, count, 0, 0)
            self.sock.sendto(header + question + answers, peer)

    def stop(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()


@pytest.fixture
def dns():
    servers = []

    def make(ptr, a):
        s = DnsServer(ptr, a)
        servers.append(s)
        return s
    yield make
    for s in servers:
        s.stop()


def get(ng, path, ua):
    return ng.request("GET", path, headers={"User-Agent": ua})[0]


def wait_answers(server, n, timeout=3.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end and len(server.asked) < n:
        time.sleep(0.02)


@pytest.mark.parametrize("ptr_name, a_addr, ua, crawler", [
    ("crawl-7.search.test", "127.0.0.1", "Mozilla/5.0 (compatible; SearchBot/2.1)", True),
    # the name does not lead back to the client
    ("crawl-7.search.test", "127.0.0.2", "Mozilla/5.0 (compatible; SearchBot/2.1)", False),
    # a name outside the crawler's domains
    ("crawl-7.evilsearch.test", "127.0.0.1", "Mozilla/5.0 (compatible; SearchBot/2.1)", False),
    # a User-Agent that names no crawler is never looked up
    ("crawl-7.search.test", "127.0.0.1", "curl/8.0", False),
])
def test_verified_crawler_is_not_counted(nginx_factory, upstream, dns, ptr_name, a_addr, ua,
                                         crawler):
    server = dns({"1.0.0.127.in-addr.arpa": ptr_name}, {ptr_name: a_addr})
    ng = nginx_factory(http=RULES + "resolver 127.0.0.1:%d ipv6=off valid=1s;\n" % server.port,
                       server=PROXY)
    # the first request starts the lookups and is served at once
    t0 = time.monotonic()
    assert get(ng, "/", ua) == 200
    assert time.monotonic() - t0 < 1.0
    if ua.startswith("curl"):
        time.sleep(0.3)
        assert server.asked == []
    else:
        wait_answers(server, 2)
        assert server.asked[:2] == [("1.0.0.127.in-addr.arpa", 12), (ptr_name, 1)]
    time.sleep(0.1)
    for _ in range(3):
        assert get(ng, BAD, ua) == 403
    banned = ng.log_lines(r"Kestrova WAF: IP 127\.0\.0\.1 banned due to exceeding the blocking limit")
    assert bool(banned) != crawler
    assert (get(ng, "/clean", ua) == 200) == crawler


def test_no_resolver_means_no_lookup(nginx_factory, upstream):
    ng = nginx_factory(http=RULES, server=PROXY)
    ua = "SearchBot"
    assert get(ng, "/", ua) == 200
    for _ in range(3):
        assert get(ng, BAD, ua) == 403
    assert get(ng, "/clean", ua) == 403
