// A gRPC call waiting for analyzers is carried on here: the continuations
// the analyzer senders call when an exchange ends, and the retry timers that
// repeat a send 3000 ms after a failed connect or a reply asking for it.
// Each ends by leaving the call waiting, handing it back to the hold
// (kwaf_grpc_resume), or blocking it (kwaf_grpc_block). Nothing sleeps.
#include "kwaf_grpc.h"

#include "kwaf_engine.h"
#include "kwaf_event.h"
#include "kwaf_ext.h"
#include "kwaf_av.h"
#include "kwaf_gate.h"

namespace {

// Delay in milliseconds before every resend armed through kwaf_grpc_arm_retry, so a failed send is
// repeated 3000 ms later rather than at once.
constexpr ngx_msec_t kRetryMs = 3000;

// Per-analyzer strings that let the shared timer and failure paths log and record a ZEQ, ClamAV or
// ICAP failure without branching on which analyzer it is.
struct lane_t {
    const char *name;          // in log lines and reasons
    const char *category;      // of the timeout line
    // Tag handed to kwaf_gate_timeout when this lane's exchange is given up.
    const char *timeout_tag;
    // Tag av_timer passes to kwaf_grpc_arm_retry when it rearms a resend for this lane.
    const char *event_tag;
};

const lane_t zeq_lane = { "Kestrova AI ZEQ", "zeq", "gnp30", "nc43" };
const lane_t clam_lane = { "ClamAV", "clamav", "wsnp54", "wsnp57" };
// ICAP uses the clamav category too, so a timeout of either anti-virus lane is filed under the
// same category.
const lane_t icap_lane = { "ICAP AV interface", "clamav", "wsnp55", "wsnp32" };

bool
stopping()
{
    // Timers return at once while this holds, and no resend is rearmed on the paths that check it.
    return ngx_exiting || ngx_terminate || ngx_quit;
}

void
connect_error_line(kwaf_main_conf_t *mcf, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    const lane_t &lane, kwaf_ext_conn_t *rec)
{
    // A connect error line is written only when the sender stored an errno; a missing record, or
    // one with errno 0, logs nothing.
    if (rec != NULL && rec->connect_errno != 0) {
        kwaf_log_connect_error(mcf, r->connection->log, lane.name, &ctx->request_id,
                               rec->connect_errno);
    }
}

void
timeout_record(kwaf_main_conf_t *mcf, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    const lane_t &lane)
{
    kwaf_gate_timeout(mcf, r, ctx, lane.name, lane.category, lane.timeout_tag);
}

void
close_record(ngx_http_request_t *r, kwaf_ext_conn_t *rec)
{
    if (rec == NULL) {
        return;
    }
    // The pending retry timer is removed first, so it cannot fire later on a record that is marked
    // closed and has no connection.
    if (rec->timer_ev != NULL && rec->timer_ev->timer_set) {
        ngx_del_timer(rec->timer_ev);
    }
    if (rec->conn != NULL) {
        kwaf_close_ext_connection(r, rec, 0);
    }
    // The record is cleared and marked closed even when it had no connection.
    rec->conn = NULL;
    rec->closed = 1;
}

ngx_str_t
raw_body(kwaf_request_ctx_t *ctx)
{
    return ctx->body;
}

void
record(ngx_str_t *text, kwaf_request_ctx_t *ctx, ngx_http_request_t *r, kwaf_main_conf_t *mcf)
{
    kwaf_grpc_record(text, ctx, r, mcf);
}

}  // namespace

extern "C" {

void
kwaf_grpc_arm_retry(kwaf_ext_conn_t *rec, ngx_event_handler_pt handler, const char *tag)
{
    // Every resend goes through the gate with the fixed 3000 ms delay; the timer handlers below
    // read the record back from ev->data.
    kwaf_gate_arm_retry(rec, kwaf_get_mcf(rec->r), handler, kRetryMs, tag);
}


// ------------------------------------------------------------- timers --

void
kwaf_grpc_zeq_timer_handler(ngx_event_t *ev)
{
    auto *rec = static_cast<kwaf_ext_conn_t *>(ev->data);
    // A timer that fires during shutdown, or after its record lost its request or context, neither
    // sends nor blocks.
    if (stopping() || rec == NULL || rec->r == NULL || rec->ctx == NULL) {
        return;
    }
    ngx_http_request_t *r = rec->r;
    kwaf_request_ctx_t *ctx = rec->ctx;
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    if (mcf == NULL) {
        return;
    }

    // Each firing counts one attempt and marks a send in progress; the read continuation treats a
    // reply as final only if zeq_sending has been cleared once the reply is parsed.
    ctx->zeq_attempts++;
    ctx->zeq_sending = 1;
    ngx_str_t line = { 0, NULL };
    ngx_int_t rc = NGX_ERROR;
    // The form 0 analysis line is rebuilt from the stored body on each attempt and freed after the
    // send; if building it fails, rc stays NGX_ERROR and the firing counts as a failed send.
    if (kwaf_serial_grpc_data(&ctx->body, r, mcf, &line, 0) == NGX_OK) {
        rc = kwaf_uni_zeq_send(r, ctx, NULL, &line, KWAF_REQ_GRPC, kwaf_process_grpc_zeq_read);
        u_char err = 0;
        kwaf_pfree(line.data, &err, ctx->pool);
    }
    // NGX_OK means the exchange is under way and kwaf_process_grpc_zeq_read carries the call on
    // from here.
    if (rc == NGX_OK) {
        return;
    }
    // Rearms while the count after this firing's increment is at most 9, the send was not declined
    // and a record exists to carry the timer; the firing that takes the count to 10 falls through
    // to the failure path.
    if (!stopping() && rc != NGX_DECLINED && ctx->zeq_attempts <= 9 && ctx->zeq_sending
        && ctx->zeq_conn != NULL)
    {
        kwaf_grpc_arm_retry(ctx->zeq_conn, kwaf_grpc_zeq_timer_handler, "gnp33");
        return;
    }

    // An anti-virus verdict already set is kept and nothing is recorded; otherwise the call is
    // marked as an analyzer failure and recorded without a body.
    bool was_av = ctx->state == KWAF_STATE_AV;
    if (!was_av) {
        ctx->state = KWAF_STATE_ANALYZER_FAIL;
    }
    // Only NGX_ERROR logs the timeout and tears down the ZEQ record; any other result goes
    // straight on to the block.
    if (rc == NGX_ERROR) {
        connect_error_line(mcf, r, ctx, zeq_lane, ctx->zeq_conn);
        timeout_record(mcf, r, ctx, zeq_lane);
        close_record(r, ctx->zeq_conn);
        ctx->zeq_conn = NULL;
    }
    if (!was_av) {
        record(NULL, ctx, r, mcf);
    }
    // Every path past the retry check ends the call with a block.
    kwaf_grpc_block(r);
}


static void
av_timer(ngx_event_t *ev, bool clam)
{
    auto *rec = static_cast<kwaf_ext_conn_t *>(ev->data);
    if (stopping() || rec == NULL || rec->r == NULL || rec->ctx == NULL) {
        return;
    }
    ngx_http_request_t *r = rec->r;
    kwaf_request_ctx_t *ctx = rec->ctx;
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    if (mcf == NULL) {
        return;
    }
    // References let one body update whichever lane's counter, resend mark and connection slot, so
    // the clears at the end change the ctx fields themselves.
    const lane_t &lane = clam ? clam_lane : icap_lane;
    int64_t &attempts = clam ? ctx->clam_attempts : ctx->icap_attempts;
    int64_t &resend = clam ? ctx->clam_retry : ctx->icap_retry;
    kwaf_ext_conn_t *&slot = clam ? ctx->clam_conn : ctx->icap_conn;

    // The resend mark is set before sending; a failed send is rearmed below only while it stays
    // set.
    attempts++;
    resend = 1;
    ngx_int_t rc = clam
        ? kwaf_uni_clam_send(r, ctx, NULL, NULL, KWAF_REQ_GRPC, kwaf_process_grpc_clam_read)
        : kwaf_uni_icap_send(r, ctx, NULL, NULL, NULL, NULL, KWAF_REQ_GRPC,
                             kwaf_process_grpc_icap_read);
    if (rc == NGX_OK) {
        return;
    }
    // Rearms only while the count after this firing's increment is at most 2, the resend mark is
    // still set and the slot holds a record.
    if (!stopping() && attempts <= 2 && resend && slot != NULL) {
        kwaf_grpc_arm_retry(slot, clam ? kwaf_grpc_clam_timer_handler
                                       : kwaf_grpc_icap_timer_handler,
                            lane.event_tag);
        return;
    }
    if (rc == NGX_ERROR) {
        connect_error_line(mcf, r, ctx, lane, slot);
        timeout_record(mcf, r, ctx, lane);
        close_record(r, slot);
        slot = NULL;
        // State 0 means no verdict yet; only then is the failure recorded, so an earlier verdict
        // is not overwritten.
        if (ctx->state == 0) {
            ctx->state = KWAF_STATE_ANALYZER_FAIL;
            record(NULL, ctx, r, mcf);
        }
        kwaf_ext_conn_t *other = clam ? ctx->icap_conn : ctx->clam_conn;
        // With no ZEQ exchange and no exchange on the other anti-virus lane left, nothing else can
        // hand the call on, so it is blocked here.
        if (ctx->zeq_conn == NULL && other == NULL) {
            kwaf_grpc_block(r);
            return;
        }
    }
    // Reached both after a non-error give-up and after an NGX_ERROR while other exchanges remain;
    // a ZEQ or AV verdict survives, anything else becomes an analyzer failure before the hold
    // decides.
    if (ctx->state != KWAF_STATE_ZEQ && ctx->state != KWAF_STATE_AV) {
        ctx->state = KWAF_STATE_ANALYZER_FAIL;
    }
    // the sender gave up: nothing more will come for this exchange, and its
    // resend mark must not hold the call
    slot = NULL;
    resend = 0;
    kwaf_grpc_resume(r);
}

void
kwaf_grpc_clam_timer_handler(ngx_event_t *ev)
{
    av_timer(ev, true);
}

void
kwaf_grpc_icap_timer_handler(ngx_event_t *ev)
{
    av_timer(ev, false);
}


// -------------------------------------------------------- continuations --

void
kwaf_process_grpc_zeq_read(kwaf_ext_conn_t *rec)
{
    ngx_http_request_t *r = rec->r;
    kwaf_request_ctx_t *ctx = rec->ctx;
    kwaf_main_conf_t *mcf = r ? kwaf_get_mcf(r) : NULL;
    if (r == NULL || ctx == NULL || mcf == NULL) {
        return;
    }
    // Taken before any slot is cleared: while a ClamAV or ICAP exchange is still open, that
    // exchange finishes the call and this one only drops its own slot.
    bool others = ctx->clam_conn != NULL || ctx->icap_conn != NULL;

    // On a reader-reported failure the body is recorded only when no verdict exists; with lm set
    // the state stays 0 but the record is still written.
    if (rec->result_state == KWAF_STATE_ANALYZER_FAIL) {
        if (ctx->state == 0) {
            if (!ctx->lm) {
                ctx->state = KWAF_STATE_ANALYZER_FAIL;
            }
            ngx_str_t body = raw_body(ctx);
            record(&body, ctx, r, mcf);
        }
        ctx->zeq_conn = NULL;
        if (!others) {
            kwaf_grpc_block(r);
        }
        return;
    }

    if (rec->outcome == KWAF_EXT_CONNECT_FAILED) {
        // no reply to read: the connect failed after it was started
        if (!stopping() && ctx->zeq_attempts < zeq_max_send_count) {
            kwaf_grpc_arm_retry(rec, kwaf_grpc_zeq_timer_handler, "nc43");
            return;
        }
        connect_error_line(mcf, r, ctx, zeq_lane, rec);
        timeout_record(mcf, r, ctx, zeq_lane);
        close_record(r, rec);
        ctx->zeq_conn = NULL;
        ctx->zeq_sending = 0;
        if (ctx->state != KWAF_STATE_AV) {
            ctx->state = KWAF_STATE_ANALYZER_FAIL;
            record(NULL, ctx, r, mcf);
        }
        if (!others) {
            kwaf_grpc_block(r);
        }
        return;
    }

    // The state before parsing decides later whether a failure line still has to be recorded once
    // attempts run out.
    int64_t remembered = ctx->state;
    zeq_parse_re(r, ctx, rec->recv_buf, &rec->request_id, NULL);

    if (!ctx->zeq_sending) {
        // A final answer is decided as the request driver decides one: the
        // state the reader left stands (it never clears an anti-virus,
        // analyzer-failure or API-firewall state), so a clean reply lifts a
        // score block it was asked about and the call passes as logged.
        ngx_str_t body = raw_body(ctx);
        record(&body, ctx, r, mcf);
        ctx->zeq_conn = NULL;
        if (!others) {
            kwaf_grpc_resume(r);
        }
        return;
    }

    // A reply that leaves zeq_sending set rearms a resend on the same record while attempts are
    // below zeq_max_send_count.
    if (ctx->zeq_attempts < zeq_max_send_count) {
        kwaf_grpc_arm_retry(rec, kwaf_grpc_zeq_timer_handler, "nc43");
        return;
    }

    // Out of attempts: the slot is dropped; an open anti-virus exchange then decides the call,
    // otherwise it is blocked, with a line recorded only when there was no verdict before parsing.
    rec->conn = NULL;
    ctx->zeq_conn = NULL;
    if (others) {
        return;
    }
    if (remembered == 0) {
        record(NULL, ctx, r, mcf);
    }
    kwaf_grpc_block(r);
}


void
kwaf_process_grpc_clam_read(kwaf_ext_conn_t *rec)
{
    ngx_http_request_t *r = rec->r;
    kwaf_request_ctx_t *ctx = rec->ctx;
    kwaf_main_conf_t *mcf = r ? kwaf_get_mcf(r) : NULL;
    if (r == NULL || ctx == NULL || mcf == NULL) {
        return;
    }

    // Without a resend mark this reply settles the lane: the attempt count resets and, unless ZEQ
    // or AV already decided, the reader's result state is adopted and recorded with the bytes that
    // were sent.
    if (!ctx->clam_retry) {
        ctx->clam_attempts = 0;
        if (ctx->state != KWAF_STATE_ZEQ && ctx->state != KWAF_STATE_AV) {
            ctx->state = rec->result_state;
            ngx_str_t sent = { 0, NULL };
            if (rec->send_buf != NULL) {
                sent.data = rec->send_buf->start;
                // The recorded text runs from start to last of the send buffer, the request the
                // sender built.
                sent.len = rec->send_buf->last - rec->send_buf->start;
            }
            record(&sent, ctx, r, mcf);
        }
    } else if (rec->result_state == KWAF_STATE_ANALYZER_FAIL) {
        // the exchange is over: a resend mark left set would hold the call
        // in the hold for good
        ctx->clam_retry = 0;
        // Outside lm and with no ZEQ or AV verdict, a failed resend blocks at once; otherwise the
        // lane is released below like a finished exchange.
        if (!ctx->lm && ctx->state != KWAF_STATE_ZEQ && ctx->state != KWAF_STATE_AV) {
            ctx->state = KWAF_STATE_ANALYZER_FAIL;
            rec->conn = NULL;
            ctx->clam_conn = NULL;
            record(NULL, ctx, r, mcf);
            kwaf_grpc_block(r);
            return;
        }
    } else {
        // A resend mark on a reply that is not a failure repeats the send on the same record after
        // 3000 ms.
        kwaf_grpc_arm_retry(rec, kwaf_grpc_clam_timer_handler, "wsnp57");
        return;
    }

    ctx->clam_conn = NULL;
    // Only the last open exchange hands the call back to the hold.
    if (ctx->zeq_conn == NULL && ctx->icap_conn == NULL) {
        kwaf_grpc_resume(r);
    }
}


void
kwaf_process_grpc_icap_read(kwaf_ext_conn_t *rec)
{
    ngx_http_request_t *r = rec->r;
    kwaf_request_ctx_t *ctx = rec->ctx;
    kwaf_main_conf_t *mcf = r ? kwaf_get_mcf(r) : NULL;
    if (r == NULL || ctx == NULL || mcf == NULL) {
        return;
    }
    ngx_str_t empty = { 0, NULL };

    // The reply counts as arrived whatever it says; the pending count never drops below zero.
    ctx->icap_ready = 1;
    if (ctx->pending_icap > 0) {
        ctx->pending_icap--;
    }
    // Taken before icap_parse_resp, which may change ctx->state; a ZEQ or AV verdict is put back
    // afterwards.
    int64_t remembered = ctx->state;
    bool av_or_zeq = remembered == KWAF_STATE_ZEQ || remembered == KWAF_STATE_AV;

    // On failure, a ZEQ or AV verdict or lm keeps the earlier state and nothing is recorded;
    // either way the call is blocked without checking for other open exchanges.
    if (rec->result_state == KWAF_STATE_ANALYZER_FAIL) {
        close_record(r, rec);
        if (!ctx->lm && !av_or_zeq) {
            ctx->state = KWAF_STATE_ANALYZER_FAIL;
            record(&empty, ctx, r, mcf);
        } else {
            ctx->state = remembered;
        }
        ctx->icap_conn = NULL;
        kwaf_grpc_block(r);
        return;
    }

    icap_parse_resp(rec);

    // A resend mark still set after parsing rearms while attempts are at most 2; past that the
    // call is blocked, with a line recorded unless ZEQ or AV already decided.
    if (ctx->icap_retry) {
        if (ctx->icap_attempts <= 2) {
            kwaf_grpc_arm_retry(rec, kwaf_grpc_icap_timer_handler, "wsnp32");
            if (av_or_zeq) {
                ctx->state = remembered;
            }
            return;
        }
        if (av_or_zeq) {
            ctx->state = remembered;
        } else {
            record(&empty, ctx, r, mcf);
        }
        ctx->icap_conn = NULL;
        kwaf_grpc_block(r);
        return;
    }

    // A settled reply is recorded unless an AV verdict was already set.
    if (remembered != KWAF_STATE_AV) {
        record(&empty, ctx, r, mcf);
    }
    ctx->icap_conn = NULL;
    if (ctx->clam_conn != NULL || ctx->zeq_conn != NULL) {
        return;
    }
    // the last exchange is over: the hold decides (release, or 403 for a
    // finding), so a clean call does not wait for a write event that may
    // never come
    kwaf_grpc_resume(r);
}

}  // extern "C"
