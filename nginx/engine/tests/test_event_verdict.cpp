// Step 10 of the driver: verdict codes, learning-mode conversion and the
// events each state emits (kinds, counts, the hits they carry), seen through
// the record observer.
#include "test_request_fixture.h"

#include <map>
#include <string>
#include <vector>

namespace {

// Drives kwaf_step_verdict over hand-built request contexts and checks its return code, the
// finished, unblocked and learning-mode fields it leaves behind, and the records caught in the
// fixture's seen list, which are read back field by field. The fixture sets both block scores to 8
// and prepares the score rows. scored() files each hit both into ctx's scored_hits and into a
// per-node row, so a case that reuses the context must reset the counts and rows first. Text
// fields such as description and mz are compared after unb64 turns them back from base64.
std::string unb64(const std::string &s)
{
    // Sized to the base64 upper bound of three bytes per four characters, rounded up; 12
    // characters give 9 bytes. resize then trims the string to dst.len, the length actually
    // decoded.
    std::string out((s.size() + 3) / 4 * 3, '\0');
    ngx_str_t src = { s.size(), (u_char *) s.data() };
    ngx_str_t dst = { 0, (u_char *) &out[0] };
    EXPECT_EQ(ngx_decode_base64(&dst, &src), NGX_OK);
    out.resize(dst.len);
    return out;
}

class VerdictTest : public EventRecordTest {
protected:
    void SetUp() override
    {
        EventRecordTest::SetUp();
        mcf->total_block_score = 8;
        mcf->rule_block_score = 8;
        request_line("GET", "/");
        score_rows();
    }

    // a scored hit of rule `id` under node `node` marked `mark`
    kwaf_match_t *scored(uint64_t node, int64_t mark, int64_t id, bool noapi = false)
    {
        auto *rule = static_cast<kwaf_rule_t *>(ngx_pcalloc(pool, sizeof(kwaf_rule_t)));
        rule->id = id;
        rule->noapi = noapi;
        auto *hit = static_cast<kwaf_match_t *>(ngx_pcalloc(pool, sizeof(kwaf_match_t)));
        hit->rule = rule;
        hit->zone = KWAF_ZONE_ARGS;
        // The hit takes the next free slot, and the node's row stores that slot index rather than
        // the pointer.
        uint64_t idx = ctx->scored_hit_count++;
        ctx->scored_hits[idx] = hit;
        // Element 0 of a row is its length and entries start at 1. A second hit on node 0 lands at
        // rows[0][2], and the length becomes 2.
        rows[node][1 + rows[node][0]++] = idx;
        ctx->score_marks[node] = mark;
        // score_nodes must cover the highest node used, so a hit on node 2 raises it to at least
        // 3.
        ctx->score_nodes = std::max<uint64_t>(ctx->score_nodes, node + 1);
        return hit;
    }

    // Keeps capture order, so comparisons check both which rules were reported and in what order.
    std::vector<std::string> ids(ngx_uint_t kind)
    {
        std::vector<std::string> v;
        for (auto &s : seen) {
            if (s.kind == kind) {
                v.push_back(field(s.record, "rule_id"));
            }
        }
        return v;
    }
};

using V = std::vector<std::string>;

TEST_F(VerdictTest, RuleBlockReportsFirstTaggedNodeUnlessAllRules)
{
    struct Case { int64_t log_all; int64_t lm; ngx_int_t rc; V kind2; };
    // Nodes 0 and 1 are marked 2 and node 2 is marked 1. By default only node 0's reportable hits
    // appear; log_all_rules adds every non-NOAPI hit, and learning mode adds node 1 but not node
    // 2.
    Case cases[] = {
        { 0, 0, NGX_HTTP_FORBIDDEN, V{ "11", "12" } },
        { 1, 0, NGX_HTTP_FORBIDDEN, V{ "11", "12", "21", "31" } },
        // learning mode passes and reports every node marked 2
        { 0, 1, NGX_DECLINED, V{ "11", "12", "21" } },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "log_all " << c.log_all << " lm " << c.lm);
        seen.clear();
        // The context is reused across cases. Without clearing the hit count, node count and all
        // four row lengths, the previous case's hits would be reported again.
        ctx->scored_hit_count = 0;
        ctx->score_nodes = 0;
        for (int i = 0; i < 4; i++) {
            rows[i][0] = 0;
        }
        scored(0, 2, 11);
        scored(0, 2, 12);
        scored(0, 2, 13, true);     // NOAPI: never reported
        scored(1, 2, 21);
        scored(2, 1, 31);
        ctx->state = KWAF_STATE_RULE;
        ctx->lm_state = KWAF_STATE_RULE;
        ctx->lm = c.lm;
        // Cleared so the check below proves that the verdict step sets it.
        ctx->finished = 0;
        mcf->log_all_rules = c.log_all;
        EXPECT_EQ(kwaf_step_verdict(mcf, ctx, &r), c.rc);
        EXPECT_EQ(ctx->finished, 1);
        EXPECT_EQ(ids(KWAF_STATE_RULE), c.kind2);
        // Every record carries lm, and blocked is always its opposite.
        for (auto &s : seen) {
            EXPECT_EQ(field(s.record, "lm"), c.lm ? "true" : "false");
            EXPECT_EQ(field(s.record, "blocked"), c.lm ? "false" : "true");
        }
    }
}

TEST_F(VerdictTest, ScoreBlockAndLearningModeScoreReports)
{
    scored(0, 1, 41);
    scored(0, 1, 42);
    scored(1, 2, 51);
    // Node 1 holds hit 51 marked 2, yet the score verdict reports only node 0's hits, which are
    // marked 1.
    ctx->state = KWAF_STATE_SCORE;
    ctx->lm_state = KWAF_STATE_SCORE;
    EXPECT_EQ(kwaf_step_verdict(mcf, ctx, &r), NGX_HTTP_FORBIDDEN);
    EXPECT_EQ(ids(KWAF_STATE_SCORE), (V{ "41", "42" }));

    // reached only through learning-mode hits: passes, reported the same way
    seen.clear();
    ctx->state = KWAF_STATE_SCORE;
    // A score reached through learning-mode hits passes with NGX_DECLINED and sets unblocked, but
    // it reports the same rules.
    ctx->score_lm = 1;
    EXPECT_EQ(kwaf_step_verdict(mcf, ctx, &r), NGX_DECLINED);
    EXPECT_EQ(ctx->unblocked, 1);
    EXPECT_EQ(ids(KWAF_STATE_SCORE), (V{ "41", "42" }));
}

TEST_F(VerdictTest, AnalyzerAndListVerdicts)
{
    kwaf_match_t zh[2];
    ngx_memzero(zh, sizeof(zh));
    zh[0].zone = KWAF_ZONE_HEADERS;
    zh[0].header_name = str("X-Api");
    zh[1].zone = KWAF_ZONE_ARGS;
    kwaf_rule_t af_rule;
    ngx_memzero(&af_rule, sizeof(af_rule));
    kwaf_match_t af[2];
    ngx_memzero(af, sizeof(af));
    // The API-firewall case expects these texts to be copied unchanged into long_description.
    af[0].text = str("YmFkIHR5cGU=");
    af[1].text = str("bWlzc2luZw==");

    // kinds gives the expected record count for each event kind. An empty map means nothing is
    // emitted, as for the blacklist with ipbl 1 and for a ban. Under learning mode, an analyzer
    // failure passes and leaves lm_state at 5.
    struct Case {
        int64_t state; int64_t lm; int64_t ipbl; ngx_int_t rc; std::map<ngx_uint_t, size_t> kinds;
        int64_t lm_state_after;
    } cases[] = {
        { KWAF_STATE_ZEQ, 0, 0, NGX_HTTP_FORBIDDEN, { { 3, 1 } }, 0 },
        { KWAF_STATE_API_FW, 0, 0, NGX_HTTP_FORBIDDEN, { { 14, 2 } }, 0 },
        { KWAF_STATE_ANALYZER_FAIL, 0, 0, NGX_HTTP_FORBIDDEN, { { 5, 1 } }, 0 },
        { KWAF_STATE_ANALYZER_FAIL, 1, 0, NGX_DECLINED, { { 5, 1 } }, 5 },
        { KWAF_STATE_IP_BL, 0, 2, NGX_HTTP_FORBIDDEN, { { 16, 1 } }, 0 },
        { KWAF_STATE_IP_BL, 0, 1, NGX_HTTP_FORBIDDEN, {}, 0 },
        { KWAF_STATE_BANNED, 0, 0, NGX_HTTP_FORBIDDEN, {}, 0 },
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "state " << c.state << " lm " << c.lm);
        seen.clear();
        ctx->state = c.state;
        ctx->lm = c.lm;
        ctx->lm_state = 0;
        ctx->ip_blacklisted = c.ipbl;
        // Both ZEQ zone hits and both analyzer hits are present in every case. ZEQ yields one
        // record for the two zones, while the API firewall yields one record per analyzer hit.
        ctx->zeq_zone_n = 2;
        ctx->zeq_zone_hits[0] = &zh[0];
        ctx->zeq_zone_hits[1] = &zh[1];
        ctx->af_hit_count = 2;
        ctx->af_hits[0] = &af[0];
        ctx->af_hits[1] = &af[1];
        ngx_str_null(&ctx->reason);
        EXPECT_EQ(kwaf_step_verdict(mcf, ctx, &r), c.rc);
        std::map<ngx_uint_t, size_t> kinds;
        for (auto &s : seen) {
            kinds[s.kind]++;
            EXPECT_EQ(field(s.record, "bt"), std::to_string(s.kind));
        }
        EXPECT_EQ(kinds, c.kinds);
        EXPECT_EQ(ctx->lm_state, c.lm_state_after);
        if (c.state == KWAF_STATE_ZEQ) {
            // The header hit contributes its header name and the ARGS hit its zone name, joined
            // with |.
            EXPECT_EQ(unb64(field(seen[0].record, "mz")), "X-Api|ARGS");
            EXPECT_EQ(unb64(field(seen[0].record, "description")), "Kestrova AI ZEQ");
        }
        if (c.state == KWAF_STATE_API_FW) {
            EXPECT_EQ(field(seen[0].record, "long_description"), "YmFkIHR5cGU=");
            EXPECT_EQ(field(seen[1].record, "long_description"), "bWlzc2luZw==");
            EXPECT_EQ(unb64(field(seen[1].record, "description")), "Kestrova API Firewall");
        }
    }
}

TEST_F(VerdictTest, ExtendedRuleBlockReportsEventRulesOnly)
{
    // entries as the engine reads them: id, pass, event, lm, kind, counter_exempt
    mcf->erl_rules = ngx_array_create(pool, 3, 8 * sizeof(int64_t));
    // The last two of the eight slots stay zero. Only 901 has event set with lm clear, and it is
    // the only one expected below; 903 has event set but lm set too.
    int64_t entries[3][8] = { { 901, 0, 1, 0, 0, 0 }, { 902, 0, 0, 0, 0, 0 }, { 903, 0, 1, 1, 0, 0 } };
    for (auto &e : entries) {
        ngx_memcpy(ngx_array_push(mcf->erl_rules), e, sizeof(e));
    }
    // The indexes refer to erl_rules entries by position and cover all three.
    ctx->erl_hit_idx = ngx_array_create(pool, 3, sizeof(int64_t));
    for (int64_t i : { 0, 1, 2 }) {
        *(int64_t *) ngx_array_push(ctx->erl_hit_idx) = i;
    }
    ctx->state = KWAF_STATE_ERL;
    EXPECT_EQ(kwaf_step_verdict(mcf, ctx, &r), NGX_HTTP_FORBIDDEN);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, (ngx_uint_t) KWAF_STATE_ERL);
    EXPECT_EQ(field(seen[0].record, "rule_id"), "901");
    // The ERL record carries bt 2, not its kind, and an empty mz.
    EXPECT_EQ(field(seen[0].record, "bt"), "2");
    EXPECT_EQ(field(seen[0].record, "mz"), "");
}

TEST_F(VerdictTest, RequestLoggerPass)
{
    // With state 0, logger mode 1 emits one kind-0 record at once and moves logger_mode to 2.
    ctx->state = 0;
    ctx->logger_mode = 1;
    EXPECT_EQ(kwaf_step_verdict(mcf, ctx, &r), NGX_DECLINED);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].kind, 0u);
    EXPECT_EQ(field(seen[0].record, "request_type"), "bG9nZ2Vy");
    EXPECT_EQ(unb64(field(seen[0].record, "description")), "Request logger");
    EXPECT_EQ(ctx->logger_mode, 2);

    // mode 3: the record is made when the request ends, not when it is blocked
    seen.clear();
    ctx->logger_mode = 3;
    ctx->state = 0;
    EXPECT_EQ(kwaf_step_verdict(mcf, ctx, &r), NGX_DECLINED);
    EXPECT_TRUE(seen.empty());
    // Mode 3 registers a request cleanup instead, and calling that cleanup directly produces the
    // record.
    ASSERT_NE(r.cleanup, nullptr);
    kwaf_request_logger_event_cleanup(&r);
    ASSERT_EQ(seen.size(), 1u);
    // With a blocking state set, the same cleanup adds no record.
    ctx->state = KWAF_STATE_RULE;
    ctx->logger_mode = 3;
    kwaf_request_logger_event_cleanup(&r);
    EXPECT_EQ(seen.size(), 1u);
}

TEST_F(VerdictTest, ZeqZonesJoinViewsWithoutHeaderMarker)
{
    kwaf_match_t h[3];
    ngx_memzero(h, sizeof(h));
    h[0].zone = KWAF_ZONE_URL;
    h[1].zone = KWAF_ZONE_HEADERS;
    h[1].header_name = str("Cookie");
    h[2].zone = KWAF_ZONE_BODY;
    ctx->zeq_zone_n = 3;
    for (int i = 0; i < 3; i++) {
        ctx->zeq_zone_hits[i] = &h[i];
    }
    kwaf_make_zeq_zones(ctx, &r);
    // Views are joined with |, and a header hit appears by its header name alone, with no zone
    // marker.
    EXPECT_EQ(std::string((char *) ctx->zeq_zones.data, ctx->zeq_zones.len), "URL|Cookie|BODY");
    // With no zone hits, the joined string is empty.
    ctx->zeq_zone_n = 0;
    kwaf_make_zeq_zones(ctx, &r);
    EXPECT_EQ(ctx->zeq_zones.len, 0u);
}

}  // namespace
