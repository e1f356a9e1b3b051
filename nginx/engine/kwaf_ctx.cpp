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
    if (ctx->zeq_body.data) {
        kwaf_pfree(ctx->zeq_body.data, &err, ctx->pool);
        ngx_str_null(&ctx->zeq_body);
    }
    if (ctx->body.data) {
        kwaf_pfree(ctx->body.data, &err, ctx->pool);
        ngx_str_null(&ctx->body);
    }
    return 0;
}

// Stand-in entry point for builds without the request driver: passes every
// request. Weak, so the driver's own definition replaces it at link time.
__attribute__((weak)) ngx_int_t
ngx_http_request_parse(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r)
{
    if (ctx == NULL) {
        return NGX_ERROR;
    }
    ctx->step = 10;
    ctx->finished = 1;
    return NGX_DECLINED;
}

}
