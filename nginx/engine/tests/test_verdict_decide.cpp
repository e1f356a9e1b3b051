// The verdict decision of the three transports, one table: from the state an
// inspection leaves in a context to the record each gate applies -- block or
// pass, the block type, the blocking-limit count, the note, the failure
// event and the reports in their order -- and what learning mode does to
// the context. Where a row names one transport only, the others decide the
// same; a row of its own per transport shows where they differ.
#include "test_request_fixture.h"
#include "kwaf_verdict.h"

#include <string>
#include <vector>

namespace {

enum { HTTP = 1, WS = 2, GRPC = 4, ALL = HTTP | WS | GRPC };

struct In {
    int64_t state, lm_state, lm;
    int64_t score_lm = 0, zeq_lm = 0, af_lm = 0;
    int64_t rule_blocks = 0, noban_blocks = 0;
    int64_t ip_blacklisted = 0, logger_mode = 0;
    bool zeq_bound = false;      // meant for the zeq analyzer, its host not a zeq host
};

struct Out {
    bool block;
    int64_t block_type;
    bool count, note;
    ngx_uint_t failure_event;
    bool request_log;
    std::vector<int> reports;
    int64_t state_after, lm_state_after, unblocked;
    bool logger_end = false;
};

struct Case {
    const char *name;
    int transports;
    In in;
    Out out;
};

using R = std::vector<int>;

const Case cases[] = {
    // blocks and what counts towards the client's blocking limit
    { "total score", ALL, { KWAF_STATE_SCORE, 0, 0 },
      { true, 1, true, true, 0, false, R{ KWAF_REPORT_SCORE }, 1, 0, 0 } },
    { "single rule", ALL, { KWAF_STATE_RULE, 0, 0, 0, 0, 0, 2, 1 },
      { true, 2, true, false, 0, false, R{ KWAF_REPORT_RULE_BLOCK }, 2, 0, 0 } },
    { "single rule, every one NOBAN", ALL, { KWAF_STATE_RULE, 0, 0, 0, 0, 0, 2, 2 },
      { true, 2, false, false, 0, false, R{ KWAF_REPORT_RULE_BLOCK }, 2, 0, 0 } },
    { "zeq attack", ALL, { KWAF_STATE_ZEQ, 0, 0 },
      { true, 3, true, false, 0, false, R{ KWAF_REPORT_ZEQ_BLOCK }, 3, 0, 0 } },
    { "anti-virus finding", ALL, { KWAF_STATE_AV, 0, 0 },
      { true, 4, true, false, 0, false, R{ KWAF_REPORT_AV }, 4, 0, 0 } },
    { "API firewall", ALL, { KWAF_STATE_API_FW, 0, 0 },
      { true, 14, true, false, 0, false, R{ KWAF_REPORT_AF_BLOCK }, 14, 0, 0 } },
    { "banned: not counted again", ALL, { KWAF_STATE_BANNED, 0, 0 },
      { true, 6, false, false, 0, false, R{}, 6, 0, 0 } },
    // a score block reached only through learning-mode hits is lifted
    { "total score of learning-mode hits", ALL, { KWAF_STATE_SCORE, 0, 0, 1 },
      { false, 0, false, true, 0, false, R{}, 0, 0, 1 } },

    // an analyzer failure: its event first; the request log after it on HTTP
    { "analyzer failure", HTTP, { KWAF_STATE_ANALYZER_FAIL, 0, 0 },
      { true, 5, false, false, 5, true, R{}, 5, 0, 0 } },
    { "analyzer failure", WS | GRPC, { KWAF_STATE_ANALYZER_FAIL, 0, 0 },
      { true, 5, false, false, 5, false, R{}, 5, 0, 0 } },
    { "analyzer failure in learning mode", HTTP, { KWAF_STATE_ANALYZER_FAIL, 0, 1 },
      { false, 0, false, false, 5, true, R{}, 0, 5, 0 } },
    { "body error in learning mode", WS, { KWAF_STATE_BODY_ERROR, 0, 1 },
      { false, 0, false, false, 15, false, R{}, 0, 15, 0 } },

    // learning mode turns score and rule blocks into reports
    { "learning mode, total score", ALL, { KWAF_STATE_SCORE, KWAF_STATE_SCORE, 1 },
      { false, 0, false, true, 0, false, R{ KWAF_REPORT_SCORE }, 0, 1, 1 } },
    { "learning mode, single rule", ALL, { KWAF_STATE_RULE, KWAF_STATE_RULE, 1 },
      { false, 0, false, false, 0, false, R{ KWAF_REPORT_RULE_LM }, 0, 2, 0 } },
    // a block learning mode leaves standing: only the gates publish its note
    { "learning mode, zeq attack", HTTP, { KWAF_STATE_ZEQ, 0, 1 },
      { true, 3, true, false, 0, false, R{ KWAF_REPORT_ZEQ_BLOCK }, 3, 0, 0 } },
    { "learning mode, zeq attack", WS | GRPC, { KWAF_STATE_ZEQ, 0, 1 },
      { true, 3, true, true, 0, false, R{ KWAF_REPORT_ZEQ_BLOCK }, 3, 0, 0 } },

    // reports of a pass
    { "zeq attack on a host it may not block", ALL, { KWAF_STATE_PASS, 0, 0, 0, 2 },
      { false, 0, false, false, 0, false, R{ KWAF_REPORT_ZEQ_PASS }, 0, 0, 0 } },
    { "API-firewall block on a learning URL", ALL, { KWAF_STATE_PASS, KWAF_STATE_API_FW, 0, 0, 0, 2 },
      { false, 0, false, false, 0, false, R{ KWAF_REPORT_AF_PASS }, 0, 14, 0 } },
    // a learning-mode rule block of a request meant for the zeq analyzer is
    // reported there, unless its host must be a zeq host and is not
    { "learning-mode rule, zeq host wanted", HTTP | GRPC,
      { KWAF_STATE_RULE, KWAF_STATE_RULE, 1, 0, 0, 0, 0, 0, 0, 0, true },
      { false, 0, false, false, 0, false, R{ KWAF_REPORT_RULE_LM }, 0, 2, 0 } },
    { "learning-mode rule, any host", WS,
      { KWAF_STATE_RULE, KWAF_STATE_RULE, 1, 0, 0, 0, 0, 0, 0, 0, true },
      { false, 0, false, false, 0, false, R{}, 0, 2, 0 } },

    // what only a plain request reports
    { "IP blacklist with its event", HTTP, { KWAF_STATE_IP_BL, 0, 0, 0, 0, 0, 0, 0, 2 },
      { true, 16, false, false, 0, false, R{ KWAF_REPORT_IP_BL }, 16, 0, 0 } },
    { "IP blacklist with its event", WS | GRPC, { KWAF_STATE_IP_BL, 0, 0, 0, 0, 0, 0, 0, 2 },
      { true, 16, false, false, 0, false, R{}, 16, 0, 0 } },
    { "request logger now", HTTP, { KWAF_STATE_PASS, 0, 0, 0, 0, 0, 0, 0, 0, 1 },
      { false, 0, false, true, 0, false, R{ KWAF_REPORT_LOGGER }, 0, 0, 0 } },
    { "request logger at the end", HTTP, { KWAF_STATE_PASS, 0, 0, 0, 0, 0, 0, 0, 0, 3 },
      { false, 0, false, true, 0, false, R{}, 0, 0, 0, true } },
    { "request logger", WS | GRPC, { KWAF_STATE_PASS, 0, 0, 0, 0, 0, 0, 0, 0, 1 },
      { false, 0, false, true, 0, false, R{}, 0, 0, 0 } },
};

class VerdictDecideTest : public RequestStepTest {};

TEST_F(VerdictDecideTest, TheThreeTransports)
{
    ngx_url_t zeq_addr;
    ngx_memzero(&zeq_addr, sizeof(zeq_addr));
    const struct { int bit; int index; } transports[] = {
        { HTTP, KWAF_TRANSPORT_HTTP }, { WS, KWAF_TRANSPORT_WS }, { GRPC, KWAF_TRANSPORT_GRPC },
    };
    int checked = 0;
    for (const Case &c : cases) {
        for (const auto &t : transports) {
            if (!(c.transports & t.bit)) {
                continue;
            }
            const kwaf_transport_t *tr = &kwaf_transports[t.index];
            SCOPED_TRACE(testing::Message() << c.name << " (" << tr->name << ")");
            checked++;
            ctx->state = c.in.state;
            ctx->lm_state = c.in.lm_state;
            ctx->lm = c.in.lm;
            ctx->score_lm = c.in.score_lm;
            ctx->zeq_lm = c.in.zeq_lm;
            ctx->af_lm = c.in.af_lm;
            ctx->rule_blocks = c.in.rule_blocks;
            ctx->noban_blocks = c.in.noban_blocks;
            ctx->ip_blacklisted = c.in.ip_blacklisted;
            ctx->logger_mode = c.in.logger_mode;
            ctx->unblocked = 0;
            ctx->zeq_send = c.in.zeq_bound;
            ctx->zeq_host = 0;
            mcf->zeq_addr = c.in.zeq_bound ? &zeq_addr : nullptr;

            kwaf_verdict_t v = kwaf_verdict_decide(tr, mcf, ctx, &r);

            EXPECT_EQ(v.block != 0, c.out.block);
            EXPECT_EQ(v.block_type, c.out.block_type);
            EXPECT_EQ(v.count != 0, c.out.count);
            EXPECT_EQ(v.note != 0, c.out.note);
            EXPECT_EQ(v.failure_event, c.out.failure_event);
            EXPECT_EQ(v.request_log != 0, c.out.request_log);
            EXPECT_EQ(v.logger_end != 0, c.out.logger_end);
            EXPECT_EQ(std::vector<int>(v.report, v.report + v.reports), c.out.reports);
            EXPECT_EQ(ctx->state, c.out.state_after);
            EXPECT_EQ(ctx->lm_state, c.out.lm_state_after);
            EXPECT_EQ(ctx->unblocked, c.out.unblocked);
        }
    }
    mcf->zeq_addr = nullptr;
    EXPECT_GT(checked, 0);
}

// A rule block whose rules are all NOBAN, or an extended-rule block whose
// rules are all exempt, is not counted; one rule that is not makes it count.
TEST_F(VerdictDecideTest, ExtendedRuleBlocksCountUnlessEveryRuleIsExempt)
{
    // the extended rules as the event writers see them: word 5 exempts
    const size_t words = 6;
    ngx_array_t *rules = ngx_array_create(pool, 2, words * sizeof(int64_t));
    for (int64_t exempt : { 1, 0 }) {
        auto *w = static_cast<int64_t *>(ngx_array_push(rules));
        ngx_memzero(w, words * sizeof(int64_t));
        w[5] = exempt;
    }
    mcf->erl_rules = rules;
    ctx->erl_hit_idx = ngx_array_create(pool, 2, sizeof(int64_t));

    struct { std::vector<int64_t> hits; bool count; } matched[] = {
        { { 0 }, false },
        { { 1 }, true },
        { { 0, 1 }, true },
    };
    for (const auto &row : matched) {
        ctx->erl_hit_idx->nelts = 0;
        for (int64_t i : row.hits) {
            *static_cast<int64_t *>(ngx_array_push(ctx->erl_hit_idx)) = i;
        }
        ctx->state = KWAF_STATE_ERL;
        ctx->lm = ctx->lm_state = 0;
        kwaf_verdict_t v = kwaf_verdict_decide(&kwaf_transports[KWAF_TRANSPORT_HTTP], mcf, ctx, &r);
        EXPECT_TRUE(v.block);
        EXPECT_EQ(v.block_type, KWAF_STATE_ERL);
        EXPECT_EQ(v.count != 0, row.count) << row.hits.size() << " hits";
        EXPECT_EQ(std::vector<int>(v.report, v.report + v.reports), R{ KWAF_REPORT_ERL });
    }
    mcf->erl_rules = nullptr;
    ctx->erl_hit_idx = nullptr;
}

}  // namespace
