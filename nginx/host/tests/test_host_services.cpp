// Host stand-in services on nginx's own objects: text helpers, regular
// expressions, JSON, paths, log lines, the request context and the ban store.
#include "kwaf_testlib.h"
#include "kwaf_host.h"
#include "kwaf_host_botgate.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include <jansson.h>
#include <cstring>
#include <string>

namespace {

// Builds a view over a C string without copying it: the length excludes the terminator, and the
// const is cast away, so the bytes must only be read.
ngx_str_t S(const char *s)
{
    return ngx_str_t{std::strlen(s), (u_char *) s};
}

// Copies exactly len bytes, so a string with no terminator, or with bytes past len, converts
// correctly.
std::string str(const ngx_str_t &s)
{
    return std::string(reinterpret_cast<const char *>(s.data), s.len);
}

// Spaces, tabs, CR and LF go from both ends while inner spaces stay, and a string of only blanks
// ends up empty.
TEST(HostText, TrimB)
{
    struct { const char *in, *out; } cases[] = {
        {"  abc  ", "abc"}, {"\t\r\n x y \n", "x y"}, {"", ""}, {"   ", ""}, {"z", "z"},
    };
    for (auto &c : cases) {
        ngx_str_t s = S(c.in);
        trim_b(&s);
        EXPECT_EQ(str(s), c.out) << "input \"" << c.in << "\"";
    }
    trim_b(nullptr);   // no crash
}

// Only a port in range counts, so "99999" and "abc" give port 0 but still lose their colon part.
// Brackets are dropped from an IPv6 host, while bare "::1" is never split at its colons.
TEST(HostText, SplitDomainPort)
{
    struct { const char *in, *host; ngx_uint_t port; } cases[] = {
        {"example.com", "example.com", 0},
        {"example.com:8080", "example.com", 8080},
        {"example.com:", "example.com", 0},
        {"example.com:99999", "example.com", 0},
        {"example.com:abc", "example.com", 0},
        {"[::1]:443", "::1", 443},
        {"[::1]", "::1", 0},
        {"::1", "::1", 0},
        {"", "", 0},
    };
    for (auto &c : cases) {
        ngx_str_t in = S(c.in), host;
        // The 777 preset shows that the function writes 0 itself when no port is found, rather
        // than leaving the caller's value alone.
        ngx_uint_t port = 777;
        split_domain_port(&in, &host, &port);
        EXPECT_EQ(str(host), c.host) << c.in;
        EXPECT_EQ(port, c.port) << c.in;
    }
}

class HostRegex : public NgxPoolTest {
protected:
    // With the default options, the first two cases below expect caseless and multiline matching.
    ngx_regex_compile_t compile(const char *pattern, ngx_uint_t options = 3)
    {
        ngx_regex_compile_t rc;
        ngx_memzero(&rc, sizeof(rc));
        rc.pattern = S(pattern);
        rc.pool = pool;
        rc.options = options;
        // Failure is recorded but not fatal, so the caller still gets rc back and goes on with it.
        EXPECT_EQ(kwaf_regex_compile(&rc), 0) << pattern;
        return rc;
    }
};

// n counts the offset pairs written, whole match included. The cases show that only a third of the
// offered ints hold pairs: room 6 gives 2 pairs and room 3 gives 1, even when the pattern has more
// groups.
TEST_F(HostRegex, ExecCountsAndOffsets)
{
    struct {
        const char *pattern, *subject;
        ngx_uint_t room;     // ints the caller offers
        ngx_int_t result;
        int start, end;
    } cases[] = {
        {"select", "x SELECT y", 30, 1, 2, 8},            // caseless
        {"^b$", "a\nb\nc", 30, 1, 2, 3},                   // multiline
        {"(a)(b)", "zab", 30, 3, 1, 3},
        {"nomatch", "abc", 30, NGX_REGEX_NO_MATCHED, -1, -1},
        // more groups than the caller has room for: still a match, with
        // the pairs that fit (pcre2 alone would say 0 = no match)
        {"(a)(b)(c)(d)", "abcd", 6, 2, 0, 4},
        {"((((((((((((a))))))))))))", "xa", 3, 1, 1, 2},
        {"x", "", 30, NGX_REGEX_NO_MATCHED, -1, -1},
    };
    for (auto &c : cases) {
        ngx_regex_compile_t rc = compile(c.pattern);
        int caps[30];
        // The -7 sentinel marks every slot the call must leave alone, which the loop below checks
        // from slot n*2 on.
        std::fill(std::begin(caps), std::end(caps), -7);
        ngx_str_t subject = S(c.subject);
        ngx_int_t n = kwaf_regex_exec(rc.regex, &subject, caps, c.room);
        EXPECT_EQ(n, c.result) << c.pattern;
        if (n > 0) {
            EXPECT_EQ(caps[0], c.start) << c.pattern;
            EXPECT_EQ(caps[1], c.end) << c.pattern;
            // nothing written past the room offered
            for (ngx_uint_t i = (ngx_uint_t) n * 2; i < 30; i++) {
                ASSERT_EQ(caps[i], -7) << c.pattern << " slot " << i;
            }
        }
    }
}

// A subject deep enough to overflow the JIT's small machine stack still gets
// the interpreter's answer, never "no match".
// (nginx JIT-compiles the expressions read with the settings when
// "pcre_jit on" is set; here the same is done by hand.)
TEST(HostRegexJit, StackOverflowFallsBackToInterpreter)
{
    // A long run of a/b iterations before the final x exhausts the JIT's default stack, since no
    // match context with a larger stack is passed.
    int err;
    PCRE2_SIZE at;
    pcre2_code *re = pcre2_compile((PCRE2_SPTR) "^(a|b)*x", PCRE2_ZERO_TERMINATED,
                                   PCRE2_CASELESS, &err, &at, NULL);
    ASSERT_NE(re, nullptr);
    ASSERT_EQ(pcre2_jit_compile(re, PCRE2_JIT_COMPLETE), 0);
    // Frees the compiled pattern on every exit after this point, including the early returns made
    // by failing ASSERTs.
    struct Free {
        pcre2_code *re;
        ~Free() { pcre2_code_free(re); }
    } free_re{re};

    std::string text(200000, 'a');
    text += 'x';
    ngx_str_t subject = { text.size(), (u_char *) &text[0] };
    // Two pairs are enough here: the whole match and group 1.
    pcre2_match_data *md = pcre2_match_data_create(2, NULL);
    ASSERT_NE(md, nullptr);
    // the overflow this test is about does happen with JIT alone
    EXPECT_EQ(pcre2_match(re, subject.data, subject.len, 0, 0, md, NULL),
              PCRE2_ERROR_JIT_STACKLIMIT);
    pcre2_match_data_free(md);

    int caps[30];
    // Result 2 means the whole match spanning all 200001 bytes, plus group 1.
    EXPECT_EQ(kwaf_regex_exec(re, &subject, caps, 30), 2);
    EXPECT_EQ(caps[0], 0);
    EXPECT_EQ(caps[1], (int) text.size());
    // The change is in place and the size stays the same, so subject still points at valid bytes;
    // with no x at the end the anchored pattern cannot match.
    text.back() = 'y';
    EXPECT_EQ(kwaf_regex_exec(re, &subject, caps, 30), NGX_REGEX_NO_MATCHED);
    // and short subjects keep the JIT's own answers
    std::string shorter = "zBAx";
    ngx_str_t s2 = { shorter.size(), (u_char *) &shorter[0] };
    // "^" anchors at offset 0, and 'z' is neither a nor b, so the subject is rejected.
    EXPECT_EQ(kwaf_regex_exec(re, &s2, caps, 30), NGX_REGEX_NO_MATCHED);
    shorter = "BAx";
    s2.len = shorter.size();
    // Caseless matching lets "BA" repeat the group; group 1 keeps its last iteration, the 'A' at
    // offsets 1 to 2.
    EXPECT_EQ(kwaf_regex_exec(re, &s2, caps, 30), 2);
    EXPECT_EQ(caps[2], 1);
    EXPECT_EQ(caps[3], 2);
}

// An unbalanced parenthesis must give a nonzero return, leave regex null, and quote the pattern in
// the log.
TEST_F(HostRegex, CompileErrorIsReportedAndLogged)
{
    kwaf_test_log_clear();
    ngx_regex_compile_t rc;
    ngx_memzero(&rc, sizeof(rc));
    rc.pattern = S("(unclosed");
    rc.pool = pool;
    EXPECT_NE(kwaf_regex_compile(&rc), 0);
    EXPECT_EQ(rc.regex, nullptr);
    EXPECT_NE(kwaf_test_log().find("cannot compile regular expression \"(unclosed\""),
              std::string::npos);
}

TEST(HostJson, Getters)
{
    const char *doc = R"({"token":"abc","n":42,"f":1.5,"t":true,"z":null,"o":{"k":[1,2]},"u":"\u00e9"})";
    struct { const char *key; ngx_int_t rc; const char *value; } cases[] = {
        {"token", NGX_OK, "abc"},
        {"n", NGX_OK, "42"},
        {"t", NGX_OK, "true"},
        {"z", NGX_OK, ""},
        {"o", NGX_OK, R"({"k":[1,2]})"},
        {"u", NGX_OK, "\xc3\xa9"},
        {"missing", NGX_DECLINED, ""},
    };
    ngx_str_t text = S(doc);
    for (auto &c : cases) {
        ngx_str_t out{};
        // Each result is a separate heap copy ending in NUL, which the loop releases with free; a
        // missing key leaves data null, so that free does nothing.
        EXPECT_EQ(get_json(&text, c.key, &out), c.rc) << c.key;
        EXPECT_EQ(str(out), c.value) << c.key;
        if (out.data) {
            EXPECT_EQ(out.data[out.len], '\0');
        }
        free(out.data);

        ngx_str_t out2{};
        // The length-and-pointer form must agree with get_json on every case.
        EXPECT_EQ(get_json_d(text.len, text.data, c.key, &out2), c.rc) << c.key;
        EXPECT_EQ(str(out2), c.value) << c.key;
        free(out2.data);
    }

    ngx_str_t bad = S("{not json"), out{};
    // Text that is not JSON gives NGX_ERROR, and the output is never set.
    EXPECT_EQ(get_json(&bad, "a", &out), NGX_ERROR);
    EXPECT_EQ(out.data, nullptr);
    ngx_str_t arr = S("[1,2]");
    // A top level that is not an object cannot hold the key, so the answer is NGX_DECLINED rather
    // than an error.
    EXPECT_EQ(get_json(&arr, "a", &out), NGX_DECLINED);

    char *v = nullptr;
    ngx_str_t obj = S(R"({"name":"$HEADERS_VAR:x","value":"1"})");
    // The value comes back as a heap C string owned by the caller; a missing key resets the
    // pointer to null.
    EXPECT_EQ(a_get_var_by_name(&obj, "name", &v), NGX_OK);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "$HEADERS_VAR:x");
    free(v);
    EXPECT_EQ(a_get_var_by_name(&obj, "nope", &v), NGX_DECLINED);
    EXPECT_EQ(v, nullptr);
}

class HostJsonEdit : public HostRegex {
protected:
    // Parses a copy of the text, runs op on the parsed document, then writes the document back
    // into the same buffer, limited to the original length. The returned text is the edited JSON,
    // and rc receives op's result.
    std::string edit(const char *json, const std::function<ngx_int_t(void *)> &op, ngx_int_t *rc)
    {
        std::string buf(json);
        void *doc = nullptr;
        EXPECT_EQ(kwaf_json_parse(buf.size(), (u_char *) buf.data(), &doc), 0);
        *rc = op(doc);
        ngx_str_t text{buf.size(), (u_char *) buf.data()};
        EXPECT_EQ(kwaf_json_to_plain_string(doc, buf.size(), &text), NGX_OK);
        kwaf_json_free(doc);
        return std::string((char *) text.data, text.len);
    }
};

// A bare key nulls every member of exactly that name at any depth, arrays included, so "password2"
// survives. A dotted path nulls only the one member it reaches.
TEST_F(HostJsonEdit, NullifyForms)
{
    const char *doc = R"({"user":{"pass":"secret","name":"bob"},"list":[{"pass":"xxxxx"}],"password2":"yyyyy"})";
    ngx_int_t rc;

    ngx_str_t key = S("pass");
    EXPECT_EQ(edit(doc, [&](void *d) { return kwaf_json_nullify(d, &key); }, &rc),
              R"({"user":{"pass":null,"name":"bob"},"list":[{"pass":null}],"password2":"yyyyy"})");
    EXPECT_EQ(rc, 0);

    ngx_str_t path = S("user.name");
    EXPECT_EQ(edit(doc, [&](void *d) { return kwaf_json_nullify_object_by_path_aex(d, &path); }, &rc),
              R"({"user":{"pass":"secret","name":null},"list":[{"pass":"xxxxx"}],"password2":"yyyyy"})");
    EXPECT_EQ(rc, 0);

    // "$" names the root, and a numeric segment indexes into an array.
    ngx_str_t idx = S("$.list.0.pass");
    EXPECT_EQ(edit(doc, [&](void *d) { return kwaf_json_nullify_object_by_path_aex(d, &idx); }, &rc),
              R"({"user":{"pass":"secret","name":"bob"},"list":[{"pass":null}],"password2":"yyyyy"})");
    EXPECT_EQ(rc, 0);

    ngx_str_t none = S("user.nothing");
    // A path that reaches nothing reports nonzero; the serialized text is not checked.
    edit(doc, [&](void *d) { return kwaf_json_nullify_object_by_path_aex(d, &none); }, &rc);
    EXPECT_NE(rc, 0);

    ngx_regex_compile_t rx = compile("^pass");
    // A key pattern applies at every depth, so "^pass" also reaches "password2".
    EXPECT_EQ(edit(doc, [&](void *d) { return kwaf_json_nullify_object_by_regexp(d, &rx); }, &rc),
              R"({"user":{"pass":null,"name":"bob"},"list":[{"pass":null}],"password2":null})");
    EXPECT_EQ(rc, 0);

    // Only user.name is expected to be nulled here; user.pass and the other members stay as they
    // were.
    ngx_regex_compile_t prx = compile("user.^n");
    EXPECT_EQ(edit(doc, [&](void *d) { return kwaf_json_nullify_object_by_path_aex_regexp(d, &prx); }, &rc),
              R"({"user":{"pass":"secret","name":null},"list":[{"pass":"xxxxx"}],"password2":"yyyyy"})");
    EXPECT_EQ(rc, 0);

    void *d = nullptr;
    // Bad text fails with a nonzero return and leaves the document pointer null, and freeing null
    // is accepted.
    EXPECT_NE(kwaf_json_parse(3, (u_char *) "{x}", &d), 0);
    EXPECT_EQ(d, nullptr);
    kwaf_json_free(nullptr);
}

// After the added member, the serialized JSON exceeds the 7-byte buffer, so the call must fail and
// leave text.len as it was instead of writing past the end.
TEST(HostJson, PlainStringNeverOutgrowsTheBuffer)
{
    std::string buf = R"({"a":1})";
    void *doc = nullptr;
    ASSERT_EQ(kwaf_json_parse(buf.size(), (u_char *) buf.data(), &doc), 0);
    ngx_str_t name = S("a");
    // a longer value than the text had would not fit the caller's buffer
    json_object_set_new(static_cast<json_t *>(doc), "long", json_string("0123456789"));
    ngx_str_t text{buf.size(), (u_char *) buf.data()};
    EXPECT_EQ(kwaf_json_to_plain_string(doc, buf.size(), &text), NGX_ERROR);
    EXPECT_EQ(text.len, buf.size());
    (void) name;
    kwaf_json_free(doc);
}

TEST(HostPath, FullPath)
{
    kwaf_test_init();
    // nginx declares its cycle pointer volatile, so the cast is needed before prefix can be
    // assigned; the saved prefix is put back at the end, because the cycle is shared by every
    // test.
    auto *cycle = const_cast<ngx_cycle_t *>(ngx_cycle);
    ngx_str_t saved = cycle->prefix;
    // A relative path is joined with exactly one slash whether or not the prefix ends in one,
    // while an absolute path is returned unchanged.
    struct { const char *prefix, *rel, *out; } cases[] = {
        {"/usr/local/nginx/", "kwaf/conf/global/db/wl.db", "/usr/local/nginx/kwaf/conf/global/db/wl.db"},
        {"/opt/ngx", "a/b", "/opt/ngx/a/b"},
        {"/opt/ngx/", "/abs/file", "/abs/file"},
    };
    for (auto &c : cases) {
        cycle->prefix = S(c.prefix);
        ngx_str_t rel = S(c.rel), out{};
        // The result is a heap copy ending in NUL, which the caller frees.
        EXPECT_EQ(kwaf_make_full_path(&rel, &out), NGX_OK);
        EXPECT_EQ(str(out), c.out);
        EXPECT_EQ(out.data[out.len], '\0');
        free(out.data);
    }
    ngx_str_t empty = S(""), out{};
    // An empty path is refused outright, and no buffer is allocated.
    EXPECT_EQ(kwaf_make_full_path(&empty, &out), NGX_ERROR);
    EXPECT_EQ(out.data, nullptr);
    cycle->prefix = saved;
}

TEST(HostLog, OneLineWithLevelAndCategoryWords)
{
    kwaf_test_log_clear();
    ngx_str_t id = S("abc123");
    // The first two arguments are the level and category words that appear in the bracket. A null
    // log still reaches the captured log, and %V prints an ngx_str_t.
    kwaf_log_error("error", "signature", nullptr, 0, NGX_LOG_ERR, nullptr, 0,
                   "Kestrova WAF: the request %V blocked%s by rule ID %s in zone %V",
                   &id, "", "50001", &id);
    // The embedded newline becomes a space, so each call adds exactly one line; that is why the
    // count below is 2.
    kwaf_log_error("info", "misc", nullptr, 0, NGX_LOG_INFO, kwaf_test_log_object(), 0,
                   "two\nlines %d", 7);
    std::string log = kwaf_test_log();
    EXPECT_NE(log.find("[error]"), std::string::npos);
    EXPECT_NE(log.find("[kwaf error signature] Kestrova WAF: the request abc123 blocked by rule ID 50001 in zone abc123"),
              std::string::npos) << log;
    EXPECT_NE(log.find("[kwaf info misc] two lines 7"), std::string::npos) << log;
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2);

    // below the log's level nothing is written
    ngx_log_t quiet = *kwaf_test_log_object();
    // A copy of the log object lets the level change without affecting later tests.
    quiet.log_level = NGX_LOG_WARN;
    kwaf_test_log_clear();
    kwaf_log_error("debug", "misc", nullptr, 0, NGX_LOG_DEBUG, &quiet, 0, "hidden");
    EXPECT_EQ(kwaf_test_log(), "");
}

TEST(HostLog, LevelWordsChooseNginxLevels)
{
    // the engine passes nginx level 4 (err) with most lines, "info" ones
    // included: the word decides where a line lands
    struct C { const char *word; ngx_uint_t passed; const char *nginx; bool at_warn; } cases[] = {
        { "error", NGX_LOG_ERR, "[error]", true },
        { "error", NGX_LOG_INFO, "[error]", true },
        { "warn", NGX_LOG_ERR, "[warn]", true },
        { "info", NGX_LOG_ERR, "[info]", false },
        { "debug", NGX_LOG_INFO, "[debug]", false },
        { "other", NGX_LOG_NOTICE, "[notice]", false },   // no word: the level passed
    };
    // The copy at warn level shows whether the mapped level, not the passed one, decides
    // filtering: error and warn lines pass, the rest are dropped.
    ngx_log_t at_warn = *kwaf_test_log_object();
    at_warn.log_level = NGX_LOG_WARN;
    for (const auto &c : cases) {
        kwaf_test_log_clear();
        kwaf_log_error(c.word, "misc", nullptr, 0, c.passed, kwaf_test_log_object(), 0, "line");
        std::string log = kwaf_test_log();
        // The bracket names the nginx level chosen from the word, followed by the kwaf word and
        // category exactly as given.
        std::string want = std::string(c.nginx) + " 0#0: [kwaf " + c.word + " misc] line";
        EXPECT_NE(log.find(want), std::string::npos) << c.word << ": " << log;
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << c.word;

        kwaf_test_log_clear();
        kwaf_log_error(c.word, "misc", nullptr, 0, c.passed, &at_warn, 0, "line");
        EXPECT_EQ(kwaf_test_log().empty(), !c.at_warn) << c.word;
    }
}

class HostRequest : public NgxPoolTest {
protected:
    void SetUp() override
    {
        NgxPoolTest::SetUp();
        // A zeroed request from the test pool, with 64 module context slots. Index 5 puts this
        // module's slot well inside that array, since r->ctx[ctx_index] is where nginx keeps a
        // module's context.
        r = static_cast<ngx_http_request_t *>(ngx_pcalloc(pool, sizeof(ngx_http_request_t)));
        r->pool = pool;
        r->ctx = static_cast<void **>(ngx_pcalloc(pool, sizeof(void *) * 64));
        ngx_http_waf_module.ctx_index = 5;
    }
    ngx_http_request_t *r = nullptr;
};

// A new context: filed, with its tracked pool, and every byte zero but the
// two hit tables (read only below their counts), whatever memory it got.
static void
expect_fresh(ngx_http_request_t *r, kwaf_request_ctx_t *ctx)
{
    // The copy below blanks the fields that are meant to be nonzero (magic, pool, request type)
    // and the two hit tables, whose contents are read only below their counts. Every byte left
    // must then be zero.
    ASSERT_NE(ctx, nullptr);
    EXPECT_EQ(ctx->magic, KWAF_CTX_MAGIC);
    EXPECT_EQ(ctx->request_type, KWAF_REQ_GENERIC);
    EXPECT_EQ(kwaf_get_ctx(r), ctx);
    ASSERT_NE(ctx->pool, nullptr);
    EXPECT_EQ(ctx->pool->pool, r->pool);
    EXPECT_EQ(ctx->score_headers_n, 0u);
    EXPECT_EQ(ctx->scored_hit_count, 0u);
    // the tracked pool holds nothing, whatever an earlier request left
    EXPECT_EQ(ctx->pool->head, nullptr);
    EXPECT_EQ(kwaf_getpoolmax(ctx->pool), 0u);

    // The value-initialized copy is fully overwritten by the memcpy, so only the context's own
    // bytes are inspected.
    auto copy = std::make_unique<kwaf_request_ctx_t>();
    std::memcpy(copy.get(), ctx, sizeof(*copy));
    copy->magic = 0;
    copy->pool = nullptr;
    copy->request_type = 0;
    std::memset(copy->score_headers, 0, sizeof(copy->score_headers));
    std::memset(copy->scored_hits, 0, sizeof(copy->scored_hits));
    const u_char *b = reinterpret_cast<const u_char *>(copy.get());
    EXPECT_EQ(std::count(b, b + sizeof(*copy), 0), (std::ptrdiff_t) sizeof(*copy));
}

TEST_F(HostRequest, CreateRequestCtx)
{
    // leave dirty memory where the allocator may hand the context out
    void *junk = std::malloc(sizeof(kwaf_request_ctx_t));
    ASSERT_NE(junk, nullptr);
    std::memset(junk, 0xa5, sizeof(kwaf_request_ctx_t));
    std::free(junk);

    kwaf_request_ctx_t *ctx = create_request_ctx(r, nullptr);
    expect_fresh(r, ctx);

    // the tracked pool works for the engine; its first blocks come from
    // the context, not from the request's pool
    auto used = [](ngx_pool_t *p) {
        size_t n = 0;
        for (ngx_pool_large_t *l = p->large; l; l = l->next) {
            n += l->alloc != nullptr;
        }
        for (; p; p = p->d.next) {
            n += (size_t) (p->d.last - reinterpret_cast<u_char *>(p));
        }
        return n;
    };
    size_t before = used(r->pool);
    u_char err;
    // Sizes from 1 to 900 bytes each must come back zero-filled with KWAF_MEM_OK.
    for (size_t n : { 32, 1, 900, 300 }) {
        auto *p = static_cast<u_char *>(kwaf_pcalloc(n, &err, &ctx->pool));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(err, KWAF_MEM_OK);
        EXPECT_EQ(std::count(p, p + n, 0), (std::ptrdiff_t) n);
    }
    EXPECT_EQ(used(r->pool), before);
}

// The context of a finished request may be handed to the next one: it
// starts as clean as a new one, and two live requests never share one.
TEST_F(HostRequest, ContextOfAFinishedRequestStartsClean)
{
    std::vector<kwaf_request_ctx_t *> live;
    // Three rounds of 40 requests, each on its own pool. Destroying a round's pools lets their
    // contexts be handed out again in the next round, and within a round no context may appear
    // twice among the live ones.
    for (int round = 0; round < 3; round++) {
        std::vector<ngx_pool_t *> pools;
        for (int i = 0; i < 40; i++) {
            ngx_pool_t *p = ngx_create_pool(4096, pool->log);
            ASSERT_NE(p, nullptr);
            auto *req = static_cast<ngx_http_request_t *>(
                ngx_pcalloc(p, sizeof(ngx_http_request_t)));
            req->pool = p;
            req->ctx = static_cast<void **>(ngx_pcalloc(p, sizeof(void *) * 64));
            kwaf_request_ctx_t *ctx = create_request_ctx(req, nullptr);
            expect_fresh(req, ctx);
            EXPECT_EQ(std::count(live.begin(), live.end(), ctx), 0);
            live.push_back(ctx);
            // everything a request may write, its tracked blocks too
            u_char err;
            for (size_t n : { 16, 500, 3000 }) {
                auto *b = static_cast<u_char *>(kwaf_palloc(n, &err, &ctx->pool));
                ASSERT_NE(b, nullptr);
                std::memset(b, 0x5a, n);
            }
            // Everything after the magic is overwritten, the pool pointer and hit tables included,
            // so a reused context must be cleared regardless of what a request wrote.
            std::memset(reinterpret_cast<u_char *>(ctx) + sizeof(ctx->magic), 0x5a,
                        sizeof(*ctx) - sizeof(ctx->magic));
            pools.push_back(p);
        }
        for (ngx_pool_t *p : pools) {
            ngx_destroy_pool(p);
        }
        live.clear();
    }
    expect_fresh(r, create_request_ctx(r, nullptr));
}

// Cleanups of the request's pool, whether set up before the context or
// after it, still find the context whole when they run.
TEST_F(HostRequest, ContextOutlivesThePoolsCleanups)
{
    struct Seen {
        kwaf_request_ctx_t *ctx = nullptr;
        uint32_t magic = 0;
        int64_t state = 0;
    } before, after;
    // Records what a cleanup sees when it runs; state 7 is the marker set when the context is
    // created.
    auto look = [](void *data) {
        auto *s = static_cast<Seen *>(data);
        s->magic = s->ctx->magic;
        s->state = s->ctx->state;
    };
    ngx_pool_t *p = ngx_create_pool(4096, pool->log);
    ASSERT_NE(p, nullptr);
    auto *req = static_cast<ngx_http_request_t *>(ngx_pcalloc(p, sizeof(ngx_http_request_t)));
    req->pool = p;
    req->ctx = static_cast<void **>(ngx_pcalloc(p, sizeof(void *) * 64));
    // One cleanup is registered before the context exists and one after it. nginx runs pool
    // cleanups newest first, so they bracket whatever cleanup the context itself may add.
    for (Seen *s : { &before, &after }) {
        if (s == &after) {
            kwaf_request_ctx_t *ctx = create_request_ctx(req, nullptr);
            ASSERT_NE(ctx, nullptr);
            ctx->state = 7;
            before.ctx = after.ctx = ctx;
        }
        ngx_pool_cleanup_t *cln = ngx_pool_cleanup_add(p, 0);
        ASSERT_NE(cln, nullptr);
        cln->handler = look;
        cln->data = s;
    }
    ngx_destroy_pool(p);
    for (const Seen *s : { &before, &after }) {
        EXPECT_EQ(s->magic, (uint32_t) KWAF_CTX_MAGIC);
        EXPECT_EQ(s->state, 7);
    }
}

// The bot-check marks are the values of the first headers of their names,
// ASCII case ignored; a name that only begins like one is not it.
TEST_F(HostRequest, BotgateMarksAreTheFirstHeadersOfTheirNames)
{
    using Headers = std::vector<std::pair<std::string, std::string>>;
    struct C {
        Headers headers;
        const char *id, *data;      // nullptr: no such header
    } cases[] = {
        { {}, nullptr, nullptr },
        { { { "Host", "a" }, { "X-Kwaf-Botgate-Id", "i1" } }, "i1", nullptr },
        { { { "x-kwaf-botgate-data", "d1" }, { "X-KWAF-BOTGATE-ID", "i1" } }, "i1", "d1" },
        { { { "X-Kwaf-Botgate-Id", "i1" }, { "X-Kwaf-Botgate-Id", "i2" },
            { "X-Kwaf-Botgate-Data", "d1" }, { "X-Kwaf-Botgate-Data", "d2" } }, "i1", "d1" },
        { { { "X-Kwaf-Botgate-Idx", "no" }, { "X-Kwaf-Botgate-Dat", "no" },
            { "X-Kwaf-Botgate-Id", "" }, { "X-Kwaf-Botgate-Id", "i2" } }, "", nullptr },
    };
    for (const C &c : cases) {
        // Two elements per list part, so the four-header cases span two parts and the search must
        // follow the part chain.
        ASSERT_EQ(ngx_list_init(&r->headers_in.headers, pool, 2, sizeof(ngx_table_elt_t)),
                  NGX_OK);
        for (const auto &kv : c.headers) {
            auto *h = static_cast<ngx_table_elt_t *>(ngx_list_push(&r->headers_in.headers));
            ngx_memzero(h, sizeof(*h));
            // The views point into the strings held by cases, which live for the whole loop.
            h->key = S(kv.first.c_str());
            h->value = S(kv.second.c_str());
        }
        // The context is zeroed, so an absent mark keeps a null pointer and zero length.
        kwaf_request_ctx_t ctx;
        ngx_memzero(&ctx, sizeof(ctx));
        kwaf_host_botgate_marks(nullptr, &ctx, r);
        // An absent header must leave both length and pointer zero. A present header with an empty
        // value, as in the last case, gives a non-null pointer with length 0, and so wins over a
        // later "i2".
        for (auto [got, want] : { std::pair{ ctx.botgate_hdr, c.id },
                                  std::pair{ ctx.botgate_data, c.data } }) {
            if (want == nullptr) {
                EXPECT_EQ(got.len, 0u);
                EXPECT_EQ(got.data, nullptr);
            } else {
                ASSERT_NE(got.data, nullptr);
                EXPECT_EQ(std::string((const char *) got.data, got.len), want);
            }
        }
    }
}

TEST_F(HostRequest, ClearLargeRctxReleasesAndForgets)
{
    kwaf_request_ctx_t *ctx = create_request_ctx(r, nullptr);
    ASSERT_NE(ctx, nullptr);
    // With no body held, nothing is released, and a null context is accepted.
    EXPECT_EQ(ngx_http_clear_large_rctx(ctx), 0);     // nothing to release
    EXPECT_EQ(kwaf_getpoolfreed(ctx->pool), 0u);
    EXPECT_EQ(ngx_http_clear_large_rctx(nullptr), 0);

    u_char err;
    ctx->body.data = static_cast<u_char *>(kwaf_pcalloc(100, &err, &ctx->pool));
    ctx->body.len = 100;
    ctx->zeq_body.data = static_cast<u_char *>(kwaf_pcalloc(50, &err, &ctx->pool));
    ctx->zeq_body.len = 50;
    u_char *old_body = ctx->body.data;

    EXPECT_EQ(ngx_http_clear_large_rctx(ctx), 0);
    // 150 is the 100-byte body plus the 50-byte zeq body, both released from the tracked pool.
    EXPECT_EQ(kwaf_getpoolfreed(ctx->pool), 150u);
    EXPECT_EQ(ctx->body.data, nullptr);
    EXPECT_EQ(ctx->body.len, 0u);
    EXPECT_EQ(ctx->zeq_body.data, nullptr);
    // a second call releases nothing twice
    EXPECT_EQ(ngx_http_clear_large_rctx(ctx), 0);
    EXPECT_EQ(kwaf_getpoolfreed(ctx->pool), 150u);
    kwaf_pfree(old_body, &err, ctx->pool);
    // NOT_FOUND shows that the old body block really left the tracked pool.
    EXPECT_EQ(err, KWAF_MEM_NOT_FOUND);
}

TEST_F(HostRequest, SendersAnswerAtOnce)
{
    kwaf_request_ctx_t *ctx = create_request_ctx(r, nullptr);
    // Pending is set beforehand so the test can see the send clear it.
    ctx->geo_pending = 1;
    EXPECT_EQ(ngx_zeq_send_geoip_request(nullptr, r), NGX_OK);
    ASSERT_NE(ctx->geo_req, nullptr);
    EXPECT_EQ(ctx->geo_req->state, 1);
    EXPECT_EQ(ctx->geo_pending, 0);

    ngx_str_t ua = S("curl"), data = S("d"), hdr = S("h");
    // The second call passes null strings, which must be accepted; tries counts both calls.
    EXPECT_EQ(ngx_zeq_send_botgate_request(nullptr, r, &ua, &data, &hdr), NGX_OK);
    EXPECT_EQ(ngx_zeq_send_botgate_request(nullptr, r, nullptr, nullptr, nullptr), NGX_OK);
    ASSERT_NE(ctx->botgate_req, nullptr);
    EXPECT_EQ(ctx->botgate_req->tries, 2);
    EXPECT_EQ(ctx->botgate_passed, 1);
    EXPECT_EQ(ctx->botgate_pending, 0);
}

TEST(HostShm, BanStoreOnRealSlab)
{
    kwaf_test_init();
    ngx_shm_zone_t zone;
    ngx_memzero(&zone, sizeof(zone));
    // The zone is set up by hand as nginx does for a shared zone: a 256 KiB mapping with the slab
    // pool header at its start. min_shift 3 makes the smallest chunk 8 bytes.
    zone.shm.size = 256 * 1024;
    zone.shm.log = kwaf_test_log_object();
    ASSERT_EQ(ngx_shm_alloc(&zone.shm), NGX_OK);
    auto *sp = reinterpret_cast<ngx_slab_pool_t *>(zone.shm.addr);
    sp->end = zone.shm.addr + zone.shm.size;
    sp->min_shift = 3;
    sp->addr = zone.shm.addr;
    ASSERT_EQ(ngx_shmtx_create(&sp->mutex, &sp->lock, NULL), NGX_OK);
    ngx_slab_init(sp);

    // Zone init overwrites the global store descriptor, so it is saved here and restored at the
    // end.
    kwaf_shm_var_t saved = shm_var;
    ASSERT_EQ(kwaf_host_shm_init(&zone, nullptr), NGX_OK);
    ASSERT_NE(shm_var.data, nullptr);

    ngx_str_t a = S("10.0.0.1"), b = S("2001:db8::1"), c = S("10.0.0.10");
    EXPECT_EQ(kwaf_host_ban_ip(&a, &shm_var), NGX_OK);
    EXPECT_EQ(kwaf_host_ban_ip(&b, &shm_var), NGX_OK);
    EXPECT_EQ(kwaf_host_ban_ip(&a, &shm_var), NGX_OK);      // once only
    EXPECT_EQ(kwaf_host_is_banned(&a, &shm_var), 1);
    EXPECT_EQ(kwaf_host_is_banned(&c, &shm_var), 0);

    EXPECT_EQ(kwaf_delete_banned_ip(&c, &shm_var, nullptr), NGX_DECLINED);
    EXPECT_EQ(kwaf_delete_banned_ip(&a, &shm_var, nullptr), NGX_OK);
    EXPECT_EQ(kwaf_host_is_banned(&a, &shm_var), 0);
    EXPECT_EQ(kwaf_host_is_banned(&b, &shm_var), 1);
    // A second delete of the same address finds nothing.
    EXPECT_EQ(kwaf_delete_banned_ip(&a, &shm_var, nullptr), NGX_DECLINED);

    // many addresses, removed in another order: the tree stays consistent
    std::vector<std::string> many;
    for (int i = 0; i < 300; i++) {
        many.push_back("192.168." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    }
    for (auto &m : many) {
        ngx_str_t s{m.size(), (u_char *) m.data()};
        ASSERT_EQ(kwaf_host_ban_ip(&s, &shm_var), NGX_OK);
    }
    for (size_t i = 0; i < many.size(); i += 2) {
        ngx_str_t s{many[i].size(), (u_char *) many[i].data()};
        ASSERT_EQ(kwaf_delete_banned_ip(&s, &shm_var, nullptr), NGX_OK);
    }
    for (size_t i = 0; i < many.size(); i++) {
        ngx_str_t s{many[i].size(), (u_char *) many[i].data()};
        ASSERT_EQ(kwaf_host_is_banned(&s, &shm_var), i % 2 ? 1 : 0) << many[i];
    }

    ngx_str_t empty = S("");
    // An empty address, or a store descriptor with no data, is an error rather than a miss.
    EXPECT_EQ(kwaf_delete_banned_ip(&empty, &shm_var, nullptr), NGX_ERROR);
    kwaf_shm_var_t none{};
    EXPECT_EQ(kwaf_delete_banned_ip(&a, &none, nullptr), NGX_ERROR);

    ngx_shm_free(&zone.shm);
    shm_var = saved;
}

TEST(HostEngine, DirectivesReachEngineFunctionsByName)
{
    // the test binary exports its symbols as nginx does for loaded modules
    EXPECT_NE(kwaf_host_engine_symbol("ngx_http_request_parse"), nullptr);
    EXPECT_EQ(kwaf_host_engine_symbol("kwaf_no_such_function"), nullptr);
}

} // namespace
