"""The bot check with the real bot-check server (botgate_server_run on
127.0.0.1) behind the stand-in host's sender: a browser fingerprint is
verified over TCP through the event loop, an automation fingerprint is not,
and an unreachable server makes the engine repeat before letting the client
through."""
import hashlib
import json
import multiprocessing
import os
import socket
import sys
import time

import pytest

import botgate

TOP = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
sys.path.insert(0, os.path.join(TOP, "services", "launcher"))
import launcher  # noqa: E402

FORK = multiprocessing.get_context("fork")
PROXY = "location / { proxy_pass {{upstream}}; }"
BROWSER = json.dumps({"userAgent": "Mozilla/5.0 (X11; Linux x86_64) Firefox/128.0"})
AUTOMATED = json.dumps({"userAgent": "Mozilla/5.0 HeadlessChrome/120.0", "webdriver": True})


def bot_id():
    return hashlib.md5(("127.0.0.1_%d" % (int(time.time()) // 100)).encode()).hexdigest()


@pytest.fixture(scope="module")
def shared():
    sh = launcher.make_shared()
    yield sh
    sh.shutdown()


@pytest.fixture
def botgate_server(shared, free_port):
    port = free_port()
    p = FORK.Process(target=botgate.botgate_server_run,
                     args=("127.0.0.1", port, False, shared.q_botgate, shared.q_ec, shared.q_log))
    p.start()
    end = time.monotonic() + 10
    while True:
        assert p.is_alive() and time.monotonic() < end
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.02)
    yield port
    p.terminate()
    p.join(5)


def start(nginx_factory, port):
    ng = nginx_factory(http="""
        kwaf on;
        kwaf_botgate 127.0.0.1/*;
        kwaf_botgate_zone 1m;
        kwaf_botgate_page {{prefix}}/page.html;
        kwaf_botgate_addr 127.0.0.1:%d;
    """ % port, server=PROXY, start=False)
    with open(os.path.join(ng.prefix, "page.html"), "w") as f:
        f.write("<html>%REQUEST_ID%</html>\n")
    ng.start()
    return ng


def check(ng, fp, path="/"):
    return ng.request("GET", path, headers={"X-Kwaf-Botgate-Id": bot_id(),
                                              "X-Kwaf-Botgate-Data": fp,
                                              "User-Agent": "Mozilla/5.0"})


def test_browser_fingerprint_is_verified_by_the_server(nginx_factory, upstream, botgate_server):
    ng = start(nginx_factory, botgate_server)
    status, _, body = check(ng, BROWSER, "/shop")
    assert status == 200 and json.loads(body)["path"] == "/shop"
    # stored: no check any more
    status, _, body = ng.request("GET", "/cart")
    assert status == 200 and json.loads(body)["path"] == "/cart"


def test_automation_fingerprint_gets_the_page_again(nginx_factory, upstream, botgate_server):
    ng = start(nginx_factory, botgate_server)
    status, _, body = check(ng, AUTOMATED, "/shop")
    assert status == 200 and body.startswith(b"<html>")
    status, _, body = ng.request("GET", "/shop")
    assert body.startswith(b"<html>")
    assert upstream.requests == []


def test_unreachable_server_is_repeated_then_the_client_passes(nginx_factory, upstream, free_port):
    ng = start(nginx_factory, free_port())          # nothing listens there
    t0 = time.monotonic()
    status, _, body = check(ng, BROWSER, "/late")
    took = time.monotonic() - t0
    assert status == 200 and json.loads(body)["path"] == "/late"
    assert 9.4 <= took < 14
    assert ng.wait_log(r"incorrect response received from Kestrova AI ZEQ while processing "
                       r"botgate verification data")
