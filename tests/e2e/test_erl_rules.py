"""Extended rules through the built nginx: a block rule answers 403 with its
log line, allow rules let requests pass uninspected, learning-mode rules
only report, and conditions on methods, addresses, named headers and
lengths combine as the rule says."""
import base64
import re

import pytest

PROXY = "location / { proxy_pass {{upstream}}; }"
ID = r"[0-9a-f]{32}"

HTTP = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:50000" "SC:$SQL:8" "P:union select" "Z:URL|ARGS|HEADERS";
"""


def b64(text):
    return base64.b64encode(text.encode()).decode()


def start(nginx_factory, rules):
    return nginx_factory(http=HTTP + rules, server=PROXY)


def erl_lines(ng):
    return [re.search(r"(\[kwaf .*?)(, client: .*)?$", l).group(1)
            for l in ng.log_lines(r"Kestrova WAF: the request \S+ blocked.* by ERL ID")]


def test_block_rule_answers_403_with_its_log_line(nginx_factory, upstream):
    ng = start(nginx_factory, 'kwaf_erl id=7 "url=wp-login|xmlrpc";')
    for path in ("/wp-login.php", "/blog/XMLRPC.php?x=1"):
        status, _, _ = ng.request("GET", path)
        assert status == 403, path
    assert upstream.requests == []
    lines = erl_lines(ng)
    assert len(lines) == 2, lines
    for line in lines:
        assert re.fullmatch(r"\[kwaf info analysis\] Kestrova WAF: the request %s blocked by "
                            r"ERL ID: 7" % ID, line), line
    status, _, _ = ng.request("GET", "/shop")
    assert status == 200
    assert len(upstream.requests) == 1
    assert len(erl_lines(ng)) == 2


@pytest.mark.parametrize("rule, method, path, headers, status", [
    ("kwaf_erl id=11 ip=127.0.0.0/8 method=DELETE;", "DELETE", "/item", {}, 403),
    ("kwaf_erl id=11 ip=127.0.0.0/8 method=DELETE;", "GET", "/item", {}, 200),
    ("kwaf_erl id=11 ip=10.0.0.0/8 method=DELETE;", "DELETE", "/item", {}, 200),
    ("kwaf_erl id=12 \"header=X-Scanner:%s|%s\";" % (b64("sqlmap"), b64("nikto")),
     "GET", "/", {"X-Scanner": "SQLMap/1.7"}, 403),
    ("kwaf_erl id=12 \"header=X-Scanner:%s\";" % b64("sqlmap"),
     "GET", "/", {"X-Other": "sqlmap"}, 200),
    ("kwaf_erl id=13 header=!X-Api-Key url=/api/;", "GET", "/api/v1", {}, 403),
    ("kwaf_erl id=13 header=!X-Api-Key url=/api/;", "GET", "/api/v1", {"X-Api-Key": "k"}, 200),
    ("kwaf_erl id=14 max_args=10;", "GET", "/?q=" + "a" * 10, {}, 403),
    ("kwaf_erl id=14 max_args=10;", "GET", "/?q=" + "a" * 8, {}, 200),
    ("kwaf_erl id=15 \"ua_x=^curl/\" no_referer;", "GET", "/", {"User-Agent": "curl/8.1"}, 403),
    ("kwaf_erl id=15 \"ua_x=^curl/\" no_referer;", "GET", "/",
     {"User-Agent": "curl/8.1", "Referer": "http://x/"}, 200),
    ("kwaf_erl id=16 \"port=1-1023\";", "GET", "/", {}, 200),          # nginx is on a high port
])
def test_conditions_combine(nginx_factory, upstream, rule, method, path, headers, status):
    ng = start(nginx_factory, rule)
    got, _, _ = ng.request(method, path, headers=headers)
    assert got == status
    rid = re.search(r"id=(\d+)", rule).group(1)
    assert len(erl_lines(ng)) == (1 if status == 403 else 0)
    if status == 403:
        assert erl_lines(ng)[0].endswith("by ERL ID: " + rid)


def test_allow_rule_passes_requests_uninspected(nginx_factory, upstream):
    ng = start(nginx_factory, "kwaf_erl id=8 pass=1 kind=allow url=/health;")
    status, _, _ = ng.request("GET", "/health?q=1%20union%20select%202")
    assert status == 200
    assert len(upstream.requests) == 1
    assert ng.log_lines(r"by rule ID 50000") == []
    status, _, _ = ng.request("GET", "/shop?q=1%20union%20select%202")
    assert status == 403


def test_allow_rule_whitelist_removes_hits_of_its_rule_in_its_zone(nginx_factory, upstream):
    ng = start(nginx_factory, "kwaf_erl id=9 pass=1 kind=allow wl=50000:ARGS;")
    status, _, _ = ng.request("GET", "/?q=1%20union%20select%202")
    assert status == 200
    status, _, _ = ng.request("GET", "/", headers={"X-Q": "1 union select 2"})
    assert status == 403


def test_learning_mode_rule_reports_and_later_passes_still_block(nginx_factory, upstream):
    ng = start(nginx_factory, "kwaf_erl id=21 pass=2 lm url=admin;\n"
                              "kwaf_erl id=22 pass=0 url=/admin/delete;")
    status, _, _ = ng.request("GET", "/admin/list")
    assert status == 200
    lines = erl_lines(ng)
    assert len(lines) == 1
    assert re.fullmatch(r"\[kwaf info analysis\] Kestrova WAF: the request %s blocked \(LM\) "
                        r"by ERL ID: 21" % ID, lines[0]), lines
    status, _, _ = ng.request("GET", "/admin/delete")
    assert status == 403
    assert [l.rsplit(" ", 1)[1] for l in erl_lines(ng)[1:]] == ["21", "22"]


def test_request_in_learning_mode_passes_with_marked_lines(nginx_factory, upstream):
    ng = nginx_factory(http=HTTP + "kwaf_lm_all on;\nkwaf_erl id=30 url=wp-login;",
                       server=PROXY)
    status, _, _ = ng.request("GET", "/wp-login.php")
    assert status == 200
    assert len(upstream.requests) == 1
    assert erl_lines(ng)[0].endswith("blocked (LM) by ERL ID: 30")


@pytest.mark.parametrize("directive", [
    "kwaf_erl url=x;",                       # no id
    "kwaf_erl id=1 colour=red;",             # unknown parameter
    "kwaf_erl id=1 pass=3;",
    "kwaf_erl id=1 \"url_x=(unclosed\";",
    "kwaf_erl id=1 max_url=-5;",
    "kwaf_b64_skip_regex \"(\";",
])
def test_bad_directives_fail_the_configuration(nginx_factory, directive):
    ng = nginx_factory(http=HTTP + directive, server="location / { return 204; }", start=False)
    ok, out = ng.test_config()
    assert not ok, out
    assert re.search(r'"kwaf_erl" directive needs id|kwaf_erl: invalid parameter|invalid regular '
                     r'expression', out), out


def test_body_exclusions_of_an_earlier_pass_hide_text_from_later_body_rules(nginx_factory,
                                                                            upstream):
    ng = start(nginx_factory, "kwaf_erl id=40 pass=1 url=/upload exclude=EVIL;\n"
                              "kwaf_erl id=41 pass=0 body=evil;")
    headers = {"Content-Type": "application/x-www-form-urlencoded"}
    status, _, _ = ng.request("POST", "/upload", body="a=1&b=EVIL", headers=headers)
    assert status == 200
    status, _, _ = ng.request("POST", "/other", body="a=1&b=EVIL", headers=headers)
    assert status == 403
    assert [l.rsplit(" ", 1)[1] for l in erl_lines(ng)] == ["41"]


@pytest.mark.parametrize("networks, status", [("127.0.0.0/8", 403), ("10.0.0.0/8", 200)])
def test_proxy_origin_condition(nginx_factory, upstream, networks, status):
    ng = start(nginx_factory, "kwaf_proxy_cidr on;\nkwaf_proxy_networks %s;\n"
                              "kwaf_erl id=50 proxy url=/pay;" % networks)
    assert ng.request("GET", "/pay")[0] == status
    assert ng.request("GET", "/shop")[0] == 200
