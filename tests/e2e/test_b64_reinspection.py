"""Base64 and UTF-16 re-inspection through the built nginx: an attack hidden
in a base64 or \\u00XX-escaped value is found in the decoded text, does not
block by itself, and sends the request to the zeq analyzer with the rule in
its rule list; skipped values and the per-zone switches are honoured. Long
base64 data is cut out of bodies before the rules see them, but not the
words glued to it, nor runs that are no data."""
import base64
import json
import random
import struct
import urllib.parse
import zlib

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


# ---- long base64 data cut out of bodies ------------------------------------

CUT = r"""
    kwaf on;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_rl "ID:50030" "SC:$SQL:8" "PX:union[\s+]+select" "Z:BODY";
    kwaf_rl "ID:50031" "SC:$XSS:8" "P:<script" "Z:BODY";
    client_body_buffer_size 1m;
"""

FORM = "application/x-www-form-urlencoded"
MP = "multipart/form-data; boundary=b0undary"


def multipart(disposition, value):
    return (b"--b0undary\r\nContent-Disposition: form-data; " + disposition.encode()
            + b"\r\n\r\n" + value + b"\r\n--b0undary--\r\n")


def png_image(side, seed):
    """A PNG of side x side RGB pixels of noise: compressed image data, as
    random as a photograph's."""
    rnd = random.Random(seed)
    raw = b"".join(b"\x00" + bytes(rnd.getrandbits(8) for _ in range(3 * side))
                   for _ in range(side))

    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF))

    header = struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


SLASHES = "/" * 5000
SCRIPT = "<script" + SLASHES + ">alert(1)</script>"


@pytest.mark.parametrize("ctype, body, status", [
    # a run of '+' is blanks to the application, a run of '/' ends the tag
    # name: neither is base64 data, and the words glued to them are read
    pytest.param(FORM, "q=1" + "+" * 5000 + "union%20select%20password%20from%20users", 403,
                 id="form, + run"),
    pytest.param("application/json", json.dumps({"c": SCRIPT}), 403, id="JSON, / run"),
    pytest.param(FORM, "c=%3Cscript" + SLASHES + "%3Ealert(1)%3C%2Fscript%3E", 403,
                 id="form, / run"),
    pytest.param(MP, multipart('name="c"', SCRIPT.encode()), 403, id="multipart field, / run"),
    pytest.param(MP, multipart('name="f"; filename="%s.txt"' % SCRIPT, b"plain text"), 403,
                 id="file name, / run"),
    # the words joined to real data by '+' stay when the data goes
    pytest.param(FORM, "q=1+union+select+"
                 + q(base64.b64encode(random.Random(7).randbytes(6000)).decode())
                 + "+from+users", 403, id="form, words + data"),
    # the same shapes without the attack
    pytest.param(FORM, "q=1" + "+" * 5000 + "hello%20world", 200, id="form, + run, clean"),
    pytest.param("application/json", json.dumps({"c": "<b" + SLASHES + ">bold</b>"}), 200,
                 id="JSON, / run, clean"),
    pytest.param(MP, multipart('name="c"', ("<b" + SLASHES + ">bold</b>").encode()), 200,
                 id="multipart field, / run, clean"),
])
def test_words_glued_to_long_runs_are_matched(nginx_factory, upstream, ctype, body, status):
    ng = nginx_factory(http=CUT, server=PROXY)
    data = body if isinstance(body, bytes) else body.encode()
    got, _, _ = ng.request("POST", "/submit", body=data, headers={"Content-Type": ctype})
    assert got == status
    if status == 200:
        assert [r["body"] for r in upstream.requests] == [data.decode("latin-1")]
    else:
        assert upstream.requests == []


def test_base64_image_is_cut_and_its_letters_match_no_rule(nginx_factory, upstream):
    image = base64.b64encode(png_image(128, 36)).decode()
    assert len(image) >= 64 * 1024
    # rules on letters from the image's middle
    words = [image[k:k + 12] for k in (len(image) // 3, len(image) // 2, 2 * len(image) // 3)]
    rules = "".join('kwaf_rl "ID:%d" "SC:$IMG:8" "P:%s" "Z:BODY";\n' % (50040 + i, w)
                    for i, w in enumerate(words))
    ng = nginx_factory(http=CUT + rules, server=PROXY)
    bodies = [
        ("application/json", json.dumps({"name": "photo.png", "image": image})),
        (FORM, "name=photo.png&image=" + q(image)),
    ]
    for ctype, body in bodies:
        status, _, _ = ng.request("POST", "/upload", body=body, headers={"Content-Type": ctype})
        assert status == 200, ctype
    assert [r["body"] for r in upstream.requests] == [b for _, b in bodies]
    # the rules do match those letters where they are not long data
    middle = len(image) // 2
    piece = image[middle - 1000:middle + 1000]
    status, _, _ = ng.request("POST", "/upload", body=json.dumps({"image": piece}),
                              headers={"Content-Type": "application/json"})
    assert status == 403
    assert ng.log_lines(r"blocked by rule ID 50041 in zone BODY")
