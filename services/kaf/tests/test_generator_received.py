"""Requests checked as the application receives them, in-process: the cases
of received.py through the generated application, the values handed to
the validation, how a text is read for each type, how often a long list's
items are read, and what keys deep in the brackets cost in memory."""
import itertools
import tracemalloc

import pytest

import kaf
import received
from generator_helpers import (call, generated, load_app,
                               seen_by_validation, zone_check, zones)


@pytest.fixture(scope="module")
def mod(tmp_path_factory):
    g, logs = generated(tmp_path_factory, "received", received.DOCS)
    assert [l[0] for l in logs] == ["info", "info"]
    return load_app(g.app)


@pytest.mark.parametrize("case", received.CASES,
                         ids=[c[0] for c in received.CASES])
def test_received_requests(mod, case):
    _, host, method, uri, (headers, body), expected = case
    zone_check(mod.app, host, method, uri, headers, body, expected)


@pytest.mark.parametrize("host,uri,expected", [
    # lists of any style given with brackets or indices are lists
    (received.HOST, "/v1/search?sizes[]=1&sizes[]=2", {"sizes": [1, 2]}),
    (received.HOST, "/v1/search?sizes[1]=2&sizes[0]=1", {"sizes": [1, 2]}),
    (received.HOST, "/v1/search?codes[0]=a,b", {"codes": ["a,b"]}),
    # texts as sent
    (received.HOST, "/v1/bulk?plain=1&plain=%221%22&plain=0x1",
     {"plain": ["1", '"1"', "0x1"]}),
    (received.HOST, "/v1/search?ids=1&ids=1_0&limit=0x10&active=TRUE",
     {"ids": [1, "1_0"], "limit": "0x10", "active": True}),
    (received.HOST, "/v1/search?codes=1,%2207%22",
     {"codes": ["1", '"07"']}),
    # keys the zone does not name stand under their own names, or as
    # members of a first property that is an object
    (received.SHOP_HOST, "/items?utm_source=news&limit=5",
     {"utm_source": "news", "limit": 5}),
    (received.SHOP_HOST, "/items?utm[a]=1&utm[b]=2",
     {"utm[a]": "1", "utm[b]": "2"}),
    (received.HOST, "/v1/palette?name=x&r=100&g=",
     {"name": "x", "color": {"r": 100, "g": ""}}),
])
def test_query_values_handed_to_the_validation(mod, monkeypatch, host, uri,
                                               expected):
    seen = seen_by_validation(mod, monkeypatch, host, uri)
    assert seen["args"] == expected


@pytest.mark.parametrize("text,expected", [
    ("note=%22x%22&count=5&colors[0]=red&active=false",
     {"note": '"x"', "count": 5, "colors": ["red"], "active": False}),
    ("count=1.0e1&ids=07&ids=-3", {"count": 10.0, "ids": ["07", -3]}),
    # a member no schema reads is not built below its own name
    ("meta[a][b][c]=1&meta[d]=2", {"meta": {"a": {}, "d": 2}}),
])
def test_form_values_handed_to_the_validation(mod, monkeypatch, text,
                                              expected):
    seen = seen_by_validation(mod, monkeypatch, received.HOST,
                              "/v1/optional", *received.form(text))
    assert seen["body"] == expected


def test_unknown_keys_in_any_order(mod, monkeypatch):
    keys = ["utm_source=news", "limit=5", "_=1700000000", "q=abc"]
    answers = set()
    for order in itertools.permutations(keys):
        uri = "/items?" + "&".join(order)
        seen = seen_by_validation(mod, monkeypatch, received.SHOP_HOST, uri)
        answers.add(tuple(sorted(seen["args"].items())))
    assert answers == {(("_", "1700000000"), ("limit", 5), ("q", "abc"),
                        ("utm_source", "news"))}


def test_own_members_hold_over_gathered_keys(mod, monkeypatch):
    # an object first property sent in pairs form keeps its own members
    sp = {"color": {"type": "object", "properties": {
        "r": {"type": "integer"}}}, "n": {"type": "integer"}}
    d = {"color": {"r": "1"}, "n": "2"}
    mod.oa_unknown_keys(sp, d, [("r", "9"), ("x", "3")])
    assert d == {"color": {"r": "1", "x": "3"}, "n": "2"}
    # one that holds no mapping: the keys stand under their own names
    d = {"color": "", "n": "2"}
    mod.oa_unknown_keys(sp, d, [("r", "9")])
    assert d == {"color": "", "n": "2", "r": "9"}


INT = {"type": "integer"}
NUM = {"type": "number"}
BOOL = {"type": "boolean"}
TEXT = {"type": "string"}
NULLINT = {"type": ["integer", "null"]}
SEVERAL = {"type": ["integer", "string"]}


@pytest.mark.parametrize("ps,pair,text,expected", [
    # one type: as JSON writes its values
    (INT, ("integer", "integer"), "12", 12),
    (INT, ("integer", "integer"), "-0", 0),
    (INT, ("integer", "integer"), "0x10", "0x10"),
    (INT, ("integer", "integer"), "1_000", "1_000"),
    (INT, ("integer", "integer"), "+1", "+1"),
    (INT, ("integer", "integer"), " 1", " 1"),
    (INT, ("integer", "integer"), "07", "07"),
    (INT, ("integer", "integer"), "1.", "1."),
    (INT, ("integer", "integer"), "None", "None"),
    (INT, ("integer", "integer"), "9" * 5000, "9" * 5000),
    (NUM, ("number", "number"), "1.5e3", 1500.0),
    (NUM, ("number", "number"), "NaN", "NaN"),
    (NUM, ("number", "number"), "Infinity", "Infinity"),
    (NUM, ("number", "number"), ".5", ".5"),
    (BOOL, ("boolean", "boolean"), "true", True),
    (BOOL, ("boolean", "boolean"), "FALSE", False),
    (BOOL, ("boolean", "boolean"), "yes", "yes"),
    (BOOL, ("boolean", "boolean"), "1", "1"),
    (TEXT, ("string", "string"), '"red"', '"red"'),
    (TEXT, ("string", "string"), "12", "12"),
    # null beside one type
    (NULLINT, ("integer", "null"), "", None),
    (NULLINT, ("integer", "null"), "5", 5),
    (NULLINT, ("integer", "null"), "none", "none"),
    # several types, or none (the items of a list that names no item
    # type): the literal reading, a quoted text left as it came
    (SEVERAL, ("integer", SEVERAL["type"]), "0x10", 16),
    (SEVERAL, ("integer", SEVERAL["type"]), '"x"', '"x"'),
    ({}, ("array", "array"), "1,2", (1, 2)),
    ({}, ("array", "array"), "'a'", "'a'"),
    (None, ("", ""), "5", "5"),
])
def test_text_readings(mod, ps, pair, text, expected):
    got = mod.oa_read(ps, text, *pair)
    assert (type(got), got) == (type(expected), expected)


@pytest.mark.parametrize("ps,text,expected", [
    (TEXT, '"red"', '"red"'),
    (TEXT, "10115", "10115"),
    (INT, "5", 5),
    (INT, "5.0", 5.0),
    (INT, "0x1", "0x1"),
    (INT, "true", "true"),
    (NULLINT, "null", None),
    (NULLINT, "", ""),
    (BOOL, "TRUE", True),
    # several types: the JSON reading the schema accepts, never a JSON
    # string for its text
    (SEVERAL, "5", 5),
    (SEVERAL, '"x"', '"x"'),
    (None, '"x"', '"x"'),
    (None, "[1]", [1]),
])
def test_form_field_readings(mod, ps, text, expected):
    import json
    try:
        p = json.loads(text)
    except ValueError:
        p = mod.oa_no_json
    got = mod.oa_form_value(ps, text, p)
    assert (type(got), got) == (type(expected), expected)


@pytest.mark.parametrize("uri,count", [
    ("/v1/bulk?" + "&".join(["plain=v"] * 4000), 4000),
    ("/v1/search?" + "&".join(["ids=1"] * 2000), 2000),
    ("/v1/search?" + "&".join(["codes=a,b"] + ["ids=1"] * 998), 1000),
], ids=["strings", "integers", "beside-a-comma-list"])
def test_each_list_item_is_read_once(mod, monkeypatch, uri, count):
    reads = []
    real = mod.oa_read

    def counted(*a, **kw):
        reads.append(a[1])
        return real(*a, **kw)

    monkeypatch.setattr(mod, "oa_read", counted)
    digest = kaf.get_md5(received.HOST, None, None)
    status = call(mod.app, "GET", "/" + digest + uri)[0]
    assert status == 200
    assert len(reads) == count


def deep_fields(mod, n, levels):
    return [("meta[k%d]" % i + "[k]" * (levels - 1), "v", mod.oa_no_json)
            for i in range(n)]


def traced_peak(fn):
    tracemalloc.start()
    try:
        fn()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def test_deep_keys_cost_memory_of_their_size(mod):
    # 1 MB of keys 32 levels deep, below an object that takes any members
    items = deep_fields(mod, 10000, 32)
    size = sum(len(k) + len(v) + 2 for k, v, _ in items)
    assert size > 1 << 20
    body = {}
    peak = traced_peak(lambda: body.update(
        mod.oa_form_body(items, received.OPTIONAL_BODY)))
    assert len(body["meta"]) == 10000
    # 31 objects for each key alone would take 70 MB
    assert peak < 10 * size


def test_a_key_too_deep_is_refused_before_any_value_is_built(mod):
    items = deep_fields(mod, 20000, 32) + deep_fields(mod, 1, 33)
    size = sum(len(k) + len(v) + 2 for k, v, _ in items)

    def read():
        with pytest.raises(mod.oa_unread) as e:
            mod.oa_form_body(items, received.OPTIONAL_BODY)
        assert e.value.args == ("meta[k0]" + "[k]" * 32,)

    assert traced_peak(read) < 4 * size


@pytest.mark.parametrize("keys,refused", [
    # what no schema reads is still checked: both list forms, and a plain
    # value beside added items
    (["meta[a][b][]", "meta[a][b][c]"], "meta[a][b][]"),
    (["meta[a][]", "meta[a]"], "meta[a]"),
    (["meta[a][][b]"], "meta[a][][b]"),
])
def test_keys_no_schema_reads_are_checked(mod, keys, refused):
    items = [(k, "v", mod.oa_no_json) for k in keys]
    with pytest.raises(mod.oa_unread) as e:
        mod.oa_form_body(items, received.OPTIONAL_BODY)
    assert e.value.args == (refused,)


def test_members_below_a_schema_that_is_not_plain_are_built(mod):
    # a composition reads members through its branches: all is built
    ps = {"anyOf": [{"type": "object"}, {"type": "string", "enum": [""]}]}
    got = mod.oa_keyed_value(ps, "m", [("m[a][b][c]", "1")],
                             lambda s, v: v, True)
    assert got == {"a": {"b": {"c": "1"}}}
    got = mod.oa_keyed_value({"type": "object"}, "m", [("m[a][b][c]", "1")],
                             lambda s, v: v, True)
    assert got == {"a": {}}


def test_unreadable_form_is_refused_and_logged(mod, caplog):
    digest = kaf.get_md5(received.HOST, None, None)
    status, _, reply = call(
        mod.app, "POST", "/%s/v1/optional" % digest,
        [("content-type", "multipart/form-data"),
         ("x-kwaf-oa-request-id", "rf-1")], b"note=secret-value")
    message = received.UNREADABLE % "/v1/optional"
    assert (status, zones(reply)) == (422, [("BODY", message)])
    assert caplog.messages[-1] == ("Request rf-1 blocked in zone BODY: "
                                   + message)
    assert "secret-value" not in " ".join(caplog.messages)
