"""The service fixtures: memcached and a private RabbitMQ node with per-run
credentials, both on loopback."""
import socket
import struct


def test_memcached_fixture_stores_and_returns(memcached):
    with socket.create_connection(("127.0.0.1", memcached.port), timeout=5) as s:
        s.sendall(b"set k 0 0 5\r\nhello\r\nget k\r\n")
        data = b""
        while not data.endswith(b"END\r\n"):
            chunk = s.recv(4096)
            assert chunk
            data += chunk
    assert data == b"STORED\r\nVALUE k 0 5\r\nhello\r\nEND\r\n"


def _amqp_login(port, user, password):
    """Speaks AMQP 0-9-1 up to connection.tune: answers True when the broker
    accepted PLAIN credentials, False when it closed the connection."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"AMQP\x00\x00\x09\x01")
        frame = _read_frame(s)                        # connection.start
        assert frame[0] == 1 and frame[2][:4] == struct.pack(">HH", 10, 10)

        def shortstr(b):
            return bytes([len(b)]) + b

        def longstr(b):
            return struct.pack(">I", len(b)) + b
        args = (struct.pack(">HH", 10, 11) + struct.pack(">I", 0)     # start-ok, empty table
                + shortstr(b"PLAIN") + longstr(b"\x00" + user.encode() + b"\x00" + password.encode())
                + shortstr(b"en_US"))
        s.sendall(struct.pack(">BHI", 1, 0, len(args)) + args + b"\xce")
        try:
            frame = _read_frame(s)
        except ConnectionError:
            return False
        return frame[2][:4] == struct.pack(">HH", 10, 30)             # connection.tune


def _read_frame(s):
    def read(n):
        buf = b""
        while len(buf) < n:
            chunk = s.recv(n - len(buf))
            if not chunk:
                raise ConnectionError("closed")
            buf += chunk
        return buf
    kind, channel, size = struct.unpack(">BHI", read(7))
    payload = read(size)
    assert read(1) == b"\xce"
    return kind, channel, payload


def test_rabbitmq_fixture_has_private_credentials(rabbitmq):
    assert rabbitmq.user.startswith("kwaf_") and len(rabbitmq.password) >= 32
    assert _amqp_login(rabbitmq.port, rabbitmq.user, rabbitmq.password)
    assert not _amqp_login(rabbitmq.port, rabbitmq.user, "wrong-" + rabbitmq.password)
    assert not _amqp_login(rabbitmq.port, "guest", "guest")
    assert rabbitmq.user in rabbitmq.ctl("list_users")


def test_clamd_fixture_finds_the_test_signature(clamd):
    from kwaf_harness import EICAR, EICAR_THREAT
    assert clamd.scan(EICAR) == "stream: %s FOUND" % EICAR_THREAT
    assert clamd.scan(b"prefix " + EICAR + b" suffix") == "stream: %s FOUND" % EICAR_THREAT
    assert clamd.scan(b"harmless text") == "stream: OK"


def test_icap_fixture_scans_through_clamd(icap):
    from kwaf_harness import EICAR, EICAR_THREAT
    head = icap.respmod(EICAR)
    assert head.startswith("ICAP/1.0 200")
    assert "Threat=%s" % EICAR_THREAT in head
    assert icap.respmod(b"harmless text").startswith("ICAP/1.0 204")
