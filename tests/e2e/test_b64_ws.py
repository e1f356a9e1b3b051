"""Base64 and UTF-16 re-inspection of WebSocket client messages through the
built nginx: a message that hides an attack in base64 or \\u00XX escapes
is not blocked by that alone and reaches the server byte-exact, while the
same attack in clear text closes the connection with 1008."""
import base64

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

from ws_helpers import ThreadedWsServer, ws_location

RULES = """
    kwaf on;
    kwaf_ws_hosts *;
    kwaf_rule_block_score 8;
    kwaf_total_block_score 8;
    kwaf_zeq_score 4;
    kwaf_b64 on;
    kwaf_rl "ID:50010" "SC:$SQL:8" "P:union select" "Z:BODY";
    kwaf_ws_memcached 127.0.0.1:{{mcport}};
"""

LOCATION = ws_location()


class Echo(ThreadedWsServer):
    def __init__(self):
        self.got = []
        super().__init__(compression=None, max_size=None)

    def _handler(self, ws):
        try:
            for msg in ws:
                self.got.append(msg)
                ws.send(msg)
        except ConnectionClosed:
            pass


@pytest.fixture
def echo():
    e = Echo()
    yield e
    e.stop()


def b64(text):
    return base64.b64encode(text.encode()).decode()


@pytest.mark.parametrize("hidden", [
    b64("id=1 union select pw"),
    "id=1&q=" + b64("union select pw"),
    '{"q": "' + b64("1 union select pw") + '"}',
    "q=\\u0075nion select pw",
])
def test_hidden_attack_is_not_blocked_and_arrives_unchanged(nginx_factory, memcached, echo,
                                                            hidden):
    ng = nginx_factory(http=RULES, server=LOCATION,
                       values={"wsport": echo.port, "mcport": memcached.port})
    with connect("ws://127.0.0.1:%d/ws/echo" % ng.port, compression=None) as ws:
        ws.send(hidden)
        assert ws.recv(timeout=10) == hidden
        ws.send("x=1 union select pw")
        with pytest.raises(ConnectionClosed) as info:
            ws.recv(timeout=10)
        assert info.value.rcvd is not None and info.value.rcvd.code == 1008
    assert echo.got == [hidden]
    assert len(ng.log_lines(r"blocked by rule ID 50010 in zone BODY")) == 1

