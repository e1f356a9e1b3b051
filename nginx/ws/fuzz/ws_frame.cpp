// Walks arbitrary bytes as a run of WebSocket frames the way the inspection
// does: size, bit tests, payload copy, advance. Every step must stay inside
// the input, copies must be bounded by it, and the walk must always advance.
#include "kwaf_testlib.h"
#include "../kwaf_ws_frame.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();

    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    if (pool == nullptr) {
        return 0;
    }

    ngx_http_request_t r;
    std::memset(&r, 0, sizeof(r));
    r.pool = pool;

    // an exact-size heap copy so ASan sees any read past the end
    u_char *buf = static_cast<u_char *>(std::malloc(size ? size : 1));
    if (size) {
        std::memcpy(buf, data, size);
    }

    size_t off = 0;
    while (off < size) {
        const u_char *p = buf + off;
        size_t left = size - off;

        (void) kwaf_check_last_frame(p, left);
        (void) kwaf_check_control(p, left);
        (void) kwaf_check_close(p, left);
        int content = kwaf_check_content(p, left);
        if (content < -1 || content > 2) {
            std::abort();
        }
        (void) kwaf_check_masked(p, left);
        (void) kwaf_check_compressed(p, left);
        int64_t plen = kwaf_get_payload_len(left, p);
        int64_t fsize = kwaf_get_frame_size(left, p);

        if (plen < KWAF_WS_FRAME_INVALID || fsize < KWAF_WS_FRAME_INVALID
            || fsize > kwaf_ws_frame_max)
        {
            std::abort();
        }

        ngx_str_t payload;
        int64_t rc = kwaf_parse_frame(p, left, &payload, &r);
        if (rc == 0) {
            if (payload.len > left || (payload.len && payload.data == nullptr)
                || (payload.data && payload.data[payload.len] != 0))
            {
                std::abort();
            }
        } else if (payload.len != 0 || payload.data != nullptr) {
            std::abort();
        }

        if (fsize <= 0 || uint64_t(fsize) > left) {
            break;  // incomplete or refused: a caller waits or closes
        }

        // a complete frame is never smaller than its two header bytes
        if (fsize < 2) {
            std::abort();
        }
        off += size_t(fsize);
    }

    // buffer helpers on a small window of the input
    u_char window[64];
    ngx_buf_t b;
    std::memset(&b, 0, sizeof(b));
    b.start = b.pos = b.last = window;
    b.end = window + sizeof(window);
    size_t k = size ? buf[0] % 80 : 0;
    ngx_str_t s = {k < size ? k : size, buf};
    if (kwaf_buf_add(&s, &b) == 0 && size_t(b.pos - window) != s.len) {
        std::abort();
    }
    b.last = b.pos;
    (void) kwaf_shift_buf(&b, size > 1 ? buf[1] : 0);
    if (b.last < b.start || b.pos < b.start || b.last > b.end) {
        std::abort();
    }

    std::free(buf);
    ngx_destroy_pool(pool);
    return 0;
}
