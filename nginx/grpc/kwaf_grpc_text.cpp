// The text of a gRPC call that the rules and analyzers see: the payloads of
// the protocol-buffers length-delimited fields of the body, back to back.
//
// The walk is shallow and forgiving on purpose (a schema is never known
// here): every key is read as one byte, nested messages are copied as raw
// payload, and later gRPC message prefixes are walked as if they were
// protocol-buffers bytes. Whatever the input, it reads only inside the body
// and the text never holds more than the body's own bytes.
#include "kwaf_grpc.h"

namespace {

constexpr size_t kPrefix = 5;           // compressed flag + 4-byte length
constexpr unsigned kVarintMax = 10;     // longest 64-bit varint

// Walks the fields from after the first prefix and hands every
// length-delimited payload (cut at the end of the data) to `take`.
template <typename Take>
void walk(const u_char *data, size_t len, Take take)
{
    size_t pos = kPrefix;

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
                if (i < kVarintMax) {
                    // bits past 64 are dropped: the length is cut below anyway
                    if (7 * i < 64) {
                        n |= (uint64_t) (b & 0x7f) << (7 * i);
                    }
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
                return;                 // cut at the end of the body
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

}  // namespace

extern "C" {

ngx_int_t
kwaf_grpc_text(const u_char *data, size_t len, ngx_str_t *out, ngx_pool_t *pool)
{
    out->len = 0;
    out->data = NULL;

    if (len < kPrefix) {
        return NGX_ERROR;
    }

    size_t total = 0;
    walk(data, len, [&](const u_char *, size_t n) { total += n; });

    auto *text = static_cast<u_char *>(ngx_pcalloc(pool, total + 1));
    if (text == NULL) {
        return NGX_ERROR;
    }

    size_t at = 0;
    walk(data, len, [&](const u_char *p, size_t n) {
        ngx_memcpy(text + at, p, n);
        at += n;
    });

    out->len = at;
    out->data = text;
    return NGX_OK;
}


ngx_int_t
kwaf_grpc_parse(u_char *data, size_t len, ngx_str_t *out, ngx_http_request_t *r)
{
    return kwaf_grpc_text(data, len, out, r->pool);
}

}  // extern "C"
