"""A small OpenAPI document with the request shapes that real API documents
use and that the generated application must let through: identifiers whose
pattern is written in capitals, optional form bodies on GET and DELETE,
a self-referencing component, multipart file parts, repeated parts of an
array property and nested (deepObject) form fields. CASES holds requests
with the reply each must get; the in-process tests and the gunicorn test
both run them."""
import json

HOST = "shapes.example"
TREE_HOST = "tree.example"

HEX = "0123456789abcdefABCDEF0123456789"
ACCOUNT = "AC" + HEX
CALL = "CA" + HEX.upper()

FORM = "application/x-www-form-urlencoded"

NODE = {"$ref": "#/components/schemas/Node"}

DOC = {
    "openapi": "3.0.3",
    "info": {"title": "Shapes", "version": "1"},
    "paths": {
        "/accounts/{AccountSid}": {"get": {"parameters": [
            {"name": "AccountSid", "in": "path", "required": True,
             "schema": {"type": "string", "pattern": "^AC[0-9a-fA-F]{32}$"}},
            {"name": "Status", "in": "query",
             "schema": {"type": "string", "enum": ["ACTIVE", "CLOSED"]}},
            {"name": "Code", "in": "query",
             "schema": {"type": "string", "pattern": "^[A-Z]{2}$"}},
        ]}},
        "/calls": {"post": {"requestBody": {"required": True, "content": {
            "application/json": {"schema": {
                "type": "object", "required": ["To"],
                "properties": {
                    "To": {"type": "string",
                           "pattern": "^\\+[1-9][0-9]{6,14}$"},
                    "CallSid": {"type": "string",
                                "pattern": "^CA[0-9a-fA-F]{32}$"},
                    "Mode": {"type": "string", "enum": ["VOICE", "SMS"]},
                    "Kind": {"const": "PRIMARY"}}}}}}}},
        "/charges": {
            "get": {"requestBody": {"content": {FORM: {"schema": {
                "type": "object",
                "properties": {"expand": {"type": "array",
                                          "items": {"type": "string"}}}}}}}},
            "delete": {"requestBody": {"content": {FORM: {"schema": {
                "type": "object"}}}}},
            "post": {"requestBody": {"required": True, "content": {FORM: {
                "schema": {
                    "type": "object", "additionalProperties": False,
                    "required": ["amount"],
                    "properties": {
                        "amount": {"type": "integer"},
                        "metadata": {"type": "object", "properties": {
                            "order": {"type": "string", "maxLength": 8}}},
                        "address": {"type": "object", "properties": {
                            "city": {"type": "string"},
                            "country": {"type": "string",
                                        "pattern": "^[A-Z]{2}$"},
                            "geo": {"type": "object", "properties": {
                                "lat": {"type": "number"}}}}}}}}}}},
        },
        "/files": {"post": {"requestBody": {"required": True, "content": {
            "multipart/form-data": {"schema": {
                "type": "object", "required": ["file"],
                "properties": {
                    "file": {"type": "string", "format": "binary",
                             "maxLength": 16},
                    "tags": {"type": "array",
                             "items": {"type": "string", "maxLength": 5}},
                    "note": {"type": "string"}}}}}}}},
    },
}

# A host whose one operation takes a self-referencing component.
TREE_DOC = {
    "openapi": "3.0.3",
    "info": {"title": "Tree", "version": "1"},
    "paths": {"/tree": {"post": {"requestBody": {"content": {
        "application/json": {"schema": NODE}}}}}},
    "components": {"schemas": {"Node": {
        "type": "object",
        "properties": {"name": {"type": "string", "maxLength": 5},
                       "children": {"type": "array", "items": NODE}}}}},
}

DOCS = {HOST: DOC, TREE_HOST: TREE_DOC}

BOUNDARY = "kafshapesboundary"


def multipart(*parts):
    """(content-type, body) of a multipart/form-data body; a part is
    (name, file name or None, bytes)."""
    out = b""
    for name, fname, data in parts:
        disp = 'form-data; name="%s"' % name
        if fname is not None:
            disp += '; filename="%s"' % fname
        out += ("--%s\r\nContent-Disposition: %s\r\n" % (BOUNDARY, disp)
                ).encode()
        if fname is not None:
            out += b"Content-Type: application/octet-stream\r\n"
        out += b"\r\n" + data + b"\r\n"
    out += ("--%s--\r\n" % BOUNDARY).encode()
    return "multipart/form-data; boundary=" + BOUNDARY, out


def js(doc):
    return [("Content-Type", "application/json")], json.dumps(doc).encode()


def form(text):
    return [("Content-Type", FORM)], text.encode()


def files(*parts):
    ctype, body = multipart(*parts)
    return [("Content-Type", ctype)], body


def tree(depth, long_at):
    """A Node nested `depth` levels; the node at level `long_at` has a name
    longer than the schema allows."""
    node = {}
    for level in reversed(range(depth)):
        node = dict({"name": "toolong" if level == long_at else "n%d" % level},
                    **({"children": [node]} if node else {}))
    return node


def _pattern(name, p):
    return 'Parameter "%s": "pattern" validation failed (expected %s)' % (
        name, json.dumps(p))


CT = ('The request content-type does not match any content in the schema '
      'in path "/charges" (BODY)')

# (id, host, method, uri, (headers, body), expected): None for 200, else
# the zone and message of the 422 reply.
CASES = [
    ("pattern-in-capitals", HOST, "GET", "/accounts/" + ACCOUNT, ([], b""),
     None),
    ("pattern-refused", HOST, "GET", "/accounts/CA" + HEX, ([], b""),
     ("URL", _pattern("accountsid", "^AC[0-9a-fA-F]{32}$"))),
    ("query-enum-in-capitals", HOST, "GET",
     "/accounts/%s?Status=ACTIVE&Code=FR" % ACCOUNT, ([], b""), None),
    ("query-enum-refused", HOST, "GET", "/accounts/%s?Status=OPEN" % ACCOUNT,
     ([], b""), ("ARGS", 'Parameter "status": "enum" validation failed '
                 '(expected ["active", "closed"])')),
    # a query value is not lower-cased: its pattern keeps its case
    ("query-pattern-keeps-case", HOST, "GET", "/accounts/%s?Code=fr" % ACCOUNT,
     ([], b""), ("ARGS", _pattern("code", "^[A-Z]{2}$"))),
    ("body-pattern-enum-const", HOST, "POST", "/calls",
     js({"To": "+15551234567", "CallSid": CALL, "Mode": "VOICE",
         "Kind": "PRIMARY"}), None),
    ("body-pattern-refused", HOST, "POST", "/calls",
     js({"To": "+15551234567", "CallSid": "XX" + HEX}),
     ("BODY", _pattern("callsid", "^CA[0-9a-fA-F]{32}$"))),
    ("body-const-refused", HOST, "POST", "/calls",
     js({"To": "+15551234567", "Kind": "SECONDARY"}),
     ("BODY", 'Parameter "kind": "const" validation failed '
      '(expected "PRIMARY")')),
    ("optional-body-absent-get", HOST, "GET", "/charges", ([], b""), None),
    ("optional-body-absent-delete", HOST, "DELETE", "/charges", ([], b""),
     None),
    ("optional-body-repeated-field", HOST, "GET", "/charges",
     form("expand=customer&expand=invoice"), None),
    ("required-body-absent", HOST, "POST", "/charges", ([], b""),
     ("BODY", CT)),
    ("nested-form-fields", HOST, "POST", "/charges",
     form("amount=2000&metadata[order]=A12&address[city]=Paris"
          "&address[country]=FR&address[geo][lat]=48.85"), None),
    ("nested-form-field-refused", HOST, "POST", "/charges",
     form("amount=2000&metadata[order]=A123456789"),
     ("BODY", 'Parameter "metadata/order": "maxLength" validation failed '
      '(expected 8)')),
    ("nested-form-field-unknown", HOST, "POST", "/charges",
     form("amount=2000&shipping[city]=Paris"),
     ("BODY", 'Additional parameter "shipping[city]" is not allowed')),
    ("file-part-and-repeated-parts", HOST, "POST", "/files",
     files(("file", "a.bin", b"\x00\xffPNG\r\n"), ("tags", None, b"red"),
           ("tags", None, b"blue"), ("note", None, b"hello")), None),
    ("one-part-of-an-array", HOST, "POST", "/files",
     files(("file", "a.bin", b"x"), ("tags", None, b"red")), None),
    ("file-part-too-long", HOST, "POST", "/files",
     files(("file", "a.bin", b"0123456789abcdefX")),
     ("BODY", 'Parameter "file": "maxLength" validation failed '
      '(expected 16)')),
    ("repeated-part-refused", HOST, "POST", "/files",
     files(("file", "a.bin", b"x"), ("tags", None, b"red"),
           ("tags", None, b"purple")),
     ("BODY", 'Parameter "tags/1": "maxLength" validation failed '
      '(expected 5)')),
    ("file-part-missing", HOST, "POST", "/files", files(("note", None, b"hi")),
     ("BODY", 'Required parameter "file" is missing')),
    ("recursive-valid", TREE_HOST, "POST", "/tree", js(tree(3, None)), None),
    ("recursive-refused-inside-the-cut", TREE_HOST, "POST", "/tree",
     js(tree(3, 2)),
     ("BODY", 'Parameter "children/0/children/0/name": "maxLength" '
      'validation failed (expected 5)')),
    # below the third level the component accepts any value
    ("recursive-beyond-the-cut", TREE_HOST, "POST", "/tree",
     js(tree(5, 3)), None),
]
