"""The built nginx loads all three modules and proxies to an upstream."""
import json

from kwaf_harness import MODULES


def test_config_with_all_modules_passes_nginx_t(nginx_factory, upstream):
    ng = nginx_factory(server="location / { proxy_pass {{upstream}}; }", start=False)
    ok, out = ng.test_config()
    assert ok, out
    assert "test is successful" in out
    with open(ng.conf_path) as f:
        loads = [l.split("/")[-1].rstrip(";") for l in f.read().splitlines()
                 if l.startswith("load_module")]
    assert loads == [m + ".so" for m in MODULES]


def test_request_reaches_upstream_through_all_modules(nginx_factory, upstream):
    ng = nginx_factory(server="location / { proxy_pass {{upstream}}; }")
    status, headers, body = ng.request("POST", "/echo/path?a=1", body=b"hello body",
                                       headers={"X-Test": "yes"})
    assert status == 200
    rec = json.loads(body)
    assert rec["method"] == "POST"
    assert rec["path"] == "/echo/path?a=1"
    assert rec["body"] == "hello body"
    assert rec["headers"]["x-test"] == "yes"
    assert len(upstream.requests) == 1
    # the upstream's status comes back unchanged
    upstream.status = 404
    assert ng.request("GET", "/missing")[0] == 404


def test_reload_keeps_serving(nginx_factory, upstream):
    ng = nginx_factory(server="location / { proxy_pass {{upstream}}; }")
    ng.reload()
    assert ng.request("GET", "/after-reload")[0] == 200
    assert upstream.requests[-1]["path"] == "/after-reload"


def test_gate_modules_bind_engine_calls_to_their_own_copy():
    """Both gates export the same engine names and nginx loads them
    RTLD_GLOBAL: each must be linked so its own calls stay inside it."""
    import os
    import subprocess
    from kwaf_harness import MODULES_DIR
    for name in ("ngx_http_wsgate_module", "ngx_http_grpcgate_module"):
        path = os.path.join(MODULES_DIR, name + ".so")
        dyn = subprocess.run(["readelf", "-d", path], capture_output=True, text=True,
                             check=True).stdout
        assert "SYMBOLIC" in dyn, name
        syms = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True,
                              text=True, check=True).stdout
        # engine entry points are exported under their own names
        for sym in ("kwaf_pcalloc", "ngx_http_request_parse", "ngx_http_clear_large_rctx",
                    "ngx_modules", "ngx_module_names"):
            assert any(line.split()[-1] == sym for line in syms.splitlines()), (name, sym)
