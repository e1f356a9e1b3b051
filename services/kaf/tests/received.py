"""Requests checked as the application receives them: forms of more than
1,000 parts and forms the application cannot read, lists given with
brackets or indices in any style and malformed bracket keys, texts whose
quotes, hexadecimal digits or underscores are part of what was sent, long
style-form lists, keys 32 bracket levels deep, and query keys the document
does not name, before and after its first parameter. CASES holds each
request with the reply it must get, valid twins beside the refused ones;
the in-process tests and the gunicorn test both run them."""
import json

from shapes import FORM, multipart

HOST = "received.example"
SHOP_HOST = "shop.received.example"

TAG = {"type": "string", "maxLength": 8}
OPTIONAL_BODY = {
    "type": "object",
    "properties": {
        "tags": {"type": "array", "items": TAG},
        "colors": {"type": "array",
                   "items": {"type": "string", "enum": ["red", "green"]}},
        "ids": {"type": "array", "items": {"type": "integer"}},
        "note": {"type": "string", "maxLength": 12},
        "count": {"type": "integer"},
        "active": {"type": "boolean"},
        "meta": {"type": "object"},
    },
}

DOC = {
    "openapi": "3.0.3",
    "info": {"title": "Received", "version": "1"},
    "paths": {
        "/v1/optional": {"post": {"requestBody": {"content": {
            FORM: {"schema": OPTIONAL_BODY},
            "multipart/form-data": {"schema": OPTIONAL_BODY}}}}},
        "/v1/required": {"post": {"requestBody": {
            "required": True, "content": {
                "multipart/form-data": {"schema": {
                    "type": "object", "required": ["name"],
                    "properties": {"name": TAG, "tags": {
                        "type": "array", "items": TAG}}}}}}}},
        "/v1/search": {"get": {"parameters": [
            {"name": "limit", "in": "query",
             "schema": {"type": "integer", "maximum": 100}},
            {"name": "sizes", "in": "query",
             "schema": {"type": "array", "maxItems": 3,
                        "items": {"type": "integer", "maximum": 10}}},
            {"name": "ids", "in": "query",
             "schema": {"type": "array", "items": {"type": "integer"}}},
            {"name": "codes", "in": "query", "explode": False,
             "schema": {"type": "array", "items": TAG}},
            {"name": "active", "in": "query", "schema": {"type": "boolean"}},
        ]}},
        "/v1/bulk": {"get": {"parameters": [
            {"name": "plain", "in": "query",
             "schema": {"type": "array", "items": {"type": "string"}}},
        ]}},
        "/v1/palette": {"get": {"parameters": [
            {"name": "color", "in": "query", "schema": {
                "type": "object", "additionalProperties": False,
                "properties": {"r": {"type": "integer"},
                               "g": {"type": "integer"}}}},
            {"name": "name", "in": "query", "schema": TAG},
        ]}},
    },
}

# The demo's shop: its first query parameter is the integer limit.
SHOP = {
    "openapi": "3.0.3",
    "info": {"title": "Shop", "version": "1"},
    "paths": {"/items": {"get": {"parameters": [
        {"name": "limit", "in": "query",
         "schema": {"type": "integer", "maximum": 50}},
        {"name": "q", "in": "query", "schema": TAG},
    ]}}},
}

DOCS = {HOST: DOC, SHOP_HOST: SHOP}


def _failed(name, keyword, expected):
    return 'Parameter "%s": "%s" validation failed (expected %s)' % (
        name, keyword, json.dumps(expected)[:200])


def _unread(key):
    return "%s: incorrect format data (incomplete data)" % key


def form(text):
    return [("Content-Type", FORM)], text.encode()


def parts(*fields):
    """A multipart body of (name, text) fields."""
    ctype, body = multipart(*[(k, None, v.encode()) for k, v in fields])
    return [("Content-Type", ctype)], body


def deep(levels, i=0):
    """A form field of the object meta, which takes any members, whose key
    is `levels` brackets deep."""
    return "meta[k%d]" % i + "[k]" * (levels - 1) + "=v"


FILLERS = [("x", "1")] * 1000
UNREADABLE = ('The request body cannot be read as a form in path "%s" '
              '(BODY)')
SIZES = {"type": "integer", "maximum": 10}

# (id, host, method, uri, (headers, body), expected): None for 200, else
# the zone and message of the 422 reply.
CASES = [
    # a form of more than 1,000 parts is read whole
    ("parts-1001-bad-item", HOST, "POST", "/v1/optional",
     parts(*FILLERS + [("tags[0]", "muchtoolong")]),
     ("BODY", _failed("tags/0", "maxLength", 8))),
    ("parts-1000-bad-item", HOST, "POST", "/v1/optional",
     parts(*FILLERS[1:] + [("tags[0]", "muchtoolong")]),
     ("BODY", _failed("tags/0", "maxLength", 8))),
    ("parts-1001-valid", HOST, "POST", "/v1/optional",
     parts(*FILLERS + [("tags[0]", "short")]), None),
    ("parts-1001-required-valid", HOST, "POST", "/v1/required",
     parts(*[("tags", "t")] * 1000 + [("name", "pen")]), None),
    ("parts-1001-required-bad-item", HOST, "POST", "/v1/required",
     parts(*[("tags", "t")] * 1000 + [("name", "pen"),
                                      ("tags", "muchtoolong")]),
     ("BODY", _failed("tags/1000", "maxLength", 8))),
    # a text part larger than 1 MB is read as well
    ("part-over-1mb", HOST, "POST", "/v1/optional",
     parts(("meta[blob]", "x" * (1 << 20) + "y"), ("note", "short")), None),
    # a form the application cannot read is refused as such
    ("multipart-without-boundary", HOST, "POST", "/v1/optional",
     ([("Content-Type", "multipart/form-data")],
      b"--b\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\n"
      b"x\r\n--b--\r\n"), ("BODY", UNREADABLE % "/v1/optional")),
    ("multipart-part-without-name", HOST, "POST", "/v1/optional",
     ([("Content-Type", "multipart/form-data; boundary=b")],
      b"--b\r\nContent-Disposition: form-data\r\n\r\nx\r\n--b--\r\n"),
     ("BODY", UNREADABLE % "/v1/optional")),
    ("multipart-text-before-delimiter", HOST, "POST", "/v1/optional",
     ([("Content-Type", "multipart/form-data; boundary=b")],
      b"hello\r\n--b\r\nContent-Disposition: form-data; name=\"note\""
      b"\r\n\r\nx\r\n--b--\r\n"), ("BODY", UNREADABLE % "/v1/optional")),
    ("multipart-without-boundary-required", HOST, "POST", "/v1/required",
     ([("Content-Type", "multipart/form-data")], b"name=pen"),
     ("BODY", UNREADABLE % "/v1/required")),
    # no body at all is still no body
    ("no-body", HOST, "POST", "/v1/optional", ([], b""), None),

    # style-form query lists given with brackets or indices
    ("query-brackets-item-refused", HOST, "GET", "/v1/search?sizes[]=99",
     ([], b""), ("ARGS", _failed("sizes/0", "maximum", 10))),
    ("query-index-item-refused", HOST, "GET", "/v1/search?sizes[0]=99",
     ([], b""), ("ARGS", _failed("sizes/0", "maximum", 10))),
    ("query-indices-too-many", HOST, "GET",
     "/v1/search?sizes[0]=1&sizes[1]=2&sizes[2]=3&sizes[3]=4", ([], b""),
     ("ARGS", _failed("sizes", "maxItems", 3))),
    ("query-brackets", HOST, "GET", "/v1/search?sizes[]=1&sizes[]=10",
     ([], b""), None),
    ("query-indices", HOST, "GET",
     "/v1/search?sizes%5B1%5D=2&sizes%5B0%5D=1&sizes%5B2%5D=3", ([], b""),
     None),
    ("query-repeated-key", HOST, "GET", "/v1/search?sizes=1&sizes=2",
     ([], b""), None),
    ("query-comma-list-indices", HOST, "GET",
     "/v1/search?codes[0]=a,b&codes[1]=toolongcode", ([], b""),
     ("ARGS", _failed("codes/1", "maxLength", 8))),
    ("query-plain-beside-index-refused", HOST, "GET",
     "/v1/search?sizes=1&sizes[0]=2", ([], b""), ("ARGS", _unread("sizes"))),
    ("query-malformed-key-refused", HOST, "GET", "/v1/search?sizes[0=1",
     ([], b""), ("ARGS", _unread("sizes[0"))),
    # malformed bracket keys of a property in form bodies
    ("form-double-close-refused", HOST, "POST", "/v1/optional",
     form("tags[0]]=muchtoolong"), ("BODY", _unread("tags[0]]"))),
    ("form-text-after-bracket-refused", HOST, "POST", "/v1/optional",
     form("tags[0]x=muchtoolong"), ("BODY", _unread("tags[0]x"))),
    ("form-unclosed-refused", HOST, "POST", "/v1/optional",
     form("tags[0=muchtoolong"), ("BODY", _unread("tags[0"))),
    ("form-integers-double-close-refused", HOST, "POST", "/v1/optional",
     form("ids[0]]=0"), ("BODY", _unread("ids[0]]"))),
    ("form-multipart-malformed-refused", HOST, "POST", "/v1/optional",
     parts(("note", "n"), ("tags[0", "muchtoolong")),
     ("BODY", _unread("tags[0"))),
    ("form-indexed", HOST, "POST", "/v1/optional",
     form("tags[0]=short&ids[0]=0"), None),
    # a key that names no property stays a field of its own
    ("form-unknown-malformed-key", HOST, "POST", "/v1/optional",
     form("other[0=x"), None),

    # texts as sent: quotes are part of a string
    ("form-quoted-enum-refused", HOST, "POST", "/v1/optional",
     form("colors[0]=%22red%22"),
     ("BODY", _failed("colors/0", "enum", ["red", "green"]))),
    ("form-enum", HOST, "POST", "/v1/optional", form("colors[0]=red"), None),
    ("form-quoted-item-refused", HOST, "POST", "/v1/optional",
     form("tags[0]=%2212345678%22"),
     ("BODY", _failed("tags/0", "maxLength", 8))),
    ("form-item-eight", HOST, "POST", "/v1/optional",
     form("tags[0]=12345678"), None),
    ("form-quoted-field-refused", HOST, "POST", "/v1/optional",
     form("note=%22123456789012%22"),
     ("BODY", _failed("note", "maxLength", 12))),
    ("form-field-twelve", HOST, "POST", "/v1/optional",
     form("note=123456789012"), None),
    ("multipart-quoted-field-refused", HOST, "POST", "/v1/optional",
     parts(("note", '"123456789012"')),
     ("BODY", _failed("note", "maxLength", 12))),
    # numbers as JSON writes them, booleans true or false
    ("form-hex-integer-refused", HOST, "POST", "/v1/optional",
     form("count=0x1"), ("BODY", _failed("count", "type", "integer"))),
    ("form-integer", HOST, "POST", "/v1/optional",
     form("count=-12&active=true"), None),
    ("form-boolean-word-refused", HOST, "POST", "/v1/optional",
     form("active=yes"), ("BODY", _failed("active", "type", "boolean"))),
    ("query-hex-item-refused", HOST, "GET", "/v1/search?ids[0]=0x1",
     ([], b""), ("ARGS", _failed("ids/0", "type", "integer"))),
    ("query-underscore-item-refused", HOST, "GET", "/v1/search?ids[0]=1_0",
     ([], b""), ("ARGS", _failed("ids/0", "type", "integer"))),
    ("query-hex-integer-refused", HOST, "GET", "/v1/search?limit=0x1",
     ([], b""), ("ARGS", _failed("limit", "type", "integer"))),
    ("query-underscore-integer-refused", HOST, "GET",
     "/v1/search?limit=1_0", ([], b""),
     ("ARGS", _failed("limit", "type", "integer"))),
    ("query-repeated-hex-item-refused", HOST, "GET",
     "/v1/search?ids=1&ids=0x2", ([], b""),
     ("ARGS", _failed("ids/1", "type", "integer"))),
    ("query-integers", HOST, "GET",
     "/v1/search?ids[0]=1&ids[1]=10&limit=1&active=true", ([], b""), None),
    ("query-boolean-word-refused", HOST, "GET", "/v1/search?active=yes",
     ([], b""), ("ARGS", _failed("active", "type", "boolean"))),
    # a list of strings carries digits as text
    ("query-string-list-digits", HOST, "GET", "/v1/bulk?plain=1", ([], b""),
     None),
    ("query-string-list-zip-codes", HOST, "GET",
     "/v1/bulk?plain=01234&plain=1e5&plain=True", ([], b""), None),
    ("query-comma-list-digits", HOST, "GET", "/v1/search?codes=1,007",
     ([], b""), None),

    # long style-form lists
    ("query-4000-repeated-keys", HOST, "GET",
     "/v1/bulk?" + "&".join(["plain=v"] * 4000), ([], b""), None),
    ("query-4000-repeated-keys-bad-item", HOST, "GET",
     "/v1/search?" + "&".join(["ids=1"] * 3999 + ["ids=x"]), ([], b""),
     ("ARGS", _failed("ids/3999", "type", "integer"))),

    # keys 32 bracket levels deep pass, a 33rd level is refused
    ("deep-keys-32", HOST, "POST", "/v1/optional",
     form("&".join(deep(32, i) for i in range(100))), None),
    ("deep-key-33-refused", HOST, "POST", "/v1/optional",
     form("&".join([deep(32, i) for i in range(1000)] + [deep(33)])),
     ("BODY", _unread(deep(33)[:-2]))),
    ("deep-key-33-first-refused", HOST, "POST", "/v1/optional",
     form("&".join([deep(33)] + [deep(32, i) for i in range(10)])),
     ("BODY", _unread(deep(33)[:-2]))),

    # query keys the document does not name, beside a first parameter that
    # is an integer: answered alike wherever they stand
    ("unknown-before", SHOP_HOST, "GET", "/items?utm_source=news&limit=5",
     ([], b""), None),
    ("unknown-after", SHOP_HOST, "GET", "/items?limit=5&utm_source=news",
     ([], b""), None),
    ("unknown-cache-buster", SHOP_HOST, "GET", "/items?limit=5&_=1700000000",
     ([], b""), None),
    ("unknown-alone", SHOP_HOST, "GET", "/items?utm_source=news", ([], b""),
     None),
    ("unknown-before-bad-limit", SHOP_HOST, "GET",
     "/items?utm_source=news&limit=500", ([], b""),
     ("ARGS", _failed("limit", "maximum", 50))),
    ("unknown-after-bad-limit", SHOP_HOST, "GET",
     "/items?limit=500&utm_source=news", ([], b""),
     ("ARGS", _failed("limit", "maximum", 50))),
    ("unknown-around-bad-text", SHOP_HOST, "GET",
     "/items?a=1&q=muchtoolong&b=2", ([], b""),
     ("ARGS", _failed("q", "maxLength", 8))),
    # beside a first parameter that is an object, as an exploded form
    # object arrives: its members
    ("object-members", HOST, "GET", "/v1/palette?r=100&g=200&name=x",
     ([], b""), None),
    ("object-member-refused", HOST, "GET", "/v1/palette?name=x&r=red",
     ([], b""), ("ARGS", _failed("color/r", "type", "integer"))),
    ("object-other-key-refused", HOST, "GET", "/v1/palette?r=1&utm=x",
     ([], b""), ("ARGS", 'Parameter "color": additional parameter "utm" '
                 'is not allowed')),
]
