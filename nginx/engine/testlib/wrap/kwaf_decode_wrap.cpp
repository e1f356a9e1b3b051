// The engine's calls to its decoders, wrapped (the binary is linked with
// KWAF_DECODE_WRAP, see CMakeLists.txt): with kwaf_plain_decoding set they
// go to the plain forms of kwaf_plain_decode.h, else to the engine's own.
#include "kwaf_plain_decode.h"

// __real_NAME is the engine's function, __wrap_NAME what its callers reach
#define KWAF_WRAP(ret, name, plain, params, args)                           \
    ret __real_##name params;                                              \
    ret __wrap_##name params                                               \
    {                                                                      \
        return kwaf_plain_decoding ? plain args : __real_##name args;      \
    }

extern "C" {

KWAF_WRAP(u_char *, url_decoder, kwaf_plain_url_decoder,
          (ngx_str_t *out, ngx_str_t *in, kwaf_pool_t **pool), (out, in, pool))
KWAF_WRAP(void, remove_non_printable, kwaf_plain_remove_non_printable,
          (ngx_http_request_t *r, ngx_str_t *text, ngx_uint_t flag), (r, text, flag))
KWAF_WRAP(ngx_int_t, kwaf_clean_needed, kwaf_plain_clean_needed,
          (const u_char *data, size_t len), (data, len))
KWAF_WRAP(size_t, kwaf_utf16_first, kwaf_plain_utf16_first,
          (const u_char *data, size_t len), (data, len))
KWAF_WRAP(size_t, kwaf_utf16_decode_text, kwaf_plain_utf16_decode_text,
          (const u_char *data, size_t len, u_char *out), (data, len, out))
KWAF_WRAP(ssize_t, kwaf_base64_decode_text, kwaf_plain_base64_decode_text,
          (const u_char *data, size_t len, u_char *out), (data, len, out))

}  // extern "C"
