// The API-firewall exchange without sockets: the check request byte by
// byte, the percent-encoder, the reply parser's verdicts and the helpers.
#include "test_request_fixture.h"

extern "C" {
#include <ngx_md5.h>
}

#include <string>

namespace {

using S = std::string;

// Returns the 32 lowercase hex digits of the MD5 of the input, built with nginx's own MD5 and hex
// dump. The tests use it to predict the first path segment of the check request, which is the
// digest of the schema key shop.test.
S md5hex(const S &in)
{
    // Sixteen digest bytes give 32 hex characters; the 33rd byte of h is never written or
    // returned.
    u_char d[16], h[33];
    ngx_md5_t m;
    ngx_md5_init(&m);
    ngx_md5_update(&m, in.data(), in.size());
    ngx_md5_final(d, &m);
    ngx_hex_dump(h, d, 16);
    return S((const char *) h, 32);
}

// Each test starts from a POST of /items over HTTP/1.1, checked under the schema key shop.test. A
// test overrides method, URI or protocol after SetUp where a case needs it.
class AfTest : public ExchangeTest {
protected:
    void SetUp() override
    {
        ExchangeTest::SetUp();
        method(NGX_HTTP_POST, "POST");
        r.http_protocol = str("HTTP/1.1");
        r.uri = str("/items");
        ctx->af_schema_key = str("shop.test");
    }

    // Serializes the check request for r and returns its bytes; a nonzero return from the
    // serializer shows up as a test failure, not as an exception.
    S serial()
    {
        ngx_str_t out;
        EXPECT_EQ(kwaf_serial_openapi_data(&r, mcf, &out), 0);
        return s(out);
    }
};

// Pins the whole request. It starts with a blank before the method and has the schema digest as
// first path segment, with high bytes of the arguments percent-encoded in lowercase. Expect:
// 100-continue and the client's forged id header are dropped, Content-Length is rewritten from the
// body, and the id req-1 is added as the last header before the blank line.
TEST_F(AfTest, CheckRequestExactBytes)
{
    header("Host", "shop.test");
    header("Expect", "100-continue");
    // The client claims 5 bytes, but the expected text carries Content-Length: 3, the length of
    // the af_body set below.
    header("Content-Length", "5");
    header("x-kwaf-oa-request-id", "forged");
    header("X-Tenant", "acme");
    ctx->af_body = str("a=1");
    // Two high bytes in the query string; the expected request line carries them as %c3%a9.
    r.args = str("limit=5&q=\xc3\xa9");
    EXPECT_EQ(serial(),
              " POST /" + md5hex("shop.test") + "/items?limit=5&q=%c3%a9 HTTP/1.1\r\n"
              "Host: shop.test\r\nContent-Length: 3\r\nX-Tenant: acme\r\n"
              "x-kwaf-oa-request-id: req-1\r\n\r\na=1");
}

// Each case is a fresh GET. expect_line is the request line and expect_headers is everything
// before the id header, so a case also proves which client headers vanish: Transfer-Encoding goes
// and Content-Length comes, HTTP/2.0 becomes HTTP/1.1, and an Expect other than 100-continue
// stays.
TEST_F(AfTest, CheckRequestFraming)
{
    struct C {
        const char *what;
        std::vector<std::pair<S, S>> headers;
        S body, uri, protocol;
        S expect_line, expect_headers;
    } cases[] = {
        { "no arguments: no question mark", {}, "", "/a", "HTTP/1.0",
          " GET /" + md5hex("shop.test") + "/a HTTP/1.0\r\n", "" },
        { "chunked body: length set, transfer encoding dropped",
          { { "Transfer-Encoding", "chunked" } }, "abc", "/a", "HTTP/1.1",
          " GET /" + md5hex("shop.test") + "/a HTTP/1.1\r\n", "Content-Length: 3\r\n" },
        { "blank and high bytes in the path cannot split the request line", {}, "",
          "/a b\xc3", "HTTP/1.1", " GET /" + md5hex("shop.test") + "/a%20b%c3 HTTP/1.1\r\n",
          "" },
        { "HTTP/2 client: an HTTP/1.1 check", {}, "", "/a", "HTTP/2.0",
          " GET /" + md5hex("shop.test") + "/a HTTP/1.1\r\n", "" },
        { "Expect of another value stays", { { "Expect", "x" } }, "", "/a", "HTTP/1.1",
          " GET /" + md5hex("shop.test") + "/a HTTP/1.1\r\n", "Expect: x\r\n" },
    };
    // TearDown and SetUp give each case its own request, context and header list, so headers from
    // one case never leak into the next.
    for (const auto &c : cases) {
        TearDown();
        SetUp();
        // SetUp made the request a POST; every framing case expects GET in the request line.
        r.method = NGX_HTTP_GET;
        r.method_name = str("GET");
        r.uri = str(c.uri);
        r.http_protocol = str(c.protocol);
        for (const auto &h : c.headers) {
            header(h.first, h.second);
        }
        // An empty body leaves af_body as SetUp left it, and the expected text then ends right
        // after the blank line.
        if (!c.body.empty()) {
            ctx->af_body = str(c.body);
        }
        // Every case ends the same way: the id header, the blank line, then the body bytes
        // unchanged.
        EXPECT_EQ(serial(), c.expect_line + c.expect_headers + "x-kwaf-oa-request-id: req-1\r\n\r\n"
                  + c.body) << c.what;
    }
}

// af_encode leaves bytes from 0x20 through 0x7e as they are and writes any other byte as % plus
// two lowercase hex digits, so the four-byte input with a zero byte becomes three escapes; an
// empty input fails with -1. The framing test shows the blank kept here is still escaped in the
// request line.
TEST_F(AfTest, EncoderCharset)
{
    struct C { S in; S out; ngx_int_t rc; } cases[] = {
        { "/a b", "/a b", 0 },                 // a blank travels as it is
        { "/\xc3\xa9", "/%c3%a9", 0 },
        { S("/\x00\x1f\x7f", 4), "/%00%1f%7f", 0 },
        { "~!*", "~!*", 0 },
        { "", "", -1 },
    };
    for (const auto &c : cases) {
        ngx_str_t in = str(c.in), out;
        EXPECT_EQ(af_encode(&r, &in, &out), c.rc) << c.in;
        // out is only read when the call returned 0; for the failing case the empty string stands
        // on both sides.
        EXPECT_EQ(c.rc == 0 ? s(out) : S(), c.out) << c.in;
    }
    // Charset bounds: 0x20 and 0x7e are inside (0), their neighbours 0x1f and 0x7f outside (-1).
    EXPECT_EQ(af_in_charset(0x20), 0);
    EXPECT_EQ(af_in_charset(0x7e), 0);
    EXPECT_EQ(af_in_charset(0x7f), -1);
    EXPECT_EQ(af_in_charset(0x1f), -1);
}

TEST_F(AfTest, ReplyVerdicts)
{
    const S id = "x-kwaf-oa-request-id: req-1\r\n";
    // af_lm and lm are inputs. state, lm_state, af_sending and the hit count are what af_parse_re
    // must leave, and line is a substring the log must contain. af_sending left at 1 marks an
    // unusable reply that is logged with its attempt number; 0 means a verdict or an accepted
    // answer.
    struct C {
        const char *what;
        S reply;
        // With lm set, a block goes only to lm_state and state stays 0. With af_lm set, neither
        // state moves, though the log still reports the block as (LM).
        int64_t af_lm, lm;
        // 14 is the value both block cases leave in the states. A 200 whose id begins with req-1
        // passes, and a 500 clears sending with no verdict. A 422 with an empty zones array still
        // blocks with zero hits, while a zone object without a name sets the states but keeps
        // sending at 1 with no hit.
        int64_t state, lm_state, sending, hits;
        const char *line;
    } cases[] = {
        { "200 with the id", "HTTP/1.1 200 OK\r\n" + id + "\r\n{}", 0, 0, 0, 0, 0, 0, nullptr },
        { "interim 100 lines are skipped",
          "HTTP/1.1 100 Continue\r\nHTTP/1.1 100 Continue\r\nHTTP/1.1 200 OK\r\n" + id + "\r\n",
          0, 0, 0, 0, 0, 0, nullptr },
        { "200 with a longer id", "HTTP/1.1 200 OK\r\nx-kwaf-oa-request-id: req-1zz\r\n\r\n", 0,
          0, 0, 0, 0, 0, nullptr },
        { "200 without the id", "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", 0, 0, 0, 0, 1, 0,
          "from Kestrova API Firewall (attempt 1)" },
        { "200 with another id", "HTTP/1.1 200 OK\r\nx-kwaf-oa-request-id: nope\r\n\r\n", 0, 0,
          0, 0, 1, 0, "invalid request ID received from Kestrova API Firewall (sent: req-1, "
                      "received: nope)" },
        { "405", "HTTP/1.1 405 Method Not Allowed\r\n\r\n", 0, 0, 14, 14, 0, 1,
          "the request req-1 has been blocked by Kestrova API Firewall in Method" },
        { "422 with zones",
          "HTTP/1.1 422 Unprocessable Entity\r\n" + id + "\r\n{\"zones\":[{\"name\":\"ARGS\","
          "\"value\":\"bGltaXQ=\"},{\"name\":\"$HEADERS_VAR:X-Tenant\",\"value\":\"dA==\"}]}",
          0, 0, 14, 14, 0, 2,
          "the request req-1 has been blocked by Kestrova API Firewall in ARGS,X-Tenant" },
        { "422 in learning mode", "HTTP/1.1 422 X\r\n" + id + "\r\n{\"zones\":[{\"name\":\"URL\","
          "\"value\":\"v\"}]}", 0, 1, 0, 14, 0, 1, "blocked (LM) by Kestrova API Firewall in URL" },
        { "422 with API-firewall learning", "HTTP/1.1 422 X\r\n" + id + "\r\n{\"zones\":[]}", 1,
          0, 0, 0, 0, 0, "blocked (LM) by Kestrova API Firewall in " },
        { "422 with an empty zones array", "HTTP/1.1 422 X\r\n" + id + "\r\n{\"zones\":[]}", 0,
          0, 14, 14, 0, 0, "blocked by Kestrova API Firewall in " },
        { "422 object without a name", "HTTP/1.1 422 X\r\n" + id + "\r\n{\"zones\":[{\"value\":"
          "\"v\"}]}", 0, 0, 14, 14, 1, 0, "from Kestrova API Firewall (attempt 1)" },
        { "422 without zones", "HTTP/1.1 422 X\r\n" + id + "\r\n{\"detail\":1}", 0, 0, 0, 0, 1,
          0, "(attempt 1)" },
        { "422 with another id does not block",
          "HTTP/1.1 422 X\r\nx-kwaf-oa-request-id: other\r\n\r\n{\"zones\":[{\"name\":\"URL\","
          "\"value\":\"v\"}]}", 0, 0, 0, 0, 1, 0, "received: other)" },
        { "500: unjudged", "HTTP/1.1 500 Internal Server Error\r\n\r\n", 0, 0, 0, 0, 0, 0,
          nullptr },
        { "empty", "", 0, 0, 0, 0, 1, 0, "(attempt 1)" },
    };
    // Each case resets both states and sets sending and attempts to 1, so every retry line reads
    // (attempt 1). The log is cleared so find only sees this case's lines.
    for (const auto &c : cases) {
        ctx->state = 0;
        ctx->lm_state = 0;
        ctx->af_lm = c.af_lm;
        ctx->lm = c.lm;
        ctx->af_sending = 1;
        ctx->af_attempts = 1;
        kwaf_test_log_clear();
        ngx_buf_t b = reply(c.reply);
        ngx_str_t sent = ngx_string("req-1");
        af_parse_re(&r, ctx, &b, &sent);
        EXPECT_EQ(ctx->state, c.state) << c.what;
        EXPECT_EQ(ctx->lm_state, c.lm_state) << c.what;
        EXPECT_EQ(ctx->af_sending, c.sending) << c.what;
        EXPECT_EQ((int64_t) ctx->af_hit_count, c.hits) << c.what;
        // Cases with a null line, such as the 500, are judged by the counters alone.
        if (c.line) {
            EXPECT_NE(kwaf_test_log().find(c.line), S::npos) << c.what << "\n" << kwaf_test_log();
        }
    }
}

// Zone objects become hits in order. A name prefixed $HEADERS_VAR: gives the headers zone with the
// rest as header name, BODY gives the body zone, and value is kept as received, still base64.
TEST_F(AfTest, ZoneFindingsBecomeHits)
{
    ngx_buf_t b = reply("HTTP/1.1 422 X\r\nx-kwaf-oa-request-id: req-1\r\n\r\n{\"zones\":["
                        "{\"name\":\"$HEADERS_VAR:X-Tenant\",\"value\":\"dA==\"},"
                        "{\"name\":\"BODY\",\"value\":\"Yg==\"}]}");
    ngx_str_t sent = ngx_string("req-1");
    af_parse_re(&r, ctx, &b, &sent);
    ASSERT_EQ(ctx->af_hit_count, 2u);
    EXPECT_EQ(ctx->af_hits[0]->zone, (uint64_t) KWAF_ZONE_HEADERS);
    EXPECT_EQ(s(ctx->af_hits[0]->header_name), "X-Tenant");
    EXPECT_EQ(s(ctx->af_hits[0]->text), "dA==");
    EXPECT_EQ(ctx->af_hits[1]->zone, (uint64_t) KWAF_ZONE_BODY);
    EXPECT_EQ(s(ctx->af_hits[1]->text), "Yg==");
}

// A method outside the allowed set yields one method-zone hit with no rule. Its text is base64 of
// a message naming the method and the path.
TEST_F(AfTest, MethodBlockFinding)
{
    r.method_name = str("PROPFIND");
    r.uri = str("/dav");
    make_af_method_block(mcf, &r, ctx);
    ASSERT_EQ(ctx->af_hit_count, 1u);
    EXPECT_EQ(ctx->af_hits[0]->zone, (uint64_t) KWAF_ZONE_METHOD);
    EXPECT_EQ(ctx->af_hits[0]->rule, nullptr);
    ngx_str_t dec;
    S enc = s(ctx->af_hits[0]->text);
    // Decoding never lengthens text, so a buffer the size of the encoded form is enough; resize
    // then cuts it to the decoded length.
    S plain(enc.size(), '\0');
    ngx_str_t src = { enc.size(), (u_char *) enc.data() };
    dec.data = (u_char *) &plain[0];
    ASSERT_EQ(ngx_decode_base64(&dec, &src), NGX_OK);
    plain.resize(dec.len);
    EXPECT_EQ(plain, "Method \"PROPFIND\" is not allowed in path \"/dav\"");
}

// With the limit at 2, two 200 replies without an id at attempts 1 and 2 are both unusable.
// Afterwards the request is in analyzer-fail state, its reason is set, and a timeout block line is
// logged.
TEST_F(AfTest, UnusableRepliesGiveUpAtTheLimit)
{
    zeq_max_send_count = 2;
    ngx_str_t sent = ngx_string("req-1");
    for (int64_t attempt = 1; attempt <= 2; attempt++) {
        ctx->af_attempts = attempt;
        ngx_buf_t b = reply("HTTP/1.1 200 OK\r\n\r\n");
        af_parse_re(&r, ctx, &b, &sent);
    }
    EXPECT_EQ(ctx->state, KWAF_STATE_ANALYZER_FAIL);
    EXPECT_EQ(s(ctx->reason), "Incorrect response received from Kestrova API Firewall");
    EXPECT_NE(kwaf_test_log().find("has been blocked because timeout occurred while sending "
                                   "request to Kestrova API Firewall"), S::npos);
}

// get_json_zone returns the i-th brace-delimited piece of a comma-separated list, without the
// blanks around the commas. An index past the last, here 3, gives null data and length 0.
TEST(AfHelpers, JsonZonePieces)
{
    S text = "{\"a\":1},{\"b\":2} , {\"c\":3}";
    struct C { ngx_uint_t i; const char *piece; } cases[] = {
        { 0, "{\"a\":1}" }, { 1, "{\"b\":2}" }, { 2, "{\"c\":3}" }, { 3, nullptr },
    };
    for (const auto &c : cases) {
        ngx_str_t out;
        get_json_zone(text.size(), (u_char *) text.data(), c.i, &out);
        if (c.piece) {
            EXPECT_EQ(S((const char *) out.data, out.len), c.piece);
        } else {
            EXPECT_EQ(out.data, nullptr);
            EXPECT_EQ(out.len, 0u);
        }
    }
}

// Eight methods pass in any letter case, but the length must match too, so GE and GETS fail, as do
// PROPFIND, CONNECT and the empty string.
TEST(AfHelpers, AllowedMethods)
{
    struct C { const char *m; ngx_int_t ok; } cases[] = {
        { "GET", 1 }, { "post", 1 }, { "Put", 1 }, { "PATCH", 1 }, { "DELETE", 1 },
        { "HEAD", 1 }, { "OPTIONS", 1 }, { "TRACE", 1 }, { "GETS", 0 }, { "GE", 0 },
        { "PROPFIND", 0 }, { "CONNECT", 0 }, { "", 0 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(check_af_allowed_method(strlen(c.m), (const u_char *) c.m), c.ok) << c.m;
    }
}

// A reply counts as whole only once the final status's headers have ended and its body is
// complete. Content-length is accepted in any case with the blank optional, a chunked body needs
// its zero chunk, and interim 100 answers are skipped. With no length at all the result is 0,
// since only the end of the stream can close such a body.
TEST(AfHelpers, HttpResponseCompleteness)
{
    struct C { const char *text; ngx_int_t whole; } cases[] = {
        { "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\n{}", 1 },
        { "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\n{}", 0 },
        { "HTTP/1.1 200 OK\r\nContent-Length:0\r\n\r\n", 1 },
        { "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n", 1 },
        { "HTTP/1.1 100 Continue\r\n\r\n", 0 },          // only the interim answer
        { "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 1 },
        { "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n\r\n2\r\n{}\r\n", 0 },
        { "HTTP/1.1 200 OK\r\n\r\nbody", 0 },             // no length: end of stream decides
        { "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n", 0 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kwaf_http_response_complete((const u_char *) c.text, strlen(c.text)), c.whole)
            << c.text;
    }
}

// Each listed connect error number maps to a fixed text; 12 and 0 map to none.
TEST(ExtConn, ConnectErrorTexts)
{
    struct C { ngx_int_t err; const char *text; } cases[] = {
        { 111, "The target address was not listening for connections or refused the connection "
               "request" },
        { 110, "The attempt to connect timed out before a connection was made" },
        { 99, "The specified address is not available from the local machine" },
        { 95, "The socket is listening and cannot be connected" },
        { 4, "The attempt to establish a connection was interrupted by delivery of a signal that "
             "was caught; the connection shall be established asynchronously" },
        { 12, nullptr },
        { 0, nullptr },
    };
    for (const auto &c : cases) {
        const char *t = get_connect_error_message(c.err);
        if (c.text) {
            ASSERT_NE(t, nullptr) << c.err;
            EXPECT_STREQ(t, c.text);
        } else {
            EXPECT_EQ(t, nullptr) << c.err;
        }
    }
    // Exactly 17 numbers below 200 have a text, so adding or dropping one fails here.
    int known = 0;
    for (int e = 0; e < 200; e++) {
        known += get_connect_error_message(e) != nullptr;
    }
    EXPECT_EQ(known, 17);
    // Also pins the send limits of the three external services and the name of the request-id
    // header.
    EXPECT_EQ(zeq_max_send_count, 10);
    EXPECT_EQ(icap_max_send_count, 3);
    EXPECT_EQ(clamav_max_send_count, 3);
    EXPECT_EQ(S((const char *) request_id_oa_header.data, request_id_oa_header.len),
              "x-kwaf-oa-request-id");
}

}  // namespace
