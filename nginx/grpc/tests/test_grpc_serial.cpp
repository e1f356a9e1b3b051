// What the analyzers receive of a gRPC call, byte for byte: the zeq
// analysis line, the note, and the ICAP RESPMOD request with its preview.
#include "../../engine/tests/test_request_fixture.h"

#include "../kwaf_grpc.h"

#include <string>

namespace {

using S = std::string;

class GrpcSerialTest : public ExchangeTest {
protected:
    void SetUp() override
    {
        ExchangeTest::SetUp();
        no_variables(false);
        method(NGX_HTTP_POST, "POST");
        // start_sec is what every expected line shows as "timestamp":"1700000000".
        r.start_sec = 1700000000;
        conn.addr_text = str("10.0.0.1");
        host("shop.test");
        header("Content-Type", "application/grpc");
        // uri_raw and url_decoded get the same path, so the expected "url" field is simply the
        // base64 of "/pkg.Svc/Call" whichever of the two the serializer reads.
        ctx->uri_raw = str("/pkg.Svc/Call");
        ctx->url_decoded = str("/pkg.Svc/Call");
        ctx->port = 443;

        icap_url.url = str("icap.test:1344");
        icap_url.host = str("icap.test");
        mcf->icap_addr = &icap_url;
        mcf->icap_service = str("/avscan");
    }

    // Pushes the Host header, points headers_in.host at it and sets the server name to the same
    // value, so the value reaches both vhost and other_headers.
    void host(const S &value)
    {
        header("Host", value);
        auto *h = static_cast<ngx_table_elt_t *>(r.headers_in.headers.part.elts);
        // The header that header() just pushed is the last element of the list's first part; this
        // lookup relies on every header fitting in that first part.
        r.headers_in.host = &h[r.headers_in.headers.part.nelts - 1];
        server(value);
    }

    // form 0 gives the analysis line that ends in "mr":null, and form 1 gives the note that ends
    // in the lm codes and "status_code".
    S serial(const S &text, ngx_uint_t form)
    {
        ngx_str_t t = str(text), out = { 0, nullptr };
        EXPECT_EQ(kwaf_serial_grpc_data(&t, &r, mcf, &out, form), NGX_OK);
        // The serializer must leave a NUL one byte past len; this read checks it.
        EXPECT_EQ(out.data[out.len], '\0');
        return s(out);
    }

    std::pair<S, S> icap(const S &text)
    {
        ngx_str_t t = str(text), head = { 0, nullptr }, rest = { 0, nullptr };
        EXPECT_EQ(kwaf_grpc_serial_icap_data(&r, mcf, &t, &head, &rest), NGX_OK);
        // When the preview holds the whole body, rest.data stays null and the test sees an empty
        // string.
        return { s(head), rest.data ? s(rest) : S() };
    }

    // Builds every form's shared prefix up to and including the body field. "blocked" is fixed at
    // 0 here, so tests that vary it compare only the head of the line. vhost and headers can be
    // swapped for escaped values.
    S common(const S &body, const S &vhost = "shop.test", const S &headers = kHeaders)
    {
        return "\n{\"blocked\":0,\"mz\":\"\",\"timestamp\":\"1700000000\",\"request_id\":\"\","
               "\"ip\":\"10.0.0.1\",\"vhost\":\"" + vhost + "\",\"port\":\"443\","
               "\"method\":\"POST\",\"url\":\"" + b64("/pkg.Svc/Call") + "\",\"args\":\"\","
               "\"cookie\":\"\",\"ua\":\"\",\"referer\":\"\",\"other_headers\":\"" + headers
               + "\",\"body\":\"" + body + "\",";
    }

    // The Host line comes before the Content-Type line because SetUp adds them in that order.
    static const S kHeaders;
    ngx_url_t icap_url{};
};

// the engine's header text (base64 of the lines)
const S GrpcSerialTest::kHeaders = b64("Host: shop.test\r\nContent-Type: application/grpc\r\n");

TEST_F(GrpcSerialTest, AnalysisFormExactBytes)
{
    // The body is carried as base64 of the raw text; empty text gives an empty body field, not the
    // base64 of anything.
    EXPECT_EQ(serial("abc", 0),
              common(b64("abc")) + "\"mr\":null,\"request_type\":\"grpc\"}");
    // no text, no body
    EXPECT_EQ(serial("", 0), common("") + "\"mr\":null,\"request_type\":\"grpc\"}");
}

// From the cases, lm=1 alone yields all four codes. Otherwise bruteforce gives 7, malicious 8,
// flood 9 and ddos 10, joined by '|' in that order; for example, bf+ddos gives "7|10".
TEST_F(GrpcSerialTest, NoteFormCarriesBanCodesAndStatus)
{
    struct Case {
        int64_t lm, bf, mal, flood, ddos;
        const char *codes;
    } cases[] = {
        {1, 0, 0, 0, 0, "7|8|9|10"},
        {0, 0, 0, 0, 0, ""},
        {0, 1, 0, 0, 1, "7|10"},
        {0, 0, 1, 1, 0, "8|9"},
    };
    // Each pass sets all five inputs, so no case inherits values from the one before.
    for (const auto &c : cases) {
        ctx->lm = c.lm;
        ctx->bt_bruteforce = c.bf;
        ctx->bt_malicious = c.mal;
        ctx->bt_flood = c.flood;
        ctx->bt_ddos = c.ddos;
        EXPECT_EQ(serial("t", 1),
                  common(b64("t")) + "\"lm\":\"" + c.codes
                  + "\",\"request_type\":\"grpc\",\"status_code\":\"0\"}") << c.codes;
    }
}

TEST_F(GrpcSerialTest, ValuesCannotBreakTheLine)
{
    // CR and LF of the host become blanks; quotes and backslashes are escaped
    ngx_memzero(&r.headers_in, sizeof(r.headers_in));
    // Zeroing headers_in also wiped its list, so the list must be initialised again before host()
    // can push into it. Because only Host is then present, other_headers holds just that line.
    ASSERT_EQ(ngx_list_init(&r.headers_in.headers, pool, 4, sizeof(ngx_table_elt_t)), NGX_OK);
    host("a\r\nb\"c\\");
    // In vhost, CR and LF each become a blank ("a  b"), and quote and backslash get a backslash.
    // other_headers is base64 of the raw bytes, so it needs no escaping.
    EXPECT_EQ(serial("x", 0),
              common(b64("x"), "a  b\\\"c\\\\", b64("Host: a\r\nb\"c\\\r\n"))
              + "\"mr\":null,\"request_type\":\"grpc\"}");
}

// From the cases, blocked is 1 for state 1, for lm_state 2 with lm set, and for lm_state 1 with
// score_lm set; lm_state 2 without lm stays 0. A TRACE request drops the body.
TEST_F(GrpcSerialTest, BlockedValueAndBodyRules)
{
    struct Case {
        int64_t state, lm_state, lm, score_lm;
        ngx_uint_t method;
        const char *name;
        const char *blocked;
        bool body;
    } cases[] = {
        {0, 0, 0, 0, NGX_HTTP_POST, "POST", "0", true},
        {1, 0, 0, 0, NGX_HTTP_POST, "POST", "1", true},
        {0, 2, 1, 0, NGX_HTTP_POST, "POST", "1", true},
        {0, 1, 0, 1, NGX_HTTP_POST, "POST", "1", true},
        {0, 2, 0, 0, NGX_HTTP_POST, "POST", "0", true},
        {0, 0, 0, 0, NGX_HTTP_TRACE, "TRACE", "0", false},
    };
    for (const auto &c : cases) {
        ctx->state = c.state;
        ctx->lm_state = c.lm_state;
        ctx->lm = c.lm;
        ctx->score_lm = c.score_lm;
        r.method = c.method;
        r.method_name = str(c.name);
        S line = serial("abc", 0);
        // 12 is the length of "\n{\"blocked\":", so the slice is that prefix plus the expected
        // value.
        EXPECT_EQ(line.substr(0, 12 + std::string(c.blocked).size()),
                  S("\n{\"blocked\":") + c.blocked) << c.name << c.state << c.lm_state;
        EXPECT_NE(line.find("\"body\":\"" + S(c.body ? b64("abc") : "") + "\""), S::npos)
            << c.name;
    }
}

TEST_F(GrpcSerialTest, IcapRequestWithPreview)
{
    const S head =
        "RESPMOD icap://icap.test:1344/avscan ICAP/1.0\r\n"
        "Host: icap.test\r\n"
        "User-Agent: Kestrova WAF\r\n"
        "Allow: 204\r\n";
    // The Encapsulated header's res-body equals the length of the "Content-Length: N\r\n\r\n"
    // block that follows it; for example, N=2000 gives a 24-byte block, so res-body=24.
    auto enc = [](size_t n) {
        S e = "Content-Length: " + std::to_string(n) + "\r\n\r\n";
        return "Encapsulated: res-hdr=0, res-body=" + std::to_string(e.size()) + "\r\n\r\n" + e;
    };

    // 2000 bytes, default preview: 1024 in the head, the rest after it
    S text(2000, 'a');
    // Marking the bytes on both sides of the 1024 split makes a split one byte off show up.
    text[1023] = 'P';
    text[1024] = 'R';
    auto [h1, r1] = icap(text);
    // 400 is the hex chunk size 1024; the preview ends with a plain "0" chunk because more
    // follows.
    EXPECT_EQ(h1, head + "Preview: 1024\r\n" + enc(2000) + "400\r\n" + text.substr(0, 1024)
                  + "\r\n0\r\n\r\n");
    // The rest is one chunk of 3d0 (976 = 2000 - 1024) followed by the last-chunk.
    EXPECT_EQ(r1, "3d0\r\n" + text.substr(1024) + "\r\n0\r\n\r\n");

    // exactly the preview size: the preview is the whole body
    mcf->icap_preview = str("16");
    auto [h2, r2] = icap(S(16, 'b'));
    // When the body equals the preview (16 = hex 10), the preview ends in "0; ieof" and nothing is
    // left to send.
    EXPECT_EQ(h2, head + "Preview: 16\r\n" + enc(16) + "10\r\n" + S(16, 'b') + "\r\n0; ieof\r\n\r\n");
    EXPECT_EQ(r2, "");

    // a preview size that is no number: larger than any text
    mcf->icap_preview = str("lots");
    auto [h3, r3] = icap(S(3000, 'c'));
    // A preview value that is not a number lets the whole 3000 bytes (hex bb8) go into the
    // preview.
    EXPECT_EQ(h3, head + "Preview: 3000\r\n" + enc(3000) + "bb8\r\n" + S(3000, 'c')
                  + "\r\n0; ieof\r\n\r\n");
    EXPECT_EQ(r3, "");

    // no text: the headers only
    mcf->icap_preview.len = 0;
    auto [h4, r4] = icap("");
    // With no text there are no chunks at all: the head stops after the Encapsulated header.
    EXPECT_EQ(h4, head + "Preview: 0\r\nEncapsulated: res-hdr=0, res-body=21\r\n\r\n");
    EXPECT_EQ(r4, "");
}

}  // namespace
