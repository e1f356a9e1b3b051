// Steps 7 to 9 of the request driver: anti-virus sends, the zeq and API
// firewall sends, and collecting their replies with resends. A wait is
// always the request's write timer plus the exchanges' own events; the
// worker never sleeps.
#include "ext_internal.h"
#include "rules_util.h"
#include "kwaf_event.h"

#include <algorithm>

using namespace kwaf_ext;

// Handles an overflowing zeq reply in lane_step.
void kwaf_zeq_incorrect(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r);

namespace {

bool state_in(int64_t s, std::initializer_list<int64_t> set)
{
    return std::find(set.begin(), set.end(), s) != set.end();
}

bool shutting_down()
{
    // nginx sets these globals when the worker is exiting or terminating; lane_step then stops
    // retrying.
    return ngx_exiting || ngx_terminate;
}

// One analyzer's exchange as the driver sees it.
struct lane_t {
    // Analyzer name used in log messages.
    const char          *display;
    // Address of the context's connection pointer, so release can clear it.
    kwaf_ext_conn_t    **slot;
    int64_t             *pending;
    int64_t             *attempts;
    // 1 while the lane still wants an answer; the reply parsers clear it for a verdict and leave
    // it at 1 to ask for a resend.
    int64_t             *sending;
    // Selects the zeq sender and parser instead of the API-firewall ones.
    bool                 zeq;
    // Reason recorded when the attempts run out.
    const char          *give_up_reason;
};

// Closes the exchange and clears the context's pointer, which settles the lane.
void release(ngx_http_request_t *r, lane_t &l)
{
    kwaf_close_ext_connection(r, *l.slot, 0);
    *l.slot = nullptr;
}

// The serialized request is freed once the send call returns, whatever its result.
ngx_int_t send_zeq(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    ngx_str_t out;
    u_char type[] = "generic";
    if (kwaf_serial_data(r, mcf, &out, 0, 7, type, nullptr) != 0) {
        return NGX_DECLINED;
    }
    ngx_int_t rc = kwaf_uni_zeq_send(r, ctx, nullptr, &out, KWAF_REQ_GENERIC,
                                     kwaf_process_generic_zeq_read);
    pool_free(ctx, out.data);
    return rc;
}

ngx_int_t send_af(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    ngx_str_t out;
    if (kwaf_serial_openapi_data(r, mcf, &out) != 0) {
        return NGX_DECLINED;
    }
    ngx_int_t rc = kwaf_uni_af_send(r, ctx, &out, KWAF_REQ_GENERIC);
    pool_free(ctx, out.data);
    return rc;
}

// 1: the lane waits (wait_ms lowered to its next deadline), 0: settled,
// NGX_ERROR: allocation failure of a reason text
ngx_int_t lane_step(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    lane_t &l, ngx_msec_t *wait_ms)
{
    // With no exchange record, the lane has nothing left to do.
    kwaf_ext_conn_t *rec = *l.slot;
    if (rec == nullptr) {
        return 0;
    }
    // A counted record is treated as still in flight.
    if (rec->counted) {
        return 1;                                  // in flight
    }

    bool fresh = true;                             // an outcome not yet looked at
    if (rec->resend_at && shutting_down()) {
        rec->resend_at = 0;                        // no retry while nginx goes down
        fresh = false;
    } else if (rec->resend_at) {
        ngx_msec_t now = now_ms();
        // The signed difference keeps the comparison right when the millisecond clock wraps; until
        // the resend is due, wait_ms drops to the time left.
        if ((ngx_msec_int_t) (rec->resend_at - now) > 0) {
            *wait_ms = std::min(*wait_ms, rec->resend_at - now);
            return 1;
        }
        rec->resend_at = 0;
        // A request that has already failed is not resent.
        if (ctx->state == KWAF_STATE_ANALYZER_FAIL) {
            release(r, l);
            return 0;
        }
        (*l.attempts)++;
        *l.sending = 1;
        // a send that fails before connecting counts as a failed attempt
        rec->outcome = KWAF_EXT_SEND_FAILED;
        // NGX_OK means the new exchange is under way; the step looks again after at most
        // KWAF_RESEND_WAIT_MS.
        ngx_int_t rc = l.zeq ? send_zeq(mcf, ctx, r) : send_af(mcf, ctx, r);
        if (rc == NGX_OK) {
            *wait_ms = std::min<ngx_msec_t>(*wait_ms, KWAF_RESEND_WAIT_MS);
            return 1;
        }
        // The sender may have cleared the slot, so the record is read again.
        rec = *l.slot;
        if (rec == nullptr) {
            return 0;                              // refused or failed: settled by the sender
        }
        // a connect that failed at once is one more used attempt
    }

    // A cancelled resend skips the outcome handling and goes straight to the final decision below.
    switch (fresh ? rec->outcome : KWAF_EXT_RUNNING) {
    case KWAF_EXT_REPLY:
        if (l.zeq) {
            zeq_parse_re(r, ctx, rec->recv_buf, &rec->request_id, nullptr);
        } else {
            af_parse_re(r, ctx, rec->recv_buf, &rec->request_id);
        }
        break;
    case KWAF_EXT_OVERFLOW:
        // more than the buffer holds: an unusable reply
        if (l.zeq) {
            kwaf_zeq_incorrect(mcf, ctx, r);
        } else {
            // An empty buffer sends af_parse_re down its empty-reply path, which counts as an
            // incorrect response.
            ngx_buf_t empty;
            ngx_memzero(&empty, sizeof(empty));
            af_parse_re(r, ctx, &empty, &rec->request_id);
        }
        break;
    case KWAF_EXT_TIMEOUT:
        *l.sending = 0;                            // the reply timer has decided (state 5)
        break;
    default:                                       // connect or send failed
        break;
    }

    // The lane gives up when a resend is still wanted and either the attempts have reached
    // zeq_max_send_count or nginx is shutting down; only then is a connect error logged.
    bool final = *l.sending == 1 && (*l.attempts >= zeq_max_send_count || shutting_down());
    if (final && rec->connect_errno) {
        log_connect_error(mcf, r->connection->log, l.display, &ctx->request_id,
                          rec->connect_errno);
    }
    // Otherwise it tries again: the connection is closed but the record kept, with resend_at set
    // to now plus the reconnect wait after a failed connect, or the resend wait after anything
    // else.
    if (*l.sending == 1 && !final) {
        if (ctx->state != KWAF_STATE_ANALYZER_FAIL) {
            ngx_msec_t ms = rec->outcome == KWAF_EXT_CONNECT_FAILED ? KWAF_RECONNECT_WAIT_MS
                                                                    : KWAF_RESEND_WAIT_MS;
            kwaf_close_ext_connection(r, rec, 0);
            rec->resend_at = now_ms() + ms;
            // 0 means no resend is pending, so a deadline that wraps to exactly 0 is moved to 1.
            if (rec->resend_at == 0) {
                rec->resend_at = 1;
            }
            *wait_ms = std::min(*wait_ms, ms);
            return 1;
        }
        // A request that has already failed is released instead of retried.
        release(r, l);
        return 0;
    }
    // At the limit the request fails with the lane's give-up reason; if that reason cannot be
    // stored, the caller gets NGX_ERROR.
    if (*l.sending == 1) {
        if (ctx->state != KWAF_STATE_ANALYZER_FAIL) {
            kwaf_log_error("info", "zeq", mcf, 0, NGX_LOG_INFO, r->connection->log, 0,
                           "Kestrova WAF: the request %V has been blocked%s because timeout "
                           "occurred while sending request to %s", &ctx->request_id,
                           ctx->lm ? " (LM)" : "", l.display);
        }
        ctx->state = KWAF_STATE_ANALYZER_FAIL;
        *l.sending = 0;
        if (!set_reason(mcf, ctx, r->connection->log, l.give_up_reason, "rp2")) {
            release(r, l);
            return NGX_ERROR;
        }
    }
    // Whether the lane was decided or gave up, the record is closed and the slot emptied.
    release(r, l);
    return 0;
}

// Closes a lane's exchange if there is one and zeroes its pending count, whether or not a reply
// came.
void abandon(ngx_http_request_t *r, kwaf_ext_conn_t **slot, int64_t *pending)
{
    if (*slot) {
        kwaf_close_ext_connection(r, *slot, 0);
        *slot = nullptr;
    }
    *pending = 0;
}

}  // namespace

extern "C" {

// Case-insensitive match against eight methods: "GET" or "Delete" returns 1, while "CONNECT" or
// "PROPFIND" returns 0.
ngx_int_t check_af_allowed_method(size_t len, const u_char *name)
{
    static const char *const names[] = { "get", "post", "put", "patch", "delete", "head",
                                         "options", "trace" };
    for (const char *n : names) {
        if (ngx_strlen(n) == len && kwaf_rules::eq_nocase(name, (const u_char *) n, len)) {
            return 1;
        }
    }
    return 0;
}

void make_af_method_block(kwaf_main_conf_t *mcf, ngx_http_request_t *r, kwaf_request_ctx_t *ctx)
{
    // Nothing is added once af_hits is full.
    if (ctx->af_hit_count >= KWAF_AF_HITS_MAX) {
        return;
    }
    u_char err = 0;
    auto *h = static_cast<kwaf_match_t *>(kwaf_pcalloc(sizeof(kwaf_match_t), &err, &ctx->pool));
    if (h == nullptr) {
        alloc_failed(mcf, r->connection->log, sizeof(kwaf_match_t), "rp287");
        return;
    }
    u_char text[1024];
    // The message is cut to 1023 bytes when the method or the URI is long, and is then encoded
    // into the match text.
    u_char *e = ngx_snprintf(text, sizeof(text) - 1,
                             "Method \"%V\" is not allowed in path \"%V\"", &r->method_name,
                             &r->uri);
    ngx_str_t in = { (size_t) (e - text), text };
    waf_zeq_encode(r, &in, &h->text);
    h->zone = KWAF_ZONE_METHOD;
    ctx->af_hits[ctx->af_hit_count++] = h;
}

// Sends to ClamAV and to ICAP when each is configured, flagged for sending and not skipped; a
// failed send is only logged, and the step always returns NGX_OK.
ngx_int_t kwaf_step_av(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    if (mcf->clam_addr && ctx->clam_send == 1 && !ctx->av_skip) {
        if (kwaf_uni_clam_send(r, ctx, nullptr, &ctx->clam_part, KWAF_REQ_GENERIC,
                               kwaf_process_generic_clam_read) != 0)
        {
            kwaf_log_error("error", "clamav", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: an error occurred while sending data to %s", "ClamAV");
        }
    }
    if (mcf->icap_addr && ctx->icap_send == 1 && !ctx->av_skip) {
        ngx_str_t b1, b2;
        kwaf_serial_icap_data(r, mcf, &ctx->icap_part, &b1, &b2);
        if (kwaf_uni_icap_send(r, ctx, nullptr, &ctx->icap_part, &b1, &b2, KWAF_REQ_GENERIC,
                               kwaf_process_generic_icap_read) != 0)
        {
            kwaf_log_error("error", "clamav", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: an error occurred while sending data to %s",
                           "ICAP AV interface");
        }
    }
    return NGX_OK;
}

ngx_int_t kwaf_step_analyzers(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r)
{
    // A request already decided by rules, by a failed analyzer or by a body error needs no
    // analyzer, and is marked as skipped.
    if (state_in(ctx->state, { KWAF_STATE_RULE, KWAF_STATE_ANALYZER_FAIL,
                               KWAF_STATE_BODY_ERROR }))
    {
        ctx->analyzers_skipped = 1;
        return NGX_OK;
    }
    bool want = (ctx->zeq_send && !ctx->zeq_skip) || (ctx->af_on && !ctx->af_skip);
    // The API firewall is skipped too when no zeq address is configured, since kwaf_uni_af_send
    // also requires it.
    if (!want || mcf->zeq_addr == nullptr) {
        ctx->analyzers_skipped = 1;
        return NGX_OK;
    }
    // Requests in KWAF_STATE_BANNED, KWAF_STATE_IP_BL or KWAF_STATE_ERL return without sending and
    // without being marked skipped.
    if (state_in(ctx->state, { KWAF_STATE_BANNED, KWAF_STATE_IP_BL, KWAF_STATE_ERL })) {
        return NGX_OK;
    }

    // Score logs are written only before the first zeq attempt, while no exchange exists, so
    // resends do not repeat them.
    if (ctx->zeq_conn == nullptr && ctx->zeq_attempts == 0 && ctx->zeq_host == 1) {
        kwaf_score_tree_t *zones[] = { &ctx->score_url, &ctx->score_args };
        for (ngx_uint_t z = 0; z < 2; z++) {
            prnt_log(zones[z], &ctx->request_id, z, r, mcf, ctx, mcf->zeq_score, 1);
        }
        // Capped at KWAF_SCORE_HEADERS_MAX even when the count says more.
        for (uint64_t i = 0; i < ctx->score_headers_n && i < KWAF_SCORE_HEADERS_MAX; i++) {
            prnt_log(ctx->score_headers[i], &ctx->request_id, KWAF_ZI_HEADERS, r, mcf, ctx,
                     mcf->zeq_score, 1);
        }
        prnt_log(&ctx->score_body, &ctx->request_id, KWAF_ZI_BODY, r, mcf, ctx,
                 mcf->zeq_score, 1);
        if (ctx->b64_hits_found) {
            kwaf_score_tree_t *t[] = { &ctx->score_url_b64, &ctx->score_args_b64,
                                       &ctx->score_headers_b64, &ctx->score_body_b64 };
            for (ngx_uint_t z = 0; z < 4; z++) {
                prnt_log(t[z], &ctx->request_id, z, r, mcf, ctx, mcf->zeq_score, 1);
            }
        }
        if (ctx->u16_hits_found) {
            kwaf_score_tree_t *t[] = { &ctx->score_url_u16, &ctx->score_args_u16,
                                       &ctx->score_headers_u16, &ctx->score_body_u16 };
            for (ngx_uint_t z = 0; z < 4; z++) {
                prnt_log(t[z], &ctx->request_id, z, r, mcf, ctx, mcf->zeq_score, 1);
            }
        }
        // learning-mode rule blocks are reported before the analyzers decide
        if (ctx->lm_state == KWAF_STATE_RULE) {
            for (uint64_t i = 0; i < ctx->scored_hit_count && i < KWAF_SCORED_HITS_MAX; i++) {
                kwaf_match_t *h = ctx->scored_hits[i];
                if (h && h->rule && !h->rule->noapi && h->rule->score >= mcf->rule_block_score) {
                    build_jsn_log(h, r, ctx, mcf, KWAF_STATE_RULE);
                }
            }
        }
    }

    // A new zeq send needs no pending exchange, no verdict yet and no record; the first attempt
    // stamps zeq_first_send.
    if (ctx->zeq_host == 1 && ctx->zeq_send && !ctx->zeq_skip && ctx->pending == 0
        && !ctx->zeq_done && ctx->zeq_conn == nullptr)
    {
        ctx->zeq_attempts++;
        ctx->zeq_sending = 1;
        if (ctx->zeq_attempts == 1) {
            ctx->zeq_first_send = now_ms();
        }
        send_zeq(mcf, ctx, r);
    }

    // The same holds for the API firewall, except that a method outside the eight allowed ones is
    // blocked here without asking it.
    if (ctx->af_on && !ctx->af_skip && ctx->pending_af == 0 && !ctx->af_done
        && ctx->af_conn == nullptr)
    {
        if (check_af_allowed_method(r->method_name.len, r->method_name.data)) {
            ctx->af_attempts++;
            ctx->af_sending = 1;
            if (ctx->af_attempts == 1) {
                ctx->af_first_send = now_ms();
            }
            send_af(mcf, ctx, r);
        } else {
            // As in af_verdict, firewall learning mode only marks the block; otherwise AV,
            // analyzer-failure and body-error states keep precedence over KWAF_STATE_API_FW.
            if (ctx->af_lm) {
                ctx->af_lm = 2;
            } else if (ctx->lm) {
                ctx->lm_state = KWAF_STATE_API_FW;
            } else {
                ctx->lm_state = KWAF_STATE_API_FW;
                if (!state_in(ctx->state, { KWAF_STATE_AV, KWAF_STATE_ANALYZER_FAIL,
                                            KWAF_STATE_BODY_ERROR }))
                {
                    ctx->state = KWAF_STATE_API_FW;
                }
            }
            make_af_method_block(mcf, r, ctx);
            kwaf_log_error("info", "openapi", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: the request %V has been blocked%s by Kestrova API "
                           "Firewall in %s", &ctx->request_id,
                           (ctx->lm || ctx->af_lm == 2) ? " (LM)" : "", "Method");
        }
    }
    // a failed connect is retried by the next step under the attempt limit
    return NGX_OK;
}

ngx_int_t kwaf_step_replies(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r)
{
    // Each lane can only lower this wait, towards its next deadline.
    ngx_msec_t wait_ms = KWAF_RESEND_WAIT_MS;
    bool waiting = false;

    lane_t zeq = { "Kestrova AI ZEQ", &ctx->zeq_conn, &ctx->pending, &ctx->zeq_attempts,
                   &ctx->zeq_sending, true, "Incorrect response received from Kestrova AI ZEQ" };
    lane_t af = { "Kestrova API Firewall", &ctx->af_conn, &ctx->pending_af, &ctx->af_attempts,
                  &ctx->af_sending, false,
                  "Incorrect response received from Kestrova API Firewall" };

    // The zeq lane goes first, so its verdict can cancel the API-firewall exchange below.
    ngx_int_t rc = lane_step(mcf, ctx, r, zeq, &wait_ms);
    if (rc == NGX_ERROR) {
        return NGX_ERROR;
    }
    waiting = rc == 1;

    // Once a zeq verdict, an analyzer failure or a body error has decided, an API-firewall
    // exchange that is in flight or waiting to resend is dropped.
    if (ctx->pending_af > 0 && state_in(ctx->state, { KWAF_STATE_ZEQ, KWAF_STATE_ANALYZER_FAIL,
                                                      KWAF_STATE_BODY_ERROR }))
    {
        abandon(r, &ctx->af_conn, &ctx->pending_af);
    }
    if (ctx->af_conn && ctx->af_conn->resend_at
        && state_in(ctx->state, { KWAF_STATE_ZEQ, KWAF_STATE_ANALYZER_FAIL,
                                  KWAF_STATE_BODY_ERROR }))
    {
        abandon(r, &ctx->af_conn, &ctx->pending_af);
    }
    rc = lane_step(mcf, ctx, r, af, &wait_ms);
    if (rc == NGX_ERROR) {
        return NGX_ERROR;
    }
    waiting = waiting || rc == 1;

    // In turn, an API-firewall verdict or a failure drops an outstanding zeq exchange, and waiting
    // then depends only on the API-firewall lane.
    if (state_in(ctx->state, { KWAF_STATE_ANALYZER_FAIL, KWAF_STATE_API_FW,
                               KWAF_STATE_BODY_ERROR })
        && ctx->zeq_conn && (ctx->pending > 0 || ctx->zeq_conn->resend_at))
    {
        abandon(r, &ctx->zeq_conn, &ctx->pending);
        ctx->zeq_sending = 0;
        waiting = ctx->af_conn != nullptr;
    }
    // A ClamAV record with nothing pending is dropped from the context.
    if (ctx->clam_conn && ctx->pending_clam == 0) {
        ctx->clam_conn = nullptr;
    }
    rc = kwaf_icap_replies(mcf, ctx, r);
    if (rc == NGX_ERROR) {
        return NGX_ERROR;
    }
    waiting = waiting || rc == 1;
    // anti-virus exchanges still on the wire
    if ((ctx->pending_clam > 0 && ctx->clam_conn && ctx->clam_conn->conn)
        || (ctx->pending_icap > 0 && ctx->icap_conn && ctx->icap_conn->conn))
    {
        waiting = true;
    }

    // When anything waits, the write timer is rearmed with the smallest deadline, never 0, and the
    // request is parked; otherwise it resumes.
    if (waiting) {
        kwaf_rearm_request_timer(r->connection->write, wait_ms ? wait_ms : 1);
        return kwaf_request_wait(r);
    }
    kwaf_request_resume(r);
    return NGX_OK;
}

}  // extern "C"
