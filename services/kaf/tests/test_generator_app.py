"""The generated application's request checks, run in-process: zone
mappings built from query, headers, cookies and path by their styles, the
body zone's media types and emptiness rules, the normalisation and
lower-casing helpers, and replies and log lines that carry where and why
but never the request's values."""
import asyncio
import copy
import logging

import pytest
from starlette.requests import Request

import kaf
from generator_helpers import Gen, call, load_app, validation_spy, zones

HOST = "shop.example"


@pytest.fixture(scope="module")
def mod(tmp_path_factory):
    mp = pytest.MonkeyPatch()
    g = Gen(tmp_path_factory.mktemp("frame"), mp)
    g.run()
    mp.undo()
    return load_app(g.app)


def request(method="GET", target="/", headers=(), body=b""):
    path, _, query = target.partition("?")
    scope = {"type": "http", "method": method, "path": path,
             "query_string": query.encode("latin-1"), "root_path": "",
             "headers": [(k.lower().encode("latin-1"), v.encode("latin-1"))
                         for k, v in headers],
             "http_version": "1.1", "scheme": "http",
             "server": ("127.0.0.1", 80), "client": ("127.0.0.1", 1)}
    inbox = [{"type": "http.request", "body": body, "more_body": False}]

    async def receive():
        return inbox.pop(0) if inbox else {"type": "http.disconnect"}

    return Request(scope, receive)


def frame(mod, monkeypatch, op_zones, **req):
    """Runs api_request_processing for one operation; returns the result
    and the zone mappings handed to the validation."""
    monkeypatch.setattr(mod, "oa_schema", {"k": {"/p": {"get": op_zones}}})
    seen = validation_spy(mod, monkeypatch)
    res = asyncio.run(mod.api_request_processing(request(**req), "rid", "k",
                                                 "/p", "get"))
    return res, dict(seen)


def refused(res):
    assert res[0] is False
    return zones_of(res[1])


def zones_of(reply):
    import base64
    return [(z["name"], base64.b64decode(z["value"]).decode())
            for z in reply["zones"]]


INT = {"type": "integer"}
ARGS = {
    "limit": {"type": "integer"},
    "ids": {"type": "array", "items": {}},
    "cids": {"type": "array", "explode": False, "items": {}},
    "sids": {"type": "array", "explode": False, "style": "spaceDelimited",
             "items": {}},
    "pids": {"type": "array", "explode": 0, "style": "pipeDelimited",
             "items": {}},
    "color": {"type": "object", "explode": False,
              "properties": {"r": INT, "g": INT}},
    "deep": {"type": "object", "style": "deepObject",
             "properties": {"r": INT, "g": INT, "rx": INT}},
    "formobj": {"type": "object", "style": "form"},
}

INCOMPLETE = "{}: incorrect format data (incomplete data)"


@pytest.mark.parametrize("query,expected", [
    ("", {}),
    ("limit=10&limit=20", {"limit": 20}),
    ("ids=1&ids=x&ids=3", {"ids": [1, "x", 3]}),
    ("ids=1,2", {"ids": [(1, 2)]}),
    ("cids=1,,2", {"cids": [1, 2]}),
    ("cids=", {"cids": []}),
    ("CIDS=1,2&cids=3", {"cids": [1, 2, 3]}),
    ("sids=1+2", {"sids": [1, 2]}),
    ("sids=1%202", {"sids": [1, 2]}),
    ("sids=1%2B2", {"sids": [1, 2]}),
    ("pids=1|2|", {"pids": [1, 2]}),
    ("color=R,100,G,200", {"color": {"R": 100, "G": 200}}),
    ("deep[R]=100&deep[G]=200", {"deep": {"r": 100, "g": 200}}),
    ("deep[R][x]=1", {"deep": {"rx": 1}}),
    ("formobj=R,100", {}),
    ("limit[]=5", {"limit[]": "5"}),
    # keys the zone does not name, beside a first property that is no
    # object: each under its own name, wherever it stands
    ("tags=a,123&x%41y=1", {"tags": "a,123", "xay": "1"}),
    ("foo=5&limit=7", {"foo": "5", "limit": 7}),
    ("limit=7&foo=5", {"limit": 7, "foo": "5"}),
])
def test_query_zone_mapping(mod, monkeypatch, query, expected):
    res, seen = frame(mod, monkeypatch,
                      {"args": {"properties": ARGS, "required": []}},
                      target="/p?" + query)
    assert seen["args"] == expected


@pytest.mark.parametrize("query,key", [
    ("cids=1,2&cids=3", "cids"),
    ("color=R,100,G", "color"),
    ("color=", "color"),
    ("deep=5", "deep"),
])
def test_query_zone_refusals(mod, monkeypatch, caplog, query, key):
    with caplog.at_level(logging.ERROR):
        res, seen = frame(mod, monkeypatch,
                          {"args": {"properties": ARGS, "required": []}},
                          target="/p?" + query)
    assert refused(res) == [("ARGS", INCOMPLETE.format(key))]
    assert "args" not in seen
    assert caplog.messages == ["Request rid blocked in zone ARGS: "
                               + INCOMPLETE.format(key)]


def test_unknown_keys_gather_under_the_first_object_property(mod,
                                                             monkeypatch):
    props = {"color": {"type": "object",
                       "properties": {"r": INT, "g": {
                           "type": ["integer", "null"]}}}}
    res, seen = frame(mod, monkeypatch,
                      {"args": {"properties": props, "required": []}},
                      target="/p?r=100&g=")
    assert seen["args"] == {"color": {"r": 100, "g": None}}
    assert res == [True]


HDRS = {
    "x-list": {"type": "array", "items": {}},
    "x-ints": {"type": "array", "items": INT},
    "x-obj": {"type": "object", "properties": {"r": INT,
                                               "g": {"type": "string"}}},
    "x-nv": {"type": "object", "explode": True, "properties": {"r": INT}},
    "x-nul": {"type": ["array", "null"]},
    "x-count": {"type": "integer"},
    "x-kwaf-oa-request-id": {"type": "integer"},
}


@pytest.mark.parametrize("name,value,expected", [
    ("x-list", "1,,2", [1, "", 2]),
    # items read by the item schema
    ("x-ints", "1,0x2,-3", [1, "0x2", -3]),
    ("x-obj", "R,100,G,200", {"R": 100, "G": "200"}),
    ("x-nv", "R=100,G=200,X,a=b=c", {"R": 100, "G": "200", "a": "b"}),
    # never split; the normalisation then reads the list's first type
    ("x-nul", "1,2", (1, 2)),
    # an integer only as JSON writes it
    ("x-count", "0x10", "0x10"),
    ("x-count", "-16", -16),
    ("x-other", "1,2", "1,2"),
])
def test_header_zone_mapping(mod, monkeypatch, name, value, expected):
    res, seen = frame(mod, monkeypatch,
                      {"headers": {"properties": HDRS, "required": []}},
                      headers=[(name, value),
                               ("x-kwaf-oa-request-id", "abc")])
    assert seen["headers"][name] == expected
    assert "x-kwaf-oa-request-id" not in seen["headers"]


@pytest.mark.parametrize("value", ["R,100,G", ""])
def test_header_pairs_refused(mod, monkeypatch, value):
    res, _ = frame(mod, monkeypatch,
                   {"headers": {"properties": HDRS, "required": []}},
                   headers=[("X-Obj", value)])
    assert refused(res) == [("HEADERS", INCOMPLETE.format("x-obj"))]


COOKIES = {
    "c-arr": {"type": "array", "explode": False, "items": {}},
    "c-exp": {"type": "array", "items": {}},
    "c-codes": {"type": "array", "explode": False,
                "items": {"type": "string"}},
    "c-obj": {"type": "object", "explode": False},
    "id": {"type": "string"},
}


@pytest.mark.parametrize("cookie,expected", [
    ("c-arr=1,2,x", {"c-arr": [1, 2, "x"]}),
    ("c-codes=007,1", {"c-codes": ["007", "1"]}),
    ("c-exp=1,2,x", {"c-exp": "1,2,x"}),
    ("ID=1; id=2", {"id": "2"}),
    ("c-obj=a,1,b,2", {"c-obj": {"a": "1", "b": "2"}}),
])
def test_cookie_zone_mapping(mod, monkeypatch, cookie, expected):
    res, seen = frame(mod, monkeypatch,
                      {"cookie": {"properties": COOKIES, "required": []}},
                      headers=[("cookie", cookie)])
    assert seen["cookie"] == expected


def test_cookie_pairs_refused(mod, monkeypatch):
    res, _ = frame(mod, monkeypatch,
                   {"cookie": {"properties": COOKIES, "required": []}},
                   headers=[("cookie", "c-obj=R,100,G")])
    assert refused(res) == [("Cookie", INCOMPLETE.format("c-obj"))]


SECRET = "Bearer s3cr3t-token"


def test_refusals_carry_no_header_or_cookie_values(mod, monkeypatch, caplog):
    props = {"x-trace": {"type": "string"},
             "authorization": {"type": "string", "maxLength": 3}}
    with caplog.at_level(logging.ERROR):
        res, _ = frame(mod, monkeypatch,
                       {"headers": {"properties": props,
                                    "required": ["x-trace"]}},
                       headers=[("Authorization", SECRET),
                                ("Cookie", "sid=topsecretcookie")])
        res2, _ = frame(mod, monkeypatch,
                        {"headers": {"properties": props, "required": []}},
                        headers=[("Authorization", SECRET)])
    assert refused(res) == [("HEADERS",
                             'Required parameter "x-trace" is missing')]
    assert refused(res2) == [("HEADERS", 'Parameter "authorization": '
                              '"maxLength" validation failed (expected 3)')]
    text = " ".join(caplog.messages) + str(res) + str(res2)
    assert "s3cr3t" not in text.lower() and "topsecret" not in text


BODY = {"required": True, "content": {
    "application/json": {"schema": {
        "type": "object", "required": ["name"],
        "properties": {"name": {"type": "string"}, "n": INT}}},
    "application/octet-stream": {},
    "application/x-www-form-urlencoded": {"schema": {
        "type": "object", "properties": {"n": INT}}},
    "text/*": {"schema": {"type": "string"}},
}}
OPTIONAL = {"content": {"application/json": {}}}
CT_MSG = ('The request content-type does not match any content in the '
          'schema in path "/p" (BODY)')
REQ_MSG = 'Parameter "required" validation failed in path "/p" (BODY)'


@pytest.mark.parametrize("body_zone,ctype,body,expected", [
    (BODY, "application/json", b'{"name": "rex"}', None),
    (BODY, "Application/JSON; charset=utf-8", b'{"name": "rex"}', None),
    (BODY, "application/json ;q=1", b'{"name": "rex"}', CT_MSG),
    (BODY, None, b'{"name": "rex"}', CT_MSG),
    # no body and none required: nothing to match or validate
    (OPTIONAL, None, b"", None),
    (OPTIONAL, "text/plain", b"", None),
    (OPTIONAL, None, b"x", CT_MSG),
    (BODY, None, b"", CT_MSG),
    (BODY, "application/json", b'{"name": 1, "name": 2}',
     "JSON contains duplicate keys: name"),
    (BODY, "application/json", b'{"x": {"a": 1, "a": 2}, "name": "r"}',
     None),
    (BODY, "application/json", b"", REQ_MSG),
    (BODY, "application/json", b"{}", REQ_MSG),
    (BODY, "application/json", b"[1, 2]", REQ_MSG),
    (OPTIONAL, "application/json", b"", None),
    (BODY, "application/octet-stream", b"\x00\x01", None),
    (BODY, "application/octet-stream", b"", REQ_MSG),
    (BODY, "application/x-www-form-urlencoded", b"n=1&s=abc", None),
    (BODY, "application/x-www-form-urlencoded", b"n=abc",
     'Parameter "n": "type" validation failed (expected "integer")'),
    (BODY, "application/json", b'{"name": 5, "pw": "hunter2"}',
     'Parameter "name": "type" validation failed (expected "string")'),
    (BODY, "application/json", b'"hunter2"',
     "Request body is a JSON string, not an object"),
    # matched by the wildcard; no JSON and no form fields: empty
    (BODY, "text/plain", b"x=1", REQ_MSG),
    ({"content": {}}, None, b"", None),
])
def test_body_zone(mod, monkeypatch, caplog, body_zone, ctype, body,
                   expected):
    headers = [("content-type", ctype)] if ctype else []
    with caplog.at_level(logging.ERROR):
        res, _ = frame(mod, monkeypatch, {"body": body_zone},
                       method="POST", headers=headers, body=body)
    if expected is None:
        assert res == [True]
    else:
        assert refused(res) == [("BODY", expected)]
        assert caplog.messages == ["Request rid blocked in zone BODY: "
                                   + expected]
    assert "hunter2" not in " ".join(caplog.messages)


@pytest.mark.parametrize("z,expected", [
    ("uri", "URL"), ("PATH", "URL"), ("query", "ARGS"), ("Args", "ARGS"),
    ("body", "BODY"), ("headers", "HEADERS"), ("header", "Header"),
    ("cookie", "Cookie"), ("", ""),
])
def test_response_zone_names(mod, z, expected):
    assert mod.api_response_zone(z) == expected


def test_duplicate_key_hook(mod):
    import json
    hook = mod.oa_json_duplicate_key_processing
    assert json.loads('{"a": 1, "a": 2}', object_pairs_hook=hook) == \
        "JSON contains duplicate keys: a"
    assert json.loads('{"x": {"b": 1, "b": 2}, "A": 1, "a": 2}',
                      object_pairs_hook=hook) == {
        "x": "JSON contains duplicate keys: b", "A": 1, "a": 2}


def test_lower_casing_before_validation(mod, monkeypatch):
    seen = []

    class Spy:
        def iter_errors(self, d):
            seen.append(d)
            return iter(())

    monkeypatch.setattr(mod, "oa_validator", lambda sd: (sd, Spy(), None))
    data = {"Name": "ABC", "Tags": ["X", 1], "N": 5}
    assert mod.oa_data_validation("body", data, {}) == [True]
    assert mod.oa_data_validation("args", data, {}) == [True]
    assert seen == [{"name": "abc", "tags": ["x", 1], "n": 5},
                    {"name": "ABC", "tags": ["x", 1], "n": 5}]
    assert data == {"Name": "ABC", "Tags": ["X", 1], "N": 5}
    assert mod.oa_k2lower({"A": 1, "a": 2}) == {"a": 2}
    assert mod.oa_k2lower({"a": 1, "A": 2}) == {"a": 2}


def test_lower_casing_failure_of_a_nested_mapping(mod, caplog):
    with caplog.at_level(logging.ERROR):
        out = mod.oa_k2lower({"X": {1: "a"}, "Y": "B"})
    assert out == {"x": {}, "y": "B"}
    assert caplog.messages == [
        "An error occurred during key lowercase conversation: "
        "'int' object has no attribute 'lower'"]


@pytest.mark.parametrize("sp,p1,p2,expected,logs", [
    ({"a": {"type": ["null", "integer"]}}, None, "A", ("integer", "null"), 0),
    ({"a": {"type": ["integer", "string"]}}, None, "a",
     ("integer", ["integer", "string"]), 0),
    ({"a": {"type": "null"}}, None, "a", ("null", "null"), 0),
    ({"a": {"type": ["null"]}}, None, "a", ("", ""), 1),
    ({"a": {"type": "string"}}, None, "b", ("", ""), 0),
    ({"a": {}}, None, "a", ("", ""), 0),
    ({"o": {"type": "object", "properties": {"m": INT}}}, "O", "M",
     ("integer", "integer"), 0),
    ({}, "o", "m", ("", ""), 1),
])
def test_type_pair(mod, caplog, sp, p1, p2, expected, logs):
    with caplog.at_level(logging.ERROR):
        assert mod.oa_data_sp_type(sp, p1, p2) == expected
    assert len(caplog.messages) == logs


NULLINT = {"type": ["integer", "null"]}


@pytest.mark.parametrize("sp,data,expected", [
    ({"a": NULLINT}, {"a": ""}, {"a": None}),
    ({"a": INT}, {"a": ""}, {"a": ""}),
    ({"b": {"type": "boolean"}}, {"b": "TRUE"}, {"b": True}),
    ({"b": {"type": "boolean"}}, {"b": "yes"}, {"b": "yes"}),
    ({"a": INT}, {"a": "none"}, {"a": "none"}),
    ({"a": NULLINT}, {"a": "1_0"}, {"a": "1_0"}),
    ({"obj": {"type": "object", "properties": {"x": INT}}, "n": INT},
     {"obj": {"x": "1"}, "n": "5"}, {"obj": {"x": 1}, "n": 5}),
])
def test_zone_normalisation(mod, sp, data, expected):
    assert mod.oa_ahc_data_normalization(sp, data) == expected


@pytest.mark.parametrize("sp,data,expected", [
    ({"b": {"type": "boolean"}}, {"b": "true"}, {"b": True}),
    ({"b": {"type": "boolean"}}, {"b": "True"}, {"b": True}),
    ({"a": INT}, {"a": "%31%32"}, {"a": 12}),
    ({"a": INT}, {"a": "0x1"}, {"a": "0x1"}),
    ({"a": {"type": "string"}}, {"a": "%31%32"}, {"a": "%31%32"}),
    # items are read by the item schema
    ({"a": {"type": "array", "items": {"type": "string"}}},
     {"a": ["1", "a"]}, {"a": ["1", "a"]}),
    ({"a": {"type": "array", "items": INT}},
     {"a": ["1", "1_0"]}, {"a": [1, "1_0"]}),
    ({"o": {"type": "object", "properties": {"x": NULLINT}}},
     {"o": {"x": "", "y": "2"}}, {"o": {"x": None, "y": "2"}}),
])
def test_path_normalisation(mod, sp, data, expected):
    assert mod.oa_path_data_normalization(sp, data) == expected


def path_doc(rows):
    paths = {}
    for i, (tp, style, explode) in enumerate(rows):
        schema = {"type": tp} if tp else {"type": "string"}
        if tp == "object":
            schema["properties"] = {"r": INT, "g": INT}
        if tp == "array":
            schema["items"] = INT
        prm = {"name": "pv", "in": "path", "required": True,
               "schema": schema}
        if style:
            prm["style"] = style
        if explode is not None:
            prm["explode"] = explode
        paths["/r%d/{pv}" % i] = {"get": {"parameters": [prm]}}
    return {"openapi": "3.1.0", "info": {"title": "t", "version": "1"},
            "paths": paths}


ROWS = [(None, None, None), (None, "label", None), (None, "matrix", None),
        ("array", None, None), ("array", "label", False),
        ("array", "label", True), ("array", "matrix", False),
        ("array", "matrix", True), ("object", None, False),
        ("object", None, True), ("object", "label", False),
        ("object", "label", True), ("object", "matrix", False),
        ("object", "matrix", True)]
FMT = "pv: incorrect format data"


@pytest.fixture(scope="module")
def styles(tmp_path_factory):
    mp = pytest.MonkeyPatch()
    g = Gen(tmp_path_factory.mktemp("styles"), mp)
    g.write({HOST: path_doc(ROWS)})
    g.run()
    mp.undo()
    return load_app(g.app), kaf.get_md5(HOST, None, None)


@pytest.mark.parametrize("row,value,expected", [
    (0, "AbC", {"pv": "abc"}),
    (1, ".x", {"pv": "x"}), (1, "x", FMT),
    (2, ";PV=5", {"pv": "5"}), (2, ";id=5", FMT),
    (3, "1,2", {"pv": [1, 2]}),
    (4, ".1,2", {"pv": [1, 2]}), (4, "1,2", FMT),
    (5, ".1.2", {"pv": [1, 2]}),
    (6, ";pv=1,2", {"pv": [1, 2]}),
    (7, ";pv=3;pv=4", {"pv": [3, 4]}), (7, "3,4", FMT),
    (8, "r,100,g,200", {"pv": {"r": 100, "g": 200}}),
    (8, "r,100,g", "pv: incorrect format data (incomplete data)"),
    (9, "r=100,g", {"pv": {"r": 100}}),
    (9, "r=1=2", {"pv": {"r": 1}}),
    (10, ".r,1,g,2", {"pv": {"r": 1, "g": 2}}),
    (10, ".r,1,g", "pv: incorrect format data (incomplete data)"),
    (11, ".r=1.g=2", {"pv": {"r": 1, "g": 2}}),
    (12, ";pv=r,1,g,2", {"pv": {"r": 1, "g": 2}}),
    (12, "r,1", FMT),
    (13, ";r=1;g=2", {"pv": {"r": 1, "g": 2}}),
])
def test_path_styles(styles, monkeypatch, row, value, expected):
    app_mod, digest = styles
    seen = validation_spy(app_mod, monkeypatch)
    status, hdrs, body = call(app_mod.app, "GET",
                              "/%s/r%d/%s" % (digest, row, value),
                              [("x-kwaf-oa-request-id", "r-%d" % row)])
    assert hdrs["x-kwaf-oa-request-id"] == "r-%d" % row
    if isinstance(expected, str):
        assert (status, zones(body)) == (422, [("URL", expected)])
        assert seen == []
    else:
        assert seen == [("url", expected)]
        assert status == 200


def test_generic_route_and_framework_refusal(mod):
    status, hdrs, body = call(mod.app, "GET", "/")
    assert (status, body) == (200, b"null")
    assert "x-kwaf-oa-request-id" not in hdrs
    assert hdrs["connection"] == "close"
    status, hdrs, _ = call(mod.app, "POST", "/")
    assert (status, hdrs["connection"]) == (405, "close")
    status, hdrs, _ = call(mod.app, "GET", "/docs")
    assert (status, hdrs["connection"]) == (404, "close")
    for p in ("/openapi.json", "/redoc"):
        assert call(mod.app, "GET", p)[0] == 404


def test_framework_validation_error_reply(mod):
    from fastapi.exceptions import RequestValidationError
    exc = RequestValidationError([{"type": "missing", "loc": ("query", "ID"),
                                   "msg": "Field required", "input": None}])
    resp = asyncio.run(mod.custom_exception_handler(request(), exc))
    assert resp.status_code == 422
    assert resp.headers["x-kwaf-oa-request-id"] == "None"
    import json
    assert zones(resp.body) == [("ARGS", "Field required")]
    resp = asyncio.run(mod.custom_exception_handler(
        request(), RequestValidationError([{"loc": (), "msg": object()}])))
    assert json.loads(resp.body) == {"zones": [{"name": "", "value": ""}]}


WILD = {"content": {
    "*/*": {"schema": {"type": "object", "required": ["any"]}},
    "application/*": {"schema": {"type": "object", "required": ["app"]}},
    "application/json": {"schema": {"type": "object",
                                    "required": ["json"]}},
}}


@pytest.mark.parametrize("ctype,needs", [
    # the exact media type wins wherever it stands
    ("application/json", "json"),
    # among patterns the first in order wins: the full wildcard
    ("application/xml", "any"),
    ("text/plain", "any"),
    # the pattern matches at the start only: capitals in the spelled-out
    # part still match the full wildcard
    ("APPLICATION/xml", "any"),
])
def test_media_type_choice(mod, monkeypatch, ctype, needs):
    res, _ = frame(mod, monkeypatch, {"body": WILD}, method="POST",
                   headers=[("content-type", ctype)], body=b'{"x": 1}')
    assert refused(res) == [("BODY", 'Required parameter "{}" is '
                             'missing'.format(needs))]


def test_array_form_outside_the_four_adds_nothing(mod, monkeypatch):
    # (a deepObject array reads its keys: see test_generator_indexed.py)
    props = {"odd": {"type": "array", "style": "matrix"},
             "n": {"type": "integer"}}
    res, seen = frame(mod, monkeypatch,
                      {"args": {"properties": props, "required": []}},
                      target="/p?odd=1&n=2")
    assert seen["args"] == {"n": 2}
    assert res == [True]


VERDICTS = [
    ("args", {"n": 5}, {"type": "object", "properties": {"n": INT}}),
    ("args", {"n": "x"}, {"type": "object", "properties": {"n": INT}}),
    ("args", {}, {"type": "object", "required": ["n"]}),
    ("headers", {"x-a": "ABC"}, {"type": "object", "properties": {
        "x-a": {"type": "string", "pattern": "^[a-z]+$"}}}),
    ("url", {"id": "ABC"}, {"type": "object", "properties": {
        "id": {"type": "string", "pattern": "^[A-Z]+$", "maxLength": 2}}}),
    ("body", {"Tags": ["A", "B", "A"], "o": {"k": 1}}, {
        "type": "object", "additionalProperties": False, "properties": {
            "tags": {"type": "array", "uniqueItems": True},
            "o": {"type": "object", "properties": {"k": {"type": "string"}}}}}),
    ("body", {"when": "yesterday"}, {"type": "object", "properties": {
        "when": {"type": "string", "format": "date-time"}}}),
    ("body", {"s": "ACTIVE"}, {"type": "object", "properties": {
        "s": {"enum": ["active", "closed"]},
        "k": {"const": "Primary"}}}),
    ("body", {"a": 1}, {"type": "nonsense"}),
    ("body", {"a": 1}, {"anyOf": [{"type": "string"}, {"required": ["b"]}]}),
]


@pytest.mark.parametrize("z,data,schema", VERDICTS)
def test_kept_validators_give_the_verdicts_of_fresh_ones(mod, monkeypatch, z,
                                                         data, schema):
    kept = [mod.oa_data_validation(z, copy.deepcopy(data), schema)
            for _ in range(3)]

    def fresh(sd):
        # what every call did before validators were kept
        try:
            mod.oa_validator_cls.check_schema(sd)
            return (sd, mod.oa_validator_cls(
                sd, format_checker=mod.oas31_format_checker), None)
        except Exception as e:
            return (sd, None, e)

    monkeypatch.setattr(mod, "oa_validator", fresh)
    assert kept == [mod.oa_data_validation(z, copy.deepcopy(data), schema)
                    for _ in range(3)]
