// Body exclusions against their definition: removing the leftmost
// occurrence again and again, searching from the start each time. Byte 0:
// needle length (1..8) and whether the pattern form is used; then the
// needle; the rest is the text (at most 2048 bytes, the reference is slow).
#include "kwaf_testlib.h"
#include "kwaf_engine.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string lower(std::string s)
{
    for (auto &c : s) {
        c = (char) ((c >= 'A' && c <= 'Z') ? c | 0x20 : c);
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kwaf_test_init();
    if (size < 2) {
        return 0;
    }
    size_t m = 1 + (data[0] & 7);
    bool as_pattern = data[0] & 8;
    if (size < 1 + m) {
        return 0;
    }
    std::string needle((const char *) data + 1, m);
    std::string text((const char *) data + 1 + m, std::min<size_t>(size - 1 - m, 2048));

    std::string want = text;
    long n = 0;
    for (;;) {
        size_t at = as_pattern ? want.find(needle) : lower(want).find(lower(needle));
        if (at == std::string::npos) {
            break;
        }
        want.erase(at, m);
        n++;
    }

    ngx_pool_t *pool = ngx_create_pool(4096, kwaf_test_log_object());
    auto *buf = static_cast<u_char *>(malloc(text.size() + 1));
    memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    ngx_str_t t = { text.size(), buf };
    ngx_int_t got;
    if (as_pattern) {
        // the needle as a literal pattern
        std::string quoted = "\\Q" + needle + "\\E";
        if (needle.find("\\E") != std::string::npos || needle.find('\0') != std::string::npos) {
            free(buf);
            ngx_destroy_pool(pool);
            return 0;
        }
        ngx_regex_compile_t rc;
        u_char errstr[NGX_MAX_CONF_ERRSTR];
        ngx_memzero(&rc, sizeof(rc));
        rc.pattern.len = quoted.size();
        rc.pattern.data = (u_char *) quoted.data();
        rc.pool = pool;
        rc.err.len = NGX_MAX_CONF_ERRSTR;
        rc.err.data = errstr;
        if (ngx_regex_compile(&rc) != NGX_OK) {
            free(buf);
            ngx_destroy_pool(pool);
            return 0;
        }
        got = exclude_plain_rx(&t, &rc);
    } else {
        ngx_str_t nd = { m, (u_char *) needle.data() };
        got = exclude_plain_str(&t, &nd);
    }
    // the pattern form re-reads a bounded stretch before each cut: the same
    // as the definition for needles this short
    if (got != n || std::string((const char *) t.data, t.len) != want || t.data[t.len] != 0) {
        abort();
    }
    free(buf);
    ngx_destroy_pool(pool);
    return 0;
}
