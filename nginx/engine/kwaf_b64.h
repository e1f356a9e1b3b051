// Base64 and UTF-16 re-inspection (b64.cpp); the zone operations are
// declared with the driver and the body step.
#ifndef KWAF_B64_H
#define KWAF_B64_H

#include "kwaf_engine.h"

extern "C" {

// 1: value was canonical base64 of valid UTF-8 and now holds the decoded
// bytes (its old block went back to the request's tracked pool); 0: value
// untouched.
ngx_int_t kwaf_base64_decode(ngx_http_request_t *r, ngx_str_t *value);

// The text that a re-inspection operation rebuilds from a value before it
// percent-decodes and matches it, by kind: a form (URL 0, ARGS 1, Cookie 2,
// other header 3, BODY 4, which reads the request's Content-Type) and the
// encoding (KWAF_REINSPECT_U16 for \u00XX escapes, else base64). 1: text
// is a new block of the context's tracked pool; 0: nothing was decoded and
// text is the value's beginning that the rebuilt text equals; -1: failure.
#define KWAF_REINSPECT_URL     0
#define KWAF_REINSPECT_ARGS    1
#define KWAF_REINSPECT_COOKIE  2
#define KWAF_REINSPECT_HEADER  3
#define KWAF_REINSPECT_BODY    4
#define KWAF_REINSPECT_U16     0x10
ngx_int_t kwaf_reinspect_text(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_uint_t kind, ngx_str_t *value, ngx_str_t *text);

}

#endif
