"""What the WebSocket gate inspects of a client message: its first 8 MiB,
inflated text for a compressed one, fragments joined. A message larger than
that goes on with its rest uninspected, and one "info" line of category
"signature" says so with the request id, the message's size and the window."""
import re

import pytest
from websockets.exceptions import ConnectionClosed
from websockets.sync.client import connect

from test_ws_inspect import recorder  # noqa: F401  (fixture)
from ws_helpers import INSPECT_HTTP as RULES
from ws_helpers import ws_location

CAP = 8 * 1024 * 1024
ATTACK = " union select"
LINE = re.compile(r"\[kwaf info signature\] Kestrova WAF: the request ([0-9a-f]{32}) carries "
                  r"a WebSocket message of (\d+) bytes, larger than the inspection window of "
                  r"(\d+) bytes")


def single(ws, text):
    ws.send(text)


def fragmented(ws, text):
    half = len(text) // 2
    ws.send(iter([text[:half], text[half:-3], text[-3:]]))


@pytest.mark.parametrize("send, compression", [
    pytest.param(single, None, id="one-frame"),
    pytest.param(fragmented, None, id="fragmented"),
    # the text compresses to a few KiB: only its inflated size passes the cap
    pytest.param(single, "deflate", id="compressed"),
])
def test_message_past_the_cap(nginx_factory, memcached, recorder, send, compression):
    ng = nginx_factory(http=RULES, server=ws_location(),
                       values={"wsport": recorder.port, "mcport": memcached.port})
    url = "ws://127.0.0.1:%d/ws/echo" % ng.port

    # the attack behind the cap goes through, and the line says why
    behind = "a" * CAP + ATTACK
    with connect(url, compression=compression, max_size=None) as ws:
        assert ("permessage-deflate" in ws.response.headers.get("Sec-WebSocket-Extensions", "")) \
            == (compression is not None)
        send(ws, behind)
        assert ws.recv(timeout=30) == behind
    assert recorder.got == [behind]
    lines = ng.wait_log(LINE.pattern, timeout=5)
    assert len(lines) == 1, lines
    size, window = (int(v) for v in LINE.search(lines[0]).group(2, 3))
    assert window == CAP
    if compression:
        # decoding stops just past the cap: the size is where it stopped
        assert CAP < size <= len(behind)
    else:
        assert size == len(behind)
    assert not ng.log_lines(r"blocked by rule ID")

    # within the cap the same message is blocked, and said to be larger
    inside = ATTACK + "a" * CAP
    with connect(url, compression=compression, max_size=None) as ws:
        send(ws, inside)
        with pytest.raises(ConnectionClosed) as info:
            ws.recv(timeout=30)
    assert info.value.rcvd is not None and info.value.rcvd.code == 1008
    assert ng.wait_log(r"the request \w+ blocked by rule ID 50010 in zone BODY", timeout=5)
    assert len(ng.wait_log(LINE.pattern, timeout=5, count=2)) == 2
    assert recorder.got == [behind]

    # a message that fits says nothing
    with connect(url, compression=compression, max_size=None) as ws:
        send(ws, "a" * 1000)
        assert ws.recv(timeout=10) == "a" * 1000
    assert len(ng.log_lines(LINE.pattern)) == 2
