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

}

#endif
