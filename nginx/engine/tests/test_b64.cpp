// Base64 and UTF-16 re-inspection: the canonical base64 test, the rebuilt
// texts per zone form, decoded hits kept apart from the request's own and
// never blocking, and the UTF-16 pass inside base64-decoded text.
#include "test_rules_fixture.h"
#include "kwaf_b64.h"
#include "kwaf_private.h"

#include <string>
#include <vector>

namespace {

using S = std::string;

// Fixture for the decoders. It sets rule block score and total block score to 8 and zeq score to
// 4, makes the main configuration reachable from the request, and gives the context four empty hit
// lists; tests add rules per zone with rule().
class B64Test : public MatchTest {
protected:
    void SetUp() override
    {
        MatchTest::SetUp();
        mcf->rule_block_score = 8;
        mcf->total_block_score = 8;
        mcf->zeq_score = 4;
        // The array needs ctx_index + 1 slots so the module's own index exists; code fetching the
        // main configuration from the request then finds mcf.
        r.main_conf = static_cast<void **>(
            ngx_pcalloc(pool, (ngx_http_waf_module.ctx_index + 1) * sizeof(void *)));
        r.main_conf[ngx_http_waf_module.ctx_index] = mcf;
        r.method_name = str("GET");
        // hit_list is the request's own list, while hits_b64 and hits_u16 receive decoded hits.
        // hits_aux receives the UTF-16 hits found inside base64-decoded text.
        for (ngx_array_t **a : { &ctx->hit_list, &ctx->hits_b64, &ctx->hits_u16, &ctx->hits_aux }) {
            *a = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
        }
    }

    // a block of the request's tracked pool holding text
    ngx_str_t block(const S &text)
    {
        u_char err = 0;
        // The copy lives in the context's tracked pool and ends with a zero byte, so decode tests
        // can see whether the decoder swapped the pointer for a new block.
        auto *p = static_cast<u_char *>(kwaf_palloc(text.size() + 1, &err, &ctx->pool));
        ngx_memcpy(p, text.data(), text.size());
        p[text.size()] = '\0';
        return { text.size(), p };
    }

    // Installs a Content-Type header; the body decoders choose JSON or form handling from it.
    void content_type(const S &v)
    {
        auto *h = static_cast<ngx_table_elt_t *>(ngx_pcalloc(pool, sizeof(ngx_table_elt_t)));
        h->key = str("Content-Type");
        h->value = str(v);
        r.headers_in.content_type = h;
    }

    // texts of the hits of a list
    static std::vector<S> texts(ngx_array_t *a)
    {
        std::vector<S> out;
        auto *h = static_cast<kwaf_match_t *>(a->elts);
        for (ngx_uint_t i = 0; i < a->nelts; i++) {
            out.push_back(s(h[i].text));
        }
        return out;
    }

    // A list may be null, as when a test clears hits_u16, so null counts as empty.
    static size_t count(ngx_array_t *a) { return a ? a->nelts : 0; }
};

S b64(const S &plain)
{
    return kwaf_test_base64(plain);
}

// Strips trailing = signs, as a path segment carries base64 without padding.
S unpadded(S t)
{
    while (!t.empty() && t.back() == '=') {
        t.pop_back();
    }
    return t;
}

struct DecodeCase {
    const char *what;
    S in;
    int expect;
    S out;
};

// A successful decode returns 1 and points v at a new block holding the plain text; a refusal
// returns 0 and leaves pointer and bytes untouched. Two or three characters may end unpadded, but
// padding must be the canonical count, so YWI== fails. Unused low bits must be zero, so YR fails
// where YQ decodes. Nothing may follow =, not even a zero byte. Only the standard alphabet counts,
// and the result must be UTF-8.
TEST_F(B64Test, CanonicalBase64OfUtf8IsDecodedInPlace)
{
    const std::vector<DecodeCase> cases = {
        { "padded word", "YWJj", 1, "abc" },
        { "three characters", "YWI", 1, "ab" },
        { "three characters and one =", "YWI=", 1, "ab" },
        { "three characters and two =", "YWI==", 0, "" },
        { "two characters", "YQ", 1, "a" },
        { "canonical padding", "YQ==", 1, "a" },
        { "unused low bits set", "YR", 0, "" },
        { "characters after =", "YQ==YQ", 0, "" },
        { "zero byte after =", S("YQ==\0xyz", 8), 0, "" },
        { "one character", "Q", 0, "" },
        { "byte outside the alphabet", "YW!j", 0, "" },
        { "URL-safe alphabet", "-_-_", 0, "" },
        { "not UTF-8 (test)", "test", 0, "" },
        { "multi-byte UTF-8", b64("\xd0\x9f\xd1\x80\xd0\xb8"), 1, "\xd0\x9f\xd1\x80\xd0\xb8" },
        { "lone =", "=", 0, "" },
    };
    for (const auto &c : cases) {
        ngx_str_t v = block(c.in);
        u_char *before = v.data;
        ASSERT_EQ(kwaf_base64_decode(&r, &v), c.expect) << c.what;
        if (c.expect) {
            EXPECT_EQ(s(v), c.out) << c.what;
            EXPECT_NE(v.data, before) << c.what;
        } else {
            EXPECT_EQ(v.data, before) << c.what;
            EXPECT_EQ(s(v), c.in) << c.what;
        }
    }
    // Length 0 with null data is refused with 0.
    ngx_str_t empty = { 0, nullptr };
    EXPECT_EQ(kwaf_base64_decode(&r, &empty), 0);
}

// Skip values are compared exactly, letter case included, so YWJJ still decodes. The skip pattern
// is matched against the encoded text, and a match leaves w as it was.
TEST_F(B64Test, SkipValuesAndPatternAreNeverDecoded)
{
    mcf->b64_skip_values = ngx_array_create(pool, 1, sizeof(ngx_str_t));
    *static_cast<ngx_str_t *>(ngx_array_push(mcf->b64_skip_values)) = str("YWJj");
    ngx_str_t v = block("YWJj");
    EXPECT_EQ(kwaf_base64_decode(&r, &v), 0);
    ngx_str_t other_case = block("YWJJ");     // not the listed value: decodes
    EXPECT_EQ(kwaf_base64_decode(&r, &other_case), 1);

    ngx_regex_compile_t rc;
    ngx_memzero(&rc, sizeof(rc));
    rc.pattern = str("^ZG");
    rc.pool = pool;
    ASSERT_EQ(kwaf_regex_compile(&rc), 0);
    mcf->b64_skip_regex = rc.regex;
    ngx_str_t w = block(b64("def"));
    EXPECT_EQ(kwaf_base64_decode(&r, &w), 0);
    EXPECT_EQ(s(w), b64("def"));

    // in every zone: an attack behind a skipped value stays hidden
    rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:ARGS" });
    // The list is emptied and then holds the encoded attack itself. That shows a skipped value
    // also hides its decoded text from the ARGS rules: -1 and no hit.
    mcf->b64_skip_values->nelts = 0;
    *static_cast<ngx_str_t *>(ngx_array_push(mcf->b64_skip_values)) = str(b64("union select"));
    ngx_str_t args = str("q=" + b64("union select"));
    EXPECT_EQ(kwaf_base64_decode_args(mcf, &r, ctx, &args), -1);
    EXPECT_EQ(count(ctx->hits_b64), 0u);
}

// A path is cut into segments and each is tried unpadded. The caller's url keeps its pointer and
// text, while the hit carries the rebuilt path with a leading / and the decoded segment. The hit
// sets b64_hits_found and scores into score_url_b64, but state stays 0 and the request's own
// hit_list stays empty.
TEST_F(B64Test, UrlSegmentsAreDecodedAndTheHitOnlyAsksForZeq)
{
    rule(mcf->rl_rules, KWAF_ZI_URL, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:URL" });
    ngx_str_t url = str("shop/" + unpadded(b64("union select")) + "/x");
    u_char *orig = url.data;
    EXPECT_EQ(kwaf_base64_decode_url(mcf, &r, ctx, &url), 0);
    EXPECT_EQ(url.data, orig);
    EXPECT_EQ(s(url), "shop/" + unpadded(b64("union select")) + "/x");
    EXPECT_EQ(ctx->b64_hits_found, 1);
    EXPECT_EQ(ctx->state, 0);             // a decoded hit never blocks
    EXPECT_EQ(count(ctx->hit_list), 0u);
    ASSERT_EQ(texts(ctx->hits_b64), std::vector<S>{ "/shop/union select/x" });
    // A root other than the sentinel means the base64 URL score tree received an entry.
    EXPECT_NE(ctx->score_url_b64.tree.root, ctx->score_url_b64.tree.sentinel);
}

// Every way of coming up empty returns -1 and leaves the flag and list untouched: nothing encoded,
// a segment refused as non-canonical, text that decodes but matches no rule, and an empty path.
TEST_F(B64Test, NothingDecodedOrNothingFoundReportsNothing)
{
    rule(mcf->rl_rules, KWAF_ZI_URL, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:URL" });
    struct Case { const char *what; S url; };
    const std::vector<Case> cases = {
        { "plain path", "/shop/items" },
        { "non-canonical segment", "/YR" },
        { "decodes to harmless text", "/" + b64("harmless") },
        { "empty", "" },
    };
    for (const auto &c : cases) {
        ngx_str_t url = str(c.url);
        EXPECT_EQ(kwaf_base64_decode_url(mcf, &r, ctx, &url), -1) << c.what;
        EXPECT_EQ(ctx->b64_hits_found, 0) << c.what;
        EXPECT_EQ(count(ctx->hits_b64), 0u) << c.what;
    }
}

// Pairs are split on & and only the part after each = is decoded; the rebuilt text joins all
// pairs, decoded where possible. The two halves of the pattern rebuild to a=x union&b= select y,
// which does not hold union select, so nothing matches.
TEST_F(B64Test, ArgsPairsAreDecodedAfterTheirEqualsSign)
{
    rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:ARGS" });
    ngx_str_t args = str("a=" + b64("x union") + "&b=" + b64(" select y"));
    EXPECT_EQ(kwaf_base64_decode_args(mcf, &r, ctx, &args), -1);   // no piece holds the rule
    // The flag is cleared by hand so the second call is judged alone.
    ctx->b64_hits_found = 0;
    ngx_str_t hit = str("a=" + b64("abc") + "&b=" + b64("1 union select 2"));
    EXPECT_EQ(kwaf_base64_decode_args(mcf, &r, ctx, &hit), 0);
    EXPECT_EQ(texts(ctx->hits_b64), std::vector<S>{ "a=abc&b=1 union select 2" });
    EXPECT_EQ(ctx->state, 0);

    // a trailing "&" alone changes nothing
    ngx_str_t trail = str("a=1&");
    EXPECT_EQ(kwaf_base64_decode_args(mcf, &r, ctx, &trail), -1);
}

// The whole query string is itself canonical base64 here, and the hit shows it decoded as one
// piece.
TEST_F(B64Test, WholeArgsValueIsTriedFirst)
{
    rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:ARGS" });
    ngx_str_t args = str(b64("q=union select"));
    EXPECT_EQ(kwaf_base64_decode_args(mcf, &r, ctx, &args), 0);
    EXPECT_EQ(texts(ctx->hits_b64), std::vector<S>{ "q=union select" });
}

// Cookie pieces are split at ; and decoded after their =, and the trailing ; is dropped. The
// rebuilt text is matched as a header line under the name Cookie. A cookie value encoded as a
// whole, with no name=, is not tried and gives -1.
TEST_F(B64Test, CookiePiecesKeepTheirNamesAndMatchAsCookie)
{
    rule(mcf->rl_rules, KWAF_ZI_HEADERS,
         { "ID:50000", "SC:$SQL:8", "P:union select", "Z:HEADERS" });
    ngx_str_t cookie = str("sid=" + b64("abc") + "; q=" + b64("union select") + ";");
    EXPECT_EQ(kwaf_base64_decode_cookie(mcf, &r, ctx, &cookie), 0);
    ASSERT_EQ(count(ctx->hits_b64), 1u);
    auto *h = static_cast<kwaf_match_t *>(ctx->hits_b64->elts);
    EXPECT_EQ(s(h[0].text), "Cookie: sid=abc; q=union select");   // matched as the header line
    EXPECT_EQ(s(h[0].header_name), "Cookie");

    // a whole cookie value is never tried
    ctx->b64_hits_found = 0;
    ctx->hits_b64->nelts = 0;
    ngx_str_t whole = str(b64("union select"));
    EXPECT_EQ(kwaf_base64_decode_cookie(mcf, &r, ctx, &whole), -1);
}

// A header other than Cookie is decoded whole, and its hit records the header's name.
TEST_F(B64Test, OtherHeadersMatchUnderTheirOwnName)
{
    rule(mcf->rl_rules, KWAF_ZI_HEADERS,
         { "ID:50000", "SC:$SQL:8", "P:union select", "Z:HEADERS" });
    S name_text = "X-Data";
    ngx_str_t name = str(name_text);
    ngx_str_t value = str(b64("union select"));
    EXPECT_EQ(kwaf_base64_decode_other_headers(mcf, &r, ctx, &name, &value), 0);
    ASSERT_EQ(count(ctx->hits_b64), 1u);
    // the caller may release its name: the kept hit has its own copy
    ngx_memcpy(name.data, "XXXXXX", 6);
    auto *h = static_cast<kwaf_match_t *>(ctx->hits_b64->elts);
    EXPECT_EQ(s(h[0].header_name), name_text);
}

// The JSON content type is recognised in any letter case and with parameters. Each string value
// under a word key is tried, and the hit shows the whole body with every decoded value in place.
TEST_F(B64Test, JsonBodyValuesAreDecodedWhereTheKeyIsAWord)
{
    rule(mcf->rl_rules, KWAF_ZI_BODY, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:BODY" });
    content_type("Application/JSON; charset=utf-8");
    S enc = b64("union select");
    ngx_str_t body = str("{\"a\": \"" + b64("ok") + "\", \"b\":\"" + enc + "\"}");
    EXPECT_EQ(kwaf_base64_decode_body(mcf, &r, ctx, &body), 0);
    EXPECT_EQ(texts(ctx->hits_b64), std::vector<S>{ "{\"a\": \"ok\", \"b\":\"union select\"}" });

    // a key with a space is not matched by the expression: stays encoded
    ctx->b64_hits_found = 0;
    ctx->hits_b64->nelts = 0;
    ngx_str_t spaced = str("{\"my key\": \"" + enc + "\"}");
    EXPECT_EQ(kwaf_base64_decode_body(mcf, &r, ctx, &spaced), -1);
    EXPECT_EQ(count(ctx->hits_b64), 0u);
}

// The JSON value expressions belong to the configuration: compiled on the
// first body, then reused, whether or not the BODY rules have a matcher.
TEST_F(B64Test, JsonExpressionsAreCompiledOncePerConfiguration)
{
    // Score 1 stays below the zeq score of 4, so each call returns -1 yet still records its hit.
    // That is why each pass ends with two entries in hits_u16.
    rule(mcf->rl_rules, KWAF_ZI_BODY, { "ID:50000", "SC:$SQL:1", "P:union select", "Z:BODY" });
    content_type("application/json");
    for (bool sifted : { false, true }) {
        SCOPED_TRACE(sifted ? "BODY rules with a matcher" : "BODY rules without one");
        // Each pass builds its own configuration cycle, and kwaf_engine_conf() is read after each
        // call to compare what rx[1] holds.
        kwaf_test_conf_cycle conf;
        if (sifted) {
            ASSERT_EQ(kwaf_match_sift_rules(conf.cycle.pool, mcf->rl_rules[KWAF_ZI_BODY]), NGX_OK);
        }
        // hits_u16 starts null and is created by the decoder, and the UTF-16 body score tree is
        // reset so each pass starts from zero.
        ctx->hits_u16 = nullptr;
        ctx->u16_hits_found = 0;
        kwaf_score_tree_init(&ctx->score_body_u16);

        std::vector<ngx_regex_t *> compiled;
        for (int i = 0; i < 2; i++) {
            ngx_str_t body = str("{\"a\": \"union\\u0020select\"}");
            EXPECT_EQ(kwaf_utf16_decode_body(mcf, &r, ctx, &body), -1);
            ASSERT_NE(kwaf_engine_conf(), nullptr);
            compiled.push_back(kwaf_engine_conf()->rx[1]);
        }
        EXPECT_NE(compiled[0], nullptr);
        EXPECT_EQ(compiled[1], compiled[0]);
        EXPECT_EQ(kwaf_engine_conf()->rx[0], nullptr) << "the base64 one is not asked for";
        EXPECT_EQ(texts(ctx->hits_u16),
                  (std::vector<S>{ "{\"a\": \"union select\"}", "{\"a\": \"union select\"}" }));
    }
}

// Values that hold nothing to decode cost no block of the tracked pool;
// nor does any value of a zone without rules.
TEST_F(B64Test, NothingToDecodeTakesNoMemory)
{
    // Each decoder gets text it would not decode, or a zone without rules. It must return -1,
    // leave the pool's high-water mark where it was and leave the text as given. The body cases
    // hold encodable text, but with no BODY rules even that costs no memory.
    rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:ARGS" });
    struct Case {
        const char *what;
        ngx_int_t (*op)(kwaf_main_conf_t *, ngx_http_request_t *, kwaf_request_ctx_t *,
            ngx_str_t *);
        S value;
    } cases[] = {
        { "arguments, base64", kwaf_base64_decode_args, "q=shoes&page=2&sort=price" },
        { "arguments, UTF-16", kwaf_utf16_decode_args, "q=shoes&page=2&sort=price" },
        { "path, base64", kwaf_base64_decode_url, "/search/shoes" },
        { "path, UTF-16", kwaf_utf16_decode_url, "/search/shoes" },
        { "cookie, base64", kwaf_base64_decode_cookie, "sid=abc!; theme=dark" },
        { "body without BODY rules, base64", kwaf_base64_decode_body, "a=" + b64("union select") },
        { "body without BODY rules, UTF-16", kwaf_utf16_decode_body, "a=\\u0041" },
    };
    for (const auto &c : cases) {
        // The high-water mark is read before each case, so every case is judged on its own growth.
        uint64_t before = kwaf_getpoolmax(ctx->pool);
        ngx_str_t v = str(c.value);
        EXPECT_EQ(c.op(mcf, &r, ctx, &v), -1) << c.what;
        EXPECT_EQ(kwaf_getpoolmax(ctx->pool), before) << c.what;
        EXPECT_EQ(s(v), c.value) << c.what;
    }
}

// With body_skip_post set, the body is neither decoded nor matched, although it holds an encoded
// attack.
TEST_F(B64Test, BodyRulesAreSkippedForExemptBodies)
{
    rule(mcf->rl_rules, KWAF_ZI_BODY, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:BODY" });
    ctx->body_skip_post = 1;
    ngx_str_t body = str("q=" + b64("union select"));
    EXPECT_EQ(kwaf_base64_decode_body(mcf, &r, ctx, &body), -1);
    EXPECT_EQ(count(ctx->hits_b64), 0u);
}

TEST_F(B64Test, Utf16EscapesInArgsAndForms)
{
    rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50001", "SC:$XSS:8", "P:<script", "Z:ARGS" });
    rule(mcf->rl_rules, KWAF_ZI_BODY, { "ID:50001", "SC:$XSS:8", "P:<script", "Z:BODY" });
    ngx_str_t args = str("a=\\u003cscript\\u003e");
    EXPECT_EQ(kwaf_utf16_decode_args(mcf, &r, ctx, &args), 0);
    EXPECT_EQ(ctx->u16_hits_found, 1);
    EXPECT_EQ(texts(ctx->hits_u16), std::vector<S>{ "a=<script>" });
    EXPECT_EQ(count(ctx->hits_b64), 0u);
    EXPECT_EQ(ctx->state, 0);

    // form bodies go piece by piece, other bodies whole
    content_type("application/x-www-form-urlencoded");
    ngx_str_t form = str("x=1&y=\\u003cscript");
    EXPECT_EQ(kwaf_utf16_decode_body(mcf, &r, ctx, &form), 0);
    EXPECT_EQ(texts(ctx->hits_u16).back(), "x=1&y=<script");
    // Text without escapes adds no hit, so the list still holds just the arguments hit and the
    // form hit.
    ngx_str_t none = str("plain text");
    EXPECT_EQ(kwaf_utf16_decode_body(mcf, &r, ctx, &none), -1);   // nothing decoded
    EXPECT_EQ(count(ctx->hits_u16), 2u);
}

// Base64-decoded text gets its own UTF-16 pass. The hit counts as a UTF-16 one and sets zeq_send,
// while b64_hits_found stays 0. It is stored in hits_aux; hits_u16 keeps its pointer and stays
// empty.
TEST_F(B64Test, Utf16InsideBase64GoesToItsOwnList)
{
    rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50001", "SC:$XSS:8", "P:<script", "Z:ARGS" });
    ngx_array_t *u16 = ctx->hits_u16;
    ngx_str_t args = str("q=" + b64("\\u003cscript\\u003e"));
    EXPECT_EQ(kwaf_base64_decode_args(mcf, &r, ctx, &args), 0);
    EXPECT_EQ(ctx->b64_hits_found, 0);
    EXPECT_EQ(ctx->u16_hits_found, 1);
    EXPECT_EQ(ctx->zeq_send, 1);
    EXPECT_EQ(ctx->hits_u16, u16);                    // restored
    EXPECT_EQ(count(ctx->hits_u16), 0u);
    EXPECT_EQ(texts(ctx->hits_aux), std::vector<S>{ "q=<script>" });
}

// A whitelist rule with the same ID and zone drops the decoded hit: -1, no hit kept, and the flag
// stays 0.
TEST_F(B64Test, WhitelistedDecodedHitsAreDropped)
{
    rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:ARGS" });
    rule(mcf->wl_rules, KWAF_ZI_ARGS, { "ID:50000", "Z:ARGS" });
    ngx_str_t args = str("q=" + b64("union select"));
    EXPECT_EQ(kwaf_base64_decode_args(mcf, &r, ctx, &args), -1);
    EXPECT_EQ(count(ctx->hits_b64), 0u);
    EXPECT_EQ(ctx->b64_hits_found, 0);
}

// The decoded text is percent-decoded far enough that %2520 becomes %20 and then a blank, so the
// hit reads /union select.
TEST_F(B64Test, PercentEncodedTextInsideBase64IsDecodedBeforeMatching)
{
    rule(mcf->rl_rules, KWAF_ZI_URL, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:URL" });
    ngx_str_t url = str("/" + b64("union%2520select"));
    EXPECT_EQ(kwaf_base64_decode_url(mcf, &r, ctx, &url), 0);
    EXPECT_EQ(texts(ctx->hits_b64), std::vector<S>{ "/union select" });
}

}  // namespace

namespace {

// Scores add up inside one zone's tree only. Each header pass scores 2 alone, below the zeq score
// 4, so both return -1 though both hits are listed. The two ARGS passes share one tree, so the
// second reaches 4 and returns 0.
TEST_F(B64Test, Utf16ScoresAddUpWithinAZoneButNotAcrossHeaders)
{
    rule(mcf->rl_rules, KWAF_ZI_HEADERS, { "ID:50030", "SC:$XSS:2", "P:<x", "Z:HEADERS" });
    rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:50030", "SC:$XSS:2", "P:<x", "Z:ARGS" });
    ngx_str_t n1 = str("X-A"), n2 = str("X-B");
    ngx_str_t v1 = str("\\u003cx"), v2 = str("\\u003cx");
    EXPECT_EQ(kwaf_utf16_decode_other_headers(mcf, &r, ctx, &n1, &v1), -1);
    EXPECT_EQ(kwaf_utf16_decode_other_headers(mcf, &r, ctx, &n2, &v2), -1);
    EXPECT_EQ(ctx->u16_hits_found, 0);
    EXPECT_EQ(count(ctx->hits_u16), 2u);

    // two ARGS passes of one request share their zone's tree: 2 + 2 reach 4
    ngx_str_t a1 = str("a=\\u003cx"), a2 = str("b=\\u003cx");
    EXPECT_EQ(kwaf_utf16_decode_args(mcf, &r, ctx, &a1), -1);
    EXPECT_EQ(kwaf_utf16_decode_args(mcf, &r, ctx, &a2), 0);
    EXPECT_EQ(ctx->u16_hits_found, 1);
}

}  // namespace

namespace {

// A context apart from the request's keeps its hits, flag and memory to itself. The request
// context's flag stays 0 and its pool's allocation count does not move, while the message pool
// grows.
TEST_F(B64Test, AMessageContextApartFromTheRequestsKeepsItsOwnMemoryAndFlags)
{
    rule(mcf->rl_rules, KWAF_ZI_BODY, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:BODY" });
    u_char err = 0;
    // The message context is zeroed apart from its magic and pool, so its hit lists start null and
    // the decoder creates hits_b64 for it.
    auto *msg = static_cast<kwaf_request_ctx_t *>(ngx_pcalloc(pool, sizeof(kwaf_request_ctx_t)));
    msg->magic = KWAF_CTX_MAGIC;
    msg->pool = kwaf_create_pool(&err, pool);
    ASSERT_NE(msg->pool, nullptr);
    uint64_t before = kwaf_getpoolalloc(ctx->pool);
    ngx_str_t body = str("m=" + b64("union select"));
    EXPECT_EQ(kwaf_base64_decode_body(mcf, &r, msg, &body), 0);
    EXPECT_EQ(msg->b64_hits_found, 1);
    EXPECT_EQ(texts(msg->hits_b64), std::vector<S>{ "m=union select" });
    EXPECT_EQ(ctx->b64_hits_found, 0);
    EXPECT_EQ(kwaf_getpoolalloc(ctx->pool), before);   // nothing from the request's pool
    EXPECT_GT(kwaf_getpoolalloc(msg->pool), 0u);
}

}  // namespace
