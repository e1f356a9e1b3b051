// gRPC gate: the per-call hold state and the functions the gate exports.
#ifndef KWAF_GRPC_H
#define KWAF_GRPC_H

extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

// kwaf_grpc_ctx_t.flags
#define KWAF_GRPC_HEADERS_TAKEN  0x01   // the preface + HEADERS buffer is collected
#define KWAF_GRPC_HEAD_DONE      0x02   // the checks that need no message have run
#define KWAF_GRPC_RELEASED       0x04   // the collection went to the upstream
#define KWAF_GRPC_BLOCKED        0x08   // a verdict ends the call; nothing more is sent
#define KWAF_GRPC_STARTED        0x10   // the upstream of this call has been set up
#define KWAF_GRPC_WAITING        0x20   // collected, the verdict waits for analyzers
#define KWAF_GRPC_HEAD_CLEAN     0x40   // those checks left no verdict: HEADERS may go ahead
#define KWAF_GRPC_HEADERS_SENT   0x80   // the preface + HEADERS went upstream; DATA is held

// grpc-encoding of a call's messages
#define KWAF_GRPC_ENC_IDENTITY   0      // no grpc-encoding, or "identity"
#define KWAF_GRPC_ENC_GZIP       1
#define KWAF_GRPC_ENC_DEFLATE    2
#define KWAF_GRPC_ENC_UNKNOWN    3

extern "C" {

typedef struct {
    ngx_chain_t         *chain;     // collected links, arrival order
    u_char               flags;
    ngx_http_request_t  *request;

    // verdict applied from the event loop, never from inside the upstream's
    // send path (which would drop a status or touch a freed request)
    ngx_event_t          verdict_ev;
    ngx_int_t            verdict;

    // inspection: 0 not yet, 1 decided, 2 waiting for analyzers
    u_char               stage;
    // 1 + the verdict state the verdict step last ran with (0: not yet): a
    // step that would record the same state again is skipped
    ngx_int_t            recorded;

    // the stock module's callbacks of this call's upstream, in front of
    // which the gate puts its own
    ngx_int_t          (*stock_create_request)(ngx_http_request_t *r);
    ngx_int_t          (*stock_reinit_request)(ngx_http_request_t *r);
    ngx_output_chain_filter_pt stock_send_body;
} kwaf_grpc_ctx_t;

typedef struct kwaf_ext_conn_s kwaf_ext_conn_t;
typedef struct kwaf_main_conf_s kwaf_main_conf_t;
typedef struct kwaf_request_ctx_s kwaf_request_ctx_t;

extern ngx_module_t ngx_http_grpcgate_module;

ngx_int_t ngx_http_grpcgate_handler(ngx_http_request_t *r);
ngx_int_t ngx_http_grpcgate_create_request(ngx_http_request_t *r);
ngx_int_t ngx_http_grpcgate_reinit_request(ngx_http_request_t *r);
ngx_int_t ngx_http_grpcgate_body_output_filter(void *data, ngx_chain_t *in);
ngx_int_t ngx_http_grpcgate_send_body(ngx_http_request_t *r, ngx_chain_t *in);

ngx_int_t kwaf_chain_remove_empty_buf(kwaf_grpc_ctx_t *ctx);
void kwaf_grpc_add_timer(ngx_event_t *ev, ngx_msec_t ms);

// NGX_OK when the collected body is enough to decide on: the body ended, the
// first gRPC message is whole, or `cap` body bytes are held; else NGX_AGAIN.
ngx_int_t kwaf_grpc_body_ready(kwaf_grpc_ctx_t *ctx, size_t cap);

// The hold's window: the location's client_body_buffer_size (no more than
// the body reader's own buffer can hand over while nothing is consumed).
size_t kwaf_grpc_hold_cap(ngx_http_request_t *r);

// The hold's decision for a collected call: NGX_OK release, NGX_AGAIN wait,
// an HTTP status to end the call with.
ngx_int_t kwaf_grpc_hold_verdict(ngx_http_request_t *r, kwaf_grpc_ctx_t *ctx);

// Ends a held call from the event loop: release (NGX_OK) or an HTTP status.
void kwaf_grpc_settle(ngx_http_request_t *r, ngx_int_t verdict);

// For whoever ends a wait of the hold (an analyzer exchange's continuation,
// after lowering its pending count): decides the held call again and, unless
// it must still wait, releases or ends it from a posted event.
void kwaf_grpc_resume(ngx_http_request_t *r);

// Blocks a held call (403 to the client, the upstream side ended) from a
// posted event; for continuations and timers.
void kwaf_grpc_block(ngx_http_request_t *r);

// ---- message text ----
// What reading a body's messages found.
typedef struct {
    ngx_uint_t   messages;      // prefixes read (the last message may be cut)
    uint64_t     first_size;    // the first message on the wire, prefix included (0: none)
    ngx_uint_t   bad;           // 1-based: the first message that cannot be read (0: none)
    const char  *why;           // why it cannot be read
    ngx_uint_t   inflate_cut;   // inflated text stopped at the output cap
} kwaf_grpc_walk_t;

// The encoding a grpc-encoding value names (KWAF_GRPC_ENC_*).
ngx_uint_t kwaf_grpc_encoding(const ngx_str_t *value);

// The payloads of the protocol-buffers length-delimited fields of every
// message of a gRPC body, each message read by its own prefix (a cut last
// message as far as it goes, compressed ones inflated, together at most
// `inflate_max` inflated bytes), back to back in a zeroed buffer of
// length + 1 bytes from `pool`. NGX_OK; NGX_DECLINED when a message cannot
// be read as the upstream would read it (`w->bad`, `w->why`; the text then
// holds what the other messages give); NGX_ERROR when memory runs out.
// Never reads outside data[0..len).
ngx_int_t kwaf_grpc_text(const u_char *data, size_t len, ngx_uint_t encoding,
    size_t inflate_max, ngx_str_t *out, ngx_pool_t *pool, kwaf_grpc_walk_t *w);
// The same for a call's body bytes, with the call's grpc-encoding; a message
// that cannot be read is logged (naming an unknown encoding). NGX_OK,
// NGX_DECLINED (a message cannot be read), NGX_ERROR.
ngx_int_t kwaf_grpc_parse(u_char *data, size_t len, ngx_str_t *out, ngx_http_request_t *r);

// ---- inspection ----
// 0 when the call is inspected, NGX_DECLINED when not.
ngx_int_t kwaf_grpc_check_flags(ngx_http_request_t *r);
// The checks of a covered call that need no message (request checks and
// lists, rate limit, URL, ARGS and HEADERS zones): NGX_OK go on (the call's
// verdict state tells whether anything stands against it), NGX_DECLINED an
// allow rule lets the call pass uninspected, 403 block, NGX_ERROR or 500.
ngx_int_t kwaf_grpc_inspect_head(ngx_http_request_t *r);
// The call's inspection over its collected body bytes: 0 or NGX_DECLINED
// release, NGX_AGAIN wait for analyzers, 403 or NGX_ERROR block.
ngx_int_t kwaf_grpc_process_request(ngx_buf_t *b, ngx_http_request_t *r);
// The message text as the BODY zone; 403 when a verdict state is set.
ngx_int_t kwaf_process_body(ngx_str_t *text, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf);
// The verdict step: rate limit, learning mode, rule lines, events, the note
// on "kwaf", counters; frees nothing the caller still reads.
void kwaf_grpc_process_result(ngx_str_t *text, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, kwaf_main_conf_t *mcf);
// The verdict step unless it already ran with the call's current state.
void kwaf_grpc_record(ngx_str_t *text, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf);
void kwaf_clear_analysis(kwaf_request_ctx_t *ctx);
void kwaf_print_before_ext(kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf);

// ---- analyzer requests ----
// form 0: the zeq analysis line; form 1: the note. Both begin with a line
// break (the senders skip it); tracked-pool memory the caller frees.
ngx_int_t kwaf_serial_grpc_data(ngx_str_t *text, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf, ngx_str_t *out, ngx_uint_t form);
// ICAP RESPMOD with preview: `head` up to the preview end, `rest` the
// remainder (empty when the preview holds the whole text).
ngx_int_t kwaf_grpc_serial_icap_data(ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    ngx_str_t *text, ngx_str_t *head, ngx_str_t *rest);

// ---- analyzer continuations and retry timers ----
void kwaf_process_grpc_zeq_read(kwaf_ext_conn_t *rec);
void kwaf_process_grpc_clam_read(kwaf_ext_conn_t *rec);
void kwaf_process_grpc_icap_read(kwaf_ext_conn_t *rec);
void kwaf_grpc_zeq_timer_handler(ngx_event_t *ev);
void kwaf_grpc_clam_timer_handler(ngx_event_t *ev);
void kwaf_grpc_icap_timer_handler(ngx_event_t *ev);
void kwaf_grpc_arm_retry(kwaf_ext_conn_t *rec, ngx_event_handler_pt handler, const char *tag);

}

#endif
