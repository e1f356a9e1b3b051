# zeq: the service daemon. One entry, main(ns, q_mt, q_ec, q_log, q_botgate),
# lays out the working tree, reads the configuration, starts the inspection
# servers and helper processes, then keeps settings, lists, models and web
# server files in step with the management API from a one-second loop.
#
# Everything but `main` and the imported names below lives at C level
# (cdef), so the module's namespace holds exactly what the daemon binds;
# `main` binds its arguments in C (_entry.pxi) and runs `_zeq_body`.
# Tests swap `time`, `sleep`, `Process` and `Thread` in the module's globals.

import configparser
import hashlib
import json
import os
import re
import subprocess
import zipfile
from ast import literal_eval
from base64 import b64decode
from glob import glob
from multiprocessing import Process
from socket import socket, AF_INET, SOCK_DGRAM
from threading import Thread
from time import time, sleep

from func_timeout import func_timeout, FunctionTimedOut
from url_normalize import url_normalize

from core import amd_processing
from core import botgate_queue_processing
from core import asa_oa_nginx_processing
from core import b64e
from core import b64wl_get
from core import b64wl_load
from core import bind_socket
from core import cc_data_update
from core import create_directory
from core import crprl_get
from core import geocrwl_get
from core import geoprx_get
from core import get_api_and_proxy
from core import get_auth
from core import get_models_dict
from core import init_session
from core import load
from core import log_and_event_collector
from core import log_processing
from core import mt_data_get
from core import mt_data_load
from core import mt_data_send
from core import nginx_web_servers
from core import proxy_normalization
from core import q_log_processing
from core import vhost_normalization
from core import vhosts_list_get
from core import vhosts_list_load
from core import web_server
from core import websrv_mgmt

from botgate import botgate_server_run
from mgmt import mgmt_server_run
from infer import infer_server_run
from kaf import api_generator, create_kaf, start_kaf

include "_restart.pxi"
include "_models.pxi"
include "_entry.pxi"


cdef object _zeq_body(ns, q_mt, q_ec, q_log, q_botgate):
    # Log writer first, so that even a failing start-up leaves its trace.
    log_file = "/var/log/kwaf/zeq.log"
    p = Process(target=q_log_processing, args=(log_file, q_log))
    p.start()
    log_processing(q_ec, q_log, "info", "os", "START")

    uuid_file = "/etc/machine-id"
    conf_base_dir = "/etc/" + web_server + "/kwaf"

    debug = False
    botgate_api_sender_en = False
    asa_delay = 0
    rf = []
    vect = []
    infervh_list = []
    models_vh = []
    models_dict = {}
    get_vhosts_url = ""
    get_models_url = ""
    mt_hash = ""
    dyn_wl_hash = ""
    dyn_bl_hash = ""
    dyn_erl_hash = ""
    dyn_rprl_hash = ""
    dyn_oa_hash = ""
    dyn_settings_hash = ""
    oa_schemas_hash = ""
    nginx_hash = ""
    nginx_vhost_hash = ""
    nginx_upstream_hash = ""
    nginx_snippets_hash = ""
    nginx_dhparam_hash = ""
    nginx_certificate_hash = ""
    ad_btime = int(time())
    ohl_btime = int(time())
    asa_btime = int(time())

    # Working-directory layout: every path is computed once, here.
    kwaf_global_dir = os.path.join(conf_base_dir, "conf/global")
    kwaf_conf_file = os.path.join(kwaf_global_dir, "kwaf.conf")
    zeq_conf_file = os.path.join(conf_base_dir, "zeq.conf")
    kaf_dir = os.path.join(conf_base_dir, "kaf")
    kaf_fname = os.path.join(kaf_dir, "kaf.py")
    kaf_log_fname = os.path.join(kaf_dir, "logging.conf")
    api_app_fname = os.path.join(kaf_dir, "api.py")
    api_schemas_fname = os.path.join(kaf_dir, "schemas.json")
    infer_dir = os.path.join(conf_base_dir, "infer")
    infer_fnames = os.path.join(infer_dir, "*.infer")
    mt_fname = os.path.join(infer_dir, "mt.json")
    dyn_db_dir = os.path.join(kwaf_global_dir, "db")
    dyn_cc_db = os.path.join(dyn_db_dir, "cc.db")
    dyn_tor_db = os.path.join(dyn_db_dir, "tor.db")
    dyn_prx_db = os.path.join(dyn_db_dir, "proxy.db")
    dyn_crwl_db = os.path.join(dyn_db_dir, "crawler.db")
    dyn_wl_db = os.path.join(dyn_db_dir, "wl.db")
    dyn_bl_db = os.path.join(dyn_db_dir, "bl.db")
    dyn_erl_db = os.path.join(dyn_db_dir, "erl.db")
    dyn_rprl_db = os.path.join(dyn_db_dir, "rprl.db")
    dyn_crprl_db = os.path.join(dyn_db_dir, "crprl.db")
    dyn_settings_db = os.path.join(dyn_db_dir, "settings.db")
    dyn_oa_db = os.path.join(dyn_db_dir, "openapi.db")
    dyn_b64wl_db = os.path.join(dyn_db_dir, "b64wl.db")
    dyn_zeq_host_db = os.path.join(dyn_db_dir, "zeq_host.db")
    zeq_oa_dir = os.path.join(conf_base_dir, "conf/openapi")
    oa_schemas_fname = os.path.join(zeq_oa_dir, "openapi_schemas.json")
    zeq_db_dir = os.path.join(infer_dir, "db")
    crprl_db = os.path.join(zeq_db_dir, "crprl.db")
    zeq_b64wl_db = os.path.join(zeq_db_dir, "b64wl.db")
    zeq_vhosts_list_db = os.path.join(zeq_db_dir, "vhosts_list.db")
    nginx_inc_file = os.path.join(kwaf_global_dir, "nginx-inc.conf")
    nginx_base_dir = os.path.join(conf_base_dir, "conf/nginx")
    nginx_file = os.path.join(nginx_base_dir, "nginx.conf")
    nginx_vhost_file = os.path.join(nginx_base_dir, "vhost.conf")
    nginx_upstream_file = os.path.join(nginx_base_dir, "upstream.conf")
    nginx_ssl_dir = os.path.join(nginx_base_dir, "ssl")
    nginx_ssl_dh_dir = os.path.join(nginx_ssl_dir, "dhparam")
    nginx_ssl_crt_dir = os.path.join(nginx_ssl_dir, "certs")
    nginx_ssl_key_dir = os.path.join(nginx_ssl_dir, "private")
    nginx_snippets_dir = os.path.join(nginx_base_dir, "snippets")
    auth_ca_file = os.path.join(conf_base_dir, "ca.crt")

    ns.b64wl = []
    ns.mt_data = {}

    # conf/global/db holds nine of the start-up files: without it every
    # start would fail to create them and restart again, for ever.
    zeq_dirs = [infer_dir, kwaf_global_dir, dyn_db_dir, kaf_dir, zeq_oa_dir,
                zeq_db_dir]
    nginx_dirs = [nginx_base_dir, nginx_snippets_dir, nginx_ssl_dir,
                  nginx_ssl_dh_dir, nginx_ssl_crt_dir, nginx_ssl_key_dir]
    db_files = [crprl_db, zeq_b64wl_db, zeq_vhosts_list_db]
    api_files = [kaf_fname, kaf_log_fname, api_app_fname, api_schemas_fname,
                 oa_schemas_fname, mt_fname]
    asa_files = [dyn_cc_db, dyn_wl_db, dyn_bl_db, dyn_erl_db, dyn_rprl_db,
                 dyn_settings_db, dyn_oa_db, crprl_db, dyn_b64wl_db,
                 zeq_b64wl_db, dyn_zeq_host_db]
    nginx_files = [nginx_inc_file, nginx_file, nginx_vhost_file,
                   nginx_upstream_file]
    zeq_files = db_files + api_files + asa_files
    if web_server in nginx_web_servers:
        zeq_files = zeq_files + nginx_files

    # Instance identity: md5 of the machine id text, newline included.
    try:
        with open(uuid_file, "r") as f:
            uuid = f.read()
        uuid = hashlib.md5(uuid.encode("utf-8")).hexdigest()
    except Exception as e:
        log_processing(q_ec, q_log, "error", "os",
                       "An error occurred while processing UUID: {}".format(e))
        return "UUID-ERROR"

    # Local address: connecting a datagram socket sends nothing.
    ip = "127.0.0.1"
    try:
        s = socket(AF_INET, SOCK_DGRAM)
        s.settimeout(0)
        try:
            s.connect(("10.254.254.254", 1))
            ip = s.getsockname()[0]
        except Exception:
            ip = "127.0.0.1"
        s.close()
    except Exception as e:
        log_processing(q_ec, q_log, "error", "os",
                       "An error occurred during the IP lookup process: {}".format(e))
        ip = "127.0.0.1"

    for d in zeq_dirs:
        create_directory(d, q_ec, q_log)
    if web_server in nginx_web_servers:
        for d in nginx_dirs:
            create_directory(d, q_ec, q_log)
    for f in zeq_files:
        try:
            if not os.path.exists(f):
                with open(f, "w") as fh:
                    fh.write("")
        except Exception as e:
            log_processing(q_ec, q_log, "fatal", "os",
                           "An error occurred while creating file {}: {}".format(f, e))
            _restart_sequence(q_ec, q_log)

    # zeq.conf
    try:
        log_processing(q_ec, q_log, "info", "os", "Reading configuration")
        config_parser = configparser.RawConfigParser()
        config_parser.read(zeq_conf_file)
    except Exception as e:
        log_processing(q_ec, q_log, "error", "os",
                       "An error occurred while reading configuration file {}: {}".format(zeq_conf_file, e))
        return False
    if config_parser.has_option("main", "debug"):
        debug = config_parser.getboolean("main", "debug")
    else:
        debug = False
    if config_parser.has_option("main", "settings_upd_delay"):
        try:
            asa_delay = config_parser.getint("main", "settings_upd_delay")
            if asa_delay > 0:
                log_processing(q_ec, q_log, "info", "settings",
                               "Additional delay when updating settings: {}".format(asa_delay))
        except Exception as e:
            log_processing(q_ec, q_log, "error", "settings",
                           "An error occurred while processing settings_upd_delay from {}: {}".format(zeq_conf_file, e))
    # host and port per address key; tcp_socket and infer_socket share one
    addrs = {"infer": ["127.0.0.1", 5101], "api": ["127.0.0.1", 5102],
             "mgmt": ["127.0.0.1", 5103], "botgate": ["127.0.0.1", 5104]}
    try:
        for key, which in (("tcp_socket", "infer"), ("infer_socket", "infer"),
                           ("api_socket", "api"), ("mgmt_socket", "mgmt"),
                           ("botgate_socket", "botgate")):
            try:
                if not config_parser.has_option("main", key):
                    continue
                server_host = config_parser.get("main", key)
                if ":" not in server_host:
                    continue
                fields = server_host.split(":")
                addrs[which][0] = fields[0]
                addrs[which][1] = int(fields[1])
            except Exception as e:
                log_processing(q_ec, q_log, "error", "network",
                               "An error occurred while processing {} settings from {}: {}".format(key, zeq_conf_file, e))
        if config_parser.has_option("main", "botgate_api_sender"):
            botgate_api_sender_en = config_parser.getboolean("main", "botgate_api_sender")
            if botgate_api_sender_en:
                log_processing(q_ec, q_log, "info", "botgate",
                               "Sending botgate data to API is active")
    except Exception as e:
        log_processing(q_ec, q_log, "error", "settings",
                       "Configuration file {} is not correct: {}:".format(zeq_conf_file, e))
        return False
    infer_server_host, infer_server_port = addrs["infer"]
    api_server_host, api_server_port = addrs["api"]
    mgmt_server_host, mgmt_server_port = addrs["mgmt"]
    botgate_server_host, botgate_server_port = addrs["botgate"]

    # kwaf.conf: base URL and proxies, waited for while missing.
    headers = {"User-Agent": "Kestrova AI ZEQ Service ({})".format(uuid)}
    api_url = ""
    sys_proxy = {}
    api_proxy = {}
    while True:
        try:
            if not os.path.exists(kwaf_conf_file):
                log_processing(q_ec, q_log, "error", "setting",
                               "File not found: {}".format(kwaf_conf_file))
                sleep(10)
                continue
            with open(kwaf_conf_file, "r") as fh:
                rl = fh.readlines()
            for line in rl:
                if re.match(r"^\s*#", line):
                    continue
                if "kwaf_api_conf" not in line:
                    continue
                if not re.match(r"^\s*kwaf_api_conf.+", line):
                    continue
                res = get_api_and_proxy("host", line, q_ec, q_log)
                if res is not False:
                    api_url = res
                res = get_api_and_proxy("sys", line, q_ec, q_log)
                if res is not False:
                    sys_proxy = res
                res = get_api_and_proxy("api", line, q_ec, q_log)
                if res is not False:
                    api_proxy = res
            for line in rl:
                if re.match(r"\s*#", line):
                    continue
                if "kwaf_sys_proxy" in line:
                    res = re.search(r"^\s*kwaf_sys_proxy\s+(\S+);", line)
                    if not res:
                        continue
                    sys_proxy = proxy_normalization(res.group(1), q_ec, q_log)
                if "kwaf_api_proxy" in line:
                    res = re.search(r"^\s*kwaf_api_proxy\s+(\S+);", line)
                    if not res:
                        continue
                    api_proxy = proxy_normalization(res.group(1), q_ec, q_log)
            break
        except Exception as e:
            log_processing(q_ec, q_log, "error", "settings",
                           "An error occurred while reading file {}: {}".format(kwaf_conf_file, e))
            sleep(10)
    if not api_url or api_url == "none":
        log_processing(q_ec, q_log, "fatal", "settings",
                       "Kestrova WAF API URL is not set in {}".format(kwaf_conf_file))
        log_processing(q_ec, q_log, "info", "os", "Kestrova AI ZEQ will be restarted")
        sleep(5)
        _service_restart()
        return False

    # Management-API endpoints. Logged addresses never carry credentials.
    log_processing(q_ec, q_log, "info", "settings",
                   "Kestrova WAF API Base URL: {}".format(_redact(api_url)))
    get_asa_hash_base_url = url_normalize(api_url + "/get_")
    get_oa_base_url = url_normalize(api_url + "/get_openapi_")
    get_mt_hash_url = url_normalize(api_url + "/get_mt_fp_hash")
    set_mt_data_url = url_normalize(api_url + "/set_mt_data_uri")
    get_mt_data_url = url_normalize(api_url + "/get_mt_data_uri")
    set_event_url = url_normalize(api_url + "/set_event")
    set_agent_monitoring_url = url_normalize(api_url + "/v1/set_agent_monitoring")
    if botgate_api_sender_en:
        set_botgate_url = url_normalize(api_url + "/v1/set_botgate")
    else:
        set_botgate_url = None
    if web_server in nginx_web_servers:
        get_nginx_base_url = url_normalize(api_url + "/nginx/get_")
        get_nginx_secure_base_url = url_normalize(api_url + "/nginx/secure/get_")
    else:
        get_nginx_base_url = None
        get_nginx_secure_base_url = None
    if sys_proxy and sys_proxy["http"] and sys_proxy["https"]:
        log_processing(q_ec, q_log, "info", "settings",
                       "System proxy server: {}".format(_redact(sys_proxy["http"])))
    if api_proxy and api_proxy["http"] and api_proxy["https"]:
        log_processing(q_ec, q_log, "info", "settings",
                       "API proxy server: {}".format(_redact(api_proxy["http"])))
    auth_data = get_auth(auth_ca_file, headers, sys_proxy, q_ec, q_log)
    geo_token = auth_data["geo_token"]
    get_vhosts_url = url_normalize(api_url + "/v2/get_vhosts_list")
    get_models_url = url_normalize(api_url + "/get_models_uri")

    # Include file for nginx: exactly three lines, no final line end.
    if web_server in nginx_web_servers:
        try:
            inc = []
            inc.append("include " + nginx_file + ";")
            inc.append("include " + nginx_vhost_file + ";")
            inc.append("include " + nginx_upstream_file + ";")
            text = "\n".join(inc)
            with open(nginx_inc_file, "w") as fh:
                fh.write(text)
        except Exception as e:
            log_processing(q_ec, q_log, "fatal", "os",
                           "An error occurred while creating file {}: {}".format(nginx_inc_file, e))
            _restart_sequence(q_ec, q_log)

    mt_data_load(ns, mt_fname, q_ec, q_log)

    # Service processes.
    while not bind_socket(botgate_server_host, botgate_server_port, q_ec, q_log):
        sleep(1)
    p = Process(target=botgate_server_run,
                args=(botgate_server_host, botgate_server_port,
                      botgate_api_sender_en, q_botgate, q_ec, q_log))
    p.start()
    log_processing(q_ec, q_log, "info", "network",
                   "Botgate inspection running on {}:{}".format(botgate_server_host, botgate_server_port))

    while not bind_socket(mgmt_server_host, mgmt_server_port, q_ec, q_log):
        sleep(3)
    p = Process(target=mgmt_server_run,
                args=(mgmt_server_host, mgmt_server_port, geo_token, sys_proxy,
                      headers, q_ec, q_log, debug))
    p.start()
    log_processing(q_ec, q_log, "info", "network",
                   "MGMT Service Interface running on {}:{}".format(mgmt_server_host, mgmt_server_port))

    is_restart_kaf = create_kaf(kaf_fname, kaf_log_fname, api_server_host,
                                api_server_port, q_ec, q_log)
    api_generator(is_restart_kaf, kaf_dir, oa_schemas_fname, api_app_fname,
                  api_schemas_fname, q_ec, q_log)
    start_kaf(q_ec, q_log)

    p = Process(target=log_and_event_collector,
                args=(set_event_url, ip, uuid, headers, api_proxy, q_ec, q_log, debug))
    p.start()
    if set_botgate_url:
        p = Process(target=botgate_queue_processing,
                    args=(set_botgate_url, q_botgate, headers, api_proxy, q_ec, q_log))
        p.start()

    # Virtual hosts and their models.
    vhosts_list_get(zeq_vhosts_list_db, dyn_zeq_host_db, dyn_db_dir,
                    get_vhosts_url, api_proxy, headers, q_ec, q_log)
    infervh_list = vhosts_list_load(zeq_vhosts_list_db, infervh_list, q_ec, q_log, debug)
    is_predicting = False
    if infervh_list:
        models_dict = get_models_dict(infer_dir, q_ec, q_log)
        for vh in infervh_list:
            vh_name = vhost_normalization(vh, q_ec, q_log)
            present = glob(infer_fnames)
            rf_path = os.path.join(infer_dir, vh_name + "_rf" + ".infer")
            vect_path = os.path.join(infer_dir, vh_name + "_vect" + ".infer")
            try:
                if rf_path not in present or vect_path not in present:
                    continue
                rf_model = load(rf_path, q_ec, q_log)
                vect_model = load(vect_path, q_ec, q_log)
                if rf_model and vect_model:
                    models_vh.append(vh)
                    rf.append(rf_model)
                    vect.append(vect_model)
                    is_predicting = True
            except Exception as e:
                log_processing(q_ec, q_log, "error", "infer",
                               "An error occurred while loading models for virtual host {}: {}".format(vh, e))
                log_processing(q_ec, q_log, "error", "infer",
                               "Re-train the models for virtual host {}".format(vh))
        if (not rf or not vect) and debug:
            log_processing(q_ec, q_log, "debug", "infer", "Models have not been loaded")

    while not bind_socket(infer_server_host, infer_server_port, q_ec, q_log):
        sleep(3)
    p = Process(target=infer_server_run,
                args=(ns, infer_server_host, infer_server_port, is_predicting,
                      models_vh, rf, vect, infervh_list, set_mt_data_url,
                      sys_proxy, api_proxy, headers, q_mt, q_ec, q_log, debug))
    p.start()
    log_processing(q_ec, q_log, "info", "network",
                   "INFER inspection running on {}:{}".format(infer_server_host, infer_server_port))

    _start_feeds(ns, dyn_cc_db, dyn_tor_db, dyn_prx_db, dyn_crwl_db, dyn_b64wl_db,
                 dyn_crprl_db, zeq_b64wl_db, dyn_db_dir, geo_token, sys_proxy,
                 headers, q_ec, q_log, True)
    b64wl_load(ns, zeq_b64wl_db, q_ec, q_log)
    amd_processing(set_agent_monitoring_url, ip, uuid, headers, api_proxy,
                   q_ec, q_log, debug)

    ad_loop_int = 30
    ohl_loop_int = 3600
    asa_loop_int = 10
    auth_timeout = 60
    t = None
    while True:
        sleep(1)
        ctime = int(time())
        ad_delta = ctime - ad_btime
        ohl_delta = ctime - ohl_btime
        asa_delta = ctime - asa_btime

        if ad_delta > ad_loop_int:
            amd_processing(set_agent_monitoring_url, ip, uuid, headers,
                           api_proxy, q_ec, q_log, debug)
            ad_btime = ctime

        if ohl_delta > ohl_loop_int:
            try:
                auth_data = func_timeout(auth_timeout, get_auth,
                                         args=(auth_ca_file, headers, sys_proxy, q_ec, q_log))
                if auth_data["geo_token"] != geo_token:
                    log_processing(q_ec, q_log, "warn", "auth",
                                   "The data received from the authentication server has changed")
                    _restart_sequence(q_ec, q_log)
            except FunctionTimedOut:
                log_processing(q_ec, q_log, "error", "auth",
                               "A timeout occurred during the authentication process")
            except Exception as e:
                log_processing(q_ec, q_log, "error", "auth",
                               "An error occurred during the authentication process: {}".format(e))
            _start_feeds(ns, dyn_cc_db, dyn_tor_db, dyn_prx_db, dyn_crwl_db,
                         dyn_b64wl_db, dyn_crprl_db, zeq_b64wl_db, dyn_db_dir,
                         geo_token, sys_proxy, headers, q_ec, q_log, False)
            b64wl_load(ns, zeq_b64wl_db, q_ec, q_log)
            ohl_btime = ctime

        if not asa_delta > asa_loop_int + asa_delay:
            continue

        # Synchronisation: one web-server action per group, "restart" wins.
        asa_btime = ctime
        websrv_action = None
        v2 = url_normalize(api_url + "/v2/get_")
        v1 = url_normalize(api_url + "/v1/get_")

        res = asa_oa_nginx_processing(dyn_wl_hash, dyn_wl_db, kwaf_global_dir,
                                      get_asa_hash_base_url + "dyn_wl" + "_hash", v2 + "dyn_wl",
                                      headers, api_proxy, q_ec, q_log, debug)
        if res:
            dyn_wl_hash = res[0]
            websrv_action = _stronger(websrv_action, res[1])
        res = asa_oa_nginx_processing(dyn_bl_hash, dyn_bl_db, kwaf_global_dir,
                                      get_asa_hash_base_url + "dyn_bl" + "_hash", v2 + "dyn_bl",
                                      headers, api_proxy, q_ec, q_log, debug)
        if res:
            dyn_bl_hash = res[0]
            websrv_action = _stronger(websrv_action, res[1])
        res = asa_oa_nginx_processing(dyn_erl_hash, dyn_erl_db, kwaf_global_dir,
                                      get_asa_hash_base_url + "dyn_erl" + "_hash", v2 + "dyn_erl",
                                      headers, api_proxy, q_ec, q_log, debug)
        if res:
            dyn_erl_hash = res[0]
            websrv_action = _stronger(websrv_action, res[1])
        res = asa_oa_nginx_processing(dyn_rprl_hash, dyn_rprl_db, kwaf_global_dir,
                                      get_asa_hash_base_url + "dyn_rprl" + "_hash", v1 + "dyn_rprl",
                                      headers, api_proxy, q_ec, q_log, debug)
        if res:
            dyn_rprl_hash = res[0]
            websrv_action = _stronger(websrv_action, res[1])
        res = asa_oa_nginx_processing(dyn_settings_hash, dyn_settings_db, kwaf_global_dir,
                                      get_asa_hash_base_url + "dyn_settings" + "_hash", v2 + "dyn_settings",
                                      headers, api_proxy, q_ec, q_log, debug)
        if res:
            dyn_settings_hash = res[0]
            websrv_action = _stronger(websrv_action, res[1])
        websrv_action = _close_group(websrv_action, q_ec, q_log)

        res = asa_oa_nginx_processing(dyn_oa_hash, dyn_oa_db, kwaf_global_dir,
                                      get_oa_base_url + "url" + "_hash", get_oa_base_url + "url",
                                      headers, api_proxy, q_ec, q_log, debug)
        if res:
            dyn_oa_hash = res[0]
            websrv_action = _stronger(websrv_action, res[1])
        res = asa_oa_nginx_processing(oa_schemas_hash, oa_schemas_fname, kwaf_global_dir,
                                      get_oa_base_url + "schemas" + "_hash", get_oa_base_url + "schemas",
                                      headers, api_proxy, q_ec, q_log, debug)
        if res:
            oa_schemas_hash = res[0]
            websrv_action = _stronger(websrv_action, res[1])
        websrv_action = _close_group(websrv_action, q_ec, q_log)
        api_generator(False, kaf_dir, oa_schemas_fname, api_app_fname,
                      api_schemas_fname, q_ec, q_log)
        start_kaf(q_ec, q_log)

        if web_server in nginx_web_servers:
            res = asa_oa_nginx_processing(nginx_hash, nginx_file, nginx_base_dir,
                                          get_nginx_base_url + "nginx" + "_hash", get_nginx_base_url + "nginx",
                                          headers, api_proxy, q_ec, q_log, debug)
            if res:
                nginx_hash = res[0]
                websrv_action = _stronger(websrv_action, res[1])
            res = asa_oa_nginx_processing(nginx_snippets_hash, None, nginx_snippets_dir,
                                          get_nginx_base_url + "snippets" + "_hash", get_nginx_base_url + "snippets",
                                          headers, api_proxy, q_ec, q_log, debug)
            if res:
                nginx_snippets_hash = res[0]
                websrv_action = _stronger(websrv_action, res[1])
            res = asa_oa_nginx_processing(nginx_upstream_hash, nginx_upstream_file, nginx_base_dir,
                                          get_nginx_base_url + "upstream" + "_hash", get_nginx_base_url + "upstream",
                                          headers, api_proxy, q_ec, q_log, debug)
            if res:
                nginx_upstream_hash = res[0]
                websrv_action = _stronger(websrv_action, res[1])
            res = asa_oa_nginx_processing(nginx_dhparam_hash, None, nginx_ssl_dh_dir,
                                          get_nginx_base_url + "dhparam" + "_hash", get_nginx_secure_base_url + "dhparam",
                                          headers, api_proxy, q_ec, q_log, debug)
            if res:
                nginx_dhparam_hash = res[0]
                websrv_action = _stronger(websrv_action, res[1])
            res = asa_oa_nginx_processing(nginx_certificate_hash, None,
                                          [nginx_ssl_crt_dir, nginx_ssl_key_dir],
                                          get_nginx_base_url + "certificate" + "_hash", get_nginx_secure_base_url + "certificate",
                                          headers, api_proxy, q_ec, q_log, debug)
            if res:
                nginx_certificate_hash = res[0]
                websrv_action = _stronger(websrv_action, res[1])
            res = asa_oa_nginx_processing(nginx_vhost_hash, nginx_vhost_file, nginx_base_dir,
                                          get_nginx_base_url + "vhost" + "_hash", get_nginx_base_url + "vhost",
                                          headers, api_proxy, q_ec, q_log, debug)
            if res:
                nginx_vhost_hash = res[0]
                websrv_action = _stronger(websrv_action, res[1])
            websrv_action = _close_group(websrv_action, q_ec, q_log)

        # MT data: refresh, drain q_mt, upload off the main thread.
        try:
            q_mt_list = []
            mt_hash = mt_data_get(ns, mt_fname, mt_hash, get_mt_hash_url,
                                  get_mt_data_url, api_proxy, headers, q_ec, q_log, debug)
            while not q_mt.empty():
                try:
                    q_mt_list.append(q_mt.get())
                except Exception as e:
                    log_processing(q_ec, q_log, "error", "api",
                                   "An error occurred while receiving data from Kestrova WAF MT queue: {}".format(e))
            if q_mt_list:
                t = Thread(target=mt_data_send,
                           args=(q_mt_list, set_mt_data_url, geo_token, sys_proxy,
                                 api_proxy, headers, q_ec, q_log, debug))
                t.start()
        except Exception as e:
            log_processing(q_ec, q_log, "error", "infer",
                           "An error occurred while processing MT data: {}".format(e))

        # Virtual hosts and models; changes take effect through a restart.
        is_restart = False
        try:
            vhosts_list_get(zeq_vhosts_list_db, dyn_zeq_host_db, dyn_db_dir,
                            get_vhosts_url, api_proxy, headers, q_ec, q_log)
            infervh_list_new = vhosts_list_load(zeq_vhosts_list_db, infervh_list,
                                                q_ec, q_log, debug)
            if infervh_list_new != infervh_list:
                log_processing(q_ec, q_log, "info", "infer",
                               "The list of Kestrova AI virtual hosts has been changed")
                is_restart = True
            if infervh_list:
                status = 202
                while status == 202:
                    session = init_session()
                    body = b64e(json.dumps(models_dict), q_ec, q_log)
                    r = session.post(get_models_url, data=body, proxies=api_proxy,
                                     headers=headers, verify=True, timeout=30)
                    status = r.status_code
                    if str(status).startswith("20"):
                        if debug:
                            log_processing(q_ec, q_log, "debug", "api",
                                           "Request data from {}: {}".format(_redact(get_models_url), r))
                        if status == 202:
                            is_restart = True
                            zpath = os.path.join(infer_dir, "models.zip")
                            with open(zpath, "wb") as fh:
                                fh.write(b64decode(r.content))
                            _extract_models(zpath, infer_dir, q_ec, q_log)
                            os.remove(zpath)
                            models_dict = get_models_dict(infer_dir, q_ec, q_log)
                        if status == 203:
                            is_restart = True
                            _remove_models(literal_eval(r.content.decode("utf-8")),
                                           infer_dir, q_ec, q_log)
                            models_dict = get_models_dict(infer_dir, q_ec, q_log)
                    elif status == 304:
                        if debug:
                            log_processing(q_ec, q_log, "debug", "api",
                                           "Request data from {}: {}".format(_redact(get_models_url), r))
                    else:
                        log_processing(q_ec, q_log, "error", "api",
                                       "An error occurred while receiving data from {}: {}".format(_redact(get_models_url), r))
        except Exception as e:
            msg = "An error occurred while receiving the models from Kestrova WAF API: {}".format(_redact_text(str(e)))
            if re.search("ProxyError|ConnectionError|ConnectTimeout", str(e)):
                log_processing(q_ec, q_log, "error", "network", msg)
            else:
                log_processing(q_ec, q_log, "error", "api", msg)
            _fatal_check(str(e), q_ec, q_log)
        if is_restart:
            _restart_sequence(q_ec, q_log)


main = zeq_make_entry(__name__, _zeq_body)
