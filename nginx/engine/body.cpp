// Request body parsing: the BODY-zone step of the request driver, the body
// copies for the analyzers and the event record, body exclusions, and the
// Content-Type tables.
//
// Everything here reads what a client sent: every walk is bounded by its
// text and linear in it (removals, cuts and rewrites never rescan the whole
// text per hit).
#include "kwaf_engine.h"
#include "kwaf_event.h"
#include "kwaf_window.h"
#include "rules_util.h"

#include <cstdarg>
#include <cstdlib>
#include <string_view>

using kwaf_rules::lower;
using kwaf_rules::eq_nocase;

namespace {

using namespace std::string_view_literals;

constexpr const char *kLM = " (LM)";

void alloc_failed(kwaf_main_conf_t *mcf, ngx_http_request_t *r, size_t size, const char *site)
{
    kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR, r->connection->log, size, site);
}

const char *lm_suffix(kwaf_request_ctx_t *ctx)
{
    return ctx->lm ? kLM : "";
}

// a tracked block of len + 1 holding src and a NUL (NULL src: all zero);
// what is copied over is not zeroed first
u_char *tracked_copy(kwaf_request_ctx_t *ctx, const u_char *src, size_t len)
{
    u_char err = 0;
    if (src == nullptr) {
        return static_cast<u_char *>(kwaf_pcalloc(len + 1, &err, &ctx->pool));
    }
    auto *d = static_cast<u_char *>(kwaf_palloc(len + 1, &err, &ctx->pool));
    if (d) {
        ngx_memcpy(d, src, len);
        d[len] = '\0';
    }
    return d;
}

// text becomes a copy of src; false (text untouched) after logging a failure
bool set_copy(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_str_t *text, const u_char *src, size_t len, const char *site)
{
    u_char *d = tracked_copy(ctx, src, len);
    if (d == nullptr) {
        alloc_failed(mcf, r, len + 1, site);
        return false;
    }
    text->data = d;
    text->len = len;
    return true;
}

// One empty text for all: a request without a body sets several, and each
// was a block of its own. It is nobody's block (a release finds nothing)
// and only its terminating NUL is ever written.
u_char empty_text[1];

bool set_empty(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_str_t *text, const char *site)
{
    text->data = empty_text;
    text->len = 0;
    return true;
}

// the reason text of a verdict decided here
void set_reason(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const char *site, const char *fmt, ...)
{
    u_char err = 0;
    auto *d = static_cast<u_char *>(kwaf_pcalloc(KWAF_REASON_MAX, &err, &ctx->pool));
    if (d == nullptr) {
        alloc_failed(mcf, r, KWAF_REASON_MAX, site);
        return;
    }
    va_list args;
    va_start(args, fmt);
    u_char *last = ngx_vslprintf(d, d + KWAF_REASON_MAX - 1, fmt, args);
    va_end(args);
    *last = '\0';
    ctx->reason.data = d;
    ctx->reason.len = (size_t) (last - d);
}

// A template with one "%d" filled with n (the count may pass 32 bits).
bool format_d(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    const ngx_str_t &tpl, int64_t n, ngx_str_t *out, const char *site)
{
    std::string_view t((const char *) tpl.data, tpl.len);
    size_t at = t.find("%d");
    u_char num[NGX_INT64_LEN + 1];
    size_t nlen = (size_t) (ngx_sprintf(num, "%L", n) - num);
    size_t len = at == std::string_view::npos ? t.size() : t.size() - 2 + nlen;
    u_char *d = tracked_copy(ctx, nullptr, len);
    if (d == nullptr) {
        alloc_failed(mcf, r, len + 1, site);
        return false;
    }
    if (at == std::string_view::npos) {
        ngx_memcpy(d, t.data(), t.size());
    } else {
        u_char *p = ngx_cpymem(d, t.data(), at);
        p = ngx_cpymem(p, num, nlen);
        ngx_memcpy(p, t.data() + at + 2, t.size() - at - 2);
    }
    out->data = d;
    out->len = len;
    return true;
}

// bytes of the body that nginx holds in memory (file-only buffers hold none)
size_t memory_length(ngx_http_request_t *r)
{
    size_t len = 0;
    for (ngx_chain_t *cl = r->request_body->bufs; cl; cl = cl->next) {
        ngx_buf_t *b = cl->buf;
        if (b && ngx_buf_in_memory(b) && b->pos && b->last > b->pos) {
            len += (size_t) (b->last - b->pos);
        }
    }
    return len;
}

// the in-memory body in chain order into a tracked block of len + 1, the
// rest (the NUL at least) zero
u_char *copy_body(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, size_t len)
{
    u_char err = 0;
    auto *d = static_cast<u_char *>(kwaf_palloc(len + 1, &err, &ctx->pool));
    if (d == nullptr) {
        return nullptr;
    }
    u_char *p = d;
    for (ngx_chain_t *cl = r->request_body->bufs; cl; cl = cl->next) {
        ngx_buf_t *b = cl->buf;
        if (b && ngx_buf_in_memory(b) && b->pos && b->last > b->pos) {
            size_t n = (size_t) (b->last - b->pos);
            n = ngx_min(n, len - (size_t) (p - d));
            p = ngx_cpymem(p, b->pos, n);
        }
    }
    ngx_memzero(p, (size_t) (d + len + 1 - p));
    return d;
}

bool method_is(ngx_http_request_t *r, ngx_uint_t m)
{
    return (r->method & m) != 0;
}

bool ct_is(ngx_http_request_t *r, std::string_view word)
{
    ngx_table_elt_t *ct = r->headers_in.content_type;
    return ct && ct->value.len >= word.size()
           && eq_nocase(ct->value.data, (const u_char *) word.data(), word.size());
}

// Whether the body goes through the multipart walk: multipart bodies, and
// any body with more than one Content-Type, which the walk refuses (readers
// take different ones).
bool multipart_walked(ngx_http_request_t *r)
{
    return ct_is(r, "multipart/form-data"sv) || kwaf_content_type_repeated(r);
}

// Whether the application reads the body as a form, where a '+' sent as it
// is stands for a blank: sent as a form, or with no Content-Type (which
// some frameworks read as a form).
bool read_as_form(ngx_http_request_t *r)
{
    return r->headers_in.content_type == nullptr
           || ct_is(r, "application/x-www-form-urlencoded"sv);
}

// Whether the event's copy holds the in-memory body (len bytes) and
// neither it nor a text that is it is changed or released while the
// request lives: no multipart rewrite (of the event's copy), no exclusions
// (which cut the body's text and replace the analyzer's copy), and nothing
// for the event's writer to clean or to replace as too large.
bool event_copy_is_body(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, size_t len)
{
    const ngx_str_t &ev = ctx->event_body;
    if (len == 0 || len >= KWAF_BODY_SMALL || ev.len != len || ev.data == nullptr
        || ctx->exclusions != nullptr || ctx->body_removed
        || multipart_walked(r))
    {
        return false;
    }
    const u_char *p = ev.data;
    for (ngx_chain_t *cl = r->request_body->bufs; cl; cl = cl->next) {
        ngx_buf_t *b = cl->buf;
        if (b && ngx_buf_in_memory(b) && b->pos && b->last > b->pos) {
            size_t n = ngx_min((size_t) (b->last - b->pos), len - (size_t) (p - ev.data));
            if (ngx_memcmp(p, b->pos, n) != 0) {
                return false;
            }
            p += n;
        }
    }
    return p == ev.data + len && !kwaf_clean_needed(ev.data, len);
}

// --- Content-Type tables ------------------------------------------------------

constexpr std::string_view bin_types[KWAF_BIN_CT_N] = {
    "application/andrew-inset"sv, "application/applixware"sv, "application/cu-seeme"sv,
    "application/epub+zip"sv, "application/gzip"sv, "application/java-archive"sv,
    "application/mac-"sv, "application/marc"sv, "application/mathematica"sv,
    "application/mbox"sv, "application/mp4"sv, "application/msword"sv, "application/mxf"sv,
    "application/octet-stream"sv, "application/oda"sv, "application/ogg"sv,
    "application/onenote"sv, "application/pdf"sv, "application/pgp-"sv,
    "application/pics-rules"sv, "application/pkcs"sv, "application/pkix"sv,
    "application/postscript"sv, "application/prs.cww"sv,
    "application/relax-ng-compact-syntax"sv, "application/resource-lists"sv,
    "application/scvp-"sv, "application/sdp"sv, "application/set-"sv,
    "application/sparql-"sv, "application/vnd."sv, "application/winhlp"sv,
    "application/x-7z-compressed"sv, "application/x-abiword"sv,
    "application/x-ace-compressed"sv, "application/x-alz-compressed"sv,
    "application/x-apple-diskimage"sv, "application/x-arj"sv, "application/x-astrotite-afa"sv,
    "application/x-authorware-"sv, "application/x-b1"sv, "application/x-bcpio"sv,
    "application/x-bittorrent"sv, "application/x-brotli"sv, "application/x-bzip"sv,
    "application/x-cdlink"sv, "application/x-cfs-compressed"sv, "application/x-chess-pgn"sv,
    "application/x-compressed"sv, "application/x-cpio"sv, "application/x-csh"sv,
    "application/x-csv"sv, "application/x-dar"sv, "application/x-debian-package"sv,
    "application/x-dgc-compressed"sv, "application/x-director"sv, "application/x-doom"sv,
    "application/x-dvi"sv, "application/x-ecmascript"sv, "application/x-freearc"sv,
    "application/x-futuresplash"sv, "application/x-gca-compressed"sv,
    "application/x-gnumeric"sv, "application/x-gtar"sv, "application/x-gzip"sv,
    "application/x-hdf"sv, "application/x-killustrator"sv, "application/x-krita"sv,
    "application/x-latex"sv, "application/x-lz"sv, "application/x-mobipocket-ebook"sv,
    "application/x-ms"sv, "application/x-netcdf"sv, "application/x-pdf"sv,
    "application/x-pkcs"sv, "application/x-python-code"sv, "application/x-rar-compressed"sv,
    "application/x-redhat-package-manager"sv, "application/x-rpm"sv,
    "application/x-shockwave-flash"sv, "application/x-silverlight-app"sv,
    "application/x-snappy-framed"sv, "application/x-sqlite3"sv, "application/x-stuffit"sv,
    "application/x-sv4"sv, "application/x-tar"sv, "application/x-tcl"sv, "application/x-tex"sv,
    "application/x-trash"sv, "application/x-ustar"sv, "application/x-wais-source"sv,
    "application/x-x509-ca-cert"sv, "application/x-xar"sv, "application/x-xfig"sv,
    "application/x-xpinstall"sv, "application/x-xz"sv, "application/x-zip-compressed"sv,
    "application/x-zoo"sv, "application/zip"sv, "application/zstd"sv, "audio/"sv, "font/"sv,
    "image/"sv, "model/"sv, "video/"sv, "x-conference/x-cooltalk"sv,
};

// The request table without the types a response may well carry as text
// or that are never answered, plus script and style types.
constexpr std::string_view response_dropped[] = {
    "application/octet-stream"sv, "application/pgp-"sv, "application/pkcs"sv,
    "application/postscript"sv, "application/x-cpio"sv, "application/x-csh"sv,
    "application/x-pkcs"sv, "application/x-python-code"sv, "application/x-x509-ca-cert"sv,
};
constexpr std::string_view response_added[] = {
    "application/x-javascript"sv, "application/javascript"sv, "text/javascript"sv,
    "text/jscript"sv, "text/livescript"sv, "text/css"sv,
};

struct ResponseTable {
    std::string_view t[KWAF_RESPONSE_CT_N] = {};
    size_t n = 0;
    constexpr ResponseTable()
    {
        for (auto e : bin_types) {
            bool dropped = false;
            for (auto d : response_dropped) {
                dropped = dropped || d == e;
            }
            if (!dropped) {
                t[n++] = e;
            }
            if (e == "application/zstd"sv) {
                for (auto a : response_added) {
                    t[n++] = a;
                }
            }
        }
    }
};

constexpr ResponseTable response_types{};
static_assert(response_types.n == KWAF_RESPONSE_CT_N, "response Content-Type table");

constexpr bool lower_case(const std::string_view *table, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        for (char c : table[i]) {
            if (c >= 'A' && c <= 'Z') {
                return false;
            }
        }
    }
    return true;
}
static_assert(lower_case(bin_types, KWAF_BIN_CT_N)
              && lower_case(response_types.t, response_types.n),
              "Content-Type entries are compared with lower-cased text");

// The entries of a table by two of their bytes, the 13th and the 15th (past
// "application/" and "application/x-"): a text can only start with the
// entries of its own bucket or with those of fifteen bytes and less (bucket
// 256), so a lookup compares a handful instead of the whole table.
constexpr size_t kKeyA = 12, kKeyB = 14, kShort = 256;

// the bucket of an entry or text of `len` bytes whose bytes are `at`
template <typename At>
constexpr size_t bucket_of(size_t len, At at)
{
    return len > kKeyB ? (size_t) (((unsigned) at(kKeyA) * 31u + at(kKeyB)) & 255u) : kShort;
}

template <size_t N>
struct EntryIndex {
    uint8_t order[N] = {};          // entry numbers, bucket by bucket
    uint16_t start[258] = {};       // bucket k: order[start[k] .. start[k + 1])

    constexpr EntryIndex(const std::string_view (&table)[N], size_t n)
    {
        size_t key[N] = {}, fill[258] = {};
        n = n < N ? n : N;
        for (size_t i = 0; i < n; i++) {
            const std::string_view e = table[i];
            key[i] = bucket_of(e.size(), [&](size_t p) { return (u_char) e[p]; });
            start[key[i] + 1]++;
        }
        for (size_t k = 1; k < 258; k++) {
            start[k] = (uint16_t) (start[k] + start[k - 1]);
            fill[k] = start[k];
        }
        for (size_t i = 0; i < n; i++) {
            order[fill[key[i]]++] = (uint8_t) i;
        }
    }
};

// Proof that the index finds what a walk of the whole table finds, for
// every entry and its prefixes about the bucket edges (texts of fifteen
// bytes and less, entries of fifteen bytes and less).
// whether t starts with e (the bytes past "application/" compared first:
// the proof below stays within a compiler's evaluation limits)
constexpr bool starts(std::string_view t, std::string_view e)
{
    if (t.size() < e.size()) {
        return false;
    }
    const char *tp = t.data(), *ep = e.data();
    size_t n = e.size();
    for (size_t k = n > kKeyA ? kKeyA : 0; k < n; k++) {
        if (tp[k] != ep[k]) {
            return false;
        }
    }
    for (size_t k = 0; k < kKeyA && k < n; k++) {
        if (tp[k] != ep[k]) {
            return false;
        }
    }
    return true;
}

template <size_t N>
constexpr bool walk_has(const std::string_view (&table)[N], size_t n, std::string_view t)
{
    for (size_t i = 0; i < n && i < N; i++) {
        if (starts(t, table[i])) {
            return true;
        }
    }
    return false;
}

template <size_t N>
constexpr bool index_has(const std::string_view (&table)[N], const EntryIndex<N> &index,
    std::string_view t)
{
    for (size_t k : { kShort, bucket_of(t.size(), [&](size_t p) { return (u_char) t[p]; }) }) {
        for (size_t j = index.start[k]; j < index.start[k + 1]; j++) {
            if (starts(t, table[index.order[j]])) {
                return true;
            }
        }
    }
    return false;
}

template <size_t N>
constexpr bool index_agrees(const std::string_view (&table)[N], size_t n)
{
    EntryIndex<N> index(table, n);
    for (size_t i = 0; i < n && i < N; i++) {
        // the bucket edges, and the entry whole
        for (size_t cut : { kKeyB, kKeyB + 1, table[i].size() }) {
            std::string_view t = table[i].substr(0, ngx_min(cut, table[i].size()));
            if (walk_has(table, n, t) != index_has(table, index, t)) {
                return false;
            }
        }
    }
    return true;
}

template <size_t N>
ngx_int_t starts_with_entry(const std::string_view (&table)[N], const EntryIndex<N> &index,
    size_t len, const u_char *text)
{
    if (text == nullptr) {
        return 0;
    }
    // the text's beginning lower-cased once, then plain compares
    u_char head[64];
    size_t hl = ngx_min(len, sizeof(head));
    for (size_t i = 0; i < hl; i++) {
        head[i] = lower(text[i]);
    }
    auto bucket_has = [&](size_t k) {
        for (size_t j = index.start[k]; j < index.start[k + 1]; j++) {
            const auto &e = table[index.order[j]];
            if (len < e.size()) {
                continue;
            }
            if (e.size() <= hl ? ngx_memcmp(head, e.data(), e.size()) == 0
                               : eq_nocase(text, (const u_char *) e.data(), e.size()))
            {
                return true;
            }
        }
        return false;
    };
    if (bucket_has(kShort)) {
        return 1;
    }
    size_t k = bucket_of(len, [&](size_t p) { return head[p]; });
    return k != kShort && bucket_has(k) ? 1 : 0;
}

static_assert(index_agrees(bin_types, KWAF_BIN_CT_N),
              "the Content-Type index finds what the table walk finds");
static_assert(index_agrees(response_types.t, response_types.n),
              "the response Content-Type index finds what the table walk finds");

// --- the hit arrays of one body pass -----------------------------------------------

struct Hits {
    ngx_array_t *wl = nullptr, *rl = nullptr, *lm = nullptr, *dedup = nullptr,
                *scratch = nullptr;
    kwaf_rules::PassHits<5> hits;

    void make(ngx_http_request_t *r)
    {
        ngx_array_t **all[] = { &wl, &rl, &lm, &dedup, &scratch };
        for (size_t i = 0; i < 5; i++) {
            *all[i] = hits.fresh(i, r->pool);
        }
    }

    void destroy()
    {
        // newest first: the pool takes back only what was allocated last
        for (ngx_array_t **a : { &scratch, &dedup, &lm, &rl, &wl }) {
            kwaf_array_destroy(*a);
            *a = nullptr;
        }
    }
};

bool body_unset(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    return is_unset_rule(ctx, mcf->unset_rules, KWAF_ZONE_BODY, r) != 0;
}

// Whether the decoded text of the body can tell anything: the BODY rules
// match it, and the re-inspection passes after them decode it further only
// with BODY rules or a decoded hit already found (else they end at once).
// Without, the text is neither decoded nor cleaned.
bool body_text_read(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx)
{
    ngx_array_t *rl = mcf->rl_rules[KWAF_ZI_BODY];
    return (rl && rl->nelts) || ctx->b64_hits_found || ctx->u16_hits_found
           || ctx->hits_aux == nullptr;
}

// rule matching of the whole body text (zone 8, no name)
void match_body(kwaf_main_conf_t *mcf, ngx_http_request_t *r, ngx_str_t *text, Hits &h)
{
    if (get_rule_entries(text, mcf->rl_rules[KWAF_ZI_BODY], h.rl, KWAF_ZONE_BODY, r, mcf,
                         nullptr) <= 0)
    {
        return;
    }
    if (mcf->lm_rules[KWAF_ZI_BODY]) {
        get_rule_entries(text, mcf->lm_rules[KWAF_ZI_BODY], h.lm, KWAF_ZONE_BODY, r, mcf,
                         nullptr);
    }
    if (h.rl->nelts && mcf->wl_rules[KWAF_ZI_BODY]) {
        get_rule_entries(text, mcf->wl_rules[KWAF_ZI_BODY], h.wl, KWAF_ZONE_BODY, r, mcf,
                         nullptr);
    }
}

// learning mode, extended whitelists, de-duplication, whitelists, scores
void judge(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r, Hits &h)
{
    if (h.rl->nelts == 0) {
        return;
    }
    ngx_array_t *rl = h.rl;
    if (h.lm->nelts) {
        apply_lm_entries(mcf, r, h.lm, rl, h.scratch);
        rl = h.scratch;
    }
    if (ctx->erl_wl > 0) {
        ngx_array_t *out = ngx_array_create(r->pool, 2, sizeof(kwaf_match_t));
        if (out == nullptr) {
            alloc_failed(mcf, r, 2 * sizeof(kwaf_match_t), "rp232");
            return;
        }
        apply_erl_wl_entries(mcf, r, ctx, rl, KWAF_ZONE_BODY, out);
        rl = out;
    }
    // whitelists first: a list rule naming a multipart field judges each
    // part's own hit, and one rule's hit in another part must not be folded
    // away into the named part's before that
    apply_wl_entries(mcf, r, h.wl, rl, h.dedup);
    ngx_int_t n = remove_double_entries(mcf, r, h.dedup, ctx->hit_list);
    if (n > 0) {
        check_scores(mcf, ctx, (ngx_uint_t) n, r, &ctx->score_body);
    }
}

bool eligible(ngx_url_t *addr)
{
    return addr != nullptr;
}

// selection A (form, other and missing types)
void av_select_whole(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx)
{
    if (ctx->av_body.len == 0) {
        return;
    }
    bool any_kind = ctx->file_parts != 0 || ctx->ct_binary == 1 || ctx->ct_missing == 1;
    if (eligible(mcf->clam_addr) && (!mcf->clam_binary_only || any_kind)) {
        ctx->clam_part = ctx->av_body;
        ctx->clam_send = 1;
    }
    if (eligible(mcf->icap_addr) && (!mcf->icap_binary_only || any_kind)) {
        ctx->icap_part = ctx->av_body;
        ctx->icap_send = 1;
    }
}

// selection B (multipart): the text without its file parts, or the stored parts
void av_select_parts(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx)
{
    if (!(eligible(mcf->clam_addr) || eligible(mcf->icap_addr)) || ctx->av_body.len == 0) {
        return;
    }
    if (!mcf->clam_binary_only && !mcf->icap_binary_only) {
        ctx->clam_part = ctx->av_body;
        ctx->icap_part = ctx->av_body;
    } else {
        auto take = [&](int64_t *left, ngx_str_t *part) {
            ngx_array_t *a = ctx->av_parts;
            if (*left > 0 && a && (ngx_uint_t) *left <= a->nelts) {
                *part = static_cast<ngx_str_t *>(a->elts)[*left - 1];
                (*left)--;
            }
        };
        take(&ctx->clam_parts_left, &ctx->clam_part);
        take(&ctx->icap_parts_left, &ctx->icap_part);
    }
    if (eligible(mcf->clam_addr) && (!mcf->clam_binary_only || ctx->file_parts != 0)) {
        ctx->clam_send = 1;
    }
    if (eligible(mcf->icap_addr) && (!mcf->icap_binary_only || ctx->file_parts != 0)) {
        ctx->icap_send = 1;
    }
}

// text takes src's bytes in a block of its own (the old one goes back)
bool replace_text(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_str_t *text, const ngx_str_t *src, const char *site)
{
    u_char *old = text->data;
    if (!set_copy(mcf, ctx, r, text, src->data, src->len, site)) {
        return false;
    }
    if (old) {
        u_char err = 0;
        kwaf_pfree(old, &err, ctx->pool);
    }
    return true;
}

// Case-insensitive KMP failure table of a needle (lower-cased in nl).
bool kmp_table(const ngx_str_t *needle, u_char *nl, size_t *fail)
{
    size_t m = needle->len;
    for (size_t i = 0; i < m; i++) {
        nl[i] = lower(needle->data[i]);
    }
    fail[0] = 0;
    size_t k = 0;
    for (size_t i = 1; i < m; i++) {
        while (k > 0 && nl[i] != nl[k]) {
            k = fail[k - 1];
        }
        if (nl[i] == nl[k]) {
            k++;
        }
        fail[i] = k;
    }
    return true;
}

size_t kmp_step(const u_char *nl, const size_t *fail, size_t q, u_char c)
{
    c = lower(c);
    while (q > 0 && nl[q] != c) {
        q = fail[q - 1];
    }
    return nl[q] == c ? q + 1 : q;
}

constexpr size_t RX_BACKUP = 256;   // bytes before a cut searched again

}  // namespace

extern "C" {

ngx_str_t body_too_large = ngx_string("Body is too large (%d bytes)");

void kwaf_array_destroy(ngx_array_t *a)
{
    if (a) {
        ngx_array_destroy(a);
    }
}

ngx_int_t check_bin_exclude_content_type(size_t len, u_char *text)
{
    static constexpr EntryIndex<KWAF_BIN_CT_N> index(bin_types, KWAF_BIN_CT_N);
    return starts_with_entry(bin_types, index, len, text);
}

ngx_int_t check_response_exclude_content_type(size_t len, u_char *text)
{
    static constexpr EntryIndex<KWAF_RESPONSE_CT_N> index(response_types.t, response_types.n);
    return starts_with_entry(response_types.t, index, len, text);
}

ngx_int_t check_response_exclude_by_content_type(ngx_http_request_t *r)
{
    if (r->headers_out.content_type.len) {
        return check_response_exclude_content_type(r->headers_out.content_type.len,
                                                   r->headers_out.content_type.data);
    }
    for (ngx_list_part_t *part = &r->headers_out.headers.part; part; part = part->next) {
        auto *h = static_cast<ngx_table_elt_t *>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts; i++) {
            if (h[i].key.len == 12
                && eq_nocase(h[i].key.data, (const u_char *) "Content-Type", 12))
            {
                return check_response_exclude_content_type(h[i].value.len, h[i].value.data);
            }
        }
    }
    return 0;
}

// Removes every occurrence of needle, including those that removals join
// together, as a repeated leftmost search would: one pass that drops a
// match as soon as it is complete and then re-reads only the last m - 1
// kept bytes (a partial match never spans more).
ngx_int_t exclude_plain_str(ngx_str_t *text, ngx_str_t *needle)
{
    if (text == nullptr || text->data == nullptr || needle == nullptr
        || needle->data == nullptr || needle->len == 0 || text->len < needle->len)
    {
        return 0;
    }
    size_t m = needle->len;
    auto *nl = static_cast<u_char *>(std::malloc(m));
    auto *fail = static_cast<size_t *>(std::malloc(m * sizeof(size_t)));
    if (nl == nullptr || fail == nullptr) {
        std::free(nl);
        std::free(fail);
        return 0;
    }
    kmp_table(needle, nl, fail);

    u_char *b = text->data;
    size_t n = text->len, k = 0, q = 0;
    ngx_int_t count = 0;
    for (size_t i = 0; i < n; i++) {
        u_char c = b[i];
        b[k++] = c;
        q = kmp_step(nl, fail, q, c);
        if (q == m) {
            k -= m;
            count++;
            q = 0;
            for (size_t t = k >= m - 1 ? k - (m - 1) : 0; t < k; t++) {
                q = kmp_step(nl, fail, q, b[t]);
            }
        }
    }
    if (count) {
        text->len = k;
        b[k] = '\0';
    }
    std::free(nl);
    std::free(fail);
    return count;
}

// Removes the pattern's leftmost match until none is left. After a cut the
// search goes on RX_BACKUP bytes before it (a match that a cut joins is
// found again) instead of from the start, so many matches stay linear. A
// pattern that matches the empty string ends the removals.
ngx_int_t exclude_plain_rx(ngx_str_t *text, ngx_regex_compile_t *pattern)
{
    if (text == nullptr || text->data == nullptr || pattern == nullptr
        || pattern->regex == nullptr)
    {
        return 0;
    }
    auto *re = reinterpret_cast<pcre2_code *>(pattern->regex);
    // the pattern's own memory functions only work while nginx compiles:
    // the match data comes from the default allocator
    uint32_t groups = 0;
    pcre2_pattern_info(re, PCRE2_INFO_CAPTURECOUNT, &groups);
    pcre2_match_data *md = pcre2_match_data_create(groups + 1, nullptr);
    if (md == nullptr) {
        return 0;
    }
    u_char *b = text->data;
    size_t n = text->len;
    size_t k = 0;   // kept bytes: [0, k)
    size_t j = 0;   // bytes still to search: [j, n)
    ngx_int_t count = 0;

    for (;;) {
        size_t w = ngx_min(k, RX_BACKUP);
        if (w && k != j) {
            ngx_memmove(b + j - w, b + k - w, w);
        }
        k -= w;
        j -= w;
        int rc = pcre2_match(re, b + j, n - j, 0, k > 0 ? PCRE2_NOTBOL : 0, md, nullptr);
        if (rc < 0) {
            break;
        }
        PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
        size_t s = ov[0], e = ov[1];
        if (e <= s || j + e > n) {
            break;
        }
        if (k != j) {
            ngx_memmove(b + k, b + j, s);
        }
        k += s;
        j += e;
        count++;
    }
    pcre2_match_data_free(md);

    if (count) {
        if (k != j) {
            ngx_memmove(b + k, b + j, n - j);
        }
        text->len = k + (n - j);
        b[text->len] = '\0';
    }
    return count;
}

ngx_int_t exclude_from_body(kwaf_request_ctx_t *ctx, ngx_http_request_t *, ngx_str_t *text)
{
    if (ctx->exclusions == nullptr) {
        return 0;
    }
    ngx_int_t total = 0;
    auto **entries = static_cast<kwaf_exclusion_t **>(ctx->exclusions->elts);
    for (ngx_uint_t i = 0; i < ctx->exclusions->nelts; i++) {
        kwaf_exclusion_t *e = entries[i];
        if (e == nullptr || e->kind != KWAF_EXCL_BODY_TEXT || e->items == nullptr) {
            continue;
        }
        auto *items = static_cast<kwaf_exclusion_item_t *>(e->items->elts);
        for (ngx_uint_t j = 0; j < e->items->nelts; j++) {
            total += e->regex ? exclude_plain_rx(text, items[j].pattern)
                              : exclude_plain_str(text, &items[j].text);
        }
    }
    return total;
}

ngx_int_t exclude_from_json_body(kwaf_request_ctx_t *ctx, ngx_http_request_t *,
    ngx_str_t *text)
{
    if (ctx->exclusions == nullptr || text == nullptr || text->data == nullptr) {
        return 0;
    }
    auto **entries = static_cast<kwaf_exclusion_t **>(ctx->exclusions->elts);
    bool any = false;
    for (ngx_uint_t i = 0; i < ctx->exclusions->nelts && !any; i++) {
        any = entries[i] && entries[i]->kind == KWAF_EXCL_JSON_VALUE && entries[i]->items;
    }
    if (!any) {
        return 0;
    }
    void *doc = nullptr;
    if (kwaf_json_parse(text->len, text->data, &doc) != 0) {
        return 0;
    }
    ngx_int_t count = 0;
    for (ngx_uint_t i = 0; i < ctx->exclusions->nelts; i++) {
        kwaf_exclusion_t *e = entries[i];
        if (e == nullptr || e->kind != KWAF_EXCL_JSON_VALUE || e->items == nullptr) {
            continue;
        }
        auto *items = static_cast<kwaf_exclusion_item_t *>(e->items->elts);
        for (ngx_uint_t j = 0; j < e->items->nelts; j++) {
            kwaf_exclusion_item_t *it = &items[j];
            ngx_int_t rc;
            if (e->regex) {
                rc = it->path
                    ? kwaf_json_nullify_object_by_path_aex_regexp(
                          doc, static_cast<ngx_regex_compile_t *>(it->path))
                    : kwaf_json_nullify_object_by_regexp(doc, it->pattern);
            } else {
                rc = it->path
                    ? kwaf_json_nullify_object_by_path_aex(doc, static_cast<ngx_str_t *>(it->path))
                    : kwaf_json_nullify(doc, &it->text);
            }
            if (rc == 0) {
                count++;
            }
        }
    }
    if (count > 0) {
        // The written document can be longer than the text it came from (a
        // one-digit value turned null, numbers written in full): it goes to
        // a block of its own, and the text stays as it was if even a roomy
        // one is too small.
        bool written = false;
        for (size_t cap : { text->len, 8 * text->len + 64 }) {
            u_char *d = tracked_copy(ctx, nullptr, cap);
            if (d == nullptr) {
                break;
            }
            ngx_str_t out = { cap, d };
            if (kwaf_json_to_plain_string(doc, cap, &out) == NGX_OK) {
                u_char err = 0;
                kwaf_pfree(text->data, &err, ctx->pool);
                *text = out;
                text->data[text->len] = '\0';
                written = true;
                break;
            }
            u_char err = 0;
            kwaf_pfree(d, &err, ctx->pool);
        }
        if (!written) {
            count = 0;
        }
    }
    kwaf_json_free(doc);
    return count;
}

ngx_int_t kwaf_form_decode(ngx_str_t *in, ngx_str_t *out, kwaf_pool_t **pool, bool in_owned)
{
    size_t s, e;
    if (in->data == nullptr || !kwaf_form_b64_stretch(in->data, in->len, 0, &s, &e)) {
        return kwaf_decode_passes(in, out, pool, in_owned);
    }
    u_char err = 0;
    // what is decoded is never longer than what it was
    auto *buf = static_cast<u_char *>(kwaf_palloc(in->len + 1, &err, pool));
    if (buf == nullptr) {
        return kwaf_decode_passes(in, out, pool, in_owned);     // nothing cut
    }
    // The text around each stretch is decoded piece by piece: a cut never
    // joins what stood before it and what stood behind it into an escape.
    ngx_int_t rc = 0;
    size_t w = 0, from = 0;
    for (bool more = true;;) {
        ngx_str_t piece = { (more ? s : in->len) - from, in->data + from }, dec;
        ngx_int_t n = kwaf_decode_passes(&piece, &dec, pool, false);
        rc = n < 0 ? -1 : rc < 0 ? rc : ngx_max(rc, n);
        ngx_memcpy(buf + w, dec.data, dec.len);
        w += dec.len;
        if (dec.data != piece.data) {
            kwaf_pfree(dec.data, &err, *pool);
        }
        if (!more) {
            break;
        }
        from = e;
        more = kwaf_form_b64_stretch(in->data, in->len, from, &s, &e);
    }
    buf[w] = '\0';
    if (in_owned) {
        kwaf_pfree(in->data, &err, *pool);
    }
    *out = { w, buf };
    return rc;
}

void body_decode(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, ngx_str_t *text)
{
    if (text == nullptr || text->data == nullptr) {
        return;
    }
    // the event's copy is never released here (see body_parse)
    bool owned = text->data != ctx->event_body.data;
    ngx_str_t out;
    if (r && read_as_form(r)) {
        kwaf_form_decode(text, &out, &ctx->pool, owned);
        *text = out;
    } else {
        kwaf_decode_passes(text, &out, &ctx->pool, owned);
        *text = out;
        remove_Body(text);
    }
    if (text->data) {
        text->data[text->len] = '\0';
    }
}

void kwaf_cut_regions(ngx_str_t *text, ngx_array_t *regions)
{
    if (text == nullptr || text->data == nullptr || regions == nullptr
        || regions->nelts == 0)
    {
        return;
    }
    // Same result as cutting from the last region to the first, in one pass.
    // Regions outside the text or overlapping an earlier one are skipped.
    u_char *b = text->data, *end = b + text->len;
    auto *reg = static_cast<ngx_str_t *>(regions->elts);
    u_char *src = b, *dst = b;
    for (ngx_uint_t i = 0; i < regions->nelts; i++) {
        u_char *s = reg[i].data, *e = reg[i].data + reg[i].len;
        if (reg[i].data == nullptr || s < src || e > end || e < s) {
            continue;
        }
        size_t keep = (size_t) (s - src);
        if (dst != src) {
            ngx_memmove(dst, src, keep);
        }
        dst += keep;
        src = e;
    }
    size_t rest = (size_t) (end - src);
    if (dst != src) {
        ngx_memmove(dst, src, rest);
    }
    dst += rest;
    text->len = (size_t) (dst - b);
    *dst = '\0';
}

void extract_api_headers(kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    for (ngx_list_part_t *part = &r->headers_in.headers.part; part; part = part->next) {
        auto *h = static_cast<ngx_table_elt_t *>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts; i++) {
            ngx_str_t name = h[i].key, value = h[i].value;
            // a name without '%' decodes to itself (most names)
            if (kwaf_rules::has_byte(name.data, name.len, '%')) {
                kwaf_decode_passes(&h[i].key, &name, &ctx->pool, false);
            }
            auto is = [&](std::string_view w) {
                return name.len >= w.size()
                       && eq_nocase(name.data, (const u_char *) w.data(), w.size());
            };
            // the names read, told apart by their first byte
            enum { other, cookie, ua, referer, content_type } kind = other;
            switch (name.len ? lower(name.data[0]) : 0) {
            case 'c':
                kind = is("Cookie"sv) ? cookie
                       : name.len == 12 && is("Content-Type"sv) ? content_type : other;
                break;
            case 'u':
                kind = is("User-Agent"sv) ? ua : other;
                break;
            case 'r':
                kind = is("Referer"sv) ? referer : other;
                break;
            }
            // only the values kept and the Content-Type are read decoded
            bool keep_value = kind == cookie || kind == ua || kind == referer;
            if (kind != other) {
                kwaf_decode_passes(&h[i].value, &value, &ctx->pool, false);
            }
            if (kind == cookie) {
                ctx->cookie = value;
                ctx->cookie_raw = h[i].value;
            } else if (kind == ua) {
                ctx->ua = value;
                ctx->ua_raw = h[i].value;
            } else if (kind == referer) {
                ctx->referer = value;
                ctx->referer_raw = h[i].value;
            } else {
                if (kind == content_type) {
                    if (check_bin_exclude_content_type(value.len, value.data) == 1) {
                        ctx->ct_binary = 1;
                    } else {
                        ctx->ct_text = 1;
                    }
                }
                ctx->other_headers_size += (int64_t) (h[i].key.len + h[i].value.len + 2);
            }
            u_char err = 0;
            if (name.data != h[i].key.data) {
                kwaf_pfree(name.data, &err, ctx->pool);
            }
            if (!keep_value && value.data != h[i].value.data) {
                kwaf_pfree(value.data, &err, ctx->pool);
            }
        }
    }
}

ngx_int_t extract_api_body(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    if (r->request_body == nullptr || ctx->no_body) {
        if (!set_empty(mcf, ctx, r, &ctx->event_body, "rp68")
            || !set_empty(mcf, ctx, r, &ctx->erl_body, "rp69"))
        {
            return -1;
        }
        return 0;
    }

    off_t declared = r->headers_in.content_length_n;
    if (r->request_body->temp_file && mcf->block_file_body) {
        if (!format_d(mcf, ctx, r, body_too_large, declared, &ctx->event_body, "rp70")
            || !set_copy(mcf, ctx, r, &ctx->erl_body, ctx->event_body.data,
                         ctx->event_body.len, "rp71"))
        {
            return -1;
        }
        return 0;
    }

    size_t len = memory_length(r);
    if (mcf->cl_check && (off_t) len != declared) {
        if (!set_empty(mcf, ctx, r, &ctx->event_body, "rp73")
            || !set_empty(mcf, ctx, r, &ctx->erl_body, "rp188"))
        {
            return -1;
        }
        return 0;
    }

    bool small = len < KWAF_BODY_SMALL;
    bool af = ctx->af_on && !ctx->allowed;
    bool av = eligible(mcf->clam_addr) || eligible(mcf->icap_addr);
    bool copy_it;
    if (ctx->body_skip || ctx->body_skip_binary || ctx->body_skip_put || ctx->body_skip_post) {
        if (af) {
            copy_it = true;
        } else if (!av) {
            if (!set_empty(mcf, ctx, r, &ctx->event_body, "rp275")
                || !set_empty(mcf, ctx, r, &ctx->erl_body, "rp293"))
            {
                return -1;
            }
            return 0;
        } else {
            copy_it = small;
        }
    } else {
        copy_it = af || small;
    }

    u_char *copy = nullptr;
    if (copy_it) {
        copy = copy_body(ctx, r, len);
        if (copy == nullptr) {
            kwaf_log_error("info", "parsing", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: an error occurred while processing request %V "
                           "(cannot allocate body size: %uz)", &ctx->request_id, len);
            alloc_failed(mcf, r, len + 1, "rp72");
            ctx->state = KWAF_STATE_ANALYZER_FAIL;
            set_reason(mcf, ctx, r, "rp297",
                       "Unable to allocate memory while body processing (requires: %uz)", len);
            return 0;
        }
        if (af && !set_copy(mcf, ctx, r, &ctx->af_body, copy, len, "rp329")) {
            return -1;
        }
    }

    u_char err = 0;
    if (ctx->body_skip || ctx->body_skip_binary) {
        if (copy) {
            kwaf_pfree(copy, &err, ctx->pool);
        }
        if (!set_empty(mcf, ctx, r, &ctx->event_body, "rp330")
            || !set_empty(mcf, ctx, r, &ctx->erl_body, "rp331"))
        {
            return -1;
        }
        return 0;
    }

    if (small && copy) {
        // the extended rules read a copy of their own; without them the
        // event takes this one
        if (mcf->erl_rules && mcf->erl_rules->nelts) {
            if (!set_copy(mcf, ctx, r, &ctx->event_body, copy, len, "rp332")) {
                return -1;
            }
            ctx->erl_body.data = copy;
            ctx->erl_body.len = len;
        } else {
            if (!set_empty(mcf, ctx, r, &ctx->erl_body, "rp332")) {
                return -1;
            }
            ctx->event_body.data = copy;
            ctx->event_body.len = len;
        }
        if (multipart_walked(r)) {
            remove_binary_from_multipart_data(&ctx->event_body, mcf, r, &ctx->request_id, 0);
        }
        return 0;
    }

    if (copy) {
        kwaf_pfree(copy, &err, ctx->pool);
    }
    int64_t mb = (int64_t) (len / 1048576);
    static ngx_str_t removed = ngx_string("Request body removed because too large (%d MB)");
    if (!format_d(mcf, ctx, r, removed, mb, &ctx->event_body, "rp333")
        || !set_copy(mcf, ctx, r, &ctx->erl_body, ctx->event_body.data, ctx->event_body.len,
                     "rp333"))
    {
        return -1;
    }
    ctx->body_removed = 1;
    ctx->body_removed_mb = mb;
    return 0;
}

int64_t body_parse(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r)
{
    bool av = eligible(mcf->clam_addr) || eligible(mcf->icap_addr);
    bool skip_text = ctx->body_skip_put || ctx->body_skip || ctx->body_skip_post;

    // 1. bodies not inspected (unless an antivirus still wants them)
    if (ctx->body_skip || ctx->body_skip_binary
        || (ctx->body_skip_post && method_is(r, NGX_HTTP_POST))
        || (ctx->body_skip_put && method_is(r, NGX_HTTP_PUT)))
    {
        if (!(av && ctx->av_skip == 0)) {
            ngx_str_null(&ctx->clam_part);
            ngx_str_null(&ctx->icap_part);
            ctx->clam_parts_left = 0;
            ctx->icap_parts_left = 0;
            if (!set_empty(mcf, ctx, r, &ctx->body, "rp43")
                || !set_empty(mcf, ctx, r, &ctx->zeq_body, "rp44"))
            {
                return -1;
            }
            return 0;
        }
    }

    // 2. no body
    if (r->request_body == nullptr || ctx->no_body) {
        if (!set_empty(mcf, ctx, r, &ctx->body, "rp45")) {
            return -1;
        }
        set_empty(mcf, ctx, r, &ctx->zeq_body, "rp46");
        return -1;
    }

    // 3. a body nginx kept in a temporary file
    off_t declared = r->headers_in.content_length_n;
    if (r->request_body->temp_file && mcf->block_file_body) {
        kwaf_log_error("info", "signature", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: the request %V has been blocked%s (body is too large: "
                       "%O bytes)", &ctx->request_id, lm_suffix(ctx), declared);
        kwaf_log_request(mcf, r);
        ctx->state = KWAF_STATE_ANALYZER_FAIL;
        set_reason(mcf, ctx, r, "rp47",
                   "Body is too large (%O bytes) for processing, increase "
                   "\"client_body_buffer_size\" parameter", declared);
        if (!format_d(mcf, ctx, r, body_too_large, declared, &ctx->body, "rp48")
            || !set_copy(mcf, ctx, r, &ctx->zeq_body, body_too_large.data, 17, "rp49"))
        {
            return -1;
        }
        return 0;
    }
    if (r->request_body->temp_file) {
        // only a body that fitted nginx's memory buffer is inspected: a
        // larger one went to the file whole
        auto *clcf = static_cast<ngx_http_core_loc_conf_t *>(
            ngx_http_get_module_loc_conf(r, ngx_http_core_module));
        size_t window = clcf->client_body_in_file_only ? 0 : clcf->client_body_buffer_size;
        off_t size = r->request_body->temp_file->file.offset;
        if (size > (off_t) window) {
            kwaf_log_window(mcf, ctx, r, "a body", size, window);
        }
    }

    // 4. the declared length
    size_t len = memory_length(r);
    if (mcf->cl_check && (off_t) len != declared) {
        kwaf_log_error("info", "signature", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: the request %V has been blocked%s (value in "
                       "Content-Length %O header not equal body size %uz)",
                       &ctx->request_id, lm_suffix(ctx), declared, len);
        kwaf_log_request(mcf, r);
        ctx->state = KWAF_STATE_BODY_ERROR;
        set_reason(mcf, ctx, r, "rp50",
                   "The size from \"Content-Length\" (%O) is not equal to real body size (%uz)",
                   declared, len);
        if (!set_empty(mcf, ctx, r, &ctx->body, "rp52")
            || !set_empty(mcf, ctx, r, &ctx->zeq_body, "rp53"))
        {
            return -1;
        }
        return 0;
    }

    // 5. the copy. The event's copy serves where it holds the body and the
    // text walk leaves it as it is: decoding writes a text of its own, and
    // there is nothing to clean and no run that remove_Body cuts. Nothing
    // writes to it or releases it then.
    bool event_copy = event_copy_is_body(ctx, r, len);
    bool shared = event_copy && !skip_text && !ctx->body_skip_binary && len <= KWAF_B64_RUN;
    u_char *copy = shared ? ctx->event_body.data : copy_body(ctx, r, len);
    if (copy == nullptr) {
        kwaf_log_error("info", "signature", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: an error occurred while processing request %V "
                       "(cannot allocate body size: %uz)", &ctx->request_id, len);
        alloc_failed(mcf, r, len + 1, "rp51");
        ctx->state = KWAF_STATE_ANALYZER_FAIL;
        set_reason(mcf, ctx, r, "rp257",
                   "Unable to allocate memory while body processing (requires: %uz)", len);
        return 0;
    }

    // 6. where the copy goes
    if (ctx->body_skip_binary) {
        if (!set_empty(mcf, ctx, r, &ctx->body, "rp294")
            || !set_empty(mcf, ctx, r, &ctx->zeq_body, "rp295"))
        {
            return -1;
        }
        ctx->av_body = { len, copy };
        ctx->clam_part = ctx->av_body;
        ctx->icap_part = ctx->av_body;
    } else {
        ctx->body = { len, copy };
        // the analyzer's copy too is only read
        if (event_copy && !skip_text) {
            ctx->zeq_body = ctx->event_body;
        }
        bool ok = skip_text ? set_empty(mcf, ctx, r, &ctx->zeq_body, "rp233")
                            : event_copy
                              || set_copy(mcf, ctx, r, &ctx->zeq_body, copy, len, "rp233");
        if (!ok) {
            return -1;
        }
    }

    // 7. a verdict already decided, or an allowed request
    if (ctx->state >= KWAF_STATE_ZEQ || (ctx->state == KWAF_STATE_RULE && !mcf->log_all_rules)
        || ctx->allowed)
    {
        return NGX_DECLINED;
    }
    ctx->clam_parts_left = 0;
    ctx->icap_parts_left = 0;

    // 8. a binary body kept for the antivirus only
    if (ctx->body_skip_binary == 1) {
        bool kind = ctx->ct_binary == 1 || ctx->ct_missing == 1;
        if (eligible(mcf->clam_addr) && ctx->clam_part.len && (!mcf->clam_binary_only || kind)) {
            ctx->clam_send = 1;
        }
        if (eligible(mcf->icap_addr) && ctx->icap_part.len && (!mcf->icap_binary_only || kind)) {
            ctx->icap_send = 1;
        }
        return 0;
    }

    // 9. hit arrays of this pass
    if (ctx->hit_list == nullptr) {
        static const char *const tags[4] = { "rp83", "rp128", "rp224", "rp242" };
        if (kwaf_create_hit_arrays(mcf, ctx, r, tags, true) != NGX_OK) {
            return -1;
        }
    }
    Hits h;
    h.make(r);

    // 10. large bodies cost
    if (ctx->body.len > KWAF_BODY_LARGE && !skip_text) {
        kwaf_log_error("info", "signature", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: the body of request %V is large (%uz MB) and can cause "
                       "a significant increase in server load", &ctx->request_id,
                       ctx->body.len >> 20);
    }

    // 11. the antivirus copy
    bool kind = ctx->ct_binary == 1 || ctx->ct_missing == 1;
    if ((eligible(mcf->clam_addr) && (!mcf->clam_binary_only || kind))
        || (eligible(mcf->icap_addr) && (!mcf->icap_binary_only || kind)))
    {
        set_copy(mcf, ctx, r, &ctx->av_body, ctx->body.data, ctx->body.len, "rp304");
    }

    // 12. text exclusions
    if (exclude_from_body(ctx, r, &ctx->body) > 0 && ctx->zeq_body.len) {
        replace_text(mcf, ctx, r, &ctx->zeq_body, &ctx->body, "rp54");
    }

    // 13. by Content-Type
    bool unset = body_unset(mcf, ctx, r);
    if (multipart_walked(r)) {
        ngx_int_t rc = get_multipart_data_m(&ctx->body, mcf, h.wl, h.rl, h.lm, KWAF_ZONE_BODY,
                                            r, &ctx->request_id);
        if (rc == -1 && mcf->multipart_strict) {
            if (ctx->state != KWAF_STATE_ANALYZER_FAIL && ctx->state != KWAF_STATE_BODY_ERROR
                && !ctx->rfc_violation)
            {
                kwaf_log_error("info", "parsing", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                               "Kestrova WAF: the request %V has been blocked%s (an error "
                               "occurred while parsing multipart/form-data in body)",
                               &ctx->request_id, lm_suffix(ctx));
                ctx->state = KWAF_STATE_BODY_ERROR;
                set_reason(mcf, ctx, r, "rp54",
                           "Body processing error: something wrong with "
                           "\"multipart/form-data\"");
            }
            // regions into this body must not outlive the step
            kwaf_array_destroy(ctx->cut_list);
            ctx->cut_list = nullptr;
            h.destroy();
            return 0;
        }
        if (ctx->cut_list && ctx->cut_list->nelts) {
            kwaf_cut_regions(&ctx->body, ctx->cut_list);
            if (!set_copy(mcf, ctx, r, &ctx->av_body, ctx->body.data, ctx->body.len, "rp305")) {
                ngx_str_null(&ctx->av_body);
            }
        }
        kwaf_array_destroy(ctx->cut_list);
        ctx->cut_list = nullptr;
        av_select_parts(mcf, ctx);
        if (ctx->body_skip) {
            h.destroy();
            return 0;
        }
        if (!set_copy(mcf, ctx, r, &ctx->zeq_body, ctx->body.data, ctx->body.len, "rp55")
            || !set_copy(mcf, ctx, r, &ctx->event_body, ctx->body.data, ctx->body.len, "rp56"))
        {
            h.destroy();
            return -1;
        }
        if (body_text_read(mcf, ctx)) {
            body_decode(ctx, r, &ctx->body);
            if (ctx->parts_inspected == 0 && !ctx->body_skip && !unset) {
                match_body(mcf, r, &ctx->body, h);
            }
        }
    } else {
        if (ct_is(r, "application/json"sv)) {
            if (exclude_from_json_body(ctx, r, &ctx->body) > 0 && ctx->zeq_body.len) {
                replace_text(mcf, ctx, r, &ctx->zeq_body, &ctx->body, "rp54");
            }
        }
        av_select_whole(mcf, ctx);
        if (!unset && !skip_text && body_text_read(mcf, ctx)) {
            body_decode(ctx, r, &ctx->body);
            // the event's copy has nothing to clean (see step 5)
            if (ctx->body.data != ctx->event_body.data) {
                remove_non_printable(r, &ctx->body, 1);
                ctx->body.data[ctx->body.len] = '\0';      // it may have shrunk
            }
            match_body(mcf, r, &ctx->body, h);
        }
    }

    // 14. the hit pipeline
    if (unset || skip_text) {
        h.destroy();
        return 0;
    }
    judge(mcf, ctx, r, h);
    h.destroy();

    // 15. re-inspection of decoded values
    if (ctx->state == 0 && ctx->zeq_send == 0 && ctx->body.len && mcf->b64_on == 1
        && !(ctx->b64_off & KWAF_ZONE_BODY))
    {
        if (kwaf_base64_decode_body(mcf, r, ctx, &ctx->body) == 0) {
            ctx->zeq_send = 1;
            return 0;
        }
    }
    if (ctx->state == 0 && ctx->zeq_send == 0 && ctx->b64_hits_found == 0) {
        if (kwaf_utf16_decode_body(mcf, r, ctx, &ctx->body) == 0) {
            ctx->zeq_send = 1;
        }
    }
    return 0;
}

}  // extern "C"
