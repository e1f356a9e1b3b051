"""A fake management API for the daemon's tests: a real HTTP server on
127.0.0.1 serving the settings lists, OpenAPI and nginx artefacts (hash and
data endpoints), the MT data, the virtual-host list, the model exchange
(202/203/304 replies queued by the test) and the authorization and data-feed
endpoints of the stand-in `core`. Every request is recorded."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class ApiState:
    def __init__(self):
        self.lock = threading.Lock()
        self.requests = []          # (method, path, body bytes, tag)
        self.hashes = {}            # hash path -> hash text
        self.data = {}              # data path -> JSON object
        self.vhosts = []
        self.model_replies = []     # (status, body bytes), popped in order
        self.geo_token = "token-1"
        self.mt_hash = ""
        self.mt_data = {}
        self.feeds = {}             # feed name -> {file name: text}
        self.tag = None             # callable giving a tag stored per request

    def paths(self, method=None):
        with self.lock:
            return [r[1] for r in self.requests if method is None or r[0] == method]

    def find(self, path, method=None):
        with self.lock:
            return [r for r in self.requests
                    if r[1] == path and (method is None or r[0] == method)]


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def _reply(self, status, body=b"", ctype="application/json"):
        if isinstance(body, str):
            body = body.encode("utf-8")
        elif not isinstance(body, bytes):
            body = json.dumps(body).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def _record(self, body):
        st = self.server.state
        with st.lock:
            st.requests.append((self.command, self.path, body,
                                st.tag() if st.tag else None,
                                dict(self.headers)))

    def do_GET(self):
        st = self.server.state
        self._record(b"")
        p = self.path
        if p == "/auth":
            return self._reply(200, {"geo_token": st.geo_token})
        if p.startswith("/feed/"):
            name = p[len("/feed/"):]
            return self._reply(200, st.feeds.get(name, {}))
        if p == "/get_mt_fp_hash":
            return self._reply(200, st.mt_hash, "text/plain")
        if p == "/get_mt_data_uri":
            return self._reply(200, st.mt_data)
        if p == "/v2/get_vhosts_list":
            return self._reply(200, st.vhosts)
        if p.endswith("_hash"):
            return self._reply(200, st.hashes.get(p, ""), "text/plain")
        if p in st.data:
            return self._reply(200, st.data[p])
        return self._reply(404, {"error": "not found"})

    def do_POST(self):
        st = self.server.state
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        self._record(body)
        if self.path == "/get_models_uri":
            with st.lock:
                reply = st.model_replies.pop(0) if st.model_replies else (304, b"")
            return self._reply(reply[0], reply[1], "text/plain")
        return self._reply(200, {"ok": True})


class FakeApi:
    def __init__(self):
        self.state = ApiState()
        self.server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self.server.daemon_threads = True
        self.server.state = self.state
        self.port = self.server.server_address[1]
        self.url = "http://127.0.0.1:{}".format(self.port)
        self.thread = threading.Thread(target=self.server.serve_forever,
                                       kwargs={"poll_interval": 0.05}, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
