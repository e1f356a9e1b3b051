// Pieces the request driver and the verdict step share.
#ifndef KWAF_DRIVER_UTIL_H
#define KWAF_DRIVER_UTIL_H

#include "kwaf_engine.h"

namespace kwaf_driver_util {

// a variable's value is worked out again when next read (-1: none set)
inline void flush_var(ngx_http_request_t *r, ngx_int_t index)
{
    if (index >= 0) {
        ngx_http_get_flushed_variable(r, (ngx_uint_t) index);
    }
}

// the score lines of every zone's tree against `threshold`
inline void print_trees(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    int64_t threshold)
{
    prnt_log(&ctx->score_url, &ctx->request_id, KWAF_ZI_URL, r, mcf, ctx, threshold, 0);
    prnt_log(&ctx->score_args, &ctx->request_id, KWAF_ZI_ARGS, r, mcf, ctx, threshold, 0);
    for (uint64_t i = 0; i < ctx->score_headers_n && i < KWAF_SCORE_HEADERS_MAX; i++) {
        prnt_log(ctx->score_headers[i], &ctx->request_id, KWAF_ZI_HEADERS, r, mcf, ctx,
                 threshold, 0);
    }
    prnt_log(&ctx->score_body, &ctx->request_id, KWAF_ZI_BODY, r, mcf, ctx, threshold, 0);
}

}  // namespace kwaf_driver_util

#endif
