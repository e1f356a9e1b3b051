"""Anti-virus exchanges through nginx: request bodies scanned by a real clamd
(zINSTREAM) and a real c-icap (RESPMOD with preview) that find the test
signature, and scripted scanners that answer badly, refuse or stay silent."""
import hashlib
import re
import threading
import time

import pytest

from analyzer_peers import ScriptedPeer, refused_port, timed
from kwaf_harness import EICAR, EICAR_THREAT

PROXY = "location / { proxy_pass {{upstream}}; }"
RID = r"[0-9a-f]{32}"


class ClamPeer(ScriptedPeer):
    """A scripted clamd: a request is whole after its zero-length chunk."""

    def _whole(self, data):
        if len(data) < 18:
            return False
        n = int.from_bytes(data[10:14], "big")
        return len(data) >= 18 + n


class IcapPeer(ScriptedPeer):
    """A scripted ICAP service: a request is whole after its preview."""

    def _whole(self, data):
        return data.endswith(b"\r\n0\r\n\r\n") or data.endswith(b"0; ieof\r\n\r\n")


def clam_conf(addr, timeout="50s", extra=""):
    return "kwaf on;\nkwaf_clam_addr %s;\nkwaf_clam_timeout %s;\n%s" % (addr, timeout, extra)


def icap_conf(addr, timeout="50s", extra=""):
    return ("kwaf on;\nkwaf_icap_addr %s;\nkwaf_icap_service /avscan;\n"
            "kwaf_ext_timeout %s;\n%s" % (addr, timeout, extra))


def post(ng, body, ctype="application/octet-stream"):
    return ng.request("POST", "/upload", body=body, headers={"Content-Type": ctype})


@pytest.fixture
def peers():
    made = []

    def make(cls, script):
        p = cls(script, until=None)
        made.append(p)
        return p
    yield make
    for p in made:
        p.stop()


# ---------------------------------------------------------------- clamd --

@pytest.mark.parametrize("body, status", [
    (b"hello " + EICAR + b" world", 403),
    (b"an ordinary upload " * 40, 200),
], ids=["signature", "clean"])
def test_clamd_judges_the_body(nginx_factory, upstream, clamd, body, status):
    ng = nginx_factory(http=clam_conf("127.0.0.1:%d" % clamd.port), server=PROXY)
    got, _, _ = post(ng, body)
    assert got == status
    md5 = hashlib.md5(body).hexdigest()
    if status == 403:
        assert ng.log_lines(r"Kestrova WAF: the request %s has been blocked by ClamAV, "
                            r"stream: %s FOUND, md5: %s" % (RID, re.escape(EICAR_THREAT), md5))
        assert not upstream.requests
    else:
        assert ng.log_lines(r"Kestrova WAF: the request %s has not been blocked by ClamAV"
                            % RID)
        assert len(upstream.requests) == 1
    assert ng.log_lines(r"Kestrova WAF: the request %s sent to ClamAV for processing" % RID)


def test_clamd_learning_mode_notes_the_virus_and_passes(nginx_factory, upstream, clamd):
    ng = nginx_factory(http=clam_conf("127.0.0.1:%d" % clamd.port, extra="kwaf_lm_all on;"),
                       server=PROXY)
    got, _, _ = post(ng, EICAR)
    assert got == 200
    assert ng.log_lines(r"has been blocked by ClamAV \(LM\), stream: %s FOUND"
                        % re.escape(EICAR_THREAT))


def test_clamd_skip_list_sends_nothing(nginx_factory, upstream, peers):
    peer = peers(ClamPeer, lambda data: b"stream: Never.Asked FOUND\0")
    body = EICAR
    ng = nginx_factory(http=clam_conf(peer.addr, extra="kwaf_clam_skip_md5 %s;"
                                      % hashlib.md5(body).hexdigest()), server=PROXY)
    got, _, _ = post(ng, body)
    assert got == 200
    assert peer.count() == 0


def test_clamd_gets_the_exact_stream(nginx_factory, upstream, peers):
    peer = peers(ClamPeer, lambda data: b"stream: OK\0")
    ng = nginx_factory(http=clam_conf(peer.addr), server=PROXY)
    got, _, _ = post(ng, b"abc")
    assert got == 200
    assert peer.seen == [b"zINSTREAM\0\x00\x00\x00\x03abc\x00\x00\x00\x00"]


def test_clamd_unusable_replies_give_up_after_three_sends(nginx_factory, upstream, peers):
    peer = peers(ClamPeer, lambda data: b"UNKNOWN COMMAND\0")
    ng = nginx_factory(http=clam_conf(peer.addr), server=PROXY)
    (got, _, _), took = timed(lambda: post(ng, b"some data"))
    assert got == 403
    assert peer.count() == 3
    assert took >= 1.8                             # a second's wait before each resend
    for n in (1, 2):
        assert ng.log_lines(r"incorrect response received while processing request %s from "
                            r"ClamAV \(attempt %d\)" % (RID, n))
    assert ng.log_lines(r"from ClamAV \(max attempts reached\)")
    assert ng.log_lines(r"the response \"UNKNOWN COMMAND\" received from ClamAV during "
                        r"processing the request %s, request blocked" % RID)


def test_clamd_size_limit_reply_blocks_at_once(nginx_factory, upstream, peers):
    peer = peers(ClamPeer, lambda data: b"INSTREAM size limit exceeded. ERROR\0")
    ng = nginx_factory(http=clam_conf(peer.addr), server=PROXY)
    got, _, _ = post(ng, b"x" * 100)
    assert got == 403
    assert peer.count() == 1
    assert ng.log_lines(r"the response \"INSTREAM size limit exceeded. ERROR\" received from "
                        r"ClamAV")


def test_clamd_silent_ends_at_the_reply_timer(nginx_factory, upstream, peers):
    peer = peers(ClamPeer, lambda data: None)
    ng = nginx_factory(http=clam_conf(peer.addr, timeout="400ms"), server=PROXY)
    (got, _, _), took = timed(lambda: post(ng, b"quiet please"))
    assert got == 403
    assert peer.count() == 1
    assert took < 10
    assert ng.log_lines(r"the request %s has been blocked because timeout occurred while "
                        r"waiting response from ClamAV" % RID)


def test_clamd_refused_lets_the_request_go_on(nginx_factory, upstream):
    ng = nginx_factory(http=clam_conf("127.0.0.1:%d" % refused_port()), server=PROXY)
    got, _, _ = post(ng, b"data")
    assert got == 200
    assert ng.log_lines(r"an error occurred while sending data to ClamAV")


class DeafScanner(ScriptedPeer):
    """Accepts connections and never reads from them."""

    def _one(self, conn):
        self.held.append(conn)


@pytest.mark.parametrize("conf, display", [
    (lambda addr: clam_conf(addr, timeout="2s"), "ClamAV"),
    # the whole body as the preview: the first text already stalls
    (lambda addr: icap_conf(addr, timeout="2s", extra="kwaf_icap_preview 16777216;"),
     "ICAP AV interface"),
], ids=["clamd", "icap"])
def test_scanner_that_stops_reading_is_given_the_analyzer_timeout(nginx_factory, upstream,
                                                                 peers, conf, display):
    # more than the loopback socket buffers hold: the send stops half-way
    scanner = peers(DeafScanner, None)
    ng = nginx_factory(http=conf(scanner.addr) + "client_body_buffer_size 16m;\n"
                       "client_max_body_size 16m;\n", server=PROXY)
    (got, _, _), took = timed(lambda: ng.request(
        "POST", "/upload", body=b"z" * (12 << 20),
        headers={"Content-Type": "application/octet-stream"}, timeout=90))
    assert got == 403
    # the analyzer timeout, not the 50 s reply limit (the body's own
    # inspection takes a while under the sanitizers)
    assert took < 40
    assert not upstream.requests
    assert ng.log_lines(r"Kestrova WAF: the request %s has been blocked because timeout "
                        r"occurred while waiting response from %s" % (RID, display))


def test_clamd_overlong_reply_never_hangs(nginx_factory, upstream, peers):
    peer = peers(ClamPeer, lambda data: b"y" * 5000 + b"\0")
    ng = nginx_factory(http=clam_conf(peer.addr), server=PROXY)
    got, _, _ = post(ng, b"data")
    assert got == 403
    assert peer.count() == 3
    assert ng.log_lines(r"\(buffer overflow, reading failed\)")


# ---------------------------------------------------------------- c-icap --

@pytest.mark.parametrize("body, status", [
    (b"short " + EICAR, 403),
    (b"a" * 4000 + EICAR + b"b" * 1000, 403),       # past the preview: 100 Continue
    (b"nothing to see here " * 300, 200),
    (b"tiny", 200),
], ids=["signature", "signature-after-preview", "clean-after-preview", "clean"])
def test_icap_judges_the_body(nginx_factory, upstream, icap, body, status):
    ng = nginx_factory(http=icap_conf("127.0.0.1:%d" % icap.port), server=PROXY)
    got, _, _ = post(ng, body)
    assert got == status
    assert ng.log_lines(r"the request %s sent to ICAP AV interface for processing" % RID)
    if status == 403:
        assert ng.log_lines(r"Kestrova WAF: the request %s has been blocked by ICAP AV interface, "
                            r"name: %s, md5: %s" % (RID, re.escape(EICAR_THREAT),
                                                    hashlib.md5(body).hexdigest()))
        assert not upstream.requests
    else:
        assert ng.log_lines(r"Kestrova WAF: the request %s has not been blocked by ICAP AV "
                            r"interface" % RID)
        assert len(upstream.requests) == 1


def test_icap_request_text(nginx_factory, upstream, peers):
    peer = peers(IcapPeer, lambda data: b"ICAP/1.0 204 Unmodified\r\nISTag: t\r\n\r\n")
    ng = nginx_factory(http=icap_conf(peer.addr), server=PROXY)
    got, _, _ = post(ng, b"0123456789")
    assert got == 200
    assert peer.count() == 1
    head, _, rest = peer.seen[0].partition(b"\r\n\r\n")
    lines = head.split(b"\r\n")
    assert lines[0] == b"RESPMOD icap://%s/avscan ICAP/1.0" % peer.addr.encode()
    assert lines[1] == b"Host: 127.0.0.1"
    assert lines[2] == b"User-Agent: Kestrova WAF"
    assert re.match(rb"x-request-id: [0-9a-f]{32}$", lines[3])
    assert lines[4:] == [b"Allow: 204", b"Preview: 10",
                         b"Encapsulated: res-hdr=0, res-body=22"]
    assert rest == b"Content-Length: 10\r\n\r\na\r\n0123456789\r\n0; ieof\r\n\r\n"


def test_icap_unusable_replies_give_up_after_three_sends(nginx_factory, upstream, peers):
    peer = peers(IcapPeer, lambda data: b"ICAP/1.0 500 Server Error\r\n\r\n")
    ng = nginx_factory(http=icap_conf(peer.addr), server=PROXY)
    (got, _, _), took = timed(lambda: post(ng, b"payload"))
    assert got == 403
    assert peer.count() == 3
    assert took >= 1.8
    for n in (1, 2):
        assert ng.log_lines(r"incorrect response received while processing request %s from "
                            r"ICAP AV interface \(attempt %d\)" % (RID, n))
    assert ng.log_lines(r"from ICAP AV interface \(max attempts reached\)")
    assert ng.log_lines(r"the response \"ICAP/1.0 500 Server Error.*\" received from ICAP AV "
                        r"interface during processing the request %s, request blocked" % RID)


def test_icap_silent_is_retried_then_blocked(nginx_factory, upstream, peers):
    peer = peers(IcapPeer, lambda data: None)
    ng = nginx_factory(http=icap_conf(peer.addr, timeout="300ms"), server=PROXY)
    (got, _, _), took = timed(lambda: post(ng, b"payload"))
    assert got == 403
    assert peer.count() == 3
    assert took < 15
    assert len(ng.log_lines(r"timeout occurred while waiting response from ICAP AV "
                            r"interface")) == 3
    assert ng.log_lines(r"\(max attempts reached\)")


def test_icap_refused_blocks_at_once(nginx_factory, upstream):
    ng = nginx_factory(http=icap_conf("127.0.0.1:%d" % refused_port()), server=PROXY)
    got, _, _ = post(ng, b"data")
    assert got == 403
    assert ng.log_lines(r"unable to connect to ICAP AV interface while processing request %s "
                        r"\(The target address was not listening for connections or refused "
                        r"the connection request\)" % RID)
    assert ng.log_lines(r"the request %s has been blocked because timeout occurred while "
                        r"sending request to ICAP AV interface" % RID)


def test_silent_scanner_blocks_no_other_request(nginx_factory, upstream, peers):
    peer = peers(ClamPeer, lambda data: None)
    ng = nginx_factory(http=clam_conf(peer.addr, timeout="3s"), server=PROXY)
    slow = {}
    t = threading.Thread(target=lambda: slow.update(r=post(ng, b"held")))
    t.start()
    deadline = time.monotonic() + 5
    while peer.count() == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    (got, _, _), took = timed(lambda: ng.request("GET", "/other"))
    assert got == 200
    assert took < 1.0
    t.join(10)
    assert slow["r"][0] == 403


# ------------------------------------------------------ stored multipart parts --

def multipart(*files):
    out = b""
    for i, data in enumerate(files):
        out += (b"--XyZ\r\nContent-Disposition: form-data; name=\"f%d\"; filename=\"f%d.bin\"\r\n"
                b"Content-Type: application/octet-stream\r\n\r\n" % (i, i)) + data + b"\r\n"
    return out + b"--XyZ--\r\n"


def stream_part(data):
    n = int.from_bytes(data[10:14], "big")
    return data[14:14 + n]


@pytest.mark.parametrize("switch, conf, peer_cls, answer", [
    ("kwaf_clam_binary_only on;", clam_conf, ClamPeer, b"stream: OK\0"),
    ("kwaf_icap_binary_only on;", icap_conf, IcapPeer,
     b"ICAP/1.0 204 Unmodified\r\nISTag: t\r\n\r\n"),
], ids=["clamd", "icap"])
def test_each_stored_file_part_is_scanned_in_turn(nginx_factory, upstream, peers, switch, conf,
                                                 peer_cls, answer):
    peer = peers(peer_cls, lambda data: answer)
    ng = nginx_factory(http=conf(peer.addr, extra=switch), server=PROXY)
    got, _, _ = post(ng, multipart(b"first file", b"second file", b"third file"),
                     "multipart/form-data; boundary=XyZ")
    assert got == 200
    assert peer.count() == 3
    if peer_cls is ClamPeer:
        assert sorted(stream_part(d) for d in peer.seen) == [b"first file", b"second file",
                                                            b"third file"]
    else:
        assert sorted(d.rsplit(b"\r\n0; ieof", 1)[0].rsplit(b"\r\n", 1)[1] for d in peer.seen) \
            == [b"first file", b"second file", b"third file"]


@pytest.mark.parametrize("switch, scanner", [
    ("kwaf_clam_binary_only on;", "clamd"),
    ("kwaf_icap_binary_only on;", "icap"),
])
def test_a_signature_in_one_stored_part_blocks(nginx_factory, upstream, request, switch, scanner):
    server = request.getfixturevalue(scanner)
    conf = clam_conf if scanner == "clamd" else icap_conf
    ng = nginx_factory(http=conf("127.0.0.1:%d" % server.port, extra=switch), server=PROXY)
    got, _, _ = post(ng, multipart(b"clean one", EICAR, b"clean two"),
                     "multipart/form-data; boundary=XyZ")
    assert got == 403
    assert ng.log_lines(r"has been blocked by (ClamAV|ICAP AV interface)")
    assert not upstream.requests


@pytest.mark.parametrize("peer_cls, conf", [(ClamPeer, clam_conf), (IcapPeer, icap_conf)],
                         ids=["clamd", "icap"])
def test_client_leaving_during_a_scan_ends_it_cleanly(nginx_factory, upstream, peers, peer_cls,
                                                      conf):
    import socket
    peer = peers(peer_cls, lambda data: None)
    ng = nginx_factory(http=conf(peer.addr, timeout="1s"), server=PROXY)
    body = b"left behind"
    s = socket.create_connection(("127.0.0.1", ng.port), timeout=5)
    s.sendall(b"POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
              b"application/octet-stream\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
    deadline = time.monotonic() + 5
    while peer.count() == 0 and time.monotonic() < deadline:
        time.sleep(0.05)
    assert peer.count() == 1
    s.close()
    time.sleep(2.5)                                # past the reply timer and a resend wait
    got, _, _ = ng.request("GET", "/after")
    assert got == 200
    assert ng.log_lines(r"client prematurely closed connection")
    assert not ng.log_lines(r"\[(alert|emerg)\]|worker process \d+ exited")


class HoldingIcapPeer(IcapPeer):
    """Answers and keeps the connection open, as an ICAP service may."""

    def _one(self, conn):
        data = b""
        conn.settimeout(10)
        while not self._whole(data):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        with self.lock:
            self.seen.append(data)
        conn.sendall(self.script(data))
        self.held.append(conn)


@pytest.mark.parametrize("cls, reply, status, sends, line", [
    # more than the 512000-byte reply buffer: judged on what came in
    (IcapPeer, b"ICAP/1.0 200 OK\r\nX-Infection-Found: Type=0; Threat=Kwaf.Big;\r\n"
     b"Encapsulated: res-hdr=0, res-body=0\r\n\r\nfffff\r\n" + b"z" * 600000, 403, 1,
     r"blocked by ICAP AV interface, name: Kwaf.Big, md5"),
    # the service closes half-way through its status line
    (IcapPeer, b"ICAP/1.0 204 Unmod", 403, 3, r"\(max attempts reached\)"),
    # a whole reply on a connection left open is not waited out
    (HoldingIcapPeer, b"ICAP/1.0 204 Unmodified\r\nISTag: t\r\nEncapsulated: null-body=0\r\n\r\n",
     200, 1, r"has not been blocked by ICAP AV interface"),
], ids=["overlong", "cut-short", "kept-open"])
def test_icap_reply_shapes(nginx_factory, upstream, peers, cls, reply, status, sends, line):
    peer = peers(cls, lambda data: reply)
    ng = nginx_factory(http=icap_conf(peer.addr), server=PROXY)
    (got, _, _), took = timed(lambda: post(ng, b"payload"))
    assert got == status
    assert peer.count() == sends
    assert ng.log_lines(line)
    if status == 200:
        assert took < 2


@pytest.mark.parametrize("body, status", [(b"both see " + EICAR, 403), (b"both pass", 200)],
                         ids=["signature", "clean"])
def test_clamd_and_icap_together(nginx_factory, upstream, clamd, icap, body, status):
    ng = nginx_factory(http=clam_conf("127.0.0.1:%d" % clamd.port)
                       + "kwaf_icap_addr 127.0.0.1:%d;\nkwaf_icap_service /avscan;\n" % icap.port,
                       server=PROXY)
    got, _, _ = post(ng, body)
    assert got == status
    word = "has been blocked by" if status == 403 else "has not been blocked by"
    assert ng.log_lines(r"the request %s %s ClamAV" % (RID, word))
    assert ng.log_lines(r"the request %s %s ICAP AV interface" % (RID, word))
    assert len(upstream.requests) == (1 if status == 200 else 0)


@pytest.mark.parametrize("skipped", [b"third file", b"second file", b"first file"])
def test_icap_skip_list_part_is_passed_over_for_the_next(nginx_factory, upstream, peers,
                                                         skipped):
    peer = peers(IcapPeer, lambda data: b"ICAP/1.0 204 Unmodified\r\nISTag: t\r\n\r\n")
    extra = "kwaf_icap_binary_only on;\nkwaf_icap_skip_md5 %s;" % hashlib.md5(skipped).hexdigest()
    ng = nginx_factory(http=icap_conf(peer.addr, extra=extra), server=PROXY)
    files = [b"first file", b"second file", b"third file"]
    got, _, _ = post(ng, multipart(*files), "multipart/form-data; boundary=XyZ")
    assert got == 200
    sent = sorted(d.rsplit(b"\r\n0; ieof", 1)[0].rsplit(b"\r\n", 1)[1] for d in peer.seen)
    assert sent == sorted(f for f in files if f != skipped)


class ContinueThenPeer(IcapPeer):
    """Asks for the rest after the preview, then answers with `script` (None:
    stays silent); `seen` holds the preview and the rest of each exchange."""

    def _one(self, conn):
        conn.settimeout(10)
        data = b""
        while not self._whole(data):
            chunk = conn.recv(65536)
            if not chunk:
                break
            data += chunk
        conn.sendall(b"ICAP/1.0 100 Continue\r\n\r\n")
        rest = b""
        while not rest.endswith(b"\r\n0\r\n\r\n"):
            chunk = conn.recv(65536)
            if not chunk:
                break
            rest += chunk
        with self.lock:
            self.seen.append((data, rest))
        answer = self.script(data + rest)
        if answer is not None:
            conn.sendall(answer)
        self.held.append(conn)


@pytest.mark.parametrize("answer, status, sends", [
    (b"ICAP/1.0 204 Unmodified\r\nISTag: t\r\n\r\n", 200, 1),
    (None, 403, 3),
], ids=["answered", "silent-after-continue"])
def test_icap_rest_of_the_part_after_continue(nginx_factory, upstream, peers, answer, status,
                                              sends):
    peer = peers(ContinueThenPeer, lambda data: answer)
    ng = nginx_factory(http=icap_conf(peer.addr, timeout="300ms"), server=PROXY)
    body = bytes(range(256)) * 20                  # 5120 bytes: 1024 in the preview
    got, _, _ = post(ng, body)
    assert got == status
    assert peer.count() == sends
    for preview, rest in peer.seen:
        assert preview.endswith(b"\r\n400\r\n" + body[:1024] + b"\r\n0\r\n\r\n")
        assert rest == b"1000\r\n" + body[1024:] + b"\r\n0\r\n\r\n"
    if status == 403:
        assert ng.log_lines(r"\(max attempts reached\)")
