// Step 10 of the request driver: the verdict, learning-mode conversion,
// rule lines, security events, the client's blocking counter, and the
// request note published to "kwaf" when the request ends.
#include "kwaf_event.h"
#include "kwaf_verdict.h"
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

// The reason text of an analyzer verdict, in a tracked block of `size`
// bytes. On failure the event still goes out, without the text.
void set_reason(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const char *text, size_t size, const char *tag)
{
    size_t n = std::strlen(text);
    u_char err = 0;
    auto *p = static_cast<u_char *>(kwaf_pcalloc(size, &err, &ctx->pool));
    if (p == NULL) {
        alloc_failed(mcf, r, size, tag);
        return;
    }
    ngx_memcpy(p, text, std::min(n, size - 1));
    ctx->reason.data = p;
    ctx->reason.len = std::min(n, size - 1);
}

// every scored hit of a score node
template <typename F>
void node_hits(kwaf_request_ctx_t *ctx, uint64_t node, F f)
{
    uint64_t *row = kwaf_score_row(ctx, node);
    if (row == NULL) {
        return;
    }
    uint64_t count = std::min<uint64_t>(row[0], KWAF_SCORE_ROW_MAX);
    for (uint64_t i = 0; i < count; i++) {
        uint64_t h = row[1 + i];
        if (h < ctx->scored_hit_count && h < KWAF_SCORED_HITS_MAX && ctx->scored_hits[h]) {
            f(ctx->scored_hits[h]);
        }
    }
}

int64_t node_mark(kwaf_request_ctx_t *ctx, uint64_t node)
{
    int64_t *m = kwaf_score_mark(ctx, node);
    return m ? *m : 0;
}

uint64_t node_count(kwaf_request_ctx_t *ctx)
{
    return std::min<uint64_t>(ctx->score_nodes, KWAF_SCORE_NODES_MAX);
}

// kind-1 events: every hit of every node marked 1
void score_events(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    for (uint64_t n = 0; n < node_count(ctx); n++) {
        if (node_mark(ctx, n) == 1) {
            node_hits(ctx, n, [&](kwaf_match_t *h) {
                build_jsn_log(h, r, ctx, mcf, KWAF_STATE_SCORE);
            });
        }
    }
}

// kind-2 events: the hits (rules not NOAPI) of the nodes marked 2 -- only
// the first one in the stopping form without all-rule logging -- and, with
// all-rule logging, the hits of the nodes marked 1
void rule_events(const kwaf_transport_t *t, kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, bool stopping)
{
    bool all = mcf->log_all_rules != 0;
    bool first_only = stopping && !all;
    auto blocking = [&](kwaf_match_t *h) {
        if (!(h->rule && h->rule->noapi)) {
            build_jsn_log(h, r, ctx, mcf, KWAF_STATE_RULE);
        }
    };
    auto total = [&](kwaf_match_t *h) {
        if (!(t->noapi_total_nodes && h->rule && h->rule->noapi)) {
            build_jsn_log(h, r, ctx, mcf, KWAF_STATE_RULE);
        }
    };
    for (uint64_t n = 0; n < node_count(ctx); n++) {
        int64_t mark = node_mark(ctx, n);
        if (mark == 2) {
            node_hits(ctx, n, blocking);
            if (first_only) {
                break;
            }
        } else if (mark == 1 && all && !t->rule_events_grouped) {
            node_hits(ctx, n, total);
        }
    }
    if (all && t->rule_events_grouped) {
        for (uint64_t n = 0; n < node_count(ctx); n++) {
            if (node_mark(ctx, n) == 1) {
                node_hits(ctx, n, total);
            }
        }
    }
}

// The zeq event. The event writers read the request's own context, which
// for a WebSocket message is the upgrade request's: for this event it
// carries the zones of this context and the learning mark.
void zeq_event(const kwaf_transport_t *t, kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, const char *tag)
{
    set_reason(mcf, ctx, r, "Kestrova AI ZEQ", t->zeq_reason_size, tag);
    kwaf_make_zeq_zones(ctx, r);
    kwaf_request_ctx_t *seen = kwaf_get_ctx(r);
    if (seen == NULL) {
        seen = ctx;
    }
    ngx_str_t zones = seen->zeq_zones;
    int64_t lm = seen->lm;
    seen->zeq_zones = ctx->zeq_zones;
    if (t->zeq_lm_event && ctx->zeq_lm == 2) {
        seen->lm = 1;
    }
    build_jsn_log(NULL, r, ctx, mcf, KWAF_STATE_ZEQ);
    seen->lm = lm;
    if (seen != ctx) {
        seen->zeq_zones = zones;
    }
}

void af_events(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const char *reason, const char *tag)
{
    set_reason(mcf, ctx, r, reason, KWAF_REASON_MAX, tag);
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
        if (ctx->av_hits[i]) {
            build_jsn_log(ctx->av_hits[i], r, ctx, mcf, KWAF_STATE_AV);
        }
    }
}

// The extended rules a request matched, as the event writers see them,
// with the word that exempts a rule from the counter; f(view, exempt).
template <typename F>
bool each_erl_hit(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, F f)
{
    if (mcf->erl_rules == NULL || ctx->erl_hit_idx == NULL
        || mcf->erl_rules->size < 6 * sizeof(int64_t))
    {
        return false;
    }
    auto *idx = static_cast<int64_t *>(ctx->erl_hit_idx->elts);
    auto *base = static_cast<u_char *>(mcf->erl_rules->elts);
    size_t size = mcf->erl_rules->size;
    bool any = false;
    for (ngx_uint_t i = 0; i < ctx->erl_hit_idx->nelts; i++) {
        if (idx[i] < 0 || (ngx_uint_t) idx[i] >= mcf->erl_rules->nelts) {
            continue;
        }
        any = true;
        auto *w = reinterpret_cast<int64_t *>(base + (size_t) idx[i] * size);
        f(reinterpret_cast<kwaf_erl_event_view_t *>(w), w[5] != 0);
    }
    return any;
}

// every matched extended rule is exempt from the counter
bool erl_exempt(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx)
{
    bool all = true;
    bool any = each_erl_hit(mcf, ctx, [&](kwaf_erl_event_view_t *, bool exempt) {
        all = all && exempt;
    });
    return any && all;
}

void erl_events(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    each_erl_hit(mcf, ctx, [&](kwaf_erl_event_view_t *view, bool) {
        if (!view->lm && !ctx->lm && view->event) {
            build_jsn_log_erl(view, r, ctx, mcf, KWAF_STATE_ERL);
        }
    });
}

void add(kwaf_verdict_t *v, uint8_t report)
{
    if (v->reports < KWAF_VERDICT_REPORTS) {
        v->report[v->reports++] = report;
    }
}

// The request note: the note form of the request, published to "kwaf" with
// its status code when the request ends. ERROR only when the note's block or
// its cleanup cannot be had.
ngx_int_t request_note(kwaf_main_conf_t *mcf, ngx_http_request_t *r)
{
    if (!kwaf_note_wanted(mcf, r)) {
        return NGX_OK;
    }
    // written once, where it stays until the request ends
    ngx_str_t out = { 0, NULL };
    ngx_int_t rc = kwaf_serial_data_in(r, mcf, &out, 1, sizeof(generic_type) - 1, generic_type,
                                       NULL, r->pool, KWAF_NOTE_STATUS_ROOM);
    if (rc != NGX_OK) {
        return rc == NGX_ERROR ? NGX_ERROR : NGX_OK;
    }

    ngx_http_cleanup_t *cln = ngx_http_cleanup_add(r, sizeof(kwaf_request_note_t));
    if (cln == NULL) {
        alloc_failed(mcf, r, sizeof(kwaf_request_note_t), "rp161");
        return NGX_ERROR;
    }
    auto *note = static_cast<kwaf_request_note_t *>(cln->data);
    note->r = r;
    note->mcf = mcf;
    note->len = out.len;
    note->text = out.data;
    cln->handler = kwaf_request_logger_cleanup;
    return NGX_OK;
}

}  // namespace

extern "C" {

// How the verdict differs by transport, and nowhere else. Columns: limit
// again, request log, RFC event, captcha, IP-blacklist event, request logger,
// note on a learning-mode block, rule events grouped, NOAPI in total nodes,
// zeq needs its host, zeq event marks learning mode; the zeq reason's size
// and allocation tags (block, pass).
const kwaf_transport_t kwaf_transports[KWAF_TRANSPORTS] = {
    { "http", 1, 1, 1, 1, 1, 1, 0, 0, 1, 1, 1, KWAF_REASON_MAX, "rp114", "rp114" },
    { "ws",   0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 16, "wsnp15", "wsnp16" },
    { "grpc", 1, 0, 0, 0, 0, 0, 1, 1, 0, 1, 0, 16, "gnp15", "gnp15" },
};

bool kwaf_note_wanted(kwaf_main_conf_t *mcf, ngx_http_request_t *r)
{
    // the broker setting first: the suspension flag is read under the
    // shared zone's lock
    return mcf->rmq_settings != NULL && !kwaf_host_listed(mcf->protected_hosts, r)
           && !kwaf_publication_suspended();
}

kwaf_verdict_t kwaf_verdict_decide(const kwaf_transport_t *t, kwaf_main_conf_t *mcf,
    kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    kwaf_verdict_t v;
    ngx_memzero(&v, sizeof(v));

    // the rate limit again: a ban since the first look is a verdict too
    // (the handler answers whether a zone applies; the ban is the state)
    if (t->limit_again && ctx->state != KWAF_STATE_IP_BL) {
        (void) ngx_http_waf_limit_req_handler(mcf, ctx, r);
    }

    // analyzer failures and body errors are reported first, as they stand
    if (ctx->state == KWAF_STATE_ANALYZER_FAIL || ctx->state == KWAF_STATE_BODY_ERROR) {
        v.failure_event = (ngx_uint_t) ctx->state;
        if (ctx->lm) {
            ctx->lm_state = ctx->state;
            ctx->state = KWAF_STATE_PASS;
        }
        v.request_log = t->request_log && !ctx->no_request_log;
    } else if (t->rfc_event && ctx->rfc_off == 0 && ctx->rfc_violation == 1
               && (ctx->lm == 1 || ctx->rfc_lm == 1))
    {
        v.rfc_event = 1;
    }

    // learning mode turns score and rule blocks into reports
    if (ctx->lm) {
        if (ctx->state == KWAF_STATE_SCORE) {
            ctx->state = KWAF_STATE_PASS;
            ctx->unblocked = 1;
        } else if (ctx->state == KWAF_STATE_RULE) {
            ctx->state = KWAF_STATE_PASS;
        }
    } else if (ctx->state == KWAF_STATE_SCORE && ctx->score_lm) {
        ctx->state = KWAF_STATE_PASS;
        ctx->unblocked = 1;
    }

    int64_t s = ctx->state, s2 = ctx->lm_state;
    bool lm = ctx->lm != 0;
    bool zeq2 = ctx->zeq_lm == 2, af2 = ctx->af_lm == 2;
    bool analyzer_lm = zeq2 || af2;

    if (s != KWAF_STATE_PASS) {
        v.block = 1;
        v.block_type = s;
        v.note = !lm ? s == KWAF_STATE_SCORE
                     : t->note_on_lm_block && s2 == KWAF_STATE_PASS && !zeq2;
        if (t->captcha && (s == KWAF_STATE_BRUTEFORCE || s == KWAF_STATE_FLOOD
                           || s == KWAF_STATE_DDOS)
            && kwaf_host_listed(mcf->captcha_hosts, r))
        {
            v.captcha = 1;
            v.note = 0;
            return v;
        }
        switch (s) {
        case KWAF_STATE_SCORE:
            add(&v, KWAF_REPORT_SCORE);
            v.count = 1;
            break;
        case KWAF_STATE_RULE:
            add(&v, KWAF_REPORT_RULE_BLOCK);
            v.count = ctx->rule_blocks != ctx->noban_blocks;
            break;
        case KWAF_STATE_ZEQ:
            v.count = 1;
            break;
        case KWAF_STATE_AV:
        case KWAF_STATE_API_FW:
            v.count = 1;
            break;
        case KWAF_STATE_ERL:
            v.count = !erl_exempt(mcf, ctx);
            break;
        default:
            break;
        }
        if (s == KWAF_STATE_ZEQ || zeq2) {
            add(&v, KWAF_REPORT_ZEQ_BLOCK);
        }
        if (s == KWAF_STATE_AV) {
            add(&v, KWAF_REPORT_AV);
        }
        if (s == KWAF_STATE_API_FW || af2) {
            add(&v, KWAF_REPORT_AF_BLOCK);
        }
        if (s == KWAF_STATE_ERL) {
            add(&v, KWAF_REPORT_ERL);
        }
        if (s == KWAF_STATE_IP_BL && t->ip_bl_event && ctx->ip_blacklisted == 2) {
            add(&v, KWAF_REPORT_IP_BL);
        }
        return v;
    }

    v.block_type = KWAF_STATE_PASS;
    v.note = lm ? (s2 == KWAF_STATE_SCORE
                   || (s2 == KWAF_STATE_PASS && (ctx->unblocked || !analyzer_lm)))
                : (!analyzer_lm || (s2 == KWAF_STATE_PASS && ctx->unblocked));

    bool reports = lm || ctx->score_lm;
    bool for_zeq = ctx->zeq_send && !ctx->zeq_skip && mcf->zeq_addr
                   && (!t->zeq_needs_host || ctx->zeq_host == 1);
    if (s2 == KWAF_STATE_ZEQ || zeq2) {
        add(&v, KWAF_REPORT_ZEQ_PASS);
    }
    if (s2 == KWAF_STATE_API_FW || af2) {
        add(&v, KWAF_REPORT_AF_PASS);
    }
    if (s2 == KWAF_STATE_SCORE && reports) {
        add(&v, KWAF_REPORT_SCORE);
    }
    if (s2 == KWAF_STATE_RULE && reports && !for_zeq) {
        add(&v, KWAF_REPORT_RULE_LM);
    }
    if (s2 == KWAF_STATE_AV && (lm || ctx->av_lm)) {
        add(&v, KWAF_REPORT_AV);
    }
    if (t->request_logger && ctx->logger_mode == 1) {
        add(&v, KWAF_REPORT_LOGGER);
    } else if (t->request_logger && ctx->logger_mode == 3) {
        v.logger_end = 1;
    }
    return v;
}

void kwaf_verdict_report(const kwaf_transport_t *t, const kwaf_verdict_t *v,
    kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    if (v->failure_event) {
        build_jsn_log(NULL, r, ctx, mcf, v->failure_event);
        if (v->request_log) {
            kwaf_log_request(mcf, r);
        }
    }
    if (v->rfc_event) {
        build_jsn_log(NULL, r, ctx, mcf, KWAF_STATE_BODY_ERROR);
    }

    for (uint8_t i = 0; i < v->reports; i++) {
        switch (v->report[i]) {
        case KWAF_REPORT_SCORE:
            print_trees(mcf, ctx, r, mcf->total_block_score);
            score_events(mcf, ctx, r);
            break;
        case KWAF_REPORT_RULE_BLOCK:
        case KWAF_REPORT_RULE_LM:
            print_trees(mcf, ctx, r, mcf->rule_block_score);
            rule_events(t, mcf, ctx, r, v->report[i] == KWAF_REPORT_RULE_BLOCK);
            break;
        case KWAF_REPORT_ZEQ_BLOCK:
            zeq_event(t, mcf, ctx, r, t->zeq_tag_block);
            break;
        case KWAF_REPORT_ZEQ_PASS:
            zeq_event(t, mcf, ctx, r, t->zeq_tag_pass);
            break;
        case KWAF_REPORT_AV:
            av_events(mcf, ctx, r);
            break;
        case KWAF_REPORT_AF_BLOCK:
            af_events(mcf, ctx, r, "Kestrova API Firewall", "rp172");
            break;
        case KWAF_REPORT_AF_PASS:
            af_events(mcf, ctx, r, "Kestrova AI OpenAPI", "rp175");
            break;
        case KWAF_REPORT_ERL:
            erl_events(mcf, ctx, r);
            break;
        case KWAF_REPORT_IP_BL:
            build_jsn_log(NULL, r, ctx, mcf, KWAF_STATE_IP_BL);
            break;
        case KWAF_REPORT_LOGGER:
            ctx->request_type = KWAF_REQ_LOGGER;
            set_reason(mcf, ctx, r, "Request logger", KWAF_REASON_MAX, "rp299");
            build_jsn_log(NULL, r, ctx, mcf, KWAF_STATE_PASS);
            break;
        default:
            break;
        }
    }

    if (v->count) {
        ngx_http_waf_limit_counter_increment(mcf, ctx, r);
    }
}

// Step 10 of the request driver: the decision, applied to an HTTP request.
ngx_int_t kwaf_step_verdict(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r)
{
    kwaf_verdict_t v = kwaf_verdict_decide(&kwaf_transports[KWAF_TRANSPORT_HTTP], mcf, ctx, r);
    if (ctx->av_parts) {
        ngx_array_destroy(ctx->av_parts);
        ctx->av_parts = NULL;
    }

    if (v.captcha) {
        if (v.failure_event || v.rfc_event) {
            kwaf_verdict_report(&kwaf_transports[KWAF_TRANSPORT_HTTP], &v, mcf, ctx, r);
        }
        return kwaf_captcha_redirect(mcf, ctx, r);
    }
    // the note is published when the request ends, with its status
    if (v.note && request_note(mcf, r) != NGX_OK) {
        return NGX_ERROR;
    }
    kwaf_verdict_report(&kwaf_transports[KWAF_TRANSPORT_HTTP], &v, mcf, ctx, r);

    if (v.logger_end) {
        ngx_http_cleanup_t *cln = ngx_http_cleanup_add(r, 0);
        if (cln == NULL) {
            alloc_failed(mcf, r, sizeof(ngx_http_cleanup_t), "rp325");
            return NGX_ERROR;
        }
        cln->handler = kwaf_request_logger_event_cleanup;
        cln->data = r;
    }

    ctx->finished = 1;
    if (v.block) {
        flush_var(r, mcf->final_var_block);
    }
    flush_var(r, mcf->final_var);
    return v.block ? NGX_HTTP_FORBIDDEN : NGX_DECLINED;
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
    u_char *end = note->text + note->len + KWAF_NOTE_STATUS_ROOM - 1;
    u_char *p = ngx_snprintf(note->text + len, end - (note->text + len),
                             ",\"status_code\":\"%d\"}", (int) r->headers_out.status);
    ngx_str_t msg = { (size_t) (p - note->text), note->text };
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
    set_reason(mcf, ctx, r, "Request logger", KWAF_REASON_MAX, "rp326");
    build_jsn_log(NULL, r, ctx, mcf, KWAF_STATE_PASS);
}

}  // extern "C"
