// URL decoding and text cleaning: normalise request text before rules see
// it, so that encodings and invisible characters cannot hide an attack.
#include "kwaf_engine.h"
#include "rules_util.h"

using kwaf_rules::hexval;
using kwaf_rules::lower;

namespace {

// Invisible forms that url_decoder skips: the zero-width space U+200B
// percent-encoded, then encoded again once, twice and three times.
constexpr const char *zwsp_encoded[] = {
    "%e2%80%8b",
    "%25e2%2580%258b",
    "%2525e2%252580%25258b",
    "%252525e2%25252580%2525258b",
};

// The same character raw, with zero to three '%' before each byte, for
// remove_non_printable.
constexpr const char *zwsp_raw[] = {
    "\xe2\x80\x8b",
    "%\xe2%\x80%\x8b",
    "%%\xe2%%\x80%%\x8b",
    "%%%\xe2%%%\x80%%%\x8b",
};

bool matches_at(const u_char *p, size_t left, const char *form)
{
    size_t n = ngx_strlen(form);
    return left >= n && kwaf_rules::eq_nocase(p, (const u_char *) form, n);
}

bool is_escape(const u_char *p, size_t left)
{
    return left >= 3 && p[0] == '%' && hexval(p[1]) >= 0 && hexval(p[2]) >= 0;
}

// percent-encoded C2 80 .. C2 82 (C1 controls that render as nothing)
bool is_c1_escape_pair(const u_char *p, size_t left)
{
    return matches_at(p, left, "%c2%80") || matches_at(p, left, "%c2%81")
           || matches_at(p, left, "%c2%82");
}

}  // namespace

extern "C" {

u_char *url_decoder(ngx_str_t *out, ngx_str_t *in, kwaf_pool_t **pool)
{
    if (in == NULL || out == NULL) {
        return NULL;
    }

    const u_char *s = in->data;
    size_t n = in->len;

    bool any = false;
    if (s != NULL && n >= 3) {
        for (size_t i = 0; i + 2 < n; i++) {
            if (is_escape(s + i, n - i)) {
                any = true;
                break;
            }
        }
    }

    if (!any) {
        *out = *in;
        return in->data;
    }

    u_char err = 0;
    u_char *buf = (u_char *) kwaf_pcalloc(n + 1, &err, pool);
    if (buf == NULL) {
        kwaf_rules::alloc_failed("error", "os", kwaf_get_mcf(NULL), NGX_LOG_ERR,
                                 ngx_cycle->log, n + 1, "rp24");
        return NULL;
    }

    u_char *d = buf;
    size_t i = 0;

    while (i < n) {
        // every invisible form starts with '%'
        if (s[i] == '%') {
            for (const char *form : zwsp_encoded) {
                if (matches_at(s + i, n - i, form)) {
                    i += ngx_strlen(form);
                }
            }
            while (is_c1_escape_pair(s + i, n - i)) {
                i += 6;
            }
            if (i >= n) {
                break;
            }
        }

        u_char c = s[i];
        if (c != '%') {
            if (c != '\0') {
                *d++ = c;
            }
            i++;
            continue;
        }
        if (!is_escape(s + i, n - i)) {
            *d++ = '%';
            i++;
            continue;
        }

        u_char v = (u_char) (hexval(s[i + 1]) << 4 | hexval(s[i + 2]));
        i += 3;

        if (v == 0xC0) {
            // overlong two-byte form of an ASCII punctuation mark
            if (is_escape(s + i, n - i) && lower(s[i + 1]) == 'a') {
                *d++ = (u_char) (0x20 + hexval(s[i + 2]));
                i += 3;
            } else {
                *d++ = 0xC0;
            }
            continue;
        }

        if (v == 0xC2) {
            if (is_escape(s + i, n - i)
                && (s[i + 1] == '8' || s[i + 1] == '9'))
            {
                // a C1 control, maybe followed by a no-break space
                *d++ = ' ';
                i += 3;
                if (matches_at(s + i, n - i, "%a0")) {
                    i += 3;
                }
            } else if (matches_at(s + i, n - i, "%a0")) {
                *d++ = ' ';
                i += 3;
            } else {
                *d++ = 0xC2;
            }
            continue;
        }

        if (v >= 0x09 && v <= 0x0D) {
            *d++ = ' ';
        } else if (v <= 0x08 || (v >= 0x0E && v <= 0x1F) || v == 0x7F) {
            // control characters are dropped
        } else {
            *d++ = v;
        }
    }

    *d = '\0';
    out->len = (size_t) (d - buf);
    out->data = buf;
    return buf;
}

void remove_non_printable(ngx_http_request_t *r, ngx_str_t *text,
    ngx_uint_t flag)
{
    if (text == NULL || text->data == NULL) {
        return;
    }

    u_char *b = text->data;
    size_t len = text->len;
    size_t i = 0;

    auto erase = [&](size_t at, size_t count) {
        ngx_memmove(b + at, b + at + count, len - at - count);
        len -= count;
    };
    auto is_ctl = [](u_char c) {
        return (c < 0x20 || c == 0x7F) && !(c >= 0x09 && c <= 0x0D);
    };

    while (i < len) {
        if (is_ctl(b[i])) {
            size_t j = i;
            while (j < len && is_ctl(b[j])) {
                j++;
            }
            erase(i, j - i);
            if (i >= len) {
                break;
            }
        }

        if (b[i] == 0xC2 && i + 1 < len && b[i + 1] >= 0x80
            && b[i + 1] <= 0x82)
        {
            size_t j = i;
            while (j + 1 < len && b[j] == 0xC2 && b[j + 1] >= 0x80
                   && b[j + 1] <= 0x82)
            {
                j += 2;
            }
            erase(i, j - i);
            continue;
        }

        bool deleted = false;
        for (const char *form : zwsp_raw) {
            if (b[i] != (u_char) form[0]) {
                continue;
            }
            size_t fl = ngx_strlen(form);
            if (len - i >= fl && ngx_memcmp(b + i, form, fl) == 0) {
                size_t j = i;
                while (len - j >= fl && ngx_memcmp(b + j, form, fl) == 0) {
                    j += fl;
                }
                erase(i, j - i);
                deleted = true;
                break;
            }
        }
        if (deleted) {
            continue;
        }

        if (b[i] >= 0x09 && b[i] <= 0x0D) {
            b[i] = ' ';
        }
        if (b[i] == 0xC2 && i + 1 < len && b[i + 1] >= 0x83
            && b[i + 1] <= 0xA0)
        {
            b[i] = ' ';
            erase(i + 1, 1);
        }
        i++;
    }

    text->len = len;
}

namespace {

ngx_int_t utf16_decode(kwaf_pool_t **pool, ngx_str_t *text, ngx_log_t *log)
{
    if (text == NULL || text->data == NULL || text->len < 6) {
        return 0;
    }

    size_t n = text->len;
    u_char err = 0;

    u_char *copy = (u_char *) kwaf_pcalloc(n + 1, &err, pool);
    if (copy == NULL) {
        kwaf_rules::alloc_failed("error", "os", NULL, NGX_LOG_ERR, log, n + 1,
                                 "rp194");
        return 0;
    }
    ngx_memcpy(copy, text->data, n);

    u_char *out = (u_char *) kwaf_pcalloc(n + 1, &err, pool);
    if (out == NULL) {
        kwaf_rules::alloc_failed("error", "os", NULL, NGX_LOG_ERR, log, n + 1,
                                 "rp195");
        kwaf_pfree(copy, &err, *pool);
        return 0;
    }

    size_t i = 0, o = 0, decoded = 0;
    while (i + 6 <= n) {
        const u_char *p = copy + i;
        if (p[0] == '\\' && p[1] == 'u' && p[2] == '0' && p[3] == '0'
            && hexval(p[4]) >= 0 && hexval(p[5]) >= 0)
        {
            int v = hexval(p[4]) << 4 | hexval(p[5]);
            if (v >= 0x20 && v <= 0x7E) {
                out[o++] = (u_char) v;
                i += 6;
                decoded++;
                continue;
            }
        }
        out[o++] = copy[i++];
    }
    while (i < n) {
        out[o++] = copy[i++];
    }

    kwaf_pfree(copy, &err, *pool);

    if (decoded == 0) {
        kwaf_pfree(out, &err, *pool);
        return 0;
    }

    // the old text is released only when it is a block of this pool
    kwaf_pfree(text->data, &err, *pool);
    text->data = out;
    text->len = o;
    return 1;
}

}  // namespace

ngx_int_t kwaf_utf16_decode_pool(kwaf_pool_t **pool, ngx_str_t *text)
{
    return utf16_decode(pool, text, ngx_cycle->log);
}

ngx_int_t kwaf_utf16_decode(ngx_http_request_t *r, ngx_str_t *text)
{
    kwaf_request_ctx_t *ctx = r ? kwaf_get_ctx(r) : NULL;
    if (ctx == NULL) {
        return 0;
    }
    return utf16_decode(&ctx->pool, text, r->connection->log);
}

ngx_int_t kwaf_utf8_valid_char(uint32_t c)
{
    if (c < 0x80) {
        return 1;
    }
    if (c >= 0xC280 && c <= 0xDFBF) {
        return (c & 0xE0C0) == 0xC080;
    }
    if (c >= 0xEDA080 && c <= 0xEDBFBF) {
        return 0;   // UTF-16 surrogates
    }
    if (c >= 0xE0A080 && c <= 0xEFBFBF) {
        return (c & 0xF0C0C0) == 0xE08080;
    }
    if (c >= 0xF0908080 && c <= 0xF48FBFBF) {
        return (c & 0xF8C0C0C0) == 0xF0808080;
    }
    return 0;
}

ngx_int_t kwaf_utf8_valid_string(size_t len, const u_char *data)
{
    // sequence length by the lead byte's high nibble; 0 = not a lead byte
    static constexpr uint8_t seq_len[16] = {
        1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 2, 2, 3, 4
    };

    if (len == 0) {
        return 1;
    }
    if (data == NULL) {
        return 0;
    }

    size_t i = 0;
    while (i < len) {
        size_t sl = seq_len[data[i] >> 4];
        if (sl == 0) {
            return 0;
        }
        uint32_t c = 0;
        size_t k = 0;
        for (; k < sl && i + k < len; k++) {
            c = c << 8 | data[i + k];
        }
        if (!kwaf_utf8_valid_char(c)) {
            return 0;
        }
        i += k;
    }
    return 1;
}

}
