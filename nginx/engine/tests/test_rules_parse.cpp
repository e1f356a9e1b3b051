// Rule syntax: tags, the zone language, rule list lines and the filing of
// rules into the per-zone arrays.
#include "test_rules_fixture.h"

#include <string>
#include <vector>

namespace {

using S = std::string;

// The helpers give a zeroed rule, copy a target array into a vector (empty for null), parse one
// rule-list line, and count the rules filed in a zone slot (0 when the slot's array was never
// created).
class RuleParseTest : public RulesTest {
protected:
    kwaf_rule_t fresh()
    {
        kwaf_rule_t rule;
        ngx_memzero(&rule, sizeof(rule));
        return rule;
    }

    std::vector<kwaf_rule_target_t> targets(ngx_array_t *a)
    {
        if (a == nullptr) {
            return {};
        }
        auto *t = static_cast<kwaf_rule_target_t *>(a->elts);
        return std::vector<kwaf_rule_target_t>(t, t + a->nelts);
    }

    // parse_api_rule over one rule list line
    ngx_int_t api(kwaf_rule_t *rule, const S &line)
    {
        ngx_str_t l = str(line);
        return parse_api_rule(&cf, mcf, &l, rule);
    }

    size_t filed(ngx_array_t **set, int zi) { return set[zi] ? set[zi]->nelts : 0; }
};

// rule.id starts at 42 so that an overwrite is visible. Only leading digits are read: "12abc"
// gives 12, and "abc" or "**" give 0. The value is cut to 32 bits, so 2147483648 becomes negative
// and is refused, while 4294967297 = 2^32 + 1 becomes 1. Negative ids fail with the parse error
// logged.
TEST_F(RuleParseTest, RuleIdTable)
{
    struct C {
        S arg;
        ngx_int_t rc;
        int64_t id;
    } cases[] = {
        { "ID:50000", 0, 50000 },
        { "ID:*", 0, KWAF_RULE_ANY },
        { "ID:abc", 0, 0 },
        { "ID:12abc", 0, 12 },
        { "ID:-5", -1, 0 },
        { "ID:-999", -1, 0 },
        { "ID:2147483647", 0, 2147483647 },
        { "ID:2147483648", -1, 0 },      // cut to 32 bits: negative
        { "ID:4294967297", 0, 1 },       // cut to 32 bits: 1
        { "id:7", 0, 7 },                // tags ignore case
        { "ID:**", 0, 0 },
    };
    for (const auto &c : cases) {
        kwaf_rule_t rule = fresh();
        rule.id = 42;
        EXPECT_EQ(parse(&rule, { c.arg }), c.rc) << c.arg;
        if (c.rc == 0) {
            EXPECT_EQ(rule.id, c.id) << c.arg;
        } else {
            EXPECT_NE(kwaf_test_log().find("an error occurred while parsing rule on ID:"),
                      std::string::npos) << c.arg;
        }
    }
}

// "SC:$SQL:8" sets the tag $SQL with score 8. A zero, negative or trailing-garbage number fails as
// "score number 0", a missing number as "not exist", and an empty tag with its own message. A text
// without a second ':' fails with only the generic message.
TEST_F(RuleParseTest, RuleScoreTable)
{
    struct C {
        S arg;
        ngx_int_t rc;
        S message;   // expected log text for failures ("" = none of its own)
    } cases[] = {
        { "SC:$SQL:8", 0, "" },
        { "SC:$SQL:0", -1, "custom rule error (score number 0)" },
        { "SC:$SQL:-3", -1, "custom rule error (score number 0)" },
        { "SC:$SQL:8x", -1, "custom rule error (score number 0)" },
        { "SC:$SQL:", -1, "custom rule error (score number not exist)" },
        { "SC::5", -1, "custom rule error (a score tag not exist 0 :5)" },
        { "SC:$SQL", -1, "" },
    };
    for (const auto &c : cases) {
        kwaf_test_log_clear();
        kwaf_rule_t rule = fresh();
        EXPECT_EQ(parse(&rule, { c.arg }), c.rc) << c.arg;
        if (c.rc == 0) {
            EXPECT_EQ(s(rule.score_tag), "$SQL");
            EXPECT_EQ(rule.score, 8);
        } else {
            std::string log = kwaf_test_log();
            EXPECT_NE(log.find("an error occurred while parsing rule on SC:"), std::string::npos)
                << c.arg << ": " << log;
            if (!c.message.empty()) {
                EXPECT_NE(log.find(c.message), std::string::npos) << c.arg << ": " << log;
            }
        }
    }
}

// P: texts are lower-cased, while DSC: and domain= are kept as written. LM: is accepted, and
// without Z: the zone mask stays 0.
TEST_F(RuleParseTest, PatternsAndTexts)
{
    kwaf_rule_t rule = fresh();
    ASSERT_EQ(parse(&rule, { "P:UNION Select", "DSC:Union Attempt", "domain=Example.COM",
                             "LM:whatever" }), 0);
    EXPECT_EQ(s(rule.pattern), "union select");
    EXPECT_EQ(rule.regex, 0);
    EXPECT_EQ(s(rule.description), "Union Attempt");
    EXPECT_EQ(s(rule.host), "Example.COM");
    EXPECT_EQ(rule.zone_mask, 0u);   // no Z: means no zone

    kwaf_rule_t rx = fresh();
    // PX: keeps the expression verbatim and compiles it. The test shows it matching a lower-case
    // subject with several blanks.
    ASSERT_EQ(parse(&rx, { "PX:UNION\\s+SELECT" }), 0);
    EXPECT_EQ(s(rx.pattern), "UNION\\s+SELECT");
    EXPECT_EQ(rx.regex, 1);
    ASSERT_NE(rx.rx, nullptr);
    ASSERT_NE(rx.rx->regex, nullptr);
    EXPECT_EQ(rx.rx->options, (ngx_uint_t) 3);
    ngx_str_t subject = ngx_string("1 union   select 2");
    int cap[30];
    EXPECT_GE(kwaf_regex_exec(rx.rx->regex, &subject, cap, 30), 1);

    kwaf_rule_t bad = fresh();
    EXPECT_EQ(parse(&bad, { "PX:(unclosed" }), -1);
    EXPECT_NE(kwaf_test_log().find("an error occurred while parsing rule on PX:"), std::string::npos);
}

// An unknown tag fails the rule without the "parsing rule on" message.
TEST_F(RuleParseTest, UnknownTagOrEmptyArgument)
{
    kwaf_rule_t rule = fresh();
    kwaf_test_log_clear();
    EXPECT_EQ(parse(&rule, { "ID:50000", "Q:what" }), -1);
    EXPECT_EQ(kwaf_test_log().find("parsing rule on"), std::string::npos);

    // the list ends at the first empty argument
    kwaf_rule_t r2 = fresh();
    EXPECT_EQ(parse(&r2, { "ID:50001", "", "Q:never read" }), 0);
    EXPECT_EQ(r2.id, 50001);

    // fewer than two arguments: nothing to do
    kwaf_rule_t r3 = fresh();
    ngx_str_t only = ngx_string("rule");
    // With fewer than two arguments the parser returns 0 at once.
    EXPECT_EQ(parse_rule(&cf, mcf, &only, &r3, 1), 0);
}

// A zone text with no zone word gets all four bits (1|2|4|8 = 15), and all_headers is then set.
// This covers "Z:", flag words only and custom conditions only. ARGS|BODY gives 2|8 = 10, and each
// named target adds its zone's bit. An unknown word such as "Z:CHAIN:a,b,c" adds nothing, so only
// BODY (8) remains.
TEST_F(RuleParseTest, ZoneLanguageMasks)
{
    struct C {
        S zone;
        uint64_t mask;
        int64_t all_headers;
        size_t named;
        size_t custom;
    } cases[] = {
        { "Z:", 15, 1, 0, 0 },
        { "Z:NOBAN", 15, 1, 0, 0 },
        { "Z:$URL:/login", 15, 1, 0, 1 },
        { "Z:ARGS|BODY", 10, 0, 0, 0 },
        { "Z:HEADERS", 4, 1, 0, 0 },
        { "Z:URL", 1, 0, 0, 0 },
        { "Z:uri|path", 1, 0, 0, 0 },
        { "Z:$ARGS_VAR:user|$HEADERS_VAR:Cookie", 6, 0, 2, 0 },
        { "Z:User-Agent", 4, 0, 1, 0 },
        { "Z:Z:CHAIN:a,b,c|BODY", 8, 0, 0, 0 },
        { "Z:$BODY_VAR_X:^pass", 8, 0, 1, 0 },
        { "Z:$X-Custom:val", 15, 1, 0, 1 },
    };
    for (const auto &c : cases) {
        kwaf_rule_t rule = fresh();
        ASSERT_EQ(parse(&rule, { c.zone }), 0) << c.zone;
        EXPECT_EQ(rule.zone_mask, c.mask) << c.zone;
        EXPECT_EQ(rule.all_headers, c.all_headers) << c.zone;
        EXPECT_EQ(targets(rule.named_targets).size(), c.named) << c.zone;
        EXPECT_EQ(targets(rule.custom_targets).size(), c.custom) << c.zone;
    }
}

// Flag words set their flags without adding bits, so only ARGS contributes and the mask is 2.
TEST_F(RuleParseTest, ZoneFlags)
{
    kwaf_rule_t rule = fresh();
    ASSERT_EQ(parse(&rule, { "Z:ARGS|ZEQ|NOBAN|NOAPI|LM|$NOZEQ" }), 0);
    EXPECT_EQ(rule.zone_mask, 2u);
    EXPECT_EQ(rule.zeq, 1);
    EXPECT_EQ(rule.nozeq, 1);
    EXPECT_EQ(rule.noban, 1);
    EXPECT_EQ(rule.noapi, 1);
    EXPECT_EQ(rule.lm_only, 1);
    EXPECT_EQ(rule.bypass, 0);
}

// An _X suffix marks a named target as a regex and compiles it. A bare sub-header name such as
// User-Agent becomes a named target in zone 4.
TEST_F(RuleParseTest, NamedTargets)
{
    kwaf_rule_t rule = fresh();
    ASSERT_EQ(parse(&rule, { "Z:$ARGS_VAR:user|$HEADERS_VAR_X:^x-.*|User-Agent" }), 0);
    auto t = targets(rule.named_targets);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].zone, 2u);
    EXPECT_EQ(t[0].kind, KWAF_TARGET_NAMED);
    EXPECT_EQ(s(t[0].text), "user");
    EXPECT_EQ(t[0].regex, 0);
    EXPECT_EQ(t[1].zone, 4u);
    EXPECT_EQ(t[1].regex, 1);
    ASSERT_NE(t[1].rx, nullptr);
    EXPECT_NE(t[1].rx->regex, nullptr);
    EXPECT_EQ(s(t[2].text), "User-Agent");
    EXPECT_EQ(t[2].zone, 4u);

    // an empty regex target text leaves no expression
    kwaf_rule_t empty = fresh();
    ASSERT_EQ(parse(&empty, { "Z:$ARGS_VAR_X:|BODY" }), 0);
    auto e = targets(empty.named_targets);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].text, nullptr);
    EXPECT_EQ(e[0].rx, nullptr);
    EXPECT_EQ(empty.zone_mask, 10u);
}

// A backslash before '|' keeps the bar in the target text and drops the backslash.
TEST_F(RuleParseTest, EscapedBarStaysInTargetText)
{
    kwaf_rule_t rule = fresh();
    ASSERT_EQ(parse(&rule, { "Z:$ARGS_VAR:a\\|b|BODY" }), 0);
    auto t = targets(rule.named_targets);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(s(t[0].text), "a|b");
    EXPECT_EQ(rule.zone_mask, 10u);
}

// The header name before ':' goes to name_part and the value after it to text. An _X suffix on the
// name (either case) or on HEADERS makes the value a regex. A further ":b" is dropped, and a
// leading '$' on the name is removed. "$Referer:" is shorthand for the header, and "\:" keeps a
// colon inside the name.
TEST_F(RuleParseTest, HeaderConditions)
{
    struct C {
        S zone;
        S name;
        S value;
        int64_t regex;
    } cases[] = {
        { "Z:$HEADERS:Referer:evil", "Referer", "evil", 0 },
        { "Z:$HEADERS:Referer_X:^evil", "Referer", "^evil", 1 },
        { "Z:$HEADERS:Referer_x:^evil", "Referer", "^evil", 1 },
        { "Z:$HEADERS:Referer:a:b", "Referer", "a", 0 },
        { "Z:$HEADERS:$Referer:", "Referer", "", 0 },
        { "Z:$HEADERS_X:Referer:^e", "Referer", "^e", 1 },
        { "Z:$Referer:evil", "Referer", "evil", 0 },
        { "Z:$HEADERS:Re\\:f:v", "Re:f", "v", 0 },
    };
    for (const auto &c : cases) {
        kwaf_rule_t rule = fresh();
        ASSERT_EQ(parse(&rule, { c.zone }), 0) << c.zone;
        auto t = targets(rule.custom_targets);
        ASSERT_EQ(t.size(), 1u) << c.zone;
        EXPECT_EQ(t[0].zone, 4u);
        EXPECT_EQ(t[0].kind, KWAF_TARGET_CUSTOM);
        ASSERT_NE(t[0].name_part, nullptr) << c.zone;
        EXPECT_EQ(s(t[0].name_part->text), c.name) << c.zone;
        EXPECT_EQ(s(t[0].text), c.value) << c.zone;
        EXPECT_EQ(t[0].regex, c.regex) << c.zone;
        EXPECT_EQ(t[0].rx != nullptr, c.regex == 1) << c.zone;
        // custom conditions never add their zone to the mask
        EXPECT_EQ(rule.zone_mask, 15u) << c.zone;
    }

    // a condition without ':' is not split
    kwaf_rule_t plain = fresh();
    ASSERT_EQ(parse(&plain, { "Z:$HEADERS:curl|ARGS" }), 0);
    auto t = targets(plain.custom_targets);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].name_part, nullptr);
    EXPECT_EQ(s(t[0].text), "curl");
    EXPECT_EQ(plain.zone_mask, 2u);
}

// A regex that fails to compile, in a named, URL or header target, fails the whole rule. Both the
// compile error and the Z: parsing error are logged.
TEST_F(RuleParseTest, BadRegexInZoneFailsTheRule)
{
    for (S zone : { "Z:$ARGS_VAR_X:(x", "Z:$URL_X:[a", "Z:$HEADERS:Referer_X:(" }) {
        kwaf_test_log_clear();
        kwaf_rule_t rule = fresh();
        EXPECT_EQ(parse(&rule, { zone }), -1) << zone;
        std::string log = kwaf_test_log();
        EXPECT_NE(log.find("Kestrova WAF: error compile regex"), std::string::npos) << log;
        EXPECT_NE(log.find("an error occurred while parsing rule on Z:"), std::string::npos);
    }
}

// A target text of 511 bytes is accepted and one of 512 is refused. A header condition whose name
// exceeds the limit is refused as well.
TEST_F(RuleParseTest, TargetTextLimit)
{
    kwaf_rule_t ok = fresh();
    S fits(511, 'a');
    ASSERT_EQ(parse(&ok, { "Z:$ARGS_VAR:" + fits }), 0);
    EXPECT_EQ(s(targets(ok.named_targets)[0].text), fits);

    // one byte more would overrun the target buffer: the rule is refused
    kwaf_rule_t big = fresh();
    EXPECT_EQ(parse(&big, { "Z:$ARGS_VAR:" + S(512, 'a') }), -1);
    kwaf_rule_t big2 = fresh();
    EXPECT_EQ(parse(&big2, { "Z:$HEADERS:" + S(600, 'n') + ":v" }), -1);
}

// A second Z: recomputes the mask and all_headers from its own words (BODY = 8). The named target
// and the NOBAN flag from the first Z: remain.
TEST_F(RuleParseTest, SecondZoneResetsMaskKeepsTargets)
{
    kwaf_rule_t rule = fresh();
    ASSERT_EQ(parse(&rule, { "Z:HEADERS|$ARGS_VAR:id|NOBAN", "Z:BODY" }), 0);
    EXPECT_EQ(rule.zone_mask, 8u);
    EXPECT_EQ(rule.all_headers, 0);
    EXPECT_EQ(rule.noban, 1);
    EXPECT_EQ(targets(rule.named_targets).size(), 1u);
}

// The zone text is read only up to an embedded NUL, so "ARGS\0BODY" yields ARGS alone (2).
TEST_F(RuleParseTest, ZoneTextEndsAtNul)
{
    kwaf_rule_t rule = fresh();
    ngx_str_t z = str(std::string("ARGS\0BODY", 9));
    ASSERT_EQ(rule_zone(&cf, mcf, &z, &rule), 0);
    EXPECT_EQ(rule.zone_mask, 2u);
}

// Only a matching pair of double or single quotes is removed. A mismatched pair or a lone quote is
// left as is, and "\"\"" becomes empty.
TEST_F(RuleParseTest, StripQuotes)
{
    struct C {
        S in;
        S out;
    } cases[] = {
        { "\"P:a b\"", "P:a b" },
        { "'P:a'", "P:a" },
        { "\"P:a'", "\"P:a'" },
        { "\"", "\"" },
        { "\"\"", "" },
        { "P:x", "P:x" },
    };
    for (const auto &c : cases) {
        ngx_str_t t = str(c.in);
        strip_quotes(&t);
        EXPECT_EQ(s(t), c.out) << c.in;
    }
}

// A rule-list line is split on blanks after its leading RL word, and quotes let a token contain
// blanks. Tokens then go through the same tags as directives, so the pattern is lower-cased and
// ARGS plus the Cookie target give the mask 2|4 = 6.
TEST_F(RuleParseTest, ApiLineTokens)
{
    kwaf_rule_t rule = fresh();
    ASSERT_EQ(api(&rule, "RL ID:50000 \"SC:$SQL:8\" \"DSC:union attempt\" \"P:UNION select\" "
                         "Z:ARGS|$HEADERS_VAR:Cookie|NOBAN\n"), 0);
    EXPECT_EQ(rule.id, 50000);
    EXPECT_EQ(s(rule.score_tag), "$SQL");
    EXPECT_EQ(rule.score, 8);
    EXPECT_EQ(s(rule.description), "union attempt");
    EXPECT_EQ(s(rule.pattern), "union select");
    EXPECT_EQ(rule.zone_mask, 6u);
    EXPECT_EQ(rule.noban, 1);
    auto t = targets(rule.named_targets);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(s(t[0].text), "Cookie");
}

TEST_F(RuleParseTest, ApiLineEndingNeverJoinsLastToken)
{
    // as the last, unquoted token each of these used to keep the line break
    struct C {
        S line;
    } cases[] = {
        { "RL ID:50001 SC:$SQL:8\n" },
        { "RL ID:50001 SC:$SQL:8\r\n" },
        { "RL ID:50001 domain=example.com SC:$SQL:8\n" },
    };
    for (const auto &c : cases) {
        kwaf_rule_t rule = fresh();
        ASSERT_EQ(api(&rule, c.line), 0) << c.line;
        EXPECT_EQ(s(rule.score_tag), "$SQL");
        EXPECT_EQ(rule.score, 8);
    }
    kwaf_rule_t host = fresh();
    ASSERT_EQ(api(&host, "WL ID:* domain=example.com\r\n"), 0);
    EXPECT_EQ(s(host.host), "example.com");
    kwaf_rule_t zone = fresh();
    ASSERT_EQ(api(&zone, "WL ID:* Z:$ARGS_VAR:user\n"), 0);
    EXPECT_EQ(s(targets(zone.named_targets)[0].text), "user");
    kwaf_rule_t quoted = fresh();
    ASSERT_EQ(api(&quoted, "WL \"ID:7\" \"P:a b\"\n"), 0);
    EXPECT_EQ(s(quoted.pattern), "a b");
}

// Two blanks in a row end the token list, so "Q:not-read" is never checked and the line succeeds.
// A bare "RL" parses to a rule with id 0.
TEST_F(RuleParseTest, ApiLineEndsAtDoubleBlankOrEnd)
{
    kwaf_rule_t rule = fresh();
    ASSERT_EQ(api(&rule, "RL ID:50002  Q:not-read\n"), 0);
    EXPECT_EQ(rule.id, 50002);
    kwaf_rule_t bare = fresh();
    ASSERT_EQ(api(&bare, "RL"), 0);
    EXPECT_EQ(bare.id, 0);
}

// A failing tag returns -1 and logs the SC: parse error. An unknown token returns -1 without that
// message.
TEST_F(RuleParseTest, ApiLineFailures)
{
    kwaf_test_log_clear();
    kwaf_rule_t rule = fresh();
    EXPECT_EQ(api(&rule, "RL ID:50003 SC:$SQL:0\n"), -1);
    EXPECT_NE(kwaf_test_log().find("an error occurred while parsing rule on SC:"),
              std::string::npos);
    kwaf_test_log_clear();
    kwaf_rule_t r2 = fresh();
    EXPECT_EQ(api(&r2, "RL ID:50003 nonsense\n"), -1);
    EXPECT_EQ(kwaf_test_log().find("parsing rule on"), std::string::npos);
}

// A from_conf rule with all four zone bits is copied into every rl_rules slot, and each copy
// shares the pattern pointer of the parsed rule. Nothing is filed into the wl or lm sets.
TEST_F(RuleParseTest, SortFilesArgsUrlHeadersBody)
{
    kwaf_rule_t rule = fresh();
    rule.from_conf = 1;
    ASSERT_EQ(parse(&rule, { "ID:50010", "P:x", "Z:" }), 0);
    ASSERT_EQ(rule.zone_mask, 15u);
    ASSERT_EQ(ngx_rules_sort(&cf, mcf, &rule.zone_mask, &rule), 0);
    for (int zi = 0; zi < KWAF_ZI_N; zi++) {
        ASSERT_EQ(filed(mcf->rl_rules, zi), 1u) << zi;
        auto *copy = static_cast<kwaf_rule_t *>(mcf->rl_rules[zi]->elts);
        EXPECT_EQ(copy->id, 50010);
        EXPECT_EQ(copy->pattern, rule.pattern);   // copies share the texts
    }
    EXPECT_EQ(filed(mcf->wl_rules, 0) + filed(mcf->lm_rules, 0), 0u);

}

// The arrays are created in the order ARGS, URL, HEADERS, BODY whatever the order in the Z: text.
// The 16384-byte pool holds them all, so their addresses increase in creation order. Each array is
// created with room for two rules.
TEST_F(RuleParseTest, SortCreatesZoneArraysArgsUrlHeadersBody)
{
    kwaf_rule_t rule = fresh();
    ASSERT_EQ(parse(&rule, { "ID:50011", "P:x", "Z:BODY|HEADERS|URL|ARGS" }), 0);
    // A fresh pool with room for every array: its small allocations are
    // laid out one after the other, so addresses give the creation order.
    ngx_pool_t *fresh_pool = ngx_create_pool(16384, kwaf_test_log_object());
    ASSERT_NE(fresh_pool, nullptr);
    ngx_pool_t *saved = cf.pool;
    cf.pool = fresh_pool;
    ASSERT_EQ(ngx_rules_sort(&cf, mcf, &rule.zone_mask, &rule), 0);
    cf.pool = saved;
    auto at = [&](int zi) { return (uintptr_t) mcf->rl_rules[zi]; };
    EXPECT_LT(at(KWAF_ZI_ARGS), at(KWAF_ZI_URL));
    EXPECT_LT(at(KWAF_ZI_URL), at(KWAF_ZI_HEADERS));
    EXPECT_LT(at(KWAF_ZI_HEADERS), at(KWAF_ZI_BODY));
    for (int zi = 0; zi < KWAF_ZI_N; zi++) {
        EXPECT_EQ(mcf->rl_rules[zi]->nalloc, 2u);
    }
    ngx_destroy_pool(fresh_pool);
}

// A rule from the configuration with an id outside 50000-99999 is dropped with a log line. Rules
// from a rule list or with from_conf 0 skip the range check. wl and lm select their sets, and the
// UNSET id goes to unset_rules even when lm is also set.
TEST_F(RuleParseTest, SortChoosesSetAndRange)
{
    struct C {
        int64_t wl, lm, from_conf, from_api, id;
        int set;   // 0 rl, 1 wl, 2 lm, 3 unset, -1 dropped
    } cases[] = {
        { 0, 0, 1, 0, 50000, 0 },
        { 0, 0, 1, 0, 99999, 0 },
        { 0, 0, 1, 0, 123, -1 },
        { 0, 0, 1, 0, 100000, -1 },
        { 0, 0, 1, 1, 1000, 0 },     // rule list RL: no range check
        { 0, 0, 0, 0, 7, 0 },        // binary RL: no range check
        { 1, 0, 1, 0, 123, 1 },
        { 0, 1, 1, 0, 123, 2 },
        { 1, 0, 1, 0, KWAF_RULE_ANY, 1 },
        { 1, 0, 1, 0, KWAF_RULE_UNSET, 3 },
        { 1, 1, 1, 0, KWAF_RULE_UNSET, 3 },
    };
    for (const auto &c : cases) {
        // Zeroing the main configuration drops the arrays of the previous case, so each case
        // starts with empty sets.
        ngx_memzero(mcf, sizeof(*mcf));
        kwaf_test_log_clear();
        kwaf_rule_t rule = fresh();
        rule.wl = c.wl;
        rule.lm = c.lm;
        rule.from_conf = c.from_conf;
        rule.from_api = c.from_api;
        rule.id = c.id;
        rule.zone_mask = KWAF_ZONE_ARGS;
        ASSERT_EQ(ngx_rules_sort(&cf, mcf, &rule.zone_mask, &rule), 0);
        size_t rl = filed(mcf->rl_rules, KWAF_ZI_ARGS), wl = filed(mcf->wl_rules, KWAF_ZI_ARGS),
               lm = filed(mcf->lm_rules, KWAF_ZI_ARGS),
               un = mcf->unset_rules ? mcf->unset_rules->nelts : 0;
        EXPECT_EQ(rl, c.set == 0 ? 1u : 0u) << c.id;
        EXPECT_EQ(wl, c.set == 1 ? 1u : 0u) << c.id;
        EXPECT_EQ(lm, c.set == 2 ? 1u : 0u) << c.id;
        EXPECT_EQ(un, c.set == 3 ? 1u : 0u) << c.id;
        bool dropped_msg = kwaf_test_log().find(
            "Kestrova WAF: RL " + std::to_string(c.id) + " will not be applied because an invalid "
            "ID is being used (allowed range: 50000 - 99999)") != std::string::npos;
        EXPECT_EQ(dropped_msg, c.set == -1) << c.id << ": " << kwaf_test_log();
    }
}

// The named Cookie target adds HEADERS to ARGS, so the rule is filed into exactly those two zone
// slots.
TEST_F(RuleParseTest, WorkedExampleFromDirective)
{
    kwaf_rule_t rule = fresh();
    rule.from_conf = 1;
    ASSERT_EQ(parse(&rule, { "ID:50000", "SC:$SQL:8", "DSC:union attempt", "P:union select",
                             "Z:ARGS|$HEADERS_VAR:Cookie|NOBAN" }), 0);
    ASSERT_EQ(ngx_rules_sort(&cf, mcf, &rule.zone_mask, &rule), 0);
    EXPECT_EQ(filed(mcf->rl_rules, KWAF_ZI_ARGS), 1u);
    EXPECT_EQ(filed(mcf->rl_rules, KWAF_ZI_HEADERS), 1u);
    EXPECT_EQ(filed(mcf->rl_rules, KWAF_ZI_URL), 0u);
    EXPECT_EQ(filed(mcf->rl_rules, KWAF_ZI_BODY), 0u);
}

// These checks pin table entries, the 48-byte sizes of both structures, and the null-tag sentinel
// at index KWAF_RULE_TAGS that ends the tag table.
TEST_F(RuleParseTest, ZoneWordTables)
{
    EXPECT_STREQ(g_zone[0].name, "URL");
    EXPECT_EQ(g_zone[5].zone, 1u);
    EXPECT_EQ(g_zone[2].unread, 1u);
    EXPECT_EQ(dd_var[6].zone, 4u);
    EXPECT_EQ(dd_var[6].regex, 1u);
    EXPECT_EQ(dd_var[6].kind, 1u);
    EXPECT_STREQ(dd_ut[11].name, "PATH_X:");
    EXPECT_EQ(dd_ut[11].kind, 2u);
    EXPECT_EQ(dd_ut[11].unread, 0u);
    EXPECT_EQ(sizeof(kwaf_zone_word_t), 48u);
    EXPECT_EQ(sizeof(kwaf_rule_target_t), 48u);
    EXPECT_STREQ(kwaf_rule_tags[3].tag, "PX:");
    EXPECT_EQ(kwaf_rule_tags[KWAF_RULE_TAGS].tag, nullptr);
}

}  // namespace
