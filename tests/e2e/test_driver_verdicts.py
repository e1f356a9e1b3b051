"""The request driver through the built nginx: rule blocks in URL, ARGS and
HEADERS with their log lines, whitelists, learning mode, score tags that add
up to the configured threshold, bypass_all, and big requests."""
import re

import pytest

PROXY = "location / { proxy_pass {{upstream}}; }"
ID = r"[0-9a-f]{32}"

RULES = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score %(total)d;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:50000" "SC:$SQL:8" "P:union select" "Z:URL|ARGS|HEADERS";
    kwaf_rl "ID:50001" "SC:$XSS:4" "P:<script" "Z:ARGS";
    kwaf_rl "ID:50002" "SC:$XSS:4" "P:alert(" "Z:ARGS";
    kwaf_rl "ID:50003" "SC:$SQL:8" "P:drop table" "Z:ARGS";
    kwaf_wl "ID:50003" "Z:ARGS";
    large_client_header_buffers 8 64k;
"""


def start(nginx_factory, total=8, extra="", server=PROXY):
    return nginx_factory(http=RULES % {"total": total} + extra, server=server)


def kwaf_lines(ng):
    return [re.search(r"(\[kwaf .*?)(, client: .*)?$", l).group(1)
            for l in ng.log_lines(r"\[kwaf info signature\] Kestrova WAF: the request")]


def assert_blocked_in(ng, rule, zone):
    """The rule lines: one block line of `rule` in `zone`, or none for no zone."""
    lines = [re.sub(ID, "ID", l) for l in kwaf_lines(ng)]
    want = ["[kwaf info signature] Kestrova WAF: the request ID blocked by rule ID %d in zone %s"
            % (rule, zone)] if zone else []
    assert lines == want


@pytest.mark.parametrize("path, headers, zone", [
    ("/a/union%20select", {}, "URL"),
    ("/a/UNION%2520SELECT", {}, "URL"),                     # decoded twice
    ("/?q=1%20union%20select%202", {}, "ARGS"),
    ("/", {"X-Api": "1 union select"}, "X-Api"),             # a header names its zone
])
def test_blocking_rule_answers_403_with_the_block_line(nginx_factory, upstream, path,
                                                       headers, zone):
    ng = start(nginx_factory)
    status, _, _ = ng.request("GET", path, headers=headers)
    assert status == 403
    assert upstream.requests == []
    lines = kwaf_lines(ng)
    assert len(lines) == 1, lines
    assert re.fullmatch(r"\[kwaf info signature\] Kestrova WAF: the request %s blocked by "
                        r"rule ID 50000 in zone %s" % (ID, re.escape(zone)), lines[0]), lines


def test_clean_and_whitelisted_requests_pass(nginx_factory, upstream):
    ng = start(nginx_factory)
    for path in ("/?q=hello", "/?q=drop%20table"):
        status, _, body = ng.request("GET", path)
        assert status == 200, path
        assert path.encode() in body
    assert len(upstream.requests) == 2
    assert kwaf_lines(ng) == []
    # the whitelist is per rule: another rule in the same value still blocks
    assert ng.request("GET", "/?q=drop%20table%20union%20select")[0] == 403


def test_learning_mode_passes_and_logs_lm_lines(nginx_factory, upstream):
    ng = start(nginx_factory, extra="kwaf_lm_all on;")
    status, _, _ = ng.request("GET", "/?q=union%20select")
    assert status == 200
    assert len(upstream.requests) == 1
    lines = kwaf_lines(ng)
    assert len(lines) == 1, lines
    assert re.fullmatch(r"\[kwaf info signature\] Kestrova WAF: the request %s blocked \(LM\) "
                        r"by rule ID 50000 in zone ARGS" % ID, lines[0]), lines

    # a score block in learning mode: "contains" lines with the mark
    status, _, _ = ng.request("GET", "/?a=%3Cscript%3Ealert(1)")
    assert status == 200
    lines = kwaf_lines(ng)[1:]
    assert [re.sub(ID, "ID", l) for l in lines] == [
        "[kwaf info signature] Kestrova WAF: the request ID contains (LM) rule ID 50001 in zone ARGS",
        "[kwaf info signature] Kestrova WAF: the request ID contains (LM) rule ID 50002 in zone ARGS",
    ]


@pytest.mark.parametrize("total, query, status", [
    (8, "a=alert(1)", 200),                  # one tag hit: 4 of 8
    (8, "a=%3Cscript%3Ealert(1)", 403),      # two hits of one tag: 8 of 8
    (9, "a=%3Cscript%3Ealert(1)", 200),      # the same below a higher threshold
])
def test_score_tags_add_up_to_the_threshold(nginx_factory, upstream, total, query, status):
    ng = start(nginx_factory, total=total)
    assert ng.request("GET", "/?" + query)[0] == status
    lines = [re.sub(ID, "ID", l) for l in kwaf_lines(ng)]
    if status == 403:
        assert lines == [
            "[kwaf info signature] Kestrova WAF: the request ID contains rule ID 50001 in zone ARGS",
            "[kwaf info signature] Kestrova WAF: the request ID contains rule ID 50002 in zone ARGS",
        ]
    else:
        assert lines == []


def test_bypass_all_passes_at_once(nginx_factory, upstream):
    ng = start(nginx_factory, extra="kwaf_bypass_all on; kwaf_log_all_rules on;")
    status, _, _ = ng.request("GET", "/a/union%20select?q=union%20select",
                              headers={"X-Api": "union select"})
    assert status == 200
    assert len(upstream.requests) == 1
    # not even matched: the all-rules log has nothing either
    assert ng.log_lines(r"Kestrova WAF: ") == []


def test_thousands_of_headers_and_arguments_are_judged(nginx_factory, upstream):
    # the demo upstream takes few headers: they stay on this side
    ng = start(nginx_factory, extra='kwaf_rl "ID:50010" "SC:$LOW:1" "P:v" "Z:HEADERS";'
                                    "max_headers 5000;",
               server="location / { proxy_pass_request_headers off; proxy_pass {{upstream}}; }")
    headers = {"X-%d" % i: "v" for i in range(3000)}
    assert ng.request("GET", "/", headers=headers)[0] == 200
    headers["X-Last"] = "v union select"
    assert ng.request("GET", "/", headers=headers)[0] == 403
    assert ng.log_lines(r"blocked by rule ID 50000 in zone X-Last")

    query = "&".join("a%d=x%%20y" % i for i in range(5000))
    assert ng.request("GET", "/?" + query)[0] == 200
    assert ng.request("GET", "/?" + query + "&z=union%20select")[0] == 403
    # the worker survived all of it
    assert ng.request("GET", "/?q=hello")[0] == 200
    assert ng.log_lines(r"signal \d+ \(SIG|worker process \d+ exited") == []


def test_country_lookup_without_an_answer_logs_and_passes(nginx_factory, upstream):
    # the host's country service answers at once without a country
    ng = start(nginx_factory, extra="kwaf_country on;")
    assert ng.request("GET", "/?q=hello")[0] == 200
    lines = ng.log_lines(r"Kestrova WAF: unable to determine the CountryCode")
    assert len(lines) == 1, lines
    assert re.search(r"\[kwaf error geo\] Kestrova WAF: unable to determine the CountryCode for "
                     r"the IP address 127\.0\.0\.1 request %s(,|$)" % ID, lines[0]), lines
    # inspection goes on after the lookup
    assert ng.request("GET", "/?q=union%20select")[0] == 403


def test_learning_mode_by_host(nginx_factory, upstream):
    ng = start(nginx_factory, extra="kwaf_lm_hosts learn.example;")
    assert ng.request("GET", "/?q=union%20select", headers={"Host": "learn.example"})[0] == 200
    assert ng.request("GET", "/?q=union%20select", headers={"Host": "other.example"})[0] == 403
    lines = [re.sub(ID, "ID", l) for l in kwaf_lines(ng)]
    assert lines == [
        "[kwaf info signature] Kestrova WAF: the request ID blocked (LM) by rule ID 50000 in zone ARGS",
        "[kwaf info signature] Kestrova WAF: the request ID blocked by rule ID 50000 in zone ARGS",
    ]


@pytest.mark.parametrize("headers, status, zone", [
    ({"X-Safe": "union select"}, 200, None),          # whitelisted by header name
    ({"x-safe": "union select"}, 200, None),          # names compare without case
    ({"X-Other": "union select"}, 403, "X-Other"),
    ({"X-Safe": "ok", "Cookie": "a=union select"}, 403, "Cookie"),
])
def test_header_whitelist_by_name(nginx_factory, upstream, headers, status, zone):
    ng = start(nginx_factory, extra='kwaf_wl "ID:50000" "Z:$HEADERS_VAR:X-Safe";')
    assert ng.request("GET", "/", headers=headers)[0] == status
    assert_blocked_in(ng, 50000, zone)


def test_score_reached_through_a_learning_mode_rule_passes(nginx_factory, upstream):
    # hits of rule 50001 are learning-mode: the tag total of 8 is reached only
    # with their help, so the request passes and the lines carry the marks
    ng = start(nginx_factory, extra='kwaf_lm "ID:50001" "Z:ARGS";')
    assert ng.request("GET", "/?a=%3Cscript%3Ealert(1)")[0] == 200
    assert [re.sub(ID, "ID", l) for l in kwaf_lines(ng)] == [
        "[kwaf info signature] Kestrova WAF: the request ID contains (LM) rule ID 50001 in zone ARGS",
        "[kwaf info signature] Kestrova WAF: the request ID contains rule ID 50002 in zone ARGS",
    ]
    # (without the learning-mode rule the same request is blocked: see
    # test_score_tags_add_up_to_the_threshold)


NAMED = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_rl "ID:61001" "SC:$SQL:8" "P:union select" "Z:ARGS|HEADERS|BODY";
    kwaf_wl "ID:61001" "Z:$ARGS_VAR:q";
    kwaf_wl "ID:61001" "Z:$BODY_VAR:q";
"""
FORM = {"Content-Type": "application/x-www-form-urlencoded"}
MULTI = {"Content-Type": "multipart/form-data; boundary=B"}


def part(name, value):
    return "--B\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (name, value)


@pytest.mark.parametrize("method, path, body, headers, status, zone", [
    # arguments of the query string
    ("GET", "/?q=1%20union%20select%202", None, {}, 200, None),
    ("GET", "/?other=1%20union%20select%202", None, {}, 403, "ARGS"),
    ("GET", "/?q=1%20union%20select&other=1%20union%20select", None, {}, 403, "ARGS"),
    ("GET", "/?other=%26q=1%20union%20select", None, {}, 403, "ARGS"),   # %26 is no separator
    ("GET", "/?q=1", None, {"X-Q": "union select"}, 403, "X-Q"),
    # fields of a form body
    ("POST", "/", "q=1%20union%20select", FORM, 200, None),
    ("POST", "/", "other=1%20union%20select", FORM, 403, "BODY"),
    ("POST", "/", "q=union%20select&other=union%20select", FORM, 403, "BODY"),
    # parts of a multipart body
    ("POST", "/", part("q", "union select") + "--B--", MULTI, 200, None),
    ("POST", "/", part("other", "union select") + "--B--", MULTI, 403, "BODY"),
    ("POST", "/", part("q", "union select") + part("other", "union select") + "--B--", MULTI,
     403, "BODY"),
    # no field names in a JSON body
    ("POST", "/", '{"q": "union select"}', {"Content-Type": "application/json"}, 403, "BODY"),
], ids=["args-named", "args-other", "args-both", "args-encoded-amp", "args-header",
        "form-named", "form-other", "form-both", "multipart-named", "multipart-other",
        "multipart-both", "json"])
def test_named_whitelist_covers_its_argument_only(nginx_factory, upstream, method, path, body,
                                                  headers, status, zone):
    ng = nginx_factory(http=NAMED, server=PROXY)
    got, _, _ = ng.request(method, path, body=body.encode() if body else None, headers=headers)
    assert got == status
    assert_blocked_in(ng, 61001, zone)
    assert len(upstream.requests) == (0 if zone else 1)
