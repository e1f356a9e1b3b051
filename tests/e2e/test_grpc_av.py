"""gRPC message text scanned by a real clamd and a real c-icap: a call whose
text carries the test signature is blocked before the upstream, a clean one
is released once the scanner answered."""
import hashlib
import re
import time

import grpc
import pytest

from test_grpc_gate import MAIN, gate_conf, pb_string, quit_cleanly
from grpc_upstream import EchoClient, EchoUpstream  # noqa: E402
from kwaf_harness import EICAR, EICAR_THREAT, wait_port  # noqa: E402

RID = r"[0-9a-f]{32}"


@pytest.fixture
def echo():
    up = EchoUpstream().start()
    yield up
    up.stop()


def start(nginx_factory, free_port, echo, scanner_conf):
    gport = free_port()
    http = "kwaf on;\n" + scanner_conf + gate_conf("kwaf_grpc_pass grpc://127.0.0.1:%d;"
                                                   % echo.port)
    ng = nginx_factory(http=http, main=MAIN, values={"gport": gport})
    wait_port(gport)
    return ng, gport


def calls(gport, messages):
    client = EchoClient(gport)
    out = []
    try:
        for m in messages:
            try:
                client.unary(m, timeout=10)
                out.append("OK")
            except grpc.RpcError as e:
                out.append(e.code().name)
    finally:
        client.close()
    return out


@pytest.mark.parametrize("scanner", ["clamd", "icap"])
def test_scanner_judges_the_message_text(nginx_factory, free_port, echo, request, scanner):
    daemon = request.getfixturevalue(scanner)
    conf = ("kwaf_clam_addr 127.0.0.1:%d;\n" % daemon.port if scanner == "clamd" else
            "kwaf_icap_addr 127.0.0.1:%d;\nkwaf_icap_service /avscan;\n" % daemon.port)
    ng, gport = start(nginx_factory, free_port, echo, conf)
    assert calls(gport, [pb_string(b"upload " + EICAR), pb_string(b"an ordinary upload")]) == \
        ["PERMISSION_DENIED", "OK"]
    # only the clean call reached the upstream, with its bytes unchanged
    assert echo.calls == 1
    assert echo.requests["Unary"] == [[pb_string(b"an ordinary upload")]]
    name = "ClamAV" if scanner == "clamd" else "ICAP AV interface"
    assert ng.log_lines(r"Kestrova WAF: the request %s has been blocked by %s, .*%s"
                        % (RID, name, re.escape(EICAR_THREAT)))
    assert len(ng.log_lines(r"the request %s sent to %s for processing" % (RID, name))) == 2
    quit_cleanly(ng)


@pytest.mark.parametrize("scanner", ["clamd", "icap"])
def test_known_digest_is_not_scanned_and_does_not_hold_the_call(nginx_factory, free_port, echo,
                                                                request, scanner):
    daemon = request.getfixturevalue(scanner)
    text = b"upload " + EICAR
    digest = hashlib.md5(text).hexdigest()
    conf = ("kwaf_clam_addr 127.0.0.1:%d;\nkwaf_clam_skip_md5 %s;\n" % (daemon.port, digest)
            if scanner == "clamd" else
            "kwaf_icap_addr 127.0.0.1:%d;\nkwaf_icap_service /avscan;\nkwaf_icap_skip_md5 %s;\n"
            % (daemon.port, digest))
    ng, gport = start(nginx_factory, free_port, echo, conf)
    t0 = time.monotonic()
    assert calls(gport, [pb_string(text)]) == ["OK"]
    assert time.monotonic() - t0 < 3
    assert echo.calls == 1
    name = "ClamAV" if scanner == "clamd" else "ICAP AV interface"
    assert ng.log_lines(r"the request %s sent to %s for processing" % (RID, name)) == []
    quit_cleanly(ng)
