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
    // the analyzer's copy may be the event's (which stays)
    if (ctx->zeq_body.data && ctx->zeq_body.data != ctx->event_body.data) {
        kwaf_pfree(ctx->zeq_body.data, &err, ctx->pool);
    }
    ngx_str_null(&ctx->zeq_body);
    if (ctx->body.data) {
        kwaf_pfree(ctx->body.data, &err, ctx->pool);
        ngx_str_null(&ctx->body);
    }
    return 0;
}

}
