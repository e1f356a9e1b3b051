// Sixty-four-byte helpers of the engine's text walks that the gates' own
// walks share (C++ only).
#ifndef KWAF_WIDE_H
#define KWAF_WIDE_H

#if defined(__SSE2__)
#include <immintrin.h>

namespace kwaf_wide {

// whether the CPU compares bytes sixty-four at a time into masks
inline bool can_scan()
{
    static const bool yes = __builtin_cpu_supports("avx512f")
                            && __builtin_cpu_supports("avx512bw");
    return yes;
}

// the hexadecimal digits among the bytes of x
__attribute__((target("avx512f,avx512bw"))) inline __mmask64 hex_bits(__m512i x)
{
    __m512i digit = _mm512_sub_epi8(x, _mm512_set1_epi8('0'));
    __m512i letter = _mm512_sub_epi8(_mm512_or_si512(x, _mm512_set1_epi8(0x20)),
                                     _mm512_set1_epi8('a'));
    return _mm512_cmple_epu8_mask(digit, _mm512_set1_epi8(9))
           | _mm512_cmple_epu8_mask(letter, _mm512_set1_epi8(5));
}

}  // namespace kwaf_wide

#endif
#endif
