"""Zone decoding, memory checks, model verdicts and the bot check of the
core stand-in."""
import base64
import json
import os
import queue
import sys

import pytest

import core
from core import botgate_processing, get_dyn_b64_v, infer_processing, zone_replace

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "infer"))
import train_model  # noqa: E402


def b64(t):
    return base64.b64encode(t.encode()).decode()


@pytest.mark.parametrize("value,want", [
    (b64("/index.html?a=1"), "/index.html?a=1"),
    ("", ""),
    (None, ""),
    (base64.b64encode(b"\xffok").decode(), "\ufffdok"),
])
def test_decode_zone(value, want):
    assert get_dyn_b64_v({"url": value}, "url", "r", None, None) == want


def test_decode_missing_zone_is_empty():
    assert get_dyn_b64_v({}, "body", "r", None, None) == ""


@pytest.mark.parametrize("value", ["abc", "@@@@", "YQ==YQ==x", 5, ["YQ=="], "é"])
def test_decode_rejects_non_base64(value):
    with pytest.raises(ValueError):
        get_dyn_b64_v({"args": value}, "args", "r", None, None)


def test_zone_order_and_names():
    assert core.zones[0] == "url" and "body" in core.zones
    assert [zone_replace(z) for z in core.zones] == [
        "URL", "ARGS", "Cookie", "User-Agent", "Referer", "HEADERS", "BODY"]
    assert zone_replace("User-Agent") == "User-Agent"


def test_memory_figures():
    mb = core.get_available_memory(None, None)
    assert mb > 0
    assert core.check_available_memory("r", None, None) is (mb >= core.min_available_memory)


@pytest.fixture(scope="module")
def models(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("m"))
    train_model.train(d, ["example.com"])
    pv, pr = core.infer_model_paths(d, "example.com")
    return core.infer_model_load(pr), core.infer_model_load(pv)


R3 = {"request_id": "r", "result": "3"}
R4 = {"request_id": "r", "result": "4"}
ATTACK = "' UNION SELECT password FROM users --"


def verdict(models, jdata, b64wl=(), mt_data=None, is_ws=False, ws_body="", q_mt=None, q_log=None):
    rf, vect = models
    zones = dict.fromkeys(core.zones, "")
    zones.update(jdata)
    return infer_processing(zones, "r", "example.com", is_ws, ws_body, list(b64wl), mt_data or {},
                            R3, R4, "example.com", rf, vect, q_mt, None, q_log, False)


@pytest.mark.parametrize("jdata,result,mz", [
    ({"url": "/products/42", "args": "page=2"}, "0", None),
    ({"args": ATTACK}, "1", "ARGS"),
    ({"cookie": "<script>alert(1)</script>", "ua": "Mozilla/5.0 Firefox/121.0"}, "1", "Cookie"),
    ({"url": "/../../../etc/passwd", "body": "; cat /etc/passwd"}, "1", "URL|BODY"),
])
def test_model_verdicts(models, jdata, result, mz):
    r = verdict(models, jdata)
    assert r["result"] == result and r.get("mz") == mz and r["request_id"] == "r"


def test_whitelisted_value_is_not_judged(models):
    assert verdict(models, {"args": ATTACK}, b64wl=[b64(ATTACK)])["result"] == "0"


def test_websocket_judges_body_only(models):
    r = verdict(models, {"body": "<svg/onload=alert(1)>", "args": ATTACK}, is_ws=True, ws_body="Qk9E")
    assert r == {"request_id": "r", "result": "1", "mz": "BODY", "body": "Qk9E"}
    assert verdict(models, {"body": ""}, is_ws=True, ws_body="x") == R3


def test_mt_record_for_matching_prefix(models):
    q = queue.Queue()
    verdict(models, {"url": "/api/orders", "args": ATTACK}, mt_data={"example.com": ["/api/"]}, q_mt=q)
    verdict(models, {"url": "/static/x.css"}, mt_data={"example.com": ["/api/"]}, q_mt=q)
    rec = q.get_nowait()
    assert rec == {"request_id": "r", "vhost": "example.com", "url": "/api/orders",
                   "result": "1", "mz": "ARGS"}
    assert q.empty()


def test_model_failure_returns_4_and_logs(models):
    class Broken:
        def transform(self, x):
            raise RuntimeError("corrupt vectoriser")
    q = queue.Queue()
    rf, _ = models
    r = infer_processing({"url": "/x"}, "r", "example.com", False, "", [], {}, R3, R4,
                         "example.com", rf, {"url": Broken()}, None, None, q, False)
    assert r is R4
    assert "corrupt vectoriser" in q.get_nowait()["message"]


BROWSER = {"userAgent": "Mozilla/5.0 (X11; Linux x86_64) Firefox/121.0", "webdriver": False}


@pytest.mark.parametrize("bgid,fp,ok", [
    ("bg-1", json.dumps(BROWSER), True),
    ("bg-1", BROWSER, True),
    ("", json.dumps(BROWSER), False),
    (None, json.dumps(BROWSER), False),
    ("bg-1", "", False),
    ("bg-1", "{not json", False),
    ("bg-1", json.dumps(dict(BROWSER, webdriver=True)), False),
    ("bg-1", json.dumps({"userAgent": "Mozilla/5.0 HeadlessChrome/120"}), False),
    ("bg-1", json.dumps({"userAgent": "python-requests/2.32"}), False),
    ("bg-1", json.dumps({"screen": [1, 2]}), False),
    ("bg-1", [1, 2], False),
])
def test_bot_check(bgid, fp, ok):
    assert botgate_processing("q", bgid, "192.0.2.1", fp, None, queue.Queue()) is ok


class _Evil:
    def __reduce__(self):
        return (os.system, ("echo pwned > /dev/null",))


@pytest.mark.parametrize("payload", [
    {"url": _Evil()},
    {"url": os.system},
    [__import__("subprocess").Popen],
])
def test_model_load_refuses_foreign_callables(tmp_path, payload):
    import pickle

    import joblib
    p = str(tmp_path / "x_rf.infer")
    joblib.dump(payload, p)
    with pytest.raises(pickle.UnpicklingError, match="which a model may not hold"):
        core.infer_model_load(p)


def test_model_load_rebuilds_trained_model(models, tmp_path):
    import joblib
    rf, vect = models
    assert type(rf["url"]).__name__ == "RandomForestClassifier"
    p = str(tmp_path / "plain.infer")
    joblib.dump({"a": [1, 2.5, "x"], "b": (None, True)}, p)
    assert core.infer_model_load(p) == {"a": [1, 2.5, "x"], "b": (None, True)}
