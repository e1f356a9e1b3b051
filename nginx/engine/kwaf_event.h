// Security events and notes on RabbitMQ: the broker connections of the
// main configuration, the 25-key event record and its field writers, and
// the verdict step that emits them.
#ifndef KWAF_EVENT_H
#define KWAF_EVENT_H

#include "kwaf_engine.h"

#include <amqp.h>

extern "C" {

// Broker settings of one connection (texts NUL-terminated).
typedef struct kwaf_rmq_settings_s {
    char               *user;
    char               *password;
    char               *host;
    char               *vhost;
    int                 port;
} kwaf_rmq_settings_t;

// The host's event publication settings.
typedef struct kwaf_event_conf_s {
    int64_t             quiet;        // 1: a refused record is not logged
    int64_t             send_on;      // 0: records are not published
    int64_t             events_off;   // 1: no record is built
} kwaf_event_conf_t;

#define KWAF_RMQ_BIG_MSG        25000000   // published, then the connection is dropped
#define KWAF_RMQ_LOG_GAP_MS     15000      // "unable to connect" at most this often
// The worker must not wait long on a broker: a connect is given this long,
// every RPC (login, channel, declarations, close) this long, and after a
// failed connect no new one is tried before the retry gap has passed; the
// gap doubles with every failure in a row up to its maximum.
#define KWAF_RMQ_CONNECT_MS     300
#define KWAF_RMQ_RPC_MS         500
#define KWAF_RMQ_RETRY_MS       1000
#define KWAF_RMQ_RETRY_MAX_MS   8000
// A connection is written at most once in the gathering time, unless what
// waits reaches the gathering size: each write to a broker on the same
// machine costs the worker the broker's side of the delivery too.
#define KWAF_RMQ_GATHER_MS      4
#define KWAF_RMQ_GATHER_BYTES   65536

#define KWAF_B64_RUN            4095       // remove_Body: longer data goes
#define KWAF_B64_WORD           16         // remove_Body: shortest word of data

// Publications that could not be made are dropped (nothing is kept for a
// later attempt) and counted per connection and queue; the counts are
// logged, one line per queue, when the next connect is tried, so once per
// back-off period while the broker is away. Made on the first drop, kept for
// the worker's life.
#define KWAF_RMQ_DROP_QUEUES    8
typedef struct {
    char                queue[32];
    uint64_t            n;
} kwaf_rmq_drop_t;

typedef struct kwaf_rmq_dropped_s {
    kwaf_rmq_drop_t     conn[2][KWAF_RMQ_DROP_QUEUES];   // module, event connection
} kwaf_rmq_dropped_t;

ngx_int_t rmq_send(kwaf_main_conf_t *mcf, const char *queue, ngx_str_t *msg);
ngx_int_t rmq_connect(kwaf_main_conf_t *mcf);
ngx_int_t rmq_connect_api(kwaf_main_conf_t *mcf);
void recreate_rmq(kwaf_main_conf_t *mcf);
ngx_int_t rmq_connection_state(amqp_connection_state_t conn);
ngx_int_t rmq_error_rpc(const char *what, amqp_rpc_reply_t reply);
ngx_int_t waf_http_api_send(kwaf_main_conf_t *mcf, ngx_str_t *record);
ngx_int_t rmq_purge(amqp_connection_state_t conn, const char *queue);
// writes what is waiting, reports what was lost and closes both connections
// of the worker (process exit)
void kwaf_rmq_close_all(kwaf_main_conf_t *mcf);
// This engine copy's record of the worker's broker connections (struct
// kwaf_rmq_worker_t); the worker's copies all use the one the first loaded
// copy answers by name.
void *kwaf_rmq_worker(void);
// The frames amqp_basic_publish would send for one publication (basic.publish
// method, content header, body frames of at most frame_max bytes), written to
// out: their length, or -1 when cap is too small or a field cannot be encoded.
ssize_t kwaf_rmq_encode_publish(u_char *out, size_t cap, uint16_t channel,
    amqp_bytes_t exchange, amqp_bytes_t routing_key, amqp_basic_properties_t *props,
    amqp_bytes_t body, size_t frame_max);
// Writes a connection's (0 module, 1 event) waiting frames now, never
// waiting for the socket: NGX_OK nothing waits any more, NGX_AGAIN a rest
// waits for a later write, NGX_ERROR the write failed (what it left unsent
// is lost, the connection given up). An RPC on the connection goes only
// after NGX_OK.
ngx_int_t kwaf_rmq_flush(kwaf_main_conf_t *mcf, ngx_uint_t which);

// ---- event record ----------------------------------------------------------
typedef ssize_t (*kwaf_event_writer_pt)(u_char **cursor, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf, void *record, void *extra);

typedef struct {
    const char             *key;
    kwaf_event_writer_pt    writer;
    uintptr_t               spare;
} kwaf_event_field_t;

#define KWAF_EVENT_KEYS  25
extern const kwaf_event_field_t kwaf_event_fields[KWAF_EVENT_KEYS + 1];
extern ngx_str_t content_excluded;

// What the event writers read of an extended rule entry and of a response
// rule: their leading words. A response rule's description text is the
// host's and comes through kwaf_rprl_description (the record is a whole
// kwaf_rprl_rule_t; NULL: none).
typedef struct {
    int64_t             id;
    int64_t             pass;
    int64_t             event;
    int64_t             lm;
} kwaf_erl_event_view_t;

typedef struct {
    int64_t             id;
    int64_t             unread;
    int64_t             lm;
    int64_t             event;
    int64_t             counter_exempt;
    int64_t             kind;
} kwaf_rprl_event_view_t;

ngx_str_t *kwaf_rprl_description(void *response_rule);

ngx_int_t build_jsn_log(void *record, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    kwaf_main_conf_t *mcf, ngx_uint_t kind);
ngx_int_t build_jsn_log_erl(void *erl_entry, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, kwaf_main_conf_t *mcf, ngx_uint_t kind);
ngx_int_t build_jsn_log_rprl(void *response_rule, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, kwaf_main_conf_t *mcf, ngx_uint_t kind,
    ngx_uint_t hit_index);
// Builds a record without publishing it: heap text (release with free),
// NUL-terminated. `variant` 0 plain, 1 ERL, 2 response rule. 0 or -1.
ngx_int_t kwaf_event_build(void *record, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, kwaf_main_conf_t *mcf, ngx_uint_t kind,
    ngx_uint_t variant, ngx_uint_t hit_index, ngx_str_t *out);

// Sees every record built, before publication (tests and measurements).
extern void (*kwaf_event_observer)(ngx_uint_t kind, const ngx_str_t *record);

#define KWAF_WRITER(name) \
    ssize_t name(u_char **cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf, \
        void *record, void *extra)
KWAF_WRITER(req_id_cns);
KWAF_WRITER(ip_cns);
KWAF_WRITER(vhost_cns);
KWAF_WRITER(uri_cns);
KWAF_WRITER(param_cns);
KWAF_WRITER(mz_cns);
KWAF_WRITER(method_cns);
KWAF_WRITER(ua_cns);
KWAF_WRITER(referer_cns);
KWAF_WRITER(other_headers_cns);
KWAF_WRITER(content_cns);
KWAF_WRITER(cookie_cns);
KWAF_WRITER(timestamp_cns);
KWAF_WRITER(rule_id_cns);
KWAF_WRITER(lm_cns);
KWAF_WRITER(bt_cns);
KWAF_WRITER(description_cns);
KWAF_WRITER(group_cns);
KWAF_WRITER(blocked_cns);
KWAF_WRITER(long_description_cns);
KWAF_WRITER(type_cns);
KWAF_WRITER(port_cns);
KWAF_WRITER(uuid_cns);
KWAF_WRITER(response_headers_cns);
KWAF_WRITER(response_content_cns);
KWAF_WRITER(bot_cns);

// ---- text helpers ------------------------------------------------------------
ngx_int_t waf_log_encode(ngx_str_t *in, ngx_str_t *out);
ngx_int_t waf_log_decode(ngx_str_t *in, ngx_str_t *out);
ngx_int_t waf_log_nocode(ngx_str_t *in, ngx_str_t *out);
void del_vk_ps(ngx_str_t *text);
// Cuts base64 data longer than KWAF_B64_RUN out of the text (a text of at
// most that many bytes stays as it is); returns the length left. A run of
// base64 digits (with up to two '=' behind) loses the stretch from its
// first to its last word of data (KWAF_B64_WORD digits or more, between
// '+', '/' or the run's ends, that mix capitals, small letters and figures
// and hold two letters past F or more); the words around that stretch
// stay, and a run without such words stays whole.
size_t remove_Body(ngx_str_t *text);
// The same data in a form body as sent (application/x-www-form-urlencoded),
// read as its application reads it: '%2B' and '%2F' (any case) are the
// separators and '%3D' a '=', while a '+' sent as it is (a blank) and any
// other escape end a run; lengths count digits as read. Finds the first
// stretch to cut that begins at or after `from`: 1 with its bounds in the
// text [*start, *end), 0 when there is none.
ngx_int_t kwaf_form_b64_stretch(const u_char *data, size_t len, size_t from, size_t *start,
    size_t *end);
char *parse_uri(char *url);
size_t len_arr_str(ngx_array_t *texts);
ngx_int_t put_response_headers(ngx_http_request_t *r, ngx_str_t *out,
    kwaf_request_ctx_t *ctx, ngx_uint_t flag);
// The analyzer exchange's helpers the writers and the note use.
ngx_int_t waf_zeq_encode(ngx_http_request_t *r, const ngx_str_t *in, ngx_str_t *out);
ngx_int_t put_headers(ngx_http_request_t *r, ngx_str_t *out, kwaf_request_ctx_t *ctx,
    ngx_uint_t flag);
// The request's header block, "name: value\r\n" a header, User-Agent,
// Referer and Cookie left out: written at p (NULL: only measured); its length.
size_t kwaf_headers_block(ngx_http_request_t *r, u_char *p);
ngx_int_t kwaf_serial_data(ngx_http_request_t *r, kwaf_main_conf_t *mcf, ngx_str_t *out,
    ngx_uint_t form, size_t type_len, u_char *type, ngx_str_t *ip);
// The same text in a block of `pool` (NULL: the request's tracked pool) with
// `room` bytes behind it, the first of them a NUL: NGX_OK, NGX_DECLINED
// without a context, NGX_ERROR when the block could not be had (logged).
ngx_int_t kwaf_serial_data_in(ngx_http_request_t *r, kwaf_main_conf_t *mcf, ngx_str_t *out,
    ngx_uint_t form, size_t type_len, u_char *type, ngx_str_t *ip, ngx_pool_t *pool,
    size_t room);

// ---- verdict step --------------------------------------------------------------
void kwaf_make_zeq_zones(kwaf_request_ctx_t *ctx, ngx_http_request_t *r);
void kwaf_request_logger_cleanup(void *data);
void kwaf_request_logger_event_cleanup(void *data);
// the publication-suspended word of the host's shared state (under its mutex)
ngx_uint_t kwaf_publication_suspended(void);

// A passed request's note, published when the request ends with its status
// member written in place of the closing brace, in the room of
// KWAF_NOTE_STATUS_ROOM bytes the text has behind it.
typedef struct {
    ngx_http_request_t *r;
    kwaf_main_conf_t   *mcf;
    size_t              len;
    u_char             *text;
} kwaf_request_note_t;

#define KWAF_NOTE_STATUS_ROOM  32

}

#endif
