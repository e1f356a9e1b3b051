// The line that says a request carried more than its inspection window.
#include "kwaf_window.h"

#include "kwaf_engine.h"

extern "C" {

void kwaf_log_window(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const char *what, off_t size, size_t window)
{
    static ngx_str_t none = ngx_null_string;
    ngx_str_t *id = ctx != nullptr ? &ctx->request_id : &none;

    kwaf_log_error("info", "signature", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                   "Kestrova WAF: the request %V carries %s of %O bytes, larger than the "
                   "inspection window of %uz bytes", id, what, size, window);
}

}
