// Base64 and UTF-16 re-inspection: values (or pieces of them) that hide
// text in canonical base64 or in \u00XX escapes are decoded and matched
// against the zone's rules once more. Hits of decoded text never block:
// they only raise b64_hits_found / u16_hits_found, which sends the request
// to the zeq analyzer.
#include "kwaf_engine.h"
#include "kwaf_b64.h"
#include "kwaf_private.h"
#include "rules_util.h"

namespace {

using kwaf_rules::eq_nocase;

void alloc_failed(kwaf_main_conf_t *mcf, ngx_http_request_t *r, size_t size, const char *site)
{
    kwaf_rules::alloc_failed("error", "os", mcf, NGX_LOG_ERR, r->connection->log, size, site);
}

enum class Enc { B64, U16 };

ngx_int_t base64_decode_in(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_str_t *value);

struct Op {
    kwaf_main_conf_t *mcf;
    ngx_http_request_t *r;
    kwaf_request_ctx_t *ctx;
    Enc enc;
    uint64_t zone;
    ngx_uint_t zi;
    const char *text_tag;     // rebuilt text
    const char *arrays_tag;   // the four hit arrays
    const char *copy_tag;     // base64: copy of the text to match
};

// The decoded text of an operation, built piece by piece. As long as it
// is the input's own beginning (pieces kept as they are, separators where
// they were) it is only a length: nothing is allocated or written. Text
// that differs moves it into one tracked block with room for the input
// and a leading "/" (the URL form adds one) and a NUL; a decoded piece is
// never longer than the piece itself, so no append runs past the end.
struct Builder {
    const Op *op;
    const ngx_str_t *in;
    u_char *buf = nullptr;      // NULL: the text is in[0 .. len)
    size_t len = 0;
    size_t cap = 0;

    Builder(const Op *o, const ngx_str_t *input) : op(o), in(input) {}

    // false after an allocation failure (logged)
    bool own()
    {
        if (buf) {
            return true;
        }
        u_char err = 0;
        cap = in->len + 4;
        buf = static_cast<u_char *>(kwaf_palloc(cap, &err, &op->ctx->pool));
        if (buf == nullptr) {
            alloc_failed(op->mcf, op->r, cap, op->text_tag);
            return false;
        }
        ngx_memcpy(buf, in->data, len);
        buf[len] = '\0';
        return true;
    }
    bool add(const u_char *p, size_t n)
    {
        if (buf == nullptr && n <= in->len - len
            && (p == in->data + len || ngx_memcmp(p, in->data + len, n) == 0))
        {
            len += n;
            return true;
        }
        if (!own()) {
            return false;
        }
        n = ngx_min(n, cap - 1 - len);
        ngx_memcpy(buf + len, p, n);
        len += n;
        buf[len] = '\0';
        return true;
    }
    bool add(u_char c) { return add(&c, 1); }
    // where a piece may be decoded in place: room for n more bytes
    u_char *room(size_t n) { return own() && n <= cap - 1 - len ? buf + len : nullptr; }
    void grow(size_t n)
    {
        len += n;
        buf[len] = '\0';
    }
    void cut(size_t to)
    {
        len = to;
        if (buf) {
            buf[len] = '\0';
        }
    }
    void release()
    {
        u_char err = 0;
        if (buf) {
            kwaf_pfree(buf, &err, op->ctx->pool);
        }
    }
};

// A value the configuration keeps from base64 decoding.
bool skipped(kwaf_main_conf_t *mcf, const u_char *p, size_t n)
{
    if (mcf == nullptr) {
        return false;
    }
    if (mcf->b64_skip_values) {
        auto *v = static_cast<ngx_str_t *>(mcf->b64_skip_values->elts);
        for (ngx_uint_t i = 0; i < mcf->b64_skip_values->nelts; i++) {
            if (v[i].len == n && ngx_memcmp(v[i].data, p, n) == 0) {
                return true;
            }
        }
    }
    ngx_str_t value = { n, const_cast<u_char *>(p) };
    return mcf->b64_skip_regex && kwaf_regex_exec(mcf->b64_skip_regex, &value, nullptr, 0) >= 1;
}

// Appends one piece of the input decoded: 1 done, 0 the piece does not
// decode (nothing appended), -1 allocation failure.
ngx_int_t decode_piece(const Op &op, Builder &b, const u_char *p, size_t n)
{
    if (n == 0) {
        return 0;
    }
    if (op.enc == Enc::U16) {
        if (kwaf_utf16_first(p, n) == n) {
            return 0;
        }
        u_char *out = b.room(n);
        if (out == nullptr) {
            return b.buf ? 0 : -1;
        }
        size_t o = kwaf_utf16_decode_text(p, n, out);
        if (o >= n) {
            b.buf[b.len] = '\0';
            return 0;
        }
        b.grow(o);
        return 1;
    }

    // base64: small pieces are tried on the stack, so that the text is
    // only moved into a block for a piece that decodes
    size_t need = n / 4 * 3 + 2;
    u_char small[512];
    u_char *out = need <= sizeof(small) ? small : b.room(need);
    if (out == nullptr) {
        return b.buf ? 0 : -1;
    }
    ssize_t d = kwaf_base64_decode_text(p, n, out);
    if (d < 0 || skipped(op.mcf, p, n)) {
        if (out != small) {
            b.buf[b.len] = '\0';
        }
        return 0;
    }
    if (out == small) {
        return b.add(small, (size_t) d) ? 1 : -1;
    }
    b.grow((size_t) d);
    return 1;
}

// Decodes one piece of the input and appends the result (or the piece as
// it is) to b. false only after an allocation failure.
bool add_decoded(const Op &op, Builder &b, const u_char *p, size_t n, bool *decoded)
{
    ngx_int_t rc = decode_piece(op, b, p, n);
    if (rc == 1 && decoded) {
        *decoded = true;
    }
    return rc == 1 || (rc == 0 && b.add(p, n));
}

// Pieces cut at sep found before the last byte; a last piece ending in sep
// loses that byte. Each piece goes through add_piece; pieces joined by sep.
template <typename AddPiece>
bool split_pieces(Builder &b, const ngx_str_t &in, u_char sep, AddPiece add_piece)
{
    const u_char *p = in.data, *end = in.data + in.len;
    bool first = true;
    while (p < end) {
        const u_char *q = p;
        while (q < end - 1 && *q != sep) {
            q++;
        }
        size_t n;
        const u_char *next;
        if (q < end - 1) {          // separator inside the value
            n = (size_t) (q - p);
            next = q + 1;
        } else {                    // last piece
            n = (size_t) (end - p);
            if (n && p[n - 1] == sep) {
                n--;
            }
            next = end;
        }
        if (!first && !b.add(sep)) {
            return false;
        }
        first = false;
        if (!add_piece(p, n)) {
            return false;
        }
        p = next;
    }
    return true;
}

// A piece: decoded whole; else (ARGS form) only what follows the first "="
// found before its last byte; else kept. The Cookie form never tries the
// whole piece.
bool add_pair(const Op &op, Builder &b, const u_char *p, size_t n, bool whole_first)
{
    if (whole_first) {
        ngx_int_t rc = decode_piece(op, b, p, n);
        if (rc != 0) {
            return rc == 1;
        }
    }
    const u_char *eq = n > 1 ? static_cast<const u_char *>(memchr(p, '=', n - 1)) : nullptr;
    if (eq == nullptr) {
        return b.add(p, n);
    }
    size_t keep = (size_t) (eq - p) + 1;
    return b.add(p, keep) && add_decoded(op, b, p + keep, n - keep, nullptr);
}

bool build_url(const Op &op, Builder &b, const ngx_str_t &in)
{
    ngx_str_t rest = in;
    if (rest.len && rest.data[0] == '/') {
        rest.data++;
        rest.len--;
    }
    const u_char *p = rest.data, *end = rest.data + rest.len;
    for (;;) {
        const u_char *q = p;
        while (q < end && *q != '/') {
            q++;
        }
        if (!b.add('/') || !add_decoded(op, b, p, (size_t) (q - p), nullptr)) {
            return false;
        }
        if (q >= end) {
            return true;
        }
        p = q + 1;
    }
}

bool build_args(const Op &op, Builder &b, const ngx_str_t &in, bool whole_first)
{
    if (whole_first) {
        ngx_int_t rc = decode_piece(op, b, in.data, in.len);
        if (rc != 0) {
            return rc == 1;
        }
    }
    return split_pieces(b, in, '&', [&](const u_char *p, size_t n) {
        return add_pair(op, b, p, n, true);
    });
}

bool build_cookie(const Op &op, Builder &b, const ngx_str_t &in)
{
    return split_pieces(b, in, ';', [&](const u_char *p, size_t n) {
        return add_pair(op, b, p, n, false);
    });
}

bool content_type_is(ngx_http_request_t *r, const char *word)
{
    ngx_table_elt_t *ct = r->headers_in.content_type;
    size_t n = ngx_strlen(word);
    return ct && ct->value.len >= n && eq_nocase(ct->value.data, (const u_char *) word, n);
}

constexpr char json_b64_rx[] = "\"[a-zA-Z0-9\\-\\.\\+\\_]+\"\\s*:\\s*\"([A-Za-z0-9=\\+\\/]+)\"";
constexpr char json_u16_rx[] = "\"[a-zA-Z0-9\\-\\.\\+\\_]+\"\\s*:\\s*\"([A-Za-z0-9=\\\\]+)\"";
static_assert(sizeof(json_b64_rx) - 1 == 50 && sizeof(json_u16_rx) - 1 == 48,
              "JSON value patterns");

// The JSON value expression of the operation: compiled once for the
// configuration, else (no record of it) for this call in the request's
// pool. NULL when it does not compile.
ngx_regex_t *json_regex(const Op &op)
{
    const char *pat = op.enc == Enc::B64 ? json_b64_rx : json_u16_rx;
    ngx_str_t pattern = { ngx_strlen(pat), (u_char *) pat };
    ngx_int_t options = NGX_REGEX_CASELESS | NGX_REGEX_MULTILINE;
    ngx_regex_t *re = kwaf_engine_regex(op.enc == Enc::B64 ? 0 : 1, &pattern, options);
    if (re) {
        return re;
    }
    ngx_regex_compile_t rc;
    ngx_memzero(&rc, sizeof(rc));
    rc.pattern = pattern;
    rc.pool = op.r->pool;
    rc.options = options;
    return kwaf_regex_compile(&rc) == 0 ? rc.regex : nullptr;
}

// JSON string values decoded in place of the captured text. -1: the
// pattern did not compile; 0: allocation failure; 1: built.
ngx_int_t build_json(const Op &op, Builder &b, const ngx_str_t &in)
{
    ngx_regex_t *re = json_regex(op);
    if (re == nullptr) {
        return -1;
    }
    size_t pos = 0;
    int caps[30];
    for (;;) {
        ngx_str_t subject = { in.len - pos, in.data + pos };
        ngx_int_t n = kwaf_regex_exec(re, &subject, caps, 30);
        if (n < 2 || caps[2] < 0 || caps[3] < caps[2]
            || (size_t) caps[3] > subject.len)
        {
            break;
        }
        if (!b.add(subject.data, (size_t) caps[2])
            || !add_decoded(op, b, subject.data + caps[2], (size_t) (caps[3] - caps[2]), nullptr))
        {
            return 0;
        }
        pos += (size_t) caps[3];
    }
    return b.add(in.data + pos, in.len - pos) ? 1 : 0;
}

ngx_array_t *new_hits(ngx_http_request_t *r)
{
    return ngx_array_create(r->pool, 2, sizeof(kwaf_match_t));
}

bool has_rules(ngx_array_t *a)
{
    return a != nullptr && a->nelts > 0;
}

// Percent-decodes the rebuilt text, matches it against the zone's rules
// and scores what survives into the encoding's own list and tree.
// Returns the percent-decoded text through decoded (for the UTF-16 pass
// of a base64 operation); false after an allocation failure.
bool rematch(const Op &op, ngx_str_t text, const ngx_str_t *name, kwaf_score_tree_t *tree,
    ngx_str_t *decoded, bool *keep)
{
    kwaf_main_conf_t *mcf = op.mcf;
    ngx_http_request_t *r = op.r;
    kwaf_request_ctx_t *ctx = op.ctx;
    u_char err = 0;

    // the pass's own hit lists start on the stack (a fifth for the list
    // the learning-mode step leaves)
    kwaf_rules::PassHits<5> hits;
    ngx_array_t *rl = hits.fresh(0, r->pool), *lm = hits.fresh(1, r->pool),
                *wl = hits.fresh(2, r->pool), *spare = hits.fresh(3, r->pool);

    ngx_str_t dec;
    if (kwaf_decode_passes(&text, &dec, &ctx->pool, true) < 0) {
        *decoded = dec;
        return false;
    }
    *decoded = dec;

    ngx_str_t m = dec;
    if (op.enc == Enc::B64) {
        auto *copy = static_cast<u_char *>(kwaf_palloc(dec.len + 1, &err, &ctx->pool));
        if (copy == nullptr) {
            alloc_failed(mcf, r, dec.len + 1, op.copy_tag);
            return false;
        }
        ngx_memcpy(copy, dec.data, dec.len);
        copy[dec.len] = '\0';
        m = { dec.len, copy };
    } else {
        // matched and cleaned in place: the caller gets the cleaned text
        m = dec;
    }

    // hits kept in the context point at the matched text and the header
    // name: both outlive this call when a hit is kept
    ngx_str_t nm = { 0, nullptr };
    if (name) {
        auto *b = static_cast<u_char *>(kwaf_palloc(name->len + 1, &err, &ctx->pool));
        if (b == nullptr) {
            alloc_failed(mcf, r, name->len + 1, op.copy_tag);
            if (m.data != dec.data) {
                kwaf_pfree(m.data, &err, ctx->pool);
            }
            return false;
        }
        ngx_memcpy(b, name->data, name->len);
        b[name->len] = '\0';
        nm = { name->len, b };
    }
    *keep = false;
    bool failed = false;

    bool body_off = op.zone == KWAF_ZONE_BODY
                    && (is_unset_rule(ctx, mcf->unset_rules, KWAF_ZONE_BODY, r)
                        || ctx->body_skip_put || ctx->body_skip_post);
    if (!body_off && has_rules(mcf->rl_rules[op.zi])) {
        remove_non_printable(r, &m, 1);
        auto match = [&](ngx_array_t *rules, ngx_array_t *into) {
            if (name) {
                get_rule_kv_entries(&nm, &m, rules, into, KWAF_ZONE_HEADERS, r, mcf);
            } else {
                get_rule_entries(&m, rules, into, op.zone, r, mcf, nullptr);
            }
        };
        match(mcf->rl_rules[op.zi], rl);
        if (rl->nelts) {
            if (has_rules(mcf->lm_rules[op.zi])) {
                match(mcf->lm_rules[op.zi], lm);
                if (lm->nelts) {
                    apply_lm_entries(mcf, r, lm, rl, spare);
                    rl = spare;
                    spare = hits.fresh(4, r->pool);
                }
            }
            if (ctx->erl_wl) {
                apply_erl_wl_entries(mcf, r, ctx, rl, op.zone, spare);
                rl = spare;
            }
            if (has_rules(mcf->wl_rules[op.zi])) {
                match(mcf->wl_rules[op.zi], wl);
            }
            ngx_array_t **list = op.enc == Enc::B64 ? &ctx->hits_b64 : &ctx->hits_u16;
            if (*list == nullptr) {
                *list = new_hits(r);
            }
            if (*list == nullptr) {
                alloc_failed(mcf, r, 2 * sizeof(kwaf_match_t), op.arrays_tag);
                failed = true;
                goto done;
            }
            ngx_int_t n = apply_wl_entries(mcf, r, wl, rl, *list);
            if (n > 0) {
                *keep = true;
                // a header's decoded hits are scored in a tree of their own,
                // never added to an earlier header's
                if (op.zone == KWAF_ZONE_HEADERS) {
                    kwaf_score_tree_init(tree);
                }
                if (op.enc == Enc::B64) {
                    check_b64_scores(mcf, ctx, (ngx_uint_t) n, r, tree);
                } else {
                    check_utf16_scores(mcf, ctx, (ngx_uint_t) n, r, tree);
                }
            }
        }
    }
done:
    if (!*keep) {
        if (m.data != dec.data) {
            kwaf_pfree(m.data, &err, ctx->pool);
        }
        kwaf_pfree(nm.data, &err, ctx->pool);
    }
    return !failed;
}

enum class Form { Url, Args, Cookie, Header, Body };
static_assert((int) Form::Url == KWAF_REINSPECT_URL && (int) Form::Args == KWAF_REINSPECT_ARGS
                  && (int) Form::Cookie == KWAF_REINSPECT_COOKIE
                  && (int) Form::Header == KWAF_REINSPECT_HEADER
                  && (int) Form::Body == KWAF_REINSPECT_BODY,
              "re-inspection kinds");

kwaf_score_tree_t *zone_tree(kwaf_request_ctx_t *ctx, Enc enc, Form form)
{
    bool b = enc == Enc::B64;
    switch (form) {
    case Form::Url:    return b ? &ctx->score_url_b64 : &ctx->score_url_u16;
    case Form::Args:   return b ? &ctx->score_args_b64 : &ctx->score_args_u16;
    case Form::Body:   return b ? &ctx->score_body_b64 : &ctx->score_body_u16;
    default:           return b ? &ctx->score_headers_b64 : &ctx->score_headers_u16;
    }
}

struct Tags {
    const char *text, *arrays, *copy;
};

ngx_int_t run(kwaf_main_conf_t *mcf, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    Enc enc, Form form, const ngx_str_t *name, const ngx_str_t *value, const Tags &tags);

// The UTF-16 pass over base64-decoded text: its hits go to hits_aux.
ngx_int_t u16_inside_b64(kwaf_main_conf_t *mcf, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    Form form, const ngx_str_t *name, const ngx_str_t *text);

// The decoded text of a value (b.buf NULL while it is the value's own
// beginning); false after an allocation failure or when the JSON
// expression does not compile.
bool build(const Op &op, Form form, Builder &b, const ngx_str_t &value)
{
    switch (form) {
    case Form::Url:
        return build_url(op, b, value);
    case Form::Args:
        return build_args(op, b, value, true);
    case Form::Cookie:
        return build_cookie(op, b, value);
    case Form::Header:
        return add_decoded(op, b, value.data, value.len, nullptr);
    case Form::Body:
        break;
    }
    if (content_type_is(op.r, "application/json")) {
        if (op.enc == Enc::B64) {
            ngx_int_t rc = decode_piece(op, b, value.data, value.len);
            if (rc != 0) {
                return rc == 1;
            }
        }
        return build_json(op, b, value) == 1;
    }
    if (op.enc == Enc::B64) {
        return build_args(op, b, value, true);
    }
    if (content_type_is(op.r, "application/x-www-form-urlencoded")) {
        return build_args(op, b, value, false);
    }
    return add_decoded(op, b, value.data, value.len, nullptr);
}

// The rebuilt text of a value: 1 and a tracked block in text when
// something was decoded; 0 when the input starts with the rebuilt text
// (nothing decoded; text is that beginning of the value); -1 after an
// allocation failure or when the JSON expression does not compile.
ngx_int_t rebuilt(const Op &op, Form form, const ngx_str_t &value, ngx_str_t *text)
{
    Builder b(&op, &value);
    if (!build(op, form, b, value)) {
        b.release();
        return -1;
    }
    if (b.buf == nullptr
        || (value.len >= b.len && ngx_memcmp(value.data, b.buf, b.len) == 0))
    {
        b.release();
        *text = { b.len, value.data };
        return 0;
    }
    *text = { b.len, b.buf };
    return 1;
}

// Whether the operation can only end in "nothing to report" whatever the
// value holds: without rules for its zone a decoded value is matched
// against nothing, and only a decoded-hit flag set earlier could make it
// report.
bool fruitless(const Op &op)
{
    return !has_rules(op.mcf->rl_rules[op.zi]) && !op.ctx->b64_hits_found
           && !op.ctx->u16_hits_found && op.ctx->hits_aux != nullptr;
}

ngx_int_t run(kwaf_main_conf_t *mcf, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    Enc enc, Form form, const ngx_str_t *name, const ngx_str_t *value, const Tags &tags)
{
    if (mcf == nullptr || r == nullptr || ctx == nullptr || value == nullptr
        || value->data == nullptr || value->len == 0)
    {
        return -1;
    }
    uint64_t zone;
    ngx_uint_t zi;
    switch (form) {
    case Form::Url:  zone = KWAF_ZONE_URL; zi = KWAF_ZI_URL; break;
    case Form::Args: zone = KWAF_ZONE_ARGS; zi = KWAF_ZI_ARGS; break;
    case Form::Body: zone = KWAF_ZONE_BODY; zi = KWAF_ZI_BODY; break;
    default:         zone = KWAF_ZONE_HEADERS; zi = KWAF_ZI_HEADERS; break;
    }
    Op op{ mcf, r, ctx, enc, zone, zi, tags.text, tags.arrays, tags.copy };
    if (fruitless(op)) {
        return -1;
    }
    // a value without escapes comes out of the UTF-16 forms as it went in
    // (or cut at a last separator), except that the URL form adds a "/"
    if (enc == Enc::U16 && kwaf_utf16_first(value->data, value->len) == value->len
        && (form != Form::Url || value->data[0] == '/'))
    {
        return -1;
    }

    ngx_str_t text;
    if (rebuilt(op, form, *value, &text) != 1) {
        return -1;
    }

    u_char err = 0;
    ngx_str_t decoded = { 0, nullptr };
    bool keep = false;
    bool matched = rematch(op, text, name, zone_tree(ctx, enc, form), &decoded, &keep);
    ngx_int_t rc = -1;
    if (!matched) {
        rc = -1;    // allocation failure: the value is simply not re-inspected
    } else if (enc == Enc::U16) {
        rc = ctx->u16_hits_found ? 0 : -1;
    } else if (ctx->b64_hits_found) {
        rc = 0;
    } else if (decoded.data) {
        rc = u16_inside_b64(mcf, r, ctx, form, name, &decoded);
        if (rc == 0 && form == Form::Args) {
            ctx->zeq_send = 1;
        }
    }
    // UTF-16 hits point into the decoded text itself
    if (decoded.data && !(keep && enc == Enc::U16)) {
        kwaf_pfree(decoded.data, &err, ctx->pool);
    }
    return rc;
}

const Tags u16_tags[] = {
    { "rp197", "rp199", "rp198" },      // URL
    { "rp202", "rp207", "rp203" },      // ARGS
    { "rp209", "rp213", "rp210" },      // Cookie
    { "rp309", "rp215", "rp214" },      // other headers
    { "rp218", "rp223", "rp219" },      // BODY
};
const Tags b64_tags[] = {
    { "rp125", "rp127", "rp126" },
    { "rp130", "rp132", "rp131" },
    { "rp142", "rp146", "rp143" },
    { "rp308", "rp139", "rp138" },
    { "rp149", "rp147", "rp150" },
};

ngx_int_t u16_inside_b64(kwaf_main_conf_t *mcf, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    Form form, const ngx_str_t *name, const ngx_str_t *text)
{
    ngx_array_t *saved = ctx->hits_u16;
    if (ctx->hits_aux == nullptr) {
        ctx->hits_aux = new_hits(r);
    }
    ctx->hits_u16 = ctx->hits_aux;
    ngx_int_t rc = run(mcf, r, ctx, Enc::U16, form, name, text, u16_tags[(int) form]);
    ctx->hits_aux = ctx->hits_u16;
    ctx->hits_u16 = saved;
    return rc;
}

}  // namespace

extern "C" {

ngx_int_t kwaf_base64_decode(ngx_http_request_t *r, ngx_str_t *value)
{
    if (r == nullptr) {
        return 0;
    }
    return base64_decode_in(kwaf_get_mcf(r), kwaf_get_ctx(r), r, value);
}

}  // extern "C"

namespace {

// The base64 test over an explicit context and configuration: the value
// is tested where it lies; only one that passes gets a block.
ngx_int_t base64_decode_in(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_str_t *value)
{
    if (ctx == nullptr || value == nullptr || value->data == nullptr || value->len == 0) {
        return 0;
    }
    size_t n = value->len;
    u_char small[512];
    size_t need = n / 4 * 3 + 2;
    u_char *out = need <= sizeof(small) ? small : nullptr;
    u_char err = 0;
    if (out == nullptr) {
        out = static_cast<u_char *>(kwaf_palloc(need + 1, &err, &ctx->pool));
        if (out == nullptr) {
            alloc_failed(mcf, r, need + 1, "rp107");
            return 0;
        }
    }
    ssize_t d = kwaf_base64_decode_text(value->data, n, out);
    if (d < 0 || skipped(mcf, value->data, n)) {
        if (out != small) {
            kwaf_pfree(out, &err, ctx->pool);
        }
        return 0;
    }
    if (out == small) {
        out = static_cast<u_char *>(kwaf_palloc((size_t) d + 1, &err, &ctx->pool));
        if (out == nullptr) {
            alloc_failed(mcf, r, (size_t) d + 1, "rp107");
            return 0;
        }
        ngx_memcpy(out, small, (size_t) d);
    }
    out[d] = '\0';
    kwaf_pfree(value->data, &err, ctx->pool);
    value->data = out;
    value->len = (size_t) d;
    return 1;
}

}  // namespace

extern "C" {

#define KWAF_B64_OP(fname, enc, form, tags)                                              \
    ngx_int_t fname(kwaf_main_conf_t *mcf, ngx_http_request_t *r, kwaf_request_ctx_t *ctx, \
        ngx_str_t *value)                                                                 \
    {                                                                                     \
        return run(mcf, r, ctx, enc, form, nullptr, value, tags[(int) form]);            \
    }

KWAF_B64_OP(kwaf_base64_decode_url, Enc::B64, Form::Url, b64_tags)
KWAF_B64_OP(kwaf_base64_decode_args, Enc::B64, Form::Args, b64_tags)
KWAF_B64_OP(kwaf_base64_decode_body, Enc::B64, Form::Body, b64_tags)
KWAF_B64_OP(kwaf_utf16_decode_url, Enc::U16, Form::Url, u16_tags)
KWAF_B64_OP(kwaf_utf16_decode_args, Enc::U16, Form::Args, u16_tags)
KWAF_B64_OP(kwaf_utf16_decode_body, Enc::U16, Form::Body, u16_tags)
#undef KWAF_B64_OP

ngx_int_t kwaf_reinspect_text(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_uint_t kind, ngx_str_t *value, ngx_str_t *text)
{
    auto form = (Form) (kind & 0x0F);
    if (mcf == nullptr || r == nullptr || ctx == nullptr || value == nullptr
        || value->data == nullptr || form > Form::Body)
    {
        return -1;
    }
    Enc enc = kind & KWAF_REINSPECT_U16 ? Enc::U16 : Enc::B64;
    const Tags &tags = (enc == Enc::B64 ? b64_tags : u16_tags)[(int) form];
    Op op{ mcf, r, ctx, enc, 0, 0, tags.text, tags.arrays, tags.copy };
    return rebuilt(op, form, *value, text);
}

static const ngx_str_t cookie_name = ngx_string("Cookie");

ngx_int_t kwaf_base64_decode_cookie(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_str_t *value)
{
    return run(mcf, r, ctx, Enc::B64, Form::Cookie, &cookie_name, value,
               b64_tags[(int) Form::Cookie]);
}

ngx_int_t kwaf_utf16_decode_cookie(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_str_t *value)
{
    return run(mcf, r, ctx, Enc::U16, Form::Cookie, &cookie_name, value,
               u16_tags[(int) Form::Cookie]);
}

ngx_int_t kwaf_base64_decode_other_headers(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_str_t *name, ngx_str_t *value)
{
    if (name == nullptr) {
        return -1;
    }
    return run(mcf, r, ctx, Enc::B64, Form::Header, name, value,
               b64_tags[(int) Form::Header]);
}

ngx_int_t kwaf_utf16_decode_other_headers(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_str_t *name, ngx_str_t *value)
{
    if (name == nullptr) {
        return -1;
    }
    return run(mcf, r, ctx, Enc::U16, Form::Header, name, value,
               u16_tags[(int) Form::Header]);
}

}  // extern "C"
