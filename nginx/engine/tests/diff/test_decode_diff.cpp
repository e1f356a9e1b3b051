// The engine's decoders against their plain forms (kwaf_plain_decode.h):
// every text function over a generated corpus, and whole requests decided
// once with the engine's decoders and once with every decoding call of the
// engine sent to the plain forms. Return code, verdict words, hits with
// their texts and offsets, and every log line must agree.
#include "kwaf_diff.h"
#include "kwaf_plain_decode.h"

#include "kwaf_b64.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

// the plain forms for the scope's life
struct PlainDecoding {
    PlainDecoding() { kwaf_plain_decoding = true; }
    ~PlainDecoding() { kwaf_plain_decoding = false; }
};

TEST(DecodeDiff, TextFunctionsAgreeOverACorpus)
{
    kwaf_test_init();
    std::vector<std::string> p = kwaf_diff_all_patterns();
    ASSERT_GT(p.size(), 40u) << kwaf_diff_source_dir();
    size_t texts = 0, differ = 0;
    for (const std::string &t : kwaf_diff_texts(p, 2)) {
        std::vector<std::string> all = kwaf_plain_dirty_texts(t);
        all.push_back(t);
        for (const std::string &text : all) {
            std::string report = kwaf_plain_compare(text);
            texts++;
            if (!report.empty() && ++differ <= 5) {
                ADD_FAILURE() << report;
            }
        }
    }
    EXPECT_EQ(differ, 0u) << "of " << texts << " texts";
}

// The cases of the text functions one by one, each where a faster walk
// could part from the plain one.
TEST(DecodeDiff, TextFunctionsAgreeOnEdges)
{
    kwaf_test_init();
    const std::string cases[] = {
        "", "%", "%4", "%41", "a%", "%%41", "%e2%80%8b%e2%80%8b", "%E2%80%8B%c2%80%41",
        "%25e2%2580%258b%2541", "%c2%80%c2%81", "%c2%8", "%c2%85%a0", "%c2%85%A0x",
        "%c2%a0", "%c0%ae%c0", "%c0%AF", "%c0%41", "%00%1f%7f%0a", std::string("a\0%41", 5),
        std::string("\0\0", 2), "\x01\x02", "\xc2\x80\xc2", "\xc2\x80\xc2\x81\x01\xc2\x82",
        "\x01\xc2\x80\x02\xe2\x80\x8b\x03", "%\xe2%\x80%\x8b%\xe2%\x80%\x8b\t",
        "%%%\xe2%%%\x80%%%\x8b%%\xe2%%\x80%%\x8b", "\xe2\x80\x8b\xe2\x80", "\xc2\xa0\xc2\x83",
        "\\u0041", "\\u004", "x\\u0041\\u0009\\u007e\\u007F", "\\\\u0041", "\\U0041", "\\u00zz",
        "QQ", "QQ=", "QQ==", "QQ===", "QR==", "QUI", "QUJD", "QUJD=", "dGVzdA", "dGVzdA==x",
        "A", "====", "=", "AA==", "+/8=", std::string(40, 'A'),
    };
    for (const std::string &t : cases) {
        EXPECT_EQ(kwaf_plain_compare(t), "");
        for (const std::string &d : kwaf_plain_dirty_texts(t)) {
            EXPECT_EQ(kwaf_plain_compare(d), "");
        }
    }
}

// Texts dense in bytes the cleaner acts on, which a chunked walk meets in
// every position within its chunks: every byte value in order from each
// starting point, runs of one class around the multi-byte forms' leads and
// the escapes (whole and cut), and seeded noise of growing lengths.
TEST(DecodeDiff, TextFunctionsAgreeOverEveryByte)
{
    kwaf_test_init();
    std::string all;
    for (int round = 0; round < 3; round++) {
        for (int c = 0; c < 256; c++) {
            all += (char) c;
        }
    }
    std::vector<std::string> texts;
    for (size_t from = 0; from < 40; from++) {
        texts.push_back(all.substr(from));
        texts.push_back(all.substr(from, 37));
    }
    // 48 bytes for the sixteen-byte chunks, 300 for the sixty-four-byte
    // ones (taken from 256 bytes on, by pairs where they search)
    for (size_t len : { 48, 300 }) {
        for (const char *lead : { "\xc2", "\xe2", "%", "%%", "%\xe2", "\xc2\xa0", "%41", "%4g",
                                  "\\u0041", "\\u004", "\\u00\x01" "41", "\\\x01u0041",
                                  "\\\xc2\x80u0041", "\\%\xe2%\x80%\x8bu0041", "\\\tu0041",
                                  "\\]u0041" }) {
            for (size_t at = 0; at + 14 < len; at++) {
                std::string t(len, '\x01');
                t.replace(at, 1, lead);
                texts.push_back(t);
                t.assign(len, '\x0b');
                t.replace(at, 1, lead);
                texts.push_back(t + "\x80\x8b");
                t.assign(len, 'a');
                t.replace(at, 1, lead);
                texts.push_back(t + "\x80\x8b");
            }
        }
    }
    uint32_t seed = 12345;
    for (size_t n = 1; n < 600; n += 7) {
        std::string t;
        for (size_t k = 0; k < n; k++) {
            seed = seed * 1103515245u + 12345u;
            t += (char) (seed >> 16);
        }
        texts.push_back(t);
    }
    for (const std::string &t : texts) {
        EXPECT_EQ(kwaf_plain_compare(t), "");
    }
}

// Each cleaning walk the CPU offers runs in the comparisons above; the
// byte-wise one on every CPU.
TEST(DecodeDiff, CleaningWalksOfThisCpu)
{
    u_char text[] = "a\x01" "b";
    EXPECT_EQ(kwaf_clean_text_as(KWAF_SIMD_1, text, 3), 2u);
    EXPECT_EQ(std::string((char *) text, 2), "ab");
    for (kwaf_simd_e kind : { KWAF_SIMD_16, KWAF_SIMD_64 }) {
        std::string t(200, 'x');
        t[100] = '\x7f';
        size_t kept = kwaf_clean_text_as(kind, (u_char *) &t[0], t.size());
        if (kept > t.size()) {
            std::printf("cleaning walk %d: not on this CPU\n", (int) kind);
        } else {
            EXPECT_EQ(kept, 199u);
            EXPECT_EQ(t.substr(0, 199), std::string(199, 'x'));
        }
    }
}

// Cleaning while XORing with a key tells, where it can, that no \u00XX
// escape is left, so that the search for one is saved: every byte value
// (a '\\' before ']') leaves none, and it says nothing where a '\\' may meet
// a 'u' once the bytes between them go. The tail past the vectors is
// searched as it is kept.
TEST(DecodeDiff, KeyedCleaningTellsWhenNoUtf16EscapeIsLeft)
{
    const u_char key[4] = { 0x11, 0x22, 0x33, 0x44 };
    std::string all;
    while (all.size() < 4096) {
        all += (char) all.size();
    }
    auto run = [&](std::string t, int *no_u16, std::string *kept) {
        std::string masked = t, out(t.size(), '\0');
        for (size_t i = 0; i < t.size(); i++) {
            masked[i] = (char) ((u_char) t[i] ^ key[i & 3]);
        }
        size_t len = 0;
        int rc = kwaf_clean_keyed((u_char *) &out[0], (const u_char *) masked.data(), t.size(),
                                  key, &len, no_u16);
        *kept = out.substr(0, len);
        return rc;
    };
    int no_u16;
    std::string kept;
    if (run(all, &no_u16, &kept) < 0) {
        std::printf("keyed cleaning: not on this CPU\n");
        return;
    }
    EXPECT_EQ(kept, kwaf_plain_clean(all));
    EXPECT_EQ(no_u16, 1);
    // no_u16 when inserted among the vectors, and in the tail
    struct { const char *name; std::string inserted; int rc; int no_u16, tail; } cases[] = {
        { "an escape", "\\u0041", 0, 0, 0 },
        { "an escape once a control byte goes", "\\\x01u0041", 0, 0, 0 },
        { "an escape once C2 80 goes", "\\\xc2\x80u0041", 0, 0, 0 },
        { "a '\\' before a 'u' only", "\\uzz", 0, 0, 1 },
        { "a '\\' before another byte", "\\_u0041", 0, 1, 1 },
        { "a URL escape", "%41", 1, 0, 0 },
    };
    for (const auto &k : cases) {
        for (size_t at : { (size_t) 0, (size_t) 63, (size_t) 64, (size_t) 1000, (size_t) 4030,
                           (size_t) 4031, (size_t) 4032, (size_t) 4090 }) {
            SCOPED_TRACE(std::string(k.name) + " at " + std::to_string(at));
            std::string t = all;
            t.replace(at, k.inserted.size(), k.inserted);
            // no '%' of its own before the inserted text, so that rc is the
            // inserted one's
            for (size_t i = 0; i < t.size(); i++) {
                if (t[i] == '%' && (i < at || i >= at + k.inserted.size())) {
                    t[i] = '&';
                }
            }
            EXPECT_EQ(run(t, &no_u16, &kept), k.rc);
            EXPECT_EQ(kept, k.rc ? t : kwaf_plain_clean(t));
            EXPECT_EQ(no_u16, at < 4032 ? k.no_u16 : k.tail);
        }
    }
}

// Texts thick with escapes, which the sixty-four-byte decoding walk takes
// a window at a time: escapes it writes at once, escapes it leaves to the
// byte-wise step (invisible forms, overlong and C1 leads, controls, "%25"),
// cut and broken ones, NUL bytes, in seeded order so that every kind falls
// on every place of a window, its last two bytes included.
TEST(DecodeDiff, UrlDecodingWalksAgreeOnDenseEscapes)
{
    kwaf_test_init();
    const std::string tokens[] = {
        "%2F", "%2f", "%41", "%7e", "%Ab", "%ff", "%20", "%25", "%2525", "%25e2%2580%258b",
        "%2525e2%252580%25258b", "%e2%80%8b", "%E2",
        "%c2%85%a0", "%c2%a0", "%c2%80%c2%81", "%c0%ae", "%c0", "%00", "%0a", "%09", "%1f",
        "%7f", "%", "%4", "%g1", "%%41", std::string("\0", 1), std::string("a\0b", 3), "+",
        "a", "abcdefgh", "field=some+plain+value+", "&", "\xe2\x80\x8b", "\xc2\x80",
    };
    const size_t ntok = sizeof(tokens) / sizeof(tokens[0]);
    uint32_t seed = 777;
    size_t texts = 0;
    for (size_t len = 250; len < 900; len += 13) {
        std::string t;
        while (t.size() < len) {
            seed = seed * 1103515245u + 12345u;
            t += tokens[(seed >> 16) % ntok];
        }
        EXPECT_EQ(kwaf_plain_compare(t), "");
        // the same with a plain escape on each of a window's last places
        for (size_t at = 60; at < 68; at++) {
            std::string u = t;
            u.replace(at, 3, "%3d");
            EXPECT_EQ(kwaf_plain_compare(u), "");
            texts++;
        }
        texts++;
    }
    EXPECT_GT(texts, 400u);
}

// The sixty-four-byte decoding walk, where the CPU has it, on a form of
// ordinary fields: each field's escape written as its byte.
TEST(DecodeDiff, UrlDecodingWideWalkOnAForm)
{
    std::string form, want;
    for (int i = 0; form.size() < 4000; i++) {
        form += "field" + std::to_string(i) + "=some+plain+value+%2F+number+" + std::to_string(i)
                + "&";
        want += "field" + std::to_string(i) + "=some+plain+value+/+number+" + std::to_string(i)
                + "&";
    }
    std::string out(form.size(), '\0');
    size_t n = kwaf_url_decode_text_as(KWAF_SIMD_64, (const u_char *) form.data(), form.size(),
                                       (u_char *) &out[0]);
    if (n > form.size()) {
        std::printf("decoding walk of 64 bytes: not on this CPU\n");
        return;
    }
    EXPECT_EQ(out.substr(0, n), want);
    n = kwaf_url_decode_text_as(KWAF_SIMD_1, (const u_char *) form.data(), form.size(),
                                (u_char *) &out[0]);
    EXPECT_EQ(out.substr(0, n), want);
}

// values shaped as each form takes them apart: path segments, argument
// pairs, cookie pieces and JSON members holding the text as it is, in
// base64 and in \u00XX escapes
std::vector<std::string> shaped(const std::string &t)
{
    std::string b = kwaf_test_base64(t), unpadded = b.substr(0, b.find('='));
    std::string u;
    char buf[8];
    for (unsigned char c : t) {
        std::snprintf(buf, sizeof(buf), "\\u%04x", c);
        u += buf;
    }
    return {
        "/" + b + "/x/" + unpadded + "/", b + "/" + u,
        "a=" + b + "&" + unpadded + "&c=" + u + "&", "&&k=" + b + "=&=" + unpadded,
        "sid=" + b + "; n=" + u + ";x;", "{\"a\": \"" + b + "\", \"b-c\" : \"" + u
            + "\", \"d\":\"" + unpadded + "\", \"e f\": \"" + b + "\"}",
    };
}

TEST(DecodeDiff, ReinspectionTextsAgreeOverACorpus)
{
    kwaf_test_init();
    struct Pool {
        ngx_pool_t *p = ngx_create_pool(16384, kwaf_test_log_object());
        ~Pool() { ngx_destroy_pool(p); }
    } pool;
    kwaf_main_conf_t *mcf = kwaf_plain_skip_conf(pool.p);
    size_t values = 0, differ = 0;
    for (const std::string &t : kwaf_diff_texts(kwaf_diff_all_patterns(), 3)) {
        std::vector<std::string> all = shaped(t);
        all.push_back(t);
        for (const std::string &v : all) {
            std::string report = kwaf_plain_compare_reinspect(mcf, v);
            values++;
            if (!report.empty() && ++differ <= 5) {
                ADD_FAILURE() << report;
            }
        }
    }
    EXPECT_EQ(differ, 0u) << "of " << values << " values";
}

struct Counts {
    size_t requests = 0, differ = 0, blocked = 0, b64 = 0, u16 = 0;
};

// Every request of the corpus under mcf, with the engine's decoders and
// with the plain ones.
Counts decide_alike(kwaf_main_conf_t *mcf, const std::vector<std::string> &texts)
{
    Counts n;
    for (const std::string &text : texts) {
        for (const kwaf_diff_request_t &q : kwaf_diff_requests(text)) {
            kwaf_diff_outcome_t a = kwaf_diff_run(mcf, q), b;
            {
                PlainDecoding plain;
                b = kwaf_diff_run(mcf, q);
            }
            n.requests++;
            n.blocked += a.rc == NGX_HTTP_FORBIDDEN;
            for (const std::string &h : a.hits) {
                n.b64 += h.compare(0, 4, "b64 ") == 0;
                n.u16 += h.compare(0, 4, "u16 ") == 0 || h.compare(0, 4, "aux ") == 0;
            }
            if (!(a == b) && ++n.differ <= 5) {
                ADD_FAILURE() << q.method << " " << q.uri << "?" << q.args << "\n"
                              << q.body << "\nengine decoders:\n" << a.describe()
                              << "plain decoders:\n" << b.describe();
            }
        }
    }
    return n;
}

class DecodeDiffRequests : public ::testing::Test {
protected:
    void SetUp() override
    {
        p = kwaf_diff_all_patterns();
        kwaf_test_init();
        pool = ngx_create_pool(16384, kwaf_test_log_object());
        mcf = kwaf_diff_conf(pool, kwaf_diff_rule_lines(p), true);
        texts = kwaf_diff_texts(p, 2);
    }
    void TearDown() override { ngx_destroy_pool(pool); }

    std::vector<std::string> p, texts;
    ngx_pool_t *pool = nullptr;
    kwaf_main_conf_t *mcf = nullptr;
};

// the rule sets with their scores: many requests are blocked in an early
// zone, some pass, some go to the zeq analyzer
TEST_F(DecodeDiffRequests, DecideAlikeWithThePlainDecoders)
{
    Counts n = decide_alike(mcf, texts);
    EXPECT_EQ(n.differ, 0u) << "of " << n.requests << " requests";
    EXPECT_GT(n.blocked, n.requests / 4);
    EXPECT_LT(n.blocked, n.requests);
}

// Scores that never block nor hand over: every zone and every base64 and
// \u00XX re-inspection pass runs on every request, and finds hits.
TEST_F(DecodeDiffRequests, DecideAlikeWhenEveryPassRuns)
{
    mcf->rule_block_score = mcf->total_block_score = mcf->zeq_score = 1 << 30;
    Counts n = decide_alike(mcf, texts);
    EXPECT_EQ(n.differ, 0u) << "of " << n.requests << " requests";
    EXPECT_EQ(n.blocked, 0u);
    EXPECT_GT(n.b64, n.requests / 20);
    EXPECT_GT(n.u16, n.requests / 20);
}

}  // namespace
