// What the engine fuzz targets set up alike: a directive context on a pool,
// a fixed rule set read through the directive handlers, a bare request
// carrying a fresh engine context, and the log capture kept small.
#ifndef KWAF_FUZZ_H
#define KWAF_FUZZ_H

#include "kwaf_testlib.h"
#include "kwaf_engine.h"

#include <cstdlib>
#include <cstring>

// at the end of a run: the log capture file would grow with every run's
// messages, so it is emptied every 256 runs
inline void kwaf_fuzz_trim_log()
{
    static unsigned runs;
    if (++runs % 256 == 0) {
        kwaf_test_log_clear();
    }
}

// an exact-size heap copy of n input bytes (free() it), so ASan sees any
// read past its end
inline u_char *kwaf_fuzz_exact_copy(const void *data, size_t n)
{
    auto *p = static_cast<u_char *>(std::malloc(n ? n : 1));
    if (n) {
        std::memcpy(p, data, n);
    }
    return p;
}

// a directive context on `pool`; `cycle` must outlive its use
inline void kwaf_fuzz_conf(ngx_conf_t *cf, ngx_cycle_t *cycle, ngx_pool_t *pool)
{
    std::memset(cycle, 0, sizeof(*cycle));
    cycle->pool = pool;
    cycle->log = kwaf_test_log_object();
    std::memset(cf, 0, sizeof(*cf));
    cf->pool = pool;
    cf->temp_pool = pool;
    cf->log = kwaf_test_log_object();
    cf->cycle = cycle;
}

// one rule line: the directive ("kwaf_rl", "kwaf_wl" or "kwaf_lm") and its
// arguments, ended by a null or the row's end
typedef const char *const kwaf_fuzz_rule_line_t[6];

// a main configuration, kept for the process, holding the rule lines; any
// line the handlers refuse stops the run
template <size_t N>
kwaf_main_conf_t *kwaf_fuzz_load_rules(const kwaf_fuzz_rule_line_t (&rule_set)[N])
{
    static ngx_cycle_t cycle;
    ngx_pool_t *conf_pool = ngx_create_pool(16384, kwaf_test_log_object());
    auto *mcf = static_cast<kwaf_main_conf_t *>(ngx_pcalloc(conf_pool, sizeof(kwaf_main_conf_t)));
    ngx_conf_t cf;
    kwaf_fuzz_conf(&cf, &cycle, conf_pool);
    cf.args = ngx_array_create(conf_pool, 8, sizeof(ngx_str_t));
    for (const auto &line : rule_set) {
        cf.args->nelts = 0;
        for (const char *a : line) {
            if (a == nullptr) {
                break;
            }
            auto *s = static_cast<ngx_str_t *>(ngx_array_push(cf.args));
            s->len = std::strlen(a);
            s->data = static_cast<u_char *>(ngx_pnalloc(conf_pool, s->len + 1));
            std::memcpy(s->data, a, s->len + 1);
        }
        const char *name = line[0];
        char *rc = std::strcmp(name, "kwaf_rl") == 0 ? ngx_http_waf_read_rl(&cf, nullptr, mcf)
                 : std::strcmp(name, "kwaf_wl") == 0 ? ngx_http_waf_read_wl(&cf, nullptr, mcf)
                                                     : ngx_http_waf_read_lm(&cf, nullptr, mcf);
        if (rc != NGX_CONF_OK) {
            std::abort();
        }
    }
    return mcf;
}

// a request on `pool` whose engine context slot holds a fresh context; the
// object must stay where it is (the request points at itself and at conn)
struct kwaf_fuzz_request_t {
    ngx_connection_t conn;
    ngx_http_request_t r;
    kwaf_request_ctx_t *ctx;

    // with `mcf`, the request also finds it as its main configuration
    void init(ngx_pool_t *pool, kwaf_main_conf_t *mcf = nullptr)
    {
        u_char err = 0;
        ctx = static_cast<kwaf_request_ctx_t *>(ngx_pcalloc(pool, sizeof(kwaf_request_ctx_t)));
        ctx->magic = KWAF_CTX_MAGIC;
        ctx->pool = kwaf_create_pool(&err, pool);

        ngx_memzero(&conn, sizeof(conn));
        conn.log = kwaf_test_log_object();
        ngx_memzero(&r, sizeof(r));
        r.connection = &conn;
        r.pool = pool;
        r.main = &r;
        size_t slots = ngx_http_waf_module.ctx_index + 1;
        r.ctx = static_cast<void **>(ngx_pcalloc(pool, slots * sizeof(void *)));
        r.ctx[ngx_http_waf_module.ctx_index] = ctx;
        if (mcf != nullptr) {
            r.main_conf = static_cast<void **>(ngx_pcalloc(pool, slots * sizeof(void *)));
            r.main_conf[ngx_http_waf_module.ctx_index] = mcf;
        }
        ngx_list_init(&r.headers_in.headers, pool, 4, sizeof(ngx_table_elt_t));
    }
};

#endif
