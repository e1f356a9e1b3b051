"""Model processing of the machine-learning inspection server: request
zones, their decoding, the memory gates and the verdict of the per-zone
character n-gram vectorisers and random forests.

A model pair is two joblib files, `<vhost>_vect.infer` and `<vhost>_rf.infer`,
each holding a mapping zone -> fitted object (a vectoriser with `transform`,
a classifier with `predict_proba` whose class 1 means attack). A plain
object instead of a mapping serves every zone.
"""
import base64
import binascii
import os

from .log import log_processing

__all__ = ["zones", "zone_replace", "get_dyn_b64_v", "check_available_memory",
           "get_available_memory", "infer_processing", "infer_model_paths",
           "infer_model_load", "min_available_memory", "attack_threshold"]

# Zone keys of the analysis request, in the engine's order.
zones = ("url", "args", "cookie", "ua", "referer", "other_headers", "body")

# Display names; they are also the zone words the engine reads from "mz".
_ZONE_NAMES = {
    "url": "URL", "uri": "URL", "args": "ARGS", "cookie": "Cookie",
    "ua": "User-Agent", "referer": "Referer", "other_headers": "HEADERS",
    "body": "BODY",
}

min_available_memory = int(os.environ.get("KWAF_MIN_AVAILABLE_MEMORY_MB", "64"))
attack_threshold = float(os.environ.get("KWAF_INFER_ATTACK_THRESHOLD", "0.5"))


def zone_replace(zone):
    """Display name of a zone key; unknown names (engine zone words such
    as "URL" or a header name) come back unchanged."""
    return _ZONE_NAMES.get(zone, zone)


def get_dyn_b64_v(jdata, zone, request_id, q_ec, q_log):
    """Decoded value of a zone: strict base64 (RFC 4648, padded), then
    UTF-8 with undecodable bytes replaced. A missing or null zone is empty.
    Raises on a value that is not base64 text."""
    v = jdata.get(zone)
    if v is None or v == "":
        return ""
    if not isinstance(v, str):
        raise ValueError("zone value is {}, not base64 text".format(type(v).__name__))
    try:
        raw = base64.b64decode(v.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError) as e:
        raise ValueError("invalid base64: {}".format(e)) from None
    return raw.decode("utf-8", errors="replace")


def get_available_memory(q_ec, q_log):
    """Free memory in megabytes (MemAvailable), -1 when unknown."""
    try:
        with open("/proc/meminfo", encoding="ascii") as f:
            for line in f:
                if line.startswith("MemAvailable:"):
                    return int(line.split()[1]) // 1024
        return -1
    except Exception as e:
        log_processing(q_ec, q_log, "error", "os",
                       "An error occurred while reading available memory: {}".format(e))
        return -1


def check_available_memory(id, q_ec, q_log):
    """True when at least `min_available_memory` MB are free. Unknown
    memory does not hold traffic back."""
    mem = get_available_memory(q_ec, q_log)
    if mem < 0:
        return True
    return mem >= min_available_memory


def infer_model_paths(infer_dir, vhost):
    return (os.path.join(infer_dir, "{}_vect.infer".format(vhost)),
            os.path.join(infer_dir, "{}_rf.infer".format(vhost)))


# Model files come from the management API; a pickle may name any callable,
# so only the types a fitted model is made of may be rebuilt.
_MODEL_NAMES = {
    ("joblib.numpy_pickle", "NumpyArrayWrapper"), ("numpy", "dtype"), ("numpy", "ndarray"),
    ("numpy.core.multiarray", "scalar"), ("numpy.core.multiarray", "_reconstruct"),
    ("copyreg", "_reconstructor"), ("collections", "OrderedDict"), ("collections", "defaultdict"),
} | {("builtins", n) for n in ("object", "dict", "list", "tuple", "set", "frozenset", "slice",
                                "complex", "float", "int", "str", "bytes", "bytearray", "bool")}
_MODEL_PACKAGES = ("sklearn", "scipy.sparse")


def _model_name_allowed(module, name, obj):
    if (module, name) in _MODEL_NAMES:
        return True
    import numpy
    if module == "numpy" and isinstance(obj, type) and issubclass(obj, numpy.generic):
        return True
    # classes only: rebuilding one runs its constructor or __setstate__,
    # never an arbitrary function
    return (isinstance(obj, type) and module.split(".")[0] in ("sklearn", "scipy")
            and any(module == p or module.startswith(p + ".") for p in _MODEL_PACKAGES))


def infer_model_load(path):
    """The object of a joblib model file, rebuilt only from the types of
    fitted scikit-learn models; anything else raises UnpicklingError."""
    import pickle

    from joblib import numpy_pickle

    class _ModelUnpickler(numpy_pickle.NumpyUnpickler):
        def find_class(self, module, name):
            obj = super().find_class(module, name)
            if not _model_name_allowed(module, name, obj):
                raise pickle.UnpicklingError(
                    "model file refers to {}.{}, which a model may not hold".format(module, name))
            return obj

    with open(path, "rb") as f:
        with numpy_pickle._read_fileobject(f, path, None) as fobj:
            if isinstance(fobj, str):
                raise ValueError("model file in an outdated joblib format")
            return _ModelUnpickler(path, fobj, mmap_mode=None).load()


def _zone_model(model, zone):
    if isinstance(model, dict):
        m = model.get(zone)
        if m is None and zone == "url":
            m = model.get("uri")
        return m
    return model


def _attack_probability(vect_z, rf_z, value):
    x = vect_z.transform([value])
    proba = rf_z.predict_proba(x)[0]
    classes = list(getattr(rf_z, "classes_", [0, 1]))
    if 1 not in classes:
        return 0.0
    return float(proba[classes.index(1)])


def _b64(value):
    return base64.b64encode(value.encode("utf-8")).decode("ascii")


def _mt_applies(mt_data, vhost, url):
    """MT data maps a virtual host (or "*") to URL prefixes whose requests
    are collected for model training."""
    if not isinstance(mt_data, dict) or not url:
        return False
    for key in (vhost, "*"):
        for prefix in mt_data.get(key) or ():
            if isinstance(prefix, str) and url.startswith(prefix):
                return True
    return False


def infer_processing(jdata, request_id, vhost, is_ws, ws_body_orign, b64wl,
                     mt_data, kw_resp_3, kw_resp_4, infer_vhost, rf, vect,
                     q_mt, q_ec, q_log, debug):
    """Verdict of the models for one decoded request: {"request_id",
    "result": "1", "mz": zone words joined by "|"} (plus "body" with the
    received form for a WebSocket message) when a zone is judged an attack,
    else {"request_id", "result": "0"}. Zones whose base64 form is in the
    whitelist `b64wl` are not judged. "4" on any failure, "3" for a
    WebSocket message whose decoded body is empty."""
    try:
        if is_ws and not jdata.get("body"):
            return kw_resp_3
        wl = set(b64wl) if b64wl else ()
        judged = ("url", "body") if is_ws else zones
        hits = []
        for z in judged:
            value = jdata.get(z)
            if not value:
                continue
            vz, rz = _zone_model(vect, z), _zone_model(rf, z)
            if vz is None or rz is None:
                continue
            if wl and _b64(value) in wl:
                continue
            p = _attack_probability(vz, rz, value)
            if debug:
                log_processing(q_ec, q_log, "debug", "infer",
                               "Request {} zone {}: attack probability {:.3f} (model {})"
                               .format(request_id, zone_replace(z), p, infer_vhost))
            if p >= attack_threshold:
                hits.append(zone_replace(z))
        if hits:
            resp = {"request_id": request_id, "result": "1", "mz": "|".join(hits)}
            if is_ws:
                resp["body"] = ws_body_orign
        else:
            resp = {"request_id": request_id, "result": "0"}
        if q_mt is not None and _mt_applies(mt_data, vhost, jdata.get("url")):
            q_mt.put({"request_id": request_id, "vhost": vhost,
                      "url": jdata.get("url"), "result": resp["result"],
                      "mz": resp.get("mz", "")})
        return resp
    except Exception as e:
        log_processing(q_ec, q_log, "error", "infer",
                       "An error occurred while processing request {} by behavioral model {}: {}"
                       .format(request_id, infer_vhost, e))
        return kw_resp_4
