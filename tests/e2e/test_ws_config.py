"""`kwaf_ws_proxy_pass` as a directive: where it is accepted, what it refuses,
and that plain HTTP through it is proxied as `proxy_pass` proxies it."""
import json

import pytest

BAD = [
    # (server-level snippet, message expected from nginx -t)
    ("location /a/ { kwaf_ws_proxy_pass http://127.0.0.1:1; kwaf_ws_proxy_pass http://127.0.0.1:2; }",
     '"kwaf_ws_proxy_pass" directive is duplicate'),
    ("location /a/ { proxy_pass http://127.0.0.1:1; kwaf_ws_proxy_pass http://127.0.0.1:2; }",
     '"kwaf_ws_proxy_pass" directive is duplicate'),
    ("location /a/ { kwaf_ws_proxy_pass http://127.0.0.1:1; proxy_pass http://127.0.0.1:2; }",
     '"proxy_pass" directive is duplicate'),
    ("location /a/ { kwaf_ws_proxy_pass ws://127.0.0.1:1; }", "invalid URL prefix"),
    ("location /a/ { kwaf_ws_proxy_pass 127.0.0.1:1; }", "invalid URL prefix"),
    ("location ~ ^/re { kwaf_ws_proxy_pass http://127.0.0.1:1/uri; }",
     '"proxy_pass" cannot have URI part in location given by regular expression'),
    ("location /a/ { if ($arg_x) { kwaf_ws_proxy_pass http://127.0.0.1:1/uri; } }",
     "cannot have URI part"),
    ("location /a/ { limit_except GET { kwaf_ws_proxy_pass http://127.0.0.1:1/uri; } }",
     "cannot have URI part"),
    ("kwaf_ws_proxy_pass http://127.0.0.1:1;", '"kwaf_ws_proxy_pass" directive is not allowed here'),
    ("location /a/ { kwaf_ws_proxy_pass; }", 'invalid number of arguments in "kwaf_ws_proxy_pass"'),
    ("location /a/ { kwaf_ws_proxy_pass http://a http://b; }",
     'invalid number of arguments in "kwaf_ws_proxy_pass"'),
    # a bad stock setting of the location fails the configuration
    ("location /a/ { kwaf_ws_proxy_pass http://127.0.0.1:1; proxy_buffers 1 4k; }",
     'there must be at least 2 "proxy_buffers"'),
    ("location /a/ { proxy_buffer_size 64k; kwaf_ws_proxy_pass http://127.0.0.1:1; proxy_buffers 2 4k; }",
     '"proxy_busy_buffers_size" must be less than the size of all "proxy_buffers" minus one buffer'),
]

GOOD = [
    "location /a/ { kwaf_ws_proxy_pass HTTPS://127.0.0.1:1; }",
    "location /a/ { kwaf_ws_proxy_pass Http://127.0.0.1:1/base/; }",
    "location ~ ^/re { kwaf_ws_proxy_pass http://127.0.0.1:1; }",
    "location /a/ { if ($arg_x) { kwaf_ws_proxy_pass http://127.0.0.1:2; } kwaf_ws_proxy_pass http://127.0.0.1:1; }",
    "location /a/ { limit_except GET { kwaf_ws_proxy_pass http://127.0.0.1:2; } kwaf_ws_proxy_pass http://127.0.0.1:1; }",
    "location /a/ { kwaf_ws_proxy_pass http://$arg_h:1; }",
    "location /a/ { kwaf_ws_proxy_pass http://unix:/tmp/kwaf-none.sock; }",
]


@pytest.mark.parametrize("snippet,message", BAD)
def test_refused_configurations(nginx_factory, snippet, message):
    ng = nginx_factory(server=snippet, start=False)
    ok, out = ng.test_config()
    assert not ok, out
    assert message in out, out


@pytest.mark.parametrize("snippet", GOOD)
def test_accepted_configurations(nginx_factory, snippet):
    ng = nginx_factory(server=snippet, start=False)
    ok, out = ng.test_config()
    assert ok, out


def test_plain_http_is_proxied_like_proxy_pass(nginx_factory, upstream):
    ng = nginx_factory(server="""
        location /gate/ {
            proxy_set_header X-Seen $proxy_host;
            kwaf_ws_proxy_pass {{upstream}}/base/;
        }
        location /stock/ {
            proxy_set_header X-Seen $proxy_host;
            proxy_pass {{upstream}}/base/;
        }
    """)
    results = []
    for prefix in ("/gate/", "/stock/"):
        for method, body in (("GET", None), ("POST", b"x" * 10000), ("PUT", b"")):
            status, headers, data = ng.request(method, prefix + "p/q?r=1", body=body,
                                               headers={"X-Client": "c1"})
            rec = json.loads(data)
            results.append((status, rec["method"], rec["path"], len(rec["body"]),
                            rec["headers"].get("x-seen"), rec["headers"].get("x-client"),
                            rec["headers"].get("connection")))
    gate, stock = results[:3], results[3:]
    assert gate == stock
    assert gate[0][:3] == (200, "GET", "/base/p/q?r=1")
    assert gate[1][3] == 10000
    assert gate[0][4] == upstream.url[len("http://"):]


def test_upstream_status_and_errors_pass_like_stock(nginx_factory, upstream, free_port):
    dead = free_port()
    ng = nginx_factory(server="""
        location /gate/ { kwaf_ws_proxy_pass {{upstream}}; }
        location /dead/ { proxy_connect_timeout 1s; kwaf_ws_proxy_pass http://127.0.0.1:{{dead}}; }
    """, values={"dead": dead})
    upstream.status = 404
    status, _, _ = ng.request("GET", "/gate/missing")
    assert status == 404
    status, _, _ = ng.request("GET", "/dead/x")
    assert status == 502
    assert ng.log_lines(r"connect\(\) failed .* while connecting to upstream")


def test_location_with_slash_redirects_like_proxy_pass(nginx_factory, upstream):
    ng = nginx_factory(server="location /dir/ { kwaf_ws_proxy_pass {{upstream}}; }")
    status, headers, _ = ng.request("GET", "/dir")
    assert status == 301
    assert headers.get("Location", headers.get("location", "")).endswith("/dir/")


def test_upstream_block_shared_with_stock_location(nginx_factory, upstream):
    port = upstream.url.rsplit(":", 1)[1]
    ng = nginx_factory(http="upstream back { server 127.0.0.1:%s; }" % port, server="""
        location /gate/ { kwaf_ws_proxy_pass http://back; }
        location /stock/ { proxy_pass http://back; }
    """, log_level="debug")
    for path in ("/gate/1", "/stock/2", "/gate/3"):
        status, _, _ = ng.request("GET", path)
        assert status == 200
    assert [r["path"] for r in upstream.requests] == ["/gate/1", "/stock/2", "/gate/3"]
    # the context is made for the gate's requests only
    assert len(ng.log_lines(r"kwaf ws context created")) == 2


def test_context_made_once_across_retries_and_for_if_blocks(nginx_factory, upstream, free_port):
    port = upstream.url.rsplit(":", 1)[1]
    dead = free_port()
    ng = nginx_factory(http="upstream two { server 127.0.0.1:%d; server 127.0.0.1:%s; }"
                       % (dead, port), server="""
        location /retry/ { kwaf_ws_proxy_pass http://two; }
        location /cond/ {
            if ($arg_flag) { set $x 1; }
            kwaf_ws_proxy_pass {{upstream}};
        }
    """, log_level="debug")
    # round robin: the first request tries the dead server, then the live one
    status, _, _ = ng.request("GET", "/retry/a")
    assert status == 200
    assert ng.log_lines(r"connect\(\) failed")
    assert len(ng.log_lines(r"kwaf ws context created")) == 1
    status, _, _ = ng.request("GET", "/cond/b?flag=1")
    assert status == 200
    assert len(ng.log_lines(r"kwaf ws context created")) == 2
    assert [r["path"] for r in upstream.requests] == ["/retry/a", "/cond/b?flag=1"]


def test_url_with_variables_proxies_like_proxy_pass(nginx_factory, upstream):
    port = upstream.url.rsplit(":", 1)[1]
    ng = nginx_factory(server="""
        location /var/ { kwaf_ws_proxy_pass http://127.0.0.1:$arg_p; }
    """)
    status, _, body = ng.request("GET", "/var/x?p=%s" % port)
    assert status == 200
    assert json.loads(body)["path"] == "/var/x?p=%s" % port


def test_proxy_settings_before_and_after_the_directive_all_apply(nginx_factory, upstream):
    ng = nginx_factory(server="""
        location /h/ {
            proxy_set_header X-Before b;
            kwaf_ws_proxy_pass {{upstream}};
            proxy_set_header X-After a;
            proxy_method PUT;
        }
    """)
    status, _, body = ng.request("GET", "/h/x")
    assert status == 200
    rec = json.loads(body)
    assert rec["method"] == "PUT"
    assert rec["headers"].get("x-before") == "b"
    assert rec["headers"].get("x-after") == "a"
