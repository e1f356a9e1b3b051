// Step 10 of the request driver: the verdict, learning-mode conversion,
// rule lines, security events, the client's blocking counter, and the
// request note published to "kwaf" when the request ends.
#include "kwaf_event.h"
#include "kwaf_botcheck.h"
#include "rules_util.h"
#include "driver_util.h"

#include <algorithm>
#include <cstring>

namespace {

using kwaf_driver_util::flush_var;
using kwaf_driver_util::print_trees;

constexpr size_t KWAF_MZ_VIEW = 1024;
constexpr char HEADERS_MARK[] = "$HEADERS_VAR:";
constexpr size_t HEADERS_MARK_LEN = sizeof(HEADERS_MARK) - 1;
u_char generic_type[] = "generic";

void alloc_failed(kwaf_main_conf_t *mcf, ngx_http_request_t *r, size_t size, const char *tag)
{
    kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR,
                             r ? r->connection->log : ngx_cycle->log, size, tag);
}

// The reason text of an analyzer verdict, in the tracked pool. On failure
// the event still goes out, without the text.
void set_reason(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const char *text, const char *tag)
{
    size_t n = std::strlen(text);
    u_char err = 0;
    auto *p = static_cast<u_char *>(kwaf_pcalloc(KWAF_REASON_MAX, &err, &ctx->pool));
    if (p == NULL) {
        alloc_failed(mcf, r, KWAF_REASON_MAX, tag);
        return;
    }
    ngx_memcpy(p, text, n);
    ctx->reason.data = p;
    ctx->reason.len = n;
}

uint64_t node_hits(kwaf_request_ctx_t *ctx, uint64_t node, uint64_t i)
{
    uint64_t *row = kwaf_score_row(ctx, node);
    return row ? row[1 + i] : 0;
}

uint64_t node_hit_count(kwaf_request_ctx_t *ctx, uint64_t node)
{
    uint64_t *row = kwaf_score_row(ctx, node);
    return row ? std::min<uint64_t>(row[0], KWAF_SCORE_ROW_MAX) : 0;
}

int64_t node_mark(kwaf_request_ctx_t *ctx, uint64_t node)
{
    int64_t *m = kwaf_score_mark(ctx, node);
    return m ? *m : 0;
}

// kind-1 events: every hit of every node marked 1
void score_events(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    for (uint64_t n = 0; n < ctx->score_nodes && n < KWAF_SCORE_NODES_MAX; n++) {
        if (node_mark(ctx, n) != 1) {
            continue;
        }
        for (uint64_t i = 0; i < node_hit_count(ctx, n); i++) {
            uint64_t h = node_hits(ctx, n, i);
            if (h < ctx->scored_hit_count && ctx->scored_hits[h]) {
                build_jsn_log(ctx->scored_hits[h], r, ctx, mcf, KWAF_STATE_SCORE);
            }
        }
    }
}

// kind-2 events: the hits (rules not NOAPI) of the nodes marked 2 (only the
// first one with `first_only`), and of those marked 1 with `with_total`
void rule_events(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    bool first_only, bool with_total)
{
    bool first_done = false;
    for (uint64_t n = 0; n < ctx->score_nodes && n < KWAF_SCORE_NODES_MAX; n++) {
        int64_t mark = node_mark(ctx, n);
        if (mark == 2) {
            if (first_only && first_done) {
                continue;
            }
            first_done = true;
        } else if (!(with_total && mark == 1)) {
            continue;
        }
        for (uint64_t i = 0; i < node_hit_count(ctx, n); i++) {
            uint64_t h = node_hits(ctx, n, i);
            kwaf_match_t *hit = h < ctx->scored_hit_count ? ctx->scored_hits[h] : NULL;
            if (hit && !(hit->rule && hit->rule->noapi)) {
                build_jsn_log(hit, r, ctx, mcf, KWAF_STATE_RULE);
            }
        }
    }
}

void zeq_event(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    set_reason(mcf, ctx, r, "Kestrova AI ZEQ", "rp114");
    kwaf_make_zeq_zones(ctx, r);
    int64_t saved = ctx->lm;
    if (ctx->zeq_lm == 2) {
        ctx->lm = 1;
    }
    build_jsn_log(NULL, r, ctx, mcf, KWAF_STATE_ZEQ);
    ctx->lm = saved;
}

void af_events(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const char *reason, const char *tag)
{
    set_reason(mcf, ctx, r, reason, tag);
    int64_t saved = ctx->lm;
    if (ctx->af_lm == 2) {
        ctx->lm = 1;
    }
    for (uint64_t i = 0; i < ctx->af_hit_count && i < KWAF_AF_HITS_MAX; i++) {
        build_jsn_log(ctx->af_hits[i], r, ctx, mcf, KWAF_STATE_API_FW);
    }
    ctx->lm = saved;
}

void av_events(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    for (uint64_t i = 0; i < ctx->av_hit_count && i < KWAF_AV_HITS_MAX; i++) {
        build_jsn_log(ctx->av_hits[i], r, ctx, mcf, KWAF_STATE_AV);
    }
}

// Extended rules matched in a block: events of the reporting ones; answers
// whether every matched rule is exempt from the counter.
bool erl_events(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    bool all_exempt = true;
    if (mcf->erl_rules == NULL || ctx->erl_hit_idx == NULL) {
        return false;
    }
    auto *idx = static_cast<int64_t *>(ctx->erl_hit_idx->elts);
    auto *base = static_cast<u_char *>(mcf->erl_rules->elts);
    size_t size = mcf->erl_rules->size;
    bool any = false;
    for (ngx_uint_t i = 0; i < ctx->erl_hit_idx->nelts; i++) {
        if (idx[i] < 0 || (ngx_uint_t) idx[i] >= mcf->erl_rules->nelts
            || size < 6 * sizeof(int64_t))
        {
            continue;
        }
        any = true;
        auto *w = reinterpret_cast<int64_t *>(base + (size_t) idx[i] * size);
        auto *view = reinterpret_cast<kwaf_erl_event_view_t *>(w);
        int64_t counter_exempt = w[5];
        if (!view->lm && !ctx->lm && view->event) {
            build_jsn_log_erl(view, r, ctx, mcf, KWAF_STATE_ERL);
        }
        if (!counter_exempt) {
            all_exempt = false;
        }
    }
    return any && all_exempt;
}

bool host_listed(ngx_array_t *list, ngx_http_request_t *r)
{
    uint64_t on = 0;
    if (list) {
        check_host_n(list, &on, r);
    }
    return on != 0;
}

// The request note: the note form of the request, published to "kwaf" with
// its status code when the request ends. ERROR only when the cleanup cannot
// be installed.
ngx_int_t request_note(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    if (host_listed(mcf->protected_hosts, r)
        || kwaf_publication_suspended())
    {
        return NGX_OK;
    }
    // without a broker the note would go nowhere: not worth its text
    kwaf_rmq_settings_from_host(mcf);
    if (mcf->rmq_settings == NULL) {
        return NGX_OK;
    }
    ngx_str_t out = { 0, NULL };
    if (kwaf_serial_data(r, mcf, &out, 1, sizeof(generic_type) - 1, generic_type, NULL) != 0
        || out.data == NULL)
    {
        return NGX_OK;
    }
    auto *copy = static_cast<u_char *>(ngx_pnalloc(r->pool, out.len + 1));
    if (copy == NULL) {
        alloc_failed(mcf, r, out.len + 1, "rp160");
        return NGX_ERROR;
    }
    ngx_memcpy(copy, out.data, out.len);
    copy[out.len] = '\0';
    u_char err = 0;
    kwaf_pfree(out.data, &err, ctx->pool);

    ngx_http_cleanup_t *cln = ngx_http_cleanup_add(r, sizeof(kwaf_request_note_t));
    if (cln == NULL) {
        alloc_failed(mcf, r, sizeof(kwaf_request_note_t), "rp161");
        return NGX_ERROR;
    }
    auto *note = static_cast<kwaf_request_note_t *>(cln->data);
    note->r = r;
    note->mcf = mcf;
    note->len = out.len;
    note->text = copy;
    cln->handler = kwaf_request_logger_cleanup;
    return NGX_OK;
}

ngx_int_t block(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    int64_t s = ctx->state;

    if ((s == KWAF_STATE_BRUTEFORCE || s == KWAF_STATE_FLOOD || s == KWAF_STATE_DDOS)
        && host_listed(mcf->captcha_hosts, r))
    {
        return kwaf_captcha_redirect(mcf, ctx, r);
    }

    if (s == KWAF_STATE_SCORE) {
        if (request_note(mcf, ctx, r) != NGX_OK) {
            return NGX_ERROR;
        }
        print_trees(mcf, ctx, r, mcf->total_block_score);
        score_events(mcf, ctx, r);
        ngx_http_waf_limit_counter_increment(mcf, ctx, r);
    }
    if (s == KWAF_STATE_RULE) {
        print_trees(mcf, ctx, r, mcf->rule_block_score);
        rule_events(mcf, ctx, r, mcf->log_all_rules == 0, mcf->log_all_rules != 0);
        if (ctx->rule_blocks != ctx->noban_blocks) {
            ngx_http_waf_limit_counter_increment(mcf, ctx, r);
        }
    }
    if (s == KWAF_STATE_ZEQ || ctx->zeq_lm == 2) {
        zeq_event(mcf, ctx, r);
        if (s == KWAF_STATE_ZEQ) {
            ngx_http_waf_limit_counter_increment(mcf, ctx, r);
        }
    }
    if (s == KWAF_STATE_AV) {
        av_events(mcf, ctx, r);
        ngx_http_waf_limit_counter_increment(mcf, ctx, r);
    }
    if (s == KWAF_STATE_API_FW || ctx->af_lm == 2) {
        af_events(mcf, ctx, r, "Kestrova API Firewall", "rp172");
        if (s == KWAF_STATE_API_FW) {
            ngx_http_waf_limit_counter_increment(mcf, ctx, r);
        }
    }
    if (s == KWAF_STATE_ERL) {
        if (!erl_events(mcf, ctx, r)) {
            ngx_http_waf_limit_counter_increment(mcf, ctx, r);
        }
    }
    if (s == KWAF_STATE_IP_BL && ctx->ip_blacklisted == 2) {
        build_jsn_log(NULL, r, ctx, mcf, KWAF_STATE_IP_BL);
    }

    ctx->finished = 1;
    flush_var(r, mcf->final_var_block);
    flush_var(r, mcf->final_var);
    return NGX_HTTP_FORBIDDEN;
}

ngx_int_t pass(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    bool lm = ctx->lm != 0;
    bool analyzer_lm = ctx->zeq_lm == 2 || ctx->af_lm == 2;
    bool note = lm ? (ctx->lm_state == KWAF_STATE_SCORE
                      || (ctx->lm_state == 0 && (ctx->unblocked || !analyzer_lm)))
                   : (!analyzer_lm || (ctx->lm_state == 0 && ctx->unblocked));
    if (note && request_note(mcf, ctx, r) != NGX_OK) {
        return NGX_ERROR;
    }

    if (ctx->lm_state == KWAF_STATE_ZEQ || ctx->zeq_lm == 2) {
        zeq_event(mcf, ctx, r);
    }
    if (ctx->lm_state == KWAF_STATE_API_FW || ctx->af_lm == 2) {
        af_events(mcf, ctx, r, "Kestrova AI OpenAPI", "rp175");
    }
    bool lm_reports = lm || ctx->score_lm;
    if (ctx->lm_state == KWAF_STATE_SCORE && lm_reports) {
        print_trees(mcf, ctx, r, mcf->total_block_score);
        score_events(mcf, ctx, r);
    }
    if (ctx->lm_state == KWAF_STATE_RULE && lm_reports) {
        bool to_zeq = ctx->zeq_send && !ctx->zeq_skip && ctx->zeq_host == 1 && mcf->zeq_addr;
        if (!to_zeq) {
            print_trees(mcf, ctx, r, mcf->rule_block_score);
            rule_events(mcf, ctx, r, false, mcf->log_all_rules != 0);
        }
    }
    if (ctx->lm_state == KWAF_STATE_AV && (lm || ctx->av_lm)) {
        av_events(mcf, ctx, r);
    }

    if (ctx->logger_mode == 1) {
        ctx->request_type = KWAF_REQ_LOGGER;
        set_reason(mcf, ctx, r, "Request logger", "rp299");
        build_jsn_log(NULL, r, ctx, mcf, KWAF_STATE_PASS);
    } else if (ctx->logger_mode == 3) {
        ngx_http_cleanup_t *cln = ngx_http_cleanup_add(r, 0);
        if (cln == NULL) {
            alloc_failed(mcf, r, sizeof(ngx_http_cleanup_t), "rp325");
            return NGX_ERROR;
        }
        cln->handler = kwaf_request_logger_event_cleanup;
        cln->data = r;
    }

    ctx->finished = 1;
    flush_var(r, mcf->final_var);
    return NGX_DECLINED;
}

}  // namespace

extern "C" {

ngx_int_t kwaf_step_verdict(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r)
{
    // 1. rate limit again; analyzer failures and body errors
    if (ctx->state != KWAF_STATE_IP_BL) {
        ngx_http_waf_limit_req_handler(mcf, ctx, r);
    }
    if (ctx->state == KWAF_STATE_ANALYZER_FAIL || ctx->state == KWAF_STATE_BODY_ERROR) {
        ngx_uint_t kind = (ngx_uint_t) ctx->state;
        if (ctx->lm) {
            ctx->lm_state = ctx->state;
            ctx->state = 0;
        }
        build_jsn_log(NULL, r, ctx, mcf, kind);
        if (!ctx->no_request_log) {
            kwaf_log_request(mcf, r);
        }
    } else if (ctx->rfc_off == 0 && ctx->rfc_violation == 1 && (ctx->lm == 1 || ctx->rfc_lm == 1)) {
        build_jsn_log(NULL, r, ctx, mcf, KWAF_STATE_BODY_ERROR);
    }

    // 2. learning mode turns score and rule blocks into reports
    if (ctx->lm) {
        if (ctx->state == KWAF_STATE_SCORE) {
            ctx->state = 0;
            ctx->unblocked = 1;
        } else if (ctx->state == KWAF_STATE_RULE) {
            ctx->state = 0;
        }
    } else if (ctx->state == KWAF_STATE_SCORE && ctx->score_lm) {
        ctx->state = 0;
        ctx->unblocked = 1;
    }
    if (ctx->av_parts) {
        ngx_array_destroy(ctx->av_parts);
        ctx->av_parts = NULL;
    }

    return ctx->state != 0 ? block(mcf, ctx, r) : pass(mcf, ctx, r);
}

void kwaf_make_zeq_zones(kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    u_char view[KWAF_MZ_VIEW];
    auto zone_of = [&](kwaf_match_t *hit) -> size_t {
        ngx_memzero(view, sizeof(view));
        size_t n = get_mz_view(view, sizeof(view), hit, 1);
        u_char *m = (u_char *) ngx_strnstr(view, (char *) HEADERS_MARK, n);
        if (m) {
            ngx_memmove(m, m + HEADERS_MARK_LEN, n - (size_t) (m - view) - HEADERS_MARK_LEN);
            n -= HEADERS_MARK_LEN;
        }
        return n;
    };

    uint64_t count = std::min<uint64_t>(ctx->zeq_zone_n, KWAF_ZEQ_ZONE_HITS_MAX);
    size_t total = 0;
    for (uint64_t i = 0; i < count; i++) {
        if (total) {
            total++;
        }
        total += zone_of(ctx->zeq_zone_hits[i]);
    }
    u_char err = 0;
    auto *p = static_cast<u_char *>(kwaf_pcalloc(total + 1, &err, &ctx->pool));
    if (p == NULL) {
        alloc_failed(r ? kwaf_get_mcf(r) : NULL, r, total + 1, "rp323");
        ctx->zeq_zones.len = 0;
        return;
    }
    size_t at = 0;
    for (uint64_t i = 0; i < count; i++) {
        size_t n = zone_of(ctx->zeq_zone_hits[i]);
        if (at && at < total) {
            p[at++] = '|';
        }
        n = std::min(n, total - at);
        ngx_memcpy(p + at, view, n);
        at += n;
    }
    ctx->zeq_zones.data = p;
    ctx->zeq_zones.len = at;
}

void kwaf_request_logger_cleanup(void *data)
{
    auto *note = static_cast<kwaf_request_note_t *>(data);
    ngx_http_request_t *r = note->r;
    if (note->text == NULL || note->len == 0) {
        return;
    }
    size_t len = note->len;
    // the note's closing brace is replaced by the status member
    while (len && note->text[len - 1] != '}') {
        len--;
    }
    if (len) {
        len--;
    }
    auto *buf = static_cast<u_char *>(ngx_pcalloc(r->pool, note->len + 32));
    if (buf == NULL) {
        alloc_failed(note->mcf, r, note->len + 32, "rp162");
        return;
    }
    u_char *p = ngx_cpymem(buf, note->text, len);
    p = ngx_snprintf(p, buf + note->len + 31 - p, ",\"status_code\":\"%d\"}",
                     (int) r->headers_out.status);
    ngx_str_t msg = { (size_t) (p - buf), buf };
    rmq_send(note->mcf, "kwaf", &msg);
}

void kwaf_request_logger_event_cleanup(void *data)
{
    auto *r = static_cast<ngx_http_request_t *>(data);
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (mcf == NULL || ctx == NULL || ctx->state != 0 || ctx->logger_mode != 3) {
        return;
    }
    ctx->request_type = KWAF_REQ_LOGGER;
    set_reason(mcf, ctx, r, "Request logger", "rp326");
    build_jsn_log(NULL, r, ctx, mcf, KWAF_STATE_PASS);
}

}  // extern "C"
