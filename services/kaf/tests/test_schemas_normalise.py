"""oa_migration and oa_k2lower: OpenAPI 3.0 -> 3.1 migration and key
lower-casing of document trees, plain and with jsonref reference nodes."""
import copy
import json
import queue

import jsonref
import pytest

import kaf
from generator_helpers import drain

DEPTH = ("An error occurred while processing OpenAPI schema for {} ({}): "
         "recursion depth exceeded ({})")


def migrate(data, lvl=1, name="site"):
    q = queue.SimpleQueue()
    out = kaf.oa_migration(lvl, name, data, None, q)
    return out, drain(q)


def lower(data):
    q = queue.SimpleQueue()
    out = kaf.oa_k2lower(data, None, q)
    return out, drain(q)


MIGRATIONS = [
    ("nullable string",
     {"type": "string", "nullable": True, "description": "d"},
     {"type": ["string", "null"]}),
    ("nullable without type", {"nullable": True}, {}),
    ("nullable false", {"type": "integer", "nullable": False},
     {"type": "integer"}),
    # a type list gains "null" inside the list, never a nested list
    ("type already a list", {"type": ["string", "integer"], "nullable": True},
     {"type": ["string", "integer", "null"]}),
    ("type list holding null", {"type": ["string", "null"], "nullable": True},
     {"type": ["string", "null"]}),
    ("read-only property leaves required",
     {"required": ["id", "name"],
      "properties": {"id": {"readOnly": True}, "name": {"type": "string"}}},
     {"required": ["name"],
      "properties": {"id": {"readOnly": True}, "name": {"type": "string"}}}),
    ("required without properties", {"required": ["a", "b"]},
     {"required": ["a", "b"]}),
    # branches of a composition are schemas a value is read through
    ("allOf branches migrated",
     {"allOf": [{"type": "string", "nullable": True}], "description": "x"},
     {"allOf": [{"type": ["string", "null"]}]}),
    ("anyOf and oneOf branches migrated",
     {"anyOf": [{"type": "integer", "nullable": True, "description": "d"},
                "text"],
      "oneOf": [{"required": ["id"], "properties": {"id": {"readOnly": True}},
                 "anyOf": [{"type": "object", "nullable": True}]}]},
     {"anyOf": [{"type": ["integer", "null"]}, "text"],
      "oneOf": [{"required": [], "properties": {"id": {"readOnly": True}},
                 "anyOf": [{"type": ["object", "null"]}]}]}),
    # other lists are values, not schemas
    ("other lists are not entered",
     {"enum": [{"nullable": True}], "example": [{"description": "x"}]},
     {"enum": [{"nullable": True}], "example": [{"description": "x"}]}),
    ("nested objects", {"items": {"type": "number", "nullable": 1,
                                  "description": "n"}},
     {"items": {"type": ["number", "null"]}}),
    # property names are not keywords: a property called "description",
    # "nullable" or "type" stays, its schema is migrated
    ("property names kept",
     {"type": "object",
      "properties": {"description": {"type": "string", "nullable": True},
                     "type": {"type": "string"},
                     "nullable": {"type": "boolean", "description": "x"}}},
     {"type": "object",
      "properties": {"description": {"type": ["string", "null"]},
                     "type": {"type": "string"},
                     "nullable": {"type": "boolean"}}}),
    ("scalar", "text", "text"),
    ("list", [{"nullable": True}], [{"nullable": True}]),
]


@pytest.mark.parametrize("case,data,expected", MIGRATIONS,
                         ids=[c[0] for c in MIGRATIONS])
def test_migration(case, data, expected):
    out, logs = migrate(data)
    assert out is data
    assert out == expected
    assert logs == []


def chain(depth):
    top = node = {"type": "string", "nullable": True}
    for _ in range(depth - 1):
        node["next"] = {"type": "string", "nullable": True}
        node = node["next"]
    return top


def test_depth_limit_stops_at_level_51_and_logs_once():
    data = chain(60)
    out, logs = migrate(data, name="shop.example")
    node = out
    for lvl in range(1, 51):
        assert node["type"] == ["string", "null"], lvl
        assert "nullable" not in node
        node = node["next"]
    # level 51 and below are left as they are
    expected_51 = chain(10)
    assert node == expected_51
    assert len(logs) == 1
    level, cat, msg = logs[0]
    assert (level, cat) == ("error", "openapi")
    assert msg.startswith("An error occurred while processing OpenAPI schema "
                          "for shop.example (")
    assert msg.endswith("): recursion depth exceeded (51)")


def test_level_above_limit_returns_data_untouched():
    data = {"type": "string", "nullable": True}
    out, logs = migrate(data, lvl=51, name="n")
    assert out is data and data == {"type": "string", "nullable": True}
    assert logs == [("error", "openapi",
                     DEPTH.format("n", '{"type": "string", "nullable": true}',
                                  51))]


def test_failure_keeps_changes_made_before_it():
    data = {"type": "string", "nullable": True, "description": "kept",
            "required": ["a"], "properties": ["not", "an", "object"]}
    out, logs = migrate(data)
    assert out is data
    # nullable was walked before the failure; the removals are not made
    assert data["type"] == ["string", "null"]
    assert data["nullable"] is True and data["description"] == "kept"
    assert len(logs) == 1
    assert logs[0][:2] == ("error", "openapi")
    assert logs[0][2].startswith("An error occurred in oa_migration: ")


def doc(tree):
    return jsonref.loads(json.dumps(tree))


def test_shared_component_is_migrated_once():
    d = doc({"a": {"$ref": "#/c/S"}, "b": {"$ref": "#/c/S"},
             "c": {"S": {"type": "string", "nullable": True,
                         "description": "d"}}})
    migrate(d["a"])
    assert d["c"]["S"] == {"type": ["string", "null"]}
    out, logs = migrate(d["b"])
    assert out is d["b"]
    assert dict(d["b"]) == {"type": ["string", "null"]} and logs == []


RECURSIVE = {
    "openapi": "3.0.3",
    "components": {"schemas": {
        "Node": {"type": "object", "description": "tree node",
                 "properties": {"Name": {"type": "string", "nullable": True},
                                "Children": {"type": "array",
                                             "items": {"$ref": "#/components/schemas/Node"}},
                                "Parent": {"$ref": "#/components/schemas/Node"}}}}},
    "top": {"$ref": "#/components/schemas/Node"},
}


def test_recursive_schema_is_migrated_whole_without_a_message():
    # The walk that is inside the cycle finishes it: nothing is cut, so
    # nothing is reported.
    d = doc(RECURSIVE)
    out, logs = migrate(d["top"], name="tree")
    assert out is d["top"]
    node = d["components"]["schemas"]["Node"]
    assert "description" not in node
    assert node["properties"]["Name"] == {"type": ["string", "null"]}
    assert node["properties"]["Children"]["items"]["properties"] is \
        node["properties"]
    assert logs == []


def test_recursive_schema_is_lower_cased_whole_without_a_message():
    d = doc(RECURSIVE)
    out, logs = lower(d["top"])
    node = d["components"]["schemas"]["Node"]
    assert list(node["properties"]) == ["name", "children", "parent"]
    assert list(node["properties"]["parent"]["properties"]) == [
        "name", "children", "parent"]
    assert logs == []


def test_branches_through_references_shared_and_recursive():
    # a component used as a branch in two places and a component that is a
    # branch of itself: each migrated once, the cycle without a message
    d = doc({"a": {"anyOf": [{"$ref": "#/c/A"}, {"enum": [""]}]},
             "b": {"allOf": [{"$ref": "#/c/A"}]},
             "c": {"A": {"type": "object", "nullable": True,
                         "properties": {"next": {"$ref": "#/c/R"}}},
                   "R": {"oneOf": [{"$ref": "#/c/R"},
                                   {"type": "integer", "nullable": True}]}}})
    out, logs = migrate(d["a"])
    assert logs == []
    assert d["c"]["A"]["type"] == ["object", "null"]
    assert d["c"]["R"]["oneOf"][1] == {"type": ["integer", "null"]}
    assert migrate(d["b"])[1] == []
    assert dict(d["b"]["allOf"][0]) == d["c"]["A"]


def diamond(levels):
    # every level refers to the next one twice: 2**levels routes through a
    # document of a few hundred bytes
    schemas = {}
    for i in range(levels):
        nxt = {"$ref": "#/s/L%d" % (i + 1)}
        schemas["L%d" % i] = {"type": "object", "nullable": True,
                              "properties": {"A": nxt, "B": dict(nxt)}}
    schemas["L%d" % levels] = {"type": "string", "nullable": True}
    return doc({"s": schemas, "top": {"$ref": "#/s/L0"}})


def test_shared_references_do_not_multiply_the_work():
    # Without bounding, 2**24 routes: the test would run for many minutes.
    d = diamond(24)
    out, logs = migrate(d["top"])
    assert logs == []
    assert d["s"]["L23"]["type"] == ["object", "null"]
    assert d["s"]["L24"] == {"type": ["string", "null"]}
    out, logs = lower(d["top"])
    assert logs == []
    assert list(d["s"]["L3"]["properties"]) == ["a", "b"]


def test_outside_reference_fails_in_the_catch_all():
    d = jsonref.loads(json.dumps({"s": {"$ref": "http://127.0.0.1:9/x.json"}}),
                      loader=lambda uri: (_ for _ in ()).throw(
                          ValueError("refused " + uri)))
    out, logs = migrate(d["s"])
    assert out is d["s"]
    assert len(logs) == 1
    assert logs[0][2].startswith("An error occurred in oa_migration: ")
    assert "refused http://127.0.0.1:9/x.json" in logs[0][2]


K2LOWER = [
    ("kept names first, then lower-cased ones in order",
     {"Title": "Keep Value", "Enum": ["A", "b"], "maxLength": 3,
      "AdditionalProperties": False},
     [("maxLength", 3), ("title", "Keep Value"), ("enum", ["a", "b"]),
      ("additionalproperties", False)]),
    ("list items",
     {"Examples": [["X", "Y"], 5, None, {"Key": "Val"}]},
     [("examples", [["X", "Y"], 5, None, {"key": "Val"}])]),
    ("later name wins", {"Type": "a", "TYPE": "b"}, [("type", "b")]),
    ("JSON Schema 2020-12 and OpenAPI 3.1 keywords keep their case",
     {"exclusiveMinimum": 0, "exclusiveMaximum": 9, "minProperties": 1,
      "maxProperties": 2, "patternProperties": {"^X": {"Type": "string"}},
      "prefixItems": [{"Type": "integer"}], "unevaluatedProperties": False,
      "propertyNames": {"maxLength": 4}, "dependentRequired": {"a": ["b"]},
      "minContains": 1, "contentMediaType": "text/plain",
      "discriminator": {"propertyName": "kind"}},
     [("exclusiveMinimum", 0), ("exclusiveMaximum", 9), ("minProperties", 1),
      ("maxProperties", 2), ("patternProperties", {"^x": {"type": "string"}}),
      ("prefixItems", [{"type": "integer"}]),
      ("unevaluatedProperties", False), ("propertyNames", {"maxLength": 4}),
      ("dependentRequired", {"a": ["b"]}), ("minContains", 1),
      ("contentMediaType", "text/plain"),
      ("discriminator", {"propertyName": "kind"})]),
    # names in a properties map are request data names, lower-cased even when
    # they look like keywords
    ("property names all lower-cased",
     {"properties": {"contentType": {"Type": "string"},
                     "readOnly": {"readOnly": True}},
      "required": ["contentType"]},
     [("properties", {"contenttype": {"type": "string"},
                      "readonly": {"readOnly": True}}),
      ("required", ["contenttype"])]),
]


@pytest.mark.parametrize("case,data,expected", K2LOWER,
                         ids=[c[0] for c in K2LOWER])
def test_k2lower(case, data, expected):
    out, logs = lower(data)
    assert out is data
    assert list(out.items()) == expected
    assert logs == []


@pytest.mark.parametrize("value", ["Text", 5, None, True, ["A", "B"]])
def test_k2lower_leaves_non_objects(value):
    before = copy.deepcopy(value)
    out, logs = lower(value)
    assert out is value and value == before and logs == []


def test_k2lower_through_reference_nodes_changes_the_target():
    d = doc({"a": {"$ref": "#/c"}, "c": {"Format": "Email"}})
    out, logs = lower(d["a"])
    assert out is d["a"]
    assert d["c"] == {"format": "Email"} and logs == []


def test_lower_casing_a_chain_thousands_deep_ends_with_its_message():
    n = 30000
    d = doc({"c": {"S%d" % i: {"Next": {"$ref": "#/c/S%d" % (i + 1)}}
                   for i in range(n)}, "top": {"$ref": "#/c/S0"}})
    out, logs = lower(d["top"])
    assert out is d["top"]
    # lower-cased from the top for as deep as the interpreter recurses
    assert "next" in d["c"]["S0"] and "next" in d["c"]["S100"]
    (level, cat, msg), = logs
    assert (level, cat) == ("error", "openapi")
    assert msg.startswith("An error occurred in oa_k2lower: maximum "
                          "recursion depth exceeded")
