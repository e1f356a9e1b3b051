// Extended rules: the operand language, every condition test, named-header
// conditions, rule evaluation by pass and kind, and the driver's step 1.
#include "test_zones_fixture.h"
#include "kwaf_erl.h"

#include <string>
#include <vector>

namespace {

using S = std::string;

// Base64 text for plain text, as operand texts and named-header operands expect it when flagged as
// base64.
S b64(const S &plain)
{
    return kwaf_test_base64(plain);
}

// This fixture adds the module's main-conf slot pointing at mcf, a GET method, the host
// "shop.example.com" and an empty extended-rule array with room for four.
class ErlTest : public ZoneTest {
protected:
    void SetUp() override
    {
        ZoneTest::SetUp();
        r.main_conf = static_cast<void **>(
            ngx_pcalloc(pool, (ngx_http_waf_module.ctx_index + 1) * sizeof(void *)));
        r.main_conf[ngx_http_waf_module.ctx_index] = mcf;
        r.method_name = str("GET");
        server("shop.example.com");
        mcf->erl_rules = ngx_array_create(pool, 4, sizeof(kwaf_perma_rule_t));
    }

    // Splits an operand text into an operand list, decoding each operand from base64 or compiling
    // it as a pattern when asked. It expects success (0), and out must start null.
    ngx_array_t *ops(const S &text, bool regex = false, bool base64 = false)
    {
        ngx_array_t *out = nullptr;
        ngx_str_t t = str(text);
        EXPECT_EQ(perma_split_field(&r, &t, &out, base64, regex), 0) << text;
        return out;
    }

    // Splits the operands, tests them against the text and then frees the list.
    // clear_operands_list must also set the caller's pointer to null. The result is 1 when the
    // text holds and 0 when it does not.
    ngx_int_t field(const S &operands, const S &text, bool regex = false)
    {
        ngx_array_t *list = ops(operands, regex);
        ngx_str_t t = str(text);
        ngx_int_t rc = check_perma_field(&r, list, t.len, t.data, regex);
        clear_operands_list(&r, &list);
        EXPECT_EQ(list, nullptr);
        return rc;
    }

    // Appends a zeroed extended rule with the given ID, pass and kind. Every limit starts at -1,
    // so only a limit given a value afterwards takes part (see
    // LimitsHoldWhenAnySetLimitIsExceeded).
    kwaf_perma_rule_t *add(int64_t id, uint8_t pass = 0, int64_t kind = KWAF_ERL_BLOCK)
    {
        auto *e = static_cast<kwaf_perma_rule_t *>(ngx_array_push(mcf->erl_rules));
        ngx_memzero(e, sizeof(*e));
        e->id = id;
        e->pass = pass;
        e->kind = kind;
        for (auto &l : e->limits) {
            l = -1;
        }
        return e;
    }

    // A condition keeps its text and its parsed operand list side by side.
    kwaf_erl_cond_t cond(const S &text, bool regex = false)
    {
        return { str(text), ops(text, regex) };
    }

    // a named-header element
    kwaf_erl_header_t hdr(const S &name, const S &plain_ops, bool absent = false,
        bool orf = false, bool regex = false)
    {
        // Builds a named-header element. When a name is given and regex is set, the name is also
        // compiled as a case-insensitive pattern.
        kwaf_erl_header_t e;
        ngx_memzero(&e, sizeof(e));
        e.name = str(name);
        S enc;
        // Each operand between separators is encoded on its own; for example "a|b" becomes
        // b64("a") + "|" + b64("b"). An empty text leaves the loop at once and gives empty
        // ops_text.
        for (size_t at = 0; at < plain_ops.size();) {
            // operands are base64 each; separators stay as they are
            size_t end = plain_ops.find_first_of("|&", at);
            S op = plain_ops.substr(at, end == S::npos ? S::npos : end - at);
            enc += b64(op);
            if (end == S::npos) {
                break;
            }
            enc += plain_ops[end];
            at = end + 1;
        }
        e.ops_text = str(enc);
        e.absent = absent;
        e.or_flag = orf;
        if (regex && !name.empty()) {
            e.name_rx = static_cast<ngx_regex_compile_t *>(ngx_pcalloc(pool, sizeof(ngx_regex_compile_t)));
            e.name_rx->pattern = e.name;
            e.name_rx->pool = pool;
            e.name_rx->options = NGX_REGEX_CASELESS;
            EXPECT_EQ(kwaf_regex_compile(e.name_rx), 0);
        }
        return e;
    }

    // Copies each element by value into a pool array, in order.
    ngx_array_t *hdrs(std::initializer_list<kwaf_erl_header_t> els)
    {
        ngx_array_t *a = ngx_array_create(pool, 2, sizeof(kwaf_erl_header_t));
        for (const auto &e : els) {
            *static_cast<kwaf_erl_header_t *>(ngx_array_push(a)) = e;
        }
        return a;
    }

    // Maps each recorded hit index to its rule's ID in mcf->erl_rules, and gives an empty list
    // when nothing was recorded.
    std::vector<int64_t> hit_ids()
    {
        std::vector<int64_t> out;
        if (ctx->erl_hit_idx == nullptr) {
            return out;
        }
        auto *idx = static_cast<int64_t *>(ctx->erl_hit_idx->elts);
        auto *rules = static_cast<kwaf_perma_rule_t *>(mcf->erl_rules->elts);
        for (ngx_uint_t i = 0; i < ctx->erl_hit_idx->nelts; i++) {
            out.push_back(rules[idx[i]].id);
        }
        return out;
    }
};

struct TextCase {
    const char *operands;
    const char *text;
    int expect;
};

// Operators apply left to right with no precedence, matching is case-insensitive and blanks around
// an operator are dropped. Splitting fails with -1 on empty text, and also when the output list is
// already set.
TEST_F(ErlTest, OperandLanguageCombinesLeftToRightWithoutPrecedence)
{
    const std::vector<TextCase> cases = {
        { "a|b&c", "xbc", 1 },          // (a OR b) AND c
        { "a|b&c", "xb", 0 },           // only b
        { "a|b&c", "a", 0 },            // a OR b, but no c
        { "a b", "a", 1 },              // no operator: b is not used
        { "a b", "b", 0 },
        { "a & b", "AB", 1 },           // blanks around the operator, any case
        { "!admin", "/user", 1 },
        { "!admin", "/x/ADMIN", 0 },
        { "!", "anything", 1 },         // a lone ! holds everything
        { "|a", "a", 1 },               // empty first operand, OR a
        { "&a", "a", 0 },               // empty first operand holds nothing
        { "longer-than-text", "short", 0 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(field(c.operands, c.text), c.expect) << c.operands << " on " << c.text;
    }
    ngx_array_t *out = nullptr;
    ngx_str_t empty = str("");
    EXPECT_EQ(perma_split_field(&r, &empty, &out, 0, 0), -1);
    ngx_array_t *set = ops("a");
    ngx_str_t again = str("b");
    EXPECT_EQ(perma_split_field(&r, &again, &set, 0, 0), -1);   // *out already set
}

TEST_F(ErlTest, OperandFlagsAndBase64Values)
{
    // Three operands: "union" OR, then the negated "select" AND, then "***". The last cannot be
    // decoded from base64, so it is flagged b64_failed and keeps its raw text.
    ngx_array_t *list = ops(b64("union") + "|!" + b64("select\n") + "&" + "***", false, true);
    ASSERT_EQ(list->nelts, 3u);
    auto *o = static_cast<kwaf_erl_operand_t *>(list->elts);
    EXPECT_EQ(s(o[0].value), "union");
    EXPECT_EQ(o[0].or_next, 1);
    EXPECT_EQ(s(o[1].value), "select");     // trailing newline dropped
    EXPECT_EQ(o[1].negate, 1);
    EXPECT_EQ(o[1].and_next, 1);
    EXPECT_EQ(o[2].b64_failed, 1);
    EXPECT_EQ(s(o[2].raw), "***");
    clear_operands_list(&r, &list);
}

// Pattern operands match case-insensitively ("^/adm" matches "/Admin"), and a leading "!" negates
// them. A pattern that does not compile fails the split with -1 and leaves out null.
TEST_F(ErlTest, RegularExpressionOperands)
{
    EXPECT_EQ(field("^/adm", "/Admin/x", true), 1);
    EXPECT_EQ(field("!^/adm", "/admin", true), 0);
    EXPECT_EQ(field("^/a|\\.php$", "/x/y.php", true), 1);
    ngx_array_t *out = nullptr;
    ngx_str_t bad = str("(unclosed");
    EXPECT_EQ(perma_split_field(&r, &bad, &out, 0, 1), -1);
    EXPECT_EQ(out, nullptr);
}

// Port ranges include both ends, port 0 and non-numeric operands never match, and a range with no
// start never matches. A lone "!" is false here, unlike in text fields. With no list at all the
// result is 0.
TEST_F(ErlTest, PortOperands)
{
    struct Case { const char *ops; unsigned port; int expect; };
    const std::vector<Case> cases = {
        { "8000-8080", 8080, 1 }, { "8000-8080", 8081, 0 }, { "8000-8080", 8000, 1 },
        { "443", 443, 1 }, { "443", 444, 0 }, { "0", 0, 0 }, { "abc", 8080, 0 },
        { "!", 8080, 0 },               // an empty port operand is false even with !
        { "!8080", 8081, 1 }, { "80|443", 443, 1 }, { "-8080", 8080, 0 },
    };
    for (const auto &c : cases) {
        local(c.port);
        ngx_array_t *list = ops(c.ops);
        EXPECT_EQ(check_perma_port_field(&r, list), c.expect) << c.ops << " port " << c.port;
    }
    EXPECT_EQ(check_perma_port_field(&r, nullptr), 0);
}

// CIDR blocks and ranges include both ends. An IPv4 operand never matches an IPv6 client, a range
// that mixes the two families matches nothing, and garbage or a lone "!" never matches.
TEST_F(ErlTest, AddressOperands)
{
    struct Case { const char *ops; const char *client; int expect; };
    const std::vector<Case> cases = {
        { "10.0.0.0/8", "10.1.2.3", 1 }, { "10.0.0.0/8", "11.1.2.3", 0 },
        { "10.0.0.0/8", "::1", 0 },
        { "10.0.0.1-10.0.0.9", "10.0.0.9", 1 }, { "10.0.0.1-10.0.0.9", "10.0.0.1", 1 },
        { "10.0.0.1-10.0.0.9", "10.0.0.10", 0 }, { "10.0.0.1-10.0.0.9", "::a", 0 },
        { "192.0.2.10", "192.0.2.10", 1 }, { "!10.0.0.0/8", "192.0.2.10", 1 },
        { "2001:db8::/32", "2001:db8::5", 1 }, { "2001:db8::/32", "2001:db9::5", 0 },
        { "2001:db8::1-2001:db8::ff", "2001:db8::10", 1 },
        { "2001:db8::1-2001:db8::ff", "2001:db8::100", 0 },
        { "10.0.0.1-2001:db8::1", "10.0.0.5", 0 },
        { "!", "10.1.2.3", 0 }, { "garbage", "10.1.2.3", 0 },
    };
    for (const auto &c : cases) {
        client(c.client);
        ngx_array_t *list = ops(c.ops);
        EXPECT_EQ(check_perma_ip_field(&r, list), c.expect) << c.ops << " client " << c.client;
    }
}

// "*." needs at least one label before the suffix, so it does not match the bare domain, while a
// lone "*" matches any host. Exact names compare case-insensitively, and with regex set the
// operands are patterns.
TEST_F(ErlTest, HostOperands)
{
    struct Case { const char *ops; const char *host; bool regex; int expect; };
    const std::vector<Case> cases = {
        { "*.example.com", "x.example.com", false, 1 },
        { "*.example.com", "example.com", false, 0 },
        { "*", "anything.test", false, 1 },
        { "Shop.Example.COM", "shop.example.com", false, 1 },
        { "example.com", "shop.example.com", false, 0 },
        { "!example.com", "shop.example.com", false, 1 },
        { "^shop\\.", "shop.example.com", true, 1 },
        { "^www\\.", "shop.example.com", true, 0 },
    };
    for (const auto &c : cases) {
        server(c.host);
        ngx_array_t *list = ops(c.ops, c.regex);
        EXPECT_EQ(check_perma_domain_field(&r, list, c.regex), c.expect) << c.ops << " on " << c.host;
    }
}

// Both addresses are masked first and then compared byte by byte from the first. The result is 0
// when equal, 1 when a is greater and -1 when it is smaller. For example, with a[15] = 1 the full
// mask gives 1, the four-byte mask hides that byte and gives 0, and v[0] = 0x30 against a[0] =
// 0x20 gives -1.
TEST_F(ErlTest, Ipv6CompareIsBigEndianOverTheMaskedAddress)
{
    u_char a[16] = { 0x20, 0x01, 0x0d, 0xb8 }, v[16] = { 0x20, 0x01, 0x0d, 0xb8 };
    u_char ones[16], half[16] = { 0xff, 0xff, 0xff, 0xff };
    memset(ones, 0xff, sizeof(ones));
    EXPECT_EQ(ipv6_compare(a, v, ones), 0);
    a[15] = 1;
    EXPECT_EQ(ipv6_compare(a, v, ones), 1);
    EXPECT_EQ(ipv6_compare(a, v, half), 0);
    v[0] = 0x30;
    EXPECT_EQ(ipv6_compare(a, v, ones), -1);
}

TEST_F(ErlTest, NamedHeaderConditions)
{
    header("X-Token", "abc-Secret-1");
    header("X-Mode", "debug%20on");     // values are URL-decoded before the test
    header("User-Agent", "secret agent");
    struct Case { const char *what; ngx_array_t *list; int expect; };
    const std::vector<Case> cases = {
        { "value holds", hdrs({ hdr("x-token", "secret") }), 1 },
        { "value does not hold", hdrs({ hdr("X-Token", "public") }), 0 },
        { "decoded value", hdrs({ hdr("X-Mode", "debug on") }), 1 },
        { "present without operands", hdrs({ hdr("X-Mode", "") }), 1 },
        { "missing header", hdrs({ hdr("X-Other", "x") }), 0 },
        { "absent and missing", hdrs({ hdr("X-Other", "", true) }), 1 },
        { "absent but present", hdrs({ hdr("X-Token", "", true) }), 0 },
        { "own header names are never tested here", hdrs({ hdr("user-agent", "secret") }), 0 },
        { "AND of two", hdrs({ hdr("X-Token", "secret"), hdr("X-Mode", "off") }), 0 },
        { "OR as first element starts from 0", hdrs({ hdr("X-Other", "x", false, true),
                                                      hdr("X-Mode", "debug", false, true) }), 1 },
        { "element without name tests every header", hdrs({ hdr("", "debug on") }), 1 },
        { "pattern name", hdrs({ hdr("^x-t", "secret", false, false, true) }), 1 },
        { "empty list", hdrs({}), 1 },
    };
    for (const auto &c : cases) {
        // Only the element with a pattern name goes through the pattern-name list check; all
        // others use the plain list check.
        bool x = std::string(c.what) == "pattern name";
        ngx_int_t rc = x ? check_perma_other_x_list(&r, c.list) : check_perma_other_list(&r, c.list);
        EXPECT_EQ(rc, c.expect) << c.what;
    }
    // nested lists evaluate recursively
    kwaf_erl_header_t nest;
    ngx_memzero(&nest, sizeof(nest));
    nest.nested = hdrs({ hdr("X-Other", "x", false, true), hdr("X-Token", "secret", false, true) });
    // X-Mode holds "debug" AND the nested list holds, because X-Token contains "secret". The whole
    // list is therefore 1.
    EXPECT_EQ(check_perma_other_list(&r, hdrs({ hdr("X-Mode", "debug"), nest })), 1);
    // an operand text that does not decode to a pattern makes the element false
    kwaf_erl_header_t bad = hdr("^x-t", "", false, false, true);
    // The element's operands decode to a pattern that does not compile, so the element fails.
    bad.ops_text = str(b64("(unclosed"));
    EXPECT_EQ(check_perma_other_x_list(&r, hdrs({ bad })), 0);
}

// Outside learning mode the first matching block rule ends the evaluation and its index is
// returned: 0 here, with only rule 1 recorded. In learning mode rule 2 is also evaluated and
// recorded, and its index 1 is returned.
TEST_F(ErlTest, BlockRuleEndsEvaluationUnlessLearningMode)
{
    ctx->url_decoded = str("/admin/panel");
    ctx->country = str("DE");
    add(1)->url = cond("admin");
    add(2)->url = cond("panel");
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), 0);
    EXPECT_EQ(hit_ids(), std::vector<int64_t>{ 1 });
    EXPECT_EQ(ctx->erl_hits, 1);

    // The recorded hits and count are cleared, so the next run starts again from empty.
    ctx->erl_hit_idx = nullptr;
    ctx->erl_hits = 0;
    ctx->lm = 1;
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), 1);
    EXPECT_EQ(hit_ids(), (std::vector<int64_t>{ 1, 2 }));

    // other passes and kinds are not evaluated
    ctx->erl_hit_idx = nullptr;
    // A rule is skipped when the requested pass or kind is not its own, so nothing matches and
    // nothing is recorded.
    EXPECT_EQ(check_perma_rules(&r, mcf, 1, KWAF_ERL_BLOCK), -1);
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_ALLOW), -1);
    EXPECT_TRUE(hit_ids().empty());
}

TEST_F(ErlTest, AllConditionsMustHold)
{
    ctx->url_decoded = str("/login");
    ctx->args_decoded = str("user=admin");
    ctx->country = str("FR");
    client("10.1.2.3");
    kwaf_perma_rule_t *e = add(5);
    e->url = cond("login");
    e->ip = cond("10.0.0.0/8");
    e->args = cond("admin");
    e->method = cond("POST");
    // The method GET fails the POST condition, so the rule fails as a whole even though the other
    // three conditions hold.
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), -1);
    r.method_name = str("POST");
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), 0);
    client("192.0.2.1");
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), -1);
}

TEST_F(ErlTest, FlagsOfMissingHeadersAndOrigin)
{
    ctx->country = str("FR");
    kwaf_perma_rule_t *e = add(6);
    e->no_ua = 1;
    e->need_proxy = 1;
    // need_proxy fails until ctx->proxy is set, and no_ua fails once a user agent is present.
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), -1);   // not a proxy
    ctx->proxy = 1;
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), 0);
    ctx->ua = str("curl/8");
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), -1);
}

TEST_F(ErlTest, LimitsHoldWhenAnySetLimitIsExceeded)
{
    ctx->country = str("FR");
    kwaf_perma_rule_t *e = add(7);
    e->limits[KWAF_ERL_MAX_URL] = 100;
    struct Case { size_t uri; size_t ua; int expect; };
    // A URL of 101 bytes exceeds the limit of 100 and matches, while 100 bytes does not. The last
    // case leaves the URL at 100 bytes and the user agent at 50 for the UA check below.
    for (const Case &c : { Case{ 101, 0, 0 }, Case{ 100, 0, -1 }, Case{ 100, 50, -1 } }) {
        ctx->uri_raw = str(S(c.uri, 'a'));
        ctx->ua_raw = str(S(c.ua, 'u'));
        EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), c.expect) << c.uri;
    }
    e->limits[KWAF_ERL_MAX_UA] = 10;                    // the UA limit alone is exceeded
    // Once the UA limit is 10, the 50-byte user agent alone exceeds a set limit, so the rule
    // matches.
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), 0);
}

TEST_F(ErlTest, RuleWithoutConditionsMatchesOnlyWithoutCountry)
{
    add(8);
    ctx->country = str("DE");
    // A rule with no conditions fails while a country is known and matches once the country is
    // null.
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), -1);
    ngx_str_null(&ctx->country);
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), 0);

    // a country rule with the country unknown never matches
    mcf->erl_rules->nelts = 0;
    ctx->erl_hit_idx = nullptr;
    add(9)->country = cond("DE");
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), -1);
    ctx->country = str("DE");
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), 0);
    // A match through a country condition also sets erl_geo_match.
    EXPECT_EQ(ctx->erl_geo_match, 1);
}

TEST_F(ErlTest, BodyConditionNeverMatchesAnExemptBody)
{
    ctx->country = str("DE");
    ctx->erl_body = str("cmd=rm -rf");
    add(10)->body = cond("rm -rf");
    ctx->body_skip = 1;
    // With body_skip set, the body condition fails although the body contains the operand.
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), -1);
    ctx->body_skip = 0;
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), 0);
}

TEST_F(ErlTest, AllowRuleWithWhitelistOnlyAddsEntries)
{
    ctx->country = str("DE");
    // An allow rule with a whitelist but no other condition, on pass 1.
    kwaf_perma_rule_t *e = add(11, 1, KWAF_ERL_ALLOW);
    e->whitelist.ops = ngx_array_create(pool, 1, sizeof(kwaf_erl_wl_entry_t));
    auto *w = static_cast<kwaf_erl_wl_entry_t *>(ngx_array_push(e->whitelist.ops));
    w->id = 50000;
    w->zones = ngx_array_create(pool, 2, sizeof(ngx_str_t));
    *static_cast<ngx_str_t *>(ngx_array_push(w->zones)) = str("ARGS");
    add(12, 1, KWAF_ERL_ALLOW)->url = cond("/health");

    ctx->url_decoded = str("/shop");
    // The whitelist rule matches but does not end the evaluation: -1 is returned, erl_wl is set
    // and the entry is added to ctx->erl_wl_list. Rule 12 fails, because "/shop" lacks "/health".
    EXPECT_EQ(check_perma_rules(&r, mcf, 1, KWAF_ERL_ALLOW), -1);
    EXPECT_EQ(ctx->erl_wl, 1);
    ASSERT_NE(ctx->erl_wl_list, nullptr);
    int64_t id = 0;
    ngx_str_t *zones = nullptr;
    ngx_uint_t n = 0;
    void *entry = static_cast<void **>(ctx->erl_wl_list->elts)[0];
    // The entry view gives back the whitelisted rule ID and its zone list.
    ASSERT_EQ(kwaf_erl_wl_entry_view(&r, entry, &id, &zones, &n), 1);
    EXPECT_EQ(id, 50000);
    ASSERT_EQ(n, 1u);
    EXPECT_EQ(s(zones[0]), "ARGS");

    // the plain allow rule ends the evaluation with its index
    ctx->url_decoded = str("/health");
    EXPECT_EQ(check_perma_rules(&r, mcf, 1, KWAF_ERL_ALLOW), 1);
}

TEST_F(ErlTest, BlockRuleWithExclusionsIsNoHit)
{
    ctx->country = str("DE");
    kwaf_perma_rule_t *e = add(13);
    e->exclusions_a.ops = ngx_array_create(pool, 1, sizeof(kwaf_exclusion_t));
    auto *x = static_cast<kwaf_exclusion_t *>(ngx_array_push(e->exclusions_a.ops));
    ngx_memzero(x, sizeof(*x));
    // A block rule with exclusions records no hit and returns -1. Instead, a pointer to its
    // exclusion is added to the context's list, and the count goes up by one.
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), -1);
    EXPECT_EQ(ctx->exclusion_count, 1u);
    ASSERT_NE(ctx->exclusions, nullptr);
    EXPECT_EQ(static_cast<kwaf_exclusion_t **>(ctx->exclusions->elts)[0], x);
    EXPECT_EQ(ctx->erl_hits, 0);
}

TEST_F(ErlTest, NoContextOrNoRulesMatchesNothing)
{
    // An empty rule array, a null one, and a request without this module's context all give -1.
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), -1);   // empty array
    mcf->erl_rules = nullptr;
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), -1);
    mcf->erl_rules = ngx_array_create(pool, 1, sizeof(kwaf_perma_rule_t));
    add(1);
    r.ctx[ngx_http_waf_module.ctx_index] = nullptr;
    EXPECT_EQ(check_perma_rules(&r, mcf, 0, KWAF_ERL_BLOCK), -1);
    // The context is put back into the request for the rest of the fixture.
    r.ctx[ngx_http_waf_module.ctx_index] = ctx;
}

TEST_F(ErlTest, StepOneBlocksWithItsLogLineAndStopsAtTheFirstBlockingPass)
{
    ctx->country = str("DE");
    ctx->url_decoded = str("/wp-login.php");
    u_char err = 0;
    // The body is taken from the context's own pool; step one leaves it empty and null once it is
    // done.
    auto *body = static_cast<u_char *>(kwaf_palloc(5, &err, &ctx->pool));
    ngx_memcpy(body, "a=1&", 4);
    ctx->erl_body = { 4, body };
    add(21, 2)->url = cond("wp-login");
    add(22, 0)->url = cond("wp-login");
    // Pass 2 is evaluated before pass 0. Its block sets KWAF_STATE_ERL and logs the request's ID,
    // and then the steps stop, so rule 22 on pass 0 is never evaluated.
    EXPECT_EQ(kwaf_step_extended_rules(mcf, ctx, &r), NGX_OK);
    EXPECT_EQ(ctx->state, KWAF_STATE_ERL);
    EXPECT_EQ(hit_ids(), std::vector<int64_t>{ 21 });      // pass 0 never ran
    EXPECT_NE(kwaf_test_log().find("Kestrova WAF: the request req-1 blocked by ERL ID: 21"),
              S::npos) << kwaf_test_log();
    EXPECT_EQ(ctx->erl_body.len, 0u);
    EXPECT_EQ(ctx->erl_body.data, nullptr);
}

// In learning mode each pass is evaluated and each match logged as "(LM)", and the state stays 0.
TEST_F(ErlTest, StepOneInLearningModeReportsEveryPassAndPasses)
{
    ctx->country = str("DE");
    ctx->url_decoded = str("/wp-login.php");
    add(31, 2)->url = cond("wp-login");
    kwaf_perma_rule_t *lm = add(32, 0);
    lm->url = cond("login");
    lm->lm = 1;
    ctx->lm = 1;
    EXPECT_EQ(kwaf_step_extended_rules(mcf, ctx, &r), NGX_OK);
    EXPECT_EQ(ctx->state, 0);
    EXPECT_EQ(hit_ids(), (std::vector<int64_t>{ 31, 32 }));
    S log = kwaf_test_log();
    EXPECT_NE(log.find("Kestrova WAF: the request req-1 blocked (LM) by ERL ID: 31"), S::npos) << log;
    EXPECT_NE(log.find("Kestrova WAF: the request req-1 blocked (LM) by ERL ID: 32"), S::npos) << log;
}

// A rule flagged for learning mode is logged as "(LM)" and does not stop the steps, so pass 0
// still runs and its rule blocks.
TEST_F(ErlTest, StepOneWithALearningModeRuleGoesOnToLaterPasses)
{
    ctx->country = str("DE");
    ctx->url_decoded = str("/wp-login.php");
    kwaf_perma_rule_t *lm = add(41, 2);
    lm->url = cond("wp-login");
    lm->lm = 1;
    add(42, 0)->url = cond("login");
    EXPECT_EQ(kwaf_step_extended_rules(mcf, ctx, &r), NGX_OK);
    EXPECT_EQ(ctx->state, KWAF_STATE_ERL);
    EXPECT_EQ(hit_ids(), (std::vector<int64_t>{ 41, 42 }));
    S log = kwaf_test_log();
    EXPECT_NE(log.find("blocked (LM) by ERL ID: 41"), S::npos) << log;
    EXPECT_NE(log.find("Kestrova WAF: the request req-1 blocked by ERL ID: 42"), S::npos) << log;
}

}  // namespace

namespace {

// Rule 40 on pass 1 matches "/upload" and carries a body-text exclusion for "EVIL". When pass 0
// runs, its case-insensitive body rule for "evil" finds nothing, so no hit is recorded, the state
// stays 0 and one exclusion is counted.
TEST_F(ErlTest, StepOneTrimsTheBodyForPassZeroWithEarlierExclusions)
{
    ctx->country = str("DE");
    ctx->url_decoded = str("/upload");
    u_char err = 0;
    const S text = "a=1&b=EVIL";
    // The copy includes the terminating NUL one past the body's length.
    auto *body = static_cast<u_char *>(kwaf_palloc(text.size() + 1, &err, &ctx->pool));
    ngx_memcpy(body, text.data(), text.size() + 1);
    ctx->erl_body = { text.size(), body };

    kwaf_perma_rule_t *ex = add(40, 1);
    ex->url = cond("/upload");
    ex->exclusions_a.ops = ngx_array_create(pool, 1, sizeof(kwaf_exclusion_t));
    auto *x = static_cast<kwaf_exclusion_t *>(ngx_array_push(ex->exclusions_a.ops));
    ngx_memzero(x, sizeof(*x));
    x->kind = KWAF_EXCL_BODY_TEXT;
    x->items = ngx_array_create(pool, 1, sizeof(kwaf_exclusion_item_t));
    auto *it = static_cast<kwaf_exclusion_item_t *>(ngx_array_push(x->items));
    ngx_memzero(it, sizeof(*it));
    it->text = str("EVIL");
    add(41, 0)->body = cond("evil");

    EXPECT_EQ(kwaf_step_extended_rules(mcf, ctx, &r), NGX_OK);
    EXPECT_EQ(ctx->state, 0);
    EXPECT_TRUE(hit_ids().empty());
    EXPECT_EQ(ctx->exclusion_count, 1u);
}

}  // namespace
