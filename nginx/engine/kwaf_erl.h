// Extended rules (erl.cpp): the rule entries the host builds, their operand
// lists and named-header conditions, the operand language shared with the
// host's directive, and the condition tests.
#ifndef KWAF_ERL_H
#define KWAF_ERL_H

extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include <cstdint>

extern "C" {

typedef struct kwaf_main_conf_s    kwaf_main_conf_t;

typedef struct {
    int64_t               negate;
    int64_t               b64_failed;
    ngx_str_t             raw;
    ngx_str_t             value;
    int64_t               or_next;
    int64_t               and_next;
    ngx_regex_compile_t  *rx;
} kwaf_erl_operand_t;

// a condition: its source text and its operands (NULL or empty = unused)
typedef struct {
    ngx_str_t             text;
    ngx_array_t          *ops;
} kwaf_erl_cond_t;

// A named-header condition. `or` of the record is `or_flag` here (a C++
// keyword otherwise).
typedef struct kwaf_erl_header_s {
    ngx_str_t             name;
    ngx_str_t             ops_text;     // operands, each base64-encoded
    ngx_array_t          *ops;          // parsed operands (response rules)
    int64_t               absent;
    ngx_regex_compile_t  *name_rx;      // _x forms
    int64_t               or_flag;
    ngx_array_t          *nested;       // of kwaf_erl_header_t
} kwaf_erl_header_t;

// An extended whitelist entry (32 bytes): rule id (-1 every rule), its
// source text, zone words (ngx_str_t).
typedef struct {
    int64_t               id;
    ngx_str_t             text;
    ngx_array_t          *zones;
} kwaf_erl_wl_entry_t;

enum { KWAF_ERL_BLOCK = 0, KWAF_ERL_ALLOW = 1 };

// the seven length limits, in this order; negative = unset
enum {
    KWAF_ERL_MAX_URL, KWAF_ERL_MAX_ARGS, KWAF_ERL_MAX_BODY, KWAF_ERL_MAX_COOKIE,
    KWAF_ERL_MAX_UA, KWAF_ERL_MAX_REFERER, KWAF_ERL_MAX_HEADERS, KWAF_ERL_LIMITS
};

typedef struct {
    int64_t               id;
    uint8_t               pass;         // a byte in its own word
    int64_t               event;
    int64_t               lm;
    int64_t               kind;
    int64_t               counter_exempt;
    int64_t               no_cookie;
    int64_t               no_ua;
    int64_t               no_referer;
    int64_t               need_proxy;
    int64_t               need_tor;
    kwaf_erl_cond_t       ip, port, country, url, args, body, cookie, ua, referer,
                          headers, host, method,
                          url_x, args_x, body_x, cookie_x, ua_x, referer_x, headers_x, host_x;
    int64_t               limits[KWAF_ERL_LIMITS];
    kwaf_erl_cond_t       whitelist;    // of kwaf_erl_wl_entry_t
    kwaf_erl_cond_t       exclusions_a; // of kwaf_exclusion_t
    kwaf_erl_cond_t       exclusions_b;
} kwaf_perma_rule_t;

ngx_int_t check_perma_rules(ngx_http_request_t *r, kwaf_main_conf_t *mcf,
    ngx_uint_t pass, ngx_uint_t kind);
ngx_int_t perma_split_field(ngx_http_request_t *r, ngx_str_t *text, ngx_array_t **out,
    ngx_uint_t base64, ngx_uint_t regex);
void clear_operands_list(ngx_http_request_t *r, ngx_array_t **list);
void clear_other_list(ngx_http_request_t *r, ngx_array_t **list);
ngx_int_t check_perma_ip_field(ngx_http_request_t *r, ngx_array_t *list);
ngx_int_t check_perma_port_field(ngx_http_request_t *r, ngx_array_t *list);
ngx_int_t check_perma_domain_field(ngx_http_request_t *r, ngx_array_t *list,
    ngx_uint_t regex);
ngx_int_t check_perma_field(ngx_http_request_t *r, ngx_array_t *list, size_t len,
    u_char *text, ngx_uint_t regex);
ngx_int_t check_perma_other_list(ngx_http_request_t *r, ngx_array_t *list);
ngx_int_t check_perma_other_x_list(ngx_http_request_t *r, ngx_array_t *list);
ngx_int_t check_perma_other_field(ngx_http_request_t *r, ngx_array_t *ops,
    size_t name_len, u_char *name, ngx_uint_t absent);
ngx_int_t check_perma_other_x_field(ngx_http_request_t *r, ngx_array_t *ops,
    ngx_regex_compile_t *name_rx, ngx_uint_t absent);
ngx_int_t ipv6_compare(const u_char *addr, const u_char *value, const u_char *mask);

}

// The operand language: blanks before an operand are skipped; an operand
// runs to the next '|', '&' or blank; a leading '!' negates it; after it,
// blanks are skipped and a following '|' or '&' links it to the next one.
// Calls emit(data, len, negate, or_next, and_next) per operand; answers
// whether emit accepted every one.
namespace kwaf_erl {

inline bool is_blank(u_char c)
{
    return c == ' ' || c == '\t';
}

template <typename Emit>
bool split_operands(const u_char *p, size_t len, Emit emit)
{
    const u_char *end = p + len;
    for (;;) {
        while (p < end && is_blank(*p)) {
            p++;
        }
        if (p >= end) {
            return true;
        }
        bool negate = false;
        if (*p == '!') {
            negate = true;
            p++;
        }
        const u_char *s = p;
        while (p < end && *p != '|' && *p != '&' && !is_blank(*p)) {
            p++;
        }
        size_t n = (size_t) (p - s);
        while (p < end && is_blank(*p)) {
            p++;
        }
        bool or_next = p < end && *p == '|';
        bool and_next = p < end && *p == '&';
        if (or_next || and_next) {
            p++;
        }
        if (!emit(s, n, negate, or_next, and_next)) {
            return false;
        }
    }
}

}  // namespace kwaf_erl

#endif
