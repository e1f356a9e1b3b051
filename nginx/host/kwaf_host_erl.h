// Stand-in host: extended rules and the base64 skip settings (erl_conf.cpp).
//
//   kwaf_erl id=N [pass=0|1|2] [kind=block|allow] [lm] [event] [counter_exempt]
//            [no_cookie] [no_ua] [no_referer] [proxy] [tor]
//            [COND=OPERANDS ...] [max_LIMIT=N ...]
//            [header=[!]NAME[:B64OPERANDS] ...] [header_x=[!]PATTERN[:B64OPERANDS] ...]
//            [wl=ID:ZONE[,ZONE...] ...] [exclude=TEXT ...]
//   COND:  ip port country url args body cookie ua referer host method
//          url_x args_x body_x cookie_x ua_x referer_x host_x (regular expressions)
//   LIMIT: url args body cookie ua referer headers
//   header_or= / header_x_or= join that element with OR instead of AND.
//   kwaf_b64_skip_values VALUE ...;  kwaf_b64_skip_regex PATTERN;
//   kwaf_b64_off ZONE[|ZONE...] HOST/URI-PREFIX ...;   (URL ARGS HEADERS BODY)
#ifndef KWAF_HOST_ERL_H
#define KWAF_HOST_ERL_H

#include "kwaf_engine.h"

extern "C" {

char *kwaf_host_erl(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
char *kwaf_host_b64_skip_values(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
char *kwaf_host_b64_skip_regex(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
char *kwaf_host_b64_off(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);

}

#define KWAF_HOST_ERL_COMMANDS \
    {ngx_string("kwaf_erl"), NGX_HTTP_MAIN_CONF | NGX_CONF_1MORE, \
     kwaf_host_erl, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_b64_skip_values"), NGX_HTTP_MAIN_CONF | NGX_CONF_1MORE, \
     kwaf_host_b64_skip_values, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_b64_skip_regex"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, \
     kwaf_host_b64_skip_regex, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_b64_off"), NGX_HTTP_MAIN_CONF | NGX_CONF_2MORE, \
     kwaf_host_b64_off, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}

#endif
