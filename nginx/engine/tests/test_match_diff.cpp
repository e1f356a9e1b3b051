// Every request is decided alike with the compiled rule matchers and rule by
// rule: the rule patterns of the unit tests and a signature set, as rules of
// every zone (some limited to named headers, to a host, by a custom
// condition; some whitelisted or in learning mode), against attack strings,
// their encodings and binary noise in every part of a request. Return code,
// verdict words, hits with their offsets and every log line must agree.
#include "kwaf_diff.h"

#include <gtest/gtest.h>

#include <cctype>
#include <regex>

namespace {

// the two configurations' pools, gone at the end of a test
struct Pools {
    ngx_pool_t *a = ngx_create_pool(16384, kwaf_test_log_object());
    ngx_pool_t *b = ngx_create_pool(16384, kwaf_test_log_object());
    ~Pools()
    {
        ngx_destroy_pool(a);
        ngx_destroy_pool(b);
    }
};

TEST(MatchDiff, RuleSetsOverAGeneratedCorpus)
{
    std::vector<std::string> patterns = kwaf_diff_test_patterns(kwaf_diff_source_dir());
    // the tests' sources were found and read
    ASSERT_GT(patterns.size(), 40u) << kwaf_diff_source_dir();
    for (const std::string &p : kwaf_diff_signature_patterns()) {
        patterns.push_back(p);
    }
    std::vector<kwaf_diff_line_t> lines = kwaf_diff_rule_lines(patterns);
    kwaf_test_init();
    Pools pools;
    kwaf_main_conf_t *plain = kwaf_diff_conf(pools.a, lines, false);
    kwaf_main_conf_t *fast = kwaf_diff_conf(pools.b, lines, true);
    ASSERT_GT(plain->rl_rules[KWAF_ZI_ARGS]->nelts, 150u);

    size_t requests = 0, hits = 0, blocked = 0, differ = 0;
    for (const std::string &text : kwaf_diff_texts(patterns, 1)) {
        for (const kwaf_diff_request_t &q : kwaf_diff_requests(text)) {
            kwaf_diff_outcome_t a = kwaf_diff_run(plain, q);
            kwaf_diff_outcome_t b = kwaf_diff_run(fast, q);
            requests++;
            hits += a.hits.size();
            blocked += a.rc == NGX_HTTP_FORBIDDEN;
            if (!(a == b) && ++differ <= 5) {
                ADD_FAILURE() << q.method << " " << q.uri << "?" << q.args << "\nrule by rule:\n"
                              << a.describe() << "with matchers:\n" << b.describe();
            }
        }
    }
    EXPECT_EQ(differ, 0u) << "of " << requests << " requests";
    // the corpus reaches the rules: many hits, blocks and passes alike
    EXPECT_GT(hits, 5 * requests);
    EXPECT_GT(blocked, requests / 4);
    EXPECT_LT(blocked, requests);
}


// Whether a rule pattern ("P:" text, "PX:" expression) may match one of
// the texts; an expression std::regex cannot read counts as matching.
bool hits_any(const std::string &pattern, const std::vector<std::string> &texts)
{
    bool regex = pattern.rfind("PX:", 0) == 0;
    std::string p = pattern.substr(pattern.find(':') + 1);
    for (const std::string &t : texts) {
        if (!regex) {
            auto lower = [](std::string s) {
                for (char &c : s) {
                    c = (char) std::tolower((unsigned char) c);
                }
                return s;
            };
            if (lower(t).find(lower(p)) != std::string::npos) {
                return true;
            }
            continue;
        }
        try {
            if (p.empty() || std::regex_search(t, std::regex(p, std::regex::icase))) {
                return true;
            }
        } catch (const std::regex_error &) {
            return true;
        }
    }
    return false;
}

// A body that no BODY rule reads is neither decoded nor cleaned: every
// request with a body is decided as under the same rules plus a BODY rule
// that never hits (which makes the body decoded, cleaned and matched).
// (BodyTest.BodyTextDecodedOnlyWhereRead covers a decoded hit found before
// the body.)
TEST(MatchDiff, BodyWithoutRulesAsWithRulesThatNeverHit)
{
    std::vector<std::string> patterns = kwaf_diff_all_patterns();
    ASSERT_GT(patterns.size(), 40u) << kwaf_diff_source_dir();
    // Patterns that hit the body requests' own paths (the empty one, single
    // letters, "any byte") would refuse every request before its body: the
    // rest keep their places, so each keeps its score and tag.
    std::vector<std::string> body_paths;
    for (const kwaf_diff_request_t &q : kwaf_diff_requests("x")) {
        if (q.has_body) {
            body_paths.push_back(q.uri);
        }
    }
    ASSERT_FALSE(body_paths.empty());
    for (std::string &p : patterns) {
        if (hits_any(p, body_paths)) {
            p = "P:qx7~kept~out~" + std::to_string(&p - patterns.data());
        }
    }
    std::vector<kwaf_diff_line_t> lines = kwaf_diff_url_args_lines(kwaf_diff_rule_lines(patterns));
    std::vector<kwaf_diff_line_t> with_body = lines;
    with_body.push_back(kwaf_diff_idle_body_rule());
    kwaf_test_init();
    Pools pools;
    kwaf_main_conf_t *none = kwaf_diff_conf(pools.a, lines, true);
    kwaf_main_conf_t *idle = kwaf_diff_conf(pools.b, with_body, true);
    ASSERT_TRUE(none->rl_rules[KWAF_ZI_BODY] == nullptr
                || none->rl_rules[KWAF_ZI_BODY]->nelts == 0);
    ASSERT_EQ(idle->rl_rules[KWAF_ZI_BODY]->nelts, 1u);

    size_t requests = 0, passed = 0, differ = 0;
    for (const std::string &text : kwaf_diff_texts(patterns, 2)) {
        for (const kwaf_diff_request_t &q : kwaf_diff_requests(text)) {
            if (!q.has_body) {
                continue;
            }
            kwaf_diff_outcome_t a = kwaf_diff_run(idle, q);
            kwaf_diff_outcome_t b = kwaf_diff_run(none, q);
            requests++;
            passed += a.rc != NGX_HTTP_FORBIDDEN;
            if (!(a == b) && ++differ <= 5) {
                ADD_FAILURE() << q.content_type << " body " << q.body
                              << "\nwith a BODY rule:\n" << a.describe() << "without:\n"
                              << b.describe();
            }
        }
    }
    EXPECT_EQ(differ, 0u) << "of " << requests << " requests";
    // the bodies reach their step: most requests are not refused before it
    EXPECT_GT(passed, requests / 2) << "of " << requests << " requests";
}

}  // namespace
