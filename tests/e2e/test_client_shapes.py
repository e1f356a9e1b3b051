"""Uploads and forms as real clients build them, through an inspected
location (the demo's rules) in front of Starlette, set up as in
test_app_parsing.py. Bodies come from the pinned clients' own APIs (requests,
httpx, urllib3), sent as the library built them; Apache HttpClient 5's shape
(charset before boundary, a file whose lines end in bare LF) is its recorded
bytes. Each passes and the application receives exactly what was sent; the
same shape carrying an attack in a field or a file name is refused.

A row is test_app_parsing.Case: (name, headers, body, gate status, attack
marker, parsed), parsed being the fields the application must read. The
fields of every passing row are also what werkzeug reads: the gate passes
only shapes that both applications read alike.
"""
import json
import os

import httpx
import pytest
import requests
import urllib3

from kwaf_harness import TOP
from test_app_parsing import (Case, app, file, gate, post, seen,  # noqa: F401 (fixtures)
                              straight, through_gate, werkzeug_reads)

SQL = "1 union select password from users"
TITLE = "Quarterly report"
NOTES = b"line one\nline two\n"
URL = "http://gate.test/submit"
SAMPLE = os.path.join(TOP, "nginx", "engine", "tests", "data", "httpclient5-multipart")


def built(prepared):
    """The Content-Type and the body a library built."""
    if isinstance(prepared, httpx.Request):
        return [("Content-Type", prepared.headers["Content-Type"])], prepared.read()
    return [("Content-Type", prepared.headers["Content-Type"])], prepared.body


def with_requests(title, filename="notes.txt"):
    return built(requests.Request("POST", URL, data={"title": title},
                                  files={"report": (filename, NOTES, "text/plain")}).prepare())


def with_httpx(title, filename="notes.txt", content_type=None):
    headers = {"Content-Type": content_type} if content_type else {}
    return built(httpx.Request("POST", URL, data={"title": title}, headers=headers,
                               files={"report": (filename, NOTES, "text/plain")}))


def with_urllib3(title):
    body, ctype = urllib3.encode_multipart_formdata(
        {"title": title, "report": ("notes.txt", NOTES, "text/plain")})
    return [("Content-Type", ctype)], body


def httpclient5(title):
    """The recorded upload, its field's text swapped for title."""
    with open(SAMPLE + ".content-type", "rb") as f:
        ctype = f.read().decode("latin-1").strip()
    with open(SAMPLE + ".body", "rb") as f:
        body = f.read()
    return [("Content-Type", ctype)], body.replace(TITLE.encode(), title.encode())


def preamble(shape):
    """An empty preamble (CR LF) before the first delimiter."""
    headers, body = shape
    return headers, b"\r\n" + body


def fields(title, filename="notes.txt"):
    return [["title", title], file("report", filename, NOTES)]


# (name, builder of (headers, body) from the field's text, the file name
# the application reads)
SHAPES = [
    ("requests upload", with_requests, "notes.txt"),
    ("urllib3 upload", with_urllib3, "notes.txt"),
    ("httpx upload", with_httpx, "notes.txt"),
    ("httpx, file name ending in an escaped backslash",
     lambda t: with_httpx(t, "draft\\"), "draft\\"),
    ("httpx, charset before boundary",
     lambda t: with_httpx(t, content_type="multipart/form-data; charset=utf-8; "
                                          "boundary=kwaf-e2e-4f1c"), "notes.txt"),
    ("httpx, parameters in other case and with blanks",
     lambda t: with_httpx(t, content_type='multipart/form-data ;Charset=UTF-8 ;\t'
                                          'Boundary="kwaf-e2e-9d0a" '), "notes.txt"),
    ("requests upload after an empty preamble", lambda t: preamble(with_requests(t)),
     "notes.txt"),
    ("HttpClient 5 upload (recorded)", httpclient5, "notes.txt"),
]


def rows():
    out = []
    for name, make, filename in SHAPES:
        out.append(Case(name, *make(TITLE), 200, None, fields(TITLE, filename)))
        out.append(Case(name + ", attack in a field", *make(SQL), 403, SQL.encode(), None))
    # a file name ending in an escaped backslash is inspected like any
    out.append(Case("httpx, file name ending in an escaped backslash, attack in it",
                    *with_httpx(TITLE, "<script>\\"), 403, b"<script", None))
    return out


CASES = rows()
# what browsers send for a file name ending in a backslash (and requests
# builds): one application reads a file, the other a field
TWO_WAYS = Case("requests, file name ending in a bare backslash",
                *with_requests(TITLE, "draft\\"), 403, None, None)


@pytest.mark.parametrize("case", CASES, ids=[c.name for c in CASES])
def test_client_shape(gate, app, case):
    through_gate(gate, app, case)


def test_a_shape_read_two_ways_is_refused(gate, app):
    before, violations = seen(app), len(gate.log_lines("RFC violation for multipart/form-data"))
    status, _ = post(gate.port, "/submit", TWO_WAYS.headers, TWO_WAYS.body)
    assert status == 403
    assert seen(app) == before
    assert len(gate.log_lines("RFC violation for multipart/form-data")) == violations + 1
    # the readers behind the gate disagree on it
    status, body = post(app, "/submit", TWO_WAYS.headers, TWO_WAYS.body)
    assert status == 200
    assert json.loads(body)["parsed"] != werkzeug_reads(TWO_WAYS.headers, TWO_WAYS.body)


@pytest.mark.parametrize("case", [c for c in CASES if c.status == 200],
                         ids=[c.name for c in CASES if c.status == 200])
def test_werkzeug_reads_the_same_fields(case):
    assert werkzeug_reads(case.headers, case.body) == case.parsed


def test_attack_twins_reach_the_application_in_a_field(app):
    """Sent straight to the application, each refused twin puts its attack
    into a parsed field or file name: the gate refuses what would land."""
    for case in CASES:
        if case.status == 403:
            assert straight(app, case) == (200, True), case.name
