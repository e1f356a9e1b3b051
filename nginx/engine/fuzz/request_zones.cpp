// Runs the URL, ARGS and HEADERS inspection with scoring and the rule lines
// over a request made from the input: line 1 the URI, line 2 the query
// string, every further line one header "name:value". A fixed rule set with
// whitelists, learning-mode rules, a regex and several score tags; the first
// input byte picks thresholds and modes. A URI that begins with "/g" makes
// the request a gRPC call, whose "-bin" headers are base64.
#include "kwaf_fuzz.h"

#include <cstdlib>
#include <cstring>

namespace {

const kwaf_fuzz_rule_line_t rule_set[] = {
    { "kwaf_rl", "ID:50000", "SC:$SQL:8", "P:union select", "Z:URL|ARGS|HEADERS", nullptr },
    { "kwaf_rl", "ID:50001", "SC:$XSS:4", "P:<script", "Z:URL|ARGS|HEADERS", nullptr },
    { "kwaf_rl", "ID:50002", "SC:$XSS:4", "PX:on\\w+\\s*=", "Z:ARGS|HEADERS", nullptr },
    { "kwaf_rl", "ID:50003", "SC:$TRAV:2", "P:../", "Z:URL|ARGS", nullptr },
    { "kwaf_rl", "ID:50004", "SC:$LOW:1", "P:a", "Z:URL|ARGS|HEADERS", nullptr },
    { "kwaf_rl", "ID:50005", "SC:$SQL:4", "P:'", "Z:$HEADERS_VAR:Cookie|ARGS", nullptr },
    { "kwaf_wl", "ID:50004", "Z:$HEADERS_VAR:X-Safe", nullptr, nullptr, nullptr },
    { "kwaf_wl", "ID:50003", "Z:URL", nullptr, nullptr, nullptr },
    { "kwaf_lm", "ID:50001", "Z:ARGS", nullptr, nullptr, nullptr },
};

kwaf_main_conf_t *mcf;

void load_rules()
{
    mcf = kwaf_fuzz_load_rules(rule_set);
    mcf->request_id_var = NGX_ERROR;
    mcf->final_var = NGX_ERROR;
    mcf->final_var_block = NGX_ERROR;
}

// [p, end) up to the next '\n'; p moves behind it
ngx_str_t next_line(const u_char *&p, const u_char *end)
{
    const u_char *nl = static_cast<const u_char *>(memchr(p, '\n', end - p));
    const u_char *le = nl ? nl : end;
    ngx_str_t s = { (size_t) (le - p), const_cast<u_char *>(p) };
    p = nl ? nl + 1 : end;
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    if (mcf == nullptr) {
        load_rules();
    }
    if (size == 0) {
        return 0;
    }
    uint8_t mode = data[0];
    mcf->total_block_score = 2 + (mode & 7);
    mcf->rule_block_score = 4 + ((mode >> 3) & 7);
    mcf->zeq_score = 3;
    mcf->log_all_rules = (mode >> 6) & 1;
    mcf->lm_all = 0;

    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    kwaf_fuzz_request_t fr;
    fr.init(pool);
    kwaf_request_ctx_t *ctx = fr.ctx;
    ngx_http_request_t &r = fr.r;
    ctx->lm = mode >> 7;

    // the input is copied so the engine may clean texts in place
    auto *copy = static_cast<u_char *>(ngx_pnalloc(pool, size));
    memcpy(copy, data, size);
    const u_char *p = copy + 1, *end = copy + size;
    ngx_str_t uri = next_line(p, end);
    ngx_str_t args = next_line(p, end);
    if (uri.len >= 2 && uri.data[0] == '/' && uri.data[1] == 'g') {
        ctx->request_type = KWAF_REQ_GRPC;
    }
    while (p < end) {
        ngx_str_t line = next_line(p, end);
        u_char *colon = static_cast<u_char *>(memchr(line.data, ':', line.len));
        auto *h = static_cast<ngx_table_elt_t *>(ngx_list_push(&r.headers_in.headers));
        ngx_memzero(h, sizeof(*h));
        h->hash = 1;
        h->key.data = line.data;
        h->key.len = colon ? (size_t) (colon - line.data) : line.len;
        h->value.data = colon ? colon + 1 : line.data + line.len;
        h->value.len = colon ? line.len - h->key.len - 1 : 0;
    }

    static const char *const tags[4] = { "f1", "f2", "f3", "f4" };
    kwaf_create_hit_arrays(mcf, ctx, &r, tags, false);
    kwaf_decode_passes(&uri, &ctx->url_decoded, &ctx->pool, false);
    ctx->uri_copy = ctx->url_decoded;
    kwaf_decode_passes(&args, &ctx->args_decoded, &ctx->pool, false);
    ctx->args_copy = ctx->args_decoded;

    url_parse(mcf, ctx, &r);
    kwaf_create_hit_arrays(mcf, ctx, &r, tags, false);
    args_parse(mcf, ctx, &r);
    kwaf_create_hit_arrays(mcf, ctx, &r, tags, false);
    headers_parse(mcf, ctx, &r);

    if (ctx->score_headers_n > KWAF_SCORE_HEADERS_MAX
        || ctx->scored_hit_count > KWAF_SCORED_HITS_MAX
        || (ctx->state != 0 && ctx->state != 1 && ctx->state != 2)
        || (ctx->lm && ctx->state != 0))
    {
        abort();
    }
    ngx_str_t id = ngx_string("fuzz");
    for (int64_t threshold : { mcf->total_block_score, mcf->rule_block_score }) {
        prnt_log(&ctx->score_url, &id, KWAF_ZI_URL, &r, mcf, ctx, threshold, 0);
        prnt_log(&ctx->score_args, &id, KWAF_ZI_ARGS, &r, mcf, ctx, threshold, 1);
        for (uint64_t i = 0; i < ctx->score_headers_n; i++) {
            prnt_log(ctx->score_headers[i], &id, KWAF_ZI_HEADERS, &r, mcf, ctx, threshold, 0);
        }
    }
    kwaf_test_log_clear();
    ngx_destroy_pool(pool);
    return 0;
}
