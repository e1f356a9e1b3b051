// WebSocket gate: `kwaf_ws_proxy_pass` proxies like `proxy_pass` (the stock
// proxy module configures and runs the location) and puts the inspection
// hooks into the upstream cycle where this system differs from stock:
//   - the inspection context is created right before the first connect
//     (a wrapper around the upstream's peer functions),
//   - every upstream response header line goes to kwaf_process_header
//     (a header filter, which runs before the upgrade is acted on),
//   - every read of an upgraded WebSocket connection goes through the relay
//     hooks (wrappers around both connections' recv).
extern "C" {
#include <ngx_config.h>
#include <ngx_core.h>
#include <ngx_http.h>
}

#include <string_view>

#include "kwaf_ws_ctx.h"
#include "kwaf_engine.h"
#include "kwaf_event.h"

extern "C" {
extern ngx_module_t ngx_http_proxy_module;  // stock, exported by the nginx binary
}

struct ngx_http_wsgate_loc_conf_t {
    ngx_flag_t                     enabled;
    ngx_http_upstream_srv_conf_t  *upstream;
};

// one per upstream registered by the directive: the peer init we stand in front of
struct ngx_http_wsgate_peer_init_t {
    ngx_http_upstream_srv_conf_t       *uscf;
    ngx_http_upstream_init_peer_pt      init;
};

// per request: the peer functions of the balancer we stand in front of
struct ngx_http_wsgate_peer_t {
    ngx_http_request_t                 *r;
    void                               *data;
    ngx_event_get_peer_pt               get;
    ngx_event_free_peer_pt              free;
    ngx_event_notify_peer_pt            notify;
#if (NGX_SSL || NGX_COMPAT)
    ngx_event_set_peer_session_pt       set_session;
    ngx_event_save_peer_session_pt      save_session;
#endif
    unsigned                            created:1;
};

static ngx_http_handler_pt              stock_proxy_handler;
static ngx_http_output_header_filter_pt next_header_filter;

extern "C" {
char *ngx_http_wsgate_proxy_pass(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
void *ngx_http_wsgate_create_main_conf(ngx_conf_t *cf);
void *ngx_http_wsgate_create_loc_conf(ngx_conf_t *cf);
char *ngx_http_wsgate_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child);
ngx_int_t ngx_http_wsgate_init_process(ngx_cycle_t *cycle);
void ngx_http_wsgate_exit_process(ngx_cycle_t *cycle);
}
static ngx_int_t ngx_http_wsgate_postconfiguration(ngx_conf_t *cf);
static char *ngx_http_wsgate_memcached(ngx_conf_t *cf, ngx_command_t *cmd, void *conf);
static ngx_int_t ngx_http_wsgate_init_peer(ngx_http_request_t *r, ngx_http_upstream_srv_conf_t *us);

static ngx_command_t ngx_http_wsgate_commands[] = {
    { ngx_string("kwaf_ws_proxy_pass"),
      NGX_HTTP_LOC_CONF | NGX_HTTP_LIF_CONF | NGX_HTTP_LMT_CONF | NGX_CONF_TAKE1,
      ngx_http_wsgate_proxy_pass,
      NGX_HTTP_LOC_CONF_OFFSET,
      0,
      nullptr },
    { ngx_string("kwaf_ws_memcached"),
      NGX_HTTP_MAIN_CONF | NGX_CONF_TAKE1,
      ngx_http_wsgate_memcached,
      NGX_HTTP_MAIN_CONF_OFFSET,
      0,
      nullptr },
    ngx_null_command
};

static ngx_http_module_t ngx_http_wsgate_module_ctx = {
    nullptr,                              // preconfiguration
    ngx_http_wsgate_postconfiguration,    // postconfiguration
    ngx_http_wsgate_create_main_conf,
    nullptr,                              // init main conf
    nullptr,                              // create server conf
    nullptr,                              // merge server conf
    ngx_http_wsgate_create_loc_conf,
    ngx_http_wsgate_merge_loc_conf
};

static ngx_command_t *stock_proxy_pass_command()
{
    constexpr std::string_view name = "proxy_pass";
    for (ngx_command_t *cmd = ngx_http_proxy_module.commands; cmd->name.len; cmd++) {
        if (std::string_view((const char *) cmd->name.data, cmd->name.len) == name) {
            return cmd;
        }
    }
    return nullptr;
}

// The stock proxy location configuration starts with its upstream settings.
static ngx_http_upstream_conf_t *proxy_upstream_conf(void *plcf)
{
    return static_cast<ngx_http_upstream_conf_t *>(plcf);
}

extern "C" char *ngx_http_wsgate_proxy_pass(ngx_conf_t *cf, ngx_command_t *cmd, void *conf)
{
    auto *wlcf = static_cast<ngx_http_wsgate_loc_conf_t *>(conf);

    if (wlcf->enabled == 1) {
        return (char *) "is duplicate";
    }

    ngx_command_t *stock = stock_proxy_pass_command();
    if (stock == nullptr) {
        ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "the stock \"proxy_pass\" directive is missing");
        return (char *) NGX_CONF_ERROR;
    }

    // The stock directive checks duplicates, the URL prefix and the URI part,
    // and fills the stock location configuration; its messages name the
    // directive in cf->args, i.e. ours.
    void *plcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_proxy_module);
    char *rv = stock->set(cf, stock, plcf);
    if (rv != NGX_CONF_OK) {
        return rv;
    }

    auto *clcf = static_cast<ngx_http_core_loc_conf_t *>(
        ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module));

    stock_proxy_handler = clcf->handler;
    clcf->handler = ngx_http_wsgate_proxy_handler;

    wlcf->enabled = 1;
    wlcf->upstream = proxy_upstream_conf(plcf)->upstream;

    if (wlcf->upstream == nullptr) {
        return NGX_CONF_OK;  // URL with variables: resolved per request
    }

    auto *wmcf = static_cast<ngx_http_wsgate_main_conf_t *>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_wsgate_module));
    auto *inits = static_cast<ngx_http_wsgate_peer_init_t *>(wmcf->upstreams.elts);
    for (ngx_uint_t i = 0; i < wmcf->upstreams.nelts; i++) {
        if (inits[i].uscf == wlcf->upstream) {
            return NGX_CONF_OK;
        }
    }

    auto *pi = static_cast<ngx_http_wsgate_peer_init_t *>(ngx_array_push(&wmcf->upstreams));
    if (pi == nullptr) {
        return (char *) NGX_CONF_ERROR;
    }
    pi->uscf = wlcf->upstream;
    pi->init = nullptr;

    return NGX_CONF_OK;
}

extern "C" void *ngx_http_wsgate_create_main_conf(ngx_conf_t *cf)
{
    auto *wmcf = static_cast<ngx_http_wsgate_main_conf_t *>(
        ngx_pcalloc(cf->pool, sizeof(ngx_http_wsgate_main_conf_t)));
    if (wmcf == nullptr) {
        return nullptr;
    }

    if (ngx_array_init(&wmcf->upstreams, cf->pool, 4, sizeof(ngx_http_wsgate_peer_init_t))
        != NGX_OK)
    {
        return nullptr;
    }

    return wmcf;
}

extern "C" void *ngx_http_wsgate_create_loc_conf(ngx_conf_t *cf)
{
    auto *wlcf = static_cast<ngx_http_wsgate_loc_conf_t *>(
        ngx_pcalloc(cf->pool, sizeof(ngx_http_wsgate_loc_conf_t)));
    if (wlcf == nullptr) {
        return nullptr;
    }

    wlcf->enabled = NGX_CONF_UNSET;
    return wlcf;
}

// Runs after the stock proxy merge of the same location. A limit_except block
// inside a gate location has just been given the stock proxy handler by that
// merge; it gets ours so the methods it covers are inspected too.
extern "C" char *ngx_http_wsgate_merge_loc_conf(ngx_conf_t *cf, void *parent, void *child)
{
    auto *prev = static_cast<ngx_http_wsgate_loc_conf_t *>(parent);
    auto *conf = static_cast<ngx_http_wsgate_loc_conf_t *>(child);

    auto *clcf = static_cast<ngx_http_core_loc_conf_t *>(
        ngx_http_conf_get_module_loc_conf(cf, ngx_http_core_module));

    if (!clcf->noname || conf->enabled != NGX_CONF_UNSET) {
        return NGX_CONF_OK;
    }

    // an "if" or limit_except block without its own pass directive
    conf->enabled = prev->enabled;
    conf->upstream = prev->upstream;

    if (conf->enabled != 1 || !clcf->lmt_excpt || stock_proxy_handler == nullptr
        || clcf->handler != stock_proxy_handler)
    {
        return NGX_CONF_OK;
    }

    // the same upstream the stock merge inherited from the gate location
    void *plcf = ngx_http_conf_get_module_loc_conf(cf, ngx_http_proxy_module);
    if (proxy_upstream_conf(plcf)->upstream == conf->upstream) {
        clcf->handler = ngx_http_wsgate_proxy_handler;
    }

    return NGX_CONF_OK;
}

// ---------------------------------------------------------------- peers --

static ngx_int_t ngx_http_wsgate_get_peer(ngx_peer_connection_t *pc, void *data)
{
    auto *wp = static_cast<ngx_http_wsgate_peer_t *>(data);

    // once per request, right before the first connect; a retry with the
    // next peer keeps the context
    if (!wp->created) {
        wp->created = 1;
        kwaf_create_ws_rctx(wp->r);
    }

    return wp->get(pc, wp->data);
}

static void ngx_http_wsgate_free_peer(ngx_peer_connection_t *pc, void *data, ngx_uint_t state)
{
    auto *wp = static_cast<ngx_http_wsgate_peer_t *>(data);
    wp->free(pc, wp->data, state);
}

static void ngx_http_wsgate_notify_peer(ngx_peer_connection_t *pc, void *data, ngx_uint_t type)
{
    auto *wp = static_cast<ngx_http_wsgate_peer_t *>(data);
    wp->notify(pc, wp->data, type);
}

#if (NGX_SSL || NGX_COMPAT)
static ngx_int_t ngx_http_wsgate_set_session(ngx_peer_connection_t *pc, void *data)
{
    auto *wp = static_cast<ngx_http_wsgate_peer_t *>(data);
    return wp->set_session(pc, wp->data);
}

static void ngx_http_wsgate_save_session(ngx_peer_connection_t *pc, void *data)
{
    auto *wp = static_cast<ngx_http_wsgate_peer_t *>(data);
    wp->save_session(pc, wp->data);
}
#endif

static ngx_int_t ngx_http_wsgate_init_peer(ngx_http_request_t *r, ngx_http_upstream_srv_conf_t *us)
{
    auto *wmcf = static_cast<ngx_http_wsgate_main_conf_t *>(
        ngx_http_get_module_main_conf(r, ngx_http_wsgate_module));

    ngx_http_upstream_init_peer_pt init = nullptr;
    auto *inits = static_cast<ngx_http_wsgate_peer_init_t *>(wmcf->upstreams.elts);
    for (ngx_uint_t i = 0; i < wmcf->upstreams.nelts; i++) {
        if (inits[i].uscf == us) {
            init = inits[i].init;
            break;
        }
    }

    if (init == nullptr) {
        return NGX_ERROR;
    }

    if (init(r, us) != NGX_OK) {
        return NGX_ERROR;
    }

    // the upstream may also serve stock proxy_pass locations
    if (r->content_handler != ngx_http_wsgate_proxy_handler) {
        return NGX_OK;
    }

    ngx_peer_connection_t *pc = &r->upstream->peer;
    auto *wp = static_cast<ngx_http_wsgate_peer_t *>(
        ngx_pcalloc(r->pool, sizeof(ngx_http_wsgate_peer_t)));
    if (wp == nullptr) {
        return NGX_ERROR;
    }

    wp->r = r;
    wp->data = pc->data;
    wp->get = pc->get;
    wp->free = pc->free;
    wp->notify = pc->notify;

    pc->data = wp;
    pc->get = ngx_http_wsgate_get_peer;
    pc->free = pc->free ? ngx_http_wsgate_free_peer : nullptr;
    pc->notify = pc->notify ? ngx_http_wsgate_notify_peer : nullptr;

#if (NGX_SSL || NGX_COMPAT)
    wp->set_session = pc->set_session;
    wp->save_session = pc->save_session;
    pc->set_session = pc->set_session ? ngx_http_wsgate_set_session : nullptr;
    pc->save_session = pc->save_session ? ngx_http_wsgate_save_session : nullptr;
#endif

    return NGX_OK;
}

// ------------------------------------------------------ header filter --

static ngx_int_t ngx_http_wsgate_header_filter(ngx_http_request_t *r)
{
    ngx_http_upstream_t *u = r->upstream;

    if (u == nullptr || r->content_handler != ngx_http_wsgate_proxy_handler
        || u->headers_in.status_n == 0
        || r->headers_out.status != u->headers_in.status_n)
    {
        return next_header_filter(r);
    }

    auto *wctx = static_cast<kwaf_ws_ctx_t *>(ngx_http_get_module_ctx(r, ngx_http_wsgate_module));
    if (wctx == nullptr) {
        return next_header_filter(r);
    }

    ngx_list_part_t *part = &u->headers_in.headers.part;
    auto *h = static_cast<ngx_table_elt_t *>(part->elts);

    for (ngx_uint_t i = 0; h != nullptr; i++) {
        if (i >= part->nelts) {
            if (part->next == nullptr) {
                break;
            }
            part = part->next;
            h = static_cast<ngx_table_elt_t *>(part->elts);
            i = 0;
            if (part->nelts == 0) {
                continue;
            }
        }
        kwaf_process_header(r, h[i]);
    }

    if (u->upgrade && r == r->main && wctx->upgrade) {
        if (ngx_http_wsgate_relay_install(r, wctx) != NGX_OK) {
            return NGX_ERROR;
        }
    }

    return next_header_filter(r);
}

static ngx_int_t ngx_http_wsgate_postconfiguration(ngx_conf_t *cf)
{
    next_header_filter = ngx_http_top_header_filter;
    ngx_http_top_header_filter = ngx_http_wsgate_header_filter;

    // the host has its rules complete by now: this module's engine compiles
    // its matchers for them
    auto *mcf = static_cast<kwaf_main_conf_t *>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_waf_module));
    if (mcf != nullptr && kwaf_engine_configure(cf->pool, mcf) != NGX_OK) {
        return NGX_ERROR;
    }

    // the upstream module has set every peer init by now
    auto *wmcf = static_cast<ngx_http_wsgate_main_conf_t *>(
        ngx_http_conf_get_module_main_conf(cf, ngx_http_wsgate_module));
    auto *inits = static_cast<ngx_http_wsgate_peer_init_t *>(wmcf->upstreams.elts);

    for (ngx_uint_t i = 0; i < wmcf->upstreams.nelts; i++) {
        ngx_http_upstream_srv_conf_t *us = inits[i].uscf;
        if (us->peer.init == nullptr || us->peer.init == ngx_http_wsgate_init_peer) {
            ngx_conf_log_error(NGX_LOG_EMERG, cf, 0, "upstream \"%V\" has no peer init", &us->host);
            return NGX_ERROR;
        }
        inits[i].init = us->peer.init;
        us->peer.init = ngx_http_wsgate_init_peer;
    }

    return NGX_OK;
}

// `kwaf_ws_memcached host:port` -- where the fragment store is (localhost:11211
// when not given)
static char *ngx_http_wsgate_memcached(ngx_conf_t *cf, ngx_command_t *, void *conf)
{
    auto *wmcf = static_cast<ngx_http_wsgate_main_conf_t *>(conf);
    ngx_str_t *value = static_cast<ngx_str_t *>(cf->args->elts);
    ngx_str_t v = value[1];

    u_char *colon = static_cast<u_char *>(ngx_strlchr(v.data, v.data + v.len, ':'));
    if (colon == nullptr || colon == v.data) {
        return (char *) "needs host:port";
    }
    ngx_int_t port = ngx_atoi(colon + 1, size_t(v.data + v.len - colon - 1));
    if (port <= 0 || port > 65535) {
        return (char *) "has an invalid port";
    }
    wmcf->memc_host.data = v.data;
    wmcf->memc_host.len = size_t(colon - v.data);
    wmcf->memc_port = ngx_uint_t(port);
    return NGX_CONF_OK;
}

extern "C" ngx_int_t ngx_http_wsgate_init_process(ngx_cycle_t *cycle)
{
    auto *wmcf = static_cast<ngx_http_wsgate_main_conf_t *>(
        ngx_http_cycle_get_module_main_conf(cycle, ngx_http_wsgate_module));
    // the worker goes on without its fragment store (logged)
    (void) kwaf_memc_connect(wmcf);
    return NGX_OK;
}

extern "C" void ngx_http_wsgate_exit_process(ngx_cycle_t *cycle)
{
    auto *wmcf = static_cast<ngx_http_wsgate_main_conf_t *>(
        ngx_http_cycle_get_module_main_conf(cycle, ngx_http_wsgate_module));
    kwaf_memc_close(wmcf);
    // this engine copy's publications and lost counts
    kwaf_rmq_close_all(kwaf_get_mcf(nullptr));
}

extern "C" {

// no place asked for among the modules: nginx puts this one behind those it
// has, the stock proxy module among them
char *ngx_module_order[] = { nullptr };

ngx_module_t ngx_http_wsgate_module = {
    NGX_MODULE_V1,
    &ngx_http_wsgate_module_ctx,
    ngx_http_wsgate_commands,
    NGX_HTTP_MODULE,
    nullptr,                          // init master
    nullptr,                          // init module
    ngx_http_wsgate_init_process,
    nullptr,                          // init thread
    nullptr,                          // exit thread
    ngx_http_wsgate_exit_process,
    nullptr,                          // exit master
    NGX_MODULE_V1_PADDING
};

ngx_int_t ngx_http_wsgate_proxy_handler(ngx_http_request_t *r)
{
    if (stock_proxy_handler == nullptr) {
        return NGX_HTTP_INTERNAL_SERVER_ERROR;
    }

    // the stock handler builds the upstream request from the location's
    // proxy settings, reads the body and starts the upstream cycle; the
    // gate's departures hang on the peer functions and the header filter
    return stock_proxy_handler(r);
}

void ngx_http_kwaf_upstream_init(ngx_http_request_t *r)
{
    ngx_http_upstream_init(r);
}

}
