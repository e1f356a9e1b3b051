// Internals of the stand-in host module shared by its source files.
#ifndef KWAF_HOST_H
#define KWAF_HOST_H

#include "kwaf_engine.h"

#include <cstddef>

// What the stand-in keeps beside the records it shares with the engine:
// its main configuration is this record, whose first member is the shared
// one, and each request context it creates sits at the head of a
// kwaf_host_ctx_t. The engine sees the shared records only.
struct kwaf_host_conf_t {
    kwaf_main_conf_t    mcf;
    ngx_flag_t          enable;                // the access handler inspects
    ngx_flag_t          events;                // publish events (kwaf_events)
    ngx_str_t           rmq_host;              // broker settings as configured
    ngx_uint_t          rmq_port;
    ngx_str_t           rmq_user;
    ngx_str_t           rmq_password;
    ngx_str_t           rmq_vhost;
    ngx_str_t           api_rules_file;        // kwaf_api_rules
    ngx_flag_t          grpc_test_block;       // tests: every gRPC call stands blocked
    ngx_msec_t          grpc_test_wait;        // tests: every gRPC call waits this long
};

// The request's tracked pool and its first chunk, and the request id's
// digits, live in the context: a request's own pool then holds little of
// ours (often no block more than without inspection).
constexpr size_t KWAF_HOST_CHUNK = 4096;

struct kwaf_host_ctx_t {
    kwaf_request_ctx_t  ctx;
    int64_t             body_state;            // 0 not asked, 1 reading, 2 read
    // not cleared with the rest: each is set up when taken
    kwaf_pool_t         pool;
    alignas(16) u_char  chunk[KWAF_HOST_CHUNK];
    u_char              request_id[32];
};

inline kwaf_host_conf_t *kwaf_host_conf(kwaf_main_conf_t *mcf)
{
    return reinterpret_cast<kwaf_host_conf_t *>(mcf);
}

inline kwaf_host_ctx_t *kwaf_host_ctx(kwaf_request_ctx_t *ctx)
{
    return reinterpret_cast<kwaf_host_ctx_t *>(ctx);
}

static_assert(offsetof(kwaf_host_conf_t, mcf) == 0 && offsetof(kwaf_host_ctx_t, ctx) == 0,
              "the shared records lead");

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
