// Steps of the request driver that belong to other areas (extended rules,
// bot check, body, re-inspection, analyzers). Each is weak and does nothing
// here: the area's own strong definition replaces it at link time.
#include "kwaf_engine.h"

#define KWAF_LATER extern "C" __attribute__((weak))

// step hooks: NGX_OK goes on with the next step, anything else is returned
KWAF_LATER ngx_int_t kwaf_step_extended_rules(kwaf_main_conf_t *, kwaf_request_ctx_t *,
    ngx_http_request_t *) { return NGX_OK; }
KWAF_LATER ngx_int_t kwaf_step_botgate(kwaf_main_conf_t *, kwaf_request_ctx_t *,
    ngx_http_request_t *) { return NGX_OK; }
KWAF_LATER ngx_int_t kwaf_step_av(kwaf_main_conf_t *, kwaf_request_ctx_t *,
    ngx_http_request_t *) { return NGX_OK; }
KWAF_LATER ngx_int_t kwaf_step_analyzers(kwaf_main_conf_t *, kwaf_request_ctx_t *,
    ngx_http_request_t *) { return NGX_OK; }
KWAF_LATER ngx_int_t kwaf_step_replies(kwaf_main_conf_t *, kwaf_request_ctx_t *,
    ngx_http_request_t *) { return NGX_OK; }

// request data
KWAF_LATER ngx_int_t af_encode(ngx_http_request_t *, const ngx_str_t *, ngx_str_t *out)
{ ngx_str_null(out); return -1; }

// extended rules, bot check, unban
KWAF_LATER ngx_int_t check_perma_rules(ngx_http_request_t *, kwaf_main_conf_t *, ngx_uint_t,
    ngx_uint_t) { return -1; }
KWAF_LATER ngx_int_t check_bot(kwaf_main_conf_t *, kwaf_request_ctx_t *,
    ngx_http_request_t *) { return 0; }
KWAF_LATER ngx_int_t extract_unban_header_and_body(kwaf_main_conf_t *, kwaf_request_ctx_t *,
    ngx_http_request_t *, ngx_str_t *) { return -1; }
KWAF_LATER ngx_int_t process_unban_body(kwaf_main_conf_t *, ngx_http_request_t *,
    ngx_str_t *) { return NGX_HTTP_INTERNAL_SERVER_ERROR; }

// base64 and UTF-16 re-inspection: -1 = nothing to report
#define KWAF_REINSPECT(name) \
    KWAF_LATER ngx_int_t name(kwaf_main_conf_t *, ngx_http_request_t *, kwaf_request_ctx_t *, \
        ngx_str_t *) { return -1; }
KWAF_REINSPECT(kwaf_base64_decode_url)
KWAF_REINSPECT(kwaf_base64_decode_args)
KWAF_REINSPECT(kwaf_base64_decode_cookie)
KWAF_REINSPECT(kwaf_utf16_decode_url)
KWAF_REINSPECT(kwaf_utf16_decode_args)
KWAF_REINSPECT(kwaf_utf16_decode_cookie)
KWAF_LATER ngx_int_t kwaf_base64_decode_other_headers(kwaf_main_conf_t *, ngx_http_request_t *,
    kwaf_request_ctx_t *, ngx_str_t *, ngx_str_t *) { return -1; }
KWAF_LATER ngx_int_t kwaf_utf16_decode_other_headers(kwaf_main_conf_t *, ngx_http_request_t *,
    kwaf_request_ctx_t *, ngx_str_t *, ngx_str_t *) { return -1; }
