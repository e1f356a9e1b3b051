"""Bot check through the built nginx: the challenge page, the bot-check id
coming back (the stand-in host verifies at once), pass URLs, the captcha
redirect of a verified client and the captcha service's unban command."""
import base64
import hashlib
import json
import os
import time
from urllib.parse import parse_qs, urlsplit

PROXY = "location / { proxy_pass {{upstream}}; }"
PAGE = "<html><p id=%REQUEST_ID%>%REQUEST_METHOD%</p></html>\n"
TOKEN = "unban-t0ken"


def bot_id(addr="127.0.0.1", offset=0):
    w = int(time.time()) // 100 + offset
    return hashlib.md5(("%s_%d" % (addr, w)).encode()).hexdigest()


def start(nginx_factory, extra="", server=PROXY):
    ng = nginx_factory(http="""
        kwaf on;
        kwaf_botgate 127.0.0.1/*;
        kwaf_botgate_zone 1m;
        kwaf_botgate_page {{prefix}}/page.html;
        kwaf_botgate_id_regex "^[0-9a-f]{32}$";
    """ + extra, server=server, start=False)
    with open(os.path.join(ng.prefix, "page.html"), "w") as f:
        f.write(PAGE)
    ng.start()
    return ng


def verify(ng, path="/"):
    return ng.request("GET", path, headers={"X-Kwaf-Botgate-Id": bot_id(),
                                              "X-Kwaf-Botgate-Data": "fp=1"})


def test_challenge_page_then_verified_client_passes(nginx_factory, upstream):
    ng = start(nginx_factory)

    status, headers, body = ng.request("GET", "/account")
    ids = {bot_id(offset=o) for o in (0, 1)}     # the window may turn during the test
    assert status == 200
    assert headers["content-type"] == "text/html"
    text = body.decode()
    assert text.startswith("<html><p id=") and text.endswith("</p></html>\n")
    assert text[len("<html><p id="):][:32] in ids
    assert ">GET</p>" in text
    assert int(headers["content-length"]) == len(body)
    assert upstream.requests == []

    # a HEAD request gets the header alone and never reaches upstream
    status, headers, body = ng.request("HEAD", "/account")
    assert status == 200 and body == b""
    assert upstream.requests == []

    # static files and the like pass without a check
    assert ng.request("GET", "/static/app.JS")[0] == 200
    assert [r["path"] for r in upstream.requests] == ["/static/app.JS"]

    # a wrong id of the right shape: the page again; a malformed one is logged
    status, _, body = ng.request("GET", "/", headers={"X-Kwaf-Botgate-Id": "0" * 32,
                                                        "X-Kwaf-Botgate-Data": "fp"})
    assert status == 200 and body.startswith(b"<html>")
    status, _, body = ng.request("GET", "/", headers={"X-Kwaf-Botgate-Id": bot_id()[:31],
                                                        "X-Kwaf-Botgate-Data": "fp"})
    assert body.startswith(b"<html>")
    assert ng.wait_log(r"Kestrova WAF: invalid botgate id header received for request")
    assert len(upstream.requests) == 1

    # the right id is verified by the exchange; the address is then stored
    status, _, body = verify(ng, "/account?x=1")
    assert status == 200
    assert json.loads(body)["path"] == "/account?x=1"
    status, _, body = ng.request("GET", "/account")
    assert status == 200 and json.loads(body)["path"] == "/account"


def test_skipped_urls_are_not_checked(nginx_factory, upstream):
    ng = start(nginx_factory, "kwaf_botgate_skip_urls 127.0.0.1/public*;")
    assert ng.request("GET", "/public/index.html")[0] == 200
    assert ng.request("GET", "/.well-known/acme")[0] == 200
    status, _, body = ng.request("GET", "/private")
    assert body.startswith(b"<html>")
    assert [r["path"] for r in upstream.requests] == ["/public/index.html", "/.well-known/acme"]


def test_verified_client_is_sent_to_the_captcha_until_unbanned(nginx_factory, upstream):
    ng = start(nginx_factory, """
        kwaf_botgate_captcha_urls 127.0.0.1/pay*;
        kwaf_captcha_hosts 127.0.0.1;
        kwaf_captcha_url https://captcha.example/solve;
        kwaf_captcha_uuid inst-42;
        kwaf_unban_token %s;
        kwaf_unban_uri /kwaf-unban;
    """ % TOKEN)
    assert verify(ng, "/home")[0] == 200

    # verified, not on a captcha URL: passes; on one: redirected
    assert ng.request("GET", "/home")[0] == 200
    status, headers, body = ng.request("GET", "/pay/now?a=1")
    assert status == 302
    assert body == b"" and headers["content-length"] == "0"
    loc = urlsplit(headers["location"])
    assert (loc.scheme, loc.netloc, loc.path) == ("https", "captcha.example", "/solve")
    q = {k: base64.b64decode(v[0]).decode() for k, v in parse_qs(loc.query).items()}
    assert q == {"schema": "http://", "vhost": "127.0.0.1", "ip": "127.0.0.1",
                 "uuid": "inst-42", "url": "/pay/now"}
    n_up = len(upstream.requests)

    # a wrong token: error reply, the line, nothing changes
    body_bad = json.dumps({"token": TOKEN[:-1], "delete_banned_ip": "127.0.0.1"})
    status, headers, body = ng.request("POST", "/kwaf-unban", body=body_bad,
                                       headers={"Content-Type": "application/json"})
    assert (status, body) == (200, b'{"status": "error"}')
    assert "content-type" not in headers
    assert ng.wait_log(r"Kestrova WAF CAPTCHA: incorrect token received from 127\.0\.0\.1")
    assert ng.request("GET", "/pay/now")[0] == 302

    # the right token: success, the client now carries the captcha mark
    body_ok = json.dumps({"token": TOKEN, "delete_banned_ip": "127.0.0.1"})
    status, _, body = ng.request("POST", "/kwaf-unban", body=body_ok,
                                 headers={"Content-Type": "application/json"})
    assert (status, body) == (200, b'{"status": "success"}')
    assert ng.wait_log(r'Kestrova WAF CAPTCHA: executed command "delete_banned_ip" parameter '
                       r'"127\.0\.0\.1" from client 127\.0\.0\.1')
    status, _, body = ng.request("GET", "/pay/now")
    assert status == 200 and json.loads(body)["path"] == "/pay/now"
    # the unban commands never reached upstream
    assert all(r["path"] != "/kwaf-unban" for r in upstream.requests[n_up:])


def test_captcha_redirect_reports_long_uri_as_slash(nginx_factory, upstream):
    ng = start(nginx_factory, """
        kwaf_botgate_captcha_urls 127.0.0.1/*;
        kwaf_captcha_url http://captcha.example/c;
        kwaf_unban_token x;
    """)
    assert verify(ng, "/a")[0] == 302          # verified, then at once on the captcha URL
    long_path = "/" + "a" * 1100
    status, headers, _ = ng.request("GET", long_path)
    assert status == 302
    q = parse_qs(urlsplit(headers["location"]).query)
    assert base64.b64decode(q["url"][0]) == b"/"


def test_failed_verification_leaves_the_client_unverified(nginx_factory, upstream):
    ng = start(nginx_factory, "kwaf_test_botgate_answer fail;")
    status, _, body = verify(ng, "/account")
    assert status == 200 and body.startswith(b"<html>")
    status, _, body = ng.request("GET", "/account")
    assert body.startswith(b"<html>")
    assert upstream.requests == []


def test_repeats_wait_half_a_second_each_without_blocking_the_worker(nginx_factory, upstream):
    import threading
    ng = start(nginx_factory, "kwaf_test_botgate_answer retry 2;")
    done = {}

    def slow():
        t0 = time.monotonic()
        done["reply"] = verify(ng, "/slow")
        done["took"] = time.monotonic() - t0

    th = threading.Thread(target=slow)
    th.start()
    time.sleep(0.2)
    # the one worker answers others while the bot check waits between rounds
    t0 = time.monotonic()
    assert ng.request("GET", "/quick.css")[0] == 200
    assert time.monotonic() - t0 < 0.4
    th.join(10)
    status, _, body = done["reply"]
    assert status == 200 and json.loads(body)["path"] == "/slow"
    assert 0.95 <= done["took"] < 3.0            # two pauses of half a second
    assert not ng.log_lines(r"incorrect response received")


def test_twenty_repeats_verify_the_client_anyway(nginx_factory, upstream):
    ng = start(nginx_factory, "kwaf_test_botgate_answer retry 100;")
    t0 = time.monotonic()
    status, _, body = verify(ng, "/stubborn")
    took = time.monotonic() - t0
    assert status == 200 and json.loads(body)["path"] == "/stubborn"
    assert 9.4 <= took < 14                      # 19 pauses between 20 sends
    assert ng.wait_log(r"Kestrova WAF: incorrect response received from Kestrova AI ZEQ while "
                       r"processing botgate verification data for request")
    # stored: the next request passes without a check
    assert ng.request("GET", "/next")[0] == 200


def test_captcha_location_gets_the_request_as_arguments(nginx_factory, upstream):
    server = PROXY + """
        location = /captcha { return 200 "captcha:$args"; }
    """
    ng = start(nginx_factory, """
        kwaf_botgate_captcha_urls 127.0.0.1/pay*;
        kwaf_captcha_location /captcha;
        kwaf_unban_token x;
    """, server=server)
    assert verify(ng, "/home")[0] == 200
    status, _, body = ng.request("GET", "/pay/now?a=1&b=2")
    assert status == 200
    text = body.decode()
    assert text.startswith("captcha:")
    q = {k: base64.b64decode(v[0]).decode() for k, v in parse_qs(text[len("captcha:"):]).items()}
    assert q == {"schema": "http://", "vhost": "127.0.0.1", "ip": "127.0.0.1", "url": "/pay/now",
                 "args": "a=1&b=2"}
    assert all(not r["path"].startswith("/pay") for r in upstream.requests)
