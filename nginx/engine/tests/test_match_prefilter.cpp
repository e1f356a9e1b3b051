// Matching tries only the rules whose patterns the array's compiled matcher
// finds in a value: every hit (and its offsets) must still be exactly what
// each rule's own test finds. Checked against get_str_entry / get_rx_entry
// rule by rule, on chosen and on generated values and headers.
#include "test_rules_fixture.h"
#include "kwaf_asan.h"
#include "kwaf_private.h"

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace {

using S = std::string;

class PrefilterTest : public MatchTest {
protected:
    void SetUp() override
    {
        MatchTest::SetUp();
        // literal rules: single bytes, pairs, spaces, non-ASCII, mixed case
        for (const char *p : { "P:union select", "P:a", "P:Q", "P:zz", "P:AB",
                               "P:\xe9t", "P:(=", "P:abcdefghijklmnop", "P:ua" }) {
            add_rule({ "ID:" + std::to_string(60000 + rules->nelts), p, "Z:ARGS|HEADERS" });
        }
        // expressions whose first / last needed code units, least length
        // and case handling the matcher must keep
        for (const char *p : { "PX:sel(e)ct", "PX:^admin", "PX:Union\\s*[(=]\\s*b2",
                               "PX:a|b", "PX:x?yz", "PX:(?<=q)u", "PX:ab\\Kcd",
                               "PX:\\xe9T", "PX:\\d+z", "PX:(a)\\1b", "PX:[A-Z]Q",
                               "PX:(?-i)Ab", "PX:^$", "PX:.{9}", "PX:(?s)b.c$",
                               "PX:[^a]q", "PX:(?=.*z)u" }) {
            add_rule({ "ID:" + std::to_string(60000 + rules->nelts), p, "Z:ARGS|HEADERS" });
        }
        // in headers, these rules see "Name: value"
        add_rule({ "ID:60100", "P:t: u", "Z:HEADERS" });
        add_rule({ "ID:60101", "PX:^x-\\w+: b", "Z:HEADERS" });
    }

    using Hit = std::tuple<int64_t, int32_t, int32_t>;   // rule id, start, end

    static std::vector<Hit> hits_of(ngx_array_t *hits, size_t from)
    {
        std::vector<Hit> out;
        auto *h = static_cast<kwaf_match_t *>(hits->elts);
        for (size_t i = from; i < hits->nelts; i++) {
            out.emplace_back(h[i].rule->id, h[i].start, h[i].end);
        }
        return out;
    }

    // what each rule's own test says about a subject
    bool own_test(kwaf_rule_t *rl, ngx_str_t *subject, Hit *hit)
    {
        kwaf_match_t m;
        ngx_memzero(&m, sizeof(m));
        ngx_int_t rc = rl->regex ? get_rx_entry(subject, rl, &m, KWAF_ZONE_ARGS)
                                 : get_str_entry(subject, rl->pattern, &m, KWAF_ZONE_ARGS);
        *hit = Hit(rl->id, m.start, m.end);
        return rc == NGX_OK;
    }

    void check_value(const S &value)
    {
        ngx_str_t v = str(value);
        std::vector<Hit> want;
        auto *rl = static_cast<kwaf_rule_t *>(rules->elts);
        for (ngx_uint_t i = 0; i < rules->nelts; i++) {
            Hit h;
            if (own_test(&rl[i], &v, &h)) {
                want.push_back(h);
            }
        }
        for (bool sifted : { false, true }) {
            size_t from = hits->nelts;
            ngx_int_t n = get_rule_entries(&v, matched(sifted), hits, KWAF_ZONE_ARGS, &r, mcf,
                                           nullptr);
            EXPECT_EQ(n, (ngx_int_t) want.size()) << value << " sifted " << sifted;
            EXPECT_EQ(hits_of(hits, from), want)
                << "value \"" << value << "\" sifted " << sifted;
        }
        hits_checked += want.size();
    }

    void check_header(const S &name, const S &value)
    {
        ngx_str_t n = str(name), v = str(value);
        S whole = name + ": " + value;
        ngx_str_t w = str(whole);
        std::vector<Hit> want;
        auto *rl = static_cast<kwaf_rule_t *>(rules->elts);
        for (ngx_uint_t i = 0; i < rules->nelts; i++) {
            Hit h;
            if (rl[i].all_headers && own_test(&rl[i], &w, &h)) {
                want.push_back(h);
            }
        }
        for (bool sifted : { false, true }) {
            size_t from = hits->nelts;
            ngx_int_t count = get_rule_kv_entries(&n, &v, matched(sifted), hits,
                                                  KWAF_ZONE_HEADERS, &r, mcf);
            EXPECT_EQ(count, (ngx_int_t) want.size()) << whole << " sifted " << sifted;
            EXPECT_EQ(hits_of(hits, from), want)
                << "header \"" << whole << "\" sifted " << sifted;
        }
        hits_checked += want.size();
    }

    // The rules as matched with their compiled matcher (the array itself,
    // registered on first use once the test has added its rules) or rule by
    // rule (a second array header over the same rules, never registered).
    ngx_array_t *matched(bool fast)
    {
        if (!fast) {
            plain = *rules;
            return &plain;
        }
        sift(true);
        return rules;
    }

    // the matcher lives in its own pool here, so a test can drop it
    void sift(bool on)
    {
        if (!on && sift_pool) {
            ngx_destroy_pool(sift_pool);
            sift_pool = nullptr;
        } else if (on && !sift_pool) {
            sift_pool = ngx_create_pool(1024, kwaf_test_log_object());
            ASSERT_NE(sift_pool, nullptr);
            ASSERT_EQ(kwaf_match_sift_rules(sift_pool, rules), NGX_OK);
        }
    }

    void TearDown() override
    {
        sift(false);
        MatchTest::TearDown();
    }

    size_t hits_checked = 0;
    ngx_pool_t *sift_pool = nullptr;
    ngx_array_t plain;
};

TEST_F(PrefilterTest, ChosenValuesHitAsEachRuleAlone)
{
    for (const char *v : { "1 UNION SELECT 2", "union selec", "A", "q", "zZ", "xAbx", "aB",
                           "caf\xc9T", "caf\xe9t", "x(=y", "ABCDEFGHIJKLMNOPQ", "UA",
                           "sElEcT", "Admin", "ADMIN x", "union ( b2", "UNION=B2", "b",
                           "xyz", "yz", "qu", "u", "abcd", "CD", "\xe9t", "12z", "z",
                           "aab", "ab", "aQ", "qQ", "Ab", "AB", "123456789", "12345678",
                           "b\nc", "bxc", "aq", "zu", "uz", "u\nz" }) {
        check_value(v);
    }
    EXPECT_GT(hits_checked, 40u);   // the table really exercises hits
}

TEST_F(PrefilterTest, ChosenHeadersHitAsEachRuleAlone)
{
    check_header("X-Host", "b");
    check_header("Accept", "u");
    check_header("X-Cut", "uu");
    check_header("x-a", "B");
    check_header("Cookie", "t=u");
    check_header("", "t: u");
    check_header("T", "u");
    EXPECT_GE(hits_checked, 5u);
}

// Over a hundred more rules: the candidates span several bitset words, and
// the hits still come in array order, for short and long values.
TEST_F(PrefilterTest, LargeSetsKeepEveryHitInOrder)
{
    const S alphabet = "abcdeilnostuxyzqABQ0129 (=\xe9";
    std::mt19937 rnd(7);
    for (int i = 0; i < 200; i++) {
        S p;
        size_t len = 1 + rnd() % 3;
        for (size_t k = 0; k < len; k++) {
            p += alphabet[rnd() % alphabet.size()];
        }
        if (p.find('(') != S::npos || p.find('=') != S::npos) {
            p = "x" + std::to_string(i % 10);
        }
        add_rule({ "ID:" + std::to_string(60000 + rules->nelts), (i % 4 == 3 ? "PX:" : "P:") + p,
                   "Z:ARGS|HEADERS" });
    }
    ASSERT_GT(rules->nelts, 200u);
    for (int i = 0; i < 600; i++) {
        S v;
        // now and then a long value
        size_t len = i % 20 == 0 ? 150 : 1 + rnd() % 20;
        for (size_t k = 0; k < len; k++) {
            v += alphabet[rnd() % alphabet.size()];
        }
        check_value(v);
        if (i % 5 == 0) {
            check_header("X-" + v.substr(0, 3), v);
        }
    }
    EXPECT_GT(hits_checked, 2000u);
}

// A matcher describes the array as it was registered: an array grown since is
// matched rule by rule, and a dropped registration leaves no trace.
TEST_F(PrefilterTest, SiftsFollowTheArrayAndTheirPool)
{
    rules = ngx_array_create(pool, 4, sizeof(kwaf_rule_t));
    add_rule({ "ID:60300", "P:zz", "Z:ARGS" });
    sift(true);
    add_rule({ "ID:60301", "P:zq", "Z:ARGS" });     // not in the matcher
    ngx_str_t v = str("xzqx");
    size_t from = hits->nelts;
    EXPECT_EQ(get_rule_entries(&v, rules, hits, KWAF_ZONE_ARGS, &r, mcf, nullptr), 1);
    EXPECT_EQ(hits_of(hits, from), std::vector<Hit>{ Hit(60301, 1, 3) });

    // a pattern changed in place is judged by the pattern compiled before
    // (the settings never change a loaded rule; this shows the matcher is used)
    sift(false);
    sift(true);
    kwaf_rule_t *last = static_cast<kwaf_rule_t *>(rules->elts) + 1;
    *last->pattern = str("qq");
    ngx_str_t q = str("qq");
    EXPECT_EQ(get_rule_entries(&q, rules, hits, KWAF_ZONE_ARGS, &r, mcf, nullptr), 0);
    // with its pool gone the registration is gone: the rule is tried as is
    sift(false);
    from = hits->nelts;
    EXPECT_EQ(get_rule_entries(&q, rules, hits, KWAF_ZONE_ARGS, &r, mcf, nullptr), 1);
    EXPECT_EQ(hits_of(hits, from), std::vector<Hit>{ Hit(60301, 0, 2) });
}

// An expression of the engine's own is compiled once for the running
// configuration, whatever its rule arrays, kept in the configuration's
// record and gone with it.
TEST_F(PrefilterTest, EngineExpressionsLiveWithTheConfiguration)
{
    ngx_str_t pattern = str("\"k\"\\s*:\\s*\"([a-z]+)\"");
    ngx_int_t caseless = NGX_REGEX_CASELESS;

    auto conf = std::make_unique<kwaf_test_conf_cycle>();

    // no rule array is compiled: the expression still is, once
    ngx_regex_t *first = kwaf_engine_regex(0, &pattern, caseless);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(kwaf_engine_regex(0, &pattern, caseless), first);
    ngx_regex_t *other = kwaf_engine_regex(1, &pattern, 0);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, first);
    EXPECT_EQ(kwaf_engine_regex(KWAF_CONF_RX_N, &pattern, 0), nullptr);
    kwaf_engine_conf_t *ec = kwaf_engine_conf();
    ASSERT_NE(ec, nullptr);
    EXPECT_EQ(ec->pool, conf->cycle.pool);
    EXPECT_EQ(ec->rx[0], first);

    // compiled with the options asked for
    ngx_str_t text = str("{\"K\": \"ABC\"}");
    int caps[30];
    EXPECT_EQ(kwaf_regex_exec(first, &text, caps, 30), 2);
    EXPECT_LT(kwaf_regex_exec(other, &text, caps, 30), 1);

    // another configuration has its own
    conf.reset();
    conf = std::make_unique<kwaf_test_conf_cycle>();
    ASSERT_NE(kwaf_engine_conf(), nullptr);
    EXPECT_EQ(kwaf_engine_conf()->rx[0], nullptr);
    EXPECT_NE(kwaf_engine_regex(0, &pattern, caseless), nullptr);
}

// A gate configures its engine once the settings are read: the settings'
// own arrays are compiled then, into the engine's record of that
// configuration, which a request finds in the configuration's pool; other
// arrays are matched rule by rule.
TEST_F(PrefilterTest, ConfiguringTheEngineCompilesTheSettingsArrays)
{
    ngx_array_t *own = ngx_array_create(pool, 2, sizeof(kwaf_rule_t));
    ngx_array_t *other = ngx_array_create(pool, 2, sizeof(kwaf_rule_t));
    for (ngx_array_t *set : { own, other }) {
        rules = set;
        add_rule({ "ID:60500", "P:zq", "Z:ARGS" });
    }
    mcf->rl_rules[KWAF_ZI_ARGS] = own;

    // a configuration of its own, and a request of that configuration
    auto conf = std::make_unique<kwaf_test_conf_cycle>();
    ASSERT_EQ(kwaf_engine_configure(conf->cycle.pool, mcf), NGX_OK);
    ngx_http_request_t req = r;
    req.pool = ngx_create_pool(1024, kwaf_test_log_object());

    ngx_str_t v = str("azqa"), q = str("qq");
    for (ngx_array_t *set : { own, other }) {
        EXPECT_EQ(get_rule_entries(&v, set, hits, KWAF_ZONE_ARGS, &req, mcf, nullptr), 1);
        // changed in place: only a compiled array still asks for the old
        // pattern (the settings never change a loaded rule; this shows the
        // matcher is used)
        *static_cast<kwaf_rule_t *>(set->elts)->pattern = str("qq");
    }
    EXPECT_EQ(get_rule_entries(&q, own, hits, KWAF_ZONE_ARGS, &req, mcf, nullptr), 0);
    EXPECT_EQ(get_rule_entries(&q, other, hits, KWAF_ZONE_ARGS, &req, mcf, nullptr), 1);

    ngx_destroy_pool(req.pool);
    conf.reset();                           // the engine's record with its pool
    mcf->rl_rules[KWAF_ZI_ARGS] = nullptr;
}

// The compiler's working memory outgrows the databases it leaves, and once
// freed it would stay resident in every worker forked after the
// configuration: configuring gives it back, leaving nothing large for a
// trim of the heap to return.
TEST_F(PrefilterTest, ConfiguringGivesTheCompilersMemoryBack)
{
    if (KWAF_ASAN) {
        GTEST_SKIP() << "the sanitizer's allocator keeps no glibc heap to trim";
    }
    auto resident_kb = [] {
        long pages = 0, resident = 0;
        FILE *f = fopen("/proc/self/statm", "r");
        if (f == nullptr) {
            ADD_FAILURE() << "no /proc/self/statm";
            return 0L;
        }
        EXPECT_EQ(fscanf(f, "%ld %ld", &pages, &resident), 2);
        fclose(f);
        return resident * (sysconf(_SC_PAGESIZE) / 1024);
    };
    rules = ngx_array_create(pool, 1200, sizeof(kwaf_rule_t));
    const char *words[] = { "select", "union", "script", "alert", "onerror", "passwd",
                            "sleep", "iframe", "document", "concat", "outfile", "waitfor" };
    std::mt19937 rnd(5);
    S literal;
    for (int i = 0; i < 1200; i++) {
        S a = words[rnd() % std::size(words)], b = words[rnd() % std::size(words)];
        S n = std::to_string(i);
        if (i == 1) {
            literal = a + " " + b + n;
        }
        add_rule({ "ID:" + std::to_string(61000 + i),
                   i % 3 ? "P:" + a + " " + b + n : "PX:" + a + "\\s*[(=]\\s*" + b + n,
                   "Z:ARGS" });
    }
    mcf->rl_rules[KWAF_ZI_ARGS] = rules;
    malloc_trim(0);

    auto conf = std::make_unique<kwaf_test_conf_cycle>();
    long before = resident_kb();
    ASSERT_EQ(kwaf_engine_configure(conf->cycle.pool, mcf), NGX_OK);
    long configured = resident_kb();
    malloc_trim(0);
    long trimmed = resident_kb();
    EXPECT_LT(configured - trimmed, 512)
        << "resident: " << before << " kB before, " << configured << " kB configured, "
        << trimmed << " kB trimmed";
    // what the matcher keeps is left whole
    ngx_str_t v = str("x " + literal + " y");
    EXPECT_EQ(get_rule_entries(&v, rules, hits, KWAF_ZONE_ARGS, &r, mcf, nullptr), 1);

    conf.reset();
    mcf->rl_rules[KWAF_ZI_ARGS] = nullptr;
}

// A rule with custom conditions has them checked whether or not the matcher
// rules the value out, as rule by rule: a body that cannot be put
// together is reported either way.
TEST_F(PrefilterTest, CustomConditionsAreCheckedBeforeTheSift)
{
    rules = ngx_array_create(pool, 4, sizeof(kwaf_rule_t));
    add_rule({ "ID:60400", "P:zz", "Z:ARGS|$BODY:secret" });
    body("the secret word");
    void *main_conf[1] = { mcf };              // the failure line reads it
    r.main_conf = main_conf;
    kwaf_pool_t broken;
    ngx_memzero(&broken, sizeof(broken));
    kwaf_pool_t *saved = ctx->pool;
    ctx->pool = &broken;
    ngx_str_t v = str("no pair here");
    for (bool sifted : { false, true }) {
        sift(sifted);
        kwaf_test_log_clear();
        EXPECT_EQ(get_rule_entries(&v, rules, hits, KWAF_ZONE_ARGS, &r, mcf, nullptr), 0);
        EXPECT_NE(kwaf_test_log().find("at \"rp26\""), std::string::npos)
            << "sifted " << sifted << ": " << kwaf_test_log();
    }
    ctx->pool = saved;
    r.main_conf = nullptr;
}

// The header text is put together only when a rule may hit; when that
// fails the call still fails as a whole, whichever rule hit first.
TEST_F(MatchTest, HeaderTextFailureKeepsNoHit)
{
    kwaf_rule_t rule;
    ngx_memzero(&rule, sizeof(rule));
    ASSERT_EQ(parse(&rule, { "ID:50030", "P:x", "Z:$HEADERS_VAR:name" }), 0);
    *static_cast<kwaf_rule_t *>(ngx_array_push(rules)) = rule;
    kwaf_pool_t broken;
    ngx_memzero(&broken, sizeof(broken));
    ctx->pool = &broken;
    ngx_str_t n = str("Name"), v = str("x");
    kwaf_test_log_clear();
    EXPECT_EQ(get_rule_kv_entries(&n, &v, rules, hits, KWAF_ZONE_HEADERS, &r, mcf), -1);
    EXPECT_EQ(hits->nelts, 0u);
    EXPECT_NE(kwaf_test_log().find("memory allocation (8) at \"rp122\""), std::string::npos)
        << kwaf_test_log();
    // nothing may hit: nothing is put together, nothing fails
    kwaf_test_log_clear();
    ngx_str_t other = str("y");
    EXPECT_EQ(get_rule_kv_entries(&n, &other, rules, hits, KWAF_ZONE_HEADERS, &r, mcf), 0);
    EXPECT_EQ(kwaf_test_log().find("rp122"), std::string::npos) << kwaf_test_log();
}

// Generated values over an alphabet close to the rules' bytes: the matcher
// must never lose a hit the rules' own tests find.
TEST_F(PrefilterTest, GeneratedValuesHitAsEachRuleAlone)
{
    const S alphabet = "abcdeilnostuxyzqABQTUZ0129 (=\n\xe9\xc9-:";
    std::mt19937 rnd(19);
    for (int i = 0; i < 3000; i++) {
        S v;
        size_t len = 1 + rnd() % 14;
        for (size_t k = 0; k < len; k++) {
            v += alphabet[rnd() % alphabet.size()];
        }
        check_value(v);
        if (i % 10 == 0) {
            check_header("X-" + v.substr(0, 2), v);
        }
    }
    EXPECT_GT(hits_checked, 1000u);
}

}  // namespace
