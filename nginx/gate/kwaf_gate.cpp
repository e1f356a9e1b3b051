// The gates' shared pieces (kwaf_gate.h).
#include "kwaf_gate.h"

#include <algorithm>

namespace {

// Runs as a cleanup of the request pool: it takes the event off the posted queue and the timer
// tree, so an event of a request that is already freed never fires.
void request_event_cleanup(void *data)
{
    auto *ev = static_cast<ngx_event_t *>(data);
    if (ev->posted) {
        ngx_delete_posted_event(ev);
    }
    if (ev->timer_set) {
        ngx_del_timer(ev);
    }
}

}  // namespace

extern "C" {

ngx_int_t kwaf_gate_request_event(ngx_http_request_t *r, ngx_event_t *ev,
    ngx_event_handler_pt handler, void *data)
{
    // The cleanup is registered before any field of `ev` is set, so on NGX_ERROR the event is left
    // as the caller gave it.
    ngx_pool_cleanup_t *cln = ngx_pool_cleanup_add(r->pool, 0);
    if (cln == nullptr) {
        return NGX_ERROR;
    }
    cln->handler = request_event_cleanup;
    cln->data = ev;
    ev->handler = handler;
    ev->data = data;
    ev->log = r->connection->log;
    return NGX_OK;
}

bool kwaf_gate_end_upstream(ngx_http_request_t *r, ngx_http_upstream_t *u)
{
    if (u == nullptr || u->cleanup == nullptr || *u->cleanup == nullptr) {
        return false;
    }
    // This adds the reference that the upstream cleanup drops, so the request outlives that
    // cleanup and the caller's own finalize is the step that ends it.
    r->main->count++;
    (*u->cleanup)(r);
    return true;
}

void kwaf_gate_alloc_failed(kwaf_main_conf_t *mcf, ngx_log_t *log, size_t size,
    const char *tag)
{
    kwaf_log_error("error", "os", mcf, 0, NGX_LOG_ERR, log, 0,
                   "Kestrova WAF: an error occurred while memory allocation (%uz) at \"%s\"",
                   size, tag);
}

void kwaf_gate_close_socket(kwaf_ext_conn_t *rec)
{
    ngx_connection_t *c = rec->conn;
    // `sock_closed` stops a second close by this code, and an fd of -1 means nginx closed the
    // connection already. Its timers are removed before the close.
    if (rec->sock_closed == 0 && c && c->fd != (ngx_socket_t) -1) {
        if (c->read && c->read->timer_set) {
            ngx_del_timer(c->read);
        }
        if (c->write && c->write->timer_set) {
            ngx_del_timer(c->write);
        }
        ngx_close_connection(c);
        rec->sock_closed = 1;
    }
    // Cleared on every path, so the record never keeps a connection that has been closed.
    rec->conn = nullptr;
}

bool kwaf_gate_arm_retry(kwaf_ext_conn_t *rec, kwaf_main_conf_t *mcf,
    ngx_event_handler_pt handler, ngx_msec_t ms, const char *tag)
{
    ngx_http_request_t *r = rec->r;
    // The event is made once per record and reused on each later arm; only the handler is
    // replaced, and adding a timer that is already set moves it to the new deadline.
    if (rec->timer_ev == nullptr) {
        auto *ev = static_cast<ngx_event_t *>(ngx_pcalloc(r->pool, sizeof(ngx_event_t)));
        if (ev == nullptr) {
            kwaf_gate_alloc_failed(mcf, r->connection->log, sizeof(ngx_event_t), tag);
            return false;
        }
        ev->data = rec;
        ev->log = r->connection->log;
        ev->cancelable = 1;
        rec->timer_ev = ev;
    }
    rec->timer_ev->handler = handler;
    ngx_add_timer(rec->timer_ev, ms);
    return true;
}

bool kwaf_gate_timeout(kwaf_main_conf_t *mcf, ngx_http_request_t *r, kwaf_request_ctx_t *ctx,
    const char *name, const char *category, const char *tag)
{
    u_char err = 0;
    auto *p = static_cast<u_char *>(kwaf_pcalloc(KWAF_REASON_MAX, &err, &ctx->pool));
    if (p == nullptr) {
        kwaf_gate_alloc_failed(mcf, r->connection->log, KWAF_REASON_MAX, tag);
        return false;
    }
    kwaf_log_error("info", category, mcf, 0, NGX_LOG_ERR, r->connection->log, 0,
                   "Kestrova WAF: the request %V has been blocked%s because timeout occurred "
                   "while waiting response from %s", &ctx->request_id, ctx->lm ? " (LM)" : "",
                   name);
    // The size of KWAF_REASON_MAX - 1 keeps the last byte of the zeroed block as the terminating
    // NUL.
    u_char *end = ngx_snprintf(p, KWAF_REASON_MAX - 1, "%s connection timeout", name);
    ctx->reason.data = p;
    ctx->reason.len = size_t(end - p);
    return true;
}

ngx_int_t kwaf_gate_text_put(kwaf_gate_text_t *t, const u_char *p, size_t n)
{
    // Clamps `n` to the room left under the limit. For example, limit 100, len 90 and n 30 give n
    // 10. A text already at its limit drops the bytes and still returns NGX_OK.
    n = std::min(n, t->limit > t->len ? t->limit - t->len : 0);
    if (n == 0) {
        return NGX_OK;
    }
    if (t->len + n > t->cap) {
        if (t->pool == nullptr) {
            // With no pool the text never grows; the bytes past the capacity it was given are
            // dropped.
            n = t->cap - t->len;
        } else {
            // Starts from the current capacity (at least 64) and doubles until the text fits, then
            // caps at the limit. For example, cap 0 and len + n = 100 go 64, then 128. One byte
            // more is allocated for the NUL.
            size_t cap = std::max<size_t>(t->cap ? t->cap : 64, 64);
            while (cap < t->len + n) {
                cap *= 2;
            }
            cap = std::min(cap, t->limit);
            auto *d = static_cast<u_char *>(ngx_palloc(t->pool, cap + 1));
            if (d == nullptr) {
                return NGX_ERROR;
            }
            if (t->len) {
                ngx_memcpy(d, t->data, t->len);
            }
            if (t->data) {
                ngx_pfree(t->pool, t->data);
            }
            t->data = d;
            t->cap = cap;
        }
    }
    ngx_memcpy(t->data + t->len, p, n);
    t->len += n;
    t->data[t->len] = '\0';
    return NGX_OK;
}

int kwaf_gate_inflate(z_stream *z, int flush, kwaf_gate_text_t *out, size_t *budget)
{
    u_char chunk[16384];

    while (*budget > 0) {
        z->next_out = chunk;
        // Each pass gets at most one chunk, and never more than the budget left. For example, a
        // budget of 5000 gives avail_out 5000.
        z->avail_out = uInt(std::min(sizeof(chunk), *budget));
        uInt room = z->avail_out;
        int rc = inflate(z, flush);
        size_t got = room - z->avail_out;
        *budget -= got;
        if (got && kwaf_gate_text_put(out, chunk, got) != NGX_OK) {
            return Z_MEM_ERROR;
        }
        // Z_STREAM_END and zlib errors are returned after the pass's output is stored.
        if (rc != Z_OK && rc != Z_BUF_ERROR) {
            return rc;
        }
        // on while the output was what stopped it; no progress with input
        // left is zlib's to say
        if (z->avail_out != 0) {
            // Z_BUF_ERROR with no input left is reported as Z_OK, meaning the input was used up.
            return rc == Z_BUF_ERROR && z->avail_in ? Z_BUF_ERROR : Z_OK;
        }
    }
    // A spent budget returns Z_OK, even if zlib still has output pending.
    return Z_OK;
}

}  // extern "C"
