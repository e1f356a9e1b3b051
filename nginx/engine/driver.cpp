// The request driver: one re-entrant entry point that runs the inspection
// steps 0 to 10 of a request, keeping its step in the request context and
// returning to nginx whenever it has to wait.
#include "kwaf_engine.h"
#include "rules_util.h"
#include "driver_util.h"

#include <initializer_list>

namespace {

using kwaf_driver_util::flush_var;
using kwaf_driver_util::print_trees;

void alloc_failed(kwaf_main_conf_t *mcf, ngx_http_request_t *r, size_t size,
    const char *site)
{
    kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR, r->connection->log, size, site);
}

// copy of s into the tracked pool; length 0 after an allocation failure
void copy_or_empty(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const ngx_str_t *s, ngx_str_t *out, const char *site)
{
    u_char err = 0;
    ngx_str_null(out);
    auto *d = static_cast<u_char *>(kwaf_palloc(s->len + 1, &err, &ctx->pool));
    if (d == nullptr) {
        alloc_failed(mcf, r, s->len + 1, site);
        return;
    }
    if (s->len) {
        ngx_memcpy(d, s->data, s->len);
    }
    d[s->len] = '\0';
    out->data = d;
    out->len = s->len;
}

// decoded copy of s (at most KWAF_DECODE_PASSES passes)
void decode_copy(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const ngx_str_t *s, ngx_str_t *out, const char *site)
{
    ngx_str_t copy;
    copy_or_empty(mcf, ctx, r, s, &copy, site);
    if (copy.data == nullptr) {
        ngx_str_null(out);
        return;
    }
    kwaf_decode_passes(&copy, out, &ctx->pool, true);
}

// The decoded text of a request's raw copy (as decode_copy makes it from
// src). When nothing decodes and the cleaning would leave the text as it
// is, nothing ever writes to it: the raw copy itself is the decoded text
// then, no block of its own. (The analyzer's exchange turns line breaks in
// the raw copy into blanks, in place; the cleaning changes line breaks, so
// a text with one always has a block of its own.) True when the text is
// the raw copy and has nothing to decode or clean.
bool decoded_of(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const ngx_str_t *src, ngx_str_t *raw, ngx_str_t *out, const char *site)
{
    if (raw->data == nullptr) {
        decode_copy(mcf, ctx, r, src, out, site);
        return false;
    }
    // one pass tells most texts apart
    if (kwaf_text_plain(raw->data, raw->len)) {
        *out = *raw;
        return true;
    }
    ngx_int_t rc = kwaf_decode_passes(raw, out, &ctx->pool, false);
    if (out->data != raw->data) {
        return false;                   // decoded: a block of its own
    }
    if (rc == 0 && !kwaf_clean_needed(raw->data, raw->len)) {
        return true;
    }
    copy_or_empty(mcf, ctx, r, raw, out, site);
    return false;
}

// The text a zone's rules see (cleaned in place when they are tried): the
// decoded text itself when that cleaning would leave it as it is (nothing
// writes to it then), else a copy of its own. `plain`: the decoded text is
// known to need no cleaning.
void rule_text(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const ngx_str_t *decoded, bool plain, ngx_str_t *out, const char *site)
{
    if (decoded->data != nullptr && decoded->data[decoded->len] == '\0'
        && (plain || !kwaf_clean_needed(decoded->data, decoded->len)))
    {
        *out = *decoded;
        return;
    }
    copy_or_empty(mcf, ctx, r, decoded, out, site);
}

// The country lookup of the first entries: NGX_AGAIN while the host's
// exchange is pending, else NGX_OK.
ngx_int_t country_lookup(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    if (ctx->geo_exempt) {
        ngx_str_null(&ctx->country);
        return NGX_OK;
    }
    bool skip = kwaf_host_listed(mcf->geo_skip_hosts, r);

    if (ctx->geo_req == nullptr) {
        ngx_int_t rc = get_kwaf_request_country(mcf, r, ctx);
        if ((rc != 0 || ctx->country.len == 0) && !skip) {
            ngx_zeq_send_geoip_request(mcf, r);
        }
    }
    kwaf_host_exchange_t *x = ctx->geo_req;
    if (x == nullptr) {
        return NGX_OK;
    }
    if (ctx->geo_pending) {
        return NGX_AGAIN;
    }
    if (x->state == 1) {
        x->state = 2;
        if (ctx->country.len != 2) {
            kwaf_log_error("error", "geo", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: unable to determine the CountryCode for the IP "
                           "address %V request %V", &r->connection->addr_text, &ctx->request_id);
        }
        if (x->connection) {
            ngx_close_connection(x->connection);
            x->connection = nullptr;
        }
        ctx->geo_done = 1;
    }
    return NGX_OK;
}

// the preparation of the first entry; NGX_DECLINED when an allow rule
// lets the request pass
ngx_int_t prepare(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    request_checks2(mcf, ctx, r);

    copy_or_empty(mcf, ctx, r, &r->uri, &ctx->uri_raw, "rp65");
    bool plain = decoded_of(mcf, ctx, r, &r->uri, &ctx->uri_raw, &ctx->url_decoded, "rp110");
    if (ctx->url_decoded.data != ctx->uri_raw.data) {
        remove_non_printable(r, &ctx->url_decoded, 0);
    }
    rule_text(mcf, ctx, r, &ctx->url_decoded, plain, &ctx->uri_copy, "rp311");

    copy_or_empty(mcf, ctx, r, &r->args, &ctx->args_raw, "rp66");
    plain = decoded_of(mcf, ctx, r, &r->args, &ctx->args_raw, &ctx->args_decoded, "rp66");
    rule_text(mcf, ctx, r, &ctx->args_decoded, plain, &ctx->args_copy, "rp312");

    extract_api_headers(ctx, r);
    if (mcf->erl_rules && check_perma_rules(r, mcf, 1, 1) >= 0) {
        ctx->allowed = 1;
        return NGX_DECLINED;
    }
    if (ctx->body_skip_binary == 1 && ctx->ct_text == 1) {
        ctx->body_skip_binary = 0;
    }
    extract_api_body(mcf, ctx, r);
    if (mcf->erl_rules && check_perma_rules(r, mcf, 0, 1) >= 0) {
        ctx->allowed = 1;
        return NGX_DECLINED;
    }
    return NGX_OK;
}

// Fresh hit arrays for the next zone. An array of the request's pool that
// nothing was put in yet is as good as a fresh one and is kept.
ngx_int_t renew_arrays(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const char *a, const char *b, const char *c, const char *d)
{
    const char *const tags[4] = { a, b, c, d };
    bool fresh = true;
    for (ngx_array_t *h : { ctx->hit_list, ctx->hits_b64, ctx->hits_u16, ctx->hits_aux }) {
        fresh = fresh && h != nullptr && h->nelts == 0 && h->pool == r->pool
                && h->size == sizeof(kwaf_match_t);
    }
    return fresh ? NGX_OK : kwaf_create_hit_arrays(mcf, ctx, r, tags, false);
}

// nginx's monotonic milliseconds (as ngx_current_msec after a time update),
// read without refreshing nginx's cached time and date strings
ngx_msec_t now_msec()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (ngx_msec_t) ts.tv_sec * 1000 + (ngx_msec_t) (ts.tv_nsec / 1000000);
}

// the bot check runs for configured bot checks, not for crawlers, and not
// after a verdict it could not change
bool botgate_applies(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx)
{
    if (mcf->botgate_on == nullptr || ctx->crawler) {
        return false;
    }
    switch (ctx->state) {
    case KWAF_STATE_RULE:
    case KWAF_STATE_AV:
    case KWAF_STATE_ANALYZER_FAIL:
    case KWAF_STATE_BANNED:
    case KWAF_STATE_BRUTEFORCE:
    case KWAF_STATE_FLOOD:
    case KWAF_STATE_DDOS:
    case KWAF_STATE_BODY_ERROR:
    case KWAF_STATE_IP_BL:
    case KWAF_STATE_ERL:
        return false;
    default:
        return true;
    }
}

// runs the steps from ctx->step on; every step falls through to the next
ngx_int_t run_steps(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    ngx_int_t rc;

    for (;;) {
        switch (ctx->step) {
        case 0:
            // its answer only says whether a zone applies; a ban is the
            // state it sets, which every later step reads
            (void) ngx_http_waf_limit_req_handler(mcf, ctx, r);
            if (ctx->crawler) {
                ctx->verified_bot = 1;
            } else {
                check_bot(mcf, ctx, r);
            }
            if (!ctx->allowed && !ctx->lm && ctx->ip_blacklisted) {
                ctx->state = KWAF_STATE_IP_BL;
                kwaf_log_error("info", "autoban", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                               "Kestrova WAF: request %V blocked (IP in BL)", &ctx->request_id);
            }
            break;

        case 1:
            ctx->sig_start = now_msec();
            if (mcf->erl_rules && ctx->state == 0) {
                rc = kwaf_step_extended_rules(mcf, ctx, r);
                if (rc != NGX_OK) {
                    return rc;
                }
            }
            if (ctx->state == 0 && ctx->lm_state == 0 && mcf->skip_signatures_on == 1
                && ctx->no_body == 1)
            {
                ctx->step = 10;
                return NGX_DECLINED;
            }
            break;

        case 2:
            if (!is_unset_rule(ctx, mcf->unset_rules, KWAF_ZONE_URL, r)) {
                url_parse(mcf, ctx, r);
            }
            break;

        case 3:
            if (renew_arrays(mcf, ctx, r, "rp84", "rp236", "rp237", "rp243") != NGX_OK) {
                return NGX_ERROR;
            }
            if (!is_unset_rule(ctx, mcf->unset_rules, KWAF_ZONE_ARGS, r)) {
                args_parse(mcf, ctx, r);
            }
            break;

        case 4:
            if (renew_arrays(mcf, ctx, r, "rp85", "rp238", "rp239", "rp244") != NGX_OK) {
                return NGX_ERROR;
            }
            if (!is_unset_rule(ctx, mcf->unset_rules, KWAF_ZONE_HEADERS, r)) {
                headers_parse(mcf, ctx, r);
            }
            break;

        case 5:
            if (renew_arrays(mcf, ctx, r, "rp86", "rp240", "rp241", "rp245") != NGX_OK) {
                return NGX_ERROR;
            }
            if (!is_unset_rule(ctx, mcf->unset_rules, KWAF_ZONE_BODY, r)) {
                body_parse(mcf, ctx, r);
            }
            ctx->sig_end = now_msec();
            kwaf_log_signature_time(mcf, ctx, r);
            break;

        case 6:
            if (botgate_applies(mcf, ctx)) {
                rc = kwaf_step_botgate(mcf, ctx, r);
                if (rc != NGX_OK) {
                    return rc;
                }
            }
            break;

        case 7:
            rc = kwaf_step_av(mcf, ctx, r);
            if (rc != NGX_OK) {
                return rc;
            }
            break;

        case 8:
            rc = kwaf_step_analyzers(mcf, ctx, r);
            if (rc != NGX_OK) {
                return rc;
            }
            break;

        case 9:
            rc = kwaf_step_replies(mcf, ctx, r);
            if (rc != NGX_OK) {
                return rc;
            }
            break;

        case 10:
            return kwaf_step_verdict(mcf, ctx, r);

        default:
            ctx->finished = 1;
            flush_var(r, mcf->final_var);
            return NGX_DECLINED;
        }
        ctx->step++;
    }
}

}  // namespace

extern "C" {

void kwaf_request_id(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    ngx_str_null(&ctx->request_id);
    if (mcf->request_id_var < 0) {
        return;
    }
    ngx_http_variable_value_t *v =
        ngx_http_get_indexed_variable(r, (ngx_uint_t) mcf->request_id_var);
    if (v && !v->not_found && v->valid) {
        ctx->request_id.len = v->len;
        ctx->request_id.data = v->data;
    }
}

void kwaf_log_signature_time(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r)
{
    ngx_msec_t spent = ctx->sig_end - ctx->sig_start;
    if (spent > KWAF_SIG_SLOW_MS) {
        kwaf_log_error("info", "signature", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: long request processing using signature "
                       "analysis: %d ms", (int) spent);
    }
}

void kwaf_rearm_request_timer(ngx_event_t *ev, ngx_msec_t ms)
{
    if (ev->timer_set) {
        ngx_msec_int_t diff = (ngx_msec_int_t) (ngx_current_msec + ms - ev->timer.key);
        if (ngx_abs(diff) < 300) {
            return;
        }
        ngx_del_timer(ev);
    }
    ngx_add_timer(ev, ms);
}

ngx_int_t kwaf_request_wait(ngx_http_request_t *r)
{
    r->read_event_handler = ngx_http_test_reading;
    r->write_event_handler = ngx_http_kwaf_req_delay;
    r->connection->write->delayed = 1;
    return NGX_AGAIN;
}

void kwaf_request_resume(ngx_http_request_t *r)
{
    ngx_event_t *wev = r->connection->write;
    wev->delayed = 0;
    if (wev->timer_set) {
        kwaf_log_error("debug", "misc", kwaf_get_mcf(r), 0, NGX_LOG_INFO, r->connection->log, 0,
                       "Kestrova WAF: a delay timer deleted");
        ngx_del_timer(wev);
    }
    r->read_event_handler = ngx_http_block_reading;
    r->write_event_handler = ngx_http_core_run_phases;
}

void ngx_http_kwaf_req_delay(ngx_http_request_t *r)
{
    ngx_event_t *wev = r->connection->write;
    if (kwaf_get_ctx(r) != nullptr) {
        wev->timedout = 0;
        ngx_http_core_run_phases(r);
        return;
    }
    kwaf_log_error("error", "nginx", kwaf_get_mcf(nullptr), 0, NGX_LOG_ERR, r->connection->log, 0,
                   "Kestrova WAF: ngx_http_kwaf_req_delay() delayed = 1");
    ngx_http_finalize_request(r, NGX_HTTP_INTERNAL_SERVER_ERROR);
}

void request_checks1(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    check_ip(mcf, ctx, r);

    if (kwaf_host_listed(mcf->lm_hosts, r)) {
        ctx->lm = 1;
    }
    ctx->body_skip_put = kwaf_host_listed(mcf->body_skip_put_hosts, r) && (r->method & NGX_HTTP_PUT);
    ctx->body_skip_post = kwaf_host_listed(mcf->body_skip_post_hosts, r) && (r->method & NGX_HTTP_POST);
    ctx->body_skip = kwaf_url_listed(mcf->body_skip_list, r);

    ngx_table_elt_t *ct = r->headers_in.content_type;
    if (ct) {
        ctx->ct_binary = check_bin_exclude_content_type(ct->value.len, ct->value.data);
        ctx->body_skip_binary = (!ctx->body_skip && ctx->ct_binary == 1)
                                ? kwaf_url_listed(mcf->body_skip_binary_list, r) : 0;
    } else {
        ctx->ct_missing = 1;
        ctx->body_skip_binary = 0;
    }

    ctx->zeq_lm = kwaf_host_listed(mcf->zeq_lm_hosts, r) || kwaf_url_listed(mcf->zeq_lm_urls, r);
    ctx->zeq_host = mcf->zeq_hosts ? kwaf_host_listed(mcf->zeq_hosts, r) : 1;
    ctx->rfc_lm = kwaf_url_listed(mcf->rfc_lm_urls, r);
    ctx->rfc_off = kwaf_url_listed(mcf->rfc_off_urls, r);
    if (mcf->zeq_score == 0 && ctx->zeq_host == 1) {
        ctx->zeq_send = 1;
    }
    if (mcf->lm_all) {
        ctx->lm = 1;
    }
    if (mcf->bypass_all) {
        ctx->allowed = 1;
    }
    if (ctx->af_lm == 0) {
        ctx->af_lm = kwaf_url_listed(mcf->af_lm_urls, r);
    }
    if (ctx->af_skip == 0) {
        ctx->af_skip = kwaf_url_listed(mcf->af_skip_urls, r);
    }
    ctx->af_on = 0;
    if (!ctx->af_skip && mcf->openapi_list) {
        ngx_str_t path;
        if (af_encode(r, &r->uri, &path) == 0) {
            uint64_t on = 0;
            check_openapi_match(&path, mcf->openapi_list, &on, r, &ctx->af_schema_key);
            ctx->af_on = (int64_t) on;
        }
    }
    ctx->b64_off = 0;
    if (mcf->b64_list) {
        check_b64_dd_host_url_n(mcf->b64_list, ctx, r);
    }
    if (ctx->av_skip == 0) {
        ctx->av_skip = kwaf_url_listed(mcf->av_skip_urls, r);
    }
    if (ctx->av_lm == 0) {
        ctx->av_lm = kwaf_url_listed(mcf->av_lm_urls, r);
    }
}

void request_checks2(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    ctx->bt_malicious = kwaf_host_listed(mcf->bt_malicious_hosts, r);
    ctx->bt_bruteforce = kwaf_host_listed(mcf->bt_bf_flood_hosts, r);
    ctx->bt_flood = ctx->bt_bruteforce;
    ctx->bt_ddos = kwaf_host_listed(mcf->bt_ddos_hosts, r);
}

ngx_int_t ngx_http_request_parse(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r)
{
    if (mcf == nullptr || ctx == nullptr || r == nullptr) {
        return NGX_ERROR;
    }
    kwaf_request_id(mcf, ctx, r);

    if (ctx->step == 0 && !ctx->pending && !ctx->geo_pending) {
        if (mcf->captcha_hosts) {
            ngx_str_t body = { 0, nullptr };
            if (extract_unban_header_and_body(mcf, ctx, r, &body) == 0 && ctx->unban_req == 1
                && body.len)
            {
                ctx->own_reply = 1;
                return process_unban_body(mcf, r, &body);
            }
        }
        static const char *const tags[4] = { "rp83", "rp128", "rp224", "rp242" };
        if (kwaf_create_hit_arrays(mcf, ctx, r, tags, true) != NGX_OK) {
            return NGX_ERROR;
        }
        request_checks1(mcf, ctx, r);
    }

    if (ctx->allowed) {
        return NGX_DECLINED;
    }

    if (ctx->step == 0 && mcf->country == 1) {
        if (country_lookup(mcf, ctx, r) == NGX_AGAIN) {
            return kwaf_request_wait(r);
        }
    }

    if (ctx->step == 0 && !ctx->pending && !ctx->geo_pending) {
        if (prepare(mcf, ctx, r) == NGX_DECLINED) {
            return NGX_DECLINED;
        }
    }

    return run_steps(mcf, ctx, r);
}

}  // extern "C"
