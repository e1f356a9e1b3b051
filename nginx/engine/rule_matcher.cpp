// Vectorscan databases over the patterns of one rule array (see
// rule_matcher.h). Each match of a held pattern reports its rule's number
// (not once per scan: the library's single-match mode loses matches); what
// the database reports is a superset of what the rules' own tests find,
// never less:
// - a plain pattern is held as its bytes, ASCII case ignored, which is
//   exactly the plain search's rule;
// - an expression is held with the options rules are compiled with
//   (caseless, multi-line), or, where the library cannot run it as written
//   (back-references, look-arounds, \K, ...), in its prefilter form, which
//   matches at least wherever the expression does;
// - an expression or pattern that can match an empty text, has a NUL byte,
//   or that the library refuses in both forms is not held: its rule is
//   reported by every scan and tested as ever.
// Databases are compiled for whole blocks, which the library scans faster
// than pieces (a short text twice as fast): a text in pieces is joined
// first (scan_text).
// The headers of a request are scanned in one pass, joined by newlines
// (scan_each): a match within one header is a match of the joined text that
// ends within that header, as long as the pattern looks at no more of the
// text's edges than ^, $, \b and \B, which see a newline as they see the
// text's beginning or end (rules are multi-line). Patterns that may look
// further (\A, \z, an option turned off, ...) are kept in a database of
// their own, which scans each header alone.
#include "rule_matcher.h"
#include "rules_util.h"

#include <hs/hs.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <dlfcn.h>

// The library is built for several instruction sets and picks one by the
// processor. Its AVX-512 and AVX2 scanning lose matches (AVX-512: "(?s).q"
// is not reported behind 64 or more bytes of any kind; AVX2 too:
// "<(svg|img|body)[^>]+on\w+" beside "on\w+\s*=" is not reported in
// "<imgc==aEEEEEEEEEEEEEEElerON1 >&b=2"), so where the processor has either
// the SSE4.2 build of the scanner is called by name (looked up in the
// library), and databases are compiled for it. Its scans cost about the
// same. A library built for one instruction set only has no such names.

namespace kwaf_mm {

struct Matcher {
    ngx_uint_t      n;
    ngx_uint_t      words;
    hs_database_t  *db[kSubjects];       // NULL: no pattern of the subject held
    hs_database_t  *edge[kSubjects];     // kHeader, kNamed: the patterns that see
                                         // the text's edges, scanned text by text
    RuleBits        always[kSubjects];   // tested on every text of the subject
    RuleBits        custom;
    hs_scratch_t   *scratch;
    // the fewest bytes a match of each database spans: a shorter text is
    // not scanned, nor joined
    size_t          db_min[kSubjects];
    size_t          edge_min[kSubjects];
    // where a long text in pieces is joined; grown as needed
    u_char         *joined;
    size_t          joined_size;
};

namespace {

// the rules each subject tests (get_rule_kv_entries picks a header rule's
// text by these same flags)
bool in_subject(const kwaf_rule_t *rl, Subject s)
{
    switch (s) {
    case kValue:
        return true;
    case kHeader:
        return rl->all_headers != 0;
    default:
        return rl->all_headers == 0
               && (rl->named_targets != NULL || (rl->pattern == NULL && !rl->regex));
    }
}

struct Entry {
    unsigned     id;       // the rule's number in the array
    const char  *expr;
    unsigned     flags;
    bool         regex;
};

// Whether an expression may tell the edges of its text from a newline:
// \A, \z, \Z, \G, multi-line turned off ("(?-m)", "(?^)"), a verb such
// as a newline convention, or a construct that may fail for a neighbour's
// newline where the text's edge lets it match: a negative look-around, an
// atomic group, a condition or a possessive quantifier. Cautious: a comment
// or a class that holds such bytes counts too; quoted text (\Q..\E) does
// not.
bool sees_text_edges(const char *e)
{
    for (const char *p = e; *p; p++) {
        if (*p == '\\') {
            char c = p[1];
            if (c == 'Q') {
                const char *q = ngx_strstr(p + 2, "\\E");
                if (q == NULL) {
                    return false;                // the rest is literal
                }
                p = q + 1;
                continue;
            }
            if (c == '\0' || c == 'A' || c == 'z' || c == 'Z' || c == 'G') {
                return true;
            }
            p++;
            continue;
        }
        if (p[0] == '(' && p[1] == '*') {
            return true;
        }
        if ((p[0] == '*' || p[0] == '+' || p[0] == '?' || p[0] == '}') && p[1] == '+') {
            return true;
        }
        if (p[0] == '(' && p[1] == '?'
            && (p[2] == '!' || p[2] == '>' || p[2] == '(' || (p[2] == '<' && p[3] == '!')))
        {
            return true;
        }
        if (p[0] == '(' && p[1] == '?') {
            // multi-line turned off, or every option reset
            bool off = false;
            for (const char *q = p + 2; isalpha((unsigned char) *q) || *q == '-' || *q == '^';
                 q++)
            {
                off = off || *q == '-';
                if (*q == '^' || (off && *q == 'm')) {
                    return true;
                }
            }
        }
    }
    return false;
}

// The expression that holds a rule's pattern, from `tmp`; NULL when the
// pattern cannot be held (the rule is then tested on every text).
const char *expression_of(const kwaf_rule_t *rl, ngx_pool_t *tmp, unsigned *flags)
{
    const ngx_str_t *p = rl->pattern;
    if (p == NULL || p->len == 0 || p->data == NULL) {
        return NULL;
    }
    if (rl->regex) {
        if (rl->rx == NULL || rl->rx->regex == NULL
            || ngx_strlchr(p->data, p->data + p->len, '\0') != NULL)
        {
            return NULL;
        }
        // an expression that can match nothing hits texts the database
        // would not report
        uint32_t min = 0;
        if (pcre2_pattern_info(rl->rx->regex, PCRE2_INFO_MINLENGTH, &min) != 0 || min == 0) {
            return NULL;
        }
        auto *e = static_cast<char *>(ngx_pnalloc(tmp, p->len + 1));
        if (e == NULL) {
            return NULL;
        }
        ngx_memcpy(e, p->data, p->len);
        e[p->len] = '\0';
        hs_expr_info_t *info = NULL;
        hs_compile_error_t *err = NULL;
        *flags = HS_FLAG_CASELESS | HS_FLAG_MULTILINE;
        static const unsigned forms[2] = { 0, HS_FLAG_PREFILTER };
        for (unsigned extra : forms) {
            if (hs_expression_info(e, *flags | extra, &info, &err) == HS_SUCCESS) {
                bool empty = info->min_width == 0;
                free(info);
                if (empty) {
                    return NULL;
                }
                *flags |= extra;
                return e;
            }
            hs_free_compile_error(err);
        }
        return NULL;
    }

    // every byte as an escape: the pattern is matched as it stands
    auto *e = static_cast<char *>(ngx_pnalloc(tmp, p->len * 4 + 1));
    if (e == NULL) {
        return NULL;
    }
    static const char hex[] = "0123456789abcdef";
    char *o = e;
    for (size_t i = 0; i < p->len; i++) {
        *o++ = '\\';
        *o++ = 'x';
        *o++ = hex[p->data[i] >> 4];
        *o++ = hex[p->data[i] & 15];
    }
    *o = '\0';
    *flags = HS_FLAG_CASELESS;
    return e;
}

using scan_fn = hs_error_t (*)(const hs_database_t *, const char *, unsigned int,
    unsigned int, hs_scratch_t *, match_event_handler, void *);

// a function of the library's own build for one instruction set, by name
scan_fn library_scan(const char *name)
{
    Dl_info info;
    if (dladdr(reinterpret_cast<void *>(&hs_scan), &info) == 0 || info.dli_fname == NULL) {
        return NULL;
    }
    void *lib = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
    if (lib == NULL) {
        return NULL;
    }
    auto fn = reinterpret_cast<scan_fn>(dlsym(lib, name));
    dlclose(lib);                // the library stays: we are linked to it
    return fn;
}

struct Platform {
    scan_fn scan = hs_scan;
    hs_platform_info_t info;
    bool set = false;

    Platform()
    {
        if (hs_populate_platform(&info) != HS_SUCCESS || info.cpu_features == 0) {
            return;
        }
        if (scan_fn corei7_hs_scan = library_scan("corei7_hs_scan")) {
            scan = corei7_hs_scan;
            info.cpu_features = 0;
            set = true;
        }
    }
};

const Platform &platform()
{
    static const Platform p;
    return p;
}

// The fewest bytes a match of any of the k entries spans, as the library
// computes it for the forms compiled; 0 when one cannot be told.
size_t min_width(const Entry *e, ngx_uint_t k)
{
    size_t least = SIZE_MAX;
    for (ngx_uint_t i = 0; i < k && least > 0; i++) {
        hs_expr_info_t *info = NULL;
        hs_compile_error_t *err = NULL;
        if (hs_expression_info(e[i].expr, e[i].flags, &info, &err) != HS_SUCCESS) {
            hs_free_compile_error(err);
            return 0;
        }
        least = ngx_min(least, (size_t) info->min_width);
        free(info);
    }
    return least == SIZE_MAX ? 0 : least;
}

// One database from the entries. A pattern the whole set fails on is
// widened to its prefilter form, or left out (its rule then stays in
// `always`), and the set compiled again. *least: the fewest bytes a match
// of it spans.
hs_database_t *build(Entry *e, ngx_uint_t k, ngx_pool_t *tmp, RuleBits *always, size_t *least)
{
    *least = 0;
    auto *exprs = static_cast<const char **>(ngx_palloc(tmp, (k + 1) * sizeof(char *)));
    auto *flags = static_cast<unsigned *>(ngx_palloc(tmp, (k + 1) * sizeof(unsigned)));
    auto *ids = static_cast<unsigned *>(ngx_palloc(tmp, (k + 1) * sizeof(unsigned)));
    if (exprs == NULL || flags == NULL || ids == NULL) {
        return NULL;
    }
    while (k > 0) {
        for (ngx_uint_t i = 0; i < k; i++) {
            exprs[i] = e[i].expr;
            flags[i] = e[i].flags;
            ids[i] = e[i].id;
        }
        hs_database_t *db = NULL;
        hs_compile_error_t *err = NULL;
        const Platform &plat = platform();
        if (hs_compile_multi(exprs, flags, ids, (unsigned) k, HS_MODE_BLOCK,
                             plat.set ? &plat.info : NULL, &db, &err)
            == HS_SUCCESS)
        {
            for (ngx_uint_t i = 0; i < k; i++) {
                always->w[e[i].id >> 6] &= ~((uint64_t) 1 << (e[i].id & 63));
            }
            *least = min_width(e, k);
            return db;
        }
        int bad = err ? err->expression : -1;
        hs_free_compile_error(err);
        if (bad < 0 || (ngx_uint_t) bad >= k) {
            return NULL;                 // the set as a whole: all tested as ever
        }
        if (e[bad].regex && !(e[bad].flags & HS_FLAG_PREFILTER)) {
            e[bad].flags |= HS_FLAG_PREFILTER;
            continue;
        }
        e[bad] = e[--k];
    }
    return NULL;
}

void release(void *data)
{
    auto *m = static_cast<Matcher *>(data);
    for (int s = 0; s < kSubjects; s++) {
        if (m->edge[s]) {
            hs_free_database(m->edge[s]);
        }
        bool shared = false;
        for (int t = 0; t < s; t++) {
            shared = shared || m->db[t] == m->db[s];
        }
        if (m->db[s] && !shared) {
            hs_free_database(m->db[s]);
        }
    }
    if (m->scratch) {
        hs_free_scratch(m->scratch);
    }
    free(m->joined);
}

void set_bit(uint64_t *words, unsigned id)
{
    words[id >> 6] |= (uint64_t) 1 << (id & 63);
}

// context: the words of a rule set
int on_match(unsigned int id, unsigned long long from, unsigned long long to,
    unsigned int flags, void *context)
{
    set_bit(static_cast<uint64_t *>(context), id);
    return 0;
}

// the texts of one joined scan: where each ends in the block (its
// separator follows), and their rule sets
struct Joined {
    unsigned long long  ends[kEachMax];
    unsigned            n;
    uint64_t           *out;
    ngx_uint_t          words;
};

// a match goes to the text its last byte is in (or the separator after it)
int on_joined_match(unsigned int id, unsigned long long from, unsigned long long to,
    unsigned int flags, void *context)
{
    auto *j = static_cast<Joined *>(context);
    unsigned lo = 0, hi = j->n;
    while (lo < hi) {
        unsigned mid = (lo + hi) / 2;
        if (j->ends[mid] + 1 < to) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    if (lo < j->n) {
        set_bit(j->out + lo * j->words, id);
    }
    return 0;
}

bool same_entries(const Entry *a, ngx_uint_t ka, const Entry *b, ngx_uint_t kb)
{
    if (ka != kb) {
        return false;
    }
    for (ngx_uint_t i = 0; i < ka; i++) {
        if (a[i].id != b[i].id || a[i].flags != b[i].flags) {
            return false;
        }
    }
    return true;
}

}  // namespace

Matcher *compile(ngx_pool_t *pool, const kwaf_rule_t *rules, ngx_uint_t n)
{
    if (pool == NULL || rules == NULL || n == 0 || n > kMaxRules) {
        return NULL;
    }
    auto *m = static_cast<Matcher *>(ngx_pcalloc(pool, sizeof(Matcher)));
    ngx_pool_cleanup_t *cln = ngx_pool_cleanup_add(pool, 0);
    ngx_pool_t *tmp = ngx_create_pool(16384, pool->log);
    if (m == NULL || cln == NULL || tmp == NULL) {
        if (tmp) {
            ngx_destroy_pool(tmp);
        }
        return NULL;
    }
    m->n = n;
    m->words = (n + 63) / 64;
    cln->handler = release;
    cln->data = m;

    auto *exprs = static_cast<const char **>(ngx_pcalloc(tmp, n * sizeof(char *)));
    auto *flags = static_cast<unsigned *>(ngx_pcalloc(tmp, n * sizeof(unsigned)));
    bool ok = exprs != NULL && flags != NULL;
    for (ngx_uint_t i = 0; ok && i < n; i++) {
        if (rules[i].custom_targets) {
            m->custom.set(i);
        }
        exprs[i] = expression_of(&rules[i], tmp, &flags[i]);
    }

    Entry *input[kSubjects] = { NULL, NULL, NULL };
    ngx_uint_t count[kSubjects] = { 0, 0, 0 };
    for (int s = 0; ok && s < kSubjects; s++) {
        input[s] = static_cast<Entry *>(ngx_palloc(tmp, n * sizeof(Entry)));
        auto *work = static_cast<Entry *>(ngx_palloc(tmp, n * sizeof(Entry)));
        auto *edges = static_cast<Entry *>(ngx_palloc(tmp, n * sizeof(Entry)));
        if (input[s] == NULL || work == NULL || edges == NULL) {
            ok = false;
            break;
        }
        // the header subjects are scanned joined (scan_each)
        bool joined = s != kValue;
        ngx_uint_t k = 0, ke = 0;
        for (ngx_uint_t i = 0; i < n; i++) {
            if (in_subject(&rules[i], (Subject) s)) {
                m->always[s].set(i);
                if (exprs[i]) {
                    Entry e = { (unsigned) i, exprs[i], flags[i], rules[i].regex != 0 };
                    if (joined && e.regex && sees_text_edges(e.expr)) {
                        edges[ke++] = e;
                    } else {
                        input[s][k++] = e;
                    }
                }
            }
        }
        count[s] = k;
        if (ke > 0) {
            m->edge[s] = build(edges, ke, tmp, &m->always[s], &m->edge_min[s]);
            ok = m->edge[s] == NULL
                 || hs_alloc_scratch(m->edge[s], &m->scratch) == HS_SUCCESS;
        }
        // a subject with the same patterns as one before shares its database
        bool shared = false;
        for (int t = 0; t < s && !shared; t++) {
            if (m->db[t] && same_entries(input[t], count[t], input[s], k)) {
                m->db[s] = m->db[t];
                m->db_min[s] = m->db_min[t];
                for (ngx_uint_t i = 0; i < k; i++) {
                    unsigned id = input[s][i].id;
                    if (!m->always[t].test(id)) {
                        m->always[s].w[id >> 6] &= ~((uint64_t) 1 << (id & 63));
                    }
                }
                shared = true;
            }
        }
        if (!shared && k > 0) {
            ngx_memcpy(work, input[s], k * sizeof(Entry));
            m->db[s] = build(work, k, tmp, &m->always[s], &m->db_min[s]);
            ok = ok && (m->db[s] == NULL
                        || hs_alloc_scratch(m->db[s], &m->scratch) == HS_SUCCESS);
        }
    }
    ngx_destroy_pool(tmp);
    return ok ? m : NULL;
}

namespace {

// every rule of the array
void all_rules(const Matcher *m, uint64_t *out)
{
    for (ngx_uint_t i = 0; i < m->words; i++) {
        out[i] = ~(uint64_t) 0;
    }
    if (m->n & 63) {
        out[m->words - 1] = ((uint64_t) 1 << (m->n & 63)) - 1;
    }
}

// One scan of `db` (none: nothing to do) over a text in pieces, its matches
// to `fn`; a text shorter than `least` bytes holds no match and is not
// scanned. False when the scan failed.
bool scan_text(Matcher *m, const hs_database_t *db, size_t least, const ngx_str_t *pieces,
    unsigned npieces, match_event_handler fn, void *context)
{
    if (db == NULL) {
        return true;
    }
    const u_char *data = NULL;
    size_t size = 0;
    unsigned k = 0;
    for (unsigned i = 0; i < npieces; i++) {
        if (pieces[i].len == 0) {
            continue;
        }
        if (pieces[i].data == NULL || pieces[i].len > UINT32_MAX - size) {
            return false;
        }
        data = pieces[i].data;
        size += pieces[i].len;
        k++;
    }
    if (k == 0 || size < least) {
        return true;
    }
    // pieces are joined: on the stack when short, else in the matcher's
    // own buffer (a long header)
    constexpr size_t kShort = 1024;
    u_char block[kShort];
    if (k > 1) {
        u_char *to = block;
        if (size > kShort) {
            if (size > m->joined_size) {
                size_t want = ngx_max(size, (size_t) 8192);
                auto *grown = static_cast<u_char *>(malloc(want));
                if (grown == NULL) {
                    return false;
                }
                free(m->joined);
                m->joined = grown;
                m->joined_size = want;
            }
            to = m->joined;
        }
        u_char *p = to;
        for (unsigned i = 0; i < npieces; i++) {
            if (pieces[i].len > 0) {
                p = ngx_cpymem(p, pieces[i].data, pieces[i].len);
            }
        }
        data = to;
    }
    return platform().scan(db, reinterpret_cast<const char *>(data), (unsigned int) size, 0,
                           m->scratch, fn, context)
           == HS_SUCCESS;
}

}  // namespace

bool scan(Matcher *m, Subject subject, const ngx_str_t *pieces, unsigned npieces, RuleBits *out)
{
    const ngx_uint_t words = m->words;     // the stores may alias it
    const RuleBits &always = m->always[subject];
    for (ngx_uint_t i = 0; i < words; i++) {
        out->w[i] = always.w[i];
    }
    if (!scan_text(m, m->db[subject], m->db_min[subject], pieces, npieces, on_match, out->w)
        || !scan_text(m, m->edge[subject], m->edge_min[subject], pieces, npieces, on_match,
                      out->w))
    {
        // a text the library cannot scan: every rule may hit
        all_rules(m, out->w);
        return false;
    }
    return true;
}

bool scan_each(Matcher *m, Subject subject, const ngx_str_t *pieces, unsigned per, unsigned n,
    uint64_t *out)
{
    // words read once: the stores below may alias it
    const ngx_uint_t words = m->words;
    const RuleBits &always = m->always[subject];
    for (unsigned t = 0; t < n; t++) {
        for (ngx_uint_t i = 0; i < words; i++) {
            out[t * words + i] = always.w[i];
        }
    }
    bool ok = n <= kEachMax && subject != kValue;
    hs_database_t *db = m->db[subject];

    // The texts are copied one after another into one block, each followed
    // by a newline (the library scans one block much faster than many
    // small pieces); a text that does not fit is scanned alone.
    constexpr size_t kBlock = 4096;
    u_char block[kBlock];
    size_t used = 0;
    Joined j;
    j.n = 0;
    j.words = m->words;
    j.out = out;
    auto flush = [&]() {
        if (ok && used > 0 && used >= m->db_min[subject]) {
            ok = platform().scan(db, reinterpret_cast<const char *>(block),
                                 (unsigned int) used, 0, m->scratch, on_joined_match, &j)
                 == HS_SUCCESS;
        }
        used = 0;
        j.n = 0;
    };
    // a short piece goes over in one sixteen-byte move where it can be
    // read so (most header names and values); what lands past it is
    // written over or lies beyond the scanned length
    auto put = [&](const ngx_str_t &s) {
        if (s.len == 0) {
            return;
        }
#if defined(__SSE2__)
        if (s.len <= 16 && used + 16 <= kBlock
            && kwaf_rules::window_readable(s.data, s.data + s.len - 1))
        {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(block + used),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(s.data)));
            used += s.len;
            return;
        }
#endif
        ngx_memcpy(block + used, s.data, s.len);
        used += s.len;
    };
    for (unsigned t = 0; ok && db && t < n; t++) {
        const ngx_str_t *p = pieces + t * per;
        size_t size = 0;
        for (unsigned i = 0; i < per; i++) {
            size += p[i].len;
        }
        if (used + size + 1 > kBlock) {
            flush();
            j.out = out + t * m->words;
        }
        if (size + 1 > kBlock) {
            ok = scan_text(m, db, m->db_min[subject], p, per, on_match, out + t * m->words);
            j.out = out + (t + 1) * m->words;
            continue;
        }
        for (unsigned i = 0; i < per; i++) {
            put(p[i]);
        }
        j.ends[j.n++] = used;
        block[used++] = '\n';
    }
    flush();
    for (unsigned t = 0; ok && m->edge[subject] && t < n; t++) {
        ok = scan_text(m, m->edge[subject], m->edge_min[subject], pieces + t * per, per,
                       on_match, out + t * m->words);
    }
    if (!ok) {
        for (unsigned t = 0; t < n; t++) {
            all_rules(m, out + t * m->words);
        }
    }
    return ok;
}

const RuleBits &custom_rules(const Matcher *m)
{
    return m->custom;
}

ngx_uint_t words(const Matcher *m)
{
    return m->words;
}

}  // namespace kwaf_mm
