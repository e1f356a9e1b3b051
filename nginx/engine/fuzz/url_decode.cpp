// Arbitrary bytes through the decoders and cleaners as the request driver
// chains them: every result stays inside its buffer, never grows, and the
// cleaned text holds no control character.
#include "kwaf_fuzz.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();

    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    u_char err = 0;
    kwaf_pool_t *kp = kwaf_create_pool(&err, pool);

    auto *buf = static_cast<u_char *>(std::malloc(size ? size : 1));
    if (size) {
        std::memcpy(buf, data, size);
    }

    // up to four decoding passes, as for URLs, arguments and headers
    ngx_str_t cur = { size, buf };
    for (int pass = 0; pass < 4; pass++) {
        ngx_str_t out = ngx_null_string;
        if (url_decoder(&out, &cur, &kp) == nullptr) {
            if (cur.data != nullptr && cur.len) {
                std::abort();   // only an allocation failure returns NULL
            }
            break;
        }
        if (out.len > cur.len) {
            std::abort();
        }
        if (out.data != cur.data) {
            if (out.data[out.len] != 0 || std::memchr(out.data, 0, out.len) != nullptr) {
                std::abort();
            }
        } else if (out.len != cur.len) {
            std::abort();
        }
        bool same = out.data == cur.data;
        cur = out;
        if (same) {
            break;
        }
    }

    // clean a copy in place
    auto *copy = static_cast<u_char *>(std::malloc(cur.len ? cur.len : 1));
    if (cur.len) {
        std::memcpy(copy, cur.data, cur.len);
    }
    ngx_str_t text = { cur.len, copy };
    remove_non_printable(nullptr, &text, 0);
    if (text.len > cur.len) {
        std::abort();
    }
    for (size_t i = 0; i < text.len; i++) {
        if (text.data[i] < 0x20 || text.data[i] == 0x7F) {
            std::abort();
        }
    }

    // \u00XX decoding of a pool copy of the raw input
    auto *pc = static_cast<u_char *>(kwaf_pcalloc(size + 1, &err, &kp));
    if (pc) {
        if (size) {
            std::memcpy(pc, data, size);
        }
        ngx_str_t u = { size, pc };
        ngx_int_t rc = kwaf_utf16_decode_pool(&kp, &u);
        if (u.len > size || (rc == 0 && u.data != pc)) {
            std::abort();
        }
    }

    (void) kwaf_utf8_valid_string(size, buf);

    std::free(copy);
    std::free(buf);
    ngx_destroy_pool(pool);

    kwaf_fuzz_trim_log();
    return 0;
}
