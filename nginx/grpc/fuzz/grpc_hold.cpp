// A gRPC body cut into arbitrary buffers as the hold collects it (behind the
// preface + HEADERS buffer, or alone once that went upstream ahead of the
// verdict): deciding reads only inside the buffers, never takes back a
// decision when more data arrives, and tidying the collection keeps every
// byte in order.
#include "kwaf_testlib.h"
#include "../kwaf_grpc.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    if (size < 3 || size > 4096) {
        return 0;
    }

    // byte 0: the cap; byte 1: the buffer lengths' seed; byte 2: whether the
    // HEADERS went ahead; the rest: the body
    size_t cap = 1 + data[0] * 4;
    unsigned seed = data[1];
    bool sent = data[2] & 1;
    const uint8_t *body = data + 3;
    size_t len = size - 3;

    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());

    // exact-size heap copies so ASan sees a read past a buffer's end
    std::vector<u_char *> blocks;
    kwaf_grpc_ctx_t ctx{};
    ngx_chain_t **ll = &ctx.chain;

    auto append = [&](const uint8_t *p, size_t n, bool last) {
        u_char *copy = static_cast<u_char *>(std::malloc(n ? n : 1));
        std::memcpy(copy, p, n);
        blocks.push_back(copy);
        ngx_buf_t *b = static_cast<ngx_buf_t *>(ngx_pcalloc(pool, sizeof(ngx_buf_t)));
        b->start = b->pos = copy;
        b->last = b->end = copy + n;
        b->temporary = n != 0;
        b->last_buf = last;
        ngx_chain_t *cl = ngx_alloc_chain_link(pool);
        cl->buf = b;
        cl->next = NULL;
        *ll = cl;
        ll = &cl->next;
    };

    static const uint8_t headers[] = "HEADERS";
    if (sent) {
        ctx.flags |= KWAF_GRPC_HEADERS_SENT;
    } else {
        append(headers, sizeof(headers) - 1, false);
    }

    bool decided = false;
    size_t off = 0;
    while (off < len) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 7;
        if (n > len - off) {
            n = len - off;
        }
        append(body + off, n, false);
        off += n;
        ngx_int_t rc = kwaf_grpc_body_ready(&ctx, cap);
        if (rc != NGX_OK && rc != NGX_AGAIN) {
            std::abort();
        }
        if (decided && rc != NGX_OK) {
            std::abort();              // more data took a decision back
        }
        decided = rc == NGX_OK;
    }
    if (len >= cap && !decided) {
        std::abort();                  // the cap always decides
    }
    append(body, 0, true);
    if (kwaf_grpc_body_ready(&ctx, cap) != NGX_OK) {
        std::abort();                  // the end of the body always decides
    }

    kwaf_chain_remove_empty_buf(&ctx);
    std::string kept;
    for (ngx_chain_t *cl = ctx.chain; cl; cl = cl->next) {
        kept.append(reinterpret_cast<char *>(cl->buf->pos), cl->buf->last - cl->buf->pos);
    }
    std::string want = sent ? "" : "HEADERS";
    if (kept != want + std::string(reinterpret_cast<const char *>(body), len)) {
        std::abort();
    }

    for (u_char *p : blocks) {
        std::free(p);
    }
    ngx_destroy_pool(pool);
    return 0;
}
