// Any gRPC body turned into message text, under each encoding: the walk
// reads only inside the body (exact-size heap copy, so ASan sees a byte past
// its end) and inside zlib's output, the text is never longer than the body
// after its prefixes (or, with compressed messages, than the inflate cap
// allows), and without an encoding every text byte is a body byte taken in
// order.
#include "kwaf_testlib.h"
#include "../kwaf_grpc.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    if (size < 1 || size > 65536) {
        return 0;
    }

    // byte 0: the encoding; the rest: the body
    ngx_uint_t encoding = data[0] % 4;
    const size_t inflate_max = 1 << 16;
    size_t len = size - 1;

    u_char *copy = static_cast<u_char *>(std::malloc(len ? len : 1));
    std::memcpy(copy, data + 1, len);
    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());

    ngx_str_t out;
    kwaf_grpc_walk_t w;
    ngx_int_t rc = kwaf_grpc_text(copy, len, encoding, inflate_max, &out, pool, &w);

    if (rc != NGX_OK && rc != NGX_DECLINED) {
        std::abort();
    }
    if (out.data == NULL || out.data[out.len] != 0) {
        std::abort();
    }
    if ((rc == NGX_DECLINED) != (w.bad != 0) || w.bad > w.messages
        || (w.bad && w.why == NULL) || w.messages > len / 5)
    {
        std::abort();
    }
    if (w.messages && (w.first_size < 5 || w.first_size > 5 + 0xffffffffull)) {
        std::abort();
    }
    if (out.len > len + inflate_max) {
        std::abort();
    }
    if (encoding == KWAF_GRPC_ENC_IDENTITY || encoding == KWAF_GRPC_ENC_UNKNOWN) {
        // nothing is inflated: a subsequence of the body
        size_t at = 0;
        for (size_t i = 0; i < out.len; i++) {
            while (at < len && copy[at] != out.data[i]) {
                at++;
            }
            if (at == len) {
                std::abort();
            }
            at++;
        }
        if (out.len + 5 * w.messages > len) {
            std::abort();
        }
    }

    ngx_destroy_pool(pool);
    std::free(copy);
    return 0;
}
