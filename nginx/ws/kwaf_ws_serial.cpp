// The analysis request and the note of a WebSocket message: the engine's
// request text, built from the inspection context's current engine context
// (request-level values of the upgrade request), with the message as the body
// and "ws" as the request type; the note also says "status_code" "0".
#include "kwaf_ws_ctx.h"
#include "kwaf_engine.h"
#include "kwaf_ext.h"

#include <string_view>

namespace {

// A copy of s into the context's tracked pool; false after an allocation
// failure (logged with the site tag).
bool tracked_copy(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    const ngx_str_t &s, ngx_str_t *out, const char *tag)
{
    u_char err = 0;
    auto *d = static_cast<u_char *>(kwaf_palloc(s.len + 1, &err, &ctx->pool));
    if (d == nullptr) {
        kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                       s.len + 1, tag);
        return false;
    }
    if (s.len) {
        ngx_memcpy(d, s.data, s.len);
    }
    d[s.len] = '\0';
    out->data = d;
    out->len = s.len;
    return true;
}

// raw: the text as it came; decoded: as the request driver decodes it
void raw_and_decoded(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    const ngx_str_t &s, ngx_str_t *raw, ngx_str_t *decoded, const char *tag_raw,
    const char *tag_decoded)
{
    if (!tracked_copy(ctx, r, mcf, s, raw, tag_raw)) {
        return;
    }
    ngx_str_t copy;
    if (!tracked_copy(ctx, r, mcf, s, &copy, tag_decoded)) {
        return;
    }
    kwaf_decode_passes(&copy, decoded, &ctx->pool, true);
}

}  // namespace

extern "C" {

void extract_url(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, kwaf_main_conf_t *mcf)
{
    if (ctx && r) {
        raw_and_decoded(ctx, r, mcf, r->uri, &ctx->uri_raw, &ctx->url_decoded, "wsnp12",
                        "wsnp13");
    }
}

void extract_args(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, kwaf_main_conf_t *mcf)
{
    if (ctx && r) {
        raw_and_decoded(ctx, r, mcf, r->args, &ctx->args_raw, &ctx->args_decoded, "wsnp14",
                        "wsnp14");
    }
}

ngx_int_t kwaf_serial_ws_data(ngx_str_t *msg, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    ngx_str_t *out, ngx_uint_t form)
{
    ngx_str_null(out);
    auto *w = static_cast<kwaf_ws_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_wsgate_module));
    if (w == nullptr || w->ctx == nullptr || mcf == nullptr
        || ngx_http_waf_module.ctx_index == NGX_MODULE_UNSET_INDEX || r->ctx == nullptr)
    {
        return -1;
    }
    kwaf_request_ctx_t *ctx = w->ctx;

    // the engine's builder reads the host's slot and the context's body copy
    void **slot = &r->ctx[ngx_http_waf_module.ctx_index];
    void *saved_slot = *slot;
    ngx_str_t saved_body = ctx->zeq_body;
    *slot = ctx;
    ctx->zeq_body = msg ? *msg : ngx_str_t{ 0, nullptr };
    static u_char type[] = "ws";
    ngx_str_t text;
    ngx_int_t rc = kwaf_serial_data(r, mcf, &text, form, 2, type, nullptr);
    ctx->zeq_body = saved_body;
    *slot = saved_slot;
    if (rc != 0 || text.data == nullptr) {
        return -1;
    }
    if (form == 0) {
        *out = text;
        return 0;
    }

    static constexpr std::string_view status = ",\"status_code\":\"0\"}";
    u_char err = 0;
    size_t keep = text.len && text.data[text.len - 1] == '}' ? text.len - 1 : text.len;
    auto *p = static_cast<u_char *>(kwaf_pcalloc(keep + status.size() + 1, &err, &ctx->pool));
    if (p == nullptr) {
        kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                       keep + status.size() + 1, "wsnpr4");
        kwaf_pfree(text.data, &err, ctx->pool);
        return -1;
    }
    ngx_memcpy(p, text.data, keep);
    ngx_memcpy(p + keep, status.data(), status.size());
    kwaf_pfree(text.data, &err, ctx->pool);
    out->data = p;
    out->len = keep + status.size();
    return 0;
}

}
