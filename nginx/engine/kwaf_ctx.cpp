// Request-context helpers of the engine.
#include "kwaf_engine.h"

extern "C" {

ngx_int_t
ngx_http_clear_large_rctx(kwaf_request_ctx_t *ctx)
{
    u_char err;

    if (ctx == NULL) {
        return 0;
    }
    // the fields are cleared too, so nobody reads released memory later
    // either may be the event's copy (which stays)
    ngx_str_t *texts[] = { &ctx->zeq_body, &ctx->body };
    for (ngx_str_t *t : texts) {
        if (t->data && t->data != ctx->event_body.data) {
            kwaf_pfree(t->data, &err, ctx->pool);
        }
        ngx_str_null(t);
    }
    return 0;
}

}
