// The request driver on a request made of nginx's own objects: step
// dispatch, the verdict, zone inspection end to end, decoding passes, big
// requests, waiting and the timer rule.
#include "test_rules_fixture.h"

#include <array>
#include <string>
#include <vector>

namespace {

using S = std::string;

// Each request is made of nginx's own objects. The main-conf slot of the module points at mcf, and
// the connection's write event is set up for the waiting cases. Both block scores are 8, so one
// SC:$SQL:8 hit blocks alone, while each SC:$XSS:4 hit needs a second one to reach 8.
class DriverTest : public MatchTest {
protected:
    void SetUp() override
    {
        MatchTest::SetUp();
        no_variables();
        // A rule block and the total score block both start at 8. HitArraysGrowPastTheirRoom
        // lowers both to 0 for its own case.
        mcf->rule_block_score = 8;
        mcf->total_block_score = 8;
        // Any nonzero zeq_score leaves zeq_send at 0 on entry. ChecksOnEntry shows that 0 hands
        // every request over, which would change what the later cases see.
        mcf->zeq_score = 100;
        r.method = NGX_HTTP_GET;
        r.method_name = str("GET");
        r.uri = str("/");
        r.unparsed_uri = str("/");
        // The request is its own main request, so code that looks at r.main lands back on this
        // same request.
        r.main = &r;
        // The array is sized ctx_index + 1 so that the module's own slot exists. Storing mcf there
        // lets code that finds the main conf through the request get this fixture's configuration.
        r.main_conf = static_cast<void **>(
            ngx_pcalloc(pool, (ngx_http_waf_module.ctx_index + 1) * sizeof(void *)));
        r.main_conf[ngx_http_waf_module.ctx_index] = mcf;
        conn.addr_text = str("10.0.0.1");
        // the write event waits and resumes use
        ngx_event_timer_init(kwaf_test_log_object());
        // The event is zeroed so that timer_set, delayed and the timer key all start at 0 for
        // every case.
        ngx_memzero(&wev, sizeof(wev));
        wev.log = kwaf_test_log_object();
        // data points at the connection and conn.write at this event; waiting and resuming reach
        // the event through the connection in that order.
        wev.data = &conn;
        conn.write = &wev;
    }

    void TearDown() override
    {
        // A timer left armed by a case is removed here, so the timer tree keeps no pointer to this
        // fixture's event once the fixture is gone.
        if (wev.timer_set) {
            ngx_del_timer(&wev);
        }
        MatchTest::TearDown();
    }

    // One call of the driver. The cases read NGX_DECLINED as a pass, NGX_HTTP_FORBIDDEN as a block
    // and NGX_AGAIN as a wait.
    ngx_int_t run() { return ngx_http_request_parse(mcf, ctx, &r); }

    // a block rule for URL and ARGS, and two ARGS rules that add up to one
    void url_and_args_rules()
    {
        // Rule 50000 is registered once per zone with the same ID, so the log line's zone name
        // tells which copy hit. Rules 50001 and 50002 score 4 each and block only together, 4 + 4
        // = 8.
        rule(mcf->rl_rules, KWAF_ZI_URL, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:URL" });
        rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:ARGS" });
        rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50001", "SC:$XSS:4", "P:<script", "Z:ARGS" });
        rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50002", "SC:$XSS:4", "P:alert(", "Z:ARGS" });
    }

    // This is the connection's write event, which holds the delay timer and the delayed flag used
    // by the waiting cases.
    ngx_event_t wev;

    // Collects each request line from the log, from the marker text up to the next newline. If the
    // last line has no newline, end is npos and substr takes the rest; the next find from npos
    // then fails and the loop ends.
    static std::vector<S> lines(const S &log)
    {
        std::vector<S> out;
        const S needle = "Kestrova WAF: the request";
        size_t at = 0;
        while ((at = log.find(needle, at)) != S::npos) {
            size_t end = log.find('\n', at);
            out.push_back(log.substr(at, end - at));
            at = end;
        }
        return out;
    }
};

// Step 10 is the verdict. State 0 passes, 1 (score), 2 (rule) and 16 (blacklisted address) block,
// and lm or score_lm turn a block into a pass with the state reset to 0. Step 11 returns
// NGX_DECLINED with the state untouched, and step 7 runs on to the verdict.
TEST_F(DriverTest, StepDispatchAndVerdict)
{
    struct C {
        const char *what;
        int64_t step, state, lm, score_lm;
        ngx_int_t rc;
        int64_t state_after;
    } cases[] = {
        { "past the last step", 11, 1, 0, 0, NGX_DECLINED, 1 },
        { "verdict: pass", 10, 0, 0, 0, NGX_DECLINED, 0 },
        { "verdict: score block", 10, 1, 0, 0, NGX_HTTP_FORBIDDEN, 1 },
        { "verdict: rule block", 10, 2, 0, 0, NGX_HTTP_FORBIDDEN, 2 },
        { "verdict: blacklisted address", 10, 16, 0, 0, NGX_HTTP_FORBIDDEN, 16 },
        { "verdict: learning mode passes a score block", 10, 1, 1, 0, NGX_DECLINED, 0 },
        { "verdict: learning mode passes a rule block", 10, 2, 1, 0, NGX_DECLINED, 0 },
        { "verdict: score reached through LM hits", 10, 1, 0, 1, NGX_DECLINED, 0 },
        { "analyzer steps fall through to the verdict", 7, 1, 0, 0, NGX_HTTP_FORBIDDEN, 1 },
    };
    for (const auto &c : cases) {
        fresh();
        ctx->step = c.step;
        ctx->state = c.state;
        ctx->lm = c.lm;
        ctx->score_lm = c.score_lm;
        EXPECT_EQ(run(), c.rc) << c.what;
        // Every case, past-the-end step included, must leave the context marked finished.
        EXPECT_EQ(ctx->finished, 1) << c.what;
        EXPECT_EQ(ctx->state, c.state_after) << c.what;
    }
}

// "%2520" in the URL only becomes a blank after two decoding passes, so it still reaches the URL
// rule. Whitelisting 50003 in ARGS clears "drop table" but not 50000 in the same argument. Two
// score tags of 4 reach the total of 8 and log their "contains" lines. In learning mode the
// request passes with its "(LM)" line.
TEST_F(DriverTest, ZonesEndToEnd)
{
    struct C {
        const char *what;
        S uri, args;
        std::vector<std::pair<S, S>> headers;
        int64_t lm_all;
        ngx_int_t rc;
        std::vector<S> lines;
    } cases[] = {
        { "clean request", "/index", "q=hello", { { "User-Agent", "curl" } }, 0, NGX_DECLINED, {} },
        { "URL rule", "/a/union%2520select", "", {}, 0, NGX_HTTP_FORBIDDEN,
          { "Kestrova WAF: the request  blocked by rule ID 50000 in zone URL" } },
        { "ARGS rule", "/", "q=1%20UNION%20SELECT%202", {}, 0, NGX_HTTP_FORBIDDEN,
          { "Kestrova WAF: the request  blocked by rule ID 50000 in zone ARGS" } },
        { "HEADERS rule names the header", "/", "", { { "X-Api", "union select" } }, 0,
          NGX_HTTP_FORBIDDEN,
          { "Kestrova WAF: the request  blocked by rule ID 50000 in zone X-Api" } },
        { "whitelisted rule", "/", "q=drop%20table", {}, 0, NGX_DECLINED, {} },
        { "whitelist is per rule", "/", "q=drop%20table%20union%20select", {}, 0,
          NGX_HTTP_FORBIDDEN,
          { "Kestrova WAF: the request  blocked by rule ID 50000 in zone ARGS" } },
        { "score tags add up", "/", "a=<script>alert(1)", {}, 0, NGX_HTTP_FORBIDDEN,
          { "Kestrova WAF: the request  contains rule ID 50001 in zone ARGS",
            "Kestrova WAF: the request  contains rule ID 50002 in zone ARGS" } },
        { "one score tag below the total", "/", "a=alert(1)", {}, 0, NGX_DECLINED, {} },
        { "learning mode passes with its lines", "/", "q=union%20select", {}, 1, NGX_DECLINED,
          { "Kestrova WAF: the request  blocked (LM) by rule ID 50000 in zone ARGS" } },
    };
    for (const auto &c : cases) {
        fresh();
        url_and_args_rules();
        // The HEADERS copy of 50000 makes the header case's line name the header (X-Api) instead
        // of the zone.
        rule(mcf->rl_rules, KWAF_ZI_HEADERS,
             { "ID:50000", "SC:$SQL:8", "P:union select", "Z:HEADERS" });
        rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50003", "SC:$SQL:8", "P:drop table", "Z:ARGS" });
        // A whitelist entry with the rule's ID and zone, so 50003 never counts in ARGS.
        rule(mcf->wl_rules, KWAF_ZI_ARGS, { "ID:50003", "Z:ARGS" });
        mcf->lm_all = c.lm_all;
        r.uri = str(c.uri);
        r.args = str(c.args);
        for (const auto &h : c.headers) {
            header(h.first, h.second);
        }
        kwaf_test_log_clear();
        EXPECT_EQ(run(), c.rc) << c.what;
        EXPECT_EQ(lines(kwaf_test_log()), c.lines) << c.what << "\n" << kwaf_test_log();
        // Every case, clean or blocked, runs on to step 10 and finishes there.
        EXPECT_EQ(ctx->step, 10) << c.what;
        EXPECT_EQ(ctx->finished, 1) << c.what;
    }
}

// bypass_all passes the request before step 0 runs: it is marked allowed, no hit is recorded
// although the ARGS rule would match, and no copy of the URI is made.
TEST_F(DriverTest, BypassAllPassesBeforeInspection)
{
    rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:ARGS" });
    mcf->bypass_all = 1;
    r.args = str("q=union%20select");
    EXPECT_EQ(run(), NGX_DECLINED);
    EXPECT_EQ(ctx->allowed, 1);
    EXPECT_EQ(ctx->step, 0);
    EXPECT_EQ(ctx->hit_list->nelts, 0u);
    EXPECT_EQ(ctx->uri_copy.data, nullptr);        // not even prepared
}

// Each escape is decoded twice: "%2527" becomes "%27" and then "'", and "%253C" ends as "<". The
// raw copies keep the request's bytes, while the control byte %01 is gone from the decoded URI. At
// step 0 the copies the rules read equal the decoded texts.
TEST_F(DriverTest, PreparationCopiesAndDecodes)
{
    r.uri = str("/p/%2527x%01");
    r.args = str("a=%253Cb");
    ctx->step = 0;
    ctx->state = 0;
    EXPECT_EQ(run(), NGX_DECLINED);
    EXPECT_EQ(s(ctx->uri_raw), "/p/%2527x%01");
    EXPECT_EQ(s(ctx->url_decoded), "/p/'x");
    EXPECT_EQ(s(ctx->uri_copy), "/p/'x");
    EXPECT_EQ(s(ctx->args_raw), "a=%253Cb");
    EXPECT_EQ(s(ctx->args_decoded), "a=<b");
    EXPECT_EQ(s(ctx->args_copy), "a=<b");
}

// The rules see a decoded URL or query string in place when cleaning would
// not change it, and a cleaned copy when it would; either way the hits,
// their texts and lines are those of the cleaned text, and the decoded texts
// the later steps read keep their bytes.
TEST_F(DriverTest, RuleTextsAreTheDecodedOnesUnlessCleaningChangesThem)
{
    // Each case gives the request's URI and query string, whether the rules read them in place,
    // the decoded texts, the texts the rules see, and the expected result and lines. In the third
    // case the escapes decode to control bytes and invisible characters that decoding itself
    // drops, so the decoded text is read in place. In the fourth the same bytes come raw, stay in
    // the decoded text and force a cleaned copy. In the last case CR LF becomes two blanks only in
    // the copy.
    struct C {
        S uri, args;
        bool uri_in_place, args_in_place;
        S url_decoded, args_decoded, uri_seen, args_seen;
        ngx_int_t rc;
        std::vector<S> lines;
    } cases[] = {
        { "/index", "q=shoes&page=2", true, true, "/index", "q=shoes&page=2", "/index",
          "q=shoes&page=2", NGX_DECLINED, {} },
        { "/a/union select", "q=union%20select", true, true, "/a/union select",
          "q=union select", "/a/union select", "q=union select", NGX_HTTP_FORBIDDEN,
          { "Kestrova WAF: the request  blocked by rule ID 50000 in zone URL",
            "Kestrova WAF: the request  blocked by rule ID 50000 in zone ARGS" } },
        { "/", "q=union%01%02%20sel%E2%80%8Bect", true, true, "/", "q=union select", "/",
          "q=union select", NGX_HTTP_FORBIDDEN,
          { "Kestrova WAF: the request  blocked by rule ID 50000 in zone ARGS" } },
        { "/", "q=union\x01\x02 sel\xe2\x80\x8b" "ect", true, false, "/",
          "q=union\x01\x02 sel\xe2\x80\x8b" "ect", "/", "q=union select", NGX_HTTP_FORBIDDEN,
          { "Kestrova WAF: the request  blocked by rule ID 50000 in zone ARGS" } },
        { "/a/union\x01 sel\xe2\x80\x8b" "ect", "", false, true, "/a/union select", "",
          "/a/union select", "", NGX_HTTP_FORBIDDEN,
          { "Kestrova WAF: the request  blocked by rule ID 50000 in zone URL" } },
        { "/x", "a=%3Cscript%3E&b=\r\nalert(", true, false, "/x", "a=<script>&b=\r\nalert(",
          "/x", "a=<script>&b=  alert(", NGX_HTTP_FORBIDDEN,
          { "Kestrova WAF: the request  contains rule ID 50001 in zone ARGS",
            "Kestrova WAF: the request  contains rule ID 50002 in zone ARGS" } },
    };
    for (const auto &c : cases) {
        fresh();
        url_and_args_rules();
        // With every rule logged, the second case reports its URL and ARGS lines even though the
        // URL hit has already decided a block.
        mcf->log_all_rules = 1;
        r.uri = str(c.uri);
        r.args = str(c.args);
        kwaf_test_log_clear();
        EXPECT_EQ(run(), c.rc) << c.uri << " " << c.args;
        EXPECT_EQ(lines(kwaf_test_log()), c.lines) << c.uri << " " << c.args;
        // Pointer equality tells the cases apart: the same data means the rules read the decoded
        // text in place, and a different one means they read a cleaned copy.
        EXPECT_EQ(ctx->uri_copy.data == ctx->url_decoded.data, c.uri_in_place) << c.uri;
        EXPECT_EQ(ctx->args_copy.data == ctx->args_decoded.data, c.args_in_place) << c.args;
        EXPECT_EQ(s(ctx->url_decoded), c.url_decoded) << c.uri;
        EXPECT_EQ(s(ctx->args_decoded), c.args_decoded) << c.args;
        EXPECT_EQ(s(ctx->uri_copy), c.uri_seen) << c.uri;
        EXPECT_EQ(s(ctx->args_copy), c.args_seen) << c.args;
        // Every hit's text must be the cleaned text of its own zone, whether the rules read it in
        // place or in a copy.
        for (ngx_uint_t i = 0; ctx->hit_list && i < ctx->hit_list->nelts; i++) {
            auto *hit = static_cast<kwaf_match_t *>(ctx->hit_list->elts) + i;
            const S &seen = hit->zone == KWAF_ZONE_URL ? c.uri_seen : c.args_seen;
            EXPECT_EQ(s(hit->text), seen) << c.uri << " " << c.args;
        }
    }
}

// The raw copies keep the request's bytes and the decoded texts theirs:
// a decoded text is the raw copy itself only where nothing decodes, the
// cleaning leaves it as it is and it holds no line break, which the
// analyzer's exchange later turns into a blank in the raw copy, in place.
TEST_F(DriverTest, RawAndDecodedTextsKeepTheirBytes)
{
    // A line break in a raw text always keeps the decoded text apart from it, as in "q=1\r\n2"
    // where both hold the same bytes yet are not shared. Line breaks that come from escapes become
    // blanks: "%0d%0a" in the URL gives two blanks, and "%0a" in the query gives one.
    struct C {
        S uri, args;
        S url_decoded, args_decoded;
        bool uri_shared, args_shared;
    } cases[] = {
        { "/search", "q=shoes&page=2", "/search", "q=shoes&page=2", true, true },
        { "/", "", "/", "", true, true },
        { "/a%20b", "q=%253C", "/a b", "q=<", false, false },
        { "/a\x01" "b", "q=\x01", "/ab", "q=\x01", false, false },
        { "/a\rb", "q=1\r\n2", "/a b", "q=1\r\n2", false, false },
        { "/a\nb", "q=\n", "/a b", "q=\n", false, false },
        { "/a%0d%0ab", "q=%0a", "/a  b", "q= ", false, false },
    };
    for (const auto &c : cases) {
        fresh();
        url_and_args_rules();
        r.uri = str(c.uri);
        r.args = str(c.args);
        EXPECT_EQ(run(), NGX_DECLINED) << c.uri;
        EXPECT_EQ(s(ctx->uri_raw), c.uri);
        EXPECT_EQ(s(ctx->args_raw), c.args);
        EXPECT_EQ(s(ctx->url_decoded), c.url_decoded) << c.uri;
        EXPECT_EQ(s(ctx->args_decoded), c.args_decoded) << c.args;
        EXPECT_EQ(ctx->url_decoded.data == ctx->uri_raw.data, c.uri_shared) << c.uri;
        EXPECT_EQ(ctx->args_decoded.data == ctx->args_raw.data, c.args_shared) << c.args;
        // The raw URI copy ends in a NUL byte one past its length.
        EXPECT_EQ(ctx->uri_raw.data[ctx->uri_raw.len], '\0');

        // the analyzer's edit of the raw copies reaches no decoded text
        for (ngx_str_t *raw : { &ctx->uri_raw, &ctx->args_raw }) {
            for (size_t i = 0; i < raw->len; i++) {
                if (raw->data[i] == '\r' || raw->data[i] == '\n') {
                    raw->data[i] = ' ';
                }
            }
        }
        EXPECT_EQ(s(ctx->url_decoded), c.url_decoded) << c.uri;
        EXPECT_EQ(s(ctx->args_decoded), c.args_decoded) << c.args;
    }
}

// A request's hit arrays are four, each of its own; arrays there already are
// kept, and hits past the room of two each are kept all the same, in order.
TEST_F(DriverTest, HitArraysGrowPastTheirRoom)
{
    // With both thresholds at 0 the first hit already decides a block. log_all_rules keeps the
    // remaining ARGS rules matching, so all five hits are recorded.
    mcf->rule_block_score = 0;
    mcf->total_block_score = 0;
    mcf->log_all_rules = 1;
    // Five rules, IDs 50000 to 50004, with patterns w0 to w4. Each scores 1 and is registered in
    // ARGS.
    for (int i = 0; i < 5; i++) {
        rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:" + std::to_string(50000 + i), "SC:$SQL:1",
                                            "P:w" + std::to_string(i), "Z:ARGS" });
    }
    // After "q=" (two bytes), pattern wi starts at offset 2 + 2i; for example w3 starts at 8,
    // which the start check below expects.
    r.args = str("q=w0w1w2w3w4");
    // Sums, over the pool's chain of blocks, the bytes from each block's start to its last mark.
    // An unchanged sum means nothing was taken from the pool.
    auto used = [](ngx_pool_t *p) {
        size_t n = 0;
        for (; p; p = p->d.next) {
            n += (size_t) (p->d.last - reinterpret_cast<u_char *>(p));
        }
        return n;
    };
    // Four null names are passed, one for each of the four hit arrays.
    ASSERT_EQ(kwaf_create_hit_arrays(mcf, ctx, &r, std::array<const char *, 4>{}.data(), true),
              NGX_OK);
    ASSERT_NE(ctx->hit_list, nullptr);
    size_t before = used(pool);
    // The arrays must be empty, come from the request's pool, hold kwaf_match_t elements and own
    // distinct storage, so a push into one never shows up in another.
    ngx_array_t *arrays[] = { ctx->hit_list, ctx->hits_b64, ctx->hits_u16, ctx->hits_aux };
    for (ngx_array_t *a : arrays) {
        EXPECT_EQ(a->nelts, 0u);
        EXPECT_EQ(a->pool, r.pool);
        EXPECT_EQ(a->size, sizeof(kwaf_match_t));
        for (ngx_array_t *b : arrays) {
            EXPECT_TRUE(a == b || a->elts != b->elts);
        }
    }
    // arrays there already are kept
    ngx_array_t *kept = ctx->hit_list;
    // A second call finds the arrays already made, keeps the same hit_list and takes no memory
    // from the pool.
    EXPECT_EQ(kwaf_create_hit_arrays(mcf, ctx, &r, std::array<const char *, 4>{}.data(), true),
              NGX_OK);
    EXPECT_EQ(ctx->hit_list, kept);
    EXPECT_EQ(used(pool), before);

    // the ARGS hits stay in the array the zone had (the next zone gets
    // fresh ones)
    EXPECT_EQ(run(), NGX_HTTP_FORBIDDEN);
    // Five hits are more than the room the array started with, yet all five stay in the first
    // array, in rule order, each at its pattern's offset.
    ASSERT_EQ(kept->nelts, 5u);
    auto *h = static_cast<kwaf_match_t *>(kept->elts);
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(h[i].rule->id, 50000 + i);
        EXPECT_EQ(h[i].start, 2 + 2 * i);
    }
}

TEST_F(DriverTest, DecodingStopsAfterFourPasses)
{
    // Each pass strips one level of escaping, and the count of passes is returned. "%25252527"
    // needs all four passes to reach "'", while "%2525252527" still holds "%27" after the fourth.
    // With no escape at all the result reuses the input's bytes.
    struct C { S in, out; ngx_int_t passes; } cases[] = {
        { "plain", "plain", 0 },
        { "%27", "'", 1 },
        { "%25252527", "'", 4 },               // four levels: decoded fully
        { "%2525252527", "%27", 4 },           // five levels: four passes only
    };
    for (const auto &c : cases) {
        ngx_str_t in = str(c.in), out;
        EXPECT_EQ(kwaf_decode_passes(&in, &out, &kp, false), c.passes) << c.in;
        EXPECT_EQ(s(out), c.out) << c.in;
        if (c.passes == 0) {
            EXPECT_EQ(out.data, in.data);
        }
    }
}

// 5000 headers each hit the score-1 rule, which overfills both the per-header score table and the
// scored-hit table; both counts stop at their maxima and the overflow is logged. Only the rule
// block in the last header yields a request line, and it still decides the block.
TEST_F(DriverTest, ThousandsOfHeadersAreJudged)
{
    // every header hits; the per-header score trees are bounded, the block
    // in the last header still decides
    rule(mcf->rl_rules, KWAF_ZI_HEADERS, { "ID:50001", "SC:$LOW:1", "P:v", "Z:HEADERS" });
    rule(mcf->rl_rules, KWAF_ZI_HEADERS,
         { "ID:50000", "SC:$SQL:8", "P:union select", "Z:HEADERS" });
    const int n = 5000;
    for (int i = 0; i < n; i++) {
        header("X-" + std::to_string(i), "v");
    }
    header("X-Last", "v union select");
    kwaf_test_log_clear();
    EXPECT_EQ(run(), NGX_HTTP_FORBIDDEN);
    EXPECT_EQ(ctx->state, 2);
    EXPECT_EQ(ctx->score_headers_n, (uint64_t) KWAF_SCORE_HEADERS_MAX);
    EXPECT_EQ(ctx->scored_hit_count, (uint64_t) KWAF_SCORED_HITS_MAX);
    S log = kwaf_test_log();
    EXPECT_NE(log.find("exceeded the maximum capacity of the rules buffer"), S::npos);
    // the blocking header past the table still has its line
    EXPECT_EQ(lines(log), std::vector<S>{
        "Kestrova WAF: the request  blocked by rule ID 50000 in zone X-Last" });
}

// Three headers hit for 4 each, spread between clean ones. Because each hit sits in its own tree
// and no tree reaches 8, the request passes with three scored headers and three scored hits.
TEST_F(DriverTest, CleanHeadersBetweenHitsLeaveEachHitItsOwnScore)
{
    // each hit header scores 4 in its own tree (blocks come at 8): a hit
    // carried over to a later header would push that one's tree to a block
    rule(mcf->rl_rules, KWAF_ZI_HEADERS, { "ID:50002", "SC:$LOW:4", "P:hit", "Z:HEADERS" });
    int n = 0;
    for (const char *v : { "clean", "hit", "clean", "clean", "hit", "clean", "hit" }) {
        header("X-" + std::to_string(n++), v);
    }
    EXPECT_EQ(run(), NGX_DECLINED);
    EXPECT_EQ(ctx->state, 0);
    EXPECT_EQ(ctx->score_headers_n, 3u);
    EXPECT_EQ(ctx->scored_hit_count, 3u);
}

// A header name or value that neither decoding nor cleaning changes is
// matched where nginx keeps it; one that changes is matched in a copy, and
// the header itself (what the upstream gets) keeps its bytes.
TEST_F(DriverTest, HeadersAreInspectedWhereTheyLieUnlessTheyChange)
{
    // Each case gives the header's name and value, the text the rule should see, and whether the
    // header is read in place. A %00 escape and the bytes \x01 and \x7f vanish, and a tab becomes
    // a blank. The escaped name "X-%41pi" still matches the rule's named header, and the hit
    // reports it as "X-Api".
    struct C {
        const char *what;
        S name, value, seen;
        bool in_place;
    } cases[] = {
        { "clean", "X-Api", "1 union select", "1 union select", true },
        { "control bytes and invisible characters", "X-Api",
          "1 union\x01\x02 sel\xe2\x80\x8b" "ect", "1 union select", false },
        { "escapes", "X-Api", "1 union%20sel%00ect", "1 union select", false },
        { "an escape and control bytes", "X-Api", "1%20union\x01\x7f select", "1 union select",
          false },
        { "escape in the name, tab in the value", "X-%41pi", "union\tselect", "union select",
          false },
    };
    for (const auto &c : cases) {
        fresh();
        rule(mcf->rl_rules, KWAF_ZI_HEADERS,
             { "ID:50000", "SC:$SQL:8", "P:union select", "Z:$HEADERS_VAR:X-Api" });
        header(c.name, c.value);
        // h is the first and only header in nginx's table, the one whose storage the hit's text
        // may share.
        auto *h = static_cast<ngx_table_elt_t *>(r.headers_in.headers.part.elts);
        // 0 means the zone was inspected, as opposed to NGX_DECLINED when the zone is skipped (see
        // ZoneGate); the single hit then sets the rule-block state 2.
        EXPECT_EQ(headers_parse(mcf, ctx, &r), 0) << c.what;
        EXPECT_EQ(ctx->state, 2) << c.what;
        ASSERT_NE(ctx->hit_list, nullptr);
        ASSERT_EQ(ctx->hit_list->nelts, 1u) << c.what;
        auto *hit = static_cast<kwaf_match_t *>(ctx->hit_list->elts);
        EXPECT_EQ(s(hit->text), c.seen) << c.what;
        EXPECT_EQ(s(hit->header_name), "X-Api") << c.what;
        // The hit's text lies in nginx's own value only when neither decoding nor cleaning changed
        // it; otherwise it lies in a copy.
        EXPECT_EQ(hit->text.data == h->value.data, c.in_place) << c.what;
        // Whatever the rule saw, the header nginx keeps, and passes upstream, still holds the name
        // and value as sent.
        EXPECT_EQ(s(h->key), c.name) << c.what;
        EXPECT_EQ(s(h->value), c.value) << c.what;
    }
}

// A gRPC call's binary metadata ("-bin") is matched as its service reads
// it, decoded from base64 (and then as every header value), between headers
// that are matched where they lie; other requests' are plain text, and so
// is a value that is not base64. The headers keep their bytes.
TEST_F(DriverTest, BinaryMetadataOfGrpcCallsIsMatchedDecoded)
{
    // Each case gives the request type, the header value and the text the hit should show. Only
    // gRPC requests decode the "-bin" value, and the decoded text then goes through URL decoding
    // as every header value does (third case). A value that is not base64 is matched as it stands.
    // The same value in a generic or WebSocket request does not hit.
    struct C {
        int64_t type;
        S value, seen;      // seen: "" for no hit
    } cases[] = {
        { KWAF_REQ_GRPC, "MSB1bmlvbiBzZWxlY3QgMg", "1 union select 2" },
        { KWAF_REQ_GRPC, "eCx1bmlvbiBzZWxlY3Q=,eQ", "x,union select,y" },
        { KWAF_REQ_GRPC, "MSB1bmlvbiUyMHNlbGVjdA==", "1 union select" },
        { KWAF_REQ_GRPC, "MSB1bmlvbiA", "" },
        { KWAF_REQ_GRPC, "1 union select", "1 union select" },
        { KWAF_REQ_GENERIC, "MSB1bmlvbiBzZWxlY3QgMg", "" },
        { KWAF_REQ_WS, "MSB1bmlvbiBzZWxlY3QgMg", "" },
    };
    for (const auto &c : cases) {
        fresh();
        // The request type is set before parsing, since it alone decides whether the value is
        // decoded.
        ctx->request_type = c.type;
        rule(mcf->rl_rules, KWAF_ZI_HEADERS,
             { "ID:50000", "SC:$SQL:8", "P:union select", "Z:HEADERS" });
        header("X-Before", "plain");
        header("X-Note-Bin", c.value);
        header("X-After", "plain");
        EXPECT_EQ(headers_parse(mcf, ctx, &r), 0) << c.value;
        // hit_list may still be null when nothing hit, so a missing list counts as zero hits.
        size_t hits = ctx->hit_list ? ctx->hit_list->nelts : 0;
        ASSERT_EQ(hits, c.seen.empty() ? 0u : 1u) << c.value;
        if (hits) {
            auto *hit = static_cast<kwaf_match_t *>(ctx->hit_list->elts);
            // A header hit's text carries the header name, a colon and a blank before the value.
            EXPECT_EQ(s(hit->text), "X-Note-Bin: " + c.seen) << c.value;
        }
        auto *h = static_cast<ngx_table_elt_t *>(r.headers_in.headers.part.elts);
        // h[1] is the "-bin" header, between X-Before and X-After; its stored value keeps the
        // bytes that were sent.
        EXPECT_EQ(s(h[1].value), c.value);
    }
}

// The UTF-16 re-inspection of headers: an escape anywhere in a value (the
// cookie's included) is decoded and matched; a backslash that starts no
// escape, or a value too short for one, finds nothing.
TEST_F(DriverTest, HeaderValuesWithUtf16EscapesAreReinspected)
{
    struct C {
        S name, value;
        bool found;
    } cases[] = {
        { "X-Api", "\\u0075nion select", true },
        { "X-Api", "union selec\\u0074", true },
        { "X-Api", "1 union\\u0020select 2", true },
        { "Cookie", "a=union\\u0020select", true },
        { "X-Api", "union\\x20select", false },
        { "X-Api", "union\\\\select", false },
        { "X-Api", "\\u003c", true },
        { "X-Api", "\\u00", false },
        { "Cookie", "a=union select", false },
    };
    for (const auto &c : cases) {
        fresh();
        rule(mcf->rl_rules, KWAF_ZI_HEADERS,
             { "ID:50000", "SC:$SQL:8", "P:union select", "Z:HEADERS" });
        rule(mcf->rl_rules, KWAF_ZI_HEADERS, { "ID:50001", "SC:$XSS:8", "P:<", "Z:HEADERS" });
        header("X-Before", "plain");
        header(c.name, c.value);
        header("X-After", "plain");
        kwaf_test_log_clear();
        EXPECT_EQ(headers_parse(mcf, ctx, &r), 0) << c.value;
        // Only hits from the decoded second look are counted, and hits_u16 may be null when there
        // were none.
        size_t decoded_hits = ctx->hits_u16 ? ctx->hits_u16->nelts : 0;
        EXPECT_EQ(decoded_hits, c.found ? 1u : 0u) << c.value;
        // In every case the flag recording UTF-16 hits must agree with zeq_send.
        EXPECT_EQ(ctx->u16_hits_found, ctx->zeq_send) << c.value;
    }
}

// 20000 harmless arguments come before the one that blocks. Each "x%20y" decodes and is judged,
// and the last argument still sets the rule-block state 2.
TEST_F(DriverTest, ThousandsOfArgumentsAreJudged)
{
    rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:ARGS" });
    S args;
    for (int i = 0; i < 20000; i++) {
        args += "a" + std::to_string(i) + "=x%20y&";
    }
    r.args = str(args + "z=union%20select");
    EXPECT_EQ(run(), NGX_HTTP_FORBIDDEN);
    EXPECT_EQ(ctx->state, 2);
}

// A blacklisted address blocks with KWAF_STATE_IP_BL and its log line outside learning mode. In
// learning mode it passes with state 0 and writes no such line.
TEST_F(DriverTest, IpBlacklistSetsItsStateOutsideLearningMode)
{
    for (int64_t lm : { 0, 1 }) {
        fresh();
        ctx->ip_blacklisted = 1;
        mcf->lm_all = lm;
        kwaf_test_log_clear();
        EXPECT_EQ(run(), lm ? NGX_DECLINED : NGX_HTTP_FORBIDDEN) << lm;
        EXPECT_EQ(ctx->state, lm ? 0 : KWAF_STATE_IP_BL) << lm;
        EXPECT_EQ(kwaf_test_log().find("blocked (IP in BL)") != S::npos, lm == 0) << lm;
    }
}

// Each case gives zeq_score and lm_all, then the zeq_send, lm and zeq_host expected on entry.
// zeq_send is 1 only when zeq_score is 0, lm copies lm_all, and zeq_host and ct_missing come out 1
// in every case here.
TEST_F(DriverTest, ChecksOnEntry)
{
    struct C {
        const char *what;
        int64_t zeq_score, lm_all;
        int64_t zeq_send, lm, zeq_host;
    } cases[] = {
        { "zeq score 0 hands every request over", 0, 0, 1, 0, 1 },
        { "zeq score set", 5, 0, 0, 0, 1 },
        { "learning mode for all", 5, 1, 0, 1, 1 },
    };
    for (const auto &c : cases) {
        fresh();
        mcf->zeq_score = c.zeq_score;
        mcf->lm_all = c.lm_all;
        request_checks1(mcf, ctx, &r);
        EXPECT_EQ(ctx->zeq_send, c.zeq_send) << c.what;
        EXPECT_EQ(ctx->lm, c.lm) << c.what;
        EXPECT_EQ(ctx->zeq_host, c.zeq_host) << c.what;
        EXPECT_EQ(ctx->ct_missing, 1) << c.what;
    }
}

// The same gate holds for the URL, ARGS and HEADERS zones. With no rules, or with the request
// allowed, the zone is skipped with NGX_DECLINED. States 0 and 1 are inspected (rc 0, one hit).
// State 2 is skipped unless every rule is logged, and state 3 is skipped even then.
TEST_F(DriverTest, ZoneGate)
{
    struct C {
        const char *what;
        bool rules;
        int64_t state, log_all, allowed;
        ngx_int_t rc;
        size_t hits;
    } cases[] = {
        { "no rules", false, 0, 0, 0, NGX_DECLINED, 0 },
        { "clean state", true, 0, 0, 0, 0, 1 },
        { "score block so far: inspected", true, 1, 0, 0, 0, 1 },
        { "rule block so far: skipped", true, 2, 0, 0, NGX_DECLINED, 0 },
        { "rule block, every rule reported", true, 2, 1, 0, 0, 1 },
        { "later verdict", true, 3, 1, 0, NGX_DECLINED, 0 },
        { "allowed", true, 0, 0, 1, NGX_DECLINED, 0 },
    };
    for (const auto &c : cases) {
        for (int zi : { KWAF_ZI_URL, KWAF_ZI_ARGS, KWAF_ZI_HEADERS }) {
            fresh();
            if (c.rules) {
                // The rule is registered only in the zone under test, though its Z: field names
                // all three.
                rule(mcf->rl_rules, zi, { "ID:50000", "SC:$LOW:1", "P:x", "Z:URL|ARGS|HEADERS" });
            }
            ctx->state = c.state;
            mcf->log_all_rules = c.log_all;
            ctx->allowed = c.allowed;
            // The copies are set directly, because the zone functions read them without the
            // driver's preparation step.
            ctx->uri_copy = str("/x");
            ctx->args_copy = str("a=x");
            header("X-A", "x");
            ngx_int_t rc = zi == KWAF_ZI_URL ? url_parse(mcf, ctx, &r)
                           : zi == KWAF_ZI_ARGS ? args_parse(mcf, ctx, &r)
                                                : headers_parse(mcf, ctx, &r);
            EXPECT_EQ(rc, c.rc) << c.what << " zone " << zi;
            size_t hits = ctx->hit_list ? ctx->hit_list->nelts : 0;
            EXPECT_EQ(hits, c.hits) << c.what << " zone " << zi;
            if (c.hits && zi == KWAF_ZI_HEADERS) {
                // A header hit opens exactly one per-header score entry.
                EXPECT_EQ(ctx->score_headers_n, 1u) << c.what;
            }
        }
    }
}

// Only the difference between sig_end and sig_start counts. 499 ms logs nothing, while 500 ms and
// more log a line that carries the time spent.
TEST_F(DriverTest, LongSignatureAnalysisIsLoggedFrom500Ms)
{
    struct C { ngx_msec_t spent; bool logged; } cases[] = {
        { 0, false }, { 499, false }, { 500, true }, { 7000, true } };
    for (const auto &c : cases) {
        ctx->sig_start = 100000;
        ctx->sig_end = 100000 + c.spent;
        kwaf_test_log_clear();
        kwaf_log_signature_time(mcf, ctx, &r);
        S want = "Kestrova WAF: long request processing using signature analysis: "
                 + std::to_string(c.spent) + " ms";
        EXPECT_EQ(kwaf_test_log().find(want) != S::npos, c.logged) << c.spent;
        EXPECT_EQ(kwaf_test_log().find("long request processing") != S::npos, c.logged);
    }
}

// Same fixture, grouped apart for the waiting and timer cases.
class WaitTest : public DriverTest {};

// The timer is armed at 1000 ms, then moved to each new delay from that reference. A new deadline
// 299 ms later (1299) or 299 ms earlier (701) keeps the old one; 300 ms later (1300) or more moves
// it to now plus the new delay.
TEST_F(WaitTest, RearmKeepsNearDeadlines)
{
    // The clock is read once, so ngx_current_msec stays fixed and the expected keys can be
    // computed from it.
    ngx_time_update();
    kwaf_rearm_request_timer(&wev, 1000);
    ASSERT_TRUE(wev.timer_set);
    ngx_msec_t first = wev.timer.key;
    EXPECT_EQ(first, ngx_current_msec + 1000);

    struct C { ngx_msec_t ms; bool moved; } cases[] = {
        { 1000, false }, { 1299, false }, { 701, false }, { 1300, true }, { 3000, true },
    };
    for (const auto &c : cases) {
        kwaf_rearm_request_timer(&wev, 1000);     // back to the reference
        ngx_msec_t before = wev.timer.key;
        kwaf_rearm_request_timer(&wev, c.ms);
        EXPECT_TRUE(wev.timer_set);
        EXPECT_EQ(wev.timer.key != before, c.moved) << c.ms;
        if (c.moved) {
            EXPECT_EQ(wev.timer.key, ngx_current_msec + c.ms);
        }
    }
}

TEST_F(WaitTest, WaitAndResume)
{
    // Waiting returns NGX_AGAIN, sends write events to the delay handler, leaves reads to nginx's
    // test_reading and marks the write event delayed.
    EXPECT_EQ(kwaf_request_wait(&r), NGX_AGAIN);
    EXPECT_EQ(r.write_event_handler, ngx_http_kwaf_req_delay);
    EXPECT_EQ(r.read_event_handler, ngx_http_test_reading);
    EXPECT_EQ(wev.delayed, 1u);

    kwaf_rearm_request_timer(&wev, 1000);
    kwaf_test_log_clear();
    // Resuming clears delayed, deletes the armed timer with a log line and hands the request back
    // to nginx's phase runner with reading blocked.
    kwaf_request_resume(&r);
    EXPECT_EQ(wev.delayed, 0u);
    EXPECT_FALSE(wev.timer_set);
    EXPECT_EQ(r.write_event_handler, ngx_http_core_run_phases);
    EXPECT_EQ(r.read_event_handler, ngx_http_block_reading);
    EXPECT_NE(kwaf_test_log().find("Kestrova WAF: a delay timer deleted"), S::npos);

    // without a timer nothing is logged
    kwaf_test_log_clear();
    kwaf_request_resume(&r);
    EXPECT_EQ(kwaf_test_log().find("a delay timer deleted"), S::npos);
}

// While the country lookup is pending, the driver waits at step 0 without preparing any copy, and
// re-entry waits again. Once the answer arrives, a one-letter country is logged as unusable, the
// exchange's state goes from 1 to 2, geo_done is set and the request is judged through step 10.
TEST_F(WaitTest, CountryLookupWaitsThenResumesAtStepZero)
{
    rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:ARGS" });
    r.args = str("q=union%20select");
    mcf->country = 1;
    kwaf_host_exchange_t x;
    // The exchange is zeroed so its state starts at 0 until the case sets 1, the answered state.
    ngx_memzero(&x, sizeof(x));
    ctx->geo_req = &x;
    ctx->geo_pending = 1;

    // the host's exchange is in flight: wait, nothing inspected yet
    EXPECT_EQ(run(), NGX_AGAIN);
    EXPECT_EQ(ctx->step, 0);
    EXPECT_EQ(r.write_event_handler, ngx_http_kwaf_req_delay);
    EXPECT_EQ(wev.delayed, 1u);
    EXPECT_EQ(ctx->uri_copy.data, nullptr);
    EXPECT_EQ(run(), NGX_AGAIN);                  // re-entry while still pending

    // answered without a usable country: logged once, then judged
    ctx->geo_pending = 0;
    x.state = 1;
    ctx->country = str("X");
    kwaf_test_log_clear();
    EXPECT_EQ(run(), NGX_HTTP_FORBIDDEN);
    // The driver moves an answered exchange on to state 2, so the next entry does not handle the
    // answer again.
    EXPECT_EQ(x.state, 2);
    EXPECT_EQ(ctx->geo_done, 1);
    EXPECT_EQ(ctx->step, 10);
    S log = kwaf_test_log();
    EXPECT_NE(log.find("Kestrova WAF: unable to determine the CountryCode for the IP address"),
              S::npos);
    EXPECT_NE(log.find("blocked by rule ID 50000 in zone ARGS"), S::npos);

    // a two-letter answer logs nothing
    fresh();
    mcf->country = 1;
    ngx_memzero(&x, sizeof(x));
    x.state = 1;
    ctx->geo_req = &x;
    ctx->country = str("DE");
    kwaf_test_log_clear();
    EXPECT_EQ(run(), NGX_DECLINED);
    EXPECT_EQ(kwaf_test_log().find("CountryCode"), S::npos);
}

}  // namespace
