"""The stand-in host module: directives, the access handler, the body read
and the hand-over to the engine."""
import json
import os
import re

import pytest

PROXY = "location / { proxy_pass {{upstream}}; }"


def test_inspection_on_passes_requests_with_and_without_body(nginx_factory, upstream):
    ng = nginx_factory(http="kwaf on;\nclient_body_buffer_size 1m;", server=PROXY,
                       log_level="debug")
    assert ng.request("GET", "/plain?q=1")[0] == 200
    # the request went through the engine's entry point, which passed it
    assert ng.wait_log(r"kwaf host: engine returned -5 at step \d+")
    big = b"x" * 200000
    status, _, body = ng.request("POST", "/upload", body=big,
                                 headers={"Content-Type": "application/octet-stream"})
    assert status == 200
    # the body read by the host before the engine runs still reaches upstream whole
    assert len(json.loads(body)["body"]) == len(big)
    # chunked bodies too
    import http.client
    conn = http.client.HTTPConnection("127.0.0.1", ng.port, timeout=10)
    conn.putrequest("POST", "/chunked")
    conn.putheader("Transfer-Encoding", "chunked")
    conn.endheaders()
    for part in (b"abc", b"defgh"):
        conn.send(b"%x\r\n%s\r\n" % (len(part), part))
    conn.send(b"0\r\n\r\n")
    resp = conn.getresponse()
    assert resp.status == 200
    assert json.loads(resp.read())["body"] == "abcdefgh"
    conn.close()
    assert [r["path"] for r in upstream.requests] == ["/plain?q=1", "/upload", "/chunked"]
    ng.wait_log(r"kwaf host: engine returned", count=3)


def test_inspection_off_by_default(nginx_factory, upstream):
    ng = nginx_factory(server=PROXY, log_level="debug")
    assert ng.request("GET", "/x")[0] == 200
    assert not ng.log_lines(r"kwaf host: engine returned")


@pytest.mark.parametrize("http_conf, message", [
    ("kwaf maybe;", 'invalid value "maybe"'),
    ("kwaf_lm_all perhaps;", 'must be "on" or "off"'),
    ("kwaf_rule_block_score ten;", 'invalid number "ten"'),
    ("kwaf_zeq_addr 127.0.0.1;", "needs host:port"),
    ("kwaf_zeq_addr 127.0.0.1:5101;\nkwaf_zeq_addr 127.0.0.1:5102;", "is duplicate"),
    ("kwaf_request_id_var;", "invalid number of arguments"),
    # a broker has no built-in account
    ("kwaf_rmq_host 127.0.0.1;", 'needs "kwaf_rmq_user" and "kwaf_rmq_password"'),
    ("kwaf_rmq_host 127.0.0.1;\nkwaf_rmq_user u;", 'needs "kwaf_rmq_user" and "kwaf_rmq_password"'),
    ("kwaf_events on;", 'needs "kwaf_rmq_host"'),
    ("kwaf_wl_ips 10.0.0.9-10.0.0.1;", "ends before it starts"),
])
def test_bad_directives_fail_the_configuration(nginx_factory, http_conf, message):
    ng = nginx_factory(http=http_conf, server="location / { return 204; }", start=False)
    ok, out = ng.test_config()
    assert not ok
    assert message in out


def test_settings_directives_are_accepted(nginx_factory):
    ng = nginx_factory(http="""
        kwaf on;
        kwaf_lm_all off;
        kwaf_bypass_all off;
        kwaf_rule_block_score 8;
        kwaf_total_block_score -1;
        kwaf_zeq_score 0;
        kwaf_ext_timeout 30s;
        kwaf_zeq_addr 127.0.0.1:5101;
        kwaf_af_addr 127.0.0.1:5102;
        kwaf_protected_hosts example.com *.example.org:8080;
        kwaf_body_skip example.com/upload/* example.net/exact;
        kwaf_request_id_var $request_id;
        kwaf_final_var $request_id;
        kwaf_rmq_host 127.0.0.1;
        kwaf_rmq_port 5672;
        kwaf_rmq_user someone;
        kwaf_rmq_password some-secret;
        kwaf_events on;
        kwaf_clam_timeout 20s;
        kwaf_icap_service /avscan;
        kwaf_icap_skip_md5 D41D8CD98F00B204E9800998ECF8427E;
        kwaf_bt_malicious_skip_hosts example.com;
        kwaf_proxy_cidr on;
        kwaf_lm_ips 10.0.0.0/8 192.168.0.1-192.168.0.9@example.com ::1;
    """, server="location / { return 204; }", start=False)
    ok, out = ng.test_config()
    assert ok, out


def test_inspection_needs_an_engine_module(nginx_factory):
    ng = nginx_factory(http="kwaf on;", server="location / { return 204; }",
                       modules=("ngx_http_waf_module",), start=False)
    ok, out = ng.test_config()
    assert not ok
    assert "needs the engine" in out


def test_engine_directive_without_engine_function_names_it(nginx_factory):
    # with no gate module loaded the engine loaders cannot be found
    ng = nginx_factory(http="kwaf_rl 'ID:50001' 'P:x' 'Z:URL';", server="location / { return 204; }",
                       modules=("ngx_http_waf_module",), start=False)
    ok, out = ng.test_config()
    assert not ok
    assert "ngx_http_waf_read_rl" in out


@pytest.mark.parametrize("rule, ok, text", [
    ("kwaf_rl ID:50000 'SC:$SQL:8' 'P:union select' Z:ARGS;", True, None),
    ("kwaf_wl ID:50000 'Z:$ARGS_VAR:q';", True, None),
    # a signature id out of range is dropped with a log line, not fatal
    ("kwaf_rl ID:123 P:x Z:ARGS;", True, None),
    ("kwaf_rl ID:50000 'SC:$SQL:0';", False, "an error occurred while parsing rule on SC:"),
])
def test_rule_directives_reach_the_engine_loaders(nginx_factory, rule, ok, text):
    ng = nginx_factory(http=rule, server="location / { return 204; }", start=False)
    passed, out = ng.test_config()
    assert passed == ok, out
    if text:
        assert text in out


def test_engine_lines_land_at_the_nginx_level_of_their_word(nginx_factory, upstream):
    rules = """
        kwaf on;
        kwaf_rule_block_score 8;
        kwaf_total_block_score 8;
        kwaf_rl "ID:50000" "SC:$SQL:8" "P:union select" "Z:ARGS";
    """
    ng = nginx_factory(http=rules, server=PROXY)
    assert ng.request("GET", "/?q=union%20select")[0] == 403
    lines = ng.wait_log(r"\[kwaf info signature\] Kestrova WAF: the request")
    assert all("[info]" in l for l in lines), lines
    assert not ng.log_lines(r"\[error\].*\[kwaf info ")
    # an error_log at "warn" keeps the engine's info lines out
    quiet = nginx_factory(http=rules, server=PROXY, log_level="warn")
    assert quiet.request("GET", "/?q=union%20select")[0] == 403
    assert quiet.log_lines(r"\[kwaf ") == []


def test_request_ids_are_nginx_request_ids(nginx_factory, upstream):
    """The host sets $request_id itself, from random bytes drawn a few
    hundred ids at a time: the engine's lines, the access log and a response
    header show the same id per request, in nginx's form, never one twice
    (past several draws)."""
    http = """
        kwaf on;
        kwaf_rule_block_score 8;
        kwaf_total_block_score 8;
        kwaf_rl "ID:50000" "SC:$SQL:8" "P:union select" "Z:ARGS";
        log_format ids "$request_id $status $uri";
        access_log logs/ids.log ids;
    """
    server = "location / { proxy_pass {{upstream}}; add_header X-Id $request_id always; }"
    ng = nginx_factory(http=http, server=server)
    shown = []
    for i in range(600):
        blocked = i % 100 == 7
        q = "union%20select" if blocked else "1"
        status, headers, _ = ng.request("GET", "/r%d?q=%s" % (i, q))
        assert status == (403 if blocked else 200)
        shown.append(headers["x-id"])
    lines = ng.wait_log(r"Kestrova WAF: the request \S+ ", count=6)
    engine = [re.search(r"the request (\S+) ", l).group(1) for l in lines]
    ng.stop()
    with open(os.path.join(ng.prefix, "logs", "ids.log")) as f:
        logged = [l.split() for l in f]
    assert [l[0] for l in logged] == shown
    assert all(re.fullmatch(r"[0-9a-f]{32}", i) for i in shown)
    assert len(set(shown)) == len(shown)
    assert engine == [shown[i] for i in range(600) if i % 100 == 7]
