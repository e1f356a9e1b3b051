// Any gRPC body turned into message text: the walk reads only inside the
// body (exact-size heap copy, so ASan sees a byte past its end), the text
// is never longer than the body after its prefix, and every text byte is a
// body byte taken in order.
#include "kwaf_testlib.h"
#include "../kwaf_grpc.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    if (size > 65536) {
        return 0;
    }

    u_char *copy = static_cast<u_char *>(std::malloc(size ? size : 1));
    std::memcpy(copy, data, size);
    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());

    ngx_str_t out;
    ngx_int_t rc = kwaf_grpc_text(copy, size, &out, pool);

    if (size < 5) {
        if (rc != NGX_ERROR || out.data != NULL || out.len != 0) {
            std::abort();
        }
    } else {
        if (rc != NGX_OK || out.data == NULL || out.len > size - 5 || out.data[out.len] != 0) {
            std::abort();
        }
        // a subsequence of the body after the prefix
        size_t at = 5;
        for (size_t i = 0; i < out.len; i++) {
            while (at < size && copy[at] != out.data[i]) {
                at++;
            }
            if (at == size) {
                std::abort();
            }
            at++;
        }
    }

    ngx_destroy_pool(pool);
    std::free(copy);
    return 0;
}
