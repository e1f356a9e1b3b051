// What a gate or the body step could not inspect of a request: the message
// size cap shared by the gates, and the line that says a request carried
// more than its inspection window.
#ifndef KWAF_WINDOW_H
#define KWAF_WINDOW_H

extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

// Most bytes of one message a gate inspects, inflated bytes included.
#define KWAF_MESSAGE_INSPECT_MAX  (8 * 1024 * 1024)

extern "C" {

typedef struct kwaf_main_conf_s    kwaf_main_conf_t;
typedef struct kwaf_request_ctx_s  kwaf_request_ctx_t;

// One "info" line of category "signature": "Kestrova WAF: the request <id>
// carries <what> of <size> bytes, larger than the inspection window of
// <window> bytes". `what` names the part: "a gRPC message",
// "a WebSocket message", "a body".
void kwaf_log_window(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const char *what, off_t size, size_t window);

}

#endif
