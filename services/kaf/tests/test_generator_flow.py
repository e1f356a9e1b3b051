"""The generator run: loading, re-keying, the two files by compare-and-
replace (golden files for the no-schema and the pet-store case), the
restart decision and its retry, and the failure paths."""
import json
import os

import pytest

import kaf
from generator_helpers import Gen

GOLDEN = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden")
UPDATE = os.environ.get("KAF_UPDATE_GOLDEN") == "1"

PETSTORE = {
    "openapi": "3.0.3",
    "info": {"title": "Pet store", "version": "1.0"},
    "paths": {
        "/pets": {
            "get": {"parameters": [
                {"name": "limit", "in": "query",
                 "schema": {"type": "integer", "maximum": 100}},
                {"name": "tags", "in": "query", "explode": False,
                 "schema": {"type": "array", "items": {"type": "string"}}},
                {"name": "X-Trace", "in": "header", "required": True,
                 "schema": {"type": "string"}},
            ]},
            "post": {"requestBody": {"required": True, "content": {
                "application/json": {"schema": {
                    "type": "object", "required": ["name"],
                    "properties": {"name": {"type": "string"},
                                   "age": {"type": "integer",
                                           "nullable": True}}}},
                "application/*+xml": {}}}},
        },
        "/pets/{petId}": {
            "get": {"parameters": [
                {"name": "petId", "in": "path", "required": True,
                 "schema": {"type": "integer"}},
                {"name": "session", "in": "cookie", "required": True,
                 "schema": {"type": "string", "minLength": 3}},
            ]},
            "delete": {"parameters": [
                {"name": "petId", "in": "path", "required": True,
                 "style": "matrix", "schema": {"type": "integer"}},
            ]},
        },
        "/owners/{ownerId}/pets/": {
            "get": {"parameters": [
                {"name": "ownerId", "in": "path", "required": True,
                 "style": "label", "explode": True,
                 "schema": {"type": "array", "items": {"type": "integer"}}},
            ]},
        },
    },
}

HOST = "pets.example.com"


def golden(name, text):
    path = os.path.join(GOLDEN, name)
    if UPDATE:
        with open(path, "w", encoding="utf-8", newline="") as f:
            f.write(text)
    with open(path, encoding="utf-8", newline="") as f:
        return f.read()


def portable(g):
    """The application text with the temporary directory made neutral."""
    return g.app_text().replace(g.schemas, "/etc/nginx/kwaf/kaf/schemas.json")


def updated(g, *paths):
    return [("info", "os", "File {} has been updated".format(p))
            for p in paths]


@pytest.fixture
def g(tmp_path, monkeypatch):
    return Gen(tmp_path, monkeypatch)


def one_op(path, param="q"):
    return {"get": {"parameters": [{"name": param, "in": "query",
                                    "schema": {"type": "string"}}]}}


@pytest.mark.parametrize("content", [None, ""])
def test_no_schema_golden(g, content):
    if content is not None:
        with open(g.oa, "w") as f:
            f.write(content)
    logs = g.run()
    assert logs == updated(g, g.schemas, g.app)
    with open(g.schemas, encoding="ascii") as f:
        assert f.read() == "{}"
    text = portable(g)
    assert text == golden("api_no_schema.py.txt", text)
    assert text.endswith(
        "app.add_middleware(oa_connection_close)\n"
        '@app.get("/")\nasync def generic():\n    return\n')
    compile(g.app_text(), g.app, "exec")
    assert sorted(os.listdir(g.dir)) == sorted(
        ["settle"] + [os.path.basename(p) for p in [g.app, g.schemas]]
        + ([os.path.basename(g.oa)] if content is not None else []))
    # files changed: the service is asked, and not running is left alone
    assert g.svc.actions() == ["status"]


def test_petstore_golden(g):
    g.write({HOST: PETSTORE})
    logs = g.run()
    assert logs == updated(g, g.schemas, g.app)
    with open(g.schemas, encoding="ascii") as f:
        stext = f.read()
    assert stext == golden("schemas_petstore.json", stext)
    assert not stext.endswith("\n")
    hosts = json.loads(stext)
    (digest,) = hosts
    assert digest == kaf.get_md5(HOST, None, None)
    assert list(hosts[digest]) == ["/pets", "/owners/{OWNERID}/pets/",
                                   "/pets/{PETID}"]
    text = portable(g)
    assert text == golden("api_petstore.py.txt", text)
    compile(g.app_text(), g.app, "exec")
    assert '@app.get("/")' not in text
    # restart was due and the service is not running: asked, not restarted
    assert g.svc.actions() == ["status"]


def test_second_call_replaces_nothing(g):
    g.write({HOST: PETSTORE})
    g.run()
    before = (os.stat(g.app).st_mtime_ns, os.stat(g.schemas).st_mtime_ns)
    assert g.run() == []
    assert g.svc.calls == []
    assert (os.stat(g.app).st_mtime_ns,
            os.stat(g.schemas).st_mtime_ns) == before
    assert not os.path.exists(g.app + ".tmp")
    assert not os.path.exists(g.schemas + ".tmp")


@pytest.mark.parametrize("restart,status,actions,logged", [
    (True, 0, ["status", "restart"], True),
    (True, 3, ["status"], False),
    (True, "0", ["status"], False),
    (False, 0, [], False),
])
def test_restart_decision_when_nothing_changed(g, restart, status, actions,
                                               logged):
    g.run()
    g.svc.status = status
    logs = g.run(restart=restart)
    assert g.svc.actions() == actions
    assert all(c[0] == "api_firewall" and c[2] is g.q_ec and c[3] is g.q_log
               for c in g.svc.calls)
    assert logs == ([("info", "openapi",
                      "Kestrova API Firewall: service restarting")]
                    if logged else [])


def test_schema_file_change_alone_restarts(g):
    doc = {"openapi": "3.1.0", "info": {"title": "t", "version": "1"},
           "paths": {"/a": {"get": {"parameters": [
               {"name": "n", "in": "query",
                "schema": {"type": "integer", "maximum": 5}}]}}}}
    g.write({HOST: doc})
    g.run()
    doc["paths"]["/a"]["get"]["parameters"][0]["schema"]["maximum"] = 6
    g.write({HOST: doc})
    g.svc.status = 0
    logs = g.run()
    assert logs == updated(g, g.schemas) + [
        ("info", "openapi", "Kestrova API Firewall: service restarting")]
    assert g.svc.actions() == ["status", "restart"]


def test_path_templates_are_upper_cased(g):
    paths = ["/a/{b}/c/{d_1}", "/files/{file-name}", "/x/{}", "/users/{ID}",
             "/m/{X}", "/m/{x}", "/plain"]
    doc = {"openapi": "3.1.0", "info": {"title": "t", "version": "1"},
           "paths": {p: one_op(p, "q%d" % i) for i, p in enumerate(paths)}}
    g.write({HOST: doc})
    g.run()
    host = g.schemas_json()[kaf.get_md5(HOST, None, None)]
    kept = [p for p in host if p in ("/files/{file-name}", "/x/{}",
                                     "/users/{ID}", "/plain", "/m/{X}")]
    assert set(host) == {"/a/{B}/c/{D_1}", "/files/{file-name}", "/x/{}",
                         "/users/{ID}", "/m/{X}", "/plain"}
    # unchanged paths first in delivered order, rewritten ones after
    assert list(host)[-1] == "/a/{B}/c/{D_1}"
    assert list(host)[:len(kept)] == kept
    # '/m/{x}' came later than '/m/{X}': its operations win
    assert list(host["/m/{X}"]["get"]["args"]["properties"]) == ["q5"]


def test_reading_failure_is_logged_and_an_empty_set_is_written(g):
    os.mkdir(g.oa)
    logs = g.run()
    assert logs[0][:2] == ("error", "os")
    assert logs[0][2].startswith(
        "An error occurred while loading data from {}: ".format(g.oa))
    assert logs[1:] == updated(g, g.schemas, g.app)
    assert g.app_text().endswith("async def generic():\n    return\n")


class ReplaceFails:
    """The module's os, with a replace that fails (a full or read-only
    target file system)."""

    def __init__(self):
        self._os = os

    def __getattr__(self, name):
        return getattr(self._os, name)

    def replace(self, src, dst):
        raise OSError(28, "No space left on device")


def test_failed_copy_keeps_the_last_good_schema_file(g, monkeypatch):
    g.write({HOST: PETSTORE})
    g.run()
    with open(g.schemas) as f:
        good = f.read()
    g.write({})
    monkeypatch.setattr(kaf, "os", ReplaceFails())
    logs = g.run()
    assert logs[0] == ("error", "os",
                       "An error occurred while storing data from {} to {}: "
                       "[Errno 28] No space left on device".format(
                           g.schemas + ".tmp", g.schemas))
    with open(g.schemas) as f:
        assert f.read() == good
    assert not os.path.exists(g.schemas + ".tmp")
    # the application copy fails as well: the final handler, no restart
    assert logs[1][:2] == ("error", "openapi")
    assert logs[1][2].startswith("An error occurred while generating "
                                 "FastAPI data: ")
    assert len(logs) == 2
    assert g.svc.calls == []


def test_failed_application_write_and_restart_retried(g):
    g.write({HOST: PETSTORE})
    good_app = g.app
    g.app = os.path.join(g.dir, "missing-dir", "api.py")
    logs = g.run()
    assert logs[0] == updated(g, g.schemas)[0]
    assert logs[1][:2] == ("error", "openapi")
    assert logs[1][2].startswith("An error occurred while generating "
                                 "FastAPI data: ")
    assert g.svc.calls == []
    # The schema file changed but nobody restarted the service: the next
    # call restarts although the schema file is now unchanged.
    g.app = good_app
    g.svc.status = 0
    logs = g.run()
    assert logs == updated(g, g.app) + [
        ("info", "openapi", "Kestrova API Firewall: service restarting")]
    assert g.svc.actions() == ["status", "restart"]


@pytest.mark.parametrize("failing", ["status", "restart"])
def test_failed_restart_is_retried_on_the_next_call(g, failing):
    g.run()
    g.svc.status = 0
    setattr(g.svc, failing, OSError("service command missing"))
    logs = g.run(restart=True)
    assert logs[-1] == ("error", "os",
                        "An error occurred while restarting Kestrova API "
                        "Firewall: service command missing")
    g.svc.status, g.svc.restart = 0, 0
    logs = g.run(restart=False)
    assert g.svc.actions() == ["status", "restart"]
    # done now: a further call without changes does nothing
    g.run(restart=False)
    assert g.svc.calls == []


def test_restart_with_failing_exit_status_is_retried(g):
    g.run()
    g.svc.status, g.svc.restart = 0, 1
    g.run(restart=True)
    g.svc.restart = 0
    g.run()
    assert g.svc.actions() == ["status", "restart"]
    g.run()
    assert g.svc.calls == []


def test_requested_restart_survives_a_failed_run(g):
    g.run()
    good = g.app
    g.app = os.path.join(g.dir, "nodir", "api.py")
    g.svc.status = 0
    g.run(restart=True)
    assert g.svc.calls == []
    g.app = good
    g.run(restart=False)
    assert g.svc.actions() == ["status", "restart"]


class NoTruth:
    def __bool__(self):
        raise ValueError("no truth value")


def test_restart_flag_is_tested_at_the_end(g):
    g.run()
    logs = g.run(restart=NoTruth())
    assert logs == [("error", "openapi", "An error occurred while generating "
                     "FastAPI data: no truth value")]
    assert g.svc.calls == []
