"""oa_schemas_processing: the OpenAPI schemas file (base64 documents by host
list) into host schemas keyed by the IDNA-normalised host list."""
import base64
import http.server
import json
import os
import queue
import threading

import pytest

import kaf
from generator_helpers import drain

LOAD = "An error occurred while processing OpenAPI schemas ({}): {}"


def b64(document):
    return base64.b64encode(json.dumps(document).encode()).decode()


def doc(param="x", **extra):
    d = {"openapi": "3.0.3", "paths": {"/a": {"get": {"parameters": [
        {"name": param, "in": "query", "schema": {"type": "string"}}]}}}}
    d.update(extra)
    return d


def host(param="x"):
    return {"/a": {"get": {"args": {"properties": {param: {"type": "string"}},
                                    "required": []}}}}


def run(kaf_dir, data):
    q = queue.SimpleQueue()
    result = kaf.oa_schemas_processing(str(kaf_dir), data, None, q)
    return result, drain(q)


def schemas_file(*entries):
    return json.dumps({"schemas": list(entries)})


@pytest.mark.parametrize("data,failure", [
    ("", "Expecting value: line 1 column 1 (char 0)"),
    ("not json", "Expecting value: line 1 column 1 (char 0)"),
    ("{}", "'schemas'"),
    ('{"schemas": 5}', "'int' object is not iterable"),
])
def test_load_phase_failures(tmp_path, data, failure):
    result, logs = run(tmp_path, data)
    assert result == {}
    assert logs == [("error", "openapi", LOAD.format(data, failure))]
    assert os.listdir(tmp_path) == []


ENTRY = "An error occurred while processing OpenAPI schema for {}: {}"


@pytest.mark.parametrize("bad,named,failure", [
    ({"schema": b64(doc())}, "entry 2", "'schema_name'"),
    ("text", "entry 2", "string indices must be integers"),
    ({"schema_name": "bad.example", "schema": "!!notbase64"}, "bad.example",
     None),
    ({"schema_name": "bad.example", "schema": "bm90IGpzb24="}, "bad.example",
     "Expecting value: line 1 column 1 (char 0)"),
    ({"schema_name": "bad.example", "schema": "/w=="}, "bad.example", None),
])
def test_a_bad_entry_leaves_out_only_itself(tmp_path, bad, named, failure):
    data = schemas_file({"schema_name": "one.example", "schema": b64(doc("a"))},
                        bad,
                        {"schema_name": "two.example", "schema": b64(doc("b"))})
    result, logs = run(tmp_path, data)
    assert result == {"one.example": host("a"), "two.example": host("b")}
    assert len(logs) == 1
    level, cat, msg = logs[0]
    assert (level, cat) == ("error", "openapi")
    if failure is None:
        assert msg.startswith(ENTRY.format(named, ""))
    else:
        assert msg == ENTRY.format(named, failure)
    assert os.listdir(tmp_path) == []


def test_quoted_input_is_cut_to_a_bound(tmp_path):
    data = "x" * (5 << 20)
    result, logs = run(tmp_path, data)
    assert result == {}
    (level, cat, msg), = logs
    assert msg == LOAD.format("x" * 1024 + "... ({} characters)".format(
        len(data)), "Expecting value: line 1 column 1 (char 0)")
    # an entry's name is cut the same way
    name = "n" * 3000 + ".example"
    result, logs = run(tmp_path, schemas_file(
        {"schema_name": name, "schema": "bm90IGpzb24="}))
    (level, cat, msg), = logs
    assert msg.startswith(ENTRY.format("n" * 1024 + "... (3008 characters)",
                                       ""))
    assert len(msg) < 1200


def test_unwritable_write_check_fails_the_input_as_a_whole(tmp_path):
    data = schemas_file({"schema_name": "one", "schema": b64(doc("a"))},
                        {"schema_name": "two", "schema": b64(doc("b"))})
    result, logs = run(tmp_path / "missing", data)
    assert result == {}
    (level, cat, msg), = logs
    assert (level, cat) == ("error", "os")
    assert msg.startswith(ENTRY.format("one", "[Errno 2] No such file"))


@pytest.mark.parametrize("entry", [
    {"schema_name": "a"}, {"schema_name": "a", "schema": None},
    {"schema_name": "a", "schema": ""}])
def test_entries_without_schema_are_passed_over(tmp_path, entry):
    good = {"schema_name": "b", "schema": b64(doc())}
    result, logs = run(tmp_path, schemas_file(entry, good))
    assert (result, logs) == ({"b": host()}, [])
    assert run(tmp_path, '{"schemas": []}') == ({}, [])


def test_missing_name_leaves_out_that_entry_only(tmp_path):
    data = schemas_file({"schema_name": "One.Example", "schema": b64(doc("a"))},
                        {"schema_name": "two.example", "schema": b64(doc("b"))},
                        {"schema": b64(doc("c"))},
                        {"schema_name": "four", "schema": b64(doc("d"))})
    result, logs = run(tmp_path, data)
    assert list(result) == ["two.example", "four", "one.example"]
    assert result["one.example"] == host("a")
    assert result["four"] == host("d")
    assert logs == [("error", "openapi", ENTRY.format("entry 3",
                                                      "'schema_name'"))]


def test_document_without_paths_is_accepted_empty(tmp_path):
    result, logs = run(tmp_path, schemas_file(
        {"schema_name": "a", "schema": b64({"openapi": "3.1.0"})}))
    assert result == {"a": {}}
    assert len(logs) == 1
    assert logs[0][2].startswith(
        "An error occurred while extracting data from OpenAPI schema (")


RECURSIVE = {
    "openapi": "3.0.3",
    "paths": {"/tree": {"post": {"requestBody": {"content": {
        "application/json": {"schema": {"$ref": "#/components/schemas/Node"}}}}}}},
    "components": {"schemas": {"Node": {
        "type": "object",
        "properties": {"kids": {"type": "array",
                                "items": {"$ref": "#/components/schemas/Node"}},
                       "parent": {"$ref": "#/components/schemas/Node"}}}}},
}


def node_depth(schema):
    """How many nested levels of "kids" items a written Node schema checks
    before a level that accepts any value."""
    n = 0
    while schema:
        assert schema["type"] == "object"
        assert schema["properties"]["parent"] in ({}, schema["properties"][
            "kids"]["items"]) or schema["properties"]["parent"]["type"]
        n += 1
        schema = schema["properties"]["kids"]["items"]
    return n


def test_recursive_schema_is_kept_with_its_cycles_cut(tmp_path):
    # a write-check file left over from an earlier run is replaced and removed
    (tmp_path / "schema.tmp").write_text("left over")
    data = schemas_file({"schema_name": "tree.example", "schema": b64(RECURSIVE)},
                        {"schema_name": "b", "schema": b64(doc())})
    result, logs = run(tmp_path, data)
    assert list(result) == ["tree.example", "b"]
    assert result["b"] == host()
    body = result["tree.example"]["/tree"]["post"]["body"]
    node = body["content"]["application/json"]["schema"]
    # the component occurs three times on any route; deeper, any value
    assert node_depth(node) == 3
    assert node["properties"]["parent"]["properties"]["parent"][
        "properties"]["parent"] == {}
    assert logs == [("warn", "openapi",
                     "OpenAPI schema for tree.example is recursive: its "
                     "references are followed 3 levels deep and accept any "
                     "value deeper (#/components/schemas/Node)")]
    assert os.listdir(tmp_path) == []


def test_mutually_recursive_and_heavily_shared_schemas_stay_bounded(tmp_path):
    # A refers to B and B to A, and every level of the chain L0..L20 refers
    # to the next one twice: written out whole, 2**20 copies.
    schemas = {"A": {"type": "object", "properties": {
                   "b": {"$ref": "#/components/schemas/B"}}},
               "B": {"type": "object", "properties": {
                   "a": {"$ref": "#/components/schemas/A"}}}}
    for i in range(20):
        nxt = {"$ref": "#/components/schemas/L%d" % (i + 1)}
        schemas["L%d" % i] = {"type": "object",
                              "properties": {"x": nxt, "y": dict(nxt)}}
    schemas["L20"] = {"type": "string"}
    d = {"openapi": "3.1.0", "components": {"schemas": schemas},
         "paths": {"/ab": {"post": {"requestBody": {"content": {
                       "application/json": {"schema": {
                           "$ref": "#/components/schemas/A"}}}}}},
                   "/l": {"post": {"requestBody": {"content": {
                       "application/json": {"schema": {
                           "$ref": "#/components/schemas/L0"}}}}}}}}
    result, logs = run(tmp_path, schemas_file(
        {"schema_name": "big.example", "schema": b64(d)}))
    ab = result["big.example"]["/ab"]["post"]["body"]["content"][
        "application/json"]["schema"]
    assert ab["properties"]["b"]["properties"]["a"]["type"] == "object"
    (level, cat, msg), = logs
    assert (level, cat) == ("warn", "openapi")
    assert msg.startswith("OpenAPI schema for big.example is too large to "
                          "write out whole: references met after 250000 "
                          "objects accept any value (")
    assert "#/components/schemas/A" in msg
    assert len(json.dumps(result)) < 64 << 20


def test_same_name_twice_keeps_the_later(tmp_path):
    result, logs = run(tmp_path, schemas_file(
        {"schema_name": "a", "schema": b64(doc("first"))},
        {"schema_name": "a", "schema": b64(doc("second"))}))
    assert (result, logs) == ({"a": host("second")}, [])


def test_keys_normalised(tmp_path):
    result, logs = run(tmp_path, schemas_file(
        {"schema_name": "Shop.Example", "schema": b64(doc("a"))},
        {"schema_name": "plain.example", "schema": b64(doc("b"))},
        {"schema_name": "пример.рф, www.пример.рф", "schema": b64(doc("c"))},
        # normalises onto a key present in normal form: it replaces it there
        {"schema_name": "PLAIN.example", "schema": b64(doc("d"))}))
    assert logs == []
    assert list(result) == ["plain.example", "shop.example",
                            "xn--e1afmkfd.xn--p1ai, www.xn--e1afmkfd.xn--p1ai"]
    assert result["plain.example"] == host("d")
    assert result["shop.example"] == host("a")


class _Recorder(http.server.BaseHTTPRequestHandler):
    seen = []

    def do_GET(self):
        self.seen.append(self.path)
        body = json.dumps({"Pet": {"type": "object"}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


@pytest.fixture
def web():
    _Recorder.seen = []
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), _Recorder)
    t = threading.Thread(target=srv.serve_forever, daemon=True)
    t.start()
    yield "http://127.0.0.1:%d" % srv.server_address[1]
    srv.shutdown()
    srv.server_close()


def test_references_outside_the_document_are_refused(tmp_path, web):
    outside = tmp_path / "outside.json"
    outside.write_text(json.dumps({"Pet": {"type": "object",
                                           "secret": "from a file"}}))
    refs = [web + "/pet.json#/Pet", "file://%s#/Pet" % outside,
            "outside.json#/Pet", "//127.0.0.1:1/x.json"]
    kaf_dir = tmp_path / "kaf"
    kaf_dir.mkdir()
    for i, ref in enumerate(refs):
        # in a parameter schema: the parameter is left out
        d1 = doc("p", components={})
        d1["paths"]["/a"]["get"]["parameters"].append(
            {"name": "q", "in": "query", "schema": {"$ref": ref}})
        # inside a list of the body schema: the write check rejects the entry
        d2 = {"openapi": "3.1.0", "paths": {"/b": {"post": {"requestBody": {
            "content": {"application/json": {"schema": {
                "allOf": [{"$ref": ref}]}}}}}}}}
        result, logs = run(kaf_dir, schemas_file(
            {"schema_name": "one", "schema": b64(d1)},
            {"schema_name": "two", "schema": b64(d2)}))
        assert result == {"one": host("p")}, ref
        assert any(l[2].startswith("An error occurred while processing "
                                   "parameter ") and "refused" in l[2]
                   for l in logs), logs
        os_lines = [l for l in logs if l[1] == "os"]
        assert len(os_lines) == 1
        assert os_lines[0][2].startswith(
            "An error occurred while processing OpenAPI schema for two: ")
        assert "reference outside the document refused" in os_lines[0][2]
        assert "from a file" not in json.dumps(logs)
    assert _Recorder.seen == []
    assert os.listdir(kaf_dir) == []


def test_reference_inside_the_document_resolves(tmp_path):
    d = doc("p", components={"schemas": {"S": {"type": "integer",
                                               "description": "d"}}})
    d["paths"]["/a"]["get"]["parameters"].append(
        {"name": "Q", "in": "header", "schema": {"$ref": "#/components/schemas/S"}})
    result, logs = run(tmp_path, schemas_file({"schema_name": "h", "schema": b64(d)}))
    assert logs == []
    assert json.loads(json.dumps(result)) == {"h": {"/a": {"get": {
        "args": {"properties": {"p": {"type": "string"}}, "required": []},
        "headers": {"properties": {"q": {"type": "integer"}}, "required": []}}}}}


def test_accepted_schemas_are_plain_json_data(tmp_path):
    d = {"openapi": "3.0.3",
         "paths": {"/pets": {"post": {"requestBody": {"content": {
             "application/json": {"schema": {"$ref": "#/components/schemas/Pet"}}},
             "required": True}}}},
         "components": {"schemas": {"Pet": {
             "type": "object", "required": ["Name"],
             "properties": {"Name": {"type": "string", "nullable": True},
                            "tags": {"$ref": "#/components/schemas/Tags"}}},
             "Tags": {"type": "array", "items": {"type": "string"}}}}}
    result, logs = run(tmp_path, schemas_file({"schema_name": "a", "schema": b64(d)}))
    assert logs == []
    # the plain encoder (no reference resolution) writes it as it is
    assert json.dumps(result) == json.dumps({"a": {"/pets": {"post": {"body": {
        "content": {"application/json": {"schema": {
            "type": "object", "required": ["name"],
            "properties": {"name": {"type": ["string", "null"]},
                           "tags": {"type": "array",
                                    "items": {"type": "string"}}}}}},
        "required": True}}}}})


def test_a_reference_chain_thousands_deep_costs_only_its_entry(tmp_path):
    # Walked by recursion, 30000 levels would overrun the thread's stack and
    # take the daemon down with them.
    n = 30000
    chain = {"S%d" % i: {"type": "object", "properties": {
        "n": {"$ref": "#/components/schemas/S%d" % (i + 1)}}}
        for i in range(n)}
    chain["S%d" % n] = {"type": "string"}
    deep = {"openapi": "3.1.0", "components": {"schemas": chain},
            "paths": {"/a": {"post": {"requestBody": {"content": {
                "application/json": {"schema": {
                    "$ref": "#/components/schemas/S0"}}}}}}}}
    result, logs = run(tmp_path, schemas_file(
        {"schema_name": "deep.example", "schema": b64(deep)},
        {"schema_name": "b", "schema": b64(doc())}))
    assert result == {"b": host()}
    assert logs[-1] == ("error", "os", ENTRY.format(
        "deep.example", "maximum recursion depth exceeded"))
    assert os.listdir(tmp_path) == []
