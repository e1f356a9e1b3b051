"""Base64 and UTF-16 re-inspection of WebSocket client messages through the
built nginx: a message that hides an attack in base64 or \\u00XX escapes
is not blocked by that alone and reaches the server byte-exact, while the
same attack in clear text closes the connection with 1008."""
import base64
import threading

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect
from websockets.sync.server import serve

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

LOCATION = """
location /ws/ {
    proxy_http_version 1.1;
    proxy_set_header Upgrade $http_upgrade;
    proxy_set_header Connection "upgrade";
    kwaf_ws_proxy_pass http://127.0.0.1:{{wsport}};
}
"""


class Echo:
    def __init__(self):
        self.got = []
        self.server = serve(self._handler, "127.0.0.1", 0, compression=None,
                            max_size=None, ping_interval=None)
        self.port = self.server.socket.getsockname()[1]
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def _handler(self, ws):
        try:
            for msg in ws:
                self.got.append(msg)
                ws.send(msg)
        except ConnectionClosed:
            pass

    def stop(self):
        self.server.shutdown()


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

