// Arbitrary bytes as a rule list line, as directive arguments and as a zone
// text: parsing and filing must stay inside the input and the 511-byte
// target buffer, and a filed rule must carry a sane zone mask.
#include "kwaf_fuzz.h"

#include <cstdlib>
#include <cstring>

namespace {

void check_targets(ngx_array_t *a)
{
    if (a == nullptr) {
        return;
    }
    auto *t = static_cast<kwaf_rule_target_t *>(a->elts);
    for (ngx_uint_t i = 0; i < a->nelts; i++) {
        if (t[i].text && t[i].text->len > KWAF_TARGET_MAX - 1) {
            std::abort();
        }
        if (t[i].kind != KWAF_TARGET_NAMED && t[i].kind != KWAF_TARGET_CUSTOM) {
            std::abort();
        }
    }
}

void check_filed(kwaf_main_conf_t *mcf)
{
    for (ngx_array_t **set : { mcf->rl_rules, mcf->wl_rules, mcf->lm_rules }) {
        for (int zi = 0; zi < KWAF_ZI_N; zi++) {
            if (set[zi] == nullptr) {
                continue;
            }
            auto *r = static_cast<kwaf_rule_t *>(set[zi]->elts);
            for (ngx_uint_t i = 0; i < set[zi]->nelts; i++) {
                if (r[i].zone_mask == 0 || r[i].zone_mask > KWAF_ZONE_ALL
                    || r[i].id == KWAF_RULE_UNSET)
                {
                    std::abort();
                }
                check_targets(r[i].named_targets);
                check_targets(r[i].custom_targets);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    if (size > 4096) {
        return 0;
    }

    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    auto *mcf = static_cast<kwaf_main_conf_t *>(std::calloc(1, sizeof(kwaf_main_conf_t)));
    ngx_cycle_t cycle;
    ngx_conf_t cf;
    kwaf_fuzz_conf(&cf, &cycle, pool);

    // 1. a rule list line (exact-size copy: ASan sees reads past its end)
    u_char *line = kwaf_fuzz_exact_copy(data, size);
    kwaf_rule_t rule;
    std::memset(&rule, 0, sizeof(rule));
    rule.from_conf = 1;
    rule.from_api = 1;
    rule.wl = size && (data[0] & 1);
    ngx_str_t l = { size, line };
    if (parse_api_rule(&cf, mcf, &l, &rule) == 0) {
        (void) ngx_rules_sort(&cf, mcf, &rule.zone_mask, &rule);
    }

    // 2. the same bytes as directive arguments split at NUL bytes
    ngx_str_t args[16];
    ngx_uint_t n = 1;
    args[0] = ngx_string("kwaf_rl");
    size_t start = 0;
    for (size_t i = 0; i <= size && n < 16; i++) {
        if (i == size || data[i] == 0) {
            size_t len = i - start;
            auto *a = static_cast<u_char *>(ngx_pnalloc(pool, len + 1));
            std::memcpy(a, data + start, len);
            a[len] = 0;
            args[n++] = { len, a };
            start = i + 1;
        }
    }
    kwaf_rule_t drule;
    std::memset(&drule, 0, sizeof(drule));
    drule.from_conf = 1;
    if (parse_rule(&cf, mcf, args, &drule, n) == 0) {
        (void) ngx_rules_sort(&cf, mcf, &drule.zone_mask, &drule);
    }

    // 3. the whole input as a zone text
    kwaf_rule_t zrule;
    std::memset(&zrule, 0, sizeof(zrule));
    ngx_str_t z = { size, line };
    if (rule_zone(&cf, mcf, &z, &zrule) == 0) {
        if (zrule.zone_mask == 0 || zrule.zone_mask > KWAF_ZONE_ALL) {
            std::abort();
        }
        check_targets(zrule.named_targets);
        check_targets(zrule.custom_targets);
    }

    check_filed(mcf);

    std::free(line);
    std::free(mcf);
    ngx_destroy_pool(pool);

    kwaf_fuzz_trim_log();
    return 0;
}
