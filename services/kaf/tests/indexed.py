"""A small payments API in the shape of large public documents whose
clients send lists as indexed keys: name[0]=a&name[1]=b, objects in lists
as items[0][price]=p, nested three levels deep as
line_items[0][price_data][product_data][images][0]=u, in form bodies and in
query parameters of style deepObject. `encode` builds the requests as such
a client's encoder does (the qs library's "indices", "brackets" and
"repeat" array formats); the structural refusals are written by hand, as no
encoder makes them. CASES holds requests with the reply each must get; the
in-process tests and the gunicorn test both run them."""
import json
from urllib.parse import quote

from shapes import FORM, files

HOST = "payments.example"

INT = {"type": "integer"}
COUNT = {"type": "integer", "minimum": 1}
TEXT = {"type": "string", "maxLength": 5000}
ID = {"type": "string", "maxLength": 12}
UNSET = {"type": "string", "enum": [""]}
PMT = ["card", "sepa_debit", "ideal"]
CURRENCY = ["usd", "eur"]

ITEM = {"type": "object", "additionalProperties": False,
        "required": ["price"],
        "properties": {"price": ID, "quantity": COUNT,
                       "tax_rates": {"type": "array", "items": ID}}}
LINE_ITEM = {"type": "object", "additionalProperties": False, "properties": {
    "quantity": COUNT,
    "price_data": {"type": "object", "required": ["currency"], "properties": {
        "currency": {"type": "string", "enum": CURRENCY},
        "unit_amount": INT,
        "product_data": {"type": "object", "required": ["name"],
                         "properties": {
                             "name": {"type": "string", "maxLength": 20},
                             "images": {"type": "array", "maxItems": 2,
                                        "items": {"type": "string",
                                                  "maxLength": 30}}}}}}}}
DISCOUNTS = {"anyOf": [
    {"type": "array", "items": {
        "type": "object", "additionalProperties": False,
        "properties": {"coupon": ID}}},
    UNSET]}
TAX_RATES = {"anyOf": [{"type": "array", "items": ID}, UNSET]}
CREATED = {"anyOf": [{"type": "object",
                      "properties": {"gte": INT, "lte": INT}}, INT]}

BODY = {
    "preferred_locales": {"type": "array",
                          "items": {"type": "string", "maxLength": 5}},
    "payment_method_types": {"type": "array",
                             "items": {"type": "string", "enum": PMT}},
    "quantities": {"type": "array", "items": COUNT},
    "flags": {"type": "array", "items": {"type": "boolean"}},
    "items": {"type": "array", "items": ITEM},
    "line_items": {"type": "array", "items": LINE_ITEM},
    "default_tax_rates": TAX_RATES,
    "discounts": DISCOUNTS,
    "metadata": {"type": "object",
                 "additionalProperties": {"type": "string", "maxLength": 50}},
    "address": {"type": "object", "properties": {
        "city": TEXT,
        "lines": {"type": "array",
                  "items": {"type": "string", "maxLength": 10}}}},
    "description": TEXT,
}


def deep(name, schema):
    return {"name": name, "in": "query", "style": "deepObject",
            "explode": True, "schema": schema}


DOC = {
    "openapi": "3.0.0",
    "info": {"title": "Payments", "version": "1"},
    "paths": {
        "/v1/invoices": {"get": {"parameters": [
            {"name": "limit", "in": "query",
             "schema": {"type": "integer", "maximum": 100}},
            deep("expand", {"type": "array", "items": TEXT}),
            deep("statuses", {"type": "array", "items": {
                "type": "string", "enum": ["draft", "open", "paid"]}}),
            deep("subscription_items", {"type": "array", "items": ITEM}),
            deep("discounts", DISCOUNTS),
            deep("filter", {"type": "object", "properties": {
                "name": ID,
                "tags": {"type": "array",
                         "items": {"type": "string", "maxLength": 5}}}}),
            deep("created", CREATED),
            deep("coupons", {"type": "array", "nullable": True,
                             "items": ID}),
            deep("metadata", {"type": "object", "additionalProperties": {
                "type": "string", "maxLength": 10}}),
            {"name": "ids", "in": "query",
             "schema": {"type": "array", "items": INT}},
            {"name": "tags", "in": "query", "explode": False,
             "schema": {"type": "array",
                        "items": {"type": "string", "maxLength": 5}}},
        ]}},
        "/v1/checkout/sessions": {"post": {"requestBody": {
            "required": True, "content": {
                FORM: {
                    "encoding": {k: {"style": "deepObject", "explode": True}
                                 for k in BODY if k != "description"},
                    "schema": {"type": "object",
                               "additionalProperties": False,
                               "properties": BODY}},
                "multipart/form-data": {"schema": {
                    "type": "object", "additionalProperties": False,
                    "properties": BODY}}}}}},
    },
}

DOCS = {HOST: DOC}


def _text(v):
    if v is True:
        return "true"
    if v is False:
        return "false"
    if v is None:
        return ""
    return str(v)


def pairs(value, prefix="", arrays="indices"):
    """(key, text) pairs of a nested value as a qs-style encoder flattens
    it: members as prefix[name], list items as prefix[0] ("indices"),
    prefix[] ("brackets") or prefix itself ("repeat")."""
    out = []
    if isinstance(value, dict):
        for k, v in value.items():
            out += pairs(v, "%s[%s]" % (prefix, k) if prefix else k, arrays)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            key = {"indices": "%s[%d]" % (prefix, i),
                   "brackets": prefix + "[]", "repeat": prefix}[arrays]
            out += pairs(v, key, arrays)
    else:
        out.append((prefix, _text(value)))
    return out


def encode(value, arrays="indices", raw_brackets=False):
    """The url-encoded text of a nested value: keys and values
    percent-encoded, the brackets too unless raw_brackets."""
    safe = "[]" if raw_brackets else ""
    return "&".join(quote(k, safe=safe) + "=" + quote(v, safe="")
                    for k, v in pairs(value, arrays=arrays))


def form(value, **kw):
    return [("Content-Type", FORM)], encode(value, **kw).encode()


def typed(text):
    return [("Content-Type", FORM)], text.encode()


def query(value, **kw):
    return "/v1/invoices?" + encode(value, **kw)


def _failed(name, keyword, expected):
    return 'Parameter "%s": "%s" validation failed (expected %s)' % (
        name, keyword, json.dumps(expected)[:200])


def _unread(key):
    return "%s: incorrect format data (incomplete data)" % key


def _extra(name, member):
    return 'Parameter "%s": additional parameter "%s" is not allowed' % (
        name, member)


SESSIONS = "/v1/checkout/sessions"
LINE = {"quantity": 2, "price_data": {
    "currency": "usd", "unit_amount": 2000,
    "product_data": {"name": "T-shirt",
                     "images": ["https://img.example/t.png"]}}}
CALL = {
    "payment_method_types": ["card", "sepa_debit"],
    "preferred_locales": ["de", "en"],
    "line_items": [LINE, {"quantity": 1, "price_data": {
        "currency": "eur", "product_data": {"name": "Mug"}}}],
    "discounts": [{"coupon": "SPRING"}],
    "metadata": {"order_id": "6735"},
    "description": "Order 6735",
}


def _with(path, value, call=None):
    """The call with one value replaced, path a list of keys and indices."""
    out = json.loads(json.dumps(call or CALL))
    at = out
    for k in path[:-1]:
        at = at[k]
    at[path[-1]] = value
    return out


# (id, method, uri, (headers, body), expected): None for 200, else the zone
# and message of the 422 reply.
CASES = [
    # form bodies, as a client's encoder writes them
    ("form-call", "POST", SESSIONS, form(CALL), None),
    ("form-call-raw-brackets", "POST", SESSIONS,
     form(CALL, raw_brackets=True), None),
    ("form-strings-brackets", "POST", SESSIONS,
     form({"preferred_locales": ["de", "en"]}, arrays="brackets"), None),
    ("form-strings-repeated-key", "POST", SESSIONS,
     form({"preferred_locales": ["de", "en"]}, arrays="repeat"), None),
    ("form-strings-refused", "POST", SESSIONS,
     form({"preferred_locales": ["de", "english"]}),
     ("BODY", _failed("preferred_locales/1", "maxLength", 5))),
    ("form-enums-in-capitals", "POST", SESSIONS,
     form({"payment_method_types": ["CARD", "Ideal"]}), None),
    ("form-enum-refused", "POST", SESSIONS,
     form({"payment_method_types": ["card", "cash"]}),
     ("BODY", _failed("payment_method_types/1", "enum", PMT))),
    ("form-integers", "POST", SESSIONS, form({"quantities": [1, 2, 10]}),
     None),
    ("form-integer-refused", "POST", SESSIONS,
     form({"quantities": [1, "two"]}),
     ("BODY", _failed("quantities/1", "type", "integer"))),
    ("form-integer-minimum-refused", "POST", SESSIONS,
     form({"quantities": [0]}),
     ("BODY", _failed("quantities/0", "minimum", 1))),
    ("form-booleans", "POST", SESSIONS, form({"flags": [True, False]}),
     None),
    ("form-boolean-refused", "POST", SESSIONS, form({"flags": ["maybe"]}),
     ("BODY", _failed("flags/0", "type", "boolean"))),
    ("form-objects", "POST", SESSIONS,
     form({"items": [{"price": "price_1", "quantity": 2},
                     {"price": "price_2"}]}), None),
    ("form-object-member-refused", "POST", SESSIONS,
     form({"items": [{"price": "price_1", "quantity": "two"}]}),
     ("BODY", _failed("items/0/quantity", "type", "integer"))),
    ("form-object-unknown-member-refused", "POST", SESSIONS,
     form({"items": [{"price": "price_1", "colour": "red"}]}),
     ("BODY", _extra("items/0", "colour"))),
    ("form-object-required-refused", "POST", SESSIONS,
     form({"items": [{"price": "price_1"}, {"quantity": 1}]}),
     ("BODY", 'Parameter "items/1": required parameter "price" is '
      'missing')),
    ("form-objects-holding-lists", "POST", SESSIONS,
     form({"items": [{"price": "p1", "tax_rates": ["txr_1", "txr_2"]}]}),
     None),
    ("form-object-holding-list-refused", "POST", SESSIONS,
     form({"items": [{"price": "p1", "tax_rates": ["txr_1", "x" * 13]}]}),
     ("BODY", _failed("items/0/tax_rates/1", "maxLength", 12))),
    ("form-three-levels-refused", "POST", SESSIONS,
     form(_with(["line_items", 0, "price_data", "currency"], "gbp")),
     ("BODY", _failed("line_items/0/price_data/currency", "enum",
                      CURRENCY))),
    ("form-three-levels-list-refused", "POST", SESSIONS,
     form(_with(["line_items", 1, "price_data", "product_data", "images"],
                ["https://img.example/" + "x" * 20])),
     ("BODY", _failed("line_items/1/price_data/product_data/images/0",
                      "maxLength", 30))),
    ("form-three-levels-required-refused", "POST", SESSIONS,
     form({"line_items": [{"price_data": {
         "currency": "usd", "product_data": {"images": ["u"]}}}]}),
     ("BODY", 'Parameter "line_items/0/price_data/product_data": required '
      'parameter "name" is missing')),
    ("form-object-in-object-holding-list", "POST", SESSIONS,
     form({"address": {"city": "Berlin", "lines": ["Unter", "den"]}}),
     None),
    ("form-object-in-object-list-refused", "POST", SESSIONS,
     form({"address": {"lines": ["Unter den Linden"]}}),
     ("BODY", _failed("address/lines/0", "maxLength", 10))),
    # a composition with an array branch: the list, or the empty text that
    # unsets it
    ("form-composed-list", "POST", SESSIONS,
     form({"default_tax_rates": ["txr_1", "txr_2"]}), None),
    ("form-composed-unset", "POST", SESSIONS,
     typed("default_tax_rates=&discounts="), None),
    ("form-composed-list-refused", "POST", SESSIONS,
     form({"default_tax_rates": ["x" * 13]}),
     ("BODY", _failed("default_tax_rates/0", "maxLength", 12))),
    ("form-composed-objects-refused", "POST", SESSIONS,
     form({"discounts": [{"coupon": "SPRING"}, {"coupon": "C" * 13}]}),
     ("BODY", _failed("discounts/1/coupon", "maxLength", 12))),
    # object members keep their reading
    ("form-map", "POST", SESSIONS, form({"metadata": {"k": "v"}}), None),
    ("form-map-refused", "POST", SESSIONS,
     form({"metadata": {"k": "v" * 51}}),
     ("BODY", _failed("metadata/k", "maxLength", 50))),
    ("form-unknown-indexed-key-refused", "POST", SESSIONS,
     typed("coupons[0]=x"),
     ("BODY", 'Additional parameter "coupons[0]" is not allowed')),
    # indices that do not read as one list
    ("form-gap-refused", "POST", SESSIONS,
     typed("preferred_locales[0]=de&preferred_locales[2]=en"),
     ("BODY", _unread("preferred_locales[2]"))),
    ("form-repeated-index-refused", "POST", SESSIONS,
     typed("preferred_locales[0]=de&preferred_locales[0]=en"),
     ("BODY", _unread("preferred_locales[0]"))),
    ("form-mixed-forms-refused", "POST", SESSIONS,
     typed("preferred_locales[]=de&preferred_locales[0]=en"),
     ("BODY", _unread("preferred_locales[]"))),
    ("form-plain-beside-index-refused", "POST", SESSIONS,
     typed("preferred_locales=de&preferred_locales[0]=en"),
     ("BODY", _unread("preferred_locales"))),
    ("form-leading-zero-refused", "POST", SESSIONS,
     typed("preferred_locales[0]=de&preferred_locales[01]=en"),
     ("BODY", _unread("preferred_locales[01]"))),
    ("form-huge-index-refused", "POST", SESSIONS,
     typed("preferred_locales[0]=de&preferred_locales[99999999999999999999]"
           "=en"),
     ("BODY", _unread("preferred_locales[99999999999999999999]"))),
    ("form-repeated-member-in-item-refused", "POST", SESSIONS,
     typed("items[0][price]=p1&items[0][price]=p2"),
     ("BODY", _unread("items[0][price]"))),
    ("form-member-of-an-added-item-refused", "POST", SESSIONS,
     typed("items[][price]=p1"), ("BODY", _unread("items[][price]"))),
    ("form-member-of-a-list-refused", "POST", SESSIONS,
     typed("quantities[first]=1"), ("BODY", _unread("quantities[first]"))),
    ("form-multipart-list", "POST", SESSIONS,
     files(("preferred_locales[0]", None, b"de"),
           ("preferred_locales[1]", None, b"en")), None),
    ("form-multipart-list-refused", "POST", SESSIONS,
     files(("preferred_locales[1]", None, b"english"),
           ("preferred_locales[0]", None, b"de")),
     ("BODY", _failed("preferred_locales/1", "maxLength", 5))),

    # query parameters of style deepObject
    ("query-call", "GET", query({
        "expand": ["customer", "subscription.items"],
        "subscription_items": [{"price": "price_1", "quantity": 2},
                               {"price": "price_2", "tax_rates": ["t1"]}],
        "statuses": ["draft", "paid"], "limit": 10}), ([], b""), None),
    ("query-call-raw-brackets", "GET", query({
        "expand": ["customer"], "statuses": ["open"],
        "subscription_items": [{"price": "price_1", "quantity": 2}]},
        raw_brackets=True), ([], b""), None),
    ("query-strings-brackets", "GET",
     query({"expand": ["customer", "invoice"]}, arrays="brackets"),
     ([], b""), None),
    ("query-strings-repeated-key", "GET",
     query({"expand": ["customer", "invoice"]}, arrays="repeat"),
     ([], b""), None),
    ("query-string-too-long-refused", "GET",
     query({"expand": ["customer", "x" * 5001]}), ([], b""),
     ("ARGS", _failed("expand/1", "maxLength", 5000))),
    ("query-repeated-key-too-long-refused", "GET",
     query({"expand": ["x" * 5001]}, arrays="repeat"), ([], b""),
     ("ARGS", _failed("expand/0", "maxLength", 5000))),
    ("query-enums-in-capitals", "GET", query({"statuses": ["DRAFT", "Paid"]}),
     ([], b""), None),
    ("query-enum-refused", "GET", query({"statuses": ["draft", "void"]}),
     ([], b""), ("ARGS", _failed("statuses/1", "enum",
                                 ["draft", "open", "paid"]))),
    ("query-object-member-refused", "GET",
     query({"subscription_items": [{"price": "p", "quantity": "two"}]}),
     ([], b""), ("ARGS", _failed("subscription_items/0/quantity", "type",
                                 "integer"))),
    ("query-object-holding-list-refused", "GET",
     query({"subscription_items": [{"price": "p",
                                    "tax_rates": ["t", "x" * 13]}]}),
     ([], b""), ("ARGS", _failed("subscription_items/0/tax_rates/1",
                                 "maxLength", 12))),
    ("query-object-unknown-member-refused", "GET",
     query({"subscription_items": [{"price": "p", "plan": "x"}]}),
     ([], b""), ("ARGS", _extra("subscription_items/0", "plan"))),
    ("query-object-holding-list", "GET",
     query({"filter": {"name": "x", "tags": ["a", "b"]}}), ([], b""), None),
    ("query-object-holding-list-item-refused", "GET",
     query({"filter": {"tags": ["a", "bbbbbb"]}}), ([], b""),
     ("ARGS", _failed("filter/tags/1", "maxLength", 5))),
    ("query-composed-list", "GET",
     query({"discounts": [{"coupon": "SPRING"}]}), ([], b""), None),
    ("query-composed-unset", "GET", "/v1/invoices?discounts=", ([], b""),
     None),
    ("query-composed-list-refused", "GET",
     query({"discounts": [{"coupon": "C" * 13}]}), ([], b""),
     ("ARGS", _failed("discounts/0/coupon", "maxLength", 12))),
    # earlier forms keep their answers
    ("query-composed-object", "GET", query({"created": {"gte": 1}}),
     ([], b""), None),
    ("query-composed-scalar", "GET", "/v1/invoices?created=5", ([], b""),
     None),
    ("query-map", "GET", query({"metadata": {"k": "v"}}), ([], b""), None),
    ("query-map-refused", "GET", query({"metadata": {"k": "v" * 11}}),
     ([], b""), ("ARGS", _failed("metadata/k", "maxLength", 10))),
    ("query-exploded-form", "GET", "/v1/invoices?ids=1&ids=2", ([], b""),
     None),
    ("query-exploded-form-refused", "GET", "/v1/invoices?ids=1&ids=x",
     ([], b""), ("ARGS", _failed("ids/1", "type", "integer"))),
    ("query-comma-form", "GET", "/v1/invoices?tags=a,b", ([], b""), None),
    ("query-comma-form-repeated-refused", "GET",
     "/v1/invoices?tags=a,b&tags=c", ([], b""), ("ARGS", _unread("tags"))),
    # indices that do not read as one list
    ("query-gap-refused", "GET", "/v1/invoices?expand[0]=a&expand[2]=b",
     ([], b""), ("ARGS", _unread("expand[2]"))),
    ("query-repeated-index-refused", "GET",
     "/v1/invoices?expand%5B0%5D=a&Expand%5B0%5D=b", ([], b""),
     ("ARGS", _unread("expand[0]"))),
    ("query-mixed-forms-refused", "GET",
     "/v1/invoices?expand[0]=a&expand[]=b", ([], b""),
     ("ARGS", _unread("expand[]"))),
    ("query-plain-beside-index-refused", "GET",
     "/v1/invoices?expand[0]=a&expand=b", ([], b""),
     ("ARGS", _unread("expand"))),
    ("query-huge-index-refused", "GET",
     "/v1/invoices?statuses[4294967296]=open", ([], b""),
     ("ARGS", _unread("statuses[4294967296]"))),
    ("query-unclosed-bracket-refused", "GET",
     "/v1/invoices?subscription_items[0][price=p", ([], b""),
     ("ARGS", _unread("subscription_items[0][price"))),
    ("query-plain-object-refused", "GET", "/v1/invoices?filter=x",
     ([], b""), ("ARGS", _unread("filter"))),
]
