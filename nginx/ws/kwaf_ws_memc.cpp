// The worker's fragment store: the non-final frames of a client message wait
// in memcached until the final frame arrives. libmemcached is synchronous, so
// every call is kept short (loopback server, millisecond limits) and a
// server that failed is not asked again for a while.
#include "kwaf_ws_ctx.h"
#include "kwaf_engine.h"

#include <libmemcached/memcached.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr const char *default_host = "localhost";
constexpr in_port_t default_port = 11211;

void log_startup(ngx_cycle_t *cycle, const char *fmt, memcached_return_t rc, memcached_st *m)
{
    if (cycle->log->log_level >= NGX_LOG_ERR) {
        ngx_log_error(NGX_LOG_ERR, cycle->log, 0, fmt, memcached_strerror(m, rc));
    }
}

// "%V_%d" of the message's request id and the item number
size_t item_key(char *key, size_t size, const ngx_str_t &id, uint64_t n)
{
    int len = std::snprintf(key, size, "%.*s_%llu", (int) std::min<size_t>(id.len, 100),
                            id.data ? (const char *) id.data : "", (unsigned long long) n);
    return len < 0 ? 0 : std::min<size_t>((size_t) len, size - 1);
}

memcached_st *store_of(ngx_http_request_t *r)
{
    auto *wmcf = static_cast<ngx_http_wsgate_main_conf_t *>(
        ngx_http_get_module_main_conf(r, ngx_http_wsgate_module));
    return wmcf ? wmcf->memc : nullptr;
}

}  // namespace

extern "C" {

ngx_int_t kwaf_memc_connect(ngx_http_wsgate_main_conf_t *conf)
{
    if (conf == nullptr) {
        return NGX_OK;
    }
    ngx_cycle_t *cycle = (ngx_cycle_t *) ngx_cycle;

    conf->memc = memcached_create(nullptr);
    if (conf->memc == nullptr) {
        log_startup(cycle, "Kestrova WAF: cannot connect to Memcached: %s",
                    MEMCACHED_MEMORY_ALLOCATION_FAILURE, nullptr);
        return NGX_ERROR;
    }

    char host[256];
    const ngx_str_t &h = conf->memc_host;
    if (h.len && h.len < sizeof(host)) {
        ngx_memcpy(host, h.data, h.len);
        host[h.len] = '\0';
    } else {
        ngx_cpystrn((u_char *) host, (u_char *) default_host, sizeof(host));
    }
    in_port_t port = conf->memc_port ? (in_port_t) conf->memc_port : default_port;

    memcached_return_t rc = MEMCACHED_SUCCESS;
    memcached_server_st *servers = memcached_server_list_append(nullptr, host, port, &rc);
    if (servers != nullptr && rc == MEMCACHED_SUCCESS) {
        rc = memcached_server_push(conf->memc, servers);
    } else if (rc == MEMCACHED_SUCCESS) {
        rc = MEMCACHED_MEMORY_ALLOCATION_FAILURE;
    }
    if (servers) {
        memcached_server_list_free(servers);
    }
    if (rc != MEMCACHED_SUCCESS) {
        log_startup(cycle, "Kestrova WAF: cannot connect to Memcached: %s", rc, conf->memc);
        return NGX_ERROR;
    }

    rc = memcached_behavior_set(conf->memc, MEMCACHED_BEHAVIOR_BINARY_PROTOCOL, 1);
    if (rc != MEMCACHED_SUCCESS) {
        log_startup(cycle, "Kestrova WAF: cannot switch to Memcached binary protocol: %s", rc,
                    conf->memc);
        return NGX_ERROR;
    }

    // the calls run on the event loop: a silent or missing server costs at
    // most these limits, and after a failure the server is skipped for a while
    memcached_behavior_set(conf->memc, MEMCACHED_BEHAVIOR_CONNECT_TIMEOUT,
                           KWAF_WS_MEMC_CONNECT_MS);
    memcached_behavior_set(conf->memc, MEMCACHED_BEHAVIOR_POLL_TIMEOUT, KWAF_WS_MEMC_POLL_MS);
    memcached_behavior_set(conf->memc, MEMCACHED_BEHAVIOR_SND_TIMEOUT,
                           KWAF_WS_MEMC_POLL_MS * 1000);
    memcached_behavior_set(conf->memc, MEMCACHED_BEHAVIOR_RCV_TIMEOUT,
                           KWAF_WS_MEMC_POLL_MS * 1000);
    memcached_behavior_set(conf->memc, MEMCACHED_BEHAVIOR_RETRY_TIMEOUT, KWAF_WS_MEMC_RETRY_S);
    memcached_behavior_set(conf->memc, MEMCACHED_BEHAVIOR_SERVER_FAILURE_LIMIT, 1);
    memcached_behavior_set(conf->memc, MEMCACHED_BEHAVIOR_TCP_NODELAY, 1);
    return NGX_OK;
}

void kwaf_memc_close(ngx_http_wsgate_main_conf_t *conf)
{
    if (conf && conf->memc) {
        memcached_free(conf->memc);
        conf->memc = nullptr;
    }
}

}

namespace {

// Whether a failed call means the server could not be reached (then, and
// only then, a message goes on uninspected) rather than that it refused or
// lost what it was given.
bool unreachable(memcached_return_t rc)
{
    switch (rc) {
    case MEMCACHED_HOST_LOOKUP_FAILURE:
    case MEMCACHED_CONNECTION_FAILURE:
    case MEMCACHED_CONNECTION_BIND_FAILURE:
    case MEMCACHED_WRITE_FAILURE:
    case MEMCACHED_READ_FAILURE:
    case MEMCACHED_UNKNOWN_READ_FAILURE:
    case MEMCACHED_ERROR:  // also: the socket could not be made
    case MEMCACHED_ERRNO:
    case MEMCACHED_NO_SERVERS:
    case MEMCACHED_TIMEOUT:
    case MEMCACHED_SERVER_MARKED_DEAD:
    case MEMCACHED_SERVER_TEMPORARILY_DISABLED:
    case MEMCACHED_IN_PROGRESS:
    case MEMCACHED_FAIL_UNIX_SOCKET:
        return true;
    default:
        return false;
    }
}

// Stores text as items numbered from the next one on, each at most
// KWAF_WS_ITEM_MAX bytes. false after a failure (logged).
bool put_items(ngx_http_request_t *r, kwaf_ws_ctx_t *wctx, const u_char *data, size_t len)
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    memcached_st *mc = store_of(r);
    const ngx_str_t &id = wctx->ctx->request_id;
    time_t expire = ngx_time() + KWAF_WS_ITEM_TTL;
    char key[128];

    do {
        size_t n = std::min<size_t>(len, KWAF_WS_ITEM_MAX);
        memcached_return_t rc = MEMCACHED_NO_SERVERS;
        if (mc) {
            size_t kl = item_key(key, sizeof(key), id, wctx->items + 1);
            rc = memcached_set(mc, key, kl, (const char *) data, n, expire, 0);
        }
        if (rc != MEMCACHED_SUCCESS) {
            kwaf_log_error("error", "misc", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: cannot store the frame in Memcached for request %V: %s",
                           &id, memcached_strerror(mc, rc));
            if (unreachable(rc)) {
                wctx->store_unreachable = 1;
            } else {
                wctx->store_refused = 1;
            }
            return false;
        }
        wctx->items++;
        data += n;
        len -= n;
    } while (len > 0);
    return true;
}

}  // namespace

extern "C" {

// Fragments gather in the connection's own buffer and reach memcached as one
// whole item when it is full, so a client cannot make the worker wait for the
// store once per frame; a fragment longer than an item is stored on its own
// (in items of KWAF_WS_ITEM_MAX bytes) after what gathered before it.
// A connection thus holds at most one item's worth in the worker, and what
// it keeps in the store is bounded by the inspected size of a message.
ngx_int_t kwaf_ws_store_fragment(ngx_http_request_t *r, kwaf_ws_ctx_t *wctx,
    const u_char *data, size_t len)
{
    if (wctx->store_unreachable || wctx->store_refused) {
        return NGX_ERROR;  // the message is incomplete in the store already
    }
    if (len == 0) {
        return NGX_OK;
    }
    if (wctx->gather_len && wctx->gather_len + len > KWAF_WS_ITEM_MAX) {
        if (!put_items(r, wctx, wctx->gather, wctx->gather_len)) {
            return NGX_ERROR;
        }
        wctx->gather_len = 0;
    }
    if (len > KWAF_WS_ITEM_MAX) {
        return put_items(r, wctx, data, len) ? NGX_OK : NGX_ERROR;
    }

    if (wctx->gather_len + len > wctx->gather_cap) {
        size_t cap = std::max<size_t>(wctx->gather_cap * 2, 4096);
        while (cap < wctx->gather_len + len) {
            cap *= 2;
        }
        cap = std::min<size_t>(cap, KWAF_WS_ITEM_MAX);
        auto *g = static_cast<u_char *>(ngx_alloc(cap, r->connection->log));
        if (g == nullptr) {
            kwaf_log_error("error", "os", kwaf_get_mcf(r), 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: an error occurred while memory allocation (%uz) "
                           "at \"%s\"", cap, "wsnp2");
            wctx->store_refused = 1;
            return NGX_ERROR;
        }
        if (wctx->gather_len) {
            ngx_memcpy(g, wctx->gather, wctx->gather_len);
        }
        ngx_free(wctx->gather);
        wctx->gather = g;
        wctx->gather_cap = cap;
    }
    ngx_memcpy(wctx->gather + wctx->gather_len, data, len);
    wctx->gather_len += len;
    return NGX_OK;
}

void kwaf_ws_fragments_done(kwaf_ws_ctx_t *wctx)
{
    ngx_free(wctx->gather);
    wctx->gather = nullptr;
    wctx->gather_len = wctx->gather_cap = 0;
    wctx->items = 0;
    wctx->store_unreachable = 0;
    wctx->store_refused = 0;
}

// Items 1 .. items, then the gathered bytes, then the final text. An item the
// server no longer has was taken away from under the message (evicted by
// others' items, say): the message is incomplete and must not pass as if it
// had been read. Only a server that cannot be reached -- or could not be
// when an item was stored -- lets it go on uninspected.
ngx_int_t kwaf_ws_join_fragments(ngx_http_request_t *r, kwaf_ws_ctx_t *wctx,
    ngx_str_t *last, ngx_str_t *out, ngx_pool_t *pool)
{
    kwaf_main_conf_t *mcf = kwaf_get_mcf(r);
    memcached_st *mc = store_of(r);
    const ngx_str_t &id = wctx->ctx->request_id;
    size_t cap = wctx->message_len;

    // a part that could not be stored (logged then) leaves the text incomplete
    if (wctx->store_unreachable) {
        return KWAF_WS_JOIN_UNREACHABLE;
    }
    if (wctx->store_refused) {
        return KWAF_WS_JOIN_MISSING;
    }

    auto *buf = static_cast<u_char *>(ngx_palloc(pool, cap + 1));
    if (buf == nullptr) {
        kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                       "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                       cap + 1, "wsnp2");
        return KWAF_WS_JOIN_NOMEM;
    }

    size_t len = 0;
    char key[128];
    for (uint64_t n = 1; n <= wctx->items; n++) {
        size_t kl = item_key(key, sizeof(key), id, n);
        size_t vlen = 0;
        uint32_t flags = 0;
        memcached_return_t rc = MEMCACHED_NO_SERVERS;
        char *v = mc ? memcached_get(mc, key, kl, &vlen, &flags, &rc) : nullptr;
        if (rc != MEMCACHED_SUCCESS) {
            free(v);
            kwaf_log_error("error", "misc", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: cannot retrive the frame from Memcached for request "
                           "%V: %s", &id, memcached_strerror(mc, rc));
            return unreachable(rc) ? KWAF_WS_JOIN_UNREACHABLE : KWAF_WS_JOIN_MISSING;
        }
        if (v) {
            // never more than the bytes this message kept
            size_t take = std::min(vlen, cap - len);
            ngx_memcpy(buf + len, v, take);
            len += take;
            free(v);
        }
        rc = memcached_delete(mc, key, kl, 0);
        if (rc != MEMCACHED_SUCCESS) {
            // the text is at hand: the item merely lives on until it expires
            kwaf_log_error("error", "misc", mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                           "Kestrova WAF: cannot delete the frame from Memcached for request "
                           "%V: %s", &id, memcached_strerror(mc, rc));
        }
    }

    for (const ngx_str_t &part : { ngx_str_t{ wctx->gather_len, wctx->gather }, *last }) {
        size_t take = std::min(part.len, cap - len);
        if (take) {
            ngx_memcpy(buf + len, part.data, take);
            len += take;
        }
    }
    buf[len] = '\0';
    out->data = buf;
    out->len = len;
    return KWAF_WS_JOIN_OK;
}

}
