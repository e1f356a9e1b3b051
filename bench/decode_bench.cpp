// Nanoseconds per byte of the engine's text functions over texts of the
// shapes that requests and messages carry (the cleaner works on a copy,
// which the figure includes).
//
//   build/cmake/kwaf_decode_bench [BYTES]
#include "kwaf_testlib.h"
#include "kwaf_engine.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using S = std::string;

// best of five runs of f over `rounds` repetitions, per byte of text
template <typename F>
double ns_per_byte(const S &text, F f)
{
    // At least one round whatever the size, and about 4 MiB of text per run: for 4096 bytes, 1 +
    // 4194304 / 4097 = 1 + 1023 = 1024 rounds.
    size_t rounds = 1 + (1 << 22) / (text.size() + 1);
    // Starts above any real figure, so the first run always sets the minimum.
    double best = 1e30;
    for (int run = 0; run < 5; run++) {
        auto t0 = std::chrono::steady_clock::now();
        for (size_t k = 0; k < rounds; k++) {
            f();
        }
        auto t1 = std::chrono::steady_clock::now();
        double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
        // The minimum is kept rather than the mean, so a run slowed by the scheduler or by cold
        // caches does not raise the figure.
        best = std::min(best, ns / (double) rounds / (double) text.size());
    }
    return best;
}

// Tiles unit until it covers bytes, then cuts the last copy short: the 33-byte plain-words unit
// tiled to 4096 bytes gives 124 whole copies and the first 4 bytes of a 125th.
S repeat(const S &unit, size_t bytes)
{
    S out;
    while (out.size() < bytes) {
        out += unit;
    }
    out.resize(bytes);
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    kwaf_test_init();
    // strtoul gives 0 for text that is not a number, so a bad argument and an explicit 0 both end
    // in the usage message; a zero length would leave ns_per_byte nothing to divide by.
    size_t bytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 4096;
    if (bytes == 0) {
        std::fprintf(stderr, "usage: %s [BYTES]\n", argv[0]);
        return 2;
    }
    // All 256 byte values in order, from NUL to the bytes above 0x7f, so the functions meet every
    // kind of byte.
    S all_bytes;
    for (int c = 0; c < 256; c++) {
        all_bytes += (char) c;
    }
    const std::pair<const char *, S> shapes[] = {
        { "plain words", repeat("field0=some plain value number 1&", bytes) },
        { "form, escapes", repeat("field7=some+plain+value+%2F+number+7&", bytes) },
        { "JSON", repeat("{\"id\": 3, \"name\": \"item number 3\", \"tags\": [\"red\"]}, ", bytes) },
        { "all byte values", repeat(all_bytes, bytes) },
        { "\\u00XX escapes", repeat("\\u003cscript\\u003e ", bytes) },
    };

    // One nginx pool and one tracked pool serve every shape; within the loops only the url lambda
    // uses kp.
    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    u_char err;
    kwaf_pool_t *kp = kwaf_create_pool(&err, pool);
    S work;
    std::vector<u_char> out(bytes + 16);

    std::printf("%-18s %-22s %8s\n", "text", "function", "ns/byte");
    for (const auto &shape : shapes) {
        const S &t = shape.second;
        // The cleaner changes its input in place, so each call first copies t into work, and that
        // copy is part of the timed figure.
        auto clean = [&] {
            work = t;
            ngx_str_t s = { work.size(), (u_char *) &work[0] };
            remove_non_printable(nullptr, &s, 1);
        };
        // Whenever the decoder's result is not the input itself, the tracked pool is cleaned, so
        // repeated rounds do not keep allocating into it.
        auto url = [&] {
            ngx_str_t in = { t.size(), (u_char *) t.data() }, o;
            if (url_decoder(&o, &in, &kp) != in.data) {
                kwaf_cleanpool(kp);
            }
        };
        auto u16 = [&] {
            if (kwaf_utf16_first((const u_char *) t.data(), t.size()) < t.size()) {
                kwaf_utf16_decode_text((const u_char *) t.data(), t.size(), out.data());
            }
        };
        // the walks of each width alone, the fastest the CPU has included
        auto walks = [&](kwaf_simd_e simd) {
            return std::vector<double>{
                ns_per_byte(t, [&] {
                    work = t;
                    kwaf_clean_text_as(simd, (u_char *) &work[0], work.size());
                }),
                ns_per_byte(t, [&] { kwaf_url_escape_in_as(simd, (const u_char *) t.data(), t.size()); }),
                ns_per_byte(t, [&] { kwaf_utf16_first_as(simd, (const u_char *) t.data(), t.size()); }),
            };
        };
        std::vector<double> w16 = walks(KWAF_SIMD_16), w64 = walks(KWAF_SIMD_64);
        // a WebSocket payload: XORed with its key, cleaned in the same pass
        const u_char key[4] = { 0x11, 0x22, 0x33, 0x44 };
        // Byte i is XORed with key[i & 3], so the key repeats every 4 bytes: byte 5 takes 0x22 and
        // byte 8 takes 0x11 again.
        S masked = t;
        for (size_t i = 0; i < t.size(); i++) {
            masked[i] = (char) ((u_char) t[i] ^ key[i & 3]);
        }
        double keyed = ns_per_byte(t, [&] {
            size_t kept;
            int no_u16;
            kwaf_clean_keyed(out.data(), (const u_char *) masked.data(), t.size(), key, &kept,
                             &no_u16);
        });
        const struct {
            const char *name;
            double ns;
        } rows[] = {
            { "remove_non_printable", ns_per_byte(t, clean) },
            { "url_decoder", ns_per_byte(t, url) },
            { "\\u00XX decoding", ns_per_byte(t, u16) },
            { "cleaning by 16", w16[0] }, { "cleaning by 64", w64[0] },
            { "escape search by 16", w16[1] }, { "escape search by 64", w64[1] },
            { "\\u00XX search by 16", w16[2] }, { "\\u00XX search by 64", w64[2] },
            { "keyed cleaning", keyed },
        };
        for (const auto &row : rows) {
            std::printf("%-18s %-22s %8.3f\n", shape.first, row.name, row.ns);
        }
    }
    ngx_destroy_pool(pool);
    return 0;
}
