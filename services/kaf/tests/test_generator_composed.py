"""Values whose schema is a composition (anyOf, oneOf, allOf), in-process:
the cases of composed.py through the generated application, the zone
schemas they are checked against, and the readings of a text through the
branches."""
import pytest

import composed
import kaf
from generator_helpers import (call, generated, load_app,
                               seen_by_validation, zone_check)


@pytest.fixture(scope="module")
def gen(tmp_path_factory):
    return generated(tmp_path_factory, "composed", composed.DOCS)


@pytest.fixture(scope="module")
def mod(gen):
    return load_app(gen[0].app)


def test_the_document_is_kept_whole(gen):
    g, logs = gen
    assert [l[0] for l in logs] == ["info", "info"]
    ops = g.schemas_json()[kaf.get_md5(composed.HOST, None, None)][
        "/v1/customers"]
    args = ops["get"]["args"]["properties"]
    # branches are schemas like any other: 3.0 "nullable" is a "null" type
    # there too, descriptions are gone, enum texts lower-cased; the
    # composition keywords keep their case
    assert args["ending"] == {"anyOf": composed.ENDING_STORED}
    assert args["status"] == {"oneOf": composed.STATUS_STORED}
    assert args["created"] == dict(composed.CREATED, style="deepObject",
                                   explode=True)
    body = ops["post"]["body"]["content"][
        "application/x-www-form-urlencoded"]["schema"]["properties"]
    address = composed.DOC["components"]["schemas"]["address"]
    assert body["address"] == {"anyOf": [address, composed.UNSET]}
    assert body["shipping"]["allOf"][0] == address


@pytest.mark.parametrize("case", composed.CASES,
                         ids=[c[0] for c in composed.CASES])
def test_composed_values(mod, case):
    _, method, uri, (headers, body), expected = case
    zone_check(mod.app, composed.HOST, method, uri, headers, body, expected)


@pytest.mark.parametrize("query,expected", [
    ("created=5", {"created": 5}),
    ("created[GTE]=1&created[lte]=2", {"created": {"gte": 1, "lte": 2}}),
    # the plain value and the members of one parameter: the later one holds,
    # as for any repeated key of the zone
    ("created[gte]=1&created=5", {"created": 5}),
    ("created=5&created[gte]=1", {"created": {"gte": 1}}),
    ("window[start]=1&window[end]=2", {"window": {"start": 1, "end": 2}}),
    ("status=7&page=2", {"status": 7, "page": 2}),
    ("status=all", {"status": "all"}),
    ("ending=", {"ending": None}),
    # no reading is accepted: what the first converting branch made of it
    ("page=0", {"page": 0}),
    ("created=abc", {"created": "abc"}),
])
def test_query_values_handed_to_the_validation(mod, monkeypatch, query,
                                               expected):
    seen = seen_by_validation(mod, monkeypatch, composed.HOST,
                              "/v1/customers?" + query)
    assert seen["args"] == expected


@pytest.mark.parametrize("text,expected", [
    ("address[city]=Berlin&address[postal_code]=10115",
     {"address": {"city": "Berlin", "postal_code": "10115"}}),
    ("metadata[n]=5&balance=5&invoice_settings[days]=30",
     {"metadata": {"n": "5"}, "balance": 5,
      "invoice_settings": {"days": 30}}),
    ("shipping[phone]=0123&shipping[name]=null",
     {"shipping": {"phone": "0123", "name": "null"}}),
    # an integer only as JSON writes one; an undescribed field takes its
    # JSON reading
    ("balance=true&extra=7", {"balance": "true", "extra": 7}),
])
def test_form_fields_read_by_their_place(mod, monkeypatch, text, expected):
    seen = seen_by_validation(
        mod, monkeypatch, composed.HOST, "/v1/customers",
        [("Content-Type", "application/x-www-form-urlencoded")],
        text.encode())
    assert seen["body"] == expected


INT = {"type": "integer"}
ANY_OBJ_INT = {"anyOf": [{"type": "object"}, INT]}


@pytest.mark.parametrize("schema,text,cap,expected", [
    (ANY_OBJ_INT, "5", False, 5),
    (ANY_OBJ_INT, "abc", False, "abc"),
    # a string branch that does not take the text leaves it to the next
    ({"anyOf": [{"type": "string", "enum": [""]}, INT]}, "5", False, 5),
    ({"anyOf": [{"type": "string", "enum": [""]}, INT]}, "", False, ""),
    # both branches take it: the first in order
    ({"oneOf": [{"type": "string"}, {"type": "number"}]}, "1.5", False,
     "1.5"),
    ({"oneOf": [{"type": "boolean"}, INT]}, "true", True, True),
    ({"oneOf": [{"type": "boolean"}, INT]}, "true", False, "true"),
    ({"anyOf": [{"type": ["integer", "null"]}, {"type": "object"}]}, "",
     False, None),
    ({"allOf": [{"minimum": 5}, INT]}, "7", False, 7),
    ({"allOf": [{"minimum": 5}, INT]}, "3", False, 3),
    # a composition inside a branch is read through as well
    ({"anyOf": [{"type": "object"}, {"oneOf": [INT, {"type": "array"}]}]},
     "[1, 2]", False, [1, 2]),
    ({"anyOf": []}, "5", False, "5"),
])
def test_composed_text_readings(mod, schema, text, cap, expected):
    got = mod.oa_composed_value(schema, text, cap)
    assert (type(got), got) == (type(expected), expected)


@pytest.mark.parametrize("sp,p1,p2,expected", [
    ({"c": {"anyOf": [{"type": "object", "properties": {"gte": INT}},
                      INT]}}, "C", "GTE", ("integer", "integer")),
    # allOf of objects: the union; the first definition of a name holds
    ({"c": {"allOf": [{"properties": {"a": INT}},
                      {"properties": {"a": {"type": "string"},
                                      "b": {"type": "boolean"}}}]}},
     "c", "a", ("integer", "integer")),
    ({"c": {"allOf": [{"properties": {"a": INT}},
                      {"properties": {"b": {"type": "boolean"}}}]}},
     "c", "b", ("boolean", "boolean")),
    ({"c": {"anyOf": [INT, {"type": "string"}]}}, "c", "x", ("", "")),
])
def test_member_types_through_branches(mod, sp, p1, p2, expected):
    assert mod.oa_data_sp_type(sp, p1, p2) == expected


def test_headers_and_path_read_compositions_too(mod):
    sp = {"x-limit": ANY_OBJ_INT, "x-name": {"type": "string"}}
    assert mod.oa_ahc_data_normalization(
        sp, {"x-limit": "5", "x-name": "5"}) == {"x-limit": 5, "x-name": "5"}
    assert mod.oa_path_data_normalization(
        {"id": ANY_OBJ_INT}, {"id": "%31%32"}) == {"id": 12}
    # a text reading keeps the form in which it arrived
    assert mod.oa_path_data_normalization(
        {"id": {"anyOf": [{"type": "string"}, INT]}},
        {"id": "%61"}) == {"id": "%61"}


def test_validators_of_branch_readings_are_kept(mod, monkeypatch):
    built = []
    real = mod.oa_validator_cls.check_schema
    monkeypatch.setattr(mod.oa_validator_cls, "check_schema",
                        lambda sd: built.append(id(sd)) or real(sd))
    mod.oa_validators.clear()
    digest = kaf.get_md5(composed.HOST, None, None)
    for _ in range(3):
        for case in composed.CASES:
            _, method, uri, (headers, body), expected = case
            status = call(mod.app, method, "/" + digest + uri, headers,
                          body)[0]
            assert status == (200 if expected is None else 422)
    assert len(built) == len(set(built)) == len(mod.oa_validators)


def test_a_reading_that_cannot_be_checked_is_not_taken(mod, monkeypatch):
    class Broken:
        def is_valid(self, x):
            raise RecursionError("too deep")

    monkeypatch.setattr(mod, "oa_validator", lambda sd: (sd, Broken(), None))
    # the readings of today, for the zone's validation to judge
    assert mod.oa_form_value({"type": ["string", "integer"]}, "5", 5) == 5
    assert mod.oa_composed_value(ANY_OBJ_INT, "5") == 5
    assert mod.oa_composed_value(ANY_OBJ_INT, "abc") == "abc"
