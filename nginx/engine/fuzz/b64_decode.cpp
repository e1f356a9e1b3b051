// Arbitrary bytes through the base64 test and the base64/UTF-16 zone
// operations. The base64 test only ever accepts canonical text of valid
// UTF-8 (its re-encoding starts with the input); no operation changes its
// input, and decoded hits never set a verdict. The first byte picks the
// operation, the Content-Type and the switches. The same bytes as a gRPC
// binary metadata value are read as its plain definition reads them.
#include "kwaf_fuzz.h"
#include "kwaf_b64.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

const kwaf_fuzz_rule_line_t rule_set[] = {
    { "kwaf_rl", "ID:50000", "SC:$SQL:8", "P:union select", "Z:URL|ARGS|HEADERS|BODY", nullptr },
    { "kwaf_rl", "ID:50001", "SC:$XSS:4", "P:<script", "Z:URL|ARGS|HEADERS|BODY", nullptr },
    { "kwaf_rl", "ID:50002", "SC:$XSS:4", "PX:on\\w+\\s*=", "Z:ARGS|HEADERS|BODY", nullptr },
    { "kwaf_rl", "ID:50004", "SC:$LOW:1", "P:a", "Z:URL|ARGS|HEADERS|BODY", nullptr },
    { "kwaf_wl", "ID:50004", "Z:$HEADERS_VAR:X-Safe", nullptr, nullptr, nullptr },
    { "kwaf_lm", "ID:50001", "Z:ARGS|BODY", nullptr, nullptr, nullptr },
};

kwaf_main_conf_t *mcf;

void load_rules()
{
    mcf = kwaf_fuzz_load_rules(rule_set);
    mcf->rule_block_score = 8;
    mcf->total_block_score = 8;
}

typedef ngx_int_t (*op_pt)(kwaf_main_conf_t *, ngx_http_request_t *, kwaf_request_ctx_t *,
    ngx_str_t *);

const op_pt value_ops[] = {
    kwaf_base64_decode_url, kwaf_base64_decode_args, kwaf_base64_decode_cookie,
    kwaf_base64_decode_body, kwaf_utf16_decode_url, kwaf_utf16_decode_args,
    kwaf_utf16_decode_cookie, kwaf_utf16_decode_body,
};

const char *const content_types[] = {
    nullptr, "application/json", "application/x-www-form-urlencoded", "text/plain",
};

void check_base64(ngx_http_request_t *r, kwaf_request_ctx_t *ctx, const u_char *data,
    size_t size)
{
    u_char err = 0;
    auto *block = static_cast<u_char *>(kwaf_palloc(size + 1, &err, &ctx->pool));
    memcpy(block, data, size);
    ngx_str_t v = { size, block };
    if (kwaf_base64_decode(r, &v) != 1) {
        if (v.data != block || v.len != size || memcmp(block, data, size) != 0) {
            abort();    // a refused value is left untouched
        }
        kwaf_pfree(block, &err, ctx->pool);
        return;
    }
    if (v.len > size || !kwaf_utf8_valid_string(v.len, v.data)) {
        abort();
    }
    size_t n = ngx_base64_encoded_length(v.len);
    auto *enc = static_cast<u_char *>(malloc(n + 1));
    ngx_str_t e = { 0, enc };
    ngx_encode_base64(&e, &v);
    if (size > e.len || memcmp(enc, data, size) != 0) {
        abort();        // only canonical text, padding optional
    }
    free(enc);
    kwaf_pfree(v.data, &err, ctx->pool);
}

// Pieces between ',', each without its '=' at the end, decoded by nginx
// once the bits its last digit does not fill are cleared; false when a
// piece is not base64.
bool bin_reference(const uint8_t *data, size_t size, std::string *out)
{
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string in((const char *) data, size);
    size_t start = 0;
    for (;;) {
        size_t comma = in.find(',', start);
        std::string piece = in.substr(start, comma == std::string::npos ? comma : comma - start);
        while (!piece.empty() && piece.back() == '=') {
            piece.pop_back();
        }
        if (piece.size() % 4 == 1 || piece.find_first_not_of(b64, 0, 64) != std::string::npos) {
            return false;
        }
        if (piece.size() % 4) {
            int kept = piece.size() % 4 == 2 ? 0x30 : 0x3C;
            piece.back() = b64[(std::strchr(b64, piece.back()) - b64) & kept];
        }
        std::string bytes(piece.size(), '\0');
        ngx_str_t src = { piece.size(), (u_char *) &piece[0] };
        ngx_str_t dst = { 0, (u_char *) &bytes[0] };
        if (ngx_decode_base64(&dst, &src) != NGX_OK) {
            abort();
        }
        *out += bytes.substr(0, dst.len);
        if (comma == std::string::npos) {
            return true;
        }
        *out += ',';
        start = comma + 1;
    }
}

void check_bin_metadata(const uint8_t *data, size_t size)
{
    u_char *in = kwaf_fuzz_exact_copy(data, size);
    u_char *out = kwaf_fuzz_exact_copy(data, size);
    ssize_t n = kwaf_bin_metadata_decode(in, size, out);
    std::string want;
    bool ok = bin_reference(data, size, &want);
    if (n != (ok ? (ssize_t) want.size() : -1)
        || kwaf_bin_metadata_decode(in, size, nullptr) != n
        || (ok && std::string((char *) out, (size_t) n) != want))
    {
        abort();
    }
    free(in);
    free(out);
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
    mcf->zeq_score = 1 + (mode & 3);
    data++;
    size--;

    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    kwaf_fuzz_request_t fr;
    fr.init(pool, mcf);
    kwaf_request_ctx_t *ctx = fr.ctx;
    ngx_http_request_t &r = fr.r;
    if (const char *ct = content_types[(mode >> 2) & 3]) {
        auto *h = static_cast<ngx_table_elt_t *>(ngx_pcalloc(pool, sizeof(ngx_table_elt_t)));
        h->value.data = (u_char *) ct;
        h->value.len = strlen(ct);
        r.headers_in.content_type = h;
    }
    static const char *const tags[4] = { "f1", "f2", "f3", "f4" };
    kwaf_create_hit_arrays(mcf, ctx, &r, tags, false);

    check_base64(&r, ctx, data, size);
    check_bin_metadata(data, size);

    // the operations read a value they must leave as it is
    auto *copy = static_cast<u_char *>(ngx_pnalloc(pool, size + 1));
    memcpy(copy, data, size);
    ngx_str_t value = { size, copy };
    unsigned which = (mode >> 4) % 10;
    if (which < 8) {
        value_ops[which](mcf, &r, ctx, &value);
    } else {
        ngx_str_t name = ngx_string("X-Data");
        (which == 8 ? kwaf_base64_decode_other_headers
                    : kwaf_utf16_decode_other_headers)(mcf, &r, ctx, &name, &value);
    }
    if (value.data != copy || value.len != size || memcmp(copy, data, size) != 0
        || ctx->state != 0)
    {
        abort();
    }
    kwaf_test_log_clear();
    ngx_destroy_pool(pool);
    return 0;
}
