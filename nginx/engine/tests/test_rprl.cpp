// Response rules: zone elements over the message text and the response
// headers, whitelist rules and entries, learning mode, the zone text.
#include "test_zones_fixture.h"
#include "kwaf_botcheck.h"

#include <string>
#include <vector>

namespace {

// Fixture for the response-rule checks: each test pushes rules into mcf->rprl_rules, fills the
// outgoing headers and the message text, runs check_response_rules for one kind, then reads back
// which rules hit (ctx->rprl_hits) and the zone text of each hit (ctx->rprl_zones).
class RprlTest : public ZoneTest {
protected:
    void SetUp() override
    {
        ZoneTest::SetUp();
        // The outgoing header list must be initialised before out_header pushes onto it; it starts
        // empty with room for 4 entries per part.
        ASSERT_EQ(ngx_list_init(&r.headers_out.headers, pool, 4, sizeof(ngx_table_elt_t)), NGX_OK);
        mcf->rprl_rules = ngx_array_create(pool, 4, sizeof(kwaf_rprl_rule_t));
        // Defaults every request condition test relies on: an empty message, server "example.test"
        // and decoded URL "/chat", which the cases "chat" and "example.test" below match.
        message("");
        server("example.test");
        ctx->url_decoded = str("/chat");
    }

    void message(const std::string &m) { ctx->rprl_body = str(m); }

    // Pushes a header onto the response headers, or onto `l` when one is given; hash 1 marks it
    // live, since a header whose hash is 0 is skipped by the check (see
    // HeadersElementTestsEveryResponseHeader).
    ngx_table_elt_t *out_header(const std::string &k, const std::string &v, ngx_list_t *l = nullptr)
    {
        auto *h = static_cast<ngx_table_elt_t *>(ngx_list_push(l ? l : &r.headers_out.headers));
        ngx_memzero(h, sizeof(*h));
        h->key = str(k);
        h->value = str(v);
        h->hash = 1;
        return h;
    }

    // Empty text gives a null operand array without calling the splitter; otherwise the text is
    // split as plain operands or, with `regex`, as expressions, and a non-zero return fails the
    // test.
    ngx_array_t *ops(const std::string &text, bool regex = false)
    {
        if (text.empty()) {
            return nullptr;
        }
        ngx_array_t *a = nullptr;
        ngx_str_t t = str(text);
        EXPECT_EQ(perma_split_field(&r, &t, &a, 0, regex ? 1 : 0), 0) << text;
        return a;
    }

    // One zone element: a zone or header name (empty for none), its operand text, `absent` for an
    // element that holds when the named header is missing, and `or_flag` for how it joins the
    // chain (cases in OrFlagsAndNestedLists).
    struct El {
        std::string name;
        std::string ops;
        int64_t absent = 0;
        int64_t or_flag = 0;
    };

    // With `regex` and a name, the name is compiled as a caseless expression in pool memory;
    // errstr only receives the compiler's error text while ngx_regex_compile runs.
    kwaf_erl_header_t element(const El &e, bool regex)
    {
        kwaf_erl_header_t h;
        ngx_memzero(&h, sizeof(h));
        h.name = str(e.name);
        h.ops_text = str(e.ops);
        h.ops = ops(e.ops, regex);
        h.absent = e.absent;
        h.or_flag = e.or_flag;
        if (regex && !e.name.empty()) {
            h.name_rx = static_cast<ngx_regex_compile_t *>(ngx_pcalloc(pool, sizeof(ngx_regex_compile_t)));
            h.name_rx->pattern = str(e.name);
            h.name_rx->pool = pool;
            h.name_rx->options = NGX_REGEX_CASELESS;
            u_char errstr[NGX_MAX_CONF_ERRSTR];
            h.name_rx->err.len = NGX_MAX_CONF_ERRSTR;
            h.name_rx->err.data = errstr;
            EXPECT_EQ(ngx_regex_compile(h.name_rx), NGX_OK) << e.name;
        }
        return h;
    }

    // The condition's own text stays empty; its elements keep the order of `list`.
    kwaf_erl_cond_t elements(std::initializer_list<El> list, bool regex = false)
    {
        kwaf_erl_cond_t c = { { 0, nullptr }, nullptr };
        c.ops = ngx_array_create(pool, 4, sizeof(kwaf_erl_header_t));
        for (const auto &e : list) {
            *static_cast<kwaf_erl_header_t *>(ngx_array_push(c.ops)) = element(e, regex);
        }
        return c;
    }

    // The condition text and its parsed operands come from the same string; used for the url,
    // host, port and ip conditions.
    kwaf_erl_cond_t cond(const std::string &text, bool regex = false)
    {
        return kwaf_erl_cond_t{ str(text), ops(text, regex) };
    }

    // Rules are zeroed, so every condition left unset is empty; their position in the array, not
    // `id`, is what rprl_hits records (rule 7 below hits as index 0).
    kwaf_rprl_rule_t *rule(int64_t id, int64_t kind = KWAF_RPRL_BLOCK, int64_t lm = 0)
    {
        auto *x = static_cast<kwaf_rprl_rule_t *>(ngx_array_push(mcf->rprl_rules));
        ngx_memzero(x, sizeof(*x));
        x->id = id;
        x->kind = kind;
        x->lm = lm;
        return x;
    }

    // whitelist entries of a whitelist rule: (rule id, zones)
    void wl_entries(kwaf_rprl_rule_t *x,
        std::initializer_list<std::pair<int64_t, std::vector<std::string>>> list)
    {
        // Each entry keeps a rule id and the zones it covers; the tests use id -1 for an entry
        // that applies to every rule.
        x->whitelist.ops = ngx_array_create(pool, 2, sizeof(kwaf_erl_wl_entry_t));
        for (const auto &p : list) {
            auto *e = static_cast<kwaf_erl_wl_entry_t *>(ngx_array_push(x->whitelist.ops));
            ngx_memzero(e, sizeof(*e));
            e->id = p.first;
            e->zones = ngx_array_create(pool, 2, sizeof(ngx_str_t));
            for (const auto &z : p.second) {
                *static_cast<ngx_str_t *>(ngx_array_push(e->zones)) = str(z);
            }
        }
    }

    // An empty vector when no hit was ever recorded; tests null rprl_hits and rprl_zones between
    // runs so one run's hits are read alone.
    std::vector<ngx_uint_t> hit_idx()
    {
        if (ctx->rprl_hits == nullptr) {
            return {};
        }
        auto *h = static_cast<ngx_uint_t *>(ctx->rprl_hits->elts);
        return std::vector<ngx_uint_t>(h, h + ctx->rprl_hits->nelts);
    }

    // One string per hit, in hit order, with the matched zones of that hit joined by '|'.
    std::vector<std::string> zone_texts()
    {
        std::vector<std::string> out;
        if (ctx->rprl_zones) {
            auto *z = static_cast<ngx_str_t *>(ctx->rprl_zones->elts);
            for (ngx_uint_t i = 0; i < ctx->rprl_zones->nelts; i++) {
                out.push_back(s(z[i]));
            }
        }
        return out;
    }

    // Each helper runs only the rules of its kind; the tests expect -1 when nothing matched and 0
    // for a hit in a normal run.
    ngx_int_t block() { return check_response_rules(&r, mcf, nullptr, KWAF_RPRL_BLOCK); }
    ngx_int_t allow() { return check_response_rules(&r, mcf, nullptr, KWAF_RPRL_WHITELIST); }
};

// "token" matches "TOKEN", so body operands ignore case; afterwards the scratch zone text is left
// null because it moved into the hit's zone entry.
TEST_F(RprlTest, BodyElementRecordsZoneAndIndex)
{
    rule(7)->zones = elements({ { "BODY", "token" } });
    message("your TOKEN is here");
    EXPECT_EQ(block(), 0);
    EXPECT_EQ(hit_idx(), std::vector<ngx_uint_t>{ 0 });
    EXPECT_EQ(zone_texts(), std::vector<std::string>{ "BODY" });
    EXPECT_EQ(ctx->rprl_zone_text.data, nullptr);  // handed over to the hit

    message("nothing to see");
    // Cleared so the second run's empty result is not hidden by the first hit.
    ctx->rprl_hits = nullptr;
    ctx->rprl_zones = nullptr;
    EXPECT_EQ(block(), -1);
    EXPECT_TRUE(hit_idx().empty());
}

// Every matching element of the one rule adds its zone: BODY twice and the header as it is named
// in the response ("X-Leak"), though the element wrote "x-leak".
TEST_F(RprlTest, ZoneTextCollectsEveryMatchedZone)
{
    out_header("Server", "nginx");
    out_header("X-Leak", "the secret key");
    auto *x = rule(1);
    x->zones = elements({ { "BODY", "secret" }, { "x-leak", "secret" }, { "body", "key" } });
    message("a secret key");
    EXPECT_EQ(block(), 0);
    EXPECT_EQ(zone_texts(), std::vector<std::string>{ "BODY|X-Leak|BODY" });
}

// A block rule with no zones never hits, while a whitelist rule with no conditions matches and
// copies its entries, in order, into ctx->rprl_wl.
TEST_F(RprlTest, RuleWithoutConditionNeverBlocksButWhitelistAlwaysMatches)
{
    rule(1);                                  // block, nothing to test
    auto *w = rule(2, KWAF_RPRL_WHITELIST);   // whitelist, nothing to test
    wl_entries(w, { { 5, { "BODY" } }, { -1, { "Server" } } });
    message("anything");
    EXPECT_EQ(block(), -1);
    EXPECT_EQ(allow(), 1);
    ASSERT_NE(ctx->rprl_wl, nullptr);
    ASSERT_EQ(ctx->rprl_wl->nelts, 2u);
    auto **e = static_cast<kwaf_erl_wl_entry_t **>(ctx->rprl_wl->elts);
    EXPECT_EQ(e[0]->id, 5);
    EXPECT_EQ(e[1]->id, -1);
}

// allow runs first so ctx->rprl_wl holds the entry when block runs; an entry for every rule (-1)
// or for rule 9, in a zone matching "BODY" in any case, turns the hit into -1.
TEST_F(RprlTest, WhitelistEntriesTurnTheirZonesIntoNonMatches)
{
    struct Case {
        int64_t wl_id;
        std::string wl_zone;
        ngx_int_t expect;
    };
    const Case cases[] = {
        { -1, "BODY", -1 },     // every rule, BODY
        { 9, "body", -1 },      // this rule, any case
        { 8, "BODY", 0 },       // another rule
        { -1, "X-Other", 0 },   // another zone
    };
    for (const auto &c : cases) {
        // Setting nelts to 0 empties the rule array in place, so rule() refills it from index 0.
        mcf->rprl_rules->nelts = 0;
        ctx->rprl_wl = nullptr;
        ctx->rprl_hits = nullptr;
        ctx->rprl_zones = nullptr;
        rule(9)->zones = elements({ { "BODY", "card" } });
        wl_entries(rule(100, KWAF_RPRL_WHITELIST), { { c.wl_id, { c.wl_zone } } });
        message("card number");
        EXPECT_EQ(allow(), 1);
        EXPECT_EQ(block(), c.expect) << c.wl_id << " " << c.wl_zone;
    }
}

// A HEADERS element tests each header value in turn; "trace" only occurs in X-Debug, which becomes
// the zone text.
TEST_F(RprlTest, HeadersElementTestsEveryResponseHeader)
{
    out_header("Server", "nginx");
    out_header("X-Debug", "trace=on");
    auto *x = rule(3);
    x->zones = elements({ { "HEADERS", "trace" } });
    EXPECT_EQ(block(), 0);
    EXPECT_EQ(zone_texts(), std::vector<std::string>{ "X-Debug" });

    // the extra header list is read too; removed headers are not
    ctx->rprl_hits = nullptr;
    ctx->rprl_zones = nullptr;
    mcf->rprl_rules->nelts = 0;
    rule(4)->zones = elements({ { "HEADERS", "stack" } });
    // A header with hash 0 counts as removed, so "stack" is not found and the run gives -1.
    out_header("X-Removed", "stack dump")->hash = 0;
    EXPECT_EQ(block(), -1);
    auto *extra = ngx_list_create(pool, 2, sizeof(ngx_table_elt_t));
    // Once ctx->resp_headers_extra is set, its headers are tested as well and the hit names
    // "X-Late".
    ctx->resp_headers_extra = extra;
    out_header("X-Late", "stack dump", extra);
    EXPECT_EQ(block(), 0);
    EXPECT_EQ(zone_texts(), std::vector<std::string>{ "X-Late" });
}

// The value "a%2520b" matches "a b", so the value is percent-decoded twice here, and the zone
// names the decoded header name "X-Token".
TEST_F(RprlTest, HeaderNamesAndValuesAreUrlDecoded)
{
    out_header("X%2DToken", "a%2520b");
    rule(5)->zones = elements({ { "x-token", "a b" } });
    EXPECT_EQ(block(), 0);
    EXPECT_EQ(zone_texts(), std::vector<std::string>{ "X-Token" });
}

// An absent element with no operands holds only when no header matches its name in any case; a
// missing header is reported as zone "HEADERS".
TEST_F(RprlTest, AbsentHeaderElement)
{
    struct Case {
        std::vector<std::string> headers;
        ngx_int_t expect;
        std::string zone;
    };
    const Case cases[] = {
        { {}, 0, "HEADERS" },
        { { "Server" }, 0, "HEADERS" },
        { { "Server", "Strict-Transport-Security" }, -1, "" },
        { { "strict-transport-security" }, -1, "" },
    };
    for (const auto &c : cases) {
        // Re-initialised per case so headers from the previous case are dropped.
        ASSERT_EQ(ngx_list_init(&r.headers_out.headers, pool, 4, sizeof(ngx_table_elt_t)), NGX_OK);
        for (const auto &h : c.headers) {
            out_header(h, "v");
        }
        mcf->rprl_rules->nelts = 0;
        ctx->rprl_hits = nullptr;
        ctx->rprl_zones = nullptr;
        El e{ "Strict-Transport-Security", "", 1 };
        rule(6)->zones = elements({ e });
        EXPECT_EQ(block(), c.expect) << c.headers.size();
        if (c.expect == 0) {
            EXPECT_EQ(zone_texts(), std::vector<std::string>{ c.zone });
        }
    }
}

// Rule 2 ("absent-word") never matches, so a run that checks every rule records indexes 0 and 2.
TEST_F(RprlTest, LearningModeRecordsEveryMatchAndRunsToTheEnd)
{
    for (int64_t id : { 1, 2, 3 }) {
        rule(id)->zones = elements({ { "BODY", id == 2 ? "absent-word" : "leak" } });
    }
    message("leak");
    EXPECT_EQ(block(), 0);                      // a normal request stops at the first
    EXPECT_EQ(hit_idx(), std::vector<ngx_uint_t>{ 0 });

    ctx->rprl_hits = nullptr;
    ctx->rprl_zones = nullptr;
    ctx->lm = 1;
    // With ctx->lm set, both hits are recorded and the check returns 2.
    EXPECT_EQ(block(), 2);
    EXPECT_EQ(hit_idx(), (std::vector<ngx_uint_t>{ 0, 2 }));
    EXPECT_EQ(zone_texts(), (std::vector<std::string>{ "BODY", "BODY" }));

    // a learning-mode rule goes on in a normal request too
    ctx->lm = 0;
    ctx->rprl_hits = nullptr;
    ctx->rprl_zones = nullptr;
    // Only the first rule is marked, yet the run still reaches the third rule.
    static_cast<kwaf_rprl_rule_t *>(mcf->rprl_rules->elts)[0].lm = 1;
    EXPECT_EQ(block(), 2);
    EXPECT_EQ(hit_idx(), (std::vector<ngx_uint_t>{ 0, 2 }));
}

TEST_F(RprlTest, RequestConditionsAndWithZones)
{
    struct Case {
        std::string url, host, port, ip;
        ngx_int_t expect;
    };
    const Case cases[] = {
        { "chat", "", "", "", 0 },
        { "admin", "", "", "", -1 },
        { "", "example.test", "8080", "192.0.2.0/24", 0 },
        { "", "other.test", "", "", -1 },
        { "", "", "9000", "", -1 },
        { "", "", "", "10.0.0.0/8", -1 },
    };
    message("leak");
    for (const auto &c : cases) {
        mcf->rprl_rules->nelts = 0;
        ctx->rprl_hits = nullptr;
        ctx->rprl_zones = nullptr;
        auto *x = rule(11);
        x->zones = elements({ { "BODY", "leak" } });
        if (!c.url.empty()) x->url = cond(c.url);
        if (!c.host.empty()) x->host = cond(c.host);
        if (!c.port.empty()) x->port = cond(c.port);
        if (!c.ip.empty()) x->ip = cond(c.ip);
        EXPECT_EQ(block(), c.expect) << c.url << c.host << c.port << c.ip;
    }
    // a whitelist rule takes the request conditions but not the zones
    mcf->rprl_rules->nelts = 0;
    auto *w = rule(12, KWAF_RPRL_WHITELIST);
    // A regex URL condition on a whitelist rule: it matches "/chat" and returns 0 even though its
    // body element never matches, and returns -1 once the URL test fails.
    w->url_x = cond("^/ch", true);
    w->zones = elements({ { "BODY", "never-there" } });
    EXPECT_EQ(allow(), 0);
    w->url_x = cond("^/admin", true);
    EXPECT_EQ(allow(), -1);
}

TEST_F(RprlTest, OrFlagsAndNestedLists)
{
    out_header("X-A", "one");
    message("body text");
    struct Case {
        std::vector<El> els;
        ngx_int_t expect;
    };
    const Case cases[] = {
        { { { "BODY", "zzz", 0, 1 }, { "X-A", "one", 0, 1 } }, 0 },   // or, or: starts at 0
        { { { "BODY", "zzz", 0, 0 }, { "X-A", "one", 0, 1 } }, 0 },   // and then or
        { { { "BODY", "body", 0, 0 }, { "X-A", "two", 0, 0 } }, -1 }, // and, and
        { { { "", "", 0, 0 }, { "X-A", "one", 0, 1 } }, 0 },          // empty element: result 0, then or
        { { { "X-A", "one", 0, 0 }, { "", "", 0, 0 } }, -1 },         // empty element last
    };
    for (const auto &c : cases) {
        mcf->rprl_rules->nelts = 0;
        ctx->rprl_hits = nullptr;
        ctx->rprl_zones = nullptr;
        // Built by hand because the elements come from a vector rather than an initializer list.
        kwaf_erl_cond_t z = { { 0, nullptr }, ngx_array_create(pool, 2, sizeof(kwaf_erl_header_t)) };
        for (const auto &e : c.els) {
            *static_cast<kwaf_erl_header_t *>(ngx_array_push(z.ops)) = element(e, false);
        }
        rule(20)->zones = z;
        EXPECT_EQ(block(), c.expect) << c.els.size();
    }
    // a nested list counts as one element
    mcf->rprl_rules->nelts = 0;
    kwaf_erl_cond_t inner = elements({ { "BODY", "zzz", 0, 1 }, { "X-A", "one", 0, 1 } });
    kwaf_erl_cond_t outer = elements({ { "BODY", "text" } });
    kwaf_erl_header_t n;
    ngx_memzero(&n, sizeof(n));
    // An element with only `nested` set stands for its inner or-chain; BODY "text" and the inner
    // X-A match give the zone text "BODY|X-A".
    n.nested = inner.ops;
    *static_cast<kwaf_erl_header_t *>(ngx_array_push(outer.ops)) = n;
    rule(21)->zones = outer;
    EXPECT_EQ(block(), 0);
    EXPECT_EQ(zone_texts().back(), "BODY|X-A");
}

// The body "plain" lacks "id=42", so the header match decides and its name is the zone.
TEST_F(RprlTest, UnnamedElementTriesTheBodyThenEveryHeader)
{
    out_header("X-Trace", "id=42");
    message("plain");
    rule(30)->zones = elements({ { "", "id=42" } });
    EXPECT_EQ(block(), 0);
    EXPECT_EQ(zone_texts(), std::vector<std::string>{ "X-Trace" });
}

// In zones_x the element name is a caseless expression over header names and the operand an
// expression over values; X-Other's "k-99" has too few digits, so rule 41 gives -1.
TEST_F(RprlTest, RegexForms)
{
    out_header("X-Api-Key", "k-12345");
    out_header("X-Other", "k-99");
    message("no digits");
    rule(40)->zones_x = elements({ { "^x-api", "k-[0-9]{5}" } }, true);
    EXPECT_EQ(block(), 0);
    EXPECT_EQ(zone_texts(), std::vector<std::string>{ "X-Api-Key" });

    mcf->rprl_rules->nelts = 0;
    ctx->rprl_hits = nullptr;
    ctx->rprl_zones = nullptr;
    rule(41)->zones_x = elements({ { "^x-other", "k-[0-9]{5}" } }, true);
    EXPECT_EQ(block(), -1);

    mcf->rprl_rules->nelts = 0;
    message("order 778899 shipped");
    // Hits are not cleared here, hence back() reads the newest zone text.
    rule(42)->zones_x = elements({ { "BODY", "\\d{6}" } }, true);
    EXPECT_EQ(block(), 0);
    EXPECT_EQ(zone_texts().back(), "BODY");
}

// Five header names of 701 bytes joined by '|' would need 3509 bytes; the zone text is cut to
// 2047, with the first name whole and its separator at offset 701.
TEST_F(RprlTest, ZoneTextStopsAt2047Bytes)
{
    std::string longname(700, 'h');
    for (int i = 0; i < 5; i++) {
        out_header(longname + std::to_string(i), "match");
    }
    rule(50)->zones = elements({ { "HEADERS", "match" } });
    EXPECT_EQ(block(), 0);
    std::string z = zone_texts().at(0);
    EXPECT_EQ(z.size(), 2047u);
    EXPECT_EQ(z.substr(0, 701), longname + "0");
    EXPECT_EQ(z[701], '|');
}

// No request context, an empty rule array and a null one each give -1; a null pattern list gives 0
// for both pattern checks.
TEST_F(RprlTest, NoContextOrRules)
{
    rule(1)->zones = elements({ { "BODY", "x" } });
    message("x");
    r.ctx[ngx_http_waf_module.ctx_index] = nullptr;
    EXPECT_EQ(block(), -1);
    r.ctx[ngx_http_waf_module.ctx_index] = ctx;
    mcf->rprl_rules->nelts = 0;
    EXPECT_EQ(block(), -1);
    mcf->rprl_rules = nullptr;
    EXPECT_EQ(block(), -1);
    EXPECT_EQ(check_perma_pattern_list(&r, nullptr, 1), 0);
    EXPECT_EQ(check_perma_pattern_x_list(&r, nullptr, 1), 0);
}

}  // namespace
