"""Socket framing of the core stand-in."""
import json
import socket
import threading
import time

import pytest

from core.net import bind_socket, dyn_send_response, is_json, kw_socket_receiver


def feed(chunks, close, timeout=2.0, gap=0.0):
    a, b = socket.socketpair()
    a.settimeout(timeout)

    def writer():
        for c in chunks:
            b.sendall(c)
            if gap:
                time.sleep(gap)
        if close:
            b.shutdown(socket.SHUT_WR)
    t = threading.Thread(target=writer)
    t.start()
    try:
        return kw_socket_receiver(a)
    finally:
        t.join()
        a.close()
        b.close()


OBJ = {"request_id": "r}1{", "body": "a\\\"}{[", "mr": ["URL:1"], "n": [1, {"x": []}]}
RAW = json.dumps(OBJ).encode()


@pytest.mark.parametrize("chunks,close,want", [
    ([RAW], False, RAW),                                   # open connection, one piece
    ([RAW[i:i + 3] for i in range(0, len(RAW), 3)], False, RAW),  # trickled in 3-byte pieces
    ([b"  \n" + RAW], False, b"  \n" + RAW),               # leading blanks and newline
    ([b"[1,[2,3]]"], False, b"[1,[2,3]]"),
    ([RAW[:-1]], True, RAW[:-1]),                          # incomplete, then end of stream
    ([b"hello"], True, b"hello"),                          # not an object: waits for the end
    ([b"x{}"], True, b"x{}"),
    ([], True, b""),
])
def test_receiver_framing(chunks, close, want):
    assert feed(chunks, close) == want


def test_receiver_stops_at_first_object():
    got = feed([RAW + b'{"second":1}'], False)
    assert json.loads(got) == OBJ


@pytest.mark.parametrize("chunks,gap", [
    ([], 0.0),                                  # silent
    ([b'{"a":'] + [b" "] * 20, 0.05),           # trickling, never complete
])
def test_receiver_deadline_bounds_whole_reception(chunks, gap):
    t0 = time.monotonic()
    with pytest.raises(socket.timeout):
        feed(chunks, False, timeout=0.3, gap=gap)
    assert time.monotonic() - t0 < 1.5


@pytest.mark.parametrize("reply,wire", [
    ({"request_id": "r1", "result": "2"}, b'{"request_id":"r1","result":"2"}'),
    ({"status": "error"}, b'{"status":"error"}'),
    ("", b""),
])
def test_send_response(reply, wire):
    a, b = socket.socketpair()
    dyn_send_response(a, reply, None, None)
    a.close()
    assert b.recv(1024) == wire
    b.close()


def test_send_response_raises_on_closed_peer():
    a, b = socket.socketpair()
    b.close()
    with pytest.raises(OSError):
        dyn_send_response(a, {"status": "error"}, None, None)
    a.close()


def test_bind_socket(tmp_path):
    import queue
    q = queue.Queue()
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    s.listen(1)
    port = s.getsockname()[1]
    try:
        assert bind_socket("127.0.0.1", port, None, q) is False
        assert q.get_nowait()["message"].startswith("An error occurred while binding 127.0.0.1:{}".format(port))
    finally:
        s.close()
    assert bind_socket("127.0.0.1", port, None, q) is True


@pytest.mark.parametrize("text,ok", [("{}", True), ("[1]", True), ('"a"', True), ("{", False), ("", False), ("nan x", False)])
def test_is_json(text, ok):
    assert is_json(text) is ok


@pytest.mark.parametrize("explicit", [None, 0.5])
def test_receiver_restores_socket_timeout(explicit):
    a, b = socket.socketpair()
    a.settimeout(7.0)
    b.sendall(b'{"a":1}')
    assert kw_socket_receiver(a, explicit) == b'{"a":1}'
    assert a.gettimeout() == 7.0
    a.close()
    b.close()
