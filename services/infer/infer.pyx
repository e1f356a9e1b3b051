# Machine-learning inspection server: one zeq analysis request per
# connection, answered in a child forked for it.
import json
import socketserver
from time import sleep

from core import (check_available_memory, cpu_cnt, dyn_send_response,
                  get_available_memory, get_dyn_b64_v, is_json, log_processing,
                  infer_processing, infer_response_timeout, kw_socket_receiver,
                  zone_replace, zones)


class _Reply(Exception):
    """Ends the request after its reply was sent (or deliberately none)."""


class _SendFailed(Exception):
    """A reply of the verdict stage could not be written: no code reply
    may follow it."""


def _send(conn, reply, q_ec, q_log):
    dyn_send_response(conn, reply, q_ec, q_log)
    raise _Reply()


def _mr_summary(mr):
    items = []
    for el in (mr or []):
        if not el:
            continue
        parts = el.split(":")
        items.append(zone_replace(parts[0]) + ": " + parts[1])
    if items:
        return " (" + "; ".join(items) + ")"
    return ""


def _vhost_matches(v, vhost):
    if v == vhost:
        return True
    if v.startswith(".") and (v[1:] == vhost or v in vhost):
        return True
    if v.startswith("*.") and v[2:] != vhost and v[1:] in vhost:
        return True
    if v == "*":
        return True
    return False


class RequestHandler(socketserver.BaseRequestHandler):

    def handle(self):
        srv = self.server
        q_mt = srv.q_mt
        q_ec = srv.q_ec
        q_log = srv.q_log
        debug = srv.debug
        kw_resp_err = ""
        conn = self.request

        # Reception (row R guards everything in it).
        try:
            # A silent peer must not hold this child for ever.
            conn.settimeout(infer_response_timeout)
            data = kw_socket_receiver(conn).decode("utf-8")
            if not data:
                log_processing(q_ec, q_log, "info", "dyn",
                               "INFER: an empty data was received from Kestrova WAF")
                dyn_send_response(conn, kw_resp_err, q_ec, q_log)
                return
            cnt = 0
            while not check_available_memory("", q_ec, q_log):
                if cnt >= 4:
                    log_processing(q_ec, q_log, "error", "os",
                                   "INFER: not enough available memory to receive the request from Kestrova WAF")
                    dyn_send_response(conn, kw_resp_err, q_ec, q_log)
                    return
                cnt += 1
                sleep(3)
            if is_json(data):
                try:
                    jdata = json.loads(data)
                except Exception as e:
                    # the request text stays out of the log: it carries client data
                    log_processing(q_ec, q_log, "error", "dyn",
                                   "INFER: an error occurred while reading data in JSON format: {} ({})"
                                   .format(e, "{} bytes".format(len(data))))
                    dyn_send_response(conn, kw_resp_err, q_ec, q_log)
                    return
            else:
                log_processing(q_ec, q_log, "warn", "dyn",
                               "INFER: an error occurred while processing request: data not in JSON format: {}"
                               .format("{} bytes".format(len(data))))
                dyn_send_response(conn, kw_resp_err, q_ec, q_log)
                return
        except Exception as e:
            log_processing(q_ec, q_log, "warn", "dyn",
                           "INFER: an error occurred while receiving request from Kestrova WAF: {}".format(e))
            dyn_send_response(conn, kw_resp_err, q_ec, q_log)
            return

        # Outermost handler (row Z).
        try:
            _process(conn, self.server, jdata, q_mt, q_ec, q_log, debug)
        except _Reply:
            return
        except Exception as e:
            log_processing(q_ec, q_log, "error", "infer",
                           "INFER: an error occurred while processing data: {}".format(e))
            dyn_send_response(conn, kw_resp_err, q_ec, q_log)


def _process(conn, srv, jdata, q_mt, q_ec, q_log, debug):
    # Identity.
    try:
        vhost = jdata["vhost"]
        request_id = jdata["request_id"]
    except Exception as e:
        log_processing(q_ec, q_log, "error", "dyn",
                       "INFER: an error occurred while extracting vhost/request_id: {}".format(e))
        _send(conn, "", q_ec, q_log)

    try:
        mr_fmt = _mr_summary(jdata.get("mr"))
    except Exception as e:
        log_processing(q_ec, q_log, "error", "dyn",
                       "An error occurred while processing MR: {} ({})".format(e, jdata.get("mr")))
        mr_fmt = ""
    log_processing(q_ec, q_log, "info", "dyn",
                   "Request {} ({}) received from Kestrova WAF{}".format(request_id, vhost, mr_fmt))

    if "blocked" in jdata:
        jdata["bt"] = jdata["blocked"]
        del jdata["blocked"]

    kw_resp_2 = {"request_id": request_id, "result": "2"}
    kw_resp_3 = {"request_id": request_id, "result": "3"}
    kw_resp_4 = {"request_id": request_id, "result": "4"}

    # Request zones.
    ws_body_orign = ""
    is_ws = False
    rt = jdata.get("request_type")
    if isinstance(rt, str) and rt.lower() == "ws":
        for z in zones:
            if z == "url":
                continue
            if z == "body":
                ws_body_orign = jdata.get(z, "")
            else:
                jdata[z] = ""
        is_ws = True
        if not ws_body_orign:
            log_processing(q_ec, q_log, "error", "dyn",
                           "An error occurred while processing WebSocket data from request {}: empty body"
                           .format(request_id))
            _send(conn, kw_resp_3, q_ec, q_log)

    for z in zones:
        try:
            jdata[z] = get_dyn_b64_v(jdata, z, request_id, q_ec, q_log)
        except Exception as e:
            log_processing(q_ec, q_log, "error", "dyn",
                           "An error occurred while extracting {} from request {}: {}"
                           .format(zone_replace(z), request_id, e))
            _send(conn, kw_resp_4, q_ec, q_log)

    is_predicting = srv.is_predicting
    infervh_list = srv.infervh_list
    models_vh = srv.models_vh
    ns = srv.ns
    b64wl = ns.b64wl.copy()
    mt_data = ns.mt_data.copy()

    # Model choice.
    if is_predicting and infervh_list:
        infer_vhost = False
        orig_vhost = vhost
        try:
            for v in infervh_list:
                if v.startswith("www.") or ("www." + v) in infervh_list:
                    vhost = orig_vhost
                else:
                    vhost = orig_vhost.replace("www.", "")
                if not _vhost_matches(v, vhost):
                    continue
                if v in models_vh:
                    infer_vhost = v
                    if debug:
                        log_processing(q_ec, q_log, "debug", "infer",
                                       "Models {} was applied: request {}, server: {}"
                                       .format(v, request_id, vhost))
                break
            if infer_vhost:
                _verdict(conn, srv, jdata, request_id, vhost, is_ws, ws_body_orign,
                         b64wl, mt_data, kw_resp_3, kw_resp_4, infer_vhost,
                         q_mt, q_ec, q_log, debug)
            vhost = orig_vhost
            log_processing(q_ec, q_log, "info", "infer",
                           "No models was applied: request {}, server: {}".format(request_id, vhost))
        except (_Reply, _SendFailed):
            raise
        except Exception as e:
            log_processing(q_ec, q_log, "error", "infer",
                           "INFER: an error occurred while preprocessing request {}: {}"
                           .format(request_id, e))
    dyn_send_response(conn, kw_resp_2, q_ec, q_log)
    log_processing(q_ec, q_log, "info", "infer",
                   "Request {} ({}) processing result: no models".format(request_id, vhost))
    raise _Reply()


def _verdict(conn, srv, jdata, request_id, vhost, is_ws, ws_body_orign, b64wl,
             mt_data, kw_resp_3, kw_resp_4, infer_vhost, q_mt, q_ec, q_log, debug):
    # Once a model is chosen, any failure here is a processing error
    # ("4"), never "no model" ("2").
    try:
        model_idx = srv.models_vh.index(infer_vhost)
        rf = srv.rf[model_idx]
        vect = srv.vect[model_idx]
        for m in (rf, vect):
            try:
                if isinstance(m, dict) and "uri" in m:
                    m["url"] = m["uri"]
                    del m["uri"]
            except Exception as e:
                log_processing(q_ec, q_log, "error", "infer",
                               "An error occurred while model zone normalization for {}: {}"
                               .format(vhost, e))
        cnt = 0
        while not check_available_memory(request_id, q_ec, q_log):
            cnt += 1
            sleep(10)
            if cnt > 3:
                _send(conn, kw_resp_4, q_ec, q_log)
        if debug:
            log_processing(q_ec, q_log, "debug", "infer",
                           "Request {} ({}) submitted for processing by behavioral model {}"
                           .format(request_id, vhost, infer_vhost))
        resp = infer_processing(jdata, request_id, vhost, is_ws, ws_body_orign, b64wl,
                                mt_data, kw_resp_3, kw_resp_4, infer_vhost, rf, vect,
                                q_mt, q_ec, q_log, debug)
        if not resp:
            log_processing(q_ec, q_log, "error", "infer",
                           "INFER: an empty data has been received from queue while processing request {} ({}) by behavioral model"
                           .format(request_id, vhost))
            resp = kw_resp_4
        _send(conn, resp, q_ec, q_log)
    except _Reply:
        raise
    except Exception as e:
        try:
            mem_available = get_available_memory(q_ec, q_log)
        except Exception:
            mem_available = "unknown"
        try:
            log_processing(q_ec, q_log, "error", "infer",
                           "INFER: an error occurred while submitting request {} ({} MB memory available): {}"
                           .format(request_id, mem_available, e))
        except Exception:
            pass
        try:
            dyn_send_response(conn, kw_resp_4, q_ec, q_log)
        except Exception as se:
            raise _SendFailed(se)
        raise _Reply()


class Server(socketserver.ForkingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    timeout = infer_response_timeout
    request_queue_size = cpu_cnt * 8
    max_children = cpu_cnt

    def __init__(self, server_address, ns, is_predicting, models_vh, rf, vect,
                 infervh_list, set_mt_data_url, sys_proxy, api_proxy, headers,
                 q_mt, q_ec, q_log, debug):
        self.is_predicting = is_predicting
        self.ns = ns
        self.models_vh = models_vh
        self.rf = rf
        self.vect = vect
        self.infervh_list = infervh_list
        self.set_mt_data_url = set_mt_data_url
        self.sys_proxy = sys_proxy
        self.api_proxy = api_proxy
        self.headers = headers
        self.q_mt = q_mt
        self.q_ec = q_ec
        self.q_log = q_log
        self.debug = debug
        socketserver.TCPServer.__init__(self, server_address, RequestHandler)


def infer_server_run(ns, infer_server_host, infer_server_port, is_predicting, models_vh,
                     rf, vect, infervh_list, set_mt_data_url, sys_proxy, api_proxy,
                     headers, q_mt, q_ec, q_log, debug):
    server_address = (infer_server_host, infer_server_port)
    server = Server(server_address, ns, is_predicting, models_vh, rf, vect, infervh_list,
                    set_mt_data_url, sys_proxy, api_proxy, headers, q_mt, q_ec, q_log, debug)
    server.serve_forever()
