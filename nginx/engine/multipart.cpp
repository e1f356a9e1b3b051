// multipart/form-data: the walk that inspects a body part by part, and the
// lighter walk that only cuts file contents (and excluded fields) out of a
// copy. Both read client bytes: every step is bounded by the body and the
// walk is linear (line-break and delimiter searches remember how far they
// looked, the delimiter search is KMP).
#include "kwaf_engine.h"
#include "rules_util.h"

#include <array>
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

// ---- header parameters, as the applications behind the gate read them -------

// letters, digits and the characters of more
constexpr std::array<bool, 256> char_table(std::string_view more)
{
    std::array<bool, 256> t{};
    for (int c = '0'; c <= '9'; c++) {
        t[c] = true;
    }
    for (int c = 'a'; c <= 'z'; c++) {
        t[c] = true;
        t[c - 'a' + 'A'] = true;
    }
    for (char c : more) {
        t[(u_char) c] = true;
    }
    return t;
}

constexpr auto TCHAR = char_table("!#$%&'*+-.^_`|~"sv);

// RFC 2046's boundary characters (a blank too, but not last)
constexpr auto BCHAR = char_table("'()+_,-./:=? "sv);

bool tchar(u_char c)
{
    return TCHAR[c];
}

int hex(u_char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = lower(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// A boundary of RFC 2046's characters: what clients write, and what every
// reader takes as sent. Others some read otherwise ("%22" is a quote to one
// reader and three characters to another).
bool bchars(const u_char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (!BCHAR[p[i]]) {
            return false;
        }
    }
    return n > 0 && p[n - 1] != ' ';
}

// the charsets whose bytes read as these texts do
bool plain_charset(const u_char *p, size_t n)
{
    for (std::string_view cs : { "utf-8"sv, "us-ascii"sv, "iso-8859-1"sv }) {
        if (n == cs.size() && eq_nocase(p, (const u_char *) cs.data(), n)) {
            return true;
        }
    }
    return false;
}

// One parameter the walk reads (a part's name and file name, the body's
// boundary and charset) with its value as applications take it: quoted
// pairs unescaped, RFC 2231 sections joined, %XX decoded.
struct Param {
    std::string_view key;
    int plain = 0;              // times given as key=
    int ext = 0;                // times given as key*= or a run of key*N=
    unsigned next = 0;          // the section expected next (0: no run)
    bool charset = false;       // the run's first section named its charset
    bool decoded = false;       // value is a copy that differs from the header's bytes
    ngx_str_t value = ngx_null_string;      // the form given last, which readers take
    ngx_str_t shadow = ngx_null_string;     // a decoded form given before it

    int forms() const { return plain + ext; }
};

enum class Read { ok, bad, nomem };

enum class How { as_is, unescape, percent };

class ParamReader {
public:
    ParamReader(ngx_pool_t *pool, size_t room) : pool_(pool), room_(room) {}

    // Reads type *( ";" [ key "=" ( token / quoted-string ) ] ) with nothing
    // else between: what readers would each take their own way is bad.
    Read read(u_char *p, u_char *end, Param *want, size_t n)
    {
        auto ows = [&] {
            while (p < end && (*p == ' ' || *p == '\t')) {
                p++;
            }
        };
        ows();
        u_char *t = p;
        while (p < end && (tchar(*p) || *p == '/')) {
            p++;
        }
        if (p == t) {
            return Read::bad;
        }
        for (;;) {
            ows();
            if (p == end) {
                return Read::ok;
            }
            if (*p++ != ';') {
                return Read::bad;
            }
            ows();
            if (p == end || *p == ';') {
                continue;
            }
            u_char *ks = p;
            while (p < end && tchar(*p)) {
                p++;
            }
            u_char *ke = p;
            if (ke == ks || p == end || *p != '=') {
                return Read::bad;
            }
            p++;
            u_char *vs, *ve;
            bool escapes = false;
            if (p < end && *p == '"') {
                vs = ++p;
                while (p < end && *p != '"') {
                    if (*p == '\\') {
                        if (end - p < 2) {
                            return Read::bad;
                        }
                        escapes = true;
                        p++;
                    }
                    p++;
                }
                if (p == end) {
                    return Read::bad;
                }
                ve = p++;
                // after an escaped backslash, some readers take the closing
                // quote for an escaped one, and so a ';' after it for one
                // inside the value: only blanks may follow it
                if (escapes && ve[-1] == '\\') {
                    ows();
                    if (p != end) {
                        return Read::bad;
                    }
                }
            } else {
                vs = p;
                while (p < end && tchar(*p)) {
                    p++;
                }
                ve = p;
                if (ve == vs) {
                    return Read::bad;
                }
            }
            Read rd = take(ks, ke, vs, ve, escapes, want, n);
            if (rd != Read::ok) {
                return rd;
            }
        }
    }

private:
    // key, key*, key*N or key*N*: one wanted parameter given once, or one
    // run of sections from 0 in order. A later section is %-encoded only in
    // the charset its first section names, as a token of ASCII (readers
    // decode quoted or non-ASCII ones, or ones after an empty charset, their
    // own ways)
    Read take(u_char *ks, u_char *ke, u_char *vs, u_char *ve, bool escapes, Param *want,
        size_t n)
    {
        auto *star = static_cast<u_char *>(memchr(ks, '*', (size_t) (ke - ks)));
        size_t blen = (size_t) ((star ? star : ke) - ks);
        Param *pm = nullptr;
        for (size_t i = 0; i < n; i++) {
            if (want[i].key.size() == blen && eq_nocase(ks, (const u_char *) want[i].key.data(), blen)) {
                pm = &want[i];
            }
        }
        if (pm == nullptr) {
            return Read::ok;
        }
        long sec = -1;
        bool ext = false;
        if (star) {
            u_char *q = star + 1;
            if (q == ke) {
                ext = true;
            } else {
                if (*q == '0' && q + 1 < ke && q[1] != '*') {
                    return Read::bad;       // a leading zero
                }
                for (sec = 0; q < ke && *q >= '0' && *q <= '9'; q++) {
                    sec = sec * 10 + (*q - '0');
                    if (sec > 9999) {
                        return Read::bad;
                    }
                }
                if (q == star + 1) {
                    return Read::ok;        // another key
                }
                if (q < ke && *q == '*') {
                    ext = true;
                    q++;
                }
                if (q != ke) {
                    return Read::ok;
                }
            }
        }
        if (sec > 0) {
            if (pm->next != (unsigned long) sec || (ext && !ascii_section(*pm, vs, ve))) {
                return Read::bad;
            }
            pm->next++;
            return put(*pm, vs, ve, ext ? How::percent : escapes ? How::unescape : How::as_is);
        }
        // a new form: once each, key*= after key= (as RFC 6266 senders write
        // them: readers that take the last and readers that put the extended
        // ones last agree then; some join sections to a key= before them)
        if (star ? pm->ext++ > 0 || (sec == 0 && pm->plain > 0)
                 : pm->plain++ > 0 || pm->ext > 0)
        {
            return Read::bad;
        }
        if (pm->decoded) {
            pm->shadow = pm->value;
        }
        ngx_str_null(&pm->value);
        pm->decoded = false;
        pm->charset = false;
        pm->next = sec == 0 ? 1 : 0;
        if (!ext) {
            return put(*pm, vs, ve, escapes ? How::unescape : How::as_is);
        }
        // charset'language'%XX.., unquoted and not empty, and with its
        // charset named where it has escapes: werkzeug takes any other as it
        // stands (a quoted one with its quotes), others decode it
        auto *t1 = static_cast<u_char *>(memchr(vs, '\'', (size_t) (ve - vs)));
        auto *t2 = t1 ? static_cast<u_char *>(memchr(t1 + 1, '\'', (size_t) (ve - t1 - 1)))
                      : nullptr;
        if (vs[-1] == '"' || t2 == nullptr || t2 + 1 == ve
            || memchr(vs, '%', (size_t) (t2 - vs))
            || (t1 > vs && !plain_charset(vs, (size_t) (t1 - vs)))
            || (t1 == vs && memchr(t2 + 1, '%', (size_t) (ve - t2 - 1))))
        {
            return Read::bad;
        }
        pm->charset = t1 > vs;
        return put(*pm, t2 + 1, ve, How::percent);
    }

    static bool ascii_section(const Param &pm, const u_char *vs, const u_char *ve)
    {
        if (!pm.charset || vs[-1] == '"' || memchr(vs, '\'', (size_t) (ve - vs))) {
            return false;
        }
        for (const u_char *q = vs; q < ve; q++) {
            if (*q == '%' && ve - q >= 3 && hex(q[1]) >= 0 && hex(q[2]) >= 0 && hex(q[1]) > 7) {
                return false;
            }
        }
        return true;
    }

    // appends a piece; the first plain one stays where it is
    Read put(Param &pm, const u_char *s, const u_char *e, How how)
    {
        if (pm.value.data == nullptr && how == How::as_is) {
            pm.value = { (size_t) (e - s), const_cast<u_char *>(s) };
            return Read::ok;
        }
        if (!pm.decoded) {
            auto *d = static_cast<u_char *>(ngx_pnalloc(pool_, room_));
            if (d == nullptr) {
                return Read::nomem;
            }
            if (pm.value.len) {
                ngx_memcpy(d, pm.value.data, pm.value.len);
            }
            pm.value.data = d;
            pm.decoded = true;
        }
        u_char *o = pm.value.data + pm.value.len;
        while (s < e) {
            if (how == How::unescape && *s == '\\' && e - s >= 2) {
                s++;
            } else if (how == How::percent && *s == '%' && e - s >= 3 && hex(s[1]) >= 0
                       && hex(s[2]) >= 0)
            {
                *o++ = (u_char) (hex(s[1]) << 4 | hex(s[2]));
                s += 3;
                continue;
            }
            *o++ = *s++;
        }
        pm.value.len = (size_t) (o - pm.value.data);
        return Read::ok;
    }

    ngx_pool_t *pool_;
    size_t room_;           // the header value's length: no value read grows past it
};

// ---- the walk ------------------------------------------------------------------

// A "--boundary" in the body, as the readers behind the gate take it.
// strict: the walk's delimiter. loose: some reader's delimiter that is not
// the walk's, which no reading of the body can pass.
enum class Kind { none, loose, strict };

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
    size_t *fail = nullptr;       // the delimiter's KMP table

    // The body's line breaks, set by its first delimiter line: escape texts,
    // or real ones; real ones CR LF (crlf), and then, unless that line was
    // padded, a delimiter is exactly CR LF "--boundary" (CR LF | "--") as
    // strict readers take it (strict).
    bool esc = false, crlf = false, strict = false;

    // how far the line-break searches looked
    u_char *lf_from = nullptr, *lf_at = nullptr;    // first LF at or after lf_from
    u_char *esc_from = nullptr, *esc_at = nullptr;

    // the part being read
    bool file = false, reached = false;
    ngx_str_t name = ngx_null_string;
    Param got[2] = { { "name"sv }, { "filename"sv } };
    u_char *hdr_start = nullptr;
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

    // the line break of the body's kind at p
    size_t brk_at(u_char *p)
    {
        if (p >= end) {
            return 0;
        }
        if (esc) {
            size_t n = skip_ps_vk(p, end);
            return n >= 4 ? n : 0;
        }
        if (*p == '\n') {
            return 1;
        }
        return *p == '\r' && end - p >= 2 && p[1] == '\n' ? 2 : 0;
    }

    // the start of the next line break of the body's kind
    u_char *next_break(u_char *p)
    {
        if (p >= end) {
            return nullptr;
        }
        if (esc) {
            u_char *e = next_esc(p);
            return e ? esc_break_start(p, e) : nullptr;
        }
        u_char *lf = next_lf(p);
        return lf ? break_start_lf(p, lf) : nullptr;
    }

    static u_char *esc_break_start(u_char *p, u_char *lf)
    {
        return lf - p >= 4 && has(lf - 4, lf, ESC_CR) ? lf - 4 : lf;
    }

    // blanks a delimiter may carry before its line break
    u_char *skip_pad(u_char *p)
    {
        while (p < end && (*p == ' ' || *p == '\t' || *p == '\f' || *p == '\v')) {
            p++;
        }
        return p;
    }

    bool prepare_delim()
    {
        size_t m = delim.len;
        fail = static_cast<size_t *>(ngx_palloc(r->pool, m * sizeof(size_t)));
        if (fail == nullptr) {
            alloc_failed(mcf, r, m * sizeof(size_t), cutter ? "rp227" : "rp328");
            return false;
        }
        const u_char *dl = delim.data;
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

    bool starts_with_delim(u_char *p)
    {
        return (size_t) (end - p) >= delim.len && ngx_memcmp(p, delim.data, delim.len) == 0;
    }

    // The "--boundary" at s. Strict readers want CR LF before it and CR LF
    // or "--" right after it; lenient ones take any line break (a lone CR
    // too), blanks before the one after, and, before the first delimiter,
    // any place at all. *brk: where the line break before it starts.
    Kind classify(u_char *s, u_char **brk)
    {
        u_char *de = s + delim.len;
        bool close = has(de, end, "--"sv);
        u_char *q = skip_pad(de);
        bool real_after = q < end && (*q == '\r' || *q == '\n');
        if (esc) {
            if ((s == b || (s - b >= 4 && has(s - 4, s, ESC_LF))) && (close || brk_at(de))) {
                *brk = s == b ? s : esc_break_start(b, s - 4);
                return Kind::strict;
            }
            return real_after ? Kind::loose : Kind::none;
        }
        if (!(s == b || s[-1] == '\n' || s[-1] == '\r') || !(close || real_after)) {
            return Kind::none;
        }
        bool crlf_before = s == b || (s - b >= 2 && s[-2] == '\r' && s[-1] == '\n');
        bool lf_after = q < end && *q == '\n';
        bool crlf_after = end - q >= 2 && q[0] == '\r' && q[1] == '\n';
        bool ok = strict ? crlf_before && (close || (q == de && crlf_after))
                         : (s == b || s[-1] == '\n') && (close || lf_after || crlf_after);
        if (!ok) {
            return Kind::loose;
        }
        *brk = s == b ? s : crlf_before ? s - 2 : s - 1;
        return Kind::strict;
    }

    // Occurrences of the delimiter, in order: the KMP state is kept between
    // calls, so a whole body is searched once.
    struct Scan {
        u_char *s;
        size_t q;
    };

    u_char *occurrence(Scan &sc)
    {
        size_t m = delim.len;
        const u_char *dl = delim.data;
        for (; sc.s < end; sc.s++) {
            if (sc.q == 0) {
                sc.s = static_cast<u_char *>(memchr(sc.s, dl[0], (size_t) (end - sc.s)));
                if (sc.s == nullptr) {
                    sc.s = end;
                    break;
                }
            }
            while (sc.q > 0 && dl[sc.q] != *sc.s) {
                sc.q = fail[sc.q - 1];
            }
            if (dl[sc.q] == *sc.s && ++sc.q == m) {
                u_char *at = sc.s + 1 - m;
                sc.s++;
                sc.q = fail[m - 1];
                return at;
            }
        }
        return nullptr;
    }

    // The next delimiter at or after p (*d, NULL when none) and where the
    // line break before it starts (*brk). Some reader's delimiter that is
    // not the walk's is a violation: the body reads two ways.
    Step next_delim(u_char *p, u_char **d, u_char **brk)
    {
        Scan sc{ p, 0 };
        while (u_char *at = occurrence(sc)) {
            Kind k = classify(at, brk);
            if (k == Kind::strict) {
                *d = at;
                return GO_ON;
            }
            if (k == Kind::loose && violation(Violation::missed_boundary, false) == END_FAIL) {
                return END_FAIL;
            }
        }
        *d = nullptr;
        return GO_ON;
    }

    // A body read with escaped line breaks is read so by no application:
    // they look for "--boundary" before a real line break, wherever it
    // stands (before their first delimiter even inside a line), and read
    // parts from there. Such a delimiter anywhere makes the body two bodies.
    bool real_delimiter_in_escaped()
    {
        Scan sc{ b, 0 };
        while (u_char *at = occurrence(sc)) {
            u_char *q = skip_pad(at + delim.len);
            if (q < end && (*q == '\r' || *q == '\n')) {
                return true;
            }
        }
        return false;
    }

    // The body's first line must be a delimiter line; it sets the kind of
    // line breaks the body has. Before it may stand CR LF pairs (an empty
    // preamble), which readers skip alike; the body must then be strict.
    bool opening()
    {
        if (b == nullptr) {
            return false;
        }
        u_char *s = b;
        while (end - s >= 2 && s[0] == '\r' && s[1] == '\n') {
            s += 2;
        }
        bool preamble = s > b;
        b = s;
        if (!starts_with_delim(b)) {
            return false;
        }
        u_char *de = b + delim.len;
        if (has(de, end, "--"sv)) {
            return true;            // an empty form
        }
        u_char *q = skip_pad(de);
        if (end - q >= 2 && q[0] == '\r' && q[1] == '\n') {
            crlf = true;
            strict = q == de;
            return strict || !preamble;
        }
        if (preamble) {
            return false;
        }
        if (q < end && *q == '\n') {
            return true;
        }
        esc = true;
        return brk_at(de) > 0;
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

    // The header area [s, e) as applications read it: its one
    // Content-Disposition names the part, and its filename (or filename*)
    // parameter, and nothing else, makes it a file. Lines that readers split
    // or join their own ways, lines without a colon, and a second
    // Content-Disposition (one reader takes the first, another the last),
    // are violations.
    Step read_head(u_char *s, u_char *e)
    {
        got[0] = { "name"sv };
        got[1] = { "filename"sv };
        ngx_str_null(&name);
        file = false;
        bool bad = false;
        if (!esc) {
            for (u_char *p = s; p < e && !bad; p++) {
                if (*p == '\r') {
                    bad = !crlf || e - p < 2 || p[1] != '\n';
                    p++;
                } else if (*p == '\n') {
                    bad = crlf;
                }
            }
        }
        u_char *cd = nullptr, *cde = nullptr;
        for (u_char *p = s; p < e && !bad;) {
            u_char *le = next_break(p);
            if (le == nullptr || le > e) {
                le = e;
            }
            if (p < le && (*p == ' ' || *p == '\t')) {
                bad = true;         // a folded line
                break;
            }
            auto *colon = static_cast<u_char *>(memchr(p, ':', (size_t) (le - p)));
            if (colon) {
                u_char *ne = colon;
                while (ne > p && (ne[-1] == ' ' || ne[-1] == '\t')) {
                    ne--;
                }
                if (has(p, ne, "Content-Disposition"sv) && ne - p == 19) {
                    bad = cd != nullptr;
                    cd = colon + 1;
                    cde = le;
                }
            } else if (p < le) {
                // a header line without a colon: werkzeug takes the whole
                // line for a header's name (a Content-Disposition without
                // parameters, before the real one), others refuse it
                bad = true;
            }
            size_t brk = brk_at(le);
            if (brk == 0) {
                break;
            }
            p = le + brk;
        }
        if (cd && !bad) {
            ParamReader pr(r->pool, (size_t) (cde - cd) + 1);
            Read rd = pr.read(cd, cde, got, 2);
            if (rd == Read::nomem) {
                alloc_failed(mcf, r, (size_t) (cde - cd) + 1, "rp33");
                return END_FAIL;
            }
            bad = rd == Read::bad;
        }
        if (bad) {
            // RFC checks off: read as a field, so that its value is inspected
            got[0] = { "name"sv };
            got[1] = { "filename"sv };
            return violation(Violation::missed_boundary, false);
        }
        name = got[0].value;
        file = got[1].forms() > 0;
        return GO_ON;
    }

    // V: the value after the empty line at line; *next: the delimiter after
    // it (NULL when the body ends)
    Step value(u_char *line, u_char **next)
    {
        size_t brk = brk_at(line);
        u_char *vs = line + brk;
        u_char *d = nullptr, *dbrk = nullptr;
        if (next_delim(vs, &d, &dbrk) == END_FAIL) {
            return END_FAIL;
        }
        u_char *ve;
        if (d == nullptr) {
            if (violation(Violation::missed_boundary, false) == END_FAIL) {
                return END_FAIL;
            }
            ve = end;
        } else {
            ve = dbrk > vs ? dbrk : vs;
        }
        if (read_head(hdr_start, vs) == END_FAIL) {
            return END_FAIL;
        }
        size_t vlen = (size_t) (ve - vs);
        bool has_hdr = hdr_start && line > hdr_start;
        // a part without headers: some applications take its value's first
        // lines for them, and read a part there
        if (!has_hdr && violation(Violation::missed_boundary, false) == END_FAIL) {
            return END_FAIL;
        }

        if (!cutter && has_hdr) {
            ngx_str_t area = { (size_t) (line - hdr_start), hdr_start };
            if (add_arr_str(mcf, ctx, r, &area) != 0) {
                return END_FAIL;
            }
        }
        // a name or file name that the header's bytes do not show as read
        if (!cutter && !ctx->body_skip) {
            for (Param &pm : got) {
                for (ngx_str_t *v : { &pm.shadow, &pm.value }) {
                    if (v->data && (v != &pm.value || pm.decoded)
                        && !inspect(v->data, v->len, nullptr, true, "rp33"))
                    {
                        return END_FAIL;
                    }
                }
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
        hdr_start = nullptr;

        // the line break between the value and the delimiter
        if (!cutter && d && d > ve) {
            if (ctx->body_skip) {
                ctx->parts_inspected = 1;
            } else if (!inspect(ve, (size_t) (d - ve), nullptr, true, "rp30")) {
                return END_FAIL;
            }
        }
        *next = d;
        return d ? GO_ON : END_OK;
    }

    // The parts from the first delimiter on: header lines up to an empty
    // line, the value, the next delimiter; a close delimiter ends the walk.
    Step run()
    {
        if (esc && real_delimiter_in_escaped()
            && violation(Violation::missed_boundary, false) == END_FAIL)
        {
            return END_FAIL;
        }
        u_char *d = b;
        for (;;) {
            u_char *de = d + delim.len;
            if (has(de, end, "--"sv)) {
                return END_OK;
            }
            u_char *p = esc ? de : skip_pad(de);
            p += brk_at(p);
            hdr_start = p;
            u_char *next = nullptr;
            for (;;) {
                if (p >= end) {
                    // the body ends inside a header area
                    return violation(Violation::missed_boundary, false) == END_FAIL ? END_FAIL
                                                                                    : END_OK;
                }
                if (brk_at(p)) {
                    break;
                }
                u_char *dbrk;
                Kind k = starts_with_delim(p) ? classify(p, &dbrk) : Kind::none;
                if (k != Kind::none) {
                    // a delimiter before the empty line: readers disagree on
                    // where this part's headers end
                    if (violation(Violation::missed_boundary, false) == END_FAIL) {
                        return END_FAIL;
                    }
                    if (k == Kind::strict) {
                        next = p;   // RFC checks off: a new part
                        break;
                    }
                }
                u_char *le = next_break(p);
                if (le == nullptr) {
                    le = end;
                }
                if (!cutter) {
                    if (!ctx->body_skip
                        && !inspect(p, (size_t) (le - p), nullptr, true, "rp33"))
                    {
                        return END_FAIL;
                    }
                    ctx->parts_inspected = 1;
                }
                p = le;
                p += brk_at(p);
            }
            if (next == nullptr) {
                Step s = value(p, &next);
                if (s != GO_ON) {
                    return s;
                }
            }
            d = next;
        }
    }

    // The Content-Type: one only, the boundary once (among the parameters
    // in any order), of RFC 2046's characters and read as get_boundary_m
    // read it, and a charset (if any) whose bytes read as the text the rules
    // see.
    Step content_type()
    {
        if (kwaf_content_type_repeated(r)) {
            return violation(Violation::content_type, true);
        }
        ngx_table_elt_t *ct = r->headers_in.content_type;
        Param want[2] = { { "boundary"sv }, { "charset"sv } };
        ParamReader pr(r->pool, ct->value.len + 1);
        Read rd = pr.read(ct->value.data, ct->value.data + ct->value.len, want, 2);
        if (rd == Read::nomem) {
            alloc_failed(mcf, r, ct->value.len + 1, cutter ? "rp227" : "rp328");
            return END_FAIL;
        }
        const Param &bd = want[0], &cs = want[1];
        bool ok = rd == Read::ok && bd.plain == 1 && bd.ext == 0
                  && bd.value.len == delim.len - 2
                  && ngx_memcmp(bd.value.data, delim.data + 2, bd.value.len) == 0
                  && bchars(bd.value.data, bd.value.len)
                  && (cs.forms() == 0
                      || (cs.forms() == 1 && plain_charset(cs.value.data, cs.value.len)));
        return ok ? GO_ON : violation(Violation::content_type, true);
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
        if (content_type() != GO_ON) {
            return END_FAIL;
        }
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
    auto ows = [vend](u_char *p) {
        while (p < vend && (*p == ' ' || *p == '\t')) {
            p++;
        }
        return p;
    };
    u_char *p = has(v, vend, "multipart/form-data"sv) ? ows(v + 19) : nullptr;
    if (p == nullptr || p == vend || *p != ';') {
        ngx_str_null(out);
        return -1;
    }
    // parameters come in any order, with blanks around each ';' (and a ';'
    // quoted in another parameter's value is that value's); the first
    // boundary= is taken (the Content-Type check refuses a second one)
    u_char *bs = nullptr, *be = nullptr;
    while (p < vend) {
        p = ows(p + 1);
        auto *semi = static_cast<u_char *>(memchr(p, ';', (size_t) (vend - p)));
        u_char *stop = semi ? semi : vend;
        if (has(p, stop, "boundary="sv)) {
            bs = p + 9;
            be = stop;
            while (be > bs && (be[-1] == ' ' || be[-1] == '\t')) {
                be--;
            }
            break;
        }
        auto *eq = static_cast<u_char *>(memchr(p, '=', (size_t) (stop - p)));
        bool quoted = false;
        for (p = eq ? eq : stop; p < vend && (quoted || *p != ';'); p++) {
            if (*p == '"') {
                quoted = !quoted;
            } else if (quoted && *p == '\\' && vend - p >= 2) {
                p++;
            }
        }
    }
    if (bs == nullptr) {
        return -1;
    }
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

ngx_int_t kwaf_content_type_repeated(ngx_http_request_t *r)
{
    ngx_uint_t n = 0;
    for (ngx_list_part_t *part = &r->headers_in.headers.part; part; part = part->next) {
        auto *h = static_cast<ngx_table_elt_t *>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts; i++) {
            if (h[i].hash && h[i].key.len == 12
                && eq_nocase(h[i].key.data, (const u_char *) "Content-Type", 12) && ++n > 1)
            {
                return 1;
            }
        }
    }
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
    if (!w.opening()) {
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
    if (!w.opening()) {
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
