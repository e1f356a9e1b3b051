// The compiled matcher of a rule array: which rules a scan reports for a
// text. It may report more than hit, never less; rules whose pattern it does
// not hold are reported for every text.
#include "test_rules_fixture.h"
#include "rule_matcher.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

namespace {

using S = std::string;
using kwaf_mm::RuleBits;

class RuleMatcherTest : public MatchTest {
protected:
    kwaf_mm::Matcher *compiled()
    {
        kwaf_mm::Matcher *m = kwaf_mm::compile(pool, static_cast<kwaf_rule_t *>(rules->elts),
                                               rules->nelts);
        EXPECT_NE(m, nullptr);
        return m;
    }

    // the rule numbers a scan of the pieces reports
    std::vector<ngx_uint_t> reported(kwaf_mm::Matcher *m, kwaf_mm::Subject subject,
        std::initializer_list<S> pieces)
    {
        std::vector<ngx_str_t> p;
        for (const S &s : pieces) {
            p.push_back(str(s));
        }
        RuleBits out;
        EXPECT_TRUE(kwaf_mm::scan(m, subject, p.data(), (unsigned) p.size(), &out));
        std::vector<ngx_uint_t> ids;
        for (ngx_uint_t i = 0; i < rules->nelts; i++) {
            if (out.test(i)) {
                ids.push_back(i);
            }
        }
        return ids;
    }

    std::vector<ngx_uint_t> value(kwaf_mm::Matcher *m, const S &text)
    {
        return reported(m, kwaf_mm::kValue, { text });
    }

    // the rule numbers whose own test (expression or plain search) hits text
    std::vector<ngx_uint_t> own_hits(const S &text)
    {
        auto *rl = static_cast<kwaf_rule_t *>(rules->elts);
        ngx_str_t v = str(text);
        std::vector<ngx_uint_t> ids;
        for (ngx_uint_t i = 0; i < rules->nelts; i++) {
            if (get_rx_entry(&v, &rl[i], nullptr, KWAF_ZONE_ARGS) == NGX_OK
                || (!rl[i].regex && get_str_entry(&v, rl[i].pattern, nullptr,
                                                  KWAF_ZONE_ARGS) == NGX_OK))
            {
                ids.push_back(i);
            }
        }
        return ids;
    }

    using N = std::vector<ngx_uint_t>;
};

// Plain patterns are matched as they stand, ASCII case ignored; expressions
// as rules compile them: caseless and multi-line.
TEST_F(RuleMatcherTest, OnePatternOneText)
{
    struct C {
        const char *pattern, *text;
        bool reported;
    } cases[] = {
        { "P:union select", "1 UNION SeLeCt 2", true },
        { "P:union select", "union  select", false },
        { "P:(=.*", "x(=.*y", true },                   // no metacharacters
        { "P:(=.*", "x(=ay", false },
        { "P:caf\xe9", "CAF\xe9", true },                // non-ASCII bytes as they are
        { "P:caf\xe9", "caf\xc9", false },
        { "P:a\\x41", "A\\X41", true },                 // a backslash, not an escape
        { "P:a\\x41", "aA", false },
        { "PX:^admin", "q\nADMIN", true },
        { "PX:^admin", "q admin", false },
        { "PX:(?-i)Ab", "Ab", true },
        { "PX:(?-i)Ab", "ab AB aB", false },
        { "PX:union\\s+select", "UNION\t\nSELECT", true },
        { "PX:x$", "a x\nb", true },
        { "PX:x$", "a xb", false },
    };
    for (const C &c : cases) {
        fresh();
        add_rule({ "ID:50000", c.pattern, "Z:ARGS" });
        kwaf_mm::Matcher *m = compiled();
        ASSERT_NE(m, nullptr) << c.pattern;
        EXPECT_EQ(value(m, c.text), c.reported ? N{ 0 } : N{}) << c.pattern << " in " << c.text;
    }
}

// Constructs the library cannot run as written are held in their prefilter
// form: reported wherever the expression matches, maybe elsewhere too, but
// not for a text far from it. What it refuses even so (\K) is reported for
// every text.
TEST_F(RuleMatcherTest, UnsupportedConstructsAreStillReportedWhereTheyMatch)
{
    add_rule({ "ID:50000", "PX:(a)\\1b", "Z:ARGS" });
    add_rule({ "ID:50001", "PX:(?<=q)u", "Z:ARGS" });
    add_rule({ "ID:50002", "PX:(?>x+)y", "Z:ARGS" });
    add_rule({ "ID:50003", "PX:ab\\Kcd", "Z:ARGS" });
    kwaf_mm::Matcher *m = compiled();
    ASSERT_NE(m, nullptr);
    auto has = [](const N &ids, ngx_uint_t i) {
        return std::find(ids.begin(), ids.end(), i) != ids.end();
    };
    EXPECT_TRUE(has(value(m, "xaab"), 0));
    EXPECT_TRUE(has(value(m, "qu"), 1));
    EXPECT_TRUE(has(value(m, "xxy"), 2));
    EXPECT_TRUE(has(value(m, "xabcd"), 3));
    EXPECT_EQ(value(m, "zzz"), N{ 3 });
}

// A rule whose pattern is not held is reported for every text, so its own
// test decides as ever: no pattern, an empty one, an expression that can
// match nothing, one the library refuses in both forms.
TEST_F(RuleMatcherTest, RulesNotHeldAreReportedForEveryText)
{
    add_rule({ "ID:50000", "P:zz", "Z:ARGS" });        // 0: held
    add_rule({ "ID:50001", "Z:ARGS" }, 1);             // 1: no pattern
    add_rule({ "ID:50002", "PX:x*", "Z:ARGS" });       // 2: matches an empty text
    add_rule({ "ID:50003", "PX:^$", "Z:ARGS" });       // 3: the same
    add_rule({ "ID:50004", "PX:\\R", "Z:ARGS" });      // 4: refused
    add_rule({ "ID:50005", "P:yy", "Z:ARGS" });        // 5: held
    static_cast<kwaf_rule_t *>(rules->elts)[5].pattern->len = 0;    // 5: empty now
    kwaf_mm::Matcher *m = compiled();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(value(m, "abc"), (N{ 1, 2, 3, 4, 5 }));
    EXPECT_EQ(value(m, "zz"), (N{ 0, 1, 2, 3, 4, 5 }));
}

// Whole-header rules see "Name: value" given in pieces, rules limited to
// named headers see the value; a rule of neither kind is in neither.
TEST_F(RuleMatcherTest, HeaderSubjects)
{
    add_rule({ "ID:50000", "P:t: u", "Z:HEADERS" });                       // 0: whole
    add_rule({ "ID:50001", "PX:^x-\\w+: b", "Z:HEADERS" });                // 1: whole
    add_rule({ "ID:50002", "P:t: u", "Z:$HEADERS_VAR:Cookie" });           // 2: named
    add_rule({ "ID:50003", "Z:$HEADERS_VAR:Cookie" }, 1);                  // 3: named, none
    add_rule({ "ID:50004", "P:t: u", "Z:ARGS" });                          // 4: neither
    add_rule({ "ID:50005", "Z:ARGS" }, 1);                                 // 5: no pattern
    kwaf_mm::Matcher *m = compiled();
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reported(m, kwaf_mm::kHeader, { "Host", ": ", "u" }), N{ 0 });
    EXPECT_EQ(reported(m, kwaf_mm::kHeader, { "X-Id", ": ", "b" }), N{ 1 });
    EXPECT_EQ(reported(m, kwaf_mm::kHeader, { "A", ": ", "X-Id: b" }), N{});
    EXPECT_EQ(reported(m, kwaf_mm::kNamed, { "t: u" }), (N{ 2, 3, 5 }));
    EXPECT_EQ(reported(m, kwaf_mm::kNamed, { "u" }), (N{ 3, 5 }));
    EXPECT_EQ(reported(m, kwaf_mm::kValue, { "t: u" }), (N{ 0, 2, 3, 4, 5 }));
    // an empty value is scanned as nothing
    EXPECT_EQ(reported(m, kwaf_mm::kNamed, { "" }), (N{ 3, 5 }));
}

// A text in pieces is scanned as one whatever its length: joined on the
// stack when short, in the matcher's own buffer when long, which grows and
// is used again. Matches across the joins and at the far end are found;
// empty pieces are skipped.
TEST_F(RuleMatcherTest, LongTextsInPiecesAreScannedWhole)
{
    add_rule({ "ID:50000", "P:t: u", "Z:HEADERS" });                       // 0: across joins
    add_rule({ "ID:50001", "PX:qz$", "Z:HEADERS" });                       // 1: at the end
    add_rule({ "ID:50002", "PX:\\At: ", "Z:HEADERS" });                  // 2: sees the edge
    kwaf_mm::Matcher *m = compiled();
    ASSERT_NE(m, nullptr);
    for (size_t len : { 0, 10, 1017, 1018, 1019, 5000, 8186, 8187, 20000, 300, 70000 }) {
        SCOPED_TRACE(len);
        S tail(len, 'u');
        EXPECT_EQ(reported(m, kwaf_mm::kHeader, { "t", ": ", "u" + tail + "qz" }),
                  (N{ 0, 1, 2 }));
        EXPECT_EQ(reported(m, kwaf_mm::kHeader, { "t", "", ": u" + tail, "qz" }),
                  (N{ 0, 1, 2 }));
        EXPECT_EQ(reported(m, kwaf_mm::kHeader, { "st", ": ", "v" + tail + "qzq" }), N{});
    }
}

TEST_F(RuleMatcherTest, CustomConditionsAreKnownAndLargeArraysRefused)
{
    add_rule({ "ID:50000", "P:zz", "Z:ARGS" });
    add_rule({ "ID:50001", "P:zz", "Z:ARGS|$BODY:secret" });
    kwaf_mm::Matcher *m = compiled();
    ASSERT_NE(m, nullptr);
    EXPECT_FALSE(kwaf_mm::custom_rules(m).test(0));
    EXPECT_TRUE(kwaf_mm::custom_rules(m).test(1));
    EXPECT_EQ(kwaf_mm::words(m), 1u);
    EXPECT_EQ(kwaf_mm::compile(pool, static_cast<kwaf_rule_t *>(rules->elts),
                               kwaf_mm::kMaxRules + 1), nullptr);
}

// Many short literals sharing bytes, on long texts: every rule whose
// pattern occurs is reported (the library's single-match mode lost some of
// these, so the matcher must not use it).
TEST_F(RuleMatcherTest, DenseLiteralsOnLongTextsLoseNothing)
{
    const S alphabet = "abcdeilnostuxyzqABQ0129 (=\xe9";
    std::mt19937 rnd(7);
    std::vector<S> literal;
    for (int i = 0; i < 200; i++) {
        S p;
        for (size_t k = 0, len = 1 + rnd() % 3; k < len; k++) {
            p += alphabet[rnd() % alphabet.size()];
        }
        literal.push_back(p);
        add_rule({ "ID:" + std::to_string(50000 + i), "P:" + p, "Z:ARGS" });
    }
    kwaf_mm::Matcher *m = compiled();
    ASSERT_NE(m, nullptr);
    auto *rl = static_cast<kwaf_rule_t *>(rules->elts);
    size_t found = 0;
    for (int t = 0; t < 300; t++) {
        S text;
        for (size_t k = 0, len = 100 + rnd() % 200; k < len; k++) {
            text += alphabet[rnd() % alphabet.size()];
        }
        ngx_str_t v = str(text);
        N want;
        for (ngx_uint_t i = 0; i < rules->nelts; i++) {
            if (get_str_entry(&v, rl[i].pattern, nullptr, KWAF_ZONE_ARGS) == NGX_OK) {
                want.push_back(i);
            }
        }
        ASSERT_EQ(value(m, text), want) << text;
        found += want.size();
    }
    EXPECT_GT(found, 300u * 50);
}

}  // namespace

namespace {

// Expressions of a class and a literal behind long runs of one byte: the
// library's AVX-512 scanning did not report them behind 64 or more bytes,
// so the matcher scans with another build of it. Every rule whose own test
// hits must be reported.
TEST_F(RuleMatcherTest, LongRunsBeforeAMatchLoseNothing)
{
    const char *patterns[] = { "PX:[^a]q", "PX:(?s).q", "PX:[^a]{2}q", "PX:\\Wq", "PX:[a-z]q",
                               "P:zq", "PX:x[^a]q" };
    for (size_t i = 0; i < sizeof(patterns) / sizeof(patterns[0]); i++) {
        add_rule({ "ID:" + std::to_string(50000 + i), patterns[i], "Z:ARGS" });
    }
    kwaf_mm::Matcher *m = compiled();
    ASSERT_NE(m, nullptr);
    size_t hits = 0;
    for (int fill : { 0x00, 0x20, 0x7f, 0x80, 0xff }) {
        for (size_t n : { 1, 63, 64, 65, 200, 4096 }) {
            for (const char *end : { "Zq", "xZq", "Zq tail", "\nq" }) {
                S text = S(n, (char) fill) + end;
                N want = own_hits(text);
                N got = value(m, text);
                for (ngx_uint_t i : want) {
                    EXPECT_NE(std::find(got.begin(), got.end(), i), got.end())
                        << patterns[i] << " behind " << n << " bytes " << fill << " + " << end;
                }
                hits += want.size();
            }
        }
    }
    EXPECT_GT(hits, 300u);
}

// Two expressions that share a literal: the library's AVX2 scanning did not
// report the first in these texts (nor its AVX-512 scanning), though it does
// in texts a byte shorter or longer.
TEST_F(RuleMatcherTest, ExpressionsSharingALiteralLoseNothing)
{
    add_rule({ "ID:50000", "PX:<(svg|img|body)[^>]+on\\w+", "Z:ARGS" });
    add_rule({ "ID:50001", "PX:on\\w+\\s*=", "Z:ARGS" });
    kwaf_mm::Matcher *m = compiled();
    ASSERT_NE(m, nullptr);
    for (const char *text : { "a=<img src==aEEEEEEEEEEEEEEElerON1 >&b=2",
                              "<imgc==aEEEEEEEEEEEEEEElerON1 >&b=2",
                              "<imgc==aEEEEEEEEEEEEEEEElerON1 >&b=2" })
    {
        N want = own_hits(text);
        ASSERT_EQ(want, N{ 0 }) << text;
        N got = value(m, text);
        EXPECT_NE(std::find(got.begin(), got.end(), 0u), got.end()) << text;
    }
}

}  // namespace

namespace {

// Headers are scanned joined by newlines: each text gets at least what a
// scan of it alone reports. Anchors and word edges at a text's edges hold
// as they do alone; expressions that see the text's own edges (\A, \z, an
// option turned off) are scanned per text; a match across the separator
// at most adds a rule whose own test then decides.
class JoinedScanTest : public RuleMatcherTest {
protected:
    // per text, the rules scan_each reports, and the rules scan reports
    void both(kwaf_mm::Matcher *m, kwaf_mm::Subject subject, const std::vector<S> &texts,
        std::vector<N> *joined, std::vector<N> *alone)
    {
        unsigned per = subject == kwaf_mm::kHeader ? 3 : 1;
        std::vector<ngx_str_t> pieces;
        for (size_t t = 0; t < texts.size(); t++) {
            if (per == 3) {
                pieces.push_back(str("X-" + std::to_string(t)));
                pieces.push_back(str(": "));
            }
            pieces.push_back(str(texts[t]));
        }
        ngx_uint_t words = kwaf_mm::words(m);
        std::vector<uint64_t> out(texts.size() * words);
        ASSERT_TRUE(kwaf_mm::scan_each(m, subject, pieces.data(), per, (unsigned) texts.size(),
                                       out.data()));
        joined->assign(texts.size(), N{});
        alone->assign(texts.size(), N{});
        for (size_t t = 0; t < texts.size(); t++) {
            RuleBits one;
            ASSERT_TRUE(kwaf_mm::scan(m, subject, &pieces[t * per], per, &one));
            for (ngx_uint_t i = 0; i < rules->nelts; i++) {
                if (out[t * words + (i >> 6)] >> (i & 63) & 1) {
                    (*joined)[t].push_back(i);
                }
                if (one.test(i)) {
                    (*alone)[t].push_back(i);
                }
            }
        }
    }
};

TEST_F(JoinedScanTest, EdgesOfEachTextHoldAsAlone)
{
    const char *patterns[] = {
        "PX:^abc", "PX:abc$", "PX:\\Aq", "PX:q\\z", "PX:q\\Z", "PX:(?-m)^w", "PX:\\bab\\b",
        "PX:(?s)u.s", "P:zz", "PX:(*CR)^v", "PX:\\Qa\\Ab\\E\\Aj", "PX:(?i-sm)^y",
        "PX:(?-i)^v", "PX:a(?!\\s)", "PX:(?<!\\s)b", "PX:a\\s*+$", "PX:(?>a\\s*)$",
    };
    for (size_t i = 0; i < sizeof(patterns) / sizeof(patterns[0]); i++) {
        add_rule({ "ID:" + std::to_string(50000 + i), patterns[i], "Z:$HEADERS_VAR:X-A" });
    }
    kwaf_mm::Matcher *m = compiled();
    ASSERT_NE(m, nullptr);
    struct C {
        std::vector<S> texts;
        std::vector<N> want;      // exactly what each text gets
    } cases[] = {
        // anchors at the separator: a text's start and end
        { { "xabc", "abc", "abcx" }, { { 1 }, { 0, 1 }, { 0 } } },
        // the text's own start and end, per text
        { { "xq", "q", "qx", "aq" }, { { 3, 4 }, { 2, 3, 4 }, { 2 }, { 3, 4 } } },
        { { "ww", "w", "xw" }, { { 5 }, { 5 }, {} } },
        { { "ab", "xab", "ab-" }, { { 6 }, {}, { 6 } } },
        // across the separator: reported for the text the match ends in
        { { "u", "s", "z", "z" }, { {}, { 7 }, {}, {} } },
        { { "zz" }, { { 8 } } },
        { { "j", "a\\Abj" }, { {}, {} } },
        // multi-line turned off: the text's own start; another option: as ever
        { { "x", "y", "v" }, { {}, { 11 }, { 12 } } },
        // what may fail for a neighbour's newline: as at the text's edge
        { { "a", "b" }, { { 13, 15, 16 }, { 14 } } },
    };
    for (const C &c : cases) {
        std::vector<N> joined, alone;
        both(m, kwaf_mm::kNamed, c.texts, &joined, &alone);
        // a text of its own never gets less than scanned alone
        for (size_t t = 0; t < c.texts.size(); t++) {
            for (ngx_uint_t i : alone[t]) {
                EXPECT_NE(std::find(joined[t].begin(), joined[t].end(), i), joined[t].end())
                    << patterns[i] << " in text " << t;
            }
            // (*CR), \Q..\E\A and the look-arounds are refused, approximated
            // or per text: as the rule alone says
            N want = c.want[t];
            for (ngx_uint_t i : alone[t]) {
                if ((i == 9 || i == 10 || i >= 13)
                    && std::find(want.begin(), want.end(), i) == want.end())
                {
                    want.push_back(i);
                }
            }
            std::sort(want.begin(), want.end());
            EXPECT_EQ(joined[t], want) << "text " << t << ": " << c.texts[t];
        }
    }
}

// Random texts of the bytes the patterns look at, many at once (some
// longer than the block they are joined in): every text gets at least what
// it gets alone, for whole headers and for values.
TEST_F(JoinedScanTest, ManyTextsGetAtLeastWhatTheyGetAlone)
{
    const char *patterns[] = {
        "PX:^ab", "PX:ab$", "PX:\\Aa", "PX:b\\z", "PX:(?-m)b$", "PX:\\bba", "PX:a\\s+b",
        "PX:^x-1: a", "PX:(?s)a.b", "P:ba a", "P:b\na", "PX:[^a]{3}b", "PX:(?:ab){3,}",
        "PX:^\\d+: ", "PX:b\\B",
    };
    for (size_t i = 0; i < sizeof(patterns) / sizeof(patterns[0]); i++) {
        add_rule({ "ID:" + std::to_string(50000 + i), patterns[i], "Z:HEADERS" });
        add_rule({ "ID:" + std::to_string(51000 + i), patterns[i], "Z:$HEADERS_VAR:X-A" });
    }
    kwaf_mm::Matcher *m = compiled();
    ASSERT_NE(m, nullptr);
    std::mt19937 rnd(5);
    static const char bytes[] = "ab \n-1:x\xff";
    size_t reported = 0;
    for (int round = 0; round < 300; round++) {
        std::vector<S> texts(1 + rnd() % kwaf_mm::kEachMax);
        for (S &t : texts) {
            size_t len = rnd() % 9 == 0 ? 4000 + rnd() % 3000 : rnd() % 12;
            for (size_t k = 0; k < len; k++) {
                t += bytes[rnd() % (sizeof(bytes) - 1)];
            }
        }
        for (kwaf_mm::Subject s : { kwaf_mm::kHeader, kwaf_mm::kNamed }) {
            std::vector<N> joined, alone;
            both(m, s, texts, &joined, &alone);
            for (size_t t = 0; t < texts.size(); t++) {
                for (ngx_uint_t i : alone[t]) {
                    EXPECT_NE(std::find(joined[t].begin(), joined[t].end(), i), joined[t].end())
                        << "rule " << i << " in text " << t << " of round " << round;
                }
                reported += alone[t].size();
            }
        }
    }
    EXPECT_GT(reported, 3000u);
}

}  // namespace

namespace {

// A text shorter than every pattern of a database is not scanned; one as
// long as the shortest is. Each text gets exactly the rules whose own test
// hits it, alone, in pieces and joined with others.
TEST_F(JoinedScanTest, TextsAsShortAsThePatternsStillMatch)
{
    const char *patterns[] = { "P:abcd", "PX:x\\d{2,}", "PX:^qz$", "PX:\\Aqy" };
    for (size_t i = 0; i < sizeof(patterns) / sizeof(patterns[0]); i++) {
        add_rule({ "ID:" + std::to_string(50000 + i), patterns[i], "Z:$HEADERS_VAR:X-A" });
    }
    kwaf_mm::Matcher *m = compiled();
    ASSERT_NE(m, nullptr);
    struct C {
        S text;
        N want;
    } cases[] = {
        { "", {} },         { "q", {} },        { "qz", { 2 } },   { "QY", { 3 } },
        { "x1", {} },       { "x12", { 1 } },   { "abc", {} },     { "ABCD", { 0 } },
        { "qy1", { 3 } },   { "zqy", {} },      { "qzx", {} },     { "x123", { 1 } },
    };
    for (const C &c : cases) {
        ASSERT_EQ(own_hits(c.text), c.want) << c.text;
        EXPECT_EQ(value(m, c.text), c.want) << c.text;
        EXPECT_EQ(reported(m, kwaf_mm::kNamed, { c.text }), c.want) << c.text;
        size_t half = c.text.size() / 2;
        EXPECT_EQ(reported(m, kwaf_mm::kNamed, { c.text.substr(0, half), c.text.substr(half) }),
                  c.want) << c.text;
        // joined: alone, the block is the text and its newline
        std::vector<N> joined, alone;
        both(m, kwaf_mm::kNamed, { c.text }, &joined, &alone);
        EXPECT_EQ(joined[0], c.want) << c.text;
        both(m, kwaf_mm::kNamed, { "", c.text, "" }, &joined, &alone);
        EXPECT_EQ(joined, (std::vector<N>{ {}, c.want, {} })) << c.text;
    }
}

}  // namespace
