// Inspection of one gRPC call: which calls are covered, the rule zones over
// the request and its message text, the analyzer exchanges, and the verdict
// step that logs, publishes and counts what the inspection found.
//
// The content handler (ngx_http_grpcgate_module.cpp) runs the checks that
// need no message (kwaf_grpc_inspect_head) before the upstream is set up;
// the hold calls kwaf_grpc_process_request once the first message is
// collected. A call waiting for analyzers is carried on by the continuations
// and retry timers (kwaf_grpc_retry.cpp), which hand it back to the hold
// (kwaf_grpc_resume) or block it.
#include "kwaf_grpc.h"

#include "kwaf_engine.h"
#include "kwaf_event.h"
#include "kwaf_ext.h"
#include "kwaf_window.h"
#include "kwaf_verdict.h"

#include <initializer_list>

namespace {

void
alloc_failed(kwaf_main_conf_t *mcf, ngx_http_request_t *r, size_t size, const char *tag)
{
    kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                   "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                   size, tag);
}

kwaf_grpc_ctx_t *
grpc_ctx(ngx_http_request_t *r)
{
    return static_cast<kwaf_grpc_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_grpcgate_module));
}

// a copy in the tracked pool, NUL-terminated
bool
tracked_copy(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const ngx_str_t *src, ngx_str_t *dst, const char *tag)
{
    u_char err = 0;
    auto *p = static_cast<u_char *>(kwaf_pcalloc(src->len + 1, &err, &ctx->pool));
    if (p == NULL) {
        alloc_failed(mcf, r, src->len + 1, tag);
        return false;
    }
    if (src->len) {
        ngx_memcpy(p, src->data, src->len);
    }
    dst->len = src->len;
    dst->data = p;
    return true;
}

ngx_msec_t
now_msec()
{
    ngx_time_update();
    return ngx_current_msec;
}

// The call's grpc-encoding (empty when absent), found as nginx finds the
// $http_grpc_encoding variable.
ngx_str_t
grpc_encoding(ngx_http_request_t *r)
{
    static ngx_str_t var = ngx_string("http_grpc_encoding");
    ngx_http_variable_value_t v;
    ngx_memzero(&v, sizeof(v));
    ngx_http_variable_unknown_header(&v, &var, &r->headers_in.headers.part,
                                     sizeof("http_") - 1);
    return v.not_found || !v.valid ? ngx_str_t{ 0, NULL } : ngx_str_t{ v.len, v.data };
}

// The first header of binary metadata ("-bin") whose value is not base64,
// NULL when there is none.
ngx_table_elt_t *
unreadable_metadata(ngx_http_request_t *r)
{
    for (ngx_list_part_t *part = &r->headers_in.headers.part; part; part = part->next) {
        auto *h = static_cast<ngx_table_elt_t *>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts; i++) {
            if (kwaf_bin_metadata_name(h[i].key.data, h[i].key.len)
                && kwaf_bin_metadata_decode(h[i].value.data, h[i].value.len, NULL) < 0)
            {
                return &h[i];
            }
        }
    }
    return NULL;
}

// the block's reason text, as events show it
void
set_reason(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const char *fmt, const void *arg)
{
    u_char err = 0;
    auto *p = static_cast<u_char *>(kwaf_pcalloc(KWAF_REASON_MAX, &err, &ctx->pool));
    if (p == NULL) {
        alloc_failed(mcf, r, KWAF_REASON_MAX, "gnp19");
        return;
    }
    u_char *end = ngx_snprintf(p, KWAF_REASON_MAX - 1, fmt, arg);
    ctx->reason.data = p;
    ctx->reason.len = end - p;
}

// What the request driver prepares before its zones: the request id, the
// hit arrays, the list marks, and the decoded URL and arguments.
ngx_int_t
prepare(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    static const char *const tags[4] = { "gnp83", "gnp128", "gnp224", "gnp242" };

    kwaf_request_id(mcf, ctx, r);
    if (kwaf_create_hit_arrays(mcf, ctx, r, tags, true) != NGX_OK) {
        return NGX_ERROR;
    }
    request_checks1(mcf, ctx, r);
    request_checks2(mcf, ctx, r);

    struct {
        ngx_str_t *src, *raw, *decoded, *copy;
    } parts[] = {
        { &r->uri, &ctx->uri_raw, &ctx->url_decoded, &ctx->uri_copy },
        { &r->args, &ctx->args_raw, &ctx->args_decoded, &ctx->args_copy },
    };
    for (auto &p : parts) {
        ngx_str_t dec;
        if (!tracked_copy(mcf, ctx, r, p.src, p.raw, "gnp65")
            || !tracked_copy(mcf, ctx, r, p.src, &dec, "gnp110"))
        {
            return NGX_ERROR;
        }
        if (kwaf_decode_passes(&dec, p.decoded, &ctx->pool, true) < 0) {
            return NGX_ERROR;
        }
        if (p.decoded->data == NULL) {
            *p.decoded = dec;
        }
        if (p.src == &r->uri) {
            remove_non_printable(r, p.decoded, 0);
        }
        if (!tracked_copy(mcf, ctx, r, p.decoded, p.copy, "gnp311")) {
            return NGX_ERROR;
        }
    }
    extract_api_headers(ctx, r);
    return NGX_OK;
}

ngx_int_t
fresh_arrays(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const char *a, const char *b, const char *c, const char *d)
{
    const char *const tags[4] = { a, b, c, d };
    return kwaf_create_hit_arrays(mcf, ctx, r, tags, false);
}

}  // namespace

extern "C" {

// ------------------------------------------------------------- coverage --

ngx_int_t
kwaf_grpc_check_flags(ngx_http_request_t *r)
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);

    // the host gives the calls it has inspected (`kwaf on`) a request
    // context: the configuration has no host list of its own for gRPC
    if (mcf == NULL || kwaf_get_ctx(r) == NULL || mcf->bypass_all
        || kwaf_host_listed(mcf->wl_hosts, r))
    {
        return NGX_DECLINED;
    }
    return kwaf_url_listed(mcf->wl_urls, r) ? NGX_DECLINED : NGX_OK;
}


// ------------------------------------------------------- the BODY zone --

ngx_int_t
kwaf_process_body(ngx_str_t *text, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf)
{
    // the engine's decoding passes replace (and free) the text they get
    ngx_str_t body;
    if (!tracked_copy(mcf, ctx, r, text, &body, "gnp87")) {
        return NGX_ERROR;
    }
    ngx_str_t dec = { 0, NULL };
    if (kwaf_decode_passes(&body, &dec, &ctx->pool, true) < 0 || dec.data == NULL) {
        return NGX_ERROR;
    }
    remove_non_printable(r, &dec, 1);
    dec.data[dec.len] = '\0';

    ngx_array_t *a[5];
    for (auto &p : a) {
        p = ngx_array_create(r->pool, 2, sizeof(kwaf_match_t));
        if (p == NULL) {
            alloc_failed(mcf, r, 2 * sizeof(kwaf_match_t), "gnp82");
            return NGX_ERROR;
        }
    }
    ngx_array_t *wl = a[0], *rl = a[1], *lm = a[2], *dedup = a[3], *scratch = a[4];

    if (get_rule_entries(&dec, mcf->rl_rules[KWAF_ZI_BODY], rl, KWAF_ZONE_BODY, r, mcf,
                         NULL) > 0)
    {
        if (mcf->lm_rules[KWAF_ZI_BODY]) {
            get_rule_entries(&dec, mcf->lm_rules[KWAF_ZI_BODY], lm, KWAF_ZONE_BODY, r, mcf, NULL);
        }
        if (mcf->wl_rules[KWAF_ZI_BODY]) {
            get_rule_entries(&dec, mcf->wl_rules[KWAF_ZI_BODY], wl, KWAF_ZONE_BODY, r, mcf, NULL);
        }
        ngx_array_t *hits = rl;
        if (lm->nelts) {
            apply_lm_entries(mcf, r, lm, hits, scratch);
            hits = scratch;
        }
        if (ctx->erl_wl > 0) {
            ngx_array_t *out = ngx_array_create(r->pool, 2, sizeof(kwaf_match_t));
            if (out == NULL) {
                alloc_failed(mcf, r, 2 * sizeof(kwaf_match_t), "gnp232");
                return NGX_ERROR;
            }
            apply_erl_wl_entries(mcf, r, ctx, hits, KWAF_ZONE_BODY, out);
            hits = out;
        }
        remove_double_entries(mcf, r, hits, dedup);
        ngx_int_t n = apply_wl_entries(mcf, r, wl, dedup, ctx->hit_list);
        if (n > 0) {
            check_scores(mcf, ctx, (ngx_uint_t) n, r, &ctx->score_body);
        }
    }

    // values hidden in base64 or UTF-16 are looked at too
    if (ctx->state == 0 && ctx->zeq_send == 0 && dec.len && mcf->b64_on == 1
        && !(ctx->b64_off & KWAF_ZONE_BODY))
    {
        if (kwaf_base64_decode_body(mcf, r, ctx, &dec) == 0) {
            ctx->zeq_send = 1;
        }
    }
    if (ctx->state == 0 && ctx->zeq_send == 0 && ctx->b64_hits_found == 0) {
        if (kwaf_utf16_decode_body(mcf, r, ctx, &dec) == 0) {
            ctx->zeq_send = 1;
        }
    }

    return ctx->state ? NGX_HTTP_FORBIDDEN : NGX_OK;
}


// Before a call goes to the zeq analyzer: its hits in the zeq form of the
// rule lines, and the events of its learning-mode single-rule blocks.
void
kwaf_print_before_ext(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, kwaf_main_conf_t *mcf)
{
    prnt_log(&ctx->score_url, &ctx->request_id, KWAF_ZI_URL, r, mcf, ctx, mcf->zeq_score, 1);
    prnt_log(&ctx->score_args, &ctx->request_id, KWAF_ZI_ARGS, r, mcf, ctx, mcf->zeq_score, 1);
    for (uint64_t i = 0; i < ctx->score_headers_n && i < KWAF_SCORE_HEADERS_MAX; i++) {
        prnt_log(ctx->score_headers[i], &ctx->request_id, KWAF_ZI_HEADERS, r, mcf, ctx,
                 mcf->zeq_score, 1);
    }
    prnt_log(&ctx->score_body, &ctx->request_id, KWAF_ZI_BODY, r, mcf, ctx, mcf->zeq_score, 1);
    if (ctx->lm_state == KWAF_STATE_RULE) {
        for (uint64_t i = 0; i < ctx->scored_hit_count && i < KWAF_SCORED_HITS_MAX; i++) {
            kwaf_match_t *h = ctx->scored_hits[i];
            if (h && h->rule && !h->rule->noapi && h->rule->score >= mcf->rule_block_score) {
                build_jsn_log(h, r, ctx, mcf, KWAF_STATE_RULE);
            }
        }
    }
}


// ------------------------------------------------------- the inspection --

static ngx_int_t kwaf_grpc_analyzers(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, kwaf_grpc_ctx_t *gctx, ngx_str_t *text);

// The verdict step of a call, skipped when it would record the same state
// a second time: a call resumed after its analyzers is finished through the
// inspection again, and each analyzer's continuation records what it found.
void
kwaf_grpc_record(ngx_str_t *text, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf)
{
    kwaf_grpc_ctx_t *gctx = grpc_ctx(r);
    if (gctx != NULL) {
        if (gctx->recorded == ctx->state + 1) {
            return;
        }
        gctx->recorded = ctx->state + 1;
    }
    kwaf_grpc_process_result(text, ctx, r, mcf);
}


ngx_int_t
kwaf_grpc_inspect_head(ngx_http_request_t *r)
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    kwaf_grpc_ctx_t *gctx = grpc_ctx(r);
    ngx_str_t empty = { 0, NULL };

    if (mcf == NULL || kwaf_grpc_check_flags(r) == NGX_DECLINED) {
        return NGX_DECLINED;
    }
    if (ctx == NULL) {
        // The host creates the request context before the content phase of
        // every inspected location; a call without one cannot be inspected.
        kwaf_log_error("error", "nginx", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: gRPC call without a WAF request context");
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }
    if (gctx != NULL) {
        gctx->flags |= KWAF_GRPC_HEAD_DONE;
    }

    if (prepare(mcf, ctx, r) != NGX_OK) {
        return NGX_ERROR;
    }
    ctx->request_type = KWAF_REQ_GRPC;

    // the request checks of every request: a client on the blacklist is
    // refused through a gRPC gate as through any other location
    if (ctx->allowed) {
        return NGX_DECLINED;
    }
    if (!ctx->lm && ctx->ip_blacklisted) {
        ctx->state = KWAF_STATE_IP_BL;
        kwaf_log_error("info", "autoban", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: request %V blocked (IP in BL)", &ctx->request_id);
        kwaf_grpc_record(&empty, ctx, r, mcf);
        return NGX_HTTP_FORBIDDEN;
    }

    // a banned client never reaches the upstream (the handler logs the ban;
    // its answer only says whether a zone applies, the ban is the state)
    (void) ngx_http_waf_limit_req_handler(mcf, ctx, r);
    if (ctx->state != KWAF_STATE_PASS) {
        kwaf_grpc_record(&empty, ctx, r, mcf);
        return NGX_HTTP_FORBIDDEN;
    }

    // binary metadata that no gRPC server could read is refused as the
    // server would refuse it; learning mode lets it through
    if (ngx_table_elt_t *h = unreadable_metadata(r)) {
        kwaf_log_error("info", "parsing", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: the request %V has been blocked%s (gRPC metadata \"%V\" "
                       "cannot be read: not base64)", &ctx->request_id, ctx->lm ? " (LM)" : "",
                       &h->key);
        set_reason(mcf, ctx, r, "gRPC metadata \"%V\" cannot be read: not base64", &h->key);
        if (!ctx->lm) {
            ctx->state = KWAF_STATE_BODY_ERROR;
            kwaf_grpc_record(&empty, ctx, r, mcf);
            return NGX_HTTP_FORBIDDEN;
        }
        ctx->lm_state = KWAF_STATE_BODY_ERROR;
    }

    ctx->sig_start = now_msec();

    auto blocked_after_zone = [&]() {
        if (ctx->state != KWAF_STATE_RULE) {
            return false;
        }
        ctx->sig_end = now_msec();
        kwaf_log_signature_time(mcf, ctx, r);
        kwaf_grpc_record(&empty, ctx, r, mcf);
        return true;
    };

    if (!is_unset_rule(ctx, mcf->unset_rules, KWAF_ZONE_URL, r)) {
        url_parse(mcf, ctx, r);
    }
    if (blocked_after_zone()) {
        return NGX_HTTP_FORBIDDEN;
    }

    if (fresh_arrays(mcf, ctx, r, "gnp84", "gnp236", "gnp237", "gnp243") != NGX_OK) {
        return NGX_ERROR;
    }
    if (!is_unset_rule(ctx, mcf->unset_rules, KWAF_ZONE_ARGS, r)) {
        args_parse(mcf, ctx, r);
    }
    if (blocked_after_zone()) {
        return NGX_HTTP_FORBIDDEN;
    }

    if (fresh_arrays(mcf, ctx, r, "gnp85", "gnp238", "gnp239", "gnp244") != NGX_OK) {
        return NGX_ERROR;
    }
    if (!is_unset_rule(ctx, mcf->unset_rules, KWAF_ZONE_HEADERS, r)) {
        headers_parse(mcf, ctx, r);
    }
    if (blocked_after_zone()) {
        return NGX_HTTP_FORBIDDEN;
    }

    // A total score on the URL and headers blocks the call before any of it
    // reaches the upstream; one that learning-mode hits alone reached is
    // only recorded later.
    if (ctx->state == KWAF_STATE_SCORE && !ctx->score_lm) {
        ctx->sig_end = now_msec();
        kwaf_grpc_record(&empty, ctx, r, mcf);
        return NGX_HTTP_FORBIDDEN;
    }

    if (gctx != NULL && ctx->state == KWAF_STATE_PASS) {
        gctx->flags |= KWAF_GRPC_HEAD_CLEAN;
    }
    ctx->sig_end = now_msec();
    return NGX_OK;
}


ngx_int_t
kwaf_grpc_parse(u_char *data, size_t len, ngx_str_t *out, ngx_http_request_t *r)
{
    ngx_str_t encoding = grpc_encoding(r);
    kwaf_grpc_walk_t w;

    ngx_int_t rc = kwaf_grpc_text(data, len, kwaf_grpc_encoding(&encoding),
                                  KWAF_MESSAGE_INSPECT_MAX, out, r->pool, &w);
    if (rc != NGX_DECLINED) {
        return rc;
    }

    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (mcf == NULL || ctx == NULL) {
        return rc;
    }
    const char *lm = ctx->lm ? " (LM)" : "";

    // what the upstream could not read either: refused as it would refuse it
    if (kwaf_grpc_encoding(&encoding) == KWAF_GRPC_ENC_UNKNOWN) {
        kwaf_log_error("info", "parsing", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: the request %V has been blocked%s (gRPC message "
                       "encoding \"%V\" cannot be read)", &ctx->request_id, lm, &encoding);
        set_reason(mcf, ctx, r, "gRPC message encoding \"%V\" cannot be read", &encoding);
    } else {
        kwaf_log_error("info", "parsing", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: the request %V has been blocked%s (gRPC message %ui "
                       "cannot be read: %s)", &ctx->request_id, lm, w.bad, w.why);
        set_reason(mcf, ctx, r, "gRPC message cannot be read: %s", w.why);
    }
    return rc;
}


ngx_int_t
kwaf_grpc_process_request(ngx_buf_t *b, ngx_http_request_t *r)
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    kwaf_grpc_ctx_t *gctx = grpc_ctx(r);
    ngx_str_t empty = { 0, NULL };

    if (mcf == NULL || ctx == NULL || kwaf_grpc_check_flags(r) == NGX_DECLINED) {
        return NGX_DECLINED;
    }

    if (ctx->pending || ctx->pending_clam || ctx->pending_icap) {
        return NGX_AGAIN;
    }

    if (gctx != NULL && gctx->stage == 2) {
        // every exchange of this call is over
        kwaf_grpc_record(&empty, ctx, r, mcf);
        return ctx->state == KWAF_STATE_ANALYZER_FAIL && !ctx->lm ? NGX_HTTP_FORBIDDEN : NGX_OK;
    }

    if (gctx == NULL || !(gctx->flags & KWAF_GRPC_HEAD_DONE)) {
        ngx_int_t rc = kwaf_grpc_inspect_head(r);
        if (rc != NGX_OK) {
            return rc == NGX_DECLINED || rc == NGX_HTTP_FORBIDDEN ? rc : NGX_ERROR;
        }
    }
    if (ctx->allowed) {
        return NGX_DECLINED;
    }

    // The message may come long after the headers were inspected: the clock
    // goes on from where the head's inspection left it, so the time logged
    // is the rules' own and not the client's wait.
    ctx->sig_start = now_msec() - (ctx->sig_end - ctx->sig_start);

    // an empty body, or one that ends inside the first prefix, gives an
    // empty text: the call is decided on what it has
    ngx_str_t text = empty;
    ngx_int_t read = NGX_OK;
    if (b != NULL) {
        read = kwaf_grpc_parse(b->pos, b->last - b->pos, &text, r);
        if (read == NGX_ERROR) {
            alloc_failed(mcf, r, b->last - b->pos, "gnp17");
            return NGX_ERROR;
        }
    }

    ngx_str_t body;
    if (!tracked_copy(mcf, ctx, r, &text, &body, "gnp18")) {
        return NGX_ERROR;
    }
    ctx->body = body;
    // events and analyzers show the message text as the body
    if (!tracked_copy(mcf, ctx, r, &text, &ctx->zeq_body, "gnp18")
        || !tracked_copy(mcf, ctx, r, &text, &ctx->event_body, "gnp18"))
    {
        return NGX_ERROR;
    }

    if (read == NGX_DECLINED) {
        // learning mode relays it: the other messages are still inspected
        if (!ctx->lm) {
            ctx->state = KWAF_STATE_BODY_ERROR;
            kwaf_grpc_record(&text, ctx, r, mcf);
            return NGX_HTTP_FORBIDDEN;
        }
        ctx->lm_state = KWAF_STATE_BODY_ERROR;
    }

    if (fresh_arrays(mcf, ctx, r, "gnp86", "gnp240", "gnp241", "gnp245") != NGX_OK) {
        return NGX_ERROR;
    }
    if (!is_unset_rule(ctx, mcf->unset_rules, KWAF_ZONE_BODY, r)) {
        if (kwaf_process_body(&text, ctx, r, mcf) == NGX_ERROR) {
            return NGX_ERROR;
        }
    }

    ctx->sig_end = now_msec();
    kwaf_log_signature_time(mcf, ctx, r);

    if (ctx->state == KWAF_STATE_RULE) {
        kwaf_grpc_record(&text, ctx, r, mcf);
        return NGX_HTTP_FORBIDDEN;
    }

    return kwaf_grpc_analyzers(mcf, ctx, r, gctx, &text);
}


// ------------------------------------------------------------ analyzers --

static ngx_int_t
kwaf_grpc_analyzers(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_grpc_ctx_t *gctx, ngx_str_t *text)
{
    bool sent = false;
    ngx_int_t clam_rc = 0, icap_rc = 0, zeq_rc = 0;
    bool stop = (ctx->state == KWAF_STATE_RULE || ctx->state == KWAF_STATE_ANALYZER_FAIL);

    auto final_result = [&]() -> ngx_int_t {
        kwaf_grpc_record(text, ctx, r, mcf);
        return ctx->state == KWAF_STATE_ANALYZER_FAIL && !ctx->lm ? NGX_HTTP_FORBIDDEN : NGX_OK;
    };

    if (stop && !ctx->lm) {
        return final_result();
    }

    // ClamAV
    if (mcf->clam_addr && ctx->pending_clam == 0 && text->len && !mcf->clam_binary_only
        && !ctx->av_skip)
    {
        ctx->clam_attempts++;
        ctx->clam_retry = 1;
        clam_rc = kwaf_uni_clam_send(r, ctx, NULL, text, KWAF_REQ_GRPC,
                                     kwaf_process_grpc_clam_read);
        sent = true;
        if (clam_rc != NGX_OK && clam_rc != NGX_DECLINED && ctx->clam_attempts <= 2
            && ctx->clam_conn != NULL)
        {
            kwaf_grpc_arm_retry(ctx->clam_conn, kwaf_grpc_clam_timer_handler, "gnp54");
        }
        if ((ctx->state == KWAF_STATE_RULE || ctx->state == KWAF_STATE_ANALYZER_FAIL)
            && !ctx->lm)
        {
            goto decide;
        }
    }

    // ICAP
    if (mcf->icap_addr && ctx->pending_icap == 0 && text->len && !mcf->icap_binary_only
        && !ctx->av_skip)
    {
        ngx_str_t head = { 0, NULL }, rest = { 0, NULL };
        if (kwaf_grpc_serial_icap_data(r, mcf, text, &head, &rest) == NGX_OK) {
            ctx->icap_attempts++;
            ctx->icap_retry = 1;
            icap_rc = kwaf_uni_icap_send(r, ctx, NULL, text, &head, rest.len ? &rest : NULL,
                                         KWAF_REQ_GRPC, kwaf_process_grpc_icap_read);
            sent = true;
            if (icap_rc != NGX_OK && icap_rc != NGX_DECLINED && ctx->icap_attempts <= 2
                && ctx->icap_conn != NULL)
            {
                kwaf_grpc_arm_retry(ctx->icap_conn, kwaf_grpc_icap_timer_handler, "gnp55");
            }
            u_char err = 0;
            if (head.data) {
                kwaf_pfree(head.data, &err, ctx->pool);
            }
            if (rest.data) {
                kwaf_pfree(rest.data, &err, ctx->pool);
            }
        }
        if ((ctx->state == KWAF_STATE_RULE || ctx->state == KWAF_STATE_ANALYZER_FAIL)
            && !ctx->lm)
        {
            goto decide;
        }
    }

    // zeq
    if (!stop && ctx->zeq_send && !ctx->zeq_skip && mcf->zeq_addr && ctx->zeq_host == 1
        && ctx->pending == 0 && !ctx->zeq_done)
    {
        kwaf_print_before_ext(ctx, r, mcf);
        ctx->zeq_attempts++;
        ctx->zeq_sending = 1;
        if (ctx->zeq_attempts == 1) {
            ctx->zeq_first_send = now_msec();
        }
        ngx_str_t line = { 0, NULL };
        if (kwaf_serial_grpc_data(text, r, mcf, &line, 0) != NGX_OK) {
            return NGX_ERROR;
        }
        zeq_rc = kwaf_uni_zeq_send(r, ctx, NULL, &line, KWAF_REQ_GRPC,
                                   kwaf_process_grpc_zeq_read);
        sent = true;
        if (zeq_rc != NGX_OK && zeq_rc != NGX_DECLINED && ctx->zeq_attempts <= 9
            && ctx->zeq_conn != NULL)
        {
            kwaf_grpc_arm_retry(ctx->zeq_conn, kwaf_grpc_zeq_timer_handler, "gnp33");
        }
        u_char err = 0;
        kwaf_pfree(line.data, &err, ctx->pool);
    }

decide:
    if (!sent) {
        return final_result();
    }
    if (zeq_rc == NGX_DECLINED || (ctx->zeq_send && ctx->zeq_attempts > 9)) {
        return final_result();
    }
    // Nothing left that would carry the call on (a scanner that skipped a
    // known digest, a send given up): no exchange open, no retry armed.
    auto open = [](kwaf_ext_conn_t *rec, int64_t pending) {
        return pending > 0
               || (rec != NULL && rec->timer_ev != NULL && rec->timer_ev->timer_set);
    };
    if (!open(ctx->zeq_conn, ctx->pending) && !open(ctx->clam_conn, ctx->pending_clam)
        && !open(ctx->icap_conn, ctx->pending_icap))
    {
        return final_result();
    }

    if (gctx != NULL) {
        gctx->stage = 2;
    }
    return NGX_AGAIN;
}


// ----------------------------------------------------- the verdict step --

static void
grpc_note(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_str_t *text)
{
    if (!kwaf_note_wanted(mcf, r)) {
        return;
    }
    ngx_str_t note = { 0, NULL };
    if (kwaf_serial_grpc_data(text, r, mcf, &note, 1) != NGX_OK || note.data == NULL) {
        return;
    }
    // the senders skip the leading line break
    ngx_str_t msg = { note.len ? note.len - 1 : 0, note.data + (note.len ? 1 : 0) };
    rmq_send(mcf, "kwaf", &msg);
    u_char err = 0;
    kwaf_pfree(note.data, &err, ctx->pool);
}


static kwaf_verdict_t
kwaf_grpc_verdict(ngx_str_t *text, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf)
{
    ngx_str_t empty = { 0, NULL };
    if (text == NULL) {
        text = &empty;
    }

    ctx->request_type = KWAF_REQ_GRPC;
    kwaf_verdict_t v = kwaf_verdict_decide(&kwaf_transports[KWAF_TRANSPORT_GRPC], mcf, ctx, r);
    if (v.note) {
        grpc_note(mcf, ctx, r, text);
    }
    kwaf_verdict_report(&kwaf_transports[KWAF_TRANSPORT_GRPC], &v, mcf, ctx, r);

    // the hits are reported: a second run of this step finds none
    ctx->scored_hit_count = 0;
    ctx->zeq_zone_n = 0;
    ctx->av_hit_count = 0;
    return v;
}


void
kwaf_grpc_process_result(ngx_str_t *text, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf)
{
    kwaf_grpc_verdict(text, ctx, r, mcf);
}


void
kwaf_clear_analysis(kwaf_request_ctx_t *ctx)
{
    ctx->scored_hit_count = 0;
    ctx->zeq_zone_n = 0;
    ctx->zeq_sending = ctx->clam_retry = ctx->icap_retry = 0;
    ctx->zeq_attempts = ctx->clam_attempts = ctx->icap_attempts = 0;
    ctx->zeq_done = 0;
    ctx->icap_ready = 0;
    for (ngx_array_t **a : { &ctx->hit_list, &ctx->hits_b64, &ctx->hits_u16 }) {
        *a = NULL;
    }
    ctx->score_nodes = 0;
    ctx->zeq_conn = ctx->clam_conn = ctx->icap_conn = NULL;
}

}  // extern "C"
