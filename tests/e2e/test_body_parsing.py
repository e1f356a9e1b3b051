"""Request bodies through the built nginx: BODY-zone rules block urlencoded,
JSON, plain and multipart bodies with the block line, clean bodies and file
contents pass to the upstream, malformed multipart bodies and bodies whose
size disagrees with Content-Length are refused, and learning mode passes."""
import os
import re

import pytest

from test_app_parsing import werkzeug_reads

PROXY = "location / { proxy_pass {{upstream}}; }"
ID = r"[0-9a-f]{32}"

RULES = """
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 1000;
    kwaf_rl "ID:50010" "SC:$SQL:8" "P:union select" "Z:BODY";
    kwaf_rl "ID:50011" "SC:$XSS:8" "P:<script" "Z:BODY";
    kwaf_rl "ID:50012" "SC:$SQL:8" "P:drop table" "Z:BODY";
    kwaf_wl "ID:50012" "Z:BODY";
    client_max_body_size 8m;
"""


def start(nginx_factory, extra="", buffer="1m", main=""):
    return nginx_factory(http=RULES + "client_body_buffer_size %s;\n" % buffer + extra,
                         server=PROXY, main=main)


def block_lines(ng):
    return [re.search(r"(\[kwaf .*?)(, client: .*)?$", l).group(1)
            for l in ng.log_lines(r"\[kwaf info signature\] Kestrova WAF: the request \w+ blocked")]


def multipart(*parts, boundary="b0undary"):
    """parts: (disposition params, value) pairs, CRLF line breaks."""
    out = b""
    for disp, value in parts:
        out += (b"--" + boundary.encode() + b"\r\nContent-Disposition: form-data; "
                + disp.encode() + b"\r\n\r\n" + value + b"\r\n")
    return out + b"--" + boundary.encode() + b"--\r\n"


MP = "multipart/form-data; boundary=b0undary"


@pytest.mark.parametrize("ctype, body, rule", [
    ("application/x-www-form-urlencoded", b"a=1&q=1%20UNION%20SELECT%202", 50010),
    ("application/x-www-form-urlencoded", b"q=%253Cscript%253E", 50011),      # decoded twice
    ("application/json", b'{"user": {"bio": "<script>alert(1)</script>"}}', 50011),
    ("text/plain", b"please union select everything", 50010),
    (MP, multipart(('name="q"', b"1 union select 2")), 50010),
    (MP, multipart(('name="a"', b"x"), ('name="c"', b"<script>")), 50011),
])
def test_body_rule_blocks_with_the_block_line(nginx_factory, upstream, ctype, body, rule):
    ng = start(nginx_factory)
    status, _, _ = ng.request("POST", "/submit", body=body, headers={"Content-Type": ctype})
    assert status == 403
    assert upstream.requests == []
    lines = block_lines(ng)
    assert len(lines) == 1, lines
    assert re.fullmatch(r"\[kwaf info signature\] Kestrova WAF: the request %s blocked by "
                        r"rule ID %d in zone BODY" % (ID, rule), lines[0]), lines


@pytest.mark.parametrize("ctype, body", [
    ("application/x-www-form-urlencoded", b"a=hello&b=world"),
    ("application/json", b'{"q": "hello", "n": [1, 2, 3]}'),
    ("text/plain", b"drop table"),                                    # whitelisted rule
    (MP, multipart(('name="q"', b"hello"), ('name="n"', b"42"))),
    # a file's content is never matched, only its header lines
    (MP, multipart(('name="f"; filename="notes.txt"', b"union select <script>"))),
    # the boundary is found wherever it stands among the parameters
    ("multipart/form-data; charset=utf-8; boundary=b0undary", multipart(('name="a"', b"b"))),
])
def test_clean_bodies_and_file_contents_pass(nginx_factory, upstream, ctype, body):
    ng = start(nginx_factory)
    status, _, echoed = ng.request("POST", "/submit", body=body, headers={"Content-Type": ctype})
    assert status == 200, ng.read_log()
    assert len(upstream.requests) == 1
    assert block_lines(ng) == []


def test_file_name_in_part_headers_is_inspected(nginx_factory, upstream):
    ng = start(nginx_factory)
    body = multipart(('name="f"; filename="union select.txt"', b"plain"))
    status, _, _ = ng.request("POST", "/", body=body, headers={"Content-Type": MP})
    assert status == 403
    assert upstream.requests == []


@pytest.mark.parametrize("ctype, body", [
    # a charset the rules cannot read, wherever it stands
    ("multipart/form-data; charset=utf-7; boundary=b0undary", multipart(('name="a"', b"b"))),
    (MP, b"preamble\r\n" + multipart(('name="a"', b"b"))),
    (MP, b"--b0undary\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nno end"),
])
def test_malformed_multipart_is_refused(nginx_factory, upstream, ctype, body):
    ng = start(nginx_factory)
    status, _, _ = ng.request("POST", "/", body=body, headers={"Content-Type": ctype})
    assert status == 403
    assert upstream.requests == []
    assert ng.log_lines(r"\[kwaf info parsing\] Kestrova WAF: an error occurred while processing "
                        r"request %s \(RFC violation for multipart/form-data\)" % ID)


def test_a_whitelisted_name_is_the_name_werkzeug_reads(nginx_factory, upstream):
    """A whitelist lifts the rule in the field comment: a part the gate reads
    as comment passes only where werkzeug reads that name too; RFC 2231
    forms werkzeug takes as they stand (escapes after an empty charset, a
    quoted value) are refused, as they land the attack in another field."""
    ng = start(nginx_factory, extra='kwaf_wl "ID:50010" "Z:$BODY_VAR:comment";')
    for disposition, status, werkzeug_name in [
        ('name="comment"', 200, "comment"),
        ("name*=utf-8''%63omment", 200, "comment"),
        ("name*=''%63omment", 403, "%63omment"),
        ("name*=\"utf-8''comment\"", 403, "\"utf-8''comment\""),
    ]:
        body = multipart((disposition, b"1 union select 2"))
        assert werkzeug_reads([("Content-Type", MP)], body) == [[werkzeug_name,
                                                                 "1 union select 2"]]
        got, _, _ = ng.request("POST", "/", body=body, headers={"Content-Type": MP})
        assert got == status, disposition
    assert len(upstream.requests) == 2
    assert len(ng.log_lines("RFC violation for multipart/form-data")) == 2


def test_learning_mode_passes_a_body_block_and_logs_it(nginx_factory, upstream):
    ng = start(nginx_factory, extra="kwaf_lm_all on;")
    status, _, _ = ng.request("POST", "/", body=b"q=union%20select",
                              headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 200
    assert len(upstream.requests) == 1
    assert ng.log_lines(r"Kestrova WAF: the request %s blocked \(LM\) by rule ID 50010 in "
                        r"zone BODY" % ID)


def test_large_body_spread_over_buffers_is_inspected_whole(nginx_factory, upstream):
    ng = start(nginx_factory)
    # the hit sits past the first read buffers
    body = b"a=" + b"x" * 300000 + b"&q=union%20select"
    status, _, _ = ng.request("POST", "/", body=body,
                              headers={"Content-Type": "application/x-www-form-urlencoded"})
    assert status == 403
    assert upstream.requests == []


def test_post_body_exclusion_host_passes_unmatched(nginx_factory, upstream):
    ng = start(nginx_factory, extra="kwaf_body_skip_post_hosts 127.0.0.1;")
    hit = {"body": b"q=union%20select",
           "headers": {"Content-Type": "application/x-www-form-urlencoded"}}
    assert ng.request("POST", "/", **hit)[0] == 200
    # the exclusion is for POST bodies only
    assert ng.request("PUT", "/", **hit)[0] == 403
    assert len(upstream.requests) == 1


def test_body_in_a_temporary_file(nginx_factory, upstream):
    body = b"q=" + b"x" * 8192
    hdrs = {"Content-Type": "application/x-www-form-urlencoded"}
    # the worker writes the file into the test's private prefix
    worker = "user root;" if os.geteuid() == 0 else ""
    # refused with the switch on
    ng = start(nginx_factory, extra="kwaf_block_file_body on;", buffer="1k", main=worker)
    assert ng.request("POST", "/", body=body, headers=hdrs)[0] == 403
    assert upstream.requests == []
    assert ng.log_lines(r"\[kwaf info signature\] Kestrova WAF: the request %s has been blocked "
                        r"\(body is too large: 8194 bytes\)" % ID)
    assert not ng.log_lines(r"carries a body")
    # passed with it off (only what is in memory is inspected)
    ng2 = start(nginx_factory, buffer="1k", main=worker)
    assert ng2.request("POST", "/", body=body, headers=hdrs)[0] == 200
    assert len(upstream.requests) == 1


def test_body_in_a_file_goes_uninspected_and_says_so(nginx_factory, upstream):
    """With kwaf_block_file_body off, a body larger than client_body_buffer_size
    reaches the upstream uninspected, attack and all, and one line gives its
    size and the window; a body that fits is inspected and says nothing."""
    hdrs = {"Content-Type": "application/x-www-form-urlencoded"}
    worker = "user root;" if os.geteuid() == 0 else ""
    ng = start(nginx_factory, buffer="1k", main=worker)
    line = (r"\[kwaf info signature\] Kestrova WAF: the request (%s) carries a body of "
            r"(\d+) bytes, larger than the inspection window of 1024 bytes" % ID)
    big = b"q=union%20select&p=" + b"x" * 8192
    small = b"q=union%20select"
    cases = [
        ("declared length", big, big, 200, 1),
        ("chunked", iter([big[:5000], big[5000:]]), big, 200, 1),
        ("fits the buffer", small, small, 403, 0),
    ]
    said = 0
    for what, body, sent, status, lines in cases:
        assert ng.request("POST", "/", body=body, headers=hdrs)[0] == status, what
        found = ng.log_lines(line)
        assert len(found) == said + lines, (what, found)
        said = len(found)
        if lines:
            assert int(re.search(line, found[-1]).group(2)) == len(sent), what
            assert upstream.requests[-1]["body"].encode("latin-1") == sent, what
    assert len(upstream.requests) == 2
    assert len(block_lines(ng)) == 1


@pytest.mark.parametrize("directive, lm_mark", [
    ("kwaf_rfc_lm_urls 127.0.0.1/upload*;", "(LM) "),
    ("kwaf_rfc_off_urls 127.0.0.1/upload*;", None),
])
def test_rfc_lists_let_malformed_multipart_through(nginx_factory, upstream, directive, lm_mark):
    ng = start(nginx_factory, extra=directive)
    hdrs = {"Content-Type": MP}
    assert ng.request("POST", "/upload/1", body=b"junk", headers=hdrs)[0] == 200
    # elsewhere the same body is refused
    assert ng.request("POST", "/other", body=b"junk", headers=hdrs)[0] == 403
    assert len(upstream.requests) == 1
    rfc = ng.log_lines(r"Kestrova WAF: an error occurred while processing request %s "
                       r"(\(LM\) )?\(RFC violation for multipart/form-data\)" % ID)
    other = [l for l in rfc if "POST /other" in l]
    assert other and not any("(LM)" in l for l in other), rfc
    upload = [l for l in rfc if "POST /upload/1" in l]
    if lm_mark:
        assert upload and all("(LM) (RFC violation" in l for l in upload), rfc
    else:
        assert upload == [], rfc        # RFC checks off: nothing logged
