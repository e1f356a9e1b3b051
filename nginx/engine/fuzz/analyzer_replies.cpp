// Arbitrary analyzer replies: the zeq and API-firewall reply parsers and the
// completeness tests must stay inside the reply, keep their hit counts
// within bounds and only ever write the verdict states they own.
#include "kwaf_fuzz.h"
#include "kwaf_ext.h"

#include <cstdlib>
#include <cstring>

// The first byte picks one of three checks (mode = data[0] % 3) and the rest is the reply. For
// example, a first byte of 4 gives mode 1, the API-firewall parser, and 0x05 gives mode 2, the two
// completeness tests.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    // Empty input has no mode byte, so it is skipped, as is any input over 70000 bytes.
    if (size < 1 || size > 70000) {
        return 0;
    }
    uint8_t mode = data[0] % 3;
    data++;
    size--;

    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    u_char err = 0;
    kwaf_pool_t *kp = kwaf_create_pool(&err, pool);
    auto *mcf = static_cast<kwaf_main_conf_t *>(std::calloc(1, sizeof(kwaf_main_conf_t)));
    auto *ctx = static_cast<kwaf_request_ctx_t *>(std::calloc(1, sizeof(kwaf_request_ctx_t)));
    // The zeroed context gets the magic value, the tracked pool and a request id; sent is a copy
    // of that id, handed to the parsers.
    ctx->magic = KWAF_CTX_MAGIC;
    ctx->pool = kp;
    ctx->request_id = ngx_string("0123456789abcdef0123456789abcdef");

    ngx_connection_t conn;
    std::memset(&conn, 0, sizeof(conn));
    conn.log = kwaf_test_log_object();
    ngx_http_request_t r;
    std::memset(&r, 0, sizeof(r));
    r.connection = &conn;
    r.pool = pool;
    r.main = &r;
    r.method_name = ngx_string("GET");
    r.uri = ngx_string("/p");
    // With the module's index at 0, the one-slot arrays r.ctx and r.main_conf resolve to ctx and
    // mcf; the old index is put back before returning.
    ngx_uint_t saved = ngx_http_waf_module.ctx_index;
    ngx_http_waf_module.ctx_index = 0;
    void *slots[1] = { ctx };
    void *confs[1] = { mcf };
    r.ctx = slots;
    r.main_conf = confs;

    // exact size: ASan sees any read past the end
    u_char *buf = kwaf_fuzz_exact_copy(data, size);
    // The buffer spans exactly the copied reply, pos to last, so the parsers see all of it.
    ngx_buf_t b;
    std::memset(&b, 0, sizeof(b));
    b.start = b.pos = buf;
    b.last = b.end = buf + size;
    ngx_str_t sent = ctx->request_id;

    ctx->zeq_attempts = 1;
    ctx->af_attempts = 1;
    if (mode == 0) {
        zeq_parse_re(&r, ctx, &b, &sent, nullptr);
        // More than 25 zones, or a state the zeq parser does not own, aborts, which the fuzzer
        // reports as a crash.
        if (ctx->zeq_zone_n > 25) {
            std::abort();
        }
        if (ctx->state != 0 && ctx->state != KWAF_STATE_ZEQ
            && ctx->state != KWAF_STATE_ANALYZER_FAIL)
        {
            std::abort();
        }
    } else if (mode == 1) {
        af_parse_re(&r, ctx, &b, &sent);
        if (ctx->af_hit_count > 30) {
            std::abort();
        }
        if (ctx->state != 0 && ctx->state != KWAF_STATE_API_FW
            && ctx->state != KWAF_STATE_ANALYZER_FAIL)
        {
            std::abort();
        }
    } else {
        // Both tests must return 0 or 1, and any other value aborts.
        ngx_int_t j = kwaf_json_object_complete(buf, size);
        ngx_int_t h = kwaf_http_response_complete(buf, size);
        if ((j != 0 && j != 1) || (h != 0 && h != 1)) {
            std::abort();
        }
    }

    std::free(buf);
    ngx_http_waf_module.ctx_index = saved;
    std::free(ctx);
    std::free(mcf);
    ngx_destroy_pool(pool);

    kwaf_fuzz_trim_log();
    return 0;
}
