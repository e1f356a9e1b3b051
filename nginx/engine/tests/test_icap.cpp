// The ICAP exchange without sockets: exact RESPMOD bytes with preview, the
// reply tests (threat, clean, continue, completeness) and the reply parser's
// verdicts, hits, attempt lines and give-up.
#include "test_av_fixture.h"

#include <cstring>
#include <string>

namespace {

using S = std::string;

// Builds the RESPMOD header block the serializer should emit for an n-byte part. Preview is
// min(preview, n), so a 10-byte part under the default 1024 advertises Preview: 10. res-body is
// the length of the encapsulated HTTP header "Content-Length: n\r\n\r\n", 24 bytes when n is 5000.
S head(size_t preview, size_t n)
{
    // Only cl's size is used here; the cases append the same header text after head() themselves.
    S cl = "Content-Length: " + std::to_string(n) + "\r\n\r\n";
    return "RESPMOD icap://127.0.0.1:1344/avscan ICAP/1.0\r\n"
           "Host: 127.0.0.1\r\n"
           "User-Agent: Kestrova WAF\r\n"
           "x-request-id: req-1\r\n"
           "Allow: 204\r\n"
           "Preview: " + std::to_string(std::min(preview, n)) + "\r\n"
           "Encapsulated: res-hdr=0, res-body=" + std::to_string(cl.size()) + "\r\n\r\n";
}

// Runs ICAP exchanges against the shared anti-virus fixture, passing it the address of the ICAP
// attempt limit, icap_max_send_count.
class IcapTest : public AvExchangeTest {
protected:
    IcapTest() : AvExchangeTest(&icap_max_send_count) {}

    // Points the configuration at the server and service path that head() expects in the request
    // line and the Host header.
    void SetUp() override
    {
        AvExchangeTest::SetUp();
        addr.url = str("127.0.0.1:1344");
        addr.host = str("127.0.0.1");
        mcf->icap_addr = &addr;
        mcf->icap_service = str("/avscan");
    }

    // Serializes one part and returns the two sends the serializer fills: headers plus preview,
    // then the remainder. An empty second buffer becomes an empty string, and the call must return
    // 0.
    std::pair<S, S> serial(const S &part)
    {
        ngx_str_t p = str(part);
        ngx_str_t a, b;
        EXPECT_EQ(kwaf_serial_icap_data(&r, mcf, &p, &a, &b), 0);
        return { S((char *) a.data, a.len), b.len ? S((char *) b.data, b.len) : S() };
    }

    // a record holding a reply, as the read handler leaves it
    kwaf_ext_conn_t *record(const S &reply)
    {
        // The fixture's reply_record builds the record from the reply text, with
        // KWAF_ICAP_RECV_MAX as its limit.
        kwaf_ext_conn_t *rec = reply_record(reply, KWAF_ICAP_RECV_MAX);
        rec->send_buf = kwaf_av::make_buf(ctx, 16);
        // The record becomes the context's ICAP connection, because the verdict tests check
        // whether a settled reply clears ctx->icap_conn.
        ctx->icap_conn = rec;
        return rec;
    }
};

// Chunk sizes are hex: 10 bytes is "a", 1024 is "400", and the remaining 3976 of 5000 is "f88".
// When the whole part fits in the preview, its last chunk carries "0; ieof" and there is no second
// send. Otherwise the preview ends with a plain zero chunk and the rest follows as a single chunk.
TEST_F(IcapTest, RequestBytesWithPreview)
{
    S ten = "0123456789";
    S big(5000, 'x');
    // A repeating alphabet rather than one letter, so a split at the wrong byte shows in the
    // content, not only in the length.
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = (char) ('a' + i % 26);
    }
    struct C {
        const char *what;
        // A null preview stands for an unset setting.
        const char *preview;
        S part;
        S first, second;
    } cases[] = {
        { "whole part in the default preview", nullptr, ten,
          head(1024, 10) + "Content-Length: 10\r\n\r\na\r\n" + ten + "\r\n0; ieof\r\n\r\n", "" },
        { "5000 bytes: 1024 in the preview, f88 after", nullptr, big,
          head(1024, 5000) + "Content-Length: 5000\r\n\r\n400\r\n" + big.substr(0, 1024)
              + "\r\n0\r\n\r\n",
          "f88\r\n" + big.substr(1024) + "\r\n0\r\n\r\n" },
        { "preview as long as the part", "10", ten,
          head(10, 10) + "Content-Length: 10\r\n\r\na\r\n" + ten + "\r\n0; ieof\r\n\r\n", "" },
        { "small preview setting", "4", ten,
          head(4, 10) + "Content-Length: 10\r\n\r\n4\r\n0123\r\n0\r\n\r\n",
          "6\r\n456789\r\n0\r\n\r\n" },
        { "zero preview has no empty data chunk", "0", ten,
          head(0, 10) + "Content-Length: 10\r\n\r\n0\r\n\r\n", "a\r\n" + ten + "\r\n0\r\n\r\n" },
        { "a setting that is no number counts as 1024", "12k", ten,
          head(1024, 10) + "Content-Length: 10\r\n\r\na\r\n" + ten + "\r\n0; ieof\r\n\r\n", "" },
        { "empty part", nullptr, "", head(1024, 0) + "\r\n", "" },
    };
    for (const auto &c : cases) {
        if (c.preview) {
            mcf->icap_preview = str(c.preview);
        } else {
            // Clears the setting between cases so that the default preview of 1024 applies.
            ngx_str_null(&mcf->icap_preview);
        }
        auto got = serial(c.part);
        EXPECT_EQ(got.first, c.first) << c.what;
        EXPECT_EQ(got.second, c.second) << c.what;
    }
}

TEST_F(IcapTest, EncapsulatedOffsetOfA5000BytePart)
{
    // 5000 bytes exceed the default preview, so the preview is capped at 1024 whatever the part's
    // size.
    auto got = serial(S(5000, 'q'));
    // "Content-Length: 5000\r\n\r\n" is 24 bytes
    EXPECT_NE(got.first.find("Encapsulated: res-hdr=0, res-body=24\r\n\r\n"), S::npos);
    EXPECT_NE(got.first.find("Preview: 1024\r\n"), S::npos);
}

// The cases show the rules: "204" is matched case-insensitively but only at the very start, while
// "200 ok" anywhere, even in junk, counts as a threat. A 200 without X-Infection-Found is still a
// threat, with an empty name. The name runs from "Threat=" to ';', a line end, or the end of the
// data.
TEST(IcapReply, ClassifyAndThreatName)
{
    struct C {
        S reply;
        ngx_int_t kind;
        S name;
    } cases[] = {
        { "ICAP/1.0 200 OK\r\nX-Infection-Found: Type=0; Resolution=2; Threat=Kwaf.Test;\r\n\r\n",
          KWAF_AV_THREAT, "Kwaf.Test" },
        { "ICAP/1.0 200 OK\r\nX-Infection-Found: Threat=Up.To.End", KWAF_AV_THREAT,
          "Up.To.End" },
        { "ICAP/1.0 200 OK\r\nX-Infection-Found: Threat=Eol\r\nX-B: 1;\r\n\r\n",
          KWAF_AV_THREAT, "Eol" },
        { "ICAP/1.0 200 OK\r\nEncapsulated: null-body=0\r\n\r\n", KWAF_AV_THREAT, "" },
        { "junk icap/1.0 200 ok somewhere", KWAF_AV_THREAT, "" },
        { "ICAP/1.0 204 Unmodified\r\n\r\n", KWAF_AV_CLEAN, "" },
        { "icap/1.0 204 unmodified\r\n\r\n", KWAF_AV_CLEAN, "" },
        { "x ICAP/1.0 204 Unmodified\r\n\r\n", KWAF_AV_OTHER, "" },
        { "ICAP/1.0 100 Continue\r\n\r\n", KWAF_AV_CONTINUE, "" },
        { "ICAP/1.0 500 Server Error\r\n\r\n", KWAF_AV_OTHER, "" },
        { "", KWAF_AV_OTHER, "" },
    };
    for (const auto &c : cases) {
        const u_char *p = (const u_char *) c.reply.data();
        EXPECT_EQ(kwaf_icap_classify(p, c.reply.size()), c.kind) << c.reply;
        ngx_str_t name;
        kwaf_icap_threat_name(p, c.reply.size(), &name);
        EXPECT_EQ(S((const char *) name.data, name.len), c.name) << c.reply;
    }
}

// 100 and 204 replies are whole once the blank line ending the headers is present. A 200 with a
// res-body needs its chunked body closed by "0\r\n\r\n", and chunk extensions after ';' are
// skipped. A size too large to parse is incomplete, whereas a non-hex size such as "zz" counts as
// complete. A res-body offset past the data is incomplete.
TEST(IcapReply, Completeness)
{
    S hdr200 = "ICAP/1.0 200 OK\r\nISTag: x\r\nEncapsulated: res-hdr=0, res-body=19\r\n\r\n"
               "HTTP/1.1 200 OK\r\n\r\n";
    struct C {
        S reply;
        ngx_int_t whole;
    } cases[] = {
        { "ICAP/1.0 100 Continue\r\n\r\n", 1 },
        { "ICAP/1.0 100 Continue\r\n", 0 },
        { "ICAP/1.0 204 Unmodified\r\nISTag: x\r\nEncapsulated: null-body=0\r\n\r\n", 1 },
        { "ICAP/1.0 204 Unmodified\r\nISTag: x\r\n\r\n", 1 },
        { "ICAP/1.0 204 Unmodified\r\nISTag: x\r\n", 0 },
        { hdr200, 0 },
        { hdr200 + "5\r\nhello\r\n", 0 },
        { hdr200 + "5\r\nhello\r\n0\r\n", 0 },
        { hdr200 + "5\r\nhello\r\n0\r\n\r\n", 1 },
        { hdr200 + "5;ext=1\r\nhello\r\nA\r\n0123456789\r\n0\r\n\r\n", 1 },
        { hdr200 + "5\r\nhel", 0 },
        { hdr200 + "ffffffffffffffffffff\r\n", 0 },
        { hdr200 + "zz\r\n", 1 },
        { "ICAP/1.0 200 OK\r\nEncapsulated: res-hdr=0, res-body=999999\r\n\r\nabc", 0 },
    };
    for (const auto &c : cases) {
        EXPECT_EQ(kwaf_icap_reply_complete((const u_char *) c.reply.data(), c.reply.size()),
                  c.whole) << c.reply;
    }
}

// Each case sets the learning flags, the state before the reply and the attempt number, then
// expects a state, lm_state, retry flag, hit count, settled flag and log fragment. A threat sets
// state 4 unless learning is on, in which case the state stays as it was and lm_state records 4.
// An unusable reply retries on attempts 1 and 2. On attempt 3 it sets 5, unless an earlier block
// of 4 or 14 already stands.
TEST_F(IcapTest, ReplyVerdicts)
{
    S threat = "ICAP/1.0 200 OK\r\nX-Infection-Found: Type=0; Threat=Kwaf.Test.Eicar;\r\n\r\n";
    struct C {
        const char *what;
        S reply;
        int64_t lm, av_lm, state_before, attempts;
        int64_t state, lm_state, retry, hits;
        bool settled;
        const char *line;
    } cases[] = {
        { "threat", threat, 0, 0, 0, 1, 4, 4, 0, 1, true,
          "the request req-1 has been blocked by ICAP AV interface, name: Kwaf.Test.Eicar, md5: " },
        { "threat in learning mode", threat, 1, 0, 0, 1, 0, 4, 0, 1, true,
          "blocked by ICAP AV interface (LM), name: Kwaf.Test.Eicar" },
        { "threat with anti-virus learning", threat, 0, 1, 1, 1, 1, 4, 0, 1, true, "(LM)" },
        { "threat over a given-up state", threat, 0, 0, 5, 1, 4, 4, 0, 1, true,
          "blocked by ICAP AV interface" },
        { "clean", "ICAP/1.0 204 Unmodified\r\n\r\n", 0, 0, 0, 1, 0, 0, 0, 0, true,
          "the request req-1 has not been blocked by ICAP AV interface" },
        { "clean in lower case", "icap/1.0 204 unmodified\r\n\r\n", 0, 0, 0, 1, 0, 0, 0, 0, true,
          "has not been blocked" },
        { "other, first send", "ICAP/1.0 500 Error\r\n\r\n", 0, 0, 0, 1, 0, 0, 1, 0, false,
          "incorrect response received while processing request req-1 from ICAP AV interface "
          "(attempt 1)" },
        { "empty after a timeout", "", 0, 0, 0, 2, 0, 0, 1, 0, false, "(attempt 2)" },
        { "other, last send", "ICAP/1.0 500 Error\r\n\r\n", 0, 0, 0, 3, 5, 0, 1, 0, false,
          "the response \"ICAP/1.0 500 Error" },
        { "last send keeps an earlier anti-virus block", "ICAP/1.0 500 Error\r\n\r\n", 0, 0, 4,
          3, 4, 0, 1, 0, false, "(max attempts reached)" },
        { "last send keeps an API-firewall block", "ICAP/1.0 500 Error\r\n\r\n", 0, 0, 14,
          3, 14, 0, 1, 0, false, "(max attempts reached)" },
        { "already given up: nothing judged", "ICAP/1.0 500 Error\r\n\r\n", 0, 0, 5, 3, 5, 0, 0,
          0, true, "" },
    };
    // Every field the parser reads or writes is reset, so one case cannot leak into the next.
    for (const auto &c : cases) {
        ctx->lm = c.lm;
        ctx->av_lm = c.av_lm;
        ctx->state = c.state_before;
        ctx->lm_state = 0;
        ctx->icap_attempts = c.attempts;
        ctx->icap_retry = 0;
        ctx->icap_ready = 1;
        ctx->av_hit_count = 0;
        // A digest is set so that the block line can end with "md5: " followed by it.
        ctx->icap_md5 = ngx_string("0123456789abcdef0123456789abcdef");
        kwaf_test_log_clear();
        kwaf_ext_conn_t *rec = record(c.reply);
        icap_parse_resp(rec);
        EXPECT_EQ(ctx->state, c.state) << c.what;
        EXPECT_EQ(ctx->lm_state, c.lm_state) << c.what;
        EXPECT_EQ(ctx->icap_retry, c.retry) << c.what;
        // icap_ready must drop to 0 after every reply, whatever the verdict.
        EXPECT_EQ(ctx->icap_ready, 0) << c.what;
        EXPECT_EQ((int64_t) ctx->av_hit_count, c.hits) << c.what;
        // A settled reply both detaches the record from the context and leaves its receive buffer
        // null; an unsettled one keeps both for the retry.
        EXPECT_EQ(ctx->icap_conn == nullptr, c.settled) << c.what;
        EXPECT_EQ(rec->recv_buf == nullptr, c.settled) << c.what;
        EXPECT_NE(kwaf_test_log().find(c.line), S::npos) << c.what << "\n" << kwaf_test_log();
    }
}

TEST_F(IcapTest, ThreatBecomesAnAntiVirusHit)
{
    // A threat adds an anti-virus hit whose text is the threat name, copied NUL-terminated, in the
    // body zone. Its rule has id 0 and an empty description.
    kwaf_ext_conn_t *rec = record("ICAP/1.0 200 OK\r\nX-Infection-Found: Threat=Kwaf.X;\r\n\r\n");
    icap_parse_resp(rec);
    ASSERT_EQ(ctx->av_hit_count, 1u);
    kwaf_match_t *h = ctx->av_hits[0];
    EXPECT_EQ(s(h->text), "Kwaf.X");
    EXPECT_EQ(h->text.data[h->text.len], '\0');
    EXPECT_EQ(h->zone, (uint64_t) KWAF_ZONE_BODY);
    ASSERT_NE(h->rule, nullptr);
    EXPECT_EQ(h->rule->id, 0);
    EXPECT_EQ(h->rule->description.len, 0u);

    // a threat without a name still blocks, with an empty name
    ctx->state = 0;
    // A 200 without X-Infection-Found. av_hit_count is not reset, so this second threat lands at
    // index 1.
    rec = record("ICAP/1.0 200 OK\r\nISTag: y\r\n\r\n");
    icap_parse_resp(rec);
    EXPECT_EQ(ctx->state, KWAF_STATE_AV);
    ASSERT_EQ(ctx->av_hit_count, 2u);
    EXPECT_EQ(ctx->av_hits[1]->text.len, 0u);
}

TEST_F(IcapTest, ThreeUnusableRepliesGiveUpWithTheReplyCut)
{
    // A 21-byte status line followed by 600 filler bytes, so the cut made to the stored reason
    // shows.
    S reply = "ICAP/1.0 418 Teapot\r\n" + S(600, 'z');
    for (int64_t attempt = 1; attempt <= 3; attempt++) {
        ctx->icap_attempts = attempt;
        kwaf_test_log_clear();
        icap_parse_resp(record(reply));
        // Every unusable reply asks for a retry, including the one that gives up.
        EXPECT_EQ(ctx->icap_retry, 1);
        if (attempt < 3) {
            EXPECT_EQ(ctx->state, 0);
            EXPECT_NE(kwaf_test_log().find("(attempt " + std::to_string(attempt) + ")"),
                      S::npos);
        }
    }
    EXPECT_NE(kwaf_test_log().find("(max attempts reached)"), S::npos);
    EXPECT_NE(kwaf_test_log().find("received from ICAP AV interface during processing the "
                                   "request req-1, request blocked"), S::npos);
    EXPECT_EQ(ctx->state, KWAF_STATE_ANALYZER_FAIL);
    EXPECT_EQ(ctx->av_blocked, 1);
    // The reason holds a fixed prefix and only the first 458 bytes of the reply.
    S want = "Incorrect response received from ICAP AV interface: " + reply.substr(0, 458);
    EXPECT_EQ(s(ctx->reason), want);

    // the tunable is the limit
    icap_max_send_count = 5;
    ctx->state = 0;
    ctx->icap_attempts = 3;
    kwaf_test_log_clear();
    icap_parse_resp(record(reply));
    EXPECT_EQ(ctx->state, 0);
    EXPECT_NE(kwaf_test_log().find("(attempt 3)"), S::npos);
}

// With no ICAP address, or with no context, the sender declines, and the missing address is logged
// as a socket failure.
TEST_F(IcapTest, SenderRefusalsAndSkipList)
{
    ngx_str_t part = str("clean body");
    ngx_str_t first = str("x"), second = ngx_null_string;

    mcf->icap_addr = nullptr;
    kwaf_test_log_clear();
    EXPECT_EQ(kwaf_uni_icap_send(&r, ctx, nullptr, &part, &first, &second, 0,
                                 kwaf_process_generic_icap_read), NGX_DECLINED);
    EXPECT_NE(kwaf_test_log().find("unable to create ICAP AV interface socket"), S::npos);
    EXPECT_EQ(kwaf_uni_icap_send(&r, nullptr, nullptr, &part, &first, &second, 0,
                                 kwaf_process_generic_icap_read), NGX_DECLINED);
    mcf->icap_addr = &addr;

    // the body's digest is on the list: nothing sent, no record
    ngx_array_t *list = ngx_array_create(pool, 2, sizeof(ngx_str_t));
    *static_cast<ngx_str_t *>(ngx_array_push(list)) = str("ffff");
    // md5("clean body") starts with these digits; an entry may be a prefix
    ngx_str_t md5;
    // The part's digest is taken the same way the sender takes it, and its first 12 hex digits
    // become the second list entry.
    ASSERT_TRUE(kwaf_av::md5_hex(ctx, &part, &md5));
    *static_cast<ngx_str_t *>(ngx_array_push(list)) = str(s(md5).substr(0, 12));
    mcf->icap_skip_md5 = list;
    // A listed digest returns NGX_OK without creating a connection record or marking an ICAP scan
    // pending. The full 32-digit digest is still kept in ctx->icap_md5.
    EXPECT_EQ(kwaf_uni_icap_send(&r, ctx, nullptr, &part, &first, &second, 0,
                                 kwaf_process_generic_icap_read), NGX_OK);
    EXPECT_EQ(ctx->icap_conn, nullptr);
    EXPECT_EQ(ctx->pending_icap, 0);
    EXPECT_EQ(s(ctx->icap_md5), s(md5));
    EXPECT_EQ(ctx->icap_md5.len, 32u);
}

// While the process is exiting, an unusable reply gives up at attempt 1 without retrying, and the
// short reply is stored whole in the reason.
TEST_F(IcapTest, RepliesStepGivesUpAtOnceDuringShutdown)
{
    S reply = "ICAP/1.0 503 Busy\r\n\r\n";
    record(reply);
    ctx->icap_ready = 1;
    ctx->icap_attempts = 1;
    // ngx_exiting is a process-wide global, so it is restored before any expectation can end the
    // test.
    ngx_uint_t saved = ngx_exiting;
    ngx_exiting = 1;
    kwaf_test_log_clear();
    ngx_int_t rc = kwaf_icap_replies(mcf, ctx, &r);
    ngx_exiting = saved;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(ctx->state, KWAF_STATE_ANALYZER_FAIL);
    EXPECT_EQ(ctx->av_blocked, 1);
    EXPECT_EQ(s(ctx->reason), "Incorrect response received from ICAP AV interface: " + reply);
    EXPECT_NE(kwaf_test_log().find("(attempt 1)"), S::npos);
    EXPECT_NE(kwaf_test_log().find("received from ICAP AV interface during processing the "
                                   "request req-1, request blocked"), S::npos);
}

// The step returns 1 while either a ClamAV or an ICAP scan is pending, and 0 only when neither is.
TEST_F(IcapTest, RepliesStepWaitsWhileAScanIsInFlight)
{
    struct C {
        int64_t pending_clam, pending_icap;
        ngx_int_t want;
    } cases[] = { { 0, 0, 0 }, { 1, 0, 1 }, { 0, 1, 1 }, { 1, 1, 1 } };
    for (const auto &c : cases) {
        ctx->pending_clam = c.pending_clam;
        ctx->pending_icap = c.pending_icap;
        EXPECT_EQ(kwaf_icap_replies(mcf, ctx, &r), c.want);
    }
    // a settled ClamAV record is forgotten
    auto *rec = record("");
    ctx->icap_conn = nullptr;
    ctx->clam_conn = rec;
    ctx->pending_clam = 0;
    ctx->pending_icap = 0;
    EXPECT_EQ(kwaf_icap_replies(mcf, ctx, &r), 0);
    EXPECT_EQ(ctx->clam_conn, nullptr);
}

// An empty, negative or non-numeric setting, and a null one, all fall back to 1024. "0" is kept as
// 0, so a zero preview stays distinct from an unset one.
TEST(IcapPreview, Setting)
{
    struct C {
        const char *text;
        size_t want;
    } cases[] = { { "", 1024 }, { "1024", 1024 }, { "7", 7 }, { "0", 0 }, { "-3", 1024 },
                  { "9x", 1024 } };
    for (const auto &c : cases) {
        ngx_str_t v = { std::strlen(c.text), (u_char *) c.text };
        EXPECT_EQ(kwaf_icap_preview_size(&v), c.want) << c.text;
    }
    EXPECT_EQ(kwaf_icap_preview_size(nullptr), 1024u);
}

}  // namespace
