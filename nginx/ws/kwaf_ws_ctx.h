// Per-request WebSocket inspection context and the hooks the gate's upstream
// cycle calls. The context lives in the request pool, in
// ngx_http_wsgate_module's slot of the request's module contexts.
#ifndef KWAF_WS_CTX_H
#define KWAF_WS_CTX_H

extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include <cstdint>

#include "kwaf_ext.h"
#include "kwaf_gate.h"
#include "kwaf_window.h"

extern "C" {

typedef struct kwaf_ws_inflater_s  kwaf_ws_inflater_t;
struct memcached_st;

#define KWAF_WS_MAX_WAITING  100

// close frames still awaited while closing
#define KWAF_WS_PENDING_CLIENT    1
#define KWAF_WS_PENDING_UPSTREAM  2

// What the relay keeps between reads of an upgraded connection: the receive
// functions it stands in front of and the end a hook asked for.
typedef struct {
    ngx_recv_pt          client_recv;
    ngx_recv_pt          upstream_recv;
    ngx_event_t          finalize_ev;   // runs a finalize asked for inside a hook
    ngx_int_t            finalize_rc;
    u_char              *fresh;         // first byte of the read a hook is given
    u_char              *client_keep;   // unsent bytes for the client up to here may
                                        // still go ahead of a close frame
    ngx_buf_t           *upstream_buf;  // the same for the upstream: the client
    u_char              *upstream_keep; // bytes in this buffer before this point
    size_t               slice[2];      // bytes inspected in a row: from the client,
                                        // from the upstream
    unsigned             in_hook:1;     // a hook is running on this request
    unsigned             finalizing:1;  // a hook ended the request
    unsigned             installed:1;
} kwaf_ws_relay_t;

typedef struct {
    kwaf_request_ctx_t              *ctx;
    uint64_t                         partial;
    ngx_buf_t                        partial_buf;
    uint64_t                         compressed;
    uint64_t                         fragments;
    uint64_t                         fin;
    uint64_t                         message_len;
    uint64_t                         closing;
    uint8_t                          pending;
    kwaf_ext_conn_t                 *zeq_list[KWAF_WS_MAX_WAITING];
    uint8_t                          zeq_count;
    kwaf_ext_conn_t                 *clam_list[KWAF_WS_MAX_WAITING];
    uint8_t                          clam_count;
    kwaf_ext_conn_t                 *icap_list[KWAF_WS_MAX_WAITING];
    uint8_t                          icap_count;
    kwaf_ws_inflater_t              *inflater;
    ngx_event_t                     *close_timer;
    ngx_buf_t                        delay_buf;
    uint64_t                         upgrade;
    uint64_t                         resp_fin;
    uint64_t                         resp_collecting;
    ngx_buf_t                        resp_buf;
    uint64_t                         resp_frame_size;
    uint64_t                         resp_frame_seen;
    uint8_t                          resp_frame_done;
    uint64_t                         resp_compressed;
    uint64_t                         resp_lm;
    kwaf_ws_inflater_t              *resp_inflater;
    uint64_t                         bytes_c2u;
    uint64_t                         bytes_u2c;

    // relay state of the gate module (not part of the inspection's view)
    kwaf_ws_relay_t                  relay;
    // what the engine's senders hand the records of a message to (the lists above)
    kwaf_ext_owner_t                 owner;

    // client bytes held back from the upstream, in arrival order: segments
    // of messages waiting for analyzers and whatever came behind them
    struct kwaf_ws_held_s           *held;
    struct kwaf_ws_held_s           *held_last;
    size_t                           held_bytes;
    unsigned                         client_eof:1;  // end of stream seen while holding

    // client messages
    unsigned                         deflate:1;       // the server accepted permessage-deflate
    unsigned                         in_message:1;    // a fragmented message is under way
    unsigned                         skip_message:1;  // its rest is relayed uninspected
    uint64_t                         message_size;    // its payload bytes, past the cap too

    // the fragment store of the current message: small fragments gather
    // here and go to memcached as whole items
    u_char                          *gather;
    size_t                           gather_len;
    size_t                           gather_cap;
    uint64_t                         items;           // items stored so far
    unsigned                         store_unreachable:1;
    unsigned                         store_refused:1;

    // server frames: the header being read, the current frame and message
    u_char                           resp_head[14];
    uint8_t                          resp_head_len;
    uint8_t                          resp_head_size;
    u_char                           resp_key[4];
    unsigned                         resp_masked:1;
    unsigned                         resp_data:1;     // the frame belongs to the message
    unsigned                         resp_closed:1;   // the server sent its close frame
    uint64_t                         resp_msg_raw;    // bytes of the message read so far
} kwaf_ws_ctx_t;

// One held segment. `owner` is the engine context of the waiting message the
// bytes belong to; NULL once it passed (or for bytes of no waiting message).
typedef struct kwaf_ws_held_s {
    struct kwaf_ws_held_s  *next;
    kwaf_request_ctx_t     *owner;
    size_t                  len;
    size_t                  pos;
    u_char                  data[1];
} kwaf_ws_held_t;

// Inspected bytes one direction of a connection may take in a row before
// the relay lets the worker's other events go first.
#define KWAF_WS_RELAY_SLICE    (64 * 1024)

// Held bytes beyond this stop reading from the client until some go out.
#define KWAF_WS_HELD_MAX       (16 * 1024 * 1024)

ngx_int_t kwaf_ws_hold(kwaf_ws_ctx_t *w, kwaf_request_ctx_t *owner, const u_char *p,
    size_t len);
void kwaf_ws_pass_held(kwaf_ws_ctx_t *w, kwaf_request_ctx_t *owner);
size_t kwaf_ws_held_ready(kwaf_ws_ctx_t *w);
size_t kwaf_ws_take_held(kwaf_ws_ctx_t *w, u_char *buf, size_t size);
void kwaf_ws_drop_held(kwaf_ws_ctx_t *w);
// a message's analyzer verdict let it pass: its bytes may go when all before
// them did
void kwaf_ws_release_message(ngx_http_request_t *r, kwaf_ws_ctx_t *w,
    kwaf_request_ctx_t *m);

// The waiting lists as the owner of a message's analyzer records.
kwaf_ext_owner_t *kwaf_ws_owner(kwaf_ws_ctx_t *w);
// the connection context whose list holds rec (NULL for none)
kwaf_ws_ctx_t *kwaf_ws_owner_ctx(kwaf_ext_conn_t *rec);
// takes rec off the list of that kind (1 zeq, 2 ClamAV, 3 ICAP; others count
// as 1) by moving the last entry into its slot
bool kwaf_remove_con(ngx_uint_t kind, kwaf_ws_ctx_t *w, kwaf_ext_conn_t *rec);
// frees a record no list holds: its retry timer, socket, buffers and itself
void kwaf_ws_release_record(kwaf_ext_conn_t *rec);

// Analyzer exchanges of a message.
// logs the message's rule hits before its first machine-learning exchange
void kwaf_print_before_ext(kwaf_request_ctx_t *m, ngx_http_request_t *r, kwaf_main_conf_t *mcf);
ngx_int_t kwaf_ws_serial_icap_data(ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    ngx_str_t *msg, ngx_str_t *first, ngx_str_t *second);
void kwaf_ws_icap_timer_handler(ngx_event_t *ev);
void kwaf_process_ws_icap_read(kwaf_ext_conn_t *rec);
ngx_int_t kwaf_ws_icap_handover(ngx_http_request_t *r, kwaf_ws_ctx_t *w, kwaf_main_conf_t *mcf,
    ngx_str_t *msg, ngx_int_t *send_rc);
void kwaf_ws_clam_timer_handler(ngx_event_t *ev);
void kwaf_process_ws_clam_read(kwaf_ext_conn_t *rec);
ngx_int_t kwaf_ws_clam_handover(ngx_http_request_t *r, kwaf_ws_ctx_t *w, kwaf_main_conf_t *mcf,
    ngx_str_t *msg, ngx_int_t *send_rc);
kwaf_request_ctx_t *kwaf_ws_next_message_ctx(ngx_http_request_t *r, kwaf_main_conf_t *mcf);
void kwaf_ws_zeq_timer_handler(ngx_event_t *ev);
void kwaf_process_ws_zeq_read(kwaf_ext_conn_t *rec);
// hands a message that passed the rules to zeq: 1 when it now waits, 0 when
// no exchange was started, -1 when the hand-over failed at once
ngx_int_t kwaf_ws_zeq_handover(ngx_http_request_t *r, kwaf_ws_ctx_t *w, kwaf_main_conf_t *mcf,
    ngx_str_t *msg, ngx_int_t *send_rc);

typedef struct {
    struct memcached_st  *memc;
    ngx_array_t           upstreams;  // ngx_http_wsgate_peer_init_t
    ngx_str_t             memc_host;  // kwaf_ws_memcached; "localhost" when unset
    ngx_uint_t            memc_port;  // 11211 when unset
} ngx_http_wsgate_main_conf_t;

// Fragment store: payload bytes per memcached item, lifetime of an item.
#define KWAF_WS_ITEM_MAX       512000
#define KWAF_WS_ITEM_TTL       600
// A client message is inspected up to this many bytes: fragments past it
// are relayed but not stored, and inflated text is cut here.
#define KWAF_WS_MESSAGE_MAX    KWAF_MESSAGE_INSPECT_MAX
// Each libmemcached call runs on the worker's event loop: loopback limits.
#define KWAF_WS_MEMC_CONNECT_MS  50
#define KWAF_WS_MEMC_POLL_MS     100
#define KWAF_WS_MEMC_RETRY_S     2

#define KWAF_WS_WINDOW         16384
#define KWAF_WS_CLOSE_MS       5000
#define KWAF_WS_RETRY_MS       3000

extern const u_char close_buf[4];
extern const u_char kwaf_ws_close[2];

typedef struct {
    size_t       len;
    const char  *text;
} kwaf_ws_template_t;

extern const kwaf_ws_template_t block_response_00, block_response_10, block_response_11,
    block_response_12, block_response_20, block_response_21, block_response_22,
    block_response_30;

// Context, flags and engine contexts of a message.
ngx_int_t kwaf_check_response_flags(ngx_http_request_t *r);
void kwaf_set_flags(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, kwaf_main_conf_t *mcf);
void kwaf_copy_request_ctx(kwaf_request_ctx_t *http, kwaf_request_ctx_t *msg,
    kwaf_main_conf_t *mcf);
void kwaf_clear_analysis(kwaf_request_ctx_t *ctx);
void kwaf_free_rctx(kwaf_request_ctx_t *ctx);
void kwaf_stop_request_timers(ngx_http_request_t *r);
void kwaf_free_ws_rctx(void *data);
// A fresh engine context for a message; the host slot of r is left as it was.
kwaf_request_ctx_t *kwaf_ws_new_message_ctx(ngx_http_request_t *r, kwaf_main_conf_t *mcf);

// Fragment store.
ngx_int_t kwaf_memc_connect(ngx_http_wsgate_main_conf_t *conf);
void kwaf_memc_close(ngx_http_wsgate_main_conf_t *conf);
// Keeps the next non-final text of the message: NGX_ERROR when the store
// failed (logged).
ngx_int_t kwaf_ws_store_fragment(ngx_http_request_t *r, kwaf_ws_ctx_t *wctx,
    const u_char *data, size_t len);

enum {
    KWAF_WS_JOIN_OK = 0,
    KWAF_WS_JOIN_NOMEM,        // logged
    KWAF_WS_JOIN_UNREACHABLE,  // the store could not be reached (logged)
    KWAF_WS_JOIN_MISSING,      // the store no longer has an item (logged)
};

// Joins what the message kept and its final text into one text of `pool`;
// every item read is deleted.
ngx_int_t kwaf_ws_join_fragments(ngx_http_request_t *r, kwaf_ws_ctx_t *wctx,
    ngx_str_t *last, ngx_str_t *out, ngx_pool_t *pool);
// The message is over: what it kept in the worker goes.
void kwaf_ws_fragments_done(kwaf_ws_ctx_t *wctx);


// Client message pipeline.
void ngx_http_wsgate_update_traffic_stat(ngx_http_request_t *r);
ngx_int_t kwaf_process_data(ngx_str_t *msg, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf);
// The same with the texts and arrays that live for one message in `pool`
// (the pipeline's own, emptied after every frame: the connection's request
// pool would grow with every message of a long-lived connection).
ngx_int_t kwaf_ws_inspect_message(ngx_str_t *msg, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, kwaf_main_conf_t *mcf, ngx_pool_t *pool);
// How far a message's text is already taken on its way to the rules.
typedef enum {
    KWAF_WS_TEXT_RAW,           // as it came
    KWAF_WS_TEXT_NO_ESCAPE,     // as it came, holding no URL escape
    KWAF_WS_TEXT_CLEANED,       // holding no URL escape, and cleaned
    KWAF_WS_TEXT_CLEANED_NO_U16 // the same, holding no \u00XX escape either
} kwaf_ws_text_form_e;
// The same for a text in the given form: the passes it has had or needs
// not are left out; the result is the same. A cleaned text comes from a
// non-empty one, and only to a context that has not decided yet.
ngx_int_t kwaf_ws_inspect_text(ngx_str_t *msg, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, kwaf_main_conf_t *mcf, ngx_pool_t *pool, kwaf_ws_text_form_e form);
void kwaf_ws_body_decode(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, ngx_str_t *msg);
void kwaf_ws_decode_in(ngx_str_t *msg, ngx_pool_t *pool);
void kwaf_ws_url_decoder(ngx_str_t *out, ngx_str_t *in, ngx_pool_t *pool);

// A text that grows in a pool up to a limit (kwaf_gate.h).
typedef kwaf_gate_text_t kwaf_ws_text_t;

inline ngx_int_t kwaf_ws_text_put(kwaf_ws_text_t *t, const u_char *p, size_t n)
{
    return kwaf_gate_text_put(t, p, n);
}

// permessage-deflate, one raw DEFLATE stream per direction of a connection.
enum {
    KWAF_WS_INFLATE_OK = 0,
    KWAF_WS_INFLATE_BAD,    // the data is not DEFLATE: no peer can decode it
    KWAF_WS_INFLATE_NOMEM,
};

kwaf_ws_inflater_t *kwaf_ws_inflater_create(void);
void kwaf_ws_inflater_free(kwaf_ws_inflater_t *in);
// A compressed message starts.
void kwaf_ws_inflate_begin(kwaf_ws_inflater_t *in);
// Bytes of the message were not fed: its rest is not decoded, and the next
// message starts afresh.
void kwaf_ws_inflate_lose(kwaf_ws_inflater_t *in);
// The next payload bytes of the message; `last` puts the stripped tail
// 00 00 FF FF back behind the final ones. Output goes to `out`.
ngx_int_t kwaf_ws_inflate_feed(kwaf_ws_inflater_t *in, const u_char *p, size_t n,
    ngx_uint_t last, kwaf_ws_text_t *out);
// Bytes the message has inflated to so far. Decoding stops once they pass
// the message cap, so past it this is where it stopped, not the whole.
uint64_t kwaf_ws_inflated(const kwaf_ws_inflater_t *in);
void create_delay_buffer(ngx_http_request_t *r, kwaf_ws_ctx_t *wctx, u_char *start,
    size_t len, ngx_uint_t skip);
ngx_int_t send_delay_buffer(ngx_http_request_t *r, kwaf_ws_ctx_t *wctx);

// Server messages.
void kwaf_clear_response(ngx_http_request_t *r);
// Walks the frames of one server read; NGX_HTTP_FORBIDDEN when a message
// was blocked (*at: the offset in p where; the message's first
// w->resp_msg_raw bytes end there), NGX_ERROR after an allocation failure.
ngx_int_t kwaf_ws_walk_response(const u_char *p, size_t len, kwaf_ws_ctx_t *w,
    ngx_http_request_t *r, size_t *at);

// The analysis request (form 0) and the note (form 1) of a message, from the
// tracked pool of the inspection context's current engine context.
ngx_int_t kwaf_serial_ws_data(ngx_str_t *msg, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    ngx_str_t *out, ngx_uint_t form);

// Verdict and close.
void kwaf_process_result(ngx_str_t *msg, kwaf_request_ctx_t *m, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf);
void kwaf_close_connection(ngx_int_t block_type, ngx_http_request_t *r);
// The same with another status than 1008 for the client (1002 protocol
// error, 1007 undecodable data).
void kwaf_ws_close_with(ngx_uint_t status, ngx_int_t block_type, ngx_http_request_t *r);
void kwaf_ws_add_timer(ngx_event_t *ev, ngx_msec_t ms);
void kwaf_ws_close_timer_handler(ngx_event_t *ev);
// The reason text of a close frame: template expanded into dst (room bytes
// at most); returns the length written.
size_t kwaf_ws_expand_reason(ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    const kwaf_ws_template_t *t, ngx_int_t block_type, u_char *dst, size_t room);
const kwaf_ws_template_t *kwaf_ws_pick_template(ngx_http_request_t *r);

extern ngx_module_t ngx_http_wsgate_module;

// The request's URI and query string, copied and decoded into an engine
// context.
void extract_url(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, kwaf_main_conf_t *mcf);
void extract_args(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, kwaf_main_conf_t *mcf);

// Hooks of the upgraded relay and the upstream cycle.
void kwaf_create_ws_rctx(ngx_http_request_t *r);
void kwaf_process_header(ngx_http_request_t *r, ngx_table_elt_t h);
ngx_int_t kwaf_check_flags(kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf);
ngx_int_t kwaf_check_upgrade_request(ngx_http_request_t *r);
ngx_int_t kwaf_process_request(ngx_buf_t *b, ngx_http_request_t *r);
ngx_int_t kwaf_process_response(ngx_buf_t *b, kwaf_ws_ctx_t *wctx,
    ngx_http_request_t *r);
ngx_int_t kwaf_process_upstream(ngx_buf_t *b, kwaf_ws_ctx_t *wctx,
    ngx_http_request_t *r);

// The relay calls the three read hooks through this table (unit tests put
// their own hooks in it).
typedef struct {
    ngx_int_t (*process_request)(ngx_buf_t *b, ngx_http_request_t *r);
    ngx_int_t (*process_response)(ngx_buf_t *b, kwaf_ws_ctx_t *wctx, ngx_http_request_t *r);
    ngx_int_t (*process_upstream)(ngx_buf_t *b, kwaf_ws_ctx_t *wctx, ngx_http_request_t *r);
} kwaf_ws_relay_hooks_t;

extern kwaf_ws_relay_hooks_t kwaf_ws_relay_hooks;

// Module entry points.
ngx_int_t ngx_http_wsgate_proxy_handler(ngx_http_request_t *r);
void ngx_http_kwaf_upstream_init(ngx_http_request_t *r);
void ngx_http_upstream_finalize_request(ngx_http_request_t *r,
    ngx_http_upstream_t *u, ngx_int_t rc);

// Relay receive wrappers (installed on both connections of an upgraded
// WebSocket request).
ssize_t ngx_http_wsgate_client_recv(ngx_connection_t *c, u_char *buf, size_t size);
ssize_t ngx_http_wsgate_upstream_recv(ngx_connection_t *c, u_char *buf, size_t size);
ngx_int_t ngx_http_wsgate_relay_install(ngx_http_request_t *r, kwaf_ws_ctx_t *wctx);

}

#endif
