// Matching of values and headers against rules, host restrictions, custom
// conditions, unset entries and the zone words and views.
#include "test_rules_fixture.h"

#include <string>

namespace {

using S = std::string;

// Each case gives a haystack, a needle and the offset of the first match, with -1 for none. The
// table shows that case is ignored on both sides ("abc" finds "ABC" at 0), that an empty needle or
// an empty haystack gives no match, and that the explicit lengths let embedded NUL bytes take part
// in the comparison.
TEST(StrFastStr, Table)
{
    struct C {
        S hay, needle;
        long at;   // -1 none
    } cases[] = {
        { "1 UNION SELECT 2", "union select", 2 },
        { "abc", "ABC", 0 },
        { "xxabxabc", "abc", 5 },
        { "abc", "abcd", -1 },
        { "abc", "", -1 },
        { "", "a", -1 },
        { S("a\0b\0c", 5), S("b\0d", 3), -1 },   // NUL bytes compare like any byte
        { S("a\0b\0c", 5), S("b\0c", 3), 2 },
    };
    for (const auto &c : cases) {
        u_char *p = strfaststr((const u_char *) c.hay.data(), c.hay.size(),
                               (const u_char *) c.needle.data(), c.needle.size());
        // Turns the returned pointer into an offset from the start of the haystack. For "xxabxabc"
        // and "abc" the pointer lands on index 5, because the partial "ab" at index 2 is followed
        // by 'x'.
        long at = p ? (long) (p - (const u_char *) c.hay.data()) : -1;
        EXPECT_EQ(at, c.at) << c.hay << " / " << c.needle;
    }
    // A null haystack or a null needle gives nullptr even when its length is nonzero.
    EXPECT_EQ(strfaststr(nullptr, 3, (const u_char *) "a", 1), nullptr);
    EXPECT_EQ(strfaststr((const u_char *) "a", 1, nullptr, 1), nullptr);
}

// A return of 0 means the host matches the pattern and -1 means it does not. "*.name" needs at
// least one label before the dot. A bare "*" prefix matches any suffix text. A leading "." matches
// the bare domain and every subdomain. A plain name must equal the whole host. All comparisons
// ignore case, and "*" or "." alone match nothing here.
TEST(StrCmpDomain, Table)
{
    struct C {
        S pattern, host;
        ngx_int_t rc;
    } cases[] = {
        { "*.example.com", "x.example.com", 0 },
        { "*.example.com", "a.b.example.com", 0 },
        { "*.example.com", "example.com", -1 },
        { "*.example.com", "x.example.com.y", -1 },
        { "*.example.com", "xexample.com", -1 },
        { "*example.com", "x.example.com", 0 },
        { "*", "example.com", -1 },
        { ".example.com", "example.com", 0 },
        { ".example.com", "x.EXAMPLE.com", 0 },
        { ".example.com", "example.com.y", -1 },
        { ".example.com", "xexample.com", -1 },
        { "example.com", "example.com", 0 },
        { "example.com", "EXAMPLE.COM", 0 },
        { "example.com", "example.co", -1 },
        { "example.com", "x.example.com", -1 },
        { ".", "example.com", -1 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(strcmpdomain((const u_char *) c.pattern.data(), c.pattern.size(),
                               (const u_char *) c.host.data(), c.host.size()), c.rc)
            << c.pattern << " vs " << c.host;
    }
}

// Only the one-character text "*" gives 1. A longer text that starts with '*', an empty text and a
// null pointer all give 0.
TEST(CheckAsterisk, Table)
{
    EXPECT_EQ(check_asterisk((const u_char *) "*", 1), 1);
    EXPECT_EQ(check_asterisk((const u_char *) "*.a", 3), 0);
    EXPECT_EQ(check_asterisk((const u_char *) "a", 1), 0);
    EXPECT_EQ(check_asterisk((const u_char *) "", 0), 0);
    EXPECT_EQ(check_asterisk(nullptr, 1), 0);
}

// Names must have equal length and compare equal ignoring case, so "Cookie" does not match
// "Cookie2", which is longer.
TEST(HeadersMatch, Table)
{
    EXPECT_EQ(waf_headers_match((const u_char *) "Cookie", 6, (const u_char *) "cookie", 6), 1);
    EXPECT_EQ(waf_headers_match((const u_char *) "Cookie", 6, (const u_char *) "Cookie2", 7), 0);
    EXPECT_EQ(waf_headers_match((const u_char *) "Cookie", 6, (const u_char *) "Cookiz", 6), 0);
}

// The shown bits are URL, PATH and URI = 1, ARGS = 2, HEADERS and the sub-header names = 4, BODY =
// 8 and METHOD = 16. Words are accepted in any case and with a leading '$'. Unknown names, the
// empty text, a lone "$" and the prefix "AR" all give 0.
TEST(ZoneWords, GetMz)
{
    struct C {
        S name;
        uint64_t bit;
    } cases[] = {
        { "$Cookie", 4 }, { "PATH", 1 }, { "METHOD", 16 }, { "NOTHING", 0 },
        { "URL", 1 }, { "args", 2 }, { "HEADERS", 4 }, { "$BODY", 8 },
        { "User-Agent", 4 }, { "referer", 4 }, { "URI", 1 }, { "X-Other", 0 },
        { "", 0 }, { "$", 0 }, { "AR", 0 },
    };
    for (const auto &c : cases) {
        ngx_str_t n = { c.name.size(), (u_char *) c.name.data() };
        EXPECT_EQ(get_mz(&n), c.bit) << c.name;
    }
}

TEST(ZoneWords, CheckSubheaders)
{
    // The recognised sub-header names are accepted regardless of case.
    for (S yes : { "User-Agent", "user-agent", "Referer", "Cookie", "Cookie2" }) {
        ngx_str_t n = { yes.size(), (u_char *) yes.data() };
        EXPECT_EQ(check_subheaders(&n), 1) << yes;
    }
    // A prefix of a known name, such as "Cook", or an empty name is not a sub-header.
    for (S no : { "Host", "Cook", "" }) {
        ngx_str_t n = { no.size(), (u_char *) no.data() };
        EXPECT_EQ(check_subheaders(&n), 0) << no;
    }
}

// Renders a hit's zone as the text written to the log. Zone 0 falls back to URL, and bits above 16
// give NOTHING. A header name is used only in the HEADERS zone: with flag 1 it becomes
// "$HEADERS_VAR:" plus the name, and with flag 0 it is the bare name. The return value is the
// length written without the terminator.
TEST(ZoneWords, MzView)
{
    struct C {
        uint64_t zone;
        S header;
        ngx_uint_t flag;
        S view;
    } cases[] = {
        { 0, "", 0, "URL" },
        { 1, "", 0, "URL" },
        { 2, "", 0, "ARGS" },
        { 4, "", 1, "HEADERS" },
        { 8, "", 0, "BODY" },
        { 16, "", 0, "METHOD" },
        { 32, "", 0, "NOTHING" },
        { 1u << 20, "", 0, "NOTHING" },
        { 4, "User-Agent", 1, "$HEADERS_VAR:User-Agent" },
        { 4, "User-Agent", 0, "User-Agent" },
        { 2, "User-Agent", 1, "ARGS" },
    };
    for (const auto &c : cases) {
        kwaf_match_t hit;
        ngx_memzero(&hit, sizeof(hit));
        hit.zone = c.zone;
        // The header name points into the case's own string, which lives for the whole iteration.
        hit.header_name = { c.header.size(), (u_char *) c.header.data() };
        u_char buf[64];
        size_t n = get_mz_view(buf, sizeof(buf), &hit, c.flag);
        // The buffer is read as a C string, so the view must come back NUL-terminated.
        EXPECT_EQ(S((char *) buf), c.view) << c.zone;
        EXPECT_EQ(n, c.view.size());
    }
}

// A destination of size n receives at most n-1 characters plus a NUL. A 1024-byte destination
// gives 1023, a 5-byte one gives "$HEA" (4), and a 1-byte one gives only the terminator and a
// return of 0.
TEST(ZoneWords, MzViewTruncatesToDestination)
{
    // header names come from clients: a long one is cut, never overrun
    S name(5000, 'N');
    kwaf_match_t hit;
    ngx_memzero(&hit, sizeof(hit));
    hit.zone = KWAF_ZONE_HEADERS;
    hit.header_name = { name.size(), (u_char *) name.data() };
    u_char buf[1024 + 8];
    // The 8 guard bytes past the 1024 passed in are filled with 0xAA, so any write past the limit
    // shows up in the check below.
    ngx_memset(buf, 0xAA, sizeof(buf));
    size_t n = get_mz_view(buf, 1024, &hit, 1);
    EXPECT_EQ(n, 1023u);
    EXPECT_EQ(buf[1023], '\0');
    EXPECT_EQ(S((char *) buf, 13), "$HEADERS_VAR:");
    for (size_t i = 1024; i < sizeof(buf); i++) {
        ASSERT_EQ(buf[i], 0xAA) << "wrote past the destination at " << i;
    }
    u_char tiny[5];
    EXPECT_EQ(get_mz_view(tiny, sizeof(tiny), &hit, 1), 4u);
    EXPECT_EQ(S((char *) tiny), "$HEA");
    u_char one[1] = { 'x' };
    EXPECT_EQ(get_mz_view(one, 1, &hit, 0), 0u);
    EXPECT_EQ(one[0], '\0');
}

// Each helper runs one value through the fixture's rules and appends matches to `hits`, returning
// the number of hits added or -1. `match` defaults to the ARGS zone and may carry an argument
// name. `match_header` uses the name/value entry point in the HEADERS zone.
class MatchEntriesTest : public MatchTest {
protected:
    ngx_int_t match(const S &value, uint64_t zone = KWAF_ZONE_ARGS, ngx_str_t *name = nullptr)
    {
        ngx_str_t v = str(value);
        return get_rule_entries(&v, rules, hits, zone, &r, mcf, name);
    }

    ngx_int_t match_header(const S &name, const S &value)
    {
        ngx_str_t n = str(name), v = str(value);
        return get_rule_kv_entries(&n, &v, rules, hits, KWAF_ZONE_HEADERS, &r, mcf);
    }
};

// The P: pattern is lower-cased at parse time and found without regard to case. In "1 UNION SELECT
// 2" it starts at 2 and ends at 2 + 12 = 14.
TEST_F(MatchEntriesTest, PlainPatternOffsets)
{
    kwaf_rule_t *rl = add_rule({ "ID:50000", "P:union select", "Z:ARGS" });
    ngx_str_t name = ngx_string("q");
    ASSERT_EQ(match("1 UNION SELECT 2", KWAF_ZONE_ARGS, &name), 1);
    auto h = hit_list();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].start, 2);
    EXPECT_EQ(h[0].end, 14);
    EXPECT_EQ(s(h[0].text), "1 UNION SELECT 2");
    EXPECT_EQ(h[0].rule, rl);
    EXPECT_EQ(h[0].zone, (uint64_t) KWAF_ZONE_ARGS);
    EXPECT_EQ(h[0].index, -1);
    EXPECT_EQ(s(h[0].arg_name), "q");
    // The argument name is copied with a terminating NUL, so byte 1 of the one-character "q" is
    // '\0'.
    EXPECT_EQ(h[0].arg_name.data[1], '\0');
    EXPECT_EQ(match("nothing here"), 0);
}

// A null rule array, a null value or an empty value gives -1. An empty rule array gives 0.
TEST_F(MatchEntriesTest, ArgumentsAndEmptyCases)
{
    ngx_str_t v = str("x");
    EXPECT_EQ(get_rule_entries(&v, nullptr, hits, 2, &r, mcf, nullptr), -1);
    EXPECT_EQ(get_rule_entries(nullptr, rules, hits, 2, &r, mcf, nullptr), -1);
    EXPECT_EQ(match(""), -1);
    EXPECT_EQ(match("anything"), 0);   // empty rule array
    add_rule({ "ID:1" });
    // Clearing the module's context slot leaves the request without an engine context. Both entry
    // points then give -1 and record nothing.
    r.ctx[ngx_http_waf_module.ctx_index] = nullptr;
    EXPECT_EQ(match("anything"), -1);
    EXPECT_EQ(match_header("A", "b"), -1);
    EXPECT_EQ(hits->nelts, 0u);
}

// A whitelist entry without a pattern hits any value with an empty span: start and end are 0 and
// the text is empty.
TEST_F(MatchEntriesTest, RuleWithoutPatternHitsEveryValue)
{
    add_rule({ "ID:*", "Z:ARGS" }, 1);
    ASSERT_EQ(match("whatever"), 1);
    auto h = hit_list();
    EXPECT_EQ(h[0].start, 0);
    EXPECT_EQ(h[0].end, 0);
    EXPECT_EQ(h[0].text.len, 0u);
}

TEST_F(MatchEntriesTest, RegexWithManyGroups)
{
    // more groups than a fixed 30-int vector holds (10 pairs)
    S rx = "PX:";
    // Fourteen "(a)" groups mean fourteen consecutive 'a' characters must appear for this rule to
    // match.
    for (int i = 0; i < 14; i++) {
        rx += "(a)";
    }
    add_rule({ "ID:50001", rx, "Z:ARGS" });
    add_rule({ "ID:50002", "PX:sel(e)ct", "Z:ARGS" });
    // The subject is "xx", then 14 'a' at offsets 2..16, a space, and "select" at 17..23. Each
    // rule records its own hit in the order of the rule array, so two hits are expected.
    ASSERT_EQ(match("xx" + S(14, 'a') + " select"), 2);
    auto h = hit_list();
    EXPECT_EQ(h[0].start, 2);
    EXPECT_EQ(h[0].end, 16);
    EXPECT_EQ(h[1].start, 17);
    EXPECT_EQ(h[1].end, 23);
    // Thirteen 'a' cannot fill fourteen groups, and there is no "select", so nothing matches.
    EXPECT_EQ(match(S(13, 'a')), 0);
}

TEST_F(MatchEntriesTest, HostRestrictionsOfSignatures)
{
    add_rule({ "ID:50003", "P:x", "Z:ARGS", "domain=.example.com" });
    struct C {
        S server;
        int hits;
    } cases[] = {
        { "example.com", 1 }, { "x.example.com", 1 }, { "example.com.y", 0 },
        { "xexample.com", 0 }, { "", 1 },   // no server name: signatures still apply
    };
    // `hits` is emptied before each case so that every case starts with no recorded hits.
    for (const auto &c : cases) {
        server(c.server);
        hits->nelts = 0;
        EXPECT_EQ(match("x"), c.hits) << c.server;
    }
    // a rule restricted to "*" applies only to requests without a server name
    rules->nelts = 0;
    add_rule({ "ID:50004", "P:x", "Z:ARGS", "domain=*" });
    server("example.com");
    EXPECT_EQ(match("x"), 0);
    server("");
    EXPECT_EQ(match("x"), 1);
    // exact host: a prefix of the host does not match
    rules->nelts = 0;
    add_rule({ "ID:50005", "P:x", "Z:ARGS", "domain=example.com" });
    server("example.co");
    EXPECT_EQ(match("x"), 0);
}

// A whitelist restricted to a host applies only when the server name matches. With an empty server
// name it exempts nothing, and the header variant below, still without a server name, also gives
// 0.
TEST_F(MatchEntriesTest, HostRestrictedWhitelistNeedsServerName)
{
    add_rule({ "ID:*", "Z:ARGS", "domain=example.com" }, 1);
    server("example.com");
    EXPECT_EQ(match("x"), 1);
    server("other.com");
    EXPECT_EQ(match("x"), 0);
    // without Host a whitelist meant for one host exempts nothing
    server("");
    EXPECT_EQ(match("x"), 0);
    ngx_str_t n = ngx_string("A"), v = ngx_string("b");
    rules->nelts = 0;
    add_rule({ "ID:*", "Z:HEADERS", "domain=example.com" }, 1);
    EXPECT_EQ(get_rule_kv_entries(&n, &v, rules, hits, 4, &r, mcf), 0);
}

// A "$URL:" condition is tested against the decoded URL as a substring ignoring case, so
// "/ADMIN/x" satisfies "/admin" and "/index" does not.
TEST_F(MatchEntriesTest, CustomConditionsOnUrlAndArgs)
{
    add_rule({ "ID:50006", "P:x", "Z:ARGS|$URL:/admin" });
    ctx->url_decoded = str("/index");
    EXPECT_EQ(match("x"), 0);
    ctx->url_decoded = str("/ADMIN/x");
    EXPECT_EQ(match("x"), 1);

    rules->nelts = 0;
    hits->nelts = 0;
    // The _X form makes the condition a regex over the decoded arguments: "id=12" matches ^id=\d+$
    // and "id=1a" does not.
    add_rule({ "ID:50007", "P:x", "Z:ARGS|$ARGS_X:^id=\\d+$" });
    ctx->args_decoded = str("id=12");
    EXPECT_EQ(match("x"), 1);
    ctx->args_decoded = str("id=1a");
    EXPECT_EQ(match("x"), 0);
    // Only the passing call recorded a hit.
    EXPECT_EQ(hits->nelts, 1u);
}

// A "$BODY:" condition searches the request body. With no body, or with a body lacking the text,
// the rule does not apply.
TEST_F(MatchEntriesTest, CustomConditionOnBody)
{
    add_rule({ "ID:50008", "P:x", "Z:ARGS|$BODY:secret" });
    EXPECT_EQ(match("x"), 0);   // no body
    body("the secret word");
    EXPECT_EQ(match("x"), 1);
    ctx->body_skip_post = 1;    // an exempt body never satisfies a condition
    EXPECT_EQ(match("x"), 0);
    ctx->body_skip_post = 0;
    body("nothing");
    EXPECT_EQ(match("x"), 0);
    // the concatenated body is released again
    uint64_t in_use = kp->in_use;
    body("the secret word");
    match("x");
    EXPECT_EQ(kp->in_use, in_use);
}

TEST_F(MatchEntriesTest, CustomConditionOnHeaders)
{
    add_rule({ "ID:50009", "P:x", "Z:ARGS|$HEADERS:Referer:evil" });
    header("Accept", "evil");
    EXPECT_EQ(match("x"), 0);
    header("Referer", "http://good/");
    EXPECT_EQ(match("x"), 0);
    header("referer", "http://EVIL/");
    EXPECT_EQ(match("x"), 1);

    rules->nelts = 0;
    hits->nelts = 0;
    // An _X suffix on the header name makes the value a regex. The rule holds only once an X-Id
    // header with digits is present.
    add_rule({ "ID:50010", "P:x", "Z:ARGS|$HEADERS:X-Id_X:^\\d+$" });
    EXPECT_EQ(match("x"), 0);
    header("X-Id", "123");
    EXPECT_EQ(match("x"), 1);
}

// A target without text always passes, but an empty subject is declined even then, so the
// empty-subject check comes first. A regex flag without a compiled expression passes, and an empty
// target text declines. "B" passes against "abc" because the comparison ignores case.
TEST_F(MatchEntriesTest, CustomEntryRules)
{
    kwaf_rule_target_t t;
    ngx_memzero(&t, sizeof(t));
    ngx_str_t text = ngx_string("abc");
    ngx_str_t empty = ngx_null_string;
    EXPECT_EQ(get_cus_entry(&text, &t), NGX_OK);        // no text: always
    EXPECT_EQ(get_cus_entry(&empty, &t), NGX_DECLINED); // empty subject: never
    t.regex = 1;
    EXPECT_EQ(get_cus_entry(&text, &t), NGX_OK);        // regex without expression
    t.regex = 0;
    ngx_str_t zero = { 0, (u_char *) "" };
    t.text = &zero;
    EXPECT_EQ(get_cus_entry(&text, &t), NGX_DECLINED);  // empty target text
    ngx_str_t b = ngx_string("B");
    t.text = &b;
    EXPECT_EQ(get_cus_entry(&text, &t), NGX_OK);
}

// A HEADERS-zone rule sees the joined text "Name: value". Here "user-agent: curl" spans 0..16 of
// "User-Agent: curl/8.0". A rule on the named User-Agent zone sees only the value "curl/8.0", so
// rule 50013, whose pattern is the header name, gets no hit.
TEST_F(MatchEntriesTest, HeaderRules)
{
    add_rule({ "ID:50011", "P:user-agent: curl", "Z:HEADERS" });
    add_rule({ "ID:50012", "P:curl", "Z:User-Agent" });
    add_rule({ "ID:50013", "P:user-agent", "Z:User-Agent" });   // value only: no hit
    ASSERT_EQ(match_header("User-Agent", "curl/8.0"), 2);
    auto h = hit_list();
    EXPECT_EQ(h[0].rule->id, 50011);
    EXPECT_EQ(s(h[0].text), "User-Agent: curl/8.0");
    EXPECT_EQ(h[0].start, 0);
    EXPECT_EQ(h[0].end, 16);
    EXPECT_EQ(s(h[0].header_name), "User-Agent");
    EXPECT_EQ(h[1].rule->id, 50012);
    EXPECT_EQ(s(h[1].text), "curl/8.0");
    EXPECT_EQ(h[1].start, 0);
    EXPECT_EQ(h[1].zone, (uint64_t) KWAF_ZONE_HEADERS);
}

// The named header target needs an equal-length name. "cookie" matches "Cookie" but not "Cookie2",
// leaving a single hit after both calls.
TEST_F(MatchEntriesTest, NamedHeaderTargetIsExact)
{
    add_rule({ "ID:50014", "P:x", "Z:$HEADERS_VAR:cookie" });
    EXPECT_EQ(match_header("Cookie", "x=1"), 1);
    EXPECT_EQ(match_header("Cookie2", "x=1"), 0);
    auto h = hit_list();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(s(h[0].header_name), "Cookie");
}

// Only the first letter of the recorded header name is upper-cased; the rest is kept as received.
TEST_F(MatchEntriesTest, HeaderNameFirstLetterUpperCased)
{
    add_rule({ "ID:*", "Z:HEADERS" }, 1);
    ASSERT_EQ(match_header("x-forwarded-for", "1.2.3.4"), 1);
    EXPECT_EQ(s(hit_list()[0].header_name), "X-forwarded-for");
}

// This rule is built without parsing, so its zone mask is 0, it has no all_headers flag and no
// named targets. It hits a header only when it has no pattern, even though the value "b" equals
// the pattern later.
TEST_F(MatchEntriesTest, RuleWithoutNameOrPattern)
{
    // neither all_headers nor named targets: only a pattern-less rule
    // takes every header
    kwaf_rule_t rule;
    ngx_memzero(&rule, sizeof(rule));
    rule.id = 1;
    *static_cast<kwaf_rule_t *>(ngx_array_push(rules)) = rule;
    EXPECT_EQ(match_header("A", "b"), 1);
    rules->nelts = 0;
    ngx_str_t pat = ngx_string("b");
    rule.pattern = &pat;
    *static_cast<kwaf_rule_t *>(ngx_array_push(rules)) = rule;
    EXPECT_EQ(match_header("A", "b"), 0);
}

// With log_all_rules set, every hit is logged with the request id, the rule id and the zone view.
// The whitelist entry is logged with id "*".
TEST_F(MatchEntriesTest, AllMatchLogging)
{
    mcf->log_all_rules = 1;
    add_rule({ "ID:50015", "P:x", "Z:ARGS|HEADERS" });
    add_rule({ "ID:*", "Z:ARGS" }, 1);
    kwaf_test_log_clear();
    ASSERT_EQ(match("x"), 2);
    S log = kwaf_test_log();
    EXPECT_NE(log.find("Kestrova WAF: (kwaf_log_mr_all) the request req-1 contains rule ID 50015 "
                       "in zone ARGS"), S::npos) << log;
    EXPECT_NE(log.find("contains rule ID * in zone ARGS"), S::npos) << log;

    kwaf_test_log_clear();
    // With the context's lm flag set the message carries "(LM)". Keeping one rule leaves only
    // 50015, and its header hit is logged under the bare name User-Agent.
    ctx->lm = 1;
    rules->nelts = 1;
    ASSERT_EQ(match_header("User-Agent", "x"), 1);
    log = kwaf_test_log();
    EXPECT_NE(log.find("the request req-1 contains (LM) rule ID 50015 in zone User-Agent"), S::npos)
        << log;

    // restricted to a host: other hosts and requests without one stay quiet
    mcf->log_all_host = ngx_string("example.com");
    kwaf_test_log_clear();
    // The server name is still empty here, so a log host of example.com suppresses the message
    // until the next line sets a matching server.
    match("x");
    EXPECT_EQ(kwaf_test_log().find("kwaf_log_mr_all"), S::npos);
    server("example.com");
    match("x");
    EXPECT_NE(kwaf_test_log().find("kwaf_log_mr_all"), S::npos);
}

// Unset entries are parsed as whitelists and then given the KWAF_RULE_UNSET id. A null array gives
// 0. A host-restricted entry applies only to its zone and to a matching, non-empty server name.
TEST_F(MatchEntriesTest, UnsetEntries)
{
    ngx_array_t *unset = ngx_array_create(pool, 2, sizeof(kwaf_rule_t));
    auto push = [&](std::initializer_list<std::string> args) {
        kwaf_rule_t rule;
        ngx_memzero(&rule, sizeof(rule));
        rule.wl = 1;
        EXPECT_EQ(parse(&rule, args), 0);
        rule.id = KWAF_RULE_UNSET;
        *static_cast<kwaf_rule_t *>(ngx_array_push(unset)) = rule;
    };
    EXPECT_EQ(is_unset_rule(ctx, nullptr, 2, &r), 0);

    push({ "Z:ARGS", "domain=example.com" });
    server("example.com");
    EXPECT_EQ(is_unset_rule(ctx, unset, KWAF_ZONE_ARGS, &r), 1);
    EXPECT_EQ(is_unset_rule(ctx, unset, KWAF_ZONE_BODY, &r), 0);
    server("other.com");
    EXPECT_EQ(is_unset_rule(ctx, unset, KWAF_ZONE_ARGS, &r), 0);
    // a request without Host does not get the host's exemption
    server("");
    EXPECT_EQ(is_unset_rule(ctx, unset, KWAF_ZONE_ARGS, &r), 0);

    // an entry with a named target switches nothing off
    unset->nelts = 0;
    push({ "Z:$ARGS_VAR:id" });
    EXPECT_EQ(is_unset_rule(ctx, unset, KWAF_ZONE_ARGS, &r), 0);

    // custom conditions must hold; zone mask 0 means every zone
    unset->nelts = 0;
    push({ "Z:BODY|$URL:/upload" });
    ctx->url_decoded = str("/upload/a");
    EXPECT_EQ(is_unset_rule(ctx, unset, KWAF_ZONE_BODY, &r), 1);
    ctx->url_decoded = str("/other");
    EXPECT_EQ(is_unset_rule(ctx, unset, KWAF_ZONE_BODY, &r), 0);
    static_cast<kwaf_rule_t *>(unset->elts)[0].zone_mask = 0;
    ctx->url_decoded = str("/upload");
    EXPECT_EQ(is_unset_rule(ctx, unset, KWAF_ZONE_HEADERS, &r), 1);
}

// Every occurrence of the prefix is removed and the result is written to `out`, which is also
// returned. With no output buffer but a request given, a buffer is allocated and text without the
// prefix is copied unchanged. With neither a request nor an output buffer the result is nullptr.
TEST_F(MatchEntriesTest, DelHeadersVar)
{
    S text = "$HEADERS_VAR:User-Agent|$HEADERS_VAR:Cookie";
    u_char out[64];
    u_char *res = del_headers_var(nullptr, (const u_char *) text.data(), text.size(),
                                  "$HEADERS_VAR:", out);
    EXPECT_EQ(res, out);
    EXPECT_EQ(S((char *) out), "User-Agent|Cookie");

    res = del_headers_var(&r, (const u_char *) "ARGS", 4, "$HEADERS_VAR:", nullptr);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(S((char *) res), "ARGS");
    EXPECT_EQ(del_headers_var(nullptr, (const u_char *) "x", 1, "$H", nullptr), nullptr);
}

// A return of 0 means the name equals one of the rule's named targets, ignoring case. A longer
// name ("users") or a null name gives 1. The _X target "Cookie" is compared as plain text, not as
// a regex.
TEST_F(MatchEntriesTest, CheckCustomNames)
{
    kwaf_rule_t *rl = add_rule({ "ID:1", "Z:$ARGS_VAR:user|$HEADERS_VAR_X:Cookie" });
    ngx_str_t user = ngx_string("USER"), cookie = ngx_string("cookie"), other = ngx_string("users");
    EXPECT_EQ(check_custom(ctx, &r, rl, &user), 0);
    EXPECT_EQ(check_custom(ctx, &r, rl, &cookie), 0);   // _X forms compared as text
    EXPECT_EQ(check_custom(ctx, &r, rl, &other), 1);
    EXPECT_EQ(check_custom(ctx, &r, rl, nullptr), 1);
}

}  // namespace

namespace {

class MatchAllocTest : public MatchTest {};

// Allocations through the zeroed pool fail. get_rule_entries then returns 0, records no hit and
// logs the failure. get_rule_kv_entries, which needs the joined header text, returns -1 instead.
// kwaf_utf16_decode returns 0 and leaves the value pointing at its original buffer.
TEST_F(MatchAllocTest, FailuresAreLoggedAndBounded)
{
    add_rule({ "ID:50020", "P:x", "Z:ARGS|HEADERS" });
    // a tracked pool without an nginx pool refuses every allocation
    kwaf_pool_t broken;
    ngx_memzero(&broken, sizeof(broken));
    ctx->pool = &broken;

    ngx_str_t v = str("x"), name = str("arg");
    kwaf_test_log_clear();
    EXPECT_EQ(get_rule_entries(&v, rules, hits, KWAF_ZONE_ARGS, &r, mcf, &name), 0);
    EXPECT_EQ(hits->nelts, 0u);
    EXPECT_NE(kwaf_test_log().find("an error occurred while memory allocation (4) at \"rp327\""),
              std::string::npos) << kwaf_test_log();
    // without a name nothing needs the pool
    EXPECT_EQ(get_rule_entries(&v, rules, hits, KWAF_ZONE_ARGS, &r, mcf, nullptr), 1);

    kwaf_test_log_clear();
    hits->nelts = 0;
    ngx_str_t hn = str("Name");
    EXPECT_EQ(get_rule_kv_entries(&hn, &v, rules, hits, KWAF_ZONE_HEADERS, &r, mcf), -1);
    EXPECT_EQ(hits->nelts, 0u);
    EXPECT_NE(kwaf_test_log().find("an error occurred while memory allocation (8) at \"rp122\""),
              std::string::npos) << kwaf_test_log();
    ngx_str_t esc = str("\\u0041");
    u_char *before = esc.data;
    kwaf_test_log_clear();
    EXPECT_EQ(kwaf_utf16_decode(&r, &esc), 0);
    EXPECT_EQ(esc.data, before);
    // the decoded text's buffer (the escapes are read where they lie)
    EXPECT_NE(kwaf_test_log().find("(7) at \"rp195\""), std::string::npos) << kwaf_test_log();
}

}  // namespace
