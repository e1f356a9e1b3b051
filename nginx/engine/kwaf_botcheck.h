// Response rules (response_rules.cpp), bot check, captcha and unban
// (botcheck.cpp) and the messages of the machine-learning core read from
// queue "zek" (zek.cpp).
#ifndef KWAF_BOTCHECK_H
#define KWAF_BOTCHECK_H

#include "kwaf_engine.h"
#include "kwaf_erl.h"

extern "C" {

// ---- response rules ------------------------------------------------------------

enum { KWAF_RPRL_BLOCK = 0, KWAF_RPRL_WHITELIST = 1 };

#define KWAF_RPRL_ZONE_BUF   2049   // zone text buffer of a block rule
#define KWAF_RPRL_ZONE_MAX   2047   // bytes the zone text may hold

// One response rule as the host builds it. `zones` and `zones_x` hold
// kwaf_erl_header_t elements whose name is a zone: "BODY", a response header
// name, "HEADERS" or empty; `whitelist` holds kwaf_erl_wl_entry_t.
typedef struct {
    int64_t             id;
    int64_t             unread;
    int64_t             lm;
    int64_t             event;
    int64_t             counter_exempt;
    int64_t             kind;
    kwaf_erl_cond_t     whitelist;
    kwaf_erl_cond_t     ip, port;
    kwaf_erl_cond_t     zones, zones_x;
    kwaf_erl_cond_t     url, host, url_x;
} kwaf_rprl_rule_t;

// index in mcf->rprl_rules of the rule that ended the evaluation or of the
// last matched one; -1 for none (and without context, rules or memory)
ngx_int_t check_response_rules(ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    void *unused, ngx_uint_t kind);
ngx_int_t check_perma_pattern_list(ngx_http_request_t *r, ngx_array_t *list,
    int64_t rule_id);
ngx_int_t check_perma_pattern_x_list(ngx_http_request_t *r, ngx_array_t *list,
    int64_t rule_id);
ngx_int_t check_perma_pattern_field(ngx_http_request_t *r, ngx_array_t *ops,
    size_t name_len, u_char *name, ngx_uint_t absent);
ngx_int_t check_perma_pattern_x_field(ngx_http_request_t *r, ngx_array_t *ops,
    ngx_uint_t absent, ngx_regex_compile_t *name_rx);

// ---- bot check, captcha and unban ----------------------------------------------

typedef struct {
    ngx_str_t           ua_pattern;    // searched in the User-Agent
    ngx_array_t        *domains;       // of ngx_str_t
} kwaf_bot_entry_t;

#define KWAF_BOTGATE_VALID_S    86400
#define KWAF_BOTGATE_WINDOW_S   100
#define KWAF_BOTGATE_ID_LEN     32
#define KWAF_BOTGATE_TRIES      20
#define KWAF_BOTGATE_REPEAT_MS  500
#define KWAF_UNBAN_BODY_MAX     10240

extern ngx_str_t botgate_type;
extern ngx_str_t captcha_type;
extern ngx_str_t botgate_content_type;
extern ngx_str_t botgate_req_id_placeholder;
extern ngx_str_t botgate_method_placeholder;
extern ngx_str_t captcha_slash_url;
extern ngx_str_t location_str;
extern ngx_str_t unban_success_body;
extern ngx_str_t unban_error_body;

ngx_int_t check_botgate_pass_url(size_t len, u_char *uri);
ngx_int_t check_ip_botgate(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r, ngx_uint_t captcha);
void add_botgate_ip(kwaf_main_conf_t *mcf, ngx_http_request_t *r);
ngx_int_t set_ip_botgate_captcha(kwaf_main_conf_t *mcf, size_t len, u_char *text);
void check_botgate_ip(kwaf_main_conf_t *mcf, ngx_http_request_t *r, uint64_t *out);
ngx_int_t kwaf_calculate_botgate_id(kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    ngx_str_t *out, ngx_uint_t window);
void kwaf_prepare_botgate_output(ngx_buf_t *b, kwaf_main_conf_t *mcf,
    ngx_http_request_t *r);
ngx_int_t kwaf_captcha_redirect(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
ngx_int_t header_unban_handler(ngx_str_t *body, kwaf_main_conf_t *mcf,
    ngx_http_request_t *r);
// a reverse-lookup name of a crawler belongs to the domain: equal, or
// ending in "." followed by the domain (ASCII case ignored)
ngx_int_t kwaf_crawler_domain_match(ngx_str_t *name, ngx_str_t *domain);
// the 32-character id of window w (0 now, 1 the one before, 2 the next) for
// an address text at time t, into out[32]
void kwaf_botgate_id_text(ngx_str_t *addr, time_t t, ngx_uint_t window, u_char *out);

// ---- messages of the machine-learning core (queue "zek") -----------------------

ngx_int_t waf_log_append_from_zek(ngx_str_t *message, kwaf_main_conf_t *mcf);
ngx_int_t ngx_zek_parse_resp_u(kwaf_main_conf_t *mcf, ngx_str_t *address,
    ngx_str_t *ban_type, ngx_str_t *host);
u_char *get_one_ch(ngx_str_t *text, ngx_int_t index, ngx_str_t *out, int delimiter);
void get_var_by_name(ngx_str_t *text, const char *name, ngx_str_t *out);
// up to max messages of queue "zek" through waf_log_append_from_zek; the
// number read, -1 without a broker
ngx_int_t kwaf_zek_read(kwaf_main_conf_t *mcf, ngx_uint_t max);

}

#endif
