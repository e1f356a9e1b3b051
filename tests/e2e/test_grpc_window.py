"""What the gRPC gate inspects of a call: its first message, up to the
location's client_body_buffer_size. A first message larger than that goes
upstream with the rest uninspected, and one "info" line of category
"signature" says so with the request id, the message's size and the window."""
import os
import re

from test_grpc_gate import (WAIT_SWITCH, MAIN, gate_conf, grpc_message, h2_call, pb_string,
                            quit_cleanly, unary_status)
from test_grpc_inspect import DEFAULT_WINDOW, RULES
from grpc_upstream import SERVICE, EchoUpstream  # noqa: E402
from kwaf_harness import wait_port  # noqa: E402

ID = r"[0-9a-f]{32}"


def padded_attack(padding):
    """One string field: `padding` bytes, then the attack text."""
    text = b"a" * padding + b" 1 union select 2"
    n = len(text)
    length = bytes([(n & 0x7f) | 0x80, (n >> 7) & 0x7f]) if n < 16384 else \
        bytes([(n & 0x7f) | 0x80, ((n >> 7) & 0x7f) | 0x80, n >> 14])
    return b"\x0a" + length + text


def test_first_message_past_the_window(nginx_factory, free_port):
    echo = EchoUpstream().start()
    try:
        ports = {"gport": free_port(), "wport": free_port()}
        up = "grpc://127.0.0.1:%d" % echo.port
        http = RULES + gate_conf("kwaf_grpc_pass %s;" % up) + \
            gate_conf("kwaf_grpc_pass %s; client_body_buffer_size 64k;" % up, "wport")
        ng = nginx_factory(http=http, main=MAIN, values=ports)
        wait_port(ports["wport"])

        message = padded_attack(20 * 1024)
        size = 5 + len(message)
        # the wider window holds the whole message: the attack is found
        assert unary_status(ports["wport"], message) == "PERMISSION_DENIED"
        assert ng.log_lines(r"the request %s blocked by rule ID 61000 in zone BODY" % ID)
        assert not ng.log_lines(r"carries a gRPC message")
        # the default window ends before the attack: released, and said so
        assert unary_status(ports["gport"], message) == "OK"
        assert echo.requests["Unary"] == [[message]]
        lines = ng.log_lines(r"carries a gRPC message")
        assert len(lines) == 1
        assert re.search(r"\[kwaf info signature\] Kestrova WAF: the request %s carries a gRPC "
                         r"message of %d bytes, larger than the inspection window of %d bytes"
                         % (ID, size, DEFAULT_WINDOW), lines[0]), lines
        # a message that fits the window: no such line
        assert unary_status(ports["gport"], pb_string(b"small")) == "OK"
        assert len(ng.log_lines(r"carries a gRPC message")) == 1
        quit_cleanly(ng)
    finally:
        echo.stop()


def test_window_line_once_for_a_call_that_waited(nginx_factory, free_port):
    """A call held for an analyzer before and after its body is read is
    inspected once, and says once that its first message passed the window."""
    echo = EchoUpstream().start()
    try:
        gport = free_port()
        http = RULES + WAIT_SWITCH + gate_conf("kwaf_grpc_pass grpc://127.0.0.1:%d;" % echo.port)
        ng = nginx_factory(http=http, main=MAIN, values={"gport": gport})
        wait_port(gport)
        message = padded_attack(20 * 1024)
        assert unary_status(gport, message) == "OK"
        assert len(ng.log_lines(r"the request %s carries a gRPC message of %d bytes"
                                % (ID, 5 + len(message)))) == 1
        quit_cleanly(ng)
    finally:
        echo.stop()


def test_body_read_whole_before_the_content_phase(nginx_factory, free_port):
    """A call held back before its body is read (here by limit_req's delay)
    has its whole body read by nginx first: the body still goes upstream
    behind the HEADERS, and one that nginx keeps in a file
    (client_body_in_file_only) is inspected from its first byte."""
    echo = EchoUpstream().start()
    try:
        gport = free_port()
        http = RULES + "limit_req_zone $binary_remote_addr zone=one:1m rate=2r/s;\n" + \
            gate_conf("kwaf_grpc_pass grpc://127.0.0.1:%d; client_body_in_file_only on; "
                      "limit_req zone=one burst=5;" % echo.port)
        # the worker writes the file into the test's private prefix
        worker = "user root;" if os.geteuid() == 0 else ""
        ng = nginx_factory(http=http, main=MAIN + worker, values={"gport": gport})
        wait_port(gport)
        path = "/%s/Unary" % SERVICE
        attack = pb_string(b"1 union select 2")
        padding = b"\x12\x82\xa0\x01" + b"p" * 20482        # field 2, 20482 bytes
        body = grpc_message(attack + padding)
        # the first call goes at once, the others wait for their turn while
        # their bodies arrive whole
        first, second = pb_string(b"first"), pb_string(b"second")
        assert h2_call(gport, path, [grpc_message(first)])[1] == grpc_message(b"echo:" + first)
        assert h2_call(gport, path, [grpc_message(second)])[1] == grpc_message(b"echo:" + second)
        assert h2_call(gport, path, [body[:16000], body[16000:]])[0] == "403"
        assert len(ng.log_lines(r"delaying request")) == 2
        assert ng.log_lines(r"the request %s blocked by rule ID 61000 in zone BODY" % ID)
        assert echo.requests["Unary"] == [[first], [second]]
        quit_cleanly(ng)
    finally:
        echo.stop()


def test_http1_call_with_its_body_in_a_file(nginx_factory, free_port):
    """An HTTP/1.1 call whose whole body nginx read ahead and kept in a file
    (client_body_in_file_only, sendfile on) is inspected from its first byte
    and released whole."""
    import http.client
    echo = EchoUpstream().start()
    try:
        port = free_port()
        conf = RULES + """
            server {
                listen 127.0.0.1:{{hport}};
                location / {
                    kwaf_grpc_pass grpc://127.0.0.1:%d;
                    sendfile on;
                    client_body_in_file_only on;
                }
            }
        """ % echo.port
        worker = "user root;" if os.geteuid() == 0 else ""
        ng = nginx_factory(http=conf, main=MAIN + worker, values={"hport": port})
        wait_port(port)

        def post(message):
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            try:
                conn.request("POST", "/%s/Unary" % SERVICE, body=grpc_message(message),
                             headers={"Content-Type": "application/grpc", "TE": "trailers"})
                resp = conn.getresponse()
                resp.read()
                return resp.status
            finally:
                conn.close()

        assert post(pb_string(b"1 union select 2") + b"\x12\x40" + b"p" * 64) == 403
        assert ng.log_lines(r"the request %s blocked by rule ID 61000 in zone BODY" % ID)
        assert post(pb_string(b"clean")) == 200
        assert echo.requests["Unary"] == [[pb_string(b"clean")]]
        quit_cleanly(ng)
    finally:
        echo.stop()
