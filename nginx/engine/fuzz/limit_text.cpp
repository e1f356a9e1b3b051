// Arbitrary bytes as the management rate-limit text (up to the first line
// break) and a Host value (the rest): the parser reads only inside the text,
// creates at most 100 zones, each sound (rate >= 1, a 1 s or 1 min window,
// one shared zone per record), and the zone choice for the Host is one of
// them.
#include "kwaf_fuzz.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    if (size > 16384) {
        return 0;
    }

    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    auto *mcf = static_cast<kwaf_main_conf_t *>(std::calloc(1, sizeof(kwaf_main_conf_t)));
    ngx_queue_init(&mcf->limit_zones);
    ngx_cycle_t cycle;
    ngx_conf_t cf;
    kwaf_fuzz_conf(&cf, &cycle, pool);
    if (ngx_list_init(&cycle.shared_memory, pool, 4, sizeof(ngx_shm_zone_t)) != NGX_OK) {
        std::abort();
    }

    const uint8_t *nl = static_cast<const uint8_t *>(std::memchr(data, '\n', size));
    size_t tlen = nl ? (size_t) (nl - data) : size;
    // exact-size heap copies so ASan sees any read past the end
    auto *text = static_cast<u_char *>(std::malloc(tlen ? tlen : 1));
    std::memcpy(text, data, tlen);
    ngx_str_t t{ tlen, text };

    ngx_http_waf_read_api_limit_setting(&cf, &t, mcf);

    ngx_uint_t zones = 0;
    for (ngx_queue_t *q = ngx_queue_head(&mcf->limit_zones);
         q != ngx_queue_sentinel(&mcf->limit_zones); q = ngx_queue_next(q))
    {
        auto *z = ngx_queue_data(q, kwaf_limit_zone_t, link);
        if (z->rate < 1 || (z->period != 1000 && z->period != 60000) || z->domain.len == 0
            || z->block_time % 1000 != 0)
        {
            std::abort();
        }
        zones++;
    }
    ngx_uint_t shm = 0;
    for (ngx_list_part_t *part = &cycle.shared_memory.part; part; part = part->next) {
        shm += part->nelts;
    }
    if (zones > KWAF_LIMIT_API_MAX || zones != shm) {
        std::abort();
    }

    if (nl) {
        size_t hlen = size - tlen - 1;
        auto *host = static_cast<u_char *>(std::malloc(hlen ? hlen : 1));
        std::memcpy(host, nl + 1, hlen);
        ngx_table_elt_t h;
        std::memset(&h, 0, sizeof(h));
        h.value = ngx_str_t{ hlen, host };
        ngx_http_request_t r;
        std::memset(&r, 0, sizeof(r));
        r.headers_in.host = &h;
        kwaf_limit_zone_t *chosen = ngx_http_find_limit_context(mcf, &r);
        if (chosen) {
            bool listed = false;
            for (ngx_queue_t *q = ngx_queue_head(&mcf->limit_zones);
                 q != ngx_queue_sentinel(&mcf->limit_zones); q = ngx_queue_next(q))
            {
                listed = listed || ngx_queue_data(q, kwaf_limit_zone_t, link) == chosen;
            }
            if (!listed) {
                std::abort();
            }
        }
        std::free(host);
    }

    std::free(text);
    std::free(mcf);
    ngx_destroy_pool(pool);

    kwaf_fuzz_trim_log();
    return 0;
}
