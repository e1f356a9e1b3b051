"""Models: loading at start-up, the model exchange (202/203/304), safe
unpacking and removal, the fatal texts and the restart check."""
import base64
import io
import json
import os
import struct
import zipfile

import joblib
import pytest
import requests

import zeq
from zeq_harness import STOPPED

pytestmark = pytest.mark.filterwarnings("ignore::DeprecationWarning")


def put_model(d, name, obj=None, raw=None):
    p = d.path("infer", name)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    if raw is not None:
        with open(p, "wb") as f:
            f.write(raw)
    else:
        joblib.dump(obj if obj is not None else {"model": name}, p)
    return p


def zip_bytes(members):
    b = io.BytesIO()
    with zipfile.ZipFile(b, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in members:
            z.writestr(name, data)
    return b.getvalue()


def model_requests(d):
    return [r for r in d.api.state.requests if r[1] == "/get_models_uri"]


def sent_inventory(req):
    return json.loads(base64.b64decode(req[2]))


def test_models_loaded_at_start_up(daemon):
    d = daemon
    vhosts = ["a.com", "b.com", "*.c.com", "d.com", "A.COM", "e.com", "f.com"]
    d.api.state.vhosts = vhosts
    d.configure(zeq_conf=d.default_zeq_conf("debug = on\n"))
    put_model(d, "a.com_rf.infer", {"rf": "a"})
    put_model(d, "a.com_vect.infer", {"vect": "a"})
    put_model(d, "b.com_rf.infer")                       # no vect file
    put_model(d, "_.c.com_rf.infer", {"rf": "c"})
    put_model(d, "_.c.com_vect.infer", {"vect": "c"})
    put_model(d, "d.com_rf.infer", raw=b"not a model")   # raises while loading
    put_model(d, "d.com_vect.infer")
    put_model(d, "e.com_rf.infer", raw=b"")              # loads as nothing
    put_model(d, "e.com_vect.infer")
    put_model(d, "f.com_rf.infer", {"rf": "f"})
    put_model(d, "f.com_vect.infer", {"vect": "f"})
    assert d.run(passes=0) is STOPPED
    inf = d.proc("infer_server_run")
    assert inf[3] is True
    assert inf[4] == ["a.com", "*.c.com", "A.COM", "f.com"]
    assert inf[5] == [{"rf": "a"}, {"rf": "c"}, {"rf": "a"}, {"rf": "f"}]
    assert inf[6] == [{"vect": "a"}, {"vect": "c"}, {"vect": "a"}, {"vect": "f"}]
    assert inf[7] == vhosts
    errors = [l for l in d.logs() if l[1] == "infer" and l[0] == "error"]
    assert len(errors) == 2
    assert errors[0][2].startswith("An error occurred while loading models for virtual host d.com: ")
    assert errors[1][2] == "Re-train the models for virtual host d.com"
    assert "Models have not been loaded" not in d.messages()


@pytest.mark.parametrize("vhosts,debug,line", [
    (["a.com"], True, True),
    (["a.com"], False, False),
    ([], True, False),
])
def test_no_models_loaded(daemon, vhosts, debug, line):
    d = daemon
    d.api.state.vhosts = vhosts
    d.configure(zeq_conf=d.default_zeq_conf("debug = {}\n".format("on" if debug else "off")))
    put_model(d, "a.com_rf.infer")
    assert d.run(passes=0) is STOPPED
    inf = d.proc("infer_server_run")
    assert inf[3] is False and inf[4:7] == ([], [], [])
    got = ("debug", "infer", "Models have not been loaded") in d.logs()
    assert got is line


def test_download_two_archives_then_304(daemon, tmp_path, capsys):
    d = daemon
    d.api.state.vhosts = ["a.com"]
    d.configure()
    first = zip_bytes([("a.com_rf.infer", b"rf1"), ("a.com_vect.infer", b"vect1"),
                       ("../evil.infer", b"up"), ("/abs/x.infer", b"abs"),
                       ("readme.txt", b"text"), ("dir/", b""), ("./sub/../m.infer", b"m")])
    second = zip_bytes([("b.com_rf.infer", b"rf2")])
    d.api.state.model_replies = [(202, base64.b64encode(first)),
                                 (202, base64.b64encode(second)), (304, b"")]
    assert d.run(passes=11) is STOPPED
    infer = d.path("infer")
    assert open(os.path.join(infer, "a.com_rf.infer"), "rb").read() == b"rf1"
    assert open(os.path.join(infer, "evil.infer"), "rb").read() == b"up"
    assert open(os.path.join(infer, "abs", "x.infer"), "rb").read() == b"abs"
    assert open(os.path.join(infer, "sub", "m.infer"), "rb").read() == b"m"
    assert open(os.path.join(infer, "b.com_rf.infer"), "rb").read() == b"rf2"
    # nothing outside the model directory, no non-model file, archive gone
    assert not os.path.exists(os.path.join(os.path.dirname(infer), "evil.infer"))
    assert not os.path.exists("/abs/x.infer")
    assert not os.path.exists(os.path.join(infer, "readme.txt"))
    assert not os.path.exists(os.path.join(infer, "models.zip"))
    logs = d.logs()
    assert ("info", "os", "Models extracted: ../evil.infer") in logs
    assert [l for l in logs if l[2].startswith("An error occurred while extracting the models (readme.txt): ")]
    reqs = model_requests(d)
    assert len(reqs) == 3
    # every request carries the inventory of that moment
    assert sent_inventory(reqs[0]) == {}
    inv = sent_inventory(reqs[1])
    assert "a.com_rf.infer" in inv and "evil.infer" in inv and "b.com_rf.infer" not in inv
    assert "b.com_rf.infer" in sent_inventory(reqs[2])
    for r in reqs:
        assert r[0] == "POST" and r[4]["User-Agent"].startswith("Kestrova AI ZEQ Service (")
    # one restart after the stage
    assert d.service_calls().count("zeq_main restart") == 1
    assert d.messages()[-1] == "Kestrova AI ZEQ will be restarted"


def test_removal_takes_exactly_the_hosts_files(daemon):
    d = daemon
    d.api.state.vhosts = ["a.com"]
    d.configure()
    keep = ["a.com.au_rf.infer", "a.com.au_vect.infer", "c.com_rf.infer",
            "c.com_vect.infer", "a.comx_rf.infer"]
    gone = ["a.com_rf.infer", "a.com_vect.infer", "b.com_rf.infer", "b.com_vect.infer",
            "_.w.com_rf.infer", "_.w.com_vect.infer"]
    for n in keep + gone:
        put_model(d, n, raw=b"m")
    d.api.state.model_replies = [
        (203, b"['a.com:1', '*', ':', 'b.com', '../c.com', 42, '*.w.com:9']")]
    assert d.run(passes=11) is STOPPED
    for n in keep:
        assert os.path.exists(d.path("infer", n)), n
    for n in gone:
        assert not os.path.exists(d.path("infer", n)), n
    msgs = d.messages()
    for vh in ("a.com", "*", "", "b.com", "../c.com", "*.w.com"):
        assert "Models removed: {}".format(vh) in msgs
    assert [m for m in msgs if m.startswith("An error occurred while removing the models (42): ")]
    assert len(model_requests(d)) == 1
    assert d.service_calls().count("zeq_main restart") == 1


@pytest.mark.parametrize("reply,category,prefix", [
    ((203, b"__import__('os').system('touch /tmp/zeq-pwned')"), "api",
     "An error occurred while receiving the models from Kestrova WAF API: "),
    ((202, base64.b64encode(b"PK\x03\x04 not a zip")), "api",
     "An error occurred while receiving the models from Kestrova WAF API: "),
])
def test_bad_model_answers_still_restart(daemon, reply, category, prefix):
    d = daemon
    d.api.state.vhosts = ["a.com"]
    d.configure()
    put_model(d, "a.com_rf.infer", raw=b"m")
    d.api.state.model_replies = [reply]
    assert d.run(passes=11) is STOPPED
    assert [l for l in d.logs() if l[0] == "error" and l[1] == category and l[2].startswith(prefix)]
    assert os.path.exists(d.path("infer", "a.com_rf.infer"))
    assert not os.path.exists("/tmp/zeq-pwned")
    if reply[0] == 202:
        assert os.path.exists(d.path("infer", "models.zip"))
    assert d.service_calls().count("zeq_main restart") == 1


def test_archive_over_the_size_bound_is_refused(daemon):
    d = daemon
    d.api.state.vhosts = ["a.com"]
    d.configure()
    data = bytearray(zip_bytes([("big.infer", b"x" * 100), ("ok.infer", b"fine")]))
    # the central directory claims 2 GiB for the first member
    i = data.index(b"PK\x01\x02")
    data[i + 24:i + 28] = struct.pack("<I", 0x7FFFFFFF)
    d.api.state.model_replies = [(202, base64.b64encode(bytes(data))), (304, b"")]
    assert d.run(passes=11) is STOPPED
    assert not os.path.exists(d.path("infer", "big.infer"))
    assert open(d.path("infer", "ok.infer"), "rb").read() == b"fine"
    assert [m for m in d.messages()
            if m.startswith("An error occurred while extracting the models (big.infer): archive exceeds")]


def test_unchanged_list_and_304(daemon):
    d = daemon
    d.api.state.vhosts = ["a.com"]
    d.configure()
    assert d.run(passes=22) is STOPPED
    assert len(model_requests(d)) == 2
    assert "zeq_main restart" not in d.service_calls()
    assert not [l for l in d.logs() if l[1] == "api"]


@pytest.mark.parametrize("status", [500, 404])
def test_other_status_is_an_error(daemon, status):
    d = daemon
    d.api.state.vhosts = ["a.com"]
    d.configure()
    d.api.state.model_replies = [(status, b"")]
    assert d.run(passes=11) is STOPPED
    assert ("error", "api", "An error occurred while receiving data from {}/get_models_uri: <Response [{}]>"
            .format(d.api.url, status)) in d.logs()
    assert len(model_requests(d)) == 1
    assert "zeq_main restart" not in d.service_calls()


def test_changed_list_with_empty_start_list(daemon):
    d = daemon
    d.configure()
    tag = {}

    def on_sleep(n):
        if d.started:
            d.api.state.vhosts = ["new.com"]
    d.on_sleep = on_sleep
    assert d.run(passes=11) is STOPPED
    assert ("info", "infer", "The list of Kestrova AI virtual hosts has been changed") in d.logs()
    assert model_requests(d) == []
    assert d.service_calls().count("zeq_main restart") == 1


@pytest.mark.parametrize("text,fatal", [
    ("[Errno 24] Too many open files", True),
    ("Cannot allocate memory", True),
    ("cannot allocate memory", False),
])
def test_fatal_texts(daemon, monkeypatch, capsys, text, fatal):
    d = daemon
    d.api.state.vhosts = ["a.com"]
    d.configure()

    def init_session():
        raise OSError(text)
    monkeypatch.setattr(zeq, "init_session", init_session)
    assert d.run(passes=11) is STOPPED
    stage = "An error occurred while receiving the models from Kestrova WAF API: " + text
    line = text + ": Kestrova AI ZEQ will be restarted"
    logs = [l for l in d.logs() if l[0] in ("error", "fatal")]
    if fatal:
        assert logs == [("error", "api", stage), ("fatal", "os", line)]
        assert capsys.readouterr().out.splitlines() == [line]
        assert d.service_calls().count("zeq_main restart") == 1
        assert [s for p, s in d.sleeps if p == 11 and s == 5] == [5, 5]
        assert "Kestrova AI ZEQ will be restarted" not in d.messages()
    else:
        assert logs == [("error", "api", stage)]
        assert "zeq_main restart" not in d.service_calls()


def test_fatal_text_with_restart_flag_restarts_twice(daemon, monkeypatch):
    d = daemon
    d.api.state.vhosts = ["a.com"]
    d.configure()

    def on_sleep(n):
        if d.started:
            d.api.state.vhosts = ["a.com", "b.com"]
    d.on_sleep = on_sleep

    def init_session():
        raise MemoryError("Cannot allocate memory")
    monkeypatch.setattr(zeq, "init_session", init_session)
    assert d.run(passes=11) is STOPPED
    assert d.service_calls().count("zeq_main restart") == 2
    assert d.messages()[-1] == "Kestrova AI ZEQ will be restarted"


def test_proxy_failure_is_a_network_error(daemon):
    d = daemon
    from zeq_harness import free_port
    closed = free_port()
    d.configure(kwaf_conf="kwaf_api_conf host={} api=127.0.0.1:{};\n".format(d.api.url, closed))
    d.write("infer/db/vhosts_list.db", '["a.com"]')
    assert d.run(passes=11) is STOPPED
    stage = [l for l in d.logs()
             if l[2].startswith("An error occurred while receiving the models from Kestrova WAF API: ")]
    assert len(stage) == 1 and stage[0][:2] == ("error", "network")
    assert "zeq_main restart" not in d.service_calls()


def test_archive_cannot_write_through_a_link(daemon, tmp_path):
    d = daemon
    d.api.state.vhosts = ["a.com"]
    d.configure()
    outside = tmp_path / "outside"
    outside.mkdir()
    os.makedirs(d.path("infer"), exist_ok=True)
    os.symlink(str(outside), d.path("infer", "link"))
    os.symlink(str(outside / "t.infer"), d.path("infer", "t.infer"))
    data = zip_bytes([("link/x.infer", b"x"), ("t.infer", b"t"), ("ok.infer", b"ok")])
    d.api.state.model_replies = [(202, base64.b64encode(data)), (304, b"")]
    assert d.run(passes=11) is STOPPED
    assert list(outside.iterdir()) == []
    assert open(d.path("infer", "ok.infer"), "rb").read() == b"ok"
    msgs = d.messages()
    for name in ("link/x.infer", "t.infer"):
        assert [m for m in msgs if m.startswith(
            "An error occurred while extracting the models ({}): outside the model directory".format(name))]
