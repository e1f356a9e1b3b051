"""Tricks a client (or a server's text) may use to get a WebSocket message
past the gate, through the built nginx with a real `websockets` server and a
raw-frame client, one table of cases. Each case runs twice: with the trick
and an attack (what the client saw: a close with the case's status; what the
server got: only the messages before it), and with the same framing but
nothing to find (relayed byte-exact both ways)."""
import socket
import time

import pytest

from test_ws_inspect import gate, recorder  # noqa: F401
from ws_helpers import Compressor, RawWsClient, frame

ATTACK = "1 union select 2"
CLEAN = "1 union-select 2"
ITEM_MAX = 512000  # bytes of one fragment-store item

# the server's answers are checked too
RPRL = """
    kwaf_rprl_urls 127.0.0.1/*;
    kwaf_rprl id=7 zone=BODY:secret42;
"""


def mc_delete(port, key, timeout=5):
    """Deletes the item once the gate has stored it; True when it did."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
            s.sendall(b"delete %s\r\n" % key.encode())
            if s.recv(100).strip() == b"DELETED":
                return True
        time.sleep(0.02)
    return False


# Each builder gets the text of the last message and returns the client's
# steps: bytes to send, or a callable (client, memcached port) run in
# between that returns the messages it read; and the messages as the server
# decodes them.


def read_echo(client, mcport):
    # the lead's echo is read before the next message goes: the gate's close
    # on that one may come ahead of an echo still on its way
    return client.messages(1, timeout=15)


def deflated(c, text, first=0xC1):
    return frame(c.message(text.encode()), first)


def nul_first(text):
    c = Compressor()
    return [deflated(c, "\x00" + text)], ["\x00" + text]


def takeover(text):
    c = Compressor(takeover=True)
    lead = "1 union_select 2 hello"
    return [deflated(c, lead), read_echo, deflated(c, text)], [lead, text]


def no_takeover(text):
    c = Compressor(takeover=False)
    lead = "1 union_select 2 hello"
    return [deflated(c, lead), read_echo, deflated(c, text)], [lead, text]


def behind_a_clean_one(text):
    # both messages in one write: the first passed and must still arrive
    lead = "hello first"
    return [frame(lead.encode()) + frame(text.encode())], [lead, text]


def takeover_in_one_write(text):
    c = Compressor(takeover=True)
    lead = "1 union_select 2 hello"
    return [deflated(c, lead) + deflated(c, text)], [lead, text]


def deflated_fragments(text):
    z = Compressor().message(("x" * 3000 + text).encode())
    return [frame(z[:9], 0x41) + frame(b"p", 0x89) + frame(z[9:20], 0x00)
            + frame(z[20:], 0x80)], ["x" * 3000 + text]


def one_byte_fragments(text):
    body = ("y" * 3000 + text).encode()
    frames = [frame(body[i:i + 1], 0x01 if i == 0 else 0x00) for i in range(len(body))]
    return [b"".join(frames) + frame(b"", 0x80)], [body.decode()]


def evicted_fragment(evict):
    def build(text):
        big = "z" * (ITEM_MAX + 10)

        def drop_first_item(client, mcport):
            # other traffic evicted the stored part meanwhile
            assert mc_delete(mcport, client.headers["x-id"] + "_1")
            return []

        steps = [frame(big.encode(), 0x01)]
        if evict:
            steps.append(drop_first_item)
        return steps + [frame(text.encode(), 0x80)], [big + text]
    return build


def answer_with(text):
    # the client's own message is harmless; the server's answer carries it
    msg = "tell " + text
    return [frame(msg.encode())], [msg]


def answer_refers_back(text):
    # the server compresses its answers in one stream: the second refers back
    c = Compressor()
    lead = "the secret41 and secret4"
    return [deflated(c, lead), deflated(c, text)], [lead, text]


def plain(text):
    return [frame(text.encode())], [text]


def undecodable(data, first):
    return lambda text: ([frame(data, first)], [])


# cases whose passing message travels in the refused one's write
SAME_WRITE = {"behind-a-clean-one", "takeover-in-one-write"}

# name, extensions offered, builder with the trick, texts (attack, clean),
# close status with the attack, builder of the same without the trick
CASES = [
    ("nul-in-deflate", "permessage-deflate", nul_first, (ATTACK, CLEAN), 1008, None),
    ("context-takeover", "permessage-deflate", takeover, (ATTACK, CLEAN), 1008, None),
    ("no-context-takeover", "permessage-deflate; client_no_context_takeover", no_takeover,
     (ATTACK, CLEAN), 1008, None),
    ("behind-a-clean-one", None, behind_a_clean_one, (ATTACK, CLEAN), 1008, None),
    ("takeover-in-one-write", "permessage-deflate", takeover_in_one_write, (ATTACK, CLEAN),
     1008, None),
    ("deflated-fragments", "permessage-deflate", deflated_fragments, (ATTACK, CLEAN), 1008, None),
    ("one-byte-fragments", None, one_byte_fragments, (ATTACK, CLEAN), 1008, None),
    ("evicted-fragment", None, evicted_fragment(True), (CLEAN, CLEAN), 1008,
     evicted_fragment(False)),
    ("invalid-deflate", "permessage-deflate",
     undecodable(b"\xff\xff" + Compressor().message(ATTACK.encode()), 0xC1), (ATTACK, CLEAN),
     1007, plain),
    ("rsv1-not-negotiated", None, undecodable(Compressor().message(ATTACK.encode()), 0xC1),
     (ATTACK, CLEAN), 1002, plain),
    ("rsv1-on-continuation", "permessage-deflate",
     lambda t: ([frame(b"a", 0x01) + frame(Compressor().message(t.encode()), 0xC0)], []),
     (ATTACK, CLEAN), 1002, plain),
    ("reserved-control-opcode", None, undecodable(ATTACK.encode(), 0x8B), (ATTACK, CLEAN), 1002,
     plain),
    ("reserved-data-opcode", None, undecodable(ATTACK.encode(), 0x83), (ATTACK, CLEAN), 1002,
     plain),
    ("server-answer", None, answer_with, ("secret42", "secret41"), 1008, None),
    ("server-answer-refers-back", "permessage-deflate", answer_refers_back,
     ("secret42", "secret41"), 1008, None),
]


@pytest.mark.parametrize("trick", [True, False], ids=["trick", "without"])
@pytest.mark.parametrize("name,offer,build,texts,status,plain_build", CASES,
                         ids=[c[0] for c in CASES])
def test_trick_is_refused_and_the_same_without_it_passes_byte_exact(
        gate, recorder, memcached, trick, name, offer, build, texts, status, plain_build):
    ng = gate(http=RPRL, location="add_header X-Id $request_id always;")
    attack, clean = texts
    if trick:
        steps, decoded = build(attack)
    else:
        steps, decoded = (plain_build or build)(clean)
    client = RawWsClient(ng.port, "/ws/raw", offer=offer)
    try:
        if offer:
            assert "permessage-deflate" in client.headers.get("sec-websocket-extensions", "")
        seen = []
        for step in steps:
            if callable(step):
                seen += step(client, memcached.port)
            else:
                client.send(step)
        # with the trick: read on until the close comes
        seen += client.messages(len(decoded) - len(seen) + (1 if trick else 0), timeout=15)
    finally:
        client.close()

    server_answers = name.startswith("server-answer")
    if trick:
        assert client.closed == status, (name, seen, client.closed)
        # what the server got once the gate closed its side too: everything
        # before the refused message (a server answer is blocked on its way
        # back, its question went)
        got_before = decoded if server_answers else decoded[:-1]
        assert recorder.when_closed() == got_before
        # nothing of the refused message came back; nor, after the close,
        # the answer to one that shared its write
        if server_answers:
            assert seen == got_before[:-1]
        else:
            assert seen == ([] if name in SAME_WRITE else got_before)
        line = {1008: r"the request \w+ blocked by rule ID 50010 in zone BODY",
                1007: r"the request \w+ has been blocked \(WebSocket protocol error: invalid "
                      r"compressed data\)",
                1002: r"the request \w+ has been blocked \(WebSocket protocol error: "}[status]
        if server_answers:
            line = r"the response to request \S+ blocked by 7 cRPRL ID"
        elif name == "evicted-fragment":
            line = r"cannot retrive the frame from Memcached for request \w+: NOT FOUND"
        assert ng.wait_log(line, timeout=5)
    else:
        assert client.closed is None, (name, seen)
        assert seen == decoded
        assert recorder.wait_for(decoded) == decoded
        assert not ng.log_lines(r"blocked|protocol error|Memcached")
