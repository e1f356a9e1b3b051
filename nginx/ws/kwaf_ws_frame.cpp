// RFC 6455 frame readers (see kwaf_ws_frame.h).
#include "kwaf_ws_frame.h"
#include "kwaf_engine.h"
#include "kwaf_wide.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

using namespace kwaf_ws_bits;

// The header as read from the first bytes of a frame.
struct frame_head {
    bool     complete;     // length field and key are all within len
    size_t   header_size;  // 2 + 0/2/8 + 0/4
    size_t   key_off;      // where the masking key starts
    uint64_t payload_len;  // only meaningful when complete
    bool     masked;
};

// Requires len >= 2.
frame_head read_head(const u_char *data, size_t len)
{
    frame_head h{};
    h.masked = (data[1] & MASK) != 0;

    size_t ext = 0;
    switch (data[1] & LEN7) {
    case 126:
        ext = 2;
        break;
    case 127:
        ext = 8;
        break;
    default:
        h.payload_len = data[1] & LEN7;
    }

    h.key_off = 2 + ext;
    h.header_size = h.key_off + (h.masked ? 4 : 0);
    h.complete = len >= h.header_size;

    if (len < 2 + ext) {
        return h;
    }

    if (ext == 2) {
        h.payload_len = (uint64_t(data[2]) << 8) | data[3];

    } else if (ext == 8) {
        uint64_t v;
        std::memcpy(&v, data + 2, sizeof(v));
        h.payload_len = kwaf_ntohll(v);
    }

    return h;
}

#if defined(__SSE2__)
bool can_unmask_wide()
{
    static const bool yes = __builtin_cpu_supports("avx512f");
    return yes;
}

// the whole blocks of 256 bytes, sixty-four at a time; returns how many
// bytes it did
__attribute__((target("avx512f")))
size_t unmask_wide(u_char *dst, const u_char *src, size_t n, uint32_t k4)
{
    const __m512i k = _mm512_set1_epi32((int) k4);
    size_t i = 0;
    for (; i + 256 <= n; i += 256) {
        for (size_t j = i; j < i + 256; j += 64) {
            _mm512_storeu_si512(dst + j, _mm512_xor_si512(_mm512_loadu_si512(src + j), k));
        }
    }
    return i;
}

using kwaf_wide::hex_bits;

#define KWAF_SCAN_WIDE __attribute__((target("avx512f,avx512bw")))

// whether the '%'s of m (the vector at src) have two hexadecimal digits
// after them; k1 and k2 unmask the bytes one and two places on
KWAF_SCAN_WIDE inline bool escape_at(__mmask64 m, const u_char *src, __m512i k1, __m512i k2)
{
    return (m & hex_bits(_mm512_xor_si512(_mm512_loadu_si512(src + 1), k1))
            & hex_bits(_mm512_xor_si512(_mm512_loadu_si512(src + 2), k2))) != 0;
}

// unmask_wide, learning on the way whether the text holds a '%' with two
// hexadecimal digits after it. Most vectors hold no '%'; those that do are
// read again one and two bytes on (with the key turned to match), before
// anything of the block is written, so that the same works in place. The
// '%'s of a vector without two bytes after it are left to the caller, from
// *unjudged on. Returns how many bytes it did.
KWAF_SCAN_WIDE
size_t unmask_scan_wide(u_char *dst, const u_char *src, size_t n, uint32_t k4, bool *escape,
    size_t *unjudged)
{
    const __m512i k = _mm512_set1_epi32((int) k4),
                  k1 = _mm512_set1_epi32((int) (k4 >> 8 | k4 << 24)),
                  k2 = _mm512_set1_epi32((int) (k4 >> 16 | k4 << 16)),
                  pct = _mm512_set1_epi8('%');
    bool found = false;
    *unjudged = n;
    size_t i = 0;
    for (; i + 256 <= n; i += 256) {
        const __m512i x0 = _mm512_xor_si512(_mm512_loadu_si512(src + i), k),
                      x1 = _mm512_xor_si512(_mm512_loadu_si512(src + i + 64), k),
                      x2 = _mm512_xor_si512(_mm512_loadu_si512(src + i + 128), k),
                      x3 = _mm512_xor_si512(_mm512_loadu_si512(src + i + 192), k);
        if (!found) {
            __mmask64 m0 = _mm512_cmpeq_epi8_mask(x0, pct), m1 = _mm512_cmpeq_epi8_mask(x1, pct),
                      m2 = _mm512_cmpeq_epi8_mask(x2, pct), m3 = _mm512_cmpeq_epi8_mask(x3, pct);
            if (m0 | m1 | m2 | m3) {
                found = (m0 && escape_at(m0, src + i, k1, k2))
                        || (m1 && escape_at(m1, src + i + 64, k1, k2))
                        || (m2 && escape_at(m2, src + i + 128, k1, k2));
                if (!found && m3) {
                    // the last vector of the text may lack the two bytes
                    if (i + 192 + 66 <= n) {
                        found = escape_at(m3, src + i + 192, k1, k2);
                    } else {
                        *unjudged = i + 192;
                    }
                }
            }
        }
        _mm512_storeu_si512(dst + i, x0);
        _mm512_storeu_si512(dst + i + 64, x1);
        _mm512_storeu_si512(dst + i + 128, x2);
        _mm512_storeu_si512(dst + i + 192, x3);
    }
    if (*unjudged > i) {
        *unjudged = i;
    }
    *escape = found;
    return i;
}
#endif

// The header of the frame at data and how many payload bytes of it the len
// bytes hold (whatever the length field claims); payload is emptied. False
// when the header is not whole.
bool payload_at(const u_char *data, size_t len, ngx_str_t *payload, frame_head *h, size_t *n)
{
    payload->len = 0;
    payload->data = nullptr;

    if (data == nullptr || len < 2) {
        return false;
    }

    *h = read_head(data, len);
    if (!h->complete) {
        return false;
    }

    size_t avail = len - h->header_size;
    *n = h->payload_len < avail ? size_t(h->payload_len) : avail;
    return true;
}

// src (n bytes XORed with key) cleaned into dst by the engine's one pass,
// and clean told so when done; kwaf_clean_keyed's answer
int clean_keyed_into(u_char *dst, const u_char *src, size_t n, const u_char *key,
    kwaf_ws_clean_t *clean)
{
    size_t kept;
    int no_u16;
    int rc = kwaf_clean_keyed(dst, src, n, key, &kept, &no_u16);
    if (rc == 0) {
        clean->done = 1;
        clean->len = kept;
        clean->no_u16 = no_u16 != 0;
    }
    return rc;
}

// The payload present in len bytes, unmasked into a block of alloc(n + 1)
// and NUL-terminated.
template <class Alloc>
int64_t parse_with(const u_char *data, size_t len, ngx_str_t *payload, Alloc alloc,
    int *escape = nullptr, kwaf_ws_clean_t *clean = nullptr)
{
    if (payload == nullptr) {
        return -1;
    }
    frame_head h;
    size_t n;
    if (!payload_at(data, len, payload, &h, &n)) {
        return -1;
    }

    u_char *copy = alloc(n + 1);
    if (copy == nullptr) {
        return -1;
    }
    copy[n] = '\0';

    const u_char *src = data + h.header_size;
    if (!h.masked) {
        std::memcpy(copy, src, n);
        if (escape) {
            *escape = kwaf_url_escape_in(copy, n) != 0;
        }
    } else if (escape) {
        int rc = clean && n <= clean->limit && n == h.payload_len
                 ? clean_keyed_into(copy, src, n, data + h.key_off, clean) : -1;
        if (rc >= 0) {
            *escape = rc;
        } else {
            *escape = kwaf_ws_unmask_scan(copy, src, n, data + h.key_off, 1);
        }
    } else {
        kwaf_ws_unmask(copy, src, n, data + h.key_off, 1);
    }

    payload->len = n;
    payload->data = copy;

    return 0;
}

// room's block, grown to size bytes at least; NULL when memory ran out
u_char *room_block(ngx_buf_t *room, size_t size)
{
    if (size_t(room->end - room->start) < size) {
        // grown by half again at least, so that a run of growing payloads
        // costs few allocations
        size_t cap = std::max(size, size_t(room->end - room->start) * 3 / 2);
        auto *p = static_cast<u_char *>(ngx_alloc(cap, ngx_cycle->log));
        if (p == nullptr) {
            return nullptr;
        }
        ngx_free(room->start);
        room->start = room->pos = room->last = p;
        room->end = p + cap;
    }
    return room->start;
}

}  // namespace

extern "C" {

// dst = src unmasked with key (RFC 6455 5.3); dst may be src. By vectors:
// the key repeats every four bytes, so it fills each vector.
void kwaf_ws_unmask(u_char *dst, const u_char *src, size_t n, const u_char *key, int wide)
{
    uint32_t k4;
    std::memcpy(&k4, key, 4);
    size_t i = 0;
#if defined(__SSE2__)
    if (wide && n >= 256 && can_unmask_wide()) {
        i = unmask_wide(dst, src, n, k4);
    }
    const __m128i k = _mm_set1_epi32((int) k4);
    for (; i + 64 <= n; i += 64) {
        for (size_t j = i; j < i + 64; j += 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + j));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + j), _mm_xor_si128(v, k));
        }
    }
    for (; i + 16 <= n; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i), _mm_xor_si128(v, k));
    }
#endif
    for (; i < n; i++) {
        dst[i] = src[i] ^ key[i & 3];
    }
}

int kwaf_ws_unmask_scan(u_char *dst, const u_char *src, size_t n, const u_char *key, int wide)
{
#if defined(__SSE2__)
    if (wide && n >= 256 && kwaf_wide::can_scan()) {
        uint32_t k4;
        std::memcpy(&k4, key, 4);
        bool escape;
        size_t from;
        size_t i = unmask_scan_wide(dst, src, n, k4, &escape, &from);
        kwaf_ws_unmask(dst + i, src + i, n - i, key, 0);  // whole blocks: the key's phase is 0
        return escape || kwaf_url_escape_in(dst + from, n - from);
    }
#endif
    kwaf_ws_unmask(dst, src, n, key, wide);
    return kwaf_url_escape_in(dst, n) != 0;
}

int64_t kwaf_ws_frame_max = int64_t(64) << 20;

int64_t kwaf_check_last_frame(const u_char *data, size_t len)
{
    // FIN lives in byte 0: a complete unmasked final frame of 2 to 5 bytes
    // ("abc" from a server) is final like any other.
    if (data == nullptr || len < 2) {
        return -1;
    }

    return (data[0] & FIN) ? 0 : -1;
}

int64_t kwaf_check_control(const u_char *data, size_t len)
{
    if (data == nullptr || len < 2) {
        return -1;
    }

    return (data[0] & CONTROL) ? 0 : -1;
}

int64_t kwaf_check_close(const u_char *data, size_t len)
{
    if (data == nullptr || len < 2) {
        return -1;
    }

    return ((data[0] & FIN) && (data[0] & OPCODE) == OP_CLOSE) ? 0 : -1;
}

int kwaf_check_content(const u_char *data, size_t len)
{
    if (data == nullptr || len < 2) {
        return -1;
    }

    switch (data[0] & OPCODE) {
    case 1:
        return 1;
    case 2:
        return 2;
    default:
        return 0;
    }
}

int64_t kwaf_check_masked(const u_char *data, size_t len)
{
    if (data == nullptr || len < 2) {
        return 0;
    }

    return (data[1] & MASK) ? 1 : 0;
}

int64_t kwaf_check_compressed(const u_char *data, size_t len)
{
    if (data == nullptr || len < 2) {
        return 0;
    }

    return (data[0] & RSV1) ? 1 : 0;
}

uint64_t kwaf_ntohll(uint64_t v)
{
#if (NGX_HAVE_LITTLE_ENDIAN)
    return __builtin_bswap64(v);
#else
    return v;
#endif
}

int64_t kwaf_get_frame_size(size_t len, const u_char *data)
{
    if (data == nullptr || len < 2) {
        return 0;
    }

    frame_head h = read_head(data, len);

    if (!h.complete) {
        return int64_t(h.header_size);
    }

    // compared before adding, so no sum can wrap
    if (kwaf_ws_frame_max < int64_t(h.header_size)
        || h.payload_len > uint64_t(kwaf_ws_frame_max) - h.header_size)
    {
        return KWAF_WS_FRAME_INVALID;
    }

    return int64_t(h.header_size + h.payload_len);
}

int64_t kwaf_get_payload_len(size_t len, const u_char *data)
{
    if (data == nullptr || len < 2) {
        return 0;
    }

    frame_head h = read_head(data, len);

    if (len < h.key_off) {
        return 0;
    }

    if (h.payload_len > uint64_t(kwaf_ws_frame_max)) {
        return KWAF_WS_FRAME_INVALID;
    }

    return int64_t(h.payload_len);
}

int64_t kwaf_parse_frame(const u_char *data, size_t len, ngx_str_t *payload,
    ngx_http_request_t *r)
{
    return kwaf_ws_parse_frame_in(data, len, payload, r ? r->pool : nullptr);
}

int64_t kwaf_ws_parse_frame_in(const u_char *data, size_t len, ngx_str_t *payload,
    ngx_pool_t *pool)
{
    return parse_with(data, pool ? len : 0, payload, [pool](size_t size) {
        return static_cast<u_char *>(ngx_pnalloc(pool, size));
    });
}

int64_t kwaf_ws_parse_frame_to(const u_char *data, size_t len, ngx_str_t *payload,
    ngx_buf_t *room)
{
    return kwaf_ws_parse_frame_clean(data, len, payload, room, nullptr, nullptr);
}

int64_t kwaf_ws_parse_frame_scan(const u_char *data, size_t len, ngx_str_t *payload,
    ngx_buf_t *room, int *escape)
{
    return kwaf_ws_parse_frame_clean(data, len, payload, room, escape, nullptr);
}

int64_t kwaf_ws_parse_frame_clean(const u_char *data, size_t len, ngx_str_t *payload,
    ngx_buf_t *room, int *escape, kwaf_ws_clean_t *clean)
{
    if (clean) {
        clean->done = 0;
        clean->no_u16 = 0;
    }
    return parse_with(data, len, payload, [room](size_t size) { return room_block(room, size); },
                      escape, clean);
}

bool kwaf_ws_clean_payload(ngx_str_t *payload, ngx_buf_t *room, kwaf_ws_clean_t *clean)
{
    clean->done = 0;
    clean->no_u16 = 0;
    size_t n = payload->len;
    if (payload->data == nullptr || n > clean->limit) {
        return false;
    }
    u_char *copy = room_block(room, n + 1);
    if (copy == nullptr) {
        return false;
    }
    static const u_char no_key[4] = { 0, 0, 0, 0 };
    if (clean_keyed_into(copy, payload->data, n, no_key, clean) != 0) {
        return false;
    }
    copy[n] = '\0';
    payload->data = copy;
    return true;
}

size_t kwaf_ws_header_size(const u_char *data, size_t len)
{
    if (data == nullptr || len < 2) {
        return 0;
    }
    frame_head h = read_head(data, len);
    return h.complete ? h.header_size : 0;
}

size_t kwaf_ws_held_append(u_char *frame, size_t have, const u_char *src, size_t n)
{
    size_t head = kwaf_ws_header_size(frame, have);
    if (head == 0) {
        // the header as it came, then what follows it as below
        size_t raw = 0;
        while (raw < n && kwaf_ws_header_size(frame, have + raw) == 0) {
            // the second byte tells the header's size, past what is there
            size_t at = have + raw;
            size_t want = at < 2 ? 2 : read_head(frame, at).header_size;
            size_t k = std::min(n - raw, want - at);
            std::memcpy(frame + at, src + raw, k);
            raw += k;
        }
        if (raw < n) {
            kwaf_ws_held_append(frame, have + raw, src + raw, n - raw);
        }
        return raw;
    }
    if (!(frame[1] & kwaf_ws_bits::MASK)) {
        std::memcpy(frame + have, src, n);
        return 0;
    }
    // the key turned to the payload offset the bytes start at
    const u_char *key = frame + head - 4;
    size_t at = have - head;
    u_char turned[4];
    for (size_t j = 0; j < 4; j++) {
        turned[j] = key[(at + j) & 3];
    }
    kwaf_ws_unmask(frame + have, src, n, turned, 1);
    return 0;
}

int64_t kwaf_ws_unmask_frame(u_char *data, size_t len, size_t masked_to, ngx_str_t *payload)
{
    frame_head h;
    size_t n;
    if (!payload_at(data, len, payload, &h, &n)) {
        return -1;
    }
    u_char *p = data + h.header_size;
    if (h.masked && masked_to > h.header_size) {
        kwaf_ws_unmask(p, p, std::min(n, masked_to - h.header_size), data + h.key_off, 1);
    }
    p[n] = '\0';

    payload->len = n;
    payload->data = p;

    return 0;
}

int64_t kwaf_buf_add(ngx_str_t *s, ngx_buf_t *b)
{
    if (s == nullptr || b == nullptr || b->pos == nullptr || b->pos > b->end) {
        return -1;
    }

    if (s->len > size_t(b->end - b->pos)) {
        return -1;
    }

    if (s->len) {
        std::memcpy(b->pos, s->data, s->len);
        b->pos += s->len;
    }

    return 0;
}

int64_t kwaf_shift_buf(ngx_buf_t *b, size_t n)
{
    if (b == nullptr || b->start == nullptr || n == 0) {
        return 0;
    }

    // never below start, whatever n says
    size_t used = b->last > b->start ? size_t(b->last - b->start) : 0;
    if (n > used) {
        n = used;
    }

    std::memmove(b->start, b->start + n, used - n);
    b->last -= n;
    b->pos = size_t(b->pos - b->start) > n ? b->pos - n : b->start;

    return 0;
}

int64_t kwaf_clear_buf(ngx_buf_t *b)
{
    if (b == nullptr) {
        return 0;
    }

    std::free(b->start);

    // a second clear of the same buffer is then harmless
    b->start = b->pos = b->last = b->end = nullptr;

    return 0;
}

}
