// The verdict step of a gRPC call: learning-mode conversion and the events
// each state and secondary state emits, seen through the record observer.
#include "../../engine/tests/test_request_fixture.h"

#include "kwaf_ext.h"
#include "../kwaf_grpc.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using V = std::vector<std::string>;

// Runs kwaf_grpc_process_result on a request context that each test fills with scored hits and
// anti-virus hits, then checks the records the EventRecordTest observer collected in `seen`; every
// test starts from a POST to /pkg.Svc/Call with both block scores at 8 and score rows prepared by
// score_rows().
class GrpcResultTest : public EventRecordTest {
protected:
    void SetUp() override
    {
        EventRecordTest::SetUp();
        mcf->total_block_score = 8;
        mcf->rule_block_score = 8;
        request_line("POST", "/pkg.Svc/Call");
        score_rows();
    }

    kwaf_match_t *hit(int64_t id)
    {
        // Both objects come from ngx_pcalloc, so every field left unset is zero; the rule carries
        // only its id and the match only its rule and the body zone.
        auto *rule = static_cast<kwaf_rule_t *>(ngx_pcalloc(pool, sizeof(kwaf_rule_t)));
        rule->id = id;
        auto *h = static_cast<kwaf_match_t *>(ngx_pcalloc(pool, sizeof(kwaf_match_t)));
        h->rule = rule;
        h->zone = KWAF_ZONE_BODY;
        return h;
    }

    // a scored hit of rule `id` under node `node` marked `mark`
    void scored(uint64_t node, int64_t mark, int64_t id)
    {
        // Appends the hit to scored_hits and its index to the node's row, where rows[node][0] is
        // the row's count and entries start at slot 1; the four scored() calls of
        // StatesAndTheirEvents give indexes 0 to 3, leaving rows[2] = {2, 2, 3}.
        uint64_t idx = ctx->scored_hit_count++;
        ctx->scored_hits[idx] = hit(id);
        rows[node][1 + rows[node][0]++] = idx;
        // The node's mark is overwritten by each call, and score_nodes only grows, so calling with
        // node 2 leaves it at least 3.
        ctx->score_marks[node] = mark;
        ctx->score_nodes = std::max<uint64_t>(ctx->score_nodes, node + 1);
    }

    void av_hit(int64_t id)
    {
        ctx->av_hits[ctx->av_hit_count++] = hit(id);
    }

    // One "kind:rule_id" string per record, printed when a count check fails and compared directly
    // in RuleBlockEventsCarryTheirRules.
    V kinds()
    {
        V v;
        for (auto &s : seen) {
            v.push_back(std::to_string(s.kind) + ":" + field(s.record, "rule_id"));
        }
        return v;
    }

    void run()
    {
        ngx_str_t text = str("msg");
        kwaf_grpc_process_result(&text, ctx, &r, mcf);
    }
};

TEST_F(GrpcResultTest, StatesAndTheirEvents)
{
    struct Case {
        const char *name;
        int64_t lm, state, lm_state, zeq_lm, score_lm, av_lm, log_all;
        int64_t state_after;
        size_t events;          // records built
        std::vector<ngx_uint_t> kinds;
    } cases[] = {
        // a rule block: the first rule-block group only
        {"rule block", 0, 2, 0, 0, 0, 0, 0, 2, 1, {2}},
        {"rule block, all rules logged", 0, 2, 0, 0, 0, 0, 1, 2, 4, {2, 2, 2, 2}},
        // learning mode: S becomes 0, the secondary rule log reports every group
        {"rule block in learning mode", 1, 2, 2, 0, 0, 0, 0, 0, 2, {2, 2}},
        {"score block", 0, 1, 0, 0, 0, 0, 0, 1, 2, {1, 1}},
        // only through learning-mode hits: recorded as a pass with its lines
        {"score through learning hits", 0, 1, 1, 0, 1, 0, 0, 0, 2, {1, 1}},
        {"score block in learning mode", 1, 1, 1, 0, 0, 0, 0, 0, 2, {1, 1}},
        {"anti-virus finding", 0, 4, 0, 0, 0, 0, 0, 4, 2, {4, 4}},
        {"anti-virus kept in S2 with the record mark", 0, 0, 4, 0, 0, 1, 0, 0, 2, {4, 4}},
        {"anti-virus kept in S2 without it", 0, 0, 4, 0, 0, 0, 0, 0, 0, {}},
        {"zeq attack", 0, 3, 0, 0, 0, 0, 0, 3, 1, {3}},
        {"zeq attack it may not block", 0, 0, 0, 2, 0, 0, 0, 0, 1, {3}},
        {"analyzer failure", 0, 5, 0, 0, 0, 0, 0, 5, 1, {5}},
        {"analyzer failure in learning mode", 1, 5, 0, 0, 0, 0, 0, 0, 1, {5}},
        {"clean", 0, 0, 0, 0, 0, 0, 0, 0, 0, {}},
    };
    // ctx, rows and mcf are shared by all cases, so every field a case can change is put back
    // before its hits are rebuilt.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        seen.clear();
        ctx->lm = c.lm;
        ctx->state = c.state;
        ctx->lm_state = c.lm_state;
        ctx->zeq_lm = c.zeq_lm;
        ctx->score_lm = c.score_lm;
        ctx->av_lm = c.av_lm;
        ctx->unblocked = 0;
        ctx->request_type = 0;
        mcf->log_all_rules = c.log_all;
        ctx->scored_hit_count = ctx->score_nodes = ctx->av_hit_count = 0;
        for (int i = 0; i < KWAF_SCORE_NODES_MAX; i++) {
            rows[i][0] = 0;
            ctx->score_marks[i] = 0;
        }
        // Every case gets the same hits: rules 100 and 101 under nodes 0 and 1 marked 2, and rules
        // 200 and 201 together under node 2 marked 1.
        scored(0, 2, 100);
        scored(1, 2, 101);
        scored(2, 1, 200);
        scored(2, 1, 201);
        // For a score verdict (state or lm_state 1) nodes 0 and 1 lose their mark, leaving node 2
        // as the only marked node.
        if (c.state == 1 || c.lm_state == 1) {
            ctx->score_marks[0] = ctx->score_marks[1] = 0;
        }
        av_hit(300);
        av_hit(301);

        run();

        EXPECT_EQ(ctx->state, c.state_after);
        EXPECT_EQ(ctx->request_type, KWAF_REQ_GRPC);
        // ASSERT rather than EXPECT, so the loop below never indexes past the records actually
        // built.
        ASSERT_EQ(seen.size(), c.events) << ::testing::PrintToString(kinds());
        for (size_t i = 0; i < c.kinds.size(); i++) {
            EXPECT_EQ(seen[i].kind, c.kinds[i]) << i;
        }
        // A learning-mode analyzer failure ends with state 0 (its state_after), and the failure
        // must then be found in lm_state.
        if (c.state == 5 && c.lm) {
            EXPECT_EQ(ctx->lm_state, 5);
        }
    }
}

// Rules 100 and 102 share node 0 and rule 101 sits alone under node 1, all marked 2; only node 0's
// two rules are reported, in insertion order.
TEST_F(GrpcResultTest, RuleBlockEventsCarryTheirRules)
{
    ctx->state = KWAF_STATE_RULE;
    scored(0, 2, 100);
    scored(0, 2, 102);
    scored(1, 2, 101);
    run();
    EXPECT_EQ(kinds(), (V{ "2:100", "2:102" }));
}

TEST_F(GrpcResultTest, ZeqEventHasItsReasonAndRunsOnceHitsAreFreed)
{
    ctx->state = KWAF_STATE_ZEQ;
    scored(0, 2, 100);
    run();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, (ngx_uint_t) KWAF_STATE_ZEQ);
    EXPECT_EQ(s(ctx->reason), "Kestrova AI ZEQ");
    // the hits are reported once: a second run finds none
    EXPECT_EQ(ctx->scored_hit_count, 0u);
    seen.clear();
    ctx->state = KWAF_STATE_RULE;
    run();
    EXPECT_EQ(seen.size(), 0u);
}

TEST_F(GrpcResultTest, ClearAnalysisKeepsTheVerdict)
{
    // rec only gives the three connection pointers a non-null address; kwaf_clear_analysis must
    // null them all the same.
    kwaf_ext_conn_t rec{};
    ctx->state = KWAF_STATE_ZEQ;
    ctx->pending = 1;
    ctx->zeq_send = 1;
    ctx->zeq_skip = 1;
    ctx->rule_blocks = 2;
    ctx->noban_blocks = 1;
    scored(0, 2, 100);
    ctx->zeq_sending = ctx->clam_retry = ctx->icap_retry = 1;
    ctx->zeq_attempts = ctx->clam_attempts = ctx->icap_attempts = 3;
    ctx->zeq_done = ctx->icap_ready = 1;
    ctx->zeq_conn = ctx->clam_conn = ctx->icap_conn = &rec;

    kwaf_clear_analysis(ctx);

    EXPECT_EQ(ctx->scored_hit_count, 0u);
    EXPECT_EQ(ctx->score_nodes, 0u);
    EXPECT_EQ(ctx->zeq_sending + ctx->clam_retry + ctx->icap_retry, 0);
    EXPECT_EQ(ctx->zeq_attempts + ctx->clam_attempts + ctx->icap_attempts, 0);
    EXPECT_EQ(ctx->zeq_done + ctx->icap_ready, 0);
    EXPECT_EQ(ctx->zeq_conn, nullptr);
    EXPECT_EQ(ctx->clam_conn, nullptr);
    EXPECT_EQ(ctx->icap_conn, nullptr);
    // what this variant keeps
    EXPECT_EQ(ctx->state, KWAF_STATE_ZEQ);
    EXPECT_EQ(ctx->pending, 1);
    EXPECT_EQ(ctx->zeq_send, 1);
    EXPECT_EQ(ctx->zeq_skip, 1);
    EXPECT_EQ(ctx->rule_blocks, 2);
    EXPECT_EQ(ctx->noban_blocks, 1);
}

}  // namespace
