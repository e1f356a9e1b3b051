"""A small billing API in the shape of large public documents whose values
are compositions: nested form objects that the empty string unsets
(anyOf of an object and the enum [""]), range filters that take an object
or an integer, oneOf of an object and a date, allOf of objects read as
their union, allOf and oneOf of scalars, and an OpenAPI 3.0 "nullable"
inside a branch. Beside them stand plain parameters and fields whose
answers must not change. CASES holds requests with the reply each must
get; the in-process tests and the gunicorn test both run them."""
import json

from shapes import form, js

HOST = "billing.example"

INT = {"type": "integer"}
TEXT = {"type": "string", "maxLength": 5000}
UNSET = {"type": "string", "enum": [""]}
ADDRESS = {"$ref": "#/components/schemas/address"}


def deep(name, schema, **extra):
    return dict({"name": name, "in": "query", "style": "deepObject",
                 "explode": True, "schema": schema}, **extra)


def query(name, schema):
    return {"name": name, "in": "query", "schema": schema}


CREATED = {"anyOf": [
    {"type": "object", "title": "range_query_specs",
     "properties": {"gt": INT, "gte": INT, "lt": INT, "lte": INT}},
    INT]}
SINCE = {"oneOf": [
    {"type": "object", "additionalProperties": False,
     "properties": {"gte": INT, "lte": INT}},
    {"type": "string", "format": "date"}]}
WINDOW = {"allOf": [{"type": "object", "properties": {"start": INT}},
                    {"type": "object", "properties": {"end": INT},
                     "required": ["end"]}]}
PAGE = {"allOf": [INT, {"minimum": 1}]}
STATUS = {"oneOf": [{"type": "string", "enum": ["ALL"]},
                    {"type": "integer", "minimum": 0}]}
ENDING = {"anyOf": [{"type": "integer", "nullable": True,
                     "description": "unset by the empty value"},
                    {"type": "string", "enum": ["never"]}]}
INCLUDE = {"oneOf": [{"type": "string", "maxLength": 8},
                     {"type": "array", "items": {"type": "string"}}]}

DOC = {
    "openapi": "3.0.0",
    "info": {"title": "Billing", "version": "1"},
    "paths": {"/v1/customers": {
        "get": {"parameters": [
            deep("created", CREATED),
            deep("since", SINCE),
            deep("window", WINDOW),
            query("page", PAGE),
            query("status", STATUS),
            query("ending", ENDING),
            query("include", INCLUDE),
            query("email", {"type": "string", "maxLength": 12}),
            query("limit", {"type": "integer", "maximum": 100}),
        ]},
        "post": {"requestBody": {"content": {
            "application/x-www-form-urlencoded": {
                "encoding": {k: {"style": "deepObject", "explode": True}
                             for k in ("address", "metadata", "shipping",
                                       "tax", "invoice_settings")},
                "schema": {
                    "type": "object", "additionalProperties": False,
                    "properties": {
                        "address": {"anyOf": [ADDRESS, UNSET]},
                        "metadata": {"anyOf": [
                            {"type": "object",
                             "additionalProperties": {"type": "string"}},
                            UNSET]},
                        "shipping": {"allOf": [
                            ADDRESS,
                            {"type": "object", "required": ["name"],
                             "properties": {"name": TEXT,
                                            "phone": TEXT}}]},
                        "tax": {"oneOf": [
                            {"type": "object", "additionalProperties": False,
                             "properties": {"ip_address": {
                                 "type": "string", "format": "ipv4"}}},
                            UNSET]},
                        "invoice_settings": {"type": "object", "properties": {
                            "footer": TEXT, "days": INT}},
                        "balance": INT,
                        "description": TEXT}}},
            "application/json": {"schema": {
                "type": "object",
                "properties": {"metadata": {"anyOf": [
                    {"type": "object",
                     "additionalProperties": {"type": "string"}},
                    UNSET]}}}}}}},
    }},
    "components": {"schemas": {"address": {
        "type": "object", "title": "optional_fields_address",
        "properties": {"city": TEXT, "country": {"type": "string",
                                                 "maxLength": 2},
                       "line1": TEXT, "postal_code": TEXT}}}},
}

DOCS = {HOST: DOC}


def _failed(name, keyword, expected):
    return 'Parameter "%s": "%s" validation failed (expected %s)' % (
        name, keyword, json.dumps(expected)[:200])


# the compositions as stored: enum texts lower-cased, a 3.0 "nullable" a
# "null" type, descriptions gone
STATUS_STORED = [{"type": "string", "enum": ["all"]},
                 {"type": "integer", "minimum": 0}]
ENDING_STORED = [{"type": ["integer", "null"]},
                 {"type": "string", "enum": ["never"]}]
# camel-case keywords keep their place, the others follow them
METADATA = [{"additionalProperties": {"type": "string"}, "type": "object"},
            UNSET]

# (id, method, uri, (headers, body), expected): None for 200, else the
# zone and message of the 422 reply.
CASES = [
    # anyOf of a range object and an integer, deepObject in the query
    ("anyof-query-scalar", "GET", "/v1/customers?created=5", ([], b""), None),
    ("anyof-query-members", "GET",
     "/v1/customers?created[gte]=1&created[LT]=9", ([], b""), None),
    ("anyof-query-scalar-refused", "GET", "/v1/customers?created=abc",
     ([], b""), ("ARGS", _failed("created", "anyOf", CREATED["anyOf"]))),
    ("anyof-query-member-refused", "GET", "/v1/customers?created[gte]=x",
     ([], b""), ("ARGS", _failed("created/gte", "type", "integer"))),
    # oneOf of an object without other members and a date
    ("oneof-query-members", "GET", "/v1/customers?since[gte]=1&since[lte]=2",
     ([], b""), None),
    ("oneof-query-scalar", "GET", "/v1/customers?since=2024-01-31",
     ([], b""), None),
    # a refusal names the parameter and what failed in the branch that
    # fits best
    ("oneof-query-date-refused", "GET", "/v1/customers?since=yesterday",
     ([], b""), ("ARGS", _failed("since", "format", "date"))),
    ("oneof-query-member-refused", "GET", "/v1/customers?since[from]=1",
     ([], b""), ("ARGS", 'Parameter "since": additional parameter "from" '
                 'is not allowed')),
    # allOf of two objects: their union, each part's rules kept
    ("allof-query-union", "GET", "/v1/customers?window[start]=1&window[end]=2",
     ([], b""), None),
    ("allof-query-union-refused", "GET", "/v1/customers?window[start]=1",
     ([], b""), ("ARGS", 'Parameter "window": required parameter "end" is '
                 'missing')),
    ("allof-query-member-refused", "GET",
     "/v1/customers?window[start]=x&window[end]=2",
     ([], b""), ("ARGS", _failed("window/start", "type", "integer"))),
    # scalar branches only
    ("allof-query-scalar", "GET", "/v1/customers?page=3", ([], b""), None),
    ("allof-query-scalar-refused", "GET", "/v1/customers?page=0", ([], b""),
     ("ARGS", _failed("page", "minimum", 1))),
    ("oneof-query-enum", "GET", "/v1/customers?status=All", ([], b""), None),
    ("oneof-query-integer", "GET", "/v1/customers?status=7", ([], b""), None),
    ("oneof-query-scalar-refused", "GET", "/v1/customers?status=-1",
     ([], b""), ("ARGS", _failed("status", "minimum", 0))),
    # "nullable" inside a branch of a 3.0 document admits the empty value
    ("anyof-query-null-branch", "GET", "/v1/customers?ending=", ([], b""),
     None),
    ("anyof-query-null-branch-integer", "GET", "/v1/customers?ending=12",
     ([], b""), None),
    ("anyof-query-null-branch-refused", "GET", "/v1/customers?ending=soon",
     ([], b""), ("ARGS", _failed("ending", "enum", ["never"]))),
    # a text or a list, already let through before compositions were read
    ("oneof-query-text-or-list", "GET",
     "/v1/customers?include=lines&include=tax", ([], b""), None),
    ("oneof-query-text-or-list-refused", "GET",
     "/v1/customers?include=everything", ([], b""),
     ("ARGS", _failed("include", "maxLength", 8))),
    # plain parameters beside them keep their answers
    ("plain-query", "GET", "/v1/customers?limit=10&email=a@b.example",
     ([], b""), None),
    ("plain-query-refused", "GET", "/v1/customers?limit=500", ([], b""),
     ("ARGS", _failed("limit", "maximum", 100))),
    ("plain-query-text-refused", "GET",
     "/v1/customers?email=much.too.long@b.example", ([], b""),
     ("ARGS", _failed("email", "maxLength", 12))),

    # form bodies: anyOf of an object and the empty string that unsets it
    ("anyof-form-members", "POST", "/v1/customers",
     form("address[city]=Berlin&address[postal_code]=10115"), None),
    ("anyof-form-map", "POST", "/v1/customers",
     form("metadata[k]=v&metadata[order_id]=6735"), None),
    ("anyof-form-unset", "POST", "/v1/customers",
     form("address=&metadata="), None),
    ("anyof-form-member-refused", "POST", "/v1/customers",
     form("address[city]=Berlin&address[country]=DEU"),
     ("BODY", _failed("address/country", "maxLength", 2))),
    ("anyof-form-scalar-refused", "POST", "/v1/customers",
     form("metadata=x"), ("BODY", _failed("metadata", "enum", [""]))),
    # allOf of a referenced object and another: members of both
    ("allof-form-union", "POST", "/v1/customers",
     form("shipping[name]=Ann&shipping[city]=Paris&shipping[phone]=0123"),
     None),
    ("allof-form-union-refused", "POST", "/v1/customers",
     form("shipping[city]=Paris"),
     ("BODY", 'Parameter "shipping": required parameter "name" is '
      'missing')),
    # oneOf of an object and the unsetting empty string
    ("oneof-form-members", "POST", "/v1/customers",
     form("tax[ip_address]=192.0.2.7"), None),
    ("oneof-form-unset", "POST", "/v1/customers", form("tax="), None),
    ("oneof-form-member-refused", "POST", "/v1/customers",
     form("tax[ip_address]=nowhere"),
     ("BODY", _failed("tax/ip_address", "format", "ipv4"))),
    # plain fields keep their answers; a digit-only text is a string
    ("plain-form", "POST", "/v1/customers",
     form("invoice_settings[footer]=x&invoice_settings[days]=30"
          "&balance=-5&description=VIP"), None),
    ("plain-form-digits-for-a-string", "POST", "/v1/customers",
     form("invoice_settings[footer]=123&description=42"), None),
    ("plain-form-refused", "POST", "/v1/customers",
     form("invoice_settings[days]=soon"),
     ("BODY", _failed("invoice_settings/days", "type", "integer"))),
    ("plain-form-unknown-refused", "POST", "/v1/customers",
     form("coupon[id]=x"),
     ("BODY", 'Additional parameter "coupon[id]" is not allowed')),
    # a JSON body is typed already: the composition is validated as sent
    ("anyof-json", "POST", "/v1/customers", js({"metadata": {"k": "v"}}),
     None),
    ("anyof-json-refused", "POST", "/v1/customers", js({"metadata": 5}),
     ("BODY", _failed("metadata", "anyOf", METADATA))),
]
