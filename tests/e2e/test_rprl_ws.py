"""Response rules through the built nginx: server messages of an inspected
WebSocket connection are checked against the `kwaf_rprl` entries; a block
rule closes the connection with 1008, a whitelist entry or learning mode
lets the message through."""
import re

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

from ws_helpers import ThreadedWsServer, ws_location

BASE = """
    kwaf on;
    kwaf_ws_hosts *;
    kwaf_rprl_urls 127.0.0.1/*;
    kwaf_ws_memcached 127.0.0.1:{{mcport}};
"""

LOCATION = ws_location()


class Teller(ThreadedWsServer):
    """Answers every client message with the text of `replies` under it."""

    replies = {"secret": "the card number is 4111 and the SECRET is 42",
               "plain": "nothing to see here"}

    def __init__(self):
        super().__init__(compression=None)

    def _handler(self, ws):
        try:
            for msg in ws:
                ws.send(self.replies.get(msg, msg))
        except ConnectionClosed:
            pass


@pytest.fixture
def teller():
    t = Teller()
    yield t
    t.stop()


@pytest.fixture
def gate(nginx_factory, teller, memcached):
    def start(rules):
        return nginx_factory(http=BASE + rules, server=LOCATION,
                             values={"wsport": teller.port, "mcport": memcached.port})
    return start


def url(ng):
    return "ws://127.0.0.1:%d/ws/talk" % ng.port


def ask(ng, *messages):
    """Sends each message; returns the replies got and the close code (None
    while open)."""
    got = []
    with connect(url(ng), compression=None) as ws:
        try:
            for m in messages:
                ws.send(m)
                got.append(ws.recv(timeout=10))
        except ConnectionClosed as e:
            return got, e.rcvd.code if e.rcvd else -1
    return got, None


def test_block_rule_on_the_message_closes_the_connection(gate):
    ng = gate('kwaf_rprl id=7 zone=BODY:secret;')
    got, code = ask(ng, "plain", "secret", "plain")
    assert got[0] == "nothing to see here"
    assert code == 1008
    assert ng.wait_log(r"Kestrova WAF: the response to request \S+ blocked by 7 cRPRL ID")


def test_blocked_message_is_not_delivered(gate):
    ng = gate('kwaf_rprl id=7 zone=BODY:secret;')
    got, code = ask(ng, "plain", "secret")
    assert (got, code) == (["nothing to see here"], 1008)


@pytest.mark.parametrize("rules", [
    # a whitelist entry for every rule covering BODY
    'kwaf_rprl id=100001 zone=BODY:secret; kwaf_rprl id=5 kind=whitelist wl=-1:BODY;',
    # the block needs both zones of an AND: the second does not hold
    'kwaf_rprl id=8 zone=BODY:secret zone=BODY:nonexistent;',
    # a URL condition that does not hold for this connection
    'kwaf_rprl id=9 zone=BODY:secret url=/admin;',
])
def test_messages_that_pass(gate, rules):
    ng = gate(rules)
    got, code = ask(ng, "secret", "plain")
    assert code is None
    assert got == [Teller.replies["secret"], Teller.replies["plain"]]
    assert not ng.log_lines(r"the response to request .* blocked")


def test_learning_mode_rule_reports_and_relays(gate):
    ng = gate('kwaf_rprl id=200000 lm zone=BODY:4111&42;')
    got, code = ask(ng, "secret")
    assert code is None and got == [Teller.replies["secret"]]
    assert ng.wait_log(r"Kestrova WAF: the response to request \S+ blocked \(LM\) by 200000 RPRL ID")


def test_or_of_zones_and_regex_form(gate):
    ng = gate('kwaf_rprl id=11 zone=BODY:absent zone_or=BODY:card; '
              'kwaf_rprl id=12 "zone_x=BODY:\\d{4}\\s+and";')
    got, code = ask(ng, "secret", "plain")
    assert code == 1008
    lines = ng.wait_log(r"the response to request \S+ blocked by (11|12) cRPRL ID")
    # the first rule ended the evaluation
    assert re.search(r"by 11 cRPRL ID", lines[0])


def test_bad_rule_fails_the_configuration(nginx_factory):
    ng = nginx_factory(http="kwaf_rprl id=1 zone=BODY;", start=False)
    ok, out = ng.test_config()
    assert not ok and 'invalid response rule argument "zone=BODY"' in out
    ng = nginx_factory(http="kwaf_rprl zone=BODY:x;", start=False)
    ok, out = ng.test_config()
    assert not ok and "needs id=N" in out
