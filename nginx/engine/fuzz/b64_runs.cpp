// The cut of long base64 data out of bodies against its definition, written
// plainly: runs of base64 digits with up to two '=' behind, their words
// between '+' and '/', and the stretch from the first to the last word of
// data taken out when it is longer than 4095 bytes. A text must be longer
// than that for anything to happen, so the input is a short program that
// writes one: each op byte (kind in its top two bits, a count in the rest)
// appends input bytes as they are, a repeated byte, base64 data or words of
// a small alphabet (figures, hexadecimal digits, separators).
#include "kwaf_fuzz.h"
#include "kwaf_event.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr size_t kTextMax = 1 << 18;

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

std::string reference(const std::string &in)
{
    if (in.size() <= 4095) {
        return in;
    }
    std::string out;
    size_t i = 0, n = in.size();
    while (i < n) {
        if (!digit((unsigned char) in[i])) {
            out += in[i++];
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
        std::string run = in.substr(i, p - i), digits = in.substr(i, e - i);
        std::vector<std::pair<size_t, size_t>> data;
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
            size_t a = data.front().first, b = data.back().second;
            if (b == digits.size()) {
                b = run.size();
            }
            if (b - a > 4095) {
                run.erase(a, b - a);
            }
        }
        out += run;
        i = p;
    }
    return out;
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
    void run()
    {
        static const char b64[] =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        static const char *const small[] = { "0123456789", "0123456789abcdefABCDEF",
                                             "+/", "A", "x0", "=" };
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
                for (size_t k = 0; k < count * 131; k++) {
                    put(b64[next() % 64], 1);
                }
                break;
            default:            // words of a small alphabet
                if (take(&b)) {
                    const char *a = small[b % 6];
                    size_t m = std::strlen(a);
                    for (size_t k = 0; k < count * 61; k++) {
                        put(a[next() % m], 1);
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
    std::string want = reference(w.text);

    u_char *buf = kwaf_fuzz_exact_copy(w.text.data(), w.text.size());
    ngx_str_t t = { w.text.size(), buf };
    size_t n = remove_Body(&t);
    if (n != t.len || t.data != buf || std::string((char *) buf, n) != want) {
        std::abort();
    }
    std::free(buf);
    return 0;
}
