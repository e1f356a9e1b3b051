// What the two gate modules do alike, written once and compiled into both:
// the analyzer records they keep waiting (their sockets, retry timers and
// the timeout that gives an exchange up), and the inflating of compressed
// messages (permessage-deflate on WebSocket, gzip and deflate on gRPC).
#ifndef KWAF_GATE_H
#define KWAF_GATE_H

#include "kwaf_engine.h"
#include "kwaf_ext.h"

#include <zlib.h>

extern "C" {

// An event of a request that ends it (or decides it) from the event loop,
// never from inside nginx's own code on the stack: `ev` gets the handler,
// the data and the client connection's log, and a cleanup of the request
// pool takes it off the posted queue and the timers should the request go
// first. NGX_ERROR when the cleanup cannot be made.
ngx_int_t kwaf_gate_request_event(ngx_http_request_t *r, ngx_event_t *ev,
    ngx_event_handler_pt handler, void *data);

// Ends the upstream side of a request through nginx's own upstream cleanup
// (the peer freed, the upstream connection closed -- which resets a stream
// -- and one request reference dropped, which is taken here): the caller then
// finalizes the request, the two together weighing as one end of it. False
// when nginx has ended the upstream already.
bool kwaf_gate_end_upstream(ngx_http_request_t *r, ngx_http_upstream_t *u);

// the allocation-failure line of a gate
void kwaf_gate_alloc_failed(kwaf_main_conf_t *mcf, ngx_log_t *log, size_t size,
    const char *tag);

// Closes an analyzer record's socket, its timers first (nothing when this
// code closed it already); the record stays.
void kwaf_gate_close_socket(kwaf_ext_conn_t *rec);

// Arms the record's retry timer for `ms` (the event is made from the
// request pool on first use: data the record, the client connection's log,
// cancelable). False after an allocation failure (logged with `tag`).
bool kwaf_gate_arm_retry(kwaf_ext_conn_t *rec, kwaf_main_conf_t *mcf,
    ngx_event_handler_pt handler, ngx_msec_t ms, const char *tag);

// An exchange given up for want of a connection: the block reason
// "<name> connection timeout" (a 512-byte tracked block) and the line that
// the request "has been blocked because timeout occurred while waiting
// response from <name>". False after an allocation failure (logged with
// `tag`; nothing else is done then).
bool kwaf_gate_timeout(kwaf_main_conf_t *mcf, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    const char *name, const char *category, const char *tag);

// A text that grows in a pool up to a limit; bytes past the limit are
// dropped. With no pool it keeps to the room it was given.
typedef struct {
    u_char      *data;
    size_t       len;
    size_t       cap;
    size_t       limit;
    ngx_pool_t  *pool;
} kwaf_gate_text_t;

// NGX_ERROR only when growing fails.
ngx_int_t kwaf_gate_text_put(kwaf_gate_text_t *t, const u_char *p, size_t n);

// Inflates what `z` is given, the text into `out` (bytes past its limit are
// dropped while the stream is still read), until the input is used up, the
// stream ends, zlib fails, or `*budget` bytes have come out (it counts them
// down). Answers zlib's last code: Z_OK when the input is used up or the
// budget spent, Z_STREAM_END, Z_BUF_ERROR when input is left that zlib
// cannot use, an error; Z_MEM_ERROR also when `out` cannot grow.
int kwaf_gate_inflate(z_stream *z, int flush, kwaf_gate_text_t *out, size_t *budget);

}

#endif
