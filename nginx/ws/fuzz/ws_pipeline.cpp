// Feeds arbitrary client bytes, cut into arbitrary reads, through the client
// message pipeline of an inspected connection (held frame heads, the frame
// rules, fragments gathered without a store, the permessage-deflate stream,
// decoding, the close handshake); then the same bytes as server reads through
// the frame walk and the response window, with a response rule. Nothing may
// read or write outside the buffers, and a hook may only drop bytes of the
// relay buffer, never add any.
#include "kwaf_testlib.h"
#include "../kwaf_ws_ctx.h"
#include "kwaf_engine.h"

#include "kwaf_botcheck.h"
#include "kwaf_erl.h"

#include <cstdlib>
#include <cstring>

namespace {

ssize_t sink(ngx_connection_t *, u_char *, size_t size)
{
    return ssize_t(size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    if (size < 2) {
        return 0;
    }
    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    if (pool == nullptr) {
        return 0;
    }

    // byte 0: read size step and permessage-deflate; byte 1: learning mode
    // (bit 0), response rules (bit 1)
    size_t step = 1 + (data[0] & 0x3f) * 7;
    bool deflate = data[0] & 0x40;
    data += 2;
    size -= 2;

    static kwaf_main_conf_t mcf;
    static ngx_http_wsgate_main_conf_t wmcf;
    std::memset(&mcf, 0, sizeof(mcf));
    std::memset(&wmcf, 0, sizeof(wmcf));
    mcf.request_id_var = -1;
    mcf.final_var = mcf.final_var_block = NGX_CONF_UNSET;
    mcf.cookie_var = mcf.ua_var = mcf.referer_var = NGX_CONF_UNSET;
    mcf.ws_hosts = ngx_array_create(pool, 1, sizeof(kwaf_host_entry_t));
    auto *any = static_cast<kwaf_host_entry_t *>(ngx_array_push(mcf.ws_hosts));
    std::memset(any, 0, sizeof(*any));
    any->is_pattern = 1;
    any->host = ngx_string("*");

    bool rprl = data[-1] & 2;
    ngx_http_request_t r;
    ngx_connection_t c, pc;
    ngx_http_upstream_t u;
    ngx_table_elt_t upgrade;
    std::memset(&r, 0, sizeof(r));
    std::memset(&c, 0, sizeof(c));
    std::memset(&pc, 0, sizeof(pc));
    std::memset(&u, 0, sizeof(u));
    std::memset(&upgrade, 0, sizeof(upgrade));
    c.log = pc.log = kwaf_test_log_object();
    c.send = pc.send = sink;
    c.addr_text = ngx_string("192.0.2.1");
    u.peer.connection = &pc;
    r.pool = pool;
    r.connection = &c;
    r.upstream = &u;
    r.main = &r;
    r.method_name = ngx_string("GET");
    r.headers_in.server = ngx_string("fuzz.test");
    upgrade.key = ngx_string("Upgrade");
    upgrade.value = ngx_string("websocket");
    r.headers_in.upgrade = &upgrade;
    r.ctx = static_cast<void **>(ngx_pcalloc(pool, sizeof(void *) * 8));
    r.main_conf = static_cast<void **>(ngx_pcalloc(pool, sizeof(void *) * 8));
    r.main_conf[ngx_http_waf_module.ctx_index] = &mcf;
    r.main_conf[ngx_http_wsgate_module.ctx_index] = &wmcf;

    static bool timers;
    if (!timers) {
        ngx_event_timer_init(kwaf_test_log_object());
        timers = true;
    }

    kwaf_create_ws_rctx(&r);
    auto *w = static_cast<kwaf_ws_ctx_t *>(ngx_http_get_module_ctx(&r, ngx_http_wsgate_module));
    if (w == nullptr) {
        ngx_destroy_pool(pool);
        return 0;
    }
    // the HTTP engine context of the upgrade request (learning mode from byte 1)
    auto *h = static_cast<kwaf_request_ctx_t *>(ngx_pcalloc(pool, sizeof(kwaf_request_ctx_t)));
    h->magic = KWAF_CTX_MAGIC;
    u_char err = 0;
    h->pool = kwaf_create_pool(&err, pool);
    h->lm = data[-1] & 1;
    r.ctx[ngx_http_waf_module.ctx_index] = h;
    // a response rule (needs the context above)
    mcf.rprl_urls = nullptr;
    mcf.rprl_rules = nullptr;
    if (rprl) {
        mcf.rprl_urls = ngx_array_create(pool, 1, sizeof(kwaf_url_entry_t));
        auto *e = static_cast<kwaf_url_entry_t *>(ngx_array_push(mcf.rprl_urls));
        std::memset(e, 0, sizeof(*e));
        e->text = ngx_string("fuzz.test");
        mcf.rprl_rules = ngx_array_create(pool, 1, sizeof(kwaf_rprl_rule_t));
        auto *x = static_cast<kwaf_rprl_rule_t *>(ngx_array_push(mcf.rprl_rules));
        std::memset(x, 0, sizeof(*x));
        x->id = 100001;
        x->kind = KWAF_RPRL_BLOCK;
        x->zones.ops = ngx_array_create(pool, 1, sizeof(kwaf_erl_header_t));
        auto *zh = static_cast<kwaf_erl_header_t *>(ngx_array_push(x->zones.ops));
        std::memset(zh, 0, sizeof(*zh));
        zh->name = ngx_string("BODY");
        zh->ops_text = ngx_string("secret");
        perma_split_field(&r, &zh->ops_text, &zh->ops, 0, 0);
    }
    if (deflate) {
        // as the server's 101 accepting permessage-deflate leaves it
        ngx_table_elt_t ext;
        std::memset(&ext, 0, sizeof(ext));
        ext.key = ngx_string("Sec-WebSocket-Extensions");
        ext.value = ngx_string("permessage-deflate");
        kwaf_process_header(&r, ext);
    }

    for (bool server : { false, true }) {
        // an exact-size relay buffer so ASan sees any access past its end
        u_char *mem = static_cast<u_char *>(std::malloc(size ? size : 1));
        ngx_buf_t b;
        std::memset(&b, 0, sizeof(b));
        b.start = b.pos = b.last = mem;
        b.end = mem + size;
        for (size_t off = 0; off < size && !w->closing; off += step) {
            size_t n = std::min(step, size - off);
            b.pos = b.last = b.start;
            std::memcpy(b.last, data + off, n);
            b.last += n;
            u_char *start = b.start, *last = b.last;
            if (server) {
                kwaf_process_response(&b, w, &r);
                kwaf_process_upstream(&b, w, &r);
            } else {
                kwaf_process_request(&b, &r);
            }
            if (b.pos < start || b.last > last || b.pos > b.last) {
                std::abort();
            }
        }
        std::free(mem);
        w->closing = 0;
        w->pending = 0;
    }

    kwaf_free_ws_rctx(&r);
    r.ctx[ngx_http_wsgate_module.ctx_index] = nullptr;
    ngx_destroy_pool(pool);
    return 0;
}
