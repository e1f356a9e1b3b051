// Arbitrary server messages and response headers against a fixed set of
// response rules (plain and regular-expression zone elements, header and
// absent-header elements, a whitelist rule): the evaluation must stay
// inside the texts, keep each zone text within 2047 bytes and record hits
// only for block rules.
#include "kwaf_fuzz.h"
#include "kwaf_botcheck.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Shared across every run: setup() builds it once and nothing frees it, so the rule arrays and
// compiled patterns persist between inputs.
struct Setup {
    ngx_pool_t *pool;
    kwaf_main_conf_t *mcf;
};

// Copies s into the pool with a trailing NUL that len does not count, so the regex compiler finds
// a terminator; "BODY" takes 5 bytes and gives len 4.
ngx_str_t text(ngx_pool_t *pool, const std::string &s)
{
    auto *p = static_cast<u_char *>(ngx_pnalloc(pool, s.size() + 1));
    std::memcpy(p, s.data(), s.size());
    p[s.size()] = '\0';
    return ngx_str_t{ s.size(), p };
}

// Builds one operand per value, with raw and value sharing one copy; or_next is set on every
// operand but the last, so {"a", "%", "<"} gives 1, 1, 0 and the values form one OR chain.
ngx_array_t *ops(ngx_pool_t *pool, const std::vector<std::string> &values, bool regex)
{
    auto *a = ngx_array_create(pool, values.size(), sizeof(kwaf_erl_operand_t));
    for (size_t i = 0; i < values.size(); i++) {
        auto *op = static_cast<kwaf_erl_operand_t *>(ngx_array_push(a));
        std::memset(op, 0, sizeof(*op));
        op->raw = op->value = text(pool, values[i]);
        op->or_next = i + 1 < values.size();
        // Regex operands are compiled caseless; the stack error buffer is only read during the
        // compile, and a compile failure aborts.
        if (regex) {
            op->rx = static_cast<ngx_regex_compile_t *>(ngx_pcalloc(pool, sizeof(ngx_regex_compile_t)));
            op->rx->pattern = op->value;
            op->rx->pool = pool;
            op->rx->options = NGX_REGEX_CASELESS;
            u_char err[NGX_MAX_CONF_ERRSTR];
            op->rx->err.len = sizeof(err);
            op->rx->err.data = err;
            if (ngx_regex_compile(op->rx) != NGX_OK) {
                std::abort();
            }
        }
    }
    return a;
}

// Appends one zone element; ops_text is "x" when operands exist and empty when o is null, and
// absent and orf are stored as given.
void element(ngx_pool_t *pool, ngx_array_t *list, const char *name, ngx_array_t *o,
    int64_t absent, int64_t orf, bool regex)
{
    auto *e = static_cast<kwaf_erl_header_t *>(ngx_array_push(list));
    std::memset(e, 0, sizeof(*e));
    e->name = text(pool, name);
    e->ops = o;
    e->ops_text = text(pool, o ? "x" : "");
    e->absent = absent;
    e->or_flag = orf;
    // Only regex elements with a non-empty name get a compiled name pattern, and it is compiled
    // without the caseless option.
    if (regex && *name) {
        e->name_rx = static_cast<ngx_regex_compile_t *>(ngx_pcalloc(pool, sizeof(ngx_regex_compile_t)));
        e->name_rx->pattern = e->name;
        e->name_rx->pool = pool;
        u_char err[NGX_MAX_CONF_ERRSTR];
        e->name_rx->err.len = sizeof(err);
        e->name_rx->err.data = err;
        if (ngx_regex_compile(e->name_rx) != NGX_OK) {
            std::abort();
        }
    }
}

// Returns the shared rule set, building it on the first call; a non-null mcf marks it as built.
Setup &setup()
{
    static Setup s;
    if (s.mcf) {
        return s;
    }
    s.pool = ngx_create_pool(16384, kwaf_test_log_object());
    s.mcf = static_cast<kwaf_main_conf_t *>(std::calloc(1, sizeof(kwaf_main_conf_t)));
    s.mcf->rprl_rules = ngx_array_create(s.pool, 4, sizeof(kwaf_rprl_rule_t));
    // Each rule is pushed zeroed and then given its id, kind and lm; each returned pointer is used
    // only before the next push, which may move the array.
    auto rule = [&](int64_t id, int64_t kind, int64_t lm) {
        auto *x = static_cast<kwaf_rprl_rule_t *>(ngx_array_push(s.mcf->rprl_rules));
        std::memset(x, 0, sizeof(*x));
        x->id = id;
        x->kind = kind;
        x->lm = lm;
        return x;
    };
    // The whitelist entry names rule id 3 and the zone text BODY.
    kwaf_rprl_rule_t *w = rule(1, KWAF_RPRL_WHITELIST, 0);
    w->whitelist.ops = ngx_array_create(s.pool, 1, sizeof(kwaf_erl_wl_entry_t));
    auto *we = static_cast<kwaf_erl_wl_entry_t *>(ngx_array_push(w->whitelist.ops));
    std::memset(we, 0, sizeof(*we));
    we->id = 3;
    we->zones = ngx_array_create(s.pool, 1, sizeof(ngx_str_t));
    *static_cast<ngx_str_t *>(ngx_array_push(we->zones)) = text(s.pool, "BODY");

    // Rule 2 mixes elements: BODY with a three-value OR chain, HEADERS with or_flag set, an
    // unnamed absent element with operand "x", and an absent X-Gone element with no operands.
    kwaf_rprl_rule_t *a = rule(2, KWAF_RPRL_BLOCK, 1);
    a->zones.ops = ngx_array_create(s.pool, 4, sizeof(kwaf_erl_header_t));
    element(s.pool, a->zones.ops, "BODY", ops(s.pool, { "a", "%", "<" }, false), 0, 0, false);
    element(s.pool, a->zones.ops, "HEADERS", ops(s.pool, { "e" }, false), 0, 1, false);
    element(s.pool, a->zones.ops, "", ops(s.pool, { "x" }, false), 1, 1, false);
    element(s.pool, a->zones.ops, "X-Gone", nullptr, 1, 1, false);

    kwaf_rprl_rule_t *b = rule(3, KWAF_RPRL_BLOCK, 1);
    b->zones_x.ops = ngx_array_create(s.pool, 2, sizeof(kwaf_erl_header_t));
    // Rule 3 keeps its elements in zones_x: a BODY regex for three digits, and a header-name regex
    // "^x-" whose value pattern "." matches any value holding a character other than a newline.
    element(s.pool, b->zones_x.ops, "BODY", ops(s.pool, { "[0-9]{3}" }, true), 0, 0, false);
    element(s.pool, b->zones_x.ops, "^x-", ops(s.pool, { "." }, true), 0, 1, true);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    // Empty input has no mode byte to read, so it is skipped, as is anything over 40000 bytes.
    if (size < 1 || size > 40000) {
        return 0;
    }
    Setup &s = setup();
    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    u_char err = 0;
    kwaf_pool_t *kp = kwaf_create_pool(&err, pool);
    auto *ctx = static_cast<kwaf_request_ctx_t *>(std::calloc(1, sizeof(kwaf_request_ctx_t)));
    ctx->magic = KWAF_CTX_MAGIC;
    ctx->pool = kp;
    // Bit 0 of the first byte sets ctx->lm: 0x03 gives 1, 0x02 gives 0.
    ctx->lm = data[0] & 1;

    ngx_connection_t conn;
    std::memset(&conn, 0, sizeof(conn));
    conn.log = kwaf_test_log_object();
    ngx_http_request_t r;
    std::memset(&r, 0, sizeof(r));
    r.connection = &conn;
    r.pool = pool;
    r.main = &r;
    // The engine finds its context through the module's ctx_index, so the index is pointed at slot
    // 0, which holds this run's ctx, and restored before returning.
    ngx_uint_t saved = ngx_http_waf_module.ctx_index;
    ngx_http_waf_module.ctx_index = 0;
    void *slots[1] = { ctx };
    r.ctx = slots;
    ngx_list_init(&r.headers_out.headers, pool, 4, sizeof(ngx_table_elt_t));

    // the input: "name\nvalue\n" header pairs up to an empty name, then the body
    const u_char *p = data + 1, *end = data + size;
    // Returns the bytes up to the next '\n' or the end, pointing into data without copying, and
    // steps past the newline when there is one.
    auto line = [&]() {
        const u_char *s0 = p;
        while (p < end && *p != '\n') {
            p++;
        }
        ngx_str_t t = { size_t(p - s0), const_cast<u_char *>(s0) };
        if (p < end) {
            p++;
        }
        return t;
    };
    // At most 8 headers are read and an empty name line ends them: a mode byte followed by
    // "k\nv\n\nBODY" gives the header k: v and the body "BODY".
    for (int i = 0; i < 8 && p < end; i++) {
        ngx_str_t k = line();
        if (k.len == 0) {
            break;
        }
        ngx_str_t v = line();
        auto *h = static_cast<ngx_table_elt_t *>(ngx_list_push(&r.headers_out.headers));
        std::memset(h, 0, sizeof(*h));
        h->key = k;
        h->value = v;
        // A non-zero hash marks the header as present; nginx skips entries whose hash is 0.
        h->hash = 1;
    }
    // exact size: ASan sees any read past the end
    size_t blen = size_t(end - p);
    u_char *body = kwaf_fuzz_exact_copy(p, blen);
    ctx->rprl_body = { blen, body };

    // The whitelist pass runs before the block pass and its result is not checked; only the block
    // pass must answer -1, 1 or 2.
    check_response_rules(&r, s.mcf, nullptr, KWAF_RPRL_WHITELIST);
    ngx_int_t rc = check_response_rules(&r, s.mcf, nullptr, KWAF_RPRL_BLOCK);
    if (rc != -1 && rc != 1 && rc != 2) {
        std::abort();
    }
    // rprl_hits and rprl_zones are parallel arrays: their counts must match, each hit must be 1 or
    // 2 and each zone text at most KWAF_RPRL_ZONE_MAX bytes.
    if (ctx->rprl_hits) {
        auto *h = static_cast<ngx_uint_t *>(ctx->rprl_hits->elts);
        auto *z = static_cast<ngx_str_t *>(ctx->rprl_zones->elts);
        if (ctx->rprl_hits->nelts != ctx->rprl_zones->nelts) {
            std::abort();
        }
        for (ngx_uint_t i = 0; i < ctx->rprl_hits->nelts; i++) {
            if ((h[i] != 1 && h[i] != 2) || z[i].len > KWAF_RPRL_ZONE_MAX) {
                std::abort();
            }
        }
    }

    // Body and context are heap copies freed here; the run's pool goes last, and the log is
    // cleared on every run.
    std::free(body);
    ngx_http_waf_module.ctx_index = saved;
    std::free(ctx);
    ngx_destroy_pool(pool);
    kwaf_test_log_clear();
    return 0;
}
