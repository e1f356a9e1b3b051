// Request body parsing: the BODY-zone step, body exclusions, Content-Type
// tables and the multipart/form-data walk. Included by the shared engine
// header.
#ifndef KWAF_BODY_H
#define KWAF_BODY_H

extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include <cstdint>

extern "C" {

typedef struct kwaf_main_conf_s    kwaf_main_conf_t;
typedef struct kwaf_request_ctx_s  kwaf_request_ctx_t;

// exclusion kinds
enum {
    KWAF_EXCL_BODY_TEXT = 0,
    KWAF_EXCL_MULTIPART_NAME = 1,
    KWAF_EXCL_JSON_VALUE = 2
};

// One text, pattern or JSON path of an exclusion entry. `path` is the host
// JSON API's path expression: an ngx_str_t * for entries without `regex`,
// an ngx_regex_compile_t * for entries with it; NULL when the item has none.
typedef struct {
    ngx_str_t             text;
    ngx_regex_compile_t  *pattern;
    void                 *path;
} kwaf_exclusion_item_t;

typedef struct {
    uint8_t               kind;
    uint64_t              regex;
    ngx_array_t          *items;     // of kwaf_exclusion_item_t
} kwaf_exclusion_t;

#define KWAF_BIN_CT_N        106
#define KWAF_RESPONSE_CT_N   103
#define KWAF_BODY_LARGE      26214399    // above it the large-body notice
#define KWAF_BODY_SMALL      67108864    // below it the event keeps the body
#define KWAF_MP_CD_LEN       31          // "Content-Disposition: form-data;"

extern ngx_str_t body_too_large;

// ---- body step and helpers ---------------------------------------------------
int64_t body_parse(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
void body_decode(kwaf_request_ctx_t *ctx, ngx_http_request_t *r, ngx_str_t *text);
// A form body's text as the rules see it: the base64 data its application
// reads (kwaf_form_b64_stretch) cut out of the text as sent, and the rest
// decoded as kwaf_decode_passes decodes, each piece between two cuts on its
// own. Arguments and result as kwaf_decode_passes'; out is a new block
// whenever something was cut.
ngx_int_t kwaf_form_decode(ngx_str_t *in, ngx_str_t *out, kwaf_pool_t **pool, bool in_owned);
ngx_int_t exclude_from_body(kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_str_t *text);
ngx_int_t exclude_plain_str(ngx_str_t *text, ngx_str_t *needle);
ngx_int_t exclude_plain_rx(ngx_str_t *text, ngx_regex_compile_t *pattern);
ngx_int_t exclude_from_json_body(kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_str_t *text);
void kwaf_array_destroy(ngx_array_t *a);
ngx_int_t check_bin_exclude_content_type(size_t len, u_char *text);
ngx_int_t check_response_exclude_content_type(size_t len, u_char *text);
ngx_int_t check_response_exclude_by_content_type(ngx_http_request_t *r);
void extract_api_headers(kwaf_request_ctx_t *ctx, ngx_http_request_t *r);
ngx_int_t extract_api_body(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);

// re-inspection of the body (decoded base64 / UTF-16 values)
ngx_int_t kwaf_base64_decode_body(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_str_t *value);
ngx_int_t kwaf_utf16_decode_body(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_str_t *value);

// ---- multipart/form-data -------------------------------------------------------
ngx_int_t get_boundary_m(ngx_str_t *out, ngx_http_request_t *r,
    ngx_str_t *request_id, kwaf_main_conf_t *mcf);
u_char *skip_delim(u_char *p, u_char *end);
size_t skip_ps_vk(u_char *p, u_char *end);
u_char *get_next_ps_vk(u_char *p, u_char *end);
ngx_int_t add_arr_str(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, ngx_str_t *area);
// 1 when the request carries more than one Content-Type header
ngx_int_t kwaf_content_type_repeated(ngx_http_request_t *r);
ngx_int_t multipart_exclude_match(kwaf_request_ctx_t *ctx, ngx_str_t *name);
ngx_int_t get_multipart_data_m(ngx_str_t *body, kwaf_main_conf_t *mcf,
    ngx_array_t *wl_hits, ngx_array_t *rl_hits, ngx_array_t *lm_hits,
    uint64_t zone, ngx_http_request_t *r, ngx_str_t *request_id);
ngx_int_t remove_binary_from_multipart_data(ngx_str_t *text, kwaf_main_conf_t *mcf,
    ngx_http_request_t *r, ngx_str_t *request_id, ngx_uint_t mode);

// Cuts regions {len, data} (pointers into text, in text order) out of text,
// last to first; the text keeps its NUL terminator.
void kwaf_cut_regions(ngx_str_t *text, ngx_array_t *regions);

}

#endif
