"""Shared pieces of the application-generator tests: running the generator
on an OpenAPI schemas file, importing the generated application and calling
it over ASGI in-process."""
import asyncio
import base64
import importlib.util
import itertools
import json
import os
import queue

import kaf

_mod_ids = itertools.count()


class Service:
    """Records service commands in place of the machine's service command;
    `status` is the status answer, or an exception to raise."""

    def __init__(self, status=0, restart=0):
        self.status = status
        self.restart = restart
        self.calls = []

    def __call__(self, service, action, q_ec, q_log):
        self.calls.append((service, action, q_ec, q_log))
        answer = getattr(self, action)
        if isinstance(answer, BaseException):
            raise answer
        return answer

    def actions(self):
        return [c[1] for c in self.calls]


def drain(q):
    """(level, category, message) of every log record in queue q."""
    out = []
    while not q.empty():
        rec = q.get_nowait()
        out.append((rec["level"], rec["category"], rec["message"]))
    return out


def schemas_file(path, docs):
    """Writes an OpenAPI schemas file: host-list key to OpenAPI document."""
    entries = [{"schema_name": name,
                "schema": base64.b64encode(
                    json.dumps(doc).encode("utf-8")).decode("ascii")}
               for name, doc in docs.items()]
    with open(path, "w", encoding="utf-8") as f:
        json.dump({"schemas": entries}, f)


def settle(where):
    """Clears a restart left due by an earlier test: a run that finds the
    service not running owes no restart."""
    import kaf as k
    os.makedirs(str(where), exist_ok=True)
    saved = k.system_service_cmd
    k.system_service_cmd = Service(status=1)
    try:
        k.api_generator(True, str(where), os.path.join(str(where), "none"),
                        os.path.join(str(where), "a.py"),
                        os.path.join(str(where), "s.json"), None,
                        queue.Queue())
    finally:
        k.system_service_cmd = saved


class Gen:
    """One generator set-up in a directory: paths, log queue, service."""

    def __init__(self, tmp_path, monkeypatch, status=1):
        self.dir = str(tmp_path)
        self.oa = os.path.join(self.dir, "oa_schemas.json")
        self.app = os.path.join(self.dir, "api.py")
        self.schemas = os.path.join(self.dir, "schemas.json")
        self.q_ec = queue.Queue()
        self.q_log = queue.Queue()
        self.svc = Service(status=status)
        monkeypatch.setattr(kaf, "system_service_cmd", self.svc)
        settle(tmp_path / "settle")

    def write(self, docs):
        schemas_file(self.oa, docs)

    def run(self, restart=False):
        self.svc.calls.clear()
        res = kaf.api_generator(restart, self.dir, self.oa, self.app,
                                self.schemas, self.q_ec, self.q_log)
        assert res is None
        return self.logs()

    def logs(self):
        return drain(self.q_log)

    def app_text(self):
        with open(self.app, encoding="utf-8") as f:
            return f.read()

    def schemas_json(self):
        with open(self.schemas, encoding="ascii") as f:
            return json.load(f)


def load_app(path):
    """Imports a generated application file as a fresh module."""
    name = "kaf_app_%d" % next(_mod_ids)
    found = importlib.util.spec_from_file_location(name, path)
    mod = importlib.util.module_from_spec(found)
    found.loader.exec_module(mod)
    return mod


def call(app, method, target, headers=(), body=b""):
    """One request through the ASGI application: (status, headers, body)."""
    path, _, query = target.partition("?")
    scope = {
        "type": "http", "asgi": {"version": "3.0"}, "http_version": "1.1",
        "method": method, "scheme": "http", "path": path,
        "raw_path": path.encode("latin-1"), "root_path": "",
        "query_string": query.encode("latin-1"),
        "headers": [(k.lower().encode("latin-1"), v.encode("latin-1"))
                    for k, v in headers],
        "client": ("127.0.0.1", 40000), "server": ("127.0.0.1", 8000),
    }
    inbox = [{"type": "http.request", "body": body, "more_body": False}]
    sent = []

    async def receive():
        if inbox:
            return inbox.pop(0)
        await asyncio.sleep(3600)

    async def send(message):
        sent.append(message)

    asyncio.run(app(scope, receive, send))
    start = [m for m in sent if m["type"] == "http.response.start"][0]
    hdrs = {}
    for k, v in start["headers"]:
        hdrs[k.decode("latin-1")] = v.decode("latin-1")
    data = b"".join(m.get("body", b"") for m in sent
                    if m["type"] == "http.response.body")
    return start["status"], hdrs, data


def zones(body):
    """(name, decoded message) pairs of a 422 zone reply."""
    return [(z["name"], base64.b64decode(z["value"]).decode("utf-8"))
            for z in json.loads(body)["zones"]]


def zone_check(app, host, method, uri, headers, body, expected, rid="t1"):
    """One row of a request table through the application: the check
    request of the engine for host, echoed request id, and 200 with null
    or 422 with the zone reply of expected = (zone, message)."""
    digest = kaf.get_md5(host, None, None)
    status, hdrs, reply = call(app, method, "/" + digest + uri,
                               list(headers) + [("x-kwaf-oa-request-id",
                                                 rid)], body)
    assert hdrs["x-kwaf-oa-request-id"] == rid
    if expected is None:
        assert (status, reply) == (200, b"null")
    else:
        assert (status, zones(reply)) == (422, [expected])


def validation_spy(mod, monkeypatch):
    """The (zone, data) pairs handed to the application's validation, as
    they were handed (the validation lower-cases nested mappings in
    place)."""
    import copy
    seen = []
    real = mod.oa_data_validation

    def spy(z, zd, sd):
        seen.append((z, copy.deepcopy(zd)))
        return real(z, zd, sd)

    monkeypatch.setattr(mod, "oa_data_validation", spy)
    return seen


def seen_by_validation(mod, monkeypatch, host, uri, headers=(), body=b""):
    """The zone data that the application hands to its validation for one
    request to host (POST when it has a body), by zone name."""
    seen = validation_spy(mod, monkeypatch)
    digest = kaf.get_md5(host, None, None)
    call(mod.app, "POST" if body else "GET", "/" + digest + uri,
         list(headers), body)
    return dict(seen)


def generated(tmp_path_factory, name, docs):
    """A generator run on docs (host key to OpenAPI document) in a fresh
    directory, for a module's fixture: the Gen and the run's log records."""
    import pytest
    mp = pytest.MonkeyPatch()
    g = Gen(tmp_path_factory.mktemp(name), mp)
    g.write(docs)
    logs = g.run()
    mp.undo()
    return g, logs
