"""IP lists through the built nginx: the blacklist by address, network and
range, with host restrictions and an address entry deciding alone; learning
mode addresses, which pass blocked and blacklisted requests with "(LM)"
lines; the country table filling its shared zone.

Client addresses are loopback aliases (127.0.0.x) used as source addresses.
"""
import http.client
import re

import pytest

from kwaf_harness import ipv6_loopback

RULES = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:50000" "SC:$SQL:8" "P:union select" "Z:URL|ARGS";
"""
PROXY = "location / { proxy_pass {{upstream}}; }"
BL_LINE = r"\[kwaf info autoban\] Kestrova WAF: request [0-9a-f]{32} blocked \(IP in BL\)"


def get(ng, source, path="/", host=None):
    conn = http.client.HTTPConnection("127.0.0.1", ng.port, timeout=10,
                                      source_address=(source, 0))
    try:
        conn.request("GET", path, headers={"Host": host} if host else {})
        resp = conn.getresponse()
        resp.read()
        return resp.status
    finally:
        conn.close()


@pytest.fixture
def blacklisted(nginx_factory, upstream):
    return nginx_factory(http=RULES + """
        kwaf_ip_blacklist 127.0.0.5 127.0.1.0/24@blocked.example 127.0.2.10-127.0.2.20;
        kwaf_ip_blacklist report 127.0.3.1@only.example 127.0.3.0/24;
    """, server=PROXY)


@pytest.mark.parametrize("source, host, status", [
    ("127.0.0.5", None, 403),                  # a single address
    ("127.0.0.2", None, 200),
    ("127.0.1.7", "blocked.example", 403),     # a network for one host
    ("127.0.1.7", "other.example", 200),
    ("127.0.2.10", None, 403),                 # a range, ends included
    ("127.0.2.20", None, 403),
    ("127.0.2.21", None, 200),
    ("127.0.2.9", None, 200),
    # listed alone for only.example: its own entry decides, not the /24
    ("127.0.3.1", "other.example", 200),
    ("127.0.3.1", "only.example", 403),
    ("127.0.3.2", "other.example", 403),
])
def test_blacklist_by_address_network_range_and_host(blacklisted, upstream, source, host,
                                                     status):
    assert get(blacklisted, source, "/x", host) == status
    lines = blacklisted.log_lines(BL_LINE)
    assert len(lines) == (1 if status == 403 else 0), lines
    assert len(upstream.requests) == (1 if status == 200 else 0)


def test_learning_mode_addresses_pass_what_others_are_refused(nginx_factory, upstream):
    ng = nginx_factory(http=RULES + """
        kwaf_lm_ips 127.0.0.6 127.0.4.0/24;
        kwaf_ip_blacklist 127.0.0.6 127.0.0.7;
    """, server=PROXY)
    # a rule block becomes an (LM) line for a learning-mode address
    assert get(ng, "127.0.0.6", "/?q=union%20select") == 200
    assert get(ng, "127.0.4.9", "/?q=union%20select") == 200
    lm = ng.log_lines(r"Kestrova WAF: the request [0-9a-f]{32} blocked \(LM\) by rule ID 50000")
    assert len(lm) == 2, ng.read_log()[-2000:]
    assert get(ng, "127.0.0.2", "/?q=union%20select") == 403
    # blacklisted too: learning mode lets it through, the other is refused
    assert get(ng, "127.0.0.6", "/clean") == 200
    assert get(ng, "127.0.0.7", "/clean") == 403
    assert len(ng.log_lines(BL_LINE)) == 1
    assert [r["path"] for r in upstream.requests] == ["/?q=union%20select"] * 2 + ["/clean"]


@pytest.mark.parametrize("directive, message", [
    ("kwaf_ip_blacklist 127.0.0.300;", 'invalid address "127.0.0.300"'),
    ("kwaf_ip_blacklist 10.0.0.0/33;", 'invalid address "10.0.0.0/33"'),
    ("kwaf_proxy_networks fe80::/129;", 'invalid address "fe80::/129"'),
    ("kwaf_ip_blacklist 127.0.0.9-::1;", 'invalid address "127.0.0.9-::1"'),
])
def test_bad_addresses_fail_the_configuration(nginx_factory, directive, message):
    ng = nginx_factory(http="kwaf on; " + directive, start=False)
    ok, out = ng.test_config()
    assert not ok
    assert message in out


def test_network_and_country_zones_are_laid_out(nginx_factory, upstream, tmp_path):
    table = tmp_path / "countries.txt"
    table.write_text("# network code\n127.0.0.0/30 ZZ\n10.0.0.0/8 US\n2001:db8::/32 JP\n")
    ng = nginx_factory(http=RULES + """
        kwaf_country on;
        kwaf_country_table %s;
        kwaf_proxy_networks 127.0.0.0/8 2001:db8::/32;
        kwaf_tor_networks 192.0.2.0/24;
        kwaf_crawler_networks 66.249.64.0/19;
    """ % table, server=PROXY)
    # a client with a country from the table needs no lookup from the host;
    # one outside it is asked of the host, whose stand-in knows none
    unknown = r"unable to determine the CountryCode for the IP address %s "
    assert get(ng, "127.0.0.2", "/c") == 200
    assert get(ng, "127.0.0.9", "/c") == 200
    assert ng.log_lines(unknown % r"127\.0\.0\.2") == []
    assert len(ng.log_lines(unknown % r"127\.0\.0\.9")) == 1

    bad = tmp_path / "bad.txt"
    bad.write_text("10.0.0.0/8 USA\n")
    ng2 = nginx_factory(http="kwaf on; kwaf_country_table %s;" % bad, start=False)
    ok, out = ng2.test_config()
    assert not ok
    assert re.search(r'invalid line 1 in ".*bad\.txt"', out), out


def test_bot_check_and_statistics_zones_survive_a_reload(nginx_factory, upstream):
    ng = nginx_factory(http=RULES + """
        kwaf_botgate_zone 1m;
        kwaf_stat_zone 1m;
        kwaf_proxy_networks 127.0.0.0/8;
    """, server=PROXY)
    assert get(ng, "127.0.0.2", "/a") == 200
    ng.reload()
    assert get(ng, "127.0.0.2", "/b") == 200
    assert ng.log_lines(r"\[(emerg|alert|crit)\]") == []

    bad = nginx_factory(http="kwaf on; kwaf_stat_zone 1k;", start=False)
    ok, out = bad.test_config()
    assert not ok
    assert 'invalid zone size "1k"' in out


def test_learning_mode_hosts_by_name_pattern_and_port(nginx_factory, upstream):
    ng = nginx_factory(http=RULES + """
        kwaf_lm_hosts lm.example .pattern.example other.example:1;
    """, server=PROXY)
    bad = "/?q=union%20select"
    cases = [
        ("lm.example", 200),
        ("LM.EXAMPLE", 200),              # case is ignored
        ("a.b.pattern.example", 200),     # leading dot: the domain and below
        ("pattern.example", 200),
        ("xpattern.example", 403),
        ("other.example", 403),           # listed for another local port only
        ("lm.example.org", 403),
    ]
    for host, status in cases:
        assert get(ng, "127.0.0.2", bad, host) == status, host
    lm = ng.log_lines(r"blocked \(LM\) by rule ID 50000")
    assert len(lm) == 4


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback")
@pytest.mark.parametrize("listed, status", [
    ("::1", 403),                 # a single address: the tree, by its 16 bytes
    ("::/127", 403),              # a network
    ("::2-::9", 200),             # a range that leaves ::1 out
    ("::1@only.example", 200),    # listed for another host
])
def test_ipv6_blacklist(nginx_factory, upstream, listed, status):
    ng = nginx_factory(http=RULES + "kwaf_ip_blacklist 127.0.0.250 %s;" % listed,
                       server=PROXY, start=False)
    with open(ng.conf_path) as f:
        conf = f.read()
    conf = re.sub(r"(listen 127\.0\.0\.1:(\d+);)", r"\1 listen [::1]:\2;", conf)
    with open(ng.conf_path, "w") as f:
        f.write(conf)
    ng.start()
    conn = http.client.HTTPConnection("::1", ng.port, timeout=10)
    try:
        conn.request("GET", "/v6", headers={"Host": "any.example"})
        assert conn.getresponse().status == status
    finally:
        conn.close()
    assert len(ng.log_lines(BL_LINE)) == (1 if status == 403 else 0)
