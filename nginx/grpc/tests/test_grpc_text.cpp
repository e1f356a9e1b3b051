// The message text of a gRPC body: which bytes of the protocol-buffers
// fields become text, and that hostile bodies never take bytes from
// outside the body.
#include "kwaf_testlib.h"

#include "../kwaf_grpc.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using S = std::string;

S prefix(size_t n)
{
    S p(5, '\0');
    p[1] = char(n >> 24);
    p[2] = char(n >> 16);
    p[3] = char(n >> 8);
    p[4] = char(n);
    return p;
}

S msg(const S &payload)
{
    return prefix(payload.size()) + payload;
}

class GrpcTextTest : public NgxPoolTest {
protected:
    // the text of `body` parsed from an exact-size heap copy (ASan sees a
    // read one byte past the end)
    ngx_int_t text(const S &body, S *out)
    {
        u_char *copy = static_cast<u_char *>(std::malloc(body.size() ? body.size() : 1));
        std::memcpy(copy, body.data(), body.size());
        ngx_str_t t = { 7, (u_char *) "garbage" };
        ngx_int_t rc = kwaf_grpc_text(copy, body.size(), &t, pool);
        std::free(copy);
        if (rc == NGX_OK) {
            EXPECT_NE(t.data, nullptr);
            EXPECT_EQ(t.data[t.len], '\0');       // zero-filled, one byte more
            out->assign((const char *) t.data, t.len);
        } else {
            EXPECT_EQ(t.len, 0u);
            EXPECT_EQ(t.data, nullptr);
        }
        return rc;
    }
};

TEST_F(GrpcTextTest, FieldsToTextTable)
{
    const S over(11, '\xff');
    struct Case {
        const char *name;
        S body;
        S want;
    } cases[] = {
        {"field 1 string", msg("\x0a\x03" "abc"), "abc"},
        {"string then varint 150", msg(S("\x0a\x02" "ab\x10\x96\x01", 7)), "ab"},
        {"body of exactly the prefix", prefix(0), ""},
        {"several strings back to back", msg(S("\x0a\x01x\x12\x02yz\x1a\x00", 9)), "xyz"},
        {"nested message copied raw, not descended",
         msg("\x12\x05\x0a\x03" "abc"), "\x0a\x03" "abc"},
        {"fixed 64-bit skipped", msg(S("\x09", 1) + S(8, '\x0a') + "\x0a\x01x"), "x"},
        {"fixed 32-bit skipped", msg(S("\x0d", 1) + S(4, '\x0a') + "\x0a\x01y"), "y"},
        {"wire types 3, 4, 6, 7 are one byte", msg("\x0b\x0c\x0e\x0f\x0a\x01z"), "z"},
        {"two-byte key (field 16): its second byte is the length",
         msg("\x82\x01\x03" "abc"), "\x03"},
        {"multi-byte length varint", msg("\x0a\x81\x01" + S(129, 'q')), S(129, 'q')},
        {"later message prefix walked as fields",
         msg("\x0a\x03" "abc") + msg("\x0a\x05hello"), "abchello"},
        {"length past the end is cut at the end", msg("\x0a\x10" "ab"), "ab"},
        {"length varint with no end", msg("\x0a\x80\x80"), ""},
        {"length varint of 11 bytes then the end", msg("\x0a" + over), ""},
        {"huge length, few bytes", msg("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01" "cd"),
         "cd"},
        {"varint field running off the end", msg("\x08\xff\xff"), ""},
        {"compressed flag is not looked at", S("\x01\x00\x00\x00\x05", 5) + "\x0a\x03" "abc",
         "abc"},
    };
    for (const auto &c : cases) {
        S got;
        ASSERT_EQ(text(c.body, &got), NGX_OK) << c.name;
        EXPECT_EQ(got, c.want) << c.name;
    }
}

TEST_F(GrpcTextTest, ShortBodiesAreRefused)
{
    for (size_t n = 0; n < 5; n++) {
        S got;
        EXPECT_EQ(text(S(n, '\0'), &got), NGX_ERROR) << n;
    }
}

TEST_F(GrpcTextTest, TextNeverExceedsTheBody)
{
    // every length-delimited field claims more than is left
    S body = prefix(0);
    for (int i = 0; i < 200; i++) {
        body += "\x0a\x7f";
    }
    S got;
    ASSERT_EQ(text(body, &got), NGX_OK);
    EXPECT_LE(got.size(), body.size() - 5);
    EXPECT_GE(got.size(), 127u);          // the first claim is whole
    EXPECT_EQ(got.find_first_not_of("\x0a\x7f"), S::npos);
}

}  // namespace
