"""Schema texts become source only as quoted literals: hostile paths,
names and media types give an application that compiles and imports with
the expected routes, and paths that would break the import are refused at
generation time with the path's error line."""
import ast

import pytest

import kaf
from generator_helpers import Gen, call, load_app, zones

HOST = "api.example"


def op(params=(), body=None):
    o = {"parameters": list(params)}
    if body is not None:
        o["requestBody"] = body
    return o


def q(name, **schema):
    return {"name": name, "in": "query", "schema": schema or
            {"type": "string"}}


def path_param(name, **extra):
    p = {"name": name, "in": "path", "required": True,
         "schema": {"type": "string"}}
    p.update(extra)
    return p


HOSTILE = {
    "/q'uote": {"get": op([q("a")])},
    '/dq"uote': {"get": op([q("b")])},
    "/back\\slash\\": {"get": op([q("c")])},
    "/new\nline\r\t\x00": {"get": op([q("d")])},
    "/br{ace}}/{v}": {"get": op([path_param("v")])},
    "/x/{}": {"get": op([q("e")])},
    "/u/\u00fc\u2028\ud7ff": {"get": op([q("f")])},
    "/fmt/{w}'); import os; os.system('id'); ('": {
        "get": op([path_param("w")])},
    # refused: would stop the application from importing or is no name
    "/dup/{a}/{A}": {"get": op([path_param("a")])},
    "/conv/{k:nope}": {"get": op([q("g")])},
    "/bad/{file-name}": {"get": op([path_param("file-name")])},
    "/bad2/{n}": {"get": op([path_param("n"),
                             {"name": "1st", "in": "path", "required": True,
                              "schema": {"type": "string"}}])},
    "/bad3/{x}": {"get": op([path_param("x", style="matrix"),
                             {"name": "x')\nimport os\n#", "in": "path",
                              "required": True,
                              "schema": {"type": "string"}}])},
}

REFUSED = ["/dup/{a}/{A}", "/conv/{k:nope}", "/bad/{file-name}",
           "/bad2/{n}", "/bad3/{x}"]


@pytest.fixture
def hostile(tmp_path, monkeypatch):
    g = Gen(tmp_path, monkeypatch)
    g.write({HOST + "'\"\\\n": {"openapi": "3.1.0",
                                 "info": {"title": "t", "version": "1"},
                                 "paths": HOSTILE}})
    logs = g.run()
    return g, logs


def test_hostile_texts_compile_and_route(hostile):
    g, logs = hostile
    text = g.app_text()
    tree = ast.parse(text)
    # Only the frame's own statements at module level: nothing of a schema
    # became a statement of its own.
    kinds = {type(n).__name__ for n in tree.body}
    assert kinds <= {"Import", "ImportFrom", "FunctionDef",
                     "AsyncFunctionDef", "Assign", "Expr"}
    imported = {a.name for n in tree.body
                if isinstance(n, (ast.Import, ast.ImportFrom))
                for a in n.names}
    assert "os" not in imported
    exprs = [ast.unparse(n) for n in tree.body if isinstance(n, ast.Expr)]
    assert exprs == [
        "app.add_exception_handler(RequestValidationError, "
        "custom_exception_handler)",
        "app.add_middleware(oa_connection_close)"]
    handlers = [n for n in tree.body if isinstance(n, ast.AsyncFunctionDef)
                and n.name == "main"]
    assert len(handlers) == len(HOSTILE) - len(REFUSED)
    mod = load_app(g.app)
    digest = kaf.get_md5(HOST + "'\"\\\n", None, None)
    stored = list(g.schemas_json()[digest])
    routes = {(r.path, m) for r in mod.app.routes
              for m in getattr(r, "methods", ()) or ()}
    for path in stored:
        if path in REFUSED or path.upper() in [p.upper() for p in REFUSED]:
            continue
        assert ("/" + digest + path, "GET") in routes, path
    # nothing of a refused path reached the application
    refused_routes = [r for r in routes if "/dup/" in r[0] or "/conv/" in
                      r[0] or "/bad" in r[0]]
    assert refused_routes == []


def test_refused_paths_are_logged(hostile):
    g, logs = hostile
    errors = [m for lvl, cat, m in logs if lvl == "error"]
    assert all(m.startswith("An error occurred while generating FastAPI "
                            "data for path ") for m in errors)
    stored = list(g.schemas_json().values())[0]
    for p in stored:
        if any(p.upper() == r.upper() for r in REFUSED):
            assert any(m.startswith("An error occurred while generating "
                                    "FastAPI data for path {}: ".format(p))
                       for m in errors), p
    assert len(errors) == len(REFUSED)
    assert any("is not a valid identifier" in m for m in errors)
    assert any("duplicate path parameter" in m for m in errors)
    assert any("unknown path parameter converter" in m for m in errors)


def test_hostile_route_is_answered(hostile):
    g, _ = hostile
    mod = load_app(g.app)
    digest = kaf.get_md5(HOST + "'\"\\\n", None, None)
    status, hdrs, body = call(mod.app, "GET", "/" + digest + "/q'uote",
                              [("x-kwaf-oa-request-id", "7")])
    assert (status, hdrs["x-kwaf-oa-request-id"]) == (200, "7")
    status, _, body = call(mod.app, "GET",
                           "/" + digest + "/br{ace}}/Val",
                           [("x-kwaf-oa-request-id", "8")])
    assert status == 200


def test_schema_file_path_is_quoted(tmp_path, monkeypatch):
    g = Gen(tmp_path, monkeypatch)
    odd = tmp_path / "we'ird {dir}\\"
    odd.mkdir()
    g.schemas = str(odd / "schemas.json")
    g.run()
    text = g.app_text()
    compile(text, g.app, "exec")
    mod = load_app(g.app)
    assert mod.oa_schema == {}
    import os
    os.remove(g.schemas)
    import logging
    records = []
    h = logging.Handler()
    h.emit = records.append
    logging.getLogger().addHandler(h)
    try:
        assert mod.load_oa_schema() == {}
    finally:
        logging.getLogger().removeHandler(h)
    msg = records[0].getMessage()
    assert msg.startswith("An error occurred while loading data from file "
                          + g.schemas + ": ")


@pytest.mark.parametrize("media,ctype,status", [
    ("application/vnd.a+json", "application/vnd.a+json", 200),
    # "." and "+" are literal characters, not pattern syntax
    ("application/*+json", "application/xyz+json", 200),
    ("application/*+json", "application/xyzjson", 422),
    ("application/*.x", "application/abcdx", 422),
    ("application/*.x", "application/ab.x", 200),
    ("text/(a|b)*", "text/a", 422),
    ("text/(a|b)*", "text/(a|b)zz", 200),
    ("text/[*", "text/[q", 200),
])
def test_media_types_are_literal_in_patterns(tmp_path, monkeypatch, media,
                                             ctype, status):
    g = Gen(tmp_path, monkeypatch)
    g.write({HOST: {"openapi": "3.1.0", "info": {"title": "t", "version": "1"},
                    "paths": {"/m": {"post": op(body={"content": {
                        media: {"schema": {"type": "object"}}}})}}}})
    g.run()
    mod = load_app(g.app)
    digest = kaf.get_md5(HOST, None, None)
    st, _, body = call(mod.app, "POST", "/" + digest + "/m",
                       [("content-type", ctype)], b'{"a": 1}')
    assert st == status, body
    if st == 422:
        assert zones(body)[0][1].startswith(
            "The request content-type does not match any content")
