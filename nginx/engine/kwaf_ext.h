// Analyzer exchanges: one TCP exchange per record with the machine-learning
// server (zeq), the API firewall, ICAP and ClamAV. Everything runs on the
// worker's event loop: connects, sends and reads are non-blocking and finish
// through event handlers and timers.
#ifndef KWAF_EXT_H
#define KWAF_EXT_H

#include "kwaf_engine.h"

extern "C" {

#define KWAF_EXT_CONNECT_MS     3000
#define KWAF_ZEQ_REPLY_MS       50000
#define KWAF_AF_REPLY_MS        30000
#define KWAF_ZEQ_RECV_MAX       65535
#define KWAF_AF_RECV_MAX        65535
#define KWAF_ZEQ_SEND_LIMIT_MS  49999
#define KWAF_AF_SEND_LIMIT_MS   29999
#define KWAF_RESEND_WAIT_MS     1000
#define KWAF_RECONNECT_WAIT_MS  3000

// how an exchange ended (`outcome`)
enum {
    KWAF_EXT_RUNNING = 0,
    KWAF_EXT_REPLY = 1,         // peer closed, or a whole reply is in
    KWAF_EXT_CONNECT_FAILED = 2,
    KWAF_EXT_TIMEOUT = 3,
    KWAF_EXT_OVERFLOW = 4,      // reply larger than the receive buffer
    KWAF_EXT_SEND_FAILED = 5
};

// Who keeps a record besides the request. Records of a plain request (and of
// a gRPC call) belong to a request cleanup; those of a WebSocket message to
// its connection's waiting lists, which the gate keeps. A sender given an
// owner hands it every record it makes and, should it give one up, lets the
// owner take it off and release it. Kinds: 1 zeq, 2 ClamAV, 3 ICAP.
typedef struct kwaf_ext_owner_s kwaf_ext_owner_t;

typedef struct {
    // takes a new record; false when the owner has no room (the record still
    // runs, released with the request's other records of the message)
    bool (*add)(kwaf_ext_owner_t *owner, ngx_uint_t kind, kwaf_ext_conn_t *rec);
    // takes a record off; false when the owner does not hold it
    bool (*remove)(kwaf_ext_owner_t *owner, ngx_uint_t kind, kwaf_ext_conn_t *rec);
    // releases a record that nothing holds any more
    void (*done)(kwaf_ext_owner_t *owner, kwaf_ext_conn_t *rec);
} kwaf_ext_owner_ops_t;

struct kwaf_ext_owner_s {
    const kwaf_ext_owner_ops_t *ops;
};

struct kwaf_ext_conn_s {
    ngx_connection_t   *conn;
    ngx_connection_t   *client_conn;
    uint8_t             mode;
    ngx_buf_t          *recv_buf;
    ngx_buf_t          *send_buf;
    ngx_buf_t          *send_buf2;
    int64_t            *pending;
    ngx_http_request_t *r;
    kwaf_request_ctx_t *ctx;
    kwaf_ext_owner_t   *owner;        // the keeper of a WebSocket message's record
    ngx_msec_t          start_ms;
    int64_t             closed;
    int64_t             sock_closed;
    int64_t             read_armed;
    int64_t             reply_timeout_ms;
    int64_t             deadline_ms;
    ngx_str_t           request_id;
    int64_t             connect_failures;
    int64_t             connect_errno;
    ngx_event_t        *timer_ev;
    int64_t             result_state;
    uint8_t             icap_continue;
    void              (*on_done)(kwaf_ext_conn_t *rec);

    // event-loop state
    uint8_t             kind;          // 1 zeq, 2 ClamAV, 3 ICAP, 4 API firewall
    uint8_t             connecting;    // connect in progress (write timer = connect limit)
    uint8_t             outcome;       // KWAF_EXT_*
    ngx_msec_t          resend_at;     // driver: resend due at this time (0 = none)
    int64_t             counted;       // this exchange is counted in *pending
};

extern int64_t zeq_max_send_count;
extern int64_t icap_max_send_count;
extern int64_t clamav_max_send_count;
extern int64_t af_max_send_count;
extern ngx_str_t request_id_oa_header;
extern u_char kwaf_ua[80];

// ---- connections ----
const char *get_connect_error_message(ngx_int_t err);
// "unable to connect to <name> while processing request <id> (<why>)"
void kwaf_log_connect_error(kwaf_main_conf_t *mcf, ngx_log_t *log, const char *name,
    ngx_str_t *request_id, int64_t err);
ngx_int_t kwaf_connect(kwaf_ext_conn_t *rec, ngx_url_t *addr, const char *name);
void kwaf_close_ext_connection(ngx_http_request_t *r, kwaf_ext_conn_t *rec, ngx_int_t state);
ngx_int_t kwaf_clear_exc_bufs(kwaf_ext_conn_t *rec);
void ngx_http_waf_cleanup_rp_zeq_event(void *data);
void ngx_http_waf_cleanup_rp_clam_event(void *data);
void ngx_http_waf_cleanup_rp_icap_event(void *data);
void ngx_http_waf_cleanup_rp_ext_event(void *data);

// ---- zeq exchange ----
ngx_int_t waf_zeq_encode(ngx_http_request_t *r, const ngx_str_t *in, ngx_str_t *out);
ngx_int_t put_headers(ngx_http_request_t *r, ngx_str_t *out, kwaf_request_ctx_t *ctx,
    ngx_uint_t flag);
void make_rule_list(ngx_http_request_t *r, kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_str_t *out);
void make_zone_rule_list(kwaf_score_tree_t *tree, ngx_uint_t zone_index,
    ngx_http_request_t *r, kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    int64_t threshold, ngx_str_t *buf);
ngx_int_t kwaf_serial_data(ngx_http_request_t *r, kwaf_main_conf_t *mcf, ngx_str_t *out,
    ngx_uint_t form, size_t type_len, u_char *type, ngx_str_t *ip);
ngx_int_t kwaf_uni_zeq_send(ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    kwaf_ext_owner_t *owner, ngx_str_t *data, uint8_t mode,
    void (*on_done)(kwaf_ext_conn_t *rec));
void kwaf_write_zeq(ngx_event_t *ev);
void kwaf_read_zeq(ngx_event_t *ev);
void zeq_parse_re(ngx_http_request_t *r, kwaf_request_ctx_t *ctx, ngx_buf_t *reply,
    ngx_str_t *sent_id, ngx_str_t *body);
void kwaf_process_generic_zeq_read(kwaf_ext_conn_t *rec);

// ---- API firewall exchange ----
ngx_int_t af_in_charset(u_char c);
ngx_int_t af_encode(ngx_http_request_t *r, const ngx_str_t *in, ngx_str_t *out);
ngx_int_t kwaf_serial_openapi_data(ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    ngx_str_t *out);
ngx_int_t kwaf_uni_af_send(ngx_http_request_t *r, kwaf_request_ctx_t *ctx, ngx_str_t *data,
    uint8_t mode);
void kwaf_write_oa(ngx_event_t *ev);
void kwaf_read_oa(ngx_event_t *ev);
void af_parse_re(ngx_http_request_t *r, kwaf_request_ctx_t *ctx, ngx_buf_t *reply,
    ngx_str_t *sent_id);
void get_json_zone(size_t len, u_char *text, ngx_uint_t index, ngx_str_t *out);

// ---- driver steps 7 to 9 ----
ngx_int_t check_af_allowed_method(size_t len, const u_char *name);
void make_af_method_block(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx);
// anti-virus senders (built with their own exchanges); answer -5 until then
ngx_int_t kwaf_uni_clam_send(ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    kwaf_ext_owner_t *owner, ngx_str_t *data, uint8_t mode,
    void (*on_done)(kwaf_ext_conn_t *rec));
ngx_int_t kwaf_uni_icap_send(ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    kwaf_ext_owner_t *owner, ngx_str_t *data, ngx_str_t *buf1, ngx_str_t *buf2,
    uint8_t mode, void (*on_done)(kwaf_ext_conn_t *rec));
ngx_int_t kwaf_serial_icap_data(ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    ngx_str_t *part, ngx_str_t *buf1, ngx_str_t *buf2);
void kwaf_process_generic_clam_read(kwaf_ext_conn_t *rec);
void kwaf_process_generic_icap_read(kwaf_ext_conn_t *rec);
// Step 9's ICAP part (the ICAP exchange defines it): 1 while the request
// waits for ICAP, 0 when settled, NGX_ERROR after an allocation failure
ngx_int_t kwaf_icap_replies(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);

// ---- reply completeness (a reply is parsed once whole, or at end of stream) ----
// 1 when text holds one whole JSON object (leading blanks allowed)
ngx_int_t kwaf_json_object_complete(const u_char *p, size_t len);
// 1 when text holds a whole HTTP response (interim 1xx skipped; body by
// Content-Length; without one, only end of stream completes it)
ngx_int_t kwaf_http_response_complete(const u_char *p, size_t len);

}

#endif
