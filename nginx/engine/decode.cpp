// URL decoding and text cleaning: normalise request text before rules see
// it, so that encodings and invisible characters cannot hide an attack.
//
// Most request text holds nothing to decode or clean: every pass first
// looks for the bytes it would act on and, finding none, copies and writes
// nothing. What it does find it handles in one walk from there.
#include "kwaf_engine.h"
#include "kwaf_wide.h"
#include "rules_util.h"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

using kwaf_rules::hexval;
using kwaf_rules::lower;

namespace {

struct Form {
    const char *bytes;
    size_t len;
};

// Invisible forms that url_decoder skips: the zero-width space U+200B
// percent-encoded, then encoded again once, twice and three times.
constexpr Form zwsp_encoded[] = {
    { "%e2%80%8b", 9 },
    { "%25e2%2580%258b", 15 },
    { "%2525e2%252580%25258b", 21 },
    { "%252525e2%25252580%2525258b", 27 },
};

// The same character raw, with zero to three '%' before each byte, for
// remove_non_printable (tested in this order).
constexpr Form zwsp_raw[] = {
    { "\xe2\x80\x8b", 3 },
    { "%\xe2%\x80%\x8b", 6 },
    { "%%\xe2%%\x80%%\x8b", 9 },
    { "%%%\xe2%%%\x80%%%\x8b", 12 },
};

bool matches_at(const u_char *p, size_t left, const Form &form)
{
    return left >= form.len && kwaf_rules::eq_nocase(p, (const u_char *) form.bytes, form.len);
}

constexpr Form no_break_space = { "%a0", 3 };
constexpr Form c1_escapes[] = { { "%c2%80", 6 }, { "%c2%81", 6 }, { "%c2%82", 6 } };

bool is_escape(const u_char *p, size_t left)
{
    return left >= 3 && p[0] == '%' && hexval(p[1]) >= 0 && hexval(p[2]) >= 0;
}

// percent-encoded C2 80 .. C2 82 (C1 controls that render as nothing)
bool is_c1_escape_pair(const u_char *p, size_t left)
{
    for (const Form &f : c1_escapes) {
        if (matches_at(p, left, f)) {
            return true;
        }
    }
    return false;
}

// Whether an invisible form may start at the '%' at p: every one begins
// with "%e2", "%25" or "%c2".
bool form_may_start(const u_char *p, size_t left)
{
    if (left < 6) {
        return false;
    }
    u_char a = lower(p[1]), b = p[2];
    return (b == '2' && (a == 'e' || a == 'c')) || (a == '2' && b == '5');
}

// Decoded bytes that the decoder writes as they are, whatever follows:
// all but those an invisible form begins with ("%e2", "%c2", "%25"), the
// overlong lead C0 and the controls (dropped or made blanks).
struct PlainEscapeTable {
    bool t[256];
    constexpr PlainEscapeTable() : t()
    {
        for (int v = 0; v < 256; v++) {
            t[v] = !(v == 0x25 || v == 0xC0 || v == 0xC2 || v == 0xE2 || v <= 0x1F || v == 0x7F);
        }
    }
};
constexpr PlainEscapeTable plain_escape{};

#if defined(__SSE2__)
// Shorter texts take the narrower walks (memchr for the escape finders): a
// wide one costs more to set out on than it saves there.
constexpr size_t kWideFrom = 256;

using kwaf_wide::hex_bits;

#define KWAF_WIDE __attribute__((target("avx512f,avx512bw,bmi")))

KWAF_WIDE inline __mmask64 byte_mask(const u_char *p, u_char c)
{
    return _mm512_cmpeq_epi8_mask(_mm512_loadu_si512(p), _mm512_set1_epi8((char) c));
}

KWAF_WIDE inline __mmask64 hex_mask(const u_char *p)
{
    return hex_bits(_mm512_loadu_si512(p));
}

// has_escape sixty-four places at a time: n + 1 when it found one, else
// where the rest is to be looked at
KWAF_WIDE size_t escape_scan_wide(const u_char *s, size_t n)
{
    size_t i = 0;
    for (; i + 130 <= n; i += 128) {
        // two vectors a turn: most hold no '%' at all
        __mmask64 m0 = byte_mask(s + i, '%'), m1 = byte_mask(s + i + 64, '%');
        if ((m0 | m1) == 0) {
            continue;
        }
        if ((m0 && (m0 & hex_mask(s + i + 1) & hex_mask(s + i + 2)))
            || (m1 && (m1 & hex_mask(s + i + 65) & hex_mask(s + i + 66))))
        {
            return n + 1;
        }
    }
    return i;
}
#endif

// a '%' followed by two hexadecimal digits anywhere in the text
bool has_escape(const u_char *s, size_t n, kwaf_simd_e simd)
{
    size_t i = 0;
#if defined(__SSE2__)
    if (simd == KWAF_SIMD_64 && n >= kWideFrom && kwaf_wide::can_scan()) {
        i = escape_scan_wide(s, n);
        if (i > n) {
            return true;
        }
    }
#endif
    for (const u_char *p = s + i, *end = s + n;
         (p = (const u_char *) memchr(p, '%', (size_t) (end - p))) != nullptr; p++)
    {
        if (is_escape(p, (size_t) (end - p))) {
            return true;
        }
    }
    return false;
}

// control bytes that the cleaner deletes (09 .. 0D become blanks instead)
constexpr bool is_ctl(u_char c)
{
    return (c < 0x20 || c == 0x7F) && !(c >= 0x09 && c <= 0x0D);
}

// Bytes at which the cleaner may act: control bytes, and the first bytes
// of C2 80 .. C2 A0 and of the raw invisible forms.
struct LeadTable {
    bool t[256];
    constexpr LeadTable() : t()
    {
        for (int c = 0; c < 256; c++) {
            t[c] = c < 0x20 || c == 0x7F || c == 0xC2 || c == 0xE2 || c == '%';
        }
    }
};
constexpr LeadTable clean_lead{};

#if defined(__SSE2__)
// bit k set: the cleaner may act at p[k] (sixteen bytes readable)
inline unsigned lead_bits(const u_char *p)
{
    const __m128i top_ctl = _mm_set1_epi8(0x1F), del = _mm_set1_epi8(0x7F),
                  c2 = _mm_set1_epi8((char) 0xC2), e2 = _mm_set1_epi8((char) 0xE2),
                  pct = _mm_set1_epi8('%');
    __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    __m128i m = _mm_cmpeq_epi8(_mm_min_epu8(x, top_ctl), x);
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, del));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, c2));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, e2));
    m = _mm_or_si128(m, _mm_cmpeq_epi8(x, pct));
    return (unsigned) _mm_movemask_epi8(m);
}
#endif

// the first byte at or after i that the cleaner may act at, len when none
size_t next_lead(const u_char *b, size_t i, size_t len)
{
#if defined(__SSE2__)
    for (; i + 16 <= len; i += 16) {
        if (unsigned bits = lead_bits(b + i)) {
            return i + (size_t) __builtin_ctz(bits);
        }
    }
    // a short text or the tail in one read (header names and values are
    // mostly shorter than sixteen bytes); the bytes past it masked off
    if (i < len && kwaf_rules::window_readable(b + i, b + len - 1)) {
        unsigned bits = lead_bits(b + i) & ((1u << (len - i)) - 1);
        return bits ? i + (size_t) __builtin_ctz(bits) : len;
    }
#endif
    while (i < len && !clean_lead.t[b[i]]) {
        i++;
    }
    return i;
}

// Moves the bytes from i up to the next one the cleaner may act at down
// to w (w < i); both advance past them.
inline void keep_run(u_char *b, size_t *i, size_t *w, size_t len)
{
#if defined(__SSE2__)
    // whole chunks go over as they are read: a store never reaches bytes
    // not yet read, as w stays below i
    while (*i + 16 <= len) {
        unsigned bits = lead_bits(b + *i);
        if (bits) {
            size_t k = (size_t) __builtin_ctz(bits);
            for (size_t n = 0; n < k; n++) {
                b[(*w)++] = b[(*i)++];
            }
            return;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(b + *w),
                         _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + *i)));
        *i += 16;
        *w += 16;
    }
#endif
    while (*i < len && !clean_lead.t[b[*i]]) {
        b[(*w)++] = b[(*i)++];
    }
}

#if defined(__SSE2__)
// For each byte mask of eight bytes, the positions of its set bits in
// order: the shuffle that packs the bytes kept to the front.
struct PackTable {
    uint64_t t[256];
    constexpr PackTable() : t()
    {
        for (int m = 0; m < 256; m++) {
            uint64_t v = 0;
            int k = 0;
            for (int b = 0; b < 8; b++) {
                if (m & (1 << b)) {
                    v |= (uint64_t) b << (8 * k++);
                }
            }
            t[m] = v;
        }
    }
};
constexpr PackTable pack_table{};

// Cleans the sixteen bytes at b + *i (seventeen readable) when none of
// them begins a multi-byte form the cleaner acts on: control bytes go, 09
// .. 0D become blanks, the rest is kept, all written packed at b + *w
// (w <= i, so the stores stay within what has been read). A C2, E2 or '%'
// is such a beginning only before the bytes its forms go on with (C2
// before 80 .. A0, E2 or '%' before 80, E2 or '%'); elsewhere it is kept
// like any other byte. Returns 16 when done, else the offset in the chunk
// of the first such beginning, touching nothing.
__attribute__((target("ssse3,popcnt"), always_inline)) inline
unsigned clean_chunk(u_char *b, size_t &i, size_t &w)
{
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
    const __m128i pct = _mm_set1_epi8('%'), e2 = _mm_set1_epi8((char) 0xE2),
                  c2 = _mm_set1_epi8((char) 0xC2);
    __m128i e2_pct = _mm_or_si128(_mm_cmpeq_epi8(x, e2), _mm_cmpeq_epi8(x, pct));
    __m128i at_c2 = _mm_cmpeq_epi8(x, c2);
    if (_mm_movemask_epi8(_mm_or_si128(e2_pct, at_c2))) {
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i + 1));
        // C2 before 80 .. A0: next - 0x80 (wrapping) at most 0x20
        __m128i n80 = _mm_sub_epi8(next, _mm_set1_epi8((char) 0x80));
        __m128i forms = _mm_and_si128(
            at_c2, _mm_cmpeq_epi8(_mm_min_epu8(n80, _mm_set1_epi8(0x20)), n80));
        __m128i goes_on = _mm_or_si128(_mm_cmpeq_epi8(next, _mm_set1_epi8((char) 0x80)),
                                       _mm_or_si128(_mm_cmpeq_epi8(next, e2),
                                                    _mm_cmpeq_epi8(next, pct)));
        forms = _mm_or_si128(forms, _mm_and_si128(e2_pct, goes_on));
        if (unsigned f = (unsigned) _mm_movemask_epi8(forms)) {
            return (unsigned) __builtin_ctz(f);
        }
    }
    // below 0x20 (unsigned) or 0x7F; of those, 09 .. 0D turn into blanks
    __m128i ctl = _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1F)), x);
    ctl = _mm_or_si128(ctl, _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7F)));
    if (_mm_movemask_epi8(ctl) == 0) {
        _mm_storeu_si128(reinterpret_cast<__m128i *>(b + w), x);
        i += 16;
        w += 16;
        return 16;
    }
    __m128i from9 = _mm_sub_epi8(x, _mm_set1_epi8(0x09));
    __m128i blank = _mm_cmpeq_epi8(_mm_min_epu8(from9, _mm_set1_epi8(0x04)), from9);
    __m128i y = _mm_or_si128(_mm_andnot_si128(blank, x),
                             _mm_and_si128(blank, _mm_set1_epi8(' ')));
    unsigned keep = ~(unsigned) _mm_movemask_epi8(_mm_andnot_si128(blank, ctl)) & 0xFFFF;
    unsigned lo = keep & 0xFF, hi = keep >> 8;
    __m128i lo_pack = _mm_shuffle_epi8(y, _mm_cvtsi64_si128((long long) pack_table.t[lo]));
    __m128i hi_pack = _mm_shuffle_epi8(
        y, _mm_add_epi8(_mm_cvtsi64_si128((long long) pack_table.t[hi]), _mm_set1_epi8(8)));
    size_t nlo = (size_t) __builtin_popcount(lo);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(b + w), lo_pack);
    _mm_storel_epi64(reinterpret_cast<__m128i *>(b + w + nlo), hi_pack);
    w += nlo + (size_t) __builtin_popcount(hi);
    i += 16;
    return 16;
}

bool can_pack_chunks()
{
    static const bool yes = __builtin_cpu_supports("ssse3") && __builtin_cpu_supports("popcnt");
    return yes;
}
#endif

// the first raw invisible form at b[i], or NULL
const Form *raw_form_at(const u_char *b, size_t i, size_t len)
{
    // each begins with E2 80, or with '%' followed by E2 or '%'
    if (len - i < 3 || (b[i + 1] != 0x80 && b[i + 1] != 0xE2 && b[i + 1] != '%')) {
        return nullptr;
    }
    for (const Form &f : zwsp_raw) {
        if (b[i] == (u_char) f.bytes[0] && len - i >= f.len
            && ngx_memcmp(b + i, f.bytes, f.len) == 0)
        {
            return &f;
        }
    }
    return nullptr;
}

// One step of the cleaning walk at b[i]: a run kept, or one thing the
// cleaner acts on (w <= i; both advance).
__attribute__((always_inline)) inline
void clean_step(u_char *b, size_t &i, size_t &w, size_t len)
{
    u_char c = b[i];
    if (!clean_lead.t[c]) {
        keep_run(b, &i, &w, len);
        return;
    }
    if (is_ctl(c)) {
        // a run of control bytes goes; what follows is looked at afresh
        do {
            i++;
        } while (i < len && is_ctl(b[i]));
        return;
    }
    if (c >= 0x09 && c <= 0x0D) {
        b[w++] = ' ';
        i++;
        return;
    }
    if (c == 0xC2) {
        if (i + 1 < len && b[i + 1] >= 0x80 && b[i + 1] <= 0x82) {
            // runs of C2 80 .. C2 82 go
            while (i + 1 < len && b[i] == 0xC2 && b[i + 1] >= 0x80
                   && b[i + 1] <= 0x82)
            {
                i += 2;
            }
        } else if (i + 1 < len && b[i + 1] >= 0x83 && b[i + 1] <= 0xA0) {
            b[w++] = ' ';
            i += 2;
        } else {
            b[w++] = c;
            i++;
        }
        return;
    }
    // E2 or '%': runs of one raw invisible form go
    if (const Form *f = raw_form_at(b, i, len)) {
        while (len - i >= f->len && ngx_memcmp(b + i, f->bytes, f->len) == 0) {
            i += f->len;
        }
    } else {
        b[w++] = c;
        i++;
    }
}

// the cleaning walk from i, writing at w; returns the length kept
size_t clean_walk(u_char *b, size_t i, size_t w, size_t len)
{
    while (i < len) {
        clean_step(b, i, w, len);
    }
    return w;
}

#if defined(__SSE2__)
// the same, sixteen bytes at once where no form begins
__attribute__((target("ssse3,popcnt")))
size_t clean_walk_packed(u_char *b, size_t i, size_t w, size_t len)
{
    size_t byte_wise_to = 0;        // a form begins before here
    while (i < len) {
        if (i >= byte_wise_to && i + 17 <= len) {
            unsigned done = clean_chunk(b, i, w);
            if (done == 16) {
                continue;
            }
            byte_wise_to = i + done + 1;
        }
        clean_step(b, i, w, len);
    }
    return w;
}
#endif

#if defined(__SSE2__)
// Where clean_run_wide stopped.
enum class Stop { End, Form, Escape };

// the sixty-four bytes at p, XORed with key when Keyed
template <bool Keyed>
KWAF_WIDE inline __m512i read_keyed(const u_char *p, __m512i key)
{
    __m512i v = _mm512_loadu_si512(p);
    return Keyed ? _mm512_xor_si512(v, key) : v;
}

// The same, sixty-four bytes at once, where the CPU can pack bytes with one
// instruction: the bytes before the first that may begin a form are
// cleaned together, the form byte-wise, the tail by the walk above. The
// decisions are clean_chunk's, byte for byte.
//
// The vector part stops in front of each form and calls nothing: a call
// inside its loop would cost every turn its constants, which the compiler
// then loads or builds again. Stop::Form when it stopped at a form (b[i]).
//
// Keyed, it reads the text XORed with the repeating four-byte key k4 from
// src (from offset 0, or any multiple of four) and writes to dst, and stops
// before cleaning anything of a block holding a URL escape (Stop::Escape),
// as a text to decode is cleaned only after its decoding. *bs_risky is set
// when a '\\' is followed by a 'u' or a byte the cleaner may act at: one
// that is not may start no \u00XX escape in what is kept.
template <bool Keyed>
__attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt,bmi,bmi2"), always_inline))
inline Stop clean_run_wide_t(u_char *dst, const u_char *src, size_t *at, size_t *to, size_t len,
    uint32_t k4, bool *bs_risky)
{
    __m512i pct = _mm512_set1_epi8('%'), e2 = _mm512_set1_epi8((char) 0xE2),
            c2 = _mm512_set1_epi8((char) 0xC2), x80 = _mm512_set1_epi8((char) 0x80),
            x20 = _mm512_set1_epi8(0x20), x1f = _mm512_set1_epi8(0x1F),
            del = _mm512_set1_epi8(0x7F), x09 = _mm512_set1_epi8(0x09),
            x04 = _mm512_set1_epi8(0x04), blank_byte = _mm512_set1_epi8(' ');
    // opaque to the compiler, so that it keeps them in registers instead of
    // building them again inside the loop
    __asm__("" : "+v"(pct), "+v"(e2), "+v"(c2), "+v"(x80), "+v"(x20));
    __asm__("" : "+v"(x1f), "+v"(del), "+v"(x09), "+v"(x04), "+v"(blank_byte));
    // the key, and turned to the bytes one and two places on
    __m512i k = _mm512_set1_epi32((int) k4),
            k1 = _mm512_set1_epi32((int) (k4 >> 8 | k4 << 24)),
            k2 = _mm512_set1_epi32((int) (k4 >> 16 | k4 << 16)),
            bs = _mm512_set1_epi8('\\'), u = _mm512_set1_epi8('u');
    if (Keyed) {
        __asm__("" : "+v"(k), "+v"(k1), "+v"(k2), "+v"(bs), "+v"(u));
    }
    // keyed, two bytes past a vector are read: a '%' wants two digits
    const size_t past = Keyed ? 66 : 65;
    size_t i = *at, w = *to;
    Stop stop = Stop::End;
    while (i + past <= len) {
        const __m512i x = read_keyed<Keyed>(src + i, k);
        __mmask64 at_pct = _mm512_cmpeq_epi8_mask(x, pct);
        __mmask64 e2_pct = _mm512_cmpeq_epi8_mask(x, e2) | at_pct;
        __mmask64 at_c2 = _mm512_cmpeq_epi8_mask(x, c2);
        __mmask64 at_bs = Keyed ? _mm512_cmpeq_epi8_mask(x, bs) : 0;
        __mmask64 ctl = _mm512_cmple_epu8_mask(x, x1f) | _mm512_cmpeq_epi8_mask(x, del);
        __mmask64 forms = 0;
        __mmask64 leads = e2_pct | at_c2 | at_bs;
        // What follows a byte is told by the vector's masks moved down a
        // place, but for the last byte's (and a '%' wants two): with a lead
        // there, the bytes one and two on are read as vectors of their own.
        if (leads && !(leads >> 63) && !(Keyed && at_pct >> 62)) {
            if (Keyed && at_pct) {
                __mmask64 hex = hex_bits(x);
                if ((at_pct & (hex >> 1) & (hex >> 2)) != 0) {
                    stop = Stop::Escape;
                    break;
                }
            }
            // C2 before 80 .. A0; E2 or '%' before 80, E2 or '%'
            __mmask64 low = _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, x80), x20);
            forms = at_c2 & (low >> 1);
            forms |= e2_pct & ((_mm512_cmpeq_epi8_mask(x, x80) | e2_pct) >> 1);
            if (Keyed && at_bs
                && (at_bs & ((ctl | e2_pct | at_c2 | _mm512_cmpeq_epi8_mask(x, u)) >> 1)) != 0)
            {
                *bs_risky = true;
            }
        } else if (leads) {
            const __m512i next = read_keyed<Keyed>(src + i + 1, k1);
            if (Keyed && at_pct
                && (at_pct & hex_bits(next) & hex_bits(read_keyed<Keyed>(src + i + 2, k2))) != 0)
            {
                stop = Stop::Escape;
                break;
            }
            __mmask64 goes_on = _mm512_cmpeq_epi8_mask(next, x80)
                                | _mm512_cmpeq_epi8_mask(next, e2)
                                | _mm512_cmpeq_epi8_mask(next, pct);
            forms = at_c2 & _mm512_cmple_epu8_mask(_mm512_sub_epi8(next, x80), x20);
            forms |= e2_pct & goes_on;
            if (Keyed && at_bs
                && (at_bs & (goes_on | _mm512_cmpeq_epi8_mask(next, u)
                             | _mm512_cmpeq_epi8_mask(next, c2)
                             | _mm512_cmple_epu8_mask(next, x1f)
                             | _mm512_cmpeq_epi8_mask(next, del))) != 0)
            {
                *bs_risky = true;
            }
        }
        if (forms == 0) {
            if (ctl == 0) {
                _mm512_storeu_si512(dst + w, x);
                i += 64;
                w += 64;
                continue;
            }
            // below 0x20 or 0x7F go; 09 .. 0D turn into blanks. All 64
            // bytes are stored: those past the kept ones are written over
            // later, and none lies beyond what was read (w <= i)
            __mmask64 blank = _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, x09), x04) & ctl;
            __mmask64 keep = ~(ctl & ~blank);
            _mm512_storeu_si512(dst + w, _mm512_maskz_compress_epi8(
                                             keep, _mm512_mask_mov_epi8(x, blank, blank_byte)));
            w += (size_t) _mm_popcnt_u64(keep);
            i += 64;
            continue;
        }
        // the bytes before the first form the same way; the form is the
        // caller's
        size_t n = (size_t) _tzcnt_u64(forms);
        uint64_t mine = _bzhi_u64(~0ULL, (unsigned) n);
        ctl &= mine;
        __mmask64 blank = _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, x09), x04) & ctl;
        __mmask64 keep = mine & ~(ctl & ~blank);
        size_t kept = (size_t) _mm_popcnt_u64(keep);
        // only the bytes kept are written: the form's are not read yet
        _mm512_mask_storeu_epi8(dst + w, _bzhi_u64(~0ULL, (unsigned) kept),
                                _mm512_maskz_compress_epi8(
                                    keep, _mm512_mask_mov_epi8(x, blank, blank_byte)));
        w += kept;
        i += n;
        stop = Stop::Form;
        break;
    }
    *at = i;
    *to = w;
    return stop;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt,bmi,bmi2"), noinline))
bool clean_run_wide(u_char *b, size_t *at, size_t *to, size_t len)
{
    return clean_run_wide_t<false>(b, b, at, to, len, 0, nullptr) == Stop::Form;
}

__attribute__((target("avx512f,avx512bw,avx512vbmi2,popcnt,bmi,bmi2"), noinline))
Stop clean_run_keyed(u_char *dst, const u_char *src, size_t *at, size_t *to, size_t len,
    uint32_t k4, bool *bs_risky)
{
    return clean_run_wide_t<true>(dst, src, at, to, len, k4, bs_risky);
}

// dst = src XORed with the repeating key k4 (its byte 0 first), n bytes
KWAF_WIDE void xor_copy(u_char *dst, const u_char *src, size_t n, uint32_t k4)
{
    const __m512i k = _mm512_set1_epi32((int) k4);
    size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        _mm512_storeu_si512(dst + i, _mm512_xor_si512(_mm512_loadu_si512(src + i), k));
    }
    if (i < n) {
        __mmask64 m = (1ULL << (n - i)) - 1;
        _mm512_mask_storeu_epi8(dst + i, m,
                                _mm512_xor_si512(_mm512_maskz_loadu_epi8(m, src + i), k));
    }
}

size_t clean_walk_wide(u_char *b, size_t i, size_t w, size_t len)
{
    while (clean_run_wide(b, &i, &w, len)) {
        clean_step(b, i, w, len);
    }
    return clean_walk_packed(b, i, w, len);
}

bool can_pack_wide()
{
    static const bool yes = __builtin_cpu_supports("avx512f")
                            && __builtin_cpu_supports("avx512bw")
                            && __builtin_cpu_supports("avx512vbmi2")
                            && __builtin_cpu_supports("bmi2") && can_pack_chunks();
    return yes;
}
#endif

// The cleaning walk of the given kind from i, or len + 1 when the CPU
// lacks it.
size_t clean_walk_as(kwaf_simd_e kind, u_char *b, size_t i, size_t w, size_t len)
{
    switch (kind) {
    case KWAF_SIMD_1:
        return clean_walk(b, i, w, len);
#if defined(__SSE2__)
    case KWAF_SIMD_16:
        return can_pack_chunks() ? clean_walk_packed(b, i, w, len) : len + 1;
    case KWAF_SIMD_64:
        if (!can_pack_wide()) {
            return len + 1;
        }
        return len - i >= kWideFrom ? clean_walk_wide(b, i, w, len)
                                    : clean_walk_packed(b, i, w, len);
#endif
    default:
        return len + 1;
    }
}

// the widest walk of this CPU
kwaf_simd_e best_simd()
{
#if defined(__SSE2__)
    static const kwaf_simd_e best = can_pack_wide() ? KWAF_SIMD_64
                                          : can_pack_chunks() ? KWAF_SIMD_16
                                          : KWAF_SIMD_1;
    return best;
#else
    return KWAF_SIMD_1;
#endif
}

#if defined(__SSE2__)
// next_lead sixty-four bytes at a time, passing over the leads that the
// byte after them rules out (as clean_run_wide tells forms): the first
// byte the cleaner may act at (*found set), or where the rest is to be
// looked at. Texts thick with escapes would stop it at every '%' else.
KWAF_WIDE size_t next_lead_wide(const u_char *b, size_t i, size_t len, bool *found)
{
    for (; i + 65 <= len; i += 64) {
        __m512i x = _mm512_loadu_si512(b + i);
        __mmask64 m = _mm512_cmple_epu8_mask(x, _mm512_set1_epi8(0x1F))
                      | _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8(0x7F));
        __mmask64 e2_pct = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8((char) 0xE2))
                           | _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8('%'));
        __mmask64 at_c2 = _mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8((char) 0xC2));
        __mmask64 leads = e2_pct | at_c2;
        if (leads && !(leads >> 63)) {
            // as clean_run_wide: what follows a lead is the vector's next byte
            __mmask64 low = _mm512_cmple_epu8_mask(
                _mm512_sub_epi8(x, _mm512_set1_epi8((char) 0x80)), _mm512_set1_epi8(0x20));
            m |= at_c2 & (low >> 1);
            m |= e2_pct & ((_mm512_cmpeq_epi8_mask(x, _mm512_set1_epi8((char) 0x80)) | e2_pct)
                           >> 1);
        } else if (leads) {
            // C2 before 80 .. A0; E2 or '%' before 80, E2 or '%'
            __m512i next = _mm512_loadu_si512(b + i + 1);
            m |= at_c2 & _mm512_cmple_epu8_mask(
                             _mm512_sub_epi8(next, _mm512_set1_epi8((char) 0x80)),
                             _mm512_set1_epi8(0x20));
            m |= e2_pct & (_mm512_cmpeq_epi8_mask(next, _mm512_set1_epi8((char) 0x80))
                           | _mm512_cmpeq_epi8_mask(next, _mm512_set1_epi8((char) 0xE2))
                           | _mm512_cmpeq_epi8_mask(next, _mm512_set1_epi8('%')));
        }
        if (m) {
            *found = true;
            return i + _tzcnt_u64(m);
        }
    }
    return i;
}
#endif

// Whether the cleaner changes the byte at i (given what follows it).
bool acts_at(const u_char *b, size_t i, size_t len)
{
    u_char c = b[i];
    if (c < 0x20 || c == 0x7F) {
        return true;
    }
    if (c == 0xC2) {
        return i + 1 < len && b[i + 1] >= 0x80 && b[i + 1] <= 0xA0;
    }
    return (c == 0xE2 || c == '%') && raw_form_at(b, i, len) != nullptr;
}

// position of the first byte the cleaner changes, len when none
size_t first_to_clean(const u_char *b, size_t len, kwaf_simd_e simd)
{
    auto lead = [&](size_t i) {
#if defined(__SSE2__)
        if (simd == KWAF_SIMD_64 && len - i >= kWideFrom && kwaf_wide::can_scan()) {
            bool found = false;
            i = next_lead_wide(b, i, len, &found);
            if (found) {
                return i;
            }
        }
#endif
        return next_lead(b, i, len);
    };
    for (size_t i = lead(0); i < len; i = lead(i + 1)) {
        if (acts_at(b, i, len)) {
            return i;
        }
    }
    return len;
}

// One step of the decoding walk at s[i]: a run up to the next '%' or NUL
// (sixteen bytes at a time with Chunks), or one '%' and what it stands
// for; i and d advance past what was read and written.
template <bool Chunks>
__attribute__((always_inline)) inline
void decode_step(const u_char *s, size_t &i, size_t n, u_char *&d)
{
    if (s[i] != '%') {
        size_t j = i;
#if defined(__SSE2__)
        if (!Chunks) {
            while (j < n && s[j] != '%' && s[j] != '\0') {
                d[j - i] = s[j];
                j++;
            }
        }
        // sixteen bytes at a time up to the next '%' or NUL; a chunk is
        // stored whole, its bytes past the run written over later (out
        // holds n bytes and d - out never passes i)
        const __m128i pct16 = _mm_set1_epi8('%'), nul16 = _mm_setzero_si128();
        while (Chunks) {
            if (j + 16 > n) {
                while (j < n && s[j] != '%' && s[j] != '\0') {
                    d[j - i] = s[j];
                    j++;
                }
                break;
            }
            __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j));
            unsigned m = (unsigned) _mm_movemask_epi8(
                _mm_or_si128(_mm_cmpeq_epi8(x, pct16), _mm_cmpeq_epi8(x, nul16)));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + (j - i)), x);
            if (m) {
                j += (size_t) __builtin_ctz(m);
                break;
            }
            j += 16;
        }
#else
        while (j < n && s[j] != '%' && s[j] != '\0') {
            d[j - i] = s[j];
            j++;
        }
#endif
        d += j - i;
        i = j;
        if (i < n && s[i] == '\0') {
            i++;                // NUL bytes are left out
        }
        return;
    }

    // most escapes stand for a byte that is simply written: not one
    // that may begin an invisible form or an overlong or C1 sequence,
    // nor a control
    if (i + 2 < n) {
        int hi = hexval(s[i + 1]), lo = hexval(s[i + 2]);
        if ((hi | lo) >= 0) {
            u_char v = (u_char) (hi << 4 | lo);
            if (plain_escape.t[v]) {
                *d++ = v;
                i += 3;
                return;
            }
        }
    }

    // every invisible form starts with '%'; each is tested once here
    if (form_may_start(s + i, n - i)) {
        for (const Form &form : zwsp_encoded) {
            if (matches_at(s + i, n - i, form)) {
                i += form.len;
            }
        }
        while (is_c1_escape_pair(s + i, n - i)) {
            i += 6;
        }
        if (i >= n) {
            return;
        }
    }

    // the byte now at i is taken as it stands, forms or not
    u_char c = s[i];
    if (c != '%') {
        if (c != '\0') {
            *d++ = c;
        }
        i++;
        return;
    }
    if (!is_escape(s + i, n - i)) {
        *d++ = '%';
        i++;
        return;
    }

    u_char v = (u_char) (hexval(s[i + 1]) << 4 | hexval(s[i + 2]));
    i += 3;

    if (v == 0xC0) {
        // overlong two-byte form of an ASCII punctuation mark
        if (is_escape(s + i, n - i) && lower(s[i + 1]) == 'a') {
            *d++ = (u_char) (0x20 + hexval(s[i + 2]));
            i += 3;
        } else {
            *d++ = 0xC0;
        }
        return;
    }

    if (v == 0xC2) {
        if (is_escape(s + i, n - i)
            && (s[i + 1] == '8' || s[i + 1] == '9'))
        {
            // a C1 control, maybe followed by a no-break space
            *d++ = ' ';
            i += 3;
            if (matches_at(s + i, n - i, no_break_space)) {
                i += 3;
            }
        } else if (matches_at(s + i, n - i, no_break_space)) {
            *d++ = ' ';
            i += 3;
        } else {
            *d++ = 0xC2;
        }
        return;
    }

    if (v >= 0x09 && v <= 0x0D) {
        *d++ = ' ';
    } else if (v <= 0x08 || (v >= 0x0E && v <= 0x1F) || v == 0x7F) {
        // control characters are dropped
    } else {
        *d++ = v;
    }
}

#if defined(__SSE2__)
#define KWAF_DECODE_WIDE \
    __attribute__((target("avx512f,avx512bw,avx512vbmi,avx512vbmi2,popcnt,bmi,bmi2")))

// A hexadecimal digit's value by its low six bits ('0' .. '9', 'A' .. 'F'
// and 'a' .. 'f' differ there), for a 64-entry byte permutation; every
// other entry is 0, so that no value passes four bits.
struct HexByLow6 {
    u_char t[64];
    constexpr HexByLow6() : t()
    {
        for (int c = '0'; c <= '9'; c++) {
            t[c & 0x3F] = (u_char) (c - '0');
        }
        for (int c = 'a'; c <= 'f'; c++) {
            t[c & 0x3F] = (u_char) (c - 'a' + 10);
            t[(c - 0x20) & 0x3F] = (u_char) (c - 'a' + 10);
        }
    }
};
constexpr HexByLow6 hex_by_low6{};

// The decoding walk sixty-four bytes at a time, where the CPU can pack
// bytes with one instruction: in each window every escape that stands for
// a byte written as it is (plain_escape) becomes that byte and NUL bytes
// go, all packed in one store. The walk stops in front of the first escape
// that needs more (an invisible form, an overlong or C1 lead, a control)
// and of a '%' on a window's last two places, and leaves it to
// decode_step: true when it stopped so, at s[*at]. An escape's digits are
// never '%', so the escapes of a window never overlap and read as the
// byte-wise walk reads them.
KWAF_DECODE_WIDE __attribute__((noinline))
bool decode_run_wide(const u_char *s, size_t *at, u_char **to, size_t n)
{
    __m512i pct = _mm512_set1_epi8('%'), x0 = _mm512_set1_epi8('0'), x9 = _mm512_set1_epi8(9),
            xa = _mm512_set1_epi8('a'), x20 = _mm512_set1_epi8(0x20),
            x5 = _mm512_set1_epi8(5), digits = _mm512_loadu_si512(hex_by_low6.t),
            x5e = _mm512_set1_epi8(0x5E), x1f = _mm512_set1_epi8(0x1F),
            del = _mm512_set1_epi8(0x7F), x25 = _mm512_set1_epi8(0x25),
            c0 = _mm512_set1_epi8((char) 0xC0), c2 = _mm512_set1_epi8((char) 0xC2),
            e2 = _mm512_set1_epi8((char) 0xE2);
    // opaque to the compiler, so that it keeps them in registers instead of
    // building them again inside the loop
    __asm__("" : "+v"(pct), "+v"(x0), "+v"(x9), "+v"(xa), "+v"(x20), "+v"(x5), "+v"(digits));
    __asm__("" : "+v"(x5e), "+v"(x1f), "+v"(del), "+v"(x25), "+v"(c0));
    __asm__("" : "+v"(c2), "+v"(e2));
    constexpr uint64_t last_two = 0xC000000000000000ULL;
    size_t i = *at;
    u_char *d = *to;
    bool stopped = false;
    while (i + 66 <= n) {
        const __m512i x = _mm512_loadu_si512(s + i);
        __mmask64 pm = _mm512_cmpeq_epi8_mask(x, pct);
        __mmask64 nul = _mm512_testn_epi8_mask(x, x);
        if (pm == 0) {
            if (nul == 0) {
                _mm512_storeu_si512(d, x);
                d += 64;
            } else {
                _mm512_storeu_si512(d, _mm512_maskz_compress_epi8(~nul, x));
                d += _mm_popcnt_u64(~nul);
            }
            i += 64;
            continue;
        }
        // an escape's digits are the two lanes after its '%' (a '%' on
        // the last two lanes stops the walk before it)
        __mmask64 hex = _mm512_cmple_epu8_mask(_mm512_sub_epi8(x, x0), x9)
                        | _mm512_cmple_epu8_mask(
                            _mm512_sub_epi8(_mm512_or_si512(x, x20), xa), x5);
        __mmask64 esc = pm & (hex >> 1) & (hex >> 2);
        // the byte each escape stands for: the high digit moved up four
        // bits in sixteen-bit lanes (no value passes four bits, so none
        // reaches the next byte)
        __m512i hi = _mm512_maskz_permutexvar_epi8(~0ULL, _mm512_loadu_si512(s + i + 1),
                                                   digits);
        __m512i lo = _mm512_maskz_permutexvar_epi8(~0ULL, _mm512_loadu_si512(s + i + 2),
                                                   digits);
        __m512i v = _mm512_or_si512(_mm512_slli_epi16(hi, 4), lo);
        // most stand for printable ASCII: of that only '%' needs more
        __mmask64 odd = esc & ~_mm512_cmple_epu8_mask(_mm512_sub_epi8(v, x20), x5e);
        __mmask64 stop = (pm & last_two) | (esc & _mm512_cmpeq_epi8_mask(v, x25));
        if (odd) {
            stop |= odd & (_mm512_cmple_epu8_mask(v, x1f) | _mm512_cmpeq_epi8_mask(v, del)
                           | _mm512_cmpeq_epi8_mask(v, c0) | _mm512_cmpeq_epi8_mask(v, c2)
                           | _mm512_cmpeq_epi8_mask(v, e2));
        }
        if (stop == 0) {
            // the whole window (the next one's place does not wait for
            // this one's masks). All 64 bytes are stored: those past the
            // kept ones are written over later, and none lies beyond what
            // was read (d - out <= i)
            __mmask64 keep = ~nul & ~(esc << 1) & ~(esc << 2);
            _mm512_storeu_si512(d, _mm512_maskz_compress_epi8(keep,
                                                              _mm512_mask_mov_epi8(x, esc, v)));
            d += _mm_popcnt_u64(keep);
            i += 64;
            continue;
        }
        // the lanes before the stop; only the bytes kept are written
        unsigned m = (unsigned) _tzcnt_u64(stop);
        uint64_t mine = _bzhi_u64(~0ULL, m);
        esc &= mine;
        __mmask64 keep = mine & ~nul & ~(esc << 1) & ~(esc << 2);
        size_t kept = (size_t) _mm_popcnt_u64(keep);
        _mm512_mask_storeu_epi8(d, _bzhi_u64(~0ULL, (unsigned) kept),
                                _mm512_maskz_compress_epi8(keep, _mm512_mask_mov_epi8(x, esc, v)));
        d += kept;
        i += m;
        stopped = true;
        break;
    }
    *at = i;
    *to = d;
    return stopped;
}

bool can_decode_wide()
{
    static const bool yes = __builtin_cpu_supports("avx512f")
                            && __builtin_cpu_supports("avx512bw")
                            && __builtin_cpu_supports("avx512vbmi")
                            && __builtin_cpu_supports("avx512vbmi2")
                            && __builtin_cpu_supports("bmi2") && __builtin_cpu_supports("popcnt");
    return yes;
}
#endif

// url_decoder's pass with the walk of the given kind
size_t decode_text_as(kwaf_simd_e kind, const u_char *s, size_t n, u_char *out)
{
    size_t i = 0;
    u_char *d = out;
    switch (kind) {
    case KWAF_SIMD_1:
        while (i < n) {
            decode_step<false>(s, i, n, d);
        }
        break;
#if defined(__SSE2__)
    case KWAF_SIMD_64:
        if (n >= kWideFrom) {
            while (decode_run_wide(s, &i, &d, n)) {
                decode_step<true>(s, i, n, d);
            }
        }
        // the rest as the sixteen-byte walk
        [[fallthrough]];
    case KWAF_SIMD_16:
#else
    default:
#endif
        while (i < n) {
            decode_step<true>(s, i, n, d);
        }
        break;
    }
    return (size_t) (d - out);
}

}  // namespace

extern "C" {

ngx_int_t kwaf_url_escape_in(const u_char *data, size_t len)
{
    return kwaf_url_escape_in_as(best_simd(), data, len);
}

ngx_int_t kwaf_url_escape_in_as(kwaf_simd_e simd, const u_char *data, size_t len)
{
    return data != NULL && len >= 3 && has_escape(data, len, simd);
}

size_t kwaf_url_decode_text(const u_char *s, size_t n, u_char *out)
{
#if defined(__SSE2__)
    static const kwaf_simd_e walk = best_simd() == KWAF_SIMD_64 && can_decode_wide()
                                        ? KWAF_SIMD_64 : KWAF_SIMD_16;
#else
    const kwaf_simd_e walk = KWAF_SIMD_1;
#endif
    return decode_text_as(walk, s, n, out);
}

size_t kwaf_url_decode_text_as(kwaf_simd_e simd, const u_char *data, size_t len, u_char *out)
{
#if defined(__SSE2__)
    if (simd == KWAF_SIMD_64 && !can_decode_wide()) {
        return len + 1;
    }
#else
    if (simd != KWAF_SIMD_1) {
        return len + 1;
    }
#endif
    return decode_text_as(simd, data, len, out);
}

u_char *url_decoder(ngx_str_t *out, ngx_str_t *in, kwaf_pool_t **pool)
{
    if (in == NULL || out == NULL) {
        return NULL;
    }
    if (!kwaf_url_escape_in(in->data, in->len)) {
        *out = *in;
        return in->data;
    }

    size_t n = in->len;
    u_char err = 0;
    // written up to its NUL below: not zeroed first
    u_char *buf = (u_char *) kwaf_palloc(n + 1, &err, pool);
    if (buf == NULL) {
        kwaf_rules::alloc_failed("error", "os", kwaf_get_mcf(NULL), NGX_LOG_ERR,
                          ngx_cycle->log, n + 1, "rp24");
        return NULL;
    }
    out->len = kwaf_url_decode_text(in->data, n, buf);
    out->data = buf;
    buf[out->len] = '\0';
    return buf;
}

ngx_int_t kwaf_clean_needed(const u_char *data, size_t len)
{
    return data != NULL && first_to_clean(data, len, best_simd()) < len;
}

ngx_int_t kwaf_text_plain(const u_char *data, size_t len)
{
    return data != NULL && next_lead(data, 0, len) == len;
}

// In place, in one walk: the bytes before the first one to change stay
// untouched; from there every byte is read once and what is kept written
// behind the read position. Deleting a run just moves the read position,
// so what follows is examined again from where the run began, as if the
// rest of the text had moved up.
void remove_non_printable(ngx_http_request_t *r, ngx_str_t *text,
    ngx_uint_t flag)
{
    if (text == NULL || text->data == NULL) {
        return;
    }

    size_t i = first_to_clean(text->data, text->len, best_simd());
    text->len = clean_walk_as(best_simd(), text->data, i, i, text->len);
}

size_t kwaf_clean_text_as(kwaf_simd_e simd, u_char *data, size_t len)
{
    size_t i = first_to_clean(data, len, simd);
    return clean_walk_as(simd, data, i, i, len);
}

int kwaf_clean_keyed(u_char *dst, const u_char *src, size_t n, const u_char *key, size_t *len,
    int *no_u16)
{
#if defined(__SSE2__)
    if (n < kWideFrom || !can_pack_wide()) {
        return -1;
    }
    uint32_t k4;
    ngx_memcpy(&k4, key, 4);
    size_t i = 0, w = 0;
    bool bs_risky = false;
    Stop stop = clean_run_keyed(dst, src, &i, &w, n, k4, &bs_risky);
    if (stop != Stop::Escape) {
        // from i on the text lies in dst as the in-place walk takes it,
        // once its escapes are ruled out there too (those of the vectors
        // done were judged with the two bytes after them)
        unsigned turn = 8 * (unsigned) (i & 3);
        xor_copy(dst + i, src + i, n - i, turn ? k4 >> turn | k4 << (32 - turn) : k4);
        if (!has_escape(dst + i, n - i, KWAF_SIMD_64)) {
            size_t tail = w;
            *len = clean_walk_as(KWAF_SIMD_64, dst, i, w, n);
            // a '\\' the vectors kept is followed by what it was followed by
            *no_u16 = stop == Stop::End && !bs_risky
                      && kwaf_utf16_first(dst + tail, *len - tail) == *len - tail;
            return 0;
        }
    }
    // decoded first, cleaned after: the text as it is
    xor_copy(dst, src, n, k4);
    *len = n;
    *no_u16 = 0;
    return 1;
#else
    return -1;
#endif
}

}  // extern "C"

namespace {

// the byte of a \u00XX escape of a printable ASCII character at p (six
// bytes readable), or -1
int u16_escape(const u_char *p)
{
    if (p[0] != '\\' || p[1] != 'u' || p[2] != '0' || p[3] != '0'
        || hexval(p[4]) < 0 || hexval(p[5]) < 0)
    {
        return -1;
    }
    int v = hexval(p[4]) << 4 | hexval(p[5]);
    return v >= 0x20 && v <= 0x7E ? v : -1;
}

#if defined(__SSE2__)
// kwaf_utf16_first sixty-four places at a time: the escape, or where the
// rest is to be looked at
KWAF_WIDE const u_char *utf16_scan_wide(const u_char *data, size_t len, bool *found)
{
    const u_char *p = data, *end = data + len;
    for (; p + 128 + 5 <= end; p += 128) {
        // two vectors a turn: most hold no '\\' at all
        __mmask64 lead[2] = { byte_mask(p, '\\'), byte_mask(p + 64, '\\') };
        if ((lead[0] | lead[1]) == 0) {
            continue;
        }
        for (int k = 0; k < 2; k++) {
            const u_char *q = p + 64 * k;
            __mmask64 m = lead[k];
            if (m) {
                m &= byte_mask(q + 1, 'u') & byte_mask(q + 2, '0') & byte_mask(q + 3, '0');
            }
            for (; m; m &= m - 1) {
                const u_char *at = q + _tzcnt_u64(m);
                if (u16_escape(at) >= 0) {
                    *found = true;
                    return at;
                }
            }
        }
    }
    return p;
}
#endif

ngx_int_t utf16_decode(kwaf_pool_t **pool, ngx_str_t *text, ngx_log_t *log)
{
    if (text == NULL || text->data == NULL || text->len < 6) {
        return 0;
    }

    size_t n = text->len;
    if (kwaf_utf16_first(text->data, n) == n) {
        return 0;   // nothing to decode: no buffer at all
    }

    u_char err = 0;
    u_char *out = (u_char *) kwaf_pcalloc(n + 1, &err, pool);
    if (out == NULL) {
        kwaf_rules::alloc_failed("error", "os", NULL, NGX_LOG_ERR, log, n + 1,
                                 "rp195");
        return 0;
    }
    size_t o = kwaf_utf16_decode_text(text->data, n, out);

    // the old text is released only when it is a block of this pool
    kwaf_pfree(text->data, &err, *pool);
    text->data = out;
    text->len = o;
    return 1;
}

// standard base64 digits and their values; -1 for any other byte
struct Base64Table {
    signed char v[256];
    constexpr Base64Table() : v()
    {
        for (int c = 0; c < 256; c++) {
            v[c] = c >= 'A' && c <= 'Z' ? (signed char) (c - 'A')
                 : c >= 'a' && c <= 'z' ? (signed char) (c - 'a' + 26)
                 : c >= '0' && c <= '9' ? (signed char) (c - '0' + 52)
                 : c == '+' ? 62 : c == '/' ? 63 : -1;
        }
    }
};
constexpr Base64Table base64_digit{};

}  // namespace

extern "C" {

size_t kwaf_utf16_first(const u_char *data, size_t len)
{
    return kwaf_utf16_first_as(best_simd(), data, len);
}

size_t kwaf_utf16_first_as(kwaf_simd_e simd, const u_char *data, size_t len)
{
    if (data == NULL || len < 6) {
        return len;
    }
    const u_char *end = data + len, *p = data;
#if defined(__SSE2__)
    // sixty-four places at a time for "\\u00", the first escape's in order
    if (simd == KWAF_SIMD_64 && len >= kWideFrom && kwaf_wide::can_scan()) {
        bool found = false;
        p = utf16_scan_wide(data, len, &found);
        if (found) {
            return (size_t) (p - data);
        }
    }
#endif
    for (; (p = (const u_char *) memchr(p, '\\', (size_t) (end - p))) != nullptr
         && end - p >= 6;
         p++)
    {
        if (u16_escape(p) >= 0) {
            return (size_t) (p - data);
        }
    }
    return len;
}

size_t kwaf_utf16_decode_text(const u_char *data, size_t len, u_char *out)
{
    size_t i = 0, o = 0;
    while (i < len) {
        const u_char *q = (const u_char *) memchr(data + i, '\\', len - i);
        size_t j = q ? (size_t) (q - data) : len;
        ngx_memcpy(out + o, data + i, j - i);
        o += j - i;
        i = j;
        if (i >= len) {
            break;
        }
        int v = len - i >= 6 ? u16_escape(data + i) : -1;
        if (v >= 0) {
            out[o++] = (u_char) v;
            i += 6;
        } else {
            out[o++] = data[i++];
        }
    }
    return o;
}

ngx_int_t kwaf_utf16_decode_pool(kwaf_pool_t **pool, ngx_str_t *text)
{
    return utf16_decode(pool, text, ngx_cycle->log);
}

ngx_int_t kwaf_utf16_decode(ngx_http_request_t *r, ngx_str_t *text)
{
    kwaf_request_ctx_t *ctx = r ? kwaf_get_ctx(r) : NULL;
    if (ctx == NULL) {
        return 0;
    }
    return utf16_decode(&ctx->pool, text, r->connection->log);
}

// The text passes when it is what encoding its decoded bytes gives, with
// its padding whole or cut: digits up to the first "=", no digit count
// that leaves one over, nothing but "=" behind them and no more than the
// padding, and the bits of a last partial digit that the decoding drops
// all zero. Most values fail on their first byte outside the alphabet.
ssize_t kwaf_base64_decode_text(const u_char *data, size_t len, u_char *out)
{
    if (data == NULL || len == 0) {
        return -1;
    }
    size_t digits = 0;
    while (digits < len && data[digits] != '=') {
        if (base64_digit.v[data[digits]] < 0) {
            return -1;
        }
        digits++;
    }
    size_t rest = digits % 4;
    if (rest == 1 || len > (digits + 3) / 4 * 4) {
        return -1;
    }
    for (size_t k = digits; k < len; k++) {
        if (data[k] != '=') {
            return -1;
        }
    }
    if (rest) {
        int dropped = base64_digit.v[data[digits - 1]] & (rest == 2 ? 0x0F : 0x03);
        if (dropped) {
            return -1;
        }
    }

    ngx_str_t src = { digits, (u_char *) data }, dst = { 0, out };
    if (ngx_decode_base64(&dst, &src) != NGX_OK
        || !kwaf_utf8_valid_string(dst.len, dst.data))
    {
        return -1;
    }
    return (ssize_t) dst.len;
}

// gRPC servers read a value this way: values of one name joined with ','
// come apart there, and each is standard base64 with as many '=' at its
// end as the sender put, none included. The bits of a last partial digit
// are dropped, as every decoder drops them.
ssize_t kwaf_bin_metadata_decode(const u_char *data, size_t len, u_char *out)
{
    if (len == 0) {
        return 0;
    }
    if (data == NULL) {
        return -1;
    }
    const u_char *p = data, *end = data + len;
    size_t o = 0;
    for (;;) {
        auto *comma = static_cast<const u_char *>(memchr(p, ',', (size_t) (end - p)));
        const u_char *digits_end = comma ? comma : end;
        while (digits_end > p && digits_end[-1] == '=') {
            digits_end--;
        }
        if ((digits_end - p) % 4 == 1) {
            return -1;
        }
        uint32_t bits = 0;
        int held = 0;
        for (; p < digits_end; p++) {
            int v = base64_digit.v[*p];
            if (v < 0) {
                return -1;
            }
            bits = bits << 6 | (uint32_t) v;
            held += 6;
            if (held >= 8) {
                held -= 8;
                if (out) {
                    out[o] = (u_char) (bits >> held);
                }
                o++;
                bits &= (1u << held) - 1;
            }
        }
        if (comma == NULL) {
            return (ssize_t) o;
        }
        if (out) {
            out[o] = ',';
        }
        o++;
        p = comma + 1;
    }
}

ngx_int_t kwaf_bin_metadata_name(const u_char *name, size_t len)
{
    return len >= 4 && ngx_strncasecmp((u_char *) name + len - 4, (u_char *) "-bin", 4) == 0;
}

ngx_int_t kwaf_utf8_valid_char(uint32_t c)
{
    if (c < 0x80) {
        return 1;
    }
    if (c >= 0xC280 && c <= 0xDFBF) {
        return (c & 0xE0C0) == 0xC080;
    }
    if (c >= 0xEDA080 && c <= 0xEDBFBF) {
        return 0;   // UTF-16 surrogates
    }
    if (c >= 0xE0A080 && c <= 0xEFBFBF) {
        return (c & 0xF0C0C0) == 0xE08080;
    }
    if (c >= 0xF0908080 && c <= 0xF48FBFBF) {
        return (c & 0xF8C0C0C0) == 0xF0808080;
    }
    return 0;
}

ngx_int_t kwaf_utf8_valid_string(size_t len, const u_char *data)
{
    // sequence length by the lead byte's high nibble; 0 = not a lead byte
    static constexpr uint8_t seq_len[16] = {
        1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4
    };

    if (len == 0) {
        return 1;
    }
    if (data == NULL) {
        return 0;
    }

    size_t i = 0;
    while (i < len) {
        size_t sl = seq_len[data[i] >> 4];
        if (sl == 0) {
            return 0;
        }
        uint32_t c = 0;
        size_t k = 0;
        for (; k < sl && i + k < len; k++) {
            c = c << 8 | data[i + k];
        }
        if (!kwaf_utf8_valid_char(c)) {
            return 0;
        }
        i += k;
    }
    return 1;
}

}  // extern "C"
