// Arbitrary bytes as a binary rule file: the record parser must read only
// inside the buffer, always advance, and stop at the end.
#include "kwaf_fuzz.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    if (size > 65536) {
        return 0;
    }

    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    auto *mcf = static_cast<kwaf_main_conf_t *>(std::calloc(1, sizeof(kwaf_main_conf_t)));
    ngx_cycle_t cycle;
    ngx_conf_t cf;
    kwaf_fuzz_conf(&cf, &cycle, pool);

    // exact size: ASan sees any read past the end
    u_char *buf = kwaf_fuzz_exact_copy(data, size);

    kwaf_bin_cursor_t cur = { buf, buf, buf + size };
    int64_t records = 0;
    while (cur.current < cur.end) {
        u_char *before = cur.current;
        if (parse_bin_rule(&cf, mcf, &cur) != 0) {
            break;
        }
        if (cur.current <= before || cur.current > cur.end) {
            std::abort();
        }
        records++;
    }
    if (mcf->bin_rl_count + mcf->bin_wl_count > records) {
        std::abort();
    }

    std::free(buf);
    std::free(mcf);
    ngx_destroy_pool(pool);

    kwaf_fuzz_trim_log();
    return 0;
}
