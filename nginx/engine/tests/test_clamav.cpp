// The ClamAV exchange without sockets: exact zINSTREAM bytes, the reply
// tests and the reply parser's verdicts, hits, attempt lines and give-up.
#include "test_av_fixture.h"

#include <string>

namespace {

using S = std::string;

// Frames one part with kwaf_clam_stream into a buffer sized by kwaf_clam_stream_len, so each use
// also checks that the size function and the writer agree.
S stream(const S &part)
{
    S out(kwaf_clam_stream_len(part.size()), '\0');
    u_char *e = kwaf_clam_stream((u_char *) &out[0], (const u_char *) part.data(), part.size());
    // The writer returns its end pointer. If that pointer stops short of or runs past the buffer's
    // last byte, the length function and the writer disagree for this part size.
    EXPECT_EQ((size_t) (e - (u_char *) &out[0]), out.size());
    return out;
}

class ClamTest : public AvExchangeTest {
protected:
    ClamTest() : AvExchangeTest(&clamav_max_send_count) {}

    void SetUp() override
    {
        AvExchangeTest::SetUp();
        // Each exchange test needs an address set: with clam_addr null the sender declines, as
        // SenderRefusalsAndSkipList shows.
        mcf->clam_addr = &addr;
        // A fixed md5 lets block log lines be matched in full, as the infected case in
        // ReplyVerdicts does.
        ctx->clam_md5 = ngx_string("00112233445566778899aabbccddeeff");
    }

    // Wraps a reply text in the connection record that ngx_clam_parse_resp takes, passing
    // KWAF_CLAM_RECV_MAX as its receive size.
    kwaf_ext_conn_t *record(const S &reply) { return reply_record(reply, KWAF_CLAM_RECV_MAX); }
};

TEST(ClamStream, ExactBytes)
{
    // The layout is the 10-byte command with its NUL, a 4-byte length, the data, then four zero
    // bytes, so "abc" gives 10 + 4 + 3 + 4 = 21 bytes. An empty part still carries a zero length
    // before the terminator, giving 18 bytes.
    EXPECT_EQ(stream("abc"), S("zINSTREAM\0\0\0\0\3abc\0\0\0\0", 21));
    EXPECT_EQ(stream(""), S("zINSTREAM\0\0\0\0\0\0\0\0\0", 18));
    S big(70000, 'b');
    S got = stream(big);
    ASSERT_EQ(got.size(), 70018u);
    // The length is big-endian: 70000 is 0x00011170. The whole part goes in one chunk, so the
    // stream is 70000 + 18 = 70018 bytes.
    EXPECT_EQ(got.substr(10, 4), S("\x00\x01\x11\x70", 4));
    EXPECT_EQ(got.substr(14, 70000), big);
    EXPECT_EQ(got.substr(70014), S("\0\0\0\0", 4));
}

// Classification and completeness are separate. A reply without its trailing NUL still gets a
// verdict but is not whole. Matching ignores case, so "STREAM: ok" is clean and "x: found" a
// threat. A bare "OK" or an unknown text falls to KWAF_AV_OTHER.
TEST(ClamReply, ClassifyAndCompleteness)
{
    struct C {
        S reply;
        ngx_int_t kind;
        ngx_int_t whole;
    } cases[] = {
        { S("stream: OK\0", 11), KWAF_AV_CLEAN, 1 },
        { "stream: OK", KWAF_AV_CLEAN, 0 },
        { S("STREAM: ok\0", 11), KWAF_AV_CLEAN, 1 },
        { S("stream: Kwaf.Test.Eicar.UNOFFICIAL FOUND\0", 41), KWAF_AV_THREAT, 1 },
        { S("x: found\0", 9), KWAF_AV_THREAT, 1 },
        { S("INSTREAM size limit exceeded. ERROR\0", 36), KWAF_AV_REFUSED, 1 },
        { S("COMMAND READ TIMED OUT\0", 23), KWAF_AV_REFUSED, 1 },
        { "COMMAND READ TIMED OUT", KWAF_AV_REFUSED, 0 },  // no NUL yet: not whole
        { "stream: OK", KWAF_AV_CLEAN, 0 },
        { S("OK\0", 3), KWAF_AV_OTHER, 1 },
        { S("UNKNOWN COMMAND\0", 16), KWAF_AV_OTHER, 1 },
        { "", KWAF_AV_OTHER, 0 },
    };
    for (const auto &c : cases) {
        const u_char *p = (const u_char *) c.reply.data();
        // Each reply goes in with its exact size, so the NUL that ends a daemon reply is among the
        // bytes checked.
        EXPECT_EQ(kwaf_clam_classify(p, c.reply.size()), c.kind) << c.reply;
        EXPECT_EQ(kwaf_clam_reply_complete(p, c.reply.size()), c.whole) << c.reply;
    }
}

TEST_F(ClamTest, ReplyVerdicts)
{
    S infected = S("stream: ") + S("Kwaf.Test.Virus.1234") + S(" FOUND\0", 7);   // 35 bytes
    struct C {
        const char *what;
        S reply;
        // lm and av_lm are the two learning switches and attempts is the send number of this
        // reply; state 4 is the anti-virus block, 5 a failure block and 14 the API-firewall block.
        int64_t lm, av_lm, state_before, attempts;
        int64_t state, lm_state, retry, hits;
        const char *line;
    } cases[] = {
        { "infected", infected, 0, 0, 0, 1, 4, 4, 0, 1,
          "the request req-1 has been blocked by ClamAV, stream: Kwaf.Test.Virus.1234 FOUND, "
          "md5: 00112233445566778899aabbccddeeff" },
        { "infected in learning mode", infected, 1, 0, 0, 1, 0, 4, 0, 1,
          "has been blocked by ClamAV (LM)" },
        { "infected with anti-virus learning", infected, 0, 1, 1, 1, 1, 4, 0, 1, "(LM)" },
        { "clean", S("stream: OK\0", 11), 0, 0, 0, 1, 0, 0, 0, 0,
          "the request req-1 has not been blocked by ClamAV" },
        { "size limit", S("INSTREAM size limit exceeded. ERROR\0", 36), 0, 0, 0, 1, 5, 0, 1, 0,
          "the response \"INSTREAM size limit exceeded. ERROR\" received from ClamAV during "
          "processing the request req-1, request blocked" },
        { "size limit in learning mode", S("INSTREAM size limit exceeded. ERROR\0", 36), 1, 0, 0,
          1, 0, 0, 1, 0, "request blocked (LM)" },
        { "size limit keeps an API-firewall block",
          S("INSTREAM size limit exceeded. ERROR\0", 36), 0, 0, 14, 1, 14, 0, 1, 0,
          "request blocked" },
        { "last send keeps an earlier anti-virus block", S("UNKNOWN COMMAND\0", 16), 0, 0, 4,
          3, 4, 0, 1, 0, "(max attempts reached)" },
        { "read timeout", S("COMMAND READ TIMED OUT\0", 23), 0, 0, 0, 1, 5, 0, 1, 0,
          "\"COMMAND READ TIMED OUT\" received from ClamAV" },
        { "other, first send", S("UNKNOWN COMMAND\0", 16), 0, 0, 0, 1, 0, 0, 1, 0,
          "incorrect response received while processing request req-1 from ClamAV (attempt 1)" },
        { "empty, second send", "", 0, 0, 0, 2, 0, 0, 1, 0, "(attempt 2)" },
        { "other, last send", S("UNKNOWN COMMAND\0", 16), 0, 0, 0, 3, 5, 0, 1, 0,
          "incorrect response received while processing request req-1 from ClamAV (max "
          "attempts reached)" },
    };
    // The same context serves every iteration, so each field checked is reset first. With lm set,
    // a verdict lands in lm_state and state keeps its value; with av_lm set, lm_state gets the
    // threat while state stays 1. A refusal blocks at once with state 5. An unknown or empty reply
    // blocks only on attempt 3 and otherwise logs its attempt number. Any reply that is neither
    // clean nor a threat sets clam_retry, and a block already in state, 4 or 14, is kept.
    for (const auto &c : cases) {
        ctx->lm = c.lm;
        ctx->av_lm = c.av_lm;
        ctx->state = c.state_before;
        ctx->lm_state = 0;
        ctx->clam_attempts = c.attempts;
        ctx->clam_retry = 0;
        ctx->av_hit_count = 0;
        kwaf_test_log_clear();
        ngx_clam_parse_resp(record(c.reply));
        EXPECT_EQ(ctx->state, c.state) << c.what;
        EXPECT_EQ(ctx->lm_state, c.lm_state) << c.what;
        EXPECT_EQ(ctx->clam_retry, c.retry) << c.what;
        EXPECT_EQ((int64_t) ctx->av_hit_count, c.hits) << c.what;
        // The log is searched for a substring, so a case can check just the part that differs,
        // such as "(LM)".
        EXPECT_NE(kwaf_test_log().find(c.line), S::npos) << c.what << "\n" << kwaf_test_log();
    }
}

// The expected name is the bytes after the first eight up to the final "FOUND", blank included, so
// the 34-byte line gives a 21-byte name. The rule has id 0 and its description is the whole line
// without its NUL.
TEST_F(ClamTest, VirusNameAndDescription)
{
    struct C {
        S reply;
        S name, desc;
    } cases[] = {
        // name plus the blank behind it; the description is the line
        { S("stream: Kwaf.Test.Virus.1234 FOUND\0", 35), "Kwaf.Test.Virus.1234 ",
          "stream: Kwaf.Test.Virus.1234 FOUND" },
        // shorter than 14 bytes: no name, still a block
        { S("a: FOUND\0", 9), "", "a: FOUND" },
        // a line the daemon did not end with its NUL counts the same
        { "stream: Kwaf.X FOUND", "Kwaf.X ", "stream: Kwaf.X FOUND" },
    };
    for (const auto &c : cases) {
        // Only state and the hit count are reset; each case expects exactly one new hit, at index
        // 0.
        ctx->state = 0;
        ctx->av_hit_count = 0;
        ngx_clam_parse_resp(record(c.reply));
        EXPECT_EQ(ctx->state, KWAF_STATE_AV) << c.reply;
        ASSERT_EQ(ctx->av_hit_count, 1u) << c.reply;
        kwaf_match_t *h = ctx->av_hits[0];
        EXPECT_EQ(s(h->text), c.name);
        EXPECT_EQ(h->zone, (uint64_t) KWAF_ZONE_BODY);
        ASSERT_NE(h->rule, nullptr);
        EXPECT_EQ(h->rule->id, 0);
        EXPECT_EQ(s(h->rule->description), c.desc);
    }
}

TEST_F(ClamTest, ReasonCutAt469Bytes)
{
    // This reply is 623 bytes. The reason is the prefix plus the first 469 reply bytes, cut again
    // to KWAF_REASON_MAX - 1 if that is shorter.
    S reply = "COMMAND READ TIMED OUT " + S(600, 'r');
    ngx_clam_parse_resp(record(reply));
    S want = "Incorrect response received from ClamAV: " + reply.substr(0, 469);
    EXPECT_EQ(s(ctx->reason), want.substr(0, KWAF_REASON_MAX - 1));
    // The timeout reply counts as a block and sets av_blocked.
    EXPECT_EQ(ctx->av_blocked, 1);

    // 23 + 446 = 469 bytes, which must appear in the log between quotes, uncut.
    S shorter = "COMMAND READ TIMED OUT " + S(446, 'r');       // 469 bytes: kept whole
    kwaf_test_log_clear();
    ngx_clam_parse_resp(record(shorter));
    EXPECT_NE(kwaf_test_log().find("\"" + shorter + "\""), S::npos);
}

TEST_F(ClamTest, HitsBeyondTheListAreNotKept)
{
    // With the hit list already full, the reply adds no hit but the request is still blocked.
    ctx->av_hit_count = KWAF_AV_HITS_MAX;
    ngx_clam_parse_resp(record(S("stream: V FOUND\0", 16)));
    EXPECT_EQ(ctx->av_hit_count, (uint64_t) KWAF_AV_HITS_MAX);
    EXPECT_EQ(ctx->state, KWAF_STATE_AV);
}

TEST_F(ClamTest, SenderRefusalsAndSkipList)
{
    ngx_str_t part = str("abc");
    // With no ClamAV address, the sender declines and logs that no socket could be made.
    mcf->clam_addr = nullptr;
    kwaf_test_log_clear();
    EXPECT_EQ(kwaf_uni_clam_send(&r, ctx, nullptr, &part, 0, kwaf_process_generic_clam_read),
              NGX_DECLINED);
    EXPECT_NE(kwaf_test_log().find("unable to create ClamAV socket"), S::npos);
    mcf->clam_addr = &addr;

    ngx_str_t empty_id = ctx->request_id;
    // An empty request id makes the send an error rather than a decline.
    ctx->request_id.len = 0;
    EXPECT_EQ(kwaf_uni_clam_send(&r, ctx, nullptr, &part, 0, kwaf_process_generic_clam_read),
              NGX_ERROR);
    ctx->request_id = empty_id;

    // md5("abc") = 900150983cd24fb0d6963f7d28e17f72
    ngx_array_t *list = ngx_array_create(pool, 2, sizeof(ngx_str_t));
    *static_cast<ngx_str_t *>(ngx_array_push(list)) = str("");
    *static_cast<ngx_str_t *>(ngx_array_push(list)) = str("900150983cd2");
    // The empty entry matches nothing (checked at the end), so the 12-character entry, a prefix of
    // the md5 of "abc", is what skips the part. The send then returns NGX_OK with the md5 stored
    // and no connection or pending exchange.
    mcf->clam_skip_md5 = list;
    EXPECT_EQ(kwaf_uni_clam_send(&r, ctx, nullptr, &part, 0, kwaf_process_generic_clam_read),
              NGX_OK);
    EXPECT_EQ(s(ctx->clam_md5), "900150983cd24fb0d6963f7d28e17f72");
    EXPECT_EQ(ctx->clam_conn, nullptr);
    EXPECT_EQ(ctx->pending_clam, 0);
    // a WebSocket message skipped by the list answers "not sent"
    EXPECT_EQ(kwaf_uni_clam_send(&r, ctx, nullptr, &part, KWAF_REQ_WS,
                                 kwaf_process_generic_clam_read), NGX_DECLINED);

    // an empty entry matches nothing
    list->nelts = 1;
    // With only the empty entry left, md5_listed reports no match for this md5.
    EXPECT_FALSE(kwaf_av::md5_listed(list, &ctx->clam_md5));
}

TEST_F(ClamTest, VerdictHandedToTheContinuation)
{
    // {state now, verdict of the exchange, state after}
    struct C {
        // now is ctx->state before the call, verdict the value apply_verdict gets, want the state
        // after.
        int64_t now, verdict, want;
    } cases[] = {
        { 0, 0, 0 }, { 3, 0, 3 },      // nothing to apply: a later zeq verdict stands
        { 0, 4, 4 }, { 5, 4, 4 },      // a threat is applied
        { 0, 5, 5 }, { 3, 5, 5 },      // a failure blocks
        { 4, 5, 4 }, { 14, 5, 14 },    // but never over an anti-virus or API-firewall block
    };
    for (const auto &c : cases) {
        ctx->state = c.now;
        // Verdict 0 leaves state alone, 4 is written over both 0 and 5, and 5 is written only when
        // state is not already 4 or 14.
        kwaf_av::apply_verdict(ctx, c.verdict);
        EXPECT_EQ(ctx->state, c.want) << c.now << " " << c.verdict;
    }
}

}  // namespace
