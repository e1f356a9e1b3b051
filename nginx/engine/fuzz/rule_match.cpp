// Arbitrary request data against a fixed rule set: values, a header, the
// URL, arguments, body and server name all come from the input, as they
// come from clients. Matching, custom conditions, unset entries, zone views
// and the all-match log lines must stay inside their buffers, and every
// hit's offsets must lie inside the text it names.
#include "kwaf_testlib.h"
#include "kwaf_engine.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Built once by rules() and kept across runs: a configuration with log_all_rules set, the rule
// array that matching reads and the separate array that is_unset_rule reads.
struct Rules {
    ngx_pool_t *pool = nullptr;
    kwaf_main_conf_t *mcf = nullptr;
    ngx_array_t *rules = nullptr;
    ngx_array_t *unset = nullptr;
};

// Puts a leading "kwaf_rl" before args as directive arguments, each copied into the pool with its
// NUL, parses them with the given wl flag and appends the rule by value to into.
void add(ngx_conf_t *cf, Rules &rs, ngx_array_t *into, int64_t wl,
    std::initializer_list<const char *> args)
{
    std::vector<ngx_str_t> v;
    v.push_back(ngx_string("kwaf_rl"));
    for (const char *a : args) {
        size_t n = std::strlen(a);
        auto *p = static_cast<u_char *>(ngx_pnalloc(rs.pool, n + 1));
        std::memcpy(p, a, n + 1);
        v.push_back({ n, p });
    }
    kwaf_rule_t rule;
    std::memset(&rule, 0, sizeof(rule));
    rule.wl = wl;
    // The count passed includes the leading name, so four arguments give 5.
    if (parse_rule(cf, rs.mcf, v.data(), &rule, v.size()) != 0) {
        std::abort();   // the fixed rules are valid
    }
    *static_cast<kwaf_rule_t *>(ngx_array_push(into)) = rule;
}

// The cycle is static, so the pointer that cf.cycle holds stays valid after this call returns.
Rules &rules()
{
    static Rules rs;
    if (rs.pool) {
        return rs;
    }
    rs.pool = ngx_create_pool(16384, kwaf_test_log_object());
    rs.mcf = static_cast<kwaf_main_conf_t *>(std::calloc(1, sizeof(kwaf_main_conf_t)));
    rs.mcf->log_all_rules = 1;
    static ngx_cycle_t cycle;
    cycle.pool = rs.pool;
    cycle.log = kwaf_test_log_object();
    ngx_conf_t cf;
    std::memset(&cf, 0, sizeof(cf));
    cf.pool = rs.pool;
    cf.temp_pool = rs.pool;
    cf.log = kwaf_test_log_object();
    cf.cycle = &cycle;

    rs.rules = ngx_array_create(rs.pool, 16, sizeof(kwaf_rule_t));
    rs.unset = ngx_array_create(rs.pool, 4, sizeof(kwaf_rule_t));
    // Rules 50000 to 50005 cover plain and regex patterns, a header variable, custom URL, argument
    // and header zones, and an empty zone with domain=*; the two ID:* entries are whitelists.
    add(&cf, rs, rs.rules, 0, { "ID:50000", "SC:$SQL:8", "P:union select", "Z:ARGS|HEADERS" });
    add(&cf, rs, rs.rules, 0, { "ID:50001", "SC:$XSS:8", "PX:<scr(i)(p)t[^>]*>", "Z:ARGS|BODY" });
    add(&cf, rs, rs.rules, 0, { "ID:50002", "P:a", "Z:$HEADERS_VAR:User-Agent" });
    add(&cf, rs, rs.rules, 0, { "ID:50003", "P:x", "Z:ARGS|$URL:/admin|$ARGS_X:^id=\\d+" });
    add(&cf, rs, rs.rules, 0, { "ID:50004", "P:y", "Z:HEADERS|$HEADERS:Referer_X:^e|$BODY:k" });
    add(&cf, rs, rs.rules, 1, { "ID:*", "Z:ARGS", "domain=.example.com" });
    add(&cf, rs, rs.rules, 1, { "ID:*", "Z:$HEADERS_VAR:Cookie" });
    add(&cf, rs, rs.rules, 0, { "ID:50005", "P:z", "Z:", "domain=*" });
    // Whitelists without an ID go into the unset array only.
    add(&cf, rs, rs.unset, 1, { "Z:ARGS|$URL:/skip", "domain=*.example.com" });
    add(&cf, rs, rs.unset, 1, { "Z:$Cookie:off" });
    return rs;
}

// splits the input at '\n' into at most n parts (missing parts are empty)
std::vector<std::string> parts(const uint8_t *data, size_t size, size_t n)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i <= size && out.size() + 1 < n; i++) {
        if (i == size || data[i] == '\n') {
            out.emplace_back(reinterpret_cast<const char *>(data) + start, i - start);
            start = i + 1;
        }
    }
    out.emplace_back(start < size ? std::string(reinterpret_cast<const char *>(data) + start,
                                                size - start)
                                  : std::string());
    out.resize(n);
    return out;
}

// an exact-size pool copy so reads past the end are caught
ngx_str_t copy(ngx_pool_t *pool, const std::string &s)
{
    // At least one byte is allocated, so the pool is never asked for zero, yet an empty string
    // yields a null data pointer with length 0.
    auto *p = static_cast<u_char *>(ngx_pnalloc(pool, s.size() ? s.size() : 1));
    std::memcpy(p, s.data(), s.size());
    return { s.size(), s.size() ? p : nullptr };
}

// Each hit from index from on must satisfy 0 <= start <= end <= text.len, name a rule and hold
// index -1; its zone view must fit in 1024 bytes with a NUL right after the returned length.
void check_hits(ngx_array_t *hits, ngx_uint_t from)
{
    auto *h = static_cast<kwaf_match_t *>(hits->elts);
    for (ngx_uint_t i = from; i < hits->nelts; i++) {
        if (h[i].start < 0 || h[i].start > h[i].end || (size_t) h[i].end > h[i].text.len
            || h[i].rule == nullptr || h[i].index != -1)
        {
            std::abort();
        }
        u_char view[1024];
        size_t n = get_mz_view(view, sizeof(view), &h[i], 1);
        if (n >= sizeof(view) || view[n] != '\0') {
            std::abort();
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    Rules &rs = rules();

    // name, value, url, args, body, server name, arg name
    std::vector<std::string> p = parts(data, size, 7);

    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    u_char err = 0;
    auto *ctx = static_cast<kwaf_request_ctx_t *>(std::calloc(1, sizeof(kwaf_request_ctx_t)));
    ctx->magic = KWAF_CTX_MAGIC;
    ctx->pool = kwaf_create_pool(&err, pool);
    ctx->request_id = ngx_string("fuzz");
    ctx->url_decoded = copy(pool, p[2]);
    ctx->args_decoded = copy(pool, p[3]);

    ngx_connection_t conn;
    std::memset(&conn, 0, sizeof(conn));
    conn.log = kwaf_test_log_object();
    ngx_http_request_t r;
    std::memset(&r, 0, sizeof(r));
    r.connection = &conn;
    r.pool = pool;
    ngx_uint_t saved = ngx_http_waf_module.ctx_index;
    // The engine's context lookup goes through ctx_index, so slot 0 is made to hold ctx and the
    // old index comes back before return.
    ngx_http_waf_module.ctx_index = 0;
    void *slot[1] = { ctx };
    r.ctx = slot;
    r.headers_in.server = copy(pool, p[5]);
    ngx_list_init(&r.headers_in.headers, pool, 2, sizeof(ngx_table_elt_t));
    auto *h = static_cast<ngx_table_elt_t *>(ngx_list_push(&r.headers_in.headers));
    std::memset(h, 0, sizeof(*h));
    h->key = copy(pool, p[0]);
    h->value = copy(pool, p[1]);

    // A request body exists only when part 4 is non-empty, as one in-memory buffer in a single
    // chain link.
    if (!p[4].empty()) {
        auto *rb = static_cast<ngx_http_request_body_t *>(
            ngx_pcalloc(pool, sizeof(ngx_http_request_body_t)));
        auto *b = static_cast<ngx_buf_t *>(ngx_calloc_buf(pool));
        ngx_str_t body = copy(pool, p[4]);
        b->pos = body.data;
        b->last = body.data + body.len;
        b->memory = 1;
        rb->bufs = ngx_alloc_chain_link(pool);
        rb->bufs->buf = b;
        rb->bufs->next = nullptr;
        r.request_body = rb;
    }

    ngx_array_t *hits = ngx_array_create(pool, 4, sizeof(kwaf_match_t));
    // value is its own copy of part 1, apart from the header's value buffer, and name comes from
    // part 6.
    ngx_str_t value = copy(pool, p[1]);
    ngx_str_t name = copy(pool, p[6]);
    ngx_int_t n = get_rule_entries(&value, rs.rules, hits, KWAF_ZONE_ARGS, &r, rs.mcf, &name);
    if (n > (ngx_int_t) hits->nelts) {
        std::abort();
    }
    check_hits(hits, 0);

    // before marks where the header pass's hits begin, so a non-negative count must equal exactly
    // the hits it appended, and only those are checked.
    ngx_uint_t before = hits->nelts;
    n = get_rule_kv_entries(&h->key, &h->value, rs.rules, hits, KWAF_ZONE_HEADERS, &r, rs.mcf);
    if (n >= 0 && before + (ngx_uint_t) n != hits->nelts) {
        std::abort();
    }
    check_hits(hits, before);

    // The unset checks, get_mz and check_subheaders run on the input, and their results are not
    // checked.
    for (uint64_t zone : { KWAF_ZONE_URL, KWAF_ZONE_ARGS, KWAF_ZONE_HEADERS, KWAF_ZONE_BODY }) {
        (void) is_unset_rule(ctx, rs.unset, zone, &r);
    }
    (void) get_mz(&h->key);
    (void) check_subheaders(&h->key);

    ngx_http_waf_module.ctx_index = saved;
    std::free(ctx);
    ngx_destroy_pool(pool);

    // the log file would grow with every run's messages
    static unsigned runs;
    // The log is cleared on every 256th run, e.g. runs 256 and 512.
    if (++runs % 256 == 0) {
        kwaf_test_log_clear();
    }
    return 0;
}
