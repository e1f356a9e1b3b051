// The text of a gRPC call that the rules and analyzers see: the payloads of
// the protocol-buffers length-delimited fields of its messages, back to back.
//
// Each message is read by its own 5-byte prefix (flag byte, big-endian
// length), so a later message's prefix is never taken for field bytes.
// Compressed messages are inflated first, as the upstream will inflate them
// (gzip, and deflate in its zlib framing); a message the upstream could not
// read either (an unknown encoding, a compressed flag without an encoding,
// a flag byte other than 0 or 1, corrupt compressed data) is reported so
// that the caller can refuse the call.
//
// The field walk is shallow and forgiving on purpose (a schema is never
// known here): every key is read as one byte and nested messages are copied
// as raw payload. Whatever the input, it reads only inside the body, and the
// text holds only bytes of the body or of its inflated messages.
#include "kwaf_grpc.h"
#include "kwaf_gate.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

constexpr size_t kPrefix = 5;           // compressed flag + 4-byte length
constexpr unsigned kVarintMax = 10;     // longest 64-bit varint

// Walks the fields of one message and hands every length-delimited payload
// (cut at the end of the data) to `take`.
template <typename Take>
void walk(const u_char *data, size_t len, Take take)
{
    size_t pos = 0;

    while (pos < len) {
        switch (data[pos] & 0x07) {
        case 0: {
            pos++;
            while (pos < len && (data[pos] & 0x80)) {
                pos++;
            }
            pos++;                      // the last varint byte
            break;
        }
        case 1:
            pos += 9;
            break;
        case 5:
            pos += 5;
            break;
        case 2: {
            pos++;
            uint64_t n = 0;
            unsigned i = 0;
            for (;;) {
                if (pos >= len) {
                    return;             // the length runs past the end
                }
                u_char b = data[pos++];
                // bits past 64 are dropped: the length is cut below anyway
                if (i < kVarintMax && 7 * i < 64) {
                    n |= (uint64_t) (b & 0x7f) << (7 * i);
                }
                i++;
                if (!(b & 0x80)) {
                    break;
                }
            }
            size_t avail = len - pos;
            size_t take_n = n < avail ? (size_t) n : avail;
            take(data + pos, take_n);
            if (take_n < n) {
                return;                 // cut at the end of the data
            }
            pos += take_n;
            break;
        }
        default:
            pos++;
            break;
        }
    }
}

// A growing heap buffer (nothing here may throw into nginx).
struct Bytes {
    u_char *p = nullptr;
    size_t  len = 0;
    size_t  cap = 0;

    ~Bytes() { std::free(p); }

    // room for `want` bytes, growing by doubling but never past `limit`
    bool reserve(size_t want, size_t limit = SIZE_MAX)
    {
        if (want <= cap) {
            return true;
        }
        size_t n = cap ? cap : 256;
        while (n < want) {
            n *= 2;
        }
        if (n > limit && want <= limit) {
            n = limit;
        }
        auto *q = static_cast<u_char *>(std::realloc(p, n));
        if (q == nullptr) {
            return false;
        }
        p = q;
        cap = n;
        return true;
    }

    bool append(const u_char *data, size_t n)
    {
        if (n == 0) {
            return true;
        }
        if (!reserve(len + n)) {
            return false;
        }
        std::memcpy(p + len, data, n);
        len += n;
        return true;
    }
};

enum class Inflated { Ok, Cut, Corrupt, NoMemory };

// Inflates one compressed message into `out` (emptied first), at most
// `room` bytes. `whole`: the message is complete, so a stream that does not
// end is truncated; a message cut by the hold's window yields what its
// bytes give. gzip members follow one another as a multi-member reader
// takes them.
Inflated
inflate_message(const u_char *data, size_t len, bool gzip, bool whole, size_t room,
    kwaf_gate_text_t *out)
{
    out->len = 0;
    out->limit = room;

    z_stream zs;
    std::memset(&zs, 0, sizeof(zs));
    if (inflateInit2(&zs, gzip ? 16 + MAX_WBITS : MAX_WBITS) != Z_OK) {
        return Inflated::NoMemory;
    }

    zs.next_in = const_cast<Bytef *>(data);
    zs.avail_in = (uInt) len;
    size_t left = room;
    Inflated result = Inflated::Ok;

    for (;;) {
        int rc = kwaf_gate_inflate(&zs, Z_NO_FLUSH, out, &left);
        if (rc == Z_STREAM_END) {
            if (gzip && zs.avail_in > 0) {
                inflateReset(&zs);      // the next gzip member
                continue;
            }
            break;
        }
        if (rc != Z_OK) {
            // a bad stream, a dictionary, no progress with input left
            result = rc == Z_MEM_ERROR ? Inflated::NoMemory : Inflated::Corrupt;
            break;
        }
        if (left == 0) {
            result = Inflated::Cut;
            break;
        }
        // the input ended inside the stream
        result = whole ? Inflated::Corrupt : Inflated::Ok;
        break;
    }

    inflateEnd(&zs);
    return result;
}

uint64_t
message_length(const u_char *p)
{
    return ((uint64_t) p[1] << 24) | ((uint64_t) p[2] << 16) | ((uint64_t) p[3] << 8) | p[4];
}

}  // namespace

extern "C" {

ngx_uint_t
kwaf_grpc_encoding(const ngx_str_t *value)
{
    static const struct {
        ngx_str_t   name;
        ngx_uint_t  code;
    } known[] = {
        { ngx_string("identity"), KWAF_GRPC_ENC_IDENTITY },
        { ngx_string("gzip"), KWAF_GRPC_ENC_GZIP },
        { ngx_string("deflate"), KWAF_GRPC_ENC_DEFLATE },
    };

    if (value == NULL || value->len == 0) {
        return KWAF_GRPC_ENC_IDENTITY;
    }
    // names are compared as gRPC peers compare them: exactly
    for (const auto &k : known) {
        if (k.name.len == value->len && ngx_strncmp(k.name.data, value->data, value->len) == 0) {
            return k.code;
        }
    }
    return KWAF_GRPC_ENC_UNKNOWN;
}


ngx_int_t
kwaf_grpc_text(const u_char *data, size_t len, ngx_uint_t encoding, size_t inflate_max,
    ngx_str_t *out, ngx_pool_t *pool, kwaf_grpc_walk_t *w)
{
    out->len = 0;
    out->data = NULL;
    ngx_memzero(w, sizeof(*w));

    Bytes text;
    // each message's inflated text, in a pool of this call's own made for
    // the first compressed message
    kwaf_gate_text_t plain = { NULL, 0, 0, 0, NULL };
    size_t inflated = 0;
    ngx_int_t rc = NGX_OK;

    auto take = [&](const u_char *p, size_t n) {
        if (!text.append(p, n)) {
            rc = NGX_ERROR;
        }
    };

    for (size_t pos = 0; len - pos >= kPrefix && rc != NGX_ERROR; ) {
        const u_char *m = data + pos;
        uint64_t size = message_length(m);
        size_t have = len - pos - kPrefix;
        bool whole = size <= have;
        size_t n = whole ? (size_t) size : have;

        w->messages++;
        if (w->messages == 1) {
            w->first_size = kPrefix + size;
        }

        const char *bad = NULL;
        if (m[0] == 0) {
            walk(m + kPrefix, n, take);

        } else if (m[0] != 1) {
            bad = "a flag byte other than 0 or 1";

        } else if (encoding == KWAF_GRPC_ENC_IDENTITY) {
            bad = "the compressed flag without an encoding";

        } else if (encoding == KWAF_GRPC_ENC_UNKNOWN) {
            bad = "an encoding that cannot be read";

        } else if (inflated == inflate_max) {
            w->inflate_cut = 1;

        } else if (plain.pool == NULL
                   && (plain.pool = ngx_create_pool(4096, pool->log)) == NULL)
        {
            rc = NGX_ERROR;

        } else {
            bool gzip = encoding == KWAF_GRPC_ENC_GZIP;
            switch (inflate_message(m + kPrefix, n, gzip, whole, inflate_max - inflated,
                                    &plain))
            {
            case Inflated::Cut:
                w->inflate_cut = 1;
                /* fall through */
            case Inflated::Ok:
                inflated += plain.len;
                walk(plain.data, plain.len, take);
                break;
            case Inflated::Corrupt:
                bad = gzip ? "corrupt gzip data" : "corrupt deflate data";
                break;
            case Inflated::NoMemory:
                rc = NGX_ERROR;
                break;
            }
        }

        if (bad != NULL && w->bad == 0) {
            w->bad = w->messages;
            w->why = bad;
        }

        if (!whole) {
            break;
        }
        pos += kPrefix + n;
    }

    if (plain.pool != NULL) {
        ngx_destroy_pool(plain.pool);
    }
    if (rc == NGX_ERROR) {
        return NGX_ERROR;
    }

    auto *p = static_cast<u_char *>(ngx_pcalloc(pool, text.len + 1));
    if (p == NULL) {
        return NGX_ERROR;
    }
    if (text.len) {
        ngx_memcpy(p, text.p, text.len);
    }
    out->len = text.len;
    out->data = p;

    return w->bad ? NGX_DECLINED : NGX_OK;
}

}  // extern "C"
