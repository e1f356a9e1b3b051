"""The core names the service daemon (`zeq`) binds that no other area of
this stand-in provides: the web-server name and its configuration root,
directories, kwaf.conf values and proxies, the management-API calls
(authorization, settings artefacts, MT data, virtual hosts, agent
monitoring, events, bot-check data), the data feeds, model inventory and
loading, and the web-server action.

Management-API exchange of this stand-in (the real API is outside the
system): a hash endpoint answers the artefact's current hash as plain
text; a data endpoint answers JSON {"action": "...", "content": "..."} for a
single target file or {"action": "...", "files": {"name": "..."}} for a
directory artefact. Lists (virtual hosts) are JSON arrays.

Environment (tests and demos only; unset means the product defaults):
  KWAF_WEB_SERVER  web-server name (default "nginx")
  KWAF_ETC_ROOT    directory standing in for /etc: the configuration root
                   "/etc/<web_server>/kwaf" then resolves below it
  KWAF_AUTH_URL    URL of the authorization server (JSON with "geo_token")
  KWAF_FEED_URL    base URL of the data feeds (<base>/<feed name>)
"""
import base64
import hashlib
import importlib
import json
import os
import re
import subprocess

import requests

__all__ = ["web_server", "nginx_web_servers", "create_directory",
           "get_api_and_proxy", "proxy_normalization", "get_auth",
           "mt_data_load", "mt_data_get", "mt_data_send", "b64wl_load",
           "cc_data_update", "geoprx_get", "geocrwl_get", "b64wl_get",
           "crprl_get", "log_and_event_collector", "botgate_queue_processing",
           "amd_processing", "asa_oa_nginx_processing", "websrv_mgmt",
           "vhosts_list_get", "vhosts_list_load", "vhost_normalization",
           "load", "get_models_dict", "init_session", "b64e",
           "redact_url", "NGINX_FAMILY"]

from .log import log_processing  # noqa: E402

NGINX_FAMILY = ("nginx", "angie", "openresty")


def _web_server_name():
    name = os.environ.get("KWAF_WEB_SERVER", "nginx")
    root = os.environ.get("KWAF_ETC_ROOT")
    if not root:
        return name
    # The daemon forms "/etc/" + web_server + "/kwaf" by concatenation; a
    # name climbing out of /etc puts that root below the test directory.
    return "../" + os.path.abspath(root).lstrip("/") + "/" + name


web_server = _web_server_name()
nginx_web_servers = [n for n in NGINX_FAMILY] + (
    [web_server] if os.path.basename(web_server) in NGINX_FAMILY
    and web_server not in NGINX_FAMILY else [])

_TIMEOUT = 30


def redact_url(url):
    """The URL without user and password, for log lines."""
    if not isinstance(url, str):
        return url
    return re.sub(r"^((?:[A-Za-z][A-Za-z0-9+.\-]*:)?//)?[^/@\s]*@", r"\1", url, count=1)


def create_directory(path, q_ec, q_log):
    try:
        os.makedirs(path, exist_ok=True)
        return True
    except Exception as e:
        log_processing(q_ec, q_log, "error", "os",
                       "An error occurred while creating directory {}: {}".format(path, e))
        return False


# kwaf_api_conf host=<url> [sys=<proxy>] [api=<proxy>];
_API_CONF = re.compile(r"(host|sys|api)=([^\s;]+)")


def get_api_and_proxy(part, line, q_ec, q_log):
    """One part of a kwaf_api_conf line: the base URL for "host", a proxies
    mapping for "sys" and "api"; False when the line does not carry it."""
    try:
        for key, value in _API_CONF.findall(line):
            if key == part:
                if part == "host":
                    return value
                return proxy_normalization(value, q_ec, q_log)
        return False
    except Exception as e:
        log_processing(q_ec, q_log, "error", "settings",
                       "An error occurred while reading kwaf_api_conf: {}".format(e))
        return False


def proxy_normalization(value, q_ec, q_log):
    """A proxies mapping for the web client; "none"/"off"/"" mean direct."""
    v = (value or "").strip()
    if v.lower() in ("", "none", "off", "false", "0"):
        return {}
    if "://" not in v:
        v = "http://" + v
    return {"http": v, "https": v}


def _get(url, headers, proxies, verify=True):
    return requests.get(url, headers=headers, proxies=proxies or None,
                        verify=verify, timeout=_TIMEOUT)


def get_auth(auth_ca_file, headers, sys_proxy, q_ec, q_log):
    """Authorization data: a mapping with "geo_token". Without a configured
    server the token is empty."""
    url = os.environ.get("KWAF_AUTH_URL")
    if not url:
        return {"geo_token": ""}
    verify = auth_ca_file if os.path.isfile(auth_ca_file) and os.path.getsize(auth_ca_file) else True
    r = _get(url, headers, sys_proxy, verify)
    r.raise_for_status()
    return r.json()


def mt_data_load(ns, mt_fname, q_ec, q_log):
    try:
        with open(mt_fname, "r", encoding="utf-8") as f:
            text = f.read()
        ns.mt_data = json.loads(text) if text.strip() else {}
        return True
    except Exception as e:
        log_processing(q_ec, q_log, "error", "infer",
                       "An error occurred while loading MT data from {}: {}".format(mt_fname, e))
        return False


def mt_data_get(ns, mt_fname, mt_hash, hash_url, data_url, api_proxy, headers,
                q_ec, q_log, debug):
    """Fetches the MT data when its hash changed; returns the hash now held."""
    try:
        r = _get(hash_url, headers, api_proxy)
        if r.status_code != 200:
            return mt_hash
        new_hash = r.text.strip()
        if not new_hash or new_hash == mt_hash:
            return mt_hash
        d = _get(data_url, headers, api_proxy)
        d.raise_for_status()
        data = d.json()
        _write_text(mt_fname, json.dumps(data))
        ns.mt_data = data
        return new_hash
    except Exception as e:
        log_processing(q_ec, q_log, "error", "api",
                       "An error occurred while receiving MT data: {}".format(e))
        return mt_hash


def mt_data_send(q_mt_list, set_mt_data_url, geo_token, sys_proxy, api_proxy,
                 headers, q_ec, q_log, debug):
    try:
        r = requests.post(set_mt_data_url, json=q_mt_list, headers=headers,
                          proxies=api_proxy or None, timeout=_TIMEOUT)
        return r.status_code == 200
    except Exception as e:
        log_processing(q_ec, q_log, "error", "api",
                       "An error occurred while sending MT data: {}".format(e))
        return False


def b64wl_load(ns, path, q_ec, q_log):
    try:
        with open(path, "r", encoding="utf-8") as f:
            ns.b64wl = [l.strip() for l in f if l.strip()]
        return True
    except Exception as e:
        log_processing(q_ec, q_log, "error", "infer",
                       "An error occurred while loading {}: {}".format(path, e))
        return False


def _write_text(path, text):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, path)


def _feed(name, targets, headers, proxies, q_ec, q_log, geo_token=None):
    """One data feed: <KWAF_FEED_URL>/<name> answers JSON {file name: text};
    each target path takes the entry of its base name. The access token,
    where the feed takes one, goes in the header "X-Geo-Token"."""
    base = os.environ.get("KWAF_FEED_URL")
    if not base:
        return False
    try:
        if geo_token is not None:
            headers = dict(headers or {}, **{"X-Geo-Token": str(geo_token)})
        r = _get(base.rstrip("/") + "/" + name, headers, proxies)
        r.raise_for_status()
        data = r.json()
        for path in targets:
            key = os.path.basename(path)
            if key in data:
                _write_text(path, data[key])
        return True
    except Exception as e:
        log_processing(q_ec, q_log, "error", "api",
                       "An error occurred while updating {}: {}".format(name, e))
        return False


def cc_data_update(dyn_cc_db, dyn_db_dir, geo_token, sys_proxy, headers, q_ec, q_log):
    return _feed("cc", [dyn_cc_db], headers, sys_proxy, q_ec, q_log, geo_token)


def geoprx_get(dyn_tor_db, dyn_prx_db, dyn_db_dir, geo_token, sys_proxy, headers, q_ec, q_log):
    return _feed("geoprx", [dyn_tor_db, dyn_prx_db], headers, sys_proxy, q_ec, q_log, geo_token)


def geocrwl_get(dyn_crwl_db, dyn_db_dir, geo_token, sys_proxy, headers, q_ec, q_log):
    return _feed("geocrwl", [dyn_crwl_db], headers, sys_proxy, q_ec, q_log, geo_token)


def b64wl_get(zeq_b64wl_db, dyn_b64wl_db, dyn_db_dir, sys_proxy, headers, q_ec, q_log):
    base = os.environ.get("KWAF_FEED_URL")
    if not base:
        return False
    try:
        r = _get(base.rstrip("/") + "/b64wl", headers, sys_proxy)
        r.raise_for_status()
        text = r.json().get("b64wl.db", "")
        _write_text(zeq_b64wl_db, text)
        _write_text(dyn_b64wl_db, text)
        return True
    except Exception as e:
        log_processing(q_ec, q_log, "error", "api",
                       "An error occurred while updating b64wl: {}".format(e))
        return False


def crprl_get(dyn_crprl_db, dyn_db_dir, sys_proxy, headers, q_ec, q_log):
    return _feed("crprl", [dyn_crprl_db], headers, sys_proxy, q_ec, q_log)


def log_and_event_collector(set_event_url, ip, uuid, headers, api_proxy,
                            q_ec, q_log, debug):
    """Process target: posts every record of q_ec to the event endpoint.
    Returns when it takes None."""
    while True:
        try:
            rec = q_ec.get()
        except (EOFError, OSError, KeyboardInterrupt):
            return
        if rec is None:
            return
        try:
            requests.post(set_event_url, json={"ip": ip, "uuid": uuid, "event": rec},
                          headers=headers, proxies=api_proxy or None, timeout=_TIMEOUT)
        except Exception as e:
            log_processing(None, q_log, "error", "api",
                           "An error occurred while sending an event: {}".format(e))


def botgate_queue_processing(set_botgate_url, q_botgate, headers, api_proxy, q_ec, q_log):
    """Process target: posts every bot-check record to the management API.
    Returns when it takes None."""
    while True:
        try:
            rec = q_botgate.get()
        except (EOFError, OSError, KeyboardInterrupt):
            return
        if rec is None:
            return
        try:
            requests.post(set_botgate_url, json=rec, headers=headers,
                          proxies=api_proxy or None, timeout=_TIMEOUT)
        except Exception as e:
            log_processing(q_ec, q_log, "error", "botgate",
                           "An error occurred while sending botgate data: {}".format(e))


def amd_processing(url, ip, uuid, headers, api_proxy, q_ec, q_log, debug):
    try:
        r = requests.post(url, json={"ip": ip, "uuid": uuid}, headers=headers,
                          proxies=api_proxy or None, timeout=_TIMEOUT)
        return r.status_code == 200
    except Exception as e:
        log_processing(q_ec, q_log, "error", "api",
                       "An error occurred while sending agent monitoring data: {}".format(e))
        return False


def _safe_name(name):
    n = os.path.basename(str(name))
    if n in ("", ".", ".."):
        raise ValueError("bad file name {!r}".format(name))
    return n


def asa_oa_nginx_processing(hash_, target, directory, hash_url, data_url,
                            headers, api_proxy, q_ec, q_log, debug):
    """False when nothing is to apply, else (new hash, web-server action)."""
    try:
        r = _get(hash_url, headers, api_proxy)
        if r.status_code != 200:
            log_processing(q_ec, q_log, "error", "api",
                           "An error occurred while receiving data from {}: {}".format(redact_url(hash_url), r))
            return False
        new_hash = r.text.strip()
        if not new_hash or new_hash == hash_:
            return False
        d = _get(data_url, headers, api_proxy)
        d.raise_for_status()
        data = d.json()
        if target:
            _write_text(target, data.get("content", ""))
        else:
            dirs = directory if isinstance(directory, list) else [directory]
            for name, text in data.get("files", {}).items():
                n = _safe_name(name)
                # certificates: keys go to the private directory
                dst = dirs[-1] if (len(dirs) > 1 and n.endswith(".key")) else dirs[0]
                _write_text(os.path.join(dst, n), text)
        log_processing(q_ec, q_log, "info", "api",
                       "File {} has been updated".format(target or directory))
        return (new_hash, data.get("action", ""))
    except Exception as e:
        log_processing(q_ec, q_log, "error", "api",
                       "An error occurred while receiving data from {}: {}".format(redact_url(data_url), e))
        return False


def websrv_mgmt(action, q_ec, q_log):
    """Applies a web-server action ("reload", "restart") through the
    machine's service command; argument list, no shell."""
    try:
        name = os.path.basename(web_server)
        done = subprocess.run(["service", name, str(action)], stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return done.returncode == 0
    except Exception as e:
        log_processing(q_ec, q_log, "error", "os",
                       "An error occurred while running {} {}: {}".format(web_server, action, e))
        return False


def vhosts_list_get(zeq_vhosts_list_db, dyn_zeq_host_db, dyn_db_dir, url,
                    api_proxy, headers, q_ec, q_log):
    try:
        r = _get(url, headers, api_proxy)
        r.raise_for_status()
        vhosts = [str(v) for v in r.json()]
        _write_text(zeq_vhosts_list_db, json.dumps(vhosts))
        _write_text(dyn_zeq_host_db, "".join(v + "\n" for v in vhosts))
        return True
    except Exception as e:
        log_processing(q_ec, q_log, "error", "api",
                       "An error occurred while receiving data from {}: {}".format(redact_url(url), e))
        return False


def vhosts_list_load(zeq_vhosts_list_db, infervh_list, q_ec, q_log, debug):
    """The stored list; the current one when the file is empty or broken."""
    try:
        with open(zeq_vhosts_list_db, "r", encoding="utf-8") as f:
            text = f.read()
        if not text.strip():
            return list(infervh_list)
        data = json.loads(text)
        if not isinstance(data, list):
            raise ValueError("not a list")
        return [str(v) for v in data]
    except Exception as e:
        log_processing(q_ec, q_log, "error", "infer",
                       "An error occurred while loading {}: {}".format(zeq_vhosts_list_db, e))
        return list(infervh_list)


def vhost_normalization(entry, q_ec, q_log):
    """File-name form of a virtual-host pattern: lower case, every
    character outside [a-z0-9.-] as "_"."""
    return re.sub(r"[^a-z0-9.\-]", "_", str(entry).strip().lower())


def load(path, q_ec, q_log):
    """The model in `path`; False when there is none. A broken file raises
    (the daemon logs it and asks for re-training)."""
    if not os.path.isfile(path) or os.path.getsize(path) == 0:
        return False
    loader = getattr(importlib.import_module("core.infer"), "infer_model_load", None)
    if loader is None:
        return False
    return loader(path)


def get_models_dict(infer_dir, q_ec, q_log):
    """{file name: md5} of the model files in `infer_dir`."""
    out = {}
    try:
        for n in sorted(os.listdir(infer_dir)):
            p = os.path.join(infer_dir, n)
            if n.endswith(".infer") and os.path.isfile(p):
                with open(p, "rb") as f:
                    out[n] = hashlib.md5(f.read()).hexdigest()
    except Exception as e:
        log_processing(q_ec, q_log, "error", "infer",
                       "An error occurred while listing {}: {}".format(infer_dir, e))
    return out


def init_session():
    return requests.Session()


def b64e(text, q_ec, q_log):
    if isinstance(text, str):
        text = text.encode("utf-8")
    return base64.b64encode(text).decode("ascii")


# Names another area of this stand-in defines take precedence.
def _others():
    here = os.path.dirname(os.path.abspath(__file__))
    taken = set()
    for fn in os.listdir(here):
        if fn.endswith(".py") and fn not in ("__init__.py", "daemon.py"):
            try:
                with open(os.path.join(here, fn), "r", encoding="utf-8") as f:
                    src = f.read()
            except OSError:
                continue
            m = re.search(r"__all__\s*=\s*\[(.*?)\]", src, re.S)
            if m:
                taken.update(re.findall(r"[\"'](\w+)[\"']", m.group(1)))
    return taken


__all__ = [n for n in __all__ if n not in _others()]
