// URL decoding, cleaning of invisible characters, \u00XX decoding and UTF-8
// validity.
#include "test_rules_fixture.h"
#include "rules_util.h"

#include <string>

#include <sys/mman.h>

namespace {

// Copies an ngx_str_t by its length, so embedded NULs are kept and no terminator is needed.
std::string bytes(const ngx_str_t &s)
{
    return std::string((const char *) s.data, s.len);
}

class DecodeTest : public MatchTest {
protected:
    // one url_decoder pass; `copied` tells whether a new text was made
    std::string decode(const std::string &in, bool *copied = nullptr)
    {
        // src points into the test's string, so comparing out.data with src.data tells a copy from
        // a pass-through.
        ngx_str_t src = str(in);
        ngx_str_t out = ngx_null_string;
        u_char *res = url_decoder(&out, &src, &kp);
        EXPECT_NE(res, nullptr);
        // url_decoder returns the data pointer it stored in out.
        EXPECT_EQ(res, out.data);
        if (copied) {
            *copied = out.data != src.data;
        }
        // A copy may not be longer than the input and must carry a NUL one past its length.
        if (out.data != src.data) {
            EXPECT_LE(out.len, src.len);
            EXPECT_EQ(out.data[out.len], '\0');
        }
        return bytes(out);
    }

    std::string clean(const std::string &in)
    {
        ngx_str_t t = str(in);
        // remove_non_printable updates t, so its length afterwards gives the cleaned text.
        remove_non_printable(&r, &t, 0);
        return bytes(t);
    }
};

struct Case {
    std::string in;
    std::string out;
};

TEST_F(DecodeTest, UrlDecoderTable)
{
    // One pass removes one %25 layer ("%2541" gives "%41"), yet E2 80 8B is removed through up to
    // three %25 layers. Controls are dropped, and tab, CR and LF become a blank. C0 AE and C0 AF
    // become '.' and '/', C2 85 and C2 A0 become a blank, and C2 80 to C2 82 are removed. '+'
    // stays, and a broken or cut escape is copied literally.
    const Case cases[] = {
        { "%41%42", "AB" },
        { "%2541", "%41" },
        { "a%e2%80%8bb", "ab" },
        { "a%E2%80%8Bb", "ab" },
        { "a%25e2%2580%258bb", "ab" },
        { "a%2525e2%252580%25258bb", "ab" },
        { "a%252525e2%25252580%2525258bb", "ab" },
        { "%c2%80%c2%81x", "x" },
        { "%C2%82%c2%80%c2%81x%41", "xA" },
        { "%0a", " " },
        { "%09", " " },
        { "%0D", " " },
        { "x%00y", "xy" },
        { "x%1fy", "xy" },
        { "x%7Fy", "xy" },
        { std::string("a\0b%41", 6), "abA" },
        { "%c0%ae", "." },
        { "%C0%AF", "/" },
        { "%c0%41", "\xc0" "A" },
        { "%c0", "\xc0" },
        { "%c2%85", " " },
        { "%c2%a0", " " },
        { "%c2%85%a0", " " },
        { "%c2%b0", "\xc2\xb0" },
        { "a+b%20c", "a+b c" },
        { "%41%", "A%" },
        { "%41%4", "A%4" },
        { "%zz%41", "%zzA" },
        { "%ff", "\xff" },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(decode(c.in), c.out) << "input " << c.in;
    }
}

TEST_F(DecodeTest, UrlDecoderSecondPass)
{
    // The second layer needs a second call: decoding is not repeated until the text stops
    // changing.
    std::string once = decode("%2541");
    EXPECT_EQ(once, "%41");
    EXPECT_EQ(decode(once), "A");
}

TEST_F(DecodeTest, UrlDecoderPassesThroughWithoutCopy)
{
    // None of these holds a complete escape, so the input pointer comes back uncopied. "a%2",
    // "100%" and "%g1" show cut and non-hex escapes.
    for (std::string in : { "a%2", "ab", "", "plain text", "100%", "%g1" }) {
        bool copied = true;
        EXPECT_EQ(decode(in, &copied), in);
        EXPECT_FALSE(copied) << in;
    }
    // NULL data is handed back as is
    ngx_str_t in = { 0, nullptr }, out = ngx_string("x");
    // A text with NULL data makes the call return nullptr and sets out.data to NULL.
    EXPECT_EQ(url_decoder(&out, &in, &kp), nullptr);
    EXPECT_EQ(out.data, nullptr);
}

TEST_F(DecodeTest, UrlDecoderWithoutPoolFails)
{
    ngx_str_t in = str("%41"), out = ngx_string("untouched");
    kwaf_pool_t *none = nullptr;
    // A null pool makes the copy fail: nullptr is returned, out keeps its old value and the
    // allocation error is logged.
    EXPECT_EQ(url_decoder(&out, &in, &none), nullptr);
    EXPECT_EQ(bytes(out), "untouched");
    EXPECT_NE(kwaf_test_log().find("an error occurred while memory allocation (4) at \"rp24\""),
              std::string::npos) << kwaf_test_log();
}

TEST_F(DecodeTest, RemoveNonPrintableTable)
{
    // These are raw bytes, not escapes. E2 80 8B goes even when one to three '%' sit before each
    // of its bytes, C2 B0 is kept, and a lone trailing C2 stays.
    const Case cases[] = {
        { "\x41\x01\x02\x42", "AB" },
        { "\x41\x09\x42", "A B" },
        { "A\nB\rC", "A B C" },
        { "\x41\xc2\xa0\x42", "A B" },
        { "\x41\xc2\x85\x42", "A B" },
        { "\x41\xc2\xb0\x42", "\x41\xc2\xb0\x42" },
        { "A\xe2\x80\x8b\xe2\x80\x8b" "B", "AB" },
        { "A%\xe2%\x80%\x8b" "B", "AB" },
        { "A%%\xe2%%\x80%%\x8b%%\xe2%%\x80%%\x8b" "B", "AB" },
        { "A%%%\xe2%%%\x80%%%\x8b" "B", "AB" },
        { "A\xc2\x80\xc2\x81\xc2\x82" "B", "AB" },
        { "\x7f\x7f" "A", "A" },
        { "A\x01", "A" },
        { "A\xc2", "A\xc2" },
        // controls removed first, then the invisible pair that moves in
        { "A\x01\xc2\x80" "B", "AB" },
        { "", "" },
    };
    for (const auto &c : cases) {
        // The message gives the size rather than the bytes, since the inputs hold control
        // characters.
        EXPECT_EQ(clean(c.in), c.out) << "input bytes " << c.in.size();
    }
}

// What the passes look for before they touch a text: a text they would
// leave as it is is neither copied nor written.
TEST_F(DecodeTest, TextsThatNeedNoPass)
{
    struct T {
        std::string in;
        bool clean_needed;
        size_t first_escape;    // npos: no \u00XX escape that decodes
        bool url_escape;
    } cases[] = {
        { "plain text, 100% sure", false, std::string::npos, false },
        { "a\tb", true, std::string::npos, false },
        { "\x7f", true, std::string::npos, false },
        { "\xc2\xa1 \xc2", false, std::string::npos, false },
        { "x\xc2\xa0", true, std::string::npos, false },
        { "x\xc2\x81", true, std::string::npos, false },
        { "%\xe2%\x80%\x8b", true, std::string::npos, false },
        { "%\xe2%\x80%", false, std::string::npos, false },
        { "%%\xe2%%\x80%%\x8b", true, std::string::npos, false },
        { "\xe2\x80\x8b", true, std::string::npos, false },
        { "\xe2\x80\x8c", false, std::string::npos, false },
        { "ab\\u0009\\u0041", false, 8, false },
        { "\\U0041\\u004", false, std::string::npos, false },
        { "%4", false, std::string::npos, false },
        { "a%2fb", false, std::string::npos, true },
        { "%%zz%Fe", false, std::string::npos, true },
    };
    for (const auto &c : cases) {
        const u_char *p = reinterpret_cast<const u_char *>(c.in.data());
        // kwaf_clean_needed must agree with what the cleaner really does. "%\xe2%\x80%" is an
        // unfinished sequence, so neither reports a change.
        EXPECT_EQ(kwaf_clean_needed(p, c.in.size()) != 0, c.clean_needed) << c.in;
        EXPECT_EQ(clean(c.in) != c.in, c.clean_needed) << c.in;
        size_t first = kwaf_utf16_first(p, c.in.size());
        EXPECT_EQ(first, c.first_escape == std::string::npos ? c.in.size() : c.first_escape)
            << c.in;
        // "%%zz%Fe" counts because of "%Fe": hex digits of either case make an escape.
        EXPECT_EQ(kwaf_url_escape_in(p, c.in.size()) != 0, c.url_escape) << c.in;
        // a text without the bytes either looks at is left as it is by both
        if (kwaf_text_plain(p, c.in.size())) {
            EXPECT_FALSE(c.clean_needed || c.url_escape) << c.in;
        }
        bool copied = false;
        // The decoder must make a copy exactly when kwaf_url_escape_in finds an escape.
        decode(c.in, &copied);
        EXPECT_EQ(copied, c.url_escape) << c.in;
    }
}

// The bytes that make a text not plain, in the sixteen-byte chunks and in
// the tail alike; a plain text is neither decoded nor cleaned.
TEST_F(DecodeTest, PlainTextsHoldNoByteTheyLookAt)
{
    // Each of the 256 byte values is placed after 0, 3 or 20 'a's with a 'c' behind it; after 20
    // it falls past the first sixteen bytes, into the tail.
    for (int b = 0; b < 256; b++) {
        // The looked-at set is control bytes below 0x20, 0x7F, the lead bytes C2 and E2, and '%'.
        bool looked_at = b < 0x20 || b == 0x7F || b == 0xC2 || b == 0xE2 || b == '%';
        for (size_t before : { 0, 3, 20 }) {
            std::string t = std::string(before, 'a') + (char) b + "c";
            const u_char *p = reinterpret_cast<const u_char *>(t.data());
            EXPECT_EQ(kwaf_text_plain(p, t.size()) != 0, !looked_at) << b << " after " << before;
            if (!looked_at) {
                EXPECT_EQ(clean(t), t);
                bool copied = false;
                EXPECT_EQ(decode(t, &copied), t);
                EXPECT_FALSE(copied);
            }
        }
    }
}

// Short texts and tails are looked at in one sixteen-byte read where that
// read stays on pages the text is on (the cleaner's byte search and the
// byte finder): texts ending right before an
// unreadable page, texts across a page boundary, and bytes the scans look
// for just past a text (which must not count) give the answers of a
// byte-by-byte look.
TEST_F(DecodeTest, ShortTextsNearPageEdges)
{
    // The map has three pages. The third is made unreadable so any read past 2 * page faults, and
    // the first two meet at offset page, a boundary between readable pages.
    const size_t page = 4096;
    auto *map = static_cast<u_char *>(mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(map, MAP_FAILED);
    ASSERT_EQ(mprotect(map + 2 * page, page, PROT_NONE), 0);
    auto looked_at = [](u_char c) {
        return c < 0x20 || c == 0x7F || c == 0xC2 || c == 0xE2 || c == '%';
    };
    const u_char marks[] = { '%', 0x01, 0x7F, 0xC2, 0xE2, '\t' };
    size_t tried = 0;
    for (size_t len = 0; len <= 40; len++) {
        // ends at the unreadable page, a few bytes before it, and across
        // the boundary between the two readable pages
        for (size_t end : { 2 * page, 2 * page - 1, 2 * page - 7, 2 * page - 16, page + 5,
                            page + 15, page + 16 }) {
            if (end < len) {
                continue;
            }
            // The text ends at end and starts len bytes before it, at most 40.
            u_char *t = map + end - len;
            // around the text every other byte is one the scans look for
            for (size_t k = 0; k < 2 * page; k++) {
                // A scan that counted bytes past its text would see '%' here and give an answer
                // the byte-by-byte check does not. The fill is redone for each end, since earlier
                // texts overwrote parts of it.
                map[k] = k % 2 ? '%' : 'b';
            }
            // at = -1 tries the text with no mark; otherwise one mark is placed at each offset in
            // turn.
            for (ssize_t at = -1; at < (ssize_t) len; at++) {
                for (u_char mark : marks) {
                    memset(t, 'a', len);
                    if (at >= 0) {
                        t[at] = mark;
                    }
                    // The expected answer is worked out one byte at a time, with the same set as
                    // looked_at above.
                    bool plain = true;
                    for (size_t k = 0; k < len; k++) {
                        plain = plain && !looked_at(t[k]);
                    }
                    std::string in((const char *) t, len);
                    EXPECT_EQ(kwaf_text_plain(t, len) != 0, plain)
                        << "len " << len << " end " << end << " at " << at;
                    EXPECT_EQ(kwaf_clean_needed(t, len) != 0, clean(in) != in)
                        << "len " << len << " end " << end << " at " << at;
                    // has_byte is checked against std::string::find over the same len bytes.
                    EXPECT_EQ(kwaf_rules::has_byte(t, len, '%'), in.find('%') != std::string::npos)
                        << "len " << len << " end " << end << " at " << at;
                    tried++;
                    // With no mark placed, all marks would give the same text, so one run is
                    // enough.
                    if (at < 0) {
                        break;
                    }
                }
            }
        }
    }
    // Over 5000 texts checked shows that the loops really ran.
    EXPECT_GT(tried, 5000u);
    munmap(map, 3 * page);
}

TEST_F(DecodeTest, Base64TextForms)
{
    struct B {
        std::string in;
        ssize_t len;        // -1: not canonical base64 of UTF-8
        std::string out;
    } cases[] = {
        { "YWJj", 3, "abc" }, { "YWI", 2, "ab" }, { "YWI=", 2, "ab" }, { "YWI==", -1, "" },
        { "YQ", 1, "a" }, { "YQ==", 1, "a" }, { "YR", -1, "" }, { "YWM", 2, "ac" }, { "YWN", -1, "" },
        { "YQ==YQ", -1, "" }, { "Q", -1, "" }, { "dGVzdA==", 4, "test" }, { "test", -1, "" }, { "AA==", 1, std::string(1, '\0') },
        { "=", -1, "" }, { "", -1, "" }, { "YW!j", -1, "" },
    };
    for (const auto &c : cases) {
        // Sixteen bytes hold the longest result in the table.
        u_char out[16];
        // This form is strict. Padding is optional but must be right ("YWI==" is refused), and
        // leftover bits must be zero: "YR" and "YWN" are refused while "YQ" and "YWM" pass.
        // Nothing may follow padding, an empty or one-character text is refused, and a decoded NUL
        // is accepted.
        ssize_t n = kwaf_base64_decode_text(reinterpret_cast<const u_char *>(c.in.data()),
                                            c.in.size(), out);
        EXPECT_EQ(n, c.len) << c.in;
        if (n >= 0) {
            EXPECT_EQ(std::string(reinterpret_cast<char *>(out), (size_t) n), c.out) << c.in;
        }
    }
}

// gRPC binary metadata, as gRPC servers read it: padding of any length or
// none, values joined with ',' apart; anything else is no value at all
TEST_F(DecodeTest, BinaryMetadataValues)
{
    struct B {
        std::string in;
        ssize_t len;        // -1: refused
        std::string out;
    } cases[] = {
        { "MSB1bmlvbiBzZWxlY3Q=", 14, "1 union select" },
        { "MSB1bmlvbiBzZWxlY3Q", 14, "1 union select" },
        { "MSB1bmlvbiBzZWxlY3Q===", 14, "1 union select" },
        { "QUJD====", 3, "ABC" }, { "QQ", 1, "A" }, { "QQ=", 1, "A" }, { "QUI", 2, "AB" },
        { "", 0, "" }, { "=", 0, "" }, { "==", 0, "" },
        { "/+8", 2, "\xff\xef" }, { "AA==", 1, std::string(1, '\0') },
        // the bits a last partial digit does not fill are dropped
        { "QR==", 1, "A" }, { "QUJ", 2, "AB" },
        { "QUJD,REVG", 7, "ABC,DEF" }, { ",QUJD", 4, ",ABC" }, { "QUJD,", 4, "ABC," },
        { "QUJD==,QQ", 5, "ABC,A" },
        { "A", -1, "" }, { "QUJDR", -1, "" }, { "QUJD,R", -1, "" }, { "QQ=A", -1, "" },
        { "QUJD=QUJD", -1, "" }, { "MSB1bmlv biBzZWxlY3Q", -1, "" }, { "abc$", -1, "" },
        { "_-8", -1, "" }, { " QUJD", -1, "" }, { "QUJD ", -1, "" }, { "QUJD\t", -1, "" },
        { "QUJD, REVG", -1, "" },
    };
    // Unlike the text form, padding may be any length or missing, and commas split values and are
    // copied through. An empty value gives length 0. Refused are a lone character left in a group,
    // data after padding within a value, whitespace anywhere and '_' or '-'.
    for (const auto &c : cases) {
        // The buffer is one byte longer than the input and filled with '#', so a write past the
        // returned length shows as a changed byte.
        std::string out(c.in.size() + 1, '#');
        auto *in = reinterpret_cast<const u_char *>(c.in.data());
        ssize_t n = kwaf_bin_metadata_decode(in, c.in.size(), (u_char *) &out[0]);
        EXPECT_EQ(n, c.len) << c.in;
        // With a null output the call only measures, and must give the same length or refusal.
        EXPECT_EQ(kwaf_bin_metadata_decode(in, c.in.size(), nullptr), c.len) << c.in;
        if (n >= 0) {
            EXPECT_EQ(out.substr(0, (size_t) n), c.out) << c.in;
            EXPECT_EQ(out[(size_t) n], '#') << c.in;
        }
    }
    for (const char *name : { "x-note-bin", "X-Note-BIN", "grpc-trace-bin", "-bin" }) {
        // A name counts when it ends in "-bin" in any case, even "-bin" alone.
        EXPECT_TRUE(kwaf_bin_metadata_name((const u_char *) name, strlen(name))) << name;
    }
    for (const char *name : { "x-notebin", "x-bin-note", "bin", "x-note-bi", "" }) {
        // "bin" without the dash, or "-bin" anywhere but the end, does not count.
        EXPECT_FALSE(kwaf_bin_metadata_name((const u_char *) name, strlen(name))) << name;
    }
}

TEST_F(DecodeTest, Utf16Decode)
{
    struct U {
        std::string in;
        ngx_int_t rc;
        std::string out;
    } cases[] = {
        { "\\u0041", 1, "A" },
        { "x\\u0041\\u0042y", 1, "xABy" },
        { "\\u003cscript\\u003E", 1, "<script>" },
        { "\\u0141", 0, "\\u0141" },
        { "\\U0041", 0, "\\U0041" },
        { "\\u0009", 0, "\\u0009" },
        { "\\u007f", 0, "\\u007f" },
        { "\\u004", 0, "\\u004" },
        { "ab\\u0041", 1, "abA" },
        { "", 0, "" },
    };
    for (const auto &c : cases) {
        u_char err = 0;
        // the text is a block of the request's pool, as the callers keep it
        auto *data = static_cast<u_char *>(kwaf_pcalloc(c.in.size() + 1, &err, &kp));
        ngx_memcpy(data, c.in.data(), c.in.size());
        ngx_str_t t = { c.in.size(), data };
        // in_use is read after the text's own block is taken, so it already counts that block.
        uint64_t live = kp->in_use;
        EXPECT_EQ(kwaf_utf16_decode(&r, &t), c.rc) << c.in;
        EXPECT_EQ(bytes(t), c.out) << c.in;
        if (c.rc == 0) {
            EXPECT_EQ(t.data, data);
        } else {
            // A decoded text moves to a new block; with rc 0 the pointer is untouched.
            EXPECT_NE(t.data, data);
        }
        // a decoded text replaces the old block of the same size: nothing
        // is left behind
        EXPECT_EQ(kp->in_use, live) << c.in;
    }
}

TEST_F(DecodeTest, Utf16DecodeWithoutContext)
{
    // Without the module's request context the decoder leaves the text as it is and returns 0.
    r.ctx[ngx_http_waf_module.ctx_index] = nullptr;
    ngx_str_t t = str("\\u0041");
    EXPECT_EQ(kwaf_utf16_decode(&r, &t), 0);
    EXPECT_EQ(bytes(t), "\\u0041");
}

TEST(Utf8, ValidString)
{
    struct V {
        std::string in;
        ngx_int_t ok;
    } cases[] = {
        { "", 1 },
        { "plain ascii", 1 },
        { "\xc3\xa9", 1 },
        { "\xe2\x82\xac", 1 },
        { "\xf0\x9f\x98\x80", 1 },
        { "\x80", 0 },
        { "a\xbf", 0 },
        { "\xed\xa0\x80", 0 },
        { "\xe2\x82", 0 },
        { "\xc0\xaf", 0 },
        { "\xe0\x80\xaf", 0 },
        { "\xf4\x90\x80\x80", 0 },
        { "\xf8\x88\x80\x80", 0 },
        { "\xc3(", 0 },
    };
    // Rejected are a stray continuation byte, the encoded surrogate ED A0 80, a cut sequence, the
    // overlong forms C0 AF and E0 80 AF, F4 90 80 80 above U+10FFFF, a five-byte lead F8, and a
    // lead followed by ASCII. The empty string is valid.
    for (const auto &c : cases) {
        EXPECT_EQ(kwaf_utf8_valid_string(c.in.size(), (const u_char *) c.in.data()), c.ok)
            << "bytes " << c.in.size();
    }
}

TEST(Utf8, ValidChar)
{
    // The character is packed into one integer with its first byte highest, so 0xC280 is C2 80. ED
    // A0 80 to ED BF BF fail, F4 8F BF BF passes while F4 90 80 80 fails, and a lone 0x80 fails.
    EXPECT_EQ(kwaf_utf8_valid_char(0x41), 1);
    EXPECT_EQ(kwaf_utf8_valid_char(0xC280), 1);
    EXPECT_EQ(kwaf_utf8_valid_char(0xDFBF), 1);
    EXPECT_EQ(kwaf_utf8_valid_char(0xC2C0), 0);
    EXPECT_EQ(kwaf_utf8_valid_char(0xEDA080), 0);
    EXPECT_EQ(kwaf_utf8_valid_char(0xEDBFBF), 0);
    EXPECT_EQ(kwaf_utf8_valid_char(0xEF8080), 1);
    EXPECT_EQ(kwaf_utf8_valid_char(0xF0908080), 1);
    EXPECT_EQ(kwaf_utf8_valid_char(0xF48FBFBF), 1);
    EXPECT_EQ(kwaf_utf8_valid_char(0xF4908080), 0);
    EXPECT_EQ(kwaf_utf8_valid_char(0x80), 0);
}

}  // namespace
