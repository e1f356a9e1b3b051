// Arbitrary messages of queue "zek" (they come from outside the worker):
// the handler must stay inside the text, answer 0 or -1, and leave the
// rate-limit zones consistent; the field helpers must stay inside the text.
#include "kwaf_fuzz.h"
#include "kwaf_botcheck.h"

#include <cstdlib>
#include <cstring>

namespace {

// One zone: a page-aligned block holding the slab pool, the shm zone record, and the limit zone
// whose link joins mcf->limit_zones; it is created once and never freed.
struct Zone {
    void *mem = nullptr;
    ngx_shm_zone_t shm;
    kwaf_limit_zone_t z;
};

// end, min_shift and addr are set before ngx_slab_init lays out the block; the zone gets rate 2,
// period 1000 and block_time 60000, in the units the limit code uses, and a failed init aborts.
Zone *make_zone(const char *domain, size_t size)
{
    auto *zn = new Zone();
    if (posix_memalign(&zn->mem, ngx_pagesize, size) != 0) {
        std::abort();
    }
    std::memset(zn->mem, 0, size);
    auto *sp = static_cast<ngx_slab_pool_t *>(zn->mem);
    sp->end = static_cast<u_char *>(zn->mem) + size;
    sp->min_shift = 3;
    sp->addr = zn->mem;
    ngx_shmtx_create(&sp->mutex, &sp->lock, nullptr);
    ngx_slab_init(sp);
    std::memset(&zn->shm, 0, sizeof(zn->shm));
    zn->shm.shm.addr = static_cast<u_char *>(zn->mem);
    zn->shm.shm.size = size;
    zn->shm.shm.log = kwaf_test_log_object();
    std::memset(&zn->z, 0, sizeof(zn->z));
    zn->z.domain.data = (u_char *) domain;
    zn->z.domain.len = std::strlen(domain);
    zn->z.rate = 2;
    zn->z.period = 1000;
    zn->z.block_time = 60000;
    zn->shm.data = &zn->z;
    if (ngx_http_waf_limit_init_zone(&zn->shm, nullptr) != NGX_OK) {
        std::abort();
    }
    return zn;
}

// Built on the first call, with zone "a.test" ahead of the default zone in limit_zones.
kwaf_main_conf_t *conf()
{
    static kwaf_main_conf_t *mcf;
    if (mcf == nullptr) {
        mcf = static_cast<kwaf_main_conf_t *>(std::calloc(1, sizeof(kwaf_main_conf_t)));
        ngx_queue_init(&mcf->limit_zones);
        // a small zone fills up: node creation failures are exercised too
        Zone *a = make_zone("a.test", 64 * 1024);
        Zone *def = make_zone("KWAF_DEF_LIMIT", 64 * 1024);
        ngx_queue_insert_tail(&mcf->limit_zones, &a->z.link);
        ngx_queue_insert_tail(&mcf->limit_zones, &def->z.link);
    }
    return mcf;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    if (size < 1 || size > 20000) {
        return 0;
    }
    kwaf_main_conf_t *mcf = conf();
    // Bit 0 of the first byte sets lm_all, and that byte is then dropped, so the message is the
    // rest.
    mcf->lm_all = data[0] & 1;
    data++;
    size--;

    // exact size: ASan sees any read past the end
    u_char *buf = kwaf_fuzz_exact_copy(data, size);
    ngx_str_t msg = { size, buf };
    ngx_int_t rc = waf_log_append_from_zek(&msg, mcf);
    if (rc != 0 && rc != -1) {
        std::abort();
    }
    // The handler may narrow msg, but what remains must lie inside buf.
    if (msg.len > size || (msg.len && (msg.data < buf || msg.data + msg.len > buf + size))) {
        std::abort();
    }

    ngx_str_t whole = { size, buf };
    // Fields 0 to 3, split at ',', must point inside buf, as must any returned stop position.
    for (ngx_int_t i = 0; i < 4; i++) {
        ngx_str_t out = { 0, nullptr };
        u_char *stop = get_one_ch(&whole, i, &out, ',');
        if (out.len && (out.data < buf || out.data + out.len > buf + size)) {
            std::abort();
        }
        if (stop && (stop < buf || stop > buf + size)) {
            std::abort();
        }
    }
    ngx_str_t v = { 0, nullptr };
    get_var_by_name(&whole, "vhost", &v);
    if (v.len > size) {
        std::abort();
    }
    // v.data is released with std::free, which also accepts null when no value was found.
    std::free(v.data);

    kwaf_test_log_clear();
    std::free(buf);
    return 0;
}
