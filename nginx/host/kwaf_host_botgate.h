// Bot-check, captcha and unban settings of the stand-in host, and the marks
// it sets on a request before the engine runs (kwaf_host_botgate.cpp).
#ifndef KWAF_HOST_BOTGATE_H
#define KWAF_HOST_BOTGATE_H

#include "kwaf_host.h"
#include "kwaf_host_rprl.h"

extern "C" {

char *kwaf_host_botgate_page(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
char *kwaf_host_botgate_id_regex(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
char *kwaf_host_botgate_countries(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
char *kwaf_host_unban_uri(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
char *kwaf_host_bot_ua(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
char *kwaf_host_zek_poll(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);

char *kwaf_host_botgate_addr(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
// the exchange with the bot-check server; NGX_DECLINED when none is configured
ngx_int_t kwaf_host_botgate_send(kwaf_main_conf_t *mcf, ngx_http_request_t *r,
    kwaf_request_ctx_t *ctx, ngx_str_t *ua, ngx_str_t *data, ngx_str_t *hdr);

// worker start: the timer that reads queue "zek" (kwaf_zek_poll)
ngx_int_t kwaf_host_zek_init_process(ngx_cycle_t *cycle);
char *kwaf_host_botgate_test_answer(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);

// the stand-in bot-check exchange's answer (test knob kwaf_test_botgate_answer)
void kwaf_host_botgate_answer(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    kwaf_host_exchange_t *x);

// after the configuration is read: the scheme variable
ngx_int_t kwaf_host_botgate_init(ngx_conf_t *cf, kwaf_main_conf_t *mcf);
// on a new request context: bot-check id and data headers, unban command
void kwaf_host_botgate_marks(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);

}

#define KWAF_HOST_STR(name, field) \
    {ngx_string(name), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, ngx_conf_set_str_slot, \
     NGX_HTTP_MAIN_CONF_OFFSET, offsetof(kwaf_main_conf_t, field), NULL}

#define KWAF_HOST_BOTGATE_COMMANDS \
    {ngx_string("kwaf_botgate_page"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, \
     kwaf_host_botgate_page, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_botgate_id_regex"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, \
     kwaf_host_botgate_id_regex, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_botgate_skip_countries"), NGX_HTTP_MAIN_CONF | NGX_CONF_1MORE, \
     kwaf_host_botgate_countries, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_botgate_addr"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, \
     kwaf_host_botgate_addr, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_zek_poll"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, \
     kwaf_host_zek_poll, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_bot_ua"), NGX_HTTP_MAIN_CONF | NGX_CONF_2MORE, \
     kwaf_host_bot_ua, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_unban_uri"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1, \
     kwaf_host_unban_uri, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    {ngx_string("kwaf_test_botgate_answer"), NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE12, \
     kwaf_host_botgate_test_answer, NGX_HTTP_MAIN_CONF_OFFSET, 0, NULL}, \
    KWAF_HOST_STR("kwaf_captcha_url", captcha_url), \
    KWAF_HOST_STR("kwaf_captcha_location", captcha_location), \
    KWAF_HOST_STR("kwaf_captcha_uuid", captcha_uuid), \
    KWAF_HOST_STR("kwaf_unban_token", unban_token), \
    KWAF_HOST_STR("kwaf_unban_token_sha1", unban_token_sha1), \
    KWAF_HOST_RPRL_COMMANDS

#endif
