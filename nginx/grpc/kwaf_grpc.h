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
#define KWAF_GRPC_RELEASED       0x04   // the collection went to the upstream
#define KWAF_GRPC_BLOCKED        0x08   // a verdict ends the call; nothing more is sent
#define KWAF_GRPC_STARTED        0x10   // the upstream of this call has been set up
#define KWAF_GRPC_WAITING        0x20   // collected, the verdict waits for analyzers

// Most body bytes held before the hold decides without a whole first message:
// a held body is never consumed, so the client body reader cannot hand over
// more than its own buffer.
#define KWAF_GRPC_HOLD_MAX       16384

extern "C" {

typedef struct {
    ngx_chain_t         *chain;     // collected links, arrival order
    u_char               flags;
    ngx_http_request_t  *request;

    // verdict applied from the event loop, never from inside the upstream's
    // send path (which would drop a status or touch a freed request)
    ngx_event_t          verdict_ev;
    ngx_int_t            verdict;
} kwaf_grpc_ctx_t;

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

// The hold's decision for a collected call: NGX_OK release, NGX_AGAIN wait,
// an HTTP status to end the call with.
ngx_int_t kwaf_grpc_hold_verdict(ngx_http_request_t *r, kwaf_grpc_ctx_t *ctx);

// Ends a held call from the event loop: release (NGX_OK) or an HTTP status.
void kwaf_grpc_settle(ngx_http_request_t *r, ngx_int_t verdict);

// For whoever ends a wait of the hold (an analyzer exchange's continuation,
// after lowering its pending count): decides the held call again and, unless
// it must still wait, releases or ends it from a posted event.
void kwaf_grpc_resume(ngx_http_request_t *r);

}

#endif
