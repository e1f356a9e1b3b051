// The BODY step over a request made from the input: byte 0 picks the
// Content-Type family and switches (RFC modes, antivirus, exclusions), line 1
// is the Content-Type value (for multipart: its parameters), the rest is the
// body, split over two buffers. Fixed BODY rules with a whitelist and a
// learning-mode rule; exclusion entries of the three kinds. Checks that
// every text stays inside its block and NUL-terminated, that cut bodies only
// shrink, and that the event copy (files cut) never grows.
#include "kwaf_fuzz.h"

#include <cstdlib>
#include <cstring>

namespace {

const kwaf_fuzz_rule_line_t rule_set[] = {
    { "kwaf_rl", "ID:50010", "SC:$SQL:8", "P:union select", "Z:BODY", nullptr },
    { "kwaf_rl", "ID:50011", "SC:$XSS:4", "P:<script", "Z:BODY", nullptr },
    { "kwaf_rl", "ID:50012", "SC:$XSS:4", "PX:on\\w+\\s*=", "Z:BODY", nullptr },
    { "kwaf_rl", "ID:50013", "SC:$LOW:1", "P:a", "Z:BODY", nullptr },
    { "kwaf_wl", "ID:50013", "Z:BODY", nullptr, nullptr, nullptr },
    { "kwaf_lm", "ID:50011", "Z:BODY", nullptr, nullptr, nullptr },
};

const char *const families[] = {
    "application/x-www-form-urlencoded", "application/json", "multipart/form-data; ",
    "text/plain", nullptr,
};

kwaf_main_conf_t *mcf;
ngx_url_t av_addr;

void load_rules()
{
    mcf = kwaf_fuzz_load_rules(rule_set);
    mcf->request_id_var = NGX_ERROR;
    mcf->final_var = NGX_ERROR;
    mcf->final_var_block = NGX_ERROR;
    mcf->rule_block_score = 8;
    mcf->total_block_score = 8;
    mcf->zeq_score = 100;
}

void add_exclusion(ngx_pool_t *pool, kwaf_request_ctx_t *ctx, uint8_t kind, const char *text)
{
    auto *e = static_cast<kwaf_exclusion_t *>(ngx_pcalloc(pool, sizeof(kwaf_exclusion_t)));
    e->kind = kind;
    e->items = ngx_array_create(pool, 1, sizeof(kwaf_exclusion_item_t));
    auto *it = static_cast<kwaf_exclusion_item_t *>(ngx_array_push(e->items));
    ngx_memzero(it, sizeof(*it));
    it->text.len = strlen(text);
    it->text.data = (u_char *) text;
    *static_cast<kwaf_exclusion_t **>(ngx_array_push(ctx->exclusions)) = e;
}

void check_text(const ngx_str_t &t)
{
    if (t.data && t.data[t.len] != '\0') {
        abort();
    }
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
    const char *family = families[mode % 5];
    mcf->clam_addr = (mode & 0x08) ? &av_addr : nullptr;
    mcf->clam_binary_only = (mode >> 4) & 1;
    mcf->multipart_strict = (mode >> 5) & 1;

    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    kwaf_fuzz_request_t fr;
    fr.init(pool);
    kwaf_request_ctx_t *ctx = fr.ctx;
    ngx_http_request_t &r = fr.r;
    r.method = NGX_HTTP_POST;
    ctx->rfc_off = (mode >> 6) & 1;
    ctx->rfc_lm = mode >> 7;
    ctx->hit_list = ngx_array_create(pool, 2, sizeof(kwaf_match_t));
    ctx->exclusions = ngx_array_create(pool, 3, sizeof(kwaf_exclusion_t *));
    add_exclusion(pool, ctx, KWAF_EXCL_BODY_TEXT, "secret");
    add_exclusion(pool, ctx, KWAF_EXCL_MULTIPART_NAME, "pw");
    add_exclusion(pool, ctx, KWAF_EXCL_JSON_VALUE, "password");

    // line 1: the Content-Type's rest; then the body
    const u_char *p = data + 1, *end = data + size;
    const u_char *nl = static_cast<const u_char *>(memchr(p, '\n', end - p));
    const u_char *le = nl ? nl : end;
    if (family) {
        size_t flen = strlen(family), rlen = (size_t) (le - p);
        auto *h = static_cast<ngx_table_elt_t *>(ngx_list_push(&r.headers_in.headers));
        ngx_memzero(h, sizeof(*h));
        h->key = ngx_string("Content-Type");
        h->value.data = static_cast<u_char *>(ngx_pnalloc(pool, flen + rlen + 1));
        h->value.len = flen + rlen;
        memcpy(h->value.data, family, flen);
        memcpy(h->value.data + flen, p, rlen);
        r.headers_in.content_type = h;
    } else {
        ctx->ct_missing = 1;
    }
    const u_char *b = nl ? nl + 1 : end;
    size_t blen = (size_t) (end - b);

    auto *rb = static_cast<ngx_http_request_body_t *>(
        ngx_pcalloc(pool, sizeof(ngx_http_request_body_t)));
    ngx_chain_t **last = &rb->bufs;
    size_t half = blen / 2;
    for (int i = 0; i < 2; i++) {
        size_t off = i ? half : 0, n = i ? blen - half : half;
        // exact-size buffers: a read past them is caught
        ngx_buf_t *buf = static_cast<ngx_buf_t *>(ngx_pcalloc(pool, sizeof(ngx_buf_t)));
        auto *m = static_cast<u_char *>(malloc(n ? n : 1));
        memcpy(m, b + off, n);
        buf->pos = buf->start = m;
        buf->last = buf->end = m + n;
        buf->memory = 1;
        ngx_chain_t *cl = ngx_alloc_chain_link(pool);
        cl->buf = buf;
        cl->next = nullptr;
        *last = cl;
        last = &cl->next;
    }
    r.request_body = rb;
    r.headers_in.content_length_n = (off_t) blen;

    extract_api_body(mcf, ctx, &r);
    check_text(ctx->event_body);
    if (ctx->event_body.len > blen && !ctx->body_removed) {
        abort();
    }
    body_parse(mcf, ctx, &r);
    check_text(ctx->body);
    check_text(ctx->zeq_body);
    if (family && strncmp(family, "multipart", 9) == 0 && ctx->body.len > blen) {
        abort();
    }
    if (ctx->cut_list != nullptr) {
        abort();        // cut and destroyed by the step
    }

    for (ngx_chain_t *cl = rb->bufs; cl; cl = cl->next) {
        free(cl->buf->start);
    }
    ngx_destroy_pool(pool);
    return 0;
}
