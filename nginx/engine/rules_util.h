// Small helpers shared by the rule, matching and decoding sources.
#ifndef KWAF_RULES_UTIL_H
#define KWAF_RULES_UTIL_H

#include "kwaf_asan.h"
#include "kwaf_engine.h"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace kwaf_rules {

// ASCII lower-casing by table: rule matching lower-cases every byte it
// compares, and a lookup beats the range test there
struct LowerTable {
    u_char t[256];
    constexpr LowerTable() : t()
    {
        for (int i = 0; i < 256; i++) {
            t[i] = (u_char) ((i >= 'A' && i <= 'Z') ? (i | 0x20) : i);
        }
    }
};

inline constexpr LowerTable lower_table{};

constexpr u_char lower(u_char c)
{
    return lower_table.t[c];
}

constexpr int hexval(u_char c)
{
    return (c >= '0' && c <= '9') ? c - '0'
         : (c >= 'a' && c <= 'f') ? c - 'a' + 10
         : (c >= 'A' && c <= 'F') ? c - 'A' + 10
         : -1;
}

// case-insensitive compare of n bytes, NUL bytes included
inline bool eq_nocase(const u_char *a, const u_char *b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// does [p, end) begin with word (case-insensitive)?
inline bool starts_with(const u_char *p, const u_char *end, const char *word)
{
    size_t n = ngx_strlen(word);
    return (size_t) (end - p) >= n && eq_nocase(p, (const u_char *) word, n);
}

// The allocation-failure line of the engine.
inline void alloc_failed(const char *level, const char *category,
    kwaf_main_conf_t *mcf, ngx_uint_t nlevel, ngx_log_t *log, size_t size,
    const char *site)
{
    kwaf_log_error(level, category, mcf, 0, nlevel, log, 0,
                   "Kestrova WAF: an error occurred while memory allocation "
                   "(%uz) at \"%s\"", size, site);
}

// The main configuration's tracked pool for rule texts, made on first use
// from the configuration pool.
inline kwaf_pool_t **mcf_pool(ngx_conf_t *cf, kwaf_main_conf_t *mcf)
{
    if (mcf->pool == NULL && cf != NULL) {
        u_char err = 0;
        mcf->pool = kwaf_create_pool(&err, cf->pool);
    }
    return &mcf->pool;
}

// The hit arrays of one matching pass: each keeps its first two hits (what
// a pool array of the pass starts with) in the object itself, on the
// stack of the pass; one that needs more room moves into `pool` as nginx
// arrays grow. Hits that outlive the pass are copied out of them.
template <size_t N>
struct PassHits {
    ngx_array_t a[N];
    kwaf_match_t room[N][2];

    ngx_array_t *fresh(size_t i, ngx_pool_t *pool)
    {
        a[i].elts = room[i];
        a[i].nelts = 0;
        a[i].size = sizeof(kwaf_match_t);
        a[i].nalloc = 2;
        a[i].pool = pool;
        return &a[i];
    }
};

// The sixteen bytes from p can be read when they end on the page of last,
// the last byte of the text p points into: every page from p's to that one
// holds text. The bytes past the text are the reader's to ignore. Under the
// address sanitizer no read leaves its object.
inline bool window_readable(const u_char *p, const u_char *last)
{
    return !KWAF_ASAN && (((uintptr_t) (p + 15) ^ (uintptr_t) last) >> 12) == 0;
}

// whether c is among the len bytes at p: a short text in one read
inline bool has_byte(const u_char *p, size_t len, u_char c)
{
    if (len == 0) {
        return false;
    }
#if defined(__SSE2__)
    if (len <= 16 && window_readable(p, p + len - 1)) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        unsigned bits = (unsigned) _mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8((char) c)));
        return (bits & ((1u << len) - 1)) != 0;
    }
#endif
    return memchr(p, c, len) != nullptr;
}

}  // namespace kwaf_rules

#endif
