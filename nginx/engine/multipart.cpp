// multipart/form-data: the walk that inspects a body part by part, and the
// lighter walk that only cuts file contents (and excluded fields) out of a
// copy. Both read client bytes: every step is bounded by the body and the
// walk is linear (line-break and delimiter searches remember how far they
// looked, the delimiter search is KMP).
#include "kwaf_engine.h"
#include "rules_util.h"

#include <string_view>

using kwaf_rules::lower;
using kwaf_rules::eq_nocase;

namespace {

using namespace std::string_view_literals;

void alloc_failed(kwaf_main_conf_t *mcf, ngx_http_request_t *r, size_t size, const char *site)
{
    kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR, r->connection->log, size, site);
}

bool has(const u_char *p, const u_char *end, std::string_view w)
{
    return p && (size_t) (end - p) >= w.size()
           && eq_nocase(p, (const u_char *) w.data(), w.size());
}

constexpr std::string_view ESC_LF = "\\x0a"sv;
constexpr std::string_view ESC_CR = "\\x0d"sv;

// first case-insensitive "\x0A" in [p, end)
u_char *find_esc_lf(u_char *p, u_char *end)
{
    while (p && end - p >= 4) {
        auto *bs = static_cast<u_char *>(memchr(p, '\\', (size_t) (end - p - 3)));
        if (bs == nullptr) {
            return nullptr;
        }
        if (has(bs, end, ESC_LF)) {
            return bs;
        }
        p = bs + 1;
    }
    return nullptr;
}

// start of the break that ends at lf / at the escape text esc
u_char *break_start_lf(u_char *p, u_char *lf)
{
    return (lf > p && lf[-1] == '\r') ? lf - 1 : lf;
}

u_char *break_start_esc(u_char *p, u_char *esc)
{
    if (esc - p >= 4 && has(esc - 4, esc, ESC_CR)) {
        esc -= 4;
        if (esc > p && esc[-1] == '\r') {
            esc--;
        }
    }
    return esc;
}

enum class Violation { content_type, missed_boundary };

enum Step { GO_ON, END_OK, END_FAIL };

struct Walk {
    kwaf_main_conf_t *mcf;
    kwaf_request_ctx_t *ctx;
    ngx_http_request_t *r;
    ngx_str_t *rid;
    bool cutter;
    ngx_uint_t mode;              // cutter: 1 = also excluded fields

    ngx_array_t *wl = nullptr, *rl = nullptr, *lm = nullptr;
    ngx_array_t *regions = nullptr;

    u_char *b = nullptr, *end = nullptr;
    ngx_str_t delim = ngx_null_string;
    u_char *dl = nullptr;         // delimiter lower-cased
    size_t *fail = nullptr;       // its KMP table

    // how far the line-break searches looked
    u_char *lf_from = nullptr, *lf_at = nullptr;    // first LF at or after lf_from
    u_char *esc_from = nullptr, *esc_at = nullptr;

    // walk state
    bool between = false, in_hdr = false, file = false, reached = false;
    ngx_str_t name = ngx_null_string;
    u_char *hdr_start = nullptr;
    u_char *le = nullptr;
    bool unset = false, av = false;

    u_char *next_lf(u_char *p)
    {
        if (lf_from && p >= lf_from && (lf_at == nullptr || p <= lf_at)) {
            return lf_at;
        }
        lf_from = p;
        lf_at = static_cast<u_char *>(memchr(p, '\n', (size_t) (end - p)));
        return lf_at;
    }

    u_char *next_esc(u_char *p)
    {
        if (esc_from && p >= esc_from && (esc_at == nullptr || p <= esc_at)) {
            return esc_at;
        }
        esc_from = p;
        esc_at = find_esc_lf(p, end);
        return esc_at;
    }

    // the line break at p (see skip_ps_vk)
    size_t brk_at(u_char *p)
    {
        return skip_ps_vk(p, end);
    }

    // the start of the next line break (see get_next_ps_vk)
    u_char *next_break(u_char *p)
    {
        if (p >= end) {
            return nullptr;
        }
        if (u_char *lf = next_lf(p)) {
            return break_start_lf(p, lf);
        }
        u_char *esc = next_esc(p);
        return esc ? break_start_esc(p, esc) : nullptr;
    }

    bool prepare_delim()
    {
        size_t m = delim.len;
        dl = static_cast<u_char *>(ngx_pnalloc(r->pool, m));
        fail = static_cast<size_t *>(ngx_palloc(r->pool, m * sizeof(size_t)));
        if (dl == nullptr || fail == nullptr) {
            alloc_failed(mcf, r, m * (1 + sizeof(size_t)), cutter ? "rp227" : "rp328");
            return false;
        }
        for (size_t i = 0; i < m; i++) {
            dl[i] = lower(delim.data[i]);
        }
        fail[0] = 0;
        for (size_t i = 1, k = 0; i < m; i++) {
            while (k > 0 && dl[i] != dl[k]) {
                k = fail[k - 1];
            }
            if (dl[i] == dl[k]) {
                k++;
            }
            fail[i] = k;
        }
        return true;
    }

    // first case-insensitive delimiter in [p, end)
    u_char *find_delim(u_char *p)
    {
        size_t m = delim.len, q = 0;
        for (u_char *s = p; s < end; s++) {
            u_char c = lower(*s);
            while (q > 0 && dl[q] != c) {
                q = fail[q - 1];
            }
            if (dl[q] == c && ++q == m) {
                return s + 1 - m;
            }
        }
        return nullptr;
    }

    bool starts_with_delim(u_char *p)
    {
        return (size_t) (end - p) >= delim.len && ngx_memcmp(p, delim.data, delim.len) == 0;
    }

    // An RFC violation: END_FAIL, or GO_ON where rfc_off lets the walk go on.
    Step violation(Violation v, bool early)
    {
        ctx->rfc_violation = 1;
        if (ctx->rfc_off) {
            return early ? END_FAIL : GO_ON;
        }
        bool lm = ctx->lm || ctx->rfc_lm;
        kwaf_log_error("info", "parsing", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: an error occurred while processing request %V "
                       "%s(RFC violation for multipart/form-data)", rid, lm ? "(LM) " : "");
        ctx->lm_state = KWAF_STATE_BODY_ERROR;
        if (!lm) {
            ctx->state = KWAF_STATE_BODY_ERROR;
        }
        std::string_view text = v == Violation::content_type
            ? "RFC violation for multipart/form-data: incorrect Content-Type header"sv
            : "RFC violation for multipart/form-data: missed boundary"sv;
        u_char err = 0;
        auto *d = static_cast<u_char *>(kwaf_pcalloc(text.size() + 1, &err, &ctx->pool));
        if (d == nullptr) {
            const char *site = cutter ? (v == Violation::content_type ? "rp226" : "rp228")
                                      : (v == Violation::content_type ? "rp191" : "rp192");
            alloc_failed(mcf, r, text.size() + 1, site);
        } else {
            ngx_memcpy(d, text.data(), text.size());
            ctx->reason = { text.size(), d };
        }
        return END_FAIL;
    }

    bool push_region(u_char *p, size_t len, const char *site)
    {
        auto *slot = static_cast<ngx_str_t *>(ngx_array_push(regions));
        if (slot == nullptr) {
            alloc_failed(mcf, r, sizeof(ngx_str_t), site);
            return false;
        }
        *slot = { len, p };
        return true;
    }

    bool store_av_part(u_char *p, size_t len)
    {
        auto *copy = static_cast<u_char *>(ngx_pnalloc(r->pool, len + 1));
        if (copy == nullptr) {
            alloc_failed(mcf, r, len + 1, "rp189");
            return false;
        }
        ngx_memcpy(copy, p, len);
        copy[len] = '\0';
        auto *slot = static_cast<ngx_str_t *>(ngx_array_push(ctx->av_parts));
        if (slot == nullptr) {
            alloc_failed(mcf, r, sizeof(ngx_str_t), "rp92");
            return false;
        }
        *slot = { len, copy };
        return true;
    }

    // I: one text inspected as the BODY zone, under a name or none
    bool inspect(u_char *p, size_t len, ngx_str_t *under, bool passes, const char *site)
    {
        u_char err = 0;
        auto *d = static_cast<u_char *>(kwaf_pcalloc(len + 1, &err, &ctx->pool));
        if (d == nullptr) {
            alloc_failed(mcf, r, len + 1, site);
            kwaf_log_request(mcf, r);
            return false;
        }
        if (len) {
            ngx_memcpy(d, p, len);
        }
        ngx_str_t text = { len, d };
        body_decode(ctx, r, &text);
        if (!unset && get_rule_entries(&text, mcf->rl_rules[KWAF_ZI_BODY], rl, KWAF_ZONE_BODY,
                                       r, mcf, under) > 0)
        {
            if (mcf->lm_rules[KWAF_ZI_BODY]) {
                get_rule_entries(&text, mcf->lm_rules[KWAF_ZI_BODY], lm, KWAF_ZONE_BODY, r, mcf,
                                 under);
            }
            if (rl->nelts && mcf->wl_rules[KWAF_ZI_BODY]) {
                get_rule_entries(&text, mcf->wl_rules[KWAF_ZI_BODY], wl, KWAF_ZONE_BODY, r, mcf,
                                 under);
            }
        }
        if (!passes || text.len == 0) {
            return true;
        }
        if (mcf->b64_on == 1 && ctx->state == 0 && !reached && !ctx->zeq_send
            && !(ctx->b64_off & KWAF_ZONE_BODY))
        {
            if (kwaf_base64_decode_body(mcf, r, ctx, &text) == 0) {
                reached = true;
                return true;
            }
        }
        if (ctx->state == 0 && !reached && !ctx->zeq_send && ctx->b64_hits_found == 0) {
            if (kwaf_utf16_decode_body(mcf, r, ctx, &text) == 0) {
                reached = true;
            }
        }
        return true;
    }

    // P: a header parameter at tok, on the line ending at le
    void param(u_char *tok)
    {
        u_char *t_end;
        auto semi_or_le = [&](u_char *from) {
            auto *s = static_cast<u_char *>(memchr(from, ';', (size_t) (le - from)));
            return s ? s : le;
        };
        if (tok >= le) {
            t_end = le;
        } else if (has(tok, le, "Content-Disposition: form-data;"sv)) {
            t_end = tok + KWAF_MP_CD_LEN;
        } else if (has(tok, le, "name="sv)) {
            u_char *ns = tok + 5;
            auto *ne = static_cast<u_char *>(memchr(ns, ';', (size_t) (le - ns)));
            if (ne == nullptr) {
                ne = static_cast<u_char *>(memchr(ns, '\r', (size_t) (le - ns)));
            }
            if (ne == nullptr) {
                ne = le;
            }
            name = { (size_t) (ne - ns), ns };
            if (name.len && name.data[0] == '"') {
                // quotes dropped; a lone quote leaves an empty name
                name.data++;
                name.len = name.len >= 2 ? name.len - 2 : 0;
            }
            t_end = ne;
        } else if (has(tok, le, "filename="sv)) {
            t_end = semi_or_le(tok);
            file = true;
        } else {
            t_end = semi_or_le(tok);
        }
        pos = t_end;
        between = t_end != le;
        in_hdr = true;
    }

    // D: the delimiter searched from tok
    Step delimiter(u_char *tok)
    {
        u_char *d = find_delim(tok);
        if (d == nullptr) {
            if (violation(Violation::missed_boundary, false) == END_FAIL) {
                return END_FAIL;
            }
            d = end;    // rfc_off: the body ends here
        }
        if (!cutter && d > tok) {
            if (ctx->body_skip) {
                ctx->parts_inspected = 1;
            } else if (!inspect(tok, (size_t) (d - tok), nullptr, !file, "rp30")) {
                return END_FAIL;
            }
        }
        if (d == end) {
            return END_OK;
        }
        u_char *de = d + delim.len;
        if (has(de, end, "--"sv)) {
            return END_OK;
        }
        hdr_start = end - de >= 2 ? de + 2 : end;
        // a new part: what the last header area said does not carry over
        // (a part without an empty line must not turn the next field into
        // an uninspected file)
        ngx_str_null(&name);
        file = false;
        in_hdr = true;
        between = false;
        pos = de;
        return GO_ON;
    }

    // V: the value after the empty line at line
    Step value(u_char *line)
    {
        size_t brk = brk_at(line);
        u_char *vs = line + brk;
        u_char *d = find_delim(vs);
        u_char *ve;
        if (d == nullptr) {
            if (violation(Violation::missed_boundary, false) == END_FAIL) {
                return END_FAIL;
            }
            ve = end;
        } else if (d == vs) {
            ve = vs;
        } else {
            ve = (size_t) (d - vs) > brk ? d - brk : vs;
        }
        size_t vlen = (size_t) (ve - vs);
        bool has_hdr = hdr_start && line > hdr_start;

        if (!cutter && has_hdr) {
            ngx_str_t area = { (size_t) (line - hdr_start), hdr_start };
            if (add_arr_str(mcf, ctx, r, &area) != 0) {
                return END_FAIL;
            }
        }

        if (file) {
            if (!push_region(vs, vlen, cutter ? "rp231" : "rp90")) {
                return END_FAIL;
            }
            if (!cutter) {
                ctx->file_parts++;
                ctx->clam_parts_left++;
                ctx->icap_parts_left++;
                if (has_hdr && !ctx->body_skip && vs - 1 > hdr_start) {
                    if (!inspect(hdr_start, (size_t) (vs - 1 - hdr_start), nullptr, false,
                                 "rp31"))
                    {
                        return END_FAIL;
                    }
                }
                if (has_hdr) {
                    ctx->parts_inspected = 1;
                }
                if (av && !store_av_part(vs, vlen)) {
                    return END_FAIL;
                }
            }
        } else if (vlen) {
            if (cutter) {
                if (mode == 1 && multipart_exclude_match(ctx, &name)
                    && !push_region(vs, vlen, "rp336"))
                {
                    return END_FAIL;
                }
            } else {
                if (av && !(mcf->clam_binary_only && mcf->icap_binary_only)) {
                    ctx->clam_parts_left++;
                    ctx->icap_parts_left++;
                    if (!store_av_part(vs, vlen)) {
                        return END_FAIL;
                    }
                }
                if (ctx->body_skip) {
                    // nothing inspected
                } else if (multipart_exclude_match(ctx, &name)) {
                    if (!push_region(vs, vlen, "rp91")) {
                        return END_FAIL;
                    }
                } else if (!inspect(vs, vlen, &name, true, "rp32")) {
                    return END_FAIL;
                }
                ctx->parts_inspected = 1;
            }
        }

        ngx_str_null(&name);
        file = false;
        in_hdr = false;
        between = true;
        hdr_start = nullptr;
        pos = ve;
        return d == nullptr ? END_OK : GO_ON;
    }

    u_char *pos = nullptr;

    Step run()
    {
        pos = b;
        le = end;
        u_char *last = nullptr;
        int idle = 0;
        while (pos && pos < end) {
            // every turn moves on, or ends a token so the next one does
            if (pos == last && ++idle > 2) {
                return END_OK;
            }
            if (pos != last) {
                idle = 0;
            }
            last = pos;

            u_char *tok;
            bool as_param;
            if (between) {
                tok = skip_delim(pos, end);
                as_param = in_hdr;
            } else {
                size_t brk = brk_at(pos);
                if (brk == 0) {
                    tok = skip_delim(pos, end);
                    le = end;
                    as_param = in_hdr;
                } else {
                    u_char *line = pos + brk;
                    u_char *nb = next_break(line);
                    le = nb ? nb : end;
                    if (line == le) {
                        Step s = value(line);
                        if (s != GO_ON) {
                            return s;
                        }
                        continue;
                    }
                    tok = line;
                    if (starts_with_delim(line) || !in_hdr) {
                        as_param = false;
                    } else {
                        if (!cutter) {
                            if (!ctx->body_skip
                                && !inspect(line, (size_t) (le - line), nullptr, true, "rp33"))
                            {
                                return END_FAIL;
                            }
                            ctx->parts_inspected = 1;
                        }
                        as_param = true;
                    }
                }
            }
            if (as_param) {
                param(tok);
                continue;
            }
            Step s = delimiter(tok);
            if (s != GO_ON) {
                return s;
            }
        }
        return END_OK;
    }

    // steps 1 to 3 of both walks; GO_ON when the body is to be walked
    Step start(ngx_str_t *body)
    {
        ngx_str_t out = ngx_null_string;
        ngx_int_t rc = get_boundary_m(&out, r, rid, mcf);
        if (rc != 0 || out.len == 0 || out.len == 2) {
            return violation(Violation::content_type, true);
        }
        delim = out;
        if (!prepare_delim()) {
            return END_FAIL;
        }
        b = body->data;
        end = body->data ? body->data + body->len : nullptr;
        return GO_ON;
    }
};

}  // namespace

extern "C" {

u_char *skip_delim(u_char *p, u_char *end)
{
    while (p && p < end && (*p == ' ' || *p == '\t' || *p == ';')) {
        p++;
    }
    return p < end ? p : end;
}

// The break must start at p, so only p's own bytes are looked at: a first
// line feed "at p" or "at p + 1 after a carriage return" can only be that.
size_t skip_ps_vk(u_char *p, u_char *end)
{
    if (p == nullptr || p >= end) {
        return 0;
    }
    if (*p == '\n') {
        return 1;
    }
    if (*p == '\r' && end - p >= 2 && p[1] == '\n') {
        return 2;
    }
    if (has(p, end, ESC_LF)) {
        return 4;
    }
    if (has(p, end, ESC_CR) && has(p + 4, end, ESC_LF)) {
        return 8;
    }
    return 0;
}

u_char *get_next_ps_vk(u_char *p, u_char *end)
{
    if (p == nullptr || p >= end) {
        return nullptr;
    }
    if (auto *lf = static_cast<u_char *>(memchr(p, '\n', (size_t) (end - p)))) {
        return break_start_lf(p, lf);
    }
    u_char *esc = find_esc_lf(p, end);
    return esc ? break_start_esc(p, esc) : nullptr;
}

ngx_int_t get_boundary_m(ngx_str_t *out, ngx_http_request_t *r, ngx_str_t *,
    kwaf_main_conf_t *mcf)
{
    ngx_table_elt_t *ct = r->headers_in.content_type;
    u_char *v = ct ? ct->value.data : nullptr;
    u_char *vend = v ? v + ct->value.len : nullptr;
    if (!has(v, vend, "multipart/form-data;"sv)) {
        ngx_str_null(out);
        return -1;
    }
    u_char *p = v + 20;
    while (p < vend && (*p == ' ' || *p == '\t')) {
        p++;
    }
    auto *semi = static_cast<u_char *>(memchr(p, ';', (size_t) (vend - p)));
    u_char *stop = semi ? semi : vend;
    if (!has(p, stop, "boundary="sv)) {
        return -1;
    }
    u_char *bs = p + 9, *be = stop;
    if (be - bs >= 2 && *bs == '"' && be[-1] == '"') {
        bs++;
        be--;
    }
    size_t blen = (size_t) (be - bs);
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (ctx == nullptr) {
        return -1;
    }
    u_char err = 0;
    auto *d = static_cast<u_char *>(kwaf_pcalloc(blen + 3, &err, &ctx->pool));
    if (d == nullptr) {
        alloc_failed(mcf, r, blen + 3, "rp28");
        kwaf_log_request(mcf, r);
        return -1;
    }
    d[0] = '-';
    d[1] = '-';
    ngx_memcpy(d + 2, bs, blen);
    out->data = d;
    out->len = blen + 2;
    return 0;
}

ngx_int_t add_arr_str(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_str_t *area)
{
    if (ctx->part_headers == nullptr) {
        ctx->part_headers = ngx_array_create(r->pool, 2, sizeof(ngx_str_t));
        if (ctx->part_headers == nullptr) {
            alloc_failed(mcf, r, 2 * sizeof(ngx_str_t), "rp75");
            return -1;
        }
    }
    auto *d = static_cast<u_char *>(ngx_pnalloc(r->pool, area->len + 1));
    if (d == nullptr) {
        alloc_failed(mcf, r, area->len + 1, "rp89");
        return -1;
    }
    // the blank after each ':' goes, up to the first ':' without one
    size_t i = 0, k = 0;
    const u_char *s = area->data;
    for (; i < area->len; i++) {
        d[k++] = s[i];
        if (s[i] == ':') {
            if (i + 1 < area->len && s[i + 1] == ' ') {
                i++;
            } else {
                i++;
                break;
            }
        }
    }
    for (; i < area->len; i++) {
        d[k++] = s[i];
    }
    d[k] = '\0';
    auto *slot = static_cast<ngx_str_t *>(ngx_array_push(ctx->part_headers));
    if (slot == nullptr) {
        alloc_failed(mcf, r, sizeof(ngx_str_t), "rp29");
        kwaf_log_request(mcf, r);
        return -1;
    }
    *slot = { k, d };
    return 0;
}

ngx_int_t multipart_exclude_match(kwaf_request_ctx_t *ctx, ngx_str_t *name)
{
    if (ctx->exclusions == nullptr || name == nullptr) {
        return 0;
    }
    auto **entries = static_cast<kwaf_exclusion_t **>(ctx->exclusions->elts);
    for (ngx_uint_t i = 0; i < ctx->exclusions->nelts; i++) {
        kwaf_exclusion_t *e = entries[i];
        if (e == nullptr || e->kind != KWAF_EXCL_MULTIPART_NAME || e->items == nullptr) {
            continue;
        }
        auto *items = static_cast<kwaf_exclusion_item_t *>(e->items->elts);
        for (ngx_uint_t j = 0; j < e->items->nelts; j++) {
            if (e->regex) {
                int vec[6];
                ngx_str_t subject = *name;
                if (items[j].pattern && items[j].pattern->regex
                    && kwaf_regex_exec(items[j].pattern->regex, &subject, vec, 6) > 0)
                {
                    return 1;
                }
            } else if (items[j].text.len == name->len
                       && (name->len == 0
                           || eq_nocase(items[j].text.data, name->data, name->len)))
            {
                return 1;
            }
        }
    }
    return 0;
}

ngx_int_t get_multipart_data_m(ngx_str_t *body, kwaf_main_conf_t *mcf, ngx_array_t *wl_hits,
    ngx_array_t *rl_hits, ngx_array_t *lm_hits, uint64_t, ngx_http_request_t *r,
    ngx_str_t *request_id)
{
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (ctx == nullptr || body == nullptr) {
        return -1;
    }
    Walk w{ mcf, ctx, r, request_id, false, 0 };
    w.wl = wl_hits;
    w.rl = rl_hits;
    w.lm = lm_hits;
    w.av = mcf->clam_addr != nullptr || mcf->icap_addr != nullptr;
    w.unset = is_unset_rule(ctx, mcf->unset_rules, KWAF_ZONE_BODY, r) != 0;

    ngx_str_null(&ctx->clam_part);
    ngx_str_null(&ctx->icap_part);
    if (w.start(body) != GO_ON) {
        return -1;
    }
    if (ctx->cut_list == nullptr) {
        ctx->cut_list = ngx_array_create(r->pool, 2, sizeof(ngx_str_t));
        if (ctx->cut_list == nullptr) {
            alloc_failed(mcf, r, 2 * sizeof(ngx_str_t), "rp76");
            return -1;
        }
    }
    w.regions = ctx->cut_list;
    if (w.av) {
        ctx->clam_parts_left = 0;
        ctx->icap_parts_left = 0;
        if (ctx->av_parts == nullptr) {
            ctx->av_parts = ngx_array_create(r->pool, 2, sizeof(ngx_str_t));
            if (ctx->av_parts == nullptr) {
                alloc_failed(mcf, r, 2 * sizeof(ngx_str_t), "rp77");
                return -1;
            }
        }
    }
    if (body->data == nullptr || !w.starts_with_delim(body->data)) {
        w.violation(Violation::missed_boundary, true);
        return -1;
    }
    Step s = w.run();
    if (w.reached) {
        ctx->zeq_send = 1;
    }
    return s == END_FAIL ? -1 : 0;
}

ngx_int_t remove_binary_from_multipart_data(ngx_str_t *text, kwaf_main_conf_t *mcf,
    ngx_http_request_t *r, ngx_str_t *request_id, ngx_uint_t mode)
{
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (ctx == nullptr || text == nullptr) {
        return -1;
    }
    Walk w{ mcf, ctx, r, request_id, true, mode };
    if (w.start(text) != GO_ON) {
        return -1;
    }
    if (text->data == nullptr || !w.starts_with_delim(text->data)) {
        w.violation(Violation::missed_boundary, true);
        return -1;
    }
    w.regions = ngx_array_create(r->pool, 2, sizeof(ngx_str_t));
    if (w.regions == nullptr) {
        alloc_failed(mcf, r, 2 * sizeof(ngx_str_t), "rp227");
        return -1;
    }
    Step s = w.run();
    if (w.regions->nelts) {
        kwaf_cut_regions(text, w.regions);
    }
    kwaf_array_destroy(w.regions);
    return s == END_FAIL ? -1 : 0;
}

}  // extern "C"
