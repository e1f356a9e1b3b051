"""Base64 and UTF-16 re-inspection through the built nginx: an attack hidden
in a base64 or \\u00XX-escaped value is found in the decoded text, does not
block by itself, and sends the request to the zeq analyzer with the rule in
its rule list; skipped values and the per-zone switches are honoured."""
import base64
import json
import urllib.parse

import pytest

from analyzer_peers import ScriptedPeer, zeq_json, zeq_reply

PROXY = "location / { proxy_pass {{upstream}}; }"

HTTP = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 4;
    kwaf_zeq_addr {{zeq}};
    kwaf_rl "ID:50000" "SC:$SQL:8" "P:union select" "Z:URL|ARGS|HEADERS|BODY";
    kwaf_rl "ID:50010" "SC:$SQL:4" "P:drop table" "Z:URL|ARGS|HEADERS|BODY";
    kwaf_rl "ID:50020" "SC:$XSS:4" "P:<script" "Z:ARGS|BODY";
    kwaf_b64_url on;
    kwaf_b64_args on;
    kwaf_b64_cookie on;
    kwaf_b64_headers on;
    kwaf_b64 on;
"""


def b64(text):
    return base64.b64encode(text.encode()).decode()


def q(text):
    return urllib.parse.quote(text, safe="")


@pytest.fixture
def zeq():
    peer = ScriptedPeer(zeq_reply("0"))
    yield peer
    peer.stop()


def start(nginx_factory, zeq, extra=""):
    return nginx_factory(http=HTTP + extra, server=PROXY, values={"zeq": zeq.addr})


def rule_list(peer, i=-1):
    return zeq_json(peer.seen[i])["mr"]


@pytest.mark.parametrize("path, headers, body, ctype, zone", [
    ("/shop/" + b64("1 drop table x").rstrip("=") + "/item", {}, None, None, "URL"),
    ("/?a=1&q=" + q(b64("1 drop table x")), {}, None, None, "ARGS"),
    ("/", {"Cookie": "sid=1; pref=" + b64("drop table x")}, None, None, "Cookie"),
    ("/", {"X-Data": b64("1 drop table x")}, None, None, "X-Data"),
    ("/", {}, json.dumps({"name": "x", "data": b64("drop table x")}), "application/json",
     "BODY"),
    ("/", {}, "a=1&b=" + q(b64("drop table x")), "application/x-www-form-urlencoded", "BODY"),
])
def test_hidden_attack_goes_to_zeq_and_does_not_block(nginx_factory, upstream, zeq, path,
                                                       headers, body, ctype, zone):
    ng = start(nginx_factory, zeq)
    if ctype:
        headers = dict(headers, **{"Content-Type": ctype})
    status, _, _ = ng.request("POST" if body else "GET", path, body=body, headers=headers)
    assert status == 200                       # the analyzer's pass lets it through
    assert zeq.count() == 1
    assert rule_list(zeq) == [zone + ":50010"]
    assert len(upstream.requests) == 1
    assert not ng.log_lines(r"blocked by rule ID")


def test_blocking_rule_in_decoded_text_does_not_block(nginx_factory, upstream, zeq):
    ng = start(nginx_factory, zeq)
    status, _, _ = ng.request("GET", "/?q=" + q(b64("1 union select 2")))
    assert status == 200
    assert zeq.count() == 1
    # the same text undecoded blocks at once and never reaches the analyzer
    status, _, _ = ng.request("GET", "/?q=1%20union%20select%202")
    assert status == 403
    assert zeq.count() == 1


def test_clean_and_undecodable_values_are_not_sent(nginx_factory, upstream, zeq):
    ng = start(nginx_factory, zeq)
    for path in ("/?q=hello", "/?q=" + q(b64("harmless words")), "/?q=dGVzdA",
                 # "test" decodes to bytes that are not UTF-8
                 "/?q=test",
                 # not canonical: characters after the padding
                 "/?q=" + q(b64("drop table xy") + "QQ"),
                 # not canonical: unused low bits set in the last character
                 "/?q=" + q(b64("drop table xy")[:-3] + "f")):
        status, _, _ = ng.request("GET", path)
        assert status == 200, path
    assert zeq.count() == 0
    assert len(upstream.requests) == 6


def test_utf16_escapes_are_decoded_in_args_even_with_base64_off(nginx_factory, upstream, zeq):
    ng = nginx_factory(http=HTTP.replace("kwaf_b64_args on;", "kwaf_b64_args off;"),
                       server=PROXY, values={"zeq": zeq.addr})
    status, _, _ = ng.request("GET", "/?q=" + q("\\u003cscript\\u003ealert(1)"))
    assert status == 200
    assert zeq.count() == 1
    assert rule_list(zeq) == ["ARGS:50020"]
    # and base64 of ARGS is off indeed
    status, _, _ = ng.request("GET", "/?q=" + q(b64("1 drop table x")))
    assert status == 200
    assert zeq.count() == 1


def test_utf16_inside_base64_is_found(nginx_factory, upstream, zeq):
    ng = start(nginx_factory, zeq)
    status, _, _ = ng.request("GET", "/?q=" + q(b64("\\u003cscript\\u003e")))
    assert status == 200
    assert zeq.count() == 1
    assert rule_list(zeq) == ["ARGS:50020"]


def test_skipped_values_and_patterns_are_never_decoded(nginx_factory, upstream, zeq):
    hidden = b64("drop table x")
    ng = start(nginx_factory, zeq, extra="kwaf_b64_skip_values %s;\nkwaf_b64_skip_regex "
                                         "\"^ZHJvcCB0YWJsZSB5\";" % hidden)
    for value in (hidden, b64("drop table y")):
        status, _, _ = ng.request("GET", "/?q=" + q(value))
        assert status == 200
    assert zeq.count() == 0
    # another value still is
    ng.request("GET", "/?q=" + q(b64("1 drop table z")))
    assert zeq.count() == 1


def test_base64_off_per_host_uri_prefix_and_zone(nginx_factory, upstream, zeq):
    ng = start(nginx_factory, zeq, extra="kwaf_b64_off ARGS|BODY 127.0.0.1/api/;")
    hidden = q(b64("1 drop table x"))
    assert ng.request("GET", "/api/v1?q=" + hidden)[0] == 200
    assert zeq.count() == 0
    # other zones of the same URI, and other URIs, are still decoded
    ng.request("GET", "/api/v1", headers={"X-Data": b64("1 drop table x")})
    assert zeq.count() == 1
    assert rule_list(zeq) == ["X-Data:50010"]
    ng.request("GET", "/shop?q=" + hidden)
    assert zeq.count() == 2
    assert rule_list(zeq) == ["ARGS:50010"]


def test_bad_base64_off_directives_fail_the_configuration(nginx_factory):
    for directive in ("kwaf_b64_off COOKIES 127.0.0.1/api/;", "kwaf_b64_off ARGS 127.0.0.1;"):
        ng = nginx_factory(http="kwaf on;" + directive, server="location / { return 204; }",
                           start=False)
        ok, out = ng.test_config()
        assert not ok and "kwaf_b64_off" in out, out


def test_a_url_finding_skips_the_later_re_inspection_passes(nginx_factory, upstream, zeq):
    ng = start(nginx_factory, zeq)
    path = "/" + b64("1 drop table x").rstrip("=") + "?q=" + q(b64("<script>"))
    assert ng.request("GET", path)[0] == 200
    assert zeq.count() == 1
    assert rule_list(zeq) == ["URL:50010"]          # the ARGS value was never decoded
