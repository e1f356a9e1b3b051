"""Fixtures for end-to-end tests through the built nginx and our modules.

`nginx_factory` -- call it to start an nginx (master + one worker, daemon off)
in a fresh temporary prefix on a free 127.0.0.1 port, with the three modules
loaded (host stand-in first, then the WebSocket and gRPC gates)::

    def test_x(nginx_factory, upstream):
        ng = nginx_factory(
            http="kwaf_something on;",                     # http{} level
            server="location / { proxy_pass {{upstream}}; }",  # server{} level
        )
        status, headers, body = ng.request("GET", "/")
        assert ng.log_lines(r"Kestrova WAF: ")

  Arguments: http, server, main (top-level lines), modules (names to load,
  default all three), log_level (error-log level, default "info"), values
  (extra {{name}} tokens for the snippets; {{port}}, {{prefix}} and, with the
  `upstream` fixture in use, {{upstream}} are filled in), start (default
  True; False returns the object without starting, e.g. to run test_config()).
  The returned `Nginx` object has: port, prefix, conf_path, error_log,
  request(method, path, body, headers) -> (status, headers, body),
  read_log(), log_lines(regex), wait_log(regex, timeout, count),
  reload(conf_text=None), test_config() -> (ok, output), stop().
  Every nginx started is stopped at the end of the test.

`upstream` -- a running DemoUpstream: echoes each request as JSON and keeps
  them in `upstream.requests`; `upstream.url` is its base URL.

  With KWAF_E2E_SAN=1 (`make test-e2e-san`) the modules come from
  build/modules-san (ASan+UBSan) with the runtime preloaded, and a test fails
  when nginx wrote a sanitizer report.

`free_port` -- a function returning a free 127.0.0.1 port.

`memcached` -- a running memcached on 127.0.0.1 (`memcached.port`).

`clamd` -- clamd on 127.0.0.1 (`port`, `socket_path`, `scan(bytes)`), with a
  signature database of our own that finds EICAR (kwaf_harness.EICAR, threat
  name kwaf_harness.EICAR_THREAT); shared by the tests of one module.

`icap` -- c-icap on 127.0.0.1 with the RESPMOD service `avscan` scanning
  through the `clamd` fixture (`port`, `url`, `respmod(bytes)`).

`rabbitmq` -- a RabbitMQ node of its own for the test module (`port`, `user`,
  `password`, `vhost`, `ctl(*args)` for rabbitmqctl); starting one takes a few
  seconds, so it is shared by the tests of one module.
"""
import os

import pytest

from kwaf_harness import (MODULES, NGINX_BIN, MODULES_DIR, Clamd, DemoUpstream, IcapServer,
                          Memcached, Nginx, RabbitMQ, free_port as _free_port, make_conf)


def _require_build():
    missing = [p for p in [NGINX_BIN] + [os.path.join(MODULES_DIR, m + ".so") for m in MODULES]
               if not os.path.exists(p)]
    if missing:
        pytest.fail("not built (run `make build`): " + ", ".join(missing))


@pytest.fixture
def free_port():
    return _free_port


@pytest.fixture
def upstream():
    up = DemoUpstream().start()
    yield up
    up.stop()


@pytest.fixture
def memcached():
    mc = Memcached().start()
    yield mc
    mc.stop()


@pytest.fixture(scope="module")
def rabbitmq(tmp_path_factory):
    node = RabbitMQ(tmp_path_factory.mktemp("rabbitmq"))
    node.start()
    yield node
    node.stop()


@pytest.fixture(scope="module")
def clamd(tmp_path_factory):
    daemon = Clamd(tmp_path_factory.mktemp("clamd"))
    daemon.start()
    yield daemon
    daemon.stop()


@pytest.fixture(scope="module")
def icap(tmp_path_factory, clamd):
    server = IcapServer(tmp_path_factory.mktemp("icap"), clamd)
    server.start()
    yield server
    server.stop()


@pytest.fixture
def nginx_factory(tmp_path, request):
    _require_build()
    started = []

    def factory(http="", server="", main="", modules=MODULES, log_level="info",
                values=None, start=True):
        prefix = str(tmp_path / ("nginx%d" % len(started)))
        port = _free_port()
        vals = dict(values or {})
        if "upstream" in request.fixturenames and "upstream" not in vals:
            vals["upstream"] = request.getfixturevalue("upstream").url
        text = make_conf(prefix, port, http=http, server=server, main=main,
                         modules=modules, log_level=log_level, values=vals)
        ng = Nginx(prefix, text, port)
        started.append(ng)
        if start:
            ng.start()
        return ng

    yield factory
    for ng in started:
        ng.stop()
    reports = [r for ng in started for r in ng.sanitizer_reports()]
    if reports:
        pytest.fail("sanitizer reports from nginx:\n" + "\n".join(reports)[-8000:])
