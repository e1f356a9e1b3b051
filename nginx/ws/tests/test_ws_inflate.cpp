// permessage-deflate as the peers read it: one stream per direction whose
// window outlives each message, the stripped tail put back, the text counted
// and never cut at a NUL byte, undecodable data told apart, and the work of
// one message bounded.
#include "kwaf_testlib.h"
#include "../kwaf_ws_ctx.h"
#include "ws_test_frames.h"

#include <string>
#include <vector>

namespace {

using ws_test::Deflater;

class WsInflate : public NgxPoolTest {
protected:
    void SetUp() override
    {
        NgxPoolTest::SetUp();
        in = kwaf_ws_inflater_create();
        ASSERT_NE(in, nullptr);
    }
    void TearDown() override
    {
        kwaf_ws_inflater_free(in);
        NgxPoolTest::TearDown();
    }

    // One message fed in pieces of `step` bytes; the text it gave (rc in *rc).
    std::string read(const std::string &payload, size_t step = 0, ngx_int_t *rc = nullptr,
        size_t limit = KWAF_WS_MESSAGE_MAX)
    {
        kwaf_ws_text_t out = { nullptr, 0, 0, limit, pool };
        kwaf_ws_inflate_begin(in);
        step = step ? step : payload.size() + 1;
        ngx_int_t r = KWAF_WS_INFLATE_OK;
        size_t off = 0;
        do {
            size_t n = std::min(step, payload.size() - off);
            bool last = off + n == payload.size();
            r = kwaf_ws_inflate_feed(in, (const u_char *) payload.data() + off, n, last, &out);
            off += n;
        } while (off < payload.size() && r == KWAF_WS_INFLATE_OK);
        if (rc) {
            *rc = r;
        }
        return std::string((const char *) out.data, out.len);
    }

    kwaf_ws_inflater_t *in = nullptr;
};

TEST_F(WsInflate, MessagesReadAsThePeerReadsThem)
{
    std::string nul_attack = std::string(1, '\0') + "1 union select 2";
    struct Case {
        const char *name;
        bool takeover;
        std::vector<std::string> texts;
        size_t step;
    } cases[] = {
        { "a NUL byte does not end the text", true, { nul_attack }, 0 },
        { "binary with many NULs", true, { std::string(5000, '\0') + "x" }, 0 },
        { "each message refers back to the ones before",
          true, { "1 union_select 2 hello", "1 union select 2", "1 union select 2 again" }, 0 },
        { "the same without takeover", false, { "1 union_select 2 hello", "1 union select 2" }, 0 },
        { "fed one byte at a time", true, { "hello hello hello", "hello again" }, 1 },
        { "fed in uneven pieces", true, { std::string(70000, 'a') + "tail", "aaaa" }, 333 },
        { "an empty message", true, { "", "after it" }, 0 },
        { "ten times its size and more", true, { std::string(200000, 'z') }, 0 },
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.name);
        kwaf_ws_inflater_free(in);
        in = kwaf_ws_inflater_create();
        Deflater d(k.takeover);
        for (const std::string &t : k.texts) {
            ngx_int_t rc;
            EXPECT_EQ(read(d.message(t), k.step, &rc), t);
            EXPECT_EQ(rc, KWAF_WS_INFLATE_OK);
        }
    }
}

TEST_F(WsInflate, NulFirstPayloadWithoutAFinalBlockIsReadWhole)
{
    // a sender's bytes for "\0" + "1 union select 2": no final block
    const unsigned char raw[] = { 0x62, 0x30, 0x54, 0x28, 0xcd, 0xcb, 0xcc, 0xcf, 0x53, 0x28,
                                  0x4e, 0xcd, 0x49, 0x4d, 0x2e, 0x51, 0x30, 0x02, 0x00 };
    std::string text = read(std::string((const char *) raw, sizeof(raw)));
    EXPECT_EQ(text, std::string(1, '\0') + "1 union select 2");
}

TEST_F(WsInflate, AFinalBlockEndsOnlyItsStream)
{
    Deflater d(true);
    // a sender that ends a message with a final block starts the next one
    // as a new stream; what comes behind a final block in the same message
    // is read too
    std::string first = d.message("first part", true);
    EXPECT_EQ(read(first), "first part");
    EXPECT_EQ(read(d.message("1 union select 2")), "1 union select 2");

    Deflater e(true);
    std::string two = e.message("one ", true) + e.message("union select", true);
    EXPECT_EQ(read(two), "one union select");

    // behind a final block a peer may stop reading: bytes that are not
    // DEFLATE there leave the text as it was
    ngx_int_t rc;
    EXPECT_EQ(read(Deflater(true).message("done", true) + "\xff\xff\xff", 0, &rc), "done");
    EXPECT_EQ(rc, KWAF_WS_INFLATE_OK);
}

TEST_F(WsInflate, UndecodableDataIsToldApartAndTheNextMessageStartsAfresh)
{
    ngx_int_t rc;
    for (std::string bad : { std::string("\xff\xff\xff\xff"), std::string("\x07\x00", 2),
                             std::string("\x06\x00", 2) })
    {
        SCOPED_TRACE(testing::PrintToString(bad));
        read(bad, 0, &rc);
        EXPECT_EQ(rc, KWAF_WS_INFLATE_BAD);
        EXPECT_EQ(read(ws_test::deflate_message("fresh")), "fresh");
    }

    // a message that refers back to one the stream never saw cannot be read
    Deflater d(true);
    d.message("1 union_select 2 hello");
    read(d.message("1 union select 2"), 0, &rc);
    EXPECT_EQ(rc, KWAF_WS_INFLATE_BAD);
}

TEST_F(WsInflate, OneMessageCostsAtMostTheInspectedSize)
{
    // a bomb: the text stops at the limit, the work at the message cap; the
    // stream's window is then gone, so the next message starts afresh
    Deflater d(true);
    std::string bomb = d.message(std::string(KWAF_WS_MESSAGE_MAX + (1 << 20), 'A'));
    ngx_int_t rc;
    std::string text = read(bomb, 0, &rc, 4096);
    EXPECT_EQ(rc, KWAF_WS_INFLATE_OK);
    EXPECT_EQ(text, std::string(4096, 'A'));
    EXPECT_EQ(read(ws_test::deflate_message("next")), "next");

    // a message referring back to the lost window is not read as if whole
    Deflater e(true);
    std::string big = std::string(KWAF_WS_MESSAGE_MAX + 10, 'B');
    read(e.message(big), 0, &rc, 16);
    read(e.message(std::string(64, 'B') + " union select"), 0, &rc);
    EXPECT_EQ(rc, KWAF_WS_INFLATE_BAD);
}

TEST_F(WsInflate, TextGrowsByDoublingUpToItsLimit)
{
    kwaf_ws_text_t t = { nullptr, 0, 0, 100, pool };
    std::string want;
    for (int i = 0; i < 30; i++) {
        ASSERT_EQ(kwaf_ws_text_put(&t, (const u_char *) "abcd", 4), NGX_OK);
        want += "abcd";
    }
    EXPECT_EQ(std::string((char *) t.data, t.len), want.substr(0, 100));
    EXPECT_LE(t.cap, 100u);
    EXPECT_EQ(t.data[t.len], '\0');

    // a fixed room: what does not fit is dropped
    u_char room[9];
    kwaf_ws_text_t f = { room, 0, 8, 8, nullptr };
    kwaf_ws_text_put(&f, (const u_char *) "0123456789", 10);
    EXPECT_EQ(std::string((char *) room, f.len), "01234567");
}

}  // namespace
