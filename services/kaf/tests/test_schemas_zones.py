"""oa_schema_processing: per-path, per-method zone schemas of one OpenAPI
document, with the pet-store documents (3.0 and 3.1) as fixtures."""
import json
import queue

import jsonref
import pytest

import kaf
from generator_helpers import drain


def as_json(v):
    # reference nodes written through, as the schema file writer does
    return json.loads(json.dumps(v, default=lambda o: o.__subject__))


def process(document, name="pets.example", loaded=False):
    q = queue.SimpleQueue()
    d = document if loaded else jsonref.loads(json.dumps(document))
    result = kaf.oa_schema_processing(name, d, None, q)
    return result, drain(q)


# -- pet-store documents, written from the published examples -------------

PETSTORE_30 = {
    "openapi": "3.0.0",
    "info": {"version": "1.0.0", "title": "Swagger Petstore",
             "license": {"name": "MIT"}},
    "servers": [{"url": "http://petstore.swagger.io/v1"}],
    "paths": {
        "/pets/{petId}": {
            "get": {
                "summary": "Info for a specific pet",
                "operationId": "showPetById",
                "tags": ["pets"],
                "parameters": [{
                    "name": "petId", "in": "path", "required": True,
                    "description": "The id of the pet to retrieve",
                    "schema": {"type": "string"}}],
                "responses": {
                    "200": {"description": "Expected response to a valid request",
                            "content": {"application/json": {"schema": {
                                "$ref": "#/components/schemas/Pet"}}}},
                    "default": {"description": "unexpected error",
                                "content": {"application/json": {"schema": {
                                    "$ref": "#/components/schemas/Error"}}}}}}},
        "/pets": {
            "get": {
                "summary": "List all pets",
                "operationId": "listPets",
                "tags": ["pets"],
                "parameters": [{
                    "name": "limit", "in": "query",
                    "description": "How many items to return at one time (max 100)",
                    "required": False,
                    "schema": {"type": "integer", "maximum": 100,
                               "format": "int32"}}],
                "responses": {
                    "200": {"description": "A paged array of pets",
                            "headers": {"x-next": {
                                "description": "A link to the next page of responses",
                                "schema": {"type": "string"}}},
                            "content": {"application/json": {"schema": {
                                "$ref": "#/components/schemas/Pets"}}}}}},
            "post": {
                "summary": "Create a pet",
                "operationId": "createPets",
                "tags": ["pets"],
                "requestBody": {
                    "content": {"application/json": {"schema": {
                        "$ref": "#/components/schemas/Pet"}}},
                    "required": True},
                "responses": {"201": {"description": "Null response"}}}},
    },
    "components": {"schemas": {
        "Pet": {"type": "object", "required": ["id", "name"],
                "properties": {"id": {"type": "integer", "format": "int64"},
                               "name": {"type": "string"},
                               "tag": {"type": "string"}}},
        "Pets": {"type": "array", "maxItems": 100,
                 "items": {"$ref": "#/components/schemas/Pet"}},
        "Error": {"type": "object", "required": ["code", "message"],
                  "properties": {"code": {"type": "integer", "format": "int32"},
                                 "message": {"type": "string"}}}}},
}

PETSTORE_30_HOST = {
    "/pets": {
        "get": {"args": {"properties": {"limit": {
            "type": "integer", "maximum": 100, "format": "int32"}},
            "required": []}},
        "post": {"body": {
            "content": {"application/json": {"schema": {
                "type": "object", "required": ["id", "name"],
                "properties": {"id": {"type": "integer", "format": "int64"},
                               "name": {"type": "string"},
                               "tag": {"type": "string"}}}}},
            "required": True}}},
    "/pets/{petId}": {
        "get": {"url": {"properties": {"petid": {"type": "string"}},
                        "required": ["petid"]}}},
}

# The expanded pet store in its 3.1 form (type lists, numeric
# exclusiveMinimum), with path-level parameters.
PETSTORE_31 = {
    "openapi": "3.1.0",
    "info": {"version": "1.0.0", "title": "Swagger Petstore",
             "license": {"name": "MIT", "identifier": "MIT"}},
    "paths": {
        "/pets": {
            "get": {
                "description": "Returns all pets from the system that the user has access to",
                "operationId": "findPets",
                "parameters": [
                    {"name": "tags", "in": "query",
                     "description": "tags to filter by", "required": False,
                     "style": "form",
                     "schema": {"type": "array", "items": {"type": "string"}}},
                    {"name": "limit", "in": "query",
                     "description": "maximum number of results to return",
                     "required": False,
                     "schema": {"type": "integer", "format": "int32",
                                "exclusiveMinimum": 0, "maximum": 100}}],
                "responses": {"200": {"description": "pet response"}}},
            "post": {
                "description": "Creates a new pet in the store. Duplicates are allowed",
                "operationId": "addPet",
                "requestBody": {
                    "description": "Pet to add to the store",
                    "required": True,
                    "content": {"application/json": {"schema": {
                        "$ref": "#/components/schemas/NewPet"}}}},
                "responses": {"200": {"description": "pet response"}}}},
        "/pets/{id}": {
            "parameters": [{"name": "id", "in": "path",
                            "description": "ID of pet", "required": True,
                            "schema": {"type": "integer", "format": "int64"}}],
            "get": {"operationId": "find pet by id",
                    "responses": {"200": {"description": "pet response"}}},
            "delete": {"operationId": "deletePet",
                       "responses": {"204": {"description": "pet deleted"}}}},
    },
    "components": {"schemas": {
        "Pet": {"allOf": [{"$ref": "#/components/schemas/NewPet"},
                          {"type": "object", "required": ["id"],
                           "properties": {"id": {"type": "integer",
                                                 "format": "int64"}}}]},
        "NewPet": {"type": "object", "required": ["name"],
                   "properties": {"name": {"type": "string"},
                                  "tag": {"type": ["string", "null"]}}}}},
}

PET_ID = {"url": {"properties": {"id": {"type": "integer", "format": "int64"}},
                  "required": ["id"]}}
PETSTORE_31_HOST = {
    "/pets": {
        "get": {"args": {"properties": {
            "tags": {"type": "array", "items": {"type": "string"},
                     "style": "form"},
            # kept keywords stay in front of the re-added lower-case names
            "limit": {"exclusiveMinimum": 0, "type": "integer",
                      "format": "int32", "maximum": 100}},
            "required": []}},
        "post": {"body": {
            "required": True,
            "content": {"application/json": {"schema": {
                "type": "object", "required": ["name"],
                "properties": {"name": {"type": "string"},
                               "tag": {"type": ["string", "null"]}}}}}}}},
    "/pets/{id}": {"get": PET_ID, "delete": PET_ID},
}


@pytest.mark.parametrize("document,expected", [
    (PETSTORE_30, PETSTORE_30_HOST), (PETSTORE_31, PETSTORE_31_HOST)],
    ids=["3.0", "3.1"])
def test_pet_store(tmp_path, document, expected):
    fixture = tmp_path / "petstore.json"
    fixture.write_text(json.dumps(document, indent=2))
    d = jsonref.loads(fixture.read_text())
    result, logs = process(d, loaded=True)
    assert logs == []
    # same content and same order, down to the members
    assert json.dumps(as_json(result)) == json.dumps(expected)
    # the document's own paths keep their order
    assert list(d["paths"]) == list(document["paths"])


# -- edge cases ------------------------------------------------------------

def op_doc(path_item, paths=None):
    return {"openapi": "3.0.3",
            "paths": paths if paths is not None else {"/p": path_item},
            "components": {"parameters": {
                "Q": {"name": "q", "in": "query", "schema": {"type": "string"}}}}}


S = {"type": "string"}
P = {"properties": {}, "required": []}


def zone(props, required=()):
    return {"properties": props, "required": list(required)}


ZONE_CASES = [
    ("operation parameter overrides path one, keeps its place",
     {"parameters": [{"name": "Limit", "in": "query", "schema": {"type": "integer"}},
                     {"name": "a", "in": "query", "schema": S}],
      "get": {"parameters": [{"name": "LIMIT", "in": "query", "required": True,
                              "schema": {"type": "number"}}]}},
     {"get": {"args": zone({"limit": {"type": "number"}, "a": S}, ["limit"])}}),
    ("one name in two locations",
     {"get": {"parameters": [{"name": "X-Id", "in": "query", "schema": S},
                             {"name": "X-Id", "in": "header", "schema": S}]}},
     {"get": {"args": zone({"x-id": S}), "headers": zone({"x-id": S})}}),
    ("required false and read-only required are not required",
     {"get": {"parameters": [
         {"name": "a", "in": "query", "required": False, "schema": S},
         {"name": "b", "in": "query", "required": True,
          "schema": {"type": "string", "readOnly": True}},
         {"name": "c", "in": "cookie", "required": True, "schema": S}]}},
     {"get": {"args": zone({"a": S, "b": {"readOnly": True, "type": "string"}}),
              "cookie": zone({"c": S}, ["c"])}}),
    ("$ref parameter left out",
     {"get": {"parameters": [{"$ref": "#/components/parameters/Q"},
                             {"name": "r", "in": "query", "schema": S}]}},
     {"get": {"args": zone({"r": S})}}),
    ("required path parameter",
     {"get": {"parameters": [{"name": "Id", "in": "path", "required": True,
                              "schema": S}]}},
     {"get": {"url": zone({"id": S}, ["id"])}}),
    ("only a request body",
     {"put": {"requestBody": {"description": "d", "content": {
         "Application/JSON": {"schema": {"type": "object", "nullable": True}}}}}},
     {"put": {"body": {"content": {"application/json": {"schema": {
         "type": ["object", "null"]}}}}}}),
    ("method names differing in case: the later one remains",
     {"get": {"parameters": [{"name": "a", "in": "query", "schema": S}]},
      "GET": {"parameters": [{"name": "b", "in": "query", "schema": S}]},
      "Fetch": {"parameters": [{"name": "c", "in": "query", "schema": S}]}},
     {"get": {"args": zone({"b": S})}}),
    ("locations compared exactly; content instead of schema left out",
     {"get": {"parameters": [
         {"name": "a", "in": "Query", "schema": S},
         {"name": "b", "in": "query", "content": {"application/json": {}}},
         {"name": "c", "in": "body", "schema": S}]}},
     {}),
    ("style and explode carried, description dropped",
     {"post": {"parameters": [{"name": "ids", "in": "query", "style": "form",
                               "explode": False, "description": "d",
                               "schema": {"type": "array", "description": "x",
                                          "items": S}}]}},
     {"post": {"args": zone({"ids": {"type": "array", "items": S,
                                     "style": "form", "explode": False}})}}),
]


@pytest.mark.parametrize("case,item,expected", ZONE_CASES,
                         ids=[c[0] for c in ZONE_CASES])
def test_zones(case, item, expected):
    result, logs = process(op_doc(item))
    assert logs == []
    assert json.dumps(as_json(result)) == json.dumps(
        {"/p": expected} if expected else {})


def test_operation_without_zones_gives_no_path():
    result, logs = process(op_doc(None, paths={
        "/a": {"get": {"responses": {}}},
        "/b": {"get": {"parameters": [{"name": "x", "in": "query", "schema": S}]},
               "post": {"summary": "nothing"}}}))
    assert logs == []
    assert list(result) == ["/b"] and list(result["/b"]) == ["get"]


def test_paths_in_code_point_order():
    paths = {p: {"get": {"parameters": [{"name": "x", "in": "query",
                                         "schema": S}]}}
             for p in ["/pets/{id}", "/pets/_all", "/Pets", "/pets/mine",
                       "/pets/-x", "/pets/.x", "/pets/9"]}
    result, _ = process(op_doc(None, paths=paths))
    assert list(result) == ["/Pets", "/pets/-x", "/pets/.x", "/pets/9",
                            "/pets/_all", "/pets/mine", "/pets/{id}"]


def test_null_request_body_logs_and_has_no_body():
    result, logs = process(op_doc({"post": {"requestBody": None}}))
    assert result == {}
    assert logs == [("error", "openapi",
                     "An error occurred while processing OpenAPI schema "
                     "(requestBody): not an object: null (null)")]


def test_document_without_paths():
    result, logs = process({"openapi": "3.0.0", "info": {"title": "t"}})
    assert result == {}
    assert len(logs) == 1
    assert logs[0] == ("error", "openapi",
                       "An error occurred while extracting data from OpenAPI "
                       "schema ({\"openapi\": \"3.0.0\", \"info\": "
                       "{\"title\": \"t\"}}): 'paths'")


def test_bad_parameter_is_logged_and_skipped():
    result, logs = process(op_doc({"get": {"parameters": [
        {"name": 7, "in": "query", "description": "d", "schema": S},
        {"name": "ok", "in": "query", "schema": S}]}}))
    assert json.dumps(as_json(result)) == json.dumps(
        {"/p": {"get": {"args": zone({"ok": S})}}})
    assert len(logs) == 1
    assert logs[0][:2] == ("error", "openapi")
    # the copy as it stood: "in" and "description" already removed
    assert logs[0][2].startswith(
        "An error occurred while processing parameter "
        "{\"name\": 7, \"schema\": {\"type\": \"string\"}} in OpenAPI schema: ")


def test_path_item_not_an_object_stops_with_what_was_done():
    result, logs = process(op_doc(None, paths={
        "/a": {"get": {"parameters": [{"name": "x", "in": "query", "schema": S}]}},
        "/b": ["not", "a", "path", "item"],
        "/c": {"get": {"parameters": [{"name": "y", "in": "query", "schema": S}]}}}))
    assert list(result) == ["/a", "/b"] and result["/b"] == {}
    assert len(logs) == 1
    assert logs[0][2].startswith(
        "An error occurred while extracting data from OpenAPI schema (")


def test_parameters_are_copied_request_body_changed_in_place():
    d = jsonref.loads(json.dumps(op_doc({"post": {
        "parameters": [{"name": "A", "in": "query",
                        "schema": {"type": "string", "nullable": True}}],
        "requestBody": {"content": {"application/json": {"schema": {
            "$ref": "#/components/schemas/B"}}}}}})
        | {"components": {"schemas": {"B": {"type": "object",
                                            "description": "b"}}}}))
    result, logs = process(d, loaded=True)
    assert logs == []
    param = d["paths"]["/p"]["post"]["parameters"][0]
    assert param == {"name": "A", "in": "query",
                     "schema": {"type": "string", "nullable": True}}
    assert d["components"]["schemas"]["B"] == {"type": "object"}
