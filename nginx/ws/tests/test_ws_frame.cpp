// Frame readers over byte buffers: tables of headers and what each reader
// must say about them.
#include "kwaf_testlib.h"
#include "../kwaf_ws_frame.h"
#include "kwaf_engine.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<u_char>;

// Takes the first vector by value and appends the second to that copy, so tables can build a frame
// from header, length, key and payload pieces without changing any input.
bytes cat(bytes a, const bytes &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

bytes zeros(size_t n)
{
    return bytes(n, 0);
}

// Writes the value as eight bytes, most significant first, as a 64-bit length field is sent. For
// example, 70000 becomes 00 00 00 00 00 01 11 70.
bytes len64(uint64_t v)
{
    bytes b;
    for (int i = 7; i >= 0; i--) {
        b.push_back(u_char(v >> (i * 8)));
    }
    return b;
}

// Gives each parse test a zeroed request whose pool is the one NgxPoolTest made, so the frame
// reader can allocate its payload copy there.
class WsFrame : public NgxPoolTest {
protected:
    void SetUp() override
    {
        NgxPoolTest::SetUp();
        std::memset(&req, 0, sizeof(req));
        req.pool = pool;
    }

    ngx_http_request_t req;
};

// One header to size: the bytes shown, then the total frame size and the payload length both
// readers must report.
struct size_case {
    const char *name;
    bytes data;
    int64_t frame_size;
    int64_t payload_len;
};

TEST(WsFrameSize, Table)
{
    // Worked sizes: 0x85 sets the mask bit with length 5, so 2 header + 4 key + 5 payload = 11.
    // Length 126 (0x7e) adds a 2-byte field, so 2 + 2 + 256 = 260. Length 127 (0x7f) adds an
    // 8-byte field, so 2 + 8 + 70000 = 70010. The cut rows return only the header size known so
    // far, and the payload length once the length field is whole.
    const size_case cases[] = {
        {"7-bit unmasked", cat({0x81, 0x05}, zeros(5)), 7, 5},
        {"7-bit masked", cat({0x81, 0x85}, zeros(9)), 11, 5},
        {"7-bit empty", {0x89, 0x00}, 2, 0},
        {"7-bit 125", {0x82, 0x7d}, 127, 125},
        {"16-bit 256", {0x82, 0x7e, 0x01, 0x00}, 260, 256},
        {"16-bit 256 masked", {0x82, 0xfe, 0x01, 0x00, 1, 2, 3, 4}, 264, 256},
        {"16-bit holding 127", {0x82, 0x7e, 0x00, 0x7f}, 131, 127},
        {"16-bit holding 127 masked", {0x82, 0xfe, 0x00, 0x7f, 0, 0, 0, 0}, 135, 127},
        {"16-bit max", {0x82, 0x7e, 0xff, 0xff}, 65539, 65535},
        {"64-bit 70000", cat({0x82, 0x7f}, len64(70000)), 70010, 70000},
        {"64-bit 70000 masked", cat(cat({0x82, 0xff}, len64(70000)), zeros(4)), 70014, 70000},
        // readers never look past len: a cut-short header asks for the
        // bytes it still needs
        {"1 byte", {0x81}, 0, 0},
        {"empty", {}, 0, 0},
        {"16-bit field cut", {0x82, 0x7e, 0x01}, 4, 0},
        {"64-bit field cut", {0x82, 0x7f, 0, 0, 0}, 10, 0},
        {"key cut", {0x81, 0x85, 1, 2}, 6, 5},
        {"64-bit key cut", cat({0x82, 0xff}, len64(3)), 14, 3},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // An empty vector may give a null data(), so a one-byte string literal stands in as a
        // pointer the readers may hold but must not read.
        const u_char *p = c.data.empty() ? (const u_char *) "" : c.data.data();
        EXPECT_EQ(kwaf_get_frame_size(c.data.size(), p), c.frame_size);
        EXPECT_EQ(kwaf_get_payload_len(c.data.size(), p), c.payload_len);
    }
}

// Lengths from the 64-bit field are added to a 10- or 14-byte header. Every one listed must come
// back as KWAF_WS_FRAME_INVALID and never wrap into a small or passing size.
TEST(WsFrameSize, HugeLengthsNeverWrapOrPass)
{
    const uint64_t lens[] = {
        UINT64_MAX, UINT64_MAX - 9, uint64_t(1) << 63, (uint64_t(1) << 63) - 1,
        uint64_t(INT64_MAX) - 13, uint64_t(kwaf_ws_frame_max) - 9,
    };

    for (uint64_t l : lens) {
        SCOPED_TRACE(l);
        for (u_char second : {u_char(0x7f), u_char(0xff)}) {
            // The four extra bytes fill the mask key when the second byte is 0xff. In the 0x7f
            // case they are just bytes past the header.
            bytes f = cat(cat({0x82, second}, len64(l)), zeros(4));
            int64_t size = kwaf_get_frame_size(f.size(), f.data());
            EXPECT_EQ(size, KWAF_WS_FRAME_INVALID);
        }
    }

    // the largest accepted frame is exactly the limit
    uint64_t top = uint64_t(kwaf_ws_frame_max) - 10;
    // The unmasked header is 2 + 8 = 10 bytes, so a payload of kwaf_ws_frame_max - 10 gives a
    // frame of exactly kwaf_ws_frame_max. One byte more must be refused.
    bytes f = cat({0x82, 0x7f}, len64(top));
    EXPECT_EQ(kwaf_get_frame_size(f.size(), f.data()), kwaf_ws_frame_max);
    EXPECT_EQ(kwaf_get_payload_len(f.size(), f.data()), int64_t(top));
    f = cat({0x82, 0x7f}, len64(top + 1));
    EXPECT_EQ(kwaf_get_frame_size(f.size(), f.data()), KWAF_WS_FRAME_INVALID);
}

// Expected answers per reader: last, control and close use 0 for yes and -1 for no. content is 1
// for text, 2 for binary and 0 for any other opcode, or -1. masked and compressed are 1 or 0.
struct bits_case {
    bytes data;
    int64_t last, control, close;
    int content;
    int64_t masked, compressed;
};

TEST(WsFrameBits, Table)
{
    // Opcodes 0x8 through 0xf all count as control, but only 0x8 counts as close. The reserved
    // opcode 0x3 and the continuation 0x0 give content 0. 0xc1 sets the first reserved bit, which
    // is what compressed reports. The two one-byte rows show that, without a second byte, every
    // reader answers no, even when the first byte has FIN or the reserved bit set.
    const bits_case cases[] = {
        // data                           last control close content masked rsv1
        {{0x81, 0x03, 'a', 'b', 'c'},      0,  -1,    -1,   1,      0,     0},
        {{0x81, 0x83, 1, 2, 3, 4, 0, 0, 0}, 0, -1,    -1,   1,      1,     0},
        {{0x01, 0x80, 1, 2, 3, 4},        -1,  -1,    -1,   1,      1,     0},
        {{0x82, 0x00},                     0,  -1,    -1,   2,      0,     0},
        {{0xc1, 0x80, 0, 0, 0, 0},         0,  -1,    -1,   1,      1,     1},
        {{0x80, 0x00},                     0,  -1,    -1,   0,      0,     0},
        {{0x00, 0x00},                    -1,  -1,    -1,   0,      0,     0},
        {{0x83, 0x00},                     0,  -1,    -1,   0,      0,     0},
        {{0x88, 0x02, 0x03, 0xe8},         0,   0,     0,   0,      0,     0},
        {{0x08, 0x00},                    -1,   0,    -1,   0,      0,     0},
        {{0x89, 0x80, 0, 0, 0, 0},         0,   0,    -1,   0,      1,     0},
        {{0x8a, 0x00},                     0,   0,    -1,   0,      0,     0},
        {{0x8f, 0x00},                     0,   0,    -1,   0,      0,     0},
        {{0x81},                          -1,  -1,    -1,  -1,      0,     0},
        {{0xc1},                          -1,  -1,    -1,  -1,      0,     0},
    };

    // Indexes the table rather than using a range loop so SCOPED_TRACE can name the failing row by
    // its number.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const auto &c = cases[i];
        SCOPED_TRACE(i);
        const u_char *p = c.data.data();
        size_t n = c.data.size();
        EXPECT_EQ(kwaf_check_last_frame(p, n), c.last);
        EXPECT_EQ(kwaf_check_control(p, n), c.control);
        EXPECT_EQ(kwaf_check_close(p, n), c.close);
        EXPECT_EQ(kwaf_check_content(p, n), c.content);
        EXPECT_EQ(kwaf_check_masked(p, n), c.masked);
        EXPECT_EQ(kwaf_check_compressed(p, n), c.compressed);
    }
}

// The first check expects a full byte swap, so it holds only on a little-endian host. The round
// trip holds on any host.
TEST(WsFrameBits, Ntohll)
{
    EXPECT_EQ(kwaf_ntohll(0x0102030405060708ull), 0x0807060504030201ull);
    // These are the bytes of a 64-bit length field as sent. Copying them into a word and
    // converting must give 70000 (0x11170).
    const u_char wire[8] = {0, 0, 0, 0, 0, 1, 0x11, 0x70};
    uint64_t v;
    std::memcpy(&v, wire, 8);
    EXPECT_EQ(kwaf_ntohll(v), 70000u);
    EXPECT_EQ(kwaf_ntohll(kwaf_ntohll(0xdeadbeefcafef00dull)), 0xdeadbeefcafef00dull);
}

struct parse_case {
    const char *name;
    bytes data;
    int64_t rc;
    bytes payload;
};

TEST_F(WsFrame, ParseTable)
{
    // A 300-byte payload needs the 16-bit length field (0x01 0x2c = 300). Its masked form uses the
    // same key that the "16-bit masked" row carries in its header.
    bytes big(300);
    for (size_t i = 0; i < big.size(); i++) {
        big[i] = u_char(i);
    }
    bytes big_masked = big;
    const u_char key[4] = {0xa5, 0x00, 0xff, 0x3c};
    for (size_t i = 0; i < big.size(); i++) {
        big_masked[i] ^= key[i % 4];
    }

    // Worked example for "masked text": 0x60^1, 0x60^2, 0x60^3 and 0x60^4 give 0x61..0x64. The
    // fifth byte reuses key[0], so 0x61^1 = 0x60. A cut payload or an oversized length claim still
    // yields only the bytes present. A cut header or key fails with -1.
    const parse_case cases[] = {
        {"masked text", {0x81, 0x85, 1, 2, 3, 4, 0x60, 0x60, 0x60, 0x60, 0x61}, 0,
         {0x61, 0x62, 0x63, 0x64, 0x60}},
        {"unmasked", {0x82, 0x03, 0x00, 0xff, 0x80}, 0, {0x00, 0xff, 0x80}},
        {"empty payload", {0x8a, 0x00}, 0, {}},
        {"16-bit masked", cat(cat({0x82, 0xfe, 0x01, 0x2c}, {0xa5, 0x00, 0xff, 0x3c}), big_masked),
         0, big},
        {"64-bit unmasked", cat(cat({0x82, 0x7f}, len64(300)), big), 0, big},
        {"cut payload", {0x81, 0x85, 1, 2, 3, 4, 0x60, 0x60}, 0, {0x61, 0x62}},
        {"claims 2^64-1, has 3", cat(cat({0x82, 0x7f}, len64(UINT64_MAX)), {7, 8, 9}), 0, {7, 8, 9}},
        {"1 byte", {0x81}, -1, {}},
        {"key cut", {0x81, 0x85, 1, 2, 3}, -1, {}},
        {"length cut", {0x82, 0x7f, 0, 0}, -1, {}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The reader gets a copy so the test can prove afterwards that it unmasked into a new
        // buffer and left the input untouched.
        bytes in = c.data;
        // out starts with stale content so the checks show that the reader sets both fields, even
        // on failure, where it must leave a length of 0 and a null data pointer.
        ngx_str_t out = {5, (u_char *) "stale"};
        EXPECT_EQ(kwaf_parse_frame(in.data(), in.size(), &out, &req), c.rc);
        ASSERT_EQ(out.len, c.payload.size());
        EXPECT_EQ(in, c.data) << "input bytes changed";
        if (c.rc == 0) {
            ASSERT_NE(out.data, nullptr);
            EXPECT_EQ(bytes(out.data, out.data + out.len), c.payload);
            // Reading out.data[out.len] is one byte past the payload. It relies on the reader
            // allocating room for a terminating NUL.
            EXPECT_EQ(out.data[out.len], 0) << "copy not NUL-terminated";
        } else {
            EXPECT_EQ(out.data, nullptr);
        }
    }
}

// Unmasking goes by blocks of vectors, then vectors, then bytes: every
// length across a few blocks, cut or whole, against the byte-by-byte rule.
TEST_F(WsFrame, MaskedEveryLengthAcrossWords)
{
    const u_char key[4] = {0x01, 0x80, 0xfe, 0x5a};
    // Lengths 0 to 150 use the 7-bit field up to 125 and the 16-bit field from 126. Since n stays
    // below 256, the field's high byte is 0 and its low byte is n.
    for (size_t n = 0; n <= 150; n++) {
        bytes payload(n);
        for (size_t i = 0; i < n; i++) {
            payload[i] = u_char(i * 37 + 11);
        }
        bytes wire = n < 126 ? bytes{0x82, u_char(0x80 | n)}
                             : bytes{0x82, 0x80 | 126, 0, u_char(n)};
        wire.insert(wire.end(), key, key + 4);
        for (size_t i = 0; i < n; i++) {
            wire.push_back(payload[i] ^ key[i % 4]);
        }
        // Each frame is read whole, with its last third cut off, and with its whole payload cut
        // off. For n = 7 the cuts are 0, 2 and 7 bytes taken from the end.
        for (size_t cut : {size_t(0), n / 3, n}) {
            SCOPED_TRACE("length " + std::to_string(n) + " cut " + std::to_string(cut));
            ngx_str_t out;
            ASSERT_EQ(kwaf_parse_frame(wire.data(), wire.size() - cut, &out, &req), 0);
            ASSERT_EQ(out.len, n - cut);
            EXPECT_EQ(bytes(out.data, out.data + out.len),
                      bytes(payload.begin(), payload.begin() + (n - cut)));
            EXPECT_EQ(out.data[out.len], 0);

            // in place, over a frame of our own: the same payload, the
            // header as it was
            size_t len = wire.size() - cut;
            // The extra 0x55 byte keeps the NUL that kwaf_ws_unmask_frame writes after the payload
            // inside the vector. Passing len as the third argument says every byte went in as sent
            // and still needs unmasking.
            bytes own(wire.begin(), wire.begin() + len);
            own.push_back(0x55);
            ngx_str_t at;
            ASSERT_EQ(kwaf_ws_unmask_frame(own.data(), len, len, &at), 0);
            // wire.size() - n is the header size (2 or 4 plus the 4-byte key), so the payload must
            // start right after the header in the caller's own buffer.
            ASSERT_EQ(at.data, own.data() + (wire.size() - n));
            EXPECT_EQ(bytes(at.data, at.data + at.len), bytes(out.data, out.data + out.len));
            EXPECT_EQ(at.data[at.len], 0);
            EXPECT_EQ(bytes(own.begin(), own.begin() + (wire.size() - n)),
                      bytes(wire.begin(), wire.begin() + (wire.size() - n)));
        }
    }
    // both widths over lengths across their blocks (256 bytes wide), in
    // place and apart
    for (size_t n : {0, 1, 15, 16, 63, 255, 256, 257, 300, 511, 512, 1000}) {
        bytes plain(n), masked(n);
        for (size_t i = 0; i < n; i++) {
            plain[i] = u_char(i * 131 + 7);
            masked[i] = plain[i] ^ key[i % 4];
        }
        for (int wide : {0, 1}) {
            SCOPED_TRACE("length " + std::to_string(n) + " wide " + std::to_string(wide));
            // The 0xee guard byte after n shows whether either width writes past the length it was
            // given.
            bytes out(n + 1, 0xee);
            kwaf_ws_unmask(out.data(), masked.data(), n, key, wide);
            EXPECT_EQ(bytes(out.begin(), out.begin() + n), plain);
            EXPECT_EQ(out[n], 0xee) << "written past the end";
            bytes in_place = masked;
            kwaf_ws_unmask(in_place.data(), in_place.data(), n, key, wide);
            EXPECT_EQ(in_place, plain);
        }
    }
    ngx_str_t none;
    u_char cut_key[] = {0x81, 0x85, 1, 2, 3};
    // The header announces a mask key but only 3 of its 4 bytes are present. The call must fail
    // and null the result. A single byte must fail too.
    EXPECT_EQ(kwaf_ws_unmask_frame(cut_key, sizeof(cut_key), sizeof(cut_key), &none), -1);
    EXPECT_EQ(none.data, nullptr);
    EXPECT_EQ(kwaf_ws_unmask_frame(cut_key, 1, 1, &none), -1);
}

// Unmasking that also tells whether the text holds a URL escape must say
// what the escape finder says of the unmasked text, wherever the escape or
// its near misses fall against the vectors, and unmask the same bytes.
TEST_F(WsFrame, UnmaskScanTellsEscapesAsTheFinder)
{
    // The key bytes are chosen so that masking can itself produce or hide '%' and hex digits. Only
    // the unmasked text may decide the answer.
    const u_char key[4] = {0x25, 0x34, 0x61, 0x00};  // '%' '4' 'a' as masks too
    // every byte value in turn (controls, '%' before '&', C2, E2 ...)
    auto every_byte = [](size_t i) { return u_char(i); };
    // Cycles 'g'..'y', none of them a hex digit, so in this fill only the placed form can make an
    // escape.
    auto letters = [](size_t i) { return u_char('g' + i % 19); };
    const char *forms[] = { "%4a", "%e2", "%C2", "%Ff", "%00", "%2", "%", "%g1", "%1g", "%%41",
                            "%\x80" };
    size_t lengths[] = { 0, 2, 3, 16, 63, 64, 65, 128, 255, 256, 257, 319, 320, 321, 383, 384,
                         385, 1000, 4096 };
    int with_escape = 0, without = 0;
    // Unary plus turns each capture-free lambda into a plain function pointer, so both share one
    // type and fit in one initializer list.
    for (auto fill : { +every_byte, +letters }) {
        for (size_t n : lengths) {
            // Places sit on and around 64-byte steps up to 256. The four added below put a form at
            // the last bytes of the text, where it gets cut short.
            std::vector<size_t> places = { 0, 1, 61, 62, 63, 64, 65, 126, 127, 128, 190, 191,
                                           192, 254, 255, 256 };
            for (size_t back = 1; back <= 4; back++) {
                places.push_back(n >= back ? n - back : 0);
            }
            for (const char *form : forms) {
                for (size_t at : places) {
                    bytes plain(n);
                    for (size_t i = 0; i < n; i++) {
                        plain[i] = fill(i);
                    }
                    // A form is clipped where the text ends, so "%4a" placed at n - 2 leaves only
                    // "%4", which the finder may judge differently.
                    for (size_t j = 0; form[j] && at + j < n; j++) {
                        plain[at + j] = u_char(form[j]);
                    }
                    bytes masked(n);
                    for (size_t i = 0; i < n; i++) {
                        masked[i] = plain[i] ^ key[i % 4];
                    }
                    // The answer is taken from kwaf_url_escape_in on the plain text and turned
                    // into 0 or 1, since kwaf_ws_unmask_scan is compared against it as a flag.
                    int want = kwaf_url_escape_in(plain.data(), n) != 0;
                    (want ? with_escape : without)++;
                    for (int wide : { 0, 1 }) {
                        SCOPED_TRACE(std::string("form ") + form + " at " + std::to_string(at)
                                     + " length " + std::to_string(n) + " wide "
                                     + std::to_string(wide));
                        bytes out(n + 1, 0xee);
                        ASSERT_EQ(kwaf_ws_unmask_scan(out.data(), masked.data(), n, key, wide),
                                  want);
                        ASSERT_EQ(bytes(out.begin(), out.begin() + n), plain);
                        ASSERT_EQ(out[n], 0xee) << "written past the end";
                        bytes in_place = masked;
                        ASSERT_EQ(kwaf_ws_unmask_scan(in_place.data(), in_place.data(), n, key,
                                                      wide), want);
                        ASSERT_EQ(in_place, plain);
                    }
                }
            }
        }
    }
    // the table holds both answers in numbers
    EXPECT_GT(with_escape, 1000);
    EXPECT_GT(without, 1000);
}

// The frame reader that learns the same: its payload and answer agree with
// the plain reader and the finder, masked or not.
TEST_F(WsFrame, ParseFrameScanAgreesWithPlainReader)
{
    const u_char key[4] = {0x07, 0x91, 0x2e, 0xc3};
    for (size_t n : { size_t(5), size_t(300), size_t(4096) }) {
        // For n = 5, n - 3 is 2, so "%b7" fills the last three bytes. The filler bytes i never
        // hold '%' followed by two hex digits, since 0x25 is always followed by 0x26.
        for (size_t at : { size_t(0), size_t(1), n - 3 }) {
            for (bool masked : { true, false }) {
                bytes payload(n);
                for (size_t i = 0; i < n; i++) {
                    payload[i] = u_char(i);
                }
                payload[at] = '%';
                payload[at + 1] = 'b';
                payload[at + 2] = '7';
                // The 16-bit field carries n big-endian, so 4096 becomes 0x10 0x00. The mask bit
                // is added below only for masked frames.
                bytes wire = n < 126 ? bytes{0x82, u_char(n)}
                                     : bytes{0x82, 126, u_char(n >> 8), u_char(n)};
                if (masked) {
                    wire[1] |= 0x80;
                    wire.insert(wire.end(), key, key + 4);
                }
                for (size_t i = 0; i < n; i++) {
                    wire.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
                }
                // the whole frame (an escape), and one cut in the escape
                for (size_t cut : { size_t(0), n - at - 2 }) {
                    SCOPED_TRACE("length " + std::to_string(n) + " at " + std::to_string(at)
                                 + " masked " + std::to_string(masked) + " cut "
                                 + std::to_string(cut));
                    // room starts zeroed and is cleared after each case, so every scan begins with
                    // no buffer. escape starts at -1 so a scan that never sets it fails the
                    // checks.
                    ngx_buf_t room{};
                    ngx_str_t got, want;
                    int escape = -1;
                    ASSERT_EQ(kwaf_ws_parse_frame_scan(wire.data(), wire.size() - cut, &got,
                                                       &room, &escape), 0);
                    ASSERT_EQ(kwaf_parse_frame(wire.data(), wire.size() - cut, &want, &req), 0);
                    EXPECT_EQ(bytes(got.data, got.data + got.len),
                              bytes(want.data, want.data + want.len));
                    EXPECT_EQ(got.data[got.len], 0);
                    EXPECT_EQ(escape, cut == 0 ? 1 : 0);
                    EXPECT_EQ(escape, kwaf_url_escape_in(want.data, want.len));
                    kwaf_clear_buf(&room);
                }
            }
        }
    }
}

// A frame gathered piece by piece as reads bring it: the header's bytes go
// in as sent, the payload's unmasked; what went in as sent the frame then
// unmasks in place (none of the payload here). Every piece size, masked or not, gives the
// payload.
TEST_F(WsFrame, HeldFrameGatheredInPieces)
{
    const u_char key[4] = {0x9d, 0x21, 0x00, 0xc7};
    for (size_t n : {0, 5, 130, 300, 1000}) {
        bytes payload(n);
        for (size_t i = 0; i < n; i++) {
            payload[i] = u_char(i * 53 + 3);
        }
        for (bool masked : {true, false}) {
            u_char m = masked ? 0x80 : 0;
            bytes wire = n < 126 ? bytes{0x82, u_char(m | n)}
                                 : bytes{0x82, u_char(m | 126), u_char(n >> 8), u_char(n)};
            if (masked) {
                wire.insert(wire.end(), key, key + 4);
            }
            for (size_t i = 0; i < n; i++) {
                wire.push_back(masked ? payload[i] ^ key[i % 4] : payload[i]);
            }
            // Steps run from single bytes through sizes that split the 16-bit field and key, up to
            // 5000, which takes a whole frame in one piece.
            for (size_t step : {1, 2, 3, 5, 13, 64, 257, 5000}) {
                SCOPED_TRACE("length " + std::to_string(n) + (masked ? " masked" : "")
                             + " pieces of " + std::to_string(step));
                // One spare byte lets kwaf_ws_unmask_frame write its NUL after the payload.
                bytes held(wire.size() + 1);
                size_t have = 0, masked_to = 0;
                while (have < wire.size()) {
                    size_t take = std::min(step, wire.size() - have);
                    // The return value counts how many of this piece's bytes were copied as sent.
                    // masked_to tracks the end of the last such run, which must never reach into
                    // the payload.
                    size_t raw = kwaf_ws_held_append(held.data(), have, wire.data() + have, take);
                    EXPECT_LE(raw, take);
                    if (raw) {
                        masked_to = have + raw;
                    }
                    have += take;
                }
                EXPECT_EQ(bytes(held.begin(), held.begin() + (wire.size() - n)),
                          bytes(wire.begin(), wire.end() - n)) << "header changed";
                EXPECT_LE(masked_to, wire.size() - n) << "payload bytes copied as sent";
                ngx_str_t out;
                // Passing masked_to tells the unmasker that only the bytes before it are still
                // masked. Here that is at most the header, so the payload is returned as it was
                // gathered.
                ASSERT_EQ(kwaf_ws_unmask_frame(held.data(), wire.size(), masked_to, &out), 0);
                EXPECT_EQ(bytes(out.data, out.data + out.len), payload);
            }
        }
    }
}

TEST(WsBuf, AddShiftClear)
{
    u_char mem[16];
    ngx_buf_t b;
    std::memset(&b, 0, sizeof(b));
    b.start = b.pos = b.last = mem;
    b.end = mem + 8;

    ngx_str_t four = ngx_string("abcd");
    ngx_str_t three = ngx_string("xyz");

    // 8 left: two adds of 4 fit exactly, a third does not and copies nothing
    b.pos = mem + 4;
    EXPECT_EQ(kwaf_buf_add(&four, &b), 0);
    EXPECT_EQ(b.pos, mem + 8);
    EXPECT_EQ(0, std::memcmp(mem + 4, "abcd", 4));
    // From mem + 5 only 3 bytes fit. The 4-byte add must fail without writing, which the '.' fill
    // shows. The 3-byte add then fits exactly.
    b.pos = mem + 5;
    std::memset(mem, '.', sizeof(mem));
    EXPECT_EQ(kwaf_buf_add(&four, &b), -1);
    EXPECT_EQ(b.pos, mem + 5);
    EXPECT_EQ(std::string((char *) mem, 16), std::string(16, '.'));
    EXPECT_EQ(kwaf_buf_add(&three, &b), 0);
    EXPECT_EQ(b.pos, mem + 8);

    std::memcpy(mem, "0123456789", 10);
    b.last = mem + 8;
    b.pos = mem + 6;
    // Shifting by 3 moves bytes 3..7 to the start and pulls both pos and last back by 3: last goes
    // from mem + 8 to mem + 5, and pos from mem + 6 to mem + 3.
    EXPECT_EQ(kwaf_shift_buf(&b, 3), 0);
    EXPECT_EQ(std::string((char *) mem, 5), "34567");
    EXPECT_EQ(b.last, mem + 5);
    EXPECT_EQ(b.pos, mem + 3);

    // shifting more than is held empties the buffer, never below start
    EXPECT_EQ(kwaf_shift_buf(&b, 100), 0);
    EXPECT_EQ(b.last, mem);
    EXPECT_EQ(b.pos, mem);

    ngx_buf_t h;
    std::memset(&h, 0, sizeof(h));
    // The memory comes from malloc, so kwaf_clear_buf is expected to free start and null it. That
    // is why the second call finds nothing to free.
    h.start = h.pos = h.last = static_cast<u_char *>(std::malloc(32));
    h.end = h.start + 32;
    EXPECT_EQ(kwaf_clear_buf(&h), 0);
    EXPECT_EQ(h.start, nullptr);
    EXPECT_EQ(kwaf_clear_buf(&h), 0);  // no double free
}

}  // namespace
