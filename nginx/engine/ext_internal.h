// What the analyzer exchanges share inside the engine: the kind table and
// the event-loop skeleton of a sender (connect, send, read, finish).
#ifndef KWAF_EXT_INTERNAL_H
#define KWAF_EXT_INTERNAL_H

#include "kwaf_ext.h"

#include <string>

namespace kwaf_ext {

struct kind_t {
    uint8_t      id;                 // kwaf_ext_conn_t.kind
    const char  *display;            // the %s of messages
    const char  *client_closed;      // "... while sending request %V to ..."
    const char  *stale_nothing;      // stale reply, nothing read
    const char  *stale_id;           // stale reply with an id
    const char  *timeout_reason;     // block reason when the reply timer fires
    const char  *timeout_tag;        // its allocation tag
    ngx_msec_t   reply_ms;
    size_t       recv_max;
    ngx_int_t  (*complete)(const u_char *p, size_t len);
    // called once the exchange has ended (counter already lowered); runs
    // the request's continuation
    void       (*finished)(kwaf_ext_conn_t *rec);
    // extra checks before sending (false: the handler has stopped the exchange)
    bool       (*before_send)(kwaf_ext_conn_t *rec);
    // after the whole text is out
    void       (*after_send)(kwaf_ext_conn_t *rec);
    ngx_event_handler_pt write;       // the kind's exported handlers
    ngx_event_handler_pt read;
};

extern const kind_t zeq_kind;
extern const kind_t af_kind;

inline ngx_msec_t now_ms()
{
    ngx_time_update();
    return ngx_current_msec;
}

void alloc_failed(kwaf_main_conf_t *mcf, ngx_log_t *log, size_t size, const char *site);

// 512-byte reason text in the tracked pool; false after an allocation failure
bool set_reason(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_log_t *log,
    const char *text, const char *site);

// copies text (NUL-terminated) into the request context's tracked pool
bool pool_copy(kwaf_request_ctx_t *ctx, const u_char *p, size_t n, ngx_str_t *out);
void pool_free(kwaf_request_ctx_t *ctx, void *p);
// an exchange buffer of cap bytes (and room for a NUL) in the tracked pool
ngx_buf_t *make_buf(kwaf_request_ctx_t *ctx, size_t cap);
// frees a buffer of make_buf and clears its pointer
void free_buf(kwaf_request_ctx_t *ctx, ngx_buf_t **bp);

// JSON string content (quotes and backslashes escaped, control bytes as \u00XX)
void json_escape(std::string &out, const u_char *p, size_t n);

// The same, handed piece by piece to put(bytes, n): runs of bytes kept as
// they are go whole, each escape on its own; with `lines`, CR and LF become
// blanks first.
struct json_kept_t {
    bool byte[256];

    constexpr json_kept_t() : byte()
    {
        for (int c = 0; c < 256; c++) {
            byte[c] = c != '"' && c != '\\' && c >= 0x20 && c != 0x7f;
        }
    }
};

inline constexpr json_kept_t json_kept{};

template <typename Put>
void json_escape_runs(const u_char *p, size_t n, bool lines, Put &&put)
{
    static const char hex[] = "0123456789abcdef";
    size_t from = 0;
    for (size_t i = 0; i < n; i++) {
        u_char c = p[i];
        if (json_kept.byte[c]) {
            continue;
        }
        put(p + from, i - from);
        from = i + 1;
        if (lines && (c == '\r' || c == '\n')) {
            put(reinterpret_cast<const u_char *>(" "), 1);
        } else if (c == '"' || c == '\\') {
            const u_char e[] = { '\\', c };
            put(e, sizeof(e));
        } else {
            const u_char e[] = { '\\', 'u', '0', '0', (u_char) hex[c >> 4], (u_char) hex[c & 0xf] };
            put(e, sizeof(e));
        }
    }
    put(p + from, n - from);
}

// Gets or makes the context's record of a kind, (re)fills its send buffer
// with text minus its first byte and connects. 0 in flight, -1 connect
// failed (record kept), -5 refused or failed (logged, verdict set where the
// kind asks). `slot` is the context's record pointer.
ngx_int_t send_exchange(const kind_t &kind, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    kwaf_ext_conn_t **slot, ngx_url_t *addr, int64_t *counter, ngx_str_t *data,
    uint8_t mode, void (*on_done)(kwaf_ext_conn_t *), ngx_msec_t age_limit,
    const char *fail_reason, const char *const tags[8], kwaf_ext_owner_t *owner = nullptr);

// the shared bodies of the kinds' write and read handlers
void on_write(ngx_event_t *ev);
void on_read(ngx_event_t *ev);


// closes the analyzer socket of a record (its timers and posted events go with it)
void close_socket(kwaf_ext_conn_t *rec);

// the "unable to connect" line of a record with a connect errno
inline void log_connect_error(kwaf_main_conf_t *mcf, ngx_log_t *log, const char *display,
    ngx_str_t *request_id, int64_t err)
{
    kwaf_log_connect_error(mcf, log, display, request_id, err);
}

}  // namespace kwaf_ext

#endif
