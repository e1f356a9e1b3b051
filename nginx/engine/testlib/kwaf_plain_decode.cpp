// See kwaf_plain_decode.h.
#include "kwaf_plain_decode.h"
#include "kwaf_b64.h"
#include "kwaf_diff.h"
#include "kwaf_fuzz.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace {

using S = std::string;

// The byte at i as unsigned, so comparisons against 0x80 and above hold whatever the signedness of
// char.
unsigned char at(const S &s, size_t i)
{
    return (unsigned char) s[i];
}

// The value of one hexadecimal digit of either case, else -1.
int hexdigit(unsigned char c)
{
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    // Setting bit 0x20 folds 'A'..'F' onto 'a'..'f' (for example 'B' 0x42 becomes 'b' 0x62, giving
    // 11); no other byte lands in 'a'..'f' this way.
    c = (unsigned char) (c | 0x20);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "%" and two hexadecimal digits at i: their value, else -1
int escape(const S &s, size_t i)
{
    if (i + 3 > s.size() || s[i] != '%' || hexdigit(at(s, i + 1)) < 0
        || hexdigit(at(s, i + 2)) < 0)
    {
        return -1;
    }
    return hexdigit(at(s, i + 1)) * 16 + hexdigit(at(s, i + 2));
}

// Case-insensitive match of w starting at i; false when w would run past the end.
bool here_nocase(const S &s, size_t i, const S &w)
{
    if (i + w.size() > s.size()) {
        return false;
    }
    for (size_t k = 0; k < w.size(); k++) {
        if (std::tolower(at(s, i + k)) != std::tolower((unsigned char) w[k])) {
            return false;
        }
    }
    return true;
}

bool here(const S &s, size_t i, const S &w)
{
    return i + w.size() <= s.size() && s.compare(i, w.size(), w) == 0;
}

// C0 controls and DEL, except tab through carriage return (0x09..0x0D), which the cleaning turns
// into spaces instead of dropping.
bool is_control(unsigned char c)
{
    return (c < 0x20 || c == 0x7F) && !(c >= 0x09 && c <= 0x0D);
}

}  // namespace

// The model url_decoder is held to. A text shorter than three bytes or without one valid %XX comes
// back as it is with *decoded false; otherwise *decoded is true even if the bytes come out
// unchanged. For example "%41%c2%a0b" gives "A b".
S kwaf_plain_url_decode(const S &s, bool *decoded)
{
    *decoded = false;
    bool any = false;
    // Stops at the first valid escape; one is enough to decide.
    for (size_t i = 0; i < s.size() && !any; i++) {
        any = escape(s, i) >= 0;
    }
    if (s.size() < 3 || !any) {
        return s;
    }
    *decoded = true;
    static const S invisible[] = { "%e2%80%8b", "%25e2%2580%258b", "%2525e2%252580%25258b",
                                   "%252525e2%25252580%2525258b" };
    static const S c1[] = { "%c2%80", "%c2%81", "%c2%82" };
    S out;
    size_t i = 0;
    while (i < s.size()) {
        // An encoded zero-width space, percent-encoded one to four times, is dropped. Each form is
        // tried once per position, in this order, so a repeat of the same form is dropped on the
        // next pass.
        for (const S &f : invisible) {
            if (here_nocase(s, i, f)) {
                i += f.size();
            }
        }
        // Runs of encoded C1 controls U+0080..U+0082 are dropped, however many follow each other.
        for (bool again = true; again;) {
            again = false;
            for (const S &f : c1) {
                if (here_nocase(s, i, f)) {
                    i += f.size();
                    again = true;
                    break;
                }
            }
        }
        // Skipping may have consumed the rest of the text.
        if (i >= s.size()) {
            break;
        }
        int v = escape(s, i);
        if (v < 0) {
            // Outside an escape, every byte is copied except a literal NUL.
            if (s[i] != '\0') {
                out += s[i];
            }
            i++;
            continue;
        }
        i += 3;
        int next = escape(s, i);
        // An overlong two-byte form %C0%Ax becomes 0x20 plus its low digit; for example "%c0%a7"
        // gives 0x27, a quote.
        if (v == 0xC0 && next >= 0 && next >> 4 == 0xA) {
            out += (char) (0x20 + (next & 0xF));
            i += 3;
        } else if (v == 0xC2 && next >= 0 && (next >> 4 == 8 || next >> 4 == 9)) {
            out += ' ';
            i += 3;
            if (escape(s, i) == 0xA0) {
                i += 3;
            }
        } else if (v == 0xC2 && next == 0xA0) {
            out += ' ';
            i += 3;
        } else if (v >= 0x09 && v <= 0x0D) {
            out += ' ';
        } else if (v > 0x08 && (v < 0x0E || v > 0x1F) && v != 0x7F) {
            out += (char) v;
        }
    }
    return out;
}

// The model remove_non_printable is held to, erasing in place in its copy. For example
// "a\x01\x02\xc2\x85b" gives "a b": the control run is erased and the C2 85 pair becomes one
// space.
S kwaf_plain_clean(S b)
{
    static const S raw[] = { "\xe2\x80\x8b", "%\xe2%\x80%\x8b", "%%\xe2%%\x80%%\x8b",
                             "%%%\xe2%%%\x80%%%\x8b" };
    auto c1_pair = [&](size_t i, unsigned char lo, unsigned char hi) {
        return i + 1 < b.size() && at(b, i) == 0xC2 && at(b, i + 1) >= lo && at(b, i + 1) <= hi;
    };
    size_t i = 0;
    while (i < b.size()) {
        // A run of controls is erased, then the byte now at i goes through the checks below
        // without advancing.
        if (is_control(at(b, i))) {
            size_t j = i;
            while (j < b.size() && is_control(at(b, j))) {
                j++;
            }
            b.erase(i, j - i);
            // The run reached the end of the text.
            if (i >= b.size()) {
                break;
            }
        }
        // Runs of raw C1 pairs C2 80..C2 82 are erased; the continue re-checks the same position
        // for controls.
        if (c1_pair(i, 0x80, 0x82)) {
            size_t j = i;
            while (c1_pair(j, 0x80, 0x82)) {
                j += 2;
            }
            b.erase(i, j - i);
            continue;
        }
        bool gone = false;
        // Runs of a raw UTF-8 zero-width space, also with one, two or three '%' before each of its
        // bytes, are erased.
        for (const S &f : raw) {
            if (here(b, i, f)) {
                size_t j = i;
                while (here(b, j, f)) {
                    j += f.size();
                }
                b.erase(i, j - i);
                gone = true;
                break;
            }
        }
        if (gone) {
            continue;
        }
        // Whitespace controls reach here because is_control leaves them out.
        if (at(b, i) >= 0x09 && at(b, i) <= 0x0D) {
            b[i] = ' ';
        }
        // A pair C2 83..C2 A0 shrinks to a single space; a lone C2 at the very end is kept.
        if (c1_pair(i, 0x83, 0xA0)) {
            b[i] = ' ';
            b.erase(i + 1, 1);
        }
        i++;
    }
    return b;
}

S kwaf_plain_utf16_decode(const S &s, size_t *escapes)
{
    *escapes = 0;
    S out;
    size_t i = 0;
    // A whole escape needs six bytes; the last bytes, fewer than six, are appended as they are.
    while (i + 6 <= s.size()) {
        if (s.compare(i, 4, "\\u00") == 0 && hexdigit(at(s, i + 4)) >= 0
            && hexdigit(at(s, i + 5)) >= 0)
        {
            int v = hexdigit(at(s, i + 4)) * 16 + hexdigit(at(s, i + 5));
            if (v >= 0x20 && v <= 0x7E) {
                out += (char) v;
                i += 6;
                ++*escapes;
                continue;
            }
        }
        out += s[i++];
    }
    return out + s.substr(i);
}

// Accepts only base64 that nginx decodes into valid UTF-8 and that re-encodes to a text starting
// with the input, so any text the encoder would not write is refused. The input is compared only
// over its own length, so it may lack padding that the re-encoding carries.
bool kwaf_plain_base64_decode(const S &in, S *out)
{
    if (in.empty()) {
        return false;
    }
    // a working copy with spare zero bytes, decoded, tested for UTF-8 and
    // encoded again; the value must be that encoding over its own length
    S copy = in + S(3, '\0');
    // Three bytes for every four characters, rounded up, plus one.
    S dec((in.size() + 3) / 4 * 3 + 1, '\0');
    ngx_str_t src = { in.size(), (u_char *) &copy[0] }, d = { 0, (u_char *) &dec[0] };
    if (ngx_decode_base64(&d, &src) != NGX_OK || !kwaf_utf8_valid_string(d.len, d.data)) {
        return false;
    }
    S enc(ngx_base64_encoded_length(d.len) + 1, '\0');
    ngx_str_t e = { 0, (u_char *) &enc[0] };
    ngx_encode_base64(&e, &d);
    if (in.size() > e.len || std::memcmp(e.data, in.data(), in.size()) != 0) {
        return false;
    }
    out->assign((const char *) d.data, d.len);
    return true;
}

namespace {

// Printable ASCII stays as it is, and every other byte, backslash included, is shown as \xNN, so
// reports read unambiguously.
S shown(const S &s)
{
    S out;
    char buf[8];
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += (char) c;
        } else {
            std::snprintf(buf, sizeof(buf), "\\x%02x", c);
            out += buf;
        }
    }
    return out;
}

// One report entry: which check, its input, and what the engine and the model gave.
S differs(const char *what, const S &in, const S &engine, const S &plain)
{
    return S(what) + " of \"" + shown(in) + "\":\n  engine \"" + shown(engine)
           + "\"\n  plain  \"" + shown(plain) + "\"\n";
}

// A zero length gives an empty string without touching p, which may be null.
S bytes(const u_char *p, size_t n)
{
    return n ? S((const char *) p, n) : S();
}

}  // namespace

// Runs each engine decoder over t, every SIMD walk and the keyed cleaning included, and compares
// it with the models above. Returns the concatenated differences, empty when all agree.
// kwaf_plain_decoding is cleared throughout and restored at the end.
S kwaf_plain_compare(const S &t)
{
    bool plain_mode = kwaf_plain_decoding;
    kwaf_plain_decoding = false;
    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    u_char err = 0;
    kwaf_pool_t *kp = kwaf_create_pool(&err, pool);
    // exact-size copies, so that a read past a text's end is seen
    auto copy = [&](const S &s) {
        auto *p = static_cast<u_char *>(ngx_alloc(s.size() ? s.size() : 1, ngx_cycle->log));
        std::memcpy(p, s.data(), s.size());
        return p;
    };
    S report;

    bool decoded = false;
    S want = kwaf_plain_url_decode(t, &decoded);
    // Kept apart, since want is reused for the cleaned text.
    const S want_decoded = want;
    u_char *in_data = copy(t);
    ngx_str_t in = { t.size(), in_data }, out = ngx_null_string;
    url_decoder(&out, &in, &kp);
    S got = bytes(out.data, out.len);
    // The engine must give the model's bytes, and a buffer of its own exactly when the model
    // decoded; left as it is, out must point at the input.
    if (got != want || (out.data != in.data) != decoded) {
        report += differs(decoded ? "url_decoder (decoded)" : "url_decoder (as it is)", t, got,
                          want);
    }

    want = kwaf_plain_clean(t);
    ngx_str_t text = { t.size(), in_data };
    // Refilled with t, because the routines that follow change their input in place.
    std::memcpy(in_data, t.data(), t.size());
    remove_non_printable(nullptr, &text, 1);
    got = bytes(text.data, text.len);
    if (got != want) {
        report += differs("remove_non_printable", t, got, want);
    }
    // every walk this CPU has, not only the one the engine takes
    static const std::pair<kwaf_simd_e, const char *> walks[] = {
        { KWAF_SIMD_1, "byte-wise" }, { KWAF_SIMD_16, "16 bytes" }, { KWAF_SIMD_64, "64 bytes" },
    };
    for (const auto &walk : walks) {
        S name = S(" walking ") + walk.second;
        std::memcpy(in_data, t.data(), t.size());
        size_t kept = kwaf_clean_text_as(walk.first, in_data, t.size());
        if (kept <= t.size() && bytes(in_data, kept) != want) {
            report += differs(("cleaning" + name).c_str(), t, bytes(in_data, kept), want);
        }
        std::memcpy(in_data, t.data(), t.size());
        // Each walk's escape detection must agree with whether the model decoded.
        if ((kwaf_url_escape_in_as(walk.first, in_data, t.size()) != 0) != decoded) {
            report += differs(("kwaf_url_escape_in" + name).c_str(), t,
                              decoded ? "none" : "one", decoded ? "one" : "none");
        }
        if (decoded) {
            // exact room, so that a store past it is seen
            u_char *dec = copy(t);
            size_t n = kwaf_url_decode_text_as(walk.first, in_data, t.size(), dec);
            if (n <= t.size() && bytes(dec, n) != want_decoded) {
                report += differs(("url decoding" + name).c_str(), t, bytes(dec, n),
                                  want_decoded);
            }
            ngx_free(dec);
        }
        size_t first = kwaf_utf16_first_as(walk.first, in_data, t.size());
        if (first != kwaf_utf16_first(in_data, t.size())) {
            report += differs(("kwaf_utf16_first" + name).c_str(), t, std::to_string(first),
                              std::to_string(kwaf_utf16_first(in_data, t.size())));
        }
    }
    // cleaning while XORing with a key, as a WebSocket payload comes
    static const u_char keys[][4] = { { 0x37, 0xfa, 0x21, 0x3d }, { 0x00, 0xff, 0x80, 0x25 } };
    for (const u_char *key : keys) {
        S masked = t;
        for (size_t i = 0; i < t.size(); i++) {
            masked[i] = (char) ((u_char) t[i] ^ key[i & 3]);
        }
        u_char *dst = copy(masked);   // exact room, so that a store past it is seen
        size_t kept = 0;
        int no_u16 = 0;
        int rc = kwaf_clean_keyed(dst, (const u_char *) masked.data(), t.size(), key, &kept,
                                  &no_u16);
        if (rc == 1 && (!decoded || bytes(dst, t.size()) != t || kept != t.size())) {
            report += differs("kwaf_clean_keyed (escape)", t, bytes(dst, kept),
                              decoded ? t : "no escape");
        } else if (rc == 0 && (decoded || bytes(dst, kept) != want)) {
            report += differs("kwaf_clean_keyed", t, bytes(dst, kept),
                              decoded ? "an escape" : want);
        } else if (rc == 0 && no_u16 && kwaf_utf16_first(dst, kept) != kept) {
            report += differs("kwaf_clean_keyed (no \\u00XX)", t, bytes(dst, kept),
                              "an escape at " + std::to_string(kwaf_utf16_first(dst, kept)));
        } else if (rc == -1 && t.size() >= 256 && kwaf_clean_text_as(KWAF_SIMD_64, dst, 0) == 0) {
            report += differs("kwaf_clean_keyed", t, "not done", "done (the CPU has the walk)");
        }
        ngx_free(dst);
    }

    std::memcpy(in_data, t.data(), t.size());
    // Nonzero exactly when cleaning would change t.
    if ((kwaf_clean_needed(in_data, t.size()) != 0) != (want != t)) {
        report += differs("kwaf_clean_needed", t, want != t ? "clean" : "to clean",
                          want != t ? "to clean" : "clean");
    }

    size_t escapes = 0;
    want = kwaf_plain_utf16_decode(t, &escapes);
    std::memcpy(in_data, t.data(), t.size());
    // Must be t.size() exactly when no escape decodes; otherwise no escape may decode before it
    // and exactly one in the six bytes there.
    size_t first = kwaf_utf16_first(in_data, t.size());
    size_t first_escapes = 0, at_first = 0;
    kwaf_plain_utf16_decode(t.substr(0, first), &first_escapes);
    kwaf_plain_utf16_decode(t.substr(first, 6), &at_first);
    if ((first == t.size()) != (escapes == 0)
        || (first < t.size() && (first_escapes != 0 || at_first != 1)))
    {
        report += differs("kwaf_utf16_first", t, std::to_string(first),
                          std::to_string(escapes) + " escapes");
    }
    // Decoding never lengthens the text, so t.size() bytes suffice.
    S out16(t.size() + 1, '\0');
    size_t o = kwaf_utf16_decode_text(in_data, t.size(), (u_char *) &out16[0]);
    if (out16.substr(0, o) != want) {
        report += differs("kwaf_utf16_decode_text", t, out16.substr(0, o), want);
    }
    auto *block = static_cast<u_char *>(kwaf_pcalloc(t.size() + 1, &err, &kp));
    std::memcpy(block, t.data(), t.size());
    ngx_str_t v = { t.size(), block };
    // Expected to return 1 when an escape decodes; on 0 it must leave v on the original block.
    ngx_int_t rc = kwaf_utf16_decode_pool(&kp, &v);
    got = bytes(v.data, v.len);
    if (rc != (escapes > 0) || got != want || (rc == 0 && v.data != block)) {
        report += differs("kwaf_utf16_decode_pool", t, got, want);
    }

    S b64;
    bool b64_ok = kwaf_plain_base64_decode(t, &b64);
    // Room for three bytes per four input characters, plus two.
    S out64(t.size() / 4 * 3 + 2, '\0');
    std::memcpy(in_data, t.data(), t.size());
    // A negative result must mean that the model refused the text; otherwise the bytes must match.
    ssize_t d = kwaf_base64_decode_text(in_data, t.size(), (u_char *) &out64[0]);
    if ((d >= 0) != b64_ok || (b64_ok && out64.substr(0, (size_t) d) != b64)) {
        report += differs("kwaf_base64_decode_text", t, d < 0 ? "(none)" : out64.substr(0, d),
                          b64_ok ? b64 : "(none)");
    }

    ngx_free(in_data);
    ngx_destroy_pool(pool);
    kwaf_plain_decoding = plain_mode;
    return report;
}

namespace {

// one piece decoded as the operations do, or kept
S plain_piece(kwaf_main_conf_t *mcf, bool u16, const S &piece, bool *decoded)
{
    S out;
    *decoded = false;
    if (u16) {
        size_t escapes = 0;
        out = kwaf_plain_utf16_decode(piece, &escapes);
        *decoded = escapes > 0;
        return *decoded ? out : piece;
    }
    if (piece.empty()) {
        return piece;
    }
    if (mcf->b64_skip_values) {
        auto *v = static_cast<ngx_str_t *>(mcf->b64_skip_values->elts);
        for (ngx_uint_t i = 0; i < mcf->b64_skip_values->nelts; i++) {
            if (S((const char *) v[i].data, v[i].len) == piece) {
                return piece;
            }
        }
    }
    ngx_str_t value = { piece.size(), (u_char *) piece.data() };
    if (mcf->b64_skip_regex && kwaf_regex_exec(mcf->b64_skip_regex, &value, nullptr, 0) >= 1) {
        return piece;
    }
    *decoded = kwaf_plain_base64_decode(piece, &out);
    return *decoded ? out : piece;
}

// pieces cut at every sep found before the value's last byte; a last piece
// ending in sep loses it
std::vector<S> plain_pieces(const S &v, char sep)
{
    std::vector<S> out;
    if (v.empty()) {
        return out;
    }
    size_t start = 0;
    // The value's last byte is never taken as a cut, so "a&b&" gives "a" and "b", and "&&" gives
    // two empty pieces.
    for (size_t i = 0; i + 1 < v.size(); i++) {
        if (v[i] == sep) {
            out.push_back(v.substr(start, i - start));
            start = i + 1;
        }
    }
    S last = v.substr(start);
    if (!last.empty() && last.back() == sep) {
        last.pop_back();
    }
    out.push_back(last);
    return out;
}

// Joins the pieces with sep; with a trailing sep dropped by plain_pieces, "a&b&" comes back as
// "a&b".
S plain_join(const std::vector<S> &pieces, char sep)
{
    S out;
    for (size_t i = 0; i < pieces.size(); i++) {
        out += (i ? S(1, sep) : S()) + pieces[i];
    }
    return out;
}

// a piece kept up to and with its first "=" found before its last byte,
// the rest decoded; without such an "=" kept whole
S plain_after_eq(kwaf_main_conf_t *mcf, bool u16, const S &piece)
{
    // A one-byte piece is kept whole; "k=QQ==" gives "k=A", while "k=" stays as it is.
    size_t eq = piece.size() > 1 ? piece.find('=') : S::npos;
    if (eq == S::npos || eq + 1 >= piece.size()) {
        return piece;
    }
    bool decoded;
    return piece.substr(0, eq + 1) + plain_piece(mcf, u16, piece.substr(eq + 1), &decoded);
}

// With whole_first, a value that decodes as a whole is returned decoded. Otherwise each '&' piece
// is decoded whole if it can be, else after its first '='.
S plain_args(kwaf_main_conf_t *mcf, bool u16, const S &v, bool whole_first)
{
    bool decoded = false;
    if (whole_first) {
        S whole = plain_piece(mcf, u16, v, &decoded);
        if (decoded) {
            return whole;
        }
    }
    std::vector<S> pieces = plain_pieces(v, '&');
    for (S &p : pieces) {
        S whole = plain_piece(mcf, u16, p, &decoded);
        p = decoded ? whole : plain_after_eq(mcf, u16, p);
    }
    return plain_join(pieces, '&');
}

bool starts_nocase(const S &v, const char *w)
{
    size_t n = std::strlen(w);
    return v.size() >= n && here_nocase(v, 0, w);
}

}  // namespace

bool kwaf_plain_reinspect_text(kwaf_main_conf_t *mcf, ngx_uint_t kind, const S &ct, const S &v,
    S *text)
{
    bool u16 = kind & KWAF_REINSPECT_U16, decoded;
    switch (kind & 0x0F) {
    case KWAF_REINSPECT_URL: {
        std::vector<S> segments;
        // One leading '/' is dropped, and each segment gets one back. For example "/a/b/" splits
        // into "a", "b" and "" and is rebuilt as "/a/b/"; "a" becomes "/a" and an empty path
        // becomes "/".
        S rest = !v.empty() && v[0] == '/' ? v.substr(1) : v;
        size_t start = 0;
        for (size_t i = 0; i <= rest.size(); i++) {
            if (i == rest.size() || rest[i] == '/') {
                segments.push_back(rest.substr(start, i - start));
                start = i + 1;
            }
        }
        text->clear();
        for (const S &seg : segments) {
            *text += "/" + plain_piece(mcf, u16, seg, &decoded);
        }
        return true;
    }
    case KWAF_REINSPECT_ARGS:
        *text = plain_args(mcf, u16, v, true);
        return true;
    case KWAF_REINSPECT_COOKIE: {
        std::vector<S> pieces = plain_pieces(v, ';');
        for (S &p : pieces) {
            p = plain_after_eq(mcf, u16, p);
        }
        *text = plain_join(pieces, ';');
        return true;
    }
    case KWAF_REINSPECT_HEADER:
        *text = plain_piece(mcf, u16, v, &decoded);
        return true;
    default:
        break;
    }
    if (!starts_nocase(ct, "application/json")) {
        *text = !u16 ? plain_args(mcf, u16, v, true)
              : starts_nocase(ct, "application/x-www-form-urlencoded")
                  ? plain_args(mcf, u16, v, false)
                  : plain_piece(mcf, u16, v, &decoded);
        return true;
    }
    // In base64 mode, a JSON body that decodes as a whole is taken as it is.
    if (!u16) {
        *text = plain_piece(mcf, u16, v, &decoded);
        if (decoded) {
            return true;
        }
    }
    // the JSON string values the expression captures, each decoded
    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    ngx_regex_compile_t rc;
    ngx_memzero(&rc, sizeof(rc));
    const char *pattern = u16 ? "\"[a-zA-Z0-9\\-\\.\\+\\_]+\"\\s*:\\s*\"([A-Za-z0-9=\\\\]+)\""
                              : "\"[a-zA-Z0-9\\-\\.\\+\\_]+\"\\s*:\\s*\"([A-Za-z0-9=\\+\\/]+)\"";
    rc.pattern = { std::strlen(pattern), (u_char *) pattern };
    rc.pool = pool;
    rc.options = NGX_REGEX_CASELESS | NGX_REGEX_MULTILINE;
    bool ok = kwaf_regex_compile(&rc) == 0;
    text->clear();
    size_t pos = 0;
    int caps[30];
    for (;;) {
        ngx_str_t subject = { v.size() - pos, (u_char *) v.data() + pos };
        // caps[2] and caps[3] bound the captured value relative to subject. The text before it is
        // copied, the value is decoded, and pos moves to the value's end, so the closing quote is
        // copied in the next round.
        if (!ok || kwaf_regex_exec(rc.regex, &subject, caps, 30) < 2 || caps[2] < 0
            || caps[3] < caps[2])
        {
            break;
        }
        *text += v.substr(pos, (size_t) caps[2])
                 + plain_piece(mcf, u16, v.substr(pos + caps[2], caps[3] - caps[2]), &decoded);
        pos += (size_t) caps[3];
    }
    *text += v.substr(pos);
    ngx_destroy_pool(pool);
    return ok;
}

// A configuration without rules, adding one skip value and one skip expression for values
// beginning with either of its two prefixes, for checking that skipped pieces stay undecoded.
kwaf_main_conf_t *kwaf_plain_skip_conf(ngx_pool_t *pool)
{
    kwaf_main_conf_t *mcf = kwaf_diff_conf(pool, {}, false);
    mcf->b64_skip_values = ngx_array_create(pool, 1, sizeof(ngx_str_t));
    // Static, since the array entry points into this string.
    static const S skipped = kwaf_test_base64("../../etc/passwd");
    *static_cast<ngx_str_t *>(ngx_array_push(mcf->b64_skip_values)) =
        { skipped.size(), (u_char *) skipped.data() };
    static u_char pattern[] = "^(PHNjcmlwdD|c2xlZXA)";
    ngx_regex_compile_t rc;
    ngx_memzero(&rc, sizeof(rc));
    rc.pattern = { sizeof(pattern) - 1, pattern };
    rc.pool = pool;
    // Without the expression the comparisons would mean nothing, so the run stops.
    if (kwaf_regex_compile(&rc) != 0) {
        std::abort();
    }
    mcf->b64_skip_regex = rc.regex;
    return mcf;
}

S kwaf_plain_compare_reinspect(kwaf_main_conf_t *mcf, const S &value)
{
    bool plain_mode = kwaf_plain_decoding;
    kwaf_plain_decoding = false;
    S report;
    static const char *const types[] = { "", "application/json; charset=utf-8",
                                         "Application/X-WWW-Form-Urlencoded", "text/plain" };
    // Kinds 0..4 in base64 mode, then the same five with KWAF_REINSPECT_U16; checking stops after
    // the first kind that produces a difference.
    for (ngx_uint_t kind = 0; kind < 2 * 5 && report.empty(); kind++) {
        ngx_uint_t k = (kind % 5) | (kind >= 5 ? KWAF_REINSPECT_U16 : 0);
        for (const char *ct : types) {
            // Only the body kind tries the content types; every other kind runs once, with none.
            if ((k & 0x0F) != KWAF_REINSPECT_BODY && *ct) {
                continue;
            }
            ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
            kwaf_fuzz_request_t fr;
            fr.init(pool, mcf);
            ngx_table_elt_t h;
            ngx_memzero(&h, sizeof(h));
            h.value = { std::strlen(ct), (u_char *) ct };
            // An empty type means no Content-Type header at all.
            fr.r.headers_in.content_type = *ct ? &h : nullptr;

            auto *data = static_cast<u_char *>(ngx_alloc(value.size() + 1, ngx_cycle->log));
            std::memcpy(data, value.data(), value.size());
            ngx_str_t in = { value.size(), data }, out = ngx_null_string;
            ngx_int_t rc = kwaf_reinspect_text(mcf, &fr.r, fr.ctx, k, &in, &out);
            S want;
            bool built = kwaf_plain_reinspect_text(mcf, k, ct, value, &want);
            // The engine must return 1 exactly when the model's text is not a prefix of the value;
            // "a&b&" gives "a&b", a prefix, so 1 is not expected.
            bool changed = value.compare(0, want.size(), want) != 0 || want.size() > value.size();
            S got = rc < 0 ? S("(failed)") : bytes(out.data, out.len);
            if (!built || got != want || (rc == 1) != changed) {
                report += differs(("re-inspection text " + std::to_string(k) + " (" + ct
                                   + (rc == 1 ? ", decoded)" : ", as it is)")).c_str(),
                                  value, got, want);
            }
            ngx_free(data);
            ngx_destroy_pool(pool);
        }
    }
    kwaf_plain_decoding = plain_mode;
    return report;
}

// Two texts for each of the twenty dirt strings: the dirt after every byte whose index is 1 mod 3
// (with "\t", "abcdef" gives "ab\tcde\tf"), and the dirt on both sides. A literal ends at its
// first NUL, so "\x7f\x1f\x00" adds two bytes.
std::vector<S> kwaf_plain_dirty_texts(const S &t)
{
    static const S dirt[] = {
        "\x01", "\x7f\x1f\x00", "\t", "\r\n", "\xc2\x80", "\xc2\x81\xc2\x82\xc2\x80", "\xc2\x85",
        "\xc2\xa0", "\xc2\xa1", "\xc2", "\xe2\x80\x8b", "\xe2\x80\x8b\xe2\x80\x8b",
        "%\xe2%\x80%\x8b", "%%\xe2%%\x80%%\x8b", "%%%\xe2%%%\x80%%%\x8b%%%\xe2%%%\x80%%%\x8b",
        "%\xe2%\x80", "\xe2\x80", "%", "%%", "\x0b\xc2\x80\x01\xe2\x80\x8b",
    };
    std::vector<S> out;
    for (const S &d : dirt) {
        S mixed;
        for (size_t i = 0; i < t.size(); i++) {
            mixed += t[i];
            if (i % 3 == 1) {
                mixed += d;
            }
        }
        out.push_back(mixed);
        out.push_back(d + t + d);
    }
    return out;
}

extern "C" {

bool kwaf_plain_decoding;

// A C-linkage url_decoder built on the model. With no decoding, out aliases in and in->data is
// returned; null data counts as empty. A decoded text never exceeds its input, so in->len + 1
// bytes from the kwaf pool always hold it. An allocation failure is logged and gives null.
u_char *kwaf_plain_url_decoder(ngx_str_t *out, ngx_str_t *in, kwaf_pool_t **pool)
{
    if (in == nullptr || out == nullptr) {
        return nullptr;
    }
    bool decoded = false;
    S text = in->data ? S((const char *) in->data, in->len) : S();
    S res = in->data ? kwaf_plain_url_decode(text, &decoded) : text;
    if (!decoded) {
        *out = *in;
        return in->data;
    }
    u_char err = 0;
    auto *buf = static_cast<u_char *>(kwaf_pcalloc(in->len + 1, &err, pool));
    if (buf == nullptr) {
        kwaf_log_error("error", "os", shm_var.mcf, 0, NGX_LOG_ERR, ngx_cycle->log, 0,
                       "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                       in->len + 1, "rp24");
        return nullptr;
    }
    std::memcpy(buf, res.data(), res.size());
    out->data = buf;
    out->len = res.size();
    return buf;
}

// Cleaning never lengthens the text, so the result is written back over the input.
void kwaf_plain_remove_non_printable(ngx_http_request_t *, ngx_str_t *text, ngx_uint_t)
{
    if (text == nullptr || text->data == nullptr) {
        return;
    }
    S res = kwaf_plain_clean(S((const char *) text->data, text->len));
    std::memcpy(text->data, res.data(), res.size());
    text->len = res.size();
}

// Any non-null data is reported as needing cleaning.
ngx_int_t kwaf_plain_clean_needed(const u_char *data, size_t)
{
    return data != nullptr;
}

// Zero (scan from the start) for six bytes or more; otherwise len, meaning no escape.
size_t kwaf_plain_utf16_first(const u_char *data, size_t len)
{
    return data == nullptr || len < 6 ? len : 0;
}

// out must have room for len bytes; returns the decoded length.
size_t kwaf_plain_utf16_decode_text(const u_char *data, size_t len, u_char *out)
{
    size_t escapes = 0;
    S res = kwaf_plain_utf16_decode(S((const char *) data, len), &escapes);
    std::memcpy(out, res.data(), res.size());
    return res.size();
}

// -1 for null data or for text the model refuses; otherwise the decoded length.
ssize_t kwaf_plain_base64_decode_text(const u_char *data, size_t len, u_char *out)
{
    S res;
    if (data == nullptr || !kwaf_plain_base64_decode(S((const char *) data, len), &res)) {
        return -1;
    }
    std::memcpy(out, res.data(), res.size());
    return (ssize_t) res.size();
}

}  // extern "C"
