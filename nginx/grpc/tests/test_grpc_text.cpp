// The message text of a gRPC body: which bytes of the protocol-buffers
// fields of each message become text, how compressed messages are read, and
// that hostile bodies never take bytes from outside the body.
#include "kwaf_testlib.h"

#include "../kwaf_grpc.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

using S = std::string;

// Builds the 5-byte gRPC message prefix: the flag byte, then a 32-bit big-endian length. For
// example, prefix(17) is 00 00 00 00 11.
S prefix(size_t n, char flag = 0)
{
    S p(5, '\0');
    p[0] = flag;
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

// one length-delimited field
S field(const S &text, int number = 1)
{
    // The key is the field number shifted left by 3 with wire type 2 (length-delimited); it fits
    // one byte only for field numbers up to 15.
    S f(1, char((number << 3) | 2));
    size_t n = text.size();
    // Writes the length as a base-128 varint, low 7 bits first, with the high bit on every byte
    // but the last; for example, 129 becomes 0x81 0x01. The do-while still writes one 0x00 byte
    // for a length of 0.
    do {
        f += char((n & 0x7f) | (n > 0x7f ? 0x80 : 0));
        n >>= 7;
    } while (n);
    return f + text;
}

// `data` compressed as gzip (windowBits 16 + 15) or zlib (15)
S squeeze(const S &data, bool gzip)
{
    // The stream must start zeroed so that zalloc, zfree and opaque are Z_NULL and zlib uses its
    // own allocator.
    z_stream zs{};
    // windowBits 31 (15 + 16) writes the gzip wrapper and 15 writes the zlib one.
    EXPECT_EQ(deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, gzip ? 31 : 15, 8,
                           Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is large enough that one Z_FINISH call must complete the stream, which the next
    // check requires.
    S out(deflateBound(&zs, data.size()), '\0');
    zs.next_in = (Bytef *) data.data();
    zs.avail_in = data.size();
    zs.next_out = (Bytef *) &out[0];
    zs.avail_out = out.size();
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // The buffer is trimmed from the bound down to the bytes actually produced.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

S compressed(const S &payload, bool gzip = true)
{
    S z = squeeze(payload, gzip);
    // Flag 1 marks the message as compressed; the length counts the compressed bytes.
    return prefix(z.size(), 1) + z;
}

class GrpcTextTest : public NgxPoolTest {
protected:
    // the text of `body` read from an exact-size heap copy (ASan sees a
    // read one byte past the end)
    ngx_int_t text(const S &body, S *out, ngx_uint_t encoding = KWAF_GRPC_ENC_IDENTITY,
        size_t inflate_max = 1 << 20)
    {
        // The copy is exactly as large as the body (1 byte when the body is empty, so malloc gets
        // a non-zero size), so any read past the body's end hits the heap redzone.
        u_char *copy = static_cast<u_char *>(std::malloc(body.size() ? body.size() : 1));
        std::memcpy(copy, body.data(), body.size());
        // t starts as a non-null dummy so the checks below show that kwaf_grpc_text replaced it,
        // even for an empty body.
        ngx_str_t t = { 7, (u_char *) "garbage" };
        ngx_int_t rc = kwaf_grpc_text(copy, body.size(), encoding, inflate_max, &t, pool, &walk);
        // The body is freed before t is read, so the text must live in the pool; text pointing
        // into the body would be a read of freed memory.
        std::free(copy);
        // NGX_DECLINED is allowed here because the unreadable-message tests expect it; only
        // NGX_ERROR fails.
        EXPECT_NE(rc, NGX_ERROR);
        EXPECT_NE(t.data, nullptr);
        if (t.data != nullptr) {
            EXPECT_EQ(t.data[t.len], '\0');       // zero-filled, one byte more
            out->assign((const char *) t.data, t.len);
        }
        return rc;
    }

    // walk is never cleared between loop passes, yet each case expects exact counts, so
    // kwaf_grpc_text must reset it on every call.
    kwaf_grpc_walk_t walk{};
};

TEST_F(GrpcTextTest, FieldsToTextTable)
{
    // Eleven 0xff bytes make a varint longer than the 10 bytes a 64-bit varint can take. In the
    // table, keys are read as one byte: 0x82 is taken as field 16 with wire type 2, and its
    // following 0x01 as the length. A cut or endless length varint gives no text, and a length
    // past the message's end is cut there.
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
        {"length past the end is cut at the end", msg("\x0a\x10" "ab"), "ab"},
        {"length varint with no end", msg("\x0a\x80\x80"), ""},
        {"length varint of 11 bytes then the end", msg("\x0a" + over), ""},
        {"huge length, few bytes", msg("\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01" "cd"),
         "cd"},
        {"varint field running off the end", msg("\x08\xff\xff"), ""},
        {"a field's length stops at its message's end",
         msg("\x0a\x03" "ab") + msg("\x0a\x01z"), "abz"},
    };
    for (const auto &c : cases) {
        S got;
        // ASSERT stops at the first case that does not return NGX_OK, since its text would not be
        // meaningful.
        ASSERT_EQ(text(c.body, &got), NGX_OK) << c.name;
        EXPECT_EQ(got, c.want) << c.name;
    }
}

// Every message is read by its own prefix: a later prefix is never taken
// for field bytes (a length byte 0x11 read as a key is a fixed 64-bit field
// that would swallow the next 8 bytes of text).
TEST_F(GrpcTextTest, MessagesByTheirOwnPrefixTable)
{
    // field() gives 16 bytes here, so after prefix(17) the second message claims one byte more
    // than the body holds and is read to the end.
    const S attack = field("union select 1");
    struct Case {
        const char *name;
        S body;
        S want;
        // messages counts each message whose full 5-byte prefix is present, including a last one
        // that is cut short. first_size is 5 plus the first prefix's declared length, not the
        // bytes present; for example, the 100-x field declares 102, so first_size is 107 though
        // only 40 bytes arrive.
        ngx_uint_t messages;
        uint64_t first_size;
    } cases[] = {
        {"an empty message, then the attack (length byte 0x11)",
         prefix(0) + prefix(17) + attack, "union select 1", 2, 5},
        {"two whole messages", msg(field("abc")) + msg(field("hello")), "abchello", 2, 10},
        {"three messages in one body", msg(field("a")) + msg(field("b")) + msg(field("c")),
         "abc", 3, 8},
        {"the last message cut: read as far as it goes",
         msg(field("abc")) + msg(field("hello")).substr(0, 9), "abche", 2, 10},
        {"a first message cut at the window", msg(field(S(100, 'x'))).substr(0, 40),
         S(33, 'x'), 1, 107},
        {"a partial prefix after a message is no message", msg(field("ab")) + S(3, '\0'),
         "ab", 1, 9},
        {"empty body", "", "", 0, 0},
        {"1-byte body", S(1, '\0'), "", 0, 0},
        {"4-byte body: a prefix cut short", S(4, '\0'), "", 0, 0},
    };
    for (const auto &c : cases) {
        S got;
        ASSERT_EQ(text(c.body, &got), NGX_OK) << c.name;
        EXPECT_EQ(got, c.want) << c.name;
        // Trailing bytes shorter than a prefix add no message and do not count as bad.
        EXPECT_EQ(walk.messages, c.messages) << c.name;
        EXPECT_EQ(walk.first_size, c.first_size) << c.name;
        EXPECT_EQ(walk.bad, 0u) << c.name;
    }
}

// letters that do not compress much
S letters(size_t n)
{
    S out;
    unsigned x = 7;
    while (out.size() < n) {
        // This is a linear congruential generator with a fixed seed, so the noise is the same
        // every run. Taking bits 16 and up avoids its short-period low bits.
        x = x * 1103515245u + 12345u;
        out += char('a' + (x >> 16) % 26);
    }
    return out;
}

TEST_F(GrpcTextTest, CompressedMessagesTable)
{
    // Two fields in one compressed message show that the inflated bytes are walked as fields like
    // a plain payload.
    const S words = field("1 union select 2 from users") + field(S(300, 'a'));
    const S noise = letters(5000);
    // The two gzip members sit back to back inside one message; the reader must continue after the
    // first member ends.
    const S two_members = squeeze(field("first member "), true) + squeeze(field("second"), true);
    struct Case {
        const char *name;
        S body;
        ngx_uint_t encoding;
        S want;
    } cases[] = {
        {"gzip", compressed(words), KWAF_GRPC_ENC_GZIP, "1 union select 2 from users" + S(300, 'a')},
        {"deflate in its zlib framing", compressed(words, false), KWAF_GRPC_ENC_DEFLATE,
         "1 union select 2 from users" + S(300, 'a')},
        {"gzip members one after another", prefix(two_members.size(), 1) + two_members,
         KWAF_GRPC_ENC_GZIP, "first member second"},
        {"plain and compressed messages mixed",
         msg(field("plain ")) + compressed(field("packed")), KWAF_GRPC_ENC_GZIP, "plain packed"},
        {"an unknown encoding with no compressed message",
         msg(field("plain")), KWAF_GRPC_ENC_UNKNOWN, "plain"},
        {"a compressed message cut by the window: what its bytes give",
         compressed(field(noise)).substr(0, 1000), KWAF_GRPC_ENC_GZIP, noise},
    };
    for (const auto &c : cases) {
        S got;
        EXPECT_EQ(text(c.body, &got, c.encoding), NGX_OK) << c.name;
        EXPECT_EQ(walk.bad, 0u) << c.name;
        // Only 1000 compressed bytes arrive, so the text must be a proper prefix of the noise:
        // more than 500 bytes, fewer than all, and never bytes from elsewhere.
        if (S(c.name).find("cut by the window") != S::npos) {
            // the start of the inflated field's text, never anything else
            EXPECT_GT(got.size(), 500u) << c.name;
            EXPECT_LT(got.size(), noise.size()) << c.name;
            EXPECT_EQ(got, c.want.substr(0, got.size())) << c.name;
        } else {
            EXPECT_EQ(got, c.want) << c.name;
        }
    }
}

// What the upstream could not read either is reported with the message's
// number and why; the text keeps what the other messages give.
TEST_F(GrpcTextTest, UnreadableMessagesTable)
{
    S corrupt = compressed(field("abc"));
    // The gzip trailer is a CRC-32 and then the length, 4 bytes each, so size - 8 is the CRC's
    // first byte and inflate fails its check at the end.
    corrupt[corrupt.size() - 8] ^= 0x55;        // the CRC of the gzip trailer
    const S whole_but_short = compressed(field(S(400, 'z')));
    // The prefix declares exactly the bytes kept, which leave off the 8-byte trailer, so the
    // message is whole by its prefix while its gzip stream never ends.
    S truncated = prefix(whole_but_short.size() - 5 - 8, 1)
                  + whole_but_short.substr(5, whole_but_short.size() - 5 - 8);
    struct Case {
        const char *name;
        S body;
        ngx_uint_t encoding;
        ngx_uint_t bad;
        const char *why;
        S want;
    } cases[] = {
        {"compressed flag without an encoding", compressed(field("abc")),
         KWAF_GRPC_ENC_IDENTITY, 1, "the compressed flag without an encoding", ""},
        {"an encoding that cannot be read", msg(field("ok ")) + compressed(field("abc")),
         KWAF_GRPC_ENC_UNKNOWN, 2, "an encoding that cannot be read", "ok "},
        {"flag byte 2", prefix(5, 2) + field("abc"), KWAF_GRPC_ENC_IDENTITY, 1,
         "a flag byte other than 0 or 1", ""},
        {"corrupt gzip data", corrupt, KWAF_GRPC_ENC_GZIP, 1, "corrupt gzip data", ""},
        {"gzip data read as deflate", compressed(field("abc")), KWAF_GRPC_ENC_DEFLATE, 1,
         "corrupt deflate data", ""},
        {"a whole message whose stream does not end", truncated, KWAF_GRPC_ENC_GZIP, 1,
         "corrupt gzip data", ""},
        {"an empty compressed message", prefix(0, 1), KWAF_GRPC_ENC_GZIP, 1,
         "corrupt gzip data", ""},
        {"the second of three", msg(field("a")) + prefix(1, 7) + "x" + msg(field("c")),
         KWAF_GRPC_ENC_IDENTITY, 2, "a flag byte other than 0 or 1", "ac"},
    };
    for (const auto &c : cases) {
        S got;
        // Every case returns NGX_DECLINED. bad is the 1-based number of the failing message (2 for
        // the second of three), and why is its reason.
        EXPECT_EQ(text(c.body, &got, c.encoding), NGX_DECLINED) << c.name;
        EXPECT_EQ(walk.bad, c.bad) << c.name;
        EXPECT_STREQ(walk.why, c.why) << c.name;
        // For the stream with no end, inflate may already have produced some of the z's, so its
        // text is not compared.
        if (S(c.name).find("does not end") == S::npos) {
            EXPECT_EQ(got, c.want) << c.name;
        }
    }
}

// Inflated text is bounded however far the messages would inflate.
TEST_F(GrpcTextTest, InflatedTextStopsAtTheCap)
{
    // 100000 identical bytes compress to a few hundred, and two such messages would inflate far
    // past the 4096 cap.
    const S big = compressed(field(S(100000, 'b')));       // a few hundred bytes
    S got;
    EXPECT_EQ(text(big + big, &got, KWAF_GRPC_ENC_GZIP, 4096), NGX_OK);
    EXPECT_EQ(walk.inflate_cut, 1u);
    // The cap bounds the total text, not each message; the text is still only b's and lands just
    // under 4096.
    EXPECT_LE(got.size(), 4096u);
    EXPECT_GT(got.size(), 4000u);
    EXPECT_EQ(got.find_first_not_of('b'), S::npos);

    // The same walk is reused, and inflate_cut returns to 0, so each call clears it.
    EXPECT_EQ(text(big, &got, KWAF_GRPC_ENC_GZIP, 1 << 20), NGX_OK);
    EXPECT_EQ(walk.inflate_cut, 0u);
    EXPECT_EQ(got, S(100000, 'b'));
}

TEST_F(GrpcTextTest, EncodingNames)
{
    struct Case {
        S value;
        ngx_uint_t want;
    } cases[] = {
        {"", KWAF_GRPC_ENC_IDENTITY}, {"identity", KWAF_GRPC_ENC_IDENTITY},
        {"gzip", KWAF_GRPC_ENC_GZIP}, {"deflate", KWAF_GRPC_ENC_DEFLATE},
        {"GZIP", KWAF_GRPC_ENC_UNKNOWN}, {"snappy", KWAF_GRPC_ENC_UNKNOWN},
        {"gzip ", KWAF_GRPC_ENC_UNKNOWN},
    };
    for (const auto &c : cases) {
        ngx_str_t v = { c.value.size(), (u_char *) c.value.data() };
        EXPECT_EQ(kwaf_grpc_encoding(&v), c.want) << c.value;
    }
    // A missing header (null) is also identity.
    EXPECT_EQ(kwaf_grpc_encoding(nullptr), (ngx_uint_t) KWAF_GRPC_ENC_IDENTITY);
}

TEST_F(GrpcTextTest, TextNeverExceedsTheBody)
{
    // every length-delimited field claims more than is left
    S body = prefix(0xffffff);
    for (int i = 0; i < 200; i++) {
        body += "\x0a\x7f";
    }
    S got;
    ASSERT_EQ(text(body, &got), NGX_OK);
    EXPECT_LE(got.size(), body.size() - 5);
    // The first key claims 127 bytes and 398 remain after it, so it is taken whole; the text is
    // made of the following 0x0a 0x7f pairs.
    EXPECT_GE(got.size(), 127u);          // the first claim is whole
    EXPECT_EQ(got.find_first_not_of("\x0a\x7f"), S::npos);
}

}  // namespace
