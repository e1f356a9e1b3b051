"""The daemon's names of the core stand-in."""
import os
import subprocess
import sys

import pytest

from core.daemon import (asa_oa_nginx_processing, get_api_and_proxy, get_models_dict,
                         proxy_normalization, redact_url, vhost_normalization,
                         vhosts_list_load)

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.mark.parametrize("part,line,want", [
    ("host", "kwaf_api_conf host=https://api.example:8443/x;\n", "https://api.example:8443/x"),
    ("sys", "kwaf_api_conf host=h sys=10.0.0.1:3128;\n",
     {"http": "http://10.0.0.1:3128", "https": "http://10.0.0.1:3128"}),
    ("api", "kwaf_api_conf host=h api=none sys=x;\n", {}),
    ("api", "kwaf_api_conf host=h;\n", False),
    ("host", "kwaf_api_conf sys=1.2.3.4:1;\n", False),
])
def test_get_api_and_proxy(part, line, want):
    assert get_api_and_proxy(part, line, None, None) == want


@pytest.mark.parametrize("value,want", [
    ("", {}), ("off", {}), ("NONE", {}),
    ("https://p:1", {"http": "https://p:1", "https": "https://p:1"}),
    ("u:pw@p:1", {"http": "http://u:pw@p:1", "https": "http://u:pw@p:1"}),
])
def test_proxy_normalization(value, want):
    assert proxy_normalization(value, None, None) == want


@pytest.mark.parametrize("url,want", [
    ("http://u:p@h:1/x", "http://h:1/x"),
    ("u:p@h:1", "h:1"),
    ("https://h/x@y", "https://h/x@y"),
    ("http://h:1", "http://h:1"),
])
def test_redact_url(url, want):
    assert redact_url(url) == want


@pytest.mark.parametrize("entry,want", [
    ("a.com", "a.com"), ("*.A.com", "_.a.com"), ("a.com:8080", "a.com_8080"), ("../x", ".._x"),
])
def test_vhost_normalization(entry, want):
    assert vhost_normalization(entry, None, None) == want


def test_vhosts_list_load_falls_back_to_current(tmp_path):
    p = tmp_path / "v.db"
    p.write_text("")
    assert vhosts_list_load(str(p), ["x"], None, None, False) == ["x"]
    p.write_text('["a", "b"]')
    assert vhosts_list_load(str(p), ["x"], None, None, False) == ["a", "b"]
    p.write_text("{broken")
    assert vhosts_list_load(str(p), ["x"], None, None, False) == ["x"]


def test_models_dict_lists_model_files(tmp_path):
    (tmp_path / "a_rf.infer").write_bytes(b"1")
    (tmp_path / "notes.txt").write_bytes(b"2")
    got = get_models_dict(str(tmp_path), None, None)
    assert list(got) == ["a_rf.infer"] and len(got["a_rf.infer"]) == 32


def test_directory_artefact_names_stay_in_their_directory(tmp_path):
    import http.server
    import json
    import threading

    class H(http.server.BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def do_GET(self):
            body = b"h2" if self.path == "/h" else json.dumps(
                {"action": "reload", "files": {"../../evil.crt": "c", "site.key": "k"}}).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
    srv = http.server.HTTPServer(("127.0.0.1", 0), H)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    base = "http://127.0.0.1:{}".format(srv.server_address[1])
    crt, key = tmp_path / "certs", tmp_path / "private"
    crt.mkdir()
    key.mkdir()
    try:
        res = asa_oa_nginx_processing("h1", None, [str(crt), str(key)], base + "/h", base + "/d",
                                      {}, {}, None, None, False)
        assert res == ("h2", "reload")
        assert (crt / "evil.crt").read_text() == "c"
        assert (key / "site.key").read_text() == "k"
        assert not (tmp_path.parent / "evil.crt").exists()
        # unchanged hash: nothing to apply
        assert asa_oa_nginx_processing("h2", None, [str(crt)], base + "/h", base + "/d",
                                       {}, {}, None, None, False) is False
    finally:
        srv.shutdown()


@pytest.mark.parametrize("env,web,family", [
    ({}, "nginx", True),
    ({"KWAF_WEB_SERVER": "apache2"}, "apache2", False),
    ({"KWAF_ETC_ROOT": "/tmp/t1"}, "../tmp/t1/nginx", True),
])
def test_web_server_relocation(env, web, family):
    code = ("import core, json; print(json.dumps([core.web_server, "
            "core.web_server in core.nginx_web_servers]))")
    e = {k: v for k, v in os.environ.items() if not k.startswith("KWAF_")}
    e.update(env)
    e["PYTHONPATH"] = os.path.dirname(HERE)
    out = subprocess.run([sys.executable, "-c", code], env=e, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    import json
    assert json.loads(out.stdout) == [web, family]
    if "KWAF_ETC_ROOT" in env:
        assert os.path.normpath("/etc/" + web + "/kwaf") == "/tmp/t1/nginx/kwaf"
