// Anti-virus exchanges: ICAP RESPMOD with preview and clamd zINSTREAM.
// The request texts, reply tests and reply parsers are plain functions
// (unit-tested and fuzzed on their own); the senders and handlers use the
// analyzer connection layer and never block the worker: a resend waits on
// a one-second timer.
#ifndef KWAF_AV_H
#define KWAF_AV_H

#include "kwaf_ext.h"
#include "ext_internal.h"

extern "C" {

#define KWAF_AV_REPLY_MS        50000
#define KWAF_AV_SEND_LIMIT_MS   49999
#define KWAF_ICAP_RECV_MAX      512000
#define KWAF_CLAM_RECV_MAX      1024
#define KWAF_ICAP_PREVIEW_DEF   1024
#define KWAF_ICAP_REPLY_CUT     458
#define KWAF_CLAM_REPLY_CUT     469

enum {
    KWAF_AV_KIND_CLAM = 2,
    KWAF_AV_KIND_ICAP = 3
};

// verdict of one reply text
enum {
    KWAF_AV_OTHER = 0,      // unusable: resend
    KWAF_AV_THREAT = 1,     // ICAP 200 / clamd FOUND
    KWAF_AV_CLEAN = 2,      // ICAP 204 / clamd "stream: OK"
    KWAF_AV_REFUSED = 3,    // clamd size limit or command read timeout
    KWAF_AV_CONTINUE = 4    // ICAP 100 Continue (send the rest)
};

// ---- ClamAV ----
// bytes of one zINSTREAM request for a part of n bytes
size_t kwaf_clam_stream_len(size_t n);
// writes the request ("zINSTREAM\0", length, part, zero chunk); returns its end
u_char *kwaf_clam_stream(u_char *out, const u_char *part, size_t n);
ngx_int_t kwaf_clam_classify(const u_char *p, size_t len);
// 1 once the NUL that ends clamd's reply line is in
ngx_int_t kwaf_clam_reply_complete(const u_char *p, size_t len);
ngx_int_t kwaf_uni_clam_send(ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    kwaf_ext_owner_t *owner, ngx_str_t *data, uint8_t mode,
    void (*on_done)(kwaf_ext_conn_t *rec));
void kwaf_write_clamav(ngx_event_t *wev);
void kwaf_read_clamav(ngx_event_t *rev);
void ngx_clam_parse_resp(kwaf_ext_conn_t *rec);
void kwaf_process_generic_clam_read(kwaf_ext_conn_t *rec);

// ---- ICAP ----
// preview size of the setting: its decimal value, 1024 when unset or not a number
size_t kwaf_icap_preview_size(const ngx_str_t *setting);
// the two request texts for a part; second is empty when the preview holds it all
// (heap-free: writes into caller buffers sized by kwaf_icap_text_len)
size_t kwaf_icap_text_len(const ngx_str_t *url, const ngx_str_t *service,
    const ngx_str_t *host, const ngx_str_t *request_id, size_t preview, size_t n,
    size_t *second_len);
void kwaf_icap_text(u_char *first, u_char *second, const ngx_str_t *url,
    const ngx_str_t *service, const ngx_str_t *host, const ngx_str_t *request_id,
    size_t preview, const u_char *part, size_t n, size_t *first_len, size_t *second_len);
ngx_int_t kwaf_icap_classify(const u_char *p, size_t len);
// the text behind the first "Threat=" up to ';' or the end; empty without one
void kwaf_icap_threat_name(const u_char *p, size_t len, ngx_str_t *name);
// 1 once a whole ICAP reply is in: a 100 Continue or a header block
// without body, or the chunked body that its Encapsulated line announces
ngx_int_t kwaf_icap_reply_complete(const u_char *p, size_t len);
ngx_int_t kwaf_serial_icap_data(ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    ngx_str_t *part, ngx_str_t *first, ngx_str_t *second);
ngx_int_t kwaf_uni_icap_send(ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    kwaf_ext_owner_t *owner, ngx_str_t *data, ngx_str_t *buf1, ngx_str_t *buf2,
    uint8_t mode, void (*on_done)(kwaf_ext_conn_t *rec));
void kwaf_write_icap(ngx_event_t *wev);
void kwaf_read_icap(ngx_event_t *rev);
void icap_parse_resp(kwaf_ext_conn_t *rec);
void kwaf_process_generic_icap_read(kwaf_ext_conn_t *rec);

// The anti-virus part of collecting replies: parses a waiting ICAP reply,
// schedules its resend, and tells whether an anti-virus exchange (or a
// resend of one) is still in flight: 1 wait, 0 go on, NGX_ERROR.
ngx_int_t kwaf_icap_replies(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);

}

namespace kwaf_av {

// 32 lower-case hex digits of the part's MD5 in a 33-byte tracked block
bool md5_hex(kwaf_request_ctx_t *ctx, const ngx_str_t *part, ngx_str_t *out);
// the digest's first entry-length bytes equal an entry of the list
bool md5_listed(ngx_array_t *list, const ngx_str_t *md5);
// appends an anti-virus hit (BODY zone, rule id 0); false after an allocation failure
bool add_hit(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_log_t *log,
    const u_char *name, size_t name_len, const u_char *desc, size_t desc_len,
    const char *const tags[4]);
using kwaf_ext::make_buf;
using kwaf_ext::free_buf;
void free_bufs(kwaf_request_ctx_t *ctx, kwaf_ext_conn_t *rec);
// the reply timer: 50000 ms, or the configured timeout when shorter
ngx_msec_t reply_ms(ngx_msec_t configured);
// the longest analyzer timeout of the request's anti-virus exchanges
ngx_msec_t stalled_wait(kwaf_ext_conn_t *rec);
bool request_current(kwaf_ext_conn_t *rec);
// reason text with one %V argument, in a 512-byte tracked block
bool set_reason_v(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_log_t *log,
    const char *fmt, const ngx_str_t *arg, const char *site);
// arms the one-second resend wait of a record; the request keeps waiting
// (the counter holds it) until the timer has sent again
bool arm_resend(kwaf_ext_conn_t *rec, int64_t *counter, ngx_event_handler_pt handler);
// verdict 5 from an anti-virus exchange; a failure never replaces an earlier
// anti-virus or API-firewall block. True when the state became 5.
bool fail_state(kwaf_request_ctx_t *ctx);
// the verdict an exchange hands to its continuation: a threat (4) or a
// failure (5) is applied, anything else leaves the state as it now is
void apply_verdict(kwaf_request_ctx_t *ctx, int64_t verdict);
// runs the request's phases again (a continuation of a plain request)
void run_request(ngx_http_request_t *r);
// the exchange no longer counts in its counter (once)
void lower(kwaf_ext_conn_t *rec);
// after a successful connect call: bound a pending connect by its timer,
// else write from the event loop
void start_io(kwaf_ext_conn_t *rec);
// connect progress seen by the write event: 1 connected, 0 still
// connecting, -1 failed (connect_errno set)
int connect_progress(ngx_event_t *ev, kwaf_ext_conn_t *rec);
// writes b from pos to last: 1 all out, 0 the socket is full (resumed by
// the write event), -1 failed (logged)
int write_out(ngx_event_t *ev, kwaf_ext_conn_t *rec, ngx_buf_t *b);
enum { READ_WAIT, READ_WHOLE, READ_EOF, READ_FULL, READ_FAILED };
// reads into recv_buf until the reply is whole, the peer closes, the
// buffer is full or the socket has no more for now
int read_in(ngx_event_t *ev, kwaf_ext_conn_t *rec, ngx_int_t (*whole)(const u_char *, size_t));
// frees a record that no request cleanup holds yet
void release_new(kwaf_ext_conn_t *rec);

}  // namespace kwaf_av

#endif
