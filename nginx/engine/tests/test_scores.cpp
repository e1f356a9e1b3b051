// Whitelists, learning mode, extended whitelist operands, scoring, zone
// lists and rule lines, on real nginx pools, arrays and trees.
#include "test_rules_fixture.h"

#include <string>
#include <vector>

namespace {

using S = std::string;

class ScoresTest : public MatchTest {
protected:
    void SetUp() override
    {
        MatchTest::SetUp();
        // Both block thresholds are 8, so two score-4 hits of one tag reach the total and a single
        // score-8 rule reaches the per-rule limit; zeq_score starts high so the zeq hand-over
        // stays out of play unless a test lowers it.
        mcf->rule_block_score = 8;
        mcf->total_block_score = 8;
        mcf->zeq_score = 100;
        // hit_list has to exist before score() or check_scores push into it; ngx_array_push grows
        // it past the starting capacity of 2.
        ctx->hit_list = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
    }

    // The rule comes from ngx_pcalloc, so every flag (wl, lm, bypass, nozeq, zeq, lm_only,
    // from_conf) starts at 0 and only the id, tag and score are set; the default score of 4 is
    // half of each block threshold.
    kwaf_rule_t *rule(int64_t id, const S &tag = "$SQL", int64_t score = 4)
    {
        auto *r_ = static_cast<kwaf_rule_t *>(ngx_pcalloc(pool, sizeof(kwaf_rule_t)));
        r_->id = id;
        r_->score_tag = str(tag);
        r_->score = score;
        return r_;
    }

    // The record is zeroed first, so lm_mark, nozeq_mark and any unset field start at 0;
    // header_name stays empty unless a header is given.
    kwaf_match_t hit(kwaf_rule_t *rl, int32_t start = 0, int32_t end = 0,
        uint64_t zone = KWAF_ZONE_ARGS, const S &header = "")
    {
        kwaf_match_t h;
        ngx_memzero(&h, sizeof(h));
        h.rule = rl;
        h.start = start;
        h.end = end;
        h.zone = zone;
        h.index = -1;
        // Every hit carries the same text, which lets a test compare a copy's content with the
        // original while checking that its pointer differs.
        h.text = str("some text");
        if (!header.empty()) {
            h.header_name = str(header);
        }
        return h;
    }

    // Hits are copied in by value; an empty list gives an empty array, which the tests also use as
    // the output array of the apply functions.
    ngx_array_t *array(std::initializer_list<kwaf_match_t> hs)
    {
        ngx_array_t *a = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
        for (const auto &h : hs) {
            *static_cast<kwaf_match_t *>(ngx_array_push(a)) = h;
        }
        return a;
    }

    // Copies the elements into a vector, so assertions can index results by position.
    static std::vector<kwaf_match_t> v(ngx_array_t *a)
    {
        auto *h = static_cast<kwaf_match_t *>(a->elts);
        return std::vector<kwaf_match_t>(h, h + a->nelts);
    }

    // scores hits as a zone would: appended to hit_list, then check_scores
    ngx_int_t score(std::initializer_list<kwaf_match_t> hs, kwaf_score_tree_t *tree)
    {
        // Hits are added after whatever hit_list already holds, and the count passed to
        // check_scores is the number of hits given here, not the list's length.
        for (const auto &h : hs) {
            *static_cast<kwaf_match_t *>(ngx_array_push(ctx->hit_list)) = h;
        }
        return check_scores(mcf, ctx, hs.size(), &r, tree);
    }

    // Looks the tag up by its bytes with their CRC32 as the hash; ngx_str_rbtree_lookup gives null
    // when the tree has no node for the tag.
    kwaf_score_node_t *node(kwaf_score_tree_t *tree, const S &tag)
    {
        ngx_str_t t = str(tag);
        return reinterpret_cast<kwaf_score_node_t *>(
            ngx_str_rbtree_lookup(&tree->tree, &t, ngx_crc32_long(t.data, t.len)));
    }

    // Each piece starts at needle and ends before ", client", or at the next newline if that is
    // missing; if neither follows, the piece runs to the end, at becomes npos and the next find
    // stops the loop.
    static std::vector<S> lines(const S &log, const S &needle = "Kestrova WAF: the request")
    {
        std::vector<S> out;
        size_t at = 0;
        while ((at = log.find(needle, at)) != S::npos) {
            size_t end = log.find(", client", at);
            if (end == S::npos) {
                end = log.find('\n', at);
            }
            out.push_back(log.substr(at, end - at));
            at = end;
        }
        return out;
    }

    // Shared tree for tests that keep scoring into one tree across calls; cases needing a clean
    // tree each time declare a local one.
    kwaf_score_tree_t tree{};
};

// A WL hit is expected to remove an RL hit when the ids match, when the WL id is KWAF_RULE_ANY,
// or, for another id, when the WL range encloses the hit's: 0..20 covers 3..9, while 4..20 and
// 0..8 do not.
TEST_F(ScoresTest, WhitelistRemovesByIdAnyIdOrRange)
{
    kwaf_rule_t *rl = rule(50000);
    kwaf_rule_t *other = rule(50001);
    struct C {
        const char *what;
        int64_t wl_id;
        int32_t ws, we;          // WL hit range
        int32_t hs, he;          // RL hit range
        kwaf_rule_t *hit_rule;
        bool removed;
    } cases[] = {
        { "same id", 50000, 0, 0, 3, 9, rl, true },
        { "any id", KWAF_RULE_ANY, 0, 0, 3, 9, rl, true },
        { "other id, covering range", 50002, 0, 20, 3, 9, other, true },
        { "other id, range too short", 50002, 4, 20, 3, 9, other, false },
        { "other id, range ends early", 50002, 0, 8, 3, 9, other, false },
    };
    for (const auto &c : cases) {
        kwaf_rule_t *w = rule(c.wl_id);
        w->wl = 1;
        ngx_array_t *out = array({});
        // The return value and out->nelts both count the hits that were kept, so in every case the
        // two assertions agree.
        ngx_int_t n = apply_wl_entries(mcf, &r, array({ hit(w, c.ws, c.we) }),
                                       array({ hit(c.hit_rule, c.hs, c.he) }), out);
        EXPECT_EQ(n, c.removed ? 0 : 1) << c.what;
        EXPECT_EQ(out->nelts, c.removed ? 0u : 1u) << c.what;
    }
}

// A KWAF_RULE_ANY whitelist with nozeq is expected to remove nothing: the plain hit stays but gets
// nozeq_mark, and the bypass hit is left as it was.
TEST_F(ScoresTest, WhitelistKeepsBypassAndNozeqHits)
{
    kwaf_rule_t *bypass = rule(50000);
    bypass->bypass = 1;
    kwaf_rule_t *plain = rule(50001);
    kwaf_rule_t *w = rule(KWAF_RULE_ANY);
    w->wl = 1;
    w->nozeq = 1;
    ngx_array_t *out = array({});
    ngx_int_t n = apply_wl_entries(mcf, &r, array({ hit(w) }),
                                   array({ hit(bypass), hit(plain) }), out);
    ASSERT_EQ(n, 2);
    auto got = v(out);
    EXPECT_EQ(got[0].nozeq_mark, 0);     // bypass rules are not looked at
    EXPECT_EQ(got[1].nozeq_mark, 1);     // kept, but out of the zeq hand-over

    // no WL hits at all: everything passes unchanged
    out = array({});
    // With an empty WL array the single hit comes through, so the call returns 1.
    EXPECT_EQ(apply_wl_entries(mcf, &r, array({}), array({ hit(plain) }), out), 1);
}

// A non-null named_targets array, even an empty one, makes the WL compare header names; the
// expected matches ignore case ("Cookie" against "COOKIE").
TEST_F(ScoresTest, NamedHeaderWhitelistComparesNames)
{
    kwaf_rule_t *rl = rule(50000);
    kwaf_rule_t *w = rule(50000);
    w->wl = 1;
    w->named_targets = ngx_array_create(pool, 1, sizeof(kwaf_rule_target_t));
    kwaf_rule_t *wnozeq = rule(50000);
    *wnozeq = *w;
    wnozeq->nozeq = 1;
    // from_conf on the RL rule is expected to keep the hit even when the names are equal.
    kwaf_rule_t *conf_rl = rule(50000);
    conf_rl->from_conf = 1;

    struct C {
        const char *what;
        kwaf_rule_t *wl, *rl;
        S wl_name, hit_name;
        bool removed;
        int64_t nozeq_mark;
    } cases[] = {
        { "same name any case", w, rl, "Cookie", "COOKIE", true, 0 },
        { "other name", w, rl, "Cookie", "Referer", false, 0 },
        { "passed-over nozeq list still marks", wnozeq, rl, "Cookie", "Referer", false, 1 },
        { "configured rule, list rule from elsewhere", w, conf_rl, "Cookie", "Cookie", false, 0 },
    };
    for (const auto &c : cases) {
        ngx_array_t *out = array({});
        apply_wl_entries(mcf, &r, array({ hit(c.wl, 0, 0, KWAF_ZONE_HEADERS, c.wl_name) }),
                         array({ hit(c.rl, 0, 0, KWAF_ZONE_HEADERS, c.hit_name) }), out);
        ASSERT_EQ(out->nelts, c.removed ? 0u : 1u) << c.what;
        if (!c.removed) {
            EXPECT_EQ(v(out)[0].nozeq_mark, c.nozeq_mark) << c.what;
        }
    }
}

TEST_F(ScoresTest, WhitelistLogsOnlyUnderLogAllRules)
{
    kwaf_rule_t *rl = rule(50007);
    kwaf_rule_t *w = rule(50007);
    w->wl = 1;
    // First call runs with log_all_rules still 0, so nothing is logged.
    apply_wl_entries(mcf, &r, array({ hit(w) }), array({ hit(rl) }), array({}));
    EXPECT_EQ(kwaf_test_log().find("WL was applied"), S::npos);

    mcf->log_all_rules = 1;
    server("www.example.com");
    struct C { S host; bool logged; } cases[] = {
        { "", true }, { "*", true }, { ".example.com", true }, { "other.org", false } };
    for (const auto &c : cases) {
        kwaf_test_log_clear();
        mcf->log_all_host = str(c.host);
        apply_wl_entries(mcf, &r, array({ hit(w) }), array({ hit(rl) }), array({}));
        EXPECT_EQ(kwaf_test_log().find("Kestrova WAF: WL was applied to RL ID 50007") != S::npos,
                  c.logged) << c.host;
    }
}

// The LM hit (id 50000, range 3..9) is expected to mark only the hit of the same id; the other id
// and the bypass rule stay unmarked, and all three hits are kept.
TEST_F(ScoresTest, LearningModeMarksFirstMatchAndKeepsAll)
{
    kwaf_rule_t *a = rule(50000), *b = rule(50001), *byp = rule(50002);
    byp->bypass = 1;
    kwaf_rule_t *lm = rule(50000);
    lm->lm = 1;
    kwaf_rule_t *lm_any = rule(KWAF_RULE_ANY);
    lm_any->lm = 1;
    mcf->log_all_rules = 1;
    ngx_array_t *out = array({});
    ngx_int_t n = apply_lm_entries(mcf, &r, array({ hit(lm, 3, 9) }),
                                   array({ hit(a, 3, 9), hit(b, 10, 15), hit(byp, 3, 9) }), out);
    ASSERT_EQ(n, 3);
    auto got = v(out);
    EXPECT_EQ(got[0].lm_mark, 1);
    EXPECT_EQ(got[1].lm_mark, 0);
    EXPECT_EQ(got[2].lm_mark, 0);
    EXPECT_NE(kwaf_test_log().find("Kestrova WAF: LM was applied to RL ID 50000"), S::npos);

    // A KWAF_RULE_ANY LM entry marks b although its range 5..9 lies outside 0..1, while the bypass
    // hit stays at 0.
    out = array({});
    apply_lm_entries(mcf, &r, array({ hit(lm_any, 0, 1) }),
                     array({ hit(b, 5, 9), hit(byp, 5, 9) }), out);
    EXPECT_EQ(v(out)[0].lm_mark, 1);     // any id
    EXPECT_EQ(v(out)[1].lm_mark, 0);
}

// kwaf_erl_wl_match is expected to return 1 to remove a hit, 2 to give it only a nozeq mark, and 0
// otherwise; operand words match regardless of case, an id of -1 matches any rule, and a header
// name must match in full ("x-tok" fails).
TEST_F(ScoresTest, ExtendedWhitelistOperands)
{
    kwaf_rule_t *rl = rule(50000);
    kwaf_match_t args = hit(rl, 0, 0, KWAF_ZONE_ARGS);
    args.arg_name = str("user");
    kwaf_match_t url = hit(rl, 0, 0, KWAF_ZONE_URL);
    kwaf_match_t hdr = hit(rl, 0, 0, KWAF_ZONE_HEADERS, "X-Token");

    struct C {
        const char *what;
        kwaf_match_t *h;
        uint64_t zone;
        int64_t id;
        std::vector<S> words;
        ngx_int_t expect;
    } cases[] = {
        { "ARGS removes an ARGS hit", &args, KWAF_ZONE_ARGS, 50000, { "ARGS" }, 1 },
        { "ARGS leaves a URL hit", &url, KWAF_ZONE_URL, 50000, { "ARGS" }, 0 },
        { "URI removes a URL hit", &url, KWAF_ZONE_URL, 50000, { "uri" }, 1 },
        { "PATH removes a URL hit", &url, KWAF_ZONE_URL, 50000, { "PATH" }, 1 },
        { "any rule id", &args, KWAF_ZONE_ARGS, -1, { "ARGS" }, 1 },
        { "other rule id", &args, KWAF_ZONE_ARGS, 50001, { "ARGS" }, 0 },
        { "header name", &hdr, KWAF_ZONE_HEADERS, 50000, { "x-token" }, 1 },
        { "other header name", &hdr, KWAF_ZONE_HEADERS, 50000, { "x-tok" }, 0 },
        { "NoZEQ alone marks", &url, KWAF_ZONE_URL, 50000, { "nozeq" }, 2 },
        { "$NoZEQ with a zone marks", &args, KWAF_ZONE_ARGS, 50000, { "$NoZEQ", "ARGS" }, 2 },
        { "NoZEQ with another zone", &args, KWAF_ZONE_ARGS, 50000, { "NoZEQ", "BODY" }, 0 },
        { "$mfd: names the argument", &args, KWAF_ZONE_ARGS, 50000, { "$mfd:VVNFUg==" }, 1 },
        { "$mfd: other name", &args, KWAF_ZONE_ARGS, 50000, { "$mfd:dXNl" }, 0 },
    };
    for (const auto &c : cases) {
        // The operand array has exactly one ngx_str_t per word, and its length is passed alongside
        // it.
        ngx_str_t *o = static_cast<ngx_str_t *>(ngx_palloc(pool, sizeof(ngx_str_t) * c.words.size()));
        for (size_t i = 0; i < c.words.size(); i++) {
            o[i] = str(c.words[i]);
        }
        EXPECT_EQ(kwaf_erl_wl_match(c.h, c.zone, c.id, o, c.words.size()), c.expect) << c.what;
    }

    // without entries for the request every hit passes
    ctx->erl_wl = 0;
    ngx_array_t *out = array({});
    EXPECT_EQ(apply_erl_wl_entries(mcf, &r, ctx, array({ args, url }), KWAF_ZONE_ARGS, out), 2);
}

// Expected to keep the first hit of each rule id in input order: starts 1, 2 and 4 survive, while
// the later hits of ids 50000 and 50001 are dropped.
TEST_F(ScoresTest, RemoveDoubleEntriesKeepsFirstOfEachId)
{
    kwaf_rule_t *a = rule(50000), *b = rule(50001), *c = rule(50002);
    ngx_array_t *out = array({});
    ngx_int_t n = remove_double_entries(mcf, &r,
        array({ hit(a, 1), hit(b, 2), hit(a, 3), hit(c, 4), hit(b, 5) }), out);
    ASSERT_EQ(n, 3);
    auto got = v(out);
    EXPECT_EQ(got[0].start, 1);
    EXPECT_EQ(got[1].start, 2);
    EXPECT_EQ(got[2].start, 4);

    // thousands of hits stay linear and exact
    ngx_array_t *many = array({});
    std::vector<kwaf_rule_t *> rules;
    for (int i = 0; i < 300; i++) {
        rules.push_back(rule(50000 + i));
    }
    // 6000 hits cycle through 300 rules, so exactly 300 distinct ids should remain.
    for (int i = 0; i < 6000; i++) {
        *static_cast<kwaf_match_t *>(ngx_array_push(many)) = hit(rules[i % 300], i);
    }
    out = array({});
    EXPECT_EQ(remove_double_entries(mcf, &r, many, out), 300);
}

TEST_F(ScoresTest, ScoringTable)
{
    // lm_mark is set on the hit and lm_only on its rule, to check which hits count toward a block.
    struct H { int64_t id; S tag; int64_t score; int lm_mark; int lm_only; };
    // From the rows, state is 1 when the tag total reaches 8 and 2 when one rule's score does.
    // lm_state tracks the same verdict in learning mode too. In normal mode a rule block stops
    // scoring: 8 then 4 leaves a total of 8, while learning mode adds up to 12.
    struct C {
        const char *what;
        int64_t lm;
        std::vector<H> hits;
        int64_t state, lm_state, score_lm, rule_blocks;
        int64_t total;                     // of tag $SQL
    } cases[] = {
        { "below the total", 0, { { 50000, "$SQL", 4, 0, 0 } }, 0, 0, 0, 0, 4 },
        { "two hits add up to the total", 0,
          { { 50000, "$SQL", 4, 0, 0 }, { 50001, "$SQL", 4, 0, 0 } }, 1, 1, 0, 0, 8 },
        { "tags are kept apart", 0,
          { { 50000, "$SQL", 4, 0, 0 }, { 50001, "$XSS", 4, 0, 0 } }, 0, 0, 0, 0, 4 },
        { "one rule reaching the rule score blocks and stops", 0,
          { { 50000, "$SQL", 8, 0, 0 }, { 50001, "$SQL", 4, 0, 0 } }, 2, 2, 0, 1, 8 },
        { "learning mode keeps the state", 1,
          { { 50000, "$SQL", 4, 0, 0 }, { 50001, "$SQL", 4, 0, 0 } }, 0, 1, 0, 0, 8 },
        { "learning mode, rule score", 1,
          { { 50000, "$SQL", 8, 0, 0 }, { 50001, "$SQL", 4, 0, 0 } }, 0, 2, 0, 1, 12 },
        { "total only through marked hits", 0,
          { { 50000, "$SQL", 4, 1, 0 }, { 50001, "$SQL", 4, 0, 1 } }, 0, 1, 1, 0, 8 },
        { "marked rule-score hit does not block", 0,
          { { 50000, "$SQL", 8, 1, 0 }, { 50001, "$SQL", 4, 0, 0 } }, 0, 2, 1, 1, 12 },
    };
    for (const auto &c : cases) {
        // Each case calls fresh() before setting ctx->lm and builds its own tree t.
        fresh();
        ctx->lm = c.lm;
        kwaf_score_tree_t t{};
        for (const auto &h : c.hits) {
            kwaf_rule_t *rl = rule(h.id, h.tag, h.score);
            rl->lm_only = h.lm_only;
            kwaf_match_t m = hit(rl);
            m.lm_mark = h.lm_mark;
            *static_cast<kwaf_match_t *>(ngx_array_push(ctx->hit_list)) = m;
        }
        ASSERT_EQ(check_scores(mcf, ctx, c.hits.size(), &r, &t), 0) << c.what;
        EXPECT_EQ(ctx->state, c.state) << c.what;
        EXPECT_EQ(ctx->lm_state, c.lm_state) << c.what;
        EXPECT_EQ(ctx->score_lm, c.score_lm) << c.what;
        EXPECT_EQ(ctx->rule_blocks, c.rule_blocks) << c.what;
        kwaf_score_node_t *n = node(&t, "$SQL");
        ASSERT_NE(n, nullptr) << c.what;
        EXPECT_EQ(n->total, c.total) << c.what;
        // On a verdict the node's row mark should be 2 for a rule-score block and 1 for a total,
        // and block_zones should name the zone of the ARGS hits.
        if (c.state || c.lm_state) {
            EXPECT_EQ(*kwaf_score_mark(ctx, n->row), c.lm_state == 2 ? 2 : 1) << c.what;
            EXPECT_EQ(s(ctx->block_zones), "ARGS") << c.what;
        }
    }
}

TEST_F(ScoresTest, RowsCopiesAndIdsOfANode)
{
    // Thresholds of 1000 keep the 22 one-point hits from blocking, so only the bookkeeping is
    // checked.
    mcf->total_block_score = 1000;
    mcf->rule_block_score = 1000;
    std::vector<kwaf_match_t> hs;
    for (int i = 0; i < 22; i++) {
        *static_cast<kwaf_match_t *>(ngx_array_push(ctx->hit_list)) =
            hit(rule(50000 + i, "$SQL", 1), i, i + 1, KWAF_ZONE_HEADERS, "x-a");
    }
    ASSERT_EQ(check_scores(mcf, ctx, 22, &r, &tree), 0);
    kwaf_score_node_t *n = node(&tree, "$SQL");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->total, 22);
    // The node holds at most 20 ids: 50000..50018 fill slots 0..18, and the newest id, 50021,
    // replaces slot 19.
    EXPECT_EQ(n->nids, 20u);
    EXPECT_EQ(n->ids[18], 50018);
    EXPECT_EQ(n->ids[19], 50021);                 // the last slot takes the newest
    EXPECT_EQ(s(n->id_zone[0]), "x-a");
    EXPECT_EQ(ctx->score_nodes, 1u);
    EXPECT_EQ(ctx->scored_hit_count, 22u);
    uint64_t *row = kwaf_score_row(ctx, n->row);
    ASSERT_NE(row, nullptr);
    // row[0] counts the node's hits, and the entry after it for the 22nd hit holds 21, that hit's
    // position.
    EXPECT_EQ(row[0], 22u);
    EXPECT_EQ(row[1 + 21], 21u);
    // copies own their texts
    kwaf_match_t *c = ctx->scored_hits[3];
    EXPECT_EQ(c->start, 3);
    EXPECT_EQ(s(c->text), "some text");
    EXPECT_NE(c->text.data, static_cast<kwaf_match_t *>(ctx->hit_list->elts)[3].text.data);
    // the tree is emptied by the next call
    ASSERT_EQ(check_scores(mcf, ctx, 1, &r, &tree), 0);
    EXPECT_EQ(node(&tree, "$SQL")->total, 1);
}

TEST_F(ScoresTest, TablesPastTheirSizeStillJudge)
{
    // more score nodes than rows: no row, no mark, the verdict still holds
    mcf->total_block_score = 5;
    mcf->rule_block_score = 100;
    for (int i = 0; i < KWAF_SCORE_NODES_MAX + 5; i++) {
        kwaf_score_tree_t t{};
        *static_cast<kwaf_match_t *>(ngx_array_push(ctx->hit_list)) =
            hit(rule(50000 + i, "$T" + std::to_string(i), i < KWAF_SCORE_NODES_MAX ? 1 : 6));
        ASSERT_EQ(check_scores(mcf, ctx, 1, &r, &t), 0);
    }
    EXPECT_EQ(ctx->score_nodes, (uint64_t) KWAF_SCORE_NODES_MAX + 5);
    // A single score-6 hit exceeds the total of 5, so state is 1 even though no row or mark exists
    // for that node.
    EXPECT_EQ(ctx->state, 1);
    EXPECT_EQ(kwaf_score_row(ctx, KWAF_SCORE_NODES_MAX), nullptr);
    EXPECT_EQ(kwaf_score_mark(ctx, KWAF_SCORE_NODES_MAX), nullptr);

    // more hits in one row than it holds
    fresh();
    mcf->total_block_score = 100000;
    mcf->rule_block_score = 100000;
    kwaf_rule_t *rl = rule(50000, "$SQL", 1);
    for (int i = 0; i < KWAF_SCORE_ROW_MAX + 10; i++) {
        *static_cast<kwaf_match_t *>(ngx_array_push(ctx->hit_list)) = hit(rl, i);
    }
    ASSERT_EQ(check_scores(mcf, ctx, KWAF_SCORE_ROW_MAX + 10, &r, &tree), 0);
    EXPECT_EQ(kwaf_score_row(ctx, 0)[0], (uint64_t) KWAF_SCORE_ROW_MAX);
    EXPECT_EQ(ctx->scored_hit_count, (uint64_t) KWAF_SCORE_ROW_MAX + 10);
}

TEST_F(ScoresTest, ScoredHitsAreCappedWithALogLine)
{
    mcf->total_block_score = 1 << 30;
    mcf->rule_block_score = 1 << 30;
    // Starting at the cap, one more hit must leave the count unchanged and log the capacity line,
    // while its score of 4 still reaches the node total.
    ctx->scored_hit_count = KWAF_SCORED_HITS_MAX;
    ASSERT_EQ(score({ hit(rule(50000)) }, &tree), 0);
    EXPECT_EQ(ctx->scored_hit_count, (uint64_t) KWAF_SCORED_HITS_MAX);
    EXPECT_NE(kwaf_test_log().find("Kestrova WAF: the number of RL in the request exceeded the "
                                   "maximum capacity of the rules buffer for sending to Kestrova "
                                   "WAF API"), S::npos);
    EXPECT_EQ(node(&tree, "$SQL")->total, 4);
}

TEST_F(ScoresTest, ZeqHandOver)
{
    mcf->total_block_score = 100;
    mcf->rule_block_score = 100;
    // With zeq_score 6, a hit is handed over when its score reaches 6 or its rule has zeq, unless
    // the rule has nozeq or the hit has nozeq_mark; score 4 stays below, score 6 hands over.
    mcf->zeq_score = 6;
    struct C {
        const char *what;
        int64_t score, zeq, nozeq, mark;
        int64_t zeq_send;
    } cases[] = {
        { "below the zeq score", 4, 0, 0, 0, 0 },
        { "reaches the zeq score", 6, 0, 0, 0, 1 },
        { "nozeq rule does not count", 6, 0, 1, 0, 0 },
        { "nozeq mark does not count", 6, 0, 0, 1, 0 },
        { "zeq rule hands over", 1, 1, 0, 0, 1 },
        { "zeq rule with a nozeq mark", 1, 1, 0, 1, 0 },
    };
    for (const auto &c : cases) {
        // ctx is not refreshed between cases, so zeq_send is reset by hand, and each case scores
        // into a new tree.
        ctx->zeq_send = 0;
        kwaf_score_tree_t t{};
        kwaf_rule_t *rl = rule(50000, "$SQL", c.score);
        rl->zeq = c.zeq;
        rl->nozeq = c.nozeq;
        kwaf_match_t h = hit(rl);
        h.nozeq_mark = c.mark;
        *static_cast<kwaf_match_t *>(ngx_array_push(ctx->hit_list)) = h;
        ASSERT_EQ(check_scores(mcf, ctx, 1, &r, &t), 0);
        EXPECT_EQ(ctx->zeq_send, c.zeq_send) << c.what;
        EXPECT_EQ(node(&t, "$SQL")->zeq_flag, c.zeq_send) << c.what;
    }
}

TEST_F(ScoresTest, ReinspectionScoresSetTheirFlagsOnly)
{
    mcf->zeq_score = 8;
    // Two score-4 hits total 8; the base64 check should set only b64_hits_found and leave state,
    // score_nodes and scored_hit_count at 0.
    ctx->hits_b64 = array({ hit(rule(50000, "$SQL", 4)), hit(rule(50001, "$SQL", 4)) });
    kwaf_score_tree_t b64{};
    ASSERT_EQ(check_b64_scores(mcf, ctx, 2, &r, &b64), 0);
    EXPECT_EQ(ctx->b64_hits_found, 1);
    EXPECT_EQ(ctx->state, 0);
    EXPECT_EQ(ctx->score_nodes, 0u);
    EXPECT_EQ(ctx->scored_hit_count, 0u);

    // UTF-16 scores add up across calls
    kwaf_score_tree_t u16{};
    ctx->hits_u16 = array({ hit(rule(50000, "$XSS", 4)) });
    // The same hits_u16 array is scored twice into one tree: 4 after the first call sets no flag,
    // 8 after the second sets u16_hits_found.
    ASSERT_EQ(check_utf16_scores(mcf, ctx, 1, &r, &u16), 0);
    EXPECT_EQ(ctx->u16_hits_found, 0);
    ASSERT_EQ(check_utf16_scores(mcf, ctx, 1, &r, &u16), 0);
    EXPECT_EQ(ctx->u16_hits_found, 1);
    EXPECT_EQ(node(&u16, "$XSS")->total, 8);
}

TEST_F(ScoresTest, PutzoneJoinsAndSkipsARepeat)
{
    // The second "ARGS" directly after the first is dropped, but the final "URL" is kept although
    // "URL" came earlier; so only a zone equal to the one just added is skipped.
    for (S z : { "ARGS", "ARGS", "URL", "$HEADERS_VAR:Cookie", "URL" }) {
        ngx_str_t t = str(z);
        putzone(mcf, ctx, &r, &t);
    }
    EXPECT_EQ(s(ctx->block_zones), "ARGS|URL|$HEADERS_VAR:Cookie|URL");

    // thousands of zones: exact text, storage grown geometrically (all the
    // blocks the list ever took add up to a few times its length, where
    // growing it zone by zone would take thousands of times)
    fresh();
    // The pool figure is read before the loop, so the bound covers only what the zone list takes:
    // at most four times the final text length plus 64 bytes.
    uint64_t before = kwaf_getpoolmax(ctx->pool);
    S expect;
    for (int i = 0; i < 3000; i++) {
        S z = "$HEADERS_VAR:X-" + std::to_string(i);
        ngx_str_t t = str(z);
        putzone(mcf, ctx, &r, &t);
        // The separator goes before every zone but the first, matching putzone's joined form.
        expect += (i ? "|" : "") + z;
    }
    EXPECT_EQ(s(ctx->block_zones), expect);
    EXPECT_LE(kwaf_getpoolmax(ctx->pool) - before, 4 * expect.size() + 64);
}

TEST_F(ScoresTest, RuleLinesOfATree)
{
    mcf->total_block_score = 8;
    mcf->rule_block_score = 8;
    ngx_str_t id = ngx_string("req-7");
    // The any-id rule carries the header name "User-agent"; rule 50001 has none and a score of 8,
    // which reaches the per-rule threshold.
    ASSERT_EQ(score({ hit(rule(KWAF_RULE_ANY, "$SQL", 4), 0, 0, KWAF_ZONE_HEADERS, "User-agent"),
                      hit(rule(50001, "$SQL", 8), 0, 0, KWAF_ZONE_HEADERS) }, &tree), 0);

    kwaf_test_log_clear();
    // The node total of 12 is at least 8, so both lines print; the any-id rule prints as "*",
    // named by its header, and the blocking rule, lacking a header name, is named by the zone
    // HEADERS.
    prnt_log(&tree, &id, KWAF_ZI_HEADERS, &r, mcf, ctx, 8, 0);
    auto got = lines(kwaf_test_log());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "Kestrova WAF: the request req-7 contains rule ID * in zone User-agent");
    EXPECT_EQ(got[1], "Kestrova WAF: the request req-7 blocked by rule ID 50001 in zone HEADERS");

    // below the threshold nothing; the zeq form prints flagged nodes
    kwaf_test_log_clear();
    prnt_log(&tree, &id, KWAF_ZI_HEADERS, &r, mcf, ctx, 13, 0);
    EXPECT_TRUE(lines(kwaf_test_log()).empty());
    node(&tree, "$SQL")->zeq_flag = 1;
    // Clearing id_block[1] should make rule 50001 print in the "contains" form; with the zeq form
    // and zeq_flag set, its line also announces the hand-over, even at 13.
    node(&tree, "$SQL")->id_block[1] = 0;
    prnt_log(&tree, &id, KWAF_ZI_ARGS, &r, mcf, ctx, 13, 1);
    got = lines(kwaf_test_log());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1], "Kestrova WAF: the request req-7 contains rule ID 50001 in zone ARGS "
                      "and will be sent to Kestrova AI ZEQ");

    // learning mode marks every line
    kwaf_test_log_clear();
    ctx->lm = 1;
    // In learning mode every line gets "(LM)", and with the URL zone the any-id rule is named URL
    // instead of its header name.
    prnt_log(&tree, &id, KWAF_ZI_URL, &r, mcf, ctx, 0, 0);
    got = lines(kwaf_test_log());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], "Kestrova WAF: the request req-7 contains (LM) rule ID * in zone URL");
}

TEST_F(ScoresTest, RuleLinesOfABigTreeAreEachPrintedOnce)
{
    // more nodes than the breadth-first ring holds
    mcf->total_block_score = 1000;
    mcf->rule_block_score = 1000;
    const int tags = 200;
    for (int i = 0; i < tags; i++) {
        *static_cast<kwaf_match_t *>(ngx_array_push(ctx->hit_list)) =
            hit(rule(50000 + i, "$T" + std::to_string(i), 1));
    }
    // 200 distinct tags give 200 nodes, one rule each.
    ASSERT_EQ(check_scores(mcf, ctx, tags, &r, &tree), 0);
    ngx_str_t id = ngx_string("r");
    // Two rounds print the same tree, so printing must leave every node in place for the second
    // pass.
    for (int round = 0; round < 2; round++) {
        kwaf_test_log_clear();
        prnt_log(&tree, &id, KWAF_ZI_ARGS, &r, mcf, ctx, 0, 0);
        auto got = lines(kwaf_test_log());
        ASSERT_EQ(got.size(), (size_t) tags);
        std::vector<int> seen(tags, 0);
        for (const auto &l : got) {
            // The id follows "rule ID "; subtracting 50000 indexes seen, and each id must appear
            // exactly once per round.
            size_t at = l.find("rule ID ") + 8;
            seen[std::stoi(l.substr(at)) - 50000]++;
        }
        for (int i = 0; i < tags; i++) {
            EXPECT_EQ(seen[i], 1) << i;
        }
    }
}

}  // namespace
