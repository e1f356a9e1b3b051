"""The machine-learning (zeq) exchange through nginx with scripted peers:
the request JSON the engine writes, each kind of reply and how it ends."""
import base64
import json
import re
import time

import pytest

from analyzer_peers import ScriptedPeer, refused_port, timed, zeq_json, zeq_reply

PROXY = "location / { proxy_pass {{upstream}}; }"

HTTP = """
    kwaf on;
    kwaf_zeq_score 0;
    kwaf_zeq_addr {{zeq}};
    kwaf_ext_timeout %(timeout)s;
"""


def start(nginx_factory, peer_addr, timeout="50s", extra="", server=PROXY):
    return nginx_factory(http=HTTP % {"timeout": timeout} + extra, server=server,
                         values={"zeq": peer_addr})


@pytest.fixture
def peers():
    made = []

    def make(script, until="json"):
        p = ScriptedPeer(script, until)
        made.append(p)
        return p
    yield make
    for p in made:
        p.stop()


def test_pass_reply_lets_the_request_through(nginx_factory, upstream, peers):
    peer = peers(zeq_reply("0"))
    ng = start(nginx_factory, peer.addr)
    status, _, _ = ng.request("GET", "/shop?q=1", headers={"User-Agent": "ua/1"})
    assert status == 200
    assert peer.count() == 1
    req = zeq_json(peer.seen[0])
    assert req["request_type"] == "generic"
    assert req["method"] == "GET"
    assert base64.b64decode(req["url"]) == b"/shop"
    assert base64.b64decode(req["args"]) == b"q=1"
    assert base64.b64decode(req["ua"]) == b"ua/1"
    assert ng.log_lines(r"has been unblocked by Kestrova AI ZEQ")
