"""Starts nginx with the host stand-in and both gate modules in front of a
demo upstream, all on 127.0.0.1, and waits for Ctrl-C.

Usage: .venv/bin/python scripts/demo.py [--port N] [--seconds S]
"""
import argparse
import os
import sys
import tempfile
import time

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))

from kwaf_harness import DemoUpstream, Memcached, Nginx, free_port, make_conf  # noqa: E402

DEMO_HTTP = """
    kwaf on;
    client_body_buffer_size 1m;
"""

DEMO_SERVER = """
        location / {
            proxy_pass {{upstream}};
        }
"""


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0, help="listen port (default: a free one)")
    ap.add_argument("--seconds", type=float, default=0, help="stop after this long (0: on Ctrl-C)")
    args = ap.parse_args()

    up = DemoUpstream().start()
    # the WebSocket gate keeps its fragments in the local memcached (11211)
    mc = None
    try:
        mc = Memcached(port=11211).start()
    except Exception:
        mc = None
        print("memcached on 127.0.0.1:11211 not started (already running?)")
    prefix = tempfile.mkdtemp(prefix="kwaf-demo-")
    port = args.port or free_port()
    conf = make_conf(prefix, port, http=DEMO_HTTP, server=DEMO_SERVER, values={"upstream": up.url})
    ng = Nginx(prefix, conf, port)
    try:
        ng.start()
        print("nginx is listening on http://127.0.0.1:%d/ (demo upstream on %s)" % (port, up.url))
        print("try:    curl -i 'http://127.0.0.1:%d/hello?x=1'" % port)
        print("config: %s" % ng.conf_path)
        print("log:    %s" % ng.error_log)
        print("Ctrl-C stops it.", flush=True)
        deadline = time.monotonic() + args.seconds if args.seconds else None
        while deadline is None or time.monotonic() < deadline:
            time.sleep(0.2)
    except KeyboardInterrupt:
        pass
    finally:
        ng.stop()
        up.stop()
        if mc:
            mc.stop()


if __name__ == "__main__":
    main()
