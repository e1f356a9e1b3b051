// The WebSocket inspection's entry points as the gate's upstream cycle calls
// them. Message inspection is not wired in yet: the relay hooks leave every
// byte where it is, so the connection behaves as a plain upgraded proxy.
#include "kwaf_ws_ctx.h"

#include <dlfcn.h>

#include <string_view>

namespace {

constexpr std::string_view kwaf_ws_token = "websocket";

ngx_module_t *host_module()
{
    // the host module is loaded before us when present; it is looked up by
    // name so the gate also loads without it
    static ngx_module_t *m = static_cast<ngx_module_t *>(
        dlsym(RTLD_DEFAULT, "ngx_http_waf_module"));
    return m;
}

bool is_token_char(u_char ch)
{
    return ch != ',' && ch != ' ' && ch != '\t';
}

}  // namespace

extern "C" {

kwaf_main_conf_t *kwaf_ws_host_main_conf(ngx_http_request_t *r)
{
    ngx_module_t *m = host_module();
    if (m == nullptr || m->ctx_index == NGX_MODULE_UNSET_INDEX || r->main_conf == nullptr) {
        return nullptr;
    }

    return static_cast<kwaf_main_conf_t *>(r->main_conf[m->ctx_index]);
}

// 0 when the request asks to switch to the WebSocket protocol: an "Upgrade"
// header whose comma-separated protocol list names "websocket" (any case).
// Any other upgrade (h2c, a private protocol) is relayed uninspected.
ngx_int_t kwaf_check_upgrade_request(ngx_http_request_t *r)
{
    ngx_table_elt_t *h = r->headers_in.upgrade;
    if (h == nullptr) {
        return -1;
    }

    const u_char *p = h->value.data;
    const u_char *end = p + h->value.len;

    while (p < end) {
        while (p < end && !is_token_char(*p)) {
            p++;
        }
        const u_char *tok = p;
        while (p < end && is_token_char(*p) && *p != '/') {
            p++;
        }
        size_t n = size_t(p - tok);
        if (n == kwaf_ws_token.size()
            && ngx_strncasecmp(const_cast<u_char *>(tok),
                               (u_char *) kwaf_ws_token.data(), n) == 0)
        {
            return 0;
        }
        while (p < end && *p != ',') {  // skip a "/version" part
            p++;
        }
    }

    return -1;
}

void kwaf_create_ws_rctx(ngx_http_request_t *r)
{
    if (ngx_http_get_module_ctx(r, ngx_http_wsgate_module)) {
        return;
    }

    auto *wctx = static_cast<kwaf_ws_ctx_t *>(ngx_pcalloc(r->pool, sizeof(kwaf_ws_ctx_t)));
    if (wctx == nullptr) {
        ngx_log_error(NGX_LOG_ERR, r->connection->log, 0,
                      "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                      sizeof(kwaf_ws_ctx_t), "wsnp11");
        return;
    }

    ngx_http_set_ctx(r, wctx, ngx_http_wsgate_module);

    wctx->resp_fin = 1;
    wctx->resp_frame_done = 1;
    wctx->mcf = kwaf_ws_host_main_conf(r);
    wctx->upgrade = kwaf_check_upgrade_request(r) == 0;

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "kwaf ws context created, upgrade:%uL", wctx->upgrade);
}

void kwaf_process_header(ngx_http_request_t *r, ngx_table_elt_t h)
{
    if (ngx_http_get_module_ctx(r, ngx_http_wsgate_module) == nullptr) {
        return;
    }

    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "kwaf ws upstream header \"%V: %V\"", &h.key, &h.value);
}

ngx_int_t kwaf_check_flags(kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf)
{
    // host lists are consulted once message inspection is in place; until
    // then every WebSocket connection passes the (byte-neutral) hooks
    return NGX_OK;
}

ngx_int_t kwaf_process_request(ngx_buf_t *b, ngx_http_request_t *r)
{
    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "kwaf ws client bytes: %uz", (size_t) (b->last - b->pos));
    return NGX_OK;
}

ngx_int_t kwaf_process_response(ngx_buf_t *b, kwaf_ws_ctx_t *wctx, ngx_http_request_t *r)
{
    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "kwaf ws upstream bytes: %uz", (size_t) (b->last - b->pos));
    return NGX_OK;
}

ngx_int_t kwaf_process_upstream(ngx_buf_t *b, kwaf_ws_ctx_t *wctx, ngx_http_request_t *r)
{
    return NGX_OK;
}

}
