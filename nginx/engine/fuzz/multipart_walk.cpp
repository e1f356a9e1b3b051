// The multipart walk over a body made from the input: byte 0 holds switches
// (RFC checks off, antivirus; the other bits reorder the parameters), line 1
// is the Content-Type's parameters after "multipart/form-data; ", the rest is
// the body, where a byte 1 stands for the escape text "\x0a" and a byte 2 for
// "\x0D\x0A" (so that short inputs mix escaped and real line breaks).
// Checks what the walk promises the applications behind it: a body it reads
// without a violation has no file content (never matched) in which a lenient
// reader finds a delimiter line, and werkzeug's reading (below) takes the
// same boundary and reads the same parts (files, values, names), or none; the
// cutter, walking the same body, ends the same way and cuts exactly the
// parser's file contents; and the same parameters in another order, with
// other blanks around the ';', read the body the same way.
#include "kwaf_fuzz.h"

#include <cstdlib>
#include <cstring>
#include <map>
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

// ---- werkzeug 3.1's reading of a form (its options parser and multipart
// decoder), over the whole body at once ---------------------------------------

using Options = std::map<std::string, std::string>;

bool wz_tchar(u_char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')
           || (c && strchr("!#$%&'*+-.^_`|~", c));
}

std::string strip(const std::string &v)
{
    size_t a = v.find_first_not_of(" \t");
    if (a == std::string::npos) {
        return "";
    }
    return v.substr(a, v.find_last_not_of(" \t") - a + 1);
}

int hexval(char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = (char) (c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

std::string percent_decoded(const std::string &v)
{
    std::string out;
    for (size_t i = 0; i < v.size(); i++) {
        if (v[i] == '%' && i + 2 < v.size() && hexval(v[i + 1]) >= 0 && hexval(v[i + 2]) >= 0) {
            out += (char) (hexval(v[i + 1]) << 4 | hexval(v[i + 2]));
            i += 2;
        } else {
            out += v[i];
        }
    }
    return out;
}

// "..." without its quotes, each backslash escape undone
std::string unquoted(const std::string &v)
{
    if (v.size() < 2 || v.front() != '"' || v.back() != '"') {
        return v;
    }
    std::string out;
    for (size_t i = 1; i + 1 < v.size(); i++) {
        if (v[i] == '\\' && i + 2 < v.size()) {
            i++;
        }
        out += v[i];
    }
    return out;
}

std::string replaced_22(std::string v)
{
    for (size_t at; (at = v.find("%22")) != std::string::npos;) {
        v.replace(at, 3, "\"");
    }
    return v;
}

// charset'language'value, each a run of token characters
bool charset_value(const std::string &v, std::string *charset, std::string *value)
{
    size_t t1 = 0;
    while (t1 < v.size() && v[t1] != '\'' && wz_tchar((u_char) v[t1])) {
        t1++;
    }
    if (t1 == v.size() || v[t1] != '\'') {
        return false;
    }
    size_t t2 = t1 + 1;
    while (t2 < v.size() && v[t2] != '\'' && wz_tchar((u_char) v[t2])) {
        t2++;
    }
    if (t2 == v.size() || v[t2] != '\'' || t2 + 1 == v.size()) {
        return false;
    }
    for (size_t i = t2 + 1; i < v.size(); i++) {
        if (!wz_tchar((u_char) v[i])) {
            return false;
        }
    }
    *charset = v.substr(0, t1);
    for (char &c : *charset) {
        c = (char) tolower((u_char) c);
    }
    *value = v.substr(t2 + 1);
    return true;
}

// parse_options_header: the parameters after the first ';', parts it cannot
// read skipped, the last of a name taken, RFC 2231 sections joined in the
// order given and decoded in the few charsets it knows, "%22" a quote.
Options wz_options(const std::string &header)
{
    Options opts;
    size_t semi = header.find(';');
    if (semi == std::string::npos || strip(header.substr(0, semi)).empty()) {
        return opts;
    }
    std::string rest = strip(header.substr(semi + 1));
    std::vector<std::pair<std::string, std::string>> parts;
    size_t pos = 0, n = rest.size();
    while (pos < n) {
        size_t k = pos;
        while (k < n && wz_tchar((u_char) rest[k])) {
            k++;
        }
        if (k > pos && k < n && rest[k] == '=') {
            std::string key = rest.substr(pos, k - pos);
            for (char &c : key) {
                c = (char) tolower((u_char) c);
            }
            pos = k + 1;
            size_t v = pos;
            while (v < n && wz_tchar((u_char) rest[v])) {
                v++;
            }
            if (v > pos) {
                parts.emplace_back(key, rest.substr(pos, v - pos));
            } else if (pos < n && rest[pos] == '"') {
                size_t q = pos + 1;
                for (;;) {
                    if (q >= n) {
                        goto scanned;       // no closing quote: the rest is not read
                    }
                    if (rest[q] == '\\' && q + 1 < n
                        && (rest[q + 1] == '\\' || rest[q + 1] == '"'))
                    {
                        q += 2;
                    } else if (rest[q] == '"') {
                        q++;
                        parts.emplace_back(key, rest.substr(pos, q - pos));
                        pos = q;
                        break;
                    } else {
                        q++;
                    }
                }
            }
        }
        pos = rest.find(';', pos);
        if (pos == std::string::npos) {
            break;
        }
        pos++;
        while (pos < n && (rest[pos] == ' ' || rest[pos] == '\t')) {
            pos++;
        }
    }
scanned:
    std::map<std::string, std::string> joined, encodings;
    for (auto &[key, raw] : parts) {
        std::string pk = key, pv = raw, encoding;
        bool cont = false, cs = false;
        // the first tail of the form *N*, *N or * marks sections and charsets
        for (size_t i = 0; i < pk.size(); i++) {
            if (pk[i] != '*') {
                continue;
            }
            size_t j = i + 1;
            while (j < pk.size() && isdigit((u_char) pk[j])) {
                j++;
            }
            bool digits = j > i + 1;
            if (j == pk.size() || (j + 1 == pk.size() && pk[j] == '*' && digits)) {
                cont = digits;
                cs = j < pk.size() || !digits;
                pk.resize(i);
                break;
            }
        }
        if (cs) {
            std::string charset, value;
            if (charset_value(pv, &charset, &value)) {
                encoding = charset;
                pv = value;
            }
            if (encoding.empty() && cont && encodings.count(pk)) {
                encoding = encodings[pk];
            }
            if (encoding == "ascii" || encoding == "us-ascii" || encoding == "utf-8"
                || encoding == "iso-8859-1")
            {
                pv = percent_decoded(pv);
            }
        } else {
            pv = replaced_22(unquoted(pv));
        }
        if (cont) {
            opts.erase(pk);
            joined[pk] += pv;
            if (!encoding.empty()) {
                encodings[pk] = encoding;
            }
        } else {
            joined.erase(pk);
            encodings.erase(pk);
            opts[pk] = pv;
        }
    }
    for (auto &[pk, v] : joined) {
        opts[pk] = v;
    }
    return opts;
}

// strictly UTF-8, as Python decodes it
bool utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        auto c = (u_char) s[i];
        size_t n;
        unsigned cp;
        if (c < 0x80) {
            i++;
            continue;
        }
        if (c >= 0xc2 && c <= 0xdf) {
            n = 1, cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            n = 2, cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            n = 3, cp = c & 0x07;
        } else {
            return false;
        }
        if (s.size() - i <= n) {
            return false;
        }
        for (size_t k = 1; k <= n; k++) {
            auto u = (u_char) s[i + k];
            if ((u & 0xc0) != 0x80) {
                return false;
            }
            cp = cp << 6 | (u & 0x3f);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10ffff))
            || (cp >= 0xd800 && cp <= 0xdfff))
        {
            return false;
        }
        i += n + 1;
    }
    return true;
}

struct WzPart {
    bool file;
    std::string name;
    size_t vs, ve;      // the value in the body
};

size_t line_break(const std::string &b, size_t at)
{
    if (at < b.size() && b[at] == '\r') {
        return at + 1 < b.size() && b[at + 1] == '\n' ? 2 : 1;
    }
    return at < b.size() && b[at] == '\n' ? 1 : 0;
}

// "--" + boundary at s and what follows it: 2 a close delimiter, 1 one
// before blanks and a line break (*after: past that break), 0 neither
int wz_delimiter(const std::string &b, size_t s, size_t dlen, size_t *after)
{
    size_t q = s + dlen;
    if (b.compare(q, 2, "--") == 0) {
        return 2;
    }
    while (q < b.size() && (b[q] == ' ' || b[q] == '\t' || b[q] == '\f' || b[q] == '\v')) {
        q++;
    }
    size_t lb = line_break(b, q);
    *after = q + lb;
    return lb ? 1 : 0;
}

// The parts werkzeug reads, or false when it reads no form at all (an error
// it turns into an empty form, or the body refused).
bool wz_parts(const std::string &b, const std::string &boundary, std::vector<WzPart> *out)
{
    if (boundary.empty()) {
        return false;
    }
    for (char c : boundary) {
        if ((u_char) c >= 0x80) {
            return false;           // not ASCII
        }
    }
    const std::string d = "--" + boundary;
    size_t pos = 0, after = 0;
    // before the first delimiter: one anywhere
    for (size_t s = b.find(d);; s = b.find(d, s + 1)) {
        if (s == std::string::npos) {
            return false;
        }
        int k = wz_delimiter(b, s, d.size(), &after);
        if (k == 2) {
            return true;
        }
        if (k == 1) {
            pos = after;
            break;
        }
    }
    for (;;) {
        if (out->size() >= 1000) {
            return false;
        }
        // the headers end at the first blank line
        size_t bs = std::string::npos, be = 0;
        for (size_t i = pos; i < b.size() && bs == std::string::npos; i++) {
            if (b.compare(i, 4, "\r\n\r\n") == 0) {
                bs = i, be = i + 4;
            } else if (b.compare(i, 2, "\r\r") == 0 || b.compare(i, 2, "\n\n") == 0) {
                bs = i, be = i + 2;
            }
        }
        if (bs == std::string::npos) {
            return false;
        }
        // folded lines joined, then one header a line
        std::string area = b.substr(pos, bs - pos), hdrs;
        for (size_t i = 0; i < area.size(); i++) {
            size_t lb = line_break(area, i);
            if (lb && i + lb < area.size() && (area[i + lb] == ' ' || area[i + lb] == '\t')) {
                hdrs += ' ';
                i += lb;
            } else {
                hdrs += area[i];
            }
        }
        bool have_cd = false;
        Options cd;
        for (size_t i = 0; i <= hdrs.size();) {
            size_t e = i;
            while (e < hdrs.size() && hdrs[e] != '\r' && hdrs[e] != '\n') {
                e++;
            }
            std::string line = strip(hdrs.substr(i, e - i));
            if (!line.empty()) {
                if (!utf8(line)) {
                    return false;
                }
                size_t colon = line.find(':');
                std::string name = strip(line.substr(0, colon));
                std::string value = colon == std::string::npos ? "" : strip(line.substr(colon + 1));
                if (!have_cd && name.size() == 19
                    && strncasecmp(name.c_str(), "content-disposition", 19) == 0)
                {
                    have_cd = true;
                    cd = wz_options(value);
                }
            }
            if (e == hdrs.size()) {
                break;
            }
            i = e + line_break(hdrs, e);
        }
        if (!have_cd) {
            return false;
        }
        // the value: after the blank line's second break, up to the line
        // break before the next delimiter (which may be that break itself)
        size_t mid = (bs + be) / 2;
        size_t vs = mid + line_break(b, mid);
        size_t ms = std::string::npos;
        int k = 0;
        for (size_t s = b.find(d, mid + 1); s != std::string::npos; s = b.find(d, s + 1)) {
            if (b[s - 1] != '\n' && b[s - 1] != '\r') {
                continue;
            }
            k = wz_delimiter(b, s, d.size(), &after);
            if (k) {
                ms = b[s - 1] == '\n' && s >= mid + 2 && b[s - 2] == '\r' ? s - 2 : s - 1;
                break;
            }
        }
        if (k == 0) {
            return false;
        }
        out->push_back({ cd.count("filename") > 0, cd.count("name") ? cd["name"] : "", vs,
                         ms > vs ? ms : vs });
        if (k == 2) {
            return true;
        }
        pos = after;
    }
}

// werkzeug's boundary from the Content-Type
std::string wz_boundary(const std::string &ct)
{
    Options o = wz_options(ct);
    auto it = o.find("boundary");
    return it == o.end() ? "" : it->second;
}
// The field whose value the walk cuts out instead of inspecting it
const ngx_str_t EXCLUDED = ngx_string("comment");

// The walk's parts are werkzeug's, in order: the same file contents and the
// same value of the excluded field (what it cuts), and the same values of
// files and other non-empty parts (the antivirus copies).
void same_parts(const std::string &text, const std::vector<WzPart> &wz,
    kwaf_request_ctx_t *ctx, const ngx_str_t &body)
{
    std::vector<std::pair<size_t, size_t>> expect, cut;
    std::vector<std::string> values, stored;
    for (const WzPart &pt : wz) {
        bool excluded = pt.ve > pt.vs && pt.name.size() == EXCLUDED.len
                        && strncasecmp(pt.name.c_str(), (const char *) EXCLUDED.data,
                                       EXCLUDED.len) == 0;
        if (pt.file || excluded) {
            expect.emplace_back(pt.vs, pt.ve - pt.vs);
        }
        if (pt.file || pt.ve > pt.vs) {
            values.push_back(text.substr(pt.vs, pt.ve - pt.vs));
        }
    }
    ngx_uint_t n = ctx->cut_list ? ctx->cut_list->nelts : 0;
    for (ngx_uint_t i = 0; i < n; i++) {
        auto *reg = static_cast<ngx_str_t *>(ctx->cut_list->elts) + i;
        cut.emplace_back((size_t) (reg->data - body.data), reg->len);
    }
    n = ctx->av_parts ? ctx->av_parts->nelts : 0;
    for (ngx_uint_t i = 0; i < n; i++) {
        auto *v = static_cast<ngx_str_t *>(ctx->av_parts->elts) + i;
        stored.emplace_back(reinterpret_cast<char *>(v->data), v->len);
    }
    if (cut != expect || stored != values) {
        abort();
    }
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
    std::string text;
    for (const uint8_t *q = nl ? nl + 1 : end; q < end; q++) {
        text += *q == 1 ? "\\x0a" : *q == 2 ? "\\x0D\\x0A" : std::string(1, (char) *q);
    }
    const auto *b = reinterpret_cast<const uint8_t *>(text.data());
    size_t blen = text.size();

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

    // werkzeug takes the same boundary, and reads the walk's parts (names
    // too) or none (its reading of a body with escaped breaks ends at a
    // close delimiter)
    if (rc == 0 && !ctx->rfc_violation) {
        std::string wb = wz_boundary(ct);
        if (wb != d.substr(2)) {
            abort();
        }
        std::vector<WzPart> wz;
        if (wz_parts(text, wb, &wz) && !wz.empty()) {
            // a walk that shows what it read: the antivirus copies hold the
            // values, and one field is excluded (cut, under the walk's name)
            ngx_url_t *av = mcf->clam_addr;
            mcf->clam_addr = &av_addr;
            Walked seen(ct, false);
            kwaf_request_ctx_t *sctx = seen.fr.ctx;
            sctx->exclusions = ngx_array_create(seen.pool, 1, sizeof(kwaf_exclusion_t *));
            auto *e = static_cast<kwaf_exclusion_t *>(
                ngx_pcalloc(seen.pool, sizeof(kwaf_exclusion_t)));
            e->kind = KWAF_EXCL_MULTIPART_NAME;
            e->items = ngx_array_create(seen.pool, 1, sizeof(kwaf_exclusion_item_t));
            auto *it = static_cast<kwaf_exclusion_item_t *>(ngx_array_push(e->items));
            ngx_memzero(it, sizeof(*it));
            it->text = EXCLUDED;
            *static_cast<kwaf_exclusion_t **>(ngx_array_push(sctx->exclusions)) = e;
            sctx->exclusion_count = 1;
            ngx_str_t body3 = seen.text(b, blen);
            ngx_array_t *hits[3];
            for (auto &h : hits) {
                h = ngx_array_create(seen.pool, 2, sizeof(kwaf_match_t));
            }
            if (get_multipart_data_m(&body3, mcf, hits[0], hits[1], hits[2], KWAF_ZONE_BODY,
                                     &seen.fr.r, &sctx->request_id) != 0)
            {
                abort();
            }
            same_parts(text, wz, sctx, body3);
            mcf->clam_addr = av;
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
