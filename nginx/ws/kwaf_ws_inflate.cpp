// permessage-deflate (RFC 7692) decoded the way the peers decode it: each
// direction of a connection is one raw DEFLATE stream that keeps its window
// from message to message, so a message that refers back to an earlier one
// reads here as it reads at the peer. Every compressed payload byte is fed
// in order; the tail 00 00 FF FF that the sender strips is put back behind
// the last byte of each message, and the text is whatever the stream gave --
// its length counted, never measured.
//
// The window is kept even where the ends agreed on no context takeover: a
// stream that keeps to the agreement reads the same either way, and one that
// breaks it is read here and refused by a peer that starts each message
// afresh.
#include "kwaf_ws_ctx.h"

#include <zlib.h>

#include <algorithm>
#include <new>

struct kwaf_ws_inflater_s {
    z_stream  z;
    bool      ready;     // inflateInit2 done
    bool      lost;      // the window is gone: the next message starts afresh
    bool      stopped;   // nothing more of this message is decoded
    bool      ended;     // a stream ended (BFINAL) inside this message
    bool      fresh;     // the stream has not been fed since it (re)started
    size_t    produced;  // text of this message so far
};

namespace {

// Work one message may cost. Past it the rest of the message is not decoded
// and the stream's window is lost: a later message that refers back to it
// cannot be decoded and is refused.
constexpr size_t inflate_budget = KWAF_WS_MESSAGE_MAX;

}  // namespace

extern "C" {

kwaf_ws_inflater_t *kwaf_ws_inflater_create(void)
{
    auto *in = static_cast<kwaf_ws_inflater_t *>(ngx_calloc(sizeof(kwaf_ws_inflater_t),
                                                            ngx_cycle->log));
    if (in) {
        new (in) kwaf_ws_inflater_t{};
        in->fresh = true;
    }
    return in;
}

void kwaf_ws_inflater_free(kwaf_ws_inflater_t *in)
{
    if (in == nullptr) {
        return;
    }
    if (in->ready) {
        inflateEnd(&in->z);
    }
    ngx_free(in);
}

void kwaf_ws_inflate_begin(kwaf_ws_inflater_t *in)
{
    if (in->ready && in->lost) {
        inflateReset(&in->z);
        in->fresh = true;
    }
    in->lost = false;
    in->stopped = false;
    in->ended = false;
    in->produced = 0;
}

void kwaf_ws_inflate_lose(kwaf_ws_inflater_t *in)
{
    in->stopped = in->lost = true;
}

uint64_t kwaf_ws_inflated(const kwaf_ws_inflater_t *in)
{
    return in->produced;
}

ngx_int_t kwaf_ws_inflate_feed(kwaf_ws_inflater_t *in, const u_char *p, size_t n,
    ngx_uint_t last, kwaf_ws_text_t *out)
{
    static const u_char tail[4] = { 0x00, 0x00, 0xff, 0xff };

    if (in->stopped) {
        return KWAF_WS_INFLATE_OK;
    }
    if (!in->ready) {
        // 15 bits reads every window a sender may have been allowed
        if (inflateInit2(&in->z, -15) != Z_OK) {
            return KWAF_WS_INFLATE_NOMEM;
        }
        in->ready = true;
    }

    z_stream &z = in->z;

    for (int part = 0; part < (last ? 2 : 1); part++) {
        // The tail ends the sender's flush; a stream that ended with a final
        // block (and got nothing since) has no flush to end.
        if (part == 1 && in->fresh) {
            break;
        }
        z.next_in = const_cast<u_char *>(part == 0 ? p : tail);
        z.avail_in = uInt(part == 0 ? n : sizeof(tail));

        for (;;) {
            if (z.avail_in) {
                in->fresh = false;
            }
            // one byte past the budget tells a longer message from one of
            // exactly the budget, which is read whole
            size_t left = inflate_budget + 1 - in->produced;
            int rc = kwaf_gate_inflate(&z, Z_SYNC_FLUSH, out, &left);
            in->produced = inflate_budget + 1 - left;

            if (rc == Z_MEM_ERROR) {
                in->stopped = in->lost = true;
                return KWAF_WS_INFLATE_NOMEM;
            }
            if (left == 0) {
                in->stopped = in->lost = true;
                return KWAF_WS_INFLATE_OK;
            }
            if (rc == Z_STREAM_END) {
                // A sender may end a message with a final block; what
                // follows is read as a new stream (without a window), so
                // nothing a peer might still decode goes unread here.
                in->ended = true;
                in->fresh = true;
                inflateReset(&z);
                if (z.avail_in == 0) {
                    break;
                }
                continue;
            }
            if (rc != Z_OK && rc != Z_BUF_ERROR) {
                in->stopped = in->lost = true;
                // behind the end of a stream a peer may simply stop reading:
                // the text so far is the message
                return in->ended ? KWAF_WS_INFLATE_OK : KWAF_WS_INFLATE_BAD;
            }
            break;
        }
    }
    return KWAF_WS_INFLATE_OK;
}

}
