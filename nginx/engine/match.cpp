// Rule matching: one value of one zone against a rule array, with the host
// restrictions, custom conditions and unset entries that decide whether a
// rule applies, and the zone words and views of a hit.
#include "kwaf_engine.h"
#include "rules_util.h"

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
    if (rc == NULL || rc->regex == NULL) {
        return -1;
    }
    int stack_vec[30];
    size_t n = (size_t) (rc->captures > 0 ? rc->captures + 1 : 1) * 3;
    int *vec = stack_vec;
    if (n > 30) {
        vec = (int *) ngx_alloc(n * sizeof(int), ngx_cycle->log);
        if (vec == NULL) {
            return -1;
        }
    } else {
        n = 30;
    }
    ngx_int_t rc_exec = kwaf_regex_exec(rc->regex, text, vec, n);
    if (rc_exec >= 1) {
        *start = vec[0];
        *end = vec[1];
    }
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
    if (rule->host == NULL) {
        return true;
    }
    if (server == NULL) {
        return !exemption;
    }
    return strcmpdomain(rule->host->data, rule->host->len, server->data,
                        server->len) == 0;
}

bool is_exemption(const kwaf_rule_t *rule)
{
    return rule->wl != 0;
}

void log_all_match(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, kwaf_match_t *hit, bool header)
{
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
    size_t zl = get_mz_view(zone, sizeof(zone), hit, header ? 1 : 0);
    u_char *ztext = zone;
    if (header) {
        ztext = del_headers_var(NULL, zone, zl, HEADERS_VAR, name);
    }

    u_char id[NGX_INT64_LEN + 1];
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
    kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR,
                             r->connection->log, size, site);
}

// the pattern test of one rule: 0 on a hit (offsets in hit)
ngx_int_t pattern_test(ngx_str_t *text, kwaf_rule_t *rule, kwaf_match_t *hit,
    uint64_t zone)
{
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

// Which lower-cased bytes and byte pairs one text holds, gathered on first
// use and shared by every rule tried on the text. A rule needing a byte or
// pair the text lacks cannot hit, so its full test (a search or a pcre2
// call, the bulk of matching) is skipped. The filter only ever rules out:
// every hit is still decided by pattern_test.
//
// What a rule needs of a text, worked out once when the settings are read:
// a least length, lower-cased byte pairs and bytes. `always`: no filter.
struct Sift {
    static constexpr uint16_t kNone = 0xffff;
    uint32_t min = 0;
    uint16_t pair[4] = { kNone, kNone, kNone, kNone };
    uint16_t byte[2] = { kNone, kNone };
    bool always = false;
};

//
// The rules of an array by the first thing their sifts ask for: a byte
// pair slot, else a byte; `rest` asks for neither or has custom conditions
// (checked for every value as ever). Offsets index `idx` per slot.
struct SiftIndex {
    static constexpr unsigned kPairs = 4096;
    uint32_t pair_off[kPairs + 1];
    uint32_t byte_off[257];
    uint32_t *pair_idx;
    uint32_t *byte_idx;
    uint32_t *rest;
    uint32_t nrest;
};

//
// A text may be given as consecutive pieces (a header's name, ": " and
// value) so it can be filtered before it is ever put together.
class Prefilter {
public:
    explicit Prefilter(const ngx_str_t *text)
        : pieces_{ text ? *text : ngx_str_t{ 0, NULL } }, npieces_(1),
          len_(text && text->data ? text->len : 0)
    {}

    Prefilter(const ngx_str_t &a, const ngx_str_t &b, const ngx_str_t &c)
        : pieces_{ a, b, c }, npieces_(3), len_(a.len + b.len + c.len)
    {}

    // the same test from a rule's sift (see kwaf_match_sift_rules)
    bool passes(const Sift &f)
    {
        if (f.always || len_ == 0) {
            return true;
        }
        if (len_ < f.min) {
            return false;
        }
        gather();
        for (uint16_t k : f.pair) {
            if (k != Sift::kNone && !(pairs_[k >> 6] >> (k & 63) & 1)) {
                return false;
            }
        }
        for (uint16_t b : f.byte) {
            if (b != Sift::kNone && !(bytes_[b >> 6] >> (b & 63) & 1)) {
                return false;
            }
        }
        return true;
    }

    bool empty() const { return len_ == 0; }

    // marks the rules of `x` that may pass for this text (a superset; each
    // is still asked with passes())
    void mark(const SiftIndex &x, uint64_t *cand)
    {
        gather();
        auto set = [&](const uint32_t *idx, uint32_t from, uint32_t to) {
            for (uint32_t j = from; j < to; j++) {
                cand[idx[j] >> 6] |= (uint64_t) 1 << (idx[j] & 63);
            }
        };
        if (nslots_ <= kSlots) {
            for (unsigned j = 0; j < nslots_; j++) {
                set(x.pair_idx, x.pair_off[slots_[j]], x.pair_off[slots_[j] + 1]);
            }
        } else {
            for (unsigned w = 0; w < SiftIndex::kPairs / 64; w++) {
                for (uint64_t bits = pairs_[w]; bits; bits &= bits - 1) {
                    unsigned k = w * 64 + (unsigned) __builtin_ctzll(bits);
                    set(x.pair_idx, x.pair_off[k], x.pair_off[k + 1]);
                }
            }
        }
        for (unsigned w = 0; w < 4; w++) {
            for (uint64_t bits = bytes_[w]; bits; bits &= bits - 1) {
                unsigned b = w * 64 + (unsigned) __builtin_ctzll(bits);
                set(x.byte_idx, x.byte_off[b], x.byte_off[b + 1]);
            }
        }
    }

    bool may_match(const kwaf_rule_t *rl)
    {
        if (len_ == 0) {
            return true;                    // pattern_test's own answer
        }
        if (rl->regex) {
            return rl->rx == NULL || rl->rx->regex == NULL || regex_may_match(rl->rx->regex);
        }
        const ngx_str_t *p = rl->pattern;
        if (p == NULL || p->len == 0 || p->data == NULL) {
            return true;
        }
        if (p->len > len_) {
            return false;
        }
        gather();
        if (p->len == 1) {
            return has_byte(p->data[0]);
        }
        for (size_t i = 0; i + 1 < p->len; i++) {
            if (!has_pair(p->data[i], p->data[i + 1])) {
                return false;
            }
        }
        return true;
    }

private:
    // pcre2 knows what every match needs: a least length, and often a
    // fixed first code unit and a later literal one. Tests with caseless
    // expressions see both cases because the bytes are lower-cased here.
    bool regex_may_match(ngx_regex_t *re)
    {
        // the code unit asks come first: they rule out the most
        uint32_t min = 0, type = 0, unit = 0;
        gather();
        if (pcre2_pattern_info(re, PCRE2_INFO_FIRSTCODETYPE, &type) == 0 && type == 1
            && pcre2_pattern_info(re, PCRE2_INFO_FIRSTCODEUNIT, &unit) == 0
            && unit < 256 && !has_byte((u_char) unit))
        {
            return false;
        }
        if (pcre2_pattern_info(re, PCRE2_INFO_LASTCODETYPE, &type) == 0 && type == 1
            && pcre2_pattern_info(re, PCRE2_INFO_LASTCODEUNIT, &unit) == 0
            && unit < 256 && !has_byte((u_char) unit))
        {
            return false;
        }
        return pcre2_pattern_info(re, PCRE2_INFO_MINLENGTH, &min) != 0 || len_ >= min;
    }

public:
    static unsigned pair_slot(u_char a, u_char b)
    {
        return ((unsigned) lower(a) << 4 ^ lower(b)) & (kPairBits - 1);
    }

private:
    bool has_byte(u_char c) const
    {
        u_char l = lower(c);
        return bytes_[l >> 6] >> (l & 63) & 1;
    }

    bool has_pair(u_char a, u_char b) const
    {
        unsigned k = pair_slot(a, b);
        return pairs_[k >> 6] >> (k & 63) & 1;
    }

    void gather()
    {
        if (gathered_) {
            return;
        }
        gathered_ = true;
        ngx_memzero(bytes_, sizeof(bytes_));
        ngx_memzero(pairs_, sizeof(pairs_));
        bool first = true;
        u_char prev = 0;
        for (size_t n = 0; n < npieces_; n++) {
            const u_char *t = pieces_[n].data;
            for (size_t i = 0; t && i < pieces_[n].len; i++) {
                u_char l = lower(t[i]);
                bytes_[l >> 6] |= (uint64_t) 1 << (l & 63);
                if (!first) {
                    unsigned k = pair_slot(prev, t[i]);
                    uint64_t bit = (uint64_t) 1 << (k & 63);
                    if (!(pairs_[k >> 6] & bit)) {
                        pairs_[k >> 6] |= bit;
                        // the first slots set, so mark() need not scan
                        if (nslots_ < kSlots) {
                            slots_[nslots_] = (uint16_t) k;
                        }
                        nslots_++;
                    }
                }
                first = false;
                prev = t[i];
            }
        }
    }

    static constexpr unsigned kPairBits = 4096;
    static constexpr unsigned kSlots = 64;
    uint16_t slots_[kSlots];
    unsigned nslots_ = 0;
    ngx_str_t pieces_[3];
    size_t npieces_;
    size_t len_;
    bool gathered_ = false;
    uint64_t bytes_[4];
    uint64_t pairs_[kPairBits / 64];
};

Sift sift_of(const kwaf_rule_t *rl);

// Rule arrays whose sifts were worked out, each with the array's state at
// that time: a later change of the array leaves it unsifted.
struct SiftEntry {
    const ngx_array_t *rules;
    const void *elts;
    ngx_uint_t nelts;
    const Sift *sift;
    const SiftIndex *index;
};

// The rule numbers one value is tried with, in array order: every rule, or
// with an index only those some filter marks (plus the `rest`).
class Walk {
public:
    static constexpr ngx_uint_t kMax = 4096;

    Walk(ngx_uint_t n, const SiftIndex *x, Prefilter &a, Prefilter *b = NULL) : n_(n)
    {
        all_ = x == NULL || n > kMax || a.empty() || (b && b->empty());
        if (all_) {
            return;
        }
        words_ = (n + 63) / 64;
        ngx_memzero(cand_, words_ * sizeof(uint64_t));
        a.mark(*x, cand_);
        if (b) {
            b->mark(*x, cand_);
        }
        for (uint32_t j = 0; j < x->nrest; j++) {
            cand_[x->rest[j] >> 6] |= (uint64_t) 1 << (x->rest[j] & 63);
        }
        bits_ = cand_[0];
    }

    bool next(ngx_uint_t *i)
    {
        if (all_) {
            *i = at_++;
            return *i < n_;
        }
        while (bits_ == 0) {
            if (++w_ >= words_) {
                return false;
            }
            bits_ = cand_[w_];
        }
        *i = w_ * 64 + (ngx_uint_t) __builtin_ctzll(bits_);
        bits_ &= bits_ - 1;
        return true;
    }

private:
    ngx_uint_t n_, at_ = 0, words_ = 0, w_ = 0;
    bool all_;
    uint64_t bits_ = 0;
    uint64_t cand_[kMax / 64];
};

}  // namespace

extern "C" {

// Each gate module's engine copy has its own table (the gates are linked
// -Bsymbolic): the host registers with the copy it finds, and workers sift
// the settings' arrays on first use in any copy (sifts_for).
struct kwaf_match_sifts_s {
    SiftEntry entry[64];
    ngx_uint_t n;
} kwaf_match_sifts;

}  // extern "C"

namespace {

const SiftEntry *find_sift(const ngx_array_t *rules)
{
    for (ngx_uint_t i = 0; i < kwaf_match_sifts.n; i++) {
        const SiftEntry &e = kwaf_match_sifts.entry[i];
        if (e.rules == rules) {
            return e.elts == rules->elts && e.nelts == rules->nelts ? &e : NULL;
        }
    }
    return NULL;
}

// the index of a sifted array, from `pool`; NULL when out of memory
const SiftIndex *index_sifts(ngx_pool_t *pool, const kwaf_rule_t *rule, const Sift *sift,
    ngx_uint_t n)
{
    auto *x = static_cast<SiftIndex *>(ngx_pcalloc(pool, sizeof(SiftIndex)));
    auto *pair_idx = static_cast<uint32_t *>(ngx_palloc(pool, n * sizeof(uint32_t)));
    auto *byte_idx = static_cast<uint32_t *>(ngx_palloc(pool, n * sizeof(uint32_t)));
    auto *rest = static_cast<uint32_t *>(ngx_palloc(pool, n * sizeof(uint32_t)));
    if (x == NULL || pair_idx == NULL || byte_idx == NULL || rest == NULL) {
        return NULL;
    }
    // 0: rest, 1: by pair, 2: by byte; key the slot
    auto kind = [&](ngx_uint_t i, unsigned *key) {
        const Sift &f = sift[i];
        if (rule[i].custom_targets || f.always) {
            return 0;
        }
        if (f.pair[0] != Sift::kNone) {
            *key = f.pair[0];
            return 1;
        }
        for (uint16_t b : f.byte) {
            if (b != Sift::kNone) {
                *key = b;
                return 2;
            }
        }
        return 0;
    };
    unsigned key = 0;
    for (ngx_uint_t i = 0; i < n; i++) {
        switch (kind(i, &key)) {
        case 1: x->pair_off[key + 1]++; break;
        case 2: x->byte_off[key + 1]++; break;
        default: break;
        }
    }
    for (unsigned k = 0; k < SiftIndex::kPairs; k++) {
        x->pair_off[k + 1] += x->pair_off[k];
    }
    for (unsigned k = 0; k < 256; k++) {
        x->byte_off[k + 1] += x->byte_off[k];
    }
    uint32_t pfill[SiftIndex::kPairs], bfill[256];
    ngx_memcpy(pfill, x->pair_off, sizeof(pfill));
    ngx_memcpy(bfill, x->byte_off, sizeof(bfill));
    for (ngx_uint_t i = 0; i < n; i++) {
        switch (kind(i, &key)) {
        case 1: pair_idx[pfill[key]++] = (uint32_t) i; break;
        case 2: byte_idx[bfill[key]++] = (uint32_t) i; break;
        default: rest[x->nrest++] = (uint32_t) i; break;
        }
    }
    x->pair_idx = pair_idx;
    x->byte_idx = byte_idx;
    x->rest = rest;
    return x;
}

// the registration ends with the pool that holds the sifts (the settings')
void sift_cleanup(void *data)
{
    auto *sift = static_cast<const Sift *>(data);
    ngx_uint_t o = 0;
    for (ngx_uint_t i = 0; i < kwaf_match_sifts.n; i++) {
        if (kwaf_match_sifts.entry[i].sift != sift) {
            kwaf_match_sifts.entry[o++] = kwaf_match_sifts.entry[i];
        }
    }
    kwaf_match_sifts.n = o;
}

Sift sift_of(const kwaf_rule_t *rl)
{
    Sift f;
    if (rl->regex) {
        if (rl->rx == NULL || rl->rx->regex == NULL) {
            f.always = true;
            return f;
        }
        ngx_regex_t *re = rl->rx->regex;
        uint32_t min = 0, type = 0, unit = 0;
        if (pcre2_pattern_info(re, PCRE2_INFO_MINLENGTH, &min) == 0) {
            f.min = min;
        }
        if (pcre2_pattern_info(re, PCRE2_INFO_FIRSTCODETYPE, &type) == 0 && type == 1
            && pcre2_pattern_info(re, PCRE2_INFO_FIRSTCODEUNIT, &unit) == 0 && unit < 256)
        {
            f.byte[0] = lower((u_char) unit);
        }
        if (pcre2_pattern_info(re, PCRE2_INFO_LASTCODETYPE, &type) == 0 && type == 1
            && pcre2_pattern_info(re, PCRE2_INFO_LASTCODEUNIT, &unit) == 0 && unit < 256)
        {
            f.byte[1] = lower((u_char) unit);
        }
        return f;
    }
    const ngx_str_t *p = rl->pattern;
    if (p == NULL || p->len == 0 || p->data == NULL) {
        f.always = true;
        return f;
    }
    f.min = p->len > UINT32_MAX ? UINT32_MAX : (uint32_t) p->len;
    if (p->len == 1) {
        f.byte[0] = lower(p->data[0]);
        return f;
    }
    // four of the pairs, spread over the pattern
    size_t last = p->len - 2;
    size_t at[4] = { 0, last / 3, 2 * last / 3, last };
    for (int k = 0; k < 4; k++) {
        f.pair[k] = (uint16_t) Prefilter::pair_slot(p->data[at[k]], p->data[at[k] + 1]);
    }
    return f;
}

ngx_int_t sift_rules(ngx_pool_t *pool, ngx_array_t *rules);

// The sifts of a rule array, registered on first use in a worker when the
// host did not register them. Only the settings' own arrays qualify: in a
// worker they and the cycle's pool live as long as the process.
const SiftEntry *sifts_for(ngx_array_t *rules, kwaf_main_conf_t *mcf)
{
    const SiftEntry *e = find_sift(rules);
    if (e || ngx_process != NGX_PROCESS_WORKER || mcf == NULL || ngx_cycle == NULL
        || ngx_cycle->pool == NULL)
    {
        return e;
    }
    for (int zi = 0; zi < KWAF_ZI_N; zi++) {
        if (rules == mcf->rl_rules[zi] || rules == mcf->lm_rules[zi]
            || rules == mcf->wl_rules[zi])
        {
            if (sift_rules(ngx_cycle->pool, rules) == NGX_OK) {
                return find_sift(rules);
            }
            break;
        }
    }
    return NULL;
}

// a NUL-terminated copy of a name in the request's tracked pool
bool copy_name(kwaf_request_ctx_t *ctx, ngx_str_t *src, ngx_str_t *dst,
    bool nul)
{
    u_char err = 0;
    size_t size = src->len + (nul ? 1 : 0);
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
    if (haystack == NULL || needle == NULL || nlen == 0 || nlen > hlen) {
        return NULL;
    }
    u_char first = lower(needle[0]);
    size_t last = hlen - nlen;
    for (size_t i = 0; i <= last; i++) {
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
        return dl > 0 && hlen > dl && host[hlen - dl - 1] == '.'
               && eq_nocase(host + hlen - dl, d, dl);
    };

    if (pattern[0] == '*') {
        const u_char *d = pattern + 1;
        size_t dl = plen - 1;
        if (dl && *d == '.') {
            d++;
            dl--;
        }
        return subdomain_of(d, dl) ? 0 : -1;
    }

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

    return (hlen == plen && eq_nocase(host, pattern, plen)) ? 0 : -1;
}

ngx_int_t check_asterisk(const u_char *text, size_t len)
{
    return text != NULL && len == 1 && text[0] == '*';
}

ngx_int_t waf_headers_match(const u_char *a, size_t alen, const u_char *b,
    size_t blen)
{
    return a != NULL && b != NULL && alen == blen && eq_nocase(a, b, alen);
}

uint64_t get_mz(ngx_str_t *name)
{
    if (name == NULL || name->data == NULL) {
        return 0;
    }
    const u_char *p = name->data;
    const u_char *end = p + name->len;
    if (p < end && *p == '$') {
        p++;
    }
    auto is = [&](const ngx_str_t &w) {
        return w.len && (size_t) (end - p) >= w.len && eq_nocase(p, w.data, w.len);
    };
    for (int i = 0; i < 5; i++) {
        if (is(mz_command[i])) {
            return 1u << i;
        }
    }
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
    return 0;
}

ngx_int_t check_subheaders(ngx_str_t *name)
{
    if (name == NULL || name->data == NULL) {
        return 0;
    }
    for (int i = 0; i < 3; i++) {
        const ngx_str_t &w = first_headers[i];
        if (name->len >= w.len && eq_nocase(name->data, w.data, w.len)) {
            return 1;
        }
    }
    return 0;
}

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
    while (bit > 1 && idx < KWAF_MZ_COMMANDS - 1) {
        bit >>= 1;
        idx++;
    }
    if (bit > 1) {
        idx = KWAF_MZ_COMMANDS - 1;
    }

    u_char *p = dst;
    u_char *last = dst + size - 1;   // room for the NUL
    auto put = [&](const u_char *s, size_t n) {
        size_t k = std::min(n, (size_t) (last - p));
        ngx_memcpy(p, s, k);
        p += k;
    };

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
    if (text == NULL || text->data == NULL || text->len == 0) {
        return NGX_DECLINED;
    }
    size_t start = 0, plen = 0;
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
        ngx_memzero(hit, sizeof(*hit));
        hit->start = (int32_t) start;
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
    if (rule == NULL || rule->custom_targets == NULL) {
        return 0;
    }
    if (ctx == NULL || r == NULL) {
        return 1;
    }

    auto *t = (kwaf_rule_target_t *) rule->custom_targets->elts;
    for (ngx_uint_t i = 0; i < rule->custom_targets->nelts; i++) {
        kwaf_rule_target_t *c = &t[i];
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
            if (ctx->body_skip_put || ctx->body_skip_post || ctx->body_skip
                || ctx->body_skip_binary || r->request_body == NULL)
            {
                break;
            }
            size_t total = 0;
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
            kwaf_pfree(body, &err, ctx->pool);
            break;
        }

        case KWAF_ZONE_HEADERS: {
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

        default:
            break;
        }

        if (!holds) {
            return 1;
        }
    }
    return 0;
}

ngx_int_t check_custom(kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_rule_t *rule, ngx_str_t *name)
{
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

// Works out the sifts of a rule array from the settings, kept in `pool`
// and forgotten when it goes. Matching uses them while the array is as it
// was here. NGX_DECLINED: the table is full (the array is matched unsifted).
ngx_int_t kwaf_match_sift_rules(ngx_pool_t *pool, ngx_array_t *rules)
{
    return sift_rules(pool, rules);
}

}  // extern "C"

namespace {

ngx_int_t sift_rules(ngx_pool_t *pool, ngx_array_t *rules)
{
    if (pool == NULL || rules == NULL || rules->nelts == 0) {
        return NGX_OK;
    }
    if (kwaf_match_sifts.n == sizeof(kwaf_match_sifts.entry) / sizeof(SiftEntry)) {
        return NGX_DECLINED;
    }
    auto *sift = static_cast<Sift *>(ngx_palloc(pool, rules->nelts * sizeof(Sift)));
    ngx_pool_cleanup_t *cln = ngx_pool_cleanup_add(pool, 0);
    if (sift == NULL || cln == NULL) {
        return NGX_ERROR;
    }
    auto *rule = static_cast<kwaf_rule_t *>(rules->elts);
    for (ngx_uint_t i = 0; i < rules->nelts; i++) {
        sift[i] = sift_of(&rule[i]);
    }
    // an array registered again is sifted anew
    for (ngx_uint_t i = 0; i < kwaf_match_sifts.n; i++) {
        if (kwaf_match_sifts.entry[i].rules == rules) {
            kwaf_match_sifts.entry[i].rules = NULL;
        }
    }
    const SiftIndex *index = index_sifts(pool, rule, sift, rules->nelts);
    if (index == NULL) {
        return NGX_ERROR;
    }
    kwaf_match_sifts.entry[kwaf_match_sifts.n++] = { rules, rules->elts, rules->nelts, sift,
                                                     index };
    cln->handler = sift_cleanup;
    cln->data = sift;
    return NGX_OK;
}

}  // namespace

extern "C" {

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
    Prefilter filter(value);
    const SiftEntry *sifted = sifts_for(rules, mcf);
    const Sift *sift = sifted ? sifted->sift : NULL;
    Walk walk(rules->nelts, sifted ? sifted->index : NULL, filter);

    for (ngx_uint_t i; walk.next(&i);) {
        kwaf_rule_t *rl = &rule[i];
        // a rule the sift rules out is passed over at once, unless it has
        // custom conditions, whose checks run as they always did
        bool maybe = sift == NULL || filter.passes(sift[i]);
        if (!maybe && rl->custom_targets == NULL) {
            continue;
        }
        if (!host_applies(rl, server, is_exemption(rl))) {
            continue;
        }
        if (rl->custom_targets && check_custom_fields(ctx, r, rl) != 0) {
            continue;
        }
        if (!maybe || (sift == NULL && !filter.may_match(rl))) {
            continue;
        }

        kwaf_match_t hit;
        ngx_memzero(&hit, sizeof(hit));
        if (pattern_test(value, rl, &hit, zone) != NGX_OK
            || hit.start < 0 || hit.start > hit.end)
        {
            continue;
        }
        hit.rule = rl;
        hit.zone = zone;
        hit.index = -1;

        if (name && name->len && name->data) {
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

        log_all_match(mcf, r, ctx, slot, false);
    }
    return count;
}

ngx_int_t get_rule_kv_entries(ngx_str_t *name, ngx_str_t *value,
    ngx_array_t *rules, ngx_array_t *hits, uint64_t zone,
    ngx_http_request_t *r, kwaf_main_conf_t *mcf)
{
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
        ngx_sprintf(hdr, "%V: %V", name, value);
        header.data = hdr;
        return true;
    };

    ngx_str_t *server = kwaf_request_server_name(r);
    ngx_int_t count = 0;
    auto *rule = (kwaf_rule_t *) rules->elts;
    static const ngx_str_t colon = ngx_string(": ");
    Prefilter header_filter(*name, colon, *value), value_filter(value);
    const SiftEntry *sifted = sifts_for(rules, mcf);
    const Sift *sift = sifted ? sifted->sift : NULL;
    Walk walk(rules->nelts, sifted ? sifted->index : NULL, header_filter, &value_filter);

    for (ngx_uint_t i; walk.next(&i);) {
        kwaf_rule_t *rl = &rule[i];
        // as in get_rule_entries: custom conditions are checked as ever
        if (sift && rl->custom_targets == NULL
            && !(rl->all_headers ? header_filter : value_filter).passes(sift[i]))
        {
            continue;
        }
        if (!host_applies(rl, server, is_exemption(rl))) {
            continue;
        }
        if (rl->custom_targets && check_custom_fields(ctx, r, rl) != 0) {
            continue;
        }

        ngx_str_t *subject;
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
        Prefilter &filter = subject == &header ? header_filter : value_filter;
        if (sift ? !filter.passes(sift[i]) : !filter.may_match(rl)) {
            continue;
        }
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

        log_all_match(mcf, r, ctx, slot, true);
    }
    return count;
}

}  // extern "C"
