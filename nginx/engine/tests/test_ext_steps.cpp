// Driver steps 8 and 9 without sockets: which requests go to the analyzers,
// the API-firewall method gate, learning-mode rule events before the
// exchanges, and step 9 with nothing in flight; the connector's line when
// the worker has no connection free.
#include "test_request_fixture.h"
#include "kwaf_ext.h"

#include <string>
#include <vector>

namespace {

std::vector<ngx_uint_t> kinds;

void observe(ngx_uint_t kind, const ngx_str_t *)
{
    kinds.push_back(kind);
}

class StepsTest : public RequestStepTest {
protected:
    void SetUp() override
    {
        RequestStepTest::SetUp();
        kinds.clear();
        kwaf_event_observer = observe;
        mcf->rule_block_score = 8;
        mcf->zeq_score = 8;
        ngx_memzero(&addr, sizeof(addr));
        mcf->zeq_addr = &addr;               // the master switch; never connected here
        r.method = NGX_HTTP_GET;
        request_line("PROPFIND", "/dav/x");
        ngx_memzero(&wev, sizeof(wev));
        conn.write = &wev;
        ctx->zeq_host = 1;
    }

    void TearDown() override
    {
        kwaf_event_observer = nullptr;
        RequestStepTest::TearDown();
    }

    kwaf_match_t *scored(int64_t score, int64_t noapi)
    {
        auto *rule = static_cast<kwaf_rule_t *>(ngx_pcalloc(pool, sizeof(kwaf_rule_t)));
        rule->score = score;
        rule->noapi = noapi;
        rule->id = 50000 + (int64_t) ctx->scored_hit_count;
        auto *h = static_cast<kwaf_match_t *>(ngx_pcalloc(pool, sizeof(kwaf_match_t)));
        h->rule = rule;
        h->zone = KWAF_ZONE_ARGS;
        h->text = str("x");
        ctx->scored_hits[ctx->scored_hit_count++] = h;
        return h;
    }

    ngx_url_t addr;
    ngx_event_t wev;
};

TEST_F(StepsTest, WhoIsSentToTheAnalyzers)
{
    struct C {
        const char *what;
        int64_t state, af_on, af_skip, zeq_send, zeq_skip;
        bool addr;
        int64_t skipped, state_after, af_hits;
    } cases[] = {
        { "single-rule block", 2, 1, 0, 0, 0, true, 1, 2, 0 },
        { "analyzer failure", 5, 1, 0, 0, 0, true, 1, 5, 0 },
        { "body error", 15, 1, 0, 0, 0, true, 1, 15, 0 },
        { "no zeq address: no API firewall either", 0, 1, 0, 0, 0, false, 1, 0, 0 },
        { "nothing asked", 0, 0, 0, 0, 0, true, 1, 0, 0 },
        { "API firewall skipped", 0, 1, 1, 0, 1, true, 1, 0, 0 },
        { "banned: no exchange, nothing skipped", 6, 1, 0, 0, 0, true, 0, 6, 0 },
        { "method outside the list: a method block", 0, 1, 0, 0, 0, true, 0, 14, 1 },
        { "method block keeps an antivirus verdict", 4, 1, 0, 0, 0, true, 0, 4, 1 },
    };
    for (const auto &c : cases) {
        TearDown();
        SetUp();
        ctx->state = c.state;
        ctx->af_on = c.af_on;
        ctx->af_skip = c.af_skip;
        ctx->zeq_send = c.zeq_send;
        ctx->zeq_skip = c.zeq_skip;
        if (!c.addr) {
            mcf->zeq_addr = nullptr;
        }
        EXPECT_EQ(kwaf_step_analyzers(mcf, ctx, &r), NGX_OK) << c.what;
        EXPECT_EQ(ctx->analyzers_skipped, c.skipped) << c.what;
        EXPECT_EQ(ctx->state, c.state_after) << c.what;
        EXPECT_EQ((int64_t) ctx->af_hit_count, c.af_hits) << c.what;
        EXPECT_EQ(ctx->af_attempts, 0) << c.what;      // no exchange was started
        EXPECT_EQ(ctx->zeq_conn, nullptr) << c.what;
        EXPECT_EQ(ctx->af_conn, nullptr) << c.what;
    }
}

TEST_F(StepsTest, MethodBlockInLearningModes)
{
    struct C { int64_t lm, af_lm; int64_t state, lm_state, af_lm_after; const char *line; }
    cases[] = {
        { 0, 0, 14, 14, 0, "the request req-1 has been blocked by Kestrova API Firewall in "
                           "Method" },
        { 1, 0, 0, 14, 0, "has been blocked (LM) by Kestrova API Firewall in Method" },
        { 0, 1, 0, 0, 2, "has been blocked (LM) by Kestrova API Firewall in Method" },
    };
    for (const auto &c : cases) {
        TearDown();
        SetUp();
        kwaf_test_log_clear();
        ctx->af_on = 1;
        ctx->lm = c.lm;
        ctx->af_lm = c.af_lm;
        kwaf_step_analyzers(mcf, ctx, &r);
        EXPECT_EQ(ctx->state, c.state);
        EXPECT_EQ(ctx->lm_state, c.lm_state);
        EXPECT_EQ(ctx->af_lm, c.af_lm_after);
        EXPECT_NE(kwaf_test_log().find(c.line), std::string::npos) << kwaf_test_log();
    }
}

TEST_F(StepsTest, LearningModeRuleEventsBeforeTheExchanges)
{
    ctx->af_on = 1;
    ctx->lm_state = KWAF_STATE_RULE;
    scored(8, 0);          // reported
    scored(8, 1);          // NOAPI: not reported
    scored(4, 0);          // below the rule block score
    scored(12, 0);         // reported
    kwaf_step_analyzers(mcf, ctx, &r);
    EXPECT_EQ(kinds, (std::vector<ngx_uint_t>{ KWAF_STATE_RULE, KWAF_STATE_RULE }));
}

TEST_F(StepsTest, RepliesStepWithNothingInFlightGoesOn)
{
    ctx->pending = 0;
    ctx->pending_af = 0;
    wev.delayed = 1;
    EXPECT_EQ(kwaf_step_replies(mcf, ctx, &r), NGX_OK);
    EXPECT_EQ(wev.delayed, 0u);                       // handlers resumed
    EXPECT_EQ(r.write_event_handler, ngx_http_core_run_phases);
}

}  // namespace

namespace {

class RecordTest : public MatchTest {};

// A record's buffers go back to the tracked pool when the driver finishes
// the exchange; the record itself only when the request's cleanup runs.
TEST_F(RecordTest, ReleasedOnceByItsOwner)
{
    auto *rec = static_cast<kwaf_ext_conn_t *>(ngx_calloc(sizeof(kwaf_ext_conn_t), ngx_cycle->log));
    ASSERT_NE(rec, nullptr);
    rec->ctx = ctx;
    rec->request_id.data = static_cast<u_char *>(ngx_calloc(6, ngx_cycle->log));
    rec->request_id.len = 5;
    u_char err = 0;
    for (ngx_buf_t **bp : { &rec->recv_buf, &rec->send_buf, &rec->send_buf2 }) {
        *bp = static_cast<ngx_buf_t *>(kwaf_pcalloc(sizeof(ngx_buf_t), &err, &ctx->pool));
        (*bp)->start = static_cast<u_char *>(kwaf_palloc(64, &err, &ctx->pool));
    }
    uint64_t in_use = kp->in_use;
    r.ctx[0] = ctx;
    kwaf_close_ext_connection(&r, rec, 0);
    EXPECT_EQ(rec->closed, 1);
    EXPECT_EQ(rec->recv_buf, nullptr);
    EXPECT_EQ(rec->send_buf, nullptr);
    EXPECT_LT(kp->in_use, in_use);
    kwaf_close_ext_connection(&r, rec, 0);      // a second finish changes nothing
    EXPECT_EQ(kwaf_clear_exc_bufs(rec), 0);     // the ICAP second part goes too
    EXPECT_EQ(rec->send_buf2, nullptr);
    EXPECT_EQ(kwaf_clear_exc_bufs(nullptr), -1);
    kwaf_close_ext_connection(&r, nullptr, 0);
    ngx_http_waf_cleanup_rp_zeq_event(rec);     // the one release (ASan checks the rest)
}

}  // namespace

namespace {

class ConnectTest : public MatchTest {};

// No free nginx connection for an analyzer socket: the line says so with no
// error code, or with the close's own when closing the socket failed --
// never with what an earlier call left in errno.
TEST_F(ConnectTest, NoFreeConnectionLineCarriesNoStaleCode)
{
    struct sockaddr_in sin;
    ngx_memzero(&sin, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(9);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ngx_addr_t a;
    ngx_memzero(&a, sizeof(a));
    a.sockaddr = reinterpret_cast<struct sockaddr *>(&sin);
    a.socklen = sizeof(sin);
    ngx_url_t url;
    ngx_memzero(&url, sizeof(url));
    url.addrs = &a;
    url.naddrs = 1;

    // the test cycle has no connections at all, as a worker whose every
    // connection is taken
    ASSERT_EQ(ngx_cycle->free_connections, nullptr);
    struct C { const char *id; const char *line; } cases[] = {
        { "req-1", "Kestrova WAF: unable to connect to Kestrova AI ZEQ socket while processing "
                   "request req-1" },
        { "", "Kestrova WAF: unable to connect to Kestrova AI ZEQ socket" },
    };
    for (const auto &c : cases) {
        kwaf_ext_conn_t rec;
        ngx_memzero(&rec, sizeof(rec));
        rec.request_id.data = (u_char *) c.id;
        rec.request_id.len = ngx_strlen(c.id);
        kwaf_test_log_clear();
        errno = EINPROGRESS;                 // left over from an earlier connect
        EXPECT_EQ(kwaf_connect(&rec, &url, "Kestrova AI ZEQ"), NGX_DECLINED) << c.id;
        EXPECT_EQ(rec.conn, nullptr);
        EXPECT_EQ(rec.connect_errno, 0);
        std::string log = kwaf_test_log();
        size_t at = log.find(c.line);
        ASSERT_NE(at, std::string::npos) << log;
        std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_EQ(line.find("(115"), std::string::npos) << line;
        EXPECT_EQ(line.find(": Operation"), std::string::npos) << line;
        EXPECT_EQ(kwaf_count_of(log, "unable to connect to"), 1u) << log;
    }
}

}  // namespace
