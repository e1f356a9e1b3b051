"""The generated API-firewall application under real gunicorn (uvicorn
workers) on 127.0.0.1, answering check requests shaped as the engine writes
them: target "/" + md5 of the schema key + URI, the client's headers and
x-kwaf-oa-request-id; one reply per connection, then the application
closes it."""
import base64
import json
import os
import queue
import socket
import subprocess
import sys
import time

import pytest

import kaf
from kwaf_harness import free_port, wait_port

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__)))), "services", "kaf", "tests"))
from generator_helpers import Service, drain, schemas_file  # noqa: E402
import composed  # noqa: E402
import indexed  # noqa: E402
import received  # noqa: E402
import shapes  # noqa: E402

HOST = "shop.example.com"
SECRET = "Bearer s3cr3t-token-value"

DOC = {
    "openapi": "3.0.3",
    "info": {"title": "Shop", "version": "1"},
    "paths": {
        "/items": {
            "get": {"parameters": [
                {"name": "limit", "in": "query",
                 "schema": {"type": "integer", "maximum": 50}},
                {"name": "X-Tenant", "in": "header", "required": True,
                 "schema": {"type": "string", "pattern": "^[a-z]+$"}},
            ]},
            "post": {"requestBody": {"required": True, "content": {
                "application/json": {"schema": {
                    "type": "object", "required": ["name"],
                    "properties": {"name": {"type": "string"},
                                   "price": {"type": "number",
                                             "minimum": 0}}}}}}},
        },
        "/items/{itemId}": {
            "get": {"parameters": [
                {"name": "itemId", "in": "path", "required": True,
                 "schema": {"type": "integer"}},
                {"name": "sid", "in": "cookie", "required": True,
                 "schema": {"type": "string", "minLength": 8}},
            ]},
        },
    },
}


def start_app(tmp_path, docs):
    d = tmp_path / "kaf"
    d.mkdir()
    oa = d / "oa.json"
    if docs:
        schemas_file(str(oa), docs)
    generate(str(d), str(oa), str(d / "api.py"), str(d / "schemas.json"))
    return serve(d)


def generate(*paths):
    """One generator run with the four path arguments; its log records."""
    q = queue.Queue()
    saved = kaf.system_service_cmd
    kaf.system_service_cmd = Service(status=1)
    try:
        kaf.api_generator(False, *paths, None, q)
    finally:
        kaf.system_service_cmd = saved
    return drain(q)


def serve(d):
    """gunicorn running the application of directory d from there."""
    port = free_port()
    log = open(str(d / "gunicorn.log"), "wb")
    proc = subprocess.Popen(
        [sys.executable, "-m", "gunicorn", "-k",
         "uvicorn.workers.UvicornWorker", "-w", "2", "-b",
         "127.0.0.1:%d" % port, "--chdir", str(d), "api:app"],
        stdout=log, stderr=subprocess.STDOUT)
    wait_port(port, timeout=20, proc=proc)
    return proc, port, d / "gunicorn.log"


def stop(proc):
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


@pytest.fixture(scope="module")
def shop(tmp_path_factory):
    proc, port, log = start_app(tmp_path_factory.mktemp("shop"), {HOST: DOC})
    yield port, log
    stop(proc)


def check_request(method, uri, rid, headers=(), body=b"", host=HOST):
    """A check request as the engine writes it."""
    lines = ["%s /%s%s HTTP/1.1" % (method, kaf.get_md5(host, None, None),
                                    uri),
             "Host: " + host]
    for k, v in headers:
        lines.append("%s: %s" % (k, v))
    if body:
        lines.append("Content-Length: %d" % len(body))
    lines.append("x-kwaf-oa-request-id: " + rid)
    return ("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body


def exchange(port, raw):
    """Sends one request and reads until the application closes; a reply
    on a connection left open would run into the timeout."""
    with socket.create_connection(("127.0.0.1", port), timeout=5) as s:
        s.sendall(raw)
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    status = int(lines[0].split()[1])
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return status, hdrs, body


def assert_answer(status, reply, expected):
    """200 with null, or 422 with the zone reply of expected = (zone,
    message)."""
    if expected is None:
        assert (status, reply) == (200, b"null")
    else:
        zone, message = expected
        assert status == 422
        assert json.loads(reply) == {"zones": [{
            "name": zone,
            "value": base64.b64encode(message.encode()).decode()}]}


TENANT = [("X-Tenant", "acme")]


@pytest.mark.parametrize("method,uri,headers,body,zone,message", [
    ("GET", "/items?limit=5", TENANT, b"", None, None),
    ("GET", "/items/?limit=5", TENANT, b"", None, None),
    ("GET", "/items?limit=500", TENANT, b"", "ARGS",
     'Parameter "limit": "maximum" validation failed (expected 50)'),
    # keys the document does not name, wherever they stand
    ("GET", "/items?utm_source=news&limit=5", TENANT, b"", None, None),
    ("GET", "/items?limit=5&utm_source=news", TENANT, b"", None, None),
    ("GET", "/items?limit=5&_=1700000000", TENANT, b"", None, None),
    ("GET", "/items?utm_source=news", TENANT, b"", None, None),
    ("GET", "/items?limit=500&utm_source=news", TENANT, b"", "ARGS",
     'Parameter "limit": "maximum" validation failed (expected 50)'),
    ("GET", "/items?limit=5", [("Authorization", SECRET)], b"", "HEADERS",
     'Required parameter "x-tenant" is missing'),
    ("GET", "/items", [("X-Tenant", "ACME-1")], b"", "HEADERS",
     'Parameter "x-tenant": "pattern" validation failed '
     '(expected "^[a-z]+$")'),
    ("GET", "/items/17", [("Cookie", "sid=abcdefgh12")], b"", None, None),
    ("GET", "/items/17", [("Cookie", "sid=short")], b"", "Cookie",
     'Parameter "sid": "minLength" validation failed (expected 8)'),
    ("GET", "/items/seventeen", [("Cookie", "sid=abcdefgh12")], b"", "URL",
     'Parameter "itemid": "type" validation failed (expected "integer")'),
    ("POST", "/items", [("Content-Type", "application/json")],
     b'{"name": "pen", "price": 1.5}', None, None),
    ("POST", "/items", [("Content-Type", "application/json")],
     b'{"name": "pen", "price": -3, "card": "4111111111111111"}', "BODY",
     'Parameter "price": "minimum" validation failed (expected 0)'),
    ("POST", "/items", [("Content-Type", "application/json")], b"", "BODY",
     'Parameter "required" validation failed in path "/items" (BODY)'),
    ("POST", "/items", [("Content-Type", "text/plain")], b"pen", "BODY",
     'The request content-type does not match any content in the schema '
     'in path "/items" (BODY)'),
])
def test_check_requests(shop, method, uri, headers, body, zone, message):
    port, _ = shop
    rid = "rq-%d" % (abs(hash((method, uri, body))) % 100000)
    status, hdrs, reply = exchange(port, check_request(method, uri, rid,
                                                       headers, body))
    assert hdrs["x-kwaf-oa-request-id"] == rid
    assert hdrs.get("connection") == "close"
    assert_answer(status, reply, None if zone is None else (zone, message))


def test_unlisted_method_is_405_and_closed(shop):
    port, _ = shop
    status, hdrs, _ = exchange(port, check_request("DELETE", "/items", "d1"))
    assert status == 405
    assert hdrs.get("connection") == "close"


def test_log_lines_name_zone_but_carry_no_values(shop):
    port, log = shop
    exchange(port, check_request(
        "GET", "/items", "leak-1",
        [("Authorization", SECRET), ("Cookie", "sid=cookie-secret-1")]))
    exchange(port, check_request(
        "POST", "/items", "leak-2", [("Content-Type", "application/json")],
        b'{"name": 7, "password": "body-secret-2"}'))
    deadline = time.monotonic() + 5
    text = ""
    while time.monotonic() < deadline:
        text = log.read_text(errors="replace")
        if "leak-2" in text:
            break
        time.sleep(0.05)
    assert ('Request leak-1 blocked in zone HEADERS: Required parameter '
            '"x-tenant" is missing') in text
    assert ('Request leak-2 blocked in zone BODY: Parameter "name": "type" '
            'validation failed (expected "string")') in text
    for secret in ("s3cr3t", "cookie-secret-1", "body-secret-2"):
        assert secret not in text


def test_application_without_schemas(tmp_path):
    proc, port, _ = start_app(tmp_path, None)
    try:
        raw = b"GET / HTTP/1.1\r\nHost: x\r\nx-kwaf-oa-request-id: 9\r\n\r\n"
        status, hdrs, body = exchange(port, raw)
        assert (status, body) == (200, b"null")
        assert "x-kwaf-oa-request-id" not in hdrs
        assert hdrs.get("connection") == "close"
    finally:
        stop(proc)


@pytest.fixture(scope="module")
def shaped(tmp_path_factory):
    """The request-shape documents with a bad entry between them, generated
    with paths relative to the directory above the application's, generated
    again once the input file is gone, and served by gunicorn from the
    application's own directory."""
    root = tmp_path_factory.mktemp("shapes")
    d = root / "kaf"
    d.mkdir()
    good = [{"schema_name": name, "schema": base64.b64encode(
        json.dumps(doc).encode()).decode()}
        for name, doc in shapes.DOCS.items()]
    with open(str(d / "oa.json"), "w") as f:
        json.dump({"schemas": [good[0], {"schema_name": "bad.example",
                                         "schema": "eyJvcGVu"}, good[1]]}, f)
    cwd = os.getcwd()
    os.chdir(str(root))
    try:
        paths = ("kaf", "kaf/oa.json", "kaf/api.py", "kaf/schemas.json")
        first = generate(*paths)
        os.remove("kaf/oa.json")
        again = generate(*paths)
    finally:
        os.chdir(cwd)
    proc, port, log = serve(d)
    yield port, first, again
    stop(proc)


def test_shaped_documents_generation(shaped):
    _, first, again = shaped
    assert [(l[0], l[2].split(":")[0]) for l in first] == [
        ("error", "An error occurred while processing OpenAPI schema for "
                  "bad.example"),
        ("warn", "OpenAPI schema for tree.example is recursive"),
        ("info", "File kaf/schemas.json has been updated"),
        ("info", "File kaf/api.py has been updated")]
    # the input gone: the last good files stay, nothing is said
    assert again == []


def table_row(port, host, case, rid):
    """One row of a request table, (id, method, uri, (headers, body),
    expected), sent to host's routes: the reply each row says."""
    _, method, uri, (headers, body), expected = case
    status, hdrs, reply = exchange(port, check_request(
        method, uri, rid, headers, body, host=host))
    assert hdrs["x-kwaf-oa-request-id"] == rid
    assert_answer(status, reply, expected)


@pytest.mark.parametrize("case", shapes.CASES,
                         ids=[c[0] for c in shapes.CASES])
def test_shaped_requests(shaped, case):
    table_row(shaped[0], case[1], case[:1] + case[2:], "sh-1")


def test_shaped_bad_entry_is_left_out_alone(shaped):
    port = shaped[0]
    status, _, _ = exchange(port, check_request("GET", "/accounts/x", "b1",
                                                host="bad.example"))
    assert status == 404


def served(tmp_path_factory, name, docs):
    """The application of docs under gunicorn, for a module's fixture: its
    port, while it lasts."""
    proc, port, _ = start_app(tmp_path_factory.mktemp(name), docs)
    yield port
    stop(proc)


@pytest.fixture(scope="module")
def billing(tmp_path_factory):
    yield from served(tmp_path_factory, "composed", composed.DOCS)


@pytest.mark.parametrize("case", composed.CASES,
                         ids=[c[0] for c in composed.CASES])
def test_composed_values(billing, case):
    """Values whose schema is a composition, in the query and in form
    bodies, with the plain ones beside them."""
    table_row(billing, composed.HOST, case, "cv-1")


@pytest.fixture(scope="module")
def payments(tmp_path_factory):
    yield from served(tmp_path_factory, "indexed", indexed.DOCS)


@pytest.mark.parametrize("case", indexed.CASES,
                         ids=[c[0] for c in indexed.CASES])
def test_indexed_lists(payments, case):
    """Lists sent as indexed keys, in form bodies and deepObject query
    parameters, with the earlier forms beside them."""
    table_row(payments, indexed.HOST, case, "il-1")


@pytest.fixture(scope="module")
def receiving(tmp_path_factory):
    yield from served(tmp_path_factory, "received", received.DOCS)


@pytest.mark.parametrize("case", received.CASES,
                         ids=[c[0] for c in received.CASES])
def test_received_requests(receiving, case):
    """Forms of more than 1,000 parts, lists in every key shape, texts as
    sent, long lists, deep keys and query keys the document does not name,
    as the worker answers them within gunicorn's timeout."""
    table_row(receiving, case[1], case[:1] + case[2:], "rv-1")
