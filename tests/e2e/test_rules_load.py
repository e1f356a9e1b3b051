"""Rules reach the engine through the built nginx: directives, the rule list
file wl.db and a binary rule file written here; `nginx -t` names bad rules.

The host stand-in reports what was filed in one line after the
configuration is read:
  kwaf host: rules RL <URL> <ARGS> <HEADERS> <BODY>, WL ..., LM ..., unset N;
  rule list WL n LM n; binary WL n RL n
"""
import os
import re
import stat
import struct

import pytest

INVENTORY = re.compile(
    r"kwaf host: rules RL (\d+) (\d+) (\d+) (\d+), WL (\d+) (\d+) (\d+) (\d+), "
    r"LM (\d+) (\d+) (\d+) (\d+), unset (\d+); rule list WL (\d+) LM (\d+); "
    r"binary WL (\d+) RL (\d+)")

UPSTREAM = "location / { proxy_pass {{upstream}}; }"


def inventory(output):
    """The last inventory line of the output as a dict."""
    found = INVENTORY.findall(output)
    assert found, output
    v = [int(x) for x in found[-1]]
    return {"rl": v[0:4], "wl": v[4:8], "lm": v[8:12], "unset": v[12],
            "api_wl": v[13], "api_lm": v[14], "bin_wl": v[15], "bin_rl": v[16]}


def bin_record(key, rule_id, flags, pattern, tag, score, zone):
    """One binary rule record: little-endian words, texts XORed with key."""
    def text(t):
        return struct.pack("<I", len(t)) + bytes(b ^ key for b in t)
    return (bytes([key]) + struct.pack("<II", rule_id, flags) + text(pattern) + text(tag)
            + struct.pack("<I", score) + text(zone))


def write_rule_list(prefix, content):
    path = os.path.join(prefix, "kwaf", "conf", "global", "db", "wl.db")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(content)
    return path


def check(ng):
    """`nginx -t`: (ok, its output followed by the error log it wrote; lines
    below warning level go to the log only)."""
    ok, out = ng.test_config()
    return ok, out + ng.read_log()


def test_directive_rules_are_filed_by_zone(nginx_factory, upstream):
    ng = nginx_factory(http="""
        kwaf_rl "ID:50000" "SC:$SQL:8" "DSC:union attempt" "P:union select" "Z:ARGS|$HEADERS_VAR:Cookie|NOBAN";
        kwaf_rl "ID:50001" "SC:$XSS:4" "PX:<script" "Z:URL|ARGS|HEADERS|BODY";
        kwaf_rl "ID:123" "SC:$SQL:8" "P:dropped" "Z:ARGS";
        kwaf_wl "ID:50000" "Z:$ARGS_VAR:q";
        kwaf_wl "ID:*" "Z:BODY";
        kwaf_lm "ID:50002" "P:probe" "Z:BODY";
    """, server=UPSTREAM, start=False)
    ok, out = check(ng)
    assert ok, out
    inv = inventory(out)
    # ARGS, URL, HEADERS, BODY filing; RL 123 is dropped with its message
    assert inv["rl"] == [1, 2, 2, 1]
    assert inv["wl"] == [0, 1, 0, 1]
    assert inv["lm"] == [0, 0, 0, 1]
    assert ("Kestrova WAF: RL 123 will not be applied because an invalid ID is being used "
            "(allowed range: 50000 - 99999)") in out
    # and the server runs with them
    ng.start()
    assert ng.request("GET", "/?q=hello")[0] == 200


@pytest.mark.parametrize("rule, message", [
    ('"ID:50000" "SC:$SQL:0" "Z:ARGS"',
     "custom rule error (score number 0)"),
    ('"ID:50000" "SC:$SQL:" "Z:ARGS"',
     "custom rule error (score number not exist)"),
    ('"ID:-5" "P:x" "Z:ARGS"', None),
])
def test_bad_directive_rule_fails_nginx_t(nginx_factory, upstream, rule, message):
    ng = nginx_factory(http="kwaf_rl %s;" % rule, server=UPSTREAM, start=False)
    ok, out = ng.test_config()
    assert not ok, out
    tag = "SC:" if "SC:" in rule else "ID:"
    assert "Kestrova WAF: an error occurred while parsing rule on %s" % tag in out
    if message:
        assert "Kestrova WAF: " + message in out


def test_bad_zone_regex_fails_nginx_t(nginx_factory, upstream):
    ng = nginx_factory(http='kwaf_rl "ID:50000" "P:x" "Z:$ARGS_VAR_X:(";', server=UPSTREAM,
                       start=False)
    ok, out = check(ng)
    assert not ok
    assert "Kestrova WAF: error compile regex" in out
    assert "Kestrova WAF: an error occurred while parsing rule on Z:" in out


def test_rule_list_file_loads_and_skips_bad_lines(nginx_factory, upstream):
    ng = nginx_factory(http="kwaf_api_rules on;", server=UPSTREAM, start=False)
    write_rule_list(ng.prefix, (
        b"# rules from the management side\n"
        b"RL ID:1000 \"SC:$SQL:8\" \"P:union select\" Z:ARGS|BODY\n"
        b"rl ID:1001 SC:$SQL:8\n"
        b"WL ID:1000 Z:$ARGS_VAR:q domain=example.com\r\n"
        b"LM ID:50002 P:probe Z:URL\n"
        b"RL ID:1002 SC:$SQL:0 Z:ARGS\n"
        b"XL ID:1 Z:ARGS\n"
        b"WL ID:-999 Z:HEADERS"))   # text rules never make unset entries
    ok, out = check(ng)
    assert ok, out
    inv = inventory(out)
    # "rl ID:1001 SC:$SQL:8" has no Z: and is filed nowhere; its score tag
    # no longer swallows the line break
    assert inv["rl"] == [0, 1, 0, 1]
    assert inv["wl"] == [0, 1, 0, 0]
    assert inv["lm"] == [1, 0, 0, 0]
    assert inv["unset"] == 0
    assert inv["api_wl"] == 1 and inv["api_lm"] == 1
    assert "Kestrova WAF: an error occurred while parsing rule on SC:" in out
    assert "Kestrova WAF: an error occurred while parsing rule on ID:" in out
    ng.start()
    assert ng.request("GET", "/")[0] == 200


def test_missing_rule_list_is_created_and_existing_kept(nginx_factory, upstream):
    ng = nginx_factory(http="kwaf_api_rules on;", server=UPSTREAM, start=False)
    path = os.path.join(ng.prefix, "kwaf", "conf", "global", "db", "wl.db")
    os.makedirs(os.path.dirname(path))
    ok, out = check(ng)
    assert ok, out
    st = os.stat(path)
    assert st.st_size == 0 and stat.S_IMODE(st.st_mode) == 0o644
    assert inventory(out)["api_wl"] == 0

    content = b"WL ID:50000 Z:ARGS\n"
    with open(path, "wb") as f:
        f.write(content)
    ok, out = check(ng)
    assert ok, out
    assert inventory(out)["api_wl"] == 1
    with open(path, "rb") as f:
        assert f.read() == content


def test_binary_rule_file(nginx_factory, upstream, tmp_path):
    rules = tmp_path / "rules.bin"
    rules.write_bytes(
        bin_record(0x5A, 70000, 0, b"UNION Select", b"$SQL", 8, b"ARGS|BODY")
        + bin_record(0, 7, 3, b"^ev(il)+", b"", 0, b"$HEADERS_VAR:Cookie")
        + bin_record(0x11, 9, 2, b"a.c", b"$XSS", 4, b"")
        + b"tail")   # fewer than 25 bytes: logged and ignored
    ng = nginx_factory(http="kwaf_rules_bin %s;" % rules, server=UPSTREAM, start=False)
    ok, out = check(ng)
    assert ok, out
    inv = inventory(out)
    assert inv["rl"] == [1, 2, 1, 2]
    assert inv["wl"] == [0, 0, 1, 0]
    assert inv["bin_wl"] == 1 and inv["bin_rl"] == 2
    # the short tail is reported once (on the console of nginx -t, and in the log)
    assert ng.test_config()[1].count("Kestrova WAF: an error occurred while parsing rules") == 1
    ng.start()
    assert ng.request("GET", "/")[0] == 200


def test_bad_binary_rule_file_fails_nginx_t(nginx_factory, upstream, tmp_path):
    rules = tmp_path / "rules.bin"
    good = bin_record(3, 1, 0, b"x", b"$T", 1, b"ARGS")
    rules.write_bytes(good + good[:14] + struct.pack("<I", 64) + b"a" * 10)
    ng = nginx_factory(http="kwaf_rules_bin %s;" % rules, server=UPSTREAM, start=False)
    ok, out = check(ng)
    assert not ok
    assert "Kestrova WAF: an error occurred while parsing Rule ID 1 (tag)" in out

    missing = tmp_path / "missing.bin"
    ng2 = nginx_factory(http="kwaf_rules_bin %s;" % missing, server=UPSTREAM, start=False)
    ok, out = check(ng2)
    assert not ok
    assert 'open()Kestrova WAF: "%s" failed' % missing in out


def test_rules_from_every_source_block_requests(nginx_factory, upstream, tmp_path):
    """Loaded rules act: each source's rule blocks its request (403) and a
    clean request passes. The rule list's last tokens end their lines, so
    they must not carry the line break."""
    rules = tmp_path / "rules.bin"
    rules.write_bytes(bin_record(0x5A, 70000, 0, b"etc/passwd", b"$LFI", 8, b"URL|ARGS"))
    ng = nginx_factory(http="""
        kwaf on;
        kwaf_api_rules on;
        kwaf_rules_bin %s;
        kwaf_rule_block_score 8;
        kwaf_total_block_score 8;
        kwaf_rl "ID:50000" "SC:$SQL:8" "P:union select" "Z:ARGS|URL";
    """ % rules, server=UPSTREAM, start=False)
    write_rule_list(ng.prefix, (
        b'RL ID:1000 "SC:$XSS:8" "P:<script" Z:ARGS\n'
        b"RL ID:1001 SC:$T:8 P:evilbot Z:$HEADERS_VAR:User-Agent\n"
        b"RL ID:1002 SC:$T:8 P:hostonly Z:ARGS domain=only.example\r\n"))
    ng.start()
    cases = [
        ("/?q=1", {}, 200, None),
        ("/?q=1%20UNION%20select%202", {}, 403, "50000 in zone ARGS"),
        ("/?x=%3Cscript%3E", {}, 403, "1000 in zone ARGS"),
        ("/a/etc/passwd", {}, 403, "70000 in zone URL"),
        ("/", {"User-Agent": "EvilBot/1"}, 403, "1001 in zone User-Agent"),
        ("/", {"User-Agent": "curl"}, 200, None),
        ("/?a=hostonly", {"Host": "only.example"}, 403, "1002 in zone ARGS"),
        ("/?a=hostonly", {"Host": "other.example"}, 200, None),
    ]
    for path, headers, status, blocked in cases:
        assert ng.request("GET", path, headers=headers)[0] == status, (path, headers)
        if blocked:
            ng.wait_log(r"Kestrova WAF: the request \w+ blocked by rule ID " + blocked)
    assert len(upstream.requests) == 3


def test_reload_picks_up_a_changed_rule_list(nginx_factory, upstream):
    ng = nginx_factory(http="kwaf on;\nkwaf_api_rules on;\nkwaf_rule_block_score 8;\n"
                            "kwaf_total_block_score 8;", server=UPSTREAM, start=False)
    path = write_rule_list(ng.prefix, b"RL ID:1000 SC:$T:8 P:first-attack Z:ARGS\n")
    ng.start()
    assert ng.request("GET", "/?a=first-attack")[0] == 403
    assert ng.request("GET", "/?a=second-attack")[0] == 200

    with open(path, "wb") as f:
        f.write(b"RL ID:1001 SC:$T:8 P:second-attack Z:ARGS\n")
    exited = len(ng.log_lines(r"worker process \d+ exited"))
    ng.reload()
    # the old worker may take connections until it is gone
    ng.wait_log(r"worker process \d+ exited", timeout=10, count=exited + 1)
    assert ng.request("GET", "/?a=second-attack")[0] == 403
    assert ng.request("GET", "/?a=first-attack")[0] == 200
