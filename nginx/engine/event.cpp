// The security-event record: one JSON line of 25 keys in a fixed order,
// every text value standard base64, written by the field writers of
// `kwaf_event_fields` in two passes (size, then write) and published to "api".
//
// Items with a bound are shortened before encoding, never cut after it, so a
// record stays valid JSON (whole base64 groups, closing quote kept) whatever
// the client sent.
#include "kwaf_event.h"
#include "kwaf_botcheck.h"
#include "rules_util.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr size_t KWAF_RAW_MAX = 49999;            // url and param: raw bytes taken
constexpr size_t KWAF_BODY_MAX = 0x3FFFFFF;       // above: reported as removed
constexpr size_t KWAF_MZ_BUF = 2048;
constexpr char HEADERS_MARK[] = "$HEADERS_VAR:";
constexpr size_t HEADERS_MARK_LEN = sizeof(HEADERS_MARK) - 1;

// Base64 digits by what they are to the readers of a body: '+' and '/'
// part words (a blank in a form, the end of an HTML tag name, a step of a
// path, an operator); the other digits make words up.
enum : uint8_t {
    B64_UPPER = 1,
    B64_LOWER = 2,
    B64_FIGURE = 4,
    B64_PAST_F = 8,         // a letter that no hexadecimal number holds
    B64_SEP = 16,
};
struct B64Classes {
    uint8_t v[256];
    constexpr B64Classes() : v()
    {
        for (int c = 0; c < 256; c++) {
            bool upper = c >= 'A' && c <= 'Z', lower = c >= 'a' && c <= 'z';
            v[c] = (uint8_t) ((upper ? B64_UPPER : 0) | (lower ? B64_LOWER : 0)
                              | (c >= '0' && c <= '9' ? B64_FIGURE : 0)
                              | ((upper && c > 'F') || (lower && c > 'f') ? B64_PAST_F : 0)
                              | (c == '+' || c == '/' ? B64_SEP : 0));
        }
    }
};
constexpr B64Classes b64_class{};

// A word of encoded data: long, mixing what encoded bytes mix, with more
// than the one letter past F of a hexadecimal literal ("0x..."). A word of
// one letter, of figures or of hexadecimal digits is what a reader takes
// as a word (a name, a number, a literal), and so are the short words
// around '+' and '/'.
bool data_word(size_t len, uint8_t seen, size_t past_f)
{
    constexpr uint8_t mixed = B64_UPPER | B64_LOWER | B64_FIGURE;
    return len >= KWAF_B64_WORD && seen == mixed && past_f >= 2;
}

// One digit of a text as a reader takes it: its class (0: no digit), a '='
// of padding, and how many bytes of the text it takes.
struct B64Token {
    uint8_t cls;
    bool pad;
    uint8_t width;
};

// A text read byte by byte.
struct PlainText {
    const u_char *b;

    B64Token operator()(size_t j) const
    {
        u_char c = b[j];
        return { b64_class.v[c], c == '=', 1 };
    }
    // byte j is no part of any run
    bool breaks(size_t j) const { return b64_class.v[b[j]] == 0 && b[j] != '='; }
};

// A form body's text as its application reads it: an escape %XX is the
// byte it stands for, and a '+' sent as it is a blank.
struct FormText {
    const u_char *b;
    size_t len;

    B64Token operator()(size_t j) const
    {
        u_char c = b[j];
        if (c == '%' && len - j >= 3) {
            int hi = kwaf_rules::hexval(b[j + 1]), lo = kwaf_rules::hexval(b[j + 2]);
            if (hi >= 0 && lo >= 0) {
                u_char v = (u_char) (hi << 4 | lo);
                // browsers escape only '+', '/' and '=' of base64 data: any
                // other escape ends the run
                return { (uint8_t) (v == '+' || v == '/' ? B64_SEP : 0), v == '=', 3 };
            }
        }
        return { c == '+' ? (uint8_t) 0 : b64_class.v[c], c == '=', 1 };
    }
    // byte j is a character of its own, no part of any run (an escape's
    // other bytes are hexadecimal digits, never such a byte)
    bool breaks(size_t j) const
    {
        u_char c = b[j];
        return (b64_class.v[c] == 0 || c == '+') && c != '=' && c != '%';
    }
};

// A run of digits with up to two '=' behind: its digits end at `digits`,
// the run at `end`; n digits read in all, the padding included.
struct B64Extent {
    size_t digits, end, n;
};

// The run that begins at i, a digit.
template <typename Text>
inline B64Extent b64_extent(size_t i, size_t len, Text read)
{
    size_t j = i, n = 0;
    B64Token t;
    while (j < len && (t = read(j)).cls != 0) {
        j += t.width;
        n++;
    }
    size_t digits = j;
    for (int pad = 0; pad < 2 && j < len && (t = read(j)).pad; pad++) {
        j += t.width;
        n++;
    }
    return { digits, j, n };
}

// The data in a run: the stretch from its first to its last word of data
// (with the padding when the last word ends the digits), [from, to); n is
// its length in digits read, 0 when the run holds no data.
struct B64Data {
    size_t from, to, n;
};

// The run's words judged one by one.
template <typename Text>
B64Data b64_data(size_t i, const B64Extent &run, Text read)
{
    size_t j = i, word = i, n = 0, word_n = 0, past_f = 0;
    size_t from = SIZE_MAX, from_n = 0, to = 0, to_n = 0;
    uint8_t seen = 0;
    for (;;) {
        B64Token t = j < run.digits ? read(j) : B64Token{ 0, false, 1 };
        if (t.cls != 0 && t.cls != B64_SEP) {
            seen |= t.cls & ~B64_PAST_F;
            past_f += (t.cls & B64_PAST_F) != 0;
            j += t.width;
            n++;
            continue;
        }
        if (data_word(n - word_n, seen, past_f)) {
            if (from == SIZE_MAX) {
                from = word;
                from_n = word_n;
            }
            to = j;
            to_n = n;
        }
        if (t.cls == 0) {
            break;
        }
        j += t.width;
        n++;
        word = j;
        word_n = n;
        seen = 0;
        past_f = 0;
    }
    if (from == SIZE_MAX) {
        return { 0, 0, 0 };
    }
    if (to == run.digits) {     // the padding goes with the data it ends
        to = run.end;
        to_n = run.n;
    }
    return { from, to, to_n - from_n };
}

// The first stretch of data longer than KWAF_B64_RUN digits read that
// begins at or after `from`: true with its bounds [*start, *end).
//
// Ordinary text holds no run near that long, so it is mostly not read at
// all: a run long enough to cut that begins in [i, i + KWAF_B64_RUN] holds
// every byte from its start to that last one (a digit read takes a byte or
// more), so the last byte of that window that breaks runs rules out every
// such run that begins up to it, and the scan goes on behind it. Only a
// window without such a byte is read run by run, and a run's words are
// judged only when the run itself is long enough. The scan ends where
// fewer bytes are left than such a run needs.
template <typename Text>
bool b64_stretch(size_t len, size_t from, Text text, size_t *start, size_t *end)
{
    size_t i = from, read_to = from;
    while (i < len && len - i > KWAF_B64_RUN) {
        if (i >= read_to) {
            size_t last = i + KWAF_B64_RUN, k = last;
            while (k > i && !text.breaks(k)) {
                k--;
            }
            if (text.breaks(k)) {
                i = k + 1;
                continue;
            }
            read_to = last + 1;
        }
        B64Token t = text(i);
        if (t.cls == 0) {
            i += t.width;
            continue;
        }
        B64Extent run = b64_extent(i, len, text);
        if (run.n > KWAF_B64_RUN) {
            B64Data data = b64_data(i, run, text);
            if (data.n > KWAF_B64_RUN) {
                *start = data.from;
                *end = data.to;
                return true;
            }
        }
        // the byte that ended the run is examined again
        i = run.end;
    }
    return false;
}

void alloc_failed(kwaf_main_conf_t *mcf, size_t size, const char *tag)
{
    kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, ngx_cycle->log, 0,
                   "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                   size, tag);
}

std::string b64(const u_char *data, size_t len)
{
    std::string out(ngx_base64_encoded_length(len), '\0');
    ngx_str_t src = { len, const_cast<u_char *>(data) };
    ngx_str_t dst = { 0, reinterpret_cast<u_char *>(&out[0]) };
    ngx_encode_base64(&dst, &src);
    out.resize(dst.len);
    return out;
}

// The raw bytes whose base64 fits in `room` bytes.
size_t raw_fit(size_t room)
{
    return room / 4 * 3;
}

bool is_b64_text(const u_char *p, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        u_char c = p[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
              || c == '+' || c == '/' || c == '='))
        {
            return false;
        }
    }
    return true;
}

enum class Form { text, bare };

// An item's key and its length (known where the key is written).
struct Key {
    const char *s;
    size_t      n;

    template <size_t N>
    constexpr Key(const char (&k)[N]) : s(k), n(N - 1) {}
};

// The record being built: one heap block, sized for the request up front
// and grown only when an item would not fit; items are written where they go.
struct Out {
    u_char *start;
    u_char *pos;
    u_char *end;

    // `n` writable bytes at pos (std::bad_alloc when the block cannot grow)
    u_char *room(size_t n)
    {
        if ((size_t) (end - pos) < n) {
            grow(n);
        }
        return pos;
    }

    void grow(size_t n)
    {
        size_t used = (size_t) (pos - start);
        size_t cap = std::max((size_t) (end - start) * 2, used + n);
        auto *b = static_cast<u_char *>(std::realloc(start, cap));
        if (b == NULL) {
            throw std::bad_alloc();
        }
        start = b;
        pos = b + used;
        end = b + cap;
    }
};

// Where a writer's item goes: the cursor of the writers' contract (NULL in
// the size pass), or the record a builder puts together in one pass.
struct Sink {
    u_char **cursor;
    Out     *record;
};

// Where the `n` bytes of an item go; NULL: only measured.
u_char *item_at(Sink out, size_t n)
{
    return out.record ? out.record->room(n) : out.cursor ? *out.cursor : NULL;
}

void item_done(Sink out, u_char *p)
{
    if (out.record) {
        out.record->pos = p;
    } else {
        *out.cursor = p;
    }
}

// Appends `"key":"value",` (or `"key":value,` for bare) to the sink; returns
// its length either way.
ssize_t put(Sink out, Key key, const u_char *value, size_t vlen, Form form = Form::text)
{
    size_t q = form == Form::text ? 2 : 0;
    size_t n = 1 + key.n + 2 + q + vlen + 1;
    u_char *p = item_at(out, n);
    if (p == NULL) {
        return (ssize_t) n;
    }
    *p++ = '"';
    p = ngx_cpymem(p, key.s, key.n);
    *p++ = '"';
    *p++ = ':';
    if (q) {
        *p++ = '"';
    }
    p = ngx_cpymem(p, value, vlen);
    if (q) {
        *p++ = '"';
    }
    *p++ = ',';
    item_done(out, p);
    return (ssize_t) n;
}

ssize_t put(Sink out, Key key, const char *value, Form form = Form::text)
{
    return put(out, key, reinterpret_cast<const u_char *>(value), std::strlen(value), form);
}

ssize_t put(Sink out, Key key, const std::string &value, Form form = Form::text)
{
    return put(out, key, reinterpret_cast<const u_char *>(value.data()), value.size(), form);
}

// Room for the value of a bounded item: the item is at most bound - 1 bytes.
size_t value_room(Key key, size_t bound)
{
    size_t over = 1 + key.n + 2 + 2 + 1;
    return bound - 1 > over ? bound - 1 - over : 0;
}

// The length of the item of `len` raw bytes, base64-encoded.
size_t enc_item_len(Key key, size_t len)
{
    return 1 + key.n + 2 + 2 + ngx_base64_encoded_length(len) + 1;
}

// put() of the base64 of raw bytes, encoded where the item goes (no copy of
// its own); with a bound, the raw text is first shortened so that the item
// fits it.
ssize_t put_enc(Sink out, Key key, const u_char *data, size_t len, size_t bound = 0)
{
    if (data == NULL) {
        len = 0;
    }
    if (bound) {
        len = std::min(len, raw_fit(value_room(key, bound)));
    }
    size_t vlen = ngx_base64_encoded_length(len);
    size_t n = enc_item_len(key, len);
    ngx_str_t src = { len, const_cast<u_char *>(data) };
    u_char *p = item_at(out, n);
    if (p == NULL) {
        return (ssize_t) n;
    }
    *p++ = '"';
    p = ngx_cpymem(p, key.s, key.n);
    *p++ = '"';
    *p++ = ':';
    *p++ = '"';
    ngx_str_t dst = { 0, p };
    if (len) {
        ngx_encode_base64(&dst, &src);
    }
    p += vlen;
    *p++ = '"';
    *p++ = ',';
    item_done(out, p);
    return (ssize_t) n;
}

// base64 of raw, the raw text first shortened so the item fits its bound
std::string enc_bounded(Key key, const u_char *data, size_t len, size_t bound)
{
    if (bound) {
        len = std::min(len, raw_fit(value_room(key, bound)));
    }
    return b64(data, len);
}

// A value already base64 (from an analyzer or the host): kept if it is
// base64 text, encoded otherwise, and cut on a whole group to its bound.
std::string pre_encoded(Key key, const ngx_str_t &s, size_t bound)
{
    if (s.data == NULL || s.len == 0) {
        return std::string();
    }
    if (!is_b64_text(s.data, s.len)) {
        return enc_bounded(key, s.data, s.len, bound);
    }
    size_t n = s.len;
    if (bound) {
        n = std::min(n, value_room(key, bound) / 4 * 4);
    }
    return std::string(reinterpret_cast<const char *>(s.data), n);
}

// cleaned copy of a context text (the context keeps its own bytes)
std::string cleaned(ngx_http_request_t *r, const u_char *data, size_t len)
{
    std::string t(reinterpret_cast<const char *>(data ? data : (const u_char *) ""), len);
    if (t.empty()) {
        return t;
    }
    ngx_str_t s = { t.size(), reinterpret_cast<u_char *>(&t[0]) };
    remove_non_printable(r, &s, 0);
    t.resize(s.len);
    return t;
}

// put_enc() into a record of at most `len` raw bytes that `fill` writes at
// the place it is given (returning their length): right behind the item's
// room, where nothing is written yet, and encoded from there into its place.
template <typename F>
ssize_t put_enc_behind(Out *record, Key key, size_t len, size_t bound, F &&fill)
{
    size_t item = enc_item_len(key, len);
    u_char *raw = record->room(item + len) + item;
    return put_enc(Sink{ NULL, record }, key, raw, fill(raw), bound);
}

// put_enc() of a cleaned copy of a context text (the context keeps its own
// bytes).
ssize_t put_cleaned(Sink out, ngx_http_request_t *r, Key key, const u_char *data, size_t len,
    size_t bound = 0)
{
    if (data == NULL || len == 0) {
        return put_enc(out, key, NULL, 0, bound);
    }
    if (out.record == NULL) {
        std::string v = cleaned(r, data, len);
        return put_enc(out, key, reinterpret_cast<const u_char *>(v.data()), v.size(), bound);
    }
    return put_enc_behind(out.record, key, len, bound, [&](u_char *copy) {
        ngx_memcpy(copy, data, len);
        ngx_str_t t = { len, copy };
        remove_non_printable(r, &t, 0);
        return t.len;
    });
}

kwaf_request_ctx_t *ctx_of(ngx_http_request_t *r)
{
    return r ? kwaf_get_ctx(r) : NULL;
}

ngx_uint_t kind_of(void *extra)
{
    return extra ? *static_cast<ngx_uint_t *>(extra) : 0;
}

bool kind_in(ngx_uint_t k, std::initializer_list<ngx_uint_t> set)
{
    for (ngx_uint_t v : set) {
        if (v == k) {
            return true;
        }
    }
    return false;
}

// Every writer body runs under this: an allocation failure is logged with
// the writer's tag and the writer then appends nothing.
template <typename F>
ssize_t guarded(kwaf_main_conf_t *mcf, const char *tag, F &&f)
{
    try {
        return f();
    } catch (const std::bad_alloc &) {
        alloc_failed(mcf, 0, tag);
        return -1;
    } catch (...) {
        return -1;
    }
}

// the variable's value where nginx keeps it (empty when unset)
ngx_str_t variable_view(ngx_http_request_t *r, ngx_int_t index)
{
    if (r == NULL || index == NGX_ERROR || index < 0 || r->variables == NULL) {
        return ngx_str_t{ 0, NULL };
    }
    ngx_http_variable_value_t *v = ngx_http_get_indexed_variable(r, (ngx_uint_t) index);
    if (v == NULL || v->not_found || v->len == 0) {
        return ngx_str_t{ 0, NULL };
    }
    return ngx_str_t{ v->len, v->data };
}

std::string decimal(uint64_t v)
{
    return std::to_string(v);
}

// Header block "name: value\r\n" of a header list, entries with hash 0
// (removed) left out; `skip_first` leaves out User-Agent, Referer, Cookie.
void append_headers(std::string &out, ngx_list_t *list, bool skip_first)
{
    static const char *const first[] = { "User-Agent", "Referer", "Cookie" };
    if (list == NULL || list->last == NULL) {
        return;
    }
    for (ngx_list_part_t *part = &list->part; part; part = part->next) {
        auto *h = static_cast<ngx_table_elt_t *>(part->elts);
        for (ngx_uint_t i = 0; i < part->nelts; i++) {
            if (h[i].hash == 0) {
                continue;
            }
            if (skip_first) {
                bool skip = false;
                for (const char *w : first) {
                    size_t wl = std::strlen(w);
                    if (h[i].key.len >= wl
                        && ngx_strncasecmp(h[i].key.data, (u_char *) w, wl) == 0)
                    {
                        skip = true;
                        break;
                    }
                }
                if (skip) {
                    continue;
                }
            }
            out.append(reinterpret_cast<const char *>(h[i].key.data), h[i].key.len);
            out.append(": ");
            out.append(reinterpret_cast<const char *>(h[i].value.data), h[i].value.len);
            out.append("\r\n");
        }
    }
}

// A tracked-pool copy of a text, replacing `slot` (whose old block is released).
bool replace_text(kwaf_request_ctx_t *ctx, ngx_str_t *slot, const u_char *text, size_t len,
    kwaf_main_conf_t *mcf, const char *tag)
{
    u_char err = 0;
    auto *p = static_cast<u_char *>(kwaf_pcalloc(len + 1, &err, &ctx->pool));
    if (p == NULL) {
        alloc_failed(mcf, len + 1, tag);
        return false;
    }
    ngx_memcpy(p, text, len);
    if (slot->data) {
        kwaf_pfree(slot->data, &err, ctx->pool);
    }
    slot->data = p;
    slot->len = len;
    return true;
}

// Variant of a record: which items get the caller's record.
enum Variant : ngx_uint_t { V_PLAIN = 0, V_ERL = 1, V_RPRL = 2 };

// What an item is given besides the request.
enum Given : uint8_t { X_NONE, X_KIND, X_CTX };

// Which variants hand an item the caller's record: every item gets it in a
// plain record; the rule items in every variant; the description in a
// response-rule record too, where the zone item gets the hit's index.
enum Role : uint8_t { R_PLAIN, R_RULE, R_RPRL, R_HIT };

using item_pt = ssize_t (*)(Sink, ngx_http_request_t *, kwaf_main_conf_t *, void *, void *);

struct record_item_t {
    item_pt     item;
    Given       given;
    Role        role;
};

void *given_record(ngx_uint_t variant, Role role, void *record, ngx_uint_t *hit_index)
{
    if (variant == V_PLAIN || role == R_RULE) {
        return record;
    }
    if (variant == V_ERL) {
        return NULL;
    }
    return role == R_RPRL ? record : role == R_HIT ? hit_index : NULL;
}

void *given_extra(Given given, ngx_uint_t *kind, kwaf_request_ctx_t *ctx)
{
    return given == X_KIND ? static_cast<void *>(kind)
           : given == X_CTX ? static_cast<void *>(ctx) : NULL;
}

ngx_int_t build_and_send(void *record, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    kwaf_main_conf_t *mcf, ngx_uint_t kind, ngx_uint_t variant, ngx_uint_t hit_index)
{
    ngx_str_t text;
    if (kwaf_event_build(record, r, ctx, mcf, kind, variant, hit_index, &text) != 0) {
        return -1;
    }
    if (kwaf_event_observer) {
        kwaf_event_observer(kind, &text);
    }
    if (!kwaf_publication_suspended()) {
        waf_http_api_send(mcf, &text);
    }
    ngx_free(text.data);
    if (ctx->logger_mode == 1) {
        ctx->logger_mode = 2;
    } else if (ctx->logger_mode == 3) {
        ctx->logger_mode = 4;
    }
    return 0;
}

}  // namespace

extern "C" {

ngx_str_t content_excluded = ngx_string("Request body excluded");
void (*kwaf_event_observer)(ngx_uint_t kind, const ngx_str_t *record);

// ---- writers --------------------------------------------------------------------

static ssize_t req_id_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex10", [&] {
        ngx_str_t v = variable_view(r, mcf ? mcf->request_id_var : NGX_ERROR);
        return put_enc(cursor, "request_id", v.data, v.len, 255);
    });
}

static ssize_t ip_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex11", [&] {
        ngx_str_t a = r && r->connection ? r->connection->addr_text : ngx_str_t{0, NULL};
        return put_enc(cursor, "ip", a.data, a.len, 255);
    });
}

static ssize_t vhost_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex12", [&] {
        ngx_str_t s = r ? r->headers_in.server : ngx_str_t{0, NULL};
        return put_enc(cursor, "vhost", s.data, s.len, 2047);
    });
}

static ssize_t uri_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex13", [&] {
        kwaf_request_ctx_t *ctx = ctx_of(r);
        ngx_str_t raw = ctx ? ctx->url_raw : ngx_str_t{0, NULL};
        if (raw.data == NULL || raw.len == 0) {
            // a plain HTTP request: the path as the client sent it
            raw = r->unparsed_uri;
            if (raw.data) {
                auto *q = static_cast<u_char *>(memchr(raw.data, '?', raw.len));
                if (q) {
                    raw.len = (size_t) (q - raw.data);
                }
            }
        }
        if (!(ctx && r->uri.len && raw.data)) {
            raw.len = 0;
        }
        return put_cleaned(cursor, r, "url", raw.data, std::min(raw.len, KWAF_RAW_MAX),
                           KWAF_RAW_MAX);
    });
}

static ssize_t param_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex14", [&] {
        kwaf_request_ctx_t *ctx = ctx_of(r);
        ngx_str_t raw = ctx && r->args.len ? ctx->args_raw : ngx_str_t{0, NULL};
        return put_cleaned(cursor, r, "param", raw.data, std::min(raw.len, KWAF_RAW_MAX),
                           KWAF_RAW_MAX);
    });
}

static ssize_t mz_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex15", [&] {
        ngx_uint_t kind = kind_of(extra);
        kwaf_request_ctx_t *ctx = ctx_of(r);
        ngx_str_t zone = { 0, NULL };
        u_char buf[KWAF_MZ_BUF];
        if (kind == KWAF_STATE_ZEQ) {
            if (ctx && ctx->zeq_zones.data) {
                zone = ctx->zeq_zones;
            }
        } else if (kind == KWAF_STATE_RESPONSE_RULE) {
            ngx_uint_t at = record ? *static_cast<ngx_uint_t *>(record) : 0;
            if (ctx && ctx->rprl_zones && at < ctx->rprl_zones->nelts) {
                zone = static_cast<ngx_str_t *>(ctx->rprl_zones->elts)[at];
            }
        } else if (!kind_in(kind, {0, 5, 15, 16, 100}) && record) {
            size_t n = get_mz_view(buf, sizeof(buf), static_cast<kwaf_match_t *>(record), 1);
            // every mark goes, the text searched again from its start after each
            u_char *at;
            while ((at = static_cast<u_char *>(memmem(buf, n, HEADERS_MARK, HEADERS_MARK_LEN)))) {
                ngx_memmove(at, at + HEADERS_MARK_LEN, n - (size_t) (at - buf) - HEADERS_MARK_LEN);
                n -= HEADERS_MARK_LEN;
            }
            zone = { n, buf };
        }
        return put_enc(cursor, "mz", zone.data, zone.len, 1023);
    });
}

static ssize_t method_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex16", [&] {
        ngx_str_t m = r ? r->method_name : ngx_str_t{0, NULL};
        return put_enc(cursor, "method", m.data, m.len, KWAF_RAW_MAX);
    });
}

static ssize_t raw_header_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    Key key, bool present, const ngx_str_t &raw, const char *tag)
{
    return guarded(mcf, tag, [&] {
        return put_cleaned(cursor, r, key, present ? raw.data : NULL, raw.len);
    });
}

// The context's raw copy of a header value, else the header as received.
static ngx_str_t raw_or_header(const ngx_str_t &raw, ngx_table_elt_t *h)
{
    if (raw.data && raw.len) {
        return raw;
    }
    return h ? h->value : ngx_str_t{0, NULL};
}

static ssize_t ua_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    kwaf_request_ctx_t *ctx = ctx_of(r);
    ngx_table_elt_t *h = r ? r->headers_in.user_agent : NULL;
    return raw_header_item(cursor, r, mcf, "ua", ctx && h,
                           ctx ? raw_or_header(ctx->ua_raw, h) : ngx_str_t{0, NULL}, "ex39");
}

static ssize_t referer_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    kwaf_request_ctx_t *ctx = ctx_of(r);
    ngx_table_elt_t *h = r ? r->headers_in.referer : NULL;
    return raw_header_item(cursor, r, mcf, "referer", ctx && h,
                           ctx ? raw_or_header(ctx->referer_raw, h) : ngx_str_t{0, NULL}, "ex38");
}

static ssize_t cookie_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex40", [&] {
        kwaf_request_ctx_t *ctx = ctx_of(r);
        ngx_str_t var = variable_view(r, mcf ? mcf->cookie_var : NGX_ERROR);
        ngx_str_t v = { 0, NULL };
        if (ctx && var.len) {
            v = ctx->cookie_raw.data && ctx->cookie_raw.len ? ctx->cookie_raw : var;
        }
        return put_cleaned(cursor, r, "cookie", v.data, v.len);
    });
}

static ssize_t other_headers_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex34", [&] {
        if (cursor.record && r) {
            return put_enc_behind(cursor.record, "other_headers", kwaf_headers_block(r, NULL), 0,
                                  [&](u_char *block) { return kwaf_headers_block(r, block); });
        }
        ngx_str_t enc = { 0, NULL };
        if (r == NULL || put_headers(r, &enc, static_cast<kwaf_request_ctx_t *>(extra), 0) != 0
            || enc.data == NULL)
        {
            enc.len = 0;
        }
        ssize_t n;
        try {
            n = put(cursor, "other_headers", enc.data, enc.len);
        } catch (...) {
            ngx_free(enc.data);
            throw;
        }
        ngx_free(enc.data);
        return n;
    });
}

static ssize_t content_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    kwaf_request_ctx_t *ctx = ctx_of(r);
    ngx_uint_t kind = kind_of(extra);
    if (ctx == NULL) {
        return put(cursor, "body", std::string());
    }

    if ((ctx->body_skip || ctx->body_skip_binary)
        && !(ctx->event_body.len == content_excluded.len && ctx->event_body.data
             && ngx_memcmp(ctx->event_body.data, content_excluded.data, content_excluded.len) == 0))
    {
        if (!replace_text(ctx, &ctx->event_body, content_excluded.data, content_excluded.len,
                          mcf, "ex5"))
        {
            return -1;
        }
    }

    ngx_str_t *text = kind == KWAF_STATE_API_FW ? &ctx->af_body : &ctx->event_body;
    if (text->len > KWAF_BODY_MAX || ctx->body_removed == 1) {
        int64_t mb = ctx->body_removed == 1 ? ctx->body_removed_mb : (int64_t) (text->len >> 20);
        if (cursor.cursor == NULL) {     // once: in the size pass, or the one pass
            kwaf_log_error("info", "api", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: the body of request %V is too large (%d MB) "
                           "and will not be sent to Kestrova WAF API",
                           &ctx->request_id, (int) mb);
        }
        u_char msg[96];
        u_char *end = ngx_snprintf(msg, sizeof(msg),
                                   "Request body removed because too large (%d MB)", (int) mb);
        if (!replace_text(ctx, text, msg, (size_t) (end - msg), mcf,
                          kind == KWAF_STATE_API_FW ? "ex32" : "ex33"))
        {
            return -1;
        }
    }

    remove_non_printable(r, text, 0);

    bool carries = kind_in(kind, {0, 1, 2, 3, 14, 15, 16, 17, 100})
                   || (kind == KWAF_STATE_ANALYZER_FAIL && ctx->av_blocked != 1);
    return guarded(mcf, "ex2", [&] {
        return carries && text->data ? put_enc(cursor, "body", text->data, text->len)
                                     : put(cursor, "body", std::string());
    });
}

static ssize_t timestamp_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex17", [&] {
        return put(cursor, "timestamp", std::to_string(r ? (long long) r->start_sec : 0LL));
    });
}

static ssize_t rule_id_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex18", [&] {
        ngx_uint_t kind = kind_of(extra);
        int64_t id = 0;
        if (kind_in(kind, {0, 3, 5, 15, 16})) {
            id = 0;
        } else if (kind == KWAF_STATE_RESPONSE_RULE) {
            id = record ? static_cast<kwaf_rprl_event_view_t *>(record)->id : 0;
        } else if (kind == KWAF_STATE_ERL) {
            id = record ? static_cast<kwaf_erl_event_view_t *>(record)->id : 0;
        } else {
            auto *hit = static_cast<kwaf_match_t *>(record);
            id = hit && hit->rule ? hit->rule->id : 0;
        }
        return put(cursor, "rule_id", decimal((uint32_t) id));
    });
}

static ssize_t lm_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex19", [&] {
        ngx_uint_t kind = kind_of(extra);
        kwaf_request_ctx_t *ctx = ctx_of(r);
        bool lm = false;
        bool ctx_lm = ctx && ctx->lm;
        if (kind == KWAF_STATE_IP_BL) {
            lm = false;
        } else if (kind == KWAF_STATE_ERL) {
            lm = ctx_lm || (record && static_cast<kwaf_erl_event_view_t *>(record)->lm);
        } else if (kind == KWAF_STATE_RESPONSE_RULE) {
            lm = ctx_lm || (record && static_cast<kwaf_rprl_event_view_t *>(record)->lm);
        } else {
            auto *hit = static_cast<kwaf_match_t *>(record);
            lm = ctx_lm || (hit && hit->lm_mark) || (ctx && ctx->av_lm)
                 || (kind == KWAF_STATE_BODY_ERROR && ctx && ctx->state != KWAF_STATE_BODY_ERROR
                     && ctx->rfc_lm && ctx->rfc_violation);
        }
        return put(cursor, "lm", lm ? "true" : "false");
    });
}

static ssize_t bt_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex20", [&] {
        ngx_uint_t kind = kind_of(extra);
        return put(cursor, "bt", kind == KWAF_STATE_ERL ? std::string("2") : decimal((uint32_t) kind));
    });
}

static ssize_t bot_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex21", [&] {
        ngx_uint_t kind = kind_of(extra);
        auto *hit = static_cast<kwaf_match_t *>(record);
        bool wl = !kind_in(kind, {0, 3, 5, 15, 16, 17, 100}) && hit && hit->rule && hit->rule->wl;
        return put(cursor, "bt", wl ? "true" : "false");
    });
}

static ssize_t description_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex22", [&] {
        ngx_uint_t kind = kind_of(extra);
        kwaf_request_ctx_t *ctx = ctx_of(r);
        std::string v;
        const Key key = "description";
        if (kind == KWAF_STATE_AV) {
            auto *hit = static_cast<kwaf_match_t *>(record);
            if (hit && hit->text.data) {
                while (hit->text.len && (hit->text.data[hit->text.len - 1] == ' '
                                         || hit->text.data[hit->text.len - 1] == '\t'))
                {
                    hit->text.len--;
                }
                return put_enc(cursor, key, hit->text.data, hit->text.len, KWAF_RAW_MAX);
            }
        } else if (kind == KWAF_STATE_RESPONSE_RULE) {
            auto *rule = static_cast<kwaf_rprl_event_view_t *>(record);
            if (rule && rule->id > 99999) {
                v = "VXNlci1kZWZpbmVk";
            } else if (rule) {
                ngx_str_t *d = kwaf_rprl_description(rule);
                if (d) {
                    v = pre_encoded(key, *d, KWAF_RAW_MAX);
                }
            }
        } else if (ctx && ctx->reason.data && ctx->reason.len) {
            // NUL bytes go, in place
            u_char *d = ctx->reason.data;
            for (size_t i = 0; i < ctx->reason.len; i++) {
                if (ctx->reason.data[i] != '\0') {
                    *d++ = ctx->reason.data[i];
                }
            }
            ctx->reason.len = (size_t) (d - ctx->reason.data);
            return put_enc(cursor, key, ctx->reason.data, ctx->reason.len, KWAF_RAW_MAX);
        }
        return put(cursor, key, v);
    });
}

static ssize_t group_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return put(cursor, "group_id", std::string());
}

static ssize_t blocked_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    kwaf_request_ctx_t *ctx = ctx_of(r);
    return guarded(mcf, "ex23", [&] {
        return put(cursor, "blocked", ctx && ctx->state != 0 ? "true" : "false");
    });
}

static ssize_t long_description_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex24", [&] {
        kwaf_request_ctx_t *ctx = ctx_of(r);
        const Key key = "long_description";
        auto *hit = static_cast<kwaf_match_t *>(record);
        std::string v;
        if (ctx && ctx->state == KWAF_STATE_API_FW && hit && hit->text.data && hit->text.len) {
            v = pre_encoded(key, hit->text, 10239);
        } else if (ctx && ctx->long_reason.data && ctx->long_reason.len) {
            return put_enc(cursor, key, ctx->long_reason.data, ctx->long_reason.len, 10239);
        }
        return put(cursor, key, v);
    });
}

static ssize_t type_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    auto *ctx = static_cast<kwaf_request_ctx_t *>(extra);
    int64_t t = ctx ? ctx->request_type : (int64_t) KWAF_REQ_GENERIC;
    const char *v = t == KWAF_REQ_WS ? "d3M=" : t == KWAF_REQ_LOGGER ? "bG9nZ2Vy"
                  : t == KWAF_REQ_GRPC ? "Z3JwYw==" : "Z2VuZXJpYw==";
    return guarded(mcf, "ex25", [&] { return put(cursor, "request_type", v); });
}

static ssize_t port_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    auto *ctx = static_cast<kwaf_request_ctx_t *>(extra);
    return guarded(mcf, "ex27", [&] {
        if (ctx == NULL || ctx->port == 0) {
            return put(cursor, "port", "null", Form::bare);
        }
        return put(cursor, "port", std::to_string((long long) ctx->port));
    });
}

static ssize_t uuid_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    return guarded(mcf, "ex28", [&] {
        std::string v;
        if (mcf && mcf->uuid.data) {
            // an identity text, written as it is; bytes that would end or
            // escape the JSON string are left out
            size_t n = std::min(mcf->uuid.len, value_room("uuid", 255));
            for (size_t i = 0; i < n; i++) {
                u_char c = mcf->uuid.data[i];
                if (c >= 0x20 && c != '"' && c != '\\' && c != 0x7F) {
                    v.push_back((char) c);
                }
            }
        }
        if (v.empty()) {
            return put(cursor, "uuid", "null", Form::bare);
        }
        return put(cursor, "uuid", v);
    });
}

static bool response_kind(ngx_uint_t kind, kwaf_request_ctx_t *ctx)
{
    return kind == KWAF_STATE_RESPONSE_RULE
           || (kind == KWAF_STATE_PASS && ctx && (ctx->logger_mode & 0xFF) == 3);
}

static ssize_t response_headers_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    kwaf_request_ctx_t *ctx = ctx_of(r);
    if (!response_kind(kind_of(extra), ctx)) {
        return put(cursor, "response_headers", std::string());
    }
    return guarded(mcf, "ex41", [&] {
        ngx_str_t enc = { 0, NULL };
        if (put_response_headers(r, &enc, ctx, 0) != 0 || enc.data == NULL) {
            enc.len = 0;
        }
        ssize_t n;
        try {
            n = put(cursor, "response_headers", enc.data, enc.len);
        } catch (...) {
            ngx_free(enc.data);
            throw;
        }
        ngx_free(enc.data);
        return n;
    });
}

static ssize_t response_content_item(Sink cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *record, void *extra)
{
    kwaf_request_ctx_t *ctx = ctx_of(r);
    if (ctx && ctx->response_body.data) {
        remove_non_printable(r, &ctx->response_body, 0);
    }
    return guarded(mcf, "ex44", [&] {
        if (response_kind(kind_of(extra), ctx) && ctx->response_body.data) {
            return put_enc(cursor, "response_body", ctx->response_body.data,
                           ctx->response_body.len);
        }
        return put(cursor, "response_body", std::string());
    });
}

// The items of a record, in its order: key, the writer of the contract
// (which writes its item at the cursor or, with none, only measures it), the
// item, what the item is given besides the request (the event kind, the
// request context, or nothing) and which variants of a record hand it the
// caller's record (see given_record).
#define KWAF_EVENT_ITEMS(X)                                                                  \
    X("request_id", req_id_cns, req_id_item, X_NONE, R_PLAIN)                                 \
    X("ip", ip_cns, ip_item, X_NONE, R_PLAIN)                                                 \
    X("vhost", vhost_cns, vhost_item, X_NONE, R_PLAIN)                                        \
    X("url", uri_cns, uri_item, X_NONE, R_PLAIN)                                              \
    X("param", param_cns, param_item, X_NONE, R_PLAIN)                                        \
    X("mz", mz_cns, mz_item, X_KIND, R_HIT)                                                   \
    X("method", method_cns, method_item, X_NONE, R_PLAIN)                                     \
    X("ua", ua_cns, ua_item, X_NONE, R_PLAIN)                                                 \
    X("referer", referer_cns, referer_item, X_NONE, R_PLAIN)                                  \
    X("other_headers", other_headers_cns, other_headers_item, X_CTX, R_PLAIN)                 \
    X("body", content_cns, content_item, X_KIND, R_PLAIN)                                     \
    X("cookie", cookie_cns, cookie_item, X_NONE, R_PLAIN)                                     \
    X("timestamp", timestamp_cns, timestamp_item, X_NONE, R_PLAIN)                            \
    X("rule_id", rule_id_cns, rule_id_item, X_KIND, R_RULE)                                   \
    X("lm", lm_cns, lm_item, X_KIND, R_RULE)                                                  \
    X("bt", bt_cns, bt_item, X_KIND, R_PLAIN)                                                 \
    X("description", description_cns, description_item, X_KIND, R_RPRL)                      \
    X("group_id", group_cns, group_item, X_NONE, R_PLAIN)                                     \
    X("blocked", blocked_cns, blocked_item, X_NONE, R_PLAIN)                                  \
    X("long_description", long_description_cns, long_description_item, X_KIND, R_PLAIN)       \
    X("request_type", type_cns, type_item, X_CTX, R_PLAIN)                                    \
    X("port", port_cns, port_item, X_CTX, R_PLAIN)                                            \
    X("uuid", uuid_cns, uuid_item, X_NONE, R_PLAIN)                                           \
    X("response_headers", response_headers_cns, response_headers_item, X_KIND, R_PLAIN)       \
    X("response_body", response_content_cns, response_content_item, X_KIND, R_PLAIN)

#define KWAF_CONTRACT_WRITER(key, cns, item, given, role)                                    \
    ssize_t cns(u_char **cursor, ngx_http_request_t *r, kwaf_main_conf_t *mcf,              \
        void *record, void *extra)                                                            \
    {                                                                                         \
        return item(Sink{ cursor, NULL }, r, mcf, record, extra);                            \
    }
KWAF_EVENT_ITEMS(KWAF_CONTRACT_WRITER)
KWAF_CONTRACT_WRITER("bt", bot_cns, bot_item, X_KIND, R_PLAIN)

#define KWAF_FIELD(key, cns, item, given, role) { key, cns, 0 },
const kwaf_event_field_t kwaf_event_fields[KWAF_EVENT_KEYS + 1] = {
    KWAF_EVENT_ITEMS(KWAF_FIELD)
    { NULL, NULL, 0 }
};

#define KWAF_RECORD_ITEM(key, cns, item, given, role) { item, given, role },
static const record_item_t record_items[KWAF_EVENT_KEYS] = {
    KWAF_EVENT_ITEMS(KWAF_RECORD_ITEM)
};

ngx_str_t *kwaf_rprl_description(void *response_rule)
{
    // the host keeps a response rule's description as the source text of
    // its whitelist condition (the condition itself is read as its entries)
    auto *rule = static_cast<kwaf_rprl_rule_t *>(response_rule);
    if (rule == NULL || rule->whitelist.text.data == NULL || rule->whitelist.text.len == 0) {
        return NULL;
    }
    return &rule->whitelist.text;
}

// ---- builders ------------------------------------------------------------------

ngx_uint_t kwaf_publication_suspended(void)
{
    if (shm_var.shpool == NULL || shm_var.data == NULL) {
        return 0;
    }
    ngx_shmtx_lock(&shm_var.shpool->mutex);
    ngx_uint_t s = shm_var.data->suspend != 0;
    ngx_shmtx_unlock(&shm_var.shpool->mutex);
    return s;
}

ngx_int_t kwaf_event_build(void *record, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    kwaf_main_conf_t *mcf, ngx_uint_t kind, ngx_uint_t variant, ngx_uint_t hit_index,
    ngx_str_t *out)
{
    out->len = 0;
    out->data = NULL;
    if (r == NULL || ctx == NULL || mcf == NULL
        || (mcf->event_conf && mcf->event_conf->events_off == 1)
        || ctx->magic != KWAF_CTX_MAGIC || kwaf_get_ctx(r) == NULL)
    {
        return -1;
    }

    // One block for the whole record, sized up front from what the request
    // brings: its header bytes twice (an encoded item and the cleaned copy
    // it is encoded from), the bodies encoded, and the fixed items.
    size_t raw = (size_t) std::max(r->request_length, (off_t) 0);
    size_t size = 1024 + ngx_base64_encoded_length(raw) + raw
                  + ngx_base64_encoded_length(std::max(ctx->event_body.len, ctx->af_body.len));
    Out o;
    o.start = static_cast<u_char *>(ngx_alloc(size, ngx_cycle->log));
    if (o.start == NULL) {
        static const char *const tags[] = { "ex6", "ex26", "ex43" };
        alloc_failed(mcf, size, tags[variant <= V_RPRL ? variant : 0]);
        return -1;
    }
    o.pos = o.start;
    o.end = o.start + size;
    *o.pos++ = '{';

    // every item once, written in place (an item that fails leaves nothing)
    try {
        for (const record_item_t &it : record_items) {
            size_t before = (size_t) (o.pos - o.start);
            if (it.item(Sink{ NULL, &o }, r, mcf,
                        given_record(variant, it.role, record, &hit_index),
                        given_extra(it.given, &kind, ctx)) < 0)
            {
                o.pos = o.start + before;
            }
        }
        u_char *p = o.room(2);
        if (p > o.start + 1 && p[-1] == ',') {
            p[-1] = '}';
        } else {
            *p++ = '}';
        }
        *p = '\0';
        o.pos = p;
    } catch (...) {
        alloc_failed(mcf, (size_t) (o.pos - o.start), "ex6");
        ngx_free(o.start);
        return -1;
    }

    out->data = o.start;
    out->len = (size_t) (o.pos - o.start);
    return 0;
}

ngx_int_t build_jsn_log(void *record, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    kwaf_main_conf_t *mcf, ngx_uint_t kind)
{
    return build_and_send(record, r, ctx, mcf, kind, V_PLAIN, 0);
}

ngx_int_t build_jsn_log_erl(void *erl_entry, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    kwaf_main_conf_t *mcf, ngx_uint_t kind)
{
    return build_and_send(erl_entry, r, ctx, mcf, kind, V_ERL, 0);
}

ngx_int_t build_jsn_log_rprl(void *response_rule, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, kwaf_main_conf_t *mcf, ngx_uint_t kind, ngx_uint_t hit_index)
{
    return build_and_send(response_rule, r, ctx, mcf, kind, V_RPRL, hit_index);
}

// ---- text helpers --------------------------------------------------------------

ngx_int_t waf_log_encode(ngx_str_t *in, ngx_str_t *out)
{
    size_t n = ngx_base64_encoded_length(in->len);
    auto *p = static_cast<u_char *>(ngx_calloc(n ? n : 1, ngx_cycle->log));
    if (p == NULL) {
        alloc_failed(NULL, n, "ex2");
        out->len = 0;
        out->data = NULL;
        return -1;
    }
    out->data = p;
    ngx_encode_base64(out, in);
    return 0;
}

ngx_int_t waf_log_decode(ngx_str_t *in, ngx_str_t *out)
{
    size_t n = (in->len + 3) / 4 * 3;
    auto *p = static_cast<u_char *>(ngx_calloc(n ? n : 1, ngx_cycle->log));
    if (p == NULL) {
        alloc_failed(NULL, n, "ex1");
        out->len = 0;
        out->data = NULL;
        return -1;
    }
    out->data = p;
    if (ngx_decode_base64(out, in) != NGX_OK) {
        out->len = n;   // left as the zeroed block of the full bound
    }
    return 0;
}

ngx_int_t waf_log_nocode(ngx_str_t *in, ngx_str_t *out)
{
    auto *p = static_cast<u_char *>(ngx_calloc(in->len ? in->len : 1, ngx_cycle->log));
    if (p == NULL) {
        alloc_failed(NULL, in->len, "ex4");
        return -1;
    }
    if (in->len) {
        ngx_memcpy(p, in->data, in->len);
    }
    out->data = p;
    out->len = in->len;
    return 0;
}

void del_vk_ps(ngx_str_t *text)
{
    if (text == NULL || text->data == NULL) {
        return;
    }
    for (size_t i = 0; i < text->len; i++) {
        if (text->data[i] == '\r' || text->data[i] == '\n') {
            text->data[i] = ' ';
        }
    }
}

size_t remove_Body(ngx_str_t *text)
{
    if (text == NULL || text->data == NULL) {
        return text ? text->len : 0;
    }
    // what stays is moved down once, behind the scan (the same text as
    // cutting each stretch where it lies)
    u_char *b = text->data;
    size_t len = text->len, at = 0, w = 0, s, e;
    auto keep = [&](size_t to) {
        if (w != at) {
            ngx_memmove(b + w, b + at, to - at);
        }
        w += to - at;
    };
    while (b64_stretch(len, at, PlainText{ b }, &s, &e)) {
        keep(s);
        at = e;
    }
    keep(len);
    text->len = w;
    return w;
}

ngx_int_t kwaf_form_b64_stretch(const u_char *data, size_t len, size_t from, size_t *start,
    size_t *end)
{
    return data != NULL && b64_stretch(len, from, FormText{ data, len }, start, end);
}

char *parse_uri(char *url)
{
    if (url == NULL) {
        return NULL;
    }
    char *p = url;
    if (ngx_strncasecmp((u_char *) p, (u_char *) "http://", 7) == 0) {
        p += 7;
    } else if (ngx_strncasecmp((u_char *) p, (u_char *) "https://", 8) == 0) {
        p += 8;
    }
    char *at = std::strchr(p, '@');
    if (at) {
        p = at + 1;
    }
    char *slash = std::strchr(p, '/');
    if (slash) {
        char *q = std::strchr(slash, '?');
        if (q) {
            *q = '\0';
        }
        *slash = '\0';
    }
    char *colon = std::strchr(p, ':');
    if (colon) {
        *colon = '\0';
    }
    return p;
}

size_t len_arr_str(ngx_array_t *texts)
{
    if (texts == NULL || texts->nelts == 0) {
        return 0;
    }
    size_t n = 0;
    auto *s = static_cast<ngx_str_t *>(texts->elts);
    for (ngx_uint_t i = 0; i < texts->nelts; i++) {
        n += s[i].len ? s[i].len : 2;
    }
    return n;
}

ngx_int_t put_response_headers(ngx_http_request_t *r, ngx_str_t *out, kwaf_request_ctx_t *ctx,
    ngx_uint_t flag)
{
    out->len = 0;
    out->data = NULL;
    try {
        std::string block;
        append_headers(block, &r->headers_out.headers, false);
        if (ctx && ctx->resp_headers_extra) {
            append_headers(block, ctx->resp_headers_extra, false);
        }
        ngx_str_t in = { block.size(), (u_char *) block.data() };
        return waf_log_encode(&in, out);
    } catch (...) {
        alloc_failed(NULL, 0, "ex42");
        return -1;
    }
}

}  // extern "C"
