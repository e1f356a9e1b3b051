// Unmasking that learns on the way whether the text holds a URL escape
// agrees with unmasking alone followed by the escape finder's byte-wise
// walk: the same bytes, the same answer, in place or apart, at every width.
// The first four input bytes are the key, the rest the text as sent.
#include "kwaf_testlib.h"
#include "../kwaf_ws_frame.h"
#include "kwaf_engine.h"

#include <cstdlib>
#include <cstring>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 4) {
        return 0;
    }
    const u_char *key = data;
    size_t n = size - 4;
    // exact-size heap copies, so that ASan sees a read or write past the end
    std::vector<u_char> masked(data + 4, data + size), plain(n), out(n), in_place;
    kwaf_ws_unmask(plain.data(), masked.data(), n, key, 0);
    int want = kwaf_url_escape_in_as(KWAF_SIMD_1, plain.data(), n) != 0;
    for (int wide : { 0, 1 }) {
        if (kwaf_ws_unmask_scan(out.data(), masked.data(), n, key, wide) != want
            || out != plain)
        {
            std::abort();
        }
        in_place = masked;
        if (kwaf_ws_unmask_scan(in_place.data(), in_place.data(), n, key, wide) != want
            || in_place != plain)
        {
            std::abort();
        }
    }
    return 0;
}
