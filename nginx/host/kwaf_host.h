// Internals of the stand-in host module shared by its source files.
#ifndef KWAF_HOST_H
#define KWAF_HOST_H

#include "kwaf_engine.h"

extern "C" {

// Engine entry points found by name at configuration time (see README.md).
typedef ngx_int_t (*kwaf_parse_pt)(kwaf_main_conf_t *mcf, kwaf_request_ctx_t *ctx,
    ngx_http_request_t *r);
typedef char *(*kwaf_conf_handler_pt)(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
typedef ngx_int_t (*kwaf_api_rules_pt)(ngx_conf_t *cf, kwaf_main_conf_t *mcf);

// Looks an engine symbol up among the modules loaded so far; NULL if none
// provides it.
void *kwaf_host_engine_symbol(const char *name);

// The ban store of the stand-in (shared memory): add is for tests and tools.
ngx_int_t kwaf_host_ban_ip(ngx_str_t *addr, kwaf_shm_var_t *shm);
ngx_int_t kwaf_host_is_banned(ngx_str_t *addr, kwaf_shm_var_t *shm);
ngx_int_t kwaf_host_shm_init(ngx_shm_zone_t *zone, void *data);

// Analyzer directives (kwaf_host_analyzers.cpp).
char *kwaf_host_set_openapi(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
char *kwaf_host_set_zeq_max_send_count(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);

// Number of nginx reloads asked for with ngx_plan_nginx_restart (tests).
extern ngx_uint_t kwaf_host_restarts_planned;

}

#endif
