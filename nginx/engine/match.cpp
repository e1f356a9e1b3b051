// Rule matching: one value of one zone against a rule array, with the host
// restrictions, custom conditions and unset entries that decide whether a
// rule applies, and the zone words and views of a hit.
#include "kwaf_engine.h"
#include "rules_util.h"
#include "rule_matcher.h"
#include "kwaf_private.h"

#include <algorithm>

using kwaf_rules::eq_nocase;
using kwaf_rules::lower;

extern "C" {

ngx_str_t mz_command[KWAF_MZ_COMMANDS] = {
    ngx_string("URL"), ngx_string("ARGS"), ngx_string("HEADERS"),
    ngx_string("BODY"), ngx_string("METHOD"), ngx_string("NOTHING"),
};

ngx_str_t url_alias[2] = { ngx_string("URI"), ngx_string("PATH") };

ngx_str_t first_headers[KWAF_FIRST_HEADERS] = {
    ngx_string("User-Agent"), ngx_string("Referer"), ngx_string("Cookie"),
};

}  // extern "C"

namespace {

constexpr const char HEADERS_VAR[] = "$HEADERS_VAR:";

// Runs a compiled expression with an offset vector sized for its groups.
// Returns the host's result (< 1: no match); start/end of the whole match.
ngx_int_t rx_run(ngx_regex_compile_t *rc, ngx_str_t *text, int *start,
    int *end)
{
    // A missing expression returns -1, which every caller's "< 1" test treats as no match.
    if (rc == NULL || rc->regex == NULL) {
        return -1;
    }
    int stack_vec[30];
    // Three ints per capture group plus three for the whole match. For example, 4 captures need 15
    // ints and use the stack vector, while 10 captures need 33 ints and are allocated from the
    // heap.
    size_t n = (size_t) (rc->captures > 0 ? rc->captures + 1 : 1) * 3;
    int *vec = stack_vec;
    if (n > 30) {
        vec = (int *) ngx_alloc(n * sizeof(int), ngx_cycle->log);
        if (vec == NULL) {
            return -1;
        }
    } else {
        // When the stack vector is used, its full 30 slots are passed to exec.
        n = 30;
    }
    ngx_int_t rc_exec = kwaf_regex_exec(rc->regex, text, vec, n);
    // Offsets are written only on a positive result. On any other result, *start and *end keep the
    // caller's values.
    if (rc_exec >= 1) {
        *start = vec[0];
        *end = vec[1];
    }
    // A heap-allocated vector is freed after exec, whatever the result.
    if (vec != stack_vec) {
        ngx_free(vec);
    }
    return rc_exec;
}

// Host restriction of a rule or entry. Exemptions (whitelists, unset
// entries) restricted to a host never apply to a request without a server
// name; signature rules keep applying to such requests.
bool host_applies(const kwaf_rule_t *rule, ngx_str_t *server, bool exemption)
{
    // A rule or entry with no host restriction applies to every request, with or without a server
    // name.
    if (rule->host == NULL) {
        return true;
    }
    // kwaf_request_server_name gives NULL when the request has no Host value.
    if (server == NULL) {
        return !exemption;
    }
    // strcmpdomain returns 0 on a match. The host may be exact, "*.domain" or ".domain", as its
    // cases below show.
    return strcmpdomain(rule->host->data, rule->host->len, server->data,
                        server->len) == 0;
}

// A nonzero wl marks the rule as an exemption, which makes host_applies refuse host-restricted
// rules for requests without a server name.
bool is_exemption(const kwaf_rule_t *rule)
{
    return rule->wl != 0;
}

void log_all_match(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, kwaf_match_t *hit, bool header)
{
    // Logging needs log_all_rules. A non-empty log_all_host other than "*" also requires a server
    // name matching it, so requests without a Host value are skipped then.
    if (mcf == NULL || !mcf->log_all_rules) {
        return;
    }
    ngx_str_t *server = kwaf_request_server_name(r);
    ngx_str_t *h = &mcf->log_all_host;
    if (h->len != 0 && !check_asterisk(h->data, h->len)
        && (server == NULL
            || strcmpdomain(h->data, h->len, server->data, server->len) != 0))
    {
        return;
    }

    u_char zone[2048];
    u_char name[2048];
    // A header hit has HEADERS_VAR put before its header name, and del_headers_var strips it
    // again. For example, "$HEADERS_VAR:User-Agent" is logged as "User-Agent".
    size_t zl = get_mz_view(zone, sizeof(zone), hit, header ? 1 : 0);
    u_char *ztext = zone;
    if (header) {
        // With r NULL, the stripped text is written into the caller's name buffer, which is as
        // large as zone and so holds the shorter result.
        ztext = del_headers_var(NULL, zone, zl, HEADERS_VAR, name);
    }

    u_char id[NGX_INT64_LEN + 1];
    // Catch-all rules are logged as "*" instead of a number.
    if (hit->rule->id == KWAF_RULE_ANY) {
        ngx_cpystrn(id, (u_char *) "*", sizeof(id));
    } else {
        *ngx_snprintf(id, NGX_INT64_LEN, "%L", hit->rule->id) = '\0';
    }

    kwaf_log_error("info", "signature", mcf, 0, NGX_LOG_ERR,
                   r->connection->log, 0,
                   "Kestrova WAF: (kwaf_log_mr_all) the request %V "
                   "contains%s rule ID %s in zone %s", &ctx->request_id,
                   ctx->lm ? " (LM)" : "", id, ztext);
}

void log_alloc(kwaf_main_conf_t *mcf, ngx_http_request_t *r, size_t size,
    const char *site)
{
    // The site tag names the allocation point in the error log.
    kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR,
                             r->connection->log, size, site);
}

// the pattern test of one rule: 0 on a hit (offsets in hit)
ngx_int_t pattern_test(ngx_str_t *text, kwaf_rule_t *rule, kwaf_match_t *hit,
    uint64_t zone)
{
    // A regex takes priority over a plain pattern. A rule with neither matches with the empty span
    // 0..0.
    if (rule->regex) {
        return get_rx_entry(text, rule, hit, zone);
    }
    if (rule->pattern) {
        return get_str_entry(text, rule->pattern, hit, zone);
    }
    hit->start = 0;
    hit->end = 0;
    return 0;
}

// The rule numbers one text is tried with, in array order: every rule
// without a matcher, else those in any of the given sets.
class Visit {
public:
    // With m NULL, every index from 0 to n-1 is visited in order. Otherwise only the set bits of
    // a, b and the matcher's custom-rule set are visited, one bit per rule in 64-bit words. The
    // first word is loaded here.
    Visit(ngx_uint_t n, const kwaf_mm::Matcher *m, const uint64_t *a, const uint64_t *b = NULL)
        : n_(n), all_(m == NULL), a_(a), b_(b)
    {
        if (!all_) {
            words_ = kwaf_mm::words(m);
            custom_ = &kwaf_mm::custom_rules(m);
            bits_ = word(0);
        }
    }

    bool next(ngx_uint_t *i)
    {
        if (all_) {
            *i = at_++;
            return *i < n_;
        }
        // Empty words are skipped. The walk ends after word words_ - 1.
        while (bits_ == 0) {
            if (++w_ >= words_) {
                return false;
            }
            bits_ = word(w_);
        }
        *i = w_ * 64 + (ngx_uint_t) __builtin_ctzll(bits_);
        bits_ &= bits_ - 1;
        return true;
    }

private:
    uint64_t word(ngx_uint_t w) const
    {
        // Custom rules are always added, so their conditions are checked even when the scan found
        // nothing for them.
        return a_[w] | (b_ ? b_[w] : 0) | custom_->w[w];
    }

    // at_ is the next index when visiting all rules. w_ is the current word, and bits_ holds its
    // bits not yet returned.
    ngx_uint_t n_, at_ = 0, words_ = 0, w_ = 0;
    bool all_;
    const uint64_t *a_, *b_;
    const kwaf_mm::RuleBits *custom_ = NULL;
    uint64_t bits_ = 0;
};

// a NUL-terminated copy of a name in the request's tracked pool
bool copy_name(kwaf_request_ctx_t *ctx, ngx_str_t *src, ngx_str_t *dst,
    bool nul)
{
    u_char err = 0;
    size_t size = src->len + (nul ? 1 : 0);
    // A size of at least 1 gives an empty name a valid pointer. dst->len stays src->len, so a
    // terminator byte is not counted.
    auto *p = (u_char *) kwaf_pcalloc(size ? size : 1, &err, &ctx->pool);
    if (p == NULL) {
        return false;
    }
    if (src->len) {
        ngx_memcpy(p, src->data, src->len);
    }
    dst->data = p;
    dst->len = src->len;
    return true;
}

}  // namespace

extern "C" {

ngx_str_t *kwaf_request_server_name(ngx_http_request_t *r)
{
    // An empty or absent Host value counts as no server name.
    if (r == NULL || r->headers_in.server.len == 0
        || r->headers_in.server.data == NULL)
    {
        return NULL;
    }
    return &r->headers_in.server;
}

u_char *strfaststr(const u_char *haystack, size_t hlen, const u_char *needle,
    size_t nlen)
{
    // An empty needle, or one longer than the haystack, never matches.
    if (haystack == NULL || needle == NULL || nlen == 0 || nlen > hlen) {
        return NULL;
    }
    u_char first = lower(needle[0]);
    // last is the final start where the needle still fits. For example, hlen 5 and nlen 3 try
    // starts 0, 1 and 2.
    size_t last = hlen - nlen;
    for (size_t i = 0; i <= last; i++) {
        // The first byte is compared alone before the case-insensitive comparison of the rest.
        if (lower(haystack[i]) == first
            && eq_nocase(haystack + i + 1, needle + 1, nlen - 1))
        {
            return (u_char *) haystack + i;
        }
    }
    return NULL;
}

ngx_int_t strcmpdomain(const u_char *pattern, size_t plen, const u_char *host,
    size_t hlen)
{
    if (pattern == NULL || host == NULL || plen == 0) {
        return -1;
    }

    // "host ends in '.' + domain"
    auto subdomain_of = [&](const u_char *d, size_t dl) {
        // The domain must be preceded by a dot and at least one more byte. "a.example.com" is a
        // subdomain of "example.com", while "example.com" and "xexample.com" are not.
        return dl > 0 && hlen > dl && host[hlen - dl - 1] == '.'
               && eq_nocase(host + hlen - dl, d, dl);
    };

    // "*.example.com" and "*example.com" both accept only strict subdomains, never the bare
    // domain.
    if (pattern[0] == '*') {
        const u_char *d = pattern + 1;
        size_t dl = plen - 1;
        if (dl && *d == '.') {
            d++;
            dl--;
        }
        return subdomain_of(d, dl) ? 0 : -1;
    }

    // ".example.com" accepts the domain itself and its subdomains, while "." alone accepts
    // nothing.
    if (pattern[0] == '.') {
        const u_char *d = pattern + 1;
        size_t dl = plen - 1;
        if (dl == 0) {
            return -1;
        }
        if (hlen == dl && eq_nocase(host, d, dl)) {
            return 0;
        }
        return subdomain_of(d, dl) ? 0 : -1;
    }

    // Without a leading '*' or '.', the whole host must equal the pattern, ignoring case.
    return (hlen == plen && eq_nocase(host, pattern, plen)) ? 0 : -1;
}

ngx_int_t check_asterisk(const u_char *text, size_t len)
{
    // The result is 1 only for the one-byte text "*".
    return text != NULL && len == 1 && text[0] == '*';
}

ngx_int_t waf_headers_match(const u_char *a, size_t alen, const u_char *b,
    size_t blen)
{
    // Header names match only at equal length, ignoring case.
    return a != NULL && b != NULL && alen == blen && eq_nocase(a, b, alen);
}

uint64_t get_mz(ngx_str_t *name)
{
    if (name == NULL || name->data == NULL) {
        return 0;
    }
    const u_char *p = name->data;
    const u_char *end = p + name->len;
    // A leading '$' is skipped, so "$ARGS" and "ARGS" give the same zone.
    if (p < end && *p == '$') {
        p++;
    }
    // This is a prefix test. Any name starting with a word takes that word's zone, so "ARGS_VAR"
    // gives the ARGS bit.
    auto is = [&](const ngx_str_t &w) {
        return w.len && (size_t) (end - p) >= w.len && eq_nocase(p, w.data, w.len);
    };
    // Only the first five words are tried, in table order, and the first prefix found wins. "BODY"
    // gives 1 << 3 = 8, while "NOTHING" falls through like an unknown name.
    for (int i = 0; i < 5; i++) {
        if (is(mz_command[i])) {
            return 1u << i;
        }
    }
    // "Cookie", "Referer" or "User-Agent" at the start of a name select the headers zone.
    for (int i = 0; i < 3; i++) {
        if (is(first_headers[i])) {
            return KWAF_ZONE_HEADERS;
        }
    }
    for (const ngx_str_t &w : url_alias) {
        if (is(w)) {
            return KWAF_ZONE_URL;
        }
    }
    // Unknown or NULL names return 0.
    return 0;
}

ngx_int_t check_subheaders(ngx_str_t *name)
{
    if (name == NULL || name->data == NULL) {
        return 0;
    }
    for (int i = 0; i < 3; i++) {
        const ngx_str_t &w = first_headers[i];
        // A name starting with one of the three header words counts, so "Cookie2" returns 1 as
        // well.
        if (name->len >= w.len && eq_nocase(name->data, w.data, w.len)) {
            return 1;
        }
    }
    return 0;
}

// Writes the zone word or the header name, cut to fit size with a NUL, and returns the number of
// bytes written without the NUL.
size_t get_mz_view(u_char *dst, size_t size, kwaf_match_t *hit,
    ngx_uint_t flag)
{
    if (dst == NULL || size == 0) {
        return 0;
    }
    if (hit == NULL) {
        dst[0] = '\0';
        return 0;
    }

    uint64_t bit = hit->zone;
    size_t idx = 0;
    // idx becomes the position of the highest set bit, capped at the table's last index. Zone 8
    // gives idx 3 ("BODY"), and zone 0 or 1 gives "URL".
    while (bit > 1 && idx < KWAF_MZ_COMMANDS - 1) {
        bit >>= 1;
        idx++;
    }
    if (bit > 1) {
        idx = KWAF_MZ_COMMANDS - 1;
    }

    u_char *p = dst;
    // One byte is always kept for the NUL, and put silently truncates anything longer.
    u_char *last = dst + size - 1;   // room for the NUL
    auto put = [&](const u_char *s, size_t n) {
        size_t k = std::min(n, (size_t) (last - p));
        ngx_memcpy(p, s, k);
        p += k;
    };

    // A header hit with a name shows the name. A header hit with an empty name falls back to the
    // word at idx.
    if (hit->zone == KWAF_ZONE_HEADERS && hit->header_name.len
        && hit->header_name.data)
    {
        if (flag) {
            put((const u_char *) HEADERS_VAR, sizeof(HEADERS_VAR) - 1);
        }
        put(hit->header_name.data, hit->header_name.len);
    } else {
        put(mz_command[idx].data, mz_command[idx].len);
    }
    *p = '\0';
    return (size_t) (p - dst);
}

// Copies text with every occurrence of marker removed. With r, the copy goes to the request pool,
// and a failed allocation is logged and returns NULL. Without r, out must hold len + 1 bytes.
u_char *del_headers_var(ngx_http_request_t *r, const u_char *text, size_t len,
    const char *marker, u_char *out)
{
    if (text == NULL || marker == NULL) {
        return NULL;
    }
    u_char *dst = out;
    if (r != NULL) {
        kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
        u_char err = 0;
        dst = ctx ? (u_char *) kwaf_pcalloc(len + 1, &err, &ctx->pool) : NULL;
        if (dst == NULL) {
            log_alloc(kwaf_get_mcf(r), r, len + 1, "rp34");
            return NULL;
        }
    }
    if (dst == NULL) {
        return NULL;
    }

    size_t ml = ngx_strlen(marker);
    size_t i = 0, o = 0;
    while (i < len) {
        // Occurrences are removed left to right without overlap, and an empty marker removes
        // nothing.
        if (ml && len - i >= ml && ngx_memcmp(text + i, marker, ml) == 0) {
            i += ml;
            continue;
        }
        dst[o++] = text[i++];
    }
    dst[o] = '\0';
    return dst;
}

ngx_int_t get_str_entry(ngx_str_t *text, ngx_str_t *pattern,
    kwaf_match_t *hit, uint64_t zone)
{
    // Empty text never matches, whatever the pattern.
    if (text == NULL || text->data == NULL || text->len == 0) {
        return NGX_DECLINED;
    }
    size_t start = 0, plen = 0;
    // A NULL or empty pattern matches at offset 0 with length 0.
    if (pattern != NULL && pattern->len != 0) {
        u_char *at = strfaststr(text->data, text->len, pattern->data,
                                pattern->len);
        if (at == NULL) {
            return NGX_DECLINED;
        }
        start = (size_t) (at - text->data);
        plen = pattern->len;
    }
    if (hit) {
        // The hit is cleared before filling. Callers set its rule and zone afterwards.
        ngx_memzero(hit, sizeof(*hit));
        hit->start = (int32_t) start;
        // The end is exclusive. For example, "abc" found at offset 4 gives start 4 and end 7.
        hit->end = (int32_t) (start + plen);
        hit->text = *text;
    }
    return NGX_OK;
}

ngx_int_t get_rx_entry(ngx_str_t *text, kwaf_rule_t *rule, kwaf_match_t *hit,
    uint64_t zone)
{
    if (text == NULL || text->data == NULL || text->len == 0 || rule == NULL) {
        return NGX_DECLINED;
    }
    int start = 0, end = 0;
    // A result below 1 covers no match, an exec error and a missing expression alike.
    if (rx_run(rule->rx, text, &start, &end) < 1) {
        return NGX_DECLINED;
    }
    if (hit) {
        ngx_memzero(hit, sizeof(*hit));
        hit->start = start;
        hit->end = end;
        hit->text = *text;
    }
    return NGX_OK;
}

// Returns NGX_OK when the target matches, or when it has nothing to test: a regex target without
// an expression, or a text target without text.
ngx_int_t get_cus_entry(ngx_str_t *text, kwaf_rule_target_t *target)
{
    if (text == NULL || text->data == NULL || text->len == 0
        || target == NULL)
    {
        return NGX_DECLINED;
    }
    if (target->regex) {
        if (target->rx == NULL) {
            return NGX_OK;
        }
        int s, e;
        return rx_run(target->rx, text, &s, &e) >= 1 ? NGX_OK : NGX_DECLINED;
    }
    if (target->text == NULL) {
        return NGX_OK;
    }
    return strfaststr(text->data, text->len, target->text->data,
                      target->text->len)
           ? NGX_OK : NGX_DECLINED;
}

ngx_int_t check_custom_fields(kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_rule_t *rule)
{
    // No custom conditions returns 0, so the rule holds. Missing ctx or r returns 1, so a rule
    // with conditions fails.
    if (rule == NULL || rule->custom_targets == NULL) {
        return 0;
    }
    if (ctx == NULL || r == NULL) {
        return 1;
    }

    auto *t = (kwaf_rule_target_t *) rule->custom_targets->elts;
    for (ngx_uint_t i = 0; i < rule->custom_targets->nelts; i++) {
        kwaf_rule_target_t *c = &t[i];
        // For zones other than headers, the name part and the value part are both tested against
        // the same text.
        auto both = [&](ngx_str_t *text) {
            return (c->name_part == NULL
                    || get_cus_entry(text, c->name_part) == NGX_OK)
                   && get_cus_entry(text, c) == NGX_OK;
        };

        bool holds = false;
        switch (c->zone) {
        case KWAF_ZONE_URL:
            holds = both(&ctx->url_decoded);
            break;

        case KWAF_ZONE_ARGS:
            holds = both(&ctx->args_decoded);
            break;

        case KWAF_ZONE_BODY: {
            // A skipped or absent body fails the condition.
            if (ctx->body_skip_put || ctx->body_skip_post || ctx->body_skip
                || ctx->body_skip_binary || r->request_body == NULL)
            {
                break;
            }
            size_t total = 0;
            // The first pass sums the in-memory buffers, and the second copies them into one block
            // so a pattern spanning two buffers can match. Buffers not in memory are left out.
            for (ngx_chain_t *cl = r->request_body->bufs; cl; cl = cl->next) {
                if (cl->buf && ngx_buf_in_memory(cl->buf)) {
                    total += (size_t) (cl->buf->last - cl->buf->pos);
                }
            }
            u_char err = 0;
            auto *body = (u_char *) kwaf_pcalloc(total + 1, &err, &ctx->pool);
            if (body == NULL) {
                log_alloc(kwaf_get_mcf(r), r, total + 1, "rp26");
                break;
            }
            u_char *p = body;
            for (ngx_chain_t *cl = r->request_body->bufs; cl; cl = cl->next) {
                if (cl->buf && ngx_buf_in_memory(cl->buf)) {
                    p = ngx_cpymem(p, cl->buf->pos,
                                   cl->buf->last - cl->buf->pos);
                }
            }
            ngx_str_t text = { total, body };
            holds = both(&text);
            // The joined body is freed right after its test.
            kwaf_pfree(body, &err, ctx->pool);
            break;
        }

        case KWAF_ZONE_HEADERS: {
            // The condition holds if any single header has a key matching the name part and a
            // value matching the target. The outer loop stops once one is found.
            for (ngx_list_part_t *part = &r->headers_in.headers.part;
                 part && !holds; part = part->next)
            {
                auto *h = (ngx_table_elt_t *) part->elts;
                for (ngx_uint_t k = 0; k < part->nelts; k++) {
                    if ((c->name_part == NULL
                         || get_cus_entry(&h[k].key, c->name_part) == NGX_OK)
                        && get_cus_entry(&h[k].value, c) == NGX_OK)
                    {
                        holds = true;
                        break;
                    }
                }
            }
            break;
        }

        // A condition on any other zone never holds, so the rule fails.
        default:
            break;
        }

        // The first failing condition decides: every condition of the rule must hold.
        if (!holds) {
            return 1;
        }
    }
    return 0;
}

ngx_int_t check_custom(kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_rule_t *rule, ngx_str_t *name)
{
    // Returns 0 only when name equals one of the named targets whole, ignoring case. Otherwise,
    // including when there are none, it returns 1.
    if (rule == NULL || name == NULL || name->data == NULL
        || rule->named_targets == NULL)
    {
        return 1;
    }
    auto *t = (kwaf_rule_target_t *) rule->named_targets->elts;
    for (ngx_uint_t i = 0; i < rule->named_targets->nelts; i++) {
        if (t[i].text && waf_headers_match(t[i].text->data, t[i].text->len,
                                           name->data, name->len))
        {
            return 0;
        }
    }
    return 1;
}

ngx_int_t is_unset_rule(kwaf_request_ctx_t *ctx, ngx_array_t *unset,
    uint64_t zone, ngx_http_request_t *r)
{
    if (unset == NULL) {
        return 0;
    }
    ngx_str_t *server = kwaf_request_server_name(r);
    auto *e = (kwaf_rule_t *) unset->elts;
    for (ngx_uint_t i = 0; i < unset->nelts; i++) {
        // An entry applies to the zone when its zone mask is 0 (all zones) or shares a bit with
        // zone. Host checks treat it as an exemption. Entries with named targets never apply here,
        // and custom conditions must hold.
        if ((e[i].zone_mask == 0 || (e[i].zone_mask & zone))
            && host_applies(&e[i], server, true)
            && e[i].named_targets == NULL
            && (e[i].custom_targets == NULL
                || check_custom_fields(ctx, r, &e[i]) == 0))
        {
            return 1;
        }
    }
    return 0;
}

// Compiles the matcher of a rule array into the running configuration's
// engine record, kept in `pool` and forgotten when it goes. Matching uses it
// while the array is as it was here. NGX_DECLINED: no room (the array is
// matched rule by rule, as is one with more rules than a matcher takes).
ngx_int_t kwaf_match_sift_rules(ngx_pool_t *pool, ngx_array_t *rules)
{
    return kwaf_engine_add_matcher(kwaf_engine_conf(), pool, rules);
}

}  // extern "C"

extern "C" {

// Appends one hit per rule matching value and returns how many were appended. It returns -1 on bad
// input or a missing context. On an allocation failure, it returns the count of hits kept so far.
ngx_int_t get_rule_entries(ngx_str_t *value, ngx_array_t *rules,
    ngx_array_t *hits, uint64_t zone, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf, ngx_str_t *name)
{
    if (value == NULL || rules == NULL || value->len == 0
        || value->data == NULL || hits == NULL || r == NULL)
    {
        return -1;
    }
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (ctx == NULL) {
        return -1;
    }

    ngx_str_t *server = kwaf_request_server_name(r);
    ngx_int_t count = 0;
    auto *rule = (kwaf_rule_t *) rules->elts;
    kwaf_mm::Matcher *mm = kwaf_engine_matcher(rules);
    kwaf_mm::RuleBits cand;
    if (mm) {
        // One scan fills cand with the rules whose patterns may occur in the value, and Visit
        // walks only those plus the custom rules.
        kwaf_mm::scan(mm, kwaf_mm::kValue, value, 1, &cand);
    }
    Visit visit(rules->nelts, mm, cand.w);

    for (ngx_uint_t i; visit.next(&i);) {
        kwaf_rule_t *rl = &rule[i];
        // a rule whose pattern the matcher did not find is passed over at
        // once, unless it has custom conditions, whose checks run as ever
        bool maybe = mm == NULL || cand.test(i);
        if (!maybe && rl->custom_targets == NULL) {
            continue;
        }
        if (!host_applies(rl, server, is_exemption(rl))) {
            continue;
        }
        // The custom checks run before the candidate test, so a custom rule's conditions are
        // evaluated even when its pattern was not found.
        if (rl->custom_targets && check_custom_fields(ctx, r, rl) != 0) {
            continue;
        }
        if (!maybe) {
            continue;
        }

        kwaf_match_t hit;
        ngx_memzero(&hit, sizeof(hit));
        // A failed test, a negative start or an end before the start rejects the hit.
        if (pattern_test(value, rl, &hit, zone) != NGX_OK
            || hit.start < 0 || hit.start > hit.end)
        {
            continue;
        }
        hit.rule = rl;
        hit.zone = zone;
        hit.index = -1;

        if (name && name->len && name->data) {
            // The argument name is copied into the request pool, NUL-terminated, so the hit keeps
            // its own copy.
            if (!copy_name(ctx, name, &hit.arg_name, true)) {
                log_alloc(mcf, r, name->len + 1, "rp327");
                return count;
            }
        }

        auto *slot = (kwaf_match_t *) ngx_array_push(hits);
        if (slot == NULL) {
            log_alloc(mcf, r, sizeof(kwaf_match_t), "rp87");
            return count;
        }
        *slot = hit;
        count++;

        // The stored slot, not the local hit, is logged.
        log_all_match(mcf, r, ctx, slot, false);
    }
    return count;
}

ngx_int_t get_rule_kv_entries(ngx_str_t *name, ngx_str_t *value,
    ngx_array_t *rules, ngx_array_t *hits, uint64_t zone,
    ngx_http_request_t *r, kwaf_main_conf_t *mcf)
{
    // No matcher or scan results are passed, so the callee looks up the array's matcher and scans
    // the name and value itself.
    return kwaf_rule_kv_entries_with(name, value, rules, hits, zone, r, mcf, NULL, NULL, NULL);
}

ngx_int_t kwaf_rule_kv_entries_with(ngx_str_t *name, ngx_str_t *value,
    ngx_array_t *rules, ngx_array_t *hits, uint64_t zone,
    ngx_http_request_t *r, kwaf_main_conf_t *mcf, kwaf_mm::Matcher *mm,
    const uint64_t *whole_found, const uint64_t *named_found)
{
    // Returns the count of hits appended, or -1 on bad input, a missing context or any allocation
    // failure. Hits appended before a failure stay in the array.
    if (rules == NULL || r == NULL || hits == NULL || name == NULL
        || value == NULL)
    {
        return -1;
    }
    kwaf_request_ctx_t *ctx = kwaf_get_ctx(r);
    if (ctx == NULL) {
        return -1;
    }

    // "Name: value", the text whole-header rules look at, is put together
    // once a rule may hit, and before any hit is kept: a failure still ends
    // the call with no hit kept or logged.
    size_t hl = name->len + 2 + value->len;
    ngx_str_t header = { hl, NULL };
    auto header_text = [&]() -> bool {
        if (header.data) {
            return true;
        }
        u_char err = 0;
        auto *hdr = (u_char *) kwaf_pcalloc(hl + 1, &err, &ctx->pool);
        if (hdr == NULL) {
            log_alloc(mcf, r, hl + 1, "rp122");
            kwaf_log_request(mcf, r);
            return false;
        }
        // ngx_sprintf writes hl bytes. The extra byte allocated beyond them is not written here.
        ngx_sprintf(hdr, "%V: %V", name, value);
        header.data = hdr;
        return true;
    };

    ngx_str_t *server = kwaf_request_server_name(r);
    ngx_int_t count = 0;
    auto *rule = (kwaf_rule_t *) rules->elts;
    static const ngx_str_t colon = ngx_string(": ");
    kwaf_mm::RuleBits whole_bits, named_bits;
    const uint64_t *whole = whole_found, *named = named_found;
    // If either scan result is missing, the array's own matcher replaces mm, and both sets are
    // computed here.
    if (whole == NULL || named == NULL) {
        mm = kwaf_engine_matcher(rules);
    }
    if (mm && (whole == NULL || named == NULL)) {
        // The whole-header scan sees name, ": " and value as three pieces, the same bytes
        // header_text builds, without building them. The named scan sees only the value.
        const ngx_str_t pieces[3] = { *name, colon, *value };
        kwaf_mm::scan(mm, kwaf_mm::kHeader, pieces, 3, &whole_bits);
        kwaf_mm::scan(mm, kwaf_mm::kNamed, value, 1, &named_bits);
        whole = whole_bits.w;
        named = named_bits.w;
    }
    Visit visit(rules->nelts, mm, whole, named);

    for (ngx_uint_t i; visit.next(&i);) {
        kwaf_rule_t *rl = &rule[i];
        // as in get_rule_entries: custom conditions are checked as ever
        bool maybe = mm == NULL
                     || ((rl->all_headers ? whole : named)[i >> 6] >> (i & 63) & 1);
        if (!maybe && rl->custom_targets == NULL) {
            continue;
        }
        if (!host_applies(rl, server, is_exemption(rl))) {
            continue;
        }
        if (rl->custom_targets && check_custom_fields(ctx, r, rl) != 0) {
            continue;
        }

        ngx_str_t *subject;
        // Whole-header rules test "Name: value". Rules with named targets test the value only when
        // this header's name is listed. Rules with no pattern or regex test the value with an
        // empty-span hit. All other rules are skipped here.
        if (rl->all_headers) {
            subject = &header;
        } else if (rl->named_targets) {
            if (check_custom(ctx, r, rl, name) != 0) {
                continue;
            }
            subject = value;
        } else if (rl->pattern == NULL && !rl->regex) {
            subject = value;
        } else {
            continue;
        }
        if (!maybe) {
            continue;
        }
        // The header text must exist before a whole-header rule can be tested.
        if (subject == &header && !header_text()) {
            return -1;
        }

        kwaf_match_t hit;
        ngx_memzero(&hit, sizeof(hit));
        if (pattern_test(subject, rl, &hit, zone) != NGX_OK
            || hit.start < 0 || hit.start > hit.end)
        {
            continue;
        }
        if (!header_text()) {
            return -1;
        }

        // The name is copied without a terminator. Only the copy's first letter is raised, so
        // "user-agent" is stored as "User-agent".
        if (!copy_name(ctx, name, &hit.header_name, false)) {
            log_alloc(mcf, r, name->len, "rp27");
            kwaf_log_request(mcf, r);
            return -1;
        }
        if (hit.header_name.len) {
            u_char *c = hit.header_name.data;
            if (*c >= 'a' && *c <= 'z') {
                *c = (u_char) (*c - 'a' + 'A');
            }
        }
        hit.rule = rl;
        hit.zone = zone;
        hit.index = -1;

        auto *slot = (kwaf_match_t *) ngx_array_push(hits);
        if (slot == NULL) {
            log_alloc(mcf, r, sizeof(kwaf_match_t), "rp88");
            kwaf_log_request(mcf, r);
            return -1;
        }
        *slot = hit;
        count++;

        // The true flag logs a headers-zone hit under its bare header name.
        log_all_match(mcf, r, ctx, slot, true);
    }
    return count;
}

}  // extern "C"
