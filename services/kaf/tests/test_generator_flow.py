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


def snapshot(g):
    """Every file of the generator's directory with its bytes."""
    out = {}
    for name in sorted(os.listdir(g.dir)):
        path = os.path.join(g.dir, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out[name] = f.read()
        else:
            out[name] = "dir"
    return out


def test_reading_failure_without_earlier_outputs_writes_an_empty_set(g):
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


def test_failed_copy_keeps_the_last_good_files(g, monkeypatch):
    g.write({HOST: PETSTORE})
    g.run()
    g.write({})
    good = snapshot(g)
    monkeypatch.setattr(kaf, "os", ReplaceFails())
    logs = g.run()
    assert logs == [("error", "os",
                     "An error occurred while storing data from {} to {}: "
                     "[Errno 28] No space left on device".format(
                         g.schemas + ".tmp", g.schemas))]
    # the application did not follow alone
    assert snapshot(g) == good
    assert g.svc.calls == []


class ReplaceFailsFor(ReplaceFails):
    """Only putting the one target in place fails."""

    def __init__(self, target):
        super().__init__()
        self.target = target

    def replace(self, src, dst):
        if dst == self.target:
            raise OSError(28, "No space left on device")
        return self._os.replace(src, dst)


def test_failed_application_replace_puts_the_schema_file_back(g,
                                                             monkeypatch):
    g.write({HOST: PETSTORE})
    g.run()
    g.write({})
    good = snapshot(g)
    monkeypatch.setattr(kaf, "os", ReplaceFailsFor(g.app))
    logs = g.run()
    assert logs == [("error", "openapi", "An error occurred while generating "
                     "FastAPI data: [Errno 28] No space left on device")]
    assert snapshot(g) == good
    assert g.svc.calls == []


def test_bad_application_directory_writes_nothing(g):
    g.write({HOST: PETSTORE})
    good_app = g.app
    g.app = os.path.join(g.dir, "missing-dir", "api.py")
    logs = g.run()
    assert logs == [("error", "openapi", "An error occurred while generating "
                     "FastAPI data: api_app_fname: directory {} does not "
                     "exist".format(os.path.dirname(g.app)))]
    assert not os.path.exists(g.schemas)
    assert g.svc.calls == []
    g.app = good_app
    g.svc.status = 0
    logs = g.run()
    assert logs == updated(g, g.schemas, g.app) + [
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


def spoil_missing(g):
    os.remove(g.oa)


def spoil_unreadable(g):
    os.remove(g.oa)
    os.mkdir(g.oa)


def spoil_text(text):
    def spoil(g):
        with open(g.oa, "w") as f:
            f.write(text)
    return spoil


def spoil_write_check(g):
    # the write-check file cannot be written: no entry can be checked
    os.mkdir(os.path.join(g.dir, "schema.tmp"))


@pytest.mark.parametrize("spoil,first", [
    (spoil_missing, None),
    (spoil_unreadable, ("error", "os", "An error occurred while loading "
                        "data from {oa}: [Errno 21] Is a directory")),
    (spoil_text("{\"schemas\": [{\"schema_name\": \"x\""), (
        "error", "openapi", "An error occurred while processing OpenAPI "
        "schemas ({\"schemas\": [{\"schema_name\": \"x\"): Expecting ',' "
        "delimiter: line 1 column 33 (char 32)")),
    (spoil_text("{\"items\": []}"), (
        "error", "openapi", "An error occurred while processing OpenAPI "
        "schemas ({\"items\": []}): 'schemas'")),
    (spoil_write_check, ("error", "os", "An error occurred while "
                         "processing OpenAPI schema for pets.example.com: "
                         "[Errno 21] Is a directory")),
])
def test_failures_leave_the_last_good_files(g, spoil, first):
    g.write({HOST: PETSTORE})
    g.run()
    spoil(g)
    good = snapshot(g)
    g.svc.status = 0
    logs = g.run()
    assert snapshot(g) == good
    if first is None:
        assert logs == []
    else:
        level, cat, msg = first
        assert logs[0][:2] == (level, cat)
        assert logs[0][2].startswith(msg.replace("{oa}", g.oa))
    assert not any("has been updated" in m for _, _, m in logs)
    # nothing changed, nothing asked for: no restart
    assert g.svc.calls == []


def test_a_bad_entry_between_two_good_ones_leaves_out_only_itself(g):
    with open(g.oa, "w") as f:
        json.dump({"schemas": [
            {"schema_name": "one.example", "schema": b64(PETSTORE)},
            {"schema_name": "bad.example", "schema": "eyJvcGVu"},
            {"schema_name": "two.example", "schema": b64(PETSTORE)}]}, f)
    logs = g.run()
    assert logs[0][:2] == ("error", "openapi")
    assert logs[0][2].startswith("An error occurred while processing "
                                 "OpenAPI schema for bad.example: ")
    assert logs[1:] == updated(g, g.schemas, g.app)
    hosts = g.schemas_json()
    assert list(hosts) == [kaf.get_md5("one.example", None, None),
                           kaf.get_md5("two.example", None, None)]
    for digest in hosts:
        assert '@app.get("/%s/pets")' % digest in g.app_text()


def b64(doc):
    import base64
    return base64.b64encode(json.dumps(doc).encode()).decode()


def test_relative_paths_are_written_absolute(g, monkeypatch, tmp_path):
    g.write({HOST: PETSTORE})
    monkeypatch.chdir(g.dir)
    rel = kaf.api_generator(False, ".", "oa_schemas.json", "api.py",
                            "schemas.json", g.q_ec, g.q_log)
    assert rel is None
    assert g.logs() == updated(g, "schemas.json", "api.py")
    text = g.app_text()
    assert "with open(%r, 'r') as f:" % g.schemas in text
    assert "'An error occurred while loading data from file %s: {}'" % (
        g.schemas) in text
    # run from elsewhere, as gunicorn --chdir would
    monkeypatch.chdir(str(tmp_path / "settle"))
    from generator_helpers import load_app
    mod = load_app(g.app)
    assert list(mod.oa_schema) == [kaf.get_md5(HOST, None, None)]


BAD_ARGS = [
    ("api_app_fname", None, "api_app_fname is not a path: None"),
    ("api_app_fname", 4, "api_app_fname is not a path: 4"),
    ("api_schemas_fname", b"schemas.json",
     "api_schemas_fname is not a path: b'schemas.json'"),
    ("api_schemas_fname", "", "api_schemas_fname is not a path: ''"),
    ("api_app_fname", "{dir}/isdir", "api_app_fname {dir}/isdir is a "
     "directory"),
    ("api_schemas_fname", "{dir}/tmpdir", "api_schemas_fname "
     "{dir}/tmpdir.tmp is a directory"),
    ("api_schemas_fname", "{dir}/nodir/s.json",
     "api_schemas_fname: directory {dir}/nodir does not exist"),
    ("api_schemas_fname", "{dir}/api.py", "api_schemas_fname {dir}/api.py "
     "is another argument's file as well"),
    ("api_app_fname", "{dir}/oa_schemas.json", "api_app_fname "
     "{dir}/oa_schemas.json is another argument's file as well"),
    ("oa_schemas_fname", 0, "oa_schemas_fname is not a path: 0"),
    ("kaf_dir", None, "kaf_dir is not a path: None"),
    ("kaf_dir", "{dir}/api.py", "kaf_dir {dir}/api.py is not a directory"),
]


@pytest.mark.parametrize("arg,value,message", BAD_ARGS)
def test_bad_arguments_write_nothing(g, monkeypatch, arg, value, message):
    g.write({HOST: PETSTORE})
    g.run()
    os.mkdir(os.path.join(g.dir, "isdir"))
    os.mkdir(os.path.join(g.dir, "tmpdir.tmp"))
    g.write({HOST: dict(PETSTORE, paths={})})
    monkeypatch.chdir(g.dir)
    good = snapshot(g)
    args = {"is_restart_kaf": True, "kaf_dir": g.dir,
            "oa_schemas_fname": g.oa, "api_app_fname": g.app,
            "api_schemas_fname": g.schemas, "q_ec": g.q_ec,
            "q_log": g.q_log}
    args[arg] = value.format(dir=g.dir) if isinstance(value, str) else value
    g.svc.status = 0
    g.svc.calls.clear()
    assert kaf.api_generator(**args) is None
    assert g.logs() == [("error", "openapi", "An error occurred while "
                         "generating FastAPI data: " + message.format(
                             dir=g.dir))]
    # no stray file, neither output changed, no restart yet
    assert snapshot(g) == good
    assert g.svc.calls == []
    # the requested restart is owed to the next good run
    g.run()
    assert g.svc.actions() == ["status", "restart"]
