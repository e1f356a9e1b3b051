// The WebSocket inspection context: creation, the engine contexts of client
// messages, cleanup, and the tests that decide what is inspected.
#include "kwaf_ws_ctx.h"
#include "kwaf_engine.h"
#include "kwaf_ext.h"

#include <algorithm>
#include <string_view>

namespace {

// Matched case-insensitively against one whole token of the Upgrade list; the length must be equal
// too, so "websockets" or "web" do not count.
constexpr std::string_view kwaf_ws_token = "websocket";

// Only comma, space and tab end a token; '/' is left to the caller, which stops a token there, so
// "websocket/13" still yields "websocket".
bool is_token_char(u_char ch)
{
    return ch != ',' && ch != ' ' && ch != '\t';
}

}  // namespace

extern "C" {

// 0 when the request asks to switch to the WebSocket protocol: an "Upgrade"
// header whose comma-separated protocol list names "websocket" (any case).
// Any other upgrade (h2c, a private protocol) is relayed uninspected.
ngx_int_t kwaf_check_upgrade_request(ngx_http_request_t *r)
{
    // A request without an Upgrade header is never a WebSocket upgrade.
    ngx_table_elt_t *h = r->headers_in.upgrade;
    if (h == nullptr) {
        return -1;
    }

    const u_char *p = h->value.data;
    const u_char *end = p + h->value.len;

    // Each pass skips separators, takes a token up to a separator or '/', compares it and then
    // skips to the next comma. Example: "h2c, WebSocket" gives "h2c" (3 bytes, no match), then the
    // next pass skips ", " and takes "WebSocket" (9 bytes), which matches and returns 0.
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
        // Without this skip, the "13" of "foo/13" would be read as a token of its own. When p
        // already stands at a comma it does not move, and the next pass's separator skip steps
        // over the comma.
        while (p < end && *p != ',') {  // skip a "/version" part
            p++;
        }
    }

    return -1;
}


}

namespace {

// The connection's own context in the wsgate module's slot; null until kwaf_create_ws_rctx has run
// for this request.
kwaf_ws_ctx_t *ws_ctx(ngx_http_request_t *r)
{
    return static_cast<kwaf_ws_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_wsgate_module));
}

// the host module's engine context of the upgrade request
kwaf_request_ctx_t *http_ctx(ngx_http_request_t *r)
{
    // Null when the request has no module context array at all, so kwaf_get_ctx is never called
    // then.
    return r->ctx ? kwaf_get_ctx(r) : nullptr;
}

// A null list counts as not listed; the address is listed only when check_ip_n leaves a nonzero
// value in out.
bool on_ip_list(ngx_array_t *list, ngx_http_request_t *r)
{
    uint64_t out = 0;
    if (list) {
        check_ip_n(list, &out, r);
    }
    return out != 0;
}

// sock_closed keeps a socket from being closed twice, and the read timer is removed before the
// connection goes. conn is nulled in every case, so a later call does nothing.
void close_record_socket(kwaf_ext_conn_t *rec)
{
    if (rec->sock_closed == 0 && rec->conn && rec->conn->fd != (ngx_socket_t) -1) {
        if (rec->conn->read && rec->conn->read->timer_set) {
            ngx_del_timer(rec->conn->read);
        }
        ngx_close_connection(rec->conn);
        rec->sock_closed = 1;
    }
    rec->conn = nullptr;
}

// The timer is removed before the record is freed, so it cannot fire on freed memory; request_id
// is freed with ngx_free, the record's own heap copy.
void free_record(kwaf_ext_conn_t *rec)
{
    if (rec->timer_ev && rec->timer_ev->timer_set) {
        ngx_del_timer(rec->timer_ev);
    }
    if (rec->request_id.data) {
        ngx_free(rec->request_id.data);
        rec->request_id.data = nullptr;
    }
    close_record_socket(rec);
    ngx_free(rec);
}

// A tree whose insert pointer is null was never set up and is left untouched.
void reset_tree(kwaf_score_tree_t *t)
{
    if (t->tree.insert != nullptr) {
        kwaf_score_tree_init(t);
    }
}

}  // namespace

extern "C" {

kwaf_request_ctx_t *kwaf_ws_new_message_ctx(ngx_http_request_t *r, kwaf_main_conf_t *mcf)
{
    // create_request_ctx files the new context in the host's slot, where the
    // upgrade request's own context (or none) has to stay
    kwaf_request_ctx_t *saved = r->ctx ? kwaf_get_ctx(r) : nullptr;
    kwaf_request_ctx_t *ctx = create_request_ctx(r, mcf);
    // The saved pointer goes back only when the context array exists; otherwise there was nothing
    // to restore.
    if (r->ctx) {
        ngx_http_set_ctx(r, saved, ngx_http_waf_module);
    }
    return ctx;
}

// Carries the upgrade request's verdicts and header views over to a message context; either side
// being null leaves m untouched.
void kwaf_copy_request_ctx(kwaf_request_ctx_t *h, kwaf_request_ctx_t *m, kwaf_main_conf_t *mcf)
{
    if (h == nullptr || m == nullptr) {
        return;
    }
    // With zeq_score set to 0, every message context copied here is marked for zeq_send.
    if (mcf && mcf->zeq_score == 0) {
        m->zeq_send = 1;
    }
    m->verified_bot = h->verified_bot;
    m->part_headers = h->part_headers;
    m->zeq_host = h->zeq_host;
    m->erl_geo_match = h->erl_geo_match;
    m->geo_done = h->geo_done;
    m->af_lm = h->af_lm;
    m->af_skip = h->af_skip;
    m->ip_blacklisted = h->ip_blacklisted;
    m->proxy = h->proxy;
    m->tor = h->tor;
    m->body_skip = h->body_skip;
    m->body_skip_binary = h->body_skip_binary;
    m->body_skip_put = h->body_skip_put;
    m->body_skip_post = h->body_skip_post;
    m->zeq_lm = h->zeq_lm;
    m->allowed = h->allowed;
    m->lm = h->lm;
    m->av_lm = h->av_lm;
    m->av_skip = h->av_skip;
    // Only the low 8 bits of b64_off carry over.
    m->b64_off = h->b64_off & 0xff;
    m->bt_bruteforce = h->bt_bruteforce;
    m->bt_malicious = h->bt_malicious;
    m->bt_flood = h->bt_flood;
    m->bt_ddos = h->bt_ddos;
    m->uri_raw = h->uri_raw;
    m->url_decoded = h->url_decoded;
    m->args_decoded = h->args_decoded;
    m->cookie = h->cookie;
    m->cookie_raw = h->cookie_raw;
    m->ua = h->ua;
    m->ua_raw = h->ua_raw;
    m->referer = h->referer;
    m->referer_raw = h->referer_raw;
    m->request_id = h->request_id;
    m->port = h->port;
    m->no_body = h->no_body;
}

// Resets what one message's analysis left in the context, so the same context can serve the next
// message; the fields copied by kwaf_copy_request_ctx are not touched.
void kwaf_clear_analysis(kwaf_request_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    u_char err = 0;

    ctx->state = 0;
    ctx->pending = 0;
    ctx->zeq_send = 0;
    ctx->b64_hits_found = 0;
    ctx->zeq_skip = 0;
    ctx->score_lm = 0;
    ctx->noban_blocks = 0;
    ctx->rule_blocks = 0;

    // Frees each hit's header name and text and then the hit itself back to ctx->pool, never past
    // cap, and zeroes the count; the err value is not looked at.
    auto release_hits = [&](kwaf_match_t **hits, uint64_t &count, uint64_t cap) {
        for (uint64_t i = 0; i < count && i < cap; i++) {
            kwaf_match_t *h = hits[i];
            if (h == nullptr) {
                continue;
            }
            if (h->header_name.data && h->header_name.len) {
                kwaf_pfree(h->header_name.data, &err, ctx->pool);
            }
            if (h->text.data && h->text.len) {
                kwaf_pfree(h->text.data, &err, ctx->pool);
            }
            kwaf_pfree(h, &err, ctx->pool);
        }
        count = 0;
    };
    // only the slots and rows the last message used hold anything: those
    // past the counts were cleared before or never written
    uint64_t used_hits = std::min<uint64_t>(ctx->scored_hit_count, KWAF_SCORED_HITS_MAX);
    // These three counts are taken before release_hits zeroes two of them and before score_nodes
    // is reset below, since the memzero calls further down need the old values.
    uint64_t used_nodes = std::min<uint64_t>(ctx->score_nodes, KWAF_SCORE_NODES_MAX);
    uint64_t used_zones = std::min<uint64_t>(ctx->zeq_zone_n, KWAF_ZEQ_ZONE_HITS_MAX);
    release_hits(ctx->scored_hits, ctx->scored_hit_count, KWAF_SCORED_HITS_MAX);
    release_hits(ctx->zeq_zone_hits, ctx->zeq_zone_n, KWAF_ZEQ_ZONE_HITS_MAX);

    ctx->score_nodes = 0;
    ctx->zeq_sending = 0;
    ctx->zeq_attempts = 0;
    ctx->no_request_log = 0;
    ctx->clam_retry = 0;
    ctx->clam_attempts = 0;
    ctx->icap_retry = 0;
    ctx->icap_attempts = 0;

    // Each array is nulled after it is destroyed, so a second clear cannot destroy it again.
    for (ngx_array_t **a : { &ctx->hit_list, &ctx->hits_b64, &ctx->hits_u16 }) {
        if (*a) {
            ngx_array_destroy(*a);
            *a = nullptr;
        }
    }

    if (ctx->score_rows) {
        // Only the rows of nodes the last message made are zeroed; each row holds
        // KWAF_SCORE_ROW_MAX + 1 counters.
        for (ngx_uint_t i = 0; i < used_nodes; i++) {
            ngx_memzero(ctx->score_rows[i], (KWAF_SCORE_ROW_MAX + 1) * sizeof(uint64_t));
        }
    }
    if (ctx->score_marks) {
        ngx_memzero(ctx->score_marks, used_nodes * sizeof(int64_t));
    }
    ctx->zeq_done = 0;
    ctx->icap_ready = 0;
    // The three record pointers are dropped here without freeing the records they point at.
    ctx->zeq_conn = nullptr;
    ctx->clam_conn = nullptr;
    ctx->icap_conn = nullptr;
    // release_hits freed what the slots pointed at; this zeroes the pointers themselves, used_hits
    // slots of them.
    ngx_memzero(ctx->scored_hits, used_hits * sizeof(ctx->scored_hits[0]));
    ngx_memzero(ctx->zeq_zone_hits, used_zones * sizeof(ctx->zeq_zone_hits[0]));

    // A score node keeps the row it got when it was made; with the row
    // count back at 0 the next message would share rows with the nodes of
    // the last one and add to their totals. Each message starts empty.
    reset_tree(&ctx->score_body);
    reset_tree(&ctx->score_body_b64);
    reset_tree(&ctx->score_body_u16);
}

// Frees only the three records the context itself points at and nulls each slot, so a repeated
// call frees nothing twice.
void kwaf_free_rctx(kwaf_request_ctx_t *ctx)
{
    if (ctx == nullptr) {
        return;
    }
    for (kwaf_ext_conn_t **slot : { &ctx->zeq_conn, &ctx->clam_conn, &ctx->icap_conn }) {
        if (*slot) {
            free_record(*slot);
            *slot = nullptr;
        }
    }
}

// Stops every waiting record's timer and closes its socket, but leaves the records in their lists
// for kwaf_free_ws_rctx to free; walks at most count, and never past KWAF_WS_MAX_WAITING.
void kwaf_stop_request_timers(ngx_http_request_t *r)
{
    kwaf_ws_ctx_t *wctx = ws_ctx(r);
    if (wctx == nullptr) {
        return;
    }
    struct { kwaf_ext_conn_t **list; uint8_t count; } lists[] = {
        { wctx->zeq_list, wctx->zeq_count },
        { wctx->clam_list, wctx->clam_count },
        { wctx->icap_list, wctx->icap_count },
    };
    for (auto &l : lists) {
        for (uint8_t i = 0; i < l.count && i < KWAF_WS_MAX_WAITING; i++) {
            kwaf_ext_conn_t *rec = l.list[i];
            if (rec == nullptr) {
                continue;
            }
            if (rec->timer_ev && rec->timer_ev->timer_set) {
                ngx_del_timer(rec->timer_ev);
            }
            close_record_socket(rec);
        }
    }
}

// Pool cleanup handler, where data is the request. Timer, held frame, both inflaters, fragment
// store and partial buffer are released first, then every listed record, and the message context
// last.
void kwaf_free_ws_rctx(void *data)
{
    auto *r = static_cast<ngx_http_request_t *>(data);
    kwaf_ws_ctx_t *wctx = ws_ctx(r);
    if (wctx == nullptr) {
        return;
    }
    if (wctx->close_timer && wctx->close_timer->timer_set) {
        ngx_del_timer(wctx->close_timer);
    }
    kwaf_ws_drop_held(wctx);
    kwaf_ws_inflater_free(wctx->inflater);
    wctx->inflater = nullptr;
    kwaf_ws_inflater_free(wctx->resp_inflater);
    wctx->resp_inflater = nullptr;
    kwaf_ws_fragments_done(wctx);
    ngx_free(wctx->partial_buf.start);
    wctx->partial_buf.start = nullptr;
    wctx->partial = 0;

    kwaf_request_ctx_t *ctx = wctx->ctx;
    struct { kwaf_ext_conn_t **list; uint8_t *count; kwaf_ext_conn_t **own; } lists[] = {
        { wctx->zeq_list, &wctx->zeq_count, ctx ? &ctx->zeq_conn : nullptr },
        { wctx->clam_list, &wctx->clam_count, ctx ? &ctx->clam_conn : nullptr },
        { wctx->icap_list, &wctx->icap_count, ctx ? &ctx->icap_conn : nullptr },
    };
    for (auto &l : lists) {
        // Every slot is visited rather than only the first count, and each list's count is set
        // back to 0 afterwards.
        for (ngx_uint_t i = 0; i < KWAF_WS_MAX_WAITING; i++) {
            kwaf_ext_conn_t *rec = l.list[i];
            if (rec == nullptr) {
                continue;
            }
            if (l.own && *l.own == rec) {
                *l.own = nullptr;  // released here, not again below
            }
            free_record(rec);
            l.list[i] = nullptr;
        }
        *l.count = 0;
    }

    // By now only records that the context points at and no list held are left for kwaf_free_rctx
    // to free.
    kwaf_free_rctx(ctx);
    wctx->ctx = nullptr;
}

// Does nothing without a main configuration, or when the context already exists, so a second call
// for the same request changes nothing.
void kwaf_create_ws_rctx(ngx_http_request_t *r)
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    if (mcf == nullptr || ws_ctx(r)) {
        return;
    }

    auto *wctx = static_cast<kwaf_ws_ctx_t *>(ngx_pcalloc(r->pool, sizeof(kwaf_ws_ctx_t)));
    if (wctx == nullptr) {
        kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                       sizeof(kwaf_ws_ctx_t), "wsnp11");
        return;
    }

    ngx_http_set_ctx(r, wctx, ngx_http_wsgate_module);

    wctx->resp_fin = 1;
    wctx->resp_frame_done = 1;
    kwaf_ws_owner(wctx);

    // If no message context can be made, wctx->ctx stays null, and the request id and the copied
    // flags are skipped.
    wctx->ctx = kwaf_ws_new_message_ctx(r, mcf);
    if (wctx->ctx) {
        wctx->ctx->request_type = KWAF_REQ_WS;
        kwaf_request_id(mcf, wctx->ctx, r);
        kwaf_request_ctx_t *h = http_ctx(r);
        if (h) {
            kwaf_copy_request_ctx(h, wctx->ctx, mcf);
        }
    }

    // When the request's pool is destroyed, kwaf_free_ws_rctx runs with the request as its data.
    ngx_pool_cleanup_t *cln = ngx_pool_cleanup_add(r->pool, 0);
    if (cln) {
        cln->handler = kwaf_free_ws_rctx;
        cln->data = r;
    }

    // If this allocation fails, close_timer stays null and upgrade keeps the 0 that ngx_pcalloc
    // gave it.
    auto *ev = static_cast<ngx_event_t *>(ngx_pcalloc(r->pool, sizeof(ngx_event_t)));
    if (ev == nullptr) {
        kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                       sizeof(ngx_event_t), "wsnp58");
        return;
    }
    ev->data = r;
    ev->handler = kwaf_ws_close_timer_handler;
    ev->log = r->connection->log;
    ev->cancelable = 1;
    wctx->close_timer = ev;

    wctx->upgrade = kwaf_check_upgrade_request(r) == 0;
    wctx->bytes_c2u = 0;
    wctx->bytes_u2c = 0;

    ngx_log_debug1(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "kwaf ws context created, upgrade:%uL", wctx->upgrade);
}

// NGX_OK only when the host is on ws_hosts and is on neither the host nor the URL allow list;
// bypass_all declines everything. The context argument is not used.
ngx_int_t kwaf_check_flags(kwaf_request_ctx_t *, ngx_http_request_t *r, kwaf_main_conf_t *mcf)
{
    if (mcf == nullptr || mcf->bypass_all) {
        return NGX_DECLINED;
    }
    if (!kwaf_host_listed(mcf->ws_hosts, r)) {
        return NGX_DECLINED;
    }
    if (kwaf_host_listed(mcf->wl_hosts, r) || kwaf_url_listed(mcf->wl_urls, r)) {
        return NGX_DECLINED;
    }
    return NGX_OK;
}

// Declines unless the host is on ws_hosts and the URL on rprl_urls, neither skip list matches, the
// address is not on wl_ips, and the upgrade request has an engine context. A host or address on
// the lm lists sets h->lm and returns at once, so resp_lm is set only otherwise.
ngx_int_t kwaf_check_response_flags(ngx_http_request_t *r)
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    kwaf_ws_ctx_t *wctx = ws_ctx(r);
    if (mcf == nullptr || wctx == nullptr) {
        return NGX_DECLINED;
    }
    kwaf_request_ctx_t *h = http_ctx(r);

    bool a = kwaf_host_listed(mcf->ws_hosts, r);
    if (a) {
        a = kwaf_url_listed(mcf->rprl_urls, r);
    }
    if (kwaf_url_listed(mcf->rprl_skip_urls, r) || kwaf_host_listed(mcf->wl_hosts, r)) {
        return NGX_DECLINED;
    }
    bool b = on_ip_list(mcf->wl_ips, r);
    if (!a || b || h == nullptr) {
        return NGX_DECLINED;
    }
    if (kwaf_host_listed(mcf->lm_hosts, r) || on_ip_list(mcf->lm_ips, r)) {
        h->lm = 1;
        return NGX_OK;
    }
    if (kwaf_url_listed(mcf->rprl_lm_urls, r)) {
        wctx->resp_lm = 1;
    }
    return NGX_OK;
}

void kwaf_set_flags(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, kwaf_main_conf_t *mcf)
{
    request_checks1(mcf, ctx, r);
    request_checks2(mcf, ctx, r);
}

// Only the Sec-WebSocket-Extensions header (matched in any case) is looked at; every other header
// just goes to the debug log.
void kwaf_process_header(ngx_http_request_t *r, ngx_table_elt_t h)
{
    kwaf_ws_ctx_t *wctx = ws_ctx(r);
    if (wctx == nullptr) {
        return;
    }
    ngx_log_debug2(NGX_LOG_DEBUG_HTTP, r->connection->log, 0,
                   "kwaf ws upstream header \"%V: %V\"", &h.key, &h.value);

    static constexpr std::string_view name = "sec-websocket-extensions";
    static constexpr std::string_view pmd = "permessage-deflate";
    if (h.key.len != name.size()
        || ngx_strncasecmp(h.key.data, (u_char *) name.data(), name.size()) != 0)
    {
        return;
    }

    // elements split at ',', parameters at ';'
    const u_char *p = h.value.data;
    const u_char *end = p + h.value.len;
    // Each element or parameter runs up to the next ',' or ';' with leading blanks skipped.
    // Example: "permessage-deflate; client_max_window_bits" gives "permessage-deflate" (18 bytes),
    // which matches, while "permessage-deflatex" fails the check on the byte after the name.
    while (p < end) {
        const u_char *q = p;
        while (q < end && *q != ',' && *q != ';') {
            q++;
        }
        const u_char *s = p;
        while (s < q && (*s == ' ' || *s == '\t')) {
            s++;
        }
        size_t n = size_t(q - s);
        if (n >= pmd.size() && ngx_strncasecmp((u_char *) s, (u_char *) pmd.data(), pmd.size()) == 0
            && (n == pmd.size() || s[pmd.size()] == ' ' || s[pmd.size()] == '\t'))
        {
            // both directions are one DEFLATE stream each from here on
            wctx->deflate = 1;
            // Each inflater is made once per connection; the response one only with a message
            // context and when kwaf_check_response_flags allows. If creation fails, the pointer
            // stays null.
            if (wctx->inflater == nullptr) {
                wctx->inflater = kwaf_ws_inflater_create();
            }
            if (wctx->ctx && wctx->resp_inflater == nullptr
                && kwaf_check_response_flags(r) == NGX_OK)
            {
                wctx->resp_inflater = kwaf_ws_inflater_create();
            }
        }
        // Steps past the separator; at the end p stays at end and the loop stops.
        p = q < end ? q + 1 : q;
    }
}

}
