// The engine's calls to its decoders, wrapped (the binary is linked with
// KWAF_DECODE_WRAP, see CMakeLists.txt): with kwaf_plain_decoding set they
// go to the plain forms of kwaf_plain_decode.h, else to the engine's own.
#include "kwaf_plain_decode.h"

extern "C" {

u_char *__real_url_decoder(ngx_str_t *out, ngx_str_t *in, kwaf_pool_t **pool);
void __real_remove_non_printable(ngx_http_request_t *r, ngx_str_t *text, ngx_uint_t flag);
ngx_int_t __real_kwaf_clean_needed(const u_char *data, size_t len);
size_t __real_kwaf_utf16_first(const u_char *data, size_t len);
size_t __real_kwaf_utf16_decode_text(const u_char *data, size_t len, u_char *out);
ssize_t __real_kwaf_base64_decode_text(const u_char *data, size_t len, u_char *out);

u_char *__wrap_url_decoder(ngx_str_t *out, ngx_str_t *in, kwaf_pool_t **pool)
{
    return kwaf_plain_decoding ? kwaf_plain_url_decoder(out, in, pool)
                               : __real_url_decoder(out, in, pool);
}

void __wrap_remove_non_printable(ngx_http_request_t *r, ngx_str_t *text, ngx_uint_t flag)
{
    kwaf_plain_decoding ? kwaf_plain_remove_non_printable(r, text, flag)
                        : __real_remove_non_printable(r, text, flag);
}

ngx_int_t __wrap_kwaf_clean_needed(const u_char *data, size_t len)
{
    return kwaf_plain_decoding ? kwaf_plain_clean_needed(data, len)
                               : __real_kwaf_clean_needed(data, len);
}

size_t __wrap_kwaf_utf16_first(const u_char *data, size_t len)
{
    return kwaf_plain_decoding ? kwaf_plain_utf16_first(data, len)
                               : __real_kwaf_utf16_first(data, len);
}

size_t __wrap_kwaf_utf16_decode_text(const u_char *data, size_t len, u_char *out)
{
    return kwaf_plain_decoding ? kwaf_plain_utf16_decode_text(data, len, out)
                               : __real_kwaf_utf16_decode_text(data, len, out);
}

ssize_t __wrap_kwaf_base64_decode_text(const u_char *data, size_t len, u_char *out)
{
    return kwaf_plain_decoding ? kwaf_plain_base64_decode_text(data, len, out)
                               : __real_kwaf_base64_decode_text(data, len, out);
}

}  // extern "C"
