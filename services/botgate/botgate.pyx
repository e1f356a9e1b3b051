# Bot-check inspection server: one botgate check request per connection,
# answered in a child forked for it.
import json
import socketserver

from core import (botgate_processing, botgate_response_timeout, cpu_cnt,
                  dyn_send_response, log_processing, kw_socket_receiver)

_ERR_KEYS = ("ip", "request_id")
_REQUIRED = ("request_id", "botgate_id", "ip", "ua", "data")


def _request_ref(jdata):
    # Error lines name the request, never its content (addresses,
    # fingerprints and agents are client data).
    if isinstance(jdata, dict) and "request_id" in jdata:
        return "request_id {}".format(jdata["request_id"])
    return "a {} without request_id".format(type(jdata).__name__)


class RequestHandler(socketserver.BaseRequestHandler):

    def handle(self):
        srv = self.server
        q_ec = srv.q_ec
        q_log = srv.q_log
        q_botgate = srv.q_botgate
        botgate_api_sender_en = srv.botgate_api_sender_en
        kw_resp_err = {"status": "error"}
        conn = self.request

        try:
            # A silent peer must not hold this child for ever.
            conn.settimeout(botgate_response_timeout)
            data = kw_socket_receiver(conn).decode("UTF-8")
            if not data:
                log_processing(q_ec, q_log, "info", "botgate",
                               "Botgate: an empty data was received from Kestrova WAF")
                dyn_send_response(conn, kw_resp_err, q_ec, q_log)
                return
            try:
                jdata = json.loads(data)
            except Exception as e:
                log_processing(q_ec, q_log, "error", "botgate",
                               "Botgate: an error occurred while reading data in JSON format: {}".format(e))
                dyn_send_response(conn, kw_resp_err, q_ec, q_log)
                return
        except Exception as e:
            log_processing(q_ec, q_log, "error", "botgate",
                           "Botgate: an error occurred while receiving the request from Kestrova WAF: {}"
                           .format(e))
            dyn_send_response(conn, kw_resp_err, q_ec, q_log)
            return

        try:
            missing = [k for k in _REQUIRED if k not in jdata]
            if missing:
                log_processing(q_ec, q_log, "error", "dyn",
                               "Botgate: missing required column in the request from Kestrova WAF: {}"
                               .format("{} ({})".format(", ".join(missing), _request_ref(jdata))))
                dyn_send_response(conn, kw_resp_err, q_ec, q_log)
                return
            ip = jdata["ip"]
            ua = jdata["ua"]
            fp = jdata["data"]
            request_id = jdata["request_id"]
            botgate_id = jdata["botgate_id"]
            for k in _ERR_KEYS:
                kw_resp_err[k] = jdata[k]
            if botgate_api_sender_en:
                q_botgate.put((ip, ua, fp))
            try:
                r = botgate_processing(request_id, botgate_id, ip, fp, q_ec, q_log)
                resp = "success" if r else "fail"
                if resp == "fail":
                    log_processing(q_ec, q_log, "info", "botgate",
                                   "Botgate: validation failed for IP {}".format(ip))
                dyn_send_response(conn, {"request_id": request_id, "ip": ip, "status": resp},
                                  q_ec, q_log)
                return
            except Exception as e:
                log_processing(q_ec, q_log, "error", "botgate",
                               "Botgate: an error occurred while processing request {} (BGID: {}): {}"
                               .format(request_id, botgate_id, e))
        except Exception as e:
            log_processing(q_ec, q_log, "error", "botgate",
                           "Botgate: an error occurred while processing request: {} ({})"
                           .format(_request_ref(jdata), e))
        dyn_send_response(conn, kw_resp_err, q_ec, q_log)


class Server(socketserver.ForkingMixIn, socketserver.TCPServer):
    allow_reuse_address = True
    timeout = botgate_response_timeout
    request_queue_size = cpu_cnt * 1024
    max_children = cpu_cnt

    def __init__(self, server_address, botgate_api_sender_en, q_botgate, q_ec, q_log):
        self.botgate_api_sender_en = botgate_api_sender_en
        self.q_botgate = q_botgate
        self.q_ec = q_ec
        self.q_log = q_log
        socketserver.TCPServer.__init__(self, server_address, RequestHandler)


def botgate_server_run(botgate_server_host, botgate_server_port, botgate_api_sender_en,
                       q_botgate, q_ec, q_log):
    server_address = (botgate_server_host, botgate_server_port)
    server = Server(server_address, botgate_api_sender_en, q_botgate, q_ec, q_log)
    server.serve_forever()
