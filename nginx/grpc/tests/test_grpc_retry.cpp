// How a call waiting for analyzers is carried on: each continuation either
// leaves it waiting, hands it back to the hold (which releases it), blocks
// it, or arms its retry timer; the timers do nothing while nginx stops.
#include "../../engine/tests/test_rules_fixture.h"

#include "kwaf_ext.h"
#include "../kwaf_grpc.h"

#include <string>

namespace {

// Drives the gRPC continuation functions for the ZEQ, ClamAV and ICAP exchanges against one held
// call (gctx) and reads what happened to it from its posted verdict event, its verdict value and
// the retry timer of the connection record rec.
class GrpcRetryTest : public MatchTest {
protected:
    void SetUp() override
    {
        MatchTest::SetUp();
        // the event module sets this queue up in a running nginx
        if (ngx_posted_events.next == nullptr) {
            // The posted-events queue and the timer tree are process globals, so each is set up
            // only when no earlier test already did it.
            ngx_queue_init(&ngx_posted_events);
        }
        if (ngx_event_timer_rbtree.root == nullptr) {
            ngx_event_timer_init(kwaf_test_log_object());
        }
        no_variables();
        mcf->total_block_score = 8;
        mcf->rule_block_score = 8;

        // room for the gate's slot beside the host's
        r.ctx = static_cast<void **>(ngx_pcalloc(pool, 8 * sizeof(void *)));
        r.ctx[ngx_http_waf_module.ctx_index] = ctx;
        r.ctx[ngx_http_grpcgate_module.ctx_index] = &gctx;
        r.main_conf = static_cast<void **>(ngx_pcalloc(pool, 8 * sizeof(void *)));
        r.main_conf[ngx_http_waf_module.ctx_index] = mcf;
        r.main = &r;
        r.method_name = str("POST");
        conn.addr_text = str("10.0.0.1");

        gctx.request = &r;
        // The call starts out collected and waiting at stage 2; -100 matches neither NGX_OK nor
        // NGX_HTTP_FORBIDDEN, so an event posted without a new verdict is reported as "verdict
        // -100" rather than as a release or a block.
        gctx.flags = KWAF_GRPC_STARTED | KWAF_GRPC_HEADERS_TAKEN | KWAF_GRPC_WAITING;
        gctx.stage = 2;
        // The verdict event points back at the call so that whoever posts it can find it.
        gctx.verdict_ev.data = &gctx;
        gctx.verdict_ev.log = conn.log;
        gctx.verdict = -100;

        // rec is the exchange under test and carries "req-1", the id a matching ZEQ reply must
        // echo; other only marks a second exchange as still open.
        rec.r = &r;
        rec.ctx = ctx;
        rec.request_id = str("req-1");
        other.r = &r;
        other.ctx = ctx;
    }

    void TearDown() override
    {
        // The posted queue and the timer tree outlive the fixture, so an event or timer still
        // pointing into its members must be removed before they go away.
        if (gctx.verdict_ev.posted) {
            ngx_delete_posted_event(&gctx.verdict_ev);
        }
        if (rec.timer_ev != nullptr && rec.timer_ev->timer_set) {
            ngx_del_timer(rec.timer_ev);
        }
        // TimersDoNothingWhileNginxStops sets this global, and later tests must not see it.
        ngx_exiting = 0;
        MatchTest::TearDown();
    }

    // a fresh waiting call for the next case of a table
    void reset()
    {
        if (gctx.verdict_ev.posted) {
            ngx_delete_posted_event(&gctx.verdict_ev);
        }
        if (rec.timer_ev != nullptr && rec.timer_ev->timer_set) {
            ngx_del_timer(rec.timer_ev);
        }
        // timer_ev is dropped along with its timer, so a case's retry_armed check sees only a
        // timer armed during that case.
        rec.timer_ev = nullptr;
        rec.outcome = 0;
        rec.result_state = 0;
        rec.connect_errno = 0;
        ctx->state = ctx->lm_state = ctx->lm = ctx->unblocked = 0;
        ctx->zeq_sending = ctx->zeq_attempts = ctx->zeq_done = 0;
        ctx->clam_retry = ctx->clam_attempts = ctx->icap_retry = ctx->icap_attempts = 0;
        ctx->pending = ctx->pending_clam = ctx->pending_icap = 0;
        ctx->zeq_conn = ctx->clam_conn = ctx->icap_conn = nullptr;
        gctx.flags = KWAF_GRPC_STARTED | KWAF_GRPC_HEADERS_TAKEN | KWAF_GRPC_WAITING;
        gctx.stage = 2;
        gctx.recorded = 0;
        gctx.verdict = -100;
    }

    // what became of the call: "wait", "release", "block"
    std::string outcome()
    {
        // An unposted verdict event means nothing was decided, whatever verdict holds.
        if (!gctx.verdict_ev.posted) {
            return "wait";
        }
        return gctx.verdict == NGX_OK ? "release"
             : gctx.verdict == NGX_HTTP_FORBIDDEN ? "block" : "verdict " + std::to_string(gctx.verdict);
    }

    void reply(const std::string &text)
    {
        // One spare byte keeps the buffer non-empty even for an empty reply; ngx_cpymem returns
        // the end of the copy, which marks where the reply stops.
        ngx_buf_t *b = ngx_create_temp_buf(pool, text.size() + 1);
        b->last = ngx_cpymem(b->pos, text.data(), text.size());
        rec.recv_buf = b;
    }

    kwaf_grpc_ctx_t gctx{};
    kwaf_ext_conn_t rec{};
    kwaf_ext_conn_t other{};
};

TEST_F(GrpcRetryTest, ZeqRepliesTable)
{
    struct Case {
        const char *name;
        std::string reply;
        int64_t attempts;
        bool av_open;           // a ClamAV exchange is still open
        const char *outcome;
        int64_t state;
        bool retry_armed;
        int64_t before = 0;     // the state the call stood in when it was sent
    } cases[] = {
        {"clean, last exchange", "{\"request_id\":\"req-1\",\"result\":\"0\"}", 1, false,
         "release", 0, false},
        {"clean, ClamAV still open", "{\"request_id\":\"req-1\",\"result\":\"0\"}", 1, true,
         "wait", 0, false},
        {"attack", "{\"request_id\":\"req-1\",\"result\":\"1\",\"mz\":\"BODY\"}", 1, false,
         "block", KWAF_STATE_ZEQ, false},
        {"error 4", "{\"request_id\":\"req-1\",\"result\":\"4\"}", 1, false,
         "block", KWAF_STATE_ANALYZER_FAIL, false},
        {"another request's id", "{\"request_id\":\"req-2\",\"result\":\"0\"}", 1, false,
         "block", KWAF_STATE_ANALYZER_FAIL, false},
        {"empty reply: resent on the timer", "", 1, false, "wait", 0, true},
        {"empty reply on the last attempt", "", 10, false, "block",
         KWAF_STATE_ANALYZER_FAIL, false},
        // the reply decides a total score it was asked about, as for a plain
        // request: a clean one lifts it (and the call passes as logged), an
        // attack stands in its place; an anti-virus finding stays
        {"clean, a total score stands", "{\"request_id\":\"req-1\",\"result\":\"0\"}", 1,
         false, "release", 0, false, KWAF_STATE_SCORE},
        {"attack, a total score stands",
         "{\"request_id\":\"req-1\",\"result\":\"1\",\"mz\":\"BODY\"}", 1, false, "block",
         KWAF_STATE_ZEQ, false, KWAF_STATE_SCORE},
        {"clean, an anti-virus finding stands", "{\"request_id\":\"req-1\",\"result\":\"0\"}",
         1, false, "block", KWAF_STATE_AV, false, KWAF_STATE_AV},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // With 1 attempt an empty reply is resent on the timer; with 10, the table's last-attempt
        // case, it blocks instead.
        ctx->zeq_attempts = c.attempts;
        ctx->zeq_sending = 1;
        ctx->zeq_send = 1;
        ctx->zeq_conn = &rec;
        // A non-null clam_conn stands for an open ClamAV exchange, which keeps a clean ZEQ reply
        // from releasing the call.
        ctx->clam_conn = c.av_open ? &other : nullptr;
        // state and lm_state both start at the verdict the call had when it was sent, so a clean
        // reply over KWAF_STATE_SCORE must lift it while KWAF_STATE_AV must stay.
        ctx->state = ctx->lm_state = c.before;
        reply(c.reply);
        kwaf_test_log_clear();

        kwaf_process_grpc_zeq_read(&rec);

        EXPECT_EQ(outcome(), c.outcome);
        EXPECT_EQ(ctx->state, c.state);
        // Only a clean reply that lifted a total score logs the unblock line and sets unblocked.
        if (c.before == KWAF_STATE_SCORE && c.state == KWAF_STATE_PASS) {
            // the line of the clean reply, and the call it lets through
            EXPECT_NE(kwaf_test_log().find("has been unblocked by Kestrova AI ZEQ"),
                      std::string::npos);
            EXPECT_EQ(ctx->unblocked, 1);
        }
        EXPECT_EQ(rec.timer_ev != nullptr && rec.timer_ev->timer_set, c.retry_armed);
        // Every case that does not retry must also have detached the ZEQ connection from the
        // context.
        if (!c.retry_armed) {
            EXPECT_EQ(ctx->zeq_conn, nullptr);
        }
    }
}

TEST_F(GrpcRetryTest, ZeqConnectFailureIsRetriedThenBlocks)
{
    ctx->zeq_attempts = 1;
    ctx->zeq_sending = 1;
    ctx->zeq_conn = &rec;
    // The first failed connect, at attempt 1, only arms rec's timer with the ZEQ timer handler;
    // the timer is deleted so the second pass starts without one.
    rec.outcome = KWAF_EXT_CONNECT_FAILED;
    rec.connect_errno = ECONNREFUSED;

    kwaf_process_grpc_zeq_read(&rec);
    EXPECT_EQ(outcome(), "wait");
    ASSERT_NE(rec.timer_ev, nullptr);
    EXPECT_TRUE(rec.timer_ev->timer_set);
    EXPECT_EQ(rec.timer_ev->handler, kwaf_grpc_zeq_timer_handler);
    ngx_del_timer(rec.timer_ev);

    kwaf_test_log_clear();
    // At zeq_max_send_count the same connect failure no longer retries: the call blocks as an
    // analyzer failure, with both log lines written.
    ctx->zeq_attempts = zeq_max_send_count;
    kwaf_process_grpc_zeq_read(&rec);
    EXPECT_EQ(outcome(), "block");
    EXPECT_EQ(ctx->state, KWAF_STATE_ANALYZER_FAIL);
    EXPECT_EQ(s(ctx->reason), "Kestrova AI ZEQ connection timeout");
    std::string log = kwaf_test_log();
    EXPECT_NE(log.find("Kestrova WAF: unable to connect to Kestrova AI ZEQ while processing "
                       "request req-1 ("), std::string::npos) << log;
    EXPECT_NE(log.find("Kestrova WAF: the request req-1 has been blocked because timeout "
                       "occurred while waiting response from Kestrova AI ZEQ"),
              std::string::npos) << log;
}

TEST_F(GrpcRetryTest, ClamAvAnswers)
{
    struct Case {
        const char *name;
        // resend feeds clam_retry and result feeds rec.result_state, the two inputs
        // kwaf_process_grpc_clam_read judges.
        int64_t resend, result, lm;
        bool icap_open;
        const char *outcome;
        int64_t state;
        bool retry_armed;
        int64_t before = 0;     // the state the call stood in when it was sent
    } cases[] = {
        {"clean, last exchange", 0, 0, 0, false, "release", 0, false},
        {"clean, ICAP still open", 0, 0, 0, true, "wait", 0, false},
        {"malware", 0, KWAF_STATE_AV, 0, false, "block", KWAF_STATE_AV, false},
        {"failed exchange", 1, KWAF_STATE_ANALYZER_FAIL, 0, false, "block",
         KWAF_STATE_ANALYZER_FAIL, false},
        {"failed exchange in learning mode", 1, KWAF_STATE_ANALYZER_FAIL, 1, false,
         "release", 0, false},
        {"asks for a resend", 1, 0, 0, false, "wait", 0, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        ctx->lm = c.lm;
        ctx->clam_retry = c.resend;
        ctx->clam_attempts = 1;
        ctx->clam_conn = &rec;
        // An open ICAP exchange keeps a clean ClamAV answer waiting, as an open ClamAV exchange
        // does for ZEQ.
        ctx->icap_conn = c.icap_open ? &other : nullptr;
        rec.result_state = c.result;

        kwaf_process_grpc_clam_read(&rec);

        EXPECT_EQ(outcome(), c.outcome);
        EXPECT_EQ(ctx->state, c.state);
        EXPECT_EQ(rec.timer_ev != nullptr && rec.timer_ev->timer_set, c.retry_armed);
    }
}

TEST_F(GrpcRetryTest, FailedIcapExchangeBlocks)
{
    // A failed ICAP exchange also clears pending_icap, sets icap_ready and detaches the
    // connection, as the checks after the call require.
    ctx->icap_conn = &rec;
    ctx->pending_icap = 1;
    rec.result_state = KWAF_STATE_ANALYZER_FAIL;
    kwaf_process_grpc_icap_read(&rec);
    EXPECT_EQ(outcome(), "block");
    EXPECT_EQ(ctx->state, KWAF_STATE_ANALYZER_FAIL);
    EXPECT_EQ(ctx->pending_icap, 0);
    EXPECT_EQ(ctx->icap_ready, 1);
    EXPECT_EQ(ctx->icap_conn, nullptr);
}

TEST_F(GrpcRetryTest, TimersDoNothingWhileNginxStops)
{
    // A bare event whose data is rec; each timer handler is expected to return while ngx_exiting
    // is set without touching the attempt counters or posting a verdict.
    ngx_event_t ev{};
    ev.data = &rec;
    ngx_exiting = 1;
    ctx->zeq_attempts = ctx->clam_attempts = ctx->icap_attempts = 1;
    for (auto handler : { kwaf_grpc_zeq_timer_handler, kwaf_grpc_clam_timer_handler,
                          kwaf_grpc_icap_timer_handler })
    {
        handler(&ev);
    }
    EXPECT_EQ(ctx->zeq_attempts, 1);
    EXPECT_EQ(ctx->clam_attempts, 1);
    EXPECT_EQ(ctx->icap_attempts, 1);
    EXPECT_EQ(outcome(), "wait");
}

}  // namespace
