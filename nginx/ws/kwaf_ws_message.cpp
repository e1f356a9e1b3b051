// Client messages of an upgraded connection, once joined and inflated:
// decoding and the BODY-zone inspection in the message's own engine context,
// the delay buffer, and the traffic statistics.
#include "kwaf_ws_ctx.h"
#include "kwaf_ws_frame.h"
#include "kwaf_engine.h"

#include <algorithm>

namespace {

// Logs a failed allocation of size bytes to the request's connection log; tag marks the call site.
void alloc_failed(kwaf_main_conf_t *mcf, ngx_http_request_t *r, size_t size, const char *tag)
{
    kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                   "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                   size, tag);
}

// Returns null for a request that has no wsgate context.
kwaf_ws_ctx_t *ws_ctx(ngx_http_request_t *r)
{
    return static_cast<kwaf_ws_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_wsgate_module));
}

// The matching functions find their engine context in the host's slot of the
// request: while a message is inspected, its own context stands there.
struct HostSlot {
    // Points at the host module's entry in r->ctx; it stays null when that module has no index or
    // the request has no ctx array, and then the destructor restores nothing.
    void **slot = nullptr;
    // The entry's previous value, put back by the destructor on every return path of the scope.
    void *saved = nullptr;

    HostSlot(ngx_http_request_t *r, kwaf_request_ctx_t *ctx)
    {
        if (ngx_http_waf_module.ctx_index != NGX_MODULE_UNSET_INDEX && r->ctx) {
            slot = &r->ctx[ngx_http_waf_module.ctx_index];
            saved = *slot;
            *slot = ctx;
        }
    }
    ~HostSlot()
    {
        if (slot) {
            *slot = saved;
        }
    }
    // Copying is deleted so that the slot is restored exactly once.
    HostSlot(const HostSlot &) = delete;
    HostSlot &operator=(const HostSlot &) = delete;
};

}  // namespace

extern "C" {

// One decoding pass (see the table of cases in the unit tests): the
// engine's own, in the given pool. A message without an escape is left
// where it is.
void kwaf_ws_url_decoder(ngx_str_t *out, ngx_str_t *in, ngx_pool_t *pool)
{
    // With no escape, out aliases in; kwaf_ws_decode_in detects this by comparing data pointers.
    if (!kwaf_url_escape_in(in->data, in->len)) {
        *out = *in;
        return;
    }
    // Room for the decoded text plus a terminating NUL.
    auto *dst = static_cast<u_char *>(ngx_palloc(pool, in->len + 1));
    if (dst == nullptr) {
        kwaf_log_error("error", "os", nullptr, 0, NGX_LOG_ERR, ngx_cycle->log, 0,
                       "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                       in->len + 1, "wsnp34");
        // On failure out keeps what the caller put there; kwaf_ws_decode_in set it to *msg, so
        // this reads as "nothing left to decode".
        return;
    }
    out->len = kwaf_url_decode_text(in->data, in->len, dst);
    out->data = dst;
    dst[out->len] = '\0';
}

void kwaf_ws_body_decode(kwaf_request_ctx_t *, ngx_http_request_t *r, ngx_str_t *msg)
{
    kwaf_ws_decode_in(msg, r->pool);
}

void kwaf_ws_decode_in(ngx_str_t *msg, ngx_pool_t *pool)
{
    // Each pass removes one layer of escaping, so text escaped twice needs two passes; it stops
    // early once a pass changes nothing.
    for (int pass = 0; pass < KWAF_DECODE_PASSES; pass++) {
        ngx_str_t out = *msg;
        kwaf_ws_url_decoder(&out, msg, pool);
        if (out.data == msg->data) {
            break;  // nothing left to decode, or no memory
        }
        // ngx_pfree releases only the pool's large allocations; smaller ones stay until the pool
        // is destroyed.
        ngx_pfree(pool, msg->data);
        *msg = out;
    }
}

ngx_int_t kwaf_process_data(ngx_str_t *msg, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf)
{
    return kwaf_ws_inspect_message(msg, ctx, r, mcf, r->pool);
}

ngx_int_t kwaf_ws_inspect_message(ngx_str_t *msg, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, kwaf_main_conf_t *mcf, ngx_pool_t *pool)
{
    return kwaf_ws_inspect_text(msg, ctx, r, mcf, pool, KWAF_WS_TEXT_RAW);
}

ngx_int_t kwaf_ws_inspect_text(ngx_str_t *msg, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, kwaf_main_conf_t *mcf, ngx_pool_t *pool, kwaf_ws_text_form_e form)
{
    // A nonzero state means the request is already decided, so the message is declined rather than
    // inspected again.
    if (ctx == nullptr || mcf == nullptr) {
        return NGX_ERROR;
    }
    if (ctx->state != 0) {
        return NGX_DECLINED;
    }
    // Cleaned forms may arrive empty; a raw message must have bytes.
    bool cleaned = form >= KWAF_WS_TEXT_CLEANED;
    if (msg->data == nullptr || (msg->len == 0 && !cleaned)) {
        return NGX_ERROR;
    }

    // Installed before decoding so that every matcher below, and the base64 and UTF-16 passes, see
    // this message's context; it is restored on return.
    HostSlot slot(r, ctx);

    // Only the raw form is decoded; any cleaned form also skips the removal of non-printable
    // bytes.
    if (form == KWAF_WS_TEXT_RAW) {
        kwaf_ws_decode_in(msg, pool);
    }
    if (!cleaned) {
        remove_non_printable(r, msg, 1);
    }

    // The four hit lists are recreated for each message, so hits from an earlier message do not
    // carry over.
    static const char *const hit_tags[] = { "wsnp6", "wsnp7", "wsnp8", "wsnp9" };
    ngx_array_t **arrays[] = { &ctx->hit_list, &ctx->hits_b64, &ctx->hits_u16, &ctx->hits_aux };
    for (int i = 0; i < 4; i++) {
        *arrays[i] = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
        if (*arrays[i] == nullptr) {
            alloc_failed(mcf, r, 2 * sizeof(kwaf_match_t), hit_tags[i]);
            return NGX_ERROR;
        }
    }

    if (is_unset_rule(ctx, mcf->unset_rules, KWAF_ZONE_BODY, r)) {
        return NGX_OK;
    }
    // Declined when no BODY rules exist, when the request is allowed, past the rule stage, or past
    // scoring unless every rule is logged.
    if (mcf->rl_rules[KWAF_ZI_BODY] == nullptr
        || (ctx->state > KWAF_STATE_SCORE && mcf->log_all_rules == 0)
        || ctx->state > KWAF_STATE_RULE || ctx->allowed)
    {
        return NGX_DECLINED;
    }

    ctx->body = *msg;
    // the work arrays of the lists are made once they have work: most
    // messages hit no rule at all
    auto work_array = [&](ngx_array_t **a) {
        *a = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
        if (*a == nullptr) {
            alloc_failed(mcf, r, 2 * sizeof(kwaf_match_t), "wsnp10");
            return false;
        }
        return true;
    };
    ngx_array_t *rl, *lm, *wl, *merged;
    if (!work_array(&rl)) {
        return NGX_ERROR;
    }

    // Learning-mode and whitelist matching run only when the BODY rules matched at least once.
    if (get_rule_entries(msg, mcf->rl_rules[KWAF_ZI_BODY], rl, KWAF_ZONE_BODY, r, mcf, nullptr)
        > 0)
    {
        for (ngx_array_t **a : { &lm, &wl, &merged }) {
            if (!work_array(a)) {
                return NGX_ERROR;
            }
        }
        ngx_array_t *hits = rl;
        if (mcf->lm_rules[KWAF_ZI_BODY]
            && get_rule_entries(msg, mcf->lm_rules[KWAF_ZI_BODY], lm, KWAF_ZONE_BODY, r, mcf,
                                nullptr) > 0)
        {
            // Learning-mode hits are combined with the rule hits into merged, which then replaces
            // rl as the set that the whitelist filters.
            apply_lm_entries(mcf, r, lm, rl, merged);
            hits = merged;
        }
        if (mcf->wl_rules[KWAF_ZI_BODY]) {
            get_rule_entries(msg, mcf->wl_rules[KWAF_ZI_BODY], wl, KWAF_ZONE_BODY, r, mcf,
                             nullptr);
        }
        // The whitelist filters the hits into ctx->hit_list; the number that remain is scored into
        // score_body, and scoring may set state.
        ngx_int_t n = apply_wl_entries(mcf, r, wl, hits, ctx->hit_list);
        if (n > 0) {
            check_scores(mcf, ctx, (ngx_uint_t) n, r, &ctx->score_body);
        }
    }

    if (ctx->state != 0) {
        return NGX_HTTP_FORBIDDEN;
    }
    // Once a decoded pass has returned 0 and set zeq_send, the base64 and UTF-16 passes are
    // skipped.
    if (ctx->zeq_send) {
        return NGX_OK;
    }
    if (mcf->b64_on && !(ctx->b64_off & KWAF_ZONE_BODY)) {
        // A return of 0 marks the message done; any other result falls through to check state and
        // zeq_send again.
        if (kwaf_base64_decode_body(mcf, r, ctx, msg) == 0) {
            ctx->zeq_send = 1;
            return ctx->state != 0 ? NGX_HTTP_FORBIDDEN : NGX_OK;
        }
        if (ctx->state != 0) {
            return NGX_HTTP_FORBIDDEN;
        }
        if (ctx->zeq_send) {
            return NGX_OK;
        }
    }
    // If base64 hits were found, the UTF-16 pass is skipped.
    if (ctx->b64_hits_found) {
        return NGX_OK;
    }
    // without a \u00XX escape the UTF-16 form is the text itself
    if (form != KWAF_WS_TEXT_CLEANED_NO_U16 && kwaf_utf16_decode_body(mcf, r, ctx, msg) == 0) {
        ctx->zeq_send = 1;
    }
    return ctx->state != 0 ? NGX_HTTP_FORBIDDEN : NGX_OK;
}

void create_delay_buffer(ngx_http_request_t *r, kwaf_ws_ctx_t *wctx, u_char *start, size_t len,
    ngx_uint_t skip)
{
    // the held queue keeps every waiting message's bytes in arrival order;
    // these belong to the message the pipeline holds now
    if (skip) {
        // When skip is nonzero, these bytes are not queued at all.
        return;
    }
    // A failed hold is only logged; the bytes are not queued.
    if (kwaf_ws_hold(wctx, wctx->ctx, start, len) != NGX_OK) {
        alloc_failed(kwaf_get_mcf(r), r, len, "wsnp59");
    }
}

ngx_int_t send_delay_buffer(ngx_http_request_t *r, kwaf_ws_ctx_t *wctx)
{
    // 0 means nothing is held; 1 means bytes are held, whether or not a read was posted for them.
    if (wctx->held == nullptr) {
        return 0;
    }
    // The relay takes the bytes through the client recv wrapper, behind
    // what it still holds itself and never in the middle of a write.
    ngx_connection_t *c = r->connection;
    if (kwaf_ws_held_ready(wctx) && !wctx->closing && c->read) {
        // Marking the read ready and posting it makes the relay call the recv wrapper, which hands
        // out the held bytes.
        c->read->ready = 1;
        ngx_post_event(c->read, &ngx_posted_events);
    }
    return 1;
}

void ngx_http_wsgate_update_traffic_stat(ngx_http_request_t *r)
{
    kwaf_ws_ctx_t *wctx = ws_ctx(r);
    // Nothing to record when neither direction moved bytes since the last call.
    if (wctx == nullptr || (wctx->bytes_c2u == 0 && wctx->bytes_u2c == 0)) {
        return;
    }
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    auto *zone = mcf ? static_cast<kwaf_zone_ctx_t *>(mcf->stat_zone) : nullptr;
    // A record is kept per Host header value and local port, in the shared zone.
    if (zone && zone->sh && zone->shpool && r->headers_in.server.len) {
        uint16_t port = 0;
        ngx_connection_t *c = r->connection;
        if (c->local_sockaddr) {
            port = (uint16_t) ngx_inet_get_port(c->local_sockaddr);
        }
        auto *sh = static_cast<kwaf_stat_sh_t *>(zone->sh);
        u_char *data = waf_stat_alloc_node(mcf, &sh->t.tree, &r->headers_in.server, port);
        if (data == nullptr) {
            kwaf_log_error("info", "os", mcf, 0, NGX_LOG_INFO, r->connection->log, 0,
                           "Kestrova WAF: an error occurred while memory allocation for "
                           "Request Stats record");
            return;
        }
        auto *n = KWAF_NODE(kwaf_stat_node_t, data);
        time_t now = ngx_time();
        // The mutex serializes workers that update the same shared node.
        ngx_shmtx_lock(&zone->shpool->mutex);
        // Slots form a ring of per-second buckets stamped in column 0. For example, if the current
        // slot is stamped 100 and now is 101, the next slot (wrapping modulo KWAF_STAT_SLOTS) is
        // zeroed and stamped 101 before the bytes are added.
        if (n->slots[n->slot][0] != now) {
            n->slot = uint8_t((n->slot + 1) % KWAF_STAT_SLOTS);
            ngx_memzero(n->slots[n->slot], sizeof(n->slots[0]));
            n->slots[n->slot][0] = now;
        }
        n->slots[n->slot][13] += int64_t(wctx->bytes_c2u);
        n->slots[n->slot][14] += int64_t(wctx->bytes_u2c);
        ngx_shmtx_unlock(&zone->shpool->mutex);
    }
    // The counters are reset even when nothing was recorded, so no byte is counted twice.
    wctx->bytes_c2u = 0;
    wctx->bytes_u2c = 0;
}

}
