// Frames and permessage-deflate payloads as a WebSocket peer writes them,
// for the unit tests of the gate.
#ifndef WS_TEST_FRAMES_H
#define WS_TEST_FRAMES_H

#include <zlib.h>

#include <cstdint>
#include <string>

namespace ws_test {

// A frame: the first byte (FIN, RSV, opcode), then the length in its shortest
// form, then (masked: a client's) the key and the masked payload.
inline std::string frame(const std::string &payload, unsigned char first = 0x81,
    bool masked = true)
{
    std::string f(1, char(first));
    const unsigned char mask = masked ? 0x80 : 0x00;
    size_t n = payload.size();
    if (n < 126) {
        f += char(mask | n);
    } else if (n < 65536) {
        f += char(mask | 126);
        f += char(n >> 8);
        f += char(n & 0xff);
    } else {
        f += char(mask | 127);
        for (int i = 7; i >= 0; i--) {
            f += char((uint64_t(n) >> (8 * i)) & 0xff);
        }
    }
    if (!masked) {
        return f + payload;
    }
    const unsigned char key[4] = { 0x37, 0xfa, 0x21, 0x3d };
    f.append((const char *) key, 4);
    for (size_t i = 0; i < n; i++) {
        f += char((unsigned char) payload[i] ^ key[i & 3]);
    }
    return f;
}

inline std::string server_frame(const std::string &payload, unsigned char first = 0x81)
{
    return frame(payload, first, false);
}

// One side's compressor: with `takeover` it keeps its window from message to
// message (the default of RFC 7692), else each message starts afresh.
class Deflater {
public:
    explicit Deflater(bool takeover = true) : takeover_(takeover)
    {
        deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    }
    ~Deflater() { deflateEnd(&z_); }
    Deflater(const Deflater &) = delete;
    Deflater &operator=(const Deflater &) = delete;

    // A message's payload: flushed and the tail 00 00 FF FF stripped; with
    // `final_block` the message ends its stream instead (BFINAL set).
    std::string message(const std::string &text, bool final_block = false)
    {
        if (!takeover_) {
            deflateReset(&z_);
        }
        std::string out(text.size() + 128, '\0');
        z_.next_in = (Bytef *) text.data();
        z_.avail_in = uInt(text.size());
        z_.next_out = (Bytef *) &out[0];
        z_.avail_out = uInt(out.size());
        deflate(&z_, final_block ? Z_FINISH : Z_SYNC_FLUSH);
        out.resize(out.size() - z_.avail_out);
        if (final_block) {
            deflateReset(&z_);
            return out;
        }
        return out.substr(0, out.size() - 4);
    }

private:
    z_stream z_{};
    bool takeover_;
};

inline std::string deflate_message(const std::string &text)
{
    Deflater d(false);
    return d.message(text);
}

}  // namespace ws_test

#endif
