// The BODY step: skipped bodies and the antivirus, file bodies, the
// Content-Length check, verdict gate, exclusions (plain, pattern, JSON),
// dispatch by Content-Type through the driver with its block lines, the
// event and API-firewall copies, header extraction and the type tables.
#include "test_body_fixture.h"
#include "kwaf_erl.h"

#include <random>
#include <string>
#include <vector>

namespace {

using S = std::string;

// the repeated leftmost removal the exclusions are defined by
std::pair<S, int> naive_remove(S text, const S &needle, bool nocase)
{
    // Works on its own copy; the cast to unsigned char keeps tolower defined for bytes above 0x7F,
    // which arrive as negative chars.
    auto lower = [](S v) {
        for (auto &c : v) {
            c = (char) tolower((unsigned char) c);
        }
        return v;
    };
    int n = 0;
    for (;;) {
        // Each pass searches the whole text again from its start, so a removal that joins two
        // pieces into a new occurrence is found on the next pass: "aabb" less "ab" becomes "ab"
        // and then "", which counts 2. Without case, both sides are lowered anew on every pass.
        size_t at = nocase ? lower(text).find(lower(needle)) : text.find(needle);
        // An empty needle would be found at 0 on every pass and loop forever, so it ends at once
        // with the text as given and a count of 0.
        if (needle.empty() || at == S::npos) {
            return { text, n };
        }
        text.erase(at, needle.size());
        // n counts removals, not passes that found nothing.
        n++;
    }
}

// Gives a zeroed ngx_url_t from the pool. The tests assign it to clam_addr in the cases where an
// antivirus address is to be configured.
ngx_url_t *on(ngx_pool_t *pool)
{
    return static_cast<ngx_url_t *>(ngx_pcalloc(pool, sizeof(ngx_url_t)));
}

// n digits of the base64 text of random bytes, as data is
S random_base64(size_t n, unsigned seed)
{
    // A fixed seed makes each call reproducible, so a failing case shows the same data again.
    std::mt19937 rng(seed);
    // out is sized to the full encoded length, 4 * ((n + 2) / 3), so the encoder writes into the
    // string's own buffer. For n = 5000 that is 6668 digits, of which the first 5000 are kept.
    S bytes(n, '\0'), out(ngx_base64_encoded_length(n), '\0');
    for (auto &c : bytes) {
        // Every byte value can occur, so the encoding uses the whole base64 alphabet, '+' and '/'
        // included.
        c = (char) (rng() & 0xFF);
    }
    // dst starts with length 0; ngx_encode_base64 sets it, and the result is read back through
    // out.
    ngx_str_t src = { bytes.size(), (u_char *) &bytes[0] }, dst = { 0, (u_char *) &out[0] };
    ngx_encode_base64(&dst, &src);
    // Padding '=' can only stand in the final group of the encoding, which is longer than n for
    // any n above 0, so the returned text holds only base64 digits.
    return out.substr(0, n);
}

// base64 data of about n digits that begins and ends with a word of data
S data_stretch(size_t n, unsigned seed)
{
    // The same fixed word stands on both sides, so the run begins and ends alike and is n + 34
    // characters long.
    return "Xq3evaL9kPz7Rt2W/" + random_base64(n, seed) + "/Xq3evaL9kPz7Rt2W";
}

// as a browser sends it in a form: '+', '/' and '=' escaped
S browser_escaped(const S &b64)
{
    // Only the three characters a form encoder escapes are changed: "a+b/=" becomes "a%2Bb%2F%3D",
    // and all else is copied as it is.
    S out;
    for (char c : b64) {
        out += c == '+' ? "%2B" : c == '/' ? "%2F" : c == '=' ? "%3D" : S(1, c);
    }
    return out;
}

TEST_F(BodyTest, ContentTypeTables)
{
    // bin is the expected result of check_bin_exclude_content_type and resp that of
    // check_response_exclude_content_type for the same text. A match ignores case and whatever
    // follows the listed entry, such as "; charset=x" or the "ma" of "x-lzma".
    struct C { const char *v; ngx_int_t bin, resp; } cases[] = {
        { "application/x-lz", 1, 1 },
        { "APPLICATION/X-LZ; charset=x", 1, 1 },
        { "application/x-lzma", 1, 1 },                 // a prefix is enough
        { "application/xml", 0, 0 },
        { "image/png", 1, 1 },
        { "Image/", 1, 1 },
        { "image", 0, 0 },
        { "application/vnd.ms-excel", 1, 1 },
        { "application/octet-stream", 1, 0 },
        { "application/x-x509-ca-cert", 1, 0 },
        { "text/css", 0, 1 },
        { "application/javascript", 0, 1 },
        { "text/plain", 0, 0 },
        { "x-conference/x-cooltalk", 1, 1 },
        // about the index's edge: the byte after "application/", entries of
        // twelve bytes and less, texts that end before the edge
        { "application/", 0, 0 },
        { "application/z", 0, 0 },
        { "APPLICATION/ZSTD", 1, 1 },
        { "application/zip", 1, 1 },
        { "application/\xff", 0, 0 },
        { "font/woff2", 1, 1 },
        { "font", 0, 0 },
        { "video/", 1, 1 },
        { "text/jscript", 0, 1 },
        { "", 0, 0 },
    };
    // str() gives an ngx_str_t over the case's text, and the case text is streamed on failure so
    // the failing entry is named.
    for (const auto &c : cases) {
        ngx_str_t v = str(c.v);
        EXPECT_EQ(check_bin_exclude_content_type(v.len, v.data), c.bin) << c.v;
        EXPECT_EQ(check_response_exclude_content_type(v.len, v.data), c.resp) << c.v;
    }
    // A zero length with a null pointer must read nothing and report no match.
    EXPECT_EQ(check_bin_exclude_content_type(0, nullptr), 0);

    // the response check reads the response's Content-Type
    ASSERT_EQ(ngx_list_init(&r.headers_out.headers, pool, 2, sizeof(ngx_table_elt_t)), NGX_OK);
    EXPECT_EQ(check_response_exclude_by_content_type(&r), 0);
    auto *h = static_cast<ngx_table_elt_t *>(ngx_list_push(&r.headers_out.headers));
    ngx_memzero(h, sizeof(*h));
    // The key is in mixed case, yet the entry is still read as the Content-Type, and "text/css" is
    // on the response table.
    h->key = str("content-TYPE");
    h->value = str("text/css");
    EXPECT_EQ(check_response_exclude_by_content_type(&r), 1);
    // Once headers_out.content_type holds "text/html", the result turns to 0 although the listed
    // header still says "text/css", so that field decides over the header list.
    r.headers_out.content_type = str("text/html");
    EXPECT_EQ(check_response_exclude_by_content_type(&r), 0);
}

TEST_F(BodyTest, PlainExclusionRemovesJoinedOccurrencesLikeRepeatedSearch)
{
    // Each case gives the text, the needle, the text left and the count; needles match without
    // case, as "TOKEN=" against "token=" shows.
    struct C { S text, needle, out; ngx_int_t n; } cases[] = {
        { "aabb", "ab", "", 2 },
        { "xABy", "ab", "xy", 1 },
        { "aaa", "aa", "a", 1 },
        { "abcabd", "abd", "abc", 1 },
        { "hello", "", "hello", 0 },
        { "ab", "abc", "ab", 0 },
        { "token=1&token=2", "TOKEN=", "1&2", 2 },
    };
    for (const auto &c : cases) {
        ngx_str_t t = str(c.text), n = str(c.needle);
        // The removal works in place: t.len shrinks and the returned count is the number of pieces
        // cut.
        EXPECT_EQ(exclude_plain_str(&t, &n), c.n) << c.text << "/" << c.needle;
        EXPECT_EQ(s(t), c.out) << c.text << "/" << c.needle;
        // The shortened text must stay NUL-terminated right after its new length.
        EXPECT_EQ(t.data[t.len], '\0');
    }
    // against the definition on many small texts
    std::mt19937 rng(7);
    // The needles overlap themselves ("aba", "abab") or differ only in case ("bA"), which are the
    // cases where a single left-to-right sweep and repeated search could disagree.
    const S needles[] = { "ab", "aab", "aba", "abab", "bA", "a" };
    for (int i = 0; i < 3000; i++) {
        S text;
        // Texts of 0 to 13 characters over a, b, A and B, so joins and mixed case are frequent.
        for (int k = (int) (rng() % 14); k > 0; k--) {
            text += "abAB"[rng() % 4];
        }
        const S &needle = needles[rng() % 6];
        // true asks the definition to ignore case, as exclude_plain_str does.
        auto want = naive_remove(text, needle, true);
        ngx_str_t t = str(text), n = str(needle);
        // ASSERT stops at the first mismatch, so a fault shows one small text instead of thousands
        // of lines.
        ASSERT_EQ(exclude_plain_str(&t, &n), want.second) << text << "/" << needle;
        ASSERT_EQ(s(t), want.first) << text << "/" << needle;
    }
}

TEST_F(BodyTest, PatternExclusion)
{
    // "^a" on "aaab" removes three times because the anchor applies to the text as it stands after
    // each cut. A pattern that can match the empty string, as "x*" does, stops at once with no
    // removal.
    struct C { S text, pattern, out; ngx_int_t n; } cases[] = {
        { "aabb", "ab", "", 2 },
        { "xaaab-ab-y", "a+b", "x--y", 2 },
        { "aaab", "^a", "b", 3 },
        { "ba", "^a", "ba", 0 },
        { "card=4111111111111111;x", "[0-9]{16}", "card=;x", 1 },
        { "abc", "x*", "abc", 0 },              // matches the empty string: stops
        { "abc", "", "abc", 0 },
    };
    for (const auto &c : cases) {
        ngx_str_t t = str(c.text);
        // regex() compiles the pattern for the call; the count and the text left are checked as
        // for plain removal.
        EXPECT_EQ(exclude_plain_rx(&t, regex(c.pattern)), c.n) << c.text << "/" << c.pattern;
        EXPECT_EQ(s(t), c.out) << c.text << "/" << c.pattern;
    }
    // a literal pattern removes what the plain removal removes
    std::mt19937 rng(11);
    // The needles hold no pattern syntax and the texts only lower case letters, so a literal
    // pattern must cut exactly what the case-sensitive definition cuts.
    const S needles[] = { "ab", "aab", "aba", "b" };
    for (int i = 0; i < 2000; i++) {
        S text;
        for (int k = (int) (rng() % 12); k > 0; k--) {
            text += "ab"[rng() % 2];
        }
        const S &needle = needles[rng() % 4];
        // false: the pattern removal is compared with the case-sensitive definition.
        auto want = naive_remove(text, needle, false);
        ngx_str_t t = str(text);
        ASSERT_EQ(exclude_plain_rx(&t, regex(needle)), want.second) << text << "/" << needle;
        ASSERT_EQ(s(t), want.first) << text << "/" << needle;
    }
}

TEST_F(BodyTest, ExclusionEntriesByKind)
{
    // Plain body-text entries match without case, so "PW" also removes the "pw" of the body.
    exclude(KWAF_EXCL_BODY_TEXT, false, { "secret=", "PW" });
    exclude(KWAF_EXCL_BODY_TEXT, true, { "[0-9]{4}" });
    // Entries of the multipart-name and JSON-value kinds must leave the body text alone, though
    // "a" and "b" occur in it.
    exclude(KWAF_EXCL_MULTIPART_NAME, false, { "a" });     // other kinds: not here
    exclude(KWAF_EXCL_JSON_VALUE, false, { "b" });
    ngx_str_t t = str("a=1&secret=12345&pw=x");
    // Traced: "secret=" goes, then "pw", then the four digits "1234", leaving "a=1&5&=x"; three
    // removals, one per entry that matched.
    EXPECT_EQ(exclude_from_body(ctx, &r, &t), 3);
    EXPECT_EQ(s(t), "a=1&5&=x");

    // A text that does not parse as JSON is left as it is, with a count of 0.
    ngx_str_t j = str("not json {");
    EXPECT_EQ(exclude_from_json_body(ctx, &r, &j), 0);
    EXPECT_EQ(s(j), "not json {");
}

TEST_F(BodyTest, JsonExclusionNullifiesValues)
{
    // Matching keys get null and the document is written back without the blanks it had. The count
    // is one per exclusion item that matched: "^pass" nulls two keys yet counts 1.
    struct C { S text; std::vector<S> keys; bool rx; S out; ngx_int_t n; } cases[] = {
        { "{\"user\": \"bob\", \"password\": \"union select\"}", { "password" }, false,
          "{\"user\":\"bob\",\"password\":null}", 1 },
        // the written document is longer than the body: still written
        { "{\"a\":1,\"b\":2}", { "a", "b" }, false, "{\"a\":null,\"b\":null}", 2 },
        { "{\"pass1\":\"x\",\"pass2\":\"y\",\"user\":\"z\"}", { "^pass" }, true,
          "{\"pass1\":null,\"pass2\":null,\"user\":\"z\"}", 1 },
        { "{\"a\":1}", { "zzz" }, false, "{\"a\":1}", 0 },
        { "[1,2", { "a" }, false, "[1,2", 0 },
    };
    for (const auto &c : cases) {
        // Each case starts with fresh() and adds its own JSON exclusion.
        fresh();
        std::initializer_list<S> none{};
        // The exclusion is made empty and its items are pushed by hand, so that each item can get
        // a compiled pattern when rx is set.
        kwaf_exclusion_t *e = exclude(KWAF_EXCL_JSON_VALUE, c.rx, none);
        for (const auto &k : c.keys) {
            auto *it = static_cast<kwaf_exclusion_item_t *>(ngx_array_push(e->items));
            // The item is zeroed first, so any field not set here stays null.
            ngx_memzero(it, sizeof(*it));
            it->text = str(k);
            if (c.rx) {
                it->pattern = regex(k);
            }
        }
        // The body is copied into memory from kwaf_pcalloc, with one byte more for the terminator
        // checked below. In the case of two keys the rewritten document, 19 bytes, is longer than
        // the 13-byte body and must still come back whole.
        ngx_str_t t = { c.text.size(), nullptr };
        u_char err = 0;
        t.data = static_cast<u_char *>(kwaf_pcalloc(t.len + 1, &err, &ctx->pool));
        ngx_memcpy(t.data, c.text.data(), t.len);
        EXPECT_EQ(exclude_from_json_body(ctx, &r, &t), c.n) << c.text;
        EXPECT_EQ(s(t), c.out) << c.text;
        EXPECT_EQ(t.data[t.len], '\0') << c.text;
    }
}

TEST_F(BodyTest, SkippedBodiesAndTheAntivirus)
{
    struct C {
        const char *what;
        // skip_post, skip and av_skip go into the matching context flags; clam says whether an
        // antivirus address is configured.
        int64_t skip_post, skip, av_skip;
        bool clam;
        S body, zeq;
        int64_t clam_send;
    } cases[] = {
        { "POST body exclusion, no antivirus", 1, 0, 0, false, "", "", 0 },
        { "POST body exclusion with ClamAV", 1, 0, 0, true, "a=union select", "", 1 },
        { "ClamAV skipped for this URL", 1, 0, 1, true, "", "", 0 },
        { "body exclusion list", 0, 1, 0, false, "", "", 0 },
    };
    for (const auto &c : cases) {
        fresh();
        body_rules();
        set_body("a=union select");
        ctx->body_skip_post = c.skip_post;
        ctx->body_skip = c.skip;
        ctx->av_skip = c.av_skip;
        // With ct_missing set, the body has no Content-Type to dispatch on.
        ctx->ct_missing = 1;
        if (c.clam) {
            mcf->clam_addr = on(pool);
        }
        // A hit list is made so that the expectation of no hits can be checked; a skipped body
        // must add none.
        ctx->hit_list = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
        EXPECT_EQ(body_parse(mcf, ctx, &r), 0) << c.what;
        EXPECT_EQ(s(ctx->body), c.body) << c.what;
        EXPECT_EQ(s(ctx->zeq_body), c.zeq) << c.what;
        EXPECT_EQ(ctx->hit_list->nelts, 0u) << c.what;
        EXPECT_EQ(ctx->state, 0) << c.what;
        // Only the case with an antivirus and no per-URL skip sends the body, with the raw body as
        // clam_part and as the body text.
        EXPECT_EQ(ctx->clam_send, c.clam_send) << c.what;
        // clam_part is compared with the body only when it is sent, and must be empty otherwise.
        EXPECT_EQ(ctx->clam_part.len ? s(ctx->clam_part) : S(), c.clam_send ? c.body : S())
            << c.what;
    }
}

TEST_F(BodyTest, SizeChecksAndVerdictGate)
{
    // Content-Length disagrees with the bytes
    set_body("123456789");
    // Content-Length says 10 while the body holds 9 bytes; with cl_check on, the step blocks with
    // BODY_ERROR and leaves the body text empty.
    r.headers_in.content_length_n = 10;
    mcf->cl_check = 1;
    EXPECT_EQ(body_parse(mcf, ctx, &r), 0);
    EXPECT_EQ(ctx->state, KWAF_STATE_BODY_ERROR);
    EXPECT_EQ(s(ctx->reason),
              "The size from \"Content-Length\" (10) is not equal to real body size (9)");
    EXPECT_EQ(s(ctx->body), "");
    EXPECT_EQ(lines(kwaf_test_log()),
              std::vector<S>{ "Kestrova WAF: the request req-1 has been blocked (value in "
                              "Content-Length 10 header not equal body size 9)" });

    // a body in a temporary file
    fresh();
    set_body("a=1");
    // The size in the texts below, 5000000, comes from Content-Length; only the presence of a
    // temp_file marks the body as held in a file.
    r.headers_in.content_length_n = 5000000;
    r.request_body->temp_file =
        static_cast<ngx_temp_file_t *>(ngx_pcalloc(pool, sizeof(ngx_temp_file_t)));
    // With block_file_body set, the body text becomes a message with the size, and no notice of a
    // body larger than the window is logged.
    mcf->block_file_body = 1;
    EXPECT_EQ(body_parse(mcf, ctx, &r), 0);
    EXPECT_EQ(ctx->state, KWAF_STATE_ANALYZER_FAIL);
    EXPECT_EQ(s(ctx->body), "Body is too large (5000000 bytes)");
    EXPECT_EQ(s(ctx->zeq_body), "Body is too large");
    EXPECT_NE(s(ctx->reason).find("\"client_body_buffer_size\""), S::npos);
    EXPECT_EQ(lines(kwaf_test_log(), "Kestrova WAF: the request req-1 carries"),
              std::vector<S>{});
    // without the switch the part in memory is inspected
    fresh();
    body_rules();
    set_body("a=union select");
    r.headers_in.content_length_n = 5000000;
    r.request_body->temp_file =
        static_cast<ngx_temp_file_t *>(ngx_pcalloc(pool, sizeof(ngx_temp_file_t)));
    ctx->hit_list = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
    EXPECT_EQ(body_parse(mcf, ctx, &r), 0);
    EXPECT_EQ(ids(ctx->hit_list), (std::vector<std::pair<int64_t, S>>{ { 50010, "" } }));

    // no body
    fresh();
    // With no request body set, the step returns -1 and leaves both texts empty.
    EXPECT_EQ(body_parse(mcf, ctx, &r), -1);
    EXPECT_EQ(s(ctx->body), "");
    EXPECT_EQ(s(ctx->zeq_body), "");

    // a decided verdict: copied, not inspected, unless every rule is reported
    for (int64_t all : { 0, 1 }) {
        fresh();
        body_rules();
        set_body("a=union select");
        ctx->state = KWAF_STATE_RULE;
        mcf->log_all_rules = all;
        ctx->hit_list = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
        EXPECT_EQ(body_parse(mcf, ctx, &r), all ? 0 : NGX_DECLINED) << all;
        // In both branches the body text holds the raw body.
        EXPECT_EQ(s(ctx->body), all ? "a=union select" : "a=union select") << all;
        EXPECT_EQ(ctx->hit_list->nelts, all ? 1u : 0u) << all;
    }
}

TEST_F(BodyTest, FileBodyLargerThanTheWindowIsSaidOnce)
{
    // The fixed start of the notice; each case checks only what follows it.
    const S line = "[kwaf info signature] Kestrova WAF: the request req-1 carries a body of ";
    struct C {
        const char *what;
        bool file;
        off_t size;
        // in_file_only goes to client_body_in_file_only, and skip to body_skip.
        ngx_flag_t in_file_only;
        int64_t skip;
        S said;  // what follows `line`; empty: no such line
    } cases[] = {
        { "past client_body_buffer_size", true, 5000000, 0, 0,
          "5000000 bytes, larger than the inspection window of 16384 bytes" },
        { "client_body_in_file_only on", true, 10, 1, 0,
          "10 bytes, larger than the inspection window of 0 bytes" },
        { "in memory", false, 0, 0, 0, "" },
        { "not inspected anyway", true, 5000000, 0, 1, "" },
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fresh();
        body_rules();
        set_body("a=union select");
        ctx->body_skip = c.skip;
        clcf.client_body_in_file_only = c.in_file_only;
        if (c.file) {
            auto *tf = static_cast<ngx_temp_file_t *>(ngx_pcalloc(pool, sizeof(ngx_temp_file_t)));
            // The notice's size comes from the temp file's offset: 5000000 in the first case and
            // 10 in the second.
            tf->file.offset = c.size;
            r.request_body->temp_file = tf;
        }
        ctx->hit_list = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
        EXPECT_EQ(body_parse(mcf, ctx, &r), 0);
        S log = kwaf_test_log();
        size_t at = log.find(line);
        // Neither a body held in memory nor a body that is skipped anyway may log the notice.
        if (c.said.empty()) {
            EXPECT_EQ(at, S::npos) << log;
            continue;
        }
        ASSERT_NE(at, S::npos) << log;
        // Only the text after the fixed start is compared: the size, and a window of 16384 bytes,
        // or of 0 when the body is kept in a file only.
        EXPECT_EQ(log.substr(at + line.size(), c.said.size()), c.said);
        // A second search starting past the first hit finds nothing, so the notice is logged once.
        EXPECT_EQ(log.find(line, at + 1), S::npos) << log;
        // the step goes on with what nginx held in memory: no file block
        EXPECT_EQ(ctx->state, KWAF_STATE_RULE);
        EXPECT_EQ(ids(ctx->hit_list), (std::vector<std::pair<int64_t, S>>{ { 50010, "" } }));
    }
}

TEST_F(BodyTest, ThroughTheDriver)
{
    const S CT = "multipart/form-data; boundary=B";
    // Builds one part with its disposition; a case appends "--B--" to close the body.
    auto mp = [](const S &disp, const S &value) {
        return "--B\r\nContent-Disposition: form-data; " + disp + "\r\n\r\n" + value + "\r\n";
    };
    struct C {
        const char *what;
        S ct, body;
        ngx_int_t rc;
        std::vector<S> lines;
    } cases[] = {
        { "clean form", "application/x-www-form-urlencoded", "a=hello&b=world", NGX_DECLINED,
          {} },
        { "form rule, percent-decoded", "application/x-www-form-urlencoded",
          "a=1%2520union%20select", NGX_HTTP_FORBIDDEN,
          { "Kestrova WAF: the request  blocked by rule ID 50010 in zone BODY" } },
        { "no Content-Type", "", "<script>", NGX_HTTP_FORBIDDEN,
          { "Kestrova WAF: the request  blocked by rule ID 50011 in zone BODY" } },
        { "whitelisted rule", "text/plain", "drop table", NGX_DECLINED, {} },
        { "JSON rule", "application/json", "{\"q\":\"union select\"}", NGX_HTTP_FORBIDDEN,
          { "Kestrova WAF: the request  blocked by rule ID 50010 in zone BODY" } },
        { "clean JSON", "application/json", "{\"q\":\"hello\"}", NGX_DECLINED, {} },
        { "multipart field", CT, mp("name=\"q\"", "union select") + "--B--", NGX_HTTP_FORBIDDEN,
          { "Kestrova WAF: the request  blocked by rule ID 50010 in zone BODY" } },
        { "multipart file content", CT,
          mp("name=\"f\"; filename=\"a.txt\"", "union select") + "--B--", NGX_DECLINED, {} },
        { "clean multipart", CT, mp("name=\"q\"", "hi") + "--B--", NGX_DECLINED, {} },
        { "broken multipart", CT, "junk", NGX_HTTP_FORBIDDEN, {} },
    };
    for (const auto &c : cases) {
        fresh();
        body_rules();
        if (!c.ct.empty()) {
            content_type(c.ct);
        }
        set_body(c.body);
        // The log is cleared after setup, so only this run's lines are compared.
        kwaf_test_log_clear();
        EXPECT_EQ(run(), c.rc) << c.what << "\n" << kwaf_test_log();
        EXPECT_EQ(lines(kwaf_test_log(), "Kestrova WAF: the request  "), c.lines)
            << c.what << "\n" << kwaf_test_log();
    }
}

// The body's text is decoded and cleaned only where something reads it:
// BODY rules, or a decoded hit found before (the re-inspection passes then
// run over it). What the analyzers and the event get stays the same.
TEST_F(BodyTest, BodyTextDecodedOnlyWhereRead)
{
    // %41%42 decodes to "AB" and the control byte %01 is dropped, giving "a=AB&b=cd" where the
    // text is decoded.
    const S raw = "a=%41%42&b=c%01d";
    struct C {
        const char *what;
        bool rules;
        int64_t b64_found, u16_found;
        S body;
    } cases[] = {
        { "no BODY rules", false, 0, 0, raw },
        { "BODY rules", true, 0, 0, "a=AB&b=cd" },
        { "a base64 hit found before", false, 1, 0, "a=AB&b=cd" },
        { "a UTF-16 hit found before", false, 0, 1, "a=AB&b=cd" },
    };
    for (const auto &c : cases) {
        fresh();
        if (c.rules) {
            body_rules();
        }
        content_type("application/x-www-form-urlencoded");
        set_body(raw);
        // A base64 or UTF-16 hit already found forces the decoding even with no BODY rules.
        ctx->b64_hits_found = c.b64_found;
        ctx->u16_hits_found = c.u16_found;
        EXPECT_EQ(body_parse(mcf, ctx, &r), 0) << c.what;
        EXPECT_EQ(s(ctx->body), c.body) << c.what;
        // The analyzer's copy, zeq_body, stays the raw body in every case.
        EXPECT_EQ(s(ctx->zeq_body), raw) << c.what;
        EXPECT_EQ(ctx->state, 0) << c.what;
    }
}

// The analyzer's copy of the raw body is the event's copy where both hold
// the same bytes and neither changes; else it is a copy of its own with
// what it held before. Releasing the large texts keeps the event's.
TEST_F(BodyTest, AnalyzerCopySharesTheEventCopy)
{
    // The form and JSON bodies both hold escapes, so decoding would change them if anything wrote
    // into the shared copy.
    const S form = "a=%41%42&b=c%01d", json = "{\"a\": \"x\\u0041\"}";
    const S mp = "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nok\r\n--B--";
    struct C {
        const char *what;
        S ct, body;
        bool extract, excl, other_event;
        bool shared;
        S zeq;
    } cases[] = {
        { "form", "application/x-www-form-urlencoded", form, true, false, false, true, form },
        { "JSON", "application/json", json, true, false, false, true, json },
        { "no event copy yet", "application/json", json, false, false, false, false, json },
        { "an event copy of other bytes", "text/plain", form, true, false, true, false, form },
        { "exclusions", "application/x-www-form-urlencoded", form, true, true, false, false,
          "a=%41%42&b=" },
        { "multipart", "multipart/form-data; boundary=B", mp, true, false, false, false, mp },
    };
    for (const auto &c : cases) {
        fresh();
        body_rules();
        content_type(c.ct);
        set_body(c.body);
        if (c.excl) {
            // Removing "c%01d" changes the analyzer's copy, so it can no longer share the event's
            // bytes.
            exclude(KWAF_EXCL_BODY_TEXT, false, { "c%01d" });
        }
        if (c.extract) {
            // extract_api_body makes the event copy before the step, as the cases with extract set
            // need.
            ASSERT_EQ(extract_api_body(mcf, ctx, &r), 0) << c.what;
        }
        if (c.other_event) {
            // the same length, other bytes
            ctx->event_body = str(S(c.body.size(), 'z'));
        }
        // The event copy is saved before the step, so it can be compared after the large texts are
        // released.
        const S event = c.extract ? s(ctx->event_body) : "";
        EXPECT_EQ(body_parse(mcf, ctx, &r), 0) << c.what;
        EXPECT_EQ(s(ctx->zeq_body), c.zeq) << c.what;
        // Sharing is judged by the data pointer; the multipart case and the cases with other or
        // missing event bytes own a copy.
        EXPECT_EQ(ctx->zeq_body.data == ctx->event_body.data, c.shared) << c.what;
        // Releasing the large texts nulls the analyzer's copy even when it was shared, yet leaves
        // the event's copy as it was.
        EXPECT_EQ(ngx_http_clear_large_rctx(ctx), 0) << c.what;
        EXPECT_EQ(ctx->zeq_body.data, nullptr) << c.what;
        if (c.extract) {
            EXPECT_EQ(s(ctx->event_body), event) << c.what;
        }
    }
}

// A body whose text is the event's copy (clean JSON, a form whose
// decoding writes a text of its own) decides as one with a copy of its
// own (an empty exclusion list keeps the event's copy out): verdict, hits,
// texts, events and log lines alike, and the analyzer's copy as it came.
TEST_F(BodyTest, BodyTextOnTheEventCopyDecidesAlike)
{
    const S form = "application/x-www-form-urlencoded", json = "application/json";
    const S big = "{\"k\": \"" + S(5000, 'a') + " union select\"}";
    struct C {
        S ct, body;
        // true for the cases where the body text stays on the event's copy; the control byte, the
        // zero-width bytes and the 5000-byte value each make a text of its own.
        bool shared;      // the body's text stays the event's copy
    } cases[] = {
        { form, "a=%41%42&b=c+d", false },
        { form, "q=1%20union%20select%202", false },
        { form, "a=%01%0a%00x&u=union%09select", false },
        { form, "q=union%2520select&x=%e2%80%8b", false },
        { json, "{\"a\": \"b\"}", true },
        { json, "{\"q\": \"union select\"}", true },
        { json, "{\"q\": \"union\x01 select\"}", false },
        { json, "{\"q\": \"\\u003cscript\"}", true },
        { json, big, false },
        { "text/plain", "union\xe2\x80\x8b select", false },
        { "text/plain", "x <script", true },
    };
    struct Outcome {
        ngx_int_t rc;
        int64_t state;
        S body, zeq, event, log;
        std::vector<std::pair<int64_t, S>> hits;
        bool shared;
    };
    // Runs one case through the whole driver; with plain set, the empty exclusion array keeps the
    // body text off the event copy, so the two runs compare a shared text with an owned one.
    auto decide = [&](const C &c, bool plain) {
        fresh();
        body_rules();
        content_type(c.ct);
        set_body(c.body);
        if (plain) {
            ctx->exclusions = ngx_array_create(pool, 1, sizeof(kwaf_exclusion_t *));
        }
        kwaf_test_log_clear();
        Outcome o;
        o.rc = run();
        o.state = ctx->state;
        o.body = s(ctx->body);
        o.zeq = s(ctx->zeq_body);
        o.event = s(ctx->event_body);
        o.log = kwaf_test_log();
        o.hits = ids(ctx->hit_list);
        // Shared only when the body text has data and that data is the event copy's very pointer.
        o.shared = ctx->body.data != nullptr && ctx->body.data == ctx->event_body.data;
        return o;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.body.substr(0, 60));
        // a is the run as the case comes, b the same run with the empty exclusion list.
        Outcome a = decide(c, false), b = decide(c, true);
        EXPECT_EQ(a.shared, c.shared);
        EXPECT_FALSE(b.shared);
        EXPECT_EQ(a.rc, b.rc);
        EXPECT_EQ(a.state, b.state);
        EXPECT_EQ(a.body, b.body);
        // In both runs the analyzer's copy holds the body as sent, whatever the body text became.
        EXPECT_EQ(a.zeq, c.body);
        EXPECT_EQ(b.zeq, c.body);
        // (the event's writer cleans its copy of a blocked request)
        EXPECT_EQ(a.event, b.event);
        EXPECT_EQ(a.hits, b.hits);
        EXPECT_EQ(a.log, b.log);
    }
}

TEST_F(BodyTest, ExcludedMultipartFieldLeavesEveryCopy)
{
    content_type("multipart/form-data; boundary=B");
    // The field named "pw" is excluded: its value must leave the analyzer's and the event's
    // copies, and its "union select" gives no hit.
    exclude(KWAF_EXCL_MULTIPART_NAME, false, { "pw" });
    body_rules();
    S text = "--B\r\nContent-Disposition: form-data; name=\"pw\"\r\n\r\nunion select\r\n"
             "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nok\r\n--B--";
    set_body(text);
    EXPECT_EQ(run(), NGX_DECLINED) << kwaf_test_log();
    // The same body with the value of "pw" cut, and its part kept.
    S cut = "--B\r\nContent-Disposition: form-data; name=\"pw\"\r\n\r\n\r\n"
            "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nok\r\n--B--";
    EXPECT_EQ(s(ctx->zeq_body), cut);
    EXPECT_EQ(s(ctx->event_body), cut);
    // The cut made for the exclusion leaves no cut list behind.
    EXPECT_EQ(ctx->cut_list, nullptr);
    EXPECT_EQ(ctx->hit_list->nelts, 0u);
}

TEST_F(BodyTest, StrictMultipartEndsTheStep)
{
    // with RFC checks off a broken body is flagged but not judged; strict
    // parsing then ends the step, otherwise the whole text is matched
    for (int64_t strict : { 0, 1 }) {
        fresh();
        body_rules();
        content_type("multipart/form-data; boundary=B");
        set_body("junk union select");
        // rfc_off makes a broken body set rfc_violation instead of refusing it.
        ctx->rfc_off = 1;
        mcf->multipart_strict = strict;
        ctx->hit_list = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
        EXPECT_EQ(body_parse(mcf, ctx, &r), 0) << strict;
        EXPECT_EQ(ctx->rfc_violation, 1) << strict;
        // Strict parsing ends the step without judging, so no hit; otherwise the whole text is
        // matched and the rule hits.
        EXPECT_EQ(ctx->state, strict ? 0 : KWAF_STATE_RULE) << strict;
        EXPECT_EQ(ctx->hit_list->nelts, strict ? 0u : 1u) << strict;
        // Neither way is logged as an error.
        EXPECT_EQ(lines(kwaf_test_log(), "Kestrova WAF: an error occurred"),
                  std::vector<S>{}) << strict;
    }
}

TEST_F(BodyTest, EventAndFirewallCopies)
{
    // 70 MiB and 5 bytes: the notice shows the size in whole MB, 73400325 / 1048576 = 70, and
    // body_removed_mb holds the same 70.
    const S big(70 * 1048576 + 5, 'x');
    struct C {
        const char *what;
        S ct, body;
        int64_t af_on, skip;
        // event, erl and af are the expected event, extended-rule and firewall copies; "<null>" is
        // what the expectations use for an unset copy.
        S event, erl, af;
        int64_t removed, mb;
    } cases[] = {
        { "small body", "text/plain", "a=1", 0, 0, "a=1", "a=1", "<null>", 0, 0 },
        { "firewall copy", "text/plain", "a=1", 1, 0, "a=1", "a=1", "a=1", 0, 0 },
        { "files leave the event copy", "multipart/form-data; boundary=B",
          "--B\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\nBIN\r\n--B--", 0, 0,
          "--B\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\n\r\n--B--",
          "--B\r\nContent-Disposition: form-data; name=f; filename=x\r\n\r\nBIN\r\n--B--",
          "<null>", 0, 0 },
        { "excluded body, firewall on", "text/plain", "a=1", 1, 1, "", "", "a=1", 0, 0 },
        { "excluded body", "text/plain", "a=1", 0, 1, "", "", "<null>", 0, 0 },
        { "70 MiB body", "text/plain", big, 0, 0,
          "Request body removed because too large (70 MB)",
          "Request body removed because too large (70 MB)", "<null>", 1, 70 },
    };
    // without extended rules nothing reads a body copy of theirs: the
    // event takes the one copy
    for (bool erl : { true, false }) {
    for (const auto &c : cases) {
        SCOPED_TRACE(erl ? "extended rules" : "no extended rules");
        fresh();
        if (erl) {
            // One zeroed extended rule is enough to make the step keep a copy for such rules.
            mcf->erl_rules = ngx_array_create(pool, 1, sizeof(kwaf_perma_rule_t));
            ngx_memzero(ngx_array_push(mcf->erl_rules), sizeof(kwaf_perma_rule_t));
        }
        content_type(c.ct);
        set_body(c.body);
        ctx->af_on = c.af_on;
        // body_skip empties the event and extended-rule copies, but with af_on the firewall copy
        // still gets the body.
        ctx->body_skip = c.skip;
        EXPECT_EQ(extract_api_body(mcf, ctx, &r), 0) << c.what;
        EXPECT_EQ(s(ctx->event_body), c.event) << c.what;
        // Without extended rules that copy stays empty, save for a removed body, whose notice is
        // written there as well.
        EXPECT_EQ(s(ctx->erl_body), erl || c.removed ? c.erl : "") << c.what;
        if (erl && ctx->erl_body.len) {
            // With extended rules the copy has memory of its own, apart from the event copy.
            EXPECT_NE(ctx->erl_body.data, ctx->event_body.data) << c.what;
        }
        EXPECT_EQ(s(ctx->af_body), c.af) << c.what;
        EXPECT_EQ(ctx->body_removed, c.removed) << c.what;
        EXPECT_EQ(ctx->body_removed_mb, c.mb) << c.what;
    }
    }
}

TEST_F(BodyTest, HeaderExtraction)
{
    // %2527 is decoded twice, first to %27 and then to "'", giving "s='x"; cookie_raw keeps the
    // text as sent.
    header("Cookie", "s=%2527x");
    header("User-Agent", "curl%2F8");
    header("Referer", "http://a/");
    // Two Content-Type headers: image/png sets ct_binary and text/plain sets ct_text, so both
    // flags are 1.
    header("Content-Type", "image/png");
    header("content-type", "text/plain");
    header("X-A", "12");
    extract_api_headers(ctx, &r);
    EXPECT_EQ(s(ctx->cookie), "s='x");
    EXPECT_EQ(s(ctx->cookie_raw), "s=%2527x");
    EXPECT_EQ(s(ctx->ua), "curl/8");
    EXPECT_EQ(s(ctx->referer), "http://a/");
    EXPECT_EQ(ctx->ct_binary, 1);
    EXPECT_EQ(ctx->ct_text, 1);
    // names + values + 2 of the two Content-Types and X-A
    EXPECT_EQ(ctx->other_headers_size, (12 + 9 + 2) + (12 + 10 + 2) + (3 + 2 + 2));

    // names are read decoded, and so is a Content-Type's value; the values
    // of other headers are only counted, never decoded (no block for them)
    fresh();
    header("X-B", "a%2541b%20c");
    header("X-C", "%41");
    extract_api_headers(ctx, &r);
    // Headers that are only counted take no memory from the pool.
    EXPECT_EQ(kwaf_getpoolmax(ctx->pool), 0u);
    // Counted with their values as sent: "X-B" 3 + 11 + 2 and "X-C" 3 + 3 + 2.
    EXPECT_EQ(ctx->other_headers_size, (3 + 11 + 2) + (3 + 3 + 2));
    // Encoded names are decoded before they are compared, so "User%2DAgent" is read as User-Agent
    // and its value is decoded into ua.
    header("User%2DAgent", "a%2Fb");
    header("Content%2dType", "image%2Fpng");
    extract_api_headers(ctx, &r);
    EXPECT_EQ(s(ctx->ua), "a/b");
    EXPECT_EQ(s(ctx->ua_raw), "a%2Fb");
    EXPECT_EQ(ctx->ct_binary, 1);
    // Only image/png was read as a Content-Type in this context, so ct_text stays 0.
    EXPECT_EQ(ctx->ct_text, 0);
}

// Which header a name is read as: Cookie, User-Agent and Referer by their
// leading letters in any case (so a longer name counts too), Content-Type
// only as the whole name; everything else is only counted.
TEST_F(BodyTest, HeaderNamesReadAs)
{
    struct C {
        const char *name;
        // The field the name must be read as, where "" means the header is only counted.
        const char *field;      // "cookie", "ua", "referer", "ct" or "" (counted)
    } cases[] = {
        { "Cookie", "cookie" },         { "COOKIE2", "cookie" },
        { "user-agent", "ua" },         { "User-AgentX", "ua" },
        { "rEFERER", "referer" },       { "Referer-Policy", "referer" },
        { "CONTENT-TYPE", "ct" },       { "Content-Typex", "" },
        { "Content-Typ", "" },          { "Cooki", "" },
        { "Cache-Control", "" },        { "User", "" },
        { "Refer", "" },                { "X-Cookie", "" },
        { "%43ookie", "cookie" },       { "%55ser-Agent", "ua" },
        { "", "" },
    };
    for (const auto &c : cases) {
        fresh();
        // "text/plain" is a value every field can show, and it also sets ct_text when the name is
        // read as Content-Type.
        header(c.name, "text/plain");
        extract_api_headers(ctx, &r);
        S field = c.field;
        EXPECT_EQ(s(ctx->cookie), field == "cookie" ? "text/plain" : "<null>") << c.name;
        EXPECT_EQ(s(ctx->ua), field == "ua" ? "text/plain" : "<null>") << c.name;
        EXPECT_EQ(s(ctx->referer), field == "referer" ? "text/plain" : "<null>") << c.name;
        EXPECT_EQ(ctx->ct_text, field == "ct" ? 1 : 0) << c.name;
        // A counted header adds its name's length, 10 for "text/plain" and 2; a Content-Type is
        // counted too, while Cookie, User-Agent and Referer are not.
        int64_t counted = field == "" || field == "ct" ? (int64_t) strlen(c.name) + 10 + 2 : 0;
        EXPECT_EQ(ctx->other_headers_size, counted) << c.name;
    }
}

TEST_F(BodyTest, AntivirusSelection)
{
    const S mp = "--B\r\nContent-Disposition: form-data; name=\"f1\"; filename=\"a\"\r\n\r\nONE\r\n"
                 "--B\r\nContent-Disposition: form-data; name=\"f2\"; filename=\"b\"\r\n\r\nTWO\r\n"
                 "--B\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntext\r\n--B--";
    // The multipart body with both files' content cut and the text field kept.
    const S cut = "--B\r\nContent-Disposition: form-data; name=\"f1\"; filename=\"a\"\r\n\r\n\r\n"
                  "--B\r\nContent-Disposition: form-data; name=\"f2\"; filename=\"b\"\r\n\r\n\r\n"
                  "--B\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\ntext\r\n--B--";
    struct C {
        const char *what;
        S ct, body;
        int64_t binary_only, skip_binary, ct_binary;
        S clam_part;
        // left is the count of parts stored for the antivirus that are not yet sent, and send
        // whether anything goes out.
        int64_t left, send;
    } cases[] = {
        // the stored parts (both files and the field) follow the cut body
        { "multipart: the body without its files", "multipart/form-data; boundary=B", mp, 0, 0,
          0, cut, 3, 1 },
        { "multipart, binary only: the last stored file", "multipart/form-data; boundary=B", mp,
          1, 0, 0, "TWO", 1, 1 },
        { "form body", "application/x-www-form-urlencoded", "a=1", 0, 0, 0, "a=1", 0, 1 },
        { "form body, binary only: not sent", "application/x-www-form-urlencoded", "a=1", 1, 0, 0,
          "", 0, 0 },
        { "binary body kept for the antivirus only", "application/zip", "PK\x03\x04", 1, 1, 1,
          "PK\x03\x04", 0, 1 },
    };
    for (const auto &c : cases) {
        fresh();
        body_rules();
        // An antivirus address is configured in every case; binary_only goes to the antivirus and
        // ICAP switches alike.
        mcf->clam_addr = on(pool);
        mcf->clam_binary_only = c.binary_only;
        mcf->icap_binary_only = c.binary_only;
        content_type(c.ct);
        set_body(c.body);
        // skip_binary with a binary Content-Type keeps the body from the rules but leaves it for
        // the antivirus in av_body.
        ctx->body_skip_binary = c.skip_binary;
        ctx->ct_binary = c.ct_binary;
        ctx->hit_list = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
        EXPECT_EQ(body_parse(mcf, ctx, &r), 0) << c.what;
        EXPECT_EQ(ctx->clam_part.len ? s(ctx->clam_part) : S(), c.clam_part) << c.what;
        EXPECT_EQ(ctx->clam_parts_left, c.left) << c.what;
        EXPECT_EQ(ctx->clam_send, c.send) << c.what;
        // No case sends to ICAP.
        EXPECT_EQ(ctx->icap_send, 0) << c.what;
        if (c.skip_binary) {
            EXPECT_EQ(s(ctx->body), "") << c.what;
            EXPECT_EQ(s(ctx->av_body), c.body) << c.what;
        }
    }
}

TEST_F(BodyTest, LearningModeRuleMarksABodyHit)
{
    body_rules();
    // The learning-mode list holds the same rule ID as a body rule, so the hit is kept but marked.
    rule(mcf->lm_rules, KWAF_ZI_BODY, { "ID:50010", "Z:BODY" });
    content_type("text/plain");
    set_body("x union select y");
    ctx->hit_list = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
    EXPECT_EQ(body_parse(mcf, ctx, &r), 0);
    ASSERT_EQ(ctx->hit_list->nelts, 1u);
    // The mark is on the one hit recorded.
    EXPECT_EQ(static_cast<kwaf_match_t *>(ctx->hit_list->elts)[0].lm_mark, 1);
}

TEST_F(BodyTest, LargeBodyNotice)
{
    // words, not one long base64-looking run (which decoding drops)
    S big;
    // Short words are repeated until the text is one byte past KWAF_BODY_LARGE, then cut to
    // exactly that length.
    while (big.size() < (size_t) KWAF_BODY_LARGE + 1) {
        big += "ab cd ";
    }
    big.resize(KWAF_BODY_LARGE + 1);
    set_body(big);
    body_rules();
    ctx->hit_list = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
    EXPECT_EQ(body_parse(mcf, ctx, &r), 0);
    // The notice goes out once, with the size in MB.
    EXPECT_EQ(lines(kwaf_test_log(), "Kestrova WAF: the body of request"),
              std::vector<S>{ "Kestrova WAF: the body of request req-1 is large (25 MB) and "
                              "can cause a significant increase in server load" });
    // The body text keeps every byte; the notice blocks nothing.
    EXPECT_EQ(ctx->body.len, (size_t) KWAF_BODY_LARGE + 1);
}

TEST_F(BodyTest, NestedJoinsInALongText)
{
    // "a"*n + "b"*n: every removal of "ab" joins a new one, n in all
    const size_t n = 100000;
    // Each removal of the middle "ab" joins the 'a' and 'b' around it into a new "ab", so n
    // removals in all leave nothing.
    S text = S(n, 'a') + S(n, 'b');
    // The needle is in upper case: plain removal ignores case.
    ngx_str_t t = str(text), needle = str("AB");
    EXPECT_EQ(exclude_plain_str(&t, &needle), (ngx_int_t) n);
    EXPECT_EQ(t.len, 0u);
    ngx_str_t u = str(text);
    // The pattern removal must reach the same n removals and empty text.
    EXPECT_EQ(exclude_plain_rx(&u, regex("ab")), (ngx_int_t) n);
    EXPECT_EQ(u.len, 0u);
}


TEST_F(BodyTest, NamedWhitelistCoversItsArgumentOnly)
{
    const S FORM = "application/x-www-form-urlencoded";
    const S MP = "multipart/form-data; boundary=B";
    auto mp = [](const S &name, const S &value) {
        return "--B\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value
               + "\r\n";
    };
    const S ARGS_Q = "Z:$ARGS_VAR:q", BODY_Q = "Z:$BODY_VAR:q";
    struct C {
        const char *what;
        S wl;                   // the whitelist's zone
        S args, ct, body;
        std::vector<std::pair<S, S>> headers;
        ngx_int_t rc;
        S zone;                 // of the block line
    } cases[] = {
        { "the named argument", ARGS_Q, "q=1%20union%20select%202", "", "", {}, NGX_DECLINED, "" },
        { "names compare without case", ARGS_Q, "Q=1%20union%20select", "", "", {},
          NGX_DECLINED, "" },
        { "the name as the application decodes it", ARGS_Q, "%71=union%20select", "", "", {},
          NGX_DECLINED, "" },
        { "another argument", ARGS_Q, "other=1%20union%20select%202", "", "", {},
          NGX_HTTP_FORBIDDEN, "ARGS" },
        { "the named one clean, another hit", ARGS_Q, "q=1&other=1%20union%20select%202", "",
          "", {}, NGX_HTTP_FORBIDDEN, "ARGS" },
        { "both hit (the first hit is in the named one)", ARGS_Q,
          "q=union%20select&other=union%20select", "", "", {}, NGX_HTTP_FORBIDDEN, "ARGS" },
        { "an encoded & does not make an argument", ARGS_Q, "other=%26q=1%20union%20select",
          "", "", {}, NGX_HTTP_FORBIDDEN, "ARGS" },
        { "a header is not an argument", ARGS_Q, "q=1", "", "", { { "X-A", "union select" } },
          NGX_HTTP_FORBIDDEN, "X-A" },
        { "a pattern of names", "Z:$ARGS_VAR_X:^id_[0-9]+$", "id_7=union%20select&id_12=x",
          "", "", {}, NGX_DECLINED, "" },
        { "a pattern of names, another name", "Z:$ARGS_VAR_X:^id_[0-9]+$",
          "id_7=1&id_x=union%20select", "", "", {}, NGX_HTTP_FORBIDDEN, "ARGS" },
        { "form: the named argument", BODY_Q, "", FORM, "q=1%20union%20select%202", {},
          NGX_DECLINED, "" },
        { "form: another argument", BODY_Q, "", FORM, "other=1%20union%20select", {},
          NGX_HTTP_FORBIDDEN, "BODY" },
        { "form: both", BODY_Q, "", FORM, "q=union%20select&other=union%20select", {},
          NGX_HTTP_FORBIDDEN, "BODY" },
        { "form: an encoded & does not make an argument", BODY_Q, "", FORM,
          "other=%26q%3D1%20union%20select", {}, NGX_HTTP_FORBIDDEN, "BODY" },
        { "form: a body list rule leaves the arguments alone", BODY_Q, "q=union%20select", "",
          "", {}, NGX_HTTP_FORBIDDEN, "ARGS" },
        { "multipart: the named part", BODY_Q, "", MP, mp("q", "union select") + "--B--", {},
          NGX_DECLINED, "" },
        { "multipart: another part", BODY_Q, "", MP, mp("other", "union select") + "--B--", {},
          NGX_HTTP_FORBIDDEN, "BODY" },
        { "multipart: both", BODY_Q, "", MP,
          mp("q", "union select") + mp("other", "union select") + "--B--", {},
          NGX_HTTP_FORBIDDEN, "BODY" },
        { "JSON has no argument names", BODY_Q, "", "application/json",
          "{\"q\":\"union select\"}", {}, NGX_HTTP_FORBIDDEN, "BODY" },
    };
    for (const auto &c : cases) {
        fresh();
        // The same rule is added to the ARGS, HEADERS and BODY lists, so any zone can hit.
        for (int zi : { KWAF_ZI_ARGS, KWAF_ZI_HEADERS, KWAF_ZI_BODY }) {
            rule(mcf->rl_rules, zi,
                 { "ID:61001", "SC:$SQL:8", "P:union select", "Z:ARGS|HEADERS|BODY" });
        }
        // A whitelist whose zone names BODY goes to the BODY list, any other to the ARGS list.
        rule(mcf->wl_rules, c.wl.find("BODY") != S::npos ? KWAF_ZI_BODY : KWAF_ZI_ARGS,
             { "ID:61001", c.wl });
        r.args = str(c.args);
        for (const auto &h : c.headers) {
            header(h.first, h.second);
        }
        if (!c.ct.empty()) {
            content_type(c.ct);
            set_body(c.body);
        }
        kwaf_test_log_clear();
        EXPECT_EQ(run(), c.rc) << c.what << "\n" << kwaf_test_log();
        std::vector<S> want;
        // A blocked case expects one block line naming the rule and the zone of the hit; a passing
        // case expects none.
        if (!c.zone.empty()) {
            want.push_back("Kestrova WAF: the request  blocked by rule ID 61001 in zone " + c.zone);
        }
        EXPECT_EQ(lines(kwaf_test_log(), "Kestrova WAF: the request  "), want) << c.what;
    }
}

TEST_F(BodyTest, NamedLearningModeRuleMarksItsArgumentOnly)
{
    struct C { S args; ngx_int_t rc; S line; } cases[] = {
        { "q=union%20select", NGX_DECLINED,
          "Kestrova WAF: the request  blocked (LM) by rule ID 61001 in zone ARGS" },
        { "q=1&other=union%20select", NGX_HTTP_FORBIDDEN,
          "Kestrova WAF: the request  blocked by rule ID 61001 in zone ARGS" },
    };
    for (const auto &c : cases) {
        fresh();
        // One rule for the arguments; the learning-mode entry covers only the argument q.
        rule(mcf->rl_rules, KWAF_ZI_ARGS, { "ID:61001", "SC:$SQL:8", "P:union select", "Z:ARGS" });
        rule(mcf->lm_rules, KWAF_ZI_ARGS, { "ID:61001", "Z:$ARGS_VAR:q" });
        r.args = str(c.args);
        kwaf_test_log_clear();
        // A hit only in q is marked "(LM)" and passes; a hit in another argument blocks.
        EXPECT_EQ(run(), c.rc) << c.args << "\n" << kwaf_test_log();
        EXPECT_EQ(lines(kwaf_test_log(), "Kestrova WAF: the request  "), std::vector<S>{ c.line })
            << c.args;
    }
}

// A form body's text for the rules: the data cut from the text as sent,
// each piece around it decoded on its own, so that a cut joins no escape.
TEST_F(BodyTest, FormDecodeCutsDataBeforeDecoding)
{
    // A data run of about 5000 digits, escaped as a browser would send it.
    const S data = browser_escaped(data_stretch(5000, 1));
    // In the second case the data, with its escaped "==", sits between "%" and "41"; each piece is
    // decoded on its own, so "%" and "41" never join into "A" and the text stays "%41". A '+' sent
    // as it is stays a '+' in the rule text.
    struct C { S in, out; } cases[] = {
        { "q=%3Cscript%3E&img=" + data + "&z=%2541", "q=<script>&img=&z=A" },
        { "a=%" + browser_escaped(data_stretch(4094, 2)) + "%3D%3D41", "a=%41" },
        { "x=%25" + data + "&y=%252B", "x=%&y=+" },
        { "a=%2541+b", "a=A+b" },
        { "q=" + data + "+1+union+select+" + data, "q=+1+union+select+" },
    };
    for (const auto &c : cases) {
        S copy = c.in;
        // copy is what the decoder reads; out gets the decoded text.
        ngx_str_t in = str(copy), out = ngx_null_string;
        EXPECT_GE(kwaf_form_decode(&in, &out, &ctx->pool, false), 0);
        EXPECT_EQ(s(out), c.out) << c.in.substr(0, 40);
        // The decoder writes only to out.
        EXPECT_EQ(copy, c.in);      // the text as sent is left as it was
    }
}

// Where the application reads a '+' sent as it is as a blank (a form, or a
// body without a Content-Type, which some frameworks read as a form), the
// words between base64 data and such blanks are matched; JSON, multipart
// and other bodies keep their '+' a base64 digit.
TEST_F(BodyTest, BlanksOfAFormEndBase64Data)
{
    const S form = "application/x-www-form-urlencoded";
    // The data words here are short and the words between them are joined by '+', so nothing is
    // cut and the rule sees the whole text.
    S glued = "Aa1GGGGGGGGGGGGG+1+union+select+password+from+users";
    for (int k = 0; k < 2050; k++) {
        glued += "+x";
    }
    glued += "+Aa1GGGGGGGGGGGGG";
    // raw has its '+' as it is, while sent and image have it escaped as a browser sends it.
    const S raw = data_stretch(4400, 3), words = "+1+union+select+password+from+users+";
    const S sent = browser_escaped(raw), image = browser_escaped(data_stretch(70000, 4));
    const S mp = "multipart/form-data; boundary=B";
    auto field = [](const S &v) {
        return "--B\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n" + v + "\r\n--B--\r\n";
    };
    struct C {
        const char *what;
        bool has_ct;
        S ct, body;
        ngx_int_t rc;
        // When it is not empty, the expected body text after the step.
        S text;                 // what the rules saw ("": not checked)
    } cases[] = {
        { "form, words between short data words", true, form, "q=" + glued,
          NGX_HTTP_FORBIDDEN, "q=" + glued },
        { "form, words between data", true, form, "q=" + sent + words + sent,
          NGX_HTTP_FORBIDDEN, "q=" + words },
        { "form with parameters, any case", true,
          "Application/X-WWW-Form-Urlencoded; charset=UTF-8", "q=" + sent + words + sent,
          NGX_HTTP_FORBIDDEN, "q=" + words },
        { "no Content-Type", false, "", "q=" + sent + words + sent, NGX_HTTP_FORBIDDEN,
          "q=" + words },
        { "form, an image", true, form, "name=a.png&image=" + image, NGX_DECLINED,
          "name=a.png&image=" },
        { "form, data sent with its '+' as it is", true, form, "q=" + raw + "&x",
          NGX_DECLINED, "q=" + raw + "&x" },
        { "JSON", true, "application/json", "{\"q\": \"" + raw + words + raw + "\"}",
          NGX_DECLINED, "{\"q\": \"\"}" },
        { "text", true, "text/plain", raw + words + raw, NGX_DECLINED, "" },
        { "multipart field", true, mp, field(raw + words + raw), NGX_DECLINED, "" },
    };
    for (const auto &c : cases) {
        fresh();
        // The pattern accepts '+' as well as blanks between the two words.
        rule(mcf->rl_rules, KWAF_ZI_BODY,
             { "ID:50020", "SC:$SQL:8", "PX:union[\\s+]+select", "Z:BODY" });
        if (c.has_ct) {
            content_type(c.ct);
        }
        set_body(c.body);
        EXPECT_EQ(run(), c.rc) << c.what << "\n" << kwaf_test_log();
        if (!c.text.empty()) {
            // The data is cut in the form cases, and the whole string value in the JSON case.
            EXPECT_EQ(s(ctx->body), c.text) << c.what;
        }
    }
}

// A named whitelist judges the rest of a form as the body's text is read:
// words between data and blanks in another argument are not cut there.
TEST_F(BodyTest, NamedWhitelistReadsTheRestAsAForm)
{
    // Data of about 4400 digits, escaped as a form sends it.
    const S data = browser_escaped(data_stretch(4400, 5));
    // Only the words in q are whitelisted; words between data in "other" must still be matched,
    // and they are cut out only when they hold no hit.
    struct C { S body; ngx_int_t rc; } cases[] = {
        { "q=1+union+select+2&other=" + data + "+hello+" + data, NGX_DECLINED },
        { "q=1&other=" + data + "+1+union+select+2+" + data, NGX_HTTP_FORBIDDEN },
        { "q=1+union+select+2&other=" + data + "+1+union+select+2+" + data,
          NGX_HTTP_FORBIDDEN },
    };
    for (const auto &c : cases) {
        fresh();
        rule(mcf->rl_rules, KWAF_ZI_BODY,
             { "ID:61001", "SC:$SQL:8", "PX:union[\\s+]+select", "Z:BODY" });
        // The whitelist for rule 61001 covers only the body argument q.
        rule(mcf->wl_rules, KWAF_ZI_BODY, { "ID:61001", "Z:$BODY_VAR:q" });
        content_type("application/x-www-form-urlencoded");
        set_body(c.body);
        EXPECT_EQ(run(), c.rc) << c.body.substr(0, 40) << "\n" << kwaf_test_log();
    }
}

}  // namespace
