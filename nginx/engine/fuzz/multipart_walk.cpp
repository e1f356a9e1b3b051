// The multipart walk over a body made from the input: byte 0 holds switches
// (RFC checks off, antivirus; the other bits reorder the parameters), line 1
// is the Content-Type's parameters after "multipart/form-data; ", the rest is
// the body. Checks what the walk promises the applications behind it: a body
// it reads without a violation has no file content (never matched) in which
// a lenient reader finds a delimiter line; the cutter, walking the same body,
// ends the same way and cuts exactly the parser's file contents; and the
// same parameters in another order, with other blanks around the ';', read
// the body the same way.
#include "kwaf_fuzz.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

const kwaf_fuzz_rule_line_t rule_set[] = {
    { "kwaf_rl", "ID:50010", "SC:$SQL:8", "P:union select", "Z:BODY", nullptr },
    { "kwaf_rl", "ID:50011", "SC:$XSS:4", "P:<script", "Z:BODY", nullptr },
    { "kwaf_wl", "ID:50011", "Z:BODY", nullptr, nullptr, nullptr },
};

kwaf_main_conf_t *mcf;
ngx_url_t av_addr;

struct Walked {
    ngx_pool_t *pool;
    kwaf_fuzz_request_t fr;

    Walked(const std::string &ct, bool rfc_off)
    {
        pool = ngx_create_pool(4096, kwaf_test_log_object());
        fr.init(pool);
        fr.r.method = NGX_HTTP_POST;
        fr.ctx->rfc_off = rfc_off;
        auto *h = static_cast<ngx_table_elt_t *>(ngx_list_push(&fr.r.headers_in.headers));
        ngx_memzero(h, sizeof(*h));
        h->hash = 1;
        h->key = ngx_string("Content-Type");
        h->value.len = ct.size();
        h->value.data = static_cast<u_char *>(ngx_pnalloc(pool, ct.size() + 1));
        memcpy(h->value.data, ct.data(), ct.size());
        fr.r.headers_in.content_type = h;
    }

    ~Walked() { ngx_destroy_pool(pool); }

    // the body in an exact-size block: a read past it is caught
    ngx_str_t text(const uint8_t *b, size_t n)
    {
        u_char err = 0;
        auto *d = static_cast<u_char *>(kwaf_pcalloc(n + 1, &err, &fr.ctx->pool));
        memcpy(d, b, n);
        return { n, d };
    }
};

// a "--boundary" + blanks + a line break, after a line break: a delimiter
// line to readers that take any line break
bool lenient_delimiter_in(const ngx_str_t &region, const std::string &delim)
{
    const u_char *p = region.data, *end = p + region.len;
    for (const u_char *s = p; s + delim.size() <= end; s++) {
        if (memcmp(s, delim.data(), delim.size()) != 0) {
            continue;
        }
        // the region starts right after a line break
        if (s > p && s[-1] != '\r' && s[-1] != '\n') {
            continue;
        }
        const u_char *q = s + delim.size();
        while (q < end && (*q == ' ' || *q == '\t' || *q == '\f' || *q == '\v')) {
            q++;
        }
        if (q < end && (*q == '\r' || *q == '\n')) {
            return true;
        }
    }
    return false;
}

// the parameters, split at each ';' outside a quoted string
std::vector<std::string> split_params(const std::string &line)
{
    std::vector<std::string> out(1);
    bool quoted = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == ';' && !quoted) {
            out.emplace_back();
            continue;
        }
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && quoted && i + 1 < line.size()) {
            out.back() += c;
            c = line[++i];
        }
        out.back() += c;
    }
    return out;
}

// The parameters rotated (and reversed) as bits 2 to 5 of the switches say,
// joined with other blanks: NULL where order can change the reading (RFC 2231
// sections are joined in order; a quoted value that ends in a backslash is
// read alike only when last).
bool reorder(const std::string &line, uint8_t sw, std::string *out)
{
    if (line.find_first_of("*\\") != std::string::npos) {
        return false;
    }
    std::vector<std::string> ps = split_params(line);
    size_t n = ps.size(), k = (sw >> 2 & 7) % n;
    std::string seps[] = { " ;", ";\t", " \t; ", ";" };
    out->clear();
    for (size_t i = 0; i < n; i++) {
        size_t j = (sw & 32) ? n - 1 - (i + k) % n : (i + k) % n;
        // a parameter's own blanks stay (the last one's end the header)
        std::string p = ps[j];
        size_t a = p.find_first_not_of(" \t");
        size_t e = p.find_last_not_of(" \t");
        p = a == std::string::npos ? "" : p.substr(a, e - a + 1);
        *out += (i ? seps[(sw >> 6 & 3)] : std::string()) + p;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    if (mcf == nullptr) {
        mcf = kwaf_fuzz_load_rules(rule_set);
        mcf->request_id_var = NGX_ERROR;
        mcf->zeq_score = 100;
    }
    if (size == 0) {
        return 0;
    }
    bool rfc_off = data[0] & 1;
    mcf->clam_addr = (data[0] & 2) ? &av_addr : nullptr;
    const uint8_t *p = data + 1, *end = data + size;
    auto *nl = static_cast<const uint8_t *>(memchr(p, '\n', (size_t) (end - p)));
    std::string line(p, nl ? nl : end);
    std::string ct = "multipart/form-data; " + line;
    const uint8_t *b = nl ? nl + 1 : end;
    size_t blen = (size_t) (end - b);

    Walked parsed(ct, rfc_off);
    kwaf_request_ctx_t *ctx = parsed.fr.ctx;
    ngx_str_t body = parsed.text(b, blen);
    ngx_array_t *wl = ngx_array_create(parsed.pool, 2, sizeof(kwaf_match_t));
    ngx_array_t *rl = ngx_array_create(parsed.pool, 2, sizeof(kwaf_match_t));
    ngx_array_t *lm = ngx_array_create(parsed.pool, 2, sizeof(kwaf_match_t));
    ngx_int_t rc = get_multipart_data_m(&body, mcf, wl, rl, lm, KWAF_ZONE_BODY, &parsed.fr.r,
                                        &ctx->request_id);

    ngx_str_t delim = ngx_null_string;
    get_boundary_m(&delim, &parsed.fr.r, &ctx->request_id, mcf);
    std::string d(reinterpret_cast<char *>(delim.data), delim.len);
    std::string left(reinterpret_cast<const char *>(b), blen);
    if (ctx->cut_list) {
        auto *reg = static_cast<ngx_str_t *>(ctx->cut_list->elts);
        // from the last region to the first, as the cut does
        for (ngx_uint_t i = ctx->cut_list->nelts; i-- > 0;) {
            if (reg[i].data < body.data || reg[i].data + reg[i].len > body.data + body.len) {
                abort();
            }
            if (rc == 0 && !ctx->rfc_violation && d.size() > 2
                && lenient_delimiter_in(reg[i], d))
            {
                abort();
            }
            left.erase((size_t) (reg[i].data - body.data), reg[i].len);
        }
    }

    // the cutter: same ending, the same contents cut (no exclusions here)
    Walked cut(ct, rfc_off);
    ngx_str_t copy = cut.text(b, blen);
    ngx_int_t crc = remove_binary_from_multipart_data(&copy, mcf, &cut.fr.r,
                                                      &cut.fr.ctx->request_id, 0);
    if (crc != rc || cut.fr.ctx->rfc_violation != ctx->rfc_violation) {
        abort();
    }
    if (copy.data[copy.len] != '\0'
        || std::string(reinterpret_cast<char *>(copy.data), copy.len) != left)
    {
        abort();
    }

    // the parameters in another order: the same walk
    std::string other;
    if (!reorder(line, data[0], &other)) {
        return 0;
    }
    Walked again("multipart/form-data" + std::string((data[0] & 64) ? " ; " : ";") + other,
                 rfc_off);
    kwaf_request_ctx_t *actx = again.fr.ctx;
    ngx_str_t body2 = again.text(b, blen);
    ngx_array_t *rl2 = ngx_array_create(again.pool, 2, sizeof(kwaf_match_t));
    ngx_array_t *wl2 = ngx_array_create(again.pool, 2, sizeof(kwaf_match_t));
    ngx_array_t *lm2 = ngx_array_create(again.pool, 2, sizeof(kwaf_match_t));
    ngx_int_t arc = get_multipart_data_m(&body2, mcf, wl2, rl2, lm2, KWAF_ZONE_BODY,
                                         &again.fr.r, &actx->request_id);
    ngx_uint_t cuts = ctx->cut_list ? ctx->cut_list->nelts : 0;
    ngx_uint_t acuts = actx->cut_list ? actx->cut_list->nelts : 0;
    if (arc != rc || actx->rfc_violation != ctx->rfc_violation || actx->state != ctx->state
        || rl2->nelts != rl->nelts || acuts != cuts || actx->file_parts != ctx->file_parts)
    {
        abort();
    }
    for (ngx_uint_t i = 0; i < cuts; i++) {
        auto *r1 = static_cast<ngx_str_t *>(ctx->cut_list->elts) + i;
        auto *r2 = static_cast<ngx_str_t *>(actx->cut_list->elts) + i;
        if (r1->len != r2->len || r1->data - body.data != r2->data - body2.data) {
            abort();
        }
    }
    return 0;
}
