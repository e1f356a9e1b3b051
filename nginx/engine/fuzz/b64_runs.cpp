// The cut of long base64 data out of bodies against its definition, written
// plainly: runs of base64 digits with up to two '=' behind, their words
// between '+' and '/', and the stretch from the first to the last word of
// data taken out when it is longer than 4095 bytes. A form body's text is
// read first as its application reads it (an escape is the byte it stands
// for, a '+' sent as it is a blank, escapes other than those of '+', '/'
// and '=' no digits); the stretches found so are cut from the text as sent,
// and what is left between them decoded piece by piece.
//
// The engine reads little of most texts: it passes over every window of
// 4096 bytes that holds a byte no run can hold, judges the words only of
// runs long enough, and stops where too few bytes are left for one. The
// definition judges every run to the end of the text, so whatever the
// engine passes over wrongly shows.
//
// A text must be longer than 4095 bytes for anything to happen, so the
// input is a short program that writes one: each op byte (kind in its top
// two bits, a count in the rest) appends input bytes as they are, a
// repeated byte, base64 data (with the count's highest value, data of 4088
// to 4103 digits read, around the length that is cut, its separators as
// they are, escaped or all '/') or words of a small alphabet (figures,
// hexadecimal digits, separators) or, with the alphabet byte's top bit, of
// a form (base64 data escaped as browsers send it, padding, blanks, other
// escapes).
#include "kwaf_fuzz.h"
#include "kwaf_event.h"
#include "kwaf_plain_decode.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t kTextMax = 1 << 18;

using Stretches = std::vector<std::pair<size_t, size_t>>;

bool digit(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')
           || c == '+' || c == '/';
}

bool data_word(const std::string &w)
{
    bool upper = false, lower = false, figure = false;
    size_t past_f = 0;
    for (unsigned char c : w) {
        upper |= c >= 'A' && c <= 'Z';
        lower |= c >= 'a' && c <= 'z';
        figure |= c >= '0' && c <= '9';
        past_f += (c > 'F' && c <= 'Z') || (c > 'f' && c <= 'z');
    }
    return w.size() >= 16 && upper && lower && figure && past_f >= 2;
}

// the stretches of data to cut out of in, in order
Stretches stretches(const std::string &in)
{
    Stretches cut;
    if (in.size() <= 4095) {
        return cut;
    }
    size_t i = 0, n = in.size();
    while (i < n) {
        if (!digit((unsigned char) in[i])) {
            i++;
            continue;
        }
        size_t e = i;
        while (e < n && digit((unsigned char) in[e])) {
            e++;
        }
        size_t p = e;
        while (p < n && p - e < 2 && in[p] == '=') {
            p++;
        }
        std::string digits = in.substr(i, e - i);
        Stretches data;
        size_t w = 0;
        for (size_t k = 0; k <= digits.size(); k++) {
            if (k == digits.size() || digits[k] == '+' || digits[k] == '/') {
                if (data_word(digits.substr(w, k - w))) {
                    data.emplace_back(w, k);
                }
                w = k + 1;
            }
        }
        if (!data.empty()) {
            size_t a = i + data.front().first, b = i + data.back().second;
            if (b == e) {
                b = p;
            }
            if (b - a > 4095) {
                cut.emplace_back(a, b);
            }
        }
        i = p;
    }
    return cut;
}

std::string reference(const std::string &in)
{
    std::string out;
    size_t at = 0;
    for (const auto &s : stretches(in)) {
        out += in.substr(at, s.first - at);
        at = s.second;
    }
    return out + in.substr(at);
}

int hex(unsigned char c)
{
    return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

// The stretches of a form body as sent: its text read one character a
// byte or an escape, a '+' as a blank, an escape of anything but '+', '/'
// or '=' as no digit; stretches found in that reading, given in the text.
Stretches form_stretches(const std::string &in)
{
    std::string read;
    std::vector<size_t> at;     // where each character read begins
    for (size_t i = 0; i < in.size();) {
        at.push_back(i);
        unsigned char c = in[i];
        if (c == '%' && i + 2 < in.size() && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
            char v = (char) (hex(in[i + 1]) * 16 + hex(in[i + 2]));
            read += v == '+' || v == '/' || v == '=' ? v : '%';
            i += 3;
            continue;
        }
        read += c == '+' ? ' ' : (char) c;
        i++;
    }
    at.push_back(in.size());
    Stretches cut;
    for (const auto &s : stretches(read)) {
        cut.emplace_back(at[s.first], at[s.second]);
    }
    return cut;
}

// the text as kwaf_decode_passes leaves it: decoded until a pass changes nothing
std::string decoded(std::string s)
{
    for (int pass = 0; pass < 4; pass++) {
        bool changed = false;
        s = kwaf_plain_url_decode(s, &changed);
        if (!changed) {
            break;
        }
    }
    return s;
}

struct Writer {
    const uint8_t *in;
    size_t left;
    uint32_t seed = 12345;
    std::string text;

    uint32_t next()
    {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    }
    bool take(uint8_t *b)
    {
        if (left == 0) {
            return false;
        }
        *b = *in++;
        left--;
        return true;
    }
    void put(char c, size_t n)
    {
        text.append(std::min(n, kTextMax - text.size()), c);
    }
    void put(const char *s)
    {
        text.append(s, std::min(std::strlen(s), kTextMax - text.size()));
    }
    static constexpr char b64[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    // n digits read of base64 data, separators kept out of its first and
    // last 16 so that its ends are words of data; the separators as they
    // are (how: 0), escaped as a form sends them (1) or all '/', which a
    // form sends as it is (2)
    void data(size_t n, int how)
    {
        for (size_t k = 0; k < n; k++) {
            char c = b64[next() % 64];
            if ((c == '+' || c == '/') && (k < 16 || k + 16 >= n)) {
                c = 'G';
            }
            if (how == 1 && (c == '+' || c == '/')) {
                put(c == '+' ? "%2B" : "%2f");
            } else {
                put(how == 2 && c == '+' ? '/' : c, 1);
            }
        }
    }
    void run()
    {
        static const char *const small[] = { "0123456789", "0123456789abcdefABCDEF",
                                             "+/", "A", "x0", "=" };
        // a form's pieces: base64's separators and padding escaped, words
        // between blanks, and escapes that read as no digit
        static const char *const form[][6] = {
            { "%2B", "%2b", "%2F", "%2f", nullptr },
            { "%3D", "%3d", "=", nullptr },
            { "+", "x", "Aa1GGGGGGGGGGGGG", "union", nullptr },
            { "%252B", "%25", "%41", "%", "%2", nullptr },
        };
        uint8_t op, b;
        while (text.size() < kTextMax && take(&op)) {
            size_t count = (op & 0x3F) + 1;
            switch (op >> 6) {
            case 0:             // input bytes as they are
                for (size_t k = 0; k < count && take(&b); k++) {
                    put((char) b, 1);
                }
                break;
            case 1:             // one byte, many times
                if (take(&b)) {
                    put((char) b, count * 97);
                }
                break;
            case 2:             // base64 data, a separator about every 32 digits
                if (count < 64) {
                    for (size_t k = 0; k < count * 131; k++) {
                        put(b64[next() % 64], 1);
                    }
                } else if (take(&b)) {
                    data(4088 + (b & 15), (b >> 4) % 3);
                }
                break;
            default:            // words of a small alphabet, or a form's
                if (!take(&b)) {
                    break;
                }
                if ((b & 0x80) == 0) {
                    const char *a = small[b % 6];
                    size_t m = std::strlen(a);
                    for (size_t k = 0; k < count * 61; k++) {
                        put(a[next() % m], 1);
                    }
                } else if ((b & 0x7F) % 5 == 0) {
                    // base64 data as a browser sends it
                    for (size_t k = 0; k < count * 131; k++) {
                        char c = b64[next() % 64];
                        if (c == '+' || c == '/') {
                            put(form[0][(c == '/') * 2 + next() % 2]);
                        } else {
                            put(c, 1);
                        }
                    }
                } else {
                    const char *const *t = form[(b & 0x7F) % 5 - 1];
                    size_t m = 0;
                    while (t[m]) {
                        m++;
                    }
                    for (size_t k = 0; k < count * 61; k++) {
                        put(t[next() % m]);
                    }
                }
                break;
            }
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    Writer w{ data, size };
    w.run();
    const std::string &text = w.text;

    // the cut as any body's
    u_char *buf = kwaf_fuzz_exact_copy(text.data(), text.size());
    ngx_str_t t = { text.size(), buf };
    size_t n = remove_Body(&t);
    if (n != t.len || t.data != buf || std::string((char *) buf, n) != reference(text)) {
        std::abort();
    }
    std::free(buf);

    // the stretches of a form body, one by one
    Stretches want = form_stretches(text), got;
    buf = kwaf_fuzz_exact_copy(text.data(), text.size());
    size_t from = 0, s, e;
    while (kwaf_form_b64_stretch(buf, text.size(), from, &s, &e)) {
        if (s < from || e <= s || e > text.size()) {
            std::abort();
        }
        got.emplace_back(s, e);
        from = e;
    }
    if (got != want) {
        std::abort();
    }

    // and its text: what is left around them decoded piece by piece
    std::string rules;
    size_t at = 0;
    for (const auto &c : want) {
        rules += decoded(text.substr(at, c.first - at));
        at = c.second;
    }
    rules += decoded(text.substr(at));
    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    u_char err = 0;
    kwaf_pool_t *kp = kwaf_create_pool(&err, pool);
    ngx_str_t in = { text.size(), buf }, out = ngx_null_string;
    if (kwaf_form_decode(&in, &out, &kp, false) < 0
        || std::string((char *) out.data, out.len) != rules)
    {
        std::abort();
    }
    ngx_destroy_pool(pool);
    std::free(buf);
    kwaf_fuzz_trim_log();
    return 0;
}
