"""Rate limits and autoban through the built nginx with two workers sharing
the limit zones: a client whose blocked requests exceed `kwaf_limit` is
banned with the autoban line and refused by both workers; other clients,
verified crawlers and count-only zones are not banned.

Client addresses are loopback aliases (127.0.0.x): the kernel accepts any of
them as a source address towards 127.0.0.1.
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

# the worker that answered, also on the 403 the engine gives
SERVER = """
    location / {
        add_header X-Worker $pid always;
        proxy_pass {{upstream}};
    }
"""

BAD = "/?q=union%20select"
BANNED = ('Kestrova WAF: IP %s banned due to exceeding the blocking limit in '
          '"kwaf_limit" parameter')


def start(nginx_factory, http):
    """nginx with two workers; reuseport spreads new connections over both."""
    ng = nginx_factory(http=RULES + http, server=SERVER, start=False)
    with open(ng.conf_path) as f:
        conf = f.read()
    conf = conf.replace("worker_processes 1;", "worker_processes 2;")
    conf = re.sub(r"listen 127\.0\.0\.1:(\d+);", r"listen 127.0.0.1:\1 reuseport;", conf)
    with open(ng.conf_path, "w") as f:
        f.write(conf)
    ng.start()
    ng.wait_log(r"start worker process \d+", count=2)
    return ng


def get(ng, source, path="/", host=None):
    """One request on a new connection from `source`: (status, worker pid)."""
    conn = http.client.HTTPConnection("127.0.0.1", ng.port, timeout=10,
                                      source_address=(source, 0))
    try:
        conn.request("GET", path, headers={"Host": host} if host else {})
        resp = conn.getresponse()
        resp.read()
        return resp.status, resp.getheader("X-Worker")
    finally:
        conn.close()


def test_third_blocked_request_bans_the_client_in_both_workers(nginx_factory, upstream):
    ng = start(nginx_factory, "kwaf_limit rate=2r/s block_time=60;")
    attacker, other = "127.0.0.4", "127.0.0.2"

    # two counted blocks within the second, then the ban on the next request
    assert get(ng, attacker, BAD)[0] == 403
    assert get(ng, attacker, BAD)[0] == 403
    assert ng.log_lines(re.escape(BANNED % attacker)) == []
    assert get(ng, attacker, "/clean")[0] == 403
    banned = ng.wait_log(re.escape(BANNED % attacker))
    assert len(banned) == 1 and "[kwaf info autoban]" in banned[0], banned

    # refused by both workers while the ban lasts, even for clean requests
    workers = set()
    for _ in range(60):
        status, pid = get(ng, attacker, "/clean")
        assert status == 403
        workers.add(pid)
        if len(workers) == 2:
            break
    assert len(workers) == 2, "both workers answered the banned client"
    again = ng.log_lines(re.escape("Kestrova WAF: IP %s has already been banned" % attacker))
    assert len(again) >= 2
    assert len(ng.log_lines(re.escape(BANNED % attacker))) == 1

    # another address is not affected, and nothing of the attacker went upstream
    assert get(ng, other, "/fine")[0] == 200
    assert [r["path"] for r in upstream.requests] == ["/fine"]


def test_count_only_zone_and_verified_crawler_are_never_banned(nginx_factory, upstream):
    ng = start(nginx_factory, """
        kwaf_limit rate=1r/s block_time=0;
        kwaf_limit rate=1r/s block_time=60 domain=shop.example;
        kwaf_crawler_networks 127.0.0.3/32;
    """)
    # block_time 0 (the default zone): counts only
    for _ in range(4):
        assert get(ng, "127.0.0.4", BAD)[0] == 403
    assert get(ng, "127.0.0.4", "/clean")[0] == 200

    # a crawler address is not counted in a banning zone
    for _ in range(4):
        assert get(ng, "127.0.0.3", BAD, host="shop.example")[0] == 403
    assert get(ng, "127.0.0.3", "/clean", host="shop.example")[0] == 200

    # the same in that zone from an ordinary client bans it
    for _ in range(2):
        assert get(ng, "127.0.0.5", BAD, host="shop.example")[0] == 403
    assert get(ng, "127.0.0.5", "/clean", host="shop.example")[0] == 403
    ng.wait_log(re.escape(BANNED % "127.0.0.5"))
    assert ng.log_lines(r"IP 127\.0\.0\.[34] banned") == []


@pytest.mark.parametrize("args, message", [
    ("rate=0", 'invalid rate "rate=0"'),
    ("rate=5r/s block_time=-3", 'invalid block time "block_time=-3"'),
])
def test_bad_limit_arguments_fail_the_configuration(nginx_factory, args, message):
    ng = nginx_factory(http="kwaf on; kwaf_limit %s;" % args, start=False)
    ok, out = ng.test_config()
    assert not ok
    assert "Kestrova WAF: " + message in out + ng.read_log()


def test_management_text_keeps_good_entries(nginx_factory, upstream):
    ng = start(nginx_factory, """
        kwaf_api_limit_setting "rate=0 domain=bad.example, rate=1r/s block_time=60";
    """)
    assert ng.log_lines(re.escape('Kestrova WAF: invalid rate "rate=0"'))
    # the good entry made the default zone: one counted block, then the ban
    assert get(ng, "127.0.0.6", BAD)[0] == 403
    assert get(ng, "127.0.0.6", "/clean")[0] == 403
    ng.wait_log(re.escape(BANNED % "127.0.0.6"))


def test_ban_survives_a_reload(nginx_factory, upstream):
    ng = start(nginx_factory, "kwaf_limit rate=1r/s block_time=60;")
    assert get(ng, "127.0.0.8", BAD)[0] == 403
    assert get(ng, "127.0.0.8", "/clean")[0] == 403
    ng.wait_log(re.escape(BANNED % "127.0.0.8"))
    # the new workers find the zone nginx kept, with the ban in it
    ng.reload()
    started = ng.wait_log(r"start worker process \d+", count=4)
    new_workers = {re.search(r"start worker process (\d+)", l).group(1) for l in started[2:]}
    ng.wait_log(r"worker process \d+ exited", count=2)    # the old ones are gone
    status, pid = get(ng, "127.0.0.8", "/clean")
    assert status == 403
    assert pid in new_workers, (pid, new_workers)
    assert get(ng, "127.0.0.9", "/clean")[0] == 200
    assert len(ng.log_lines(re.escape("Kestrova WAF: IP 127.0.0.8 has already been banned"))) >= 1


@pytest.mark.skipif(not ipv6_loopback(), reason="no IPv6 loopback")
def test_ipv6_client_is_banned_with_its_address_text(nginx_factory, upstream):
    ng = start(nginx_factory, "kwaf_limit rate=1r/s block_time=60;")
    with open(ng.conf_path) as f:
        conf = f.read()
    conf = re.sub(r"(listen 127\.0\.0\.1:(\d+) reuseport;)", r"\1 listen [::1]:\2;", conf)
    ng.reload(conf)

    def get6(path):
        conn = http.client.HTTPConnection("::1", ng.port, timeout=10)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            resp.read()
            return resp.status
        finally:
            conn.close()

    ng.wait_log(r"worker process \d+ exited", count=2)
    assert get6(BAD) == 403
    assert get6("/clean") == 403
    ng.wait_log(re.escape(BANNED % "::1"))
    assert get6("/clean") == 403
    ng.wait_log(re.escape("Kestrova WAF: IP ::1 has already been banned"))
    assert get(ng, "127.0.0.2", "/clean")[0] == 200
