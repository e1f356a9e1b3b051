"""Lists sent as indexed keys (name[0]=, name[]=, name[0][member]=), in
form bodies and in deepObject query parameters, in-process: the cases of
indexed.py through the generated application, the values handed to the
validation, and the reading of keys that do not make one list."""
import tracemalloc
from urllib.parse import parse_qsl

import pytest

import indexed
import kaf
from generator_helpers import (call, generated, load_app,
                               seen_by_validation, zone_check)


@pytest.fixture(scope="module")
def mod(tmp_path_factory):
    g, logs = generated(tmp_path_factory, "indexed", indexed.DOCS)
    assert [l[0] for l in logs] == ["info", "info"]
    return load_app(g.app)


def test_the_encoder_writes_what_a_form_reader_reads():
    text = indexed.encode({"a": [{"b": ["x y", "&"]}, {"c": True}],
                           "m": {"k": None}})
    assert "[" not in text and "%5B" in text
    assert parse_qsl(text, keep_blank_values=True) == [
        ("a[0][b][0]", "x y"), ("a[0][b][1]", "&"), ("a[1][c]", "true"),
        ("m[k]", "")]
    assert indexed.encode({"a": [1, 2]}, arrays="brackets",
                          raw_brackets=True) == "a[]=1&a[]=2"
    assert indexed.encode({"a": [1, 2]}, arrays="repeat") == "a=1&a=2"


@pytest.mark.parametrize("case", indexed.CASES,
                         ids=[c[0] for c in indexed.CASES])
def test_indexed_lists(mod, case):
    _, method, uri, (headers, body), expected = case
    zone_check(mod.app, indexed.HOST, method, uri, headers, body, expected)


@pytest.mark.parametrize("text,expected", [
    # index order, whatever the order of the keys; items read by their own
    # schema
    ("quantities[1]=2&quantities[0]=1&flags[0]=true&flags[1]=false",
     {"quantities": [1, 2], "flags": [True, False]}),
    ("preferred_locales[]=de&preferred_locales[]=12",
     {"preferred_locales": ["de", "12"]}),
    ("items[0][price]=p1&items[1][price]=p2&items[0][quantity]=3"
     "&items[1][tax_rates][0]=t1",
     {"items": [{"price": "p1", "quantity": 3},
                {"price": "p2", "tax_rates": ["t1"]}]}),
    ("line_items[0][price_data][product_data][images][0]=u"
     "&line_items[0][price_data][unit_amount]=20",
     {"line_items": [{"price_data": {"product_data": {"images": ["u"]},
                                     "unit_amount": 20}}]}),
    ("default_tax_rates[0]=123", {"default_tax_rates": ["123"]}),
    ("address[lines][1]=b&address[lines][0]=a&address[city]=Berlin",
     {"address": {"lines": ["a", "b"], "city": "Berlin"}}),
    # the repeated plain key reads as before
    ("quantities=1&quantities=2", {"quantities": [1, 2]}),
])
def test_form_values_handed_to_the_validation(mod, monkeypatch, text,
                                              expected):
    seen = seen_by_validation(mod, monkeypatch, indexed.HOST,
                              indexed.SESSIONS,
                              [("Content-Type", indexed.FORM)],
                              text.encode())
    assert seen["body"] == expected


@pytest.mark.parametrize("query,expected", [
    ("expand[1]=b&expand[0]=a", {"expand": ["a", "b"]}),
    ("expand[]=b&expand[]=a", {"expand": ["b", "a"]}),
    ("expand=b&expand=a", {"expand": ["b", "a"]}),
    # items and members typed by their own schema; key names lower-cased
    ("Subscription_Items[0][Quantity]=2&subscription_items[0][price]=7",
     {"subscription_items": [{"quantity": 2, "price": "7"}]}),
    ("filter[tags][0]=1&filter[name]=x",
     {"filter": {"tags": ["1"], "name": "x"}}),
    ("discounts[0][coupon]=10", {"discounts": [{"coupon": "10"}]}),
    ("discounts=", {"discounts": ""}),
    # a list that may be null: the plain value is read as before
    ("coupons=", {"coupons": None}),
    ("coupons[0]=c1", {"coupons": ["c1"]}),
    # object parameters without lists keep their reading
    ("created[gte]=1&metadata[k]=v",
     {"created": {"gte": 1}, "metadata": {"k": "v"}}),
    ("ids=1&ids=2&tags=a,b", {"ids": [1, 2], "tags": ["a", "b"]}),
])
def test_query_values_handed_to_the_validation(mod, monkeypatch, query,
                                               expected):
    seen = seen_by_validation(mod, monkeypatch, indexed.HOST,
                              "/v1/invoices?" + query)
    assert seen["args"] == expected


ARRAY = {"type": "array", "items": {"type": "string"}}
OBJECTS = {"type": "array", "items": {
    "type": "object", "properties": {"b": {"type": "string"}}}}
EITHER = {"anyOf": [{"type": "object"}, ARRAY]}


def read(ps, v):
    return v


@pytest.mark.parametrize("ps,keys,refused", [
    # a gap; a huge index alone is a gap as well
    (ARRAY, ["a[0]", "a[2]"], "a[2]"),
    (ARRAY, ["a[1]"], "a[1]"),
    (ARRAY, ["a[18446744073709551616]"], "a[18446744073709551616]"),
    # an index given twice, inside an item too
    (ARRAY, ["a[0]", "a[1]", "a[0]"], "a[0]"),
    (OBJECTS, ["a[0][b]", "a[0][b]"], "a[0][b]"),
    # both list forms, or a plain value, in one list
    (ARRAY, ["a[]", "a[0]"], "a[]"),
    (ARRAY, ["a[0]", "a[]"], "a[]"),
    (ARRAY, ["a", "a[0]"], "a"),
    (ARRAY, ["a[0]", "a"], "a"),
    (OBJECTS, ["a[0][b]", "a[0]"], "a[0]"),
    # no index: a leading zero, a sign, blanks, a name
    (ARRAY, ["a[0]", "a[01]"], "a[01]"),
    (ARRAY, ["a[+0]"], "a[+0]"),
    (ARRAY, ["a[ 0]"], "a[ 0]"),
    (ARRAY, ["a[x]"], "a[x]"),
    # members of an item added by name[]: readers differ on the item
    (OBJECTS, ["a[][b]"], "a[][b]"),
    # an unclosed bracket, and keys deeper than any reader takes
    (ARRAY, ["a[0"], "a[0"),
    (ARRAY, ["a" + "[0]" * 33], "a" + "[0]" * 33),
])
def test_keys_that_make_no_list_are_refused(mod, ps, keys, refused):
    with pytest.raises(mod.oa_unread) as e:
        mod.oa_keyed_value(ps, "a", [(k, "v") for k in keys], read)
    assert e.value.args == (refused,)


@pytest.mark.parametrize("ps,keys,expected", [
    (ARRAY, ["a[1]", "a[0]"], ["a[0]", "a[1]"]),
    (ARRAY, ["a[%d]" % i for i in reversed(range(12))],
     ["a[%d]" % i for i in range(12)]),
    # an object or a list: indices make a list, names an object
    (EITHER, ["a[1]", "a[0]"], ["a[0]", "a[1]"]),
    (EITHER, ["a[0]", "a[x]"], {"0": "a[0]", "x": "a[x]"}),
    # an object with a plain value beside its members: the later one holds
    ({"type": "object"}, ["a[x]", "a"], "a"),
    ({"type": "object"}, ["a", "a[x]"], {"x": "a[x]"}),
    # name[] adds an item whatever the schema; the validation judges it
    ({"type": "object"}, ["a[]"], ["a[]"]),
    # as deep as readers go; below what the schema describes, objects
    (ARRAY, ["a" + "[0]" * 3], [{"0": {"0": "a" + "[0]" * 3}}]),
])
def test_keys_read_as_one_value(mod, ps, keys, expected):
    # each key's value is the key itself
    got = mod.oa_keyed_value(ps, "a", [(k, k) for k in keys], read)
    assert got == expected


def test_keys_as_deep_as_readers_go(mod):
    nested = {"type": "array"}
    for _ in range(32):
        nested = {"type": "array", "items": nested}
    got = mod.oa_keyed_value(nested, "a", [("a" + "[0]" * 32, "v")], read)
    for _ in range(32):
        assert type(got) is mod.oa_items and len(got) == 1
        got = got[0]
    assert got == "v"


def test_a_huge_index_builds_no_list(mod):
    tracemalloc.start()
    try:
        with pytest.raises(mod.oa_unread):
            mod.oa_keyed_value(ARRAY, "a", [("a[0]", "v"),
                                            ("a[99999999]", "v")], read)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    # a list of that length alone would take 800 MB
    assert peak < 1 << 20


def test_refusals_name_the_key_in_the_log(mod, caplog):
    digest = kaf.get_md5(indexed.HOST, None, None)
    call(mod.app, "GET", "/%s/v1/invoices?expand[0]=a&expand[0]=secret"
         % digest, [("x-kwaf-oa-request-id", "ix-1")])
    assert caplog.messages[-1] == (
        "Request ix-1 blocked in zone ARGS: expand[0]: incorrect format "
        "data (incomplete data)")
