// Arbitrary anti-virus replies: the ICAP and clamd reply tests and parsers
// stay inside the reply, the threat name lies within it, hits stay within
// the list, and only the verdict states of the anti-virus are written.
#include "kwaf_fuzz.h"
#include "kwaf_av.h"

#include <cstdlib>
#include <cstring>

// The first byte, sel, is split into switches: bit 0 chooses ICAP or clamd, bits 1 and 2 set lm
// and av_lm, bit 3 starts the hit count one below its maximum, and bits 4 and 5 give 1 to 4
// attempts. For example, sel = 0x39 picks ICAP with hits at KWAF_AV_HITS_MAX - 1 and (0x39 >> 4) %
// 4 + 1 = 4 attempts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    if (size < 1 || size > 600000) {
        return 0;
    }
    uint8_t sel = data[0];
    data++;
    size--;

    // exact size: ASan sees any read past the end
    u_char *text = kwaf_fuzz_exact_copy(data, size);

    // the pure tests
    kwaf_icap_reply_complete(text, size);
    // The completeness results are not checked; only reads outside the exact-size copy would show.
    kwaf_clam_reply_complete(text, size);
    ngx_int_t ik = kwaf_icap_classify(text, size);
    ngx_int_t ck = kwaf_clam_classify(text, size);
    // The ICAP class must lie between KWAF_AV_OTHER and KWAF_AV_CONTINUE, and the clamd class
    // between KWAF_AV_OTHER and KWAF_AV_REFUSED.
    if (ik < KWAF_AV_OTHER || ik > KWAF_AV_CONTINUE || ck < KWAF_AV_OTHER || ck > KWAF_AV_REFUSED) {
        std::abort();
    }
    ngx_str_t name;
    kwaf_icap_threat_name(text, size, &name);
    // A non-empty threat name must lie wholly inside the reply text.
    if (name.len && (name.data < text || name.data + name.len > text + size)) {
        std::abort();
    }

    // the parsers over a record holding the reply
    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    u_char err = 0;
    kwaf_pool_t *kp = kwaf_create_pool(&err, pool);
    auto *mcf = static_cast<kwaf_main_conf_t *>(std::calloc(1, sizeof(kwaf_main_conf_t)));
    auto *ctx = static_cast<kwaf_request_ctx_t *>(std::calloc(1, sizeof(kwaf_request_ctx_t)));
    ctx->magic = KWAF_CTX_MAGIC;
    ctx->pool = kp;
    ctx->request_id = ngx_string("0123456789abcdef0123456789abcdef");
    ctx->lm = sel & 2 ? 1 : 0;
    ctx->av_lm = sel & 4 ? 1 : 0;
    ctx->av_hit_count = sel & 8 ? KWAF_AV_HITS_MAX - 1 : 0;
    ctx->icap_attempts = ctx->clam_attempts = 1 + (sel >> 4) % 4;

    ngx_event_t wev;
    std::memset(&wev, 0, sizeof(wev));
    ngx_connection_t conn;
    std::memset(&conn, 0, sizeof(conn));
    conn.log = kwaf_test_log_object();
    conn.write = &wev;
    ngx_http_request_t r;
    std::memset(&r, 0, sizeof(r));
    r.connection = &conn;
    r.pool = pool;
    r.main = &r;
    ngx_uint_t saved = ngx_http_waf_module.ctx_index;
    ngx_http_waf_module.ctx_index = 0;
    void *slots[1] = { ctx };
    void *confs[1] = { mcf };
    r.ctx = slots;
    r.main_conf = confs;

    kwaf_ext_conn_t rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.r = &r;
    rec.ctx = ctx;
    rec.request_id = ctx->request_id;
    bool icap = sel & 1;
    // The receive buffer has the kind's own capacity, and the reply is cut to it: n = min(size,
    // cap).
    size_t cap = icap ? KWAF_ICAP_RECV_MAX : KWAF_CLAM_RECV_MAX;
    rec.recv_buf = kwaf_av::make_buf(ctx, cap);
    size_t n = size < cap ? size : cap;
    // The copy is skipped for an empty reply, and the parsers run only when make_buf returned a
    // buffer.
    if (rec.recv_buf && n) {
        rec.recv_buf->last = ngx_cpymem(rec.recv_buf->start, text, n);
    }
    if (rec.recv_buf) {
        if (icap) {
            // The ICAP record is also hung on the context before its parser runs.
            ctx->icap_conn = &rec;
            icap_parse_resp(&rec);
        } else {
            ngx_clam_parse_resp(&rec);
        }
    }
    if (ctx->state != 0 && ctx->state != KWAF_STATE_AV && ctx->state != KWAF_STATE_ANALYZER_FAIL) {
        std::abort();
    }
    if (ctx->lm_state != 0 && ctx->lm_state != KWAF_STATE_AV) {
        std::abort();
    }
    // Starting one below the maximum tests that further hits never push the count past it.
    if (ctx->av_hit_count > KWAF_AV_HITS_MAX) {
        std::abort();
    }
    // The reason text must stay shorter than KWAF_REASON_MAX.
    if (ctx->reason.len >= KWAF_REASON_MAX) {
        std::abort();
    }

    ngx_http_waf_module.ctx_index = saved;
    std::free(ctx);
    std::free(mcf);
    ngx_destroy_pool(pool);
    std::free(text);

    kwaf_fuzz_trim_log();
    return 0;
}
