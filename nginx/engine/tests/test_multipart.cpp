// multipart/form-data: the boundary, line breaks (real and written as
// escape text), part by part inspection under field names, file parts cut
// and never matched, excluded fields, RFC violations in their three modes,
// stored part headers, and the cutter used for the event copy.
#include "test_body_fixture.h"

#include <string>
#include <vector>

namespace {

using S = std::string;
using Hits = std::vector<std::pair<int64_t, S>>;

class MultipartTest : public BodyTest {
protected:
    void SetUp() override
    {
        BodyTest::SetUp();
        wl = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
        rl = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
        lm = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
    }

    void fresh_mp()
    {
        TearDown();
        SetUp();
    }

    ngx_int_t parse_mp(const S &ct, const S &text)
    {
        content_type(ct);
        body_text = str(text);
        return get_multipart_data_m(&body_text, mcf, wl, rl, lm, KWAF_ZONE_BODY, &r,
                                    &ctx->request_id);
    }

    ngx_str_t body_text = ngx_null_string;
    ngx_array_t *wl = nullptr, *rl = nullptr, *lm = nullptr;
};

const S CT = "multipart/form-data; boundary=XyZ";

// a part with CRLF breaks
S part(const S &disposition, const S &value, const S &extra = "")
{
    return "--XyZ\r\nContent-Disposition: form-data; " + disposition + "\r\n" + extra + "\r\n"
           + value + "\r\n";
}

const S END = "--XyZ--\r\n";

TEST_F(MultipartTest, Boundary)
{
    struct C {
        const char *ct;
        ngx_int_t rc;
        S out;      // "<unchanged>" when left as it was
    } cases[] = {
        { "multipart/form-data; boundary=abc", 0, "--abc" },
        { "Multipart/Form-Data;\t  BOUNDARY=abc; charset=utf-8", 0, "--abc" },
        { "multipart/form-data; boundary=\"a b;c\"", 0, "--\"a b" },   // ends at the ';'
        { "multipart/form-data; boundary=\"quoted\"", 0, "--quoted" },
        { "multipart/form-data;boundary=\"", 0, "--\"" },             // one quote is kept
        { "multipart/form-data; boundary=", 0, "--" },
        // parameters in any order, names in any case, blanks around ';'
        { "multipart/form-data; charset=utf-8; boundary=abc", 0, "--abc" },
        { "multipart/form-data ;charset=utf-8 ;\tBoundary=abc \t; x=1", 0, "--abc" },
        { "multipart/form-data; x=1;; BOUNDARY=\"abc\" ", 0, "--abc" },
        { "multipart/form-data; boundary=abc; boundary=def", 0, "--abc" },
        { "multipart/form-data; x=\"a;boundary=def\\\";\"; boundary=abc", 0, "--abc" },
        { "multipart/form-data; charset=utf-8", -1, "<unchanged>" },
        { "multipart/form-data; boundary =abc", -1, "<unchanged>" },
        { "multipart/form-data", -1, "" },
        { "multipart/form-dataX; boundary=abc", -1, "" },
        { "multipart/form-data boundary=abc", -1, "" },
        { "text/plain; boundary=abc", -1, "" },
    };
    for (const auto &c : cases) {
        fresh_mp();
        content_type(c.ct);
        ngx_str_t out = str("<unchanged>");
        EXPECT_EQ(get_boundary_m(&out, &r, &ctx->request_id, mcf), c.rc) << c.ct;
        EXPECT_EQ(out.len ? s(out) : S(), c.out) << c.ct;
        if (c.rc == 0) {
            EXPECT_EQ(out.data[out.len], '\0') << c.ct;
        }
    }
    // no Content-Type at all
    fresh_mp();
    ngx_str_t out = str("x");
    EXPECT_EQ(get_boundary_m(&out, &r, &ctx->request_id, mcf), -1);
    EXPECT_EQ(out.len, 0u);
}

TEST_F(MultipartTest, LineBreaks)
{
    struct C {
        S text;
        size_t at;              // skip_ps_vk at the start
        long next;              // get_next_ps_vk offset, -1 = NULL
    } cases[] = {
        { "\nabc", 1, 0 },
        { "\r\nabc", 2, 0 },
        { "\rabc", 0, -1 },
        { "ab\r\ncd", 0, 2 },
        { "ab\ncd", 0, 2 },
        { "\\x0Aabc", 4, 0 },
        { "\\X0aabc", 4, 0 },
        { "\\x0D\\x0Aabc", 8, 0 },
        { "ab\\x0d\\x0acd", 0, 2 },
        { "ab\r\\x0D\\x0Acd", 0, 2 },        // a carriage return before the escapes too
        { "ab\\x0Acd\nef", 0, 8 },           // a real line feed anywhere wins
        { "\\x0Dab", 0, -1 },
        { "abc", 0, -1 },
        { "", 0, -1 },
        { "\\x0", 0, -1 },                   // cut short at the end
    };
    for (const auto &c : cases) {
        ngx_str_t t = str(c.text);
        u_char *end = t.data + t.len;
        EXPECT_EQ(skip_ps_vk(t.data, end), c.at) << c.text;
        u_char *n = get_next_ps_vk(t.data, end);
        EXPECT_EQ(n ? (long) (n - t.data) : -1L, c.next) << c.text;
    }
    ngx_str_t t = str(" ;\t;x");
    EXPECT_EQ(skip_delim(t.data, t.data + t.len), t.data + 4);
    EXPECT_EQ(skip_delim(t.data, t.data + 3), t.data + 3);
}

TEST_F(MultipartTest, FieldsAreInspectedUnderTheirNames)
{
    body_rules();
    S text = part("name=\"user\"", "bob") + part("name=q", "1 UNION SELECT 2")
             + part("name=\"c\"", "<script>") + part("name=\"d\"", "drop table") + END;
    EXPECT_EQ(parse_mp(CT, text), 0);
    EXPECT_EQ(ids(rl), (Hits{ { 50010, "q" }, { 50011, "c" }, { 50012, "d" } }));
    // whitelists are matched in every value that had a hit (they name the
    // rule they lift, the pipeline sorts that out)
    EXPECT_EQ(ids(wl), (Hits{ { 50012, "q" }, { 50012, "c" }, { 50012, "d" } }));
    EXPECT_EQ(ctx->parts_inspected, 1);
    EXPECT_EQ(ctx->file_parts, 0);
    EXPECT_EQ(ctx->rfc_violation, 0);
    EXPECT_EQ(ctx->state, 0);
    EXPECT_EQ(texts(ctx->cut_list), std::vector<S>{});
    EXPECT_EQ(texts(ctx->part_headers),
              (std::vector<S>{ "Content-Disposition:form-data; name=\"user\"\r\n",
                               "Content-Disposition:form-data; name=q\r\n",
                               "Content-Disposition:form-data; name=\"c\"\r\n",
                               "Content-Disposition:form-data; name=\"d\"\r\n" }));
}

TEST_F(MultipartTest, FilePartsAreCutNotMatched)
{
    body_rules();
    mcf->clam_addr = static_cast<ngx_url_t *>(ngx_pcalloc(pool, sizeof(ngx_url_t)));
    S text = part("name=\"f\"; filename=\"union select.txt\"", "<script>alert(1)</script>",
                  "Content-Type: text/plain\r\n")
             + part("name=\"a\"", "hello") + END;
    EXPECT_EQ(parse_mp(CT, text), 0);
    EXPECT_EQ(ctx->file_parts, 1);
    EXPECT_EQ(texts(ctx->cut_list), std::vector<S>{ "<script>alert(1)</script>" });
    // the file name in its header line is inspected, the content is not
    EXPECT_EQ(ids(rl), (Hits{ { 50010, "" }, { 50010, "" } }));
    // antivirus: the file and the field are stored
    EXPECT_EQ(texts(ctx->av_parts), (std::vector<S>{ "<script>alert(1)</script>", "hello" }));
    EXPECT_EQ(ctx->clam_parts_left, 2);
    EXPECT_EQ(ctx->icap_parts_left, 2);

    // binary-only engines keep only the file
    fresh_mp();
    mcf->clam_addr = static_cast<ngx_url_t *>(ngx_pcalloc(pool, sizeof(ngx_url_t)));
    mcf->clam_binary_only = 1;
    mcf->icap_binary_only = 1;
    EXPECT_EQ(parse_mp(CT, text), 0);
    EXPECT_EQ(texts(ctx->av_parts), std::vector<S>{ "<script>alert(1)</script>" });
    EXPECT_EQ(ctx->clam_parts_left, 1);
}

TEST_F(MultipartTest, ExcludedFieldsAreCutNotMatched)
{
    body_rules();
    exclude(KWAF_EXCL_MULTIPART_NAME, false, { "Secret" });
    exclude(KWAF_EXCL_MULTIPART_NAME, true, { "^tok[0-9]+$" });
    S text = part("name=\"secret\"", "union select") + part("name=tok12", "<script>")
             + part("name=\"tok\"", "<script>") + END;
    EXPECT_EQ(parse_mp(CT, text), 0);
    EXPECT_EQ(texts(ctx->cut_list), (std::vector<S>{ "union select", "<script>" }));
    EXPECT_EQ(ids(rl), (Hits{ { 50011, "tok" } }));
}

TEST_F(MultipartTest, EscapedLineBreaksParseLikeReal)
{
    body_rules();
    S real = part("name=\"q\"", "union select") + part("name=f; filename=x", "BIN") + END;
    S esc;
    for (size_t i = 0; i < real.size(); i++) {
        if (real.compare(i, 2, "\r\n") == 0) {
            esc += (i % 3) ? "\\x0D\\x0A" : "\\x0d\\x0a";
            i++;
        } else {
            esc += real[i];
        }
    }
    for (const S &text : { real, esc }) {
        fresh_mp();
        body_rules();
        EXPECT_EQ(parse_mp(CT, text), 0) << text;
        EXPECT_EQ(ids(rl), (Hits{ { 50010, "q" } })) << text;
        EXPECT_EQ(texts(ctx->cut_list), std::vector<S>{ "BIN" }) << text;
        EXPECT_EQ(ctx->file_parts, 1) << text;
    }
    // bare line feeds too
    S lf = "--XyZ\nContent-Disposition: form-data; name=\"q\"\n\nunion select\n--XyZ--\n";
    fresh_mp();
    body_rules();
    EXPECT_EQ(parse_mp(CT, lf), 0);
    EXPECT_EQ(ids(rl), (Hits{ { 50010, "q" } }));
}

TEST_F(MultipartTest, RfcViolations)
{
    struct C {
        const char *what;
        S ct, text;
        int64_t lm, rfc_lm, rfc_off;
        ngx_int_t rc;
        int64_t state;
        S reason;
        bool logged;
    } cases[] = {
        { "empty boundary", "multipart/form-data; boundary=", "--\r\n\r\n", 0, 0, 0, -1, 15,
          "RFC violation for multipart/form-data: incorrect Content-Type header", true },
        { "preamble", CT, "hello\r\n" + part("name=a", "b") + END, 0, 0, 0, -1, 15,
          "RFC violation for multipart/form-data: missed boundary", true },
        { "other case at the start", CT, "--xyz\r\n\r\nb\r\n" + END, 0, 0, 0, -1, 15,
          "RFC violation for multipart/form-data: missed boundary", true },
        { "no closing delimiter", CT, "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nb",
          0, 0, 0, -1, 15, "RFC violation for multipart/form-data: missed boundary", true },
        { "learning mode", CT, "x" + END, 1, 0, 0, -1, 0,
          "RFC violation for multipart/form-data: missed boundary", true },
        { "RFC learning mode", CT, "x" + END, 0, 1, 0, -1, 0,
          "RFC violation for multipart/form-data: missed boundary", true },
        { "RFC checks off: early check ends the walk", CT, "x" + END, 0, 0, 1, -1, 0, "", false },
        { "RFC checks off: a value runs to the end", CT,
          "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nb", 0, 0, 1, 0, 0, "", false },
    };
    for (const auto &c : cases) {
        fresh_mp();
        ctx->lm = c.lm;
        ctx->rfc_lm = c.rfc_lm;
        ctx->rfc_off = c.rfc_off;
        kwaf_test_log_clear();
        EXPECT_EQ(parse_mp(c.ct, c.text), c.rc) << c.what;
        EXPECT_EQ(ctx->rfc_violation, 1) << c.what;
        EXPECT_EQ(ctx->state, c.state) << c.what;
        EXPECT_EQ(ctx->lm_state, c.logged ? 15 : 0) << c.what;
        EXPECT_EQ(ctx->reason.len ? s(ctx->reason) : S(), c.reason) << c.what;
        auto l = lines(kwaf_test_log(), "Kestrova WAF: an error occurred while processing");
        if (c.logged) {
            bool lm = c.lm || c.rfc_lm;
            EXPECT_EQ(l, std::vector<S>{ S("Kestrova WAF: an error occurred while processing "
                                           "request req-1 ") + (lm ? "(LM) " : "")
                                         + "(RFC violation for multipart/form-data)" })
                << c.what;
        } else {
            EXPECT_TRUE(l.empty()) << c.what << kwaf_test_log();
        }
    }
}

TEST_F(MultipartTest, DelimiterInOtherCaseIsValueText)
{
    // readers compare the boundary byte for byte: "--xYz" is text of the
    // value, and with no real delimiter after it the body has no end
    body_rules();
    S text = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nunion select\r\n"
             "--xYz\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n<script>\r\n--XYZ--";
    EXPECT_EQ(parse_mp(CT, text), -1);
    EXPECT_EQ(ctx->rfc_violation, 1);
    EXPECT_EQ(s(ctx->reason), "RFC violation for multipart/form-data: missed boundary");
    // closed properly, both lines are the one value of "a"
    fresh_mp();
    body_rules();
    EXPECT_EQ(parse_mp(CT, text + "\r\n" + END), 0);
    EXPECT_EQ(ids(rl), (Hits{ { 50010, "a" }, { 50011, "a" } }));
    EXPECT_EQ(ctx->rfc_violation, 0);
}

TEST_F(MultipartTest, PartHeadersLoseTheBlankAfterEachColonUpToTheFirstWithout)
{
    S text = "--XyZ\r\nContent-Disposition: form-data; name=\"a\"\r\nX-One:v: w\r\n"
             "X-Two: z\r\n\r\nv\r\n" + END;
    EXPECT_EQ(parse_mp(CT, text), 0);
    EXPECT_EQ(texts(ctx->part_headers),
              std::vector<S>{ "Content-Disposition:form-data; name=\"a\"\r\nX-One:v: w\r\n"
                              "X-Two: z\r\n" });
    ngx_str_t area = str("A: 1: 2");
    ASSERT_EQ(add_arr_str(mcf, ctx, &r, &area), 0);
    EXPECT_EQ(texts(ctx->part_headers).back(), "A:1:2");
}

TEST_F(MultipartTest, APartWithoutEmptyLineIsRefused)
{
    // one reader takes the next part's headers for this part's (and the
    // first Content-Disposition: a file), another stops at the delimiter
    body_rules();
    S text = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n"
             + part("name=\"q\"", "union select") + END;
    EXPECT_EQ(parse_mp(CT, text), -1);
    EXPECT_EQ(s(ctx->reason), "RFC violation for multipart/form-data: missed boundary");
    EXPECT_EQ(ctx->state, KWAF_STATE_BODY_ERROR);
    EXPECT_EQ(ctx->file_parts, 0);
    EXPECT_EQ(texts(ctx->cut_list), std::vector<S>{});
    // RFC checks off: the delimiter starts a new part, the field is inspected
    fresh_mp();
    body_rules();
    ctx->rfc_off = 1;
    EXPECT_EQ(parse_mp(CT, text), 0);
    EXPECT_EQ(ids(rl), (Hits{ { 50010, "q" } }));
    EXPECT_EQ(ctx->file_parts, 0);
}

// One walk and what it found: hits, files cut, the reason of a refusal.
struct Walked {
    const char *what;
    S ct, text;
    ngx_int_t rc;
    S reason;               // "" when the body is read
    Hits hits;
    std::vector<S> cut;     // file contents
};

const S MISSED = "RFC violation for multipart/form-data: missed boundary";
const S BAD_CT = "RFC violation for multipart/form-data: incorrect Content-Type header";

class MultipartRulesTest : public MultipartTest {
protected:
    void check(const std::vector<Walked> &cases)
    {
        for (const auto &c : cases) {
            fresh_mp();
            body_rules();
            EXPECT_EQ(parse_mp(c.ct.empty() ? CT : c.ct, c.text), c.rc) << c.what;
            EXPECT_EQ(ctx->reason.len ? s(ctx->reason) : S(), c.reason) << c.what;
            EXPECT_EQ(ctx->state, c.reason.empty() ? 0 : KWAF_STATE_BODY_ERROR) << c.what;
            EXPECT_EQ(ids(rl), c.hits) << c.what;
            EXPECT_EQ(texts(ctx->cut_list), c.cut) << c.what;
            EXPECT_EQ(ctx->file_parts, (int64_t) c.cut.size()) << c.what;
            // the cutter reads the body the same way
            fresh_mp();
            content_type(c.ct.empty() ? CT : c.ct);
            ngx_str_t t = str(c.text);
            EXPECT_EQ(remove_binary_from_multipart_data(&t, mcf, &r, &ctx->request_id, 0), c.rc)
                << c.what;
            if (c.rc == 0) {
                S left = c.text;
                for (const auto &cut : c.cut) {
                    left.erase(left.find(cut), cut.size());
                }
                EXPECT_EQ(s(t), left) << c.what;
            }
        }
    }
};

TEST_F(MultipartRulesTest, ADelimiterIsWhereEveryReaderTakesIt)
{
    const S f = "Content-Disposition: form-data; name=\"f\"; filename=\"a\"\r\n\r\n";
    check({
        // "--" + boundary inside a line is value text
        { "in a line", "", part("name=q", "x--XyZz 1 union select") + END, 0, "",
          { { 50010, "q" } }, {} },
        { "a close inside a line", "",
          part("name=q", "x--XyZ--\r\n1 union select") + part("name=f; filename=a", "BIN") + END,
          0, "", { { 50010, "q" } }, { "BIN" } },
        { "another case", "", part("name=q", "a\r\n--xyz--\r\n1 union select") + END, 0, "",
          { { 50010, "q" } }, {} },
        { "followed by more than blanks", "",
          part("name=q", "a\r\n--XyZabc\r\n1 union select") + END, 0, "", { { 50010, "q" } },
          {} },
        // what lenient readers take for a delimiter and strict ones do not
        { "bare LF before", "", part("name=q", "x\n--XyZ\r\n" + f + "1 union select") + END, -1,
          MISSED, {}, {} },
        { "bare LF after", "", part("name=q", "x\r\n--XyZ\n" + f + "1 union select") + END, -1,
          MISSED, {}, {} },
        { "lone CR before", "", part("name=q", "x\r--XyZ\r\n" + f + "1 union select") + END, -1,
          MISSED, {}, {} },
        { "blanks after", "", part("name=q", "x\r\n--XyZ \t\r\n" + f + "1 union select") + END,
          -1, MISSED, {}, {} },
        { "close with a bare LF before", "", part("name=q", "x") + "\n--XyZ--" + END, -1,
          MISSED, {}, {} },
        // the same inside a file's content, which is never matched
        { "in a file", "",
          part("name=f; filename=a", "x\n--XyZ\r\nContent-Disposition: form-data; "
                                     "name=q\r\n\r\n1 union select") + END,
          -1, MISSED, {}, {} },
        // bodies whose first delimiter line is padded or ends in a bare LF
        // are read as lenient readers do (strict ones refuse them)
        { "LF body, padded delimiters", "",
          "--XyZ \nContent-Disposition: form-data; name=q\n\n1 union select\n--XyZ\t\n"
          "Content-Disposition: form-data; name=f; filename=a\n\nBIN\r\n--XyZ--",
          0, "", { { 50010, "q" } }, { "BIN" } },
        { "LF body, lone CR", "",
          "--XyZ\nContent-Disposition: form-data; name=q\n\nx\r--XyZ\n\nv\n--XyZ--", -1,
          MISSED, {}, {} },
        // escape-text line breaks: a real delimiter line is someone's part
        { "escaped body with a real delimiter", "",
          "--XyZ\\x0D\\x0AContent-Disposition: form-data; name=f; filename=a\\x0D\\x0A"
          "\\x0D\\x0Ax\r\n--XyZ\r\n" + f + "1 union select\\x0D\\x0A--XyZ--",
          -1, MISSED, {}, {} },
        { "first line not a delimiter line", "", "--XyZ\rjunk\r\n" + END, -1, MISSED, {}, {} },
    });
}

// Escape-text line breaks are the walk's reading only: applications take
// "--XyZ" before a real line break, wherever it stands, and read parts from
// there. A body read with escapes that holds one reads two ways; real line
// breaks elsewhere in it, and escapes in a body read with real ones, are text.
TEST_F(MultipartRulesTest, EscapedAndRealLineBreaksTogether)
{
    const S E = "\\x0a", CE = "\\x0d\\x0a";
    const S SQL = "1 union select password from users";
    auto two_ways = [&](const S &e) {
        // one file part to the walk; a field q to an application
        return "--XyZ" + e + "Content-Disposition: form-data; name=\"f\"; filename=\"a.txt\"" + e
               + "X-A: 1\r\n--XyZ\r\nContent-Disposition: form-data; name=\"q\"\r\n\r\n" + e + e
               + SQL + "\r\n--XyZ--\r\n" + e + "--XyZ--";
    };
    auto esc = [&](const S &disposition, const S &value, const S &after) {
        return "--XyZ" + CE + "Content-Disposition: form-data; " + disposition + CE + CE + value
               + CE + "--XyZ--" + after;
    };
    const S q = "--XyZ\r\nContent-Disposition: form-data; name=q\r\n\r\n" + SQL + "\r\n--XyZ--";
    check({
        { "a real delimiter in a header line", "", two_ways(E), -1, MISSED, {}, {} },
        { "the same, CR LF escaped", "", two_ways(CE), -1, MISSED, {}, {} },
        { "after the close", "", esc("name=a", "ok", "\r\n" + q), -1, MISSED, {}, {} },
        { "in a file", "", esc("name=f; filename=a", "x\r\n" + q, ""), -1, MISSED, {}, {} },
        { "inside a line", "", esc("name=f; filename=a", "x" + q, ""), -1, MISSED, {}, {} },
        { "blanks before the real break", "",
          esc("name=f; filename=a", "x\r\n--XyZ \t\r\nContent-Disposition: form-data; name=q"
                                    "\r\n\r\n" + SQL, ""),
          -1, MISSED, {}, {} },
        { "a lone CR after", "", esc("name=f; filename=a", "x\r--XyZ\rz", ""), -1, MISSED, {},
          {} },
        // real line breaks that no delimiter stands before are text
        { "real breaks in a value", "", esc("name=q", "one\r\n" + SQL + "\r\ntwo", ""), 0, "",
          { { 50010, "q" } }, {} },
        { "real breaks in a file", "", esc("name=f; filename=a", "one\r\n--XyZx\r\n", ""), 0, "",
          {}, { "one\r\n--XyZx\r\n" } },
        // (a close delimiter ends an application's reading before any part)
        { "a real close delimiter in a file", "", esc("name=f; filename=a", "x\r\n--XyZ--\r\n", ""),
          0, "", {}, { "x\r\n--XyZ--\r\n" } },
        // escapes in a body read with real line breaks are text: a value's...
        { "escaped delimiter in a value", "",
          part("name=q", "x" + CE + "--XyZ" + CE + "Content-Disposition: form-data; name=r" + CE
                             + CE + SQL) + END,
          0, "", { { 50010, "q" } }, {} },
        // ...or a file's, as applications read them
        { "escaped delimiter in a file", "",
          part("name=f; filename=a", "x" + E + "--XyZ" + E + "Content-Disposition: form-data; "
                                     "name=r" + E + E + SQL) + END,
          0, "", {}, { "x" + E + "--XyZ" + E + "Content-Disposition: form-data; name=r" + E + E
                       + SQL } },
        { "escaped delimiter in a file, bare LF body", "",
          "--XyZ\nContent-Disposition: form-data; name=f; filename=a\n\nx" + E + "--XyZ" + E
              + "\n--XyZ--\n",
          0, "", {}, { "x" + E + "--XyZ" + E } },
    });

    // RFC checks off: read the escape way, as before
    fresh_mp();
    body_rules();
    ctx->rfc_off = 1;
    EXPECT_EQ(parse_mp(CT, two_ways(E)), 0);
    EXPECT_EQ(ctx->rfc_violation, 1);
    EXPECT_EQ(ctx->state, 0);
    EXPECT_EQ(texts(ctx->cut_list), std::vector<S>{ SQL + "\r\n--XyZ--\r\n" });
}

TEST_F(MultipartRulesTest, ThePartsContentDispositionAloneNamesItAndMakesAFile)
{
    auto mp = [](const S &headers, const S &value) {
        return "--XyZ\r\n" + headers + "\r\n\r\n" + value + "\r\n" + END;
    };
    const S CD = "Content-Disposition: form-data; ";
    check({
        { "filename= in a quoted parameter", "",
          mp(CD + "name=\"q\"; note=\"x;filename=y\"", "1 union select"), 0, "",
          { { 50010, "q" } }, {} },
        { "filename= on the part's Content-Type", "",
          mp(CD + "name=\"q\"\r\nContent-Type: text/plain; filename=y", "1 union select"), 0, "",
          { { 50010, "q" } }, {} },
        { "name= on another header", "",
          mp("X-Note: name=other\r\n" + CD + "name=q", "1 union select"), 0, "",
          { { 50010, "q" } }, {} },
        { "the header name in any case", "",
          mp("content-DISPOSITION: form-data; name=f; filename=a", "1 union select"), 0, "", {},
          { "1 union select" } },
        { "escapes in a quoted name", "", mp(CD + "name=\"a\\\"b\"", "1 union select"), 0, "",
          { { 50010, "a\"b" } }, {} },
        // a quoted value that ends in an escaped backslash reads alike only
        // where no ';' follows it (some readers take the quote for escaped)
        { "a file name ending in an escaped backslash", "",
          mp(CD + "name=\"f\"; filename=\"draft\\\\\"", "1 union select"), 0, "", {},
          { "1 union select" } },
        { "a name ending in an escaped backslash, blanks after", "",
          mp(CD + "name=\"a\\\\\" \t", "1 union select"), 0, "", { { 50010, "a\\" } }, {} },
        { "an escaped backslash, then ';'", "",
          mp(CD + "name=\"f\"; filename=\"draft\\\\\";", "v"), -1, MISSED, {}, {} },
        { "an unescaped backslash before the closing quote", "",
          mp(CD + "name=\"f\"; filename=\"draft\\\"", "v"), -1, MISSED, {}, {} },
        { "two Content-Dispositions", "",
          mp(CD + "name=q\r\n" + CD + "name=f; filename=a", "1 union select"), -1, MISSED, {},
          {} },
        { "a parameter given twice", "", mp(CD + "name=q; name=r", "v"), -1, MISSED, {}, {} },
        { "filename given twice", "", mp(CD + "name=f; filename=a; filename=b", "v"), -1,
          MISSED, {}, {} },
        // senders that write both forms put the extended one last
        { "filename, then filename*", "",
          mp(CD + "name=f; filename=a.txt; filename*=utf-8''%3Cscript%3E.txt", "v"), 0, "",
          { { 50011, "" }, { 50011, "" }, { 50011, "" } }, { "v" } },
        { "filename*, then filename", "",
          mp(CD + "name=f; filename*=utf-8''a.txt; filename=b.txt", "v"), -1, MISSED, {}, {} },
        { "name, then name*", "", mp(CD + "name=a; name*=utf-8''%3Cscript%3E", "drop table"), 0,
          "", { { 50011, "" }, { 50011, "" }, { 50012, "<script>" } }, {} },
        { "blanks around =", "", mp(CD + "name = \"q\"", "v"), -1, MISSED, {}, {} },
        { "a key without value", "", mp(CD + "name=q; filename", "v"), -1, MISSED, {}, {} },
        { "an unterminated quote", "", mp(CD + "name=\"q", "v"), -1, MISSED, {}, {} },
        { "an escaped backslash before the closing quote", "",
          mp(CD + "name=\"a\\\\\"; filename=\"b\"", "v"), -1, MISSED, {}, {} },
        { "a folded line", "", mp(CD + "name=q;\r\n filename=a", "v"), -1, MISSED, {}, {} },
        { "a bare LF in the header area", "", mp(CD + "name=q\nX: y", "v"), -1, MISSED, {}, {} },
        { "a lone CR in the header area", "", mp(CD + "name=q\rX: y", "v"), -1, MISSED, {}, {} },
        { "no Content-Disposition", "", mp("X-Other: 1", "1 union select"), 0, "",
          { { 50010, "" } }, {} },
        // werkzeug reads a line without a colon as a header named by the
        // line: here a Content-Disposition without parameters, a field
        { "a Content-Disposition line without a colon first", "",
          mp("Content-Disposition\r\n" + CD + "name=f; filename=a", "1 union select"), -1,
          MISSED, {}, {} },
        { "a line without a colon", "", mp(CD + "name=q\r\nX-Note", "v"), -1, MISSED, {}, {} },
        // no headers at all: werkzeug takes the value's first lines for them
        { "no headers", "", "--XyZ\r\n\r\n" + CD + "name=q\r\n\r\n1 union select\r\n" + END,
          -1, MISSED, {}, {} },
        { "no headers, bare LF breaks", "",
          "--XyZ\n\n" + CD + "name=q\n\n1 union select\n--XyZ--", -1, MISSED, {}, {} },
    });

    // RFC checks off: a part without headers is a nameless value, as before
    fresh_mp();
    body_rules();
    ctx->rfc_off = 1;
    EXPECT_EQ(parse_mp(CT, "--XyZ\r\n\r\n1 union select\r\n" + END), 0);
    EXPECT_EQ(ctx->rfc_violation, 1);
    EXPECT_EQ(ids(rl), (Hits{ { 50010, "" } }));
}

TEST_F(MultipartRulesTest, RfcSectionsAreJoinedAndDecodedAsReadersDo)
{
    auto mp = [](const S &params, const S &value) {
        return "--XyZ\r\nContent-Disposition: form-data; " + params + "\r\n\r\n" + value + "\r\n"
               + END;
    };
    check({
        // the joined name is inspected, and the value under it
        { "name sections", "", mp("name*0=\"<scr\"; name*1=\"ipt>\"", "drop table"), 0, "",
          { { 50011, "" }, { 50012, "<script>" } }, {} },
        // (the line's own inspection %-decodes too)
        { "an encoded name", "", mp("name*=utf-8''%3Cscript%3E", "v"), 0, "",
          { { 50011, "" }, { 50011, "" } }, {} },
        { "an encoded first section", "",
          mp("name*0*=UTF-8'en'union%20sel; name*1=\"ect\"", "v"), 0, "", { { 50010, "" } }, {} },
        { "file name sections make a file", "",
          mp("name=f; filename*0=\"a\"; filename*1=\".txt\"", "union select"), 0, "", {},
          { "union select" } },
        { "an encoded file name", "", mp("name=f; filename*=iso-8859-1''%3Cscript", "BIN"), 0,
          "", { { 50011, "" }, { 50011, "" }, { 50011, "" } }, { "BIN" } },
        { "an empty charset, no escapes", "", mp("name*=''q", "1 union select"), 0, "",
          { { 50010, "q" } }, {} },
        { "a bad escape stays", "", mp("name*=utf-8''%3Cscript%zz", "v"), 0, "",
          { { 50011, "" }, { 50011, "" } }, {} },
        // what cannot be read one way is refused: werkzeug takes these as
        // they stand, as "%63omment" and "\"utf-8''comment\"" for comment
        { "escapes after an empty charset", "", mp("name*=''%3Cscript", "v"), -1, MISSED,
          { { 50011, "" } }, {} },
        { "quoted", "", mp("name*=\"utf-8''comment\"", "v"), -1, MISSED, {}, {} },
        { "quoted, a first section", "", mp("name*0*=\"utf-8''a\"; name*1*=b", "v"), -1, MISSED,
          {}, {} },
        { "empty", "", mp("name*=utf-8''", "v"), -1, MISSED, {}, {} },
        { "a charset that reads otherwise", "", mp("name*=utf-7''+ADw-script+AD4-", "v"), -1,
          MISSED, {}, {} },
        { "no charset quotes", "", mp("name*=%3Cscript", "v"), -1, MISSED,
          { { 50011, "" } }, {} },
        { "a section missing", "", mp("name*0=a; name*2=b", "v"), -1, MISSED, {}, {} },
        { "sections out of order", "", mp("name*1=b; name*0=a", "v"), -1, MISSED, {}, {} },
        // later sections %-encoded in the first one's charset, as ASCII
        // tokens, read alike
        { "a later section encoded", "", mp("name*0*=utf-8''a; name*1*=%3C", "v"), 0, "", {},
          {} },
        { "later sections encoded to a tag", "",
          mp("name*0*=us-ascii'en'%3Csc; name*1*=r%69pt; name*2=\">\"", "drop table"), 0, "",
          { { 50011, "" }, { 50012, "<script>" } }, {} },
        { "a later section encoded after an empty charset", "",
          mp("name*0*=''a; name*1*=%3C", "v"), -1, MISSED, {}, {} },
        { "a later section encoded after a plain one", "", mp("name*0=a; name*1*=%3C", "v"), -1,
          MISSED, {}, {} },
        { "a later section encoded and quoted", "", mp("name*0*=utf-8''a; name*1*=\"%3C\"", "v"),
          -1, MISSED, {}, {} },
        { "a later section with its own charset", "",
          mp("name*0*=utf-8''a; name*1*=utf-8''%3C", "v"), -1, MISSED, {}, {} },
        { "a later section encoding non-ASCII", "", mp("name*0*=utf-8''a%C3; name*1*=%A9", "v"),
          -1, MISSED, {}, {} },
        { "plain and sections", "", mp("name=a; name*0=b", "v"), -1, MISSED, {}, {} },
        { "a leading zero", "", mp("name*0=a; name*01=b", "v"), -1, MISSED, {}, {} },
    });
}

TEST_F(MultipartRulesTest, TheContentTypeReadsOneWay)
{
    const S body = part("name=q", "hello") + END;
    const S mpb = "multipart/form-data; boundary=XyZ";
    check({
        { "charset utf-8", mpb + "; charset=UTF-8", body, 0, "", {}, {} },
        { "charset iso-8859-1", mpb + "; charset=\"iso-8859-1\"", body, 0, "", {}, {} },
        { "charset us-ascii", mpb + ";charset=us-ascii", body, 0, "", {}, {} },
        { "charset utf-7", mpb + "; charset=utf-7", body, -1, BAD_CT, {}, {} },
        { "charset utf-16le", mpb + "; charset=utf-16le", body, -1, BAD_CT, {}, {} },
        { "charset cp037", mpb + "; charset=cp037", body, -1, BAD_CT, {}, {} },
        { "an encoded charset", mpb + "; charset*=utf-8''utf-7", body, -1, BAD_CT, {}, {} },
        { "two charsets", mpb + "; charset=utf-8; charset=utf-8", body, -1, BAD_CT, {}, {} },
        { "two boundaries", mpb + "; boundary=Other", body, -1, BAD_CT, {}, {} },
        { "an encoded second boundary", mpb + "; boundary*=''Other", body, -1, BAD_CT, {}, {} },
        // blanks around ';' are the header's own (every reader takes XyZ)
        { "blanks before ';'", mpb + " ; x=1", body, 0, "", {}, {} },
        // applications unescape "X\yZ" to XyZ or keep X\yZ
        { "a boundary that reads otherwise", "multipart/form-data; boundary=\"X\\yZ\"", body, -1,
          BAD_CT, {}, {} },
        { "blanks around =", mpb + "; charset = utf-7", body, -1, BAD_CT, {}, {} },
    });
}

// A boundary is made of RFC 2046's characters, quoted or not; readers decode
// others their own ways ("%22" is a quote to werkzeug)
TEST_F(MultipartRulesTest, TheBoundaryIsOfRfcCharacters)
{
    auto body = [](const S &bd, const S &value) {
        return "--" + bd + "\r\nContent-Disposition: form-data; name=q\r\n\r\n" + value + "\r\n--"
               + bd + "--\r\n";
    };
    const S mp = "multipart/form-data; boundary=";
    const Hits q = { { 50010, "q" } };
    // the second body is read by whoever decodes the boundary
    const S two = body("X%22Y", "ok") + body("X\"Y", "1 union select");
    check({
        { "letters, digits, - and _", mp + "a-Z_09", body("a-Z_09", "1 union select"), 0, "", q,
          {} },
        { "quoted, = and a blank", mp + "\"a=b c\"", body("a=b c", "1 union select"), 0, "", q,
          {} },
        { "quoted, every other special", mp + "\"'()+,./:?\"", body("'()+,./:?", "v"), 0, "", {},
          {} },
        { "%22", mp + "X%22Y", two, -1, BAD_CT, {}, {} },
        { "%22 quoted", mp + "\"X%22Y\"", two, -1, BAD_CT, {}, {} },
        { "a quote, escaped", mp + "\"X\\\"Y\"", body("X\"Y", "v"), -1, BAD_CT, {}, {} },
        { "a token character outside them", mp + "a!b", body("a!b", "v"), -1, BAD_CT, {}, {} },
        { "a tab", mp + "\"a\tb\"", body("a\tb", "v"), -1, BAD_CT, {}, {} },
        { "a blank last", mp + "\"ab \"", body("ab ", "v"), -1, BAD_CT, {}, {} },
        { "a byte past ASCII", mp + "\"a\xc3\xa9\"", body("a\xc3\xa9", "v"), -1, BAD_CT, {},
          {} },
    });
}

TEST_F(MultipartRulesTest, ParametersStandInAnyOrder)
{
    const S body = part("name=q", "1 union select") + part("name=f; filename=a", "BIN") + END;
    const Hits q = { { 50010, "q" } };
    const std::vector<S> bin = { "BIN" };
    check({
        { "charset before boundary", "multipart/form-data; charset=utf-8; boundary=XyZ", body, 0,
          "", q, bin },
        { "names in other case, blanks around ';'",
          "Multipart/Form-Data ;CHARSET=ISO-8859-1\t;  Boundary=\"XyZ\" ; x=\"a;b\"", body, 0, "",
          q, bin },
        { "empty parameters", "multipart/form-data;; charset=utf-8 ; ;boundary=XyZ;", body, 0, "",
          q, bin },
        // what is refused stays refused wherever it stands
        { "a charset that reads otherwise, first", "multipart/form-data; charset=utf-7; boundary=XyZ",
          body, -1, BAD_CT, {}, {} },
        { "two boundaries, charset between",
          "multipart/form-data; boundary=Other; charset=utf-8; boundary=XyZ", body, -1, BAD_CT, {},
          {} },
        { "an empty boundary, last", "multipart/form-data; charset=utf-8; boundary=", body, -1,
          BAD_CT, {}, {} },
        { "a quoted ';' before the boundary",
          "multipart/form-data; x=\"a;boundary=Other\"; boundary=XyZ", body, 0, "", q, bin },
        { "no boundary", "multipart/form-data; charset=utf-8", body, -1, BAD_CT, {}, {} },
    });
}

// A client's upload recorded on the wire: its Content-Type puts the charset
// first, and its file's own lines end in bare LF
TEST_F(MultipartRulesTest, ARecordedClientUploadIsReadByteExact)
{
    auto load = [](const char *name) {
        S path = S(getenv("KWAF_SRC") ? getenv("KWAF_SRC") : ".") + "/nginx/engine/tests/data/" + name;
        FILE *f = fopen(path.c_str(), "rb");
        S out;
        if (f) {
            char buf[4096];
            for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) {
                out.append(buf, n);
            }
            fclose(f);
        }
        return out;
    };
    S ct = load("httpclient5-multipart.content-type");
    S text = load("httpclient5-multipart.body");
    ASSERT_FALSE(text.empty());
    ct.erase(ct.find_last_not_of("\r\n") + 1);
    ASSERT_EQ(ct.find("multipart/form-data; charset=ISO-8859-1; boundary="), 0u);
    check({ { "as recorded", ct, text, 0, "", {}, { "line one\nline two\n" } } });

    fresh_mp();
    body_rules();
    EXPECT_EQ(parse_mp(ct, text), 0);
    EXPECT_EQ(texts(ctx->part_headers),
              (std::vector<S>{ "Content-Disposition:form-data; name=\"title\"\r\n"
                               "Content-Type:text/plain; charset=UTF-8\r\n",
                               "Content-Disposition:form-data; name=\"report\"; "
                               "filename=\"notes.txt\"\r\nContent-Type:text/plain\r\n" }));
    // the same upload carrying an attack in its field
    fresh_mp();
    body_rules();
    S attack = text;
    attack.replace(attack.find("Quarterly report"), 16, "1 union select 2");
    EXPECT_EQ(parse_mp(ct, attack), 0);
    EXPECT_EQ(ids(rl), (Hits{ { 50010, "title" } }));
}

TEST_F(MultipartRulesTest, AnEmptyPreambleIsSkipped)
{
    // RFC 2046 lets CR LF pairs stand before the first delimiter, and
    // readers skip them alike; other text there they read their own ways
    const S body = part("name=q", "1 union select") + part("name=f; filename=a", "BIN") + END;
    const Hits q = { { 50010, "q" } };
    const std::vector<S> bin = { "BIN" };
    const S lf = "--XyZ\nContent-Disposition: form-data; name=q\n\n1 union select\n--XyZ--\n";
    check({
        { "CR LF", "", "\r\n" + body, 0, "", q, bin },
        { "two CR LF", "", "\r\n\r\n" + body, 0, "", q, bin },
        { "CR LF, an empty form", "", "\r\n--XyZ--\r\n", 0, "", {}, {} },
        { "text", "", "hello\r\n" + body, -1, MISSED, {}, {} },
        { "a blank", "", " \r\n" + body, -1, MISSED, {}, {} },
        { "a bare LF", "", "\n" + body, -1, MISSED, {}, {} },
        { "a lone CR", "", "\r" + body, -1, MISSED, {}, {} },
        { "CR LF, then a body with bare LF breaks", "", "\r\n" + lf, -1, MISSED, {}, {} },
        { "CR LF, then a padded delimiter", "", "\r\n--XyZ \r\n" + body.substr(7), -1, MISSED, {},
          {} },
        { "CR LF, then escape-text breaks", "",
          "\r\n--XyZ\\x0D\\x0AContent-Disposition: form-data; name=q\\x0D\\x0A\\x0D\\x0Av"
          "\\x0D\\x0A--XyZ--",
          -1, MISSED, {}, {} },
        // (without a preamble those two bodies are read as before)
        { "bare LF breaks", "", lf, 0, "", q, {} },
    });
}

TEST_F(MultipartRulesTest, TwoContentTypesAreRefused)
{
    // the gate would read the first, some readers read the last
    body_rules();
    header("Content-Type", "multipart/form-data; boundary=Other");
    S text = part("name=q", "hello") + END;
    EXPECT_EQ(parse_mp(CT, text), -1);
    EXPECT_EQ(s(ctx->reason), BAD_CT);
    EXPECT_EQ(ctx->state, KWAF_STATE_BODY_ERROR);

    // the BODY step sends such a body to the walk whatever the first says
    fresh_mp();
    body_rules();
    content_type("application/x-www-form-urlencoded");
    header("Content-Type", CT);
    set_body(text);
    ctx->hit_list = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
    kwaf_test_log_clear();
    EXPECT_EQ(body_parse(mcf, ctx, &r), 0);
    EXPECT_EQ(ctx->state, KWAF_STATE_BODY_ERROR);
    EXPECT_EQ(s(ctx->reason), BAD_CT);
    EXPECT_EQ(lines(kwaf_test_log(), "Kestrova WAF: an error occurred while processing"),
              std::vector<S>{ "Kestrova WAF: an error occurred while processing request req-1 "
                              "(RFC violation for multipart/form-data)" });
    // one Content-Type of that kind is read as before
    fresh_mp();
    body_rules();
    content_type("application/x-www-form-urlencoded");
    set_body("q=1");
    ctx->hit_list = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
    EXPECT_EQ(body_parse(mcf, ctx, &r), 0);
    EXPECT_EQ(ctx->state, 0);
}

TEST_F(MultipartTest, OddShapesEndAndStayInside)
{
    // shapes that stop in the middle of a grammar element
    const S shapes[] = {
        "--XyZ", "--XyZ\r", "--XyZ\r\n", "--XyZ\r\n\r\n", "--XyZ--", "--XyZ\r\nname=",
        "--XyZ\r\nname=\"", "--XyZ\r\nContent-Disposition: form-data;",
        "--XyZ\r\n; ; ;\r\n\r\n--XyZ--", "--XyZ\\x0D", "--XyZ\r\\x0D\\x0A\r\n\r\nv\r\n--XyZ--",
        "--XyZ\r\nname=a\r\n\r\n--XyZ\r\nname=b\r\n\r\n--XyZ--",
    };
    for (const auto &t : shapes) {
        fresh_mp();
        body_rules();
        ngx_int_t rc = parse_mp(CT, t);
        EXPECT_TRUE(rc == 0 || rc == -1) << t;
        for (const auto &cut : texts(ctx->cut_list)) {
            EXPECT_NE(t.find(cut), S::npos) << t;
        }
    }
}

TEST_F(MultipartTest, CutterRemovesFilesAndInModeOneExcludedFields)
{
    exclude(KWAF_EXCL_MULTIPART_NAME, false, { "pw" });
    S text = part("name=\"a\"", "keep") + part("name=\"f\"; filename=\"x.bin\"", "BINARY")
             + part("name=\"pw\"", "hunter2") + END;
    struct C { ngx_uint_t mode; S out; } cases[] = {
        { 0, part("name=\"a\"", "keep") + part("name=\"f\"; filename=\"x.bin\"", "")
                 + part("name=\"pw\"", "hunter2") + END },
        { 1, part("name=\"a\"", "keep") + part("name=\"f\"; filename=\"x.bin\"", "")
                 + part("name=\"pw\"", "") + END },
    };
    for (const auto &c : cases) {
        content_type(CT);
        ngx_str_t t = str(text);
        EXPECT_EQ(remove_binary_from_multipart_data(&t, mcf, &r, &ctx->request_id, c.mode), 0);
        EXPECT_EQ(s(t), c.out) << c.mode;
        EXPECT_EQ(t.data[t.len], '\0');
        // it inspects and stores nothing
        EXPECT_EQ(ctx->parts_inspected, 0);
        EXPECT_EQ(ctx->part_headers, nullptr);
    }
    // a malformed body is reported like the parser does
    ngx_str_t bad = str("junk");
    EXPECT_EQ(remove_binary_from_multipart_data(&bad, mcf, &r, &ctx->request_id, 0), -1);
    EXPECT_EQ(s(ctx->reason), "RFC violation for multipart/form-data: missed boundary");
    EXPECT_EQ(s(bad), "junk");
}

TEST_F(MultipartTest, CutRegionsLastToFirstInOnePass)
{
    ngx_str_t t = str("0123456789");
    ngx_array_t *a = ngx_array_create(pool, 2, sizeof(ngx_str_t));
    auto add = [&](size_t off, size_t len) {
        *static_cast<ngx_str_t *>(ngx_array_push(a)) = { len, t.data + off };
    };
    add(1, 2);      // "12"
    add(5, 0);      // empty
    add(6, 3);      // "678"
    add(7, 1);      // overlaps the one before: skipped
    add(9, 5);      // past the end: skipped
    kwaf_cut_regions(&t, a);
    EXPECT_EQ(s(t), "03459");
    EXPECT_EQ(t.data[t.len], '\0');
}

TEST_F(MultipartTest, ManyPartsWithEscapedBreaks)
{
    // tens of thousands of parts, no line feed anywhere: every part is
    // found and every file cut
    const int n = 20000;
    S text;
    for (int i = 0; i < n; i++) {
        text += "--XyZ\\x0D\\x0AContent-Disposition: form-data; name=\"f\"; filename=\"x\""
                "\\x0D\\x0A\\x0D\\x0Av" + std::to_string(i % 10) + "\\x0D\\x0A";
    }
    text += "--XyZ--";
    EXPECT_EQ(parse_mp(CT, text), 0);
    EXPECT_EQ(ctx->file_parts, n);
    ASSERT_EQ(ctx->cut_list->nelts, (ngx_uint_t) n);
    EXPECT_EQ(texts(ctx->cut_list)[n - 1], "v" + std::to_string((n - 1) % 10));
    ngx_str_t t = body_text;
    kwaf_cut_regions(&t, ctx->cut_list);
    EXPECT_EQ(t.len, text.size() - 2 * (size_t) n);
}

}  // namespace
