// Rules and values from the input, matched once rule by rule and once with
// the rules' compiled matcher as the settings register it: the hits (rule,
// offsets, order) must be the same, for values and for headers.
//
// Input lines: up to 8 rules ("P:..." or "PX:..."; others are skipped),
// then a line "--", the value, and the header name.
#include "kwaf_testlib.h"
#include "kwaf_engine.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Hit = std::tuple<kwaf_rule_t *, int32_t, int32_t>;

// Collects only the hits appended from index from on, as (rule, start, end) in their order, so
// each pass and zone is compared on its own hits.
std::vector<Hit> since(ngx_array_t *hits, ngx_uint_t from)
{
    std::vector<Hit> out;
    auto *h = static_cast<kwaf_match_t *>(hits->elts);
    for (ngx_uint_t i = from; i < hits->nelts; i++) {
        out.emplace_back(h[i].rule, h[i].start, h[i].end);
    }
    return out;
}

// An empty string still gets a 1-byte allocation but comes back as {0, null}.
ngx_str_t copy(ngx_pool_t *pool, const std::string &s)
{
    auto *p = static_cast<u_char *>(ngx_pnalloc(pool, s.size() ? s.size() : 1));
    std::memcpy(p, s.data(), s.size());
    return { s.size(), s.size() ? p : nullptr };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    std::string in(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> lines;
    // The at <= size bound means a trailing newline yields a final empty line and empty input
    // yields one empty line: "a\n" splits into "a" and "".
    for (size_t at = 0; at <= in.size();) {
        size_t nl = in.find('\n', at);
        if (nl == std::string::npos) {
            nl = in.size();
        }
        lines.push_back(in.substr(at, nl - at));
        at = nl + 1;
    }
    size_t sep = 0;
    while (sep < lines.size() && lines[sep] != "--") {
        sep++;
    }
    // No "--" line, or more than 8 lines before it, skips the input; skipped non-rule lines count
    // toward those 8.
    if (sep >= lines.size() || sep > 8) {
        return 0;
    }
    // A missing value becomes empty, and a missing header name becomes "X".
    std::string value = sep + 1 < lines.size() ? lines[sep + 1] : "";
    std::string hname = sep + 2 < lines.size() ? lines[sep + 2] : "X";

    ngx_pool_t *pool = ngx_create_pool(16384, kwaf_test_log_object());
    auto *mcf = static_cast<kwaf_main_conf_t *>(std::calloc(1, sizeof(kwaf_main_conf_t)));
    ngx_cycle_t cycle;
    // Only the pool, log and cycle links are set; everything else in cycle and cf stays zero.
    std::memset(&cycle, 0, sizeof(cycle));
    cycle.pool = pool;
    cycle.log = kwaf_test_log_object();
    ngx_conf_t cf;
    std::memset(&cf, 0, sizeof(cf));
    cf.pool = pool;
    cf.temp_pool = pool;
    cf.log = kwaf_test_log_object();
    cf.cycle = &cycle;

    ngx_array_t *rules = ngx_array_create(pool, 8, sizeof(kwaf_rule_t));
    for (size_t i = 0; i < sep; i++) {
        const std::string &l = lines[i];
        if (l.compare(0, 2, "P:") != 0 && l.compare(0, 3, "PX:") != 0) {
            continue;
        }
        std::string id = "ID:" + std::to_string(50000 + i);
        ngx_str_t args[4] = { ngx_string("kwaf_rl"), copy(pool, id), copy(pool, l),
                              ngx_string("Z:ARGS|HEADERS") };
        kwaf_rule_t rule;
        std::memset(&rule, 0, sizeof(rule));
        // Only rules that parse are kept, copied by value into the array that both passes share.
        if (args[2].data && parse_rule(&cf, mcf, args, &rule, 4) == 0) {
            *static_cast<kwaf_rule_t *>(ngx_array_push(rules)) = rule;
        }
    }

    u_char err = 0;
    auto *ctx = static_cast<kwaf_request_ctx_t *>(std::calloc(1, sizeof(kwaf_request_ctx_t)));
    ctx->magic = KWAF_CTX_MAGIC;
    ctx->pool = kwaf_create_pool(&err, pool);
    ctx->request_id = ngx_string("fuzz");
    ngx_connection_t conn;
    std::memset(&conn, 0, sizeof(conn));
    conn.log = kwaf_test_log_object();
    ngx_http_request_t r;
    std::memset(&r, 0, sizeof(r));
    r.connection = &conn;
    r.pool = pool;
    // The module index is forced to 0 so that slot[0] holds the context; it is restored before
    // returning.
    ngx_uint_t saved = ngx_http_waf_module.ctx_index;
    ngx_http_waf_module.ctx_index = 0;
    void *slot[1] = { ctx };
    r.ctx = slot;

    // One hit array serves both passes; each pass reads its hits from the length it recorded
    // before the call.
    ngx_array_t *hits = ngx_array_create(pool, 4, sizeof(kwaf_match_t));
    ngx_str_t v = copy(pool, value), n = copy(pool, hname);
    std::vector<Hit> plain[2], sifted[2];
    for (int pass = 0; pass < 2; pass++) {
        ngx_pool_t *sift_pool = nullptr;
        // Pass 0 matches rule by rule, and pass 1 first registers the compiled matcher in its own
        // pool, which is destroyed after that pass.
        if (pass == 1) {
            sift_pool = ngx_create_pool(4096, kwaf_test_log_object());
            if (kwaf_match_sift_rules(sift_pool, rules) != NGX_OK) {
                std::abort();
            }
        }
        auto &out = pass ? sifted : plain;
        ngx_uint_t from = hits->nelts;
        get_rule_entries(&v, rules, hits, KWAF_ZONE_ARGS, &r, mcf, nullptr);
        out[0] = since(hits, from);
        from = hits->nelts;
        get_rule_kv_entries(&n, &v, rules, hits, KWAF_ZONE_HEADERS, &r, mcf);
        out[1] = since(hits, from);
        if (sift_pool) {
            ngx_destroy_pool(sift_pool);
        }
    }
    // The rule pointers, offsets and order must be identical for the ARGS value and for the header
    // key and value.
    if (plain[0] != sifted[0] || plain[1] != sifted[1]) {
        std::abort();
    }

    ngx_http_waf_module.ctx_index = saved;
    std::free(ctx);
    std::free(mcf);
    ngx_destroy_pool(pool);
    // The counter is static, so the test log is cleared only once every 256 inputs.
    static unsigned runs;
    if (++runs % 256 == 0) {
        kwaf_test_log_clear();
    }
    return 0;
}
