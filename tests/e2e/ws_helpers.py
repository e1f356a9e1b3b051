"""What the WebSocket end-to-end tests share: the gate's proxy location and
a WebSocket server on 127.0.0.1 serving from a thread."""
import threading

from websockets.sync.server import serve

WS_LOCATION = """
location /ws/ {
    proxy_http_version 1.1;
    proxy_set_header Upgrade $http_upgrade;
    proxy_set_header Connection "upgrade";
    %s
    kwaf_ws_proxy_pass http://127.0.0.1:{{wsport}};
}
"""


def ws_location(extra=""):
    """The /ws/ location through the gate to {{wsport}}, with extra directives."""
    return WS_LOCATION % extra


class ThreadedWsServer:
    """Serves each connection with self._handler(ws); options as serve()'s,
    those left out at its defaults."""

    def __init__(self, **options):
        self.server = serve(self._handler, "127.0.0.1", 0, ping_interval=None, **options)
        self.port = self.server.socket.getsockname()[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def _handler(self, ws):
        raise NotImplementedError

    def stop(self):
        self.server.shutdown()
