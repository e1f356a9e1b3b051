"""A raw-bytes gRPC upstream on 127.0.0.1 for the gRPC gate's tests and bench.

Service "test.Echo" (no protobuf: requests and replies are plain bytes):
  Unary         reply b"echo:" + request; request b"fail" ends with NOT_FOUND
                "no such thing"; every reply carries the initial metadata
                ("x-initial", "i") and the trailer ("x-trailer", "t")
  ServerStream  request b"<n>": n replies b"part<i>"
  ClientStream  reply b"|".join(requests)
  Bidi          one reply b"echo:" + message per message
  ServerFirst   a bidi stream whose server speaks first: b"ready" before it
                reads anything, then one reply b"echo:" + message per message

`calls` counts the calls the server has seen (a streaming call counts once its
handler ends, also when the stream was reset before any message), `messages`
the request messages that reached it; `requests` keeps the request
messages per method, `metadata` the request metadata of each Unary call. `self_signed_cert(dir)` writes a throwaway key and
certificate for 127.0.0.1 with openssl.
"""
import os
import subprocess
import threading
from concurrent import futures

import grpc

SERVICE = "test.Echo"


class EchoUpstream:
    def __init__(self, tls=None, workers=16):
        """tls: (key_pem_bytes, cert_pem_bytes) to serve grpcs."""
        self.calls = 0
        self.requests = {}
        self.metadata = []          # invocation metadata of each Unary call
        self._lock = threading.Lock()
        self._tls = tls
        self._workers = workers
        self.server = None
        self.port = None

    @property
    def messages(self):
        with self._lock:
            return sum(len(m) for calls in self.requests.values() for m in calls)

    def _count(self, method, messages):
        with self._lock:
            self.calls += 1
            self.requests.setdefault(method, []).append(messages)

    def _unary(self, request, context):
        self._count("Unary", [request])
        with self._lock:
            self.metadata.append(dict(context.invocation_metadata()))
        context.send_initial_metadata((("x-initial", "i"),))
        context.set_trailing_metadata((("x-trailer", "t"),))
        if request == b"fail":
            context.abort(grpc.StatusCode.NOT_FOUND, "no such thing")
        return b"echo:" + request

    def _server_stream(self, request, context):
        self._count("ServerStream", [request])
        context.set_trailing_metadata((("x-trailer", "t"),))
        for i in range(int(request or b"0")):
            yield b"part%d" % i

    def _client_stream(self, request_iterator, context):
        messages = list(request_iterator)
        self._count("ClientStream", messages)
        context.set_trailing_metadata((("x-trailer", "t"),))
        return b"|".join(messages)

    def _bidi(self, request_iterator, context):
        seen = []
        try:
            for message in request_iterator:
                seen.append(message)
                yield b"echo:" + message
        finally:
            self._count("Bidi", seen)

    def _server_first(self, request_iterator, context):
        seen = []
        try:
            yield b"ready"
            for message in request_iterator:
                seen.append(message)
                yield b"echo:" + message
        finally:
            self._count("ServerFirst", seen)

    def start(self):
        handlers = {
            "Unary": grpc.unary_unary_rpc_method_handler(self._unary),
            "ServerStream": grpc.unary_stream_rpc_method_handler(self._server_stream),
            "ClientStream": grpc.stream_unary_rpc_method_handler(self._client_stream),
            "Bidi": grpc.stream_stream_rpc_method_handler(self._bidi),
            "ServerFirst": grpc.stream_stream_rpc_method_handler(self._server_first),
        }
        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=self._workers))
        self.server.add_generic_rpc_handlers(
            (grpc.method_handlers_generic_handler(SERVICE, handlers),))
        if self._tls:
            creds = grpc.ssl_server_credentials([self._tls])
            self.port = self.server.add_secure_port("127.0.0.1:0", creds)
        else:
            self.port = self.server.add_insecure_port("127.0.0.1:0")
        self.server.start()
        return self

    def stop(self):
        if self.server is not None:
            self.server.stop(None)
            self.server = None


def self_signed_cert(directory):
    """Writes key.pem and cert.pem for 127.0.0.1; returns (key, cert) bytes."""
    key = os.path.join(directory, "key.pem")
    cert = os.path.join(directory, "cert.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1",
         "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
         "-keyout", key, "-out", cert],
        check=True, capture_output=True, timeout=60)
    with open(key, "rb") as k, open(cert, "rb") as c:
        return k.read(), c.read()


class EchoClient:
    """Raw-bytes client of test.Echo over a plaintext HTTP/2 channel."""

    def __init__(self, port):
        self.channel = grpc.insecure_channel("127.0.0.1:%d" % port)
        path = "/%s/" % SERVICE
        self.unary = self.channel.unary_unary(path + "Unary")
        self.server_stream = self.channel.unary_stream(path + "ServerStream")
        self.client_stream = self.channel.stream_unary(path + "ClientStream")
        self.bidi = self.channel.stream_stream(path + "Bidi")
        self.server_first = self.channel.stream_stream(path + "ServerFirst")

    def close(self):
        self.channel.close()
