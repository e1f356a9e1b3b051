// Per-request WebSocket inspection context and the hooks the gate's upstream
// cycle calls. The context lives in the request pool, in
// ngx_http_wsgate_module's slot of the request's module contexts.
#ifndef KWAF_WS_CTX_H
#define KWAF_WS_CTX_H

extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include <cstdint>

extern "C" {

typedef struct kwaf_main_conf_s    kwaf_main_conf_t;
typedef struct kwaf_request_ctx_s  kwaf_request_ctx_t;
typedef struct kwaf_ext_conn_s     kwaf_ext_conn_t;
struct libdeflate_decompressor;
struct memcached_st;

#define KWAF_WS_MAX_WAITING  100

// close frames still awaited while closing
#define KWAF_WS_PENDING_CLIENT    1
#define KWAF_WS_PENDING_UPSTREAM  2

// What the relay keeps between reads of an upgraded connection: the receive
// functions it stands in front of and the end a hook asked for.
typedef struct {
    ngx_recv_pt          client_recv;
    ngx_recv_pt          upstream_recv;
    ngx_event_t          finalize_ev;   // runs a finalize asked for inside a hook
    ngx_int_t            finalize_rc;
    unsigned             in_hook:1;     // a hook is running on this request
    unsigned             finalizing:1;  // a hook ended the request
    unsigned             installed:1;
} kwaf_ws_relay_t;

typedef struct {
    kwaf_request_ctx_t              *ctx;
    uint64_t                         partial;
    ngx_buf_t                        partial_buf;
    uint64_t                         compressed;
    uint64_t                         fragments;
    uint64_t                         fin;
    uint64_t                         message_len;
    uint64_t                         closing;
    uint8_t                          pending;
    kwaf_ext_conn_t                 *zeq_list[KWAF_WS_MAX_WAITING];
    uint8_t                          zeq_count;
    kwaf_ext_conn_t                 *clam_list[KWAF_WS_MAX_WAITING];
    uint8_t                          clam_count;
    kwaf_ext_conn_t                 *icap_list[KWAF_WS_MAX_WAITING];
    uint8_t                          icap_count;
    struct libdeflate_decompressor  *inflater;
    ngx_event_t                     *close_timer;
    ngx_buf_t                        delay_buf;
    uint64_t                         upgrade;
    uint64_t                         resp_fin;
    uint64_t                         resp_collecting;
    ngx_buf_t                        resp_buf;
    uint64_t                         resp_frame_size;
    uint64_t                         resp_frame_seen;
    uint8_t                          resp_frame_done;
    uint64_t                         resp_compressed;
    uint64_t                         resp_lm;
    struct libdeflate_decompressor  *resp_inflater;
    uint64_t                         bytes_c2u;
    uint64_t                         bytes_u2c;

    // relay state of the gate module (not part of the inspection's view)
    kwaf_main_conf_t                *mcf;
    kwaf_ws_relay_t                  relay;
} kwaf_ws_ctx_t;

typedef struct {
    struct memcached_st  *memc;
    ngx_array_t           upstreams;  // ngx_http_wsgate_peer_init_t
} ngx_http_wsgate_main_conf_t;

extern ngx_module_t ngx_http_wsgate_module;

// Hooks of the upgraded relay and the upstream cycle.
void kwaf_create_ws_rctx(ngx_http_request_t *r);
void kwaf_process_header(ngx_http_request_t *r, ngx_table_elt_t h);
ngx_int_t kwaf_check_flags(kwaf_request_ctx_t *ctx, ngx_http_request_t *r,
    kwaf_main_conf_t *mcf);
ngx_int_t kwaf_check_upgrade_request(ngx_http_request_t *r);
ngx_int_t kwaf_process_request(ngx_buf_t *b, ngx_http_request_t *r);
ngx_int_t kwaf_process_response(ngx_buf_t *b, kwaf_ws_ctx_t *wctx,
    ngx_http_request_t *r);
ngx_int_t kwaf_process_upstream(ngx_buf_t *b, kwaf_ws_ctx_t *wctx,
    ngx_http_request_t *r);

// The relay calls the three read hooks through this table (unit tests put
// their own hooks in it).
typedef struct {
    ngx_int_t (*process_request)(ngx_buf_t *b, ngx_http_request_t *r);
    ngx_int_t (*process_response)(ngx_buf_t *b, kwaf_ws_ctx_t *wctx, ngx_http_request_t *r);
    ngx_int_t (*process_upstream)(ngx_buf_t *b, kwaf_ws_ctx_t *wctx, ngx_http_request_t *r);
} kwaf_ws_relay_hooks_t;

extern kwaf_ws_relay_hooks_t kwaf_ws_relay_hooks;

// The host module's main configuration of r, NULL when the host module is
// not loaded or has none.
kwaf_main_conf_t *kwaf_ws_host_main_conf(ngx_http_request_t *r);

// Module entry points.
ngx_int_t ngx_http_wsgate_proxy_handler(ngx_http_request_t *r);
void ngx_http_kwaf_upstream_init(ngx_http_request_t *r);
void ngx_http_upstream_finalize_request(ngx_http_request_t *r,
    ngx_http_upstream_t *u, ngx_int_t rc);

// Relay receive wrappers (installed on both connections of an upgraded
// WebSocket request).
ssize_t ngx_http_wsgate_client_recv(ngx_connection_t *c, u_char *buf, size_t size);
ssize_t ngx_http_wsgate_upstream_recv(ngx_connection_t *c, u_char *buf, size_t size);
ngx_int_t ngx_http_wsgate_relay_install(ngx_http_request_t *r, kwaf_ws_ctx_t *wctx);

}

#endif
